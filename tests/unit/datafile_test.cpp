#include "file/datafile.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "records/texnika.h"

namespace {

namespace fs = std::filesystem;

// Every test works in a fresh folder of its own: the data file name is
// relative to the working folder.
class DataFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lst.empty());
        char buf[PATH_MAX];
        ASSERT_NE(nullptr, getcwd(buf, sizeof buf)) << std::strerror(errno);
        home_ = buf;
        std::string pattern = (fs::temp_directory_path() / "prokat-unit-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(pattern.data())) << std::strerror(errno);
        dir_ = pattern;
        ASSERT_EQ(0, chdir(dir_.c_str())) << std::strerror(errno);
    }

    void TearDown() override {
        lst.Clear();
        EXPECT_EQ(0, chdir(home_.c_str())) << std::strerror(errno);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string home_;
    std::string dir_;
};

Texnika Record(const char* name, const char* country, int32_t year, const char* marka,
               const char* model, int32_t count) {
    Texnika t;
    std::memset(&t, 0, sizeof t);
    std::strncpy(t.Name, name, sizeof t.Name - 1);
    std::strncpy(t.Country, country, sizeof t.Country - 1);
    t.Year = year;
    std::strncpy(t.Marka, marka, sizeof t.Marka - 1);
    std::strncpy(t.Model, model, sizeof t.Model - 1);
    t.CountRent = count;
    return t;
}

std::string Image(const std::vector<Texnika>& records) {
    return std::string(reinterpret_cast<const char*>(records.data()),
                       records.size() * sizeof(Texnika));
}

std::string Image(const Records& records) {
    return std::string(reinterpret_cast<const char*>(records.data()),
                       records.size() * sizeof(Texnika));
}

// Makes lst hold exactly these records.
void Set(const std::vector<Texnika>& records) {
    lst.Clear();
    for (const Texnika& t : records) ASSERT_TRUE(lst.Append(t));
}

void WriteFile(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    ASSERT_EQ(0, close(fd));
}

// The file's bytes, or "<missing>" when it cannot be opened.
std::string ReadFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    std::string bytes;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Where a save writes its new file before it takes the data file's place.
const std::string kTemp = std::string(kDataFile) + ".prokat.tmp";

// Names in the folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<Texnika> Three() {
    return {Record("Pylesos", "\x90\xe3\xe1\xe1\xa8\xef", 1999, "Vityaz", "VS-1", 3),
            Record("Holodilnik", "Belarus", 2010, "Atlant", "XM-4021", 0),
            Record("Utyug", "Kitai", -5, "Scarlett", "SC-1", -7)};
}

// --- Load -------------------------------------------------------------

TEST_F(DataFile, LoadOfEmptyFileGivesEmptyList) {
    WriteFile(kDataFile, "");
    int err = -1;
    EXPECT_EQ(Loaded::Whole, Load(err));
    EXPECT_EQ(0, err);
    EXPECT_TRUE(lst.empty());
    EXPECT_EQ("", ReadFile(kDataFile));
    EXPECT_EQ(-1, texnika) << "the data file must be closed after Load";
}

TEST_F(DataFile, LoadTakesWholeRecordsAndIgnoresTrailingPiece) {
    std::vector<Texnika> two = {Three()[0], Three()[2]};
    std::string bytes = Image(two) + std::string(8, '\xAB');  // 200 bytes
    ASSERT_EQ(200u, bytes.size());
    WriteFile(kDataFile, bytes);

    int err = -1;
    EXPECT_EQ(Loaded::Whole, Load(err));
    EXPECT_EQ(0, err);
    ASSERT_EQ(2u, lst.size());
    EXPECT_EQ(Image(two), Image(lst));
    EXPECT_EQ(bytes, ReadFile(kDataFile)) << "Load must not write the file";
}

TEST_F(DataFile, RecordBytesSurviveSaveAndLoadUnchanged) {
    // Bytes a text-mode file layer would translate or stop at: a CountRent
    // of 10 is a line feed, 0x0D0A a CR LF pair, 0x1A the old end-of-file mark.
    Texnika t;
    unsigned char* raw = reinterpret_cast<unsigned char*>(&t);
    for (size_t i = 0; i < sizeof t; ++i) raw[i] = static_cast<unsigned char>(i * 37 + 0x0A);
    t.Year = 0x1A0A0D0A;
    t.CountRent = 10;
    Set({t, Record("Fen", "", 0, "", "", 10)});

    ASSERT_EQ(0, Save());
    std::string bytes = ReadFile(kDataFile);
    ASSERT_EQ(192u, bytes.size());
    EXPECT_EQ(std::string("\x0A\x00\x00\x00", 4), bytes.substr(92, 4));
    EXPECT_EQ(std::string("\x0A\x00\x00\x00", 4), bytes.substr(96 + 92, 4));

    std::string before = Image(lst);
    lst.Clear();
    int err = -1;
    ASSERT_EQ(Loaded::Whole, Load(err));
    ASSERT_EQ(2u, lst.size());
    EXPECT_EQ(10, lst[0].CountRent);
    EXPECT_EQ(10, lst[1].CountRent);
    EXPECT_EQ(before, Image(lst));
}

TEST_F(DataFile, LoadOfMissingFileCreatesItEmpty) {
    int err = -1;
    EXPECT_EQ(Loaded::Created, Load(err));
    EXPECT_EQ(0, err);
    EXPECT_TRUE(lst.empty());
    struct stat st;
    ASSERT_EQ(0, lstat(kDataFile, &st)) << "the data file must exist now";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0, st.st_size);

    // The next start finds it: an empty file, not a missing one.
    EXPECT_EQ(Loaded::Whole, Load(err));
    EXPECT_TRUE(lst.empty());
}

// A data file that exists but cannot be read: Load reports why and leaves
// it exactly as it was.
TEST_F(DataFile, LoadOfUnreadableFileLeavesItAlone) {
    struct Case {
        const char* what;
        int errnum;
        void (*make)();
        void (*check)();
    };
    const Case cases[] = {
        {"a folder in its place", EISDIR,
         [] {
             ASSERT_EQ(0, mkdir(kDataFile, 0755));
             WriteFile(std::string(kDataFile) + "/inside", "keep");
         },
         [] {
             struct stat st;
             ASSERT_EQ(0, lstat(kDataFile, &st));
             EXPECT_TRUE(S_ISDIR(st.st_mode));
             EXPECT_EQ("keep", ReadFile(std::string(kDataFile) + "/inside"));
         }},
        {"a symbolic link loop", ELOOP,
         [] {
             ASSERT_EQ(0, symlink("other.txt", kDataFile));
             ASSERT_EQ(0, symlink(kDataFile, "other.txt"));
         },
         [] {
             char buf[64] = {};
             ASSERT_EQ(9, readlink(kDataFile, buf, sizeof buf - 1));
             EXPECT_STREQ("other.txt", buf);
             std::memset(buf, 0, sizeof buf);
             ASSERT_EQ(11, readlink("other.txt", buf, sizeof buf - 1));
             EXPECT_STREQ(kDataFile, buf);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(kDataFile, ec);
        fs::remove("other.txt", ec);
        c.make();
        if (HasFatalFailure()) return;

        int err = 0;
        EXPECT_EQ(Loaded::Unreadable, Load(err));
        EXPECT_EQ(c.errnum, err) << std::strerror(err);
        EXPECT_TRUE(lst.empty());
        EXPECT_EQ(-1, texnika);
        c.check();
        lst.Clear();
    }
}

TEST_F(DataFile, LoadOfFileWithoutReadPermissionLeavesItAlone) {
    const std::string bytes = Image(Three());
    WriteFile(kDataFile, bytes);
    ASSERT_EQ(0, chmod(kDataFile, 0200));

    // Root reads any file whatever its permission bits, so as root the
    // load runs in a child that has become an ordinary user.
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        if (geteuid() == 0) {
            if (chmod(".", 0755) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(250);
        }
        int err = 0;
        Loaded r = Load(err);
        if (r != Loaded::Unreadable) _exit(251);
        if (!lst.empty()) _exit(252);
        _exit(err);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 250) GTEST_SKIP() << "cannot drop root rights here";
    EXPECT_NE(251, WEXITSTATUS(status)) << "Load did not report the file as unreadable";
    EXPECT_EQ(EACCES, WEXITSTATUS(status)) << std::strerror(WEXITSTATUS(status));

    struct stat st;
    ASSERT_EQ(0, lstat(kDataFile, &st));
    EXPECT_EQ(0200u, st.st_mode & 07777);
    ASSERT_EQ(0, chmod(kDataFile, 0600));
    EXPECT_EQ(bytes, ReadFile(kDataFile));
}

TEST_F(DataFile, LoadOfFileTooBigForMemoryIsRefused) {
    // A sparse file of 8 TiB costs no disk; a list of it cannot be held.
    int fd = open(kDataFile, O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (ftruncate(fd, off_t{8} << 40) != 0) {
        close(fd);
        GTEST_SKIP() << "this file system cannot hold an 8 TiB file: " << std::strerror(errno);
    }
    ASSERT_EQ(0, close(fd));
    int err = 0;
    EXPECT_EQ(Loaded::Unreadable, Load(err));
    EXPECT_EQ(ENOMEM, err);
    EXPECT_TRUE(lst.empty());
    struct stat st;
    ASSERT_EQ(0, stat(kDataFile, &st));
    EXPECT_EQ(off_t{8} << 40, st.st_size);
}

// A plain blocking open of a named pipe in the data file's place would
// hang start-up, before any message, until something writes to the pipe.
// Such a file exists but holds no records; Load must say so at once.
TEST_F(DataFile, LoadOfNamedPipeDoesNotHang) {
    ASSERT_EQ(0, mkfifo(kDataFile, 0644)) << std::strerror(errno);
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        alarm(2);  // the default action ends the child: Load hung
        int err = 0;
        Loaded r = Load(err);
        _exit(r == Loaded::Unreadable && err != 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_FALSE(WIFSIGNALED(status)) << "Load still waiting after 2 s (signal "
                                      << WTERMSIG(status) << ")";
    if (WIFEXITED(status)) {
        EXPECT_EQ(0, WEXITSTATUS(status)) << "Load did not report the pipe as unreadable";
    }
    struct stat st;
    ASSERT_EQ(0, lstat(kDataFile, &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// --- Save -------------------------------------------------------------

TEST_F(DataFile, SaveWritesRecordsInListOrder) {
    // An older, longer file: the new one must be exactly the list.
    WriteFile(kDataFile, std::string(5 * 96 + 17, '\x55'));
    Set(Three());
    ASSERT_EQ(0, Save());
    EXPECT_EQ(Image(Three()), ReadFile(kDataFile));
    EXPECT_FALSE(Exists(kTemp));
    EXPECT_EQ(-1, texnika);

    // A changed order is written as the new order.
    std::swap(lst[0], lst[2]);
    ASSERT_EQ(0, Save());
    std::vector<Texnika> want = {Three()[2], Three()[1], Three()[0]};
    EXPECT_EQ(Image(want), ReadFile(kDataFile));
}

TEST_F(DataFile, SaveOfEmptyListLeavesEmptyFile) {
    WriteFile(kDataFile, Image(Three()));
    ASSERT_EQ(0, Save());
    struct stat st;
    ASSERT_EQ(0, lstat(kDataFile, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0, st.st_size);

    // And with no file at all beforehand.
    ASSERT_EQ(0, unlink(kDataFile));
    ASSERT_EQ(0, Save());
    ASSERT_EQ(0, lstat(kDataFile, &st));
    EXPECT_EQ(0, st.st_size);
}

TEST_F(DataFile, FailedSaveKeepsOldFileAndRemovesTemporary) {
    std::string old = Image({Three()[1], Three()[0]});
    WriteFile(kDataFile, old);

    // The file size limit must not reach the test process, so the save runs
    // in a child. The limit falls inside the new image: the first write is
    // cut short and the next fails, even for root.
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {150, 150};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(200);
        Set(Three());
        std::string before = Image(lst);
        int r = Save();
        if (Image(lst) != before) _exit(201);
        if (texnika != -1) _exit(202);
        _exit(r);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(EFBIG, WEXITSTATUS(status)) << std::strerror(WEXITSTATUS(status));
    EXPECT_EQ(old, ReadFile(kDataFile));
    EXPECT_FALSE(Exists(kTemp));
}

// Under a umask that leaves out the owner's own bits, a data file the
// program makes, at start-up or by a save, is still one it can save over
// and read back.
TEST_F(DataFile, FilesTheProgramMakesItCanSaveOverWhateverTheUmask) {
    for (mode_t mask : {0222, 0277, 0777}) {
        SCOPED_TRACE(mask);
        mode_t before = umask(mask);
        int err = -1;
        Loaded loaded = Load(err);
        struct stat created {};
        int statted = stat(kDataFile, &created);
        Set(Three());
        int saved = Save();
        struct stat after {};
        int statted2 = stat(kDataFile, &after);
        ASSERT_EQ(0, unlink(kDataFile));
        int savedNew = Save();  // with no data file before it
        struct stat fresh {};
        int statted3 = stat(kDataFile, &fresh);
        umask(before);

        EXPECT_EQ(Loaded::Created, loaded);
        ASSERT_EQ(0, statted);
        EXPECT_EQ(0600u, created.st_mode & 0600);
        EXPECT_EQ(0, saved) << std::strerror(saved);
        ASSERT_EQ(0, statted2);
        EXPECT_EQ(created.st_mode, after.st_mode) << "the save keeps the file's bits";
        EXPECT_EQ(0, savedNew) << std::strerror(savedNew);
        ASSERT_EQ(0, statted3);
        EXPECT_EQ(0600u, fresh.st_mode & 0600);
        EXPECT_EQ(Image(Three()), ReadFile(kDataFile));
        lst.Clear();
        ASSERT_EQ(0, unlink(kDataFile));
    }
}

TEST_F(DataFile, SaveKeepsPermissionBits) {
    // None of these is what a new file would get from the usual umask.
    // (A file that no one may write is not saved over at all: see below.)
    for (mode_t mode : {0600, 0640, 0604, 0620}) {
        SCOPED_TRACE(mode);
        WriteFile(kDataFile, "");
        ASSERT_EQ(0, chmod(kDataFile, mode));
        Set(Three());
        ASSERT_EQ(0, Save());
        struct stat st;
        ASSERT_EQ(0, stat(kDataFile, &st));
        EXPECT_EQ(mode, st.st_mode & 07777);
        EXPECT_EQ(Image(Three()), ReadFile(kDataFile));
        lst.Clear();
        ASSERT_EQ(0, chmod(kDataFile, 0644));
        ASSERT_EQ(0, unlink(kDataFile));
    }
}

TEST_F(DataFile, SaveThroughSymbolicLinkReplacesTarget) {
    ASSERT_EQ(0, mkdir("sub", 0755));
    struct Case {
        const char* what;
        std::string link;    // what texnika.txt points to
        std::string second;  // a link at that place to the real file, or ""
        std::string real;    // the file that holds the data, from here
    };
    const Case cases[] = {
        {"relative link in the same folder", "real.bin", "", "real.bin"},
        {"relative link into a subfolder", "sub/real.bin", "", "sub/real.bin"},
        {"absolute link", dir_ + "/sub/abs.bin", "", "sub/abs.bin"},
        {"chain of relative links", "sub/hop", "deep.bin", "sub/deep.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, symlink(c.link.c_str(), kDataFile));
        if (!c.second.empty()) {
            ASSERT_EQ(0, symlink(c.second.c_str(), "sub/hop"));
        }
        WriteFile(c.real, std::string(96, 'o'));
        ASSERT_EQ(0, chmod(c.real.c_str(), 0640));

        Set(Three());
        ASSERT_EQ(0, Save());

        char buf[PATH_MAX] = {};
        ASSERT_GT(readlink(kDataFile, buf, sizeof buf - 1), 0) << "the link must stay a link";
        EXPECT_EQ(c.link, buf);
        if (!c.second.empty()) {
            std::memset(buf, 0, sizeof buf);
            ASSERT_GT(readlink("sub/hop", buf, sizeof buf - 1), 0);
            EXPECT_EQ(c.second, buf);
        }
        EXPECT_EQ(Image(Three()), ReadFile(c.real));
        struct stat st;
        ASSERT_EQ(0, lstat(c.real.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0640u, st.st_mode & 07777);
        EXPECT_FALSE(Exists(c.real + ".prokat.tmp"));
        EXPECT_FALSE(Exists(kTemp));

        // The next start reads the new records through the link.
        lst.Clear();
        int err = -1;
        EXPECT_EQ(Loaded::Whole, Load(err));
        EXPECT_EQ(Image(Three()), Image(lst));
        lst.Clear();

        ASSERT_EQ(0, unlink(kDataFile));
        ASSERT_EQ(0, unlink(c.real.c_str()));
        if (!c.second.empty()) {
            ASSERT_EQ(0, unlink("sub/hop"));
        }
    }
}

// Runs work as an ordinary user (nobody) who owns the folder and the data
// file, since root may write anything: what work returns (an errno), or
// kCannotDrop.
constexpr int kCannotDrop = 250;
int AsOrdinaryUser(int (*work)()) {
    if (geteuid() == 0 &&
        (chown(".", 65534, 65534) != 0 || (Exists(kDataFile) && lchown(kDataFile, 65534, 65534) != 0)))
        return kCannotDrop;
    pid_t pid = fork();
    if (pid < 0) return kCannotDrop;
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(kCannotDrop);
        _exit(work());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int SaveAsOrdinaryUser() {
    return AsOrdinaryUser([] {
        Set(Three());
        return Save();
    });
}

// A file with no write permission bits is not saved over, neither by an
// ordinary user nor by root, whom the system would let write it.
TEST_F(DataFile, ReadOnlyFileIsNotSavedOver) {
    const std::string old = Image({Three()[0]});
    const std::string temp = kTemp;
    for (mode_t mode : {0444, 0400, 0555, 0000}) {
        SCOPED_TRACE(mode);
        WriteFile(kDataFile, old);
        ASSERT_EQ(0, chmod(kDataFile, mode));
        Set(Three());
        int err = Save();
        lst.Clear();
        EXPECT_EQ(EACCES, err) << std::strerror(err);
        ASSERT_EQ(0, chmod(kDataFile, 0600));
        EXPECT_EQ(old, ReadFile(kDataFile));
        EXPECT_FALSE(Exists(temp));
    }

    WriteFile(kDataFile, old);
    ASSERT_EQ(0, chmod(kDataFile, 0444));
    int err = SaveAsOrdinaryUser();
    if (err == kCannotDrop) GTEST_SKIP() << "cannot drop root rights here";
    EXPECT_EQ(EACCES, err) << std::strerror(err);
    EXPECT_EQ(old, ReadFile(kDataFile));
    EXPECT_FALSE(Exists(temp));
}

TEST_F(DataFile, SaveByRootKeepsTheFilesOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
    WriteFile(kDataFile, "");
    ASSERT_EQ(0, chown(kDataFile, 65534, 65534));
    Set(Three());
    ASSERT_EQ(0, Save());
    struct stat st;
    ASSERT_EQ(0, stat(kDataFile, &st));
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(65534u, st.st_gid);
    EXPECT_EQ(Image(Three()), ReadFile(kDataFile));
}

TEST_F(DataFile, SaveSucceedsInAFolderThatCannotBeListed) {
    // A folder with write but no read permission cannot be opened to sync
    // it; the new file is in place all the same, and the save must say so.
    WriteFile(kDataFile, Image({Three()[0]}));
    ASSERT_EQ(0, chmod(".", 0333));
    int err = SaveAsOrdinaryUser();
    ASSERT_EQ(0, chmod(".", 0755));
    if (err == kCannotDrop) GTEST_SKIP() << "cannot drop root rights here";
    EXPECT_EQ(0, err) << std::strerror(err);
    EXPECT_EQ(Image(Three()), ReadFile(kDataFile));
}

// --- Lock -------------------------------------------------------------

// Runs Lock in a child process: 0 when it was granted, 1 when another
// process holds it, 2 on any other failure.
int LockInChild() {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::string lock;
        int err = Lock(lock);
        _exit(err == 0 ? 0 : err == EWOULDBLOCK ? 1 : 2);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Starts a process that takes the lock in folder and holds it until it
// is killed; its pid once it holds the lock, or -1.
pid_t HoldLock(const char* folder) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t holder = fork();
    if (holder < 0) return -1;
    if (holder == 0) {
        close(ready[0]);
        std::string lock;
        char ok = chdir(folder) == 0 && Lock(lock) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    bool held = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
    if (held) return holder;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    return -1;
}

TEST_F(DataFile, LockKeepsOutSecondCopyUntilHolderDies) {
    pid_t holder = HoldLock(".");
    ASSERT_GT(holder, 0) << "the first copy did not get the lock";

    EXPECT_EQ(1, LockInChild()) << "a second copy must be refused";
    int fd = open("texnika.txt.lock", O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_NE(0, flock(fd, LOCK_EX | LOCK_NB));
    EXPECT_EQ(EWOULDBLOCK, errno);

    // kill -9: the kernel drops the lock with the process.
    ASSERT_EQ(0, kill(holder, SIGKILL));
    int status = 0;
    ASSERT_EQ(holder, waitpid(holder, &status, 0));
    EXPECT_EQ(0, LockInChild()) << "the lock must be free once its holder is gone";

    // Held by this process on its own open file: refused again, then free.
    ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB)) << std::strerror(errno);
    EXPECT_EQ(1, LockInChild());
    ASSERT_EQ(0, close(fd));
    EXPECT_EQ(0, LockInChild());

    EXPECT_FALSE(Exists(kDataFile)) << "Lock must not touch the data file";
}

TEST_F(DataFile, LockHoldsAcrossLinksToOneDataFile) {
    // Two counters' folders with links to one data file are one data file.
    ASSERT_EQ(0, mkdir("store", 0755));
    ASSERT_EQ(0, mkdir("desk1", 0755));
    ASSERT_EQ(0, mkdir("desk2", 0755));
    WriteFile("store/texnika.txt", "");
    ASSERT_EQ(0, symlink("../store/texnika.txt", "desk1/texnika.txt"));
    ASSERT_EQ(0, symlink("../store/texnika.txt", "desk2/texnika.txt"));

    pid_t holder = HoldLock("desk1");
    ASSERT_GT(holder, 0) << "the copy in desk1 did not get the lock";

    ASSERT_EQ(0, chdir("desk2"));
    EXPECT_EQ(1, LockInChild()) << "a copy in the other folder must be refused";
    ASSERT_EQ(0, chdir(".."));
    ASSERT_EQ(0, kill(holder, SIGKILL));
    ASSERT_EQ(holder, waitpid(holder, nullptr, 0));
    EXPECT_TRUE(Exists("store/texnika.txt.lock"));
}

// Runs Lock in a child that is given 2 seconds: the errno of Lock, or
// -1 when it hung or the child died.
int LockErrorInChild() {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(2);  // the default action ends the child: Lock hung
        std::string lock;
        _exit(Lock(lock));
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Anything but a regular file at the lock's name is refused, at once and
// without touching it or anything it points to; so is a lock file that
// cannot be opened.
TEST_F(DataFile, LockRefusesWhatIsNotARegularFile) {
    const std::string lock = std::string(kDataFile) + ".lock";
    const struct Case {
        const char* what;
        int errnum;
        std::string link;  // lock is a symbolic link to this, or ""
        void (*make)(const std::string& lock);
    } cases[] = {
        {"a folder", EISDIR, "", [](const std::string& l) { ASSERT_EQ(0, mkdir(l.c_str(), 0755)); }},
        {"a named pipe", EINVAL, "", [](const std::string& l) { ASSERT_EQ(0, mkfifo(l.c_str(), 0644)); }},
        {"a link to nothing", EINVAL, "elsewhere/made.lock",
         [](const std::string&) { ASSERT_EQ(0, mkdir("elsewhere", 0755)); }},
        {"a link to a regular file", EINVAL, "real.lock",
         [](const std::string&) { WriteFile("real.lock", "x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        for (const char* name : {"texnika.txt.lock", "elsewhere", "real.lock"}) fs::remove_all(name, ec);
        c.make(lock);
        if (!c.link.empty()) {
            ASSERT_EQ(0, symlink(c.link.c_str(), lock.c_str()));
        }
        if (HasFatalFailure()) return;
        struct stat before;
        ASSERT_EQ(0, lstat(lock.c_str(), &before));

        int err = LockErrorInChild();
        EXPECT_EQ(c.errnum, err) << (err > 0 ? std::strerror(err) : "Lock hung or died");

        struct stat after;
        ASSERT_EQ(0, lstat(lock.c_str(), &after));
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_FALSE(Exists("elsewhere/made.lock")) << "the link was followed";
        if (std::string(c.what) == "a link to a regular file") {
            EXPECT_EQ("x", ReadFile("real.lock"));
        }
        EXPECT_FALSE(Exists(kDataFile));
    }
}

TEST_F(DataFile, LockFileThatCannotBeOpenedIsRefused) {
    // Root opens any file, so the lock is tried by an ordinary user.
    WriteFile("texnika.txt.lock", "");
    ASSERT_EQ(0, chmod("texnika.txt.lock", 0000));
    int err = AsOrdinaryUser([] {
        std::string lock;
        return Lock(lock);
    });
    if (err == kCannotDrop) GTEST_SKIP() << "cannot drop root rights here";
    EXPECT_EQ(EACCES, err) << std::strerror(err);
}

// --- PrepareSaves -----------------------------------------------------

// What may be found at the name a save writes its new file under: what a
// crash or a failed save of the program leaves there, which is removed,
// and what someone else put there, which is never touched.
struct Leftover {
    const char* what;
    void (*make)(const std::string& name);
    bool ours;
};

Texnika Unended() {
    Texnika t = Three()[1];
    std::memset(t.Name, 'A', sizeof t.Name);  // no zero byte within the name
    return t;
}

const Leftover kLeftovers[] = {
    {"an empty file, as a crash right after its creation leaves it",
     [](const std::string& n) { WriteFile(n, ""); }, true},
    {"whole records", [](const std::string& n) { WriteFile(n, Image(Three())); }, true},
    {"records cut short inside a text field",
     [](const std::string& n) { WriteFile(n, Image(Three()).substr(0, 96 + 40)); }, true},
    {"records cut short a few letters into a name, as a file size limit cuts them",
     [](const std::string& n) { WriteFile(n, Image(Three()).substr(0, 96 + 4)); }, true},
    {"zeros, as a power cut may leave its blocks",
     [](const std::string& n) { WriteFile(n, std::string(192, '\0')); }, true},
    {"records without write permission",
     [](const std::string& n) {
         WriteFile(n, Image(Three()));
         ASSERT_EQ(0, chmod(n.c_str(), 0444));
     },
     true},
    {"text", [](const std::string& n) { WriteFile(n, std::string(300, 'x') + "\n"); }, false},
    {"a few words, shorter than a name",
     [](const std::string& n) { WriteFile(n, "\xd0\xbf\xd1\x80\xd0\xbe\xd0\xb2\xd0\xbe\xd0\xb4 2\n"); }, false},
    {"records with a name that does not end within its field",
     [](const std::string& n) { WriteFile(n, Image({Three()[0], Unended()})); }, false},
    {"a folder",
     [](const std::string& n) {
         ASSERT_EQ(0, mkdir(n.c_str(), 0755));
         WriteFile(n + "/inside", Image(Three()));
     },
     false},
    {"a link to records",
     [](const std::string& n) {
         WriteFile("records.bin", Image(Three()));
         ASSERT_EQ(0, symlink("records.bin", n.c_str()));
     },
     false},
};

// What is at path, for seeing that it was left alone: its kind and bytes,
// or a folder's names, or a link's text.
std::string Content(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "<missing>";
    if (S_ISDIR(st.st_mode)) {
        std::string names = "folder:";
        for (const std::string& n : Names(path)) names += " " + n + "=" + ReadFile(path + "/" + n);
        return names;
    }
    if (S_ISLNK(st.st_mode)) {
        char buf[PATH_MAX] = {};
        return "link: " + std::string(buf, static_cast<size_t>(readlink(path.c_str(), buf, sizeof buf)));
    }
    return "file: " + ReadFile(path);
}

TEST_F(DataFile, PrepareSavesRemovesOnlyWhatASaveLeft) {
    ASSERT_EQ(0, mkdir("sub", 0755));
    const struct {
        const char* what;
        const char* link;  // texnika.txt is a link to this, or nullptr
        const char* temp;  // the name of a save's new file
        const char* folder;
    } places[] = {
        {"beside the data file", nullptr, "texnika.txt.prokat.tmp", "."},
        {"beside the end of a link", "sub/real.bin", "sub/real.bin.prokat.tmp", "sub"},
    };
    for (const auto& p : places) {
        for (const Leftover& l : kLeftovers) {
            SCOPED_TRACE(std::string(p.what) + ": " + l.what);
            std::error_code ec;
            for (const char* name : {kDataFile, "records.bin", "sub/real.bin"}) fs::remove(name, ec);
            if (p.link) {
                ASSERT_EQ(0, symlink(p.link, kDataFile));
            }
            const std::string data = p.link ? p.link : kDataFile;
            WriteFile(data, Image({Three()[0]}));
            l.make(p.temp);
            if (HasFatalFailure()) return;
            const std::string left = Content(p.temp);

            std::string folder;
            EXPECT_EQ(0, PrepareSaves(folder));
            EXPECT_EQ(p.folder, folder);
            if (l.ours) {
                EXPECT_FALSE(Exists(p.temp));
            } else {
                EXPECT_EQ(left, Content(p.temp)) << "a file the program did not make was touched";
            }
            EXPECT_EQ(Image({Three()[0]}), ReadFile(data));

            // A save goes on beside what is not the program's, under
            // another name, and leaves nothing of its own.
            std::vector<std::string> names = Names(p.folder);
            Set(Three());
            EXPECT_EQ(0, Save());
            lst.Clear();
            EXPECT_EQ(Image(Three()), ReadFile(data));
            EXPECT_EQ(names, Names(p.folder));
            if (!l.ours) {
                EXPECT_EQ(left, Content(p.temp));
            }

            chmod(p.temp, 0644);
            fs::remove_all(p.temp, ec);
        }
    }
}

TEST_F(DataFile, SaveFailsOnlyWhenEveryNameOfItsNewFileIsTaken) {
    WriteFile(kDataFile, Image({Three()[0]}));
    std::vector<std::string> taken = {kTemp};
    for (int n = 1; n <= 9; ++n) taken.push_back(std::string(kDataFile) + ".prokat." + std::to_string(n) + ".tmp");
    for (const std::string& name : taken) WriteFile(name, "not the program's");
    // One name left: the save takes it.
    ASSERT_EQ(0, unlink(taken.back().c_str()));
    Set(Three());
    EXPECT_EQ(0, Save());
    EXPECT_EQ(Image(Three()), ReadFile(kDataFile));
    EXPECT_FALSE(Exists(taken.back()));

    WriteFile(taken.back(), "not the program's");
    Set({Three()[2]});
    EXPECT_EQ(EEXIST, Save());
    EXPECT_EQ(Image(Three()), ReadFile(kDataFile));
    for (const std::string& name : taken) EXPECT_EQ("not the program's", ReadFile(name)) << name;
}

TEST_F(DataFile, PrepareSavesFailsWhereNoFileCanBeCreated) {
    WriteFile(kDataFile, Image(Three()));
    ASSERT_EQ(0, chmod(".", 0555));
    int err = AsOrdinaryUser([] {
        std::string folder;
        return PrepareSaves(folder);
    });
    ASSERT_EQ(0, chmod(".", 0755));
    if (err == kCannotDrop) GTEST_SKIP() << "cannot drop root rights here";
    EXPECT_EQ(EACCES, err) << std::strerror(err);
    EXPECT_EQ(Image(Three()), ReadFile(kDataFile));
}

}  // namespace
