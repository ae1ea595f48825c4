// The equipment record and the shop's in-memory list of them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

// One kind of appliance the shop rents out. The struct is the 96-byte
// record image of the data file, so its layout is pinned below: the
// loader and the saver move whole arrays of it to and from the file.
struct Texnika {
    char Name[30];     // each text field: one word ended by a zero byte
    char Country[15];  // (3 filler bytes follow)
    int32_t Year;
    char Marka[25];
    char Model[15];
    int32_t CountRent;  // units rented so far; may be negative
};

static_assert(std::endian::native == std::endian::little,
              "the data file holds little-endian integers");
static_assert(sizeof(Texnika) == 96);
static_assert(offsetof(Texnika, Name) == 0);
static_assert(offsetof(Texnika, Country) == 30);
static_assert(offsetof(Texnika, Year) == 48);
static_assert(offsetof(Texnika, Marka) == 52);
static_assert(offsetof(Texnika, Model) == 77);
static_assert(offsetof(Texnika, CountRent) == 92);

// The whole inventory, in file and screen order. Ordinal number n as the
// operator types it is lst[n - 1].
extern std::vector<Texnika> lst;

// Scratch record through which a new record is entered.
extern Texnika txn;
