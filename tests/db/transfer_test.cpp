// A shop's data file moved into the database (--import) and the
// database's inventory written back as a data file (--export), against
// the test server. What the table holds is read through the tests' own
// conversion (testdb.h), not the program's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "dbtest.h"

namespace {

std::vector<std::string> ImportArgs(const FreshDb& db, const std::string& file) {
    return {"--database", db.conninfo(), "--import", file};
}

std::vector<std::string> ExportArgs(const FreshDb& db, const std::string& file) {
    return {"--database", db.conninfo(), "--export", file};
}

RunResult RunWith(const TempDir& dir, const std::vector<std::string>& args, int timeoutMs = 60000) {
    RunOptions opt;
    opt.args = args;
    opt.timeoutMs = timeoutMs;
    return RunProkat(dir.path, "", opt);
}

// Whether two images are the same, told by their sizes and the first
// record that differs, not by megabytes of both.
testing::AssertionResult SameImage(const std::string& want, const std::string& got) {
    if (want == got) return testing::AssertionSuccess();
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
    return testing::AssertionFailure() << "want " << want.size() << " bytes, got " << got.size()
                                       << "; they differ from record " << at / 96 + 1;
}

// Text in code page 866, as a data file holds it.
std::string Cp(const std::string& utf8) {
    std::string bytes;
    EXPECT_TRUE(ToCp866(utf8, bytes)) << utf8;
    return bytes;
}

// Bytes cycling through 1 to 255, for fields at their full width with no
// zero byte.
std::string Cycle(size_t width, int& b) {
    std::string f;
    for (size_t i = 0; i < width; ++i, b = b % 255 + 1) f += static_cast<char>(b);
    return f;
}

// A record image with bytes after each field's zero byte and in the
// filler, which no field's text holds: the database keeps none of them.
std::string WithLeftovers(const std::string& rec) {
    std::string r = rec;
    const size_t fields[4][2] = {{0, 30}, {30, 15}, {52, 25}, {77, 15}};
    for (const auto& f : fields) {
        size_t zero = r.find('\0', f[0]);
        for (size_t i = zero + 1; zero < f[0] + f[1] && i < f[0] + f[1]; ++i) r[i] = 'Z';
    }
    r[45] = r[46] = r[47] = '\x7f';
    return r;
}

// The records of a shop's file and of files from elsewhere: every width
// of every field up to the longest that leaves its zero byte, Cyrillic,
// control bytes, every byte value, negative and extreme numbers, text
// that means something to SQL.
std::string Inventory() {
    std::string image;
    int b = 1;
    for (int i = 0; i < 6; ++i) {
        std::string name = Cycle(29, b), country = Cycle(14, b), marka = Cycle(24, b), model = Cycle(14, b);
        image += Record(name, country, i - 3, marka, model, INT32_MIN + i);
    }
    for (size_t w = 0; w <= 29; ++w)
        image += Record(std::string(w, '\xa6'), std::string(w % 15, 'q'), INT32_MAX - int(w),
                        std::string(w % 25, '\x8f'), std::string(w % 15, '\x01'), -int(w));
    image += Record(Cp("Холодильник"), Cp("Россия"), 1987, Cp("Атлант"), Cp("ХМ-4010"), 3);
    image += Record("\x01\x02\x1b[2J\x7f", "\t\n\r", 0, "\x08\x07", "\x1f", 7);
    image += Record("'; DROP TABLE texnika; --", "\\N", -2024, "%_\"\\\\", "$1 ::text", 42);
    image += Record("", "", 0, "", "", 0);
    return image;
}

TEST(Transfer, ImportAndExportGiveBackTheSameRecords) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(db.made());
    const std::string clean = Inventory();
    std::string file;
    for (size_t at = 0; at < clean.size(); at += 96) file += WithLeftovers(clean.substr(at, 96));
    const size_t records = clean.size() / 96;
    TempDir dir;
    WriteFile(dir / "shop.txt", file);

    // A first start on the empty database: the tables are made, and the
    // file goes in, in its order.
    RunResult in = RunWith(dir, ImportArgs(db, "shop.txt"));
    EXPECT_EQ(0, in.status) << in.out;
    EXPECT_NE(std::string::npos, in.out.find("перенесено записей из файла shop.txt: " + std::to_string(records) + "\n"))
        << in.out;
    EXPECT_EQ(std::string::npos, in.out.find(kLost)) << in.out;
    EXPECT_EQ(clean, db.Image());
    std::vector<TableRow> rows = db.Rows();
    ASSERT_EQ(records, rows.size());
    EXPECT_EQ("Холодильник", rows[records - 4].name);
    EXPECT_EQ("'; DROP TABLE texnika; --", rows[records - 2].name);
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].id, rows[i].id);

    RunResult out = RunWith(dir, ExportArgs(db, "copy.txt"));
    EXPECT_EQ(0, out.status) << out.out;
    EXPECT_NE(std::string::npos, out.out.find("записан в файл copy.txt: записей " + std::to_string(records) + "\n"))
        << out.out;
    EXPECT_EQ(clean, ReadFile(dir / "copy.txt"));
    // Its lock file stays, as a copy of the program leaves its own.
    EXPECT_EQ((std::vector<std::string>{"copy.txt", "copy.txt.lock", "shop.txt"}), List(dir.path));

    // The copy is the program's data file as the file mode reads it.
    ASSERT_EQ(0, rename((dir / "copy.txt").c_str(), (dir / "texnika.txt").c_str()));
    RunResult fileMode = RunProkat(dir.path, "2\n", {});
    RunResult dbMode = RunProkat(dir.path, "2\n", WithArgs(db.conninfo()));
    EXPECT_EQ(fileMode.out, dbMode.out);
    EXPECT_EQ(0, fileMode.status);
}

TEST(Transfer, APieceShorterThanARecordAtTheEndIsLeftOutAndSaidSo) {
    SKIP_WITHOUT_SERVER();
    const std::string two = Record(Cp("Утюг"), Cp("Китай"), 2001, "Bosch", "TDA", 3) +
                            Record("Kettle", "Korea", 1999, "LG", "K1", -1);
    const struct {
        std::string file;
        size_t records, rest;
    } cases[] = {
        {"", 0, 0},
        {two.substr(0, 50), 0, 50},
        {two + two.substr(0, 1), 2, 1},
        {two + two.substr(0, 95), 2, 95},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.size());
        FreshDb db;
        ASSERT_TRUE(db.made());
        TempDir dir;
        WriteFile(dir / "in.txt", c.file);
        RunResult r = RunWith(dir, ImportArgs(db, "in.txt"));
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("из файла in.txt: " + std::to_string(c.records) + "\n")) << r.out;
        const std::string told = "В конце файла in.txt неполная запись (байт: " + std::to_string(c.rest) +
                                 "), она не перенесена\n";
        EXPECT_EQ(c.rest ? 1u : 0u, Count(r.out, told)) << r.out;
        EXPECT_EQ(two.substr(0, 96 * c.records), db.Image());

        RunResult out = RunWith(dir, ExportArgs(db, "out.txt"));
        EXPECT_EQ(0, out.status) << out.out;
        EXPECT_EQ(two.substr(0, 96 * c.records), ReadFile(dir / "out.txt"));
    }
}

TEST(Transfer, ImportIntoADatabaseThatHoldsRecordsIsRefused) {
    SKIP_WITHOUT_SERVER();
    const std::vector<Rec> held = {{"Пылесос", "Германия", 1999, "Bosch", "BGL3", 0},
                                   {"Утюг", "Китай", 2021, "Philips", "GC1", -1}};
    FreshDb db;
    ASSERT_TRUE(Prepare(db, held));
    TempDir dir;
    WriteFile(dir / "in.txt", Images(held) + Images(held) + Images(held));
    RunResult r = RunWith(dir, ImportArgs(db, "in.txt"));
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Файл in.txt не перенесён: в базе данных (")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(") уже есть записи (2), а переносить их можно только в пустую\n"))
        << r.out;
    EXPECT_EQ(held, Recs(db.Rows()));
}

// Two imports at once, and an import and a counter's addition at once:
// the one that comes second finds the records of the first, whole, and
// nothing is interleaved.
TEST(Transfer, WhatComesAtTheSameTimeAsAnImportWaitsForItsEnd) {
    SKIP_WITHOUT_SERVER();
    std::string file;
    for (int i = 0; i < 20000; ++i) file += Record("N" + std::to_string(i), "C", 2000, "M", "X", i);
    {
        SCOPED_TRACE("two imports");
        FreshDb db;
        ASSERT_TRUE(Prepare(db));
        TempDir dir;
        WriteFile(dir / "in.txt", file);
        Running first(dir.path, ImportArgs(db, "in.txt"));
        Running second(dir.path, ImportArgs(db, "in.txt"));
        int a = first.Wait(120000), b = second.Wait(120000);
        EXPECT_EQ(1, a + b) << first.Seen() << second.Seen();
        const std::string& refused = a ? first.Seen() : second.Seen();
        EXPECT_NE(std::string::npos, refused.find("уже есть записи (20000)")) << refused;
        EXPECT_TRUE(SameImage(file, db.Image()));
    }
    {
        SCOPED_TRACE("an import and an addition");
        FreshDb db;
        ASSERT_TRUE(Prepare(db));
        TempDir dir;
        WriteFile(dir / "in.txt", file);
        Running import(dir.path, ImportArgs(db, "in.txt"));
        RunResult add = RunProkat(dir.path, "1 Утюг Китай Philips GC1 2021\n", WithArgs(db.conninfo(), 120000));
        EXPECT_EQ(0, add.status) << add.out;
        int status = import.Wait(120000);
        const Rec added = {"Утюг", "Китай", 2021, "Philips", "GC1", 0};
        if (status == 0) {
            EXPECT_TRUE(SameImage(file + Images({added}), db.Image()));
        } else {
            EXPECT_NE(std::string::npos, import.Seen().find("уже есть записи (1)")) << import.Seen();
            EXPECT_EQ(std::vector<Rec>{added}, Recs(db.Rows()));
        }
    }
}

TEST(Transfer, FilesThatCannotBeReadOrWrittenAreSaidAndNothingChanges) {
    SKIP_WITHOUT_SERVER();
    const std::vector<Rec> held = {{"Пылесос", "Германия", 1999, "Bosch", "BGL3", 0}};
    FreshDb db;
    ASSERT_TRUE(Prepare(db, held));
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "folder").c_str(), 0755));
    WriteFile(dir / "kept.txt", "old");
    ASSERT_EQ(0, chmod((dir / "kept.txt").c_str(), 0444));
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string told;
    } cases[] = {
        {"import of a missing file", ImportArgs(db, "none.txt"),
         "Не удалось прочитать файл данных none.txt: файл не найден; в базу данных ничего не перенесено\n"},
        {"import of a folder", ImportArgs(db, "folder"),
         "Не удалось прочитать файл данных folder: на его месте находится папка; в базу данных ничего не "
         "перенесено\n"},
        {"export into a missing folder", ExportArgs(db, "none/out.txt"),
         "Не удалось записать файл данных none/out.txt: папка не найдена\n"},
        {"export over a read-only file", ExportArgs(db, "kept.txt"),
         "Не удалось записать файл данных kept.txt: нет прав доступа\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = RunWith(dir, c.args);
        EXPECT_EQ(1, r.status) << r.out;
        EXPECT_EQ(c.told, r.out);
        EXPECT_EQ(held, Recs(db.Rows()));
        EXPECT_EQ("old", ReadFile(dir / "kept.txt"));
        EXPECT_EQ((std::vector<std::string>{"folder", "kept.txt"}), List(dir.path));
    }
}

TEST(Transfer, AnExportOntoTheDataFileOfARunningCopyIsRefused) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    TempDir dir;
    const std::vector<Rec> own = {{"Утюг", "Китай", 2021, "Philips", "GC1", 0}};
    WriteFile(dir / "texnika.txt", Images(own));
    ASSERT_EQ(0, mkdir((dir / "shop").c_str(), 0755));
    // The Windows program replaces a link in place of the file, not follows it.
    if (!UnderWine()) {
        ASSERT_EQ(0, symlink("../texnika.txt", (dir / "shop/texnika.txt").c_str()));
    }
    {
        // The counter in file mode, at its menu, and the export beside it:
        // whose save would write over the other's.
        Running counter(dir.path);
        ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
        struct Case {
            const char* what;
            std::string file;
        };
        std::vector<Case> cases = {{"the same name", "texnika.txt"}};
        if (!UnderWine()) cases.push_back({"through a link", "shop/texnika.txt"});
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // --force replaces records, never a running copy's file.
            for (bool force : {false, true}) {
                std::vector<std::string> args = ExportArgs(db, c.file);
                if (force) args.push_back("--force");
                RunResult r = RunWith(dir, args);
                EXPECT_EQ(1, r.status);
                EXPECT_EQ("Файл данных " + c.file + " уже используется другой копией программы\n", r.out);
                EXPECT_EQ(Images(own), ReadFile(dir / "texnika.txt"));
            }
        }
        // The counter's next change keeps its own records.
        counter.Send("1 Fen Kitai Vitek VT 2001\n");
        EXPECT_EQ(0, counter.Wait(15000)) << counter.Seen();
    }
    const Rec fen = {"Fen", "Kitai", 2001, "Vitek", "VT", 0};
    EXPECT_EQ(Images({own[0], fen}), ReadFile(dir / "texnika.txt"));
    // Once it has ended, the export goes through, told to replace the
    // file's records.
    std::vector<std::string> args = ExportArgs(db, "texnika.txt");
    args.push_back("--force");
    RunResult r = RunWith(dir, args);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(Images(kTwo), ReadFile(dir / "texnika.txt"));
    EXPECT_EQ((std::vector<std::string>{"shop", "texnika.txt", "texnika.txt.lock"}), List(dir.path));
}

// An export onto a file that holds whole records, the shop's own list
// named by a slip of --export for --import, writes nothing unless told
// to with --force; a file with no whole record in it is no list to keep.
TEST(Transfer, AnExportOntoAFileThatHoldsRecordsIsRefusedWithoutForce) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    const std::vector<Rec> three = {{"Утюг", "Китай", 2021, "Philips", "GC1", 0},
                                    {"Фен", "Китай", 2001, "Vitek", "VT", 2},
                                    {"Пылесос", "Германия", 1999, "Karcher", "WD3", 1}};
    const std::string shop = Images(three);
    const struct {
        const char* what;
        std::string file;  // in place before the export; "-" for none
        bool force;
        size_t held;  // the records it is refused for; 0 when it goes through
    } cases[] = {
        {"three records", shop, false, 3},
        {"one record and a piece of one", shop.substr(0, 96 + 40), false, 1},
        {"three records, --force", shop, true, 0},
        {"a piece shorter than a record", shop.substr(0, 95), false, 0},
        {"an empty file", "", false, 0},
        {"no file", "-", false, 0},
        {"no file, --force", "-", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.file != "-") WriteFile(dir / "texnika.txt", c.file);
        std::vector<std::string> args = ExportArgs(db, "texnika.txt");
        if (c.force) args.insert(args.begin(), "--force");  // anywhere on the line
        RunResult r = RunWith(dir, args);
        if (c.held) {
            EXPECT_EQ(1, r.status);
            EXPECT_EQ("Файл данных texnika.txt не перезаписан: в нём уже есть записи (" + std::to_string(c.held) +
                          ")\nЧтобы заменить их инвентарём из базы данных, добавьте --force\n",
                      r.out);
            EXPECT_EQ(c.file, ReadFile(dir / "texnika.txt"));
        } else {
            EXPECT_EQ(0, r.status) << r.out;
            EXPECT_TRUE(Fits(r.out, {"Инвентарь из базы данных (", kAny, ") записан в файл texnika.txt: записей 2\n"}))
                << r.out;
            EXPECT_EQ(Images(kTwo), ReadFile(dir / "texnika.txt"));
        }
    }
}

TEST(Transfer, AnImportKeptFromTheTableOrCutOffIsSaidInItsOwnWords) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    TempDir dir;
    WriteFile(dir / "in.txt", Images(kTwo));
    const struct {
        const char* what;
        std::vector<std::string> env;
        bool terminate;  // the import's session ended by the administrator
        std::string told;
    } cases[] = {
        {"a lock not had within lock_timeout", {"PGOPTIONS=-c lock_timeout=300"}, false,
         "данные заняты другим подключением к базе данных (canceling statement due to lock timeout)\n"},
        {"the session ended while it waits", {}, true,
         "сервер базы данных останавливается или недоступен (terminating connection due to administrator "
         "command)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A counter's transaction that holds the table meanwhile.
        Conn other = Connect(db.conninfo());
        ASSERT_TRUE(other);
        Query(other.get(), "BEGIN");
        Query(other.get(), "LOCK TABLE texnika IN ROW EXCLUSIVE MODE");
        Running import(dir.path, ImportArgs(db, "in.txt"), c.env);
        if (c.terminate) {
            std::string pid = AwaitBackend(db, "wait_event_type = 'Lock'");
            ASSERT_FALSE(pid.empty());
            Query(db.conn(), "SELECT pg_terminate_backend($1::int)", {pid});
        }
        EXPECT_EQ(1, import.Wait(30000));
        EXPECT_TRUE(Fits(import.Seen(), {"Файл in.txt не перенесён в базу данных (", kAny, "): " + c.told}))
            << import.Seen();
        Query(other.get(), "COMMIT");
        EXPECT_TRUE(Recs(db.Rows()).empty());
    }
}

// On a terminal a long import shows how far it has got, on one line
// rewritten in place; elsewhere, no such line.
TEST(Transfer, PosixProgressOnATerminalOnly) {
    SKIP_WITHOUT_SERVER();
    std::string file;
    for (int i = 0; i < 100000; ++i) file += Record("N" + std::to_string(i), "C", 2000, "M", "X", i);
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    TempDir dir;
    WriteFile(dir / "in.txt", file);
    Pty pty(dir.path, {}, false, ImportArgs(db, "in.txt"));
    EXPECT_EQ(0, pty.Wait(120000)) << pty.Seen();
    const std::string& seen = pty.Seen();
    EXPECT_NE(std::string::npos, seen.find("\rПеренесено записей: ")) << seen;
    EXPECT_NE(std::string::npos, seen.find("\rПеренесено записей: 100000 из 100000 (100%)\r\n")) << seen;
    EXPECT_TRUE(SameImage(file, db.Image()));

    RunResult out = RunWith(dir, ExportArgs(db, "out.txt"));
    EXPECT_EQ(0, out.status);
    EXPECT_EQ(std::string::npos, out.out.find('\r')) << out.out;
    EXPECT_EQ(1u, Count(out.out, "\n")) << out.out;
}

}  // namespace
