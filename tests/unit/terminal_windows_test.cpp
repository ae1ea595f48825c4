#include "os/terminal.h"

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <io.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <windows.h>

#include <gtest/gtest.h>

#include "os/system.h"

namespace {

TEST(WindowsSystem, NoConversionsBeyondTheProgramsOwn) {
    // Windows has no iconv: code page 866 and UTF-8 are the terminal
    // layer's own, and nothing else is asked for here.
    EXPECT_EQ(nullptr, OpenConverter("KOI8-R", "UTF-8"));
    EXPECT_EQ(nullptr, OpenConverter("UTF-8", "CP1251"));
}

// A pipe's two ends as C runtime descriptors, as the layer takes them.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        HANDLE r, w;
        if (!CreatePipe(&r, &w, nullptr, 1 << 20)) return;
        read = _open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY);
        write = _open_osfhandle(reinterpret_cast<intptr_t>(w), 0);
    }
    ~Pipe() {
        if (read >= 0) _close(read);
        CloseWrite();
    }
    void CloseWrite() {
        if (write >= 0) _close(write);
        write = -1;
    }
    std::string ReadAll() {
        CloseWrite();
        std::string all;
        char buf[4096];
        DWORD n;
        while (ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(read)), buf, sizeof buf, &n, nullptr) && n > 0)
            all.append(buf, n);
        return all;
    }
};

TEST(WindowsSystem, OutputToAPipeIsCodePage866WithCrLf) {
    struct Case {
        const char* what;
        std::string written, piped;
    } cases[] = {
        {"lines", "\x8F\xEB\xAB\n\nab\n", "\x8F\xEB\xAB\r\n\r\nab\r\n"},
        {"a clear and no newline", "\f\x91\xAF\xA8\xE1\xAE\xAA", "\f\x91\xAF\xA8\xE1\xAE\xAA"},
        {"every byte but the newline as it is", [] {
             std::string all;
             for (int b = 0; b < 256; ++b)
                 if (b != '\n') all += static_cast<char>(b);
             return all;
         }(), ""},
    };
    cases[2].piped = cases[2].written;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe p;
        ASSERT_GE(p.write, 0);
        EXPECT_FALSE(IsConsole(p.write));
        EXPECT_TRUE(WriteOutput(p.write, c.written.data(), c.written.size()));
        EXPECT_EQ(c.piped, p.ReadAll());
    }

    // Newlines on both sides of the layer's own buffer's end.
    std::string lines, piped;
    for (int i = 0; i < 5000; ++i) {
        lines += std::string(static_cast<size_t>(i % 7), 'x') + "\n";
        piped += std::string(static_cast<size_t>(i % 7), 'x') + "\r\n";
    }
    Pipe p;
    EXPECT_TRUE(WriteOutput(p.write, lines.data(), lines.size()));
    EXPECT_EQ(piped, p.ReadAll());
}

TEST(WindowsSystem, InputFromAPipeIsTakenByteForByte) {
    // Ctrl+Z ends only typed input; from a file it is a byte like others.
    const std::string sent = "3 \x8F\xEB\r\n\x1A 5\n\xFF";
    Pipe p;
    ASSERT_GE(p.read, 0);
    EXPECT_FALSE(IsConsole(p.read));
    DWORD n;
    ASSERT_TRUE(WriteFile(reinterpret_cast<HANDLE>(_get_osfhandle(p.write)), sent.data(),
                          static_cast<DWORD>(sent.size()), &n, nullptr));
    p.CloseWrite();
    std::string got;
    char buf[4];
    for (size_t k; (k = ReadInput(p.read, buf, sizeof buf)) > 0;) got.append(buf, k);
    EXPECT_EQ(sent, got);
    EXPECT_EQ(0u, ReadInput(p.read, buf, sizeof buf));  // and the end stays the end
}

TEST(WindowsSystem, FilesAndNulAreNoConsole) {
    int nul = _open("NUL", _O_RDWR);
    ASSERT_GE(nul, 0);
    // The C runtime's _isatty says yes to NUL; the console does not.
    EXPECT_FALSE(IsConsole(nul));
    _close(nul);
    EXPECT_FALSE(IsConsole(-1));
    char buf[8];
    EXPECT_EQ(0u, ReadInput(-1, buf, sizeof buf));
    EXPECT_FALSE(WriteOutput(-1, "x", 1));
    WaitForKey(-1, false);  // no console: returns at once
    ClearConsole(-1);
}

TEST(WindowsSystem, ErrorTextOfWindowsOwnCodes) {
    // Codes with no errno value of their own come in Windows' words, on
    // one line, in code page 866.
    std::string text = ErrorText(kSystemError + ERROR_NOT_READY);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(std::string::npos, text.find("Windows error")) << text;
    for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << text;
    EXPECT_NE('.', text.back()) << text;
    EXPECT_EQ("Windows error 987654", std::string(ErrorText(kSystemError + 987654)));
    EXPECT_STRNE("", ErrorText(ENOENT));
}

TEST(WindowsSystem, NotAloneWithoutAConsole) {
    if (GetConsoleWindow() != nullptr) GTEST_SKIP() << "runs on a console";
    EXPECT_FALSE(AloneOnConsole());
    EXPECT_STREQ("CP866", LocaleCharset());
}

}  // namespace

namespace {

// The console's input mode as a Ctrl+C handler installed before the read
// sees it: handlers run newest first, so the program's own has run by
// then. Returning TRUE keeps the test process alive.
DWORD modeAtControl = 0;
HANDLE conin = INVALID_HANDLE_VALUE;
HANDLE controlled = nullptr;

BOOL WINAPI Seen(DWORD) {
    GetConsoleMode(conin, &modeAtControl);
    SetEvent(controlled);
    return TRUE;
}

void Key(HANDLE h, wchar_t c, WORD vk = 0) {
    INPUT_RECORD r[2] = {};
    for (int i = 0; i < 2; ++i) {
        r[i].EventType = KEY_EVENT;
        r[i].Event.KeyEvent.bKeyDown = i == 0;
        r[i].Event.KeyEvent.wRepeatCount = 1;
        r[i].Event.KeyEvent.wVirtualKeyCode = vk;
        r[i].Event.KeyEvent.uChar.UnicodeChar = c;
    }
    DWORD n;
    WriteConsoleInputW(h, r, 2, &n);
}

// The password read turns the echo off and puts it back; a Ctrl+C at the
// prompt finds it put back already when the program's handler has run.
TEST(WindowsSystem, PasswordReadPutsTheEchoBackAlsoOnCtrlC) {
    if (GetConsoleWindow() == nullptr && !AllocConsole()) GTEST_SKIP() << "no console to be had here";
    conin = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, conin);
    DWORD before = 0;
    ASSERT_TRUE(GetConsoleMode(conin, &before));
    ASSERT_TRUE(SetConsoleMode(conin, before | ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT));
    ASSERT_TRUE(GetConsoleMode(conin, &before));
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(conin), 0);
    ASSERT_GE(fd, 0);
    controlled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(SetConsoleCtrlHandler(Seen, TRUE));

    // While the read waits: its mode, a Ctrl+C, then the password typed.
    DWORD during = 0;
    bool controlSeen = false;
    std::thread typist([&] {
        for (int i = 0; i < 200; ++i) {
            GetConsoleMode(conin, &during);
            if (!(during & ENABLE_ECHO_INPUT)) break;
            Sleep(10);
        }
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        controlSeen = WaitForSingleObject(controlled, 2000) == WAIT_OBJECT_0;
        for (wchar_t c : std::wstring(L"пароль")) Key(conin, c);
        Key(conin, L'\r', VK_RETURN);
    });
    std::string line;
    bool ok = ReadHidden(fd, line, [] {});
    typist.join();
    SetConsoleCtrlHandler(Seen, FALSE);
    EXPECT_FALSE(during & ENABLE_ECHO_INPUT);
    if (controlSeen) EXPECT_TRUE(modeAtControl & ENABLE_ECHO_INPUT) << "Ctrl+C left the echo off";
    else ADD_FAILURE() << "this console delivers no Ctrl+C event";
    EXPECT_TRUE(ok);
    EXPECT_EQ("пароль", line);
    DWORD after = 0;
    EXPECT_TRUE(GetConsoleMode(conin, &after));
    EXPECT_EQ(before, after);
    _close(fd);
}

}  // namespace

namespace {

// The console's input, its mode with echo and line input, as an operator's
// cmd.exe leaves it; INVALID_HANDLE_VALUE where no console is to be had
// (a run under Wine with pipes for its streams gets none).
HANDLE EchoingConsoleIn() {
    if (GetConsoleWindow() == nullptr) AllocConsole();
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode) ||
        !SetConsoleMode(in, mode | ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT))
        return INVALID_HANDLE_VALUE;
    return in;
}

// How a thread of the program's own fails while the main thread waits
// for a key, or reads a password, with the console in the program's mode.
struct Failure {
    const char* what;
    bool keyWait;  // else the password read
    bool thrown;   // an exception that nothing catches; else an abort
};

// Runs the wait or the read on in; another thread fails as soon as the
// console's mode is the program's (off, the flag it takes away, is gone).
// Ends the process: by the failure, or with 7 when the mode never came,
// 8 when the wait itself ended.
[[noreturn]] void FailWhileHeld(HANDLE in, const Failure& f) {
    const DWORD off = f.keyWait ? ENABLE_LINE_INPUT : ENABLE_ECHO_INPUT;
    const bool thrown = f.thrown;
    std::thread failing([in, off, thrown] {
        for (int i = 0; i < 500; ++i) {
            DWORD mode = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
            GetConsoleMode(in, &mode);
            if (!(mode & off)) {
                if (thrown) throw std::runtime_error("a failure of the test's own");
                std::abort();
            }
            Sleep(10);
        }
        _exit(7);
    });
    failing.detach();
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(in), 0);
    if (f.keyWait) {
        WaitForKey(fd, false);
    } else {
        std::string line;
        ReadHidden(fd, line, [] {});
    }
    _exit(8);
}

// An abort, or an exception nothing catches, ends the program with the
// console as it came: not without echo and line input, which would stay
// with whoever shares the console (cmd.exe) after the program is gone.
TEST(WindowsSystemDeathTest, AFailureWhileTheConsoleIsHeldLeavesItsModeAsItCame) {
    HANDLE in = EchoingConsoleIn();
    if (in == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console to be had here";
    DWORD before = 0;
    ASSERT_TRUE(GetConsoleMode(in, &before));
    const Failure failures[] = {
        {"an exception nothing catches, at the key wait", true, true},
        {"an abort, at the key wait", true, false},
        {"an exception nothing catches, at the password read", false, true},
        {"an abort, at the password read", false, false},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        // The C runtime's abort ends with status 3; the C++ library's own
        // terminate handler still names the exception.
        EXPECT_EXIT(FailWhileHeld(in, f), ::testing::ExitedWithCode(3),
                    f.thrown ? "terminate called after throwing an instance of 'std::runtime_error'" : "");
        DWORD after = 0;
        EXPECT_TRUE(GetConsoleMode(in, &after));
        EXPECT_EQ(before, after);
        SetConsoleMode(in, before);
    }
    CloseHandle(in);
}

}  // namespace
