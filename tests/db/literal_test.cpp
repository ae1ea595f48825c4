// What is typed reaches the table literally and comes back the same:
// quotes, backslashes, %, ; and every other character a field can hold,
// in every field. The program never builds a statement from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbtest.h"

namespace {

TEST(Literal, SqlMetacharactersInEveryFieldAreStoredAndListedAsTyped) {
    SKIP_WITHOUT_SERVER();
    const std::vector<std::string> words = {
        "'",
        "''",
        "\\",
        "\\'",
        "'\\",
        "\\\\'\\\\",
        "%",
        "%_%",
        "_",
        ";",
        "';DROP_TABLE_texnika;--",
        "');DELETE(FROM(texnika;--",
        "\"",
        "\"texnika\"",
        "--",
        "/*",
        "*/",
        "$1",
        "$$",
        "$q$'$q$",
        "E'\\x41'",
        "\\x00",
        "\\0",
        "\\N",
        "%s%n%d",
        "?",
        ":name",
        "::text",
        "{}[]()",
        "`~#@^|&<>=!+",
        "Д'Артаньян",
        "ё\\Ё%",
    };
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    std::string typed;
    std::vector<Rec> want;
    int year = 1990;
    for (const std::string& w : words) {
        typed += "1 " + w + " " + w + " " + w + " " + w + " " + std::to_string(year) + "\n";
        want.push_back({FirstChars(w, 29), FirstChars(w, 14), year, FirstChars(w, 24), FirstChars(w, 14), 0});
        ++year;
    }
    TempDir dir;
    RunResult r = RunProkat(dir.path, typed + "2\n", WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status);
    std::string screen = kMenu;
    for (size_t i = 0; i < words.size(); ++i) screen += kAddPrompts + kMenu;
    EXPECT_EQ(screen + ListCommand(want), r.out);
    EXPECT_EQ(want, Recs(db.Rows()));

    // Read back by a later start, renting the record of each: the text
    // stays as it is.
    std::string rents;
    for (size_t i = 1; i <= words.size(); ++i) rents += "3 " + std::to_string(i) + " 1\n";
    r = RunProkat(dir.path, rents, WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::string::npos, r.out.find(kNotSaved)) << r.out;
    for (Rec& rec : want) rec.count = 1;
    EXPECT_EQ(want, Recs(db.Rows()));
}

TEST(Literal, EveryCharacterAFieldCanHoldComesBackTheSame) {
    SKIP_WITHOUT_SERVER();
    // Every byte of code page 866 but the zero that ends a field: those a
    // word can hold typed through the add command, as the terminal's
    // characters; the blanks and the control bytes, which a word cannot
    // hold, put in the table as another program would.
    std::string typable, other;
    for (int b = 1; b < 256; ++b) {
        bool blank = b <= 0x20 || b == 0x7F;
        (blank ? other : typable) += static_cast<char>(b);
    }
    auto fields = [](const std::string& bytes) {
        // Fields of full width, in turn, from bytes.
        std::vector<std::string> out;
        const size_t widths[4] = {29, 14, 24, 14};
        size_t at = 0;
        for (int i = 0; at < bytes.size(); i = (i + 1) % 4) {
            out.push_back(bytes.substr(at, widths[i]));
            at += widths[i];
        }
        while (out.size() % 4) out.push_back("x");
        return out;
    };
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    std::vector<std::string> f = fields(typable);
    std::string typed;
    std::vector<Rec> want;
    for (size_t i = 0; i < f.size(); i += 4) {
        std::string u[4];
        for (int k = 0; k < 4; ++k) ASSERT_TRUE(FromCp866(f[i + k], u[k]));
        typed += "1 " + u[0] + " " + u[1] + " " + u[2] + " " + u[3] + " 2000\n";
        want.push_back({u[0], u[1], 2000, u[2], u[3], 0});
    }
    TempDir dir;
    RunResult r = RunProkat(dir.path, typed, WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status);
    ASSERT_EQ(want, Recs(db.Rows())) << r.out;

    // The rest, each field holding blanks and control bytes.
    std::string image;
    std::vector<std::string> g = fields(other);
    for (size_t i = 0; i < g.size(); i += 4) image += Record(g[i], g[i + 1], 2001, g[i + 2], g[i + 3], 7);
    db.Seed(image);
    const std::vector<TableRow> rows = db.Rows();
    ASSERT_EQ(want.size() + g.size() / 4, rows.size());

    // Listed (control bytes as "?", as from a data file), rented and
    // listed again by the program: the table's text is untouched.
    for (size_t i = want.size(); i < rows.size(); ++i) {
        auto mask = [](std::string s) {
            for (char& c : s)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
            return s;
        };
        Rec rec = {mask(rows[i].name), mask(rows[i].country), 2001, mask(rows[i].marka), mask(rows[i].model), 7};
        want.push_back(rec);
    }
    std::string rents;
    for (size_t i = 1; i <= rows.size(); ++i) rents += "3 " + std::to_string(i) + " 0\n";
    r = RunProkat(dir.path, rents + "2\n", WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status);
    std::string screen = kMenu;
    for (size_t i = 0; i < rows.size(); ++i) screen += Listing(want, kPickLabel) + kRentPrompt + kQuantityPrompt + kMenu;
    EXPECT_EQ(screen + ListCommand(want), r.out);
    EXPECT_TRUE(rows == db.Rows());
    EXPECT_EQ(image, db.Image().substr(db.Image().size() - image.size()));
}

// A letter with marks that code page 866 lacks is kept as its base
// letter, and as "?" only where it has none, typed in either mode. (The
// table takes only text code page 866 can hold; its text from elsewhere
// is rows_test's.)
TEST(Literal, LettersWithMarksAreKeptAsTheirBaseLetters) {
    SKIP_WITHOUT_SERVER();
    // The country decomposed, its mark apart from its letter.
    const std::string typed = "1 Мойка_Kärcher O\u0308sterreich Kärcher Ø-ñ-ѐ 2020\n";
    const Rec kept = {"Мойка_Karcher", "Osterreich", 2020, "Karcher", "?-n-е", 0};
    {
        SCOPED_TRACE("the data file");
        TempDir dir;
        RunResult r = RunProkat(dir.path, typed, {});
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_EQ(Images({kept}), ReadFile(dir / "texnika.txt"));
    }
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    TempDir dir;
    RunResult r = RunProkat(dir.path, typed, WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(std::vector<Rec>{kept}, Recs(db.Rows()));

    r = RunProkat(dir.path, "2\n", WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(kMenu + ListCommand({kept}), r.out);
}

}  // namespace
