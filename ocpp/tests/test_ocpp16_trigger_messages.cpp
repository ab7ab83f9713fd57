// TriggerMessage and ExtendedTriggerMessage answered by the trigger message manager to an
// ocpp-rpc central system in strict mode, on a two-connector station.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chargepoint/ocpp16/connector/connectors.h"
#include "chargepoint/ocpp16/trigger/trigger_message_manager.h"
#include "database/database.h"
#include "ocpp16_cs_link.h"
#include "scratch_dir.h"
#include "support/ocpp16_config_doubles.h"
#include "tools/helpers/timer_pool.h"

using ocpp::chargepoint::ITriggerMessageManager;
using ocpp::chargepoint::TriggerMessageManager;
using namespace ocpp::types::ocpp16;

namespace {

// "not set" keeps a request without connectorId apart from one that names connector 0, which is
// recorded as "0".
std::string connectorText(const ocpp::types::Optional<unsigned int>& connector_id) {
    return connector_id.isSet() ? std::to_string(connector_id.value()) : std::string("not set");
}

/** Answers by message; records "<message> <connector>" */
class Handler : public ITriggerMessageManager::ITriggerMessageHandler,
                public ITriggerMessageManager::IExtendedTriggerMessageHandler {
public:
    explicit Handler(bool answer) : m_answer(answer) {}
    bool onTriggerMessage(MessageTrigger message, const ocpp::types::Optional<unsigned int>& connector_id) override {
        // Recorded before answering, so a refusing handler leaves a trace too. The Heartbeat row
        // relies on this: Rejected together with "Heartbeat not set" shows that the handler was
        // asked and said no.
        calls.push_back(MessageTriggerHelper.toString(message) + " " + connectorText(connector_id));
        return m_answer;
    }
    bool onTriggerMessage(MessageTriggerEnumType message,
                          const ocpp::types::Optional<unsigned int>& connector_id) override {
        // The prefix tells the two overloads apart. StatusNotification exists in both
        // enumerations, so without it a request that reached the wrong overload would leave the
        // same record.
        calls.push_back("extended " + MessageTriggerEnumTypeHelper.toString(message) + " " +
                        connectorText(connector_id));
        return m_answer;
    }
    // One list for both the accepting and the refusing handler. It outlives a single test case, so
    // it has to be cleared before each call whose record is compared.
    static std::vector<std::string> calls;

private:
    bool m_answer;
};
std::vector<std::string> Handler::calls;

struct TriggerCase {
    const char* action;
    const char* params;
    const char* status;
    /** Handler call seen, empty for none */
    const char* call;
};

// Member order matters. The connectors are built from config, database and timers, so they come
// last and are destroyed first; the scratch directory comes before the database, so it still
// exists when the database is destroyed.
class TriggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The table can only be set up in an open database. A fatal failure in SetUp also keeps
        // the test body from running.
        ASSERT_TRUE(database.open((scratch / "ocpp16.db").string()));
        connectors.initDatabaseTable();
        // The cases count on this number: ids 1 and 2 exist, 0 is accepted as well, and 3 is the
        // first id to be refused.
        ASSERT_EQ(connectors.getCount(), 2u);
    }

    testdir::ScratchDir scratch;
    ocpp16test::OcppConfig config;
    ocpp::database::Database database;
    ocpp::helpers::TimerPool timers;
    ocpp::chargepoint::Connectors connectors{config, database, timers};
};

}  // namespace

TEST_F(TriggerTest, AnswersByHandlerAndConnector) {
    const std::vector<TriggerCase> cases = {
        {"TriggerMessage", R"({"requestedMessage":"MeterValues","connectorId":1})", "Accepted", "MeterValues 1"},
        {"TriggerMessage", R"({"requestedMessage":"StatusNotification","connectorId":0})", "Accepted",
         "StatusNotification 0"},
        {"TriggerMessage", R"({"requestedMessage":"StatusNotification","connectorId":2})", "Accepted",
         "StatusNotification 2"},
        // the connector id is checked before the handler is asked, whatever the message
        {"TriggerMessage", R"({"requestedMessage":"StatusNotification","connectorId":3})", "Rejected", ""},
        {"TriggerMessage", R"({"requestedMessage":"BootNotification","connectorId":3})", "Rejected", ""},
        {"TriggerMessage", R"({"requestedMessage":"BootNotification"})", "Accepted", "BootNotification not set"},
        {"TriggerMessage", R"({"requestedMessage":"Heartbeat"})", "Rejected", "Heartbeat not set"},
        // no handler: NotImplemented, even for a bad connector
        {"TriggerMessage", R"({"requestedMessage":"DiagnosticsStatusNotification","connectorId":9})",
         "NotImplemented", ""},
        {"TriggerMessage", R"({"requestedMessage":"FirmwareStatusNotification"})", "NotImplemented", ""},
        {"ExtendedTriggerMessage", R"({"requestedMessage":"SignChargePointCertificate"})", "NotImplemented", ""},
        {"ExtendedTriggerMessage", R"({"requestedMessage":"StatusNotification","connectorId":2})", "Accepted",
         "extended StatusNotification 2"},
        {"ExtendedTriggerMessage", R"({"requestedMessage":"StatusNotification","connectorId":3})", "Rejected", ""},
        {"ExtendedTriggerMessage", R"({"requestedMessage":"LogStatusNotification"})", "Accepted",
         "extended LogStatusNotification not set"},
        {"ExtendedTriggerMessage", R"({"requestedMessage":"MeterValues","connectorId":1})", "Rejected",
         "extended MeterValues 1"},
    };
    // Declared before the manager, which is built on its converter and dispatcher, so it is also
    // destroyed after the manager.
    cp16test::CsLink cs;
    TriggerMessageManager manager(connectors, cs.converter, cs.dispatcher);
    Handler yes(true);
    Handler no(false);
    manager.registerHandler(MessageTrigger::MeterValues, yes);
    manager.registerHandler(MessageTrigger::StatusNotification, yes);
    // the last registration wins
    manager.registerHandler(MessageTrigger::BootNotification, no);
    manager.registerHandler(MessageTrigger::BootNotification, yes);
    manager.registerHandler(MessageTrigger::Heartbeat, no);
    manager.registerHandler(MessageTriggerEnumType::StatusNotification, yes);
    manager.registerHandler(MessageTriggerEnumType::LogStatusNotification, yes);
    manager.registerHandler(MessageTriggerEnumType::MeterValues, no);
    // Connecting comes after the registrations, so no request can meet a half-filled manager.
    ASSERT_TRUE(cs.connect());

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.params);
        Handler::calls.clear();
        auto answer = cs.call(c.action, c.params);
        // Rejected and NotImplemented are ordinary results with a status, not call errors, so the
        // call has to succeed in every row.
        ASSERT_TRUE(answer.ok) << answer.error_code;
        EXPECT_EQ(cp16test::json(answer.result), std::string(R"({"status":")") + c.status + R"("})");
        // An empty text stands for an empty list, meaning that no handler may have been asked.
        // Wrapping it like the others would give a list with one empty string, which an untouched
        // record never equals.
        EXPECT_EQ(Handler::calls, c.call[0] ? std::vector<std::string>{c.call} : std::vector<std::string>{});
    }
    // Stopped while the manager and both handlers are still in scope, since they are destroyed
    // before the link.
    cs.link.rpc.stop();
}

// Calls the manager directly, without a link, because the answer compared in the table test has
// only a status and does not show the code and message.
TEST_F(TriggerTest, ExtendedBadConnectorSaysWhy) {
    ocpp::messages::ocpp16::MessagesConverter converter;
    ocpp::messages::ocpp16::MessagesValidator validator;
    ocpp::messages::MessageDispatcher dispatcher(validator);
    TriggerMessageManager manager(connectors, converter, dispatcher);
    Handler yes(true);
    // A handler is needed to reach the connector check: with none registered, the TriggerMessage
    // rows above show NotImplemented even for connector 9.
    manager.registerHandler(MessageTriggerEnumType::Heartbeat, yes);

    ocpp::messages::ocpp16::ExtendedTriggerMessageReq request;
    request.requestedMessage = MessageTriggerEnumType::Heartbeat;
    request.connectorId = 3u;
    ocpp::messages::ocpp16::ExtendedTriggerMessageConf response;
    std::string code;
    std::string message;
    // The result is true although the request is refused. The refusal travels in the response
    // status, with code and message filled beside it.
    EXPECT_TRUE(manager.handleMessage(request, response, code, message));
    EXPECT_EQ(response.status, TriggerMessageStatusEnumType::Rejected);
    EXPECT_EQ(code, "PropertyConstraintViolation");
    EXPECT_EQ(message, "Invalid connector id");
}
