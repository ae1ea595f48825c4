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
    // An edit's record as listed, where it is known (kept in the file
    // with the edit): the server changes the record only while it is
    // still as it was listed.
    bool hasListed = false;
    Texnika listed{};
};

// A new change's id from the system's random source; false when it
// gives none.
bool NewId(unsigned char (&id)[16]);

// The id in the text form the server reads: 8-4-4-4-12 hex digits.
std::string IdText(const unsigned char (&id)[16]);

// The file of pending changes for the inventory with that id, in the
// user's state folder (os/system.h), which is made first with make. 0, or why
// the folder cannot be had (kNotPrivate: it is not the user's own, and
// words, when asked for, say why).
int PendingFile(const std::string& inventory, bool make, std::string& path, std::string* words = nullptr);

// The most changes a file keeps: a counter keeps changes only while its
// server cannot be reached, and sends them a flight of 256 at a time at
// the first command that reaches it again; an operator who made a change
// every five seconds through a week of twelve-hour days without the
// server would keep 60,480. A file that claims more is damaged, and is
// not read: its size bounds what reading it may allocate (under 16 MB).
inline constexpr size_t kMostKept = 65536;

// What could not be taken from a file of kept changes: nothing when the
// file is whole. A change whose own checksum holds is taken, whatever
// else is wrong with the file; one whose checksum fails, or that the
// file's end cuts short, is not.
struct Damage {
    bool file = false;      // not whole: its header, its length or its own checksum is wrong
    bool unknown = false;   // not a file of kept changes this program writes: nothing in it taken
    bool tooLarge = false;  // more than kMostKept changes long: not read at all
    uint64_t size = 0;      // the file's size
    size_t total = 0;       // the changes the file holds, as far as its length tells
    size_t missing = 0;     // changes its header counts beyond those there
    std::vector<size_t> entries;  // the changes not taken, by their place in the file, from 1
    int version = 0;        // of the file read: 1 or 2, of the earlier programs, or 3
    std::string bytes;      // the file as it was read, where it is damaged
    bool Any() const { return file || unknown || tooLarge || !entries.empty(); }
};

// Reads the changes kept in path, in the order they were made; none when
// there is no file. With damage, the changes that are whole, and what is
// wrong with the rest in damage; without it, EILSEQ and none for a file
// that is not whole. kNotPrivate for a file that is not this user's alone
// (os/system.h): nothing of it is read.
int LoadPending(const std::string& path, std::vector<Pending>& out, Damage* damage = nullptr);

// Keeps the damaged file at path aside, under a name of its own beside it
// (aside: path, ".damaged-", a number no file there has yet), and puts
// the changes of good in its place, as SavePending does. The file itself
// is never removed: until its copy is made, it stays where it was. 0, or
// why not; the file is then as it was.
int SetAside(const std::string& path, const Damage& damage, const std::vector<Pending>& good,
             std::string& aside);

// Replaces path with the changes of list, atomically and durably, as the
// data file is saved: a crash at any instant leaves the old list or the
// new one. An empty list removes the file. EFBIG for more than kMostKept
// changes: nothing is written that would not be read back.
int SavePending(const std::string& path, const std::vector<Pending>& list);

// The file's lock, held by whoever reads and rewrites it, so that two
// copies of the program at one counter take turns; waits for it up to a
// few seconds (with wait). 0 and the lock in h, or why not (EWOULDBLOCK:
// still held; kNotPrivate: a lock file that is not the user's own).
int LockPending(const std::string& path, intptr_t& h, bool wait = true);
void UnlockPending(intptr_t h);

// Removes from the state folder the new files of saves that a crash cut
// short (pending-<inventory>.tmp), each under its file's lock, for the
// inventories whose lock no copy of the program holds; nothing else. The
// number removed.
size_t RemoveLeftoverSaves();
