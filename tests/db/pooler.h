// A real PgBouncer run by a test (tests/db/pooler), in front of a test
// server: pool_mode = transaction and the pooler's own defaults, but for
// the settings the test gives. Made under the fixture's folder, so that
// the cluster's stop ends it too, should the test not.
#pragma once

#include <string>
#include <vector>

#include "testdb.h"

class Pooler {
public:
    // In front of server (the fixture's when null), with more settings of
    // its [pgbouncer] section, "name=value". With shop, the settings of
    // the shop's dba/pgbouncer.ini: TLS to the server and to the clients
    // (the server must have a root certificate). A failure of the test
    // when it cannot be started.
    explicit Pooler(const std::vector<std::string>& settings = {}, const TestServer* server = nullptr,
                    bool shop = false);
    ~Pooler();
    Pooler(const Pooler&) = delete;
    Pooler& operator=(const Pooler&) = delete;

    bool up() const { return up_; }
    // Its port on 127.0.0.1.
    const std::string& port() const { return port_; }
    // Why it was not started, where pgbouncer is not installed.
    const std::string& skip() const { return skip_; }
    // The connection string of dbname through it, over TCP as the server's
    // superuser with its password (with TLS checked, verify-full, where it
    // is the shop's), with more "key=value" pairs.
    std::string Conninfo(const std::string& dbname, const std::string& more = "") const;
    // Lets a role of the server log in through it too, with that
    // password (kept in clear in its auth file, which PgBouncer allows),
    // then RELOAD.
    bool AddUser(const std::string& name, const std::string& password);
    // Changes settings, then RELOAD.
    bool Set(const std::vector<std::string>& settings);
    bool Reload();
    // Ends it at once (every client's connection cut) and starts it again
    // at the same port.
    bool Restart();
    // A command of its console: the rows, columns split at "|"; no rows,
    // with a failure of the test, when it fails.
    std::vector<std::vector<std::string>> Admin(const std::string& command) const;
    // SHOW POOLS' columns for the pool of dbname: cl_active, cl_waiting,
    // sv_active, sv_idle... by name; -1 where there is no such pool.
    long Pool(const std::string& dbname, const std::string& column) const;

private:
    bool Run(const std::string& args) const;
    bool up_ = false;
    std::string skip_, state_, port_, password_, rootcert_;
};

// Skips the test where pgbouncer is not installed, as SKIP_WITHOUT_SERVER
// does where no server is.
#define SKIP_WITHOUT_POOLER(pooler)                                \
    do {                                                           \
        if (!(pooler).skip().empty()) GTEST_SKIP() << (pooler).skip(); \
        ASSERT_TRUE((pooler).up());                                \
    } while (0)
