// The Windows program on a console of its own: Wine's console on a tmux
// window, so that a test reads the screen as the operator sees it. For
// the Windows program under Wine (see harness.h).
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

// The text as one word of the shell.
inline std::string ShellQuoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Output of a shell command.
inline std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The program on an 80x25 tmux window of a tmux server of its own (its
// socket in /tmp, so that no one else's server is touched). When
// the program ends, the window shows "[status N]" under its last screen.
class Console {
public:
    // With codePage, the program is started from cmd.exe after "chcp".
    // args are its command line; program is another copy of it than the
    // one under test.
    explicit Console(const std::string& dir, int codePage = 0, const std::vector<std::string>& args = {},
                     const std::string& program = ProgramPath())
        : socket_("/tmp/prokat-tmux-" + std::to_string(getpid())) {
        const char* prefix = std::getenv("WINEPREFIX");
        std::string under = ProgramPath();
        std::string wine = prefix ? prefix : under.substr(0, under.rfind('/')) + "/wine";
        std::string start = ShellQuoted(program);
        for (const std::string& a : args) start += " " + ShellQuoted(a);
        if (codePage) {
            // Each word an argument of its own to Wine, which quotes those
            // with blanks in them for the Windows command line.
            start = "cmd.exe /c chcp " + std::to_string(codePage) + " '>' nul '&' " + ShellQuoted(Windows(program));
            for (const std::string& a : args) start += " " + ShellQuoted(a);
        }
        std::string run = "cd " + ShellQuoted(dir) + " && env WINEPREFIX=" + ShellQuoted(wine) +
                          " LC_ALL=C.UTF-8 " + ShellQuoted(PROKAT_WINE_RUN) + " " + start +
                          "; echo \"[status $?]\"; sleep 600";
        Tmux("-f /dev/null new-session -d -s prokat -x 80 -y 25 " + ShellQuoted(run));
    }
    ~Console() {
        Tmux("kill-server");
        unlink(socket_.c_str());  // tmux leaves it behind
    }

    // The screen as it stands, one line a row, trailing blanks cut.
    std::string Screen() { return Tmux("capture-pane -p -t prokat"); }

    // Waits until the screen shows text; false after timeoutMs.
    bool Shows(const std::string& text, int timeoutMs = 15000) {
        for (int waited = 0; waited < timeoutMs; waited += 50) {
            if (Screen().find(text) != std::string::npos) return true;
            Sleep(50);
        }
        return Screen().find(text) != std::string::npos;
    }

    void Type(const std::string& text) { Tmux("send-keys -t prokat -l " + ShellQuoted(text)); }
    void Key(const std::string& name) { Tmux("send-keys -t prokat " + name); }

    static void Sleep(int ms) {
        timespec ts{ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
    }

    // The path of a file as the Windows program sees it.
    static std::string Windows(const std::string& path) {
        std::string windows = "Z:" + path;  // Wine's drive for the whole file system
        for (char& ch : windows)
            if (ch == '/') ch = '\\';
        return windows;
    }

    static std::string ProgramPath() {
        char* real = realpath(std::getenv("PROKAT_EXE"), nullptr);
        std::string path = real ? real : "";
        std::free(real);
        return path;
    }
private:
    std::string Tmux(const std::string& args) {
        return Shell("tmux -S " + socket_ + " " + args + " 2>/dev/null");
    }
    std::string socket_;
};
