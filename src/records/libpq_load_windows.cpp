// The Windows side of loading libpq: libpq.dll, from the program's own
// folder or else from Windows' search path, never from the working folder;
// a DLL that is there but does not load is named with the DLL it needs
// that is missing or does not load itself.
#include "records/libpq_library.h"

#include "records/libpq_load.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <windows.h>

#include "records/disk.h"

namespace {

const wchar_t kLibrary[] = L"libpq.dll";

std::string Utf8(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring Wide(const std::string& s) {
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
        std::wstring name = Wide(import);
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
