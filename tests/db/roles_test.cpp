// Who may work on the inventory: a counter's role with the rights README
// gives, roles without them, and the password a role needs, asked on the
// terminal without echo and never shown.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbtest.h"

namespace {

// A role of the test's own, LOGIN, with what follows (PASSWORD ..., IN ROLE ...).
std::string Role(const std::string& what, const std::string& rest = "") {
    // Builds a name unique to this process and call, e.g. the third Role("kassa") in process 4242
    // gives kassa_4242_3, so that concurrent test runs and repeated calls never collide; rest is
    // appended after LOGIN unchanged.
    static int made = 0;
    std::string name = what + "_" + std::to_string(getpid()) + "_" + std::to_string(++made);
    // A role left by an earlier run whose process had the same pid would make CREATE ROLE fail, so
    // it is dropped first.
    Query(Admin(), "DROP ROLE IF EXISTS " + name);
    Query(Admin(), "CREATE ROLE " + name + " LOGIN " + rest);
    return name;
}

// How the program names the server and the user in its messages.
std::string Named(FreshDb& db, const std::string& user, const std::string& host = Server().host) {
    return "сервер " + host + ", порт " + Server().port + ", база данных " + db.name() +
           ", пользователь " + user;
}

// The rights of a counter given to a group role by the program's own
// --grant, as README sets a shop up, and role made a member of it.
void GrantCounter(FreshDb& db, const std::string& role) {
    // The rights go to a NOLOGIN group and reach role only through membership, so every caller
    // checks that inherited rights are enough for the program.
    std::string group = role + "_kassa";
    Query(Admin(), "DROP ROLE IF EXISTS " + group);
    Query(Admin(), "CREATE ROLE " + group + " NOLOGIN");
    // The group must exist before the program can grant to it; on failure the program's output is
    // shown with the test's message.
    RunResult r = GrantWithProgram(db, group);
    EXPECT_EQ(0, r.status) << r.out;
    // Membership comes last, after the program has set the group's rights.
    Query(Admin(), "GRANT " + group + " TO " + role);
}

TEST(Roles, ACounterGrantedByTheProgramDoesEveryCommandAndNothingMore) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    const std::string kassa = Role("kassa");
    // Same group naming as GrantCounter, but here membership is granted before the program runs,
    // and the program's exact output is checked.
    const std::string group = kassa + "_kassa";
    Query(Admin(), "DROP ROLE IF EXISTS " + group);
    Query(Admin(), "CREATE ROLE " + group + " NOLOGIN");
    Query(Admin(), "GRANT " + group + " TO " + kassa);
    RunResult g = GrantWithProgram(db, group);
    EXPECT_EQ(0, g.status);
    EXPECT_EQ(kGrantedCounter(group), g.out);
    // Once is enough: the next time finds nothing to do.
    g = GrantWithProgram(db, group);
    EXPECT_EQ(0, g.status);
    EXPECT_EQ("У роли " + group + " уже были нужные права, и только они: ничего не изменено\n", g.out);

    TempDir dir;
    // The input adds Fen, rents 5 of record 1, deletes record 2, edits record 1 into Utyug, then
    // lists; end of input ends the session.
    RunResult r = RunProkat(dir.path, "1 Fen Kitai Vitek VT 2001\n3 1 5\n4 2\n5 1 Utyug Kitai Philips GC1 2021\n2\n",
                            WithArgs(db.conninfo(kassa)));
    EXPECT_EQ(0, r.status);
    const Rec fen = {"Fen", "Kitai", 2001, "Vitek", "VT", 0};
    const Rec utyug = {"Utyug", "Kitai", 2021, "Philips", "GC1", 0};
    // After the rental the first record's count is expected to be 8; deleting record 2 leaves it
    // and Fen, and the edit leaves Fen and Utyug.
    std::vector<Rec> rented = {kTwo[0], kTwo[1], fen};
    rented[0].count = 8;
    const std::vector<Rec> deleted = {rented[0], fen};
    const std::vector<Rec> edited = {fen, utyug};
    // The expected output follows the input step by step; the delete prompt is followed by a form
    // feed, and the edit is followed by two menus.
    EXPECT_EQ(kMenu + kAddPrompts + kMenu +
                  Listing({kTwo[0], kTwo[1], fen}, kPickLabel) + kRentPrompt + kQuantityPrompt + kMenu +
                  Listing(rented, kPickLabel) + kDeletePrompt + "\f" + kMenu +
                  Listing(deleted, kPickLabel) + kEditPrompt + kAddPrompts + kMenu + kMenu +
                  ListCommand(edited),
              r.out);
    EXPECT_EQ(edited, Recs(db.Rows()));

    // What it did is in the journal under its login role's name, at the
    // server's time.
    std::vector<Row> journal =
        Query(db.conn(), "SELECT kind, role, abs(extract(epoch FROM now() - at)) < 60 FROM journal ORDER BY at, kind");
    // Rows are ordered by time, then kind, so the four changes appear in the order typed; each
    // names the login role kassa, not the group whose rights it used.
    EXPECT_EQ((std::vector<Row>{{"add", kassa, "t"}, {"rent", kassa, "t"}, {"delete", kassa, "t"}, {"edit", kassa, "t"}}),
              journal);

    // Nothing else goes through.
    ExpectAttacksFail(db, db.conninfo(kassa));

    // The functions themselves, called by hand as another role would be
    // named: the row names the caller all the same, at the server's time
    // of the call, also under the group's identity and in a transaction
    // begun earlier.
    Conn counter = Connect(db.conninfo(kassa));
    ASSERT_TRUE(counter);
    // No function takes a role or a time.
    EXPECT_NE(std::string::npos,
              TryExec(counter.get(), "SELECT * FROM change_rent(gen_random_uuid(), 'K2', 1, 1, 'kassa2', "
                                     "now() - interval '1 day')")
                  .find("does not exist"));
    // From here the session acts as the group and in another time zone, and neither may change
    // what the journal records.
    EXPECT_EQ("", TryExec(counter.get(), "SET ROLE " + group));
    EXPECT_EQ("", TryExec(counter.get(), "SET TIME ZONE 'Pacific/Kiritimati'"));
    // The transaction begins, then 1.5 s pass before the call, so the transaction's start time and
    // the call's time differ by 1.5 s.
    EXPECT_EQ("", TryExec(counter.get(), "BEGIN"));
    Sleep(1500);
    // Read from the owner's connection just before the call; the journal's at must be no earlier
    // than this.
    const std::string called = Value(db.conn(), "SELECT clock_timestamp()::text");
    // change_rent is called with a fixed change id so that its journal row can be found
    // afterwards, with counter 'Касса 2' and the first record's current fields.
    std::vector<Row> made = Query(counter.get(),
                                  "SELECT c.made, c.earlier FROM (SELECT * FROM texnika ORDER BY id LIMIT 1) t, "
                                  "change_rent('00000000-0000-4000-8000-0000000000aa', 'Касса 2', t.id, 1, t.name, "
                                  "t.country, t.year, t.marka, t.model) c");
    EXPECT_EQ((std::vector<Row>{{"1", "f"}}), made);
    EXPECT_EQ("", TryExec(counter.get(), "COMMIT"));
    // at >= called rules out the transaction's start time, which is 1.5 s earlier, and role is
    // still kassa despite SET ROLE.
    EXPECT_EQ((std::vector<Row>{{kassa, "Касса 2", "t"}}),
              Query(db.conn(), "SELECT role, counter, at >= $1::timestamptz AND at < now() FROM journal "
                               "WHERE change = '00000000-0000-4000-8000-0000000000aa'", {called}));
}

TEST(Roles, RoleWithoutTheRightsIsRefusedAtStartUp) {
    SKIP_WITHOUT_SERVER();
    // The tail shared by the reasons for a role that has too few rights.
    const std::string grant = ": их выдаёт владелец таблиц, командой prokat --database ... --grant РОЛЬ";
    const struct {
        const char* what;
        bool tables;          // the tables made first, by the owner
        std::string grant;    // on them, to the role
        // The text the program prints after "не готова к работе: ".
        std::string reason;
    } cases[] = {
        {"no rights at all", true, "",
         "нет прав доступа к таблицам базы данных (permission denied for table prokat_schema); права кассам "
         "выдаёт владелец таблиц, командой prokat --database ... --grant РОЛЬ"},
        // Listing, but neither renting nor adding: refused at start-up,
        // not at the first rental.
        {"reading only", true, "GRANT SELECT ON texnika, prokat_schema, journal TO ",
         "у пользователя нет права вызывать функции программы change_add, change_delete, change_edit, "
         "change_import, change_rent (нужно EXECUTE)" + grant},
        // The old version's grants, which now write nothing.
        {"the rights README gave before", true,
         "GRANT SELECT ON prokat_schema TO {role}; GRANT SELECT, INSERT, UPDATE, DELETE ON texnika TO {role}; "
         "GRANT SELECT, INSERT ON journal TO ",
         "у пользователя нет права вызывать функции программы change_add, change_delete, change_edit, "
         "change_import, change_rent (нужно EXECUTE)" + grant},
        {"all but one function", true,
         "GRANT SELECT ON texnika, prokat_schema, journal TO {role}; GRANT EXECUTE ON FUNCTION "
         "change_add(uuid, text, text, text, integer, text, text), change_rent(uuid, text, bigint, integer, text, text, integer, text, text), "
         "change_delete(uuid, text, bigint, text, text, integer, text, text), change_edit(uuid, text, bigint, text, "
         "text, integer, text, text, boolean, text, text, integer, text, text) TO ",
         "у пользователя нет права вызывать функции программы change_import (нужно EXECUTE)" + grant},
        // Changes it could make but not see.
        {"the functions but not the journal", true,
         "GRANT SELECT ON texnika, prokat_schema TO {role}; GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO ",
         "у пользователя нет права читать таблицы journal (нужно SELECT)" + grant},
        {"an empty database, no right to create tables", false, "",
         "не удалось создать таблицы программы: нет прав доступа к таблицам базы данных "
         "(permission denied for schema public)"},
    };
    // Each case gets a new database and a new role, so no grant carries over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshDb db;
        if (c.tables) {
            ASSERT_TRUE(Prepare(db, kTwo));
        }
        // Every grant string ends with "TO ", so appending the role completes its last statement.
        const std::string role = Role("clerk");
        if (!c.grant.empty()) {
            std::string grant = c.grant + role;
            // Each pass restarts the search from the start; it ends because a role name never
            // contains {role}.
            for (size_t at; (at = grant.find("{role}")) != std::string::npos;) grant.replace(at, 6, role);
            // Splits on ';' and runs each statement on the owner's connection; when no ';' is
            // left, end is the string's size and from = end + 1 ends the loop.
            for (size_t from = 0, end; from < grant.size(); from = end + 1) {
                end = grant.find(';', from);
                if (end == std::string::npos) end = grant.size();
                Query(db.conn(), grant.substr(from, end - from));
            }
        }
        TempDir dir;
        // The input would rent 5 of record 1; exit status 1 and unchanged rows show the program
        // stopped before any change.
        RunResult r = RunProkat(dir.path, "3 1 5\n", WithArgs(db.conninfo(role)));
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("База данных (" + Named(db, role) + ") не готова к работе: " + c.reason + "\n", r.out);
        // With no tables, the refused role must not have created any.
        if (c.tables)
            EXPECT_EQ(kTwo, Recs(db.Rows()));
        else
            EXPECT_FALSE(db.HasTable());
    }
}

TEST(Roles, GrantTakesAwayWiderRightsAndRefusesWhatItCannotDo) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    {
        SCOPED_TRACE("README's old grants, and more, become a counter's");
        const std::string old = Role("old");
        // Besides README's old grants, column rights, TRIGGER and TRUNCATE, the sequence and
        // CREATE on the schema are given, all wider than a counter needs.
        for (const std::string& sql :
             {"GRANT SELECT ON prokat_schema TO " + old, "GRANT SELECT, INSERT, UPDATE, DELETE ON texnika TO " + old,
              "GRANT SELECT, INSERT ON journal TO " + old, "GRANT UPDATE (count_rent), REFERENCES (id) ON texnika TO " + old,
              "GRANT TRIGGER, TRUNCATE ON journal TO " + old, "GRANT USAGE, UPDATE ON SEQUENCE texnika_id_seq TO " + old,
              "GRANT CREATE ON SCHEMA public TO " + old})
            Query(db.conn(), sql);
        RunResult r = GrantWithProgram(db, old);
        EXPECT_EQ(0, r.status);
        // Revocations come before grants; the column grants on texnika show up as table-level
        // UPDATE and REFERENCES, and SELECT on the three tables is kept.
        EXPECT_EQ("У роли " + old + " отозвано: INSERT, TRIGGER, TRUNCATE на таблицу journal\n"
                  "У роли " + old + " отозвано: DELETE, INSERT, REFERENCES, UPDATE на таблицу texnika\n"
                  "У роли " + old + " отозвано: UPDATE, USAGE на последовательность texnika_id_seq\n"
                  "У роли " + old + " отозвано: CREATE на схему public\n"
                  "Роли " + old + " выдано: USAGE на схему public\n"
                  "Роли " + old + " выдано: EXECUTE на функцию change_add\n"
                  "Роли " + old + " выдано: EXECUTE на функцию change_delete\n"
                  "Роли " + old + " выдано: EXECUTE на функцию change_edit\n"
                  "Роли " + old + " выдано: EXECUTE на функцию change_import\n"
                  "Роли " + old + " выдано: EXECUTE на функцию change_rent\n",
                  r.out);
        ExpectAttacksFail(db, db.conninfo(old));
        TempDir dir;
        // After narrowing, the role can still rent: the first record goes to 8.
        r = RunProkat(dir.path, "3 1 5\n", WithArgs(db.conninfo(old)));
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_EQ(8, db.Rows()[0].count);
    }
    {
        SCOPED_TRACE("a reader of reports");
        const std::string reader = Role("reader");
        // EXECUTE given beforehand is what the reader's grant must take away.
        Query(db.conn(), "GRANT EXECUTE ON FUNCTION change_rent(uuid, text, bigint, integer, text, text, integer, text, text) TO " + reader);
        // With the third argument true, the expected output gives SELECT on the three tables and
        // USAGE on the schema, and revokes EXECUTE.
        RunResult r = GrantWithProgram(db, reader, true);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("Роли " + reader + " выдано: SELECT на таблицу journal\n"
                  "Роли " + reader + " выдано: SELECT на таблицу prokat_schema\n"
                  "Роли " + reader + " выдано: SELECT на таблицу texnika\n"
                  "Роли " + reader + " выдано: USAGE на схему public\n"
                  "У роли " + reader + " отозвано: EXECUTE на функцию change_rent\n",
                  r.out);
        Conn c = Connect(db.conninfo(reader));
        ASSERT_TRUE(c);
        // The reader sees both records and the journal, but calling change_rent is refused.
        EXPECT_EQ(2u, Query(c.get(), "SELECT * FROM texnika").size());
        EXPECT_EQ("", TryExec(c.get(), "SELECT * FROM journal"));
        EXPECT_NE(std::string::npos,
                  TryExec(c.get(), "SELECT * FROM change_rent(gen_random_uuid(), 'x', 1, 1, 'a', 'b', 2000, 'c', 'd')").find("permission denied"));
    }
    const struct {
        const char* what;
        std::string user;  // who runs it; empty: the owner
        std::string role;  // the role named
        std::string setup;
        std::string out;
    } refused[] = {
        {"no such role", "", "nobody_" + std::to_string(getpid()), "",
         "Права не выданы: роли nobody_" + std::to_string(getpid()) +
             " на сервере нет (имя роли пишется так, как в pg_roles, с учётом регистра)\n"},
        {"the owner, a superuser", "", "prokat", "", "Права не выданы: роль prokat - суперпользователь: её права нельзя ограничить\n"},
        {"a name that is SQL", "", "x; DROP TABLE texnika", "",
         "Права не выданы: роли x; DROP TABLE texnika на сервере нет (имя роли пишется так, как в pg_roles, с "
         "учётом регистра)\n"},
    };
    // Each refusal exits with 1 and prints only its message, with no partial grants.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        RunResult r = GrantWithProgram(db, c.role);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.out, r.out);
    }
    {
        SCOPED_TRACE("a role named as SQL is one name");
        // The name contains a double quote, a semicolon and a comment marker; the program must use
        // it as one identifier, so both records are still there.
        const std::string odd = "Касса \"2\"; DROP TABLE texnika; --";
        Query(Admin(), "DROP ROLE IF EXISTS \"Касса \"\"2\"\"; DROP TABLE texnika; --\"");
        Query(Admin(), "CREATE ROLE \"Касса \"\"2\"\"; DROP TABLE texnika; --\"");
        RunResult r = GrantWithProgram(db, odd);
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_EQ(kGrantedCounter(odd), r.out);
        EXPECT_EQ(2u, db.Rows().size());
        // A role that holds privileges in the database cannot be dropped, so DROP OWNED BY removes
        // its objects and privileges there first.
        Query(db.conn(), "DROP OWNED BY \"Касса \"\"2\"\"; DROP TABLE texnika; --\"");
        Query(Admin(), "DROP ROLE \"Касса \"\"2\"\"; DROP TABLE texnika; --\"");
    }
    {
        SCOPED_TRACE("run by a role that does not own the tables");
        const std::string clerk = Role("clerk"), other = Role("other");
        GrantCounter(db, clerk);
        TempDir dir;
        RunOptions opt = WithArgs(db.conninfo(clerk));
        // The owner is not the user running the program; --grant is added after the clerk's
        // connection string.
        opt.args.insert(opt.args.end(), {"--grant", other});
        RunResult r = RunProkat(dir.path, "", opt);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Права не выданы: выдавать права на таблицы программы может только их владелец (роль prokat): "
                  "запустите команду от его имени\n",
                  r.out);
    }
    {
        SCOPED_TRACE("wider rights through another role");
        const std::string member = Role("member");
        const std::string wide = member + "_wide";
        // INSERT on journal reaches member only through wide, where a grant on member itself
        // cannot revoke it.
        Query(Admin(), "DROP ROLE IF EXISTS " + wide);
        Query(Admin(), "CREATE ROLE " + wide + " NOLOGIN");
        Query(db.conn(), "GRANT INSERT ON journal TO " + wide);
        Query(Admin(), "GRANT " + wide + " TO " + member);
        RunResult r = GrantWithProgram(db, member);
        EXPECT_EQ(1, r.status);
        // The program still gives member the counter's set, then reports the inherited right and
        // exits with 1.
        EXPECT_EQ(kGrantedCounter(member) + "Права выданы не полностью: роль " + member +
                      " всё ещё может больше, через роли, в которые она входит, или через PUBLIC: INSERT на таблицу "
                      "journal; отзовите эти права у тех ролей (например, prokat --grant для каждой из них)\n",
                  r.out);
        // Takes INSERT back from wide so that no wider right is left behind.
        Query(db.conn(), "REVOKE ALL ON journal FROM " + wide);
    }
}

TEST(Roles, GrantOnAnEmptyDatabaseMakesTheTablesFirst) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    // Only the database exists here, without the program's tables.
    ASSERT_TRUE(db.made());
    const std::string kassa = Role("kassa");
    RunResult r = GrantWithProgram(db, kassa);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Таблицы программы созданы, инвентарь пуст\n" + kGrantedCounter(kassa), r.out);
    ASSERT_TRUE(db.HasTable());
    TempDir dir;
    // The role granted on the database the program created itself can add a record.
    r = RunProkat(dir.path, "1 Fen Kitai Vitek VT 2001\n", WithArgs(db.conninfo(kassa)));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(kMenu + kAddPrompts + kMenu, r.out);
    EXPECT_EQ((std::vector<Rec>{{"Fen", "Kitai", 2001, "Vitek", "VT", 0}}), Recs(db.Rows()));
}

// Whether PUBLIC may create objects in schema public of db.
std::string PublicCreates(FreshDb& db) {
    // aclexplode lists the schema's ACL one privilege per row; grantee 0 is PUBLIC, and the query
    // yields "t" or "f".
    return Value(db.conn(), "SELECT EXISTS (SELECT 1 FROM aclexplode((SELECT nspacl FROM pg_namespace "
                            "WHERE nspname = 'public')) a WHERE a.grantee = 0 AND a.privilege_type = 'CREATE')");
}

// As PostgreSQL 13 and 14 make schema public: anyone may create there,
// next to the functions' tables. The program's first start takes that
// away, and so does --grant where it finds it given again.
TEST(Roles, OnlyTheOwnerCreatesInTheTablesSchema) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(db.made());
    // Restores PUBLIC's CREATE right, so the check below shows that the first start removes it.
    Query(db.conn(), "GRANT CREATE ON SCHEMA public TO PUBLIC");
    ASSERT_EQ("t", PublicCreates(db));
    ASSERT_TRUE(Prepare(db, kTwo));
    EXPECT_EQ("f", PublicCreates(db));
    // Given back after the first start, so --grant must find it and revoke it.
    Query(db.conn(), "GRANT CREATE ON SCHEMA public TO PUBLIC");
    const std::string kassa = Role("kassa");
    RunResult r = GrantWithProgram(db, kassa);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kGrantedCounter(kassa) + "У PUBLIC отозвано: CREATE на схему public\n", r.out);
    EXPECT_EQ("f", PublicCreates(db));
    Conn c = Connect(db.conninfo(kassa));
    ASSERT_TRUE(c);
    // The counter cannot create a table beside the program's.
    EXPECT_NE(std::string::npos, TryExec(c.get(), "CREATE TABLE public.x (a integer)").find("permission denied"));
}

// The terminal's echo, read on the master side, once the prompt is there.
bool EchoOff(Pty& p, const std::string& prompt) {
    // Up to 200 checks, 10 ms apart, about 2 s, for the program to turn echo off after printing
    // the prompt.
    if (!p.Expect(prompt)) return false;
    for (int i = 0; i < 200; ++i) {
        if (!(TermiosOf(p).c_lflag & ECHO)) return true;
        p.Drain(10);
    }
    return false;
}

TEST(Roles, PosixPasswordIsAskedWithoutEchoAndNeverShown) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    // Contains a quote and a backslash; in the SQL literal below the quote is doubled and the
    // backslash stands as is, so both spell the same password.
    const std::string secret = "Секрет-42'\\";
    const std::string role = Role("kassa", "PASSWORD " + std::string("'Секрет-42''\\'"));
    GrantCounter(db, role);
    // Over TCP, where the server asks every role for its password; without
    // TLS, which libpq's default (sslmode=prefer) would try first and,
    // refused, try again without, telling both refusals.
    const std::string conninfo = TcpConninfo(db.name(), role, "sslmode=disable");
    const std::string prompt = "Пароль пользователя " + role + ": ";
    // The same refusal, without a terminal, is expected below with "\n" instead of "\r\n".
    const std::string refused = "Не удалось подключиться к базе данных (" + Named(db, role, "127.0.0.1") +
                                "): connection to server at \"127.0.0.1\", port " + Server().port +
                                " failed: FATAL: password authentication failed for user \"" + role + "\"";
    {
        SCOPED_TRACE("a wrong password typed");
        TempDir dir;
        Pty p(dir.path, {}, false, Args(conninfo));
        ASSERT_TRUE(EchoOff(p, prompt)) << p.Seen();
        // "\r" is Enter on the terminal.
        p.Send("не-тот-пароль\r");
        EXPECT_EQ(1, p.Wait(15000));
        // Only the prompt, the line end the program prints, and the refusal appear; the typed text
        // is not echoed.
        EXPECT_EQ(prompt + "\r\n" + refused + "\r\n", p.Seen());
    }
    {
        SCOPED_TRACE("the right one typed");
        TempDir dir;
        Pty p(dir.path, {}, false, Args(conninfo));
        ASSERT_TRUE(EchoOff(p, prompt)) << p.Seen();
        p.Send(secret + "\r");
        // The menu's last line shows the connection succeeded.
        ASSERT_TRUE(p.Expect("5 Редактировать данные;\r\n", 15000)) << p.Seen();
        EXPECT_TRUE(AwaitLineEdit(p));  // the password's read has let go of the terminal
        p.Send("1 Fen Kitai Vitek VT 2001\n");
        ASSERT_TRUE(p.Expect("Введите год выпуска:\r\n")) << p.Seen();
        // The Ctrl+D for the editor at the menu drawn after the record,
        // not for the terminal's line mode while the record is saved.
        for (int i = 0; i < 500 && Count(p.Seen(), "5 Редактировать данные;\r\n") < 2; ++i) p.Drain(20);
        ASSERT_EQ(2u, Count(p.Seen(), "5 Редактировать данные;\r\n")) << p.Seen();
        EXPECT_TRUE(AwaitLineEdit(p));
        // Ctrl+D at the menu ends the program with status 0.
        p.Send("\x04");
        EXPECT_EQ(0, p.Wait(15000));
        // The program leaves echo on after the password read.
        EXPECT_TRUE(TermiosOf(p).c_lflag & ECHO);
        // Neither typing nor any message shows the password.
        EXPECT_EQ(std::string::npos, p.Seen().find("Секрет")) << p.Seen();
        EXPECT_EQ(3u, Recs(db.Rows()).size());
    }
    {
        SCOPED_TRACE("a wrong one in the connection string, no terminal");
        TempDir dir;
        // The password comes from the connection string, so the program asks for nothing, and the
        // refusal is the only output.
        RunResult r = RunProkat(dir.path, "2\n", WithArgs(conninfo + " password='не-тот-пароль'"));
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(refused + "\n", r.out);
        // The password given in the string is not repeated in the message.
        EXPECT_EQ(std::string::npos, r.out.find("не-тот"));
    }
    // Only the correct password's run added a record: two were seeded and one was added.
    EXPECT_EQ(3u, Recs(db.Rows()).size());
}

}  // namespace
