// prokat: the deal-keeping program of the appliance rental counter.

#include <cerrno>
#include <cstdint>
#include <string>

#include "console/connect.h"
#include "console/errors.h"
#include "console/menu.h"
#include "console/options.h"
#include "console/terminal.h"
#include "records/datafile.h"
#include "records/filestore.h"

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
    // with a data file. Otherwise it says why before anything is typed.
    std::string lock;
    if (int err = Lock(lock)) {
        if (err == EWOULDBLOCK) {
            Line("Файл данных texnika.txt уже используется другой копией программы");
            KeepOnScreen();
            return 1;
        }
        if (lock.empty()) return Refuse("Не удалось прочитать файл данных texnika.txt: ", err);
        return Refuse("Не удалось заблокировать файл " + lock + ": ", err);
    }
    std::string folder;
    if (int err = Ready(folder)) {
        return Refuse(folder == "." ? std::string("Данные нельзя сохранить в текущей папке: ")
                                    : "Данные нельзя сохранить в папке " + folder + ": ",
                      err);
    }

    int err = 0;
    switch (Load(err)) {
    case Loaded::Unreadable:
        return Refuse("Не удалось прочитать файл данных texnika.txt: ", err);
    case Loaded::NotCreated:
        return Refuse("Не удалось создать файл данных texnika.txt: ", err);
    case Loaded::Created:
        Line("Данные утеряны");
        WaitKey();
        break;
    case Loaded::Read:
        break;
    }
    store = FileStore();
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Init();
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
