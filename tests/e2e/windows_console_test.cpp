// The Windows program on a console of its own (wine_console.h). Runs
// where the program under test is the Windows one (see harness.h); the
// POSIX program's terminal has pty_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "screens.h"
#include "wine_console.h"

namespace {

class WindowsConsole : public ::testing::Test {
protected:
    void SetUp() override {
        if (!UnderWine()) GTEST_SKIP() << "for the Windows program under Wine";
        if (Shell("command -v tmux").empty()) GTEST_FAIL() << "tmux is needed to see Wine's console";
    }
};

// The first screen line, where a clear puts the cursor.
std::string FirstLine(const std::string& screen) { return screen.substr(0, screen.find('\n')); }

TEST_F(WindowsConsole, KeysCyrillicAndTheRecordTypedThere) {
    TempDir dir;
    Console c(dir.path);

    // Missing file: the message and a key wait; an arrow key is one key
    // press, and none of its bytes reach the next read.
    ASSERT_TRUE(c.Shows("Данные утеряны")) << c.Screen();
    Console::Sleep(300);
    EXPECT_EQ(std::string::npos, c.Screen().find("1 Создать новую запись;")) << c.Screen();
    c.Key("Left");
    ASSERT_TRUE(c.Shows("5 Редактировать данные;")) << c.Screen();
    std::string menu = c.Screen();
    EXPECT_EQ("Подсистема учёта сделок в ателье проката бытовой техники:", FirstLine(menu)) << menu;
    EXPECT_EQ(std::string::npos, menu.find("Данные утеряны")) << "not cleared:\n" << menu;

    // A record typed at the console, with a slip put right by Backspace
    // and a brand that code page 866 cannot write all of: the letter with
    // marks is kept as its base letter, the sign as "?".
    c.Type("1");
    c.Key("Enter");
    ASSERT_TRUE(c.Shows("Введите наименование техники:")) << c.Screen();
    c.Type("Пылесоз");
    c.Key("BSpace");
    c.Type("с");
    c.Key("Enter");
    for (const char* answer : {"Россия", "Über€", "ВС-1", "1999"}) {
        c.Type(answer);
        c.Key("Enter");
    }
    ASSERT_TRUE(c.Shows("5 Редактировать данные;")) << c.Screen();
    EXPECT_EQ(Image({"Пылесос", "Россия", 1999, "Uber?", "ВС-1", 0}), ReadFile(dir / "texnika.txt"));

    // Shown as typed; the key wait of the listing takes one key.
    c.Type("2");
    c.Key("Enter");
    ASSERT_TRUE(c.Shows(kAnyKey)) << c.Screen();
    std::string listing = c.Screen();
    EXPECT_EQ("Список имеющейся техники:", FirstLine(listing)) << listing;
    for (const char* line : {"Наименование техники: Пылесос", "Стрнана происхождения техники: Россия",
                             "Марка техники: Uber?", "Модель техники: ВС-1", "Год выпуска: 1999"})
        EXPECT_NE(std::string::npos, listing.find(line)) << line << " in\n" << listing;
    c.Type("x");
    ASSERT_TRUE(c.Shows("5 Редактировать данные;")) << c.Screen();
    c.Type("6");
    c.Key("Enter");
    ASSERT_TRUE(c.Shows(kNoSuchItem.substr(0, kNoSuchItem.size() - 1))) << c.Screen();
    EXPECT_EQ(std::string::npos, c.Screen().find("x6")) << "the key reached the next read";

    // Wine's console on a terminal passes no Ctrl+Z to the program, so
    // the end of typed input cannot be shown here; the window is closed.
    EXPECT_EQ(std::string::npos, c.Screen().find("[status")) << c.Screen();
}

TEST_F(WindowsConsole, RussianWhateverTheConsolesCodePage) {
    // No chcp needed: the console is written and read in wide characters.
    for (int codePage : {437, 866, 1251, 65001}) {
        SCOPED_TRACE(codePage);
        TempDir dir;
        WriteFile(dir / "texnika.txt", Image({"Пылесос", "Германия", 2019, "Bosch", "BGL3", 2}));
        Console c(dir.path, codePage);
        ASSERT_TRUE(c.Shows("5 Редактировать данные;")) << c.Screen();
        c.Type("1");
        c.Key("Enter");
        ASSERT_TRUE(c.Shows("Введите наименование техники:")) << c.Screen();
        c.Type("Утюг Китай Ёлка ЩЦ-1 2020");
        c.Key("Enter");
        ASSERT_TRUE(c.Shows("5 Редактировать данные;")) << c.Screen();
        c.Type("2");
        c.Key("Enter");
        ASSERT_TRUE(c.Shows(kAnyKey)) << c.Screen();
        std::string listing = c.Screen();
        for (const char* line : {"Наименование техники: Пылесос", "Стрнана происхождения техники: Германия",
                                 "Наименование техники: Утюг", "Марка техники: Ёлка",
                                 "Модель техники: ЩЦ-1"})
            EXPECT_NE(std::string::npos, listing.find(line)) << line << " in\n" << listing;
        EXPECT_EQ(Images({{"Пылесос", "Германия", 2019, "Bosch", "BGL3", 2},
                          {"Утюг", "Китай", 2020, "Ёлка", "ЩЦ-1", 0}}),
                  ReadFile(dir / "texnika.txt"));
    }
}

TEST_F(WindowsConsole, FatalMessageWaitsForAKeyOnItsOwnConsole) {
    // Alone on its console, as when started from an icon: the window
    // would close with the program, so it waits until the message is read.
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "texnika.txt").c_str(), 0755));
    Console c(dir.path);
    ASSERT_TRUE(c.Shows("Не удалось прочитать файл данных texnika.txt: на его месте находится папка"))
        << c.Screen();
    EXPECT_TRUE(c.Shows("Нажмите любую клавишу")) << c.Screen();
    Console::Sleep(500);
    EXPECT_EQ(std::string::npos, c.Screen().find("[status")) << c.Screen();
    c.Key("Enter");
    EXPECT_TRUE(c.Shows("[status 1]")) << c.Screen();
}

TEST_F(WindowsConsole, HelpAndVersionOnTheConsoleAndWhenRedirected) {
    // last: a line still on the console's screen once the text is shown
    // (the help is longer than the screen, whose top has scrolled away).
    struct {
        const char* option;
        std::string first, last;
    } cases[] = {
        {"--help", "Использование: prokat [ПАРАМЕТР]...", "программа просит ввести его; он не отображается."},
        {"--version", "prokat ", "prokat "},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.option);
        TempDir dir;
        // Redirected: code page 866 with CR LF, which is what RunProkat
        // reads back from the Windows program.
        RunOptions opt;
        opt.args = {k.option};
        RunResult r = RunProkat(dir.path, "", opt);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(0u, r.out.find(k.first)) << r.out;
        EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n') << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("<LF without CR>")) << r.out;
        EXPECT_FALSE(Exists(dir / "texnika.txt"));

        // On a console of its own, in a code page without Cyrillic.
        Console c(dir.path, 437, {k.option});
        ASSERT_TRUE(c.Shows("[status 0]")) << c.Screen();
        EXPECT_NE(std::string::npos, c.Screen().find(k.last)) << c.Screen();
    }
}

TEST_F(WindowsConsole, AMissingClientLibraryIsToldAndWaitsForAKey) {
    // A copy of the program alone in its folder, with no libpq.dll
    // there or on Wine's search path, started from an icon.
    TempDir bin, dir;
    std::string exe = bin / "prokat.exe";
    WriteFile(exe, ReadFile(Console::ProgramPath()));
    ASSERT_EQ(0, chmod(exe.c_str(), 0755));
    Console c(dir.path, 0, {"--database", "host=127.0.0.1 dbname=prokat"}, exe);
    ASSERT_TRUE(c.Shows("Не найдена библиотека libpq.dll")) << c.Screen();
    Console::Sleep(500);
    EXPECT_EQ(std::string::npos, c.Screen().find("[status")) << c.Screen();
    c.Key("Enter");
    EXPECT_TRUE(c.Shows("[status 1]")) << c.Screen();
}

}  // namespace
