// The outbox: the file of kept changes under its lock, what is damaged in
// it, and the sending of its changes in flights.
#include "server/outbox.h"

#include <cerrno>
#include <cstring>

#include "records/reasons.h"
#include "server/pgconn.h"
#include "server/protocol.h"
#include "server/rows.h"

namespace {

// The kept changes go to the server this many to a flight.
constexpr size_t kFlight = 256;

bool Same(const Pending& a, const Pending& b) { return std::memcmp(a.id, b.id, sizeof a.id) == 0; }

// A kept change in the operator's words: what it was to do, to which record.
std::string Described(const Pending& p) {
    const Texnika& t = p.fields;
    std::string what;
    switch (p.kind) {
    case Kind::Rent: what = "аренда " + std::to_string(p.count) + " шт."; break;
    case Kind::Add: what = "новая запись"; break;
    case Kind::Delete: what = "удаление"; break;
    case Kind::Edit: what = "изменение записи"; break;
    }
    return what + ": " + FieldString(t.Name, sizeof t.Name) + ", " + FieldString(t.Marka, sizeof t.Marka) + ", " +
           FieldString(t.Model, sizeof t.Model);
}

}  // namespace

bool Outbox::Open(const std::string& inventory, int err, const std::string& words, Why& why) {
    inventory_ = inventory;
    std::string path;
    std::string pendingWords = words;
    // Without a home folder there is nowhere to keep changes: the program
    // works, and says so should one need keeping. A folder that is not
    // the user's own is not used at all, and that is said at once.
    if (err == 0) err = PendingFile(inventory, false, path, &pendingWords);
    if (err == kNotPrivate) Distrust(pendingWords);
    if (err) return true;
    path_ = path;
    // The file is looked at once, under its lock: what is damaged in it
    // is kept aside and told, a file of the earlier version written in
    // this one. Another copy holding the lock meanwhile reads it itself.
    intptr_t lock = 0;
    err = Locked(lock, false);
    if (err == kNotPrivate) return true;
    std::vector<Pending> list;
    if (err == 0) {
        err = LoadKept(list);
        UnlockPending(lock);
    } else {
        Damage d;
        err = LoadPending(path_, list, &d);
    }
    // Not the user's own: told, and the program goes on without it.
    if (err == kNotPrivate || (err && path_.empty())) return true;
    if ((why.err = err)) {
        why.text = path;
        path_.clear();
        return false;
    }
    return true;
}

std::string Outbox::KeepFailed(int err) const {
    return err == kNotPrivate && !foreign_.empty() ? foreign_ : ReasonText(err);
}

void Outbox::Distrust(const std::string& words) {
    if (foreign_.empty())
        news_.push_back("Изменения на этом рабочем месте не сохраняются и сохранённые раньше не передаются: " + words);
    foreign_ = words;
    path_.clear();
}

// What a file of kept changes that is not whole came to, for the
// operator: which changes are not sent, and where the file is kept.
std::string Outbox::Damaged(const Damage& d, const std::string& aside, int err) const {
    std::string s = "Файл изменений, сохранённых на этом рабочем месте для отправки на сервер (" + path_ + "), ";
    if (d.tooLarge) {
        s += "слишком велик (" + std::to_string(d.size) + " байт) и не прочитан: ни одно изменение из него не передаётся";
    } else if (d.unknown) {
        s += "повреждён или записан другой программой: ни одно изменение из него не передаётся";
    } else {
        s += "повреждён";
        if (!d.entries.empty()) {
            s += ": не передаются изменения №";
            for (size_t i = 0; i < d.entries.size() && i < 20; ++i)
                s += (i ? ", " : " ") + std::to_string(d.entries[i]);
            if (d.entries.size() > 20) s += " и ещё " + std::to_string(d.entries.size() - 20);
            s += " (" + std::to_string(d.entries.size()) + " из " + std::to_string(d.total) + ")";
        }
        if (d.missing) s += std::string(d.entries.empty() ? ":" : ";") + " в нём недостаёт изменений: " + std::to_string(d.missing);
        size_t good = d.total - d.entries.size();
        if (good) s += std::string(d.entries.empty() && !d.missing ? ", но" : ";") + " целые изменения (" + std::to_string(good) + ") передаются";
    }
    if (err)
        return s + "; сохранить его для проверки не удалось (" + ReasonText(err) +
               "), поэтому он оставлен на месте и не используется";
    return s + "; файл сохранён для проверки как " + aside;
}

// The file's lock (LockPending), waited for with wait. A lock file that
// is not the user's own is told, and the state folder is not used from
// then on.
int Outbox::Locked(intptr_t& lock, bool wait) {
    int err = LockPending(path_, lock, wait);
    if (err == kNotPrivate) {
        Meta m;
        (void)ReadMeta(path_ + ".lock", m);
        Distrust(NotPrivate(path_ + ".lock", m, false));
    }
    return err;
}

// The file's changes, read under its lock (held) for a rewrite. A file
// that is not whole is kept aside, told, and its whole changes alone are
// put in its place; one of the earlier version is rewritten in this one.
// 0, or why not; list is then empty.
int Outbox::LoadKept(std::vector<Pending>& list) {
    Damage d;
    int err = LoadPending(path_, list, &d);
    if (err == kNotPrivate) {
        Meta m;
        (void)ReadMeta(path_, m);
        Distrust(NotPrivate(path_, m, false));
        return err;
    }
    if (err) return err;
    if (d.Any()) {
        std::string aside;
        err = SetAside(path_, d, list, aside);
        news_.push_back(Damaged(d, aside, err));
        if (err) {
            // Not kept aside: nothing more is read from it, or written over it.
            list.clear();
            path_.clear();
            return err;
        }
    } else if (d.version == 1) {
        // Once in this version, checked from now on.
        err = SavePending(path_, list);
        if (err) list.clear();
    }
    return err;
}

// The file, read, changed by edit and written back under its lock. 0, or
// why not.
template <typename F>
int Outbox::Rewrite(F edit) {
    intptr_t lock = 0;
    if (int err = Locked(lock)) return err;
    std::vector<Pending> list;
    int err = LoadKept(list);
    if (!err && edit(list)) err = SavePending(path_, list);
    UnlockPending(lock);
    return err;
}

int Outbox::Keep(const Pending& p) {
    if (!foreign_.empty()) return kNotPrivate;
    if (path_.empty()) return ENOENT;
    std::string words;
    if (int err = PendingFile(inventory_, true, path_, &words)) {
        if (err == kNotPrivate) Distrust(words);
        return err;
    }
    return Rewrite([&](std::vector<Pending>& list) {
        for (const Pending& q : list)
            if (Same(p, q)) return false;
        list.push_back(p);
        return true;
    });
}

void Outbox::Forget(const Pending& p) {
    // Should this fail, p is sent again later, and the server, which has
    // it already, makes nothing of it.
    (void)Rewrite([&](std::vector<Pending>& list) {
        for (size_t i = 0; i < list.size(); ++i)
            if (Same(p, list[i])) {
                list.erase(list.begin() + static_cast<long>(i));
                return true;
            }
        return false;
    });
}

std::vector<Pending> Outbox::Peek() const {
    std::vector<Pending> kept;
    if (!path_.empty()) (void)LoadPending(path_, kept);
    return kept;
}

int Outbox::Hold(const char* suffix, Handle& lock) {
    if (lock != kNoFile || path_.empty()) return 0;
    std::string words;
    if (int err = PendingFile(inventory_, true, path_, &words)) {
        if (err == kNotPrivate) Distrust(words);
        return err;
    }
    std::string path = path_ + suffix;
    int err = LockFile(path, lock, true);
    if (err == kNotPrivate) {
        Meta m;
        (void)ReadMeta(path, m);
        Distrust(NotPrivate(path, m, false));
    }
    return err;
}

// Counts a flight's settled changes into sent (made now) and before (made
// by an earlier send), and tells each that was not made. Whether one of
// them had an answer the program does not understand.
bool Outbox::Tally(const std::vector<Pending>& list, const Settled& done, const Why& why, size_t& sent,
                   size_t& before) {
    bool strange = false;
    for (auto [i, o] : done) {
        if (o == Verdict::Made) {
            ++sent;
        } else if (o == Verdict::MadeBefore) {
            ++before;
        } else if (o == Verdict::Strange) {
            strange = true;
        } else {
            std::string reason = o == Verdict::Gone       ? "запись удалена или изменена на другом рабочем месте"
                                 : o == Verdict::Overflow ? "количество вышло бы за допустимые пределы"
                                                          : why.text;
            news_.push_back("Не выполнено изменение, сохранённое на этом рабочем месте (" + Described(list[i]) +
                            "): " + reason);
        }
    }
    return strange;
}

// The count of the changes sent, at position at of the news, before what
// failed among them.
void Outbox::TellSent(size_t at, size_t sent, size_t before) {
    std::string count = "Передано на сервер изменений, сохранённых на этом рабочем месте: " + std::to_string(sent);
    if (before)
        count += " (ещё " + std::to_string(before) + (before == 1 ? " уже было сделано" : " уже были сделаны") +
                 " раньше)";
    if (sent == 0 && before)
        count = "Изменения, сохранённые на этом рабочем месте, уже были сделаны на сервере раньше: " +
                std::to_string(before);
    if (sent || before) news_.insert(news_.begin() + static_cast<long>(at), count);
}

size_t Outbox::Send(Protocol& protocol) {
    sendingElsewhere_ = false;
    unsent_.clear();
    // Mostly there are none, and then no lock is taken.
    std::vector<Pending> list;
    Damage damage;
    if (path_.empty() || LoadPending(path_, list, &damage) != 0 || (list.empty() && !damage.Any())) return 0;
    intptr_t lock = 0;
    if (int err = Locked(lock)) {
        if (err == kNotPrivate) return 0;  // told: nothing of it is sent
        sendingElsewhere_ = err == EWOULDBLOCK;  // another copy is sending them
        if (!sendingElsewhere_) unsent_ = std::strerror(err);
        return list.size();
    }
    size_t sent = 0, before = 0;
    size_t first = news_.size();  // where the count of those sent goes, before what failed
    if (LoadKept(list) == 0) {
        Settled done;
        // A flight undone for a passing cause (a deadlock) is sent again
        // at once, a few times; one whose failed change was settled, at
        // once without it.
        for (int undone = 0; !list.empty() && undone < 3;) {
            Why why;
            protocol.SendFlight(list, list.size() < kFlight ? list.size() : kFlight, done, why);
            if (done.empty()) {
                unsent_ = why.text;
                if (Broken()) break;
                ++undone;
                continue;
            }
            bool strange = Tally(list, done, why, sent, before);
            // The answered changes leave the file at once, a flight at a
            // time: after a crash none is sent again that need not be, and
            // one sent again is made once all the same. One whose answer
            // was not understood stays, and the sending ends here.
            for (size_t k = done.size(); k-- > 0;)
                if (done[k].second != Verdict::Strange) list.erase(list.begin() + static_cast<long>(done[k].first));
            if (SavePending(path_, list) != 0) break;
            if (strange) {
                unsent_ = kStrange;
                news_.push_back("Изменения, сохранённые на этом рабочем месте, не переданы на сервер: " +
                                std::string(kStrange));
                break;
            }
        }
    }
    UnlockPending(lock);
    TellSent(first, sent, before);
    return list.size();
}
