#include "records/reasons.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "os/system.h"

namespace {

// The words every message built as text gives for an error: the
// program's own, and the system's in brackets only where it has none.
TEST(Reasons, TheProgramsOwnWordsAndTheSystemsOnlyWhereItHasNone) {
    const struct {
        int err;
        std::string said;
    } cases[] = {
        {ENOSPC, "на диске нет места"},
        {EROFS, "файловая система доступна только для чтения"},
        {EACCES, "нет прав доступа"},
        {EPERM, "нет прав доступа"},
        {ENOENT, "папка не найдена"},
        {EIO, "ошибка ввода-вывода"},
        {kQuotaExceeded, "исчерпана дисковая квота"},
        {E2BIG, "непредвиденная ошибка (" + std::string(std::strerror(E2BIG)) + ")"},
        {kSystemError + 1234, "непредвиденная ошибка (системная ошибка 1234)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(c.said, ReasonText(c.err));
        EXPECT_EQ(c.said.find('(') == std::string::npos, HasReason(c.err));
    }
}

}  // namespace
