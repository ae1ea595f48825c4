// What the fuzzers of files share: a folder of their own, in memory where
// there is one, so that the fsync of every save costs nothing, and a
// file's bytes written and read whole.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// A new folder of the fuzzer's own; empty when none could be made.
inline std::string MakeFolder() {
    char shm[] = "/dev/shm/prokat-fuzz-XXXXXX";
    char tmp[] = "/tmp/prokat-fuzz-XXXXXX";
    const char* made = mkdtemp(shm);
    if (!made) made = mkdtemp(tmp);
    return made ? made : "";
}

// The file at path made anew, with mode, holding just these bytes.
inline bool WriteWhole(const char* path, const uint8_t* data, size_t size, mode_t mode) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

// All the bytes of the open file, from its start, whatever its offset.
inline bool ReadWhole(int fd, std::string& bytes) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    bytes.assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// All the bytes of the file at path.
inline bool ReadWhole(const char* path, std::string& bytes) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool read = ReadWhole(fd, bytes);
    return close(fd) == 0 && read;
}
