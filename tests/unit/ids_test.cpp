/*
 * Checks Ids, which Reserve gives room and a span of ids, Append then fills one id at a time in
 * ascending order, and the index operator reads back by position. The cases pin down which form it
 * takes for a pattern of gaps, how little a gapless run costs, and that a refused id leaves what
 * was kept untouched. One Ids serves several listings in turn, so each Reserve must forget the
 * listing before.
 */
#include "server/ids.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Appends every id and reads each back at its position.
void RoundTrip(Ids& ids, const std::vector<int64_t>& want, int64_t lowest, int64_t highest) {
    // Reserve is told the exact count and the lowest and highest id before any Append.
    ASSERT_TRUE(ids.Reserve(want.size(), lowest, highest));
    for (int64_t id : want) ASSERT_TRUE(ids.Append(id)) << id;
    ASSERT_EQ(want.size(), ids.count);
    for (size_t pos = 0; pos < want.size(); ++pos) ASSERT_EQ(want[pos], ids[pos]) << pos;
}

std::vector<int64_t> Consecutive(int64_t first, size_t n) {
    std::vector<int64_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = first + static_cast<int64_t>(i);
    return v;
}

TEST(Ids, EveryFormGivesEachPositionItsId) {
    // 100,000 ids less the 200 ids 501 to 700 and id 4, plus 100050: 99,800 ids, still ascending,
    // the highest 100050.
    std::vector<int64_t> gaps = Consecutive(1, 100000);
    gaps.erase(gaps.begin() + 500, gaps.begin() + 700);  // a deleted stretch
    gaps.erase(gaps.begin() + 3);                          // one deleted record
    gaps.push_back(100050);                                // an edited one, at the end
    std::vector<int64_t> everyOther;
    for (int64_t id = 7; id < 200007; id += 2) everyOther.push_back(id);
    std::vector<int64_t> random;
    std::mt19937_64 rng(5);
    // Steps of 1 to 3 from 1000: 50,000 ids over a span under 150,000, with gaps everywhere yet
    // well inside 32 bits.
    for (int64_t id = 1000; random.size() < 50000; id += 1 + static_cast<int64_t>(rng() % 3))
        random.push_back(id);
    const struct {
        const char* what;
        std::vector<int64_t> ids;
        int64_t lowest, highest;
        Ids::Form form;
    } cases[] = {
        {"none", {}, 0, 0, Ids::Form::Runs},
        {"one", {42}, 42, 42, Ids::Form::Runs},
        {"no gaps", Consecutive(1, 100000), 1, 100000, Ids::Form::Runs},
        {"a few gaps", gaps, 1, 100050, Ids::Form::Runs},
        {"a gap after every id", everyOther, 7, 200005, Ids::Form::Offsets},
        {"gaps of random widths", random, random.front(), random.back(), Ids::Form::Offsets},
        {"a span of more than 32 bits", {1, 2, 3, int64_t{1} << 40, (int64_t{1} << 40) + 1}, 1,
         (int64_t{1} << 40) + 1, Ids::Form::Whole},
        {"the ends of the id range", {INT64_MIN, INT64_MAX}, INT64_MIN, INT64_MAX, Ids::Form::Whole},
    };
    Ids ids;  // one for all, as the program has: each listing replaces the last
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RoundTrip(ids, c.ids, c.lowest, c.highest);
        EXPECT_EQ(c.form, ids.form);
    }
}

TEST(Ids, RunsCostAPageWhereThereAreFewGaps) {
    Ids ids;
    std::vector<int64_t> v = Consecutive(1, 1000000);
    RoundTrip(ids, v, 1, 1000000);
    // A million consecutive ids make one run within a page, with nothing kept per id.
    EXPECT_EQ(1u, ids.runCount);
    EXPECT_LE(ids.runBytes, 4096u);
    EXPECT_EQ(0u, ids.itemBytes);
}

TEST(Ids, WhatCannotBeAnIdOfTheListingIsRefusedAndNotKept) {
    const struct {
        const char* what;
        std::vector<int64_t> before;
        int64_t refused;
    } cases[] = {
        {"the same id again", {5, 6}, 6},
        {"a lower id", {5, 9}, 7},
        {"below the span", {}, 4},
        {"above the span", {5}, 5 + (int64_t{1} << 33)},
        {"one more than the room", {5, 6, 7, 8}, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ids ids;
        // Room for four ids from 5 to 100; each case appends some, then offers one that breaks a
        // rule: repeated, lower, outside the span, or a fifth.
        ASSERT_TRUE(ids.Reserve(4, 5, 100));
        for (int64_t id : c.before) ASSERT_TRUE(ids.Append(id));
        EXPECT_FALSE(ids.Append(c.refused));
        // A refusal must not read as a failed allocation.
        EXPECT_FALSE(ids.noMemory);
        ASSERT_EQ(c.before.size(), ids.count);
        for (size_t pos = 0; pos < c.before.size(); ++pos) EXPECT_EQ(c.before[pos], ids[pos]);
    }
}

}  // namespace
