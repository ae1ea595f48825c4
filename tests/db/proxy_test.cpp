// The fault proxy the database tests break connections with: through it
// to the test server's socket, its faults on command, and its count of
// round trips, each checked with libpq (or raw bytes) against the real
// server.
#include "proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testdb.h"

namespace {

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Sleep(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Encryption is offered, as libpq does by default, so that the proxy's
// refusal of it is on every path; GSS is left out, since whether libpq
// offers it depends on the machine's Kerberos credentials.
const std::string kPlain = "sslmode=prefer gssencmode=disable";

// Each test's database, fresh on the test server, and the proxy in front
// of the server; the test is skipped where there is no server, and goes
// no further when either cannot be had.
class FaultProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SERVER();
        db_.emplace();
        proxy_.emplace();
        ASSERT_TRUE(db_->made() && proxy_->up());
    }
    FreshDb& db() { return *db_; }
    FaultProxy& proxy() { return *proxy_; }
    // A connection to the database through the proxy; null, with a
    // failure of the test, when it cannot be had.
    Conn Through(const std::string& more = kPlain) { return Connect(proxy_->Conninfo(db_->name(), more)); }

private:
    std::optional<FreshDb> db_;
    std::optional<FaultProxy> proxy_;
};

// Whether something (bytes or the connection's end) reaches the client
// within ms.
bool Heard(PGconn* c, int ms) {
    pollfd p{PQsocket(c), POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

struct Stats {
    long long connections = -1, messages = -1, flights = -1;
};

Stats Read(FaultProxy& proxy) {
    Stats s;
    std::string a = proxy.Ask("stats");
    if (std::sscanf(a.c_str(), "connections %lld client-messages %lld flights %lld", &s.connections,
                    &s.messages, &s.flights) != 3)
        ADD_FAILURE() << "stats answered: " << a;
    return s;
}

// Waits until the proxy says n traps have fired.
bool AwaitFired(FaultProxy& proxy, int n) {
    const std::string want = "fired " + std::to_string(n) + " armed 0";
    for (int waited = 0; waited < 10000; waited += 20) {
        if (proxy.Ask("fired") == want) return true;
        Sleep(20);
    }
    return false;
}

// All the rows of a COPY ... TO STDOUT, as its text.
bool CopyOut(PGconn* c, const std::string& sql, std::string& text) {
    PGresult* r = PQexec(c, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COPY_OUT;
    PQclear(r);
    if (!ok) return false;
    char* row = nullptr;
    int n;
    while ((n = PQgetCopyData(c, &row, 0)) > 0) {
        text.append(row, static_cast<size_t>(n));
        PQfreemem(row);
    }
    r = PQgetResult(c);
    ok = n == -1 && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    while ((r = PQgetResult(c))) PQclear(r);
    return ok;
}

bool CopyIn(PGconn* c, const std::string& sql, const std::string& text) {
    PGresult* r = PQexec(c, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COPY_IN;
    PQclear(r);
    if (!ok) return false;
    for (size_t at = 0; at < text.size() && ok; at += 65536) {
        const size_t n = std::min<size_t>(65536, text.size() - at);
        ok = PQputCopyData(c, text.data() + at, static_cast<int>(n)) == 1;
    }
    ok = PQputCopyEnd(c, nullptr) == 1 && ok;
    r = PQgetResult(c);
    ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    while ((r = PQgetResult(c))) PQclear(r);
    return ok;
}

// The protocol's messages in raw bytes, for what libpq does not let a test
// choose: how the bytes are cut.
std::string Int32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string Typed(char type, const std::string& body) {
    return type + Int32(static_cast<uint32_t>(body.size() + 4)) + body;
}

bool SendAll(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        ssize_t w = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (w <= 0) return false;
        at += static_cast<size_t>(w);
    }
    return true;
}

// A byte at a time, each in a segment of its own.
bool Trickle(int fd, const std::string& bytes) {
    for (char b : bytes) {
        if (!SendAll(fd, std::string(1, b))) return false;
        Sleep(2);
    }
    return true;
}

// Reads n bytes within 10 s.
bool Receive(int fd, size_t n, std::string& out) {
    out.clear();
    const long long until = NowMs() + 10000;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max(0LL, until - NowMs()))) <= 0) return false;
        char buf[4096];
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) return false;
        out.append(buf, static_cast<size_t>(r));
    }
    return true;
}

// The server's messages up to its next ReadyForQuery, as type and body.
bool UntilReady(int fd, std::vector<std::pair<char, std::string>>& messages) {
    messages.clear();
    for (;;) {
        std::string header, body;
        if (!Receive(fd, 5, header)) return false;
        uint32_t length = 0;
        for (int i = 1; i < 5; ++i) length = (length << 8) | static_cast<unsigned char>(header[i]);
        if (length < 4 || !Receive(fd, length - 4, body)) return false;
        messages.emplace_back(header[0], body);
        if (header[0] == 'Z') return true;
        if (header[0] == 'E') ADD_FAILURE() << "the server: " << body;
    }
}

TEST_F(FaultProxyTest, PassesQueriesOnOverTcpToTheUnixSocket) {
    Conn c = Through();
    ASSERT_TRUE(c);
    EXPECT_EQ(PQsslInUse(c.get()), 0);
    // No client address: the server was reached on its socket, where the
    // superuser needs no password.
    EXPECT_EQ(Query(c.get(), "SELECT current_database(), inet_client_addr() IS NULL"),
              (std::vector<Row>{{db().name(), "t"}}));

    // The proxy itself declines encryption, also where the server has it.
    Conn tls(PQconnectdb(proxy().Conninfo(db().name(), "sslmode=require").c_str()));
    EXPECT_EQ(PQstatus(tls.get()), CONNECTION_BAD);
    EXPECT_NE(std::string(PQerrorMessage(tls.get())).find("SSL"), std::string::npos) << PQerrorMessage(tls.get());
    if (!Server().rootcert.empty()) {
        Conn direct = Connect(TcpConninfo(db().name(), Server().user,
                                          "password=" + Quoted(Server().password) + " sslmode=require"));
        ASSERT_TRUE(direct);
        EXPECT_EQ(PQsslInUse(direct.get()), 1);
    }
}

TEST_F(FaultProxyTest, FollowsMessagesCutAnywhereOrSentTogether) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0) << strerror(errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(proxy().port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << strerror(errno);

    std::string answer;
    for (uint32_t code : {80877104u, 80877103u}) {  // GSSENCRequest, SSLRequest
        ASSERT_TRUE(Trickle(fd, Int32(8) + Int32(code)));
        ASSERT_TRUE(Receive(fd, 1, answer));
        EXPECT_EQ(answer, "N") << code;
    }
    std::string startup = Int32(196608) + "user" + '\0' + Server().user + '\0' + "database" + '\0' +
                          db().name() + '\0' + '\0';
    ASSERT_TRUE(Trickle(fd, Int32(static_cast<uint32_t>(startup.size() + 4)) + startup));
    std::vector<std::pair<char, std::string>> got;
    ASSERT_TRUE(UntilReady(fd, got));
    ASSERT_TRUE(Trickle(fd, Typed('Q', std::string("SELECT 6 * 7") + '\0')));
    ASSERT_TRUE(UntilReady(fd, got));
    bool answered = false;
    for (const auto& [type, body] : got) answered = answered || (type == 'D' && body.find("42") != std::string::npos);
    EXPECT_TRUE(answered);
    Stats s = Read(proxy());
    EXPECT_EQ(s.messages, 4);
    EXPECT_EQ(s.flights, 4);

    // Two queries in one segment: one flight of two messages, two answers.
    ASSERT_TRUE(SendAll(fd, Typed('Q', std::string("SELECT 1") + '\0') + Typed('Q', std::string("SELECT 2") + '\0')));
    ASSERT_TRUE(UntilReady(fd, got));
    ASSERT_TRUE(UntilReady(fd, got));
    s = Read(proxy());
    EXPECT_EQ(s.messages, 6);
    EXPECT_EQ(s.flights, 5);
    close(fd);
}

TEST_F(FaultProxyTest, LargeCopyPassesIntactBothWays) {
    Query(db().conn(), "CREATE TABLE big AS SELECT i, md5(i::text) AS h FROM generate_series(1, 200000) i");
    Query(db().conn(), "CREATE TABLE back (LIKE big)");
    std::string direct, through;
    ASSERT_TRUE(CopyOut(db().conn(), "COPY big TO STDOUT", direct));
    Conn c = Through();
    ASSERT_TRUE(c);
    ASSERT_TRUE(CopyOut(c.get(), "COPY big TO STDOUT", through)) << PQerrorMessage(c.get());
    EXPECT_EQ(std::count(through.begin(), through.end(), '\n'), 200000);
    EXPECT_TRUE(through == direct) << through.size() << " bytes through the proxy, " << direct.size() << " direct";

    ASSERT_TRUE(CopyIn(c.get(), "COPY back FROM STDIN", through)) << PQerrorMessage(c.get());
    EXPECT_EQ(Query(db().conn(),
                    "SELECT (SELECT count(*) FROM back), "
                    "(SELECT count(*) FROM (SELECT * FROM big EXCEPT ALL SELECT * FROM back) d), "
                    "(SELECT count(*) FROM (SELECT * FROM back EXCEPT ALL SELECT * FROM big) d)"),
              (std::vector<Row>{{"200000", "0", "0"}}));
}

struct DropCase {
    const char* name;
    bool parameters;    // sent with PQsendQueryParams (Parse ...) or as a Query
    const char* after;  // what the command adds
    bool silent;        // the connection is left silent rather than reset
};

TEST_F(FaultProxyTest, DroppedAnswerLeavesTheStatementDoneAndTheClientUnaware) {
    Query(db().conn(), "CREATE TABLE t (v text)");
    const DropCase cases[] = {
        {"query, reset by default", false, "", false},
        {"parse, then reset", true, " then reset", false},
        {"query, then silent", false, " then silent", true},
        {"parse, then silent", true, " then silent", true},
    };
    int fired = 0;
    for (const DropCase& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string value = k.name;
        Conn c = Through();
        ASSERT_TRUE(c);
        ASSERT_TRUE(proxy().Command(std::string("drop-answer INSERT INTO t") + k.after));
        // Other statements pass while the trap waits.
        EXPECT_EQ(Query(c.get(), "SELECT count(*) FROM t WHERE v = $1", {value}), (std::vector<Row>{{"0"}}));
        EXPECT_EQ(proxy().Ask("fired"), "fired " + std::to_string(fired) + " armed 1");
        const char* values[] = {value.c_str()};
        int sent = k.parameters
                       ? PQsendQueryParams(c.get(), "INSERT INTO t VALUES ($1)", 1, nullptr, values, nullptr, nullptr, 0)
                       : PQsendQuery(c.get(), ("INSERT INTO t VALUES ('" + value + "')").c_str());
        ASSERT_EQ(sent, 1) << PQerrorMessage(c.get());
        ASSERT_TRUE(AwaitFired(proxy(), ++fired));
        EXPECT_EQ(Query(db().conn(), "SELECT count(*) FROM t WHERE v = $1", {value}), (std::vector<Row>{{"1"}}));
        if (k.silent) {
            EXPECT_FALSE(Heard(c.get(), 500));
            EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK);
        } else {
            ASSERT_TRUE(Heard(c.get(), 5000));
            bool failed = PQconsumeInput(c.get()) == 0;
            for (PGresult* r; (r = PQgetResult(c.get()));) {
                failed = failed || PQresultStatus(r) == PGRES_FATAL_ERROR;
                EXPECT_NE(PQresultStatus(r), PGRES_COMMAND_OK);
                PQclear(r);
            }
            EXPECT_TRUE(failed);
            EXPECT_EQ(PQstatus(c.get()), CONNECTION_BAD);
        }
        // The trap fired once: the same statement passes again.
        Conn again = Through();
        ASSERT_TRUE(again);
        EXPECT_EQ(TryExec(again.get(), "INSERT INTO t VALUES ($1)", {value}), "");
        EXPECT_EQ(Query(db().conn(), "SELECT count(*) FROM t WHERE v = $1", {value}), (std::vector<Row>{{"2"}}));
        EXPECT_EQ(proxy().Ask("fired"), "fired " + std::to_string(fired) + " armed 0");
    }
}

struct FlightCase {
    const char* name;
    // What the client does on c, or with a connection of its own, which it
    // returns so that its end is not counted.
    std::function<Conn(const FaultProxy&, const FreshDb&, PGconn* c)> run;
    long long connections, messages, flights;
};

// A connection with nothing sent on it after the start (Connect sets a
// statement timeout).
Conn Open(const FaultProxy& proxy, const FreshDb& db, const std::string& more) {
    Conn c(PQconnectdb(proxy.Conninfo(db.name(), more).c_str()));
    EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
    return c;
}

void Exec(PGconn* c, const char* sql) { EXPECT_EQ(TryExec(c, sql), "") << sql; }

TEST_F(FaultProxyTest, StatsCountMessagesAndRoundTrips) {
    const FlightCase cases[] = {
        {"connect, SSL offered",  // SSLRequest, declined; StartupMessage
         [](const FaultProxy& p, const FreshDb& d, PGconn*) { return Open(p, d, kPlain); }, 1, 2, 2},
        {"connect, SSL not offered",
         [](const FaultProxy& p, const FreshDb& d, PGconn*) {
             return Open(p, d, "sslmode=disable gssencmode=disable");
         },
         1, 1, 1},
        {"one statement",
         [](const FaultProxy&, const FreshDb&, PGconn* c) {
             Exec(c, "SELECT 1");
             return Conn();
         },
         0, 1, 1},
        {"three statements one by one",
         [](const FaultProxy&, const FreshDb&, PGconn* c) {
             Exec(c, "BEGIN");
             Exec(c, "SELECT 1");
             Exec(c, "COMMIT");
             return Conn();
         },
         0, 3, 3},
        {"three statements in one query",
         [](const FaultProxy&, const FreshDb&, PGconn* c) {
             Exec(c, "BEGIN; SELECT 1; COMMIT");
             return Conn();
         },
         0, 1, 1},
        {"a statement with parameters",  // Parse, Bind, Describe, Execute, Sync
         [](const FaultProxy&, const FreshDb&, PGconn* c) {
             EXPECT_EQ(Query(c, "SELECT $1::int + 1", {"41"}), (std::vector<Row>{{"42"}}));
             return Conn();
         },
         0, 5, 1},
        {"a pipeline of three",  // three times Parse, Bind, Describe, Execute; one Sync
         [](const FaultProxy&, const FreshDb&, PGconn* c) {
             EXPECT_EQ(PQenterPipelineMode(c), 1);
             const char* v[] = {"1"};
             for (int i = 0; i < 3; ++i)
                 EXPECT_EQ(PQsendQueryParams(c, "SELECT $1::int", 1, nullptr, v, nullptr, nullptr, 0), 1);
             EXPECT_EQ(PQpipelineSync(c), 1);
             for (int i = 0; i < 3; ++i) {
                 PGresult* r = PQgetResult(c);
                 EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
                 PQclear(r);
                 EXPECT_EQ(PQgetResult(c), nullptr);
             }
             PGresult* r = PQgetResult(c);
             EXPECT_EQ(PQresultStatus(r), PGRES_PIPELINE_SYNC);
             PQclear(r);
             EXPECT_EQ(PQexitPipelineMode(c), 1);
             return Conn();
         },
         0, 13, 1},
    };
    Conn c = Through();
    ASSERT_TRUE(c);
    // Open till the end: a connection's Terminate would otherwise come in
    // the counts of a later case.
    std::vector<Conn> kept;
    for (const FlightCase& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(proxy().Command("stats reset"));
        kept.push_back(k.run(proxy(), db(), c.get()));
        Stats s = Read(proxy());
        EXPECT_EQ(s.connections, k.connections);
        EXPECT_EQ(s.messages, k.messages);
        EXPECT_EQ(s.flights, k.flights);
    }
}

TEST_F(FaultProxyTest, DelayHoldsEachRoundTrip) {
    Conn c = Through();
    ASSERT_TRUE(c);
    ASSERT_TRUE(proxy().Command("delay 100"));
    const long long start = NowMs();
    Exec(c.get(), "BEGIN");
    EXPECT_EQ(Query(c.get(), "SELECT 'held'"), (std::vector<Row>{{"held"}}));
    Exec(c.get(), "COMMIT");
    // Each round trip waits once on the way there and once back.
    EXPECT_GE(NowMs() - start, 3 * 2 * 100);
    ASSERT_TRUE(proxy().Command("forward"));
    EXPECT_EQ(Query(c.get(), "SELECT 'passed'"), (std::vector<Row>{{"passed"}}));
    EXPECT_EQ(proxy().Ask("delay soon"), "error delay wants milliseconds, 0 to 3600000: soon");
}

TEST_F(FaultProxyTest, BlackholeKeepsConnectionsOpenAndSilentUntilReset) {
    Conn c = Through();
    ASSERT_TRUE(c);
    ASSERT_TRUE(proxy().Command("blackhole"));
    ASSERT_EQ(PQsendQuery(c.get(), "SELECT 1"), 1);
    EXPECT_FALSE(Heard(c.get(), 1000));
    EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK);

    // A new connection is taken and never answered.
    const long long start = NowMs();
    Conn late(PQconnectdb(proxy().Conninfo(db().name(), kPlain + " connect_timeout=2").c_str()));
    EXPECT_EQ(PQstatus(late.get()), CONNECTION_BAD);
    EXPECT_NE(std::string(PQerrorMessage(late.get())).find("timeout"), std::string::npos) << PQerrorMessage(late.get());
    EXPECT_GE(NowMs() - start, 1500);

    // Forwarding again serves new connections; the silent one stays so.
    ASSERT_TRUE(proxy().Command("forward"));
    Conn fresh = Through();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(Query(fresh.get(), "SELECT 2"), (std::vector<Row>{{"2"}}));
    EXPECT_FALSE(Heard(c.get(), 300));

    ASSERT_TRUE(proxy().Command("reset"));
    ASSERT_TRUE(Heard(c.get(), 5000));
    EXPECT_EQ(PQconsumeInput(c.get()), 0);
    for (PGresult* r; (r = PQgetResult(c.get()));) PQclear(r);
    EXPECT_EQ(PQstatus(c.get()), CONNECTION_BAD);
}

TEST_F(FaultProxyTest, ResetEndsEveryOpenConnection) {
    Conn a = Through(), b = Through();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(proxy().Command("reset"));
    for (PGconn* c : {a.get(), b.get()}) {
        EXPECT_NE(TryExec(c, "SELECT 1"), "");
        EXPECT_EQ(PQstatus(c), CONNECTION_BAD);
    }
    Conn after = Through();
    ASSERT_TRUE(after);
    EXPECT_EQ(Query(after.get(), "SELECT 3"), (std::vector<Row>{{"3"}}));
}

TEST_F(FaultProxyTest, PauseHoldsWhatComesAndResumePassesItOn) {
    Conn c = Through();
    ASSERT_TRUE(c);
    ASSERT_TRUE(proxy().Command("pause"));
    ASSERT_EQ(PQsendQuery(c.get(), "SELECT 42"), 1);
    EXPECT_FALSE(Heard(c.get(), 500));
    // The statement is held before the server: it has not run.
    EXPECT_EQ(Query(db().conn(), "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT 42'"),
              (std::vector<Row>{{"0"}}));
    ASSERT_TRUE(proxy().Command("resume"));
    ASSERT_TRUE(Heard(c.get(), 10000));
    PGresult* r = PQgetResult(c.get());
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c.get());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
        EXPECT_STREQ(PQgetvalue(r, 0, 0), "42");
    }
    PQclear(r);
    EXPECT_EQ(PQgetResult(c.get()), nullptr);
}

TEST_F(FaultProxyTest, RefuseTurnsNewConnectionsAwayAndLeavesOpenOnes) {
    Conn open = Through();
    ASSERT_TRUE(open);
    ASSERT_TRUE(proxy().Command("refuse"));
    const long long start = NowMs();
    Conn refused(PQconnectdb(proxy().Conninfo(db().name(), kPlain + " connect_timeout=10").c_str()));
    EXPECT_EQ(PQstatus(refused.get()), CONNECTION_BAD);
    EXPECT_LT(NowMs() - start, 5000) << "turned away at once, not left to time out";
    EXPECT_EQ(Query(open.get(), "SELECT 4"), (std::vector<Row>{{"4"}}));
    ASSERT_TRUE(proxy().Command("forward"));
    Conn later = Through();
    ASSERT_TRUE(later);
    EXPECT_EQ(Query(later.get(), "SELECT 5"), (std::vector<Row>{{"5"}}));
}

TEST_F(FaultProxyTest, CancelReachesTheServerOnAConnectionOfItsOwn) {
    Conn c = Through();
    ASSERT_TRUE(c);
    ASSERT_TRUE(proxy().Command("stats reset"));
    const long long start = NowMs();
    ASSERT_EQ(PQsendQuery(c.get(), "SELECT pg_sleep(30)"), 1);
    bool running = false;
    for (int waited = 0; waited < 10000 && !running; waited += 20) {
        running = !Query(db().conn(),
                         "SELECT 1 FROM pg_stat_activity WHERE datname = $1 AND state = 'active' "
                         "AND query = 'SELECT pg_sleep(30)'",
                         {db().name()})
                       .empty();
        if (!running) Sleep(20);
    }
    ASSERT_TRUE(running);
    PGcancel* cancel = PQgetCancel(c.get());
    ASSERT_NE(cancel, nullptr);
    char why[256] = "";
    EXPECT_EQ(PQcancel(cancel, why, sizeof why), 1) << why;
    PQfreeCancel(cancel);
    ASSERT_TRUE(Heard(c.get(), 10000));
    PGresult* r = PQgetResult(c.get());
    EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR);
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    EXPECT_STREQ(state ? state : "", "57014");  // query_canceled
    PQclear(r);
    EXPECT_EQ(PQgetResult(c.get()), nullptr);
    EXPECT_LT(NowMs() - start, 25000);
    EXPECT_EQ(Read(proxy()).connections, 1);
    EXPECT_EQ(Query(c.get(), "SELECT 6"), (std::vector<Row>{{"6"}}));
}

}  // namespace
