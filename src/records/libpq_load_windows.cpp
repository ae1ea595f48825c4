// The Windows side: libpq.dll is loaded when a database is named, from
// the program's own folder or else from Windows' search path, and the
// functions the program calls are taken from it. Each is defined here
// under libpq's own name, with the header's own declaration, and passes
// the call on; so the shared database code calls libpq the same way on
// every system. A libpq function that the shared code starts to use
// needs its line in kFunctions below: until then the link names it.
//
// The header is Debian's libpq-fe.h. Its pg_int64 is the LP64 "long",
// 32 bits here: only the large-object calls take one, and they are not
// among the functions below.
#include "records/libpq_load.h"

#include <libpq-fe.h>

#include <string>
#include <windows.h>

#include "console/system.h"

namespace {

#define FUNCTIONS(X)                                                                            \
    X(PGconn*, PQconnectdbParams, (const char* const* k, const char* const* v, int e), (k, v, e)) \
    X(void, PQfinish, (PGconn * c), (c))                                                        \
    X(void, PQreset, (PGconn * c), (c))                                                         \
    X(ConnStatusType, PQstatus, (const PGconn* c), (c))                                         \
    X(char*, PQerrorMessage, (const PGconn* c), (c))                                            \
    X(int, PQconnectionNeedsPassword, (const PGconn* c), (c))                                   \
    X(char*, PQhost, (const PGconn* c), (c))                                                    \
    X(char*, PQport, (const PGconn* c), (c))                                                    \
    X(char*, PQdb, (const PGconn* c), (c))                                                      \
    X(char*, PQuser, (const PGconn* c), (c))                                                    \
    X(const char*, PQparameterStatus, (const PGconn* c, const char* n), (c, n))                 \
    X(PGresult*, PQexec, (PGconn * c, const char* q), (c, q))                                   \
    X(PGresult*, PQexecParams,                                                                  \
      (PGconn * c, const char* q, int n, const Oid* t, const char* const* v, const int* l,      \
       const int* f, int r),                                                                    \
      (c, q, n, t, v, l, f, r))                                                                 \
    X(PGresult*, PQgetResult, (PGconn * c), (c))                                                \
    X(ExecStatusType, PQresultStatus, (const PGresult* r), (r))                                 \
    X(char*, PQresultErrorField, (const PGresult* r, int f), (r, f))                            \
    X(int, PQntuples, (const PGresult* r), (r))                                                 \
    X(char*, PQgetvalue, (const PGresult* r, int t, int f), (r, t, f))                          \
    X(int, PQgetisnull, (const PGresult* r, int t, int f), (r, t, f))                           \
    X(char*, PQcmdTuples, (PGresult * r), (r))                                                  \
    X(void, PQclear, (PGresult * r), (r))                                                       \
    X(int, PQgetCopyData, (PGconn * c, char** b, int a), (c, b, a))                             \
    X(int, PQputCopyData, (PGconn * c, const char* b, int n), (c, b, n))                        \
    X(int, PQputCopyEnd, (PGconn * c, const char* e), (c, e))                                   \
    X(void, PQfreemem, (void* p), (p))

// Where each function is in the loaded library.
#define POINTER(ret, name, params, args) decltype(&::name) at_##name = nullptr;
FUNCTIONS(POINTER)

struct Entry {
    const char* name;
    void (**slot)();
};
#define ENTRY(ret, name, params, args) {#name, reinterpret_cast<void (**)()>(&at_##name)},
const Entry kFunctions[] = {FUNCTIONS(ENTRY)};

const wchar_t kLibrary[] = L"libpq.dll";

std::string Utf8(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The folder of prokat.exe, with its backslash at the end; empty when
// Windows cannot say.
std::wstring ProgramFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return L"";
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.rfind(L'\\') + 1);
}

bool IsFile(const std::wstring& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Which libpq.dll the search path gives, for the message; empty when none.
std::wstring Searched() {
    wchar_t found[MAX_PATH];
    DWORD n = SearchPathW(nullptr, kLibrary, nullptr, MAX_PATH, found, nullptr);
    return n > 0 && n < MAX_PATH ? std::wstring(found, n) : L"";
}

}  // namespace

int LoadClient(std::string& what) {
    static HMODULE lib = nullptr;
    if (lib) return 0;
    // The working folder, which may be a shared one, is no place to load
    // code from: it is left out of the search.
    SetDllDirectoryW(L"");
    std::wstring folder = ProgramFolder();
    std::wstring beside = folder + kLibrary;
    std::wstring file;
    if (!folder.empty() && IsFile(beside)) {
        file = beside;
        // The DLLs that libpq.dll needs are looked for beside it first.
        lib = LoadLibraryExW(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    } else {
        lib = LoadLibraryW(kLibrary);
        if (!lib) file = Searched();
    }
    if (!lib) {
        int err = kSystemError + static_cast<int>(GetLastError());
        if (file.empty())
            what = "Не найдена библиотека libpq.dll, нужная для работы с базой данных: её нет ни в "
                   "папке программы (" + Utf8(folder) + "), ни в папках пути поиска Windows (PATH)";
        else
            what = "Не удалось загрузить библиотеку " + Utf8(file) +
                   " (ей нужны и её DLL, в той же папке или в папках пути поиска Windows)";
        return err;
    }
    for (const Entry& e : kFunctions) {
        FARPROC at = GetProcAddress(lib, e.name);
        if (!at) {
            int err = kSystemError + static_cast<int>(GetLastError());
            wchar_t path[MAX_PATH];
            DWORD n = GetModuleFileNameW(lib, path, MAX_PATH);
            what = "Библиотека " + (n > 0 && n < MAX_PATH ? Utf8(std::wstring(path, n)) : "libpq.dll") +
                   " не подходит программе: в ней нет функции " + e.name;
            FreeLibrary(lib);
            lib = nullptr;
            return err;
        }
        *e.slot = reinterpret_cast<void (*)()>(at);
    }
    return 0;
}

// libpq's functions, as the program calls them.
#define FORWARD(ret, name, params, args) \
    extern "C" ret name params { return at_##name args; }
FUNCTIONS(FORWARD)
