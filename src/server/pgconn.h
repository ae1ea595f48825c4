// The connection to the database server that holds a shared inventory,
// and the tables it keeps there.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <string>

// The program's one connection to the server, and all that is known of
// it, is this file's: made by Connect, made again by Reconnect, given up
// by GiveUp, and asked about by the functions below. Connection() is the
// connection itself, for libpq's own calls, from Connect on; null before.
PGconn* Connection();

// One statement's result, cleared when it goes out of scope; null when
// the statement got no answer (Ask gave it up) or could not be sent.
struct Result {
    PGresult* r;
    explicit Result(PGresult* r = nullptr) : r(r) {}
    ~Result() { PQclear(r); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    // Holds p from now on, the result it held cleared.
    void Reset(PGresult* p) {
        PQclear(r);
        r = p;
    }
    ExecStatusType Status() const { return r ? PQresultStatus(r) : PGRES_FATAL_ERROR; }
    // Its SQLSTATE; empty when it has none.
    std::string State() const {
        const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        return s ? s : "";
    }
};

enum class Connected {
    Ok,
    NeedsPassword,  // the server asks for a password and none was given
    BadString,      // the connection string cannot be parsed: why, libpq's
                    // words, empty where they might quote its password
    Failed,         // why says why, in libpq's words
};

// Connects with the connection string (or URI) conninfo and, when not
// empty, the password. The defaults a counter needs (timeouts for a
// server that does not answer, keepalives, a server that takes writes
// among the hosts the string names, TLS with the server's certificate
// checked where a host is reached over TCP at an address that is not
// loopback) apply only to the keys that neither conninfo, nor its
// service, nor libpq's environment sets; the client encoding is always
// UTF-8. Where nothing else names the application, the server's
// administrator sees the counter's, "prokat: name", in ASCII (Cyrillic
// transliterated). Every later connection (Reconnect) is made with the
// same parameters.
Connected Connect(const std::string& conninfo, const std::string& password, const std::string& counter,
                  std::string& why);

// The server as the connection names it, for messages: host, port,
// database and user, those that are known; never the password. Empty
// when none is (the connection's parameters could not be made out).
std::string Server();

// The password file libpq looked in for the connection (PGPASSFILE,
// passfile=, else ~/.pgpass or %APPDATA%\postgresql\pgpass.conf), where
// there is one to read; empty otherwise.
std::string PasswordFile();

// After a lost connection: connects again with the same parameters, to
// whichever of the string's hosts takes writes now. False, and libpq's
// words in why, when it cannot. With ms, it gives up after about that
// many milliseconds whatever the connection's own time limit, for this
// try alone: a short try, for a counter that works without its server
// meanwhile.
bool Reconnect(std::string& why, int ms = 0);

// Told once a second while the program waits for the server: while a
// connection is being made (Connect, Reconnect), and while an answer is
// waited for (Ask, AwaitInput); no wait blocks longer than that.
void WhileWaiting(std::function<void()> tell);

// A change was refused as read-only (SQLSTATE 25006) on a connection
// that was made to a server that takes writes: the server said it did
// at connect, or a pooler said so for it, from what its server was
// before a switch-over. The connection is given up, and the next one
// made goes on to the next of the string's hosts (the first after the
// last), taken whatever it says of itself; the next change's answer
// tells. After that one, connections are made as the string asks again.
void PassReadOnly();

// What the connection was set to reach, whether it did or not: the
// hosts, ports, database and user (never the password), as one line that
// names the database for what the counter keeps of it.
std::string Target();

// Whether the server was reached and asked for the password, which it
// then did not take: a refusal, where a server that is not there is not
// (nor a pooler that took the password and cannot reach its server).
bool PasswordRefused();

// Of a connection that could not be made: whether a connection pooler
// answered for a server it cannot reach (PgBouncer's words); whether the
// servers reached are read-only (standbys) where one that takes writes
// was wanted; and, where TLS was required and the server offered none or
// a certificate that does not verify, that in Russian, naming sslmode
// (empty otherwise).
bool PoolerAlone();
bool ReadOnlyAlone();
std::string TlsRefusal();

// The password file that libpq would have passed over for its mode
// (group or others may read it), which the connection did not read;
// empty when none was.
std::string IgnoredPasswordFile();

// Whether the connection broke (the last statement's failure was the
// connection's, not the statement's), or was given up by Ask.
bool Broken();

// Sends sql, the program's own text, with n text parameters (what is
// typed goes there, never into sql), and waits for its answer, giving up
// when the server has sent nothing for ms milliseconds: the statement is
// then cancelled on the server (with cancel), as far as it can be reached
// in a few seconds, the connection counts as broken, and the result is
// null. A connection that breaks gives the server's last words where it
// said any (its shutdown's), else null too. A multi-statement sql (n = 0) gives the last statement's result;
// rows of a COPY are left to the caller, which sees its PGRES_COPY_OUT
// first.
PGresult* Ask(const char* sql, int n, const char* const* values, int ms, bool cancel = true);

// Waits up to ms milliseconds for more of the answer, and takes it in.
// False when none came (the statement is then given up, as Ask does) or
// the connection broke. Where patience is set, a silence is first put to
// it: while it answers true, the wait goes on, another ms at a time.
bool AwaitInput(int ms, bool cancel = true);

// Asked by AwaitInput (and so by Ask) when the server has said nothing
// for the statement's time: true to wait on, false to give it up. Null:
// given up.
using Patience = std::function<bool()>;
void SetPatience(Patience p);

// Whether the server process of the connection is at work on a statement
// (its commit waiting for a standby, say, or the statement for a lock):
// asked on a connection of its own, made with the same parameters for
// that alone and closed at once, given up after about ms. Yes, with what
// it waits for in waits (pg_stat_activity's wait_event_type, a colon, its
// wait_event; empty when it waits for nothing); No, where the server the
// parameters reach has no such process at work (it ended, or they reach
// another server now, or a pooler stands between); Unknown, where that
// server cannot be asked.
enum class AtWork { Yes, No, Unknown };
AtWork Working(int ms, std::string& waits);

// Gives the connection up: the statement under way is cancelled on the
// server (with cancel) as far as it can be reached in a few seconds, and
// the next statement connects again.
void GiveUp(bool cancel = true);

// Whether the server's commits wait for a synchronous standby: a change
// given up is then not cancelled, since PostgreSQL keeps a commit whose
// wait is cancelled on the primary alone; left to end by itself, it is
// made or not, and the same change sent again finds which. Read with the
// tables (schema.h), and again on each connection made (protocol.h).
bool CommitsWaitForStandby();
void SetCommitsWaitForStandby(bool waits);

// The server's words for a failed result, on one line: its primary
// message, or libpq's when there is no result.
std::string ServerWords(const PGresult* r);

// Russian words for a failed statement's cause, from its SQLSTATE, then
// the server's own words.
std::string Failure(const PGresult* r);

// Whether r is a connection pooler's refusal to hold the statement any
// longer while no server connection came free for it (PgBouncer's
// query_wait_timeout, after which it closes the connection): the
// statement never reached a server, so nothing of it was made.
bool NeverSent(const PGresult* r);

// Whether the last failure that Failure put into words was NeverSent's,
// on the connection as it is: cleared when it is made again.
bool PoolerFull();

// Runs sql, which is the program's own text: nothing typed or read from a
// file is ever part of it (such values go to PQexecParams, apart from the
// statement), giving up as Ask does after 40 s of silence. True when its
// result has the status ok; otherwise why gets Failure's words. The
// result is kept in keep when asked and ok, else cleared.
bool Run(const char* sql, ExecStatusType ok, std::string& why, Result* keep = nullptr);

// Ends the open transaction with nothing of it kept, where the
// connection still stands to say so.
void Abandon();
