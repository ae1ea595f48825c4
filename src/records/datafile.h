// The data file "texnika.txt": a bare sequence of 96-byte record images
// in list order, read once at start-up and rewritten whole after every
// change.
#pragma once

#include <string>

#include "records/disk.h"

inline constexpr const char* kDataFile = "texnika.txt";

// The data file while Load or Save works on it, else kNoFile.
extern Handle texnika;

enum class Loaded {
    Read,        // the file was there; lst holds its whole records
    Created,     // the file was missing and is now created empty
    NotCreated,  // the file was missing and could not be created (err)
    Unreadable,  // the file exists but could not be read (err)
};

// Fills the empty lst from the data file. A trailing piece shorter than
// a record is ignored. An existing file is never written by Load, also
// when it appears between the open that misses it and the creation.
Loaded Load(int& err);

// Replaces the data file with the records of lst, atomically and
// durably: a crash at any instant leaves the old file or the new one.
// Returns 0, or the errno of the step that failed; on failure the data
// file keeps its last good content and no temporary file is left.
int Save();

// Takes the lock that keeps a second copy of the program off the same
// data file: "<file>.lock" beside the file, after any symbolic links. The
// kernel drops it when the process ends. Returns 0, EWOULDBLOCK when
// another process holds it, or why it could not be taken; lock is the
// lock file's name, or empty when the data file's links cannot be
// followed to the place of the lock (then the error is the data file's).
int Lock(std::string& lock);

// Makes sure that a save can work, once the lock is held: removes a
// temporary file left by a crash or by a failed save, and creates and
// removes a new one where a save writes it, beside the data file.
// Returns 0 or why not; folder is the folder of the data file, after any
// symbolic links ("." for the working folder).
int Ready(std::string& folder);
