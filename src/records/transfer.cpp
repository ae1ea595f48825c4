#include "records/transfer.h"

#include <libpq-fe.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/datafile.h"
#include "records/disk.h"
#include "records/pgconn.h"
#include "records/rows.h"
#include "records/texnika.h"

namespace {

// Records read from the file at a time, and the COPY data gathered
// before it is sent: large enough that the calls cost nothing beside the
// rows, small enough to stay in the cache.
constexpr size_t kChunk = 512;
constexpr size_t kSend = 256 * 1024;

// Ends the COPY that is under way; false, and why, when the server did
// not take it all. A reason ends it as failed, with nothing put in.
bool EndCopy(const char* reason, Why& why) {
    bool ok = PQputCopyEnd(db, reason) == 1;
    PGresult* r = PQgetResult(db);
    if (ok && PQresultStatus(r) != PGRES_COMMAND_OK) ok = false;
    if (!ok && !reason) why.text = Failure(r);
    PQclear(r);
    while (PGresult* more = PQgetResult(db)) PQclear(more);
    return ok && !reason;
}

// Sends the records of the open file, from its start, as the rows of a
// COPY into texnika within the open transaction.
Moved Send(Handle file, size_t total, Progress progress, Imported& done, Why& why) {
    std::string copy = std::string("COPY texnika (") + kColumns + ") FROM STDIN (FORMAT binary)";
    if (!Run(copy.c_str(), PGRES_COPY_IN, why.text)) return Moved::Failed;
    std::string out(kCopyHeader);
    Texnika chunk[kChunk];
    bool sent = true;
    while (sent && done.records < total) {
        size_t want = total - done.records < kChunk ? total - done.records : kChunk;
        size_t got = 0;
        if ((why.err = ReadAll(file, reinterpret_cast<char*>(chunk), want * sizeof(Texnika), got))) {
            EndCopy("the data file could not be read", why);
            return Moved::FileFailed;
        }
        for (size_t i = 0; i < got / sizeof(Texnika); ++i) CopyRow(chunk[i], out);
        done.records += got / sizeof(Texnika);
        if (got < want * sizeof(Texnika)) break;  // the file has shrunk meanwhile
        if (out.size() >= kSend) {
            sent = PQputCopyData(db, out.data(), static_cast<int>(out.size())) == 1;
            out.clear();
        }
        if (progress) progress(done.records, total);
    }
    out += kCopyEnd;
    // When the server stopped taking rows, its error comes with the end.
    if (sent) (void)PQputCopyData(db, out.data(), static_cast<int>(out.size()));
    return EndCopy(nullptr, why) ? Moved::Done : Moved::Failed;
}

}  // namespace

Moved Import(const std::string& path, Progress progress, Imported& done, Why& why) {
    done = {};
    Handle file = kNoFile;
    uint64_t size = 0;
    if ((why.err = OpenRead(path, file, size))) return Moved::FileFailed;
    size_t total = static_cast<size_t>(size / sizeof(Texnika));
    done.rest = static_cast<size_t>(size % sizeof(Texnika));

    // The lock lets counters read but keeps out every other writer, an
    // addition or another import, until the end: the table that is found
    // empty stays so until these records are in.
    Moved m = Moved::Failed;
    PGresult* found = nullptr;
    if (Run("BEGIN", PGRES_COMMAND_OK, why.text) &&
        Run("LOCK TABLE texnika IN EXCLUSIVE MODE", PGRES_COMMAND_OK, why.text) &&
        Run("SELECT pg_current_xact_id()::text, (SELECT count(*) FROM texnika)", PGRES_TUPLES_OK,
            why.text, &found)) {
        std::string xid = PQgetvalue(found, 0, 0);
        size_t already = std::strtoull(PQgetvalue(found, 0, 1), nullptr, 10);
        PQclear(found);
        if (already > 0) {
            done.records = already;
            m = Moved::NotEmpty;
        } else if (Run("SET LOCAL statement_timeout = 0", PGRES_COMMAND_OK, why.text)) {
            // One statement for the whole file: a counter's time limit
            // is not meant for it.
            m = Send(file, total, progress, done, why);
        }
        if (m == Moved::Done) {
            PGresult* r = PQexec(db, "COMMIT");
            if (PQresultStatus(r) != PGRES_COMMAND_OK) {
                if (Broken()) {
                    Change c = Outcome(xid, why);
                    m = c == Change::Saved ? Moved::Done : c == Change::Failed ? Moved::Failed : Moved::Unknown;
                } else {
                    why.text = Failure(r);
                    m = Moved::Failed;
                }
            }
            PQclear(r);
        }
    }
    if (m != Moved::Done && m != Moved::Unknown) Abandon();
    (void)Close(file);  // read only: nothing of it to lose
    return m;
}

Moved Export(const std::string& path, Progress progress, Why& why) {
    // One statement for the whole inventory: a counter's time limit is
    // not meant for it.
    if (!Run("SET statement_timeout = 0", PGRES_COMMAND_OK, why.text)) return Moved::Failed;
    if (!ReadInventory(why, progress)) return Moved::Failed;
    if ((why.err = Save(path))) return Moved::FileFailed;
    return Moved::Done;
}
