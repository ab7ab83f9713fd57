/*
 * Limits a table's row count inside SQLite itself, so code that inserts rows need not count them.
 * boundTable checks the name with isIdentifier first, because table and trigger names are joined
 * into the SQL text and cannot be bound as parameters. It then looks the trigger up in
 * sqlite_master, drops one whose text differs, trims surplus rows and creates the trigger,
 * stopping at the first statement that fails.
 */
#include "database/bounded_table.h"

namespace ocpp {
namespace database {

bool isIdentifier(const std::string& name) {
    if (name.empty() || ((name[0] >= '0') && (name[0] <= '9'))) {
        return false;
    }
    for (char c : name) {
        const bool ok = ((c >= 'a') && (c <= 'z')) || ((c >= 'A') && (c <= 'Z')) || ((c >= '0') && (c <= '9')) ||
                        (c == '_');
        if (!ok) {
            return false;
        }
    }
    return true;
}

namespace {
/** Runs one statement to its end */
bool run(Database& database, const std::string& sql, std::string& error) {
    auto query = database.query(sql);
    if (!query || !query->exec()) {
        error = database.lastError();
        return false;
    }
    return true;
}
}  // namespace

bool boundTable(Database& database, const std::string& table, unsigned int max_rows, std::string& error) {
    if (!isIdentifier(table)) {
        error = "not a table name";
        return false;
    }
    const std::string trigger = "delete_oldest_" + table;
    const std::string bound = std::to_string(max_rows);
    // The count includes the new row: with max_rows 3, the insert that makes it 4 deletes one row.
    const std::string create = "CREATE TRIGGER " + trigger + " AFTER INSERT ON " + table +
                               " WHEN ((SELECT count() FROM " + table + ") > " + bound +
                               ") BEGIN DELETE FROM " + table + " WHERE ROWID IN (SELECT ROWID FROM " + table +
                               " ORDER BY ROWID LIMIT 1);END;";

    auto find = database.query("SELECT sql FROM sqlite_master WHERE type='trigger' AND name=?;");
    if (!find || !find->bind(0, trigger) || !find->exec()) {
        error = database.lastError();
        return false;
    }
    if (find->hasRows()) {
        if (!find->isNull(0) && (find->getString(0) == create)) {
            return true;
        }
        // Ends the read of sqlite_master before the DROP changes that table; the statement itself
        // is destroyed by find.reset() below.
        find->reset();
        if (!run(database, "DROP TRIGGER " + trigger + ";", error)) {
            return false;
        }
    }
    find.reset();

    // Rows beyond the bound, oldest first; a negative LIMIT would mean no limit
    if (!run(database,
             "DELETE FROM " + table + " WHERE ROWID IN (SELECT ROWID FROM " + table +
                 " ORDER BY ROWID LIMIT max(0, (SELECT count() FROM " + table + ") - " + bound + "));",
             error)) {
        return false;
    }
    // Trimming comes first because the trigger deletes only one row per insert and could not
    // shrink an overfull table. With a bound of 100, 130 rows give LIMIT 30 and 80 rows give LIMIT
    // 0.
    return run(database, create, error);
}

}  // namespace database
}  // namespace ocpp
