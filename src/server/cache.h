// The last listing a counter received from the database server, kept in
// the user's state folder beside the changes not yet sent, so that the
// counter can go on from it while the server cannot be reached. It is a
// cache: written whole or not at all (a new file put in place of the old
// one), but not flushed to the disk, since losing it loses nothing that
// the server does not hold; and checked when read, since a copy that is
// damaged, or of another database, must not be taken for this one's.
#pragma once

#include <cstdint>
#include <string>

#include "server/ids.h"
#include "records/texnika.h"

enum class Cached {
    Ok,
    None,     // there is no copy
    Damaged,  // not whole, or not a copy this program wrote
    Foreign,  // a copy of another database, or of another inventory
    Failed,   // it could not be read: err says why
};

// The copy's file for the database that target names (pgconn.h's
// Target), in the state folder (os/system.h), which is made first with make.
// 0, or why the folder cannot be had (kNotPrivate: it is not the user's
// own, and words, when asked for, say why).
int CacheFile(const std::string& target, bool make, std::string& path, std::string* words = nullptr);

// Puts list and ids (position for position), read from the inventory
// with that id at time at (seconds since 1970), in place of the copy at
// path. 0, or why not; the old copy is then as it was.
int SaveCache(const std::string& path, const std::string& target, const std::string& inventory, int64_t at,
              const Records& list, const Ids& ids);

// Reads the copy at path back into list and ids, and its inventory and
// time. Foreign when it was written for another target, or where
// inventory is given (not empty), for another inventory; Failed with
// kNotPrivate for a file that is not this user's alone (os/system.h), which is
// not read. Whatever the outcome but Ok, list and ids hold nothing.
Cached LoadCache(const std::string& path, const std::string& target, std::string& inventory, int64_t& at,
                 Records& list, Ids& ids, int& err);

// Whether name is that of a copy being written (SaveCache's temporary
// file), by its exact pattern: listing-, 16 hex digits, ".", 8 letters.
bool Leftover(const std::string& name);

// Removes from the state folder the temporary copies that a program
// ended while writing them left behind (Leftover, RemoveLeftover of
// os/system.h): never one another copy of the program still writes, nor any
// other file. The number removed.
size_t RemoveLeftovers();
