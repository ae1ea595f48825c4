#include "records/host.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>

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

// Makes the folder and those above it that are missing, for this user
// alone whatever the umask.
int MakeFolders(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) == 0) {
            // The umask may have taken the owner's own bits.
            if (chmod(part.c_str(), 0700) != 0) return errno;
            continue;
        }
        if (errno == EEXIST) continue;
        return errno;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

Meta MetaOf(const struct stat& st) {
    Meta m;
    m.exists = true;
    m.mode = st.st_mode & 07777;
    m.owner = st.st_uid;
    m.group = st.st_gid;
    return m;
}

// Whether the folder and those above it are this user's own (see
// StateFolder): 0, ENOENT when it is not there, kNotPrivate and words, or
// why it cannot be looked at.
int Own(const std::string& folder, std::string* words) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    const uid_t me = geteuid();
    if (st.st_uid != me || (st.st_mode & 022)) {
        if (words) *words = NotPrivate(folder, MetaOf(st), true);
        return kNotPrivate;
    }
    for (size_t slash = folder.rfind('/'); slash != std::string::npos && slash > 0;
         slash = folder.rfind('/', slash - 1)) {
        std::string above = folder.substr(0, slash);
        if (stat(above.c_str(), &st) != 0) return errno;
        bool owner = st.st_uid == me || st.st_uid == 0;
        bool open = (st.st_mode & 022) && !(st.st_mode & S_ISVTX);
        if (!owner || open) {
            if (words) *words = NotPrivate(above, MetaOf(st), true);
            return kNotPrivate;
        }
    }
    if (stat("/", &st) != 0) return errno;
    if ((st.st_uid != me && st.st_uid != 0) || ((st.st_mode & 022) && !(st.st_mode & S_ISVTX))) {
        if (words) *words = NotPrivate("/", MetaOf(st), true);
        return kNotPrivate;
    }
    return 0;
}

}  // namespace

int StateFolder(std::string& folder, bool make, std::string* words) {
    // The XDG rule: a path that is not absolute is to be ignored.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') {
        folder = std::string(state) + "/prokat";
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') return ENOENT;
        folder = std::string(home) + "/.local/state/prokat";
    }
    if (make)
        if (int err = MakeFolders(folder)) return err;
    int err = Own(folder, words);
    // Not there yet: nothing in it to trust or not.
    return err == ENOENT && !make ? 0 : err;
}

std::string NotPrivate(const std::string& path, const Meta& m, bool folder) {
    if (m.owner != geteuid()) {
        const passwd* user = getpwuid(static_cast<uid_t>(m.owner));
        std::string who = user && user->pw_name ? user->pw_name : "uid " + std::to_string(m.owner);
        return std::string(folder ? "папка " : "файл ") + path + " принадлежит другому пользователю (" + who + ")";
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(m.mode & 07777));
    return std::string(folder ? "в папку " : "в файл ") + path + " могут писать другие пользователи (права " +
           mode + ")";
}

int FolderNames(const std::string& folder, std::vector<std::string>& names) {
    names.clear();
    DIR* d = opendir(folder.c_str());
    if (!d) return errno;
    errno = 0;
    while (const dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    int err = errno;
    closedir(d);
    return err;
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
    // A new thread takes the mask of the one that made it: made with
    // every signal blocked, it never takes one that the main thread waits
    // for (a stop's end, a new window size), whose handler must break off
    // the main thread's wait.
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    int made = pthread_create(&t, nullptr, Work, job);
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    if (made != 0) {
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
