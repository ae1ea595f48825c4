/*
 * Checks the Windows file layer from os/system.h against the real disk, in a fresh temporary
 * folder per test whose name holds Cyrillic letters, so every path passes through UTF-8 to UTF-16
 * conversion. The fixture writes and reads files through the layer's own CreateNew, WriteAll,
 * OpenRead and ReadAll, while setup, teardown and several checks call Win32 directly. The layer's
 * calls return errno values, zero on success, and leave kNoFile in a handle they did not open.
 * TearDown deletes only the few names the tests use, then fails the test if the folder is not
 * empty.
 */
#include "os/system.h"

#include <cerrno>
#include <string>
#include <windows.h>

#include <gtest/gtest.h>

namespace {

// Converts in two passes: the first call, with no buffer, returns the count of wide characters,
// and the second fills a string of exactly that size. The length is given explicitly, so no
// terminator is added; an empty input yields n of 0 and an empty string.
std::wstring W(const std::string& utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

// Each test in a fresh folder with a Cyrillic name, as a shop's may be.
class WindowsDisk : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t tmp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
        // Each UTF-16 unit of the temp path becomes at most three UTF-8 bytes, hence three times
        // MAX_PATH.
        char base[MAX_PATH * 3];
        // A length of -1 converts through the terminator, so base ends in a zero byte.
        WideCharToMultiByte(CP_UTF8, 0, tmp, -1, base, sizeof base, nullptr, nullptr);
        // The process id and the test name keep parallel runs and successive tests out of each
        // other's folders.
        dir_ = std::string(base) + "prokat-Склад-" + std::to_string(GetCurrentProcessId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // CreateDirectoryW fails on an existing folder, so a leftover folder stops the test
        // instead of mixing with it.
        ASSERT_TRUE(CreateDirectoryW(W(dir_).c_str(), nullptr)) << GetLastError();
    }

    void TearDown() override {
        for (const char* name : {"texnika.txt", "texnika.txt.tmp", "texnika.txt.lock"}) {
            // DeleteFileW refuses a read-only file, so its attributes are reset first; failures
            // for names that do not exist are ignored.
            SetFileAttributesW(W(At(name)).c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(W(At(name)).c_str());
        }
        RemoveDirectoryW(W(At("folder")).c_str());
        EXPECT_TRUE(RemoveDirectoryW(W(dir_).c_str())) << "something left in " << dir_;
    }

    std::string At(const std::string& name) const { return dir_ + "\\" + name; }

    void Put(const std::string& name, const std::string& bytes) {
        Handle h;
        ASSERT_EQ(0, CreateNew(At(name), h));
        ASSERT_EQ(0, WriteAll(h, bytes.data(), bytes.size()));
        ASSERT_EQ(0, Flush(h));
        ASSERT_EQ(0, Close(h));
    }

    std::string Get(const std::string& name) {
        Handle h;
        uint64_t size = 0;
        if (OpenRead(At(name), h, size) != 0) return "(unreadable)";
        // Ten spare bytes let a ReadAll that returns more than the reported size show up in the
        // size check below.
        std::string bytes(static_cast<size_t>(size) + 10, '\0');
        size_t got = 0;
        EXPECT_EQ(0, ReadAll(h, bytes.data(), bytes.size(), got));
        EXPECT_EQ(size, got);
        EXPECT_EQ(0, Close(h));
        bytes.resize(got);
        return bytes;
    }

    std::string dir_;
};

TEST_F(WindowsDisk, OpenReadTellsWhatIsThere) {
    Put("texnika.txt", std::string(200, 'r'));
    ASSERT_TRUE(CreateDirectoryW(W(At("folder")).c_str(), nullptr));
    struct Case {
        const char* name;
        int err;
        uint64_t size;
    } cases[] = {
        {"texnika.txt", 0, 200},
        {"missing.txt", ENOENT, 0},
        {"nofolder\\texnika.txt", ENOENT, 0},
        {"folder", EISDIR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Handle and size start as junk, so the checks show that OpenRead sets both on every path:
        // size 0 and kNoFile on failure.
        Handle h = 12345;
        uint64_t size = 77;
        EXPECT_EQ(c.err, OpenRead(At(c.name), h, size));
        EXPECT_EQ(c.size, size);
        if (c.err) EXPECT_EQ(kNoFile, h);
        else EXPECT_EQ(0, Close(h));
    }
}

TEST_F(WindowsDisk, FileHeldByAnotherProgramIsBusyAndLeftAlone) {
    Put("texnika.txt", "keep");
    // As an editor or a backup program may hold it: shared with nobody.
    HANDLE other = CreateFileW(W(At("texnika.txt")).c_str(), GENERIC_READ, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, other);
    Handle h;
    uint64_t size;
    // The other handle shares nothing, so the layer's open is refused and reported as EBUSY; the
    // read after closing shows the content untouched.
    EXPECT_EQ(EBUSY, OpenRead(At("texnika.txt"), h, size));
    EXPECT_EQ(kNoFile, h);
    CloseHandle(other);
    EXPECT_EQ("keep", Get("texnika.txt"));
}

TEST_F(WindowsDisk, CreateNewTakesOnlyAFreeName) {
    Put("texnika.txt", "old");
    Handle h;
    EXPECT_EQ(EEXIST, CreateNew(At("texnika.txt"), h));
    EXPECT_EQ(kNoFile, h);
    ASSERT_TRUE(CreateDirectoryW(W(At("folder")).c_str(), nullptr));
    // An existing folder counts as a taken name too.
    EXPECT_EQ(EEXIST, CreateNew(At("folder"), h));
    EXPECT_EQ(ENOENT, CreateNew(At("nofolder\\texnika.txt"), h));
    EXPECT_EQ("old", Get("texnika.txt"));
}

TEST_F(WindowsDisk, CanWriteInTellsAFolderFromAnythingElse) {
    Put("texnika.txt", "old");
    ASSERT_TRUE(CreateDirectoryW(W(At("folder")).c_str(), nullptr));
    EXPECT_EQ(0, CanWriteIn(dir_));
    EXPECT_EQ(0, CanWriteIn(At("folder")));
    EXPECT_EQ(ENOENT, CanWriteIn(At("nofolder")));
    EXPECT_EQ(ENOTDIR, CanWriteIn(At("texnika.txt")));
}

TEST_F(WindowsDisk, ReplacePutsTheNewFileInPlace) {
    Put("texnika.txt", "old");
    Put("texnika.txt.tmp", "new");
    EXPECT_EQ(0, RenameOver(At("texnika.txt.tmp"), At("texnika.txt")));
    EXPECT_EQ("new", Get("texnika.txt"));
    // INVALID_FILE_ATTRIBUTES shows that the temporary name is gone after the rename.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(W(At("texnika.txt.tmp")).c_str()));
    // Also where nothing was before.
    Put("texnika.txt.tmp", "first");
    EXPECT_EQ(0, Remove(At("texnika.txt")));
    EXPECT_EQ(0, RenameOver(At("texnika.txt.tmp"), At("texnika.txt")));
    EXPECT_EQ("first", Get("texnika.txt"));
    EXPECT_EQ(ENOENT, Remove(At("texnika.txt.tmp")));
}

TEST_F(WindowsDisk, LookRefusesAReadOnlyFileAndKeepKeepsItHidden) {
    Meta m;
    EXPECT_EQ(0, ReadMeta(At("texnika.txt"), m));
    EXPECT_FALSE(m.exists);

    Put("texnika.txt", "old");
    ASSERT_TRUE(SetFileAttributesW(W(At("texnika.txt")).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(0, ReadMeta(At("texnika.txt"), m));
    EXPECT_TRUE(m.exists);
    EXPECT_TRUE(m.readOnly);

    // Setting only HIDDEN clears READONLY; WriteMeta then gives m to the new file, which must come
    // out hidden.
    ASSERT_TRUE(SetFileAttributesW(W(At("texnika.txt")).c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_EQ(0, ReadMeta(At("texnika.txt"), m));
    EXPECT_FALSE(m.readOnly);
    ASSERT_TRUE(CreateDirectoryW(W(At("folder")).c_str(), nullptr));
    Meta folder;
    EXPECT_EQ(EISDIR, ReadMeta(At("folder"), folder));
    Handle h;
    ASSERT_EQ(0, CreateNew(At("texnika.txt.tmp"), h));
    EXPECT_EQ(0, WriteMeta(h, m));
    EXPECT_EQ(0, Close(h));
    DWORD attrs = GetFileAttributesW(W(At("texnika.txt.tmp")).c_str());
    EXPECT_TRUE(attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_HIDDEN)) << attrs;
}

TEST_F(WindowsDisk, LockIsHeldOnceUntilItsHandleCloses) {
    Handle first, second;
    ASSERT_EQ(0, LockFile(At("texnika.txt.lock"), first));
    // While the first handle is open, a second lock on the same path is refused; closing the
    // handle frees it.
    EXPECT_EQ(EWOULDBLOCK, LockFile(At("texnika.txt.lock"), second));
    EXPECT_EQ(kNoFile, second);
    EXPECT_EQ(0, Close(first));
    ASSERT_EQ(0, LockFile(At("texnika.txt.lock"), second));
    EXPECT_EQ(0, Close(second));
    // A folder in the lock's place is no lock.
    EXPECT_EQ(EISDIR, LockFile(dir_, second));
    EXPECT_EQ(kNoFile, second);
}

TEST_F(WindowsDisk, ResolveLeavesTheNameAndFitsKnowsTheMemory) {
    std::string target;
    EXPECT_EQ(0, Resolve("texnika.txt", target));
    EXPECT_EQ("texnika.txt", target);
    EXPECT_TRUE(Fits(96u * 1000000u));
    // 2 to the power 62 bytes is far past any real memory, while 96 million bytes is expected to
    // fit.
    EXPECT_FALSE(Fits(uint64_t{1} << 62));
}

}  // namespace
