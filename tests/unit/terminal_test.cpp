#include "console/terminal.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <filesystem>
#include <memory>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// The layer reads from a pipe and writes to an unlinked temporary file,
// so a test sees exactly the bytes that would reach the screen.
class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        UseCharset("UTF-8");
        std::string path =
            (std::filesystem::temp_directory_path() / "prokat-term-XXXXXX").string();
        out_ = mkstemp(path.data());
        ASSERT_GE(out_, 0) << std::strerror(errno);
        ASSERT_EQ(0, unlink(path.c_str()));
        Attach(-1, out_);
    }

    void TearDown() override {
        Flush();
        Attach(-1, -1);
        if (in_ >= 0) close(in_);
        close(out_);
        UseCharset("UTF-8");
    }

    // Makes input the whole of what will be typed, then its end.
    void Feed(const std::string& input) {
        int p[2];
        ASSERT_EQ(0, pipe(p));
        ASSERT_LT(input.size(), 65536u) << "more than a pipe holds";
        ASSERT_EQ(static_cast<ssize_t>(input.size()), write(p[1], input.data(), input.size()));
        ASSERT_EQ(0, close(p[1]));
        Flush();
        if (in_ >= 0) close(in_);
        in_ = p[0];
        Attach(in_, out_);
    }

    // What has reached the output so far, without flushing.
    std::string Written() const {
        std::string all;
        char buf[65536];
        off_t at = 0;
        ssize_t n;
        while ((n = pread(out_, buf, sizeof buf, at)) > 0) {
            all.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return all;
    }

    std::string Output() {
        Flush();
        return Written();
    }

    int in_ = -1;
    int out_ = -1;
};

// A field shown as ToTerminal shows it. The field lives in a buffer of
// exactly its width, so a read past it is caught by the sanitizers.
std::string Show(const std::string& bytes, size_t width) {
    std::vector<char> field(bytes.begin(), bytes.end());
    field.resize(width, '\0');
    std::vector<char> out(4 * width);
    size_t n = ToTerminal(field.data(), width, out.data());
    EXPECT_LE(n, 4 * width);
    return std::string(out.data(), n);
}

// A typed word as FromTerminal stores it into a field of cap bytes.
std::string Store(const std::string& word, size_t cap) {
    std::vector<char> field(cap, '\xEE');
    FromTerminal(word.data(), word.size(), field.data(), cap);
    return std::string(field.data(), cap);
}

std::string Padded(const std::string& text, size_t cap) {
    std::string s = text;
    s.resize(cap, '\0');
    return s;
}

std::string Times(const std::string& piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
}

const std::string kRussiaCp866 = "\x90\xae\xe1\xe1\xa8\xef";

// --- reading integers ------------------------------------------------------

TEST_F(Terminal, ReadIntCases) {
    struct Step {
        Read r;
        int32_t n;  // when Ok
    };
    const Read Ok = Read::Ok, Bad = Read::Bad, Big = Read::OutOfRange, End = Read::End;
    struct Case {
        std::string input;
        std::vector<Step> steps;  // then the end of input, for good
    };
    const Case cases[] = {
        {"12", {{Ok, 12}}},
        {"-3\n", {{Ok, -3}}},
        {"+7\n", {{Ok, 7}}},
        {"0\n", {{Ok, 0}}},
        {"-0\n", {{Ok, 0}}},
        {"007\n", {{Ok, 7}}},
        {"2147483647\n", {{Ok, 2147483647}}},
        {"-2147483648\n", {{Ok, -2147483647 - 1}}},
        {"00000000002147483647\n", {{Ok, 2147483647}}},
        {"  \t 42 \r\n", {{Ok, 42}}},
        {"1 2\n3\n", {{Ok, 1}, {Ok, 2}, {Ok, 3}}},
        {"2147483648\n", {{Big, 0}}},
        {"-2147483649\n", {{Big, 0}}},
        {"99999999999\n", {{Big, 0}}},
        {"123456789012345678901234567890\n", {{Big, 0}}},
        {"12abc\n", {{Bad, 0}}},
        {"0x10\n", {{Bad, 0}}},
        {"\xd9\xa3\n", {{Bad, 0}}},  // Arabic-Indic digit three
        {"-\n", {{Bad, 0}}},
        {"+\n", {{Bad, 0}}},
        {"--5\n", {{Bad, 0}}},
        {"1-2\n", {{Bad, 0}}},
        {"1.5\n", {{Bad, 0}}},
        {"x", {{Bad, 0}}},
        // A bad word drops the rest of its line, and only that.
        {"12abc 5\n7\n", {{Bad, 0}, {Ok, 7}}},
        {"abc def\n3\n", {{Bad, 0}, {Ok, 3}}},
        {"12abc\n7\n", {{Bad, 0}, {Ok, 7}}},
        {"99999999999 5\n7\n", {{Big, 0}, {Ok, 7}}},
        {"-00000000002147483649\n", {{Big, 0}}},
        {"99999999999x\n", {{Bad, 0}}},
        {"5 x 6\n7\n", {{Ok, 5}, {Bad, 0}, {Ok, 7}}},
        {"x\n\ny 1\n\n2", {{Bad, 0}, {Bad, 0}, {Ok, 2}}},
        {"", {}},
        {" \n\t\n ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        Feed(c.input);
        if (HasFatalFailure()) return;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            int32_t n = 999;
            ASSERT_EQ(c.steps[i].r, ReadInt(n));
            if (c.steps[i].r == Ok) {
                EXPECT_EQ(c.steps[i].n, n);
            }
        }
        int32_t n = 0;
        EXPECT_EQ(End, ReadInt(n));
        EXPECT_EQ(End, ReadInt(n)) << "the end of input stays the end";
    }
}

// --- reading words ---------------------------------------------------------

TEST_F(Terminal, ReadWordCases) {
    struct Case {
        std::string input;
        size_t cap;
        std::string stored;  // then zero bytes up to cap
        std::string next;    // the word read after it, "" for the end of input
    };
    const std::string x40(40, 'x');
    const Case cases[] = {
        {"Pylesos", 30, "Pylesos", ""},
        {"  Fen\tUtyug", 15, "Fen", "Utyug"},
        {std::string(29, 'A') + "\n", 30, std::string(29, 'A'), ""},
        {std::string(30, 'A') + " next", 30, std::string(29, 'A'), "next"},
        // Cut to the capacities of Name, Country, Marka and Model; only the
        // rest of the word goes, not the rest of the line.
        {x40 + " tail", 30, std::string(29, 'x'), "tail"},
        {x40 + " tail", 15, std::string(14, 'x'), "tail"},
        {x40 + " tail", 25, std::string(24, 'x'), "tail"},
        {x40 + "\ntail", 15, std::string(14, 'x'), "tail"},
        // Capacity counts code page 866 bytes, not typed bytes.
        {"Россия", 15, kRussiaCp866, ""},
        {Times("Ж", 14), 15, std::string(14, '\x86'), ""},
        {Times("Ж", 20) + " next", 15, std::string(14, '\x86'), "next"},
        {Times("😀", 20) + " next", 15, std::string(14, '?'), "next"},
        // What code page 866 cannot hold, and bytes that are not UTF-8.
        {"€", 15, "?", ""},
        {"a😀b", 15, "a?b", ""},
        {"\xff\xfez", 15, "??z", ""},
        {"\x80q", 15, "?q", ""},
        {"\xd0" "A", 15, "?A", ""},
        {"ab\xd0", 15, "ab?", ""},
        // A typed zero byte must not end the field early.
        {"ab\0cd"s, 15, "ab?cd", ""},
        {"\0"s, 15, "?", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input) + " into " + std::to_string(c.cap));
        Feed(c.input);
        if (HasFatalFailure()) return;
        // Leftovers of earlier input in the field, and a guard behind it.
        std::vector<char> buf(c.cap + 8, '\xEE');
        ASSERT_EQ(Read::Ok, ReadWord(buf.data(), c.cap));
        EXPECT_EQ(testing::PrintToString(Padded(c.stored, c.cap)),
                  testing::PrintToString(std::string(buf.data(), c.cap)));
        EXPECT_EQ(std::string(8, '\xEE'), std::string(buf.data() + c.cap, 8))
            << "written past the field";

        char next[30];
        if (c.next.empty()) {
            EXPECT_EQ(Read::End, ReadWord(next, sizeof next));
        } else {
            ASSERT_EQ(Read::Ok, ReadWord(next, sizeof next));
            EXPECT_EQ(c.next, next);
        }
    }
}

TEST_F(Terminal, ReadWordAtEndOfInput) {
    for (const std::string& input : {""s, "  \n\t \r\n"s}) {
        Feed(input);
        char field[15];
        std::memset(field, 'q', sizeof field);
        EXPECT_EQ(Read::End, ReadWord(field, sizeof field));
        EXPECT_EQ(Read::End, ReadWord(field, sizeof field));
    }
}

TEST_F(Terminal, BadIntegerLineDoesNotReachNextWord) {
    Feed("5x Pylesos\nUtyug 9\n");
    int32_t n = 0;
    EXPECT_EQ(Read::Bad, ReadInt(n));
    char field[30];
    ASSERT_EQ(Read::Ok, ReadWord(field, sizeof field));
    EXPECT_STREQ("Utyug", field);
    ASSERT_EQ(Read::Ok, ReadInt(n));
    EXPECT_EQ(9, n);
}

// Input from a pipe arrives in pieces; a word, even a character, may be
// cut between two of them.
TEST_F(Terminal, WordsCutBetweenPipeWritesAreWhole) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    in_ = p[0];
    Attach(in_, out_);
    std::thread writer([w = p[1]] {
        for (const char* piece : {"1", "2", "34 \xd0", "\x96", "ук\n-", "5"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (write(w, piece, std::strlen(piece)) < 0) break;
        }
        close(w);
    });
    int32_t n = 0;
    EXPECT_EQ(Read::Ok, ReadInt(n));
    EXPECT_EQ(1234, n);
    char field[15];
    EXPECT_EQ(Read::Ok, ReadWord(field, sizeof field));
    EXPECT_EQ(Padded("\x86\xe3\xaa", 15), std::string(field, sizeof field));  // "Жук"
    EXPECT_EQ(Read::Ok, ReadInt(n));
    EXPECT_EQ(-5, n);
    EXPECT_EQ(Read::End, ReadInt(n));
    writer.join();
}

// --- output ----------------------------------------------------------------

TEST_F(Terminal, OutputTextsNumbersAndFormFeed) {
    Text("Год ");
    Row("выпуска: ", -2147483647 - 1);
    Row("", 0);
    Row("Количество: ", 2147483647);
    Clear();
    Line("Меню");
    EXPECT_EQ("Год выпуска: -2147483648\n0\nКоличество: 2147483647\n\fМеню\n", Output());
}

TEST_F(Terminal, NonBlockingInputIsWaitedForNotTakenForItsEnd) {
    // Whoever started the program may have left its input non-blocking;
    // a pause in the typing is not the end of input.
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ(0, fcntl(p[0], F_SETFL, O_NONBLOCK));
    in_ = p[0];
    Attach(in_, out_);
    std::thread writer([w = p[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (write(w, "42\n", 3) != 3) std::abort();
        close(w);
    });
    int32_t n = 0;
    EXPECT_EQ(Read::Ok, ReadInt(n));
    EXPECT_EQ(42, n);
    EXPECT_EQ(Read::End, ReadInt(n));
    writer.join();
}

TEST_F(Terminal, NonBlockingOutputIsWaitedForNotDropped) {
    // Whoever started the program may have left its output non-blocking;
    // a screen that is slow to take more must still get every byte.
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ(0, fcntl(p[1], F_SETFL, O_NONBLOCK));
    Attach(-1, p[1]);
    std::string got;
    std::thread reader([&got, r = p[0]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buf[4096];
        ssize_t n;
        while ((n = read(r, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        close(r);
    });
    // Several times what a pipe holds.
    std::string want;
    for (int i = 0; i < 20000; ++i) want += "строка " + std::to_string(i) + "\n";
    Text(want);
    Flush();
    Attach(-1, out_);
    close(p[1]);
    reader.join();
    ASSERT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got);
}

TEST_F(Terminal, PendingOutputIsOnScreenBeforeEveryRead) {
    // The writer types only once the prompt has reached the screen; a read
    // that waits without flushing gets its input a second later, late.
    struct Prompted {
        void (*read)();
    };
    const Prompted reads[] = {
        {[] {
             int32_t n = 0;
             EXPECT_EQ(Read::Ok, ReadInt(n));
         }},
        {[] {
             char field[15];
             EXPECT_EQ(Read::Ok, ReadWord(field, sizeof field));
         }},
    };
    for (const Prompted& r : reads) {
        int p[2];
        ASSERT_EQ(0, pipe(p));
        if (in_ >= 0) close(in_);
        in_ = p[0];
        Attach(in_, out_);
        Text("Введите количество: ");
        std::atomic<bool> seen{false};
        std::thread writer([&, w = p[1]] {
            for (int i = 0; i < 100 && !seen; ++i) {
                if (Written().find("Введите количество: ") != std::string::npos) seen = true;
                else std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (write(w, "5\n", 2) != 2) ADD_FAILURE() << "write";
            close(w);
        });
        r.read();
        writer.join();
        EXPECT_TRUE(seen) << "the prompt was not written before the read waited";
        ASSERT_EQ(0, ftruncate(out_, 0));
        ASSERT_EQ(0, lseek(out_, 0, SEEK_SET));
    }
}

TEST_F(Terminal, KeyWaitWithoutTerminalFlushesAndConsumesNothing) {
    Feed("2 9\n");
    int32_t n = 0;
    ASSERT_EQ(Read::Ok, ReadInt(n));
    Text("Для выхода нажмите любую клавишу");
    WaitKey();
    EXPECT_EQ("Для выхода нажмите любую клавишу", Written());
    ASSERT_EQ(Read::Ok, ReadInt(n));
    EXPECT_EQ(9, n);
}

TEST_F(Terminal, LongOutputArrivesWholeAndInOrder) {
    // More than the layer buffers, with fields crossing the buffer's edge.
    std::string want;
    Text(std::string(70000, 'a').c_str());
    want += std::string(70000, 'a');
    const char field[15] = "\x86\xe3\xaa";  // "Жук"
    for (int i = 0; i < 30000; ++i) {
        Row("", field, sizeof field);
        Row("", i);
        want += "Жук\n" + std::to_string(i) + "\n";
    }
    Line("конец");
    want += "конец\n";
    std::string got = Output();
    ASSERT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got);
}

TEST_F(Terminal, QuitFlushesAndEndsWithStatusZero) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Text("Меню");
        Quit();
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // Not a terminal: no newline is added for a shell prompt.
    EXPECT_EQ("Меню", Written());
}

// --- character sets --------------------------------------------------------

TEST_F(Terminal, EveryCodePage866CharacterRoundTripsThroughUtf8) {
    for (int b = 0x20; b < 0x100; ++b) {
        if (b == 0x7F) continue;
        SCOPED_TRACE(b);
        std::string shown = Show(std::string(1, static_cast<char>(b)), 1);
        ASSERT_FALSE(shown.empty());
        if (b >= 0x80) {
            EXPECT_NE("?", shown) << "a letter of code page 866 shown as ?";
        }
        EXPECT_EQ(Padded(std::string(1, static_cast<char>(b)), 2), Store(shown, 2));
    }
}

TEST_F(Terminal, CyrillicConvertsBothWaysInUtf8) {
    EXPECT_EQ("Россия", Show(kRussiaCp866, 15));
    EXPECT_EQ("АпрЁё№═░", Show("\x80\xaf\xe0\xf0\xf1\xfc\xcd\xb0", 15));
    EXPECT_EQ("\xc2\xa0", Show("\xff", 15));  // no-break space
    EXPECT_EQ(Padded(kRussiaCp866, 15), Store("Россия", 15));
    EXPECT_EQ(Padded("\x80\xaf\xe0\xf0\xf1\xfc\xcd\xb0", 25), Store("АпрЁё№═░", 25));
    EXPECT_EQ(Padded("Vityaz-2000", 25), Store("Vityaz-2000", 25));
}

// A typed letter that code page 866 lacks is kept as its base letter,
// on a UTF-8 terminal and on one whose set the system converts; "?"
// where it has none.
TEST_F(Terminal, TypedLettersWithMarksAreKeptAsTheirBaseLetters) {
    EXPECT_EQ(Padded("Karcher", 25), Store("Kärcher", 25));
    EXPECT_EQ(Padded("Senora Creme", 25), Store("Señora Crème", 25));
    EXPECT_EQ(Padded("?ster", 25), Store("Øster", 25));
    EXPECT_EQ(Padded("\x8f\xa5\xe0", 25), Store("Пѐр", 25));  // Пер
    // Decomposed, a mark apart from its letter.
    EXPECT_EQ(Padded("Karcher", 25), Store("Ka\u0308rcher", 25));
    EXPECT_EQ(Padded("\xa9\xf1", 25), Store("и\u0306е\u0308", 25));  // йё
    ASSERT_TRUE(UseCharset("ISO-8859-1"));
    EXPECT_EQ(Padded("Karcher ?", 25), Store("K\xe4rcher \xd8", 25));
}

TEST_F(Terminal, ControlBytesOfFieldsAreShownAsQuestionMarks) {
    for (int b = 1; b < 0x20; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ("a?c", Show("a"s + static_cast<char>(b) + "c", 15));
    }
    EXPECT_EQ("a?c", Show("a\x7f" "c", 15));

    // Through a listing line too: a record from elsewhere must not drive the screen.
    const char title[25] = "\x1b]0;pwned\x07\x1b[2J\r\n";
    Row("", title, sizeof title);
    EXPECT_EQ("?]0;pwned??[2J??\n", Output());
}

TEST_F(Terminal, FieldsEndAtZeroByteOrWidth) {
    EXPECT_EQ("AB", Show("AB\0CD"s, 5));
    EXPECT_EQ("", Show(""s, 5));
    // No zero byte at all: the width ends it.
    EXPECT_EQ("ABCDE", Show("ABCDE", 5));
    EXPECT_EQ("РоссияРоссияРо", Show(kRussiaCp866 + kRussiaCp866 + "\x90\xae", 14));

    const char noZero[15] = {'M', 'o', 'd', 'e', 'l', '-', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    struct {
        char model[15];
        char after[4];
    } rec;
    std::memcpy(rec.model, noZero, sizeof rec.model);
    std::memcpy(rec.after, "XYZ", 4);
    Row("", rec.model, sizeof rec.model);
    EXPECT_EQ("Model-123456789\n", Output());
}

TEST_F(Terminal, FieldEndFoundAtEveryPlaceAndWidth) {
    // The first zero byte at each place of fields of every width a record
    // has and round them, bytes after it non-zero: the end is found by
    // words, and a word must neither miss it nor read past the field.
    for (size_t width : {1u, 7u, 8u, 9u, 14u, 15u, 16u, 17u, 24u, 25u, 30u, 31u, 33u}) {
        for (size_t zero = 0; zero <= width; ++zero) {
            SCOPED_TRACE(std::to_string(width) + " " + std::to_string(zero));
            std::string field;
            for (size_t i = 0; i < width; ++i) field += static_cast<char>('A' + i % 26);
            if (zero < width) field[zero] = '\0';
            std::string want = field.substr(0, zero);
            EXPECT_EQ(want, Show(field, width));
        }
    }
    // Neighbours of a zero byte that fool a careless word test (0x01,
    // 0x80, 0xFF), in both words of a 16-byte field.
    EXPECT_EQ("?А", Show("\x01\x80\0\x01\xff\x80\x80\x80"s, 8));
    EXPECT_EQ("\u00A0?", Show("\xff\x01\0\x01\x01\x01\x01\x01"s, 8));
    EXPECT_EQ("ААААААААА?", Show("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01\0\x01\x80\xff\x01\x01"s, 16));
}

TEST_F(Terminal, NumbersWrittenInPlace) {
    // Against the standard library's own, at every count of digits, its
    // edges, and pseudo-random values between.
    std::vector<int32_t> values = {0, 1, -1, 9, 10, -10, 99, 100, 999, 1000, 99999, 100000,
                                   999999999, 1000000000, -999999999, -1000000000,
                                   2147483647, -2147483647 - 1};
    uint32_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        x = x * 1664525 + 1013904223;
        values.push_back(static_cast<int32_t>(x >> (x % 31)));
        values.push_back(-static_cast<int32_t>(x >> (1 + x % 31)));
    }
    for (int32_t v : values) {
        char want[16];
        auto r = std::to_chars(want, want + sizeof want, v);
        char got[32];
        std::memset(got, '#', sizeof got);
        char* end = Decimal(got, v);
        ASSERT_EQ(std::string(want, r.ptr), std::string(got, end)) << v;
        ASSERT_LE(end - got, 11);
    }
}

TEST_F(Terminal, ScreenBuiltInPlaceGoesOutInOrder) {
    // Far more than the buffer, so that Room has to flush in between.
    std::string want;
    for (int i = 0; i < 20000; ++i) {
        Text("x");
        char* o = Room(64);
        char local[8];
        size_t n = Local("ё=", local, sizeof local);
        std::memcpy(o, local, n);
        o = Decimal(o + n, i);
        Wrote(o);
        want += "xё=" + std::to_string(i);
    }
    EXPECT_EQ(want, Output());
}

TEST_F(Terminal, SingleByteTerminalCharset) {
    UseCharset("KOI8-R");

    // Fields, code page 866 -> KOI8-R.
    EXPECT_EQ("\xf2\xcf\xd3\xd3\xc9\xd1", Show(kRussiaCp866, 15));
    EXPECT_EQ("\xb3\xa3", Show("\xf0\xf1", 15));  // Ёё
    EXPECT_EQ("\x9c", Show("\xf8", 15));          // degree sign
    EXPECT_EQ("N?1", Show("N\xfc" "1", 15)) << "KOI8-R has no numero sign";
    EXPECT_EQ("a?c", Show("a\x1b" "c", 15));

    // Typed words, KOI8-R -> code page 866.
    EXPECT_EQ(Padded(kRussiaCp866, 15), Store("\xf2\xcf\xd3\xd3\xc9\xd1", 15));
    EXPECT_EQ(Padded("\xf8", 15), Store("\x9c", 15));
    EXPECT_EQ(Padded("(?)", 15), Store("(\xbf)", 15)) << "code page 866 has no copyright sign";
    EXPECT_EQ(Padded("a?b", 15), Store("a\0b"s, 15));
    EXPECT_EQ(Padded(std::string(14, '\x86'), 15), Store(std::string(20, '\xf6'), 15));

    // Program texts, UTF-8 -> KOI8-R; long ones too, and one taken for a
    // screen built in place, which leaves no output behind.
    char local[32];
    ASSERT_EQ(6u, Local("Россия", local, sizeof local));
    EXPECT_EQ("\xf2\xcf\xd3\xd3\xc9\xd1", std::string(local, 6));
    EXPECT_EQ(3u, Local("Россия", local, 3)) << "cut to its room";
    Text("Данные утеряны");
    Line(" €!");
    Line(Times("Д", 300).c_str());
    EXPECT_EQ("\xe4\xc1\xce\xce\xd9\xc5 \xd5\xd4\xc5\xd2\xd1\xce\xd9 ?!\n" +
                  std::string(300, '\xe4') + "\n",
              Output());

    // Typed through the reader.
    Feed("\xf6\xd5\xcb 12\n");
    char field[15];
    ASSERT_EQ(Read::Ok, ReadWord(field, sizeof field));
    EXPECT_EQ(Padded("\x86\xe3\xaa", 15), std::string(field, sizeof field));
    int32_t n = 0;
    ASSERT_EQ(Read::Ok, ReadInt(n));
    EXPECT_EQ(12, n);
}

TEST_F(Terminal, CyrillicSetsShowAndStoreAsTheSystemConverts) {
    // The four of the program's own tables, and one that goes through the
    // system's conversions: every field byte shown, every typed byte
    // stored, and a text, as the system converts them; "?" where it has
    // no conversion of one.
    auto system = [](const char* to, const char* from, const std::string& in, std::string& out) {
        iconv_t cd = iconv_open(to, from);
        if (cd == iconv_t(-1)) return false;
        out.assign(4 * in.size() + 4, '\0');
        char* ip = const_cast<char*>(in.data());
        size_t il = in.size();
        char* op = out.data();
        size_t ol = out.size();
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        iconv_close(cd);
        out.resize(out.size() - ol);
        return r != size_t(-1);
    };
    for (const char* set : {"KOI8-R", "KOI8-U", "CP1251", "ISO-8859-5", "KOI8-RU"}) {
        SCOPED_TRACE(set);
        std::string probe;
        if (!system(set, "UTF-8", "A", probe)) {
            ADD_FAILURE() << "this system cannot convert to " << set;
            continue;
        }
        ASSERT_TRUE(UseCharset(set));
        for (int b = 1; b < 256; ++b) {
            SCOPED_TRACE(b);
            const std::string byte(1, static_cast<char>(b));
            std::string want;
            if (b < 0x20 || b == 0x7F || !system(set, "CP866", byte, want)) want = "?";
            EXPECT_EQ(want, Show(byte, 15)) << "a field's byte";
            if (!system("CP866", set, byte, want)) {
                // The Macedonian letters of Windows-1251 and ISO 8859-5 are
                // kept as the letters they decompose into.
                const std::map<std::string, std::string> near = {
                    {"Ѓ", "\x83"}, {"ѓ", "\xa3"}, {"Ќ", "\x8a"}, {"ќ", "\xaa"}};
                std::string letter;
                auto it = system("UTF-8", set, byte, letter) ? near.find(letter) : near.end();
                want = it == near.end() ? "?" : it->second;
            }
            EXPECT_EQ(Padded(want, 2), Store(byte, 2)) << "a typed byte";
        }
        const std::string text = "Данные утеряны: Ёлка, ёж";
        std::string want;
        ASSERT_TRUE(system(set, "UTF-8", text, want));
        Text(text);
        EXPECT_EQ(want, Output());
        ASSERT_EQ(0, ftruncate(out_, 0));
        ASSERT_EQ(0, lseek(out_, 0, SEEK_SET));
    }
}

TEST_F(Terminal, CodePage866TerminalShowsFieldsAsTheyAre) {
    UseCharset("CP866");
    EXPECT_EQ(kRussiaCp866, Show(kRussiaCp866, 15));
    EXPECT_EQ(Padded(kRussiaCp866, 15), Store(kRussiaCp866, 15));
    Text("Меню");
    EXPECT_EQ("\x8c\xa5\xad\xee", Output());
}

TEST_F(Terminal, ATextWrittenAgainInTheSamePlaceIsShownAsItIsThen) {
    // The program's texts are converted once for a terminal that is not
    // UTF-8; a text changed in place must not be shown as it was.
    const struct {
        const char* set;
        std::string shown;  // "Меню", "Мама", "Меню"
    } sets[] = {
        {"KOI8-R", "\xed\xc5\xce\xc0\xed\xc1\xcd\xc1\xed\xc5\xce\xc0"},
        {"CP866", "\x8c\xa5\xad\xee\x8c\xa0\xac\xa0\x8c\xa5\xad\xee"},
    };
    for (const auto& c : sets) {
        SCOPED_TRACE(c.set);
        ASSERT_TRUE(UseCharset(c.set));
        char text[] = "Меню";
        Text(text);
        std::memcpy(text, "Мама", sizeof text);
        Text(text);
        std::memcpy(text, "Меню", sizeof text);
        Text(text);
        EXPECT_EQ(c.shown, Output());
        ASSERT_EQ(0, ftruncate(out_, 0));
        ASSERT_EQ(0, lseek(out_, 0, SEEK_SET));
    }
}

TEST_F(Terminal, UnknownCharsetCountsAsUtf8) {
    EXPECT_FALSE(UseCharset("NO-SUCH-CHARSET-42"));
    EXPECT_EQ("Россия", Show(kRussiaCp866, 15));
    EXPECT_EQ(Padded(kRussiaCp866, 15), Store("Россия", 15));
    EXPECT_EQ(Padded("?", 15), Store("😀", 15));
    Text("Меню");
    EXPECT_EQ("Меню", Output());
}

}  // namespace
