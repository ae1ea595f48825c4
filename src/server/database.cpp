#include "server/database.h"

#include <libpq-fe.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "server/cache.h"
#include "os/system.h"
#include "server/ids.h"
#include "server/pending.h"
#include "server/pgconn.h"
#include "records/reasons.h"
#include "server/rows.h"
#include "server/schema.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the server may stay silent in the middle of an answer before
// the statement is given up and sent again: long enough for a busy
// server, short enough that a dead link is noticed in seconds.
constexpr int kAnswerMs = 10000;

Ids ids;
std::string counter;
int retrySeconds = 60;
Retrying retrying = nullptr;  // Tell, where the operator is told
Retrying operatorLine = nullptr;
// The last attempt told to the operator, where the trying goes on: its
// seconds then, and when.
int toldAttempt = 0;
int toldSeconds = 0;
std::chrono::steady_clock::time_point toldAt;

// Tells the operator of an attempt, and keeps it for RetryTick.
void Tell(int attempt, int seconds, int limit) {
    toldAttempt = attempt;
    toldSeconds = seconds;
    toldAt = std::chrono::steady_clock::now();
    operatorLine(attempt, seconds, limit);
}

// While the program waits for the server (a connection being made, an
// answer), once a second: the line of the attempt told last moves on with
// the time.
void RetryTick() {
    if (!operatorLine || toldAttempt == 0) return;
    auto since = std::chrono::steady_clock::now() - toldAt;
    operatorLine(toldAttempt, toldSeconds + static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(since).count()),
                 retrySeconds);
}
std::string inventoryId;  // empty until UseInventory
std::string pendingPath;  // its file of changes kept at the counter
// Why the state folder, or a file in it, is not used: it is not the
// user's own (os/system.h). Nothing is read from it or kept in it then.
std::string foreignWords;
std::vector<std::string> news;
// Why the last send of the kept changes left some: another copy at the
// counter holds their file (sendingElsewhere), or the words of what
// failed (unsent).
bool sendingElsewhere = false;
std::string unsent;

// How long a command tries to reach the server when the last one could
// not: the counter works on without it meanwhile, and every command
// should not keep the operator waiting.
constexpr int kShortTryMs = 3000;
// The kept changes go to the server this many to a flight.
constexpr size_t kBatch = 256;

// The state of a counter that works without its server: the last try to
// reach it failed (offline); lst is then the copy of the last listing
// kept at the counter, read from the server at listedAt (0: lst is not
// that copy). Its file is cachePath, for the database that target names.
bool offline = false;
int64_t listedAt = 0;
std::string target;
std::string cachePath;
int cacheErr = 0;  // why the copy could not be written last time, told once
bool remembered = false;  // the copy is lst as the last listing read it
// Held while this copy works without the server: a second copy at the
// counter then takes no rentals of its own.
Handle offlineLock = kNoFile;
// Whether the tables were checked on this server: not when the program
// started without it.
bool looked = true;

int Seconds(Clock::time_point since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count());
}

std::string Text(const char* field, size_t width) {
    std::string s;
    FieldText(field, width, s);
    return s;
}

// Each change is one statement, a call of its function on the server
// (schema.cpp): it does nothing when the journal has its id already
// (sent before, its answer lost), and else makes the change and writes
// its journal row, both or neither. The answer: whether it was made now,
// and whether it had been made before. A copy of it sent while another
// is still under way (the first one's connection lost, its transaction
// not yet ended) waits for that one to end, and then finds it made. $1
// is the change's id, $2 the counter's name. The function is named in
// the tables' schema and its values are cast to its own types: no other
// function, of any schema, can be taken for it.
const char* Statement(const Pending& p, std::vector<std::string>& v) {
    static std::string schema, rent, add, remove, edit;
    static bool built = false;
    if (!built || schema != TablesSchemaSql()) {
        built = true;
        schema = TablesSchemaSql();
        const std::string head = "SELECT made, earlier FROM " + schema + ".";
        const std::string fields =
            "$3::pg_catalog.text, $4::pg_catalog.text, $5::pg_catalog.int4, $6::pg_catalog.text, $7::pg_catalog.text";
        const std::string shifted =
            "$4::pg_catalog.text, $5::pg_catalog.text, $6::pg_catalog.int4, $7::pg_catalog.text, $8::pg_catalog.text";
        const std::string who = "$1::pg_catalog.uuid, $2::pg_catalog.text, ";
        const std::string after =
            "$5::pg_catalog.text, $6::pg_catalog.text, $7::pg_catalog.int4, $8::pg_catalog.text, $9::pg_catalog.text";
        const std::string was = "$9::pg_catalog.bool, $10::pg_catalog.text, $11::pg_catalog.text, "
                                "$12::pg_catalog.int4, $13::pg_catalog.text, $14::pg_catalog.text";
        rent = head + "change_rent(" + who + "$3::pg_catalog.int8, $4::pg_catalog.int4, " + after + ")";
        add = head + "change_add(" + who + fields + ")";
        remove = head + "change_delete(" + who + "$3::pg_catalog.int8, " + shifted + ")";
        edit = head + "change_edit(" + who + "$3::pg_catalog.int8, " + shifted + ", " + was + ")";
    }
    const Texnika& t = p.fields;
    v = {IdText(p.id), counter};
    auto fields = [&](const Texnika& r) {
        for (std::string s : {Text(r.Name, sizeof r.Name), Text(r.Country, sizeof r.Country),
                              std::to_string(r.Year), Text(r.Marka, sizeof r.Marka),
                              Text(r.Model, sizeof r.Model)})
            v.push_back(s);
    };
    switch (p.kind) {
    case Kind::Rent:
        v.push_back(std::to_string(p.record));
        v.push_back(std::to_string(p.count));
        fields(t);
        return rent.c_str();
    case Kind::Add: fields(t); return add.c_str();
    case Kind::Delete:
        v.push_back(std::to_string(p.record));
        fields(t);
        return remove.c_str();
    case Kind::Edit:
        v.push_back(std::to_string(p.record));
        fields(t);
        v.push_back(p.hasListed ? "t" : "f");
        fields(p.listed);
        return edit.c_str();
    }
    return add.c_str();
}

enum class Outcome {
    Made,        // now
    MadeBefore,  // by an earlier send of the same change
    Gone,        // its record is not there any more
    Overflow,    // the rented count would leave the 32-bit range
    Refused,     // the server will not make it: why
    Lost,        // no answer: the link, or the server, is down (why)
    NotSent,     // a connection pooler had no server connection for it in time (why)
    Duplicate,   // its id is in the journal's key: made by another try, it seems (see Confirmed)
    Strange,     // an answer of a shape the program does not know: whether it was made is not known
};

// Errors of the moment, which the same statement sent again may not
// meet: the connection's, a server that shuts down or is starting,
// a read-only server (a standby, the primary having moved), a time
// limit, a conflict with another transaction.
bool Passing(const std::string& state) {
    return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03" ||
           state == "57014" || state == "25006" || state == "40001" || state == "40P01" ||
           state == "55P03" || state == "53300";
}

// Why a connection could not be made, in the operator's words.
std::string Unreached() {
    return ReadOnlyAlone() ? "сервер базы данных доступен только для чтения (резервный)"
                           : "нет связи с сервером базы данных";
}

const char* const kStrange = "сервер прислал ответ, который программа не понимает";

// Reads again whether the server's commits wait for a synchronous
// standby, on a connection just made: it may reach another server than
// the one the tables were checked on. Where it cannot be told, they are
// taken to wait, since a commit that is not cancelled is the safe side.
// False, and Failure's words, where the connection broke meanwhile (a
// pooler with no server connection for it closes it, say).
bool ReadStandbyFlag(std::string& words) {
    Result r(Ask("SELECT current_setting('synchronous_standby_names') <> '' "
                 "AND current_setting('synchronous_commit') NOT IN ('off', 'local')",
                 0, nullptr, kAnswerMs, false));
    bool shaped = r.Status() == PGRES_TUPLES_OK && PQntuples(r.r) == 1 && PQnfields(r.r) == 1 &&
                  PQftype(r.r, 0) == 16 && !PQgetisnull(r.r, 0, 0);
    commitsWaitForStandby = !shaped || PQgetvalue(r.r, 0, 0)[0] == 't';
    if (shaped || !Broken()) return true;
    words = Failure(r.r);
    return false;
}

// Connects again where the connection is broken. False, and why.
bool Reach(Why& why) {
    if (!Broken()) return true;
    std::string words;
    if (Reconnect(words) && ReadStandbyFlag(words)) return true;
    why.text = PoolerFull() ? words : Unreached() + " (" + Server() + "): " + words;
    return false;
}

// Whether column c of r's one row holds an integer of the server's, in
// the range of int64 (types int2, int4, int8, numeric without a fraction).
bool Integer(const PGresult* r, int c, int64_t& v) {
    Oid type = PQftype(r, c);
    if ((type != 20 && type != 23 && type != 21 && type != 1700) || PQgetisnull(r, 0, c)) return false;
    const char* text = PQgetvalue(r, 0, c);
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return false;
    v = n;
    return true;
}

// Whether r is a change's answer as the program knows it: one row, the
// count made now (0 or 1), and whether the journal had the change (a
// boolean); false where they contradict each other.
bool ChangeAnswer(const PGresult* r, bool& made, bool& before) {
    int64_t count = -1;
    if (PQntuples(r) != 1 || PQnfields(r) != 2 || !Integer(r, 0, count) || (count != 0 && count != 1) ||
        PQftype(r, 1) != 16 || PQgetisnull(r, 0, 1))
        return false;
    const char* b = PQgetvalue(r, 0, 1);
    if (std::strcmp(b, "t") != 0 && std::strcmp(b, "f") != 0) return false;
    made = count == 1;
    before = b[0] == 't';
    return !(made && before);
}

// What the server's answer to one change's statement says came of it.
Outcome Answered(const PGresult* r, Why& why) {
    if (r && PQresultStatus(r) == PGRES_TUPLES_OK) {
        bool made = false, before = false;
        if (!ChangeAnswer(r, made, before)) {
            why.text = kStrange;
            return Outcome::Strange;
        }
        return made ? Outcome::Made : before ? Outcome::MadeBefore : Outcome::Gone;
    }
    const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    std::string state = s ? s : "";
    const char* constraint = r ? PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME) : nullptr;
    if (state == "23505" && constraint && std::strcmp(constraint, "journal_pkey") == 0)
        return Outcome::Duplicate;
    if (state == "22003") return Outcome::Overflow;
    why.text = Failure(r);
    if (r && PQresultStatus(r) != PGRES_FATAL_ERROR && PQresultStatus(r) != PGRES_NONFATAL_ERROR) {
        why.text = kStrange;
        return Outcome::Strange;
    }
    if (PoolerFull()) return Outcome::NotSent;
    // Sent again to the next host, not to this one.
    if (state == "25006") PassReadOnly();
    if (!r || Broken() || Passing(state)) return Outcome::Lost;
    return Outcome::Refused;
}

// Whether the journal has the change: a statement of its own, with a
// snapshot of its own; the journal named in the tables' schema, which no
// temporary table can stand in for.
std::string InJournal() {
    return "SELECT EXISTS (SELECT 1 FROM " + TablesSchemaSql() + ".journal WHERE change = $1::pg_catalog.uuid)";
}

// An answer that says the change was not made (its record gone, a count
// out of range, a refusal) or was made by another try (its id in the
// journal's key) is not taken at its word: an earlier try of the same
// change may have been open when the statement read the journal, and
// been made once the statement had waited for it, the statement then
// judging by its own, older snapshot. The journal is read again in a new
// statement, once the one that answered has ended, and with it whatever
// lock it waited for: the try that held it has ended too, made or not.
Outcome Confirmed(const Pending& p, Outcome o, Why& why) {
    if (o != Outcome::Gone && o != Outcome::Overflow && o != Outcome::Refused && o != Outcome::Duplicate) return o;
    Why asked;
    if (!Reach(asked)) {
        why = asked;
        return Outcome::Lost;
    }
    std::string id = IdText(p.id);
    const char* value = id.c_str();
    Result r(Ask(InJournal().c_str(), 1, &value, kAnswerMs, !commitsWaitForStandby));
    if (r.Status() == PGRES_TUPLES_OK && PQntuples(r.r) == 1 && PQnfields(r.r) == 1 && PQftype(r.r, 0) == 16 &&
        !PQgetisnull(r.r, 0, 0)) {
        if (PQgetvalue(r.r, 0, 0)[0] == 't') {
            why = {};
            return Outcome::MadeBefore;
        }
        // Not there after all: the key was another's, or that try was
        // undone; only a try of its own tells.
        if (o != Outcome::Duplicate) return o;
        why.text = Failure(nullptr);
        return Outcome::Lost;
    }
    if (r.r && r.Status() == PGRES_TUPLES_OK) {
        why.text = kStrange;
        return Outcome::Strange;
    }
    // The answer stands where the journal cannot be read for a lasting
    // cause; where the link went, nothing is known.
    if (!r.r || Broken() || Passing(r.State()) || o == Outcome::Duplicate) {
        why.text = Failure(r.r);
        if (!r.r || Broken()) GiveUp(!commitsWaitForStandby);
        return Outcome::Lost;
    }
    return o;
}

// Told while the program waits for a change whose try is at work on the
// server; seconds < 0 once the wait is over.
Waiting waiting = nullptr;

// A change under way, or a flight of them: since when it was sent, and
// whether the operator was told that the program waits for it.
struct Awaited {
    const Pending* change = nullptr;  // null: a flight of kept changes, kept already
    Clock::time_point since;
    std::string what;  // what it waits for, in the operator's words
    bool kept = false;  // kept at the counter while it was waited for
};
Awaited awaited;

// What the server process of a try waits for, in the operator's words.
std::string Waits(const std::string& event) {
    if (event == "IPC:SyncRep") return "подтверждения резервного сервера";
    if (event.starts_with("Lock:")) return "данных, занятых другим подключением";
    return "завершения на сервере";
}

int Keep(const Pending& p);

// The patience of a change's answer: where its try's server process is
// at work on it (the commit waits for a synchronous standby, or the
// statement for a lock), the program waits for it, rather than give it
// up and send the change again on another connection, which would only
// wait behind it, one more server process for each try. The change is
// kept at the counter meanwhile, so that it outlives the program.
bool AtWorkOnIt() {
    std::string event;
    if (Working(kShortTryMs, event) != AtWork::Yes) return false;
    if (awaited.what.empty()) awaited.what = Waits(event);
    if (awaited.change && !awaited.kept) awaited.kept = Keep(*awaited.change) == 0;
    if (waiting) waiting(Seconds(awaited.since), awaited.what);
    return true;
}

// Waits with that patience from now on, up to Done.
void Await(const Pending* change) {
    awaited = {change, Clock::now(), "", false};
    patience = AtWorkOnIt;
}

// The end of such a wait; whether the change was kept meanwhile.
bool Done() {
    patience = nullptr;
    if (!awaited.what.empty() && waiting) waiting(-1, awaited.what);
    bool kept = awaited.kept;
    awaited = {};
    return kept;
}

// The statement of a change, sent with its values; false when it could
// not even be sent.
bool Send(const Pending& p) {
    std::vector<std::string> v;
    const char* sql = Statement(p, v);
    std::vector<const char*> values;
    for (const std::string& s : v) values.push_back(s.c_str());
    return PQsendQueryParams(db, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                             0) == 1;
}

// Sends the change once and reads what came of it; sent: the statement
// went out (without it, a change lost was certainly not made); kept: the
// change was kept at the counter while its answer was waited for.
Outcome Try(const Pending& p, Why& why, bool& sent, bool& kept) {
    why = {};
    sent = kept = false;
    if (!Reach(why)) return PoolerFull() ? Outcome::NotSent : Outcome::Lost;
    sent = true;
    std::vector<std::string> v;
    const char* sql = Statement(p, v);
    std::vector<const char*> values;
    for (const std::string& s : v) values.push_back(s.c_str());
    Await(&p);
    Result r(Ask(sql, static_cast<int>(values.size()), values.data(), kAnswerMs, !commitsWaitForStandby));
    kept = Done();
    Outcome o = Answered(r.r, why);
    // Whatever the server was, the next try connects anew: to the
    // primary of the moment, where this one took no writes.
    if (o == Outcome::Lost) GiveUp(!commitsWaitForStandby);
    return Confirmed(p, o, why);
}

// Sends the first n changes of list in one flight, as one transaction:
// their statements one after another without waiting for answers, then
// one sync. What came of them goes to out, by position, for those whose
// outcome is known: all n where the transaction was made (each whose
// record was gone confirmed so by the journal; one of an answer the
// program does not understand, Strange, not known). Where one statement
// failed, the transaction was undone with it: none of the others was
// made, and the failed one alone is settled, by the journal in a
// statement of its own (made by another try), or for good (a count out
// of range, say); the rest are left to be sent again. None, and why,
// where the answers were lost, or the transaction failed for a passing
// cause.
void SendBatch(const std::vector<Pending>& list, size_t n, std::vector<std::pair<size_t, Outcome>>& out,
               Why& why) {
    out.clear();
    why = {};
    if (!Reach(why)) return;
    if (!PQenterPipelineMode(db)) {
        why.text = Failure(nullptr);
        return;
    }
    bool sent = true;
    for (size_t i = 0; sent && i < n; ++i) sent = Send(list[i]);
    sent = sent && PQpipelineSync(db) == 1;
    std::vector<Outcome> got;
    std::vector<std::string> words;  // why, for each of got
    bool synced = false, lost = !sent, failedAtEnd = false;
    Await(nullptr);
    while (!lost && !synced) {
        while (PQisBusy(db))
            if (!AwaitInput(kAnswerMs, !commitsWaitForStandby)) {
                lost = true;
                break;
            }
        if (lost) break;
        Result r(PQgetResult(db));
        if (!r.r) continue;  // the end of one statement's results
        switch (r.Status()) {
        case PGRES_PIPELINE_SYNC: synced = true; break;
        case PGRES_PIPELINE_ABORTED:
            got.push_back(Outcome::Lost);
            words.emplace_back();
            break;
        default:
            // An error past the n statements is the commit's own: nothing
            // of the flight was made.
            if (got.size() >= n) {
                failedAtEnd = true;
                why.text = r.Status() == PGRES_FATAL_ERROR ? Failure(r.r) : kStrange;
                break;
            }
            Why w;
            got.push_back(Answered(r.r, w));
            words.push_back(w.text);
            break;
        }
        if (Broken()) lost = true;
    }
    (void)Done();
    if (lost || !PQexitPipelineMode(db)) {
        if (why.text.empty()) why.text = Failure(nullptr);
        GiveUp(!commitsWaitForStandby);
        return;
    }
    // The statement that failed, if any: the transaction was undone with
    // it, and the ones after it were not run.
    for (size_t i = 0; i < got.size(); ++i) {
        Outcome o = got[i];
        if (o == Outcome::Made || o == Outcome::MadeBefore || o == Outcome::Gone || o == Outcome::Strange) continue;
        why.text = words[i];
        if (o == Outcome::Lost || o == Outcome::NotSent) return;
        o = Confirmed(list[i], o, why);
        if (o != Outcome::Lost) out.emplace_back(i, o);
        return;
    }
    if (failedAtEnd) return;
    if (got.size() != n) {
        // Fewer answers than statements, and no error: nothing is known.
        why.text = kStrange;
        GiveUp(!commitsWaitForStandby);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        Outcome o = got[i];
        if (o == Outcome::Gone) {
            Why w;
            o = Confirmed(list[i], o, w);
            if (o == Outcome::Lost) return;  // the rest are told the next time, found made
        }
        out.emplace_back(i, o);
    }
}

// The file's own words for why a change cannot be kept at the counter.
std::string KeepFailed(int err) {
    return err == kNotPrivate && !foreignWords.empty() ? foreignWords : ReasonText(err);
}

// From now on nothing is read from the state folder or kept there, for
// the words, which are told once.
void Distrust(const std::string& words) {
    if (foreignWords.empty())
        news.push_back("Изменения на этом рабочем месте не сохраняются и сохранённые раньше не передаются: " + words);
    foreignWords = words;
    pendingPath.clear();
    cachePath.clear();
}

// What a file of kept changes that is not whole came to, for the
// operator: which changes are not sent, and where the file is kept.
std::string Damaged(const Damage& d, const std::string& aside, int err) {
    std::string s = "Файл изменений, сохранённых на этом рабочем месте для отправки на сервер (" + pendingPath + "), ";
    if (d.tooLarge) {
        s += "слишком велик (" + std::to_string(d.size) + " байт) и не прочитан: ни одно изменение из него не передаётся";
    } else if (d.unknown) {
        s += "повреждён или записан другой программой: ни одно изменение из него не передаётся";
    } else {
        s += "повреждён";
        if (!d.entries.empty()) {
            s += ": не передаются изменения №";
            for (size_t i = 0; i < d.entries.size() && i < 20; ++i)
                s += (i ? ", " : " ") + std::to_string(d.entries[i]);
            if (d.entries.size() > 20) s += " и ещё " + std::to_string(d.entries.size() - 20);
            s += " (" + std::to_string(d.entries.size()) + " из " + std::to_string(d.total) + ")";
        }
        if (d.missing) s += std::string(d.entries.empty() ? ":" : ";") + " в нём недостаёт изменений: " + std::to_string(d.missing);
        size_t good = d.total - d.entries.size();
        if (good) s += std::string(d.entries.empty() && !d.missing ? ", но" : ";") + " целые изменения (" + std::to_string(good) + ") передаются";
    }
    if (err)
        return s + "; сохранить его для проверки не удалось (" + ReasonText(err) +
               "), поэтому он оставлен на месте и не используется";
    return s + "; файл сохранён для проверки как " + aside;
}

// The pending file's lock (LockPending), waited for with wait. A lock
// file that is not the user's own is told, and the state folder is not
// used from then on.
int Locked(intptr_t& lock, bool wait = true) {
    int err = LockPending(pendingPath, lock, wait);
    if (err == kNotPrivate) {
        Meta m;
        (void)ReadMeta(pendingPath + ".lock", m);
        Distrust(NotPrivate(pendingPath + ".lock", m, false));
    }
    return err;
}

// The pending file's changes, read under its lock (held) for a rewrite.
// A file that is not whole is kept aside, told, and its whole changes
// alone are put in its place; one of the earlier version is rewritten
// in this one. 0, or why not; list is then empty.
int LoadKept(std::vector<Pending>& list) {
    Damage d;
    int err = LoadPending(pendingPath, list, &d);
    if (err == kNotPrivate) {
        Meta m;
        (void)ReadMeta(pendingPath, m);
        Distrust(NotPrivate(pendingPath, m, false));
        return err;
    }
    if (err) return err;
    if (d.Any()) {
        std::string aside;
        err = SetAside(pendingPath, d, list, aside);
        news.push_back(Damaged(d, aside, err));
        if (err) {
            // Not kept aside: nothing more is read from it, or written over it.
            list.clear();
            pendingPath.clear();
            return err;
        }
    } else if (d.version == 1) {
        // Once in this version, checked from now on.
        err = SavePending(pendingPath, list);
        if (err) list.clear();
    }
    return err;
}

// The pending file, read, changed by edit and written back under its
// lock. 0, or why not.
template <typename F>
int Rewrite(F edit) {
    intptr_t lock = 0;
    if (int err = Locked(lock)) return err;
    std::vector<Pending> list;
    int err = LoadKept(list);
    if (!err && edit(list)) err = SavePending(pendingPath, list);
    UnlockPending(lock);
    return err;
}

bool Same(const Pending& a, const Pending& b) { return std::memcmp(a.id, b.id, sizeof a.id) == 0; }

// Keeps p at the end of the counter's pending changes, durably; the
// state folder is made at the first one.
int Keep(const Pending& p) {
    if (!foreignWords.empty()) return kNotPrivate;
    if (pendingPath.empty()) return ENOENT;
    std::string words;
    if (int err = PendingFile(inventoryId, true, pendingPath, &words)) {
        if (err == kNotPrivate) Distrust(words);
        return err;
    }
    return Rewrite([&](std::vector<Pending>& list) {
        for (const Pending& q : list)
            if (Same(p, q)) return false;
        list.push_back(p);
        return true;
    });
}

// Takes p out of them, once the server has answered for it.
void Forget(const Pending& p) {
    // Should this fail, p is sent again later, and the server, which has
    // it already, makes nothing of it.
    (void)Rewrite([&](std::vector<Pending>& list) {
        for (size_t i = 0; i < list.size(); ++i)
            if (Same(p, list[i])) {
                list.erase(list.begin() + static_cast<long>(i));
                return true;
            }
        return false;
    });
}

// A kept change in the operator's words: what it was to do, to which record.
std::string Described(const Pending& p) {
    const Texnika& t = p.fields;
    std::string what;
    switch (p.kind) {
    case Kind::Rent: what = "аренда " + std::to_string(p.count) + " шт."; break;
    case Kind::Add: what = "новая запись"; break;
    case Kind::Delete: what = "удаление"; break;
    case Kind::Edit: what = "изменение записи"; break;
    }
    return what + ": " + Text(t.Name, sizeof t.Name) + ", " + Text(t.Marka, sizeof t.Marka) + ", " +
           Text(t.Model, sizeof t.Model);
}

// Whether the operator is told of the attempt: the second follows the
// first at once and says nothing where the first failed at once (a
// connection that the server ended while the counter was idle is only
// found so); one that waited, and every later one, is told.
bool Tells(int attempt, Clock::time_point start) {
    return retrying && (attempt > 2 || (attempt == 2 && Clock::now() - start >= std::chrono::seconds(1)));
}

// Sends p until the server answers for it, or the retry time is over.
// From its first lost answer on, p is kept at the counter (kept), so that
// it outlives the program: a rental also where it never went out, since
// a rental is kept without the server anyway; another change only where
// it went out (sent), since it might have been made. After the second
// try, tries follow once a second; told: the operator was told of them.
Outcome Deliver(const Pending& p, Why& why, bool& kept, int& keepErr, bool& sent, bool& told) {
    Clock::time_point start = Clock::now();
    kept = told = sent = false;
    keepErr = 0;
    for (int attempt = 1;; ++attempt) {
        if (Tells(attempt, start)) {
            retrying(attempt, Seconds(start), retrySeconds);
            told = true;
        }
        bool out = false, waited = false;
        Outcome o = Try(p, why, out, waited);
        kept = kept || waited;
        // Not sent this time; nothing made only where no earlier try
        // of it may have been.
        if (o == Outcome::NotSent) {
            out = false;
            o = attempt == 1 ? Outcome::Refused : Outcome::Lost;
        }
        sent = sent || out;
        if (o != Outcome::Lost) {
            if (told) retrying(0, Seconds(start), retrySeconds);
            // One of an answer not understood stays kept, to be sent
            // again, where the journal tells what came of it.
            if (o == Outcome::Strange && !kept && !keepErr) {
                keepErr = Keep(p);
                kept = keepErr == 0;
            }
            if (kept && o != Outcome::Strange) Forget(p);
            return o;
        }
        if (!kept && !keepErr && (sent || p.kind == Kind::Rent)) {
            keepErr = Keep(p);
            kept = keepErr == 0;
        }
        if (attempt > 1 && Seconds(start) >= retrySeconds) break;
        if (attempt > 1) Pause(1000);
    }
    if (told) retrying(0, Seconds(start), retrySeconds);
    return Outcome::Lost;
}

// What the counter says of the work it cannot do without the server.
const char* const kOnlyRentals =
    "без связи с сервером можно только выдавать и принимать технику: новую запись, удаление и изменение "
    "записи делает сервер";

// Takes the lock of a copy that works without the server. 0, or why not
// (EWOULDBLOCK: another copy at the counter holds it).
int HoldOffline() {
    if (offlineLock != kNoFile || pendingPath.empty()) return 0;
    std::string words;
    if (int err = PendingFile(inventoryId, true, pendingPath, &words)) {
        if (err == kNotPrivate) Distrust(words);
        return err;
    }
    int err = LockFile(pendingPath + ".offline", offlineLock, true);
    if (err == kNotPrivate) {
        Meta m;
        (void)ReadMeta(pendingPath + ".offline", m);
        Distrust(NotPrivate(pendingPath + ".offline", m, false));
    }
    return err;
}

bool FromCopy(Why& why);

// From now on the counter works without the server, which it could not
// reach for why: said once, under the menu, where the command did not
// say it (told).
void GoOffline(const Why& why, bool told) {
    if (!offline && !told) news.push_back("Связь потеряна: " + why.text);
    // The copy the counter works from now, which the menu names by its
    // time from the first menu on: the next listing reads it anyway.
    Why none;
    if (!offline) (void)FromCopy(none);
    offline = true;
    (void)HoldOffline();
}

// A short try of the server, after a command that could not reach it.
// True once it is there again, its tables checked where they were not
// yet, and the copy's lock given back; false, and why, otherwise.
bool Back(Why& why) {
    std::string words;
    if (!Reconnect(words, kShortTryMs)) {
        if (PQconnectionNeedsPassword(db))
            why.text = "сервер базы данных снова доступен, но просит пароль: чтобы ввести его, запустите программу "
                       "заново";
        else
            why.text = Unreached() + " (" + Server() + "): " + words;
        return false;
    }
    // A pooler takes the connection also while its server is away: the
    // server itself is back once it answers.
    if (looked && !ReadStandbyFlag(words)) {  // else with the tables, just below
        why.text = PoolerFull() ? words : "нет связи с сервером базы данных (" + Server() + "): " + words;
        return false;
    }
    if (!looked) {
        bool created = false;
        std::string inventory, words;
        if (!Schema(created, inventory, words)) {
            why.text = "база данных (" + Server() + ") не готова к работе: " + words;
            GiveUp(false);
            return false;
        }
        if (inventory != inventoryId) {
            why.text = "на сервере (" + Server() + ") теперь другая база данных: изменения, сохранённые на этом "
                       "рабочем месте, ей не передаются; запустите программу заново";
            GiveUp(false);
            return false;
        }
        looked = true;
    }
    offline = false;
    listedAt = 0;
    if (offlineLock != kNoFile) (void)Close(offlineLock);  // only a lock
    offlineLock = kNoFile;
    news.push_back("Связь с сервером базы данных восстановлена");
    return true;
}

// A change while the server cannot be reached: a rental is kept at the
// counter, to be sent later; anything else is refused.
Change KeepOffline(const Pending& p, Why& why) {
    if (p.kind != Kind::Rent) {
        why.text = kOnlyRentals;
        return Change::Failed;
    }
    if (int err = HoldOffline()) {
        if (err == EWOULDBLOCK)
            why.text = "без связи с сервером на этом рабочем месте уже работает другая копия программы: "
                       "аренду запишите в ней";
        else if (err == kNotPrivate)
            why.text = "нет связи с сервером базы данных, а сохранить изменение на этом рабочем месте нельзя: " +
                       KeepFailed(err);
        else
            why.err = err;
        return Change::Failed;
    }
    if (int err = Keep(p)) {
        if (err == kNotPrivate)
            why.text = "нет связи с сервером базы данных, а сохранить изменение на этом рабочем месте нельзя: " +
                       KeepFailed(err);
        else
            why.err = err;
        return Change::Failed;
    }
    why.text = "нет связи с сервером базы данных";
    return Change::Pending;
}

// What a new change came to, for the operator.
Change Made(Pending& p, Why& why) {
    if (!NewId(p.id)) {
        why.text = "система не дала случайных чисел для кода изменения";
        return Change::Failed;
    }
    // The command tried the server already (Refresh, CanChange).
    if (offline) return KeepOffline(p, why);
    // Changes kept earlier go first: while some are left, the server
    // cannot be reached, or another copy at the counter is sending them,
    // and this one waits behind them.
    if (SendPending() > 0) {
        if (Broken()) {
            why.text = "нет связи с сервером базы данных (" + Server() + ")";
            GoOffline(why, true);
            return KeepOffline(p, why);
        }
        const char* elsewhere = "изменения, сохранённые на этом рабочем месте раньше, передаёт другая копия программы";
        if (int err = Keep(p)) {
            // Their file is that copy's still: this change waits for nothing.
            if (err == EWOULDBLOCK && sendingElsewhere)
                why.text = elsewhere;
            else if (err == kNotPrivate)
                why.text = KeepFailed(err);
            else
                why.err = err;
            return Change::Failed;
        }
        if (sendingElsewhere)
            why.text = elsewhere;
        else
            why.text = "изменения, сохранённые на этом рабочем месте раньше, ещё не переданы на сервер" +
                       (unsent.empty() ? std::string() : " (" + unsent + ")");
        return Change::Pending;
    }
    bool kept = false, sent = false, told = false;
    int keepErr = 0;
    Outcome o = Deliver(p, why, kept, keepErr, sent, told);
    switch (o) {
    case Outcome::Made:
    case Outcome::MadeBefore:
        why = {};
        // After the lines that said it was being tried, what came of it.
        if (told) why.text = "связь с сервером базы данных прерывалась при сохранении, но изменение записано";
        return Change::Saved;
    case Outcome::Gone: return Change::Gone;
    case Outcome::Overflow: return Change::Overflow;
    case Outcome::NotSent:
    case Outcome::Duplicate:  // confirmed neither way: not left so by Try
    case Outcome::Refused: return Change::Failed;
    case Outcome::Strange:
        if (kept) return Change::Pending;
        return Change::Unknown;
    case Outcome::Lost: break;
    }
    GoOffline(why, true);
    if (kept) return Change::Pending;
    if (!sent) {
        // A rental not sent is refused for its keeping's sake alone.
        if (p.kind == Kind::Rent && keepErr == kNotPrivate)
            why.text += "; изменение не удалось сохранить на этом рабочем месте для отправки (" + KeepFailed(keepErr) +
                        ")";
        else
            why.text += std::string("; ") + kOnlyRentals;
        return Change::Failed;
    }
    why.text += "; изменение не удалось сохранить на этом рабочем месте для отправки (" +
                KeepFailed(keepErr) + ")";
    return Change::Unknown;
}

// Why the copy of the last listing cannot be used.
std::string Unusable(Cached c, int err) {
    switch (c) {
    case Cached::Ok: break;
    case Cached::None: return "копии списка для работы без связи на этом рабочем месте нет";
    case Cached::Damaged: return "копия списка на этом рабочем месте повреждена и не используется";
    case Cached::Foreign: return "копия списка на этом рабочем месте сделана с другой базы данных и не используется";
    case Cached::Failed:
        if (err == kNotPrivate) {
            Meta m;
            (void)ReadMeta(cachePath, m);
            return "копия списка на этом рабочем месте не используется: " + NotPrivate(cachePath, m, false);
        }
        return "копию списка на этом рабочем месте не удалось прочитать (" + ReasonText(err) + ")";
    }
    return "";
}

// The position of the record with that id in lst, by the ids' order.
bool Find(int64_t record, size_t& pos) {
    size_t lo = 0, hi = lst.count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (ids[mid] < record)
            lo = mid + 1;
        else
            hi = mid;
    }
    pos = lo;
    return lo < lst.count && ids[lo] == record;
}

// The copy being written apart from the program's thread of work, from
// lst and ids as they are: they are not changed until it is done.
struct Writing {
    std::string path, target, inventory;
    int64_t at = 0;
    std::atomic<bool> done{false};
    int err = 0;
};
Writing* writing = nullptr;

void WriteCopy(void* p) {
    auto* w = static_cast<Writing*>(p);
    w->err = SaveCache(w->path, w->target, w->inventory, w->at, lst, ids);
    w->done.store(true);
}

// Waits until the copy under way, if any, is written, and tells once
// what stopped it.
void CopyWritten() {
    if (!writing) return;
    while (!writing->done.load()) Pause(1);
    int err = writing->err;
    delete writing;
    writing = nullptr;
    if (err && err != cacheErr)
        news.push_back("Список не сохранён на этом рабочем месте для работы без связи: " + ReasonText(err));
    cacheErr = err;
    remembered = err == 0;
}

// Makes lst the copy of the last listing kept at the counter, with this
// counter's rentals not yet sent counted in. False, and why after the
// words on the lost server, when there is no copy it can use.
bool FromCopy(Why& why) {
    CopyWritten();
    std::string inventory = inventoryId;
    int64_t at = 0;
    int err = 0;
    Cached c = cachePath.empty() ? Cached::None : LoadCache(cachePath, target, inventory, at, lst, ids, err);
    listedAt = 0;
    remembered = false;
    if (!foreignWords.empty()) {
        why.text += "; файлы этого рабочего места не используются: " + foreignWords;
        return false;
    }
    if (c != Cached::Ok) {
        why.text += "; " + Unusable(c, err);
        return false;
    }
    listedAt = at;
    std::vector<Pending> kept;
    if (!pendingPath.empty()) (void)LoadPending(pendingPath, kept);  // unreadable: the copy as it was read
    for (const Pending& p : kept) {
        size_t pos;
        if (p.kind != Kind::Rent || !Find(p.record, pos)) continue;
        int64_t sum = int64_t{lst[pos].CountRent} + p.count;
        lst[pos].CountRent = static_cast<int32_t>(sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : sum);
    }
    return true;
}

// Keeps the listing just read as the copy to work from without the
// server. It is written while the operator reads the listing, since at
// 100,000 records it costs a fifth of the listing's time; a failure
// costs nothing now, and is told once.
void Remember() {
    CopyWritten();
    if (cachePath.empty()) return;
    std::string words;
    if (int err = CacheFile(target, true, cachePath, &words)) {
        if (err == kNotPrivate) {
            Distrust(words);
            return;
        }
        if (err != cacheErr)
            news.push_back("Список не сохранён на этом рабочем месте для работы без связи: " + ReasonText(err));
        cacheErr = err;
        return;
    }
    static bool waits = [] { return std::atexit(CopyWritten) == 0; }();
    writing = new Writing{cachePath, target, inventoryId, static_cast<int64_t>(std::time(nullptr))};
    // Without a thread, or a way to wait for it at exit, it is written now.
    int started = waits ? RunFor(WriteCopy, writing, 0) : -1;
    if (started < 0) WriteCopy(writing);
    remembered = true;  // as far as lst goes: CopyWritten tells otherwise
}

// The listing in one flight to the server: the span of ids (for the
// room, see Room) and the rows, from one snapshot. The span bounds the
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

// The rows the listing made room for, for NoRoom.
size_t roomFor = 0;

// Room in lst and ids for the rows of the snapshot, from the span's
// answer, and nothing of the last listing kept (no copy of it).
bool Room(const PGresult* span, Why& why) {
    lst.count = 0;
    int64_t lowest = 0, highest = 0;
    if (!PQgetisnull(span, 0, 0)) {
        lowest = std::strtoll(PQgetvalue(span, 0, 0), nullptr, 10);
        highest = std::strtoll(PQgetvalue(span, 0, 1), nullptr, 10);
    }
    size_t n = 0;
    if (PQgetisnull(span, 0, 2)) {
        uint64_t all = static_cast<uint64_t>(highest) - static_cast<uint64_t>(lowest) + 1;
        n = all < SIZE_MAX ? static_cast<size_t>(all) : SIZE_MAX;
    } else {
        n = std::strtoull(PQgetvalue(span, 0, 2), nullptr, 10);
    }
    roomFor = n;
    if (!lst.Reserve(n) || !ids.Reserve(n, lowest, highest)) {
        why.text = NoRoom(n);
        return false;
    }
    return true;
}

// The COPY's rows into lst and ids. False and why when they cannot be had.
bool Rows(Why& why, Progress progress) {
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
        if (bytes == kCopyEnd || bytes.empty()) {
            PQfreemem(row);
            continue;
        }
        // The snapshot holds no more rows than Room made room for, and
        // no other ids.
        int64_t id;
        bool exact;
        if (ok && (lst.count == lst.room ||
                   !ReadCopyRow(bytes.data(), bytes.size(), true, id, lst.items[lst.count], exact) ||
                   !ids.Append(id))) {
            ok = false;
            if (ids.noMemory)
                why.text = NoRoom(roomFor);
            else
                why.text = "сервер прислал строку таблицы, которую программа не понимает";
        }
        if (ok && ++lst.count % 16384 == 0 && progress) progress(lst.count, 0);
        PQfreemem(row);
    }
    return ok;
}

// Reads the rest of a COPY's rows and lets them go, each in libpq's own
// buffer. False when the answer stopped coming (the connection given up).
bool Drain() {
    for (;;) {
        char* row = nullptr;
        int len = PQgetCopyData(db, &row, 1);
        if (row) PQfreemem(row);
        if (len > 0) continue;
        if (len < 0) return true;
        if (!AwaitInput(kAnswerMs)) return false;
    }
}

// The listing, once, on the connection as it is. Its statements are the
// program's own text, with no value from outside, so they go as one
// simple query: one flight, whose results come one after another.
bool List(Why& why, Progress progress, bool unlimited) {
    std::string sql = ListingSql(unlimited);
    if (!PQsendQuery(db, sql.c_str())) {
        why.text = Failure(nullptr);
        return false;
    }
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
            if (ok && !spanned) ok = Room(r.r, why);
            spanned = true;
            break;
        case PGRES_COPY_OUT:
            if (!ok || !spanned) {
                if (ok) why.text = kStrange;
                ok = false;  // nothing to read into: the rows are let go
                if (!Drain()) {
                    if (Broken()) return false;
                }
            } else if (!Rows(why, progress)) {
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

bool Inventory(Why& why, Progress progress, bool unlimited) {
    CopyWritten();
    remembered = false;
    bool ok = List(why, progress, unlimited);
    if (!ok) lst.count = 0;  // no number typed now may name a stale record
    return ok;
}

struct Database final : Store {
    bool Refresh(Why& why) override {
        why = {};
        if (offline && !Back(why)) return FromCopy(why);
        // Tried until the retry time is over, as a change is: after a
        // switch-over the primary may take some seconds to be there.
        Clock::time_point start = Clock::now();
        bool told = false;
        for (int attempt = 1;; ++attempt) {
            if (Tells(attempt, start)) {
                retrying(attempt, Seconds(start), retrySeconds);
                told = true;
            }
            why = {};
            // The changes kept at the counter first, so that the listing
            // shows them made; a link lost there is tried again too.
            bool reached = Reach(why);
            size_t left = 0;
            if (reached) {
                left = SendPending();
                reached = Reach(why);
            }
            // A pooler with no server connection free is not asked again.
            if (!reached && PoolerFull()) {
                if (told) retrying(0, Seconds(start), retrySeconds);
                return false;
            }
            if (reached) {
                bool ok = Inventory(why, nullptr, false);
                // A server's refusal is final; only a lost link is tried again.
                // A pooler with no server connection free is not asked again.
                if (ok || !Broken() || PoolerFull()) {
                    if (told) retrying(0, Seconds(start), retrySeconds);
                    // A listing with changes of this counter's still kept
                    // would count them twice, once sent.
                    if (ok && left == 0) Remember();
                    return ok;
                }
            }
            if (attempt > 1 && Seconds(start) >= retrySeconds) break;
            if (attempt > 1) Pause(1000);
        }
        if (told) retrying(0, Seconds(start), retrySeconds);
        GoOffline(why, false);
        return FromCopy(why);
    }

    bool CanChange(bool again, Why& why) override {
        why = {};
        if (!offline || (again && Back(why))) return true;
        why.text += (why.text.empty() ? "" : "; ") + std::string(kOnlyRentals);
        return false;
    }

    bool Offline(int64_t& since) override {
        since = listedAt;
        return offline;
    }

    Change Add(const Texnika& t, Why& why) override {
        Pending p;
        p.kind = Kind::Add;
        p.fields = t;
        return Made(p, why);
    }

    Change Rent(size_t pos, int32_t count, Why& why) override {
        // The server adds, within its own 32-bit range: two counters
        // renting the same appliance at once both count.
        Pending p;
        p.kind = Kind::Rent;
        p.record = ids[pos];
        p.count = count;
        p.fields = lst[pos];
        // Without the server, the copy's count with this counter's own
        // rentals is what the sum is checked against.
        int64_t sum = int64_t{lst[pos].CountRent} + count;
        if (offline && (sum > INT32_MAX || sum < INT32_MIN)) return Change::Overflow;
        Change c = Made(p, why);
        CopyWritten();
        // The copy counts the rental too, should the link go down before
        // the next listing; the server's sum is in range, so is the copy's
        // but where another counter has rented since, which the next
        // listing tells.
        if (c == Change::Saved && remembered && sum >= INT32_MIN && sum <= INT32_MAX) {
            lst[pos].CountRent = static_cast<int32_t>(sum);
            Remember();
        }
        return c;
    }

    Change Delete(size_t pos, Why& why) override {
        Pending p;
        p.kind = Kind::Delete;
        p.record = ids[pos];
        p.fields = lst[pos];
        return Made(p, why);
    }

    Change Edit(size_t pos, const Texnika& t, Why& why) override {
        Pending p;
        p.kind = Kind::Edit;
        p.record = ids[pos];
        p.fields = t;
        p.hasListed = true;
        p.listed = lst[pos];
        return Made(p, why);
    }

    bool News(std::string& line) override {
        if (news.empty()) return false;
        line = news.front();
        news.erase(news.begin());
        return true;
    }
};

Database database;

}  // namespace

Store* DatabaseStore() { return &database; }

void UseCounter(const std::string& name) { counter = name; }

const std::string& CounterName() { return counter; }

void UseRetryTime(int seconds) { retrySeconds = seconds; }

void OnRetry(Retrying r) {
    operatorLine = r;
    retrying = r ? Tell : nullptr;
    WhileWaiting(r ? RetryTick : nullptr);
}

void OnWaiting(Waiting w) { waiting = w; }

bool UseInventory(const std::string& inventory, Why& why) {
    std::string path, words;
    inventoryId = inventory;
    target = Target();
    int err = CacheFile(target, false, path, &words);
    if (err == 0) cachePath = path;
    // Without a home folder there is nowhere to keep changes: the program
    // works, and says so should one need keeping. A folder that is not
    // the user's own is not used at all, and that is said at once.
    if (err == 0) err = PendingFile(inventory, false, path, &words);
    if (err == kNotPrivate) Distrust(words);
    if (err) return true;
    pendingPath = path;
    // The file is looked at once, under its lock: what is damaged in it
    // is kept aside and told, a file of the earlier version written in
    // this one. Another copy holding the lock meanwhile reads it itself.
    intptr_t lock = 0;
    err = Locked(lock, false);
    if (err == kNotPrivate) return true;
    std::vector<Pending> list;
    if (err == 0) {
        err = LoadKept(list);
        UnlockPending(lock);
    } else {
        Damage d;
        err = LoadPending(pendingPath, list, &d);
    }
    // Not the user's own: told, and the program goes on without it.
    if (err == kNotPrivate || (err && pendingPath.empty())) return true;
    if ((why.err = err)) {
        why.text = path;
        pendingPath.clear();
        return false;
    }
    return true;
}

size_t SendPending() {
    sendingElsewhere = false;
    unsent.clear();
    // Mostly there are none, and then no lock is taken.
    std::vector<Pending> list;
    Damage damage;
    if (pendingPath.empty() || LoadPending(pendingPath, list, &damage) != 0 || (list.empty() && !damage.Any()))
        return 0;
    intptr_t lock = 0;
    if (int err = Locked(lock)) {
        if (err == kNotPrivate) return 0;  // told: nothing of it is sent
        sendingElsewhere = err == EWOULDBLOCK;  // another copy is sending them
        if (!sendingElsewhere) unsent = std::strerror(err);
        return list.size();
    }
    size_t sent = 0, before = 0;
    size_t first = news.size();  // where the count of those sent goes, before what failed
    if (LoadKept(list) == 0) {
        std::vector<std::pair<size_t, Outcome>> done;
        // A flight undone for a passing cause (a deadlock) is sent again
        // at once, a few times; one whose failed change was settled, at
        // once without it.
        for (int undone = 0; !list.empty() && undone < 3;) {
            Why why;
            SendBatch(list, list.size() < kBatch ? list.size() : kBatch, done, why);
            if (done.empty()) {
                unsent = why.text;
                if (Broken()) break;
                ++undone;
                continue;
            }
            bool strange = false;
            for (auto [i, o] : done) {
                if (o == Outcome::Made) {
                    ++sent;
                    continue;
                }
                if (o == Outcome::MadeBefore) {
                    ++before;
                    continue;
                }
                if (o == Outcome::Strange) {
                    strange = true;
                    continue;
                }
                std::string reason = o == Outcome::Gone       ? "запись удалена или изменена на другом рабочем месте"
                                     : o == Outcome::Overflow ? "количество вышло бы за допустимые пределы"
                                                              : why.text;
                news.push_back("Не выполнено изменение, сохранённое на этом рабочем месте (" + Described(list[i]) +
                               "): " + reason);
            }
            // The answered changes leave the file at once, a flight at a
            // time: after a crash none is sent again that need not be, and
            // one sent again is made once all the same. One whose answer
            // was not understood stays, and the sending ends here.
            for (size_t k = done.size(); k-- > 0;)
                if (done[k].second != Outcome::Strange)
                    list.erase(list.begin() + static_cast<long>(done[k].first));
            if (SavePending(pendingPath, list) != 0) break;
            if (strange) {
                unsent = kStrange;
                news.push_back("Изменения, сохранённые на этом рабочем месте, не переданы на сервер: " +
                               std::string(kStrange));
                break;
            }
        }
    }
    UnlockPending(lock);
    std::string count = "Передано на сервер изменений, сохранённых на этом рабочем месте: " + std::to_string(sent);
    if (before)
        count += " (ещё " + std::to_string(before) + (before == 1 ? " уже было сделано" : " уже были сделаны") +
                 " раньше)";
    if (sent == 0 && before)
        count = "Изменения, сохранённые на этом рабочем месте, уже были сделаны на сервере раньше: " +
                std::to_string(before);
    if (sent || before) news.insert(news.begin() + static_cast<long>(first), count);
    return list.size();
}

bool ReadInventory(Why& why, Progress progress) {
    if (!Reach(why)) return false;
    return Inventory(why, progress, true);
}

bool StartOffline(const std::string& words, int64_t& since, Why& why) {
    why = {};
    target = Target();
    std::string path, inventory;
    int64_t at = 0;
    int err = 0;
    std::string folderWords;
    if (int e = CacheFile(target, false, path, &folderWords)) {
        if (e == kNotPrivate) why.text = "файлы этого рабочего места не используются: " + folderWords;
        return false;
    }
    cachePath = path;
    Cached c = LoadCache(path, target, inventory, at, lst, ids, err);
    if (c != Cached::Ok) {
        if (c != Cached::None) why.text = Unusable(c, err);
        return false;
    }
    Why kept;
    if (!UseInventory(inventory, kept) || !foreignWords.empty()) {
        if (!foreignWords.empty()) {
            why.text = "файлы этого рабочего места не используются: " + foreignWords;
            return false;
        }
        why.text = "изменения, сохранённые на этом рабочем месте для отправки, не прочитаны (" + kept.text + "): " +
                   (kept.err == EILSEQ ? "файл повреждён или записан другой программой" : ReasonText(kept.err));
        return false;
    }
    if (int e = HoldOffline()) {
        why.text = e == EWOULDBLOCK ? "без связи с сервером на этом рабочем месте уже работает другая копия программы"
                                    : ReasonText(e);
        return false;
    }
    looked = false;
    offline = true;
    since = listedAt = at;
    news.push_back((ReadOnlyAlone() ? "Сервер базы данных доступен только для чтения (резервный) ("
                                    : "Нет связи с сервером базы данных (") +
                   Server() + "): " + words);
    return true;
}
