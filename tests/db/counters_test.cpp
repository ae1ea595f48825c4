// Several counters on one inventory: real separate copies of the program
// on one database, each typing as an operator would.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbtest.h"

namespace {

const std::vector<Rec> kThree = {
    {"Холодильник", "Россия", 2015, "Атлант", "ХМ-4010", 3},
    {"Пылесос", "Германия", 1999, "Bosch", "BGL3", 0},
    {"Утюг", "Китай", 2021, "Philips", "GC1", -1},
};

std::string Times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Copies of the program on db, each at its menu.
std::vector<std::unique_ptr<Running>> Counters(const TempDir& dir, FreshDb& db, int n) {
    std::vector<std::unique_ptr<Running>> counters;
    for (int i = 0; i < n; ++i) {
        counters.push_back(std::make_unique<Running>(dir.path, Args(db.conninfo())));
        EXPECT_TRUE(counters.back()->Expect(kMenu)) << counters.back()->Seen();
    }
    return counters;
}

TEST(Counters, RentingTheSameRecordAtOnceEveryRentalCounts) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kThree));
    TempDir dir;
    const int kCounters = 4, kRentals = 30;
    std::vector<std::unique_ptr<Running>> counters = Counters(dir, db, kCounters);
    // All at their menus, then all typing at once: counter i rents i + 1
    // units of the second record, again and again.
    for (int i = 0; i < kCounters; ++i)
        counters[i]->Send(Times("3 2 " + std::to_string(i + 1) + "\n", kRentals));
    int units = 0;
    for (int i = 0; i < kCounters; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0, counters[i]->Wait(120000));
        const std::string& seen = counters[i]->Seen();
        EXPECT_EQ(static_cast<size_t>(kRentals), Count(seen, kQuantityPrompt + kMenu)) << seen;
        EXPECT_EQ(std::string::npos, seen.find(kNotSaved)) << seen;
        units += kRentals * (i + 1);
    }
    std::vector<Rec> want = kThree;
    want[1].count += units;
    EXPECT_EQ(want, Recs(db.Rows()));
}

TEST(Counters, RecordGoneSinceTheListingIsToldAndNothingChanges) {
    // One counter has the listing on its screen; another deletes or edits
    // the second record; the first then types that record's number. The
    // third record, now second in the table, must not be the one changed.
    SKIP_WITHOUT_SERVER();
    const Rec edited = {"Новый", "Страна", 2020, "Марка", "Модель", 0};
    const struct {
        const char* what;
        std::string other;  // what the other counter types
        std::vector<Rec> after;
    } others[] = {
        {"deleted", "4 2\n", {kThree[0], kThree[2]}},
        {"edited", "5 2 Новый Страна Марка Модель 2020\n", {kThree[0], kThree[2], edited}},
    };
    const struct {
        const char* what;
        std::string command, number, rest;
        std::string shown;  // the screen from the number's prompt to the end
    } commands[] = {
        {"rent", "3\n", "2\n", "5\n", kRentPrompt + kQuantityPrompt + kGone + kMenu},
        {"delete", "4\n", "2\n", "", kDeletePrompt + "\f" + kGone + kPressKey + kMenu},
        {"edit", "5\n", "2\n", "Другой Китай Vitek VT 2001\n",
         kEditPrompt + kAddPrompts + kGone + kPressKey + kMenu + kMenu},
    };
    for (const auto& o : others) {
        for (const auto& c : commands) {
            SCOPED_TRACE(std::string(c.what) + " of a record " + o.what + " meanwhile");
            FreshDb db;
            ASSERT_TRUE(Prepare(db, kThree));
            TempDir dir;
            Running first(dir.path, Args(db.conninfo()));
            ASSERT_TRUE(first.Expect(kMenu)) << first.Seen();
            first.Send(c.command);
            ASSERT_TRUE(first.Expect(c.shown.substr(0, c.shown.find('\n') + 1))) << first.Seen();

            RunResult second = RunProkat(dir.path, o.other, WithArgs(db.conninfo()));
            EXPECT_EQ(0, second.status) << second.out;
            ASSERT_EQ(o.after, Recs(db.Rows()));

            first.Send(c.number + c.rest + "2\n");
            EXPECT_EQ(0, first.Wait(30000));
            // Then the listing shows the table as it now is.
            EXPECT_EQ(kMenu + Listing(kThree, kPickLabel) + c.shown + ListCommand(o.after),
                      first.Seen());
            EXPECT_EQ(o.after, Recs(db.Rows()));
            ExpectJournalAgrees(db.conn());
        }
    }
}

TEST(Counters, AnIdHandedOutAgainSinceTheListingIsToldAsGoneAndNothingChanges) {
    // The listed record is gone and another has its id: as after a
    // failover to a standby that never saw the last records, whose
    // identity sequence hands their ids out again. A rental, a delete or
    // an edit typed from the listing must not reach the other record.
    SKIP_WITHOUT_SERVER();
    const Rec other = {"Новый", "Страна", 2020, "Марка", "Модель", 4};
    const struct {
        const char* what;
        std::string command, rest;
        std::string shown;  // the screen from the number's prompt to the end
    } commands[] = {
        {"rent", "3\n", "2\n5\n", kRentPrompt + kQuantityPrompt + kGone + kMenu},
        {"delete", "4\n", "2\n", kDeletePrompt + "\f" + kGone + kPressKey + kMenu},
        {"edit", "5\n", "2\nДругой Китай Vitek VT 2001\n", kEditPrompt + kAddPrompts + kGone + kPressKey + kMenu + kMenu},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.what);
        FreshDb db;
        ASSERT_TRUE(Prepare(db, kThree));
        TempDir dir;
        Running counter(dir.path, Args(db.conninfo()));
        ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
        counter.Send(c.command);
        ASSERT_TRUE(counter.Expect(kMenu + Listing(kThree, kPickLabel))) << counter.Seen();
        const std::string id = Value(db.conn(), "SELECT id FROM texnika ORDER BY id OFFSET 1 LIMIT 1");
        Query(db.conn(), "DELETE FROM texnika WHERE id = $1::bigint RETURNING id", {id});
        Query(db.conn(),
              "INSERT INTO texnika (id, name, country, year, marka, model, count_rent) OVERRIDING SYSTEM VALUE "
              "VALUES ($1::bigint, 'Новый', 'Страна', 2020, 'Марка', 'Модель', 4) RETURNING id",
              {id});
        const std::vector<Rec> after = {kThree[0], other, kThree[2]};
        ASSERT_EQ(after, Recs(db.Rows()));
        counter.Send(c.rest + "2\n");
        EXPECT_EQ(0, counter.Wait(30000));
        EXPECT_EQ(kMenu + Listing(kThree, kPickLabel) + c.shown + ListCommand(after), counter.Seen());
        EXPECT_EQ(after, Recs(db.Rows()));
    }
}

TEST(Counters, EditAgainstRent) {
    SKIP_WITHOUT_SERVER();
    const Rec fresh = {"Новый", "Страна", 2020, "Марка", "Модель", 0};
    {
        SCOPED_TRACE("rented while the edit's answers are typed: the edit is made, its count 0");
        FreshDb db;
        ASSERT_TRUE(Prepare(db, kThree));
        TempDir dir;
        Running editor(dir.path, Args(db.conninfo()));
        ASSERT_TRUE(editor.Expect(kMenu)) << editor.Seen();
        editor.Send("5\n2\nНовый Страна Марка\n");
        ASSERT_TRUE(editor.Expect("Введите модель:\n")) << editor.Seen();

        RunResult renter = RunProkat(dir.path, "3 2 5\n", WithArgs(db.conninfo()));
        EXPECT_EQ(0, renter.status) << renter.out;
        EXPECT_EQ(5, db.Rows().at(1).count);

        editor.Send("Модель 2020\n2\n");
        EXPECT_EQ(0, editor.Wait(30000));
        const std::vector<Rec> after = {kThree[0], kThree[2], fresh};
        EXPECT_EQ(kMenu + Listing(kThree, kPickLabel) + kEditPrompt + kAddPrompts + kMenu + kMenu +
                      ListCommand(after),
                  editor.Seen());
        EXPECT_EQ(after, Recs(db.Rows()));
        EXPECT_EQ(1u, ExpectJournalAgrees(db.conn()));  // the edit's new record
    }
    {
        SCOPED_TRACE("edited while the rent's quantity is typed: the rent is told, nothing counted");
        FreshDb db;
        ASSERT_TRUE(Prepare(db, kThree));
        TempDir dir;
        Running renter(dir.path, Args(db.conninfo()));
        ASSERT_TRUE(renter.Expect(kMenu)) << renter.Seen();
        renter.Send("3\n2\n");
        ASSERT_TRUE(renter.Expect(kQuantityPrompt)) << renter.Seen();

        RunResult editor = RunProkat(dir.path, "5 2 Новый Страна Марка Модель 2020\n",
                                     WithArgs(db.conninfo()));
        EXPECT_EQ(0, editor.status) << editor.out;

        renter.Send("5\n");
        EXPECT_EQ(0, renter.Wait(30000));
        EXPECT_EQ(kMenu + Listing(kThree, kPickLabel) + kRentPrompt + kQuantityPrompt + kGone + kMenu,
                  renter.Seen());
        EXPECT_EQ((std::vector<Rec>{kThree[0], kThree[2], fresh}), Recs(db.Rows()));
        EXPECT_EQ(1u, ExpectJournalAgrees(db.conn()));
    }
}

TEST(Counters, AddingFromSeveralAtOnceKeepsEveryRecordInItsCountersOrder) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, {kThree[0]}));
    TempDir dir;
    const int kCounters = 4, kAdds = 15;
    std::vector<std::unique_ptr<Running>> counters = Counters(dir, db, kCounters);
    for (int i = 0; i < kCounters; ++i) {
        std::string typed;
        for (int k = 0; k < kAdds; ++k)
            typed += "1 Касса" + std::to_string(i) + " Россия Марка " + std::to_string(k) + " 2000\n";
        counters[i]->Send(typed);
    }
    for (int i = 0; i < kCounters; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0, counters[i]->Wait(120000));
        EXPECT_EQ(kMenu + Times(kAddPrompts + kMenu, kAdds), counters[i]->Seen());
    }
    std::vector<Rec> rows = Recs(db.Rows());
    ASSERT_EQ(static_cast<size_t>(1 + kCounters * kAdds), rows.size());
    EXPECT_EQ(kThree[0], rows[0]);
    // Each counter's records, in the order it typed them, whole.
    std::vector<int> next(kCounters, 0);
    for (size_t j = 1; j < rows.size(); ++j) {
        SCOPED_TRACE(j);
        const std::string& name = rows[j].name;
        ASSERT_EQ(0u, name.find("Касса"));
        int i = std::stoi(name.substr(std::string("Касса").size()));
        ASSERT_TRUE(i >= 0 && i < kCounters);
        EXPECT_EQ((Rec{name, "Россия", 2000, "Марка", std::to_string(next[i]), 0}), rows[j]);
        ++next[i];
    }
    EXPECT_EQ(std::vector<int>(kCounters, kAdds), next);
    EXPECT_EQ(static_cast<size_t>(kCounters * kAdds), ExpectJournalAgrees(db.conn()));
}

}  // namespace
