// Making and keeping the connection: what a server (or whatever answers
// in its place) says reaches the terminal without its control bytes, and
// its notices never; the connection's own parameters outlive an offline
// spell; a pooler whose server is down is a server that cannot be
// reached; TLS where the server is on another machine; the retry line
// moves while a connection is being made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbtest.h"
#include "pooler.h"
#include "proxy.h"

namespace {

using Clock = std::chrono::steady_clock;

long Ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Whether text holds any byte that a terminal takes as a control: C0
// controls but the line's own \n (and \r, \f of the screens), DEL, and
// the C1 controls as UTF-8.
bool HasControls(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) < 0xA0)
            return true;
    }
    return false;
}

// What a hostile answer carries: a window title, a bell, a screen
// cleared, and a C1 control sequence introducer.
const std::string kHostile = "\x1b]0;pwned\a\x1b[2J\xc2\x9b" "31m";
const std::string kDefused = "?]0;pwned??[2J?31m";

TEST(Connection, ServerWordsReachTheScreenWithoutControlsAndNoNoticeAtAll) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    // Every change to the records says a great deal, then fails with words
    // that would take the terminal over.
    Query(db.conn(), "CREATE FUNCTION loud() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                     "FOR i IN 1..200 LOOP RAISE NOTICE '%', repeat(E'\\x1b[2J\\x07', 10000); END LOOP; "
                     "RAISE EXCEPTION USING MESSAGE = E'\\x1b]0;pwned\\x07\\x1b[2J\\u009b31m', "
                     "DETAIL = E'\\x1b[31m', HINT = E'\\x07'; END $$");
    Query(db.conn(), "CREATE TRIGGER loud BEFORE UPDATE OR DELETE ON texnika FOR EACH ROW EXECUTE FUNCTION loud()");
    TempDir dir;
    RunResult r = RunProkat(dir.path, "3 1 5\n4 2\n", WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status);
    EXPECT_FALSE(HasControls(r.out)) << r.out;
    // The words themselves are there, defused, once for each change.
    EXPECT_EQ(2u, Count(r.out, kDefused)) << r.out;
    // Not a byte of the 8 MB of notices.
    EXPECT_LT(r.out.size(), 20000u);
    EXPECT_EQ(kTwo, Recs(db.Rows()));
}

// A peer that speaks PostgreSQL's protocol just far enough to log a client
// in, then sends notices notices of size bytes each, then a fatal error
// with the words what, and closes: whatever may stand in a server's place.
class FakePeer {
public:
    FakePeer(int notices, size_t size, const std::string& what) {
        fd_ = ListenOnLoopback(4, port_);
        if (fd_ < 0) return;
        thread_ = std::thread([this, notices, size, what] { Serve(notices, size, what); });
    }
    ~FakePeer() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    size_t sent() const { return sent_; }

private:
    static bool ReadAll(int c, char* p, size_t n) {
        while (n > 0) {
            ssize_t got = read(c, p, n);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    bool Send(int c, const std::string& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            ssize_t put = write(c, bytes.data() + at, bytes.size() - at);
            if (put <= 0) return false;
            at += static_cast<size_t>(put);
        }
        sent_ += bytes.size();
        return true;
    }
    static std::string Message(char type, const std::string& body) {
        uint32_t n = htonl(static_cast<uint32_t>(body.size() + 4));
        return std::string(1, type) + std::string(reinterpret_cast<const char*>(&n), 4) + body;
    }
    void Serve(int notices, size_t size, const std::string& what) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // An encryption request is declined; then the startup message.
        for (;;) {
            char head[8];
            if (!ReadAll(c, head, 4)) break;
            uint32_t n;
            std::memcpy(&n, head, 4);
            n = ntohl(n);
            if (n < 8 || n > 10000) break;
            std::string body(n - 4, '\0');
            if (!ReadAll(c, body.data(), body.size())) break;
            uint32_t code;
            std::memcpy(&code, body.data(), 4);
            code = ntohl(code);
            if (code == 80877103 || code == 80877104) {
                if (!Send(c, "N")) break;
                continue;
            }
            std::string ok(4, '\0');
            std::string notice = std::string("SNOTICE") + '\0' + "VNOTICE" + '\0' + "C00000" + '\0' + "M" +
                                 std::string(size, 'x').replace(0, kHostile.size(), kHostile) + '\0' + '\0';
            bool going = Send(c, Message('R', ok));
            for (int i = 0; going && i < notices; ++i) going = Send(c, Message('N', notice));
            if (going)
                (void)Send(c, Message('E', std::string("SFATAL") + '\0' + "VFATAL" + '\0' + "C28000" + '\0' + "M" +
                                               what + '\0' + "D" + kHostile + '\0' + '\0'));
            break;
        }
        close(c);
    }

    int fd_ = -1;
    int port_ = -1;
    size_t sent_ = 0;
    std::thread thread_;
};

TEST(Connection, ANoticeFloodAndHostileWordsAtConnectingAreNeitherShownNorKept) {
    SKIP_WITHOUT_SERVER();
    // 2,000 notices of 100 KB while the connection is being made.
    FakePeer peer(2000, 100000, "no entry " + kHostile);
    ASSERT_GT(peer.port(), 0);
    TempDir dir;
    const std::string conninfo =
        "host=127.0.0.1 port=" + std::to_string(peer.port()) + " dbname=prokat user=kassa sslmode=disable";
    RunResult r = RunProkat(dir.path, "", WithArgs(conninfo, 60000));
    EXPECT_EQ(1, r.status);
    EXPECT_GT(peer.sent(), 200000000u) << "the flood did not go out";
    EXPECT_TRUE(Fits(r.out, {"Не удалось подключиться к базе данных (сервер 127.0.0.1, порт " +
                                 std::to_string(peer.port()) + ", база данных prokat, пользователь kassa): ",
                             kAny, "no entry " + kDefused, kAny, "\n"}))
        << r.out.substr(0, 2000);
    EXPECT_FALSE(HasControls(r.out)) << r.out.substr(0, 2000);
    EXPECT_LT(r.out.size(), 2000u);
}

TEST(Connection, PosixAfterAnOfflineSpellTheStringsConnectTimeoutIsTheOneUsedAgain) {
    // The string names a server that hangs first, with 5 s for each
    // server, then the real one: every connection made with the string's
    // own limit takes 5 s on the first. The short try of an offline spell
    // gives each 2 s; a connection after it takes 5 s again.
    SKIP_WITHOUT_SERVER();
    if (UnderWine()) GTEST_SKIP() << "the string names the server's Unix socket: the POSIX program only";
    OwnServer own;
    ASSERT_TRUE(own.up());
    FreshDb db(&own.server());
    ASSERT_TRUE(Prepare(db, kTwo));
    SilentServer silent;
    ASSERT_GT(silent.port, 0);
    const std::string conninfo = "host=127.0.0.1," + own.server().host + " port=" + std::to_string(silent.port) +
                                 "," + own.server().port + " dbname=" + db.name() + " user=" +
                                 Quoted(own.server().user) + " connect_timeout=5 sslmode=disable";
    TempDir dir;
    Running p(dir.path, {"--database", conninfo, "--retry", "1"});
    auto menus = [&](size_t n, int ms) {
        return p.Until([&](const std::string& s) { return Count(s, kMenu) >= n; }, ms);
    };
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(menus(1, 30000)) << p.Seen();
    EXPECT_GE(Ms(start), 4500) << "the first connection did not wait the string's 5 s on the hanging server";
    p.Send("2\n");
    ASSERT_TRUE(menus(2, 30000)) << p.Seen();

    // The offline spell: the server stopped, a listing from the copy; then
    // back, found by the short try.
    db.Disconnect();
    ASSERT_TRUE(own.Halt());
    p.Send("2\n");
    ASSERT_TRUE(menus(3, 60000)) << p.Seen();
    ASSERT_NE(std::string::npos, p.Seen().find(kOfflineSince[0])) << p.Seen();
    ASSERT_TRUE(own.Resume());
    start = Clock::now();
    p.Send("2\n");
    ASSERT_TRUE(menus(4, 30000)) << p.Seen();
    ASSERT_NE(std::string::npos, p.Seen().find(kBack)) << p.Seen();
    EXPECT_LT(Ms(start), 4500) << "the short try waited more than its 2 s on the hanging server";

    // The connection ended by the server: the next command connects again,
    // with the string's 5 s.
    Conn admin = Connect(Conninfo(own.server(), "postgres"));
    ASSERT_TRUE(admin);
    ASSERT_NE("", AwaitBackend(db));
    Query(admin.get(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name LIKE 'prokat:%'");
    for (int waited = 0; waited < 10000 && !Query(admin.get(),
                                                 "SELECT 1 FROM pg_stat_activity WHERE application_name LIKE 'prokat:%'")
                                                 .empty();
         waited += 50)
        Sleep(50);
    start = Clock::now();
    p.Send("2\n");
    ASSERT_TRUE(menus(5, 30000)) << p.Seen();
    long took = Ms(start);
    EXPECT_GE(took, 4500) << "the connection after the offline spell kept the short try's limit";
    EXPECT_LT(took, 15000);
    EXPECT_EQ(Listing(kTwo, kListLabel).substr(1),
              p.Seen().substr(p.Seen().rfind(Listing(kTwo, kListLabel).substr(1)), Listing(kTwo, kListLabel).size() - 1));
    EXPECT_EQ(0, p.Wait(15000));
}

TEST(Connection, ThroughAPoolerWhoseServerIsDownACounterStartsFromItsCopyAndSendsOnceWhenItIsBack) {
    SKIP_WITHOUT_SERVER();
    OwnServer own;
    ASSERT_TRUE(own.up());
    FreshDb db(&own.server());
    ASSERT_TRUE(Prepare(db, kTwo));
    Pooler pooler({}, &own.server());
    SKIP_WITHOUT_POOLER(pooler);
    TempDir dir;
    const std::string conninfo = pooler.Conninfo(db.name());
    RunResult r = RunProkat(dir.path, "2\n", WithArgs(conninfo));
    ASSERT_EQ(0, r.status) << r.out;
    ASSERT_EQ(kMenu + ListCommand(kTwo), r.out);

    db.Disconnect();
    ASSERT_TRUE(own.Halt());
    // Twice: once with the pooler's server connections just gone, once
    // with its logins to the server failing for a while.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1) + " with the server down");
        Clock::time_point began = Clock::now();
        r = RunProkat(dir.path, "3 1 " + std::to_string(start + 4) + "\n", WithArgs(conninfo, 90000));
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_TRUE(r.out.starts_with(kMenu.substr(0, kMenu.size() - 1))) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(kOfflineSince[0])) << r.out;
        EXPECT_EQ(1u, Count(r.out, kKeptAtCounter)) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("Не удалось подключиться")) << r.out;
        EXPECT_LT(Ms(began), 60000);
    }
    ASSERT_TRUE(own.Resume());
    // The pooler tries its server again after its own pause
    // (server_login_retry); until then a start is one more without it.
    ASSERT_TRUE(AwaitValue(conninfo, "SELECT 1", "1", 60000)) << "the pooler does not reach its server again";
    r = RunProkat(dir.path, "2\n", WithArgs(conninfo, 60000));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(kMenu + kSentFromCounter(2) + ListCommand(WithCount(kTwo, 0, 3 + 4 + 5)), r.out);
    EXPECT_EQ(WithCount(kTwo, 0, 12), Recs(db.Rows()));
    EXPECT_EQ((std::vector<Row>{{"4"}, {"5"}}),
              Query(db.conn(), "SELECT quantity::text FROM journal WHERE kind = 'rent' ORDER BY at"));
}

// An IPv4 address of this machine that is not loopback; empty when it has
// none.
std::string OwnAddress() {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return "";
    std::string found;
    for (ifaddrs* a = all; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP) ||
            (a->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN];
        auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) && !std::string(text).starts_with("127."))
            found = text;
    }
    freeifaddrs(all);
    return found;
}

bool Shell(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

TEST(Connection, PosixAServerOnAnotherAddressIsReachedOverTlsWhereNothingSetsSslmode) {
    SKIP_WITHOUT_SERVER();
    if (UnderWine()) GTEST_SKIP() << "the root certificate in the home folder: the POSIX program only";
    const std::string address = OwnAddress();
    if (address.empty()) GTEST_SKIP() << "this machine has no address but loopback";
    if (!Shell("command -v openssl")) GTEST_SKIP() << "no openssl to make the server's certificate";
    OwnServer own;
    ASSERT_TRUE(own.up());
    const TestServer& server = own.server();
    // Listening on this machine's address too, without TLS, asking every
    // role there for its password in clear; each connection logged.
    {
        Conn admin = Connect(Conninfo(server, "postgres"));
        ASSERT_TRUE(admin);
        Query(admin.get(), "ALTER SYSTEM SET listen_addresses = '127.0.0.1," + address + "'");
        Query(admin.get(), "ALTER SYSTEM SET ssl = off");
        Query(admin.get(), "ALTER SYSTEM SET log_connections = on");
    }
    WriteFile(server.data + "/pg_hba.conf",
              "host all all " + address + "/32 password\n" + ReadFile(server.data + "/pg_hba.conf"));
    ASSERT_TRUE(own.Halt());
    ASSERT_TRUE(own.Resume());
    FreshDb db(&server);
    ASSERT_TRUE(Prepare(db, kTwo));
    const std::string log = server.base + "/server.log";
    const std::string authorized = "connection authorized: user=" + server.user + " database=" + db.name();
    const std::string conninfo = "host=" + address + " port=" + server.port + " dbname=" + db.name() +
                                 " user=" + Quoted(server.user) + " password=" + Quoted(server.password);
    TempDir dir;
    // The counter's home, where libpq looks for the root certificate.
    const std::vector<std::string> home = {"HOME=" + dir.path};

    const std::string noTls =
        "сервер базы данных не предлагает защищённое соединение (TLS), а оно требуется (sslmode=verify-full): "
        "пароль ему не отправлен; для сервера на другой машине программа требует TLS, где sslmode не задан, а в "
        "своей сети без TLS задайте sslmode=disable явно (";
    const struct {
        const char* what;
        std::string more;
        std::vector<std::string> env;
        bool starts;
    } cases[] = {
        {"sslmode unset: verify-full", "", home, false},
        {"sslmode=disable in the string", " sslmode=disable", home, true},
        {"PGSSLMODE=disable", "", {"HOME=" + dir.path, "PGSSLMODE=disable"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = Count(ReadFile(log), authorized);
        RunOptions opt = WithArgs(conninfo + c.more);
        opt.env = c.env;
        RunResult r = RunProkat(dir.path, "2\n", opt);
        if (c.starts) {
            EXPECT_EQ(0, r.status);
            EXPECT_EQ(kMenu + ListCommand(kTwo), r.out);
        } else {
            EXPECT_EQ(1, r.status);
            EXPECT_TRUE(Fits(r.out, {"Не удалось подключиться к базе данных (сервер " + address + ", порт " + server.port +
                                         ", база данных " + db.name() + ", пользователь " + server.user + "): " + noTls,
                                     kAny, "SSL", kAny, ")\n"}))
                << r.out;
        }
        // The server logs each login it let in: the password reached it
        // only where the program started.
        Sleep(200);
        EXPECT_EQ(before + (c.starts ? 1 : 0), Count(ReadFile(log), authorized));
        EXPECT_EQ(std::string::npos, ReadFile(log).find("password authentication failed"));
    }

    // TLS on, with a certificate for this address made here.
    const std::string key = server.base + "/other.key", crt = server.base + "/other.crt";
    ASSERT_TRUE(Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + address +
                      " -addext subjectAltName=IP:" + address + " -keyout " + key + " -out " + crt));
    chmod(key.c_str(), 0600);
    if (geteuid() == 0) {
        ASSERT_TRUE(Shell("chown " + server.owner + ": " + key + " " + crt));
    }
    {
        Conn admin = Connect(Conninfo(server, "postgres"));
        ASSERT_TRUE(admin);
        Query(admin.get(), "ALTER SYSTEM SET ssl_cert_file = '" + crt + "'");
        Query(admin.get(), "ALTER SYSTEM SET ssl_key_file = '" + key + "'");
        Query(admin.get(), "ALTER SYSTEM SET ssl = on");
        Query(admin.get(), "SELECT pg_reload_conf()");
        Sleep(500);
    }
    // Without the root certificate it does not verify: refused, the file named.
    {
        size_t before = Count(ReadFile(log), authorized);
        RunOptions opt = WithArgs(conninfo);
        opt.env = home;
        RunResult r = RunProkat(dir.path, "2\n", opt);
        EXPECT_EQ(1, r.status);
        EXPECT_TRUE(Fits(r.out, {"Не удалось подключиться к базе данных (сервер " + address + ", порт " + server.port +
                                     ", база данных " + db.name() + ", пользователь " + server.user +
                                     "): сертификат сервера базы данных не проверен (sslmode=verify-full): пароль ему "
                                     "не отправлен; корневой сертификат, которым он проверяется, — " +
                                     dir.path + "/.postgresql/root.crt; для сервера на другой машине программа "
                                     "требует TLS, где sslmode не задан (",
                                 kAny, ")\n"}))
            << r.out;
        Sleep(200);
        EXPECT_EQ(before, Count(ReadFile(log), authorized));
    }
    // An impostor's: a root certificate that did not sign the server's.
    ASSERT_TRUE(Shell("mkdir -p " + dir / ".postgresql"));
    ASSERT_TRUE(Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + address +
                      " -addext subjectAltName=IP:" + address + " -keyout " + dir / "other.key" + " -out " +
                      dir / ".postgresql/root.crt"));
    {
        size_t before = Count(ReadFile(log), authorized);
        RunOptions opt = WithArgs(conninfo);
        opt.env = home;
        RunResult r = RunProkat(dir.path, "2\n", opt);
        EXPECT_EQ(1, r.status);
        EXPECT_TRUE(Fits(r.out, {"Не удалось подключиться к базе данных (", kAny,
                                 "): сертификат сервера базы данных не проверен (sslmode=verify-full): пароль ему "
                                 "не отправлен; ",
                                 kAny, "certificate verify failed", kAny, ")\n"}))
            << r.out;
        Sleep(200);
        EXPECT_EQ(before, Count(ReadFile(log), authorized));
    }
    // The server's own, where libpq looks: the counter starts, over TLS.
    WriteFile(dir / ".postgresql/root.crt", ReadFile(crt));
    RunOptions opt = WithArgs(conninfo);
    opt.env = home;
    size_t before = Count(ReadFile(log), "SSL enabled");
    RunResult r = RunProkat(dir.path, "2\n", opt);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + ListCommand(kTwo), r.out);
    Sleep(200);
    EXPECT_EQ(before + 1, Count(ReadFile(log), "SSL enabled")) << "the login was not over TLS";
}

TEST(Connection, PosixTheRetryLineMovesEverySecondWhileAConnectionIsBeingMade) {
    // The link goes silent while a rental is in flight, new connections
    // too: its answer waited for, then each try of a new connection waits
    // its 10 s. On a terminal the line says so, and its seconds move on
    // every second through those waits, the cancel sent in between too.
    SKIP_WITHOUT_SERVER();
    ProxiedShop shop;
    ASSERT_TRUE(shop.Ready(kTwo));
    Pty p(shop.dir.path, {}, false, shop.Args({"--retry", "25"}));
    ASSERT_TRUE(RentUpToQuantity(p));
    ASSERT_TRUE(shop.proxy.Command("blackhole"));
    p.Send("5\n");
    ASSERT_TRUE(p.Expect(kKeptAtCounter.substr(0, kKeptAtCounter.size() - 1) + "\r\n", 120000)) << p.Seen();
    // The seconds the line showed for the second try, whose connection
    // waits 10 s.
    const std::string& seen = p.Seen();
    for (int attempt : {2}) {
        SCOPED_TRACE("try " + std::to_string(attempt));
        const std::string line = "\rНет связи с сервером базы данных: попытка " + std::to_string(attempt) + ", прошло ";
        std::set<int> seconds;
        for (size_t at = seen.find(line); at != std::string::npos; at = seen.find(line, at + 1))
            seconds.insert(std::atoi(seen.c_str() + at + line.size()));
        EXPECT_GE(seconds.size(), 8u) << seen;
        if (!seconds.empty()) {
            EXPECT_GE(*seconds.rbegin() - *seconds.begin(), 7) << seen;
        }
    }
    // Through all of it, no second left out: one line whose seconds go up
    // one by one.
    {
        std::set<int> all;
        const std::string line = "\rНет связи с сервером базы данных: попытка ";
        for (size_t at = seen.find(line); at != std::string::npos; at = seen.find(line, at + 1)) {
            size_t said = seen.find(", прошло ", at);
            if (said != std::string::npos) all.insert(std::atoi(seen.c_str() + said + std::strlen(", прошло ")));
        }
        ASSERT_FALSE(all.empty());
        EXPECT_GE(*all.rbegin(), 25) << seen;
        // One second may be passed over where the waits fall between two.
        EXPECT_GE(all.size() + 1, static_cast<size_t>(*all.rbegin() - *all.begin() + 1)) << seen;
    }
    size_t first = seen.find("\rНет связи с сервером базы данных: попытка ");
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, seen.substr(first, seen.find(" с из 25\r\n", first) - first).find('\n')) << seen;
    p.Send(" ");
    for (int i = 0; i < 500 && Count(p.Seen(), "5 Редактировать данные;\r\n") < 2; ++i) p.Drain(20);
    p.Send("\x04");
    EXPECT_EQ(0, p.Wait(15000));
}

}  // namespace

namespace {

TEST(Connection, PosixOnlyAStandbyReachableIsSaidReadOnlyNotUnreachable) {
    // The string names a primary and its standby; the primary down, the
    // standby answers, read-only. Without a copy of a listing the start
    // is refused with those words; with one, the counter starts without
    // the server and says the same under its first menu.
    SKIP_WITHOUT_SERVER();
    if (UnderWine()) GTEST_SKIP() << "the string names the servers' Unix sockets: the POSIX program only";
    Replicated pair(Replicated::Mode::kAsync);
    ASSERT_TRUE(pair.up());
    FreshDb db(&pair.Primary());
    ASSERT_TRUE(Prepare(db, kTwo));
    const std::string both = pair.Conninfo(db.name());
    ASSERT_TRUE(AwaitValue(Conninfo(pair.Standby(), db.name()), "SELECT count(*) FROM texnika", "2", 10000));
    TempDir listed, fresh;
    RunResult r = RunProkat(listed.path, "2\n", WithArgs(both));
    ASSERT_EQ(0, r.status) << r.out;
    db.Disconnect();
    ASSERT_TRUE(pair.Halt());

    r = RunProkat(fresh.path, "", WithArgs(both));
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Fits(r.out, {"Не удалось подключиться к базе данных (", kAny,
                             "): сервер базы данных доступен только для чтения (резервный) (", kAny, ")\n"}))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Нет связи")) << r.out;

    r = RunProkat(listed.path, "3 1 2\n", WithArgs(both));
    EXPECT_EQ(0, r.status) << r.out;
    // Under the first menu: the state, then the reason.
    const std::string first = r.out.substr(0, r.out.find(kPickLabel));
    size_t state = first.find("\n" + kOfflineSince[0]);
    ASSERT_NE(std::string::npos, state) << r.out;
    EXPECT_EQ(state + 1 + kOfflineSince[0].size() + std::string("17.12.2026 22:38").size() + kOfflineSince[2].size(),
              first.find("\nСервер базы данных доступен только для чтения (резервный) (", state + 1) + 1)
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Нет связи с сервером базы данных (")) << r.out;
    EXPECT_EQ(1u, Count(r.out, kKeptAtCounter)) << r.out;
}

}  // namespace

namespace {

TEST(Connection, APoolerThatLogsTheCounterInWhileItsServerIsDownIsNoServerBack) {
    // The pooler keeps the server's welcome from before: it logs clients
    // in while its server is down, and refuses their statements. A counter
    // working without the server is not told the link is back, and each
    // command tries it shortly, not for the retry time.
    SKIP_WITHOUT_SERVER();
    OwnServer own;
    ASSERT_TRUE(own.up());
    FreshDb db(&own.server());
    ASSERT_TRUE(Prepare(db, kTwo));
    Pooler pooler({}, &own.server());
    SKIP_WITHOUT_POOLER(pooler);
    TempDir dir;
    Running p(dir.path, {"--database", pooler.Conninfo(db.name()), "--retry", "2"});
    auto menus = [&](size_t n, int ms) {
        return p.Until([&](const std::string& s) { return Count(s, kMenu) >= n; }, ms);
    };
    ASSERT_TRUE(menus(1, 20000)) << p.Seen();
    p.Send("2\n");
    ASSERT_TRUE(menus(2, 20000)) << p.Seen();
    db.Disconnect();
    ASSERT_TRUE(own.Halt());
    p.Send("2\n");
    ASSERT_TRUE(menus(3, 60000)) << p.Seen();
    ASSERT_NE(std::string::npos, p.Seen().find(kOfflineSince[0])) << p.Seen();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("command " + std::to_string(i + 1) + " without the server");
        Clock::time_point start = Clock::now();
        p.Send("2\n");
        ASSERT_TRUE(menus(4 + static_cast<size_t>(i), 30000)) << p.Seen();
        EXPECT_LT(Ms(start), 8000) << "a short try took the retry time";
    }
    EXPECT_EQ(std::string::npos, p.Seen().find(kBack)) << p.Seen();
    EXPECT_EQ(0, p.Wait(15000));
}

}  // namespace
