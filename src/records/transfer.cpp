#include "records/transfer.h"

#include <libpq-fe.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/datafile.h"
#include "records/disk.h"
#include "records/host.h"
#include "records/pending.h"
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
    Result r(PQgetResult(db));
    if (ok && r.Status() != PGRES_COMMAND_OK) ok = false;
    if (!ok && !reason) why.text = Failure(r.r);
    for (Result more(PQgetResult(db)); more.r; more.Reset(PQgetResult(db))) {
    }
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

namespace {

// Whether the import with the journal id change, whose COMMIT got no
// answer, was kept: asked of the server once connected again, by putting
// in its journal row once more, in a transaction that is never kept. The
// key makes that wait for the first one's transaction, should it not be
// over yet, and then fail when it was kept.
Moved Settle(const std::string& change, Why& why) {
    for (int tries = 0; tries < 10; ++tries) {
        if (tries) Pause(1000);
        std::string words;
        if (Broken() && !Reconnect(words)) continue;
        if (!Run("BEGIN", PGRES_COMMAND_OK, words)) continue;
        const char* values[] = {change.c_str(), CounterName().c_str()};
        Result r(Ask("INSERT INTO journal (change, counter, kind) VALUES ($1::uuid, $2::text, 'import')", 2,
                     values, 40000));
        bool inserted = r.Status() == PGRES_COMMAND_OK;
        bool there = r.State() == "23505";
        Abandon();
        if (there) return Moved::Done;
        if (inserted) {
            why.text = "связь с сервером базы данных потеряна при сохранении";
            return Moved::Failed;
        }
    }
    why.text = "связь с сервером базы данных потеряна при сохранении, и неизвестно, записано ли изменение";
    return Moved::Unknown;
}

}  // namespace

Moved Import(const std::string& path, Progress progress, Imported& done, Why& why) {
    done = {};
    Handle file = kNoFile;
    uint64_t size = 0;
    if ((why.err = OpenRead(path, file, size))) return Moved::FileFailed;
    size_t total = static_cast<size_t>(size / sizeof(Texnika));
    done.rest = static_cast<size_t>(size % sizeof(Texnika));
    Pending id;
    if (!NewId(id.id)) {
        (void)Close(file);
        why.text = "система не дала случайных чисел для кода изменения";
        return Moved::Failed;
    }
    std::string change = IdText(id.id);

    // The lock lets counters read but keeps out every other writer, an
    // addition or another import, until the end: the table that is found
    // empty stays so until these records are in. The journal's row for
    // the import is written with them.
    Moved m = Moved::Failed;
    Result found;
    if (Run("BEGIN", PGRES_COMMAND_OK, why.text) &&
        Run("LOCK TABLE texnika IN EXCLUSIVE MODE", PGRES_COMMAND_OK, why.text) &&
        Run("SELECT count(*) FROM texnika", PGRES_TUPLES_OK, why.text, &found)) {
        size_t already = std::strtoull(PQgetvalue(found.r, 0, 0), nullptr, 10);
        if (already > 0) {
            done.records = already;
            m = Moved::NotEmpty;
        } else if (Run("SET LOCAL statement_timeout = 0", PGRES_COMMAND_OK, why.text)) {
            // One statement for the whole file: a counter's time limit
            // is not meant for it.
            m = Send(file, total, progress, done, why);
        }
        if (m == Moved::Done) {
            std::string count = std::to_string(done.records);
            const char* values[] = {change.c_str(), CounterName().c_str(), count.c_str()};
            Result j(Ask("INSERT INTO journal (change, counter, kind, quantity) "
                         "VALUES ($1::uuid, $2::text, 'import', $3::integer)",
                         3, values, 40000));
            if (j.Status() != PGRES_COMMAND_OK) {
                why.text = Failure(j.r);
                m = Moved::Failed;
            }
        }
        if (m == Moved::Done) {
            // Given up only after a long silence: its answer settles the
            // whole file.
            Result r(Ask("COMMIT", 0, nullptr, 120000));
            if (r.Status() != PGRES_COMMAND_OK) {
                if (Broken()) {
                    m = Settle(change, why);
                } else {
                    why.text = Failure(r.r);
                    m = Moved::Failed;
                }
            }
        }
    }
    if (m != Moved::Done && m != Moved::Unknown) Abandon();
    (void)Close(file);  // read only: nothing of it to lose
    return m;
}

Moved Export(const std::string& path, bool force, Progress progress, size_t& held, Why& why) {
    held = 0;
    // A copy of the program working on the file would write its own list
    // over the export at its next save.
    std::string lock;
    if (int err = LockToSave(path, lock)) {
        why.err = err;
        why.text = lock;
        if (err == EWOULDBLOCK) return Moved::Busy;
        return lock.empty() ? Moved::FileFailed : Moved::NoLock;
    }
    // One word too few, --export for --import, must not wipe the shop's
    // list. What is no readable file (none, a folder) is left to the
    // save, which says why it cannot write there.
    Handle file = kNoFile;
    uint64_t size = 0;
    if (!force && OpenRead(path, file, size) == 0) {
        (void)Close(file);  // read only: nothing of it to lose
        held = static_cast<size_t>(size / sizeof(Texnika));
        if (held > 0) return Moved::Held;
    }
    // The listing's statement for the whole inventory, without a
    // counter's time limit.
    if (!ReadInventory(why, progress)) return Moved::Failed;
    if ((why.err = Save(path))) return Moved::FileFailed;
    return Moved::Done;
}
