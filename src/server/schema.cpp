// The tables on the server: found on the search path, made, upgraded, checked for a counter's needs.
#include "server/schema.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/cp866.h"
#include "server/pgconn.h"
#include "server/shape.h"

namespace {

// Any number that no other program's advisory lock is likely to use:
// counters that start at once on an empty database create it once, and
// upgrade it once.
constexpr const char* kSchemaLock = "SELECT pg_catalog.pg_advisory_xact_lock(866019)";

// The schema of the tables: its name, and the same as the server quotes
// an identifier (quote_ident). The quoted form is the only one put into
// SQL text: it doubles every quote inside the name and encloses it in
// quotes where it is not a plain lower-case word, so whatever a name
// holds (quotes, dots, spaces, a keyword) it is read as that one
// identifier and nothing else. The bare name goes only as a value.
std::string schemaName, schemaSql;
std::vector<std::string> told;

// A regular expression of the texts a field can hold: characters that
// code page 866 has, the zero byte's excepted.
std::string Cp866Class() {
    std::string re = "^[\\u0001-\\u007f";
    for (int b = 0x80; b < 0x100; ++b) {
        char u[8];
        std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(FromCp866(static_cast<unsigned char>(b))));
        re += u;
    }
    return re + "]*$";
}

// The fields' widths in bytes; a text holds one character less, which
// leaves its zero byte room in the record.
const struct {
    const char* name;
    int width;
} kTexts[] = {{"name", 30}, {"country", 15}, {"marka", 25}, {"model", 15}};

std::string Check(const char* name, int width, const std::string& cls) {
    return std::string("CONSTRAINT texnika_") + name + "_check CHECK (char_length(" + name +
           ") <= " + std::to_string(width - 1) + " AND " + name + " ~ '" + cls + "')";
}

std::string TextColumn(const char* name, int width, const std::string& cls) {
    return std::string("  ") + name + " text NOT NULL " + Check(name, width, cls) + ",\n";
}

// Kinds: add, rent, delete, edit, and import (a whole data file moved in
// by --import, its record count in quantity). record: the record's id (for
// an edit the old one, new_record the new one); the fields as added, as
// deleted, or as they became.
std::string Journal(const std::string& s) {
    return "CREATE TABLE " + s + ".journal (\n"
           "  change uuid PRIMARY KEY,\n"
           "  at timestamptz NOT NULL DEFAULT now(),\n"
           "  counter text NOT NULL,\n"
           "  role name NOT NULL DEFAULT session_user,\n"
           "  kind text NOT NULL CHECK (kind IN ('add', 'rent', 'delete', 'edit', 'import')),\n"
           "  record bigint,\n"
           "  new_record bigint,\n"
           "  quantity integer,\n"
           "  name text,\n"
           "  country text,\n"
           "  year integer,\n"
           "  marka text,\n"
           "  model text\n"
           ");\n"
           "CREATE INDEX journal_record ON " + s + ".journal (record);\n"
           "CREATE INDEX journal_at ON " + s + ".journal (at);\n";
}

// The report's (server/report.h): a record's rentals summed from an
// index of them alone, without reading the journal's rows; whether an
// add made a record, and the record an edit made, found by its id. Each
// holds only the rows it is for. Made with the tables, in the upgrade,
// and at the owner's start where they are missing.
std::string ReportIndexes(const std::string& s) {
    return "CREATE INDEX IF NOT EXISTS journal_rent ON " + s +
           ".journal (record) INCLUDE (quantity) WHERE kind = 'rent';\n"
           "CREATE INDEX IF NOT EXISTS journal_added ON " + s + ".journal (record) WHERE kind = 'add';\n"
           "CREATE INDEX IF NOT EXISTS journal_new_record ON " + s +
           ".journal (new_record) WHERE new_record IS NOT NULL;\n";
}

// The functions through which every change is made, each one
// transaction's worth of today's single statement, run with the rights
// of the tables' owner (SECURITY DEFINER): a counter may call them and
// read the tables, and change nothing otherwise. The journal's role and
// time are the session's login role and the server's clock when the
// statement came (not the transaction's start, which a caller could hold
// back), never the caller's choice. Their
// search path is fixed to the tables' schema, temporary objects last,
// so that nothing of the caller's session can stand in for a table; a
// lock that another session holds on the records is waited for as the
// session's lock_timeout says, and then refused (55P03), which the
// counter tells as data in use. Each answers one row: how many it made now (1 or 0), and
// whether the journal had the change already.
//
// change_seen comes first in each: it waits until no other try of the
// same change is under way (a transaction-scoped advisory lock on the
// change's id), then reads the journal in a statement of its own, whose
// snapshot, under READ COMMITTED, is taken after that wait: a try sent
// again while an earlier one was still committing finds it made, rather
// than its record gone or its count out of range. Under a stricter
// isolation the transaction's snapshot is older than the wait, so a
// try that had to wait is refused as a serialization failure, which the
// counter sends again in a new transaction. A journal key taken all the
// same (a try of an older program, which takes no such lock, or a row
// put in by hand) is made before too.
const char* const kSeen =
    "DECLARE\n"
    "  hex text := replace(p_change::text, '-', '');\n"
    "  high integer := ('x' || substr(hex, 1, 8))::bit(32)::integer;\n"
    "  low integer := ('x' || substr(hex, 9, 8))::bit(32)::integer;\n"
    "BEGIN\n"
    "  IF NOT pg_try_advisory_xact_lock(high, low) THEN\n"
    "    PERFORM pg_advisory_xact_lock(high, low);\n"
    "    IF current_setting('transaction_isolation') <> 'read committed' THEN\n"
    "      RAISE EXCEPTION 'an earlier try of change % ended while this one waited', p_change\n"
    "        USING ERRCODE = 'serialization_failure';\n"
    "    END IF;\n"
    "  END IF;\n"
    "  RETURN EXISTS (SELECT 1 FROM journal WHERE change = p_change);\n"
    "END\n";

// The body of a change function: seen first, then the change with its
// journal row; a key of the journal taken meanwhile undoes both.
std::string ChangeBody(const char* declare, const char* change) {
    return std::string("DECLARE\n  t record;\n  taken text;\n") + declare +
           "BEGIN\n"
           "  IF change_seen(p_change) THEN\n"
           "    RETURN QUERY SELECT 0::bigint, true;\n"
           "    RETURN;\n"
           "  END IF;\n"
           "  BEGIN\n" + change +
           "  EXCEPTION WHEN unique_violation THEN\n"
           "    GET STACKED DIAGNOSTICS taken = CONSTRAINT_NAME;\n"
           "    IF taken IS DISTINCT FROM 'journal_pkey' THEN\n"
           "      RAISE;\n"
           "    END IF;\n"
           "    RETURN QUERY SELECT 0::bigint, true;\n"
           "    RETURN;\n"
           "  END;\n"
           "  RETURN QUERY SELECT 1::bigint, false;\n"
           "END\n";
}

// The journal's key is waited for as long as the try that holds it
// lasts: one that holds it is a try of the same change (of an older
// program, which takes no advisory lock, or a row put in by hand), and
// it ends made or not.
#define KEYWAIT "    PERFORM set_config('lock_timeout', '0', true);\n"
#define GONE "    IF NOT FOUND THEN\n      RETURN QUERY SELECT 0::bigint, false;\n      RETURN;\n    END IF;\n"
#define FIELDS "p_name text, p_country text, p_year integer, p_marka text, p_model text"
#define WAS "p_was_name text, p_was_country text, p_was_year integer, p_was_marka text, p_was_model text"
// A rental or a delete reaches the record with the id and the fields the
// listing showed, and no other: a record's fields never change under its
// id (an edit makes a new one), but an id can be handed out again, by a
// promoted standby whose identity sequence never saw the records the
// old primary made last. Such a record is then "gone", as one deleted.
#define LISTED                                                                                        \
    " AND name = p_name AND country = p_country AND year = p_year AND marka = p_marka AND model = p_model"

const struct {
    const char* name;
    const char* params;  // after p_change uuid, p_counter text
    const char* declare;
    const char* change;
} kChanges[] = {
    {"change_add", FIELDS, "  made_id bigint;\n",
     "    INSERT INTO texnika (name, country, year, marka, model, count_rent)\n"
     "      VALUES (p_name, p_country, p_year, p_marka, p_model, 0) RETURNING id INTO made_id;\n"
     KEYWAIT "    INSERT INTO journal (change, at, counter, role, kind, record, name, country, year, marka, model)\n"
     "      VALUES (p_change, statement_timestamp(), p_counter, session_user, 'add', made_id, p_name, p_country, p_year,\n"
     "              p_marka, p_model);\n"},
    {"change_rent", "p_record bigint, p_quantity integer, " FIELDS, "",
     "    UPDATE texnika SET count_rent = count_rent + p_quantity WHERE id = p_record" LISTED "\n"
     "      RETURNING id, name, country, year, marka, model INTO t;\n" GONE
     KEYWAIT "    INSERT INTO journal (change, at, counter, role, kind, record, quantity, name, country, year, marka,\n"
     "                         model)\n"
     "      VALUES (p_change, statement_timestamp(), p_counter, session_user, 'rent', t.id, p_quantity, t.name, t.country,\n"
     "              t.year, t.marka, t.model);\n"},
    // A deleted record's journal row keeps its fields and, as quantity,
    // the units it had rented.
    {"change_delete", "p_record bigint, " FIELDS, "",
     "    DELETE FROM texnika WHERE id = p_record" LISTED "\n"
     "      RETURNING id, name, country, year, marka, model, count_rent INTO t;\n" GONE
     KEYWAIT "    INSERT INTO journal (change, at, counter, role, kind, record, quantity, name, country, year, marka,\n"
     "                         model)\n"
     "      VALUES (p_change, statement_timestamp(), p_counter, session_user, 'delete', t.id, t.count_rent, t.name,\n"
     "              t.country, t.year, t.marka, t.model);\n"},
    // An edit takes the old record out and puts the new one in at the
    // end: the journal row names both, with the old one's rented units.
    {"change_edit", "p_record bigint, " FIELDS ", p_listed boolean, " WAS, "  made_id bigint;\n",
     "    DELETE FROM texnika WHERE id = p_record AND (NOT p_listed OR name = p_was_name AND country = p_was_country\n"
     "      AND year = p_was_year AND marka = p_was_marka AND model = p_was_model) RETURNING id, count_rent INTO t;\n" GONE
     "    INSERT INTO texnika (name, country, year, marka, model, count_rent)\n"
     "      VALUES (p_name, p_country, p_year, p_marka, p_model, 0) RETURNING id INTO made_id;\n"
     KEYWAIT "    INSERT INTO journal (change, at, counter, role, kind, record, new_record, quantity, name, country,\n"
     "                         year, marka, model)\n"
     "      VALUES (p_change, statement_timestamp(), p_counter, session_user, 'edit', t.id, made_id, t.count_rent, p_name,\n"
     "              p_country, p_year, p_marka, p_model);\n"},
};

#undef KEYWAIT
#undef GONE
#undef FIELDS
#undef WAS
#undef LISTED

// The import, called once for each part of the file within one
// transaction: the first call takes the table for itself (other
// writers wait, readers do not), finds it empty and writes the journal
// row; each call puts its records in and counts them there. A later
// call is known by the journal row its own transaction wrote; a call
// whose change's row another transaction wrote finds it made before. Its
// answer: the records the table held already (nothing put in then), and
// whether it was made before.
const char* const kImportParams =
    "p_names text[], p_countries text[], p_years integer[], p_markas text[], p_models text[], "
    "p_counts integer[]";
const char* const kImport =
    "DECLARE\n"
    "  n bigint;\n"
    "  ours boolean;\n"
    "BEGIN\n"
    "  IF change_seen(p_change) THEN\n"
    "    SELECT xmin::text = (pg_current_xact_id()::text::numeric % 4294967296)::text INTO ours\n"
    "      FROM journal WHERE change = p_change;\n"
    "    IF NOT ours OR NOT EXISTS (SELECT 1 FROM journal WHERE change = p_change AND kind = 'import') THEN\n"
    "      RETURN QUERY SELECT 0::bigint, true;\n"
    "      RETURN;\n"
    "    END IF;\n"
    "  ELSE\n"
    "    LOCK TABLE texnika IN EXCLUSIVE MODE;\n"
    "    SELECT count(*) INTO n FROM texnika;\n"
    "    IF n > 0 THEN\n"
    "      RETURN QUERY SELECT n, false;\n"
    "      RETURN;\n"
    "    END IF;\n"
    "    INSERT INTO journal (change, at, counter, role, kind, quantity)\n"
    "      VALUES (p_change, statement_timestamp(), p_counter, session_user, 'import', 0);\n"
    "  END IF;\n"
    "  INSERT INTO texnika (name, country, year, marka, model, count_rent)\n"
    "    SELECT * FROM unnest(p_names, p_countries, p_years, p_markas, p_models, p_counts);\n"
    "  GET DIAGNOSTICS n = ROW_COUNT;\n"
    "  UPDATE journal SET quantity = quantity + n WHERE change = p_change;\n"
    "  RETURN QUERY SELECT 0::bigint, false;\n"
    "END\n";

// One function: made, and callable by its owner alone until --grant.
// wait: its own lock_timeout; null: the session's.
std::string Function(const std::string& s, const std::string& name, const std::string& params,
                     const char* returns, bool definer, const char* wait, const std::string& body) {
    std::string f = s + "." + name + "(" + params + ")";
    return "CREATE FUNCTION " + f + "\n"
           "RETURNS " + returns + "\n"
           "LANGUAGE plpgsql VOLATILE" + (definer ? " SECURITY DEFINER" : "") + "\n"
           "SET search_path = " + s + ", pg_temp\n"
           + (wait ? std::string("SET lock_timeout = '") + wait + "'\n" : std::string()) +
           "AS $body$\n" + body + "$body$;\n"
           "REVOKE ALL ON FUNCTION " + f + " FROM PUBLIC;\n";
}

std::string FunctionsSql(const std::string& s) {
    // A try of the same change is waited for as long as it lasts: it ends
    // made or not, and this one then says which. Locks of others on the
    // records are waited for as the session's lock_timeout says (none
    // by default: the counter tells the operator what its try waits for,
    // and keeps it after its retry time).
    std::string sql = Function(s, "change_seen", "p_change uuid", "boolean", false, "0", kSeen);
    const char* answer = "TABLE (made bigint, earlier boolean)";
    for (const auto& c : kChanges)
        sql += Function(s, c.name, std::string("p_change uuid, p_counter text, ") + c.params, answer, true, nullptr,
                        ChangeBody(c.declare, c.change));
    sql += Function(s, "change_import", std::string("p_change uuid, p_counter text, ") + kImportParams,
                    "TABLE (present bigint, earlier boolean)", true, nullptr, kImport);
    return sql;
}

// The signatures of the functions, as ALTER FUNCTION names them.
std::vector<std::string> Signatures(const std::string& s) {
    std::vector<std::string> all = {s + ".change_seen(uuid)"};
    all.push_back(s + ".change_add(uuid, text, text, text, integer, text, text)");
    all.push_back(s + ".change_rent(uuid, text, bigint, integer, text, text, integer, text, text)");
    all.push_back(s + ".change_delete(uuid, text, bigint, text, text, integer, text, text)");
    all.push_back(s + ".change_edit(uuid, text, bigint, text, text, integer, text, text, boolean, text, text, "
                  "integer, text, text)");
    all.push_back(s + ".change_import(uuid, text, text[], text[], integer[], text[], text[], integer[])");
    return all;
}

// The layout of version 1 brought to version 2: its records kept as they
// are, their history starting here.
std::string UpgradeSql1(const std::string& s) {
    std::string cls = Cp866Class();
    std::string sql = "ALTER TABLE " + s + ".prokat_schema ADD COLUMN inventory uuid NOT NULL DEFAULT gen_random_uuid();\n"
                      "ALTER TABLE " + s + ".texnika";
    for (const auto& t : kTexts) {
        sql += std::string(&t == kTexts ? " " : ", ") + "DROP CONSTRAINT texnika_" + t.name + "_check, ADD " +
               Check(t.name, t.width, cls);
    }
    return sql + ";\n" + Journal(s);
}

// The tables' state: what the database has of them.
struct TablesState {
    bool schema = false;   // prokat_schema is there
    bool texnika = false;  // texnika is there
    bool journal = false;
    int version = 0;
    std::string inventory;
    std::string unreadable;  // the tables the user may not read, by name
    std::string uncallable;  // the functions the user may not call, by name
    bool indexes = true;     // the report's indexes are there, or this role cannot make them
};

// The schema of the tables, as a query of its oid and name: see FindSchema.
const char* const kPath =
    "SELECT n.oid, n.nspname "
    "FROM pg_catalog.unnest(pg_catalog.current_schemas(false)) WITH ORDINALITY AS p(name, at) "
    "JOIN pg_catalog.pg_namespace n ON n.nspname = p.name "
    "WHERE n.oid <> pg_catalog.pg_my_temp_schema() AND NOT pg_catalog.pg_is_other_temp_schema(n.oid) "
    "AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\\_toast%' "
    "ORDER BY EXISTS (SELECT 1 FROM pg_catalog.pg_class c WHERE c.relnamespace = n.oid "
    "AND c.relname IN ('prokat_schema', 'texnika')) DESC, p.at LIMIT 1";

// The schema of the tables, from the session's search path: the first of
// its schemas (that exist) to hold a table of the program's, else the
// first, where they are to be made. Never the session's temporary schema,
// nor the system's: a temporary table named as the program's is nobody's
// inventory. False, and why, when the path names none.
bool FindSchema(std::string& why) {
    Result r(Ask((std::string("SELECT ns.nspname::text, pg_catalog.quote_ident(ns.nspname) FROM (") + kPath + ") ns")
                     .c_str(),
                 0, nullptr, 40000));
    if (r.Status() != PGRES_TUPLES_OK) {
        why = Failure(r.r);
        return false;
    }
    if (PQntuples(r.r) == 0 && Shaped(r.r, 0, {kText, kText})) {
        why = "в пути поиска схем сеанса (search_path) нет ни одной существующей схемы для таблиц программы";
        return false;
    }
    if (!Shaped(r.r, 1, {kText, kText}) || PQgetisnull(r.r, 0, 1) || !*PQgetvalue(r.r, 0, 1)) {
        why = kNotUnderstood;
        return false;
    }
    schemaName = PQgetvalue(r.r, 0, 0);
    schemaSql = PQgetvalue(r.r, 0, 1);
    return true;
}

// Whether the value at (0, column) is true: the shape was checked.
bool Yes(const PGresult* r, int column) { return !PQgetisnull(r, 0, column) && PQgetvalue(r, 0, column)[0] == 't'; }
std::string Value(const PGresult* r, int column) {
    return PQgetisnull(r, 0, column) ? "" : PQgetvalue(r, 0, column);
}

// What ReadState asks of the tables, in the schema whose oid is ns.oid: the
// layout's version and the inventory (from prokat_schema, as s), whether
// texnika and journal are there, the rights as a counter needs them (to
// read the tables, and to call every change function; each asked on its
// own: a list of them is true when any one is held), and whether commits
// wait for a standby, and whether the report's indexes are there (or
// this role could not make them). A function counts only where it is the owner's and
// runs with the owner's rights: one of the same name that someone else
// made beside it is not the program's.
const char* const kStateColumns =
    "(to_jsonb(s) ->> 'version')::int, to_jsonb(s) ->> 'inventory', "
    "EXISTS (SELECT 1 FROM pg_catalog.pg_class c WHERE c.relnamespace = ns.oid AND c.relname = 'texnika'), "
    "EXISTS (SELECT 1 FROM pg_catalog.pg_class c WHERE c.relnamespace = ns.oid AND c.relname = 'journal'), "
    "(SELECT string_agg(c.relname::text, ', ' ORDER BY c.relname) FROM pg_catalog.pg_class c "
    "WHERE c.relnamespace = ns.oid AND c.relname IN ('prokat_schema', 'texnika', 'journal') "
    "AND NOT pg_catalog.has_table_privilege(c.oid, 'SELECT')), "
    "(SELECT string_agg(f, ', ' ORDER BY f) FROM pg_catalog.unnest(ARRAY['change_add', "
    "'change_rent', 'change_delete', 'change_edit', 'change_import']) f WHERE NOT EXISTS "
    "(SELECT 1 FROM pg_catalog.pg_proc p WHERE p.pronamespace = ns.oid AND p.proname = f AND p.prosecdef "
    "AND p.proowner = (SELECT c.relowner FROM pg_catalog.pg_class c WHERE c.relnamespace = ns.oid "
    "AND c.relname = 'texnika') AND pg_catalog.has_function_privilege(p.oid, 'EXECUTE'))), "
    "current_setting('synchronous_standby_names') <> '' "
    "AND current_setting('synchronous_commit') NOT IN ('off', 'local'), "
    "(SELECT count(*) = 3 FROM pg_catalog.pg_class c WHERE c.relnamespace = ns.oid "
    "AND c.relname IN ('journal_rent', 'journal_added', 'journal_new_record')) "
    "OR NOT COALESCE((SELECT pg_catalog.pg_has_role(c.relowner, 'USAGE') FROM pg_catalog.pg_class c "
    "WHERE c.relnamespace = ns.oid AND c.relname = 'journal'), false) ";

// The state from ReadState's columns, from the column first on of r's one row.
void TakeState(const PGresult* r, int first, TablesState& f) {
    f.schema = true;
    f.version = PQgetisnull(r, 0, first) ? 0 : std::atoi(PQgetvalue(r, 0, first));
    f.inventory = Value(r, first + 1);
    f.texnika = Yes(r, first + 2);
    f.journal = Yes(r, first + 3);
    f.unreadable = Value(r, first + 4);
    f.uncallable = Value(r, first + 5);
    SetCommitsWaitForStandby(Yes(r, first + 6));
    f.indexes = Yes(r, first + 7);
}

// FindSchema and ReadState in one statement, for a start that finds the
// tables as they should be: the schema found as FindSchema finds it, and
// prokat_schema read by the session's search path, which takes the
// program's table unless a temporary one of that name, or one in a
// schema earlier in the path, stands in front of it. What was read is
// taken only where it is the table of the schema found (its oid); in any
// other case, or on any error, nothing is taken and the start asks
// again, naming the schema (FindSchema, ReadState).
bool FindAndReadState(TablesState& f) {
    f = {};
    Result r(Ask((std::string("WITH ns AS (") + kPath + ") "
                  "SELECT ns.nspname::text, pg_catalog.quote_ident(ns.nspname), s.tableoid = "
                  "(SELECT c.oid FROM pg_catalog.pg_class c WHERE c.relnamespace = ns.oid "
                  "AND c.relname = 'prokat_schema'), " + kStateColumns +
                  "FROM prokat_schema s, ns ORDER BY 4 DESC NULLS LAST LIMIT 1").c_str(),
                 0, nullptr, 40000));
    if (!Shaped(r.r, 1, {kText, kText, kBool, kInt4, kText, kBool, kBool, kText, kText, kBool, kBool}) || !Yes(r.r, 2) ||
        PQgetisnull(r.r, 0, 1) || !*PQgetvalue(r.r, 0, 1))
        return false;
    schemaName = PQgetvalue(r.r, 0, 0);
    schemaSql = PQgetvalue(r.r, 0, 1);
    TakeState(r.r, 3, f);
    return true;
}

// The tables' state in the schema found (FindSchema): one statement
// where the tables are there; where prokat_schema is missing, one more
// for whether texnika is. False, and why, when neither can be asked.
bool ReadState(TablesState& f, std::string& why) {
    f = {};
    const std::string& s = schemaSql;
    const char* values[] = {schemaName.c_str()};
    Result r(Ask(("WITH ns AS (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = $1) SELECT " +
                  std::string(kStateColumns) + "FROM " + s + ".prokat_schema s, ns ORDER BY 1 DESC NULLS LAST LIMIT 1")
                     .c_str(),
                 1, values, 40000));
    if (r.Status() == PGRES_TUPLES_OK) {
        if (!Shaped(r.r, -1, {kInt4, kText, kBool, kBool, kText, kText, kBool, kBool}) || PQntuples(r.r) > 1) {
            why = kNotUnderstood;
            return false;
        }
        f.schema = true;
        if (PQntuples(r.r) == 1) TakeState(r.r, 0, f);
        return true;
    }
    if (r.State() != "42P01") {
        why = Failure(r.r);
        if (r.State() == "42501") why += "; права кассам выдаёт владелец таблиц, командой prokat --database ... --grant РОЛЬ";
        return false;
    }
    Result t(Ask("SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                 "ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = 'texnika')",
                 1, values, 40000));
    if (t.Status() != PGRES_TUPLES_OK) {
        why = Failure(t.r);
        return false;
    }
    if (!Shaped(t.r, 1, {kBool})) {
        why = kNotUnderstood;
        return false;
    }
    f.texnika = Yes(t.r, 0);
    return true;
}

// Ids of records that do not fit their fields, as they had to in version 1
// (as many characters as bytes); empty when all do. sql: the statement
// that cuts them to fit.
bool TooLong(std::string& ids, std::string& sql, std::string& why) {
    std::string ask = "SELECT string_agg(id::text, ', ' ORDER BY id), count(*) FROM " + schemaSql + ".texnika WHERE false";
    sql = "UPDATE " + schemaSql + ".texnika SET ";
    for (const auto& t : kTexts) {
        std::string keep = std::to_string(t.width - 1);
        ask += std::string(" OR char_length(") + t.name + ") > " + keep;
        sql += std::string(&t == kTexts ? "" : ", ") + t.name + " = left(" + t.name + ", " + keep + ")";
    }
    Result r(Ask(ask.c_str(), 0, nullptr, 40000));
    if (r.Status() != PGRES_TUPLES_OK) {
        why = Failure(r.r);
        return false;
    }
    if (!Shaped(r.r, 1, {kText, kInt8})) {
        why = kNotUnderstood;
        return false;
    }
    ids = Value(r.r, 0);
    sql += " WHERE id IN (" + ids + ");";
    return true;
}

// Which of the tables are there, the version, and whether the user may
// change them (owns them, or is a member of their owner), asked in a way
// that never fails the transaction it is asked in.
bool Tables(bool& schema, bool& texnika, int& version, bool& owner, std::string& why) {
    const char* values[] = {schemaName.c_str()};
    Result r(Ask("SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                 "ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = 'prokat_schema'), "
                 "EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                 "ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = 'texnika'), "
                 "COALESCE((SELECT pg_catalog.pg_has_role(c.relowner, 'USAGE') FROM pg_catalog.pg_class c "
                 "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 "
                 "AND c.relname = 'texnika'), true)",
                 1, values, 40000));
    if (r.Status() != PGRES_TUPLES_OK) {
        why = Failure(r.r);
        return false;
    }
    if (!Shaped(r.r, 1, {kBool, kBool, kBool})) {
        why = kNotUnderstood;
        return false;
    }
    schema = Yes(r.r, 0);
    texnika = Yes(r.r, 1);
    owner = Yes(r.r, 2);
    version = 0;
    if (!schema) return true;
    Result v(Ask(("SELECT max(version) FROM " + schemaSql + ".prokat_schema").c_str(), 0, nullptr, 40000));
    if (v.Status() != PGRES_TUPLES_OK) {
        why = Failure(v.r);
        return false;
    }
    if (!Shaped(v.r, 1, {kInt4})) {
        why = kNotUnderstood;
        return false;
    }
    version = PQgetisnull(v.r, 0, 0) ? 0 : std::atoi(PQgetvalue(v.r, 0, 0));
    return true;
}

// The program's tables and the sequence of texnika's ids in the schema
// ($1), as the CTE "o" of a query: oid, name, kind (TABLE or SEQUENCE),
// owner, acl, and sql, the object as GRANT names it.
const char* const kObjects =
    "o AS (SELECT c.oid, c.relname::text AS name, c.relowner AS owner, c.relacl AS acl, "
    "CASE c.relkind WHEN 'S' THEN 'SEQUENCE' ELSE 'TABLE' END AS kind, "
    "format('%s %I.%I', CASE c.relkind WHEN 'S' THEN 'SEQUENCE' ELSE 'TABLE' END, n.nspname, c.relname) AS sql "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND (c.relname IN ('prokat_schema', 'texnika', 'journal') AND c.relkind IN ('r', 'p') "
    "OR c.relkind = 'S' AND c.oid IN (SELECT d.objid FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_class t "
    "ON t.oid = d.refobjid WHERE t.relnamespace = n.oid AND t.relname = 'texnika' AND d.deptype IN ('a', 'i'))))";

// Takes every right to change the program's tables and the sequence
// away from PUBLIC and every role but their owner: the table-wide ones,
// and those on single columns with them. What it took is told.
bool RevokeChanges(std::string& why) {
    const char* values[] = {schemaName.c_str()};
    Result r(Ask((std::string("WITH ") + kObjects + ", "
                  "g AS (SELECT o.name, o.kind, o.sql, a.grantee, a.privilege_type AS priv FROM o, "
                  "pg_catalog.aclexplode(o.acl) a WHERE a.grantee <> o.owner "
                  "UNION SELECT o.name, o.kind, o.sql, a.grantee, a.privilege_type FROM o "
                  "JOIN pg_catalog.pg_attribute t ON t.attrelid = o.oid, pg_catalog.aclexplode(t.attacl) a "
                  "WHERE a.grantee <> o.owner) "
                  "SELECT format('REVOKE %s ON %s FROM %s', string_agg(priv, ', ' ORDER BY priv), sql, "
                  "CASE grantee WHEN 0 THEN 'PUBLIC' ELSE pg_catalog.quote_ident(pg_catalog.pg_get_userbyid(grantee)) END), "
                  "CASE grantee WHEN 0 THEN 'PUBLIC' ELSE pg_catalog.pg_get_userbyid(grantee)::text END, "
                  "string_agg(priv, ', ' ORDER BY priv), "
                  "CASE kind WHEN 'SEQUENCE' THEN 'последовательность ' ELSE 'таблицу ' END || name "
                  "FROM g WHERE priv <> 'SELECT' GROUP BY grantee, name, kind, sql ORDER BY 2, 4")
                     .c_str(),
                 1, values, 40000));
    if (r.Status() != PGRES_TUPLES_OK) {
        why = Failure(r.r);
        return false;
    }
    if (!Shaped(r.r, -1, {kText, kText, kText, kText})) {
        why = kNotUnderstood;
        return false;
    }
    for (int i = 0; i < PQntuples(r.r); ++i) {
        if (!Run(PQgetvalue(r.r, i, 0), PGRES_COMMAND_OK, why)) return false;
        told.push_back(std::string("У роли ") + PQgetvalue(r.r, i, 1) + " отозваны права " + PQgetvalue(r.r, i, 2) +
                       " на " + PQgetvalue(r.r, i, 3));
    }
    return true;
}

// The functions of this version, made in an upgrade, and owned by the
// tables' owner whoever makes them (a superuser, say): they run with the
// owner's rights and no more.
bool MakeFunctions(std::string& why) {
    const char* values[] = {schemaName.c_str()};
    Result o(Ask("SELECT pg_catalog.quote_ident(pg_catalog.pg_get_userbyid(c.relowner)) FROM pg_catalog.pg_class c "
                 "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 "
                 "AND c.relname = 'texnika'",
                 1, values, 40000));
    if (o.Status() != PGRES_TUPLES_OK) {
        why = Failure(o.r);
        return false;
    }
    if (!Shaped(o.r, 1, {kText})) {
        why = kNotUnderstood;
        return false;
    }
    std::string sql = FunctionsSql(schemaSql);
    for (const std::string& f : Signatures(schemaSql))
        sql += "ALTER FUNCTION " + f + " OWNER TO " + PQgetvalue(o.r, 0, 0) + ";\n";
    Result r(Ask(sql.c_str(), 0, nullptr, 40000));
    if (r.Status() != PGRES_COMMAND_OK) {
        why = Failure(r.r);
        return false;
    }
    return true;
}

// Only the owner may make objects in the schema of the tables, where the
// functions' search path looks: PUBLIC's right to create there (the
// default of schema public before PostgreSQL 15) is taken away where
// the user may (owns the schema); otherwise the REVOKE changes nothing.
const char* RevokeCreate() { return "REVOKE CREATE ON SCHEMA %s FROM PUBLIC;\n"; }

// The tables of version `from` brought to this version, in the open
// transaction. False, and why.
bool Upgrade(int from, std::string& why) {
    std::string ids, cut;
    if (from == 1) {
        if (!TooLong(ids, cut, why)) return false;
        if (!ids.empty()) {
            why = "таблицы версии 1 нельзя обновить до версии " + std::to_string(kSchemaVersion) +
                  ": в записях с id " + ids +
                  " текст длиннее поля (наименование до 29 символов, страна до 14, марка до 24, "
                  "модель до 14); исправьте их (например, так: " + cut +
                  "), и программа обновит таблицы при следующем запуске";
            return false;
        }
        Result r(Ask(UpgradeSql1(schemaSql).c_str(), 0, nullptr, 40000));
        if (r.Status() != PGRES_COMMAND_OK) {
            why = "не удалось обновить таблицы программы до версии " + std::to_string(kSchemaVersion) + ": " +
                  Failure(r.r);
            return false;
        }
    }
    std::string create = RevokeCreate();
    create.replace(create.find("%s"), 2, schemaSql);
    create += ReportIndexes(schemaSql);
    bool ok = RevokeChanges(why) && MakeFunctions(why) && Run(create.c_str(), PGRES_COMMAND_OK, why) &&
              Run(("UPDATE " + schemaSql + ".prokat_schema SET version = " + std::to_string(kSchemaVersion)).c_str(),
                  PGRES_COMMAND_OK, why);
    if (!ok) {
        why = "не удалось обновить таблицы программы до версии " + std::to_string(kSchemaVersion) + ": " + why;
        return false;
    }
    told.insert(told.begin(), "Таблицы обновлены до версии " + std::to_string(kSchemaVersion) +
                                  "; права касс выдаёт владелец таблиц: prokat --database ... --grant РОЛЬ");
    return true;
}

// Creates the tables, or upgrades them, within one transaction under the
// schema lock, whoever else starts at the same time; then reads their state again.
// False, and why.
bool Make(TablesState& f, bool& created, std::string& why) {
    if (!Run("BEGIN", PGRES_COMMAND_OK, why)) return false;
    bool schema = false, texnika = false, owner = true;
    int version = 0;
    bool ok = Run(kSchemaLock, PGRES_TUPLES_OK, why);
    // Another counter may have done it while this one waited.
    if (ok) ok = Tables(schema, texnika, version, owner, why);
    if (ok && !schema && !texnika) {
        std::string create = RevokeCreate();
        create.replace(create.find("%s"), 2, schemaSql);
        Result r(Ask((SchemaSql(schemaSql) + create).c_str(), 0, nullptr, 40000));
        ok = r.Status() == PGRES_COMMAND_OK;
        if (!ok) why = "не удалось создать таблицы программы: " + Failure(r.r);
        created = ok;
    } else if (ok && schema && texnika && version >= 1 && version < kSchemaVersion) {
        if (!owner) {
            ok = false;
            why = "таблицы созданы прежней версией программы (версия " + std::to_string(version) +
                  "); обновить их до версии " + std::to_string(kSchemaVersion) +
                  " может только владелец таблиц: запустите программу один раз от его имени";
        } else {
            ok = Upgrade(version, why);
        }
    }
    if (ok) ok = Run("COMMIT", PGRES_COMMAND_OK, why);
    if (!ok) {
        told.clear();
        Abandon();
        return false;
    }
    return ReadState(f, why);
}

// Finds the tables, makes or upgrades them where needed, and refuses
// tables it does not know. False, and why.
bool Prepare(TablesState& f, bool& created, std::string& why) {
    created = false;
    told.clear();
    int server = PQserverVersion(Connection());
    if (server < kOldestServer) {
        why = "сервер базы данных PostgreSQL версии " + std::to_string(server / 10000) +
              ", а нужна версия " + std::to_string(kOldestServer / 10000) + " или новее";
        return false;
    }
    const char* encoding = PQparameterStatus(Connection(), "server_encoding");
    if (!encoding || std::string(encoding) != "UTF8") {
        why = std::string("кодировка базы данных ") + (encoding ? encoding : "?") +
              ", а нужна UTF8 (CREATE DATABASE ... ENCODING 'UTF8')";
        return false;
    }
    // Most starts find the tables there: one statement, no lock, no
    // rights beyond a counter's.
    if (!FindAndReadState(f) && (!FindSchema(why) || !ReadState(f, why))) return false;
    if ((!f.schema && !f.texnika) || (f.schema && f.texnika && f.version >= 1 && f.version < kSchemaVersion)) {
        if (!Make(f, created, why)) return false;
    }
    if (!f.schema || !f.texnika) {
        why = "в базе данных есть таблица texnika или prokat_schema другой программы";
        return false;
    }
    if (f.version != kSchemaVersion) {
        why = "таблицы созданы другой версией программы (версия " + std::to_string(f.version) +
              ", а эта программа знает версию " + std::to_string(kSchemaVersion) + ")";
        return false;
    }
    // Tables made before the report's indexes get them at the owner's
    // start, under the schema lock; their making holds the journal's
    // writers until it is done.
    if (!f.indexes) {
        bool ok = Run("BEGIN", PGRES_COMMAND_OK, why) && Run(kSchemaLock, PGRES_TUPLES_OK, why);
        if (ok) {
            Result r(Ask(ReportIndexes(schemaSql).c_str(), 0, nullptr, 600000));
            ok = r.Status() == PGRES_COMMAND_OK;
            if (!ok) why = "не удалось создать индексы журнала для отчёта: " + Failure(r.r);
        }
        if (ok) ok = Run("COMMIT", PGRES_COMMAND_OK, why);
        if (!ok) {
            Abandon();
            return false;
        }
    }
    return true;
}

}  // namespace

std::string SchemaSql(const std::string& s) {
    std::string cls = Cp866Class();
    std::string sql = "CREATE TABLE " + s + ".prokat_schema (\n"
                      "  version integer NOT NULL,\n"
                      "  inventory uuid NOT NULL DEFAULT gen_random_uuid()\n"
                      ");\n"
                      "INSERT INTO " + s + ".prokat_schema (version) VALUES (" + std::to_string(kSchemaVersion) + ");\n"
                      "CREATE TABLE " + s + ".texnika (\n"
                      "  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n";
    sql += TextColumn("name", 30, cls) + TextColumn("country", 15, cls) + "  year integer NOT NULL,\n" +
           TextColumn("marka", 25, cls) + TextColumn("model", 15, cls) +
           "  count_rent integer NOT NULL DEFAULT 0\n);\n";
    return sql + Journal(s) + ReportIndexes(s) + FunctionsSql(s);
}

bool FindTablesSchema(std::string& why) { return FindSchema(why); }

const std::string& TablesSchema() { return schemaName; }
const std::string& TablesSchemaSql() { return schemaSql; }

std::vector<std::string> SchemaNews() {
    std::vector<std::string> out;
    out.swap(told);
    return out;
}

bool OwnersSchema(bool& created, std::string& why) {
    TablesState f;
    return Prepare(f, created, why);
}

bool Schema(bool& created, std::string& inventory, std::string& why) {
    TablesState f;
    if (!Prepare(f, created, why)) return false;
    // Said at start-up, not at the first rental.
    const char* grant = ": их выдаёт владелец таблиц, командой prokat --database ... --grant РОЛЬ";
    if (!f.journal) {
        why = "в базе данных нет таблицы journal";
        return false;
    }
    if (!f.unreadable.empty()) {
        why = "у пользователя нет права читать таблицы " + f.unreadable + " (нужно SELECT)" + grant;
        return false;
    }
    if (!f.uncallable.empty()) {
        why = "у пользователя нет права вызывать функции программы " + f.uncallable + " (нужно EXECUTE)" + grant;
        return false;
    }
    inventory = f.inventory;
    return true;
}
