// The listing: its statements, the room its span makes, and its rows.
#include "server/listing.h"

#include <libpq-fe.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "os/system.h"
#include "server/pgconn.h"
#include "server/protocol.h"
#include "server/rows.h"
#include "server/schema.h"
#include "server/shape.h"

namespace {

// The listing's span row as the program knows it: one row of three
// integers, the lowest id and the highest (both null, or neither, the
// highest not below the lowest), and the count of rows where it was
// taken, not negative.
bool SpanShaped(const PGresult* span) {
    if (PQntuples(span) != 1 || PQnfields(span) != 3) return false;
    int64_t lowest = 0, highest = 0, count = 0;
    for (int c = 0; c < 3; ++c)
        if (PQftype(span, c) != 20 && PQftype(span, c) != 23 && PQftype(span, c) != 1700) return false;
    if (PQgetisnull(span, 0, 0) != PQgetisnull(span, 0, 1)) return false;
    if (!PQgetisnull(span, 0, 0) && (!Integer(span, 0, lowest) || !Integer(span, 1, highest) || highest < lowest))
        return false;
    return PQgetisnull(span, 0, 2) || (Integer(span, 2, count) && count >= 0);
}

// No memory for a listing of n records, in the operator's words.
std::string NoRoom(size_t n) { return "недостаточно памяти для списка: " + std::to_string(n) + " записей"; }

// The records the span's answer says the snapshot holds at most.
size_t SpanRecords(const PGresult* span, int64_t& lowest, int64_t& highest) {
    lowest = highest = 0;
    if (!PQgetisnull(span, 0, 0)) {
        lowest = std::strtoll(PQgetvalue(span, 0, 0), nullptr, 10);
        highest = std::strtoll(PQgetvalue(span, 0, 1), nullptr, 10);
    }
    if (!PQgetisnull(span, 0, 2)) return std::strtoull(PQgetvalue(span, 0, 2), nullptr, 10);
    uint64_t all = static_cast<uint64_t>(highest) - static_cast<uint64_t>(lowest) + 1;
    return all < SIZE_MAX ? static_cast<size_t>(all) : SIZE_MAX;
}

// One listing's reading: the room made for its rows, and the rows.
struct Reading {
    Ids& ids;
    Progress progress;
    size_t roomFor = 0;  // the rows the room was made for, for NoRoom

    // Room in lst and ids for the rows of the snapshot, from the span's
    // answer, and nothing of the last listing kept (no copy of it).
    bool MakeRoom(const PGresult* span, Why& why) {
        lst.count = 0;
        int64_t lowest = 0, highest = 0;
        size_t n = SpanRecords(span, lowest, highest);
        roomFor = n;
        if (!lst.Reserve(n) || !ids.Reserve(n, lowest, highest)) {
            why.text = NoRoom(n);
            return false;
        }
        return true;
    }

    // One row of the COPY, its header cut off the first. False and why
    // when it is not one the room holds.
    bool TakeRow(std::string_view bytes, Why& why) {
        // The snapshot holds no more rows than the room was made for, and
        // no other ids.
        int64_t id;
        bool exact;
        if (lst.count == lst.room ||
            !ReadCopyRow(bytes.data(), bytes.size(), true, id, lst.items[lst.count], exact) || !ids.Append(id)) {
            why.text = ids.noMemory ? NoRoom(roomFor) : "сервер прислал строку таблицы, которую программа не понимает";
            return false;
        }
        if (++lst.count % 16384 == 0 && progress) progress(lst.count, 0);
        return true;
    }

    // The COPY's rows into lst and ids. False and why when they cannot be had.
    bool ReadRows(Why& why) {
        PGconn* db = Connection();
        bool first = true;
        bool ok = true;
        for (;;) {
            char* row = nullptr;
            int len = PQgetCopyData(db, &row, 1);
            if (len == 0) {
                if (AwaitInput(kAnswerMs)) continue;
                if (ok) why.text = Failure(nullptr);
                return false;
            }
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
            if (ok && bytes != kCopyEnd && !bytes.empty()) ok = TakeRow(bytes, why);
            PQfreemem(row);
        }
        return ok;
    }
};

// Reads the rest of a COPY's rows and lets them go, each in libpq's own
// buffer. False when the answer stopped coming (the connection given up).
bool Drain() {
    PGconn* db = Connection();
    for (;;) {
        char* row = nullptr;
        int len = PQgetCopyData(db, &row, 1);
        if (row) PQfreemem(row);
        if (len > 0) continue;
        if (len < 0) return true;
        if (!AwaitInput(kAnswerMs)) return false;
    }
}

}  // namespace

// The listing in one flight to the server: the span of ids (for the
// room, see MakeRoom) and the rows, from one snapshot. The span bounds the
// rows' number and comes from the primary key's index at once, where
// count(*) would read the whole table; it is taken where the room is of
// huge pages (a smaller block is made resident whole) and where the
// table's statistics put its rows at more than half of the span;
// otherwise, a table that is small or full of gaps, the rows are
// counted.
std::string ListingSql(bool unlimited) {
    std::string large = std::to_string(kHugePage / sizeof(uint32_t));
    // The time limit is the transaction's own, as a connection pooler
    // wants it: no setting outlives it.
    // The span in numeric: ids at both ends of bigint span more than a
    // bigint holds. The table is named in its schema (schema.h), which no
    // temporary table can stand in for.
    const std::string& s = TablesSchemaSql();
    return std::string("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY;") +
           (unlimited ? "SET LOCAL statement_timeout = 0;" : "SET LOCAL statement_timeout = '30s';") +
           "SELECT min(id), max(id), CASE WHEN max(id)::numeric - min(id) + 1 >= " + large +
           " AND (SELECT c.reltuples FROM pg_catalog.pg_class c WHERE c.oid = (SELECT tableoid FROM " + s +
           ".texnika LIMIT 1)) > (max(id)::numeric - min(id) + 1) / 2"
           " THEN NULL ELSE (SELECT count(*) FROM " + s + ".texnika) END FROM " + s + ".texnika;"
           "COPY (SELECT id, name, country, year, marka, model, count_rent FROM " + s + ".texnika ORDER BY id) "
           "TO STDOUT (FORMAT binary);"
           "COMMIT";
}

// Its statements are the program's own text, with no value from outside,
// so they go as one simple query: one flight, whose results come one
// after another.
bool ReadListing(const Quiet&, Ids& ids, Why& why, Progress progress, bool unlimited) {
    PGconn* db = Connection();
    std::string sql = ListingSql(unlimited);
    if (!PQsendQuery(db, sql.c_str())) {
        why.text = Failure(nullptr);
        return false;
    }
    Reading reading{ids, progress};
    bool ok = true;
    bool spanned = false;
    for (;;) {
        while (PQisBusy(db))
            if (!AwaitInput(kAnswerMs)) {
                if (ok) why.text = Failure(nullptr);
                return false;
            }
        Result r(PQgetResult(db));
        if (!r.r) break;
        switch (r.Status()) {
        case PGRES_COMMAND_OK: break;
        case PGRES_TUPLES_OK:
            if (ok && !spanned && !SpanShaped(r.r)) {
                why.text = kStrange;
                ok = false;
            }
            if (ok && !spanned) ok = reading.MakeRoom(r.r, why);
            spanned = true;
            break;
        case PGRES_COPY_OUT:
            if (!ok || !spanned) {
                if (ok) why.text = kStrange;
                ok = false;  // nothing to read into: the rows are let go
                if (!Drain()) {
                    if (Broken()) return false;
                }
            } else if (!reading.ReadRows(why)) {
                if (Broken()) return false;
                ok = false;
            }
            break;
        default:
            if (ok) why.text = Failure(r.r);
            ok = false;
            break;
        }
    }
    // After an error the snapshot's transaction stays open, aborted.
    if (!ok) Abandon();
    return ok;
}
