#include "records/storage.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "records/texnika.h"

namespace {

// The advice is the kernel's business; where it shows its mappings'
// flags (Linux), check that a large block carries it.
TEST(Storage, LargeBlockIsAdvisedForHugePages) {
    size_t bytes = 8 * kHugePage;
    char* block = static_cast<char*>(Obtain(bytes));
    ASSERT_NE(nullptr, block);
    FILE* maps = std::fopen("/proc/self/smaps", "r");
    if (!maps) {
        GiveBack(block, bytes);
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
    GiveBack(block, bytes);
    EXPECT_TRUE(found);
    EXPECT_TRUE(advised) << "no huge-page advice on the block";
}

// A small block comes resident, so that the read into it takes no page
// faults; a large one is left to be made of huge pages at first touch.
TEST(Storage, SmallBlockComesResident) {
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 0);
    size_t bytes = 5 * static_cast<size_t>(page) + 1;
    char* block = static_cast<char*>(Obtain(bytes));
    ASSERT_NE(nullptr, block);
    ASSERT_EQ(6 * static_cast<size_t>(page), bytes);
    unsigned char in[6] = {};
    ASSERT_EQ(0, mincore(block, bytes, in)) << std::strerror(errno);
    for (unsigned char p : in) EXPECT_EQ(1, p & 1) << "a page of the block is not resident";
    GiveBack(block, bytes);
}

// A list that needs a new block when the system gives no more memory
// stays as it was.
TEST(Storage, ListOutOfMemoryStaysAsItWas) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit and the address sanitizer do not mix";
#endif
    // In a child process, which the limit cannot outlive.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Texnika t{};
        while (lst.size() < 3 || lst.size() < lst.room) {
            t.Year = static_cast<int32_t>(lst.size());
            if (!lst.Append(t)) _exit(10);
        }
        size_t full = lst.size();
        rlimit now{0, 0};
        if (getrlimit(RLIMIT_AS, &now) != 0) _exit(11);
        rlimit tight{0, now.rlim_max};  // nothing more can be mapped
        if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(12);
        t.Year = -1;
        if (lst.Append(t)) _exit(13);
        if (lst.Insert(0, t)) _exit(14);
        if (lst.size() != full) _exit(15);
        for (size_t i = 0; i < full; ++i)
            if (lst[i].Year != static_cast<int32_t>(i)) _exit(16);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the step that failed, from 10 on";
}

}  // namespace
