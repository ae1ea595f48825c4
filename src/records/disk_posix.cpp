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

}  // namespace

int OpenRead(const std::string& path, Handle& h, uint64_t& size) {
    h = kNoFile;
    size = 0;
    int fd = Open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st;
    int err = 0;
    if (Again([&] { return fstat(fd, &st); }) != 0) err = errno;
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

int CreateNew(const std::string& path, Handle& h) {
    int fd = Open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    h = fd < 0 ? kNoFile : fd;
    return fd < 0 ? errno : 0;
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

int Replace(const std::string& from, const std::string& to) {
    return Again([&] { return rename(from.c_str(), to.c_str()); }) != 0 ? errno : 0;
}

int Remove(const std::string& path) {
    return Again([&] { return unlink(path.c_str()); }) != 0 ? errno : 0;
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

int Look(const std::string& path, Meta& m) {
    m = Meta{};
    struct stat st;
    if (Again([&] { return stat(path.c_str(), &st); }) != 0) return errno == ENOENT ? 0 : errno;
    m.exists = true;
    m.mode = st.st_mode & 07777;
    m.owner = st.st_uid;
    m.group = st.st_gid;
    // Root may write any file; the bits still say that no one should.
    m.readOnly = (st.st_mode & 0222) == 0;
    return Again([&] { return access(path.c_str(), W_OK); }) != 0 ? errno : 0;
}

int Keep(Handle h, const Meta& m) {
    if (!m.exists) return 0;  // new files get the usual 0666 less umask
    if (Again([&] { return fchmod(Fd(h), static_cast<mode_t>(m.mode)); }) != 0) return errno;
    // Only root may give a file away; others keep what they can.
    if (Again([&] {
            return fchown(Fd(h), static_cast<uid_t>(m.owner), static_cast<gid_t>(m.group));
        }) != 0 &&
        errno != EPERM)
        return errno;
    return 0;
}

int LockFile(const std::string& path, Handle& h) {
    h = kNoFile;
    int fd = Open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) return errno == ELOOP ? EINVAL : errno;  // ELOOP: a link in its place
    struct stat st;
    int err = 0;
    if (Again([&] { return fstat(fd, &st); }) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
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
    size_t slash = file.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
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
