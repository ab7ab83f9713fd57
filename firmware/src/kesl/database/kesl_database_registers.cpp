// Energy registers of charge points that keep none of their own.

#include <string>

#include "kesl/database/kesl_database.h"
#include "kesl/database/kesl_database_detail.h"

namespace kesl {

zyl::ErrorE KESLDatabase::prepareEnergyRegisterTable() {
    LOG_DEBUG("[Database] Preparing energy register table .. ");
    zyl::ErrorE const result = detail::createTable(
        "CREATE TABLE IF NOT EXISTS energy_registers (evse_internal_id TEXT PRIMARY KEY,energy REAL NOT NULL "
        "DEFAULT 0.0);",
        "[Database] Could not execute energy register table creation query [{}]",
        "[Database] Could not commit energy register table [{}]");
    if (result != zyl::ErrorE::Ok) {
        return result;
    }
    LOG_DEBUG("[Database] Energy register table prepared");
    return zyl::ErrorE::Ok;
}

zyl::ErrorE KESLDatabase::saveEnergyRegister(zyl::String const& chargePointId, double energyWh) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY query("INSERT OR REPLACE INTO energy_registers (evse_internal_id, energy) VALUES (?, ?);");
    // In full precision: the reading read back is never below the one saved.
    std::string const text = fmt::format("{}", energyWh);
    query.add_binding(chargePointId, zyl::String(text.c_str(), text.size()));
    return detail::runAndCommit(query, "[Database] Could not execute energy register save query [{}]",
                                "[Database] Could not commit energy register [{}]");
}

zyl::ErrorE KESLDatabase::getEnergyRegister(zyl::String const& chargePointId, double& energyWh) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY query("SELECT energy FROM energy_registers WHERE evse_internal_id = ?;");
    query.add_binding(chargePointId);
    SQLite3Rows rows;
    ColumnIndex index;
    if (!detail::runRead(query, "[Database] Could not execute energy register query [{}]", rows, index)) {
        return zyl::ErrorE::ExecutionError;
    }
    if (rows.empty()) {
        return zyl::ErrorE::NotFound;
    }
    energyWh = getNum<double>(rows.front(), index, "energy", 0.0);
    return zyl::ErrorE::Ok;
}

zyl::ErrorE KESLDatabase::deleteEnergyRegister(zyl::String const& chargePointId) {
    zyl::LockGuard<zyl::Mutex> lock(g_lock);
    if (detail::databaseMissing()) {
        return zyl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY query("DELETE FROM energy_registers WHERE evse_internal_id = ?;");
    query.add_binding(chargePointId);
    return detail::runAndCommit(query, "[Database] Could not execute energy register delete query [{}]",
                                "[Database] Could not commit energy register delete [{}]");
}

}  // namespace kesl
