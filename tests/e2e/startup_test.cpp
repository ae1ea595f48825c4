// Start-up and the main menu of the built program.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

TEST(Startup, MissingFileIsCreatedEmptyAndReported) {
    TempDir dir;
    RunResult r = RunProkat(dir.path, "");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Данные утеряны\n" + kMenu, r.out);
    ASSERT_TRUE(Exists(dir / "texnika.txt"));
    EXPECT_EQ("", ReadFile(dir / "texnika.txt"));
}

}  // namespace
