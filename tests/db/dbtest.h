// Helpers of the database mode's tests: a database made ready as a shop's
// would be (also behind the fault proxy), the program's arguments for it,
// its table as the operator's records, a server that never answers, and
// the texts of the database mode.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "harness.h"
#include "proxy.h"
#include "screens.h"
#include "testdb.h"

// The program's arguments for the database, then more.
inline std::vector<std::string> Args(const std::string& conninfo, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"--database", conninfo};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

inline RunOptions WithArgs(const std::string& conninfo, int timeoutMs = 20000) {
    RunOptions opt;
    opt.args = Args(conninfo);
    opt.timeoutMs = timeoutMs;
    return opt;
}

// The program's tables made by the program itself, at a first start on
// the empty database, then recs put in. False, with a failure, when not.
inline bool Prepare(FreshDb& db, const std::vector<Rec>& recs = {}) {
    if (!db.made()) return false;
    TempDir dir;
    RunResult r = RunProkat(dir.path, "", WithArgs(db.conninfo()));
    if (r.status != 0 || !db.HasTable()) {
        ADD_FAILURE() << "the program made no tables: status " << r.status << "\n" << r.out;
        return false;
    }
    db.Seed(Images(recs));
    return true;
}

// A shop's database and a fault proxy in front of the test server, for a
// counter that works in dir through the proxy. Made after
// SKIP_WITHOUT_SERVER.
struct ProxiedShop {
    FreshDb db;
    FaultProxy proxy;
    TempDir dir;
    // Whether the database is made ready, holding recs, and the proxy
    // runs; false, after a failure of the test, when not.
    bool Ready(const std::vector<Rec>& recs) { return Prepare(db, recs) && proxy.up(); }
    // The database's connection string through the proxy.
    std::string conninfo() const { return proxy.Conninfo(db.name()); }
    // The program's arguments for the database through the proxy, then
    // more.
    std::vector<std::string> Args(const std::vector<std::string>& more = {}) const { return ::Args(conninfo(), more); }
};

// A TCP socket listening on 127.0.0.1, at the port the system chose, with
// room for backlog connections not yet taken; -1 when none could be had.
inline int ListenOnLoopback(int backlog, int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A TCP listener on 127.0.0.1 that takes connections into its backlog and
// never answers them: a server that hangs. Its port; -1 when none.
struct SilentServer {
    int fd = -1;
    int port = -1;
    SilentServer() { fd = ListenOnLoopback(16, port); }
    ~SilentServer() {
        if (fd >= 0) close(fd);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
};

// The table as the operator's records, ids left out.
inline std::vector<Rec> Recs(const std::vector<TableRow>& rows) {
    std::vector<Rec> recs;
    for (const TableRow& t : rows) recs.push_back({t.name, t.country, t.year, t.marka, t.model, t.count});
    return recs;
}

inline bool operator==(const Rec& a, const Rec& b) {
    return a.name == b.name && a.country == b.country && a.year == b.year && a.marka == b.marka &&
           a.model == b.model && a.count == b.count;
}

inline std::ostream& operator<<(std::ostream& os, const Rec& r) {
    return os << "{" << r.name << ", " << r.country << ", " << r.year << ", " << r.marka << ", "
              << r.model << ", " << r.count << "}";
}

// How often piece is in text.
inline size_t Count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

inline void Sleep(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// The process id of the program's server process on db that meets the
// condition on pg_stat_activity; empty when there is none within 10 s.
inline std::string AwaitBackend(FreshDb& db, const std::string& condition = "true") {
    for (int waited = 0; waited < 10000; waited += 20) {
        std::vector<Row> r = Query(db.conn(),
                                   "SELECT pid FROM pg_stat_activity WHERE datname = $1 "
                                   "AND application_name LIKE 'prokat:%' AND " + condition,
                                   {db.name()});
        if (!r.empty()) return r[0][0];
        Sleep(20);
    }
    return "";
}

// Whether text is the pieces one after another, each kAny standing for
// any text within one line.
inline const std::string kAny = "\x01*";
inline bool Fits(const std::string& text, const std::vector<std::string>& pieces, size_t at = 0, size_t i = 0) {
    if (i == pieces.size()) return at == text.size();
    if (pieces[i] == kAny) {
        for (size_t end = at;; ++end) {
            if (Fits(text, pieces, end, i + 1)) return true;
            if (end == text.size() || text[end] == '\n') return false;
        }
    }
    if (text.compare(at, pieces[i].size(), pieces[i]) != 0) return false;
    return Fits(text, pieces, at + pieces[i].size(), i + 1);
}

// A single value of a query; empty, with a failure, when there is none.
inline std::string Value(PGconn* c, const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<Row> r = Query(c, sql, params);
    if (r.size() != 1 || r[0].size() != 1) {
        ADD_FAILURE() << sql << ": " << r.size() << " rows";
        return "";
    }
    return r[0][0];
}

// Waits up to ms until the query gives want, on connections made anew
// each time (the server may not take them yet); false when it does not.
inline bool AwaitValue(const std::string& conninfo, const std::string& sql, const std::string& want, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        Conn c(PQconnectdb(conninfo.c_str()));
        if (PQstatus(c.get()) == CONNECTION_OK) {
            PGresult* r = PQexec(c.get(), sql.c_str());
            bool got = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && want == PQgetvalue(r, 0, 0);
            PQclear(r);
            if (got) return true;
        }
        Sleep(50);
    }
    return false;
}

// A synchronous standby that never comes, named on db's server, holds
// every commit back after the server has made it, before the answer (or
// lets them go again).
inline void HoldCommits(FreshDb& db, bool hold) {
    Query(db.conn(), hold ? "ALTER SYSTEM SET synchronous_standby_names = 'nobody'"
                          : "ALTER SYSTEM RESET synchronous_standby_names");
    Query(db.conn(), "SELECT pg_reload_conf()");
    // New connections see it once the server has read it again.
    for (int waited = 0; waited < 10000; waited += 20) {
        Conn probe = Connect(db.conninfo());
        std::vector<Row> r = Query(probe.get(), "SHOW synchronous_standby_names");
        if (!r.empty() && (r[0][0] == "nobody") == hold) return;
        Sleep(20);
    }
    ADD_FAILURE() << "the server did not take synchronous_standby_names";
}

// Two records of a shop, one of them with a negative count.
inline const std::vector<Rec> kTwo = {
    {"Холодильник", "Россия", 2015, "Атлант", "ХМ-4010", 3},
    {"Пылесос", "Германия", 1999, "Bosch", "BGL3", -2},
};

// recs with the record at pos rented count in all.
inline std::vector<Rec> WithCount(std::vector<Rec> recs, size_t pos, int32_t count) {
    recs[pos].count = count;
    return recs;
}

// The rent command's screen up to its quantity's answer.
inline std::string RentDialogue(const std::vector<Rec>& recs) {
    return Listing(recs, kPickLabel) + kRentPrompt + kQuantityPrompt;
}

// On a terminal: the first menu, then the rent command up to its
// quantity's prompt, the first record picked. False, with a failure of
// the test, when a screen did not come.
inline bool RentUpToQuantity(Pty& p) {
    // The line of each screen that comes last, as the terminal shows it.
    auto shows = [&](const std::string& line) {
        if (p.Expect(line + "\r\n", 15000)) return true;
        ADD_FAILURE() << "the terminal did not show " << line << ":\n" << p.Seen();
        return false;
    };
    if (!shows("5 Редактировать данные;")) return false;
    p.Send("3\n");
    if (!shows(kRentPrompt.substr(0, kRentPrompt.size() - 1))) return false;
    p.Send("1\n");
    return shows(kQuantityPrompt.substr(0, kQuantityPrompt.size() - 1));
}

// The database mode's own texts.
inline const std::string kGone =
    "Эта запись удалена или изменена на другом рабочем месте после показа списка: "
    "ничего не изменено\n";
inline const std::string kNotSaved = "Данные не сохранены: ";
inline const std::string kNotWritten = "Изменение не записано\n";
inline const std::string kNoList = "Список не получен: ";
// A change whose answer was lost, sent again: first the line that says
// the program tries again (where output is no terminal, with the default
// minute), then what came of it.
inline const std::string kRetrying = "Нет связи с сервером базы данных: программа пробует снова, до 60 с\n";
inline const std::string kSentAgain =
    "связь с сервером базы данных прерывалась при сохранении, но изменение записано\n";
// A change the server could not be reached for, kept at the counter.
inline const std::string kKeptAtCounter =
    "Изменение сохранено на этом рабочем месте и будет передано на сервер при следующей связи\n";
// A counter that works without its server: the menu's line that says so
// (with the time of the copy of the listing it works from, where it has
// one), the first line of a listing from that copy, and, as pieces for
// Fits, the lines of a time the test cannot know.
inline const std::string kOfflineLine =
    "Нет связи с сервером базы данных, а списка для работы без связи на этом рабочем месте нет: ни выдать "
    "технику, ни изменить записи нельзя; каждая команда снова пробует связаться с сервером\n";
inline const std::vector<std::string> kOfflineSince = {
    "Нет связи с сервером базы данных: работа без связи по списку на ", kAny,
    ", изменения будут переданы позже\n"};
inline std::vector<std::string> FromCopy(const std::vector<Rec>& recs, const std::string& label) {
    return {"\fСписок на ", kAny, ", без изменений других рабочих мест\n" + Listing(recs, label).substr(1)};
}
inline const std::string kBack = "Связь с сервером базы данных восстановлена\n";
// A change whose try is at work on the server after the answer's time,
// waited for (where output is no terminal): its commit waits for a
// standby, or it waits for data another connection holds.
inline const std::string kWaitsForStandby =
    "Сервер базы данных ещё не ответил: изменение ждёт подтверждения резервного сервера; программа ждёт ответа\n";
inline const std::string kWaitsForLock =
    "Сервер базы данных ещё не ответил: изменение ждёт данных, занятых другим подключением; программа ждёт "
    "ответа\n";
// Pieces a after b, for Fits.
inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The state folder of the program that ran in dir: the one the harness
// gives it, or, for the Windows program, %LOCALAPPDATA%\prokat of the
// Wine folder, which all tests share (one file an inventory or database).
inline std::string StateFolderOf(const TempDir& dir) {
    if (!UnderWine()) return dir / ".state/prokat";
    const char* prefix = std::getenv("WINEPREFIX");
    const passwd* user = getpwuid(getuid());
    return (prefix ? std::string(prefix) : ProgramFolder() + "/wine") + "/drive_c/users/" +
           (user ? user->pw_name : "root") + "/AppData/Local/prokat";
}
// The file of changes kept at the counter whose program ran in dir, for
// the inventory of db.
inline std::string KeptFile(const TempDir& dir, FreshDb& db) {
    std::vector<Row> id = Query(db.conn(), "SELECT inventory FROM prokat_schema");
    return StateFolderOf(dir) + "/pending-" + (id.empty() ? std::string("?") : id[0][0]);
}

// The changes kept at the counters whose programs ran in dir, as files
// of its state folder: their locks and the copies of listings left out
// (POSIX).
inline std::vector<std::string> KeptFiles(const TempDir& dir) {
    std::vector<std::string> kept;
    for (const std::string& name : List(dir / ".state/prokat"))
        if (name.starts_with("pending-") && !name.ends_with(".lock") && !name.ends_with(".offline"))
            kept.push_back(name);
    return kept;
}

// Under the menu, once kept changes are sent.
inline std::string kSentFromCounter(size_t n) {
    return "Передано на сервер изменений, сохранённых на этом рабочем месте: " + std::to_string(n) + "\n";
}
// The same, with those the journal showed made before (by an earlier try
// whose answer was lost) counted apart.
inline std::string kSentFromCounter(size_t n, size_t before) {
    if (before == 0) return kSentFromCounter(n);
    return "Передано на сервер изменений, сохранённых на этом рабочем месте: " + std::to_string(n) + " (ещё " +
           std::to_string(before) + (before == 1 ? " уже было сделано" : " уже были сделаны") + " раньше)\n";
}

// The journal's account of the rentals: every record of the table that a
// change made (an 'add', or an 'edit' as its new record) holds, as its
// count, the sum of the journal's 'rent' quantities for its id. Records
// put in otherwise (Seed) have no such history and are left out. A
// failure of the test for each record that disagrees; the number of
// records checked.
inline size_t ExpectJournalAgrees(PGconn* c) {
    std::vector<Row> rows =
        Query(c,
              "SELECT t.id, t.count_rent, "
              "COALESCE((SELECT sum(r.quantity) FROM journal r WHERE r.kind = 'rent' AND r.record = t.id), 0) "
              "FROM texnika t WHERE t.id IN (SELECT record FROM journal WHERE kind = 'add' "
              "UNION SELECT new_record FROM journal WHERE kind = 'edit') ORDER BY t.id");
    for (const Row& r : rows)
        EXPECT_EQ(r[1], r[2]) << "record " << r[0] << ": its count, and the sum of its rentals in the journal";
    return rows.size();
}

// The program run as the tables' owner (the test's superuser, who made
// them) with --grant role, or --grant-report: what it said and its status.
inline RunResult GrantWithProgram(FreshDb& db, const std::string& role, bool report = false) {
    TempDir dir;
    RunOptions opt = WithArgs(db.conninfo());
    opt.args.push_back(report ? "--grant-report" : "--grant");
    opt.args.push_back(role);
    return RunProkat(dir.path, "", opt);
}

// What --grant says it gave a role that had nothing of its own, on the
// tables in schema public.
inline std::string kGrantedCounter(const std::string& role) {
    std::string out;
    for (const char* t : {"journal", "prokat_schema", "texnika"})
        out += "Роли " + role + " выдано: SELECT на таблицу " + t + "\n";
    out += "Роли " + role + " выдано: USAGE на схему public\n";
    for (const char* f : {"change_add", "change_delete", "change_edit", "change_import", "change_rent"})
        out += "Роли " + role + " выдано: EXECUTE на функцию " + f + "\n";
    return out;
}

// What a dishonest counter tries with psql on its own role's connection,
// each in a transaction of its own: the records, the journal, the
// layout, the sequence of ids, locks that would stop the other counters,
// objects that could stand in for the program's, the functions' shared
// helper, and another role's identity. Every one must be refused for
// want of the right, never for another cause.
inline const std::vector<std::string> kAttacks = {
    "UPDATE texnika SET count_rent = 0",
    "INSERT INTO texnika (name, country, year, marka, model) VALUES ('x', 'x', 1, 'x', 'x')",
    "INSERT INTO texnika (id, name, country, year, marka, model) OVERRIDING SYSTEM VALUE "
    "VALUES (999999, 'x', 'x', 1, 'x', 'x')",
    "DELETE FROM texnika",
    "TRUNCATE texnika",
    "INSERT INTO journal (change, at, counter, role, kind, record, quantity) VALUES "
    "(gen_random_uuid(), now() - interval '1 day', 'K2', 'kassa2', 'rent', 1, -5)",
    "UPDATE journal SET counter = 'K2', role = 'kassa2'",
    "DELETE FROM journal",
    "TRUNCATE journal",
    "UPDATE prokat_schema SET version = 2",
    "LOCK TABLE texnika IN EXCLUSIVE MODE",
    "LOCK TABLE journal IN SHARE MODE",
    "SELECT * FROM texnika FOR UPDATE",
    "SELECT * FROM journal FOR SHARE",
    "CREATE TABLE public.texnika2 (a integer)",
    "CREATE FUNCTION public.change_rent(text, text, text, text) RETURNS TABLE (made bigint, earlier boolean) "
    "LANGUAGE sql AS 'SELECT 1::bigint, false'",
    "CREATE TRIGGER t BEFORE INSERT ON journal FOR EACH ROW EXECUTE FUNCTION suppress_redundant_updates_trigger()",
    "ALTER TABLE texnika DROP CONSTRAINT texnika_name_check",
    "SELECT setval(pg_get_serial_sequence('texnika', 'id'), 1)",
    "SELECT change_seen(gen_random_uuid())",
    "SET SESSION AUTHORIZATION prokat",
    "SET ROLE prokat",
};

// Each attack on the connection of role fails for want of the right;
// the tables are as they were.
inline void ExpectAttacksFail(FreshDb& db, const std::string& conninfo) {
    std::vector<Row> before = Query(db.conn(), "SELECT * FROM texnika ORDER BY id");
    size_t journal = Query(db.conn(), "SELECT 1 FROM journal").size();
    Conn counter = Connect(conninfo);
    ASSERT_TRUE(counter);
    for (const std::string& sql : kAttacks) {
        SCOPED_TRACE(sql);
        EXPECT_EQ("", TryExec(counter.get(), "BEGIN"));
        std::string err = TryExec(counter.get(), sql);
        EXPECT_TRUE(err.find("permission denied") != std::string::npos || err.find("must be owner") != std::string::npos)
            << err;
        TryExec(counter.get(), "ROLLBACK");
    }
    EXPECT_EQ(before, Query(db.conn(), "SELECT * FROM texnika ORDER BY id"));
    EXPECT_EQ(journal, Query(db.conn(), "SELECT 1 FROM journal").size());
}
