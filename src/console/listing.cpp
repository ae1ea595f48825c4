// How the listing screen is written, and a record chosen by its number.
#include "console/listing.h"

#include <cstddef>
#include <cstring>
#include <ctime>

#include "console/glyphs16.h"
#include "console/terminal.h"
#include "records/texnika.h"

namespace {

// A label of the listing in the terminal's character set, behind the
// newline of the line before it, so that a record is six labels, four
// fields and two numbers written in place. A label is copied at a fixed
// length, 64 bytes when every label fits (the longest, in UTF-8, is 63),
// else 128: a few moves the compiler makes without a call. The bytes
// past its end are overwritten by what follows.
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

template <size_t Copy>
char* Put(char* o, const Label& l) {
    std::memcpy(o, l.text, Copy);
    return o + l.len;
}

// The most one record can take: its labels, four fields of up to four
// bytes a character and the 32 that Glyphs16 may write past that, and
// two numbers.
constexpr size_t kRecordRoom =
    6 * sizeof(Label::text) +
    4 * (sizeof(Texnika::Name) + sizeof(Texnika::Country) + sizeof(Texnika::Marka) +
         sizeof(Texnika::Model)) + 4 * 32 + 2 * 16;

// Glyphs16 reads a field in blocks of 16 from its start: those of every
// field lie within the record.
constexpr bool Within(size_t at, size_t width) {
    return at + (width + 15) / 16 * 16 <= sizeof(Texnika);
}
static_assert(Within(offsetof(Texnika, Name), sizeof(Texnika::Name)) &&
              Within(offsetof(Texnika, Country), sizeof(Texnika::Country)) &&
              Within(offsetof(Texnika, Marka), sizeof(Texnika::Marka)) &&
              Within(offsetof(Texnika, Model), sizeof(Texnika::Model)));

// The block of lines of every record of lst, the labels copied at Copy
// bytes, the fields 16 bytes at a time when Fast, of one byte a glyph
// when One.
template <size_t Copy, bool Fast, bool One = false>
void Blocks(const Label (&labels)[6], const Rows16& given) {
    const auto& [name, country, marka, model, year, count] = labels;
    // A copy of its own, which no store of the loop can change, so that
    // the compiler keeps the rows in registers.
    const Rows16 rows = given;
    const GlyphTable& g = CurrentGlyphs();
    char* end;
    char* o = Room(kRecordRoom, end);
    for (const Texnika& t : lst) {
        if (static_cast<size_t>(end - o) < kRecordRoom) {
            Wrote(o);
            o = Room(kRecordRoom, end);
        }
        o = Fast ? Glyphs16Of<One>(Put<Copy>(o, name), t.Name, sizeof t.Name, g, rows)
                 : Glyphs(Put<Copy>(o, name), t.Name, sizeof t.Name, g);
        o = Fast ? Glyphs16Of<One>(Put<Copy>(o, country), t.Country, sizeof t.Country, g, rows)
                 : Glyphs(Put<Copy>(o, country), t.Country, sizeof t.Country, g);
        o = Fast ? Glyphs16Of<One>(Put<Copy>(o, marka), t.Marka, sizeof t.Marka, g, rows)
                 : Glyphs(Put<Copy>(o, marka), t.Marka, sizeof t.Marka, g);
        o = Fast ? Glyphs16Of<One>(Put<Copy>(o, model), t.Model, sizeof t.Model, g, rows)
                 : Glyphs(Put<Copy>(o, model), t.Model, sizeof t.Model, g);
        o = Decimal(Put<Copy>(o, year), t.Year);
        o = Decimal(Put<Copy>(o, count), t.CountRent);
    }
    Wrote(o);
}

// Compiled for the processors that have the 16-byte path, and taken only
// on them; Blocks and its Glyphs16 inlined into it.
[[GLYPHS16_LOOP]] void Blocks16(const Label (&labels)[6], const Rows16& rows) {
    Blocks<64, true>(labels, rows);
}

[[GLYPHS16_LOOP]] void BlocksOne16(const Label (&labels)[6], const Rows16& rows) {
    Blocks<64, true, true>(labels, rows);
}

}  // namespace

void Listing(std::string_view countryLabel, std::string_view heading) {
    Clear();
    if (!heading.empty()) Line(heading);
    Text("Список имеющейся техники: ");
    // The title's newline and the empty line after it, then after each
    // record its last newline and the empty line, come from here.
    const Label labels[6] = {
        Make("\nНаименование техники: "), Make(countryLabel),
        Make("Марка техники: "),          Make("Модель техники: "),
        Make("Год выпуска: "),            Make("Количество арендованной техники: "),
    };
    bool short64 = true;
    for (const Label& l : labels) short64 = short64 && l.len <= 64;
    Rows16 rows;
    const bool fast = UseRows16(CurrentGlyphs(), rows);
    if (short64 && fast && rows.one)
        BlocksOne16(labels, rows);
    else if (short64 && fast)
        Blocks16(labels, rows);
    else if (short64)
        Blocks<64, false>(labels, rows);
    else
        Blocks<sizeof(Label::text), false>(labels, rows);
    Line("");
    Line("");
}

std::string Moment(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    char text[32] = "";
    if (const std::tm* tm = std::localtime(&t)) std::strftime(text, sizeof text, "%d.%m.%Y %H:%M", tm);
    return text;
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
