// Changes whose answer never reaches the counter, through the tests' fault
// proxy: dropped after the server made the change, held by a server that
// has gone silent, lost in a crash of the server, or lost in a switch to
// a standby that never saw the change. Each time the screen tells the
// truth and the table holds the change once, or, where the screen says
// so, not at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <iostream>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbtest.h"
#include "proxy.h"

namespace {

using Clock = std::chrono::steady_clock;

int Seconds(Clock::time_point since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count());
}

TEST(LostAnswers, EachChangeWhoseAnswerIsDroppedIsSentAgainAndMadeOnce) {
    SKIP_WITHOUT_SERVER();
    const Rec fen = {"Fen", "Kitai", 2001, "Vitek", "VT", 0};
    const struct {
        const char* kind;
        std::string typed, screen;
        std::vector<Rec> then;
    } commands[] = {
        {"rent", "3 1 5\n", RentDialogue(kTwo) + kMenu, WithCount(kTwo, 0, 8)},
        {"add", "1 Fen Kitai Vitek VT 2001\n", kAddPrompts + kMenu, {kTwo[0], kTwo[1], fen}},
        {"delete", "4 2\n", Listing(kTwo, kPickLabel) + kDeletePrompt + "\f" + kMenu, {kTwo[0]}},
        {"edit", "5 1 Fen Kitai Vitek VT 2001\n",
         Listing(kTwo, kPickLabel) + kEditPrompt + kAddPrompts + kMenu + kMenu, {kTwo[1], fen}},
    };
    for (const char* then : {"then reset", "then silent"}) {
        for (const auto& c : commands) {
            SCOPED_TRACE(std::string(c.kind) + ", " + then);
            ProxiedShop shop;
            ASSERT_TRUE(shop.Ready(kTwo));
            Running counter(shop.dir.path, shop.Args());
            ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
            // Only a change's statement calls a change function.
            ASSERT_TRUE(shop.proxy.Command(std::string("drop-answer earlier FROM ") + then));
            counter.Send(c.typed);
            // Reset, the second try follows at once, unseen, and finds
            // the change made. Silent, the server is given up on after its
            // ten seconds, and the operator, who waited, is told.
            bool silent = std::string(then) == "then silent";
            std::string screen = c.screen;
            // The note waits for a key, and says so but after a rental.
            if (silent) screen.insert(screen.rfind(c.kind == std::string("edit") ? kMenu + kMenu : kMenu),
                                      kRetrying + kSentAgain + (c.kind == std::string("rent") ? "" : kPressKey));
            ASSERT_TRUE(counter.Expect(kMenu + screen, 30000)) << counter.Seen();
            EXPECT_EQ("fired 1 armed 0", shop.proxy.Ask("fired"));
            counter.Send("2\n");
            EXPECT_EQ(0, counter.Wait());
            EXPECT_EQ(kMenu + screen + ListCommand(c.then), counter.Seen());
            EXPECT_EQ(c.then, Recs(shop.db.Rows()));
            EXPECT_EQ((std::vector<Row>{{c.kind}}), Query(shop.db.conn(), "SELECT kind FROM journal"));
            ExpectJournalAgrees(shop.db.conn());
        }
    }
}

TEST(LostAnswers, EachCommandIsOneRoundTrip) {
    // Counted at the proxy: the bursts of messages the counter sends, each
    // after it has heard from the server.
    SKIP_WITHOUT_SERVER();
    ProxiedShop shop;
    ASSERT_TRUE(shop.Ready(kTwo));
    Running counter(shop.dir.path, shop.Args());
    ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
    const struct {
        const char* what;
        std::string typed, screen;
        int flights;
    } commands[] = {
        {"a listing", "2\n", ListCommand(kTwo), 1},
        {"a rental: its listing and the change", "3 1 5\n", RentDialogue(kTwo) + kMenu, 2},
        {"an addition", "1 Fen Kitai Vitek VT 2001\n", kAddPrompts + kMenu, 1},
    };
    std::string seen = kMenu;
    for (const auto& c : commands) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(shop.proxy.Command("stats reset"));
        counter.Send(c.typed);
        seen += c.screen;
        ASSERT_TRUE(counter.Expect(seen)) << counter.Seen();
        // On the connection it has: none made anew.
        std::string stats = shop.proxy.Ask("stats");
        EXPECT_EQ(0u, stats.find("connections 0 ")) << stats;
        EXPECT_EQ(std::to_string(c.flights), stats.substr(stats.rfind(' ') + 1)) << stats;
    }
    EXPECT_EQ(0, counter.Wait());
}

TEST(LostAnswers, ASilentServerIsToldWithinItsTimeAndTheChangeMadeOnceWhenItAnswers) {
    // The connection open and nothing answered, in the middle of a rental:
    // for a while (the server answers again within the retry time), and
    // for longer than the retry time (the change kept at the counter and
    // sent at the next command). The retry time is the default minute.
    SKIP_WITHOUT_SERVER();
    const struct {
        const char* what;
        int silentSeconds;
        bool kept;
    } cases[] = {{"for 15 s", 15, false}, {"for longer than the retry time", 95, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProxiedShop shop;
        ASSERT_TRUE(shop.Ready(kTwo));
        Running counter(shop.dir.path, shop.Args());
        ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
        counter.Send("3\n1\n");
        ASSERT_TRUE(counter.Expect(RentDialogue(kTwo))) << counter.Seen();
        ASSERT_TRUE(shop.proxy.Command("pause"));
        Clock::time_point enter = Clock::now();
        counter.Send("5\n");
        std::string told = kMenu + RentDialogue(kTwo) + kRetrying;
        ASSERT_TRUE(counter.Expect(told, 30000)) << counter.Seen();
        if (!c.kept) {
            Sleep(c.silentSeconds * 1000 - (Clock::now() - enter) / std::chrono::milliseconds(1));
            ASSERT_TRUE(shop.proxy.Command("resume"));
            told += kSentAgain + kMenu;
            EXPECT_TRUE(counter.Expect(told, 40000)) << counter.Seen();
        } else {
            std::vector<std::string> want = std::vector<std::string>{told, kAny, "\n" + kKeptAtCounter + kMenu} +
                                            kOfflineSince;
            EXPECT_TRUE(counter.Until([&](const std::string& s) { return Fits(s, want); }, 100000))
                << counter.Seen();
            int took = Seconds(enter);
            EXPECT_LE(took, 90) << "told after " << took << " s";
            std::cout << "a silent server, the change kept at the counter after " << took << " s\n";
            RecordProperty("kept_after_seconds", took);
            ASSERT_TRUE(shop.proxy.Command("resume"));
            ASSERT_TRUE(shop.proxy.Command("forward"));
        }
        counter.Send("2\n");
        EXPECT_EQ(0, counter.Wait(60000));
        const std::vector<Rec> once = WithCount(kTwo, 0, 8);
        // The statement held at the proxy may reach the server on its
        // resume, before the kept change is sent: that one is then found
        // made, and said so.
        const std::string listed = ListCommand(once) + (c.kept ? kBack : "");
        const std::string& seen = counter.Seen();
        EXPECT_TRUE(!c.kept ? seen.ends_with(listed)
                            : seen.ends_with(listed + kSentFromCounter(1)) ||
                                  seen.ends_with(listed +
                                                 "Изменения, сохранённые на этом рабочем месте, уже были сделаны на "
                                                 "сервере раньше: 1\n"))
            << seen;
        EXPECT_EQ(once, Recs(shop.db.Rows()));
        EXPECT_EQ((std::vector<Row>{{"rent"}}), Query(shop.db.conn(), "SELECT kind FROM journal"));
        ExpectJournalAgrees(shop.db.conn());
    }
}

TEST(LostAnswers, PosixTheTriesAreOneLineKeptUpToDateOnATerminal) {
    // The server out of reach (every connection refused at the proxy):
    // on a terminal the tries are one line, rewritten in place with the
    // try and the seconds, left as it stood when the change is kept.
    SKIP_WITHOUT_SERVER();
    ProxiedShop shop;
    ASSERT_TRUE(shop.Ready(kTwo));
    Pty p(shop.dir.path, {}, false, shop.Args({"--retry", "4"}));
    ASSERT_TRUE(RentUpToQuantity(p));
    ASSERT_TRUE(shop.proxy.Command("refuse"));
    ASSERT_TRUE(shop.proxy.Command("reset"));
    p.Send("5\n");
    ASSERT_TRUE(p.Expect(kKeptAtCounter.substr(0, kKeptAtCounter.size() - 1) + "\r\n", 30000)) << p.Seen();
    const std::string& seen = p.Seen();
    size_t first = seen.find("\rНет связи с сервером базы данных: попытка 3, прошло ");
    ASSERT_NE(std::string::npos, first) << seen;
    size_t later = seen.find("\rНет связи с сервером базы данных: попытка 5, прошло ", first);
    ASSERT_NE(std::string::npos, later) << seen;
    EXPECT_EQ(std::string::npos, seen.substr(first, later - first).find('\n')) << "not one line: " << seen;
    EXPECT_NE(std::string::npos, seen.find(" с из 4\r\n", later)) << seen;
    // A key, for the wait after the message; then the menu's end of input.
    p.Send(" ");
    for (int i = 0; i < 500 && Count(p.Seen(), "5 Редактировать данные;\r\n") < 2; ++i) p.Drain(20);
    ASSERT_EQ(2u, Count(p.Seen(), "5 Редактировать данные;\r\n")) << p.Seen();
    EXPECT_TRUE(AwaitLineEdit(p));
    p.Send("\x04");
    EXPECT_EQ(0, p.Wait(15000));
}

TEST(LostAnswers, ACrashDuringTheCommitAndLaterTransactionsLeaveTheScreenAndTheTableAgreed) {
    // One server, no standby: the rental's commit held by a slow deferred
    // trigger, the server stopped at once and started again, and other
    // transactions committed before the counter is let back in. The
    // crash lost the rental; sent again, it is made once.
    SKIP_WITHOUT_SERVER();
    OwnServer own;
    ASSERT_TRUE(own.up());
    FreshDb db(&own.server());
    ASSERT_TRUE(Prepare(db, kTwo));
    Query(db.conn(), "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS "
                     "$$ BEGIN PERFORM pg_sleep(3); RETURN NULL; END $$");
    Query(db.conn(), "CREATE CONSTRAINT TRIGGER slow AFTER UPDATE ON texnika DEFERRABLE INITIALLY DEFERRED "
                     "FOR EACH ROW EXECUTE FUNCTION slow()");
    FaultProxy proxy(SocketPath(own.server()));
    ASSERT_TRUE(proxy.up());
    TempDir dir;
    Running counter(dir.path, Args(proxy.Conninfo(db.name())));
    ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
    counter.Send("3 1 5\n");
    ASSERT_NE("", AwaitBackend(db, "wait_event = 'PgSleep'")) << counter.Seen();
    ASSERT_TRUE(proxy.Command("refuse"));
    db.Disconnect();
    ASSERT_TRUE(own.Halt());
    ASSERT_TRUE(own.Resume());
    // Other counters' work: transaction ids past the lost one.
    for (int i = 0; i < 5; ++i) Query(db.conn(), "SELECT txid_current()");
    Query(db.conn(), "UPDATE texnika SET count_rent = count_rent + 1 WHERE name = 'Пылесос'");
    ASSERT_TRUE(proxy.Command("forward"));

    const std::string told = kMenu + RentDialogue(kTwo) + kRetrying + kSentAgain + kMenu;
    ASSERT_TRUE(counter.Expect(told, 60000)) << counter.Seen();
    counter.Send("2\n");
    EXPECT_EQ(0, counter.Wait());
    std::vector<Rec> want = WithCount(WithCount(kTwo, 0, 8), 1, -1);
    EXPECT_EQ(told + ListCommand(want), counter.Seen());
    EXPECT_EQ(want, Recs(db.Rows()));
    EXPECT_EQ((std::vector<Row>{{"rent", "5"}}), Query(db.conn(), "SELECT kind, quantity FROM journal"));
}

// Stops the primary's WAL sender, so that nothing more reaches the
// standby: what it sent is all the standby will have.
bool HoldReplication(const TestServer& primary) {
    Conn c = Connect(Conninfo(primary, "postgres"));
    std::vector<Row> pid = Query(c.get(), "SELECT pid FROM pg_stat_replication");
    if (pid.size() != 1) return false;
    return kill(static_cast<pid_t>(std::atoi(pid[0][0].c_str())), SIGSTOP) == 0;
}

TEST(LostAnswers, AChangeLostInASwitchToAStandbyThatNeverSawItIsMadeThereOnce) {
    // Asynchronous replication, the standby's receiver held: the rental is
    // made on the primary, its answer never comes, the primary is stopped
    // at once and the standby promoted, and other changes are made there
    // before the counter, given up on the silent connection, comes back.
    SKIP_WITHOUT_SERVER();
    Replicated pair(Replicated::Mode::kAsync);
    ASSERT_TRUE(pair.up());
    FreshDb db(&pair.Primary());
    ASSERT_TRUE(Prepare(db, kTwo));
    // The database and its records on the standby before it is held.
    for (int waited = 0;; waited += 100) {
        Conn s(PQconnectdb(Conninfo(pair.Standby(), db.name()).c_str()));
        if (PQstatus(s.get()) == CONNECTION_OK && TryExec(s.get(), "SELECT 1 FROM texnika").empty()) break;
        ASSERT_LT(waited, 10000) << "the standby has no copy of the database";
        Sleep(100);
    }
    FaultProxy proxy(SocketPath(pair.Primary()));
    ASSERT_TRUE(proxy.up());
    // The primary through the proxy, then the standby.
    const std::string conninfo = "host=" + Quoted("127.0.0.1," + pair.Standby().host) + " port=" +
                                 std::to_string(proxy.port()) + "," + pair.Standby().port +
                                 " user=" + pair.Primary().user + " dbname=" + db.name();
    TempDir dir;
    Running counter(dir.path, Args(conninfo));
    ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
    ASSERT_TRUE(HoldReplication(pair.Primary()));
    ASSERT_TRUE(proxy.Command("drop-answer earlier FROM then silent"));
    counter.Send("3 1 5\n");
    for (int waited = 0; proxy.Ask("fired") != "fired 1 armed 0"; waited += 50) {
        ASSERT_LT(waited, 10000) << counter.Seen();
        Sleep(50);
    }
    EXPECT_EQ(std::vector<Rec>(WithCount(kTwo, 0, 8)), Recs(db.Rows())) << "made on the primary";
    db.Disconnect();
    ASSERT_TRUE(pair.Halt());
    ASSERT_TRUE(pair.Promote());
    Conn promoted = Connect(Conninfo(pair.Standby(), db.name()));
    ASSERT_TRUE(promoted);
    for (int i = 0; i < 5; ++i) Query(promoted.get(), "SELECT txid_current()");
    EXPECT_EQ((std::vector<Row>{{"3"}}),
              Query(promoted.get(), "SELECT count_rent FROM texnika WHERE name = 'Холодильник'"))
        << "the standby saw the rental after all";

    // Given up on the silent connection after its seconds, the counter
    // finds the promoted server and sends the rental there: at once, or,
    // where the promotion came later than that, once it is done.
    const std::string before = kMenu + RentDialogue(kTwo);
    auto saved = [&](const std::string& seen) {
        return seen == before + kMenu || seen == before + kRetrying + kSentAgain + kMenu;
    };
    ASSERT_TRUE(counter.Until(saved, 60000)) << counter.Seen();
    const std::string told = counter.Seen();
    counter.Send("2\n");
    EXPECT_EQ(0, counter.Wait());
    const std::vector<Rec> once = WithCount(kTwo, 0, 8);
    EXPECT_EQ(told + ListCommand(once), counter.Seen());
    std::vector<TableRow> rows;
    for (const Row& r : Query(promoted.get(), "SELECT name, count_rent FROM texnika ORDER BY id"))
        rows.push_back({0, r[0], "", 0, "", "", std::atoi(r[1].c_str())});
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(8, rows[0].count);
    EXPECT_EQ(-2, rows[1].count);
    EXPECT_EQ((std::vector<Row>{{"rent", "5"}}), Query(promoted.get(), "SELECT kind, quantity FROM journal"));
    ExpectJournalAgrees(promoted.get());
}

}  // namespace
