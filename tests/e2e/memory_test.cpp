// Memory that cannot be had, under an address-space limit: at start-up
// for the data file's records, and for one more record at the add
// command. The operator is told in Russian, the program stops with a
// non-zero status and the data file is left as it was.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "robust_util.h"
#include "screens.h"

namespace {

constexpr rlim_t kMiB = rlim_t{1} << 20;

// As many records as fill 16 MiB exactly, with no room for one more: the
// list takes its memory in whole 2 MiB pieces.
std::string FullFile() {
    const size_t records = (16 << 20) / 96;
    std::string file;
    file.reserve(records * 96);
    const std::string two = robust::Fixture();
    while (file.size() + 96 <= records * 96) file += two.substr(file.size() / 96 % 2 * 96, 96);
    return file;
}

TEST(PosixMemory, RunningOutIsToldAndTheDataFileKept) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit and the address sanitizer do not mix";
#endif
    const std::string file = FullFile();
    const struct {
        const char* what;
        rlim_t limit;
        std::string input;
        std::string message;
    } cases[] = {
        // Start-up itself, with the database client's libraries mapped,
        // takes about 14 MiB; the records do not fit beside it.
        {"load", 22 * kMiB, "2\n",
         "Не удалось прочитать файл данных texnika.txt: он не помещается в память компьютера\n"},
        // The records fit, a list twice their size beside them does not.
        {"add", 46 * kMiB, "1 Utyug China Philips GC1 2020\n2\n",
         "Не хватает памяти для новой записи: запись не добавлена, файл данных не изменён\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FileState before = WriteBackdated(dir / "texnika.txt", file);
        RunOptions opt;
        opt.memoryLimit = c.limit;
        RunResult r = RunProkat(dir.path, c.input, opt);
        EXPECT_EQ(1, r.status) << r.out.substr(0, 2000);
        // The message is the last thing on the screen: the program went no
        // further, and no library's text of its own follows.
        ASSERT_GE(r.out.size(), c.message.size());
        EXPECT_EQ(c.message, r.out.substr(r.out.size() - c.message.size()));
        EXPECT_EQ(std::string::npos, r.out.find("Список имеющейся техники: "));
        EXPECT_TRUE(before == StateOf(dir / "texnika.txt")) << "the data file was touched";
        EXPECT_EQ(kDataFiles, List(dir.path));
    }
}

}  // namespace
