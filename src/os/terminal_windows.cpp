// The terminal layer's system side on Windows. On the console, text goes
// through its wide-character functions, so that Cyrillic is right
// whatever the console's code page; files and pipes take and give code
// page 866 bytes, with CR LF line ends. The layer itself works in code
// page 866 here.
#include "os/terminal.h"

#include "text/cp866.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>
#include <io.h>
#include <windows.h>

namespace {

wchar_t Wide(unsigned char b) {
    return static_cast<wchar_t>(FromCp866(b));
}

// The code page 866 byte of a typed character: its base letter, or "?",
// for one it lacks.
char Narrow(char32_t u) { return Cp866Near(u); }

HANDLE Handle(int fd) {
    intptr_t h = _get_osfhandle(fd);
    return h == -1 || h == -2 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h);
}

bool Console(HANDLE h) {
    DWORD mode;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

bool WriteAll(HANDLE h, const char* p, size_t n) {
    while (n > 0) {
        DWORD done = 0;
        if (!WriteFile(h, p, static_cast<DWORD>(n), &done, nullptr) || done == 0) return false;
        p += done;
        n -= done;
    }
    return true;
}

bool WriteConsoleAll(HANDLE h, const wchar_t* p, size_t n) {
    while (n > 0) {
        DWORD done = 0;
        if (!WriteConsoleW(h, p, static_cast<DWORD>(n), &done, nullptr) || done == 0) return false;
        p += done;
        n -= done;
    }
    return true;
}

// Ctrl+Z on a console line: the end of input, as the console's own
// programs take it. What came before it on the line is still read.
bool consoleEnded = false;

// The console's input mode as it was before the key wait or the password
// read changed it, for the handlers that put it back when the program ends
// there: Ctrl+C, Ctrl+Break or a closing window, an abort, or an exception
// that nothing catches, in any of the program's threads. The console
// outlives the program, and whoever shares it (cmd.exe, say) would go on
// without echo or line editing. The program changes no other setting of
// the console: neither its output mode nor its code pages.
HANDLE keyIn = INVALID_HANDLE_VALUE;
DWORD keyMode = 0;
std::atomic<bool> holding{false};  // while the console is in the program's mode

void PutBack() {
    if (holding) SetConsoleMode(keyIn, keyMode);
}

BOOL WINAPI OnControl(DWORD) {
    PutBack();
    return FALSE;  // and on to the usual handling: the program ends
}

// The C runtime has put the default action back before this runs: abort
// goes on to end the program when it returns.
void OnAbort(int) { PutBack(); }

// Put back first; then the C++ library's own handler, which names the
// exception and aborts (OnAbort puts back again, harmlessly). The abort
// here is for a library handler that returns.
std::terminate_handler libraryTerminate = nullptr;
[[noreturn]] void OnTerminate() {
    PutBack();
    if (libraryTerminate) libraryTerminate();
    std::abort();
}

// Takes the abort and the terminate handlers, once, at the first change
// of the console's mode.
void TakeEnds() {
    static const bool taken = [] {
        std::signal(SIGABRT, OnAbort);
        libraryTerminate = std::set_terminate(OnTerminate);
        return true;
    }();
    (void)taken;
}

// Sets the console h to mode, with the handlers in place first, so that no
// moment is left in which Ctrl+C or an abort would leave the console in it;
// before is the mode to come back to. False, and nothing changed, when it
// will not.
bool Hold(HANDLE h, DWORD mode, DWORD& before) {
    if (!GetConsoleMode(h, &before)) return false;
    TakeEnds();
    keyIn = h;
    keyMode = before;
    if (!SetConsoleCtrlHandler(OnControl, TRUE)) return false;
    holding = true;
    if (SetConsoleMode(h, mode)) return true;
    holding = false;
    SetConsoleCtrlHandler(OnControl, FALSE);
    return false;
}

// The mode back, then the handlers off: a Ctrl+C or an abort in between
// finds the mode already put back.
void Unhold(HANDLE h, DWORD before) {
    SetConsoleMode(h, before);
    holding = false;
    SetConsoleCtrlHandler(OnControl, FALSE);
}

bool IsModifier(WORD key) {
    switch (key) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_LWIN: case VK_RWIN:
    case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
        return true;
    default:
        return false;
    }
}

}  // namespace

void StartProcess() {
    // A failing drive is reported by the program, not by a system dialog.
    SetErrorMode(SetErrorMode(0) | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

namespace {

std::string Utf8(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.pop_back();  // the terminating zero
    return s;
}

// msvcrt's own split of the wide command line, the same as its argv's.
struct StartupInfo {
    int newMode;
};
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob, StartupInfo* info);

}  // namespace

void Arguments(int& argc, char**& argv) {
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    int n = 0;
    wchar_t** wide = nullptr;
    wchar_t** env = nullptr;
    StartupInfo info = {0};
    if (__wgetmainargs(&n, &wide, &env, 0, &info) != 0 || n != argc || !wide) return;
    for (int i = 0; i < n; ++i) texts.push_back(Utf8(wide[i]));
    for (std::string& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    argv = pointers.data();
}

const char* Environment(const char* name) {
    static std::vector<std::string> values;  // each stays for the program's life
    std::wstring wname(name, name + std::strlen(name));
    DWORD len = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (len == 0) return nullptr;
    std::wstring w(len, L'\0');
    len = GetEnvironmentVariableW(wname.c_str(), w.data(), len);
    w.resize(len);
    values.push_back(Utf8(w.c_str()));
    return values.back().c_str();
}

const bool kArgumentsUtf8 = true;

bool IsConsole(int fd) {
    return Console(Handle(fd));
}

size_t ReadInput(int fd, char* buf, size_t cap) {
    HANDLE h = Handle(fd);
    if (h == INVALID_HANDLE_VALUE || cap == 0) return 0;
    if (!Console(h)) {
        DWORD got = 0;
        // A pipe whose writer has gone (ERROR_BROKEN_PIPE) ends like a file.
        if (!ReadFile(h, buf, static_cast<DWORD>(cap), &got, nullptr)) return 0;
        return got;
    }

    if (consoleEnded) return 0;
    // A line of the console's own editing: typed, echoed, Backspace and
    // all, as wide characters; one a byte of code page 866.
    wchar_t w[4096];
    DWORD want = static_cast<DWORD>(cap < 4096 ? cap : 4096);
    DWORD got = 0;
    for (;;) {
        SetLastError(0);
        BOOL ok = ReadConsoleW(h, w, want, &got, nullptr);
        // Ctrl+C breaks off a read and ends the program; ignored (by
        // whoever started it), the read simply goes on.
        if ((!ok || got == 0) && GetLastError() == ERROR_OPERATION_ABORTED) continue;
        if (!ok || got == 0) return 0;  // the console has gone away
        break;
    }
    size_t n = 0;
    for (DWORD i = 0; i < got; ++i) {
        uint32_t u = w[i];
        if (u == 0x1A) {
            consoleEnded = true;
            break;
        }
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < got && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF)
            ++i;  // one character beyond the 16 bits: one "?"
        // A mark typed apart from its letter goes with the letter before.
        int marked = n > 0 ? Cp866Marked(static_cast<unsigned char>(buf[n - 1]), u) : -1;
        if (marked >= 0)
            buf[n - 1] = static_cast<char>(marked);
        else
            buf[n++] = Narrow(u);
    }
    return n;
}

size_t ReadTyped(int in, int out, std::string_view shown, bool, char* buf, size_t cap) {
    // The console edits the line itself: what is shown goes out first,
    // as at any read.
    WriteOutput(out, shown.data(), shown.size());
    return ReadInput(in, buf, cap);
}

bool ReadHidden(int in, std::string& line, void (*shown)()) {
    HANDLE h = Handle(in);
    DWORD mode = 0;
    line.clear();
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    // Without echo, and put back as the key wait's is when Ctrl+C ends the
    // program at the prompt.
    if (!Hold(h, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT), mode)) return false;
    shown();
    bool ok = false;
    for (;;) {
        wchar_t w[256];
        DWORD got = 0;
        if (!ReadConsoleW(h, w, 256, &got, nullptr) || got == 0) break;
        std::wstring part(w, got);
        size_t end = part.find(L'\r');
        if (end == std::wstring::npos) end = part.find(L'\n');
        int len = WideCharToMultiByte(CP_UTF8, 0, part.data(), static_cast<int>(end == std::wstring::npos ? got : end),
                                      nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<size_t>(len), '\0');
        WideCharToMultiByte(CP_UTF8, 0, part.data(), static_cast<int>(end == std::wstring::npos ? got : end),
                            utf8.data(), len, nullptr, nullptr);
        line += utf8;
        if (end != std::wstring::npos) {
            ok = true;
            break;
        }
    }
    Unhold(h, mode);
    return ok;
}

bool WriteOutput(int fd, const char* p, size_t n) {
    HANDLE h = Handle(fd);
    if (h == INVALID_HANDLE_VALUE) return false;
    if (Console(h)) {
        wchar_t w[4096];
        while (n > 0) {
            size_t k = n < 4096 ? n : 4096;
            for (size_t i = 0; i < k; ++i) w[i] = Wide(static_cast<unsigned char>(p[i]));
            if (!WriteConsoleAll(h, w, k)) return false;
            p += k;
            n -= k;
        }
        return true;
    }
    // A file or a pipe: Windows' line ends.
    char buf[8192];
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        if (len + 2 > sizeof buf) {
            if (!WriteAll(h, buf, len)) return false;
            len = 0;
        }
        if (p[i] == '\n') buf[len++] = '\r';
        buf[len++] = p[i];
    }
    return WriteAll(h, buf, len);
}

int ConsoleWidth(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(Handle(fd), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void ClearConsole(int fd) {
    // What cls does: the whole buffer blank in the current colours, the
    // cursor home. The console API, so that also a console without
    // virtual-terminal sequences is cleared.
    HANDLE h = Handle(fd);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(h, &info)) return;
    DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    COORD home = {0, 0};
    DWORD done;
    FillConsoleOutputCharacterW(h, L' ', cells, home, &done);
    FillConsoleOutputAttribute(h, info.wAttributes, cells, home, &done);
    SetConsoleCursorPosition(h, home);
}

void WaitForKey(int in, bool) {
    HANDLE h = Handle(in);
    DWORD mode;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return;
    // Key presses one by one, not echoed; Ctrl+C still ends the program.
    DWORD raw = mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                           ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT);
    if (!Hold(h, raw, mode)) return;
    // The first key that is pressed down, and not only Shift, Ctrl, Alt or
    // a lock: an arrow or a function key is one event too.
    for (;;) {
        INPUT_RECORD r;
        DWORD got = 0;
        if (!ReadConsoleInputW(h, &r, 1, &got)) break;
        if (got == 1 && r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown &&
            !IsModifier(r.Event.KeyEvent.wVirtualKeyCode))
            break;
    }
    Unhold(h, mode);
}

bool AloneOnConsole() {
    DWORD ids[2];
    return GetConsoleProcessList(ids, 2) == 1;
}

const char* LocaleCharset() {
    // Whatever the console's code page: the console is written and read
    // in wide characters, files and pipes in code page 866.
    return "CP866";
}

// Windows has no iconv, and the program needs none here: the layer
// works in code page 866, its own table.
Converter* OpenConverter(const char*, const char*) {
    return nullptr;
}

void CloseConverter(Converter*) {}

void ResetConverter(Converter*) {}

int Convert(Converter*, const char*&, size_t&, char*&, size_t&) {
    return EILSEQ;
}
