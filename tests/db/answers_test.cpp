// Answers the counter cannot hold or does not know: a listing larger than
// the memory it may have is told in words and the menu goes on.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "dbtest.h"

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
    EXPECT_EQ(kMenu + "\fСписок не получен: недостаточно памяти для списка: 1500000 записей\n" + kMenu +
                  kAddPrompts + kMenu,
              r.out);
    EXPECT_EQ("1500001", Value(db.conn(), "SELECT count(*) FROM texnika"));
    EXPECT_EQ((std::vector<Row>{{"add", "Fen"}}), Query(db.conn(), "SELECT kind, name FROM journal"));
}

}  // namespace
