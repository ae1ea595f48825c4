// The program's own code page 866 table against Windows' own conversion
// of that code page, which is what the shop's console and files have
// always used.
#include "text/cp866.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

TEST(Cp866OnWindows, TableAgreesWithWindows) {
    if (!IsValidCodePage(866)) GTEST_SKIP() << "Windows here has no code page 866";
    for (int b = 0; b < 0x100; ++b) {
        SCOPED_TRACE(b);
        char in = static_cast<char>(b);
        wchar_t w[2] = {};
        ASSERT_EQ(1, MultiByteToWideChar(866, MB_ERR_INVALID_CHARS, &in, 1, w, 2));
        EXPECT_EQ(static_cast<char32_t>(w[0]), FromCp866(static_cast<unsigned char>(b)));
        EXPECT_EQ(b, ToCp866(w[0]));
    }
    // And what Windows cannot put into code page 866, neither can the table.
    for (wchar_t u : {L'\x20AC', L'\x00DC', L'\x65E5', L'\x0490'}) {
        char out = 0;
        BOOL lossy = FALSE;
        WideCharToMultiByte(866, WC_NO_BEST_FIT_CHARS, &u, 1, &out, 1, nullptr, &lossy);
        EXPECT_TRUE(lossy) << static_cast<int>(u);
        EXPECT_EQ(-1, ToCp866(u)) << static_cast<int>(u);
    }
}

}  // namespace
