// What the program says when it cannot connect: a connection string it
// cannot parse, a password the server asks for that the password file
// does not have, with and without a terminal to type one at; each time
// its Russian sentence first, libpq's words after it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbtest.h"

namespace {

TEST(Refusals, AConnectionStringThatCannotBeParsedIsSaidWrong) {
    SKIP_WITHOUT_SERVER();
    TempDir dir;
    // No service file of the tester's may answer for "nosuch".
    WriteFile(dir / "pg_service.conf", "[shop]\ndbname=prokat\n");
    const struct {
        const char* what;
        std::string conninfo;
        std::string out;
    } cases[] = {
        {"a misspelt key", "host=127.0.0.1 prot=5432 dbname=prokat",
         "Строка подключения к базе данных неверна: invalid connection option \"prot\"\n"},
        {"a misspelt URI parameter", "postgresql://127.0.0.1/prokat?prot=5432",
         "Строка подключения к базе данных неверна: invalid URI query parameter: \"prot\"\n"},
        {"an unquoted blank", "host=127.0.0.1 dbname=my shop",
         "Строка подключения к базе данных неверна: missing \"=\" after \"shop\" in connection info string\n"},
        // libpq would quote the piece after the blank: a piece of the
        // password.
        {"an unquoted blank in a password", "host=127.0.0.1 password=tajna 42 dbname=prokat",
         "Строка подключения к базе данных неверна (что в ней не так, не показано: в ней есть пароль)\n"},
        {"a URI with a password", "postgresql://kassa:tajna42@[::1/prokat",
         "Строка подключения к базе данных неверна (что в ней не так, не показано: в ней есть пароль)\n"},
        // Well formed, but naming nothing: no server to name either.
        {"a service that is nowhere", "service=nosuch",
         "Не удалось подключиться к базе данных: definition of service \"nosuch\" not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions opt = WithArgs(c.conninfo);
        opt.env = {"PGSERVICEFILE=" + ForProgram(dir / "pg_service.conf"), "PGSYSCONFDIR=" + ForProgram(dir.path)};
        RunResult r = RunProkat(dir.path, "2\n", opt);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(std::string::npos, r.out.find("tajna"));
    }
}

// A role of the test's own that logs in with a password.
struct PasswordRole {
    std::string name;
    explicit PasswordRole(FreshDb& db) : name("kassa_" + std::to_string(getpid())) {
        Query(Admin(), "DROP ROLE IF EXISTS " + name);
        Query(Admin(), "CREATE ROLE " + name + " LOGIN PASSWORD 'tajna42'");
        RunResult r = GrantWithProgram(db, name);
        EXPECT_EQ(0, r.status) << r.out;
    }
    ~PasswordRole() {
        TryExec(Admin(), "DROP OWNED BY " + name);
        TryExec(Admin(), "DROP ROLE IF EXISTS " + name);
    }
};

// A password file in dir that has the role's password for db alone, as a
// shop keeps it; the variable that names it to libpq.
std::string PasswordFile(const TempDir& dir, FreshDb& db, const PasswordRole& role) {
    std::string file = dir / "pgpass";
    WriteFile(file, "127.0.0.1:" + Server().port + ":" + db.name() + ":" + role.name + ":tajna42\n");
    chmod(file.c_str(), 0600);
    return "PGPASSFILE=" + ForProgram(file);
}

// How the program names the server over TCP.
std::string Named(const std::string& dbname, const std::string& user) {
    return "сервер 127.0.0.1, порт " + Server().port + ", база данных " + dbname + ", пользователь " + user;
}

TEST(Refusals, APasswordThePasswordFileLacksIsSaidSoWithoutATerminal) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    PasswordRole role(db);
    TempDir dir;
    const std::string pgpass = PasswordFile(dir, db, role);
    const std::string nofile = "PGPASSFILE=" + ForProgram(dir / "missing");
    const std::string noPassword = " failed: fe_sendauth: no password supplied)\n";
    auto refused = [&](const std::string& dbname, const std::string& user, const std::string& why) {
        return "Не удалось подключиться к базе данных (" + Named(dbname, user) + "): сервер требует пароль, " +
               why + " (connection to server at \"127.0.0.1\", port " + Server().port + noPassword;
    };
    const std::string lacks = "а в файле паролей " + ForProgram(dir / "pgpass") +
                              " его нет для этих сервера, базы данных и пользователя";
    const struct {
        const char* what;
        std::string dbname, user, env;
        std::string out;  // empty: the program starts
    } cases[] = {
        {"the name the file has", db.name(), role.name, pgpass, ""},
        {"a misspelt database", db.name() + "x", role.name, pgpass, refused(db.name() + "x", role.name, lacks)},
        {"a misspelt user", db.name(), role.name + "x", pgpass, refused(db.name(), role.name + "x", lacks)},
        {"no password file", db.name(), role.name, nofile, refused(db.name(), role.name, "а он не задан")},
        // libpq would pass it over with a warning in English, and the
        // program then say the file has no password. Windows checks no
        // mode: the program starts there.
        {"a file others may read", db.name(), role.name, pgpass + ".open",
         UnderWine() ? "" : refused(db.name(), role.name,
                 "а файл паролей " + ForProgram(dir / "pgpass.open") +
                     " не прочитан: его могут читать или менять другие пользователи, а пароль берётся только из "
                     "файла, доступного одному владельцу: chmod 0600 " +
                     ForProgram(dir / "pgpass.open"))},
    };
    WriteFile(dir / "pgpass.open", ReadFile(dir / "pgpass"));
    chmod((dir / "pgpass.open").c_str(), 0644);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions opt = WithArgs(TcpConninfo(c.dbname, c.user, "sslmode=disable"));
        opt.env = {c.env};
        RunResult r = RunProkat(dir.path, "2\n", opt);
        if (c.out.empty()) {
            EXPECT_EQ(0, r.status);
            EXPECT_EQ(kMenu + ListCommand(kTwo), r.out);
        } else {
            // One line: no prompt without a terminal to answer it.
            EXPECT_EQ(1, r.status);
            EXPECT_EQ(c.out, r.out);
        }
    }
}

TEST(Refusals, PosixAPasswordThePasswordFileLacksIsSaidBeforeThePrompt) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    PasswordRole role(db);
    TempDir dir;
    const std::string user = role.name + "x";
    Pty p(dir.path, {PasswordFile(dir, db, role)}, false,
          Args(TcpConninfo(db.name(), user, "sslmode=disable")));
    const std::string said = "В файле паролей " + dir / "pgpass" + " нет пароля для подключения (" +
                             Named(db.name(), user) + ")\r\nПароль пользователя " + user + ": ";
    ASSERT_TRUE(p.Expect(said, 15000)) << p.Seen();
    // Nothing typed: there is none to give.
    p.Send("\r");
    EXPECT_EQ(1, p.Wait(15000));
    EXPECT_EQ(said + "\r\nНе удалось подключиться к базе данных (" + Named(db.name(), user) +
                  "): сервер требует пароль, а в файле паролей " + dir / "pgpass" +
                  " его нет для этих сервера, базы данных и пользователя (connection to server at \"127.0.0.1\", port " +
                  Server().port + " failed: fe_sendauth: no password supplied)\r\n",
              p.Seen());
}

}  // namespace
