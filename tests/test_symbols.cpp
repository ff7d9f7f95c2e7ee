// The shared object's dynamic symbol table holds the C ABI and nothing else, under the right
// SONAME. Hosts resolve these names with dlsym; anything else exported is a leak of internals.
#include <gtest/gtest.h>

#include <stdio.h>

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

// Names of the defined dynamic symbols, without version suffixes.
std::set<std::string> exported()
{
    std::set<std::string> names;
    for (const std::string &l : run(std::string("nm -D --defined-only '") + KXFTPC_SO + "'")) {
        size_t sp = l.rfind(' ');
        std::string name = sp == std::string::npos ? l : l.substr(sp + 1);
        name = name.substr(0, name.find('@'));
        if (!name.empty()) names.insert(name);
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
        bool prefixed = n == "kxrch_get" || n.rfind("kxftpc_", 0) == 0;
        EXPECT_TRUE(prefixed) << "exported symbol without the library's prefix: " << n;
        EXPECT_TRUE(k_abi.count(n)) << "exported symbol that is not part of the C ABI: " << n;
    }
    for (const char *n : k_frame) EXPECT_TRUE(names.count(n)) << "missing export: " << n;
}

TEST(Symbols, SonameIsVersionOne)
{
    std::string soname;
    for (const std::string &l : run(std::string("objdump -p '") + KXFTPC_SO + "'")) {
        size_t at = l.find("SONAME");
        if (at == std::string::npos) continue;
        size_t v = l.find_first_not_of(' ', at + 6);
        if (v != std::string::npos) soname = l.substr(v);
    }
    EXPECT_EQ(soname, "libkxftpc.so.1");
}
