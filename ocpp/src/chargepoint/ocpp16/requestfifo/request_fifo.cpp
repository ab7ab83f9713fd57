/*
 * Keeps the waiting requests in a deque and mirrors each one as a database row, so that they
 * outlive a restart. The ids come from a counter that push advances and load lifts above the
 * stored rows, so sorting by id restores the order of arrival. One mutex covers the deque and the
 * prepared statements, and the callbacks passed in run while it is held. initDatabaseTable has to
 * come before the first push: without its statements a request stays in memory only.
 */
#include "chargepoint/ocpp16/requestfifo/request_fifo.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "messages/ocpp16/action_names.h"
#include "tools/log/logger.h"

namespace ocpp {
namespace chargepoint {

RequestFifo::RequestFifo(ocpp::database::Database& database)
    : m_database(database), m_delete_query(), m_insert_query(), m_mutex(), m_entries(), m_next_id(0), m_listener(nullptr) {}

RequestFifo::~RequestFifo() = default;

void RequestFifo::initDatabaseTable() {
    auto create = m_database.query(
        "CREATE TABLE IF NOT EXISTS RequestFifo ([id] INT UNSIGNED PRIMARY KEY, [connector_id] INT UNSIGNED, "
        "[action] VARCHAR(64), [request] VARCHAR(1024), [start_key] BIGINT);");
    if (!create || !create->exec()) {
        OCPP_LOG_ERROR << "Could not create table RequestFifo : " << m_database.lastError();
    }
    create.reset();
    // A table of the layout before the starts' keys gets their column: its rows have none
    if (!m_database.query("SELECT [start_key] FROM RequestFifo WHERE FALSE;")) {
        // The probe could not be prepared, which is taken as the column missing. The default of 0
        // is the key that stands for none.
        auto alter = m_database.query("ALTER TABLE RequestFifo ADD COLUMN [start_key] BIGINT DEFAULT 0;");
        if (!alter || !alter->exec()) {
            OCPP_LOG_ERROR << "Could not add a column to table RequestFifo : " << m_database.lastError();
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_delete_query = m_database.query("DELETE FROM RequestFifo WHERE id=?;");
        m_insert_query = m_database.query(
            "INSERT INTO RequestFifo ([id], [connector_id], [action], [request], [start_key]) VALUES (?, ?, ?, ?, ?);");
        if (!m_delete_query || !m_insert_query) {
            OCPP_LOG_ERROR << "Could not prepare the RequestFifo statements : " << m_database.lastError();
        }
    }
    // load locks the same non-recursive mutex, so the block above has to end first.
    load();
}

void RequestFifo::load() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
    auto select = m_database.query(
        "SELECT [id], [connector_id], [action], [request], [start_key] FROM RequestFifo WHERE TRUE ORDER BY id ASC;");
    std::deque<std::uint32_t> damaged;
    if (select && select->exec() && select->hasRows()) {
        bool more = true;
        while (more) {
            const std::uint32_t id = select->getUInt32(0);
            if (select->isNull(0) || select->isNull(1) || select->isNull(2) || select->isNull(3)) {
                OCPP_LOG_ERROR << "Transaction related request FIFO : dropping damaged row " << id;
                // Only noted here and deleted after the select is released, so the table does not
                // change while its rows are being read.
                damaged.push_back(id);
            } else {
                const std::int64_t key = select->isNull(4) ? 0 : select->getInt64(4);
                m_entries.push_back(Entry{id, select->getUInt32(1), select->getString(2), select->getString(3), key});
            }
            // Damaged rows count too: with rows 3, 4 and 7 the next id is 8, whichever of them are
            // kept.
            if (id >= m_next_id) {
                m_next_id = id + 1u;
            }
            more = select->next();
        }
    }
    select.reset();
    for (const std::uint32_t id : damaged) {
        deleteRow(id);
    }
    OCPP_LOG_INFO << "Transaction related request FIFO : " << m_entries.size() << " message(s) pending";
}

void RequestFifo::push(unsigned int connector_id, const std::string& action, const rapidjson::Document& payload) {
    push(connector_id, action, payload, 0);
}

void RequestFifo::push(unsigned int connector_id, const std::string& action, const rapidjson::Document& payload,
                       std::int64_t key) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    payload.Accept(writer);
    const std::string text(buffer.GetString(), buffer.GetSize());

    // A queued start, stop or security event is on the disk when push returns; a meter sample
    // survives a kill of the process and reaches the disk with the next checkpoint
    ocpp::database::Database::Transaction transaction(m_database, action != ocpp::messages::ocpp16::METER_VALUES_ACTION);
    // Locals are destroyed in reverse order, so the mutex is free again before the transaction
    // object ends.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Memory comes first: when the insert fails, the request is still sent in this run of the
    // process and only its copy on disk is missing.
    m_entries.push_back(Entry{m_next_id, connector_id, action, text, key});
    if (m_insert_query) {
        const bool stored = m_insert_query->bind(0, static_cast<unsigned int>(m_next_id)) &&
                            m_insert_query->bind(1, connector_id) && m_insert_query->bind(2, action) &&
                            m_insert_query->bind(3, text) && m_insert_query->bind(4, static_cast<long>(key)) &&
                           m_insert_query->exec();
        if (!stored) {
            OCPP_LOG_ERROR << "Transaction related request FIFO : could not store " << action << " of connector "
                           << connector_id << " : " << m_insert_query->lastError();
        }
        // Needed after a failure as well, so that the next push can bind the shared statement
        // again.
        m_insert_query->reset();
    } else {
        OCPP_LOG_ERROR << "Transaction related request FIFO : " << action << " of connector " << connector_id
                       << " kept in memory only";
    }
    m_next_id++;
    IListener* listener = m_listener.load();
    if (listener != nullptr) {
        // Runs with the queue's mutex held, so a listener that asked for size() here would block
        // on itself. unregisterListener relies on the same lock.
        listener->requestQueued();
    }
}

bool RequestFifo::front(unsigned int& connector_id, std::string& action, rapidjson::Document& payload) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_entries.empty()) {
        return false;
    }
    const Entry& entry = m_entries.front();
    connector_id = entry.connector_id;
    action = entry.action;
    // A parse error is not reported by the return value: the caller finds it in the document, and
    // the entry stays queued until pop.
    payload.Parse(entry.request.c_str());
    return true;
}

void RequestFifo::pop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_entries.empty()) {
        return;
    }
    const std::uint32_t id = m_entries.front().id;
    m_entries.pop_front();
    deleteRow(id);
}

bool RequestFifo::firstOf(const std::function<bool(unsigned int connector_id, bool oldest)>& eligible,
                          std::uint32_t& id, unsigned int& connector_id, std::string& action,
                          rapidjson::Document& payload, std::int64_t& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only a connector's first entry is asked for, once: a later one never overtakes it, also when
    // eligible would say otherwise by now (an answer that came during the scan)
    std::vector<unsigned int> asked;
    // For entries of connectors 1, 1 and 2 with eligible refusing 1, the first is asked about as
    // oldest, the second is skipped and the third is asked about with oldest false.
    for (const Entry& entry : m_entries) {
        if (std::find(asked.begin(), asked.end(), entry.connector_id) != asked.end()) {
            continue;
        }
        asked.push_back(entry.connector_id);
        if (eligible(entry.connector_id, &entry == &m_entries.front())) {
            id = entry.id;
            key = entry.key;
            connector_id = entry.connector_id;
            action = entry.action;
            payload.Parse(entry.request.c_str());
            return true;
        }
    }
    return false;
}

void RequestFifo::remove(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Looked up by id because the entry firstOf handed out need not be at the front, and may have
    // been removed while it was being sent.
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [id](const Entry& entry) { return entry.id == id; });
    if (it == m_entries.end()) {
        return;
    }
    m_entries.erase(it);
    deleteRow(id);
}

// The caller holds m_mutex, since the statement is shared. A failed delete is only logged: the
// entry has left memory, but its row would be read again by the next load.
void RequestFifo::deleteRow(std::uint32_t id) {
    if (!m_delete_query) {
        return;
    }
    if (!m_delete_query->bind(0, static_cast<unsigned int>(id)) || !m_delete_query->exec()) {
        OCPP_LOG_ERROR << "Transaction related request FIFO : could not delete row " << id << " : "
                       << m_delete_query->lastError();
    }
    m_delete_query->reset();
}

std::size_t RequestFifo::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

void RequestFifo::forEach(const std::function<void(unsigned int connector_id, const std::string& action,
                                                   const std::string& request, std::int64_t key)>& visitor) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Entry& entry : m_entries) {
        visitor(entry.connector_id, entry.action, entry.request, entry.key);
    }
}

std::size_t RequestFifo::removeIf(const std::function<bool(unsigned int connector_id, const std::string& action,
                                                           const std::string& request)>& predicate) {
    // The rows go in one transaction, taken before the queue's lock as push does
    ocpp::database::Database::Transaction transaction(m_database);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t removed = 0;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // The front is never offered to the predicate: of three entries that all match, two go and
        // the function returns 2.
        if ((it != m_entries.begin()) && predicate(it->connector_id, it->action, it->request)) {
            // The row goes first because erase invalidates the iterator that holds its id.
            deleteRow(it->id);
            it = m_entries.erase(it);
            removed++;
        } else {
            ++it;
        }
    }
    return removed;
}

// A snapshot only, as another thread may push or remove right after the lock inside size() is
// released.
bool RequestFifo::empty() const { return size() == 0u; }

// Only the pointer is kept, and a second registration replaces the first, so a listener has to
// unregister before it is destroyed.
void RequestFifo::registerListener(IListener& listener) { m_listener.store(&listener); }

void RequestFifo::unregisterListener(IListener& listener) {
    // Waits for a push that is telling the listener
    std::lock_guard<std::mutex> lock(m_mutex);
    IListener* expected = &listener;
    // Clears the pointer only when it still names this listener, so a late call from a replaced
    // one leaves its successor registered.
    m_listener.compare_exchange_strong(expected, nullptr);
}

}  // namespace chargepoint
}  // namespace ocpp
