// prokat: the deal-keeping program of the appliance rental counter.

#include <cstdint>

#include "console/errors.h"
#include "console/menu.h"
#include "console/terminal.h"
#include "records/datafile.h"

int main() {
    Init();

    if (!Lock()) {
        Line("Файл данных texnika.txt уже используется другой копией программы");
        Flush();
        return 1;
    }

    int err = 0;
    switch (Load(err)) {
    case Loaded::Unreadable:
        Text("Не удалось прочитать файл данных texnika.txt: ");
        TellReason(err);
        Line("");
        Flush();
        return 1;
    case Loaded::NotCreated:
        Text("Не удалось создать файл данных texnika.txt: ");
        TellReason(err);
        Line("");
        [[fallthrough]];
    case Loaded::Created:
        Line("Данные утеряны");
        WaitKey();
        break;
    case Loaded::Read:
        break;
    }

    CreateMenu();
    for (;;) {
        int32_t num = 0;
        Read r = ReadInt(num);
        if (r == Read::End) Quit();
        if (r != Read::Ok) num = 0;  // names no command
        Menu(num);
    }
}
