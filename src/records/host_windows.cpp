// The database mode's system side on Windows: only what KERNEL32 and
// ADVAPI32 offer, so that prokat.exe needs no DLL beyond the system's own.
#include "records/host.h"

#include <cerrno>
#include <windows.h>

// The system's random source, as ADVAPI32 exports it (RtlGenRandom):
// every Windows since XP has it.
extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);

bool RandomBytes(unsigned char* out, size_t n) {
    while (n > 0) {
        ULONG part = n > 65536 ? 65536 : static_cast<ULONG>(n);
        if (!SystemFunction036(out, part)) return false;
        out += part;
        n -= part;
    }
    return true;
}

namespace {

std::string Utf8(const wchar_t* w, int len) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
    return s;
}

int Errno(DWORD e) {
    switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_DISK_FULL: return ENOSPC;
    default: return EIO;
    }
}

}  // namespace

std::string HostName() {
    wchar_t name[256];
    DWORD len = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &len)) return "";
    return Utf8(name, static_cast<int>(len));
}

int StateFolder(std::string& folder, bool make, std::string*) {
    wchar_t base[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return ENOENT;
    std::wstring path = std::wstring(base, n) + L"\\prokat";
    folder = Utf8(path.c_str(), static_cast<int>(path.size()));
    if (!make) return 0;
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return Errno(GetLastError());
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return Errno(GetLastError());
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
    folder = Utf8(path.c_str(), static_cast<int>(path.size()));
    return 0;
}

std::string NotPrivate(const std::string& path, const Meta&, bool folder) {
    // Not met on Windows (StateFolder and Private check nothing there).
    return std::string(folder ? "папка " : "файл ") + path + " не принадлежит этому пользователю";
}

int FolderNames(const std::string& folder, std::vector<std::string>& names) {
    names.clear();
    int n = MultiByteToWideChar(CP_UTF8, 0, folder.data(), static_cast<int>(folder.size()), nullptr, 0);
    std::wstring pattern(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, folder.data(), static_cast<int>(folder.size()), pattern.data(), n);
    pattern += L"\\*";
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : Errno(GetLastError());
    do {
        std::string name = Utf8(found.cFileName, -1);
        while (!name.empty() && name.back() == '\0') name.pop_back();
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(h, &found));
    DWORD e = GetLastError();
    FindClose(h);
    return e == ERROR_NO_MORE_FILES ? 0 : Errno(e);
}

namespace {

// An environment variable as UTF-8; empty when it is not set.
std::string Variable(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return "";
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    return Utf8(value.data(), static_cast<int>(n));
}

}  // namespace

std::string UserServiceFile() {
    std::string file = Variable(L"PGSERVICEFILE");
    if (!file.empty()) return file;
    std::string appdata = Variable(L"APPDATA");
    return appdata.empty() ? "" : appdata + "\\postgresql\\.pg_service.conf";
}

std::string SystemServiceFile() {
    std::string folder = Variable(L"PGSYSCONFDIR");
    return folder.empty() ? "" : folder + "\\pg_service.conf";
}

std::string UserPasswordFile() {
    std::string appdata = Variable(L"APPDATA");
    return appdata.empty() ? "" : appdata + "\\postgresql\\pgpass.conf";
}

std::string UserRootCertificate() {
    std::string appdata = Variable(L"APPDATA");
    return appdata.empty() ? "" : appdata + "\\postgresql\\root.crt";
}

// libpq checks no mode of a password file on Windows.
bool IgnoredForItsMode(const std::string&) { return false; }

namespace {

struct Job {
    void (*fn)(void*);
    void* arg;
    volatile LONG done;
};

DWORD WINAPI Work(LPVOID p) {
    Job* job = static_cast<Job*>(p);
    job->fn(job->arg);
    // Whoever waited no more leaves the job to this thread.
    if (InterlockedExchange(&job->done, 1)) delete job;
    return 0;
}

}  // namespace

int RunFor(void (*fn)(void*), void* arg, int ms) {
    Job* job = new Job{fn, arg, 0};
    HANDLE t = CreateThread(nullptr, 0, Work, job, 0, nullptr);
    if (!t) {
        delete job;
        return -1;
    }
    DWORD waited = WaitForSingleObject(t, static_cast<DWORD>(ms));
    CloseHandle(t);
    if (waited == WAIT_OBJECT_0 || InterlockedExchange(&job->done, 1)) {
        delete job;
        return 1;
    }
    return 0;
}

void Pause(int ms) { Sleep(static_cast<DWORD>(ms)); }

namespace {

// Winsock's poll, from the library that libpq.dll has loaded already:
// the program itself is linked with the system's core DLLs alone.
struct PollFd {
    UINT_PTR fd;
    SHORT events;
    SHORT revents;
};
using PollFn = int(WINAPI*)(PollFd*, ULONG, INT);

// And its select, for a connection being made: WSAPoll does not tell a
// connection refused, which select tells as an exception.
struct FdSet {
    UINT count;
    UINT_PTR fds[64];
};
struct TimeVal {
    LONG sec, usec;
};
using SelectFn = int(WINAPI*)(int, FdSet*, FdSet*, FdSet*, const TimeVal*);

HMODULE Winsock() {
    static HMODULE ws = LoadLibraryW(L"ws2_32.dll");
    return ws;
}

}  // namespace

int AwaitSocket(int socket, int ms, bool write) {
    if (write) {
        static SelectFn select = [] {
            HMODULE ws = Winsock();
            return ws ? reinterpret_cast<SelectFn>(reinterpret_cast<void (*)()>(GetProcAddress(ws, "select")))
                      : nullptr;
        }();
        if (!select) return -1;
        FdSet w{1, {static_cast<UINT_PTR>(socket)}}, e{1, {static_cast<UINT_PTR>(socket)}};
        TimeVal t{ms / 1000, (ms % 1000) * 1000};
        int n = select(0, nullptr, &w, &e, &t);
        return n < 0 ? -1 : n > 0 ? 1 : 0;
    }
    static PollFn poll = [] {
        HMODULE ws = Winsock();
        return ws ? reinterpret_cast<PollFn>(reinterpret_cast<void (*)()>(GetProcAddress(ws, "WSAPoll")))
                  : nullptr;
    }();
    if (!poll) return -1;
    const SHORT kReadNormal = 0x0100;  // POLLRDNORM
    PollFd p{static_cast<UINT_PTR>(socket), kReadNormal, 0};
    int n = poll(&p, 1, ms);
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}
