// How the data file is read, checked and saved whole, durably.
#include "file/datafile.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Whether a run of record images (the last one perhaps cut short, as a
// crash or a failed write leaves it) looks as this program writes them:
// every text field that is there whole ends within its width.
bool LooksLikeRecords(const char* bytes, size_t size) {
    static const struct {
        size_t at, width;
    } kFields[] = {{offsetof(Texnika, Name), sizeof Texnika::Name},
                   {offsetof(Texnika, Country), sizeof Texnika::Country},
                   {offsetof(Texnika, Marka), sizeof Texnika::Marka},
                   {offsetof(Texnika, Model), sizeof Texnika::Model}};
    for (size_t rec = 0; rec < size; rec += sizeof(Texnika)) {
        size_t have = size - rec < sizeof(Texnika) ? size - rec : sizeof(Texnika);
        for (const auto& f : kFields)
            if (f.at + f.width <= have && !std::memchr(bytes + rec + f.at, 0, f.width)) return false;
    }
    return true;
}

// Whether path holds a new data file that a save of this program left
// behind, by a crash or a failed removal: a regular file, not a link,
// that holds record images as the program writes them. Anything else at
// one of its names is someone else's and is never removed.
bool Ours(const std::string& path) {
    std::string end;
    if (Resolve(path, end) != 0 || end != path) return false;  // a link, or one that cannot be read
    Handle h = kNoFile;
    uint64_t size = 0;
    if (OpenRead(path, h, size) != 0) return false;
    // Read in whole records, so that each piece starts with one.
    char buf[sizeof(Texnika) * 128];
    size_t got = 0;
    bool ours = ReadAll(h, buf, sizeof buf, got) == 0 && LooksLikeRecords(buf, got);
    // Too short for a whole name, it holds a zero byte all the same, as
    // text never does.
    if (got > 0 && !std::memchr(buf, 0, got)) ours = false;
    while (ours && got == sizeof buf)
        ours = ReadAll(h, buf, sizeof buf, got) == 0 && LooksLikeRecords(buf, got);
    (void)Close(h);
    return ours;
}

// The names a save writes its new file under, beside target: the first
// one, and others for when a file that is not this program's is in its
// place.
const int kTempNames = 10;
std::string TempName(const std::string& target, int n) {
    return target + (n == 0 ? std::string(".prokat.tmp") : ".prokat." + std::to_string(n) + ".tmp");
}

// Creates the new file of a save beside target, under the first of its
// names that is free or holds a file this program left there; temp is
// that name.
int CreateTemp(const std::string& target, std::string& temp, Handle& h) {
    int err = EEXIST;
    for (int n = 0; n < kTempNames && err == EEXIST; ++n) {
        temp = TempName(target, n);
        err = CreateNew(temp, h);
        if (err == EEXIST && Ours(temp) && Remove(temp) == 0) err = CreateNew(temp, h);
    }
    return err;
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
    return Loaded::Whole;
}

int Save(const std::string& path) {
    std::string target;
    if (int err = Resolve(path, target)) return err;

    // An existing file keeps its permission bits and, where the system
    // allows it, its owner. A file that no one may write is not saved
    // over, whoever runs the program.
    Meta meta;
    if (int err = ReadMeta(target, meta)) return err;
    if (meta.exists && meta.readOnly) return EACCES;

    std::string temp;
    if (int err = CreateTemp(target, temp, texnika)) return err;

    int err = WriteMeta(texnika, meta);
    if (!err) err = WriteAll(texnika, reinterpret_cast<const char*>(lst.data()),
                             lst.size() * sizeof(Texnika));
    if (!err) err = Flush(texnika);
    if (int closed = Done(); closed && !err) err = closed;
    if (!err) err = RenameOver(temp, target);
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

namespace {

int LockOf(const std::string& file, std::string& lock) {
    // Beside the file a save replaces, so that copies started in
    // different folders with links to one data file exclude each other.
    // Left open for the whole run: the lock lives as long as the process.
    std::string target;
    lock.clear();
    if (int err = Resolve(file, target)) return err;
    lock = target + ".lock";
    Handle held = kNoFile;
    return LockFile(lock, held);
}

}  // namespace

int Lock(std::string& lock) { return LockOf(kDataFile, lock); }

int LockToSave(const std::string& file, std::string& lock) {
    lock.clear();
    std::string target;
    if (int err = Resolve(file, target)) return err;
    Meta meta;
    if (int err = ReadMeta(target, meta)) return err;
    if (meta.exists && meta.readOnly) return EACCES;
    if (int err = CanWriteIn(FolderOf(target))) return err;
    int err = LockOf(file, lock);
    if (err == EWOULDBLOCK || !err) lock.clear();
    return err;
}

int PrepareSaves(std::string& folder) {
    std::string target;
    int err = Resolve(kDataFile, target);
    folder = FolderOf(err ? kDataFile : target);
    if (err) return err;
    // What a crash or a failed save left could only be in the way of the
    // next save; one that cannot be removed has the save use another name.
    for (int n = 0; n < kTempNames; ++n)
        if (std::string temp = TempName(target, n); Ours(temp)) (void)Remove(temp);
    std::string temp;
    Handle probe = kNoFile;
    if ((err = CreateTemp(target, temp, probe))) return err;
    err = Close(probe);
    if (int removed = Remove(temp); removed && !err) err = removed;
    return err;
}

Opened Open(int& err, std::string& name) {
    name.clear();
    std::string target;
    if ((err = Resolve(kDataFile, target))) return Opened::Unreadable;

    // First what can be told without writing anything, so that a refused
    // start leaves the disk as it was: the data file is one to read (not
    // a device, a folder or a pipe, whose place is no place for a lock),
    // or it is missing from a folder that is there; and the folder takes
    // the new file of a save.
    Handle h = kNoFile;
    uint64_t size = 0;
    err = OpenRead(target, h, size);
    bool missing = err == ENOENT;
    if (!err) (void)Close(h);  // read again once the lock is held
    else if (!missing) return Opened::Unreadable;
    if ((err = CanWriteIn(FolderOf(target)))) {
        if (missing && (err == ENOENT || err == ENOTDIR)) return Opened::NotCreated;
        name = FolderOf(target);
        return Opened::NoSave;
    }

    if ((err = Lock(name))) {
        if (name.empty()) return Opened::Unreadable;  // the links changed meanwhile
        return err == EWOULDBLOCK ? Opened::Busy : Opened::NoLock;
    }
    if ((err = PrepareSaves(name))) return Opened::NoSave;
    name.clear();

    switch (Load(err)) {
    case Loaded::Created: return Opened::Created;
    case Loaded::NotCreated: return Opened::NotCreated;
    case Loaded::Unreadable: return Opened::Unreadable;
    case Loaded::Whole: break;
    }
    // A file this user cannot save over is said at once, not at the
    // first change; the list can still be looked at.
    Meta meta;
    err = ReadMeta(target, meta);
    if (!err && meta.exists && meta.readOnly) err = EACCES;
    return err ? Opened::ReadOnly : Opened::Writable;
}

int Save() { return Save(kDataFile); }
