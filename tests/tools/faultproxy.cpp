// faultproxy: a PostgreSQL connection whose faults the tests choose.
//
//   faultproxy LISTEN_PORT TARGET
//
// Listens on 127.0.0.1:LISTEN_PORT (0: a free port) and passes each
// connection on to TARGET, either HOST:PORT over TCP or the path of a
// server's Unix socket (DIR/.s.PGSQL.PORT). Through a Unix socket the test
// server takes its superuser without a password, so clients come in over
// TCP and need none.
//
// It prints "port N" once it listens, then reads commands on stdin, one a
// line, and answers each with one line, flushed once the command is in
// force: "ok", the line a question asks for, or "error WHY".
//
//   forward           normal passing, as at the start: ends delay, pause,
//                     blackhole and refuse. Connections made silent stay so.
//   delay MS          each chunk read from either side is passed on MS
//                     milliseconds after it came, in order.
//   pause             nothing is passed on; what comes is held (up to a cap
//                     per direction, then the sender is no longer read).
//   resume            passes on what was held, and what comes after.
//   blackhole         every open connection turns silent: what it holds is
//                     dropped, nothing passes either way, nothing is closed;
//                     connections made from then on are accepted and silent.
//                     A silent connection stays so until reset or until its
//                     client closes it; when its server end closes, the
//                     client is not told.
//   refuse            connections made from then on are reset at once, as
//                     a server that is down; open ones go on.
//   reset             every open connection is ended at once: the client's
//                     with a reset (RST), the server's closed.
//   drop-answer TEXT [then reset|then silent]
//                     arms a one-shot trap: the next Query or Parse message
//                     whose SQL contains TEXT reaches the server, but all
//                     the server sends on that connection from then on is
//                     dropped; once the ReadyForQuery that ends it came (the
//                     statement is then done, committed or not), the
//                     connection is reset (the default) or left silent.
//                     Several traps may be armed; each fires once.
//   narrow-answer TEXT
//                     arms a one-shot trap: in the answer to the next Query
//                     or Parse message whose SQL contains TEXT, up to the
//                     ReadyForQuery that ends it, every row's description
//                     and every row keep their first column only, as a
//                     server of another mind would answer. It counts in
//                     "fired" once that ReadyForQuery has passed.
//   fired             answers "fired N armed A": N traps have fired and
//                     acted, A wait for their statement. A trap whose
//                     statement came but whose answer has not ended yet is
//                     in neither count, nor is one whose connection ended
//                     before that.
//   stats             answers "connections C client-messages M flights F":
//                     connections accepted, messages the clients sent, and
//                     flights, the bursts of messages a client sent since it
//                     last received something (its round trips).
//   stats reset       zeroes them.
//   quit              ends the proxy; so does the end of stdin.
//
// The first packets of a client have no type byte (length, code). An
// SSLRequest or GSSENCRequest is answered here with 'N' and not passed on,
// so that the client goes on in plain text and the bytes stay readable; a
// CancelRequest comes on a connection of its own and is passed on like any
// other. After the StartupMessage both directions are typed messages
// (type, length). Messages are followed by their headers only and streamed
// through, so that a large COPY passes without being held whole; only the
// text of a Query or Parse is kept, up to a cap, while a trap is armed.
//
// One thread, non-blocking sockets and poll(2).

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

// Bytes held for one receiver before its sender is no longer read: the
// sender then waits, as it would on a slow network, and nothing is lost.
constexpr size_t kHeldCap = 1 << 20;
// Of a Query's or Parse's body, kept to find a trap's text in.
constexpr size_t kTextCap = 4 << 20;
constexpr size_t kReadSize = 64 << 10;

constexpr uint32_t kCancelRequest = 80877102;
constexpr uint32_t kSslRequest = 80877103;
constexpr uint32_t kGssRequest = 80877104;

int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t BigEndian(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

struct Chunk {
    int64_t due = 0;  // when it may be passed on
    std::string bytes;
    size_t sent = 0;
};

// One direction of a connection: what is held for the receiver, and
// where in the protocol's messages the sender is.
struct Stream {
    std::deque<Chunk> held;
    size_t heldBytes = 0;
    bool typed = true;    // messages begin with a type byte; the client's first ones do not
    bool opaque = false;  // a length made no sense: the rest passes unparsed
    std::string header;   // of the current message, while it is incomplete
    bool inBody = false;
    uint32_t remaining = 0;  // bytes of the current message's body still to come
    char type = 0;           // of the current message (0 for an untyped one)
    uint32_t code = 0;       // of the current untyped one
    bool pass = true;        // whether the current message is passed on
    bool keep = false;       // whether its body is kept in text
    std::string text;
    bool eof = false;  // the sender closed its end
};

struct Pair {
    int client = -1, server = -1;
    bool connecting = false;  // to the server, not yet done
    Stream up, down;          // client to server, server to client
    bool silent = false;
    bool heard = true;  // the client received something since its last message
    // A trap that fired on this connection and waits for its ReadyForQuery.
    bool dropping = false;
    bool thenSilent = false;
    bool narrowing = false;  // the trap is narrow-answer's: rows are cut, not dropped
    int64_t syncs = 0;    // messages the client sent that each end with a ReadyForQuery
    int64_t readies = 0;  // ReadyForQuery messages the server sent
    int64_t awaited = 0;  // the count of them at which the trap acts
    bool dead = false;
};

struct Trap {
    std::string text;
    bool silent = false;
    bool narrow = false;  // narrow-answer, not drop-answer
};

struct Proxy {
    int listener = -1;
    sockaddr_storage target{};
    socklen_t targetLen = 0;
    bool targetTcp = false;
    std::vector<std::unique_ptr<Pair>> pairs;
    int delayMs = 0;
    bool paused = false, blackhole = false, refusing = false;
    std::vector<Trap> traps;
    int64_t fired = 0;
    int64_t connections = 0, messages = 0, flights = 0;
    std::string input;
    bool quit = false;
};

void Answer(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

void NoDelay(int fd) {
    // Small messages go at once; the round trips the tests measure are
    // the proxy's, not Nagle's.
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        fprintf(stderr, "faultproxy: TCP_NODELAY: %s\n", strerror(errno));
}

// Closes fd so that its peer sees a reset, not an orderly end.
void CloseWithReset(int fd) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
        fprintf(stderr, "faultproxy: SO_LINGER: %s\n", strerror(errno));
    close(fd);
}

void Drop(Stream& s) {
    s.held.clear();
    s.heldBytes = 0;
}

void ClosePair(Pair& p, bool reset) {
    if (p.client >= 0) {
        if (reset)
            CloseWithReset(p.client);
        else
            close(p.client);
    }
    if (p.server >= 0) close(p.server);
    p.client = p.server = -1;
    Drop(p.up);
    Drop(p.down);
    p.dead = true;
}

void MakeSilent(Pair& p) {
    p.silent = true;
    p.dropping = false;
    Drop(p.up);
    Drop(p.down);
}

void Hold(const Proxy& proxy, Stream& s, std::string bytes) {
    if (bytes.empty()) return;
    s.heldBytes += bytes.size();
    Chunk c;
    c.due = NowMs() + proxy.delayMs;
    c.bytes = std::move(bytes);
    s.held.push_back(std::move(c));
}

// Walks the bytes one side sent along the protocol's message boundaries:
// start runs once a message's header is complete (and may clear pass or
// set keep), end once its body is; what is passed on goes into out.
template <class Start, class End>
void Walk(Stream& s, const char* p, size_t n, std::string& out, Start start, End end) {
    while (n > 0) {
        if (s.opaque) {
            out.append(p, n);
            return;
        }
        if (!s.inBody) {
            const size_t size = s.typed ? 5 : 8;
            const size_t take = std::min(size - s.header.size(), n);
            s.header.append(p, take);
            p += take;
            n -= take;
            if (s.header.size() < size) return;
            const uint32_t length = BigEndian(s.header.data() + (s.typed ? 1 : 0));
            const uint32_t counted = s.typed ? 4 : 8;  // header bytes the length includes
            if (length < counted) {
                s.opaque = true;
                out += s.header;
                s.header.clear();
                continue;
            }
            s.type = s.typed ? s.header[0] : 0;
            s.code = s.typed ? 0 : BigEndian(s.header.data() + 4);
            s.remaining = length - counted;
            s.pass = true;
            s.keep = false;
            s.text.clear();
            start(s);
            if (s.pass) out += s.header;
            s.header.clear();
            s.inBody = true;
        }
        // A body may be empty: it ends here even when no byte is left.
        const size_t take = std::min<size_t>(s.remaining, n);
        if (s.pass) out.append(p, take);
        if (s.keep && s.text.size() < kTextCap) s.text.append(p, std::min(take, kTextCap - s.text.size()));
        p += take;
        n -= take;
        s.remaining -= static_cast<uint32_t>(take);
        if (s.remaining == 0) {
            s.inBody = false;
            end(s);
        }
    }
}

// The SQL of a Query (its whole body) or a Parse (after the statement's
// name), up to its terminating zero byte.
std::string Sql(const Stream& s) {
    size_t from = 0;
    if (s.type == 'P') {
        from = s.text.find('\0');
        if (from == std::string::npos) return "";
        ++from;
    }
    size_t to = s.text.find('\0', from);
    return s.text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

void FromClient(Proxy& proxy, Pair& p, const char* data, size_t n) {
    std::string out;
    Walk(
        p.up, data, n, out,
        [&](Stream& s) {
            ++proxy.messages;
            if (p.heard) ++proxy.flights;
            p.heard = false;
            if (!s.typed) {
                // Encryption is declined here, so that what follows can be
                // read; the server never sees the request.
                if (s.code == kSslRequest || s.code == kGssRequest) s.pass = false;
                return;
            }
            if (s.type == 'Q' || s.type == 'S') ++p.syncs;
            if ((s.type == 'Q' || s.type == 'P') && !proxy.traps.empty() && !p.dropping && !p.narrowing)
                s.keep = true;
        },
        [&](Stream& s) {
            if (!s.typed) {
                if (s.code == kSslRequest || s.code == kGssRequest) {
                    Hold(proxy, p.down, "N");
                } else if (s.code != kCancelRequest) {
                    s.typed = true;  // the StartupMessage: typed messages follow
                    p.syncs = 1;     // it ends with a ReadyForQuery too
                }
                return;
            }
            if (!s.keep) return;
            const std::string sql = Sql(s);
            s.text.clear();
            for (size_t i = 0; i < proxy.traps.size(); ++i) {
                if (sql.find(proxy.traps[i].text) == std::string::npos) continue;
                p.dropping = !proxy.traps[i].narrow;
                p.narrowing = proxy.traps[i].narrow;
                p.thenSilent = proxy.traps[i].silent;
                // A Query's own ReadyForQuery; a Parse's comes after the
                // Sync that follows it.
                p.awaited = s.type == 'Q' ? p.syncs : p.syncs + 1;
                proxy.traps.erase(proxy.traps.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        });
    if (!out.empty() && !p.silent) Hold(proxy, p.up, std::move(out));
}

// A RowDescription ('T') or DataRow ('D') body with its first column
// only: both begin with the count of columns (16 bits), then each column
// (a description: a name ending in a zero byte and 18 bytes; a value: its
// length, 32 bits, -1 for null, and its bytes). Empty when it has none
// or does not parse.
std::string FirstColumn(char type, const std::string& body) {
    if (body.size() < 2 || (static_cast<unsigned char>(body[0]) << 8 | static_cast<unsigned char>(body[1])) == 0)
        return "";
    size_t end = 2;
    if (type == 'T') {
        size_t zero = body.find('\0', 2);
        if (zero == std::string::npos || zero + 1 + 18 > body.size()) return "";
        end = zero + 1 + 18;
    } else {
        if (body.size() < 6) return "";
        uint32_t len = BigEndian(body.data() + 2);
        end = 6 + (len == 0xFFFFFFFFu ? 0 : len);
        if (end > body.size()) return "";
    }
    std::string cut = std::string("\0\1", 2) + body.substr(2, end - 2);
    uint32_t length = static_cast<uint32_t>(cut.size() + 4);
    std::string message(1, type);
    for (int shift = 24; shift >= 0; shift -= 8) message += static_cast<char>(length >> shift);
    return message + cut;
}

void FromServer(Proxy& proxy, Pair& p, const char* data, size_t n) {
    std::string out;
    Walk(
        p.down, data, n, out,
        [&](Stream& s) {
            s.pass = !p.dropping;
            if (p.narrowing && (s.type == 'T' || s.type == 'D')) {
                s.pass = false;
                s.keep = true;
            }
        },
        [&](Stream& s) {
            if (p.narrowing && s.keep) {
                out += FirstColumn(s.type, s.text);
                s.text.clear();
                return;
            }
            if (s.type != 'Z' || p.dead) return;
            ++p.readies;
            if (p.narrowing && p.readies >= p.awaited) {
                p.narrowing = false;
                ++proxy.fired;
                return;
            }
            if (!p.dropping || p.readies < p.awaited) return;
            ++proxy.fired;
            if (p.thenSilent)
                MakeSilent(p);
            else
                ClosePair(p, true);
        });
    if (!out.empty() && !p.dead && !p.silent) Hold(proxy, p.down, std::move(out));
}

void Read(Proxy& proxy, Pair& p, bool client) {
    static char buf[kReadSize];
    const int fd = client ? p.client : p.server;
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        // A reset from either side ends the pair; the client learns of a
        // server's with one of its own.
        ClosePair(p, !client);
        return;
    }
    if (r == 0) {
        (client ? p.up : p.down).eof = true;
        return;
    }
    if (p.silent) return;
    if (client)
        FromClient(proxy, p, buf, static_cast<size_t>(r));
    else
        FromServer(proxy, p, buf, static_cast<size_t>(r));
}

// Passes on what is due in s to fd; false when the pair ended.
bool Send(Pair& p, Stream& s, int fd, bool toClient) {
    const int64_t now = NowMs();
    while (!s.held.empty()) {
        Chunk& c = s.held.front();
        if (c.due > now) break;
        ssize_t w = send(fd, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            ClosePair(p, !toClient);
            return false;
        }
        c.sent += static_cast<size_t>(w);
        s.heldBytes -= static_cast<size_t>(w);
        if (toClient && w > 0) p.heard = true;
        if (c.sent == c.bytes.size()) s.held.pop_front();
    }
    return true;
}

void Flush(const Proxy& proxy, Pair& p) {
    if (p.dead) return;
    if (!proxy.paused) {
        if (p.server >= 0 && !p.connecting && !Send(p, p.up, p.server, false)) return;
        if (!Send(p, p.down, p.client, true)) return;
    }
    // A side's end is passed on once what it sent before has gone.
    if (p.up.eof && (p.silent || p.up.held.empty() || p.server < 0)) {
        ClosePair(p, false);
    } else if (p.down.eof) {
        if (p.silent) {
            close(p.server);
            p.server = -1;
            p.down.eof = false;
        } else if (p.down.held.empty()) {
            ClosePair(p, false);
        }
    }
}

void Connected(Pair& p) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(p.server, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
        fprintf(stderr, "faultproxy: connect: %s\n", strerror(err));
        ClosePair(p, true);  // the client sees a server that is not there
        return;
    }
    p.connecting = false;
}

void Accept(Proxy& proxy) {
    for (;;) {
        int fd = accept4(proxy.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) fprintf(stderr, "faultproxy: accept: %s\n", strerror(errno));
            return;
        }
        ++proxy.connections;
        if (proxy.refusing) {
            CloseWithReset(fd);
            continue;
        }
        NoDelay(fd);
        auto p = std::make_unique<Pair>();
        p->client = fd;
        p->up.typed = false;  // a client begins with a length and a code
        if (proxy.blackhole) {
            p->silent = true;
            proxy.pairs.push_back(std::move(p));
            continue;
        }
        p->server = socket(proxy.target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (p->server < 0) {
            fprintf(stderr, "faultproxy: socket: %s\n", strerror(errno));
            ClosePair(*p, true);
            continue;
        }
        if (proxy.targetTcp) NoDelay(p->server);
        if (connect(p->server, reinterpret_cast<const sockaddr*>(&proxy.target), proxy.targetLen) != 0) {
            if (errno != EINPROGRESS) {
                fprintf(stderr, "faultproxy: connect: %s\n", strerror(errno));
                ClosePair(*p, true);
                continue;
            }
            p->connecting = true;
        }
        proxy.pairs.push_back(std::move(p));
    }
}

bool StripSuffix(std::string& s, const std::string& suffix) {
    if (s.size() < suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    s.resize(s.size() - suffix.size());
    return true;
}

void Command(Proxy& proxy, std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "forward" && rest.empty()) {
        proxy.delayMs = 0;
        proxy.paused = proxy.blackhole = proxy.refusing = false;
    } else if (word == "delay") {
        char* end = nullptr;
        errno = 0;
        long ms = std::strtol(rest.c_str(), &end, 10);
        if (rest.empty() || *end != '\0' || errno != 0 || ms < 0 || ms > 3600000) {
            Answer("error delay wants milliseconds, 0 to 3600000: %s", rest.c_str());
            return;
        }
        proxy.delayMs = static_cast<int>(ms);
    } else if (word == "pause" && rest.empty()) {
        proxy.paused = true;
    } else if (word == "resume" && rest.empty()) {
        proxy.paused = false;
    } else if (word == "blackhole" && rest.empty()) {
        proxy.blackhole = true;
        for (auto& p : proxy.pairs)
            if (!p->dead) MakeSilent(*p);
    } else if (word == "refuse" && rest.empty()) {
        proxy.refusing = true;
    } else if (word == "reset" && rest.empty()) {
        for (auto& p : proxy.pairs)
            if (!p->dead) ClosePair(*p, true);
    } else if (word == "drop-answer") {
        Trap t;
        t.text = rest;
        if (StripSuffix(t.text, " then silent"))
            t.silent = true;
        else
            StripSuffix(t.text, " then reset");
        if (t.text.empty()) {
            Answer("error drop-answer wants the text of a statement");
            return;
        }
        proxy.traps.push_back(t);
    } else if (word == "narrow-answer") {
        Trap t;
        t.text = rest;
        t.narrow = true;
        if (t.text.empty()) {
            Answer("error narrow-answer wants the text of a statement");
            return;
        }
        proxy.traps.push_back(t);
    } else if (word == "fired" && rest.empty()) {
        Answer("fired %lld armed %zu", static_cast<long long>(proxy.fired), proxy.traps.size());
        return;
    } else if (word == "stats" && rest.empty()) {
        Answer("connections %lld client-messages %lld flights %lld", static_cast<long long>(proxy.connections),
               static_cast<long long>(proxy.messages), static_cast<long long>(proxy.flights));
        return;
    } else if (word == "stats" && rest == "reset") {
        proxy.connections = proxy.messages = proxy.flights = 0;
        // Whatever a client sends next starts a flight of its own.
        for (auto& p : proxy.pairs) p->heard = true;
    } else if (word == "quit" && rest.empty()) {
        proxy.quit = true;
    } else {
        Answer("error unknown command: %s", line.c_str());
        return;
    }
    Answer("ok");
}

void ReadCommands(Proxy& proxy) {
    char buf[4096];
    ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
    if (r < 0 && errno == EINTR) return;
    if (r <= 0) {
        proxy.quit = true;
        return;
    }
    proxy.input.append(buf, static_cast<size_t>(r));
    for (size_t nl = proxy.input.find('\n'); nl != std::string::npos && !proxy.quit; nl = proxy.input.find('\n')) {
        std::string line = proxy.input.substr(0, nl);
        proxy.input.erase(0, nl + 1);
        Command(proxy, line);
    }
}

bool ParseTarget(Proxy& proxy, const std::string& target) {
    if (target.find('/') != std::string::npos) {
        sockaddr_un un{};
        if (target.size() >= sizeof un.sun_path) {
            fprintf(stderr, "faultproxy: socket path too long: %s\n", target.c_str());
            return false;
        }
        un.sun_family = AF_UNIX;
        memcpy(un.sun_path, target.c_str(), target.size());
        memcpy(&proxy.target, &un, sizeof un);
        proxy.targetLen = sizeof un;
        return true;
    }
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == target.size()) {
        fprintf(stderr, "faultproxy: target is HOST:PORT or a socket's path: %s\n", target.c_str());
        return false;
    }
    const std::string host = target.substr(0, colon), port = target.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || !found) {
        fprintf(stderr, "faultproxy: %s: %s\n", target.c_str(), gai_strerror(rc));
        return false;
    }
    memcpy(&proxy.target, found->ai_addr, found->ai_addrlen);
    proxy.targetLen = found->ai_addrlen;
    proxy.targetTcp = true;
    freeaddrinfo(found);
    return true;
}

bool Listen(Proxy& proxy, long port) {
    proxy.listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (proxy.listener < 0) {
        fprintf(stderr, "faultproxy: socket: %s\n", strerror(errno));
        return false;
    }
    int one = 1;
    if (setsockopt(proxy.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        fprintf(stderr, "faultproxy: SO_REUSEADDR: %s\n", strerror(errno));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(proxy.listener, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0 ||
        listen(proxy.listener, 128) != 0) {
        fprintf(stderr, "faultproxy: listen on 127.0.0.1:%ld: %s\n", port, strerror(errno));
        return false;
    }
    socklen_t len = sizeof in;
    if (getsockname(proxy.listener, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
        fprintf(stderr, "faultproxy: getsockname: %s\n", strerror(errno));
        return false;
    }
    Answer("port %u", static_cast<unsigned>(ntohs(in.sin_port)));
    return true;
}

// How long poll may sleep: until the first chunk that waits only for its
// time, or for ever (-1).
int Timeout(const Proxy& proxy) {
    if (proxy.paused) return -1;
    const int64_t now = NowMs();
    int64_t first = -1;
    for (const auto& p : proxy.pairs) {
        for (const Stream* s : {&p->up, &p->down}) {
            if (p->dead || s->held.empty() || s->held.front().due <= now) continue;
            if (first < 0 || s->held.front().due < first) first = s->held.front().due;
        }
    }
    return first < 0 ? -1 : static_cast<int>(std::min<int64_t>(first - now, 60000));
}

void Run(Proxy& proxy) {
    struct Owner {
        Pair* pair;
        bool client;
    };
    std::vector<pollfd> fds;
    std::vector<Owner> owners;
    while (!proxy.quit) {
        fds.clear();
        owners.clear();
        fds.push_back({STDIN_FILENO, POLLIN, 0});
        fds.push_back({proxy.listener, POLLIN, 0});
        const int64_t now = NowMs();
        for (auto& up : proxy.pairs) {
            Pair& p = *up;
            auto due = [&](const Stream& s) { return !proxy.paused && !s.held.empty() && s.held.front().due <= now; };
            short c = 0, s = 0;
            if (!p.up.eof && (p.silent || p.up.heldBytes < kHeldCap)) c |= POLLIN;
            if (due(p.down)) c |= POLLOUT;
            if (p.server >= 0) {
                if (p.connecting) {
                    s |= POLLOUT;
                } else {
                    if (!p.down.eof && (p.silent || p.down.heldBytes < kHeldCap)) s |= POLLIN;
                    if (due(p.up)) s |= POLLOUT;
                }
            }
            // A side with nothing to wait for is left out (fd -1): an end
            // already seen would otherwise wake poll at once, again and again.
            fds.push_back({c ? p.client : -1, c, 0});
            owners.push_back({&p, true});
            if (p.server >= 0) {
                fds.push_back({s ? p.server : -1, s, 0});
                owners.push_back({&p, false});
            }
        }
        if (poll(fds.data(), fds.size(), Timeout(proxy)) < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "faultproxy: poll: %s\n", strerror(errno));
            return;
        }
        if (fds[0].revents) ReadCommands(proxy);
        if (fds[1].revents) Accept(proxy);
        for (size_t i = 2; i < fds.size(); ++i) {
            Pair& p = *owners[i - 2].pair;
            const short ev = fds[i].revents;
            if (p.dead || ev == 0) continue;
            // The command may have closed this pair's fds or made it silent.
            const int fd = owners[i - 2].client ? p.client : p.server;
            if (fd != fds[i].fd) continue;
            if (!owners[i - 2].client && p.connecting) {
                if (ev & (POLLOUT | POLLERR | POLLHUP)) Connected(p);
                continue;
            }
            if (ev & (POLLIN | POLLERR | POLLHUP)) Read(proxy, p, owners[i - 2].client);
        }
        for (auto& p : proxy.pairs) Flush(proxy, *p);
        std::erase_if(proxy.pairs, [](const std::unique_ptr<Pair>& p) { return p->dead; });
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: faultproxy LISTEN_PORT HOST:PORT|SOCKET_PATH\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    char* end = nullptr;
    long port = std::strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || port < 0 || port > 65535) {
        fprintf(stderr, "faultproxy: not a port: %s\n", argv[1]);
        return 2;
    }
    Proxy proxy;
    if (!ParseTarget(proxy, argv[2]) || !Listen(proxy, port)) return 1;
    Run(proxy);
    for (auto& p : proxy.pairs)
        if (!p->dead) ClosePair(*p, false);
    close(proxy.listener);
    return 0;
}
