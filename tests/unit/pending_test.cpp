#include "records/pending.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "records/disk.h"

namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed with what is in it.
struct Folder {
    fs::path path;
    Folder() {
        path = fs::temp_directory_path() / ("prokat-pending-" + std::to_string(std::rand()) + "-" +
                                             std::to_string(reinterpret_cast<uintptr_t>(this)));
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
           a.count == b.count && std::memcmp(&a.fields, &b.fields, sizeof a.fields) == 0;
}

TEST(Pending, TheChangesComeBackAsTheyWereKeptInTheirOrder) {
    Folder dir;
    const std::string path = dir / "pending-x";
    const std::vector<Pending> kept = {
        Change(Kind::Rent, 1, -2147483647 - 1, "\x8f\xeb\xab\xa5\xe1\xae\xe1"),
        Change(Kind::Add, 0, 0, "Fen"),
        Change(Kind::Edit, int64_t{1} << 40, 0, "Pech"),
        Change(Kind::Delete, 9, 0, ""),
        Change(Kind::Rent, 2, 2147483647, "Utyug"),
    };
    ASSERT_EQ(0, SavePending(path, kept));
    // A header and 128 bytes a change, and nothing left of the save beside it.
    EXPECT_EQ(16 + 128 * kept.size(), Bytes(path).size());
    EXPECT_EQ((std::set<std::string>{"pending-x"}), [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path)) names.insert(e.path().filename().string());
        return names;
    }());
    std::vector<Pending> read;
    ASSERT_EQ(0, LoadPending(path, read));
    ASSERT_EQ(kept.size(), read.size());
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(Same(kept[i], read[i])) << i;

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
    unknownKind[16 + 16] = 'x';
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut short", good.substr(0, good.size() - 1)},
        {"a header alone, cut", good.substr(0, 10)},
        {"another header", "prokat pending 2" + good.substr(16)},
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

}  // namespace
