// A save that cannot be written (the file size limit is below the new
// file's size): the operator is told, the data file keeps its last good
// content and no temporary file is left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "robust_util.h"

namespace {

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(FailedSave, FileKeepsLastGoodContentAndNoTemporaryFileIsLeft) {
    const std::string message = "Данные не сохранены: превышен допустимый размер файла\n";
    const struct {
        const char* what;
        std::string input;  // the command, then a listing of what the program holds
        rlim_t limit;       // below the size of the file the save would write
        size_t listed;      // records in memory after the command
        std::string shown;  // and something of them the listing shows
    } cases[] = {
        {"add", "1 Utyug China Philips GC1 2020\n", 200, 3, "Марка техники: Philips\n"},
        {"rent", "3 1 5\n", 100, 2, "Количество арендованной техники: 8\n"},
        {"delete", "4 1\n", 50, 1, "Наименование техники: Пылесос\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "texnika.txt", robust::Fixture());
        RunOptions opt;
        opt.fileSizeLimit = c.limit;

        RunResult r = RunProkat(dir.path, c.input, opt);
        EXPECT_EQ(0, r.status) << r.out;
        // The message comes right before the next menu, so that a key
        // wait on a terminal keeps it on screen.
        EXPECT_NE(std::string::npos, r.out.find(message + kMenu)) << r.out;
        EXPECT_EQ(robust::Fixture(), ReadFile(dir / "texnika.txt"));
        EXPECT_EQ((std::vector<std::string>{"texnika.txt", "texnika.txt.lock"}), List(dir.path));

        // The change stays in memory: a later save could still store it.
        RunResult shown = RunProkat(dir.path, c.input + "2\n", opt);
        size_t listing = shown.out.rfind("Список имеющейся техники: ");
        ASSERT_NE(std::string::npos, listing) << shown.out;
        std::string last = shown.out.substr(listing);
        EXPECT_EQ(c.listed, Occurrences(last, "Наименование техники: ")) << last;
        EXPECT_NE(std::string::npos, last.find(c.shown)) << last;
        EXPECT_EQ(robust::Fixture(), ReadFile(dir / "texnika.txt"));
        EXPECT_EQ((std::vector<std::string>{"texnika.txt", "texnika.txt.lock"}), List(dir.path));
    }
}

}  // namespace
