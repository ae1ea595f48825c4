// A command's tries: when the next one begins, and what the operator is told.
#include "server/tries.h"

#include "os/system.h"
#include "server/pgconn.h"

using Clock = std::chrono::steady_clock;

// Tick is hooked into the waiting only while a line exists. Clearing r also unhooks it, so nothing
// calls a null line_.
void Retry::OnRetry(Retrying r) {
    line_ = r;
    if (r)
        WhileWaiting([this] { Tick(); });
    else
        WhileWaiting(nullptr);
}

void Retry::Tell(int attempt, int seconds) {
    toldAttempt_ = attempt;
    toldSeconds_ = seconds;
    toldAt_ = Clock::now();
    // Keeping the attempt, its seconds and the time lets Tick add the seconds since. End's attempt
    // 0 then stops Tick from going on.
    line_(attempt, seconds, seconds_);
}

void Retry::Tick() {
    if (!line_ || toldAttempt_ == 0) return;
    auto since = Clock::now() - toldAt_;
    line_(toldAttempt_, toldSeconds_ + static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(since).count()),
          seconds_);
}

int Attempts::Seconds() const {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count());
}

bool Attempts::Next() {
    // The first two calls start at once. From the third on, each waits a second, and none starts
    // once the retry time has passed.
    if (attempt_ > 1) {
        if (Seconds() >= retry_.seconds_) return false;
        Pause(1000);
    }
    ++attempt_;
    if (retry_.line_ && (attempt_ > 2 || (attempt_ == 2 && Clock::now() - start_ >= std::chrono::seconds(1)))) {
        retry_.Tell(attempt_, Seconds());
        told_ = true;
    }
    return true;
}

void Attempts::End() {
    if (told_) retry_.Tell(0, Seconds());
}
