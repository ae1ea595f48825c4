// Answers the counter cannot hold or does not know: a listing larger than
// the memory it may have, and answers of a shape it does not know (cut by
// the fault proxy), are told in words, and the menu goes on.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "dbtest.h"
#include "proxy.h"

namespace {

constexpr rlim_t kMiB = rlim_t{1} << 20;

TEST(Answers, PosixAListingThatDoesNotFitInMemoryIsToldAndTheMenuGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit and the address sanitizer do not mix";
#endif
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    Query(db.conn(),
          "INSERT INTO texnika (name, country, year, marka, model, count_rent) "
          "SELECT 'N' || i, 'RF', 2000, 'M', 'X', 0 FROM generate_series(1, 1500000) i");
    Query(db.conn(), "ANALYZE texnika");
    TempDir dir;
    // The records take 144 MiB in memory, their ids some more: they do
    // not fit in 120 MiB beside the program and its libraries.
    RunOptions opt = WithArgs(db.conninfo(), 60000);
    opt.memoryLimit = 120 * kMiB;
    RunResult r = RunProkat(dir.path, "2\n1 Fen Kitai Vitek VT 2001\n", opt);
    EXPECT_EQ(0, r.status) << r.out.substr(0, 2000);
    const Rec fen = {"Fen", "Kitai", 2001, "Vitek", "VT", 0};
    EXPECT_EQ(kMenu + "\fСписок не получен: недостаточно памяти для списка: 1500000 записей\n" + kPressKey +
                  kMenu + kAddPrompts + kMenu,
              r.out);
    EXPECT_EQ("1500001", Value(db.conn(), "SELECT count(*) FROM texnika"));
    EXPECT_EQ((std::vector<Row>{{"add", "Fen"}}), Query(db.conn(), "SELECT kind, name FROM journal"));
}

const std::string kStrange = "сервер прислал ответ, который программа не понимает\n";

TEST(Answers, AnAnswerOfAShapeTheProgramDoesNotKnowIsToldInWords) {
    // The real server's answer with its first column alone: for a rental
    // (whether it was made is not known: it stays kept, and is sent
    // again, where the journal tells), and for the listing's first row.
    SKIP_WITHOUT_SERVER();
    const std::vector<Rec> once = WithCount(kTwo, 0, 8);
    const struct {
        const char* what;
        std::string before, trap, typed, told;
        std::vector<Rec> then;
        std::string after;  // once the next listing has been asked for
        const char* journal;
    } cases[] = {
        {"a rental", "3\n1\n", "earlier FROM", "5\n", RentDialogue(kTwo) + kStrange + kKeptAtCounter + kMenu, once,
         ListCommand(once) + "Изменения, сохранённые на этом рабочем месте, уже были сделаны на сервере раньше: 1\n",
         "1"},
        {"the listing", "", "texnika", "2\n", "\f" + kNoList + kStrange + kPressKey + kMenu, kTwo, ListCommand(kTwo), "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProxiedShop shop;
        ASSERT_TRUE(shop.Ready(kTwo));
        Running counter(shop.dir.path, shop.Args());
        ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
        counter.Send(c.before);
        if (!c.before.empty()) {
            ASSERT_TRUE(counter.Expect(RentDialogue(kTwo))) << counter.Seen();
        }
        ASSERT_TRUE(shop.proxy.Command("narrow-answer " + c.trap));
        counter.Send(c.typed);
        const std::string told = kMenu + c.told;
        ASSERT_TRUE(counter.Expect(told, 20000)) << counter.Seen();
        EXPECT_EQ("fired 1 armed 0", shop.proxy.Ask("fired"));
        counter.Send("2\n");
        EXPECT_EQ(0, counter.Wait());
        EXPECT_EQ(told + c.after, counter.Seen());
        EXPECT_EQ(c.then, Recs(shop.db.Rows()));
        EXPECT_EQ(c.journal, Value(shop.db.conn(), "SELECT count(*) FROM journal"));
        EXPECT_FALSE(Exists(KeptFile(shop.dir, shop.db)));
    }
}

}  // namespace
