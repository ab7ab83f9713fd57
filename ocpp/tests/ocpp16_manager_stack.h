// Test helper: what a 1.6 manager needs around it without the charge point: configuration
// doubles, a SQLite file in a scratch folder, timer and worker pools, connectors, and the message
// framework of CsLink (converters, schemas, dispatcher, sender, RPC client linked to a peer).
#ifndef OCPP_TESTS_OCPP16_MANAGER_STACK_H
#define OCPP_TESTS_OCPP16_MANAGER_STACK_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "chargepoint/ocpp16/connector/connectors.h"
#include "chargepoint/ocpp16/trigger/itrigger_message_manager.h"
#include "database/database.h"
#include "ocpp16_cs_link.h"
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

/** Everything below a manager, on the message framework of CsLink; the link's incoming CALLs go
 *  to the dispatcher */
struct ManagerStack : public cp16test::CsLink {
    ManagerStack()
        : CsLink(std::chrono::milliseconds(2000)),
          converters(converter),
          validators(validator),
          scratch(),
          database(),
          internal_config(database),
          stack_config(),
          ocpp_config(),
          events(),
          timer_pool(),
          worker_pool(2),
          connectors(ocpp_config, database, timer_pool),
          triggers() {
        EXPECT_TRUE(loaded);
        EXPECT_TRUE(database.open((scratch / "ocpp16.db").string()));
        internal_config.initDatabaseTable();
        internal_config.createKey("LastRegistrationStatus", "");
        stack_config.set("RetryInterval", "300");
        connectors.initDatabaseTable();
    }

    /** Stops the link and drops the kept handlers before the managers and the pools go */
    ~ManagerStack() { stopLink(); }

    using CsLink::connect;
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

    /** The link's converters and schemas */
    ocpp::messages::ocpp16::MessagesConverter& converters;
    ocpp::messages::ocpp16::MessagesValidator& validators;
    testdir::ScratchDir scratch;
    ocpp::database::Database database;
    ocpp::config::InternalConfigManager internal_config;
    StackConfig stack_config;
    OcppConfig ocpp_config;
    EventsHandler events;
    ocpp::helpers::TimerPool timer_pool;
    ocpp::helpers::WorkerThreadPool worker_pool;
    ocpp::chargepoint::Connectors connectors;
    TriggerHandlers triggers;
};

}  // namespace ocpp16test

#endif  // OCPP_TESTS_OCPP16_MANAGER_STACK_H
