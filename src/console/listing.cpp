#include "console/listing.h"

#include "console/terminal.h"
#include "records/texnika.h"

void Listing(std::string_view countryLabel) {
    Clear();
    Line("Список имеющейся техники: ");
    Line("");
    for (const Texnika& t : lst) {
        Row("Наименование техники: ", t.Name, sizeof t.Name);
        Row(countryLabel, t.Country, sizeof t.Country);
        Row("Марка техники: ", t.Marka, sizeof t.Marka);
        Row("Модель техники: ", t.Model, sizeof t.Model);
        Row("Год выпуска: ", t.Year);
        Row("Количество арендованной техники: ", t.CountRent);
        Line("");
    }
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
