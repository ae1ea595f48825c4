// The command line: where the inventory is, and what to do with it.
#pragma once

#include <string>
#include <string_view>

struct Options {
    bool database = false;   // a database is named: --database, or PROKAT_DATABASE
    std::string conninfo;    // its connection string or URI
    std::string importFrom;  // --import: a data file to move into the database
    std::string exportTo;    // --export: the data file to write from it
    std::string grant;       // --grant or --grant-report: the role the owner gives its rights to
    bool grantReport = false;  // --grant-report: a reader's of reports, not a counter's
    bool force = false;      // --force: the export may replace a data file that holds records
    std::string counter;     // --counter, or PROKAT_COUNTER: this counter's name; empty for the host's
    int retry = 60;          // --retry, or PROKAT_RETRY: seconds a command keeps trying the server
    bool report = false;     // --report: the owner's report, not the menu
    std::string from, to;    // its first and last day, "YYYY-MM-DD"; empty for today
    bool csv = false;        // --csv: the report as CSV
};

// A day as the operator writes it, "17.12.2026", or as "2026-12-17":
// true, and it as "YYYY-MM-DD" in iso, when it is a day of the calendar.
bool ParseDay(std::string_view text, std::string& iso);

// Reads the command line and the environment into o. -1 when the
// program goes on; otherwise it has answered --help or --version, or said
// what is wrong with the command line, and this is its exit status.
int ParseOptions(int argc, char** argv, Options& o);

// Why a counter's name cannot be the journal's, in Russian; empty when it
// can. It goes into the server's UTF-8 text and onto the terminals of
// whoever reads the journal: it must convert to UTF-8 from the terminal's
// character set (where it came from the command line or the environment
// on POSIX; utf8, where it is UTF-8 already), and then be a name the
// journal takes (BadCounterName of server/start.h).
std::string BadName(const std::string& name, bool utf8);
