// The kept changes' files as only POSIX tells them apart: their modes
// and owners.
#include "server/pending.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "os/system.h"
#include "folder.h"

namespace {

namespace fs = std::filesystem;

TEST(Pending, TheFilesAreTheUsersAloneWhateverTheUmask) {
    Folder dir;
    const std::string path = dir / "pending-x";
    // With the umask at zero, the process hides no mode bits from new files, so any mode of 0600
    // seen below must come from the save and the lock themselves.
    mode_t was = umask(0);
    Pending p;
    ASSERT_TRUE(NewId(p.id));
    p.kind = Kind::Rent;
    p.record = 1;
    p.count = 2;
    ASSERT_EQ(0, SavePending(path, {p}));
    intptr_t lock = 0;
    int locked = LockPending(path, lock);
    // The umask is put back before the first ASSERT that follows it, because a failing ASSERT
    // returns from the test and would leave the umask at zero.
    umask(was);
    ASSERT_EQ(0, locked);
    UnlockPending(lock);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(0, stat((path + ".lock").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // One that others may write is not read.
    ASSERT_EQ(0, chmod(path.c_str(), 0622));
    std::vector<Pending> read;
    Damage d;
    // With 0622, group and others may write, so the file is refused outright rather than read with
    // damage.
    EXPECT_EQ(kNotPrivate, LoadPending(path, read, &d));
    EXPECT_TRUE(read.empty());
    // A lock file of this user's that others may write is made private.
    ASSERT_EQ(0, chmod((path + ".lock").c_str(), 0666));
    // The lock file is this user's own, so it is locked and its mode brought back to 0600 rather
    // than refused.
    ASSERT_EQ(0, LockPending(path, lock));
    UnlockPending(lock);
    ASSERT_EQ(0, stat((path + ".lock").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST(Pending, AFileOfAnotherUsersIsNotRead) {
    // Giving a file to another owner with chown needs root.
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    Folder dir;
    const std::string path = dir / "pending-x";
    Pending p;
    ASSERT_TRUE(NewId(p.id));
    p.kind = Kind::Delete;
    p.record = 6;
    ASSERT_EQ(0, SavePending(path, {p}));
    ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
    std::vector<Pending> read;
    Damage d;
    EXPECT_EQ(kNotPrivate, LoadPending(path, read, &d));
    EXPECT_TRUE(read.empty());
    // A file of another owner's is refused, and nothing in it is counted as damage.
    EXPECT_FALSE(d.Any());
    // Nor its lock taken.
    ASSERT_EQ(0, close(creat((path + ".lock").c_str(), 0600)));
    ASSERT_EQ(0, chown((path + ".lock").c_str(), 65534, 65534));
    intptr_t lock = 0;
    EXPECT_EQ(kNotPrivate, LockPending(path, lock));
}

TEST(Pending, SavesACrashCutShortAreRemovedWhereNoCopyHoldsTheirLock) {
    Folder dir;
    const char* old = std::getenv("XDG_STATE_HOME");
    std::string was = old ? old : "";
    // The folder RemoveLeftoverSaves looks in is taken from XDG_STATE_HOME, here the test's own
    // folder with prokat inside it.
    setenv("XDG_STATE_HOME", dir.path.c_str(), 1);
    const std::string folder = dir / "prokat";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const std::string free = folder + "/pending-f1535a11-033b-4a13-b2cd-7aa23dd83b29";
    const std::string held = folder + "/pending-0b5d7c1e-3a4f-4e2b-9c8d-112233445566";
    // These are the free id's save, the held id's save, a finished file, a save not named by an
    // id, and a save named by an uppercase id.
    for (const std::string& name : {free + ".tmp", held + ".tmp", free, folder + "/pending-x.tmp",
                                    folder + "/pending-F1535A11-033B-4A13-B2CD-7AA23DD83B29.tmp"})
        ASSERT_EQ(0, close(creat(name.c_str(), 0600))) << name;
    intptr_t lock = 0;
    ASSERT_EQ(0, LockPending(held, lock));
    // Only free's .tmp goes: the held lock spares its save, and the other names are not taken for
    // leftover saves.
    EXPECT_EQ(1u, RemoveLeftoverSaves());
    UnlockPending(lock);
    EXPECT_FALSE(fs::exists(free + ".tmp"));
    for (const std::string& name : {held + ".tmp", free, folder + "/pending-x.tmp",
                                    folder + "/pending-F1535A11-033B-4A13-B2CD-7AA23DD83B29.tmp"})
        EXPECT_TRUE(fs::exists(name)) << name;
    if (old)
        setenv("XDG_STATE_HOME", was.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
}

}  // namespace
