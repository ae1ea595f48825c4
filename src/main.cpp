// prokat: the deal-keeping program of the appliance rental counter.

#include <cstdint>
#include <string>

#include "console/connect.h"
#include "console/errors.h"
#include "console/menu.h"
#include "console/options.h"
#include "os/terminal.h"
#include "console/terminal.h"
#include "file/datafile.h"
#include "file/filestore.h"

namespace {

// Says why the program cannot start: what failed, then the reason. The
// exit status for it.
int Refuse(const std::string& what, int err) {
    Text(what);
    TellReason(err);
    Line("");
    KeepOnScreen();
    return 1;
}

// Start-up on the data file of the working folder. -1 when the program
// goes on to its menu; otherwise the exit status, the reason said.
int StartFile() {
    // The program runs only where its changes can be kept: holding the
    // lock, with a folder that takes the new file beside the old one, and
    // with a data file; one this user cannot save over is only looked at.
    // Otherwise it says why before anything is typed.
    int err = 0;
    std::string name;
    switch (Open(err, name)) {
    case Opened::Busy:
        Line("Файл данных texnika.txt уже используется другой копией программы");
        KeepOnScreen();
        return 1;
    case Opened::NoLock: return Refuse("Не удалось заблокировать файл " + name + ": ", err);
    case Opened::NoSave:
        return Refuse(name == "." ? std::string("Данные нельзя сохранить в текущей папке: ")
                                  : "Данные нельзя сохранить в папке " + name + ": ",
                      err);
    case Opened::Unreadable:
        return Refuse("Не удалось прочитать файл данных texnika.txt: ", err);
    case Opened::NotCreated:
        return Refuse("Не удалось создать файл данных texnika.txt: ", err);
    case Opened::Created:
        Line("Данные утеряны");
        WaitKey();
        break;
    case Opened::ReadOnly:
        Text("Файл данных texnika.txt нельзя изменить: ");
        TellReason(err);
        Line("");
        Line("Список можно только просматривать");
        PressAnyKey();
        break;
    case Opened::Writable:
        break;
    }
    store = FileStore();
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Init();
    Arguments(argc, argv);
    Options o;
    if (int status = ParseOptions(argc, argv, o); status >= 0) return status;
    if (int status = o.database ? StartDatabase(o) : StartFile(); status >= 0) return status;

    CreateMenu();
    for (;;) {
        int32_t num = 0;
        Read r = ReadInt(num);
        if (r == Read::End) Quit();
        if (r != Read::Ok) num = 0;  // names no command
        Menu(num);
    }
}
