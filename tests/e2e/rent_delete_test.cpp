// The rent and delete commands, and the whole road of a rental.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>

#include "harness.h"
#include "screens.h"

namespace {

// Three records whose counts are positive, zero and negative; each test copies them and never
// changes this vector.
const std::vector<Rec> kThree = {
    {"Holodilnik", "Rossiya", 2015, "Atlant", "XM-4010", 3},
    {"Pylesos", "Germaniya", 1999, "Bosch", "BGL3", 0},
    {"Utyug", "Kitai", 2021, "Philips", "GC1", -1},
};

// Takes the records by value and returns the copy with record pos (counted from 0) given a new
// count, so WithCount(kThree, 1, 8) is Pylesos with count 8 while the menu's pick for it is 2.
std::vector<Rec> WithCount(std::vector<Rec> recs, size_t pos, int32_t count) {
    recs[pos].count = count;
    return recs;
}

// The rent command on record 2 up to the end of the quantity dialogue.
std::string RentDialogue(const std::vector<Rec>& recs) {
    // The rent dialogue when the quantity is accepted at the first try: listing, record prompt,
    // then one quantity prompt and no complaint.
    return Listing(recs, kPickLabel) + kRentPrompt + kQuantityPrompt;
}

// Sums that land exactly on INT32_MAX or INT32_MIN are accepted, INT32_MAX plus -2147483648 gives
// -1, and "+5" is read as 5.
TEST(Rent, AddsTheQuantityToTheCount) {
    struct Case {
        int32_t count;
        const char* quantity;
        int32_t after;
    } cases[] = {
        {3, "5", 8},
        {0, "-2", -2},
        {4, "0", 4},
        {2147483646, "1", INT32_MAX},
        {-2147483647, "-1", INT32_MIN},
        {INT32_MAX, "-2147483648", -1},
        {10, "+5", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quantity);
        const std::vector<Rec> before = WithCount(kThree, 1, c.count);
        const std::vector<Rec> after = WithCount(kThree, 1, c.after);
        TempDir dir;
        WriteFile(dir / "texnika.txt", Images(before));
        // Command 3 rents record 2, the next line is the quantity, and command 2 then lists; the
        // listing shows the count in memory, while the file comparison shows it was saved.
        RunResult r = RunProkat(dir.path, std::string("3\n2\n") + c.quantity + "\n2\n");
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kMenu + RentDialogue(before) + kMenu + ListCommand(after), r.out);
        EXPECT_EQ(Images(after), ReadFile(dir / "texnika.txt"));
        // Only the data file and its lock file may remain, so a leftover temporary file fails the
        // test.
        EXPECT_EQ(kDataFiles, List(dir.path));
    }
}

// Each rejected line costs one more quantity prompt and one complaint, and the final "5" turns
// record 1's count of 3 into 8; a number beyond 32 bits gets kOutOfRange instead of the plain
// complaint.
TEST(Rent, QuantityMustBeAnInteger) {
    struct Case {
        const char* typed;
        std::vector<std::string> complaints;
    } cases[] = {
        {"abc\n5\n", {kQuantityComplaint}},
        {"5x\n1.5\n5\n", {kQuantityComplaint, kQuantityComplaint}},
        {"x 7\n5\n", {kQuantityComplaint}},  // the 7 goes with the rest of the bad line
        {"99999999999\n5\n", {kOutOfRange}},
        {"-2147483649 7\n5\n", {kOutOfRange}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        TempDir dir;
        WriteFile(dir / "texnika.txt", Images(kThree));
        RunResult r = RunProkat(dir.path, std::string("3\n1\n") + c.typed + "2\n");
        EXPECT_EQ(0, r.status);
        std::string dialogue = Listing(kThree, kPickLabel) + kRentPrompt;
        // A prompt before each complaint, then one more prompt for the line that is accepted.
        for (const std::string& complaint : c.complaints) dialogue += kQuantityPrompt + complaint;
        dialogue += kQuantityPrompt;
        const std::vector<Rec> after = WithCount(kThree, 0, 8);
        EXPECT_EQ(kMenu + dialogue + kMenu + ListCommand(after), r.out);
        EXPECT_EQ(Images(after), ReadFile(dir / "texnika.txt"));
    }
}

// The sum is checked before it is stored: 1 + 2147483647 = 2147483648 is above INT32_MAX and gets
// kTooMany, and -2 + -2147483647 = -2147483649 is below INT32_MIN and gets kTooFew; the listing
// afterwards shows the old counts.
TEST(Rent, CountOutsideThirtyTwoBitsIsRefused) {
    struct Case {
        int32_t count;
        const char* quantity;
        const std::string& refusal;
    } cases[] = {
        {INT32_MAX, "1", kTooMany},
        {INT32_MIN, "-1", kTooFew},
        {INT32_MAX, "2147483647", kTooMany},
        {INT32_MIN, "-2147483648", kTooFew},
        {1, "2147483647", kTooMany},
        {-2, "-2147483647", kTooFew},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " + " + c.quantity);
        const std::vector<Rec> recs = WithCount(kThree, 1, c.count);
        TempDir dir;
        // The file's state is compared as a whole FileState after the run, not only the bytes read
        // back.
        FileState before = WriteBackdated(dir / "texnika.txt", Images(recs));
        RunResult r = RunProkat(dir.path, std::string("3\n2\n") + c.quantity + "\n2\n");
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kMenu + RentDialogue(recs) + c.refusal + kMenu + ListCommand(recs), r.out);
        EXPECT_EQ(before, StateOf(dir / "texnika.txt"));
        EXPECT_EQ(kDataFiles, List(dir.path));
    }
}

// Each of the three picks is deleted once; the records after it keep their order and move up one
// place.
TEST(Delete, RecordsBehindMoveUp) {
    for (int pick = 1; pick <= 3; ++pick) {
        SCOPED_TRACE(pick);
        std::vector<Rec> after = kThree;
        after.erase(after.begin() + (pick - 1));
        TempDir dir;
        WriteFile(dir / "texnika.txt", Images(kThree));
        RunResult r = RunProkat(dir.path, "4\n" + std::to_string(pick) + "\n2\n");
        EXPECT_EQ(0, r.status);
        // The delete clears the screen, then the menu clears it again.
        EXPECT_EQ(kMenu + Listing(kThree, kPickLabel) + kDeletePrompt + "\f" + kMenu +
                      ListCommand(after),
                  r.out);
        std::string file = ReadFile(dir / "texnika.txt");
        // Two records of 96 bytes are left.
        EXPECT_EQ(192u, file.size());
        EXPECT_EQ(Images(after), file);
        EXPECT_EQ(kDataFiles, List(dir.path));
    }
}

// ASSERT stops the test before ReadFile if the file is gone, since an empty file and a missing one
// must be told apart.
TEST(Delete, LastRecordLeavesAnEmptyFile) {
    TempDir dir;
    WriteFile(dir / "texnika.txt", Image(kThree[0]));
    RunResult r = RunProkat(dir.path, "4\n1\n2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + Listing({kThree[0]}, kPickLabel) + kDeletePrompt + "\f" + kMenu +
                  ListCommand({}),
              r.out);
    ASSERT_TRUE(Exists(dir / "texnika.txt"));
    EXPECT_EQ("", ReadFile(dir / "texnika.txt"));
    EXPECT_EQ(kDataFiles, List(dir.path));
}

// Picks 0, -1, 4 (one past three records), words, a number with trailing letters, and a number
// beyond 32 bits; rent answers with kRentError and delete with kNoSuchRecord, and then the menu
// runs command 2 as usual.
TEST(RentAndDelete, NumberThatNamesNoRecordChangesNothing) {
    struct Command {
        const char* number;
        std::string prompt, error;
    } commands[] = {
        {"3", kRentPrompt, kRentError},
        {"4", kDeletePrompt, kNoSuchRecord},
    };
    // "x 1": the 1 goes with the rest of the bad line and is not read as
    // a menu number.
    const char* picks[] = {"0", "-1", "4", "x", "x 1", "1x", "99999999999"};
    for (const Command& cmd : commands) {
        for (const char* pick : picks) {
            SCOPED_TRACE(std::string(cmd.number) + " then " + pick);
            TempDir dir;
            FileState before = WriteBackdated(dir / "texnika.txt", Images(kThree));
            RunResult r =
                RunProkat(dir.path, std::string(cmd.number) + "\n" + pick + "\n2\n");
            EXPECT_EQ(0, r.status);
            EXPECT_EQ(kMenu + Listing(kThree, kPickLabel) + cmd.prompt + cmd.error + kMenu +
                          ListCommand(kThree),
                      r.out);
            EXPECT_EQ(before, StateOf(dir / "texnika.txt"));
            EXPECT_EQ(kDataFiles, List(dir.path));
        }
        // On an empty list not even 1 names a record.
        SCOPED_TRACE(std::string(cmd.number) + " on an empty list");
        TempDir dir;
        WriteFile(dir / "texnika.txt", "");
        // Input ends after the pick, so the expected output stops at the menu with no listing.
        RunResult r = RunProkat(dir.path, std::string(cmd.number) + "\n1\n");
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(kMenu + Listing({}, kPickLabel) + cmd.prompt + cmd.error + kMenu, r.out);
        EXPECT_EQ("", ReadFile(dir / "texnika.txt"));
    }
}

// Input ends right after the record number: the output stops at the quantity prompt, the status is
// still 0, and the file keeps its state.
TEST(RentAndDelete, InputEndingBeforeTheQuantitySavesNothing) {
    TempDir dir;
    FileState before = WriteBackdated(dir / "texnika.txt", Images(kThree));
    RunResult r = RunProkat(dir.path, "3\n1\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kMenu + RentDialogue(kThree), r.out);
    EXPECT_EQ(before, StateOf(dir / "texnika.txt"));
}

// With no data file the program first prints kLost; the single run then adds, rents 2 of record 1,
// lists and deletes it. Image converts the Cyrillic fields to code page 866 for the file.
TEST(RoadOfARental, FromAnEmptyFolderToAnEmptyFile) {
    // A new appliance is entered, two units are rented, the list shows
    // them, and the record is deleted again.
    const Rec entered = {"Пылесос", "Германия", 2019, "Bosch", "BGL3", 0};
    Rec rented = entered;
    rented.count = 2;
    TempDir dir;
    RunResult r = RunProkat(dir.path,
                            "1\nПылесос Германия Bosch BGL3 2019\n"
                            "3\n1\n2\n"
                            "2\n"
                            "4\n1\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kLost + kMenu +
                  kAddPrompts + kMenu +
                  Listing({entered}, kPickLabel) + kRentPrompt + kQuantityPrompt + kMenu +
                  ListCommand({rented}) +
                  Listing({rented}, kPickLabel) + kDeletePrompt + "\f" + kMenu,
              r.out);
    ASSERT_TRUE(Exists(dir / "texnika.txt"));
    EXPECT_EQ("", ReadFile(dir / "texnika.txt"));
    EXPECT_EQ(kDataFiles, List(dir.path));
}

// Each RunProkat is a process of its own, so reading the file between runs shows that each command
// saved before the program ended.
TEST(RoadOfARental, EachStepIsInTheFileAtOnce) {
    // The same road cut after each command: what the file holds then.
    const Rec entered = {"Пылесос", "Германия", 2019, "Bosch", "BGL3", 0};
    Rec rented = entered;
    rented.count = 2;
    TempDir dir;
    RunProkat(dir.path, "1\nПылесос Германия Bosch BGL3 2019\n");
    EXPECT_EQ(Image(entered), ReadFile(dir / "texnika.txt"));
    RunProkat(dir.path, "3\n1\n2\n");
    EXPECT_EQ(Image(rented), ReadFile(dir / "texnika.txt"));
    RunResult r = RunProkat(dir.path, "2\n");
    EXPECT_EQ(kMenu + ListCommand({rented}), r.out);
    RunProkat(dir.path, "4\n1\n");
    ASSERT_TRUE(Exists(dir / "texnika.txt"));
    EXPECT_EQ("", ReadFile(dir / "texnika.txt"));
}

// The folder name has blanks and Cyrillic letters; find is used because the output also holds
// kLost and the add and rent dialogues before the listing.
TEST(RoadOfARental, InAFolderWithACyrillicName) {
    // The shop's folder as Windows users name theirs: words, blanks and
    // Cyrillic; every file of the program is made and replaced in it.
    TempDir base;
    const std::string dir = base / "Склад на Садовой";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    Rec rented = {"Пылесос", "Германия", 2019, "Bosch", "BGL3", 2};
    RunResult r = RunProkat(dir, "1\nПылесос Германия Bosch BGL3 2019\n3\n1\n2\n2\n");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find(ListCommand({rented}))) << r.out;
    EXPECT_EQ(Image(rented), ReadFile(dir + "/texnika.txt"));
    EXPECT_EQ(kDataFiles, List(dir));
}

}  // namespace
