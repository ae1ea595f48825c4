// The program on a terminal: key waits, typed-ahead input, the clear
// sequence, and the terminal's settings after Ctrl+D and signals.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "harness.h"
#include "screens.h"

namespace {

const std::string kClear = "\x1b[H\x1b[2J\x1b[3J";

// A screen as it arrives from a terminal: the clear sequence in place of
// the form feed, and the terminal's own carriage return before each
// newline.
std::string OnTty(const std::string& screen, const std::string& clear = kClear) {
    std::string out;
    for (char c : screen) {
        if (c == '\f') out += clear;
        else if (c == '\n') out += "\r\n";
        else out += c;
    }
    return out;
}

// The settings of a terminal nobody has touched, to compare with.
termios Fresh() {
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
    termios t{};
    if (tcgetattr(slave, &t) != 0) std::abort();
    close(slave);
    close(master);
    return t;
}

void ExpectSameSettings(const termios& want, const termios& got) {
    EXPECT_EQ(want.c_iflag, got.c_iflag);
    EXPECT_EQ(want.c_oflag, got.c_oflag);
    EXPECT_EQ(want.c_cflag, got.c_cflag);
    EXPECT_EQ(want.c_lflag, got.c_lflag);
    EXPECT_TRUE(got.c_lflag & ICANON);
    EXPECT_TRUE(got.c_lflag & ECHO);
    EXPECT_EQ(0, std::memcmp(want.c_cc, got.c_cc, sizeof want.c_cc));
}

size_t Count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

const std::vector<Rec> kOne = {{"Пылесос", "Германия", 2019, "Bosch", "BGL3", 2}};

TEST(PosixTerminal, LostDataWaitsForAKeyThatIsNeitherEchoedNorRead) {
    TempDir dir;
    Pty p(dir.path);
    ASSERT_TRUE(p.Expect("Данные утеряны\r\n")) << p.Seen();
    ASSERT_TRUE(AwaitKeyWait(p)) << "no key wait after the message";
    EXPECT_FALSE(TermiosOf(p).c_lflag & ECHO);
    EXPECT_EQ("", p.Drain(300));
    // The screen is not cleared before the message, and nothing follows it.
    EXPECT_EQ("Данные утеряны\r\n", p.Seen());

    p.Send("7");  // a menu number, if it leaked through
    ASSERT_TRUE(p.Expect(OnTty(kMenu))) << p.Seen();
    EXPECT_EQ("", p.Drain(300));
    EXPECT_EQ("Данные утеряны\r\n" + OnTty(kMenu), p.Seen());
    EXPECT_TRUE(AwaitLineEdit(p));  // the key wait has let go of the terminal

    // Were the 7 still in the input, this line would read as 72.
    p.Send("2\n");
    const std::string want =
        "Данные утеряны\r\n" + OnTty(kMenu) + "2\r\n" + OnTty(Listing({}, kListLabel) + kAnyKey);
    ASSERT_TRUE(p.Expect(want)) << p.Seen();
    EXPECT_EQ(want, p.Seen());
    EXPECT_TRUE(Exists(dir / "texnika.txt"));
    ASSERT_TRUE(AwaitKeyWait(p));
    p.Send("x");
    ASSERT_TRUE(AwaitLineEdit(p));
    p.Send("\x04");
    EXPECT_EQ(0, p.Wait());
    ExpectSameSettings(Fresh(), TermiosOf(p));
}

TEST(PosixTerminal, ListWaitsForAKeyWithTheCursorBehindTheText) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", Images(kOne));
    Pty p(dir.path);
    ASSERT_TRUE(p.Expect(OnTty(kMenu))) << p.Seen();

    p.Send("2\n");
    ASSERT_TRUE(p.Expect(kAnyKey)) << p.Seen();
    ASSERT_TRUE(AwaitKeyWait(p));
    EXPECT_EQ("", p.Drain(300));
    EXPECT_EQ(OnTty(kMenu) + "2\r\n" + OnTty(Listing(kOne, kListLabel) + kAnyKey), p.Seen());

    p.Send("x");
    const std::string want = OnTty(kMenu) + "2\r\n" + OnTty(ListCommand(kOne));
    ASSERT_TRUE(p.Expect(want)) << p.Seen();
    EXPECT_EQ("", p.Drain(200));
    EXPECT_EQ(want, p.Seen());
    // On a terminal the screen is cleared by the escape sequence, never a form feed.
    EXPECT_EQ(std::string::npos, p.Seen().find('\f'));
    EXPECT_EQ(3u, Count(p.Seen(), kClear));
    ASSERT_TRUE(AwaitLineEdit(p));
    p.Send("\x04");
    EXPECT_EQ(0, p.Wait());
    ExpectSameSettings(Fresh(), TermiosOf(p));
}

TEST(PosixTerminal, NumberTypedAheadIsReadAfterTheKey) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    Pty p(dir.path);
    ASSERT_TRUE(p.Expect(OnTty(kMenu))) << p.Seen();

    p.Send("2 9\n");
    ASSERT_TRUE(p.Expect(kAnyKey)) << p.Seen();
    ASSERT_TRUE(AwaitKeyWait(p));
    EXPECT_EQ("", p.Drain(300));  // the 9 waits for the key

    p.Send(" ");
    const std::string want = OnTty(kMenu) + "2 9\r\n" + OnTty(ListCommand({}) + kNoSuchItem);
    ASSERT_TRUE(p.Expect(want)) << p.Seen();
    EXPECT_EQ(want, p.Seen());
}

TEST(PosixTerminal, KeyWaitTakesOneKeyOfALineTypedAhead) {
    // "2", Enter, "13", Enter typed before the listing is up: the key wait
    // takes the "1" as its key, and the rest of the line is the next menu
    // number, shown under the menu when the line editor reads it.
    TempDir dir;
    WriteFile(dir / "texnika.txt", Images(kOne));
    Pty p(dir.path);
    ASSERT_TRUE(p.Expect(OnTty(kMenu))) << p.Seen();
    ASSERT_TRUE(AwaitLineEdit(p));
    p.Send("2\n13\n");
    const std::string want = OnTty(kMenu) + "2\r\n" + OnTty(ListCommand(kOne)) + "3\r\n" +
                             OnTty(Listing(kOne, kPickLabel) + kRentPrompt);
    ASSERT_TRUE(p.Expect(want)) << p.Seen();
    EXPECT_EQ(want, p.Seen());
}

// Whether the program is stopped there, per /proc.
bool Stopped(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

TEST(PosixTerminal, CtrlZDuringAKeyWaitGivesTheShellItsTerminalBack) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", Images(kOne));
    Pty p(dir.path, {}, /*jobControl=*/true);
    ASSERT_TRUE(p.Expect(OnTty(kMenu))) << p.Seen();
    const termios before = Fresh();
    p.Send("2\n");
    ASSERT_TRUE(p.Expect(kAnyKey)) << p.Seen();
    ASSERT_TRUE(AwaitKeyWait(p));

    p.Send("\x1a");  // Ctrl+Z
    for (int i = 0; i < 500 && !Stopped(p.program()); ++i) usleep(10000);
    ASSERT_TRUE(Stopped(p.program())) << "Ctrl+Z did not stop the program";
    ExpectSameSettings(before, TermiosOf(p));  // what the shell gets while it is stopped

    ASSERT_EQ(0, kill(p.program(), SIGCONT));  // fg
    ASSERT_TRUE(AwaitKeyWait(p)) << "the key wait did not take the terminal over again";
    p.Send("x");
    ASSERT_TRUE(p.Expect(OnTty(ListCommand(kOne)))) << p.Seen();
    ASSERT_TRUE(AwaitLineEdit(p));
    p.Send("\x04");  // Ctrl+D at the menu
    EXPECT_EQ(0, p.Wait());
    ExpectSameSettings(before, TermiosOf(p));
}

// Which commands wait for a key on a terminal, and that the key, however
// many bytes it sends, never reaches the menu.
TEST(PosixTerminal, KeyWaitsOfTheCommands) {
    struct Case {
        const char* what;
        const char* typed;
        bool waits;
        const char* key;
    } cases[] = {
        {"list", "2\n", true, "6"},
        {"rent", "3\n1\n5\n", true, "\x1b[A"},  // an arrow key: three bytes at once
        {"rejected rent", "3\n9\n", true, "6"},
        {"edit", "5\n1\nA B C D 1\n", true, "6"},
        {"rejected edit", "5\n9\n", true, "\x1b[A"},
        {"add", "1\nA B C D 1\n", false, ""},
        {"delete", "4\n1\n", false, ""},
        {"rejected delete", "4\n9\n", false, ""},
        {"no such item", "7\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "texnika.txt", Images(kOne));
        Pty p(dir.path);
        ASSERT_TRUE(p.Expect(OnTty(kMenu))) << p.Seen();
        size_t menus = Count(p.Seen(), OnTty(kMenu));

        p.Send(c.typed);
        if (!c.waits) {
            EXPECT_FALSE(AwaitKeyWait(p, 300));
            EXPECT_TRUE(AwaitLineEdit(p));  // at the menu again
            p.Send("\x04");
            EXPECT_EQ(0, p.Wait());
            ExpectSameSettings(Fresh(), TermiosOf(p));
            continue;
        }
        ASSERT_TRUE(AwaitKeyWait(p));
        p.Drain(100);
        menus = Count(p.Seen(), OnTty(kMenu));
        EXPECT_EQ("", p.Drain(300));  // the screen stands until the key
        p.Send(c.key);
        ASSERT_TRUE(p.Expect(OnTty(kMenu), 2000));
        for (int i = 0; i < 100 && Count(p.Seen(), OnTty(kMenu)) == menus; ++i) p.Drain(10);
        EXPECT_EQ(menus + 1, Count(p.Seen(), OnTty(kMenu)));
        EXPECT_TRUE(AwaitLineEdit(p));  // the key wait has let go of the terminal
        // A key that leaked into the input would make this line a number.
        p.Send("\n");
        p.Drain(300);
        EXPECT_EQ(0u, Count(p.Seen(), OnTty(kNoSuchItem)));
        EXPECT_TRUE(p.Seen().size() >= 2 && p.Seen().substr(p.Seen().size() - 2) == "\r\n")
            << p.Seen();
        ASSERT_TRUE(AwaitLineEdit(p));
        p.Send("\x04");
        EXPECT_EQ(0, p.Wait());
        ExpectSameSettings(Fresh(), TermiosOf(p));
    }
}

TEST(PosixTerminal, CtrlDEndsWithANewlineAndStatusZero) {
    // Typed ahead, each answer is shown when the line editor reads it,
    // below its prompt.
    struct Case {
        const char* what;
        const char* typed;
        std::string screen;  // after the first menu, as the program and the editor write it
    } cases[] = {
        {"at the menu", "", ""},
        {"in the add dialogue", "1\nA B\n",
         "1\n\fВведите наименование техники: \nA B\nВведите страну происхождения: \nВведите марку: \n"},
        {"at the rent quantity", "3\n1\n", "3\n" + Listing(kOne, kPickLabel) + kRentPrompt + "1\n" + kQuantityPrompt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "texnika.txt", Images(kOne));
        Backdate(dir / "texnika.txt");
        FileState file = StateOf(dir / "texnika.txt");
        Pty p(dir.path);
        ASSERT_TRUE(p.Expect(OnTty(kMenu))) << p.Seen();
        ASSERT_TRUE(AwaitLineEdit(p));
        p.Send(c.typed);
        ASSERT_TRUE(p.Expect(OnTty(kMenu) + OnTty(c.screen))) << p.Seen();
        ASSERT_TRUE(AwaitLineEdit(p));
        p.Send("\x04");
        EXPECT_EQ(0, p.Wait());
        p.Drain(50);
        EXPECT_EQ(OnTty(kMenu) + OnTty(c.screen) + "\r\n", p.Seen());
        ExpectSameSettings(Fresh(), TermiosOf(p));
        EXPECT_EQ(file, StateOf(dir / "texnika.txt"));
    }
}

TEST(PosixTerminal, SettingsComeBackWhenASignalEndsAKeyWait) {
    struct Case {
        const char* what;
        int sig;          // sent with kill, or 0
        const char* key;  // typed on the terminal instead
        int status;
    } cases[] = {
        {"SIGINT", SIGINT, "", 130},
        {"Ctrl+C typed", 0, "\x03", 130},
        {"SIGTERM", SIGTERM, "", 143},
        {"SIGHUP", SIGHUP, "", 129},
        {"SIGQUIT", SIGQUIT, "", 131},
        {"Ctrl+\\ typed", 0, "\x1c", 131},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "texnika.txt", Images(kOne));
        Pty p(dir.path);
        ASSERT_TRUE(p.Expect(OnTty(kMenu))) << p.Seen();
        p.Send("2\n");
        ASSERT_TRUE(p.Expect(kAnyKey)) << p.Seen();
        ASSERT_TRUE(AwaitKeyWait(p));
        if (c.sig) p.Kill(c.sig);
        else p.Send(c.key);
        EXPECT_EQ(c.status, p.Wait());
        ExpectSameSettings(Fresh(), TermiosOf(p));
        EXPECT_EQ(Images(kOne), ReadFile(dir / "texnika.txt"));
    }
}

TEST(PosixTerminal, SettingsComeBackAfterTheLostDataKeyWaitIsInterrupted) {
    TempDir dir;
    Pty p(dir.path);
    ASSERT_TRUE(p.Expect("Данные утеряны\r\n")) << p.Seen();
    ASSERT_TRUE(AwaitKeyWait(p));
    p.Kill(SIGINT);
    EXPECT_EQ(130, p.Wait());
    ExpectSameSettings(Fresh(), TermiosOf(p));
}

}  // namespace

// The screen is cleared the way the terminal's terminfo entry says; a
// terminal that has no entry, or no way to clear, gets a form feed and
// no escape byte at all.
TEST(PosixTerminal, ClearIsTheTerminalsOwn) {
    struct Case {
        const char* env;
        std::string clear;
    } cases[] = {
        {"TERM=xterm", kClear},
        {"TERM=linux", "\x1b[H\x1b[J\x1b[3J"},
        {"TERM=screen", "\x1b[H\x1b[J"},  // no scrollback to empty
        {"TERM=dumb", "\f"},
        {"TERM=no-such-terminal", "\f"},
        {"TERM", "\f"},  // no "=": unset
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        TempDir dir;
        WriteFile(dir / "texnika.txt", Images(kOne));
        Pty p(dir.path, {c.env});
        ASSERT_TRUE(p.Expect(OnTty(kMenu, c.clear))) << p.Seen();
        p.Send("2\n");
        ASSERT_TRUE(AwaitKeyWait(p)) << p.Seen();
        p.Send("x");
        const std::string want = OnTty(kMenu, c.clear) + "2\r\n" + OnTty(ListCommand(kOne), c.clear);
        ASSERT_TRUE(p.Expect(want)) << p.Seen();
        p.Send("\x04");
        EXPECT_EQ(0, p.Wait());
        p.Drain(50);
        EXPECT_EQ(want + "\r\n", p.Seen());
        if (c.clear == "\f") {
            EXPECT_EQ(std::string::npos, p.Seen().find('\x1b'));
        }
        ExpectSameSettings(Fresh(), TermiosOf(p));
    }
}
