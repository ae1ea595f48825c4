// What the database mode needs from the system it runs on, beside the
// files of disk.h: random bytes for the ids of changes, the machine's
// name, the user's folder for the program's own state, and a call that
// may block for ever run where it cannot hold the program up.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "records/disk.h"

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
