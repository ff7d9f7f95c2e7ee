// Byte buffer, JSON strings, UTF-8, paths, identifiers, GUIDs, scrubbing and the clock.
#include "kxftpc_internal.h"

#include <gtest/gtest.h>

TEST(Buf, ZeroLengthAppendAllocatesEmptyString)
{
    kxftpc_buf b = {};
    ASSERT_EQ(kxftpc_buf_add(&b, "", 0), 0);
    EXPECT_STREQ(b.data, "");
    EXPECT_EQ(b.cap, 256u);
    kxftpc_buf_free(&b);
}
