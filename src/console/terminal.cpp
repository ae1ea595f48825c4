// How the terminal layer buffers output, reads answers and converts between character sets.
#include "console/terminal.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <array>
#include <bit>
#include <cstring>

#include "text/cp866.h"
#include "console/cyrillic.h"
#include "os/terminal.h"

// What keeps a function out of line, as each compiler spells it.
#if defined(_MSC_VER) && !defined(__clang__)
#define NOINLINE __declspec(noinline)
#else
#define NOINLINE [[gnu::noinline]]
#endif

namespace {

// The layer's own state. It is private to this file: the rest of the
// program sees only the functions of the header.
struct State {
    int in = 0;
    int out = 1;
    bool inTty = false;
    bool outTty = false;

    // The terminal's character set: UTF-8, code page 866 and the other
    // Cyrillic sets of cyrillic.h through the program's own tables, any
    // other through the system's conversions.
    enum class Set { Utf8, Cp866, Bytes, Other } set = Set::Utf8;
    bool utf8 = true;               // set == Utf8, for the common path
    const ByteSet* bytes = nullptr;  // Bytes only
    char typed[256];                 // Bytes: the code page 866 byte of each typed byte
    Converter* toTerm = nullptr;    // UTF-8 -> terminal, Other only
    Converter* fromTerm = nullptr;  // terminal -> UTF-8, Other only
    GlyphTable glyphs;              // code page 866 -> terminal

    // The program's own texts in the terminal's set when it is not UTF-8,
    // each converted once: where it lives and how long, then its bytes as
    // written and as shown, kept in saidBytes.
    struct Said {
        const char* text = nullptr;
        uint32_t len = 0;
        uint32_t at = 0;
        uint32_t shown = 0;
    };
    Said said[256];  // open addressing, never more than half full
    size_t saidCount = 0;
    char saidBytes[1 << 15];
    size_t saidUsed = 0;

    char obuf[1 << 16];
    size_t olen = 0;

    char ibuf[1 << 16];
    size_t ipos = 0;
    size_t ilen = 0;
    bool eof = false;
};

State s;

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

// Makes sure unread input is buffered; false at end of input.
bool Fill() {
    if (s.ipos < s.ilen) return true;
    if (s.eof) return false;
    size_t n;
    if (s.inTty && s.outTty) {
        // The editor puts out what is waiting, and knows the line that
        // the answer follows, to show it again after a stop.
        n = ReadTyped(s.in, s.out, std::string_view(s.obuf, s.olen), s.utf8, s.ibuf, sizeof s.ibuf);
        s.olen = 0;
    } else {
        Flush();
        n = ReadInput(s.in, s.ibuf, sizeof s.ibuf);
    }
    if (n == 0) {  // end of input, or a terminal that has gone away
        s.eof = true;
        return false;
    }
    s.ipos = 0;
    s.ilen = n;
    return true;
}

// Before a word is read: what the program has written goes out. At a
// terminal it waits for the read (Fill), which gives it to the line editor.
void BeforeRead() {
    if (!s.inTty || !s.outTty) Flush();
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

// Converts a program text from UTF-8 to the terminal's set, which is not
// UTF-8, handing the result to out piece by piece; "?" for a character
// the set lacks.
template <class Out>
void ConvertText(std::string_view text, Out out) {
    const char* ip = text.data();
    size_t n = text.size();
    if (s.set == State::Set::Cp866 || s.set == State::Set::Bytes) {
        while (n > 0) {
            size_t len;
            char32_t u = NextUtf8(ip, n, len);
            int b = u == char32_t(-1)                ? -1
                    : s.set == State::Set::Cp866 ? ToCp866(u)
                                                 : ToByteSet(*s.bytes, u);
            char c = b < 0 ? '?' : static_cast<char>(b);
            out(&c, 1);
            ip += len, n -= len;
        }
        return;
    }
    ResetConverter(s.toTerm);
    while (n > 0) {
        char buf[256];
        char* op = buf;
        size_t ol = sizeof buf;
        int r = Convert(s.toTerm, ip, n, op, ol);
        out(buf, static_cast<size_t>(op - buf));
        if (r != 0 && r != E2BIG) {  // not in the terminal's set
            out("?", 1);
            size_t len;
            NextUtf8(ip, n, len);
            ip += len, n -= len;
        }
    }
}

bool SameBytes(const char* a, const char* b, size_t n) {
    if (n < 16 || n > 64) return std::memcmp(a, b, n) == 0;
    // The labels of the screens: fixed 16-byte compares, as Put copies.
    for (size_t i = 0; i + 16 < n; i += 16)
        if (std::memcmp(a + i, b + i, 16) != 0) return false;
    return std::memcmp(a + n - 16, b + n - 16, 16) == 0;
}

// Program texts on a terminal that is not UTF-8: each is converted the
// first time it is written and then taken from saidBytes. Kept out of
// Text so that the common path stays small enough to inline.
NOINLINE void TextConverted(std::string_view text) {
    const size_t n = text.size();
    if (n > 1024) {  // not a label or a message: converted as it comes
        ConvertText(text, Put);
        return;
    }
    const size_t slots = std::size(s.said);
    uintptr_t p = reinterpret_cast<uintptr_t>(text.data());
    size_t i = ((p >> 3) ^ (p >> 11) ^ n) % slots;
    for (; s.said[i].text; i = (i + 1) % slots) {
        const State::Said& e = s.said[i];
        if (e.text != text.data() || e.len != n) continue;
        // The same place and the same bytes: a text is never taken for
        // another, even one written later in the same place.
        if (SameBytes(text.data(), s.saidBytes + e.at, n)) {
            Put(s.saidBytes + e.at + n, e.shown);
            return;
        }
        break;  // changed in place: converted again into its slot
    }
    // Room for a new slot, and for the text and up to 4 bytes a byte of
    // it as shown; else everything is converted afresh.
    bool fresh = !s.said[i].text;
    if ((fresh && s.saidCount >= slots / 2) || s.saidUsed + 5 * n > sizeof s.saidBytes) {
        for (State::Said& old : s.said) old = State::Said{};
        s.saidCount = s.saidUsed = 0;
        i = ((p >> 3) ^ (p >> 11) ^ n) % slots;
        fresh = true;
    }
    char* at = s.saidBytes + s.saidUsed;
    const size_t room = sizeof s.saidBytes - s.saidUsed - n;
    std::memcpy(at, text.data(), n);
    size_t shown = 0;
    ConvertText(text, [&](const char* q, size_t k) {
        if (shown + k <= room) std::memcpy(at + n + shown, q, k);
        shown += k;
    });
    if (shown > room) {  // a set that writes more than that: not kept
        ConvertText(text, Put);
        return;
    }
    State::Said& e = s.said[i];
    s.saidCount += fresh;
    e = {text.data(), static_cast<uint32_t>(n), static_cast<uint32_t>(s.saidUsed),
         static_cast<uint32_t>(shown)};
    s.saidUsed += n + shown;
    Put(at + n, shown);
}

}  // namespace

bool UseCharset(const char* codeset) {
    CloseConverter(s.toTerm);
    CloseConverter(s.fromTerm);
    s.toTerm = s.fromTerm = nullptr;
    s.bytes = nullptr;
    for (State::Said& e : s.said) e = State::Said{};
    s.saidCount = s.saidUsed = 0;

    bool known = true;
    const ByteSet* bytes = FindByteSet(codeset);
    if (SameSet(codeset, "UTF-8")) {
        s.set = State::Set::Utf8;
    } else if (SameSet(codeset, "CP866") || SameSet(codeset, "IBM866") ||
               SameSet(codeset, "866") || SameSet(codeset, "CSIBM866")) {
        s.set = State::Set::Cp866;
    } else if (bytes) {
        s.set = State::Set::Bytes;
        s.bytes = bytes;
        for (int b = 0; b < 256; ++b) {
            char32_t u = FromByteSet(*s.bytes, static_cast<unsigned char>(b));
            s.typed[b] = Cp866Near(u);
        }
    } else {
        s.toTerm = OpenConverter(codeset, "UTF-8");
        s.fromTerm = OpenConverter("UTF-8", codeset);
        s.set = State::Set::Other;
        if (!s.toTerm || !s.fromTerm) {
            CloseConverter(s.toTerm);
            CloseConverter(s.fromTerm);
            s.toTerm = s.fromTerm = nullptr;
            s.set = State::Set::Utf8;
            known = false;
        }
    }
    s.utf8 = s.set == State::Set::Utf8;

    for (int b = 0; b < 256; ++b) {
        char* g = s.glyphs.bytes[b];
        unsigned char& glyphLen = s.glyphs.len[b];
        g[0] = '?';
        glyphLen = 1;
        if (b < 0x20 || b == 0x7F) continue;  // control bytes never reach the terminal
        if (s.set == State::Set::Cp866) {
            g[0] = static_cast<char>(b);
            continue;
        }
        if (s.set == State::Set::Bytes) {
            int t = ToByteSet(*s.bytes, FromCp866(static_cast<unsigned char>(b)));
            if (t >= 0) g[0] = static_cast<char>(t);
            continue;
        }
        char utf[4];
        size_t len = PutUtf8(FromCp866(static_cast<unsigned char>(b)), utf);
        if (s.set == State::Set::Utf8) {
            std::memcpy(g, utf, len);
            glyphLen = static_cast<unsigned char>(len);
            continue;
        }
        const char* ip = utf;
        char* op = g;
        size_t ol = sizeof s.glyphs.bytes[b];
        ResetConverter(s.toTerm);
        if (Convert(s.toTerm, ip, len, op, ol) == 0 && len == 0)
            glyphLen = static_cast<unsigned char>(op - g);
        else
            g[0] = '?', glyphLen = 1;
    }
    return known;
}

void Init() {
    StartProcess();
    const char* codeset = LocaleCharset();
    bool known = UseCharset(codeset);
    Attach(0, 1);
    if (!known) {
        // Said once, and left on screen until a key is pressed.
        Text("Кодировка терминала ");
        TextAsIs(codeset);
        Line(" не поддерживается: тексты выводятся в UTF-8");
        PressAnyKey();
    }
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

void ArgumentText(std::string_view text) {
    if (kArgumentsUtf8)
        Text(text);
    else
        TextAsIs(text);
}

void Line(std::string_view text) {
    Text(text);
    Put("\n", 1);
}

char* Room(size_t n) {
    if (n > sizeof s.obuf - s.olen) Flush();
    return s.obuf + s.olen;
}

char* Room(size_t n, char*& end) {
    end = s.obuf + sizeof s.obuf;
    return Room(n);
}

void Wrote(const char* end) {
    s.olen = static_cast<size_t>(end - s.obuf);
}

size_t Local(std::string_view text, char* out, size_t cap) {
    // Written as Text writes it, then taken back out of the buffer: what
    // a screen built in place shows is what Text would have shown.
    if (4 * text.size() + 16 > sizeof s.obuf - s.olen) Flush();
    size_t at = s.olen;
    Text(text);
    size_t n = s.olen - at < cap ? s.olen - at : cap;
    std::memcpy(out, s.obuf + at, n);
    s.olen = at;
    return n;
}

const GlyphTable& CurrentGlyphs() {
    return s.glyphs;
}

size_t ToTerminal(const char* field, size_t width, char* out) {
    return static_cast<size_t>(Glyphs(out, field, width, s.glyphs) - out);
}

void Row(std::string_view label, const char* field, size_t width) {
    Text(label);
    Wrote(Glyphs(Room(4 * width + 1), field, width, s.glyphs));
    Put("\n", 1);
}

void Row(std::string_view label, int32_t n) {
    Text(label);
    Wrote(Decimal(Room(16), n));
    Put("\n", 1);
}

int Width() {
    return s.outTty ? ConsoleWidth(s.out) : 0;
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
    BeforeRead();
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
    BeforeRead();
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
    char* op = out;
    char* end = out + cap - 1;
    // UTF-8 of the word, to code page 866, up to a full field.
    auto take = [&](const char* u, size_t n) {
        while (n > 0 && op < end) {
            size_t l;
            char32_t c = NextUtf8(u, n, l);
            // A mark typed apart from its letter goes with the letter before.
            int marked = op > out ? Cp866Marked(static_cast<unsigned char>(op[-1]), c) : -1;
            if (marked >= 0)
                op[-1] = static_cast<char>(marked);
            else
                *op++ = Cp866Near(c);
            u += l, n -= l;
        }
    };
    if (s.set == State::Set::Cp866) {
        size_t n = len < cap - 1 ? len : cap - 1;
        std::memcpy(out, word, n);
        op = out + n;
    } else if (s.set == State::Set::Bytes) {
        size_t n = len < cap - 1 ? len : cap - 1;
        for (size_t i = 0; i < n; ++i) out[i] = s.typed[static_cast<unsigned char>(word[i])];
        op = out + n;
    } else if (s.set == State::Set::Utf8) {
        take(word, len);
    } else {
        ResetConverter(s.fromTerm);
        while (len > 0 && op < end) {
            char buf[256];
            char* bp = buf;
            size_t bl = sizeof buf;
            int r = Convert(s.fromTerm, word, len, bp, bl);
            take(buf, static_cast<size_t>(bp - buf));
            if (r != 0 && r != E2BIG && op < end) {  // not valid in the terminal's set
                *op++ = '?';
                ++word, --len;
            }
        }
    }
    // A typed zero byte would end the field early.
    for (char* p = out; p < op; ++p)
        if (*p == 0) *p = '?';
}

void WaitKey() {
    Flush();
    if (s.inTty) WaitForKey(s.in, s.utf8);
}

void PressAnyKey() {
    Text("Нажмите любую клавишу");
    WaitKey();
}

bool ReadPassword(std::string& password) {
    if (!s.inTty) {
        Flush();
        return false;
    }
    // The prompt goes out once the typing is hidden: a password typed as
    // soon as it shows is never echoed.
    bool ok = ReadHidden(s.in, password, [] { Flush(); });
    Flush();
    Line("");  // the Enter was not shown either
    Flush();
    return ok;
}

void KeepOnScreen() {
    Flush();
    if (!s.inTty || !AloneOnConsole()) return;
    Text("Нажмите любую клавишу");
    Flush();
    WaitForKey(s.in, s.utf8);
}

void Quit() {
    if (s.outTty) Put("\n", 1);
    Flush();
    std::exit(0);
}
