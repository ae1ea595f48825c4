#include "records/schema.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/cp866.h"
#include "records/pgconn.h"

namespace {

// Any number that no other program's advisory lock is likely to use:
// counters that start at once on an empty database create it once.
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

std::string TextColumn(const char* name, int width, const std::string& cls) {
    return std::string("  ") + name + " text NOT NULL CHECK (char_length(" + name + ") <= " +
           std::to_string(width) + " AND " + name + " ~ '" + cls + "'),\n";
}

// What the database has of the tables: 0 none, 1 both, -1 texnika alone
// (another program's), and the version when prokat_schema is there.
int Found(int& version, std::string& why) {
    PGresult* r = nullptr;
    if (!Run("SELECT to_regclass('texnika') IS NOT NULL, to_regclass('prokat_schema') IS NOT NULL",
             PGRES_TUPLES_OK, why, &r))
        return -2;
    bool texnika = PQgetvalue(r, 0, 0)[0] == 't';
    bool schema = PQgetvalue(r, 0, 1)[0] == 't';
    PQclear(r);
    if (!schema) return texnika ? -1 : 0;
    if (!Run("SELECT max(version) FROM prokat_schema", PGRES_TUPLES_OK, why, &r)) return -2;
    version = PQgetisnull(r, 0, 0) ? 0 : std::atoi(PQgetvalue(r, 0, 0));
    PQclear(r);
    return texnika ? 1 : -1;
}

}  // namespace

std::string SchemaSql() {
    std::string cls = Cp866Class();
    return "CREATE TABLE prokat_schema (version integer NOT NULL);\n"
           "INSERT INTO prokat_schema VALUES (" + std::to_string(kSchemaVersion) + ");\n"
           "CREATE TABLE texnika (\n"
           "  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n" +
           TextColumn("name", 30, cls) + TextColumn("country", 15, cls) +
           "  year integer NOT NULL,\n" + TextColumn("marka", 25, cls) + TextColumn("model", 15, cls) +
           "  count_rent integer NOT NULL DEFAULT 0\n);\n";
}

bool Schema(bool& created, std::string& why) {
    created = false;
    const char* encoding = PQparameterStatus(db, "server_encoding");
    if (!encoding || std::string(encoding) != "UTF8") {
        why = std::string("кодировка базы данных ") + (encoding ? encoding : "?") +
              ", а нужна UTF8 (CREATE DATABASE ... ENCODING 'UTF8')";
        return false;
    }
    // Most starts find the tables there: no lock, no rights beyond reading.
    int version = 0;
    int found = Found(version, why);
    if (found == 0) {
        if (!Run("BEGIN", PGRES_COMMAND_OK, why)) return false;
        bool ok = Run(kSchemaLock, PGRES_TUPLES_OK, why);
        // Another counter may have made them while this one waited.
        if (ok) found = Found(version, why);
        if (ok && found == 0) {
            ok = Run(SchemaSql().c_str(), PGRES_COMMAND_OK, why);
            if (!ok) why = "не удалось создать таблицы программы: " + why;
        }
        if (ok && found == 0) {
            ok = Run("COMMIT", PGRES_COMMAND_OK, why);
            created = ok;
            found = ok ? 1 : -2;
            version = kSchemaVersion;
        } else {
            Abandon();
        }
        if (!ok) return false;
    }
    if (found == -2) return false;
    if (found == -1) {
        why = "в базе данных есть таблица texnika или prokat_schema другой программы";
        return false;
    }
    if (version != kSchemaVersion) {
        why = "таблицы созданы другой версией программы (версия " + std::to_string(version) +
              ", а эта программа знает версию " + std::to_string(kSchemaVersion) + ")";
        return false;
    }
    // Said at start-up, not at the first rental. Each right asked on its
    // own: a list of them is true when any one is held.
    PGresult* r = nullptr;
    if (!Run("SELECT has_table_privilege('texnika', 'SELECT') AND has_table_privilege('texnika', 'INSERT')"
             " AND has_table_privilege('texnika', 'UPDATE') AND has_table_privilege('texnika', 'DELETE')",
             PGRES_TUPLES_OK, why, &r))
        return false;
    bool rights = PQgetvalue(r, 0, 0)[0] == 't';
    PQclear(r);
    if (!rights) {
        why = "у пользователя нет прав на таблицу texnika (нужны SELECT, INSERT, UPDATE и DELETE)";
        return false;
    }
    return true;
}
