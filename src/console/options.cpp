#include "console/options.h"

#include <cstring>
#include <string_view>

#include "console/system.h"
#include "console/terminal.h"

#ifndef PROKAT_VERSION
#define PROKAT_VERSION "?"
#endif

namespace {

const char kHelp[] =
    "Использование: prokat [ПАРАМЕТР]...\n"
    "Учёт сделок ателье проката бытовой техники. Без параметров программа работает\n"
    "с файлом данных texnika.txt в текущей папке.\n"
    "\n"
    "  --database СТРОКА  работать с общим инвентарём на сервере PostgreSQL:\n"
    "                     СТРОКА - строка подключения (\"host=сервер dbname=prokat\n"
    "                     user=kassa1\") или адрес postgresql://...; без этого\n"
    "                     параметра - из переменной окружения PROKAT_DATABASE\n"
    "  --import ФАЙЛ      перенести записи файла данных в пустую базу данных\n"
    "  --export ФАЙЛ      записать инвентарь из базы данных в файл данных\n"
    "  --force            вместе с --export: заменить файл, где уже есть записи\n"
    "  --counter ИМЯ      имя рабочего места в журнале изменений (без параметра -\n"
    "                     из PROKAT_COUNTER, иначе имя компьютера)\n"
    "  --retry СЕКУНДЫ    сколько пытаться связаться с сервером, прежде чем отложить\n"
    "                     изменение до следующей связи (PROKAT_RETRY, иначе 60)\n"
    "  --help             показать эту справку и выйти\n"
    "  --version          показать версию программы и выйти\n"
    "\n"
    "Переменные окружения libpq (PGHOST, PGPORT, PGUSER, PGSERVICE, PGPASSFILE...)\n"
    "и файлы ~/.pgpass (в Windows: %APPDATA%\\postgresql\\pgpass.conf) и\n"
    "pg_service.conf действуют как обычно. Если сервер спрашивает пароль,\n"
    "программа просит ввести его; он не отображается.\n";

// Seconds from 0 to a day, as --retry and PROKAT_RETRY give them.
bool Seconds(std::string_view text, int& out) {
    if (text.empty() || text.size() > 5) return false;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > 86400) return false;
    out = n;
    return true;
}

// Says what is wrong on the error output, and the status for it.
int Usage(std::string_view what, std::string_view arg) {
    Flush();
    Attach(0, 2);
    Text("prokat: ");
    Text(what);
    if (!arg.empty()) {
        // Quotes that code page 866 has, in which Windows shows it.
        Text(" \"");
        ArgumentText(arg);
        Text("\"");
    }
    Line("");
    Line("Использование: prokat [--database СТРОКА] [--counter ИМЯ] [--retry СЕКУНДЫ]");
    Line("                      [--import ФАЙЛ | --export ФАЙЛ [--force]]");
    Line("Подробнее: prokat --help");
    Flush();
    return 2;
}

}  // namespace

int ParseOptions(int argc, char** argv, Options& o) {
    bool named = false;
    std::string retry;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        std::string* value = nullptr;
        std::string_view name = a.substr(0, a.find('='));
        if (a == "--help") {
            Text(kHelp);
            Flush();
            return 0;
        }
        if (a == "--version") {
            Line("prokat " PROKAT_VERSION);
            Flush();
            return 0;
        }
        if (a == "--force") {
            o.force = true;
            continue;
        }
        if (name == "--database") {
            value = &o.conninfo;
            named = true;
        } else if (name == "--import") {
            value = &o.importFrom;
        } else if (name == "--export") {
            value = &o.exportTo;
        } else if (name == "--counter") {
            value = &o.counter;
        } else if (name == "--retry") {
            value = &retry;
        } else if (a.starts_with("-")) {
            return Usage("неизвестный параметр", a);
        } else {
            return Usage("лишний аргумент", a);
        }
        if (name.size() < a.size()) {
            *value = std::string(a.substr(name.size() + 1));
        } else if (i + 1 < argc) {
            *value = argv[++i];
        } else {
            return Usage("нет значения у параметра", a);
        }
        if (value != &o.conninfo && value->empty()) return Usage("нет значения у параметра", a);
    }
    if (!named) {
        const char* env = Environment("PROKAT_DATABASE");
        if (env && *env) {
            o.conninfo = env;
            named = true;
        }
    }
    o.database = named;
    if (o.counter.empty()) {
        const char* env = Environment("PROKAT_COUNTER");
        if (env) o.counter = env;
    }
    if (retry.empty()) {
        const char* env = Environment("PROKAT_RETRY");
        if (env && *env && !Seconds(env, o.retry))
            return Usage("PROKAT_RETRY: нужно число секунд от 0 до 86400, а не", env);
    } else if (!Seconds(retry, o.retry)) {
        return Usage("--retry: нужно число секунд от 0 до 86400, а не", retry);
    }
    if (!o.importFrom.empty() && !o.exportTo.empty())
        return Usage("--import и --export нельзя указать вместе", "");
    if (o.force && o.exportTo.empty()) return Usage("--force действует только вместе с --export", "");
    if ((!o.importFrom.empty() || !o.exportTo.empty()) && !o.database)
        return Usage("для --import и --export нужна база данных (--database или PROKAT_DATABASE)", "");
    return -1;
}
