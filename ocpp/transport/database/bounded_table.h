#ifndef OCPP_DATABASE_BOUNDEDTABLE_H
#define OCPP_DATABASE_BOUNDEDTABLE_H

#include <string>

#include "database/database.h"

namespace ocpp {
namespace database {

/** @brief Whether name is a plain SQL identifier (letters, digits, '_', not starting with a digit) */
bool isIdentifier(const std::string& name);

/**
 * @brief Keeps a table to at most max_rows rows: the trigger "delete_oldest_<table>" removes the
 *        oldest row (lowest rowid) after each insert beyond the bound
 *
 * The trigger is created when missing. A trigger of another bound is replaced and the table is
 * trimmed at once to the new bound, oldest rows first.
 * @param error receives the database's text when a statement fails
 * @return false when table is not a plain identifier or a statement failed
 */
bool boundTable(Database& database, const std::string& table, unsigned int max_rows, std::string& error);

}  // namespace database
}  // namespace ocpp

#endif  // OCPP_DATABASE_BOUNDEDTABLE_H
