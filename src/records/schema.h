// The inventory's tables on the database server: `texnika`, one row a
// record in inventory order (`id`), and `prokat_schema`, the version of
// their layout.
#pragma once

#include <string>

inline constexpr int kSchemaVersion = 1;

// Makes sure the tables are there, creating them in a database that has
// none. created: this call made them. False, and why in Russian words
// followed by the server's own, when they are not there and cannot be
// made, or are another program's or of a later version.
bool Schema(bool& created, std::string& why);

// The statements that create the tables, as a database administrator
// may run them instead of the program.
std::string SchemaSql();
