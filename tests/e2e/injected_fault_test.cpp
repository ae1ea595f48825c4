// Faults that a real shop meets but a test cannot make for real, made by
// strace's error injection: a data file that appears between two calls,
// a disk that refuses to create it, a lock the file system cannot take,
// an I/O error or a signal at any call of a save.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "robust_util.h"
#include "screens.h"

namespace {

// Under strace the leak checker of a sanitizer build cannot run (it needs
// ptrace itself); the program's own exit status is what counts here.
const std::vector<std::string> kEnv = {"ASAN_OPTIONS=detect_leaks=0"};

const std::string kRent = "3 1 5\n";

class PosixInjected : public ::testing::Test {
protected:
    void SetUp() override {
        strace_ = robust::InPath("strace");
        ASSERT_FALSE(strace_.empty()) << "strace is not installed; this test needs it";
        TempDir probe;
        RunResult r = Run(probe.path, "", {"-e", "trace=none"});
        std::string said = r.out;
        for (char& ch : said) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (r.status != 0 && said.find("ptrace") != std::string::npos &&
            said.find("not permitted") != std::string::npos)
            GTEST_SKIP() << "this machine does not permit ptrace, which strace needs:\n" << r.out;
    }

    // The program in dir under strace with these arguments; strace's own
    // output goes to trace (by default nowhere).
    RunResult Run(const std::string& dir, const std::string& input,
                  const std::vector<std::string>& args, const std::string& trace = "/dev/null",
                  RunOptions opt = {}) {
        opt.env = kEnv;
        opt.wrapper = {strace_, "-o", trace};
        opt.wrapper.insert(opt.wrapper.end(), args.begin(), args.end());
        return RunProkat(dir, input, opt);
    }

    // Which calls of name (their numbers among all calls of that name,
    // from 1, as inject=...:when=n counts them) have text in their line,
    // in a run with input in a fresh folder that make fills.
    // The program runs under then, if given (a command that runs another).
    std::vector<int> Calls(void (*make)(const TempDir&), const std::string& input,
                           const std::string& name, const std::string& text,
                           const std::vector<std::string>& then = {}) {
        TempDir dir, traceDir;
        make(dir);
        std::vector<std::string> args = {"-e", "trace=" + name};
        args.insert(args.end(), then.begin(), then.end());
        Run(dir.path, input, args, traceDir / "trace");
        std::stringstream lines(ReadFile(traceDir / "trace"));
        std::string line;
        std::vector<int> found;
        int n = 0;
        while (std::getline(lines, line)) {
            if (line.rfind(name + "(", 0) != 0) continue;
            ++n;
            if (line.find(text) != std::string::npos) found.push_back(n);
        }
        return found;
    }

    // inject=... for the call number n of name.
    static std::vector<std::string> Inject(const std::string& name, const char* error, int n) {
        return {"-e", "trace=" + name, "-e",
                "inject=" + name + ":error=" + error + ":when=" + std::to_string(n)};
    }

    std::string strace_;
};

// The program's first open misses the data file, which is there by the
// time it would create it (restored or synced in meanwhile): it is read,
// not emptied, and the next save keeps its records.
TEST_F(PosixInjected, FileThatAppearsAfterAMissedOpenIsRead) {
    auto make = [](const TempDir& d) { WriteFile(d / "texnika.txt", robust::Fixture()); };
    // The load's open is the first of the data file after the lock's.
    std::vector<int> locks = Calls(make, "", "openat", "\"texnika.txt.lock\"");
    std::vector<int> opens = Calls(make, "", "openat", "\"texnika.txt\"");
    ASSERT_EQ(1u, locks.size());
    auto load = std::find_if(opens.begin(), opens.end(), [&](int n) { return n > locks[0]; });
    ASSERT_NE(opens.end(), load);
    TempDir dir;
    make(dir);
    RunResult r = Run(dir.path, "1 A B C D 2000\n", Inject("openat", "ENOENT", *load));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(0u, r.out.find(kMenu)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find(kLost)) << r.out;
    EXPECT_EQ(robust::Fixture() + Record("A", "B", 2000, "C", "D", 0), ReadFile(dir / "texnika.txt"));
    EXPECT_EQ(kDataFiles, List(dir.path));
}

// A missing data file that cannot be created stops the program: going on
// with an empty list would only have every change refused. The reason is
// the data file's own.
TEST_F(PosixInjected, MissingFileThatCannotBeCreatedStopsTheProgram) {
    auto make = [](const TempDir&) {};
    std::vector<int> creations = Calls(make, "", "openat", "\"texnika.txt\", O_WRONLY|O_CREAT|O_EXCL");
    ASSERT_EQ(1u, creations.size());
    const struct {
        const char* error;
        std::string reason;
    } cases[] = {{"ENOSPC", "на диске нет места"}, {"ENOENT", "папка не найдена"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        TempDir dir;
        RunResult r = Run(dir.path, "1 A B C D 2000\n", Inject("openat", c.error, creations[0]));
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Не удалось создать файл данных texnika.txt: " + c.reason + "\n", r.out);
        EXPECT_EQ(std::vector<std::string>{"texnika.txt.lock"}, List(dir.path));
    }
}

// A lock that fails for any reason but another copy holding it (a file
// system without locks, an I/O error) stops the program: unguarded, two
// copies would lose each other's changes.
TEST_F(PosixInjected, LockThatCannotBeTakenStopsTheProgram) {
    const struct {
        const char* error;
        std::string reason;
    } cases[] = {
        {"ENOLCK", "файловая система не поддерживает блокировку файлов"},
        {"EIO", "ошибка ввода-вывода"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        TempDir dir;
        FileState before = WriteBackdated(dir / "texnika.txt", robust::Fixture());
        RunResult r = Run(dir.path, kRent,
                          {"-e", "trace=flock", "-e", std::string("inject=flock:error=") + c.error});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Не удалось заблокировать файл texnika.txt.lock: " + c.reason + "\n", r.out);
        EXPECT_EQ(before, StateOf(dir / "texnika.txt"));
        EXPECT_EQ(kDataFiles, List(dir.path));
    }
}

// A data file "texnika.txt" that is a link to data.bin (mode 0640), with
// the two records of the fixture.
void LinkedFixture(const TempDir& dir) {
    WriteFile(dir / "data.bin", robust::Fixture());
    ASSERT_EQ(0, chmod((dir / "data.bin").c_str(), 0640));
    ASSERT_EQ(0, symlink("data.bin", (dir / "texnika.txt").c_str()));
}

// What a rental leaves in the folder of LinkedFixture, on success and on
// failure alike.
void ExpectLinkedFolder(const TempDir& dir, const std::string& data) {
    EXPECT_EQ(data, ReadFile(dir / "data.bin"));
    char buf[64] = {};
    EXPECT_EQ(8, readlink((dir / "texnika.txt").c_str(), buf, sizeof buf - 1))
        << "texnika.txt is no longer a link";
    EXPECT_STREQ("data.bin", buf);
    struct stat st;
    ASSERT_EQ(0, lstat((dir / "data.bin").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ((std::vector<std::string>{"data.bin", "data.bin.lock", "texnika.txt"}), List(dir.path));
}

// A save that cannot learn what it replaces fails, rather than replacing a
// link with a plain file or dropping the file's permission bits and owner.
TEST_F(PosixInjected, SaveFailsWhenTheFileItReplacesCannotBeExamined) {
    const struct {
        const char* call;
        const char* name;  // the name the save's call is made with
    } cases[] = {{"readlink", "\"texnika.txt\""}, {"newfstatat", "\"data.bin\""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // The save's call is the run's last of them.
        std::vector<int> calls = Calls(LinkedFixture, kRent, c.call, c.name);
        ASSERT_GE(calls.size(), 1u);
        TempDir dir;
        LinkedFixture(dir);
        if (HasFatalFailure()) return;
        RunResult r = Run(dir.path, kRent, Inject(c.call, "EIO", calls.back()));
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("Данные не сохранены: ошибка ввода-вывода\n")) << r.out;
        ExpectLinkedFolder(dir, robust::Fixture());
    }
}

// The calls of a save in a full trace: from its readlink of the data
// file (the run's last) to the next screen output, each as the nth call
// of its name in the whole run.
struct Call {
    std::string name;
    int nth;
};
std::vector<Call> SaveCalls(const std::string& trace) {
    static const char* const kFileCalls[] = {"openat", "newfstatat", "fstat", "stat", "statx",
                                             "readlink", "access", "faccessat", "faccessat2",
                                             "unlink", "unlinkat", "fchmod", "fchown", "write",
                                             "fsync", "fdatasync", "close", "rename", "renameat",
                                             "renameat2"};
    std::vector<std::pair<Call, std::string>> all;  // with the line
    std::map<std::string, int> seen;
    std::stringstream lines(trace);
    std::string line;
    size_t start = 0;
    while (std::getline(lines, line)) {
        size_t paren = line.find('(');
        if (paren == std::string::npos) continue;
        std::string name = line.substr(0, paren);
        if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
            continue;
        all.push_back({{name, ++seen[name]}, line});
        if (line.rfind("readlink(\"texnika.txt\"", 0) == 0) start = all.size() - 1;
    }
    std::vector<Call> calls;
    for (size_t i = start; i < all.size(); ++i) {
        const std::string& line = all[i].second;
        if (line.rfind("write(1,", 0) == 0 || line.rfind("write(2,", 0) == 0) break;
        for (const char* name : kFileCalls)
            if (all[i].first.name == name) calls.push_back(all[i].first);
    }
    return calls;
}

// A signal that interrupts any call of a save (a resized terminal, a
// job-control stop) neither fails it nor loses what it keeps.
TEST_F(PosixInjected, EveryCallOfASaveIsRetriedAfterASignal) {
    const std::string after = robust::WithCount(robust::Fixture(), 0, 8);
    TempDir plainDir;
    LinkedFixture(plainDir);
    if (HasFatalFailure()) return;
    RunResult plain = RunProkat(plainDir.path, kRent);
    ASSERT_EQ(0, plain.status) << plain.out;
    ExpectLinkedFolder(plainDir, after);

    TempDir dir, traceDir;
    LinkedFixture(dir);
    RunResult traced = Run(dir.path, kRent, {}, traceDir / "trace");
    ASSERT_EQ(0, traced.status) << traced.out;
    const std::string trace = ReadFile(traceDir / "trace");
    std::vector<Call> calls = SaveCalls(trace);
    int opens = 0, syncs = 0;
    for (const Call& c : calls) {
        opens += c.name == "openat";
        syncs += c.name == "fsync";
    }
    ASSERT_GE(opens, 1) << "no open in the save's part of the trace:\n" << trace;
    ASSERT_GE(syncs, 1) << "no fsync in the save's part of the trace:\n" << trace;

    for (const Call& c : calls) {
        SCOPED_TRACE(c.name + " number " + std::to_string(c.nth));
        TempDir d;
        LinkedFixture(d);
        RunResult r = Run(d.path, kRent, Inject(c.name, "EINTR", c.nth));
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_EQ(plain.out, r.out);
        ExpectLinkedFolder(d, after);
    }
}

// A failed save whose removal of its temporary file fails as well leaves
// that file behind; the next start removes it before anything else.
TEST_F(PosixInjected, TemporaryFileLeftByAFailedSaveGoesAtTheNextStart) {
    auto make = [](const TempDir& d) { WriteFile(d / "texnika.txt", robust::Fixture()); };
    // A file size limit below the new file's size fails the save's write.
    // Set inside strace, so that strace's own trace file is not cut short.
    std::string prlimit = robust::InPath("prlimit");
    ASSERT_FALSE(prlimit.empty()) << "prlimit is not installed; this test needs it";
    const std::vector<std::string> small = {prlimit, "--fsize=100"};
    // The save's removal of its temporary file is the run's last.
    std::vector<int> unlinks = Calls(make, kRent, "unlink", "\"texnika.txt.prokat.tmp\"", small);
    ASSERT_GE(unlinks.size(), 1u);
    TempDir dir;
    make(dir);
    std::vector<std::string> args = Inject("unlink", "EIO", unlinks.back());
    args.insert(args.end(), small.begin(), small.end());
    RunResult failed = Run(dir.path, kRent, args);
    EXPECT_EQ(0, failed.status) << failed.out;
    EXPECT_NE(std::string::npos, failed.out.find("Данные не сохранены")) << failed.out;
    ASSERT_TRUE(Exists(dir / "texnika.txt.prokat.tmp")) << "the injected failure did not keep the temporary file";

    RunResult next = RunProkat(dir.path, "");
    EXPECT_EQ(0, next.status) << next.out;
    EXPECT_EQ(kMenu, next.out);
    EXPECT_EQ(kDataFiles, List(dir.path));
    EXPECT_EQ(robust::Fixture(), ReadFile(dir / "texnika.txt"));
}

}  // namespace
