// Test helper: what a 1.6 manager needs around it without the charge point: configuration
// doubles, a SQLite file in a scratch folder, timer and worker pools, connectors, the real
// converters and schemas, a dispatcher and a sender on an RPC client linked to a peer.
#ifndef OCPP_TESTS_OCPP16_MANAGER_STACK_H
#define OCPP_TESTS_OCPP16_MANAGER_STACK_H

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/connector/connectors.h"
#include "chargepoint/ocpp16/trigger/itrigger_message_manager.h"
#include "database/database.h"
#include "messages/generic_message_sender.h"
#include "messages/message_dispatcher.h"
#include "messages/ocpp16/messages_converter.h"
#include "messages/ocpp16/messages_validator.h"
#include "messages_test_support.h"
#include "scratch_dir.h"
#include "support/ocpp16_config_doubles.h"
#include "support/ocpp16_events_handler_double.h"
#include "tools/config/internal_config_manager.h"
#include "tools/helpers/timer_pool.h"
#include "tools/helpers/worker_thread_pool.h"

namespace ocpp16test {

/** Trigger message manager that only keeps the registered handlers */
class TriggerHandlers : public ocpp::chargepoint::ITriggerMessageManager {
public:
    void registerHandler(ocpp::types::ocpp16::MessageTrigger message, ITriggerMessageHandler& handler) override {
        standard[message] = &handler;
    }
    void registerHandler(ocpp::types::ocpp16::MessageTriggerEnumType message,
                         IExtendedTriggerMessageHandler& handler) override {
        extended[message] = &handler;
    }
    std::map<ocpp::types::ocpp16::MessageTrigger, ITriggerMessageHandler*> standard;
    std::map<ocpp::types::ocpp16::MessageTriggerEnumType, IExtendedTriggerMessageHandler*> extended;
};

/** Everything below a manager; the link's incoming CALLs go to the dispatcher */
struct ManagerStack {
    ManagerStack()
        : scratch(),
          database(),
          internal_config(database),
          stack_config(),
          ocpp_config(),
          events(),
          timer_pool(),
          worker_pool(2),
          connectors(ocpp_config, database, timer_pool),
          converters(),
          validators(),
          dispatcher(validators),
          link(),
          sender(link.rpc, converters, validators, std::chrono::milliseconds(2000)),
          triggers() {
        EXPECT_TRUE(database.open((scratch / "ocpp16.db").string()));
        internal_config.initDatabaseTable();
        internal_config.createKey("LastRegistrationStatus", "");
        EXPECT_TRUE(validators.load(KESL_SOURCE_DIR "/schemas/ocpp16"));
        stack_config.set("RetryInterval", "300");
        connectors.initDatabaseTable();
        link.recorder.handler = [this](const std::string& action, const rapidjson::Value& payload,
                                       rapidjson::Document& response, std::string& code, std::string& message) {
            std::lock_guard<std::mutex> lock(dispatch_mutex);
            return dispatcher.dispatchMessage(action, payload, response, code, message);
        };
    }

    /** Stops the link before the managers and the kept handlers go */
    ~ManagerStack() {
        link.rpc.stop();
        while (!kept.empty()) {
            kept.pop_back();
        }
    }

    /** Orders the test's steps with the handling of incoming CALLs: what the test set before is seen by
     *  the next CALL's handler, what a CALL answered so far did is seen by the test after */
    void sync() { std::lock_guard<std::mutex> lock(dispatch_mutex); }

    /** Builds an object (a handler registered with the dispatcher) that lives until the link is stopped */
    template <typename T, typename... Args>
    T& keep(Args&&... args) {
        auto object = std::make_shared<T>(std::forward<Args>(args)...);
        kept.push_back(object);
        return *object;
    }

    bool connect(const peertest::NodePeer& peer, int count = 1) {
        return link.start(peer, std::chrono::milliseconds(200)) && link.waitConnected(count);
    }

    /** Reads one connector back from the database file */
    void reload(unsigned int id, const std::function<void(ocpp::chargepoint::Connector&)>& check) {
        ocpp::database::Database db;
        ASSERT_TRUE(db.open((scratch / "ocpp16.db").string()));
        ocpp::chargepoint::Connectors copy(ocpp_config, db, timer_pool);
        copy.initDatabaseTable();
        ASSERT_NE(copy.getConnector(id), nullptr);
        check(*copy.getConnector(id));
    }

    std::string lastRegistrationStatus() {
        std::string value;
        internal_config.getKey("LastRegistrationStatus", value);
        return value;
    }

    testdir::ScratchDir scratch;
    ocpp::database::Database database;
    ocpp::config::InternalConfigManager internal_config;
    StackConfig stack_config;
    OcppConfig ocpp_config;
    EventsHandler events;
    ocpp::helpers::TimerPool timer_pool;
    ocpp::helpers::WorkerThreadPool worker_pool;
    ocpp::chargepoint::Connectors connectors;
    ocpp::messages::ocpp16::MessagesConverter converters;
    ocpp::messages::ocpp16::MessagesValidator validators;
    ocpp::messages::MessageDispatcher dispatcher;
    /** Held while an incoming CALL is dispatched */
    std::mutex dispatch_mutex;
    std::vector<std::shared_ptr<void>> kept;
    msgtest::Link link;
    ocpp::messages::GenericMessageSender sender;
    TriggerHandlers triggers;
};

}  // namespace ocpp16test

#endif  // OCPP_TESTS_OCPP16_MANAGER_STACK_H
