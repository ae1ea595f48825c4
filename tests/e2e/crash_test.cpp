// A rental's save killed at each of its write, fsync and rename calls:
// the data file must hold the old records or the new ones, whole, and
// the next copy must save normally over whatever the crash left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "robust_util.h"

namespace {

// One system call of the program, as strace counts them: the nth call of
// that name (from 1), which is what inject=...:when=n refers to.
struct Call {
    std::string name;
    int nth;
};

bool IsWrite(const std::string& n) { return n == "write" || n == "pwrite64" || n == "writev"; }
bool IsSync(const std::string& n) { return n == "fsync" || n == "fdatasync"; }
bool IsRename(const std::string& n) { return n == "rename" || n == "renameat" || n == "renameat2"; }

// The write, fsync and rename calls of the run in a trace, screen output
// left out: in a rental they all belong to the save.
std::vector<Call> SaveCalls(const std::string& trace) {
    std::vector<Call> calls;
    std::map<std::string, int> seen;
    std::stringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        size_t paren = line.find('(');
        if (paren == std::string::npos) continue;
        std::string name = line.substr(0, paren);
        if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
            continue;  // "--- SIG... ---", "+++ exited ... +++"
        int nth = ++seen[name];
        if (IsWrite(name)) {
            std::string fd = line.substr(paren + 1, line.find_first_of(",)", paren) - paren - 1);
            if (fd == "1" || fd == "2") continue;
        } else if (!IsSync(name) && !IsRename(name)) {
            continue;
        }
        calls.push_back({name, nth});
    }
    return calls;
}

const char kTraced[] = "trace=write,pwrite64,writev,fsync,fdatasync,?rename,renameat,renameat2";

// Under strace the leak checker of a sanitizer build cannot run (it needs
// ptrace itself); the program's own exit status is what counts here.
const std::vector<std::string> kEnv = {"ASAN_OPTIONS=detect_leaks=0"};

TEST(PosixCrash, KilledAtEachWriteFsyncAndRenameOfASaveLeavesOldOrNewFileWhole) {
    std::string strace = robust::InPath("strace");
    ASSERT_FALSE(strace.empty()) << "strace is not installed; this test needs it";

    const std::string before = robust::Fixture();          // record 1 rented 3 times
    const std::string after = robust::WithCount(before, 0, 8);  // after renting 5 more
    const std::string rent = "3 1 5\n";

    // One traced run to find the calls of the save.
    TempDir dir, traceDir;
    WriteFile(dir / "texnika.txt", before);
    RunOptions traced;
    traced.env = kEnv;
    traced.wrapper = {strace, "-o", traceDir / "trace", "-e", kTraced};
    RunResult r = RunProkat(dir.path, rent, traced);
    std::string said = r.out;
    for (char& ch : said) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (r.status != 0 && said.find("ptrace") != std::string::npos &&
        said.find("not permitted") != std::string::npos)
        GTEST_SKIP() << "this machine does not permit ptrace, which strace needs:\n" << r.out;
    ASSERT_EQ(0, r.status) << r.out;
    ASSERT_EQ(after, ReadFile(dir / "texnika.txt")) << "the traced rental did not save";

    std::vector<Call> calls = SaveCalls(ReadFile(traceDir / "trace"));
    std::string trace = ReadFile(traceDir / "trace");
    int writes = 0, syncs = 0, renames = 0;
    for (const Call& c : calls) {
        writes += IsWrite(c.name);
        syncs += IsSync(c.name);
        renames += IsRename(c.name);
    }
    ASSERT_GE(writes, 1) << "no write of the data file in the trace:\n" << trace;
    EXPECT_GE(syncs, 1) << "the save never flushes to disk:\n" << trace;
    EXPECT_EQ(1, renames) << "the save does not replace the file by one rename:\n" << trace;

    bool sawOld = false, sawNew = false;
    for (const Call& c : calls) {
        SCOPED_TRACE("killed at " + c.name + " number " + std::to_string(c.nth));
        TempDir d;
        WriteFile(d / "texnika.txt", before);

        RunOptions kill;
        kill.env = kEnv;
        kill.wrapper = {strace, "-o", "/dev/null", "-e",
                        "inject=" + c.name + ":signal=SIGKILL:when=" + std::to_string(c.nth)};
        RunResult k = RunProkat(d.path, rent, kill);
        ASSERT_EQ(128 + SIGKILL, k.status) << "the program was not killed at that call:\n" << k.out;

        std::string left = ReadFile(d / "texnika.txt");
        ASSERT_TRUE(left == before || left == after)
            << "the data file is neither the old one nor the new one: "
            << left.size() << " bytes: " << robust::Escaped(left);
        sawOld |= left == before;
        sawNew |= left == after;

        // The next copy saves over whatever the crash left behind.
        RunResult next = RunProkat(d.path, rent);
        EXPECT_EQ(0, next.status) << next.out;
        EXPECT_EQ(robust::WithCount(left, 0, robust::CountOf(left, 0) + 5), ReadFile(d / "texnika.txt"));
        EXPECT_EQ((std::vector<std::string>{"texnika.txt", "texnika.txt.lock"}), List(d.path));
    }
    // The kills reached both sides of the rename.
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawNew);
}

}  // namespace
