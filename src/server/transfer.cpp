// The import of a data file into the database in one transaction, and the export into one.
#include "server/transfer.h"

#include <libpq-fe.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "file/datafile.h"
#include "os/system.h"
#include "server/pending.h"
#include "server/pgconn.h"
#include "server/rows.h"
#include "server/schema.h"
#include "server/shape.h"
#include "records/texnika.h"

namespace {

// Records sent to the server in one call, a round trip each: a file of
// 100,000 records goes in 7, and a call's arrays stay within a few MB.
constexpr size_t kChunk = 16384;

// The import's function, named in the tables' schema, its values cast to
// its own types (see Statement in database.cpp).
std::string ImportCall() {
    return "SELECT present, earlier FROM " + TablesSchemaSql() +
           ".change_import($1::pg_catalog.uuid, $2::pg_catalog.text, $3::pg_catalog.text[], "
           "$4::pg_catalog.text[], $5::pg_catalog.int4[], $6::pg_catalog.text[], $7::pg_catalog.text[], "
           "$8::pg_catalog.int4[])";
}

// The records' columns as the text of six arrays, a value each (never
// part of the statement): each text quoted, its quotes and backslashes
// escaped, as the array's input reads them back.
void Arrays(const Texnika* t, size_t n, std::string (&out)[6]) {
    for (std::string& a : out) a.assign(1, '{');
    auto text = [](std::string& a, const char* f, size_t width) {
        std::string s;
        FieldText(f, width, s);
        a += '"';
        for (char c : s) {
            if (c == '"' || c == '\\') a += '\\';
            a += c;
        }
        a.push_back('"');
        a.push_back(',');
    };
    auto number = [](std::string& a, int32_t v) {
        a += std::to_string(v);
        a.push_back(',');
    };
    for (size_t i = 0; i < n; ++i) {
        text(out[0], t[i].Name, sizeof t[i].Name);
        text(out[1], t[i].Country, sizeof t[i].Country);
        number(out[2], t[i].Year);
        text(out[3], t[i].Marka, sizeof t[i].Marka);
        text(out[4], t[i].Model, sizeof t[i].Model);
        number(out[5], t[i].CountRent);
    }
    for (std::string& a : out) {
        if (a.back() == ',') a.pop_back();
        a.push_back('}');
    }
}

// One call of the import's function with n records (none: the first
// call of an empty file). present: the records the table held, where it
// was not empty. False, and why, when the server did not take them.
bool Call(const std::string& change, const Texnika* t, size_t n, int64_t& present, bool& earlier, Why& why) {
    std::string arrays[6];
    Arrays(t, n, arrays);
    const char* values[] = {change.c_str(),    CounterName().c_str(), arrays[0].c_str(), arrays[1].c_str(),
                            arrays[2].c_str(), arrays[3].c_str(),     arrays[4].c_str(), arrays[5].c_str()};
    Result r(Ask(ImportCall().c_str(), 8, values, 120000));
    if (r.Status() != PGRES_TUPLES_OK) {
        why.text = Failure(r.r);
        return false;
    }
    int64_t count = 0;
    if (!Shaped(r.r, 1, {kInt8, kBool}) || !Integer(r.r, 0, count) || count < 0 || PQgetisnull(r.r, 0, 1)) {
        why.text = kNotUnderstood;
        return false;
    }
    present = count;
    earlier = PQgetvalue(r.r, 0, 1)[0] == 't';
    return true;
}

// Sends the records of the open file, from its start, to the import's
// function within the open transaction, a part at a time: the first call
// finds the table empty (or not: nothing is put in) and keeps other
// writers out until the end.
Moved Send(Handle file, size_t total, const std::string& change, Progress progress, Imported& done, Why& why) {
    std::vector<Texnika> chunk(kChunk);
    for (bool first = true;; first = false) {
        size_t want = total - done.records < kChunk ? total - done.records : kChunk;
        size_t got = 0;
        if (want > 0 && (why.err = ReadAll(file, reinterpret_cast<char*>(chunk.data()), want * sizeof(Texnika), got)))
            return Moved::FileFailed;
        size_t n = got / sizeof(Texnika);
        int64_t present = 0;
        bool earlier = false;
        if (!Call(change, chunk.data(), n, present, earlier, why)) return Moved::Failed;
        if (first && present > 0) {
            done.records = static_cast<size_t>(present);
            return Moved::NotEmpty;
        }
        if (earlier) {
            // A new id of this import's own: no other try of it was sent.
            why.text = kNotUnderstood;
            return Moved::Failed;
        }
        done.records += n;
        if (progress && n > 0) progress(done.records, total);
        if (n < want || done.records >= total) return Moved::Done;  // the file may have shrunk meanwhile
    }
}


// Whether the import with the journal id change, whose COMMIT got no
// answer, was kept: asked of the server once connected again, by calling
// its function once more, in a transaction that is never kept. The call
// waits for the first one's transaction, should it not be over yet, and
// then finds it made when it was kept.
Moved Settle(const std::string& change, Why& why) {
    for (int tries = 0; tries < 10; ++tries) {
        if (tries) Pause(1000);
        std::string words;
        if (Broken() && !Reconnect(words)) continue;
        if (!Run("BEGIN ISOLATION LEVEL READ COMMITTED", PGRES_COMMAND_OK, words)) continue;
        int64_t present = 0;
        bool earlier = false;
        Why asked;
        bool answered = Call(change, nullptr, 0, present, earlier, asked);
        Abandon();
        if (answered && earlier) return Moved::Done;
        if (answered) {
            why.text = "связь с сервером базы данных потеряна при сохранении";
            return Moved::Failed;
        }
    }
    why.text = "связь с сервером базы данных потеряна при сохранении, и неизвестно, записано ли изменение";
    return Moved::Unknown;
}


// The import's COMMIT, given up only after a long silence: its answer
// settles the whole file; a connection lost meanwhile is asked after.
Moved Commit(const std::string& change, Why& why) {
    Result r(Ask("COMMIT", 0, nullptr, 120000));
    if (r.Status() == PGRES_COMMAND_OK) return Moved::Done;
    if (Broken()) return Settle(change, why);
    why.text = Failure(r.r);
    return Moved::Failed;
}

// The open file's records put in, in one transaction, under the journal
// id change. The function takes the table for itself at its first call:
// counters read, but no other writer, an addition or another import,
// comes between the check that it is empty and the end. The journal's
// row for the import is written with the records.
Moved Transact(Handle file, size_t total, const std::string& change, Progress progress, Imported& done, Why& why) {
    Moved m = Moved::Failed;
    // One transaction for the whole file: a counter's time limit is not
    // meant for it.
    if (Run("BEGIN", PGRES_COMMAND_OK, why.text) &&
        Run("SET LOCAL statement_timeout = 0", PGRES_COMMAND_OK, why.text)) {
        m = Send(file, total, change, progress, done, why);
        if (m == Moved::Done) m = Commit(change, why);
    }
    if (m != Moved::Done && m != Moved::Unknown) Abandon();
    return m;
}

}  // namespace

Moved Import(const std::string& path, Progress progress, Imported& done, Why& why) {
    done = {};
    Handle file = kNoFile;
    uint64_t size = 0;
    if ((why.err = OpenRead(path, file, size))) return Moved::FileFailed;
    size_t total = static_cast<size_t>(size / sizeof(Texnika));
    done.rest = static_cast<size_t>(size % sizeof(Texnika));
    Moved m = Moved::Failed;
    unsigned char id[16];
    if (NewId(id))
        m = Transact(file, total, IdText(id), progress, done, why);
    else
        why.text = "система не дала случайных чисел для кода изменения";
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
