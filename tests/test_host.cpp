// Loads the built libkxftpc.so with dlopen, as a media-player host does, and drives the
// handler table and the flat exports through the resolved symbols only.
#include "kxftpc.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>

#include <string>
#include <thread>

namespace {

const char k_download[] = "FTP has no download capability (the legacy DownloadAsync returned null)";
const char k_writes[] = "FTP is read-only: the engine has no write operation";

// Opens the library once and resolves each export by name into a typed function pointer. A symbol
// that is not found leaves its pointer null, and complete() reports that before any test calls
// through it.
struct library {
    void *h = nullptr;
    const kxftpc_handler *(*get)(void) = nullptr;
    const char *(*version)(void) = nullptr;
    const char *(*runtime_type)(void) = nullptr;
    int32_t (*caps)(void) = nullptr;
    const char *(*result_json)(void) = nullptr;
    const char *(*last_error)(void) = nullptr;
    int32_t (*allow_writes)(int32_t) = nullptr;
    int32_t (*validate)(const char *, char *, int32_t) = nullptr;
    int32_t (*download)(const char *, const char *, char *, int32_t) = nullptr;

    template <class F> void bind(F &f, const char *name)
    {
        void *p = dlsym(h, name);
        // The void pointer from dlsym is copied bit for bit into the function pointer, because ISO
        // C++ has no direct cast from an object pointer to a function pointer.
        memcpy(&f, &p, sizeof f);
    }
    library()
    {
        // RTLD_NOW resolves every undefined symbol at load time, so a link problem fails here and
        // not on the first call. RTLD_LOCAL keeps the library's symbols out of the global
        // namespace.
        h = dlopen(KXFTPC_SO, RTLD_NOW | RTLD_LOCAL);
        // If the load fails, every pointer stays null, and SetUp stops each test with the loader's
        // message.
        if (!h) return;
        bind(get, "kxrch_get");
        bind(version, "kxftpc_version");
        bind(runtime_type, "kxftpc_runtime_type");
        bind(caps, "kxftpc_caps");
        bind(result_json, "kxftpc_result_json");
        bind(last_error, "kxftpc_last_error");
        bind(allow_writes, "kxftpc_allow_writes");
        bind(validate, "kxftpc_validate");
        bind(download, "kxftpc_download");
    }
    ~library()
    {
        if (h) dlclose(h);
    }
    bool complete() const
    {
        return get && version && runtime_type && caps && result_json && last_error &&
               allow_writes && validate && download;
    }
};

class Host : public ::testing::Test {
protected:
    static library *lib;
    // Loaded once for the whole suite and unloaded after its last test, so the library and any
    // state it keeps stay alive from one test to the next.
    static void SetUpTestSuite() { lib = new library; }
    static void TearDownTestSuite()
    {
        delete lib;
        lib = nullptr;
    }
    void SetUp() override
    {
        // These are assertions, so a test ends here instead of calling through a null pointer in
        // its body.
        ASSERT_NE(lib->h, nullptr) << dlerror();
        ASSERT_TRUE(lib->complete()) << "an export is missing from " << KXFTPC_SO;
    }
};
library *Host::lib = nullptr;

// The message is spliced in without escaping, so this only fits messages that hold no quote or
// backslash.
std::string error_doc(const char *msg) { return std::string("{\"error\":\"") + msg + "\"}"; }

}  // namespace

TEST_F(Host, TableAndConstants)
{
    const kxftpc_handler *t = lib->get();
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->runtime_type, "FTP");
    EXPECT_EQ(t->caps, 35);
    EXPECT_STREQ(lib->version(), "1.0.0");
    EXPECT_STREQ(lib->runtime_type(), "FTP");
    EXPECT_EQ(lib->caps(), 35);
}

TEST_F(Host, DownloadIsRefusedThroughTableAndFlatExport)
{
    const kxftpc_handler *t = lib->get();
    const std::string doc = error_doc(k_download);
    // small is shorter than the error document and prefilled with '#'. The checks below then show
    // that a too-small buffer receives only a NUL at index 0 and no partial text.
    char big[512], small[16];
    memset(small, '#', sizeof small);

    // The table's entry takes one more leading argument than the flat export. Both must give the
    // same refusal and the same document.
    EXPECT_EQ(t->download(nullptr, "{}", "{}", big, sizeof big), KXFTPC_E_UNSUPPORTED);
    EXPECT_EQ(std::string(big), doc);
    EXPECT_EQ(lib->download(nullptr, nullptr, big, sizeof big), KXFTPC_E_UNSUPPORTED);
    EXPECT_EQ(std::string(big), doc);

    EXPECT_EQ(lib->download(nullptr, nullptr, small, sizeof small), KXFTPC_E_UNSUPPORTED);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(small[1], '#');
    EXPECT_EQ(t->download(nullptr, nullptr, nullptr, small, sizeof small), KXFTPC_E_UNSUPPORTED);

    // A null buffer with size zero, and with size -1, must still return the refusal code.
    EXPECT_EQ(lib->download(nullptr, nullptr, nullptr, 0), KXFTPC_E_UNSUPPORTED);
    EXPECT_EQ(t->download(nullptr, nullptr, nullptr, nullptr, -1), KXFTPC_E_UNSUPPORTED);
    EXPECT_STREQ(lib->last_error(), k_download);
    EXPECT_STREQ(lib->result_json(), "");
}

TEST_F(Host, SettingsRefusalThroughTheTable)
{
    char out[256];
    // A blank inside HostName is refused with KXFTPC_E_ARG and an error document naming the field.
    EXPECT_EQ(lib->get()->validate(nullptr, "{\"HostName\":\"a b\"}", out, sizeof out),
              KXFTPC_E_ARG);
    EXPECT_EQ(std::string(out),
              error_doc("HostName contains a character a host name cannot have"));
    EXPECT_EQ(lib->validate(nullptr, nullptr, 0), KXFTPC_E_ARG);
    EXPECT_STREQ(lib->last_error(), "settings are NULL or larger than 1 MiB");
}

TEST_F(Host, AllowWrites)
{
    // Only 0 is accepted. Accepting it also empties last_error.
    EXPECT_EQ(lib->allow_writes(1), KXFTPC_E_UNSUPPORTED);
    EXPECT_STREQ(lib->last_error(), k_writes);
    EXPECT_EQ(lib->allow_writes(0), KXFTPC_OK);
    EXPECT_STREQ(lib->last_error(), "");
    EXPECT_STREQ(lib->result_json(), "");
}

TEST_F(Host, TextsBelongToTheCallingThread)
{
    lib->download(nullptr, nullptr, nullptr, 0);
    std::string seen_before = "?", seen_after;
    // Capturing by reference works because join() runs before either string is read. The new
    // thread sees an empty text before its first call, and its own refusal does not replace the
    // main thread's text.
    std::thread t([&] {
        seen_before = lib->last_error();
        lib->allow_writes(1);
        seen_after = lib->last_error();
    });
    t.join();
    EXPECT_EQ(seen_before, "");
    EXPECT_EQ(seen_after, k_writes);
    EXPECT_STREQ(lib->last_error(), k_download);
}
