// The checksum of the program's own files at the counter (the copy of a
// listing, the kept changes): whole 8-byte words, four at a time in four
// lanes, so that it keeps up with the disk's cache. A flipped bit
// anywhere changes it; it guards against damage, not against a writer
// who means harm (that is what the state folder's rights are for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct Sum {
    static constexpr uint64_t k1 = 0x9e3779b185ebca87ULL, k2 = 0xc2b2ae3d27d4eb4fULL;
    uint64_t lane[4] = {k1, k2, ~k1, ~k2};
    uint64_t words = 0;

    static uint64_t Word(const char* at) {
        uint64_t v;
        std::memcpy(&v, at, sizeof v);  // little-endian, as texnika.h pins
        return v;
    }
    static uint64_t Round(uint64_t acc, uint64_t w) {
        acc += w * k2;
        acc = (acc << 31) | (acc >> 33);
        return acc * k1;
    }
    void Add(const char* p, size_t n) {  // n: a multiple of 8
        size_t i = 0;
        for (; i + 32 <= n; i += 32) {
            lane[0] = Round(lane[0], Word(p + i));
            lane[1] = Round(lane[1], Word(p + i + 8));
            lane[2] = Round(lane[2], Word(p + i + 16));
            lane[3] = Round(lane[3], Word(p + i + 24));
        }
        for (; i < n; i += 8) lane[0] = Round(lane[0], Word(p + i));
        words += n / 8;
    }
    uint64_t Value() const {
        uint64_t h = words;
        for (uint64_t l : lane) h = Round(h ^ l, l) + k2;
        h ^= h >> 29;
        h *= k1;
        return h ^ (h >> 32);
    }
};
