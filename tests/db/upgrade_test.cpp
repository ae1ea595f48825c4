// Databases made by the program's earlier table layouts (versions 1 and
// 2): the owner's first start brings them to this one in one step,
// keeping their records and taking every right to write the tables away
// from everyone else; until then a counter's role is refused, and rows
// that the new layout would not hold stop the upgrade, named, with the
// SQL that shortens them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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

// The version-2 database of tests/db/version2.sql, on top of version 1.
bool MakeVersion2(FreshDb& db) {
    if (!MakeVersion1(db)) return false;
    std::string cluster = PROKAT_CLUSTER;
    std::string sql = ReadFile(cluster.substr(0, cluster.rfind('/')) + "/version2.sql");
    if (sql.empty()) {
        ADD_FAILURE() << "no version2.sql beside " << cluster;
        return false;
    }
    std::string err = TryExec(db.conn(), sql);
    EXPECT_EQ("", err);
    return err.empty();
}

// What the owner's start says of the upgrade, before the menu.
const std::string kUpgraded =
    "Таблицы обновлены до версии 3; права касс выдаёт владелец таблиц: prokat --database ... --grant РОЛЬ\n";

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
    // Not "Данные утеряны": the records were there. No right was given
    // to anyone, so none is taken away.
    EXPECT_EQ(kUpgraded + kMenu + ListCommand(kTwo) + Listing(kTwo, kPickLabel) + kRentPrompt + kQuantityPrompt + kMenu,
              r.out);
    EXPECT_EQ(rented, Recs(db.Rows()));
    EXPECT_EQ("3", Version(db));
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

    // Once is enough: the next start finds version 3.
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
    EXPECT_EQ("База данных (" + Named(db, kassa) + ") не готова к работе: "
              "таблицы созданы прежней версией программы (версия 1); обновить их до версии 3 может только "
              "владелец таблиц: запустите программу один раз от его имени\n",
              r.out);
    EXPECT_EQ("1", Version(db));
    EXPECT_EQ(kTwo, Recs(db.Rows()));

    // The owner's start upgrades it, and takes the counter's rights to
    // write away; the counter then needs the owner's --grant.
    r = RunProkat(dir.path, "", WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kUpgraded + "У роли " + kassa + " отозваны права DELETE, INSERT, UPDATE на таблицу prokat_schema\n" +
                  "У роли " + kassa + " отозваны права DELETE, INSERT, UPDATE на таблицу texnika\n" + kMenu,
              r.out);
    EXPECT_EQ("3", Version(db));
    r = RunProkat(dir.path, "", WithArgs(db.conninfo(kassa)));
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("нет права читать таблицы journal")) << r.out;
    EXPECT_EQ(0, GrantWithProgram(db, kassa).status);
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
    const std::string cut =
        "UPDATE public.texnika SET name = left(name, 29), country = left(country, 14), marka = left(marka, 24), "
        "model = left(model, 14) WHERE id IN (3, 4);";
    EXPECT_EQ("База данных (" + Named(db, Server().user) + ") не готова к работе: таблицы версии 1 нельзя "
              "обновить до версии 3: в записях с id 3, 4 текст длиннее поля (наименование до 29 символов, "
              "страна до 14, марка до 24, модель до 14); исправьте их (например, так: " + cut +
              "), и программа обновит таблицы при следующем запуске\n",
              r.out);
    EXPECT_EQ("1", Version(db));
    EXPECT_EQ(5u, db.Rows().size());
    EXPECT_EQ((std::vector<Row>{{"f"}}), Query(db.conn(), "SELECT to_regclass('journal') IS NOT NULL"));

    // Put right by the SQL the refusal gave, the next start upgrades.
    EXPECT_EQ("", TryExec(db.conn(), cut));
    EXPECT_EQ(0, RunProkat(dir.path, "", WithArgs(db.conninfo())).status);
    EXPECT_EQ("3", Version(db));
    std::vector<TableRow> rows = db.Rows();
    ASSERT_EQ(5u, rows.size());
    EXPECT_EQ(std::string(29, 'n'), rows[2].name);
    EXPECT_EQ(std::string(14, 'c'), rows[3].country);
}

// A kept change of an older counter, as its version of the program
// wrote it (file format 1): a rental of count units of the record with
// that id, whose fields were those of rec.
void KeepOldRental(const TempDir& dir, FreshDb& db, const std::string& id16, int64_t record, int32_t count,
                   const Rec& rec) {
    std::string folder = StateFolderOf(dir);
    ASSERT_EQ(0, system(("mkdir -p '" + folder + "' && chmod 0700 '" + folder + "'").c_str()));
    std::string entry(128, '\0');
    entry.replace(0, 16, id16);
    entry[16] = 'r';
    for (int i = 0; i < 4; ++i) entry[20 + i] = static_cast<char>(static_cast<uint32_t>(count) >> (8 * i));
    for (int i = 0; i < 8; ++i) entry[24 + i] = static_cast<char>(static_cast<uint64_t>(record) >> (8 * i));
    entry.replace(32, 96, Image(rec));
    std::string file = KeptFile(dir, db);
    WriteFile(file, std::string("prokat pending 1") + entry);
    chmod(file.c_str(), 0600);
}

TEST(Upgrade, VersionTwoWithTheOldGrantsEndsWithACountersRightsAndItsKeptRentalIsSentOnce) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(db.made());
    ASSERT_TRUE(MakeVersion2(db));
    ASSERT_EQ("2", Version(db));
    // README's old set-up: a group of counters with the rights to write
    // the tables, a counter in it; and a right a careless shop gave all.
    const std::string group = "kassa_v2_" + std::to_string(getpid());
    const std::string kassa = group + "_1";
    for (const std::string& r : {kassa, group}) Query(Admin(), "DROP ROLE IF EXISTS " + r);
    Query(Admin(), "CREATE ROLE " + group + " NOLOGIN");
    Query(Admin(), "CREATE ROLE " + kassa + " LOGIN IN ROLE " + group);
    for (const std::string& sql : {"GRANT SELECT ON prokat_schema TO " + group,
                                   "GRANT SELECT, INSERT, UPDATE, DELETE ON texnika TO " + group,
                                   "GRANT SELECT, INSERT ON journal TO " + group, std::string("GRANT INSERT ON journal TO PUBLIC")})
        Query(db.conn(), sql);

    // A rental the counter kept while the server was away, made before
    // the upgrade.
    TempDir dir;
    const std::string id16 = "\x4a\x1b\x2c\x3d\x4e\x5f\x40\x71\x82\x93\xa4\xb5\xc6\xd7\xe8\xf9";
    const std::string change = "4a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9";
    KeepOldRental(dir, db, id16, 1, 4, kTwo[0]);

    // Until the owner's start, the counter is refused and sends nothing.
    RunResult r = RunProkat(dir.path, "2\n", WithArgs(db.conninfo(kassa)));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("База данных (" + Named(db, kassa) + ") не готова к работе: "
              "таблицы созданы прежней версией программы (версия 2); обновить их до версии 3 может только "
              "владелец таблиц: запустите программу один раз от его имени\n",
              r.out);
    EXPECT_EQ(3, db.Rows()[0].count);

    TempDir owner;
    r = RunProkat(owner.path, "", WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(r.out.starts_with(kUpgraded)) << r.out;
    EXPECT_TRUE(r.out.ends_with(kMenu)) << r.out;
    for (const std::string& line : {"У роли " + group + " отозваны права INSERT на таблицу journal\n",
                                    "У роли " + group + " отозваны права DELETE, INSERT, UPDATE на таблицу texnika\n",
                                    std::string("У роли PUBLIC отозваны права INSERT на таблицу journal\n")})
        EXPECT_EQ(1u, Count(r.out, line)) << line << r.out;
    EXPECT_EQ(3u, Count(r.out, "отозваны права")) << r.out;
    EXPECT_EQ("3", Version(db));
    EXPECT_EQ((std::vector<Row>{{"f", "f", "f", "f", "f"}}),
              Query(db.conn(), "SELECT has_table_privilege($1, 'texnika', 'INSERT'), "
                               "has_table_privilege($1, 'texnika', 'UPDATE'), has_table_privilege($1, 'texnika', 'DELETE'), "
                               "has_table_privilege($1, 'journal', 'INSERT'), has_table_privilege('public', 'journal', 'INSERT')",
                    {kassa}));

    // The old grants write nothing now, and the counter is told what it
    // lacks until the owner's --grant.
    r = RunProkat(dir.path, "2\n", WithArgs(db.conninfo(kassa)));
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("нет права вызывать функции программы")) << r.out;
    EXPECT_EQ(3, db.Rows()[0].count);
    r = GrantWithProgram(db, group);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(kGrantedCounter(group).substr(kGrantedCounter(group).find("Роли " + group + " выдано: USAGE")), r.out);
    ExpectAttacksFail(db, db.conninfo(kassa));

    // The kept rental goes through the functions, once.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        r = RunProkat(dir.path, "", WithArgs(db.conninfo(kassa)));
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_EQ(start == 0 ? kMenu + kSentFromCounter(1) : kMenu, r.out);
        EXPECT_EQ(7, db.Rows()[0].count);
    }
    EXPECT_EQ((std::vector<Row>{{"rent", "1", "4", kassa}}),
              Query(db.conn(), "SELECT kind, record, quantity, role FROM journal WHERE change = $1", {change}));
}

// The owner's --grant on a version-2 database upgrades it first, says
// so, and then gives the role its rights.
TEST(Upgrade, GrantOnAnOldDatabaseUpgradesItFirst) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(db.made());
    ASSERT_TRUE(MakeVersion2(db));
    const std::string kassa = "kassa_g2_" + std::to_string(getpid());
    Query(Admin(), "DROP ROLE IF EXISTS " + kassa);
    Query(Admin(), "CREATE ROLE " + kassa + " LOGIN");
    Query(db.conn(), "GRANT SELECT, INSERT, UPDATE, DELETE ON texnika TO " + kassa);
    RunResult r = GrantWithProgram(db, kassa);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kUpgraded + "У роли " + kassa + " отозваны права DELETE, INSERT, UPDATE на таблицу texnika\n" +
                  "Роли " + kassa + " выдано: SELECT на таблицу journal\n" + "Роли " + kassa +
                  " выдано: SELECT на таблицу prokat_schema\n" +
                  kGrantedCounter(kassa).substr(kGrantedCounter(kassa).find("Роли " + kassa + " выдано: USAGE")),
              r.out);
    EXPECT_EQ("3", Version(db));
    TempDir dir;
    r = RunProkat(dir.path, "3 2 1\n", WithArgs(db.conninfo(kassa)));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(-1, db.Rows()[1].count);
}

}  // namespace
