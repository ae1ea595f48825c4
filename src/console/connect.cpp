#include "console/connect.h"

#include <cerrno>
#include <string>
#include <vector>

#include "console/bulk.h"
#include "console/errors.h"
#include "console/options.h"
#include "console/report.h"
#include "os/terminal.h"
#include "console/terminal.h"
#include "server/cache.h"
#include "server/database.h"
#include "os/system.h"
#include "server/libpq_load.h"
#include "server/pending.h"
#include "server/pgconn.h"
#include "server/rights.h"
#include "server/schema.h"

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

// A text of the command line or the environment as UTF-8, as the
// server takes it: on POSIX it comes in the terminal's character set.
std::string Utf8(const std::string& arg) {
    if (kArgumentsUtf8) return arg;
    Converter* c = OpenConverter("UTF-8", LocaleCharset());
    if (!c) return arg;
    std::string out(arg.size() * 4 + 4, '\0');
    const char* in = arg.data();
    size_t inLeft = arg.size();
    char* to = out.data();
    size_t toLeft = out.size();
    int err = Convert(c, in, inLeft, to, toLeft);
    CloseConverter(c);
    if (err) return arg;
    out.resize(out.size() - toLeft);
    return out;
}

// While a command keeps trying the server: on a terminal, one line kept
// up to date; elsewhere, one line when the trying begins.
void ShowRetrying(int attempt, int seconds, int limit) {
    static bool shown = false;
    if (!IsConsole(1)) {
        if (!shown && attempt != 0)
            Line("Нет связи с сервером базы данных: программа пробует снова, до " + std::to_string(limit) +
                 " с");
        Flush();
        shown = attempt != 0;
        return;
    }
    if (attempt == 0) {
        if (shown) Line("");
        shown = false;
        return;
    }
    std::string line = "\r";
    line += "Нет связи с сервером базы данных: попытка " + std::to_string(attempt) + ", прошло " +
            std::to_string(seconds) + " с из " + std::to_string(limit);
    Text(line);
    Flush();
    shown = true;
}

// While a command waits for a change the server is still at work on: on
// a terminal, one line kept up to date, short enough for 80 columns;
// elsewhere, one line when the waiting begins.
void ShowWaiting(int seconds, const std::string& what) {
    static bool shown = false;
    if (!IsConsole(1)) {
        if (!shown && seconds >= 0)
            Line("Сервер базы данных ещё не ответил: изменение ждёт " + what + "; программа ждёт ответа");
        Flush();
        shown = seconds >= 0;
        return;
    }
    if (seconds < 0) {
        if (shown) Line("");
        shown = false;
        return;
    }
    Text("\rИзменение ждёт " + what + ": прошло " + std::to_string(seconds) + " с");
    Flush();
    shown = true;
}

}  // namespace

int StartDatabase(const Options& o) {
    std::string why, words;
    if (!LoadClient(why, words)) return Refuse(why + ": ", words, true);
    std::string counter = o.counter.empty() ? HostName() : Utf8(o.counter);
    // The option's own name was checked with the options.
    if (o.counter.empty() && !BadName(counter, true).empty())
        return Refuse("Имя компьютера не годится для имени рабочего места: " + BadName(counter, true) +
                          "; задайте имя параметром --counter или переменной PROKAT_COUNTER",
                      "", false);
    if (counter.empty()) counter = "prokat";
    // What a program of this user left half-written when it ended.
    RemoveLeftovers();
    RemoveLeftoverSaves();
    UseCounter(counter);
    UseRetryTime(o.retry);
    OnRetry(ShowRetrying);
    OnWaiting(ShowWaiting);
    std::string password;
    Connected c = Connect(o.conninfo, password, counter, why);
    if (c == Connected::BadString) {
        if (why.empty())
            return Refuse("Строка подключения к базе данных неверна (что в ней не так, не показано: "
                          "в ней есть пароль)", "", false);
        return Refuse("Строка подключения к базе данных неверна: ", why, !kClientUtf8);
    }
    // A password file that libpq passes over for its mode is not read,
    // and said so; where the password file has none for this server,
    // database and user, a misspelt name is the likely cause. Both said
    // before the prompt.
    std::string ignored = IgnoredPasswordFile();
    std::string passfile = c == Connected::NeedsPassword && ignored.empty() ? PasswordFile() : "";
    auto tellIgnored = [&](bool first) {
        Text(first ? "Файл паролей " : "файл паролей ");
        ClientText(ignored);
        Text(" не прочитан: его могут читать или менять другие пользователи, а пароль берётся только из файла, "
             "доступного одному владельцу: chmod 0600 ");
        ClientText(ignored);
    };
    if (c == Connected::NeedsPassword && IsConsole(0)) {
        if (!ignored.empty()) {
            tellIgnored(true);
            Line("");
        } else if (!passfile.empty()) {
            Text("В файле паролей ");
            ClientText(passfile);
            Line(" нет пароля для подключения (" + Server() + ")");
        }
        const char* user = PQuser(Connection());
        Text("Пароль пользователя ");
        ClientText(user ? user : "");
        Text(": ");
        if (ReadPassword(password)) c = Connect(o.conninfo, password, counter, why);
    }
    // The password stays with the connection, for reconnecting; this copy
    // is not needed.
    password.assign(password.size(), '\0');
    std::string where = Server().empty() ? "" : " (" + Server() + ")";
    if (c == Connected::NeedsPassword) {
        // Asked still: no terminal to ask at (no prompt then), or no
        // password typed.
        Text("Не удалось подключиться к базе данных" + where + ": сервер требует пароль, ");
        if (!ignored.empty()) {
            Text("а ");
            tellIgnored(false);
            Text(" (");
        } else if (passfile.empty()) {
            Text("а он не задан (");
        } else {
            Text("а в файле паролей ");
            ClientText(passfile);
            Text(" его нет для этих сервера, базы данных и пользователя (");
        }
        return Refuse("", why + ")", !kClientUtf8);
    }
    bool bulk = !o.importFrom.empty() || !o.exportTo.empty() || o.report || !o.grant.empty();
    // A counter that cannot reach its server goes on from the copy of the
    // last listing, where it has one; not for a password the server
    // refused, nor a server that TLS could not be had with, nor for a
    // transfer, a report or a grant, which need the server. A pooler that answers
    // for a server it cannot reach is a server that cannot be reached.
    auto offlineOr = [&](const std::string& lead, const std::string& words, bool asIs, const char* tail = "") {
        Why offline;
        int64_t since = 0;
        if (!bulk && StartOffline(words, since, offline)) {
            store = DatabaseStore();
            return -1;
        }
        Text(lead);
        if (asIs)
            ClientText(words);
        else
            Text(words);
        Line(tail);
        if (!offline.text.empty()) Line("Работа без связи невозможна: " + offline.text);
        KeepOnScreen();
        return 1;
    };
    if (c != Connected::Ok) {
        std::string tls = TlsRefusal();
        if (!tls.empty()) {
            Text("Не удалось подключиться к базе данных" + where + ": " + tls + " (");
            return Refuse("", why + ")", !kClientUtf8);
        }
        if (c == Connected::Failed && PasswordRefused()) {
            Text("Не удалось подключиться к базе данных" + where + ": ");
            return Refuse("", why, !kClientUtf8);
        }
        // Only standbys reached: as a primary not reached, in words of
        // their own.
        if (ReadOnlyAlone())
            return offlineOr("Не удалось подключиться к базе данных" + where +
                                 ": сервер базы данных доступен только для чтения (резервный) (",
                             why, true, ")");
        return offlineOr("Не удалось подключиться к базе данных" + where + ": ", why, true);
    }

    // A report only reads: it makes no tables and sends no kept changes,
    // and a role that may only read the journal and the records runs it.
    if (o.report) return ShowReport(o);

    bool created = false;
    std::string inventory;
    // The owner's command: the tables made or upgraded, then the role's
    // rights, and what was done said.
    if (!o.grant.empty()) {
        if (!OwnersSchema(created, why))
            return Refuse("База данных (" + Server() + ") не готова к работе: ", why, false);
        if (created) Line("Таблицы программы созданы, инвентарь пуст");
        for (const std::string& line : SchemaNews()) Line(line);
        std::vector<std::string> lines;
        bool ok = Grant(Utf8(o.grant), o.grantReport ? Rights::Report : Rights::Counter, lines, why);
        for (const std::string& line : lines) Line(line);
        if (!ok) return Refuse(lines.empty() ? "Права не выданы: " : "Права выданы не полностью: ", why, false);
        Flush();
        return 0;
    }
    if (!Schema(created, inventory, why)) {
        // The link lost at the first statement (a pooler that logged the
        // counter in, with its server down): as a server not reached.
        if (Broken() && !bulk)
            return offlineOr("Не удалось подключиться к базе данных" + where + ": ", why, false);
        return Refuse("База данных (" + Server() + ") не готова к работе: ", why, false);
    }
    // What an upgrade did, said once at the owner's start.
    std::vector<std::string> upgraded = SchemaNews();
    for (const std::string& line : upgraded) Line(line);
    // The changes this counter could not send last time: sent first.
    Why kept;
    if (!UseInventory(inventory, kept)) {
        Text("Не удалось прочитать изменения, сохранённые на этом рабочем месте для отправки на сервер");
        if (!kept.text.empty()) {
            Text(" (");
            TextAsIs(kept.text);
            Text(")");
        }
        Text(": ");
        if (kept.err == EILSEQ)
            Text("файл повреждён или записан другой программой");
        else
            TellReason(kept.err);
        Line("");
        KeepOnScreen();
        return 1;
    }

    if (!o.importFrom.empty()) return ImportFile(o.importFrom);
    if (!o.exportTo.empty()) return ExportFile(o.exportTo, o.force);

    store = DatabaseStore();
    SendPending();
    // As for a data file that had to be made: the inventory starts empty.
    if (created) Line("Данные утеряны");
    if (created || !upgraded.empty()) WaitKey();
    return -1;
}
