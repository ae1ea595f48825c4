// Start-up and the main menu of the built program.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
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
    // Nothing is made, not even the lock.
    EXPECT_EQ(std::vector<std::string>{"texnika.txt"}, List(dir.path));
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
        FileState before =
            WriteBackdated(dir / "texnika.txt", Images({{"Pylesos", "Rossiya", 1999, "Vityaz", "VS-1", 3}}));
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

// Everything under dir, links not followed: each name with its kind, its
// inode and a regular file's bytes, and each folder's modification time,
// which a file made and removed inside changes. Backdate(dir) first, so
// that this shows within the clock's granularity.
std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& name : List(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) std::abort();
        std::string line = path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_ino);
        if (S_ISREG(st.st_mode)) line += " " + ReadFile(path);
        out.push_back(line);
        if (S_ISDIR(st.st_mode)) {
            std::vector<std::string> inner = Tree(path);
            out.insert(out.end(), inner.begin(), inner.end());
        }
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) std::abort();
    out.push_back(dir + " modified " + std::to_string(st.st_mtim.tv_sec) + "." +
                  std::to_string(st.st_mtim.tv_nsec));
    return out;
}

// Backdates dir and every folder under it.
void BackdateFolders(const std::string& dir) {
    for (const std::string& name : List(dir)) {
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            BackdateFolders(dir + "/" + name);
    }
    Backdate(dir);
}

// A socket at path, as a program that listens there leaves it.
void MakeSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof at.sun_path);
    std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at)) << std::strerror(errno);
    close(fd);
}

// A refusal as the program gives it, for a case of the tables below: it
// says why before anything is typed and stops, and the folder it runs in
// and everything under the test's folder are as they were: no file made,
// not even made and removed again.
struct Refusal {
    const char* what;
    bool asNobody;    // run as an ordinary user, for the permission cases
    std::string run;  // the folder the program runs in, under the test's folder
    void (*make)(const std::string& dir);  // the test's folder holds texnika.txt already
    std::string out;
    int mark = 0;  // chattr's marks for the folder it runs in, set last
};

void ExpectRefusedUntouched(const Refusal& c, const std::vector<std::string>& nobody) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "texnika.txt", robust::Fixture());
    // The folders an ordinary user must enter; the cases take write
    // permission away where they need to.
    ASSERT_EQ(0, chmod(dir.path.c_str(), 0755));
    c.make(dir.path);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string run = c.run.empty() ? dir.path : dir / c.run;
    BackdateFolders(dir.path);  // not once the folder is marked: its time is kept then too
    robust::Marks marked(run, c.mark);
    ASSERT_EQ(0, marked.error()) << std::strerror(marked.error());
    const std::vector<std::string> before = Tree(dir.path);

    RunOptions opt;
    if (c.asNobody) opt.wrapper = nobody;
    opt.timeoutMs = 5000;
    RunResult r = RunProkat(run, "1 A B C D 2000\n", opt);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(before, Tree(dir.path));
    chmod(dir.path.c_str(), 0755);
}

const std::string kLockMsg = "Не удалось заблокировать файл texnika.txt.lock: ";
const std::string kReadMsg = "Не удалось прочитать файл данных texnika.txt: ";

// Where no change could be kept, the program says why before anything is
// typed and stops, touching neither the data file nor anything else.
TEST(Startup, PosixRefusesWhereChangesCannotBeKept) {
    std::vector<std::string> nobody;
    if (!robust::AsNobody(nobody)) GTEST_SKIP() << "setpriv is not installed; it drops root rights here";
    const Refusal cases[] = {
        {"a folder at the lock's name", false, "",
         [](const std::string& d) { ASSERT_EQ(0, mkdir((d + "/texnika.txt.lock").c_str(), 0755)); },
         kLockMsg + "на его месте находится папка\n"},
        {"a named pipe at the lock's name", false, "",
         [](const std::string& d) { ASSERT_EQ(0, mkfifo((d + "/texnika.txt.lock").c_str(), 0644)); },
         kLockMsg + "это не обычный файл\n"},
        {"a socket at the lock's name", false, "",
         [](const std::string& d) { MakeSocket(d + "/texnika.txt.lock"); },
         kLockMsg + "это не обычный файл\n"},
        {"a link to nowhere at the lock's name", false, "",
         [](const std::string& d) {
             ASSERT_EQ(0, mkdir((d + "/away").c_str(), 0755));
             ASSERT_EQ(0, symlink("away/made.lock", (d + "/texnika.txt.lock").c_str()));
         },
         kLockMsg + "это не обычный файл\n"},
        {"a socket at the data file's name", false, "",
         [](const std::string& d) {
             ASSERT_EQ(0, unlink((d + "/texnika.txt").c_str()));
             MakeSocket(d + "/texnika.txt");
         },
         kReadMsg + "это не обычный файл\n"},
        // Beside a link's end no lock and no new file is made: that place
        // is no data file's.
        {"a link to a named pipe in another folder", false, "",
         [](const std::string& d) {
             ASSERT_EQ(0, mkdir((d + "/away").c_str(), 0777));
             ASSERT_EQ(0, mkfifo((d + "/away/pipe").c_str(), 0666));
             ASSERT_EQ(0, unlink((d + "/texnika.txt").c_str()));
             ASSERT_EQ(0, symlink("away/pipe", (d + "/texnika.txt").c_str()));
         },
         kReadMsg + "это не обычный файл\n"},
        {"a link to another folder", false, "",
         [](const std::string& d) {
             ASSERT_EQ(0, mkdir((d + "/away").c_str(), 0777));
             ASSERT_EQ(0, unlink((d + "/texnika.txt").c_str()));
             ASSERT_EQ(0, symlink("away", (d + "/texnika.txt").c_str()));
         },
         kReadMsg + "на его месте находится папка\n"},
        {"a link into a folder that is not there", false, "",
         [](const std::string& d) {
             ASSERT_EQ(0, unlink((d + "/texnika.txt").c_str()));
             ASSERT_EQ(0, symlink("gone/texnika.txt", (d + "/texnika.txt").c_str()));
         },
         "Не удалось создать файл данных texnika.txt: папка не найдена\n"},
        {"a lock file that cannot be opened", true, "",
         [](const std::string& d) {
             WriteFile(d + "/texnika.txt.lock", "");
             ASSERT_EQ(0, chmod((d + "/texnika.txt.lock").c_str(), 0000));
             ASSERT_EQ(0, chmod(d.c_str(), 0777));
         },
         kLockMsg + "нет прав доступа\n"},
        // Said as the folder's, also where the lock file is the first
        // thing that cannot be made.
        {"a folder without write permission", true, "",
         [](const std::string& d) { ASSERT_EQ(0, chmod(d.c_str(), 0555)); },
         "Данные нельзя сохранить в текущей папке: нет прав доступа\n"},
        {"a folder without write permission, with a lock file", true, "",
         [](const std::string& d) {
             WriteFile(d + "/texnika.txt.lock", "");
             ASSERT_EQ(0, chmod(d.c_str(), 0555));
         },
         "Данные нельзя сохранить в текущей папке: нет прав доступа\n"},
        {"a missing data file in a folder without write permission", true, "",
         [](const std::string& d) {
             ASSERT_EQ(0, unlink((d + "/texnika.txt").c_str()));
             ASSERT_EQ(0, chmod(d.c_str(), 0555));
         },
         "Данные нельзя сохранить в текущей папке: нет прав доступа\n"},
        {"a data file linked into a folder without write permission", true, "desk",
         [](const std::string& d) {
             ASSERT_EQ(0, mkdir((d + "/desk").c_str(), 0777));
             ASSERT_EQ(0, rename((d + "/texnika.txt").c_str(), (d + "/store.bin").c_str()));
             ASSERT_EQ(0, symlink("../store.bin", (d + "/desk/texnika.txt").c_str()));
             ASSERT_EQ(0, chmod(d.c_str(), 0555));
         },
         "Данные нельзя сохранить в папке ..: нет прав доступа\n"},
    };
    for (const Refusal& c : cases) ExpectRefusedUntouched(c, nobody);
}

// What only root can set up: a device, and a folder that only grows.
TEST(Startup, PosixRefusesAtADeviceOrAnAppendOnlyFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a device or mark a folder append-only";
    {
        TempDir probe;
        robust::Marks marked(probe.path, FS_APPEND_FL);
        if (marked.error()) GTEST_SKIP() << "the file system of /tmp has no append-only folders: "
                                         << std::strerror(marked.error());
    }
    const Refusal cases[] = {
        {"a link to a device in another folder", false, "",
         [](const std::string& d) {
             ASSERT_EQ(0, mkdir((d + "/away").c_str(), 0755));
             ASSERT_EQ(0, mknod((d + "/away/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)))
                 << std::strerror(errno);
             ASSERT_EQ(0, unlink((d + "/texnika.txt").c_str()));
             ASSERT_EQ(0, symlink("away/zero", (d + "/texnika.txt").c_str()));
         },
         kReadMsg + "это не обычный файл\n"},
        // It takes new files, but none can replace the data file there.
        {"an append-only folder", false, "shop",
         [](const std::string& d) {
             ASSERT_EQ(0, mkdir((d + "/shop").c_str(), 0755));
             ASSERT_EQ(0, rename((d + "/texnika.txt").c_str(), (d + "/shop/texnika.txt").c_str()));
         },
         "Данные нельзя сохранить в текущей папке: нет прав доступа\n", FS_APPEND_FL},
    };
    for (const Refusal& c : cases) ExpectRefusedUntouched(c, {});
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
    // next start removes it, before any command. It holds records, the
    // last one cut short.
    TempDir dir;
    WriteFile(dir / "texnika.txt", robust::Fixture());
    WriteFile(dir / "texnika.txt.prokat.tmp", robust::Fixture().substr(0, 150));
    RunResult r = RunProkat(dir.path, "");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu, r.out);
    EXPECT_EQ(kDataFiles, List(dir.path));
    EXPECT_EQ(robust::Fixture(), ReadFile(dir / "texnika.txt"));
}

// What is at the name of a save's new file but was not made by the
// program is left as it is, and the saves go on under another name.
TEST(Startup, FilesInTheWayOfASaveAreLeftAlone) {
    const std::string notes = "Не забыть: пылесос в ремонте\n";
    const struct {
        const char* what;
        void (*make)(const std::string& at);
    } cases[] = {
        {"a text", [](const std::string& at) { WriteFile(at, "Не забыть: пылесос в ремонте\n"); }},
        {"a folder",
         [](const std::string& at) {
             ASSERT_EQ(0, mkdir(at.c_str(), 0755));
             WriteFile(at + "/notes", "Не забыть: пылесос в ремонте\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "texnika.txt", robust::Fixture());
        c.make(dir / "texnika.txt.prokat.tmp");
        if (HasFatalFailure()) return;
        RunResult r = RunProkat(dir.path, "3 1 5\n");
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(std::string::npos, r.out.find("Данные не сохранены")) << r.out;
        EXPECT_EQ(robust::WithCount(robust::Fixture(), 0, 8), ReadFile(dir / "texnika.txt"));
        EXPECT_EQ((std::vector<std::string>{"texnika.txt", "texnika.txt.lock", "texnika.txt.prokat.tmp"}),
                  List(dir.path));
        const std::string kept = Exists(dir / "texnika.txt.prokat.tmp/notes")
                                     ? ReadFile(dir / "texnika.txt.prokat.tmp/notes")
                                     : ReadFile(dir / "texnika.txt.prokat.tmp");
        EXPECT_EQ(notes, kept);
    }
}

// A file beside the end of the data file's link is the user's, whatever
// its name: not even one named as an old save's file would be is touched.
TEST(Startup, PosixUsersFilesBesideTheLinkedFileAreLeftAlone) {
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "store").c_str(), 0755));
    WriteFile(dir / "store/data.bin", robust::Fixture());
    WriteFile(dir / "store/data.bin.tmp", robust::Fixture());  // a copy the user keeps
    ASSERT_EQ(0, symlink("store/data.bin", (dir / "texnika.txt").c_str()));
    RunResult r = RunProkat(dir.path, "3 1 5\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(robust::WithCount(robust::Fixture(), 0, 8), ReadFile(dir / "store/data.bin"));
    EXPECT_EQ(robust::Fixture(), ReadFile(dir / "store/data.bin.tmp"));
    EXPECT_EQ((std::vector<std::string>{"data.bin", "data.bin.lock", "data.bin.tmp"}),
              List(dir / "store"));
}

// Whatever the umask, the data file the program makes is one it can save
// over and read again, and the first record is kept.
TEST(Startup, PosixFileMadeUnderAnyUmaskCanBeSavedOver) {
    for (const char* mask : {"0222", "0277", "0777"}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        RunOptions opt;
        opt.wrapper = {"/bin/sh", "-c", std::string("umask ") + mask + "; exec \"$0\""};
        RunResult r = RunProkat(dir.path, "1 Fen Kitai Braun HD 2020\n", opt);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kLost + kMenu + kAddPrompts + kMenu, r.out);
        EXPECT_EQ(Record("Fen", "Kitai", 2020, "Braun", "HD", 0), ReadFile(dir / "texnika.txt"));
        struct stat st;
        ASSERT_EQ(0, stat((dir / "texnika.txt").c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0600);
        EXPECT_EQ(kDataFiles, List(dir.path));
    }
}

}  // namespace
