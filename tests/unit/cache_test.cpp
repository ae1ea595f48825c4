/*
 * Checks that SaveCache writes records, ids, an inventory and a time that LoadCache returns
 * unchanged, and how LoadCache sorts the files it refuses. Make builds the inputs, each test saves
 * them into a Folder, then alters the file or the expected target and inventory before loading. A
 * refused load is expected to leave the output record count at zero, and a file that does not
 * exist is reported as None rather than Damaged.
 */
#include "server/cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "folder.h"

namespace {

namespace fs = std::filesystem;

// The trailing space belongs to the target, so kTarget plus "x" differs only in its last
// character.
const std::string kTarget = "host=127.0.0.1 port=5432 dbname=prokat user=kassa ";
const std::string kInventory = "0b5d7c1e-3a4f-4e2b-9c8d-112233445566";

// n records with ids that run with gaps (every seventh missing), so that
// the ids are not one run.
void Make(size_t n, Records& list, Ids& ids) {
    ASSERT_TRUE(list.Reserve(n));
    // The reserved upper bound 10 + 2n stays above every id Make appends; for n = 9000 the last id
    // is 10 + 8999 + 1285 = 10294.
    ASSERT_TRUE(ids.Reserve(n, 10, 10 + static_cast<int64_t>(n) * 2));
    list.count = 0;
    for (size_t i = 0; i < n; ++i) {
        Texnika t{};
        std::snprintf(t.Name, sizeof t.Name, "Холодильник%u", static_cast<unsigned>(i % 10000));
        std::strcpy(t.Country, "Россия");
        std::strcpy(t.Marka, "Атлант");
        std::strcpy(t.Model, "ХМ-4010");
        t.Year = 2000 + static_cast<int32_t>(i % 25);
        // Records 0 to 2 get negative counts (-3, -2, -1).
        t.CountRent = static_cast<int32_t>(i) - 3;
        ASSERT_TRUE(list.Append(t));
        // For i = 6 the id is 16 and for i = 7 it is 18, so 17 is skipped.
        ASSERT_TRUE(ids.Append(10 + static_cast<int64_t>(i + i / 7)));
    }
}

TEST(Cache, WhatIsSavedIsReadBackRecordForRecordAndIdForId) {
    // The sizes cover an empty list, a single record and a long list.
    for (size_t n : {size_t{0}, size_t{1}, size_t{9000}}) {
        SCOPED_TRACE(n);
        Folder f;
        Records list;
        Ids ids;
        Make(n, list, ids);
        ASSERT_EQ(0, SaveCache(f / "copy", kTarget, kInventory, 1797500000, list, ids));
        Records back;
        Ids backIds;
        std::string inventory;
        int64_t at = 0;
        int err = -1;
        ASSERT_EQ(Cached::Ok, LoadCache(f / "copy", kTarget, inventory, at, back, backIds, err));
        EXPECT_EQ(kInventory, inventory);
        EXPECT_EQ(1797500000, at);
        ASSERT_EQ(n, back.count);
        ASSERT_EQ(n, backIds.count);
        for (size_t i = 0; i < n; ++i) {
            // The bytes can be compared whole because Make zero-fills each record, including
            // padding and unused name space.
            ASSERT_EQ(0, std::memcmp(&list[i], &back[i], sizeof(Texnika))) << i;
            ASSERT_EQ(ids[i], backIds[i]) << i;
        }
        // Only the copy itself is left: no temporary file.
        EXPECT_EQ(1, std::distance(fs::directory_iterator(f.path), fs::directory_iterator{}));
        list.Clear();
        back.Clear();
    }
}

TEST(Cache, ADamagedOrTruncatedCopyIsNeverTakenForOne) {
    Folder f;
    Records list;
    Ids ids;
    Make(40, list, ids);
    ASSERT_EQ(0, SaveCache(f / "copy", kTarget, kInventory, 1797500000, list, ids));
    const std::string good = Bytes(f / "copy");
    Records back;
    Ids backIds;
    std::string inventory;
    int64_t at = 0;
    int err = 0;
    // One bit flipped in every byte in turn, then every length short of
    // the whole, then one byte too many.
    for (size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        // The bit flipped moves with i % 8, so all eight bit positions are tried across the file.
        bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
        Put(f / "bad", bad);
        inventory.clear();
        Cached c = LoadCache(f / "bad", kTarget, inventory, at, back, backIds, err);
        // A flip inside the stored target or inventory may be reported as Foreign instead of
        // Damaged.
        ASSERT_TRUE(c == Cached::Damaged || c == Cached::Foreign) << "byte " << i;
        ASSERT_EQ(0u, back.count);
    }
    // Steps of seven start at zero, so an empty file is also expected to be Damaged and not None.
    for (size_t n = 0; n < good.size(); n += 7) {
        Put(f / "bad", good.substr(0, n));
        ASSERT_EQ(Cached::Damaged, LoadCache(f / "bad", kTarget, inventory, at, back, backIds, err)) << n;
    }
    Put(f / "bad", good + "x");
    EXPECT_EQ(Cached::Damaged, LoadCache(f / "bad", kTarget, inventory, at, back, backIds, err));
    EXPECT_EQ(Cached::None, LoadCache(f / "none", kTarget, inventory, at, back, backIds, err));
    list.Clear();
    back.Clear();
}

TEST(Cache, ACopyOfAnotherDatabaseOrInventoryIsForeign) {
    Folder f;
    Records list;
    Ids ids;
    Make(3, list, ids);
    ASSERT_EQ(0, SaveCache(f / "copy", kTarget, kInventory, 1797500000, list, ids));
    Records back;
    Ids backIds;
    int64_t at = 0;
    int err = 0;
    std::string inventory;
    EXPECT_EQ(Cached::Foreign, LoadCache(f / "copy", kTarget + "x", inventory, at, back, backIds, err));
    EXPECT_EQ(Cached::Foreign,
              LoadCache(f / "copy", "host=127.0.0.1 port=5432 dbname=other user=kassa ", inventory, at, back,
                        backIds, err));
    inventory = "0b5d7c1e-3a4f-4e2b-9c8d-000000000000";
    EXPECT_EQ(Cached::Foreign, LoadCache(f / "copy", kTarget, inventory, at, back, backIds, err));
    EXPECT_EQ(0u, back.count);
    inventory = kInventory;
    // With the saved inventory the same file loads, so the earlier Foreign results came from the
    // mismatch alone.
    EXPECT_EQ(Cached::Ok, LoadCache(f / "copy", kTarget, inventory, at, back, backIds, err));
    list.Clear();
    back.Clear();
}

}  // namespace
