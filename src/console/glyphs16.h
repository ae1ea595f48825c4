// Code page 866 fields 16 bytes at a time, for the listing, where the
// processor has SSSE3 (and POPCNT); Glyphs of inplace.h elsewhere.
//
// The high nibble of a byte, its row of 16, tells most of what the
// terminal shows for it. In UTF-8, rows 2 to 7 are ASCII, one byte as it
// is; rows 8 to A (А to п) and E (р to я) are two bytes: a lead byte of
// the row, then the byte plus a constant of the row. Those glyphs are
// made for 16 bytes at once with byte shuffles; the rest (control bytes,
// box drawing, Ё and the signs of row F) come from the glyph table. What
// each row makes is read from the glyph table, not assumed, so that any
// set of one or two bytes a glyph by rows fits too (code page 866 itself,
// CP1251), and a row that follows no such rule is left to the table.
//
// A single-byte set (KOI8-R, KOI8-U, Windows-1251, ISO 8859-5) shows every
// byte as one byte, but the KOI8 sets have their letters in another order
// than code page 866's, so the letters' rows (8, 9, A and E) follow no
// rule of a constant. Those glyphs are taken 16 at a time too: one
// shuffle table a row, the row's sixteen glyphs, picked by the byte's low
// nibble; the other rows as before.
#pragma once

#include <cstddef>
#include <cstring>

#include "console/inplace.h"

// The rows of a glyph table, as Glyphs16 takes them: each either slow
// (through the table) or made by the shuffles, one byte a glyph (the
// byte plus add) or two (lead, then the byte plus add). lead is 0 in
// the rows of one byte; a lead byte has its high bit set, as every
// UTF-8 lead byte has, and a row of two bytes whose lead has not is slow.
struct Rows16 {
    alignas(16) unsigned char lead[16];
    alignas(16) unsigned char add[16];
    alignas(16) unsigned char slow[16];  // 0xFF: through the table
    // One byte a glyph everywhere, and the letters' rows (kLetterRows)
    // from their tables; 0xFF in mapped for those rows.
    alignas(16) unsigned char letters[4][16];
    alignas(16) unsigned char mapped[16];
    bool one;
};

namespace glyphs16 {

// Byte 0x7F is a control byte in a row of ASCII: always through the table.
constexpr unsigned char kDelete = 0x7F;

// The rows of code page 866's letters: А to п, and р to я.
constexpr int kLetterRows[4] = {0x8, 0x9, 0xA, 0xE};

// The row h of table as Rows16 has it; false when it follows no rule.
inline bool Row(const GlyphTable& table, int h, Rows16& rows) {
    const int first = 16 * h;
    const unsigned len = table.len[first];
    if (h == 0 || len > 2) return false;  // row 0 holds the zero byte, which ends a field
    const char lead = table.bytes[first][0];
    if (len == 2 && static_cast<unsigned char>(lead) < 0x80) return false;
    const char add = static_cast<char>(table.bytes[first][len - 1] - first);
    for (int b = first; b < first + 16; ++b) {
        if (b == kDelete) continue;
        if (table.len[b] != len || table.bytes[b][len - 1] != static_cast<char>(b + add) ||
            table.bytes[b][0] != (len == 2 ? lead : static_cast<char>(b + add)))
            return false;
    }
    rows.add[h] = static_cast<unsigned char>(add);
    if (len == 2) rows.lead[h] = static_cast<unsigned char>(lead);
    return true;
}

}  // namespace glyphs16

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)

#include <immintrin.h>

// What the path is compiled for; and a loop that calls Glyphs16, which
// must be inlined there so that a field of constant width takes one or
// two steps with the rows in registers.
#define GLYPHS16 gnu::target("ssse3,popcnt")
#define GLYPHS16_LOOP GLYPHS16, gnu::flatten

namespace glyphs16 {

// For each mask of which of eight glyphs take two bytes, the shuffle that
// packs their bytes, laid out in pairs (first, second), leaving out the
// second byte of each one-byte glyph.
struct Packs {
    alignas(16) unsigned char at[256][16];
};

constexpr Packs MakePacks() {
    Packs p{};
    for (int m = 0; m < 256; ++m) {
        int j = 0;
        for (int i = 0; i < 8; ++i) {
            p.at[m][j++] = static_cast<unsigned char>(2 * i);
            if (m >> i & 1) p.at[m][j++] = static_cast<unsigned char>(2 * i + 1);
        }
        while (j < 16) p.at[m][j++] = 0x80;  // a zero byte
    }
    return p;
}

inline constexpr Packs kPacks = MakePacks();

// Whether this processor has what the path is compiled for.
inline bool Supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
}

[[GLYPHS16]] inline __m128i Vec(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The glyphs of the first bytes at f, up to its zero byte and at most
// left (1 to 16) of them, at o; true when all left were taken, with no
// zero byte among them.
[[GLYPHS16]] inline bool Block(char*& o, const unsigned char* f, unsigned left,
                               const GlyphTable& table, const Rows16& rows) {
    const __m128i v = Vec(f);
    const __m128i row = _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
    const __m128i lead = _mm_shuffle_epi8(Vec(rows.lead), row);
    const __m128i two = _mm_cmplt_epi8(lead, _mm_setzero_si128());
    const __m128i second = _mm_add_epi8(v, _mm_shuffle_epi8(Vec(rows.add), row));
    // A glyph of one byte is its "second" byte in both places of its pair.
    const __m128i first = _mm_or_si128(lead, _mm_andnot_si128(two, second));
    const __m128i slow = _mm_or_si128(_mm_shuffle_epi8(Vec(rows.slow), row),
                                      _mm_cmpeq_epi8(v, _mm_set1_epi8(kDelete)));
    const unsigned twos = static_cast<unsigned>(_mm_movemask_epi8(lead));
    const unsigned slows = static_cast<unsigned>(_mm_movemask_epi8(slow));
    const unsigned zeros =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));

    // The field's bytes here; the shuffles make those before the first slow one.
    const unsigned count = static_cast<unsigned>(__builtin_ctz(zeros | 1u << left));
    const unsigned fast = static_cast<unsigned>(__builtin_ctz(slows | 1u << count));

    // Both halves are stored whole; what lies past the fast glyphs is
    // overwritten by what follows.
    const unsigned lowTwos = twos & 0xFF, highTwos = twos >> 8;
    const __m128i low =
        _mm_shuffle_epi8(_mm_unpacklo_epi8(first, second), Vec(kPacks.at[lowTwos]));
    const __m128i high =
        _mm_shuffle_epi8(_mm_unpackhi_epi8(first, second), Vec(kPacks.at[highTwos]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8 + __builtin_popcount(lowTwos)), high);
    o += fast + static_cast<unsigned>(__builtin_popcount(twos & ((1u << fast) - 1)));

    for (unsigned i = fast; i < count; ++i) {
        const unsigned char c = f[i];
        const size_t len = table.len[c];
        std::memcpy(o, table.bytes[c], 4);
        o += len;
    }
    return count == 16;
}

// Block for a set of one byte a glyph (rows.one): the letters' rows from
// their shuffle tables, the others by their rule or through the table;
// the glyphs are as many as the bytes, so the 16 made are stored as they
// are.
[[GLYPHS16]] inline bool BlockOne(char*& o, const unsigned char* f, unsigned left,
                                  const GlyphTable& table, const Rows16& rows) {
    const __m128i v = Vec(f);
    const __m128i row = _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
    const __m128i low = _mm_and_si128(v, _mm_set1_epi8(0x0F));
    __m128i out = _mm_andnot_si128(_mm_shuffle_epi8(Vec(rows.mapped), row),
                                   _mm_add_epi8(v, _mm_shuffle_epi8(Vec(rows.add), row)));
    for (int k = 0; k < 4; ++k) {
        const __m128i in = _mm_cmpeq_epi8(row, _mm_set1_epi8(static_cast<char>(kLetterRows[k])));
        out = _mm_or_si128(out, _mm_and_si128(in, _mm_shuffle_epi8(Vec(rows.letters[k]), low)));
    }
    const __m128i slow = _mm_or_si128(_mm_shuffle_epi8(Vec(rows.slow), row),
                                      _mm_cmpeq_epi8(v, _mm_set1_epi8(kDelete)));
    const unsigned slows = static_cast<unsigned>(_mm_movemask_epi8(slow));
    const unsigned zeros =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    const unsigned count = static_cast<unsigned>(__builtin_ctz(zeros | 1u << left));
    const unsigned fast = static_cast<unsigned>(__builtin_ctz(slows | 1u << count));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), out);
    o += fast;
    for (unsigned i = fast; i < count; ++i) {
        const unsigned char c = f[i];
        std::memcpy(o, table.bytes[c], 4);
        o += table.len[c];
    }
    return count == 16;
}

}  // namespace glyphs16

// The same bytes as Glyphs, for a field of at most 32 bytes (every field
// of a record), with rows that UseRows16 set, for a set of one byte a
// glyph (One, rows.one) or not. The field is read in blocks of 16 from
// its start, so up to 15 bytes past width must be readable (in a record,
// the fields behind it); uses up to 4 * width + 32 bytes at o.
template <bool One>
[[GLYPHS16]] inline char* Glyphs16Of(char* o, const char* field, size_t width,
                                     const GlyphTable& table, const Rows16& rows) {
    const unsigned char* f = reinterpret_cast<const unsigned char*>(field);
    const unsigned w = static_cast<unsigned>(width);
    if constexpr (One) {
        if (glyphs16::BlockOne(o, f, w < 16 ? w : 16, table, rows) && w > 16)
            glyphs16::BlockOne(o, f + 16, w - 16, table, rows);
    } else {
        if (glyphs16::Block(o, f, w < 16 ? w : 16, table, rows) && w > 16)
            glyphs16::Block(o, f + 16, w - 16, table, rows);
    }
    return o;
}

#else

#define GLYPHS16
#define GLYPHS16_LOOP
namespace glyphs16 {
inline bool Supported() { return false; }
}  // namespace glyphs16

template <bool One>
inline char* Glyphs16Of(char* o, const char* field, size_t width, const GlyphTable& table,
                        const Rows16&) {
    return Glyphs(o, field, width, table);
}

#endif

// Glyphs16Of for whichever rows it is given; the listing picks its
// variant once, outside its loop.
[[GLYPHS16]] inline char* Glyphs16(char* o, const char* field, size_t width,
                                   const GlyphTable& table, const Rows16& rows) {
    return rows.one ? Glyphs16Of<true>(o, field, width, table, rows)
                    : Glyphs16Of<false>(o, field, width, table, rows);
}

// Sets rows from table; true when this processor has the 16-byte path
// and some row of the table fits it, so that Glyphs16 is worth taking.
inline bool UseRows16(const GlyphTable& table, Rows16& rows) {
    rows = Rows16{};
    bool any = false;
    bool fit[16];
    for (int h = 0; h < 16; ++h) {
        fit[h] = glyphs16::Row(table, h, rows);
        if (!fit[h]) rows.slow[h] = 0xFF;
        any = any || fit[h];
    }
    // A set of one byte a glyph whose letters follow no rule: their rows
    // from shuffle tables.
    bool one = false;
    for (int h : glyphs16::kLetterRows) one = one || !fit[h];
    for (int b = 0; b < 256 && one; ++b) one = table.len[b] == 1;
    if (one) {
        rows.one = true;
        for (int k = 0; k < 4; ++k) {
            const int h = glyphs16::kLetterRows[k];
            rows.slow[h] = rows.add[h] = 0;
            rows.mapped[h] = 0xFF;
            for (int i = 0; i < 16; ++i)
                rows.letters[k][i] = static_cast<unsigned char>(table.bytes[16 * h + i][0]);
        }
        any = true;
    }
    return any && glyphs16::Supported();
}
