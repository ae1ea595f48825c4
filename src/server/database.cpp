// The database store: the Store the menu works through, over the change
// protocol (protocol.h), the outbox of kept changes (outbox.h), the
// offline state and its copy (offline.h) and the listing (listing.h); and
// the functions that start it.
#include "server/database.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "os/system.h"
#include "server/ids.h"
#include "server/offline.h"
#include "server/outbox.h"
#include "server/pending.h"
#include "server/pgconn.h"

namespace {

// What one change's sending came to: its verdict; whether the change was
// kept at the counter meanwhile, or why it could not be (keepErr);
// whether its statement went out at least once; and whether the operator
// was told of the tries.
struct Delivery {
    Verdict verdict = Verdict::Lost;
    bool kept = false;
    int keepErr = 0;
    bool sent = false;
    bool told = false;
};

// The store and the state it works with, owned whole, from the program's
// start to its end, and used on the program's thread of work alone; the
// one other thread, which writes the copy of the listing, is the offline
// state's, and the only work it does is that.
class Database final : public Store {
public:
    bool Refresh(Why& why) override;
    bool CanChange(bool again, Why& why) override;
    bool Offline(int64_t& since) override {
        since = offline_.Since();
        return offline_.On();
    }
    Change Add(const Texnika& t, Why& why) override;
    Change Rent(size_t pos, int32_t count, Why& why) override;
    Change Delete(size_t pos, Why& why) override;
    Change Edit(size_t pos, const Texnika& t, Why& why) override;
    bool News(std::string& line) override;

    // The face for starting, as database.h says.
    Protocol& Changes() { return protocol_; }
    Retry& Tries() { return retry_; }
    bool UseInventory(const std::string& inventory, Why& why) { return offline_.UseInventory(inventory, why); }
    bool StartOffline(const std::string& words, int64_t& since, Why& why) {
        return offline_.Start(words, since, why);
    }
    size_t SendKept() { return outbox_.Send(protocol_); }
    bool ReadInventory(Why& why, Progress progress) {
        if (!Reach(why)) return false;
        return ReadAll(why, progress, true);
    }

private:
    bool ReadAll(Why& why, Progress progress, bool unlimited);
    Change Apply(Pending& p, Why& why);
    Change BehindKept(const Pending& p, Why& why);
    Delivery Deliver(const Pending& p, Why& why);
    Change Said(const Pending& p, const Delivery& d, Why& why);

    // What the operator is to be told at the menu, first to last.
    std::vector<std::string> news_;
    // The ids of lst's records, position for position.
    Ids ids_;
    Outbox outbox_{news_};
    Protocol protocol_{[this](const Pending& p) { return outbox_.Keep(p); }};
    ::Offline offline_{ids_, outbox_, news_};
    Retry retry_;
};

// The listing read, in place of lst; on failure lst holds nothing, so
// that no number typed now may name a stale record.
bool Database::ReadAll(Why& why, Progress progress, bool unlimited) {
    bool ok = ReadListing(offline_.Stale(), ids_, why, progress, unlimited);
    if (!ok) lst.count = 0;
    return ok;
}

// The changes kept at the counter are sent first, so that the listing
// shows them made. Tried until the retry time is over, as a change is:
// after a switch-over the primary may take some seconds to be there.
bool Database::Refresh(Why& why) {
    why = {};
    if (offline_.On() && !offline_.TryBack(why)) return offline_.FromCopy(why);
    Attempts attempts(retry_);
    while (attempts.Next()) {
        why = {};
        // A link lost while the kept changes are sent is tried again too.
        bool reached = Reach(why);
        size_t left = 0;
        if (reached) {
            left = SendKept();
            reached = Reach(why);
        }
        // A pooler with no server connection free is not asked again.
        if (!reached && PoolerFull()) {
            attempts.End();
            return false;
        }
        if (reached) {
            bool ok = ReadAll(why, nullptr, false);
            // A server's refusal is final; only a lost link is tried again.
            // A pooler with no server connection free is not asked again.
            if (ok || !Broken() || PoolerFull()) {
                attempts.End();
                // A listing with changes of this counter's still kept
                // would count them twice, once sent.
                if (ok && left == 0) offline_.Remember();
                return ok;
            }
        }
    }
    attempts.End();
    offline_.GoOffline(why, false);
    return offline_.FromCopy(why);
}

bool Database::CanChange(bool again, Why& why) {
    why = {};
    if (!offline_.On() || (again && offline_.TryBack(why))) return true;
    why.text += (why.text.empty() ? "" : "; ") + std::string(kOnlyRentals);
    return false;
}

Change Database::Add(const Texnika& t, Why& why) {
    Pending p;
    p.kind = Kind::Add;
    p.fields = t;
    return Apply(p, why);
}

Change Database::Rent(size_t pos, int32_t count, Why& why) {
    // The server adds, within its own 32-bit range: two counters
    // renting the same appliance at once both count.
    Pending p;
    p.kind = Kind::Rent;
    p.record = ids_[pos];
    p.count = count;
    p.fields = lst[pos];
    // Without the server, the copy's count with this counter's own
    // rentals is what the sum is checked against.
    int64_t sum = int64_t{lst[pos].CountRent} + count;
    if (offline_.On() && (sum > INT32_MAX || sum < INT32_MIN)) return Change::Overflow;
    Change c = Apply(p, why);
    offline_.Rented(c == Change::Saved, pos, sum);
    return c;
}

Change Database::Delete(size_t pos, Why& why) {
    Pending p;
    p.kind = Kind::Delete;
    p.record = ids_[pos];
    p.fields = lst[pos];
    return Apply(p, why);
}

Change Database::Edit(size_t pos, const Texnika& t, Why& why) {
    Pending p;
    p.kind = Kind::Edit;
    p.record = ids_[pos];
    p.fields = t;
    p.hasListed = true;
    p.listed = lst[pos];
    return Apply(p, why);
}

bool Database::News(std::string& line) {
    if (news_.empty()) return false;
    line = news_.front();
    news_.erase(news_.begin());
    return true;
}

// A new change, given its id, sent or kept; what came of it, for the
// operator.
Change Database::Apply(Pending& p, Why& why) {
    if (!NewId(p.id)) {
        why.text = "система не дала случайных чисел для кода изменения";
        return Change::Failed;
    }
    // The command tried the server already (Refresh, CanChange).
    if (offline_.On()) return offline_.KeepOffline(p, why);
    // Changes kept earlier go first: while some are left, the server
    // cannot be reached, or another copy at the counter is sending them,
    // and this one waits behind them.
    if (SendKept() > 0) return BehindKept(p, why);
    Delivery d = Deliver(p, why);
    return Said(p, d, why);
}

// A new change while changes kept earlier are left: kept behind them.
Change Database::BehindKept(const Pending& p, Why& why) {
    if (Broken()) {
        why.text = "нет связи с сервером базы данных (" + Server() + ")";
        offline_.GoOffline(why, true);
        return offline_.KeepOffline(p, why);
    }
    const char* elsewhere = "изменения, сохранённые на этом рабочем месте раньше, передаёт другая копия программы";
    if (int err = outbox_.Keep(p)) {
        // Their file is that copy's still: this change waits for nothing.
        if (err == EWOULDBLOCK && outbox_.SendingElsewhere())
            why.text = elsewhere;
        else if (err == kNotPrivate)
            why.text = outbox_.KeepFailed(err);
        else
            why.err = err;
        return Change::Failed;
    }
    if (outbox_.SendingElsewhere())
        why.text = elsewhere;
    else
        why.text = "изменения, сохранённые на этом рабочем месте раньше, ещё не переданы на сервер" +
                   (outbox_.Unsent().empty() ? std::string() : " (" + outbox_.Unsent() + ")");
    return Change::Pending;
}

// Sends p until the server answers for it, or the retry time is over.
// From its first lost answer on, p is kept at the counter, so that it
// outlives the program: a rental also where it never went out, since a
// rental is kept without the server anyway; another change only where it
// went out, since it might have been made.
Delivery Database::Deliver(const Pending& p, Why& why) {
    Delivery d;
    Attempts attempts(retry_);
    while (attempts.Next()) {
        Tried t = protocol_.SendOnce(p, why);
        Verdict o = t.verdict;
        d.kept = d.kept || t.kept;
        // Not sent this time; nothing made only where no earlier try
        // of it may have been.
        if (o == Verdict::NotSent) {
            t.sent = false;
            o = attempts.Number() == 1 ? Verdict::Refused : Verdict::Lost;
        }
        d.sent = d.sent || t.sent;
        if (o != Verdict::Lost) {
            attempts.End();
            d.told = attempts.Told();
            // One of an answer not understood stays kept, to be sent
            // again, where the journal tells what came of it.
            if (o == Verdict::Strange && !d.kept && !d.keepErr) {
                d.keepErr = outbox_.Keep(p);
                d.kept = d.keepErr == 0;
            }
            if (d.kept && o != Verdict::Strange) outbox_.Forget(p);
            d.verdict = o;
            return d;
        }
        if (!d.kept && !d.keepErr && (d.sent || p.kind == Kind::Rent)) {
            d.keepErr = outbox_.Keep(p);
            d.kept = d.keepErr == 0;
        }
    }
    attempts.End();
    d.told = attempts.Told();
    d.verdict = Verdict::Lost;
    return d;
}

// What a delivery came to, for the operator; a lost one takes the
// counter offline.
Change Database::Said(const Pending& p, const Delivery& d, Why& why) {
    switch (d.verdict) {
    case Verdict::Made:
    case Verdict::MadeBefore:
        why = {};
        // After the lines that said it was being tried, what came of it.
        if (d.told) why.text = "связь с сервером базы данных прерывалась при сохранении, но изменение записано";
        return Change::Saved;
    case Verdict::Gone: return Change::Gone;
    case Verdict::Overflow: return Change::Overflow;
    case Verdict::NotSent:
    case Verdict::Duplicate:  // confirmed neither way: not left so by SendOnce
    case Verdict::Refused: return Change::Failed;
    case Verdict::Strange:
        if (d.kept) return Change::Pending;
        return Change::Unknown;
    case Verdict::Lost: break;
    }
    offline_.GoOffline(why, true);
    if (d.kept) return Change::Pending;
    if (!d.sent) {
        // A rental not sent is refused for its keeping's sake alone.
        if (p.kind == Kind::Rent && d.keepErr == kNotPrivate)
            why.text += "; изменение не удалось сохранить на этом рабочем месте для отправки (" +
                        outbox_.KeepFailed(d.keepErr) + ")";
        else
            why.text += std::string("; ") + kOnlyRentals;
        return Change::Failed;
    }
    why.text += "; изменение не удалось сохранить на этом рабочем месте для отправки (" +
                outbox_.KeepFailed(d.keepErr) + ")";
    return Change::Unknown;
}

// The one database store of the program, from its start to its end.
Database database;

}  // namespace

Store* DatabaseStore() { return &database; }

void UseCounter(const std::string& name) { database.Changes().UseCounter(name); }

const std::string& CounterName() { return database.Changes().Counter(); }

void UseRetryTime(int seconds) { database.Tries().UseTime(seconds); }

void OnRetry(Retrying r) { database.Tries().OnRetry(r); }

void OnWaiting(Waiting w) { database.Changes().OnWaiting(w); }

bool UseInventory(const std::string& inventory, Why& why) { return database.UseInventory(inventory, why); }

size_t SendPending() { return database.SendKept(); }

bool ReadInventory(Why& why, Progress progress) { return database.ReadInventory(why, progress); }

bool StartOffline(const std::string& words, int64_t& since, Why& why) {
    return database.StartOffline(words, since, why);
}
