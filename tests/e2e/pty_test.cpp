// The program on a terminal: key waits, typed-ahead input, the clear
// sequence, and the terminal's settings after Ctrl+D and signals.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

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

// Ctrl+D at the menu, once the line editor waits for the answer: the
// program ends with status 0 and leaves the terminal's settings as want.
void ExpectEndsAtTheMenu(Pty& p, const termios& want) {
    if (!AwaitLineEdit(p)) {
        ADD_FAILURE() << "the menu's line editor never came:\n" << p.Seen();
        return;
    }
    p.Send("\x04");
    EXPECT_EQ(0, p.Wait());
    ExpectSameSettings(want, TermiosOf(p));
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
    ExpectEndsAtTheMenu(p, Fresh());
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
    ExpectEndsAtTheMenu(p, Fresh());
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
    ExpectEndsAtTheMenu(p, before);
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
            ExpectEndsAtTheMenu(p, Fresh());  // at the menu again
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
        ExpectEndsAtTheMenu(p, Fresh());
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
        FileState file = WriteBackdated(dir / "texnika.txt", Images(kOne));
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

namespace {

const std::string kNamePrompt = "Введите наименование техники: \r\n";

// An answer typed at the line editor: what a key sends.
const std::string kLeft = "\x1b[D", kRight = "\x1b[C", kUp = "\x1b[A", kDelete = "\x1b[3~";
const std::string kBackspace = "\x7f";

// Reads until the menu has come up n times.
bool AwaitMenu(Pty& p, size_t n, int timeoutMs = 5000) {
    for (int waited = 0; Count(p.Seen(), OnTty(kMenu)) < n; waited += 10) {
        if (waited >= timeoutMs) return false;
        p.Drain(10);
    }
    return true;
}

// The add command at a terminal, from the menu of a program on an empty
// data file, each answer sent once its prompt is up (and the editor has
// the terminal); then the end of input at the menu.
void AddAt(Pty& p, const termios& settings, const std::vector<std::pair<std::string, std::string>>& answers) {
    ASSERT_TRUE(p.Expect(OnTty(kMenu))) << p.Seen();
    ASSERT_TRUE(AwaitLineEdit(p));
    p.Send("1\r");
    for (const auto& [prompt, keys] : answers) {
        ASSERT_TRUE(p.Expect(prompt)) << p.Seen();
        ASSERT_TRUE(AwaitLineEdit(p));
        p.Send(keys);
    }
    ASSERT_TRUE(AwaitMenu(p, 2)) << p.Seen();
    ExpectEndsAtTheMenu(p, settings);
}

}  // namespace

TEST(PosixTerminal, CtrlZAtAnAnswerAndContinuingShowsThePromptAndTheAnswerAgain) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", "");
    Pty p(dir.path, {}, /*jobControl=*/true);
    ASSERT_TRUE(p.Expect(OnTty(kMenu))) << p.Seen();
    p.Send("1\r");
    ASSERT_TRUE(p.Expect(kNamePrompt)) << p.Seen();
    ASSERT_TRUE(AwaitLineEdit(p));
    p.Send("Чайк");
    ASSERT_TRUE(p.Expect(kNamePrompt + "Чайк")) << p.Seen();
    // Twice in one answer: the second stop must find the program as ready
    // as the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        size_t mark = p.Seen().size();
        p.Send("\x1a");  // Ctrl+Z
        for (int i = 0; i < 500 && !Stopped(p.program()); ++i) usleep(10000);
        ASSERT_TRUE(Stopped(p.program())) << "Ctrl+Z did not stop the program";
        ExpectSameSettings(Fresh(), TermiosOf(p));  // what the shell gets while it is stopped
        EXPECT_EQ("", p.Drain(100));

        ASSERT_EQ(0, kill(p.program(), SIGCONT));  // fg
        // From the start of the line the cursor is on (where a shell
        // leaves it, below its own lines), that line emptied: the prompt,
        // and the answer so far under it.
        const std::string redrawn = "\r\x1b[K" + kNamePrompt + "Чайк";
        for (int i = 0; i < 500 && p.Seen().find(redrawn, mark) == std::string::npos; ++i) p.Drain(10);
        ASSERT_TRUE(AwaitLineEdit(p));
        EXPECT_EQ("", p.Drain(100));
        EXPECT_EQ(redrawn, p.Seen().substr(mark));
    }
    // The editor knows where its cursor is: an edit in the middle lands there.
    p.Send(kLeft + "ни\r");
    ASSERT_TRUE(p.Expect("Введите страну происхождения: \r\n")) << p.Seen();
    p.Send("Китай Vitek VT1 2020\r");
    ASSERT_TRUE(AwaitMenu(p, 2)) << p.Seen();
    ExpectEndsAtTheMenu(p, Fresh());
    EXPECT_EQ(Record(Cp866("Чайник"), Cp866("Китай"), 2020, "Vitek", "VT1", 0), ReadFile(dir / "texnika.txt"));
}

// Each answer edited with the keys of the terminal before Enter, whatever
// the terminal's iutf8 says: what is stored is the answer as it stood at
// Enter, never a key's bytes.
TEST(PosixTerminal, AnswersAreEditedBeforeEnter) {
    struct Case {
        const char* what;
        std::string name;  // keys typed at the name prompt
        std::string year;  // and at the year's
        std::string wantName;
        int32_t wantYear;
        bool iutf8;
    } cases[] = {
        {"Left, then typing inserts", "Чайик" + kLeft + kLeft + "н", "208" + kLeft + "1", "Чайник", 2018, true},
        {"Right", "Чйник\x1b[H" + kRight + "а", "2019", "Чайник", 2019, true},
        {"Home and End, xterm's", "айни\x1b[HЧ\x1b[Fк", "019\x1b[H2", "Чайник", 2019, true},
        {"Home and End in keypad mode", "айни\x1bOHЧ\x1bOFк", "2019", "Чайник", 2019, true},
        {"Home and End, the Linux console's", "айни\x1b[1~Ч\x1b[4~к", "2019", "Чайник", 2019, true},
        {"Delete", "Чайнник" + kLeft + kLeft + kLeft + kDelete, "20188" + kLeft + kDelete, "Чайник", 2018, true},
        {"Ctrl+D within an answer deletes", "Чайнник" + kLeft + kLeft + kLeft + "\x04", "2019", "Чайник", 2019, true},
        {"Backspace over a Cyrillic letter, iutf8", "Чайникк" + kBackspace, "20199" + kBackspace, "Чайник", 2019, true},
        {"Backspace over a Cyrillic letter, -iutf8", "Чайникк" + kBackspace, "2019", "Чайник", 2019, false},
        {"Backspace in the middle, -iutf8", "Чайнкик" + kLeft + kLeft + kBackspace, "2019", "Чайник", 2019, false},
        {"Ctrl+H as Backspace", "Чайникж\b", "2019", "Чайник", 2019, false},
        // No history: Up would recall the menu's "1".
        {"Up recalls nothing", kUp + "Чайник", "2019", "Чайник", 2019, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        termios settings = Fresh();
        if (c.iutf8) settings.c_iflag |= IUTF8;
        else settings.c_iflag &= ~IUTF8;
        Pty p(dir.path, {}, false, {}, &settings);
        AddAt(p, settings, {{kNamePrompt, c.name + "\r"},
                  {"Введите страну происхождения: \r\n", "Германия\r"},
                  {"Введите марку: \r\n", "Bosch\r"},
                  {"Введите модель:\r\n", "BGL3\r"},
                  {"Введите год выпуска:\r\n", c.year + "\r"}});
        EXPECT_EQ(Record(Cp866(c.wantName), Cp866("Германия"), c.wantYear, "Bosch", "BGL3", 0),
                  ReadFile(dir / "texnika.txt"));
        EXPECT_EQ(std::string::npos, p.Seen().find(OnTty(kYearComplaint)));
    }
}

// Sends bytes while reading what the program writes back, so that neither
// side waits on a full buffer of the terminal's.
void SendReading(Pty& p, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        pollfd f{p.master(), POLLOUT, 0};
        if (poll(&f, 1, 0) == 1 && (f.revents & POLLOUT)) {
            size_t n = std::min<size_t>(256, bytes.size() - at);
            p.Send(bytes.substr(at, n));
            at += n;
        }
        p.Drain(1);
    }
}

// Several answers on one line are read one by one; a line longer than
// the program's input buffer (64 KiB) arrives whole: its first word cut
// to the field, none of the words after it lost.
TEST(PosixTerminal, ALineOfSeveralAnswersAndALongOne) {
    std::string longWord;
    for (int i = 0; i < 40000; ++i) longWord += "Ж";  // 80000 bytes
    std::string cut;
    for (int i = 0; i < 29; ++i) cut += "Ж";
    struct Case {
        const char* what;
        std::string line;
        std::string wantName;
    } cases[] = {
        {"one line", "Чайник Германия Bosch BGL3 2019\r", "Чайник"},
        {"longer than the buffer", longWord + " Германия Bosch BGL3 2019\r", cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        Pty p(dir.path);
        ASSERT_TRUE(p.Expect(OnTty(kMenu))) << p.Seen();
        p.Send("1\r");
        ASSERT_TRUE(p.Expect(kNamePrompt)) << p.Seen();
        ASSERT_TRUE(AwaitLineEdit(p));
        SendReading(p, c.line);
        ASSERT_TRUE(AwaitMenu(p, 2, 20000)) << p.Seen().substr(p.Seen().size() - 300);
        ASSERT_TRUE(AwaitLineEdit(p));
        p.Send("\x04");
        EXPECT_EQ(0, p.Wait());
        EXPECT_EQ(Record(Cp866(c.wantName), Cp866("Германия"), 2019, "Bosch", "BGL3", 0),
                  ReadFile(dir / "texnika.txt"));
    }
}

// A signal that ends the program at a key wait, or while an answer is
// being typed, finds the terminal put back; so does Ctrl+D at an answer
// typed and erased again, which ends input with status 0.
TEST(PosixTerminal, SettingsComeBackWhenASignalEndsAKeyWaitOrAnAnswer) {
    const struct {
        const char* what;
        std::function<bool(Pty&)> reach;  // brings the program there
    } places[] = {
        {"at the listing's key wait",
         [](Pty& p) {
             p.Send("2\n");
             return p.Expect(kAnyKey) && AwaitKeyWait(p);
         }},
        {"at an answer",
         [](Pty& p) {
             p.Send("1\r");
             if (!p.Expect(kNamePrompt) || !AwaitLineEdit(p)) return false;
             p.Send("Чай");
             return p.Expect(kNamePrompt + "Чай");
         }},
    };
    struct Case {
        const char* what;
        int sig;          // sent with kill, or 0
        const char* key;  // typed on the terminal instead
        int status;
        bool answerOnly;  // only where an answer is being typed
    } cases[] = {
        {"SIGINT", SIGINT, "", 130, false},
        {"Ctrl+C typed", 0, "\x03", 130, false},
        {"SIGTERM", SIGTERM, "", 143, false},
        {"SIGHUP", SIGHUP, "", 129, false},
        {"SIGQUIT", SIGQUIT, "", 131, false},
        {"SIGABRT", SIGABRT, "", 134, false},
        {"Ctrl+\\ typed", 0, "\x1c", 131, false},
        {"Ctrl+D at the answer erased", 0, "\x7f\x7f\x7f\x04", 0, true},
    };
    for (const auto& place : places) {
        for (const Case& c : cases) {
            if (c.answerOnly && place.what != places[1].what) continue;
            SCOPED_TRACE(std::string(c.what) + " " + place.what);
            TempDir dir;
            WriteFile(dir / "texnika.txt", Images(kOne));
            Pty p(dir.path);
            ASSERT_TRUE(p.Expect(OnTty(kMenu))) << p.Seen();
            ASSERT_TRUE(place.reach(p)) << p.Seen();
            if (c.sig) p.Kill(c.sig);
            else p.Send(c.key);
            EXPECT_EQ(c.status, p.Wait());
            ExpectSameSettings(Fresh(), TermiosOf(p));
            EXPECT_EQ(Images(kOne), ReadFile(dir / "texnika.txt"));
        }
    }
}

// An exception that nothing catches ends the program through
// std::terminate and abort: the terminal is put back all the same, at the
// menu's answer (the line editor's mode) and at a key wait.
TEST(PosixTerminal, SettingsComeBackWhenAnExceptionEndsTheProgram) {
    for (bool keyWait : {false, true}) {
        SCOPED_TRACE(keyWait ? "at a key wait" : "at an answer");
        TempDir dir;
        WriteFile(dir / "texnika.txt", Images(kOne));
        Pty p(dir.path, {"LD_PRELOAD=" PROKAT_THROW_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0"});
        ASSERT_TRUE(p.Expect(OnTty(kMenu))) << p.Seen();
        ASSERT_TRUE(AwaitLineEdit(p));
        if (keyWait) {
            p.Send("2\n");
            ASSERT_TRUE(p.Expect(kAnyKey) && AwaitKeyWait(p)) << p.Seen();
        }
        p.Send("\x1d");
        EXPECT_EQ(128 + SIGABRT, p.Wait());
        ExpectSameSettings(Fresh(), TermiosOf(p));
        EXPECT_EQ(Images(kOne), ReadFile(dir / "texnika.txt"));
    }
}

// The line editor reads in the character set the program takes the
// terminal's for: UTF-8 for a C locale, so that Backspace takes a whole
// letter; one byte a letter in a KOI8-R locale, whatever iutf8 says.
TEST(PosixTerminal, TheEditorReadsTheTerminalsCharacterSet) {
    struct Case {
        const char* what;
        std::vector<std::string> env;
        const char* set;  // the terminal's, as iconv names it
        bool iutf8;
    } cases[] = {
        {"C locale", {"LC_ALL=C"}, "UTF-8", true},
        {"C locale, -iutf8", {"LC_ALL=C"}, "UTF-8", false},
        {"KOI8-R", Made().Env("KOI8-R"), "KOI8-R", false},
        {"KOI8-R, iutf8", Made().Env("KOI8-R"), "KOI8-R", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.set) != "UTF-8" && !Made().Make("KOI8-R", c.set)) {
            ADD_FAILURE() << "localedef cannot make a locale of " << c.set << " here";
            continue;
        }
        auto in = [&](const std::string& utf8) {
            std::string out;
            EXPECT_TRUE(Iconv(c.set, "UTF-8", utf8, out)) << utf8;
            return out;
        };
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        termios settings = Fresh();
        if (c.iutf8) settings.c_iflag |= IUTF8;
        else settings.c_iflag &= ~IUTF8;
        Pty p(dir.path, c.env, false, {}, &settings);
        ASSERT_TRUE(p.Expect(in("5 Редактировать данные;\r\n"))) << p.Seen();
        ASSERT_TRUE(AwaitLineEdit(p));
        p.Send("1\r");
        ASSERT_TRUE(p.Expect(in(kNamePrompt))) << p.Seen();
        ASSERT_TRUE(AwaitLineEdit(p));
        p.Send(in("Чайикк") + kBackspace + kLeft + kLeft + in("н") + "\r");
        ASSERT_TRUE(p.Expect(in("Введите страну происхождения: \r\n"))) << p.Seen();
        p.Send(in("Германия Bosch BGL3 2019") + "\r");
        ASSERT_TRUE(p.Expect(in("Введите год выпуска:\r\n"))) << p.Seen();
        for (int i = 0; i < 300 && Count(p.Seen(), in("5 Редактировать данные;\r\n")) < 2; ++i) p.Drain(10);
        ExpectEndsAtTheMenu(p, settings);
        EXPECT_EQ(Record(Cp866("Чайник"), Cp866("Германия"), 2019, "Bosch", "BGL3", 0),
                  ReadFile(dir / "texnika.txt"));
    }
}

// Keys typed while the program is busy between two answers (here: still
// writing a long listing to a terminal that is not being read) meet the
// line editor's mode, not line mode: an answer is shown once, where the
// editor reads it, and a Ctrl+D there ends the input.
TEST(PosixTerminal, KeysTypedBetweenTwoAnswersMeetTheEditor) {
    std::vector<Rec> many;
    for (int i = 0; i < 3000; ++i)
        many.push_back({"Пылесос", "Германия", 2000 + i % 20, "Bosch", "BGL" + std::to_string(i), i % 7});
    struct Case {
        const char* what;
        std::string keys;
        std::string after;  // what follows the rent's prompt
        bool ends;
    } cases[] = {
        {"an answer", "1\r", "1\r\n" + OnTty(kQuantityPrompt), false},
        {"Ctrl+D", "\x04", "\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FileState file = WriteBackdated(dir / "texnika.txt", Images(many));
        Pty p(dir.path);
        ASSERT_TRUE(p.Expect(OnTty(kMenu))) << p.Seen();
        ASSERT_TRUE(AwaitLineEdit(p));
        p.Send("3\r");
        // The listing fills the terminal's buffers and the program waits
        // to write the rest: it is between the menu's answer and the next.
        usleep(300000);
        EXPECT_FALSE(TermiosOf(p).c_lflag & (ICANON | ECHO));
        p.Send(c.keys);
        const std::string want =
            OnTty(kMenu) + "3\r\n" + OnTty(Listing(many, kPickLabel) + kRentPrompt) + c.after;
        ASSERT_TRUE(p.Expect(want, 20000)) << p.Seen().substr(0, 200);
        if (c.ends) {
            EXPECT_EQ(0, p.Wait());
        } else {
            p.Send("\x04");
            EXPECT_EQ(0, p.Wait());
        }
        p.Drain(50);
        EXPECT_EQ(want + (c.ends ? "" : "\r\n"), p.Seen());
        ExpectSameSettings(Fresh(), TermiosOf(p));
        EXPECT_EQ(file, StateOf(dir / "texnika.txt"));
    }
}

// The answer being typed is written again when the window changes size,
// and when the program goes on after a stop that was not its own Ctrl+Z
// (a SIGSTOP from elsewhere), after which the terminal may have been set
// back to line mode meanwhile, as a shell does for its own prompt: the
// editor's mode comes back with the redraw, and editing goes on at the
// cursor.
TEST(PosixTerminal, AnAnswerIsRedrawnAfterANewSizeAndAfterAnyStop) {
    const struct {
        const char* what;
        std::function<void(Pty&)> act;
        std::string redrawn;
    } cases[] = {
        {"a new size",
         [](Pty& p) {
             winsize ws{24, 40, 0, 0};
             ASSERT_EQ(0, ioctl(p.master(), TIOCSWINSZ, &ws));
         },
         "\r\x1b[KЧайк"},
        {"SIGSTOP and SIGCONT",
         [](Pty& p) {
             ASSERT_EQ(0, kill(p.program(), SIGSTOP));
             for (int i = 0; i < 500 && !Stopped(p.program()); ++i) usleep(10000);
             ASSERT_TRUE(Stopped(p.program()));
             termios cooked = Fresh();
             ASSERT_EQ(0, tcsetattr(p.master(), TCSANOW, &cooked));
             ASSERT_EQ(0, kill(p.program(), SIGCONT));
         },
         "\r\x1b[K" + kNamePrompt + "Чайк"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        Pty p(dir.path);
        ASSERT_TRUE(p.Expect(OnTty(kMenu))) << p.Seen();
        ASSERT_TRUE(AwaitLineEdit(p));
        p.Send("1\r");
        ASSERT_TRUE(p.Expect(kNamePrompt)) << p.Seen();
        p.Send("Чайк");
        ASSERT_TRUE(p.Expect(kNamePrompt + "Чайк")) << p.Seen();
        EXPECT_EQ("", p.Drain(100));
        size_t mark = p.Seen().size();
        c.act(p);
        for (int i = 0; i < 300 && p.Seen().find(c.redrawn, mark) == std::string::npos; ++i) p.Drain(10);
        EXPECT_TRUE(AwaitLineEdit(p));
        EXPECT_EQ("", p.Drain(100));
        EXPECT_EQ(c.redrawn, p.Seen().substr(mark));
        p.Send(kLeft + "ни\r");
        ASSERT_TRUE(p.Expect("Введите страну происхождения: \r\n")) << p.Seen();
        p.Send("Китай Vitek VT1 2020\r");
        ASSERT_TRUE(AwaitMenu(p, 2)) << p.Seen();
        ExpectEndsAtTheMenu(p, Fresh());
        EXPECT_EQ(Record(Cp866("Чайник"), Cp866("Китай"), 2020, "Vitek", "VT1", 0),
                  ReadFile(dir / "texnika.txt"));
    }
}
