// What the database mode needs from the system it runs on, beside the
// files of disk.h: random bytes for the ids of changes, the machine's
// name, the user's folder for the program's own state, and a call that
// may block for ever run where it cannot hold the program up.
#pragma once

#include <cstddef>
#include <string>

// Fills out with n bytes from the system's random source, which is good
// for ids no other counter will ever make. False when the system gives
// none.
bool RandomBytes(unsigned char* out, size_t n);

// The machine's name, as UTF-8; empty when the system does not tell.
std::string HostName();

// The folder where the program keeps what it must not lose between runs
// (the changes not yet sent): $XDG_STATE_HOME/prokat, else
// ~/.local/state/prokat; %LOCALAPPDATA%\prokat on Windows. With make, it
// is made, with the folders above it, when missing, readable by this user
// alone. 0, or the errno value of the step that failed.
int StateFolder(std::string& folder, bool make);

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

// Runs fn(arg) apart from the program's one thread of work, and waits
// for it at most ms milliseconds: 1 when it ended in that time, 0 when it
// goes on alone (arg must then stay valid until it ends), -1 when it
// could not be started at all.
int RunFor(void (*fn)(void*), void* arg, int ms);

// Sleeps ms milliseconds.
void Pause(int ms);

// Waits up to ms milliseconds until the socket has something to read (or
// is closed), or, with write, takes more to send. 1 when it has, 0 when
// the time ran out, -1 on an error.
int AwaitSocket(int socket, int ms, bool write = false);
