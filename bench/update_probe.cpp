// One bare UPDATE round trip, again and again: the yardstick of a
// rental's time through the same path at the same moment.
//
//   update_probe CONNINFO SECONDS INTERVAL_MS ID
//
// Every INTERVAL_MS it times one "UPDATE texnika SET count_rent =
// count_rent + 0 WHERE id = $1" (a round trip that changes nothing) and
// prints its microseconds, one a line; a failed one is "failed ...".
#include <libpq-fe.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: update_probe CONNINFO SECONDS INTERVAL_MS ID\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    PGconn* c = PQconnectdb(argv[1]);
    if (PQstatus(c) != CONNECTION_OK) {
        std::fprintf(stderr, "update_probe: %s", PQerrorMessage(c));
        return 1;
    }
    const char* values[] = {argv[4]};
    Clock::time_point end = Clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    std::chrono::milliseconds interval(std::atoi(argv[3]));
    while (Clock::now() < end) {
        Clock::time_point t0 = Clock::now();
        PGresult* r = PQexecParams(c, "UPDATE texnika SET count_rent = count_rent + 0 WHERE id = $1::bigint", 1,
                                   nullptr, values, nullptr, nullptr, 0);
        long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        if (PQresultStatus(r) == PGRES_COMMAND_OK)
            std::printf("%ld\n", us);
        else
            std::printf("failed %s", PQresultErrorMessage(r));
        PQclear(r);
        if (PQstatus(c) != CONNECTION_OK) PQreset(c);
        std::this_thread::sleep_until(t0 + interval);
    }
    std::fflush(stdout);
    PQfinish(c);
    return 0;
}
