// The owner's --grant: a role given exactly a counter's or a reader's rights on the program's objects.
#include "server/rights.h"

#include <libpq-fe.h>

#include <set>
#include <string>
#include <vector>

#include "server/pgconn.h"
#include "server/schema.h"
#include "server/shape.h"

namespace {

// A query's answer of rows of that shape; false, and why, otherwise.
bool Rows(Result& r, std::initializer_list<Oid> types, std::string& why) {
    if (r.Status() != PGRES_TUPLES_OK) {
        why = Failure(r.r);
        return false;
    }
    if (!Shaped(r.r, -1, types)) {
        why = kNotUnderstood;
        return false;
    }
    return true;
}

std::string Value(const PGresult* r, int row, int column) {
    return PQgetisnull(r, row, column) ? "" : PQgetvalue(r, row, column);
}

std::set<std::string> Split(const std::string& list) {
    std::set<std::string> out;
    for (size_t from = 0; from < list.size();) {
        size_t end = list.find(',', from);
        if (end == std::string::npos) end = list.size();
        if (end > from) out.insert(list.substr(from, end - from));
        from = end + 1;
    }
    return out;
}

std::string Join(const std::set<std::string>& privileges) {
    std::string out;
    for (const std::string& p : privileges) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// The program's objects in the tables' schema ($1) with the privileges
// that the role ($2) holds on each of its own: kind, name, the object as
// GRANT names it, the privileges on it, and those on its columns. The
// names in the third column are quoted by the server (format's %I).
const char* const kObjects =
    "WITH n AS (SELECT oid, nspname, nspowner, nspacl FROM pg_catalog.pg_namespace WHERE nspname = $1), "
    "o AS (SELECT c.oid, c.relname, c.relowner, c.relacl, c.relkind, n.nspname FROM pg_catalog.pg_class c, n "
    "WHERE c.relnamespace = n.oid AND (c.relname IN ('prokat_schema', 'texnika', 'journal') "
    "AND c.relkind IN ('r', 'p') OR c.relkind = 'S' AND c.oid IN (SELECT d.objid FROM pg_catalog.pg_depend d "
    "JOIN pg_catalog.pg_class t ON t.oid = d.refobjid WHERE t.relnamespace = n.oid AND t.relname = 'texnika' "
    "AND d.deptype IN ('a', 'i')))) "
    "SELECT CASE o.relkind WHEN 'S' THEN 'SEQUENCE' ELSE 'TABLE' END, o.relname::text, "
    "format('%s %I.%I', CASE o.relkind WHEN 'S' THEN 'SEQUENCE' ELSE 'TABLE' END, o.nspname, o.relname), "
    "(SELECT string_agg(a.privilege_type, ',') FROM pg_catalog.aclexplode(COALESCE(o.relacl, "
    "pg_catalog.acldefault((CASE o.relkind WHEN 'S' THEN 's' ELSE 'r' END)::\"char\", o.relowner))) a "
    "WHERE a.grantee = $2::oid), "
    "(SELECT string_agg(DISTINCT a.privilege_type, ',') FROM pg_catalog.pg_attribute t, "
    "pg_catalog.aclexplode(t.attacl) a WHERE t.attrelid = o.oid AND a.grantee = $2::oid) FROM o "
    "UNION ALL SELECT 'FUNCTION', p.proname::text, "
    "format('FUNCTION %I.%I(%s)', n.nspname, p.proname, pg_catalog.pg_get_function_identity_arguments(p.oid)), "
    "(SELECT string_agg(a.privilege_type, ',') FROM pg_catalog.aclexplode(COALESCE(p.proacl, "
    "pg_catalog.acldefault('f', p.proowner))) a WHERE a.grantee = $2::oid), NULL "
    "FROM pg_catalog.pg_proc p, n WHERE p.pronamespace = n.oid AND p.proname IN ('change_seen', 'change_add', "
    "'change_rent', 'change_delete', 'change_edit', 'change_import') "
    "UNION ALL SELECT 'SCHEMA', n.nspname::text, format('SCHEMA %I', n.nspname), "
    "(SELECT string_agg(a.privilege_type, ',') FROM pg_catalog.aclexplode(COALESCE(n.nspacl, "
    "pg_catalog.acldefault('n', n.nspowner))) a WHERE a.grantee = $2::oid), NULL FROM n "
    "ORDER BY 1 DESC, 2";

// What the role is to hold on an object: a counter reads the tables and
// calls the change functions (not the helper they share); a reader of
// reports reads the tables.
std::set<std::string> Wanted(Rights kind, const std::string& type, const std::string& name) {
    if (type == "TABLE") return {"SELECT"};
    if (type == "SCHEMA") return {"USAGE"};
    if (type == "FUNCTION" && kind == Rights::Counter && name != "change_seen") return {"EXECUTE"};
    return {};
}

std::string Label(const std::string& type, const std::string& name) {
    if (type == "TABLE") return "таблицу " + name;
    if (type == "SEQUENCE") return "последовательность " + name;
    if (type == "FUNCTION") return "функцию " + name;
    return "схему " + name;
}

// The rights beyond its kind's that the role has all the same, through
// the roles it is a member of or PUBLIC, one text.
bool Wider(const std::string& roleOid, Rights kind, std::string& wider, std::string& why) {
    std::string tablePrivileges = "'INSERT', 'UPDATE', 'DELETE', 'TRUNCATE', 'REFERENCES', 'TRIGGER'";
    if (PQserverVersion(Connection()) >= 170000) tablePrivileges += ", 'MAINTAIN'";
    std::string functions = kind == Rights::Counter
                                ? "'change_seen'"
                                : "'change_seen', 'change_add', 'change_rent', 'change_delete', 'change_edit', "
                                  "'change_import'";
    std::string sql =
        "WITH n AS (SELECT oid, nspname FROM pg_catalog.pg_namespace WHERE nspname = $1), "
        "w AS (SELECT p || ' на таблицу ' || c.relname AS what FROM pg_catalog.pg_class c, n, "
        "pg_catalog.unnest(ARRAY[" + tablePrivileges + "]) p WHERE c.relnamespace = n.oid "
        "AND c.relname IN ('prokat_schema', 'texnika', 'journal') "
        "AND (pg_catalog.has_table_privilege($2::oid, c.oid, p) OR p IN ('INSERT', 'UPDATE', 'REFERENCES') "
        "AND pg_catalog.has_any_column_privilege($2::oid, c.oid, p)) "
        "UNION ALL SELECT 'CREATE на схему ' || n.nspname FROM n "
        "WHERE pg_catalog.has_schema_privilege($2::oid, n.oid, 'CREATE') "
        "UNION ALL SELECT 'EXECUTE на функцию ' || p.proname FROM pg_catalog.pg_proc p, n "
        "WHERE p.pronamespace = n.oid AND p.proname IN (" + functions + ") "
        "AND pg_catalog.has_function_privilege($2::oid, p.oid, 'EXECUTE')) "
        "SELECT string_agg(what, ', ' ORDER BY what) FROM w";
    const char* values[] = {TablesSchema().c_str(), roleOid.c_str()};
    Result r(Ask(sql.c_str(), 2, values, 40000));
    if (!Rows(r, {kText}, why)) return false;
    if (PQntuples(r.r) != 1) {
        why = kNotUnderstood;
        return false;
    }
    wider = Value(r.r, 0, 0);
    return true;
}

// The grants and revokes, in the open transaction.
bool Change(const std::string& roleOid, const std::string& roleSql, const std::string& roleName, Rights kind,
            std::vector<std::string>& lines, std::string& why) {
    const char* values[] = {TablesSchema().c_str(), roleOid.c_str()};
    Result r(Ask(kObjects, 2, values, 40000));
    if (!Rows(r, {kText, kText, kText, kText, kText}, why)) return false;
    for (int i = 0; i < PQntuples(r.r); ++i) {
        std::string type = Value(r.r, i, 0), name = Value(r.r, i, 1), object = Value(r.r, i, 2);
        std::set<std::string> held = Split(Value(r.r, i, 3)), columns = Split(Value(r.r, i, 4));
        std::set<std::string> want = Wanted(kind, type, name), extra, missing;
        for (const std::string& p : held)
            if (!want.count(p)) extra.insert(p);
        // A table's right taken away takes it from its columns too; a
        // column's right to read is within the table's.
        for (const std::string& p : columns)
            if (p != "SELECT") extra.insert(p);
        for (const std::string& p : want)
            if (!held.count(p)) missing.insert(p);
        // The role's name as the server quoted it, the object's as well:
        // neither is ever read as anything but one name.
        if (!extra.empty()) {
            if (!Run(("REVOKE " + Join(extra) + " ON " + object + " FROM " + roleSql).c_str(), PGRES_COMMAND_OK, why))
                return false;
            lines.push_back("У роли " + roleName + " отозвано: " + Join(extra) + " на " + Label(type, name));
        }
        if (!missing.empty()) {
            if (!Run(("GRANT " + Join(missing) + " ON " + object + " TO " + roleSql).c_str(), PGRES_COMMAND_OK, why))
                return false;
            lines.push_back("Роли " + roleName + " выдано: " + Join(missing) + " на " + Label(type, name));
        }
    }
    // Any role may create objects in the schema (PUBLIC's right in public
    // before PostgreSQL 15): one of them in the functions' path could be
    // taken for the program's. Taken away where the user owns the schema.
    Result p(Ask("SELECT EXISTS (SELECT 1 FROM pg_catalog.aclexplode(COALESCE(n.nspacl, "
                 "pg_catalog.acldefault('n', n.nspowner))) a WHERE a.grantee = 0 AND a.privilege_type = 'CREATE'), "
                 "pg_catalog.pg_has_role(n.nspowner, 'USAGE'), pg_catalog.quote_ident(n.nspname) "
                 "FROM pg_catalog.pg_namespace n WHERE n.nspname = $1",
                 1, values, 40000));
    if (!Rows(p, {kBool, kBool, kText}, why)) return false;
    if (PQntuples(p.r) == 1 && Value(p.r, 0, 0) == "t") {
        std::string revoke = "REVOKE CREATE ON SCHEMA " + Value(p.r, 0, 2) + " FROM PUBLIC";
        if (Value(p.r, 0, 1) == "t") {
            if (!Run(revoke.c_str(), PGRES_COMMAND_OK, why)) return false;
            lines.push_back("У PUBLIC отозвано: CREATE на " + Label("SCHEMA", TablesSchema()));
        } else {
            lines.push_back("Внимание: создавать объекты в схеме " + TablesSchema() +
                            " может любая роль (PUBLIC); владелец схемы отзывает это так: " + revoke);
        }
    }
    return true;
}

}  // namespace

bool Grant(const std::string& role, Rights kind, std::vector<std::string>& lines, std::string& why) {
    lines.clear();
    // The role's name is looked up as a value, and comes back quoted by
    // the server for the statements.
    const char* name[] = {role.c_str()};
    Result who(Ask("SELECT r.oid, pg_catalog.quote_ident(r.rolname), r.rolsuper FROM pg_catalog.pg_roles r "
                   "WHERE r.rolname = $1",
                   1, name, 40000));
    if (!Rows(who, {kOid, kText, kBool}, why)) return false;
    if (PQntuples(who.r) != 1) {
        why = "роли " + role + " на сервере нет (имя роли пишется так, как в pg_roles, с учётом регистра)";
        return false;
    }
    std::string roleOid = Value(who.r, 0, 0), roleSql = Value(who.r, 0, 1);
    if (Value(who.r, 0, 2) == "t") {
        why = "роль " + role + " - суперпользователь: её права нельзя ограничить";
        return false;
    }
    const char* values[] = {TablesSchema().c_str(), roleOid.c_str()};
    Result owner(Ask("SELECT pg_catalog.pg_has_role(c.relowner, 'USAGE'), pg_catalog.pg_get_userbyid(c.relowner)::text, "
                     "c.relowner = $2::oid OR pg_catalog.pg_has_role($2::oid, c.relowner, 'USAGE') "
                     "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                     "WHERE n.nspname = $1 AND c.relname = 'texnika'",
                     2, values, 40000));
    if (!Rows(owner, {kBool, kText, kBool}, why)) return false;
    if (PQntuples(owner.r) != 1) {
        why = kNotUnderstood;
        return false;
    }
    if (Value(owner.r, 0, 0) != "t") {
        why = "выдавать права на таблицы программы может только их владелец (роль " + Value(owner.r, 0, 1) +
              "): запустите команду от его имени";
        return false;
    }
    if (Value(owner.r, 0, 2) == "t") {
        why = "роль " + role + " - владелец таблиц программы (или входит в его роль): её права не меняются";
        return false;
    }
    if (!Run("BEGIN", PGRES_COMMAND_OK, why)) return false;
    std::string wider;
    bool ok = Change(roleOid, roleSql, role, kind, lines, why) && Wider(roleOid, kind, wider, why) &&
              Run("COMMIT", PGRES_COMMAND_OK, why);
    if (!ok) {
        lines.clear();
        Abandon();
        return false;
    }
    if (lines.empty()) lines.push_back("У роли " + role + " уже были нужные права, и только они: ничего не изменено");
    if (!wider.empty()) {
        why = "роль " + role + " всё ещё может больше, через роли, в которые она входит, или через PUBLIC: " +
              wider + "; отзовите эти права у тех ролей (например, prokat --grant для каждой из них)";
        return false;
    }
    return true;
}
