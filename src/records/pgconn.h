// The connection to the database server that holds a shared inventory,
// and the tables it keeps there.
#pragma once

#include <libpq-fe.h>

#include <string>

// The one connection, from Connect on; null before.
extern PGconn* db;

enum class Connected {
    Ok,
    NeedsPassword,  // the server asks for a password and none was given
    Failed,         // why says why, in libpq's words
};

// Connects with the connection string (or URI) conninfo and, when not
// empty, the password. The defaults a counter needs (timeouts for a
// server that does not answer, keepalives) come first, so that conninfo
// can set its own; the client encoding is always UTF-8.
Connected Connect(const std::string& conninfo, const std::string& password, std::string& why);

// The server as the connection names it, for messages: host, port,
// database and user; never the password.
std::string Server();

// After a lost connection: connects again with the same parameters.
// False, and libpq's words in why, when it cannot.
bool Reconnect(std::string& why);

// Whether the connection broke (the last statement's failure was the
// connection's, not the statement's).
bool Broken();

// The server's words for a failed result, on one line: its primary
// message, or libpq's when there is no result.
std::string ServerWords(const PGresult* r);

// Russian words for a failed statement's cause, from its SQLSTATE, then
// the server's own words.
std::string Failure(const PGresult* r);

// Runs sql, which is the program's own text: nothing typed or read from a
// file is ever part of it (such values go to PQexecParams, apart from the
// statement). True when its result has the status ok; otherwise why gets
// Failure's words. The result is kept in keep when asked, else cleared.
bool Run(const char* sql, ExecStatusType ok, std::string& why, PGresult** keep = nullptr);

// Ends the open transaction with nothing of it kept, where the
// connection still stands to say so.
void Abandon();
