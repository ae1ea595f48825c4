#include "console/commands.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "console/errors.h"
#include "console/listing.h"
#include "console/menu.h"
#include "console/terminal.h"
#include "records/datafile.h"
#include "records/texnika.h"

namespace {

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

// Saves lst; on failure tells the operator why and returns false. The
// file then keeps its last good content, and the caller puts lst back as
// the file holds it: what the screen shows, the file holds, and a retry
// is counted once.
bool Store() {
    int err = Save();
    if (err == 0) return true;
    Text("Данные не сохранены: ");
    TellReason(err);
    Line("");
    Line("Изменение не записано");
    return false;
}

}  // namespace

void Add() {
    Clear();
    std::memset(&txn, 0, sizeof txn);  // no leftovers of earlier input reach the file
    AskWord("Введите наименование техники: ", txn.Name, sizeof txn.Name);
    AskWord("Введите страну происхождения: ", txn.Country, sizeof txn.Country);
    AskWord("Введите марку: ", txn.Marka, sizeof txn.Marka);
    AskWord("Введите модель:", txn.Model, sizeof txn.Model);
    txn.Year = AskInt("Введите год выпуска:", "Год выпуска должен быть целым числом");
    txn.CountRent = 0;
    if (!lst.Append(txn)) {
        // Nothing to undo: the list and the data file are as they were.
        Line("Не хватает памяти для новой записи: запись не добавлена, файл данных не изменён");
        Flush();
        std::exit(1);
    }
    if (!Store()) {
        lst.Remove(lst.size() - 1);
        WaitKey();  // the menu would wipe the message
    }
    CreateMenu();
}

void List() {
    Listing(kCountryList);
    Text("Для выхода нажмите любую клавишу");
    WaitKey();
    CreateMenu();
}

void Rent() {
    Listing(kCountry);
    size_t pos;
    if (Select("Выберите номер для осуществления операции: ",
               "Техники под таким номером не существует;", pos)) {
        int32_t count = AskInt("Введите количество арендованной техники: ",
                               "Количество должно быть целым числом");
        int64_t sum = int64_t{lst[pos].CountRent} + count;
        if (sum > INT32_MAX) {
            Line("Слишком большое количество: аренда не записана");
        } else if (sum < INT32_MIN) {
            Line("Количество арендованной техники стало бы меньше -2147483648: аренда не записана");
        } else {
            int32_t before = lst[pos].CountRent;
            lst[pos].CountRent = static_cast<int32_t>(sum);
            if (!Store()) lst[pos].CountRent = before;
        }
    }
    WaitKey();
    CreateMenu();
}

void Delete() {
    Listing(kCountry);
    size_t pos;
    if (Select("Введите порядковый номер для удаления: ",
               "Техники с таким номером не существует;", pos)) {
        Clear();
        Texnika gone = lst[pos];
        lst.Remove(pos);
        if (!Store()) {
            (void)lst.Insert(pos, gone);  // its room is still there
            WaitKey();
        }
    }
    CreateMenu();
}

void Edit() {
    Listing(kCountry);
    size_t pos;
    if (Select("Выберите порядковый номер в списке для редактирования: ",
               "Техники с таким номером не существует;", pos)) {
        // Nothing is saved until the new record is in: input ending
        // meanwhile leaves the old record in the file. A failed save puts
        // it back at its place.
        Texnika old = lst[pos];
        lst.Remove(pos);
        size_t left = lst.size();
        Menu(1);
        // A failed save took the new record out again: the old one goes
        // back to its place, as the file still holds it.
        if (lst.size() == left) (void)lst.Insert(pos, old);  // its room is still there
    }
    WaitKey();
    CreateMenu();
}
