// The database client library, libpq, made ready before the first call
// into it. Where the system has it as a shared library of its own
// (POSIX), the program is linked with it; on Windows the program stays
// one file that needs no DLL of its own, and libpq.dll is loaded only
// when a database is named.
#pragma once

#include <string>

// Makes libpq's functions ready for the program's calls. 0 when they
// are; otherwise an error of the system (as ErrorText words it), and what
// says in Russian which library could not be had and where it was
// looked for.
int LoadClient(std::string& what);

// Whether libpq's texts, its messages and the connection's parameters
// (the user's name), are UTF-8 rather than the terminal's character
// set. On Windows the parameters come from the command line as UTF-8,
// libpq.dll speaks English (its translations are not beside it), and the
// server's words come in UTF-8, as the connection asks.
extern const bool kClientUtf8;
