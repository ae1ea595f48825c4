/*
 * Checks the built-in Cyrillic byte sets named in kBuiltIn against the system's own conversions
 * and checks that FindByteSet accepts the spellings systems use. SystemConversion holds one system
 * converter for one direction, and Run converts one short piece of text at a time. The first test
 * decodes every byte both ways, and the second encodes every character of the basic plane except
 * surrogates. When the system has no converter for a set, that set is skipped, the other sets are
 * still checked, and the test is marked skipped at the end.
 */
#include "console/cyrillic.h"

#include <string>

#include <gtest/gtest.h>

#include "os/terminal.h"
#include "text/cp866.h"

namespace {

const char* const kBuiltIn[] = {"KOI8-R", "KOI8-U", "CP1251", "ISO-8859-5"};

// One of the system's conversions, opened once for many pieces of text.
class SystemConversion {
public:
    SystemConversion(const char* to, const char* from) : c_(OpenConverter(to, from)) {}
    ~SystemConversion() { CloseConverter(c_); }
    bool there() const { return c_ != nullptr; }

    // False when the system refuses the text.
    bool Run(const std::string& in, std::string& out) {
        ResetConverter(c_);
        const char* ip = in.data();
        size_t il = in.size();
        // Each piece is one byte or one character, so 16 bytes holds any output; only the bytes
        // Convert moved op past are kept.
        char buf[16];
        char* op = buf;
        size_t ol = sizeof buf;
        int r = Convert(c_, ip, il, op, ol);
        out.assign(buf, static_cast<size_t>(op - buf));
        // Success needs both a zero return and all input used up, so a partly converted piece
        // counts as refused.
        return r == 0 && il == 0;
    }

private:
    Converter* c_;
};

// A UTF-8 form takes at most 4 bytes, and PutUtf8's return value is the count it wrote.
std::string Utf8(char32_t u) {
    char buf[4];
    return std::string(buf, PutUtf8(u, buf));
}

TEST(Cyrillic, EveryByteIsTheSystemsCharacter) {
    std::string missing;
    for (const char* name : kBuiltIn) {
        SCOPED_TRACE(name);
        const ByteSet* set = FindByteSet(name);
        ASSERT_NE(nullptr, set);
        SystemConversion system("UTF-8", name);
        if (!system.there()) {
            missing += std::string(" ") + name;
            continue;
        }
        for (int b = 0; b < 256; ++b) {
            SCOPED_TRACE(b);
            std::string want;
            char32_t u = FromByteSet(*set, static_cast<unsigned char>(b));
            if (!system.Run(std::string(1, static_cast<char>(b)), want)) {
                // A byte the system cannot decode must be absent from the table as well, marked by
                // char32_t(-1).
                EXPECT_EQ(static_cast<char32_t>(-1), u) << "the system has no character there";
                continue;
            }
            ASSERT_NE(static_cast<char32_t>(-1), u);
            EXPECT_EQ(want, Utf8(u));
            EXPECT_EQ(b, ToByteSet(*set, u));
        }
    }
    if (!missing.empty()) GTEST_SKIP() << "no system conversion to compare with for" << missing;
}

TEST(Cyrillic, EveryCharacterOfTheBasicPlaneMapsAsTheSystemMapsIt) {
    std::string missing;
    for (const char* name : kBuiltIn) {
        SCOPED_TRACE(name);
        const ByteSet* set = FindByteSet(name);
        ASSERT_NE(nullptr, set);
        SystemConversion system(name, "UTF-8");
        if (!system.there()) {
            missing += std::string(" ") + name;
            continue;
        }
        for (char32_t u = 0; u < 0x10000; ++u) {
            // Surrogates have no UTF-8 form of their own, so the system would refuse them anyway.
            if (u >= 0xD800 && u < 0xE000) continue;
            std::string got;
            // Only a one-byte result counts as a mapping. For example, U+0410 in CP1251 gives
            // 0xC0, and a refused or longer result is expected from ToByteSet as -1.
            int want = system.Run(Utf8(u), got) && got.size() == 1 ? static_cast<unsigned char>(got[0]) : -1;
            ASSERT_EQ(want, ToByteSet(*set, u)) << "U+" << std::hex << static_cast<unsigned>(u);
        }
    }
    if (!missing.empty()) GTEST_SKIP() << "no system conversion to compare with for" << missing;
}

TEST(Cyrillic, SetsAreFoundByTheNamesSystemsGiveThem) {
    const struct {
        const char* name;
        const char* as;  // the set's first name; null: not built in
    } cases[] = {
        {"KOI8-R", "KOI8-R"},       {"koi8r", "KOI8-R"},           {"KOI8-U", "KOI8-U"},
        {"CP1251", "CP1251"},       {"windows-1251", "CP1251"},    {"ISO-8859-5", "ISO-8859-5"},
        {"ISO8859-5", "ISO-8859-5"}, {"iso_8859_5", "ISO-8859-5"}, {"KOI8-RU", nullptr},
        {"CP1252", nullptr},        {"ISO-8859-15", nullptr},      {"UTF-8", nullptr},
        {"CP866", nullptr},         {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ByteSet* set = FindByteSet(c.name);
        if (!c.as) {
            EXPECT_EQ(nullptr, set);
            continue;
        }
        ASSERT_NE(nullptr, set);
        EXPECT_STREQ(c.as, set->names[0]);
    }
    // Each set's letters where its own standard puts them.
    EXPECT_EQ(U'ю', FromByteSet(*FindByteSet("KOI8-R"), 0xC0));
    // At 0xBD the two KOI8 sets differ: KOI8-U has a letter where KOI8-R has a box-drawing
    // character.
    EXPECT_EQ(U'Ґ', FromByteSet(*FindByteSet("KOI8-U"), 0xBD));
    EXPECT_EQ(U'╫', FromByteSet(*FindByteSet("KOI8-R"), 0xBD));
    EXPECT_EQ(U'А', FromByteSet(*FindByteSet("CP1251"), 0xC0));
    EXPECT_EQ(U'Ё', FromByteSet(*FindByteSet("ISO-8859-5"), 0xA1));
}

}  // namespace
