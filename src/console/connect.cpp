#include "console/connect.h"

#include <string>

#include "console/bulk.h"
#include "console/terminal.h"
#include "records/database.h"
#include "records/libpq_load.h"
#include "records/pgconn.h"
#include "records/schema.h"

namespace {

int Refuse(const std::string& what, const std::string& why, bool asIs) {
    Text(what);
    // The system's own words are in the terminal's character set; the
    // server's come in UTF-8, as the connection asks.
    if (asIs)
        TextAsIs(why);
    else
        Text(why);
    Line("");
    KeepOnScreen();
    return 1;
}

// One of libpq's texts, in its character set.
void ClientText(const std::string& text) {
    if (kClientUtf8)
        Text(text);
    else
        TextAsIs(text);
}

}  // namespace

int StartDatabase(const Options& o) {
    std::string why, words;
    if (!LoadClient(why, words)) return Refuse(why + ": ", words, true);
    std::string password;
    Connected c = Connect(o.conninfo, password, why);
    if (c == Connected::NeedsPassword) {
        const char* user = PQuser(db);
        Text("Пароль пользователя ");
        ClientText(user ? user : "");
        Text(": ");
        if (ReadPassword(password)) c = Connect(o.conninfo, password, why);
    }
    // The password stays with the connection, for reconnecting; this copy
    // is not needed.
    password.assign(password.size(), '\0');
    if (c != Connected::Ok)
        return Refuse("Не удалось подключиться к базе данных (" + Server() + "): ", why, !kClientUtf8);

    bool created = false;
    if (!Schema(created, why))
        return Refuse("База данных (" + Server() + ") не готова к работе: ", why, false);

    if (!o.importFrom.empty()) return ImportFile(o.importFrom);
    if (!o.exportTo.empty()) return ExportFile(o.exportTo);

    store = DatabaseStore();
    // As for a data file that had to be made: the inventory starts empty.
    if (created) {
        Line("Данные утеряны");
        WaitKey();
    }
    return -1;
}
