// A build without the database client: the database mode is refused.
#include "console/connect.h"

#include "console/terminal.h"

int StartDatabase(const Options&) {
    Line("Эта сборка программы не работает с базой данных: запустите её без --database "
         "и без PROKAT_DATABASE");
    KeepOnScreen();
    return 1;
}
