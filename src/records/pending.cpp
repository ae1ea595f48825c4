/*
 * Keeps a counter's unconfirmed changes in a small file: a 16-byte header, then one fixed 128-byte
 * entry per change, written and read field by field at fixed offsets. LoadPending reads the whole
 * file, checks the header and that the rest is whole entries, and decodes each one. SavePending
 * encodes the full list into one buffer, writes it to a ".tmp" sibling, flushes and closes it,
 * then replaces the target. Callers hold LockPending's lock around a load and the save that
 * follows, so two copies of the program take turns.
 */
#include "records/pending.h"

#include <cerrno>
#include <cstring>

#include "records/disk.h"
#include "records/host.h"

namespace {

// The file: this header, then one 128-byte entry a change. Integers are
// little-endian, as in the data file.
constexpr char kMagic[16] = {'p', 'r', 'o', 'k', 'a', 't', ' ', 'p', 'e', 'n', 'd', 'i', 'n', 'g', ' ', '1'};
constexpr size_t kEntry = 128;

void Put(char* at, uint64_t v, int bytes) {
    // Stores the low bytes of v, least significant first: v = 0x0102 with 4 bytes gives 02 01 00
    // 00.
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>(v >> (8 * i));
}

uint64_t Get(const char* at, int bytes) {
    uint64_t v = 0;
    // The unsigned char cast stops a byte such as 0xFF from sign-extending into the higher bits.
    for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
    return v;
}

// id at 0, kind at 16 (3 zero bytes follow), count at 20, record at 24,
// the fields' 96-byte image at 32.
void Encode(const Pending& p, char* at) {
    // Zeroing first keeps the three pad bytes after kind, and any unused tail, at a fixed value.
    std::memset(at, 0, kEntry);
    std::memcpy(at, p.id, 16);
    at[16] = static_cast<char>(p.kind);
    // A negative count survives the round trip: -1 is stored as FF FF FF FF, and Decode's casts
    // give -1 back.
    Put(at + 20, static_cast<uint32_t>(p.count), 4);
    Put(at + 24, static_cast<uint64_t>(p.record), 8);
    // The fields are copied as their in-memory bytes, so a file reads back correctly only into the
    // same struct layout.
    std::memcpy(at + 32, &p.fields, sizeof p.fields);
}

bool Decode(const char* at, Pending& p) {
    std::memcpy(p.id, at, 16);
    char k = at[16];
    // A byte other than the four Kind letters marks the entry as not this program's, and
    // LoadPending then rejects the whole file.
    if (k != 'a' && k != 'r' && k != 'd' && k != 'e') return false;
    p.kind = static_cast<Kind>(k);
    p.count = static_cast<int32_t>(static_cast<uint32_t>(Get(at + 20, 4)));
    p.record = static_cast<int64_t>(Get(at + 24, 8));
    std::memcpy(&p.fields, at + 32, sizeof p.fields);
    return true;
}

}  // namespace

bool NewId(unsigned char (&id)[16]) {
    if (!RandomBytes(id, sizeof id)) return false;
    // Keeps 122 random bits: the high nibble of byte 6 becomes 4, and the top two bits of byte 8
    // become binary 10.
    id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);  // version 4: random
    id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);  // the variant of RFC 4122
    return true;
}

std::string IdText(const unsigned char (&id)[16]) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += kHex[id[i] >> 4];
        s += kHex[id[i] & 15];
    }
    return s;
}

int PendingFile(const std::string& inventory, bool make, std::string& path) {
    std::string folder;
    if (int err = StateFolder(folder, make)) return err;
    // The inventory's id is the server's uuid text: hex digits and dashes.
    for (char c : inventory)
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return EINVAL;
    path = folder + "/pending-" + inventory;
    return 0;
}

int LoadPending(const std::string& path, std::vector<Pending>& out) {
    out.clear();
    Handle h = kNoFile;
    uint64_t size = 0;
    int err = OpenRead(path, h, size);
    // A missing file means no pending changes, not an error.
    if (err == ENOENT) return 0;
    if (err) return err;
    std::string bytes(static_cast<size_t>(size), '\0');
    size_t got = 0;
    err = ReadAll(h, bytes.data(), bytes.size(), got);
    (void)Close(h);  // only read
    if (err) return err;
    // For example, 272 bytes (16 + 2 × 128) hold two entries, while 216 bytes end in a partial
    // entry and give EILSEQ.
    if (got != bytes.size() || got < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
        (got - sizeof kMagic) % kEntry != 0)
        return EILSEQ;
    for (size_t at = sizeof kMagic; at < got; at += kEntry) {
        Pending p;
        if (!Decode(bytes.data() + at, p)) {
            // Clearing the list stops a caller from acting on only part of it.
            out.clear();
            return EILSEQ;
        }
        out.push_back(p);
    }
    return 0;
}

int SavePending(const std::string& path, const std::vector<Pending>& list) {
    if (list.empty()) {
        // An already-missing file counts as removed; after a real removal the folder is synced so
        // that the removal outlasts a crash.
        int err = Remove(path);
        if (err == ENOENT) return 0;
        if (!err) SyncFolderOf(path);
        return err;
    }
    std::string bytes(kMagic, sizeof kMagic);
    bytes.resize(sizeof kMagic + list.size() * kEntry);
    for (size_t i = 0; i < list.size(); ++i) Encode(list[i], bytes.data() + sizeof kMagic + i * kEntry);

    // Under the lock the new file's name is this copy's alone; what a
    // crash left there is only a save that never took place.
    std::string temp = path + ".tmp";
    // A leftover temp file from an interrupted save is cleared before CreateNew makes a fresh one.
    if (int err = Remove(temp); err && err != ENOENT) return err;
    Handle h = kNoFile;
    if (int err = CreateNew(temp, h)) return err;
    int err = WriteAll(h, bytes.data(), bytes.size());
    // Flushing before Replace means the renamed file already holds its data; a close error counts
    // only when nothing failed earlier.
    if (!err) err = Flush(h);
    if (int closed = Close(h); closed && !err) err = closed;
    if (!err) err = Replace(temp, path);
    if (err) {
        (void)Remove(temp);
        return err;
    }
    SyncFolderOf(path);
    return 0;
}

int LockPending(const std::string& path, intptr_t& h) {
    int err = 0;
    // Tries about every 20 ms for roughly 5 s; only EWOULDBLOCK is retried, and after the last try
    // that error is returned.
    for (int waited = 0; waited <= 5000; waited += 20) {
        Handle lock = kNoFile;
        err = LockFile(path + ".lock", lock);
        if (!err) {
            h = lock;
            return 0;
        }
        if (err != EWOULDBLOCK) return err;
        Pause(20);
    }
    return err;
}

void UnlockPending(intptr_t h) { (void)Close(h); }
