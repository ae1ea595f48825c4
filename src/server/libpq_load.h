// The database client library, libpq, made ready before the first call
// into it. It is loaded only when a database is named, so that the data
// file's mode never loads it nor the libraries it needs: on Windows the
// program stays one file that needs no DLL of its own, and on POSIX it
// starts as fast and as small as it did before it had a database mode.
#pragma once

#include <string>

// kClientUtf8, whether libpq's texts are UTF-8, is the system's (os/system.h).
#include "os/system.h"

// Makes libpq's functions ready for the program's calls. False when it
// cannot: what says in Russian which library could not be had and where
// it was looked for, and words is the system's own reason, in the
// terminal's character set.
bool LoadClient(std::string& what, std::string& words);
