// The servers the failover tests stand on: a primary with a streaming
// standby (tests/db/cluster's standby and promote) and a Patroni cluster
// (tests/db/patroni). What those tests take for granted is proved here
// with libpq alone: what the primary commits reaches the standby, the
// standby takes no writes, and a connection string that lists both
// servers with target_session_attrs=read-write reaches the one that
// writes, before a failover and after it.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "testdb.h"

namespace {

void Sleep(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// The SQLSTATE of sql's failure on c; empty when it succeeds.
std::string SqlState(PGconn* c, const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    ExecStatusType s = PQresultStatus(r);
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string got = s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK ? "" : state ? state : "no SQLSTATE";
    PQclear(r);
    return got;
}

// The port the server of c listens on, as it says itself.
std::string PortOf(PGconn* c) {
    std::vector<Row> r = Query(c, "SHOW port");
    return r.empty() ? "" : r[0][0];
}

// The rows of the table t, as text, in order; the server's words when it
// cannot be read (no table yet), which no list of numbers equals.
std::vector<std::string> Values(PGconn* c) {
    std::vector<std::string> v;
    PGresult* r = PQexec(c, "SELECT v FROM t ORDER BY v");
    if (PQresultStatus(r) == PGRES_TUPLES_OK)
        for (int i = 0; i < PQntuples(r); ++i) v.push_back(PQgetvalue(r, i, 0));
    else
        v.push_back(PQerrorMessage(c));
    PQclear(r);
    return v;
}

// Waits up to ms for the table t on c to hold want.
bool AwaitValues(PGconn* c, const std::vector<std::string>& want, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (Values(c) == want) return true;
        Sleep(20);
    }
    return false;
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A failed connection, without a failure of the test: the reason, empty
// when it connected.
std::string ConnectError(const std::string& conninfo) {
    Conn c(PQconnectdb(conninfo.c_str()));
    return PQstatus(c.get()) == CONNECTION_OK ? "" : PQerrorMessage(c.get());
}

}  // namespace

TEST(Replica, SynchronousCommitSurvivesTheHaltOfThePrimaryAtOnce) {
    SKIP_WITHOUT_SERVER();
    Replicated pair(Replicated::Mode::kSync);
    ASSERT_TRUE(pair.up());
    Conn primary = Connect(::Conninfo(pair.Primary(), "postgres"));
    Conn standby = Connect(::Conninfo(pair.Standby(), "postgres"));
    ASSERT_TRUE(primary && standby);
    Query(primary.get(), "CREATE TABLE t (v int)");
    Query(primary.get(), "INSERT INTO t VALUES (1)");
    // Once the commit has returned, its record is on the standby's disk:
    // what it has received reaches past the primary's end of WAL then.
    std::vector<Row> end = Query(primary.get(), "SELECT pg_current_wal_flush_lsn()");
    ASSERT_EQ(end.size(), 1u);
    std::vector<Row> got = Query(standby.get(), "SELECT pg_last_wal_receive_lsn() >= $1::pg_lsn", {end[0][0]});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0], "t") << "the standby has not received " << end[0][0];
    // So a crash of the primary right after loses nothing.
    ASSERT_TRUE(pair.Halt());
    ASSERT_TRUE(pair.Promote());
    EXPECT_EQ(Values(standby.get()), std::vector<std::string>{"1"});
}

TEST(Replica, AsynchronousStandbyHasTheRowWithinSeconds) {
    SKIP_WITHOUT_SERVER();
    Replicated pair(Replicated::Mode::kAsync);
    ASSERT_TRUE(pair.up());
    Conn primary = Connect(::Conninfo(pair.Primary(), "postgres"));
    Conn standby = Connect(::Conninfo(pair.Standby(), "postgres"));
    ASSERT_TRUE(primary && standby);
    // Not synchronous: the primary names no standby to wait for; and
    // without an upstream the link is the primary's socket.
    std::vector<Row> sync = Query(primary.get(), "SELECT sync_state FROM pg_stat_replication");
    EXPECT_EQ(sync, std::vector<Row>{{"async"}});
    std::vector<Row> link = Query(standby.get(), "SELECT sender_host, sender_port FROM pg_stat_wal_receiver");
    EXPECT_EQ(link, (std::vector<Row>{{pair.Primary().host, pair.Primary().port}}));
    Query(primary.get(), "CREATE TABLE t (v int); INSERT INTO t VALUES (1), (2)");
    EXPECT_TRUE(AwaitValues(standby.get(), {"1", "2"}, 10000)) << "the standby's rows, 10 s after the commit";
}

TEST(Replica, StandbyRefusesWrites) {
    SKIP_WITHOUT_SERVER();
    Replicated pair(Replicated::Mode::kAsync);
    ASSERT_TRUE(pair.up());
    Conn primary = Connect(::Conninfo(pair.Primary(), "postgres"));
    Conn standby = Connect(::Conninfo(pair.Standby(), "postgres"));
    ASSERT_TRUE(primary && standby);
    Query(primary.get(), "CREATE TABLE t (v int); INSERT INTO t VALUES (1)");
    ASSERT_TRUE(AwaitValues(standby.get(), {"1"}, 10000));
    EXPECT_EQ(SqlState(standby.get(), "INSERT INTO t VALUES (1)"), "25006");  // read_only_sql_transaction
    EXPECT_EQ(SqlState(standby.get(), "CREATE TABLE u (v int)"), "25006");
    EXPECT_EQ(SqlState(primary.get(), "INSERT INTO t VALUES (2)"), "");
    EXPECT_TRUE(AwaitValues(standby.get(), {"1", "2"}, 10000));
}

TEST(Replica, ReadWriteConnectionFollowsThePromotion) {
    SKIP_WITHOUT_SERVER();
    Replicated pair(Replicated::Mode::kSync);
    ASSERT_TRUE(pair.up());
    const std::string both = pair.Conninfo("postgres", "", "connect_timeout=5");
    {
        Conn c = Connect(both);
        ASSERT_TRUE(c);
        EXPECT_EQ(PortOf(c.get()), pair.Primary().port);
        Query(c.get(), "CREATE TABLE t (v int); INSERT INTO t VALUES (1)");
    }
    // The standby alone is no server that writes: none is found.
    ASSERT_TRUE(pair.Halt());
    EXPECT_NE(ConnectError(both), "") << "a read-write connection while only the standby runs";
    Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(pair.Promote());
    std::cout << "promoted and taking writes in " << SecondsSince(t0) << " s\n";
    Conn c = Connect(both);
    ASSERT_TRUE(c);
    EXPECT_EQ(PortOf(c.get()), pair.Standby().port);
    EXPECT_EQ(TryExec(c.get(), "INSERT INTO t VALUES (2)"), "");
    EXPECT_EQ(Values(c.get()), (std::vector<std::string>{"1", "2"}));
}

TEST(Replica, HaltedPrimaryRejoinsAsTheStandbyOfThePromotedOne) {
    SKIP_WITHOUT_SERVER();
    Replicated pair(Replicated::Mode::kAsync);
    ASSERT_TRUE(pair.up());
    ASSERT_TRUE(pair.Halt());
    ASSERT_TRUE(pair.Promote());
    ASSERT_TRUE(pair.Rejoin(Replicated::Mode::kSync));
    Conn c = Connect(pair.Conninfo("postgres"));
    Conn old = Connect(::Conninfo(pair.Primary(), "postgres"));
    ASSERT_TRUE(c && old);
    EXPECT_EQ(PortOf(c.get()), pair.Standby().port);
    Query(c.get(), "CREATE TABLE t (v int); INSERT INTO t VALUES (7)");
    EXPECT_TRUE(AwaitValues(old.get(), {"7"}, 10000));
    EXPECT_EQ(SqlState(old.get(), "INSERT INTO t VALUES (8)"), "25006");
    std::vector<Row> sync = Query(c.get(), "SELECT sync_state FROM pg_stat_replication");
    EXPECT_EQ(sync, std::vector<Row>{{"sync"}});
}

TEST(Replica, UpstreamPutsTheReplicationLinkOnTheGivenTcpPort) {
    SKIP_WITHOUT_SERVER();
    // The primary's own TCP port stands in for a proxy before it: the
    // standby comes over TCP, without a password, to stream.
    OwnServer primary;
    ASSERT_TRUE(primary.up());
    const TestServer& p = primary.server();
    const std::string state = p.base + "/standby.env";
    std::string cmd = std::string(PROKAT_CLUSTER) + " standby " + Quoted(state) + " " + Quoted(p.state) +
                      " async 127.0.0.1:" + p.port + " > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    TestServer s = LoadServer(state);
    ASSERT_EQ(s.skip, "");
    Conn standby = Connect(::Conninfo(s, "postgres"));
    Conn admin = Connect(::Conninfo(p, "postgres"));
    ASSERT_TRUE(standby && admin);
    Query(admin.get(), "CREATE TABLE t (v int); INSERT INTO t VALUES (3)");
    EXPECT_TRUE(AwaitValues(standby.get(), {"3"}, 10000));
    std::vector<Row> link =
        Query(standby.get(), "SELECT status, sender_host, sender_port FROM pg_stat_wal_receiver");
    EXPECT_EQ(link, (std::vector<Row>{{"streaming", "127.0.0.1", p.port}}));
    std::vector<Row> from = Query(admin.get(), "SELECT host(client_addr) FROM pg_stat_replication");
    EXPECT_EQ(from, std::vector<Row>{{"127.0.0.1"}});
}

// Patroni's tests take tens of seconds each (a start about 10 s, a
// switchover or a failover a few): a few that each prove much.
TEST(Patroni, SwitchoverMovesTheLeaderAndTheConnectionFollows) {
    SKIP_WITHOUT_SERVER();
    PatroniCluster cluster;
    if (!cluster.skip().empty()) GTEST_SKIP() << cluster.skip();
    ASSERT_TRUE(cluster.up());
    const int first = cluster.Leader();
    ASSERT_TRUE(first == 1 || first == 2);
    const TestServer& replica = cluster.Node(3 - first);
    Conn r = Connect(::Conninfo(replica, "postgres"));
    ASSERT_TRUE(r);
    EXPECT_EQ(Query(r.get(), "SELECT pg_is_in_recovery()"), std::vector<Row>{{"t"}});

    const std::string both = cluster.Conninfo("postgres", "", "connect_timeout=5");
    {
        Conn c = Connect(both);
        ASSERT_TRUE(c);
        EXPECT_EQ(PortOf(c.get()), cluster.Node(first).port);
        Query(c.get(), "CREATE TABLE t (v int); INSERT INTO t VALUES (1)");
    }
    Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(cluster.Switchover());
    std::cout << "switchover, until the old leader streams again: " << SecondsSince(t0) << " s\n";
    EXPECT_EQ(cluster.Leader(), 3 - first);
    Conn c = Connect(both);
    ASSERT_TRUE(c);
    EXPECT_EQ(PortOf(c.get()), replica.port);
    EXPECT_EQ(TryExec(c.get(), "INSERT INTO t VALUES (2)"), "");
    EXPECT_EQ(Values(c.get()), (std::vector<std::string>{"1", "2"}));
    // The old leader is a replica of the new one now.
    Conn old = Connect(::Conninfo(cluster.Node(first), "postgres"));
    ASSERT_TRUE(old);
    EXPECT_TRUE(AwaitValues(old.get(), {"1", "2"}, 10000));
    EXPECT_EQ(SqlState(old.get(), "INSERT INTO t VALUES (3)"), "25006");
}

TEST(Patroni, KilledLeadersPostgresIsReplacedByTheSynchronousReplica) {
    SKIP_WITHOUT_SERVER();
    PatroniCluster cluster(true);
    if (!cluster.skip().empty()) GTEST_SKIP() << cluster.skip();
    ASSERT_TRUE(cluster.up());
    const int first = cluster.Leader();
    ASSERT_TRUE(first == 1 || first == 2);
    const std::string both = cluster.Conninfo("postgres", "", "connect_timeout=5");
    {
        Conn c = Connect(both);
        ASSERT_TRUE(c);
        EXPECT_EQ(PortOf(c.get()), cluster.Node(first).port);
        EXPECT_EQ(Query(c.get(), "SELECT sync_state FROM pg_stat_replication"), std::vector<Row>{{"sync"}});
        Query(c.get(), "CREATE TABLE t (v int); INSERT INTO t VALUES (1)");
    }
    // The kill right after the commit: the synchronous replica has it.
    Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(cluster.KillPrimary());
    double took = SecondsSince(t0);
    std::cout << "failover after a kill -9 of the leader's postmaster: " << took << " s\n";
    EXPECT_LT(took, 30.0);
    EXPECT_EQ(cluster.Leader(), 3 - first);
    Conn c = Connect(both);
    ASSERT_TRUE(c);
    EXPECT_EQ(PortOf(c.get()), cluster.Node(3 - first).port);
    EXPECT_EQ(TryExec(c.get(), "INSERT INTO t VALUES (2)"), "");
    EXPECT_EQ(Values(c.get()), (std::vector<std::string>{"1", "2"}));

    // Patroni brings the killed node back as a replica, and a second
    // failover goes the other way.
    ASSERT_TRUE(cluster.Await());
    ASSERT_TRUE(cluster.KillPrimary());
    EXPECT_EQ(cluster.Leader(), first);
    Conn back = Connect(both);
    ASSERT_TRUE(back);
    EXPECT_EQ(PortOf(back.get()), cluster.Node(first).port);
    EXPECT_EQ(Values(back.get()), (std::vector<std::string>{"1", "2"}));
}
