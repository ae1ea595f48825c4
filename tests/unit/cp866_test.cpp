#include "records/cp866.h"

#include <string>

#include <gtest/gtest.h>

#include "console/system.h"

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
