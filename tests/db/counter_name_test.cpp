// The counter's name goes into the server's UTF-8 text and onto the
// terminals that show the journal: one that is not valid there, or that
// holds control characters, stops the start before anything is sent,
// whether it came from the option, the variable or the machine's name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dbtest.h"

namespace {

TEST(CounterName, ANameThatIsNotCleanTextIsRefusedBeforeAnythingIsSent) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    unsetenv("PROKAT_COUNTER");
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string said;
        bool posix;  // Wine makes wide characters of a stray byte before the program sees it
    } cases[] = {
        {{"--counter", "K\xff"}, {}, "prokat: --counter: имя рабочего места не в кодировке терминала (UTF-8)\n", true},
        {{"--counter", "K\x1b]0;pwned\x07"}, {}, "prokat: --counter: в имени рабочего места есть управляющие символы\n",
         false},
        {{}, {"PROKAT_COUNTER=Касса\r1"}, "prokat: PROKAT_COUNTER: в имени рабочего места есть управляющие символы\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        if (c.posix && UnderWine()) continue;
        TempDir dir;
        RunOptions opt = WithArgs(db.conninfo());
        opt.args.insert(opt.args.end(), c.args.begin(), c.args.end());
        opt.env = c.env;
        opt.bytes = true;
        RunResult r = RunProkat(dir.path, "3 1 1\n", opt);
        EXPECT_EQ(2, r.status);
        // The usage lines follow, as for any wrong command line.
        EXPECT_EQ(c.said, r.out.substr(0, c.said.size()));
        EXPECT_EQ(0u, r.out.find("Использование: prokat", c.said.size()) - c.said.size()) << r.out;
        EXPECT_EQ("0", Value(db.conn(), "SELECT count(*) FROM journal"));
    }
}

TEST(CounterName, PosixAHostNameWithControlCharactersIsRefusedWithTheOptionToGive) {
    SKIP_WITHOUT_SERVER();
    if (geteuid() != 0) GTEST_SKIP() << "only root can give the program a host name of its own";
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    unsetenv("PROKAT_COUNTER");
    TempDir dir;
    // A machine of its own (a UTS namespace), named with an escape.
    RunOptions opt = WithArgs(db.conninfo());
    opt.wrapper = {"unshare", "--uts", "sh", "-c", "printf 'K\\033[2J' > /proc/sys/kernel/hostname && exec \"$@\"", "sh"};
    RunResult r = RunProkat(dir.path, "3 1 1\n", opt);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Имя компьютера не годится для имени рабочего места: в имени рабочего места есть управляющие символы; "
              "задайте имя параметром --counter или переменной PROKAT_COUNTER\n",
              r.out);
    EXPECT_EQ("0", Value(db.conn(), "SELECT count(*) FROM journal"));
    // Named by the option, the same machine works.
    opt.args.insert(opt.args.end(), {"--counter", "Касса 1"});
    r = RunProkat(dir.path, "3 1 1\n", opt);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ((std::vector<Row>{{"Касса 1"}}), Query(db.conn(), "SELECT counter FROM journal"));
}

}  // namespace
