// The command line: where the inventory is, and what to do with it.
#pragma once

#include <string>

struct Options {
    bool database = false;   // a database is named: --database, or PROKAT_DATABASE
    std::string conninfo;    // its connection string or URI
    std::string importFrom;  // --import: a data file to move into the database
    std::string exportTo;    // --export: the data file to write from it
    bool force = false;      // --force: the export may replace a data file that holds records
    std::string counter;     // --counter, or PROKAT_COUNTER: this counter's name; empty for the host's
    int retry = 60;          // --retry, or PROKAT_RETRY: seconds a command keeps trying the server
};

// Reads the command line and the environment into o. -1 when the
// program goes on; otherwise it has answered --help or --version, or said
// what is wrong with the command line, and this is its exit status.
int ParseOptions(int argc, char** argv, Options& o);
