// The connection to the database server: made, made again, given up, and each statement asked and answered.
#include "server/pgconn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/system.h"

namespace {

// The one connection of the program and all that is known of it, from
// Connect to the program's end: this file alone reads and changes it,
// on the program's thread of work alone (a cancel given up on runs apart
// with a copy of what it needs).
struct Wire {
    PGconn* conn = nullptr;  // from Connect on; null before
    // The parameters the connection is made with, as Connect built them
    // from the string, its service and the environment, with the
    // program's defaults: every later connection and reset is made with
    // them again (the password typed among them).
    std::vector<std::string> paramKeys, paramValues;
    // What the connection was set to reach (Target), and how many hosts.
    std::string target;
    size_t hostCount = 1;
    // The string's hosts, addresses and ports, as the first connection
    // had them from the string, its service and the environment.
    std::string stringHosts, stringAddresses, stringPorts;
    // The program required TLS (the server is on another machine and
    // nothing set sslmode), and a password file passed over for its mode.
    bool tlsDefault = false;
    std::string ignoredPasswordFile;

    // The words of the last connection that could not be made, where
    // they are more than libpq's own (hosts given up for their time
    // limit).
    std::string connectWords;
    // The last connection was given up for its time limit.
    bool timedOut = false;
    // A connection Ask gave up on: in the middle of a statement, no use
    // until it is made again.
    bool abandoned = false;
    // The silence, in milliseconds, after which it was given up; 0 when
    // it was not for silence.
    int silence = 0;
    // The last failure was a pooler's that had no server connection for it.
    bool poolerFull = false;
    // After a change refused as read-only: the next connection goes to
    // the host after that one (the position in the string's list of hosts
    // that passFrom names) and takes it as it is, since the server's word
    // at connect that it takes writes may be a pooler's, kept from the
    // server's role of before (PgBouncer repeats the first server
    // connection's in_hot_standby to every client); the change's own
    // answer tells.
    bool passing = false;
    size_t passFrom = 0;
    // Whether the server's commits wait for a synchronous standby.
    bool commitsWaitForStandby = false;

    // Told once a second while the program waits for the server
    // (WhileWaiting), and asked when it has been silent (SetPatience).
    std::function<void()> waiting;
    Patience patience;
};

Wire wire;

// What no one should have to set: a server that does not answer is
// given up after seconds, not minutes, and a dead connection is noticed.
// Each applies only where the shop sets nothing of its own for the key:
// not in the connection string, nor in the service it names, nor in
// libpq's environment variable for it (variable; null for a key that
// has none).
const struct {
    const char* key;
    const char* value;
    const char* variable;
} kDefaults[] = {
    {"connect_timeout", "10", "PGCONNECT_TIMEOUT"},
    {"keepalives", "1", nullptr},
    {"keepalives_idle", "30", nullptr},
    {"keepalives_interval", "10", nullptr},
    {"keepalives_count", "3", nullptr},
    // Sent data that a dead server never acknowledges, too.
    {"tcp_user_timeout", "30000", nullptr},
    // Of a primary and its standbys, the one that takes writes: after a
    // switch-over, connecting again finds the new primary.
    {"target_session_attrs", "read-write", "PGTARGETSESSIONATTRS"},
};

// The bytes of a small text file; false when it cannot be read.
bool ReadText(const std::string& path, std::string& text) {
    Handle h = kNoFile;
    uint64_t size = 0;
    if (path.empty() || OpenRead(path, h, size) != 0) return false;
    // A service file is a few lines: anything bigger is not one.
    bool ok = size <= (1u << 20);
    if (ok) {
        text.assign(static_cast<size_t>(size), '\0');
        size_t got = 0;
        ok = ReadAll(h, text.data(), text.size(), got) == 0;
        text.resize(got);
    }
    (void)Close(h);
    return ok;
}

// The keys and values that the group [service] of a service file sets,
// read as libpq reads it: lines trimmed of blanks, "#" comments,
// "key=value". False when the file cannot be read or has no such group.
using Pairs = std::vector<std::pair<std::string, std::string>>;
bool ServiceKeys(const std::string& path, const std::string& service, Pairs& keys) {
    std::string text;
    if (!ReadText(path, text)) return false;
    bool found = false, in = false;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        while (!line.empty() && std::strchr(" \t\r\f\v", line.front())) line.remove_prefix(1);
        while (!line.empty() && std::strchr(" \t\r\f\v", line.back())) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // The group ends at the next one.
            if (in) break;
            in = line.size() == service.size() + 2 && line.substr(1, service.size()) == service &&
                 line.back() == ']';
            found = found || in;
        } else if (in) {
            size_t eq = line.find('=');
            if (eq != std::string_view::npos) keys.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return found;
}

// The value of key where the string or its service sets it (the
// string's first); null where neither does.
const std::string* Given(const Pairs& keys, const char* key) {
    for (const auto& [k, v] : keys)
        if (k == key) return &v;
    return nullptr;
}

// Whether libpq's words about a string it cannot parse may quote a piece
// of a password in it: the string has one, as a key or in a URI.
bool MayQuotePassword(const std::string& conninfo) {
    std::string lower;
    for (char c : conninfo) lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return lower.find("password") != std::string::npos ||
           ((lower.starts_with("postgresql://") || lower.starts_with("postgres://")) &&
            lower.find('@') != std::string::npos);
}

// The items of a comma-separated list.
std::vector<std::string> Items(const char* list) {
    std::vector<std::string> items;
    std::string_view rest = list ? list : "";
    for (size_t comma; !rest.empty(); rest.remove_prefix(comma + 1)) {
        comma = rest.find(',');
        items.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
    }
    return items;
}

// The list with the items after position at first, at itself last: from
// 0, "a,b,c" is "b,c,a". A list of one item is as it was.
std::string Rotated(const char* list, size_t at) {
    std::vector<std::string> items = Items(list);
    if (items.size() < 2) return list ? list : "";
    std::string s;
    for (size_t i = 1; i <= items.size(); ++i) s += (s.empty() ? "" : ",") + items[(at + i) % items.size()];
    return s;
}

// The cancel of a statement given up, sent on a connection of its own,
// which frees it; done, shared with the one who waits for it, is set
// once it is sent.
struct CancelJob {
    PGcancel* cancel;
    char error[256];
    std::shared_ptr<std::atomic<bool>> done;
};

void SendCancel(void* p) {
    auto* job = static_cast<CancelJob*>(p);
    (void)PQcancel(job->cancel, job->error, sizeof job->error);
    PQfreeCancel(job->cancel);
    job->done->store(true);
    delete job;
}

// libpq's or a server's words on one line: their line breaks and tabs as
// single blanks, and every other control character as "?", so that
// whatever answers in the server's place cannot move the cursor, clear
// the screen or retitle the window.
std::string OneLine(const char* text) {
    std::string s;
    for (const char* p = text ? text : ""; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        bool blank = c == '\n' || c == '\t' || c == ' ';
        if (blank) {
            if (!s.empty() && s.back() != ' ') s += ' ';
        } else if (c < 0x20 || c == 0x7F) {
            s += '?';
        } else if (c == 0xC2 && static_cast<unsigned char>(p[1]) >= 0x80 && static_cast<unsigned char>(p[1]) < 0xA0) {
            s += '?';  // the controls of 0x80 to 0x9F, in UTF-8
            ++p;
        } else {
            s += *p;
        }
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// The server's notices (a shutdown, a wait given up) are not the
// operator's: what they mean comes to the screen as the outcome of the
// command, in Russian. Set before the server can send any, so that none
// reaches the error stream, however many come.
void Quiet(void*, const char*) {}

std::string Join(const std::vector<std::string>& parts, const std::vector<size_t>& which) {
    std::string list;
    for (size_t i : which) list += (list.empty() ? "" : ",") + (i < parts.size() ? parts[i] : std::string());
    return list;
}

// The value of key that the connection c has; empty when none.
std::string Option(PGconn* c, const char* key) {
    std::string value;
    PQconninfoOption* options = c ? PQconninfo(c) : nullptr;
    for (const PQconninfoOption* o = options; o && o->keyword; ++o)
        if (std::strcmp(o->keyword, key) == 0 && o->val) value = o->val;
    if (options) PQconninfoFree(options);
    return value;
}

std::string TargetOf(PGconn* c) {
    std::string line;
    PQconninfoOption* options = PQconninfo(c);
    for (PQconninfoOption* o = options; o && o->keyword; ++o)
        for (const char* key : {"host", "hostaddr", "port", "dbname", "user"})
            if (std::strcmp(o->keyword, key) == 0) {
                line += key;
                line += '=';
                line += o->val ? o->val : "";
                line += ' ';
            }
    PQconninfoFree(options);
    return line;
}

// Whether address, written as numbers, is this machine's loopback; a
// name is not (only "localhost" counts as this machine).
bool Loopback(const std::string& address) {
    std::string a;
    for (char c : address) a += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (a == "localhost" || a.ends_with(".localhost") || a == "::1" || a == "0:0:0:0:0:0:0:1") return true;
    if (a.starts_with("::ffff:")) a = a.substr(7);
    // Dotted IPv4 with 127 first.
    int parts = 0;
    for (size_t at = 0; at <= a.size(); ++parts) {
        size_t dot = a.find('.', at);
        if (dot == std::string::npos) dot = a.size();
        std::string part = a.substr(at, dot - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255 || (parts == 0 && part != "127"))
            return false;
        at = dot + 1;
    }
    return parts == 4;
}

// Whether some host of the lists is reached over TCP at an address other
// than loopback: not a socket's folder (a path, or none at all), nor
// "localhost", nor 127.0.0.0/8 and ::1.
bool Remote(const std::string& hosts, const std::string& addresses) {
    std::vector<std::string> h = Items(hosts.c_str()), a = Items(addresses.c_str());
    for (size_t i = 0; i < std::max(h.size(), a.size()); ++i) {
        std::string host = i < h.size() ? h[i] : "", address = i < a.size() ? a[i] : "";
        if (!address.empty()) {
            if (!Loopback(address)) return true;
        } else if (!host.empty() && host[0] != '/' && host[0] != '@' && !Loopback(host)) {
            return true;
        }
    }
    return false;
}

// Starts a connection with keys and values, its notices kept from the
// operator before the server can send one. With expand, a dbname value
// may be a whole connection string; without, the values are taken as
// they are (those read back from a connection already made).
PGconn* Start(const std::vector<std::string>& keys, const std::vector<std::string>& values, bool expand = true) {
    std::vector<const char*> k, v;
    for (size_t i = 0; i < keys.size(); ++i) {
        k.push_back(keys[i].c_str());
        v.push_back(values[i].c_str());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    PGconn* c = PQconnectStartParams(k.data(), v.data(), expand ? 1 : 0);
    if (c) PQsetNoticeProcessor(c, Quiet, nullptr);
    return c;
}

// The time limit of each host of c, in milliseconds; 0 for none. As
// libpq takes it: a second is two.
int HostLimit(PGconn* c) {
    std::string t = Option(c, "connect_timeout");
    if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos) return 0;
    int seconds = std::stoi(t);
    return seconds <= 0 ? 0 : std::max(seconds, 2) * 1000;
}

// The hosts of a connection, as libpq tries them in turn, and the one it
// is at.
struct Hosts {
    std::vector<std::string> names, addresses, ports;
    std::vector<bool> tried;
    long at = -1;

    explicit Hosts(PGconn* c)
        : names(Items(Option(c, "host").c_str())), addresses(Items(Option(c, "hostaddr").c_str())),
          ports(Items(Option(c, "port").c_str())),
          tried(std::max<size_t>(1, std::max(names.size(), addresses.size())), false) {}

    // Follows libpq to the host it is at now: the first not yet tried
    // that it names. True when it moved on.
    bool Follow(PGconn* c) {
        std::string host = PQhost(c) ? PQhost(c) : "", port = PQport(c) ? PQport(c) : "";
        long now = at;
        for (size_t i = 0; i < tried.size(); ++i) {
            std::string h = i < names.size() && !names[i].empty() ? names[i] : i < addresses.size() ? addresses[i] : "";
            std::string p = ports.size() == 1 ? ports[0] : i < ports.size() ? ports[i] : "";
            if (!tried[i] && (h.empty() || h == host) && (p.empty() || p == port)) {
                now = static_cast<long>(i);
                break;
            }
        }
        if (now == at) return false;
        // Those before it libpq has tried, also where it passed them
        // within one call.
        for (long i = 0; i < now; ++i) tried[static_cast<size_t>(i)] = true;
        if (at >= 0) tried[static_cast<size_t>(at)] = true;
        at = now;
        return true;
    }

    // The host it is at given up: the keys that name the hosts not yet
    // tried, to start again with; none when there are none.
    Pairs Rest() {
        if (at >= 0) tried[static_cast<size_t>(at)] = true;
        std::vector<size_t> rest;
        for (size_t i = 0; i < tried.size(); ++i)
            if (!tried[i]) rest.push_back(i);
        Pairs keys;
        if (rest.empty()) return keys;
        if (!names.empty()) keys.emplace_back("host", Join(names, rest));
        if (!addresses.empty()) keys.emplace_back("hostaddr", Join(addresses, rest));
        if (ports.size() > 1) keys.emplace_back("port", Join(ports, rest));
        return keys;
    }
};

using Clock = std::chrono::steady_clock;

long Ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// Waits on c until it is made, it fails, or the host it is at has had
// its time limit (limit ms; 0 for none) since it began there: a second
// at a time, each one since began told to waiting. OK, FAILED, or
// READING/WRITING where the time ran out.
PostgresPollingStatusType Poll(PGconn* c, Hosts& hosts, int limit, Clock::time_point began, long& told) {
    PostgresPollingStatusType flag = PQstatus(c) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    Clock::time_point since = Clock::now();
    while (flag != PGRES_POLLING_OK && flag != PGRES_POLLING_FAILED) {
        if (hosts.Follow(c)) since = Clock::now();
        long wait = 1000 - Ms(Clock::now() - began) % 1000;
        if (limit) wait = std::max(0L, std::min(wait, limit - Ms(Clock::now() - since)));
        // Without a socket (between two of them) libpq goes on by itself.
        int got = PQsocket(c) < 0 ? 1 : AwaitSocket(PQsocket(c), static_cast<int>(wait), flag == PGRES_POLLING_WRITING);
        if (got != 0) {
            flag = PQconnectPoll(c);
            continue;
        }
        if (wire.waiting && Ms(Clock::now() - began) / 1000 > told) {
            told = Ms(Clock::now() - began) / 1000;
            wire.waiting();
        }
        if (limit && Ms(Clock::now() - since) >= limit) break;
    }
    return flag;
}

// Makes db the connection of the parameters, with extra after them (which
// take the place of the same keys), without blocking: the wait for the
// server is a second at a time, each second told to waiting. Each host of
// the string has the connection's own time limit, after which the next
// is tried, as libpq does where it waits itself. True once it is made.
bool Open(const Pairs& extra) {
    std::vector<std::string> keys = wire.paramKeys, values = wire.paramValues;
    for (const auto& [k, v] : extra) {
        keys.push_back(k);
        values.push_back(v);
    }
    if (wire.conn) PQfinish(wire.conn);
    wire.conn = Start(keys, values);
    wire.abandoned = false;
    wire.silence = 0;
    wire.connectWords.clear();
    wire.timedOut = false;
    bool ok = false;
    if (wire.conn) wire.target = TargetOf(wire.conn);
    const Clock::time_point began = Clock::now();
    long told = 0;        // seconds told to waiting
    std::string earlier;  // the words of hosts given up on
    while (wire.conn) {
        Hosts hosts(wire.conn);
        PostgresPollingStatusType flag = Poll(wire.conn, hosts, HostLimit(wire.conn), began, told);
        if (flag == PGRES_POLLING_OK) {
            ok = true;
            break;
        }
        if (flag == PGRES_POLLING_FAILED) {
            wire.connectWords = earlier + (PQerrorMessage(wire.conn) ? PQerrorMessage(wire.conn) : "");
            break;
        }
        // The host it is at is given up for its time limit: the hosts not
        // yet tried, on a connection of their own.
        earlier += PQerrorMessage(wire.conn) ? PQerrorMessage(wire.conn) : "";
        earlier += std::string("connection to server at \"") + (PQhost(wire.conn) ? PQhost(wire.conn) : "") + "\", port " +
                   (PQport(wire.conn) ? PQport(wire.conn) : "") + " failed: timeout expired\n";
        Pairs rest = hosts.Rest();
        if (rest.empty()) {
            wire.connectWords = earlier;
            wire.timedOut = true;
            // Half made: no use until it is made again.
            wire.abandoned = true;
            break;
        }
        std::vector<std::string> k = keys, v = values;
        for (const auto& [key, value] : rest) {
            k.push_back(key);
            v.push_back(value);
        }
        PQfinish(wire.conn);
        wire.conn = Start(k, v);
        for (std::string& value : v) value.assign(value.size(), '\0');  // a password among them
    }
    for (std::string& value : values) value.assign(value.size(), '\0');
    return ok;
}

// The words of the last connection that could not be made, on one line.
std::string Words() { return OneLine(wire.connectWords.empty() ? PQerrorMessage(wire.conn) : wire.connectWords.c_str()); }

// The counter's name in ASCII: Cyrillic letters transliterated, anything
// else outside ASCII, and every control character, as "?".
std::string Ascii(const std::string& name) {
    static const char* const kLetters[32] = {"a", "b",  "v",  "g",  "d",    "e", "zh", "z", "i", "y",  "k",
                                             "l", "m",  "n",  "o",  "p",    "r", "s",  "t", "u", "f",  "kh",
                                             "ts", "ch", "sh", "shch", "", "y",  "",   "e", "yu", "ya"};
    std::string out;
    for (size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        // The length of the sequence, and its code point where it is two bytes.
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        unsigned u = 0;
        if (len == 2 && i + 1 < name.size()) u = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu);
        i += len;
        bool upper = (u >= 0x410 && u < 0x430) || u == 0x401;
        unsigned letter = u == 0x401 || u == 0x451 ? 5 : u >= 0x410 && u < 0x450 ? (u - 0x410) % 32 : 32;
        if (letter == 32) {
            out += '?';
            continue;
        }
        std::string t = kLetters[letter];
        if (upper && !t.empty()) t[0] = static_cast<char>(t[0] - 'a' + 'A');
        out += t;
    }
    return out;
}

// The parameters of every connection (Wire's), from what the string and
// its service set (given), the password and the counter's name; value
// tells the value of a key that the string, its service or libpq's
// environment sets.
template <typename Value>
void Parameters(const std::string& conninfo, const Pairs& given, const std::string& password,
                const std::string& counter, Value value) {
    wire.paramKeys.clear();
    wire.paramValues.clear();
    for (const auto& d : kDefaults) {
        if (Given(given, d.key) || (d.variable && std::getenv(d.variable))) continue;
        wire.paramKeys.push_back(d.key);
        wire.paramValues.push_back(d.value);
    }
    // A server on another machine is reached over TLS, its certificate
    // checked, so that the password never goes out in clear nor to an
    // impostor; on this machine (a socket, loopback) as libpq has it.
    wire.tlsDefault = !Given(given, "sslmode") && !std::getenv("PGSSLMODE") &&
                      Remote(value("host", "PGHOST"), value("hostaddr", "PGHOSTADDR"));
    if (wire.tlsDefault) {
        wire.paramKeys.push_back("sslmode");
        wire.paramValues.push_back("verify-full");
    }
    // A password file that libpq would pass over for its mode, with its
    // warning in English on the error stream: not read at all, and said
    // in Russian (IgnoredPasswordFile). Where no password is given, only.
    wire.ignoredPasswordFile.clear();
    if (password.empty() && !Given(given, "password")) {
        std::string file = value("passfile", "PGPASSFILE");
        if (file.empty()) file = UserPasswordFile();
        if (IgnoredForItsMode(file)) wire.ignoredPasswordFile = file;
    }
    // The application's name libpq takes where nothing else names one
    // (PGAPPNAME, the string, the service): in ASCII, which the server
    // shows as it is.
    wire.paramKeys.push_back("fallback_application_name");
    wire.paramValues.push_back("prokat: " + Ascii(counter));
    wire.paramKeys.push_back("dbname");
    wire.paramValues.push_back(conninfo);
    if (wire.ignoredPasswordFile.size()) {
        // After the string, so that its own passfile gives way too; a
        // name with a slash after it is never a file, so none is read.
        wire.paramKeys.push_back("passfile");
        wire.paramValues.push_back(wire.ignoredPasswordFile + "/");
    }
    // The program's texts and the fields are converted as UTF-8.
    wire.paramKeys.push_back("client_encoding");
    wire.paramValues.push_back("UTF8");
    if (!password.empty()) {
        wire.paramKeys.push_back("password");
        wire.paramValues.push_back(password);
    }
}

}  // namespace

Connected Connect(const std::string& conninfo, const std::string& password, const std::string& counter,
                  std::string& why) {
    // What the string sets itself, and the service it names.
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &error);
    if (!parsed) {
        why = !error ? "не хватает памяти" : MayQuotePassword(conninfo) ? "" : OneLine(error);
        PQfreemem(error);
        return Connected::BadString;
    }
    Pairs given;
    std::string service;
    for (const PQconninfoOption* o = parsed; o->keyword; ++o) {
        if (!o->val) continue;
        given.emplace_back(o->keyword, o->val);
        if (std::strcmp(o->keyword, "service") == 0) service = o->val;
    }
    PQconninfoFree(parsed);
    if (const char* named = std::getenv("PGSERVICE"); service.empty() && named) service = named;
    // The system's file only for a service the user's file lacks.
    if (!service.empty() && !ServiceKeys(UserServiceFile(), service, given))
        (void)ServiceKeys(SystemServiceFile(), service, given);
    auto value = [&](const char* key, const char* variable) {
        const std::string* v = Given(given, key);
        const char* e = variable ? std::getenv(variable) : nullptr;
        return v ? *v : e ? std::string(e) : std::string();
    };
    Parameters(conninfo, given, password, counter, value);

    size_t hosts = std::max(Items(value("host", "PGHOST").c_str()).size(),
                            Items(value("hostaddr", "PGHOSTADDR").c_str()).size());
    wire.hostCount = std::max<size_t>(1, hosts);
    wire.passing = false;
    bool ok = Open({});
    if (wire.conn) {
        // The string's own hosts, in its order, for PassReadOnly.
        wire.stringHosts = Option(wire.conn, "host");
        wire.stringAddresses = Option(wire.conn, "hostaddr");
        wire.stringPorts = Option(wire.conn, "port");
    }
    if (!wire.conn) {
        why = "не хватает памяти";
        return Connected::Failed;
    }
    if (ok) return Connected::Ok;
    why = Words();
    if (password.empty() && PQconnectionNeedsPassword(wire.conn)) return Connected::NeedsPassword;
    return Connected::Failed;
}

std::string Server() {
    std::string s;
    auto part = [&](const char* name, const char* v) {
        if (v && *v) s += (s.empty() ? "" : ", ") + std::string(name) + " " + v;
    };
    part("сервер", PQhost(wire.conn));
    part("порт", PQport(wire.conn));
    part("база данных", PQdb(wire.conn));
    part("пользователь", PQuser(wire.conn));
    return s;
}

std::string PasswordFile() {
    std::string file;
    PQconninfoOption* options = wire.conn ? PQconninfo(wire.conn) : nullptr;
    for (const PQconninfoOption* o = options; o && o->keyword; ++o)
        if (std::strcmp(o->keyword, "passfile") == 0 && o->val) file = o->val;
    if (options) PQconninfoFree(options);
    Handle h = kNoFile;
    uint64_t size = 0;
    if (file.empty() || OpenRead(file, h, size) != 0) return "";
    (void)Close(h);
    return file;
}

void PassReadOnly() {
    if (!wire.conn || wire.passing) return;
    // Its place in the string's list: its host (or address) and its port,
    // where each host has a port of its own.
    std::vector<std::string> hosts = Items(wire.stringHosts.empty() ? wire.stringAddresses.c_str() : wire.stringHosts.c_str());
    std::vector<std::string> ports = Items(wire.stringPorts.c_str());
    const char* host = PQhost(wire.conn);
    const char* port = PQport(wire.conn);
    wire.passFrom = 0;
    for (size_t i = 0; i < hosts.size(); ++i)
        if (host && hosts[i] == host && (ports.size() < 2 || (i < ports.size() && port && ports[i] == port))) {
            wire.passFrom = i;
            break;
        }
    wire.passing = true;
    GiveUp(false);
}

bool Reconnect(std::string& why, int ms) {
    wire.poolerFull = false;
    // A short try: its own time limit for each host, for this try alone;
    // every other connection is made with the parameters' own. Past a
    // read-only host, the hosts after it first, each taken as it is
    // (PassReadOnly); the next connection after that one is made as the
    // string asks again.
    Pairs extra;
    if (wire.passing) {
        if (!wire.stringHosts.empty()) extra.emplace_back("host", Rotated(wire.stringHosts.c_str(), wire.passFrom));
        if (!wire.stringAddresses.empty()) extra.emplace_back("hostaddr", Rotated(wire.stringAddresses.c_str(), wire.passFrom));
        if (Items(wire.stringPorts.c_str()).size() > 1) extra.emplace_back("port", Rotated(wire.stringPorts.c_str(), wire.passFrom));
        extra.emplace_back("target_session_attrs", "any");
        wire.passing = false;
    }
    if (ms) extra.emplace_back("connect_timeout", std::to_string(std::max<size_t>(2, ms / 1000 / wire.hostCount)));
    if (Open(extra)) return true;
    why = wire.conn ? Words() : "не хватает памяти";
    return false;
}

void WhileWaiting(std::function<void()> tell) { wire.waiting = std::move(tell); }

PGconn* Connection() { return wire.conn; }

bool CommitsWaitForStandby() { return wire.commitsWaitForStandby; }

void SetCommitsWaitForStandby(bool waits) { wire.commitsWaitForStandby = waits; }

void SetPatience(Patience p) { wire.patience = std::move(p); }

std::string Target() { return wire.target; }

bool PasswordRefused() {
    // A pooler that logs the counter in and then cannot reach its server
    // (or does not answer within the time limit) did not refuse the password.
    return wire.conn && PQconnectionUsedPassword(wire.conn) && PQstatus(wire.conn) != CONNECTION_OK && !wire.timedOut && !PoolerAlone();
}

bool PoolerAlone() {
    if (!wire.conn || PQstatus(wire.conn) == CONNECTION_OK) return false;
    std::string words = wire.connectWords.empty() ? (PQerrorMessage(wire.conn) ? PQerrorMessage(wire.conn) : "") : wire.connectWords;
    // PgBouncer's own words, which it says in English alone.
    for (const char* said : {"server login has been failing", "pgbouncer cannot connect to server", "server conn crashed",
                             "query_wait_timeout", "server_connect_timeout"})
        if (words.find(said) != std::string::npos) return true;
    return false;
}

bool ReadOnlyAlone() {
    if (!wire.conn || PQstatus(wire.conn) == CONNECTION_OK) return false;
    const char* standby = PQparameterStatus(wire.conn, "in_hot_standby");
    const char* readOnly = PQparameterStatus(wire.conn, "default_transaction_read_only");
    if ((standby && std::strcmp(standby, "on") == 0) || (readOnly && std::strcmp(readOnly, "on") == 0)) return true;
    std::string words = wire.connectWords.empty() ? (PQerrorMessage(wire.conn) ? PQerrorMessage(wire.conn) : "") : wire.connectWords;
    return words.find("session is read-only") != std::string::npos ||
           words.find("server is in hot standby mode") != std::string::npos;
}

std::string TlsRefusal() {
    if (!wire.conn || PQstatus(wire.conn) == CONNECTION_OK) return "";
    std::string mode = Option(wire.conn, "sslmode");
    if (mode != "require" && mode != "verify-ca" && mode != "verify-full") return "";
    std::string words = wire.connectWords.empty() ? (PQerrorMessage(wire.conn) ? PQerrorMessage(wire.conn) : "") : wire.connectWords;
    bool none = words.find("does not support SSL") != std::string::npos ||
                words.find("не поддерживает SSL") != std::string::npos;
    bool certificate = words.find("certificate") != std::string::npos || words.find("сертификат") != std::string::npos ||
                       words.find("SSL") != std::string::npos;
    if (!none && !certificate) return "";
    std::string why = none ? "сервер базы данных не предлагает защищённое соединение (TLS), а оно требуется (sslmode=" +
                                 mode + "): пароль ему не отправлен"
                           : "сертификат сервера базы данных не проверен (sslmode=" + mode +
                                 "): пароль ему не отправлен; корневой сертификат, которым он проверяется, — " +
                                 (Option(wire.conn, "sslrootcert").empty() ? UserRootCertificate() : Option(wire.conn, "sslrootcert"));
    if (wire.tlsDefault)
        why += "; для сервера на другой машине программа требует TLS, где sslmode не задан" +
               std::string(none ? ", а в своей сети без TLS задайте sslmode=disable явно" : "");
    return why;
}

std::string IgnoredPasswordFile() { return wire.ignoredPasswordFile; }

bool Broken() {
    // A connection the server closed while it sat idle (the server
    // stopped, or started again since) fails its next statement, yet
    // libpq may still call it good: reading from it tells.
    return wire.abandoned || PQstatus(wire.conn) != CONNECTION_OK || PQconsumeInput(wire.conn) == 0;
}

void GiveUp(bool cancel) {
    if (wire.abandoned) return;
    wire.abandoned = true;
    if (!cancel) return;
    // The server may be gone, or silent: PQcancel waits for its answer
    // with no limit, so it is given a few seconds apart from the program.
    if (PGcancel* cancel = PQgetCancel(wire.conn)) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto* job = new CancelJob{cancel, {}, done};
        // Left to finish, or not, on its own, it frees the job itself;
        // waited for here a second at a time, each told to waiting.
        int started = RunFor(SendCancel, job, 0);
        if (started < 0) {
            PQfreeCancel(cancel);
            delete job;
            return;
        }
        for (int waited = 0; started == 0 && !done->load() && waited < 3000; waited += 50) {
            Pause(50);
            if (wire.waiting && waited % 1000 == 950) wire.waiting();
        }
    }
}

bool AwaitInput(int ms, bool cancel) {
    if (wire.abandoned) return false;
    // A second at a time, each told to waiting: a line that says the
    // server is being tried moves on while its answer is waited for. Once
    // patience takes the wait on, it tells the operator itself.
    int got = 0;
    for (int left = ms; left > 0 && got == 0; left -= 1000) {
        got = AwaitSocket(PQsocket(wire.conn), std::min(left, 1000));
        if (got == 0 && left > 1000 && wire.waiting) wire.waiting();
    }
    while (got == 0 && wire.patience && wire.patience()) got = AwaitSocket(PQsocket(wire.conn), ms);
    if (got == 0) {
        GiveUp(cancel);
        wire.silence = ms;
        return false;
    }
    return got > 0 && PQconsumeInput(wire.conn) == 1;
}

namespace {

// A connection of its own, made with the connection's own parameters and
// a time limit of about ms for this alone; null where it cannot be made.
PGconn* Probe(int ms) {
    std::vector<std::string> keys, values;
    PQconninfoOption* options = PQconninfo(wire.conn);
    for (PQconninfoOption* o = options; o && o->keyword; ++o) {
        if (!o->val || std::strcmp(o->keyword, "connect_timeout") == 0) continue;
        keys.push_back(o->keyword);
        values.push_back(o->val);
    }
    PQconninfoFree(options);
    keys.push_back("connect_timeout");
    values.push_back(std::to_string(std::max(2, ms / 1000)));
    // Its notices kept from the operator from the start, its wait a
    // second at a time, as every connection's.
    PGconn* probe = Start(keys, values, false);
    for (std::string& value : values) value.assign(value.size(), '\0');  // a password among them
    if (!probe) return nullptr;
    {
        Hosts hosts(probe);
        long told = 0;
        std::function<void()> tell = wire.waiting;
        wire.waiting = nullptr;  // the operator is told of this wait by the one who asked
        bool made = Poll(probe, hosts, HostLimit(probe), Clock::now(), told) == PGRES_POLLING_OK;
        wire.waiting = tell;
        if (!made) {
            PQfinish(probe);
            return nullptr;
        }
    }
    return probe;
}

}  // namespace

AtWork Working(int ms, std::string& waits) {
    waits.clear();
    int pid = wire.conn ? PQbackendPID(wire.conn) : 0;
    if (pid <= 0) return AtWork::No;
    PGconn* probe = Probe(ms);
    if (!probe) return AtWork::Unknown;
    AtWork at = AtWork::Unknown;
    std::string id = std::to_string(pid);
    const char* param = id.c_str();
    // The same role sees its own processes' state without further rights.
    if (PQstatus(probe) == CONNECTION_OK &&
        PQsendQueryParams(probe,
                          "SELECT wait_event_type, wait_event FROM pg_stat_activity "
                          "WHERE pid = $1::integer AND state = 'active'",
                          1, nullptr, &param, nullptr, nullptr, 0) == 1) {
        bool answered = true;
        while (answered && PQisBusy(probe))
            answered = AwaitSocket(PQsocket(probe), ms) > 0 && PQconsumeInput(probe) == 1;
        PGresult* r = answered ? PQgetResult(probe) : nullptr;
        if (r && PQresultStatus(r) == PGRES_TUPLES_OK && PQnfields(r) == 2 && PQntuples(r) <= 1) {
            at = PQntuples(r) == 1 ? AtWork::Yes : AtWork::No;
            if (at == AtWork::Yes && !PQgetisnull(r, 0, 0))
                waits = std::string(PQgetvalue(r, 0, 0)) + ":" + PQgetvalue(r, 0, 1);
        }
        PQclear(r);
    }
    PQfinish(probe);
    return at;
}

PGresult* Ask(const char* sql, int n, const char* const* values, int ms, bool cancel) {
    if (wire.abandoned) return nullptr;
    int sent = n ? PQsendQueryParams(wire.conn, sql, n, nullptr, values, nullptr, nullptr, 0)
                 : PQsendQuery(wire.conn, sql);
    if (!sent) return PQgetResult(wire.conn);  // null: the words are the connection's
    PGresult* last = nullptr;
    for (;;) {
        while (PQisBusy(wire.conn))
            if (!AwaitInput(ms, cancel)) {
                // Closed by the other end, the connection may still hold
                // its error (a pooler's refusal, a server's shutdown),
                // which libpq gives without waiting; given up, nothing.
                if (wire.abandoned || PQstatus(wire.conn) != CONNECTION_BAD) {
                    PQclear(last);
                    return nullptr;
                }
                break;
            }
        PGresult* r = PQgetResult(wire.conn);
        if (!r) return last;
        // After an error the server runs nothing more of the query: what
        // may follow is libpq's word that the connection closed (a
        // pooler's refusal, say, or a server's shutdown), while the
        // error itself says why.
        if (last && PQresultStatus(last) == PGRES_FATAL_ERROR) {
            PQclear(r);
            continue;
        }
        ExecStatusType status = PQresultStatus(r);
        PQclear(last);
        last = r;
        if (status == PGRES_COPY_OUT || status == PGRES_COPY_IN) return last;
    }
}

std::string ServerWords(const PGresult* r) {
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return OneLine(primary ? primary : PQerrorMessage(wire.conn));
}

bool NeverSent(const PGresult* r) {
    // PgBouncer's own error: its SQLSTATE is a protocol violation's, so
    // the words tell it from any other.
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return state && primary && std::strcmp(state, "08P01") == 0 && std::strcmp(primary, "query_wait_timeout") == 0;
}

bool PoolerFull() { return wire.poolerFull; }

std::string Failure(const PGresult* r) {
    wire.poolerFull = NeverSent(r);
    if (wire.poolerFull)
        return "все соединения пула с сервером базы данных заняты: запрос не дождался свободного (" +
               ServerWords(r) + ")";
    if (!r && wire.silence)
        return "сервер базы данных не отвечает (нет ответа " + std::to_string(wire.silence / 1000) + " с)";
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    std::string code = state ? state : "";
    const char* words = "ошибка сервера базы данных";
    // A server that shuts down (or an administrator who ends the session)
    // closes the connection after saying so: said before the broken
    // connection that follows.
    if (code.starts_with("57P"))
        words = "сервер базы данных останавливается или недоступен";
    else if (Broken() || code.starts_with("08"))
        words = "связь с сервером базы данных потеряна";
    else if (code == "53100")
        words = "на сервере базы данных нет места на диске";
    else if (code.starts_with("53"))
        words = "серверу базы данных не хватает ресурсов";
    else if (code == "57014")
        words = "сервер базы данных не ответил вовремя";
    else if (code == "55P03")
        words = "данные заняты другим подключением к базе данных";
    else if (code == "42501")
        words = "нет прав доступа к таблицам базы данных";
    else if (code == "25006")
        words = "база данных доступна только для чтения";
    else if (code == "40001" || code == "40P01")
        words = "конфликт с другим рабочим местом";
    else if (code == "42P01" || code == "42703")
        words = "в базе данных нет таблиц программы";
    else if (code == "23514" || code == "23502")
        words = "значение не проходит проверку базы данных";
    return std::string(words) + " (" + ServerWords(r) + ")";
}

bool Run(const char* sql, ExecStatusType ok, std::string& why, Result* keep) {
    // Never waits for ever: the server's own limit on a statement is 30 s.
    Result r(Ask(sql, 0, nullptr, 40000));
    bool good = r.r && r.Status() == ok;
    if (!good) why = Failure(r.r);
    if (keep && good) {
        keep->Reset(r.r);
        r.r = nullptr;
    }
    return good;
}

void Abandon() {
    if (Broken()) return;
    Result done(Ask("ROLLBACK", 0, nullptr, 10000));
}
