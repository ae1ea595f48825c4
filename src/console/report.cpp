// The owner's report laid out for the terminal, or written as CSV.
#include "console/report.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "console/errors.h"
#include "console/terminal.h"
#include "server/start.h"
#include "server/report.h"

namespace {

using Cells = std::vector<std::string>;

// Where the output is no terminal: the width of a common one.
constexpr size_t kDefaultWidth = 80;
// The narrowest a column that wraps is made.
constexpr size_t kNarrowest = 6;

bool Continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The first n characters of text, in bytes.
size_t Bytes(std::string_view text, size_t n) {
    size_t at = 0;
    for (size_t k = 0; at < text.size(); ++at) {
        if (Continuation(text[at])) continue;
        if (k++ == n) break;
    }
    return at;
}

// The longest word of text, in columns.
size_t LongestWord(std::string_view text) {
    size_t longest = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        longest = std::max(longest, Columns(text.substr(at, end - at)));
        at = end + 1;
    }
    return longest;
}

std::string Number(int64_t n) {
    return std::to_string(n);
}

// "YYYY-MM-DD" as the screens write a day: "17.12.2026".
std::string Day(const std::string& iso) {
    if (iso.size() < 10) return iso;
    return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4);
}

// A time of the report on the screen: the time of day alone where the
// report is of one day, with the day where it is of several; seconds
// where asked.
std::string Moment(const std::string& at, const Report& r, bool seconds) {
    if (at.size() < 19) return at;
    std::string time = at.substr(11, seconds ? 8 : 5);
    return r.from == r.to ? time : Day(at) + " " + time;
}

// The table's rows, the heads first, each line of it within the screen.
void PrintTable(const std::vector<Cells>& rows, const std::vector<bool>& numbers, size_t width) {
    std::vector<bool> wraps;
    for (bool n : numbers) wraps.push_back(!n);
    Layout l = Fit(rows, wraps, width);
    for (size_t row = 0; row < rows.size(); ++row) {
        std::vector<std::vector<std::string>> lines;
        size_t height = 1;
        for (size_t c = 0; c < rows[row].size(); ++c) {
            // Heads wrap in every column; numbers fit theirs.
            bool wrap = wraps[c] || row == 0;
            lines.push_back(wrap ? Wrap(rows[row][c], l.widths[c]) : std::vector<std::string>{rows[row][c]});
            height = std::max(height, lines.back().size());
        }
        for (size_t k = 0; k < height; ++k) {
            std::string line;
            for (size_t c = 0; c < lines.size(); ++c) {
                std::string cell = k < lines[c].size() ? lines[c][k] : "";
                std::string pad(l.widths[c] > Columns(cell) ? l.widths[c] - Columns(cell) : 0, ' ');
                if (c) line += std::string(l.gap, ' ');
                line += numbers[c] && row ? pad + cell : cell + pad;
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            Line(line);
        }
    }
}

// A text cut into lines, the first of at most first columns, the others
// of at most rest: at blanks, a word longer than its line cut where it
// must.
std::vector<std::string> WrapIn(std::string_view text, size_t first, size_t rest) {
    std::vector<std::string> lines;
    std::string line;
    auto room = [&] { return std::max<size_t>(lines.empty() ? first : rest, 1); };
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        if (!line.empty() && Columns(line) + 1 + Columns(word) <= room()) {
            line += " ";
            line += word;
            continue;
        }
        if (!line.empty()) lines.push_back(line);
        line.clear();
        while (Columns(word) > room()) {
            size_t cut = Bytes(word, room());
            lines.emplace_back(word.substr(0, cut));
            word.remove_prefix(cut);
        }
        line = word;
    }
    if (!line.empty() || lines.empty()) lines.push_back(line);
    return lines;
}

// A text of several words, in lines within the screen: the first line
// indented by first, the others by indent.
void Paragraph(const std::string& text, size_t width, size_t indent, size_t first = 0) {
    auto room = [&](size_t in) { return width > in + kNarrowest ? width - in : kNarrowest; };
    std::vector<std::string> lines = WrapIn(text, room(first), room(indent));
    for (size_t i = 0; i < lines.size(); ++i) Line(std::string(i ? indent : first, ' ') + lines[i]);
}

std::string Described(const Fields& f) {
    return f.name + ", " + f.country + ", " + f.marka + ", " + f.model + ", " + Number(f.year) + " г.";
}

void Terminal(const Report& r) {
    size_t width = Width() > 1 ? static_cast<size_t>(Width()) : kDefaultWidth + 1;
    // The last column of a console is left empty: a line that filled it
    // would wrap there.
    --width;
    const std::string period =
        r.from == r.to ? "за " + Day(r.from) : "с " + Day(r.from) + " по " + Day(r.to);
    Paragraph("Отчёт " + period + " (часовой пояс " + r.zone + "), составлен " + Day(r.made) + " " +
                  r.made.substr(r.made.size() >= 19 ? 11 : r.made.size(), 8),
              width, 2);

    Line("");
    Line("По рабочим местам");
    std::vector<Cells> rows = {{"Рабочее место", "Аренд", "Выдано", "Принято", "Добавлено", "Удалено",
                                "Изменено", "Первое", "Последнее"}};
    auto counter = [&](const std::string& name, const ByCounter& c) {
        rows.push_back({name, Number(c.rentals), Number(c.out), Number(c.back), Number(c.added),
                        Number(c.deleted), Number(c.edited), Moment(c.first, r, false), Moment(c.last, r, false)});
    };
    for (const ByCounter& c : r.counters) counter(c.counter, c);
    counter("Всего", r.total);
    PrintTable(rows, {false, true, true, true, true, true, true, false, false}, width);

    Line("");
    Line("По технике");
    if (r.appliances.empty()) {
        Line("нет выдач и возвратов");
    } else {
        rows = {{"Наименование", "Марка", "Модель", "Запись", "Выдано", "Принято", "В аренде сейчас"}};
        bool gone = false;
        for (const ByAppliance& a : r.appliances) {
            rows.push_back({a.fields.name, a.fields.marka, a.fields.model, Number(a.record), Number(a.out),
                            Number(a.back), a.listed ? Number(a.rented) : "-"});
            gone = gone || !a.listed;
        }
        PrintTable(rows, {false, false, false, true, true, true, true}, width);
        if (gone) Paragraph("\"-\": записи уже нет в списке (удалена или изменена)", width, 2);
    }

    Line("");
    Line("Удаления и изменения записей");
    if (r.removals.empty()) Line("нет");
    for (const Removal& d : r.removals) {
        std::string who = d.counter + (d.role.empty() ? "" : " (" + d.role + ")");
        std::string head = Moment(d.at, r, true) + " " + who + ": " +
                           (d.edit ? "изменение записи " + Number(d.record) + ", теперь это запись " +
                                         Number(d.made)
                                   : "удаление записи " + Number(d.record));
        Paragraph(head, width, 2);
        std::string was = d.was.known ? Described(d.was)
                                      : "данных о записи в журнале нет (перенесена из файла данных или "
                                        "была до журнала)";
        Paragraph("было: " + was + "; в аренде " + Number(d.rented), width, 4, 2);
        if (d.edit) Paragraph("стало: " + Described(d.became), width, 4, 2);
    }

    Line("");
    Line("Проверка по журналу");
    if (r.mismatches.empty()) {
        Line("расхождений нет");
    } else {
        Paragraph("У этих записей количество в аренде не равно сумме их выдач и возвратов в журнале: "
                  "их меняли не через программу",
                  width, 0);
        rows = {{"Запись", "Наименование", "Марка", "Модель", "В аренде по списку", "По журналу"}};
        for (const Mismatch& m : r.mismatches)
            rows.push_back({Number(m.record), m.fields.name, m.fields.marka, m.fields.model, Number(m.listed),
                            Number(m.journal)});
        PrintTable(rows, {true, false, false, false, true, true}, width);
    }
    Paragraph("Проверено записей: " + Number(r.checked) + " (добавленные и изменённые программой)", width, 2);
    if (r.outside)
        Paragraph("Вне проверки записей: " + Number(r.outside) +
                      " (перенесены из файла данных или были в базе до журнала: сколько их было в аренде "
                      "до того, журнал не знает)",
                  width, 2);

    Line("");
    Paragraph("Изменения, ещё не переданные с рабочих мест, в отчёт не вошли.", width, 0);
    Flush();
}

// One line of the CSV.
void CsvLine(const Cells& cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) line += (i ? ";" : "") + cells[i];
    line += "\n";
    TextAsIs(line);
}

std::string Csv(const Fields& f) {
    return f.known ? CsvText(f.name) + ";" + CsvText(f.country) + ";" + Number(f.year) + ";" + CsvText(f.marka) +
                         ";" + CsvText(f.model)
                   : ";;;;";
}

// The same parts as CSV in UTF-8, whatever the terminal's character set:
// each part one header line and its rows, an empty line between parts.
void Spreadsheet(const Report& r) {
    TextAsIs("\xEF\xBB\xBF");
    CsvLine({"С", "По", "Часовой пояс", "Составлен", "Проверено записей", "Вне проверки"});
    CsvLine({r.from, r.to, CsvText(r.zone), r.made, Number(r.checked), Number(r.outside)});
    TextAsIs("\n");
    CsvLine({"Рабочее место", "Аренд", "Выдано", "Принято", "Добавлено", "Удалено", "Изменено",
             "Первое изменение", "Последнее изменение"});
    auto counter = [&](const std::string& name, const ByCounter& c) {
        CsvLine({name, Number(c.rentals), Number(c.out), Number(c.back), Number(c.added), Number(c.deleted),
                 Number(c.edited), c.first, c.last});
    };
    for (const ByCounter& c : r.counters) counter(CsvText(c.counter), c);
    counter(CsvText("Всего"), r.total);
    TextAsIs("\n");
    CsvLine({"Запись", "Наименование", "Страна", "Год", "Марка", "Модель", "Выдано", "Принято",
             "В аренде сейчас"});
    for (const ByAppliance& a : r.appliances)
        CsvLine({Number(a.record), Csv(a.fields), Number(a.out), Number(a.back), a.listed ? Number(a.rented) : ""});
    TextAsIs("\n");
    CsvLine({"Время", "Рабочее место", "Пользователь", "Изменение", "Запись", "Наименование", "Страна", "Год",
             "Марка", "Модель", "В аренде", "Новая запись", "Новое наименование", "Новая страна", "Новый год",
             "Новая марка", "Новая модель"});
    for (const Removal& d : r.removals)
        CsvLine({d.at, CsvText(d.counter), CsvText(d.role), CsvText(d.edit ? "изменение" : "удаление"),
                 Number(d.record), Csv(d.was), Number(d.rented), d.edit ? Number(d.made) : "",
                 d.edit ? Csv(d.became) : ";;;;"});
    TextAsIs("\n");
    CsvLine({"Запись", "Наименование", "Страна", "Год", "Марка", "Модель", "В аренде по списку", "По журналу"});
    for (const Mismatch& m : r.mismatches)
        CsvLine({Number(m.record), Csv(m.fields), Number(m.listed), Number(m.journal)});
    Flush();
}

}  // namespace

size_t Columns(std::string_view text) {
    size_t n = 0;
    for (char c : text) n += !Continuation(c);
    return n;
}

std::vector<std::string> Wrap(std::string_view text, size_t width) {
    return WrapIn(text, width, width);
}

Layout Fit(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& wraps, size_t width) {
    Layout l;
    const size_t n = wraps.size();
    // As wide as the widest cell; at least the head's longest word (heads
    // wrap at blanks), and all of every number, or 6 of a text.
    std::vector<size_t> least(n, 0);
    l.widths.assign(n, 0);
    for (size_t row = 0; row < rows.size(); ++row)
        for (size_t c = 0; c < n && c < rows[row].size(); ++c) {
            size_t w = Columns(rows[row][c]);
            l.widths[c] = std::max(l.widths[c], w);
            if (row == 0)
                least[c] = std::max(least[c], LongestWord(rows[row][c]));
            else
                least[c] = std::max(least[c], wraps[c] ? std::min(w, kNarrowest) : w);
        }
    auto total = [&] {
        size_t sum = n ? (n - 1) * l.gap : 0;
        for (size_t w : l.widths) sum += w;
        return sum;
    };
    // Every cell on one line, two blanks apart, where they fit; else one
    // blank apart, the widest columns that wrap made narrower.
    if (total() <= width) return l;
    l.gap = 1;
    while (total() > width) {
        size_t widest = n;
        for (size_t c = 0; c < n; ++c)
            if (l.widths[c] > least[c] && (widest == n || l.widths[c] > l.widths[widest])) widest = c;
        if (widest == n) break;
        --l.widths[widest];
    }
    return l;
}

std::string CsvText(std::string_view text) {
    std::string out = "\"";
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) out += '\'';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

int ShowReport(const Options& o) {
    Report r;
    Why why;
    if (!ReadReport(o.from, o.to, r, why)) {
        Text("Отчёт не получен из базы данных (" + ServerName() + "): ");
        Tell(why);
        Line("");
        KeepOnScreen();
        return 1;
    }
    if (o.csv)
        Spreadsheet(r);
    else
        Terminal(r);
    return 0;
}
