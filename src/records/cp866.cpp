/*
 * Converts between code page 866 bytes and Unicode code points, and reads and writes UTF-8 one
 * character at a time. FromCp866 and ToCp866 compute the ASCII and Cyrillic ranges and use the two
 * tables for the rest, while NextUtf8 and PutUtf8 decode and encode a single character.
 */
#include "records/cp866.h"

namespace {

// 0xB0 to 0xDF: shades, box drawing and blocks.
const char16_t kGraphics[48] = {
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
};

// 0xF0 to 0xFF: the letters of Ukrainian and Belarusian, a few signs.
const char16_t kLast[16] = {
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

}  // namespace

char32_t FromCp866(unsigned char b) {
    if (b < 0x80) return b;
    // Bytes 0x80 to 0xAF run straight onto U+0410 to U+043F: 0x8F gives 0x410 + 0x0F = U+041F.
    if (b < 0xB0) return 0x410 + (b - 0x80u);  // А to Я, а to п
    if (b < 0xE0) return kGraphics[b - 0xB0];
    if (b < 0xF0) return 0x440 + (b - 0xE0u);  // р to я
    return kLast[b - 0xF0];
}

// Inverts FromCp866, with -1 for a code point that has no byte; the tables are searched one entry
// at a time.
int ToCp866(char32_t u) {
    if (u < 0x80) return static_cast<int>(u);
    if (u >= 0x410 && u < 0x440) return static_cast<int>(0x80 + (u - 0x410));
    if (u >= 0x440 && u < 0x450) return static_cast<int>(0xE0 + (u - 0x440));
    for (int i = 0; i < 48; ++i)
        if (kGraphics[i] == u) return 0xB0 + i;
    for (int i = 0; i < 16; ++i)
        if (kLast[i] == u) return 0xF0 + i;
    return -1;
}

// Reads p[0], so n must be at least 1.
char32_t NextUtf8(const char* p, size_t n, size_t& len) {
    auto at = [p](size_t i) { return static_cast<unsigned char>(p[i]); };
    auto cont = [&](size_t i) { return i < n && (at(i) & 0xC0) == 0x80; };
    unsigned char c = at(0);
    len = 1;
    if (c < 0x80) return c;
    // need stays 0 for a lone continuation byte, for 0xC0 and 0xC1, and for leads above 0xF4.
    size_t need = c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
    char32_t u = need == 2 ? c & 0x1Fu : need == 3 ? c & 0x0Fu : c & 0x07u;
    size_t i = 1;
    for (; need && i < need && cont(i); ++i) u = (u << 6) | (at(i) & 0x3Fu);
    bool whole = need && i == need;
    // Too long a form, a surrogate or beyond Unicode: not a character.
    if (whole && ((need == 3 && u < 0x800) || (need == 4 && (u < 0x10000 || u > 0x10FFFF)) ||
                  (u >= 0xD800 && u < 0xE000)))
        whole = false;
    if (whole) {
        len = need;
        return u;
    }
    while (cont(len)) ++len;
    return static_cast<char32_t>(-1);
}

// out needs room for four bytes.
size_t PutUtf8(char32_t u, char* out) {
    if (u < 0x80) {
        out[0] = static_cast<char>(u);
        return 1;
    }
    if (u < 0x800) {
        out[0] = static_cast<char>(0xC0 | (u >> 6));
        out[1] = static_cast<char>(0x80 | (u & 0x3F));
        return 2;
    }
    if (u < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (u >> 12));
        out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (u & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (u >> 18));
    out[1] = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (u & 0x3F));
    return 4;
}
