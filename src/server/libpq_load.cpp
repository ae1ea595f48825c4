// libpq's functions that the program calls, each defined here under
// libpq's own name, with the header's own declaration, and passing the
// call on to the library loaded by LoadClient; so the database code calls
// libpq as if it were linked with it. A libpq function that the database
// code starts to use needs its line in FUNCTIONS below: until then the
// link names it.
//
// The header's pg_int64 is the LP64 "long", 32 bits on Windows: only the
// large-object calls take one, and they are not among the functions below.
#include "server/libpq_load.h"

#include <libpq-fe.h>

#include "os/system.h"

namespace {

#define FUNCTIONS(X)                                                                            \
    X(PGconn*, PQconnectdbParams, (const char* const* k, const char* const* v, int e), (k, v, e)) \
    X(PGconn*, PQconnectStartParams, (const char* const* k, const char* const* v, int e), (k, v, e)) \
    X(PostgresPollingStatusType, PQconnectPoll, (PGconn * c), (c))                             \
    X(void, PQfinish, (PGconn * c), (c))                                                        \
    X(void, PQreset, (PGconn * c), (c))                                                         \
    X(PQconninfoOption*, PQconninfoParse, (const char* s, char** e), (s, e))                    \
    X(PQconninfoOption*, PQconninfo, (PGconn * c), (c))                                         \
    X(void, PQconninfoFree, (PQconninfoOption * o), (o))                                        \
    X(int, PQconnectionUsedPassword, (const PGconn* c), (c))                                    \
    X(int, PQenterPipelineMode, (PGconn * c), (c))                                              \
    X(int, PQexitPipelineMode, (PGconn * c), (c))                                               \
    X(int, PQpipelineSync, (PGconn * c), (c))                                                   \
    X(ConnStatusType, PQstatus, (const PGconn* c), (c))                                         \
    X(char*, PQerrorMessage, (const PGconn* c), (c))                                            \
    X(int, PQconnectionNeedsPassword, (const PGconn* c), (c))                                   \
    X(char*, PQhost, (const PGconn* c), (c))                                                    \
    X(char*, PQport, (const PGconn* c), (c))                                                    \
    X(char*, PQdb, (const PGconn* c), (c))                                                      \
    X(char*, PQuser, (const PGconn* c), (c))                                                    \
    X(const char*, PQparameterStatus, (const PGconn* c, const char* n), (c, n))                 \
    X(PQnoticeProcessor, PQsetNoticeProcessor, (PGconn * c, PQnoticeProcessor p, void* a), (c, p, a)) \
    X(int, PQconsumeInput, (PGconn * c), (c))                                                   \
    X(PGresult*, PQexec, (PGconn * c, const char* q), (c, q))                                   \
    X(PGresult*, PQexecParams,                                                                  \
      (PGconn * c, const char* q, int n, const Oid* t, const char* const* v, const int* l,      \
       const int* f, int r),                                                                    \
      (c, q, n, t, v, l, f, r))                                                                 \
    X(int, PQsendQuery, (PGconn * c, const char* q), (c, q))                                   \
    X(int, PQsendQueryParams,                                                                   \
      (PGconn * c, const char* q, int n, const Oid* t, const char* const* v, const int* l,      \
       const int* f, int r),                                                                    \
      (c, q, n, t, v, l, f, r))                                                                 \
    X(int, PQisBusy, (PGconn * c), (c))                                                         \
    X(int, PQsocket, (const PGconn* c), (c))                                                    \
    X(int, PQserverVersion, (const PGconn* c), (c))                                             \
    X(int, PQbackendPID, (const PGconn* c), (c))                                                \
    X(PGcancel*, PQgetCancel, (PGconn * c), (c))                                                \
    X(int, PQcancel, (PGcancel * c, char* b, int n), (c, b, n))                                 \
    X(void, PQfreeCancel, (PGcancel * c), (c))                                                  \
    X(PGresult*, PQgetResult, (PGconn * c), (c))                                                \
    X(ExecStatusType, PQresultStatus, (const PGresult* r), (r))                                 \
    X(char*, PQresultErrorField, (const PGresult* r, int f), (r, f))                            \
    X(int, PQntuples, (const PGresult* r), (r))                                                 \
    X(int, PQnfields, (const PGresult* r), (r))                                                 \
    X(Oid, PQftype, (const PGresult* r, int f), (r, f))                                         \
    X(int, PQfformat, (const PGresult* r, int f), (r, f))                                       \
    X(char*, PQgetvalue, (const PGresult* r, int t, int f), (r, t, f))                          \
    X(int, PQgetisnull, (const PGresult* r, int t, int f), (r, t, f))                           \
    X(char*, PQcmdTuples, (PGresult * r), (r))                                                  \
    X(void, PQclear, (PGresult * r), (r))                                                       \
    X(int, PQgetCopyData, (PGconn * c, char** b, int a), (c, b, a))                             \
    X(int, PQputCopyData, (PGconn * c, const char* b, int n), (c, b, n))                        \
    X(int, PQputCopyEnd, (PGconn * c, const char* e), (c, e))                                   \
    X(void, PQfreemem, (void* p), (p))

// Where each function is in the loaded library, as the system gives it;
// called as its own type.
#define POINTER(ret, name, params, args) void (*at_##name)() = nullptr;
FUNCTIONS(POINTER)

struct Entry {
    const char* name;
    void (**slot)();
};
#define ENTRY(ret, name, params, args) {#name, &at_##name},
const Entry kFunctions[] = {FUNCTIONS(ENTRY)};

}  // namespace

bool LoadClient(std::string& what, std::string& words) {
    static ClientLibrary* lib = nullptr;
    if (lib) return true;
    lib = OpenClientLibrary(what, words);
    if (!lib) return false;
    for (const Entry& e : kFunctions) {
        *e.slot = ClientFunction(lib, e.name, words);
        if (!*e.slot) {
            what = "Библиотека " + ClientLibraryFile(lib) + " не подходит программе: в ней нет функции " +
                   e.name;
            CloseClientLibrary(lib);
            lib = nullptr;
            return false;
        }
    }
    return true;
}

// libpq's functions, as the program calls them. The program is linked
// with no library that names them, so they stay out of its dynamic
// symbols and the loaded libpq's calls of its own never come here.
#define FORWARD(ret, name, params, args) \
    extern "C" ret name params { return reinterpret_cast<decltype(&::name)>(at_##name) args; }
FUNCTIONS(FORWARD)
