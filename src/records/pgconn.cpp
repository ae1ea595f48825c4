#include "records/pgconn.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "records/disk.h"
#include "records/host.h"

PGconn* db = nullptr;
bool commitsWaitForStandby = false;
Patience patience = nullptr;

namespace {

// What no one should have to set: a server that does not answer is
// given up after seconds, not minutes, and a dead connection is noticed.
// Each applies only where the shop sets nothing of its own for the key:
// not in the connection string, nor in the service it names, nor in
// libpq's environment variable for it (variable; null for a key that
// has none).
const struct {
    const char* key;
    const char* value;
    const char* variable;
} kDefaults[] = {
    {"connect_timeout", "10", "PGCONNECT_TIMEOUT"},
    {"keepalives", "1", nullptr},
    {"keepalives_idle", "30", nullptr},
    {"keepalives_interval", "10", nullptr},
    {"keepalives_count", "3", nullptr},
    // Sent data that a dead server never acknowledges, too.
    {"tcp_user_timeout", "30000", nullptr},
    // Of a primary and its standbys, the one that takes writes: after a
    // switch-over, connecting again finds the new primary.
    {"target_session_attrs", "read-write", "PGTARGETSESSIONATTRS"},
};

// The bytes of a small text file; false when it cannot be read.
bool ReadText(const std::string& path, std::string& text) {
    Handle h = kNoFile;
    uint64_t size = 0;
    if (path.empty() || OpenRead(path, h, size) != 0) return false;
    // A service file is a few lines: anything bigger is not one.
    bool ok = size <= (1u << 20);
    if (ok) {
        text.assign(static_cast<size_t>(size), '\0');
        size_t got = 0;
        ok = ReadAll(h, text.data(), text.size(), got) == 0;
        text.resize(got);
    }
    (void)Close(h);
    return ok;
}

// The keys that the group [service] of a service file sets, read as
// libpq reads it: lines trimmed of blanks, "#" comments, "key=value".
// False when the file cannot be read or has no such group.
bool ServiceKeys(const std::string& path, const std::string& service, std::vector<std::string>& keys) {
    std::string text;
    if (!ReadText(path, text)) return false;
    bool found = false, in = false;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        while (!line.empty() && std::strchr(" \t\r\f\v", line.front())) line.remove_prefix(1);
        while (!line.empty() && std::strchr(" \t\r\f\v", line.back())) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // The group ends at the next one.
            if (in) break;
            in = line.size() == service.size() + 2 && line.substr(1, service.size()) == service &&
                 line.back() == ']';
            found = found || in;
        } else if (in) {
            size_t eq = line.find('=');
            if (eq != std::string_view::npos) keys.emplace_back(line.substr(0, eq));
        }
    }
    return found;
}

bool Has(const std::vector<std::string>& keys, const char* key) {
    for (const std::string& k : keys)
        if (k == key) return true;
    return false;
}

// Whether libpq's words about a string it cannot parse may quote a piece
// of a password in it: the string has one, as a key or in a URI.
bool MayQuotePassword(const std::string& conninfo) {
    std::string lower;
    for (char c : conninfo) lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return lower.find("password") != std::string::npos ||
           ((lower.starts_with("postgresql://") || lower.starts_with("postgres://")) &&
            lower.find('@') != std::string::npos);
}

// A connection Ask gave up on: in the middle of a statement, no use
// until it is made again.
bool abandoned = false;
// The silence, in milliseconds, after which it was given up; 0 when it
// was not for silence.
int silence = 0;
// The last failure was a pooler's that had no server connection for it.
bool poolerFull = false;
// After a change refused as read-only: the next connection goes to the
// host after that one (the position in the string's list of hosts that
// passFrom names) and takes it as it is, since the server's word at
// connect that it takes writes may be a pooler's, kept from the server's
// role of before (PgBouncer repeats the first server connection's
// in_hot_standby to every client); the change's own answer tells.
bool passing = false;
size_t passFrom = 0;
// The connection is such a one, made with target_session_attrs=any: the
// next one made again asks for what the string asked for, wanted.
bool passed = false;
std::string wanted;

// The items of a comma-separated list.
std::vector<std::string> Items(const char* list) {
    std::vector<std::string> items;
    std::string_view rest = list ? list : "";
    for (size_t comma; !rest.empty(); rest.remove_prefix(comma + 1)) {
        comma = rest.find(',');
        items.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
    }
    return items;
}

// The list with the items after position at first, at itself last: from
// 0, "a,b,c" is "b,c,a". A list of one item is as it was.
std::string Rotated(const char* list, size_t at) {
    std::vector<std::string> items = Items(list);
    if (items.size() < 2) return list ? list : "";
    std::string s;
    for (size_t i = 1; i <= items.size(); ++i) s += (s.empty() ? "" : ",") + items[(at + i) % items.size()];
    return s;
}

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
    // What the string sets itself, and the service it names.
    char* error = nullptr;
    PQconninfoOption* given = PQconninfoParse(conninfo.c_str(), &error);
    if (!given) {
        why = !error ? "не хватает памяти" : MayQuotePassword(conninfo) ? "" : OneLine(error);
        PQfreemem(error);
        return Connected::BadString;
    }
    std::vector<std::string> set;
    std::string service;
    for (const PQconninfoOption* o = given; o->keyword; ++o) {
        if (!o->val) continue;
        set.emplace_back(o->keyword);
        if (std::strcmp(o->keyword, "service") == 0) service = o->val;
    }
    PQconninfoFree(given);
    if (const char* named = std::getenv("PGSERVICE"); service.empty() && named) service = named;
    // The system's file only for a service the user's file lacks.
    if (!service.empty() && !ServiceKeys(UserServiceFile(), service, set))
        (void)ServiceKeys(SystemServiceFile(), service, set);

    std::vector<const char*> keys, values;
    for (const auto& d : kDefaults) {
        if (Has(set, d.key) || (d.variable && std::getenv(d.variable))) continue;
        keys.push_back(d.key);
        values.push_back(d.value);
    }
    // The application's name libpq takes where nothing else names one
    // (PGAPPNAME, the string, the service).
    std::string application = "prokat: " + counter;
    keys.push_back("fallback_application_name");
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
    passing = passed = false;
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
    std::string s;
    auto part = [&](const char* name, const char* v) {
        if (v && *v) s += (s.empty() ? "" : ", ") + std::string(name) + " " + v;
    };
    part("сервер", PQhost(db));
    part("порт", PQport(db));
    part("база данных", PQdb(db));
    part("пользователь", PQuser(db));
    return s;
}

std::string PasswordFile() {
    std::string file;
    PQconninfoOption* options = db ? PQconninfo(db) : nullptr;
    for (const PQconninfoOption* o = options; o && o->keyword; ++o)
        if (std::strcmp(o->keyword, "passfile") == 0 && o->val) file = o->val;
    if (options) PQconninfoFree(options);
    Handle h = kNoFile;
    uint64_t size = 0;
    if (file.empty() || OpenRead(file, h, size) != 0) return "";
    (void)Close(h);
    return file;
}

void PassReadOnly() {
    if (!db || passing) return;
    // Its place in the list: its host (or address) and its port, where
    // each host has a port of its own.
    std::vector<std::string> hosts, ports;
    std::string attrs;
    PQconninfoOption* options = PQconninfo(db);
    for (PQconninfoOption* o = options; o && o->keyword; ++o) {
        if (std::strcmp(o->keyword, "host") == 0 && o->val && *o->val) hosts = Items(o->val);
        if (std::strcmp(o->keyword, "hostaddr") == 0 && o->val && *o->val && hosts.empty()) hosts = Items(o->val);
        if (std::strcmp(o->keyword, "port") == 0) ports = Items(o->val);
        if (std::strcmp(o->keyword, "target_session_attrs") == 0 && o->val) attrs = o->val;
    }
    PQconninfoFree(options);
    const char* host = PQhost(db);
    const char* port = PQport(db);
    passFrom = 0;
    for (size_t i = 0; i < hosts.size(); ++i)
        if (host && hosts[i] == host && (ports.size() < 2 || (i < ports.size() && port && ports[i] == port))) {
            passFrom = i;
            break;
        }
    if (!passed) wanted = attrs;
    passing = true;
    GiveUp(false);
}

bool Reconnect(std::string& why, int ms) {
    poolerFull = false;
    if (ms == 0 && !passing && !passed) {
        PQreset(db);
    } else {
        // The same parameters on a connection of its own. With ms, a
        // shorter time limit: libpq keeps the limit for each host in turn
        // only where it connects in one call, and so goes on to the next
        // host (a new primary) past one that does not answer. Its
        // shortest limit is 2 s. Past a read-only host, the hosts after
        // it first, each taken as it is (PassReadOnly); after that, the
        // string's own target_session_attrs again.
        std::vector<std::string> keys, values;
        int hosts = 1;
        PQconninfoOption* options = PQconninfo(db);
        for (PQconninfoOption* o = options; o && o->keyword; ++o) {
            if (!o->val || (ms && std::strcmp(o->keyword, "connect_timeout") == 0)) continue;
            if ((passing || passed) && std::strcmp(o->keyword, "target_session_attrs") == 0) continue;
            const bool list = std::strcmp(o->keyword, "host") == 0 || std::strcmp(o->keyword, "hostaddr") == 0;
            if (list)
                hosts = std::max(hosts, 1 + static_cast<int>(std::count(o->val, o->val + std::strlen(o->val), ',')));
            keys.push_back(o->keyword);
            values.push_back(passing && (list || std::strcmp(o->keyword, "port") == 0) ? Rotated(o->val, passFrom)
                                                                                        : o->val);
        }
        PQconninfoFree(options);
        if (passing || passed) {
            keys.push_back("target_session_attrs");
            values.push_back(passing ? "any" : wanted);
            if (values.back().empty()) {
                keys.pop_back();
                values.pop_back();
            }
        }
        passed = passing;
        passing = false;
        if (ms) {
            keys.push_back("connect_timeout");
            values.push_back(std::to_string(std::max(2, ms / 1000 / hosts)));
        }
        std::vector<const char*> k, v;
        for (size_t i = 0; i < keys.size(); ++i) {
            k.push_back(keys[i].c_str());
            v.push_back(values[i].c_str());
        }
        k.push_back(nullptr);
        v.push_back(nullptr);
        PGconn* fresh = PQconnectdbParams(k.data(), v.data(), 0);
        if (!fresh) {
            why = "не хватает памяти";
            return false;
        }
        PQsetNoticeProcessor(fresh, [](void*, const char*) {}, nullptr);
        PQfinish(db);
        db = fresh;
        for (std::string& value : values) value.assign(value.size(), '\0');  // a password among them
    }
    if (PQstatus(db) == CONNECTION_OK) {
        abandoned = false;
        silence = 0;
        return true;
    }
    why = OneLine(PQerrorMessage(db));
    return false;
}

std::string Target() {
    std::string line;
    PQconninfoOption* options = PQconninfo(db);
    for (PQconninfoOption* o = options; o && o->keyword; ++o)
        for (const char* key : {"host", "hostaddr", "port", "dbname", "user"})
            if (std::strcmp(o->keyword, key) == 0) {
                line += key;
                line += '=';
                line += o->val ? o->val : "";
                line += ' ';
            }
    PQconninfoFree(options);
    return line;
}

bool PasswordRefused() { return PQconnectionUsedPassword(db) && PQstatus(db) != CONNECTION_OK; }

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
    while (got == 0 && patience && patience()) got = AwaitSocket(PQsocket(db), ms);
    if (got == 0) {
        GiveUp(cancel);
        silence = ms;
        return false;
    }
    return got > 0 && PQconsumeInput(db) == 1;
}

AtWork Working(int ms, std::string& waits) {
    waits.clear();
    int pid = db ? PQbackendPID(db) : 0;
    if (pid <= 0) return AtWork::No;
    // The connection's own parameters, with a time limit for this alone.
    std::vector<std::string> keys, values;
    PQconninfoOption* options = PQconninfo(db);
    for (PQconninfoOption* o = options; o && o->keyword; ++o) {
        if (!o->val || std::strcmp(o->keyword, "connect_timeout") == 0) continue;
        keys.push_back(o->keyword);
        values.push_back(o->val);
    }
    PQconninfoFree(options);
    keys.push_back("connect_timeout");
    values.push_back(std::to_string(std::max(2, ms / 1000)));
    std::vector<const char*> k, v;
    for (size_t i = 0; i < keys.size(); ++i) {
        k.push_back(keys[i].c_str());
        v.push_back(values[i].c_str());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    PGconn* probe = PQconnectdbParams(k.data(), v.data(), 0);
    for (std::string& value : values) value.assign(value.size(), '\0');  // a password among them
    if (!probe) return AtWork::Unknown;
    PQsetNoticeProcessor(probe, [](void*, const char*) {}, nullptr);
    AtWork at = AtWork::Unknown;
    std::string id = std::to_string(pid);
    const char* param = id.c_str();
    // The same role sees its own processes' state without further rights.
    if (PQstatus(probe) == CONNECTION_OK &&
        PQsendQueryParams(probe,
                          "SELECT wait_event_type, wait_event FROM pg_stat_activity "
                          "WHERE pid = $1::integer AND state = 'active'",
                          1, nullptr, &param, nullptr, nullptr, 0) == 1) {
        bool answered = true;
        while (answered && PQisBusy(probe))
            answered = AwaitSocket(PQsocket(probe), ms) > 0 && PQconsumeInput(probe) == 1;
        PGresult* r = answered ? PQgetResult(probe) : nullptr;
        if (r && PQresultStatus(r) == PGRES_TUPLES_OK && PQnfields(r) == 2 && PQntuples(r) <= 1) {
            at = PQntuples(r) == 1 ? AtWork::Yes : AtWork::No;
            if (at == AtWork::Yes && !PQgetisnull(r, 0, 0))
                waits = std::string(PQgetvalue(r, 0, 0)) + ":" + PQgetvalue(r, 0, 1);
        }
        PQclear(r);
    }
    PQfinish(probe);
    return at;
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
                // Closed by the other end, the connection may still hold
                // its error (a pooler's refusal, a server's shutdown),
                // which libpq gives without waiting; given up, nothing.
                if (abandoned || PQstatus(db) != CONNECTION_BAD) {
                    PQclear(last);
                    return nullptr;
                }
                break;
            }
        PGresult* r = PQgetResult(db);
        if (!r) return last;
        // After an error the server runs nothing more of the query: what
        // may follow is libpq's word that the connection closed (a
        // pooler's refusal, say, or a server's shutdown), while the
        // error itself says why.
        if (last && PQresultStatus(last) == PGRES_FATAL_ERROR) {
            PQclear(r);
            continue;
        }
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

bool NeverSent(const PGresult* r) {
    // PgBouncer's own error: its SQLSTATE is a protocol violation's, so
    // the words tell it from any other.
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return state && primary && std::strcmp(state, "08P01") == 0 && std::strcmp(primary, "query_wait_timeout") == 0;
}

bool PoolerFull() { return poolerFull; }

std::string Failure(const PGresult* r) {
    poolerFull = NeverSent(r);
    if (poolerFull)
        return "все соединения пула с сервером базы данных заняты: запрос не дождался свободного (" +
               ServerWords(r) + ")";
    if (!r && silence)
        return "сервер базы данных не отвечает (нет ответа " + std::to_string(silence / 1000) + " с)";
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    std::string code = state ? state : "";
    const char* words = "ошибка сервера базы данных";
    // A server that shuts down (or an administrator who ends the session)
    // closes the connection after saying so: said before the broken
    // connection that follows.
    if (code.starts_with("57P"))
        words = "сервер базы данных останавливается или недоступен";
    else if (Broken() || code.starts_with("08"))
        words = "связь с сервером базы данных потеряна";
    else if (code == "53100")
        words = "на сервере базы данных нет места на диске";
    else if (code.starts_with("53"))
        words = "серверу базы данных не хватает ресурсов";
    else if (code == "57014")
        words = "сервер базы данных не ответил вовремя";
    else if (code == "55P03")
        words = "данные заняты другим подключением к базе данных";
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
