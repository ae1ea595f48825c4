// A command's tries to reach the server: the retry time, the attempts
// one after another, and the operator's line that tells of them.
#pragma once

#include <chrono>

// Told while a command keeps trying to reach the server: the attempt
// (the second, where it follows a first that failed at once, is not
// told), the seconds since the command began and the retry time; attempt
// 0 when the trying is over, whatever came of it.
using Retrying = void (*)(int attempt, int seconds, int limit);

// The retry time and the line that tells of the tries, for every command.
class Retry {
public:
    void UseTime(int seconds) { seconds_ = seconds; }
    // From now on the tries are told to r (none: not told); while the
    // program waits for the server, the line of the attempt told last
    // moves on with the time, once a second.
    void OnRetry(Retrying r);

private:
    friend class Attempts;
    void Tell(int attempt, int seconds);
    void Tick();

    int seconds_ = 60;
    Retrying line_ = nullptr;
    // The last attempt told, where the trying goes on: its seconds then,
    // and when.
    int toldAttempt_ = 0;
    int toldSeconds_ = 0;
    std::chrono::steady_clock::time_point toldAt_;
};

// One command's attempts, until one is final or the retry time is over:
//     Attempts a(retry);
//     while (a.Next()) { ...; if (final) { a.End(); return ...; } }
//     a.End();
// After the second, attempts follow once a second. The second follows the
// first at once and is not told where the first failed at once (a
// connection that the server ended while the counter was idle is only
// found so); one that waited, and every later one, is told.
class Attempts {
public:
    explicit Attempts(Retry& retry) : retry_(retry), start_(std::chrono::steady_clock::now()) {}
    // Begins the next attempt; false once the retry time is over.
    bool Next();
    // The end of the tries, told where they were.
    void End();
    bool Told() const { return told_; }
    int Number() const { return attempt_; }

private:
    int Seconds() const;

    Retry& retry_;
    std::chrono::steady_clock::time_point start_;
    int attempt_ = 0;
    bool told_ = false;
};
