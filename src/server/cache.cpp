// The copy of the last listing in its file: written whole, read back only where it checks out.
#include "server/cache.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "records/checksum.h"
#include "os/system.h"

namespace {

// The file: a header, the records' 96-byte images, their ids as 64-bit
// integers, and a checksum of all that. Integers are little-endian, as in
// the data file; every part is a whole number of 8-byte words.
//
//   0  magic, 16 bytes        32  lowest id, highest id
//  16  time read              48  inventory id, 36 characters, 4 zero bytes
//  24  records                88  target's length, 4 zero bytes; the target,
//                                 zero bytes up to a whole word
constexpr char kMagic[16] = {'p', 'r', 'o', 'k', 'a', 't', ' ', 'l', 'i', 's', 't', 'i', 'n', 'g', ' ', '1'};
constexpr size_t kHead = 96;
constexpr size_t kInventory = 36;

void Put(char* at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(v >> (8 * i));
}

uint64_t Get(const char* at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof v);  // little-endian, as texnika.h pins
    return v;
}

size_t Whole(size_t n) { return (n + 7) / 8 * 8; }

// The ids are written and read a block at a time.
constexpr size_t kBlock = 8192;

}  // namespace

int CacheFile(const std::string& target, bool make, std::string& path, std::string* words) {
    std::string folder;
    if (int err = StateFolder(folder, make, words)) return err;
    std::string padded = target;
    padded.resize(Whole(target.size()), '\0');
    Sum s;
    s.Add(padded.data(), padded.size());
    static const char kHex[] = "0123456789abcdef";
    std::string name;
    for (uint64_t v = s.Value(), i = 0; i < 16; ++i, v >>= 4) name += kHex[v & 15];
    path = folder + "/listing-" + name;
    return 0;
}

int SaveCache(const std::string& path, const std::string& target, const std::string& inventory, int64_t at,
              const Records& list, const Ids& ids) {
    if (inventory.size() != kInventory) return EINVAL;
    std::string head(kHead + Whole(target.size()), '\0');
    std::memcpy(head.data(), kMagic, sizeof kMagic);
    Put(&head[16], static_cast<uint64_t>(at));
    Put(&head[24], list.count);
    Put(&head[32], static_cast<uint64_t>(list.count ? ids[0] : 0));
    Put(&head[40], static_cast<uint64_t>(list.count ? ids[list.count - 1] : 0));
    std::memcpy(&head[48], inventory.data(), kInventory);
    Put(&head[88], target.size());
    std::memcpy(&head[kHead], target.data(), target.size());

    // A name of this copy's own: two copies of the program may write at
    // once, and each puts a whole file in place.
    unsigned char tag[8];
    if (!RandomBytes(tag, sizeof tag)) return EIO;
    std::string temp = path + ".";
    for (unsigned char c : tag) temp += static_cast<char>('a' + c % 26);
    Handle h = kNoFile;
    if (int err = CreateNew(temp, h, true)) return err;
    Sum sum;
    sum.Add(head.data(), head.size());
    int err = WriteAll(h, head.data(), head.size());
    const char* items = reinterpret_cast<const char*>(list.items);
    if (!err && list.count) {
        sum.Add(items, list.count * sizeof(Texnika));
        err = WriteAll(h, items, list.count * sizeof(Texnika));
    }
    std::vector<char> block(kBlock * 8);
    for (size_t pos = 0; !err && pos < list.count; pos += kBlock) {
        size_t n = list.count - pos < kBlock ? list.count - pos : kBlock;
        for (size_t i = 0; i < n; ++i) Put(&block[i * 8], static_cast<uint64_t>(ids[pos + i]));
        sum.Add(block.data(), n * 8);
        err = WriteAll(h, block.data(), n * 8);
    }
    char tail[8];
    Put(tail, sum.Value());
    if (!err) err = WriteAll(h, tail, sizeof tail);
    if (!err) {
        err = PutInPlace(h, temp, path);
    } else {
        (void)Close(h);  // failed already
    }
    if (err) (void)Remove(temp);
    return err;
}

Cached LoadCache(const std::string& path, const std::string& target, std::string& inventory, int64_t& at,
                 Records& list, Ids& ids, int& err) {
    list.count = 0;
    ids.count = 0;
    err = 0;
    Handle h = kNoFile;
    uint64_t size = 0;
    if ((err = OpenRead(path, h, size))) return err == ENOENT ? Cached::None : Cached::Failed;
    Meta m;
    if ((err = Private(h, m))) {
        (void)Close(h);  // only read
        return Cached::Failed;
    }
    std::string head(kHead, '\0');
    size_t got = 0;
    Cached c = Cached::Damaged;
    Sum sum;
    uint64_t count = 0, length = 0;
    if ((err = ReadAll(h, head.data(), kHead, got))) goto failed;
    if (got < kHead || std::memcmp(head.data(), kMagic, sizeof kMagic) != 0) goto done;
    count = Get(&head[24]);
    length = Get(&head[88]);
    // The size the header promises, without overflow, is the file's.
    if (length > 4096 || count > (size / (sizeof(Texnika) + 8)) ||
        size != kHead + Whole(length) + count * (sizeof(Texnika) + 8) + 8)
        goto done;
    // A list the system could not hold in memory at all is not tried (a
    // sparse file may claim any length).
    if (!Fits(count * (sizeof(Texnika) + 8))) {
        err = ENOMEM;
        goto failed;
    }
    head.resize(kHead + Whole(length));
    if ((err = ReadAll(h, &head[kHead], head.size() - kHead, got))) goto failed;
    if (got != head.size() - kHead) goto done;
    sum.Add(head.data(), head.size());
    if (!list.Reserve(count) ||
        !ids.Reserve(count, static_cast<int64_t>(Get(&head[32])), static_cast<int64_t>(Get(&head[40])))) {
        err = ENOMEM;
        goto failed;
    }
    if (count) {
        char* items = reinterpret_cast<char*>(list.items);
        if ((err = ReadAll(h, items, count * sizeof(Texnika), got))) goto failed;
        if (got != count * sizeof(Texnika)) goto done;
        sum.Add(items, got);
    }
    {
        std::vector<char> block(kBlock * 8);
        for (uint64_t pos = 0; pos < count; pos += kBlock) {
            size_t n = count - pos < kBlock ? static_cast<size_t>(count - pos) : kBlock;
            if ((err = ReadAll(h, block.data(), n * 8, got))) goto failed;
            if (got != n * 8) goto done;
            sum.Add(block.data(), got);
            for (size_t i = 0; i < n; ++i)
                if (!ids.Append(static_cast<int64_t>(Get(&block[i * 8])))) goto done;
        }
        char tail[8];
        if ((err = ReadAll(h, tail, sizeof tail, got))) goto failed;
        if (got != sizeof tail || Get(tail) != sum.Value()) goto done;
    }
    list.count = static_cast<size_t>(count);
    c = Cached::Foreign;
    if (head.compare(kHead, length, target) != 0 || length != target.size()) goto done;
    if (!inventory.empty() && head.compare(48, kInventory, inventory) != 0) goto done;
    inventory.assign(&head[48], kInventory);
    at = static_cast<int64_t>(Get(&head[16]));
    (void)Close(h);  // only read
    return Cached::Ok;
failed:
    c = Cached::Failed;
done:
    (void)Close(h);
    list.count = 0;
    ids.count = 0;
    return c;
}

bool Leftover(const std::string& name) {
    // listing-, 16 hex digits, a dot and the 8 letters SaveCache adds.
    const std::string_view kStart = "listing-";
    if (name.size() != kStart.size() + 16 + 1 + 8 || !name.starts_with(kStart)) return false;
    for (size_t i = kStart.size(); i < kStart.size() + 16; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    if (name[kStart.size() + 16] != '.') return false;
    for (size_t i = kStart.size() + 17; i < name.size(); ++i)
        if (name[i] < 'a' || name[i] > 'z') return false;
    return true;
}

size_t RemoveLeftovers() {
    std::string folder;
    std::vector<std::string> names;
    if (StateFolder(folder, false) != 0 || FolderNames(folder, names) != 0) return 0;
    size_t removed = 0;
    for (const std::string& name : names)
        if (Leftover(name) && RemoveLeftover(folder + "/" + name) == 0) ++removed;
    return removed;
}
