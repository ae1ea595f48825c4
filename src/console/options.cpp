// The command line and the environment read into the options; --help and the usage message.
#include "console/options.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "os/terminal.h"
#include "console/terminal.h"
#include "server/start.h"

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
    "  --grant РОЛЬ       (владелец таблиц) выдать роли права кассы: читать\n"
    "                     таблицы и вызывать функции изменений, и ничего больше\n"
    "  --grant-report РОЛЬ  (владелец таблиц) выдать роли права только читать\n"
    "                     таблицы, для отчётов\n"
    "  --counter ИМЯ      имя рабочего места в журнале изменений (без параметра -\n"
    "                     из PROKAT_COUNTER, иначе имя компьютера)\n"
    "  --retry СЕКУНДЫ    сколько пытаться связаться с сервером, прежде чем отложить\n"
    "                     изменение до следующей связи (PROKAT_RETRY, иначе 60)\n"
    "  --report [ДАТА [ДАТА]]\n"
    "                     отчёт по журналу изменений за день (без даты - за\n"
    "                     сегодня) или за дни с первой даты по вторую: ДАТА\n"
    "                     пишется как 17.12.2026 или 2026-12-17\n"
    "  --csv              отчёт в формате CSV (UTF-8) для электронной таблицы\n"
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
    Line("                      [--import ФАЙЛ | --export ФАЙЛ [--force] |");
    Line("                       --report [ДАТА [ДАТА]] [--csv] |");
    Line("                       --grant РОЛЬ | --grant-report РОЛЬ]");
    Line("Подробнее: prokat --help");
    Flush();
    return 2;
}

}  // namespace

std::string BadName(const std::string& name, bool utf8Already) {
    std::string utf8 = name;
    if (!kArgumentsUtf8 && !utf8Already) {
        const char* set = LocaleCharset();
        if (Converter* c = OpenConverter("UTF-8", set)) {
            utf8.assign(name.size() * 4 + 4, '\0');
            const char* in = name.data();
            size_t inLeft = name.size();
            char* out = utf8.data();
            size_t outLeft = utf8.size();
            int err = Convert(c, in, inLeft, out, outLeft);
            CloseConverter(c);
            if (err) return std::string("имя рабочего места не в кодировке терминала (") + set + ")";
            utf8.resize(utf8.size() - outLeft);
        }
    }
    return BadCounterName(utf8);
}

bool ParseDay(std::string_view text, std::string& iso) {
    // Digits up to the separator, at most max of them, at least one.
    auto number = [&](size_t& at, size_t max, int& n) {
        size_t start = at;
        n = 0;
        while (at < text.size() && at - start < max && text[at] >= '0' && text[at] <= '9')
            n = n * 10 + (text[at++] - '0');
        return at > start;
    };
    int d = 0, m = 0, y = 0;
    size_t at = 0;
    if (text.size() >= 5 && text[4] == '-') {
        if (!number(at, 4, y) || at != 4 || text[at++] != '-' || !number(at, 2, m) || at >= text.size() ||
            text[at++] != '-' || !number(at, 2, d))
            return false;
    } else if (!number(at, 2, d) || at >= text.size() || text[at++] != '.' || !number(at, 2, m) ||
               at >= text.size() || text[at++] != '.' || !number(at, 4, y) || text.size() - at != 0 ||
               y < 1000) {
        return false;
    }
    if (at != text.size() || y < 1 || m < 1 || m > 12 || d < 1) return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    if (d > kDays[m - 1] + (m == 2 && leap)) return false;
    char out[40];  // room for any int, as the compiler counts
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", y, m, d);
    iso = out;
    return true;
}

namespace {

// The days of --report that follow it (a, whose name is name): none, one
// or two, the first of them after "=" where it has one. -1, or the
// status of what is wrong with them.
int ReportDays(std::string_view a, std::string_view name, int argc, char** argv, int& i, Options& o) {
    o.report = true;
    std::vector<std::string_view> days;
    if (name.size() < a.size()) days.push_back(a.substr(name.size() + 1));
    while (days.size() < 2 && i + 1 < argc && argv[i + 1][0] != '-') days.push_back(argv[++i]);
    std::string* to[] = {&o.from, &o.to};
    for (size_t d = 0; d < days.size(); ++d)
        if (!ParseDay(days[d], *to[d]))
            return Usage("--report: нужна дата вида 17.12.2026 или 2026-12-17, а не", days[d]);
    if (o.to.empty()) o.to = o.from;
    if (o.to < o.from) return Usage("--report: вторая дата раньше первой", "");
    return -1;
}

// Where the value of the option named name goes; null for a name that is
// no such option.
std::string* ValueOf(std::string_view name, Options& o, std::string& retry) {
    if (name == "--database") return &o.conninfo;
    if (name == "--import") return &o.importFrom;
    if (name == "--export") return &o.exportTo;
    if (name == "--grant" || name == "--grant-report") return &o.grant;
    if (name == "--counter") return &o.counter;
    if (name == "--retry") return &retry;
    return nullptr;
}

// The command line's arguments into o, the --retry's text into retry
// (read with the environment's). -1 when they are all understood;
// otherwise, the answer to --help or --version given or what is wrong
// said, the exit status.
int ReadArguments(int argc, char** argv, Options& o, std::string& retry) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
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
        if (a == "--force" || a == "--csv") {
            (a == "--force" ? o.force : o.csv) = true;
            continue;
        }
        if (name == "--report") {
            if (int status = ReportDays(a, name, argc, argv, i, o); status >= 0) return status;
            continue;
        }
        if ((name == "--grant" || name == "--grant-report") && !o.grant.empty())
            return Usage("--grant и --grant-report указываются один раз", "");
        std::string* value = ValueOf(name, o, retry);
        if (!value) return Usage(a.starts_with("-") ? "неизвестный параметр" : "лишний аргумент", a);
        if (value == &o.conninfo) o.database = true;
        if (value == &o.grant) o.grantReport = name == "--grant-report";
        if (name.size() < a.size()) {
            *value = std::string(a.substr(name.size() + 1));
        } else if (i + 1 < argc) {
            *value = argv[++i];
        } else {
            return Usage("нет значения у параметра", a);
        }
        if (value != &o.conninfo && value->empty()) return Usage("нет значения у параметра", a);
    }
    return -1;
}

// What the command line left out, from the environment: the database,
// the counter's name and the retry time (retry: --retry's text, where it
// was given). -1, or the status of what is wrong with them.
int ReadEnvironment(Options& o, const std::string& retry) {
    if (!o.database) {
        const char* env = Environment("PROKAT_DATABASE");
        if (env && *env) {
            o.conninfo = env;
            o.database = true;
        }
    }
    std::string counterFrom = "--counter";
    if (o.counter.empty()) {
        const char* env = Environment("PROKAT_COUNTER");
        if (env) o.counter = env;
        counterFrom = "PROKAT_COUNTER";
    }
    // Only the database mode writes it anywhere.
    if (o.database && !o.counter.empty()) {
        std::string bad = BadName(o.counter, false);
        if (!bad.empty()) return Usage(counterFrom + ": " + bad, "");
    }
    if (retry.empty()) {
        const char* env = Environment("PROKAT_RETRY");
        if (env && *env && !Seconds(env, o.retry))
            return Usage("PROKAT_RETRY: нужно число секунд от 0 до 86400, а не", env);
    } else if (!Seconds(retry, o.retry)) {
        return Usage("--retry: нужно число секунд от 0 до 86400, а не", retry);
    }
    return -1;
}

// What cannot go together, or needs the database. -1, or the status of
// what is wrong.
int CheckCombination(const Options& o) {
    if (!o.importFrom.empty() && !o.exportTo.empty())
        return Usage("--import и --export нельзя указать вместе", "");
    if (!o.grant.empty() && (!o.importFrom.empty() || !o.exportTo.empty() || o.report))
        return Usage("--grant нельзя указать вместе с --import, --export и --report", "");
    if (!o.grant.empty() && !o.database)
        return Usage("для --grant нужна база данных (--database или PROKAT_DATABASE)", "");
    if (o.force && o.exportTo.empty()) return Usage("--force действует только вместе с --export", "");
    if ((!o.importFrom.empty() || !o.exportTo.empty()) && !o.database)
        return Usage("для --import и --export нужна база данных (--database или PROKAT_DATABASE)", "");
    if (o.report && (!o.importFrom.empty() || !o.exportTo.empty()))
        return Usage("--report нельзя указать вместе с --import и --export", "");
    if (o.report && !o.database)
        return Usage("для --report нужна база данных (--database или PROKAT_DATABASE)", "");
    if (o.csv && !o.report) return Usage("--csv - это вид отчёта: укажите и --report", "");
    return -1;
}

}  // namespace

int ParseOptions(int argc, char** argv, Options& o) {
    std::string retry;
    if (int status = ReadArguments(argc, argv, o, retry); status >= 0) return status;
    if (int status = ReadEnvironment(o, retry); status >= 0) return status;
    return CheckCombination(o);
}
