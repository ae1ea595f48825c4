// The terminal layer's system side on POSIX: termios, poll, signals,
// terminfo, the locale and iconv.
#include "os/terminal.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <fcntl.h>
#include <dlfcn.h>
#include <histedit.h>
#include <iconv.h>
#include <iterator>
#include <string>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// Last: it defines a macro for the name of every terminfo capability.
#include <term.h>

namespace {

// libtinfo and libedit are opened the first time a terminal needs them:
// a run whose input or output is a pipe or a file never loads them, nor
// pays for their loading at start-up. Their functions are called through
// these pointers, typed from their own headers.
struct TermLibrary {
    bool tried = false;
    decltype(&::setupterm) setup = nullptr;
    decltype(&::tigetstr) string = nullptr;
    decltype(&::tputs) put = nullptr;
    decltype(&::set_curterm) choose = nullptr;
    decltype(&::del_curterm) forget = nullptr;
};
TermLibrary tinfo;

struct EditLibrary {
    bool tried = false;
    decltype(&::el_init) init = nullptr;
    decltype(&::el_end) end = nullptr;
    decltype(&::el_set) set = nullptr;
    decltype(&::el_gets) gets = nullptr;
    decltype(&::el_wline) wline = nullptr;
    decltype(&::el_cursor) cursor = nullptr;
    decltype(&::el_deletestr) deletestr = nullptr;  // el_wdeletestr is this one, by a macro
    decltype(&::el_resize) resize = nullptr;
};
EditLibrary edit;

// The function name of lib into f; false when it has none.
template <class F>
bool Take(void* lib, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    return f != nullptr;
}

// The libraries by the names their packages install them under. A
// system without them clears with a form feed and reads answers in line
// mode, as on a terminal it does not know.
bool LoadTinfo() {
    if (tinfo.tried) return tinfo.setup != nullptr;
    tinfo.tried = true;
    void* lib = dlopen("libtinfo.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    TermLibrary t = tinfo;
    if (Take(lib, "setupterm", t.setup) && Take(lib, "tigetstr", t.string) && Take(lib, "tputs", t.put) &&
        Take(lib, "set_curterm", t.choose) && Take(lib, "del_curterm", t.forget)) {
        tinfo = t;
        return true;
    }
    dlclose(lib);
    return false;
}

bool LoadEdit() {
    if (edit.tried) return edit.init != nullptr;
    edit.tried = true;
    void* lib = dlopen("libedit.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    EditLibrary e = edit;
    if (Take(lib, "el_init", e.init) && Take(lib, "el_end", e.end) && Take(lib, "el_set", e.set) &&
        Take(lib, "el_gets", e.gets) && Take(lib, "el_wline", e.wline) && Take(lib, "el_cursor", e.cursor) &&
        Take(lib, "el_deletestr", e.deletestr) && Take(lib, "el_resize", e.resize)) {
        edit = e;
        return true;
    }
    dlclose(lib);
    return false;
}

// The terminal as the program found it, recorded once, when it first
// changes its settings: what a signal that ends or stops the program and
// its exit put back, and what the key wait's and the password's modes
// are made from. From the first answer on, the line editor's mode stands
// between the answers too, so that keys typed ahead meet it rather than
// line mode (which would echo them before the editor shows them, and take
// a Ctrl+D for itself); the key wait and the password read go back to it.
struct Held {
    int fd = -1;
    bool taken = false;
    struct termios original;
    struct termios standing;  // between the reads: original, or the editor's
    struct termios now;       // as set last: put back after a stop
};
Held held;

// How this terminal is cleared, and how a line of it from the cursor on,
// looked up at the first use.
struct Seq {
    char bytes[64];
    size_t len = 0;
    bool fits = true;
};
bool seqsKnown = false;
Seq clearSeq;
Seq eolSeq;
Seq* filling = nullptr;

int PutSeq(int c) {
    if (filling->len < sizeof filling->bytes)
        filling->bytes[filling->len++] = static_cast<char>(c);
    else
        filling->fits = false;
    return c;
}

// A capability of the terminfo entry, with its padding; none when the
// terminal lacks it.
void Capability(Seq& seq, const char* name) {
    char* cap = tinfo.string(name);
    if (!cap || cap == reinterpret_cast<char*>(-1)) return;
    filling = &seq;
    tinfo.put(cap, 1, PutSeq);
}

// The terminal's own clear from its terminfo entry, then its E3, which
// empties the scrollback as well where the terminal has one. None for an
// unset or unknown TERM, or a terminal that cannot clear (dumb).
void LookUpSeqs(int fd) {
    seqsKnown = true;
    if (!LoadTinfo()) return;
    int err = 0;
    if (tinfo.setup(nullptr, fd, &err) != 0) return;  // no entry for TERM, or none set
    Capability(clearSeq, "clear");
    if (clearSeq.len > 0) Capability(clearSeq, "E3");
    Capability(eolSeq, "el");
    if (!clearSeq.fits) clearSeq.len = 0;
    if (!eolSeq.fits) eolSeq.len = 0;
    tinfo.forget(tinfo.choose(nullptr));
}

// Set when the program goes on after a stop, or its window changes size,
// for the line editor to show its line again.
volatile sig_atomic_t continued = 0;
volatile sig_atomic_t resized = 0;

void PutBack(const struct termios& mode) {
    while (tcsetattr(held.fd, TCSANOW, &mode) != 0 && errno == EINTR) {
    }
}

void OnSignal(int sig) {
    // SIGABRT too: an abort, whoever calls it, ends with the terminal as
    // it came.
    PutBack(held.original);
    // SA_RESETHAND has put the default action back; it takes effect as
    // soon as this handler returns.
    raise(sig);
}

void OnStop(int) {
    // Ctrl+Z: the shell gets its terminal back as it was; OnContinue
    // takes it over again when the program goes on.
    int e = errno;
    PutBack(held.original);
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // the program stops here
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    struct sigaction act = {};
    act.sa_handler = OnStop;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    sigaction(SIGTSTP, &act, nullptr);
    errno = e;
}

// Going on after any stop, Ctrl+Z or another's SIGSTOP, during which a
// shell may have set the terminal its own way: the program's mode again.
void OnContinue(int) {
    int e = errno;
    PutBack(held.now);
    continued = 1;
    errno = e;
}

void OnResize(int) { resized = 1; }

// The signals that must find the terminal put back, then those that tell
// of a stop's end and of a new window size.
const int kSigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGTSTP, SIGCONT, SIGWINCH};

// All of them blocked, for a change of the settings that their handlers
// must see whole; the mask as it was into was.
void BlockAll(sigset_t& was) {
    sigset_t all;
    sigemptyset(&all);
    for (int sig : kSigs) sigaddset(&all, sig);
    sigprocmask(SIG_BLOCK, &all, &was);
}

void AtExit() {
    if (std::memcmp(&held.now, &held.original, sizeof held.now) != 0) PutBack(held.original);
}

// An exception that nothing catches (memory that could not be had, say)
// ends the program through here: the terminal is put back before the
// abort, whose own handler would do it again, should SIGABRT not reach it.
std::terminate_handler before = nullptr;
[[noreturn]] void OnTerminate() {
    PutBack(held.original);
    if (before) before();  // the C++ library's: it names the exception
    std::abort();
}

// Records the terminal in as it is, once, and takes the signals that must
// find it put back for the rest of the program's life; a signal the
// program was started to ignore stays ignored. False when in is no
// terminal, or not the one recorded.
bool TakeTerminal(int in) {
    if (held.taken) return in == held.fd;
    struct termios t;
    if (tcgetattr(in, &t) != 0) return false;
    sigset_t was;
    BlockAll(was);
    held.fd = in;
    held.original = held.standing = held.now = t;
    held.taken = true;
    for (int sig : kSigs) {
        struct sigaction act = {}, before = {};
        act.sa_handler = sig == SIGTSTP ? OnStop : sig == SIGCONT ? OnContinue : sig == SIGWINCH ? OnResize : OnSignal;
        // The ending ones once; the others for good. Reads and writes
        // go on where they were: the line editor waits in ppoll, which a
        // handled signal always breaks off.
        act.sa_flags = sig == SIGTSTP || sig == SIGCONT || sig == SIGWINCH ? SA_RESTART : SA_RESETHAND;
        sigemptyset(&act.sa_mask);
        sigaction(sig, nullptr, &before);
        if (before.sa_handler != SIG_IGN) sigaction(sig, &act, nullptr);
    }
    std::atexit(AtExit);
    before = std::set_terminate(OnTerminate);
    sigprocmask(SIG_SETMASK, &was, nullptr);
    return true;
}

// Sets the terminal's mode, with the signals blocked so that a stop
// meanwhile comes back to this mode. False when it will not take it.
bool SetMode(const struct termios& mode) {
    sigset_t was;
    BlockAll(was);
    int r;
    while ((r = tcsetattr(held.fd, TCSANOW, &mode)) != 0 && errno == EINTR) {
    }
    if (r == 0) held.now = mode;
    sigprocmask(SIG_SETMASK, &was, nullptr);
    return r == 0;
}

// One byte of a key press. Past the first, only a byte that follows
// within a moment: the rest of the same key, never the next one.
bool KeyByte(int in, unsigned char& c, bool first) {
    if (!first) {
        pollfd p{in, POLLIN, 0};
        int r;
        do r = poll(&p, 1, 50);
        while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
    }
    ssize_t n;
    do n = read(in, &c, 1);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

// Reads one key press: a byte, the rest of its UTF-8 character, or the
// rest of the escape sequence of an arrow or function key.
void ReadKey(int in, bool utf8) {
    unsigned char c;
    if (!KeyByte(in, c, true)) return;
    if (utf8 && c >= 0xC0) {
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        while (more-- > 0 && KeyByte(in, c, false)) {
        }
    } else if (c == 0x1B && KeyByte(in, c, false)) {
        if (c == '[')  // parameters, then a final byte from @ to ~
            while (KeyByte(in, c, false) && (c < 0x40 || c > 0x7E)) {
            }
        else if (c == 'O')
            KeyByte(in, c, false);
    }
}

}  // namespace

void StartProcess() {
    // Started with a standard descriptor closed, the next file opened
    // would take its number: the lock or the data file would become the
    // program's input or screen. /dev/null takes it first.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int null = open("/dev/null", O_RDWR);
        if (null != fd) std::_Exit(1);  // nothing to tell it on, and nothing is touched yet
    }
    // Past a file size limit a save fails and says so, instead of the
    // program being killed.
    signal(SIGXFSZ, SIG_IGN);
    // A screen that goes away (a pipe whose reader ended) only loses its
    // text; the program goes on with its input and its saves.
    signal(SIGPIPE, SIG_IGN);
}

void Arguments(int&, char**&) {}

const char* Environment(const char* name) { return std::getenv(name); }

const bool kArgumentsUtf8 = false;

bool IsConsole(int fd) {
    return isatty(fd) == 1;
}

size_t ReadInput(int fd, char* buf, size_t cap) {
    for (;;) {
        ssize_t n = read(fd, buf, cap);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return 0;  // a terminal that has gone away
        // Input left in non-blocking mode by whoever started the program:
        // wait for it rather than take the pause for its end.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return 0;
    }
}

bool WriteOutput(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return false;
            // Output left in non-blocking mode by whoever started the
            // program: wait until the screen takes more.
            pollfd q{fd, POLLOUT, 0};
            if (poll(&q, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int ConsoleWidth(int fd) {
    winsize w{};
    if (ioctl(fd, TIOCGWINSZ, &w) != 0) return 0;
    return w.ws_col;
}

void ClearConsole(int fd) {
    if (!seqsKnown) LookUpSeqs(fd);
    // No escape bytes for a terminal that has no use for them: a form
    // feed, as when output is not a terminal.
    if (clearSeq.len > 0)
        WriteOutput(fd, clearSeq.bytes, clearSeq.len);
    else
        WriteOutput(fd, "\f", 1);
}

namespace {

// The line editor (libedit), for answers typed at a terminal: made at
// the first of them, for the descriptors it was made for.
struct Editor {
    EditLine* el = nullptr;
    int in = -1;
    int out = -1;
    FILE* inFile = nullptr;
    FILE* outFile = nullptr;
    FILE* errFile = nullptr;
    // The character set it reads in, as the terminal layer takes the
    // terminal's: the locale's own (0), or C.UTF-8 for a locale that
    // says ASCII.
    locale_t locale = locale_t(0);
    bool utf8 = false;
    // On the screen above and before the answer, for showing it again.
    std::string_view above;
    std::string before;
    // What is left of the last line for the next reads.
    std::string line;
    size_t at = 0;
};
Editor ed;

char* EditPrompt(EditLine*) {
    return ed.before.data();
}

// Back from a stop. A shell has written its own lines meanwhile and left
// the cursor at the start of a fresh one; with nothing written, it is
// still on the answer, which is emptied. Either way, from the start of
// that line: the prompt's line again, and the answer so far below it.
// After a change of the window's size the answer's line alone is written
// again, at the new width, where the cursor is.
void Redraw(EditLine* el, bool stopped) {
    WriteOutput(ed.out, "\r", 1);
    WriteOutput(ed.out, eolSeq.bytes, eolSeq.len);
    if (stopped) WriteOutput(ed.out, ed.above.data(), ed.above.size());
    edit.set(el, EL_REFRESH);
}

// libedit's reads: one character, in the set of its locale; 1, 0 at the
// end of input, -1 when it has gone away. A byte that is not one of the
// set is dropped, as libedit's own reads drop it. The signals that ask for
// a redraw are let in only while it waits, so that none comes between
// the look at the flags and the wait, and none in the middle of what
// libedit writes.
int EditChar(EditLine* el, wchar_t* wc) {
    sigset_t later, was;
    sigemptyset(&later);
    for (int sig : {SIGTSTP, SIGCONT, SIGWINCH}) sigaddset(&later, sig);
    sigprocmask(SIG_BLOCK, &later, &was);
    mbstate_t state{};
    int got = -1;
    for (;;) {
        if (continued) {
            continued = 0;
            resized = 0;
            edit.resize(el);
            Redraw(el, true);
        } else if (resized) {
            resized = 0;
            edit.resize(el);
            Redraw(el, false);
        }
        pollfd p{ed.in, POLLIN, 0};
        if (ppoll(&p, 1, nullptr, &was) < 0) {
            if (errno == EINTR) continue;  // a stop, a new size, among others
            break;
        }
        char c;
        ssize_t n = read(ed.in, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            got = n == 0 ? 0 : -1;
            break;
        }
        size_t r = mbrtowc(wc, &c, 1, &state);
        if (r == size_t(-2)) continue;
        if (r == size_t(-1)) {
            state = mbstate_t{};
            continue;
        }
        got = 1;
        break;
    }
    sigprocmask(SIG_SETMASK, &was, nullptr);
    return got;
}

// Ctrl+D: the end of input at an empty answer, as in line mode; within
// one, the character under the cursor goes, as the Delete key does.
unsigned char EndOrDelete(EditLine* el, int) {
    const LineInfoW* li = edit.wline(el);
    if (li->buffer == li->lastchar) return CC_EOF;
    if (li->cursor == li->lastchar) return CC_ERROR;
    edit.cursor(el, 1);
    edit.deletestr(el, 1);
    return CC_REFRESH;
}

void EndEditor() {
    if (ed.el) edit.end(ed.el);
    for (FILE* f : {ed.inFile, ed.outFile, ed.errFile})
        if (f) fclose(f);
    ed.el = nullptr;
    ed.inFile = ed.outFile = ed.errFile = nullptr;
}

FILE* Reopen(int fd, const char* mode) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    FILE* f = fdopen(copy, mode);
    if (!f) close(copy);
    return f;
}

// The editor for in and out, in the terminal's character set; false when
// it cannot be had, and then answers are read in line mode.
bool StartEditor(int in, int out, bool utf8) {
    if (ed.el && ed.in == in && ed.out == out && ed.utf8 == utf8) return true;
    EndEditor();
    if (!LoadEdit()) return false;
    // For the redraw: how a line is emptied.
    if (!seqsKnown) LookUpSeqs(out);
    ed.in = in, ed.out = out, ed.utf8 = utf8;
    if (ed.locale) freelocale(ed.locale);
    ed.locale = locale_t(0);
    const char* codeset = nl_langinfo(CODESET);
    bool localeUtf8 = codeset && std::strcmp(codeset, "UTF-8") == 0;
    if (utf8 != localeUtf8) {
        // The terminal layer takes an unset or C locale for UTF-8; so must
        // the editor, or it would take a Cyrillic letter's two bytes for
        // two characters, or drop them.
        if (!utf8) return false;
        ed.locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
        if (!ed.locale) return false;
    }
    ed.inFile = Reopen(in, "r");
    ed.outFile = Reopen(out, "w");
    // libedit's complaints (a TERM it does not know) are no concern of
    // the operator's: it edits as on a dumb terminal then.
    ed.errFile = std::fopen("/dev/null", "w");
    if (!ed.inFile || !ed.outFile || !ed.errFile) {
        EndEditor();
        return false;
    }
    locale_t before = ed.locale ? uselocale(ed.locale) : locale_t(0);
    ed.el = edit.init("prokat", ed.inFile, ed.outFile, ed.errFile);
    if (before) uselocale(before);
    if (!ed.el) {
        EndEditor();
        return false;
    }
    // Emacs keys, no history (an answer is not a command to repeat, so
    // Up recalls nothing) and no ~/.editrc; the program's own reads, for
    // the redraw after a stop, and its own Ctrl+D.
    bool ok = edit.set(ed.el, EL_EDITOR, "emacs") == 0 && edit.set(ed.el, EL_PROMPT, EditPrompt) == 0 &&
              edit.set(ed.el, EL_GETCFN, EditChar) == 0 &&
              edit.set(ed.el, EL_ADDFN, "prokat-end-or-delete", "End of input, or delete", EndOrDelete) == 0;
    // Home and End as the Linux console, screen and tmux send them, beside
    // the ones libedit knows from terminfo.
    const char* const binds[][2] = {
        {"^D", "prokat-end-or-delete"}, {"\\e[1~", "ed-move-to-beg"}, {"\\e[4~", "ed-move-to-end"},
        {"\\e[7~", "ed-move-to-beg"}, {"\\e[8~", "ed-move-to-end"},
    };
    for (const auto& b : binds) ok = ok && edit.set(ed.el, EL_BIND, b[0], b[1], nullptr) == 0;
    if (!ok) EndEditor();
    return ok;
}

// One line from the editor, with its newline, into ed.line; false at the
// end of input.
bool EditedLine(std::string_view shown) {
    if (!TakeTerminal(ed.in)) return false;  // a terminal that has gone away
    locale_t program = ed.locale ? uselocale(ed.locale) : locale_t(0);
    // Into the editor's mode before the prompt is shown: a key pressed as
    // soon as it is there must meet the editor, not line mode. libedit
    // learns the terminal's settings from it as long as they are line
    // mode's, and keeps them once it is in its own. What it sets becomes
    // the mode between the answers.
    sigset_t was;
    BlockAll(was);
    edit.set(ed.el, EL_PREP_TERM, 1);
    struct termios mode;
    if (tcgetattr(ed.in, &mode) == 0) held.standing = held.now = mode;
    continued = 0;
    resized = 0;
    sigprocmask(SIG_SETMASK, &was, nullptr);

    // The answer follows the last line of what is shown, or, when that
    // has no newline, the rest of it on the same line, which becomes the
    // editor's prompt, so that it counts its columns.
    size_t end = shown.size();
    while (end > 0 && shown[end - 1] != '\n') --end;
    ed.before.assign(shown.substr(end));
    size_t start = end > 0 ? end - 1 : 0;
    while (start > 0 && shown[start - 1] != '\n') --start;
    ed.above = shown.substr(start, end - start);
    // A screen that has gone away loses the text, as at any Flush.
    WriteOutput(ed.out, shown.data(), end);

    int n = 0;
    const char* got = edit.gets(ed.el, &n);
    if (program) uselocale(program);
    // libedit has gone back to line mode; the editor's mode again at once,
    // for what is typed before the next answer.
    SetMode(held.standing);
    ed.above = {};
    if (!got || n <= 0) return false;
    ed.line.assign(got, static_cast<size_t>(n));
    ed.at = 0;
    return true;
}

}  // namespace

size_t ReadTyped(int in, int out, std::string_view shown, bool utf8, char* buf, size_t cap) {
    if (ed.at >= ed.line.size() && StartEditor(in, out, utf8)) {
        if (!EditedLine(shown)) return 0;
    } else {
        // A line longer than buf, or no editor: its rest, or line mode.
        WriteOutput(out, shown.data(), shown.size());
        if (ed.at >= ed.line.size()) return ReadInput(in, buf, cap);
    }
    size_t n = ed.line.size() - ed.at < cap ? ed.line.size() - ed.at : cap;
    std::memcpy(buf, ed.line.data() + ed.at, n);
    ed.at += n;
    return n;
}

void WaitForKey(int in, bool utf8) {
    if (!TakeTerminal(in)) return;
    struct termios key = held.original;
    key.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    key.c_cc[VMIN] = 1;
    key.c_cc[VTIME] = 0;
    if (!SetMode(key)) return;
    ReadKey(in, utf8);
    SetMode(held.standing);
}

bool ReadHidden(int in, std::string& line, void (*shown)()) {
    line.clear();
    if (!TakeTerminal(in)) return false;
    // Line mode, as the terminal came, without the echo.
    struct termios hidden = held.original;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (!SetMode(hidden)) return false;
    shown();
    bool ok = true;
    while (ok) {
        char c;
        ssize_t n = read(in, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') {
            ok = n == 1;
            break;
        }
        line += c;
    }
    SetMode(held.standing);
    return ok;
}

bool AloneOnConsole() {
    // A terminal stays open after the program: its shell, or its window's.
    return false;
}

const char* LocaleCharset() {
    std::setlocale(LC_ALL, "");
    const char* codeset = nl_langinfo(CODESET);
    // The C locale reports ASCII; a real ASCII terminal is rarer than an
    // unset locale on a UTF-8 one.
    if (!codeset || !*codeset || std::strcmp(codeset, "ANSI_X3.4-1968") == 0) return "UTF-8";
    return codeset;
}

Converter* OpenConverter(const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) return nullptr;
    return reinterpret_cast<Converter*>(cd);
}

void CloseConverter(Converter* c) {
    if (c) iconv_close(reinterpret_cast<iconv_t>(c));
}

void ResetConverter(Converter* c) {
    iconv(reinterpret_cast<iconv_t>(c), nullptr, nullptr, nullptr, nullptr);
}

int Convert(Converter* c, const char*& in, size_t& inLeft, char*& out, size_t& outLeft) {
    char* ip = const_cast<char*>(in);
    size_t r = iconv(reinterpret_cast<iconv_t>(c), &ip, &inLeft, &out, &outLeft);
    in = ip;
    if (r != size_t(-1)) return 0;
    return errno;
}
