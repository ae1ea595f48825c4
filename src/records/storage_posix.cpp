#include "records/storage.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace {

size_t RoundUp(size_t n, size_t unit) {
    return (n + unit - 1) / unit * unit;
}

}  // namespace

void* Obtain(size_t& bytes) {
    const long page = sysconf(_SC_PAGESIZE);
    const size_t unit = bytes >= kHugePage ? kHugePage : page > 0 ? size_t(page) : 4096;
    if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
    const size_t want = RoundUp(bytes, unit);
    // Anonymous pages come zeroed from the kernel at their first touch,
    // which here is the read that fills them: no pass of the program's own.
    const size_t slack = unit == kHugePage ? kHugePage : 0;
    // A small block is made resident by the mmap itself: one system call
    // in place of a page fault for each 4 KiB the read then touches.
    // A large one is not: its huge pages are made at the first touch,
    // and making them here would only move that cost.
    const int populate = slack ? 0 : MAP_POPULATE;
    void* got = mmap(nullptr, want + slack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
    if (got == MAP_FAILED) return nullptr;
    char* start = static_cast<char*>(got);
    if (slack) {
        // mmap aligns to a page only: take the aligned part and give the
        // rest back, so that every huge page of the block can be one.
        char* aligned = reinterpret_cast<char*>(
            RoundUp(reinterpret_cast<uintptr_t>(start), kHugePage));
        size_t head = static_cast<size_t>(aligned - start);
        size_t tail = slack - head;
        if ((head && munmap(start, head) != 0) || (tail && munmap(aligned + want, tail) != 0)) {
            munmap(got, want + slack);
            return nullptr;
        }
        start = aligned;
        // Only advice: a kernel without transparent huge pages refuses it
        // and the block works with small pages all the same.
        (void)madvise(start, want, MADV_HUGEPAGE);
    }
    bytes = want;
    return start;
}

void GiveBack(void* block, size_t bytes) {
    // Fails only for a block that is not one of Obtain's; nothing to undo.
    if (block) (void)munmap(block, bytes);
}
