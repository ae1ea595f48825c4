// The POSIX side of the system seam (os/system.h): files, locks, the
// state folder, threads, sockets, random bytes, memory and the client
// library, each in a section of its own.

#include "os/system.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <pwd.h>
#include <sys/random.h>
#include <time.h>
#include <sys/mman.h>
#include <dlfcn.h>
#include <link.h>

// ----------------------------------------------------------------------

namespace {

int Fd(Handle h) { return static_cast<int>(h); }

// Runs the call again for as long as a signal interrupts it.
template <class Call>
auto Again(Call call) {
    auto r = call();
    while (r == -1 && errno == EINTR) r = call();
    return r;
}

int Open(const std::string& path, int flags, mode_t mode = 0) {
    return Again([&] { return open(path.c_str(), flags | O_CLOEXEC, mode); });
}

// close is not retried: on Linux the descriptor is gone even when close
// says EINTR, and a second close could hit a file opened meanwhile.
int Shut(int fd) { return close(fd) != 0 && errno != EINTR ? errno : 0; }

// 0 for a regular file, else what the data file's calls say of the kind
// of thing it is: EISDIR for a folder, EINVAL for anything else.
int Kind(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return 0;
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

std::string FolderOf(const std::string& file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

// EPERM when the system keeps the file or folder at path from being
// replaced or removed, or a folder's files from it (chattr +i, +a), for
// root too; 0 otherwise, and where the file system has no such marks or
// the file cannot be opened to ask.
int Marked(const std::string& path) {
    int fd = Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return 0;
    int flags = 0;
    int r = Again([&] { return ioctl(fd, FS_IOC_GETFLAGS, &flags); });
    (void)Shut(fd);
    return r == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) ? EPERM : 0;
}

}  // namespace

int OpenRead(const std::string& path, Handle& h, uint64_t& size) {
    h = kNoFile;
    size = 0;
    struct stat st;
    if (Again([&] { return stat(path.c_str(), &st); }) != 0) return errno;
    if (int err = Kind(st)) return err;  // a pipe, a socket or a device: not a data file
    int fd = Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    // ENXIO: a socket, put there since the look.
    if (fd < 0) return errno == ENXIO ? EINVAL : errno;
    int err = 0;
    if (Again([&] { return fstat(fd, &st); }) != 0) err = errno;
    else err = Kind(st);
    if (err) {
        close(fd);
        return err;
    }
    h = fd;
    size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int CreateNew(const std::string& path, Handle& h, bool own) {
    h = kNoFile;
    int fd = Open(path, O_WRONLY | O_CREAT | O_EXCL, own ? 0600 : 0666);
    if (fd < 0) return errno;
    // A umask such as 0222 would have the program make a file it may not
    // save over, or 0444 one it may not read back; a file of the state
    // folder is 0600 whatever the umask took from it.
    struct stat st;
    int err = 0;
    if (Again([&] { return fstat(fd, &st); }) != 0) err = errno;
    else if (own ? (st.st_mode & 0777) != 0600 && Again([&] { return fchmod(fd, 0600); }) != 0
                 : (st.st_mode & 0600) != 0600 &&
                       Again([&] { return fchmod(fd, (st.st_mode & 07777) | 0600); }) != 0)
        err = errno;
    // Held while it is written: a lock of its own, which RemoveLeftover
    // asks for. Made just now, nobody else holds it.
    else if (own && Again([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0)
        err = errno;
    if (err) {
        close(fd);
        unlink(path.c_str());  // made just now, with O_EXCL: this program's own
        return err;
    }
    h = fd;
    return 0;
}

int ReadAll(Handle h, char* buf, size_t size, size_t& got) {
    got = 0;
    while (got < size) {
        ssize_t n = Again([&] { return read(Fd(h), buf + got, size - got); });
        if (n < 0) return errno;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return 0;
}

int WriteAll(Handle h, const char* buf, size_t size) {
    while (size > 0) {
        ssize_t n = Again([&] { return write(Fd(h), buf, size); });
        if (n < 0) return errno;
        if (n == 0) return EIO;  // no progress and no error: do not spin
        buf += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int Flush(Handle h) { return Again([&] { return fsync(Fd(h)); }) != 0 ? errno : 0; }

int Close(Handle h) { return Shut(Fd(h)); }

int RenameOver(const std::string& from, const std::string& to) {
    return Again([&] { return rename(from.c_str(), to.c_str()); }) != 0 ? errno : 0;
}

int Remove(const std::string& path) {
    return Again([&] { return unlink(path.c_str()); }) != 0 ? errno : 0;
}

int PutInPlace(Handle h, const std::string& temp, const std::string& path) {
    // Renamed while it is still held, so that nothing finds it free
    // under its temporary name and takes it for a leftover.
    int err = RenameOver(temp, path);
    if (int closed = Shut(Fd(h)); closed && !err) err = closed;
    return err;
}

int RemoveLeftover(const std::string& path) {
    struct stat st;
    if (Again([&] { return lstat(path.c_str(), &st); }) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    int fd = Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ELOOP ? EINVAL : errno;
    struct stat held;
    int err = 0;
    if (Again([&] { return fstat(fd, &held); }) != 0) err = errno;
    else if (!S_ISREG(held.st_mode) || held.st_ino != st.st_ino || held.st_dev != st.st_dev) err = EBUSY;
    else if (held.st_uid != geteuid()) err = kNotPrivate;
    else if (Again([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0) err = errno == EWOULDBLOCK ? EBUSY : errno;
    // Free: its writer has ended, and a writer renames before it lets go,
    // so the name still being this file's means nobody will put it in
    // place any more.
    else if (Again([&] { return lstat(path.c_str(), &st); }) != 0) err = errno;
    else if (st.st_ino != held.st_ino || st.st_dev != held.st_dev) err = EBUSY;
    else if (Again([&] { return unlink(path.c_str()); }) != 0) err = errno;
    (void)Shut(fd);
    return err;
}

int MoveAside(const std::string& from, const std::string& to) {
    if (Again([&] { return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE); }) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a second name, then the first one
    // taken away; link never replaces anything.
    if (Again([&] { return link(from.c_str(), to.c_str()); }) != 0) return errno;
    return Remove(from);
}

int Private(Handle h, Meta& m) {
    m = Meta{};
    struct stat st;
    if (Again([&] { return fstat(Fd(h), &st); }) != 0) return errno;
    m.exists = true;
    m.mode = st.st_mode & 07777;
    m.owner = st.st_uid;
    m.group = st.st_gid;
    return st.st_uid != geteuid() || (st.st_mode & 022) ? kNotPrivate : 0;
}

int Resolve(const std::string& path, std::string& target) {
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        char link[PATH_MAX];
        ssize_t n = Again([&] { return readlink(target.c_str(), link, sizeof link - 1); });
        if (n < 0) {
            // Not a link, or nothing there yet: this is the file.
            if (errno == EINVAL || errno == ENOENT) return 0;
            return errno;
        }
        std::string next(link, static_cast<size_t>(n));
        size_t slash = target.rfind('/');
        if (next[0] != '/' && slash != std::string::npos) next = target.substr(0, slash + 1) + next;
        target = next;
    }
    return ELOOP;
}

int ReadMeta(const std::string& path, Meta& m) {
    m = Meta{};
    struct stat st;
    if (Again([&] { return stat(path.c_str(), &st); }) != 0) return errno == ENOENT ? 0 : errno;
    m.exists = true;
    m.mode = st.st_mode & 07777;
    m.owner = st.st_uid;
    m.group = st.st_gid;
    // Root may write any file; the bits still say that no one should.
    m.readOnly = (st.st_mode & 0222) == 0;
    if (Again([&] { return access(path.c_str(), W_OK); }) != 0) return errno;
    // An append-only file may be written but never replaced.
    if (int err = Marked(path)) return err;
    // In a folder with the sticky bit (such as /tmp) only the file's
    // owner, the folder's owner or root may replace it.
    struct stat dir;
    if (Again([&] { return stat(FolderOf(path).c_str(), &dir); }) != 0) return errno;
    uid_t me = geteuid();
    if ((dir.st_mode & S_ISVTX) && me != 0 && me != st.st_uid && me != dir.st_uid) return EPERM;
    return 0;
}

int WriteMeta(Handle h, const Meta& m) {
    if (!m.exists) return 0;  // new files get 0666 less the umask, and always the owner's rw
    if (Again([&] { return fchmod(Fd(h), static_cast<mode_t>(m.mode)); }) != 0) return errno;
    // Only root may give a file away, and root in a user namespace only
    // to an owner mapped there (EINVAL for any other): what cannot be
    // kept of the owner is left as this user's, and the group alone may
    // still be kept.
    auto own = [&](uid_t owner) {
        return Again([&] { return fchown(Fd(h), owner, static_cast<gid_t>(m.group)); }) == 0
                   ? 0
                   : errno;
    };
    int err = own(static_cast<uid_t>(m.owner));
    if (err == EPERM || err == EINVAL) err = own(static_cast<uid_t>(-1));
    return err == EPERM || err == EINVAL ? 0 : err;
}

int CanWriteIn(const std::string& folder) {
    struct stat st;
    if (Again([&] { return stat(folder.c_str(), &st); }) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // EACCES, EROFS, and EPERM for an immutable folder.
    if (Again([&] { return access(folder.c_str(), W_OK | X_OK); }) != 0) return errno;
    // An append-only folder takes new files but lets none be replaced.
    return Marked(folder);
}

int LockFile(const std::string& path, Handle& h, bool own) {
    h = kNoFile;
    struct stat st;
    if (Again([&] { return lstat(path.c_str(), &st); }) == 0) {
        if (int err = Kind(st)) return err;  // a link, a pipe, a socket: never opened
    } else if (errno != ENOENT) {
        return errno;
    }
    int fd = Open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, own ? 0600 : 0666);
    // Put there since the look: ELOOP for a link, ENXIO for a socket.
    if (fd < 0) return errno == ELOOP || errno == ENXIO ? EINVAL : errno;
    int err = 0;
    if (Again([&] { return fstat(fd, &st); }) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    // Made now, it may lack the bits the umask took; one there already
    // must be this user's alone. A lock file that is read-only for its
    // owner is locked all the same.
    else if (own && st.st_uid != geteuid()) err = kNotPrivate;
    else if (own && (st.st_mode & 022) && Again([&] { return fchmod(fd, 0600); }) != 0) err = kNotPrivate;
    else if (Again([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0)
        err = errno == EAGAIN ? EWOULDBLOCK : errno;
    if (err) {
        close(fd);
        return err;
    }
    h = fd;
    return 0;
}

void SyncFolderOf(const std::string& file) {
    std::string folder = FolderOf(file);
    // A folder that cannot be opened (write-only) or synced (EINVAL on
    // some file systems) keeps the rename as durable as the system makes it.
    int dir = Open(folder, O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        (void)Again([&] { return fsync(dir); });
        (void)Shut(dir);
    }
}

bool Fits(uint64_t bytes) {
    // The system refuses a single allocation beyond its memory and swap.
    struct sysinfo si;
    if (sysinfo(&si) != 0) return true;
    return bytes / si.mem_unit <= uint64_t{si.totalram} + si.totalswap;
}

const int kQuotaExceeded = EDQUOT;

const char* ErrorText(int err) { return std::strerror(err); }

// ----------------------------------------------------------------------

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

// ----------------------------------------------------------------------

namespace {

size_t RoundUp(size_t n, size_t unit) {
    return (n + unit - 1) / unit * unit;
}

}  // namespace

void* Obtain(size_t& bytes) {
    const long page = sysconf(_SC_PAGESIZE);
    const size_t unit = bytes >= kHugePage ? kHugePage : page > 0 ? size_t(page) : 4096;
    if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
    const size_t want = RoundUp(bytes, unit);
    // Anonymous pages come zeroed from the kernel at their first touch,
    // which here is the read that fills them: no pass of the program's own.
    const size_t slack = unit == kHugePage ? kHugePage : 0;
    // A small block is made resident by the mmap itself: one system call
    // in place of a page fault for each 4 KiB the read then touches.
    // A large one is not: its huge pages are made at the first touch,
    // and making them here would only move that cost.
    const int populate = slack ? 0 : MAP_POPULATE;
    void* got = mmap(nullptr, want + slack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
    if (got == MAP_FAILED) return nullptr;
    char* start = static_cast<char*>(got);
    if (slack) {
        // mmap aligns to a page only: take the aligned part and give the
        // rest back, so that every huge page of the block can be one.
        char* aligned = reinterpret_cast<char*>(
            RoundUp(reinterpret_cast<uintptr_t>(start), kHugePage));
        size_t head = static_cast<size_t>(aligned - start);
        size_t tail = slack - head;
        if ((head && munmap(start, head) != 0) || (tail && munmap(aligned + want, tail) != 0)) {
            munmap(got, want + slack);
            return nullptr;
        }
        start = aligned;
        // Only advice: a kernel without transparent huge pages refuses it
        // and the block works with small pages all the same.
        (void)madvise(start, want, MADV_HUGEPAGE);
    }
    bytes = want;
    return start;
}

void GiveBack(void* block, size_t bytes) {
    // Fails only for a block that is not one of Obtain's; nothing to undo.
    if (block) (void)munmap(block, bytes);
}

// ----------------------------------------------------------------------
// The POSIX side of loading libpq: the system's shared library, by the
// name its package installs it under, found as the dynamic linker finds
// any library.

namespace {

const char kLibrary[] = "libpq.so.5";

std::string Words() {
    const char* e = dlerror();
    return e ? e : "";
}

}  // namespace

struct ClientLibrary;

ClientLibrary* OpenClientLibrary(std::string& what, std::string& words) {
    // Its functions taken at once, and its names kept to itself.
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        what = std::string("Не удалось загрузить библиотеку ") + kLibrary +
               ", нужную для работы с базой данных (установите пакет libpq5)";
        words = Words();
    }
    return static_cast<ClientLibrary*>(lib);
}

void (*ClientFunction(ClientLibrary* lib, const char* name, std::string& words))() {
    dlerror();
    void* at = dlsym(lib, name);
    if (!at) words = Words();
    return reinterpret_cast<void (*)()>(at);
}

std::string ClientLibraryFile(ClientLibrary* lib) {
    link_map* map = nullptr;
    if (dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name) return kLibrary;
    return map->l_name;
}

void CloseClientLibrary(ClientLibrary* lib) { dlclose(lib); }

// libpq translates its messages into the locale's language and character
// set, and the connection string is in the terminal's.
const bool kClientUtf8 = false;
