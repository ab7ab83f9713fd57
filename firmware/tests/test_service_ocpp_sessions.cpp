// Black-box test of the charging sessions of the service with OCPP 1.6 and 2.0.1 on the
// simulated station against the strict ocpp-rpc central system, the cars and the card reader
// driven through the HTTP API: what opens a transaction, what ends it, and what starts nothing.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "db_test_support.h"
#include "kesl/rfid/uid_mask.h"
#include "http_test_support.h"
#include "modbus_master.h"
#include "mosquitto_broker.h"
#include "ocpp_blackbox_support.h"
#include "ocpp_session_judge.h"
#include "protocol_station_support.h"
#include "ws_test_support.h"

namespace {

using namespace ocppblackbox;

const char* const kCp = "101";      // the first simulated charge point: connector / EVSE 1
const char* const kOtherCp = "102";
const char* const kReader = "301";  // the station's simulated card reader
constexpr auto kPatience = std::chrono::seconds(60);
// How long a start that must not come is waited for
constexpr auto kNothing = std::chrono::seconds(3);

// One simulator tick at the simulator's highest power, in Wh
constexpr double kTickWh = 22000.0 / 3600.0 + 1.0;

// The second as time() has it: the station stamps 1.6 messages with it, and it may still be in the
// last second for a few ms after the system clock passed into the next one, so a moment the test
// reads from the system clock can be a second after a stamp the station makes later.
long long nowSeconds() {
    return static_cast<long long>(std::time(nullptr));
}

using sessionjudge::isoIn;

struct Version {
    const char* name;
    bool v16;
};

class OcppSessions : public ::testing::Test {
protected:
    void TearDown() override { endSession(service, cs); }

    // The station with auto scenarios off, registered, every connector told; `restoration`:
    // sessions interrupted by a restart are taken back.
    void boot(bool v16, bool restoration = false) {
        m_v16 = v16;
        ASSERT_TRUE(v16 ? cs.start("cs16.js", {}, {"CS16_STATION=1"}) : cs.start("cs20.js"));
        nlohmann::json config = simStation(v16, cs.port(), restoration);
        adjust(config);
        writeStation(dir.path(), config);
        spawn();
    }

    // A case's own settings, before config.json is written.
    virtual void adjust(nlohmann::json& config) {}

    // Starts the service in the station's folder and waits until it registered and told every
    // connector.
    void spawn() {
        service = std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
        base = httpBase(*service);
        ASSERT_FALSE(base.empty()) << service->out();
        ASSERT_TRUE(call("BootNotification")) << service->out();
        for (int c = 1; c <= 3; ++c) {
            ASSERT_TRUE(call("StatusNotification", [&](const rapidjson::Value& p) { return connectorOf(p) == c; }))
                << "connector " << c << "\n" << service->out();
        }
    }

    int connectorOf(const rapidjson::Value& params) const {
        return number(params, m_v16 ? "connectorId" : "evseId");
    }

    httptest::Reply post(const std::string& path, const std::string& body) {
        return httptest::curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body, base + path});
    }
    void act(const std::string& type, const char* cp = kCp) {
        const httptest::Reply reply =
            post("/simulator/action", std::string(R"({"internal_id":)") + cp + R"(,"action":{"type":")" + type + R"("}})");
        EXPECT_EQ(reply.status, 200) << type << ": " << reply.body;
    }
    // One tap of a card that is not in the local store; the reply of the reader simulator.
    nlohmann::json tap(const std::string& uid) {
        const httptest::Reply reply =
            post("/rfid/simulator/scan", R"({"uid":")" + uid + R"(","reader_internal_id":)" + kReader + "}");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json();
    }

    // Until charge point 101 says it is authorised.
    bool authorized() {
        return peertest::waitUntil([&] {
            return post("/general/cp/status", R"({"internal_id":101})").json().value("authorized", false);
        });
    }

    Event call(const std::string& method, const std::function<bool(const rapidjson::Value&)>& predicate = nullptr,
               std::chrono::milliseconds timeout = kPatience) {
        return cs.waitFor(
            "call",
            [&](const rapidjson::Document& doc) {
                return peertest::text(doc, "method") == method && (!predicate || predicate(doc["params"]));
            },
            timeout);
    }
    // A CALL of the central system; the status it was answered with.
    std::string csCall(const std::string& method, const std::string& params) {
        cs.command(R"({"cmd":"call","method":")" + method + R"(","params":)" + params + "}");
        auto isMethod = [&](const rapidjson::Document& doc) { return peertest::text(doc, "method") == method; };
        Event answer = cs.waitFor("callResult", isMethod, kPatience);
        return answer ? peertest::text((*answer)["result"], "status") : "no answer";
    }
    // Every later CALL of `method` is answered with `result`, in effect once this returns.
    void reply(const std::string& method, const std::string& result) {
        if (m_v16) {
            cs.command(R"({"cmd":"reply","method":")" + method + R"(","result":)" + result + "}");
            ASSERT_TRUE(cs.waitFor("replySet"));
        } else {
            cs.command(R"({"cmd":"reply","id":1,"method":")" + method + R"(","result":)" + result + "}");
            ASSERT_TRUE(cs.waitFor("ack"));
        }
    }
    // The status of the connector's next StatusNotification; empty when none came in time.
    std::string nextStatus(int connector, std::chrono::milliseconds timeout = kPatience) {
        Event status = call("StatusNotification", [&](const rapidjson::Value& p) { return connectorOf(p) == connector; },
                            timeout);
        return status ? peertest::text((*status)["params"], m_v16 ? "status" : "connectorStatus") : std::string();
    }
    // A reservation of the connector the station accepted, once the connector is reported Reserved.
    void reserve(int connector, const std::string& members) {
        ASSERT_EQ(csCall("ReserveNow", R"({"connectorId":)" + std::to_string(connector) + R"(,"expiryDate":")" +
                                           isoIn(300) + R"(",)" + members + "}"),
                  "Accepted");
        std::string status;
        while ((status = nextStatus(connector)) != "Reserved") ASSERT_FALSE(status.empty()) << service->out();
    }
    void setKey(const std::string& key, const std::string& value) {
        ASSERT_EQ(csCall("ChangeConfiguration", R"({"key":")" + key + R"(","value":")" + value + R"("})"), "Accepted");
    }

    // The message that opens a transaction (StartTransaction / TransactionEvent Started).
    Event started(std::chrono::milliseconds timeout = kPatience) {
        if (m_v16) return call("StartTransaction", nullptr, timeout);
        return call("TransactionEvent", [](const rapidjson::Value& p) { return peertest::text(p, "eventType") == "Started"; },
                    timeout);
    }
    std::string tokenOf(const Event& start) const {
        const rapidjson::Value& params = (*start)["params"];
        return m_v16 ? peertest::text(params, "idTag") : peertest::text(member(params, "idToken"), "idToken");
    }
    // The reason of the next transaction end.
    std::string stopReason() {
        if (m_v16) {
            Event stop = call("StopTransaction");
            return stop ? peertest::text((*stop)["params"], "reason") : "no stop";
        }
        Event ended =
            call("TransactionEvent", [](const rapidjson::Value& p) { return peertest::text(p, "eventType") == "Ended"; });
        return ended ? peertest::text(member((*ended)["params"], "transactionInfo"), "stoppedReason") : "no stop";
    }

    // A remote start on connector / EVSE `connector`; the status it was answered with.
    std::string remoteStart(const std::string& token, int connector = 1) {
        const std::string at = std::to_string(connector);
        if (m_v16) return csCall("RemoteStartTransaction", R"({"connectorId":)" + at + R"(,"idTag":")" + token + R"("})");
        return csCall("RequestStartTransaction", R"({"evseId":)" + at + R"(,"remoteStartId":)" +
                                                     std::to_string(++m_remoteStartId) + R"(,"idToken":{"idToken":")" +
                                                     token + R"(","type":"Central"}})");
    }
    // The next message of the transaction on connector / EVSE 1 (2.0.1: of transaction `id`): a
    // reading or its end.
    Event transactionMessage(const std::string& id, std::chrono::milliseconds timeout = kPatience) {
        return cs.waitFor(
            "call",
            [&](const rapidjson::Document& doc) {
                const std::string method = peertest::text(doc, "method");
                const rapidjson::Value& params = doc["params"];
                if (m_v16) {
                    return method == "StopTransaction" || (method == "MeterValues" && params.HasMember("transactionId"));
                }
                return method == "TransactionEvent" && peertest::text(member(params, "transactionInfo"), "transactionId") == id;
            },
            timeout);
    }
    bool isStop(const Event& message) const {
        return m_v16 ? peertest::text(*message, "method") == "StopTransaction"
                     : peertest::text((*message)["params"], "eventType") == "Ended";
    }
    // When a transaction message was made (Unix s) and the energy register it carries (Wh; NaN
    // without one).
    struct Record {
        long long at = -1;
        double energy = NAN;
    };
    Record recordOf(const Event& message) const {
        const rapidjson::Value& params = (*message)["params"];
        const std::string method = peertest::text(*message, "method");
        Record record;
        if (method == "StartTransaction" || method == "StopTransaction") {
            record.at = epochSeconds(peertest::text(params, "timestamp"));
            const int meter = number(params, method == "StartTransaction" ? "meterStart" : "meterStop");
            if (meter >= 0) record.energy = meter;
            return record;
        }
        const rapidjson::Value& values = member(params, "meterValue");
        record.at = epochSeconds(peertest::text(method == "MeterValues" && values.IsArray() && !values.Empty() ? values[0] : params,
                                                "timestamp"));
        if (!values.IsArray()) return record;
        for (const auto& value : values.GetArray()) {
            const rapidjson::Value& samples = member(value, "sampledValue");
            if (!samples.IsArray()) continue;
            for (const auto& sample : samples.GetArray()) {
                if (peertest::text(sample, "measurand") != "Energy.Active.Import.Register") continue;
                const rapidjson::Value& reading = member(sample, "value");
                if (reading.IsNumber()) record.energy = reading.GetDouble();
                if (reading.IsString()) record.energy = std::stod(reading.GetString());
            }
        }
        return record;
    }
    std::string transactionIdOf(const Event& start) const {
        return m_v16 ? std::string() : peertest::text(member((*start)["params"], "transactionInfo"), "transactionId");
    }
    // The charging report row of the session authorised by `token`.
    std::string reportRow(const std::string& token, const std::string& columns) {
        return dbtest::sqliteTool(dir / "database", "SELECT " + columns + " FROM charging_reports WHERE token = '" +
                                                        token + "' ORDER BY id DESC LIMIT 1;");
    }

    // The simulated charge point's own view: it delivers energy while authorised and charging.
    bool delivers(const char* cp = kCp) {
        const nlohmann::json list = httptest::curl({base + "/simulator/list"}).json();
        for (const nlohmann::json& entry : list) {
            if (entry.is_object() && std::to_string(entry.value("internal_id", 0)) == cp) {
                const nlohmann::json& simulation = entry["simulation"];
                return simulation.value("authorized", false) || simulation.value("charging_active", false);
            }
        }
        ADD_FAILURE() << "no simulated charge point " << cp << ": " << list.dump();
        return false;
    }

    peertest::NodePeer cs;
    testdir::ScratchDir dir;
    std::string base;
    std::unique_ptr<ServiceProcess> service;
    bool m_v16 = true;
    int m_remoteStartId = 0;
};

class OcppSessionsBoth : public OcppSessions, public ::testing::WithParamInterface<Version> {};

// A clean stop of a registered station, its stack stopped and released, logs no error line.
TEST_P(OcppSessionsBoth, ACleanStopLogsNoErrorLine) {
    boot(GetParam().v16);
    service->signal(SIGTERM);
    ASSERT_EQ(service->wait(), 0) << service->out();
    const std::string out = service->out() + service->err();
    EXPECT_NE(out.find("Stopping OCPP stack"), std::string::npos) << out;
    EXPECT_NE(out.find(GetParam().v16 ? "OCPP 1.6 service stopped" : "OCPP 2.0.1 service stopped"), std::string::npos)
        << out;
    EXPECT_EQ(testproc::errorLines(out), "");
    service.reset();
}

TEST_P(OcppSessionsBoth, ASessionAuthorisedWithoutATokenChargesOnlyInATransaction) {
    boot(GetParam().v16);
    act("authorize");
    act("connect_vehicle");
    act("start_charging");
    Event start = started();
    ASSERT_TRUE(start) << service->out();
    if (GetParam().v16) {
        // The source's name, not an empty idTag
        EXPECT_EQ(tokenOf(start), "remote");
    } else {
        const rapidjson::Value& token = member((*start)["params"], "idToken");
        EXPECT_EQ(peertest::text(token, "type"), "NoAuthorization");
        EXPECT_EQ(peertest::text(token, "idToken"), "");
    }
    act("stop_charging");
    EXPECT_EQ(stopReason(), "Local") << service->out();
}

// A token given through the HTTP API is the transaction's token, as it is the report's
TEST_P(OcppSessionsBoth, ASessionAuthorisedWithATokenGoesOutUnderIt) {
    boot(GetParam().v16);
    act("connect_vehicle");
    const httptest::Reply reply = post("/cp/authorize", std::string(R"({"internal_id":)") + kCp + R"(,"token":"API-K1"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    act("start_charging");
    Event start = started();
    ASSERT_TRUE(start) << service->out();
    EXPECT_EQ(tokenOf(start), "API-K1");
    if (!GetParam().v16) {
        EXPECT_EQ(peertest::text(member((*start)["params"], "idToken"), "type"), "Local");
    }
    act("stop_charging");
    EXPECT_EQ(stopReason(), "Local") << service->out();
    EXPECT_EQ(reportRow("API-K1", "COUNT(*)"), "1");
}

TEST_P(OcppSessionsBoth, TheCardOfTheRunningTransactionEndsItAndLeavesNothingForTheNextCar) {
    boot(GetParam().v16);
    act("connect_vehicle");
    const nlohmann::json first = tap("CARD-OWN");
    // The reply tells what the central system decided
    EXPECT_EQ(first.value("card_result", ""), "accepted") << first.dump();
    ASSERT_TRUE(call("Authorize")) << service->out();
    act("start_charging");
    Event start = started();
    ASSERT_TRUE(start) << service->out();
    EXPECT_EQ(tokenOf(start), "CARD-OWN");

    tap("CARD-OWN");
    EXPECT_EQ(stopReason(), "Local") << service->out();
    EXPECT_FALSE(call("Authorize", nullptr, std::chrono::milliseconds(0))) << "the second tap was authorised again";
    // A car on another charge point does not charge under that card
    act("connect_vehicle", kOtherCp);
    EXPECT_FALSE(started(kNothing)) << service->out();
}

// A kill -9 during a remote-started transaction with restoration on, the car gone after the
// restart: the transaction ends once, with PowerLoss at the time and meter of its last record
// before the kill (with 2.0.1 the later of its last event and its report's last reading), and the
// session's report row with it; the restore's downtime is the outage, not the session's age.
TEST_P(OcppSessionsBoth, ARestoredSessionWhoseCarIsGoneEndsAtItsLastRecord) {
    const char* const token = "RESTORE-1";
    boot(GetParam().v16, true);
    if (GetParam().v16) setKey("MeterValueSampleInterval", "1");
    ASSERT_EQ(remoteStart(token), "Accepted");
    act("connect_vehicle");
    // The car asks for charge once the remote start has authorised the charge point (a request
    // before that is not taken)
    ASSERT_TRUE(authorized()) << service->out();
    act("start_charging");
    Event start = started();
    ASSERT_TRUE(start) << service->out();
    const std::string id = transactionIdOf(start);
    const Record first = recordOf(start);
    // Until the central system was told of the charge over several seconds
    Record last = first;
    const auto chargeBy = std::chrono::steady_clock::now() + kPatience;
    while (!(last.energy > first.energy) || last.at - first.at < 8) {
        ASSERT_LT(std::chrono::steady_clock::now(), chargeBy) << "the car did not charge\n" << service->out();
        Event reading = transactionMessage(id);
        ASSERT_TRUE(reading) << service->out();
        ASSERT_FALSE(isStop(reading)) << service->out();
        last = recordOf(reading);
    }
    ASSERT_TRUE(peertest::waitUntil([&] { return !reportRow(token, "id").empty(); })) << service->out();
    // The remote start's token is shown only masked, by the stack and by the station
    EXPECT_EQ(service->out().find(token), std::string::npos) << service->out();
    service->signal(SIGKILL);
    ASSERT_EQ(service->wait(), 128 + SIGKILL);
    const long long killedAt = nowSeconds();
    // The report's last reading before the kill, which may be later than the last event: the
    // charge point's readings go to the report as they come, the events sample them on their own
    const std::string kept = reportRow(token, "stop_timestamp, stop_energy - start_energy");
    const size_t bar = kept.find('|');
    ASSERT_NE(bar, std::string::npos) << kept;
    const Record keptRecord{std::stoll(kept.substr(0, bar)) / 1000, first.energy + std::stod(kept.substr(bar + 1))};
    // The restart begins in a later second than the kill: an end made at the restart shows
    ASSERT_TRUE(peertest::waitUntil([&] { return nowSeconds() > killedAt; }));

    spawn();
    ASSERT_TRUE(service->waitForStdout("Restored charging session on CP 101 (record ")) << service->out();
    const long long restoredAt = nowSeconds();
    Event stop;
    while (Event next = transactionMessage(id)) {
        if (isStop(next)) {
            stop = next;
            break;
        }
        // Made before the kill, sent after the restart
        last = recordOf(next);
        if (last.at > killedAt) {
            ADD_FAILURE() << "a reading made after the restart\n" << service->out();
            break;
        }
    }
    ASSERT_TRUE(stop) << service->out();
    const rapidjson::Value& params = (*stop)["params"];
    const Record end = recordOf(stop);
    if (GetParam().v16) {
        EXPECT_EQ(peertest::text(params, "reason"), "PowerLoss");
        EXPECT_GE(end.at, last.at);
        EXPECT_NEAR(end.energy, last.energy, 2 * kTickWh);
    } else {
        EXPECT_EQ(peertest::text(member(params, "transactionInfo"), "stoppedReason"), "PowerLoss");
        EXPECT_EQ(peertest::text(params, "triggerReason"), "AbnormalCondition");
        EXPECT_EQ(peertest::text(member(params, "transactionInfo"), "chargingState"), "Idle");
        // The report's reading of the same second is no earlier than the event's
        const bool reportLater = keptRecord.at >= last.at;
        EXPECT_EQ(end.at, reportLater ? keptRecord.at : last.at) << kept;
        if (reportLater) {
            // Kept as text to the mWh
            EXPECT_NEAR(end.energy, keptRecord.energy, 0.001) << kept << ", last event at " << last.at;
        } else {
            EXPECT_EQ(end.energy, last.energy) << kept;
        }
    }
    EXPECT_LE(end.at, killedAt) << service->out();
    EXPECT_FALSE(transactionMessage(id, kNothing)) << "a message after the end\n" << service->out();

    // The session's report row ended with it, at its own last record
    ASSERT_TRUE(peertest::waitUntil([&] { return reportRow(token, "stop_reason") == "power_loss"; }))
        << reportRow(token, "stop_reason") << "\n" << service->out();
    const std::string stoppedMs = reportRow(token, "stop_timestamp");
    EXPECT_LE(std::stoll(stoppedMs) / 1000, killedAt) << stoppedMs;
    EXPECT_GT(std::stod(reportRow(token, "stop_energy - start_energy")), 0.0);
    // The downtime is the time since that record: the outage, far shorter than the session
    std::smatch found;
    const std::string log = service->out();
    ASSERT_TRUE(std::regex_search(log, found, std::regex(R"(Restored charging session on CP 101 \(record \d+, downtime (\d+)s)")))
        << log;
    const long long downtime = std::stoll(found[1].str());
    EXPECT_LE(downtime, restoredAt - std::stoll(stoppedMs) / 1000 + 1) << log;
    EXPECT_LT(downtime + 5, restoredAt - first.at) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
}

struct BusyCase {
    const char* name;
    bool v16;
    bool byCard;  // the running transaction was started by a card, else remotely
};
void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class OcppSessionsBusy : public OcppSessions, public ::testing::WithParamInterface<BusyCase> {};

// A connector with a transaction refuses another remote start; nothing opens a second
// transaction there, not even after the first ended on the same plug-in.
TEST_P(OcppSessionsBusy, ARemoteStartOnAConnectorWithATransactionIsRejected) {
    boot(GetParam().v16);
    act("connect_vehicle");
    if (GetParam().byCard) {
        EXPECT_EQ(tap("FIRST").value("card_result", ""), "accepted");
    } else {
        ASSERT_EQ(remoteStart("FIRST"), "Accepted");
    }
    act("start_charging");
    Event start = started();
    ASSERT_TRUE(start) << service->out();
    EXPECT_EQ(tokenOf(start), "FIRST");

    EXPECT_EQ(remoteStart("SECOND"), "Rejected") << service->out();
    EXPECT_FALSE(started(kNothing)) << "a second transaction\n" << service->out();
    EXPECT_TRUE(delivers()) << "the running session stopped";
    act("stop_charging");
    EXPECT_EQ(stopReason(), "Local") << service->out();
    EXPECT_FALSE(started(kNothing)) << "the refused start was taken up\n" << service->out();
}

INSTANTIATE_TEST_SUITE_P(Starts, OcppSessionsBusy,
                         ::testing::Values(BusyCase{"Ocpp16Remote", true, false}, BusyCase{"Ocpp16Card", true, true},
                                           BusyCase{"Ocpp201Remote", false, false},
                                           BusyCase{"Ocpp201Card", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Versions, OcppSessionsBoth,
                         ::testing::Values(Version{"Ocpp16", true}, Version{"Ocpp201", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The simulated charge point's entry in /simulator/list; null when it is not listed.
nlohmann::json simulated(const std::string& base, const char* cp) {
    const nlohmann::json list = httptest::curl({base + "/simulator/list"}).json();
    for (const nlohmann::json& entry : list) {
        if (entry.is_object() && std::to_string(entry.value("internal_id", 0)) == cp) return entry;
    }
    return nlohmann::json();
}

// The newest charging reports, newest first.
nlohmann::json reports(const std::string& base) {
    const httptest::Reply reply = httptest::curl({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                                                  R"({"offset":0,"limit":20})", base + "/history/page"});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().value("records", nlohmann::json::array());
}

// A text member of a report; empty when null or absent.
std::string textOf(const nlohmann::json& report, const char* key) {
    const auto it = report.find(key);
    return it != report.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A report's energy: what its own session's readings give.
double energyOf(const nlohmann::json& report) {
    return report.value("stop_energy", 0.0) - report.value("start_energy", 0.0);
}

// Deauthorised with the car still plugged in and authorised again, the charge point charges a
// second session; each report holds its own session's energy.
TEST_P(OcppSessionsBoth, TwoSessionsOnOnePlugInEachChargeAndBillTheirOwnEnergy) {
    boot(GetParam().v16);
    act("connect_vehicle");
    std::vector<int> meters;  // 1.6: meterStart and meterStop of each transaction
    for (int session = 0; session < 2; ++session) {
        ASSERT_EQ(post("/cp/authorize", R"({"internal_id":101})").status, 200);
        act("start_charging");
        Event start = started();
        ASSERT_TRUE(start) << "session " << session << "\n" << service->out();
        if (GetParam().v16) meters.push_back(number((*start)["params"], "meterStart"));
        // It delivers power, and energy comes of it
        const double from = simulated(base, kCp)["status"].value("last_session_energy", 0.0);
        ASSERT_TRUE(peertest::waitUntil(
            [&] {
                const nlohmann::json status = simulated(base, kCp)["status"];
                return status.value("charging_power", 0) > 0 && status.value("last_session_energy", 0.0) >= from + 2.0;
            },
            kPatience))
            << "session " << session << ": " << simulated(base, kCp).dump();
        ASSERT_EQ(post("/cp/deauthorize", R"({"internal_id":101})").status, 200);
        if (GetParam().v16) {
            Event stop = call("StopTransaction");
            ASSERT_TRUE(stop) << service->out();
            meters.push_back(number((*stop)["params"], "meterStop"));
        } else {
            ASSERT_EQ(stopReason(), "Local") << service->out();
        }
    }
    const nlohmann::json rows = reports(base);
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    const nlohmann::json& first = rows[1];
    const nlohmann::json& second = rows[0];
    // Each session's energy counts from its own start: the second starts where the first ended
    EXPECT_NEAR(second.value("start_energy", 0.0), first.value("stop_energy", -1.0), 0.01) << rows.dump();
    EXPECT_GE(energyOf(first), 2.0) << rows.dump();
    EXPECT_GE(energyOf(second), 2.0) << rows.dump();
    for (const nlohmann::json& row : {first, second}) {
        const double strategies =
            row.value("eko_energy", 0.0) + row.value("normal_energy", 0.0) + row.value("boost_energy", 0.0);
        EXPECT_NEAR(strategies, energyOf(row), 0.01) << row.dump();
    }
    if (GetParam().v16) {
        ASSERT_EQ(meters.size(), 4u);
        // The central system's meter difference of each transaction is the report's energy
        EXPECT_NEAR(meters[1] - meters[0], energyOf(first), 1.5) << rows.dump();
        EXPECT_NEAR(meters[3] - meters[2], energyOf(second), 1.5) << rows.dump();
    }
}

// A card session's report names the card, and its stop reason is the one the central system was
// told, however the session ends.
TEST_P(OcppSessionsBoth, ACardSessionsReportNamesTheCardAndTheStopReasonTheCentralSystemWasTold) {
    struct Way {
        const char* name;
        const char* card;
        const char* ocpp;    // the reason the central system is told
        const char* report;  // the report's stop_reason
    };
    const Way ways[] = {
        {"the car stops", "04A1B2C301", "Local", "local"},
        {"the card again", "04A1B2C302", "Local", "local"},
        {"a remote stop", "04A1B2C303", "Remote", "remote"},
        {"the car leaves", "04A1B2C304", "EVDisconnected", "ev_disconnected"},
        {"a deauthorisation", "04A1B2C305", "Local", "local"},
    };
    const bool v16 = GetParam().v16;
    boot(v16);
    int transactions = 0;
    for (const Way& way : ways) {
        act("connect_vehicle");
        const nlohmann::json granted = tap(way.card);
        ASSERT_EQ(granted.value("card_result", ""), "accepted") << way.name << ": " << granted.dump();
        act("start_charging");
        Event start = started();
        ASSERT_TRUE(start) << way.name << "\n" << service->out();
        ++transactions;
        const std::string name = way.name;
        if (name == "the car stops") {
            act("stop_charging");
        } else if (name == "the card again") {
            tap(way.card);
        } else if (name == "a remote stop") {
            if (v16) {
                ASSERT_EQ(csCall("RemoteStopTransaction", R"({"transactionId":)" + std::to_string(transactions) + "}"),
                          "Accepted");
            } else {
                const std::string id = peertest::text(member((*start)["params"], "transactionInfo"), "transactionId");
                ASSERT_EQ(csCall("RequestStopTransaction", R"({"transactionId":")" + id + R"("})"), "Accepted");
            }
        } else if (name == "the car leaves") {
            act("disconnect_vehicle");
        } else {
            ASSERT_EQ(post("/cp/deauthorize", R"({"internal_id":101})").status, 200);
        }
        EXPECT_EQ(stopReason(), way.ocpp) << way.name << "\n" << service->out();
        if (name != "the car leaves") act("disconnect_vehicle");

        const nlohmann::json rows = reports(base);
        ASSERT_FALSE(rows.empty()) << way.name;
        const nlohmann::json& report = rows[0];
        EXPECT_EQ(textOf(report, "token"), way.card) << way.name << ": " << report.dump();
        EXPECT_EQ(textOf(report, "rfid_uid"), way.card) << way.name << ": " << report.dump();
        EXPECT_EQ(textOf(report, "stop_reason"), way.report) << way.name << ": " << report.dump();
    }
}

// A session that stops with the car plugged in is told as Finishing, whoever stops it, and the
// connector stays Finishing (also through the service's periodic reconciliation) until the cable
// is unplugged or a new authorisation begins.
TEST_F(OcppSessions, Ocpp16EveryStopWithTheCarPluggedInIsToldAsFinishing) {
    struct Stop {
        const char* cp;
        int connector;
        const char* how;
    };
    const Stop stops[] = {{"101", 1, "stop_charging"}, {"102", 2, "deauthorize"}, {"103", 3, "RemoteStopTransaction"}};
    boot(true);
    auto onConnector = [](int connector) {
        return [connector](const rapidjson::Value& p) { return number(p, "connectorId") == connector; };
    };
    for (const Stop& stop : stops) act("connect_vehicle", stop.cp);
    int transactions = 0;
    std::map<int, int> transactionOf;
    for (int round = 0; round < 3; ++round) {
        for (const Stop& stop : stops) {
            ASSERT_EQ(post("/cp/authorize", std::string(R"({"internal_id":)") + stop.cp + "}").status, 200);
            act("start_charging", stop.cp);
            ASSERT_TRUE(call("StartTransaction", onConnector(stop.connector))) << stop.cp << "\n" << service->out();
            transactionOf[stop.connector] = ++transactions;
        }
        for (const Stop& stop : stops) {
            std::string status;
            while ((status = nextStatus(stop.connector)) != "Charging") {
                ASSERT_FALSE(status.empty()) << "round " << round << ", " << stop.how << "\n" << service->out();
            }
        }
        for (const Stop& stop : stops) {
            const std::string how = stop.how;
            if (how == "stop_charging") {
                act("stop_charging", stop.cp);
            } else if (how == "deauthorize") {
                ASSERT_EQ(post("/cp/deauthorize", std::string(R"({"internal_id":)") + stop.cp + "}").status, 200);
            } else {
                ASSERT_EQ(csCall("RemoteStopTransaction",
                                 R"({"transactionId":)" + std::to_string(transactionOf[stop.connector]) + "}"),
                          "Accepted");
            }
        }
        for (const Stop& stop : stops) {
            // Nothing else between the charge and its end
            EXPECT_EQ(nextStatus(stop.connector), "Finishing") << "round " << round << ", " << stop.how;
        }
    }
    // The periodic reconciliation (every 30 s) tells nothing else while the cars stay plugged in
    Event other = call(
        "StatusNotification",
        [](const rapidjson::Value& p) { return number(p, "connectorId") >= 1 && peertest::text(p, "status") != "Finishing"; },
        std::chrono::seconds(35));
    EXPECT_FALSE(other) << "connector " << (other ? number((*other)["params"], "connectorId") : 0) << " told "
                        << (other ? peertest::text((*other)["params"], "status") : std::string());
    for (const Stop& stop : stops) {
        act("disconnect_vehicle", stop.cp);
        EXPECT_EQ(nextStatus(stop.connector), "Available") << stop.how;
    }
}

// A car that plugs in takes up the authorisation waiting at its own charge point; one waiting at
// another charge point stays for the car that comes there.
TEST_P(OcppSessionsBoth, APendingAuthorisationStaysWithItsChargePointWhileACarPlugsInElsewhere) {
    const bool v16 = GetParam().v16;
    boot(v16);
    // Waiting at charge point 102 (connector 2) only, before any car
    std::string waiting;
    if (v16) {
        waiting = "RES-2";
        reserve(2, R"("idTag":"RES-2","reservationId":12)");
        ASSERT_EQ(tap(waiting).value("card_result", ""), "accepted");
    } else {
        waiting = "CENTRAL-2";
        ASSERT_EQ(csCall("RequestStartTransaction",
                         R"({"evseId":2,"remoteStartId":5,"idToken":{"idToken":"CENTRAL-2","type":"Central"}})"),
                  "Accepted");
    }
    // A card read without a charge point waits on the others
    ASSERT_EQ(tap("04CAFE01").value("card_result", ""), "accepted");

    act("connect_vehicle", kCp);
    act("start_charging", kCp);
    Event first = started();
    ASSERT_TRUE(first) << service->out();
    EXPECT_EQ(tokenOf(first), "04CAFE01");
    // The card read before the car came is named in the session's report
    const nlohmann::json rows = reports(base);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(textOf(rows[0], "rfid_uid"), "04CAFE01") << rows.dump();
    EXPECT_EQ(v16 ? number((*first)["params"], "connectorId") : number(member((*first)["params"], "evse"), "id"), 1);

    act("connect_vehicle", kOtherCp);
    act("start_charging", kOtherCp);
    Event second = started();
    ASSERT_TRUE(second) << "the authorisation waiting at charge point 102 was lost\n" << service->out();
    EXPECT_EQ(tokenOf(second), waiting);
    EXPECT_EQ(v16 ? number((*second)["params"], "connectorId") : number(member((*second)["params"], "evse"), "id"), 2);
    // The third charge point kept nothing of the card the first car took up
    act("connect_vehicle", "103");
    act("start_charging", "103");
    EXPECT_FALSE(started(kNothing)) << service->out();
}

// A remote start that a check refuses starts nothing; the same start without the refusal does.
struct RefusedStartCase {
    const char* name;
    const char* refusedParams;  // members of the RemoteStartTransaction besides connectorId
    const char* answer;         // its answer
    const char* allowedParams;
};

class Ocpp16RefusedStart : public OcppSessions, public ::testing::WithParamInterface<RefusedStartCase> {};

TEST_P(Ocpp16RefusedStart, StartsNoTransaction) {
    boot(true);
    setKey("AuthorizeRemoteTxRequests", "true");
    cs.command(R"({"cmd":"reply","method":"Authorize","key":"idTag",)"
               R"("results":{"TAGBAD":{"idTagInfo":{"status":"Invalid"}}},"result":{"idTagInfo":{"status":"Accepted"}}})");
    ASSERT_TRUE(cs.waitFor("replySet"));
    act("connect_vehicle");
    ASSERT_EQ(csCall("RemoteStartTransaction", std::string(R"({"connectorId":1,)") + GetParam().refusedParams + "}"),
              GetParam().answer);
    EXPECT_FALSE(started(kNothing)) << service->out();

    ASSERT_EQ(csCall("RemoteStartTransaction", std::string(R"({"connectorId":1,)") + GetParam().allowedParams + "}"),
              "Accepted");
    Event start = started();
    ASSERT_TRUE(start) << service->out();
    EXPECT_EQ(tokenOf(start), "TAGOK");
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Ocpp16RefusedStart,
    ::testing::Values(
        // Authorised first: the central system refuses the idTag
        RefusedStartCase{"IdTagNotAuthorised", R"("idTag":"TAGBAD")", "Accepted", R"("idTag":"TAGOK")"},
        // A start's profile must be a TxProfile
        RefusedStartCase{"DefaultProfileInTheRequest",
                         R"("idTag":"TAGOK","chargingProfile":{"chargingProfileId":7,"stackLevel":0,)"
                         R"("chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Relative",)"
                         R"("chargingSchedule":{"chargingRateUnit":"W","chargingSchedulePeriod":[{"startPeriod":0,"limit":3000}]}})",
                         "Rejected", R"("idTag":"TAGOK")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OcppSessions, Ocpp16ALocalSessionTheCentralSystemRefusesDeliversNoEnergy) {
    boot(true);
    cs.command(R"({"cmd":"reply","method":"StartTransaction","result":{"transactionId":9,"idTagInfo":{"status":"Invalid"}}})");
    ASSERT_TRUE(cs.waitFor("replySet"));
    act("authorize");
    act("connect_vehicle");
    act("start_charging");
    ASSERT_TRUE(started()) << service->out();
    EXPECT_TRUE(peertest::waitUntil([&] { return !delivers(); }, std::chrono::seconds(20))) << service->out();
}

TEST_F(OcppSessions, Ocpp16ARemoteStartWaitsForTheCableOnlyForTheConnectionTimeOut) {
    boot(true);
    setKey("ConnectionTimeOut", "4");
    ASSERT_EQ(csCall("RemoteStartTransaction", R"({"connectorId":1,"idTag":"LATE"})"), "Accepted");
    auto onConnector1 = [](const char* status) {
        return [status](const rapidjson::Value& p) {
            return number(p, "connectorId") == 1 && peertest::text(p, "status") == status;
        };
    };
    ASSERT_TRUE(call("StatusNotification", onConnector1("Preparing"))) << service->out();
    ASSERT_TRUE(call("StatusNotification", onConnector1("Available"))) << service->out();
    act("connect_vehicle");
    EXPECT_FALSE(started(kNothing)) << service->out();
}

TEST_F(OcppSessions, Ocpp201ARemoteStartIsReportedWithItsTokenTypeAndRemoteStartId) {
    boot(false);
    ASSERT_EQ(csCall("RequestStartTransaction",
                     R"({"evseId":1,"remoteStartId":42,"idToken":{"idToken":"CENTRAL-1","type":"Central"}})"),
              "Accepted");
    act("connect_vehicle");
    act("start_charging");
    Event start = started();
    ASSERT_TRUE(start) << service->out();
    const rapidjson::Value& params = (*start)["params"];
    EXPECT_EQ(peertest::text(member(params, "idToken"), "idToken"), "CENTRAL-1");
    EXPECT_EQ(peertest::text(member(params, "idToken"), "type"), "Central");
    EXPECT_EQ(number(member(params, "transactionInfo"), "remoteStartId"), 42);
}

TEST_F(OcppSessions, Ocpp16AReservationHoldsAgainstAnotherCard) {
    boot(true);
    reserve(1, R"("idTag":"RES-OWN","reservationId":7)");
    act("connect_vehicle");
    tap("OTHER");
    ASSERT_TRUE(call("Authorize")) << service->out();
    EXPECT_FALSE(started(kNothing)) << service->out();
    // The connector was never offered to anyone else meanwhile
    for (std::string status = nextStatus(1, kNothing); !status.empty(); status = nextStatus(1, kNothing)) {
        EXPECT_EQ(status, "Reserved") << service->out();
    }

    // The reservation still holds: its own card starts on it
    tap("RES-OWN");
    Event start = started();
    ASSERT_TRUE(start) << service->out();
    EXPECT_EQ(tokenOf(start), "RES-OWN");
    EXPECT_EQ(number((*start)["params"], "connectorId"), 1);
    EXPECT_EQ(number((*start)["params"], "reservationId"), 7);
}

TEST_F(OcppSessions, Ocpp16ACancelledReservationMakesTheConnectorAvailable) {
    boot(true);
    reserve(1, R"("idTag":"RES-OWN","reservationId":9)");
    ASSERT_EQ(csCall("CancelReservation", R"({"reservationId":9})"), "Accepted");
    EXPECT_EQ(nextStatus(1), "Available") << service->out();
    // Nothing holds the connector any more: another card charges on it
    act("connect_vehicle");
    tap("OTHER");
    Event start = started();
    ASSERT_TRUE(start) << service->out();
    EXPECT_EQ(tokenOf(start), "OTHER");
    EXPECT_EQ(number((*start)["params"], "reservationId"), -1);
}

// The card that takes up a reservation: its idTag, or one of the reservation's parentIdTag.
struct ReservingCard {
    const char* name;
    const char* uid;
};

class Ocpp16ReservingCard : public OcppSessions, public ::testing::WithParamInterface<ReservingCard> {};

TEST_P(Ocpp16ReservingCard, GoesToTheReservedConnector) {
    boot(true);
    cs.command(R"({"cmd":"reply","method":"Authorize","key":"idTag",)"
               R"("results":{"RES-KID":{"idTagInfo":{"status":"Accepted","parentIdTag":"RES-GROUP"}}},)"
               R"("result":{"idTagInfo":{"status":"Accepted"}}})");
    ASSERT_TRUE(cs.waitFor("replySet"));
    reserve(2, R"("idTag":"RES-OWN","parentIdTag":"RES-GROUP","reservationId":8)");
    const nlohmann::json reply = tap(GetParam().uid);
    EXPECT_EQ(reply.value("card_result", ""), "accepted") << reply.dump();
    // Its authorisation waits on the reserved connector only
    act("connect_vehicle", kCp);
    EXPECT_FALSE(started(kNothing)) << service->out();
    act("connect_vehicle", kOtherCp);
    Event start = started();
    ASSERT_TRUE(start) << service->out();
    EXPECT_EQ(tokenOf(start), GetParam().uid);
    EXPECT_EQ(number((*start)["params"], "connectorId"), 2);
    EXPECT_EQ(number((*start)["params"], "reservationId"), 8);
}

INSTANTIATE_TEST_SUITE_P(Cards, Ocpp16ReservingCard,
                         ::testing::Values(ReservingCard{"OwnIdTag", "RES-OWN"}, ReservingCard{"ParentIdTag", "RES-KID"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A tap's reply and the event websocket clients get, one step after the other.
struct TapStep {
    const char* connect;  // the charge point a car is plugged into first, if any
    const char* uid;
    const char* result;   // "card_result"
    const char* detail;   // "card_reason" of a refusal, else "card_action"
    std::vector<uint32_t> cps;  // the accepted event's "cp_internal_ids"
};

class Ocpp16TapOutcomes : public OcppSessions {
protected:
    void adjust(nlohmann::json& config) override { config["services"]["websocket"]["port"] = m_wsPort; }
    const uint16_t m_wsPort = wstest::freeTcpPort();
};

// Connector 3 is reserved for RES-B. With no car, a card waits on every charge point and RES-B on
// its reserved one, each withdrawn by its second tap; then a car at 103 refuses another card.
// Each reply and event says which (the refusal last: the rules' own rejection of it comes later).
TEST_F(Ocpp16TapOutcomes, EachTapSaysWhatHappened) {
    boot(true);
    reserve(3, R"("idTag":"RES-B","reservationId":5)");
    wstest::WsClients clients;
    ASSERT_TRUE(clients.started());
    ASSERT_TRUE(wstest::acceptsConnections(m_wsPort)) << service->out();
    clients.connect("a", "ws://127.0.0.1:" + std::to_string(m_wsPort) + "/");
    ASSERT_TRUE(clients.opened("a"));

    const TapStep steps[] = {
        {nullptr, "CARD-A", "accepted", "pending", {101, 102, 103}},
        {nullptr, "CARD-A", "accepted", "withdrawn", {101, 102, 103}},
        {nullptr, "RES-B", "accepted", "pending", {103}},
        {nullptr, "RES-B", "accepted", "withdrawn", {103}},
        {"103", "CARD-A", "rejected", "reserved", {}},
    };
    int n = 0;
    for (const TapStep& step : steps) {
        SCOPED_TRACE("step " + std::to_string(++n) + " " + step.uid);
        if (step.connect != nullptr) act("connect_vehicle", step.connect);
        const nlohmann::json reply = tap(step.uid);
        EXPECT_EQ(reply.value("card_result", ""), step.result) << reply.dump() << service->out();
        const bool refused = std::string(step.result) == "rejected";
        EXPECT_EQ(reply.value(refused ? "card_reason" : "card_action", ""), step.detail) << reply.dump();
        const nlohmann::json event = clients.next("a", refused ? "rfid_card_rejected" : "rfid_card_accepted");
        ASSERT_TRUE(event.is_object()) << service->out();
        EXPECT_EQ(event.value("uid", ""), step.uid) << event;
        EXPECT_EQ(event.value(refused ? "reason" : "action", ""), step.detail) << event;
        if (!refused) {
            EXPECT_EQ(event.value("cp_internal_ids", nlohmann::json()), nlohmann::json(step.cps)) << event;
        }
    }
}

TEST_P(OcppSessionsBoth, ACardOfTheRunningTransactionsGroupEndsIt) {
    boot(GetParam().v16);
    reply("Authorize", GetParam().v16 ? R"({"idTagInfo":{"status":"Accepted","parentIdTag":"FLEET"}})"
                                      : R"({"idTokenInfo":{"status":"Accepted","groupIdToken":{"idToken":"FLEET","type":"Central"}}})");
    act("connect_vehicle");
    tap("FLEET-A");
    act("start_charging");
    Event start = started();
    ASSERT_TRUE(start) << service->out();
    EXPECT_EQ(tokenOf(start), "FLEET-A");

    const nlohmann::json second = tap("FLEET-B");
    EXPECT_EQ(second.value("card_result", ""), "accepted") << second.dump();
    EXPECT_EQ(stopReason(), "Local") << service->out();
    EXPECT_FALSE(started(kNothing)) << "the second card opened a transaction of its own\n" << service->out();
}

TEST_F(OcppSessions, Ocpp201ARemoteStartWaitsForTheCableOnlyForTheEVConnectionTimeOut) {
    boot(false);
    auto setTimeOut = [&](const std::string& value) {
        cs.command(R"({"cmd":"call","method":"SetVariables","params":{"setVariableData":[{"attributeValue":")" + value +
                   R"(","component":{"name":"TxCtrlr"},"variable":{"name":"EVConnectionTimeOut"}}]}})");
        Event answer = cs.waitFor(
            "callResult", [](const rapidjson::Document& doc) { return peertest::text(doc, "method") == "SetVariables"; },
            kPatience);
        if (!answer) return std::string("no answer");
        const rapidjson::Value& results = member((*answer)["result"], "setVariableResult");
        return results.IsArray() && results.Size() == 1 ? peertest::text(results[0], "attributeStatus")
                                                         : std::string("no result");
    };
    for (const char* bad : {"0", "-3", "2.5", "soon", "99999999999"}) EXPECT_EQ(setTimeOut(bad), "Rejected") << bad;
    ASSERT_EQ(setTimeOut("3"), "Accepted");
    ASSERT_EQ(csCall("RequestStartTransaction",
                     R"({"evseId":1,"remoteStartId":5,"idToken":{"idToken":"LATE","type":"Central"}})"),
              "Accepted");
    // The authorisation is dropped once the configured wait is over: by the session rules' time-out
    // ("… dropped") or the charge-point manager's own ("… timed out — dropped"), whichever comes first
    ASSERT_TRUE(service->waitForStdout("Pending auth on CP 101 ")) << service->out();
    act("connect_vehicle");
    act("start_charging");
    EXPECT_FALSE(started(kNothing)) << service->out();
}

// The group a remote start names is its token's group: a card of that group ends the session,
// as for a card-started one.
TEST_F(OcppSessions, Ocpp201ACardOfTheGroupOfARemoteStartEndsItsTransaction) {
    boot(false);
    reply("Authorize", R"({"idTokenInfo":{"status":"Accepted","groupIdToken":{"idToken":"FLEET","type":"Central"}}})");
    ASSERT_EQ(csCall("RequestStartTransaction",
                     R"({"evseId":1,"remoteStartId":3,"idToken":{"idToken":"APP-USER","type":"Central"},)"
                     R"("groupIdToken":{"idToken":"FLEET","type":"Central"}})"),
              "Accepted");
    act("connect_vehicle");
    act("start_charging");
    Event start = started();
    ASSERT_TRUE(start) << service->out();
    EXPECT_EQ(tokenOf(start), "APP-USER");

    const nlohmann::json card = tap("FLEET-CARD");
    EXPECT_EQ(card.value("card_result", ""), "accepted") << card.dump();
    EXPECT_EQ(stopReason(), "Local") << service->out();
    EXPECT_FALSE(started(kNothing)) << "the card opened a transaction of its own\n" << service->out();
}

// GetVariables reads what SetVariables sets; what the station does not keep stays unsupported.
TEST_F(OcppSessions, Ocpp201GetVariablesReadsTheVariablesTheStationKeeps) {
    boot(false);
    auto get = [&](const std::string& items) {
        cs.command(R"({"cmd":"call","method":"GetVariables","params":{"getVariableData":[)" + items + "]}}");
        Event answer = cs.waitFor(
            "callResult", [](const rapidjson::Document& doc) { return peertest::text(doc, "method") == "GetVariables"; },
            kPatience);
        std::vector<std::string> out;
        if (!answer) return std::vector<std::string>{"no answer"};
        const rapidjson::Value& results = member((*answer)["result"], "getVariableResult");
        if (!results.IsArray()) return std::vector<std::string>{"no result"};
        for (const auto& result : results.GetArray()) {
            out.push_back(peertest::text(result, "attributeStatus") + ":" + peertest::text(result, "attributeValue"));
        }
        return out;
    };
    const std::string timeOut = R"({"component":{"name":"TxCtrlr"},"variable":{"name":"EVConnectionTimeOut"}})";
    EXPECT_EQ(get(timeOut), std::vector<std::string>{"Accepted:30"}) << "unset";
    cs.command(R"({"cmd":"call","method":"SetVariables","params":{"setVariableData":[{"attributeValue":"7",)"
               R"("component":{"name":"TxCtrlr"},"variable":{"name":"EVConnectionTimeOut"}}]}})");
    ASSERT_TRUE(cs.waitFor("callResult",
                           [](const rapidjson::Document& doc) { return peertest::text(doc, "method") == "SetVariables"; },
                           kPatience));
    struct Case {
        const char* item;
        const char* result;
    };
    const Case cases[] = {
        {R"({"component":{"name":"TxCtrlr"},"variable":{"name":"EVConnectionTimeOut"}})", "Accepted:7"},
        {R"({"attributeType":"Actual","component":{"name":"TxCtrlr"},"variable":{"name":"EVConnectionTimeOut"}})",
         "Accepted:7"},
        {R"({"attributeType":"Target","component":{"name":"TxCtrlr"},"variable":{"name":"EVConnectionTimeOut"}})",
         "NotSupportedAttributeType:"},
        {R"({"component":{"name":"TxCtrlr","evse":{"id":1}},"variable":{"name":"EVConnectionTimeOut"}})",
         "NotSupportedAttributeType:"},
        {R"({"component":{"name":"OCPPCommCtrlr"},"variable":{"name":"HeartbeatInterval"}})", "NotSupportedAttributeType:"},
        // The transaction events' attempts and interval, as config.json gives them (defaults 3, 5 s)
        {R"({"component":{"name":"OCPPCommCtrlr"},"variable":{"name":"MessageAttempts","instance":"TransactionEvent"}})",
         "Accepted:3"},
        {R"({"component":{"name":"OCPPCommCtrlr"},"variable":{"name":"MessageAttemptInterval","instance":"TransactionEvent"}})",
         "Accepted:5"},
        {R"({"component":{"name":"OCPPCommCtrlr"},"variable":{"name":"MessageAttempts"}})", "NotSupportedAttributeType:"},
    };
    for (const Case& c : cases) EXPECT_EQ(get(c.item), std::vector<std::string>{c.result}) << c.item;
}

// A kill -9 during a charge, restoration off, the report ahead of the central system's last
// reading: after the restart the transaction ends with the power at the last reading kept on disk
// for it, the report names the power loss and ends at the same record with the same energy, and
// the next transaction begins where that one ended.
TEST_P(OcppSessionsBoth, AfterAKillTheReportEndsWithThePowerLossAndTheEnergyTheCentralSystemIsTold) {
    const bool v16 = GetParam().v16;
    const std::string card = "CUT-OFF";
    boot(v16);
    act("connect_vehicle");
    ASSERT_EQ(tap(card).value("card_result", ""), "accepted") << service->out();
    ASSERT_TRUE(authorized()) << service->out();
    act("start_charging");
    Event start = started();
    ASSERT_TRUE(start) << service->out();
    const std::string id = transactionIdOf(start);
    const Record first = recordOf(start);
    // A reading of the charge, then the report's own readings well past it
    Record reading;
    while (!(reading.energy > first.energy)) {
        Event next = transactionMessage(id);
        ASSERT_TRUE(next) << service->out();
        ASSERT_FALSE(isStop(next)) << service->out();
        reading = recordOf(next);
    }
    const auto reportEnergy = [&] {
        const std::string energy = reportRow(card, "stop_energy - start_energy");
        return energy.empty() ? 0.0 : std::stod(energy);
    };
    ASSERT_TRUE(peertest::waitUntil([&] { return reportEnergy() >= reading.energy - first.energy + 2.0; }))
        << reportEnergy() << "\n" << service->out();
    service->signal(SIGKILL);
    ASSERT_EQ(service->wait(), 128 + SIGKILL);
    // What the station kept of the charge
    const double kept = reportEnergy();

    spawn();
    Event stop;
    while (Event next = transactionMessage(id)) {
        if (isStop(next)) {
            stop = next;
            break;
        }
    }
    ASSERT_TRUE(stop) << service->out();
    const rapidjson::Value& params = (*stop)["params"];
    const std::string reason =
        v16 ? peertest::text(params, "reason") : peertest::text(member(params, "transactionInfo"), "stoppedReason");
    EXPECT_EQ(reason, "PowerLoss");
    const Record end = recordOf(stop);
    ASSERT_TRUE(peertest::waitUntil([&] {
        return reportRow(card, "stop_reason") == "power_loss" &&
               std::stoll(reportRow(card, "stop_timestamp")) / 1000 == end.at;
    })) << reportRow(card, "stop_reason, stop_timestamp") << " (told " << end.at << ")\n" << service->out();
    EXPECT_NEAR(end.energy - first.energy, kept, 1.0) << service->out();
    EXPECT_NEAR(reportEnergy(), kept, 0.01) << service->out();
    const nlohmann::json rows = reports(base);
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(textOf(rows[0], "stop_reason"), "power_loss");
    // Nothing drawn falls between it and the next one but the tick the kill took
    act("connect_vehicle");
    ASSERT_EQ(tap("NEXT-ONE").value("card_result", ""), "accepted") << service->out();
    ASSERT_TRUE(authorized()) << service->out();
    act("start_charging");
    Event next = started();
    ASSERT_TRUE(next) << service->out();
    EXPECT_GE(recordOf(next).energy, end.energy - 1.0);
    EXPECT_LE(recordOf(next).energy, end.energy + kTickWh + 1.0) << "ended at " << end.energy;
}

// Every way a session ends, before the car drew power and after a short charge: the central
// system is told at once, with the reason of that way and nothing for the transaction after; each
// transaction it was told of has one charging report of the same times, energy and cause. A 2.0.1
// session before the charge is no transaction and leaves no report.
struct SessionEnd {
    const char* name;
    bool v16;
    const char* way;      // "tap" (the card again), "deauthorize", "modbus", "mqtt", "remote" or "unplug"
    const char* reason;   // StopTransaction reason / stoppedReason
    const char* trigger;  // 2.0.1 triggerReason
    const char* report;   // the report's stop_reason
};
void PrintTo(const SessionEnd& c, std::ostream* os) { *os << c.name; }

class OcppSessionEnds : public OcppSessions, public ::testing::WithParamInterface<SessionEnd> {
protected:
    static constexpr const char* kTopic = "station/cmd";

    void adjust(nlohmann::json& config) override {
        const std::string way = GetParam().way;
        if (way == "modbus") {
            m_modbusPort = stationtest::freePort();
            config["protocols"]["modbus_tcp"] = {
                {"enabled", true}, {"bind_address", "127.0.0.1"}, {"port", m_modbusPort}};
        } else if (way == "mqtt") {
            m_broker = std::make_unique<brokertest::MosquittoBroker>(m_brokerDir.path(), stationtest::freePort(), "station",
                                                                     "Pw-sessions-5e2a");
            ASSERT_TRUE(m_broker->start());
            nlohmann::json& mqtt = config["protocols"]["mqtt"];
            mqtt["enabled"] = true;
            mqtt["broker_address"] = "127.0.0.1";
            mqtt["port"] = m_broker->port();
            mqtt["username"] = "station";
            mqtt["password"] = "Pw-sessions-5e2a";
            mqtt["topic"] = kTopic;
        }
    }

    // Writes connector 1 into a Modbus holding register.
    void writeConnector(int address) {
        modbustest::Master master("127.0.0.1", m_modbusPort);
        EXPECT_TRUE(master.connectEventually()) << service->out();
        master.write(address, 1);
    }

    void publish(const std::string& payload) {
        ASSERT_TRUE(service->waitForStdout(std::string("[MQTT] Subscribed to '") + kTopic + "'")) << service->out();
        ASSERT_TRUE(m_broker->publish(kTopic, payload));
    }

    // Authorises charge point 101 the case's way: a source deauthorises only its own sessions.
    // The token used; empty for Modbus, whose token the station draws.
    std::string authorize(const std::string& card) {
        const std::string way = GetParam().way;
        if (way == "modbus") {
            writeConnector(modbustest::kAuthorizeByConnector);
            return std::string();
        }
        if (way == "mqtt") {
            publish(R"({"cmd": "authorize", "token": ")" + card + R"(", "internal_id": 101})");
        } else {
            EXPECT_EQ(tap(card).value("card_result", ""), "accepted") << service->out();
        }
        return card;
    }

    // Ends the running session the case's way; `id`: the transaction (1.6: its number).
    void end(const std::string& card, const std::string& id) {
        const std::string way = GetParam().way;
        if (way == "tap") {
            tap(card);
        } else if (way == "deauthorize") {
            ASSERT_EQ(post("/cp/deauthorize", R"({"internal_id":101})").status, 200);
        } else if (way == "modbus") {
            writeConnector(modbustest::kDeauthorizeByConnector);
        } else if (way == "mqtt") {
            publish(R"({"cmd": "deauthorize"})");
        } else if (way == "remote") {
            if (m_v16) {
                ASSERT_EQ(csCall("RemoteStopTransaction", R"({"transactionId":)" + id + "}"), "Accepted");
            } else {
                ASSERT_EQ(csCall("RequestStopTransaction", R"({"transactionId":")" + id + R"("})"), "Accepted");
            }
        } else {
            act("disconnect_vehicle");
        }
    }

    uint16_t m_modbusPort = 0;
    testdir::ScratchDir m_brokerDir;
    std::unique_ptr<brokertest::MosquittoBroker> m_broker;
};

TEST_P(OcppSessionEnds, EndsTheTransactionAtOnceWithOneAgreeingReport) {
    const SessionEnd& c = GetParam();
    const bool v16 = c.v16;
    boot(v16);
    if (v16) setKey("MeterValueSampleInterval", "1");
    struct Told {
        std::string card;
        std::string id;
        Record start;
        Record stop;
        int seqNo = -1;  // 2.0.1: the Ended event's
        bool charged = false;
    };
    std::vector<Told> told;
    std::vector<std::string> untold;  // 2.0.1: cards whose session never became a transaction
    int numbered = 0;                 // 1.6: the central system numbers its transactions from 1
    for (const bool charge : {false, true}) {
        SCOPED_TRACE(charge ? "after a charge" : "before the charge");
        // Before the charge 2.0.1 has no transaction a remote stop could name
        if (!v16 && !charge && std::string(c.way) == "remote") continue;
        act("connect_vehicle");
        std::string card = authorize(std::string(charge ? "CHARGED-" : "IDLE-") + c.way);
        ASSERT_TRUE(authorized()) << service->out();
        Event start;
        if (charge) act("start_charging");
        if (v16 || charge) {
            start = started();
            ASSERT_TRUE(start) << service->out();
            ++numbered;
            if (card.empty()) card = tokenOf(start);
        }
        if (charge) {
            // A short charge: a few Wh
            ASSERT_TRUE(peertest::waitUntil(
                [&] { return simulated(base, kCp)["status"].value("last_session_energy", 0.0) >= 3.0; }, kPatience))
                << simulated(base, kCp).dump();
        }
        const std::string id = v16 ? std::to_string(numbered) : (start ? transactionIdOf(start) : std::string());
        const long long endedAt = nowSeconds();
        end(card, id);
        if (!start) {
            if (!card.empty()) untold.push_back(card);
        } else {
            // Told at once, not at a later unplug
            Event stop = v16 ? call("StopTransaction", nullptr, std::chrono::seconds(15))
                             : call("TransactionEvent",
                                    [&](const rapidjson::Value& p) {
                                        return peertest::text(p, "eventType") == "Ended" &&
                                               peertest::text(member(p, "transactionInfo"), "transactionId") == id;
                                    },
                                    std::chrono::seconds(15));
            ASSERT_TRUE(stop) << service->out();
            const rapidjson::Value& params = (*stop)["params"];
            Told entry{card, id, recordOf(start), recordOf(stop)};
            entry.charged = charge;
            if (v16) {
                EXPECT_EQ(number(params, "transactionId"), numbered);
                EXPECT_EQ(peertest::text(params, "reason"), c.reason) << service->out();
            } else {
                EXPECT_EQ(peertest::text(member(params, "transactionInfo"), "stoppedReason"), c.reason);
                EXPECT_EQ(peertest::text(params, "triggerReason"), c.trigger);
                entry.seqNo = number(params, "seqNo");
            }
            EXPECT_GE(entry.stop.at, endedAt);
            EXPECT_LE(entry.stop.at, endedAt + 2) << "the end was told late\n" << service->out();
            const double energy = entry.stop.energy - entry.start.energy;
            if (charge) {
                EXPECT_GE(energy, 2.0);
            } else {
                EXPECT_EQ(energy, 0.0);
            }
            told.push_back(entry);
        }
        if (std::string(c.way) != "unplug") act("disconnect_vehicle");
    }

    // Nothing for an ended transaction after its end
    auto afterEnd = [&](const rapidjson::Document& doc) {
        const std::string method = peertest::text(doc, "method");
        const rapidjson::Value& params = doc["params"];
        for (const Told& entry : told) {
            // A second end
            if (v16 && method == "StopTransaction" && number(params, "transactionId") == std::stoi(entry.id)) {
                return true;
            }
            if (v16 && method == "MeterValues" && number(params, "transactionId") == std::stoi(entry.id)) {
                const rapidjson::Value& values = member(params, "meterValue");
                if (values.IsArray() && !values.Empty() &&
                    epochSeconds(peertest::text(values[0], "timestamp")) > entry.stop.at) {
                    return true;
                }
            }
            if (!v16 && method == "TransactionEvent" &&
                peertest::text(member(params, "transactionInfo"), "transactionId") == entry.id &&
                number(params, "seqNo") > entry.seqNo) {
                return true;
            }
        }
        return false;
    };
    EXPECT_FALSE(cs.waitFor("call", afterEnd, kNothing)) << "a message after a transaction's end\n" << service->out();
    for (const std::string& card : untold) {
        auto ofCard = [&](const rapidjson::Value& p) {
            return peertest::text(member(p, "idToken"), "idToken") == card;
        };
        EXPECT_FALSE(call("TransactionEvent", ofCard, std::chrono::milliseconds(0)))
            << card << " became a transaction";
    }

    // One report per transaction, agreeing with what the central system was told
    const nlohmann::json rows = reports(base);
    for (const Told& entry : told) {
        SCOPED_TRACE(entry.card);
        std::vector<nlohmann::json> mine;
        for (const nlohmann::json& row : rows) {
            if (textOf(row, "token") == entry.card) mine.push_back(row);
        }
        ASSERT_EQ(mine.size(), 1u) << rows.dump();
        const nlohmann::json& report = mine[0];
        EXPECT_EQ(textOf(report, "transaction_id"), entry.id) << report.dump();
        EXPECT_EQ(textOf(report, "stop_reason"), c.report) << report.dump();
        EXPECT_NEAR(report.value("start_timestamp", 0LL) / 1000, entry.start.at, 2) << report.dump();
        EXPECT_NEAR(report.value("stop_timestamp", 0LL) / 1000, entry.stop.at, 2) << report.dump();
        EXPECT_NEAR(energyOf(report), entry.stop.energy - entry.start.energy, entry.charged ? 1.5 : 0.01)
            << report.dump();
    }
    for (const std::string& card : untold) {
        for (const nlohmann::json& row : rows) EXPECT_NE(textOf(row, "token"), card) << row.dump();
    }
}

// Each way, 1.6 then 2.0.1: the reason told, the 2.0.1 trigger, the report's reason.
const SessionEnd kSessionEnds[] = {
    {"Ocpp16Tap", true, "tap", "Local", "", "local"},
    {"Ocpp16Deauthorize", true, "deauthorize", "Local", "", "local"},
    {"Ocpp16Modbus", true, "modbus", "Local", "", "local"},
    {"Ocpp16Mqtt", true, "mqtt", "Local", "", "local"},
    {"Ocpp16RemoteStop", true, "remote", "Remote", "", "remote"},
    {"Ocpp16Unplug", true, "unplug", "EVDisconnected", "", "ev_disconnected"},
    {"Ocpp201Tap", false, "tap", "Local", "StopAuthorized", "local"},
    {"Ocpp201Deauthorize", false, "deauthorize", "Local", "StopAuthorized", "local"},
    {"Ocpp201Modbus", false, "modbus", "Local", "StopAuthorized", "local"},
    {"Ocpp201Mqtt", false, "mqtt", "Local", "StopAuthorized", "local"},
    {"Ocpp201RemoteStop", false, "remote", "Remote", "RemoteStop", "remote"},
    {"Ocpp201Unplug", false, "unplug", "EVDisconnected", "EVDeparted", "ev_disconnected"},
};

INSTANTIATE_TEST_SUITE_P(Ways, OcppSessionEnds, ::testing::ValuesIn(kSessionEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// 1.6: each event of a session acts as of its own moment. However a withdrawal, another card and a
// charge fall between the worker's turns or inside a slow StartTransaction answer, the central
// system is told what the same steps spaced out tell it: a transaction per authorisation under its
// own idTag, each with one report of the same transaction id, times and energy.
struct Interleaving {
    const char* name;
    bool otherConnector;  // the session lies inside the start of connector 2's transaction
    int delayMs;          // each StartTransaction is answered this late
    bool spaced;          // each step waits until the central system was told what it causes
    bool charge = true;   // the second session charges; else it is withdrawn too
    bool remote = false;  // the second session is a remote start of the central system
};
void PrintTo(const Interleaving& c, std::ostream* os) { *os << c.name; }

// A transaction's messages and reports as the central system and the history tell them.
class Ocpp16Transactions : public OcppSessions {
protected:
    void authorize(const char* cp, const std::string& token) {
        const httptest::Reply reply =
            post("/cp/authorize", std::string(R"({"internal_id":)") + cp + R"(,"token":")" + token + R"("})");
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
    // Until the transaction numbered `id` is started at the station.
    void waitStarted(int id) {
        ASSERT_TRUE(service->waitForStdout("OCPP 1.6: Transaction " + std::to_string(id) + " started"))
            << service->out();
    }
    // A short charge of charge point `cp`: until it delivered `wh`, then stopped.
    void charge(const char* cp, double wh) {
        act("start_charging", cp);
        ASSERT_TRUE(peertest::waitUntil(
            [&] { return simulated(base, cp)["status"].value("last_session_energy", 0.0) >= wh; }, kPatience))
            << simulated(base, cp).dump();
        act("stop_charging", cp);
    }
    static bool startOrStop(const rapidjson::Document& doc) {
        const std::string method = peertest::text(doc, "method");
        return method == "StartTransaction" || method == "StopTransaction";
    }
    // Until the central system got this many StartTransaction and StopTransaction calls, in order.
    void collect(size_t starts, size_t stops) {
        while (m_starts.size() < starts || m_stops.size() < stops) {
            Event next = cs.waitFor("call", startOrStop);
            ASSERT_TRUE(next) << m_starts.size() << " starts, " << m_stops.size() << " stops\n" << service->out();
            (peertest::text(*next, "method") == "StartTransaction" ? m_starts : m_stops).push_back(next);
        }
    }
    void expectNoMore() {
        EXPECT_FALSE(cs.waitFor("call", startOrStop, kNothing))
            << "a transaction more than the steps spaced out give\n" << service->out();
    }
    // The transaction of `token` as told: its id (the central system numbers from 1), start and stop
    // (stop.at -1 while it runs), and its one report agreeing with it.
    void expectTold(const std::string& token, int connector, const char* reason, bool charged) {
        SCOPED_TRACE(token);
        int id = 0;
        Record start;
        for (size_t i = 0; i < m_starts.size(); ++i) {
            const rapidjson::Value& params = (*m_starts[i])["params"];
            if (peertest::text(params, "idTag") != token) continue;
            ASSERT_EQ(id, 0) << "a second StartTransaction";
            id = static_cast<int>(i) + 1;
            EXPECT_EQ(number(params, "connectorId"), connector);
            start = recordOf(m_starts[i]);
        }
        ASSERT_NE(id, 0) << "no StartTransaction\n" << service->out();
        Record stop;
        for (const Event& told : m_stops) {
            const rapidjson::Value& params = (*told)["params"];
            if (number(params, "transactionId") != id) continue;
            ASSERT_EQ(stop.at, -1) << "a second StopTransaction";
            EXPECT_EQ(peertest::text(params, "idTag"), token);
            EXPECT_EQ(peertest::text(params, "reason"), reason);
            stop = recordOf(told);
        }
        ASSERT_NE(stop.at, -1) << "no StopTransaction\n" << service->out();
        EXPECT_GE(stop.at, start.at);
        if (charged) {
            EXPECT_GE(stop.energy - start.energy, 1.0);
        } else {
            EXPECT_EQ(stop.energy, start.energy);
        }
        std::vector<nlohmann::json> mine;
        for (const nlohmann::json& row : reports(base)) {
            if (textOf(row, "token") == token) mine.push_back(row);
        }
        ASSERT_EQ(mine.size(), 1u) << reports(base).dump();
        const nlohmann::json& report = mine[0];
        EXPECT_EQ(textOf(report, "transaction_id"), std::to_string(id)) << report.dump();
        EXPECT_NEAR(report.value("start_timestamp", 0LL) / 1000, start.at, 2) << report.dump();
        EXPECT_NEAR(report.value("stop_timestamp", 0LL) / 1000, stop.at, 2) << report.dump();
        EXPECT_NEAR(energyOf(report), stop.energy - start.energy, 1.0) << report.dump();
        // Its line names it with the token masked
        EXPECT_TRUE(service->waitForStdout("written: CP " + std::string(connector == 1 ? kCp : kOtherCp) + ", token " +
                                           kesl::rfid::maskedUid(token)))
            << service->out();
        EXPECT_EQ(service->out().find("token " + token), std::string::npos);
    }

    std::vector<Event> m_starts;
    std::vector<Event> m_stops;
};

class Ocpp16Interleavings : public Ocpp16Transactions, public ::testing::WithParamInterface<Interleaving> {};

TEST_P(Ocpp16Interleavings, GiveWhatTheStepsSpacedOutGive) {
    const Interleaving& c = GetParam();
    boot(true);
    cs.command(R"({"cmd":"reply","method":"StartTransaction","seq":"transactionId","delayMs":)" +
               std::to_string(c.delayMs) +
               R"(,"result":{"transactionId":1,"idTagInfo":{"status":"Accepted"}}})");
    ASSERT_TRUE(cs.waitFor("replySet"));
    act("connect_vehicle");
    if (!c.otherConnector) {
        // Card A's start goes out; A is withdrawn and card B charges
        authorize(kCp, "CARD-A");
        collect(1, 0);
        if (c.spaced) waitStarted(1);
        ASSERT_EQ(post("/cp/deauthorize", R"({"internal_id":101})").status, 200);
        if (c.spaced) collect(1, 1);
        if (c.remote) {
            // Answered while the withdrawal may still wait for the worker
            ASSERT_EQ(remoteStart("CARD-B"), "Accepted") << service->out();
            ASSERT_TRUE(authorized()) << service->out();
        } else {
            authorize(kCp, "CARD-B");
        }
        if (c.spaced) {
            collect(2, 1);
            waitStarted(2);
        }
        if (c.charge) {
            charge(kCp, 3.0);
        } else {
            ASSERT_EQ(post("/cp/deauthorize", R"({"internal_id":101})").status, 200);
        }
        collect(2, 2);
        expectNoMore();
        expectTold("CARD-A", 1, "Local", false);
        expectTold("CARD-B", 1, "Local", c.charge);
        return;
    }
    // Connector 2's start goes out; connector 1's whole short session follows
    act("connect_vehicle", kOtherCp);
    authorize(kOtherCp, "CARD-TWO");
    collect(1, 0);
    if (c.spaced) waitStarted(1);
    authorize(kCp, "CARD-ONE");
    if (c.spaced) {
        collect(2, 0);
        waitStarted(2);
    }
    charge(kCp, 0.1);
    collect(2, 1);
    act("disconnect_vehicle");
    expectNoMore();
    expectTold("CARD-ONE", 1, "Local", false);
    EXPECT_EQ(peertest::text((*m_starts[0])["params"], "idTag"), "CARD-TWO");
}

const Interleaving kInterleavings[] = {
    {"BackToBack", false, 0, false},
    {"BackToBackWithoutACharge", false, 0, false, false},
    {"InsideASlowAnswer", false, 1800, false},
    {"SpacedOut", false, 0, true},
    {"RemoteStartInsideASlowAnswer", false, 1800, false, true, true},
    {"RemoteStartSpacedOut", false, 0, true, true, true},
    {"OtherConnectorsSlowAnswer", true, 1800, false},
    {"OtherConnectorSpacedOut", true, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Ways, Ocpp16Interleavings, ::testing::ValuesIn(kInterleavings),
                         [](const auto& info) { return std::string(info.param.name); });

// 1.6: a charge that passes to another card's transaction: each transaction has a report of its
// own with its id, idTag, energy and the stop reason the central system was told.
TEST_F(Ocpp16Transactions, AChargeThatPassesToAnotherCardIsReportedUnderEachTransaction) {
    boot(true);
    cs.command(R"({"cmd":"reply","method":"StartTransaction","seq":"transactionId","delayMs":0,)"
               R"("result":{"transactionId":1,"idTagInfo":{"status":"Accepted"}}})");
    ASSERT_TRUE(cs.waitFor("replySet"));
    auto energy = [&] { return simulated(base, kCp)["status"].value("last_session_energy", 0.0); };
    act("connect_vehicle");
    authorize(kCp, "CARD-K1");
    collect(1, 0);
    waitStarted(1);
    act("start_charging");
    ASSERT_TRUE(peertest::waitUntil([&] { return energy() >= 2.0; }, kPatience)) << simulated(base, kCp).dump();
    // The charge goes on under card K2's transaction
    authorize(kCp, "CARD-K2");
    collect(2, 1);
    waitStarted(2);
    const double from = energy();
    ASSERT_TRUE(peertest::waitUntil([&] { return energy() >= from + 2.0; }, kPatience))
        << simulated(base, kCp).dump();
    act("disconnect_vehicle");
    collect(2, 2);
    expectNoMore();
    expectTold("CARD-K1", 1, "Local", true);
    expectTold("CARD-K2", 1, "EVDisconnected", true);
    const std::map<std::string, std::string> reasons = {{"CARD-K1", "local"}, {"CARD-K2", "ev_disconnected"}};
    const nlohmann::json rows = reports(base);
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    for (const nlohmann::json& row : rows) EXPECT_EQ(textOf(row, "stop_reason"), reasons.at(textOf(row, "token"))) << row.dump();
}

// 1.6: each case of a connector's session decided from one ordered stream, its steps falling
// inside connector 2's slow StartTransaction answer: the central system's command is decided after
// the events that came before it and answered as of after them; a re-authorisation, a restart and
// each end or keep the transaction as the steps spaced out would.
enum class StreamCaseE { UnplugBeforeRemoteStop, ChargeBeforeRemoteStop, AnotherCardThenWithdrawn, KillBeforeCharge };
struct StreamCase {
    const char* name;
    StreamCaseE kind;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class Ocpp16OrderedStream : public Ocpp16Transactions, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Ocpp16OrderedStream, DecidesEachSessionInTheOrderItsStepsHappened) {
    const StreamCase& c = GetParam();
    boot(true);
    // Within the stack's own wait for an answer: the worker is held up the whole time
    const int delayMs = 1500;
    cs.command(R"({"cmd":"reply","method":"StartTransaction","seq":"transactionId","delayMs":)" +
               std::to_string(delayMs) + R"(,"result":{"transactionId":1,"idTagInfo":{"status":"Accepted"}}})");
    ASSERT_TRUE(cs.waitFor("replySet"));
    // Connector 2's start goes out and waits for its answer
    auto slowStartOnTwo = [&](size_t starts) {
        act("connect_vehicle", kOtherCp);
        authorize(kOtherCp, "CARD-TWO");
        collect(starts, m_stops.size());
    };
    switch (c.kind) {
        case StreamCaseE::UnplugBeforeRemoteStop:
        case StreamCaseE::ChargeBeforeRemoteStop: {
            act("connect_vehicle");
            authorize(kCp, "CARD-ONE");
            collect(1, 0);
            waitStarted(1);
            const bool unplug = c.kind == StreamCaseE::UnplugBeforeRemoteStop;
            if (unplug) {
                act("start_charging");
                ASSERT_TRUE(peertest::waitUntil([&] { return delivers(); })) << service->out();
            }
            slowStartOnTwo(2);
            act(unplug ? "disconnect_vehicle" : "start_charging");
            // An unplugged session is over: nothing to stop; a charging one stops
            EXPECT_EQ(csCall("RemoteStopTransaction", R"({"transactionId":1})"), unplug ? "Rejected" : "Accepted")
                << service->out();
            collect(2, 1);
            if (!unplug) act("disconnect_vehicle");
            expectNoMore();
            const rapidjson::Value& stop = (*m_stops[0])["params"];
            EXPECT_EQ(number(stop, "transactionId"), 1);
            EXPECT_EQ(peertest::text(stop, "reason"), unplug ? "EVDisconnected" : "Remote");
            const nlohmann::json rows = reports(base);
            int mine = 0;
            for (const nlohmann::json& row : rows) {
                if (textOf(row, "token") != "CARD-ONE") continue;
                ++mine;
                EXPECT_EQ(textOf(row, "transaction_id"), "1") << row.dump();
                EXPECT_EQ(textOf(row, "stop_reason"), unplug ? "ev_disconnected" : "remote") << row.dump();
            }
            EXPECT_EQ(mine, 1) << rows.dump();
            return;
        }
        case StreamCaseE::AnotherCardThenWithdrawn:
            act("connect_vehicle");
            authorize(kCp, "CARD-A");
            collect(1, 0);
            waitStarted(1);
            // Card B takes over before any charge and is withdrawn; card C charges in its own transaction
            authorize(kCp, "CARD-B");
            collect(2, 1);
            ASSERT_EQ(post("/cp/deauthorize", R"({"internal_id":101})").status, 200);
            collect(2, 2);
            authorize(kCp, "CARD-C");
            collect(3, 2);
            waitStarted(3);
            charge(kCp, 3.0);
            collect(3, 3);
            expectNoMore();
            expectTold("CARD-A", 1, "Local", false);
            expectTold("CARD-B", 1, "Local", false);
            expectTold("CARD-C", 1, "Local", true);
            return;
        case StreamCaseE::KillBeforeCharge: {
            act("connect_vehicle");
            authorize(kCp, "CARD-K");
            collect(1, 0);
            waitStarted(1);
            ASSERT_TRUE(service->waitForStdout("OCPP 1.6: Transaction 1 started")) << service->out();
            service->signal(SIGKILL);
            ASSERT_EQ(service->wait(), 128 + SIGKILL);
            // The car is gone after the restart: the transaction ended with the power
            spawn();
            collect(1, 1);
            EXPECT_EQ(peertest::text((*m_stops[0])["params"], "reason"), "PowerLoss") << service->out();
            std::string row;
            ASSERT_TRUE(peertest::waitUntil([&] {
                row = reportRow("CARD-K", "id || ' ' || transaction_id || ' ' || stop_reason");
                return row.find("power_loss") != std::string::npos;
            }))
                << row << "\n" << service->out();
            const std::string id = row.substr(0, row.find(' '));
            EXPECT_EQ(row, id + " 1 power_loss") << service->out();
            // One "written" line for it
            const std::string out = service->out();
            const std::string line = "Charging report " + id + " written";
            EXPECT_EQ(out.find(line), out.rfind(line)) << out;
            return;
        }
    }
}

const StreamCase kStreamCases[] = {
    {"UnplugBeforeRemoteStop", StreamCaseE::UnplugBeforeRemoteStop},
    {"ChargeBeforeRemoteStop", StreamCaseE::ChargeBeforeRemoteStop},
    {"AnotherCardThenWithdrawn", StreamCaseE::AnotherCardThenWithdrawn},
    {"KillBeforeCharge", StreamCaseE::KillBeforeCharge},
};

INSTANTIATE_TEST_SUITE_P(Cases, Ocpp16OrderedStream, ::testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 1.6: three cards one after another on one plug, each StartTransaction answered after the call
// timeout, so that each answer comes once the next card's transaction is queued: each transaction
// takes the id the central system gave its own start, ends once before the next one starts, and
// its report names its own card and id.
TEST_F(Ocpp16Transactions, Ocpp16SuccessiveCardsInsideLateAnswersKeepTheirOwnIds) {
    boot(true);
    cs.command(R"({"cmd":"reply","method":"StartTransaction","delayMs":2400,"seq":"transactionId",)"
               R"("result":{"transactionId":1,"idTagInfo":{"status":"Accepted"}}})");
    ASSERT_TRUE(cs.waitFor("replySet"));
    act("connect_vehicle");
    const std::vector<std::string> cards = {"CARD-K1", "CARD-K2", "CARD-K3"};
    for (const std::string& card : cards) authorize(kCp, card);
    collect(3, 2);
    // The third start's answer came
    ASSERT_TRUE(service->waitForStdout("Transaction of connector 1 takes its id 3")) << service->out();
    ASSERT_EQ(post("/cp/deauthorize", R"({"internal_id":101})").status, 200);
    collect(3, 3);
    expectNoMore();
    for (size_t i = 0; i < cards.size(); ++i) {
        EXPECT_EQ(peertest::text((*m_starts[i])["params"], "idTag"), cards[i]) << "the cards' order";
    }
    // Each starts once the one before ended
    for (size_t i = 1; i < cards.size(); ++i) {
        EXPECT_GE(recordOf(m_starts[i]).at, recordOf(m_stops[i - 1]).at) << cards[i];
    }
    // Each id is recorded once the stops are written
    ASSERT_TRUE(peertest::waitUntil([&] {
        for (const nlohmann::json& row : reports(base)) {
            if (textOf(row, "transaction_id").empty()) return false;
        }
        return true;
    })) << reports(base).dump() << "\n" << service->out();
    for (const std::string& card : cards) expectTold(card, 1, "Local", false);
}

// 1.6: availability and reservation decide a session as the connector's record has it after the
// queued steps: an inoperative connector opens nothing (a scheduled change once its transaction
// ended, also over a soft reset), ChangeAvailability and ReserveNow inside connector 2's slow
// answer are answered as of after connector 1's steps queued before them, the commands right
// after a restart meet the transaction the last run left, and a reservation's card charging there
// without a transaction (its transaction runs elsewhere) leaves the reservation in force.
enum class AvailabilityCaseE {
    InoperativeOpensNothing,
    ScheduledOpensNothingOnceEnded,
    InoperativeBehindAQueuedSession,
    InoperativeBehindAQueuedUnplug,
    ReserveBehindAQueuedSession,
    CommandsRightAfterARestart,
    ScheduledKeptOverASoftReset,
    LocalChargeKeepsTheReservation,
    RefusedStartKeepsItsId,
    KillRightAfterTheCharge,
    KillRightAfterTheWithdrawal,
};
struct AvailabilityCase {
    const char* name;
    AvailabilityCaseE kind;
};
void PrintTo(const AvailabilityCase& c, std::ostream* os) { *os << c.name; }

class Ocpp16Availability : public Ocpp16Transactions, public ::testing::WithParamInterface<AvailabilityCase> {
protected:
    std::string inoperative() { return csCall("ChangeAvailability", R"({"connectorId":1,"type":"Inoperative"})"); }
    // Connector 2's start goes out; its answer comes `delayMs` later
    void slowStartOnTwo(size_t starts, size_t stops, int delayMs = 2500) {
        cs.command(R"({"cmd":"reply","method":"StartTransaction","seq":"transactionId","delayMs":)" +
                   std::to_string(delayMs) + R"(,"result":{"transactionId":)" + std::to_string(starts) +
                   R"(,"idTagInfo":{"status":"Accepted"}}})");
        ASSERT_TRUE(cs.waitFor("replySet"));
        act("connect_vehicle", kOtherCp);
        authorize(kOtherCp, "CARD-TWO");
        collect(starts, stops);
    }
    // Connector 1's transaction of `card`, open.
    void opened(const std::string& card, size_t starts, size_t stops) {
        act("connect_vehicle");
        authorize(kCp, card);
        collect(starts, stops);
        waitStarted(static_cast<int>(starts));
    }
    // The report rows of `token`: "transaction_id stop_reason" each.
    std::vector<std::string> rowsOf(const std::string& token) {
        std::vector<std::string> rows;
        std::stringstream all(dbtest::sqliteTool(
            dir / "database", "SELECT transaction_id || ' ' || stop_reason FROM charging_reports WHERE token = '" + token +
                                  "' ORDER BY id;"));
        for (std::string row; std::getline(all, row);) {
            if (!row.empty()) rows.push_back(row);
        }
        return rows;
    }
    // Kill -9 at once, and the station back up.
    void killAndRestart() {
        service->signal(SIGKILL);
        ASSERT_EQ(service->wait(), 128 + SIGKILL);
        spawn();
    }
    // A card on connector 1 with its car there: no transaction, no energy.
    void opensNothing(const std::string& card) {
        authorize(kCp, card);
        EXPECT_FALSE(started(kNothing)) << service->out();
        EXPECT_TRUE(peertest::waitUntil([&] { return !delivers(); })) << service->out();
    }
};

TEST_P(Ocpp16Availability, DecidesTheSessionAsTheRecordHasIt) {
    const AvailabilityCase& c = GetParam();
    // After the restart the charge point takes its session back: the transaction goes on
    boot(true, c.kind == AvailabilityCaseE::CommandsRightAfterARestart);
    switch (c.kind) {
        case AvailabilityCaseE::InoperativeOpensNothing:
            ASSERT_EQ(inoperative(), "Accepted");
            EXPECT_EQ(nextStatus(1), "Unavailable");
            act("connect_vehicle");
            opensNothing("CARD-I");
            return;
        case AvailabilityCaseE::ScheduledOpensNothingOnceEnded:
            opened("CARD-A", 1, 0);
            ASSERT_EQ(inoperative(), "Scheduled");
            ASSERT_EQ(post("/cp/deauthorize", R"({"internal_id":101})").status, 200);
            collect(1, 1);
            opensNothing("CARD-B");
            return;
        case AvailabilityCaseE::InoperativeBehindAQueuedSession:
            slowStartOnTwo(1, 0);
            authorize(kCp, "CARD-ONE");
            act("connect_vehicle");
            // Connector 1's session is queued: its transaction opens, the change follows its end
            ASSERT_EQ(inoperative(), "Scheduled") << service->out();
            collect(2, 0);
            EXPECT_EQ(peertest::text((*m_starts[1])["params"], "idTag"), "CARD-ONE");
            ASSERT_EQ(post("/cp/deauthorize", R"({"internal_id":101})").status, 200);
            collect(2, 1);
            ASSERT_TRUE(service->waitForStdout("Connector 1 availability -> Inoperative (scheduled)")) << service->out();
            opensNothing("CARD-THREE");
            return;
        case AvailabilityCaseE::InoperativeBehindAQueuedUnplug:
            opened("CARD-ONE", 1, 0);
            act("start_charging");
            slowStartOnTwo(2, 0);
            act("disconnect_vehicle");
            // Its transaction ends with the unplug queued before the change
            ASSERT_EQ(inoperative(), "Accepted") << service->out();
            collect(2, 1);
            EXPECT_EQ(peertest::text((*m_stops[0])["params"], "reason"), "EVDisconnected");
            EXPECT_EQ(service->out().find("Inoperative once its transaction ends"), std::string::npos) << service->out();
            act("connect_vehicle");
            opensNothing("CARD-THREE");
            return;
        case AvailabilityCaseE::ReserveBehindAQueuedSession:
            slowStartOnTwo(1, 0);
            authorize(kCp, "CARD-ONE");
            act("connect_vehicle");
            EXPECT_EQ(csCall("ReserveNow", R"({"connectorId":1,"expiryDate":")" + isoIn(300) +
                                               R"(","idTag":"RES-OTHER","reservationId":4})"),
                      "Occupied")
                << service->out();
            collect(2, 0);
            EXPECT_EQ(peertest::text((*m_starts[1])["params"], "idTag"), "CARD-ONE");
            EXPECT_EQ(service->out().find("StartTransaction rejected"), std::string::npos) << service->out();
            return;
        case AvailabilityCaseE::CommandsRightAfterARestart: {
            opened("CARD-K", 1, 0);
            act("start_charging");
            ASSERT_TRUE(peertest::waitUntil([&] { return delivers(); })) << service->out();
            service->signal(SIGKILL);
            ASSERT_EQ(service->wait(), 128 + SIGKILL);
            service = std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
            // As soon as the central system answered the boot: judged on the recovered record,
            // where the transaction goes on until its charge point is heard from. A charge point
            // heard from first (its car gone) has ended it with the power by then
            ASSERT_TRUE(call("BootNotification")) << service->out();
            const std::string start = remoteStart("CARD-R");
            const std::string stop = csCall("RemoteStopTransaction", R"({"transactionId":1})");
            collect(1, 1);
            const std::string reason = peertest::text((*m_stops[0])["params"], "reason");
            const std::string out = service->out();
            if (stop == "Accepted") {
                EXPECT_EQ(reason, "Remote") << out;
                EXPECT_EQ(start, "Rejected") << out;
            } else {
                EXPECT_EQ(stop, "Rejected") << out;
                EXPECT_EQ(reason, "PowerLoss") << out;
                const size_t recovered = out.find("Recovered in-progress transaction 1");
                ASSERT_NE(recovered, std::string::npos) << out;
                EXPECT_LT(recovered, out.find("Transaction on connector 1 ends with the power")) << out;
                EXPECT_LT(out.find("Transaction on connector 1 ends with the power"), out.find("Remote stop transaction Rejected"))
                    << out;
            }
            return;
        }
        case AvailabilityCaseE::ScheduledKeptOverASoftReset:
            opened("CARD-A", 1, 0);
            ASSERT_EQ(inoperative(), "Scheduled");
            ASSERT_EQ(csCall("Reset", R"({"type":"Soft"})"), "Accepted");
            EXPECT_EQ(service->wait(), 0) << service->out();
            spawn();
            collect(1, 1);
            EXPECT_EQ(peertest::text((*m_stops[0])["params"], "reason"), "SoftReset");
            ASSERT_TRUE(service->waitForStdout("Connector 1 stays Inoperative")) << service->out();
            act("connect_vehicle");
            opensNothing("CARD-B");
            return;
        case AvailabilityCaseE::LocalChargeKeepsTheReservation:
            // RES-K's transaction runs on connector 2; connector 1, reserved for it, gets its remote
            // start and charges without a transaction
            act("connect_vehicle", kOtherCp);
            ASSERT_EQ(remoteStart("RES-K", 2), "Accepted");
            collect(1, 0);
            waitStarted(1);
            reserve(1, R"("idTag":"RES-K","reservationId":6)");
            act("connect_vehicle");
            ASSERT_EQ(remoteStart("RES-K", 1), "Accepted");
            ASSERT_TRUE(service->waitForStdout("Connector 1 charges locally")) << service->out();
            // The reservation holds against another card, refused by the rules themselves
            authorize(kCp, "CARD-K2");
            ASSERT_TRUE(service->waitForStdout("Connector 1 is reserved for another card")) << service->out();
            EXPECT_FALSE(started(kNothing)) << service->out();
            EXPECT_TRUE(peertest::waitUntil([&] { return !delivers(); })) << service->out();
            EXPECT_NE(service->out().find("Connector 1 stays reserved (reservation 6)"), std::string::npos)
                << service->out();
            EXPECT_EQ(service->out().find("StartTransaction rejected"), std::string::npos) << service->out();
            return;
        default:
            FAIL() << "not an availability case";
    }
}

// The sessions' reports: a refused start's carries its id, and a kill -9 within a few ms of a step
// leaves one row.
class Ocpp16Reports : public Ocpp16Availability {};

TEST_P(Ocpp16Reports, EachTransactionHasOneReportOfItsOwn) {
    const AvailabilityCase& c = GetParam();
    boot(true);
    switch (c.kind) {
        case AvailabilityCaseE::RefusedStartKeepsItsId: {
            reply("StartTransaction", R"({"transactionId":5001,"idTagInfo":{"status":"Invalid"}})");
            act("connect_vehicle");
            authorize(kCp, "CARD-X");
            act("start_charging");
            collect(1, 1);
            EXPECT_EQ(number((*m_stops[0])["params"], "transactionId"), 5001);
            EXPECT_EQ(peertest::text((*m_stops[0])["params"], "reason"), "DeAuthorized");
            std::vector<std::string> rows;
            ASSERT_TRUE(peertest::waitUntil([&] {
                rows = rowsOf("CARD-X");
                return !rows.empty() && rows[0].rfind("5001 ", 0) == 0;
            }))
                << testing::PrintToString(rows) << "\n" << service->out();
            expectNoMore();
            EXPECT_EQ(rowsOf("CARD-X").size(), 1u);
            return;
        }
        case AvailabilityCaseE::KillRightAfterTheCharge:
        case AvailabilityCaseE::KillRightAfterTheWithdrawal: {
            opened("CARD-K", 1, 0);
            if (c.kind == AvailabilityCaseE::KillRightAfterTheCharge) {
                act("start_charging");
            } else {
                ASSERT_EQ(post("/cp/deauthorize", R"({"internal_id":101})").status, 200);
            }
            killAndRestart();
            collect(1, 1);
            std::vector<std::string> rows;
            // Its one row, once the stop is written
            ASSERT_TRUE(peertest::waitUntil([&] {
                rows = rowsOf("CARD-K");
                return !rows.empty() && rows.back().find("in_progress") == std::string::npos &&
                       rows.back().rfind("1 ", 0) == 0;
            }))
                << testing::PrintToString(rows) << "\n" << service->out();
            EXPECT_EQ(rows.size(), 1u) << testing::PrintToString(rows) << "\n" << service->out();
            return;
        }
        default:
            FAIL() << "not a report case";
    }
}

const AvailabilityCase kAvailabilityCases[] = {
    {"InoperativeOpensNothing", AvailabilityCaseE::InoperativeOpensNothing},
    {"ScheduledOpensNothingOnceEnded", AvailabilityCaseE::ScheduledOpensNothingOnceEnded},
    {"InoperativeBehindAQueuedSession", AvailabilityCaseE::InoperativeBehindAQueuedSession},
    {"InoperativeBehindAQueuedUnplug", AvailabilityCaseE::InoperativeBehindAQueuedUnplug},
    {"ReserveBehindAQueuedSession", AvailabilityCaseE::ReserveBehindAQueuedSession},
    {"CommandsRightAfterARestart", AvailabilityCaseE::CommandsRightAfterARestart},
    {"ScheduledKeptOverASoftReset", AvailabilityCaseE::ScheduledKeptOverASoftReset},
    {"LocalChargeKeepsTheReservation", AvailabilityCaseE::LocalChargeKeepsTheReservation},
};

INSTANTIATE_TEST_SUITE_P(Cases, Ocpp16Availability, ::testing::ValuesIn(kAvailabilityCases),
                         [](const auto& info) { return std::string(info.param.name); });

const AvailabilityCase kReportCases[] = {
    {"RefusedStartKeepsItsId", AvailabilityCaseE::RefusedStartKeepsItsId},
    {"KillRightAfterTheCharge", AvailabilityCaseE::KillRightAfterTheCharge},
    {"KillRightAfterTheWithdrawal", AvailabilityCaseE::KillRightAfterTheWithdrawal},
};

INSTANTIATE_TEST_SUITE_P(Cases, Ocpp16Reports, ::testing::ValuesIn(kReportCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 2.0.1: the central system's commands for EVSE 1 come while the first Started event (EVSE 1's
// when its charge ends in the wait, else EVSE 2's) waits for its answer, behind an event of EVSE 1:
// each is answered as of after that event, what it does follows it, and the worker takes that
// event without waiting for the answer. (Commands behind an event the worker has still to take:
// test_ocpp201_service.cpp, Ocpp201HeldStream.)
// 2.0.1 with an answer held for kHoldMs, or until the test releases it, within the call timeout.
class Ocpp201HeldAnswer : public OcppSessions {
protected:
    static constexpr int kHoldMs = 10000;
    void adjust(nlohmann::json& config) override {
        config["protocols"]["ocpp"]["ocpp20"]["call_request_timeout_ms"] = 2 * kHoldMs;
    }
    // The answers to the later CALLs of `method` are held until release()
    void hold(const std::string& method) { reply(method, R"({},"hold":true)"); }
    // The held answers go out; the later CALLs are answered at once. In one write: the central
    // system takes both commands before another CALL
    void release(const std::string& method) {
        cs.command(R"({"cmd":"release","method":")" + method + R"("})" + "\n" + R"({"cmd":"reply","id":1,"method":")" +
                   method + R"(","result":{}})");
        ASSERT_TRUE(cs.waitFor("ack"));
    }
};

struct Ocpp201StreamCase {
    const char* name;
    bool unplug;  // EVSE 1's car leaves its charge (its transaction ends), else it starts to charge
    const char* remoteStart;
    const char* availability;  // ChangeAvailability Inoperative
};
void PrintTo(const Ocpp201StreamCase& c, std::ostream* os) { *os << c.name; }

class Ocpp201OrderedStream : public Ocpp201HeldAnswer, public ::testing::WithParamInterface<Ocpp201StreamCase> {};

TEST_P(Ocpp201OrderedStream, AnswersEachCommandAsOfAfterTheEventsBeforeIt) {
    const Ocpp201StreamCase& c = GetParam();
    boot(false);
    act("connect_vehicle");
    act("authorize");
    auto startedOn = [&](int evse) {
        return call("TransactionEvent", [evse](const rapidjson::Value& p) {
            return peertest::text(p, "eventType") == "Started" && number(member(p, "evse"), "id") == evse;
        });
    };
    // The first event that goes out is held: every later one waits behind it
    hold("TransactionEvent");
    if (c.unplug) {
        act("start_charging");
        ASSERT_TRUE(startedOn(1)) << service->out();
    }
    act("connect_vehicle", kOtherCp);
    act("authorize", kOtherCp);
    act("start_charging", kOtherCp);
    if (!c.unplug) {
        ASSERT_TRUE(startedOn(2)) << service->out();
    }
    // Inside the wait
    act(c.unplug ? "disconnect_vehicle" : "start_charging");
    EXPECT_EQ(remoteStart("CENTRAL-1"), c.remoteStart) << service->out();
    EXPECT_EQ(csCall("ChangeAvailability", R"({"operationalStatus":"Inoperative","evse":{"id":1}})"), c.availability)
        << service->out();
    // The worker took EVSE 1's event while the answer waits
    const std::string workerLine = c.unplug ? "Vehicle left EVSE 1" : "on EVSE 1, idTag";
    EXPECT_TRUE(service->waitForStdout(workerLine)) << service->out();
    release("TransactionEvent");
    if (c.unplug) {
        ASSERT_TRUE(startedOn(2)) << service->out();
    } else {
        // The transaction opened before the commands goes on; the EVSE is Inoperative after it
        ASSERT_TRUE(startedOn(1)) << service->out();
        act("disconnect_vehicle");
        EXPECT_EQ(stopReason(), "EVDisconnected") << service->out();
    }
    std::string status;
    while ((status = nextStatus(1)) != "Unavailable") ASSERT_FALSE(status.empty()) << service->out();
    act("disconnect_vehicle", kOtherCp);
}

const Ocpp201StreamCase kOcpp201StreamCases[] = {
    {"ChargeBeforeTheCommands", false, "Rejected", "Scheduled"},
    {"UnplugBeforeTheCommands", true, "Accepted", "Accepted"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Ocpp201OrderedStream, ::testing::ValuesIn(kOcpp201StreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An OnIdle reset is answered as of after the events before it. EVSE 2's StatusNotification waits
// for its answer while EVSE 1's charge begins: the worker takes the charge all the same, it opens a
// transaction first, so the reset is Scheduled, not Accepted with nothing open yet. (A reset behind
// a charge the worker has still to take: test_ocpp201_service.cpp, Ocpp201Reset.)
using Ocpp201OrderedReset = Ocpp201HeldAnswer;

TEST_F(Ocpp201OrderedReset, OnIdleWaitsForAChargeThatBeganWhileACallWaits) {
    boot(false);
    act("connect_vehicle");
    act("authorize");
    ASSERT_TRUE(authorized()) << service->out();
    // EVSE 1's status is told first: EVSE 2's is the one held
    std::string status;
    while ((status = nextStatus(1)) != "Occupied") ASSERT_FALSE(status.empty()) << service->out();
    hold("StatusNotification");
    act("connect_vehicle", kOtherCp);
    ASSERT_TRUE(call("StatusNotification", [&](const rapidjson::Value& p) { return connectorOf(p) == 2; }))
        << service->out();
    // Inside the wait
    act("start_charging");
    EXPECT_EQ(csCall("Reset", R"({"type":"OnIdle"})"), "Scheduled") << service->out();
    EXPECT_TRUE(service->waitForStdout("on EVSE 1, idTag")) << "the worker waited for the answer";
    release("StatusNotification");
    ASSERT_TRUE(call("TransactionEvent", [](const rapidjson::Value& p) {
        return peertest::text(p, "eventType") == "Started" && number(member(p, "evse"), "id") == 1;
    })) << service->out();
}

// 2.0.1: an Inoperative answered while EVSE 2's Started waits for its slow answer is on disk
// before the answer goes out: after a kill -9 right after it, EVSE 1 comes back Unavailable.
using Ocpp201KilledAfterAnAnswer = Ocpp201HeldAnswer;

TEST_F(Ocpp201KilledAfterAnAnswer, AnInoperativeAnsweredHoldsAcrossAKill) {
    boot(false);
    reply("TransactionEvent", R"({},"delayMs":)" + std::to_string(kHoldMs));
    act("connect_vehicle", kOtherCp);
    act("authorize", kOtherCp);
    act("start_charging", kOtherCp);
    ASSERT_TRUE(call("TransactionEvent", [](const rapidjson::Value& p) {
        return peertest::text(p, "eventType") == "Started" && number(member(p, "evse"), "id") == 2;
    })) << service->out();
    // Inside the wait
    ASSERT_EQ(csCall("ChangeAvailability", R"({"operationalStatus":"Inoperative","evse":{"id":1}})"), "Accepted")
        << service->out();
    service->signal(SIGKILL);
    ASSERT_EQ(service->wait(), 128 + SIGKILL);
    reply("TransactionEvent", "{}");

    service = std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
    base = httpBase(*service);
    ASSERT_TRUE(call("BootNotification")) << service->out();
    EXPECT_EQ(nextStatus(1), "Unavailable") << service->out();
    act("disconnect_vehicle", kOtherCp);
}

// 1.6: a kill -9 while the StartTransaction of a charging session is unanswered. After the
// restart the queued start is answered, the transaction ends with the power, and its report holds
// the id, the end and the energy the central system is told.
TEST_F(OcppSessions, Ocpp16AKillWhileTheStartIsUnansweredLeavesAnAgreeingReport) {
    const std::string card = "UNANSWERED";
    boot(true);
    cs.command(R"({"cmd":"reply","method":"StartTransaction","none":true})");
    ASSERT_TRUE(cs.waitFor("replySet"));
    act("connect_vehicle");
    ASSERT_EQ(tap(card).value("card_result", ""), "accepted") << service->out();
    ASSERT_TRUE(authorized()) << service->out();
    act("start_charging");
    ASSERT_TRUE(started()) << service->out();
    // The provisional transaction has the session's report, which has grown
    ASSERT_TRUE(service->waitForStdout("OCPP 1.6: The transaction on connector 1 is charging report"))
        << service->out();
    const auto reportEnergy = [&] {
        const std::string energy = reportRow(card, "stop_energy - start_energy");
        return energy.empty() ? 0.0 : std::stod(energy);
    };
    ASSERT_TRUE(peertest::waitUntil([&] { return reportEnergy() >= 3.0; })) << service->out();
    service->signal(SIGKILL);
    ASSERT_EQ(service->wait(), 128 + SIGKILL);
    reply("StartTransaction", R"({"transactionId":77,"idTagInfo":{"status":"Accepted"}})");

    spawn();
    Event start = started();
    ASSERT_TRUE(start) << service->out();
    EXPECT_EQ(tokenOf(start), card);
    Event stop = call("StopTransaction");
    ASSERT_TRUE(stop) << service->out();
    const rapidjson::Value& params = (*stop)["params"];
    EXPECT_EQ(number(params, "transactionId"), 77);
    EXPECT_EQ(peertest::text(params, "reason"), "PowerLoss");
    const Record begin = recordOf(start);
    const Record end = recordOf(stop);
    ASSERT_TRUE(peertest::waitUntil([&] { return reportRow(card, "transaction_id") == "77"; }))
        << reportRow(card, "transaction_id, stop_reason") << "\n" << service->out();
    EXPECT_EQ(reportRow(card, "stop_reason"), "power_loss");
    EXPECT_NEAR(std::stoll(reportRow(card, "stop_timestamp")) / 1000, end.at, 1) << service->out();
    EXPECT_NEAR(reportEnergy(), end.energy - begin.energy, 1.0) << service->out();
    EXPECT_EQ(reports(base).size(), 1u) << reports(base).dump();
}

// Several stations started side by side: no connector is told Unavailable while its charge point
// reports; each has been told several heartbeats after its boot.
class OcppStationsSideBySide : public ::testing::TestWithParam<Version> {};

TEST_P(OcppStationsSideBySide, NoConnectorIsToldUnavailableAfterTheBoot) {
    constexpr int kStations = 3;
    constexpr int kHeartbeats = 6;  // the periodic status reconciles run in between
    struct Station {
        peertest::NodePeer cs;
        testdir::ScratchDir dir;
        std::unique_ptr<ServiceProcess> service;
    };
    const bool v16 = GetParam().v16;
    std::vector<std::unique_ptr<Station>> stations;
    for (int i = 0; i < kStations; ++i) {
        stations.push_back(std::make_unique<Station>());
        Station& station = *stations.back();
        ASSERT_TRUE(v16 ? station.cs.start("cs16.js", {}, {"CS16_STATION=1"}) : station.cs.start("cs20.js"));
        // A heartbeat each second: frames that tell the time passed since the boot
        const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
        char currentTime[32];
        const std::time_t seconds = static_cast<std::time_t>(now);
        std::strftime(currentTime, sizeof currentTime, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&seconds));
        station.cs.command(std::string(R"({"id":1,"cmd":"reply","method":"BootNotification","result":{"status":"Accepted",)") +
                           R"("interval":1,"currentTime":")" + currentTime + R"("}})");
        ASSERT_TRUE(station.cs.waitFor("ack"));
        nlohmann::json config =
            nlohmann::json::parse(std::ifstream(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json"));
        nlohmann::json& ocpp = config["protocols"]["ocpp"];
        ocpp["enabled"] = true;
        ocpp["version"] = v16 ? "1.6" : "2.0.1";
        ocpp["station_id"] = "sim-station-" + std::to_string(i);
        ocpp[v16 ? "ocpp16" : "ocpp20"]["server_url"] = "ws://127.0.0.1:" + std::to_string(station.cs.port()) + "/ocpp";
        for (auto& cp : config["charging_points"]) cp["auto_scenario"] = false;
        std::ofstream(station.dir / "config.json") << config.dump(2);
        fs::permissions(station.dir / "config.json", fs::perms(0600));
        fs::create_directory_symlink(fs::path(KESL_SOURCE_DIR) / "schemas", station.dir / "schemas");
    }
    for (auto& station : stations) {
        station->service = std::make_unique<ServiceProcess>(kBinary, station->dir.path(), std::vector<std::string>{},
                                                            station->dir.path());
    }
    const char* const statusMember = v16 ? "status" : "connectorStatus";
    const char* const connectorMember = v16 ? "connectorId" : "evseId";
    for (size_t i = 0; i < stations.size(); ++i) {
        SCOPED_TRACE("station " + std::to_string(i));
        peertest::NodePeer& cs = stations[i]->cs;
        auto callOf = [&](const std::string& method) {
            return [method](const rapidjson::Document& doc) { return peertest::text(doc, "method") == method; };
        };
        ASSERT_TRUE(cs.waitFor("call", callOf("BootNotification"), kPatience)) << stations[i]->service->out();
        for (int beat = 0; beat < kHeartbeats; ++beat) {
            ASSERT_TRUE(cs.waitFor("call", callOf("Heartbeat"), kPatience)) << stations[i]->service->out();
        }
        std::vector<std::string> told(4);
        while (Event status = cs.waitFor("call", callOf("StatusNotification"), std::chrono::milliseconds(0))) {
            const rapidjson::Value& params = (*status)["params"];
            const int connector = number(params, connectorMember);
            EXPECT_NE(peertest::text(params, statusMember), "Unavailable") << "connector " << connector;
            if (connector >= 1 && connector <= 3) told[connector] = peertest::text(params, statusMember);
        }
        for (int c = 1; c <= 3; ++c) EXPECT_EQ(told[c], "Available") << "connector " << c;
    }
    for (auto& station : stations) {
        station->service->signal(SIGTERM);
        EXPECT_EQ(station->service->wait(), 0);
        EXPECT_EQ(station->cs.count("strictValidationFailure"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, OcppStationsSideBySide,
                         ::testing::Values(Version{"Ocpp16", true}, Version{"Ocpp201", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// 2.0.1 as the 1.6 availability table: an Inoperative EVSE opens nothing (a scheduled change once
// its transaction ended, also over a reset that ends the process), and the commands right after a
// restart meet the transaction the last run left.
enum class Ocpp201AvailabilityCaseE {
    InoperativeOpensNothing,
    ScheduledOpensNothingOnceEnded,
    CommandsRightAfterARestart,
    ScheduledKeptOverAnImmediateReset,
    ScheduledKeptOverAnOnIdleReset,
};
struct Ocpp201AvailabilityCase {
    const char* name;
    Ocpp201AvailabilityCaseE kind;
};
void PrintTo(const Ocpp201AvailabilityCase& c, std::ostream* os) { *os << c.name; }

class Ocpp201Availability : public OcppSessions, public ::testing::WithParamInterface<Ocpp201AvailabilityCase> {
protected:
    std::string inoperative() {
        return csCall("ChangeAvailability", R"({"operationalStatus":"Inoperative","evse":{"id":1}})");
    }
    // A charging transaction on EVSE 1; its id (empty when none opened).
    std::string charging() {
        act("connect_vehicle");
        act("authorize");
        act("start_charging");
        Event start = started();
        return start ? transactionIdOf(start) : std::string();
    }
    void untilUnavailable() {
        std::string status;
        while ((status = nextStatus(1)) != "Unavailable") ASSERT_FALSE(status.empty()) << service->out();
    }
    // The binary again on the same folder; its BootNotification.
    Event restart() {
        service = std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
        base = httpBase(*service);
        return call("BootNotification");
    }
    // A car's charge on EVSE 1: no transaction, no energy.
    void opensNothing() {
        act("authorize");
        act("start_charging");
        EXPECT_FALSE(started(kNothing)) << service->out();
        EXPECT_TRUE(peertest::waitUntil([&] { return !delivers(); })) << service->out();
    }
};

TEST_P(Ocpp201Availability, DecidesTheSessionAsTheRecordHasIt) {
    using E = Ocpp201AvailabilityCaseE;
    const Ocpp201AvailabilityCase& c = GetParam();
    // After the restart the charge point takes its session back: the transaction goes on
    boot(false, c.kind == E::CommandsRightAfterARestart);
    switch (c.kind) {
        case E::InoperativeOpensNothing:
            ASSERT_EQ(inoperative(), "Accepted");
            EXPECT_EQ(nextStatus(1), "Unavailable");
            act("connect_vehicle");
            opensNothing();
            return;
        case E::ScheduledOpensNothingOnceEnded:
            ASSERT_FALSE(charging().empty()) << service->out();
            ASSERT_EQ(inoperative(), "Scheduled");
            act("stop_charging");
            EXPECT_EQ(stopReason(), "Local") << service->out();
            untilUnavailable();
            opensNothing();
            return;
        case E::CommandsRightAfterARestart: {
            const std::string id = charging();
            ASSERT_FALSE(id.empty()) << service->out();
            ASSERT_TRUE(peertest::waitUntil([&] { return delivers(); })) << service->out();
            service->signal(SIGKILL);
            ASSERT_EQ(service->wait(), 128 + SIGKILL);
            service = std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
            // As soon as the central system answered the boot: judged on the recovered record,
            // where the transaction goes on until its charge point is heard from. A charge point
            // heard from first (its car gone) has ended it with the power by then
            ASSERT_TRUE(call("BootNotification")) << service->out();
            const std::string start = remoteStart("CENTRAL-R");
            const std::string stop = csCall("RequestStopTransaction", R"({"transactionId":")" + id + R"("})");
            Event ended = call("TransactionEvent", [&](const rapidjson::Value& p) {
                return peertest::text(p, "eventType") == "Ended" &&
                       peertest::text(member(p, "transactionInfo"), "transactionId") == id;
            });
            ASSERT_TRUE(ended) << service->out();
            const std::string reason = peertest::text(member((*ended)["params"], "transactionInfo"), "stoppedReason");
            const std::string out = service->out();
            if (stop == "Accepted") {
                EXPECT_EQ(reason, "Remote") << out;
                EXPECT_EQ(start, "Rejected") << out;
                return;
            }
            EXPECT_EQ(stop, "Rejected") << out;
            EXPECT_EQ(reason, "PowerLoss") << out;
            // Each answer that found EVSE 1 free comes after the end. An end its charge point's
            // event brought is queued before the answers, which judge after it; the worker logs it
            // when it takes the event, which may be after them (either of its two lines)
            const size_t end = out.find("Transaction " + id + " on EVSE 1 was not resumed");
            if (end == std::string::npos) {
                EXPECT_TRUE(out.find("The session on connector 1 ended with the power") != std::string::npos ||
                            out.find("its session ended with the power (PowerLoss)") != std::string::npos)
                    << out;
                if (start != "Accepted") {
                    EXPECT_EQ(start, "Rejected") << out;
                }
                return;
            }
            EXPECT_LT(end, out.find("No open transaction " + id)) << out;
            if (start == "Accepted") {
                EXPECT_LT(end, out.find("Remote start authorized")) << out;
            } else {
                EXPECT_EQ(start, "Rejected") << out;
            }
            return;
        }
        case E::ScheduledKeptOverAnImmediateReset:
        case E::ScheduledKeptOverAnOnIdleReset: {
            const bool immediate = c.kind == E::ScheduledKeptOverAnImmediateReset;
            ASSERT_FALSE(charging().empty()) << service->out();
            ASSERT_EQ(inoperative(), "Scheduled");
            // OnIdle waits for the transaction's end
            ASSERT_EQ(csCall("Reset", immediate ? R"({"type":"Immediate"})" : R"({"type":"OnIdle"})"),
                      immediate ? "Accepted" : "Scheduled");
            if (!immediate) act("stop_charging");
            EXPECT_EQ(stopReason(), immediate ? "ImmediateReset" : "Local") << service->out();
            untilUnavailable();
            if (immediate) {
                // The machine would reboot: the power goes
                ASSERT_TRUE(service->waitForStdout("machine not rebooted")) << service->out();
                service->signal(SIGKILL);
                ASSERT_EQ(service->wait(), 128 + SIGKILL);
            } else {
                ASSERT_EQ(service->wait(), 0) << service->out();
            }
            Event booted = restart();
            ASSERT_TRUE(booted) << service->out();
            EXPECT_EQ(peertest::text((*booted)["params"], "reason"), "RemoteReset");
            EXPECT_EQ(nextStatus(1), "Unavailable") << service->out();
            act("connect_vehicle");
            opensNothing();
            EXPECT_FALSE(call("StatusNotification", [](const rapidjson::Value& p) {
                return number(p, "evseId") == 1 && peertest::text(p, "connectorStatus") != "Unavailable";
            }, std::chrono::milliseconds(0))) << service->out();
            return;
        }
    }
    FAIL() << "not an availability case";
}

const Ocpp201AvailabilityCase kOcpp201AvailabilityCases[] = {
    {"InoperativeOpensNothing", Ocpp201AvailabilityCaseE::InoperativeOpensNothing},
    {"ScheduledOpensNothingOnceEnded", Ocpp201AvailabilityCaseE::ScheduledOpensNothingOnceEnded},
    {"CommandsRightAfterARestart", Ocpp201AvailabilityCaseE::CommandsRightAfterARestart},
    {"ScheduledKeptOverAnImmediateReset", Ocpp201AvailabilityCaseE::ScheduledKeptOverAnImmediateReset},
    {"ScheduledKeptOverAnOnIdleReset", Ocpp201AvailabilityCaseE::ScheduledKeptOverAnOnIdleReset},
};

INSTANTIATE_TEST_SUITE_P(Cases, Ocpp201Availability, ::testing::ValuesIn(kOcpp201AvailabilityCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
