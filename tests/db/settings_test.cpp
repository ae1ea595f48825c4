// libpq's own settings reach the connection: those of the environment
// (PGOPTIONS, PGCONNECT_TIMEOUT, PGAPPNAME) and of a service in a
// pg_service.conf, where the program's defaults (a connect timeout,
// keepalives, its application name) give way to them, and apply where
// nothing sets the key.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbtest.h"

namespace {

// How a case names the service "shop", when it has one: in the
// connection string, or in PGSERVICE.
enum class Named { kNone, kInString, kInVariable };

// The case's connection string and environment: for a service, its
// lines written to a service file of its own in dir, which PGSERVICEFILE
// names to libpq beside the other variables of env.
struct Setting {
    std::string conninfo;
    std::vector<std::string> env;
};
Setting WithService(const TempDir& dir, const std::string& conninfo, std::vector<std::string> env,
                    Named named = Named::kNone, const std::string& lines = "") {
    static int made = 0;
    if (named == Named::kNone) return {conninfo, env};
    std::string file = dir / ("pg_service." + std::to_string(++made) + ".conf");
    WriteFile(file, "# the shop's settings\n[other]\nconnect_timeout=1\nkeepalives=0\n\n[shop]\n" + lines);
    env.push_back("PGSERVICEFILE=" + ForProgram(file));
    if (named == Named::kInVariable) env.push_back("PGSERVICE=shop");
    return {named == Named::kInString ? conninfo + " service=shop" : conninfo, env};
}

// The one row of a query on c that the program's connection to db makes
// true, once it is there; empty when it is not within 10 s.
Row AwaitProgram(FreshDb& db, const std::string& columns, const std::string& condition = "true") {
    for (int waited = 0; waited < 10000; waited += 20) {
        std::vector<Row> r = Query(db.conn(),
                                   "SELECT " + columns + " FROM pg_stat_activity WHERE datname = $1 "
                                   "AND pid <> pg_backend_pid() AND backend_type = 'client backend' AND " +
                                       condition,
                                   {db.name()});
        if (!r.empty()) return r[0];
        Sleep(20);
    }
    return {};
}

// Waits until the program's connections to db are gone, so that the
// next case sees its own; false when they stay for 10 s.
bool AwaitNoProgram(FreshDb& db) {
    for (int waited = 0; waited < 10000; waited += 20) {
        if (Query(db.conn(),
                  "SELECT 1 FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid() "
                  "AND backend_type = 'client backend'",
                  {db.name()})
                .empty())
            return true;
        Sleep(20);
    }
    return false;
}

TEST(LibpqSettings, TheShopsSchemaFromPgoptionsOrTheServiceIsWorkedOn) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(db.made());
    Query(db.conn(), "CREATE SCHEMA shop");
    {
        // The first start makes the tables where the search path leads.
        TempDir dir;
        RunOptions opt = WithArgs(db.conninfo());
        opt.env = {"PGOPTIONS=-c search_path=shop"};
        RunResult r = RunProkat(dir.path, "", opt);
        ASSERT_EQ(0, r.status) << r.out;
        ASSERT_EQ("Данные утеряны\n" + kMenu, r.out);
    }
    Query(db.conn(), "SET search_path = shop");
    db.Seed(Images(kTwo));
    Query(db.conn(), "RESET search_path");

    TempDir dir;
    const std::string path = "options=-c search_path=shop\n";
    const struct {
        const char* what;
        Setting setting;
    } cases[] = {
        {"PGOPTIONS", WithService(dir, db.conninfo(), {"PGOPTIONS=-c search_path=shop"})},
        {"options= of the service the string names", WithService(dir, db.conninfo(), {}, Named::kInString, path)},
        {"options= of the service PGSERVICE names", WithService(dir, db.conninfo(), {}, Named::kInVariable, path)},
    };
    // Each case lists the shop's records and adds one.
    std::vector<Rec> shop = kTwo;
    const Rec fen = {"Fen", "Kitai", 2001, "Vitek", "VT", 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions opt = WithArgs(c.setting.conninfo);
        opt.env = c.setting.env;
        RunResult r = RunProkat(dir.path, "2\n1 Fen Kitai Vitek VT 2001\n", opt);
        EXPECT_EQ(0, r.status);
        EXPECT_TRUE(kMenu + ListCommand(shop) + kAddPrompts + kMenu == r.out) << r.out;
        shop.push_back(fen);
    }
    // The additions went to the shop's table; none to another in public.
    EXPECT_EQ(5u, Query(db.conn(), "SELECT 1 FROM shop.texnika").size());
    EXPECT_EQ((std::vector<Row>{{"t", "t"}}),
              Query(db.conn(), "SELECT to_regclass('public.texnika') IS NULL, to_regclass('public.journal') IS NULL"));
}

TEST(LibpqSettings, ApplicationNameIsTheShopsWhereItSetsOne) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    TempDir dir;
    const struct {
        const char* what;
        Setting setting;
        std::string name;
        std::string counter = "kassa1";
    } cases[] = {
        {"none set: the counter's", WithService(dir, db.conninfo(), {}), "prokat: kassa1"},
        // The server would show each byte outside ASCII as "?".
        {"none set: a Cyrillic counter's, transliterated", WithService(dir, db.conninfo(), {}),
         "prokat: Kassa Elki-2 shch?", "Касса Ёлки-2 щ\u2116"},
        {"PGAPPNAME", WithService(dir, db.conninfo(), {"PGAPPNAME=shop-app"}), "shop-app"},
        {"the service's", WithService(dir, db.conninfo(), {}, Named::kInString, "application_name=shop-svc\n"),
         "shop-svc"},
        {"the service's, over PGAPPNAME",
         WithService(dir, db.conninfo(), {"PGAPPNAME=shop-app"}, Named::kInVariable, "application_name=shop-svc\n"),
         "shop-svc"},
        {"the string's, over PGAPPNAME", WithService(dir, db.conninfo() + " application_name=shop-str", {"PGAPPNAME=shop-app"}),
         "shop-str"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = Args(c.setting.conninfo, {"--counter", c.counter});
        Running p(dir.path, args, c.setting.env);
        ASSERT_TRUE(p.Expect(kMenu, 15000)) << p.Seen();
        EXPECT_EQ(Row{c.name}, AwaitProgram(db, "application_name"));
        // The journal keeps the name as typed.
        p.Send("3 1 1\n");
        EXPECT_EQ(0, p.Wait(15000));
        EXPECT_EQ(Row{c.counter}, Query(db.conn(), "SELECT counter FROM journal ORDER BY at DESC LIMIT 1").at(0));
        ASSERT_TRUE(AwaitNoProgram(db));
    }
}

TEST(LibpqSettings, PosixTargetSessionAttrsIsTheShopsWhereItSetsOne) {
    SKIP_WITHOUT_SERVER();
    Replicated pair(Replicated::Mode::kAsync);
    ASSERT_TRUE(pair.up());
    FreshDb db(&pair.Primary());
    ASSERT_TRUE(Prepare(db, kTwo));
    const std::string standby = Conninfo(pair.Standby(), db.name());
    // The database itself reaches the standby some moments after it was
    // made on the primary.
    ASSERT_TRUE(AwaitValue(standby, "SELECT count(*) FROM texnika", "2", 10000)) << "the standby's rows, 10 s on";
    TempDir dir;
    const std::string any = "target_session_attrs=any\n";
    const struct {
        const char* what;
        Setting setting;
        bool starts;  // on the standby alone, read only
    } cases[] = {
        {"none set: the program's read-write", WithService(dir, standby, {}), false},
        {"PGTARGETSESSIONATTRS", WithService(dir, standby, {"PGTARGETSESSIONATTRS=any"}), true},
        {"the service's", WithService(dir, standby, {}, Named::kInString, any), true},
        {"the string's, over PGTARGETSESSIONATTRS",
         WithService(dir, standby + " target_session_attrs=read-write", {"PGTARGETSESSIONATTRS=any"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions opt = WithArgs(c.setting.conninfo);
        opt.env = c.setting.env;
        // A folder of its own: a copy of the listing that an earlier case
        // kept would have the program start without the server instead.
        TempDir counter;
        RunResult r = RunProkat(counter.path, "2\n", opt);
        if (c.starts) {
            EXPECT_EQ(0, r.status);
            EXPECT_EQ(kMenu + ListCommand(kTwo), r.out);
        } else {
            EXPECT_EQ(1, r.status);
            EXPECT_TRUE(Fits(r.out, {"Не удалось подключиться к базе данных (", kAny,
                                     "): сервер базы данных доступен только для чтения (резервный) (", kAny,
                                     "read-only)\n"}))
                << r.out;
        }
    }
}

TEST(LibpqSettings, ConnectTimeoutIsTheShopsWhereItSetsOneElseTenSeconds) {
    SKIP_WITHOUT_SERVER();
    SilentServer silent;
    ASSERT_GT(silent.port, 0);
    TempDir dir;
    const std::string conninfo =
        "host=127.0.0.1 port=" + std::to_string(silent.port) + " dbname=prokat user=kassa sslmode=disable";
    const std::string two = "connect_timeout=2\n";
    const struct {
        const char* what;
        Setting setting;
        int least, most;  // seconds until the refusal
    } cases[] = {
        {"none set: the program's 10 s", WithService(dir, conninfo, {}), 9, 16},
        {"PGCONNECT_TIMEOUT", WithService(dir, conninfo, {"PGCONNECT_TIMEOUT=2"}), 1, 6},
        {"the service's", WithService(dir, conninfo, {}, Named::kInString, two), 1, 6},
        {"the service's, named by PGSERVICE", WithService(dir, conninfo, {}, Named::kInVariable, two), 1, 6},
        {"the string's", WithService(dir, conninfo + " connect_timeout=2", {}), 1, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions opt = WithArgs(c.setting.conninfo, 30000);
        opt.env = c.setting.env;
        auto start = std::chrono::steady_clock::now();
        RunResult r = RunProkat(dir.path, "", opt);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(1, r.status);
        EXPECT_TRUE(Fits(r.out, {"Не удалось подключиться к базе данных (сервер 127.0.0.1, порт " +
                                     std::to_string(silent.port) + ", база данных prokat, пользователь kassa): ",
                                 kAny, "timeout expired\n"}))
            << r.out;
        EXPECT_GE(took.count(), c.least * 1000);
        EXPECT_LE(took.count(), c.most * 1000);
    }
}

// The keepalive timer of the local TCP socket at port, from
// /proc/net/tcp: its seconds to go, or -1 when the socket has none
// running; -2 when there is no such socket.
int KeepaliveSeconds(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, here, there, state, queues, timer;
        fields >> slot >> here >> there >> state >> queues >> timer;
        if (here != local) continue;
        // "tr:when": 2 is the keepalive's timer, when in hundredths of a
        // second.
        if (timer.size() < 4 || timer.substr(0, 3) != "02:") return -1;
        return static_cast<int>(std::stoul(timer.substr(3), nullptr, 16) / 100);
    }
    return -2;
}

TEST(LibpqSettings, PosixKeepalivesAreTheServicesWhereItSetsThem) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    TempDir dir;
    // Over TCP, where keepalives are at work; the superuser's password in
    // the string.
    const std::string conninfo =
        TcpConninfo(db.name(), Server().user, "sslmode=disable password=" + Quoted(Server().password));
    const struct {
        const char* what;
        Setting setting;
        int least, most;  // the keepalive timer's seconds to go; -1 for none
    } cases[] = {
        {"none set: the program's 30 s", WithService(dir, conninfo, {}), 1, 30},
        {"the service's keepalives_idle", WithService(dir, conninfo, {}, Named::kInString, "keepalives_idle=600\n"),
         500, 600},
        {"the service's keepalives=0", WithService(dir, conninfo, {}, Named::kInVariable, "keepalives=0\n"), -1, -1},
        {"a service without them", WithService(dir, conninfo, {}, Named::kInString, "sslmode=disable\n"), 1, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Running p(dir.path, Args(c.setting.conninfo), c.setting.env);
        ASSERT_TRUE(p.Expect(kMenu, 15000)) << p.Seen();
        Row port = AwaitProgram(db, "client_port", "client_port IS NOT NULL");
        ASSERT_EQ(1u, port.size());
        int left = KeepaliveSeconds(std::stoi(port[0]));
        EXPECT_GE(left, c.least);
        EXPECT_LE(left, c.most);
        EXPECT_EQ(0, p.Wait(15000));
        ASSERT_TRUE(AwaitNoProgram(db));
    }
}

}  // namespace
