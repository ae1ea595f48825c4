/*
 * Tests three console report helpers, each over a table of cases. Wrap breaks text into lines, Fit
 * picks column widths and the gap between columns, and CsvText turns a cell into CSV. Each case is
 * traced, so a failure names its input.
 */
#include "console/report.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Widths count letters, not bytes. "Холодильник" at 6 gives six letters and then five. A run of
// blanks becomes one, as "a  b" at 3 shows, and empty text gives one empty line.
TEST(Report, WrapCutsAtBlanksAndCutsLongWordsWhereItMust) {
    const struct {
        std::string text;
        size_t width;
        std::vector<std::string> lines;
    } cases[] = {
        {"Рабочее место", 13, {"Рабочее место"}},
        {"Рабочее место", 12, {"Рабочее", "место"}},
        {"В аренде сейчас", 8, {"В аренде", "сейчас"}},
        {"Холодильник", 6, {"Холоди", "льник"}},
        {"a  b", 3, {"a b"}},
        {"abc defgh", 4, {"abc", "defg", "h"}},
        {"", 5, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.lines, Wrap(c.text, c.width));
    }
}

TEST(Report, ColumnsFitTheScreenWhereTheyCan) {
    // Columns 0 and 2 are text that may wrap, and column 1 is a number.
    const std::vector<bool> wraps = {true, false, true};
    const struct {
        std::vector<std::vector<std::string>> rows;
        size_t width;
        std::vector<size_t> widths;
        size_t gap;
    } cases[] = {
        // Room for all: as wide as the widest cell, two blanks apart.
        {{{"Имя", "Число", "Ещё"}, {"Касса 1", "12", "x"}}, 80, {7, 5, 3}, 2},
        // One blank apart first, then the widest text made narrower.
        {{{"Имя", "Число", "Ещё"}, {"Касса 1", "12", "x"}}, 17, {7, 5, 3}, 1},
        {{{"Имя", "Число", "Ещё"}, {"Касса номер 1", "12", "x"}}, 16, {6, 5, 3}, 1},
        // A number is never cut, nor a head's word; a text not below 6.
        {{{"Имя", "Число", "Ещё"}, {"Касса номер 1", "1234567", "x"}}, 10, {6, 7, 3}, 1},
        {{{"Наименование", "N", "M"}, {"a", "1", "b"}}, 5, {12, 1, 1}, 1},
    };
    // In the second case, 7+5+3 plus two gaps of 1 is exactly 17. In the third case, 16 less two
    // gaps, 5 and 3 leaves 6 for "Касса номер 1". In the last two cases the minimum widths are
    // kept even where they overrun the screen.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows[1][0] + " in " + std::to_string(c.width));
        Layout l = Fit(c.rows, wraps, c.width);
        EXPECT_EQ(c.widths, l.widths);
        EXPECT_EQ(c.gap, l.gap);
    }
}

// Every cell is quoted and its quotes are doubled. A leading =, +, - or @ gets an apostrophe in
// front, while a '-' further in, as in "ХМ-4010", is left alone.
TEST(Report, CsvTextIsQuotedAndNeverAFormula) {
    const struct {
        std::string text, csv;
    } cases[] = {
        {"Касса 1", "\"Касса 1\""},
        {"Фен\"Люкс\";2", "\"Фен\"\"Люкс\"\";2\""},
        {"=1+2", "\"'=1+2\""},
        {"+7", "\"'+7\""},
        {"-5", "\"'-5\""},
        {"@sum", "\"'@sum\""},
        {"ХМ-4010", "\"ХМ-4010\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.csv, CsvText(c.text)) << c.text;
}

}  // namespace
