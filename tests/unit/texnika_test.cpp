/*
 * Tests the Texnika record and the global list lst. They check that the globals start zeroed and
 * that a record's bytes match a 96-byte file layout. They also check that Append, Insert, Remove,
 * Reserve, Extend and Clear keep every record whole and in order as the list grows. Numbered
 * builds a record whose Name, Model, Year and CountRent all carry one number, so Numbers can check
 * each record in full and return the sequence of numbers. The RecordList fixture clears lst after
 * each test, since the list is global and would otherwise carry records into the next test.
 */
#include "records/texnika.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Texnika, ListAndScratchStartEmpty) {
    // Nothing has run yet in this test binary's globals.
    static const Texnika zero{};
    EXPECT_TRUE(lst.empty());
    // The static zero is value-initialized, so every byte of txn, padding included, must be zero
    // for this to hold.
    EXPECT_EQ(0, std::memcmp(&txn, &zero, sizeof txn));
}

TEST(Texnika, RecordImageIsTheFileLayout) {
    Texnika t;
    // Clearing first zeroes the padding and the string tails; otherwise the memcmp against want
    // would see leftover stack bytes.
    std::memset(&t, 0, sizeof t);
    std::strcpy(t.Name, "Pylesos");
    std::strcpy(t.Country, "\x90\xae\xe1\xe1\xa8\xef");  // "Россия" in code page 866
    t.Year = 1999;                                       // 0x000007CF
    std::strcpy(t.Marka, "Vityaz");
    std::strcpy(t.Model, "VS-1");
    t.CountRent = -2;

    // The layout is Name at 0, Country at 30, Year at 48 as 4 bytes, Marka at 52, Model at 77 and
    // CountRent at 92, for 96 bytes in all; 1999 is stored as CF 07 00 00.
    unsigned char want[96] = {};
    std::memcpy(want + 0, "Pylesos", 7);
    std::memcpy(want + 30, "\x90\xae\xe1\xe1\xa8\xef", 6);
    want[48] = 0xCF;
    want[49] = 0x07;
    std::memcpy(want + 52, "Vityaz", 6);
    std::memcpy(want + 77, "VS-1", 4);
    // As a 32-bit two's complement value, -2 is 0xFFFFFFFE, so the low byte FE comes first and
    // three FF bytes follow.
    want[92] = 0xFE;  // -2, little-endian
    want[93] = want[94] = want[95] = 0xFF;

    ASSERT_EQ(96u, sizeof t);
    EXPECT_EQ(0, std::memcmp(want, &t, 96));
}

// A record that tells which one it is in every field.
Texnika Numbered(int i) {
    Texnika t;
    // Zeroing makes padding and unused string bytes defined, so Same can compare whole records.
    std::memset(&t, 0, sizeof t);
    std::snprintf(t.Name, sizeof t.Name, "N%d", i);
    std::snprintf(t.Model, sizeof t.Model, "M%d", i);
    t.Year = i;
    t.CountRent = -i;
    return t;
}

bool Same(const Texnika& a, const Texnika& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::vector<int> Numbers(const Records& records) {
    std::vector<int> out;
    for (const Texnika& t : records) {
        // Year is taken as the record's number; rebuilding that record and comparing every byte
        // catches damage to any field.
        EXPECT_TRUE(Same(Numbered(t.Year), t)) << "record " << t.Year;
        out.push_back(t.Year);
    }
    return out;
}

class RecordList : public ::testing::Test {
protected:
    void TearDown() override { lst.Clear(); }
};

TEST_F(RecordList, AppendKeepsEveryRecordThroughEachGrowth) {
    // Past the first block, and past the size from which blocks are huge
    // pages, with records appended one at a time as the add command does.
    std::vector<int> want;
    for (int i = 0; i < 60000; ++i) {
        ASSERT_TRUE(lst.Append(Numbered(i)));
        want.push_back(i);
    }
    EXPECT_EQ(want, Numbers(lst));
    // room is the capacity, never below the count of records held.
    EXPECT_GE(lst.room, lst.size());
    lst.Clear();
    EXPECT_TRUE(lst.empty());
    // Clear releases the block, so data() is null until the next Append.
    EXPECT_EQ(nullptr, lst.data());
    ASSERT_TRUE(lst.Append(Numbered(7)));
    EXPECT_EQ(std::vector<int>{7}, Numbers(lst));
}

TEST_F(RecordList, AppendOfItsOwnRecordWhenFull) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(lst.Append(Numbered(i)));
    while (lst.size() < lst.room) ASSERT_TRUE(lst.Append(Numbered(static_cast<int>(lst.size()))));
    // The block moves while the record is copied out of it.
    ASSERT_TRUE(lst.Append(lst[1]));
    // The last record must be a full copy of record 1, even though its source lay in the block
    // that was replaced.
    EXPECT_EQ(1, lst[lst.size() - 1].Year);
    EXPECT_TRUE(Same(Numbered(1), lst[lst.size() - 1]));
}

TEST_F(RecordList, RemoveClosesTheGapInOrder) {
    const struct {
        size_t pos;
        std::vector<int> left;
    } cases[] = {
        {0, {1, 2, 3, 4}},
        {2, {0, 1, 3, 4}},
        {4, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pos);
        lst.Clear();
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(lst.Append(Numbered(i)));
        // Records after pos shift down one place, so removing pos 2 from 0..4 leaves 0, 1, 3, 4.
        lst.Remove(c.pos);
        EXPECT_EQ(c.left, Numbers(lst));
    }
    lst.Clear();
    ASSERT_TRUE(lst.Append(Numbered(0)));
    lst.Remove(0);
    EXPECT_TRUE(lst.empty());
}

TEST_F(RecordList, InsertPutsBackWhatRemoveTook) {
    const struct {
        size_t pos;
        std::vector<int> after;
    } cases[] = {
        {0, {9, 0, 1, 2}},
        {1, {0, 9, 1, 2}},
        {3, {0, 1, 2, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pos);
        lst.Clear();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(lst.Append(Numbered(i)));
        // A pos equal to the size, 3 here, puts the record at the end.
        ASSERT_TRUE(lst.Insert(c.pos, Numbered(9)));
        EXPECT_EQ(c.after, Numbers(lst));
        lst.Remove(c.pos);
        EXPECT_EQ((std::vector<int>{0, 1, 2}), Numbers(lst));
    }
    // Into a full list, from the list itself.
    while (lst.size() < lst.room) ASSERT_TRUE(lst.Append(Numbered(static_cast<int>(lst.size()))));
    size_t full = lst.size();
    // After inserting the list's own last record at the front of a full list, that record is
    // first, the old first is second, and the size grows by one.
    ASSERT_TRUE(lst.Insert(0, lst[full - 1]));
    EXPECT_EQ(static_cast<int>(full - 1), lst[0].Year);
    EXPECT_EQ(0, lst[1].Year);
    EXPECT_EQ(full + 1, lst.size());
}

TEST_F(RecordList, ReserveMakesRoomThatExtendFills) {
    ASSERT_TRUE(lst.Append(Numbered(0)));
    ASSERT_TRUE(lst.Reserve(30000));
    ASSERT_GE(lst.room, 30000u);
    EXPECT_EQ(std::vector<int>{0}, Numbers(lst)) << "what the list held stays";
    // These records are written past size into reserved room; Extend(29999) then counts them in,
    // giving 1 + 29999 = 30000.
    for (int i = 1; i < 30000; ++i) lst.data()[i] = Numbered(i);
    lst.Extend(29999);
    EXPECT_EQ(30000u, lst.size());
    EXPECT_EQ(29999, lst[29999].Year);
    EXPECT_TRUE(lst.Reserve(10)) << "room enough already";
    EXPECT_EQ(30000u, lst.size());
}

TEST_F(RecordList, MemoryThatCannotBeHadLeavesTheListAsItWas) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(lst.Append(Numbered(i)));
    // No block of this many records can be had, so Reserve returns false and the three records
    // stay as they were.
    EXPECT_FALSE(lst.Reserve(SIZE_MAX / sizeof(Texnika)));
    EXPECT_FALSE(lst.Reserve(size_t{1} << 50));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), Numbers(lst));
}

}  // namespace
