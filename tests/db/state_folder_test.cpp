// The files a counter keeps in its state folder: the kept changes read
// as far as they are whole, what is damaged kept aside and told and never
// sent; a folder or a file another user could have written never used;
// every file the user's alone; and the half-written copies of a program
// that was killed removed at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "dbtest.h"
#include "proxy.h"

namespace {

namespace fs = std::filesystem;

// The layout of a file of kept changes, version 3: a 32-byte header, then
// 232 bytes a change (its 128-byte image, whose count is at 20, an edit's
// record as listed, and its checksum).
constexpr size_t kHead = 32, kEntry = 232;

// Whether name is that of a temporary copy of a listing: listing-, 16 hex
// digits, a dot and 8 small letters.
bool TemporaryCopy(const std::string& name) {
    if (!name.starts_with("listing-") || name.size() != 8 + 16 + 1 + 8 || name[24] != '.') return false;
    for (size_t i = 8; i < 24; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    for (size_t i = 25; i < name.size(); ++i)
        if (name[i] < 'a' || name[i] > 'z') return false;
    return true;
}

std::vector<std::string> TemporaryCopies(const std::string& folder) {
    std::vector<std::string> found;
    for (const std::string& name : List(folder))
        if (TemporaryCopy(name)) found.push_back(name);
    return found;
}

// A counter with three rentals kept while its server could not be
// reached (5 and 7 of the first record, 11 of the second), in a file the
// program wrote itself; the proxy forwards again.
struct ThreeKept {
    FreshDb db;
    FaultProxy proxy;
    TempDir dir;
    std::string file;   // the kept changes' file
    std::string bytes;  // as the program wrote it
    bool ok = false;

    ThreeKept() {
        if (!Prepare(db, kTwo) || !proxy.up()) return;
        if (RunProkat(dir.path, "2\n\n", WithArgs(proxy.Conninfo(db.name()))).status != 0) return;
        if (!proxy.Command("refuse")) return;
        RunResult r = RunProkat(dir.path, "3 1 5\n3 1 7\n3 2 11\n", WithArgs(proxy.Conninfo(db.name())));
        if (r.status != 0 || Count(r.out, kKeptAtCounter) != 3) {
            ADD_FAILURE() << r.out;
            return;
        }
        file = KeptFile(dir, db);
        bytes = ReadFile(file);
        ok = bytes.size() == kHead + 3 * kEntry && bytes.compare(0, 16, "prokat pending 3") == 0 &&
             proxy.Command("forward");
    }
    std::string Conninfo() { return proxy.Conninfo(db.name()); }
};

TEST(StateFolder, ADamagedFileOfKeptChangesIsKeptAsideAndOnlyItsWholeChangesAreSent) {
    SKIP_WITHOUT_SERVER();
    const std::string kFile = "Файл изменений, сохранённых на этом рабочем месте для отправки на сервер (";
    const struct {
        const char* what;
        std::function<void(std::string&, const std::string&)> damage;
        int32_t first, second;  // the records' counts after the send
        size_t sent;
        std::string said;  // after the file's name; empty: nothing said
    } cases[] = {
        {"a bit flipped in the second rental's count (7 becomes 23)",
         [](std::string& b, const std::string&) { b[kHead + kEntry + 20] ^= 0x10; }, 3 + 5, -2 + 11, 2,
         "повреждён: не передаются изменения № 2 (1 из 3); целые изменения (2) передаются"},
        {"a bit flipped in the third one's checksum",
         [](std::string& b, const std::string&) { b[kHead + 3 * kEntry - 6] ^= 0x01; }, 3 + 12, -2, 2,
         "повреждён: не передаются изменения № 3 (1 из 3); целые изменения (2) передаются"},
        {"cut short in the third",
         [](std::string& b, const std::string&) { b.resize(kHead + 2 * kEntry + 50); }, 3 + 12, -2, 2,
         "повреждён: не передаются изменения № 3 (1 из 3); целые изменения (2) передаются"},
        {"cut short after the first",
         [](std::string& b, const std::string&) { b.resize(kHead + kEntry); }, 3 + 5, -2, 1,
         "повреждён: в нём недостаёт изменений: 2; целые изменения (1) передаются"},
        {"a data file in its place",
         [](std::string& b, const std::string&) { b = Images(kTwo); }, 3, -2, 0,
         "повреждён или записан другой программой: ни одно изменение из него не передаётся"},
        {"grown to 200 GB, sparse",
         [](std::string&, const std::string& path) { fs::resize_file(path, uintmax_t{200} << 30); }, 3, -2, 0,
         "слишком велик (214748364800 байт) и не прочитан: ни одно изменение из него не передаётся"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ThreeKept k;
        ASSERT_TRUE(k.ok);
        std::string damaged = k.bytes;
        c.damage(damaged, k.file);
        if (damaged != k.bytes) WriteFile(k.file, damaged);
        const uintmax_t size = fs::file_size(k.file);

        RunResult r = RunProkat(k.dir.path, "", WithArgs(k.Conninfo()));
        EXPECT_EQ(0, r.status) << r.out;
        const std::string aside = k.file + ".damaged-1";
        // The paths as the program names them: under Wine, Windows' own.
        const std::string file = UnderWine() ? kAny : k.file, named = UnderWine() ? kAny : aside;
        EXPECT_TRUE(Fits(r.out, {kMenu + kFile, file, "), " + c.said + "; файл сохранён для проверки как ", named,
                                 "\n" + (c.sent ? kSentFromCounter(c.sent) : "")}))
            << r.out;
        // Sent as it was kept, or not at all: never altered.
        EXPECT_EQ(WithCount(WithCount(kTwo, 0, c.first), 1, c.second), Recs(k.db.Rows()));
        EXPECT_EQ(std::to_string(c.sent), Value(k.db.conn(), "SELECT count(*) FROM journal"));
        EXPECT_EQ("0", Value(k.db.conn(), "SELECT count(*) FROM journal WHERE quantity NOT IN (5, 7, 11)"));
        // The file as it was, for the shop to look at; nothing left to send.
        ASSERT_TRUE(Exists(aside));
        EXPECT_EQ(size, fs::file_size(aside));
        if (size < (1u << 20)) {
            EXPECT_EQ(damaged, ReadFile(aside));
        }
        EXPECT_FALSE(Exists(k.file));
        // The next start says nothing more of it, and sends nothing again.
        r = RunProkat(k.dir.path, "", WithArgs(k.Conninfo()));
        EXPECT_EQ(kMenu, r.out);
        EXPECT_EQ(std::to_string(c.sent), Value(k.db.conn(), "SELECT count(*) FROM journal"));
        EXPECT_TRUE(Exists(aside));
    }
}

// The change id of the entry at pos of a file of kept changes, as the
// journal writes it.
std::string EntryId(const std::string& bytes, size_t pos) {
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        unsigned char b = static_cast<unsigned char>(bytes[kHead + pos * kEntry + i]);
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return id;
}

TEST(StateFolder, NoCutAndNoFlippedBitOfTheFileSendsAChangeAltered) {
    // The file cut at every byte, then a bit flipped in every byte of the
    // second change in turn, each given to a start of the program that
    // reaches the server: it never fails, every start names the damage,
    // and the journal holds only the changes as they were kept, each once.
    SKIP_WITHOUT_SERVER();
    if (UnderWine()) GTEST_SKIP() << "a thousand starts under Wine take too long";
    ThreeKept k;
    ASSERT_TRUE(k.ok);
    const std::string id[3] = {EntryId(k.bytes, 0), EntryId(k.bytes, 1), EntryId(k.bytes, 2)};
    std::vector<std::string> files;
    for (size_t size = 0; size < k.bytes.size(); ++size) files.push_back(k.bytes.substr(0, size));
    for (size_t i = 0; i < kEntry; ++i) {
        std::string b = k.bytes;
        b[kHead + kEntry + i] ^= static_cast<char>(1 << (i % 8));
        files.push_back(b);
    }
    size_t told = 0;
    for (size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(f);
        WriteFile(k.file, files[f]);
        RunResult r = RunProkat(k.dir.path, "", WithArgs(k.Conninfo()));
        ASSERT_EQ(0, r.status) << r.out;
        told += r.out.find("Файл изменений, сохранённых на этом рабочем месте для отправки на сервер (") !=
                std::string::npos;
        ASSERT_FALSE(Exists(k.file)) << r.out;
        for (const Row& row : Query(k.db.conn(), "SELECT change::text, quantity::text FROM journal")) {
            ASSERT_TRUE((row[0] == id[0] && row[1] == "5") || (row[0] == id[1] && row[1] == "7") ||
                        (row[0] == id[2] && row[1] == "11"))
                << row[0] << " " << row[1];
        }
    }
    EXPECT_EQ(files.size(), told);
    // Every change was whole in some file: each is made, once.
    EXPECT_EQ("3", Value(k.db.conn(), "SELECT count(*) FROM journal"));
    EXPECT_EQ(WithCount(WithCount(kTwo, 0, 3 + 12), 1, -2 + 11), Recs(k.db.Rows()));
    std::cout << files.size() << " damaged files, each named and none sent altered\n";
}

TEST(StateFolder, AFileOfTheEarlierVersionIsReadOnceAndWrittenInThisOne) {
    SKIP_WITHOUT_SERVER();
    ThreeKept k;
    ASSERT_TRUE(k.ok);
    std::string v1 = "prokat pending 1";
    for (size_t i = 0; i < 3; ++i) v1 += k.bytes.substr(kHead + i * kEntry, 128);
    WriteFile(k.file, v1);
    // Started without the server, it reads the file, and keeps it in this
    // version: the same changes, with their checksums.
    ASSERT_TRUE(k.proxy.Command("refuse"));
    RunResult r = RunProkat(k.dir.path, "", WithArgs(k.Conninfo()));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(k.bytes, ReadFile(k.file));
    ASSERT_TRUE(k.proxy.Command("forward"));
    r = RunProkat(k.dir.path, "", WithArgs(k.Conninfo()));
    EXPECT_EQ(kMenu + kSentFromCounter(3), r.out);
    EXPECT_EQ(WithCount(WithCount(kTwo, 0, 3 + 12), 1, -2 + 11), Recs(k.db.Rows()));
    EXPECT_EQ("3", Value(k.db.conn(), "SELECT count(*) FROM journal"));
    EXPECT_FALSE(Exists(k.file));
    EXPECT_FALSE(Exists(k.file + ".damaged-1")) << "a whole file is not kept aside";
}

TEST(StateFolder, AFolderOrAFileAnotherUserCouldHaveWrittenIsNotUsed) {
    // Changes planted where another user may write, or in a file another
    // user owns, are this user's in nobody's eyes: not one is sent, the
    // words say why, and the program works online without keeping any.
    SKIP_WITHOUT_SERVER();
    if (UnderWine()) GTEST_SKIP() << "the state folder is %LOCALAPPDATA% on Windows";
    const bool root = geteuid() == 0;
    const struct {
        const char* what;
        bool needsRoot;
        std::function<std::string(const std::string& folder, const std::string& file)> plant;  // the words
    } cases[] = {
        {"a folder that others may write", false,
         [](const std::string& folder, const std::string&) {
             EXPECT_EQ(0, chmod(folder.c_str(), 0777));
             return "в папку " + folder + " могут писать другие пользователи (права 0777)";
         }},
        {"a folder whose group may write it", false,
         [](const std::string& folder, const std::string&) {
             EXPECT_EQ(0, chmod(folder.c_str(), 0770));
             return "в папку " + folder + " могут писать другие пользователи (права 0770)";
         }},
        {"a folder of another user's", true,
         [](const std::string& folder, const std::string& file) {
             EXPECT_EQ(0, chown(folder.c_str(), 65534, 65534));
             EXPECT_EQ(0, chown(file.c_str(), 65534, 65534));
             return "папка " + folder + " принадлежит другому пользователю (nobody)";
         }},
        {"a file of another user's in the user's folder", true,
         [](const std::string&, const std::string& file) {
             EXPECT_EQ(0, chown(file.c_str(), 65534, 65534));
             return "файл " + file + " принадлежит другому пользователю (nobody)";
         }},
        {"a file that others may write", false,
         [](const std::string&, const std::string& file) {
             EXPECT_EQ(0, chmod(file.c_str(), 0666));
             return "в файл " + file + " могут писать другие пользователи (права 0666)";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) continue;  // only root can give a file away
        ThreeKept k;
        ASSERT_TRUE(k.ok);
        const std::string folder = StateFolderOf(k.dir);
        std::string words = c.plant(folder, k.file);

        // Online: nothing sent, the words shown, and a rental is made on
        // the server as usual. One that would have to be kept, the link
        // cut after its listing, is refused with the reason.
        std::vector<std::string> args = Args(k.Conninfo());
        args.insert(args.end(), {"--retry", "1"});
        Running counter(k.dir.path, args);
        const std::string told =
            "Изменения на этом рабочем месте не сохраняются и сохранённые раньше не передаются: " + words + "\n";
        ASSERT_TRUE(counter.Expect(kMenu + told)) << counter.Seen();
        counter.Send("3 1 1\n");
        ASSERT_TRUE(counter.Until([&](const std::string& s) { return Count(s, kMenu) == 2; }, 20000))
            << counter.Seen();
        size_t from = counter.Seen().size();
        counter.Send("3\n");
        ASSERT_TRUE(counter.Until([&](const std::string& s) { return s.find(kRentPrompt, from) != std::string::npos; },
                                  20000))
            << counter.Seen();
        ASSERT_TRUE(k.proxy.Command("refuse"));
        ASSERT_TRUE(k.proxy.Command("reset"));
        counter.Send("1 1\n");
        ASSERT_TRUE(counter.Until([&](const std::string& s) { return Count(s, kMenu) == 3; }, 20000))
            << counter.Seen();
        // Whether the statement went out before the link broke or not, the
        // reason is the folder's.
        const std::string said = counter.Seen().substr(from);
        EXPECT_NE(std::string::npos,
                  said.find("; изменение не удалось сохранить на этом рабочем месте для отправки (" + words + ")\n"))
            << said;
        EXPECT_EQ(std::string::npos, said.find(kKeptAtCounter)) << said;
        EXPECT_EQ(0, counter.Wait());
        ASSERT_TRUE(k.proxy.Command("forward"));
        EXPECT_EQ(WithCount(kTwo, 0, 4), Recs(k.db.Rows()));
        EXPECT_EQ((std::vector<Row>{{"rent", "1"}}), Query(k.db.conn(), "SELECT kind, quantity FROM journal"));
        EXPECT_EQ(k.bytes, ReadFile(k.file)) << "the planted file is touched";

        // Without the server, the copy in that folder is not used either.
        ASSERT_TRUE(k.proxy.Command("refuse"));
        RunResult r = RunProkat(k.dir.path, "", WithArgs(k.Conninfo()));
        EXPECT_EQ(1, r.status);
        EXPECT_TRUE(Fits(r.out, {"Не удалось подключиться к базе данных (", kAny,
                                 "\nРабота без связи невозможна: файлы этого рабочего места не используются: " + words +
                                     "\n"}))
            << r.out;
        EXPECT_EQ("1", Value(k.db.conn(), "SELECT count(*) FROM journal"));
        EXPECT_EQ(k.bytes, ReadFile(k.file));
        // Put right, the changes kept are the user's again and are sent.
        ASSERT_EQ(0, chown(folder.c_str(), geteuid(), getegid()));
        ASSERT_EQ(0, chown(k.file.c_str(), geteuid(), getegid()));
        ASSERT_EQ(0, chmod(folder.c_str(), 0700));
        ASSERT_EQ(0, chmod(k.file.c_str(), 0600));
        ASSERT_TRUE(k.proxy.Command("forward"));
        r = RunProkat(k.dir.path, "", WithArgs(k.Conninfo()));
        EXPECT_EQ(kMenu + kSentFromCounter(3), r.out);
    }
}

TEST(StateFolder, EveryFileIsTheUsersAloneWhateverTheUmask) {
    SKIP_WITHOUT_SERVER();
    if (UnderWine()) GTEST_SKIP() << "the state folder is %LOCALAPPDATA% on Windows";
    mode_t was = umask(0);
    // A listing copied, then a rental kept without the server: the copy,
    // the kept changes, their lock and the lock of the work without it.
    ThreeKept k;
    umask(was);
    ASSERT_TRUE(k.ok);
    const std::string folder = StateFolderOf(k.dir);
    struct stat st;
    for (const std::string& path : {k.dir.path + "/.state", folder}) {
        ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
        EXPECT_EQ(0700u, st.st_mode & 07777) << path;
    }
    std::vector<std::string> names = List(folder);
    EXPECT_EQ(4u, names.size());
    for (const std::string& name : names) {
        ASSERT_EQ(0, stat((folder + "/" + name).c_str(), &st)) << name;
        EXPECT_EQ(0600u, st.st_mode & 07777) << name;
    }
}

TEST(StateFolder, CopiesHalfWrittenByAProgramThatWasKilledAreRemovedAtTheNextStart) {
    SKIP_WITHOUT_SERVER();
    if (UnderWine()) GTEST_SKIP() << "the state folder of Wine is shared by all tests";
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    // Enough records that the copy takes a while to write.
    Query(db.conn(),
          "INSERT INTO texnika (name, country, year, marka, model, count_rent) "
          "SELECT 'Холодильник' || g, 'Россия', 2000 + g % 25, 'Атлант', 'ХМ-' || g, g % 7 "
          "FROM generate_series(1, 300000) g");
    TempDir dir;
    const std::string folder = StateFolderOf(dir);
    // Files beside it that are no leftovers of the program's.
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const std::vector<std::string> others = {"listing-0123456789abcdef.notes", "listing-0123456789abcdef.ABCDEFGH",
                                             "notes.qwertyui", "listing-0123456789abcdef.abcdefg"};
    for (const std::string& name : others) WriteFile(folder + "/" + name, "the shop's own");

    std::string left;
    for (int tries = 0; tries < 10 && left.empty(); ++tries) {
        Running counter(dir.path, Args(db.conninfo()));
        ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
        counter.Send("2\n");
        // Killed as soon as the copy is being written.
        for (int waited = 0; waited < 20000 && TemporaryCopies(folder).empty(); ++waited) usleep(500);
        counter.Kill(SIGKILL);
        counter.Wait();
        std::vector<std::string> found = TemporaryCopies(folder);
        if (!found.empty()) left = found[0];
    }
    ASSERT_FALSE(left.empty()) << "the copy was never caught while it was written";
    std::cout << "left behind: " << left << ", " << fs::file_size(folder + "/" + left) << " bytes\n";

    RunResult r = RunProkat(dir.path, "", WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(TemporaryCopies(folder).empty());
    for (const std::string& name : others) EXPECT_EQ("the shop's own", ReadFile(folder + "/" + name)) << name;
}

}  // namespace
