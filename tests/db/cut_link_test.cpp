// A counter whose network link is cut for more than a minute while it
// rents: the counter in a network namespace of its own, the server in
// another, the two joined by a bridge in a third, where an nftables rule
// drops every frame (a black hole: no refusal, no reset) until it is taken
// away. Every screen is checked against a model of what the screens said:
// every rental said saved or kept is in the table once, none twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbtest.h"

namespace {

using Clock = std::chrono::steady_clock;

// The addresses on the namespaces' link, which no other network sees.
const std::string kServerIp = "10.213.78.1";
const std::string kCounterIp = "10.213.78.2";

std::string Shell(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command; false, with its output in the failure, when it fails.
bool Run(const std::string& command) {
    std::string cmd = command + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << command << ": " << std::strerror(errno);
        return false;
    }
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int status = pclose(p);
    if (status == 0) return true;
    ADD_FAILURE() << command << ": status " << status << "\n" << out;
    return false;
}

// Whether the command succeeds, quietly.
bool Works(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

// Why the test cannot run here; empty when it can.
std::string Missing() {
    if (geteuid() != 0) return "network namespaces and nftables need root";
    if (!Works("ip netns list")) return "no ip netns here (Debian: iproute2)";
    if (!Works("nft --version")) return "no nft here (Debian: nftables)";
    return "";
}

// The calling thread in the network namespace name, and back at the end:
// a process started meanwhile (the server, the counter) stays there.
class InNamespace {
public:
    explicit InNamespace(const std::string& name) {
        back_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int ns = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = back_ >= 0 && ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
        if (!ok_) ADD_FAILURE() << "cannot enter the network namespace " << name << ": " << std::strerror(errno);
        if (ns >= 0) close(ns);
    }
    ~InNamespace() {
        if (ok_ && setns(back_, CLONE_NEWNET) != 0) std::abort();  // the test would go on in the wrong network
        if (back_ >= 0) close(back_);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool ok() const { return ok_; }

private:
    int back_ = -1;
    bool ok_ = false;
};

// Three namespaces: the counter's and the server's, each with one end of a
// veth pair, whose other ends are on a bridge in the link's namespace. The
// names go first into a file in the test server's folder, whose removal
// (tests/db/cluster stop, the fixture's end) deletes them also where the
// test was killed.
class Link {
public:
    Link() {
        const std::string tag = "prokat-cut-" + std::to_string(getpid()) + "-";
        counter = tag + "cli";
        server = tag + "srv";
        net = tag + "net";
        record_ = Server().base + "/cut-" + std::to_string(getpid()) + ".netns";
        WriteFile(record_, counter + "\n" + server + "\n" + net + "\n");
        ok_ = Run("ip netns add " + counter) && Run("ip netns add " + server) && Run("ip netns add " + net) &&
              Run("ip link add c netns " + counter + " type veth peer name cn netns " + net) &&
              Run("ip link add s netns " + server + " type veth peer name sn netns " + net) &&
              Run("ip -n " + net + " link add name bx type bridge") && Run("ip -n " + net + " link set cn master bx") &&
              Run("ip -n " + net + " link set sn master bx");
        for (const char* dev : {"bx", "cn", "sn", "lo"}) ok_ = ok_ && Run("ip -n " + net + " link set " + dev + " up");
        ok_ = ok_ && Run("ip -n " + counter + " addr add " + kCounterIp + "/24 dev c") &&
              Run("ip -n " + server + " addr add " + kServerIp + "/24 dev s");
        for (const std::string& ns : {counter, server})
            for (const char* dev : {ns == counter ? "c" : "s", "lo"})
                ok_ = ok_ && Run("ip -n " + ns + " link set " + dev + " up");
    }
    ~Link() {
        for (const std::string& ns : {counter, server, net}) (void)Works("ip netns del " + ns);
        std::remove(record_.c_str());
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    bool ok() const { return ok_; }

    // Every frame between the two ends dropped, ARP too; then let through again.
    bool Cut() {
        return Run("ip netns exec " + net + " nft " +
                   Shell("add table bridge cut; add chain bridge cut forward "
                         "{ type filter hook forward priority 0; policy drop; }"));
    }
    bool Restore() { return Run("ip netns exec " + net + " nft delete table bridge cut"); }

    std::string counter, server, net;

private:
    std::string record_;
    bool ok_ = false;
};

// Deletes the namespaces of earlier runs of this test whose process is
// gone (killed before its end, say).
void RemoveStale() {
    FILE* p = popen("ip netns list 2> /dev/null", "r");
    if (!p) return;
    std::vector<std::string> stale;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string name(line, std::strcspn(line, " \n"));
        long pid = 0;
        if (std::sscanf(name.c_str(), "prokat-cut-%ld-", &pid) == 1 && pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 &&
            errno == ESRCH)
            stale.push_back(name);
    }
    pclose(p);
    for (const std::string& ns : stale) (void)Works("ip netns del " + ns);
}

// What one rental came to, as its screen said it.
enum class Said { Saved, Kept, Other };

// The counter's screens read one command at a time, against the model: the
// records as the screens said they are.
struct Session {
    Running& counter;
    std::vector<Rec> model;
    size_t at = 0;    // where the next command's screens begin in Seen()
    int rentals = 0;  // said saved or kept
    int kept = 0;     // said kept, not yet said sent

    // The screens of the command just typed, up to its menu; the lines
    // under the menu before (the counter's state, news) come first.
    std::string Screens(const std::string& upTo, int timeoutMs) {
        size_t end = std::string::npos;
        bool done = counter.Until(
            [&](const std::string& seen) {
                size_t u = seen.find(upTo, at);
                end = u == std::string::npos ? u : seen.find(kMenu, u + upTo.size());
                return end != std::string::npos;
            },
            timeoutMs);
        if (!done) {
            ADD_FAILURE() << "no menu after the command in " << timeoutMs << " ms:\n" << counter.Seen().substr(at);
            return "";
        }
        std::string s = counter.Seen().substr(at, end + kMenu.size() - at);
        at = end + kMenu.size();
        return s;
    }

    // Types a rental of count units of the record numbered pos (from 1),
    // and takes what its screens said into the model.
    Said Rent(size_t pos, int count, int timeoutMs = 60000) {
        Type(pos, count);
        return Read(pos, count, timeoutMs);
    }
    void Type(size_t pos, int count) {
        counter.Send("3 " + std::to_string(pos) + " " + std::to_string(count) + "\n");
    }
    // What the screens of the rental typed last said.
    Said Read(size_t pos, int count, int timeoutMs = 60000) {
        std::string s = Screens(kQuantityPrompt, timeoutMs);
        // The listing the record was picked from shows the model: from the
        // server, or from the copy with this counter's kept rentals.
        EXPECT_NE(std::string::npos, s.find(Listing(model, kPickLabel).substr(1))) << s;
        size_t q = s.find(kQuantityPrompt);
        if (q == std::string::npos) return Said::Other;
        std::string told = s.substr(q + kQuantityPrompt.size(), s.size() - kMenu.size() - q - kQuantityPrompt.size());
        Said said = Said::Other;
        if (told.empty() || told == kSentAgain)
            said = Said::Saved;
        else if (told.ends_with("\n" + kKeptAtCounter))
            said = Said::Kept;
        if (said == Said::Other) {
            ADD_FAILURE() << "a rental's screen says neither saved nor kept:\n" << s;
            return said;
        }
        model[pos - 1].count += count;
        ++rentals;
        if (said == Said::Kept) ++kept;
        return said;
    }

    // The list command's screens.
    std::string List(int timeoutMs = 30000) {
        counter.Send("2\n");
        std::string s = Screens(kAnyKey, timeoutMs);
        EXPECT_NE(std::string::npos, s.find(Listing(model, kListLabel).substr(1))) << s;
        return s;
    }

    // The first lines lines under the last menu (the counter's state, news).
    std::string Under(size_t lines) {
        auto end = [&](const std::string& seen) {
            size_t e = at;
            for (size_t i = 0; i < lines && e != std::string::npos; ++i) {
                e = seen.find('\n', e);
                if (e != std::string::npos) ++e;
            }
            return e;
        };
        counter.Until([&](const std::string& seen) { return end(seen) != std::string::npos; }, 5000);
        size_t e = end(counter.Seen());
        return counter.Seen().substr(at, e == std::string::npos ? e : e - at);
    }
};

const std::vector<Rec> kThree = {
    {"Холодильник", "Россия", 2015, "Атлант", "ХМ-4010", 3},
    {"Пылесос", "Германия", 1999, "Bosch", "BGL3", 0},
    {"Утюг", "Китай", 2021, "Philips", "GC1", -1},
};

// The table against the model, and the journal against the rentals said
// made: one row each, and each record's count its first count plus its
// rows' quantities.
void ExpectTableIs(FreshDb& db, const std::vector<Rec>& model, int rentals) {
    EXPECT_EQ(model, Recs(db.Rows()));
    EXPECT_EQ(Query(db.conn(), "SELECT $1::text", {std::to_string(rentals)}),
              Query(db.conn(), "SELECT count(*)::text FROM journal WHERE kind = 'rent'"));
    std::vector<Row> sums = Query(db.conn(),
                                  "SELECT COALESCE(sum(quantity), 0)::text FROM texnika t LEFT JOIN journal j "
                                  "ON j.record = t.id AND j.kind = 'rent' GROUP BY t.id ORDER BY t.id");
    ASSERT_EQ(kThree.size(), sums.size());
    for (size_t i = 0; i < kThree.size(); ++i)
        EXPECT_EQ(std::to_string(model[i].count - kThree[i].count), sums[i][0]) << "record " << i + 1;
}

// Whether a connection of the test's own from the counter's namespace
// reaches the server within 10 s, once the link is let through again: so
// that a first command that still finds no server is the program's doing.
bool Reachable(const Link& link, const std::string& conninfo) {
    InNamespace in(link.counter);
    if (!in.ok()) return false;
    for (int waited = 0; waited < 10000; waited += 200) {
        Conn c(PQconnectdb((conninfo + " connect_timeout=2").c_str()));
        if (c && PQstatus(c.get()) == CONNECTION_OK) return true;
        Sleep(200);
    }
    return false;
}

int Since(Clock::time_point t) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count());
}

TEST(CutLink, RentalsWhileTheLinkDropsEverythingAreSentOnceWhenItIsBack) {
    SKIP_WITHOUT_SERVER();
    if (UnderWine()) GTEST_SKIP() << "the counter runs in a network namespace of its own: the POSIX program only";
    if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
    RemoveStale();
    Link link;
    ASSERT_TRUE(link.ok());

    // The server in its namespace, listening there on the link's address
    // too, where the counter logs in with the password.
    std::unique_ptr<OwnServer> own;
    {
        InNamespace in(link.server);
        ASSERT_TRUE(in.ok());
        own = std::make_unique<OwnServer>();
        ASSERT_TRUE(own->up());
        Conn admin = Connect(Conninfo(own->server(), "postgres"));
        ASSERT_TRUE(admin);
        Query(admin.get(), "ALTER SYSTEM SET listen_addresses = '127.0.0.1," + kServerIp + "'");
        admin.reset();
        std::string hba = ReadFile(own->server().data + "/pg_hba.conf");
        WriteFile(own->server().data + "/pg_hba.conf", hba + "host all all " + kServerIp + "/24 scram-sha-256\n");
        ASSERT_TRUE(own->Halt());
        ASSERT_TRUE(own->Resume());
    }
    FreshDb db(&own->server());
    ASSERT_TRUE(Prepare(db, kThree));
    const std::string conninfo = "host=" + kServerIp + " port=" + own->server().port + " dbname=" + db.name() +
                                 " user=" + Quoted(own->server().user) + " password=" + Quoted(own->server().password) +
                                 // The shop's own link, without TLS: said so, as on another machine it must be.
                                 " sslmode=disable";

    TempDir dir;
    const std::string keptFile = KeptFile(dir, db);
    std::unique_ptr<Running> counter;
    {
        InNamespace in(link.counter);
        ASSERT_TRUE(in.ok());
        counter = std::make_unique<Running>(dir.path, std::vector<std::string>{"--database", conninfo, "--retry", "2"});
    }
    ASSERT_TRUE(counter->Expect(kMenu, 20000)) << counter->Seen();
    Session s{*counter, kThree};

    // Online: saved at once, and the copy of the listing kept.
    EXPECT_EQ(Said::Saved, s.Rent(1, 2));
    EXPECT_EQ(Said::Saved, s.Rent(2, -1));
    EXPECT_EQ(Said::Saved, s.Rent(3, 4));
    ExpectTableIs(db, s.model, s.rentals);
    const std::vector<Rec> online = s.model;
    const int onlineRentals = s.rentals;

    // Cut for more than a minute. The first command waits on the link it
    // had, then for its retry time, and goes on from the copy; every one
    // after it tries the server shortly and keeps its rental. Units out
    // and back, on each record in turn.
    const int kCutSeconds = 65;
    ASSERT_TRUE(link.Cut());
    Clock::time_point cut = Clock::now();
    for (int i = 0; Since(cut) < kCutSeconds; ++i) {
        SCOPED_TRACE("rental " + std::to_string(i) + " of the cut, " + std::to_string(Since(cut)) + " s into it");
        int count = i % 4 == 3 ? -(i % 3 + 1) : i % 5 + 1;
        ASSERT_EQ(Said::Kept, s.Rent(static_cast<size_t>(i % 3 + 1), count));
        EXPECT_TRUE(Exists(keptFile));
        EXPECT_TRUE(s.Under(1).starts_with(kOfflineSince[0])) << s.Under(1);
        if (i == 5) {
            s.List();
            EXPECT_TRUE(s.Under(1).starts_with(kOfflineSince[0])) << s.Under(1);
        }
    }
    const int keptInCut = s.kept;
    EXPECT_GE(keptInCut, 10) << "too few rentals in " << kCutSeconds << " s: the short try is slower than it should be";
    ExpectTableIs(db, online, onlineRentals);

    // Back: the next command sends them all, once, before its listing.
    ASSERT_TRUE(link.Restore());
    ASSERT_TRUE(Reachable(link, conninfo)) << "the server cannot be reached from the counter's namespace";
    std::string back = s.List();
    EXPECT_EQ(kBack + kSentFromCounter(keptInCut), s.Under(2)) << back;
    s.kept = 0;
    ExpectTableIs(db, s.model, s.rentals);
    EXPECT_FALSE(Exists(keptFile));

    // Cut while a rental is in the server's hands: held by a lock the test
    // holds, then let go once no answer can come back. The server makes
    // it; the counter, which heard nothing, keeps it, and a rental after
    // it. Once the link is back both are sent, and the first, found made
    // (and told so), is in the table once.
    Conn holder = Connect(db.conninfo());
    Query(holder.get(), "SELECT pg_advisory_lock(866)");
    Query(db.conn(),
          "CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS "
          "$$ BEGIN PERFORM pg_advisory_xact_lock_shared(866); RETURN NULL; END $$");
    Query(db.conn(), "CREATE TRIGGER hold AFTER UPDATE ON texnika FOR EACH ROW EXECUTE FUNCTION hold()");
    const std::vector<Rec> before = s.model;
    const int rentalsBefore = s.rentals;
    s.Type(2, 7);
    ASSERT_NE("", AwaitBackend(db, "wait_event = 'advisory'")) << s.counter.Seen().substr(s.at);
    ASSERT_TRUE(link.Cut());
    holder.reset();
    for (int waited = 0; Recs(db.Rows()) == before && waited < 10000; waited += 50) Sleep(50);
    EXPECT_EQ(WithCount(before, 1, before[1].count + 7), Recs(db.Rows())) << "the held rental was not made";
    EXPECT_EQ(Said::Kept, s.Read(2, 7));
    EXPECT_EQ(Said::Kept, s.Rent(1, -3));
    EXPECT_TRUE(s.Under(1).starts_with(kOfflineSince[0])) << s.Under(1);
    ASSERT_TRUE(link.Restore());
    ASSERT_TRUE(Reachable(link, conninfo)) << "the server cannot be reached from the counter's namespace";
    back = s.List();
    EXPECT_EQ(kBack + kSentFromCounter(1, 1), s.Under(2)) << back;
    ExpectTableIs(db, s.model, s.rentals);
    EXPECT_EQ(rentalsBefore + 2, s.rentals);
    EXPECT_FALSE(Exists(keptFile));
    EXPECT_EQ(0, counter->Wait());
}

}  // namespace
