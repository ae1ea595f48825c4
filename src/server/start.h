// Starting the database mode: the client library loaded, the connection
// made (with a password asked for where the server wants one), the
// tables made sure of, the counter's kept changes read and sent, or the
// copy of the last listing taken where the server cannot be reached.
// The screens ask and show through the hooks, and word what happened
// from the value Start returns; nothing here writes to the terminal.
#pragma once

#include <string>
#include <vector>

#include "records/store.h"
#include "server/database.h"
#include "server/rights.h"

// What the program starts on the server for: the menu, or one of the
// commands that need the server and end (--import and --export, --report,
// --grant).
enum class Purpose { Menu, Transfer, Report, Grant };

// The start's settings, from the command line and the environment.
struct StartSettings {
    std::string conninfo;  // the connection string or URI, as given
    std::string counter;   // the counter's name as UTF-8; empty for the computer's
    int retry = 60;        // seconds a command keeps trying the server (UseRetryTime)
    Purpose purpose = Purpose::Menu;
    std::string role;      // Grant: the role, as UTF-8
    Rights rights = Rights::Counter;
};

// What the screen is told when the server wants a password that was not
// given: the user it is for, the server as messages name it, and the
// password files libpq passed over for their mode (ignored) or read
// without finding one for this connection (passfile); either may be
// empty. Both file names are in libpq's character set (kClientUtf8).
struct PasswordAsk {
    std::string user;
    std::string server;
    std::string ignored;
    std::string passfile;
};

struct StartHooks {
    Retrying retrying = nullptr;  // see OnRetry
    Waiting waiting = nullptr;    // see OnWaiting
    // Asked once, when the server wants a password: true, and the
    // password, when one was typed; false when none can be asked for or
    // none was typed.
    bool (*password)(const PasswordAsk& ask, std::string& password) = nullptr;
    // Told once the tables are made sure of (all but a report), before
    // anything else is done on them: whether this start made them, and
    // what an upgrade did (SchemaNews), one line each.
    void (*tables)(bool created, const std::vector<std::string>& news) = nullptr;
};

enum class Outcome {
    Ready,            // done what the purpose needs: see Start
    Offline,          // the server not reached: the store works from the copy
    NoClient,         // libpq could not be had: why, and words (the system's)
    BadHostName,      // the computer's name cannot be the counter's: why
    BadString,        // the connection string cannot be parsed: why, libpq's
                      // words, empty where they might quote its password
    NeedsPassword,    // none typed, or none could be asked for: why, libpq's
    NoTls,            // tls, and why (libpq's)
    PasswordRefused,  // why, libpq's
    Unreached,        // the server not reached, and no copy to work from
    NotReady,         // the tables are not ready for work: why
    KeptUnread,       // the changes kept at the counter cannot be read: kept
    NotGranted,       // Grant: the rights not given, or not all (granted): why
};

struct Started {
    Outcome outcome = Outcome::Ready;
    // The server as messages name it (Server of pgconn.h), when the start
    // ended; empty when nothing is known of it.
    std::string server;
    std::string why;
    std::string words;  // NoClient: the system's words, in the terminal's character set
    std::string tls;    // NoTls: in Russian, naming sslmode
    // NeedsPassword: as PasswordAsk's
    std::string ignored, passfile;
    // Unreached: why is libpq's words (in its character set) where
    // clientWords, else Russian ones followed by the server's; readOnly,
    // where only standbys were reached; offline, why the counter cannot
    // go on from its copy (empty where it has none).
    bool clientWords = true;
    bool readOnly = false;
    std::string offline;
    Why kept;  // KeptUnread: the file (text) and its error (err)
    std::vector<std::string> granted;  // Grant: what was granted and revoked
    // Ready for the menu: the tables were made by this start (the
    // inventory is empty), or an upgrade said something (hooks.tables).
    bool created = false;
    bool upgraded = false;
    // Ready for the menu, and Offline: the store the menu works on.
    Store* store = nullptr;
};

// Starts the database mode for s.purpose, telling and asking through the
// hooks. Ready means: for the menu, the store is ready and the changes
// kept at the counter were sent; for a transfer, the tables are ready
// and the kept changes read (not sent); for a report, the connection is
// made; for a grant, the tables are ready and the rights given (granted
// says which). Only the menu goes on from the copy of the last listing
// (Offline) where the server cannot be reached.
Started Start(const StartSettings& s, const StartHooks& hooks);

// Why a counter's name, as UTF-8, cannot be the journal's, in Russian;
// empty when it can: it goes onto the terminals of whoever reads the
// journal, and must be UTF-8 without control characters.
std::string BadCounterName(const std::string& utf8);

// The server the program works with, as messages name it now: see
// Server in pgconn.h.
std::string ServerName();
