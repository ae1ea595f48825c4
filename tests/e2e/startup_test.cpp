// Start-up and the main menu of the built program.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "harness.h"
#include "robust_util.h"
#include "screens.h"

namespace {


TEST(Startup, MissingFileIsCreatedEmptyAndReported) {
    TempDir dir;
    RunResult r = RunProkat(dir.path, "");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Данные утеряны\n" + kMenu, r.out);
    ASSERT_TRUE(Exists(dir / "texnika.txt"));
    EXPECT_EQ("", ReadFile(dir / "texnika.txt"));
    EXPECT_EQ(kDataFiles, List(dir.path));
}

TEST(Startup, MissingFileThenCommandsWork) {
    // Without a terminal the key wait after the message takes nothing,
    // so the first number already reaches the menu.
    TempDir dir;
    RunResult r = RunProkat(dir.path, "2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kLost + kMenu + ListCommand({}), r.out);
}

TEST(Startup, EmptyFileShowsTheMenuAtOnce) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    RunResult r = RunProkat(dir.path, "");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu, r.out);
    EXPECT_EQ("", ReadFile(dir / "texnika.txt"));
}

// Each line names no command: one message for the line, the menu stays,
// and the 2 on the next line still lists.
TEST(Startup, NumbersThatNameNoCommand) {
    const char* lines[] = {"0",      "-3",   "6",           "abc def", "12abc", "0x10",
                           "99999999999", "2147483648", "-2147483649", "+",     "1.5",
                           "6 abc"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        RunResult r = RunProkat(dir.path, std::string(line) + "\n2\n");
        EXPECT_EQ(0, r.status);
        std::string want = kMenu + kNoSuchItem;
        if (std::string(line) == "6 abc") want += kNoSuchItem;  // two words, both bad
        EXPECT_EQ(want + ListCommand({}), r.out);
        EXPECT_EQ("", ReadFile(dir / "texnika.txt"));
    }
}

// Code page 866 has no Arabic-Indic digits: only a terminal in UTF-8
// can type one.
TEST(Startup, PosixUtf8DigitOfAnotherScriptNamesNoCommand) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    RunResult r = RunProkat(dir.path, "٣\n2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + kNoSuchItem + ListCommand({}), r.out);
}

TEST(Startup, SeveralNumbersOnOneLineRunInTurn) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    RunResult r = RunProkat(dir.path, "0 6 2 -1 2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + kNoSuchItem + kNoSuchItem + ListCommand({}) + kNoSuchItem + ListCommand({}),
              r.out);
}

TEST(Startup, BadWordDropsTheRestOfItsLine) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    RunResult r = RunProkat(dir.path, "abc 2 2\n2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + kNoSuchItem + ListCommand({}), r.out);
}

TEST(Startup, LongInputIsReadToTheEnd) {
    // Far more input than one read of the program takes.
    std::string input, want = kMenu;
    for (int i = 0; i < 40000; ++i) {
        input += i % 2 ? "6 " : "abc\n";
        want += kNoSuchItem;
    }
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    RunResult r = RunProkat(dir.path, input + "\n2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(want + ListCommand({}), r.out);
}

TEST(Startup, EndOfInputEndsWithStatusZero) {
    // Also a last number with no newline after it, and blank lines only.
    struct Case {
        const char* input;
        std::string out;
    } cases[] = {
        {"", kMenu},
        {"6", kMenu + kNoSuchItem},
        {"\n\n  \t\n", kMenu},
        {"2", kMenu + ListCommand({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        RunResult r = RunProkat(dir.path, c.input);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.out, r.out);
    }
}

TEST(Startup, FileThatCannotBeReadIsLeftAlone) {
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "texnika.txt").c_str(), 0755));
    WriteFile(dir / "texnika.txt/inside", "keep");
    FileState before = StateOf(dir / "texnika.txt");
    RunResult r = RunProkat(dir.path, "1\nA B C D 1\n");
    EXPECT_NE(0, r.status);
    EXPECT_NE(-1, r.status);
    EXPECT_EQ("Не удалось прочитать файл данных texnika.txt: на его месте находится папка\n", r.out);
    EXPECT_EQ(before, StateOf(dir / "texnika.txt"));
    EXPECT_EQ(kDataFiles, List(dir.path));
    EXPECT_EQ(std::vector<std::string>{"inside"}, List(dir / "texnika.txt"));
    EXPECT_EQ("keep", ReadFile(dir / "texnika.txt/inside"));
}

// Symbolic links are the POSIX build's: the Windows one replaces a name,
// it follows no link.
TEST(Startup, PosixLinkToItselfIsLeftAlone) {
    TempDir dir;
    if (symlink("texnika.txt", (dir / "texnika.txt").c_str()) != 0) std::abort();
    FileState before = StateOf(dir / "texnika.txt");
    RunResult r = RunProkat(dir.path, "1\nA B C D 1\n");
    EXPECT_NE(0, r.status);
    EXPECT_NE(-1, r.status);
    EXPECT_EQ("Не удалось прочитать файл данных texnika.txt: слишком много символических ссылок\n",
              r.out);
    EXPECT_EQ(before, StateOf(dir / "texnika.txt"));
    // The lock's place is beside the end of the links: none is made.
    EXPECT_EQ(std::vector<std::string>{"texnika.txt"}, List(dir.path));
}

// The lock as flock(2) takes it; a second copy of the program beside a
// running one: second_copy_test.cpp.
TEST(Startup, PosixSecondCopyIsRefusedWhileTheLockIsHeld) {
    const std::string refused = "Файл данных texnika.txt уже используется другой копией программы\n";
    {
        TempDir dir;
        WriteFile(dir / "texnika.txt", Images({{"Pylesos", "Rossiya", 1999, "Vityaz", "VS-1", 3}}));
        Backdate(dir / "texnika.txt");
        FileState before = StateOf(dir / "texnika.txt");
        HeldLock lock(dir / "texnika.txt.lock");
        ASSERT_TRUE(lock.held());
        RunResult r = RunProkat(dir.path, "3\n1\n5\n4\n1\n");
        EXPECT_NE(0, r.status);
        EXPECT_NE(-1, r.status);
        EXPECT_EQ(refused, r.out);
        EXPECT_EQ(before, StateOf(dir / "texnika.txt"));
        EXPECT_EQ(kDataFiles, List(dir.path));
    }
    {
        // Refused before loading: a missing file is not created either.
        TempDir dir;
        HeldLock lock(dir / "texnika.txt.lock");
        ASSERT_TRUE(lock.held());
        RunResult r = RunProkat(dir.path, "");
        EXPECT_NE(0, r.status);
        EXPECT_EQ(refused, r.out);
        EXPECT_EQ(std::vector<std::string>{"texnika.txt.lock"}, List(dir.path));
    }
}

TEST(Startup, LockFileLeftBehindDoesNotBlock) {
    // A lock file without a holder, as a copy killed with kill -9 leaves it.
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    WriteFile(dir / "texnika.txt.lock", "");
    RunResult r = RunProkat(dir.path, "2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + ListCommand({}), r.out);
}

// A file system mounted read-only on a folder for as long as this lives,
// holding what fill put there while it was still writable.
class ReadOnlyMount {
public:
    ReadOnlyMount(const std::string& dir, void (*fill)(const std::string&)) : dir_(dir) {
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
            error_ = errno;
            return;
        }
        fill(dir);
        if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) error_ = errno;
    }
    ~ReadOnlyMount() {
        if (umount2(dir_.c_str(), 0) != 0) umount2(dir_.c_str(), MNT_DETACH);
    }
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
    int error() const { return error_; }

private:
    std::string dir_;
    int error_ = 0;
};

// Where no change could be kept, the program says why before anything is
// typed and stops, touching neither the data file nor anything else.
TEST(Startup, PosixRefusesWhereChangesCannotBeKept) {
    // Root may write anything: the permission cases run the program as
    // an ordinary user (nobody) through setpriv.
    std::vector<std::string> nobody;
    if (geteuid() == 0) {
        std::string setpriv = robust::InPath("setpriv");
        if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed; it drops root rights here";
        nobody = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    const std::string lockMsg = "Не удалось заблокировать файл texnika.txt.lock: ";
    const std::string data = robust::Fixture();
    const struct Case {
        const char* what;
        bool asNobody;
        std::string run;  // the folder the program runs in, under the test's folder
        void (*make)(const std::string& dir);
        std::string out;
    } cases[] = {
        {"a folder at the lock's name", false, "",
         [](const std::string& d) { ASSERT_EQ(0, mkdir((d + "/texnika.txt.lock").c_str(), 0755)); },
         lockMsg + "на его месте находится папка\n"},
        {"a named pipe at the lock's name", false, "",
         [](const std::string& d) { ASSERT_EQ(0, mkfifo((d + "/texnika.txt.lock").c_str(), 0644)); },
         lockMsg + "это не обычный файл\n"},
        {"a link to nowhere at the lock's name", false, "",
         [](const std::string& d) {
             ASSERT_EQ(0, mkdir((d + "/away").c_str(), 0755));
             ASSERT_EQ(0, symlink("away/made.lock", (d + "/texnika.txt.lock").c_str()));
         },
         lockMsg + "это не обычный файл\n"},
        {"a lock file that cannot be opened", true, "",
         [](const std::string& d) {
             WriteFile(d + "/texnika.txt.lock", "");
             ASSERT_EQ(0, chmod((d + "/texnika.txt.lock").c_str(), 0000));
         },
         lockMsg + "нет прав доступа\n"},
        {"a folder without write permission", true, "",
         [](const std::string& d) {
             WriteFile(d + "/texnika.txt.lock", "");
             ASSERT_EQ(0, chmod(d.c_str(), 0555));
         },
         "Данные нельзя сохранить в текущей папке: нет прав доступа\n"},
        {"a data file linked into a folder without write permission", true, "desk",
         [](const std::string& d) {
             ASSERT_EQ(0, mkdir((d + "/desk").c_str(), 0777));
             ASSERT_EQ(0, rename((d + "/texnika.txt").c_str(), (d + "/store.bin").c_str()));
             ASSERT_EQ(0, symlink("../store.bin", (d + "/desk/texnika.txt").c_str()));
             WriteFile(d + "/store.bin.lock", "");
             ASSERT_EQ(0, chmod(d.c_str(), 0555));
         },
         "Данные нельзя сохранить в папке ..: нет прав доступа\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "texnika.txt", data);
        Backdate(dir / "texnika.txt");
        c.make(dir.path);
        if (HasFatalFailure()) return;
        const std::string run = c.run.empty() ? dir.path : dir / c.run;
        if (c.asNobody) {
            ASSERT_EQ(0, chmod(dir.path.c_str(), 0555)) << "the folder must be enterable by nobody";
            ASSERT_EQ(0, chmod((run + "/texnika.txt").c_str(), 0644)) << std::strerror(errno);
        }
        FileState before = StateOf(run + "/texnika.txt");
        std::vector<std::string> files = List(dir.path);

        RunOptions opt;
        if (c.asNobody) opt.wrapper = nobody;
        opt.timeoutMs = 5000;
        RunResult r = RunProkat(run, "1 A B C D 2000\n", opt);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(before, StateOf(run + "/texnika.txt"));
        EXPECT_EQ(files, List(dir.path));
        EXPECT_FALSE(Exists(dir / "away/made.lock")) << "the lock's link was followed";
        chmod(dir.path.c_str(), 0755);
    }
}

TEST(Startup, PosixRefusesOnAReadOnlyFileSystem) {
    TempDir dir;
    const std::string ro = dir / "ro";
    ASSERT_EQ(0, mkdir(ro.c_str(), 0755));
    ReadOnlyMount mounted(ro, [](const std::string& d) {
        WriteFile(d + "/texnika.txt", robust::Fixture());
        WriteFile(d + "/texnika.txt.lock", "");
    });
    if (mounted.error() == EPERM) GTEST_SKIP() << "mounting a file system needs root";
    ASSERT_EQ(0, mounted.error()) << std::strerror(mounted.error());
    FileState before = StateOf(ro + "/texnika.txt");
    RunResult r = RunProkat(ro, "1 A B C D 2000\n");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Данные нельзя сохранить в текущей папке: файловая система доступна только для чтения\n",
              r.out);
    EXPECT_EQ(before, StateOf(ro + "/texnika.txt"));
}

TEST(Startup, StaleTemporaryFileIsRemovedAtOnce) {
    // Left by a crash, or by a failed save whose removal failed too: the
    // next start removes it, before any command.
    TempDir dir;
    WriteFile(dir / "texnika.txt", robust::Fixture());
    WriteFile(dir / "texnika.txt.tmp", std::string(150, 'x'));
    RunResult r = RunProkat(dir.path, "");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu, r.out);
    EXPECT_EQ(kDataFiles, List(dir.path));
    EXPECT_EQ(robust::Fixture(), ReadFile(dir / "texnika.txt"));
}

}  // namespace
