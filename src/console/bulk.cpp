// The screens of --import and --export: the progress line, then what was moved or why not.
#include "console/bulk.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>

#include "console/errors.h"
#include "console/terminal.h"
#include "os/terminal.h"
#include "records/texnika.h"
#include "server/start.h"
#include "server/transfer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kEvery = std::chrono::milliseconds(200);

// The line that shows how far a transfer has got, on a terminal only,
// rewritten in place at most every kEvery; one that ends sooner shows
// none.
struct Meter {
    const char* what = "";
    Clock::time_point shown;
    bool on = false;  // the line is on the screen
};
Meter meter;

void Draw(size_t done, size_t total) {
    // Appended piece by piece: "\r" + a string trips GCC 12's -Wrestrict.
    std::string line = "\r";
    line += meter.what;
    line += std::to_string(done);
    if (total) line += " из " + std::to_string(total) + " (" + std::to_string(done * 100 / total) + "%)";
    Text(line);
    Flush();
    meter.on = true;
}

void Tick(size_t done, size_t total) {
    Clock::time_point now = Clock::now();
    if (now - meter.shown < kEvery) return;
    meter.shown = now;
    Draw(done, total);
}

// Starts the meter; the progress to give the transfer, null when the
// output is no terminal.
Progress Start(const char* what) {
    meter.what = what;
    meter.shown = Clock::now();
    meter.on = false;
    return IsConsole(1) ? Tick : nullptr;
}

// Leaves the line, when shown, at its last figures.
void Stop(size_t done, size_t total) {
    if (!meter.on) return;
    Draw(done, total);
    Line("");
    meter.on = false;
}

// Ends a transfer that was not done, its reason written: the exit status.
int NotDone() {
    Line("");
    KeepOnScreen();
    return 1;
}

}  // namespace

int ImportFile(const std::string& path) {
    Imported done;
    Why why;
    Progress progress = Start("Перенесено записей: ");
    Moved m = Import(path, progress, done, why);
    Stop(done.records, m == Moved::Done ? done.records : 0);
    switch (m) {
    case Moved::Done:
        Text("В базу данных (" + ServerName() + ") перенесено записей из файла ");
        ArgumentText(path);
        Line(": " + std::to_string(done.records));
        if (done.rest) {
            Text("В конце файла ");
            ArgumentText(path);
            Line(" неполная запись (байт: " + std::to_string(done.rest) + "), она не перенесена");
        }
        Flush();
        return 0;
    case Moved::NotEmpty:
        Text("Файл ");
        ArgumentText(path);
        Text(" не перенесён: в базе данных (" + ServerName() + ") уже есть записи (" +
             std::to_string(done.records) + "), а переносить их можно только в пустую");
        return NotDone();
    case Moved::FileFailed:
        Text("Не удалось прочитать файл данных ");
        ArgumentText(path);
        Text(": ");
        // The data file's words for a missing one are about its folder.
        if (why.err == ENOENT)
            Text("файл не найден");
        else
            Tell(why);
        Text("; в базу данных ничего не перенесено");
        return NotDone();
    case Moved::Failed:
        Text("Файл ");
        ArgumentText(path);
        Text(" не перенесён в базу данных (" + ServerName() + "): ");
        Tell(why);
        return NotDone();
    case Moved::Unknown:
        Text("Перенос файла ");
        ArgumentText(path);
        Text(": ");
        Tell(why);
        Line("");
        Text("Запустите перенос ещё раз: если записи уже в базе данных, он откажет");
        return NotDone();
    case Moved::Busy:
    case Moved::Held:
    case Moved::NoLock:
        break;  // an export's alone
    }
    return NotDone();
}

int ExportFile(const std::string& path, bool force) {
    Why why;
    size_t held = 0;
    Progress progress = Start("Прочитано записей: ");
    Moved m = Export(path, force, progress, held, why);
    Stop(lst.size(), 0);
    switch (m) {
    case Moved::Done:
        Text("Инвентарь из базы данных (" + ServerName() + ") записан в файл ");
        ArgumentText(path);
        Line(": записей " + std::to_string(lst.size()));
        Flush();
        return 0;
    case Moved::FileFailed:
        Text("Не удалось записать файл данных ");
        ArgumentText(path);
        Text(": ");
        Tell(why);
        return NotDone();
    case Moved::Busy:
        Text("Файл данных ");
        ArgumentText(path);
        Text(" уже используется другой копией программы");
        return NotDone();
    case Moved::Held:
        Text("Файл данных ");
        ArgumentText(path);
        Line(" не перезаписан: в нём уже есть записи (" + std::to_string(held) + ")");
        Text("Чтобы заменить их инвентарём из базы данных, добавьте --force");
        return NotDone();
    case Moved::NoLock:
        Text("Не удалось заблокировать файл ");
        ArgumentText(why.text);
        Text(": ");
        TellReason(why.err);
        return NotDone();
    default:
        Text("Инвентарь не получен из базы данных (" + ServerName() + "): ");
        Tell(why);
        return NotDone();
    }
}
