// The offline state: going offline and back, the rentals kept meanwhile,
// and the copy of the last listing, read and written.
#include "server/offline.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "records/reasons.h"
#include "server/pgconn.h"
#include "server/protocol.h"
#include "server/schema.h"

const char* const kOnlyRentals =
    "без связи с сервером можно только выдавать и принимать технику: новую запись, удаление и изменение "
    "записи делает сервер";

struct Offline::Writing {
    std::string path, target, inventory;
    int64_t at = 0;
    const Records& list;
    const Ids& ids;
    std::atomic<bool> done{false};
    int err = 0;
};

namespace {

// The store whose copy the program waits for at its exit: the writing
// thread reads lst, which is freed after the exit's handlers have run.
Offline* atExit = nullptr;

void WaitAtExit() {
    if (atExit) atExit->CopyWritten();
}

}  // namespace

void Offline::WriteCopy(void* p) {
    auto* w = static_cast<Writing*>(p);
    w->err = SaveCache(w->path, w->target, w->inventory, w->at, w->list, w->ids);
    w->done.store(true);
}

const std::string& Offline::CachePath() const {
    static const std::string none;
    return outbox_.Distrusted().empty() ? cachePath_ : none;
}

bool Offline::UseInventory(const std::string& inventory, Why& why) {
    std::string path, words;
    target_ = Target();
    int err = CacheFile(target_, false, path, &words);
    if (err == 0) cachePath_ = path;
    return outbox_.Open(inventory, err, words, why);
}

// Why the copy of the last listing cannot be used.
std::string Offline::Unusable(Cached c, int err) const {
    switch (c) {
    case Cached::Ok: break;
    case Cached::None: return "копии списка для работы без связи на этом рабочем месте нет";
    case Cached::Damaged: return "копия списка на этом рабочем месте повреждена и не используется";
    case Cached::Foreign: return "копия списка на этом рабочем месте сделана с другой базы данных и не используется";
    case Cached::Failed:
        if (err == kNotPrivate) {
            Meta m;
            (void)ReadMeta(CachePath(), m);
            return "копия списка на этом рабочем месте не используется: " + NotPrivate(CachePath(), m, false);
        }
        return "копию списка на этом рабочем месте не удалось прочитать (" + ReasonText(err) + ")";
    }
    return "";
}

bool Offline::Start(const std::string& words, int64_t& since, Why& why) {
    why = {};
    target_ = Target();
    std::string path, inventory;
    int64_t at = 0;
    int err = 0;
    std::string folderWords;
    if (int e = CacheFile(target_, false, path, &folderWords)) {
        if (e == kNotPrivate) why.text = "файлы этого рабочего места не используются: " + folderWords;
        return false;
    }
    cachePath_ = path;
    Cached c = LoadCache(path, target_, inventory, at, lst, ids_, err);
    if (c != Cached::Ok) {
        if (c != Cached::None) why.text = Unusable(c, err);
        return false;
    }
    Why kept;
    if (!UseInventory(inventory, kept) || !outbox_.Distrusted().empty()) {
        if (!outbox_.Distrusted().empty()) {
            why.text = "файлы этого рабочего места не используются: " + outbox_.Distrusted();
            return false;
        }
        why.text = "изменения, сохранённые на этом рабочем месте для отправки, не прочитаны (" + kept.text + "): " +
                   (kept.err == EILSEQ ? "файл повреждён или записан другой программой" : ReasonText(kept.err));
        return false;
    }
    if (int e = HoldOffline()) {
        why.text = e == EWOULDBLOCK ? "без связи с сервером на этом рабочем месте уже работает другая копия программы"
                                    : ReasonText(e);
        return false;
    }
    looked_ = false;
    on_ = true;
    since = listedAt_ = at;
    news_.push_back((ReadOnlyAlone() ? "Сервер базы данных доступен только для чтения (резервный) ("
                                     : "Нет связи с сервером базы данных (") +
                    Server() + "): " + words);
    return true;
}

// Takes the lock of a copy that works without the server. 0, or why not
// (EWOULDBLOCK: another copy at the counter holds it).
int Offline::HoldOffline() { return outbox_.Hold(".offline", lock_); }

void Offline::GoOffline(const Why& why, bool told) {
    if (!on_ && !told) news_.push_back("Связь потеряна: " + why.text);
    // The copy the counter works from now, which the menu names by its
    // time from the first menu on: the next listing reads it anyway.
    Why none;
    if (!on_) (void)FromCopy(none);
    on_ = true;
    (void)HoldOffline();
}

bool Offline::TryBack(Why& why) {
    std::string words;
    if (!Reconnect(words, kShortTryMs)) {
        if (PQconnectionNeedsPassword(Connection()))
            why.text = "сервер базы данных снова доступен, но просит пароль: чтобы ввести его, запустите программу "
                       "заново";
        else
            why.text = Unreached() + " (" + Server() + "): " + words;
        return false;
    }
    // A pooler takes the connection also while its server is away: the
    // server itself is back once it answers.
    if (looked_ && !ReadStandbyFlag(words)) {  // else with the tables, just below
        why.text = PoolerFull() ? words : "нет связи с сервером базы данных (" + Server() + "): " + words;
        return false;
    }
    if (!looked_) {
        bool created = false;
        std::string inventory, words;
        if (!Schema(created, inventory, words)) {
            why.text = "база данных (" + Server() + ") не готова к работе: " + words;
            GiveUp(false);
            return false;
        }
        if (inventory != outbox_.Inventory()) {
            why.text = "на сервере (" + Server() + ") теперь другая база данных: изменения, сохранённые на этом "
                       "рабочем месте, ей не передаются; запустите программу заново";
            GiveUp(false);
            return false;
        }
        looked_ = true;
    }
    on_ = false;
    listedAt_ = 0;
    if (lock_ != kNoFile) (void)Close(lock_);  // only a lock
    lock_ = kNoFile;
    news_.push_back("Связь с сервером базы данных восстановлена");
    return true;
}

Change Offline::KeepOffline(const Pending& p, Why& why) {
    if (p.kind != Kind::Rent) {
        why.text = kOnlyRentals;
        return Change::Failed;
    }
    if (int err = HoldOffline()) {
        if (err == EWOULDBLOCK)
            why.text = "без связи с сервером на этом рабочем месте уже работает другая копия программы: "
                       "аренду запишите в ней";
        else if (err == kNotPrivate)
            why.text = "нет связи с сервером базы данных, а сохранить изменение на этом рабочем месте нельзя: " +
                       outbox_.KeepFailed(err);
        else
            why.err = err;
        return Change::Failed;
    }
    if (int err = outbox_.Keep(p)) {
        if (err == kNotPrivate)
            why.text = "нет связи с сервером базы данных, а сохранить изменение на этом рабочем месте нельзя: " +
                       outbox_.KeepFailed(err);
        else
            why.err = err;
        return Change::Failed;
    }
    why.text = "нет связи с сервером базы данных";
    return Change::Pending;
}

// The position of the record with that id in lst, by the ids' order.
bool Offline::Find(int64_t record, size_t& pos) const {
    size_t lo = 0, hi = lst.count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (ids_[mid] < record)
            lo = mid + 1;
        else
            hi = mid;
    }
    pos = lo;
    return lo < lst.count && ids_[lo] == record;
}

Quiet Offline::CopyWritten() {
    if (!writing_) return {};
    while (!writing_->done.load()) Pause(1);
    int err = writing_->err;
    delete writing_;
    writing_ = nullptr;
    if (err && err != cacheErr_)
        news_.push_back("Список не сохранён на этом рабочем месте для работы без связи: " + ReasonText(err));
    cacheErr_ = err;
    remembered_ = err == 0;
    return {};
}

Quiet Offline::Stale() {
    Quiet quiet = CopyWritten();
    remembered_ = false;
    return quiet;
}

// The server's sum is in range, so is the copy's but where another
// counter has rented since, which the next listing tells.
void Offline::Rented(bool saved, size_t pos, int64_t sum) {
    CopyWritten();
    if (saved && remembered_ && sum >= INT32_MIN && sum <= INT32_MAX) {
        lst[pos].CountRent = static_cast<int32_t>(sum);
        Remember();
    }
}

bool Offline::FromCopy(Why& why) {
    CopyWritten();
    std::string inventory = outbox_.Inventory();
    int64_t at = 0;
    int err = 0;
    Cached c = CachePath().empty() ? Cached::None : LoadCache(CachePath(), target_, inventory, at, lst, ids_, err);
    listedAt_ = 0;
    remembered_ = false;
    if (!outbox_.Distrusted().empty()) {
        why.text += "; файлы этого рабочего места не используются: " + outbox_.Distrusted();
        return false;
    }
    if (c != Cached::Ok) {
        why.text += "; " + Unusable(c, err);
        return false;
    }
    listedAt_ = at;
    // Unreadable: the copy as it was read.
    for (const Pending& p : outbox_.Peek()) {
        size_t pos;
        if (p.kind != Kind::Rent || !Find(p.record, pos)) continue;
        int64_t sum = int64_t{lst[pos].CountRent} + p.count;
        lst[pos].CountRent = static_cast<int32_t>(sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : sum);
    }
    return true;
}

// It is written while the operator reads the listing, since at 100,000
// records it costs a fifth of the listing's time; a failure costs
// nothing now, and is told once.
void Offline::Remember() {
    CopyWritten();
    if (CachePath().empty()) return;
    std::string words;
    if (int err = CacheFile(target_, true, cachePath_, &words)) {
        if (err == kNotPrivate) {
            outbox_.Distrust(words);
            return;
        }
        if (err != cacheErr_)
            news_.push_back("Список не сохранён на этом рабочем месте для работы без связи: " + ReasonText(err));
        cacheErr_ = err;
        return;
    }
    atExit = this;
    static bool waits = [] { return std::atexit(WaitAtExit) == 0; }();
    writing_ = new Writing{cachePath_, target_, outbox_.Inventory(), static_cast<int64_t>(std::time(nullptr)), lst,
                           ids_};
    // Without a thread, or a way to wait for it at exit, it is written now.
    int started = waits ? RunFor(WriteCopy, writing_, 0) : -1;
    if (started < 0) WriteCopy(writing_);
    remembered_ = true;  // as far as lst goes: CopyWritten tells otherwise
}
