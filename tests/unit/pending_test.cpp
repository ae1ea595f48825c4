#include "server/pending.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "os/system.h"
#include "records/checksum.h"

namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed with what is in it.
struct Folder {
    fs::path path;
    Folder() {
        // A name from the system's random source: test programs run side
        // by side, and under Wine each starts with the same addresses and
        // the same std::rand.
        unsigned char id[16];
        if (!NewId(id)) std::abort();
        path = fs::temp_directory_path() / ("prokat-pending-" + IdText(id));
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
    std::string operator/(const char* name) const { return (path / name).string(); }
};

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

Pending Change(Kind kind, int64_t record, int32_t count, const char* name) {
    Pending p;
    EXPECT_TRUE(NewId(p.id));
    p.kind = kind;
    p.record = record;
    p.count = count;
    std::strncpy(p.fields.Name, name, sizeof p.fields.Name - 1);
    p.fields.Year = 2019;
    p.fields.CountRent = -7;
    return p;
}

bool Same(const Pending& a, const Pending& b) {
    return std::memcmp(a.id, b.id, 16) == 0 && a.kind == b.kind && a.record == b.record &&
           a.count == b.count && std::memcmp(&a.fields, &b.fields, sizeof a.fields) == 0 &&
           a.hasListed == b.hasListed && (!a.hasListed || std::memcmp(&a.listed, &b.listed, sizeof a.listed) == 0);
}

// An edit of record with the record as it was listed.
Pending ListedEdit(int64_t record, const char* name, const char* listedName) {
    Pending p = Change(Kind::Edit, record, 0, name);
    p.hasListed = true;
    std::strncpy(p.listed.Name, listedName, sizeof p.listed.Name - 1);
    p.listed.Year = 2011;
    p.listed.CountRent = 3;
    return p;
}

// The file's layout: a 32-byte header, then an entry a change (its
// 128-byte image, an edit's record as listed, its checksum).
constexpr size_t kHead = 32, kEntry = 128 + 96 + 8;

TEST(Pending, TheChangesComeBackAsTheyWereKeptInTheirOrder) {
    Folder dir;
    const std::string path = dir / "pending-x";
    const std::vector<Pending> kept = {
        Change(Kind::Rent, 1, -2147483647 - 1, "\x8f\xeb\xab\xa5\xe1\xae\xe1"),
        Change(Kind::Add, 0, 0, "Fen"),
        Change(Kind::Edit, int64_t{1} << 40, 0, "Pech"),
        Change(Kind::Delete, 9, 0, ""),
        Change(Kind::Rent, 2, 2147483647, "Utyug"),
        ListedEdit(12, "Pylesos", "Pech"),
    };
    ASSERT_EQ(0, SavePending(path, kept));
    // A header and an entry a change, and nothing left of the save beside it.
    EXPECT_EQ(kHead + kEntry * kept.size(), Bytes(path).size());
    EXPECT_EQ("prokat pending 3", Bytes(path).substr(0, 16));
    EXPECT_EQ((std::set<std::string>{"pending-x"}), [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path)) names.insert(e.path().filename().string());
        return names;
    }());
    std::vector<Pending> read;
    ASSERT_EQ(0, LoadPending(path, read));
    ASSERT_EQ(kept.size(), read.size());
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(Same(kept[i], read[i])) << i;
    EXPECT_FALSE(read[2].hasListed);  // an edit whose listed record was not known
    EXPECT_TRUE(read[5].hasListed);

    // Fewer again, then none: no file at all, and reading that is no error.
    ASSERT_EQ(0, SavePending(path, {kept[4]}));
    ASSERT_EQ(0, LoadPending(path, read));
    ASSERT_EQ(1u, read.size());
    EXPECT_TRUE(Same(kept[4], read[0]));
    ASSERT_EQ(0, SavePending(path, {}));
    EXPECT_FALSE(fs::exists(path));
    read = kept;
    EXPECT_EQ(0, LoadPending(path, read));
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(0, SavePending(path, {}));
}

TEST(Pending, AFileThisProgramDidNotWriteIsNotTakenForChanges) {
    Folder dir;
    const std::string path = dir / "pending-x";
    ASSERT_EQ(0, SavePending(path, {Change(Kind::Rent, 1, 5, "Fen")}));
    const std::string good = Bytes(path);
    std::string unknownKind = good;
    unknownKind[32 + 16] = 'x';
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut short", good.substr(0, good.size() - 1)},
        {"a header alone, cut", good.substr(0, 10)},
        {"another version's header", "prokat pending 4" + good.substr(16)},
        {"a kind this program does not know", unknownKind},
        {"a data file", std::string(96, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Put(path, c.bytes);
        std::vector<Pending> read = {Change(Kind::Add, 0, 0, "stale")};
        EXPECT_EQ(EILSEQ, LoadPending(path, read));
        EXPECT_TRUE(read.empty());
        EXPECT_EQ(c.bytes, Bytes(path)) << "reading changed it";
    }
}

TEST(Pending, IdsAreRandomUuidsInTheServersTextForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        unsigned char id[16];
        ASSERT_TRUE(NewId(id));
        std::string text = IdText(id);
        ASSERT_EQ(36u, text.size());
        for (size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ('-', text[at]) << text;
        EXPECT_EQ('4', text[14]) << text;  // version 4: random
        EXPECT_NE(std::string::npos, std::string("89ab").find(text[19])) << text;
        EXPECT_EQ(std::string::npos, text.find_first_not_of("0123456789abcdef-")) << text;
        seen.insert(text);
    }
    EXPECT_EQ(1000u, seen.size());
    const unsigned char fixed[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ("00112233-4455-6677-8899-aabbccddeeff", IdText(fixed));
}

TEST(Pending, TheFileIsNamedOnlyByAnInventoryIdAsTheServerWritesIt) {
    std::string path;
    for (const char* bad : {"../texnika", "a/b", "A-B", "1 2", "x"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(EINVAL, PendingFile(bad, false, path));
    }
    ASSERT_EQ(0, PendingFile("f1535a11-033b-4a13-b2cd-7aa23dd83b29", false, path));
    EXPECT_TRUE(path.ends_with("pending-f1535a11-033b-4a13-b2cd-7aa23dd83b29")) << path;
}

TEST(Pending, OneCopyAtATimeHoldsTheLock) {
    Folder dir;
    const std::string path = dir / "pending-x";
    intptr_t first = 0, second = 0;
    ASSERT_EQ(0, LockPending(path, first));
    EXPECT_EQ(EWOULDBLOCK, LockPending(path, second));
    UnlockPending(first);
    ASSERT_EQ(0, LockPending(path, second));
    UnlockPending(second);
}


// Three changes kept in version 2, their file's bytes, and the changes.
struct Three {
    std::vector<Pending> kept = {
        Change(Kind::Rent, 7, 5, "Fen"),
        Change(Kind::Rent, 8, 5, "Pech"),
        Change(Kind::Delete, 9, 0, "Utyug"),
    };
    std::string bytes;
    explicit Three(const std::string& path) {
        EXPECT_EQ(0, SavePending(path, kept));
        bytes = Bytes(path);
    }
};

// Each change read is one of those kept, unaltered, in their order.
void ExpectUnaltered(const std::vector<Pending>& kept, const std::vector<Pending>& read) {
    size_t k = 0;
    for (const Pending& p : read) {
        while (k < kept.size() && !Same(kept[k], p)) ++k;
        ASSERT_LT(k, kept.size()) << "a change read that was never kept, or out of order";
        ++k;
    }
}

TEST(Pending, AFlippedBitInAChangeKeepsThatChangeAloneOut) {
    // A bit flipped in each byte of the second change in turn (its image
    // and its own checksum): the first and the third are read as kept,
    // the second is named, and the file is known to be damaged.
    Folder dir;
    const std::string path = dir / "pending-x";
    Three three(path);
    ASSERT_EQ(kHead + 3 * kEntry, three.bytes.size());
    for (size_t i = 0; i < kEntry; ++i) {
        SCOPED_TRACE(i);
        std::string bytes = three.bytes;
        bytes[kHead + kEntry + i] ^= static_cast<char>(1 << (i % 8));
        Put(path, bytes);
        std::vector<Pending> read;
        Damage d;
        ASSERT_EQ(0, LoadPending(path, read, &d));
        ASSERT_EQ(2u, read.size());
        EXPECT_TRUE(Same(three.kept[0], read[0]));
        EXPECT_TRUE(Same(three.kept[2], read[1]));
        EXPECT_EQ(std::vector<size_t>{2}, d.entries);
        EXPECT_TRUE(d.file);
        EXPECT_FALSE(d.unknown);
        EXPECT_EQ(3u, d.total);
        EXPECT_EQ(bytes, d.bytes);
        // Without the damage asked for, nothing is taken from it.
        EXPECT_EQ(EILSEQ, LoadPending(path, read));
        EXPECT_TRUE(read.empty());
    }
    // In the header: its magic makes it no file of this program's; its
    // count or its checksum, a damaged file whose changes are all whole.
    for (size_t i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        std::string bytes = three.bytes;
        bytes[i] ^= static_cast<char>(1 << (i % 8));
        Put(path, bytes);
        std::vector<Pending> read;
        Damage d;
        ASSERT_EQ(0, LoadPending(path, read, &d));
        EXPECT_TRUE(d.Any());
        EXPECT_TRUE(d.entries.empty());
        if (i < 16) {
            EXPECT_TRUE(d.unknown);
            EXPECT_TRUE(read.empty());
        } else {
            EXPECT_FALSE(d.unknown);
            ASSERT_EQ(3u, read.size());
            for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(Same(three.kept[k], read[k]));
        }
    }
}

TEST(Pending, AFileCutShortAtAnyByteGivesOnlyWholeChanges) {
    Folder dir;
    const std::string path = dir / "pending-x";
    Three three(path);
    for (size_t size = 0; size < three.bytes.size(); ++size) {
        SCOPED_TRACE(size);
        Put(path, three.bytes.substr(0, size));
        std::vector<Pending> read;
        Damage d;
        ASSERT_EQ(0, LoadPending(path, read, &d));
        EXPECT_TRUE(d.Any());
        ExpectUnaltered(three.kept, read);
        // Every change that is there whole, and none other.
        size_t whole = size < kHead ? 0 : (size - kHead) / kEntry;
        EXPECT_EQ(whole, read.size());
        if (size >= 32) {
            // The change the end cuts is named; those past it are missing.
            bool cut = (size - kHead) % kEntry != 0;
            EXPECT_EQ(cut ? std::vector<size_t>{whole + 1} : std::vector<size_t>{}, d.entries);
            EXPECT_EQ(3 - whole - (cut ? 1 : 0), d.missing);
        } else {
            EXPECT_TRUE(d.unknown);
        }
    }
}

TEST(Pending, AFileOfTheEarlierVersionIsReadAsItWas) {
    // Version 1: a 16-byte header and 128 bytes a change, no checksums.
    Folder dir;
    const std::string path = dir / "pending-x";
    Three three(path);
    std::string v1 = "prokat pending 1";
    for (size_t i = 0; i < 3; ++i) v1 += three.bytes.substr(kHead + i * kEntry, 128);
    Put(path, v1);
    std::vector<Pending> read;
    Damage d;
    ASSERT_EQ(0, LoadPending(path, read, &d));
    EXPECT_FALSE(d.Any());
    EXPECT_EQ(1, d.version);
    ASSERT_EQ(3u, read.size());
    for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(Same(three.kept[k], read[k]));
    // Written again, it is this version, and the same changes.
    ASSERT_EQ(0, SavePending(path, read));
    EXPECT_EQ(three.bytes, Bytes(path));
    // Cut short, the change cut is named; one of a kind it does not know too.
    Put(path, v1.substr(0, v1.size() - 1));
    ASSERT_EQ(0, LoadPending(path, read, &d));
    EXPECT_EQ(std::vector<size_t>{3}, d.entries);
    EXPECT_EQ(2u, read.size());
    std::string odd = v1;
    odd[16 + 128 + 16] = 'x';
    Put(path, odd);
    ASSERT_EQ(0, LoadPending(path, read, &d));
    EXPECT_EQ(std::vector<size_t>{2}, d.entries);
    EXPECT_EQ(2u, read.size());
    // More changes than a file of this version may hold: not taken.
    std::string many = "prokat pending 1";
    for (size_t i = 0; i <= kMostKept; ++i) many += v1.substr(16, 128);
    Put(path, many);
    ASSERT_EQ(0, LoadPending(path, read, &d));
    EXPECT_TRUE(d.tooLarge);
    EXPECT_TRUE(read.empty());
}

TEST(Pending, AFileOfVersionTwoIsReadWithItsEditsUnlisted) {
    // Version 2: this header, then each change's 128-byte image and its
    // checksum; no edit has its listed record there.
    Folder dir;
    const std::string path = dir / "pending-x";
    const std::vector<Pending> kept = {Change(Kind::Rent, 7, 5, "Fen"), ListedEdit(8, "Pech", "Plita")};
    ASSERT_EQ(0, SavePending(path, kept));
    const std::string v3 = Bytes(path);
    std::string v2 = "prokat pending 2" + v3.substr(16, 8) + std::string(8, '\0');
    Sum file;
    file.Add(v2.data(), 24);
    for (size_t i = 0; i < kept.size(); ++i) {
        std::string image = v3.substr(kHead + i * kEntry, 128);
        image[17] = 0;  // version 2 has no flag there
        Sum one;
        one.Add(image.data(), image.size());
        std::string entry = image;
        for (int b = 0; b < 8; ++b) entry += static_cast<char>(one.Value() >> (8 * b));
        file.Add(entry.data(), entry.size());
        v2 += entry;
    }
    for (int b = 0; b < 8; ++b) v2[24 + b] = static_cast<char>(file.Value() >> (8 * b));
    Put(path, v2);
    std::vector<Pending> read;
    Damage d;
    ASSERT_EQ(0, LoadPending(path, read, &d));
    EXPECT_FALSE(d.Any());
    EXPECT_EQ(2, d.version);
    ASSERT_EQ(2u, read.size());
    EXPECT_TRUE(Same(kept[0], read[0]));
    Pending unlisted = kept[1];
    unlisted.hasListed = false;
    EXPECT_TRUE(Same(unlisted, read[1]));
    // A flag in a version 2 image is damage, not a listed record.
    std::string flagged = v2;
    flagged[kHead + 136 + 17] = 1;
    Put(path, flagged);
    ASSERT_EQ(0, LoadPending(path, read, &d));
    EXPECT_EQ(std::vector<size_t>{2}, d.entries);
    // Written again, it is version 3, and the same changes.
    Put(path, v2);
    ASSERT_EQ(0, LoadPending(path, read, &d));
    ASSERT_EQ(0, SavePending(path, read));
    EXPECT_EQ("prokat pending 3", Bytes(path).substr(0, 16));
    std::vector<Pending> again;
    ASSERT_EQ(0, LoadPending(path, again));
    ASSERT_EQ(2u, again.size());
    EXPECT_TRUE(Same(unlisted, again[1]));
}

TEST(Pending, AHugeSparseFileIsNeitherReadNorAllocatedForAndIsMovedAside) {
    Folder dir;
    const std::string path = dir / "pending-x";
    Three three(path);
    // 200 GB, its start a good file's; 1 GB where the C library cannot
    // make a file that large (MinGW's, under Wine).
    uintmax_t size = uintmax_t{200} << 30;
    std::error_code failed;
    fs::resize_file(path, size, failed);
    if (failed) fs::resize_file(path, size = uintmax_t{1} << 30);
    std::vector<Pending> read;
    Damage d;
    ASSERT_EQ(0, LoadPending(path, read, &d));
    EXPECT_TRUE(d.tooLarge);
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(size, d.size);
    EXPECT_TRUE(d.bytes.empty());
    std::string aside;
    ASSERT_EQ(0, SetAside(path, d, read, aside));
    EXPECT_EQ(path + ".damaged-1", aside);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(size, fs::file_size(aside));
    // Nothing is written that would not be read back.
    std::vector<Pending> many(kMostKept + 1, three.kept[0]);
    EXPECT_EQ(EFBIG, SavePending(path, many));
    EXPECT_FALSE(fs::exists(path));
    many.pop_back();
    ASSERT_EQ(0, SavePending(path, many));
    ASSERT_EQ(0, LoadPending(path, read, &d));
    EXPECT_FALSE(d.Any());
    EXPECT_EQ(kMostKept, read.size());
}

TEST(Pending, ADamagedFileIsKeptAsItWasAndItsWholeChangesTakeItsPlace) {
    Folder dir;
    const std::string path = dir / "pending-x";
    Three three(path);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        std::string bytes = three.bytes;
        bytes[kHead + kEntry + 20] ^= 0x10;  // the second rental's count: 5 becomes 21
        Put(path, bytes);
        std::vector<Pending> read;
        Damage d;
        ASSERT_EQ(0, LoadPending(path, read, &d));
        ASSERT_EQ(2u, read.size());
        std::string aside;
        ASSERT_EQ(0, SetAside(path, d, read, aside));
        // A name of its own each time: the first one is never replaced.
        EXPECT_EQ(path + ".damaged-" + std::to_string(round), aside);
        EXPECT_EQ(bytes, Bytes(aside));
        std::vector<Pending> again;
        Damage whole;
        ASSERT_EQ(0, LoadPending(path, again, &whole));
        EXPECT_FALSE(whole.Any());
        ASSERT_EQ(2u, again.size());
        EXPECT_TRUE(Same(three.kept[0], again[0]));
        EXPECT_TRUE(Same(three.kept[2], again[1]));
    }
    EXPECT_TRUE(fs::exists(path + ".damaged-1"));
}

}  // namespace
