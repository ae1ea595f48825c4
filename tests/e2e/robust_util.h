// Small helpers shared by the tests that check what the program does to
// the data file under crashes, failed saves, a second copy and odd input.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace robust {

// The full name of a program found in PATH, or "".
inline std::string InPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string full = (dir.empty() ? "." : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
    }
    return "";
}

// The command that runs the program as the ordinary user nobody (65534),
// for the permission cases: root may write anything. Empty when the
// tests already run as an ordinary user; false when that is needed and
// setpriv, which drops root rights, is missing.
inline bool AsNobody(std::vector<std::string>& wrapper) {
    wrapper.clear();
    if (geteuid() != 0) return true;
    std::string setpriv = InPath("setpriv");
    if (setpriv.empty()) return false;
    wrapper = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    return true;
}

// The marks of chattr (FS_IMMUTABLE_FL, FS_APPEND_FL) on a file or a
// folder for as long as this lives. Setting them needs root and a file
// system that has them.
class Marks {
public:
    // No flags: nothing to set or clear.
    Marks(const std::string& path, int flags) : path_(path), flags_(flags) {
        error_ = flags ? Set(true) : 0;
    }
    ~Marks() {
        if (error_ == 0 && flags_) Set(false);
    }
    Marks(const Marks&) = delete;
    Marks& operator=(const Marks&) = delete;
    int error() const { return error_; }

private:
    // The file's other flags (ext4's extents among them) stay as they are.
    int Set(bool on) {
        int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return errno;
        int flags = 0;
        int err = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
        flags = on ? flags | flags_ : flags & ~flags_;
        if (!err && ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
        close(fd);
        return err;
    }
    std::string path_;
    int flags_;
    int error_ = 0;
};

// Two records in code page 866, the second one with a Cyrillic name
// ("Пылесос") and a negative count, so a load-and-save that garbles bytes
// or signs shows.
inline std::string Fixture() {
    return Record("Holodilnik", "Germany", 2015, "Bosch", "KGN39", 3) +
           Record("\x8f\xeb\xab\xa5\xe1\xae\xe1", "Russia", 1999, "Vityaz", "VS-1", -2);
}

// The count of record n (from 0) in a file image.
inline int32_t CountOf(const std::string& file, size_t n) {
    uint32_t u = 0;
    for (int i = 3; i >= 0; --i)
        u = (u << 8) | static_cast<unsigned char>(file.at(n * 96 + 92 + static_cast<size_t>(i)));
    return static_cast<int32_t>(u);
}

// The image with the count of record n replaced.
inline std::string WithCount(std::string file, size_t n, int32_t count) {
    uint32_t u = static_cast<uint32_t>(count);
    for (size_t i = 0; i < 4; ++i) file[n * 96 + 92 + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
    return file;
}

// Empty when the file image is a whole number of records whose text
// fields each end with a zero byte inside their width; otherwise what is
// wrong with it.
inline std::string WholeRecords(const std::string& file) {
    if (file.size() % 96 != 0) return "size " + std::to_string(file.size()) + " is not a multiple of 96";
    static const struct {
        const char* name;
        size_t at, width;
    } fields[] = {{"Name", 0, 30}, {"Country", 30, 15}, {"Marka", 52, 25}, {"Model", 77, 15}};
    for (size_t r = 0; r < file.size() / 96; ++r)
        for (const auto& f : fields)
            if (std::memchr(file.data() + r * 96 + f.at, 0, f.width) == nullptr)
                return "record " + std::to_string(r + 1) + ": " + f.name + " has no zero byte";
    return "";
}

// The input bytes with everything unprintable escaped, for failure messages.
inline std::string Escaped(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace robust
