// The inventory's tables on the database server: `texnika`, one row a
// record in inventory order (`id`); `journal`, one row a change made to
// it, written with the change; and `prokat_schema`, the version of their
// layout and the inventory's own id.
#pragma once

#include <string>

inline constexpr int kSchemaVersion = 2;

// The oldest server the statements work on (gen_random_uuid and the
// rest), as PQserverVersion gives it.
inline constexpr int kOldestServer = 130000;

// Makes sure the tables are there, creating them in a database that has
// none, or bringing those of an earlier version up to this one. created:
// this call made them. inventory: the inventory's id, the same on a
// standby promoted in the server's place, another on another database.
// False, and why in Russian words followed by the server's own, when
// they are not there and cannot be made, are another program's or of a
// later version, or the user lacks the rights a counter needs.
bool Schema(bool& created, std::string& inventory, std::string& why);

// The statements that create the tables, as a database administrator
// may run them instead of the program.
std::string SchemaSql();
