#include "records/pgconn.h"

#include <cstring>
#include <string>
#include <vector>

#include "records/host.h"

PGconn* db = nullptr;
bool commitsWaitForStandby = false;

namespace {

// What no one should have to set: a server that does not answer is
// given up after seconds, not minutes, and a dead connection is noticed.
// The connection string comes after these and may set its own.
const char* const kDefaults[][2] = {
    {"connect_timeout", "10"},
    {"keepalives", "1"},
    {"keepalives_idle", "30"},
    {"keepalives_interval", "10"},
    {"keepalives_count", "3"},
    // Sent data that a dead server never acknowledges, too.
    {"tcp_user_timeout", "30000"},
    // Of a primary and its standbys, the one that takes writes: after a
    // switch-over, connecting again finds the new primary.
    {"target_session_attrs", "read-write"},
};

// A connection Ask gave up on: in the middle of a statement, no use
// until it is made again.
bool abandoned = false;
// The silence, in milliseconds, after which it was given up; 0 when it
// was not for silence.
int silence = 0;

// The cancel of a statement given up, sent on a connection of its own;
// owned by whoever finishes last (RunFor).
struct CancelJob {
    PGcancel* cancel;
    char error[256];
};

void SendCancel(void* p) {
    auto* job = static_cast<CancelJob*>(p);
    (void)PQcancel(job->cancel, job->error, sizeof job->error);
    PQfreeCancel(job->cancel);
    delete job;
}

// libpq's words on one line: its line breaks and tabs as single blanks.
std::string OneLine(const char* text) {
    std::string s;
    for (const char* p = text ? text : ""; *p; ++p) {
        bool blank = *p == '\n' || *p == '\t' || *p == ' ';
        if (!blank)
            s += *p;
        else if (!s.empty() && s.back() != ' ')
            s += ' ';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

Connected Connect(const std::string& conninfo, const std::string& password, const std::string& counter,
                  std::string& why) {
    std::vector<const char*> keys, values;
    for (const auto& [key, value] : kDefaults) {
        keys.push_back(key);
        values.push_back(value);
    }
    std::string application = "prokat: " + counter;
    keys.push_back("application_name");
    values.push_back(application.c_str());
    keys.push_back("dbname");
    values.push_back(conninfo.c_str());
    // The program's texts and the fields are converted as UTF-8.
    keys.push_back("client_encoding");
    values.push_back("UTF8");
    if (!password.empty()) {
        keys.push_back("password");
        values.push_back(password.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    if (db) PQfinish(db);
    db = PQconnectdbParams(keys.data(), values.data(), 1);
    abandoned = false;
    silence = 0;
    if (!db) {
        why = "не хватает памяти";
        return Connected::Failed;
    }
    // The server's notices (a shutdown, a wait given up) are not the
    // operator's: what they mean comes to the screen as the outcome of
    // the command, in Russian.
    PQsetNoticeProcessor(db, [](void*, const char*) {}, nullptr);
    if (PQstatus(db) == CONNECTION_OK) return Connected::Ok;
    why = OneLine(PQerrorMessage(db));
    if (password.empty() && PQconnectionNeedsPassword(db)) return Connected::NeedsPassword;
    return Connected::Failed;
}

std::string Server() {
    auto part = [](const char* v) { return std::string(v && *v ? v : "?"); };
    return "сервер " + part(PQhost(db)) + ", порт " + part(PQport(db)) + ", база данных " +
           part(PQdb(db)) + ", пользователь " + part(PQuser(db));
}

bool Reconnect(std::string& why) {
    PQreset(db);
    if (PQstatus(db) == CONNECTION_OK) {
        abandoned = false;
        silence = 0;
        return true;
    }
    why = OneLine(PQerrorMessage(db));
    return false;
}

bool Broken() {
    // A connection the server closed while it sat idle (the server
    // stopped, or started again since) fails its next statement, yet
    // libpq may still call it good: reading from it tells.
    return abandoned || PQstatus(db) != CONNECTION_OK || PQconsumeInput(db) == 0;
}

void GiveUp(bool cancel) {
    if (abandoned) return;
    abandoned = true;
    if (!cancel) return;
    // The server may be gone, or silent: PQcancel waits for its answer
    // with no limit, so it is given a few seconds apart from the program.
    if (PGcancel* cancel = PQgetCancel(db)) {
        auto* job = new CancelJob{cancel, {}};
        // Left to finish, or not, on its own, it frees the job itself.
        if (RunFor(SendCancel, job, 3000) < 0) {
            PQfreeCancel(cancel);
            delete job;
        }
    }
}

bool AwaitInput(int ms, bool cancel) {
    if (abandoned) return false;
    int got = AwaitSocket(PQsocket(db), ms);
    if (got == 0) {
        GiveUp(cancel);
        silence = ms;
        return false;
    }
    return got > 0 && PQconsumeInput(db) == 1;
}

PGresult* Ask(const char* sql, int n, const char* const* values, int ms, bool cancel) {
    if (abandoned) return nullptr;
    int sent = n ? PQsendQueryParams(db, sql, n, nullptr, values, nullptr, nullptr, 0)
                 : PQsendQuery(db, sql);
    if (!sent) return PQgetResult(db);  // null: the words are the connection's
    PGresult* last = nullptr;
    for (;;) {
        while (PQisBusy(db))
            if (!AwaitInput(ms, cancel)) {
                PQclear(last);
                return nullptr;
            }
        PGresult* r = PQgetResult(db);
        if (!r) return last;
        ExecStatusType status = PQresultStatus(r);
        PQclear(last);
        last = r;
        if (status == PGRES_COPY_OUT || status == PGRES_COPY_IN) return last;
    }
}

std::string ServerWords(const PGresult* r) {
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return OneLine(primary ? primary : PQerrorMessage(db));
}

std::string Failure(const PGresult* r) {
    if (!r && silence)
        return "сервер базы данных не отвечает (нет ответа " + std::to_string(silence / 1000) + " с)";
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    std::string code = state ? state : "";
    const char* words = "ошибка сервера базы данных";
    if (Broken() || code.starts_with("08"))
        words = "связь с сервером базы данных потеряна";
    else if (code == "53100")
        words = "на сервере базы данных нет места на диске";
    else if (code.starts_with("53"))
        words = "серверу базы данных не хватает ресурсов";
    else if (code == "57014")
        words = "сервер базы данных не ответил вовремя";
    else if (code.starts_with("57P"))
        words = "сервер базы данных останавливается или недоступен";
    else if (code == "42501")
        words = "нет прав доступа к таблицам базы данных";
    else if (code == "25006")
        words = "база данных доступна только для чтения";
    else if (code == "40001" || code == "40P01")
        words = "конфликт с другим рабочим местом";
    else if (code == "42P01" || code == "42703")
        words = "в базе данных нет таблиц программы";
    else if (code == "23514" || code == "23502")
        words = "значение не проходит проверку базы данных";
    return std::string(words) + " (" + ServerWords(r) + ")";
}

bool Run(const char* sql, ExecStatusType ok, std::string& why, Result* keep) {
    // Never waits for ever: the server's own limit on a statement is 30 s.
    Result r(Ask(sql, 0, nullptr, 40000));
    bool good = r.r && r.Status() == ok;
    if (!good) why = Failure(r.r);
    if (keep && good) {
        keep->Reset(r.r);
        r.r = nullptr;
    }
    return good;
}

void Abandon() {
    if (Broken()) return;
    Result done(Ask("ROLLBACK", 0, nullptr, 10000));
}
