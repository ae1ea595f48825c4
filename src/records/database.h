// The inventory that several counters share on a database server: every
// listing is read from the server, and every change is one transaction
// there, on the records as the listing on the screen showed them.
#pragma once

#include "records/store.h"

// The store over the connection of pgconn.h, once connected and the
// tables made sure of.
Store* DatabaseStore();
