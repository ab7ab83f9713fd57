// The OCPP 2.0.1 service with the real stack, charge-point manager, simulated charge points and
// database against the strict ocpp-rpc central system: registration, statuses, transactions
// through the durable queue, remote start and stop, fixed answers and resets.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kesl/ocpp/session_input_codec.h"
#include "kesl/ocpp/session_journal.h"
#include "kesl/protocol/protocol_service.h"
#include "kesl/service/process_stop.h"
#include "ocpp201_service_support.h"
#include "support/logged_inputs.h"
#include "support/worker_gate.h"
#include "zyl/command.h"
#include "zyl/fs.h"
#include "zyl/thread.h"

using namespace ocpp201test;
using kesl::SessionJournal;
using kesl::protocol::IProtocolService;

namespace {

class Ocpp201Service : public Ocpp201Station {
protected:
    void SetUp() override {
        Ocpp201Station::SetUp();
        a = addChargePoint();
        b = addChargePoint();
        ea = static_cast<int>(manager().connectorIdOf(a));
        eb = static_cast<int>(manager().connectorIdOf(b));
        ASSERT_NE(ea, 0);
        ASSERT_NE(eb, 0);
    }

    // The service's UTC clock, ms.
    int64_t utcMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clocks.system().time_since_epoch()).count();
    }
    // A card session on a charge point up to its Started event; the transaction id.
    std::string chargeWithCard(InternalId id, int evse, const char* card) {
        act(id, SimActionKindE::Authorize, card);
        act(id, SimActionKindE::ConnectVehicle);
        act(id, SimActionKindE::StartCharging);
        auto started = event("Started", evse);
        EXPECT_TRUE(started) << "no Started on EVSE " << evse;
        if (!started) return std::string();
        const rapidjson::Value& p = (*started)["params"];
        EXPECT_EQ(text(member(p, "idToken"), "idToken"), card);
        EXPECT_EQ(number(p, "seqNo"), 0);
        return text(member(p, "transactionInfo"), "transactionId");
    }
    // The Ended event of the transaction: "<stoppedReason>/<triggerReason>".
    std::string ended(const std::string& transactionId) {
        auto end = call("TransactionEvent", [&](const rapidjson::Value& p) {
            return text(p, "eventType") == "Ended" && text(member(p, "transactionInfo"), "transactionId") == transactionId;
        });
        if (!end) return "no Ended";
        const rapidjson::Value& p = (*end)["params"];
        return text(member(p, "transactionInfo"), "stoppedReason") + "/" + text(p, "triggerReason");
    }
    // Returns after the worker ran at least one whole turn since the call.
    void wholeTurn() {
        for (int i = 0; i < 2; ++i) {
            const size_t before = log.count("Heartbeat sent");
            clocks.advance(std::chrono::seconds(301));
            ASSERT_TRUE(peertest::waitUntil([&] { return log.count("Heartbeat sent") > before; }));
        }
    }
    bool authorized(InternalId id) { return status(id).authorized.value(); }
    // Charge point a's own register stands at `wh`, which its statuses tell.
    void registerAt(float wh) {
        SimulatorManager& simulator = SimulatorManager::instance();
        {
            zyl::LockGuard<zyl::Mutex> lock(simulator.mutex);
            simulator.cps.at(a).overallEnergyWh = wh;
        }
        simulator.tickAll();
    }
    // The Energy.Active.Import.Register of an event's first meter value (NaN: none).
    static double energyOf(const peertest::NodePeer::Event& event) {
        double reading = NAN;
        if (!event) return reading;
        for (const auto& sample : member(member((*event)["params"], "meterValue")[0], "sampledValue").GetArray()) {
            if (text(sample, "measurand") == "Energy.Active.Import.Register") reading = sample["value"].GetDouble();
        }
        return reading;
    }
    using Ocpp201Station::status;
    static kesl::cp::general::GeneralStatus status(InternalId id) { return SimulatedStation::status(id); }

    InternalId a;
    InternalId b;
    int ea = 0;
    int eb = 0;
};

struct BootCase {
    const char* name;
    const char* status;
    ProtocolConnectionStatusE held;
};

class Ocpp201Boot : public Ocpp201Service, public ::testing::WithParamInterface<BootCase> {};

TEST_P(Ocpp201Boot, HoldsEveryOtherCallUntilAcceptedAndAsksAgainAfterTheInterval) {
    reply("BootNotification", std::string(R"("result":{"currentTime":"2024-01-01T00:00:00Z","interval":60,"status":")") +
                                  GetParam().status + R"("})");
    startService(-1);
    ASSERT_TRUE(call("BootNotification"));
    ASSERT_TRUE(peertest::waitUntil([&] { return service.connectionStatus() == GetParam().held; }));
    EXPECT_EQ(service.authorizeIdTag(zyl::String("CARD"), IProtocolService::IdTokenTypeE::ISO14443),
              IProtocolService::AUTH_NOT_CONNECTED);
    EXPECT_TRUE(none("StatusNotification"));
    EXPECT_TRUE(none("BootNotification")) << "asked again before the interval";
    reply("BootNotification", R"("result":{"currentTime":"2024-01-01T00:00:00Z","interval":90,"status":"Accepted"})");
    clocks.advance(std::chrono::seconds(61));
    ASSERT_TRUE(call("BootNotification"));
    EXPECT_TRUE(status(ea, "Available"));
    EXPECT_TRUE(status(eb, "Available"));
    ASSERT_TRUE(peertest::waitUntil([&] { return service.connectionStatus() == ProtocolConnectionStatusE::Connected; }));
    EXPECT_EQ(service.authorizeIdTag(zyl::String("CARD"), IProtocolService::IdTokenTypeE::ISO15693),
              IProtocolService::AUTH_ACCEPTED);
    auto authorize = call("Authorize");
    ASSERT_TRUE(authorize);
    EXPECT_EQ(text(member((*authorize)["params"], "idToken"), "type"), "ISO15693");
    EXPECT_TRUE(none("Heartbeat"));
    clocks.advance(std::chrono::seconds(91));
    EXPECT_TRUE(call("Heartbeat")) << "at the accepted interval";
}

INSTANTIATE_TEST_SUITE_P(Answers, Ocpp201Boot,
                         ::testing::Values(BootCase{"Pending", "Pending", ProtocolConnectionStatusE::Connecting},
                                           BootCase{"Rejected", "Rejected", ProtocolConnectionStatusE::Rejected}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ocpp201Service, RegistersOnceTheLinkComesUpLate) {
    ack(R"("cmd":"refuse","on":true)");
    startService(-1);
    ASSERT_TRUE(cs.waitFor("auth"));
    ASSERT_TRUE(cs.waitFor("auth")) << "the stack tries again";
    EXPECT_NE(service.connectionStatus(), ProtocolConnectionStatusE::Connected);
    ack(R"("cmd":"refuse","on":false)");
    ASSERT_TRUE(cs.waitFor("connected"));
    ASSERT_TRUE(call("BootNotification"));
    EXPECT_TRUE(status(ea));
    EXPECT_TRUE(none("BootNotification")) << "registered once";
}

TEST_F(Ocpp201Service, AFailedStatusNotificationIsSentAgain) {
    reply("StatusNotification", R"("error":{"code":"InternalError","message":"busy"})");
    startService(-1);
    ASSERT_TRUE(call("BootNotification"));
    ASSERT_TRUE(call("StatusNotification"));
    ASSERT_TRUE(log.waitFor("StatusNotification call failed: InternalError - busy", 20000));
    reply("StatusNotification", R"("result":{})");
    clocks.advance(std::chrono::seconds(6));
    EXPECT_TRUE(status(ea, "Available")) << "not sent again";
    EXPECT_TRUE(status(eb, "Available"));
    // Once told, the same status is not sent again; a new link sends every status again
    act(a, SimActionKindE::ConnectVehicle);
    ASSERT_TRUE(status(ea, "Occupied"));
    ack(R"("cmd":"close","code":1000)");
    ASSERT_TRUE(peertest::waitUntil([&] { return cs.count("connected") == 2; }));
    EXPECT_TRUE(status(ea, "Occupied"));
    EXPECT_TRUE(status(eb, "Available"));
}

TEST_F(Ocpp201Service, AChargePointThatGoesQuietOrComesBackWithoutAnEventIsReported) {
    startService(2);
    // Its status posts alone say so; no charge-point event comes with them
    kesl::cp::general::GeneralStatus posted = status(a);
    for (const auto& step : {std::make_pair(kesl::cp::common::ConnectionStateE::offline, "Unavailable"),
                             std::make_pair(kesl::cp::common::ConnectionStateE::online, "Available")}) {
        posted.connection_state.set(step.first);
        manager().updateCPStatus(a, posted);
        clocks.advance(std::chrono::seconds(6));
        EXPECT_TRUE(status(ea, step.second)) << step.second;
    }
    EXPECT_TRUE(none("StatusNotification")) << "the other EVSE is unchanged";
}

TEST_F(Ocpp201Service, TwoCardsOnTwoEvsesInterleavedEachBilledToItsOwnTransaction) {
    startService(2);
    act(a, SimActionKindE::Authorize, "CARD-A");
    act(a, SimActionKindE::ConnectVehicle);
    act(b, SimActionKindE::Authorize, "CARD-B");
    act(b, SimActionKindE::ConnectVehicle);
    act(b, SimActionKindE::StartCharging);
    act(a, SimActionKindE::StartCharging);
    auto startedB = event("Started", eb);
    auto startedA = event("Started", ea);
    ASSERT_TRUE(startedA && startedB);
    EXPECT_EQ(text(member((*startedA)["params"], "idToken"), "idToken"), "CARD-A");
    EXPECT_EQ(text(member((*startedB)["params"], "idToken"), "idToken"), "CARD-B");
    const std::string ta = text(member((*startedA)["params"], "transactionInfo"), "transactionId");
    const std::string tb = text(member((*startedB)["params"], "transactionInfo"), "transactionId");
    EXPECT_NE(ta, tb);
    EXPECT_EQ(ta.substr(ta.find('-')), "-" + std::to_string(ea));
    act(a, SimActionKindE::StopCharging);
    EXPECT_EQ(ended(ta), "Local/StopAuthorized");
    act(b, SimActionKindE::StopCharging);
    EXPECT_EQ(ended(tb), "Local/StopAuthorized");
    // Each session's report row carries its own transaction id
    for (const std::string& id : {ta, tb}) {
        EXPECT_TRUE(peertest::waitUntil([&] {
            return dbtest::sqliteTool(m_dir / "database", "SELECT COUNT(*) FROM charging_reports WHERE transaction_id = '" +
                                                              id + "';") == "1";
        })) << id;
    }
}

TEST_F(Ocpp201Service, UnplugMidTransactionEndsIt) {
    startService(2);
    const std::string id = chargeWithCard(a, ea, "CARD-U");
    act(a, SimActionKindE::DisconnectVehicle);
    EXPECT_EQ(ended(id), "EVDisconnected/EVDeparted");
    EXPECT_TRUE(status(ea, "Available"));
}

TEST_F(Ocpp201Service, EventsMadeWhileTheLinkIsDownFollowInOrderMarkedOffline) {
    startService(2);
    const std::string id = chargeWithCard(a, ea, "CARD-O");
    ack(R"("cmd":"refuse","on":true)");
    ack(R"("cmd":"close","code":1000)");
    ASSERT_TRUE(peertest::waitUntil([&] { return service.connectionStatus() == ProtocolConnectionStatusE::Disconnected; }));
    clocks.advance(std::chrono::seconds(6));  // a periodic reading
    act(a, SimActionKindE::StopCharging);
    ASSERT_TRUE(log.waitFor("Local stop on EVSE " + std::to_string(ea), 20000));
    ack(R"("cmd":"refuse","on":false)");
    // The events after Started, in order, numbers contiguous; those made offline say so
    int expected = 1;
    bool sawOffline = false;
    for (;;) {
        auto next = call("TransactionEvent");
        ASSERT_TRUE(next) << "event " << expected;
        const rapidjson::Value& p = (*next)["params"];
        EXPECT_EQ(number(p, "seqNo"), expected);
        const bool offline = p.HasMember("offline") && p["offline"].IsBool() && p["offline"].GetBool();
        sawOffline = sawOffline || offline;
        ++expected;
        if (text(p, "eventType") == "Ended") {
            EXPECT_TRUE(offline);
            EXPECT_EQ(text(member(p, "transactionInfo"), "transactionId"), id);
            break;
        }
    }
    EXPECT_TRUE(sawOffline);
}

TEST_F(Ocpp201Service, ARefusedEventIsTriedAFewTimesThenDroppedAndTheQueueMovesOn) {
    startService(2);
    reply("TransactionEvent", R"("error":{"code":"InternalError","message":"no"})");
    const std::string id = chargeWithCard(a, ea, "CARD-E");
    // Sent again once each retry interval passed: TransactionMessageAttempts + 1 sends in all
    for (int send = 2; send <= 4; ++send) {
        clocks.advance(std::chrono::seconds(5));
        ASSERT_TRUE(event("Started", ea)) << "send " << send;
    }
    ASSERT_TRUE(log.waitFor("TransactionEvent 0 of transaction " + id + " refused 4 times", 20000));
    reply("TransactionEvent", R"("result":{})");
    act(a, SimActionKindE::StopCharging);
    EXPECT_EQ(ended(id), "Local/StopAuthorized");
}

struct LinkCase {
    const char* name;
    // How the central system takes the first send of the Started event
    const char* firstSend;
    bool sentAgain;
    // Wide enough for the loss to be seen while the send waits
    int callTimeoutMs;
};

class Ocpp201EventLink : public Ocpp201Service, public ::testing::WithParamInterface<LinkCase> {};

// With no attempt beyond the first: a Started event whose link was lost during its send goes out
// again first once the link is back, the transaction's later events behind it in order; one that
// timed out on a live link is given up and the later events follow.
TEST_P(Ocpp201EventLink, AnEventLostWithItsLinkIsSentAgainFirstATimeoutGivesItUp) {
    nlohmann::json ocpp = ocppObject();
    ocpp["transaction_message_attempts"] = 0;
    ocpp["call_request_timeout_ms"] = GetParam().callTimeoutMs;
    startService(2, ocpp);
    reply("TransactionEvent", GetParam().firstSend);
    const std::string id = chargeWithCard(a, ea, "CARD-L");
    act(a, SimActionKindE::StopCharging);
    ASSERT_TRUE(log.waitFor("Local stop on EVSE " + std::to_string(ea), 20000));
    if (!GetParam().sentAgain) {
        ASSERT_TRUE(log.waitFor("TransactionEvent Started 0 of transaction " + id, 20000));
        EXPECT_EQ(cs.count("connected"), 1);
        reply("TransactionEvent", R"("result":{})");
    }
    for (int seqNo = GetParam().sentAgain ? 0 : 1;; ++seqNo) {
        auto next = call("TransactionEvent");
        ASSERT_TRUE(next) << "seqNo " << seqNo;
        const rapidjson::Value& p = (*next)["params"];
        ASSERT_EQ(number(p, "seqNo"), seqNo);
        EXPECT_EQ(text(member(p, "transactionInfo"), "transactionId"), id);
        if (seqNo == 0) {
            EXPECT_EQ(text(p, "eventType"), "Started");
            EXPECT_EQ(cs.count("connected"), 2) << "sent again on the new link";
        }
        if (text(p, "eventType") == "Ended") break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    FirstSends, Ocpp201EventLink,
    ::testing::Values(LinkCase{"LinkLost", R"("close":true)", true, 6000},
                      LinkCase{"NeverAnswered", R"("none":true)", false, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnansweredCase {
    const char* name;
    int callTimeoutMs;
};

class Ocpp201UnansweredEvent : public Ocpp201Service, public ::testing::WithParamInterface<UnansweredCase> {};

// EVSE 1's Started event is never answered: EVSE 2's car, card and charge are decided at once all
// the same, however long the call waits for its answer. Their events follow it on the link, one call
// at a time. The worker's own record tells how long each of EVSE 2's inputs waited for it.
TEST_P(Ocpp201UnansweredEvent, HoldsNoOtherEvse) {
    // Shared with the hook, which the worker calls until the fixture stops the service
    struct Waits {
        std::mutex lock;
        std::vector<kesl::Ocpp201Service::InputWait> taken;
    };
    const auto waits = std::make_shared<Waits>();
    service.setInputTaken([waits](const kesl::Ocpp201Service::InputWait& wait) {
        std::lock_guard<std::mutex> held(waits->lock);
        waits->taken.push_back(wait);
    });
    nlohmann::json ocpp = ocppObject();
    ocpp["call_request_timeout_ms"] = GetParam().callTimeoutMs;
    startService(2, ocpp);
    reply("TransactionEvent", R"("none":true)");
    ASSERT_FALSE(chargeWithCard(a, ea, "K1").empty());
    act(b, SimActionKindE::Authorize, "K2");
    act(b, SimActionKindE::ConnectVehicle);
    act(b, SimActionKindE::StartCharging);
    ASSERT_TRUE(log.waitFor("on EVSE " + std::to_string(eb) + ", idTag", 10000)) << "EVSE 2's charge was not decided";
    ASSERT_TRUE(service.waitInputsTaken(std::chrono::seconds(10)));
    EXPECT_TRUE(none("TransactionEvent")) << "a second call while the first is out";
    int taken = 0;
    {
        std::lock_guard<std::mutex> held(waits->lock);
        for (const kesl::Ocpp201Service::InputWait& wait : waits->taken) {
            if (wait.evseId != eb || wait.callEnd) continue;
            ++taken;
            EXPECT_TRUE(wait.callOutstanding) << "taken once the call had ended";
            EXPECT_LT(wait.waited, std::chrono::seconds(1)) << "an input of EVSE 2 waited for the worker";
        }
    }
    EXPECT_GE(taken, 3) << "the car, the card and the charge";
    // The link goes, so that the stop does not wait for the answer
    ack(R"("cmd":"refuse","on":true)");
    ack(R"("cmd":"close","code":1000)");
    ASSERT_TRUE(peertest::waitUntil([&] { return service.connectionStatus() == ProtocolConnectionStatusE::Disconnected; }));
}

INSTANTIATE_TEST_SUITE_P(CallTimeouts, Ocpp201UnansweredEvent,
                         ::testing::Values(UnansweredCase{"ThirtySeconds", 30000}, UnansweredCase{"SixtySeconds", 60000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ocpp201Service, ATokenRefusedInTheAnswerToStartedEndsTheSessionAndRejectsTheCard) {
    startService(2);
    reply("TransactionEvent", R"("result":{"idTokenInfo":{"status":"Invalid"}})");
    const std::string id = chargeWithCard(a, ea, "CARD-BAD");
    EXPECT_EQ(ended(id), "DeAuthorized/Deauthorized");
    ASSERT_TRUE(peertest::waitUntil([&] {
        for (const std::string& line : websocket.take()) {
            if (line == "rejected CARD-BAD server_rejected") return true;
        }
        return false;
    }));
    EXPECT_FALSE(authorized(a));
    EXPECT_FALSE(status(a).charging.value());
}

TEST_F(Ocpp201Service, AReadingThatIsNotANumberIsLeftOutOfItsEvent) {
    startService(2);
    chargeWithCard(a, ea, "CARD-N");
    setStatus(a, [](kesl::cp::general::GeneralStatus& s) {
        s.voltage_l1.set(std::nanf(""));
        s.overall_energy.set(1234.0f);
    });
    clocks.advance(std::chrono::seconds(6));
    auto update = call("TransactionEvent", [&](const rapidjson::Value& p) {
        const rapidjson::Value& values = member(p, "meterValue");
        return text(p, "eventType") == "Updated" && values.IsArray() && values.Size() == 1 &&
               member(values[0], "sampledValue").Size() < 8;
    });
    ASSERT_TRUE(update) << "no periodic reading without the broken one";
    const rapidjson::Value& samples = member(member((*update)["params"], "meterValue")[0], "sampledValue");
    ASSERT_EQ(samples.Size(), 7u) << "the other seven readings";
    for (const auto& sample : samples.GetArray()) {
        EXPECT_FALSE(text(sample, "measurand") == "Voltage" && text(sample, "phase") == "L1");
    }
}

struct TimeoutCase {
    const char* name;
    bool vehicle;
    AuthorizedByE by = AuthorizedByE::ocpp;  // the source of the authorisation
    const char* token = "CARD-T";
    const char* rejected = "CARD-T";  // as the rejection names it (a free session names no card)
    const char* remoteStart = nullptr;  // a remote start that supersedes the card, its idToken
};

class Ocpp201AuthTimeout : public Ocpp201Service, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(Ocpp201AuthTimeout, ACardWithoutAVehicleIsWithdrawnAfterThirtySecondsOnlyOnItsChargePoint) {
    startService(2);
    const std::string other = chargeWithCard(b, eb, "CARD-B");
    act(a, SimActionKindE::Authorize, GetParam().token, GetParam().by);
    if (GetParam().vehicle) act(a, SimActionKindE::ConnectVehicle);
    ASSERT_TRUE(status(ea, "Occupied"));
    if (GetParam().remoteStart != nullptr) {
        ASSERT_EQ(csCall("RequestStartTransaction", std::string(R"({"idToken":{"idToken":")") + GetParam().remoteStart +
                                                        R"(","type":"Central"},"remoteStartId":7})"),
                  "Accepted");
    }
    clocks.advance(std::chrono::seconds(31));
    wholeTurn();
    EXPECT_EQ(authorized(a), GetParam().vehicle);
    bool rejected = false;
    const std::string expected = std::string("rejected ") + GetParam().rejected + " timeout";
    for (const std::string& line : websocket.take()) rejected = rejected || line == expected;
    EXPECT_EQ(rejected, !GetParam().vehicle);
    EXPECT_TRUE(authorized(b)) << "the time-out touched another charge point";
    if (!GetParam().vehicle) {
        EXPECT_TRUE(status(ea, "Available"));
        // The car that comes after draws nothing under the withdrawn authorisation
        act(a, SimActionKindE::ConnectVehicle);
        act(a, SimActionKindE::StartCharging);
        EXPECT_FALSE(status(a).charging.value());
    }
}

INSTANTIATE_TEST_SUITE_P(Vehicles, Ocpp201AuthTimeout,
                         ::testing::Values(TimeoutCase{"NoVehicle", false}, TimeoutCase{"VehicleThere", true},
                                           TimeoutCase{"NoVehicleCard", false, AuthorizedByE::rfid},
                                           TimeoutCase{"NoVehicleFreeSession", false, AuthorizedByE::auto_, "auto", ""},
                                           TimeoutCase{"NoVehicleCardARemoteStartSuperseded", false, AuthorizedByE::rfid,
                                                       "CARD-T", "REMOTE", "REMOTE"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ocpp201Service, RemoteStopEndsOnlyTheNamedTransaction) {
    startService(2);
    const std::string ta = chargeWithCard(a, ea, "CARD-1");
    const std::string tb = chargeWithCard(b, eb, "CARD-2");
    EXPECT_EQ(csCall("RequestStopTransaction", R"({"transactionId":"no-such-id"})"), "Rejected");
    EXPECT_EQ(csCall("RequestStopTransaction", R"({"transactionId":")" + tb + R"("})"), "Accepted");
    EXPECT_EQ(ended(tb), "Remote/RemoteStop");
    EXPECT_FALSE(authorized(b));
    EXPECT_TRUE(authorized(a)) << "another customer's session stopped";
    EXPECT_TRUE(status(a).charging.value());
}

TEST_F(Ocpp201Service, RemoteStartAuthorisesTheNamedEvseAndItsSessionStartsATransaction) {
    startService(2);
    EXPECT_EQ(csCall("RequestStartTransaction", R"({"idToken":{"idToken":"REMOTE","type":"Central"},"remoteStartId":1,"evseId":9})"),
              "Rejected");
    EXPECT_EQ(csCall("RequestStartTransaction",
                     R"({"idToken":{"idToken":"REMOTE","type":"Central"},"remoteStartId":2,"evseId":)" + std::to_string(eb) + "}"),
              "Accepted");
    act(b, SimActionKindE::ConnectVehicle);
    // The charge point charges once the worker's authorisation reached it (it ignores a charge
    // begun before)
    ASSERT_TRUE(peertest::waitUntil([&] {
        SimulatorManager& simulator = SimulatorManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(simulator.mutex);
        const auto point = simulator.cps.find(b);
        return point != simulator.cps.end() && point->second.authorized;
    }));
    act(b, SimActionKindE::StartCharging);
    auto started = event("Started", eb);
    ASSERT_TRUE(started);
    EXPECT_EQ(text(member((*started)["params"], "idToken"), "idToken"), "REMOTE");
    EXPECT_FALSE(authorized(a));
}

TEST_F(Ocpp201Service, RequestsTheStationCannotServeAreRefused) {
    startService(2);
    struct Case {
        const char* action;
        const char* params;
        const char* status;
    };
    const Case cases[] = {
        {"SetChargingProfile",
         R"({"evseId":0,"chargingProfile":{"id":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":[{"id":1,"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":6}]}]}})",
         "Rejected"},
        {"SetDisplayMessage",
         R"({"message":{"id":1,"priority":"NormalCycle","message":{"format":"UTF8","content":"hi"}}})", "Rejected"},
        {"SetNetworkProfile",
         R"({"configurationSlot":1,"connectionData":{"ocppVersion":"OCPP20","ocppTransport":"JSON","ocppCsmsUrl":"wss://x","messageTimeout":30,"securityProfile":1,"ocppInterface":"Wired0"}})",
         "Rejected"},
        {"CustomerInformation", R"({"requestId":1,"report":true,"clear":false})", "Rejected"},
        {"UpdateFirmware", R"({"requestId":1,"firmware":{"location":"https://x/f","retrieveDateTime":"2024-01-01T00:00:00Z"}})",
         "Rejected"},
        {"SetMonitoringLevel", R"({"severity":5})", "Rejected"},
        {"SetMonitoringBase", R"({"monitoringBase":"All"})", "NotSupported"},
        {"UnlockConnector", R"({"evseId":1,"connectorId":1})", "UnlockFailed"},
        {"ClearChargingProfile", R"({})", "Unknown"},
        {"ClearDisplayMessage", R"({"id":1})", "Unknown"},
        {"SendLocalList", R"({"versionNumber":1,"updateType":"Full"})", "Failed"},
        {"DataTransfer", R"({"vendorId":"com.example"})", "UnknownVendorId"},
        {"TriggerMessage", R"({"requestedMessage":"Heartbeat"})", "NotImplemented"},
        {"ReserveNow", R"({"id":1,"expiryDateTime":"2030-01-01T00:00:00Z","idToken":{"idToken":"X","type":"Central"}})",
         "Rejected"},
        {"Reset", R"({"type":"Immediate","evseId":1})", "Rejected"},
    };
    for (const Case& c : cases) EXPECT_EQ(csCall(c.action, c.params), c.status) << c.action;
    auto monitoring = csAnswer(
        "SetVariableMonitoring",
        R"({"setMonitoringData":[{"value":1,"type":"Delta","severity":3,"component":{"name":"EVSE"},"variable":{"name":"Power"}}]})");
    ASSERT_TRUE(monitoring);
    EXPECT_EQ(text(member((*monitoring)["result"], "setMonitoringResult")[0], "status"), "Rejected");
    auto clear = csAnswer("ClearVariableMonitoring", R"({"id":[5,9]})");
    ASSERT_TRUE(clear);
    const rapidjson::Value& results = member((*clear)["result"], "clearMonitoringResult");
    ASSERT_EQ(results.Size(), 2u);
    EXPECT_EQ(text(results[1], "status"), "NotFound");
    EXPECT_EQ(number(results[1], "id"), 9);
}

// Each EVSE's charging report rows of the transaction: "<token>" per row, in order.
std::string reportTokens(const std::filesystem::path& db, const std::string& transactionId) {
    return dbtest::sqliteTool(db, "SELECT group_concat(token, ',') FROM charging_reports WHERE transaction_id = '" +
                                      transactionId + "';");
}

TEST_F(Ocpp201Service, NothingOpensOnAnInoperativeEvseAndAScheduledChangeTakesEffectWhenTheTransactionEnds) {
    startService(2);
    const auto availability = [&](int evse, const char* state) {
        return csCall("ChangeAvailability",
                      std::string(R"({"operationalStatus":")") + state + R"(","evse":{"id":)" + std::to_string(evse) + "}}");
    };
    const auto noStart = [&](int evse) {
        return !call("TransactionEvent", [&](const rapidjson::Value& p) {
            return text(p, "eventType") == "Started" && number(member(p, "evse"), "id") == evse;
        }, std::chrono::milliseconds(1500));
    };
    // Inoperative with a car plugged in: a card's charge opens nothing and ends
    act(a, SimActionKindE::ConnectVehicle);
    EXPECT_EQ(availability(ea, "Inoperative"), "Accepted");
    EXPECT_TRUE(status(ea, "Unavailable"));
    act(a, SimActionKindE::Authorize, "K1");
    act(a, SimActionKindE::StartCharging);
    EXPECT_TRUE(noStart(ea)) << "a transaction opened on an Inoperative EVSE";
    EXPECT_TRUE(peertest::waitUntil([&] { return !status(a).charging.value() && !authorized(a); }))
        << "energy flows without a transaction";
    EXPECT_EQ(availability(ea, "Operative"), "Accepted");
    act(a, SimActionKindE::Authorize, "K2");
    act(a, SimActionKindE::StartCharging);
    auto started = event("Started", ea);
    ASSERT_TRUE(started) << "Operative again, the EVSE opens transactions";
    const std::string id = text(member((*started)["params"], "transactionInfo"), "transactionId");
    // Inoperative during a transaction: Scheduled, in force once it ends, for the next card too
    EXPECT_EQ(availability(ea, "Inoperative"), "Scheduled");
    EXPECT_EQ(availability(eb, "Inoperative"), "Accepted") << "another EVSE's transaction counted";
    act(a, SimActionKindE::StopCharging);
    EXPECT_EQ(ended(id), "Local/StopAuthorized");
    EXPECT_TRUE(status(ea, "Unavailable"));
    act(a, SimActionKindE::Authorize, "K3");
    act(a, SimActionKindE::StartCharging);
    EXPECT_TRUE(noStart(ea)) << "the scheduled change was lost with the transaction's end";
}

struct KeptAvailabilityCase {
    const char* name;
    bool duringTransaction;  // the change comes while a transaction runs (Scheduled)
};

class Ocpp201KeptAvailability : public Ocpp201Service, public ::testing::WithParamInterface<KeptAvailabilityCase> {};

TEST_P(Ocpp201KeptAvailability, AnInoperativeChangeHoldsAcrossARestart) {
    startService(2);
    std::string id;
    if (GetParam().duringTransaction) id = chargeWithCard(a, ea, "K1");
    EXPECT_EQ(csCall("ChangeAvailability", R"({"operationalStatus":"Inoperative","evse":{"id":)" + std::to_string(ea) + "}}"),
              GetParam().duringTransaction ? "Scheduled" : "Accepted");
    if (!GetParam().duringTransaction) {
        ASSERT_TRUE(status(ea, "Unavailable"));
    }
    // Gone without a word: the charge goes on, the service comes back from what it kept
    service.destroy();
    startService(-1);
    ASSERT_TRUE(call("BootNotification"));
    if (GetParam().duringTransaction) {
        act(a, SimActionKindE::StopCharging);
        EXPECT_EQ(ended(id), "Local/StopAuthorized");
    }
    EXPECT_TRUE(status(ea, "Unavailable"));
    act(a, SimActionKindE::Authorize, "K2");
    if (!GetParam().duringTransaction) act(a, SimActionKindE::ConnectVehicle);
    act(a, SimActionKindE::StartCharging);
    EXPECT_FALSE(call("TransactionEvent", [&](const rapidjson::Value& p) { return text(p, "eventType") == "Started"; },
                      std::chrono::milliseconds(1500)))
        << "the restart forgot the Inoperative EVSE";
}

INSTANTIATE_TEST_SUITE_P(Changes, Ocpp201KeptAvailability,
                         ::testing::Values(KeptAvailabilityCase{"Accepted", false}, KeptAvailabilityCase{"Scheduled", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ocpp201Service, ASessionTellsTheTokenItWasAuthorisedWithAndNoneForASourceWithoutOne) {
    startService(2);
    struct Case {
        const char* token;
        AuthorizedByE by;
        const char* idToken;
        const char* type;
    };
    const Case cases[] = {
        {"CARD-1", AuthorizedByE::rfid, "CARD-1", "ISO14443"},
        {"auto", AuthorizedByE::auto_, "", "NoAuthorization"},  // free charging: its source's name is no card
        {"M-7", AuthorizedByE::modbus, "M-7", "Local"},
    };
    for (const Case& c : cases) {
        act(a, SimActionKindE::Authorize, c.token, c.by);
        act(a, SimActionKindE::ConnectVehicle);
        act(a, SimActionKindE::StartCharging);
        auto started = event("Started", ea);
        ASSERT_TRUE(started) << c.token;
        const rapidjson::Value& token = member((*started)["params"], "idToken");
        EXPECT_EQ(text(token, "idToken"), c.idToken) << c.token;
        EXPECT_EQ(text(token, "type"), c.type) << c.token;
        const std::string id = text(member((*started)["params"], "transactionInfo"), "transactionId");
        act(a, SimActionKindE::DisconnectVehicle);
        EXPECT_EQ(ended(id), "EVDisconnected/EVDeparted") << c.token;
    }
}

TEST_F(Ocpp201Service, ATransactionThatEndsAsItStartsHasItsIdOnItsReport) {
    startService(2);
    for (int round = 0; round < 5; ++round) {
        // The worker takes the four events together, the charge already over
        act(b, SimActionKindE::ConnectVehicle);
        act(b, SimActionKindE::Authorize, "K-FAST");
        act(b, SimActionKindE::StartCharging);
        act(b, SimActionKindE::DisconnectVehicle);
        auto started = event("Started", eb);
        ASSERT_TRUE(started) << "round " << round;
        const std::string id = text(member((*started)["params"], "transactionInfo"), "transactionId");
        EXPECT_EQ(ended(id), "EVDisconnected/EVDeparted");
        EXPECT_TRUE(peertest::waitUntil([&] { return reportTokens(m_dir / "database", id) == "K-FAST"; }))
            << "round " << round << ": " << reportTokens(m_dir / "database", id);
    }
}

TEST_F(Ocpp201Service, AnotherCardDuringAChargeEndsTheFirstCardsTransactionAndOpensItsOwn) {
    startService(2);
    const std::string first = chargeWithCard(a, ea, "K1");
    act(a, SimActionKindE::Authorize, "K2");
    EXPECT_EQ(ended(first), "Local/StopAuthorized");
    // The energy flows on under the second card: its transaction opens at once
    auto second = event("Started", ea);
    ASSERT_TRUE(second);
    EXPECT_EQ(text(member((*second)["params"], "idToken"), "idToken"), "K2");
    const std::string id = text(member((*second)["params"], "transactionInfo"), "transactionId");
    act(a, SimActionKindE::StartCharging);
    act(a, SimActionKindE::StopCharging);
    EXPECT_EQ(ended(id), "Local/StopAuthorized");
    EXPECT_TRUE(peertest::waitUntil([&] { return reportTokens(m_dir / "database", first) == "K1"; }))
        << reportTokens(m_dir / "database", first);
    EXPECT_TRUE(peertest::waitUntil([&] { return reportTokens(m_dir / "database", id) == "K2"; }))
        << reportTokens(m_dir / "database", id);
}

class Ocpp201LateWorker : public Ocpp201Service {
protected:
    void SetUp() override {
        Ocpp201Service::SetUp();
        service.setBeforeTurn([this] { gate.pass(); });
    }
    void TearDown() override {
        gate.open();
        Ocpp201Service::TearDown();
    }
    // The transaction's report rows: "<token>|<stop reason>" each.
    std::string reports(const std::string& transactionId) {
        return dbtest::sqliteTool(m_dir / "database",
                                  "SELECT group_concat(token || '|' || stop_reason, ',') FROM charging_reports "
                                  "WHERE transaction_id = '" + transactionId + "';");
    }
    // The next Started event on the EVSE, of `card`: its transaction id.
    std::string started(int evse, const char* card) {
        auto event = this->event("Started", evse);
        EXPECT_TRUE(event) << "no Started of " << card;
        if (!event) return std::string();
        EXPECT_EQ(text(member((*event)["params"], "idToken"), "idToken"), card);
        return text(member((*event)["params"], "transactionInfo"), "transactionId");
    }

    void holdWorker() {
        gate.close();
        clocks.advance(std::chrono::seconds(1));  // wakes the worker, which the gate holds
        ASSERT_TRUE(gate.holding(std::chrono::seconds(10)));
    }
    // Kills the service while the gate holds its worker: it takes nothing queued once let go.
    void killWithTheWorkerHeld() {
        std::thread killer([this] { service.kill(); });
        // The stack stops first; the worker, let go after that, finds the service killed
        EXPECT_TRUE(cs.waitFor("closed", nullptr, std::chrono::seconds(30)));
        gate.open();
        killer.join();
    }

    WorkerGate gate;
};

// The worker hears of a second card only after the car left and a third card's charge began:
// the second card's transaction ends with the car in a report of its own, and the third card's
// charge is not split off as the second's
TEST_F(Ocpp201LateWorker, ACardHeardOfAfterItsChargeEndedSplitsNoLaterCharge) {
    startService(2);
    const std::string first = chargeWithCard(a, ea, "K1");
    ASSERT_TRUE(peertest::waitUntil([&] { return reportTokens(m_dir / "database", first) == "K1"; }));
    gate.close();
    clocks.advance(std::chrono::seconds(1));  // wakes the worker, which the gate holds
    ASSERT_TRUE(gate.holding(std::chrono::seconds(10)));
    const unsigned long firstRow = manager().reportIdOf(a);
    act(a, SimActionKindE::Authorize, "K2");
    act(a, SimActionKindE::DisconnectVehicle);
    act(a, SimActionKindE::ConnectVehicle);
    act(a, SimActionKindE::Authorize, "K3");
    act(a, SimActionKindE::StartCharging);
    ASSERT_TRUE(peertest::waitUntil([&] {
        const unsigned long row = manager().reportIdOf(a);
        return row != 0 && row != firstRow;
    }));
    gate.open();

    EXPECT_EQ(ended(first), "Local/StopAuthorized");
    const std::string second = started(ea, "K2");
    // Its car left with it, though the next one is plugged in by the time the worker gets there
    const auto secondEnd = call("TransactionEvent", [&](const rapidjson::Value& p) {
        return text(p, "eventType") == "Ended" && text(member(p, "transactionInfo"), "transactionId") == second;
    });
    ASSERT_TRUE(secondEnd);
    const rapidjson::Value& secondInfo = member((*secondEnd)["params"], "transactionInfo");
    EXPECT_EQ(text(secondInfo, "stoppedReason") + "/" + text((*secondEnd)["params"], "triggerReason"),
              "EVDisconnected/EVDeparted");
    EXPECT_EQ(text(secondInfo, "chargingState"), "Idle");
    const std::string third = started(ea, "K3");
    act(a, SimActionKindE::StopCharging);
    EXPECT_EQ(ended(third), "Local/StopAuthorized");
    const std::pair<std::string, std::string> expected[] = {
        {first, "K1|local"}, {second, "K2|ev_disconnected"}, {third, "K3|local"}};
    for (const auto& [id, rows] : expected) {
        EXPECT_TRUE(peertest::waitUntil([&] { return reports(id) == rows; })) << id << ": " << reports(id);
    }
}

// The worker takes a charge's start only after more energy was drawn: the Started event reads
// the register as the charge began, not as the worker got there
TEST_F(Ocpp201LateWorker, AStartTakenLateReadsTheRegisterAsTheChargeBegan) {
    startService(2);
    registerAt(1000.5f);
    gate.close();
    clocks.advance(std::chrono::seconds(1));  // wakes the worker, which the gate holds
    ASSERT_TRUE(gate.holding(std::chrono::seconds(10)));
    act(a, SimActionKindE::Authorize, "K1");
    act(a, SimActionKindE::ConnectVehicle);
    act(a, SimActionKindE::StartCharging);
    registerAt(1007.25f);
    gate.open();

    auto start = event("Started", ea);
    ASSERT_TRUE(start);
    EXPECT_DOUBLE_EQ(energyOf(start), 1000.5);
}

// The worker takes a transaction's end only after the next card's charge drew more energy: the
// Ended event reads the register as the transaction ended, where the next one's Started event
// begins, not as the worker got there
TEST_F(Ocpp201LateWorker, AnEndTakenLateReadsTheRegisterAsItsTransactionEnded) {
    struct Case {
        const char* name;
        std::vector<std::pair<SimActionKindE, const char*>> ending;  // the end, the next charge
    };
    const Case cases[] = {
        {"another card takes the charge over", {{SimActionKindE::Authorize, "K2"}}},
        {"the charge stops, another card charges",
         {{SimActionKindE::StopCharging, ""}, {SimActionKindE::Authorize, "K2"}, {SimActionKindE::StartCharging, ""}}},
    };
    startService(2);
    float base = 1000.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        registerAt(base);
        const std::string first = chargeWithCard(a, ea, "K1");
        ASSERT_FALSE(first.empty());
        registerAt(base + 10.5f);
        gate.close();
        clocks.advance(std::chrono::seconds(1));  // wakes the worker, which the gate holds
        ASSERT_TRUE(gate.holding(std::chrono::seconds(10)));
        for (const auto& [kind, token] : c.ending) act(a, kind, token);
        registerAt(base + 20.25f);
        gate.open();

        const auto end = call("TransactionEvent", [&](const rapidjson::Value& p) {
            return text(p, "eventType") == "Ended" && text(member(p, "transactionInfo"), "transactionId") == first;
        });
        ASSERT_TRUE(end);
        EXPECT_DOUBLE_EQ(energyOf(end), base + 10.5);
        const auto next = event("Started", ea);
        ASSERT_TRUE(next);
        EXPECT_EQ(text(member((*next)["params"], "idToken"), "idToken"), "K2");
        EXPECT_DOUBLE_EQ(energyOf(next), base + 10.5);
        const std::string second = text(member((*next)["params"], "transactionInfo"), "transactionId");
        act(a, SimActionKindE::DisconnectVehicle);
        EXPECT_EQ(ended(second), "EVDisconnected/EVDeparted");
        base += 100.0f;
    }
}

struct HeldStreamCase {
    const char* name;
    bool unplug;  // EVSE 1's car leaves its charge (its transaction ends), else it starts to charge
    const char* remoteStart;
    const char* availability;  // ChangeAvailability Inoperative
};

class Ocpp201HeldStream : public Ocpp201LateWorker, public ::testing::WithParamInterface<HeldStreamCase> {};

// The central system's commands for EVSE 1 come behind an event of EVSE 1 the held worker has
// still to take: each is answered as of after that event, and what it does follows it.
TEST_P(Ocpp201HeldStream, AnswersEachCommandAsOfAfterTheEventsBeforeIt) {
    const HeldStreamCase& c = GetParam();
    startService(2);
    act(a, SimActionKindE::ConnectVehicle);
    act(a, SimActionKindE::Authorize, "K1");
    std::string id;
    if (c.unplug) {
        act(a, SimActionKindE::StartCharging);
        id = started(ea, "K1");
        ASSERT_FALSE(id.empty());
    }
    gate.close();
    clocks.advance(std::chrono::seconds(1));  // wakes the worker, which the gate holds
    ASSERT_TRUE(gate.holding(std::chrono::seconds(10)));
    act(a, c.unplug ? SimActionKindE::DisconnectVehicle : SimActionKindE::StartCharging);
    EXPECT_EQ(csCall("RequestStartTransaction", R"({"idToken":{"idToken":"CENTRAL-1","type":"Central"},"remoteStartId":1,"evseId":)" +
                                                    std::to_string(ea) + "}"),
              c.remoteStart);
    EXPECT_EQ(csCall("ChangeAvailability", R"({"operationalStatus":"Inoperative","evse":{"id":)" + std::to_string(ea) + "}}"),
              c.availability);
    // The worker had not taken EVSE 1's event yet
    const std::string workerLine = c.unplug ? "Vehicle left EVSE " + std::to_string(ea) : "on EVSE " + std::to_string(ea) + ", idTag";
    EXPECT_FALSE(log.contains(workerLine));
    gate.open();
    if (c.unplug) {
        EXPECT_EQ(ended(id), "EVDisconnected/EVDeparted");
    } else {
        // The transaction opened before the commands goes on; the EVSE is Inoperative after it
        id = started(ea, "K1");
        ASSERT_FALSE(id.empty());
        act(a, SimActionKindE::DisconnectVehicle);
        EXPECT_EQ(ended(id), "EVDisconnected/EVDeparted");
    }
    EXPECT_TRUE(status(ea, "Unavailable"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Ocpp201HeldStream,
                         ::testing::Values(HeldStreamCase{"ChargeBeforeTheCommands", false, "Rejected", "Scheduled"},
                                           HeldStreamCase{"UnplugBeforeTheCommands", true, "Accepted", "Accepted"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An Inoperative answered while the worker is held is on disk before the answer goes out: after a
// kill right after it, EVSE 1 comes back Unavailable.
TEST_F(Ocpp201LateWorker, AnInoperativeAnsweredHoldsAcrossAKill) {
    startService(2);
    gate.close();
    clocks.advance(std::chrono::seconds(1));  // wakes the worker, which the gate holds
    ASSERT_TRUE(gate.holding(std::chrono::seconds(10)));
    ASSERT_EQ(csCall("ChangeAvailability", R"({"operationalStatus":"Inoperative","evse":{"id":)" + std::to_string(ea) + "}}"),
              "Accepted");
    EXPECT_EQ(dbtest::sqliteTool(m_dir / "ocpp" / "ocpp201-transactions.db",
                                 "SELECT inoperative FROM Availability WHERE evse = " + std::to_string(ea) + ";"),
              "1")
        << "not on disk as it was answered";
    gate.open();
    service.kill();
    startService(-1);
    ASSERT_TRUE(call("BootNotification"));
    EXPECT_TRUE(status(ea, "Unavailable"));
}

std::atomic<int> g_processStops{0};
void countStop() { ++g_processStops; }
std::atomic<int> g_reboots{0};
int countReboot() {
    ++g_reboots;
    return -1;
}

class Ocpp201Reset : public Ocpp201Service {
protected:
    void SetUp() override {
        Ocpp201Service::SetUp();
        g_processStops = 0;
        g_reboots = 0;
        kesl::service::setProcessStopHook(&countStop);
        zyl::system::setRebootCall(&countReboot);
        zyl::fs::setRootPrefix(m_dir.path());
    }
    void TearDown() override {
        gate.open();  // a failed check while the gate held the worker would hang the stop
        zyl::fs::setRootPrefix("/");
        zyl::system::setRebootCall(nullptr);
        kesl::service::setProcessStopHook(nullptr);
        Ocpp201Service::TearDown();
    }
    WorkerGate gate;
};

TEST_F(Ocpp201Reset, OnIdleWaitsForTheLastTransactionThenStopsTheProcess) {
    startService(2);
    const std::string id = chargeWithCard(a, ea, "CARD-R");
    EXPECT_EQ(csCall("Reset", R"({"type":"OnIdle"})"), "Scheduled");
    clocks.advance(std::chrono::seconds(3));
    wholeTurn();
    EXPECT_EQ(g_processStops.load(), 0) << "stopped during a transaction";
    act(a, SimActionKindE::StopCharging);
    EXPECT_EQ(ended(id), "Local/StopAuthorized");
    ASSERT_TRUE(peertest::waitUntil([] { return g_processStops.load() == 1; }));
    EXPECT_EQ(g_reboots.load(), 0);
}

// An OnIdle reset is judged as of after the events queued before it: a charge the worker has not
// taken yet opens a transaction first, so the reset is Scheduled and waits for it
TEST_F(Ocpp201Reset, OnIdleIsJudgedAsOfAfterTheEventsQueuedBeforeIt) {
    service.setBeforeTurn([this] { gate.pass(); });
    startService(2);
    gate.close();
    clocks.advance(std::chrono::seconds(1));  // wakes the worker, which the gate holds
    ASSERT_TRUE(gate.holding(std::chrono::seconds(10)));
    act(a, SimActionKindE::Authorize, "CARD-Q");
    act(a, SimActionKindE::ConnectVehicle);
    act(a, SimActionKindE::StartCharging);
    const std::string answer = csCall("Reset", R"({"type":"OnIdle"})");
    EXPECT_FALSE(log.contains("on EVSE " + std::to_string(ea) + ", idTag")) << "the worker took the charge first";
    gate.open();
    EXPECT_EQ(answer, "Scheduled");
    ASSERT_TRUE(event("Started", ea));
    clocks.advance(std::chrono::seconds(3));
    wholeTurn();
    EXPECT_EQ(g_processStops.load(), 0) << "stopped during a transaction";
}

TEST_F(Ocpp201Reset, OnIdleWithoutTransactionIsAccepted) {
    startService(2);
    EXPECT_EQ(csCall("Reset", R"({"type":"OnIdle"})"), "Accepted");
    clocks.advance(std::chrono::seconds(3));
    ASSERT_TRUE(peertest::waitUntil([] { return g_processStops.load() == 1; }));
}

TEST_F(Ocpp201Reset, ImmediateEndsTheTransactionsThenReboots) {
    startService(2);
    const std::string id = chargeWithCard(a, ea, "CARD-I");
    EXPECT_EQ(csCall("Reset", R"({"type":"Immediate"})"), "Accepted");
    clocks.advance(std::chrono::seconds(3));
    EXPECT_EQ(ended(id), "ImmediateReset/ResetCommand");
    ASSERT_TRUE(peertest::waitUntil([&] { return std::filesystem::exists(m_dir / "reboot-requested"); }));
    EXPECT_EQ(g_processStops.load(), 0);
    EXPECT_EQ(g_reboots.load(), 0) << "the machine of the test rebooted";
    EXPECT_FALSE(authorized(a));
}

TEST_F(Ocpp201Service, AnEndMadeAsTheServiceStopsGoesOutOnceAfterTheNextStart) {
    startService(2);
    const std::string id = chargeWithCard(a, ea, "CARD-X");
    act(a, SimActionKindE::StopCharging);
    service.destroy();
    startService(2);
    EXPECT_EQ(ended(id), "Local/StopAuthorized");
    EXPECT_FALSE(call("TransactionEvent", [&](const rapidjson::Value& p) {
        return text(member(p, "transactionInfo"), "transactionId") == id && text(p, "eventType") == "Ended";
    }, std::chrono::milliseconds(1500))) << "ended twice";
}

// A charge that goes on across a restart still charges: another card during it ends the
// transaction and opens its own at once, as without the restart
TEST_F(Ocpp201Service, AnotherCardDuringAChargeTakenBackAfterARestartOpensItsOwnTransaction) {
    startService(2);
    const std::string first = chargeWithCard(a, ea, "K1");
    service.destroy();
    startService(2);
    act(a, SimActionKindE::Authorize, "K2");
    EXPECT_EQ(ended(first), "Local/StopAuthorized");
    auto second = event("Started", ea);
    ASSERT_TRUE(second) << "the charge went on without a transaction";
    EXPECT_EQ(text(member((*second)["params"], "idToken"), "idToken"), "K2");
}

// A car left plugged in across a restart is there for the card presented after it: the card does
// not time out waiting for the cable, and its charge opens a transaction
TEST_F(Ocpp201Service, ACarPluggedInBeforeARestartIsThereForTheNextCard) {
    startService(2);
    act(a, SimActionKindE::ConnectVehicle);
    ASSERT_TRUE(status(ea, "Occupied"));
    service.destroy();
    startService(2);
    act(a, SimActionKindE::Authorize, "K1");
    clocks.advance(std::chrono::seconds(31));
    wholeTurn();
    act(a, SimActionKindE::StartCharging);
    auto started = event("Started", ea);
    ASSERT_TRUE(started) << "the charge opened no transaction";
    EXPECT_EQ(text(member((*started)["params"], "idToken"), "idToken"), "K1");
}

struct RestartCase {
    const char* name;
    bool sessionResumed;
};

class Ocpp201Restart : public Ocpp201Service, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(Ocpp201Restart, AStoredTransactionContinuesOrEndsAfterARestart) {
    startService(2);
    const std::string id = chargeWithCard(a, ea, "CARD-S");
    service.destroy();
    if (!GetParam().sessionResumed) {
        act(a, SimActionKindE::StopCharging);
        act(a, SimActionKindE::DisconnectVehicle);
    }
    startService(2);
    if (GetParam().sessionResumed) {
        act(a, SimActionKindE::StopCharging);
        EXPECT_EQ(ended(id), "Local/StopAuthorized");
    } else {
        // The transaction ended with the session while the service was away
        EXPECT_EQ(ended(id), "PowerLoss/AbnormalCondition");
    }
}

// A transaction whose session ended with the power while the service was away ends at its last
// event's register as that event read it, not at its start plus the energy since as the report
// keeps it (a float: 7.6 - 0.1 rounds)
TEST_F(Ocpp201Service, ATransactionEndedWithThePowerEndsAtItsLastEventsRegister) {
    startService(2);
    registerAt(0.1f);
    const std::string id = chargeWithCard(a, ea, "CARD-P");
    registerAt(7.6f);
    // The first reading after the register moved (one may have gone out before)
    peertest::NodePeer::Event updated;
    for (int i = 0; i < 3 && !(updated && energyOf(updated) == static_cast<double>(7.6f)); ++i) {
        clocks.advance(std::chrono::seconds(301));
        updated = call("TransactionEvent", [&](const rapidjson::Value& p) {
            return text(p, "eventType") == "Updated" && text(member(p, "transactionInfo"), "transactionId") == id;
        });
        ASSERT_TRUE(updated);
    }
    ASSERT_EQ(energyOf(updated), static_cast<double>(7.6f));
    service.kill();
    act(a, SimActionKindE::StopCharging);
    act(a, SimActionKindE::DisconnectVehicle);
    startService(2);
    const auto end = call("TransactionEvent", [&](const rapidjson::Value& p) {
        return text(p, "eventType") == "Ended" && text(member(p, "transactionInfo"), "transactionId") == id;
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(text(member((*end)["params"], "transactionInfo"), "stoppedReason"), "PowerLoss");
    EXPECT_EQ(energyOf(end), energyOf(updated)) << ::testing::PrintToString(log.matching("last record"));
}

// A transaction taken over whose charge point holds its session is decided as its charge point
// stood when the restart took it over: a charge that ends, and the car that leaves, before the
// worker looked again are that transaction's, its Ended reads the register as it ended
TEST_F(Ocpp201Service, ATransactionTakenOverWhoseChargeEndsBeforeTheWorkerLooksAgainEndsWithIt) {
    startService(2);
    registerAt(1000.0f);
    const std::string id = chargeWithCard(a, ea, "CARD-S");
    registerAt(1004.0f);
    service.kill();
    // At the worker's second reading of the clock once the transaction is taken over
    auto reads = std::make_shared<std::atomic<int>>(0);
    service.setClocks(
        [this, reads] {
            if (zyl::thread::name() == "OCPP-Service" && log.contains("continues after the restart") &&
                reads->fetch_add(1) == 1) {
                registerAt(1009.5f);
                act(a, SimActionKindE::StopCharging);
                act(a, SimActionKindE::DisconnectVehicle);
            }
            return clocks.steady();
        },
        [this] { return clocks.system(); });
    startService(2);
    const auto end = call("TransactionEvent", [&](const rapidjson::Value& p) {
        return text(p, "eventType") == "Ended" && text(member(p, "transactionInfo"), "transactionId") == id;
    });
    ASSERT_TRUE(end);
    ASSERT_GE(reads->load(), 2) << "the worker read the clock too few times";
    EXPECT_EQ(text(member((*end)["params"], "transactionInfo"), "stoppedReason"), "Local");
    EXPECT_DOUBLE_EQ(energyOf(end), 1009.5);
}

INSTANTIATE_TEST_SUITE_P(Sessions, Ocpp201Restart,
                         ::testing::Values(RestartCase{"Resumed", true}, RestartCase{"Gone", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A kept file's damaged entry (a key that names no report row or EVSE, a number out of its range)
// is left out alone with a warning that names the file and the entry; the good ones beside them
// are not.
TEST_F(Ocpp201Service, DamagedEntriesOfTheKeptFilesAreLeftOutEachAlone) {
    startService(2);
    service.destroy();
    const std::filesystem::path ocpp = m_dir / "ocpp";
    ASSERT_TRUE(std::filesystem::is_directory(ocpp));
    const auto charge = [](const std::string& evse, const std::string& meter, const std::string& fraction) {
        return R"({"evse": )" + evse + R"(, "idTag": "CARD-D", "source": "rfid", "opened": 1700000000000, )" +
               R"("meter": )" + meter + R"(, "fraction": )" + fraction + "}";
    };
    const std::string e = std::to_string(ea);
    {
        std::ofstream kept(ocpp / "ocpp201-untaken-charges.json");
        kept << R"({"-1": )" << charge(e, "10", "0.5") << R"(, "12x": )" << charge(e, "10", "0.5")
             << R"(, "77": )" << charge("4294967297", "10", "0.5") << R"(, "78": )"
             << charge(e, "4294967296", "0.5") << R"(, "79": )" << charge(e, "10", "5") << R"(, "80": )"
             << charge(e, "10", "0.5") << "}";
    }
    {
        std::ofstream kept(ocpp / "ocpp201-untaken-ends.json");
        const std::string end = R"({"reason": "local", "at": 1700000000000, "meter": 10, "fraction": 0.5})";
        kept << R"({"1x": )" << end << R"(, "0": )" << end << R"(, ")" << e << R"(": )" << end << "}";
    }
    startService(2);
    for (const char* key : {"-1", "12x", "77", "78", "79"}) {
        EXPECT_TRUE(log.waitFor(std::string("OCPP 2.0.1: ocpp201-untaken-charges: the entry \"") + key +
                                    "\" does not read; left out",
                                5000))
            << key;
    }
    for (const char* key : {"1x", "0"}) {
        EXPECT_TRUE(log.waitFor(std::string("OCPP 2.0.1: ocpp201-untaken-ends: the entry \"") + key +
                                    "\" does not read; left out",
                                5000))
            << key;
    }
    EXPECT_FALSE(log.contains("the entry \"80\"")) << "the good charge was left out";
    EXPECT_FALSE(log.contains("the entry \"" + e + "\"")) << "the good end was left out";
    // The good ones went into the input log, each once, and the recovery read them
    SessionJournal journal;
    ASSERT_TRUE(journal.open(ocpp / SessionJournal::kFileName));
    EXPECT_TRUE(journal.entries("ocpp201-untaken-charges").empty());
    EXPECT_TRUE(journal.entries("ocpp201-untaken-ends").empty());
    EXPECT_EQ(journal.lastInput(), 2);
    EXPECT_TRUE(journal.unapplied().empty());
}

// A stop the central system asked for, accepted and answered, the station killed before its
// worker carried it out: the next start ends the transaction as the stop had it (Remote, at its
// register), once, and the transaction's report says so. One whose deauthorisation never reached
// the charge point (the kill fell between the two) stops the charge as the restart carries it
// out, with all it drew.
struct UnappliedStopCase {
    const char* name;
    bool neverStopped;  // the charge point charged on: the logged stop is all there is of it
    double register_;   // the register the Ended event tells
};
void PrintTo(const UnappliedStopCase& c, std::ostream* os) { *os << c.name; }

class Ocpp201UnappliedStop : public Ocpp201LateWorker, public ::testing::WithParamInterface<UnappliedStopCase> {};

TEST_P(Ocpp201UnappliedStop, EndsItsTransactionAfterTheRestart) {
    startService(2);
    registerAt(1000.0f);
    const std::string id = chargeWithCard(a, ea, "K1");
    ASSERT_FALSE(id.empty());
    registerAt(1004.0f);
    ASSERT_TRUE(service.waitInputsTaken(std::chrono::seconds(10)));
    if (GetParam().neverStopped) {
        service.kill();
        // As the stack's thread logged it
        kesl::session::SessionInput stop;
        stop.kind = kesl::session::InputE::RemoteStop;
        stop.connector = static_cast<unsigned int>(ea);
        stop.serial = 1;
        stop.commandText = id;
        stop.pointDeauthorized = true;
        stop.moment.utcMs = utcMs();
        stop.moment.meter = 1004;
        journaltest::logInputs(m_dir / "ocpp", {stop});
        registerAt(1007.0f);
    } else {
        holdWorker();
        ASSERT_EQ(csCall("RequestStopTransaction", R"({"transactionId":")" + id + R"("})"), "Accepted");
        killWithTheWorkerHeld();
    }
    startService(2);
    const auto ended = call("TransactionEvent", [&](const rapidjson::Value& p) {
        return text(p, "eventType") == "Ended" && text(member(p, "transactionInfo"), "transactionId") == id;
    });
    ASSERT_TRUE(ended);
    EXPECT_EQ(text(member((*ended)["params"], "transactionInfo"), "stoppedReason"), "Remote");
    EXPECT_DOUBLE_EQ(energyOf(ended), GetParam().register_);
    EXPECT_FALSE(call("TransactionEvent", [](const rapidjson::Value& p) { return text(p, "eventType") == "Ended"; },
                      std::chrono::milliseconds(1000)))
        << "ended twice";
    EXPECT_TRUE(peertest::waitUntil([&] { return reports(id) == "K1|remote"; })) << reports(id);
    EXPECT_FALSE(authorized(a));
}

INSTANTIATE_TEST_SUITE_P(Sessions, Ocpp201UnappliedStop,
                         ::testing::Values(UnappliedStopCase{"Stopped", false, 1004.0},
                                           UnappliedStopCase{"ChargingOnUnstopped", true, 1007.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A remote start accepted and answered, the station killed before its worker carried it out: the
// next start authorises the charge point for it while its wait for the car lasts, and the
// transaction the car opens carries its remoteStartId. One that waited past its time authorises
// nothing; one whose logged idToken type does not read is said so, and its transaction opens
// without the request's id.
struct UnappliedStartCase {
    const char* name;
    int64_t agoMs;  // < 0: accepted while the worker was held; else logged that long before the restart
    bool authorises;
    const char* type = "Central";  // as logged
    int remoteStartId = 7;         // the Started event's (-1: none)
};
void PrintTo(const UnappliedStartCase& c, std::ostream* os) { *os << c.name; }

class Ocpp201UnappliedStart : public Ocpp201LateWorker, public ::testing::WithParamInterface<UnappliedStartCase> {};

TEST_P(Ocpp201UnappliedStart, AuthorisesItsChargePointAfterTheRestart) {
    const UnappliedStartCase& c = GetParam();
    startService(2);
    if (c.agoMs < 0) {
        holdWorker();
        ASSERT_EQ(csCall("RequestStartTransaction", R"({"idToken":{"idToken":"CENTRAL-U","type":"Central"},)"
                                                    R"("remoteStartId":7,"evseId":)" + std::to_string(ea) + "}"),
                  "Accepted");
        killWithTheWorkerHeld();
    } else {
        service.kill();
        kesl::session::SessionInput start;
        start.kind = kesl::session::InputE::RemoteStart;
        start.connector = static_cast<unsigned int>(ea);
        start.tag = "CENTRAL-U";
        start.commandText = c.type;
        start.command = 7;
        start.moment.utcMs = utcMs() - c.agoMs;
        journaltest::logInputs(m_dir / "ocpp", {start});
    }
    ASSERT_FALSE(authorized(a));
    startService(2);
    act(a, SimActionKindE::ConnectVehicle);
    // The charge point charges once the authorisation reached it (it ignores a charge begun before)
    if (c.authorises) {
        ASSERT_TRUE(peertest::waitUntil([&] { return authorized(a); }));
    }
    act(a, SimActionKindE::StartCharging);
    if (!c.authorises) {
        EXPECT_FALSE(call("TransactionEvent", [](const rapidjson::Value& p) { return text(p, "eventType") == "Started"; },
                          std::chrono::milliseconds(1000)));
        return;
    }
    auto started = event("Started", ea);
    ASSERT_TRUE(started);
    const rapidjson::Value& p = (*started)["params"];
    EXPECT_EQ(text(member(p, "idToken"), "idToken"), "CENTRAL-U");
    EXPECT_EQ(number(member(p, "transactionInfo"), "remoteStartId"), c.remoteStartId);
    if (c.remoteStartId < 0) {
        EXPECT_TRUE(log.contains("names no idToken type (\"" + std::string(c.type) + "\")"));
    } else {
        EXPECT_EQ(text(member(p, "idToken"), "type"), "Central");
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, Ocpp201UnappliedStart,
                         ::testing::Values(UnappliedStartCase{"Held", -1, true},
                                           UnappliedStartCase{"PastItsWait", 10 * 60 * 1000, false},
                                           UnappliedStartCase{"ItsTypeDamaged", 0, true, "Centr\u00e4l", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the last run left untaken: in the input log, or as the version before the log kept it
struct UntakenCase {
    const char* name;
    bool kept;  // an entry of the old kind, else a logged input
};

class Ocpp201Untaken : public Ocpp201Service, public ::testing::WithParamInterface<UntakenCase> {
protected:
    std::filesystem::path journalFile() const { return m_dir / "ocpp" / SessionJournal::kFileName; }
    // Writes into the stopped service's journal the input, or its entry of the old kind
    void leave(const kesl::session::SessionInput& input, const char* kind, const std::string& key,
               const nlohmann::json& entry) {
        if (!GetParam().kept) {
            journaltest::logInputs(m_dir / "ocpp", {input});
            return;
        }
        SessionJournal journal;
        ASSERT_TRUE(journal.open(journalFile()));
        ASSERT_TRUE(journal.put(kind, key, entry));
    }
    // The journal once the service started again: the old kinds gone, no input left unapplied
    void expectTakenUp() {
        SessionJournal journal;
        ASSERT_TRUE(journal.open(journalFile()));
        EXPECT_TRUE(journal.entries("ocpp201-untaken-charges").empty());
        EXPECT_TRUE(journal.entries("ocpp201-untaken-ends").empty());
        EXPECT_TRUE(journal.unapplied().empty());
    }
};

// A card's charge whose event the last run had not taken opens its transaction at the register
// as the charge began; a station that charges steadily logs nothing more
TEST_P(Ocpp201Untaken, AChargeOpensItsTransactionAsItBegan) {
    startService(2);
    service.destroy();
    act(a, SimActionKindE::Authorize, "K1");
    act(a, SimActionKindE::ConnectVehicle);
    act(a, SimActionKindE::StartCharging);
    unsigned long row = 0;
    ASSERT_TRUE(peertest::waitUntil([&] { return (row = manager().reportIdOf(a)) != 0; }));
    registerAt(1006.0f);
    kesl::session::SessionInput charge;
    charge.kind = kesl::session::InputE::ChargingStarted;
    charge.connector = static_cast<unsigned int>(ea);
    charge.reportRow = row;
    charge.hasAuthorization = true;
    charge.authorization.idTag = "K1";
    charge.authorization.source = kesl::cp::common::AuthorizedByE::rfid;
    charge.moment.utcMs = utcMs();
    charge.moment.meter = 1000;
    charge.moment.registerFraction = 0.25f;
    leave(charge, "ocpp201-untaken-charges", std::to_string(row),
          {{"evse", ea}, {"idTag", "K1"}, {"source", "rfid"}, {"opened", charge.moment.utcMs}, {"meter", 1000},
           {"fraction", 0.25}});
    startService(2);
    auto start = event("Started", ea);
    ASSERT_TRUE(start);
    EXPECT_EQ(text(member((*start)["params"], "idToken"), "idToken"), "K1");
    EXPECT_DOUBLE_EQ(energyOf(start), 1000.25);
    expectTakenUp();
    SessionJournal journal;
    ASSERT_TRUE(journal.open(journalFile()));
    const int64_t logged = journal.lastInput();
    wholeTurn();
    EXPECT_EQ(journal.lastInput(), logged) << "a call's end or a status was logged";
}

// A session's end the last run had not taken ends its transaction, open in the store, as it came
TEST_P(Ocpp201Untaken, AnEndEndsItsTransactionAsItCame) {
    startService(2);
    registerAt(1000.0f);
    const std::string id = chargeWithCard(a, ea, "K1");
    ASSERT_FALSE(id.empty());
    registerAt(1004.0f);
    service.kill();
    act(a, SimActionKindE::StopCharging);
    act(a, SimActionKindE::DisconnectVehicle);
    kesl::session::SessionInput end;
    end.kind = kesl::session::InputE::ChargingStopped;
    end.connector = static_cast<unsigned int>(ea);
    end.reason = kesl::cp::common::StopReasonE::local;
    end.moment.utcMs = utcMs();
    end.moment.meter = 1002;
    end.moment.registerFraction = 0.5f;
    leave(end, "ocpp201-untaken-ends", std::to_string(ea),
          {{"reason", "local"}, {"at", end.moment.utcMs}, {"meter", 1002}, {"fraction", 0.5}});
    startService(2);
    const auto ended = call("TransactionEvent", [&](const rapidjson::Value& p) {
        return text(p, "eventType") == "Ended" && text(member(p, "transactionInfo"), "transactionId") == id;
    });
    ASSERT_TRUE(ended);
    EXPECT_EQ(text(member((*ended)["params"], "transactionInfo"), "stoppedReason"), "Local");
    EXPECT_DOUBLE_EQ(energyOf(ended), 1002.5);
    expectTakenUp();
}

INSTANTIATE_TEST_SUITE_P(Forms, Ocpp201Untaken,
                         ::testing::Values(UntakenCase{"Logged", false}, UntakenCase{"KeptByTheVersionBefore", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
