/*
 * The JSON reader behind kxftpc_json.h, on RapidJSON. The library writes its own JSON by hand;
 * this module only reads. Touches nothing but the heap.
 */
#include "kxftpc_json.h"

#include "kxftpc_internal.h"

#include <malloc.h>
#include <string.h>

#include <new>

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace rj = rapidjson;

/* Iterative: a document of a million nested brackets must not exhaust the stack. */
static constexpr unsigned k_flags = rj::kParseValidateEncodingFlag | rj::kParseIterativeFlag;

namespace {
/* The heap under every parse: blocks are zeroed before they go back, because a settings
 * document carries the password and its copies must not linger in freed memory. */
struct wiping {
    [[maybe_unused]] static const bool kNeedFree = true;   /* what the allocator concept asks */
    void *Malloc(size_t n) { return n ? malloc(n) : nullptr; }
    void *Realloc(void *p, size_t old, size_t n)
    {
        if (!n) {
            Free(p);
            return nullptr;
        }
        void *q = malloc(n);
        if (!q) return nullptr;
        if (p) {
            memcpy(q, p, old < n ? old : n);
            Free(p);
        }
        return q;
    }
    static void Free(void *p)
    {
        if (!p) return;
        explicit_bzero(p, malloc_usable_size(p));
        free(p);
    }
};

typedef rj::GenericDocument<rj::UTF8<>, rj::MemoryPoolAllocator<wiping>, wiping> document;
typedef document::ValueType value;
}  // namespace

struct kxftpc_json {
    document doc;
};

namespace {
/* Passes every event on to the document, refusing strings and keys that are not valid UTF-8.
 * The encoding check of the reader lets a lone low surrogate written as an escape (\udc00)
 * through as the bytes ED B0 80, which must never reach a JSON answer to the host. */
struct checked {
    document &d;
    bool Null() { return d.Null(); }
    bool Bool(bool b) { return d.Bool(b); }
    bool Int(int i) { return d.Int(i); }
    bool Uint(unsigned u) { return d.Uint(u); }
    bool Int64(int64_t i) { return d.Int64(i); }
    bool Uint64(uint64_t u) { return d.Uint64(u); }
    bool Double(double x) { return d.Double(x); }
    bool RawNumber(const char *s, rj::SizeType n, bool copy) { return d.RawNumber(s, n, copy); }
    bool String(const char *s, rj::SizeType n, bool copy)
    {
        return kxftpc_utf8_ok(s, n) && d.String(s, n, copy);
    }
    bool Key(const char *s, rj::SizeType n, bool copy)
    {
        return kxftpc_utf8_ok(s, n) && d.Key(s, n, copy);
    }
    bool StartObject() { return d.StartObject(); }
    bool EndObject(rj::SizeType n) { return d.EndObject(n); }
    bool StartArray() { return d.StartArray(); }
    bool EndArray(rj::SizeType n) { return d.EndArray(n); }
};

struct generator {
    const char *text;
    size_t len;
    bool ok;
    bool operator()(document &d)
    {
        rj::MemoryStream ms(text, len);
        rj::GenericReader<rj::UTF8<>, rj::UTF8<>, wiping> reader;
        checked h{d};
        ok = !reader.Parse<k_flags>(ms, h).IsError();
        return ok;
    }
};
}  // namespace

kxftpc_json *kxftpc_json_parse(const char *text, size_t len)
{
    if (!text) return nullptr;
    kxftpc_json *j = new (std::nothrow) kxftpc_json;
    if (!j) return nullptr;
    generator g{text, len, false};
    j->doc.Populate(g);
    if (!g.ok) {
        delete j;
        return nullptr;
    }
    return j;
}

void kxftpc_json_free(kxftpc_json *doc)
{
    delete doc;
}

static int type_of(const value &v)
{
    switch (v.GetType()) {
    case rj::kNullType: return KXFTPC_J_NULL;
    case rj::kFalseType: return KXFTPC_J_FALSE;
    case rj::kTrueType: return KXFTPC_J_TRUE;
    case rj::kStringType: return KXFTPC_J_STRING;
    case rj::kArrayType: return KXFTPC_J_ARRAY;
    case rj::kObjectType: return KXFTPC_J_OBJECT;
    case rj::kNumberType: break;
    }
    return v.IsInt64() || v.IsUint64() ? KXFTPC_J_INT : KXFTPC_J_REAL;
}

int kxftpc_json_root_type(const kxftpc_json *doc)
{
    return doc ? type_of(doc->doc) : KXFTPC_J_NULL;
}

size_t kxftpc_json_members(const kxftpc_json *doc)
{
    return doc && doc->doc.IsObject() ? doc->doc.MemberCount() : 0;
}

int kxftpc_json_member(const kxftpc_json *doc, size_t i, const char **key, size_t *key_len,
                       kxftpc_jval *val)
{
    if (i >= kxftpc_json_members(doc)) return -1;
    const auto &m = doc->doc.MemberBegin()[i];
    *key = m.name.GetString();
    *key_len = m.name.GetStringLength();
    *val = {type_of(m.value), nullptr, 0, 0};
    if (val->type == KXFTPC_J_STRING) {
        val->str = m.value.GetString();
        val->len = m.value.GetStringLength();
    } else if (val->type == KXFTPC_J_INT) {
        val->num = m.value.IsInt64() ? m.value.GetInt64() : (int64_t)m.value.GetUint64();
    }
    return 0;
}
