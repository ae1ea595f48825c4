// The ids of the records of the last listing from the database, position
// for position with lst: what the operator's number names, whatever has
// happened at the other counters since.
//
// A listing gives them in ascending order, and most of them follow one
// another (records are added at the end; only deleted and edited ones
// leave gaps), so they are kept as runs of consecutive ids: an inventory
// without gaps costs next to nothing a record, where an id for each would
// cost more than the listing is allowed beyond the data file's memory.
// Past a run for every fourth record, an id for each record instead, as a
// 32-bit offset from the lowest, or whole where the ids span more than
// 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

struct Ids {
    // Room for up to n ids, all from lowest to highest; the last
    // listing's are dropped. False when there is no memory for it.
    bool Reserve(size_t n, int64_t lowest, int64_t highest);
    // The id of the next position. False when it is not above the last
    // one, outside the span Reserve was given, or one more than n, or
    // when there is no memory for it (noMemory); nothing is kept then.
    bool Append(int64_t id);
    // The id at a position below count.
    int64_t operator[](size_t pos) const;

    size_t count = 0;
    bool noMemory = false;

    // The whole state, for the functions above.
    struct Run {
        uint32_t pos;  // its first position
        uint32_t off;  // and that position's id, from base
    };
    enum class Form { Runs, Offsets, Whole };
    Form form = Form::Runs;
    int64_t base = 0;
    int64_t last = 0;
    size_t room = 0;      // n of Reserve
    void* runs = nullptr;  // Runs: runCount of Run, in runBytes
    size_t runCount = 0;
    size_t runBytes = 0;
    void* items = nullptr;  // Offsets or Whole: an id for each position
    size_t itemBytes = 0;
};
