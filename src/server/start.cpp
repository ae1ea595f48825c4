// The database mode's start: libpq, the connection, the tables, the kept changes, or the copy.
#include "server/start.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "os/system.h"
#include "server/cache.h"
#include "server/libpq_load.h"
#include "server/pending.h"
#include "server/pgconn.h"
#include "server/schema.h"

namespace {

// The code point of the UTF-8 character at text[at], and its length in
// len; false where the bytes are not one (a stray, cut or overlong
// sequence, a surrogate, past U+10FFFF).
bool Character(std::string_view text, size_t at, uint32_t& cp, size_t& len) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
        cp = c;
        len = 1;
        return true;
    }
    len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || at + len > text.size()) return false;
    cp = c & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        unsigned char b = static_cast<unsigned char>(text[at + i]);
        if ((b & 0xC0) != 0x80) return false;
        cp = cp << 6 | (b & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    return cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Connects as s says and, where the server wants a password that was not
// given, asks for it once through the hook and connects again with it.
// The password files, and the server's name, are noted in out for the
// words of a refusal.
Connected ConnectAsking(const StartSettings& s, const StartHooks& hooks, const std::string& counter, Started& out) {
    std::string password;
    Connected c = Connect(s.conninfo, password, counter, out.why);
    if (c == Connected::BadString) return c;
    // A password file that libpq passes over for its mode is not read;
    // where the password file has none for this server, database and
    // user, a misspelt name is the likely cause. Both are said before the
    // prompt.
    out.ignored = IgnoredPasswordFile();
    out.passfile = c == Connected::NeedsPassword && out.ignored.empty() ? PasswordFile() : "";
    if (c == Connected::NeedsPassword && hooks.password) {
        const char* user = PQuser(Connection());
        PasswordAsk ask{user ? user : "", Server(), out.ignored, out.passfile};
        if (hooks.password(ask, password)) c = Connect(s.conninfo, password, counter, out.why);
    }
    // The password stays with the connection, for reconnecting; this copy
    // is not needed.
    password.assign(password.size(), '\0');
    out.server = Server();
    return c;
}

// A server that cannot be reached: the menu goes on from the copy of the
// last listing, where the counter has one; nothing else does, since a
// transfer, a report or a grant needs the server.
Started Unreached(const StartSettings& s, Started out, bool clientWords) {
    out.outcome = Outcome::Unreached;
    out.clientWords = clientWords;
    Why offline;
    int64_t since = 0;
    if (s.purpose == Purpose::Menu && StartOffline(out.why, since, offline)) {
        out.outcome = Outcome::Offline;
        out.store = DatabaseStore();
        return out;
    }
    out.offline = offline.text;
    return out;
}

// A connection that was not made, in the words for its cause. Neither a
// password the server refused nor a server that TLS could not be had
// with is worked around without the server. A pooler that answers for a
// server it cannot reach is a server that cannot be reached.
Started NotConnected(const StartSettings& s, Connected c, Started out) {
    if (c == Connected::BadString || c == Connected::NeedsPassword) {
        out.outcome = c == Connected::BadString ? Outcome::BadString : Outcome::NeedsPassword;
        return out;
    }
    out.tls = TlsRefusal();
    if (!out.tls.empty()) {
        out.outcome = Outcome::NoTls;
        return out;
    }
    if (c == Connected::Failed && PasswordRefused()) {
        out.outcome = Outcome::PasswordRefused;
        return out;
    }
    // Only standbys reached: as a primary not reached, in words of their
    // own.
    out.readOnly = ReadOnlyAlone();
    return Unreached(s, out, true);
}

// The owner's command: the tables made or upgraded, then the role's rights.
Started GrantRights(const StartSettings& s, const StartHooks& hooks, Started out) {
    bool created = false;
    if (!OwnersSchema(created, out.why)) {
        out.outcome = Outcome::NotReady;
        return out;
    }
    if (hooks.tables) hooks.tables(created, SchemaNews());
    if (!Grant(s.role, s.rights, out.granted, out.why)) out.outcome = Outcome::NotGranted;
    return out;
}

// The tables made sure of and the changes this counter could not send
// last time read; for the menu, those then sent first.
Started Open(const StartSettings& s, const StartHooks& hooks, Started out) {
    std::string inventory;
    if (!Schema(out.created, inventory, out.why)) {
        // The link lost at the first statement (a pooler that logged the
        // counter in, with its server down): as a server not reached.
        if (Broken() && s.purpose == Purpose::Menu) return Unreached(s, out, false);
        out.outcome = Outcome::NotReady;
        return out;
    }
    std::vector<std::string> news = SchemaNews();
    out.upgraded = !news.empty();
    if (hooks.tables) hooks.tables(out.created, news);
    if (!UseInventory(inventory, out.kept)) {
        out.outcome = Outcome::KeptUnread;
        return out;
    }
    if (s.purpose == Purpose::Transfer) return out;
    out.store = DatabaseStore();
    SendPending();
    return out;
}

}  // namespace

std::string BadCounterName(const std::string& utf8) {
    for (size_t at = 0, len = 0; at < utf8.size(); at += len) {
        uint32_t cp = 0;
        if (!Character(utf8, at, cp, len)) return "имя рабочего места не в кодировке UTF-8";
        // C0, DEL and C1: what a terminal takes for its commands.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return "в имени рабочего места есть управляющие символы";
    }
    return "";
}

std::string ServerName() { return Server(); }

Started Start(const StartSettings& s, const StartHooks& hooks) {
    Started out;
    if (!LoadClient(out.why, out.words)) {
        out.outcome = Outcome::NoClient;
        return out;
    }
    std::string counter = s.counter;
    // A name given was checked with the options.
    if (counter.empty()) {
        counter = HostName();
        out.why = BadCounterName(counter);
        if (!out.why.empty()) {
            out.outcome = Outcome::BadHostName;
            return out;
        }
    }
    if (counter.empty()) counter = "prokat";
    // What a program of this user left half-written when it ended.
    RemoveLeftovers();
    RemoveLeftoverSaves();
    UseCounter(counter);
    UseRetryTime(s.retry);
    OnRetry(hooks.retrying);
    OnWaiting(hooks.waiting);
    Connected c = ConnectAsking(s, hooks, counter, out);
    if (c != Connected::Ok) return NotConnected(s, c, out);
    // A report only reads: it makes no tables and sends no kept changes,
    // and a role that may only read the journal and the records runs it.
    if (s.purpose == Purpose::Report) return out;
    if (s.purpose == Purpose::Grant) return GrantRights(s, hooks, out);
    return Open(s, hooks, out);
}
