// The list command: the listing screen, field widths, character sets and
// bytes from a data file that must never reach the terminal raw.
#include <gtest/gtest.h>

#include "harness.h"
#include "screens.h"

namespace {

// A record image with the given field bytes taken as they are, and the
// filler and the bytes behind each full field made non-zero, so that a
// listing that reads past a field's width shows it.
std::string RawRecord(const std::string& name, const std::string& country, int32_t year,
                      const std::string& marka, const std::string& model, int32_t count) {
    std::string r = Record(name, country, year, marka, model, count);
    r[45] = r[46] = r[47] = 'Z';
    return r;
}

TEST(Listing, EmptyList) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    RunResult r = RunProkat(dir.path, "2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu +
                  "\fСписок имеющейся техники: \n"
                  "\n"
                  "Для выхода нажмите любую клавишу" +
                  kMenu,
              r.out);
}

TEST(Listing, ThreeRecordsInFileOrder) {
    const std::vector<Rec> recs = {
        {"Холодильник", "Россия", 2015, "Атлант", "ХМ-4010", 3},
        {"Pylesos", "Germaniya", 1999, "Bosch", "BGL3", -2},
        {"Утюг", "Китай", -5, "Ёлка", "ё", 2147483647},
    };
    TempDir dir;
    FileState before = WriteBackdated(dir / "texnika.txt", Images(recs));
    RunResult r = RunProkat(dir.path, "2\n2\n");
    EXPECT_EQ(0, r.status);
    // Written out once in full, so that the pieces the other tests build
    // the screen from are themselves checked.
    const std::string list =
        "\fСписок имеющейся техники: \n"
        "\n"
        "Наименование техники: Холодильник\n"
        "Стрнана происхождения техники: Россия\n"
        "Марка техники: Атлант\n"
        "Модель техники: ХМ-4010\n"
        "Год выпуска: 2015\n"
        "Количество арендованной техники: 3\n"
        "\n"
        "Наименование техники: Pylesos\n"
        "Стрнана происхождения техники: Germaniya\n"
        "Марка техники: Bosch\n"
        "Модель техники: BGL3\n"
        "Год выпуска: 1999\n"
        "Количество арендованной техники: -2\n"
        "\n"
        "Наименование техники: Утюг\n"
        "Стрнана происхождения техники: Китай\n"
        "Марка техники: Ёлка\n"
        "Модель техники: ё\n"
        "Год выпуска: -5\n"
        "Количество арендованной техники: 2147483647\n"
        "\n"
        "Для выхода нажмите любую клавишу";
    EXPECT_EQ(kMenu + list + kMenu + list + kMenu, r.out);
    EXPECT_EQ(ListCommand(recs), list + kMenu);
    EXPECT_EQ(before, StateOf(dir / "texnika.txt"));  // listing writes nothing
}

TEST(Listing, TrailingPieceOfARecordIsIgnored) {
    const std::vector<Rec> recs = {{"A", "B", 1, "C", "D", 2}, {"E", "F", 3, "G", "H", 4}};
    TempDir dir;
    WriteFile(dir / "texnika.txt", Images(recs) + std::string(95, 'x'));
    RunResult r = RunProkat(dir.path, "2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + ListCommand(recs), r.out);
}

TEST(Listing, EveryPrintableByteShownInItsFieldWidth) {
    // The 223 printable bytes of code page 866, filling the fields of three
    // records in turn; the first two records have no zero byte in any field.
    std::string all;
    for (int b = 0x20; b <= 0x7E; ++b) all += static_cast<char>(b);
    for (int b = 0x80; b <= 0xFF; ++b) all += static_cast<char>(b);
    size_t at = 0;
    auto take = [&](size_t width) {
        std::string part = all.substr(std::min(at, all.size()), width);
        at += width;
        return part;
    };
    std::string file;
    std::vector<Rec> shown;
    for (int i = 0; i < 3; ++i) {
        std::string name = take(30), country = take(15), marka = take(25), model = take(15);
        // 'Q' as CountRent's low byte sits right behind the model field.
        int32_t count = 'Q' + 256 * i;
        file += RawRecord(name, country, 1990 + i, marka, model, count);
        shown.push_back({Shown(name), Shown(country), 1990 + i, Shown(marka), Shown(model), count});
    }
    ASSERT_GE(at, all.size());
    // Pins the glyph table: the first Cyrillic bytes and the last ones.
    EXPECT_EQ("\x80\x81\x82\x83", file.substr(96 + 10, 4));
    EXPECT_EQ("АБВГ", shown[1].name.substr(10, 8));
    EXPECT_EQ("°∙·√№¤■\u00A0", shown[2].marka);
    EXPECT_EQ("", shown[2].model);

    TempDir dir;
    WriteFile(dir / "texnika.txt", file);
    RunResult r = RunProkat(dir.path, "2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + ListCommand(shown), r.out);
}

TEST(Listing, ControlBytesShowAsQuestionMarks) {
    // Escape sequences that would clear the screen, move the cursor or
    // retitle the window, and every other control byte.
    std::string controls;
    for (int b = 0x01; b < 0x20; ++b) controls += static_cast<char>(b);
    controls += '\x7F';
    ASSERT_EQ(32u, controls.size());
    std::string file =
        RawRecord("\x1B]0;pwned\x07" "A\x1B[2J", "\x1B[H\x1B[2J", 2000, "\x9B" "31m\x0D\x0A", "\x1B" "c", 0) +
        RawRecord(controls.substr(0, 30), controls.substr(30, 2) + "ok", 2001,
                  controls.substr(8, 24), controls.substr(17, 15), 1);
    TempDir dir;
    WriteFile(dir / "texnika.txt", file);
    RunResult r = RunProkat(dir.path, "2\n");
    EXPECT_EQ(0, r.status);
    const std::vector<Rec> shown = {
        {"?]0;pwned?A?[2J", "?[H?[2J", 2000, "Ы31m??", "?c", 0},
        {std::string(30, '?'), "??ok", 2001, std::string(24, '?'), std::string(15, '?'), 1},
    };
    EXPECT_EQ(kMenu + ListCommand(shown), r.out);
    for (char c : r.out) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b == '\n' || b == '\f') continue;
        EXPECT_FALSE(b < 0x20 || b == 0x7F) << "control byte " << int(b) << " reached the output";
    }
}

TEST(Listing, RandomRecordsByteForByte) {
    // Each byte as the table above shows it, wherever it stands: the
    // program writes fields 16 bytes at a time where the processor can,
    // through its glyph table elsewhere, and both must show this.
    std::vector<Rec> shown;
    TempDir dir;
    WriteFile(dir / "texnika.txt", RandomRecords(1000, 17, shown));
    RunResult r = RunProkat(dir.path, "2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + ListCommand(shown), r.out);
}

TEST(Listing, ManyRecordsComeOutWhole) {
    // Far more than one output buffer; full-width Cyrillic fields, which
    // take two bytes a letter on screen.
    const std::string letters = "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЭЮЯ";
    auto cyrillic = [&](size_t chars, int from) {
        std::string out;
        for (size_t k = 0; k < chars; ++k) out += letters.substr(2 * ((from + k) % 29), 2);
        return out;
    };
    std::vector<Rec> recs;
    for (int i = 0; i < 1500; ++i) {
        // Every other record fills its fields to the last byte, where a
        // data file is the store: the database keeps a field's zero byte.
        const size_t full = i % 2 == 0 && !DatabaseMode() ? 0 : 1;
        std::string number = std::to_string(i) + "-";
        Rec r;
        r.name = number + cyrillic(30 - full - number.size(), i);
        r.country = cyrillic(15 - full, i + 1);
        r.year = 1900 + i;
        r.marka = cyrillic(25 - full, i + 2);
        r.model = std::string(15 - full, 'M');
        r.count = i * 1000 - 700000;
        recs.push_back(r);
    }
    TempDir dir;
    WriteFile(dir / "texnika.txt", Images(recs));
    ASSERT_EQ(1500u * 96, ReadFile(dir / "texnika.txt").size());
    RunResult r = RunProkat(dir.path, "2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + ListCommand(recs), r.out);
}

}  // namespace
