// How the counter's own inventory is kept in the data file.
#include "file/filestore.h"

#include <cstdint>

#include "file/datafile.h"

namespace {

// Each change is made to lst, then saved; when the save fails, lst is
// put back as the file still holds it, so that the next listing shows
// what is kept and a retry is counted once.
struct File final : Store {
    bool Refresh(Why&) override { return true; }  // lst is the file's, loaded at start-up

    Change Add(const Texnika& t, Why& why) override {
        if (!lst.Append(t)) return Change::NoMemory;
        if (Saved(why)) return Change::Saved;
        lst.Remove(lst.size() - 1);
        return Change::Failed;
    }

    Change Rent(size_t pos, int32_t count, Why& why) override {
        int64_t sum = int64_t{lst[pos].CountRent} + count;
        if (sum > INT32_MAX || sum < INT32_MIN) return Change::Overflow;
        int32_t before = lst[pos].CountRent;
        lst[pos].CountRent = static_cast<int32_t>(sum);
        if (Saved(why)) return Change::Saved;
        lst[pos].CountRent = before;
        return Change::Failed;
    }

    Change Delete(size_t pos, Why& why) override {
        Texnika gone = lst[pos];
        lst.Remove(pos);
        if (Saved(why)) return Change::Saved;
        (void)lst.Insert(pos, gone);  // its room is still there
        return Change::Failed;
    }

    Change Edit(size_t pos, const Texnika& t, Why& why) override {
        Texnika old = lst[pos];
        lst.Remove(pos);
        (void)lst.Append(t);  // the removed record's room is still there
        if (Saved(why)) return Change::Saved;
        lst.Remove(lst.size() - 1);
        (void)lst.Insert(pos, old);
        return Change::Failed;
    }

    bool CanChange(bool, Why&) override { return true; }
    bool Offline(int64_t&) override { return false; }  // the file is always there
    bool News(std::string&) override { return false; }  // every change is told as it is made

    static bool Saved(Why& why) {
        why.err = Save();
        return why.err == 0;
    }
};

File file;

}  // namespace

Store* FileStore() { return &file; }
