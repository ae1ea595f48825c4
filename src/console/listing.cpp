#include "console/listing.h"

#include <cstring>

#include "console/terminal.h"
#include "records/texnika.h"

namespace {

// A label of the listing in the terminal's character set, behind the
// newline of the line before it, so that a record is six labels, four
// fields and two numbers written in place. A label is copied at a fixed
// length of 64 bytes (the longest, in UTF-8, is 63), which the compiler
// makes a few moves; the bytes past its end are overwritten by what
// follows.
struct Label {
    char text[128];
    size_t len;
};

Label Make(std::string_view text) {
    Label l{};
    l.len = Local("\n", l.text, sizeof l.text);
    l.len += Local(text, l.text + l.len, sizeof l.text - l.len);
    return l;
}

char* Put(char* o, const Label& l) {
    std::memcpy(o, l.text, 64);
    if (l.len > 64) std::memcpy(o + 64, l.text + 64, sizeof l.text - 64);
    return o + l.len;
}

// The most one record can take: its labels, four fields of up to four
// bytes a character, and two numbers.
constexpr size_t kRecordRoom =
    6 * sizeof(Label::text) + 4 * (sizeof(Texnika::Name) + sizeof(Texnika::Country) +
                                   sizeof(Texnika::Marka) + sizeof(Texnika::Model)) + 2 * 16;

}  // namespace

void Listing(std::string_view countryLabel) {
    Clear();
    Text("Список имеющейся техники: ");
    // The title's newline and the empty line after it, then after each
    // record its last newline and the empty line, come from here.
    Label name = Make("\nНаименование техники: ");
    Label country = Make(countryLabel);
    Label marka = Make("Марка техники: ");
    Label model = Make("Модель техники: ");
    Label year = Make("Год выпуска: ");
    Label count = Make("Количество арендованной техники: ");
    for (const Texnika& t : lst) {
        char* o = Room(kRecordRoom);
        o = Glyphs(Put(o, name), t.Name, sizeof t.Name);
        o = Glyphs(Put(o, country), t.Country, sizeof t.Country);
        o = Glyphs(Put(o, marka), t.Marka, sizeof t.Marka);
        o = Glyphs(Put(o, model), t.Model, sizeof t.Model);
        o = Decimal(Put(o, year), t.Year);
        o = Decimal(Put(o, count), t.CountRent);
        Wrote(o);
    }
    Line("");
    Line("");
}

bool Select(const char* prompt, const char* error, size_t& pos) {
    Line(prompt);
    int32_t numTxk = 0;
    Read r = ReadInt(numTxk);
    if (r == Read::End) Quit();
    if (r == Read::Ok && numTxk >= 1 && static_cast<size_t>(numTxk) <= lst.size()) {
        pos = static_cast<size_t>(numTxk) - 1;
        return true;
    }
    Line("");
    Line(error);
    return false;
}
