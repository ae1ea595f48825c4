// The fault proxy (tests/tools/faultproxy.cpp) run by a test: it stands
// between a client and the test server, over TCP on 127.0.0.1, and breaks
// the connection when the test says so. Its commands are listed at the top
// of faultproxy.cpp.
#pragma once

#include <sys/types.h>

#include <string>

#include "testdb.h"

class FaultProxy {
public:
    // In front of the test server's Unix socket, where the superuser needs
    // no password.
    FaultProxy();
    // In front of target: HOST:PORT, or the path of a server's socket.
    explicit FaultProxy(const std::string& target);
    // Ends the proxy and with it every connection through it.
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    // Whether it runs: false, after a failure of the test, when it could not
    // be started.
    bool up() const { return pid_ > 0 && port_ > 0; }
    int port() const { return port_; }
    // Sends a command and waits up to timeoutMs for its "ok"; false, with a
    // failure of the test, on any other answer or none.
    bool Command(const std::string& line, int timeoutMs = 10000);
    // Sends a command and returns its answer line; empty, with a failure of
    // the test, when none came within timeoutMs.
    std::string Ask(const std::string& line, int timeoutMs = 10000);
    // The connection string of dbname on the test server through the proxy,
    // as its superuser, with more "key=value" pairs.
    std::string Conninfo(const std::string& dbname, const std::string& more = "") const;

private:
    void Start(const std::string& target);
    // The next line the proxy prints; false when none came in time.
    bool ReadLine(std::string& line, int timeoutMs);

    pid_t pid_ = -1;
    int port_ = 0;
    int to_ = -1, from_ = -1;  // the proxy's stdin and stdout
    std::string pending_;      // read from its stdout after the last line
};

// The path of the server's Unix socket.
std::string SocketPath(const TestServer& server);
