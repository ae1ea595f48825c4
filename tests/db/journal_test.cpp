// The journal of changes: a row for each change the program makes, under
// the counter's name, with what was changed; and the changes a counter
// keeps while the server cannot be reached, sent once at its next start,
// whatever became of the program meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbtest.h"

namespace {

// Zeroes the buffer and passes one byte less than its size, so the name stays terminated even if
// gethostname truncates it without a terminating zero.
std::string HostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// The input adds two records, rents 5 of the first and -2 of the second, edits record 1 and
// deletes listed record 1. After the edit, record 1 becomes record 3, so the listing is Fen (2),
// Pech (3), and "4 1" deletes Fen, which the journal shows as a delete of record 2 carrying its -2
// rented. The counter name holds quotes and SQL and must come back unchanged.
TEST(Journal, EveryChangeIsARowWithItsCounterAndWhatItChanged) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    // Any name a shop chooses, stored as it is.
    const std::string counter = "Касса №1 'x'); DROP TABLE journal; --";
    TempDir dir;
    RunOptions opt = WithArgs(db.conninfo());
    opt.args.insert(opt.args.end(), {"--counter", counter});
    RunResult r = RunProkat(dir.path,
                            "1 Холодильник Россия Атлант ХМ-4010 2015\n1 Fen Kitai Vitek VT 2001\n"
                            "3 1 5\n3 2 -2\n5 1 Pech Rossiya Gefest PG 2010\n\n4 1\n",
                            opt);
    ASSERT_EQ(0, r.status) << r.out;
    // The regular expression accepts only a version-4 UUID: its third group starts with 4 and its
    // fourth with 8, 9, a or b.
    std::vector<Row> journal = Query(db.conn(),
        "SELECT kind, record::text, coalesce(new_record::text, '-'), coalesce(quantity::text, '-'), "
        "name, country, year::text, marka, model, counter, role = session_user, "
        "change::text ~ '^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$', "
        "at <= now() FROM journal ORDER BY at, record");
    // Booleans come back from the query as the text "t".
    const std::string t = "t";
    EXPECT_EQ((std::vector<Row>{
                  {"add", "1", "-", "-", "Холодильник", "Россия", "2015", "Атлант", "ХМ-4010", counter, t, t, t},
                  {"add", "2", "-", "-", "Fen", "Kitai", "2001", "Vitek", "VT", counter, t, t, t},
                  {"rent", "1", "-", "5", "Холодильник", "Россия", "2015", "Атлант", "ХМ-4010", counter, t, t, t},
                  {"rent", "2", "-", "-2", "Fen", "Kitai", "2001", "Vitek", "VT", counter, t, t, t},
                  // The edit names the old record and the new one, with the
                  // units the old one had rented.
                  {"edit", "1", "3", "5", "Pech", "Rossiya", "2010", "Gefest", "PG", counter, t, t, t},
                  {"delete", "2", "-", "-2", "Fen", "Kitai", "2001", "Vitek", "VT", counter, t, t, t},
              }),
              journal);
    // Six rows with six distinct change ids: each change gets its own id, and none is reused.
    EXPECT_EQ((std::vector<Row>{{"6"}}), Query(db.conn(), "SELECT count(DISTINCT change) FROM journal"));
    EXPECT_EQ((std::vector<Rec>{{"Pech", "Rossiya", 2010, "Gefest", "PG", 0}}), Recs(db.Rows()));
}

// The option wins over the variable, and the variable is used when it is alone. With neither, the
// host name is expected, except under Wine, where the expected name is left empty and only a
// non-empty name is required.
TEST(Journal, TheCounterIsNamedByTheOptionTheVariableOrTheHost) {
    SKIP_WITHOUT_SERVER();
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string name;
    } cases[] = {
        {{"--counter", "Касса 2"}, {"PROKAT_COUNTER=kassa3"}, "Касса 2"},
        {{}, {"PROKAT_COUNTER=Филиал на Ленина"}, "Филиал на Ленина"},
        {{}, {}, UnderWine() ? "" : HostName()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshDb db;
        ASSERT_TRUE(Prepare(db, kTwo));
        TempDir dir;
        std::vector<std::string> args = Args(db.conninfo(), c.args);
        Running counter(dir.path, args, c.env);
        ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
        // The administrator sees it as the connection's application; the
        // server shows only ASCII there.
        std::vector<Row> seen = Query(db.conn(),
            "SELECT application_name FROM pg_stat_activity WHERE datname = $1 AND application_name LIKE 'prokat: %'",
            {db.name()});
        ASSERT_EQ(1u, seen.size());
        // Renting one unit of record 1 makes the single journal row whose counter name is read
        // below.
        counter.Send("3 1 1\n");
        EXPECT_EQ(0, counter.Wait());
        std::vector<Row> names = Query(db.conn(), "SELECT counter FROM journal");
        ASSERT_EQ(1u, names.size());
        if (c.name.empty()) {
            EXPECT_NE("", names[0][0]);  // the Windows machine's name, whatever Wine calls it
        } else {
            EXPECT_EQ(c.name, names[0][0]);
            bool ascii = true;
            // Any byte with its high bit set marks a non-ASCII UTF-8 name. Only a pure ASCII name
            // is compared in full with application_name; for the others, only the prefix is
            // checked.
            for (char ch : c.name) ascii = ascii && !(ch & 0x80);
            if (ascii) {
                EXPECT_EQ("prokat: " + c.name, seen[0][0]);
            }
        }
        EXPECT_EQ(0u, seen[0][0].find("prokat: "));
    }
}

// With --retry 60 the counter is still retrying when it is killed, so the test polls for the kept
// file, up to 200 times 50 ms (10 s). With --retry 1 it waits up to 20 s for the kept message.
TEST(Journal, AChangeKeptAtACounterThatIsKilledIsSentOnceAtItsNextStart) {
    // Killed while it tries the server (the change kept from its first
    // lost answer on), and killed after it has said the change is kept.
    SKIP_WITHOUT_SERVER();
    const struct {
        const char* when;
        const char* retry;
        bool toldKept;
    } cases[] = {{"while it tries", "60", false}, {"once it is kept", "1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        OwnServer own;
        ASSERT_TRUE(own.up());
        FreshDb db(&own.server());
        ASSERT_TRUE(Prepare(db, kTwo));
        TempDir dir;
        const std::string kept = KeptFile(dir, db);
        std::vector<std::string> args = Args(db.conninfo(), {"--retry", c.retry});
        Running counter(dir.path, args);
        ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
        counter.Send("3\n1\n");
        ASSERT_TRUE(counter.Expect(Listing(kTwo, kPickLabel) + kRentPrompt + kQuantityPrompt)) << counter.Seen();
        // The server is stopped only after the record and quantity prompts are shown, so the
        // quantity 5 sent next meets no server.
        db.Disconnect();
        ASSERT_TRUE(own.Halt());
        counter.Send("5\n");
        if (c.toldKept) {
            ASSERT_TRUE(counter.Expect(kKeptAtCounter + kMenu, 20000)) << counter.Seen();
        } else {
            for (int waited = 0; waited < 10000 && !Exists(kept); waited += 50) usleep(50000);
        }
        ASSERT_TRUE(Exists(kept)) << counter.Seen();
        counter.Kill(SIGKILL);
        counter.Wait();
        ASSERT_TRUE(own.Resume());

        // Record 0 starts at 3 rented, so the rental of 5 sent at the next start gives 8.
        std::vector<Rec> once = kTwo;
        once[0].count = 8;
        RunResult r = RunProkat(dir.path, "2\n", WithArgs(db.conninfo()));
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kMenu + kSentFromCounter(1) + ListCommand(once), r.out);
        EXPECT_EQ(once, Recs(db.Rows()));
        EXPECT_FALSE(Exists(kept));
        // And never again.
        r = RunProkat(dir.path, "2\n", WithArgs(db.conninfo()));
        EXPECT_EQ(kMenu + ListCommand(once), r.out);
        EXPECT_EQ((std::vector<Row>{{"rent", "5"}}), Query(db.conn(), "SELECT kind, quantity FROM journal"));
    }
}

// The same running counter keeps a rental of 4 of Пылесос. The record is deleted after the server
// resumes, and the listing asked for next is followed by a message naming the dropped change. The
// kept file is removed and no journal row is written.
TEST(Journal, AKeptChangeWhoseRecordIsGoneIsNamedAndDropped) {
    SKIP_WITHOUT_SERVER();
    OwnServer own;
    ASSERT_TRUE(own.up());
    FreshDb db(&own.server());
    ASSERT_TRUE(Prepare(db, kTwo));
    TempDir dir;
    const std::string kept = KeptFile(dir, db);
    std::vector<std::string> args = Args(db.conninfo(), {"--retry", "1"});
    Running counter(dir.path, args);
    ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
    counter.Send("3\n2\n");
    ASSERT_TRUE(counter.Expect(Listing(kTwo, kPickLabel) + kRentPrompt + kQuantityPrompt)) << counter.Seen();
    db.Disconnect();
    ASSERT_TRUE(own.Halt());
    counter.Send("4\n");
    ASSERT_TRUE(counter.Expect(kKeptAtCounter + kMenu, 20000)) << counter.Seen();
    ASSERT_TRUE(own.Resume());
    // Meanwhile another counter took the record out.
    Query(db.conn(), "DELETE FROM texnika WHERE name = 'Пылесос'");

    counter.Send("2\n");
    EXPECT_EQ(0, counter.Wait());
    const std::string told =
        kBack +
        "Не выполнено изменение, сохранённое на этом рабочем месте (аренда 4 шт.: Пылесос, Bosch, BGL3): "
        "запись удалена или изменена на другом рабочем месте\n";
    EXPECT_TRUE(counter.Seen().ends_with(ListCommand({kTwo[0]}) + told)) << counter.Seen();
    EXPECT_EQ(std::vector<Rec>{kTwo[0]}, Recs(db.Rows()));
    EXPECT_FALSE(Exists(kept));
    EXPECT_TRUE(Query(db.conn(), "SELECT 1 FROM journal").empty());
}

}  // namespace
