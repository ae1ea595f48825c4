// The equipment record and the shop's in-memory list of them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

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

// An ordered list of records in one block of memory from os/system.h. It
// holds what the program needs of a list and no more; running out of
// memory is a result the caller sees, never an exception.
struct Records {
    Texnika* items = nullptr;
    size_t count = 0;  // records held
    size_t room = 0;   // records the block has room for
    size_t bytes = 0;  // the block's size

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    Texnika* data() { return items; }
    const Texnika* data() const { return items; }
    Texnika& operator[](size_t pos) { return items[pos]; }
    const Texnika& operator[](size_t pos) const { return items[pos]; }
    Texnika* begin() { return items; }
    Texnika* end() { return items + count; }
    const Texnika* begin() const { return items; }
    const Texnika* end() const { return items + count; }

    // Makes room for n records in all. False when the memory cannot be
    // had; the list is then as it was.
    [[nodiscard]] bool Reserve(size_t n);
    // Counts n more records as held: the caller has written them in
    // place behind the last one, within the room Reserve made.
    void Extend(size_t n) { count += n; }
    // Adds a copy of t at the end; false, and the list as it was, when
    // there is no memory for it.
    [[nodiscard]] bool Append(const Texnika& t);
    // Puts a copy of t at pos, the records from there on one further
    // back; false, and the list as it was, when there is no memory for it.
    // Right after a Remove there always is.
    [[nodiscard]] bool Insert(size_t pos, const Texnika& t);
    // Removes the record at pos; the ones behind it move up.
    void Remove(size_t pos);
    // Empties the list and gives its memory back.
    void Clear();
};

// The whole inventory, in file and screen order. Ordinal number n as the
// operator types it is lst[n - 1].
extern Records lst;

// Scratch record through which a new record is entered.
extern Texnika txn;
