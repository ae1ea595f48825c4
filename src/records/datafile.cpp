#include "records/datafile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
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

    // New files get the usual 0666 less umask; an existing file keeps
    // its permission bits.
    struct stat st;
    bool keepMode = stat(target.c_str(), &st) == 0;

    // A temporary file left by a crash is stale: this copy holds the lock.
    unlink(temp.c_str());
    texnika = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (texnika < 0) return errno;

    int err = 0;
    if (keepMode && fchmod(texnika, st.st_mode & 07777) != 0) err = errno;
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

    // Make the rename itself durable. Some file systems cannot sync a
    // folder (EINVAL); the new file is in place either way.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno;
    if (fsync(dir) != 0 && errno != EINVAL) err = errno;
    if (close(dir) != 0 && !err) err = errno;
    return err;
}

bool Lock() {
    // Left open for the whole run: the lock lives as long as the process.
    int fd = open(kLockFile, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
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
