#include "records/disk.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

int Fd(Handle h) { return static_cast<int>(h); }

}  // namespace

int OpenRead(const std::string& path, Handle& h, uint64_t& size) {
    h = kNoFile;
    size = 0;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;  // a pipe or a device: not a data file
    if (err) {
        close(fd);
        return err;
    }
    h = fd;
    size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int Create(const std::string& path, Handle& h) {
    // No O_TRUNC, so a file that appeared meanwhile is never cut.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    h = fd < 0 ? kNoFile : fd;
    return fd < 0 ? errno : 0;
}

int CreateNew(const std::string& path, Handle& h) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    h = fd < 0 ? kNoFile : fd;
    return fd < 0 ? errno : 0;
}

int ReadAll(Handle h, char* buf, size_t size, size_t& got) {
    got = 0;
    while (got < size) {
        ssize_t n = read(Fd(h), buf + got, size - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

int WriteAll(Handle h, const char* buf, size_t size) {
    while (size > 0) {
        ssize_t n = write(Fd(h), buf, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;  // no progress and no error: do not spin
        buf += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int Flush(Handle h) { return fsync(Fd(h)) != 0 ? errno : 0; }

int Close(Handle h) { return close(Fd(h)) != 0 ? errno : 0; }

int Replace(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
}

int Remove(const std::string& path) { return unlink(path.c_str()) != 0 ? errno : 0; }

std::string Resolve(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        char link[PATH_MAX];
        ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
        if (n < 0) return at;
        std::string next(link, static_cast<size_t>(n));
        size_t slash = at.rfind('/');
        if (next[0] != '/' && slash != std::string::npos) next = at.substr(0, slash + 1) + next;
        at = next;
    }
    return at;
}

int Look(const std::string& path, Meta& m) {
    m = Meta{};
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    m.exists = true;
    m.mode = st.st_mode & 07777;
    m.owner = st.st_uid;
    m.group = st.st_gid;
    return access(path.c_str(), W_OK) != 0 ? errno : 0;
}

int Keep(Handle h, const Meta& m) {
    if (!m.exists) return 0;  // new files get the usual 0666 less umask
    if (fchmod(Fd(h), static_cast<mode_t>(m.mode)) != 0) return errno;
    // Only root may give a file away; others keep what they can.
    if (fchown(Fd(h), static_cast<uid_t>(m.owner), static_cast<gid_t>(m.group)) != 0 &&
        errno != EPERM)
        return errno;
    return 0;
}

int LockFile(const std::string& path, Handle& h) {
    h = kNoFile;
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        close(fd);
        return err == EAGAIN ? EWOULDBLOCK : err;
    }
    h = fd;
    return 0;
}

void SyncFolderOf(const std::string& file) {
    size_t slash = file.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    // A folder that cannot be opened (write-only) or synced (EINVAL on
    // some file systems) keeps the rename as durable as the system makes it.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync(dir);
        (void)close(dir);
    }
}

bool Fits(uint64_t bytes) {
    // The system refuses a single allocation beyond its memory and swap.
    struct sysinfo si;
    if (sysinfo(&si) != 0) return true;
    return bytes / si.mem_unit <= uint64_t{si.totalram} + si.totalswap;
}
