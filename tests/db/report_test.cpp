// The owner's report (--report): every figure of its parts against a
// model of what the counters did through the program, on the screen and
// as CSV; the check that finds a count changed behind the program's
// back; days in the session's time zone; dates refused; a role that may
// only read; through PgBouncer; and the report's indexes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dbtest.h"
#include "pooler.h"
#include "wine_console.h"

namespace {

// A record of the model, as the program shows and the journal keeps it.
struct Item {
    // The id the model gives a record by counting up from 1 in the order Add and Edit make
    // records; the first test compares these ids with the table's before it asks for a report.
    int64_t id = 0;
    std::string name, country, marka, model;
    int year = 0;
    // Units in rental now: Add and Edit start it at 0, Rent and Behind move it.
    int64_t count = 0;
};

// One counter's row of the report's first part. rentals counts only rentals with a positive
// quantity; out and back are units, and back is kept as a positive figure.
struct Figures {
    int64_t rentals = 0, out = 0, back = 0, added = 0, deleted = 0, edited = 0;
};

// What one record moved, kept in Shop::moved_ under its id. item is the copy taken at its last
// Rent, so a record deleted or edited later still has a name and an id for the report.
struct Moved {
    Item item;  // as rented
    int64_t out = 0, back = 0;
};

// One deletion or edit, in the order made. was keeps the count the record had then. For an edit,
// made is the new record's id and became its fields; for a deletion they stay 0 and empty.
struct Removed {
    std::string counter;
    bool edit = false;
    Item was;
    int64_t made = 0;
    Item became;
};

// The shop as the counters change it: the input each counter's run of
// the program gets, and what the report must say of it. Each counter's
// commands run in one program, one counter after another, in the order
// given.
class Shop {
public:
    // The program is sent "1" and the five fields. Whatever fields carries, the model takes the
    // next id and a count of 0: the first Add of ThreeCounters makes record 1.
    void Add(const std::string& counter, const Item& fields) {
        Item i = fields;
        i.id = ++lastId_;
        i.count = 0;
        list_.push_back(i);
        Say(counter, "1\n" + Words(i));
        ++figures_[counter].added;
    }
    // The program is told the record's 1-based place in the list as it stands now, not its id. A
    // negative q is a return: q = -2 adds 2 to back and leaves rentals alone. q = 0 takes the same
    // branch and changes nothing.
    void Rent(const std::string& counter, int64_t id, int q) {
        Item& i = list_[Place(id)];
        Say(counter, "3\n" + std::to_string(Place(id) + 1) + "\n" + std::to_string(q) + "\n");
        i.count += q;
        Figures& f = figures_[counter];
        Moved& m = moved_[id];
        // The copy is taken after the count has changed, so it holds the count after this rental.
        m.item = i;
        if (q > 0) {
            ++f.rentals;
            f.out += q;
            m.out += q;
        } else {
            f.back -= q;
            m.back -= q;
        }
    }
    // Erasing shifts the places of the records after it. That is why each Rent, Delete and Edit
    // looks the place up again instead of keeping one.
    void Delete(const std::string& counter, int64_t id) {
        size_t at = Place(id);
        Say(counter, "4\n" + std::to_string(at + 1) + "\n");
        removed_.push_back({counter, false, list_[at], 0, {}});
        list_.erase(list_.begin() + static_cast<long>(at));
        ++figures_[counter].deleted;
    }
    // In the model an edit drops the old record, with its count, into removed_ and appends a new
    // one with the next id and a count of 0. Edit(kOne, 3, ...) in ThreeCounters makes record 5.
    void Edit(const std::string& counter, int64_t id, const Item& fields) {
        size_t at = Place(id);
        Item i = fields;
        i.id = ++lastId_;
        i.count = 0;
        Say(counter, "5\n" + std::to_string(at + 1) + "\n" + Words(i));
        removed_.push_back({counter, true, list_[at], i.id, i});
        list_.erase(list_.begin() + static_cast<long>(at));
        list_.push_back(i);
        ++figures_[counter].edited;
    }

    // Runs the counters' programs, in the order they first came.
    void Run(FreshDb& db) {
        // Each counter's whole input goes to one run of the program, in its own empty folder,
        // under --counter. A failed ASSERT only leaves this method, so the caller wraps Run in
        // ASSERT_NO_FATAL_FAILURE.
        for (const std::string& counter : order_) {
            TempDir dir;
            RunOptions opt = WithArgs(db.conninfo(), 60000);
            opt.args.insert(opt.args.end(), {"--counter", counter});
            RunResult r = RunProkat(dir.path, input_[counter], opt);
            ASSERT_EQ(0, r.status) << counter << "\n" << r.out;
        }
    }

    // A count changed behind the program's back, in psql.
    void Behind(FreshDb& db, int64_t id, int64_t add) {
        // Only the count moves, not moved_, so the journal's sum for the record no longer equals
        // the count. Behind(db, 5, 7) takes record 5 from 1 to 8 while the journal still sums to
        // 1.
        Query(db.conn(), "UPDATE texnika SET count_rent = count_rent + $2::integer WHERE id = $1::bigint",
              {std::to_string(id), std::to_string(add)});
        list_[Place(id)].count += add;
    }

    const std::vector<std::string>& counters() const { return order_; }
    // Not const: map's operator[] adds a zero tally for a counter that never did anything.
    const Figures& figures(const std::string& counter) { return figures_[counter]; }
    Figures Total() const {
        // Adds up every counter's tally field by field, as the report's "Всего" row.
        Figures t;
        for (const auto& [name, f] : figures_) {
            t.rentals += f.rentals, t.out += f.out, t.back += f.back;
            t.added += f.added, t.deleted += f.deleted, t.edited += f.edited;
        }
        return t;
    }
    // The records that moved, most rented out first, as the report lists
    // them, with their counts now (-1: no longer listed).
    std::vector<std::pair<Moved, int64_t>> Appliances() const {
        // now stays -1 when no listed record has the id, because it was deleted or edited. The
        // sort puts more units out first, then more back, then the lower id. In ThreeCounters
        // records 1 and 2 both have 5 out, so record 2 with 4 back comes before record 1 with 2
        // back.
        std::vector<std::pair<Moved, int64_t>> all;
        for (const auto& [id, m] : moved_) {
            int64_t now = -1;
            for (const Item& i : list_)
                if (i.id == id) now = i.count;
            all.push_back({m, now});
        }
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
            if (a.first.out != b.first.out) return a.first.out > b.first.out;
            if (a.first.back != b.first.back) return a.first.back > b.first.back;
            return a.first.item.id < b.first.item.id;
        });
        return all;
    }
    const std::vector<Removed>& removed() const { return removed_; }
    const std::vector<Item>& list() const { return list_; }

private:
    static std::string Words(const Item& i) {
        // The order the program asks for the fields in, each ended by a newline: name, country,
        // marka, model, year.
        return i.name + "\n" + i.country + "\n" + i.marka + "\n" + i.model + "\n" + std::to_string(i.year) + "\n";
    }
    size_t Place(int64_t id) const {
        // A 0-based index. For an id the model lacks it adds a failure that does not stop the test
        // and returns 0, the first record.
        for (size_t at = 0; at < list_.size(); ++at)
            if (list_[at].id == id) return at;
        ADD_FAILURE() << "no record " << id << " in the model";
        return 0;
    }
    void Say(const std::string& counter, const std::string& input) {
        // order_ keeps each counter where it first appears, so Run starts the counters in that
        // order. Later input is appended to the counter's own string.
        if (!input_.count(counter)) order_.push_back(counter);
        input_[counter] += input;
    }
    int64_t lastId_ = 0;
    std::vector<Item> list_;
    std::vector<std::string> order_;
    std::map<std::string, std::string> input_;
    std::map<std::string, Figures> figures_;
    std::map<int64_t, Moved> moved_;
    std::vector<Removed> removed_;
};

// The counter names sort by their bytes, so Latin "K2" comes before both Cyrillic names. kThree's
// semicolon and quotes test the CSV's quoting of the counter column.
const std::string kOne = "Касса 1";
const std::string kTwo2 = "K2";
const std::string kThree = "Склад;\"3\"";
// A name with quotes and semicolons, as a CSV must keep it.
const std::string kOdd = "Фен\"Люкс\";2";

// Three counters through a day: each rents, takes back, adds, deletes
// and edits.
Shop ThreeCounters() {
    // At the end the list holds records 2, 5 and 9 with counts 1, 1 and 0. Records 1, 2, 5, 6 and
    // 8 have moved. Each counter has two rentals, one addition beyond kOne's four, one deletion
    // and one edit.
    Shop s;
    s.Add(kOne, {0, "Холодильник", "Россия", "Атлант", "ХМ-4010", 2015});  // 1
    s.Add(kOne, {0, kOdd, "Китай", "Vitek", "VT-1", 2020});                  // 2
    s.Add(kOne, {0, "Пылесос", "Германия", "Bosch", "BGL3", 1999});          // 3
    s.Add(kOne, {0, "Утюг", "Китай", "Philips", "GC1", 2021});               // 4
    s.Rent(kOne, 1, 5);
    s.Rent(kOne, 2, 3);
    s.Rent(kOne, 1, -2);
    s.Delete(kOne, 4);
    s.Edit(kOne, 3, {0, "Пылесос", "Германия", "Bosch", "BGL4", 2000});  // 5
    s.Add(kTwo2, {0, "Чайник", "Китай", "Vitek", "VT-7", 2022});         // 6
    s.Rent(kTwo2, 2, 2);
    s.Rent(kTwo2, 6, 4);
    s.Rent(kTwo2, 6, -1);
    s.Delete(kTwo2, 1);
    s.Edit(kTwo2, 6, {0, "Чайник", "Россия", "Bosch", "TWK", 2019});  // 7
    s.Add(kThree, {0, "Миксер", "Италия", "Gefest", "M1", 2010});      // 8
    s.Rent(kThree, 5, 1);
    s.Rent(kThree, 8, 2);
    s.Rent(kThree, 2, -4);
    s.Edit(kThree, 8, {0, "Миксер", "Россия", "Vitek", "VT2", 2018});  // 9
    s.Delete(kThree, 7);
    return s;
}

RunResult Report(FreshDb& db, const std::vector<std::string>& more, const std::vector<std::string>& env = {},
                 const std::string& conninfo = "") {
    // Stdin is empty: a report asks nothing. A non-empty conninfo replaces the database's own, for
    // another role or a pooler.
    TempDir dir;
    RunOptions opt = WithArgs(conninfo.empty() ? db.conninfo() : conninfo, 60000);
    opt.args.push_back("--report");
    opt.args.insert(opt.args.end(), more.begin(), more.end());
    opt.env = env;
    return RunProkat(dir.path, "", opt);
}

std::vector<std::string> Lines(const std::string& text) {
    // A final newline adds no empty line, but a blank line inside the text does, and Part takes
    // that as the end of a part.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of the part under title, up to the empty line that ends it.
std::vector<std::string> Part(const std::string& out, const std::string& title) {
    // The title must be a whole line. When it is missing the failure is reported and the result is
    // empty.
    std::vector<std::string> all = Lines(out), part;
    size_t at = 0;
    while (at < all.size() && all[at] != title) ++at;
    EXPECT_LT(at, all.size()) << "no part \"" << title << "\" in\n" << out;
    for (++at; at < all.size() && !all[at].empty(); ++at) part.push_back(all[at]);
    return part;
}

// A line with its blanks made one: how the figures of a table are read,
// whatever the widths of its columns.
std::string Words(const std::string& line) {
    // Words are split by any run of blanks and joined with one: "Всего   0    0" becomes "Всего 0
    // 0".
    std::string out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out += (out.empty() ? "" : " ") + w;
    return out;
}

std::vector<std::string> Words(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) out.push_back(Words(l));
    return out;
}

std::string Join(const std::vector<int64_t>& numbers) {
    // Every number is preceded by a blank so that the result can follow a name: {2, 8} gives " 2
    // 8".
    std::string out;
    for (int64_t n : numbers) out += " " + std::to_string(n);
    return out;
}

std::string Described(const Item& i) {
    // For example "Пылесос, Германия, Bosch, BGL3, 1999 г.", the form of the "было"/"стало" lines.
    return i.name + ", " + i.country + ", " + i.marka + ", " + i.model + ", " + std::to_string(i.year) + " г.";
}

std::string CsvText(const std::string& text) {
    // Every field is quoted and inner quotes are doubled. kOdd becomes "Фен""Люкс"";2", so its
    // semicolon stays inside the field.
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string CsvFields(const Item& i) {
    // The year is not quoted and stands between country and marka, as in the CSV's columns, which
    // differs from the order the program asks for the fields in.
    return CsvText(i.name) + ";" + CsvText(i.country) + ";" + std::to_string(i.year) + ";" + CsvText(i.marka) + ";" +
           CsvText(i.model);
}

// The program's CSV as its bytes: under Wine the harness takes output
// for code page 866 with CR LF, which CSV is not.
std::string CsvBytes(const std::string& out) {
    // Off Wine the output already is the bytes. Under Wine ToCp866 must succeed, or the test
    // fails.
    if (!UnderWine()) return out;
    std::string bytes;
    EXPECT_TRUE(ToCp866(out, bytes));
    return bytes;
}

// Times of the journal as the report gives them, in the session's time
// zone of a connection of the test's own.
struct Times {
    // first and last are the earliest and latest journal times of each counter.
    std::map<std::string, std::pair<std::string, std::string>> counters;  // first, last: HH:MM
    std::pair<std::string, std::string> total;
    std::map<std::string, std::pair<std::string, std::string>> iso;       // the same, ISO
    std::pair<std::string, std::string> isoTotal;
    std::vector<std::string> removals, isoRemovals;                       // HH:MM:SS, ISO
    std::string day, isoDay;
};

// Read on the test's own connection, so the times match the report only when both sessions use the
// same time zone. The zone is read on this same connection.
Times ReadTimes(FreshDb& db) {
    Times t;
    for (const Row& r : Query(db.conn(), "SELECT counter, to_char(min(at), 'HH24:MI'), to_char(max(at), 'HH24:MI'), "
                                         "to_char(min(at), 'YYYY-MM-DD HH24:MI:SS'), "
                                         "to_char(max(at), 'YYYY-MM-DD HH24:MI:SS') FROM journal GROUP BY counter")) {
        t.counters[r[0]] = {r[1], r[2]};
        t.iso[r[0]] = {r[3], r[4]};
    }
    Row all = Query(db.conn(), "SELECT to_char(min(at), 'HH24:MI'), to_char(max(at), 'HH24:MI'), "
                               "to_char(min(at), 'YYYY-MM-DD HH24:MI:SS'), to_char(max(at), 'YYYY-MM-DD HH24:MI:SS'), "
                               "to_char(min(at), 'DD.MM.YYYY'), to_char(min(at), 'YYYY-MM-DD'), "
                               "min(at)::date = max(at)::date FROM journal")[0];
    t.total = {all[0], all[1]};
    t.isoTotal = {all[2], all[3]};
    t.day = all[4];
    t.isoDay = all[5];
    // A report of one day would miss changes from the day after, so a run that crosses midnight
    // cannot be checked.
    EXPECT_EQ("t", all[6]) << "the test's changes went past midnight: run it again";
    for (const Row& r : Query(db.conn(), "SELECT to_char(at, 'HH24:MI:SS'), to_char(at, 'YYYY-MM-DD HH24:MI:SS') "
                                         "FROM journal WHERE kind IN ('delete', 'edit') ORDER BY at, change")) {
        t.removals.push_back(r[0]);
        t.isoRemovals.push_back(r[1]);
    }
    return t;
}

// The report's screen of the shop, part by part, against the model.
void ExpectScreen(Shop& s, const Times& t, const std::string& out, const std::string& zone,
                  const std::vector<std::string>& check) {
    // The counters and appliance parts are compared word by word, whatever the column widths. The
    // removals part is compared exactly, two-space indents included. check is the caller's
    // expected words of the last part.
    std::vector<std::string> lines = Lines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(0u, lines[0].find("Отчёт за " + t.day + " (часовой пояс " + zone + "), составлен ")) << lines[0];

    std::vector<std::string> counters = {"Рабочее место Аренд Выдано Принято Добавлено Удалено Изменено Первое Последнее"};
    std::vector<std::string> names = s.counters();
    // Sorted by bytes, as the report is expected to list the counters.
    std::sort(names.begin(), names.end());
    for (const std::string& c : names) {
        const Figures& f = s.figures(c);
        counters.push_back(c + Join({f.rentals, f.out, f.back, f.added, f.deleted, f.edited}) + " " +
                           t.counters.at(c).first + " " + t.counters.at(c).second);
    }
    Figures total = s.Total();
    counters.push_back("Всего" + Join({total.rentals, total.out, total.back, total.added, total.deleted, total.edited}) +
                       " " + t.total.first + " " + t.total.second);
    EXPECT_EQ(counters, Words(Part(out, "По рабочим местам")));

    std::vector<std::string> appliances = {"Наименование Марка Модель Запись Выдано Принято В аренде сейчас"};
    bool gone = false;
    for (const auto& [m, now] : s.Appliances()) {
        appliances.push_back(m.item.name + " " + m.item.marka + " " + m.item.model + Join({m.item.id, m.out, m.back}) +
                             " " + (now < 0 ? "-" : std::to_string(now)));
        gone = gone || now < 0;
    }
    // The footnote appears only when some record that moved is gone.
    if (gone) appliances.push_back("\"-\": записи уже нет в списке (удалена или изменена)");
    EXPECT_EQ(appliances, Words(Part(out, "По технике")));

    std::vector<std::string> removals;
    // The removal times are indexed in step with the model's removals, so the two counts must
    // agree first.
    ASSERT_EQ(s.removed().size(), t.removals.size());
    for (size_t i = 0; i < s.removed().size(); ++i) {
        const Removed& d = s.removed()[i];
        removals.push_back(t.removals[i] + " " + d.counter + " (prokat): " +
                           (d.edit ? "изменение записи " + std::to_string(d.was.id) + ", теперь это запись " +
                                         std::to_string(d.made)
                                   : "удаление записи " + std::to_string(d.was.id)));
        removals.push_back("  было: " + Described(d.was) + "; в аренде " + std::to_string(d.was.count));
        if (d.edit) removals.push_back("  стало: " + Described(d.became));
    }
    EXPECT_EQ(removals, Part(out, "Удаления и изменения записей"));
    EXPECT_EQ(check, Words(Part(out, "Проверка по журналу")));
    EXPECT_TRUE(out.ends_with("\nИзменения, ещё не переданные с рабочих мест, в отчёт не вошли.\n")) << out;
}

// The same as CSV, byte for byte.
std::string ExpectedCsv(Shop& s, const Times& t, const std::string& zone, int64_t checked, const std::string& check) {
    // Begins with the UTF-8 byte order mark. kAny stands where the composition time goes, and the
    // caller cuts the wanted text there. "Вне проверки" is 0 here because every record came
    // through the program.
    std::string csv = "\xEF\xBB\xBFС;По;Часовой пояс;Составлен;Проверено записей;Вне проверки\n";
    csv += t.isoDay + ";" + t.isoDay + ";" + CsvText(zone) + ";" + kAny + ";" + std::to_string(checked) + ";0\n\n";
    csv += "Рабочее место;Аренд;Выдано;Принято;Добавлено;Удалено;Изменено;Первое изменение;Последнее изменение\n";
    std::vector<std::string> names = s.counters();
    std::sort(names.begin(), names.end());
    auto line = [](const std::string& name, const Figures& f, const std::pair<std::string, std::string>& at) {
        std::string l = CsvText(name);
        // Six figures after the quoted name, then the ISO first and last times.
        for (int64_t n : {f.rentals, f.out, f.back, f.added, f.deleted, f.edited}) l += ";" + std::to_string(n);
        return l + ";" + at.first + ";" + at.second + "\n";
    };
    for (const std::string& c : names) csv += line(c, s.figures(c), t.iso.at(c));
    csv += line("Всего", s.Total(), t.isoTotal) + "\n";
    csv += "Запись;Наименование;Страна;Год;Марка;Модель;Выдано;Принято;В аренде сейчас\n";
    for (const auto& [m, now] : s.Appliances())
        csv += std::to_string(m.item.id) + ";" + CsvFields(m.item) + ";" + std::to_string(m.out) + ";" +
               std::to_string(m.back) + ";" + (now < 0 ? "" : std::to_string(now)) + "\n";
    csv += "\nВремя;Рабочее место;Пользователь;Изменение;Запись;Наименование;Страна;Год;Марка;Модель;В аренде;"
           "Новая запись;Новое наименование;Новая страна;Новый год;Новая марка;Новая модель\n";
    for (size_t i = 0; i < s.removed().size(); ++i) {
        const Removed& d = s.removed()[i];
        csv += t.isoRemovals[i] + ";" + CsvText(d.counter) + ";\"prokat\";" +
               (d.edit ? "\"изменение\"" : "\"удаление\"") + ";" + std::to_string(d.was.id) + ";" + CsvFields(d.was) +
               ";" + std::to_string(d.was.count) + ";" +
               (d.edit ? std::to_string(d.made) + ";" + CsvFields(d.became) : ";;;;;") + "\n";
    }
    csv += "\nЗапись;Наименование;Страна;Год;Марка;Модель;В аренде по списку;По журналу\n" + check;
    return csv;
}

TEST(Report, ThreeCountersThroughADayOnTheScreenAndAsCsv) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    Shop s = ThreeCounters();
    // Stops the test when any counter's run failed.
    ASSERT_NO_FATAL_FAILURE(s.Run(db));
    // The model and the table agree before the report is asked.
    std::vector<Row> table = Query(db.conn(), "SELECT id::text, count_rent::text FROM texnika ORDER BY id");
    std::vector<Row> model;
    for (const Item& i : s.list()) model.push_back({std::to_string(i.id), std::to_string(i.count)});
    ASSERT_EQ(model, table);
    Times t = ReadTimes(db);
    const std::string zone = Value(db.conn(), "SELECT current_setting('TimeZone')");

    RunResult r = Report(db, {t.day});
    ASSERT_EQ(0, r.status) << r.out;
    // Three records were checked: 2, 5 and 9, the ones still listed.
    ExpectScreen(s, t, r.out, zone, {"расхождений нет", "Проверено записей: 3 (добавленные и изменённые программой)"});
    // The same from the day in ISO form, and by default: today.
    RunResult iso = Report(db, {t.isoDay, t.isoDay});
    EXPECT_EQ(Lines(r.out).size(), Lines(iso.out).size());
    EXPECT_EQ(Part(r.out, "По технике"), Part(iso.out, "По технике"));
    // Only when the journal's day is still the current date does the default day match.
    if (Value(db.conn(), "SELECT to_char(current_date, 'DD.MM.YYYY')") == t.day) {
        RunResult today = Report(db, {});
        EXPECT_EQ(Part(r.out, "По рабочим местам"), Part(today.out, "По рабочим местам")) << today.out;
    }

    RunResult csv = Report(db, {t.day, "--csv"});
    ASSERT_EQ(0, csv.status) << csv.out;
    std::string want = ExpectedCsv(s, t, zone, 3, "");
    size_t any = want.find(kAny);
    // The composition time varies, so the wanted text is given in three pieces around kAny.
    EXPECT_TRUE(Fits(CsvBytes(csv.out), {want.substr(0, any), kAny, want.substr(any + kAny.size())}))
        << CsvBytes(csv.out) << "\nwanted\n" << want;

    // A rental behind the program's back, as the owner would make it in
    // psql: the check names the record with both figures.
    s.Behind(db, 5, 7);
    r = Report(db, {t.day});
    ASSERT_EQ(0, r.status) << r.out;
    ExpectScreen(s, t, r.out, zone,
                 {"У этих записей количество в аренде не равно сумме их выдач и возвратов в",
                  "журнале: их меняли не через программу", "Запись Наименование Марка Модель В аренде по списку По журналу",
                  "5 Пылесос Bosch BGL4 8 1", "Проверено записей: 3 (добавленные и изменённые программой)"});
    csv = Report(db, {t.day, "--csv"});
    want = ExpectedCsv(s, t, zone, 3, "5;\"Пылесос\";\"Германия\";2000;\"Bosch\";\"BGL4\";8;1\n");
    any = want.find(kAny);
    EXPECT_TRUE(Fits(CsvBytes(csv.out), {want.substr(0, any), kAny, want.substr(any + kAny.size())}))
        << CsvBytes(csv.out) << "\nwanted\n" << want;
}

TEST(Report, RecordsImportedAreOutsideTheCheckAndAnEmptyPeriodHasNoRows) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    TempDir dir;
    // The file's records start with 3 and 0 units out. The journal never saw them before, so their
    // counts cannot be checked.
    WriteFile(dir / "shop.txt", Record("Fen", "Kitai", 2001, "Vitek", "VT", 3) +
                                    Record("Pech", "Rossiya", 2010, "Gefest", "PG", 0));
    RunOptions opt = WithArgs(db.conninfo());
    opt.args.insert(opt.args.end(), {"--import", "shop.txt"});
    ASSERT_EQ(0, RunProkat(dir.path, "", opt).status);
    // Rented through the program, and changed behind its back: neither
    // is checked, since the journal does not know their counts before.
    ASSERT_EQ(0, RunProkat(dir.path, "3 1 2\n1 Utyug Kitai Philips GC1 2021\n3 3 1\n", WithArgs(db.conninfo())).status);
    Query(db.conn(), "UPDATE texnika SET count_rent = 40 WHERE name = 'Pech'");
    RunResult r = Report(db, {});
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ((std::vector<std::string>{"расхождений нет", "Проверено записей: 1 (добавленные и изменённые программой)",
                                        "Вне проверки записей: 2 (перенесены из файла данных или были в базе до журнала:",
                                        "сколько их было в аренде до того, журнал не знает)"}),
              Words(Part(r.out, "Проверка по журналу")));
    // The import's records count as added.
    EXPECT_TRUE(Words(Part(r.out, "По рабочим местам")).back().starts_with("Всего 2 3 0 3 0 0 "));

    // A day without changes: the parts, none with rows.
    r = Report(db, {"01.01.2020"});
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(Fits(r.out, {"Отчёт за 01.01.2020 (часовой пояс ", kAny, "), составлен ", kAny, "\n\n",
                             "По рабочим местам\n"
                             "Рабочее место Аренд Выдано Принято Добавлено Удалено Изменено Первое Последнее\n"
                             "Всего             0      0       0         0       0        0\n\n"
                             "По технике\nнет выдач и возвратов\n\n"
                             "Удаления и изменения записей\nнет\n\n"
                             "Проверка по журналу\nрасхождений нет\n"
                             "Проверено записей: 1 (добавленные и изменённые программой)\n"
                             "Вне проверки записей: 2 (перенесены из файла данных или были в базе до журнала:\n"
                             "  сколько их было в аренде до того, журнал не знает)\n\n"
                             "Изменения, ещё не переданные с рабочих мест, в отчёт не вошли.\n"}))
        << r.out;
    r = Report(db, {"01.01.2020", "--csv"});
    // ";1;2" is one record checked and two outside the check, as on the screen.
    EXPECT_TRUE(Fits(CsvBytes(r.out),
                     {"\xEF\xBB\xBFС;По;Часовой пояс;Составлен;Проверено записей;Вне проверки\n2020-01-01;2020-01-01;",
                      kAny, ";1;2\n\n"
                      "Рабочее место;Аренд;Выдано;Принято;Добавлено;Удалено;Изменено;Первое изменение;"
                      "Последнее изменение\n\"Всего\";0;0;0;0;0;0;;\n\n"
                      "Запись;Наименование;Страна;Год;Марка;Модель;Выдано;Принято;В аренде сейчас\n\n"
                      "Время;Рабочее место;Пользователь;Изменение;Запись;Наименование;Страна;Год;Марка;Модель;"
                      "В аренде;Новая запись;Новое наименование;Новая страна;Новый год;Новая марка;Новая модель\n\n"
                      "Запись;Наименование;Страна;Год;Марка;Модель;В аренде по списку;По журналу\n"}))
        << CsvBytes(r.out);
}

TEST(Report, DaysAreTheSessionsTimeZone) {
    // Two rentals a second apart around midnight in Moscow, which is
    // 21:00 in the server's own UTC: each on its own day there.
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    TempDir dir;
    RunOptions opt = WithArgs(db.conninfo());
    opt.args.insert(opt.args.end(), {"--counter", "K1"});
    ASSERT_EQ(0, RunProkat(dir.path, "1 Fen Kitai Vitek VT 2001\n3 1 1\n3 1 2\n", opt).status);
    Query(db.conn(), "SET TimeZone = 'UTC'");
    // Moscow is UTC+3, so the addition is at 23:00 there on the 9th.
    Query(db.conn(), "UPDATE journal SET at = '2026-03-09 20:00:00+00' WHERE kind = 'add'");
    // The rental of 1 falls at 23:59:59 in Moscow on the 9th, the rental of 2 at 00:00 on the
    // 10th. In UTC both fall on the 9th.
    Query(db.conn(), "UPDATE journal SET at = CASE quantity WHEN 1 THEN timestamptz '2026-03-09 20:59:59+00' "
                     "ELSE timestamptz '2026-03-09 21:00:00+00' END WHERE kind = 'rent'");
    // PGTZ sets the time zone of the report's session, as libpq does for every session it opens.
    const std::vector<std::string> moscow = {"PGTZ=Europe/Moscow"};
    const struct {
        std::vector<std::string> days;
        std::vector<std::string> env;
        std::string head, total;
    } cases[] = {
        {{"09.03.2026"}, moscow, "Отчёт за 09.03.2026 (часовой пояс Europe/Moscow)", "Всего 1 1 0 1 0 0 23:00 23:59"},
        {{"10.03.2026"}, moscow, "Отчёт за 10.03.2026 (часовой пояс Europe/Moscow)", "Всего 1 2 0 0 0 0 00:00 00:00"},
        {{"09.03.2026", "10.03.2026"}, moscow, "Отчёт с 09.03.2026 по 10.03.2026 (часовой пояс Europe/Moscow)",
         "Всего 2 3 0 1 0 0 09.03.2026 10.03.2026 23:00 00:00"},
        {{"2026-03-09"}, {"PGTZ=UTC"}, "Отчёт за 09.03.2026 (часовой пояс UTC)", "Всего 2 3 0 1 0 0 20:00 21:00"},
        {{"10.03.2026"}, {"PGTZ=UTC"}, "Отчёт за 10.03.2026 (часовой пояс UTC)", "Всего 0 0 0 0 0 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        RunResult r = Report(db, c.days, c.env);
        ASSERT_EQ(0, r.status) << r.out;
        // Read as words: a line too long for the screen is wrapped.
        std::string head = Words(r.out.substr(0, r.out.find("\n\n")));
        EXPECT_EQ(0u, head.find(c.head + ", составлен ")) << r.out;
        std::string part;
        // The lines are joined before Всего is looked for, since a wrapped row puts its figures on
        // the next line.
        for (const std::string& line : Part(r.out, "По рабочим местам")) part += " " + line;
        part = Words(part);
        EXPECT_EQ(c.total, part.substr(part.find("Всего"))) << r.out;
    }
    // The CSV's times are of that zone too.
    RunResult r = Report(db, {"10.03.2026", "--csv"}, moscow);
    EXPECT_NE(std::string::npos,
              CsvBytes(r.out).find("\n\"K1\";1;2;0;0;0;0;2026-03-10 00:00:00;2026-03-10 00:00:00\n"))
        << r.out;
}

TEST(Report, DatesThatAreNotDaysAreRefusedWithTheWords) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    // Each refusal ends with status 2: the message, then this usage text.
    const std::string usage =
        "Использование: prokat [--database СТРОКА] [--counter ИМЯ] [--retry СЕКУНДЫ]\n"
        "                      [--import ФАЙЛ | --export ФАЙЛ [--force] |\n"
        "                       --report [ДАТА [ДАТА]] [--csv] |\n"
        "                       --grant РОЛЬ | --grant-report РОЛЬ]\n"
        "Подробнее: prokat --help\n";
    const struct {
        std::vector<std::string> days;
        std::string said;
    } cases[] = {
        {{"31.02.2026"}, "prokat: --report: нужна дата вида 17.12.2026 или 2026-12-17, а не \"31.02.2026\"\n"},
        {{"завтра"}, "prokat: --report: нужна дата вида 17.12.2026 или 2026-12-17, а не \"завтра\"\n"},
        {{"17.12.2026", "2026-13-01"},
         "prokat: --report: нужна дата вида 17.12.2026 или 2026-12-17, а не \"2026-13-01\"\n"},
        {{"17.12.2026", "16.12.2026"}, "prokat: --report: вторая дата раньше первой\n"},
        {{"17.12.2026", "18.12.2026", "19.12.2026"}, "prokat: лишний аргумент \"19.12.2026\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        RunResult r = Report(db, c.days);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ(c.said + usage, r.out);
    }
}

TEST(Report, ItsPartsAgreeWhileCountersGoOnRenting) {
    // Two counters renting one record as fast as they can: in every
    // report, the units out by counter, by appliance and rented now are
    // one figure, as they are at one moment.
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    TempDir dir;
    ASSERT_EQ(0, RunProkat(dir.path, "1 Fen Kitai Vitek VT 2001\n", WithArgs(db.conninfo())).status);
    std::string rentals;
    // 1500 rentals of one unit each per counter, so both end at 3000 units out.
    for (int i = 0; i < 1500; ++i) rentals += "3 1 1\n";
    TempDir one, two;
    Running a(one.path, {"--database", db.conninfo(), "--counter", "A"});
    Running b(two.path, {"--database", db.conninfo(), "--counter", "B"});
    a.Send(rentals);
    b.Send(rentals);
    int moving = 0;
    for (int i = 0; i < 8; ++i) {
        RunResult r = Report(db, {});
        ASSERT_EQ(0, r.status) << r.out;
        std::string total = Words(Part(r.out, "По рабочим местам")).back();
        std::istringstream in(total);
        std::string word;
        int64_t rentalsTotal = 0, out = 0;
        in >> word >> rentalsTotal >> out;
        std::vector<std::string> fen = Words(Part(r.out, "По технике"));
        if (out == 0) {
            EXPECT_EQ(std::vector<std::string>{"нет выдач и возвратов"}, fen) << r.out;
        } else {
            ASSERT_EQ(2u, fen.size()) << r.out;
            // Id 1, out units out, 0 back, and out rented now. All three agree only when every
            // part is read at one moment.
            EXPECT_EQ("Fen Vitek VT 1 " + std::to_string(out) + " 0 " + std::to_string(out), fen[1]) << r.out;
        }
        // Every rental here is one unit, so the count of rentals equals the units.
        EXPECT_EQ(rentalsTotal, out);
        EXPECT_EQ("расхождений нет", Words(Part(r.out, "Проверка по журналу")).at(0));
        // Counts the reports taken while the counters were still renting, neither before the first
        // rental nor after the last.
        moving += out > 0 && out < 3000;
    }
    EXPECT_EQ(0, a.Wait(120000));
    EXPECT_EQ(0, b.Wait(120000));
    EXPECT_EQ("3000", Value(db.conn(), "SELECT count_rent FROM texnika"));
    // The reports were made while the counters rented.
    EXPECT_GT(moving, 2);
}

TEST(Report, WithoutTheTablesOrTheServerItIsToldWithStatus1) {
    SKIP_WITHOUT_SERVER();
    // A database without the program's tables: none are made.
    FreshDb empty;
    ASSERT_TRUE(empty.made());
    RunResult r = Report(empty, {});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.out.find("Отчёт не получен из базы данных (")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("в базе данных нет таблиц программы (")) << r.out;
    // The report must not have made the program's tables.
    EXPECT_FALSE(empty.HasTable());

    // A server that is down: the report is not made from a counter's
    // copy of its last listing, as a counter's start would be.
    OwnServer own;
    ASSERT_TRUE(own.up());
    FreshDb db(&own.server());
    ASSERT_TRUE(Prepare(db));
    TempDir dir;
    // Adds a record and lists it, leaving in dir what a later counter's start can work from
    // without the server.
    ASSERT_EQ(0, RunProkat(dir.path, "1 Fen Kitai Vitek VT 2001\n2\n", WithArgs(db.conninfo())).status);
    // The test's own connection is closed before the server halts.
    db.Disconnect();
    ASSERT_TRUE(own.Halt());
    RunOptions opt = WithArgs(db.conninfo());
    opt.args.push_back("--report");
    r = RunProkat(dir.path, "", opt);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.out.find("Не удалось подключиться к базе данных")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("работа без связи")) << r.out;
    // The same folder's counter does start from the copy.
    r = RunProkat(dir.path, "", WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("работа без связи")) << r.out;
    // Brings the test's own server back.
    ASSERT_TRUE(own.Resume());
}

TEST(Report, ARoleThatMayOnlyReadTheTwoTablesRunsIt) {
    SKIP_WITHOUT_SERVER();
    if (UnderWine()) GTEST_SKIP() << "a role of its own on the server's socket, which the Windows program has not";
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    TempDir dir;
    ASSERT_EQ(0, RunProkat(dir.path, "1 Fen Kitai Vitek VT 2001\n3 1 4\n", WithArgs(db.conninfo())).status);
    const std::string role = "report_" + std::to_string(getpid());
    // Any role of the same name left by an earlier run goes first.
    Query(Admin(), "DROP ROLE IF EXISTS " + role);
    Query(Admin(), "CREATE ROLE " + role + " LOGIN");
    Query(db.conn(), "GRANT SELECT ON journal, texnika TO " + role);
    RunResult r = Report(db, {}, {}, db.conninfo(role));
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("Fen Vitek VT 1 4 0 4", Words(Part(r.out, "По технике")).at(1)) << r.out;
    // It wrote nothing, and a role without the right is told so.
    EXPECT_EQ("2", Value(db.conn(), "SELECT count(*) FROM journal"));
    Query(db.conn(), "REVOKE SELECT ON texnika FROM " + role);
    r = Report(db, {}, {}, db.conninfo(role));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.out.find("Отчёт не получен из базы данных (")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("у пользователя нет права читать таблицы journal и texnika")) << r.out;
    // A role that still holds privileges cannot be dropped.
    Query(db.conn(), "REVOKE ALL ON journal FROM " + role);
    Query(Admin(), "DROP ROLE " + role);
}

TEST(Report, ThroughPgBouncerInTransactionMode) {
    // One server connection for all: the same report, and the session
    // left as it was.
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    TempDir dir;
    ASSERT_EQ(0, RunProkat(dir.path, "1 Fen Kitai Vitek VT 2001\n3 1 4\n", WithArgs(db.conninfo())).status);
    // PgBouncer's default_pool_size=1 gives one server connection per user and database, so the
    // report and the later connection share it.
    Pooler pooler({"default_pool_size=1"});
    SKIP_WITHOUT_POOLER(pooler);
    RunResult direct = Report(db, {});
    RunResult pooled = Report(db, {}, {}, pooler.Conninfo(db.name()));
    EXPECT_EQ(0, pooled.status) << pooled.out;
    // Only parts are compared, since the head holds the time of composition.
    EXPECT_EQ(Part(direct.out, "По технике"), Part(pooled.out, "По технике"));
    EXPECT_EQ(Part(direct.out, "По рабочим местам"), Part(pooled.out, "По рабочим местам"));
    Conn after = Connect(pooler.Conninfo(db.name()));
    // jit must equal the direct session's value, and the transaction must not be left read-only,
    // on the server connection the report used.
    EXPECT_EQ((std::vector<Row>{{Value(db.conn(), "SELECT current_setting('jit')"), "off"}}),
              Query(after.get(), "SELECT current_setting('jit'), current_setting('transaction_read_only')"));
}

TEST(Report, TheOwnersStartMakesTheReportsIndexesWhereTheyAreMissing) {
    SKIP_WITHOUT_SERVER();
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    const std::string indexes =
        "SELECT string_agg(indexname, ' ' ORDER BY indexname) FROM pg_indexes WHERE tablename = 'journal'";
    // The six indexes a fresh database has on journal.
    const std::string all = "journal_added journal_at journal_new_record journal_pkey journal_record journal_rent";
    EXPECT_EQ(all, Value(db.conn(), indexes));
    // Tables of before the report: a counter's start leaves them, the
    // owner's makes them.
    const std::string role = "kassa_" + std::to_string(getpid());
    Query(Admin(), "DROP ROLE IF EXISTS " + role);
    Query(Admin(), "CREATE ROLE " + role + " LOGIN");
    RunResult granted = GrantWithProgram(db, role);
    EXPECT_EQ(0, granted.status) << granted.out;
    // Takes the journal back to before the report's indexes, keeping journal_at, journal_pkey and
    // journal_record.
    Query(db.conn(), "DROP INDEX journal_rent, journal_added, journal_new_record");
    TempDir dir;
    // The counter's run under its own role is skipped under Wine.
    if (!UnderWine()) {
        RunResult r = RunProkat(dir.path, "2\n", WithArgs(db.conninfo(role)));
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_EQ("journal_at journal_pkey journal_record", Value(db.conn(), indexes));
    }
    RunResult r = RunProkat(dir.path, "2\n", WithArgs(db.conninfo()));
    EXPECT_EQ(0, r.status) << r.out;
    // The owner's start has made the three dropped indexes again.
    EXPECT_EQ(all, Value(db.conn(), indexes));
    Query(db.conn(), "DROP OWNED BY " + role);
    Query(Admin(), "DROP ROLE " + role);
}

TEST(Report, OnTheWindowsConsoleInCodePage866) {
    if (!UnderWine()) GTEST_SKIP() << "for the Windows program under Wine";
    SKIP_WITHOUT_SERVER();
    // A failure, not a skip: without tmux the test could see nothing of Wine's console.
    if (Shell("command -v tmux").empty()) GTEST_FAIL() << "tmux is needed to see Wine's console";
    FreshDb db;
    ASSERT_TRUE(Prepare(db));
    TempDir dir;
    RunOptions opt = WithArgs(db.conninfo());
    opt.args.insert(opt.args.end(), {"--counter", "Касса №1"});
    ASSERT_EQ(0, RunProkat(dir.path, "1 Холодильник Россия Атлант ХМ-4010 2015\n3 1 5\n3 1 -2\n", opt).status);
    Console c(dir.path, 866, {"--database", db.conninfo(), "--report"});
    // Waits up to 30 s for the status line on the screen.
    ASSERT_TRUE(c.Shows("[status 0]", 30000)) << c.Screen();
    std::string screen = c.Screen();
    for (const char* line : {"По рабочим местам", "По технике", "Удаления и изменения записей", "Проверка по журналу",
                             "расхождений нет", "Изменения, ещё не переданные с рабочих мест, в отчёт не вошли."})
        EXPECT_NE(std::string::npos, screen.find(std::string("\n") + line + "\n")) << line << " in\n" << screen;
    std::vector<std::string> counters = Words(Part(screen, "По рабочим местам"));
    ASSERT_EQ(3u, counters.size()) << screen;
    // 1 rental, 5 out, 2 back, 1 added, no deletions or edits, then the times.
    EXPECT_EQ(0u, counters[1].find("Касса №1 1 5 2 1 0 0 ")) << screen;
    EXPECT_EQ((std::vector<std::string>{"Наименование Марка Модель Запись Выдано Принято В аренде сейчас",
                                        "Холодильник Атлант ХМ-4010 1 5 2 3"}),
              Words(Part(screen, "По технике")));
    // Within the console's 80 columns, the last one left free.
    for (const std::string& line : Lines(screen)) {
        size_t columns = 0;
        // Counts characters rather than bytes: each byte that is not a UTF-8 continuation byte
        // (10xxxxxx) begins a character.
        for (char ch : line) columns += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
        EXPECT_LE(columns, 79u) << line;
    }
}

}  // namespace
