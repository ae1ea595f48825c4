// The database mode's start on the screen: the password prompt, the retry and waiting lines, the words.
#include "console/connect.h"

#include <cerrno>
#include <string>
#include <vector>

#include "console/bulk.h"
#include "console/errors.h"
#include "console/options.h"
#include "console/report.h"
#include "console/terminal.h"
#include "os/system.h"
#include "os/terminal.h"
#include "server/start.h"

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

// That the password file ignored was passed over for its mode, beginning
// a sentence (first) or within one.
void TellIgnored(const std::string& ignored, bool first) {
    Text(first ? "Файл паролей " : "файл паролей ");
    ClientText(ignored);
    Text(" не прочитан: его могут читать или менять другие пользователи, а пароль берётся только из файла, "
         "доступного одному владельцу: chmod 0600 ");
    ClientText(ignored);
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

// The password prompt, on a terminal only; before it, why the password
// files gave none.
bool AskPassword(const PasswordAsk& ask, std::string& password) {
    if (!IsConsole(0)) return false;
    if (!ask.ignored.empty()) {
        TellIgnored(ask.ignored, true);
        Line("");
    } else if (!ask.passfile.empty()) {
        Text("В файле паролей ");
        ClientText(ask.passfile);
        Line(" нет пароля для подключения (" + ask.server + ")");
    }
    Text("Пароль пользователя ");
    ClientText(ask.user);
    Text(": ");
    return ReadPassword(password);
}

// What an upgrade of the tables did, said once at the owner's start.
void TellUpgrade(bool, const std::vector<std::string>& news) {
    for (const std::string& line : news) Line(line);
}

// The same for the owner's --grant, which says that it made them too.
void TellTables(bool created, const std::vector<std::string>& news) {
    if (created) Line("Таблицы программы созданы, инвентарь пуст");
    TellUpgrade(created, news);
}

// Asked still: no terminal to ask at (no prompt then), or no password
// typed.
int NoPassword(const Started& s, const std::string& where) {
    Text("Не удалось подключиться к базе данных" + where + ": сервер требует пароль, ");
    if (!s.ignored.empty()) {
        Text("а ");
        TellIgnored(s.ignored, false);
        Text(" (");
    } else if (s.passfile.empty()) {
        Text("а он не задан (");
    } else {
        Text("а в файле паролей ");
        ClientText(s.passfile);
        Text(" его нет для этих сервера, базы данных и пользователя (");
    }
    return Refuse("", s.why + ")", !kClientUtf8);
}

// A server not reached, and no copy of the last listing to go on from.
int Unreached(const Started& s, const std::string& where) {
    Text("Не удалось подключиться к базе данных" + where + ": ");
    if (s.readOnly) Text("сервер базы данных доступен только для чтения (резервный) (");
    if (s.clientWords)
        ClientText(s.why);
    else
        Text(s.why);
    Line(s.readOnly ? ")" : "");
    if (!s.offline.empty()) Line("Работа без связи невозможна: " + s.offline);
    KeepOnScreen();
    return 1;
}

// The file of the changes kept at this counter, there but not read: the
// program goes no further.
int KeptUnread(const Why& kept) {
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

// The start's settings from the command line's options, the texts in
// UTF-8, as the server takes them.
StartSettings Settings(const Options& o) {
    StartSettings s;
    s.conninfo = o.conninfo;
    if (!o.counter.empty()) s.counter = Utf8(o.counter);
    s.retry = o.retry;
    if (!o.grant.empty()) {
        s.purpose = Purpose::Grant;
        s.role = Utf8(o.grant);
        s.rights = o.grantReport ? Rights::Report : Rights::Counter;
    } else if (o.report) {
        s.purpose = Purpose::Report;
    } else if (!o.importFrom.empty() || !o.exportTo.empty()) {
        s.purpose = Purpose::Transfer;
    }
    return s;
}

// Why the start did not get as far as its purpose, in words: the exit
// status.
int Refused(const Started& s) {
    std::string where = s.server.empty() ? "" : " (" + s.server + ")";
    switch (s.outcome) {
    case Outcome::NoClient: return Refuse(s.why + ": ", s.words, true);
    case Outcome::BadHostName:
        return Refuse("Имя компьютера не годится для имени рабочего места: " + s.why +
                          "; задайте имя параметром --counter или переменной PROKAT_COUNTER",
                      "", false);
    case Outcome::BadString:
        if (s.why.empty())
            return Refuse("Строка подключения к базе данных неверна (что в ней не так, не показано: "
                          "в ней есть пароль)", "", false);
        return Refuse("Строка подключения к базе данных неверна: ", s.why, !kClientUtf8);
    case Outcome::NeedsPassword: return NoPassword(s, where);
    case Outcome::NoTls:
        Text("Не удалось подключиться к базе данных" + where + ": " + s.tls + " (");
        return Refuse("", s.why + ")", !kClientUtf8);
    case Outcome::PasswordRefused:
        Text("Не удалось подключиться к базе данных" + where + ": ");
        return Refuse("", s.why, !kClientUtf8);
    case Outcome::Unreached: return Unreached(s, where);
    case Outcome::NotReady: return Refuse("База данных (" + s.server + ") не готова к работе: ", s.why, false);
    case Outcome::KeptUnread: return KeptUnread(s.kept);
    case Outcome::NotGranted:
        for (const std::string& line : s.granted) Line(line);
        return Refuse(s.granted.empty() ? "Права не выданы: " : "Права выданы не полностью: ", s.why, false);
    case Outcome::Ready:
    case Outcome::Offline:
        break;
    }
    return 1;
}

}  // namespace

int StartDatabase(const Options& o) {
    StartSettings settings = Settings(o);
    StartHooks hooks;
    hooks.retrying = ShowRetrying;
    hooks.waiting = ShowWaiting;
    hooks.password = AskPassword;
    hooks.tables = settings.purpose == Purpose::Grant ? TellTables : TellUpgrade;
    Started s = Start(settings, hooks);
    if (s.outcome == Outcome::Offline) {
        store = s.store;
        return -1;
    }
    if (s.outcome != Outcome::Ready) return Refused(s);
    switch (settings.purpose) {
    case Purpose::Report: return ShowReport(o);
    case Purpose::Grant:
        for (const std::string& line : s.granted) Line(line);
        Flush();
        return 0;
    case Purpose::Transfer: return o.importFrom.empty() ? ExportFile(o.exportTo, o.force) : ImportFile(o.importFrom);
    case Purpose::Menu: break;
    }
    store = s.store;
    // As for a data file that had to be made: the inventory starts empty.
    if (s.created) Line("Данные утеряны");
    if (s.created || s.upgraded) WaitKey();
    return -1;
}
