// Test helpers of the smart charging manager: a station of two connectors over a real SQLite
// file, a settable UTC clock in a time zone with summer time, payload builders, the sqlite3
// tool on the profile table, and an ocpp-rpc central system in strict mode.
#ifndef OCPP_TESTS_OCPP16_SMART_CHARGING_SUPPORT_H
#define OCPP_TESTS_OCPP16_SMART_CHARGING_SUPPORT_H

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/connector/connectors.h"
#include "chargepoint/ocpp16/smartcharging/smart_charging_manager.h"
#include "messages/message_dispatcher.h"
#include "messages/ocpp16/messages_converter.h"
#include "messages/ocpp16/messages_validator.h"
#include "messages_test_support.h"
#include "node_peer.h"
#include "support/argv_run.h"
#include "support/ocpp16_config_doubles.h"
#include "support/ocpp16_events_handler_double.h"
#include "scratch_dir.h"
#include "tools/helpers/timer_pool.h"
#include "tools/helpers/worker_thread_pool.h"

extern char** environ;

namespace smarttest {

using ocpp::types::DateTime;
using ocpp::types::Optional;
using ocpp::types::ocpp16::ChargingRateUnitType;
using ocpp::types::ocpp16::SmartChargingSetpoint;

/** Central European time: summer time from 2026-03-29T01:00:00Z (02:00 local becomes 03:00) */
constexpr const char* TIME_ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";

inline std::time_t utc(const std::string& text) {
    DateTime value;
    EXPECT_TRUE(value.assign(text)) << text;
    return value.timestamp();
}

// Payload builders

/** Period; numberPhases only when phases is 0 or more */
inline std::string period(int start, double limit, int phases = -1) {
    std::string text = "{\"startPeriod\":" + std::to_string(start) + ",\"limit\":" + msgtest::jsonText(rapidjson::Value(limit));
    if (phases >= 0) {
        text += ",\"numberPhases\":" + std::to_string(phases);
    }
    return text + "}";
}

/** Schedule in unit ("A" or "W") with the periods (joined texts of period()) and extra members */
inline std::string schedule(const char* unit, const std::string& periods, const std::string& extra = "") {
    return std::string("{\"chargingRateUnit\":\"") + unit + "\",\"chargingSchedulePeriod\":[" + periods + "]" +
           (extra.empty() ? "" : "," + extra) + "}";
}

/** Profile; extra holds further members ("\"validTo\":...") */
inline std::string profile(int id, const char* purpose, unsigned int stack_level, const char* kind,
                           const std::string& schedule_json, const std::string& extra = "") {
    return "{\"chargingProfileId\":" + std::to_string(id) + ",\"stackLevel\":" + std::to_string(stack_level) +
           ",\"chargingProfilePurpose\":\"" + purpose + "\",\"chargingProfileKind\":\"" + kind + "\"," +
           (extra.empty() ? "" : extra + ",") + "\"chargingSchedule\":" + schedule_json + "}";
}

inline std::string setRequest(unsigned int connector, const std::string& profile_json) {
    return "{\"connectorId\":" + std::to_string(connector) + ",\"csChargingProfiles\":" + profile_json + "}";
}

inline std::string quoted(const std::string& name, const std::string& utc_text) {
    return "\"" + name + "\":\"" + utc_text + "\"";
}

/** Output of the sqlite3 tool run on the file with one statement, run from an argv vector */
inline std::string sqlite(const std::string& file, const std::string& sql) {
    std::string text;
    testrun::runArgv({"sqlite3", "-batch", file, sql}, &text, false);
    return text;
}

/** Text of a setpoint, "none" when absent: "16:3" or "16:3:min6" */
inline std::string text(const Optional<SmartChargingSetpoint>& setpoint) {
    if (!setpoint.isSet()) {
        return "none";
    }
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.2f:%u", static_cast<double>(setpoint.value().value),
                  setpoint.value().number_phases);
    std::string result(buffer);
    if (setpoint.value().min_charging_rate.isSet()) {
        std::snprintf(buffer, sizeof(buffer), ":min%.2f", static_cast<double>(setpoint.value().min_charging_rate.value()));
        result += buffer;
    }
    return result;
}

/** The manager with everything it is built on; start() builds it, restart() builds it anew over the same file */
struct Station {
    Station() {
        ::setenv("TZ", TIME_ZONE, 1);
        ::tzset();
        ocpp.set("NumberOfConnectors", "2");
        ocpp.set("ChargingScheduleMaxPeriods", "10");
        database.open(db_path);
        connectors.initDatabaseTable();
        const std::string schemas = std::string(KESL_SOURCE_DIR) + "/schemas/ocpp16/";
        for (const char* action : {"SetChargingProfile", "ClearChargingProfile", "GetCompositeSchedule"}) {
            EXPECT_TRUE(validators.addValidator(schemas, action)) << action;
        }
    }
    ~Station() {
        link.reset();
        if (manager) {
            manager->stop();
        }
    }

    void start() {
        dispatcher = std::make_unique<ocpp::messages::MessageDispatcher>(validators);
        manager = std::make_unique<ocpp::chargepoint::SmartChargingManager>(
            stack, ocpp, database, events, timers, workers, connectors, converters, *dispatcher,
            [this] { return DateTime(now.load()); });
    }
    /** Stops the link first: its receive thread may be inside the manager's handlers */
    void restart() {
        link.reset();
        manager->stop();
        manager.reset();
        start();
    }

    /** Transaction on a connector: id (0 none) started at the given time */
    void transaction(unsigned int connector_id, int id, std::time_t start = 0) {
        ocpp::chargepoint::Connector* connector = connectors.getConnector(connector_id);
        std::lock_guard<std::mutex> lock(connector->mutex);
        connector->transaction_id = id;
        connector->transaction_start = DateTime(start);
    }

    /** Hands a payload to the dispatcher as the RPC layer does; the response's "status" or the error code */
    std::string dispatch(const std::string& action, const std::string& payload) {
        rapidjson::Document request = msgtest::parse(payload);
        EXPECT_FALSE(request.HasParseError()) << payload;
        rapidjson::Document response;
        response.SetObject();
        std::string code;
        std::string message;
        if (!dispatcher->dispatchMessage(action, request, response, code, message)) {
            return "error " + code;
        }
        return response.HasMember("status") ? response["status"].GetString() : msgtest::jsonText(response);
    }
    std::string set(unsigned int connector, const std::string& profile_json) {
        return dispatch("SetChargingProfile", setRequest(connector, profile_json));
    }

    std::string setpoint(unsigned int connector, ChargingRateUnitType unit, std::string* charge_point = nullptr) {
        Optional<SmartChargingSetpoint> cp;
        Optional<SmartChargingSetpoint> conn;
        if (!manager->getSetpoint(connector, cp, conn, unit)) {
            return "false";
        }
        if (charge_point != nullptr) {
            *charge_point = text(cp);
        }
        return text(conn);
    }

    /** Rows of ChargingProfiles as "id|connector|profile" lines, by id */
    std::string rows() const {
        return sqlite(db_path, "SELECT id, connector, profile FROM ChargingProfiles ORDER BY id;");
    }
    /** "id:connector" of each row, by id */
    std::string rowIds() const {
        return sqlite(db_path, "SELECT group_concat(id || ':' || connector, ' ') FROM "
                               "(SELECT id, connector FROM ChargingProfiles ORDER BY id);");
    }

    // Central system

    bool connect() {
        if (!cs.start("cs16.js")) {
            return false;
        }
        link = std::make_unique<msgtest::Link>();
        link->recorder.handler = [this](const std::string& action, const rapidjson::Value& payload,
                                        rapidjson::Document& response, std::string& code, std::string& message) {
            return dispatcher->dispatchMessage(action, payload, response, code, message);
        };
        return link->start(cs) && link->waitConnected() && cs.waitFor("connected");
    }

    /** Result of a call of the central system to the charge point; null when it got none */
    peertest::NodePeer::Event call(const std::string& method, const std::string& params) {
        cs.command("{\"cmd\":\"call\",\"method\":\"" + method + "\",\"params\":" + params + "}");
        return cs.waitFor("callResult");
    }
    /** Status the charge point answered to the call */
    std::string callStatus(const std::string& method, const std::string& params) {
        auto result = call(method, params);
        return result ? peertest::text((*result)["result"], "status") : "no result";
    }
    /** Error code the charge point answered to the call */
    std::string callError(const std::string& method, const std::string& params) {
        cs.command("{\"cmd\":\"call\",\"method\":\"" + method + "\",\"params\":" + params + "}");
        auto error = cs.waitFor("callError");
        return error ? peertest::text(*error, "code") : "no error";
    }

    testdir::ScratchDir scratch;
    const std::string db_path = (scratch / "ocpp16.db").string();
    std::atomic<std::time_t> now{utc("2026-03-30T10:00:00Z")};
    ocpp16test::StackConfig stack;
    ocpp16test::OcppConfig ocpp;
    ocpp16test::EventsHandler events;
    ocpp::database::Database database;
    ocpp::helpers::TimerPool timers;
    ocpp::helpers::WorkerThreadPool workers{2};
    ocpp::chargepoint::Connectors connectors{ocpp, database, timers};
    ocpp::messages::ocpp16::MessagesConverter converters;
    ocpp::messages::ocpp16::MessagesValidator validators;
    std::unique_ptr<ocpp::messages::MessageDispatcher> dispatcher;
    std::unique_ptr<ocpp::chargepoint::SmartChargingManager> manager;
    peertest::NodePeer cs;
    std::unique_ptr<msgtest::Link> link;

};

}  // namespace smarttest

#endif  // OCPP_TESTS_OCPP16_SMART_CHARGING_SUPPORT_H
