// The server's faults under a working counter: its connection ended
// between commands, during a change and during the commit, the server
// stopped and started again, a full disk. Each time the table afterwards
// is what the screen said: nothing lost, nothing counted twice.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbtest.h"

namespace {

// Ends the program's connections to db from the server's side, as an
// administrator's pg_terminate_backend does, and waits until they are gone.
bool EndConnections(FreshDb& db) {
    std::vector<Row> r = Query(db.conn(),
                               "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                               "WHERE datname = $1 AND application_name LIKE 'prokat:%'",
                               {db.name()});
    if (r.empty()) return false;
    for (int waited = 0; waited < 10000; waited += 20) {
        if (Query(db.conn(),
                  "SELECT 1 FROM pg_stat_activity WHERE datname = $1 AND application_name LIKE 'prokat:%'",
                  {db.name()})
                .empty())
            return true;
        Sleep(20);
    }
    return false;
}

// How the program names the server in its messages.
std::string Named(const TestServer& s, FreshDb& db) {
    // The Windows program comes over TCP (FreshDb::conninfo).
    return "сервер " + (UnderWine() ? std::string("127.0.0.1") : s.host) + ", порт " + s.port +
           ", база данных " + db.name() + ", пользователь " + s.user;
}

TEST(ServerFaults, ConnectionEndedBetweenCommandsIsMadeAgain) {
    // At the menu, and with the rent's listing on the screen: the next
    // statement meets the ended connection, which is made again once,
    // and the command goes on as if nothing had happened.
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    TempDir dir;
    Running counter(dir.path, Args(db.conninfo()));
    ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
    ASSERT_TRUE(EndConnections(db));

    counter.Send("3 1 5\n");
    const std::vector<Rec> once = WithCount(kTwo, 0, 8);
    ASSERT_TRUE(counter.Expect(RentDialogue(kTwo) + kMenu)) << counter.Seen();
    EXPECT_EQ(once, Recs(db.Rows()));

    counter.Send("3\n2\n");
    ASSERT_TRUE(counter.Expect(RentDialogue(once))) << counter.Seen();
    ASSERT_TRUE(EndConnections(db));
    counter.Send("4\n2\n");
    EXPECT_EQ(0, counter.Wait());
    const std::vector<Rec> twice = WithCount(once, 1, 2);
    EXPECT_EQ(kMenu + RentDialogue(kTwo) + kMenu + RentDialogue(once) + kMenu + ListCommand(twice),
              counter.Seen());
    EXPECT_EQ(twice, Recs(db.Rows()));
}

TEST(ServerFaults, ConnectionEndedDuringAChangeIsSentAgainAndMadeOnce) {
    // A trigger makes the change wait for a lock the test holds: in its
    // statement, or, deferred, in its COMMIT. The connection is ended
    // there, and the lock let go: the change, sent again at once under its
    // id, is made once, and the screen is as if nothing had happened.
    SKIP_WITHOUT_SERVER();
    const std::string kHold =
        "CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_advisory_xact_lock_shared(866); RETURN NULL; END $$";
    const struct {
        const char* when;
        std::string trigger;
    } whens[] = {
        {"in the statement",
         "CREATE TRIGGER hold AFTER INSERT OR UPDATE OR DELETE ON texnika "
         "FOR EACH ROW EXECUTE FUNCTION hold()"},
        {"in the commit",
         "CREATE CONSTRAINT TRIGGER hold AFTER INSERT OR UPDATE OR DELETE ON texnika "
         "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION hold()"},
    };
    const Rec fen = {"Fen", "Kitai", 2001, "Vitek", "VT", 0};
    const struct {
        const char* what;
        const char* kind;
        std::string typed, before, after;  // the screen before and after the message
        std::vector<Rec> then;
    } commands[] = {
        {"rent", "rent", "3 1 5\n", RentDialogue(kTwo), kMenu, WithCount(kTwo, 0, 8)},
        {"add", "add", "1 Fen Kitai Vitek VT 2001\n", kAddPrompts, kMenu, {kTwo[0], kTwo[1], fen}},
        {"delete", "delete", "4 2\n", Listing(kTwo, kPickLabel) + kDeletePrompt + "\f", kMenu, {kTwo[0]}},
        {"edit", "edit", "5 1 Fen Kitai Vitek VT 2001\n",
         Listing(kTwo, kPickLabel) + kEditPrompt + kAddPrompts, kMenu + kMenu, {kTwo[1], fen}},
    };
    for (const auto& w : whens) {
        for (const auto& c : commands) {
            SCOPED_TRACE(std::string(c.what) + ", ended " + w.when);
            FreshDb db;
            ASSERT_TRUE(Prepare(db, kTwo));
            Conn holder = Connect(db.conninfo());
            Query(holder.get(), "SELECT pg_advisory_lock(866)");
            Query(db.conn(), kHold);
            Query(db.conn(), w.trigger);

            TempDir dir;
            Running counter(dir.path, Args(db.conninfo()));
            ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
            counter.Send(c.typed);
            std::string pid = AwaitBackend(db, "wait_event = 'advisory'");
            ASSERT_NE("", pid) << counter.Seen();
            Query(db.conn(), "SELECT pg_terminate_backend($1)", {pid});
            holder.reset();
            const std::string told = kMenu + c.before + c.after;
            EXPECT_TRUE(counter.Expect(told, 20000)) << counter.Seen();

            counter.Send("2\n");
            EXPECT_EQ(0, counter.Wait());
            EXPECT_EQ(told + ListCommand(c.then), counter.Seen());
            EXPECT_EQ(c.then, Recs(db.Rows()));
            EXPECT_EQ((std::vector<Row>{{c.kind}}), Query(db.conn(), "SELECT kind FROM journal"));
            EXPECT_FALSE(Exists(KeptFile(dir, db))) << "a change left pending";
        }
    }
}

TEST(ServerFaults, AChangeWhoseCommitWaitsForTheStandbyIsWaitedForNotSentAgain) {
    // The commit waits for a standby that does not answer: the counter
    // neither cancels it (the server would then keep it without the
    // standby) nor sends it again on another connection, where it would
    // only wait behind the first; it tells the operator and waits on,
    // past its retry time, the change kept at the counter meanwhile. Once
    // the standby answers, the commit is done and the change is saved.
    SKIP_WITHOUT_SERVER();
    OwnServer own;
    ASSERT_TRUE(own.up());
    FreshDb db(&own.server());
    ASSERT_TRUE(Prepare(db, kTwo));
    HoldCommits(db, true);
    TempDir dir;
    const std::string kept = KeptFile(dir, db);
    std::vector<std::string> args = Args(db.conninfo(), {"--retry", "15"});
    Running counter(dir.path, args);
    ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
    counter.Send("3 1 5\n");
    const std::string told = kMenu + RentDialogue(kTwo) + kWaitsForStandby;
    ASSERT_TRUE(counter.Expect(told, 30000)) << counter.Seen();
    EXPECT_TRUE(Exists(kept));
    Sleep(15000);  // past the retry time
    EXPECT_EQ(told, counter.Seen());
    EXPECT_EQ(kTwo, Recs(db.Rows())) << "a commit the standby never confirmed was let through";
    EXPECT_EQ((std::vector<Row>{{"1"}}),
              Query(db.conn(), "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 "
                               "AND application_name LIKE 'prokat:%'", {db.name()}));

    HoldCommits(db, false);
    ASSERT_TRUE(counter.Expect(told + kMenu, 20000)) << counter.Seen();
    const std::vector<Rec> once = WithCount(kTwo, 0, 8);
    counter.Send("2\n");
    EXPECT_EQ(0, counter.Wait());
    EXPECT_EQ(told + kMenu + ListCommand(once), counter.Seen());
    EXPECT_EQ(once, Recs(db.Rows()));
    EXPECT_FALSE(Exists(kept));
    EXPECT_EQ((std::vector<Row>{{"rent", "5"}}), Query(db.conn(), "SELECT kind, quantity FROM journal"));
}

TEST(ServerFaults, CommitWhoseAnswerIsLostIsSentAgainAndMadeOnce) {
    // A synchronous standby that never comes holds every commit back after
    // the server has made it, before the answer: a connection ended there
    // loses the answer of a commit that was made. On a server of the
    // test's own, since it holds every commit of the server.
    SKIP_WITHOUT_SERVER();
    OwnServer own;
    ASSERT_TRUE(own.up());
    FreshDb db(&own.server());
    ASSERT_TRUE(Prepare(db, kTwo));
    auto holdCommits = [&](bool hold) { HoldCommits(db, hold); };
    holdCommits(true);
    TempDir dir;
    Running counter(dir.path, Args(db.conninfo()));
    ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();

    // Made, its answer lost: sent again, the server has it already.
    counter.Send("3 1 5\n");
    std::string pid = AwaitBackend(db, "wait_event = 'SyncRep'");
    ASSERT_NE("", pid) << counter.Seen();
    Query(db.conn(), "SELECT pg_terminate_backend($1)", {pid});
    const std::string kept = kMenu + RentDialogue(kTwo) + kMenu;
    ASSERT_TRUE(counter.Expect(kept, 20000)) << counter.Seen();
    const std::vector<Rec> once = WithCount(kTwo, 0, 8);
    EXPECT_EQ(once, Recs(db.Rows()));

    // Made, and the server stopped at once before the answer: once it is
    // back, the change sent again is found made, as the crash kept it.
    counter.Send("3 2 4\n");
    ASSERT_NE("", AwaitBackend(db, "wait_event = 'SyncRep'")) << counter.Seen();
    db.Disconnect();
    ASSERT_TRUE(own.Halt());
    Sleep(2000);
    ASSERT_TRUE(own.Resume());
    const std::string back = kept + RentDialogue(once) + kRetrying + kSentAgain + kMenu;
    EXPECT_TRUE(counter.Expect(back, 30000)) << counter.Seen();
    holdCommits(false);
    counter.Send("2\n");
    EXPECT_EQ(0, counter.Wait());
    const std::vector<Rec> twice = WithCount(once, 1, 2);
    EXPECT_EQ(back + ListCommand(twice), counter.Seen());
    EXPECT_EQ(twice, Recs(db.Rows()));
    EXPECT_EQ(Query(db.conn(), "SELECT '2'"), Query(db.conn(), "SELECT count(*) FROM journal WHERE kind = 'rent'"));
}

TEST(ServerFaults, ServerStoppedAndStartedAgainMidSession) {
    SKIP_WITHOUT_SERVER();
    OwnServer own;
    ASSERT_TRUE(own.up());
    FreshDb db(&own.server());
    ASSERT_TRUE(Prepare(db, kTwo));
    TempDir dir;
    const std::string kept = KeptFile(dir, db);
    std::vector<std::string> args = Args(db.conninfo(), {"--retry", "2"});
    Running counter(dir.path, args);
    ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();

    // Stopped and started again between commands: the next one connects
    // again and goes on.
    db.Disconnect();
    ASSERT_TRUE(own.Halt());
    ASSERT_TRUE(own.Resume());
    counter.Send("3 2 4\n");
    ASSERT_TRUE(counter.Expect(RentDialogue(kTwo) + kMenu)) << counter.Seen();
    const std::vector<Rec> first = WithCount(kTwo, 1, 2);
    EXPECT_EQ(first, Recs(db.Rows()));

    // Stopped between commands: the first command tries for its two
    // seconds, then goes on from the copy of the listing read last, its
    // own rental counted in, under a line that says since when; the menu
    // says the counter works without the server, and why once.
    db.Disconnect();
    ASSERT_TRUE(own.Halt());
    counter.Send("2\n");
    const std::string retrying = "Нет связи с сервером базы данных: программа пробует снова, до 2 с\n";
    std::vector<std::string> want = std::vector<std::string>{kMenu + RentDialogue(kTwo) + kMenu + retrying} +
                                    FromCopy(first, kListLabel) + std::vector<std::string>{kAnyKey + kMenu} +
                                    kOfflineSince +
                                    std::vector<std::string>{"Связь потеряна: нет связи с сервером базы данных (" +
                                                                 Named(own.server(), db) + "): ",
                                                             kAny, "\n"};
    ASSERT_TRUE(counter.Until([&](const std::string& seen) { return Fits(seen, want); }, 20000))
        << counter.Seen();

    // A rental meanwhile is kept at the counter, and the next listing from
    // the copy counts it; a record cannot be added without the server.
    counter.Send("3 1 5\n");
    const std::vector<Rec> once = WithCount(first, 0, 8);
    want = want + FromCopy(first, kPickLabel) +
           std::vector<std::string>{kRentPrompt + kQuantityPrompt + "нет связи с сервером базы данных\n" +
                                    kKeptAtCounter + kMenu} +
           kOfflineSince;
    ASSERT_TRUE(counter.Until([&](const std::string& seen) { return Fits(seen, want); }, 20000))
        << counter.Seen();
    EXPECT_TRUE(Exists(kept));
    counter.Send("2\n");
    want = want + FromCopy(once, kListLabel) + std::vector<std::string>{kAnyKey + kMenu} + kOfflineSince;
    ASSERT_TRUE(counter.Until([&](const std::string& seen) { return Fits(seen, want); }, 20000))
        << counter.Seen();

    // Started again: the next command reaches the server, sends the
    // rental, once, and lists the inventory as it is.
    ASSERT_TRUE(own.Resume());
    counter.Send("2\n");
    want = want + std::vector<std::string>{ListCommand(once) + kBack + kSentFromCounter(1)};
    ASSERT_TRUE(counter.Until([&](const std::string& seen) { return Fits(seen, want); }, 20000))
        << counter.Seen();
    EXPECT_EQ(once, Recs(db.Rows()));
    EXPECT_FALSE(Exists(kept));

    // Stopped with the rent's listing on the screen: the rental is kept
    // at the counter, and says so; once the server is back, the next
    // command sends it, once, before its listing.
    counter.Send("3\n1\n");
    ASSERT_TRUE(counter.Expect(RentDialogue(once))) << counter.Seen();
    db.Disconnect();
    ASSERT_TRUE(own.Halt());
    counter.Send("7\n");
    want = want + std::vector<std::string>{RentDialogue(once) + retrying + "нет связи с сервером базы данных (" +
                                               Named(own.server(), db) + "): ",
                                           kAny, "\n" + kKeptAtCounter + kMenu} +
                  kOfflineSince;
    ASSERT_TRUE(counter.Until([&](const std::string& seen) { return Fits(seen, want); }, 20000))
        << counter.Seen();
    EXPECT_TRUE(Exists(kept));
    ASSERT_TRUE(own.Resume());
    counter.Send("2\n");
    EXPECT_EQ(0, counter.Wait());
    const std::vector<Rec> sent = WithCount(once, 0, 15);
    want = want + std::vector<std::string>{ListCommand(sent) + kBack + kSentFromCounter(1)};
    EXPECT_TRUE(Fits(counter.Seen(), want)) << counter.Seen();
    EXPECT_EQ(sent, Recs(db.Rows()));
    EXPECT_FALSE(Exists(kept));
}

TEST(ServerFaults, FullDiskIsToldAndTheRecordSavedOnceThereIsRoom) {
    // The table on a tablespace of its own, on a disk of 1 MiB filled up.
    SKIP_WITHOUT_SERVER();
    if (geteuid() != 0) GTEST_SKIP() << "a small disk under the server needs root, to mount a tmpfs";
    const passwd* owner = getpwnam(Server().owner.c_str());
    ASSERT_NE(nullptr, owner) << Server().owner;
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    const std::string disk = Server().base + "/disk-" + db.name();
    ASSERT_EQ(0, mkdir(disk.c_str(), 0700)) << std::strerror(errno);
    const std::string opts = "size=1m,mode=0700,uid=" + std::to_string(owner->pw_uid) +
                             ",gid=" + std::to_string(owner->pw_gid);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
        int err = errno;
        rmdir(disk.c_str());
        GTEST_SKIP() << "a small disk cannot be mounted here: " << std::strerror(err);
    }
    struct Unmount {
        std::string path;
        ~Unmount() {
            umount2(path.c_str(), MNT_DETACH);
            rmdir(path.c_str());
        }
    } unmount{disk};
    const std::string space = "small_" + db.name();
    ASSERT_EQ("", TryExec(db.conn(), "CREATE TABLESPACE " + space + " LOCATION '" + disk + "'"));
    Query(db.conn(), "ALTER TABLE texnika SET TABLESPACE " + space);
    Query(db.conn(), "ALTER INDEX texnika_pkey SET TABLESPACE " + space);
    // Rows that take their room as they are, neither compressed nor moved out.
    Query(db.conn(), "CREATE TABLE filler (b text) TABLESPACE " + space);
    Query(db.conn(), "ALTER TABLE filler ALTER b SET STORAGE PLAIN");
    std::string full = TryExec(db.conn(), "INSERT INTO filler SELECT repeat('x', 1000) FROM generate_series(1, 100000)");
    ASSERT_NE(std::string::npos, full.find("No space left on device")) << full;

    TempDir dir;
    RunResult r = RunProkat(dir.path, "1 Fen Kitai Vitek VT 2001\n2\n", WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(Fits(r.out, {kMenu + kAddPrompts + kNotSaved + "на сервере базы данных нет места на диске (could not extend file ",
                             kAny, ": No space left on device)\n" + kNotWritten + kPressKey + kMenu + ListCommand({})}))
        << r.out;
    EXPECT_TRUE(db.Rows().empty());

    Query(db.conn(), "DROP TABLE filler");
    r = RunProkat(dir.path, "1 Fen Kitai Vitek VT 2001\n2\n", WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status);
    const Rec fen = {"Fen", "Kitai", 2001, "Vitek", "VT", 0};
    EXPECT_EQ(kMenu + kAddPrompts + kMenu + ListCommand({fen}), r.out);
    EXPECT_EQ(std::vector<Rec>{fen}, Recs(db.Rows()));

    Query(db.conn(), "ALTER TABLE texnika SET TABLESPACE pg_default");
    Query(db.conn(), "ALTER INDEX texnika_pkey SET TABLESPACE pg_default");
    Query(db.conn(), "DROP TABLESPACE " + space);
}

// The copy of the listing cannot be written to the state folder: said
// under the menu in the program's own words, as a data file's failure
// is, not the system's English ones.
TEST(ServerFaults, PosixACopyThatCannotBeWrittenIsToldInTheProgramsWords) {
    SKIP_WITHOUT_SERVER();
    if (geteuid() != 0) GTEST_SKIP() << "a read-only or full state folder needs root, to mount a tmpfs";
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    const struct {
        const char* what;
        bool readOnly;
        std::string told;
    } cases[] = {
        {"a read-only file system", true, "файловая система доступна только для чтения"},
        {"a full disk", false, "на диске нет места"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string state = dir / "state";
        ASSERT_EQ(0, mkdir(state.c_str(), 0700)) << std::strerror(errno);
        if (mount("tmpfs", state.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
        struct Unmount {
            std::string path;
            ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
        } unmount{state};
        if (c.readOnly) {
            ASSERT_EQ(0, mount("tmpfs", state.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=16k,mode=0700"))
                << std::strerror(errno);
        } else {
            ASSERT_EQ(0, mkdir((state + "/prokat").c_str(), 0700)) << std::strerror(errno);
            // Filled to the last byte.
            FILE* f = std::fopen((state + "/filler").c_str(), "w");
            ASSERT_NE(nullptr, f);
            std::string block(512, 'x');
            while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
            }
            std::fclose(f);
        }
        RunOptions opt = WithArgs(db.conninfo());
        opt.env = {"XDG_STATE_HOME=" + state};
        // The second listing waits for the first one's copy, and tells.
        RunResult r = RunProkat(dir.path, "2\n2\n", opt);
        EXPECT_EQ(0, r.status) << r.out;
        const std::string line = "Список не сохранён на этом рабочем месте для работы без связи: " + c.told + "\n";
        EXPECT_EQ(1u, Count(r.out, line)) << r.out;
        EXPECT_EQ(kMenu + ListCommand(kTwo), r.out.substr(0, kMenu.size() + ListCommand(kTwo).size()));
        EXPECT_EQ(std::string::npos, r.out.find("file system")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("on device")) << r.out;
    }
}

}  // namespace
