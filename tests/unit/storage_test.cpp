#include "os/system.h"

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(Storage, BlocksAreRoundedAlignedAndWholeWritable) {
    const struct {
        size_t asked;
        size_t atLeast;  // what the block must hold
        bool huge;       // aligned to and rounded to whole huge pages
    } cases[] = {
        {1, 1, false},
        {96, 96, false},
        {kHugePage - 1, kHugePage - 1, false},
        {kHugePage, kHugePage, true},
        {kHugePage + 1, 2 * kHugePage, true},
        {96 * 100000, 96 * 100000, true},  // a hundred thousand records
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        size_t bytes = c.asked;
        char* block = static_cast<char*>(Obtain(bytes));
        ASSERT_NE(nullptr, block);
        EXPECT_GE(bytes, c.atLeast);
        if (c.huge) {
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % kHugePage);
            EXPECT_EQ(0u, bytes % kHugePage);
            EXPECT_LT(bytes - c.asked, kHugePage);
        } else {
            EXPECT_LT(bytes - c.asked, 65536u) << "more than a page of slack";
        }
        // Every byte of what the block is said to hold can be used.
        std::memset(block, 0x5A, bytes);
        EXPECT_EQ(0x5A, block[bytes - 1]);
        GiveBack(block, bytes);
    }
}

TEST(Storage, RefusalIsANullBlock) {
    for (size_t asked : {size_t{0}, SIZE_MAX, SIZE_MAX / 2 + 1, size_t{1} << 60}) {
        SCOPED_TRACE(asked);
        size_t bytes = asked;
        EXPECT_EQ(nullptr, Obtain(bytes));
        EXPECT_EQ(asked, bytes) << "a refusal leaves the size alone";
    }
}

}  // namespace
