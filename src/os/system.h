// What the program needs from the system it runs on, beside the
// terminal (os/terminal.h): files and folders, locks, the user's state
// folder, threads, sockets, random bytes, memory for the record list, and
// the database client library. One source a system implements it
// (system_posix.cpp, system_windows.cpp); nothing above it differs
// between the systems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// ----------------------------------------------------------------------
// What the data file needs from the system: files by name, opened,
// read, written, flushed to disk, renamed over one another and removed,
// and the lock that keeps a second copy of the program out. The data
// file's own algorithm is written once over these.
//
// Every function that can fail returns 0 or an errno value, as Reason()
// words it for the operator. A call interrupted by a signal is retried
// inside, never reported.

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
// of the state folder, below), this user alone, whatever the umask, and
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
int RenameOver(const std::string& from, const std::string& to);

// ENOENT when nothing is there.
int Remove(const std::string& path);

// Closes h, a file CreateNew made at temp and that is written whole, and
// puts it in the place of path (RenameOver), in the order the system needs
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
// system's errors, and worded by NotPrivate (below), not by Reason().
inline constexpr int kNotPrivate = 0x40000;

// The file a save replaces: path itself, or the end of its chain of
// symbolic links, so that a link stays a link. A link that cannot be
// read is an error, not a plain file.
int Resolve(const std::string& path, std::string& target);

// What a save keeps of the file it replaces. The fields are the
// system's own; only WriteMeta reads them.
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
int ReadMeta(const std::string& path, Meta& m);

// Gives the new file h what m says of the old one, as far as the system
// lets this program: an owner it may not give the file to is not kept,
// and that is no error.
int WriteMeta(Handle h, const Meta& m);

// Whether the open file is this user's alone: 0, or kNotPrivate with its
// owner and mode in m. Always 0 on Windows, whose user folders are
// private by their rights (see StateFolder, below).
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

// ----------------------------------------------------------------------
// What the database mode needs from the system it runs on, beside the
// files above: random bytes for the ids of changes, the machine's
// name, the user's folder for the program's own state, and a call that
// may block for ever run where it cannot hold the program up.

// Fills out with n bytes from the system's random source, which is good
// for ids no other counter will ever make. False when the system gives
// none.
bool RandomBytes(unsigned char* out, size_t n);

// The machine's name, as UTF-8; empty when the system does not tell.
std::string HostName();

// The folder where the program keeps what it must not lose between runs
// (the changes not yet sent): $XDG_STATE_HOME/prokat, else
// ~/.local/state/prokat; %LOCALAPPDATA%\prokat on Windows. With make, it
// is made, with the folders above it, when missing, for this user alone
// (0700, whatever the umask). 0, or the errno value of the step that
// failed.
//
// Where it is there, it must be this user's own, since what is kept in it
// is sent to the server in their name: owned by them, and no one else may
// write in it, nor in a folder above it that could have it swapped (one
// of another user's that is not root's, or one that others may write
// without the sticky bit that keeps their hands off its entries). Else
// kNotPrivate, and words (when asked for) that name the path and its
// owner or mode. On Windows the folder is in the user's profile, which
// is theirs by its rights: it is not checked.
int StateFolder(std::string& folder, bool make, std::string* words = nullptr);

// The words for a file or folder of the state folder that is not this
// user's own, with the owner and mode that Private or StateFolder found,
// in Russian: "папка … принадлежит другому пользователю (nobody)", or
// "в файл … могут писать другие пользователи (права 0666)".
std::string NotPrivate(const std::string& path, const Meta& m, bool folder);

// The names of the entries of folder, "." and ".." left out. 0, or why
// they cannot be had.
int FolderNames(const std::string& folder, std::vector<std::string>& names);

// The files libpq reads a connection service's settings from, as UTF-8
// names: the user's (PGSERVICEFILE, else .pg_service.conf in the home
// folder, or in %APPDATA%\postgresql on Windows), and the system's, read
// for a service the user's lacks (pg_service.conf in PGSYSCONFDIR, else
// where Debian's libpq keeps it; none on Windows without PGSYSCONFDIR).
// Empty when there is no such file to name.
std::string UserServiceFile();
std::string SystemServiceFile();

// The user's own files of libpq where nothing names others: the password
// file (~/.pgpass; %APPDATA%\postgresql\pgpass.conf on Windows) and the
// root certificate a server's is checked against (~/.postgresql/root.crt;
// %APPDATA%\postgresql\root.crt). Empty when there is no home folder.
std::string UserPasswordFile();
std::string UserRootCertificate();

// Whether libpq would pass over path as a password file for its mode: a
// file that is not a regular one, or that the group or others may read
// or write (POSIX; Windows checks nothing). False when there is no such
// file.
bool IgnoredForItsMode(const std::string& path);

// Runs fn(arg) apart from the program's one thread of work, on a thread
// that takes no signals (they are the main thread's, which must wake for
// them), and waits for it at most ms milliseconds: 1 when it ended in
// that time, 0 when it goes on alone (arg must then stay valid until it
// ends), -1 when it could not be started at all.
int RunFor(void (*fn)(void*), void* arg, int ms);

// Sleeps ms milliseconds.
void Pause(int ms);

// Waits up to ms milliseconds until the socket has something to read (or
// is closed), or, with write, takes more to send. 1 when it has, 0 when
// the time ran out, -1 on an error.
int AwaitSocket(int socket, int ms, bool write = false);

// ----------------------------------------------------------------------
// Memory for the record list, straight from the system: what differs
// between POSIX and Windows in getting it.

// Blocks of this size or more are aligned to it and offered to the
// system for huge pages, so that a list of a million records costs a few
// dozen page faults instead of tens of thousands.
inline constexpr size_t kHugePage = size_t{2} << 20;

// A block of at least bytes (rounded up to whole pages, or to whole huge
// pages from kHugePage on; bytes is set to what it holds), or nullptr
// when the system refuses it. The program does not zero-fill it: its
// records are read or copied into it before they count.
void* Obtain(size_t& bytes);

// Gives back a block from Obtain, with the size Obtain set.
void GiveBack(void* block, size_t bytes);

// Makes block (of bytes, as Obtain set them; null and 0 for none) hold at
// least want bytes, its first keep bytes carried over into a new block when
// it moves. False, and block as it was, when the system refuses more.
inline bool Grow(void*& block, size_t& bytes, size_t want, size_t keep) {
    if (want <= bytes) return true;
    size_t got = want;
    void* fresh = Obtain(got);
    if (!fresh) return false;
    if (keep) std::memcpy(fresh, block, keep);
    GiveBack(block, bytes);
    block = fresh;
    bytes = got;
    return true;
}

// ----------------------------------------------------------------------
// The system's side of loading libpq (server/libpq_load.h): where the shared
// library is found, how it is opened and its functions taken. One
// source a system implements it.

struct ClientLibrary;

// Finds and opens libpq. Null when it cannot be had: what says in
// Russian which library and where it was looked for, words why, in the
// system's own words.
ClientLibrary* OpenClientLibrary(std::string& what, std::string& words);

// The function called name in it; null, and words why, when it has none.
void (*ClientFunction(ClientLibrary* lib, const char* name, std::string& words))();

// The file it was loaded from, as the operator reads it.
std::string ClientLibraryFile(ClientLibrary* lib);

void CloseClientLibrary(ClientLibrary* lib);

// Whether libpq's texts, its messages and the connection's parameters
// (the user's name), are UTF-8 rather than the terminal's character
// set. On Windows the parameters come from the command line as UTF-8,
// libpq.dll speaks English (its translations are not beside it), and the
// server's words come in UTF-8, as the connection asks.
extern const bool kClientUtf8;
