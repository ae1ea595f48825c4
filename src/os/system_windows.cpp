// The Windows side of the system seam (os/system.h): files, locks, the
// state folder, threads, sockets, random bytes, memory and the client
// library, each in a section of its own.

#include "os/system.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "text/cp866.h"

// ----------------------------------------------------------------------
// The data file's system side on Windows: the wide-character file
// functions throughout, so that folders with Cyrillic names work, and
// Windows' own errors put into the errno words the operator is shown.

namespace {

HANDLE Win(Handle h) { return reinterpret_cast<HANDLE>(h); }

Handle Ours(HANDLE h) { return reinterpret_cast<Handle>(h); }

// The program's own names are UTF-8.
std::wstring Wide(const std::string& path) {
    int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), w.data(), n);
    return w;
}

int Errno(DWORD e) {
    switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_NETWORK_ACCESS_DENIED: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: return EBUSY;  // held open by another program
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILE_TOO_LARGE: return EFBIG;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return EINVAL;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE: return EIO;
    default: return kSystemError + static_cast<int>(e);  // shown in Windows' own words
    }
}

int Last() { return Errno(GetLastError()); }

// Why an existing name could not be opened: a folder in its place is
// refused as access denied.
int OpenError(const std::wstring& path) {
    DWORD e = GetLastError();
    if (e == ERROR_ACCESS_DENIED) {
        DWORD attrs = GetFileAttributesW(path.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return EISDIR;
    }
    return Errno(e);
}

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Larger transfers go in pieces that a DWORD counts.
const size_t kPiece = size_t{1} << 30;

}  // namespace

int OpenRead(const std::string& path, Handle& h, uint64_t& size) {
    h = kNoFile;
    size = 0;
    std::wstring w = Wide(path);
    HANDLE f = CreateFileW(w.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return OpenError(w);
    int err = 0;
    LARGE_INTEGER n;
    if (GetFileType(f) != FILE_TYPE_DISK) err = EINVAL;  // a device or a pipe: not a data file
    else if (!GetFileSizeEx(f, &n)) err = Last();
    if (err) {
        CloseHandle(f);
        return err;
    }
    h = Ours(f);
    size = static_cast<uint64_t>(n.QuadPart);
    return 0;
}

int CreateNew(const std::string& path, Handle& h, bool) {
    // Made with the folder's rights: in %LOCALAPPDATA% this user's alone.
    // While it is open it cannot be removed, nobody sharing its deletion.
    std::wstring w = Wide(path);
    HANDLE f = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    h = f == INVALID_HANDLE_VALUE ? kNoFile : Ours(f);
    if (f != INVALID_HANDLE_VALUE) return 0;
    // A folder in the way counts as anything else in the way.
    if (GetLastError() == ERROR_ACCESS_DENIED && GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES)
        return EEXIST;
    return Last();
}

int ReadAll(Handle h, char* buf, size_t size, size_t& got) {
    got = 0;
    while (got < size) {
        size_t want = size - got < kPiece ? size - got : kPiece;
        DWORD n = 0;
        if (!ReadFile(Win(h), buf + got, static_cast<DWORD>(want), &n, nullptr)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return Last();
        }
        if (n == 0) break;
        got += n;
    }
    return 0;
}

int WriteAll(Handle h, const char* buf, size_t size) {
    while (size > 0) {
        size_t want = size < kPiece ? size : kPiece;
        DWORD n = 0;
        if (!WriteFile(Win(h), buf, static_cast<DWORD>(want), &n, nullptr)) return Last();
        if (n == 0) return EIO;  // no progress and no error: do not spin
        buf += n;
        size -= n;
    }
    return 0;
}

int Flush(Handle h) { return FlushFileBuffers(Win(h)) ? 0 : Last(); }

int Close(Handle h) { return CloseHandle(Win(h)) ? 0 : Last(); }

int RenameOver(const std::string& from, const std::string& to) {
    // One step, and on the disk before it returns.
    return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : Last();
}

int Remove(const std::string& path) { return DeleteFileW(Wide(path).c_str()) ? 0 : Last(); }

int PutInPlace(Handle h, const std::string& temp, const std::string& path) {
    // An open file cannot be renamed: closed first.
    int err = Close(h);
    if (!err) err = RenameOver(temp, path);
    return err;
}

int RemoveLeftover(const std::string& path) {
    std::wstring w = Wide(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return Last();
    if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return EINVAL;
    // A file still being written is open without sharing its deletion,
    // and the system refuses to remove it.
    return DeleteFileW(w.c_str()) ? 0 : Last();
}

int MoveAside(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING nothing there is replaced.
    return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : Last();
}

int Private(Handle, Meta& m) {
    m = Meta{};
    return 0;
}

int Resolve(const std::string& path, std::string& target) {
    // Links are rare on Windows and need rights a shop's account lacks;
    // a save replaces the name itself.
    target = path;
    return 0;
}

int ReadMeta(const std::string& path, Meta& m) {
    m = Meta{};
    DWORD attrs = GetFileAttributesW(Wide(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? 0 : Errno(e);
    }
    m.exists = true;
    m.mode = attrs;
    // Marked read-only (Properties, "Read-only"): not saved over.
    m.readOnly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
    return attrs & FILE_ATTRIBUTE_DIRECTORY ? EISDIR : 0;
}

int WriteMeta(Handle h, const Meta& m) {
    if (!m.exists) return 0;
    // A hidden or archived file stays so.
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (!(m.mode & (kept & ~FILE_ATTRIBUTE_ARCHIVE))) return 0;
    FILE_BASIC_INFO info = {};  // times left at zero: unchanged
    info.FileAttributes = m.mode & kept;
    return SetFileInformationByHandle(Win(h), FileBasicInfo, &info, sizeof info) ? 0 : Last();
}

int CanWriteIn(const std::string& folder) {
    // A folder's read-only mark means nothing to its files; whether the
    // account may write there shows only in writing.
    DWORD attrs = GetFileAttributesW(Wide(folder).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return Last();
    return attrs & FILE_ATTRIBUTE_DIRECTORY ? 0 : ENOTDIR;
}

int LockFile(const std::string& path, Handle& h, bool) {
    h = kNoFile;
    std::wstring w = Wide(path);
    // A link in its place is opened as itself, not followed, and refused.
    HANDLE f = CreateFileW(w.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE) return OpenError(w);
    BY_HANDLE_FILE_INFORMATION info;
    int err = 0;
    if (GetFileType(f) != FILE_TYPE_DISK) err = EINVAL;
    else if (!GetFileInformationByHandle(f, &info)) err = Last();
    else if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) err = EINVAL;
    // Windows drops the lock with the handle, when the process ends,
    // however it ends.
    OVERLAPPED at = {};
    if (!err && !LockFileEx(f, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        DWORD e = GetLastError();
        err = e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? EWOULDBLOCK : Errno(e);
    }
    if (err) {
        CloseHandle(f);
        return err;
    }
    h = Ours(f);
    return 0;
}

void SyncFolderOf(const std::string&) {
    // MOVEFILE_WRITE_THROUGH has made the replacement durable already.
}

bool Fits(uint64_t bytes) {
    // The system refuses a single allocation beyond its memory and page file.
    MEMORYSTATUSEX ms;
    ms.dwLength = sizeof ms;
    if (!GlobalMemoryStatusEx(&ms)) return true;
    return bytes <= ms.ullTotalPageFile;
}

// ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers lack.
const int kQuotaExceeded = kSystemError + 1295;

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
        int b = w[i] < 0x20 ? -1 : ToCp866(w[i]);
        text[i] = b < 0 ? '?' : static_cast<char>(b);
    }
    text[n] = '\0';
    return text;
}

// ----------------------------------------------------------------------
// The database mode's system side on Windows: only what KERNEL32 and
// ADVAPI32 offer, so that prokat.exe needs no DLL beyond the system's own.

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

int FolderErrno(DWORD e) {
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
        return FolderErrno(GetLastError());
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return FolderErrno(GetLastError());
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
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : FolderErrno(GetLastError());
    do {
        std::string name = Utf8(found.cFileName, -1);
        while (!name.empty() && name.back() == '\0') name.pop_back();
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(h, &found));
    DWORD e = GetLastError();
    FindClose(h);
    return e == ERROR_NO_MORE_FILES ? 0 : FolderErrno(e);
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

// ----------------------------------------------------------------------
// The list's memory on Windows: committed pages from VirtualAlloc, which
// come zeroed from the system at their first touch. Large pages would
// need a privilege that a shop's account does not have; a large block is
// still aligned, as the header promises.

namespace {

size_t RoundUp(size_t n, size_t unit) {
    return (n + unit - 1) / unit * unit;
}

}  // namespace

void* Obtain(size_t& bytes) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const size_t page = si.dwPageSize ? si.dwPageSize : 4096;
    const size_t unit = bytes >= kHugePage ? kHugePage : page;
    if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
    const size_t want = RoundUp(bytes, unit);
    void* got = nullptr;
    if (unit != kHugePage) {
        got = VirtualAlloc(nullptr, want, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    } else {
        // Find an aligned stretch of free addresses, then take it. Nothing
        // else runs in the program to take it first; should something, try
        // again.
        for (int tries = 0; tries < 8 && !got; ++tries) {
            void* probe = VirtualAlloc(nullptr, want + kHugePage, MEM_RESERVE, PAGE_NOACCESS);
            if (!probe) return nullptr;
            void* aligned = reinterpret_cast<void*>(
                RoundUp(reinterpret_cast<uintptr_t>(probe), kHugePage));
            VirtualFree(probe, 0, MEM_RELEASE);
            got = VirtualAlloc(aligned, want, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        }
    }
    if (!got) return nullptr;
    bytes = want;
    return got;
}

void GiveBack(void* block, size_t) {
    // Fails only for a block that is not one of Obtain's; nothing to undo.
    if (block) (void)VirtualFree(block, 0, MEM_RELEASE);
}

// ----------------------------------------------------------------------
// The Windows side of loading libpq: libpq.dll, from the program's own
// folder or else from Windows' search path, never from the working folder;
// a DLL that is there but does not load is named with the DLL it needs
// that is missing or does not load itself.

namespace {

const wchar_t kLibrary[] = L"libpq.dll";

std::string Utf8(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring AnsiWide(const std::string& s) {
    int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The file's folder, with the backslash at its end.
std::wstring Folder(const std::wstring& path) { return path.substr(0, path.rfind(L'\\') + 1); }

// The folder as the operator reads it: no backslash at the end, but for
// a drive's root.
std::string Shown(const std::wstring& folder) {
    std::wstring f = folder;
    if (f.size() > 3 && f.back() == L'\\') f.pop_back();
    return Utf8(f);
}

// The file of a module: the program (null) or a loaded DLL; empty when
// Windows cannot say.
std::wstring ModuleFile(HMODULE m) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(m, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return L"";
        if (n < path.size()) return path.substr(0, n);
        path.resize(path.size() * 2);
    }
}

bool IsFile(const std::wstring& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The folders a DLL is looked for in after the folder of the one that
// needs it, as Windows looks: its own folders, then those of PATH; the
// working folder is left out.
std::vector<std::wstring> SearchFolders() {
    std::vector<std::wstring> folders;
    wchar_t buf[MAX_PATH];
    UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    if (n > 0 && n < MAX_PATH) folders.emplace_back(buf, n);
    n = GetWindowsDirectoryW(buf, MAX_PATH);
    if (n > 0 && n < MAX_PATH) folders.emplace_back(buf, n);
    DWORD len = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(len, L'\0');
    len = len ? GetEnvironmentVariableW(L"PATH", path.data(), len) : 0;
    path.resize(len);
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find(L';', at);
        if (end == std::wstring::npos) end = path.size();
        std::wstring f = path.substr(at, end - at);
        if (f.size() > 1 && f.front() == L'"' && f.back() == L'"') f = f.substr(1, f.size() - 2);
        if (!f.empty()) folders.push_back(f);
        at = end + 1;
    }
    for (std::wstring& f : folders)
        if (f.back() != L'\\') f += L'\\';
    return folders;
}

// Where the DLL named name comes from for a DLL in folder: that folder,
// else the search path; empty when it is in none of them.
std::wstring Find(const std::wstring& name, const std::wstring& folder) {
    if (!folder.empty() && IsFile(folder + name)) return folder + name;
    for (const std::wstring& f : SearchFolders())
        if (IsFile(f + name)) return f + name;
    return L"";
}

HMODULE Load(const std::wstring& file) {
    // The DLLs it needs are looked for beside it first.
    return LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The DLLs that a DLL file imports, read from its image mapped as a
// resource, which runs none of its code.
std::vector<std::string> Imports(const std::wstring& file) {
    std::vector<std::string> names;
    HMODULE m = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
    if (!m) return names;
    // The handle of a mapped resource has its low bits set.
    auto base = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(m) & ~uintptr_t{3});
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    if (dos->e_magic == IMAGE_DOS_SIGNATURE && nt->Signature == IMAGE_NT_SIGNATURE &&
        nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        size_t size = nt->OptionalHeader.SizeOfImage;
        const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        size_t at = dir.VirtualAddress;
        for (; at && at + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= size; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
            auto d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + at);
            if (d->Name == 0 || d->Name >= size) break;
            names.emplace_back(base + d->Name, strnlen(base + d->Name, size - d->Name));
        }
    }
    FreeLibrary(m);
    return names;
}

// Why a DLL file that is there does not load: the first DLL among those
// it needs, theirs included, that is nowhere to be found or does not
// load itself; empty when they all do.
std::wstring Missing(const std::wstring& file, int depth = 0) {
    if (depth > 4) return L"";
    for (const std::string& import : Imports(file)) {
        std::wstring name = AnsiWide(import);
        std::wstring found = Find(name, Folder(file));
        HMODULE m = found.empty() ? LoadLibraryW(name.c_str()) : Load(found);
        if (m) {
            FreeLibrary(m);
            continue;
        }
        if (found.empty()) return name;
        std::wstring deeper = Missing(found, depth + 1);
        return deeper.empty() ? name : deeper;
    }
    return L"";
}

}  // namespace

struct ClientLibrary {
    HMODULE module;
};

ClientLibrary* OpenClientLibrary(std::string& what, std::string& words) {
    // The working folder, which may be a shared one, is no place to load
    // code from: it is left out of the search.
    SetDllDirectoryW(L"");
    std::wstring folder = Folder(ModuleFile(nullptr));
    std::wstring file = Find(kLibrary, folder);
    if (file.empty()) {
        what = "Не найдена библиотека libpq.dll, нужная для работы с базой данных: её нет ни в "
               "папке программы (" + Shown(folder) + "), ни в папках пути поиска Windows (PATH)";
        words = ErrorText(kSystemError + ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    HMODULE m = Load(file);
    if (!m) {
        words = ErrorText(kSystemError + static_cast<int>(GetLastError()));
        what = "Не удалось загрузить библиотеку " + Utf8(file);
        std::wstring missing = Missing(file);
        if (!missing.empty())
            what += ": не загружается нужная ей библиотека " + Utf8(missing) + " (DLL ищутся в папке " +
                    Shown(Folder(file)) + " и в папках пути поиска Windows)";
        return nullptr;
    }
    static ClientLibrary lib;
    lib.module = m;
    return &lib;
}

void (*ClientFunction(ClientLibrary* lib, const char* name, std::string& words))() {
    FARPROC at = GetProcAddress(lib->module, name);
    if (!at) words = ErrorText(kSystemError + static_cast<int>(GetLastError()));
    return reinterpret_cast<void (*)()>(at);
}

std::string ClientLibraryFile(ClientLibrary* lib) { return Utf8(ModuleFile(lib->module)); }

void CloseClientLibrary(ClientLibrary* lib) { FreeLibrary(lib->module); }

const bool kClientUtf8 = true;
