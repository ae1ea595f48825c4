#include "console/terminal.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "console/system.h"

namespace {

// The layer's own state. It is private to this file: the rest of the
// program sees only the functions of the header.
struct State {
    int in = 0;
    int out = 1;
    bool inTty = false;
    bool outTty = false;

    bool utf8 = true;               // terminal character set
    Converter* fromUtf8 = nullptr;  // program texts -> terminal
    Converter* toCp866 = nullptr;   // typed words -> code page 866
    char glyph[256][4];             // code page 866 -> terminal
    unsigned char glyphLen[256];

    char obuf[1 << 16];
    size_t olen = 0;

    char ibuf[1 << 16];
    size_t ipos = 0;
    size_t ilen = 0;
    bool eof = false;
};

State s;

// Character-set names compare without regard to letter case.
bool SameName(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 'a' + 'A') : *a;
        char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 'a' + 'A') : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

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
    size_t n = ReadInput(s.in, s.ibuf, sizeof s.ibuf);
    if (n == 0) {  // end of input, or a terminal that has gone away
        s.eof = true;
        return false;
    }
    s.ipos = 0;
    s.ilen = n;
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

// Program texts on a terminal that is not UTF-8; kept out of Text so
// that the common path stays small enough to inline.
[[gnu::noinline]] void TextConverted(std::string_view text) {
    const char* ip = text.data();
    size_t n = text.size();
    ResetConverter(s.fromUtf8);
    while (n > 0) {
        char buf[256];
        char* op = buf;
        size_t ol = sizeof buf;
        int r = Convert(s.fromUtf8, ip, n, op, ol);
        Put(buf, static_cast<size_t>(op - buf));
        if (r != 0 && r != E2BIG) {  // not in the terminal's set
            Put("?", 1);
            ++ip, --n;
            while (n > 0 && (*ip & 0xC0) == 0x80) ++ip, --n;
        }
    }
}

}  // namespace

void UseCharset(const char* codeset) {
    CloseConverter(s.fromUtf8);
    CloseConverter(s.toCp866);
    s.fromUtf8 = s.toCp866 = nullptr;

    Converter* glyphs = OpenConverter(codeset, "CP866");
    Converter* typed = OpenConverter("CP866", codeset);
    if (!glyphs || !typed) {
        CloseConverter(glyphs);
        CloseConverter(typed);
        codeset = "UTF-8";
        glyphs = OpenConverter(codeset, "CP866");
        typed = OpenConverter("CP866", codeset);
    }
    s.utf8 = SameName(codeset, "UTF-8") || SameName(codeset, "UTF8");
    s.toCp866 = typed;
    if (!s.utf8) s.fromUtf8 = OpenConverter(codeset, "UTF-8");

    for (int b = 0; b < 256; ++b) {
        s.glyph[b][0] = '?';
        s.glyphLen[b] = 1;
        if (b < 0x20 || b == 0x7F) continue;  // control bytes never reach the terminal
        const char in[1] = {static_cast<char>(b)};
        const char* ip = in;
        size_t il = 1;
        char* op = s.glyph[b];
        size_t ol = sizeof s.glyph[b];
        ResetConverter(glyphs);
        if (Convert(glyphs, ip, il, op, ol) == 0 && il == 0)
            s.glyphLen[b] = static_cast<unsigned char>(op - s.glyph[b]);
        else
            s.glyph[b][0] = '?', s.glyphLen[b] = 1;
    }
    CloseConverter(glyphs);
}

void Init() {
    StartProcess();
    UseCharset(LocaleCharset());
    Attach(0, 1);
}

void Attach(int in, int out) {
    s.in = in;
    s.out = out;
    s.inTty = IsConsole(in);
    s.outTty = IsConsole(out);
    s.olen = s.ipos = s.ilen = 0;
    s.eof = false;
}

void Text(std::string_view text) {
    if (s.utf8)
        Put(text.data(), text.size());
    else
        TextConverted(text);
}

void TextAsIs(std::string_view text) {
    Put(text.data(), text.size());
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
    if (s.outTty) {
        Flush();
        ClearConsole(s.out);
    } else {
        Put("\f", 1);
    }
}

void Flush() {
    size_t n = s.olen;
    s.olen = 0;
    // A screen that is gone loses the rest; the data file does not depend on it.
    if (n > 0) WriteOutput(s.out, s.obuf, n);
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
    if (!digitsOnly || !digits) {
        DropLine(c);
        return Read::Bad;
    }
    if (v > (neg ? 2147483648 : 2147483647)) {
        DropLine(c);
        return Read::OutOfRange;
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
    const char* ip = word;
    char* op = out;
    size_t ol = cap - 1;
    ResetConverter(s.toCp866);
    while (len > 0 && ol > 0) {
        int r = Convert(s.toCp866, ip, len, op, ol);
        if (r == 0 || r == E2BIG) break;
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
    if (s.inTty) WaitForKey(s.in, s.utf8);
}

void Quit() {
    if (s.outTty) Put("\n", 1);
    Flush();
    std::exit(0);
}
