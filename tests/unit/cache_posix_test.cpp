// The temporary copies of listings that a program ended while writing
// left in the state folder, and nothing else, removed at start-up.
#include "server/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "os/system.h"

namespace {

namespace fs = std::filesystem;

struct StateHome {
    std::string path, old;
    bool had = false;
    StateHome() {
        char t[] = "/tmp/prokat-leftovers-XXXXXX";
        path = mkdtemp(t);
        if (const char* v = std::getenv("XDG_STATE_HOME")) {
            had = true;
            old = v;
        }
        setenv("XDG_STATE_HOME", path.c_str(), 1);
        fs::create_directories(path + "/prokat");
        fs::permissions(path + "/prokat", fs::perms::owner_all);
    }
    ~StateHome() {
        if (had)
            setenv("XDG_STATE_HOME", old.c_str(), 1);
        else
            unsetenv("XDG_STATE_HOME");
        fs::remove_all(path);
    }
    std::string operator/(const std::string& name) const { return path + "/prokat/" + name; }
};

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

TEST(PosixCache, LeftoversAreRemovedByTheirExactPatternAndNothingElse) {
    StateHome home;
    const std::string hex = "0123456789abcdef";
    const std::string left = "listing-" + hex + ".qwertyui";
    // Not of the pattern, or not a leftover: left alone.
    const std::set<std::string> kept = {
        "listing-" + hex,                 // the copy itself
        "listing-" + hex + ".qwertyu",    // seven letters
        "listing-" + hex + ".qwertyuio",  // nine
        "listing-" + hex + ".QWERTYUI",
        "listing-0123456789abcdeF.qwertyui",
        "listing-0123456789abcde.qwertyui",
        "pending-" + hex + ".qwertyui",
        "pending-f1535a11-033b-4a13-b2cd-7aa23dd83b29.tmp",
        "shop-notes.txt",
    };
    for (const std::string& name : kept) std::ofstream(home / name) << "keep";
    std::ofstream(home / left) << "half a copy";
    // Of the pattern, but a folder, a link (and what it names), and one
    // that a copy of the program is writing still.
    fs::create_directory(home / ("listing-" + hex + ".folderaa"));
    std::ofstream(home.path + "/elsewhere") << "not the program's";
    fs::create_symlink(home.path + "/elsewhere", home / ("listing-" + hex + ".linkaaaa"));
    Handle writing = kNoFile;
    ASSERT_EQ(0, CreateNew(home / ("listing-" + hex + ".writinga"), writing, true));

    EXPECT_TRUE(Leftover(left));
    EXPECT_EQ(1u, RemoveLeftovers());
    std::set<std::string> want = kept;
    for (const char* more : {".folderaa", ".linkaaaa", ".writinga"}) want.insert("listing-" + hex + more);
    EXPECT_EQ(want, Names(home.path + "/prokat"));
    EXPECT_TRUE(fs::exists(home.path + "/elsewhere"));

    // Once its writer has put it in place, the name is gone; had it ended
    // first, the file would be a leftover.
    ASSERT_EQ(0, PutInPlace(writing, home / ("listing-" + hex + ".writinga"), home / ("listing-" + hex + ".done")));
    EXPECT_EQ(0u, RemoveLeftovers());
    EXPECT_TRUE(fs::exists(home / ("listing-" + hex + ".done")));
    ASSERT_EQ(0, CreateNew(home / ("listing-" + hex + ".endedaaa"), writing, true));
    ASSERT_EQ(0, Close(writing));
    EXPECT_EQ(1u, RemoveLeftovers());
    EXPECT_FALSE(fs::exists(home / ("listing-" + hex + ".endedaaa")));

    // Another user's is not this program's to remove.
    if (geteuid() == 0) {
        std::ofstream(home / left) << "someone else's";
        ASSERT_EQ(0, chown((home / left).c_str(), 65534, 65534));
        EXPECT_EQ(0u, RemoveLeftovers());
        EXPECT_TRUE(fs::exists(home / left));
    }
}


TEST(PosixCache, ACopyClaimingMoreRecordsThanMemoryHoldsIsNotRead) {
    // A copy whose header and length agree on 2^31 records (a sparse file
    // of 223 GB): refused for memory at once, nothing read or allocated.
    StateHome home;
    const std::string path = home / "copy";
    const std::string target = "host=x dbname=y";
    Records list;
    Ids ids;
    ASSERT_EQ(0, SaveCache(path, target, "0b5d7c1e-3a4f-4e2b-9c8d-112233445566", 1, list, ids));
    const uint64_t count = uint64_t{1} << 31;
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (int i = 0; i < 8; ++i) bytes[24 + i] = static_cast<char>(count >> (8 * i));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 8);
    fs::resize_file(path, bytes.size() + count * (sizeof(Texnika) + 8));
    std::string inventory;
    int64_t at = 0;
    int err = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Cached::Failed, LoadCache(path, target, inventory, at, list, ids, err));
    EXPECT_EQ(ENOMEM, err);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(0u, list.count);
}

}  // namespace
