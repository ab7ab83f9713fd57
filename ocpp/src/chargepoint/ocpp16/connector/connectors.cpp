/*
 * Keeps one record per connector in memory and mirrors it in the SQL table Connectors.
 * initDatabaseTable comes first: it brings the table to the current layout, prepares the find,
 * insert and update statements and then loads the records. Until the statements exist, saving,
 * creating and loading a record return false. Stored rows are used only if their count matches the
 * configuration and each of them can be read; otherwise default records replace them all. Columns
 * are addressed by position, so the CREATE statement, the added columns, bindColumns and
 * loadConnector must agree on one order.
 */
#include "chargepoint/ocpp16/connector/connectors.h"

#include "chargepoint/ocpp16/config/iocpp_config.h"
#include "tools/log/logger.h"

namespace ocpp {
namespace chargepoint {

using namespace ocpp::types::ocpp16;

// These are the defaults a connector has when nothing usable is stored. last_notified_status
// copies status, which works because status is declared before it in the struct; members are
// initialised in declaration order, not in the order of this list.
Connector::Connector(unsigned int connector_id, ocpp::helpers::ITimerPool& timer_pool)
    : id(connector_id),
      mutex(),
      availability(AvailabilityType::Operative),
      status(ChargePointStatus::Available),
      error_code(ChargePointErrorCode::NoError),
      status_timestamp(ocpp::types::DateTime::now()),
      info(),
      vendor_id(),
      vendor_error_code(),
      status_timer(timer_pool, ""),
      last_notified_status(status),
      status_set(false),
      transaction_id(0),
      transaction_id_offline(0),
      transaction_id_offline_start(),
      transaction_id_offline_start_key(0),
      transaction_start(),
      transaction_start_key(0),
      transaction_id_tag(),
      transaction_parent_id_tag(),
      transaction_last_record(),
      transaction_last_meter(0),
      reservation_id(0),
      reservation_id_tag(),
      reservation_parent_id_tag(),
      reservation_expiry_date(),
      meter_values_timer(timer_pool, "") {}

// Keeps references only, so all three objects must outlive this one. The list stays empty until a
// load or reset; getChargePointConnector takes its front element and must not be called before
// that.
Connectors::Connectors(ocpp::config::IOcppConfig& ocpp_config,
                       ocpp::database::Database& database,
                       ocpp::helpers::ITimerPool& timer_pool)
    : m_ocpp_config(ocpp_config), m_database(database), m_timer_pool(timer_pool) {}

Connectors::~Connectors() = default;

void Connectors::initDatabaseTable() {
    // At most one drop of an old layout: a table that cannot be created must not loop
    for (bool dropped = false;; dropped = true) {
        // Does nothing to an existing table, whatever its columns. An old table therefore takes
        // two passes: the first drops it, the second creates it with the current layout.
        auto create = m_database.query(
            "CREATE TABLE IF NOT EXISTS Connectors ([id] INT UNSIGNED,[availability] INT,[status] INT,"
            "[last_notified_status] INT,[transaction_id] INT,[transaction_id_offline] INT,"
            "[transaction_start] BIGINT,[transaction_id_tag] VARCHAR(20),[transaction_parent_id_tag] VARCHAR(20),"
            "[reservation_id] INT,[reservation_id_tag] VARCHAR(20),[reservation_parent_id_tag] VARCHAR(20),"
            "[reservation_expiry_date] BIGINT,[transaction_last_record] BIGINT,[transaction_last_meter] INT,"
            "[transaction_id_offline_start] BIGINT,[transaction_start_key] BIGINT,"
            "[transaction_id_offline_start_key] BIGINT,PRIMARY KEY([id]));");
        if (create && !create->exec()) {
            OCPP_LOG_ERROR << "Could not create connectors table : " << m_database.lastError();
        }
        // Ends the statement before the table is probed and perhaps dropped.
        create.reset();

        // A table of an older layout lacks the availability column: drop it and start over
        auto layout = m_database.query("SELECT [availability] FROM Connectors WHERE TRUE;");
        // A query that cannot be prepared is taken as a sign that the column is missing.
        if (!layout) {
            if (dropped) {
                break;
            }
            auto drop = m_database.query("DROP TABLE IF EXISTS Connectors;");
            if (drop && drop->exec()) {
                continue;
            }
        } else if (!layout->exec()) {
            layout.reset();
            // On a first run the insert statement is not prepared yet, so this only empties the
            // table; loadConnectors at the end then finds too few rows and writes them.
            resetConnectors();
        }
        break;
    }
    // A table of the layout before the transactions' last records gets their columns
    if (!m_database.query("SELECT [transaction_last_meter] FROM Connectors WHERE FALSE;")) {
        // New columns land at the end of the table, so these upgrade steps must run in the order
        // of the CREATE statement. The two here become columns 13 and 14, the next step adds 15
        // and the last one 16 and 17, just where loadConnector reads them.
        for (const char* column : {"[transaction_last_record] BIGINT", "[transaction_last_meter] INT"}) {
            auto alter = m_database.query(std::string("ALTER TABLE Connectors ADD COLUMN ") + column + " DEFAULT 0;");
            if (!alter || !alter->exec()) {
                OCPP_LOG_ERROR << "Could not add a column to the connectors table : " << m_database.lastError();
            }
        }
    }
    // And the one before the answered starts
    if (!m_database.query("SELECT [transaction_id_offline_start] FROM Connectors WHERE FALSE;")) {
        auto alter = m_database.query("ALTER TABLE Connectors ADD COLUMN [transaction_id_offline_start] BIGINT DEFAULT 0;");
        if (!alter || !alter->exec()) {
            OCPP_LOG_ERROR << "Could not add a column to the connectors table : " << m_database.lastError();
        }
    }
    // And the one before the starts' keys
    if (!m_database.query("SELECT [transaction_id_offline_start_key] FROM Connectors WHERE FALSE;")) {
        for (const char* column : {"[transaction_start_key] BIGINT", "[transaction_id_offline_start_key] BIGINT"}) {
            // Existing rows get key 0, for which startKeyOf falls back to the second of the
            // start's timestamp.
            auto alter = m_database.query(std::string("ALTER TABLE Connectors ADD COLUMN ") + column + " DEFAULT 0;");
            if (!alter || !alter->exec()) {
                OCPP_LOG_ERROR << "Could not add a column to the connectors table : " << m_database.lastError();
            }
        }
    }

    {
        // Replacing a statement needs its lock too, as another thread could be between bind and
        // reset. The statements are prepared only now because they rely on the columns added
        // above.
        std::lock_guard<std::mutex> lock(m_find_mutex);
        m_find_query = m_database.query("SELECT * FROM Connectors WHERE id=?;");
    }
    {
        std::lock_guard<std::mutex> lock(m_insert_mutex);
        // Names no columns, so its 18 values must follow the table order: id, then the seventeen
        // of bindColumns.
        m_insert_query =
            m_database.query("INSERT INTO Connectors VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
    }
    {
        std::lock_guard<std::mutex> lock(m_update_mutex);
        m_update_query = m_database.query(
            "UPDATE Connectors SET [availability]=?, [status]=?, [last_notified_status]=?, [transaction_id]=?, "
            "[transaction_id_offline]=?, [transaction_start]=?, [transaction_id_tag]=?, "
            "[transaction_parent_id_tag]=?, [reservation_id]=?, [reservation_id_tag]=?, "
            "[reservation_parent_id_tag]=?, [reservation_expiry_date]=?, [transaction_last_record]=?, "
            "[transaction_last_meter]=?, [transaction_id_offline_start]=?, [transaction_start_key]=?, "
            "[transaction_id_offline_start_key]=? WHERE id=?;");
    }
    // Must come last: when the rows do not fit, it rewrites the table through the insert
    // statement.
    loadConnectors();
}

namespace {
/** @brief The seventeen persisted members after id, in table order, from parameter first */
void bindColumns(ocpp::database::Database::Query& q, const Connector& connector, int first) {
    // UPDATE passes first = 0 and INSERT first = 1, since id takes parameter 0 there.
    // reservation_id, at offset 8, is thus parameter 8 of the UPDATE and 9 of the INSERT. Enums
    // are stored as their numbers, so renumbering an enumerator changes the meaning of rows
    // already written.
    q.bind(first + 0, static_cast<int>(connector.availability));
    q.bind(first + 1, static_cast<int>(connector.status));
    q.bind(first + 2, static_cast<int>(connector.last_notified_status));
    q.bind(first + 3, connector.transaction_id);
    q.bind(first + 4, connector.transaction_id_offline);
    q.bind(first + 5, static_cast<long>(connector.transaction_start.timestamp()));
    q.bind(first + 6, connector.transaction_id_tag);
    q.bind(first + 7, connector.transaction_parent_id_tag);
    q.bind(first + 8, connector.reservation_id);
    q.bind(first + 9, connector.reservation_id_tag);
    q.bind(first + 10, connector.reservation_parent_id_tag);
    q.bind(first + 11, static_cast<long>(connector.reservation_expiry_date.timestamp()));
    q.bind(first + 12, static_cast<long>(connector.transaction_last_record.timestamp()));
    q.bind(first + 13, connector.transaction_last_meter);
    q.bind(first + 14, static_cast<long>(connector.transaction_id_offline_start.timestamp()));
    q.bind(first + 15, static_cast<long>(connector.transaction_start_key));
    q.bind(first + 16, static_cast<long>(connector.transaction_id_offline_start_key));
}
}  // namespace

// Locks the statement, not the record: the caller holds connector.mutex so that the members do not
// change while they are bound. An UPDATE adds no row, so the connector must already be in the
// table.
bool Connectors::saveConnector(const Connector& connector) {
    std::lock_guard<std::mutex> lock(m_update_mutex);
    if (!m_update_query) {
        return false;
    }
    auto& q = *m_update_query;
    bindColumns(q, connector, 0);
    // The id follows parameters 0 to 16 because it belongs to the WHERE clause.
    q.bind(17, connector.id);
    bool ret = q.exec();
    if (!ret) {
        OCPP_LOG_ERROR << "Could not update connector " << connector.id << " : " << m_database.lastError();
    }
    // Done after success and failure alike, so that the next user of the statement can bind it
    // afresh.
    q.reset();
    return ret;
}

bool Connectors::saveConnector(unsigned int id) {
    Connector* connector = getConnector(id);
    return connector ? saveConnector(*connector) : false;
}

// id is the primary key, so inserting a connector that already has a row fails; rewriteTable
// empties the table first for that reason.
bool Connectors::createConnector(const Connector& connector) {
    std::lock_guard<std::mutex> lock(m_insert_mutex);
    if (!m_insert_query) {
        return false;
    }
    auto& q = *m_insert_query;
    q.bind(0, connector.id);
    bindColumns(q, connector, 1);
    bool ret = q.exec();
    if (!ret) {
        OCPP_LOG_ERROR << "Could not create connector " << connector.id << " : " << m_database.lastError();
    }
    q.reset();
    return ret;
}

// Fills the record in place. Every failure returns before the first assignment, so the record is
// then unchanged; members that are not persisted, such as error_code and status_set, are left
// alone in either case.
bool Connectors::loadConnector(Connector& connector) {
    std::lock_guard<std::mutex> lock(m_find_mutex);
    if (!m_find_query) {
        return false;
    }
    auto& q = *m_find_query;
    q.bind(0, connector.id);
    if (!q.exec()) {
        OCPP_LOG_ERROR << "Could not search for connector " << connector.id << " : " << m_database.lastError();
        q.reset();
        return false;
    }
    if (!q.hasRows()) {
        OCPP_LOG_ERROR << "Connector " << connector.id << " not found in database";
        q.reset();
        return false;
    }
    // Column 0 is the id, so offset n of bindColumns is read back from column n + 1.
    connector.availability = static_cast<AvailabilityType>(q.getInt32(1));
    connector.status = static_cast<ChargePointStatus>(q.getInt32(2));
    connector.last_notified_status = static_cast<ChargePointStatus>(q.getInt32(3));
    connector.transaction_id = q.getInt32(4);
    connector.transaction_id_offline = q.getInt32(5);
    connector.transaction_start = ocpp::types::DateTime(static_cast<std::time_t>(q.getInt64(6)));
    connector.transaction_id_tag = q.getString(7);
    connector.transaction_parent_id_tag = q.getString(8);
    connector.reservation_id = q.getInt32(9);
    connector.reservation_id_tag = q.getString(10);
    connector.reservation_parent_id_tag = q.getString(11);
    connector.reservation_expiry_date = ocpp::types::DateTime(static_cast<std::time_t>(q.getInt64(12)));
    connector.transaction_last_record = ocpp::types::DateTime(static_cast<std::time_t>(q.getInt64(13)));
    connector.transaction_last_meter = q.getInt32(14);
    connector.transaction_id_offline_start = ocpp::types::DateTime(static_cast<std::time_t>(q.getInt64(15)));
    connector.transaction_start_key = q.getInt64(16);
    connector.transaction_id_offline_start_key = q.getInt64(17);
    q.reset();
    return true;
}

// Destroys the previous records, so pointers from getConnector dangle afterwards. Ids are pushed
// in ascending order from 0, which makes the id the index into the list.
void Connectors::createDefaults() {
    m_connectors.clear();
    for (unsigned int id = 0; id <= m_ocpp_config.numberOfConnectors(); id++) {
        // A Connector holds a mutex and cannot be copied or moved; on the heap it keeps its
        // address while the vector grows.
        m_connectors.push_back(std::make_unique<Connector>(id, m_timer_pool));
    }
}

void Connectors::rewriteTable() {
    OCPP_LOG_WARNING << "Reset connector data in database";
    auto clear = m_database.query("DELETE FROM Connectors WHERE TRUE;");
    // If the old rows cannot be deleted, nothing is inserted, as their ids would clash; the
    // records in memory stay usable.
    if (clear && clear->exec()) {
        for (const auto& connector : m_connectors) {
            createConnector(*connector);
        }
    }
}

void Connectors::resetConnectors() {
    createDefaults();
    rewriteTable();
}

// The row count is compared first, then each row is read by id. If NumberOfConnectors goes from 2
// to 3, the table has 3 rows against 4 declared, and all rows are replaced by defaults, stored
// transactions and reservations included.
void Connectors::loadConnectors() {
    unsigned int count = 0;
    auto count_query = m_database.query("SELECT count(id) FROM Connectors WHERE TRUE;");
    // If counting fails, count stays 0. As connector 0 makes declared at least 1, this cannot
    // match and is handled like an empty table.
    if (count_query && count_query->exec() && count_query->hasRows()) {
        count = count_query->getUInt32(0);
    }
    count_query.reset();

    createDefaults();
    const unsigned int declared = static_cast<unsigned int>(m_connectors.size());
    if (count == declared) {
        bool loaded = true;
        for (const auto& connector : m_connectors) {
            if (!loadConnector(*connector)) {
                loaded = false;
                break;
            }
        }
        if (loaded) {
            return;
        }
        // Makes the warning below report that no stored record was used.
        count = 0;
        // A half-loaded record must not keep stored values: start again from defaults
        createDefaults();
    }
    OCPP_LOG_WARNING << count << " connectors found in database / " << declared
                     << " connectors declared in configuration";
    rewriteTable();
}

}  // namespace chargepoint
}  // namespace ocpp
