// The Russian words for an errno value.
#include "records/reasons.h"

#include <cerrno>
#include <cstring>

#include "os/system.h"

namespace {

const char kUnexpected[] = "непредвиденная ошибка";

}  // namespace

const char* Reason(int err) {
    if (err == kQuotaExceeded) return "исчерпана дисковая квота";
    switch (err) {
    case ENOSPC: return "на диске нет места";
    case EFBIG: return "превышен допустимый размер файла";
    case EACCES:
    case EPERM: return "нет прав доступа";
    case EROFS: return "файловая система доступна только для чтения";
    case EISDIR: return "на его месте находится папка";
    case EINVAL: return "это не обычный файл";
    case ENOMEM: return "он не помещается в память компьютера";
    case EEXIST: return "на месте временного файла находится папка или другой файл";
    case ELOOP: return "слишком много символических ссылок";
    case ENOENT: return "папка не найдена";
    case ENOTDIR: return "путь к файлу не является папкой";
    case EIO: return "ошибка ввода-вывода";
    case ENOLCK: return "файловая система не поддерживает блокировку файлов";
    case EBUSY: return "файл занят другой программой";
    case EMFILE:
    case ENFILE: return "открыто слишком много файлов";
    default: return kUnexpected;
    }
}

bool HasReason(int err) { return Reason(err) != kUnexpected; }

std::string ReasonText(int err) {
    std::string text = Reason(err);
    if (HasReason(err)) return text;
    // The system's words in UTF-8, as the program's own texts are: the C
    // library's; a Windows code has none there, only its number.
    if (err < kSystemError) return text + " (" + std::strerror(err) + ")";
    return text + " (системная ошибка " + std::to_string(err - kSystemError) + ")";
}

