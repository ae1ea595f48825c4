// The data file's system side on Windows: the wide-character file
// functions throughout, so that folders with Cyrillic names work, and
// Windows' own errors put into the errno words the operator is shown.
#include "records/disk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <windows.h>

#include "records/cp866.h"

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

int Replace(const std::string& from, const std::string& to) {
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
    if (!err) err = Replace(temp, path);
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

int Look(const std::string& path, Meta& m) {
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

int Keep(Handle h, const Meta& m) {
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
