// An asynchronous standby promoted after the old primary made a record
// the standby never received: the promoted server's identity sequence
// hands that record's id out again, to another appliance. A counter that
// listed the lost record on the old primary, and then rents, deletes or
// edits it by its line, must be told the record is gone; so must one
// whose rental of it was kept at the counter while no server took
// writes, and one whose edit of it the old primary made but never
// confirmed (its commit waiting for a synchronous standby), kept at the
// counter and sent again. The other appliance stays as it is, and the
// journal has no change of it but its own.
//
// The identity sequence logs its values ahead (32 at a time): a standby
// that replayed the record of that log hands out ids after the logged
// value, never one the old primary may have given. An id is handed out
// again only where the lost record's id was the first of a new log, whose
// record the standby never saw. So the shop's records are added until the
// logged values are used up, the standby has them all, and its WAL
// receiver is stopped; then the old primary's next record is one that
// the promoted server's next add gets the id of, for real.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "dbtest.h"

namespace {

// The sequence as the server holds it: the value last handed out (or
// logged, on a standby), how many of the logged ones are left, whether
// one was handed out at all.
std::string SequenceState(PGconn* c) {
    return Value(c, "SELECT last_value || ' ' || log_cnt || ' ' || is_called FROM texnika_id_seq");
}

// The table on c as the operator's records, in id order.
std::vector<Rec> Table(PGconn* c) {
    std::vector<Rec> recs;
    for (const Row& r : Query(c, "SELECT name, country, year, marka, model, count_rent FROM texnika ORDER BY id"))
        recs.push_back({r[0], r[1], std::stoi(r[2]), r[3], r[4], std::stoi(r[5])});
    return recs;
}

// Adds the records at a counter of its own, through the program.
bool Add(const std::string& conninfo, const std::vector<Rec>& recs) {
    std::string typed, want = kMenu;
    for (const Rec& r : recs) {
        typed += "1 " + r.name + " " + r.country + " " + r.marka + " " + r.model + " " + std::to_string(r.year) + "\n";
        want += kAddPrompts + kMenu;
    }
    TempDir dir;
    RunResult run = RunProkat(dir.path, typed, WithArgs(conninfo, 60000));
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(want, run.out);
    return run.status == 0 && run.out == want;
}

TEST(Promotion, PosixChangesOfARecordLostInTheFailoverReachNothingOnceItsIdIsHandedOutAgain) {
    SKIP_WITHOUT_SERVER();
    if (UnderWine()) GTEST_SKIP() << "the string names the servers' Unix sockets: the POSIX program only";
    Replicated pair(Replicated::Mode::kAsync);
    ASSERT_TRUE(pair.up());
    FreshDb db(&pair.Primary());
    ASSERT_TRUE(Prepare(db));
    const std::string both = pair.Conninfo(db.name());

    // The shop's records, until the sequence's logged values are used up:
    // the first add logs 32 ahead; log_cnt says how many are left (a
    // checkpoint between two adds makes the next one log again).
    std::vector<Rec> shop;
    auto more = [&](int n) {
        std::vector<Rec> recs;
        for (int k = 0; k < n; ++k) {
            const int i = static_cast<int>(shop.size()) + 1;
            recs.push_back({"Фен", "Китай", 2000 + i % 20, "Vitek", "VT-" + std::to_string(i), 0});
            shop.push_back(recs.back());
        }
        return Add(db.conninfo(), recs);
    };
    ASSERT_TRUE(more(1));
    std::string left;
    for (int round = 0; round < 4; ++round) {
        left = Value(db.conn(), "SELECT log_cnt FROM texnika_id_seq");
        if (left == "0") break;
        ASSERT_TRUE(more(std::stoi(left)));
    }
    ASSERT_EQ("0", left) << SequenceState(db.conn());
    const std::string before = SequenceState(db.conn());

    // The standby has all of it, then receives nothing more.
    const std::string lsn = Value(db.conn(), "SELECT pg_current_wal_lsn()");
    const std::string standbyDb = ::Conninfo(pair.Standby(), db.name());
    ASSERT_TRUE(AwaitValue(standbyDb, "SELECT pg_last_wal_replay_lsn() >= '" + lsn + "'::pg_lsn", "t", 30000));
    {
        Conn standby = Connect(::Conninfo(pair.Standby(), "postgres"));
        ASSERT_TRUE(standby);
        Query(standby.get(), "ALTER SYSTEM SET primary_conninfo = ''");
        Query(standby.get(), "SELECT pg_reload_conf()");
    }
    ASSERT_TRUE(AwaitValue(::Conninfo(pair.Standby(), "postgres"), "SELECT count(*) FROM pg_stat_wal_receiver", "0",
                           30000));
    ASSERT_TRUE(AwaitValue(db.conninfo(), "SELECT count(*) FROM pg_stat_replication", "0", 30000));

    // The old primary's last record, which the counters then list.
    const Rec lost = {"Холодильник", "Россия", 2015, "Атлант", "ХМ-4010", 0};
    ASSERT_TRUE(Add(db.conninfo(), {lost}));
    const std::string lostId = Value(db.conn(), "SELECT id FROM texnika WHERE name = 'Холодильник'");
    std::vector<Rec> listed = shop;
    listed.push_back(lost);
    const std::string line = std::to_string(listed.size()) + "\n";

    const struct {
        const char* what;
        std::string command, rest;
        std::string shown, end;  // the screen from the number's prompt on, before and after the words
    } commands[] = {
        {"rent", "3\n", "7\n", kRentPrompt + kQuantityPrompt, kMenu},
        {"delete", "4\n", "", kDeletePrompt + "\f", kPressKey + kMenu},
        {"edit", "5\n", "Другой Китай Vitek VT 2001\n", kEditPrompt + kAddPrompts, kPressKey + kMenu + kMenu},
    };
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::unique_ptr<Running>> counters;
    for (const auto& c : commands) {
        dirs.push_back(std::make_unique<TempDir>());
        counters.push_back(std::make_unique<Running>(dirs.back()->path, Args(both)));
        Running& counter = *counters.back();
        ASSERT_TRUE(counter.Expect(kMenu)) << c.what << ":\n" << counter.Seen();
        counter.Send(c.command);
        ASSERT_TRUE(counter.Expect(kMenu + Listing(listed, kPickLabel) + c.shown.substr(0, c.shown.find('\n') + 1)))
            << c.what << ":\n" << counter.Seen();
    }
    // A counter that rents the lost record once the old primary is gone,
    // before the promotion: the rental is kept at the counter.
    TempDir keptDir;
    Running kept(keptDir.path, {"--database", both, "--retry", "1"});
    ASSERT_TRUE(kept.Expect(kMenu)) << kept.Seen();
    kept.Send("3\n");
    ASSERT_TRUE(kept.Expect(kMenu + Listing(listed, kPickLabel) + kRentPrompt)) << kept.Seen();
    // A counter whose edit of the lost record the old primary made, and
    // whose commit waits for a synchronous standby that never comes, when
    // the old primary fails: the edit is kept at the counter, with the
    // record as it was listed.
    TempDir editDir;
    Running editor(editDir.path, {"--database", both, "--retry", "1"});
    ASSERT_TRUE(editor.Expect(kMenu)) << editor.Seen();
    editor.Send("5\n");
    ASSERT_TRUE(editor.Expect(kMenu + Listing(listed, kPickLabel) + kEditPrompt)) << editor.Seen();
    HoldCommits(db, true);
    editor.Send(line + "Другой Китай Vitek VT 2001\n");
    ASSERT_TRUE(editor.Expect(kWaitsForStandby, 30000)) << editor.Seen();
    // Its commit is on the old primary's disk, waiting, seen by no one.
    EXPECT_EQ("1", Value(db.conn(),
                         "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND wait_event = 'SyncRep' "
                         "AND query LIKE '%change_edit%'",
                         {db.name()}));
    // The standby lacks the lost record; its sequence stands at the value
    // logged last, which the lost record's id is the next after.
    EXPECT_EQ(std::to_string(shop.size()),
              Value(Connect(standbyDb).get(), "SELECT count(*) FROM texnika"));
    const std::string standbySequence = SequenceState(Connect(standbyDb).get());

    // The old primary crashes; the standby is promoted, and the next add
    // there gets the id of the record lost with the old primary.
    db.Disconnect();
    ASSERT_TRUE(pair.Halt());
    kept.Send(line + "7\n");
    ASSERT_TRUE(kept.Expect(kKeptAtCounter, 30000)) << kept.Seen();
    ASSERT_EQ(1u, KeptFiles(keptDir).size());
    ASSERT_TRUE(editor.Expect(kKeptAtCounter, 30000)) << editor.Seen();
    ASSERT_EQ(1u, KeptFiles(editDir).size());
    ASSERT_TRUE(pair.Promote());
    Conn now = Connect(both);
    ASSERT_TRUE(now);
    ASSERT_EQ(pair.Standby().port, Value(now.get(), "SHOW port"));
    const Rec other = {"Пылесос", "Германия", 1999, "Bosch", "BGL3", 0};
    ASSERT_TRUE(Add(both, {other}));
    const std::string otherId = Value(now.get(), "SELECT id FROM texnika WHERE name = 'Пылесос'");
    std::cout << "the old primary's sequence before its last add: " << before << " (last value, left, called); "
              << "the standby's before the promotion: " << standbySequence << "; the lost record's id " << lostId
              << ", the promoted server's first add's id " << otherId << "\n";
    ::testing::Test::RecordProperty("lost_id", lostId);
    ::testing::Test::RecordProperty("id_handed_out_again", otherId);
    ASSERT_EQ(lostId, otherId) << "the promoted server did not hand the lost record's id out again";
    {
        // Rented there, so that its count is not the default.
        TempDir dir;
        RunResult r = RunProkat(dir.path, "3 " + line + "4\n", WithArgs(both));
        ASSERT_EQ(0, r.status) << r.out;
    }
    std::vector<Rec> after = shop;
    after.push_back(other);
    after.back().count = 4;
    ASSERT_EQ(after, Table(now.get()));

    // Each counter types the line of the lost record from its listing.
    for (size_t i = 0; i < counters.size(); ++i) {
        const auto& c = commands[i];
        SCOPED_TRACE(c.what);
        Running& counter = *counters[i];
        counter.Send(line + c.rest + "2\n");
        EXPECT_EQ(0, counter.Wait(90000));
        EXPECT_EQ(kMenu + Listing(listed, kPickLabel) + c.shown + kGone + c.end + ListCommand(after),
                  counter.Seen());
        EXPECT_EQ(after, Table(now.get()));
    }
    // The kept rental, sent with the next command, reaches nothing. (Its
    // keeping gives the last try's words, which are the old primary's
    // lost connection or the standby's refusal to write, as it came.)
    kept.Send("2\n");
    EXPECT_EQ(0, kept.Wait(90000));
    const std::vector<std::string> keptScreen =
        std::vector<std::string>{kMenu + Listing(listed, kPickLabel) + kRentPrompt + kQuantityPrompt +
                                     "Нет связи с сервером базы данных: программа пробует снова, до 1 с\n",
                                 kAny, "\n" + kKeptAtCounter + kMenu} +
        kOfflineSince +
        std::vector<std::string>{ListCommand(after) + kBack +
                                 "Не выполнено изменение, сохранённое на этом рабочем месте (аренда 7 шт.: "
                                 "Холодильник, Атлант, ХМ-4010): запись удалена или изменена на другом рабочем "
                                 "месте\n"};
    EXPECT_TRUE(Fits(kept.Seen(), keptScreen)) << kept.Seen();
    EXPECT_TRUE(KeptFiles(keptDir).empty());
    EXPECT_EQ(after, Table(now.get()));
    // So does the kept edit.
    editor.Send("2\n");
    EXPECT_EQ(0, editor.Wait(90000));
    const std::vector<std::string> editorScreen =
        std::vector<std::string>{kMenu + Listing(listed, kPickLabel) + kEditPrompt + kAddPrompts + kWaitsForStandby +
                                     "Нет связи с сервером базы данных: программа пробует снова, до 1 с\n",
                                 kAny, "\n" + kKeptAtCounter + kPressKey + kMenu} +
        kOfflineSince + std::vector<std::string>{kMenu} + kOfflineSince +
        std::vector<std::string>{ListCommand(after) + kBack +
                                 "Не выполнено изменение, сохранённое на этом рабочем месте (изменение записи: "
                                 "Другой, Vitek, VT): запись удалена или изменена на другом рабочем месте\n"};
    EXPECT_TRUE(Fits(editor.Seen(), editorScreen)) << editor.Seen();
    EXPECT_TRUE(KeptFiles(editDir).empty());
    EXPECT_EQ(after, Table(now.get()));
    // The journal holds the other appliance's add and its rental, no more.
    EXPECT_EQ("add rent 4", Value(now.get(),
                                  "SELECT string_agg(kind || coalesce(' ' || quantity, ''), ' ' ORDER BY at) "
                                  "FROM journal WHERE record = $1::bigint OR new_record = $1::bigint",
                                  {otherId}));
    EXPECT_EQ(after.size(), ExpectJournalAgrees(now.get()));
}

}  // namespace
