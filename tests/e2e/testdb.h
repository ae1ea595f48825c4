// The database server of the tests, and the inventory's table on it as
// the tests see it.
//
// The server is the throwaway cluster of tests/db/cluster, which a CTest
// fixture starts before the database tests and removes after them; its
// state file (build/testdb/env, or the one PROKAT_TEST_STATE names) says
// where it listens. Without one (no server installed, or the tests run
// outside ctest) the database tests skip with the reason.
//
// The table is seeded and read here through libpq with this code's own
// conversion (iconv's CP866), independent of the program's, so that the
// tests compare what the server holds with what the screen said.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TestServer {
    std::string skip;              // why there is no server; empty when there is one
    std::string host, port, user;  // the socket's folder, the port, the superuser
    std::string base, data, bin;   // the cluster's folder, its data, the server's programs
    std::string owner;             // the system user the server runs as
    std::string password;          // the superuser's, over TCP
    std::string rootcert;          // the server's certificate, for TLS; empty when it has none
    std::string state;             // the state file itself
};

// The fixture's server, read once from its state file.
const TestServer& Server();
// The server a state file of tests/db/cluster describes.
TestServer LoadServer(const std::string& state);

// A cluster of the test's own, for what would disturb the other tests
// (stopping the server, settings of the whole cluster): made under the
// fixture's folder, so that its removal takes this one too.
class OwnServer {
public:
    OwnServer();  // a failure of the test when it cannot be started
    ~OwnServer();
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;
    bool up() const { return up_; }
    const TestServer& server() const { return server_; }
    // Stops it at once, as a crash would (pg_ctl stop -m immediate), and
    // starts it again.
    bool Halt();
    bool Resume();

private:
    bool up_ = false;
    std::string state_;
    TestServer server_;
};

// A primary with a streaming standby of its own (tests/db/cluster's
// standby), for failovers: both under the fixture's folder, as an
// OwnServer is. Primary() and Standby() keep naming the servers as they
// were made, also once the standby is promoted and the primary rejoins.
class Replicated {
public:
    enum class Mode { kAsync, kSync };
    // Sync: the primary's commits wait for the standby's flush. Upstream,
    // "127.0.0.1:PORT", is where the standby streams from over TCP (a
    // test's proxy before the primary's port) in place of the primary's
    // socket. A failure of the test when they cannot be started.
    explicit Replicated(Mode mode, const std::string& upstream = "");
    ~Replicated();
    Replicated(const Replicated&) = delete;
    Replicated& operator=(const Replicated&) = delete;
    bool up() const { return up_; }
    const TestServer& Primary() const { return primary_; }
    const TestServer& Standby() const { return standby_; }
    // The primary, or the standby, stopped at once as a crash would.
    bool Halt();
    bool HaltStandby();
    // Promotes the standby; true once it takes writes.
    bool Promote();
    // Makes the primary, halted or not, a fresh standby of the promoted
    // one, at its own socket and port.
    bool Rejoin(Mode mode = Mode::kAsync);
    // Both servers, primary first, for target_session_attrs=read-write.
    std::string Conninfo(const std::string& dbname, const std::string& user = "",
                         const std::string& more = "") const;

private:
    bool up_ = false;
    std::string primary_state_, standby_state_;
    TestServer primary_, standby_;
};

// A Patroni cluster of two nodes and an etcd (tests/db/patroni), under
// the fixture's folder. Without Patroni or etcd installed, skip() says so.
class PatroniCluster {
public:
    // Synchronous: Patroni's synchronous_mode. A failure of the test when
    // it cannot be started.
    explicit PatroniCluster(bool synchronous = false);
    ~PatroniCluster();
    PatroniCluster(const PatroniCluster&) = delete;
    PatroniCluster& operator=(const PatroniCluster&) = delete;
    bool up() const { return up_; }
    const std::string& skip() const { return skip_; }
    // Node 1 or 2.
    const TestServer& Node(int n) const { return nodes_[n == 2 ? 1 : 0]; }
    // The leading node, whose server takes writes: 1 or 2; 0 when none.
    int Leader() const;
    // A planned switchover to the replica, until the new leader takes
    // writes and the old one streams from it.
    bool Switchover();
    // kill -9 of the leader's postmaster, until Patroni has promoted the
    // replica and it takes writes.
    bool KillPrimary();
    // Until there is a leader and the other node streams from it again.
    bool Await();
    // Both nodes, for target_session_attrs=read-write.
    std::string Conninfo(const std::string& dbname, const std::string& user = "",
                         const std::string& more = "") const;

private:
    bool Run(const std::string& command) const;
    bool up_ = false;
    std::string skip_, state_;
    TestServer nodes_[2];
};

// Skips the test, saying why, where there is no test server.
#define SKIP_WITHOUT_SERVER()                                            \
    do {                                                                 \
        if (!Server().skip.empty()) GTEST_SKIP() << Server().skip;       \
    } while (0)

// A connection string value, quoted for libpq.
std::string Quoted(const std::string& value);
// The connection string of database dbname on the test server's socket
// as user (the superuser when empty), with more "key=value" pairs.
std::string Conninfo(const TestServer& server, const std::string& dbname,
                     const std::string& user = "", const std::string& more = "");
inline std::string Conninfo(const std::string& dbname, const std::string& user = "",
                            const std::string& more = "") {
    return Conninfo(Server(), dbname, user, more);
}
// The connection string of database dbname on several servers' sockets,
// in their order, that takes the first of them that takes writes
// (target_session_attrs=read-write): a client that follows a failover.
std::string MultiHostConninfo(const std::vector<const TestServer*>& servers, const std::string& dbname,
                              const std::string& user = "", const std::string& more = "");
// The same over TCP on 127.0.0.1, where every role needs its password.
std::string TcpConninfo(const std::string& dbname, const std::string& user,
                        const std::string& more = "");

// Closes the connection when the pointer goes.
struct PGconnClose {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, PGconnClose>;

// A connection of the test's own; null, with a failure of the test, when
// it cannot be had.
Conn Connect(const std::string& conninfo);

// A row of a result as text; a null as "<null>".
using Row = std::vector<std::string>;
// Runs sql with text parameters on c. The rows when it succeeds; a
// failure of the test with the server's words, and no rows, when not.
std::vector<Row> Query(PGconn* c, const std::string& sql, const std::vector<std::string>& params = {});
// Runs sql; empty when it succeeded, else the server's words (no failure
// of the test: for statements a test expects to fail).
std::string TryExec(PGconn* c, const std::string& sql, const std::vector<std::string>& params = {});
// The superuser's connection to the database "postgres", for databases
// and roles.
PGconn* Admin();

// Code page 866 bytes as UTF-8 and back, through iconv; false when some
// character has no place in the other.
bool FromCp866(const std::string& bytes, std::string& utf8);
bool ToCp866(const std::string& utf8, std::string& bytes);

// The fields of a record as the table holds them: UTF-8 text.
struct TableRow {
    int64_t id = 0;
    std::string name, country;
    int32_t year = 0;
    std::string marka, model;
    int32_t count = 0;
    bool operator==(const TableRow&) const = default;
};

// A fresh database on the test server (or on server), dropped when it
// goes.
class FreshDb {
public:
    explicit FreshDb(const TestServer* server = nullptr);
    ~FreshDb();
    FreshDb(const FreshDb&) = delete;
    FreshDb& operator=(const FreshDb&) = delete;

    const std::string& name() const { return name_; }
    // Whether it was made: false after a failure of the test.
    bool made() const { return made_; }
    // How the program reaches it: the socket, as the superuser, or as
    // user. The Windows program, which has no Unix socket, comes over TCP,
    // as the superuser with its password.
    std::string conninfo(const std::string& user = "") const;
    // The test's own connection to it, opened at first use.
    PGconn* conn();
    // Closes the test's connection (before a server restart, say).
    void Disconnect() { conn_.reset(); }

    // Whether the program's table is there.
    bool HasTable();
    // The table in id order.
    std::vector<TableRow> Rows();
    // The table as the 96-byte records of a data file, in id order; the
    // text fields' characters in code page 866, zero-filled.
    std::string Image();
    // Puts the whole records of a data file image into the table, in
    // order: each field's bytes up to its zero byte, as the program takes
    // them. A trailing piece of a record is left out, as the program does.
    void Seed(const std::string& image);
    // Empties the public schema: the database is as new.
    void Reset();

private:
    const TestServer* server_;
    std::string name_;
    bool made_ = false;
    Conn conn_;
};
