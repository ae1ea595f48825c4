// Start-up and the main menu of the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "screens.h"

namespace {


TEST(Startup, MissingFileIsCreatedEmptyAndReported) {
    TempDir dir;
    RunResult r = RunProkat(dir.path, "");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Данные утеряны\n" + kMenu, r.out);
    ASSERT_TRUE(Exists(dir / "texnika.txt"));
    EXPECT_EQ("", ReadFile(dir / "texnika.txt"));
    EXPECT_EQ(kDataFiles, List(dir.path));
}

TEST(Startup, MissingFileThenCommandsWork) {
    // Without a terminal the key wait after the message takes nothing,
    // so the first number already reaches the menu.
    TempDir dir;
    RunResult r = RunProkat(dir.path, "2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kLost + kMenu + ListCommand({}), r.out);
}

TEST(Startup, EmptyFileShowsTheMenuAtOnce) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    RunResult r = RunProkat(dir.path, "");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu, r.out);
    EXPECT_EQ("", ReadFile(dir / "texnika.txt"));
}

// Each line names no command: one message for the line, the menu stays,
// and the 2 on the next line still lists.
TEST(Startup, NumbersThatNameNoCommand) {
    const char* lines[] = {"0",      "-3",   "6",           "abc def", "12abc", "0x10",
                           "99999999999", "2147483648", "-2147483649", "٣",  "+",     "1.5",
                           "6 abc"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        RunResult r = RunProkat(dir.path, std::string(line) + "\n2\n");
        EXPECT_EQ(0, r.status);
        std::string want = kMenu + kNoSuchItem;
        if (std::string(line) == "6 abc") want += kNoSuchItem;  // two words, both bad
        EXPECT_EQ(want + ListCommand({}), r.out);
        EXPECT_EQ("", ReadFile(dir / "texnika.txt"));
    }
}

TEST(Startup, SeveralNumbersOnOneLineRunInTurn) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    RunResult r = RunProkat(dir.path, "0 6 2 -1 2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + kNoSuchItem + kNoSuchItem + ListCommand({}) + kNoSuchItem + ListCommand({}),
              r.out);
}

TEST(Startup, BadWordDropsTheRestOfItsLine) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    RunResult r = RunProkat(dir.path, "abc 2 2\n2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + kNoSuchItem + ListCommand({}), r.out);
}

TEST(Startup, LongInputIsReadToTheEnd) {
    // Far more input than one read of the program takes.
    std::string input, want = kMenu;
    for (int i = 0; i < 40000; ++i) {
        input += i % 2 ? "6 " : "abc\n";
        want += kNoSuchItem;
    }
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    RunResult r = RunProkat(dir.path, input + "\n2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(want + ListCommand({}), r.out);
}

TEST(Startup, EndOfInputEndsWithStatusZero) {
    // Also a last number with no newline after it, and blank lines only.
    struct Case {
        const char* input;
        std::string out;
    } cases[] = {
        {"", kMenu},
        {"6", kMenu + kNoSuchItem},
        {"\n\n  \t\n", kMenu},
        {"2", kMenu + ListCommand({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        RunResult r = RunProkat(dir.path, c.input);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.out, r.out);
    }
}

TEST(Startup, FileThatCannotBeReadIsLeftAlone) {
    struct Case {
        const char* what;
        void (*make)(const TempDir&);
        std::string out;
    } cases[] = {
        {"a folder",
         [](const TempDir& d) {
             if (mkdir((d / "texnika.txt").c_str(), 0755) != 0) std::abort();
             WriteFile(d / "texnika.txt/inside", "keep");
         },
         "Не удалось прочитать файл данных texnika.txt: на его месте находится папка\n"},
        {"a link to itself",
         [](const TempDir& d) {
             if (symlink("texnika.txt", (d / "texnika.txt").c_str()) != 0) std::abort();
         },
         "Не удалось прочитать файл данных texnika.txt: слишком много символических ссылок\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.make(dir);
        FileState before = StateOf(dir / "texnika.txt");
        RunResult r = RunProkat(dir.path, "1\nA B C D 1\n");
        EXPECT_NE(0, r.status);
        EXPECT_NE(-1, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(before, StateOf(dir / "texnika.txt"));
        EXPECT_EQ(kDataFiles, List(dir.path));
        if (std::string(c.what) == "a folder") {
            EXPECT_EQ(std::vector<std::string>{"inside"}, List(dir / "texnika.txt"));
            EXPECT_EQ("keep", ReadFile(dir / "texnika.txt/inside"));
        }
    }
}

TEST(Startup, SecondCopyIsRefusedWhileTheLockIsHeld) {
    const std::string refused = "Файл данных texnika.txt уже используется другой копией программы\n";
    {
        TempDir dir;
        WriteFile(dir / "texnika.txt", Images({{"Pylesos", "Rossiya", 1999, "Vityaz", "VS-1", 3}}));
        Backdate(dir / "texnika.txt");
        FileState before = StateOf(dir / "texnika.txt");
        HeldLock lock(dir / "texnika.txt.lock");
        ASSERT_TRUE(lock.held());
        RunResult r = RunProkat(dir.path, "3\n1\n5\n4\n1\n");
        EXPECT_NE(0, r.status);
        EXPECT_NE(-1, r.status);
        EXPECT_EQ(refused, r.out);
        EXPECT_EQ(before, StateOf(dir / "texnika.txt"));
        EXPECT_EQ(kDataFiles, List(dir.path));
    }
    {
        // Refused before loading: a missing file is not created either.
        TempDir dir;
        HeldLock lock(dir / "texnika.txt.lock");
        ASSERT_TRUE(lock.held());
        RunResult r = RunProkat(dir.path, "");
        EXPECT_NE(0, r.status);
        EXPECT_EQ(refused, r.out);
        EXPECT_EQ(std::vector<std::string>{"texnika.txt.lock"}, List(dir.path));
    }
}

TEST(Startup, LockFileLeftBehindDoesNotBlock) {
    // A lock file without a holder, as a copy killed with kill -9 leaves it.
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    WriteFile(dir / "texnika.txt.lock", "");
    RunResult r = RunProkat(dir.path, "2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + ListCommand({}), r.out);
}

}  // namespace
