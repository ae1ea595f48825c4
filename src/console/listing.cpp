#include "console/listing.h"

#include "console/terminal.h"
#include "records/texnika.h"

void Listing(const char* countryLabel) {
    Clear();
    Line("Список имеющейся техники: ");
    Line("");
    for (const Texnika& t : lst) {
        Text("Наименование техники: ");
        Field(t.Name, sizeof t.Name);
        Line("");
        Text(countryLabel);
        Field(t.Country, sizeof t.Country);
        Line("");
        Text("Марка техники: ");
        Field(t.Marka, sizeof t.Marka);
        Line("");
        Text("Модель техники: ");
        Field(t.Model, sizeof t.Model);
        Line("");
        Text("Год выпуска: ");
        Number(t.Year);
        Line("");
        Text("Количество арендованной техники: ");
        Number(t.CountRent);
        Line("");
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
