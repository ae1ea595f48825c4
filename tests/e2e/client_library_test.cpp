// The database client library on POSIX: libpq is loaded only when a
// database is named, so that the data file's mode starts without it and
// the libraries it needs; one that cannot be loaded is told, with the
// system's reason, and the program stops.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "robust_util.h"
#include "screens.h"

namespace {

const std::vector<std::string> kNoServer = {"--database", "host=127.0.0.1 port=1 dbname=prokat"};
const std::string kConnectFailed = "Не удалось подключиться к базе данных (сервер 127.0.0.1, порт 1";

// Whether the run of args opened libpq, as strace saw it.
bool OpensLibpq(const std::string& strace, const std::vector<std::string>& args, RunResult& r) {
    TempDir dir, traces;
    RunOptions opt;
    opt.args = args;
    opt.env = {"ASAN_OPTIONS=detect_leaks=0"};  // LeakSanitizer cannot work under ptrace
    opt.wrapper = {strace, "-f", "-qq", "-o", traces / "trace", "-e", "trace=open,openat"};
    r = RunProkat(dir.path, "", opt);
    return ReadFile(traces / "trace").find("libpq.so") != std::string::npos;
}

TEST(PosixClientLibrary, OnlyTheDatabaseModeLoadsIt) {
    std::string strace = robust::InPath("strace");
    ASSERT_FALSE(strace.empty()) << "strace is not installed; this test needs it";
    RunResult r;
    EXPECT_FALSE(OpensLibpq(strace, {}, r)) << "the data file's mode";
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(kLost + kMenu, r.out);
    for (const char* option : {"--help", "--version"}) {
        EXPECT_FALSE(OpensLibpq(strace, {option}, r)) << option;
        EXPECT_EQ(0, r.status) << option << ": " << r.out;
    }
    EXPECT_TRUE(OpensLibpq(strace, kNoServer, r)) << "the database mode";
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_EQ(0u, r.out.find(kConnectFailed)) << r.out;
}

TEST(PosixClientLibrary, OneThatDoesNotLoadIsToldAndTheProgramStops) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can put another file in the library's place here";
    std::string unshare = robust::InPath("unshare");
    if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
    // The system's libpq, as this test was linked with it.
    Dl_info info{};
    ASSERT_NE(0, dladdr(reinterpret_cast<void*>(&PQlibVersion), &info));
    ASSERT_NE(nullptr, info.dli_fname);
    // In a mount namespace of the program's own, an empty file stands
    // where libpq is: the file mode works on, the database mode is told.
    RunOptions opt;
    opt.wrapper = {unshare, "--mount", "--propagation", "private", "sh", "-c",
                   "mount --bind /dev/null \"$0\" && exec \"$@\"", info.dli_fname};
    TempDir dir;
    RunResult r = RunProkat(dir.path, "", opt);
    if (r.status != 0 && r.out.find("mount") != std::string::npos)
        GTEST_SKIP() << "no mount namespace here:\n" << r.out;
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(kLost + kMenu, r.out);

    opt.args = kNoServer;
    r = RunProkat(dir.path, "", opt);
    EXPECT_EQ(1, r.status) << r.out;
    const std::string told = "Не удалось загрузить библиотеку libpq.so.5, нужную для работы с базой "
                             "данных (установите пакет libpq5): ";
    EXPECT_EQ(0u, r.out.find(told)) << r.out;
    // Then the dynamic linker's own words, on the same line.
    EXPECT_NE(std::string::npos, r.out.find("libpq.so.5", told.size())) << r.out;
    EXPECT_EQ('\n', r.out.back()) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find(kMenu)) << r.out;
}

}  // namespace
