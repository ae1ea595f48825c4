// Start-up on a database server, the screen's part: the password prompt,
// the lines shown while a command keeps trying or waits for the server,
// and the words for what the start (server/start.h) came to.
#pragma once

#include "console/options.h"

// Connects to the database o names and makes the database's store the
// program's. -1 when the program goes on to its menu; otherwise it has
// said why it cannot, or done what o asked (--import, --export,
// --report, --grant), and this is its exit status.
int StartDatabase(const Options& o);
