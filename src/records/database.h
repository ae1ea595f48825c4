// The inventory that several counters share on a database server: every
// listing is read from the server, and every change is one transaction
// there, on the records as the listing on the screen showed them.
#pragma once

#include <cstddef>
#include <string>

#include "records/store.h"

// The store over the connection of pgconn.h, once connected and the
// tables made sure of.
Store* DatabaseStore();

// Told now and then how far a bulk read or write has got: the records
// done so far, of total (0 when that is not known beforehand).
using Progress = void (*)(size_t done, size_t total);

// Makes lst the whole inventory in its order, in one snapshot, as a
// listing does, and tells progress (when given) as the rows come. False,
// and why, when it cannot be had; lst is then empty.
bool ReadInventory(Why& why, Progress progress);

// Whether the transaction xid, whose COMMIT got no answer, was kept:
// asked of the server once connected again. Saved, Failed, or Unknown
// when even that cannot be learnt; why says so for the last two.
Change Outcome(const std::string& xid, Why& why);
