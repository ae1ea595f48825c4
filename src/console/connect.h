// Start-up on a database server: the connection, the password when the
// server asks for one, and the inventory's tables.
#pragma once

#include "console/options.h"

// Connects to the database o names and makes the database's store the
// program's. -1 when the program goes on to its menu; otherwise it has
// said why it cannot, or done what o asked (--import, --export), and this
// is its exit status.
int StartDatabase(const Options& o);
