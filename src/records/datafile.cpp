#include "records/datafile.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include "records/texnika.h"

Handle texnika = kNoFile;

namespace {

// Closes the data file and forgets it; the close's error, if any.
int Done() {
    int err = Close(texnika);
    texnika = kNoFile;
    return err;
}

}  // namespace

Loaded Load(int& err) {
    uint64_t size = 0;
    err = OpenRead(kDataFile, texnika, size);
    if (err == ENOENT) {
        err = Create(kDataFile, texnika);
        if (err) return Loaded::NotCreated;
        err = Done();
        return err ? Loaded::NotCreated : Loaded::Created;
    }
    if (err) return Loaded::Unreadable;
    if (!Fits(size)) {
        Done();
        err = ENOMEM;
        return Loaded::Unreadable;
    }

    // Read straight into the list's own memory, which nothing zero-fills
    // before the read overwrites it.
    size_t count = static_cast<size_t>(size) / sizeof(Texnika);
    if (count > 0 && !lst.Reserve(count)) {
        err = ENOMEM;
    } else if (count > 0) {
        size_t got = 0;
        err = ReadAll(texnika, reinterpret_cast<char*>(lst.data()), count * sizeof(Texnika), got);
        if (!err) lst.Extend(got / sizeof(Texnika));  // the file may have shrunk meanwhile
    }
    Done();
    if (err) {
        lst.Clear();
        return Loaded::Unreadable;
    }
    return Loaded::Read;
}

int Save() {
    std::string target = Resolve(kDataFile);
    std::string temp = target + ".tmp";

    // An existing file keeps its permission bits and, where the system
    // allows it, its owner; a read-only one is not saved over.
    Meta meta;
    if (int err = Look(target, meta)) return err;

    // A temporary file left by a crash is stale: this copy holds the lock.
    Remove(temp);
    if (int err = CreateNew(temp, texnika)) return err;

    int err = Keep(texnika, meta);
    if (!err) err = WriteAll(texnika, reinterpret_cast<const char*>(lst.data()),
                             lst.size() * sizeof(Texnika));
    if (!err) err = Flush(texnika);
    if (int closed = Done(); closed && !err) err = closed;
    if (!err) err = Replace(temp, target);
    if (err) {
        Remove(temp);
        return err;
    }

    // Make the rename itself durable. The new file is in place whatever
    // happens here, so this step cannot make the save a failure: telling
    // the operator otherwise would have the change entered twice.
    SyncFolderOf(target);
    return 0;
}

bool Lock() {
    // Beside the file a save replaces, so that copies started in
    // different folders with links to one data file exclude each other.
    // Left open for the whole run: the lock lives as long as the process.
    Handle lock = kNoFile;
    // Any other failure: a read-only folder, where nothing can be saved anyway.
    return LockFile(Resolve(kDataFile) + ".lock", lock) != EWOULDBLOCK;
}
