// The data file "texnika.txt": a bare sequence of 96-byte record images
// in list order, read once at start-up and rewritten whole after every
// change.
#pragma once

#include <string>

#include "os/system.h"

inline constexpr const char* kDataFile = "texnika.txt";

// The data file while Load or Save works on it, else kNoFile.
extern Handle texnika;

enum class Loaded {
    Whole,       // the file was there; lst holds its whole records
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
// The same for the data file path (an export of the inventory).
int Save(const std::string& path);

// Takes the lock that keeps a second copy of the program off the same
// data file: "<file>.lock" beside the file, after any symbolic links. The
// kernel drops it when the process ends. Returns 0, EWOULDBLOCK when
// another process holds it, or why it could not be taken; lock is the
// lock file's name, or empty when the data file's links cannot be
// followed to the place of the lock (then the error is the data file's).
int Lock(std::string& lock);

// The lock of the data file file, taken for a save into it (an export of
// the inventory) once what can be told without writing allows that save:
// the file, where it is there, may be saved over, and its folder takes a
// save's new file; so that a refused export leaves no lock file behind.
// Returns 0, EWOULDBLOCK when another copy of the program holds the lock,
// or why not; lock is the lock file's name where the lock file itself
// is at fault, else empty (the error is the data file's).
int LockToSave(const std::string& file, std::string& lock);

// Makes sure that a save can work, once the lock is held: removes what
// a crash or a failed save left of a save's new file (that file only,
// known by its name and by what it holds: anything else is left alone,
// and saves write under another name), and creates and removes a new one
// where a save writes it, beside the data file. Returns 0 or why not;
// folder is the folder of the data file, after any symbolic links ("."
// for the working folder).
int PrepareSaves(std::string& folder);

// How the start-up went: the data file is loaded and the program may
// go on (Writable, Created, ReadOnly), or it may not, and why.
enum class Opened {
    Writable,    // lst holds the file's records
    Created,     // the file was missing and is now created empty
    ReadOnly,    // lst holds the file's records, but this user cannot save
                 // over the file (err): every save will be refused
    Busy,        // another copy of the program works on the data file
    NoLock,      // the lock file, name, cannot be taken (err)
    NoSave,      // the folder, name, does not take a save's new file (err)
    Unreadable,  // the file is there but cannot be read (err)
    NotCreated,  // the file is missing and cannot be created (err)
};

// Start-up: checks first whatever can be checked without writing, so
// that a refusal leaves the disk as it was; then takes the lock (Lock),
// makes sure a save can work (PrepareSaves) and loads the data file (Load).
Opened Open(int& err, std::string& name);
