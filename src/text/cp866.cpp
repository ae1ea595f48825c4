// The code page 866 table, and UTF-8 read and written one character at a time.
#include "text/cp866.h"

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

// The letters of Latin-1 Supplement, Latin Extended-A and -B (U+00C0 to
// U+024F) and Latin Extended Additional (U+1E00 to U+1EFF) without their
// marks: for each, the first character of its canonical decomposition,
// taken again until it decomposes no further, where that is an ASCII
// letter; "?" where it is not, or where there is no decomposition (Ø, Ł,
// ß, Æ, ×). Made with Python's unicodedata.decomposition (Unicode 14.0.0).
const char kLatin[] =
    "AAAAAA?CEEEEIIII?NOOOOO??UUUUY??"  // U+00C0
    "aaaaaa?ceeeeiiii?nooooo??uuuuy?y"  // U+00E0
    "AaAaAaCcCcCcCcDd??EeEeEeEeEeGgGg"  // U+0100
    "GgGgHh??IiIiIiIiI???JjKk?LlLlLl?"  // U+0120
    "???NnNnNn???OoOoOo??RrRrRrSsSsSs"  // U+0140
    "SsTtTt??UuUuUuUuUuUuWwYyYZzZzZz?"  // U+0160
    "????????????????????????????????"  // U+0180
    "Oo?????????????Uu???????????????"  // U+01A0
    "?????????????AaIiOoUuUuUuUuUu?Aa"  // U+01C0
    "Aa????GgKkOoOo??j???Gg??NnAa????"  // U+01E0
    "AaAaEeEeIiIiOoOoRrRrUuUuSsTt??Hh"  // U+0200
    "??????AaEeOoOoOoOoYy????????????"  // U+0220
    "????????????????";  // U+0240
const char kLatinAdditional[] =
    "AaBbBbBbCcDdDdDdDdDdEeEeEeEeEeFf"  // U+1E00
    "GgHhHhHhHhHhIiIiKkKkKkLlLlLlLlMm"  // U+1E20
    "MmMmNnNnNnNnOoOoOoOoPpPpRrRrRrRr"  // U+1E40
    "SsSsSsSsSsTtTtTtTtUuUuUuUuUuVvVv"  // U+1E60
    "WwWwWwWwWwXxXxYyZzZzZzhtwy??????"  // U+1E80
    "AaAaAaAaAaAaAaAaAaAaAaAaEeEeEeEe"  // U+1EA0
    "EeEeEeEeIiIiOoOoOoOoOoOoOoOoOoOo"  // U+1EC0
    "OoOoUuUuUuUuUuUuUuYyYyYyYy??????";  // U+1EE0
static_assert(sizeof kLatin == 0x250 - 0xC0 + 1 && sizeof kLatinAdditional == 0x100 + 1);

// The Cyrillic letters with marks that code page 866 lacks and whose
// decomposition, made as kLatin's, is a letter it has: each with that
// letter.
const struct {
    char16_t letter, base;
} kCyrillic[] = {
    {u'Ѐ', u'Е'}, {u'Ѓ', u'Г'}, {u'Ќ', u'К'}, {u'Ѝ', u'И'}, {u'ѐ', u'е'}, {u'ѓ', u'г'},
    {u'ќ', u'к'}, {u'ѝ', u'и'}, {u'Ӂ', u'Ж'}, {u'ӂ', u'ж'}, {u'Ӑ', u'А'}, {u'ӑ', u'а'},
    {u'Ӓ', u'А'}, {u'ӓ', u'а'}, {u'Ӗ', u'Е'}, {u'ӗ', u'е'}, {u'Ӝ', u'Ж'}, {u'ӝ', u'ж'},
    {u'Ӟ', u'З'}, {u'ӟ', u'з'}, {u'Ӣ', u'И'}, {u'ӣ', u'и'}, {u'Ӥ', u'И'}, {u'ӥ', u'и'},
    {u'Ӧ', u'О'}, {u'ӧ', u'о'}, {u'Ӭ', u'Э'}, {u'ӭ', u'э'}, {u'Ӯ', u'У'}, {u'ӯ', u'у'},
    {u'Ӱ', u'У'}, {u'ӱ', u'у'}, {u'Ӳ', u'У'}, {u'ӳ', u'у'}, {u'Ӵ', u'Ч'}, {u'ӵ', u'ч'},
    {u'Ӹ', u'Ы'}, {u'ӹ', u'ы'},
};

}  // namespace

char32_t FromCp866(unsigned char b) {
    if (b < 0x80) return b;
    if (b < 0xB0) return 0x410 + (b - 0x80u);  // А to Я, а to п
    if (b < 0xE0) return kGraphics[b - 0xB0];
    if (b < 0xF0) return 0x440 + (b - 0xE0u);  // р to я
    return kLast[b - 0xF0];
}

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

char Cp866Near(char32_t u) {
    int b = ToCp866(u);
    if (b >= 0) return static_cast<char>(b);
    if (u >= 0xC0 && u < 0x250) return kLatin[u - 0xC0];
    if (u >= 0x1E00 && u < 0x1F00) return kLatinAdditional[u - 0x1E00];
    for (const auto& c : kCyrillic)
        if (c.letter == u) return static_cast<char>(ToCp866(c.base));
    return '?';
}

int Cp866Marked(unsigned char before, char32_t u) {
    if (u < 0x300 || u >= 0x370) return -1;
    // The letters code page 866 has with a mark: И Й, и й, Е Ё, е ё.
    if (u == 0x306 && (before == 0x88 || before == 0xA8)) return before + 1;
    if (u == 0x308 && before == 0x85) return 0xF0;
    if (u == 0x308 && before == 0xA5) return 0xF1;
    return before;
}

char32_t NextUtf8(const char* p, size_t n, size_t& len) {
    auto at = [p](size_t i) { return static_cast<unsigned char>(p[i]); };
    auto cont = [&](size_t i) { return i < n && (at(i) & 0xC0) == 0x80; };
    unsigned char c = at(0);
    len = 1;
    if (c < 0x80) return c;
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
