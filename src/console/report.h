// The owner's report on the screen, or as CSV for a spreadsheet: what
// the journal says of a day or a period (server/report.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console/options.h"

// Reads the report o asks for from the connected server and writes it;
// the exit status: 0 when written, 1 when it could not be had, the
// reason said.
int ShowReport(const Options& o);

// How a table of the report is laid out: its columns' widths, the gap
// between them and each cell's lines. For tests.
struct Layout {
    std::vector<size_t> widths;
    size_t gap = 2;
};

// The columns' widths for rows (the first of them the heads) within
// width columns of the screen: each as wide as its widest cell where
// they fit, else the widest of those that may wrap (wraps[i]) made
// narrower, a column at least as wide as its longest word and 6, a gap
// of one where two do not fit. Wider than width only where nothing
// helps.
Layout Fit(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& wraps, size_t width);

// A text cut into lines of at most width columns: at blanks, a word
// longer than that cut where it must.
std::vector<std::string> Wrap(std::string_view text, size_t width);

// The columns a text takes on the screen: one a character.
size_t Columns(std::string_view text);

// A value as a cell of the CSV: text quoted, with its quotes doubled,
// and an apostrophe before a text that a spreadsheet would take for a
// formula (one that begins with =, +, -, @).
std::string CsvText(std::string_view text);
