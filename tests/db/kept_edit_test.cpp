// An edit whose answer never came is kept at the counter with the record
// as the operator saw it listed, and sent from there later: it changes
// that record only while it is still the one that was listed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbtest.h"
#include "proxy.h"

namespace {

TEST(KeptEdit, SentFromTheFileAfterItsIdWasHandedOutAgainChangesNothing) {
    // The edit is sent into a link that has gone silent, so the server
    // never sees it, and it is kept in the counter's file. Meanwhile the
    // record is lost and its id handed out again (as after a failover to
    // a standby that never saw it). Sent from the file by the next start,
    // the edit must not overwrite the other appliance.
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    FaultProxy proxy;
    ASSERT_TRUE(proxy.up());
    TempDir dir;
    const std::vector<std::string> args = {"--database", proxy.Conninfo(db.name()), "--retry", "1"};
    {
        Running counter(dir.path, args);
        ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
        counter.Send("5\n");
        ASSERT_TRUE(counter.Expect(kMenu + Listing(kTwo, kPickLabel))) << counter.Seen();
        ASSERT_TRUE(proxy.Command("blackhole"));
        ASSERT_TRUE(proxy.Command("refuse"));
        counter.Send("2\nДругой Китай Vitek VT 2001\n");
        ASSERT_TRUE(counter.Until([](const std::string& s) { return s.find(kKeptAtCounter) != std::string::npos; },
                                  60000))
            << counter.Seen();
        counter.Kill(SIGKILL);
        counter.Wait();
    }
    ASSERT_TRUE(Query(db.conn(), "SELECT 1 FROM journal WHERE kind = 'edit'").empty()) << "the server saw the edit";

    const std::string id = Value(db.conn(), "SELECT id FROM texnika ORDER BY id OFFSET 1 LIMIT 1");
    Query(db.conn(), "DELETE FROM texnika WHERE id = $1::bigint RETURNING id", {id});
    Query(db.conn(),
          "INSERT INTO texnika (id, name, country, year, marka, model, count_rent) OVERRIDING SYSTEM VALUE "
          "VALUES ($1::bigint, 'Новый', 'Страна', 2020, 'Марка', 'Модель', 4) RETURNING id",
          {id});
    const std::vector<Rec> after = {kTwo[0], {"Новый", "Страна", 2020, "Марка", "Модель", 4}};
    ASSERT_EQ(after, Recs(db.Rows()));

    ASSERT_TRUE(proxy.Command("forward"));
    ASSERT_TRUE(proxy.Command("reset"));
    RunResult r = RunProkat(dir.path, "2\n\n", WithArgs(proxy.Conninfo(db.name())));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("Не выполнено изменение, сохранённое на этом рабочем месте (изменение записи: Другой, "
                         "Vitek, VT): запись удалена или изменена на другом рабочем месте"))
        << r.out;
    EXPECT_EQ(after, Recs(db.Rows()));
    EXPECT_TRUE(Query(db.conn(), "SELECT 1 FROM journal WHERE kind = 'edit'").empty());
    EXPECT_TRUE(KeptFiles(dir).empty());
}

}  // namespace
