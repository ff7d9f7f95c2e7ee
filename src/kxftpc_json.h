/*
 * Reading JSON documents from the host (the settings document, item documents). Strict JSON
 * only: no comments, trailing commas or NaN; strings must be valid UTF-8; nesting of any depth
 * is parsed without recursion. Only the members of the root object are ever walked, in
 * document order and with duplicates kept, so nothing here recurses over a document either.
 */
#ifndef KXFTPC_JSON_H
#define KXFTPC_JSON_H

#include <stddef.h>
#include <stdint.h>

/* A parsed document; opaque. */
struct kxftpc_json;

enum {
    KXFTPC_J_NULL, KXFTPC_J_FALSE, KXFTPC_J_TRUE,
    KXFTPC_J_INT,      /* an integer that fits 64 bits, signed or unsigned; see num */
    KXFTPC_J_REAL,     /* a number with a fraction or exponent, or too large for 64 bits */
    KXFTPC_J_STRING, KXFTPC_J_ARRAY, KXFTPC_J_OBJECT
};

/* One value as read: str/len for strings (len counts embedded NULs, str is NUL-terminated),
 * num for integers (an unsigned value above INT64_MAX keeps its bits). Pointers stay valid
 * while the document lives. */
struct kxftpc_jval {
    int         type;
    const char *str;
    size_t      len;
    int64_t     num;
};

/* Parses len bytes of text; null when it is not strict JSON or memory runs out. */
kxftpc_json *kxftpc_json_parse(const char *text, size_t len);
void kxftpc_json_free(kxftpc_json *doc);   /* null is ignored */

/* Type of the root value. */
int kxftpc_json_root_type(const kxftpc_json *doc);

/* Number of members of the root object (0 when the root is not an object). */
size_t kxftpc_json_members(const kxftpc_json *doc);

/* Member i (in document order) of the root object: its key bytes and its value. 0, or -1 when
 * i is out of range. */
int kxftpc_json_member(const kxftpc_json *doc, size_t i, const char **key, size_t *key_len,
                       kxftpc_jval *val);

#endif /* KXFTPC_JSON_H */
