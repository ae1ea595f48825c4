// How the five commands of the main menu work on lst and the store.
#include "console/commands.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "console/errors.h"
#include "console/listing.h"
#include "console/menu.h"
#include "console/terminal.h"
#include "records/store.h"
#include "records/texnika.h"

namespace {

// The position of the record being edited while the edit command runs
// the add command; kNone otherwise.
constexpr size_t kNone = SIZE_MAX;
size_t editing = kNone;

void AskWord(const char* prompt, char* field, size_t cap) {
    Line(prompt);
    if (ReadWord(field, cap) == Read::End) Quit();
}

// Asks until an integer is typed; complaint answers anything else.
int32_t AskInt(const char* prompt, const char* complaint) {
    for (;;) {
        Line(prompt);
        int32_t n = 0;
        switch (ReadInt(n)) {
        case Read::Ok: return n;
        case Read::End: Quit();
        case Read::Bad: Line(complaint); break;
        case Read::OutOfRange:
            Line("Число вне допустимого диапазона: от -2147483648 до 2147483647");
            break;
        }
    }
}

// Tells the operator what became of a change, where there is anything
// to tell; true when there was not, so that the next screen may follow at
// once. count is the rented quantity, for a sum out of range.
bool Told(Change c, const Why& why, int32_t count = 0) {
    switch (c) {
    case Change::Saved:
        if (why.text.empty()) return true;
        Line(why.text);
        return false;
    case Change::Failed:
        Text("Данные не сохранены: ");
        Tell(why);
        Line("");
        Line("Изменение не записано");
        return false;
    case Change::Gone:
        Line("Эта запись удалена или изменена на другом рабочем месте после показа списка: "
             "ничего не изменено");
        return false;
    case Change::Overflow:
        if (count > 0)
            Line("Слишком большое количество: аренда не записана");
        else
            Line("Количество арендованной техники стало бы меньше -2147483648: аренда не записана");
        return false;
    case Change::NoMemory:
        // Nothing to undo: the inventory is as it was.
        Line("Не хватает памяти для новой записи: запись не добавлена, файл данных не изменён");
        Flush();
        std::exit(1);
    case Change::Pending:
        Tell(why);
        Line("");
        Line("Изменение сохранено на этом рабочем месте и будет передано на сервер при следующей связи");
        return false;
    case Change::Unknown:
        Tell(why);
        Line("");
        Line("Проверьте по списку, записано ли изменение");
        return false;
    }
    return false;
}

// The listing, from the inventory as it is now; false, told, when it
// cannot be had.
bool Show(std::string_view countryLabel) {
    Why why;
    if (store->Refresh(why)) {
        int64_t since = 0;
        if (store->Offline(since) && since)
            Listing(countryLabel, "Список на " + Moment(since) + ", без изменений других рабочих мест");
        else
            Listing(countryLabel);
        return true;
    }
    Clear();
    Text("Список не получен: ");
    Tell(why);
    Line("");
    return false;
}

// Whether a record may be added, deleted or edited now; told when not.
// Without its server, a counter keeps rentals alone. A command that has
// listed the inventory (listed) has just tried the server.
bool Changeable(bool listed) {
    Why why;
    if (store->CanChange(!listed, why)) return true;
    Told(Change::Failed, why);
    return false;
}

}  // namespace

void Add() {
    Clear();
    if (editing == kNone && !Changeable(false)) {
        PressAnyKey();
        CreateMenu();
        return;
    }
    std::memset(&txn, 0, sizeof txn);  // no leftovers of earlier input reach the file
    AskWord("Введите наименование техники: ", txn.Name, sizeof txn.Name);
    AskWord("Введите страну происхождения: ", txn.Country, sizeof txn.Country);
    AskWord("Введите марку: ", txn.Marka, sizeof txn.Marka);
    AskWord("Введите модель:", txn.Model, sizeof txn.Model);
    txn.Year = AskInt("Введите год выпуска:", "Год выпуска должен быть целым числом");
    txn.CountRent = 0;
    // An edit takes the old record out only now, together with putting the
    // new one in: input that ends meanwhile leaves the old one kept.
    Why why;
    Change c = editing == kNone ? store->Add(txn, why) : store->Edit(editing, txn, why);
    if (!Told(c, why)) PressAnyKey();  // the menu would wipe the message
    CreateMenu();
}

void List() {
    if (Show(kCountryList))
        Text("Для выхода нажмите любую клавишу");
    else
        Text("Нажмите любую клавишу");
    WaitKey();
    CreateMenu();
}

void Rent() {
    size_t pos;
    if (!Show(kCountry)) {
        PressAnyKey();  // no listing: no rental, nor its wait
    } else {
        if (Select("Выберите номер для осуществления операции: ", "Техники под таким номером не существует;",
                   pos)) {
            int32_t count = AskInt("Введите количество арендованной техники: ",
                                   "Количество должно быть целым числом");
            Why why;
            Told(store->Rent(pos, count, why), why, count);
        }
        WaitKey();
    }
    CreateMenu();
}

void Delete() {
    size_t pos;
    if (!Show(kCountry) || !Changeable(true)) {
        PressAnyKey();
    } else if (Select("Введите порядковый номер для удаления: ",
                      "Техники с таким номером не существует;", pos)) {
        Clear();
        Why why;
        if (!Told(store->Delete(pos, why), why)) PressAnyKey();
    }
    CreateMenu();
}

void Edit() {
    size_t pos;
    if (!Show(kCountry) || !Changeable(true)) {
        PressAnyKey();  // no edit, nor its wait
    } else {
        if (Select("Выберите порядковый номер в списке для редактирования: ",
                   "Техники с таким номером не существует;", pos)) {
            editing = pos;
            Menu(1);
            editing = kNone;
        }
        WaitKey();
    }
    CreateMenu();
}
