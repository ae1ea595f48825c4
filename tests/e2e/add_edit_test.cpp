// The add and edit commands: the dialogue, what lands in the data file,
// and what survives input that ends half way.
#include <gtest/gtest.h>

#include <cstdint>

#include "harness.h"
#include "screens.h"

namespace {

const std::vector<Rec> kThree = {
    {"Holodilnik", "Rossiya", 2015, "Atlant", "XM-4010", 3},
    {"Pylesos", "Germaniya", 1999, "Bosch", "BGL3", 7},
    {"Utyug", "Kitai", 2021, "Philips", "GC1", -1},
};

TEST(Add, AnswersOnOneLineOrOnSeparateLines) {
    const Rec rec = {"Pylesos", "Germaniya", 2019, "Bosch", "BGL3", 0};
    const char* inputs[] = {
        "1\nPylesos Germaniya Bosch BGL3 2019\n2\n",
        "1\nPylesos\nGermaniya\nBosch\nBGL3\n2019\n2\n",
        "1 Pylesos Germaniya Bosch BGL3 2019 2\n",
        "1\r\n\tPylesos  Germaniya\r\n\r\nBosch\tBGL3 +2019\r\n2\r\n",
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        RunResult r = RunProkat(dir.path, input);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kMenu + kAddPrompts + kMenu + ListCommand({rec}), r.out);
        // Every byte not typed is zero, the filler included.
        EXPECT_EQ(Image(rec), ReadFile(dir / "texnika.txt"));
        EXPECT_EQ(kDataFiles, List(dir.path));
    }
}

TEST(Add, WordsAcrossTheEndOfAnInputRead) {
    // Blanks push the answers to where a read of 64 KiB ends, so a word
    // starts in one read and ends in the next.
    const Rec rec = {"Pylesos", "Germaniya", 2019, "Bosch", "BGL3", 0};
    for (size_t pad : {65530u, 65531u, 65533u, 65537u, 2 * 65536u - 5}) {
        SCOPED_TRACE(pad);
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        RunResult r = RunProkat(dir.path, "1\n" + std::string(pad, ' ') +
                                              "Pylesos Germaniya Bosch BGL3 2019\n2\n");
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kMenu + kAddPrompts + kMenu + ListCommand({rec}), r.out);
        EXPECT_EQ(Image(rec), ReadFile(dir / "texnika.txt"));
    }
}

TEST(Add, FromAMissingFile) {
    const Rec rec = {"A", "B", 1, "C", "D", 0};
    TempDir dir;
    RunResult r = RunProkat(dir.path, "1\nA B C D 1\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kLost + kMenu + kAddPrompts + kMenu, r.out);
    EXPECT_EQ(Image(rec), ReadFile(dir / "texnika.txt"));
}

TEST(Add, TwoIdenticalRecordsAreBothKept) {
    const Rec rec = {"Miksher", "Italiya", 2010, "Bork", "M1", 0};
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    RunResult r = RunProkat(dir.path, "1\nMiksher Italiya Bork M1 2010\n1\nMiksher Italiya Bork M1 2010\n2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + kAddPrompts + kMenu + kAddPrompts + kMenu + ListCommand({rec, rec}), r.out);
    EXPECT_EQ(Image(rec) + Image(rec), ReadFile(dir / "texnika.txt"));
}

TEST(Add, AppendsBehindTheRecordsOfTheFile) {
    const Rec rec = {"Fen", "Rossiya", 2022, "Vitek", "VT-1", 0};
    TempDir dir;
    WriteFile(dir / "texnika.txt", Images(kThree));
    RunResult r = RunProkat(dir.path, "1\nFen Rossiya Vitek VT-1 2022\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Images(kThree) + Image(rec), ReadFile(dir / "texnika.txt"));
}

TEST(Add, CyrillicIsStoredAsCodePage866AndShownAsTyped) {
    // An unset locale counts as UTF-8, like a set one.
    const Rec rec = {"Холодильник", "Россия", 2015, "Атлант", "ХМ-4010", 0};
    for (const char* locale : {"LC_ALL=C.UTF-8", "LC_ALL=C", "LC_ALL=POSIX"}) {
        SCOPED_TRACE(locale);
        RunOptions opt;
        opt.env = {locale};
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        RunResult r = RunProkat(dir.path, "1\nХолодильник Россия Атлант ХМ-4010 2015\n2\n", opt);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kMenu + kAddPrompts + kMenu + ListCommand({rec}), r.out);
        std::string file = ReadFile(dir / "texnika.txt");
        // One byte a letter in the file, whatever the terminal typed.
        EXPECT_EQ(std::string("\x95\xAE\xAB\xAE\xA4\xA8\xAB\xEC\xAD\xA8\xAA\0", 12),
                  file.substr(0, 12));
        EXPECT_EQ(std::string("\x90\xAE\xE1\xE1\xA8\xEF\0", 7), file.substr(30, 7));
        EXPECT_EQ(Image(rec), file);

        // And after a restart, read back from the file.
        r = RunProkat(dir.path, "2\n", opt);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kMenu + ListCommand({rec}), r.out);
    }
}

// What a UTF-8 terminal can type and code page 866 cannot hold; on
// Windows the console's own test types such characters.
TEST(Add, PosixUtf8CharactersCodePage866LacksAreStoredAsQuestionMarks) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    // Not in code page 866: a letter with marks (its base letter), a sign,
    // Chinese, a byte that is no UTF-8, a sequence cut short.
    RunResult r = RunProkat(dir.path, "1\nÜber€ 日本 a\xFF" "b \xD0 5\n2\n");
    EXPECT_EQ(0, r.status);
    const Rec shown = {"Uber?", "??", 5, "a?b", "?", 0};
    EXPECT_EQ(kMenu + kAddPrompts + kMenu + ListCommand({shown}), r.out);
    EXPECT_EQ(Record("Uber?", "??", 5, "a?b", "?", 0), ReadFile(dir / "texnika.txt"));
}

TEST(Add, LongWordsAreCutToTheirFields) {
    // Answers longer than every field; the year after them is still read
    // as the year, so the dropped rest of a word answers nothing.
    const std::string latin = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    const std::string cyrillic = "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежз";
    const std::string mixed = "ЖaЖbЖcЖdЖeЖfЖgЖhЖiЖjЖkЖlЖmЖnЖoЖpЖqЖrЖsЖt";
    for (const std::string& word : {latin, cyrillic, mixed}) {
        SCOPED_TRACE(word);
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        RunResult r = RunProkat(dir.path, "1\n" + word + " " + word + " " + word + " " + word +
                                              " 1987\n2\n");
        EXPECT_EQ(0, r.status);
        const Rec rec = {FirstChars(word, 29), FirstChars(word, 14), 1987,
                         FirstChars(word, 24), FirstChars(word, 14), 0};
        EXPECT_EQ(kMenu + kAddPrompts + kMenu + ListCommand({rec}), r.out);
        std::string file = ReadFile(dir / "texnika.txt");
        EXPECT_EQ(Image(rec), file);
        ASSERT_EQ(96u, file.size());
        EXPECT_EQ('\0', file[29]);
        EXPECT_EQ('\0', file[44]);
        EXPECT_EQ('\0', file[76]);
        EXPECT_EQ('\0', file[91]);
    }
}

TEST(Add, PosixUtf8BadCharacterRightBehindAFullField) {
    // The field is full when the character code page 866 lacks comes: it
    // is dropped with the rest of the word, and the field keeps its end.
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    for (const std::string& letter : {std::string("z"), std::string("Ж")}) {
        SCOPED_TRACE(letter);
        const Rec rec = {times(letter, 29), times(letter, 14), 1, times(letter, 24),
                         times(letter, 14), 0};
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        RunResult r = RunProkat(dir.path, "1\n" + rec.name + "€ " + rec.country + "\xFF " +
                                              rec.marka + "Ü " + rec.model + "\xD0 1\n2\n");
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kMenu + kAddPrompts + kMenu + ListCommand({rec}), r.out);
        EXPECT_EQ(Image(rec), ReadFile(dir / "texnika.txt"));
    }
}

TEST(Add, YearMustBeAnInteger) {
    struct Case {
        const char* year;  // what is typed from the year prompt on
        std::vector<std::string> complaints;
        int32_t stored;
    } cases[] = {
        {"abc\n1999\n", {kYearComplaint}, 1999},
        // The rest of the line of a bad answer is dropped, 1998 with it.
        {"abc 1998\n1999\n", {kYearComplaint}, 1999},
        {"12abc\n0x10\n1999\n", {kYearComplaint, kYearComplaint}, 1999},
        {"99999999999\n2147483648\n-2147483648\n", {kOutOfRange, kOutOfRange}, INT32_MIN},
        {"-2147483649 5\n9x\n2000\n", {kOutOfRange, kYearComplaint}, 2000},
        {"-5\n", {}, -5},
        {"+7\n", {}, 7},
        {"\n\n2147483647\n", {}, INT32_MAX},
        // Piped input is never edited: a Left arrow's bytes are no digits.
        {"2018\x1b[D\n2018\n", {kYearComplaint}, 2018},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.year);
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        RunResult r = RunProkat(dir.path, std::string("1\nA B C D ") + c.year + "2\n");
        EXPECT_EQ(0, r.status);
        const Rec rec = {"A", "B", c.stored, "C", "D", 0};
        std::string dialogue = kAddWords;
        for (const std::string& complaint : c.complaints) dialogue += kYearPrompt + complaint;
        dialogue += kYearPrompt;
        EXPECT_EQ(kMenu + dialogue + kMenu + ListCommand({rec}), r.out);
        EXPECT_EQ(Image(rec), ReadFile(dir / "texnika.txt"));
    }
}

TEST(Add, PipedInputIsStoredByteForByteKeySequencesAndAll) {
    // Only a terminal's answers are edited: from a pipe, the bytes of a
    // Left arrow and a Backspace are part of the word.
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    RunResult r = RunProkat(dir.path, "1\nЧайник\x1b[D\x7f Германия Bosch BGL3 2019\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Record(Cp866("Чайник") + "\x1b[D\x7f", Cp866("Германия"), 2019, "Bosch", "BGL3", 0),
              ReadFile(dir / "texnika.txt"));
}

TEST(Edit, ReenteredRecordGoesLastWithNoRentals) {
    const Rec fresh = {"Novyi", "Strana", 2020, "Marka", "Model", 0};
    for (int pick = 1; pick <= 3; ++pick) {
        SCOPED_TRACE(pick);
        std::vector<Rec> after = kThree;
        after.erase(after.begin() + (pick - 1));
        after.push_back(fresh);
        TempDir dir;
        WriteFile(dir / "texnika.txt", Images(kThree));
        RunResult r = RunProkat(dir.path, "5\n" + std::to_string(pick) +
                                              "\nNovyi Strana Marka Model 2020\n2\n");
        EXPECT_EQ(0, r.status);
        // The add command draws the menu, the key wait passes it, and the
        // edit command draws it once more.
        EXPECT_EQ(kMenu + Listing(kThree, kPickLabel) + kEditPrompt + kAddPrompts + kMenu + kMenu +
                      ListCommand(after),
                  r.out);
        EXPECT_EQ(Images(after), ReadFile(dir / "texnika.txt"));
    }
}

TEST(Edit, NumberThatNamesNoRecordChangesNothing) {
    const char* picks[] = {"0", "-1", "4", "x", "x 1", "99999999999", "1x"};
    for (const char* pick : picks) {
        SCOPED_TRACE(pick);
        TempDir dir;
        FileState before = WriteBackdated(dir / "texnika.txt", Images(kThree));
        RunResult r = RunProkat(dir.path, "5\n" + std::string(pick) + "\n2\n");
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kMenu + Listing(kThree, kPickLabel) + kEditPrompt + kNoSuchRecord + kMenu +
                      ListCommand(kThree),
                  r.out);
        EXPECT_EQ(before, StateOf(dir / "texnika.txt"));
        EXPECT_EQ(kDataFiles, List(dir.path));
    }
    // On an empty list not even 1 names a record.
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    RunResult r = RunProkat(dir.path, "5\n1\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + Listing({}, kPickLabel) + kEditPrompt + kNoSuchRecord + kMenu, r.out);
    EXPECT_EQ("", ReadFile(dir / "texnika.txt"));
}

TEST(Edit, InputEndingHalfWayKeepsTheOldRecord) {
    const std::string prompts[] = {
        "\fВведите наименование техники: \n", "Введите страну происхождения: \n",
        "Введите марку: \n", "Введите модель:\n", "Введите год выпуска:\n"};
    struct Case {
        const char* typed;  // after the ordinal number
        std::string shown;  // the dialogue up to the end of input
    } cases[] = {
        {"", prompts[0]},
        {"Novyi Strana", prompts[0] + prompts[1] + prompts[2]},
        {"Novyi Strana Marka Model", kAddPrompts},
        {"Novyi Strana Marka Model abc", kAddPrompts + kYearComplaint + kYearPrompt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        TempDir dir;
        FileState before = WriteBackdated(dir / "texnika.txt", Images(kThree));
        RunResult r = RunProkat(dir.path, std::string("5\n1\n") + c.typed);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kMenu + Listing(kThree, kPickLabel) + kEditPrompt + c.shown, r.out);
        EXPECT_EQ(before, StateOf(dir / "texnika.txt"));
        EXPECT_EQ(kDataFiles, List(dir.path));
    }
    // The same for an add that is cut short.
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    RunResult r = RunProkat(dir.path, "1\nA B C");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + prompts[0] + prompts[1] + prompts[2] + prompts[3], r.out);
    EXPECT_EQ("", ReadFile(dir / "texnika.txt"));
}

}  // namespace
