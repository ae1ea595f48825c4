// The program's screens as the transcript tests expect them, built from
// small pieces. Written out here on purpose, not taken from the program's
// sources, so that a wrong text in the program fails a test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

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
    "Список можно только просматривать\n";
inline const std::string kNoSuchItem = "Введён несуществующий пункт меню\n";
inline const std::string kAnyKey = "Для выхода нажмите любую клавишу";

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
