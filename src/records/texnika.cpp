// The globals lst and txn, and how the record list grows and shifts in its block.
#include "records/texnika.h"

#include <cstring>

#include "os/system.h"

Records lst;
Texnika txn;

bool Records::Reserve(size_t n) {
    if (n <= room) return true;
    if (n > SIZE_MAX / sizeof(Texnika)) return false;
    void* block = items;
    if (!Grow(block, bytes, n * sizeof(Texnika), count * sizeof(Texnika))) return false;
    items = static_cast<Texnika*>(block);
    room = bytes / sizeof(Texnika);  // all the block holds, the last huge page's tail too
    return true;
}

bool Records::Append(const Texnika& t) {
    return Insert(count, t);
}

bool Records::Insert(size_t pos, const Texnika& t) {
    Texnika copy = t;  // t may lie in the block that moves or shifts
    // Doubling keeps a run of additions linear.
    if (count == room && !Reserve(count < 16 ? 16 : count * 2)) return false;
    std::memmove(items + pos + 1, items + pos, (count - pos) * sizeof(Texnika));
    items[pos] = copy;
    ++count;
    return true;
}

void Records::Remove(size_t pos) {
    std::memmove(items + pos, items + pos + 1, (count - pos - 1) * sizeof(Texnika));
    --count;
}

void Records::Clear() {
    GiveBack(items, bytes);
    items = nullptr;
    count = room = bytes = 0;
}
