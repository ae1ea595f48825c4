// The owner's report: what the journal says of a period of days, and
// whether the rented counts still agree with it, read from the server at
// one snapshot with reads alone, as plain data for the screen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/store.h"

// Times are "YYYY-MM-DD HH:MM:SS" and dates "YYYY-MM-DD", in the server
// session's time zone.

// A record's fields as the journal or the table holds them, UTF-8.
struct Fields {
    bool known = false;  // false: the journal has no row that gives them
    std::string name, country, marka, model;
    int64_t year = 0;
};

// Part 1: one counter's changes in the period; the total has every
// counter's.
struct ByCounter {
    std::string counter;
    int64_t rentals = 0;  // rentals of one unit or more
    int64_t out = 0;      // units rented out
    int64_t back = 0;     // units taken back (returns: negative rentals)
    int64_t added = 0;    // records added, those an import moved in among them
    int64_t deleted = 0;
    int64_t edited = 0;
    std::string first, last;  // its first and last change
};

// Part 2: one record that moved in the period.
struct ByAppliance {
    int64_t record = 0;
    Fields fields;  // as the period's rentals of it have them
    int64_t out = 0, back = 0;
    bool listed = false;  // still in the list: rented is its count_rent
    int64_t rented = 0;
};

// Part 3: a deletion or an edit.
struct Removal {
    std::string at, counter, role;
    bool edit = false;
    int64_t record = 0;   // the record taken out
    Fields was;           // as it was
    int64_t rented = 0;   // its count_rent when taken out
    int64_t made = 0;     // an edit's new record
    Fields became;        // and its fields
};

// Part 4: a record whose count_rent is not the sum of its rentals.
struct Mismatch {
    int64_t record = 0;
    Fields fields;
    int64_t listed = 0;   // count_rent
    int64_t journal = 0;  // the sum of its rentals in the journal
};

struct Report {
    std::string zone;        // the session's time zone, as the server names it
    std::string from, to;    // the period's first and last day
    std::string made;        // when the snapshot was taken
    std::vector<ByCounter> counters;
    ByCounter total;
    std::vector<ByAppliance> appliances;  // most rented out first
    std::vector<Removal> removals;        // in order of time
    std::vector<Mismatch> mismatches;     // by record id
    int64_t checked = 0;  // records in the check: made by an add or an edit
    int64_t outside = 0;  // records without one: imported, or there before the journal
};

// Reads the report of the days from..to (inclusive, "YYYY-MM-DD"; both
// empty for the session's today) into r. False, and why in Russian words
// followed by the server's own, when it cannot be had.
bool ReadReport(const std::string& from, const std::string& to, Report& r, Why& why);
