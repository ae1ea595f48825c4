// A counter that works on while its server cannot be reached: from the
// copy of the last listing kept at the counter, rentals kept to be sent,
// every change made once when the link is back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dbtest.h"
#include "proxy.h"

namespace {

const std::string kNoRentalsOnly =
    "без связи с сервером можно только выдавать и принимать технику: новую запись, удаление и изменение "
    "записи делает сервер\n";

// The files of copies of listings in the state folder.
std::vector<std::string> Copies(const TempDir& dir) {
    std::vector<std::string> found;
    for (const std::string& name : List(StateFolderOf(dir)))
        if (name.starts_with("listing-") && name.find('.') == std::string::npos)
            found.push_back(StateFolderOf(dir) + "/" + name);
    return found;
}

// The newest of them: under Wine, all tests share the folder.
std::string NewestCopy(const TempDir& dir) {
    std::string newest;
    std::filesystem::file_time_type when{};
    for (const std::string& path : Copies(dir)) {
        auto t = std::filesystem::last_write_time(path);
        if (newest.empty() || t > when) {
            newest = path;
            when = t;
        }
    }
    return newest;
}

// A counter as the test sees it: its program, and what its screens said
// of each rental (the model the table is checked against).
struct Counter {
    TempDir dir;
    std::unique_ptr<Running> program;
    int64_t rented = 0;  // units the screens said were saved or kept
    size_t rentals = 0;  // and how many rentals
    size_t kept = 0;     // of them, kept at the counter

    // Rents count of the record at number; false when the menu did not
    // come back. What the screen said goes into the model.
    void Rent(int number, int count) {
        size_t menus = Count(program->Seen(), kMenu);
        program->Send("3\n" + std::to_string(number) + "\n" + std::to_string(count) + "\n");
        from = program->Seen().size();
        want = menus + 1;
    }
    bool Done(int timeoutMs) {
        if (!program->Until([&](const std::string& s) { return Count(s, kMenu) >= want; }, timeoutMs))
            return false;
        std::string said = program->Seen().substr(from);
        if (said.find(kNotSaved) != std::string::npos || said.find("Проверьте по списку") != std::string::npos)
            return true;  // not made, or not known: the model takes neither
        if (said.find(kKeptAtCounter) != std::string::npos) ++kept;
        rented += last;
        ++rentals;
        return true;
    }
    size_t from = 0, want = 0;
    int last = 0;
};

TEST(Offline, RentalsKeptWhileTheLinkIsCutAreMadeOnceAfterEveryRound) {
    // Two counters on a link that goes silent (nothing answered, nothing
    // closed) three times, renting the same record before, during and
    // after each cut. The first command after a cut waits for the retry
    // time, then goes on from the copy; what the screens said is checked
    // against the table after every round.
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    FaultProxy proxy;
    ASSERT_TRUE(proxy.up());
    Counter counters[2];
    for (size_t i = 0; i < 2; ++i) {
        counters[i].program = std::make_unique<Running>(
            counters[i].dir.path,
            std::vector<std::string>{"--database", proxy.Conninfo(db.name()), "--retry", "2", "--counter",
                                     "kassa-" + std::to_string(i + 1)});
        ASSERT_TRUE(counters[i].program->Expect(kMenu)) << counters[i].program->Seen();
    }
    auto rentAll = [&](int number, int count, int timeoutMs) {
        for (Counter& c : counters) {
            c.last = count;
            c.Rent(number, count);
        }
        for (Counter& c : counters) ASSERT_TRUE(c.Done(timeoutMs)) << c.program->Seen();
    };
    auto check = [&] {
        int64_t sum = 0;
        size_t rows = 0;
        for (const Counter& c : counters) {
            sum += c.rented;
            rows += c.rentals;
        }
        EXPECT_EQ(std::to_string(3 + sum), Value(db.conn(), "SELECT count_rent FROM texnika WHERE name = 'Холодильник'"));
        EXPECT_EQ(std::to_string(rows), Value(db.conn(), "SELECT count(*) FROM journal WHERE kind = 'rent'"));
        ExpectJournalAgrees(db.conn());
    };
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        rentAll(1, round, 20000);  // online: made at once
        ASSERT_TRUE(proxy.Command("blackhole"));
        rentAll(1, 10 * round, 90000);  // the retry time, then kept
        rentAll(1, -1, 30000);          // kept at once, after the short try
        // Their listings came from the copy, and their menus said so.
        for (Counter& c : counters) {
            EXPECT_NE(std::string::npos, c.program->Seen().find("\fСписок на ")) << c.program->Seen();
            EXPECT_TRUE(c.program->Seen().ends_with(kOfflineSince[2])) << c.program->Seen();
        }
        ASSERT_TRUE(proxy.Command("forward"));
        ASSERT_TRUE(proxy.Command("reset"));  // the silent connections end
        // The next command reaches the server and sends what was kept,
        // before its listing.
        for (Counter& c : counters) c.program->Send("2\n\n");
        for (Counter& c : counters)
            ASSERT_TRUE(c.program->Until([&](const std::string& s) { return s.ends_with(kBack + kSentFromCounter(2)); },
                                         30000))
                << c.program->Seen();
        check();
        for (Counter& c : counters) EXPECT_EQ(2u * static_cast<size_t>(round), c.kept);
    }
    for (Counter& c : counters) {
        EXPECT_EQ(0, c.program->Wait());
        EXPECT_TRUE(KeptFiles(c.dir).empty());
    }
    check();
}

TEST(Offline, WithoutTheServerOnlyRentalsAreTakenAndAnotherCopyIsRefused) {
    // The server refuses connections: add, delete and edit are refused
    // with the reason and change nothing; a second copy of the program at
    // the counter is refused; a rental of a record deleted meanwhile at
    // another counter is named when it is sent, and nothing else is hurt.
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    FaultProxy proxy;
    ASSERT_TRUE(proxy.up());
    TempDir dir;
    std::vector<std::string> args = {"--database", proxy.Conninfo(db.name()), "--retry", "1"};
    Running counter(dir.path, args);
    ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
    counter.Send("2\n\n");
    ASSERT_TRUE(counter.Expect(kMenu + ListCommand(kTwo))) << counter.Seen();
    ASSERT_TRUE(proxy.Command("refuse"));
    ASSERT_TRUE(proxy.Command("reset"));
    counter.Send("2\n\n");
    std::vector<std::string> want = std::vector<std::string>{kMenu + ListCommand(kTwo) +
                                                             "Нет связи с сервером базы данных: программа пробует "
                                                             "снова, до 1 с\n"} +
                                    FromCopy(kTwo, kListLabel) + std::vector<std::string>{kAnyKey + kMenu} +
                                    kOfflineSince + std::vector<std::string>{"Связь потеряна: ", kAny, "\n"};
    ASSERT_TRUE(counter.Until([&](const std::string& s) { return Fits(s, want); }, 20000)) << counter.Seen();

    counter.Send("1\n");
    want = want + std::vector<std::string>{"\f" + kNotSaved + "нет связи с сервером базы данных (", kAny,
                                           "; " + kNoRentalsOnly + kNotWritten + kPressKey + kMenu} +
           kOfflineSince;
    ASSERT_TRUE(counter.Until([&](const std::string& s) { return Fits(s, want); }, 20000)) << counter.Seen();
    counter.Send("4\n");
    want = want + FromCopy(kTwo, kPickLabel) +
           std::vector<std::string>{kNotSaved + kNoRentalsOnly + kNotWritten + kPressKey + kMenu} + kOfflineSince;
    ASSERT_TRUE(counter.Until([&](const std::string& s) { return Fits(s, want); }, 20000)) << counter.Seen();
    counter.Send("5\n");
    want = want + FromCopy(kTwo, kPickLabel) +
           std::vector<std::string>{kNotSaved + kNoRentalsOnly + kNotWritten + kPressKey + kMenu} + kOfflineSince;
    ASSERT_TRUE(counter.Until([&](const std::string& s) { return Fits(s, want); }, 20000)) << counter.Seen();

    // A second copy at the counter, started now, cannot work without the
    // server beside the first.
    RunResult second = RunProkat(dir.path, "", WithArgs(proxy.Conninfo(db.name())));
    EXPECT_EQ(1, second.status);
    EXPECT_TRUE(Fits(second.out, {"Не удалось подключиться к базе данных (", kAny,
                                  "\nРабота без связи невозможна: без связи с сервером на этом рабочем месте уже "
                                  "работает другая копия программы\n"}))
        << second.out;

    // Meanwhile another counter takes the second record out; this one
    // rents both.
    Query(db.conn(), "DELETE FROM texnika WHERE name = 'Пылесос'");
    counter.Send("3 2 4\n");
    want = want + FromCopy(kTwo, kPickLabel) +
           std::vector<std::string>{kRentPrompt + kQuantityPrompt + "нет связи с сервером базы данных\n" +
                                    kKeptAtCounter + kMenu} +
           kOfflineSince;
    ASSERT_TRUE(counter.Until([&](const std::string& s) { return Fits(s, want); }, 20000)) << counter.Seen();
    counter.Send("3 1 5\n");
    want = want + FromCopy(WithCount(kTwo, 1, 2), kPickLabel) +
           std::vector<std::string>{kRentPrompt + kQuantityPrompt + "нет связи с сервером базы данных\n" +
                                    kKeptAtCounter + kMenu} +
           kOfflineSince;
    ASSERT_TRUE(counter.Until([&](const std::string& s) { return Fits(s, want); }, 20000)) << counter.Seen();
    EXPECT_TRUE(Query(db.conn(), "SELECT 1 FROM journal").empty());

    ASSERT_TRUE(proxy.Command("forward"));
    counter.Send("2\n");
    EXPECT_EQ(0, counter.Wait());
    const std::vector<Rec> now = {WithCount(kTwo, 0, 8)[0]};
    want = want + std::vector<std::string>{
                      ListCommand(now) + kBack + kSentFromCounter(1) +
                      "Не выполнено изменение, сохранённое на этом рабочем месте (аренда 4 шт.: Пылесос, Bosch, "
                      "BGL3): запись удалена или изменена на другом рабочем месте\n"};
    EXPECT_TRUE(Fits(counter.Seen(), want)) << counter.Seen();
    EXPECT_EQ(now, Recs(db.Rows()));
    EXPECT_EQ((std::vector<Row>{{"rent", "5"}}), Query(db.conn(), "SELECT kind, quantity FROM journal"));
    EXPECT_FALSE(Exists(KeptFile(dir, db)));
}

// The menu says the counter works without the server from the first menu
// after the link went, with the time of the copy it works from; without
// a copy nothing can be picked, and the menu says what cannot be done.
TEST(Offline, TheFirstMenuWithoutTheServerNamesTheCopyOrSaysNothingCanBeDone) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    enum class Copy { ListedNow, ListedBefore, None };
    for (Copy copy : {Copy::ListedNow, Copy::ListedBefore, Copy::None}) {
        SCOPED_TRACE(copy == Copy::ListedNow      ? "a copy of this run's listing"
                     : copy == Copy::ListedBefore ? "a copy of an earlier run's listing"
                                                  : "no copy");
        const bool listed = copy != Copy::None;
        FaultProxy proxy;
        ASSERT_TRUE(proxy.up());
        TempDir dir;
        const std::vector<std::string> args = {"--database", proxy.Conninfo(db.name()), "--retry", "1"};
        if (copy == Copy::ListedBefore) {
            RunOptions before;
            before.args = args;
            RunResult r = RunProkat(dir.path, "2\n", before);
            ASSERT_EQ(0, r.status) << r.out;
            ASSERT_EQ(1u, Copies(dir).size());
        }
        Running counter(dir.path, args);
        std::vector<std::string> want = {kMenu};
        if (copy == Copy::ListedNow) {
            counter.Send("2\n");
            want = {kMenu + ListCommand(kTwo)};
        }
        ASSERT_TRUE(counter.Until([&](const std::string& s) { return Fits(s, want); }, 20000)) << counter.Seen();
        ASSERT_TRUE(proxy.Command("refuse"));
        ASSERT_TRUE(proxy.Command("reset"));
        // An addition, refused once the link is found gone.
        counter.Send("1 Fen Kitai Vitek VT 2001\n");
        want = want + std::vector<std::string>{kAddPrompts +
                                                   "Нет связи с сервером базы данных: программа пробует снова, "
                                                   "до 1 с\n" +
                                                   kNotSaved + "нет связи с сервером базы данных (",
                                               kAny, "; " + kNoRentalsOnly + kNotWritten + kPressKey + kMenu};
        if (listed) {
            want = want + kOfflineSince;
            ASSERT_TRUE(counter.Until([&](const std::string& s) { return Fits(s, want); }, 20000))
                << counter.Seen();
            continue;
        }
        want = want + std::vector<std::string>{kOfflineLine};
        ASSERT_TRUE(counter.Until([&](const std::string& s) { return Fits(s, want); }, 20000)) << counter.Seen();
        // Nor can a listing be had, nor so a record be picked.
        counter.Send("3\n");
        want = want + std::vector<std::string>{"\f" + kNoList, kAny,
                                               "; копии списка для работы без связи на этом рабочем месте нет\n" +
                                                   kPressKey + kMenu + kOfflineLine};
        ASSERT_TRUE(counter.Until([&](const std::string& s) { return Fits(s, want); }, 20000)) << counter.Seen();
        counter.Send("2\n");
        EXPECT_EQ(0, counter.Wait());
        EXPECT_TRUE(Fits(counter.Seen(), want + std::vector<std::string>{"\f" + kNoList, kAny,
                                                                          "\n" + kPressKey + kMenu + kOfflineLine}))
            << counter.Seen();
    }
    EXPECT_EQ(kTwo, Recs(db.Rows()));
}

// At a terminal, the wait after an addition refused without the server
// says so, and takes the key pressed for it: the first letter of what is
// typed next is not lost to a wait no one could see.
TEST(Offline, PosixTheWaitAfterARefusedAdditionSaysSo) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    FaultProxy proxy;
    ASSERT_TRUE(proxy.up());
    TempDir dir;
    Pty p(dir.path, {}, false, {"--database", proxy.Conninfo(db.name()), "--retry", "1"});
    const std::string menu = "5 Редактировать данные;\r\n";
    const std::string told = "Изменение не записано\r\nНажмите любую клавишу";
    ASSERT_TRUE(p.Expect(menu, 15000)) << p.Seen();
    ASSERT_TRUE(proxy.Command("refuse"));
    ASSERT_TRUE(proxy.Command("reset"));
    // The first finds the link gone once its answers are typed; the second
    // is refused at once, the counter working without the server.
    for (bool first : {true, false}) {
        SCOPED_TRACE(first ? "the link found gone" : "without the server");
        const size_t menus = Count(p.Seen(), menu), said = Count(p.Seen(), told);
        ASSERT_TRUE(AwaitLineEdit(p));
        p.Send("1\n");
        if (first) {
            ASSERT_TRUE(p.Expect("Введите наименование техники: \r\n", 15000)) << p.Seen();
            p.Send("Fen Kitai Vitek VT 2001\n");
        }
        for (int i = 0; i < 1000 && Count(p.Seen(), told) == said; ++i) p.Drain(20);
        ASSERT_EQ(said + 1, Count(p.Seen(), told)) << p.Seen();
        ASSERT_TRUE(AwaitKeyWait(p));
        EXPECT_EQ(menus, Count(p.Seen(), menu));  // the message stands until the key
        p.Send("2");
        for (int i = 0; i < 500 && Count(p.Seen(), menu) == menus; ++i) p.Drain(20);
        EXPECT_EQ(menus + 1, Count(p.Seen(), menu)) << p.Seen();
    }
    // The key went to the waits: the menu's line is empty, and a number
    // typed now is read whole.
    ASSERT_TRUE(AwaitLineEdit(p));
    p.Send("7\n");
    EXPECT_TRUE(p.Expect("Введён несуществующий пункт меню\r\n", 5000)) << p.Seen();
    EXPECT_EQ(0u, Count(p.Seen(), kAnyKey));  // no "2" reached the menu
    ASSERT_TRUE(AwaitLineEdit(p));
    p.Send("\x04");
    EXPECT_EQ(0, p.Wait(15000));
    EXPECT_EQ(kTwo, Recs(db.Rows()));
}

TEST(Offline, ARentalThatCannotBeKeptIsRefusedNotToldKept) {
    // Without the server, the file of kept changes cannot be written (a
    // folder in its place): the rental is refused with the reason, and
    // nothing of it reaches the server later.
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    FaultProxy proxy;
    ASSERT_TRUE(proxy.up());
    TempDir dir;
    Running counter(dir.path, {"--database", proxy.Conninfo(db.name()), "--retry", "1"});
    ASSERT_TRUE(counter.Expect(kMenu)) << counter.Seen();
    counter.Send("2\n\n");
    ASSERT_TRUE(counter.Expect(kMenu + ListCommand(kTwo))) << counter.Seen();
    ASSERT_TRUE(proxy.Command("refuse"));
    ASSERT_TRUE(proxy.Command("reset"));
    const std::string kept = KeptFile(dir, db);
    std::filesystem::create_directories(kept);
    counter.Send("3 1 5\n");
    std::vector<std::string> want = std::vector<std::string>{kMenu + ListCommand(kTwo) +
                                                             "Нет связи с сервером базы данных: программа пробует "
                                                             "снова, до 1 с\n"} +
                                    FromCopy(kTwo, kPickLabel) +
                                    std::vector<std::string>{kRentPrompt + kQuantityPrompt + kNotSaved +
                                                             "на его месте находится папка\n" + kNotWritten + kMenu} +
                                    kOfflineSince + std::vector<std::string>{"Связь потеряна: ", kAny, "\n"};
    ASSERT_TRUE(counter.Until([&](const std::string& s) { return Fits(s, want); }, 20000)) << counter.Seen();
    std::filesystem::remove(kept);
    ASSERT_TRUE(proxy.Command("forward"));
    counter.Send("2\n");
    EXPECT_EQ(0, counter.Wait());
    EXPECT_TRUE(counter.Seen().ends_with(ListCommand(kTwo) + kBack)) << counter.Seen();
    EXPECT_EQ(kTwo, Recs(db.Rows()));
    EXPECT_TRUE(Query(db.conn(), "SELECT 1 FROM journal").empty());
}

// The number of changes in a kept-changes file: a header of 32 bytes
// that counts them, then 232 bytes each; -1 when the file is not whole.
long KeptCount(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    std::string bytes = ReadFile(path);
    if (bytes.size() < 32 || bytes.compare(0, 16, "prokat pending 3") != 0 || (bytes.size() - 32) % 232 != 0)
        return -1;
    long n = static_cast<long>((bytes.size() - 32) / 232);
    return static_cast<unsigned char>(bytes[16]) == n ? n : -1;
}

TEST(Offline, KilledWhileKeepingARentalAndStartedWithoutTheServer) {
    // The program is killed at random moments of offline rentals, its
    // kept changes being written; each time it starts again from the copy,
    // and its file holds the changes before the rental or after it, whole.
    // Once the server is back, each is made once.
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    FaultProxy proxy;
    ASSERT_TRUE(proxy.up());
    TempDir dir;
    const std::string kept = KeptFile(dir, db);
    const std::vector<std::string> args = {"--database", proxy.Conninfo(db.name())};
    ASSERT_EQ(0, RunProkat(dir.path, "2\n\n", WithArgs(proxy.Conninfo(db.name()))).status);
    ASSERT_TRUE(proxy.Command("refuse"));

    std::mt19937 random(20261217);
    long before = 0;
    int finished = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Running counter(dir.path, args);
        // Started without the server, it says since when its copy is.
        ASSERT_TRUE(counter.Until([&](const std::string& s) { return Fits(s, std::vector<std::string>{kMenu} + kOfflineSince + std::vector<std::string>{"Нет связи с сервером базы данных (", kAny, "\n"}); }, 20000))
            << counter.Seen();
        counter.Send("3 1 1\n");
        Sleep(static_cast<int>(random() % 40));
        counter.Kill(SIGKILL);
        counter.Wait();
        if (counter.Seen().find(kKeptAtCounter) != std::string::npos) ++finished;
        long now = KeptCount(kept);
        ASSERT_TRUE(now == before || now == before + 1) << before << " then " << now;
        // Said kept: it is in the file.
        if (counter.Seen().find(kKeptAtCounter) != std::string::npos) {
            EXPECT_EQ(before + 1, now);
        }
        before = now;
    }
    std::cout << before << " of 12 rentals kept before the kill, " << finished << " of them told\n";
    ASSERT_TRUE(proxy.Command("forward"));
    RunResult r = RunProkat(dir.path, "2\n", WithArgs(proxy.Conninfo(db.name())));
    EXPECT_EQ(0, r.status);
    if (before > 0) {
        EXPECT_NE(std::string::npos, r.out.find(kSentFromCounter(static_cast<size_t>(before)))) << r.out;
    }
    EXPECT_EQ(WithCount(kTwo, 0, 3 + static_cast<int32_t>(before)), Recs(db.Rows()));
    EXPECT_EQ(std::to_string(before), Value(db.conn(), "SELECT count(*) FROM journal"));
    EXPECT_FALSE(Exists(kept));
}

TEST(Offline, ACopyThatIsDamagedOrAnotherDatabasesIsNotUsed) {
    SKIP_WITHOUT_SERVER();
    const struct {
        const char* what;
        const char* said;
    } cases[] = {{"truncated", "повреждена"}, {"a byte changed", "повреждена"}, {"another database's", "сделана с другой базы данных"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshDb db, other;
        ASSERT_TRUE(Prepare(db, kTwo));
        ASSERT_TRUE(Prepare(other, {kTwo[1]}));
        FaultProxy proxy;
        ASSERT_TRUE(proxy.up());
        TempDir dir;
        ASSERT_EQ(0, RunProkat(dir.path, "2\n\n", WithArgs(proxy.Conninfo(other.name()))).status);
        const std::string others = NewestCopy(dir);
        Sleep(20);
        ASSERT_EQ(0, RunProkat(dir.path, "2\n\n", WithArgs(proxy.Conninfo(db.name()))).status);
        const std::string copy = NewestCopy(dir);
        ASSERT_NE(others, copy);
        std::string bytes = ReadFile(copy);
        if (std::string(c.what) == "truncated") bytes.resize(bytes.size() - 100);
        else if (std::string(c.what) == "a byte changed") bytes[bytes.size() / 2] ^= 0x20;
        else bytes = ReadFile(others);
        WriteFile(copy, bytes);

        ASSERT_TRUE(proxy.Command("refuse"));
        RunResult r = RunProkat(dir.path, "", WithArgs(proxy.Conninfo(db.name())));
        EXPECT_EQ(1, r.status);
        EXPECT_TRUE(Fits(r.out, {"Не удалось подключиться к базе данных (", kAny,
                                 std::string("\nРабота без связи невозможна: копия списка на этом рабочем месте ") +
                                     c.said + " и не используется\n"}))
            << r.out;
    }
}

TEST(Offline, KeptChangesGoToTheServerManyToAFlight) {
    // A thousand rentals kept at the counter, sent at start-up: a few
    // flights, not one a change, and each made once.
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db, kTwo));
    FaultProxy proxy;
    ASSERT_TRUE(proxy.up());
    TempDir dir;
    ASSERT_EQ(0, RunProkat(dir.path, "", WithArgs(proxy.Conninfo(db.name()))).status);
    const std::string id = Value(db.conn(), "SELECT id FROM texnika WHERE name = 'Холодильник'");
    std::string file = "prokat pending 1";
    std::mt19937 random(7);
    for (int i = 0; i < 1000; ++i) {
        std::string entry(128, '\0');
        for (int b = 0; b < 16; ++b) entry[b] = static_cast<char>(random());
        entry[6] = static_cast<char>((entry[6] & 0x0f) | 0x40);
        entry[8] = static_cast<char>((entry[8] & 0x3f) | 0x80);
        entry[16] = 'r';
        entry[20] = 1;  // one unit each
        int64_t record = std::stoll(id);
        for (int b = 0; b < 8; ++b) entry[24 + b] = static_cast<char>(record >> (8 * b));
        entry.replace(32, 96, Image(kTwo[0]));  // the record as listed
        file += entry;
    }
    const std::string kept = KeptFile(dir, db);
    std::filesystem::create_directories(std::filesystem::path(kept).parent_path());
    WriteFile(kept, file);
    ASSERT_TRUE(proxy.Command("stats reset"));
    auto start = std::chrono::steady_clock::now();
    RunResult r = RunProkat(dir.path, "", WithArgs(proxy.Conninfo(db.name())));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + kSentFromCounter(1000), r.out);
    EXPECT_EQ(WithCount(kTwo, 0, 1003), Recs(db.Rows()));
    EXPECT_EQ("1000", Value(db.conn(), "SELECT count(DISTINCT change) FROM journal WHERE kind = 'rent'"));
    EXPECT_FALSE(Exists(kept));
    std::string stats = proxy.Ask("stats");
    long flights = std::stol(stats.substr(stats.rfind(' ') + 1));
    // Connecting and the start-up's own take a few; the changes four.
    EXPECT_LE(flights, 12) << stats;
    std::cout << "1000 kept rentals sent at start-up in " << took << " s, " << stats << "\n";
}

}  // namespace
