// The Windows program's database mode where Windows differs: the
// connection string in Cyrillic from Windows' command line and
// environment, libpq's files in their Windows places (pgpass.conf and
// root.crt in %APPDATA%\postgresql, PGSERVICEFILE), TLS through the DLLs
// beside prokat.exe, and the password typed at the console. Over TCP to
// the test server, as a counter of its own with its own password. For
// the Windows program under Wine (tests/windows-client/install puts its
// libpq.dll beside it).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "dbtest.h"
#include "wine_console.h"

namespace {

// An SQL identifier, quoted.
std::string Ident(const std::string& name) { return "\"" + name + "\""; }

// A role that may log in with its password, the owner of a database of
// its own, both named in Cyrillic; both dropped at the end.
class Counter {
public:
    Counter()
        : role_("кассир_" + std::to_string(getpid())), db_("прокат_" + std::to_string(getpid())) {
        Drop();
        made_ = TryExec(Admin(), "CREATE ROLE " + Ident(role_) + " LOGIN PASSWORD '" + kPassword + "'").empty() &&
                TryExec(Admin(), "CREATE DATABASE " + Ident(db_) + " OWNER " + Ident(role_)).empty();
        EXPECT_TRUE(made_) << "the test's role and database";
    }
    ~Counter() { Drop(); }
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    bool made() const { return made_; }
    const std::string& role() const { return role_; }
    const std::string& db() const { return db_; }
    // The connection string over TCP, without the password.
    std::string conninfo(const std::string& more = "") const { return TcpConninfo(db_, role_, more); }
    // The table, read by the test itself (over the socket, as the
    // superuser).
    std::vector<Row> Table() {
        Conn c = Connect(Conninfo(db_));
        return Query(c.get(), "SELECT name, country, year, marka, model, count_rent FROM texnika ORDER BY id");
    }

    // Cyrillic, so that it goes through the console's wide characters
    // and comes out as UTF-8.
    static constexpr const char* kPassword = "пароль-Кассы";

private:
    void Drop() {
        TryExec(Admin(), "DROP DATABASE IF EXISTS " + Ident(db_) + " WITH (FORCE)");
        TryExec(Admin(), "DROP ROLE IF EXISTS " + Ident(role_));
    }
    std::string role_, db_;
    bool made_ = false;
};

// A path as the Windows program names it: Wine's drive Z: is the whole
// file system.
std::string WinPath(const std::string& path) {
    std::string w = "Z:" + path;
    for (char& c : w)
        if (c == '/') c = '\\';
    return w;
}

// %APPDATA%\postgresql of the Wine folder's user: where libpq looks for
// pgpass.conf and root.crt on Windows.
std::string AppDataPostgresql() {
    const char* prefix = std::getenv("WINEPREFIX");
    const passwd* me = getpwuid(getuid());
    std::string dir = std::string(prefix ? prefix : "") + "/drive_c/users/" + (me ? me->pw_name : "") +
                      "/AppData/Roaming/postgresql";
    mkdir(dir.c_str(), 0755);
    return dir;
}

// A file of the test's own in that folder, removed at the end.
struct AppDataFile {
    std::string path;
    AppDataFile(const std::string& name, const std::string& bytes) : path(AppDataPostgresql() + "/" + name) {
        WriteFile(path, bytes);
    }
    ~AppDataFile() { unlink(path.c_str()); }
};

class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!UnderWine()) GTEST_SKIP() << "for the Windows program under Wine";
        SKIP_WITHOUT_SERVER();
        made.emplace();
        ASSERT_TRUE(made->made());
    }
    Counter& counter() { return *made; }
    std::optional<Counter> made;
};

const std::string kRecord = "1 Утюг Китай Philips GC1 2021\n";
const Row kRow = {"Утюг", "Китай", "2021", "Philips", "GC1", "0"};

TEST_F(Windows, CyrillicInTheConnectionStringFromTheCommandLineAndTheEnvironment) {
    // The database, the user and the password all in Cyrillic: as the
    // ANSI code page gave them, they would not be these names.
    TempDir dir;
    const std::string conninfo = counter().conninfo(std::string("password='") + Counter::kPassword + "'");
    RunResult r = RunProkat(dir.path, kRecord, WithArgs(conninfo));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(kLost + kMenu + kAddPrompts + kMenu, r.out);
    EXPECT_EQ(std::vector<Row>{kRow}, counter().Table());

    RunOptions opt;
    opt.env = {"PROKAT_DATABASE=" + conninfo};
    r = RunProkat(dir.path, "3 1 2\n", opt);
    EXPECT_EQ(0, r.status) << r.out;
    Row rented = kRow;
    rented[5] = "2";
    EXPECT_EQ(std::vector<Row>{rented}, counter().Table());

    // The names in a refusal are the ones typed.
    r = RunProkat(dir.path, "", WithArgs(counter().conninfo("password='неверный'")));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.out.find("Не удалось подключиться к базе данных (сервер 127.0.0.1, порт " + Server().port +
                             ", база данных " + counter().db() + ", пользователь " + counter().role() + "): "))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"" + counter().role() + "\"")) << r.out;
}

TEST_F(Windows, ImportAndExportOfFilesNamedInCyrillic) {
    // The names come from the wide-character command line: the files
    // are found and made under them, and the messages show them whole.
    TempDir dir;
    const std::string records = Record("Утюг", "Китай", 2021, "Philips", "GC1", 3) +
                                Record("Пылесос", "Россия", 1999, "ВС-1", "Ёж", 0);
    WriteFile(dir / "Склад.txt", records);
    const std::string conninfo = counter().conninfo(std::string("password='") + Counter::kPassword + "'");
    RunOptions opt = WithArgs(conninfo);
    opt.args.insert(opt.args.end(), {"--import", "Склад.txt"});
    RunResult r = RunProkat(dir.path, "", opt);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("перенесено записей из файла Склад.txt: 2\n")) << r.out;
    EXPECT_EQ(2u, counter().Table().size());

    opt.args = Args(conninfo);
    opt.args.insert(opt.args.end(), {"--export", "Копия.txt"});
    r = RunProkat(dir.path, "", opt);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("записан в файл Копия.txt: записей 2\n")) << r.out;
    EXPECT_EQ(records, ReadFile(dir / "Копия.txt"));
}

TEST_F(Windows, PasswordFileAndServiceFileInTheirWindowsPlaces) {
    // pgpass.conf as Notepad may save it: a byte order mark, CR LF, a
    // comment first (the byte order mark spoils the first line).
    AppDataFile pgpass("pgpass.conf", "\xEF\xBB\xBF# prokat\r\n127.0.0.1:" + Server().port + ":" + counter().db() +
                                          ":" + counter().role() + ":" + Counter::kPassword + "\r\n");
    TempDir dir;
    WriteFile(dir / "pg_service.conf", "[prokat]\nhost=127.0.0.1\nport=" + Server().port + "\ndbname=" +
                                           counter().db() + "\nuser=" + counter().role() + "\n");
    RunOptions opt = WithArgs("service=prokat");
    opt.env = {"PGSERVICEFILE=" + WinPath(dir / "pg_service.conf")};
    RunResult r = RunProkat(dir.path, kRecord, opt);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(kLost + kMenu + kAddPrompts + kMenu, r.out);
    EXPECT_EQ(std::vector<Row>{kRow}, counter().Table());
}

TEST_F(Windows, TlsVerifiedWithTheRootCertificateInAppData) {
    if (Server().rootcert.empty()) GTEST_SKIP() << "the test server has no TLS (openssl is missing)";
    TempDir dir;
    const std::string conninfo =
        counter().conninfo(std::string("sslmode=verify-full password='") + Counter::kPassword + "'");
    // No root certificate where libpq looks for it: refused, saying where.
    RunResult r = RunProkat(dir.path, "", WithArgs(conninfo));
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("AppData\\Roaming/postgresql/root.crt")) << r.out;

    AppDataFile root("root.crt", ReadFile(Server().rootcert));
    Running counting(dir.path, Args(conninfo));
    ASSERT_TRUE(counting.Expect(kMenu)) << counting.Seen();
    EXPECT_EQ((std::vector<Row>{{"t"}}),
              Query(Admin(), "SELECT s.ssl FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) "
                             "WHERE a.usename = $1",
                    {counter().role()}));
    counting.Send(kRecord);
    EXPECT_EQ(0, counting.Wait(30000));
    EXPECT_EQ(std::vector<Row>{kRow}, counter().Table());
}

TEST_F(Windows, PasswordTypedAtTheConsoleIsNotShown) {
    if (Shell("command -v tmux").empty()) GTEST_FAIL() << "tmux is needed to see Wine's console";
    // The same password whatever the console's code page: typed in wide
    // characters, sent as UTF-8.
    bool first = true;
    for (int codePage : {866, 1251}) {
        SCOPED_TRACE(codePage);
        TempDir dir;
        Console c(dir.path, codePage, {"--database", counter().conninfo()});
        ASSERT_TRUE(c.Shows("Пароль пользователя " + counter().role() + ":")) << c.Screen();
        c.Type(Counter::kPassword);
        Console::Sleep(500);
        std::string typed = c.Screen();
        c.Key("Enter");
        // A new database shows that it is new, and waits for a key.
        if (first) {
            ASSERT_TRUE(c.Shows("Данные утеряны")) << c.Screen();
            c.Key("Enter");
            first = false;
        }
        ASSERT_TRUE(c.Shows("5 Редактировать данные;")) << c.Screen();
        for (const std::string& screen : {typed, c.Screen()}) {
            EXPECT_EQ(std::string::npos, screen.find("пароль")) << screen;
            EXPECT_EQ(std::string::npos, screen.find("Кассы")) << screen;
        }
    }
}

}  // namespace
