// One running copy per data file: a second copy is refused and touches
// nothing, the first goes on and saves, and a killed copy leaves no lock
// behind.
#include <gtest/gtest.h>
#include <time.h>

#include <csignal>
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

const char kMenuEnd[] = "5 Редактировать данные;";

TEST(SecondCopy, IsRefusedWhileTheFirstRunsWhichThenSaves) {
    TempDir dir;
    const std::string before = robust::Fixture();
    WriteFile(dir / "texnika.txt", before);

    Pty first(dir.path);
    ASSERT_TRUE(first.Expect(kMenuEnd)) << first.Seen();

    for (const std::string& input : {std::string("3 1 5\n"), std::string("4 1\n"),
                                     std::string("1 A B C D 2000\n")}) {
        SCOPED_TRACE(robust::Escaped(input));
        RunResult second = RunProkat(dir.path, input);
        EXPECT_NE(0, second.status);
        EXPECT_EQ("Файл данных texnika.txt уже используется другой копией программы\n", second.out);
        EXPECT_EQ(before, ReadFile(dir / "texnika.txt"));
        EXPECT_EQ((std::vector<std::string>{"texnika.txt", "texnika.txt.lock"}), List(dir.path));
    }

    // The first copy has noticed nothing: it rents and its save lands.
    first.Send("3 1 5\n");
    ASSERT_TRUE(first.Expect("Введите количество арендованной техники: ")) << first.Seen();
    const std::string after = robust::WithCount(before, 0, 8);
    EXPECT_TRUE(AwaitFile(dir / "texnika.txt", after, 5000));
    size_t mark = first.Seen().size();
    first.Send("k");  // the key wait after a rental
    bool back = false;
    for (int i = 0; i < 50 && !back; ++i) {
        first.Drain(100);
        back = first.Seen().find(kMenuEnd, mark) != std::string::npos;
    }
    EXPECT_TRUE(back) << "no menu after the key:\n" << first.Seen();

    // Killed, it holds nothing: the next copy starts and sees the rental.
    first.Kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, first.Wait());
    RunResult next = RunProkat(dir.path, "3 2 1\n");
    EXPECT_EQ(0, next.status) << next.out;
    EXPECT_EQ(robust::WithCount(after, 1, -1), ReadFile(dir / "texnika.txt"));
    EXPECT_EQ((std::vector<std::string>{"texnika.txt", "texnika.txt.lock"}), List(dir.path));
}

}  // namespace
