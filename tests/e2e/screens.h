// The program's screens as the transcript tests expect them, built from
// small pieces. Written out here on purpose, not taken from the program's
// sources, so that a wrong text in the program fails a test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

// The first n characters of a UTF-8 text: a field cut to its width.
inline std::string FirstChars(const std::string& s, size_t n) {
    size_t i = 0;
    for (; i < s.size() && n > 0; --n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

// A record as the operator sees it: text in UTF-8.
struct Rec {
    std::string name, country;
    int32_t year = 0;
    std::string marka, model;
    int32_t count = 0;
};

// Code page 866 for the plain ASCII and Russian letters the fixtures use;
// anything else is a mistake in the test.
inline std::string Cp866(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        if (i + 1 >= utf8.size()) std::abort();
        unsigned u = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3Fu);
        if (u >= 0x410 && u <= 0x43F) out += static_cast<char>(0x80 + (u - 0x410));
        else if (u >= 0x440 && u <= 0x44F) out += static_cast<char>(0xE0 + (u - 0x440));
        else if (u == 0x401) out += '\xF0';
        else if (u == 0x451) out += '\xF1';
        else std::abort();
    }
    return out;
}

// How the program must show each byte 0x80 to 0xFF of code page 866, in
// UTF-8, sixteen to a row. The last one is the no-break space.
inline const char* const kHighHalf[8] = {
    "АБВГДЕЖЗИЙКЛМНОП", "РСТУФХЦЧШЩЪЫЬЭЮЯ", "абвгдежзийклмноп", "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐",
    "└┴┬├─┼╞╟╚╔╩╦╠═╬╧", "╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀", "рстуфхцчшщъыьэюя", "ЁёЄєЇїЎў°∙·√№¤■\u00A0",
};

// The UTF-8 glyph of one code page 866 byte; "?" for a control byte.
inline std::string Glyph(unsigned char b) {
    if (b < 0x20 || b == 0x7F) return "?";
    if (b < 0x80) return std::string(1, static_cast<char>(b));
    const char* row = kHighHalf[(b - 0x80) / 16];
    size_t i = 0;
    for (int skip = (b - 0x80) % 16; skip > 0; --skip) {
        ++i;
        while ((static_cast<unsigned char>(row[i]) & 0xC0) == 0x80) ++i;
    }
    size_t end = i + 1;
    while ((static_cast<unsigned char>(row[end]) & 0xC0) == 0x80) ++end;
    return std::string(row + i, end - i);
}

inline std::string Shown(const std::string& cp866) {
    std::string out;
    for (char c : cp866) out += Glyph(static_cast<unsigned char>(c));
    return out;
}

// n records of random bytes, as a data file and as the listing shows
// them. Every byte value comes up in every field and place, most bytes
// are letters, and about one field in three fills its width with no
// zero byte; behind a zero byte, in the filler and behind each field
// the bytes are random too, so that whatever is shown of them is wrong.
inline std::string RandomRecords(size_t n, unsigned seed, std::vector<Rec>& shown) {
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&] {  // xorshift: the same records on every system
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return x;
    };
    auto byte = [&] {
        uint32_t r = next() % 64;
        static const unsigned char letters[] = {0x20, 0x30, 0x41, 0x61, 0x80, 0x90, 0xA0, 0xE0};
        return static_cast<char>(r < 3 ? 0 : r < 20 ? next() : letters[next() % 8] + next() % 16);
    };
    auto field = [](const std::string& image, size_t at, size_t width) {
        std::string f = image.substr(at, width);
        return Shown(f.substr(0, f.find('\0')));
    };
    std::string file;
    shown.clear();
    for (size_t i = 0; i < n; ++i) {
        std::string r(96, '\0');
        for (char& c : r) c = byte();
        // The database holds a text field's characters and its zero byte
        // within the field: only a data file has fields without one.
        if (DatabaseMode()) r[29] = r[44] = r[76] = r[91] = '\0';
        Rec rec;
        rec.year = static_cast<int32_t>(next());
        rec.count = next() % 2 ? static_cast<int32_t>(next()) : static_cast<int32_t>(next() % 200) - 100;
        std::memcpy(&r[48], &rec.year, 4);
        std::memcpy(&r[92], &rec.count, 4);
        rec.name = field(r, 0, 30);
        rec.country = field(r, 30, 15);
        rec.marka = field(r, 52, 25);
        rec.model = field(r, 77, 15);
        file += r;
        shown.push_back(rec);
    }
    return file;
}

// The 96-byte file image of a record.
inline std::string Image(const Rec& r) {
    return Record(Cp866(r.name), Cp866(r.country), r.year, Cp866(r.marka), Cp866(r.model),
                  r.count);
}

inline std::string Images(const std::vector<Rec>& recs) {
    std::string out;
    for (const Rec& r : recs) out += Image(r);
    return out;
}

// What a run leaves in its folder: no temporary file. In the database
// mode there is no lock file, and texnika.txt is the harness's copy.
inline const std::vector<std::string> kDataFiles =
    DatabaseMode() ? std::vector<std::string>{"texnika.txt"}
                   : std::vector<std::string>{"texnika.txt", "texnika.txt.lock"};

inline const std::string kLost = "Данные утеряны\n";
// At start-up, for a data file this user cannot save over.
inline const std::string kReadOnly =
    "Файл данных texnika.txt нельзя изменить: нет прав доступа\n"
    "Список можно только просматривать\n"
    "Нажмите любую клавишу";
inline const std::string kNoSuchItem = "Введён несуществующий пункт меню\n";
inline const std::string kAnyKey = "Для выхода нажмите любую клавишу";
// The program's own waits, after a refusal or a failure: said, unlike the
// rental's and the edit's.
inline const std::string kPressKey = "Нажмите любую клавишу";

// The list command spells its country label its own way.
inline const std::string kListLabel = "Стрнана происхождения техники: ";
inline const std::string kPickLabel = "Страна происхождения техники: ";

inline std::string Block(const Rec& r, const std::string& label) {
    return "Наименование техники: " + r.name + "\n" +
           label + r.country + "\n" +
           "Марка техники: " + r.marka + "\n" +
           "Модель техники: " + r.model + "\n" +
           "Год выпуска: " + std::to_string(r.year) + "\n" +
           "Количество арендованной техники: " + std::to_string(r.count) + "\n" +
           "\n";
}

inline std::string Listing(const std::vector<Rec>& recs, const std::string& label) {
    std::string out = "\fСписок имеющейся техники: \n\n";
    for (const Rec& r : recs) out += Block(r, label);
    return out;
}

// Command 2 from the menu back to the menu.
inline std::string ListCommand(const std::vector<Rec>& recs) {
    return Listing(recs, kListLabel) + kAnyKey + kMenu;
}

// The prompts of the add command, up to the year.
inline const std::string kAddWords =
    "\f"
    "Введите наименование техники: \n"
    "Введите страну происхождения: \n"
    "Введите марку: \n"
    "Введите модель:\n";
inline const std::string kYearPrompt = "Введите год выпуска:\n";
inline const std::string kAddPrompts = kAddWords + kYearPrompt;
inline const std::string kYearComplaint = "Год выпуска должен быть целым числом\n";

inline const std::string kRentPrompt = "Выберите номер для осуществления операции: \n";
inline const std::string kRentError = "\nТехники под таким номером не существует;\n";
inline const std::string kQuantityPrompt = "Введите количество арендованной техники: \n";
inline const std::string kQuantityComplaint = "Количество должно быть целым числом\n";
inline const std::string kTooMany = "Слишком большое количество: аренда не записана\n";
inline const std::string kTooFew =
    "Количество арендованной техники стало бы меньше -2147483648: аренда не записана\n";
// A whole number beyond 32 bits, where a year or a quantity is asked for.
inline const std::string kOutOfRange =
    "Число вне допустимого диапазона: от -2147483648 до 2147483647\n";
inline const std::string kDeletePrompt = "Введите порядковый номер для удаления: \n";
inline const std::string kEditPrompt = "Выберите порядковый номер в списке для редактирования: \n";
// Delete and edit share this text; rent has its own.
inline const std::string kNoSuchRecord = "\nТехники с таким номером не существует;\n";
