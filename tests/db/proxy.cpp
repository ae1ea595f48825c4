/*
 * Runs the fault proxy as a child process with pipes on its stdin and stdout, reads the TCP port
 * it reports on its first line, then trades one-line commands and answers with it. Start is called
 * once, from a constructor, before Ask, Command or Conninfo are used. ReadLine keeps any bytes
 * after a newline in pending_ so the next answer is not lost. The destructor closes the stdin pipe
 * to end the proxy and kills it if it has not exited within about five seconds.
 */
#include "proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Uses the monotonic clock, so a change to the wall clock cannot move a deadline.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// For example, host "/tmp" and port "5432" give "/tmp/.s.PGSQL.5432".
std::string SocketPath(const TestServer& server) { return server.host + "/.s.PGSQL." + server.port; }

FaultProxy::FaultProxy() {
    // With no test server the proxy is not started, so up() stays false.
    if (!Server().skip.empty()) {
        ADD_FAILURE() << "no test server for the proxy: " << Server().skip;
        return;
    }
    Start(SocketPath(Server()));
}

FaultProxy::FaultProxy(const std::string& target) { Start(target); }

void FaultProxy::Start(const std::string& target) {
    // A write to a proxy that died must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    // O_CLOEXEC keeps these ends out of other children; the child still gets its stdin and stdout
    // because dup2 clears the flag on the copies.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        close(in[0]);
        close(in[1]);
        return;
    }
    std::string program = PROKAT_FAULTPROXY, port = "0";
    std::vector<char*> argv = {program.data(), port.data(), const_cast<char*>(target.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (rc == 0) rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    // The child's ends are closed here whether or not the spawn worked, so reads from out[0] see
    // end of file once the child has exited.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) {
        // pid_ = -1 makes up() false and stops the destructor from waiting; to_ and from_ are
        // still closed there.
        pid_ = -1;
        ADD_FAILURE() << "cannot run " << program << ": " << strerror(rc);
        return;
    }
    std::string line;
    if (!ReadLine(line, 10000) || line.rfind("port ", 0) != 0) {
        ADD_FAILURE() << program << " " << target << " did not say its port: " << line;
        return;
    }
    // For example, "port 54321" gives 54321 from the text after the five-character prefix.
    port_ = std::atoi(line.c_str() + 5);
    if (port_ <= 0) ADD_FAILURE() << program << " said: " << line;
}

FaultProxy::~FaultProxy() {
    if (to_ >= 0) close(to_);  // the end of its input ends it
    if (from_ >= 0) close(from_);
    if (pid_ <= 0) return;
    // Checks every 10 ms, up to 500 times.
    for (int waited = 0; waited < 5000; waited += 10) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        // Any waitpid error other than EINTR also ends the wait.
        if (r == pid_ || (r < 0 && errno != EINTR)) return;
        usleep(10000);
    }
    ADD_FAILURE() << "the fault proxy did not end at the end of its input";
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool FaultProxy::ReadLine(std::string& line, int timeoutMs) {
    const long long until = NowMs() + timeoutMs;
    for (;;) {
        // A line already held in pending_ is returned without polling.
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        // The deadline covers the whole line, however many reads it takes.
        const long long left = until - NowMs();
        if (left <= 0 || from_ < 0) return false;
        pollfd p{from_, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        char buf[512];
        ssize_t r = read(from_, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        pending_.append(buf, static_cast<size_t>(r));
    }
}

std::string FaultProxy::Ask(const std::string& line, int timeoutMs) {
    if (!up()) {
        ADD_FAILURE() << "no fault proxy for: " << line;
        return "";
    }
    const std::string sent = line + "\n";
    size_t at = 0;
    // Loops because write may take only part of the line.
    while (at < sent.size()) {
        ssize_t w = write(to_, sent.data() + at, sent.size() - at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ADD_FAILURE() << "the fault proxy takes no command: " << strerror(errno);
            return "";
        }
        at += static_cast<size_t>(w);
    }
    std::string answer;
    if (!ReadLine(answer, timeoutMs)) {
        ADD_FAILURE() << "the fault proxy did not answer: " << line;
        return "";
    }
    return answer;
}

bool FaultProxy::Command(const std::string& line, int timeoutMs) {
    std::string answer = Ask(line, timeoutMs);
    // An empty answer was already reported as a failure by Ask, so it is not reported twice.
    if (answer == "ok") return true;
    if (!answer.empty()) ADD_FAILURE() << "the fault proxy, to " << line << ": " << answer;
    return false;
}

std::string FaultProxy::Conninfo(const std::string& dbname, const std::string& more) const {
    std::string s = "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + Quoted(Server().user) +
                    " dbname=" + Quoted(dbname);
    return more.empty() ? s : s + " " + more;
}
