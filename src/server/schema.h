// The inventory's tables on the database server: `texnika`, one row a
// record in inventory order (`id`); `journal`, one row a change made to
// it, written with the change; and `prokat_schema`, the version of their
// layout and the inventory's own id. Every change goes through a function
// of the tables' owner (change_add, change_rent, change_delete,
// change_edit, change_import): a counter's role may read the tables and
// call those, and nothing more.
#pragma once

#include <string>
#include <vector>

inline constexpr int kSchemaVersion = 3;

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

// The same, for the owner's --grant: the rights a counter needs are not
// asked for.
bool OwnersSchema(bool& created, std::string& why);

// What the last Schema call did beyond making sure: the upgrade's words
// and the rights it took away, one line each; empty when nothing.
std::vector<std::string> SchemaNews();

// Finds the schema of the tables from the session's search path, as
// Schema does, for a command that only reads them (the report). False,
// and why.
bool FindTablesSchema(std::string& why);

// The schema that holds the tables, as Schema found it: its name, and
// the same quoted as an identifier for SQL. Empty before Schema.
const std::string& TablesSchema();
const std::string& TablesSchemaSql();

// The statements that create the tables and their functions in the
// schema (quoted as an identifier), as a database administrator may run
// them instead of the program.
std::string SchemaSql(const std::string& schema);
