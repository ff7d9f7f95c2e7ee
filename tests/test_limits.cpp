/*
 * The engine's limits and its transport choice.
 */
#include <gtest/gtest.h>

#include "kxftpc_internal.h"

namespace {

// Copies the process-wide limits when the test starts and writes them back in the destructor. Each
// test can change them without affecting later tests, even when an expectation fails.
struct saved_limits : ::testing::Test {
    kxftpc_limits_t saved = kxftpc_limits;
    ~saved_limits() override { kxftpc_limits = saved; }
};

TEST_F(saved_limits, start_at_documented_values)
{
    EXPECT_EQ(saved.connect_ms, 10000);
    EXPECT_EQ(saved.io_ms, 30000);
    EXPECT_EQ(saved.retries, 3);
    EXPECT_EQ(saved.backoff_ms, 1000);
}

TEST_F(saved_limits, minus_one_keeps_a_field)
{
    // Passing -1 for all four fields must leave the structure byte-for-byte unchanged.
    EXPECT_EQ(kxftpc_set_limits(-1, -1, -1, -1), KXFTPC_OK);
    EXPECT_EQ(memcmp(&kxftpc_limits, &saved, sizeof saved), 0);
    EXPECT_EQ(kxftpc_set_limits(5, -1, 0, -1), KXFTPC_OK);
    EXPECT_EQ(kxftpc_limits.connect_ms, 5);
    EXPECT_EQ(kxftpc_limits.io_ms, 30000);
    EXPECT_EQ(kxftpc_limits.retries, 0);
    EXPECT_EQ(kxftpc_limits.backoff_ms, 1000);
}

/* Each row: one bad value beside good ones; nothing at all may change. */
TEST_F(saved_limits, any_bad_value_changes_nothing)
{
    // Each row puts one out-of-range value beside valid ones. A refusal that still leaves the
    // structure untouched shows that all four values are checked before any is stored.
    struct {
        int32_t c, io, r, b;
    } bad[] = {
        {0, 500, 1, 1},  {-2, 500, 1, 1},   {500, 0, 1, 1},       {500, -5, 1, 1},
        {500, 500, 101, 1}, {500, 500, -2, 1}, {500, 500, 1, 600001}, {500, 500, 1, -2},
    };
    for (auto &v : bad) {
        EXPECT_EQ(kxftpc_set_limits(v.c, v.io, v.r, v.b), KXFTPC_E_ARG)
            << v.c << " " << v.io << " " << v.r << " " << v.b;
        EXPECT_EQ(memcmp(&kxftpc_limits, &saved, sizeof saved), 0);
    }
    // INT32_MAX, 100 retries and 600000 ms are accepted as the upper bounds, while 101 and 600001
    // above are refused. A backoff of 0 is accepted too.
    EXPECT_EQ(kxftpc_set_limits(INT32_MAX, 1, 100, 600000), KXFTPC_OK);
    EXPECT_EQ(kxftpc_limits.backoff_ms, 600000);
    EXPECT_EQ(kxftpc_set_limits(-1, -1, -1, 0), KXFTPC_OK);
    EXPECT_EQ(kxftpc_limits.backoff_ms, 0);
}

TEST(transport_choice, select_and_return_to_sockets)
{
    // A copy of the socket transport has the same contents but a different address, so the checks
    // compare by address. Selecting null returns to the sockets.
    static const kxftpc_transport other = *kxftpc_sock_transport();
    EXPECT_EQ(kxftpc_transport_current(), kxftpc_sock_transport());
    kxftpc_transport_select(&other);
    EXPECT_EQ(kxftpc_transport_current(), &other);
    kxftpc_transport_select(nullptr);
    EXPECT_EQ(kxftpc_transport_current(), kxftpc_sock_transport());
}

}  // namespace
