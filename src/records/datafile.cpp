#include "records/datafile.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "records/texnika.h"

int texnika = -1;

namespace {

// Reads into buf until it is full or the file ends; returns the bytes
// read, or -1 with errno set.
ssize_t ReadAll(int fd, char* buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, buf + done, size - done);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool WriteAll(int fd, const char* buf, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, buf, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {  // no progress and no error: do not spin
            errno = EIO;
            return false;
        }
        buf += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The file a save must replace: the data file itself, or the end of its
// chain of symbolic links, so that a link stays a link.
std::string Target() {
    std::string path = kDataFile;
    for (int hops = 0; hops < 40; ++hops) {
        char link[PATH_MAX];
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n < 0) return path;
        std::string next(link, static_cast<size_t>(n));
        size_t slash = path.rfind('/');
        if (next[0] != '/' && slash != std::string::npos)
            next = path.substr(0, slash + 1) + next;
        path = next;
    }
    return path;
}

// Whether a list of that many bytes can be held at all: the system
// refuses a single allocation beyond its memory and swap, and a refusal
// there would end the program.
bool Fits(uint64_t bytes) {
    struct sysinfo si;
    if (sysinfo(&si) != 0) return true;
    return bytes / si.mem_unit <= uint64_t{si.totalram} + si.totalswap;
}

std::string Folder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Loaded Load(int& err) {
    err = 0;
    // O_NONBLOCK: a named pipe in the file's place must not hang start-up.
    texnika = open(kDataFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (texnika < 0) {
        if (errno != ENOENT) {
            err = errno;
            return Loaded::Unreadable;
        }
        // Missing: create it empty. No O_TRUNC, so a file that appeared
        // meanwhile is never cut.
        texnika = open(kDataFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (texnika < 0) {
            err = errno;
            return Loaded::NotCreated;
        }
        if (close(texnika) != 0) err = errno;
        texnika = -1;
        return err ? Loaded::NotCreated : Loaded::Created;
    }

    struct stat st;
    if (fstat(texnika, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;  // a pipe or a device: not a data file
    else if (!Fits(static_cast<uint64_t>(st.st_size))) err = ENOMEM;
    if (err) {
        close(texnika);
        texnika = -1;
        return Loaded::Unreadable;
    }

    // Read straight into the list, one piece at a time. resize zero-fills
    // what it adds: done for the whole list at once, that is one more pass
    // over all of its memory before the read, while a piece of 1 MiB is
    // still in the cache when the read overwrites it.
    const size_t piece = (size_t{1} << 20) / sizeof(Texnika);
    size_t count = static_cast<size_t>(st.st_size) / sizeof(Texnika);
    lst.reserve(count);
    while (lst.size() < count) {
        size_t old = lst.size();
        size_t want = count - old < piece ? count - old : piece;
        lst.resize(old + want);
        ssize_t got = ReadAll(texnika, reinterpret_cast<char*>(lst.data() + old),
                              want * sizeof(Texnika));
        if (got < 0) {
            err = errno;
            break;
        }
        lst.resize(old + static_cast<size_t>(got) / sizeof(Texnika));
        if (static_cast<size_t>(got) < want * sizeof(Texnika)) break;  // the file ended early
    }
    close(texnika);
    texnika = -1;
    if (err) {
        lst.clear();
        return Loaded::Unreadable;
    }
    return Loaded::Read;
}

int Save() {
    std::string target = Target();
    std::string temp = target + ".tmp";
    std::string folder = Folder(target);

    // An existing file keeps its permission bits and, where the system
    // allows it, its owner; a read-only one is not saved over. New files
    // get the usual 0666 less umask.
    struct stat st;
    bool exists = stat(target.c_str(), &st) == 0;
    if (exists && access(target.c_str(), W_OK) != 0) return errno;

    // A temporary file left by a crash is stale: this copy holds the lock.
    unlink(temp.c_str());
    texnika = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (texnika < 0) return errno;

    int err = 0;
    if (exists && fchmod(texnika, st.st_mode & 07777) != 0) err = errno;
    if (!err && exists && fchown(texnika, st.st_uid, st.st_gid) != 0 && errno != EPERM)
        err = errno;
    if (!err && !WriteAll(texnika, reinterpret_cast<const char*>(lst.data()),
                          lst.size() * sizeof(Texnika)))
        err = errno;
    if (!err && fsync(texnika) != 0) err = errno;
    if (close(texnika) != 0 && !err) err = errno;
    texnika = -1;
    if (!err && rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        unlink(temp.c_str());
        return err;
    }

    // Make the rename itself durable. The new file is in place whatever
    // happens here, so this step cannot make the save a failure: telling
    // the operator otherwise would have the change entered twice. A
    // folder that cannot be opened (write-only) or synced (EINVAL on some
    // file systems) keeps the rename as durable as the system makes it.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync(dir);
        (void)close(dir);
    }
    return 0;
}

bool Lock() {
    // Beside the file a save replaces, so that copies started in
    // different folders with links to one data file exclude each other.
    // Left open for the whole run: the lock lives as long as the process.
    std::string lock = Target() + ".lock";
    int fd = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;  // a read-only folder: nothing can be saved here anyway
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            close(fd);
            return false;
        }
        return true;
    }
    return true;
}
