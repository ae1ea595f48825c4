// The inventory that several counters share on a database server: every
// listing is read from the server, and every change is one statement
// there, on the records as the listing on the screen showed them, with
// its row in the journal and its own id, so that the same change sent
// again is applied once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "records/store.h"
#include "server/listing.h"
#include "server/protocol.h"
#include "server/tries.h"

// The store over the connection of pgconn.h, once connected and the
// tables made sure of (schema.h): the menu's face of it. The functions
// below are the face for starting it.
Store* DatabaseStore();

// How the database store works, set before its first use: the counter's
// name for the journal, as UTF-8; the seconds it keeps trying to reach
// the server for one command before the change is kept at the counter;
// and the inventory's id (Schema), whose changes not yet sent it reads
// from the state folder. False, and why, when that file cannot be read.
void UseCounter(const std::string& name);
void UseRetryTime(int seconds);
bool UseInventory(const std::string& inventory, Why& why);

// Told of the tries of each command, as tries.h says.
void OnRetry(Retrying r);

// Told while a command waits for the server's answer to a change that its
// server process is still at work on, as protocol.h says.
void OnWaiting(Waiting w);

// Where the server cannot be reached at start-up (libpq's words): the
// store works without it, from the copy of the last listing kept at the
// counter for the database the connection names (cache.h), and its
// changes not yet sent, until a command reaches the server again. True,
// and since when the copy was read; false when there is none, or, with
// why, when it cannot be used (damaged, another database's, another copy
// of the program at the counter working without the server already).
bool StartOffline(const std::string& words, int64_t& since, Why& why);

// Sends the changes kept at the counter, first to last, each once, as
// far as the server can be reached; what came of them is told as News.
// The number of them still kept.
size_t SendPending();

// Makes lst the whole inventory in its order, in one snapshot, as a
// listing does, and tells progress (when given) as the rows come. False,
// and why, when it cannot be had; lst is then empty.
bool ReadInventory(Why& why, Progress progress);

// The counter's name, as UseCounter set it.
const std::string& CounterName();
