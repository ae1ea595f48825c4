// The terminal layer's system side on POSIX: termios, poll, signals,
// terminfo, the locale and iconv.
#include "console/system.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <iterator>
#include <string>
#include <langinfo.h>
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

// How this terminal is cleared, looked up at the first clear.
bool clearKnown = false;
char clearSeq[64];
size_t clearLen = 0;
bool clearFits = true;

int PutClear(int c) {
    if (clearLen < sizeof clearSeq)
        clearSeq[clearLen++] = static_cast<char>(c);
    else
        clearFits = false;
    return c;
}

// The terminal's own clear from its terminfo entry, then its E3, which
// empties the scrollback as well where the terminal has one. None for an
// unset or unknown TERM, or a terminal that cannot clear (dumb).
void LookUpClear(int fd) {
    clearKnown = true;
    int err = 0;
    if (setupterm(nullptr, fd, &err) != 0) return;  // no entry for TERM, or none set
    TERMINAL* term = cur_term;
    char* clear = tigetstr("clear");
    if (clear && clear != reinterpret_cast<char*>(-1)) {
        tputs(clear, 1, PutClear);  // with the entry's padding, if any
        char* scrollback = tigetstr("E3");
        if (scrollback && scrollback != reinterpret_cast<char*>(-1)) tputs(scrollback, 1, PutClear);
    }
    if (!clearFits) clearLen = 0;
    del_curterm(term);
}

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
    signal(SIGTSTP, OnStop);
    tcsetattr(keyIn, TCSANOW, &raw);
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
    if (!clearKnown) LookUpClear(fd);
    // No escape bytes for a terminal that has no use for them: a form
    // feed, as when output is not a terminal.
    if (clearLen > 0)
        WriteOutput(fd, clearSeq, clearLen);
    else
        WriteOutput(fd, "\f", 1);
}

namespace {

// The signals that must find the terminal put back, and what they did
// before the program took them.
const int kSigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
using Before = struct sigaction[std::size(kSigs)];

// Sets the terminal in to mode for a while: put back if the program is
// ended or stopped meanwhile; a signal the program was started to
// ignore stays ignored. False, and nothing changed, when in is no
// terminal or will not take the mode.
bool Hold(int in, tcflag_t off, Before& before) {
    keyIn = in;
    if (tcgetattr(in, &saved) != 0) return false;
    raw = saved;
    raw.c_lflag &= ~off;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    for (size_t i = 0; i < std::size(kSigs); ++i) {
        struct sigaction act = {};
        act.sa_handler = kSigs[i] == SIGTSTP ? OnStop : OnSignal;
        act.sa_flags = kSigs[i] == SIGTSTP ? 0 : SA_RESETHAND;
        sigemptyset(&act.sa_mask);
        sigaction(kSigs[i], nullptr, &before[i]);
        if (before[i].sa_handler != SIG_IGN) sigaction(kSigs[i], &act, nullptr);
    }
    if (tcsetattr(in, TCSANOW, &raw) == 0) return true;
    for (size_t i = 0; i < std::size(kSigs); ++i) sigaction(kSigs[i], &before[i], nullptr);
    return false;
}

void Unhold(int in, Before& before) {
    while (tcsetattr(in, TCSANOW, &saved) != 0 && errno == EINTR) {
    }
    for (size_t i = 0; i < std::size(kSigs); ++i) sigaction(kSigs[i], &before[i], nullptr);
}

}  // namespace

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

const int kQuotaExceeded = EDQUOT;

const char* ErrorText(int err) {
    return std::strerror(err);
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
