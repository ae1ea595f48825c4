#include "console/listing.h"

#include <string>

#include "console/terminal.h"
#include "records/texnika.h"

void Listing(const char* countryLabel) {
    Clear();
    Line("Список имеющейся техники: ");
    Line("");
    // Each newline goes out with the label of the next line, in one call:
    // a list of a million records makes millions of these calls.
    std::string country = std::string("\n") + countryLabel;
    const char* first = "Наименование техники: ";
    for (const Texnika& t : lst) {
        Text(first);
        first = "\n\nНаименование техники: ";
        Field(t.Name, sizeof t.Name);
        Text(country.c_str());
        Field(t.Country, sizeof t.Country);
        Text("\nМарка техники: ");
        Field(t.Marka, sizeof t.Marka);
        Text("\nМодель техники: ");
        Field(t.Model, sizeof t.Model);
        Text("\nГод выпуска: ");
        Number(t.Year);
        Text("\nКоличество арендованной техники: ");
        Number(t.CountRent);
    }
    if (!lst.empty()) Text("\n\n");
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
