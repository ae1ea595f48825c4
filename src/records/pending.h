// The changes a counter has made and the server has not yet confirmed:
// kept in a small file of the user's state folder until they are sent,
// so that none is lost when the link, the server or the program itself
// goes down, and sent again under the same id, which the server applies
// once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/texnika.h"

// The kinds of change, as the journal names them.
enum class Kind : char { Add = 'a', Rent = 'r', Delete = 'd', Edit = 'e' };

struct Pending {
    unsigned char id[16] = {};  // the change's id, a random (version 4) UUID
    Kind kind = Kind::Add;
    int32_t count = 0;   // a rental's quantity
    int64_t record = 0;  // the record changed (rent, delete, edit); 0 for an add
    Texnika fields{};    // add, edit: the record as entered; rent, delete: as listed
};

// A new change's id from the system's random source; false when it
// gives none.
bool NewId(unsigned char (&id)[16]);

// The id in the text form the server reads: 8-4-4-4-12 hex digits.
std::string IdText(const unsigned char (&id)[16]);

// The file of pending changes for the inventory with that id, in the
// user's state folder (host.h), which is made first with make. 0, or why
// the folder cannot be had.
int PendingFile(const std::string& inventory, bool make, std::string& path);

// Reads the changes kept in path, in the order they were made; none when
// there is no file. EILSEQ when the file is not one this program wrote.
int LoadPending(const std::string& path, std::vector<Pending>& out);

// Replaces path with the changes of list, atomically and durably, as the
// data file is saved: a crash at any instant leaves the old list or the
// new one. An empty list removes the file.
int SavePending(const std::string& path, const std::vector<Pending>& list);

// The file's lock, held by whoever reads and rewrites it, so that two
// copies of the program at one counter take turns; waits for it up to a
// few seconds. 0 and the lock in h, or why not (EWOULDBLOCK: still held).
int LockPending(const std::string& path, intptr_t& h);
void UnlockPending(intptr_t h);
