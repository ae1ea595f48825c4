// The program started with odd standard streams: a screen that has gone
// away must not end it, and a closed descriptor must not let the lock or
// the data file become its input or screen.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "robust_util.h"

namespace {

// Starts the program in dir with the given descriptors as 0, 1 and 2;
// -1 leaves that one closed.
pid_t Start(const std::string& dir, const int (&fds)[3]) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Above 2, so that moving one into place never overwrites another.
    int high[3];
    for (int i = 0; i < 3; ++i) high[i] = fds[i] < 0 ? -1 : fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
    for (int i = 0; i < 3; ++i) {
        if (high[i] < 0) close(i);
        else if (dup2(high[i], i) != i) _exit(120);
    }
    if (chdir(dir.c_str()) != 0) _exit(121);
    setenv("LC_ALL", "C.UTF-8", 1);
    execl(PROKAT_BIN, PROKAT_BIN, static_cast<char*>(nullptr));
    _exit(122);
}

int WaitFor(pid_t pid) {
    int raw = 0;
    if (waitpid(pid, &raw, 0) != pid) return -1;
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// A pipe holding all of input, its writing end closed.
int InputPipe(const std::string& input) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    if (write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
    close(p[1]);
    return p[0];
}

TEST(PosixStandardStreams, AScreenThatWentAwayEndsNoCommandAndEverySaveHappens) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", robust::Fixture());
    int in = InputPipe("3 1 5\n1 Fen Kitai Braun HD 2020\n2\n4 2\n2\n");
    ASSERT_GE(in, 0);
    int screen[2];
    ASSERT_EQ(0, pipe2(screen, O_CLOEXEC));
    close(screen[0]);  // the reader has ended before the program writes
    pid_t pid = Start(dir.path, {in, screen[1], screen[1]});
    ASSERT_GT(pid, 0);
    close(in);
    close(screen[1]);
    EXPECT_EQ(0, WaitFor(pid));
    EXPECT_EQ(robust::WithCount(robust::Fixture(), 0, 8).substr(0, 96) +
                  Record("Fen", "Kitai", 2020, "Braun", "HD", 0),
              ReadFile(dir / "texnika.txt"));
}

TEST(PosixStandardStreams, ClosedDescriptorsNeverBecomeTheLockOrTheDataFile) {
    const std::string rented = robust::WithCount(robust::Fixture(), 0, 8);
    const struct {
        const char* what;
        bool closed[3];
    } cases[] = {
        {"input", {true, false, false}},
        {"screen", {false, true, false}},
        {"error output", {false, false, true}},
        {"screen and error output", {false, true, true}},
        {"all three", {true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "texnika.txt", robust::Fixture());
        // A lock file from an earlier run, with something in it that would
        // rent if it were read as input.
        WriteFile(dir / "texnika.txt.lock", "3 1 5\n");
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        ASSERT_GE(null, 0);
        int typed[2] = {-1, -1};
        ASSERT_EQ(0, pipe2(typed, O_CLOEXEC));
        ASSERT_EQ(6, write(typed[1], "3 1 5\n", 6));
        int fds[3] = {c.closed[0] ? -1 : typed[0], c.closed[1] ? -1 : null, c.closed[2] ? -1 : null};
        pid_t pid = Start(dir.path, fds);
        ASSERT_GT(pid, 0);
        close(typed[0]);
        close(null);

        if (c.closed[0]) {
            // Input is nothing: the program ends without a change.
            close(typed[1]);
            EXPECT_EQ(0, WaitFor(pid));
            EXPECT_EQ(robust::Fixture(), ReadFile(dir / "texnika.txt"));
            continue;
        }
        // The rental is saved, and the program waits for more input.
        for (int i = 0; i < 1000 && ReadFile(dir / "texnika.txt") != rented; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(rented, ReadFile(dir / "texnika.txt"));
        for (int fd = 0; fd <= 2; ++fd) {
            SCOPED_TRACE(fd);
            std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
            char target[4096];
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            ASSERT_GT(n, 0) << link << ": " << std::strerror(errno);
            std::string name(target, static_cast<size_t>(n));
            EXPECT_EQ(std::string::npos, name.find("texnika.txt")) << name;
        }
        close(typed[1]);
        EXPECT_EQ(0, WaitFor(pid));
        EXPECT_EQ(rented, ReadFile(dir / "texnika.txt"));
    }
}

}  // namespace
