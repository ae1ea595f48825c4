// The terminal layer's system side on POSIX: termios, poll, signals,
// terminfo, the locale and iconv.
#include "console/system.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <histedit.h>
#include <iconv.h>
#include <iterator>
#include <string>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// Last: it defines a macro for the name of every terminfo capability.
#include <term.h>

namespace {

// The terminal's settings and the key wait's, for its signal handlers.
int keyIn = 0;
struct termios saved;
struct termios raw;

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
    char* cap = tigetstr(name);
    if (!cap || cap == reinterpret_cast<char*>(-1)) return;
    filling = &seq;
    tputs(cap, 1, PutSeq);
}

// The terminal's own clear from its terminfo entry, then its E3, which
// empties the scrollback as well where the terminal has one. None for an
// unset or unknown TERM, or a terminal that cannot clear (dumb).
void LookUpSeqs(int fd) {
    seqsKnown = true;
    int err = 0;
    if (setupterm(nullptr, fd, &err) != 0) return;  // no entry for TERM, or none set
    TERMINAL* term = cur_term;
    Capability(clearSeq, "clear");
    if (clearSeq.len > 0) Capability(clearSeq, "E3");
    Capability(eolSeq, "el");
    if (!clearSeq.fits) clearSeq.len = 0;
    if (!eolSeq.fits) eolSeq.len = 0;
    del_curterm(term);
}

// Set when the program goes on after a stop, for the line editor to
// show its line again.
volatile sig_atomic_t continued = 0;

void OnSignal(int sig) {
    tcsetattr(keyIn, TCSANOW, &saved);
    // SA_RESETHAND has put the default action back; it takes effect as
    // soon as this handler returns.
    raise(sig);
}

void OnStop(int) {
    // Ctrl+Z: the shell gets its terminal back as it was, and the wait
    // takes the terminal over again when the program goes on.
    int e = errno;
    tcsetattr(keyIn, TCSANOW, &saved);
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // the program stops here
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    // Without SA_RESTART, as at first: a read is broken off for the line
    // editor to show its line again.
    struct sigaction act = {};
    act.sa_handler = OnStop;
    sigemptyset(&act.sa_mask);
    sigaction(SIGTSTP, &act, nullptr);
    tcsetattr(keyIn, TCSANOW, &raw);
    continued = 1;
    errno = e;
}

// One byte of a key press. Past the first, only a byte that follows
// within a moment: the rest of the same key, never the next one.
bool KeyByte(unsigned char& c, bool first) {
    if (!first) {
        pollfd p{keyIn, POLLIN, 0};
        int r;
        do r = poll(&p, 1, 50);
        while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
    }
    ssize_t n;
    do n = read(keyIn, &c, 1);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

// Reads one key press: a byte, the rest of its UTF-8 character, or the
// rest of the escape sequence of an arrow or function key.
void ReadKey(bool utf8) {
    unsigned char c;
    if (!KeyByte(c, true)) return;
    if (utf8 && c >= 0xC0) {
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        while (more-- > 0 && KeyByte(c, false)) {
        }
    } else if (c == 0x1B && KeyByte(c, false)) {
        if (c == '[')  // parameters, then a final byte from @ to ~
            while (KeyByte(c, false) && (c < 0x40 || c > 0x7E)) {
            }
        else if (c == 'O')
            KeyByte(c, false);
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

// The signals that must find the terminal put back, and what they did
// before the program took them.
const int kSigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
using Before = struct sigaction[std::size(kSigs)];

// Takes the signals that must find the terminal put back; a signal the
// program was started to ignore stays ignored.
void Catch(Before& before) {
    for (size_t i = 0; i < std::size(kSigs); ++i) {
        struct sigaction act = {};
        act.sa_handler = kSigs[i] == SIGTSTP ? OnStop : OnSignal;
        act.sa_flags = kSigs[i] == SIGTSTP ? 0 : SA_RESETHAND;
        sigemptyset(&act.sa_mask);
        sigaction(kSigs[i], nullptr, &before[i]);
        if (before[i].sa_handler != SIG_IGN) sigaction(kSigs[i], &act, nullptr);
    }
}

void Release(Before& before) {
    for (size_t i = 0; i < std::size(kSigs); ++i) sigaction(kSigs[i], &before[i], nullptr);
}

// Sets the terminal in to mode for a while: put back if the program is
// ended or stopped meanwhile. False, and nothing changed, when in is no
// terminal or will not take the mode.
bool Hold(int in, tcflag_t off, Before& before) {
    keyIn = in;
    if (tcgetattr(in, &saved) != 0) return false;
    raw = saved;
    raw.c_lflag &= ~off;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    Catch(before);
    if (tcsetattr(in, TCSANOW, &raw) == 0) return true;
    Release(before);
    return false;
}

void Unhold(int in, Before& before) {
    while (tcsetattr(in, TCSANOW, &saved) != 0 && errno == EINTR) {
    }
    Release(before);
}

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
void Redraw(EditLine* el) {
    WriteOutput(ed.out, "\r", 1);
    WriteOutput(ed.out, eolSeq.bytes, eolSeq.len);
    WriteOutput(ed.out, ed.above.data(), ed.above.size());
    el_set(el, EL_REFRESH);
}

// libedit's reads: one character, in the set of its locale; 1, 0 at the
// end of input, -1 when it has gone away. A byte that is not one of the
// set is dropped, as libedit's own reads drop it.
int EditChar(EditLine* el, wchar_t* wc) {
    mbstate_t state{};
    for (;;) {
        if (continued) {
            continued = 0;
            Redraw(el);
        }
        char c;
        ssize_t n = read(ed.in, &c, 1);
        if (n < 0 && errno == EINTR) continue;  // a stop, among others
        if (n < 0 && errno == EAGAIN) {
            pollfd p{ed.in, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
            continue;
        }
        if (n <= 0) return n == 0 ? 0 : -1;
        size_t r = mbrtowc(wc, &c, 1, &state);
        if (r == size_t(-2)) continue;
        if (r == size_t(-1)) {
            state = mbstate_t{};
            continue;
        }
        return 1;
    }
}

// Ctrl+D: the end of input at an empty answer, as in line mode; within
// one, the character under the cursor goes, as the Delete key does.
unsigned char EndOrDelete(EditLine* el, int) {
    const LineInfoW* li = el_wline(el);
    if (li->buffer == li->lastchar) return CC_EOF;
    if (li->cursor == li->lastchar) return CC_ERROR;
    el_cursor(el, 1);
    el_wdeletestr(el, 1);
    return CC_REFRESH;
}

void EndEditor() {
    if (ed.el) el_end(ed.el);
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
    ed.el = el_init("prokat", ed.inFile, ed.outFile, ed.errFile);
    if (before) uselocale(before);
    if (!ed.el) {
        EndEditor();
        return false;
    }
    // Emacs keys, no history (an answer is not a command to repeat, so
    // Up recalls nothing) and no ~/.editrc; the program's own reads, for
    // the redraw after a stop, and its own Ctrl+D.
    bool ok = el_set(ed.el, EL_EDITOR, "emacs") == 0 && el_set(ed.el, EL_PROMPT, EditPrompt) == 0 &&
              el_set(ed.el, EL_GETCFN, EditChar) == 0 &&
              el_set(ed.el, EL_ADDFN, "prokat-end-or-delete", "End of input, or delete", EndOrDelete) == 0;
    // Home and End as the Linux console, screen and tmux send them, beside
    // the ones libedit knows from terminfo.
    const char* const binds[][2] = {
        {"^D", "prokat-end-or-delete"}, {"\\e[1~", "ed-move-to-beg"}, {"\\e[4~", "ed-move-to-end"},
        {"\\e[7~", "ed-move-to-beg"}, {"\\e[8~", "ed-move-to-end"},
    };
    for (const auto& b : binds) ok = ok && el_set(ed.el, EL_BIND, b[0], b[1], nullptr) == 0;
    if (!ok) EndEditor();
    return ok;
}

// One line from the editor, with its newline, into ed.line; false at the
// end of input.
bool EditedLine(std::string_view shown) {
    Before before;
    keyIn = ed.in;
    if (tcgetattr(ed.in, &saved) != 0) return false;  // a terminal that has gone away
    raw = saved;
    Catch(before);
    locale_t program = ed.locale ? uselocale(ed.locale) : locale_t(0);
    // Into the editor's mode before the prompt is shown: a key pressed as
    // soon as it is there must meet the editor, not line mode. A stop
    // meanwhile would find no mode to come back to.
    sigset_t stop, was;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_BLOCK, &stop, &was);
    el_set(ed.el, EL_PREP_TERM, 1);
    if (tcgetattr(ed.in, &raw) != 0) raw = saved;
    sigprocmask(SIG_SETMASK, &was, nullptr);
    continued = 0;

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
    const char* got = el_gets(ed.el, &n);
    if (program) uselocale(program);
    Unhold(ed.in, before);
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
    Before before;
    if (!Hold(in, ICANON | ECHO, before)) return;
    ReadKey(utf8);
    Unhold(in, before);
}

bool ReadHidden(int in, std::string& line) {
    Before before;
    line.clear();
    if (!Hold(in, ECHO, before)) return false;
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
    Unhold(in, before);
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
