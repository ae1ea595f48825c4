// The pieces of a screen built in place: a code page 866 field in the
// terminal's characters and a number in decimal, written at a place the
// caller has made room for. They are inline because the listing writes
// four fields and two numbers for every record: a call for each would
// cost more than the bytes themselves.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "fields are scanned as little-endian words");

// How the terminal shows each code page 866 byte: bytes[b] holds its
// bytes, len[b] of them count (1 to 4). Four are always stored, so that
// one store writes any glyph.
struct GlyphTable {
    char bytes[256][4];
    unsigned char len[256];
};

namespace inplace {

// The place of the first zero byte among the eight at p, or 8.
inline size_t ZeroIn8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // The high bit of each zero byte, and perhaps of bytes after the first
    // zero one: the lowest is exact.
    uint64_t zero = (w - 0x0101010101010101) & ~w & 0x8080808080808080;
    return zero ? static_cast<size_t>(std::countr_zero(zero)) / 8 : 8;
}

// Where a field ends: at its first zero byte, or at its width. Up to 16
// bytes from its start, then the rest through windows that end at its
// end, overlapping the bytes looked at already: no byte past the field
// is read, and the fields of a record take one or two steps. Inlined
// with a constant width, the choice between the steps is made by the
// compiler.
inline size_t FieldLength(const char* field, size_t width) {
    if (width < 8) {
        size_t n = 0;
        while (n < width && field[n]) ++n;
        return n;
    }
    size_t n = ZeroIn8(field);
    if (n < 8) return n;
    if (width < 16) return width - 8 + ZeroIn8(field + width - 8);
    n = ZeroIn8(field + 8);
    if (n < 8) return 8 + n;
    for (size_t at = 16; at < width; at += 8) {
        size_t from = at + 8 <= width ? at : width - 8;
        n = ZeroIn8(field + from);
        if (n < 8) return from + n;
    }
    return width;
}

// "00" to "99", for the top digits of numbers of nine or ten digits.
inline constexpr auto kPairs = [] {
    std::array<char, 200> p{};
    for (int i = 0; i < 100; ++i) {
        p[2 * i] = static_cast<char>('0' + i / 10);
        p[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return p;
}();

inline constexpr uint32_t kPow10[10] = {1,      10,      100,      1000,      10000,
                                        100000, 1000000, 10000000, 100000000, 1000000000};

// Decimal digits of u: from its bit length, then one comparison. u is
// odd here, which changes no number's count of digits and keeps 0 out.
inline int Digits(uint32_t u) {
    int t = (32 - std::countl_zero(u)) * 1233 >> 12;  // 1233 / 4096 ~ log10(2)
    return t + 1 - (u < kPow10[t]);
}

// The eight decimal digits of u < 10^8 as text, the first digit in the
// lowest byte: the number is split in halves, quarters and digits, each
// step dividing all parts at once by a multiplication and a shift.
inline uint64_t Eight(uint32_t u) {
    uint64_t x = u / 10000 | uint64_t{u % 10000} << 32;   // 2 x 4 digits
    uint64_t q = (x * 5243 >> 19) & 0x0000007F0000007F;   // / 100 (each < 10^4)
    uint64_t y = q | (x - q * 100) << 16;                 // 4 x 2 digits
    uint64_t d = (y * 103 >> 10) & 0x000F000F000F000F;    // / 10 (each < 100)
    return (d | (y - d * 10) << 8) + 0x3030303030303030;  // 8 x 1 digit, '0' on each
}

}  // namespace inplace

// A code page 866 field at o, up to its zero byte and never past width,
// each byte as the table shows it; returns its end. Uses up to
// 4 * width bytes at o.
inline char* Glyphs(char* o, const char* field, size_t width, const GlyphTable& table) {
    const unsigned char* f = reinterpret_cast<const unsigned char*>(field);
    const unsigned char* end = f + inplace::FieldLength(field, width);
    for (; f < end; ++f) {
        // The byte and its length are taken before the store, which the
        // compiler must assume may change them (char stores alias all).
        unsigned char c = *f;
        size_t len = table.len[c];
        // Always 4 bytes, one store; the tail is overwritten by the next
        // glyph or lies within the 4 * width bytes o has.
        std::memcpy(o, table.bytes[c], 4);
        o += len;
    }
    return o;
}

// n in decimal, minus sign when negative, at o; returns its end. Uses up
// to 16 bytes at o.
inline char* Decimal(char* o, int32_t n) {
    // No branch on the value but for numbers of nine or ten digits, which
    // are rare: the numbers of a listing vary from line to line, and a
    // mispredicted branch costs more than this arithmetic.
    *o = '-';
    o += n < 0;
    uint32_t u = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    if (u >= 100000000) [[unlikely]] {
        uint32_t top = u / 100000000;  // 1 to 42
        o[0] = inplace::kPairs[2 * top];
        o[top >= 10] = inplace::kPairs[2 * top + 1];
        o += 1 + (top >= 10);
        uint64_t eight = inplace::Eight(u - top * 100000000);
        std::memcpy(o, &eight, 8);
        return o + 8;
    }
    // The leading zeros shifted out; one store.
    int digits = inplace::Digits(u | 1);
    uint64_t eight = inplace::Eight(u) >> 8 * (8 - digits);
    std::memcpy(o, &eight, 8);
    return o + digits;
}
