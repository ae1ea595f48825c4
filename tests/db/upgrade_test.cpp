// A database made by the program's first table layout (version 1): its
// owner's first start brings it to this one in one step, keeping its
// records; until then a counter's role is refused, and rows that the
// new layout would not hold stop the upgrade, named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbtest.h"

namespace {

// The version-1 database of tests/db/version1.sql, in db.
bool MakeVersion1(FreshDb& db) {
    std::string cluster = PROKAT_CLUSTER;
    std::string sql = ReadFile(cluster.substr(0, cluster.rfind('/')) + "/version1.sql");
    if (sql.empty()) {
        ADD_FAILURE() << "no version1.sql beside " << cluster;
        return false;
    }
    std::string err = TryExec(db.conn(), sql);
    EXPECT_EQ("", err);
    return err.empty();
}

std::string Version(FreshDb& db) { return Query(db.conn(), "SELECT max(version) FROM prokat_schema")[0][0]; }

std::string Named(FreshDb& db, const std::string& user) {
    // The Windows program comes over TCP (FreshDb::conninfo).
    return "сервер " + (UnderWine() ? std::string("127.0.0.1") : Server().host) + ", порт " + Server().port + ", база данных " + db.name() +
           ", пользователь " + user;
}

TEST(Upgrade, TheOwnersFirstStartKeepsTheRecordsAndStartsTheJournal) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(db.made());
    ASSERT_TRUE(MakeVersion1(db));
    ASSERT_EQ("1", Version(db));

    TempDir dir;
    RunResult r = RunProkat(dir.path, "2\n3 1 5\n", WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status);
    std::vector<Rec> rented = kTwo;
    rented[0].count = 8;
    // Neither "Данные утеряны" nor any other word: the records were there.
    EXPECT_EQ(kMenu + ListCommand(kTwo) + Listing(kTwo, kPickLabel) + kRentPrompt + kQuantityPrompt + kMenu, r.out);
    EXPECT_EQ(rented, Recs(db.Rows()));
    EXPECT_EQ("2", Version(db));
    EXPECT_EQ((std::vector<Row>{{"rent", "1", "5"}}), Query(db.conn(), "SELECT kind, record, quantity FROM journal"));
    std::vector<Row> inventory = Query(db.conn(), "SELECT inventory FROM prokat_schema");
    ASSERT_EQ(1u, inventory.size());
    EXPECT_EQ(36u, inventory[0][0].size());
    // The new layout's widths: a name of 30 characters leaves no room for
    // the record's zero byte.
    EXPECT_NE("", TryExec(db.conn(), "INSERT INTO texnika (name, country, year, marka, model) "
                                     "VALUES (repeat('x', 30), '', 0, '', '')"));
    EXPECT_EQ("", TryExec(db.conn(), "INSERT INTO texnika (name, country, year, marka, model) "
                                     "VALUES (repeat('x', 29), '', 0, '', '')"));

    // Once is enough: the next start finds version 2.
    r = RunProkat(dir.path, "", WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu, r.out);
    EXPECT_EQ(inventory, Query(db.conn(), "SELECT inventory FROM prokat_schema"));
}

TEST(Upgrade, ACountersRoleIsRefusedUntilTheOwnerHasStartedIt) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(db.made());
    ASSERT_TRUE(MakeVersion1(db));
    const std::string kassa = "kassa_v1_" + std::to_string(getpid());
    Query(Admin(), "DROP ROLE IF EXISTS " + kassa);
    Query(Admin(), "CREATE ROLE " + kassa + " LOGIN");
    // What a counter had with version 1.
    Query(db.conn(), "GRANT SELECT, INSERT, UPDATE, DELETE ON texnika, prokat_schema TO " + kassa);

    TempDir dir;
    RunResult r = RunProkat(dir.path, "3 1 5\n", WithArgs(db.conninfo(kassa)));
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(r.out.starts_with("База данных (" + Named(db, kassa) + ") не готова к работе: "
                                  "таблицы созданы прежней версией программы (версия 1); обновить их до "
                                  "версии 2 может только владелец таблиц: запустите программу один раз от "
                                  "его имени (must be owner of table prokat_schema)"))
        << r.out;
    EXPECT_EQ("1", Version(db));
    EXPECT_EQ(kTwo, Recs(db.Rows()));

    // The owner's start upgrades it; the counter then needs the journal's
    // rights too, as README gives them.
    EXPECT_EQ(0, RunProkat(dir.path, "", WithArgs(db.conninfo())).status);
    EXPECT_EQ("2", Version(db));
    r = RunProkat(dir.path, "", WithArgs(db.conninfo(kassa)));
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("нет прав на таблицу journal")) << r.out;
    Query(db.conn(), "GRANT SELECT, INSERT ON journal TO " + kassa);
    r = RunProkat(dir.path, "3 1 5\n", WithArgs(db.conninfo(kassa)));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(8, db.Rows()[0].count);
}

TEST(Upgrade, RowsTheNewLayoutCannotHoldAreNamedAndNothingChanges) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(db.made());
    ASSERT_TRUE(MakeVersion1(db));
    // Version 1 let a text fill its field's every byte.
    Query(db.conn(), "INSERT INTO texnika (name, country, year, marka, model) VALUES "
                     "(repeat('n', 30), 'c', 1, 'm', 'x'), ('ok', repeat('c', 15), 2, 'm', 'x'), "
                     "('ok', 'c', 3, 'm', 'x')");
    TempDir dir;
    RunResult r = RunProkat(dir.path, "", WithArgs(db.conninfo()));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("База данных (" + Named(db, Server().user) + ") не готова к работе: таблицы версии 1 нельзя "
              "обновить до версии 2: в записях с id 3, 4 текст длиннее поля (наименование до 29 символов, "
              "страна до 14, марка до 24, модель до 14); исправьте их, и программа обновит таблицы при "
              "следующем запуске\n",
              r.out);
    EXPECT_EQ("1", Version(db));
    EXPECT_EQ(5u, db.Rows().size());
    EXPECT_EQ((std::vector<Row>{{"f"}}), Query(db.conn(), "SELECT to_regclass('journal') IS NOT NULL"));

    // Put right by hand, the next start upgrades.
    Query(db.conn(), "UPDATE texnika SET name = left(name, 29), country = left(country, 14)");
    EXPECT_EQ(0, RunProkat(dir.path, "", WithArgs(db.conninfo())).status);
    EXPECT_EQ("2", Version(db));
    EXPECT_EQ(5u, db.Rows().size());
}

}  // namespace
