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

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Loaded Load(int& err) {
    uint64_t size = 0;
    // A file that appears between the open that misses it and the
    // creation (restored or synced in meanwhile) is read, not taken for
    // a missing one: the creation never opens an existing file.
    for (int tries = 0;; ++tries) {
        err = OpenRead(kDataFile, texnika, size);
        if (err != ENOENT) break;
        // Through a symbolic link to a missing file, the file the link
        // names is the one to create.
        std::string target;
        err = Resolve(kDataFile, target);
        if (!err) err = CreateNew(target, texnika);
        if (err == EEXIST && tries < 3) continue;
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
    std::string target;
    if (int err = Resolve(kDataFile, target)) return err;
    std::string temp = target + ".tmp";

    // An existing file keeps its permission bits and, where the system
    // allows it, its owner. A file that no one may write is not saved
    // over, whoever runs the program.
    Meta meta;
    if (int err = Look(target, meta)) return err;
    if (meta.exists && meta.readOnly) return EACCES;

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
        Remove(temp);  // should this fail too, the next start removes it
        return err;
    }

    // Make the rename itself durable. The new file is in place whatever
    // happens here, so this step cannot make the save a failure: telling
    // the operator otherwise would have the change entered twice.
    SyncFolderOf(target);
    return 0;
}

int Lock(std::string& lock) {
    // Beside the file a save replaces, so that copies started in
    // different folders with links to one data file exclude each other.
    // Left open for the whole run: the lock lives as long as the process.
    std::string target;
    lock.clear();
    if (int err = Resolve(kDataFile, target)) return err;
    lock = target + ".lock";
    Handle held = kNoFile;
    return LockFile(lock, held);
}

int Ready(std::string& folder) {
    std::string target;
    int err = Resolve(kDataFile, target);
    folder = FolderOf(err ? kDataFile : target);
    if (err) return err;
    std::string temp = target + ".tmp";
    // What is left there could only block the next save; should the
    // removal fail, the creation says why.
    Remove(temp);
    Handle probe = kNoFile;
    if ((err = CreateNew(temp, probe))) return err;
    err = Close(probe);
    if (int removed = Remove(temp); removed && !err) err = removed;
    return err;
}
