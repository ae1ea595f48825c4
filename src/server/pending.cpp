// How the file of kept changes is laid out, checked, read and saved.
#include "server/pending.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "records/checksum.h"
#include "os/system.h"

namespace {

// The file: a header, then one entry a change. Integers are
// little-endian, as in the data file.
//
//   0  magic, 16 bytes, its last one the version
//  16  the number of changes, 8 bytes
//  24  the checksum (checksum.h) of the header's first 24 bytes and of
//      every entry, 8 bytes
//  32  the entries: the change's 128-byte image, the 96-byte image of an
//      edit's record as it was listed (zero where it is not known), then
//      the entry's own checksum, 8 bytes
//
// The earlier programs' versions are read as they were, and written as
// this one: version 1 had a 16-byte header (its magic) and the 128-byte
// images alone; version 2 had this header and the images with their
// checksums, without the listed record.
constexpr char kMagic[16] = {'p', 'r', 'o', 'k', 'a', 't', ' ', 'p', 'e', 'n', 'd', 'i', 'n', 'g', ' ', '3'};
constexpr char kMagic2[16] = {'p', 'r', 'o', 'k', 'a', 't', ' ', 'p', 'e', 'n', 'd', 'i', 'n', 'g', ' ', '2'};
constexpr char kMagic1[16] = {'p', 'r', 'o', 'k', 'a', 't', ' ', 'p', 'e', 'n', 'd', 'i', 'n', 'g', ' ', '1'};
constexpr size_t kHead = 32;
constexpr size_t kImage = 128;
constexpr size_t kListed = sizeof(Texnika);
constexpr size_t kEntry = kImage + kListed + 8;
constexpr size_t kEntry2 = kImage + 8;
constexpr size_t kHead1 = 16;

void Put(char* at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>(v >> (8 * i));
}

uint64_t Get(const char* at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
    return v;
}

uint64_t Checksum(const char* at, size_t n) {
    Sum s;
    s.Add(at, n);
    return s.Value();
}

// id at 0, kind at 16, whether the listed record follows at 17 (1 for
// an edit whose record as listed is known, else 0; 2 zero bytes follow),
// count at 20, record at 24, the fields' 96-byte image at 32.
void Encode(const Pending& p, char* at) {
    std::memset(at, 0, kImage + kListed);
    std::memcpy(at, p.id, 16);
    at[16] = static_cast<char>(p.kind);
    const bool listed = p.kind == Kind::Edit && p.hasListed;
    at[17] = listed ? 1 : 0;
    Put(at + 20, static_cast<uint32_t>(p.count), 4);
    Put(at + 24, static_cast<uint64_t>(p.record), 8);
    std::memcpy(at + 32, &p.fields, sizeof p.fields);
    if (listed) std::memcpy(at + kImage, &p.listed, kListed);
}

bool Decode(const char* at, Pending& p) {
    std::memcpy(p.id, at, 16);
    char k = at[16];
    if (k != 'a' && k != 'r' && k != 'd' && k != 'e') return false;
    p.kind = static_cast<Kind>(k);
    p.count = static_cast<int32_t>(static_cast<uint32_t>(Get(at + 20, 4)));
    p.record = static_cast<int64_t>(Get(at + 24, 8));
    std::memcpy(&p.fields, at + 32, sizeof p.fields);
    return true;
}

// The listed record of a version 3 entry into p: false where its flag or
// the bytes around it are not as they are written.
bool DecodeListed(const char* at, Pending& p) {
    if (at[18] != 0 || at[19] != 0) return false;
    if (at[17] == 0) {
        for (size_t i = 0; i < kListed; ++i)
            if (at[kImage + i] != 0) return false;
        return true;
    }
    if (at[17] != 1 || p.kind != Kind::Edit) return false;
    p.hasListed = true;
    std::memcpy(&p.listed, at + kImage, kListed);
    return true;
}

// The changes of a file of any version into out, and what is wrong with
// it into d.
void Parse(const std::string& bytes, std::vector<Pending>& out, Damage& d) {
    const size_t size = bytes.size();
    const bool one = size >= kHead1 && std::memcmp(bytes.data(), kMagic1, sizeof kMagic1) == 0;
    const bool two = size >= kHead && std::memcmp(bytes.data(), kMagic2, sizeof kMagic2) == 0;
    const bool three = size >= kHead && std::memcmp(bytes.data(), kMagic, sizeof kMagic) == 0;
    if (!one && !two && !three) {
        d.unknown = d.file = true;
        return;
    }
    d.version = one ? 1 : two ? 2 : 3;
    const size_t head = one ? kHead1 : kHead, entry = one ? kImage : two ? kEntry2 : kEntry;
    const size_t whole = (size - head) / entry;
    d.total = whole + ((size - head) % entry ? 1 : 0);
    // The earlier versions' shorter entries: more of them fit the size.
    if (whole > kMostKept) {
        d.tooLarge = d.file = true;
        return;
    }
    Sum file;
    if (!one) {
        file.Add(bytes.data(), 24);
        uint64_t count = Get(&bytes[16], 8);
        if (count != whole || (size - head) % entry) d.file = true;
        if (count > d.total && count <= kMostKept) d.missing = static_cast<size_t>(count - d.total);
    }
    const size_t summed = entry - 8;  // what an entry's own checksum covers
    for (size_t i = 0; i < whole; ++i) {
        const char* at = bytes.data() + head + i * entry;
        Pending p;
        bool ok = Decode(at, p);
        if (!one) {
            file.Add(at, entry);
            ok = ok && Get(at + summed, 8) == Checksum(at, summed);
            // The bytes after the kind are written zero, but for the flag
            // of version 3's listed record.
            ok = ok && (two ? at[17] == 0 && at[18] == 0 && at[19] == 0 : DecodeListed(at, p));
        }
        if (ok)
            out.push_back(p);
        else
            d.entries.push_back(i + 1);
    }
    if (whole < d.total) d.entries.push_back(d.total);  // cut short
    if (!one && file.Value() != Get(&bytes[24], 8)) d.file = true;
}

// Writes bytes as a new file at path, durably.
int WriteNew(const std::string& path, const std::string& bytes) {
    Handle h = kNoFile;
    if (int err = CreateNew(path, h, true)) return err;
    int err = WriteAll(h, bytes.data(), bytes.size());
    if (!err) err = Flush(h);
    if (int closed = Close(h); closed && !err) err = closed;
    if (err) (void)Remove(path);
    return err;
}

}  // namespace

bool NewId(unsigned char (&id)[16]) {
    if (!RandomBytes(id, sizeof id)) return false;
    id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);  // version 4: random
    id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);  // the variant of RFC 4122
    return true;
}

std::string IdText(const unsigned char (&id)[16]) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += kHex[id[i] >> 4];
        s += kHex[id[i] & 15];
    }
    return s;
}

int PendingFile(const std::string& inventory, bool make, std::string& path, std::string* words) {
    std::string folder;
    if (int err = StateFolder(folder, make, words)) return err;
    // The inventory's id is the server's uuid text: hex digits and dashes.
    for (char c : inventory)
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return EINVAL;
    path = folder + "/pending-" + inventory;
    return 0;
}

int LoadPending(const std::string& path, std::vector<Pending>& out, Damage* damage) {
    out.clear();
    Damage d;
    Handle h = kNoFile;
    uint64_t size = 0;
    int err = OpenRead(path, h, size);
    if (err == ENOENT) return 0;
    if (err) return err;
    Meta m;
    if ((err = Private(h, m))) {
        (void)Close(h);  // only read
        return err;
    }
    d.size = size;
    if (size > kHead + kMostKept * kEntry) {
        // Neither read nor allocated for: no plausible count of changes is
        // this long (a sparse file of any size costs nothing here).
        (void)Close(h);
        d.tooLarge = d.file = true;
    } else {
        std::string bytes(static_cast<size_t>(size), '\0');
        size_t got = 0;
        err = ReadAll(h, bytes.data(), bytes.size(), got);
        (void)Close(h);  // only read
        if (err) return err;
        bytes.resize(got);  // shorter: cut short since its size was read
        Parse(bytes, out, d);
        if (d.Any()) d.bytes = std::move(bytes);
    }
    if (!damage) {
        if (!d.Any()) return 0;
        out.clear();
        return EILSEQ;
    }
    *damage = std::move(d);
    return 0;
}

int SetAside(const std::string& path, const Damage& damage, const std::vector<Pending>& good, std::string& aside) {
    int err = EEXIST;
    for (int n = 1; err == EEXIST && n <= 1000; ++n) {
        aside = path + ".damaged-" + std::to_string(n);
        // A file too large to read is moved as it is; another is copied
        // first, so that until the good changes are in place of it, the
        // file holds them still.
        err = damage.tooLarge ? MoveAside(path, aside) : WriteNew(aside, damage.bytes);
    }
    if (err) {
        aside.clear();
        return err;
    }
    SyncFolderOf(aside);
    return damage.tooLarge && good.empty() ? 0 : SavePending(path, good);
}

int SavePending(const std::string& path, const std::vector<Pending>& list) {
    if (list.empty()) {
        int err = Remove(path);
        if (err == ENOENT) return 0;
        if (!err) SyncFolderOf(path);
        return err;
    }
    if (list.size() > kMostKept) return EFBIG;
    std::string bytes(kHead + list.size() * kEntry, '\0');
    std::memcpy(bytes.data(), kMagic, sizeof kMagic);
    Put(&bytes[16], list.size(), 8);
    Sum file;
    file.Add(bytes.data(), 24);
    for (size_t i = 0; i < list.size(); ++i) {
        char* at = bytes.data() + kHead + i * kEntry;
        Encode(list[i], at);
        Put(at + kImage + kListed, Checksum(at, kImage + kListed), 8);
        file.Add(at, kEntry);
    }
    Put(&bytes[24], file.Value(), 8);

    // Under the lock the new file's name is this copy's alone; what a
    // crash left there is only a save that never took place.
    std::string temp = path + ".tmp";
    if (int err = Remove(temp); err && err != ENOENT) return err;
    Handle h = kNoFile;
    if (int err = CreateNew(temp, h, true)) return err;
    int err = WriteAll(h, bytes.data(), bytes.size());
    if (!err) err = Flush(h);
    if (!err) {
        err = PutInPlace(h, temp, path);
    } else if (int closed = Close(h); closed && !err) {
        err = closed;
    }
    if (err) {
        (void)Remove(temp);
        return err;
    }
    SyncFolderOf(path);
    return 0;
}

int LockPending(const std::string& path, intptr_t& h, bool wait) {
    int err = 0;
    for (int waited = 0; waited <= 5000; waited += 20) {
        Handle lock = kNoFile;
        err = LockFile(path + ".lock", lock, true);
        if (!err) {
            h = lock;
            return 0;
        }
        if (err != EWOULDBLOCK || !wait) return err;
        Pause(20);
    }
    return err;
}

void UnlockPending(intptr_t h) { (void)Close(h); }

size_t RemoveLeftoverSaves() {
    std::string folder;
    std::vector<std::string> names;
    if (StateFolder(folder, false) != 0 || FolderNames(folder, names) != 0) return 0;
    size_t removed = 0;
    for (const std::string& name : names) {
        // pending-, an inventory's 36-character id, .tmp
        if (name.size() != 8 + 36 + 4 || !name.starts_with("pending-") || !name.ends_with(".tmp")) continue;
        std::string inventory = name.substr(8, 36), path;
        if (PendingFile(inventory, false, path) != 0) continue;
        // A save writes it under the file's lock alone: free, it is left
        // from one that never took place.
        intptr_t lock = 0;
        if (LockPending(path, lock, false) != 0) continue;
        if (Remove(path + ".tmp") == 0) ++removed;
        UnlockPending(lock);
    }
    return removed;
}
