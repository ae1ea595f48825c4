#include "records/storage.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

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
        Release(block, bytes);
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

// The advice is the system's business; where the system shows its
// mappings' flags (Linux), check that a large block carries it.
TEST(Storage, LargeBlockIsAdvisedForHugePages) {
    size_t bytes = 8 * kHugePage;
    char* block = static_cast<char*>(Obtain(bytes));
    ASSERT_NE(nullptr, block);
    FILE* maps = std::fopen("/proc/self/smaps", "r");
    if (!maps) {
        Release(block, bytes);
        GTEST_SKIP() << "no /proc/self/smaps here";
    }
    char line[512];
    bool inBlock = false, found = false, advised = false;
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long long from, to;
        if (std::sscanf(line, "%llx-%llx ", &from, &to) == 2) {
            inBlock = from <= reinterpret_cast<uintptr_t>(block) &&
                      reinterpret_cast<uintptr_t>(block) < to;
            if (inBlock) {
                found = true;
                EXPECT_EQ(reinterpret_cast<uintptr_t>(block), from) << "the block is a mapping of its own";
                EXPECT_EQ(bytes, to - from);
            }
        } else if (inBlock && std::strncmp(line, "VmFlags:", 8) == 0) {
            advised = std::string(line).find(" hg") != std::string::npos;
        }
    }
    std::fclose(maps);
    Release(block, bytes);
    EXPECT_TRUE(found);
    EXPECT_TRUE(advised) << "no huge-page advice on the block";
}

}  // namespace
