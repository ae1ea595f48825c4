#include "text/cp866.h"

#include <string>

#include <gtest/gtest.h>

#include "os/terminal.h"

namespace {

// The system's conversion of one piece of text; false when it has none
// for the pair or refuses the text.
bool SystemConverts(const char* to, const char* from, const std::string& in, std::string& out) {
    Converter* c = OpenConverter(to, from);
    if (!c) return false;
    const char* ip = in.data();
    size_t il = in.size();
    char buf[16];
    char* op = buf;
    size_t ol = sizeof buf;
    int r = Convert(c, ip, il, op, ol);
    CloseConverter(c);
    out.assign(buf, static_cast<size_t>(op - buf));
    return r == 0 && il == 0;
}

std::string Utf8(char32_t u) {
    char buf[4];
    return std::string(buf, PutUtf8(u, buf));
}

TEST(Cp866, EveryByteIsTheSystemsCharacterAndComesBack) {
    std::string probe;
    if (!SystemConverts("UTF-8", "CP866", "A", probe))
        GTEST_SKIP() << "this system has no conversion from code page 866 to compare with";
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        std::string system;
        ASSERT_TRUE(SystemConverts("UTF-8", "CP866", std::string(1, static_cast<char>(b)), system));
        EXPECT_EQ(system, Utf8(FromCp866(static_cast<unsigned char>(b))));
        EXPECT_EQ(b, ToCp866(FromCp866(static_cast<unsigned char>(b))));
    }
}

TEST(Cp866, EveryCharacterOfTheBasicPlaneMapsAsTheSystemMapsIt) {
    std::string probe;
    if (!SystemConverts("CP866", "UTF-8", "A", probe))
        GTEST_SKIP() << "this system has no conversion to code page 866 to compare with";
    int found = 0;
    for (char32_t u = 0; u < 0x10000; ++u) {
        if (u >= 0xD800 && u < 0xE000) continue;
        std::string system;
        int want = SystemConverts("CP866", "UTF-8", Utf8(u), system) && system.size() == 1
                       ? static_cast<unsigned char>(system[0])
                       : -1;
        ASSERT_EQ(want, ToCp866(u)) << "U+" << std::hex << static_cast<unsigned>(u);
        found += want >= 0;
    }
    EXPECT_EQ(256, found);
}

TEST(Cp866, KnownLettersAndSigns) {
    const struct {
        unsigned char b;
        char32_t u;
    } cases[] = {
        {0x41, U'A'}, {0x80, U'А'}, {0x9F, U'Я'}, {0xA0, U'а'}, {0xAF, U'п'},  {0xB0, U'░'},
        {0xC4, U'─'}, {0xDF, U'▀'}, {0xE0, U'р'}, {0xEF, U'я'}, {0xF0, U'Ё'},  {0xF1, U'ё'},
        {0xF8, U'°'}, {0xFC, U'№'}, {0xFF, 0xA0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.b);
        EXPECT_EQ(c.u, FromCp866(c.b));
        EXPECT_EQ(c.b, ToCp866(c.u));
    }
    for (char32_t u : {U'€', U'Ґ', U'©', char32_t{0x10FFFF}, char32_t{0xFFFD}}) EXPECT_EQ(-1, ToCp866(u));
}

// The Latin-1 Supplement and Latin Extended-A letters, U+00C0 to U+017F,
// each over the byte it is kept as: its base letter, or "?" where it has
// none. The second column was made, when this test was written, with
// Python's unicodedata.decomposition (Unicode 14.0.0): the first
// character of the canonical decomposition, taken again until it
// decomposes no further, where that is an ASCII letter; "?" for a
// compatibility decomposition (Ĳ, ŀ, ŉ, ſ) or none (Æ, Ð, Ø, Þ, ß, Đ, Ħ,
// ı, ĸ, Ł, Ŋ, Œ, Ŧ) and for the signs × and ÷.
TEST(Cp866, LatinLettersWithMarksAreKeptAsTheirBaseLetters) {
    const struct {
        const char* letters;
        const char* kept;
    } rows[] = {
        {"ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏ", "AAAAAA?CEEEEIIII"},  // U+00C0
        {"ÐÑÒÓÔÕÖ×ØÙÚÛÜÝÞß", "?NOOOOO??UUUUY??"},  // U+00D0
        {"àáâãäåæçèéêëìíîï", "aaaaaa?ceeeeiiii"},  // U+00E0
        {"ðñòóôõö÷øùúûüýþÿ", "?nooooo??uuuuy?y"},  // U+00F0
        {"ĀāĂăĄąĆćĈĉĊċČčĎď", "AaAaAaCcCcCcCcDd"},  // U+0100
        {"ĐđĒēĔĕĖėĘęĚěĜĝĞğ", "??EeEeEeEeEeGgGg"},  // U+0110
        {"ĠġĢģĤĥĦħĨĩĪīĬĭĮį", "GgGgHh??IiIiIiIi"},  // U+0120
        {"İıĲĳĴĵĶķĸĹĺĻļĽľĿ", "I???JjKk?LlLlLl?"},  // U+0130
        {"ŀŁłŃńŅņŇňŉŊŋŌōŎŏ", "???NnNnNn???OoOo"},  // U+0140
        {"ŐőŒœŔŕŖŗŘřŚśŜŝŞş", "Oo??RrRrRrSsSsSs"},  // U+0150
        {"ŠšŢţŤťŦŧŨũŪūŬŭŮů", "SsTtTt??UuUuUuUu"},  // U+0160
        {"ŰűŲųŴŵŶŷŸŹźŻżŽžſ", "UuUuWwYyYZzZzZz?"},  // U+0170
    };
    char32_t want = 0xC0;
    for (const auto& row : rows) {
        std::string letters = row.letters;
        ASSERT_EQ(16u, std::string(row.kept).size());
        size_t at = 0;
        for (int i = 0; i < 16; ++i, ++want) {
            size_t len;
            char32_t u = NextUtf8(letters.data() + at, letters.size() - at, len);
            at += len;
            ASSERT_EQ(want, u);  // the rows are the letters in their order, none missed
            EXPECT_EQ(-1, ToCp866(u)) << letters.substr(at - len, len);
            EXPECT_EQ(row.kept[i], Cp866Near(u)) << letters.substr(at - len, len);
        }
        EXPECT_EQ(letters.size(), at);
    }
    EXPECT_EQ(char32_t{0x180}, want);
}

// What code page 866 has keeps its own byte; Cyrillic letters with marks
// it lacks are kept as the letters they decompose into, where it has those;
// nothing else has a letter.
TEST(Cp866, ItsOwnCharactersKeepTheirBytesAndOthersAreNear) {
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(static_cast<char>(b), Cp866Near(FromCp866(static_cast<unsigned char>(b)))) << b;
    const struct {
        char32_t u;
        char kept;
    } cases[] = {
        {U'ѐ', '\xa5'}, {U'Ѐ', '\x85'}, {U'ѓ', '\xa3'}, {U'Ќ', '\x8a'}, {U'ӂ', '\xa6'}, {U'ӓ', '\xa0'},
        {U'ӧ', '\xae'}, {U'ӯ', '\xe3'}, {U'Ӹ', '\x9b'}, {U'ș', 's'},    {U'Ț', 'T'},    {U'ǎ', 'a'},
        {U'ạ', 'a'},    {U'ế', 'e'},    {U'Ỳ', 'Y'},    {U'ґ', '?'},    {U'ѣ', '?'},    {U'ӛ', '?'},
        {U'€', '?'},    {U'©', '?'},    {U'ƒ', '?'},    {U'中', '?'},   {0x10FFFF, '?'}, {static_cast<char32_t>(-1), '?'},
    };
    for (const auto& c : cases) EXPECT_EQ(c.kept, Cp866Near(c.u)) << std::hex << unsigned(c.u);
}

// A combining mark after a letter: the letter code page 866 has with it,
// or the letter before as it was; anything else is no mark.
TEST(Cp866, AMarkWrittenApartGoesWithTheLetterBefore) {
    const struct {
        unsigned char before;
        char32_t u;
        int kept;
    } cases[] = {
        {0xA8, 0x306, 0xA9},  // и and a breve: й
        {0x88, 0x306, 0x89},  // И: Й
        {0xA5, 0x308, 0xF1},  // е and a diaeresis: ё
        {0x85, 0x308, 0xF0},  // Е: Ё
        {'a', 0x308, 'a'},    // ä, kept as a
        {0xA5, 0x306, 0xA5},  // е and a breve: no such letter there
        {0xA8, 0x308, 0xA8},
        {'e', 0x300, 'e'},
        {'n', 0x36F, 'n'},
        {'a', 0x2FF, -1},
        {'a', 0x370, -1},
        {'a', 'b', -1},
        {'a', static_cast<char32_t>(-1), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.kept, Cp866Marked(c.before, c.u)) << std::hex << unsigned(c.before) << " U+" << unsigned(c.u);
}

TEST(Cp866, NextUtf8TakesCharactersAndSkipsBrokenBytes) {
    const char32_t bad = static_cast<char32_t>(-1);
    const struct {
        std::string text;
        char32_t u;
        size_t len;
    } cases[] = {
        {"A", U'A', 1},
        {"Жук", U'Ж', 2},
        {"€x", U'€', 3},
        {"😀", U'😀', 4},
        {"\x80q", bad, 1},
        {"\x80\x80\x80q", bad, 3},          // continuation bytes go with it
        {"\xd0" "A", bad, 1},               // cut short
        {"\xe2\x82x", bad, 2},
        {"\xc0\x80x", bad, 2},              // too long a form of zero
        {"\xe0\x80\x80x", bad, 3},
        {"\xed\xa0\x80x", bad, 3},          // a surrogate
        {"\xf4\x90\x80\x80x", bad, 4},      // beyond Unicode
        {"\xff\xfe", bad, 1},
        {std::string("\0a", 2), 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        size_t len = 0;
        EXPECT_EQ(c.u, NextUtf8(c.text.data(), c.text.size(), len));
        EXPECT_EQ(c.len, len);
    }
    // Never past the end, even inside a character.
    size_t len = 0;
    EXPECT_EQ(bad, NextUtf8("\xd0\x96", 1, len));
    EXPECT_EQ(1u, len);
}

}  // namespace
