// The terminal layer's system side on Windows. On the console, text goes
// through its wide-character functions, so that Cyrillic is right
// whatever the console's code page; files and pipes take and give code
// page 866 bytes, with CR LF line ends. The layer itself works in code
// page 866 here.
#include "console/system.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <io.h>
#include <windows.h>

namespace {

// Code page 866 from 0x80 on; below it is ASCII.
const wchar_t kHigh[128] = {
    // 0x80: А to Я
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    // 0xA0: а to п
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    // 0xB0: shades and box drawing
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    // 0xE0: р to я
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
    // 0xF0: Ё ё Є є Ї ї Ў ў ° ∙ · √ № ¤ ■ and the no-break space
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

wchar_t Wide(unsigned char b) {
    return b < 0x80 ? static_cast<wchar_t>(b) : kHigh[b - 0x80];
}

// The code page 866 byte of a character; false when it has none.
bool Narrow(uint32_t u, char& b) {
    if (u < 0x80) {
        b = static_cast<char>(u);
        return true;
    }
    // Most of what is typed or written is Russian: straight from the
    // letters' places, the rest by a search of the table.
    if (u >= 0x0410 && u <= 0x043F) {
        b = static_cast<char>(0x80 + (u - 0x0410));
        return true;
    }
    if (u >= 0x0440 && u <= 0x044F) {
        b = static_cast<char>(0xE0 + (u - 0x0440));
        return true;
    }
    for (int i = 0; i < 128; ++i)
        if (kHigh[i] == u) {
            b = static_cast<char>(0x80 + i);
            return true;
        }
    return false;
}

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

// The console's input mode outside the key wait, for the handler that
// puts it back when Ctrl+C or a closing window ends the program there.
HANDLE keyIn = INVALID_HANDLE_VALUE;
DWORD keyMode = 0;

BOOL WINAPI OnControl(DWORD) {
    SetConsoleMode(keyIn, keyMode);
    return FALSE;  // and on to the usual handling: the program ends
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

enum class Charset { Cp866, Utf8 };

bool Named(const char* name, Charset& set) {
    auto same = [](const char* a, const char* b) {
        for (; *a && *b; ++a, ++b) {
            char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 'a' + 'A') : *a;
            if (x != *b) return false;
        }
        return *a == *b;
    };
    if (same(name, "CP866") || same(name, "IBM866")) {
        set = Charset::Cp866;
        return true;
    }
    if (same(name, "UTF-8") || same(name, "UTF8")) {
        set = Charset::Utf8;
        return true;
    }
    return false;
}

// One UTF-8 character from in: its code and its length, 0 when the bytes
// end inside it, -1 when they are not UTF-8.
int DecodeUtf8(const unsigned char* in, size_t left, uint32_t& u) {
    unsigned char c = in[0];
    int len = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3
            : c >= 0xF0 && c < 0xF5 ? 4 : -1;
    if (len < 0) return -1;
    u = len == 1 ? c : len == 2 ? c & 0x1Fu : len == 3 ? c & 0x0Fu : c & 0x07u;
    for (int i = 1; i < len; ++i) {
        if (static_cast<size_t>(i) >= left) return 0;
        if ((in[i] & 0xC0) != 0x80) return -1;
        u = (u << 6) | (in[i] & 0x3Fu);
    }
    if ((len == 3 && u < 0x800) || (len == 4 && (u < 0x10000 || u > 0x10FFFF)) ||
        (u >= 0xD800 && u <= 0xDFFF))
        return -1;
    return len;
}

}  // namespace

struct Converter {
    Charset to, from;
};

void StartProcess() {
    // A failing drive is reported by the program, not by a system dialog.
    SetErrorMode(SetErrorMode(0) | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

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
        char b;
        buf[n++] = Narrow(u, b) && u != 0 ? b : '?';
    }
    return n;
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
    keyIn = h;
    keyMode = mode;
    // Key presses one by one, not echoed; Ctrl+C still ends the program.
    DWORD raw = mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                           ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT);
    SetConsoleCtrlHandler(OnControl, TRUE);
    if (SetConsoleMode(h, raw)) {
        // The first key that is pressed down, and not only Shift, Ctrl,
        // Alt or a lock: an arrow or a function key is one event too.
        for (;;) {
            INPUT_RECORD r;
            DWORD got = 0;
            if (!ReadConsoleInputW(h, &r, 1, &got)) break;
            if (got == 1 && r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown &&
                !IsModifier(r.Event.KeyEvent.wVirtualKeyCode))
                break;
        }
        SetConsoleMode(h, mode);
    }
    SetConsoleCtrlHandler(OnControl, FALSE);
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

const char* ErrorText(int err) {
    static char text[512];
    if (err < kSystemError) return std::strerror(err);
    // Windows' own words, in the language of its messages.
    wchar_t w[sizeof text];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(err - kSystemError), 0, w, sizeof text - 1, nullptr);
    while (n > 0 && (w[n - 1] == L'\r' || w[n - 1] == L'\n' || w[n - 1] == L' ' || w[n - 1] == L'.'))
        --n;
    if (n == 0) {
        std::snprintf(text, sizeof text, "Windows error %d", err - kSystemError);
        return text;
    }
    for (DWORD i = 0; i < n; ++i) {
        char b;
        text[i] = w[i] >= 0x20 && Narrow(w[i], b) ? b : '?';
    }
    text[n] = '\0';
    return text;
}

Converter* OpenConverter(const char* to, const char* from) {
    Charset t, f;
    if (!Named(to, t) || !Named(from, f)) return nullptr;
    return new Converter{t, f};
}

void CloseConverter(Converter* c) {
    delete c;
}

void ResetConverter(Converter*) {
    // Neither character set has shift states.
}

int Convert(Converter* c, const char*& in, size_t& inLeft, char*& out, size_t& outLeft) {
    while (inLeft > 0) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
        uint32_t u;
        size_t len = 1;
        if (c->from == Charset::Cp866) {
            u = Wide(p[0]);
        } else {
            int n = DecodeUtf8(p, inLeft, u);
            if (n < 0) return EILSEQ;
            if (n == 0) return EINVAL;
            len = static_cast<size_t>(n);
        }
        char b[4];
        size_t blen;
        if (c->to == Charset::Cp866) {
            if (!Narrow(u, b[0])) return EILSEQ;
            blen = 1;
        } else if (u < 0x80) {
            b[0] = static_cast<char>(u), blen = 1;
        } else if (u < 0x800) {
            b[0] = static_cast<char>(0xC0 | (u >> 6));
            b[1] = static_cast<char>(0x80 | (u & 0x3F)), blen = 2;
        } else if (u < 0x10000) {
            b[0] = static_cast<char>(0xE0 | (u >> 12));
            b[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            b[2] = static_cast<char>(0x80 | (u & 0x3F)), blen = 3;
        } else {
            b[0] = static_cast<char>(0xF0 | (u >> 18));
            b[1] = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
            b[2] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            b[3] = static_cast<char>(0x80 | (u & 0x3F)), blen = 4;
        }
        if (outLeft < blen) return E2BIG;
        for (size_t i = 0; i < blen; ++i) out[i] = b[i];
        out += blen;
        outLeft -= blen;
        in += len;
        inLeft -= len;
    }
    return 0;
}
