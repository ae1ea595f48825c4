/*
 * Runs a PgBouncer for a test through the PROKAT_POOLER script, which writes what it learns into a
 * per-instance state file of NAME='value' lines. The constructor names that file, runs "start" or
 * "shop", then reads the skip reason, port, password and root certificate back from it. Every
 * later call passes the same file, so the script acts on the same instance until the destructor's
 * "stop". Admin captures the console's output through popen and splits it into rows, and Pool
 * picks one SHOW POOLS column out of those rows.
 */
#include "pooler.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// The value of NAME='value' in a state file; empty when it has none.
std::string StateValue(const std::string& state, const std::string& name) {
    std::ifstream in(state);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(name + "='") && line.ends_with("'"))
            return line.substr(name.size() + 2, line.size() - name.size() - 3);
    return "";
}

}  // namespace

Pooler::Pooler(const std::vector<std::string>& settings, const TestServer* server, bool shop) {
    if (!server) server = &Server();
    // When the server itself is skipped, nothing is run and state_ stays empty, so the destructor
    // sends no stop.
    if (!server->skip.empty()) {
        skip_ = server->skip;
        return;
    }
    static int made = 0;
    // The process id plus a counter shared by every instance keeps state files distinct across
    // test processes and across poolers made in one process.
    state_ = Server().base + "/pooler-" + std::to_string(getpid()) + "-" + std::to_string(++made) + ".env";
    std::string args = (shop ? "shop " : "start ") + Quoted(state_) + " " + Quoted(server->state);
    for (const std::string& s : settings) args += " " + Quoted(s);
    bool started = Run(args);
    // The skip reason is read before the exit status is checked, so a missing pgbouncer skips the
    // test rather than failing it.
    skip_ = StateValue(state_, "PROKAT_TEST_SKIP");
    if (!skip_.empty()) return;
    if (!started) {
        ADD_FAILURE() << "cannot start pgbouncer: tests/db/pooler " << args;
        return;
    }
    port_ = StateValue(state_, "PROKAT_POOLER_PORT");
    password_ = StateValue(state_, "PROKAT_POOLER_PASSWORD");
    rootcert_ = StateValue(state_, "PROKAT_POOLER_ROOTCERT");
    // Up only when the script wrote a port.
    up_ = !port_.empty();
}

Pooler::~Pooler() {
    // state_ is set as soon as a start was tried, so stop runs even after a failed start.
    if (!state_.empty() && !Run("stop " + Quoted(state_))) ADD_FAILURE() << "cannot stop pgbouncer " << state_;
}

bool Pooler::Run(const std::string& args) const {
    // Output is thrown away; only exit status 0 counts as success.
    return std::system((std::string(PROKAT_POOLER) + " " + args + " > /dev/null").c_str()) == 0;
}

std::string Pooler::Conninfo(const std::string& dbname, const std::string& more) const {
    return "host=127.0.0.1 port=" + port_ + " dbname=" + Quoted(dbname) + " user=prokat password=" +
           Quoted(password_) +
           (rootcert_.empty() ? " sslmode=disable" : " sslmode=verify-full sslrootcert=" + Quoted(rootcert_)) +
           (more.empty() ? "" : " " + more);
}

bool Pooler::Set(const std::vector<std::string>& settings) {
    std::string args = "set " + Quoted(state_);
    for (const std::string& s : settings) args += " " + Quoted(s);
    return Run(args);
}

bool Pooler::AddUser(const std::string& name, const std::string& password) {
    std::string dir = StateValue(state_, "PROKAT_POOLER_DIR");
    if (dir.empty()) return false;
    // Appends, so a name added twice gets a second line.
    std::ofstream users(dir + "/userlist.txt", std::ios::app);
    users << "\"" << name << "\" \"" << password << "\"\n";
    users.close();
    // The stream is checked after close, so a failed flush also returns false without a reload.
    return users.good() && Reload();
}

bool Pooler::Reload() { return Run("reload " + Quoted(state_)); }

bool Pooler::Restart() { return Run("restart " + Quoted(state_)); }

std::vector<std::vector<std::string>> Pooler::Admin(const std::string& command) const {
    std::vector<std::vector<std::string>> rows;
    std::string cmd = std::string(PROKAT_POOLER) + " admin " + Quoted(state_) + " " + Quoted(command);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return rows;
    }
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (pclose(p) != 0) {
        ADD_FAILURE() << "the pooler's console refused " << command << ": " << out;
        return {};
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> row;
        std::istringstream cols(line);
        for (std::string col; std::getline(cols, col, '|');) row.push_back(col);
        rows.push_back(row);
    }
    return rows;
}

long Pooler::Pool(const std::string& dbname, const std::string& column) const {
    // SHOW POOLS of pgbouncer 1.18: database, user, then these.
    static const char* const kColumns[] = {"cl_active", "cl_waiting", "cl_active_cancel_req",
                                           "cl_waiting_cancel_req", "sv_active", "sv_active_cancel",
                                           "sv_being_canceled", "sv_idle", "sv_used", "sv_tested",
                                           "sv_login", "maxwait"};
    size_t at = 0;
    while (at < std::size(kColumns) && column != kColumns[at]) ++at;
    if (at == std::size(kColumns)) {
        ADD_FAILURE() << "no column " << column << " in SHOW POOLS";
        return -1;
    }
    for (const auto& row : Admin("SHOW POOLS"))
        if (row.size() > at + 2 && row[0] == dbname) return std::strtol(row[at + 2].c_str(), nullptr, 10);
    return -1;
}
