// Counters through a real PgBouncer in transaction pooling mode, with its
// own defaults: every command, the import and the export; no session
// state left on a server connection that the next counter gets; a
// statement given up cancelled on the server through the pooler; the
// pooler's wait for a server connection running out; and many real
// copies of the program renting through the pool while it is reloaded,
// restarted, and its server connections are ended, each rental counted
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbtest.h"
#include "pooler.h"

namespace {

const Rec kFen = {"Fen", "Kitai", 2001, "Vitek", "VT", 0};

// The tables made by the program's first start through the pooler, then
// recs put in.
bool PrepareThrough(const Pooler& pooler, FreshDb& db, const std::vector<Rec>& recs) {
    TempDir dir;
    RunResult r = RunProkat(dir.path, "", WithArgs(pooler.Conninfo(db.name())));
    if (r.status != 0 || r.out != kLost + kMenu || !db.HasTable()) {
        ADD_FAILURE() << "no tables made through the pooler: status " << r.status << "\n" << r.out;
        return false;
    }
    db.Seed(Images(recs));
    return true;
}

TEST(Pooler, EveryCommandTheImportAndTheExportWorkAndLeaveNoSessionState) {
    SKIP_WITHOUT_SERVER();
    // One server connection for every client: whatever a transaction
    // left on it, the next one finds.
    Pooler pooler({"default_pool_size=1"});
    SKIP_WITHOUT_POOLER(pooler);
    FreshDb db;
    ASSERT_TRUE(db.made());
    ASSERT_TRUE(PrepareThrough(pooler, db, kTwo));

    std::vector<Rec> rented = WithCount(kTwo, 0, 8);
    std::vector<Rec> added = {rented[0], rented[1], kFen};
    std::vector<Rec> deleted = {added[0], added[2]};
    std::vector<Rec> edited = {deleted[1], kFen};
    TempDir dir;
    RunOptions opt = WithArgs(pooler.Conninfo(db.name()));
    opt.args.insert(opt.args.end(), {"--counter", "K1"});
    RunResult r = RunProkat(dir.path, "3 1 5\n1 Fen Kitai Vitek VT 2001\n4 2\n5 1 Fen Kitai Vitek VT 2001\n2\n", opt);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + RentDialogue(kTwo) + kMenu + kAddPrompts + kMenu + Listing(added, kPickLabel) +
                  kDeletePrompt + "\f" + kMenu + Listing(deleted, kPickLabel) + kEditPrompt + kAddPrompts +
                  kMenu + kMenu + ListCommand(edited),
              r.out);
    EXPECT_EQ(edited, Recs(db.Rows()));
    EXPECT_EQ((std::vector<Row>{{"rent", "K1"}, {"add", "K1"}, {"delete", "K1"}, {"edit", "K1"}}),
              Query(db.conn(), "SELECT kind, counter FROM journal ORDER BY at, kind DESC"));
    EXPECT_EQ(2u, ExpectJournalAgrees(db.conn()));  // the added record and the edit's

    // The export, and the import of its file into another database, both
    // through the pooler.
    RunOptions out = WithArgs(pooler.Conninfo(db.name()), 60000);
    out.args.insert(out.args.end(), {"--export", "copy.txt"});
    r = RunProkat(dir.path, "", out);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(db.Image(), ReadFile(dir / "copy.txt"));
    FreshDb other;
    ASSERT_TRUE(other.made());
    RunOptions in = WithArgs(pooler.Conninfo(other.name()), 60000);
    in.args.insert(in.args.end(), {"--import", "copy.txt"});
    r = RunProkat(dir.path, "", in);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(edited, Recs(other.Rows()));
    EXPECT_EQ((std::vector<Row>{{"import", "2"}}), Query(other.conn(), "SELECT kind, quantity FROM journal"));

    // The one server connection that served all of it, asked through the
    // pooler: no setting of the program's outlived its transaction, and
    // nothing else of a session is there. (Connect would set a time
    // limit of its own on it.)
    Conn c(PQconnectdb(pooler.Conninfo(db.name()).c_str()));
    ASSERT_EQ(CONNECTION_OK, PQstatus(c.get())) << PQerrorMessage(c.get());
    EXPECT_EQ((std::vector<Row>{{"0", "0", "0", "0"}}),
              Query(c.get(),
                    "SELECT current_setting('statement_timeout'), "
                    "(SELECT count(*) FROM pg_prepared_statements), "
                    // This database's: the tests of other databases hold their own.
                    "(SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                    "(SELECT oid FROM pg_database WHERE datname = current_database())), "
                    "(SELECT count(*) FROM pg_class WHERE relpersistence = 't')"));
    EXPECT_EQ(1, pooler.Pool(db.name(), "sv_active") + pooler.Pool(db.name(), "sv_idle") +
                     pooler.Pool(db.name(), "sv_used"));
}

TEST(Pooler, AStatementGivenUpIsCancelledOnTheServerThroughThePooler) {
    // The rental waits for a row that the test holds locked, on the server
    // directly; after its 10 s of silence the counter gives it up. Were the
    // cancel lost in the pooler, the first statement would wait on beside
    // the second try's.
    SKIP_WITHOUT_SERVER();
    Pooler pooler;
    SKIP_WITHOUT_POOLER(pooler);
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    Conn holder = Connect(db.conninfo());
    ASSERT_TRUE(holder);
    Query(holder.get(), "BEGIN");
    Query(holder.get(), "SELECT 1 FROM texnika WHERE id = (SELECT min(id) FROM texnika) FOR UPDATE");

    TempDir dir;
    Running counter(dir.path, Args(pooler.Conninfo(db.name())));
    ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
    counter.Send("3 1 5\n");
    const std::string waiting =
        "SELECT pid, query_start FROM pg_stat_activity WHERE datname = $1 AND wait_event_type = 'Lock'";
    std::vector<Row> first;
    for (int i = 0; i < 100 && first.empty(); ++i, Sleep(50)) first = Query(db.conn(), waiting, {db.name()});
    ASSERT_EQ(1u, first.size());
    ASSERT_TRUE(counter.Expect(kRetrying, 15000)) << counter.Seen();
    // The second try waits for the row now, alone.
    std::vector<Row> then;
    for (int i = 0; i < 100; ++i, Sleep(50)) {
        then = Query(db.conn(), waiting, {db.name()});
        if (then.size() == 1 && then[0][1] != first[0][1]) break;
    }
    Sleep(500);
    then = Query(db.conn(), waiting, {db.name()});
    ASSERT_EQ(1u, then.size());
    EXPECT_NE(first[0][1], then[0][1]);

    Query(holder.get(), "COMMIT");
    ASSERT_TRUE(counter.Expect(kSentAgain, 15000)) << counter.Seen();
    counter.Send("2\n");
    EXPECT_EQ(0, counter.Wait(20000));
    EXPECT_EQ(WithCount(kTwo, 0, 8), Recs(db.Rows()));
    EXPECT_EQ((std::vector<Row>{{"1"}}), Query(db.conn(), "SELECT count(*) FROM journal"));
}

TEST(Pooler, NoServerConnectionInTheWaitTimeIsToldNothingChangesAndTheMenuStays) {
    SKIP_WITHOUT_SERVER();
    Pooler pooler({"default_pool_size=1", "query_wait_timeout=2"});
    SKIP_WITHOUT_POOLER(pooler);
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    TempDir dir;
    Running counter(dir.path, Args(pooler.Conninfo(db.name())));
    ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
    counter.Send("3\n");
    ASSERT_TRUE(counter.Expect(Listing(kTwo, kPickLabel) + kRentPrompt)) << counter.Seen();

    // The pool's one server connection held by a transaction of the
    // test's own, through the pooler.
    Conn holder = Connect(pooler.Conninfo(db.name()));
    ASSERT_TRUE(holder);
    Query(holder.get(), "BEGIN");
    Query(holder.get(), "SELECT 1");
    const std::string full =
        "все соединения пула с сервером базы данных заняты: запрос не дождался свободного (query_wait_timeout)\n";
    counter.Send("1\n5\n");
    ASSERT_TRUE(counter.Expect(kQuantityPrompt + kNotSaved + full + kNotWritten, 15000)) << counter.Seen();
    // A listing meanwhile: told the same way, not tried again for a minute.
    counter.Send("\n2\n");
    ASSERT_TRUE(counter.Expect(kNoList + full, 15000)) << counter.Seen();
    EXPECT_EQ(kTwo, Recs(db.Rows()));
    EXPECT_EQ((std::vector<Row>{{"0"}}), Query(db.conn(), "SELECT count(*) FROM journal"));
    EXPECT_TRUE(KeptFiles(dir).empty());

    // Once the pool has its connection free, the counter goes on.
    Query(holder.get(), "COMMIT");
    holder.reset();
    counter.Send("2\n");
    EXPECT_EQ(0, counter.Wait(20000));
    const std::string& seen = counter.Seen();
    EXPECT_NE(std::string::npos, seen.find(kNoList + full + kPressKey + kMenu + ListCommand(kTwo))) << seen;
    EXPECT_EQ(std::string::npos, seen.find(kRetrying)) << seen;
    EXPECT_EQ(kTwo, Recs(db.Rows()));
}

// Many counters renting through the pool at once, in waves of typed-ahead
// rentals, with fault() done in the middle; then every counter's rentals
// are in the journal once, under its name, and the counts are their sums.
void RentThroughThePool(Pooler& pooler, FreshDb& db, const std::function<void()>& fault) {
    const int kCounters = 12, kWaves = 16, kEach = 3, kRecords = 4;
    TempDir dir;
    // The records made by adds, so that the journal accounts for them.
    std::string adds;
    for (int k = 0; k < kRecords; ++k) adds += "1 Rec" + std::to_string(k) + " RF Marka M 2000\n";
    RunResult made = RunProkat(dir.path, adds, WithArgs(pooler.Conninfo(db.name())));
    ASSERT_EQ(0, made.status) << made.out;

    std::vector<std::unique_ptr<Running>> counters;
    for (int i = 0; i < kCounters; ++i) {
        std::vector<std::string> args = Args(pooler.Conninfo(db.name()), {"--counter", "K" + std::to_string(i)});
        counters.push_back(std::make_unique<Running>(dir.path, args));
    }
    for (auto& c : counters) ASSERT_TRUE(c->Expect(kMenu)) << c->Seen();
    long units = 0;
    for (int wave = 0; wave < kWaves; ++wave) {
        if (wave == kWaves / 2) fault();
        for (int i = 0; i < kCounters; ++i) {
            std::string typed;
            for (int k = 0; k < kEach; ++k) {
                int q = 1 + (i + wave + k) % 3;
                typed += "3 " + std::to_string(1 + (i + k) % kRecords) + " " + std::to_string(q) + "\n";
                units += q;
            }
            counters[i]->Send(typed);
        }
        Sleep(100);
    }
    for (int i = 0; i < kCounters; ++i) {
        SCOPED_TRACE("counter " + std::to_string(i));
        EXPECT_EQ(0, counters[i]->Wait(120000));
        const std::string& seen = counters[i]->Seen();
        EXPECT_EQ(std::string::npos, seen.find(kNotSaved)) << seen;
        EXPECT_EQ(std::string::npos, seen.find(kKeptAtCounter)) << seen;
    }
    std::vector<Row> perCounter =
        Query(db.conn(), "SELECT counter, count(*) FROM journal WHERE kind = 'rent' GROUP BY 1 ORDER BY 1");
    std::vector<Row> want;
    for (int i = 0; i < kCounters; ++i) want.push_back({"K" + std::to_string(i), std::to_string(kWaves * kEach)});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, perCounter);
    EXPECT_EQ((std::vector<Row>{{std::to_string(units)}}), Query(db.conn(), "SELECT sum(count_rent) FROM texnika"));
    EXPECT_EQ(static_cast<size_t>(kRecords), ExpectJournalAgrees(db.conn()));
    EXPECT_TRUE(KeptFiles(dir).empty());
}

TEST(Pooler, RentalsOfManyCountersAreCountedOnceThroughFaultsOfThePoolerAndTheServer) {
    SKIP_WITHOUT_SERVER();
    // A pool smaller than the counters, so that they wait for each other.
    Pooler pooler({"default_pool_size=4"});
    SKIP_WITHOUT_POOLER(pooler);
    const struct {
        const char* what;
        std::function<void(FreshDb&)> fault;
    } faults[] = {
        {"no fault", [](FreshDb&) {}},
        {"RELOAD, then a restart of the pooler",
         [&](FreshDb&) {
             EXPECT_TRUE(pooler.Reload());
             Sleep(300);
             EXPECT_TRUE(pooler.Restart());
         }},
        {"every server connection ended at once",
         [](FreshDb& db) {
             std::vector<Row> ended = Query(db.conn(),
                                            "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity "
                                            "WHERE datname = $1 AND pid <> pg_backend_pid()",
                                            {db.name()});
             EXPECT_NE((std::vector<Row>{{"0"}}), ended);
         }},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.what);
        FreshDb db;
        ASSERT_TRUE(Prepare(db));
        RentThroughThePool(pooler, db, [&] { f.fault(db); });
    }
}

}  // namespace
