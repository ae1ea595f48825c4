// The POSIX side: the program is linked with libpq, which the system's
// package manager installs with it, so it is always there.
#include "records/libpq_load.h"

int LoadClient(std::string&) { return 0; }

// libpq translates its messages into the locale's language and character
// set, and the connection string is in the terminal's.
const bool kClientUtf8 = false;
