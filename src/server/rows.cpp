// A record as the database holds it: its fields as UTF-8 and its COPY binary rows.
#include "server/rows.h"

#include <cstring>

#include "text/cp866.h"

namespace {

// Each byte's character as UTF-8, at most 3 bytes (and a fourth, unused,
// so that a character is copied in one step), and its length.
struct Utf8Table {
    char bytes[256][4];
    unsigned char len[256];
    Utf8Table() {
        for (int b = 0; b < 256; ++b)
            len[b] = static_cast<unsigned char>(PutUtf8(FromCp866(static_cast<unsigned char>(b)), bytes[b]));
    }
};
const Utf8Table utf8;

// The code page 866 byte of each character from U+0400 to U+047F, the
// two-byte forms that begin with 0xD0 or 0xD1, in which the Cyrillic
// letters come; 0 for those it lacks.
struct CyrillicTable {
    unsigned char byte[128];
    CyrillicTable() {
        for (int i = 0; i < 128; ++i) {
            int b = ToCp866(0x400 + static_cast<char32_t>(i));
            byte[i] = static_cast<unsigned char>(b < 0 ? 0 : b);
        }
    }
};
const CyrillicTable cyrillic;

// The most a field's text takes as UTF-8.
constexpr size_t kMaxUtf8 = 3;

// Writes the field's text as UTF-8 at out, which has room for width
// characters of kMaxUtf8 bytes and one byte more; where it ends.
char* PutText(const char* field, size_t width, char* out) {
    for (size_t i = 0; i < width && field[i]; ++i) {
        auto b = static_cast<unsigned char>(field[i]);
        std::memcpy(out, utf8.bytes[b], 4);
        out += utf8.len[b];
    }
    return out;
}

void Put32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

uint32_t Get32(const char* p) {
    auto u = [p](int i) { return uint32_t{static_cast<unsigned char>(p[i])}; };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// Eight bytes of text, whatever their alignment.
uint64_t Word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHigh = 0x8080808080808080;

// Whether the eight bytes are ASCII characters, none of them zero.
bool Ascii8(uint64_t w) { return ((w | (w - kOnes)) & kHigh) == 0; }

// Whether the eight bytes are four two-byte forms that begin with 0xD0 or
// 0xD1 (a lead byte, 110100x0, then a continuation byte, 10xxxxxx); the
// first byte is the word's lowest, as texnika.h makes sure.
bool Cyrillic4(uint64_t w) { return (w & 0xC0FEC0FEC0FEC0FE) == 0x80D080D080D080D0; }

// The text into the zero-filled field: TextField's work and result. Runs
// of ASCII or of Cyrillic letters, most of a shop's text, go eight bytes
// at a time; the rest a character at a time.
bool Decode(const char* p, const char* end, char* field, size_t width) {
    bool exact = true;
    char* out = field;
    char* last = field + width;
    while (p < end && out < last) {
        if (end - p >= 8 && last - out >= 4) {
            uint64_t w = Word(p);
            if (Cyrillic4(w)) {
                auto letter = [p](int k) {
                    return cyrillic.byte[(p[2 * k] & 1) << 6 | (p[2 * k + 1] & 0x3F)];
                };
                unsigned char b0 = letter(0), b1 = letter(1), b2 = letter(2), b3 = letter(3);
                if (b0 && b1 && b2 && b3) {
                    out[0] = static_cast<char>(b0);
                    out[1] = static_cast<char>(b1);
                    out[2] = static_cast<char>(b2);
                    out[3] = static_cast<char>(b3);
                    out += 4;
                    p += 8;
                    continue;
                }
            } else if (Ascii8(w) && last - out >= 8) {
                std::memcpy(out, p, 8);
                out += 8;
                p += 8;
                continue;
            }
        }
        auto c = static_cast<unsigned char>(*p);
        if (c - 1u < 0x7Fu) {
            *out++ = static_cast<char>(c);
            ++p;
            continue;
        }
        if (c - 0xD0u < 2u && end - p >= 2) {
            auto d = static_cast<unsigned char>(p[1]);
            unsigned char b = cyrillic.byte[(c & 1) << 6 | (d & 0x3F)];
            if ((d & 0xC0) == 0x80 && b) {
                *out++ = static_cast<char>(b);
                p += 2;
                continue;
            }
        }
        size_t len;
        char32_t u = NextUtf8(p, static_cast<size_t>(end - p), len);
        if (u == 0) return false;
        // A mark written apart from its letter (decomposed text) goes
        // with the letter before it.
        int marked = out > field ? Cp866Marked(static_cast<unsigned char>(out[-1]), u) : -1;
        if (marked >= 0) {
            out[-1] = static_cast<char>(marked);
            exact = false;
            p += len;
            continue;
        }
        int b = u == static_cast<char32_t>(-1) ? -1 : ToCp866(u);
        if (b < 0) {
            exact = false;
            b = static_cast<unsigned char>(Cp866Near(u));
        }
        *out++ = static_cast<char>(b);
        p += len;
    }
    return exact && p == end;
}

// The next field of a COPY binary row at p, before end: its bytes, after
// their length. False when the row ends first, or for a null (length -1),
// which is no value the table holds.
bool Field(const char*& p, const char* end, const char*& at, size_t& len) {
    if (end - p < 4) return false;
    len = Get32(p);
    p += 4;
    if (len > static_cast<size_t>(end - p)) return false;
    at = p;
    p += len;
    return true;
}

// The next field as a big-endian integer of size bytes.
bool Int(const char*& p, const char* end, size_t size, uint64_t& v) {
    const char* at;
    size_t len;
    if (!Field(p, end, at, len) || len != size) return false;
    v = 0;
    for (size_t i = 0; i < size; ++i) v = v << 8 | static_cast<unsigned char>(at[i]);
    return true;
}

}  // namespace

void FieldText(const char* field, size_t width, std::string& out) {
    size_t at = out.size();
    out.resize(at + width * kMaxUtf8 + 1);  // PutText copies a character's 4 bytes
    out.resize(static_cast<size_t>(PutText(field, width, out.data() + at) - out.data()));
}

std::string FieldString(const char* field, size_t width) {
    std::string s;
    FieldText(field, width, s);
    return s;
}

bool TextField(std::string_view text, char* field, size_t width) {
    std::memset(field, 0, width);
    return Decode(text.data(), text.data() + text.size(), field, width);
}

void CopyRow(const Texnika& t, std::string& out) {
    // The row written in place: its count, and each field's length before
    // its bytes, put in once the text is written.
    constexpr size_t kMaxRow = 2 + 6 * 4 + 2 * 4 +
                               (sizeof t.Name + sizeof t.Country + sizeof t.Marka + sizeof t.Model) * kMaxUtf8 + 1;
    size_t at = out.size();
    out.resize(at + kMaxRow);
    char* p = out.data() + at;
    *p++ = 0;
    *p++ = 6;
    auto text = [&p](const char* f, size_t width) {
        char* len = p;
        p = PutText(f, width, p + 4);
        Put32(len, static_cast<uint32_t>(p - len - 4));
    };
    auto integer = [&p](int32_t v) {
        Put32(p, 4);
        Put32(p + 4, static_cast<uint32_t>(v));
        p += 8;
    };
    text(t.Name, sizeof t.Name);
    text(t.Country, sizeof t.Country);
    integer(t.Year);
    text(t.Marka, sizeof t.Marka);
    text(t.Model, sizeof t.Model);
    integer(t.CountRent);
    out.resize(static_cast<size_t>(p - out.data()));
}

size_t CopyHeader(const char* p, size_t n) {
    if (n < kCopyHeader.size() || std::memcmp(p, kCopyHeader.data(), 11) != 0) return 0;
    // Flags, then the header extension's length and the extension.
    uint32_t ext = Get32(p + 15);
    if (ext > n - kCopyHeader.size()) return 0;
    return kCopyHeader.size() + ext;
}

bool ReadCopyRow(const char* p, size_t n, bool withId, int64_t& id, Texnika& t, bool& exact) {
    const char* end = p + n;
    if (n < 2 || p[0] != 0 || p[1] != (withId ? 7 : 6)) return false;
    p += 2;
    std::memset(&t, 0, sizeof t);
    uint64_t v = 0;
    id = 0;
    if (withId) {
        if (!Int(p, end, 8, v)) return false;
        id = static_cast<int64_t>(v);
    }
    exact = true;
    auto text = [&](char* f, size_t width) {
        const char* at;
        size_t len;
        if (!Field(p, end, at, len)) return false;
        if (!Decode(at, at + len, f, width)) exact = false;
        return true;
    };
    if (!text(t.Name, sizeof t.Name) || !text(t.Country, sizeof t.Country) || !Int(p, end, 4, v))
        return false;
    t.Year = static_cast<int32_t>(static_cast<uint32_t>(v));
    if (!text(t.Marka, sizeof t.Marka) || !text(t.Model, sizeof t.Model) || !Int(p, end, 4, v))
        return false;
    t.CountRent = static_cast<int32_t>(static_cast<uint32_t>(v));
    return p == end;
}
