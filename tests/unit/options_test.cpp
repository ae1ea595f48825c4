/*
 * Checks ParseOptions on whole command lines and ParseDay on single dates. Parse runs the parser
 * as the program would, with its name first in argv and PROKAT_DATABASE set or unset, the terminal
 * output attached to one temporary file and descriptor 2 pointed at another, then returns the
 * status, the options and both texts. The tests expect status -1 when the program goes on, 0 after
 * help or version on the output, and 2 after an error line followed by the usage text on the error
 * output.
 */
#include "console/options.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "console/terminal.h"
#include "text/cp866.h"

namespace {

// The command line as the program gets it, with what it wrote to its
// output and its error output.
struct Parsed {
    // -1: the options were taken and the program goes on; 0: help or version was shown; 2: the
    // command line was wrong.
    int status;
    Options o;
    std::string out, err;
};

std::string Drain(FILE* f) {
    std::string s;
    // The stream's position is at the end of what was written, so it is rewound before reading.
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
    return s;
}

Parsed Parse(std::vector<std::string> args, const char* env = nullptr) {
    // Unset when not given, so a variable from the test's own environment cannot choose a
    // database.
    if (env)
        setenv("PROKAT_DATABASE", env, 1);
    else
        unsetenv("PROKAT_DATABASE");
    args.insert(args.begin(), "prokat");
    std::vector<char*> argv;
    // args is this call's own copy, so the char pointers into it stay valid through ParseOptions,
    // with a null entry ending argv as main's has.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    int saved = dup(2);
    // Whatever goes to descriptor 2 now lands in err; the saved copy restores it afterwards.
    dup2(fileno(err), 2);
    // UTF-8 so the captured text compares with the UTF-8 literals here.
    UseCharset("UTF-8");
    Attach(-1, fileno(out));
    Parsed p;
    p.status = ParseOptions(static_cast<int>(args.size()), argv.data(), p.o);
    // Flushed before detaching, or text still buffered would miss the file.
    Flush();
    Attach(-1, -1);
    dup2(saved, 2);
    close(saved);
    p.out = Drain(out);
    p.err = Drain(err);
    std::fclose(out);
    std::fclose(err);
    // Left unset for the next test, whatever this one gave.
    unsetenv("PROKAT_DATABASE");
    return p;
}

TEST(Options, NoneIsTheDataFile) {
    Parsed p = Parse({});
    // No option and no variable: the program goes on without a database and says nothing.
    EXPECT_EQ(-1, p.status);
    EXPECT_FALSE(p.o.database);
    EXPECT_EQ("", p.out + p.err);
    // An empty variable names no database either.
    EXPECT_FALSE(Parse({}, "").o.database);
}

TEST(Options, TheDatabaseFromTheOptionOrTheVariable) {
    const struct {
        std::vector<std::string> args;
        const char* env;
        std::string conninfo;
    } cases[] = {
        {{"--database", "host=srv dbname=prokat"}, nullptr, "host=srv dbname=prokat"},
        {{"--database=postgresql://kassa1@srv/prokat"}, nullptr, "postgresql://kassa1@srv/prokat"},
        {{}, "host=env", "host=env"},
        {{"--database", "host=option"}, "host=env", "host=option"},
        // libpq's own defaults (PGHOST and the rest).
        {{"--database", ""}, nullptr, ""},
    };
    // An empty --database is still a database, unlike an empty variable, and an option wins over
    // the variable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conninfo);
        Parsed p = Parse(c.args, c.env);
        EXPECT_EQ(-1, p.status) << p.err;
        EXPECT_TRUE(p.o.database);
        EXPECT_EQ(c.conninfo, p.o.conninfo);
    }
    // The file options need a database, from the option or the variable; --force stays false
    // unless given.
    Parsed p = Parse({"--database", "x", "--import", "texnika.txt"});
    EXPECT_EQ(-1, p.status);
    EXPECT_EQ("texnika.txt", p.o.importFrom);
    p = Parse({"--export=copy.txt"}, "x");
    EXPECT_EQ(-1, p.status);
    EXPECT_EQ("copy.txt", p.o.exportTo);
    EXPECT_FALSE(p.o.force);
    p = Parse({"--force", "--export", "copy.txt"}, "x");
    EXPECT_EQ(-1, p.status);
    EXPECT_EQ("copy.txt", p.o.exportTo);
    EXPECT_TRUE(p.o.force);
}

TEST(Options, TheCounterAndTheRetryTimeFromTheOptionOrTheVariable) {
    const struct {
        std::vector<std::string> args;
        const char* counter;  // PROKAT_COUNTER
        const char* retry;    // PROKAT_RETRY
        std::string name;
        int seconds;
    } cases[] = {
        {{}, nullptr, nullptr, "", 60},  // the host's name, and a minute
        {{"--counter", "Касса №1"}, nullptr, nullptr, "Касса №1", 60},
        {{"--counter=k2"}, "k3", "5", "k2", 5},
        {{}, "k3", "0", "k3", 0},
        {{"--retry", "90"}, nullptr, "5", "", 90},
        {{"--retry=86400"}, nullptr, nullptr, "", 86400},
    };
    // --database x comes first, since without a database the counter is not looked at.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.seconds));
        if (c.counter) setenv("PROKAT_COUNTER", c.counter, 1);
        if (c.retry) setenv("PROKAT_RETRY", c.retry, 1);
        std::vector<std::string> args = {"--database", "x"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Parsed p = Parse(args);
        // Unset before the checks, so a failed expectation cannot leave them set for later tests.
        unsetenv("PROKAT_COUNTER");
        unsetenv("PROKAT_RETRY");
        EXPECT_EQ(-1, p.status) << p.err;
        EXPECT_EQ(c.name, p.o.counter);
        EXPECT_EQ(c.seconds, p.o.retry);
    }
    setenv("PROKAT_RETRY", "soon", 1);
    Parsed p = Parse({"--database", "x"});
    unsetenv("PROKAT_RETRY");
    EXPECT_EQ(2, p.status);
    // find returning 0 puts the message first on the error output, naming the variable rather than
    // an option.
    EXPECT_EQ(0u, p.err.find("prokat: PROKAT_RETRY: нужно число секунд от 0 до 86400, а не \"soon\"\n")) << p.err;
}

TEST(Options, TheRoleToGrantTo) {
    const struct {
        std::vector<std::string> args;
        std::string role;
        bool report;
    } cases[] = {
        {{}, "", false},
        {{"--grant", "prokat_kassa"}, "prokat_kassa", false},
        {{"--grant=Касса 1"}, "Касса 1", false},
        {{"--grant-report", "prokat_report"}, "prokat_report", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        std::vector<std::string> args = {"--database", "x"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Parsed p = Parse(args);
        EXPECT_EQ(-1, p.status) << p.err;
        EXPECT_EQ(c.role, p.o.grant);
        // --grant-report takes its role as --grant does and also sets grantReport.
        EXPECT_EQ(c.report, p.o.grantReport);
    }
}

TEST(Options, TheReportsDaysFollowIt) {
    const struct {
        std::vector<std::string> args;
        std::string from, to;
        bool csv;
    } cases[] = {
        {{"--report"}, "", "", false},
        {{"--report", "--csv"}, "", "", true},
        {{"--csv", "--report", "17.12.2026"}, "2026-12-17", "2026-12-17", true},
        {{"--report=2026-12-01", "17.12.2026"}, "2026-12-01", "2026-12-17", false},
        {{"--report", "1.12.2026", "1.12.2026", "--counter", "k"}, "2026-12-01", "2026-12-01", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + ".." + c.to);
        // from and to come out in year-month-day form whatever form was given; one day gives both
        // ends, none leaves both empty, and --csv may stand before or after.
        Parsed p = Parse(c.args, "x");
        EXPECT_EQ(-1, p.status) << p.err;
        EXPECT_TRUE(p.o.report);
        EXPECT_EQ(c.from, p.o.from);
        EXPECT_EQ(c.to, p.o.to);
        EXPECT_EQ(c.csv, p.o.csv);
    }
    EXPECT_FALSE(Parse({}, "x").o.report);
}

TEST(Options, ADayIsOneOfTheCalendar) {
    const struct {
        const char* text;
        const char* iso;  // null: not a day
    } cases[] = {
        {"17.12.2026", "2026-12-17"}, {"1.2.2026", "2026-02-01"},   {"2026-12-17", "2026-12-17"},
        {"2026-2-1", "2026-02-01"},   {"29.02.2024", "2024-02-29"}, {"29.02.2000", "2000-02-29"},
        {"31.12.9999", "9999-12-31"}, {"29.02.2026", nullptr},      {"29.02.1900", nullptr},
        {"31.02.2026", nullptr},      {"31.04.2026", nullptr},      {"00.01.2026", nullptr},
        {"1.0.2026", nullptr},        {"32.01.2026", nullptr},      {"17.12.26", nullptr},
        {"17.12.20260", nullptr},     {"17-12-2026", nullptr},      {"2026.12.17", nullptr},
        {"2026-12-17x", nullptr},     {" 17.12.2026", nullptr},     {"17.12.2026 ", nullptr},
        {"+1.12.2026", nullptr},      {"завтра", nullptr},          {"", nullptr},
        {"117.12.2026", nullptr},     {"2026-123-1", nullptr},      {"0000-01-01", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string iso = "unchanged";
        // ParseDay answers true only for a real calendar day and touches iso only then: 29
        // February passes in 2024 and 2000, not in 1900 or 2026, and a year of other than four
        // digits, a day of three, padding, a sign or a trailing byte is refused.
        EXPECT_EQ(c.iso != nullptr, ParseDay(c.text, iso));
        EXPECT_EQ(c.iso ? c.iso : "unchanged", iso);
    }
}

TEST(Options, HelpAndVersionGoToTheOutput) {
    Parsed help = Parse({"--help"});
    EXPECT_EQ(0, help.status);
    // Help goes to the output with status 0, and nothing to the error output.
    EXPECT_EQ(0u, help.out.find("Использование: prokat [ПАРАМЕТР]...\n"));
    EXPECT_NE(std::string::npos, help.out.find("--database СТРОКА"));
    EXPECT_EQ("", help.err);

    // --version still ends with status 0 though an unknown option follows it.
    Parsed version = Parse({"--version", "--bogus"});
    EXPECT_EQ(0, version.status);
    EXPECT_TRUE(version.out.starts_with("prokat ")) << version.out;
    EXPECT_EQ('\n', version.out.back());
    EXPECT_NE(std::string::npos, version.out.find_first_of("0123456789"));
}

TEST(Options, TheTextsHaveOnlyCharactersOfCodePage866) {
    // The Windows program shows every text through code page 866: a
    // character it lacks would be a "?" there.
    for (const Parsed& p : {Parse({"--help"}), Parse({"--bogus"}), Parse({"--import", "a"})}) {
        std::string text = p.out + p.err;
        for (size_t at = 0, len = 0; at < text.size(); at += len) {
            // NextUtf8 gives the character and its length in bytes, by which the scan steps;
            // ToCp866 below zero means the code page has no such character.
            char32_t u = NextUtf8(text.data() + at, text.size() - at, len);
            EXPECT_GE(ToCp866(u), 0) << "\"" << text.substr(at, len) << "\" in\n" << text;
        }
    }
}

TEST(Options, AWrongCommandLineIsToldOnTheErrorOutputWithStatus2) {
    const std::string usage =
        "Использование: prokat [--database СТРОКА] [--counter ИМЯ] [--retry СЕКУНДЫ]\n"
        "                      [--import ФАЙЛ | --export ФАЙЛ [--force] |\n"
        "                       --report [ДАТА [ДАТА]] [--csv] |\n"
        "                       --grant РОЛЬ | --grant-report РОЛЬ]\n"
        "Подробнее: prokat --help\n";
    // Values missing at the end or after '=', an empty counter though an empty --database passes,
    // a retry outside 0 to 86400 or not all digits, and a counter that is not UTF-8 or holds a
    // control character of one byte or two all fail.
    const struct {
        std::vector<std::string> args;
        const char* env;
        std::string first;
    } cases[] = {
        {{"--bogus"}, nullptr, "prokat: неизвестный параметр \"--bogus\"\n"},
        {{"-h"}, nullptr, "prokat: неизвестный параметр \"-h\"\n"},
        {{"texnika.txt"}, nullptr, "prokat: лишний аргумент \"texnika.txt\"\n"},
        {{"--database"}, nullptr, "prokat: нет значения у параметра \"--database\"\n"},
        {{"--import="}, "x", "prokat: нет значения у параметра \"--import=\"\n"},
        {{"--import", "a"}, nullptr,
         "prokat: для --import и --export нужна база данных (--database или PROKAT_DATABASE)\n"},
        {{"--import", "a", "--export", "b"}, "x",
         "prokat: --import и --export нельзя указать вместе\n"},
        {{"--force"}, "x", "prokat: --force действует только вместе с --export\n"},
        {{"--import", "a", "--force"}, "x", "prokat: --force действует только вместе с --export\n"},
        {{"--force=yes", "--export", "b"}, "x", "prokat: неизвестный параметр \"--force=yes\"\n"},
        {{"--counter", ""}, "x", "prokat: нет значения у параметра \"--counter\"\n"},
        {{"--grant", "kassa"}, nullptr,
         "prokat: для --grant нужна база данных (--database или PROKAT_DATABASE)\n"},
        {{"--grant", "kassa", "--import", "a"}, "x", "prokat: --grant нельзя указать вместе с --import, --export и --report\n"},
        {{"--grant", "kassa", "--grant-report", "r"}, "x", "prokat: --grant и --grant-report указываются один раз\n"},
        {{"--grant-report="}, "x", "prokat: нет значения у параметра \"--grant-report=\"\n"},
        {{"--retry", "-1"}, "x", "prokat: --retry: нужно число секунд от 0 до 86400, а не \"-1\"\n"},
        {{"--retry=1m"}, "x", "prokat: --retry: нужно число секунд от 0 до 86400, а не \"1m\"\n"},
        {{"--retry", "86401"}, "x", "prokat: --retry: нужно число секунд от 0 до 86400, а не \"86401\"\n"},
        {{"--report"}, nullptr, "prokat: для --report нужна база данных (--database или PROKAT_DATABASE)\n"},
        {{"--report", "--export", "b"}, "x", "prokat: --report нельзя указать вместе с --import и --export\n"},
        {{"--csv"}, "x", "prokat: --csv - это вид отчёта: укажите и --report\n"},
        {{"--report=1.13.2026"}, "x",
         "prokat: --report: нужна дата вида 17.12.2026 или 2026-12-17, а не \"1.13.2026\"\n"},
        {{"--report", "2.1.2026", "1.1.2026"}, "x", "prokat: --report: вторая дата раньше первой\n"},
        {{"--report", "1.1.2026", "2.1.2026", "3.1.2026"}, "x", "prokat: лишний аргумент \"3.1.2026\"\n"},
        // The counter's name goes into the server's UTF-8 and onto the
        // terminals that show the journal: never repeated here.
        {{"--counter", "K\xff"}, "x", "prokat: --counter: имя рабочего места не в кодировке терминала (UTF-8)\n"},
        {{"--counter=\xd0\x9a\xd0"}, "x", "prokat: --counter: имя рабочего места не в кодировке терминала (UTF-8)\n"},
        {{"--counter", "K\x1b]0;x\x07"}, "x", "prokat: --counter: в имени рабочего места есть управляющие символы\n"},
        {{"--counter", "Касса\t1"}, "x", "prokat: --counter: в имени рабочего места есть управляющие символы\n"},
        {{"--counter", "K\x7f"}, "x", "prokat: --counter: в имени рабочего места есть управляющие символы\n"},
        {{"--counter", "K\xc2\x9b" "2J"}, "x", "prokat: --counter: в имени рабочего места есть управляющие символы\n"},
    };
    // Cleared so that a counter from the environment adds no error of its own.
    unsetenv("PROKAT_COUNTER");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Parsed p = Parse(c.args, c.env);
        EXPECT_EQ(2, p.status);
        // The first line names the fault, then the same usage text follows, all on the error
        // output and none on the output.
        EXPECT_EQ(c.first + usage, p.err);
        EXPECT_EQ("", p.out);
    }
    // From the environment, the variable is named; without a database the
    // name is not used, and not looked at.
    setenv("PROKAT_COUNTER", "K\x1b[2J", 1);
    // A bad name from PROKAT_COUNTER is reported under the variable's name when there is a
    // database.
    Parsed p = Parse({}, "x");
    EXPECT_EQ(2, p.status);
    EXPECT_EQ("prokat: PROKAT_COUNTER: в имени рабочего места есть управляющие символы\n" + usage, p.err);
    // Without a database the same bad name is not checked, and the program goes on.
    p = Parse({});
    EXPECT_EQ(-1, p.status);
    EXPECT_EQ("", p.err);
    // A name in the terminal's set, any script, is taken as it is.
    setenv("PROKAT_COUNTER", "Касса №1 «Центр»", 1);
    // Cyrillic letters, the number sign and guillemets pass unchanged.
    p = Parse({}, "x");
    EXPECT_EQ(-1, p.status) << p.err;
    EXPECT_EQ("Касса №1 «Центр»", p.o.counter);
    unsetenv("PROKAT_COUNTER");
}

}  // namespace
