// One running copy per data file: a second copy is refused and touches
// nothing, the first goes on and saves, and a killed copy leaves no lock
// behind.
#include <gtest/gtest.h>
#include <time.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "robust_util.h"

namespace {

// Waits until the file holds bytes; false after timeoutMs.
bool AwaitFile(const std::string& path, const std::string& bytes, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (ReadFile(path) == bytes) return true;
        timespec ts{0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return ReadFile(path) == bytes;
}

TEST(SecondCopy, IsRefusedWhileTheFirstRunsWhichThenSaves) {
    const std::string refused = "Файл данных texnika.txt уже используется другой копией программы\n";
    const std::vector<std::string> files = {"texnika.txt", "texnika.txt.lock"};
    TempDir dir;
    const std::string before = robust::Fixture();
    WriteFile(dir / "texnika.txt", before);

    Running first(dir.path);
    ASSERT_TRUE(first.Expect(kMenu)) << first.Seen();

    for (const std::string& input : {std::string("3 1 5\n"), std::string("4 1\n"),
                                     std::string("1 A B C D 2000\n")}) {
        SCOPED_TRACE(robust::Escaped(input));
        RunResult second = RunProkat(dir.path, input);
        EXPECT_NE(0, second.status);
        EXPECT_NE(-1, second.status);
        EXPECT_EQ(refused, second.out);
        EXPECT_EQ(before, ReadFile(dir / "texnika.txt"));
        EXPECT_EQ(files, List(dir.path));
    }

    // Refused before loading: a data file gone meanwhile is not created.
    ASSERT_EQ(0, rename((dir / "texnika.txt").c_str(), (dir / "aside").c_str()));
    RunResult second = RunProkat(dir.path, "");
    EXPECT_NE(0, second.status);
    EXPECT_EQ(refused, second.out);
    EXPECT_EQ((std::vector<std::string>{"aside", "texnika.txt.lock"}), List(dir.path));
    ASSERT_EQ(0, rename((dir / "aside").c_str(), (dir / "texnika.txt").c_str()));

    // The first copy has noticed nothing: it rents and its save lands.
    first.Send("3 1 5\n");
    ASSERT_TRUE(first.Expect("Введите количество арендованной техники: \n" + kMenu)) << first.Seen();
    const std::string after = robust::WithCount(before, 0, 8);
    EXPECT_TRUE(AwaitFile(dir / "texnika.txt", after, 5000));

    // Killed, it holds nothing: the next copy starts and sees the rental.
    first.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, first.Wait());
    RunResult next = RunProkat(dir.path, "3 2 1\n");
    EXPECT_EQ(0, next.status) << next.out;
    EXPECT_EQ(robust::WithCount(after, 1, -1), ReadFile(dir / "texnika.txt"));
    EXPECT_EQ(files, List(dir.path));
}

}  // namespace
