// The list's memory on Windows: committed pages from VirtualAlloc, which
// come zeroed from the system at their first touch. Large pages would
// need a privilege that a shop's account does not have; a large block is
// still aligned, as the header promises.
#include "records/storage.h"

#include <cstdint>
#include <windows.h>

namespace {

size_t RoundUp(size_t n, size_t unit) {
    return (n + unit - 1) / unit * unit;
}

}  // namespace

void* Obtain(size_t& bytes) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const size_t page = si.dwPageSize ? si.dwPageSize : 4096;
    const size_t unit = bytes >= kHugePage ? kHugePage : page;
    if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
    const size_t want = RoundUp(bytes, unit);
    void* got = nullptr;
    if (unit != kHugePage) {
        got = VirtualAlloc(nullptr, want, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    } else {
        // Find an aligned stretch of free addresses, then take it. Nothing
        // else runs in the program to take it first; should something, try
        // again.
        for (int tries = 0; tries < 8 && !got; ++tries) {
            void* probe = VirtualAlloc(nullptr, want + kHugePage, MEM_RESERVE, PAGE_NOACCESS);
            if (!probe) return nullptr;
            void* aligned = reinterpret_cast<void*>(
                RoundUp(reinterpret_cast<uintptr_t>(probe), kHugePage));
            VirtualFree(probe, 0, MEM_RELEASE);
            got = VirtualAlloc(aligned, want, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        }
    }
    if (!got) return nullptr;
    bytes = want;
    return got;
}

void GiveBack(void* block, size_t) {
    // Fails only for a block that is not one of Obtain's; nothing to undo.
    if (block) (void)VirtualFree(block, 0, MEM_RELEASE);
}
