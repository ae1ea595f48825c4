#include "harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "testdb.h"

const std::string kMenu =
    "\f"
    "Подсистема учёта сделок в ателье проката бытовой техники:\n"
    "\n"
    "1 Создать новую запись;\n"
    "2 Список имеющейся техники;\n"
    "3 Аренда техники;\n"
    "4 Удалить запись из списка;\n"
    "5 Редактировать данные;\n";

namespace {

// Writes all of bytes to fd; stops quietly where the program has gone.
void SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int Status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

void RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        for (const std::string& name : List(path)) RemoveTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// The program under test: this build's, or the one PROKAT_EXE names.
const std::string& Program() {
    static const std::string program = [] {
        const char* exe = std::getenv("PROKAT_EXE");
        return std::string(exe && *exe ? exe : PROKAT_BIN);
    }();
    return program;
}

bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The Windows build's own Wine folder, beside the program, unless
// WINEPREFIX names another.
void SetWinePrefix(const std::string& program) {
    if (std::getenv("WINEPREFIX")) return;
    setenv("WINEPREFIX", (program.substr(0, program.rfind('/')) + "/wine").c_str(), 1);
}

// Under Wine, before the first test: the Wine folder is made and its
// server started with no clock running, since the first time in a fresh
// build takes longer than a test waits for the program. Tests run in
// parallel wait here for the one that makes it.
class WineReady : public testing::Environment {
public:
    void SetUp() override {
        if (!UnderWine()) return;
        char* program = realpath(Program().c_str(), nullptr);
        if (!program) return;  // each test then says the program is missing
        SetWinePrefix(program);
        std::free(program);
        std::string command = std::string("'") + PROKAT_WINE_RUN + "' < /dev/null";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << "Wine could not be set up: " << command;
    }
};
[[maybe_unused]] testing::Environment* const wineReady = testing::AddGlobalTestEnvironment(new WineReady);

// In the child: the environment and the command line of the program.
[[noreturn]] void Exec(const std::string& dir, const std::vector<std::string>& env,
                       const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                       const std::string& other = "") {
    // Absolute before the chdir: PROKAT_EXE may be relative.
    char* program = realpath((other.empty() ? Program() : other).c_str(), nullptr);
    char* under = realpath(Program().c_str(), nullptr);
    if (!program || !under) _exit(127);
    if (UnderWine()) SetWinePrefix(under);  // the Wine folder of the program under test
    if (chdir(dir.c_str()) != 0) _exit(127);
    // A database named in the tester's own environment (PROKAT_DATABASE,
    // libpq's PGHOST and the rest) must not reach the program.
    std::vector<std::string> unset;
    for (char** e = environ; *e; ++e) {
        std::string name(*e, std::strcspn(*e, "="));
        if (name.rfind("PG", 0) == 0 || name.rfind("PROKAT_", 0) == 0) unset.push_back(name);
    }
    for (const std::string& name : unset) unsetenv(name.c_str());
    setenv("LC_ALL", "C.UTF-8", 1);
    // The changes a counter keeps for the server, in the test's folder,
    // not the tester's own.
    setenv("XDG_STATE_HOME", (dir + "/.state").c_str(), 1);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    for (const std::string& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
    if (UnderWine()) argv.push_back(const_cast<char*>(PROKAT_WINE_RUN));
    argv.push_back(program);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

}  // namespace

bool Iconv(const char* to, const char* from, const std::string& text, std::string& out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) std::abort();
    out.assign(4 * text.size(), '\0');
    char* ip = const_cast<char*>(text.data());
    size_t il = text.size();
    char* op = out.data();
    size_t ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    out.resize(out.size() - ol);
    return r != size_t(-1);
}

namespace {

RunResult RunPlain(const std::string& dir, const std::string& typed, const RunOptions& opt,
                   const std::vector<std::string>& args);

// Database mode: a database for each folder the program runs in, and
// what the folder's texnika.txt and the table held when last the one was
// made the other's copy.
struct Folder {
    std::unique_ptr<FreshDb> db;
    bool known = false;  // whether the three below were seen
    bool hadFile = false;
    std::string file;
    std::string image;
};

struct Mirror {
    std::map<std::string, Folder> folders;
    // Databases of folders that are gone, for the next folders of the test.
    std::vector<std::unique_ptr<FreshDb>> spare;
};

Mirror& Mirrors() {
    static Mirror* m = [] {
        Server();  // made first, so that it outlives the databases
        static Mirror mirror;
        return &mirror;
    }();
    return *m;
}

// The folder's table made to hold what its texnika.txt holds, unless it
// already does; the program's arguments for it.
std::vector<std::string> Before(const std::string& dir) {
    Folder& f = Mirrors().folders[dir];
    if (!f.db) {
        std::vector<std::unique_ptr<FreshDb>>& spare = Mirrors().spare;
        if (spare.empty()) {
            f.db = std::make_unique<FreshDb>();
        } else {
            f.db = std::move(spare.back());
            spare.pop_back();
            f.db->Reset();
        }
    }
    const std::vector<std::string> args = {"--database", f.db->conninfo()};
    const std::string path = dir + "/texnika.txt";
    const bool has = Exists(path);
    const std::string bytes = has ? ReadFile(path) : "";
    if (f.known && has == f.hadFile && bytes == f.file) return args;
    if (!has) {
        f.db->Reset();
    } else if (!f.db->HasTable()) {
        // The program makes its tables in an empty database.
        RunResult r = RunPlain(dir, "", {}, args);
        if (r.status != 0 || !f.db->HasTable())
            ADD_FAILURE() << "the program made no table: status " << r.status << ", " << r.out;
    } else {
        Query(f.db->conn(), "TRUNCATE texnika RESTART IDENTITY");
    }
    if (has) f.db->Seed(bytes);
    f.known = true;
    f.hadFile = has;
    f.file = bytes;
    f.image = has ? f.db->Image() : "";
    return args;
}

// The folder's texnika.txt made the table's copy, when the table changed.
void After(const std::string& dir) {
    auto it = Mirrors().folders.find(dir);
    if (it == Mirrors().folders.end() || !it->second.db->HasTable()) return;
    Folder& f = it->second;
    std::string image = f.db->Image();
    if (f.known && f.hadFile && image == f.image) return;
    WriteFile(dir + "/texnika.txt", image);
    f.known = f.hadFile = true;
    f.file = f.image = image;
}

// The databases of the folder and of those inside it, free for others.
void Forget(const std::string& dir) {
    Mirror& m = Mirrors();
    for (auto it = m.folders.begin(); it != m.folders.end();) {
        if (it->first == dir || it->first.rfind(dir + "/", 0) == 0) {
            if (it->second.db) m.spare.push_back(std::move(it->second.db));
            it = m.folders.erase(it);
        } else {
            ++it;
        }
    }
}

// The program's arguments for a run in dir.
std::vector<std::string> Arguments(const std::string& dir, const std::vector<std::string>& args) {
    if (!DatabaseMode()) return args;
    std::vector<std::string> all = Before(dir);
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// Without a server the transcripts of the database mode skip, saying why.
// A skip here runs no test; this GoogleTest then reports none skipped, so
// the line that ctest takes for a skip is written too.
class NeedsServer : public testing::Environment {
public:
    void SetUp() override {
        if (!DatabaseMode() || Server().skip.empty()) return;
        std::printf("[  SKIPPED ] %s\n", Server().skip.c_str());
        GTEST_SKIP() << Server().skip;
    }
};
[[maybe_unused]] testing::Environment* const kNeedsServer =
    testing::AddGlobalTestEnvironment(new NeedsServer);

}  // namespace

bool DatabaseMode() {
    static const bool on = [] {
        const char* v = std::getenv("PROKAT_E2E_DATABASE");
        return v && *v && std::string(v) != "0";
    }();
    return on;
}

std::string ProgramFolder() {
    char* real = realpath(Program().c_str(), nullptr);
    std::string path = real ? real : Program();
    std::free(real);
    return path.substr(0, path.rfind('/'));
}

bool UnderWine() {
    static const bool wine = EndsWith(Program(), ".exe");
    return wine;
}

std::string ToProgram(const std::string& typed) {
    if (!UnderWine()) return typed;
    std::string out;
    if (!Iconv("CP866", "UTF-8", typed, out))
        ADD_FAILURE() << "input with characters code page 866 lacks: the test cannot run under Wine";
    return out;
}

std::string FromProgram(const std::string& written) {
    if (!UnderWine()) return written;
    // A bare newline would be a slip in the Windows program's output.
    std::string lines;
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i] == '\r' && i + 1 < written.size() && written[i + 1] == '\n') continue;
        if (written[i] == '\n' && (i == 0 || written[i - 1] != '\r')) lines += "<LF without CR>";
        lines += written[i];
    }
    std::string out;
    if (!Iconv("UTF-8", "CP866", lines, out)) std::abort();  // every byte is a character of it
    return out;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/prokat-test-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    path = tmpl;
}

TempDir::~TempDir() {
    if (DatabaseMode()) Forget(path);
    RemoveTree(path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        // In the database mode the program's state folder, which the
        // harness puts in the test's folder, is not the data file's.
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
                !(DatabaseMode() && std::strcmp(e->d_name, ".state") == 0))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Record(const std::string& name, const std::string& country, int32_t year,
                   const std::string& marka, const std::string& model, int32_t countRent) {
    std::string r(96, '\0');
    auto put = [&](size_t at, size_t width, const std::string& s) {
        r.replace(at, std::min(s.size(), width), s.substr(0, width));
    };
    auto num = [&](size_t at, int32_t v) {
        uint32_t u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) r[at + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
    };
    put(0, 30, name);
    put(30, 15, country);
    num(48, year);
    put(52, 25, marka);
    put(77, 15, model);
    num(92, countRent);
    return r;
}

RunResult RunProkat(const std::string& dir, const std::string& typed, const RunOptions& opt) {
    RunResult r = RunPlain(dir, typed, opt, Arguments(dir, opt.args));
    if (DatabaseMode()) After(dir);
    return r;
}

namespace {

RunResult RunPlain(const std::string& dir, const std::string& typed, const RunOptions& opt,
                   const std::vector<std::string>& args) {
    const std::string input = opt.bytes ? typed : ToProgram(typed);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        if (opt.fileSizeLimit != RLIM_INFINITY) {
            rlimit rl{opt.fileSizeLimit, opt.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &rl);
            signal(SIGXFSZ, SIG_IGN);
        }
        if (opt.memoryLimit != RLIM_INFINITY) {
            rlimit rl{opt.memoryLimit, opt.memoryLimit};
            setrlimit(RLIMIT_AS, &rl);
        }
        Exec(dir, opt.env, opt.wrapper, args, opt.program);
    }
    close(in[0]);
    close(out[1]);

    // Feed the input and collect the output together, so neither pipe fills up.
    RunResult res;
    size_t sent = 0;
    int inFd = in[1];
    fcntl(inFd, F_SETFL, O_NONBLOCK);
    if (input.empty()) close(inFd), inFd = -1;
    signal(SIGPIPE, SIG_IGN);
    int64_t deadline = NowMs() + opt.timeoutMs;
    for (;;) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        int left = static_cast<int>(deadline - NowMs());
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, inFd >= 0 ? 2 : 1, left) < 0 && errno != EINTR) break;
        if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(inFd, input.data() + sent, input.size() - sent);
            if (n > 0) sent += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN) sent = input.size();
            if (sent == input.size()) close(inFd), inFd = -1;
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buf[65536];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            res.out.append(buf, static_cast<size_t>(n));
        }
    }
    if (inFd >= 0) close(inFd);
    close(out[0]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    res.status = NowMs() >= deadline ? -1 : Status(raw);
    res.out = FromProgram(res.out);
    return res;
}

}  // namespace

Running::Running(const std::string& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& env)
    : dir_(dir) {
    const std::vector<std::string> all = Arguments(dir, args);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        Exec(dir, env, {}, all);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    signal(SIGPIPE, SIG_IGN);
}

Running::~Running() {
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        if (DatabaseMode()) After(dir_);
    }
    if (in_ >= 0) close(in_);
    close(out_);
}

void Running::Send(const std::string& typed) {
    SendAll(in_, ToProgram(typed));
}

bool Running::Expect(const std::string& text, int timeoutMs) {
    return Until([&](const std::string& seen) { return seen.find(text) != std::string::npos; },
                 timeoutMs);
}

bool Running::Until(const std::function<bool(const std::string&)>& done, int timeoutMs) {
    int64_t deadline = NowMs() + timeoutMs;
    while (!done(seen_)) {
        int left = static_cast<int>(deadline - NowMs());
        if (left <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return false;  // the program has ended
        raw_.append(buf, static_cast<size_t>(n));
        seen_ = FromProgram(raw_);
    }
    return true;
}

void Running::Kill(int sig) { kill(pid_, sig); }

int Running::Wait(int timeoutMs) {
    if (in_ >= 0) close(in_), in_ = -1;
    int64_t deadline = NowMs() + timeoutMs;
    int raw = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) break;
        if (NowMs() >= deadline) return -1;
        // Keep its output from filling the pipe.
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n > 0) raw_.append(buf, static_cast<size_t>(n));
            else usleep(10000);  // closed: only the end is left to wait for
        }
    }
    // What it wrote just before it ended may still be in the pipe.
    for (;;) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) break;
        raw_.append(buf, static_cast<size_t>(n));
    }
    seen_ = FromProgram(raw_);
    reaped_ = true;
    if (DatabaseMode()) After(dir_);
    return Status(raw);
}

Pty::Pty(const std::string& dir, const std::vector<std::string>& env, bool jobControl,
         const std::vector<std::string>& args, const termios* settings)
    : dir_(dir) {
    const std::vector<std::string> all = Arguments(dir, args);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) std::abort();
    winsize ws{24, 80, 0, 0};
    pid_ = forkpty(&master_, nullptr, settings, &ws);
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
        setenv("TERM", "xterm", 1);
        if (!jobControl) Exec(dir, env, {}, all);
        // Like a shell: the program in its own foreground process group,
        // waited for, its stops not taken for its end.
        pid_t child = fork();
        if (child == 0) {
            setpgid(0, 0);
            while (tcgetpgrp(0) != getpid()) usleep(1000);
            Exec(dir, env, {}, all);
        }
        setpgid(child, child);
        tcsetpgrp(0, child);
        if (write(report[1], &child, sizeof child) != sizeof child) _exit(127);
        int raw = 0;
        while (waitpid(child, &raw, 0) != child) {
        }
        _exit(Status(raw));
    }
    close(report[1]);
    program_ = pid_;
    if (jobControl && read(report[0], &program_, sizeof program_) != sizeof program_) std::abort();
    close(report[0]);
}

Pty::~Pty() {
    if (!reaped_) {
        if (program_ != pid_) kill(program_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        if (DatabaseMode()) After(dir_);
    }
    close(master_);
}

void Pty::Send(const std::string& bytes) {
    SendAll(master_, bytes);
}

bool Pty::Expect(const std::string& text, int timeoutMs) {
    int64_t deadline = NowMs() + timeoutMs;
    while (seen_.find(text) == std::string::npos) {
        int left = static_cast<int>(deadline - NowMs());
        if (left <= 0) return false;
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;  // the program has ended (EIO)
        seen_.append(buf, static_cast<size_t>(n));
    }
    return true;
}

std::string Pty::Drain(int ms) {
    std::string got;
    int64_t deadline = NowMs() + ms;
    for (;;) {
        int left = static_cast<int>(deadline - NowMs());
        if (left <= 0) break;
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    seen_ += got;
    return got;
}

void Pty::Kill(int sig) { kill(pid_, sig); }

int Pty::Wait(int timeoutMs) {
    int64_t deadline = NowMs() + timeoutMs;
    int raw = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) break;
        if (NowMs() >= deadline) return -1;
        Drain(20);  // keep the terminal's buffer from filling up
    }
    Drain(200);  // what it wrote just before it ended
    reaped_ = true;
    if (DatabaseMode()) After(dir_);
    return Status(raw);
}

FileState StateOf(const std::string& path) {
    FileState f;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.inode = st.st_ino;
    f.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    f.bytes = ReadFile(path);
    return f;
}

void Backdate(const std::string& path) {
    timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
}

std::string ForProgram(const std::string& path) {
    if (!UnderWine()) return path;
    std::string w = "Z:" + path;
    for (char& c : w)
        if (c == '/') c = '\\';
    return w;
}

FileState WriteBackdated(const std::string& path, const std::string& bytes) {
    WriteFile(path, bytes);
    Backdate(path);
    return StateOf(path);
}

termios TermiosOf(const Pty& p) {
    termios t{};
    if (tcgetattr(p.master(), &t) != 0) std::abort();
    return t;
}

namespace {

bool AwaitMode(Pty& p, bool extensions, int timeoutMs) {
    int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        termios t = TermiosOf(p);
        if (!(t.c_lflag & ICANON) && bool(t.c_lflag & IEXTEN) == extensions) return true;
        if (NowMs() >= deadline) return false;
        p.Drain(5);
    }
}

}  // namespace

bool AwaitKeyWait(Pty& p, int timeoutMs) { return AwaitMode(p, true, timeoutMs); }

bool AwaitLineEdit(Pty& p, int timeoutMs) { return AwaitMode(p, false, timeoutMs); }

bool Locales::Make(const std::string& charmap, const std::string& set) {
    std::string name = dir_ / ("ru_RU." + set);
    struct stat st;
    if (stat(name.c_str(), &st) == 0) return true;
    std::string cmd = "localedef -c -f '" + charmap + "' -i ru_RU '" + name + "' >/dev/null 2>&1";
    (void)std::system(cmd.c_str());  // warnings make the status non-zero; the folder tells
    return stat(name.c_str(), &st) == 0;
}

Locales& Made() {
    static Locales locales;
    return locales;
}

HeldLock::HeldLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

HeldLock::~HeldLock() {
    if (fd_ >= 0) close(fd_);
}
