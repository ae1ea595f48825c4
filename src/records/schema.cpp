#include "records/schema.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "records/cp866.h"
#include "records/pgconn.h"

namespace {

// Any number that no other program's advisory lock is likely to use:
// counters that start at once on an empty database create it once, and
// upgrade it once.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(866019)";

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
const char* const kJournal =
    "CREATE TABLE journal (\n"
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
    "CREATE INDEX journal_record ON journal (record);\n"
    "CREATE INDEX journal_at ON journal (at);\n";

// The report's (records/report.h): a record's rentals summed from an
// index of them alone, without reading the journal's rows; whether an
// add made a record, and the record an edit made, found by its id. Each
// holds only the rows it is for. Made with the tables, and at the
// owner's start where the tables are older.
const char* const kReportIndexes =
    "CREATE INDEX IF NOT EXISTS journal_rent ON journal (record) INCLUDE (quantity) WHERE kind = 'rent';\n"
    "CREATE INDEX IF NOT EXISTS journal_added ON journal (record) WHERE kind = 'add';\n"
    "CREATE INDEX IF NOT EXISTS journal_new_record ON journal (new_record) WHERE new_record IS NOT NULL;\n";

// The layout of version 1 brought to this one: its records kept as they
// are, their history starting here.
std::string UpgradeSql() {
    std::string cls = Cp866Class();
    std::string sql = "ALTER TABLE prokat_schema ADD COLUMN inventory uuid NOT NULL DEFAULT gen_random_uuid();\n"
                      "ALTER TABLE texnika";
    for (const auto& t : kTexts) {
        sql += std::string(&t == kTexts ? " " : ", ") + "DROP CONSTRAINT texnika_" + t.name + "_check, ADD " +
               Check(t.name, t.width, cls);
    }
    return sql + ";\n" + kJournal + kReportIndexes + "UPDATE prokat_schema SET version = " + std::to_string(kSchemaVersion) + ";\n";
}

// What the database has of the tables.
struct Found {
    bool schema = false;   // prokat_schema is there
    bool texnika = false;  // texnika is there
    bool journal = false;
    int version = 0;
    std::string inventory;
    bool rights = false;        // SELECT, INSERT, UPDATE, DELETE on texnika
    bool journalRights = false; // SELECT and INSERT on journal
    bool indexes = true;        // the report's indexes are there, or this role cannot make them
};

// One statement where the tables are there; where prokat_schema is
// missing, one more for whether texnika is. False, and why, when neither
// can be asked.
bool Look(Found& f, std::string& why) {
    f = {};
    Result r(Ask(
        "SELECT (to_jsonb(s) ->> 'version')::int, to_jsonb(s) ->> 'inventory', "
        "to_regclass('texnika') IS NOT NULL, to_regclass('journal') IS NOT NULL, "
        // Each right asked on its own: a list of them is true when any one is held.
        "CASE WHEN to_regclass('texnika') IS NOT NULL THEN has_table_privilege('texnika', 'SELECT') "
        "AND has_table_privilege('texnika', 'INSERT') AND has_table_privilege('texnika', 'UPDATE') "
        "AND has_table_privilege('texnika', 'DELETE') END, "
        "CASE WHEN to_regclass('journal') IS NOT NULL THEN has_table_privilege('journal', 'SELECT') "
        "AND has_table_privilege('journal', 'INSERT') END, "
        "current_setting('synchronous_standby_names') <> '' "
        "AND current_setting('synchronous_commit') NOT IN ('off', 'local'), "
        "(to_regclass('journal_rent') IS NOT NULL AND to_regclass('journal_added') IS NOT NULL "
        "AND to_regclass('journal_new_record') IS NOT NULL) "
        "OR NOT coalesce(pg_has_role((SELECT relowner FROM pg_class "
        "WHERE oid = to_regclass('journal')), 'USAGE'), false) "
        "FROM prokat_schema s ORDER BY 1 DESC NULLS LAST LIMIT 1", 0, nullptr, 40000));
    if (r.Status() == PGRES_TUPLES_OK) {
        f.schema = true;
        if (PQntuples(r.r) == 1) {
            auto yes = [&](int column) { return PQgetvalue(r.r, 0, column)[0] == 't'; };
            f.version = PQgetisnull(r.r, 0, 0) ? 0 : std::atoi(PQgetvalue(r.r, 0, 0));
            f.inventory = PQgetisnull(r.r, 0, 1) ? "" : PQgetvalue(r.r, 0, 1);
            f.texnika = yes(2);
            f.journal = yes(3);
            f.rights = yes(4);
            f.journalRights = yes(5);
            commitsWaitForStandby = yes(6);
            f.indexes = yes(7);
        }
        return true;
    }
    if (r.State() != "42P01") {
        why = Failure(r.r);
        return false;
    }
    Result t;
    if (!Run("SELECT to_regclass('texnika') IS NOT NULL", PGRES_TUPLES_OK, why, &t)) return false;
    f.texnika = PQgetvalue(t.r, 0, 0)[0] == 't';
    return true;
}

// Ids of records that do not fit their fields, as they had to in version 1
// (as many characters as bytes); empty when all do.
bool TooLong(std::string& ids, std::string& why) {
    std::string sql = "SELECT string_agg(id::text, ', ' ORDER BY id), count(*) FROM texnika WHERE false";
    for (const auto& t : kTexts)
        sql += std::string(" OR char_length(") + t.name + ") > " + std::to_string(t.width - 1);
    Result r;
    if (!Run(sql.c_str(), PGRES_TUPLES_OK, why, &r)) return false;
    ids = PQgetisnull(r.r, 0, 0) ? "" : PQgetvalue(r.r, 0, 0);
    return true;
}

// Which of the tables are there, and the version, asked in a way that
// never fails the transaction it is asked in.
bool Tables(bool& schema, bool& texnika, int& version, std::string& why) {
    Result r;
    if (!Run("SELECT to_regclass('prokat_schema') IS NOT NULL, to_regclass('texnika') IS NOT NULL",
             PGRES_TUPLES_OK, why, &r))
        return false;
    schema = PQgetvalue(r.r, 0, 0)[0] == 't';
    texnika = PQgetvalue(r.r, 0, 1)[0] == 't';
    version = 0;
    if (!schema) return true;
    if (!Run("SELECT max(version) FROM prokat_schema", PGRES_TUPLES_OK, why, &r)) return false;
    version = PQgetisnull(r.r, 0, 0) ? 0 : std::atoi(PQgetvalue(r.r, 0, 0));
    return true;
}

// Creates the tables, or upgrades them, within one transaction under the
// schema lock, whoever else starts at the same time; then looks again.
// False, and why.
bool Make(Found& f, bool& created, std::string& why) {
    if (!Run("BEGIN", PGRES_COMMAND_OK, why)) return false;
    bool schema = false, texnika = false;
    int version = 0;
    bool ok = Run(kSchemaLock, PGRES_TUPLES_OK, why);
    // Another counter may have done it while this one waited.
    if (ok) ok = Tables(schema, texnika, version, why);
    if (ok && !schema && !texnika) {
        ok = Run(SchemaSql().c_str(), PGRES_COMMAND_OK, why);
        if (!ok) why = "не удалось создать таблицы программы: " + why;
        created = ok;
    } else if (ok && schema && texnika && version == 1) {
        std::string ids;
        ok = TooLong(ids, why);
        if (ok && !ids.empty()) {
            ok = false;
            why = "таблицы версии 1 нельзя обновить до версии " + std::to_string(kSchemaVersion) +
                  ": в записях с id " + ids +
                  " текст длиннее поля (наименование до 29 символов, страна до 14, марка до 24, "
                  "модель до 14); исправьте их, и программа обновит таблицы при следующем запуске";
        } else if (ok) {
            Result r(Ask(UpgradeSql().c_str(), 0, nullptr, 40000));
            ok = r.Status() == PGRES_COMMAND_OK;
            if (!ok && r.State() == "42501")
                why = "таблицы созданы прежней версией программы (версия 1); обновить их до версии " +
                      std::to_string(kSchemaVersion) +
                      " может только владелец таблиц: запустите программу один раз от его имени (" +
                      ServerWords(r.r) + ")";
            else if (!ok)
                why = "не удалось обновить таблицы программы до версии " + std::to_string(kSchemaVersion) +
                      ": " + Failure(r.r);
        }
    }
    if (ok) ok = Run("COMMIT", PGRES_COMMAND_OK, why);
    if (!ok) {
        Abandon();
        return false;
    }
    return Look(f, why);
}

}  // namespace

std::string SchemaSql() {
    std::string cls = Cp866Class();
    std::string sql = "CREATE TABLE prokat_schema (\n"
                      "  version integer NOT NULL,\n"
                      "  inventory uuid NOT NULL DEFAULT gen_random_uuid()\n"
                      ");\n"
                      "INSERT INTO prokat_schema (version) VALUES (" + std::to_string(kSchemaVersion) + ");\n"
                      "CREATE TABLE texnika (\n"
                      "  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n";
    sql += TextColumn("name", 30, cls) + TextColumn("country", 15, cls) + "  year integer NOT NULL,\n" +
           TextColumn("marka", 25, cls) + TextColumn("model", 15, cls) +
           "  count_rent integer NOT NULL DEFAULT 0\n);\n";
    return sql + kJournal + kReportIndexes;
}

bool Schema(bool& created, std::string& inventory, std::string& why) {
    created = false;
    int server = PQserverVersion(db);
    if (server < kOldestServer) {
        why = "сервер базы данных PostgreSQL версии " + std::to_string(server / 10000) +
              ", а нужна версия " + std::to_string(kOldestServer / 10000) + " или новее";
        return false;
    }
    const char* encoding = PQparameterStatus(db, "server_encoding");
    if (!encoding || std::string(encoding) != "UTF8") {
        why = std::string("кодировка базы данных ") + (encoding ? encoding : "?") +
              ", а нужна UTF8 (CREATE DATABASE ... ENCODING 'UTF8')";
        return false;
    }
    // Most starts find the tables there: one statement, no lock, no
    // rights beyond a counter's.
    Found f;
    if (!Look(f, why)) return false;
    if ((!f.schema && !f.texnika) || (f.schema && f.texnika && f.version == 1)) {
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
    // Said at start-up, not at the first rental.
    if (!f.rights) {
        why = "у пользователя нет прав на таблицу texnika (нужны SELECT, INSERT, UPDATE и DELETE)";
        return false;
    }
    if (!f.journal || !f.journalRights) {
        why = "у пользователя нет прав на таблицу journal (нужны SELECT и INSERT)";
        return false;
    }
    // Tables made before the report's indexes get them at the owner's
    // start, under the schema lock; their making holds the journal's
    // writers until it is done.
    if (!f.indexes) {
        bool ok = Run("BEGIN", PGRES_COMMAND_OK, why) && Run(kSchemaLock, PGRES_TUPLES_OK, why);
        if (ok) {
            Result r(Ask(kReportIndexes, 0, nullptr, 600000));
            ok = r.Status() == PGRES_COMMAND_OK;
            if (!ok) why = "не удалось создать индексы журнала для отчёта: " + Failure(r.r);
        }
        if (ok) ok = Run("COMMIT", PGRES_COMMAND_OK, why);
        if (!ok) {
            Abandon();
            return false;
        }
    }
    inventory = f.inventory;
    return true;
}
