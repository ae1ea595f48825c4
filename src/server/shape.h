// Whether a server's answer has the shape the program reads from it,
// checked before any value is taken: a server (or something posing as
// one) that answers otherwise is not understood, and nothing of its
// answer is used.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <initializer_list>

// Type oids of the columns the program reads, as PostgreSQL fixes them.
inline constexpr Oid kBool = 16, kInt8 = 20, kInt4 = 23, kText = 25, kOid = 26, kUuid = 2950;

// A result of rows (PGRES_TUPLES_OK) with as many rows (any number when
// rows is negative) and exactly these column types, in text format.
bool Shaped(const PGresult* r, int rows, std::initializer_list<Oid> types);

// Whether column c of r's first row holds an integer of the server's, in
// the range of int64 (types int2, int4, int8, numeric without a
// fraction), and which.
bool Integer(const PGresult* r, int c, int64_t& v);

// The words for an answer that is not.
inline constexpr const char* kNotUnderstood = "сервер прислал ответ, который программа не понимает";
