// The ids of a listing: as runs of consecutive ids, else an offset or a whole id for each record.
#include "server/ids.h"

#include "os/system.h"

namespace {

// Blocks of runs grow from a page's worth, so that a few runs take a
// page and not a huge page.
constexpr size_t kFirstRuns = 4096 / sizeof(Ids::Run);

void DropRuns(Ids& ids) {
    GiveBack(ids.runs, ids.runBytes);
    ids.runs = nullptr;
    ids.runBytes = ids.runCount = 0;
}

// Room for one more run: twice the room, up to a run for every fourth
// record; past that, an offset for each record, which is then smaller.
bool MoreRuns(Ids& ids) {
    if (ids.runCount * 4 < ids.room)
        return Grow(ids.runs, ids.runBytes, ids.runBytes * 2, ids.runCount * sizeof(Ids::Run));
    if (!Grow(ids.items, ids.itemBytes, ids.room * sizeof(uint32_t), 0)) return false;
    auto* offs = static_cast<uint32_t*>(ids.items);
    for (size_t pos = 0; pos < ids.count; ++pos) offs[pos] = static_cast<uint32_t>(ids[pos] - ids.base);
    ids.form = Ids::Form::Offsets;
    DropRuns(ids);
    return true;
}

}  // namespace

bool Ids::Reserve(size_t n, int64_t lowest, int64_t highest) {
    count = 0;
    runCount = 0;
    base = lowest;
    room = n;
    noMemory = false;
    uint64_t span = static_cast<uint64_t>(highest) - static_cast<uint64_t>(lowest);
    if (span > UINT32_MAX || n > UINT32_MAX) {
        form = Form::Whole;
        DropRuns(*this);
        return n <= SIZE_MAX / sizeof(int64_t) && Grow(items, itemBytes, n * sizeof(int64_t), 0);
    }
    // The last listing's id for each record, if it had them, is not needed.
    form = Form::Runs;
    GiveBack(items, itemBytes);
    items = nullptr;
    itemBytes = 0;
    return Grow(runs, runBytes, kFirstRuns * sizeof(Run), 0);
}

bool Ids::Append(int64_t id) {
    noMemory = false;
    if (count == room || id < base || (count > 0 && id <= last)) return false;
    uint64_t off = static_cast<uint64_t>(id) - static_cast<uint64_t>(base);
    if (form != Form::Whole && off > UINT32_MAX) return false;
    if (form == Form::Runs && (count == 0 || id != last + 1)) {
        if (runCount == runBytes / sizeof(Run) && !MoreRuns(*this)) {
            noMemory = true;
            return false;
        }
        if (form == Form::Runs)
            static_cast<Run*>(runs)[runCount++] = {static_cast<uint32_t>(count), static_cast<uint32_t>(off)};
    }
    if (form == Form::Offsets) static_cast<uint32_t*>(items)[count] = static_cast<uint32_t>(off);
    if (form == Form::Whole) static_cast<int64_t*>(items)[count] = id;
    last = id;
    ++count;
    return true;
}

int64_t Ids::operator[](size_t pos) const {
    if (form == Form::Whole) return static_cast<const int64_t*>(items)[pos];
    if (form == Form::Offsets) return base + static_cast<const uint32_t*>(items)[pos];
    // The last run that begins at pos or before it.
    const Run* r = static_cast<const Run*>(runs);
    size_t lo = 0, hi = runCount;
    while (hi - lo > 1) {
        size_t mid = lo + (hi - lo) / 2;
        if (r[mid].pos <= pos)
            lo = mid;
        else
            hi = mid;
    }
    return base + r[lo].off + static_cast<int64_t>(pos - r[lo].pos);
}
