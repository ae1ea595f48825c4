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
    static int made = 0;
    std::string name = what + "_" + std::to_string(getpid()) + "_" + std::to_string(++made);
    Query(Admin(), "DROP ROLE IF EXISTS " + name);
    Query(Admin(), "CREATE ROLE " + name + " LOGIN " + rest);
    return name;
}

// How the program names the server and the user in its messages.
std::string Named(FreshDb& db, const std::string& user, const std::string& host = Server().host) {
    return "сервер " + host + ", порт " + Server().port + ", база данных " + db.name() +
           ", пользователь " + user;
}

// The rights README gives a counter, through a group role, as a shop's
// administrator grants them.
void GrantCounter(FreshDb& db, const std::string& role) {
    std::string group = role + "_kassa";
    Query(Admin(), "DROP ROLE IF EXISTS " + group);
    Query(Admin(), "CREATE ROLE " + group + " NOLOGIN");
    Query(db.conn(), "GRANT SELECT ON prokat_schema TO " + group);
    Query(db.conn(), "GRANT SELECT, INSERT, UPDATE, DELETE ON texnika TO " + group);
    Query(db.conn(), "GRANT SELECT, INSERT ON journal TO " + group);
    Query(Admin(), "GRANT " + group + " TO " + role);
}

TEST(Roles, CounterWithTheRightsReadmeGivesDoesEveryCommand) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    const std::string kassa = Role("kassa");
    GrantCounter(db, kassa);
    TempDir dir;
    RunResult r = RunProkat(dir.path, "1 Fen Kitai Vitek VT 2001\n3 1 5\n4 2\n5 1 Utyug Kitai Philips GC1 2021\n2\n",
                            WithArgs(db.conninfo(kassa)));
    EXPECT_EQ(0, r.status);
    const Rec fen = {"Fen", "Kitai", 2001, "Vitek", "VT", 0};
    const Rec utyug = {"Utyug", "Kitai", 2021, "Philips", "GC1", 0};
    std::vector<Rec> rented = {kTwo[0], kTwo[1], fen};
    rented[0].count = 8;
    const std::vector<Rec> deleted = {rented[0], fen};
    const std::vector<Rec> edited = {fen, utyug};
    EXPECT_EQ(kMenu + kAddPrompts + kMenu +
                  Listing({kTwo[0], kTwo[1], fen}, kPickLabel) + kRentPrompt + kQuantityPrompt + kMenu +
                  Listing(rented, kPickLabel) + kDeletePrompt + "\f" + kMenu +
                  Listing(deleted, kPickLabel) + kEditPrompt + kAddPrompts + kMenu + kMenu +
                  ListCommand(edited),
              r.out);
    EXPECT_EQ(edited, Recs(db.Rows()));

    // What it did is in the journal under its name; the journal itself
    // and the layout's version it may not change.
    std::vector<Row> journal = Query(db.conn(), "SELECT kind, role FROM journal ORDER BY at, kind");
    EXPECT_EQ((std::vector<Row>{{"add", kassa}, {"rent", kassa}, {"delete", kassa}, {"edit", kassa}}), journal);
    Conn counter = Connect(db.conninfo(kassa));
    for (const char* sql : {"UPDATE journal SET quantity = 100", "DELETE FROM journal",
                            "TRUNCATE journal", "UPDATE prokat_schema SET version = 3",
                            "DELETE FROM prokat_schema"}) {
        SCOPED_TRACE(sql);
        EXPECT_NE(std::string::npos, TryExec(counter.get(), sql).find("permission denied")) << sql;
    }
    EXPECT_EQ(4u, Query(db.conn(), "SELECT 1 FROM journal").size());
}

TEST(Roles, RoleWithoutTheRightsIsRefusedAtStartUp) {
    SKIP_WITHOUT_SERVER();
    const struct {
        const char* what;
        bool tables;          // the tables made first, by the owner
        std::string grant;    // on them, to the role
        std::string reason;
    } cases[] = {
        {"no rights at all", true, "",
         "нет прав доступа к таблицам базы данных (permission denied for table prokat_schema)"},
        // Listing, but neither renting nor adding: refused at start-up,
        // not at the first rental.
        {"reading only", true, "GRANT SELECT ON texnika, prokat_schema TO ",
         "у пользователя нет прав на таблицу texnika (нужны SELECT, INSERT, UPDATE и DELETE)"},
        {"all but deleting", true, "GRANT SELECT, INSERT, UPDATE ON texnika, prokat_schema TO ",
         "у пользователя нет прав на таблицу texnika (нужны SELECT, INSERT, UPDATE и DELETE)"},
        // Changes that would leave no trace are not made at all.
        {"the inventory but not the journal", true,
         "GRANT SELECT, INSERT, UPDATE, DELETE ON texnika, prokat_schema TO ",
         "у пользователя нет прав на таблицу journal (нужны SELECT и INSERT)"},
        {"the journal read only", true,
         "GRANT SELECT, INSERT, UPDATE, DELETE ON texnika, prokat_schema TO {role}; GRANT SELECT ON journal TO ",
         "у пользователя нет прав на таблицу journal (нужны SELECT и INSERT)"},
        {"an empty database, no right to create tables", false, "",
         "не удалось создать таблицы программы: нет прав доступа к таблицам базы данных "
         "(permission denied for schema public)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshDb db;
        if (c.tables) {
            ASSERT_TRUE(Prepare(db, kTwo));
        }
        const std::string role = Role("clerk");
        if (!c.grant.empty()) {
            std::string grant = c.grant + role;
            for (size_t at; (at = grant.find("{role}")) != std::string::npos;) grant.replace(at, 6, role);
            for (size_t from = 0, end; from < grant.size(); from = end + 1) {
                end = grant.find(';', from);
                if (end == std::string::npos) end = grant.size();
                Query(db.conn(), grant.substr(from, end - from));
            }
        }
        TempDir dir;
        RunResult r = RunProkat(dir.path, "3 1 5\n", WithArgs(db.conninfo(role)));
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("База данных (" + Named(db, role) + ") не готова к работе: " + c.reason + "\n", r.out);
        if (c.tables)
            EXPECT_EQ(kTwo, Recs(db.Rows()));
        else
            EXPECT_FALSE(db.HasTable());
    }
}

// The terminal's echo, read on the master side, once the prompt is there.
bool EchoOff(Pty& p, const std::string& prompt) {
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
    const std::string secret = "Секрет-42'\\";
    const std::string role = Role("kassa", "PASSWORD " + std::string("'Секрет-42''\\'"));
    GrantCounter(db, role);
    // Over TCP, where the server asks every role for its password; without
    // TLS, which libpq's default (sslmode=prefer) would try first and,
    // refused, try again without, telling both refusals.
    const std::string conninfo = TcpConninfo(db.name(), role, "sslmode=disable");
    const std::string prompt = "Пароль пользователя " + role + ": ";
    const std::string refused = "Не удалось подключиться к базе данных (" + Named(db, role, "127.0.0.1") +
                                "): connection to server at \"127.0.0.1\", port " + Server().port +
                                " failed: FATAL: password authentication failed for user \"" + role + "\"";
    {
        SCOPED_TRACE("a wrong password typed");
        TempDir dir;
        Pty p(dir.path, {}, false, Args(conninfo));
        ASSERT_TRUE(EchoOff(p, prompt)) << p.Seen();
        p.Send("не-тот-пароль\r");
        EXPECT_EQ(1, p.Wait(15000));
        EXPECT_EQ(prompt + "\r\n" + refused + "\r\n", p.Seen());
    }
    {
        SCOPED_TRACE("the right one typed");
        TempDir dir;
        Pty p(dir.path, {}, false, Args(conninfo));
        ASSERT_TRUE(EchoOff(p, prompt)) << p.Seen();
        p.Send(secret + "\r");
        ASSERT_TRUE(p.Expect("5 Редактировать данные;\r\n", 15000)) << p.Seen();
        EXPECT_TRUE(AwaitLineEdit(p));  // the password's read has let go of the terminal
        p.Send("1 Fen Kitai Vitek VT 2001\n");
        ASSERT_TRUE(p.Expect("Введите год выпуска:\r\n")) << p.Seen();
        // The Ctrl+D for the editor at the menu drawn after the record,
        // not for the terminal's line mode while the record is saved.
        for (int i = 0; i < 500 && Count(p.Seen(), "5 Редактировать данные;\r\n") < 2; ++i) p.Drain(20);
        ASSERT_EQ(2u, Count(p.Seen(), "5 Редактировать данные;\r\n")) << p.Seen();
        EXPECT_TRUE(AwaitLineEdit(p));
        p.Send("\x04");
        EXPECT_EQ(0, p.Wait(15000));
        EXPECT_TRUE(TermiosOf(p).c_lflag & ECHO);
        EXPECT_EQ(std::string::npos, p.Seen().find("Секрет")) << p.Seen();
        EXPECT_EQ(3u, Recs(db.Rows()).size());
    }
    {
        SCOPED_TRACE("a wrong one in the connection string, no terminal");
        TempDir dir;
        RunResult r = RunProkat(dir.path, "2\n", WithArgs(conninfo + " password='не-тот-пароль'"));
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(refused + "\n", r.out);
        EXPECT_EQ(std::string::npos, r.out.find("не-тот"));
    }
    EXPECT_EQ(3u, Recs(db.Rows()).size());
}

}  // namespace
