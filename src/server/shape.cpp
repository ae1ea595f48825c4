// The check of an answer's shape: its rows, its columns' types and its format.
#include "server/shape.h"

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
