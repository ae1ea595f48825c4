// Memory for the record list, straight from the system: what differs
// between POSIX and Windows in getting it.
#pragma once

#include <cstddef>
#include <cstring>

// Blocks of this size or more are aligned to it and offered to the
// system for huge pages, so that a list of a million records costs a few
// dozen page faults instead of tens of thousands.
inline constexpr size_t kHugePage = size_t{2} << 20;

// A block of at least bytes (rounded up to whole pages, or to whole huge
// pages from kHugePage on; bytes is set to what it holds), or nullptr
// when the system refuses it. The program does not zero-fill it: its
// records are read or copied into it before they count.
void* Obtain(size_t& bytes);

// Gives back a block from Obtain, with the size Obtain set.
void GiveBack(void* block, size_t bytes);

// Makes block (of bytes, as Obtain set them; null and 0 for none) hold at
// least want bytes, its first keep bytes carried over into a new block when
// it moves. False, and block as it was, when the system refuses more.
inline bool Grow(void*& block, size_t& bytes, size_t want, size_t keep) {
    if (want <= bytes) return true;
    size_t got = want;
    void* fresh = Obtain(got);
    if (!fresh) return false;
    if (keep) std::memcpy(fresh, block, keep);
    GiveBack(block, bytes);
    block = fresh;
    bytes = got;
    return true;
}
