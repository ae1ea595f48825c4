// The Windows terminal layer's tests that need a console (its modes put
// back at Ctrl+C, at an abort, at an exception that nothing catches),
// run where there is one: on Wine's console on a tmux window
// (wine_console.h). Run by ctest with pipes for its streams, as the unit
// tests are, Wine gives them no console and they skip; here they must
// run, and pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "wine_console.h"

namespace {

TEST(WindowsConsoleUnits, TheTerminalLayersConsoleTestsPassOnAConsole) {
    if (!UnderWine()) GTEST_SKIP() << "for the Windows program under Wine";
    if (DatabaseMode()) GTEST_SKIP() << "the console's own: the database adds nothing here";
    if (Shell("command -v tmux").empty()) GTEST_FAIL() << "tmux is needed to see Wine's console";
    const std::string program = Console::ProgramPath();
    const std::string units = program.substr(0, program.rfind('/')) + "/tests/unit_tests.exe";
    ASSERT_EQ(0, access(units.c_str(), R_OK)) << "the Windows unit tests are not built: " << units;
    // One console each: after the death test's children die in their
    // reads, Wine's console loses the first keys another test types.
    for (const char* test : {"WindowsSystemDeathTest.AFailureWhileTheConsoleIsHeldLeavesItsModeAsItCame",
                             "WindowsSystem.PasswordReadPutsTheEchoBackAlsoOnCtrlC"}) {
        SCOPED_TRACE(test);
        TempDir dir;
        Console c(dir.path, 0, {"--gtest_color=no", std::string("--gtest_filter=") + test}, units);
        ASSERT_TRUE(c.Shows("[status ", 60000)) << c.Screen();
        const std::string screen = c.Screen();
        EXPECT_NE(std::string::npos, screen.find("[  PASSED  ] 1 test.")) << screen;
        EXPECT_EQ(std::string::npos, screen.find("SKIPPED")) << screen;
        EXPECT_NE(std::string::npos, screen.find("[status 0]")) << screen;
    }
}

}  // namespace
