#include "console/terminal.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <iterator>
#include <langinfo.h>
#include <poll.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The layer's own state. It is private to this file: the rest of the
// program sees only the functions of the header.
struct State {
    int in = 0;
    int out = 1;
    bool inTty = false;
    bool outTty = false;

    bool utf8 = true;                          // terminal character set
    iconv_t fromUtf8 = iconv_t(-1);            // program texts -> terminal
    iconv_t toCp866 = iconv_t(-1);             // typed words -> code page 866
    char glyph[256][4];                        // code page 866 -> terminal
    unsigned char glyphLen[256];

    char obuf[1 << 16];
    size_t olen = 0;

    char ibuf[1 << 16];
    size_t ipos = 0;
    size_t ilen = 0;
    bool eof = false;

    // The terminal's settings and the key wait's, for its signal handlers.
    struct termios saved;
    struct termios raw;
};

State s;

const char kClearTty[] = "\x1b[H\x1b[2J\x1b[3J";

bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Put when the text does not fit in what is left of the buffer.
void PutFull(const char* p, size_t n) {
    Flush();
    // Too big to buffer: straight out, after what came before.
    while (n > sizeof s.obuf) {
        std::memcpy(s.obuf, p, sizeof s.obuf);
        s.olen = sizeof s.obuf;
        Flush();
        p += sizeof s.obuf;
        n -= sizeof s.obuf;
    }
    std::memcpy(s.obuf, p, n);
    s.olen = n;
}

// Kept small so that it is inlined: a listing makes millions of calls.
inline void Put(const char* p, size_t n) {
    if (n > sizeof s.obuf - s.olen) {
        PutFull(p, n);
        return;
    }
    char* d = s.obuf + s.olen;
    s.olen += n;
    if (n >= 16 && n <= 64) {
        // The labels of the screens: fixed 16-byte copies, the last one
        // overlapping, in place of a call.
        for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(d + i, p + i, 16);
        std::memcpy(d + n - 16, p + n - 16, 16);
        return;
    }
    std::memcpy(d, p, n);
}

inline void PutNumber(int32_t n) {
    if (sizeof s.obuf - s.olen < 11) Flush();  // "-2147483648"
    auto r = std::to_chars(s.obuf + s.olen, s.obuf + sizeof s.obuf, n);
    s.olen = static_cast<size_t>(r.ptr - s.obuf);
}

inline void PutField(const char* field, size_t width) {
    if (width * sizeof s.glyph[0] > sizeof s.obuf - s.olen) Flush();
    s.olen += ToTerminal(field, width, s.obuf + s.olen);
}

// Makes sure unread input is buffered; false at end of input.
bool Fill() {
    if (s.ipos < s.ilen) return true;
    if (s.eof) return false;
    Flush();
    ssize_t n;
    for (;;) {
        n = read(s.in, s.ibuf, sizeof s.ibuf);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) break;
        // Input left in non-blocking mode by whoever started the program:
        // wait for it rather than take the pause for its end.
        pollfd p{s.in, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    }
    if (n <= 0) {  // end of input, or a terminal that has gone away
        s.eof = true;
        return false;
    }
    s.ipos = 0;
    s.ilen = static_cast<size_t>(n);
    return true;
}

int Get() {
    if (!Fill()) return -1;
    return static_cast<unsigned char>(s.ibuf[s.ipos++]);
}

int SkipSpace() {
    int c;
    do c = Get();
    while (c >= 0 && IsSpace(c));
    return c;
}

// Drops what is left of the input line after a word ended by c.
void DropLine(int c) {
    while (c >= 0 && c != '\n') c = Get();
}

void OnSignal(int sig) {
    tcsetattr(s.in, TCSANOW, &s.saved);
    // SA_RESETHAND has put the default action back; it takes effect as
    // soon as this handler returns.
    raise(sig);
}

void OnStop(int) {
    // Ctrl+Z: the shell gets its terminal back as it was, and the wait
    // takes the terminal over again when the program goes on.
    int e = errno;
    tcsetattr(s.in, TCSANOW, &s.saved);
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // the program stops here
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGTSTP, OnStop);
    tcsetattr(s.in, TCSANOW, &s.raw);
    errno = e;
}

// One byte of a key press. Past the first, only a byte that follows
// within a moment: the rest of the same key, never the next one.
bool KeyByte(unsigned char& c, bool first) {
    if (!first) {
        pollfd p{s.in, POLLIN, 0};
        int r;
        do r = poll(&p, 1, 50);
        while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
    }
    ssize_t n;
    do n = read(s.in, &c, 1);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

// Reads one key press: a byte, the rest of its UTF-8 character, or the
// rest of the escape sequence of an arrow or function key.
void ReadKey() {
    unsigned char c;
    if (!KeyByte(c, true)) return;
    if (s.utf8 && c >= 0xC0) {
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

// Program texts on a terminal that is not UTF-8; kept out of Text so
// that the common path stays small enough to inline.
[[gnu::noinline]] void TextConverted(std::string_view text) {
    char* ip = const_cast<char*>(text.data());
    size_t n = text.size();
    iconv(s.fromUtf8, nullptr, nullptr, nullptr, nullptr);
    while (n > 0) {
        char buf[256];
        char* op = buf;
        size_t ol = sizeof buf;
        size_t r = iconv(s.fromUtf8, &ip, &n, &op, &ol);
        Put(buf, static_cast<size_t>(op - buf));
        if (r == size_t(-1) && errno != E2BIG) {  // not in the terminal's set
            Put("?", 1);
            ++ip, --n;
            while (n > 0 && (*ip & 0xC0) == 0x80) ++ip, --n;
        }
    }
}

}  // namespace

void UseCharset(const char* codeset) {
    if (s.fromUtf8 != iconv_t(-1)) iconv_close(s.fromUtf8);
    if (s.toCp866 != iconv_t(-1)) iconv_close(s.toCp866);
    s.fromUtf8 = s.toCp866 = iconv_t(-1);

    iconv_t glyphs = iconv_open(codeset, "CP866");
    iconv_t typed = iconv_open("CP866", codeset);
    if (glyphs == iconv_t(-1) || typed == iconv_t(-1)) {
        if (glyphs != iconv_t(-1)) iconv_close(glyphs);
        if (typed != iconv_t(-1)) iconv_close(typed);
        codeset = "UTF-8";
        glyphs = iconv_open(codeset, "CP866");
        typed = iconv_open("CP866", codeset);
    }
    s.utf8 = strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0;
    s.toCp866 = typed;
    if (!s.utf8) s.fromUtf8 = iconv_open(codeset, "UTF-8");

    for (int b = 0; b < 256; ++b) {
        s.glyph[b][0] = '?';
        s.glyphLen[b] = 1;
        if (b < 0x20 || b == 0x7F) continue;  // control bytes never reach the terminal
        char in[1] = {static_cast<char>(b)};
        char* ip = in;
        size_t il = 1;
        char* op = s.glyph[b];
        size_t ol = sizeof s.glyph[b];
        iconv(glyphs, nullptr, nullptr, nullptr, nullptr);
        if (iconv(glyphs, &ip, &il, &op, &ol) != size_t(-1) && il == 0)
            s.glyphLen[b] = static_cast<unsigned char>(op - s.glyph[b]);
        else
            s.glyph[b][0] = '?', s.glyphLen[b] = 1;
    }
    iconv_close(glyphs);
}

void Init() {
    std::setlocale(LC_ALL, "");
    const char* codeset = nl_langinfo(CODESET);
    // The C locale reports ASCII; a real ASCII terminal is rarer than an
    // unset locale on a UTF-8 one.
    if (!codeset || !*codeset || std::strcmp(codeset, "ANSI_X3.4-1968") == 0)
        codeset = "UTF-8";
    UseCharset(codeset);
    Attach(STDIN_FILENO, STDOUT_FILENO);
}

void Attach(int in, int out) {
    s.in = in;
    s.out = out;
    s.inTty = isatty(in);
    s.outTty = isatty(out);
    s.olen = s.ipos = s.ilen = 0;
    s.eof = false;
}

void Text(std::string_view text) {
    if (s.utf8)
        Put(text.data(), text.size());
    else
        TextConverted(text);
}

void Line(std::string_view text) {
    Text(text);
    Put("\n", 1);
}

size_t ToTerminal(const char* field, size_t width, char* out) {
    char* o = out;
    for (size_t i = 0; i < width && field[i]; ++i) {
        unsigned char b = static_cast<unsigned char>(field[i]);
        // Always 4 bytes, one store; the tail is overwritten by the next
        // glyph or lies within the 4 * width bytes out has.
        std::memcpy(o, s.glyph[b], 4);
        o += s.glyphLen[b];
    }
    return static_cast<size_t>(o - out);
}

void Row(std::string_view label, const char* field, size_t width) {
    Text(label);
    PutField(field, width);
    Put("\n", 1);
}

void Row(std::string_view label, int32_t n) {
    Text(label);
    PutNumber(n);
    Put("\n", 1);
}

void Clear() {
    if (s.outTty)
        Put(kClearTty, sizeof kClearTty - 1);
    else
        Put("\f", 1);
}

void Flush() {
    const char* p = s.obuf;
    size_t n = s.olen;
    s.olen = 0;
    while (n > 0) {
        ssize_t w = write(s.out, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;  // the screen is gone; the data file does not depend on it
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

Read ReadInt(int32_t& n) {
    Flush();
    int c = SkipSpace();
    if (c < 0) return Read::End;
    bool neg = false;
    if (c == '+' || c == '-') {
        neg = c == '-';
        c = Get();
    }
    bool digitsOnly = true;
    bool digits = false;
    int64_t v = 0;
    for (; c >= 0 && !IsSpace(c); c = Get()) {
        if (c < '0' || c > '9') {
            digitsOnly = false;
            continue;
        }
        digits = true;
        if (v <= 2147483648) v = v * 10 + (c - '0');  // stays above the limit once past it
    }
    if (!digitsOnly || !digits || v > (neg ? 2147483648 : 2147483647)) {
        DropLine(c);
        return Read::Bad;
    }
    n = static_cast<int32_t>(neg ? -v : v);
    return Read::Ok;
}

Read ReadWord(char* field, size_t cap) {
    Flush();
    int c = SkipSpace();
    if (c < 0) return Read::End;
    // Up to four terminal bytes a character: enough for cap characters.
    char raw[4 * 32];
    size_t keep = 4 * cap < sizeof raw ? 4 * cap : sizeof raw;
    size_t len = 0;
    for (; c >= 0 && !IsSpace(c); c = Get())
        if (len < keep) raw[len++] = static_cast<char>(c);
    FromTerminal(raw, len, field, cap);
    return Read::Ok;
}

void FromTerminal(const char* word, size_t len, char* out, size_t cap) {
    std::memset(out, 0, cap);
    char* ip = const_cast<char*>(word);
    char* op = out;
    size_t ol = cap - 1;
    iconv(s.toCp866, nullptr, nullptr, nullptr, nullptr);
    while (len > 0 && ol > 0) {
        if (iconv(s.toCp866, &ip, &len, &op, &ol) != size_t(-1) || errno == E2BIG) break;
        if (ol == 0) break;  // the field is full before the bad character
        // Not valid in the terminal's set, or not in code page 866.
        *op++ = '?';
        --ol;
        ++ip, --len;
        if (s.utf8)
            while (len > 0 && (*ip & 0xC0) == 0x80) ++ip, --len;
    }
    // A typed zero byte would end the field early.
    for (char* p = out; p < op; ++p)
        if (*p == 0) *p = '?';
}

void WaitKey() {
    Flush();
    if (!s.inTty) return;
    if (tcgetattr(s.in, &s.saved) != 0) return;
    s.raw = s.saved;
    s.raw.c_lflag &= ~(ICANON | ECHO);
    s.raw.c_cc[VMIN] = 1;
    s.raw.c_cc[VTIME] = 0;

    // Put the terminal back if the program is ended or stopped during the
    // wait; a signal the program was started to ignore stays ignored.
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
    struct sigaction before[std::size(sigs)];
    for (size_t i = 0; i < std::size(sigs); ++i) {
        struct sigaction act = {};
        act.sa_handler = sigs[i] == SIGTSTP ? OnStop : OnSignal;
        act.sa_flags = sigs[i] == SIGTSTP ? 0 : SA_RESETHAND;
        sigemptyset(&act.sa_mask);
        sigaction(sigs[i], nullptr, &before[i]);
        if (before[i].sa_handler != SIG_IGN) sigaction(sigs[i], &act, nullptr);
    }

    if (tcsetattr(s.in, TCSANOW, &s.raw) == 0) {
        ReadKey();
        while (tcsetattr(s.in, TCSANOW, &s.saved) != 0 && errno == EINTR) {
        }
    }

    for (size_t i = 0; i < std::size(sigs); ++i) sigaction(sigs[i], &before[i], nullptr);
}

void Quit() {
    if (s.outTty) Put("\n", 1);
    Flush();
    std::exit(0);
}
