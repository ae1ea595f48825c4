// The check of an answer's shape: its rows, its columns' types and its format.
#include "server/shape.h"

#include <cerrno>
#include <cstdlib>

// Any status other than rows fails. A negative rows skips the count check. Each column must also
// be in text format (0), since its values are read as text.
bool Shaped(const PGresult* r, int rows, std::initializer_list<Oid> types) {
    if (!r || PQresultStatus(r) != PGRES_TUPLES_OK) return false;
    if (rows >= 0 && PQntuples(r) != rows) return false;
    if (PQnfields(r) != static_cast<int>(types.size())) return false;
    int column = 0;
    for (Oid t : types) {
        if (PQftype(r, column) != t || PQfformat(r, column) != 0) return false;
        ++column;
    }
    return true;
}

bool Integer(const PGresult* r, int c, int64_t& v) {
    Oid type = PQftype(r, c);
    if ((type != 20 && type != 23 && type != 21 && type != 1700) || PQgetisnull(r, 0, c)) return false;
    const char* text = PQgetvalue(r, 0, c);
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(text, &end, 10);
    // errno is cleared first, so only this call's ERANGE counts. An empty value fails, as does
    // anything after the digits, such as a numeric's fraction.
    if (errno != 0 || end == text || *end != '\0') return false;
    v = n;
    return true;
}
