/*
 * Checks the record listing screen and the choice of a record by its number. The fixture sends the
 * terminal's output to an unnamed temporary file, and Feed gives it input through a pipe that
 * holds the whole input; Output flushes, reads the file whole and empties it, so each call sees
 * only the newest text. Set fills the shared list lst, which TearDown clears again. Listing is
 * compared with exact text, or on every character set with Pieces, the same screen built from its
 * scalar pieces; Select is checked on accepted and refused lines, and at end of input in a child
 * process.
 */
#include "console/listing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console/terminal.h"
#include "records/texnika.h"

namespace {

const char kPrompt[] = "Выберите номер для осуществления операции: ";
const char kError[] = "Техники под таким номером не существует;";

class ListingScreen : public ::testing::Test {
protected:
    void SetUp() override {
        // lst is shared by every test; one left filled would change what the next one lists.
        ASSERT_TRUE(lst.empty());
        UseCharset("UTF-8");
        std::string path =
            (std::filesystem::temp_directory_path() / "prokat-list-XXXXXX").string();
        // mkstemp fills in the XXXXXX of the buffer itself, and unlinking the name at once leaves
        // a file that lives only as long as its descriptor.
        out_ = mkstemp(path.data());
        ASSERT_GE(out_, 0) << std::strerror(errno);
        ASSERT_EQ(0, unlink(path.c_str()));
        Attach(-1, out_);
    }

    void TearDown() override {
        // Pending output is flushed while still attached to the file, and only then are both ends
        // detached and closed.
        lst.Clear();
        Flush();
        Attach(-1, -1);
        if (in_ >= 0) close(in_);
        close(out_);
    }

    void Feed(const std::string& input) {
        int p[2];
        ASSERT_EQ(0, pipe(p));
        // The whole input goes into the pipe up front and the writing end is closed, so reading
        // past it meets the end of input.
        ASSERT_EQ(static_cast<ssize_t>(input.size()), write(p[1], input.data(), input.size()));
        ASSERT_EQ(0, close(p[1]));
        if (in_ >= 0) close(in_);
        in_ = p[0];
        Attach(in_, out_);
    }

    // The output since the last call.
    std::string Output() {
        Flush();
        std::string all;
        char buf[4096];
        ssize_t n;
        // pread from the count of bytes read so far does not depend on the descriptor's position.
        while ((n = pread(out_, buf, sizeof buf, static_cast<off_t>(all.size()))) > 0)
            all.append(buf, static_cast<size_t>(n));
        // Emptied and rewound, so the next call returns only what is written after this one.
        if (ftruncate(out_, 0) != 0 || lseek(out_, 0, SEEK_SET) != 0)
            ADD_FAILURE() << std::strerror(errno);
        return all;
    }

    int in_ = -1;
    int out_ = -1;
};

// Makes lst hold exactly these records.
void Set(const std::vector<Texnika>& records) {
    lst.Clear();
    // An ASSERT here ends only Set, not the test that called it.
    for (const Texnika& t : records) ASSERT_TRUE(lst.Append(t));
}

Texnika Record(const char* name, const char* country, int32_t year, const char* marka,
               const char* model, int32_t count) {
    Texnika t;
    // Zeroed first, so a shorter text leaves zero bytes behind it; a text as long as its field or
    // longer is cut to the field with no zero byte.
    std::memset(&t, 0, sizeof t);
    std::memcpy(t.Name, name, std::min(std::strlen(name), sizeof t.Name));
    std::memcpy(t.Country, country, std::min(std::strlen(country), sizeof t.Country));
    t.Year = year;
    std::memcpy(t.Marka, marka, std::min(std::strlen(marka), sizeof t.Marka));
    std::memcpy(t.Model, model, std::min(std::strlen(model), sizeof t.Model));
    t.CountRent = count;
    return t;
}

TEST_F(ListingScreen, EmptyListShowsOnlyTheTitle) {
    Listing(kCountryList);
    EXPECT_EQ("\fСписок имеющейся техники: \n\n", Output());
}

TEST_F(ListingScreen, ShowsEveryRecordInListOrder) {
    Set({
        Record("Pylesos", "\x90\xae\xe1\xe1\xa8\xef", 1999, "Vityaz", "VS-1", -2),
        // A record from elsewhere: a Model with no zero byte (CountRent
        // follows it in memory), and a control byte in the name.
        Record("Fen\x1b[2J", "Kitai", 0, "\x8c\xa0\xe0\xaa\xa0", "ABCDEFGHIJKLMNOPQR", 2147483647),
    });
    Listing(kCountryList);
    // The escape byte is shown as '?', so the name carries no escape sequence to the terminal; the
    // Model ends with its own field rather than running into CountRent; numbers print in decimal,
    // 0 and 2147483647 alike.
    EXPECT_EQ("\fСписок имеющейся техники: \n\n"
              "Наименование техники: Pylesos\n"
              "Стрнана происхождения техники: Россия\n"
              "Марка техники: Vityaz\n"
              "Модель техники: VS-1\n"
              "Год выпуска: 1999\n"
              "Количество арендованной техники: -2\n"
              "\n"
              "Наименование техники: Fen?[2J\n"
              "Стрнана происхождения техники: Kitai\n"
              "Марка техники: Марка\n"
              "Модель техники: ABCDEFGHIJKLMNO\n"
              "Год выпуска: 0\n"
              "Количество арендованной техники: 2147483647\n"
              "\n",
              Output());

    // The other commands' label.
    lst.Remove(1);
    // With kCountry the country line carries the other spelling of its label; one record remains
    // after Remove(1).
    Listing(kCountry);
    std::string out = Output();
    EXPECT_NE(std::string::npos, out.find("\nСтрана происхождения техники: Россия\n")) << out;
}

// The listing of lst as its pieces make it, in order: the texts as
// Local writes them, each field as ToTerminal (Glyphs, the scalar path)
// shows it, the numbers in decimal.
std::string Pieces() {
    auto local = [](std::string_view text) {
        char buf[1024];
        return std::string(buf, Local(text, buf, sizeof buf));
    };
    // ToTerminal gets four bytes of room for each field byte and returns the length it wrote.
    auto field = [](const char* f, size_t width) {
        std::vector<char> out(4 * width);
        return std::string(out.data(), ToTerminal(f, width, out.data()));
    };
    const std::string nl = local("\n");
    std::string want = "\f" + local("Список имеющейся техники: ");
    for (const Texnika& t : lst) {
        // Each label follows the line end of the line before; the name's label begins with one
        // more, which leaves a blank line above every record.
        want += nl + local("\nНаименование техники: ") + field(t.Name, sizeof t.Name);
        want += nl + local(kCountryList) + field(t.Country, sizeof t.Country);
        want += nl + local("Марка техники: ") + field(t.Marka, sizeof t.Marka);
        want += nl + local("Модель техники: ") + field(t.Model, sizeof t.Model);
        want += nl + local("Год выпуска: ") + std::to_string(t.Year);
        want += nl + local("Количество арендованной техники: ") + std::to_string(t.CountRent);
    }
    // The two closing line ends are raw bytes, each after an empty Local text, and Listing must
    // match that on every set.
    return want + local("") + "\n" + local("") + "\n";
}

TEST_F(ListingScreen, LabelsLongerThanTheShortCopyAreWrittenWhole) {
    // A set of two or more bytes a character, through the system's
    // conversions, makes labels of more than 64 bytes: the listing must
    // take its longer copy then.
    if (!UseCharset("UTF-16")) GTEST_SKIP() << "the system cannot convert to UTF-16";
    char buf[1024];
    // The label must really pass 64 bytes in UTF-16, or this test would not reach the longer copy.
    ASSERT_GT(Local("\nКоличество арендованной техники: ", buf, sizeof buf), 64u);
    Set({
        Record("Pylesos", "\x90\xae\xe1\xe1\xa8\xef", 1999, "Vityaz", "VS-1", -2),
        Record("\x8c\xa0\xe0\xaa\xa0", "Kitai", 2024, "ABCDEFGHIJKLMNOPQRSTUVWXY", "Z", 7),
    });
    Listing(kCountryList);
    EXPECT_EQ(Pieces(), Output());
    UseCharset("UTF-8");
}

// Where two long screens part, with some bytes of each from there: a
// whole diff of them would take minutes.
::testing::AssertionResult SameScreen(const std::string& want, const std::string& got) {
    if (want == got) return ::testing::AssertionSuccess();
    // Compared over the shorter length only: when one screen is the start of the other, the
    // difference is at the shorter one's end.
    size_t at = std::mismatch(want.begin(), want.begin() + std::min(want.size(), got.size()),
                              got.begin()).first - want.begin();
    size_t from = at < 40 ? 0 : at - 40;
    return ::testing::AssertionFailure()
           << "sizes " << want.size() << " and " << got.size() << ", first difference at byte "
           << at << "\n  want: " << ::testing::PrintToString(want.substr(from, 80))
           << "\n  got:  " << ::testing::PrintToString(got.substr(from, 80));
}

TEST_F(ListingScreen, RandomRecordsOnEverySetAsTheirPiecesShowThem) {
    // Whole records of random bytes, the filler and the bytes behind each
    // field too, on every set: the listing (16 bytes at a time where the
    // processor and the set allow) against the scalar pieces.
    std::mt19937 rng(2);
    auto byte = [&] {
        unsigned r = rng() % 64;
        static const unsigned char letters[] = {0x20, 0x30, 0x41, 0x61, 0x80, 0x90, 0xA0, 0xE0};
        // Of 64 outcomes, 3 give a zero byte, 17 any byte and 44 a byte from one of the rows of
        // letters.
        return static_cast<char>(r < 3 ? 0 : r < 20 ? rng() : letters[rng() % 8] + rng() % 16);
    };
    std::vector<Texnika> records(3000);
    for (Texnika& t : records) {
        // Every byte of the record is random, padding and the bytes after each zero included, so
        // no field can be assumed to end cleanly.
        char* p = reinterpret_cast<char*>(&t);
        for (size_t i = 0; i < sizeof t; ++i) p[i] = byte();
        t.Year = static_cast<int32_t>(rng());
        // CountRent is half of the time any 32-bit value, half of the time in -100 to 99.
        t.CountRent = rng() % 2 ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % 200) - 100;
    }
    Set(records);
    for (const char* set :
         {"UTF-8", "CP866", "KOI8-R", "KOI8-U", "CP1251", "ISO-8859-5", "KOI8-RU", "UTF-16"}) {
        SCOPED_TRACE(set);
        // A set the system cannot convert is left out rather than failed.
        if (!UseCharset(set)) continue;
        Listing(kCountryList);
        EXPECT_TRUE(SameScreen(Pieces(), Output()));
    }
    UseCharset("UTF-8");
}

TEST_F(ListingScreen, SelectAcceptsOnlyOrdinalsOfRecords) {
    struct Case {
        const char* input;
        size_t records;
        bool chosen;
        size_t pos;
    };
    const Case cases[] = {
        {"1\n", 3, true, 0},
        {"2\n", 3, true, 1},
        {"3\n", 3, true, 2},
        {"+3\n", 3, true, 2},
        {"0\n", 3, false, 0},
        {"-1\n", 3, false, 0},
        {"4\n", 3, false, 0},
        {"2147483647\n", 3, false, 0},
        {"-2147483648\n", 3, false, 0},
        {"4294967297\n", 3, false, 0},  // 2^32 + 1 must not wrap round to 1
        {"abc\n", 3, false, 0},
        {"2x\n", 3, false, 0},
        {"1\n", 0, false, 0},
        {"1\n", 1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " of " + std::to_string(c.records));
        Set(std::vector<Texnika>(c.records, Record("Utyug", "", 2000, "", "", 0)));
        Feed(c.input);
        // 12345 is no ordinal of these lists, so a right pos must have been written by Select.
        size_t pos = 12345;
        // Chosen: the prompt and a line end; refused: a blank line, then the error text on its own
        // line.
        EXPECT_EQ(c.chosen, Select(kPrompt, kError, pos));
        if (c.chosen) {
            EXPECT_EQ(c.pos, pos);
            EXPECT_EQ(std::string(kPrompt) + "\n", Output());
        } else {
            EXPECT_EQ(std::string(kPrompt) + "\n\n" + kError + "\n", Output());
        }
    }
}

TEST_F(ListingScreen, SelectAfterBadLineReadsTheNextLine) {
    Set(std::vector<Texnika>(2, Record("Utyug", "", 2000, "", "", 0)));
    // The bad line is dropped whole, its trailing 1 included, so the second call reads 2 and picks
    // the second record.
    Feed("abc 1\n2\n");
    size_t pos = 0;
    EXPECT_FALSE(Select(kPrompt, kError, pos));
    EXPECT_TRUE(Select(kPrompt, kError, pos));
    EXPECT_EQ(1u, pos);
}

TEST_F(ListingScreen, SelectAtEndOfInputEndsTheProgramQuietly) {
    // Select ends the process at end of input, so it runs in a child that shares the output file;
    // exit status 0 shows Select ended the process itself rather than returning into _exit(42).
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Feed("");
        size_t pos = 0;
        Select(kPrompt, kError, pos);
        _exit(42);  // Select must not return
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(std::string(kPrompt) + "\n", Output()) << "no error text at the end of input";
}

}  // namespace
