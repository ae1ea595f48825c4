// The listing's 16-byte path against Glyphs, byte for byte, on the glyph
// table of every terminal character set: every byte value at every place
// of fields of every length, with and without their zero byte, and
// random fields.
#include "console/glyphs16.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/terminal.h"

namespace {

// The program's own sets, and two through the system's conversions; a
// set the system cannot convert is left out (on Windows, the last two).
const char* const kSets[] = {"UTF-8", "CP866",  "KOI8-R", "KOI8-U",
                             "CP1251", "ISO-8859-5", "KOI8-RU", "UTF-16"};

// What Glyphs16 makes of each row of 16 bytes: "s" through the table,
// "1" and "2" by the shuffles, one or two bytes a glyph, "m" from the
// row's own shuffle table.
std::string Kinds(const Rows16& rows) {
    std::string k;
    for (int h = 0; h < 16; ++h)
        k += rows.slow[h] ? 's' : rows.mapped[h] ? 'm' : rows.lead[h] ? '2' : '1';
    return k;
}

// Bytes the shuffles make on the usual sets: ASCII and Cyrillic letters.
unsigned char Common(std::mt19937& rng) {
    static const unsigned char from[] = {0x20, 0x30, 0x41, 0x61, 0x80, 0x90, 0xA0, 0xE0};
    return static_cast<unsigned char>(from[rng() % 8] + rng() % 16);
}

unsigned char NonZero(std::mt19937& rng) {
    return static_cast<unsigned char>(1 + rng() % 255);
}

class Glyphs16Test : public ::testing::Test {
protected:
    void TearDown() override { UseCharset("UTF-8"); }

    // Both ways of writing the field of width (at most 32) at f, which is
    // followed by the 15 bytes Glyphs16 may read. Glyphs16 gets exactly
    // the room it may use, with a guard behind it.
    void Same(const std::vector<unsigned char>& f, size_t width, const GlyphTable& g,
              const Rows16& rows) {
        const char* field = reinterpret_cast<const char*>(f.data());
        char want[4 * 32 + 4], got[4 * 32 + 32 + 16];
        const size_t room = 4 * width + 32;
        std::memset(got + room, 0x5A, 16);
        size_t wantLen = static_cast<size_t>(Glyphs(want, field, width, g) - want);
        size_t gotLen = static_cast<size_t>(Glyphs16(got, field, width, g, rows) - got);
        ++compared_;
        bool same = wantLen == gotLen && std::memcmp(want, got, wantLen) == 0;
        bool guarded = std::string(got + room, 16) == std::string(16, '\x5A');
        if (same && guarded) return;
        std::string bytes;
        for (size_t i = 0; i < width; ++i) bytes += std::to_string(f[i]) + " ";
        ADD_FAILURE() << "width " << width << ", bytes " << bytes << "\n  Glyphs:   "
                      << std::string(want, wantLen) << "\n  Glyphs16: "
                      << std::string(got, gotLen)
                      << (guarded ? "" : "\n  and it wrote past 4 * width + 32 bytes");
    }

    size_t compared_ = 0;
};

TEST_F(Glyphs16Test, ShufflesMakeAsciiAndCyrillicLettersOfTheUsualSets) {
    struct Case {
        const char* set;
        const char* kinds;  // rows 0 to F
        bool worth;         // Glyphs16 is taken, where the processor has it
    };
    const Case cases[] = {
        // Box drawing is three bytes, row F mixed: through the table.
        {"UTF-8", "ss111111222sss2s", true},
        {"CP866", "ss11111111111111", true},
        // Their letters are in another order than code page 866's, every
        // glyph one byte: the letters' rows from their own tables.
        {"KOI8-R", "ss111111mmmsssms", true},
        {"KOI8-U", "ss111111mmmsssms", true},
        {"KOI8-RU", "ss111111mmmsssms", true},
        // Neither has box drawing, nor all of row F.
        {"CP1251", "ss111111111sss1s", true},
        {"ISO-8859-5", "ss111111111sss1s", true},
        // Two bytes or more a glyph, the first one below 0x80.
        {"UTF-16", "ssssssssssssssss", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        if (!UseCharset(c.set)) continue;
        Rows16 rows;
        bool fast = UseRows16(CurrentGlyphs(), rows);
        EXPECT_EQ(c.kinds, Kinds(rows));
        EXPECT_EQ(c.worth && glyphs16::Supported(), fast);
    }
}

TEST_F(Glyphs16Test, ARowWithOneGlyphOffItsRuleIsSlow) {
    if (!glyphs16::Supported()) GTEST_SKIP() << "this processor has no SSSE3 and POPCNT";
    ASSERT_TRUE(UseCharset("UTF-8"));
    struct Case {
        const char* what;
        unsigned char b;
        const char* glyph;  // its new glyph
        bool row;           // the glyph's first byte for every byte of its row
    };
    const Case cases[] = {
        {"another lead byte", 0x85, "\xD1\x95", false},
        {"another second byte", 0xAF, "\xD0\xB0", false},
        {"one byte in a row of two", 0xE3, "x", false},
        {"two bytes in a row of one", 0x41, "\xC3\x81", false},
        {"another byte in a row of one", 0x7E, "~~", false},
        {"a lead byte below 0x80", 0x9A, "\x04\xAA", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GlyphTable g = CurrentGlyphs();
        Rows16 before;
        UseRows16(g, before);
        std::memcpy(g.bytes[c.b], c.glyph, std::strlen(c.glyph));
        g.len[c.b] = static_cast<unsigned char>(std::strlen(c.glyph));
        for (int b = c.b & 0xF0; c.row && b < (c.b & 0xF0) + 16; ++b) g.bytes[b][0] = c.glyph[0];
        Rows16 rows;
        UseRows16(g, rows);
        std::string kinds = Kinds(before);
        kinds[c.b / 16] = 's';
        EXPECT_EQ(kinds, Kinds(rows));
        // The row's bytes, and the row before and after.
        std::vector<unsigned char> f(32 + 15, 0);
        for (int i = 0; i < 32; ++i) f[i] = static_cast<unsigned char>((c.b & 0xF0) - 8 + i);
        Same(f, 32, g, rows);
    }
}

TEST_F(Glyphs16Test, EveryByteAtEveryPlaceOfEveryLength) {
    if (!glyphs16::Supported()) GTEST_SKIP() << "this processor has no SSSE3 and POPCNT";
    std::mt19937 rng(866);
    for (const char* set : kSets) {
        SCOPED_TRACE(set);
        if (!UseCharset(set)) continue;
        const GlyphTable& g = CurrentGlyphs();
        Rows16 rows;
        UseRows16(g, rows);
        for (size_t width : {15, 16, 17, 25, 30, 32}) {
            // len bytes, then (when len < width) the zero byte and bytes
            // that must not be shown, then what lies behind the field.
            for (size_t len = 0; len <= width; ++len) {
                std::vector<unsigned char> f(width + 15);
                for (size_t i = 0; i < f.size(); ++i) f[i] = i < len ? Common(rng) : NonZero(rng);
                if (len < width) f[len] = 0;
                for (size_t at = 0; at < len; ++at) {
                    const unsigned char keep = f[at];
                    for (int b = 0; b < 256; ++b) {
                        f[at] = static_cast<unsigned char>(b);
                        Same(f, width, g, rows);
                    }
                    f[at] = keep;
                }
                if (HasFailure()) return;
            }
        }
    }
    EXPECT_GT(compared_, 400000u);
}

TEST_F(Glyphs16Test, RandomRecordFields) {
    if (!glyphs16::Supported()) GTEST_SKIP() << "this processor has no SSSE3 and POPCNT";
    std::mt19937 rng(1251);
    for (const char* set : kSets) {
        SCOPED_TRACE(set);
        if (!UseCharset(set)) continue;
        const GlyphTable& g = CurrentGlyphs();
        Rows16 rows;
        UseRows16(g, rows);
        for (int n = 0; n < 20000; ++n) {
            const size_t widths[] = {30, 15, 25, 15};
            const size_t width = widths[n % 4];
            // Mostly letters, some of any byte, a zero byte now and then
            // (so that one field in three or so has none).
            std::vector<unsigned char> f(width + 15);
            for (unsigned char& b : f) {
                unsigned r = rng() % 64;
                b = r < 2 ? 0 : r < 16 ? static_cast<unsigned char>(rng()) : Common(rng);
            }
            Same(f, width, g, rows);
            if (HasFailure()) return;
        }
    }
}

}  // namespace

namespace {

// A single-byte set's table with its upper half in any order: the
// letters' rows from their own shuffle tables, byte for byte, the other
// rows through the table; one glyph of two bytes, and the letters go
// back to the table too.
TEST_F(Glyphs16Test, OneByteSetsInAnyOrderAndOneGlyphOfTwoBytes) {
    if (!glyphs16::Supported()) GTEST_SKIP() << "this processor has no SSSE3 and POPCNT";
    ASSERT_TRUE(UseCharset("CP1251"));
    GlyphTable g = CurrentGlyphs();
    std::mt19937 rng(20);
    for (int b = 0x80; b < 0x100; ++b) g.bytes[b][0] = static_cast<char>(0x80 + rng() % 128);
    Rows16 rows;
    ASSERT_TRUE(UseRows16(g, rows));
    EXPECT_EQ("ss111111mmmsssms", Kinds(rows));
    std::vector<unsigned char> f(32 + 15, 0);
    for (int start = 0; start < 256; start += 16) {
        for (int i = 0; i < 32; ++i) f[i] = static_cast<unsigned char>(start + i == 0 ? 1 : start + i);
        Same(f, 32, g, rows);
        Same(f, 17, g, rows);
    }

    std::memcpy(g.bytes[0xE5], "\xD0\xB5", 2);
    g.len[0xE5] = 2;
    ASSERT_TRUE(UseRows16(g, rows));
    EXPECT_FALSE(rows.one);
    EXPECT_EQ("ss111111ssssssss", Kinds(rows));
    for (int i = 0; i < 32; ++i) f[i] = static_cast<unsigned char>(0xE0 + i % 16);
    Same(f, 32, g, rows);
}

}  // namespace
