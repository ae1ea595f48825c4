// The rights on the inventory's objects that the tables' owner gives a
// role (--grant, --grant-report): a counter's, to read the tables and
// call the change functions; a reader's of reports, to read the tables.
#pragma once

#include <string>
#include <vector>

enum class Rights { Counter, Report };

// Gives role exactly the rights of its kind on the program's objects in
// the tables' schema (schema.h, after Schema or OwnersSchema), and takes
// away every other it holds on them of its own, in one transaction.
// lines: what was granted and revoked, in Russian, one line each. False,
// and why: the user does not own the tables, there is no such role, or
// it is one whose rights cannot be narrowed; or, with the grants made
// and said in lines, the role can still do more through other roles.
bool Grant(const std::string& role, Rights kind, std::vector<std::string>& lines, std::string& why);
