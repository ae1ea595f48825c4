#include "records/database.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "records/ids.h"
#include "records/pgconn.h"
#include "records/rows.h"
#include "records/storage.h"

namespace {

Ids ids;

// One statement's result, cleared when it goes out of scope.
struct Result {
    PGresult* r;
    explicit Result(PGresult* r) : r(r) {}
    ~Result() { PQclear(r); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ExecStatusType Status() const { return r ? PQresultStatus(r) : PGRES_FATAL_ERROR; }
    bool Is(const char* state) const {
        const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        return s && std::strcmp(s, state) == 0;
    }
};

// A statement of the program's own text alone, as Run of pgconn.h takes it.
Result Exec(const char* sql) { return Result(PQexec(db, sql)); }

// A statement with text parameters; nothing typed is ever part of sql.
template <size_t N>
Result Exec(const char* sql, const std::string (&params)[N]) {
    const char* values[N];
    for (size_t i = 0; i < N; ++i) values[i] = params[i].c_str();
    return Result(PQexecParams(db, sql, N, nullptr, values, nullptr, nullptr, 0));
}

// A connection found broken at the start of a command is made again once.
bool Ready(Why& why) {
    if (!Broken()) return true;
    std::string words;
    if (Reconnect(words)) return true;
    why.text = "нет связи с сервером базы данных (" + Server() + "): " + words;
    return false;
}

Change Failed(const Result& r, Why& why) {
    why.text = Failure(r.r);
    Abandon();
    return Change::Failed;
}

}  // namespace

Change Outcome(const std::string& xid, Why& why) {
    const char* unknown = "связь с сервером базы данных потеряна при сохранении, и неизвестно, "
                          "записано ли изменение";
    // The server may be starting again, or the old connection's backend
    // still be ending its transaction: a few tries, a second apart.
    for (int tries = 0; tries < 5; ++tries) {
        if (tries) std::this_thread::sleep_for(std::chrono::seconds(1));
        std::string words;
        if (Broken() && !Reconnect(words)) continue;
        Result r = Exec("SELECT pg_xact_status($1::xid8)", {xid});
        if (r.Status() != PGRES_TUPLES_OK) {
            // A transaction id from after the last one the server kept
            // (lost in a crash with its commit) never committed.
            if (r.Is("22023")) {
                why.text = "связь с сервером базы данных потеряна при сохранении (" + ServerWords(r.r) + ")";
                return Change::Failed;
            }
            continue;
        }
        std::string status = PQgetisnull(r.r, 0, 0) ? "" : PQgetvalue(r.r, 0, 0);
        if (status == "committed") {
            why.text = "связь с сервером базы данных прерывалась при сохранении, но изменение записано";
            return Change::Saved;
        }
        if (status == "aborted") {
            why.text = "связь с сервером базы данных потеряна при сохранении";
            return Change::Failed;
        }
        if (status != "in progress") break;
    }
    why.text = unknown;
    return Change::Unknown;
}

namespace {

// Ends the transaction that changed something, learning its outcome
// from the server when the answer to COMMIT is lost.
Change Commit(const std::string& xid, Why& why) {
    Result r = Exec("COMMIT");
    if (r.Status() == PGRES_COMMAND_OK) return Change::Saved;
    if (Broken()) return Outcome(xid, why);
    return Failed(r, why);
}

// Begins a change's transaction; a connection found broken there is made
// again once, since nothing has been sent of the change yet.
bool Begin(Why& why) {
    if (!Ready(why)) return false;
    for (int tries = 0;; ++tries) {
        Result r = Exec("BEGIN");
        if (r.Status() == PGRES_COMMAND_OK) return true;
        std::string words;
        if (tries == 0 && Broken() && Reconnect(words)) continue;
        why.text = Broken() ? "нет связи с сервером базы данных (" + Server() + "): " +
                                  (words.empty() ? ServerWords(r.r) : words)
                            : Failure(r.r);
        return false;
    }
}

std::string Text(const char* field, size_t width) {
    std::string s;
    FieldText(field, width, s);
    return s;
}

// Inserts t at the end of the inventory within the open transaction.
Result Insert(const Texnika& t) {
    return Exec("INSERT INTO texnika (name, country, year, marka, model, count_rent) "
                "VALUES ($1, $2, $3, $4, $5, 0) RETURNING pg_current_xact_id()::text",
                {Text(t.Name, sizeof t.Name), Text(t.Country, sizeof t.Country),
                 std::to_string(t.Year), Text(t.Marka, sizeof t.Marka),
                 Text(t.Model, sizeof t.Model)});
}

// Room in lst and ids for the rows of the open snapshot, and nothing of
// the last listing kept (no copy of it). The span of their ids bounds
// their number and comes from the primary key's index at once, where
// count(*) would read the whole table; only the pages that the rows then
// fill become memory. It is taken where both blocks are of huge pages
// (a smaller block is made resident whole) and where the table's
// statistics put its rows at more than half of the span; otherwise, a
// table that is small or full of gaps, the rows are counted.
bool MakeRoom(Why& why) {
    lst.count = 0;
    Result span = Exec("SELECT min(id), max(id), "
                       "(SELECT reltuples FROM pg_class WHERE oid = 'texnika'::regclass) FROM texnika");
    if (span.Status() != PGRES_TUPLES_OK) {
        why.text = Failure(span.r);
        return false;
    }
    int64_t lowest = 0, highest = 0;
    size_t n = 0;
    if (!PQgetisnull(span.r, 0, 0)) {
        lowest = std::strtoll(PQgetvalue(span.r, 0, 0), nullptr, 10);
        highest = std::strtoll(PQgetvalue(span.r, 0, 1), nullptr, 10);
        uint64_t all = static_cast<uint64_t>(highest) - static_cast<uint64_t>(lowest) + 1;
        double rows = std::strtod(PQgetvalue(span.r, 0, 2), nullptr);
        n = all < SIZE_MAX ? static_cast<size_t>(all) : SIZE_MAX;
        bool dense = rows > static_cast<double>(n) / 2;
        if (n >= kHugePage / sizeof(uint32_t) && dense && lst.Reserve(n) && ids.Reserve(n, lowest, highest))
            return true;
    }
    Result count = Exec("SELECT count(*) FROM texnika");
    if (count.Status() != PGRES_TUPLES_OK) {
        why.text = Failure(count.r);
        return false;
    }
    n = std::strtoull(PQgetvalue(count.r, 0, 0), nullptr, 10);
    if (!lst.Reserve(n) || !ids.Reserve(n, lowest, highest)) {
        why.err = ENOMEM;
        return false;
    }
    return true;
}

// The listing's rows: the whole table in inventory order, in the open
// snapshot, as COPY's binary rows. False and why when it cannot be had.
bool Read(Why& why, Progress progress) {
    if (!MakeRoom(why)) return false;
    Result copy = Exec("COPY (SELECT id, name, country, year, marka, model, count_rent "
                       "FROM texnika ORDER BY id) TO STDOUT (FORMAT binary)");
    if (copy.Status() != PGRES_COPY_OUT) {
        why.text = Failure(copy.r);
        return false;
    }
    bool first = true;
    bool ok = true;
    for (;;) {
        char* row = nullptr;
        int len = PQgetCopyData(db, &row, 0);
        if (len < 0) break;
        std::string_view bytes(row, static_cast<size_t>(len));
        if (first) {
            size_t header = CopyHeader(row, bytes.size());
            if (!header) {
                ok = false;
                why.text = "сервер прислал данные, которые программа не понимает";
            }
            bytes.remove_prefix(header);
            first = false;
        }
        if (bytes == kCopyEnd || bytes.empty()) {
            PQfreemem(row);
            continue;
        }
        // The snapshot holds no more rows than MakeRoom made room for,
        // and no other ids.
        int64_t id;
        bool exact;
        if (ok && (lst.count == lst.room ||
                   !ReadCopyRow(bytes.data(), bytes.size(), true, id, lst.items[lst.count], exact) ||
                   !ids.Append(id))) {
            ok = false;
            if (ids.noMemory)
                why.err = ENOMEM;
            else
                why.text = "сервер прислал строку таблицы, которую программа не понимает";
        }
        if (ok && ++lst.count % 16384 == 0 && progress) progress(lst.count, 0);
        PQfreemem(row);
    }
    Result end(PQgetResult(db));
    while (PGresult* more = PQgetResult(db)) PQclear(more);
    if (ok && end.Status() != PGRES_COMMAND_OK) {
        ok = false;
        why.text = Failure(end.r);
    }
    return ok;
}

struct Database final : Store {
    bool Refresh(Why& why) override {
        if (!Ready(why)) return false;
        return ReadInventory(why, nullptr);
    }

    Change Add(const Texnika& t, Why& why) override {
        if (!Begin(why)) return Change::Failed;
        Result r = Insert(t);
        if (r.Status() != PGRES_TUPLES_OK) return Failed(r, why);
        return Commit(PQgetvalue(r.r, 0, 0), why);
    }

    Change Rent(size_t pos, int32_t count, Why& why) override {
        if (!Begin(why)) return Change::Failed;
        // The server adds, within its own 32-bit range: two counters
        // renting the same appliance at once both count.
        Result r = Exec("UPDATE texnika SET count_rent = count_rent + $2 WHERE id = $1 "
                        "RETURNING pg_current_xact_id()::text",
                        {std::to_string(ids[pos]), std::to_string(count)});
        if (r.Is("22003")) {
            Abandon();
            return Change::Overflow;
        }
        return Changed(r, why);
    }

    Change Delete(size_t pos, Why& why) override {
        if (!Begin(why)) return Change::Failed;
        Result r = Exec("DELETE FROM texnika WHERE id = $1 RETURNING pg_current_xact_id()::text",
                        {std::to_string(ids[pos])});
        return Changed(r, why);
    }

    Change Replace(size_t pos, const Texnika& t, Why& why) override {
        if (!Begin(why)) return Change::Failed;
        Result gone = Exec("DELETE FROM texnika WHERE id = $1", {std::to_string(ids[pos])});
        if (gone.Status() != PGRES_COMMAND_OK) return Failed(gone, why);
        if (std::strcmp(PQcmdTuples(gone.r), "1") != 0) {
            Abandon();
            return Change::Gone;
        }
        Result r = Insert(t);
        if (r.Status() != PGRES_TUPLES_OK) return Failed(r, why);
        return Commit(PQgetvalue(r.r, 0, 0), why);
    }

    // A change to one row by id: gone when no row has it any more.
    static Change Changed(const Result& r, Why& why) {
        if (r.Status() != PGRES_TUPLES_OK) return Failed(r, why);
        if (PQntuples(r.r) == 0) {
            Abandon();
            return Change::Gone;
        }
        return Commit(PQgetvalue(r.r, 0, 0), why);
    }
};

Database database;

}  // namespace

Store* DatabaseStore() { return &database; }

bool ReadInventory(Why& why, Progress progress) {
    // The room and the rows from one snapshot.
    for (int tries = 0;; ++tries) {
        Result begin = Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        std::string words;
        if (begin.Status() != PGRES_COMMAND_OK && tries == 0 && Broken() && Reconnect(words))
            continue;
        if (begin.Status() != PGRES_COMMAND_OK) {
            why.text = Failure(begin.r);
            lst.count = 0;
            return false;
        }
        break;
    }
    bool ok = Read(why, progress);
    if (ok) {
        Result end = Exec("COMMIT");
        ok = end.Status() == PGRES_COMMAND_OK;
        if (!ok) why.text = Failure(end.r);
    } else {
        Abandon();
    }
    if (!ok) lst.count = 0;  // no number typed now may name a stale record
    return ok;
}
