// A folder of a test's own, and the bytes of its files read and put whole.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "os/system.h"

// A fresh folder in the system's temporary one, removed with what is in it.
struct Folder {
    std::filesystem::path path;
    Folder() {
        // A name from the system's random source: test programs run side
        // by side, and under Wine each starts with the same addresses and
        // the same std::rand.
        unsigned char id[16];
        if (!RandomBytes(id, sizeof id)) std::abort();
        std::string name = "prokat-unit-";
        for (unsigned char b : id) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", b);
            name += hex;
        }
        path = std::filesystem::temp_directory_path() / name;
        std::filesystem::create_directories(path);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string operator/(const char* name) const { return (path / name).string(); }
};

// The whole file; empty when it cannot be read.
inline std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file made anew with just these bytes.
inline void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
