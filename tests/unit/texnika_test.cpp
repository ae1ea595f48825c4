#include "records/texnika.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(Texnika, ListAndScratchStartEmpty) {
    // Nothing has run yet in this test binary's globals.
    static const Texnika zero{};
    EXPECT_TRUE(lst.empty());
    EXPECT_EQ(0, std::memcmp(&txn, &zero, sizeof txn));
}

TEST(Texnika, RecordImageIsTheFileLayout) {
    Texnika t;
    std::memset(&t, 0, sizeof t);
    std::strcpy(t.Name, "Pylesos");
    std::strcpy(t.Country, "\x90\xae\xe1\xe1\xa8\xef");  // "Россия" in code page 866
    t.Year = 1999;                                       // 0x000007CF
    std::strcpy(t.Marka, "Vityaz");
    std::strcpy(t.Model, "VS-1");
    t.CountRent = -2;

    unsigned char want[96] = {};
    std::memcpy(want + 0, "Pylesos", 7);
    std::memcpy(want + 30, "\x90\xae\xe1\xe1\xa8\xef", 6);
    want[48] = 0xCF;
    want[49] = 0x07;
    std::memcpy(want + 52, "Vityaz", 6);
    std::memcpy(want + 77, "VS-1", 4);
    want[92] = 0xFE;  // -2, little-endian
    want[93] = want[94] = want[95] = 0xFF;

    ASSERT_EQ(96u, sizeof t);
    EXPECT_EQ(0, std::memcmp(want, &t, 96));
}

}  // namespace
