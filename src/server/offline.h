// The offline state of a counter: whether it works without its server,
// the copy of the last listing kept at the counter to work from
// meanwhile (cache.h), written apart from the thread of work, and the
// lock that lets one copy of the program at a counter work so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/system.h"
#include "records/store.h"
#include "server/cache.h"
#include "server/ids.h"
#include "server/outbox.h"
#include "server/pending.h"

// Made by the offline state alone, once the copy under way is written
// (see listing.h).
class Quiet {
    friend class Offline;
    Quiet() = default;
};

// What the counter says of the work it cannot do without the server.
extern const char* const kOnlyRentals;

class Offline {
public:
    // The listing is lst and ids; the kept changes, outbox's; what the
    // operator is to be told goes to news.
    Offline(Ids& ids, Outbox& outbox, std::vector<std::string>& news) : ids_(ids), outbox_(outbox), news_(news) {}
    Offline(const Offline&) = delete;
    Offline& operator=(const Offline&) = delete;

    // Takes the state folder's files of the inventory with that id for the
    // database the connection names: the copy's, and the kept changes'
    // (Outbox::Open). False, and why, when the kept changes cannot be read.
    bool UseInventory(const std::string& inventory, Why& why);

    // Where the server cannot be reached at start-up (libpq's words):
    // from the copy, as StartOffline of database.h says.
    bool Start(const std::string& words, int64_t& since, Why& why);

    // Whether the counter works without the server, and since when the
    // copy it works from was read (0: none).
    bool On() const { return on_; }
    int64_t Since() const { return listedAt_; }

    // From now on the counter works without the server, which it could
    // not reach for why: said once, under the menu, where the command did
    // not say it (told).
    void GoOffline(const Why& why, bool told);
    // A short try of the server, after a command that could not reach
    // it. True once it is there again, its tables checked where they were
    // not yet, and the copy's lock given back; false, and why, otherwise.
    bool TryBack(Why& why);
    // A change while the server cannot be reached: a rental is kept at
    // the counter, to be sent later; anything else is refused.
    Change KeepOffline(const Pending& p, Why& why);

    // Makes lst the copy, with this counter's rentals not yet sent
    // counted in. False, and why after the words on the lost server, when
    // there is no copy it can use.
    bool FromCopy(Why& why);
    // Keeps the listing just read as the copy, written apart while the
    // operator reads the listing; a failure is told once.
    void Remember();
    // lst and ids are to change: the copy under way is written first, and
    // lst is no longer the copy's.
    Quiet Stale();
    // After a rental of the record at pos (saved: made on the server), to
    // sum in all: the copy counts it too, should the link go down before
    // the next listing.
    void Rented(bool saved, size_t pos, int64_t sum);
    // Waits until the copy under way, if any, is written, and tells once
    // what stopped it.
    Quiet CopyWritten();

private:
    // The copy being written apart from the program's thread of work,
    // from lst and ids as they are: they are changed only here, after
    // CopyWritten, and by ReadListing, which takes its Quiet.
    struct Writing;
    static void WriteCopy(void* w);

    int HoldOffline();
    std::string Unusable(Cached c, int err) const;
    bool Find(int64_t record, size_t& pos) const;
    // The copy's file; none once the state folder is not trusted.
    const std::string& CachePath() const;

    Ids& ids_;
    Outbox& outbox_;
    std::vector<std::string>& news_;
    // The last try to reach the server failed (on_); lst is then the copy,
    // read from the server at listedAt_ (0: lst is not that copy). Its
    // file is cachePath_, for the database that target_ names.
    bool on_ = false;
    int64_t listedAt_ = 0;
    std::string target_;
    std::string cachePath_;
    int cacheErr_ = 0;         // why the copy could not be written last time, told once
    bool remembered_ = false;  // the copy is lst as the last listing read it
    // Held while this copy works without the server: a second copy at the
    // counter then takes no rentals of its own.
    Handle lock_ = kNoFile;
    // Whether the tables were checked on this server: not when the program
    // started without it.
    bool looked_ = true;
    Writing* writing_ = nullptr;
};
