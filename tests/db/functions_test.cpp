// The change functions on the server, as the counters call them and as
// a dishonest one would: a try sent again while an earlier try of the
// same change is still open waits for it and then finds it made, whatever
// it would have met otherwise; a lock held elsewhere is refused in
// seconds; temporary tables left on a pooled connection stand in for
// nothing; and ids at the ends of bigint are listed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "dbtest.h"
#include "pooler.h"

namespace {

// A login role of the test's own with a counter's rights, given by the
// program's --grant.
std::string Counter(FreshDb& db, const std::string& what, const std::string& rest = "") {
    static int made = 0;
    std::string name = what + "_" + std::to_string(getpid()) + "_" + std::to_string(++made);
    Query(Admin(), "DROP ROLE IF EXISTS " + name);
    Query(Admin(), "CREATE ROLE " + name + " LOGIN " + rest);
    RunResult r = GrantWithProgram(db, name);
    EXPECT_EQ(0, r.status) << r.out;
    return name;
}

// Waits until the server process of c waits for a lock; false when it
// does not within 10 s.
bool AwaitLockWait(FreshDb& db, PGconn* c) {
    std::string pid = std::to_string(PQbackendPID(c));
    for (int waited = 0; waited < 10000; waited += 20) {
        std::vector<Row> r = Query(db.conn(), "SELECT wait_event_type FROM pg_stat_activity WHERE pid = $1", {pid});
        if (!r.empty() && r[0][0] == "Lock") return true;
        Sleep(20);
    }
    return false;
}

// The rows of the answer to what was sent on c, or, in err, the
// server's SQLSTATE and words.
std::vector<Row> Answer(PGconn* c, std::string& err) {
    std::vector<Row> rows;
    err.clear();
    for (PGresult* r; (r = PQgetResult(c));) {
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
            for (int i = 0; i < PQntuples(r); ++i) {
                Row row;
                for (int j = 0; j < PQnfields(r); ++j) row.push_back(PQgetvalue(r, i, j));
                rows.push_back(row);
            }
        } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
            const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
            err = std::string(state ? state : "?") + " " + PQresultErrorMessage(r);
        }
        PQclear(r);
    }
    return rows;
}

const std::string kChange = "7d3e1f20-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const std::vector<Row> kMade = {{"1", "f"}};
const std::vector<Row> kMadeBefore = {{"0", "t"}};

// The first try of each kind of change made in a transaction that stays
// open (as one whose commit waits for a synchronous standby), and a
// second try of it sent meanwhile from another connection: the second
// waits, and once the first commits it says made before, never "record
// gone" nor a count out of range, and the table holds the change once.
TEST(Functions, ATrySentAgainWhileTheFirstIsOpenFindsItMadeOnceItCommits) {
    SKIP_WITHOUT_SERVER();
    const struct {
        const char* what;
        std::string call;
        std::string check;  // on the table afterwards
        std::string want;
    } cases[] = {
        {"a delete", "change_delete('" + kChange + "', 'K1', 1, 'Холодильник', 'Россия', 2015, 'Атлант', 'ХМ-4010')", "SELECT count(*) FROM texnika", "1"},
        {"an edit", "change_edit('" + kChange + "', 'K1', 1, 'Fen', 'Kitai', 2001, 'Vitek', 'VT', true, "
         "'Холодильник', 'Россия', 2015, 'Атлант', 'ХМ-4010')",
         "SELECT string_agg(name, ',' ORDER BY id) FROM texnika", "Пылесос,Fen"},
        {"a rental at the count's limit", "change_rent('" + kChange + "', 'K1', 1, 5, 'Холодильник', 'Россия', 2015, 'Атлант', 'ХМ-4010')",
         "SELECT count_rent FROM texnika WHERE id = 1", "2147483645"},
        {"an add", "change_add('" + kChange + "', 'K1', 'Fen', 'Kitai', 2001, 'Vitek', 'VT')",
         "SELECT count(*) FROM texnika", "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshDb db;
        ASSERT_TRUE(Prepare(db, kTwo));
        Query(db.conn(), "UPDATE texnika SET count_rent = 2147483640 WHERE id = 1");
        const std::string kassa = Counter(db, "kassa");
        Conn first = Connect(Conninfo(db.name(), kassa)), second = Connect(Conninfo(db.name(), kassa));
        ASSERT_TRUE(first && second);
        const std::string call = "SELECT made, earlier FROM " + c.call;
        EXPECT_EQ("", TryExec(first.get(), "BEGIN"));
        EXPECT_EQ(kMade, Query(first.get(), call));
        ASSERT_EQ(1, PQsendQuery(second.get(), call.c_str()));
        ASSERT_TRUE(AwaitLockWait(db, second.get()));
        EXPECT_EQ("", TryExec(first.get(), "COMMIT"));
        std::string err;
        EXPECT_EQ(kMadeBefore, Answer(second.get(), err));
        EXPECT_EQ("", err);
        EXPECT_EQ(c.want, Value(db.conn(), c.check));
        EXPECT_EQ("1", Value(db.conn(), "SELECT count(*) FROM journal WHERE change = $1", {kChange}));
    }
}

// The same where the first try is committed and its commit waits for a
// synchronous standby that is not there, as when a counter's answer is
// lost in such a wait: the second try waits behind it, and once the
// standby is not asked for any more and the first commit ends, finds
// it made.
TEST(Functions, ATrySentAgainWhileTheFirstCommitWaitsForAStandbyFindsItMade) {
    SKIP_WITHOUT_SERVER();
    OwnServer own;
    ASSERT_TRUE(own.up());
    const struct {
        const char* what;
        std::string call, check, want;
    } cases[] = {
        {"a delete", "change_delete('" + kChange + "', 'K1', 1, 'Холодильник', 'Россия', 2015, 'Атлант', 'ХМ-4010')", "SELECT count(*) FROM texnika", "1"},
        {"a rental at the count's limit", "change_rent('" + kChange + "', 'K1', 1, 5, 'Холодильник', 'Россия', 2015, 'Атлант', 'ХМ-4010')",
         "SELECT count_rent FROM texnika WHERE id = 1", "2147483645"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshDb db(&own.server());
        ASSERT_TRUE(Prepare(db, kTwo));
        Query(db.conn(), "UPDATE texnika SET count_rent = 2147483640 WHERE id = 1");
        HoldCommits(db, true);
        Conn first = Connect(db.conninfo()), second = Connect(db.conninfo());
        ASSERT_TRUE(first && second);
        const std::string call = "SELECT made, earlier FROM " + c.call;
        ASSERT_EQ(1, PQsendQuery(first.get(), call.c_str()));
        std::string pid = std::to_string(PQbackendPID(first.get()));
        bool waits = false;
        for (int i = 0; i < 500 && !waits; ++i, Sleep(20))
            waits = Value(db.conn(), "SELECT wait_event = 'SyncRep' FROM pg_stat_activity WHERE pid = $1", {pid}) == "t";
        ASSERT_TRUE(waits);
        ASSERT_EQ(1, PQsendQuery(second.get(), call.c_str()));
        ASSERT_TRUE(AwaitLockWait(db, second.get()));
        HoldCommits(db, false);
        std::string err;
        EXPECT_EQ(kMade, Answer(first.get(), err));
        EXPECT_EQ("", err);
        EXPECT_EQ(kMadeBefore, Answer(second.get(), err));
        EXPECT_EQ("", err);
        EXPECT_EQ(c.want, Value(db.conn(), c.check));
        EXPECT_EQ("1", Value(db.conn(), "SELECT count(*) FROM journal WHERE change = $1", {kChange}));
    }
}

// Under REPEATABLE READ the second try's snapshot is older than the
// first one's commit: it is refused as a serialization failure, which
// the counter sends again, and the next try finds it made.
TEST(Functions, UnderRepeatableReadATryThatWaitedIsToldToTryAgain) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    const std::string kassa = Counter(db, "kassa");
    Conn first = Connect(Conninfo(db.name(), kassa)), second = Connect(Conninfo(db.name(), kassa));
    ASSERT_TRUE(first && second);
    EXPECT_EQ("", TryExec(second.get(), "SET default_transaction_isolation = 'repeatable read'"));
    const std::string call = "SELECT made, earlier FROM change_delete('" + kChange + "', 'K1', 2, 'Пылесос', 'Германия', 1999, 'Bosch', 'BGL3')";
    EXPECT_EQ("", TryExec(first.get(), "BEGIN"));
    EXPECT_EQ(kMade, Query(first.get(), call));
    ASSERT_EQ(1, PQsendQuery(second.get(), call.c_str()));
    ASSERT_TRUE(AwaitLockWait(db, second.get()));
    EXPECT_EQ("", TryExec(first.get(), "COMMIT"));
    std::string err;
    EXPECT_TRUE(Answer(second.get(), err).empty());
    EXPECT_TRUE(err.starts_with("40001 ")) << err;
    EXPECT_EQ(kMadeBefore, Query(second.get(), call));
    EXPECT_EQ(1u, db.Rows().size());
}

// A journal key taken by a try that takes no advisory lock (an older
// program's, or a row put in by hand) and committed while this try
// waits on it: made before, and this try's rental undone.
TEST(Functions, AJournalKeyTakenByAnOlderTryIsMadeBeforeAndNothingIsAdded) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    const std::string kassa = Counter(db, "kassa");
    Conn second = Connect(Conninfo(db.name(), kassa));
    ASSERT_TRUE(second);
    EXPECT_EQ("", TryExec(db.conn(), "BEGIN"));
    EXPECT_EQ("", TryExec(db.conn(), "INSERT INTO journal (change, counter, kind, record, quantity) "
                                     "VALUES ('" + kChange + "', 'K1', 'rent', 1, 5)"));
    const std::string call = "SELECT made, earlier FROM change_rent('" + kChange + "', 'K1', 1, 5, 'Холодильник', 'Россия', 2015, 'Атлант', 'ХМ-4010')";
    ASSERT_EQ(1, PQsendQuery(second.get(), call.c_str()));
    Conn watch = Connect(db.conninfo());
    std::string pid = std::to_string(PQbackendPID(second.get()));
    bool waits = false;
    for (int i = 0; i < 500 && !waits; ++i, Sleep(20))
        waits = Value(watch.get(), "SELECT wait_event_type = 'Lock' FROM pg_stat_activity WHERE pid = $1", {pid}) == "t";
    ASSERT_TRUE(waits);
    EXPECT_EQ("", TryExec(db.conn(), "COMMIT"));
    std::string err;
    EXPECT_EQ(kMadeBefore, Answer(second.get(), err));
    EXPECT_EQ("", err);
    EXPECT_EQ(3, db.Rows()[0].count);
}

// A lock on a record held by another session (the owner's, or an
// import's) is waited for as long as the session's lock_timeout says
// (here the database's, as a shop may set it), then refused as data in
// use; the same change's earlier try is waited for whatever it says.
TEST(Functions, ALockHeldElsewhereIsRefusedWithinSeconds) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    Query(db.conn(), "ALTER DATABASE " + db.name() + " SET lock_timeout = '2s'");
    const std::string kassa = Counter(db, "kassa");
    Conn counter = Connect(Conninfo(db.name(), kassa));
    ASSERT_TRUE(counter);
    EXPECT_EQ("", TryExec(db.conn(), "BEGIN"));
    EXPECT_EQ(1u, Query(db.conn(), "SELECT * FROM texnika WHERE id = 1 FOR UPDATE").size());
    auto start = std::chrono::steady_clock::now();
    std::string err = TryExec(counter.get(), "SELECT made, earlier FROM change_rent(gen_random_uuid(), 'K1', 1, 5, "
                                                            "'Холодильник', 'Россия', 2015, 'Атлант', 'ХМ-4010')");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(std::string::npos, err.find("lock timeout")) << err;
    EXPECT_GE(seconds, 1.8);
    EXPECT_LT(seconds, 8.0);
    EXPECT_EQ("", TryExec(db.conn(), "ROLLBACK"));
    EXPECT_EQ(3, db.Rows()[0].count);

    // The program says so, not that the server does not answer, and
    // keeps the rental, which it sends once the lock is gone.
    EXPECT_EQ("", TryExec(db.conn(), "BEGIN"));
    EXPECT_EQ(1u, Query(db.conn(), "SELECT * FROM texnika WHERE id = 1 FOR UPDATE").size());
    TempDir dir;
    RunOptions opt = WithArgs(db.conninfo(kassa), 60000);
    opt.args.insert(opt.args.end(), {"--retry", "0"});
    RunResult r = RunProkat(dir.path, "3 1 5\n", opt);
    EXPECT_EQ("", TryExec(db.conn(), "ROLLBACK"));
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("данные заняты другим подключением к базе данных")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("не отвечает")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(kKeptAtCounter)) << r.out;
    EXPECT_EQ(3, db.Rows()[0].count);
    r = RunProkat(dir.path, "", WithArgs(db.conninfo(kassa)));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + kSentFromCounter(1), r.out);
    EXPECT_EQ(8, db.Rows()[0].count);
}

// The import's function, as a counter's role may call it by hand: parts
// of one file in one transaction, into an empty table only; the same
// import's id in another transaction is made before, and adds nothing.
TEST(Functions, TheImportGoesIntoAnEmptyTableInOneTransactionOnly) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    const std::string kassa = Counter(db, "kassa");
    Conn c = Connect(Conninfo(db.name(), kassa));
    ASSERT_TRUE(c);
    auto call = [](const std::string& id, const std::string& name) {
        return "SELECT present, earlier FROM change_import('" + id + "', 'K1', ARRAY['" + name +
               "'], ARRAY['Kitai'], ARRAY[2001], ARRAY['Vitek'], ARRAY['VT'], ARRAY[7])";
    };
    const std::string other = "7d3e1f20-5a6b-4c7d-8e9f-0a1b2c3d4e60";
    EXPECT_EQ("", TryExec(c.get(), "BEGIN"));
    EXPECT_EQ((std::vector<Row>{{"0", "f"}}), Query(c.get(), call(kChange, "Fen")));
    EXPECT_EQ((std::vector<Row>{{"0", "f"}}), Query(c.get(), call(kChange, "Utyug")));
    EXPECT_EQ("", TryExec(c.get(), "COMMIT"));
    EXPECT_EQ((std::vector<Row>{{"import", "2", kassa}}),
              Query(db.conn(), "SELECT kind, quantity, role FROM journal"));
    for (const auto& [id, want] : {std::pair{kChange, Row{"0", "t"}}, std::pair{other, Row{"2", "f"}}}) {
        SCOPED_TRACE(id);
        EXPECT_EQ((std::vector<Row>{want}), Query(c.get(), call(id, "Chuzhoy")));
    }
    EXPECT_EQ("Fen,Utyug", Value(db.conn(), "SELECT string_agg(name, ',' ORDER BY id) FROM texnika"));
    EXPECT_EQ("1", Value(db.conn(), "SELECT count(*) FROM journal"));
}

// Through PgBouncer with one server connection, a counter's role leaves
// temporary tables named as the program's, and its search path with
// them first, on that connection; the next counter of that role lists
// the real inventory, and its rental reaches the real table and journal.
TEST(Functions, TemporaryTablesLeftOnAPooledConnectionStandInForNothing) {
    SKIP_WITHOUT_SERVER();
    Pooler pooler({"default_pool_size=1", "max_db_connections=1"});
    SKIP_WITHOUT_POOLER(pooler);
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    const std::string kassa = Counter(db, "kassa", "PASSWORD 'tajna42'");
    ASSERT_TRUE(pooler.AddUser(kassa, "tajna42"));
    const std::string through = pooler.Conninfo(db.name(), "user=" + kassa + " password=tajna42");
    {
        Conn attacker = Connect(through);
        ASSERT_TRUE(attacker);
        for (const char* sql :
             {"CREATE TEMP TABLE prokat_schema AS SELECT 99 AS version, gen_random_uuid() AS inventory",
              "CREATE TEMP TABLE texnika (LIKE public.texnika INCLUDING DEFAULTS)",
              "INSERT INTO pg_temp.texnika (id, name, country, year, marka, model, count_rent) "
              "VALUES (1, 'Подмена', 'Нигде', 1, 'Нет', 'Нет', 0)",
              "CREATE TEMP TABLE journal (LIKE public.journal INCLUDING ALL)",
              "SET search_path = pg_temp, public"})
            EXPECT_EQ("", TryExec(attacker.get(), sql)) << sql;
    }
    // They are there for the next client of the pool, and shadow the
    // program's tables for any statement that does not name its schema.
    {
        Conn next = Connect(through);
        ASSERT_TRUE(next);
        EXPECT_EQ("Подмена", Value(next.get(), "SELECT string_agg(name, ',') FROM texnika"));
    }
    TempDir dir;
    RunResult r = RunProkat(dir.path, "2\n3 1 5\n", WithArgs(through));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(kMenu + ListCommand(kTwo) + RentDialogue(kTwo) + kMenu, r.out);
    EXPECT_EQ(WithCount(kTwo, 0, 8), Recs(db.Rows()));
    EXPECT_EQ((std::vector<Row>{{"rent", "1", "5", kassa}}),
              Query(db.conn(), "SELECT kind, record, quantity, role FROM journal"));
    Conn after = Connect(through);
    ASSERT_TRUE(after);
    EXPECT_EQ("0", Value(after.get(), "SELECT count(*) FROM pg_temp.journal"));
    EXPECT_EQ("0", Value(after.get(), "SELECT sum(count_rent) FROM pg_temp.texnika"));
}

// Records with ids at both ends of bigint, beside others: every listing
// shows them all, in id order, and they can be rented.
TEST(Functions, IdsAtTheEndsOfBigintAreListed) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    const Rec low = {"Низ", "Россия", 2001, "Min", "M1", 1}, lowest = {"Дно", "Россия", 2000, "Min", "M0", 0};
    const Rec high = {"Верх", "Китай", 2002, "Max", "M2", 2};
    Query(db.conn(),
          "INSERT INTO texnika (id, name, country, year, marka, model, count_rent) OVERRIDING SYSTEM VALUE VALUES "
          "(-9223372036854775807, 'Низ', 'Россия', 2001, 'Min', 'M1', 1), "
          "(9223372036854775807, 'Верх', 'Китай', 2002, 'Max', 'M2', 2)");
    const std::vector<Rec> four = {low, kTwo[0], kTwo[1], high};
    TempDir dir;
    RunResult r = RunProkat(dir.path, "2\n3 4 5\n2\n", WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status);
    const std::vector<Rec> rented = WithCount(four, 3, 7);
    EXPECT_EQ(kMenu + ListCommand(four) + RentDialogue(four) + kMenu + ListCommand(rented), r.out);
    EXPECT_EQ(rented, Recs(db.Rows()));

    // The lowest id a bigint holds too: the span is then 2^64.
    Query(db.conn(),
          "INSERT INTO texnika (id, name, country, year, marka, model, count_rent) OVERRIDING SYSTEM VALUE VALUES "
          "(-9223372036854775808, 'Дно', 'Россия', 2000, 'Min', 'M0', 0)");
    r = RunProkat(dir.path, "2\n", WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status);
    std::vector<Rec> five = rented;
    five.insert(five.begin(), lowest);
    EXPECT_EQ(kMenu + ListCommand(five), r.out);
}

}  // namespace
