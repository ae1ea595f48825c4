#include "os/system.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "records/texnika.h"

// ----------------------------------------------------------------------

namespace {

// Sets a variable for the test's time, then puts it back.
struct Env {
    std::string name, old;
    bool had;
    Env(const char* n, const char* value) : name(n) {
        const char* v = std::getenv(n);
        had = v != nullptr;
        if (had) old = v;
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~Env() {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

struct Temp {
    std::string path;
    Temp() {
        char t[] = "/tmp/prokat-host-XXXXXX";
        path = mkdtemp(t);
    }
    ~Temp() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
};

TEST(PosixHost, TheStateFolderFollowsXdgAndIsMadeForThisUserAlone) {
    Temp t;
    const struct {
        bool set;
        std::string state;  // XDG_STATE_HOME
        std::string home;
        std::string folder;
    } cases[] = {
        {true, t.path + "/xdg", t.path + "/home", t.path + "/xdg/prokat"},
        // Not an absolute path: ignored, as the XDG rule says.
        {true, "relative/state", t.path + "/home", t.path + "/home/.local/state/prokat"},
        {false, "", t.path + "/home", t.path + "/home/.local/state/prokat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        Env xdg("XDG_STATE_HOME", c.set ? c.state.c_str() : nullptr);
        Env home("HOME", c.home.c_str());
        std::string folder;
        ASSERT_EQ(0, StateFolder(folder, false));
        EXPECT_EQ(c.folder, folder);
        struct stat st;
        EXPECT_NE(0, stat(folder.c_str(), &st)) << "made without being asked";
        ASSERT_EQ(0, StateFolder(folder, true));
        ASSERT_EQ(0, stat(folder.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0700u, st.st_mode & 0777);
        ASSERT_EQ(0, StateFolder(folder, true)) << "there already";
        (void)std::system(("rm -rf '" + t.path + "/xdg' '" + t.path + "/home'").c_str());
    }
    // A file where the folder should be.
    Env xdg("XDG_STATE_HOME", t.path.c_str());
    ASSERT_EQ(0, close(creat((t.path + "/prokat").c_str(), 0600)));
    std::string folder;
    EXPECT_EQ(ENOTDIR, StateFolder(folder, true));
}

TEST(PosixHost, ACallThatBlocksIsLeftToItselfAfterItsTime) {
    static std::atomic<int> done{0};
    auto quick = [](void*) { done = 1; };
    EXPECT_EQ(1, RunFor(quick, nullptr, 1000));
    EXPECT_EQ(1, done.load());
    auto slow = [](void*) {
        Pause(500);
        done = 2;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, RunFor(slow, nullptr, 100));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(1, done.load());
    for (int waited = 0; waited < 3000 && done.load() != 2; waited += 10) Pause(10);
    EXPECT_EQ(2, done.load()) << "it went on alone";
}

TEST(PosixHost, TheSocketIsWaitedForWithATimeLimit) {
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, AwaitSocket(pair[0], 200));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    ASSERT_EQ(1, write(pair[1], "x", 1));
    EXPECT_EQ(1, AwaitSocket(pair[0], 200));
    close(pair[1]);
    char c;
    ASSERT_EQ(1, read(pair[0], &c, 1));
    EXPECT_EQ(1, AwaitSocket(pair[0], 200)) << "a closed peer is something to read";
    close(pair[0]);
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(RandomBytes(a, sizeof a));
    ASSERT_TRUE(RandomBytes(b, sizeof b));
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
}


TEST(PosixHost, AStateFolderThatIsNotTheUsersOwnIsNotUsed) {
    Temp t;
    Env xdg("XDG_STATE_HOME", (t.path + "/xdg").c_str());
    const std::string folder = t.path + "/xdg/prokat";
    std::string got, words;
    // Made under any umask, it is 0700, and so are the folders made above it.
    for (mode_t mask : {mode_t{0}, mode_t{0777}}) {
        mode_t was = umask(mask);
        int made = StateFolder(got, true, &words);
        umask(was);
        ASSERT_EQ(0, made) << words;
        struct stat st;
        ASSERT_EQ(0, stat(folder.c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 07777);
        ASSERT_EQ(0, stat((t.path + "/xdg").c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 07777);
        (void)std::system(("rm -rf '" + t.path + "/xdg'").c_str());
    }
    ASSERT_EQ(0, StateFolder(got, true, &words));
    const struct {
        const char* what;
        std::string path;
        mode_t mode;
        std::string words;  // empty: it is used
    } cases[] = {
        {"others may write the folder", folder, 0777,
         "в папку " + folder + " могут писать другие пользователи (права 0777)"},
        {"its group may write it", folder, 0770, "в папку " + folder + " могут писать другие пользователи (права 0770)"},
        {"others may only read it", folder, 0755, ""},
        {"others may swap it in the folder above", t.path + "/xdg", 0777,
         "в папку " + t.path + "/xdg могут писать другие пользователи (права 0777)"},
        {"the folder above keeps their hands off it", t.path + "/xdg", 01777, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, chmod(c.path.c_str(), c.mode));
        words.clear();
        for (bool make : {false, true}) {
            EXPECT_EQ(c.words.empty() ? 0 : kNotPrivate, StateFolder(got, make, &words));
            EXPECT_EQ(c.words, words);
        }
        ASSERT_EQ(0, chmod(c.path.c_str(), 0700));
    }
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(folder.c_str(), 65534, 65534));
        EXPECT_EQ(kNotPrivate, StateFolder(got, false, &words));
        const passwd* nobody = getpwuid(65534);
        EXPECT_EQ("папка " + folder + " принадлежит другому пользователю (" +
                      (nobody ? std::string(nobody->pw_name) : std::string("uid 65534")) + ")",
                  words);
    }
}

TEST(PosixHost, TheProgramsOwnThreadsTakeNoSignals) {
    // A signal for the process goes to a thread that does not block it:
    // only the main thread's wait may take a stop's end or a new size.
    static std::atomic<int> blocked{0};
    auto look = [](void*) {
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        int n = 0;
        for (int sig : {SIGCONT, SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGTSTP}) n += sigismember(&now, sig) == 1;
        blocked = n;
    };
    ASSERT_EQ(1, RunFor(look, nullptr, 2000));
    EXPECT_EQ(6, blocked.load());
    // The caller's own mask is as it was.
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_EQ(0, sigismember(&mine, SIGWINCH));
}


TEST(PosixHost, ASignalForTheProcessWaitsForTheMainThreadWhileAThreadOfTheProgramRuns) {
    // The main thread blocks SIGWINCH but where it waits for it, as the
    // line editor does; a thread of the program's running meanwhile must
    // not take it, or the main thread's wait is never broken off.
    static std::atomic<bool> onMain{false}, taken{false};
    static pthread_t main;
    main = pthread_self();
    struct sigaction act = {}, was = {};
    act.sa_handler = [](int) {
        onMain = pthread_equal(pthread_self(), main) != 0;
        taken = true;
    };
    sigemptyset(&act.sa_mask);
    ASSERT_EQ(0, sigaction(SIGWINCH, &act, &was));
    // Started while the main thread takes every signal, as a listing's
    // copy is; the main thread then blocks it outside its wait.
    auto slow = [](void*) { Pause(300); };
    ASSERT_EQ(0, RunFor(slow, nullptr, 0));
    sigset_t winch, before;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &winch, &before));
    ASSERT_EQ(0, kill(getpid(), SIGWINCH));
    Pause(100);
    EXPECT_FALSE(taken.load()) << "taken by the program's thread while the main thread blocks it";
    // The main thread's wait lets it in.
    sigset_t open = before;
    sigdelset(&open, SIGWINCH);
    timespec second{1, 0};
    (void)ppoll(nullptr, 0, &second, &open);
    EXPECT_TRUE(taken.load());
    EXPECT_TRUE(onMain.load());
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGWINCH, &was, nullptr);
    Pause(300);  // the thread's end
}

}  // namespace

// ----------------------------------------------------------------------

namespace {

// The advice is the kernel's business; where it shows its mappings'
// flags (Linux), check that a large block carries it.
TEST(Storage, LargeBlockIsAdvisedForHugePages) {
    size_t bytes = 8 * kHugePage;
    char* block = static_cast<char*>(Obtain(bytes));
    ASSERT_NE(nullptr, block);
    FILE* maps = std::fopen("/proc/self/smaps", "r");
    if (!maps) {
        GiveBack(block, bytes);
        GTEST_SKIP() << "no /proc/self/smaps here";
    }
    char line[512];
    bool inBlock = false, found = false, advised = false;
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long long from, to;
        if (std::sscanf(line, "%llx-%llx ", &from, &to) == 2) {
            inBlock = from <= reinterpret_cast<uintptr_t>(block) &&
                      reinterpret_cast<uintptr_t>(block) < to;
            if (inBlock) {
                found = true;
                EXPECT_EQ(reinterpret_cast<uintptr_t>(block), from) << "the block is a mapping of its own";
                EXPECT_EQ(bytes, to - from);
            }
        } else if (inBlock && std::strncmp(line, "VmFlags:", 8) == 0) {
            advised = std::string(line).find(" hg") != std::string::npos;
        }
    }
    std::fclose(maps);
    GiveBack(block, bytes);
    EXPECT_TRUE(found);
    EXPECT_TRUE(advised) << "no huge-page advice on the block";
}

// A small block comes resident, so that the read into it takes no page
// faults; a large one is left to be made of huge pages at first touch.
TEST(Storage, SmallBlockComesResident) {
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 0);
    size_t bytes = 5 * static_cast<size_t>(page) + 1;
    char* block = static_cast<char*>(Obtain(bytes));
    ASSERT_NE(nullptr, block);
    ASSERT_EQ(6 * static_cast<size_t>(page), bytes);
    unsigned char in[6] = {};
    ASSERT_EQ(0, mincore(block, bytes, in)) << std::strerror(errno);
    for (unsigned char p : in) EXPECT_EQ(1, p & 1) << "a page of the block is not resident";
    GiveBack(block, bytes);
}

// A list that needs a new block when the system gives no more memory
// stays as it was.
TEST(Storage, ListOutOfMemoryStaysAsItWas) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit and the address sanitizer do not mix";
#endif
    // In a child process, which the limit cannot outlive.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Texnika t{};
        while (lst.size() < 3 || lst.size() < lst.room) {
            t.Year = static_cast<int32_t>(lst.size());
            if (!lst.Append(t)) _exit(10);
        }
        size_t full = lst.size();
        rlimit now{0, 0};
        if (getrlimit(RLIMIT_AS, &now) != 0) _exit(11);
        rlimit tight{0, now.rlim_max};  // nothing more can be mapped
        if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(12);
        t.Year = -1;
        if (lst.Append(t)) _exit(13);
        if (lst.Insert(0, t)) _exit(14);
        if (lst.size() != full) _exit(15);
        for (size_t i = 0; i < full; ++i)
            if (lst[i].Year != static_cast<int32_t>(i)) _exit(16);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the step that failed, from 10 on";
}

}  // namespace
