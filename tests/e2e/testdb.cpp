/*
 * Finds the shared test PostgreSQL server, starts private clusters, replicated pairs and Patroni
 * clusters through the cluster scripts, and gives tests libpq connections, queries and databases
 * of their own. Each server is described by a state file of NAME='value' lines, which LoadServer
 * reads into a TestServer. Problems are reported as test failures (ADD_FAILURE), and a server that
 * is absent becomes a skip reason. Function-local statics hold process-wide state: the fixture's
 * server (read once), the admin connection (reopened when it is lost) and counters that, together
 * with the pid, keep state-file and database names unique. FreshDb converts its table to and from
 * 96-byte CP866 records with offsets that must match the program's data file.
 */
#include "testdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "harness.h"

namespace {

// NAME='value' lines, as tests/db/cluster writes them.
std::map<std::string, std::string> ReadState(const std::string& path) {
    // A missing or unreadable file gives an empty map. Lines that are empty, start with '#' or
    // have no '=' are skipped, and a later duplicate name overwrites an earlier one. Only one pair
    // of surrounding single quotes is stripped and nothing inside is unescaped, so PGPORT='5433'
    // gives PGPORT → 5433.
    std::map<std::string, std::string> vars;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        vars[line.substr(0, eq)] = value;
    }
    return vars;
}

// The result's message is preferred, and the connection's message is used when there is no result
// or its message is empty. Trailing newlines and spaces are trimmed so the text fits on one
// failure line.
std::string Words(const PGconn* c, const PGresult* r) {
    const char* m = r ? PQresultErrorMessage(r) : PQerrorMessage(c);
    std::string s = m && *m ? m : PQerrorMessage(c);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// With parameters, PQexecParams sends them as text with no type OIDs, so the server infers the
// types; results come back in text format (0).
PGresult* Run(PGconn* c, const std::string& sql, const std::vector<std::string>& params) {
    if (params.empty()) return PQexec(c, sql.c_str());  // several statements may come in one
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    return PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                        nullptr, nullptr, 0);
}

// A null result, such as one from a lost connection, counts as a failure because of the r check.
bool Good(const PGresult* r) {
    ExecStatusType s = PQresultStatus(r);
    return r && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK);
}

// The field's bytes up to its zero byte, as the program takes them.
std::string FieldBytes(const std::string& rec, size_t at, size_t width) {
    // A field with no zero byte keeps all width bytes. For width 30 and bytes "ABC\0…", the result
    // is "ABC".
    std::string f = rec.substr(at, width);
    size_t zero = f.find('\0');
    return zero == std::string::npos ? f : f.substr(0, zero);
}

// The four bytes are read little-endian, with byte at+3 the most significant. For example, D0 07
// 00 00 gives 2000, and values at or above 2^31 wrap to negative.
int32_t Int(const std::string& rec, size_t at) {
    uint32_t u = 0;
    for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(rec[at + static_cast<size_t>(i)]);
    return static_cast<int32_t>(u);
}

}  // namespace

const TestServer& Server() {
    // The server is initialised once per process. An empty PROKAT_TEST_STATE counts as unset and
    // falls back to the compiled-in file.
    static const TestServer server = [] {
        const char* env = std::getenv("PROKAT_TEST_STATE");
        TestServer s = LoadServer(env && *env ? env : PROKAT_TEST_STATE_FILE);
        // The Windows program's database mode needs the client library
        // beside it.
        if (s.skip.empty() && UnderWine() && !Exists(ProgramFolder() + "/libpq.dll"))
            s.skip = "no libpq.dll beside " + ProgramFolder() +
                     "/prokat.exe: tests/windows-client/install puts it there";
        return s;
    }();
    return server;
}

// Only host, port and user are required. A file that names PROKAT_TEST_SKIP returns early with its
// reason and no address.
TestServer LoadServer(const std::string& state) {
    TestServer s;
    s.state = state;
    if (access(s.state.c_str(), R_OK) != 0) {
        s.skip = "no database test server: " + s.state +
                 " is missing; ctest (make test) starts one with tests/db/cluster";
        return s;
    }
    std::map<std::string, std::string> v = ReadState(s.state);
    if (v.count("PROKAT_TEST_SKIP")) {
        s.skip = v["PROKAT_TEST_SKIP"];
        return s;
    }
    s.host = v["PGHOST"];
    s.port = v["PGPORT"];
    s.user = v["PGUSER"];
    s.base = v["PROKAT_TEST_BASE"];
    s.data = v["PROKAT_TEST_PGDATA"];
    s.bin = v["PROKAT_TEST_PGBIN"];
    s.owner = v["PROKAT_TEST_PGOWNER"];
    s.password = v["PROKAT_TEST_PASSWORD"];
    s.rootcert = v["PROKAT_TEST_ROOTCERT"];
    if (s.host.empty() || s.port.empty() || s.user.empty())
        s.skip = s.state + " does not say where the server is";
    return s;
}

OwnServer::OwnServer() {
    static int made = 0;
    // The pid plus a per-process counter keeps concurrent test processes and repeated instances
    // from sharing a state file. Placing the file under the fixture's base lets the fixture's
    // removal clean it up.
    state_ = Server().base + "/own-" + std::to_string(getpid()) + "-" + std::to_string(++made) + ".env";
    std::string cmd = std::string(PROKAT_CLUSTER) + " start " + Quoted(state_) + " " +
                      Quoted(Server().base) + " > /dev/null";
    // On failure up_ stays false and server_ stays empty, but the destructor still runs stop on
    // state_.
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "cannot start a server of the test's own: " << cmd;
        return;
    }
    server_ = LoadServer(state_);
    up_ = server_.skip.empty();
    if (!up_) ADD_FAILURE() << server_.skip;
}

// Stop runs whether or not the start succeeded.
OwnServer::~OwnServer() {
    std::string cmd = std::string(PROKAT_CLUSTER) + " stop " + Quoted(state_) + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
}

// Halt and Resume return the script's exit status; their output is not redirected.
bool OwnServer::Halt() {
    return std::system((std::string(PROKAT_CLUSTER) + " halt " + Quoted(state_)).c_str()) == 0;
}

bool OwnServer::Resume() {
    return std::system((std::string(PROKAT_CLUSTER) + " resume " + Quoted(state_)).c_str()) == 0;
}

namespace {

// The script's stdout is discarded, and a nonzero exit becomes a failure that quotes the command.
bool RunScript(const char* script, const std::string& args) {
    std::string cmd = std::string(script) + " " + args + " > /dev/null";
    if (std::system(cmd.c_str()) == 0) return true;
    ADD_FAILURE() << "failed: " << cmd;
    return false;
}

// A state file's name under the fixture's folder, of this process's own.
std::string OwnState(const std::string& what) {
    // This counter is separate from OwnServer's; the what prefix keeps names apart, for example
    // primary-4242-1.env and patroni-4242-2.env.
    static int made = 0;
    return Server().base + "/" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++made) +
           ".env";
}

const char* ModeWord(Replicated::Mode mode) { return mode == Replicated::Mode::kSync ? "sync" : "async"; }

}  // namespace

// The steps run in order: start the primary, read it, then make the standby from the primary's
// state. Any step that fails returns with up_ false. If the primary fails, standby_state_ stays
// empty, so the destructor skips the standby stop.
Replicated::Replicated(Mode mode, const std::string& upstream) : primary_state_(OwnState("primary")) {
    if (!RunScript(PROKAT_CLUSTER, "start " + Quoted(primary_state_) + " " + Quoted(Server().base))) return;
    primary_ = LoadServer(primary_state_);
    if (!primary_.skip.empty()) {
        ADD_FAILURE() << primary_.skip;
        return;
    }
    // Inside the primary's folder, so that its stop takes both.
    standby_state_ = primary_.base + "/standby.env";
    std::string args = "standby " + Quoted(standby_state_) + " " + Quoted(primary_state_) + " " + ModeWord(mode);
    if (!upstream.empty()) args += " " + Quoted(upstream);
    if (!RunScript(PROKAT_CLUSTER, args)) return;
    standby_ = LoadServer(standby_state_);
    up_ = standby_.skip.empty();
    if (!up_) ADD_FAILURE() << standby_.skip;
}

Replicated::~Replicated() {
    // After a rejoin the primary's server is a standby inside the
    // promoted one's folder: the standby's stop goes first and takes it.
    if (!standby_state_.empty()) RunScript(PROKAT_CLUSTER, "stop " + Quoted(standby_state_));
    // The primary's stop is always attempted, even after a failed start.
    RunScript(PROKAT_CLUSTER, "stop " + Quoted(primary_state_));
}

bool Replicated::Halt() { return RunScript(PROKAT_CLUSTER, "halt " + Quoted(primary_state_)); }

bool Replicated::HaltStandby() { return RunScript(PROKAT_CLUSTER, "halt " + Quoted(standby_state_)); }

bool Replicated::Promote() { return RunScript(PROKAT_CLUSTER, "promote " + Quoted(standby_state_)); }

// primary_ is reread after the script, so Conninfo and Primary() reflect what the rejoin left in
// its state file.
bool Replicated::Rejoin(Mode mode) {
    if (!RunScript(PROKAT_CLUSTER, "rejoin " + Quoted(primary_state_) + " " + Quoted(standby_state_) + " " +
                                       ModeWord(mode)))
        return false;
    primary_ = LoadServer(primary_state_);
    return primary_.skip.empty();
}

std::string Replicated::Conninfo(const std::string& dbname, const std::string& user,
                                 const std::string& more) const {
    // The primary is listed first, and read-write selection picks whichever server currently takes
    // writes.
    return MultiHostConninfo({&primary_, &standby_}, dbname, user, more);
}

// If the script fails but the state file holds a skip reason, the cluster is skipped and nothing
// fails. A successful start whose file still carries a reason is also a skip. The nodes' own state
// files are named by keys in the cluster's file.
PatroniCluster::PatroniCluster(bool synchronous) : state_(OwnState("patroni")) {
    std::string cmd = std::string(PROKAT_PATRONI) + " start " + Quoted(state_) + " " +
                      (synchronous ? "sync" : "async") + " " + Quoted(Server().base) + " > /dev/null";
    int status = std::system(cmd.c_str());
    TestServer whole = LoadServer(state_);
    if (status != 0 && whole.skip.empty()) {
        ADD_FAILURE() << "cannot start a Patroni cluster: " << cmd;
        return;
    }
    if (!whole.skip.empty()) {
        skip_ = whole.skip;
        return;
    }
    std::map<std::string, std::string> v = ReadState(state_);
    nodes_[0] = LoadServer(v["PROKAT_PATRONI_NODE1_STATE"]);
    nodes_[1] = LoadServer(v["PROKAT_PATRONI_NODE2_STATE"]);
    up_ = nodes_[0].skip.empty() && nodes_[1].skip.empty();
    // Both nodes' reasons are concatenated, and either may be empty.
    if (!up_) ADD_FAILURE() << nodes_[0].skip << nodes_[1].skip;
}

// Stop runs whether the cluster came up or not.
PatroniCluster::~PatroniCluster() { Run("stop"); }

bool PatroniCluster::Run(const std::string& command) const {
    return RunScript(PROKAT_PATRONI, command + " " + Quoted(state_));
}

// Only the first output line is read, up to 63 characters, and matched by prefix: "node2\n" gives
// 2. A popen failure, a nonzero exit or any other text gives 0.
int PatroniCluster::Leader() const {
    std::string cmd = std::string(PROKAT_PATRONI) + " leader " + Quoted(state_);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[64] = {};
    std::string out = fgets(line, sizeof line, p) ? line : "";
    int status = pclose(p);
    if (status != 0) return 0;
    if (out.rfind("node1", 0) == 0) return 1;
    if (out.rfind("node2", 0) == 0) return 2;
    return 0;
}

bool PatroniCluster::Switchover() { return Run("switchover"); }

bool PatroniCluster::KillPrimary() { return Run("kill-primary"); }

bool PatroniCluster::Await() { return Run("await"); }

std::string PatroniCluster::Conninfo(const std::string& dbname, const std::string& user,
                                     const std::string& more) const {
    return MultiHostConninfo({&nodes_[0], &nodes_[1]}, dbname, user, more);
}

// Hosts and ports are comma lists in the same order. For sockets /a on 5433 and /b on 5434 this
// gives host='/a,/b' port=5433,5434. Ports are not quoted. The user defaults to the first
// server's, so servers must not be empty.
std::string MultiHostConninfo(const std::vector<const TestServer*>& servers, const std::string& dbname,
                              const std::string& user, const std::string& more) {
    std::string hosts, ports;
    for (const TestServer* s : servers) {
        hosts += (hosts.empty() ? "" : ",") + s->host;
        ports += (ports.empty() ? "" : ",") + s->port;
    }
    std::string s = "host=" + Quoted(hosts) + " port=" + ports +
                    " user=" + Quoted(user.empty() ? servers.front()->user : user) +
                    " dbname=" + Quoted(dbname) + " target_session_attrs=read-write";
    return more.empty() ? s : s + " " + more;
}

std::string Quoted(const std::string& value) {
    std::string q = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') q += '\\';
        q += c;
    }
    return q + "'";
}

std::string Conninfo(const TestServer& server, const std::string& dbname, const std::string& user,
                     const std::string& more) {
    // The host is the socket folder here, and the port goes in unquoted.
    std::string s = "host=" + Quoted(server.host) + " port=" + server.port +
                    " user=" + Quoted(user.empty() ? server.user : user) +
                    " dbname=" + Quoted(dbname);
    return more.empty() ? s : s + " " + more;
}

std::string TcpConninfo(const std::string& dbname, const std::string& user, const std::string& more) {
    // There is no superuser fallback here; an empty user is passed as ''.
    std::string s = "host=127.0.0.1 port=" + Server().port + " user=" + Quoted(user) +
                    " dbname=" + Quoted(dbname);
    return more.empty() ? s : s + " " + more;
}

// PQconnectdb returns an object even on failure. The returned null Conn destroys it, which calls
// PQfinish.
Conn Connect(const std::string& conninfo) {
    Conn c(PQconnectdb(conninfo.c_str()));
    if (PQstatus(c.get()) != CONNECTION_OK) {
        ADD_FAILURE() << "the test cannot connect (" << conninfo << "): " << Words(c.get(), nullptr);
        return nullptr;
    }
    // An empty notice processor keeps server NOTICE text out of the test's output.
    PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
    // The test's own statements are never the ones that hang.
    PQclear(PQexec(c.get(), "SET statement_timeout = '60s'"));
    return c;
}

// All values come back as text and a SQL null becomes "<null>". A null connection or a failed
// statement gives no rows and one failure.
std::vector<Row> Query(PGconn* c, const std::string& sql, const std::vector<std::string>& params) {
    std::vector<Row> rows;
    if (!c) {
        ADD_FAILURE() << "no connection for: " << sql;
        return rows;
    }
    PGresult* r = Run(c, sql, params);
    if (!Good(r)) {
        ADD_FAILURE() << sql << ": " << Words(c, r);
        PQclear(r);
        return rows;
    }
    for (int i = 0; i < PQntuples(r); ++i) {
        Row row;
        for (int j = 0; j < PQnfields(r); ++j)
            row.push_back(PQgetisnull(r, i, j) ? "<null>" : PQgetvalue(r, i, j));
        rows.push_back(row);
    }
    PQclear(r);
    return rows;
}

std::string TryExec(PGconn* c, const std::string& sql, const std::vector<std::string>& params) {
    if (!c) return "no connection";
    PGresult* r = Run(c, sql, params);
    std::string words = Good(r) ? "" : Words(c, r);
    // "failed" stands in for a failure the server gave no words for, so an empty string always
    // means success.
    if (!Good(r) && words.empty()) words = "failed";
    PQclear(r);
    return words;
}

PGconn* Admin() {
    static Conn admin;
    // A failed Connect leaves admin null, and the next call tries again.
    if (!admin || PQstatus(admin.get()) != CONNECTION_OK) admin = Connect(Conninfo("postgres"));
    return admin.get();
}

bool FromCp866(const std::string& bytes, std::string& utf8) { return Iconv("UTF-8", "CP866", bytes, utf8); }

bool ToCp866(const std::string& utf8, std::string& bytes) { return Iconv("CP866", "UTF-8", utf8, bytes); }

// The name has the form t<pid>_<n>, for example t4242_3. It is lowercase with digits only, so it
// goes into SQL unquoted. The fixture's server shares Admin(); any other server gets a temporary
// connection that own closes at the end of the constructor.
FreshDb::FreshDb(const TestServer* server) : server_(server ? server : &Server()) {
    static int made = 0;
    name_ = "t" + std::to_string(getpid()) + "_" + std::to_string(++made);
    if (!server_->skip.empty()) {
        ADD_FAILURE() << "no test server: " << server_->skip;
        return;
    }
    Conn own;
    PGconn* admin = server_ == &Server() ? Admin() : (own = Connect(Conninfo(*server_, "postgres"))).get();
    // A leftover of an earlier process with the same number goes first.
    made_ = TryExec(admin, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").empty();
    std::string err = TryExec(admin, "CREATE DATABASE " + name_);
    // made_ is true only when both the drop and the create succeeded.
    made_ = made_ && err.empty();
    if (!made_) ADD_FAILURE() << "CREATE DATABASE " << name_ << ": " << err;
}

FreshDb::~FreshDb() {
    // The test's connection is closed even when the database was never made.
    conn_.reset();
    if (!made_) return;
    // A drop takes a checkpoint: it is sent and not waited for. The server
    // reads the whole statement before it sees the connection end, and
    // drops the database all the same.
    Conn c(PQconnectdb(Conninfo(*server_, "postgres").c_str()));
    if (PQstatus(c.get()) == CONNECTION_OK)
        PQsendQuery(c.get(), ("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").c_str());
}

std::string FreshDb::conninfo(const std::string& user) const {
    // Without Wine, the socket is used as user or as the superuser. Under Wine, TCP is used, and a
    // password is added only for the superuser.
    if (!UnderWine()) return Conninfo(*server_, name_, user);
    std::string s = "host=127.0.0.1 port=" + server_->port + " dbname=" + Quoted(name_);
    if (!user.empty()) return s + " user=" + Quoted(user);
    return s + " user=" + Quoted(server_->user) + " password=" + Quoted(server_->password);
}

PGconn* FreshDb::conn() {
    // Always the superuser over the socket, also under Wine.
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) conn_ = Connect(Conninfo(*server_, name_));
    return conn_.get();
}

bool FreshDb::HasTable() {
    // to_regclass gives NULL for a relation that does not exist, and a boolean comes back as the
    // text "t" or "f".
    std::vector<Row> r = Query(conn(), "SELECT to_regclass('texnika') IS NOT NULL");
    return !r.empty() && r[0][0] == "t";
}

std::vector<TableRow> FreshDb::Rows() {
    std::vector<TableRow> rows;
    for (const Row& r :
         Query(conn(), "SELECT id, name, country, year, marka, model, count_rent FROM texnika ORDER BY id")) {
        TableRow t;
        t.id = std::stoll(r[0]);
        t.name = r[1];
        t.country = r[2];
        t.year = static_cast<int32_t>(std::stol(r[3]));
        t.marka = r[4];
        t.model = r[5];
        t.count = static_cast<int32_t>(std::stol(r[6]));
        rows.push_back(t);
    }
    return rows;
}

// A text that CP866 cannot hold is reported, and the record is still built from whatever the
// conversion left in f[i].
std::string FreshDb::Image() {
    std::string image;
    for (const TableRow& t : Rows()) {
        std::string f[4];
        const std::string* text[4] = {&t.name, &t.country, &t.marka, &t.model};
        for (int i = 0; i < 4; ++i)
            if (!ToCp866(*text[i], f[i]))
                ADD_FAILURE() << "row " << t.id << " holds text code page 866 lacks: " << *text[i];
        image += Record(f[0], f[1], t.year, f[2], f[3], t.count);
    }
    return image;
}

// A 200-byte image yields two records, and the last 8 bytes are ignored. The offsets are: name
// 0–30, country 30–45, year int 48, marka 52–77, model 77–92, count int 92. Everything runs in one
// transaction, so after a failed insert the later statements fail too and COMMIT rolls back.
void FreshDb::Seed(const std::string& image) {
    PGconn* c = conn();
    if (!TryExec(c, "BEGIN").empty()) ADD_FAILURE() << "BEGIN";
    for (size_t at = 0; at + 96 <= image.size(); at += 96) {
        const std::string rec = image.substr(at, 96);
        std::string f[4];
        const size_t fields[4][2] = {{0, 30}, {30, 15}, {52, 25}, {77, 15}};
        for (int i = 0; i < 4; ++i)
            if (!FromCp866(FieldBytes(rec, fields[i][0], fields[i][1]), f[i])) ADD_FAILURE() << "iconv";
        Query(c,
              "INSERT INTO texnika (name, country, year, marka, model, count_rent) "
              "VALUES ($1, $2, $3, $4, $5, $6)",
              {f[0], f[1], std::to_string(Int(rec, 48)), f[2], f[3], std::to_string(Int(rec, 92))});
    }
    Query(c, "COMMIT");
}

void FreshDb::Reset() {
    // Without parameters this goes through PQexec, so three statements in one string are allowed.
    // Recreating public owned by pg_database_owner with USAGE for PUBLIC leaves the schema as a
    // fresh database would have it.
    Query(conn(),
          "DROP SCHEMA public CASCADE; CREATE SCHEMA public AUTHORIZATION pg_database_owner; "
          "GRANT USAGE ON SCHEMA public TO PUBLIC");
}
