// How a change is sent to the server and what its answer means. Each
// change is one statement, a call of its function on the server
// (schema.cpp), under the change's own id: a change sent again is made
// once. The rules of the transactions are all here: a single change is
// its statement's own transaction; a flight of kept changes is one
// transaction, made whole or not at all; and an answer that says a
// change was not made is confirmed against the journal before it is
// believed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "records/store.h"
#include "server/pending.h"

// How long the server may stay silent in the middle of an answer before
// the statement is given up and sent again: long enough for a busy
// server, short enough that a dead link is noticed in seconds.
inline constexpr int kAnswerMs = 10000;

// How long a command tries to reach the server when the last one could
// not: the counter works on without it meanwhile, and every command
// should not keep the operator waiting.
inline constexpr int kShortTryMs = 3000;

// The words for an answer of a shape the program does not know.
extern const char* const kStrange;

// What came of a change sent, by its answer, confirmed where it says not
// made.
enum class Verdict {
    Made,        // now
    MadeBefore,  // by an earlier send of the same change
    Gone,        // its record is not there any more
    Overflow,    // the rented count would leave the 32-bit range
    Refused,     // the server will not make it: why
    Lost,        // no answer: the link, or the server, is down (why)
    NotSent,     // a connection pooler had no server connection for it in time (why)
    Duplicate,   // its id is in the journal's key: made by another try, it seems (see Confirmed)
    Strange,     // an answer of a shape the program does not know: whether it was made is not known
};

// Why a connection could not be made, in the operator's words.
std::string Unreached();

// Reads again whether the server's commits wait for a synchronous
// standby, on a connection just made: it may reach another server than
// the one the tables were checked on. Where it cannot be told, they are
// taken to wait, since a commit that is not cancelled is the safe side.
// False, and Failure's words, where the connection broke meanwhile (a
// pooler with no server connection for it closes it, say).
bool ReadStandbyFlag(std::string& words);

// Connects again where the connection is broken. False, and why.
bool Reach(Why& why);

// Told while a command waits for the server's answer to a change that its
// server process is still at work on (its commit waits for a synchronous
// standby, or the change for data another connection holds), rather than
// send the change again: the seconds since it was sent, and what it waits
// for, in the operator's words; seconds -1 once the wait is over.
using Waiting = void (*)(int seconds, const std::string& what);

// What one send of a change came to: its verdict; whether its statement
// went out (without it, a change lost was certainly not made); and
// whether the change was kept at the counter while its answer was
// waited for.
struct Tried {
    Verdict verdict = Verdict::Lost;
    bool sent = false;
    bool kept = false;
};

// What came of a flight's changes that are settled, by their position in
// the flight.
using Settled = std::vector<std::pair<size_t, Verdict>>;

// The change protocol of one counter: its name for the journal, and the
// wait for an answer that the server is still at work on. keep keeps a
// change at the counter (0, or why not), for a change whose answer is
// waited for long: it then outlives the program.
class Protocol {
public:
    using Keep = std::function<int(const Pending&)>;
    explicit Protocol(Keep keep) : keep_(std::move(keep)) {}

    void UseCounter(const std::string& name) { counter_ = name; }
    const std::string& Counter() const { return counter_; }
    void OnWaiting(Waiting w) { waiting_ = w; }

    // Sends the change once, as its own transaction, and reads what came
    // of it, confirmed against the journal where it says not made.
    Tried SendOnce(const Pending& p, Why& why);

    // Sends the first n changes of list in one flight, as one
    // transaction: their statements one after another without waiting
    // for answers, then one sync. What came of them goes to out, by
    // position, for those whose verdict is known: all n where the
    // transaction was made (each whose record was gone confirmed so by
    // the journal; one of an answer the program does not understand,
    // Strange, not known). Where one statement failed, the transaction
    // was undone with it: none of the others was made, and the failed
    // one alone is settled, by the journal in a statement of its own
    // (made by another try), or for good (a count out of range, say);
    // the rest are left to be sent again. None, and why, where the
    // answers were lost, or the transaction failed for a passing cause.
    void SendFlight(const std::vector<Pending>& list, size_t n, Settled& out, Why& why);

private:
    // A change under way, or a flight of them: since when it was sent,
    // and whether the operator was told that the program waits for it.
    struct Awaited {
        const Pending* change = nullptr;  // null: a flight of kept changes, kept already
        std::chrono::steady_clock::time_point since;
        std::string what;   // what it waits for, in the operator's words
        bool kept = false;  // kept at the counter while it was waited for
    };

    // A flight's answers as they came: a verdict for each statement that
    // answered, with its words; whether the answers stopped coming, and
    // whether the commit failed after them all.
    struct Answers {
        std::vector<Verdict> got;
        std::vector<std::string> words;
        bool lost = false;
        bool failedAtEnd = false;
    };
    void ReadAnswers(size_t n, Answers& a, Why& why);
    // What the answers settle of the flight's n changes.
    void Settle(const std::vector<Pending>& list, size_t n, const Answers& a, Settled& out, Why& why);

    Verdict Confirmed(const Pending& p, Verdict o, Why& why);
    bool AtWorkOnIt();
    void Await(const Pending* change);
    bool Done();

    Keep keep_;
    std::string counter_;
    Waiting waiting_ = nullptr;
    Awaited awaited_;
};
