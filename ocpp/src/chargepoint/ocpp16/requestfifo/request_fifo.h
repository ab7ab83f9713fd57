#ifndef OCPP_CHARGEPOINT_OCPP16_REQUESTFIFO_H
#define OCPP_CHARGEPOINT_OCPP16_REQUESTFIFO_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "database/database.h"
#include "messages/irequest_fifo.h"

namespace ocpp {
namespace chargepoint {

/**
 * @brief Durable queue of the transaction related requests waiting for the central system,
 *        kept in memory and in table RequestFifo
 */
class RequestFifo : public ocpp::messages::IRequestFifo {
public:
    explicit RequestFifo(ocpp::database::Database& database);
    ~RequestFifo() override;

    RequestFifo(const RequestFifo&) = delete;
    RequestFifo& operator=(const RequestFifo&) = delete;

    /** @brief Creates the table, prepares the statements and loads the pending requests */
    void initDatabaseTable();
    /** @brief Replaces the memory queue with the table's rows; unreadable rows are dropped */
    void load();

    void push(unsigned int connector_id, const std::string& action, const rapidjson::Document& payload) override;
    /** @brief As push, stored with the key that names a queued StartTransaction (0: none) */
    void push(unsigned int connector_id, const std::string& action, const rapidjson::Document& payload,
              std::int64_t key);
    bool front(unsigned int& connector_id, std::string& action, rapidjson::Document& payload) override;
    void pop() override;
    std::size_t size() const override;
    bool empty() const override;
    /** @brief Copies the oldest entry eligible takes, of the connectors' first entries (eligible is
     *         asked once per connector, told whether no entry is older), under the queue's lock:
     *         eligible must not call back; false when none */
    bool firstOf(const std::function<bool(unsigned int connector_id, bool oldest)>& eligible, std::uint32_t& id,
                 unsigned int& connector_id, std::string& action, rapidjson::Document& payload, std::int64_t& key);
    /** @brief Removes the entry id when it is still there */
    void remove(std::uint32_t id);
    /** @brief Visits the entries oldest first, with their keys, under the queue's lock: the visitor
     *         must not call back */
    void forEach(const std::function<void(unsigned int connector_id, const std::string& action,
                                          const std::string& request, std::int64_t key)>& visitor) const;
    /** @brief Removes the entries behind the front (which may be on its way) that the predicate
     *         picks, under the queue's lock: the predicate must not call back; the number removed */
    std::size_t removeIf(const std::function<bool(unsigned int connector_id, const std::string& action,
                                                  const std::string& request)>& predicate);
    void registerListener(IListener& listener) override;
    void unregisterListener(IListener& listener) override;

private:
    struct Entry {
        std::uint32_t id;
        unsigned int connector_id;
        std::string action;
        std::string request;
        std::int64_t key;
    };

    void deleteRow(std::uint32_t id);

    ocpp::database::Database& m_database;
    std::unique_ptr<ocpp::database::Database::Query> m_delete_query;
    std::unique_ptr<ocpp::database::Database::Query> m_insert_query;
    /** @brief Guards the queue and the statements, from bind to reset */
    mutable std::mutex m_mutex;
    std::deque<Entry> m_entries;
    std::uint32_t m_next_id;
    std::atomic<IListener*> m_listener;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_REQUESTFIFO_H
