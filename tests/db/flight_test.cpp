// A change whose try may still be open on the server: a kept change in a
// flight whose journal key another transaction holds, a try sent again
// while the first one's commit waits for a standby, and counters whose
// commits all wait. What the screens say is what the tables hold, each
// change is made once, and no counter piles up server processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbtest.h"
#include "pooler.h"
#include "proxy.h"

namespace {

const std::vector<Rec> kThree = {
    {"Холодильник", "Россия", 2015, "Атлант", "ХМ-4010", 3},
    {"Пылесос", "Германия", 1999, "Bosch", "BGL3", -2},
    {"Утюг", "Китай", 2020, "Philips", "GC1", 0},
};

// A kept change (a rental, unless kind says otherwise), as the counter's
// file of kept changes holds it, with the record's fields as listed (a
// data file's 96-byte image; empty fields where none is given).
struct KeptRental {
    std::string id;  // the change's id, as the journal shows it
    int64_t record = 0;
    int32_t count = 0;
    char kind = 'r';
    std::string image;
};

// The file of kept changes (its first layout, which every later program
// reads) with the rentals, in order.
// Their ids are drawn from random.
std::string KeptFileOf(std::vector<KeptRental>& rentals, std::mt19937& random) {
    std::string file = "prokat pending 1";
    for (KeptRental& r : rentals) {
        std::string entry(128, '\0');
        for (int b = 0; b < 16; ++b) entry[b] = static_cast<char>(random());
        entry[6] = static_cast<char>((entry[6] & 0x0f) | 0x40);
        entry[8] = static_cast<char>((entry[8] & 0x3f) | 0x80);
        entry[16] = r.kind;
        for (int b = 0; b < 4; ++b) entry[20 + b] = static_cast<char>(static_cast<uint32_t>(r.count) >> (8 * b));
        for (int b = 0; b < 8; ++b) entry[24 + b] = static_cast<char>(r.record >> (8 * b));
        entry.replace(32, r.image.size(), r.image);
        const char* hex = "0123456789abcdef";
        r.id.clear();
        for (int b = 0; b < 16; ++b) {
            if (b == 4 || b == 6 || b == 8 || b == 10) r.id += '-';
            r.id += hex[static_cast<unsigned char>(entry[b]) >> 4];
            r.id += hex[static_cast<unsigned char>(entry[b]) & 15];
        }
        file += entry;
    }
    return file;
}

// Three kept rentals in one flight, the journal key of the one at held
// taken by a transaction of the test's own that has not ended: it
// commits (the change made elsewhere) or rolls back (not made), after
// ms. The flight's other changes are made once, the held one once or
// found made; nothing is said sent that is not in the table.
void FlightWithAHeldKey(const std::string& conninfo, FreshDb& db, size_t held, bool commit, int ms) {
    TempDir dir;
    RunOptions opt = WithArgs(conninfo);
    opt.args.insert(opt.args.end(), {"--counter", "K1"});
    // A listing, so that the program makes its state folder itself.
    ASSERT_EQ(0, RunProkat(dir.path, "2\n", opt).status);
    std::vector<Row> ids = Query(db.conn(), "SELECT id FROM texnika ORDER BY id");
    ASSERT_EQ(3u, ids.size());
    std::vector<KeptRental> kept;
    const std::string listed = db.Image();
    for (size_t i = 0; i < 3; ++i)
        kept.push_back({"", std::stoll(ids[i][0]), static_cast<int32_t>(i + 1), 'r', listed.substr(i * 96, 96)});
    std::mt19937 random(static_cast<unsigned>(held * 2 + commit));
    const std::string path = KeptFile(dir, db);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, KeptFileOf(kept, random));

    Conn holder = Connect(db.conninfo());
    ASSERT_TRUE(holder);
    Query(holder.get(), "BEGIN");
    Query(holder.get(),
          "INSERT INTO journal (change, counter, kind, record, quantity) VALUES ($1::uuid, 'другая копия', 'rent', "
          "$2::bigint, $3::integer)",
          {kept[held].id, std::to_string(kept[held].record), std::to_string(kept[held].count)});

    Running counter(dir.path, opt.args);
    ASSERT_NE("", AwaitBackend(db, "wait_event_type = 'Lock'")) << counter.Seen();
    Sleep(ms);
    Query(holder.get(), commit ? "COMMIT" : "ROLLBACK");
    const std::string sent = kSentFromCounter(commit ? 2 : 3, commit ? 1 : 0);
    // Held past the answer's time, the operator is told the program waits
    // (the kept changes are sent before the menu is shown).
    const std::string told = (ms > 10000 ? kWaitsForLock : "") + kMenu + sent;
    ASSERT_TRUE(counter.Expect(told, 30000)) << counter.Seen();
    counter.Send("2\n");
    EXPECT_EQ(0, counter.Wait());
    std::vector<Rec> want = kThree;
    for (size_t i = 0; i < 3; ++i)
        if (!commit || i != held) want[i].count += kept[i].count;
    EXPECT_EQ(told + ListCommand(want), counter.Seen());
    EXPECT_EQ(want, Recs(db.Rows()));
    // Each change once in the journal, under the counter that made it.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ((std::vector<Row>{{commit && i == held ? "другая копия" : "K1"}}),
                  Query(db.conn(), "SELECT counter FROM journal WHERE change = $1::uuid", {kept[i].id}))
            << "change " << i;
    EXPECT_EQ("3", Value(db.conn(), "SELECT count(*) FROM journal"));
    EXPECT_FALSE(Exists(path));
}

TEST(Flight, AKeptChangeWhoseKeyIsHeldIsSettledAloneAndTheOthersAreMadeOnce) {
    SKIP_WITHOUT_SERVER();
    const struct {
        const char* what;
        size_t held;
        bool commit;
        int ms;
    } cases[] = {
        {"the last held, then committed", 2, true, 200},
        {"the first held, then committed", 0, true, 200},
        {"the middle one held past the answer's time, then committed", 1, true, 12000},
        {"the last held, then rolled back", 2, false, 200},
        {"the first held, then rolled back", 0, false, 200},
        {"the middle one held, then rolled back", 1, false, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshDb db;
        ASSERT_TRUE(Prepare(db, kThree));
        FlightWithAHeldKey(db.conninfo(), db, c.held, c.commit, c.ms);
    }
}

TEST(Flight, AKeptChangeWhoseKeyIsHeldIsSettledAloneThroughThePooler) {
    SKIP_WITHOUT_SERVER();
    Pooler pooler;
    SKIP_WITHOUT_POOLER(pooler);
    const struct {
        const char* what;
        size_t held;
        bool commit;
    } cases[] = {{"the last held, then committed", 2, true},
                 {"the first held, then committed", 0, true},
                 {"the middle one held, then rolled back", 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshDb db;
        ASSERT_TRUE(Prepare(db, kThree));
        FlightWithAHeldKey(pooler.Conninfo(db.name()), db, c.held, c.commit, 200);
    }
}

TEST(Flight, AKeptDeleteOrEditWhoseFirstTryIsStillOpenIsFoundMade) {
    // A kept delete (or edit) whose first try's transaction has not ended
    // yet, as when its commit waits for a standby: here the test's own,
    // which did what that try does. The kept change, sent, waits for the
    // record; once the first commits, it finds the record gone, and the
    // journal, read anew, says it was made: not dropped as not made.
    SKIP_WITHOUT_SERVER();
    for (char kind : {'d', 'e'}) {
        SCOPED_TRACE(kind == 'd' ? "delete" : "edit");
        FreshDb db;
        ASSERT_TRUE(Prepare(db, kTwo));
        TempDir dir;
        ASSERT_EQ(0, RunProkat(dir.path, "2\n", WithArgs(db.conninfo())).status);
        std::vector<KeptRental> kept = {
            {"", std::stoll(Value(db.conn(), "SELECT min(id) FROM texnika")), 0, kind, db.Image().substr(0, 96)}};
        std::mt19937 random(static_cast<unsigned>(kind));
        const std::string path = KeptFile(dir, db);
        WriteFile(path, KeptFileOf(kept, random));
        Conn first = Connect(db.conninfo());
        ASSERT_TRUE(first);
        Query(first.get(), "BEGIN");
        Query(first.get(), "DELETE FROM texnika WHERE id = $1::bigint", {std::to_string(kept[0].record)});
        Query(first.get(),
              "INSERT INTO journal (change, counter, kind, record, quantity) VALUES ($1::uuid, 'K1', $2, $3::bigint, 3)",
              {kept[0].id, kind == 'd' ? "delete" : "edit", std::to_string(kept[0].record)});
        Running counter(dir.path, Args(db.conninfo()));
        ASSERT_NE("", AwaitBackend(db, "wait_event_type = 'Lock'")) << counter.Seen();
        Query(first.get(), "COMMIT");
        const std::string told =
            kMenu + "Изменения, сохранённые на этом рабочем месте, уже были сделаны на сервере раньше: 1\n";
        ASSERT_TRUE(counter.Expect(told, 20000)) << counter.Seen();
        counter.Send("2\n");
        EXPECT_EQ(0, counter.Wait());
        EXPECT_EQ(told + ListCommand({kTwo[1]}), counter.Seen());
        EXPECT_EQ(std::vector<Rec>{kTwo[1]}, Recs(db.Rows()));
        EXPECT_EQ("1", Value(db.conn(), "SELECT count(*) FROM journal"));
        EXPECT_FALSE(Exists(path));
    }
}

TEST(Flight, ANewChangeBehindKeptOnesThatWereNotSentIsToldWhy) {
    // A rental kept earlier is not sent: another copy of the program at
    // the counter holds its file (throughout, so that the new one cannot
    // be kept either), or its record is held by a transaction of the
    // test's own, past the database's lock_timeout, three times. A new
    // rental is not sent ahead of it, and the screen says why.
    SKIP_WITHOUT_SERVER();
    const struct {
        const char* what;
        bool otherCopy;
        std::string said;
    } cases[] = {
        {"another copy holds the file", true,
         kNotSaved + "изменения, сохранённые на этом рабочем месте раньше, передаёт другая копия программы\n" +
             kNotWritten},
        {"its record is held", false,
         "изменения, сохранённые на этом рабочем месте раньше, ещё не переданы на сервер (данные заняты другим "
         "подключением к базе данных (canceling statement due to lock timeout))\n" + kKeptAtCounter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The Windows program's lock is Wine's own, which flock does not see.
        if (c.otherCopy && UnderWine()) continue;
        FreshDb db;
        ASSERT_TRUE(Prepare(db, kTwo));
        Query(db.conn(), "ALTER DATABASE " + db.name() + " SET lock_timeout = '300ms'");
        TempDir dir;
        ASSERT_EQ(0, RunProkat(dir.path, "2\n", WithArgs(db.conninfo())).status);
        std::vector<KeptRental> kept = {
            {"", std::stoll(Value(db.conn(), "SELECT min(id) FROM texnika")), 4, 'r', db.Image().substr(0, 96)}};
        std::mt19937 random(11);
        const std::string path = KeptFile(dir, db);
        WriteFile(path, KeptFileOf(kept, random));
        Conn holder = Connect(db.conninfo());
        ASSERT_TRUE(holder);
        int lock = -1;
        if (c.otherCopy) {
            lock = open((path + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_LE(0, lock);
            ASSERT_EQ(0, flock(lock, LOCK_EX | LOCK_NB));
        } else {
            Query(holder.get(), "BEGIN");
            Query(holder.get(), "SELECT 1 FROM texnika WHERE id = $1::bigint FOR UPDATE", {std::to_string(kept[0].record)});
        }
        Running counter(dir.path, Args(db.conninfo()));
        ASSERT_TRUE(counter.Expect(kMenu, 30000)) << counter.Seen();
        counter.Send("3 2 1\n");
        const std::string told = kMenu + RentDialogue(kTwo) + c.said + kMenu;
        ASSERT_TRUE(counter.Expect(told, 30000)) << counter.Seen();
        EXPECT_EQ(kTwo, Recs(db.Rows()));
        if (lock >= 0) close(lock);
        holder.reset();
        counter.Send("2\n");
        EXPECT_EQ(0, counter.Wait(30000));
        const std::vector<Rec> then = WithCount(WithCount(kTwo, 0, 7), 1, c.otherCopy ? -2 : -1);
        const size_t made = c.otherCopy ? 1 : 2;
        EXPECT_EQ(told + ListCommand(then) + kSentFromCounter(made), counter.Seen());
        EXPECT_EQ(then, Recs(db.Rows()));
        EXPECT_EQ(std::to_string(made), Value(db.conn(), "SELECT count(*) FROM journal"));
        EXPECT_FALSE(Exists(path));
    }
}

TEST(Flight, ATrySentAgainWhileTheFirstOnesCommitWaitsIsReadByTheJournal) {
    // The first try's commit waits for a standby that is not there; its
    // connection is cut, so the counter sends the change again, and that
    // try waits for the record the first one holds. Once the standby is
    // let go, the first commits, and the second finds its record gone, or
    // its sum out of range: the journal, read anew, says it was made.
    SKIP_WITHOUT_SERVER();
    OwnServer own;
    ASSERT_TRUE(own.up());
    const std::vector<Rec> atLimit = WithCount(kTwo, 0, 2147483640);
    const Rec fen = {"Fen", "Kitai", 2001, "Vitek", "VT", 0};
    const struct {
        const char* kind;
        std::vector<Rec> recs;
        std::string typed, before, after;
        std::vector<Rec> then;
        bool waitsLong;  // past the answer's time, so that the wait is told
    } cases[] = {
        {"delete", kTwo, "4 2\n", Listing(kTwo, kPickLabel) + kDeletePrompt + "\f", kPressKey + kMenu, {kTwo[0]},
         true},
        {"edit", kTwo, "5 1 Fen Kitai Vitek VT 2001\n", Listing(kTwo, kPickLabel) + kEditPrompt + kAddPrompts,
         kPressKey + kMenu + kMenu, {kTwo[1], fen}, false},
        {"rent", atLimit, "3 1 5\n", RentDialogue(atLimit), kMenu, WithCount(atLimit, 0, 2147483645), false},
    };
    FaultProxy proxy(SocketPath(own.server()));
    ASSERT_TRUE(proxy.up());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        FreshDb db(&own.server());
        ASSERT_TRUE(Prepare(db, c.recs));
        TempDir dir;
        Running counter(dir.path, Args(proxy.Conninfo(db.name())));
        ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
        HoldCommits(db, true);
        counter.Send(c.typed);
        ASSERT_NE("", AwaitBackend(db, "wait_event = 'SyncRep'")) << counter.Seen();
        Sleep(1000);  // so that the second try is told
        ASSERT_TRUE(proxy.Command("reset"));
        ASSERT_NE("", AwaitBackend(db, "wait_event_type = 'Lock'")) << counter.Seen();
        std::string told = kMenu + c.before + kRetrying;
        if (c.waitsLong) {
            told += kWaitsForLock;
            ASSERT_TRUE(counter.Expect(told, 20000)) << counter.Seen();
            // One try waits; the first one's process, its connection cut,
            // is all else there is, once the probe's has ended.
            std::string processes;
            for (int waited = 0; waited < 3000 && processes != "2"; waited += 50, Sleep(50))
                processes = Value(db.conn(),
                                  "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 "
                                  "AND application_name LIKE 'prokat:%'",
                                  {db.name()});
            EXPECT_EQ("2", processes);
        }
        HoldCommits(db, false);
        told += kSentAgain + c.after;
        ASSERT_TRUE(counter.Expect(told, 20000)) << counter.Seen();
        counter.Send("2\n");
        EXPECT_EQ(0, counter.Wait());
        EXPECT_EQ(told + ListCommand(c.then), counter.Seen());
        EXPECT_EQ(c.then, Recs(db.Rows()));
        EXPECT_EQ((std::vector<Row>{{c.kind}}), Query(db.conn(), "SELECT kind FROM journal"));
        EXPECT_FALSE(Exists(KeptFile(dir, db)));
    }
}

TEST(Flight, TheStandbyFlagIsReadAgainAfterAReconnect) {
    // The counter starts while commits wait for no standby; then they do,
    // and its next command connects anew (the pooler restarted). Through
    // the pooler the server process of a try cannot be named, so a try
    // whose commit waits is given up after its seconds: it must not be
    // cancelled, which would have the server keep the commit without the
    // standby and the next try find it made. Kept at the counter instead,
    // it is made once the standby is back.
    SKIP_WITHOUT_SERVER();
    OwnServer own;
    ASSERT_TRUE(own.up());
    Pooler pooler({}, &own.server());
    SKIP_WITHOUT_POOLER(pooler);
    FreshDb db(&own.server());
    ASSERT_TRUE(Prepare(db, kTwo));
    TempDir dir;
    std::vector<std::string> args = Args(pooler.Conninfo(db.name()), {"--retry", "15"});
    Running counter(dir.path, args);
    ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
    HoldCommits(db, true);
    ASSERT_TRUE(pooler.Restart());
    counter.Send("3 1 5\n");
    ASSERT_TRUE(counter.Until([](const std::string& s) { return s.find(kKeptAtCounter) != std::string::npos; },
                              90000))
        << counter.Seen();
    EXPECT_EQ(std::string::npos, counter.Seen().find(kSentAgain)) << counter.Seen();
    EXPECT_EQ(kTwo, Recs(db.Rows())) << "a commit the standby never confirmed was let through";
    HoldCommits(db, false);
    const std::vector<Rec> once = WithCount(kTwo, 0, 8);
    for (int waited = 0; Recs(db.Rows()) != once && waited < 10000; waited += 50) Sleep(50);
    counter.Send("\n2\n");
    EXPECT_EQ(0, counter.Wait(30000));
    EXPECT_EQ(once, Recs(db.Rows()));
    EXPECT_EQ((std::vector<Row>{{"rent", "5"}}), Query(db.conn(), "SELECT kind, quantity FROM journal"));
    EXPECT_FALSE(Exists(KeptFile(dir, db)));
}

TEST(Flight, PosixTheWaitIsOneLineKeptUpToDateOnATerminal) {
    // On a terminal the wait for a commit the absent standby holds is one
    // line, rewritten in place with the seconds, and ended once the
    // answer has come.
    SKIP_WITHOUT_SERVER();
    OwnServer own;
    ASSERT_TRUE(own.up());
    FreshDb db(&own.server());
    ASSERT_TRUE(Prepare(db, kTwo));
    HoldCommits(db, true);
    TempDir dir;
    Pty p(dir.path, {}, false, Args(db.conninfo()));
    ASSERT_TRUE(RentUpToQuantity(p));
    p.Send("5\n");
    const std::string line = "\rИзменение ждёт подтверждения резервного сервера: прошло ";
    ASSERT_TRUE(p.Expect(line, 20000)) << p.Seen();
    for (int i = 0; i < 600 && Count(p.Seen(), line) < 2; ++i) p.Drain(50);
    ASSERT_EQ(2u, Count(p.Seen(), line)) << p.Seen();
    const std::string& seen = p.Seen();
    size_t first = seen.find(line);
    EXPECT_EQ(std::string::npos, seen.substr(first).find('\n')) << "not one line: " << seen;
    HoldCommits(db, false);
    ASSERT_TRUE(p.Expect(" с\r\n", 15000)) << p.Seen();
    // A key, for the wait after the rental; then the menu.
    p.Send(" ");
    for (int i = 0; i < 300 && Count(p.Seen(), "5 Редактировать данные;\r\n") < 2; ++i) p.Drain(50);
    ASSERT_EQ(2u, Count(p.Seen(), "5 Редактировать данные;\r\n")) << p.Seen();
    EXPECT_EQ(WithCount(kTwo, 0, 8), Recs(db.Rows()));
    EXPECT_TRUE(AwaitLineEdit(p));
    p.Send("\x04");
    EXPECT_EQ(0, p.Wait(15000));
}

TEST(Flight, CountersWhoseCommitsWaitHoldAtMostTwoServerProcessesEach) {
    // Six counters rent the same record while no synchronous standby
    // answers, for 35 s: three times the answer's time, after each of
    // which a counter that gave its try up and sent it again would leave
    // one more server process waiting. Each waits for its one try
    // instead, asking the server now and then on a second connection.
    // Once the standby is back, every rental is made once.
    SKIP_WITHOUT_SERVER();
    // Under Wine all the programs share one %LOCALAPPDATA%: the change one
    // keeps while it waits would be another's to send.
    if (UnderWine()) GTEST_SKIP() << "the counters would share one state folder";
    OwnServer own;
    ASSERT_TRUE(own.up());
    FreshDb db(&own.server());
    ASSERT_TRUE(Prepare(db, kTwo));
    const int kCounters = 6;
    // Held from before the counters start, so that they know commits wait
    // for a standby, and do not cancel a try they give up.
    HoldCommits(db, true);
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::unique_ptr<Running>> counters;
    for (int i = 0; i < kCounters; ++i) {
        dirs.push_back(std::make_unique<TempDir>());
        std::vector<std::string> args = Args(db.conninfo(), {"--counter", "K" + std::to_string(i)});
        counters.push_back(std::make_unique<Running>(dirs.back()->path, args));
    }
    for (auto& c : counters) ASSERT_TRUE(c->Expect(kMenu)) << c->Seen();

    // The most server processes each counter had at one time.
    std::map<std::string, long> most;
    std::atomic<bool> done{false};
    std::thread watch([&] {
        Conn c = Connect(db.conninfo());
        while (!done.load()) {
            PGresult* r = PQexecParams(c.get(),
                                       "SELECT application_name, count(*) FROM pg_stat_activity WHERE datname = $1 "
                                       "AND application_name LIKE 'prokat:%' GROUP BY 1",
                                       1, nullptr, std::vector<const char*>{db.name().c_str()}.data(), nullptr,
                                       nullptr, 0);
            if (PQresultStatus(r) == PGRES_TUPLES_OK)
                for (int i = 0; i < PQntuples(r); ++i) {
                    long n = std::atol(PQgetvalue(r, i, 1));
                    long& m = most[PQgetvalue(r, i, 0)];
                    if (n > m) m = n;
                }
            PQclear(r);
            Sleep(50);
        }
    });
    for (int i = 0; i < kCounters; ++i) counters[i]->Send("3 1 " + std::to_string(i + 1) + "\n");
    Sleep(35000);
    HoldCommits(db, false);
    for (auto& c : counters) {
        EXPECT_TRUE(c->Until([](const std::string& s) { return Count(s, kMenu) == 2; }, 30000)) << c->Seen();
        c->Send("2\n");
        EXPECT_EQ(0, c->Wait());
    }
    done.store(true);
    watch.join();

    ASSERT_EQ(static_cast<size_t>(kCounters), most.size());
    for (const auto& [name, n] : most) {
        std::cout << name << ": at most " << n << " server processes at once\n";
        EXPECT_LE(n, 2) << name;
        RecordProperty("most_processes_" + name.substr(name.size() - 2), static_cast<int>(n));
    }
    for (int i = 0; i < kCounters; ++i) {
        SCOPED_TRACE("counter K" + std::to_string(i));
        const std::string& seen = counters[i]->Seen();
        EXPECT_EQ(1u, Count(seen, kWaitsForStandby) + Count(seen, kWaitsForLock)) << seen;
        EXPECT_EQ(std::string::npos, seen.find(kRetrying)) << seen;
        EXPECT_EQ(std::string::npos, seen.find(kNotSaved)) << seen;
        EXPECT_EQ(std::string::npos, seen.find(kKeptAtCounter)) << seen;
        EXPECT_EQ((std::vector<Row>{{std::to_string(i + 1)}}),
                  Query(db.conn(), "SELECT quantity FROM journal WHERE counter = $1", {"K" + std::to_string(i)}));
    }
    EXPECT_EQ(std::to_string(3 + kCounters * (kCounters + 1) / 2),
              Value(db.conn(), "SELECT count_rent FROM texnika WHERE name = 'Холодильник'"));
}

}  // namespace
