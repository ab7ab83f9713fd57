// Test helper: the request queue and its replay on a ManagerStack, with the status and
// authorisation managers as small fakes, and payload builders for the transaction messages.
#ifndef OCPP_TESTS_OCPP16_TX_STACK_H
#define OCPP_TESTS_OCPP16_TX_STACK_H

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/authent/iauthent_manager.h"
#include "chargepoint/ocpp16/requestfifo/request_fifo.h"
#include "chargepoint/ocpp16/requestfifo/request_fifo_manager.h"
#include "chargepoint/ocpp16/status/istatus_manager.h"
#include "messages/ocpp16/core_cp_messages.h"
#include "ocpp16_manager_stack.h"

namespace txtest {

using namespace ocpp::types::ocpp16;
using ocpp::chargepoint::Connector;
using ocpp::chargepoint::RequestFifo;
using ocpp::chargepoint::RequestFifoManager;
using peertest::NodePeer;

constexpr std::time_t START_TIME = 1767323045;  // 2026-01-02T03:04:05Z

class FakeStatus : public ocpp::chargepoint::IStatusManager {
public:
    std::atomic<RegistrationStatus> registration{RegistrationStatus::Accepted};
    std::atomic<int> checks{0};
    RegistrationStatus getRegistrationStatus() override {
        checks++;
        return registration.load();
    }
    void forceRegistrationStatus(RegistrationStatus) override {}
    void updateConnectionStatus(bool) override {}
    bool updateConnectorStatus(unsigned int, ChargePointStatus, ChargePointErrorCode, const std::string&,
                               const std::string&, const std::string&) override {
        return true;
    }
    bool updateConnectorStatusFrom(unsigned int, ChargePointStatus, ChargePointStatus) override { return true; }
    void resetHeartBeatTimer() override {}
};

/** Records "tag:Status" of every update */
class FakeAuthent : public ocpp::chargepoint::IAuthentManager {
public:
    AuthorizationStatus authorize(const std::string&, std::string&) override { return AuthorizationStatus::Accepted; }
    void update(const std::string& id_tag, const IdTagInfo& info) override {
        std::lock_guard<std::mutex> lock(mutex);
        updates.push_back(id_tag + ":" + AuthorizationStatusHelper.toString(info.status));
    }
    AuthorizationStatus iso15118Authorize(const std::string&) override { return AuthorizationStatus::Invalid; }
    void iso15118Update(const std::string&, const IdTokenInfoType&) override {}
    std::mutex mutex;
    std::vector<std::string> updates;
};

/** Records what the replay tells about the queued starts */
class StartListener : public ocpp::chargepoint::IStartTransactionListener {
public:
    void startTransactionEnded(const ocpp::messages::ocpp16::StartTransactionReq& request, std::int64_t,
                               const ocpp::messages::ocpp16::StartTransactionConf* response) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back("ended " + std::to_string(request.connectorId) + " " +
                        (response ? std::to_string(response->transactionId) : std::string("dropped")));
    }
    void requestsDrained() override { drains++; }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
    std::atomic<int> drains{0};
};

inline std::string startJson(unsigned int connector, std::time_t at = START_TIME, const std::string& tag = "TAG1") {
    return R"({"connectorId":)" + std::to_string(connector) + R"(,"idTag":")" + tag + R"(","meterStart":100,"timestamp":")" +
           ocpp::types::DateTime(at).str() + R"("})";
}
inline std::string stopJson(int transaction_id) {
    return R"({"idTag":"TAG1","meterStop":250,"timestamp":"2026-01-02T04:00:00.000Z","transactionId":)" +
           std::to_string(transaction_id) + "}";
}
inline std::string meterJson(unsigned int connector, const std::string& transaction_id, int value) {
    return R"({"connectorId":)" + std::to_string(connector) +
           (transaction_id.empty() ? std::string() : R"(,"transactionId":)" + transaction_id) +
           R"(,"meterValue":[{"timestamp":"2026-01-02T03:30:00.000Z","sampledValue":[{"value":")" +
           std::to_string(value) + R"("}]}]})";
}
inline std::string reply(const std::string& method, const std::string& answer) {
    return R"({"cmd":"reply","method":")" + method + R"(",)" + answer + "}";
}
inline std::string startReply(const std::string& status, int id) {
    return reply("StartTransaction", R"("result":{"idTagInfo":{"status":")" + status +
                                         R"("},"transactionId":)" + std::to_string(id) + R"(},"seq":"transactionId")");
}

/** "Action params" of the next count CALLs of the central system */
inline std::vector<std::string> calls(NodePeer& csms, size_t count) {
    std::vector<std::string> frames;
    while (frames.size() < count) {
        auto event = csms.waitFor("call");
        if (!event) {
            break;
        }
        frames.push_back(std::string((*event)["method"].GetString()) + " " + msgtest::jsonText((*event)["params"]));
    }
    return frames;
}

inline std::string frame(const std::string& action, const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    return action + " " + msgtest::jsonText(doc);
}

/** Runs SQL on the database file through a connection of its own */
inline void sql(const std::string& path, const std::string& text) {
    ocpp::database::Database db;
    ASSERT_TRUE(db.open(path));
    auto query = db.query(text);
    ASSERT_TRUE(query && query->exec()) << text << ": " << db.lastError();
}

struct Station : public ocpp16test::ManagerStack {
    explicit Station(std::chrono::milliseconds call_timeout = std::chrono::milliseconds(2000))
        : ManagerStack(call_timeout), status(), authent(), listener(), fifo(std::make_unique<RequestFifo>(database)) {
        ocpp_config.set("TransactionMessageRetryInterval", "1");
        fifo->initDatabaseTable();
    }
    ~Station() {
        stopLink();
        if (manager) {
            manager->stop();
        }
    }

    std::string dbPath() const { return (scratch / "ocpp16.db").string(); }

    void startManager(std::chrono::milliseconds late_answer_wait = RequestFifoManager::LATE_ANSWER_WAIT) {
        manager = std::make_unique<RequestFifoManager>(ocpp_config, timer_pool, worker_pool, connectors,
                                                       sender, *fifo, status, authent, late_answer_wait);
        manager->setStartTransactionListener(&listener);
    }

    /** Connects and tells the replay, as the charge point does */
    bool online(NodePeer& csms, int count = 1) {
        if (!connect(csms, count)) {
            return false;
        }
        manager->updateConnectionStatus(true);
        return true;
    }

    void push(unsigned int connector, const std::string& action, const std::string& json) {
        rapidjson::Document doc;
        doc.Parse(json.c_str());
        ASSERT_FALSE(doc.HasParseError()) << json;
        fifo->push(connector, action, doc);
    }

    /** Marks a transaction running under a provisional id */
    void offlineTransaction(unsigned int id, std::time_t start = START_TIME, int offline_id = 0) {
        Connector* c = connectors.getConnector(id);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->transaction_id = -1;
        c->transaction_id_offline = offline_id;
        c->transaction_start = ocpp::types::DateTime(start);
        connectors.saveConnector(*c);
    }
    std::pair<int, int> ids(unsigned int id) {
        Connector* c = connectors.getConnector(id);
        std::lock_guard<std::mutex> lock(c->mutex);
        return {c->transaction_id, c->transaction_id_offline};
    }
    bool drained() {
        return peertest::waitUntil([this] { return fifo->empty(); });
    }

    FakeStatus status;
    FakeAuthent authent;
    StartListener listener;
    std::unique_ptr<RequestFifo> fifo;
    std::unique_ptr<RequestFifoManager> manager;
};

}  // namespace txtest

#endif  // OCPP_TESTS_OCPP16_TX_STACK_H
