/*
 * The exported frame: the handler table and its flat forwarders, the size-probe wrapper, the
 * handler result writer, the per-thread result document and error text, and the constant
 * exports. Operations themselves live in the handler and engine modules.
 */
#include "kxftpc_internal.h"

#include <stdio.h>
#include <string.h>

static constexpr char k_version[] = "1.0.0";
static constexpr char k_runtime[] = "FTP";
static constexpr char k_msg_small[] = "output buffer too small";
static constexpr char k_msg_download[] =
    "FTP has no download capability (the legacy DownloadAsync returned null)";
static constexpr char k_msg_writes[] = "FTP is read-only: the engine has no write operation";

static int32_t h_download(void *, const char *, const char *, char *out, int32_t out_len)
{
    return emit(KXFTPC_E_UNSUPPORTED, k_msg_download, nullptr, out, out_len, nullptr);
}

static const kxftpc_handler kxftpc_handler_table = {
    k_runtime, 35, h_validate, h_list, h_stream_url, h_download,
};

/* -------------------------------------------------------------------- */
/*  Per-thread texts                                                    */
/* -------------------------------------------------------------------- */

/* Owned by the calling thread; freed when the thread ends. NULL reads as "". The pointers are
 * cleared as they are freed, so a getter called later in the thread's exit (from a host's own
 * thread-exit hook) reads "" rather than freed memory. */
namespace {
struct texts {
    char *result = nullptr;
    char *error = nullptr;
    ~texts()
    {
        free(result);
        free(error);
        result = error = nullptr;
    }
};
}  // namespace
static thread_local texts t_texts;

void kxftpc_publish(int code, const char *message, const char *result)
{
    char *err = kxftpc_strdup(code && message ? message : "");
    kxftpc_utf8_fix(err);
    free(t_texts.error);
    t_texts.error = err;
    char *doc = kxftpc_strdup(result ? result : "");
    free(t_texts.result);
    t_texts.result = doc;
}

/* -------------------------------------------------------------------- */
/*  Handler result writer                                               */
/* -------------------------------------------------------------------- */

/* The message as the host may see it: the password masked, at most 639 bytes, valid UTF-8.
 * The password is masked before the cut, so a password straddling byte 639 cannot leave its
 * first bytes behind; only when that copy cannot be made is the cut text masked instead. */
static void shown(char (&text)[640], const char *message, const kxftpc_cfg *settings)
{
    if (!message) message = "";
    const char *pw = settings ? settings->password : nullptr;
    char *whole = pw ? kxftpc_strdup(message) : nullptr;
    kxftpc_str_guard g{whole};
    if (whole) kxftpc_scrub(whole, pw);
    snprintf(text, sizeof text, "%s", whole ? whole : message);
    if (pw) kxftpc_scrub(text, pw);
    kxftpc_utf8_fix(text);
}

int32_t emit(int32_t code, const char *message, const char *result, char *out, int32_t out_len,
             const kxftpc_cfg *settings)
{
    char text[640];
    shown(text, message, settings);

    bool has_out = out && out_len > 0;
    if (code) {
        kxftpc_buf doc = {};
        kxftpc_buf_guard g{&doc};
        bool built = !kxftpc_buf_adds(&doc, "{\"error\":") && !kxftpc_buf_json_str(&doc, text) &&
                     !kxftpc_buf_adds(&doc, "}");
        if (has_out) {
            if (built && (size_t)out_len >= doc.len + 1) memcpy(out, doc.data, doc.len + 1);
            else out[0] = 0;
        }
        kxftpc_publish(code, text, nullptr);
        return code;
    }
    if (!result) result = "";
    size_t n = strlen(result);
    if (has_out && (size_t)out_len >= n + 1) {
        memcpy(out, result, n + 1);
        kxftpc_publish(KXFTPC_OK, "", result);
        return KXFTPC_OK;
    }
    if (has_out) out[0] = 0;
    kxftpc_publish(KXFTPC_E_TOO_SMALL, k_msg_small, result);
    return KXFTPC_E_TOO_SMALL;
}

/* -------------------------------------------------------------------- */
/*  Flat forwarders and the size-probe wrapper                          */
/* -------------------------------------------------------------------- */

static int32_t f_validate(const char *settings, const char *, char *out, int32_t out_len)
{
    return kxftpc_handler_table.validate(nullptr, settings, out, out_len);
}

static int32_t f_list(const char *a, const char *b, char *out, int32_t out_len)
{
    return kxftpc_handler_table.list(nullptr, a, b, out, out_len);
}

static int32_t f_stream(const char *a, const char *b, char *out, int32_t out_len)
{
    return kxftpc_handler_table.stream_url(nullptr, a, b, out, out_len);
}

static int32_t f_download(const char *a, const char *b, char *out, int32_t out_len)
{
    return kxftpc_handler_table.download(nullptr, a, b, out, out_len);
}

/* A call without a usable buffer is a size probe: success is 0 with the document left in the
 * result text; a failing operation reports its own code. */
int32_t flat(kxftpc_forwarder fw, const char *a, const char *b, char *out, int32_t out_len)
{
    if (out && out_len > 0) return fw(a, b, out, out_len);
    int32_t rc = fw(a, b, nullptr, 0);
    if (rc != KXFTPC_E_TOO_SMALL) return rc;
    if (t_texts.result && t_texts.result[0]) {
        char *empty = kxftpc_strdup("");
        free(t_texts.error);
        t_texts.error = empty;
        return KXFTPC_OK;
    }
    return KXFTPC_E_TOO_SMALL;
}

/* -------------------------------------------------------------------- */
/*  Exports                                                             */
/* -------------------------------------------------------------------- */

extern "C" {

KXFTPC_API const kxftpc_handler *kxrch_get(void) { return &kxftpc_handler_table; }
KXFTPC_API const char *kxftpc_version(void) { return k_version; }
KXFTPC_API const char *kxftpc_runtime_type(void) { return k_runtime; }
KXFTPC_API int32_t kxftpc_caps(void) { return kxftpc_handler_table.caps; }

KXFTPC_API const char *kxftpc_result_json(void)
{
    return t_texts.result ? t_texts.result : "";
}

KXFTPC_API const char *kxftpc_last_error(void)
{
    return t_texts.error ? t_texts.error : "";
}

KXFTPC_API int32_t kxftpc_allow_writes(int32_t allow)
{
    int32_t rc = allow ? KXFTPC_E_UNSUPPORTED : KXFTPC_OK;
    kxftpc_publish(rc, k_msg_writes, nullptr);
    return rc;
}

KXFTPC_API int32_t kxftpc_validate(const char *settings, char *out, int32_t out_len)
{
    return flat(f_validate, settings, nullptr, out, out_len);
}

KXFTPC_API int32_t kxftpc_list_json(const char *settings, const char *folder_id, char *out,
                                    int32_t out_len)
{
    return flat(f_list, settings, folder_id, out, out_len);
}

KXFTPC_API int32_t kxftpc_stream_url(const char *settings, const char *entry_json, char *out,
                                     int32_t out_len)
{
    return flat(f_stream, settings, entry_json, out, out_len);
}

KXFTPC_API int32_t kxftpc_download(const char *settings, const char *entry_json, char *out,
                                   int32_t out_len)
{
    return flat(f_download, settings, entry_json, out, out_len);
}

}  // extern "C"

/* ==================================================================== */
/*  Parsing probes: the listing, passive-reply and name interpreters    */
/*  run on text the host already has. No engine state, no lock.         */
/* ==================================================================== */

static constexpr char k_msg_no_line[] = "line is NULL";
static constexpr char k_msg_no_body[] = "body is NULL";
static constexpr char k_msg_no_reply[] = "reply is NULL";
static constexpr char k_msg_no_raw[] = "raw is NULL";
static constexpr char k_msg_no_dialect[] = "no listing dialect accepts this line";
static constexpr char k_msg_no_pasv[] = "no passive address in the reply";
static constexpr char k_msg_oom[] = "out of memory";

/* Copies text into out when out is usable; false when it is usable but too small (out then
 * starts with NUL). */
static bool copy_out(const char *text, size_t n, char *out, int32_t out_len)
{
    if (!out || out_len <= 0) return true;
    if ((size_t)out_len < n + 1) {
        out[0] = 0;
        return false;
    }
    memcpy(out, text, n + 1);
    return true;
}

static int32_t fail(int32_t code, const char *message)
{
    kxftpc_publish(code, message, nullptr);
    return code;
}

/* Drops the document's closing brace so further members can follow. */
static void reopen(kxftpc_buf *b)
{
    if (b->len && b->data[b->len - 1] == '}') b->data[--b->len] = 0;
}

extern "C" {

KXFTPC_API int32_t kxftpc_parse_list_line(const char *line, int32_t hint)
{
    if (!line) return fail(KXFTPC_E_USAGE, k_msg_no_line);
    kxftpc_entry e;
    int dialect = 0;
    int r = kxftpc_parse_line(line, strlen(line), hint, kxftpc_now(), &e, &dialect);
    if (r < 0) return fail(KXFTPC_E_FAIL, k_msg_no_dialect);
    if (r == 3) {
        kxftpc_entry_free(&e);
        kxftpc_publish(KXFTPC_OK, "", "{\"skip\":true}");
        return 3;
    }
    kxftpc_buf doc = {};
    kxftpc_buf_guard g{&doc};
    int bad = kxftpc_entry_json(&doc, &e, nullptr, "", 0);
    kxftpc_entry_free(&e);
    if (!bad) {
        reopen(&doc);
        bad = kxftpc_buf_addf(&doc, ",\"dialect\":\"%s\"}", kxftpc_dialect_name(dialect));
    }
    if (bad) return fail(KXFTPC_E_FAIL, k_msg_oom);
    kxftpc_publish(KXFTPC_OK, "", doc.data);
    return r;
}

static int listing_doc(kxftpc_buf *doc, const kxftpc_entries *l)
{
    if (kxftpc_buf_addf(doc, "{\"dialect\":\"%s\",\"rejected\":%d,\"items\":[",
                        kxftpc_dialect_name(l->dialect), l->rejected))
        return -1;
    for (size_t i = 0; i < l->count; i++) {
        const kxftpc_entry *e = &l->items[i];
        kxftpc_buf path = {};
        kxftpc_buf_guard g{&path};
        if ((i && kxftpc_buf_adds(doc, ",")) || kxftpc_path_join(&path, "/", e->name) ||
            kxftpc_entry_json(doc, e, path.data, "", 0))
            return -1;
        if (kxftpc_hidden(e->name)) {
            reopen(doc);
            if (kxftpc_buf_adds(doc, ",\"hidden\":true}")) return -1;
        }
    }
    return kxftpc_buf_adds(doc, "]}");
}

KXFTPC_API int32_t kxftpc_parse_listing(const char *body, int32_t hint, char *out,
                                        int32_t out_len)
{
    if (!body) return fail(KXFTPC_E_USAGE, k_msg_no_body);
    kxftpc_entries l = {};
    char msg[256] = "";
    int rc = kxftpc_parse_body(body, strlen(body), hint, kxftpc_now(), &l, msg, sizeof msg);
    if (rc) {
        kxftpc_entries_free(&l);
        return fail(rc, msg);
    }
    kxftpc_buf doc = {};
    kxftpc_buf_guard g{&doc};
    int bad = listing_doc(&doc, &l);
    kxftpc_entries_free(&l);
    if (bad) return fail(KXFTPC_E_FAIL, k_msg_oom);
    if (!copy_out(doc.data, doc.len, out, out_len)) {
        kxftpc_publish(KXFTPC_E_TOO_SMALL, k_msg_small, doc.data);
        return KXFTPC_E_TOO_SMALL;
    }
    kxftpc_publish(KXFTPC_OK, "", doc.data);
    return KXFTPC_OK;
}

KXFTPC_API int32_t kxftpc_pasv_target(const char *reply, const char *control_host, char *out,
                                      int32_t out_len)
{
    if (!reply) return fail(KXFTPC_E_USAGE, k_msg_no_reply);
    char host[64] = "", said[32] = "";
    int32_t nat = 0;
    int port;
    if (!strncmp(reply, "229", 3)) {
        port = kxftpc_parse_epsv(reply);
        snprintf(host, sizeof host, "%s", control_host ? control_host : "");
    } else {
        port = kxftpc_parse_pasv(reply, control_host, host, sizeof host, &nat, said, sizeof said);
    }
    if (port < 1) return fail(KXFTPC_E_FAIL, k_msg_no_pasv);
    /* The document must stay UTF-8 even when a long host name was cut inside a character. */
    kxftpc_utf8_fix(host);
    if (!copy_out(host, strlen(host), out, out_len)) return fail(KXFTPC_E_TOO_SMALL, k_msg_small);

    kxftpc_buf doc = {};
    kxftpc_buf_guard g{&doc};
    if (kxftpc_buf_adds(&doc, "{\"host\":") || kxftpc_buf_json_str(&doc, host) ||
        kxftpc_buf_addf(&doc, ",\"port\":%d,\"pasv_ip\":", port) ||
        kxftpc_buf_json_str(&doc, said) ||
        kxftpc_buf_addf(&doc, ",\"nat_fixed\":%s}", nat ? "true" : "false"))
        return fail(KXFTPC_E_FAIL, k_msg_oom);
    kxftpc_publish(KXFTPC_OK, "", doc.data);
    return port;
}

KXFTPC_API int32_t kxftpc_decode_name(const char *raw, char *out, int32_t out_len)
{
    if (!raw) return fail(KXFTPC_E_USAGE, k_msg_no_raw);
    kxftpc_str_guard name{kxftpc_name_display(raw, strlen(raw))};
    if (!name.s) return fail(KXFTPC_E_FAIL, k_msg_oom);
    size_t n = strlen(name.s);
    if (n > INT32_MAX) return fail(KXFTPC_E_FAIL, k_msg_oom);   /* no length to return */
    if (!copy_out(name.s, n, out, out_len)) return fail(KXFTPC_E_TOO_SMALL, k_msg_small);
    kxftpc_publish(KXFTPC_OK, "", name.s);
    return (int32_t)n;
}

}  // extern "C"
