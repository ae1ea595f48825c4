// The listing: the whole inventory read from the server into lst and its
// ids, in one snapshot and one flight.
#pragma once

#include <cstddef>
#include <string>

#include "records/store.h"
#include "server/ids.h"

// Told now and then how far a bulk read or write has got: the records
// done so far, of total (0 when that is not known beforehand).
using Progress = void (*)(size_t done, size_t total);

// The listing's statements: the span of ids (for the room) and the rows,
// from one snapshot; with unlimited, without the statement time limit a
// command's listing has.
std::string ListingSql(bool unlimited);

// Proof that no copy of the listing is being written apart (offline.h):
// the thread that writes it reads lst and ids, so what fills them takes
// one, and only the offline state, which owns that thread, makes one.
class Quiet;

// Reads the listing once, on the connection as it is, into lst and ids,
// telling progress (when given) as the rows come. False and why when it
// cannot be had.
bool ReadListing(const Quiet& quiet, Ids& ids, Why& why, Progress progress, bool unlimited);
