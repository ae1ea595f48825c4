// The change protocol: a change's statement, what its answer means, the
// journal's word on it, one send and a flight of sends.
#include "server/protocol.h"

#include <libpq-fe.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/pgconn.h"
#include "server/rows.h"
#include "server/schema.h"
#include "server/shape.h"

const char* const kStrange = kNotUnderstood;

namespace {

using Clock = std::chrono::steady_clock;

int Seconds(Clock::time_point since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count());
}

// A change's statement and its values, bound for libpq.
struct Bound {
    const char* sql = nullptr;
    std::vector<std::string> values;
    std::vector<const char*> pointers;
    int Count() const { return static_cast<int>(pointers.size()); }
};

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
struct Statements {
    std::string schema, rent, add, remove, edit;
    bool built = false;

    // The four statements, made again where the tables' schema is another.
    const Statements& For(const std::string& tables) {
        if (built && schema == tables) return *this;
        built = true;
        schema = tables;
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
        return *this;
    }

    const char* Of(Kind kind) const {
        switch (kind) {
        case Kind::Rent: return rent.c_str();
        case Kind::Add: return add.c_str();
        case Kind::Delete: return remove.c_str();
        case Kind::Edit: return edit.c_str();
        }
        return add.c_str();
    }
};

// The change's statement, with its values in their order.
Bound Statement(const Pending& p, const std::string& counter) {
    static Statements statements;
    Bound b;
    b.sql = statements.For(TablesSchemaSql()).Of(p.kind);
    std::vector<std::string>& v = b.values;
    v = {IdText(p.id), counter};
    auto fields = [&](const Texnika& r) {
        for (std::string s : {FieldString(r.Name, sizeof r.Name), FieldString(r.Country, sizeof r.Country),
                              std::to_string(r.Year), FieldString(r.Marka, sizeof r.Marka),
                              FieldString(r.Model, sizeof r.Model)})
            v.push_back(s);
    };
    if (p.kind != Kind::Add) v.push_back(std::to_string(p.record));
    if (p.kind == Kind::Rent) v.push_back(std::to_string(p.count));
    fields(p.fields);
    if (p.kind == Kind::Edit) {
        v.push_back(p.hasListed ? "t" : "f");
        fields(p.listed);
    }
    for (const std::string& s : v) b.pointers.push_back(s.c_str());
    return b;
}

// Errors of the moment, which the same statement sent again may not
// meet: the connection's, a server that shuts down or is starting,
// a read-only server (a standby, the primary having moved), a time
// limit, a conflict with another transaction.
bool Passing(const std::string& state) {
    return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03" ||
           state == "57014" || state == "25006" || state == "40001" || state == "40P01" ||
           state == "55P03" || state == "53300";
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
Verdict Answered(const PGresult* r, Why& why) {
    if (r && PQresultStatus(r) == PGRES_TUPLES_OK) {
        bool made = false, before = false;
        if (!ChangeAnswer(r, made, before)) {
            why.text = kStrange;
            return Verdict::Strange;
        }
        return made ? Verdict::Made : before ? Verdict::MadeBefore : Verdict::Gone;
    }
    const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    std::string state = s ? s : "";
    const char* constraint = r ? PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME) : nullptr;
    if (state == "23505" && constraint && std::strcmp(constraint, "journal_pkey") == 0)
        return Verdict::Duplicate;
    if (state == "22003") return Verdict::Overflow;
    why.text = Failure(r);
    if (r && PQresultStatus(r) != PGRES_FATAL_ERROR && PQresultStatus(r) != PGRES_NONFATAL_ERROR) {
        why.text = kStrange;
        return Verdict::Strange;
    }
    if (PoolerFull()) return Verdict::NotSent;
    // Sent again to the next host, not to this one.
    if (state == "25006") PassReadOnly();
    if (!r || Broken() || Passing(state)) return Verdict::Lost;
    return Verdict::Refused;
}

// Whether the journal has the change: a statement of its own, with a
// snapshot of its own; the journal named in the tables' schema, which no
// temporary table can stand in for.
std::string InJournal() {
    return "SELECT EXISTS (SELECT 1 FROM " + TablesSchemaSql() + ".journal WHERE change = $1::pg_catalog.uuid)";
}

// What the server process of a try waits for, in the operator's words.
std::string Waits(const std::string& event) {
    if (event == "IPC:SyncRep") return "подтверждения резервного сервера";
    if (event.starts_with("Lock:")) return "данных, занятых другим подключением";
    return "завершения на сервере";
}

}  // namespace

std::string Unreached() {
    return ReadOnlyAlone() ? "сервер базы данных доступен только для чтения (резервный)"
                           : "нет связи с сервером базы данных";
}

bool ReadStandbyFlag(std::string& words) {
    Result r(Ask("SELECT current_setting('synchronous_standby_names') <> '' "
                 "AND current_setting('synchronous_commit') NOT IN ('off', 'local')",
                 0, nullptr, kAnswerMs, false));
    bool shaped = r.Status() == PGRES_TUPLES_OK && PQntuples(r.r) == 1 && PQnfields(r.r) == 1 &&
                  PQftype(r.r, 0) == 16 && !PQgetisnull(r.r, 0, 0);
    SetCommitsWaitForStandby(!shaped || PQgetvalue(r.r, 0, 0)[0] == 't');
    if (shaped || !Broken()) return true;
    words = Failure(r.r);
    return false;
}

bool Reach(Why& why) {
    if (!Broken()) return true;
    std::string words;
    if (Reconnect(words) && ReadStandbyFlag(words)) return true;
    why.text = PoolerFull() ? words : Unreached() + " (" + Server() + "): " + words;
    return false;
}

// An answer that says the change was not made (its record gone, a count
// out of range, a refusal) or was made by another try (its id in the
// journal's key) is not taken at its word: an earlier try of the same
// change may have been open when the statement read the journal, and
// been made once the statement had waited for it, the statement then
// judging by its own, older snapshot. The journal is read again in a new
// statement, once the one that answered has ended, and with it whatever
// lock it waited for: the try that held it has ended too, made or not.
Verdict Protocol::Confirmed(const Pending& p, Verdict o, Why& why) {
    if (o != Verdict::Gone && o != Verdict::Overflow && o != Verdict::Refused && o != Verdict::Duplicate) return o;
    Why asked;
    if (!Reach(asked)) {
        why = asked;
        return Verdict::Lost;
    }
    std::string id = IdText(p.id);
    const char* value = id.c_str();
    Result r(Ask(InJournal().c_str(), 1, &value, kAnswerMs, !CommitsWaitForStandby()));
    if (r.Status() == PGRES_TUPLES_OK && PQntuples(r.r) == 1 && PQnfields(r.r) == 1 && PQftype(r.r, 0) == 16 &&
        !PQgetisnull(r.r, 0, 0)) {
        if (PQgetvalue(r.r, 0, 0)[0] == 't') {
            why = {};
            return Verdict::MadeBefore;
        }
        // Not there after all: the key was another's, or that try was
        // undone; only a try of its own tells.
        if (o != Verdict::Duplicate) return o;
        why.text = Failure(nullptr);
        return Verdict::Lost;
    }
    if (r.r && r.Status() == PGRES_TUPLES_OK) {
        why.text = kStrange;
        return Verdict::Strange;
    }
    // The answer stands where the journal cannot be read for a lasting
    // cause; where the link went, nothing is known.
    if (!r.r || Broken() || Passing(r.State()) || o == Verdict::Duplicate) {
        why.text = Failure(r.r);
        if (!r.r || Broken()) GiveUp(!CommitsWaitForStandby());
        return Verdict::Lost;
    }
    return o;
}

// The patience of a change's answer: where its try's server process is
// at work on it (the commit waits for a synchronous standby, or the
// statement for a lock), the program waits for it, rather than give it
// up and send the change again on another connection, which would only
// wait behind it, one more server process for each try. The change is
// kept at the counter meanwhile, so that it outlives the program.
bool Protocol::AtWorkOnIt() {
    std::string event;
    if (Working(kShortTryMs, event) != AtWork::Yes) return false;
    if (awaited_.what.empty()) awaited_.what = Waits(event);
    if (awaited_.change && !awaited_.kept) awaited_.kept = keep_(*awaited_.change) == 0;
    if (waiting_) waiting_(Seconds(awaited_.since), awaited_.what);
    return true;
}

// Waits with that patience from now on, up to Done.
void Protocol::Await(const Pending* change) {
    awaited_ = {change, Clock::now(), "", false};
    SetPatience([this] { return AtWorkOnIt(); });
}

// The end of such a wait; whether the change was kept meanwhile.
bool Protocol::Done() {
    SetPatience(nullptr);
    if (!awaited_.what.empty() && waiting_) waiting_(-1, awaited_.what);
    bool kept = awaited_.kept;
    awaited_ = {};
    return kept;
}

Tried Protocol::SendOnce(const Pending& p, Why& why) {
    why = {};
    Tried t;
    if (!Reach(why)) {
        t.verdict = PoolerFull() ? Verdict::NotSent : Verdict::Lost;
        return t;
    }
    t.sent = true;
    Bound b = Statement(p, counter_);
    Await(&p);
    Result r(Ask(b.sql, b.Count(), b.pointers.data(), kAnswerMs, !CommitsWaitForStandby()));
    t.kept = Done();
    Verdict o = Answered(r.r, why);
    // Whatever the server was, the next try connects anew: to the
    // primary of the moment, where this one took no writes.
    if (o == Verdict::Lost) GiveUp(!CommitsWaitForStandby());
    t.verdict = Confirmed(p, o, why);
    return t;
}

void Protocol::SendFlight(const std::vector<Pending>& list, size_t n, Settled& out, Why& why) {
    out.clear();
    why = {};
    if (!Reach(why)) return;
    PGconn* db = Connection();
    if (!PQenterPipelineMode(db)) {
        why.text = Failure(nullptr);
        return;
    }
    bool sent = true;
    for (size_t i = 0; sent && i < n; ++i) {
        Bound b = Statement(list[i], counter_);
        sent = PQsendQueryParams(db, b.sql, b.Count(), nullptr, b.pointers.data(), nullptr, nullptr, 0) == 1;
    }
    sent = sent && PQpipelineSync(db) == 1;
    Answers a;
    a.lost = !sent;
    Await(nullptr);
    if (!a.lost) ReadAnswers(n, a, why);
    (void)Done();
    if (a.lost || !PQexitPipelineMode(db)) {
        if (why.text.empty()) why.text = Failure(nullptr);
        GiveUp(!CommitsWaitForStandby());
        return;
    }
    Settle(list, n, a, out, why);
}

void Protocol::ReadAnswers(size_t n, Answers& a, Why& why) {
    PGconn* db = Connection();
    for (bool synced = false; !a.lost && !synced;) {
        while (PQisBusy(db))
            if (!AwaitInput(kAnswerMs, !CommitsWaitForStandby())) {
                a.lost = true;
                return;
            }
        Result r(PQgetResult(db));
        if (!r.r) continue;  // the end of one statement's results
        switch (r.Status()) {
        case PGRES_PIPELINE_SYNC: synced = true; break;
        case PGRES_PIPELINE_ABORTED:
            a.got.push_back(Verdict::Lost);
            a.words.emplace_back();
            break;
        default:
            // An error past the n statements is the commit's own: nothing
            // of the flight was made.
            if (a.got.size() >= n) {
                a.failedAtEnd = true;
                why.text = r.Status() == PGRES_FATAL_ERROR ? Failure(r.r) : kStrange;
                break;
            }
            Why w;
            a.got.push_back(Answered(r.r, w));
            a.words.push_back(w.text);
            break;
        }
        if (Broken()) a.lost = true;
    }
}

void Protocol::Settle(const std::vector<Pending>& list, size_t n, const Answers& a, Settled& out, Why& why) {
    // The statement that failed, if any: the transaction was undone with
    // it, and the ones after it were not run.
    for (size_t i = 0; i < a.got.size(); ++i) {
        Verdict o = a.got[i];
        if (o == Verdict::Made || o == Verdict::MadeBefore || o == Verdict::Gone || o == Verdict::Strange) continue;
        why.text = a.words[i];
        if (o == Verdict::Lost || o == Verdict::NotSent) return;
        o = Confirmed(list[i], o, why);
        if (o != Verdict::Lost) out.emplace_back(i, o);
        return;
    }
    if (a.failedAtEnd) return;
    if (a.got.size() != n) {
        // Fewer answers than statements, and no error: nothing is known.
        why.text = kStrange;
        GiveUp(!CommitsWaitForStandby());
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        Verdict o = a.got[i];
        if (o == Verdict::Gone) {
            Why w;
            o = Confirmed(list[i], o, w);
            if (o == Verdict::Lost) return;  // the rest are told the next time, found made
        }
        out.emplace_back(i, o);
    }
}
