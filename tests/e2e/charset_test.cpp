// Terminals of other character sets. UTF-8, code page 866 and the other
// Cyrillic sets of Russian terminals (KOI8-R, KOI8-U, Windows-1251, ISO
// 8859-5) go through the program's own tables and need no conversion from
// the system; any other set goes through the system's, with the program's
// own texts converted once and not at every write; a set the system
// cannot convert is reported at start-up, and UTF-8 is used.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "harness.h"
#include "screens.h"

namespace {

// Text in another character set, as the system converts it; "" when it
// cannot.
std::string InSet(const char* set, const std::string& utf8) {
    iconv_t cd = iconv_open(set, "UTF-8");
    if (cd == iconv_t(-1)) return "";
    std::string out(utf8.size(), '\0');
    char* ip = const_cast<char*>(utf8.data());
    size_t il = utf8.size();
    char* op = out.data();
    size_t ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == size_t(-1)) return "";
    out.resize(out.size() - ol);
    return out;
}

// InSet, character by character: "?" for one the set lacks, as the
// program shows it.
std::string InSetOrMarks(const char* set, const std::string& utf8) {
    iconv_t cd = iconv_open(set, "UTF-8");
    if (cd == iconv_t(-1)) return "";
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        size_t len = 1;
        while (i + len < utf8.size() && (static_cast<unsigned char>(utf8[i + len]) & 0xC0) == 0x80) ++len;
        char in[4], buf[8];
        std::memcpy(in, &utf8[i], len);
        char* ip = in;
        size_t il = len;
        char* op = buf;
        size_t ol = sizeof buf;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1)) out += '?';
        else out.append(buf, sizeof buf - ol);
        i += len;
    }
    iconv_close(cd);
    return out;
}

const std::vector<Rec> kTwo = {
    {"Пылесос", "Россия", 1999, "Витязь", "ВС-1", 3},
    {"Holodilnik", "Germany", 2015, "Bosch", "KGN39", -2},
};

std::vector<Rec> Many(size_t n) {
    std::vector<Rec> recs;
    for (size_t i = 0; i < n; ++i) recs.push_back(kTwo[i % 2]);
    return recs;
}

// The program on a terminal of the set, with no conversion of the system's
// at all: the shim lets it open none, as on a system without its
// conversion modules.
RunOptions WithoutConversions(const std::string& set) {
    RunOptions opt;
    opt.env = {"LD_PRELOAD=" PROKAT_ICONV_SHIM, "PROKAT_NO_ICONV=1",
               "ASAN_OPTIONS=verify_asan_link_order=0"};
    if (!set.empty())
        for (const std::string& e : Made().Env(set)) opt.env.push_back(e);
    return opt;
}

TEST(PosixCharset, RussianSetsNeedNoConversionFromTheSystem) {
    // The notice of a new data file, a record typed, its listing: each in
    // the terminal's own set; the record kept in code page 866.
    const Rec added = {"Стиральная_машина", "Россия", 2019, "Вятка", "Ёлочка", 0};
    const std::string typed = "1 Стиральная_машина Россия Вятка Ёлочка 2019\n2\n";
    const std::string screen = kLost + kMenu + kAddPrompts + kMenu + ListCommand({added});
    const char* const sets[] = {"", "IBM866", "KOI8-R", "KOI8-U", "CP1251", "ISO-8859-5"};  // "": C.UTF-8
    for (const char* set : sets) {
        SCOPED_TRACE(set);
        auto code = [set](const std::string& text) {
            return !*set ? text : std::string(set) == "IBM866" ? Cp866(text) : InSet(set, text);
        };
        if (code("Меню").empty()) GTEST_SKIP() << "this system cannot convert to " << set;
        if (*set && !Made().Make(set, set))
            GTEST_SKIP() << "localedef cannot make a locale of " << set << " here";
        TempDir dir;
        RunResult r = RunProkat(dir.path, code(typed), WithoutConversions(set));
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_EQ(code(screen), r.out);
        EXPECT_EQ(Images({added}), ReadFile(dir / "texnika.txt"));
    }
}

TEST(PosixCharset, RandomRecordsByteForByteOnEverySet) {
    // The listing's fields take the 16-byte path on the sets of one or
    // two bytes a glyph by rows (UTF-8, CP1251, ISO-8859-5: all but their
    // control bytes, box drawing and row F; code page 866: all but control
    // bytes; the KOI8 sets: ASCII) and the glyph table for the rest; the
    // program's own tables and the system's conversions (KOI8-RU) alike.
    std::vector<Rec> shown;
    const std::string file = RandomRecords(1000, 5, shown);
    const std::string screen = kMenu + ListCommand(shown);
    for (const char* set : {"UTF-8", "IBM866", "KOI8-R", "KOI8-U", "CP1251", "ISO-8859-5", "KOI8-RU"}) {
        SCOPED_TRACE(set);
        RunOptions opt;
        if (std::string(set) != "UTF-8") {
            if (!Made().Make(set, set)) {
                ADD_FAILURE() << "localedef cannot make a locale of " << set << " here";
                continue;
            }
            opt.env = Made().Env(set);
        }
        const std::string want = InSetOrMarks(set, screen);
        ASSERT_FALSE(want.empty()) << "this system cannot convert to " << set;
        TempDir dir;
        WriteFile(dir / "texnika.txt", file);
        RunResult r = RunProkat(dir.path, "2\n", opt);
        EXPECT_EQ(0, r.status);
        const auto at = std::mismatch(want.begin(), want.end(), r.out.begin(), r.out.end());
        EXPECT_TRUE(r.out == want) << "the listing differs, first at byte "
                                   << at.first - want.begin() << " of " << want.size();
    }
}

TEST(PosixCharset, OtherSetsConvertTheProgramsTextsOnceNotAtEveryWrite) {
    // KOI8-RU: KOI8-R with the Ukrainian and Belarusian letters, which
    // the program has no table of.
    if (!Made().Make("KOI8-RU", "KOI8-RU")) GTEST_SKIP() << "localedef cannot make a KOI8-RU locale here";
    ASSERT_FALSE(InSet("KOI8-RU", "Меню").empty()) << "this system cannot convert to KOI8-RU";
    TempDir counts;
    long calls[2] = {0, 0};
    const size_t sizes[2] = {2, 300};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(sizes[i]);
        const std::vector<Rec> recs = Many(sizes[i]);
        RunOptions opt;
        opt.env = Made().Env("KOI8-RU");
        opt.env.push_back("LD_PRELOAD=" PROKAT_ICONV_SHIM);
        opt.env.push_back("PROKAT_ICONV_CALLS=" + counts / "calls");
        opt.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        TempDir dir;
        WriteFile(dir / "texnika.txt", Images(recs));
        RunResult r = RunProkat(dir.path, "2\n", opt);
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_EQ(InSet("KOI8-RU", kMenu + ListCommand(recs)), r.out);
        calls[i] = std::atol(ReadFile(counts / "calls").c_str());
    }
    EXPECT_GT(calls[0], 0) << "the shim counted nothing";
    EXPECT_EQ(calls[0], calls[1]) << "a longer listing made more conversions";
}

TEST(PosixCharset, ASetTheSystemCannotConvertIsToldAtStartUpAndUtf8IsUsed) {
    // KOI8-R under a name no conversion knows.
    TempDir maps;
    std::string cmd = "zcat /usr/share/i18n/charmaps/KOI8-R.gz 2>/dev/null | sed "
                      "'s/^<code_set_name> .*/<code_set_name> PROKAT-TEST-8/' > '" +
                      maps / "PROKAT-TEST-8" + "'";
    if (std::system(cmd.c_str()) != 0 || ReadFile(maps / "PROKAT-TEST-8").empty() ||
        !Made().Make(maps / "PROKAT-TEST-8", "PROKAT-TEST-8"))
        GTEST_SKIP() << "localedef cannot make a locale of an unknown character set here";
    RunOptions opt;
    opt.env = Made().Env("PROKAT-TEST-8");
    TempDir dir;
    WriteFile(dir / "texnika.txt", Images(kTwo));
    RunResult r = RunProkat(dir.path, "2\n", opt);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("Кодировка терминала PROKAT-TEST-8 не поддерживается: тексты выводятся в UTF-8\n"
              "Нажмите любую клавишу" +
                  kMenu + ListCommand(kTwo),
              r.out);
}

}  // namespace
