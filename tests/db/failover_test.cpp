// Counters at work while the server fails over: a primary halted and its
// synchronous standby promoted by hand, Patroni's planned switchover and
// its failover after a crash, an old primary back as a read-only standby.
// Real copies of the program rent one record again and again throughout;
// afterwards each rental a counter was told of is on the new primary once,
// in its order, the journal agrees with the count, and none is left
// waiting at a counter.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "dbtest.h"
#include "pooler.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void Sleep(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

std::string Seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", s);
    return buf;
}

// The one record of the tests, made by the program itself so that the
// journal has its history.
const Rec kFridge = {"Холодильник", "Россия", 2015, "Атлант", "ХМ-4010", 0};

bool MakeFridge(const std::string& conninfo) {
    TempDir dir;
    RunResult r = RunProkat(dir.path, "1 Холодильник Россия Атлант ХМ-4010 2015\n", WithArgs(conninfo));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + kAddPrompts + kMenu, r.out);
    return r.status == 0 && r.out == kMenu + kAddPrompts + kMenu;
}

// What counter i rents at its rental k: 1 to 5 units, so that a rental
// lost, or counted twice, shows in the sum and in the journal's order.
int32_t Quantity(int i, int k) { return 1 + (3 * i + k) % 5; }

// What a counter's screen told of one of its rentals.
struct Told {
    int64_t shown = 0;               // the count its listing showed
    bool listingTriedAgain = false;  // the retry line before the listing
    bool sentAgain = false;          // the retry line and kSentAgain after the quantity
};

// Reads seen as the first menu, then n rentals of the one record rec,
// each: its listing (after the line that says the program tries again,
// where it did), the prompts, and the menu (after that line and
// kSentAgain, where the change was sent again). Empty when it is so;
// else where it is not.
std::string ReadRentals(const std::string& seen, const Rec& rec, int n, std::vector<Told>& told) {
    const std::string countLabel = "Количество арендованной техники: ";
    Rec zero = rec;
    zero.count = 0;
    const std::string listing = Listing({zero}, kPickLabel);
    const std::string head = listing.substr(0, listing.find(countLabel) + countLabel.size());
    const std::string tail = "\n\n" + kRentPrompt + kQuantityPrompt;
    size_t at = 0;
    auto take = [&](const std::string& piece) {
        if (seen.compare(at, piece.size(), piece) != 0) return false;
        at += piece.size();
        return true;
    };
    auto where = [&](int k, const std::string& what) {
        return "rental " + std::to_string(k) + ": " + what + " expected at byte " + std::to_string(at) +
               ", where the screen has: " + seen.substr(at, 300);
    };
    told.clear();
    if (!take(kMenu)) return where(-1, "the menu");
    for (int k = 0; k < n; ++k) {
        Told t;
        t.listingTriedAgain = take(kRetrying);
        if (!take(head)) return where(k, "the listing");
        size_t end = at;
        while (end < seen.size() && (std::isdigit(static_cast<unsigned char>(seen[end])) || seen[end] == '-'))
            ++end;
        if (end == at) return where(k, "the count");
        t.shown = std::stoll(seen.substr(at, end - at));
        at = end;
        if (!take(tail)) return where(k, "the prompts");
        if (take(kRetrying)) {
            if (!take(kSentAgain)) return where(k, "that the change was written");
            t.sentAgain = true;
        }
        if (!take(kMenu)) return where(k, "the menu");
        told.push_back(t);
    }
    if (at != seen.size()) return where(n, "the end");
    return "";
}

// What the counters came through, for the report.
struct Through {
    int sentAgain = 0, listingsTriedAgain = 0;
    std::vector<std::vector<Told>> told;  // each counter's rentals
};

// Counters, each a copy of the program in a folder of its own (its own
// changes kept at the counter), renting the first record of conninfo's
// table in rounds: one rental each a round, typed at once with its
// quantity, the rounds paced by the test. It notes when each rental's
// menu comes.
class Rentals {
public:
    Rentals(const std::string& conninfo, int counters) : t0_(Clock::now()) {
        for (int i = 0; i < counters; ++i) {
            auto c = std::make_unique<Counter>();
            c->name = "kassa-" + std::to_string(i + 1);
            c->dir = std::make_unique<TempDir>();
            c->run = std::make_unique<Running>(
                c->dir->path, std::vector<std::string>{"--database", conninfo, "--retry", "60", "--counter", c->name});
            started_ = c->run->Expect(kMenu) && started_;
            EXPECT_TRUE(started_) << c->name << ":\n" << c->run->Seen();
            counters_.push_back(std::move(c));
        }
    }

    bool started() const { return started_; }
    int sent() const { return static_cast<int>(sentAt_.size()); }

    // One rental more to every counter.
    void Round() {
        const int k = sent();
        sentAt_.push_back(Since(t0_));
        for (size_t i = 0; i < counters_.size(); ++i)
            counters_[i]->run->Send("3 1 " + std::to_string(Quantity(static_cast<int>(i), k)) + "\n");
    }

    // Rounds until upTo are sent, paceMs apart, the screens read between.
    void Rounds(int upTo, int paceMs) {
        while (sent() < upTo) {
            Round();
            Watch(paceMs);
        }
    }

    // Reads the screens for ms.
    void Watch(int ms) {
        Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
        do {
            for (auto& c : counters_) {
                c->run->Until([&](const std::string& seen) { return Ended(seen) > c->ended.size(); }, 1);
                for (size_t n = Ended(c->run->Seen()); c->ended.size() < n;) c->ended.push_back(Since(t0_));
            }
        } while (Clock::now() < until);
    }

    // Until every counter has ended the rentals of rounds; false at ms.
    bool Await(int rounds, int ms) {
        Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            bool all = true;
            for (auto& c : counters_) all = all && static_cast<int>(c->ended.size()) >= rounds;
            if (all) return true;
            if (Clock::now() >= until) {
                for (auto& c : counters_) ADD_FAILURE() << c->name << " has ended " << c->ended.size() << " of "
                                                        << rounds << " rentals:\n" << c->run->Seen();
                return false;
            }
            Watch(20);
        }
    }

    // The longest that a rental (from round first on) kept its counter
    // waiting: from when it was typed, or the rental before it ended, to
    // its menu. Seconds.
    double LongestWait() const { return LongestWaitFrom(0); }
    double LongestWaitFrom(int first) const {
        double longest = 0;
        for (auto& c : counters_)
            for (size_t k = static_cast<size_t>(first); k < c->ended.size() && k < sentAt_.size(); ++k) {
                double from = std::max(sentAt_[k], k ? c->ended[k - 1] : 0.0);
                longest = std::max(longest, c->ended[k] - from);
            }
        return longest;
    }

    // Ends the counters' input, and checks what came of every rental on
    // primary, the server that takes writes now: each counter ended
    // well, its screen told each rental saved, its listings never showed
    // less than its own rentals had made, nothing is kept at it, the
    // journal has its rentals, each once, in its order, and the count is
    // the sum of all.
    Through Finish(PGconn* primary) {
        Through through;
        int64_t total = 0;
        for (size_t i = 0; i < counters_.size(); ++i) {
            Counter& c = *counters_[i];
            SCOPED_TRACE(c.name);
            EXPECT_EQ(0, c.run->Wait(30000));
            std::vector<Told> told;
            std::string wrong = ReadRentals(c.run->Seen(), kFridge, sent(), told);
            EXPECT_EQ("", wrong);
            std::string journal;
            int64_t own = 0;
            for (int k = 0; k < sent(); ++k) {
                const int32_t q = Quantity(static_cast<int>(i), k);
                journal += (k ? " " : "") + std::to_string(q);
                total += q;
                if (k < static_cast<int>(told.size())) {
                    // Its own rentals so far are in the count it is shown.
                    EXPECT_LE(own, told[k].shown) << "rental " << k;
                    own = told[k].shown + q;
                    through.sentAgain += told[k].sentAgain;
                    through.listingsTriedAgain += told[k].listingTriedAgain;
                }
            }
            EXPECT_EQ(journal, Value(primary,
                                     "SELECT coalesce(string_agg(quantity::text, ' ' ORDER BY at), '') "
                                     "FROM journal WHERE kind = 'rent' AND counter = $1",
                                     {c.name}));
            EXPECT_TRUE(KeptFiles(*c.dir).empty()) << "a change left at the counter";
            through.told.push_back(told);
        }
        EXPECT_EQ(std::to_string(total), Value(primary, "SELECT count_rent FROM texnika"));
        EXPECT_EQ(1u, ExpectJournalAgrees(primary));
        return through;
    }

private:
    struct Counter {
        std::string name;
        std::unique_ptr<TempDir> dir;
        std::unique_ptr<Running> run;
        std::vector<double> ended;  // when each rental's menu came, in seconds since the start
    };
    // The rentals a screen shows ended: its menus, the first one left out.
    static size_t Ended(const std::string& seen) {
        size_t menus = Count(seen, kMenu);
        return menus ? menus - 1 : 0;
    }

    Clock::time_point t0_;
    bool started_ = true;
    std::vector<double> sentAt_;  // when each round was typed
    std::vector<std::unique_ptr<Counter>> counters_;
};

// The longest pause between two rentals reaching the server, as its
// journal's times have them (each change's first transaction), seconds.
std::string JournalGap(PGconn* c) {
    return Value(c,
                 "SELECT round(extract(epoch FROM max(gap))::numeric, 2) FROM "
                 "(SELECT at - lag(at) OVER (ORDER BY at) AS gap FROM journal WHERE kind = 'rent') g");
}

// For the report, in the test's output and its XML.
void Report(const std::string& what, double switched, const Rentals& r, const Through& t, PGconn* primary) {
    const std::string gap = JournalGap(primary);
    ::testing::Test::RecordProperty("switch_seconds", Seconds(switched));
    ::testing::Test::RecordProperty("longest_wait_of_a_counter_seconds", Seconds(r.LongestWait()));
    ::testing::Test::RecordProperty("longest_gap_in_the_journal_seconds", gap);
    ::testing::Test::RecordProperty("rentals", r.sent() * static_cast<int>(t.told.size()));
    ::testing::Test::RecordProperty("sent_again", t.sentAgain);
    ::testing::Test::RecordProperty("listings_tried_again", t.listingsTriedAgain);
    std::cout << what << ": " << Seconds(switched) << " s; the longest a counter waited for a rental: "
              << Seconds(r.LongestWait()) << " s; the longest gap between rentals in the journal: " << gap
              << " s; " << t.told.size() << " counters, " << r.sent() << " rentals each, " << t.sentAgain
              << " changes sent again, " << t.listingsTriedAgain << " listings tried again\n";
}

TEST(Failover, PromotedSynchronousStandbyHasEveryRentalOnce) {
    // Four counters renting one record, 20 times each. Halfway the
    // standby's replay is held with the primary's commits waiting for it
    // (synchronous_commit remote_apply), and each counter types its next
    // rental: one of them is committed on the primary, and on the
    // standby's disk, its answer not yet sent; the others wait for its
    // lock on the record. The primary is halted there, well within the
    // program's time for an answer, as a crash would stop it, and the
    // standby promoted. Each counter must send that rental again, be told
    // so, and find it made once.
    SKIP_WITHOUT_SERVER();
    Replicated pair(Replicated::Mode::kSync);
    ASSERT_TRUE(pair.up());
    FreshDb db(&pair.Primary());
    ASSERT_TRUE(Prepare(db));
    ASSERT_TRUE(MakeFridge(db.conninfo()));
    const std::string both = pair.Conninfo(db.name());
    const int kCounters = 4, kRentals = 20, kBefore = 10, kPaceMs = 30;

    Rentals rentals(both, kCounters);
    ASSERT_TRUE(rentals.started());
    rentals.Rounds(kBefore, kPaceMs);
    ASSERT_TRUE(rentals.Await(kBefore, 30000));

    {
        Conn standby = Connect(::Conninfo(pair.Standby(), "postgres"));
        Conn primary = Connect(::Conninfo(pair.Primary(), "postgres"));
        ASSERT_TRUE(standby && primary);
        Query(standby.get(), "SELECT pg_wal_replay_pause()");
        ASSERT_TRUE(AwaitValue(::Conninfo(pair.Standby(), "postgres"), "SELECT pg_get_wal_replay_pause_state()",
                               "paused", 10000));
        Query(primary.get(), "ALTER SYSTEM SET synchronous_commit = remote_apply");
        Query(primary.get(), "SELECT pg_reload_conf()");
        ASSERT_TRUE(AwaitValue(::Conninfo(pair.Primary(), "postgres"), "SHOW synchronous_commit", "remote_apply",
                               10000));
        // The counters' own server processes read it again too, at
        // their next statement; the signal reaches them at once.
        Sleep(200);
        rentals.Round();
        // One of them commits and waits for the standby; the others wait
        // for its lock on the record.
        ASSERT_TRUE(AwaitValue(::Conninfo(pair.Primary(), "postgres"),
                               "SELECT count(*) FILTER (WHERE wait_event = 'SyncRep') || ' ' || count(*) "
                               "FROM pg_stat_activity WHERE datname = '" + db.name() +
                                   "' AND application_name LIKE 'prokat: %' AND state = 'active' "
                                   "AND query LIKE '%change_rent%'",
                               "1 " + std::to_string(kCounters), 5000))
            << "not every counter's rental is on its way: "
            << ::testing::PrintToString(Query(primary.get(),
                                              "SELECT application_name, state, wait_event FROM pg_stat_activity "
                                              "WHERE datname = '" + db.name() + "'"));
    }
    db.Disconnect();
    Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(pair.Halt());
    ASSERT_TRUE(pair.Promote());
    const double switched = Since(t0);
    rentals.Rounds(kRentals, kPaceMs);
    ASSERT_TRUE(rentals.Await(kRentals, 90000));

    Conn now = Connect(both);
    ASSERT_TRUE(now);
    EXPECT_EQ(pair.Standby().port, Value(now.get(), "SHOW port"));
    Through through = rentals.Finish(now.get());
    // Exactly the rental that was held, of each counter, was sent again.
    for (size_t i = 0; i < through.told.size(); ++i)
        for (size_t k = 0; k < through.told[i].size(); ++k)
            EXPECT_EQ(k == kBefore, through.told[i][k].sentAgain) << "counter " << i + 1 << ", rental " << k;
    EXPECT_EQ(kCounters, through.sentAgain);
    Report("halt and promotion", switched, rentals, through, now.get());
}

TEST(Failover, ARentalTheAbsentSynchronousStandbyNeverConfirmedIsWaitedForAndOutlivesTheFailover) {
    // The synchronous standby goes away, so the primary's commits wait for
    // it. A rental's commit waits there: the counter says it waits, not
    // that it is saved (it does not cancel the wait, which would have
    // PostgreSQL keep the commit on the primary alone, nor send the rental
    // again beside it), and keeps the rental meanwhile. The primary then
    // crashes, the standby, back, is promoted, and the rental, its
    // connection lost, is sent there once: at once, or, where the
    // promotion takes longer than the retry time, by the next command.
    SKIP_WITHOUT_SERVER();
    Replicated pair(Replicated::Mode::kSync);
    ASSERT_TRUE(pair.up());
    FreshDb db(&pair.Primary());
    ASSERT_TRUE(Prepare(db));
    ASSERT_TRUE(MakeFridge(db.conninfo()));
    db.Disconnect();
    const std::string both = pair.Conninfo(db.name());
    TempDir dir;
    Running counter(dir.path, {"--database", both, "--retry", "15"});
    ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
    const Rec fridge = {"Холодильник", "Россия", 2015, "Атлант", "ХМ-4010", 0};
    auto rentDialogue = [&](int32_t count) {
        Rec r = fridge;
        r.count = count;
        return Listing({r}, kPickLabel) + kRentPrompt + kQuantityPrompt;
    };
    counter.Send("3 1 1\n");
    std::string seen = kMenu + rentDialogue(0) + kMenu;
    ASSERT_TRUE(counter.Expect(seen)) << counter.Seen();

    ASSERT_TRUE(pair.HaltStandby());
    Clock::time_point t0 = Clock::now();
    counter.Send("3 1 2\n");
    const std::string waits = seen + rentDialogue(1) + kWaitsForStandby;
    ASSERT_TRUE(counter.Expect(waits, 60000)) << counter.Seen();
    const double told = Since(t0);
    EXPECT_EQ(1u, KeptFiles(dir).size());
    {
        // Made on the primary and waiting there, seen by no one.
        Conn primary = Connect(::Conninfo(pair.Primary(), db.name()));
        ASSERT_TRUE(primary);
        EXPECT_EQ("1", Value(primary.get(), "SELECT count_rent FROM texnika"));
    }
    ASSERT_TRUE(pair.Halt());
    const std::string resume = std::string(PROKAT_CLUSTER) + " resume " + Quoted(pair.Standby().state);
    ASSERT_EQ(0, std::system(resume.c_str())) << resume;
    ASSERT_TRUE(pair.Promote());
    Conn now = Connect(both);
    ASSERT_TRUE(now);
    EXPECT_EQ(pair.Standby().port, Value(now.get(), "SHOW port"));

    const std::string again = waits + "Нет связи с сервером базы данных: программа пробует снова, до 15 с\n";
    const std::vector<std::string> sent = {again + kSentAgain + kMenu};
    const std::vector<std::string> kept =
        std::vector<std::string>{again, kAny, "\n" + kKeptAtCounter + kMenu} + kOfflineSince;
    ASSERT_TRUE(counter.Until([&](const std::string& s) { return Fits(s, sent) || Fits(s, kept); }, 60000))
        << counter.Seen();
    const bool wasKept = Fits(counter.Seen(), kept);
    // The next rental's listing sends first what the counter kept.
    counter.Send("3 1 3\n");
    const std::string end = rentDialogue(3) + kMenu + (wasKept ? kBack + kSentFromCounter(1) : "");
    ASSERT_TRUE(counter.Until([&](const std::string& s) { return s.ends_with(end); }, 60000)) << counter.Seen();
    EXPECT_EQ(0, counter.Wait());
    EXPECT_EQ("6", Value(now.get(), "SELECT count_rent FROM texnika"));
    EXPECT_EQ("1 2 3", Value(now.get(), "SELECT string_agg(quantity::text, ' ' ORDER BY at) FROM journal "
                                        "WHERE kind = 'rent'"));
    EXPECT_EQ(1u, ExpectJournalAgrees(now.get()));
    EXPECT_TRUE(KeptFiles(dir).empty());
    std::cout << "the rental, while the standby was away, was waited for after " << told << " s, then "
              << (wasKept ? "kept past the failover" : "sent again to the promoted server") << "\n";
}

// The string of dbname through two poolers, a first, with
// target_session_attrs=read-write.
std::string Through2(const Pooler& a, const Pooler& b, const std::string& dbname) {
    const std::string one = "host=127.0.0.1 port=" + a.port() + " ";
    const std::string s = a.Conninfo(dbname, "target_session_attrs=read-write");
    EXPECT_TRUE(s.starts_with(one)) << s;
    return "host=127.0.0.1,127.0.0.1 port=" + a.port() + "," + b.port() + " " + s.substr(one.size());
}

// Patroni's switch under counters at work: rentals before it, a round
// every 200 ms while it goes on, and some after it. The counters come
// through on their own, within their retry time, however the switch
// found them: idle, listing, or with a change on its way. They reach the
// nodes directly, or (poolers) through a PgBouncer on each node in front
// of that node's server alone, both named in their string in the nodes'
// order with target_session_attrs=read-write, and nothing changed on
// either pooler by hand: then each counter writes again within 30 s of
// the switch's start.
void RentThroughPatroni(const char* what, bool (PatroniCluster::*change)(), bool poolers = false) {
    PatroniCluster cluster(true);
    if (!cluster.skip().empty()) GTEST_SKIP() << cluster.skip();
    ASSERT_TRUE(cluster.up());
    const int first = cluster.Leader();
    ASSERT_TRUE(first == 1 || first == 2);
    FreshDb db(&cluster.Node(first));
    ASSERT_TRUE(Prepare(db));
    ASSERT_TRUE(MakeFridge(db.conninfo()));
    db.Disconnect();
    std::string both = cluster.Conninfo(db.name());
    std::unique_ptr<Pooler> pooler[2];
    if (poolers) {
        for (int n = 1; n <= 2; ++n) {
            pooler[n - 1] = std::make_unique<Pooler>(std::vector<std::string>{}, &cluster.Node(n), true);
            SKIP_WITHOUT_POOLER(*pooler[n - 1]);
        }
        both = Through2(*pooler[0], *pooler[1], db.name());
    }
    const int kCounters = 4, kBefore = 5, kAfter = 5, kMostDuring = 60, kPaceMs = 200;

    Rentals rentals(both, kCounters);
    ASSERT_TRUE(rentals.started());
    rentals.Rounds(kBefore, kPaceMs);
    const int firstDuring = rentals.sent();
    Clock::time_point t0 = Clock::now();
    std::future<bool> switched = std::async(std::launch::async, [&] { return (cluster.*change)(); });
    while (switched.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           rentals.sent() < kBefore + kMostDuring) {
        rentals.Round();
        rentals.Watch(kPaceMs);
    }
    ASSERT_TRUE(switched.get()) << what;
    const double took = Since(t0);
    EXPECT_EQ(3 - first, cluster.Leader());
    rentals.Rounds(rentals.sent() + kAfter, kPaceMs);
    ASSERT_TRUE(rentals.Await(rentals.sent(), 90000));

    Conn now = Connect(cluster.Conninfo(db.name()));
    ASSERT_TRUE(now);
    EXPECT_EQ(cluster.Node(3 - first).port, Value(now.get(), "SHOW port"));
    if (poolers) {
        // The new primary's pooler lends the counters its server
        // connections, over TCP with TLS (the counters' own connections
        // to it check its certificate: verify-full).
        EXPECT_EQ("true true", Value(now.get(),
                               "SELECT coalesce(bool_and(s.ssl), false) || ' ' || "
                               "coalesce(bool_and(a.client_addr = '127.0.0.1'), false) "
                               "FROM pg_stat_activity a JOIN pg_stat_ssl s USING (pid) "
                               "WHERE a.datname = $1 AND a.application_name LIKE 'prokat: %'",
                               {db.name()}));
    }
    Through through = rentals.Finish(now.get());
    Report(what, took, rentals, through, now.get());
    if (!poolers) return;
    // The rentals typed from the switch's start on: each one ended, saved,
    // within 30 s of when it was typed or of the counter's rental before.
    const double longest = rentals.LongestWaitFrom(firstDuring);
    ::testing::Test::RecordProperty("longest_wait_from_the_switch_seconds", Seconds(longest));
    EXPECT_LT(longest, 30.0);

    // Counters started now. Where the old leader's pooler still says its
    // server takes writes and the new leader's pooler that its does not,
    // libpq takes the old leader's, whichever comes first in the string,
    // and the rental is refused there as read-only: the counter must go on
    // to the other pooler at once, with no word of a retry, and the rental
    // be made once. With the old leader's pooler second, the next host is
    // the first of the list again.
    Pooler& old = *pooler[first - 1];
    Pooler& lead = *pooler[2 - first];
    std::string said[2];
    for (int n = 0; n < 2; ++n) {
        Conn c(PQconnectdb(pooler[n]->Conninfo(db.name()).c_str()));
        ASSERT_EQ(CONNECTION_OK, PQstatus(c.get())) << PQerrorMessage(c.get());
        const char* s = PQparameterStatus(c.get(), "in_hot_standby");
        said[n] = s ? s : "";
    }
    std::cout << "in_hot_standby, as the old leader's pooler says it: " << said[first - 1]
              << "; the new leader's: " << said[2 - first] << "\n";
    ::testing::Test::RecordProperty("in_hot_standby_old_leaders_pooler", said[first - 1]);
    ::testing::Test::RecordProperty("in_hot_standby_new_leaders_pooler", said[2 - first]);
    const struct {
        const char* name;
        std::string conninfo;
    } late[] = {
        {"kassa-old-first", Through2(old, lead, db.name())},
        {"kassa-old-second", Through2(lead, old, db.name())},
    };
    for (const auto& c : late) {
        SCOPED_TRACE(c.name);
        Rec fridge = kFridge;
        fridge.count = static_cast<int32_t>(std::stol(Value(now.get(), "SELECT count_rent FROM texnika")));
        TempDir dir;
        RunOptions opt = WithArgs(c.conninfo);
        opt.args.insert(opt.args.end(), {"--counter", c.name});
        RunResult r = RunProkat(dir.path, "3 1 2\n", opt);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kMenu + Listing({fridge}, kPickLabel) + kRentPrompt + kQuantityPrompt + kMenu, r.out);
        EXPECT_EQ("2", Value(now.get(), "SELECT string_agg(quantity::text, ' ') FROM journal WHERE counter = $1",
                             {c.name}));
        EXPECT_EQ(std::to_string(fridge.count + 2), Value(now.get(), "SELECT count_rent FROM texnika"));
        EXPECT_TRUE(KeptFiles(dir).empty());
    }
    EXPECT_EQ(1u, ExpectJournalAgrees(now.get()));
}

TEST(Failover, PatroniSwitchoverUnderCountersLosesNoRental) {
    SKIP_WITHOUT_SERVER();
    RentThroughPatroni("Patroni's switchover, until the old leader streams again", &PatroniCluster::Switchover);
}

TEST(Failover, PatroniFailoverAfterAKilledLeaderLosesNoRental) {
    SKIP_WITHOUT_SERVER();
    RentThroughPatroni("Patroni's failover after a kill -9 of the leader, until the replica takes writes",
                       &PatroniCluster::KillPrimary);
}

TEST(Failover, PatroniSwitchoverThroughAPoolerOnEachNodeIsFollowedByItself) {
    // Each pooler repeats to every client what its server was when its
    // pool was made (in_hot_standby): after the switch, the old leader's
    // pooler says it takes writes, the new one's that it does not. A
    // counter that meets the old leader's says a change is refused as
    // read-only, and goes on to the other pooler.
    SKIP_WITHOUT_SERVER();
    RentThroughPatroni("Patroni's switchover, through a pooler on each node", &PatroniCluster::Switchover, true);
}

TEST(Failover, OldPrimaryBackAsAStandbyIsNeverWrittenTo) {
    // After the promotion the old primary rejoins as the new one's
    // synchronous standby, first in the counter's list of hosts. The
    // counter's connection is then ended, so that its next command
    // connects anew and meets the read-only server first: it must go on
    // to the new primary, unseen, and write nothing where it cannot.
    SKIP_WITHOUT_SERVER();
    Replicated pair(Replicated::Mode::kSync);
    ASSERT_TRUE(pair.up());
    FreshDb db(&pair.Primary());
    ASSERT_TRUE(Prepare(db));
    ASSERT_TRUE(MakeFridge(db.conninfo()));
    db.Disconnect();
    const std::string both = pair.Conninfo(db.name());
    const int kEach = 4, kPaceMs = 30;
    Rentals rentals(both, 1);
    ASSERT_TRUE(rentals.started());
    rentals.Rounds(kEach, kPaceMs);
    ASSERT_TRUE(rentals.Await(kEach, 30000));

    Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(pair.Halt());
    ASSERT_TRUE(pair.Promote());
    const double switched = Since(t0);
    rentals.Rounds(2 * kEach, kPaceMs);
    ASSERT_TRUE(rentals.Await(2 * kEach, 60000));

    ASSERT_TRUE(pair.Rejoin(Replicated::Mode::kSync));
    const std::string old = ::Conninfo(pair.Primary(), "postgres");
    const std::string log = pair.Primary().base + "/server.log";
    {
        // Each connection to the old primary from now on, in its log.
        Conn c = Connect(old);
        ASSERT_TRUE(c);
        EXPECT_EQ("t", Value(c.get(), "SELECT pg_is_in_recovery()"));
        Query(c.get(), "ALTER SYSTEM SET log_connections = on");
        Query(c.get(), "SELECT pg_reload_conf()");
    }
    ASSERT_TRUE(AwaitValue(old, "SHOW log_connections", "on", 10000));
    const size_t logged = ReadFile(log).size();
    {
        Conn c = Connect(::Conninfo(pair.Standby(), "postgres"));
        ASSERT_TRUE(c);
        EXPECT_EQ("1", Value(c.get(),
                             "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = $1 "
                             "AND application_name LIKE 'prokat: %'",
                             {db.name()}));
    }
    rentals.Rounds(3 * kEach, kPaceMs);
    ASSERT_TRUE(rentals.Await(3 * kEach, 60000));

    Conn now = Connect(both);
    ASSERT_TRUE(now);
    EXPECT_EQ(pair.Standby().port, Value(now.get(), "SHOW port"));
    Through through = rentals.Finish(now.get());
    EXPECT_EQ(0, through.sentAgain);
    // The counter did come to the old primary, and went on from there.
    const std::string since = ReadFile(log).substr(logged);
    EXPECT_EQ(1u, Count(since, "connection authorized: user=" + pair.Primary().user + " database=" + db.name() +
                                   " application_name=prokat: kassa-1"))
        << since;
    EXPECT_EQ(std::string::npos, since.find("read-only transaction")) << since;
    // It replays what the counter wrote on the new primary.
    EXPECT_TRUE(AwaitValue(::Conninfo(pair.Primary(), db.name()), "SELECT count_rent FROM texnika",
                           Value(now.get(), "SELECT count_rent FROM texnika"), 10000));
    Report("halt and promotion, then the old primary back as a standby", switched, rentals, through, now.get());
}

}  // namespace
