// A record as the database holds it: the text fields as Unicode text
// (UTF-8), converted through the built-in code page 866 table, and the
// rows of COPY's binary format, in which the inventory is read and
// written in bulk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/texnika.h"

// The field's bytes up to its zero byte, never past width, as UTF-8.
// Every byte has a character, so the text comes back to the same bytes.
void FieldText(const char* field, size_t width, std::string& out);
std::string FieldString(const char* field, size_t width);

// The UTF-8 text into field[width], the rest zero-filled. False when it
// does not fit exactly: more than width characters (the rest cut), a
// character code page 866 lacks (its base letter, or "?": Cp866Near) or
// bytes that are no character ("?"),
// or a zero character (the text ends there).
bool TextField(std::string_view text, char* field, size_t width);

// The columns of a row, in this order, wherever rows are read or written.
inline constexpr const char* kColumns = "name, country, year, marka, model, count_rent";

// COPY binary: the header, the end, and one row of the six columns.
inline constexpr std::string_view kCopyHeader{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};
inline constexpr std::string_view kCopyEnd{"\377\377", 2};
void CopyRow(const Texnika& t, std::string& out);

// The length of the COPY binary header at the start of p[n], its
// extension included; 0 when p does not start with one.
size_t CopyHeader(const char* p, size_t n);

// Reads one row of COPY binary of the columns id (when withId) and the
// six above. False when the bytes are not such a row; exact is false
// when a field did not fit (see TextField).
bool ReadCopyRow(const char* p, size_t n, bool withId, int64_t& id, Texnika& t, bool& exact);
