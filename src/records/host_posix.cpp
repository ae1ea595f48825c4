#include "records/host.h"

#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

bool RandomBytes(unsigned char* out, size_t n) {
    while (n > 0) {
        ssize_t got = getrandom(out, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

namespace {

// Makes the folder and those above it that are missing.
int MakeFolders(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return errno;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

int StateFolder(std::string& folder, bool make) {
    // The XDG rule: a path that is not absolute is to be ignored.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') {
        folder = std::string(state) + "/prokat";
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') return ENOENT;
        folder = std::string(home) + "/.local/state/prokat";
    }
    return make ? MakeFolders(folder) : 0;
}

namespace {

// libpq's home folder: HOME, else the user's entry; empty when neither.
std::string Home() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* user = getpwuid(geteuid());
        home = user ? user->pw_dir : nullptr;
    }
    return home ? home : "";
}

}  // namespace

std::string UserServiceFile() {
    if (const char* file = std::getenv("PGSERVICEFILE")) return file;
    std::string home = Home();
    return home.empty() ? "" : home + "/.pg_service.conf";
}

std::string UserPasswordFile() {
    std::string home = Home();
    return home.empty() ? "" : home + "/.pgpass";
}

std::string UserRootCertificate() {
    std::string home = Home();
    return home.empty() ? "" : home + "/.postgresql/root.crt";
}

bool IgnoredForItsMode(const std::string& path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    return !S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

std::string SystemServiceFile() {
    const char* folder = std::getenv("PGSYSCONFDIR");
    return std::string(folder ? folder : "/etc/postgresql-common") + "/pg_service.conf";
}

namespace {

struct Job {
    void (*fn)(void*);
    void* arg;
    std::atomic<bool> done{false};
};

void* Work(void* p) {
    Job* job = static_cast<Job*>(p);
    job->fn(job->arg);
    // Whoever waited no more leaves the job to this thread.
    if (job->done.exchange(true)) delete job;
    return nullptr;
}

}  // namespace

int RunFor(void (*fn)(void*), void* arg, int ms) {
    Job* job = new Job{fn, arg};
    pthread_t t;
    if (pthread_create(&t, nullptr, Work, job) != 0) {
        delete job;
        return -1;
    }
    pthread_detach(t);
    for (int waited = 0; waited < ms; waited += 10) {
        if (job->done.load()) {
            delete job;
            return 1;
        }
        Pause(10);
    }
    if (job->done.exchange(true)) {  // it ended just now
        delete job;
        return 1;
    }
    return 0;
}

void Pause(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int AwaitSocket(int socket, int ms, bool write) {
    pollfd p{socket, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    for (;;) {
        int n = poll(&p, 1, ms);
        if (n >= 0) return n > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}
