// Random typing at the program: menu numbers, words in two alphabets,
// huge numbers, broken UTF-8 and stray bytes. Whatever is typed, the
// program ends at end of input with status 0, the data file stays a whole
// number of well-formed records, and the screen gets no control bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "robust_util.h"
#include "screens.h"

namespace {

// The next piece of typing.
std::string Piece(std::mt19937& rng) {
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    static const std::vector<std::string> numbers = {
        "0", "6", "-1", "+2", "7", "2147483647", "-2147483648", "2147483648", "-2147483649",
        "99999999999", "-99999999999999999999", "0x10", "12abc", "00000000000000000003", "-", "+",
        "\xD9\xA3",  // an Arabic-Indic digit three
    };
    static const std::vector<std::string> cyrillic = {
        "а", "б", "в", "ё", "ж", "щ", "ъ", "ы", "я", "Ё", "Ж", "Щ", "Я", "П", "р", "о", "к", "т",
    };
    static const std::vector<std::string> foreign = {
        "€", "日本", "😀", "ß", "é", "\xEF\xBB\xBF",  // the last: a byte order mark
    };
    static const std::vector<std::string> broken = {
        "\xC3", "\xE2\x82", "\x80", "\x80\x80\xBF", "\xF8\x88\x80\x80\x80", "\xC0\xAF",
        "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFE", "\xFF",
    };
    static const std::vector<std::string> stray = {
        std::string("\0", 1), "\x01", "\x07", "\x08", "\x1B", "\x7F", "\xFF", "\x1B[2J",
        "\x1B]0;title\x07", "\x1B[31m", "\x04", "\x03", "\x1A",
    };
    std::string s;
    switch (pick(10)) {
    case 0:
    case 1:
    case 2: return std::to_string(1 + pick(5));  // a command, so that the commands run
    case 3: return numbers[pick(numbers.size())];
    case 4:
        for (size_t n = 1 + pick(40); n > 0; --n) s += static_cast<char>('a' + pick(26));
        return s;
    case 5:
        for (size_t n = 1 + pick(35); n > 0; --n) s += cyrillic[pick(cyrillic.size())];
        return s;
    case 6:
        for (size_t n = 1 + pick(4); n > 0; --n)
            s += pick(2) ? foreign[pick(foreign.size())] : cyrillic[pick(cyrillic.size())];
        return s;
    case 7:
        for (size_t n = 1 + pick(4); n > 0; --n)
            s += pick(2) ? broken[pick(broken.size())] : std::string(1, static_cast<char>('a' + pick(26)));
        return s;
    case 8:
        if (pick(2)) return stray[pick(stray.size())];
        // A word about as long as a field, then broken bytes: the cut at
        // the field's end meets a character that does not convert.
        static const size_t nearCaps[] = {13, 14, 15, 23, 24, 25, 28, 29, 30};
        for (size_t n = nearCaps[pick(9)]; n > 0; --n) s += static_cast<char>('a' + pick(26));
        for (size_t n = 1 + pick(3); n > 0; --n) s += broken[pick(broken.size())];
        return s;
    default: return std::to_string(static_cast<int32_t>(rng()));
    }
}

std::string Typing(std::mt19937& rng) {
    static const std::vector<std::string> gaps = {" ", " ", "\n", "\n", "\n", "\t", "\r\n", "   ", ""};
    std::string in;
    for (size_t n = 3 + rng() % 40; n > 0; --n) in += Piece(rng) + gaps[rng() % gaps.size()];
    return in;
}

// Empty when bytes are well-formed UTF-8 with no control byte but the
// line feed and the form feed of a new screen; else where they are not.
std::string ScreenFault(const std::string& out) {
    size_t i = 0;
    while (i < out.size()) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        bool ok = len > 0 && i + len <= out.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(out[i + k]) & 0xC0) == 0x80;
        if (ok && len == 3) {
            unsigned char d = static_cast<unsigned char>(out[i + 1]);
            ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
        }
        if (ok && len == 4) {
            unsigned char d = static_cast<unsigned char>(out[i + 1]);
            ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
        }
        if (ok && len == 1) ok = (c >= 0x20 && c != 0x7F) || c == '\n' || c == '\f';
        if (!ok) return "bad byte at " + std::to_string(i) + ": " + robust::Escaped(out.substr(i, 8));
        i += len;
    }
    return "";
}

TEST(RandomInput, ProgramEndsCleanlyAndFileStaysWholeRecords) {
    RunOptions opt;
    opt.timeoutMs = 15000;  // far beyond a normal run, even under the sanitizers
    opt.bytes = true;       // broken text too, also for the Windows build
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        // One folder for the seed: every run starts from what the last
        // one saved, so files written by the program are read back too.
        TempDir dir;
        WriteFile(dir / "texnika.txt", robust::Fixture());
        for (int run = 0; run < 60; ++run) {
            std::string input = Typing(rng);
            RunResult r = RunProkat(dir.path, input, opt);
            std::string file = ReadFile(dir / "texnika.txt");
            std::string fault;
            if (r.status != 0)
                fault = "status " + std::to_string(r.status) + (r.status < 0 ? " (timed out)" : "");
            else if (std::string bad = robust::WholeRecords(file); !bad.empty())
                fault = "data file: " + bad;
            else if (std::string screen = ScreenFault(r.out); !screen.empty())
                fault = "screen: " + screen;
            else if (List(dir.path) != kDataFiles)
                fault = "stray files in the folder";
            if (!fault.empty()) {
                ADD_FAILURE() << "seed " << seed << ", run " << run << ": " << fault
                              << "\ninput: " << robust::Escaped(input)
                              << "\noutput: " << robust::Escaped(r.out);
                break;  // the rest of this seed's runs start from a bad state
            }
        }
    }
}

// Found by fuzzing the console readers: a word that filled its field and
// went on with a byte that is not UTF-8 got a "?" in place of the field's
// terminating zero, and with more such bytes the reader wrote on past the
// field, over the list.
TEST(OddInput, BrokenBytesAfterAFullFieldStayOutOfTheRecord) {
    const struct {
        const char* what;
        std::string name, model;  // as typed
        std::string storedName, storedModel;
    } cases[] = {
        {"model of 14 letters and one broken byte", "Utyug", "abcdefghijklmn\xFF", "Utyug", "abcdefghijklmn"},
        {"model of 14 letters and a cut-off character", "Utyug", "abcdefghijklmn\xD0", "Utyug", "abcdefghijklmn"},
        {"model of 14 letters and many broken bytes", "Utyug", "abcdefghijklmn" + std::string(43, '\xFF'),
         "Utyug", "abcdefghijklmn"},
        {"name of 29 letters and a cut-off character", std::string(29, 'N') + "\xC3", "GC1",
         std::string(29, 'N'), "GC1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        RunOptions opt;
        opt.bytes = true;
        RunResult r = RunProkat(dir.path, "1 " + c.name + " China Philips " + c.model + " 2020\n", opt);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(Record(c.storedName, "China", 2020, "Philips", c.storedModel, 0), ReadFile(dir / "texnika.txt"));
    }
}

}  // namespace
