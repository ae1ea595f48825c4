// The Windows program's client library: libpq.dll is loaded only when a
// database is named, from the program's own folder or Windows' search
// path, and one that cannot be had is told with where it was looked for.
// Each test runs a copy of the program from a folder of its own, with
// the DLLs it chooses from beside the program under test (put there by
// tests/windows-client/install). For the Windows program under Wine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "screens.h"

namespace {

// The DLLs that install put beside the program under test, libpq.dll first.
std::vector<std::string> ClientDlls() {
    std::string program = ProgramFolder();
    std::vector<std::string> dlls;
    std::string list = ReadFile(program + "/client-dlls.txt");
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find('\n', at);
        if (end == std::string::npos) end = list.size();
        if (end > at) dlls.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return dlls;
}

// A folder as the Windows program names it: Wine's drive Z: is the
// whole file system.
std::string WinPath(const std::string& path) {
    std::string w = "Z:" + path;
    for (char& c : w)
        if (c == '/') c = '\\';
    return w;
}

class WindowsClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (!UnderWine()) GTEST_SKIP() << "for the Windows program under Wine";
        dlls = ClientDlls();
        if (dlls.empty())
            GTEST_SKIP() << "no client DLLs beside the program: run tests/windows-client/install "
                         << ProgramFolder();
        WriteFile(exe, ReadFile(ProgramFolder() + "/prokat.exe"));
        ASSERT_EQ(0, chmod(exe.c_str(), 0755));
    }

    // Copies the named DLLs from beside the program under test to folder.
    static void Put(const std::vector<std::string>& names, const std::string& folder) {
        for (const std::string& d : names) WriteFile(folder + "/" + d, ReadFile(ProgramFolder() + "/" + d));
    }

    // The copy, run in the working folder work with args; nothing typed.
    RunResult Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        RunOptions opt;
        opt.program = exe;
        opt.args = args;
        opt.env = env;
        return RunProkat(work.path, "", opt);
    }

    std::vector<std::string> dlls;
    TempDir bin, work;
    std::string exe = bin / "prokat.exe";
};

// Nothing listens on port 1: a program that got as far as connecting
// had its library.
const std::vector<std::string> kNoServer = {"--database", "host=127.0.0.1 port=1 dbname=prokat"};
const std::string kConnectFailed = "Не удалось подключиться к базе данных (сервер 127.0.0.1, порт 1";

TEST_F(WindowsClient, LookedForBesideTheProgramAndOnThePathButNotInTheWorkingFolder) {
    // In the working folder only: not found, and where it was looked for
    // is said; the working folder is left as it was.
    Put(dlls, work.path);
    RunResult r = Run(kNoServer);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.out.find("Не найдена библиотека libpq.dll, нужная для работы с базой данных: её нет ни в "
                             "папке программы (" + WinPath(bin.path) +
                             "), ни в папках пути поиска Windows (PATH): "))
        << r.out;
    EXPECT_FALSE(Exists(work / "texnika.txt"));

    // In a folder on PATH: loaded from there.
    TempDir path;
    Put(dlls, path.path);
    r = Run(kNoServer, {"WINEPATH=" + WinPath(path.path)});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.out.find(kConnectFailed)) << r.out;

    // Beside the program.
    Put(dlls, bin.path);
    r = Run(kNoServer);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.out.find(kConnectFailed)) << r.out;
}

TEST_F(WindowsClient, TheDataFileModeNeverLoadsIt) {
    // A libpq.dll that is no DLL at all: the file mode, --help and
    // --version work on; the database mode names the file.
    WriteFile(bin / "libpq.dll", "not a DLL\n");
    RunResult r = RunProkat(work.path, "", [&] {
        RunOptions opt;
        opt.program = exe;
        return opt;
    }());
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(0u, r.out.find(kLost + kMenu)) << r.out;
    EXPECT_EQ("", ReadFile(work / "texnika.txt"));
    for (const char* option : {"--help", "--version"}) {
        r = Run({option});
        EXPECT_EQ(0, r.status) << option << ": " << r.out;
    }
    r = Run(kNoServer);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.out.find("Не удалось загрузить библиотеку " + WinPath(bin.path) + "\\libpq.dll: ")) << r.out;
}

TEST_F(WindowsClient, ADllItNeedsThatIsMissingIsNamed) {
    // libssl-3-x64.dll is libpq.dll's own; libiconv-2.dll is needed by
    // libintl-9.dll, which libpq.dll needs.
    for (const std::string missing : {"libssl-3-x64.dll", "libiconv-2.dll"}) {
        SCOPED_TRACE(missing);
        std::vector<std::string> some;
        for (const std::string& d : dlls)
            if (d != missing) some.push_back(d);
        ASSERT_EQ(dlls.size() - 1, some.size()) << "the package has no " << missing;
        Put(some, bin.path);
        RunResult r = Run(kNoServer);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(0u, r.out.find("Не удалось загрузить библиотеку " + WinPath(bin.path) +
                                 "\\libpq.dll: не загружается нужная ей библиотека " + missing +
                                 " (DLL ищутся в папке " + WinPath(bin.path) +
                                 " и в папках пути поиска Windows): "))
            << r.out;
        for (const std::string& d : dlls) unlink((bin / d).c_str());
    }
}

}  // namespace
