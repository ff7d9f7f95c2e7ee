// The shared object's dynamic symbol table holds the C ABI and nothing else, under the right
// SONAME. Hosts resolve these names with dlsym; anything else exported is a leak of internals.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Every export of the C ABI; names not built yet are simply absent from the library.
const std::set<std::string> k_abi = {
    "kxrch_get", "kxftpc_version", "kxftpc_runtime_type", "kxftpc_caps", "kxftpc_result_json",
    "kxftpc_last_error", "kxftpc_allow_writes", "kxftpc_validate", "kxftpc_list_json",
    "kxftpc_stream_url", "kxftpc_download",
    "kxftpc_parse_list_line", "kxftpc_parse_listing", "kxftpc_pasv_target", "kxftpc_decode_name",
    "kxftpc_set_limits", "kxftpc_set_name_encoding", "kxftpc_connect", "kxftpc_list", "kxftpc_item_json", "kxftpc_disconnect",
    "kxftpc_session_json", "kxftpc_open", "kxftpc_size", "kxftpc_read_at", "kxftpc_close",
    "kxftpc_connect_beside", "kxftpc_open_beside", "kxftpc_ready",
    "kxftpc_set_clock", "kxftpc_set_transport", "kxftpc_use_sockets",
    "kxftpc_fake_reset", "kxftpc_fake_set", "kxftpc_fake_add", "kxftpc_fake_listing",
    "kxftpc_fake_calls", "kxftpc_fake_log", "kxftpc_fake_expect", "kxftpc_use_fake",
};

// The frame's own exports, which must be there from the start.
const char *const k_frame[] = {
    "kxrch_get", "kxftpc_version", "kxftpc_runtime_type", "kxftpc_caps", "kxftpc_result_json",
    "kxftpc_last_error", "kxftpc_allow_writes", "kxftpc_validate", "kxftpc_list_json",
    "kxftpc_stream_url", "kxftpc_download", "kxftpc_set_clock",
};

std::vector<std::string> run(const std::string &cmd)
{
    std::vector<std::string> lines;
    FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return lines;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::string l = line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        lines.push_back(l);
    }
    pclose(p);
    return lines;
}

// Names of the defined dynamic symbols, without version suffixes; versions, when asked, gets
// each name's version node ("" for an unversioned one).
std::set<std::string> exported(const char *so = KXFTPC_SO,
                               std::map<std::string, std::string> *versions = nullptr)
{
    std::set<std::string> names;
    for (const std::string &l : run(std::string("nm -D --defined-only '") + so + "'")) {
        size_t sp = l.rfind(' ');
        std::string full = sp == std::string::npos ? l : l.substr(sp + 1);
        size_t at = full.find('@');
        std::string name = full.substr(0, at);
        if (name.empty()) continue;
        names.insert(name);
        if (versions) (*versions)[name] = at == std::string::npos ? "" : full.substr(full.rfind('@') + 1);
    }
    return names;
}

}  // namespace

TEST(Symbols, ExportsOnlyTheCAbi)
{
    std::set<std::string> names = exported();
    ASSERT_FALSE(names.empty()) << "nm -D found no symbols in " << KXFTPC_SO
                                << " (is binutils installed?)";
    for (const std::string &n : names) {
        if (n == "KXFTPC_1" || n == "KXFTPC_1.1") continue;   // version nodes, not functions
        bool prefixed = n == "kxrch_get" || n.rfind("kxftpc_", 0) == 0;
        EXPECT_TRUE(prefixed) << "exported symbol without the library's prefix: " << n;
        EXPECT_TRUE(k_abi.count(n)) << "exported symbol that is not part of the C ABI: " << n;
    }
    for (const char *n : k_frame) EXPECT_TRUE(names.count(n)) << "missing export: " << n;
}

// Every export sits in the version node of the release that added it (a node shows up as an
// absolute symbol of its name): KXFTPC_1, and KXFTPC_1.1 for the handles beside one another. A
// host linked today keeps resolving the same names tomorrow.
TEST(Symbols, EveryExportCarriesTheVersionNode)
{
    const std::set<std::string> later = {"kxftpc_connect_beside", "kxftpc_open_beside",
                                         "kxftpc_ready"};
    std::map<std::string, std::string> versions;
    exported(KXFTPC_SO, &versions);
    ASSERT_FALSE(versions.empty()) << "nm -D found no symbols in " << KXFTPC_SO;
    for (const auto &[name, node] : versions) {
        if (name == "KXFTPC_1" || name == "KXFTPC_1.1") continue;
        EXPECT_EQ(node, later.count(name) ? "KXFTPC_1.1" : "KXFTPC_1")
            << name << " is exported without its version node";
    }
}

// The values of one kind of entry ("SONAME", "NEEDED") of a shared object's dynamic section.
std::vector<std::string> dynamic(const char *so, const char *kind)
{
    std::vector<std::string> values;
    for (const std::string &l : run(std::string("objdump -p '") + so + "'")) {
        size_t at = l.find(kind);
        if (at == std::string::npos || l.find_first_not_of(' ') != at) continue;
        size_t v = l.find_first_not_of(' ', at + strlen(kind));
        if (v != std::string::npos) values.push_back(l.substr(v));
    }
    return values;
}

TEST(Symbols, SonameIsVersionOne)
{
    EXPECT_EQ(dynamic(KXFTPC_SO, "SONAME"), std::vector<std::string>{"libkxftpc.so.1"});
}

// TLS lives in the companion library: the plug-in needs no TLS library of its own, and the
// companion exports its three calls only.
TEST(Symbols, TlsStaysInTheCompanion)
{
    for (const std::string &lib : dynamic(KXFTPC_SO, "NEEDED"))
        EXPECT_TRUE(lib.find("ssl") == std::string::npos && lib.find("crypto") == std::string::npos)
            << "the plug-in links " << lib;
    EXPECT_EQ(dynamic(KXFTPC_TLS_SO, "SONAME"), std::vector<std::string>{"libkxftpc_tls.so.1"});
    std::map<std::string, std::string> versions;
    std::set<std::string> names = exported(KXFTPC_TLS_SO, &versions);
    names.erase("KXFTPC_TLS_1");   // the version node, not a function
    EXPECT_EQ(names,
              (std::set<std::string>{"kxftpc_tls_new", "kxftpc_tls_free", "kxftpc_tls_report"}));
    for (const auto &[name, node] : versions) {
        if (name == "KXFTPC_TLS_1") continue;
        EXPECT_EQ(node, "KXFTPC_TLS_1") << name << " is exported without the version node";
    }
}
