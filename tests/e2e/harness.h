// Runs the built program for end-to-end tests: in a temporary folder,
// with scripted input through a pipe or with a pseudo-terminal.
//
// The program is this build's, or the one the environment variable
// PROKAT_EXE names. A Windows one (".exe") runs under Wine, in $WINEPREFIX
// or else the Wine folder beside it; its input and output are then code
// page 866 with CR LF line ends, as on Windows, and RunProkat converts,
// so that the same transcripts hold for both. Tests that need what only a
// POSIX system has (a pseudo-terminal, strace, a file size limit, another
// user, flock) have names that begin with "Posix" and are left out there.
//
// With PROKAT_E2E_DATABASE=1 the same transcripts run against the
// database mode: each folder's inventory lives in a database of its own
// on the test server (testdb.h), seeded from the folder's texnika.txt
// before each run of the program, which gets --database, and written back
// into texnika.txt after it when the table changed, so that the checks
// of the file hold for the table. A folder without texnika.txt stands for
// a new, empty database. The tests that are the data file's own (its
// lock, its folder, its faults) are left out there by name.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A fresh folder under /tmp, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
// Names in the folder, sorted, "." and ".." left out (and, in the
// database mode, the program's state folder that the harness gives it).
std::vector<std::string> List(const std::string& dir);

// The 96-byte image of a record; text fields are code page 866 bytes and
// the rest of every field is zero.
std::string Record(const std::string& name, const std::string& country, int32_t year,
                   const std::string& marka, const std::string& model, int32_t countRent);

// Whether the program under test is the Windows one, run under Wine.
bool UnderWine();
// The folder of the program under test.
std::string ProgramFolder();
// A path as the program under test names it: Wine's drive Z: is the
// whole file system.
std::string ForProgram(const std::string& path);
// Whether the program runs against the test server's databases
// (PROKAT_E2E_DATABASE).
bool DatabaseMode();
// Converts all of text between character sets with iconv; false when
// some of it has no place in the other one.
bool Iconv(const char* to, const char* from, const std::string& text, std::string& out);
// What the test types, in UTF-8, as the program takes it: code page 866
// under Wine.
std::string ToProgram(const std::string& typed);
// What the program wrote, as the tests compare it: UTF-8 with newlines.
// Under Wine a newline without its CR shows as "<LF without CR>".
std::string FromProgram(const std::string& written);

struct RunOptions {
    bool bytes = false;  // input goes to the program byte for byte, unconverted also under Wine
    rlim_t fileSizeLimit = RLIM_INFINITY;  // RLIMIT_FSIZE; SIGXFSZ is then ignored
    rlim_t memoryLimit = RLIM_INFINITY;    // RLIMIT_AS, bytes of address space
    std::vector<std::string> env;          // extra NAME=value, after LC_ALL=C.UTF-8
    std::vector<std::string> wrapper;      // a command the program runs under (strace ...)
    std::vector<std::string> args;         // the program's arguments
    std::string program;                   // another copy of the program than the one under test
    int timeoutMs = 20000;
};

struct RunResult {
    std::string out;  // standard output and standard error, as written
    int status = -1;  // exit status, 128 + signal when killed, -1 on timeout
};

// Runs the program in dir with input on its standard input (a pipe),
// until it ends.
RunResult RunProkat(const std::string& dir, const std::string& input, const RunOptions& opt = {});

// The program left running in dir, its input and output on pipes, for
// what must happen while it runs (a second copy started beside it).
// Input and output are converted as RunProkat converts them.
class Running {
public:
    explicit Running(const std::string& dir, const std::vector<std::string>& args = {},
                     const std::vector<std::string>& env = {});
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    void Send(const std::string& typed);
    // Reads until the output seen so far contains text; false on timeout.
    bool Expect(const std::string& text, int timeoutMs = 10000);
    // Reads until done(the output seen so far); false on timeout.
    bool Until(const std::function<bool(const std::string&)>& done, int timeoutMs = 10000);
    const std::string& Seen() const { return seen_; }
    void Kill(int sig);
    // Ends its input and waits for the end; exit status, or 128 + signal,
    // -1 on timeout.
    int Wait(int timeoutMs = 10000);

private:
    std::string dir_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string raw_;
    std::string seen_;
};

// The program on a pseudo-terminal of 80x24.
class Pty {
public:
    // With jobControl, as under an interactive shell: the program runs in
    // a process group of its own in the terminal's foreground, under a
    // parent that waits for it, so that Ctrl+Z really stops it; program()
    // is its process id, pid() the parent's. settings: the terminal's,
    // from the start, in place of a fresh pseudo-terminal's.
    explicit Pty(const std::string& dir, const std::vector<std::string>& env = {},
                 bool jobControl = false, const std::vector<std::string>& args = {},
                 const termios* settings = nullptr);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    void Send(const std::string& bytes);
    // Reads until the output seen so far contains text; false on timeout.
    bool Expect(const std::string& text, int timeoutMs = 5000);
    // Reads whatever arrives within ms and returns it.
    std::string Drain(int ms);
    // All output read so far.
    const std::string& Seen() const { return seen_; }
    void Kill(int sig);
    // Waits for the end; exit status, or 128 + signal.
    int Wait(int timeoutMs = 5000);
    int master() const { return master_; }
    pid_t pid() const { return pid_; }
    pid_t program() const { return program_; }

private:
    std::string dir_;
    int master_ = -1;
    pid_t pid_ = -1;
    pid_t program_ = -1;
    bool reaped_ = false;
    std::string seen_;
};

// Screen texts of the program, as it writes them.
extern const std::string kMenu;  // the main menu, form feed first

// What shows whether the program rewrote a file: a save replaces the file
// (new inode) and a rewrite in place changes its time; Backdate first so
// that even a rewrite within the clock's granularity shows.
struct FileState {
    bool exists = false;
    ino_t inode = 0;
    int64_t mtimeNs = 0;
    std::string bytes;
    bool operator==(const FileState&) const = default;
};
FileState StateOf(const std::string& path);
// Sets the file's modification time to a day in 2001.
void Backdate(const std::string& path);
// Writes the file with bytes, backdated: its state, to compare with the
// state after a run.
FileState WriteBackdated(const std::string& path, const std::string& bytes);

// The settings of the program's terminal, read on the master side.
termios TermiosOf(const Pty& p);
// Reads the program's output until it has put its terminal into key-wait
// mode (line mode off, the terminal's own extensions still on); false on
// timeout. A key sent before that would meet line mode. Echo is left for
// the tests to see.
bool AwaitKeyWait(Pty& p, int timeoutMs = 5000);
// The same for the line editor's mode, which libedit sets for an answer:
// line mode and the extensions (IEXTEN) off. Keys sent before it would be
// echoed and edited by line mode instead.
bool AwaitLineEdit(Pty& p, int timeoutMs = 5000);
// Locales made for the tests with localedef, in a folder of their own
// that LOCPATH names, kept for the whole run (Made).
class Locales {
public:
    // The locale ru_RU.<set> from the charmap; false when it cannot be made.
    bool Make(const std::string& charmap, const std::string& set);
    std::string path() const { return dir_.path; }
    std::vector<std::string> Env(const std::string& set) const {
        return {"LOCPATH=" + dir_.path, "LC_ALL=ru_RU." + set};
    }

private:
    TempDir dir_;
};
Locales& Made();

// Holds an exclusive flock on path (created if missing) while it lives.
class HeldLock {
public:
    explicit HeldLock(const std::string& path);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};
