// How the main menu is shown and a menu number dispatched.
#include "console/menu.h"

#include <string>

#include "console/commands.h"
#include "console/listing.h"
#include "console/terminal.h"
#include "records/store.h"

void CreateMenu() {
    Clear();
    Line("Подсистема учёта сделок в ателье проката бытовой техники:");
    Line("");
    Line("1 Создать новую запись;");
    Line("2 Список имеющейся техники;");
    Line("3 Аренда техники;");
    Line("4 Удалить запись из списка;");
    Line("5 Редактировать данные;");
    // Which of its two states a counter of a shared inventory is in.
    int64_t since = 0;
    // Without a copy of the listing no record can be picked, so nothing
    // can be done but try the server again, as every command does.
    if (store && store->Offline(since))
        Line(since ? "Нет связи с сервером базы данных: работа без связи по списку на " + Moment(since) +
                         ", изменения будут переданы позже"
                   : "Нет связи с сервером базы данных, а списка для работы без связи на этом рабочем месте нет: "
                     "ни выдать технику, ни изменить записи нельзя; каждая команда снова пробует связаться "
                     "с сервером");
    // What came of the changes kept at this counter, sent since.
    std::string news;
    while (store && store->News(news)) Line(news);
}

void Menu(int32_t num) {
    switch (num) {
    case 1: Add(); break;
    case 2: List(); break;
    case 3: Rent(); break;
    case 4: Delete(); break;
    case 5: Edit(); break;
    default: Line("Введён несуществующий пункт меню"); break;
    }
}
