#include "records/cache.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "records/disk.h"
#include "records/host.h"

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

// A checksum of whole 8-byte words, four at a time in four lanes, so that
// it keeps up with the disk's cache: a flipped bit anywhere changes it.
struct Sum {
    static constexpr uint64_t k1 = 0x9e3779b185ebca87ULL, k2 = 0xc2b2ae3d27d4eb4fULL;
    uint64_t lane[4] = {k1, k2, ~k1, ~k2};
    uint64_t words = 0;

    static uint64_t Round(uint64_t acc, uint64_t w) {
        acc += w * k2;
        acc = (acc << 31) | (acc >> 33);
        return acc * k1;
    }
    void Add(const char* p, size_t n) {  // n: a multiple of 8
        size_t i = 0;
        for (; i + 32 <= n; i += 32) {
            lane[0] = Round(lane[0], Get(p + i));
            lane[1] = Round(lane[1], Get(p + i + 8));
            lane[2] = Round(lane[2], Get(p + i + 16));
            lane[3] = Round(lane[3], Get(p + i + 24));
        }
        for (; i < n; i += 8) lane[0] = Round(lane[0], Get(p + i));
        words += n / 8;
    }
    uint64_t Value() const {
        uint64_t h = words;
        for (uint64_t l : lane) h = Round(h ^ l, l) + k2;
        h ^= h >> 29;
        h *= k1;
        return h ^ (h >> 32);
    }
};

size_t Whole(size_t n) { return (n + 7) / 8 * 8; }

// The ids are written and read a block at a time.
constexpr size_t kBlock = 8192;

}  // namespace

int CacheFile(const std::string& target, bool make, std::string& path) {
    std::string folder;
    if (int err = StateFolder(folder, make)) return err;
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
    if (int err = CreateNew(temp, h)) return err;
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
    if (int closed = Close(h); closed && !err) err = closed;
    if (!err) err = Replace(temp, path);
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
