// A save onto a file system that is really full: a small tmpfs, the data
// file already on it and a filler file taking the rest. The operator is
// told, the data file keeps its exact bytes, no temporary file is left,
// and once there is room again a save goes through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "robust_util.h"
#include "screens.h"

namespace {

// A tmpfs mounted on a folder for as long as this lives.
class Mounted {
public:
    Mounted(const std::string& dir, const char* options) : dir_(dir) {
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options) != 0) error_ = errno;
    }
    ~Mounted() {
        // Before the TempDir around it goes, so that its removal does not
        // walk into a live mount.
        if (error_ == 0 && umount2(dir_.c_str(), 0) != 0) umount2(dir_.c_str(), MNT_DETACH);
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    int error() const { return error_; }

private:
    std::string dir_;
    int error_ = 0;
};

struct Space {
    unsigned long block = 0;  // bytes a block
    unsigned long free = 0;   // blocks an unprivileged writer could still use
};

Space SpaceOf(const std::string& dir) {
    struct statvfs v;
    if (statvfs(dir.c_str(), &v) != 0) return {};
    return {v.f_bsize, v.f_bavail};
}

// Writes the filler file until the file system refuses, then gives back
// `spare` blocks of it.
bool Fill(const std::string& path, unsigned long spare, unsigned long block) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<char> chunk(block, 'x');
    off_t size = 0;
    for (;;) {
        ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n <= 0) break;
        size += n;
    }
    off_t keep = size - static_cast<off_t>(spare * block);
    if (keep < 0 || ftruncate(fd, keep) != 0 || fsync(fd) != 0) {
        close(fd);
        return false;
    }
    return close(fd) == 0;
}

std::string Records(size_t n) {
    std::string image = robust::Fixture();
    while (image.size() < n * 96)
        image += Record("Chainik" + std::to_string(image.size() / 96), "China", 2021, "Tefal",
                        "KO-" + std::to_string(image.size() / 96), 7);
    return image.substr(0, n * 96);
}

TEST(FullDisk, SaveFailsVisiblyAndKeepsTheOldFileThenSavesOnceThereIsRoom) {
    const std::string message = "Данные не сохранены: на диске нет места\nИзменение не записано\n";
    const struct {
        const char* what;
        size_t records;       // in the data file at the start
        unsigned long spare;  // blocks left free by the filler
    } disks[] = {
        // Not a byte free: the first write of the new file fails.
        {"full, 3 records", 3, 0},
        // One block free, the new file needs two: a write goes partly
        // through before the file system refuses the rest.
        {"one block short, 43 records", 43, 1},
    };
    const struct {
        const char* what;
        std::string input;
        std::string wait;  // the wait's words: the rental's own says nothing
    } commands[] = {
        {"rent", "3 1 5\n", ""},
        {"add", "1 A B C D 2000\n", kPressKey},
    };

    for (const auto& d : disks) {
        for (const auto& c : commands) {
            SCOPED_TRACE(std::string(d.what) + ", " + c.what);
            TempDir top;
            const std::string disk = top / "disk";
            ASSERT_EQ(0, mkdir(disk.c_str(), 0755)) << disk << ": " << std::strerror(errno);
            Mounted mounted(disk, "size=64k,mode=0755");
            if (mounted.error() == EPERM || mounted.error() == EACCES)
                GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << std::strerror(mounted.error())
                             << "); the test needs root with CAP_SYS_ADMIN";
            ASSERT_EQ(0, mounted.error()) << "mount tmpfs on " << disk << ": " << std::strerror(mounted.error());

            const std::string data = disk + "/texnika.txt";
            const std::string old = Records(d.records);
            WriteFile(data, old);
            // The lock file too, so that the filler leaves nothing it needs.
            WriteFile(disk + "/texnika.txt.lock", "");
            Space space = SpaceOf(disk);
            ASSERT_GT(space.block, 0u);
            ASSERT_TRUE(Fill(disk + "/filler", d.spare, space.block));
            space = SpaceOf(disk);
            ASSERT_EQ(d.spare, space.free);
            // The precondition of the case: neither command's new file fits.
            ASSERT_GT(old.size(), space.free * space.block);

            RunResult r = RunProkat(disk, c.input);
            EXPECT_EQ(0, r.status) << r.out;
            // Right before the menu, so a key wait keeps it on screen.
            EXPECT_NE(std::string::npos, r.out.find(message + c.wait + kMenu)) << r.out;
            EXPECT_EQ(old, ReadFile(data));
            EXPECT_EQ((std::vector<std::string>{"filler", "texnika.txt", "texnika.txt.lock"}), List(disk));

            // Room again: the same rent saves as usual.
            ASSERT_EQ(0, unlink((disk + "/filler").c_str()));
            RunResult ok = RunProkat(disk, "3 1 5\n");
            EXPECT_EQ(0, ok.status) << ok.out;
            EXPECT_EQ(std::string::npos, ok.out.find("Данные не сохранены")) << ok.out;
            EXPECT_EQ(robust::WithCount(old, 0, robust::CountOf(old, 0) + 5), ReadFile(data));
            EXPECT_EQ((std::vector<std::string>{"texnika.txt", "texnika.txt.lock"}), List(disk));
        }
    }
}

}  // namespace
