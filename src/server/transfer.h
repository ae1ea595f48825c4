// Moving a shop's inventory between a data file and the database: a
// file's records into an empty database (--import), the database's
// inventory into a data file (--export).
#pragma once

#include <cstddef>
#include <string>

#include "server/database.h"
#include "records/store.h"

enum class Moved {
    Done,
    NotEmpty,    // the import's database holds records already: nothing changed
    FileFailed,  // the data file could not be read or written (why.err)
    Busy,        // the export's data file is another copy's: nothing written
    Held,        // the export's data file holds records, and it was not
                 // told to replace them: nothing written
    NoLock,      // the export's data file could not be locked: why.err, and
                 // why.text the lock file's name
    Failed,      // the database could not do it (why): nothing changed
    Unknown,     // the connection broke at the import's commit, and whether
                 // it was kept could not be learnt (why)
};

struct Imported {
    size_t records = 0;  // Done: the records put in; NotEmpty: those already there
    size_t rest = 0;     // bytes at the file's end, short of a record, left out
};

// Puts the whole records of the data file path into the empty inventory,
// in file order, in one transaction; no other import or addition can
// come between the check that it is empty and the end.
Moved Import(const std::string& path, Progress progress, Imported& done, Why& why);

// Writes the inventory, in its order, as it is at one moment, into the
// data file path, with the data file's atomic, durable save; lst then
// holds it. It holds the data file's lock, as a copy of the program
// working on it does, until the program ends. A file that holds whole
// records already is replaced only when force is given; else held is
// their number, and nothing is written.
Moved Export(const std::string& path, bool force, Progress progress, size_t& held, Why& why);
