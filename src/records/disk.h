// What the data file needs from the system: files by name, opened,
// read, written, flushed to disk, renamed over one another and removed,
// and the lock that keeps a second copy of the program out. The data
// file's own algorithm is written once over these.
//
// Every function that can fail returns 0 or an errno value, as Reason()
// words it for the operator. A call interrupted by a signal is retried
// inside, never reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Errors that have no errno value (Windows' GetLastError codes) are
// kSystemError plus the system's own code.
inline constexpr int kSystemError = 0x10000;

// The error a write gets when the user's disk quota is used up; the
// systems spell it differently, and Windows has no errno value for it.
extern const int kQuotaExceeded;

// The system's own description of one of these errors, in the console's
// character set (code page 866 on Windows).
const char* ErrorText(int err);

// An open file: a descriptor, or the bits of a system handle. kNoFile
// when there is none.
using Handle = intptr_t;
inline constexpr Handle kNoFile = -1;

// Opens an existing file for reading, without waiting for a writer (a
// named pipe in its place must not hang start-up), and gives its size.
// A folder is EISDIR, anything else that is not a regular file EINVAL,
// and such a thing is not opened at all (a device may act on an open);
// on failure h is kNoFile.
int OpenRead(const std::string& path, Handle& h, uint64_t& size);

// Creates a new file for writing; EEXIST when anything is in its place
// already, a link included (it is not followed). This user can read and
// write the new file whatever the system's default for new files says:
// a file the program makes is one it can save over. With own (the files
// of the state folder, host.h), this user alone, whatever the umask, and
// the file is held as being written until PutInPlace or Close, so that
// RemoveLeftover leaves it alone.
int CreateNew(const std::string& path, Handle& h, bool own = false);

// Reads until buf is full or the file ends; got is what was read.
int ReadAll(Handle h, char* buf, size_t size, size_t& got);

int WriteAll(Handle h, const char* buf, size_t size);

// Makes what was written to the file durable.
int Flush(Handle h);

int Close(Handle h);

// Puts the file from in the place of to, in one step: whoever opens to
// finds the old file or the new one, whole.
int Replace(const std::string& from, const std::string& to);

// ENOENT when nothing is there.
int Remove(const std::string& path);

// Closes h, a file CreateNew made at temp and that is written whole, and
// puts it in the place of path (Replace), in the order the system needs
// for a file held as being written: 0, or why not (temp is then left).
int PutInPlace(Handle h, const std::string& temp, const std::string& path);

// Removes path where it is a file that a program left behind as it was
// being written and then ended (CreateNew with own): EBUSY while one
// still writes it, EINVAL for anything but a regular file (a link is not
// followed), kNotPrivate for a file of another user's.
int RemoveLeftover(const std::string& path);

// Puts the file from at to, where nothing is yet: EEXIST when something
// is there, which stays as it was.
int MoveAside(const std::string& from, const std::string& to);

// The error of a file or folder at the counter that is not this user's
// own (owned by another, or one that others may write): beyond the
// system's errors, and worded by host.h's NotPrivate, not by Reason().
inline constexpr int kNotPrivate = 0x40000;

// The file a save replaces: path itself, or the end of its chain of
// symbolic links, so that a link stays a link. A link that cannot be
// read is an error, not a plain file.
int Resolve(const std::string& path, std::string& target);

// What a save keeps of the file it replaces. The fields are the
// system's own; only Keep reads them.
struct Meta {
    bool exists = false;
    bool readOnly = false;  // no one may write it, whoever this program runs as
    uint32_t mode = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
};

// Fills m for the file at path; a missing file is no error. A file that
// is there but that this program may not replace (no write permission
// for it, a file the system keeps from changes, one in a shared folder
// that only its owner may replace) gives that error.
int Look(const std::string& path, Meta& m);

// Gives the new file h what m says of the old one, as far as the system
// lets this program: an owner it may not give the file to is not kept,
// and that is no error.
int Keep(Handle h, const Meta& m);

// Whether the open file is this user's alone: 0, or kNotPrivate with its
// owner and mode in m. Always 0 on Windows, whose user folders are
// private by their rights (see host.h).
int Private(Handle h, Meta& m);

// Whether this program may make new files in folder and replace the
// files there, as far as the system tells without writing anything:
// ENOENT when there is no such folder, ENOTDIR when it is not a folder,
// else why not (no permission, a read-only file system, a folder the
// system keeps from changes or lets only grow).
int CanWriteIn(const std::string& folder);

// Opens (or creates) the lock file and takes its exclusive lock without
// waiting; EWOULDBLOCK when another process holds it. The lock file must
// be a regular file: no link is followed (a link could have the lock
// created anywhere) and a pipe is not waited on; a folder in its place
// is EISDIR, anything else EINVAL, and neither is opened. The lock stays with h until the process ends, however
// it ends. With own (the state folder's locks), the file is made for this
// user alone, and one there already that is not this user's own is
// kNotPrivate.
int LockFile(const std::string& path, Handle& h, bool own = false);

// Makes the replacement of file durable, where the system needs a step
// of its own for that. Best effort: the file is in place either way.
void SyncFolderOf(const std::string& file);

// Whether a list of that many bytes can be held in memory at all.
bool Fits(uint64_t bytes);
