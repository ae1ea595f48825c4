// The outbox of a counter: the changes kept at the counter until the
// server has answered for them (pending.h's file), and the state folder's
// trust. It alone reads and rewrites the file, always under its lock, so
// that two copies of the program at one counter take turns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/system.h"
#include "records/store.h"
#include "server/pending.h"
#include "server/protocol.h"

class Outbox {
public:
    // news: where what the operator is to be told goes, line by line.
    explicit Outbox(std::vector<std::string>& news) : news_(news) {}

    // Takes the file of the inventory with that id, err being why the
    // state folder could not be had for the copy of the listing already
    // (0 where it could; words say why it is not the user's own). The
    // file is looked at once, under its lock. False, and why, when it
    // cannot be read; true where the program goes on without it.
    bool Open(const std::string& inventory, int err, const std::string& words, Why& why);

    // Keeps p at the end of the kept changes, durably; the state folder
    // is made at the first one. 0, or why not.
    int Keep(const Pending& p);
    // Takes p out of them, once the server has answered for it.
    void Forget(const Pending& p);
    // The kept changes as they are, read without the lock, for counting
    // them into a listing; none where there is no file or it cannot be
    // read.
    std::vector<Pending> Peek() const;

    // Sends the kept changes, first to last, each once, as far as the
    // server can be reached; what came of them is told as news. The
    // number of them still kept.
    size_t Send(Protocol& protocol);
    // Why the last Send left some: another copy at the counter holds
    // their file, or the words of what failed (empty: nothing failed).
    bool SendingElsewhere() const { return sendingElsewhere_; }
    const std::string& Unsent() const { return unsent_; }

    // The file's folder made, and its lock beside it (suffix after the
    // file's name) taken, without waiting, for as long as lock is held.
    // 0, or why not (EWOULDBLOCK: another copy holds it). Nothing, and 0,
    // where there is no file to keep changes in.
    int Hold(const char* suffix, Handle& lock);

    // From now on nothing is read from the state folder or kept there, for
    // the words, which are told once.
    void Distrust(const std::string& words);
    // Why the state folder is not used; empty while it is.
    const std::string& Distrusted() const { return foreign_; }
    // The file's own words for why a change cannot be kept at the counter.
    std::string KeepFailed(int err) const;

    const std::string& Inventory() const { return inventory_; }

private:
    int Locked(intptr_t& lock, bool wait = true);
    int LoadKept(std::vector<Pending>& list);
    template <typename F>
    int Rewrite(F edit);
    std::string Damaged(const Damage& d, const std::string& aside, int err) const;
    bool Tally(const std::vector<Pending>& list, const Settled& done, const Why& why, size_t& sent, size_t& before);
    void TellSent(size_t at, size_t sent, size_t before);

    std::vector<std::string>& news_;
    std::string inventory_;  // empty until Open
    std::string path_;       // its file of kept changes
    // Why the state folder, or a file in it, is not used: it is not the
    // user's own (os/system.h). Nothing is read from it or kept in it then.
    std::string foreign_;
    bool sendingElsewhere_ = false;
    std::string unsent_;
};
