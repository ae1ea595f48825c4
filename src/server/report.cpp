// The report's statements, read at one snapshot, and their rows made into plain data.
#include "server/report.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <string>

#include "server/pgconn.h"
#include "server/schema.h"

namespace {

// A table of the program as the report's statements name it: every name
// of a table in them comes from here, in the tables' schema (schema.h),
// which no temporary table can stand in for.
std::string Table(const char* name) {
    return TablesSchemaSql() + "." + name;
}

// Silence from the server after which the report is given up: a month
// of a large journal takes seconds, not minutes.
constexpr int kSilenceMs = 300000;

// Local times and days as text in the session's time zone, whatever its
// DateStyle.
#define MOMENT(x) "to_char(" x ", 'YYYY-MM-DD HH24:MI:SS')"

// The period: the journal's rows from the first day's midnight to the
// midnight after the last, in the session's time zone, through the index
// on at. $1 and $2 are the days.
#define PERIOD(j) j "at >= $1::date AND " j "at < $2::date + 1"

int64_t Number(const PGresult* r, int row, int column) {
    return PQgetisnull(r, row, column) ? 0 : std::strtoll(PQgetvalue(r, row, column), nullptr, 10);
}

std::string Value(const PGresult* r, int row, int column) {
    return PQgetisnull(r, row, column) ? std::string() : std::string(PQgetvalue(r, row, column));
}

// Five columns from column on: name, country, year, marka, model.
Fields FieldsAt(const PGresult* r, int row, int column) {
    Fields f;
    f.known = !PQgetisnull(r, row, column);
    if (!f.known) return f;
    f.name = Value(r, row, column);
    f.country = Value(r, row, column + 1);
    f.year = Number(r, row, column + 2);
    f.marka = Value(r, row, column + 3);
    f.model = Value(r, row, column + 4);
    return f;
}

// Runs one of the report's statements, with the period's days where
// days, else with none; false, and why, when it fails or its answer is
// not columns wide.
bool Read(const std::string& sql, const Report& r, bool days, int columns, Result& out, Why& why) {
    const char* values[] = {r.from.c_str(), r.to.c_str()};
    out.Reset(Ask(sql.c_str(), days ? 2 : 0, days ? values : nullptr, kSilenceMs));
    if (out.Status() != PGRES_TUPLES_OK) {
        if (out.State() == "42P01")
            why.text = "в базе данных нет таблиц программы (" + ServerWords(out.r) + ")";
        else if (out.State() == "42501")
            why.text = "у пользователя нет права читать таблицы journal и texnika (нужен SELECT; " +
                       ServerWords(out.r) + ")";
        else
            why.text = Failure(out.r);
        return false;
    }
    if (PQnfields(out.r) != columns) {
        why.text = "сервер базы данных ответил не так, как ожидалось";
        return false;
    }
    return true;
}

std::string ByCounterSql() {
    return "SELECT counter, "
           "count(*) FILTER (WHERE kind = 'rent' AND quantity > 0), "
           "coalesce(sum(quantity) FILTER (WHERE kind = 'rent' AND quantity > 0), 0), "
           "coalesce(-sum(quantity) FILTER (WHERE kind = 'rent' AND quantity < 0), 0), "
           "count(*) FILTER (WHERE kind = 'add') + coalesce(sum(quantity) FILTER (WHERE kind = 'import'), 0), "
           "count(*) FILTER (WHERE kind = 'delete'), count(*) FILTER (WHERE kind = 'edit'), "
           MOMENT("min(at)") ", " MOMENT("max(at)") ", grouping(counter) "
           "FROM " + Table("journal") + " WHERE " PERIOD("") " "
           "GROUP BY ROLLUP (counter) ORDER BY grouping(counter), counter";
}

// The fields of a record are the same in every row of it, as the
// program writes them; where the table was changed by other means they
// are the greatest of each in the period's rows. The rows are summed by
// record first, in a hash (aggregates that need no order), and only
// then joined to the list.
std::string ByApplianceSql() {
    return "SELECT g.record, g.name, g.country, g.year, g.marka, g.model, g.out, g.back, "
           "t.id IS NOT NULL, t.count_rent FROM ("
           "SELECT record, max(name) AS name, max(country) AS country, max(year) AS year, "
           "max(marka) AS marka, max(model) AS model, "
           "coalesce(sum(quantity) FILTER (WHERE quantity > 0), 0) AS out, "
           "coalesce(-sum(quantity) FILTER (WHERE quantity < 0), 0) AS back "
           "FROM " + Table("journal") + " WHERE kind = 'rent' AND " PERIOD("") " GROUP BY record) g "
           "LEFT JOIN " + Table("texnika") + " t ON t.id = g.record "
           "ORDER BY g.out DESC, g.back DESC, g.record";
}

// An edit's row has the fields it made; the old record's are those of
// any row of it that has them (its add, its rentals: through the
// program a record's fields never change), else of the edit that made
// it; a record imported, or there before the journal, and never rented
// has none. Each found through the index of its kind of row.
std::string RemovalsSql() {
    auto one = [](const char* where) {
        return "(SELECT p.name, p.country, p.year, p.marka, p.model FROM " + Table("journal") + " p WHERE " +
               where + " LIMIT 1)";
    };
    return "SELECT " MOMENT("j.at") ", j.counter, j.role, j.kind = 'edit', j.record, j.quantity, "
           "j.name, j.country, j.year, j.marka, j.model, j.new_record, "
           "o.name, o.country, o.year, o.marka, o.model "
           "FROM " + Table("journal") + " j LEFT JOIN LATERAL (" +
           one("p.record = j.record AND p.kind = 'add'") + " UNION ALL " +
           one("p.record = j.record AND p.kind = 'rent'") + " UNION ALL " +
           one("p.new_record = j.record AND p.kind = 'edit'") + " LIMIT 1) o ON j.kind = 'edit' "
           "WHERE j.kind IN ('delete', 'edit') AND " PERIOD("j.") " ORDER BY j.at, j.change";
}

// Whether the record t was made by the program: an add, or an edit that
// put it in. Such a record starts at 0 rented, and every change of its
// count has a row.
std::string Born() {
    return "(EXISTS (SELECT 1 FROM " + Table("journal") + " a WHERE a.record = t.id AND a.kind = 'add') "
           "OR EXISTS (SELECT 1 FROM " + Table("journal") + " e WHERE e.new_record = t.id AND e.kind = 'edit'))";
}

std::string CheckedSql() {
    return "SELECT count(*) FILTER (WHERE born), count(*) "
           "FROM (SELECT " + Born() + " AS born FROM " + Table("texnika") + " t) s";
}

std::string MismatchesSql() {
    return "SELECT t.id, t.name, t.country, t.year, t.marka, t.model, t.count_rent, r.units "
           "FROM " + Table("texnika") + " t CROSS JOIN LATERAL (SELECT coalesce(sum(quantity), 0) AS units "
           "FROM " + Table("journal") + " WHERE record = t.id AND kind = 'rent') r "
           "WHERE " + Born() + " AND t.count_rent <> r.units ORDER BY t.id";
}

// The parts, each one statement, within the open transaction.
bool Parts(Report& r, Why& why) {
    Result q;
    if (!Read(ByCounterSql(), r, true, 10, q, why)) return false;
    for (int i = 0; i < PQntuples(q.r); ++i) {
        ByCounter c;
        c.counter = Value(q.r, i, 0);
        c.rentals = Number(q.r, i, 1);
        c.out = Number(q.r, i, 2);
        c.back = Number(q.r, i, 3);
        c.added = Number(q.r, i, 4);
        c.deleted = Number(q.r, i, 5);
        c.edited = Number(q.r, i, 6);
        c.first = Value(q.r, i, 7);
        c.last = Value(q.r, i, 8);
        if (Number(q.r, i, 9))
            r.total = c;
        else
            r.counters.push_back(c);
    }

    if (!Read(ByApplianceSql(), r, true, 10, q, why)) return false;
    for (int i = 0; i < PQntuples(q.r); ++i) {
        ByAppliance a;
        a.record = Number(q.r, i, 0);
        a.fields = FieldsAt(q.r, i, 1);
        a.out = Number(q.r, i, 6);
        a.back = Number(q.r, i, 7);
        a.listed = Value(q.r, i, 8) == "t";
        a.rented = Number(q.r, i, 9);
        r.appliances.push_back(a);
    }

    if (!Read(RemovalsSql(), r, true, 17, q, why)) return false;
    for (int i = 0; i < PQntuples(q.r); ++i) {
        Removal d;
        d.at = Value(q.r, i, 0);
        d.counter = Value(q.r, i, 1);
        d.role = Value(q.r, i, 2);
        d.edit = Value(q.r, i, 3) == "t";
        d.record = Number(q.r, i, 4);
        d.rented = Number(q.r, i, 5);
        if (d.edit) {
            d.made = Number(q.r, i, 11);
            d.became = FieldsAt(q.r, i, 6);
            d.was = FieldsAt(q.r, i, 12);
        } else {
            d.was = FieldsAt(q.r, i, 6);
        }
        r.removals.push_back(d);
    }

    if (!Read(CheckedSql(), r, false, 2, q, why)) return false;
    if (PQntuples(q.r) == 1) {
        r.checked = Number(q.r, 0, 0);
        r.outside = Number(q.r, 0, 1) - r.checked;
    }
    if (!Read(MismatchesSql(), r, false, 8, q, why)) return false;
    for (int i = 0; i < PQntuples(q.r); ++i) {
        Mismatch m;
        m.record = Number(q.r, i, 0);
        m.fields = FieldsAt(q.r, i, 1);
        m.listed = Number(q.r, i, 6);
        m.journal = Number(q.r, i, 7);
        r.mismatches.push_back(m);
    }
    return true;
}

}  // namespace

bool ReadReport(const std::string& from, const std::string& to, Report& r, Why& why) {
    r = {};
    if (!FindTablesSchema(why.text)) return false;
    // One snapshot for every part, so that they agree while counters go
    // on renting; reads alone, so that a role that may only read the two
    // tables runs it. Planning a report's statements costs less than
    // compiling them (jit), which would take longer than a day's report.
    if (!Run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", PGRES_COMMAND_OK, why.text)) return false;
    // Memory enough for a month's sums to be made in a hash, not sorted
    // on disk.
    bool ok = Run("SET LOCAL jit = off", PGRES_COMMAND_OK, why.text) &&
              Run("SET LOCAL work_mem = '64MB'", PGRES_COMMAND_OK, why.text);
    if (ok) {
        const char* values[] = {from.empty() ? nullptr : from.c_str(), to.empty() ? nullptr : to.c_str()};
        Result q(Ask("SELECT current_setting('TimeZone'), " MOMENT("now()") ", "
                     "to_char(coalesce($1::date, current_date), 'YYYY-MM-DD'), "
                     "to_char(coalesce($2::date, $1::date, current_date), 'YYYY-MM-DD')",
                     2, values, kSilenceMs));
        ok = q.Status() == PGRES_TUPLES_OK && PQntuples(q.r) == 1 && PQnfields(q.r) == 4;
        if (!ok) {
            why.text = Failure(q.r);
        } else {
            r.zone = Value(q.r, 0, 0);
            r.made = Value(q.r, 0, 1);
            r.from = Value(q.r, 0, 2);
            r.to = Value(q.r, 0, 3);
        }
    }
    if (ok) ok = Parts(r, why);
    // Nothing was written: the end of the transaction only lets its
    // snapshot go.
    if (ok) ok = Run("COMMIT", PGRES_COMMAND_OK, why.text);
    if (!ok) Abandon();
    return ok;
}
