// Where the inventory is kept: the data file of one counter, or a
// database server that several counters share. The commands work through
// this interface and know neither; each change is made whole or not at
// all, and lst always shows what is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "records/texnika.h"

// What became of a change.
enum class Change {
    Saved,     // made and kept; why may say more (made once, after the
               // connection broke and the change was sent again)
    Failed,    // not made, nothing changed: why says why
    Gone,      // the record on the screen was deleted or edited at another
               // counter since the listing: nothing changed
    Overflow,  // the rented count would leave the 32-bit range: nothing changed
    NoMemory,  // no memory for one more record: nothing changed
    Pending,   // the server could not be reached in time: the change is
               // kept at the counter and will be sent, once, later
    Unknown,   // the server could not be reached in time, and the change
               // could not be kept at the counter either (why): whether
               // the server made it is not known
};

// Why an operation failed: an errno value, worded for the operator by
// the console, or else the Russian words and the server's own (UTF-8).
struct Why {
    int err = 0;
    std::string text;
};

struct Store {
    // Makes lst the inventory as it is now, in its order, for a listing
    // the operator then chooses from by position; or, where the store
    // works without its server (Offline), as this counter last received
    // it, with its own changes since counted in. False, and why, when it
    // cannot be had; lst then is empty.
    virtual bool Refresh(Why& why) = 0;
    // Whether changes of every kind can be made now: false, and why,
    // while the store works without its server (after one more short try
    // to reach it, with again); rentals alone are then kept to be sent
    // later. A command that has just listed tried the server for it.
    virtual bool CanChange(bool again, Why& why) = 0;
    // Whether the store works without its server: the last try to reach
    // it failed, and the next command tries again. since: when the
    // listing that Refresh gives then was read from the server; 0 when
    // there is none.
    virtual bool Offline(int64_t& since) = 0;
    // Puts t at the end of the inventory.
    virtual Change Add(const Texnika& t, Why& why) = 0;
    // Adds count to the rented count of the record at pos of the last
    // listing.
    virtual Change Rent(size_t pos, int32_t count, Why& why) = 0;
    // Takes out the record at pos of the last listing.
    virtual Change Delete(size_t pos, Why& why) = 0;
    // Takes out the record at pos of the last listing and puts t at the
    // end, in one step.
    virtual Change Edit(size_t pos, const Texnika& t, Why& why) = 0;
    // What the operator is to be told at the menu beyond each command's
    // own outcome: changes kept at the counter that were sent since, or
    // that could no longer be made. One line (UTF-8) a call; false when
    // there is nothing more.
    virtual bool News(std::string& line) = 0;

protected:
    ~Store() = default;
};

// The store the program works on, chosen at start-up.
extern Store* store;
