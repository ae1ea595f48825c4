/*
 * Tests the row code that sits between a Texnika record and the COPY binary format. FieldText
 * reads a fixed-width code page 866 field as UTF-8 text. TextField writes text back into a field
 * and says whether it fit exactly. CopyRow appends a record as one binary row, ReadCopyRow parses
 * a row back into a record, and CopyHeader measures the stream's header. The helpers build the
 * expected bytes on their own, with big-endian integers and length-prefixed fields, so they do not
 * rely on the code under test.
 */
#include "server/rows.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/cp866.h"

namespace {

// buf holds up to four bytes, and PutUtf8 returns how many it wrote.
std::string Utf8(char32_t u) {
    char buf[4];
    return std::string(buf, PutUtf8(u, buf));
}

// Appends whatever FieldText reads from at most width bytes.
std::string Text(const char* field, size_t width) {
    std::string s;
    FieldText(field, width, s);
    return s;
}

// The field's bytes as TextField leaves them, all width of them.
std::string Field(const std::string& text, size_t width, bool& exact) {
    std::string f(width, '\x55');  // not zero: the zero-fill must be TextField's
    // The result is true only when the text went into the field unchanged.
    exact = TextField(text, f.data(), width);
    return f;
}

// bytes must be no longer than width. The rest of the field is zeros, as TextField leaves it.
std::string Padded(const std::string& bytes, size_t width) {
    return bytes + std::string(width - bytes.size(), '\0');
}

// The most significant byte comes first, so 3 gives "\0\0\0\3".
std::string Be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string Be64(uint64_t v) { return Be32(uint32_t(v >> 32)) + Be32(uint32_t(v)); }

// A COPY binary field: its length, then its bytes.
std::string CopyField(const std::string& bytes) { return Be32(uint32_t(bytes.size())) + bytes; }
// An integer field always has length 4. A negative value goes out in two's complement, so -5
// becomes FF FF FF FB.
std::string CopyInt(int32_t v) { return Be32(4) + Be32(uint32_t(v)); }

// The memset zeroes padding too, so memcmp can compare whole records. The copies add no
// terminator, so a string as long as its field fills the field with no zero after it. No string
// may be longer than its field.
Texnika Make(const std::string& name, const std::string& country, int32_t year,
             const std::string& marka, const std::string& model, int32_t count) {
    Texnika t;
    std::memset(&t, 0, sizeof t);
    std::memcpy(t.Name, name.data(), name.size());
    std::memcpy(t.Country, country.data(), country.size());
    t.Year = year;
    std::memcpy(t.Marka, marka.data(), marka.size());
    std::memcpy(t.Model, model.data(), model.size());
    t.CountRent = count;
    return t;
}

TEST(Rows, EveryByteIsOneCharacterAndComesBack) {
    // Byte 0 is left out because it ends a field. Each other byte, alone before a zero, must read
    // as its one character and be written back exactly.
    for (int b = 1; b < 256; ++b) {
        SCOPED_TRACE(b);
        const char field[2] = {static_cast<char>(b), 0};
        std::string text = Text(field, 2);
        EXPECT_EQ(Utf8(FromCp866(static_cast<unsigned char>(b))), text);
        bool exact;
        EXPECT_EQ(Padded(std::string(1, char(b)), 15), Field(text, 15, exact));
        EXPECT_TRUE(exact);
    }
}

// Runs of one byte, from shorter than a step of eight bytes to the whole
// width, and the byte behind a run of another kind: every path through
// the decoding, at every length and offset.
TEST(Rows, RunsOfEveryByteAtEveryLengthComeBack) {
    const char kinds[] = {'A', '\x8f', '\xa0', '\xe0', '\xb3', '\xf1'};  // А п р │ ё and ASCII
    for (int b = 1; b < 256; ++b) {
        for (size_t len = 1; len <= 30; ++len) {
            for (char before : kinds) {
                SCOPED_TRACE(testing::Message() << b << " x " << len << " after " << int(before));
                // At most three bytes of the other kind come first, and fewer when the run leaves
                // less room. For example, a run of 29 gets one byte before it, and a run of 30
                // gets none.
                std::string bytes = std::string(30 - len < 3 ? 30 - len : 3, before) +
                                    std::string(len, char(b));
                bytes.resize(30 < bytes.size() ? 30 : bytes.size());
                std::string field = Padded(bytes, 30);
                bool exact;
                // ASSERT stops at the first failure, so one bad path does not give thousands of
                // messages.
                ASSERT_EQ(field, Field(Text(field.data(), 30), 30, exact));
                EXPECT_TRUE(exact);
            }
        }
    }
}

TEST(Rows, AFullWidthFieldIsReadNoFurtherThanItsWidth) {
    // A record's fields follow one another with no zero between.
    Texnika t = Make(std::string(30, 'N'), std::string(15, '\x8a'), 2020, std::string(25, 'M'),
                     std::string(15, '\xe5'), 1);
    // Name fills all 30 bytes and Country follows with no zero. Reading past the width would run
    // into Country's bytes.
    EXPECT_EQ(std::string(30, 'N'), Text(t.Name, sizeof t.Name));
    std::string country;
    // Country's 15 bytes are expected to read as 15 two-byte letters.
    for (int i = 0; i < 15; ++i) country += "К";
    EXPECT_EQ(country, Text(t.Country, sizeof t.Country));
    bool exact;
    EXPECT_EQ(std::string(15, '\x8a'), Field(country, 15, exact));
    EXPECT_TRUE(exact);
}

TEST(Rows, TextThatDoesNotFitExactly) {
    struct Case {
        const char* what;
        std::string text;
        std::string field;  // the bytes before the zero-fill
    };
    const Case cases[] = {
        {"one character too many", std::string(16, 'x'), std::string(15, 'x')},
        {"Cyrillic one too many", [] { std::string s; for (int i = 0; i < 16; ++i) s += "ж"; return s; }(),
         std::string(15, '\xa6')},
        {"a zero character", std::string("ab\0cd", 5), "ab"},
        {"a zero character first", std::string("\0", 1), ""},
        {"a zero character in a run of ASCII", std::string("abc\0defgh", 9), "abc"},
        {"a sign code page 866 lacks", "a€b", "a?b"},
        {"a letter beside the Cyrillic ones it has", "пґр", "\xaf?\xe0"},
        {"such a letter in a run of Cyrillic", "абвґгдеж", "\xa0\xa1\xa2?\xa3\xa4\xa5\xa6"},
        {"a Latin letter with marks: its base letter", "Kärcher", "Karcher"},
        {"in a run of ASCII", "Lux Señora", "Lux Senora"},
        {"a Cyrillic one: its base letter", "абвѐгдеж", "\xa0\xa1\xa2\xa5\xa3\xa4\xa5\xa6"},
        {"a letter with no base letter", "Øster Łódź", "?ster ?odz"},
        {"a mark written apart from its letter", "Ka\u0308rcher", "Karcher"},
        {"marks that make a letter code page 866 has", "Пои\u0306ск Е\u0308ж е\u0308",
         "\x8f\xae\xa9\xe1\xaa \xf0\xa6 \xf1"},
        {"a mark with no letter before it", "\u0301a", "?a"},
        {"a character beyond the basic plane", "a\xf0\x9f\x98\x80", "a?"},
        {"a character of three bytes", "\xe4\xb8\xad", "?"},
        {"a byte that is no character", "a\xff" "b", "a?b"},
        {"a lone continuation byte", "\x80z", "?z"},
        {"a lead byte at the end", "ab\xd0", "ab?"},
        {"a lead byte before ASCII", "\xd0" "A", "?A"},
        {"a too long form of a slash", "\xc0\xaf", "?"},
        {"a surrogate", "\xed\xa0\x80", "?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // exact starts true so the test can see TextField set it to false.
        bool exact = true;
        EXPECT_EQ(Padded(c.field, 15), Field(c.text, 15, exact));
        EXPECT_FALSE(exact);
    }
}

// Every character of the basic plane, alone and in a run that the
// decoding takes eight bytes at a time: the byte code page 866 has for
// it, or its base letter or "?" (cp866_test pins which) and not exact.
TEST(Rows, EveryCharacterOfTheBasicPlane) {
    for (char32_t u = 1; u < 0x10000; ++u) {
        // Surrogates have no UTF-8 form of their own.
        if (u >= 0xD800 && u < 0xE000) continue;
        // ToCp866 is negative when the code page has no byte for u. Cp866Near then gives the base
        // letter or '?'.
        int b = ToCp866(u);
        char want = b < 0 ? Cp866Near(u) : static_cast<char>(b);
        // A combining mark goes with what comes before it: only the first
        // of a run, with nothing before it, is a "?" of its own.
        const bool mark = u >= 0x300 && u < 0x370;
        // Nine characters take nine or more bytes, more than one step of eight, and still fit in a
        // 15-byte field.
        for (size_t n : {1, 4, 9}) {
            std::string text;
            for (size_t i = 0; i < n; ++i) text += Utf8(u);
            bool exact;
            ASSERT_EQ(Padded(std::string(mark ? 1 : n, want), 15), Field(text, 15, exact))
                << "U+" << std::hex << unsigned(u);
            // The result must be exact just when the code page has the character.
            ASSERT_EQ(b >= 0, exact) << "U+" << std::hex << unsigned(u);
        }
    }
}

// The bytes of a row as COPY's binary format has them, built here from
// the format's own description.
TEST(Rows, CopyRowIsTheBinaryFormat) {
    // The record has an empty Country, a negative Year, a Marka of full width with no zero,
    // control bytes in Model and INT32_MIN as its count.
    Texnika t = Make("\x8f\xeb\xab\xa5\xe1\xae\xe1", "", -5, std::string(25, 'z'), "a\x01\x7f", INT32_MIN);
    std::string row;
    CopyRow(t, row);
    // The row begins with a 16-bit field count of 6. Text fields carry UTF-8 up to the field's
    // first zero, so the empty Country has length 0 and the full Marka has length 25.
    std::string want = std::string("\0\6", 2) + CopyField("Пылесос") + CopyField("") + CopyInt(-5) +
                       CopyField(std::string(25, 'z')) + CopyField("a\x01\x7f") + CopyInt(INT32_MIN);
    EXPECT_EQ(want, row);
    // Rows are appended to what is there.
    std::string two = "x";
    CopyRow(t, two);
    CopyRow(t, two);
    EXPECT_EQ("x" + want + want, two);
}

// Byte 0xff at full width, COPY text escapes and SQL-like text must all come back unchanged, since
// the binary format has no escaping.
TEST(Rows, RowsComeBackAsTheRecordsTheyWere) {
    std::vector<Texnika> records = {
        Make("", "", 0, "", "", 0),
        Make(std::string(30, '\xff'), std::string(15, '\x01'), INT32_MAX, std::string(25, '\xb0'),
             std::string(15, '\x7f'), INT32_MIN),
        Make("Холодильник", "Россия", 1987, "Атлант", "КШ-160", -1),
        Make("'; DROP TABLE texnika; --", "\\N", -2024, "%_\"", "\t\n\r", 42),
    };
    for (const Texnika& t : records) {
        SCOPED_TRACE(t.Name);
        std::string row;
        CopyRow(t, row);
        // id starts at 1 and must come back 0 from a row read without an id.
        int64_t id = 1;
        bool exact = false;
        Texnika back;
        // Filled with 0x55, so a match with memcmp shows that ReadCopyRow set every byte,
        // zero-fill included.
        std::memset(&back, 0x55, sizeof back);
        ASSERT_TRUE(ReadCopyRow(row.data(), row.size(), false, id, back, exact));
        EXPECT_TRUE(exact);
        EXPECT_EQ(0, std::memcmp(&t, &back, sizeof t));
        EXPECT_EQ(0, id);
    }
}

TEST(Rows, ARowWithItsId) {
    // Seven fields, the first an 8-byte id. A value above 2^32 shows that all eight bytes are
    // read, high half first.
    std::string row = std::string("\0\7", 2) + CopyField(Be64(uint64_t{1} << 40 | 7)) + CopyField("Утюг") +
                      CopyField("Китай") + CopyInt(2001) + CopyField("Bosch") + CopyField("TDA") +
                      CopyInt(3);
    int64_t id = 0;
    bool exact = false;
    Texnika t;
    ASSERT_TRUE(ReadCopyRow(row.data(), row.size(), true, id, t, exact));
    EXPECT_TRUE(exact);
    EXPECT_EQ((int64_t{1} << 40) + 7, id);
    Texnika want = Make("\x93\xe2\xee\xa3", "\x8a\xa8\xe2\xa0\xa9", 2001, "Bosch", "TDA", 3);
    EXPECT_EQ(0, std::memcmp(&want, &t, sizeof t));
    // The same row is not one of six columns.
    EXPECT_FALSE(ReadCopyRow(row.data(), row.size(), false, id, t, exact));
}

// A 31-byte Name keeps its first 30 bytes, and "€" becomes '?'. The row is still accepted but is
// not exact.
TEST(Rows, AFieldTooLongForTheRecordIsReadButNotExact) {
    std::string row = std::string("\0\6", 2) + CopyField(std::string(31, 'n')) + CopyField("€") +
                      CopyInt(1) + CopyField("") + CopyField("") + CopyInt(0);
    int64_t id;
    bool exact = true;
    Texnika t;
    ASSERT_TRUE(ReadCopyRow(row.data(), row.size(), false, id, t, exact));
    EXPECT_FALSE(exact);
    EXPECT_EQ(std::string(30, 'n'), std::string(t.Name, 30));
    EXPECT_EQ(Padded("?", 15), std::string(t.Country, 15));
}

TEST(Rows, MalformedRowsAreRefused) {
    const std::string good = std::string("\0\6", 2) + CopyField("ab") + CopyField("c") + CopyInt(1) +
                             CopyField("d") + CopyField("e") + CopyInt(2);
    int64_t id;
    bool exact;
    Texnika t;
    ASSERT_TRUE(ReadCopyRow(good.data(), good.size(), false, id, t, exact));
    // Cut anywhere, a row is not one, and nothing past the cut is read
    // (which the sanitizers' build sees: the copy ends there).
    for (size_t n = 0; n < good.size(); ++n) {
        // The copy holds exactly n bytes, so any read past the cut goes out of bounds.
        std::vector<char> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(ReadCopyRow(cut.data(), n, false, id, t, exact)) << "cut at " << n;
    }

    auto row = [](const std::string& count, std::vector<std::string> fields) {
        std::string r = count;
        for (const std::string& f : fields) r += f;
        return r;
    };
    const std::string six("\0\6", 2);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The buffer must be exactly one row. A field count of 0xFFFF is the end-of-data marker, not a
    // row. A length of 0xFFFFFFFF is a null and is refused. A length beyond the buffer, or above
    // INT32_MAX, is refused. Year and count must each be 4 bytes.
    const Case cases[] = {
        {"bytes after the row", good + "x"},
        {"five fields", row(std::string("\0\5", 2), {CopyField("a"), CopyField("b"), CopyInt(1), CopyField("c"), CopyField("d")})},
        {"the end of the data", std::string("\377\377", 2)},
        {"a null field", row(six, {Be32(UINT32_MAX), CopyField("b"), CopyInt(1), CopyField("c"), CopyField("d"), CopyInt(2)})},
        {"a field longer than the row", row(six, {Be32(1000) + "ab"})},
        {"a length beyond 2 GiB", row(six, {Be32(0x80000001), CopyField("b"), CopyInt(1), CopyField("c"), CopyField("d"), CopyInt(2)})},
        {"a year of 8 bytes", row(six, {CopyField("a"), CopyField("b"), CopyField(Be64(1)), CopyField("c"), CopyField("d"), CopyInt(2)})},
        {"a count of 2 bytes", row(six, {CopyField("a"), CopyField("b"), CopyInt(1), CopyField("c"), CopyField("d"), CopyField(std::string("\0\1", 2))})},
        {"a count that is null", row(six, {CopyField("a"), CopyField("b"), CopyInt(1), CopyField("c"), CopyField("d"), Be32(UINT32_MAX)})},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(ReadCopyRow(c.bytes.data(), c.bytes.size(), false, id, t, exact)) << c.what;
}

// CopyHeader returns how many bytes the header takes, extension included, or 0 when the header is
// short or wrong. Bytes after it, such as a first row, are ignored.
TEST(Rows, TheHeaderAndItsExtension) {
    std::string plain(kCopyHeader);
    EXPECT_EQ(kCopyHeader.size(), CopyHeader(plain.data(), plain.size()));
    std::string rows = plain + std::string("\0\6rest", 6);
    EXPECT_EQ(kCopyHeader.size(), CopyHeader(rows.data(), rows.size()));
    // The first 15 bytes are kept and then an extension length of 3 is added. For the header to
    // come out 3 bytes longer, the plain header must be 19 bytes, ending in a length of zero.
    std::string extended = plain.substr(0, 15) + Be32(3) + "ext" + std::string("\0\6", 2);
    EXPECT_EQ(kCopyHeader.size() + 3, CopyHeader(extended.data(), extended.size()));
    // Here the extension is one byte short.
    EXPECT_EQ(0u, CopyHeader(extended.data(), kCopyHeader.size() + 2));  // the extension cut short
    EXPECT_EQ(0u, CopyHeader(plain.data(), plain.size() - 1));
    std::string other = plain;
    other[0] = 'X';
    EXPECT_EQ(0u, CopyHeader(other.data(), other.size()));
}

}  // namespace
