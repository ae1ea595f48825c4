// A save that cannot be written (a file size limit, a fault injected by
// strace): the operator is told, the data file keeps its last good
// content, no temporary file is left behind, and the list goes back to
// what the file holds, so that the next screen shows the file and a
// retry is counted once.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "robust_util.h"
#include "screens.h"

namespace {

// robust::Fixture() as the operator sees it.
const std::vector<Rec> kFixture = {
    {"Holodilnik", "Germany", 2015, "Bosch", "KGN39", 3},
    {"Пылесос", "Russia", 1999, "Vityaz", "VS-1", -2},
};

std::string Failed(const std::string& reason) {
    return "Данные не сохранены: " + reason + "\nИзменение не записано\n";
}

bool PtraceRefused(const RunResult& r) {
    std::string said = r.out;
    for (char& ch : said) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return r.status != 0 && said.find("ptrace") != std::string::npos &&
           said.find("not permitted") != std::string::npos;
}

// Read-only on both systems: no write permission bits, or Windows'
// read-only mark, which Wine gives such a file. Not saved over, even by
// root.
TEST(FailedSave, ReadOnlyFileIsNotSavedOverAndTheListFollowsIt) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", robust::Fixture());
    ASSERT_EQ(0, chmod((dir / "texnika.txt").c_str(), 0444));
    RunResult r = RunProkat(dir.path, "3 1 5\n2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kReadOnly + kMenu + Listing(kFixture, kPickLabel) + kRentPrompt + kQuantityPrompt +
                  Failed("нет прав доступа") + kMenu + ListCommand(kFixture),
              r.out);
    EXPECT_EQ(robust::Fixture(), ReadFile(dir / "texnika.txt"));
    EXPECT_EQ(kDataFiles, List(dir.path));
}

// What the read-only file above shows, for a file this user cannot save
// over for another reason: said at start-up, before the first change.
std::string RefusedRent() {
    return kReadOnly + kMenu + Listing(kFixture, kPickLabel) + kRentPrompt + kQuantityPrompt +
           Failed("нет прав доступа") + kMenu + ListCommand(kFixture);
}

TEST(PosixFailedSave, AnotherUsersFileIsSaidAtStartUpAndNotSavedOver) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a file of another user here";
    std::vector<std::string> nobody;
    if (!robust::AsNobody(nobody)) GTEST_SKIP() << "setpriv is not installed; it drops root rights here";
    const struct {
        const char* what;
        mode_t folder, file;
    } cases[] = {
        {"no write permission for this user", 0777, 0644},
        // Writable, but a folder such as /tmp lets only its owner replace it.
        {"in a folder with the sticky bit", 01777, 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "texnika.txt", robust::Fixture());
        ASSERT_EQ(0, chmod((dir / "texnika.txt").c_str(), c.file));
        ASSERT_EQ(0, chmod(dir.path.c_str(), c.folder));
        RunOptions opt;
        opt.wrapper = nobody;
        RunResult r = RunProkat(dir.path, "3 1 5\n2\n", opt);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(RefusedRent(), r.out);
        EXPECT_EQ(robust::Fixture(), ReadFile(dir / "texnika.txt"));
        EXPECT_EQ(kDataFiles, List(dir.path));
    }
}

TEST(PosixFailedSave, FileTheSystemKeepsFromChangesIsSaidAtStartUp) {
    const struct {
        const char* what;
        int flag;
    } cases[] = {{"immutable (chattr +i)", FS_IMMUTABLE_FL}, {"append-only (chattr +a)", FS_APPEND_FL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "texnika.txt", robust::Fixture());
        WriteFile(dir / "texnika.txt.lock", "");
        robust::Marks marked(dir / "texnika.txt", c.flag);
        if (marked.error() == EPERM) GTEST_SKIP() << "marking a file so needs root";
        if (marked.error()) GTEST_SKIP() << "the file system of /tmp has no such marks: "
                                         << std::strerror(marked.error());
        RunResult r = RunProkat(dir.path, "3 1 5\n2\n");
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(RefusedRent(), r.out);
        EXPECT_EQ(robust::Fixture(), ReadFile(dir / "texnika.txt"));
        EXPECT_EQ(kDataFiles, List(dir.path));
    }
}

// In a container without root (unshare --user --map-root-user) a file
// whose owner is not mapped there cannot be given back to that owner: the
// save goes through all the same, the file keeping its permission bits.
TEST(PosixFailedSave, OwnerThatCannotBeKeptIsNoFailedSave) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a file of another user here";
    std::string unshare = robust::InPath("unshare");
    if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
    RunOptions opt;
    opt.wrapper = {unshare, "--user", "--map-root-user"};
    {
        TempDir probe;
        RunResult r = RunProkat(probe.path, "", opt);
        if (r.status != 0) GTEST_SKIP() << "no user namespace here:\n" << r.out;
    }
    TempDir dir;
    WriteFile(dir / "texnika.txt", robust::Fixture());
    ASSERT_EQ(0, chown((dir / "texnika.txt").c_str(), 12345, 12345));
    ASSERT_EQ(0, chmod((dir / "texnika.txt").c_str(), 0666));
    RunResult r = RunProkat(dir.path, "3 1 5\n", opt);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + Listing(kFixture, kPickLabel) + kRentPrompt + kQuantityPrompt + kMenu, r.out);
    EXPECT_EQ(robust::WithCount(robust::Fixture(), 0, 8), ReadFile(dir / "texnika.txt"));
    struct stat st;
    ASSERT_EQ(0, stat((dir / "texnika.txt").c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 07777);
    EXPECT_EQ(kDataFiles, List(dir.path));
}

TEST(PosixFailedSave, FileKeepsLastGoodContentAndTheListFollowsIt) {
    const std::string message = Failed("превышен допустимый размер файла");
    const struct {
        const char* what;
        std::string input;  // the command
        rlim_t limit;       // below the size of the file the save would write
    } cases[] = {
        {"add", "1 Utyug China Philips GC1 2020\n", 200},
        {"rent", "3 1 5\n", 100},
        {"delete", "4 1\n", 50},
        {"edit", "5 1 Utyug China Philips GC1 2020\n", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "texnika.txt", robust::Fixture());
        ASSERT_EQ(robust::Fixture(), Images(kFixture));
        RunOptions opt;
        opt.fileSizeLimit = c.limit;

        // The next listing shows the records the file holds, in its order.
        RunResult r = RunProkat(dir.path, c.input + "2\n", opt);
        EXPECT_EQ(0, r.status) << r.out;
        // The message comes right before the next menu, so that a key
        // wait on a terminal keeps it on screen.
        // The rental's own wait says nothing; the others' say so.
        const std::string wait = std::string(c.what) == "rent" ? "" : kPressKey;
        EXPECT_NE(std::string::npos, r.out.find(message + wait + kMenu)) << r.out;
        ASSERT_GE(r.out.size(), ListCommand(kFixture).size());
        EXPECT_EQ(ListCommand(kFixture), r.out.substr(r.out.size() - ListCommand(kFixture).size()))
            << r.out;
        EXPECT_EQ(robust::Fixture(), ReadFile(dir / "texnika.txt"));
        EXPECT_EQ(kDataFiles, List(dir.path));
    }
}

TEST(PosixFailedSave, ARetryAfterAFailedSaveIsCountedOnce) {
    std::string strace = robust::InPath("strace");
    ASSERT_FALSE(strace.empty()) << "strace is not installed; this test needs it";
    const std::vector<Rec> three = {
        {"Holodilnik", "Rossiya", 2015, "Atlant", "XM-4010", 3},
        {"Pylesos", "Germaniya", 1999, "Bosch", "BGL3", 0},
        {"Utyug", "Kitai", 2021, "Philips", "GC1", -1},
    };
    const Rec fen = {"Fen", "Kitai", 2020, "Braun", "HD", 0};
    const std::string fenTyped = "Fen Kitai Braun HD 2020\n";

    const struct {
        const char* what;
        std::string command;
        std::string dialogue;  // on screen up to the save
        std::string wait;      // after the failure: the wait that says so, but the rental's
        std::string after;     // on screen after the save, up to the next number
        std::vector<Rec> saved;
    } cases[] = {
        {"rent", "3 2 5\n", Listing(three, kPickLabel) + kRentPrompt + kQuantityPrompt, "", kMenu,
         {three[0], {"Pylesos", "Germaniya", 1999, "Bosch", "BGL3", 5}, three[2]}},
        {"add", "1 " + fenTyped, kAddPrompts, kPressKey, kMenu, {three[0], three[1], three[2], fen}},
        {"delete", "4 2\n", Listing(three, kPickLabel) + kDeletePrompt + "\f", kPressKey, kMenu,
         {three[0], three[2]}},
        {"edit", "5 2 " + fenTyped, Listing(three, kPickLabel) + kEditPrompt + kAddPrompts, kPressKey,
         kMenu + kMenu, {three[0], three[2], fen}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "texnika.txt", Images(three));
        // The first save fails at its flush to disk; the retry goes through.
        RunOptions opt;
        opt.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run under strace
        opt.wrapper = {strace, "-o", "/dev/null", "-e", "trace=fsync", "-e",
                       "inject=fsync:error=ENOSPC:when=1"};
        RunResult r = RunProkat(dir.path, c.command + "2\n" + c.command + "2\n", opt);
        if (PtraceRefused(r)) GTEST_SKIP() << "this machine does not permit ptrace:\n" << r.out;
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_EQ(kMenu + c.dialogue + Failed("на диске нет места") + c.wait + c.after +
                      ListCommand(three) + c.dialogue + c.after + ListCommand(c.saved),
                  r.out);
        EXPECT_EQ(Images(c.saved), ReadFile(dir / "texnika.txt"));
        EXPECT_EQ(kDataFiles, List(dir.path));
    }
}

TEST(PosixFailedSave, AnErrorWithoutWordsOfItsOwnShowsTheSystemsText) {
    std::string strace = robust::InPath("strace");
    ASSERT_FALSE(strace.empty()) << "strace is not installed; this test needs it";
    const struct {
        const char* error;
        std::string said;
    } cases[] = {
        {"EIO", "ошибка ввода-вывода"},
        {"ENXIO", "непредвиденная ошибка (No such device or address)"},
        {"ENOLINK", "непредвиденная ошибка (Link has been severed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        TempDir dir;
        WriteFile(dir / "texnika.txt", robust::Fixture());
        RunOptions opt;
        opt.env = {"ASAN_OPTIONS=detect_leaks=0"};
        opt.wrapper = {strace, "-o", "/dev/null", "-e", "trace=fsync", "-e",
                       std::string("inject=fsync:error=") + c.error + ":when=1"};
        RunResult r = RunProkat(dir.path, "3 1 5\n", opt);
        if (PtraceRefused(r)) GTEST_SKIP() << "this machine does not permit ptrace:\n" << r.out;
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(Failed(c.said) + kMenu)) << r.out;
        EXPECT_EQ(robust::Fixture(), ReadFile(dir / "texnika.txt"));
    }
}

}  // namespace
