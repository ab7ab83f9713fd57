// The OCPP 1.6 service with the real stack, charge-point manager, simulated charge points and
// database against the ocpp-rpc central system: transactions, authorisation, availability,
// resumed transactions, the current cap and resets.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "date_time.h"
#include "kesl/cp/pending_authorization.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/protocol/protocol_proxy_manager.h"
#include "kesl/rfid/rfid_manager.h"
#include "kesl/service/process_stop.h"
#include "ocpp16_service_support.h"
#include "protocol_service_stub.h"
#include "support/logged_inputs.h"
#include "support/worker_gate.h"
#include "zyl/command.h"
#include "zyl/fs.h"
#include "zyl/thread.h"

using namespace ocpp16test;
using kesl::protocol::IProtocolService;
using kesl::protocol::ProtocolConnectionStatusE;


namespace {

class Ocpp16Service : public Ocpp16Station {
protected:
    void SetUp() override {
        Ocpp16Station::SetUp();
        a = addChargePoint();
        b = addChargePoint();
        ca = manager().connectorIdOf(a);
        cb = manager().connectorIdOf(b);
        ASSERT_NE(ca, 0u);
        ASSERT_NE(cb, 0u);
    }

    // A StartTransaction of the card on the connector, as the central system received it.
    int started(unsigned int connector, const std::string& idTag) {
        auto start = call("StartTransaction", [&](const rapidjson::Value& p) {
            return number(p, "connectorId") == static_cast<int>(connector) && text(p, "idTag") == idTag;
        });
        EXPECT_TRUE(start) << "no StartTransaction on " << connector;
        auto answer = start ? cs.waitFor("callResult", nullptr, std::chrono::milliseconds(0)) : nullptr;
        (void)answer;
        return start ? number((*start)["params"], "meterStart") : -1;
    }
    std::string stopReason(int transactionId) {
        auto stop = call("StopTransaction",
                         [&](const rapidjson::Value& p) { return number(p, "transactionId") == transactionId; });
        return stop ? text((*stop)["params"], "reason") : "no StopTransaction";
    }
    // A card session on a charge point with its OCPP transaction (ids count from 1); `meterStart`,
    // when given: its StartTransaction's.
    void chargeWithCard(InternalId id, unsigned int connector, const char* card, int* meterStart = nullptr) {
        act(id, SimActionKindE::Authorize, card);
        act(id, SimActionKindE::ConnectVehicle);
        const int meter = started(connector, card);
        if (meterStart != nullptr) *meterStart = meter;
        act(id, SimActionKindE::StartCharging);
        ASSERT_TRUE(status(connector, "Charging"));
    }
    // CARD-B's transaction runs on b, and on a the same card charges locally (no transaction).
    void chargeLocallyOnA() {
        chargeWithCard(b, cb, "CARD-B");
        act(a, SimActionKindE::Authorize, "CARD-B");
        act(a, SimActionKindE::ConnectVehicle);
        ASSERT_TRUE(log.waitFor("Connector " + std::to_string(ca) + " charges locally", 20000));
        act(a, SimActionKindE::StartCharging);
        ASSERT_TRUE(status(ca, "Charging"));
    }
    // Returns after the worker ran at least one whole turn since the call.
    void wholeTurn() {
        // The availability command runs within a turn: the second one after a whole turn
        for (int i = 0; i < 2; ++i) {
            const size_t before = log.count("availability -> Operative");
            ASSERT_EQ(csCall("ChangeAvailability", R"({"connectorId":)" + std::to_string(cb) + R"(,"type":"Operative"})"),
                      "Accepted");
            ASSERT_TRUE(peertest::waitUntil([&] { return log.count("availability -> Operative") > before; }));
        }
    }
    // A card session that starts and ends while the link is down: its StartTransaction waits in
    // the queue (-1) and its charging report row exists from the start of charging to its stop.
    void offlineSession(InternalId id, unsigned int connector, const char* card) {
        const std::string started = "Transaction started on connector " + std::to_string(connector) +
                                    " — its StartTransaction waits for its answer";
        const std::string stopped = "Local stop on connector " + std::to_string(connector);
        const size_t starts = log.count(started);
        const size_t stops = log.count(stopped);
        act(id, SimActionKindE::Authorize, card);
        act(id, SimActionKindE::ConnectVehicle);
        ASSERT_TRUE(peertest::waitUntil([&] { return log.count(started) > starts; })) << card;
        act(id, SimActionKindE::StartCharging);
        act(id, SimActionKindE::StopCharging);
        ASSERT_TRUE(peertest::waitUntil([&] { return log.count(stopped) > stops; })) << card;
        act(id, SimActionKindE::DisconnectVehicle);
    }
    // The charging charge point's register grows by `wh` (no power is granted to the simulator
    // here), and the tick tells the manager.
    static void draw(InternalId id, float wh) {
        SimulatorManager& simulator = SimulatorManager::instance();
        {
            zyl::LockGuard<zyl::Mutex> lock(simulator.mutex);
            auto it = simulator.cps.find(id);
            ASSERT_NE(it, simulator.cps.end());
            it->second.sessionEnergyWh += wh;
            it->second.overallEnergyWh += wh;
        }
        simulator.tickAll();
    }
    // A charge whose start the service's stop keeps from the stack ends while no run takes it up
    void chargeOfACutStartEndsUnseen(bool keptByAnEarlierVersion);
    // While the service is down, CARD-K's charge begins on charge point a and draws 4 Wh.
    void chargeWhileDown() {
        act(a, SimActionKindE::Authorize, "CARD-K");
        act(a, SimActionKindE::ConnectVehicle);
        act(a, SimActionKindE::StartCharging);
        draw(a, 4.0f);
    }
    // The charge point's register stands at `wh` (a charge before, no session's energy).
    static void setRegister(InternalId id, float wh) {
        SimulatorManager& simulator = SimulatorManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(simulator.mutex);
        auto it = simulator.cps.find(id);
        ASSERT_NE(it, simulator.cps.end());
        it->second.overallEnergyWh = wh;
    }
    // meterStop - meterStart of the transaction as the central system was told.
    int billed(int transactionId, int meterStart) {
        auto stop = call("StopTransaction",
                         [&](const rapidjson::Value& p) { return number(p, "transactionId") == transactionId; });
        EXPECT_TRUE(stop) << "no StopTransaction of " << transactionId;
        return stop ? number((*stop)["params"], "meterStop") - meterStart : -1;
    }
    std::string reportRows() {
        return dbtest::sqliteTool(m_dir / "database",
                                  "SELECT token, transaction_id FROM charging_reports ORDER BY id;");
    }
    // Once no report is in progress any more (false when one still is after the wait).
    // Every report ended, and every answer the station took decided (a start's id reaches its
    // report once the worker takes the answer, which may come after the stop naming it went out)
    bool reportsEnded() {
        return peertest::waitUntil([&] {
            return dbtest::sqliteTool(m_dir / "database",
                                      "SELECT count(*) FROM charging_reports WHERE stop_reason = 'in_progress';") == "0";
        }) && service.waitInputsTaken(std::chrono::seconds(10));
    }
    // The report rows (`where` selects them) as "token|transaction id[|stop reason]|whole Wh".
    std::string reportEnergies(const std::string& where, bool withReason = false) {
        return dbtest::sqliteTool(m_dir / "database",
                                  std::string("SELECT token || '|' || transaction_id || '|' || ") +
                                      (withReason ? "stop_reason || '|' || " : "") +
                                      "CAST(round(stop_energy - start_energy) AS INTEGER) FROM charging_reports " +
                                      where + " ORDER BY id;");
    }
    bool authorized(InternalId id) { return status(id).authorized.value(); }
    using Ocpp16Station::status;
    static kesl::cp::general::GeneralStatus status(InternalId id) { return SimulatedStation::status(id); }

    InternalId a;
    InternalId b;
    unsigned int ca = 0;
    unsigned int cb = 0;
};

TEST_F(Ocpp16Service, CardBeforeVehicleOpensOneTransactionWithTheCardAndClosesItLocally) {
    startService(2);
    act(a, SimActionKindE::Authorize, "CARD-1");
    ASSERT_TRUE(status(ca, "Preparing"));
    act(a, SimActionKindE::ConnectVehicle);
    started(ca, "CARD-1");
    act(a, SimActionKindE::StartCharging);
    ASSERT_TRUE(status(ca, "Charging"));
    act(a, SimActionKindE::StopCharging);
    EXPECT_TRUE(status(ca, "Finishing"));
    wholeTurn();
    EXPECT_TRUE(none("StartTransaction")) << "second StartTransaction";
}

TEST_F(Ocpp16Service, OneCardOnTwoConnectorsMakesOneTransaction) {
    startService(2);
    chargeWithCard(a, ca, "CARD-2");
    act(b, SimActionKindE::Authorize, "CARD-2");
    act(b, SimActionKindE::ConnectVehicle);
    ASSERT_TRUE(log.waitFor("charges locally — connector " + std::to_string(ca), 20000));
    wholeTurn();
    EXPECT_TRUE(none("StartTransaction"));
}

TEST_F(Ocpp16Service, RefusedStartEndsTheSessionAndRejectsTheCard) {
    startService(2);
    reply("StartTransaction", R"("result":{"transactionId":7,"idTagInfo":{"status":"Invalid"}})");
    ASSERT_EQ(csCall("RemoteStartTransaction", R"({"idTag":"CARD-X","connectorId":)" + std::to_string(ca) + "}"),
              "Accepted");
    act(a, SimActionKindE::ConnectVehicle);
    started(ca, "CARD-X");
    ASSERT_TRUE(peertest::waitUntil([&] {
        for (const std::string& line : websocket.take()) {
            if (line == "rejected CARD-X server_rejected") return true;
        }
        return false;
    }));
    EXPECT_FALSE(authorized(a));
    // The stack closed the refused transaction itself; the service sends no second stop
    wholeTurn();
    EXPECT_EQ(log.count("Local stop on connector"), 0u);
}

class Ocpp16RefusedAfterEnergy : public Ocpp16Service, public ::testing::WithParamInterface<bool> {};

// A start refused after the charge point drew energy under it (while its answer was awaited):
// the central system is told that energy, and the charge's report, under the refused id, holds it
// and the stop the central system was told, also when the car left before the refusal came (its
// departure then ends the transaction).
TEST_P(Ocpp16RefusedAfterEnergy, ARefusedStartThatDrewEnergyTellsItAndItsReportHoldsIt) {
    // Offline, the start is queued at once and its transaction goes on until the link is back
    startService(2, {{"call_request_timeout_ms", 30000}});
    linkDown();
    reply("StartTransaction", R"("result":{"transactionId":7,"idTagInfo":{"status":"Invalid"}})");
    act(a, SimActionKindE::Authorize, "CARD-E");
    act(a, SimActionKindE::ConnectVehicle);
    ASSERT_TRUE(log.waitFor("Starting OCPP transaction on connector " + std::to_string(ca), 20000));
    act(a, SimActionKindE::StartCharging);
    {
        // No power is granted to the simulator here: the energy is added by hand, the tick tells it
        SimulatorManager& simulator = SimulatorManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(simulator.mutex);
        auto& point = simulator.cps.at(a);
        point.sessionEnergyWh += 25.0f;
        point.overallEnergyWh += 25.0f;
    }
    SimulatorManager::instance().tickAll();
    if (GetParam()) {
        act(a, SimActionKindE::DisconnectVehicle);
        ASSERT_TRUE(peertest::waitUntil([&] {
            return reportEnergies("WHERE token = 'CARD-E'", true) == "CARD-E||ev_disconnected|25";
        })) << reportEnergies("WHERE token = 'CARD-E'", true);
    }
    linkUp();
    const int meterStart = started(ca, "CARD-E");
    auto stop = call("StopTransaction", [](const rapidjson::Value& p) { return number(p, "transactionId") == 7; });
    ASSERT_TRUE(stop);
    // A car that left before the refusal came ended the transaction first
    EXPECT_EQ(text((*stop)["params"], "reason"), GetParam() ? "EVDisconnected" : "DeAuthorized");
    EXPECT_EQ(number((*stop)["params"], "meterStop") - meterStart, 25);
    EXPECT_TRUE(log.contains("Transaction started on connector " + std::to_string(ca) +
                             " — its StartTransaction waits for its answer"))
        << "queued at once while offline";
    const std::string row = "SELECT token || '|' || stop_reason || '|' || CAST(ROUND(stop_energy - start_energy) AS INTEGER) "
                            "FROM charging_reports WHERE transaction_id = '7';";
    if (!GetParam()) {
        // The refusal, late as it is, rejects the card as one answered at once does
        EXPECT_TRUE(peertest::waitUntil([&] {
            for (const std::string& line : websocket.take()) {
                if (line == "rejected CARD-E server_rejected") return true;
            }
            return false;
        }));
    }
    const std::string expected = GetParam() ? "CARD-E|ev_disconnected|25" : "CARD-E|deauthorized|25";
    EXPECT_TRUE(peertest::waitUntil([&] { return dbtest::sqliteTool(m_dir / "database", row) == expected; }))
        << dbtest::sqliteTool(m_dir / "database", row);
}

INSTANTIATE_TEST_SUITE_P(Car, Ocpp16RefusedAfterEnergy, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "LeftBeforeTheRefusal" : "Stays"); });

struct RemoteStartCase {
    const char* name;
    bool anyConnector;
};

class Ocpp16RemoteStart : public Ocpp16Service, public ::testing::WithParamInterface<RemoteStartCase> {};

TEST_P(Ocpp16RemoteStart, AuthorisesTheChargePointItReportsAndStartsWhenTheVehicleIsThere) {
    startService(2);
    if (GetParam().anyConnector) act(b, SimActionKindE::ConnectVehicle);
    const std::string connector = GetParam().anyConnector ? "" : R"(,"connectorId":)" + std::to_string(cb);
    ASSERT_EQ(csCall("RemoteStartTransaction", R"({"idTag":"REMOTE-1")" + connector + "}"), "Accepted");
    if (GetParam().anyConnector) {
        ASSERT_TRUE(status(ca, "Preparing"));
    } else {
        act(b, SimActionKindE::ConnectVehicle);
    }
    started(cb, "REMOTE-1");
    EXPECT_TRUE(authorized(b));
    EXPECT_FALSE(authorized(a));
}

INSTANTIATE_TEST_SUITE_P(Connectors, Ocpp16RemoteStart,
                         ::testing::Values(RemoteStartCase{"OnConnectorN", false}, RemoteStartCase{"OnZero", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ocpp16Service, RemoteStopAlsoEndsANeighbourChargingWithoutItsOwnTransaction) {
    startService(2);
    chargeWithCard(a, ca, "CARD-3");
    act(b, SimActionKindE::Authorize, "CARD-3");
    act(b, SimActionKindE::ConnectVehicle);
    act(b, SimActionKindE::StartCharging);
    ASSERT_TRUE(log.waitFor("charges locally", 20000));
    ASSERT_EQ(csCall("RemoteStopTransaction", R"({"transactionId":1})"), "Accepted");
    EXPECT_EQ(stopReason(1), "Remote");
    ASSERT_TRUE(log.waitFor("Also stopping connector " + std::to_string(cb), 20000));
    EXPECT_FALSE(authorized(a));
    // The line comes just before the neighbour's withdrawal
    EXPECT_TRUE(peertest::waitUntil([&] { return !authorized(b); }));
}

TEST_F(Ocpp16Service, InoperativeWaitsForTheTransactionAndSilencesTheConnectorUntilOperative) {
    startService(2);
    chargeWithCard(a, ca, "CARD-4");
    // The idle connector changes at once, the charging one when its transaction ends
    ASSERT_EQ(csCall("ChangeAvailability", R"({"connectorId":0,"type":"Inoperative"})"), "Scheduled");
    ASSERT_TRUE(status(cb, "Unavailable"));
    EXPECT_TRUE(none("StopTransaction"));
    ASSERT_EQ(csCall("RemoteStopTransaction", R"({"transactionId":1})"), "Accepted");
    EXPECT_EQ(stopReason(1), "Remote");
    ASSERT_TRUE(status(ca, "Unavailable"));
    act(b, SimActionKindE::ConnectVehicle);
    ASSERT_EQ(csCall("ChangeAvailability", R"({"connectorId":)" + std::to_string(ca) + R"(,"type":"Operative"})"),
              "Accepted");
    ASSERT_TRUE(status(ca));
    EXPECT_FALSE(call("StatusNotification",
                      [&](const rapidjson::Value& p) { return number(p, "connectorId") == static_cast<int>(cb); },
                      std::chrono::milliseconds(3000)))
        << "status of an unavailable connector";
}

struct TimeoutCase {
    const char* name;
    bool vehicleElsewhere;
    const char* token;
    AuthorizedByE source;
};

class Ocpp16AuthTimeout : public Ocpp16Service, public ::testing::WithParamInterface<TimeoutCase> {};

// The wait is the configured one, a vehicle on another connector does not hold it, and the
// charge point gives back an authorisation of its own (one it would otherwise charge on with no
// transaction when a car comes)
TEST_P(Ocpp16AuthTimeout, ASessionWithoutItsVehicleIsDeauthorisedAfterTheConnectionTimeOut) {
    const std::string token = GetParam().token;
    startService(2);
    ASSERT_EQ(csCall("ChangeConfiguration", R"({"key":"ConnectionTimeOut","value":"30"})"), "Accepted");
    if (GetParam().vehicleElsewhere) act(b, SimActionKindE::ConnectVehicle);
    act(a, SimActionKindE::Authorize, token.c_str(), GetParam().source);
    ASSERT_TRUE(status(ca, "Preparing"));
    clock.advance(std::chrono::seconds(25));
    wholeTurn();
    EXPECT_TRUE(authorized(a));
    clock.advance(std::chrono::seconds(6));
    wholeTurn();
    EXPECT_TRUE(log.contains("Authorization timeout after"));
    EXPECT_FALSE(authorized(a));
    bool rejected = false;
    for (const std::string& line : websocket.take()) rejected = rejected || line == "rejected " + token + " timeout";
    EXPECT_TRUE(rejected);
}

INSTANTIATE_TEST_SUITE_P(Vehicles, Ocpp16AuthTimeout,
                         ::testing::Values(TimeoutCase{"NoVehicle", false, "CARD-5", AuthorizedByE::ocpp},
                                           TimeoutCase{"VehicleElsewhere", true, "CARD-5", AuthorizedByE::ocpp},
                                           TimeoutCase{"AuthorisedByTheChargePoint", false, "auto", AuthorizedByE::auto_},
                                           TimeoutCase{"ByItsReader", false, "CARD-5", AuthorizedByE::rfid}),
                         [](const auto& info) { return std::string(info.param.name); });

// A remote start for the station whose car did not come in time leaves no charge point anything
// pending: a car plugged in before the charge-point manager's own time-out is not authorised by
// it, and opens nothing.
TEST_F(Ocpp16Service, ARemoteStartThatTimedOutLeavesNoPendingAuthorisationForTheNextCar) {
    startService(2);
    ASSERT_EQ(csCall("ChangeConfiguration", R"({"key":"ConnectionTimeOut","value":"30"})"), "Accepted");
    ASSERT_EQ(csCall("RemoteStartTransaction", R"({"idTag":"R1"})"), "Accepted");
    ASSERT_TRUE(peertest::waitUntil([&] { return status(a).auth_pending.value(); }));
    clock.advance(std::chrono::seconds(31));
    wholeTurn();
    EXPECT_TRUE(log.contains("Authorization timeout after"));
    EXPECT_FALSE(status(a).auth_pending.value());
    act(a, SimActionKindE::ConnectVehicle);
    act(a, SimActionKindE::StartCharging);
    EXPECT_FALSE(authorized(a));
    EXPECT_FALSE(call("StartTransaction", nullptr, std::chrono::milliseconds(1000)));
}

struct ResumedCase {
    const char* name;
    bool vehicleGone;
    bool anotherCard = false;  // after the restart another card takes the charge over
};
void PrintTo(const ResumedCase& c, std::ostream* os) { *os << c.name; }

class Ocpp16Resumed : public Ocpp16Service, public ::testing::WithParamInterface<ResumedCase> {};

TEST_P(Ocpp16Resumed, ATransactionHeldAcrossARestartIsKeptOrClosedOnceItsChargePointIsHeardFrom) {
    startService(2);
    int meterStart = 0;
    chargeWithCard(a, ca, "CARD-6", &meterStart);
    draw(a, 10.0f);
    service.destroy();
    if (GetParam().vehicleGone) act(a, SimActionKindE::DisconnectVehicle);
    startService(2);
    ASSERT_TRUE(log.waitFor("Recovered in-progress transaction 1 on connector " + std::to_string(ca), 20000));
    wholeTurn();
    if (GetParam().anotherCard) {
        // Its charge goes on under the other card's transaction, in a report row of its own
        ASSERT_TRUE(log.waitFor("Resumed transaction 1 on connector " + std::to_string(ca) + " confirmed", 20000));
        draw(a, 5.0f);
        act(a, SimActionKindE::Authorize, "CARD-8");
        const int from = started(ca, "CARD-8");
        draw(a, 7.0f);
        act(a, SimActionKindE::StopCharging);
        const int first = billed(1, meterStart);
        const int second = billed(2, from);
        EXPECT_EQ(first, 15);
        EXPECT_EQ(second, 7);
        ASSERT_TRUE(reportsEnded());
        EXPECT_EQ(reportEnergies(""),
                  "CARD-6|1|" + std::to_string(first) + "\nCARD-8|2|" + std::to_string(second));
        return;
    }
    if (!GetParam().vehicleGone) {
        EXPECT_TRUE(log.waitFor("Resumed transaction 1 on connector " + std::to_string(ca) + " confirmed", 20000));
        clock.advance(std::chrono::seconds(16));
        wholeTurn();
        EXPECT_TRUE(none("StopTransaction"));
        return;
    }
    // The charge point reports no vehicle: no grace period holds the stop back
    EXPECT_EQ(stopReason(1), "PowerLoss");
}

// A transaction taken over whose charge point holds its card with the car there is decided as its
// charge point stood when the restart took it over: a charge that begins and ends, and the car
// that leaves, before the worker's first turn are that transaction's, billed to it
TEST_F(Ocpp16Service, ATransactionTakenOverWhoseChargeComesAndGoesBeforeTheFirstTurnIsBilledWithIt) {
    startService(2);
    act(a, SimActionKindE::Authorize, "CARD-6");
    act(a, SimActionKindE::ConnectVehicle);
    const int meterStart = started(ca, "CARD-6");
    // Killed once the station holds the transaction's id
    ASSERT_TRUE(log.waitFor("Transaction 1 started on connector " + std::to_string(ca), 20000));
    service.kill();
    // At the worker's first reading of the clock once the transaction is taken over
    auto armed = std::make_shared<std::atomic<bool>>(true);
    service.setClock([this, armed] {
        if (zyl::thread::name() == "OCPP-Service" && log.contains("Recovered in-progress transaction 1") &&
            armed->exchange(false)) {
            act(a, SimActionKindE::StartCharging);
            draw(a, 5.0f);
            act(a, SimActionKindE::StopCharging);
            act(a, SimActionKindE::DisconnectVehicle);
        }
        return clock.now();
    });
    startService(2);
    auto stop = call("StopTransaction", [](const rapidjson::Value& p) { return number(p, "transactionId") == 1; });
    ASSERT_TRUE(stop);
    ASSERT_FALSE(armed->load()) << "the worker never read the clock";
    EXPECT_EQ(text((*stop)["params"], "reason"), "Local");
    EXPECT_EQ(number((*stop)["params"], "meterStop") - meterStart, 5);
    ASSERT_TRUE(reportsEnded());
    EXPECT_EQ(reportEnergies("WHERE connector_id = " + std::to_string(ca)), "CARD-6|1|5");
}

TEST_F(Ocpp16Service, ACarLeftPluggedInAcrossARestartKeepsItsConnectorFromAReservation) {
    startService(2);
    act(a, SimActionKindE::ConnectVehicle);
    ASSERT_TRUE(status(ca, "Preparing"));
    service.destroy();
    startService(2);
    const std::string reserve = R"(,"expiryDate":"2099-01-01T00:00:00Z","idTag":"CARD-R","reservationId":)";
    EXPECT_EQ(csCall("ReserveNow", R"({"connectorId":)" + std::to_string(ca) + reserve + "1}"), "Occupied");
    EXPECT_EQ(csCall("ReserveNow", R"({"connectorId":)" + std::to_string(cb) + reserve + "2}"), "Accepted");
}

INSTANTIATE_TEST_SUITE_P(Vehicle, Ocpp16Resumed,
                         ::testing::Values(ResumedCase{"StillThere", false}, ResumedCase{"Gone", true},
                                           ResumedCase{"AnotherCardTakesTheChargeOver", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card the charge point took while the service was down (it stopped before the card's event was
// decided) opens its transaction after the restart, ending the one it supersedes; that
// transaction bills the charge its report holds.
struct HeldCardCase {
    const char* name;
    bool earlierTransaction;  // a transaction of another card was open on the connector
};
void PrintTo(const HeldCardCase& c, std::ostream* os) { *os << c.name; }

class Ocpp16HeldCard : public Ocpp16Service, public ::testing::WithParamInterface<HeldCardCase> {};

TEST_P(Ocpp16HeldCard, ACardTakenWhileTheServiceWasDownOpensItsTransactionAfterTheRestart) {
    startService(2);
    if (GetParam().earlierTransaction) {
        act(a, SimActionKindE::Authorize, "CARD-6");
        act(a, SimActionKindE::ConnectVehicle);
        started(ca, "CARD-6");
        ASSERT_TRUE(log.waitFor("Transaction 1 started on connector " + std::to_string(ca), 20000));
    } else {
        act(a, SimActionKindE::ConnectVehicle);
    }
    ASSERT_TRUE(status(ca, "Preparing"));
    service.kill();
    act(a, SimActionKindE::Authorize, "CARD-8");
    act(a, SimActionKindE::StartCharging);
    startService(2);
    const int from = started(ca, "CARD-8");
    const int id = GetParam().earlierTransaction ? 2 : 1;
    if (GetParam().earlierTransaction) {
    }
    draw(a, 7.0f);
    act(a, SimActionKindE::StopCharging);
    EXPECT_EQ(billed(id, from), 7);
    ASSERT_TRUE(reportsEnded());
    EXPECT_EQ(reportEnergies("WHERE token = 'CARD-8'"), "CARD-8|" + std::to_string(id) + "|7");
    EXPECT_EQ(reportEnergies("WHERE token = 'CARD-6'"), GetParam().earlierTransaction ? "CARD-6|1|0" : "");
}

INSTANTIATE_TEST_SUITE_P(Connector, Ocpp16HeldCard,
                         ::testing::Values(HeldCardCase{"WithoutTransaction", false},
                                           HeldCardCase{"WithAnotherCardsTransaction", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The service reads the charge points at its start, then listens to them: a charge that begins
// and ends between the two (under an authorisation its charge point held from the last run) is
// told to it once it listens, never lost to both.
TEST_F(Ocpp16Service, AChargeBetweenTheStartsReadingAndItsListeningIsToldToIt) {
    struct Heard : kesl::cp::CPEventListener {
        std::mutex lock;
        std::vector<kesl::cp::CPEventE> events;
        InternalId point;
        void onCPEvent(kesl::cp::CPEventData const& event) override {
            std::lock_guard<std::mutex> guard(lock);
            if (event.internalId == point) events.push_back(event.event);
        }
    } heard;
    heard.point = a;
    act(a, SimActionKindE::Authorize, "R1", AuthorizedByE::ocpp);
    manager().addEventListener(&heard, [this] {
        act(a, SimActionKindE::ConnectVehicle);
        act(a, SimActionKindE::StartCharging);
        draw(a, 2.0f);
        act(a, SimActionKindE::DisconnectVehicle);
    });
    manager().removeEventListener(&heard);
    using kesl::cp::CPEventE;
    std::vector<CPEventE> told;
    for (CPEventE e : heard.events) {
        if (e == CPEventE::VehicleConnected || e == CPEventE::ChargingStarted || e == CPEventE::VehicleDisconnected) {
            told.push_back(e);
        }
    }
    EXPECT_EQ(told, (std::vector<CPEventE>{CPEventE::VehicleConnected, CPEventE::ChargingStarted,
                                           CPEventE::VehicleDisconnected}));
}

// A reading of a transaction the central system got besides the periodic samples (aligned to the
// clock, or one it triggered) is the transaction's last record: one that ends with the power
// after it ends at that reading, not at its start (no charging report holds a later record: the
// charge point never told of a charge).
struct LastRecordCase {
    const char* name;
    const char* context;
    const char* configure;  // ChangeConfiguration's params before the reading ("": a trigger)
};
void PrintTo(const LastRecordCase& c, std::ostream* os) { *os << c.name; }

class Ocpp16LastRecord : public Ocpp16Service, public ::testing::WithParamInterface<LastRecordCase> {};

TEST_P(Ocpp16LastRecord, AReadingTheCentralSystemGotIsTheLastRecordOfATransactionEndedWithThePower) {
    startService(2);
    // No periodic samples: only the reading asked for comes
    ASSERT_EQ(csCall("ChangeConfiguration", R"({"key":"MeterValueSampleInterval","value":"0"})"), "Accepted");
    act(a, SimActionKindE::Authorize, "CARD-L");
    act(a, SimActionKindE::ConnectVehicle);
    const int meterStart = started(ca, "CARD-L");
    draw(a, 10.0f);
    if (*GetParam().configure != '\0') {
        ASSERT_EQ(csCall("ChangeConfiguration", GetParam().configure), "Accepted");
    } else {
        const std::string trigger =
            R"({"requestedMessage":"MeterValues","connectorId":)" + std::to_string(ca) + "}";
        ASSERT_EQ(csCall("TriggerMessage", trigger), "Accepted");
    }
    // The register the reading gave (NaN: none)
    const auto registerOf = [&](const rapidjson::Value& p) {
        double out = NAN;
        if (number(p, "transactionId") != 1 || !p.HasMember("meterValue") || !p["meterValue"].IsArray()) {
            return out;
        }
        for (const auto& value : p["meterValue"].GetArray()) {
            if (!value.HasMember("sampledValue") || !value["sampledValue"].IsArray()) continue;
            for (const auto& sample : value["sampledValue"].GetArray()) {
                if (text(sample, "context") == GetParam().context &&
                    text(sample, "measurand") == "Energy.Active.Import.Register") {
                    out = std::strtod(text(sample, "value").c_str(), nullptr);
                }
            }
        }
        return out;
    };
    auto reading =
        call("MeterValues", [&](const rapidjson::Value& p) { return registerOf(p) >= meterStart + 10.0; });
    ASSERT_TRUE(reading) << "no " << GetParam().context << " reading after the draw";
    service.kill();
    act(a, SimActionKindE::DisconnectVehicle);
    startService(2);
    auto stop =
        call("StopTransaction", [&](const rapidjson::Value& p) { return number(p, "transactionId") == 1; });
    ASSERT_TRUE(stop);
    EXPECT_EQ(text((*stop)["params"], "reason"), "PowerLoss");
    EXPECT_EQ(number((*stop)["params"], "meterStop") - meterStart, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Reading, Ocpp16LastRecord,
    ::testing::Values(LastRecordCase{"Triggered", "Trigger", ""},
                      LastRecordCase{"ClockAligned", "Sample.Clock",
                                     R"({"key":"ClockAlignedDataInterval","value":"1"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A transaction ended with the power at its report's own later record stops at the register that
// record reached, in whole Wh as every reading, where its start read a register between two Wh.
TEST_F(Ocpp16Service, AnEndWithThePowerAtTheReportsRecordStopsAtTheRegisterItReached) {
    startService(2);
    setRegister(a, 100.75f);
    int meterStart = 0;
    chargeWithCard(a, ca, "CARD-F", &meterStart);
    ASSERT_EQ(meterStart, 100);
    draw(a, 2.4f);
    service.destroy();
    act(a, SimActionKindE::DisconnectVehicle);
    startService(2);
    auto stop = call("StopTransaction", [&](const rapidjson::Value& p) { return number(p, "transactionId") == 1; });
    ASSERT_TRUE(stop);
    EXPECT_EQ(text((*stop)["params"], "reason"), "PowerLoss");
    EXPECT_EQ(number((*stop)["params"], "meterStop"), 103);  // 103.15 Wh
}

// A card whose transaction runs on another connector takes a charge over: the charge's
// transaction ends with what it was billed in its report, and the card's local charge goes on in
// a report of its own, which names no transaction.
TEST_F(Ocpp16Service, ACardChargingElsewhereTakesAChargeOverInAReportOfItsOwn) {
    startService(2);
    int meterStart = 0;
    chargeWithCard(a, ca, "CARD-A", &meterStart);
    chargeWithCard(b, cb, "CARD-B");
    draw(a, 10.0f);
    act(a, SimActionKindE::Authorize, "CARD-B");
    ASSERT_TRUE(log.waitFor("Connector " + std::to_string(ca) + " charges locally", 20000));
    draw(a, 7.0f);
    act(a, SimActionKindE::StopCharging);
    act(b, SimActionKindE::StopCharging);
    EXPECT_EQ(billed(1, meterStart), 10);
    ASSERT_TRUE(reportsEnded());
    EXPECT_EQ(reportEnergies("WHERE connector_id = " + std::to_string(ca)), "CARD-A|1|10\nCARD-B||7");
}

// A transaction that opens on a card's local charge takes the charge over in a report of its
// own: the local charge's report keeps what was drawn before, under no transaction.
TEST_F(Ocpp16Service, ATransactionOpenedOnALocalChargeTakesItOverInAReportOfItsOwn) {
    startService(2);
    ASSERT_NO_FATAL_FAILURE(chargeLocallyOnA());
    draw(a, 7.0f);
    act(a, SimActionKindE::Authorize, "CARD-C");
    const int meterStart = started(ca, "CARD-C");
    draw(a, 5.0f);
    act(a, SimActionKindE::StopCharging);
    act(b, SimActionKindE::StopCharging);
    EXPECT_EQ(billed(2, meterStart), 5);
    ASSERT_TRUE(reportsEnded());
    EXPECT_EQ(reportEnergies("WHERE connector_id = " + std::to_string(ca), true), "CARD-B||local|7\nCARD-C|2|local|5");
}

// A transaction opened with no charge yet and killed before one began takes no report of a charge
// that ended before it opened, though that charge began and ended in the second it opened in (the
// reports' times are whole seconds): after the restart its own charge is its report.
// Whether the service restarted between the earlier charge's end and the transaction's card.
class Ocpp16EarlierCharge : public Ocpp16Service, public ::testing::WithParamInterface<bool> {};

TEST_P(Ocpp16EarlierCharge, ATransactionKilledBeforeItsChargeTakesNoReportOfAnEarlierChargeOfItsSecond) {
    startService(2);
    ASSERT_NO_FATAL_FAILURE(chargeLocallyOnA());
    draw(a, 2.0f);
    act(a, SimActionKindE::StopCharging);
    act(b, SimActionKindE::StopCharging);
    ASSERT_TRUE(call("StopTransaction", [](const rapidjson::Value& p) { return number(p, "transactionId") == 1; }));
    if (GetParam()) {
        // The run that opens the transaction never heard of the earlier charge
        ASSERT_TRUE(reportsEnded());
        service.kill();
        startService(2);
    }
    act(a, SimActionKindE::Authorize, "CARD-C");
    const int meterStart = started(ca, "CARD-C");
    // Killed once the transaction is kept with its id, before any charge (a kill before the
    // station took the answer would leave transaction 2 to the central system alone). The answer
    // may come while the start is still being made, or after it: the line is the same
    ASSERT_TRUE(peertest::waitUntil(
        [&] { return log.contains("Transaction 2 started on connector " + std::to_string(ca)); }));
    int64_t opened = 0;
    ASSERT_TRUE(peertest::waitUntil([&] {
        std::istringstream lines(dbtest::journalEntries(m_dir / "ocpp", "transaction_meter_starts"));
        std::string line;
        while (std::getline(lines, line)) {
            const size_t tab = line.find('\t');
            if (tab == std::string::npos || line.substr(0, tab) != std::to_string(ca)) continue;
            const nlohmann::json json = nlohmann::json::parse(line.substr(tab + 1), nullptr, false);
            if (!json.is_object() || !json.contains("opened")) return false;
            opened = json["opened"].get<int64_t>();
            return true;
        }
        return false;
    }));
    service.kill();
    // The local charge began and ended in the second the transaction opened in
    // On the process's own connection: another writer would leave its open snapshot stale
    ASSERT_NO_FATAL_FAILURE(dbtest::exec("UPDATE charging_reports SET start_timestamp = " + std::to_string(opened) +
                                         ", stop_timestamp = " + std::to_string(opened) +
                                         " WHERE token = 'CARD-B' AND connector_id = " + std::to_string(ca) + ";"));
    startService(2);
    act(a, SimActionKindE::StartCharging);
    draw(a, 5.0f);
    act(a, SimActionKindE::StopCharging);
    EXPECT_EQ(billed(2, meterStart), 5);
    ASSERT_TRUE(reportsEnded());
    EXPECT_EQ(reportEnergies("WHERE connector_id = " + std::to_string(ca)), "CARD-B||2\nCARD-C|2|5");
}

INSTANTIATE_TEST_SUITE_P(Restart, Ocpp16EarlierCharge, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "RestartedBeforeTheCard" : "SameRun";
                         });

// A start queued while the link is down runs under its provisional id: the next card, tapped
// before the refusal comes, ends it as any other card does, and its own transaction takes the
// charge over from there in a report of its own. The refusal that comes after ends nothing more;
// each transaction is billed what it drew, each report names its id.
TEST_F(Ocpp16Service, ACardBeforeAStartsRefusalTakesTheChargeOverInAReportOfItsOwn) {
    startService(2, {{"call_request_timeout_ms", 30000}});
    int meterStart = 0;
    chargeWithCard(a, ca, "CARD-A", &meterStart);
    reply("StartTransaction", R"("key":"idTag","results":{"CARD-R":{"transactionId":7,"idTagInfo":{"status":"Invalid"}}},)"
                              R"("result":{"transactionId":8,"idTagInfo":{"status":"Accepted"}})");
    draw(a, 10.0f);
    linkDown();
    const size_t starts = log.count("Starting OCPP transaction on connector " + std::to_string(ca));
    act(a, SimActionKindE::Authorize, "CARD-R");
    ASSERT_TRUE(log.waitFor("Transaction started on connector " + std::to_string(ca) +
                                " — its StartTransaction waits for its answer",
                            20000));
    draw(a, 4.0f);
    act(a, SimActionKindE::Authorize, "CARD-B");
    ASSERT_TRUE(peertest::waitUntil(
        [&] { return log.count("Starting OCPP transaction on connector " + std::to_string(ca)) > starts + 1; }));
    draw(a, 3.0f);
    linkUp();
    auto started = call("StartTransaction", [](const rapidjson::Value& p) { return text(p, "idTag") == "CARD-B"; });
    ASSERT_TRUE(started);
    const int meterB = number((*started)["params"], "meterStart");
    EXPECT_EQ(billed(7, meterStart + 10), 4);
    EXPECT_EQ(meterB, meterStart + 14);
    EXPECT_TRUE(authorized(a));
    draw(a, 5.0f);
    act(a, SimActionKindE::StopCharging);
    EXPECT_EQ(billed(8, meterB), 8);
    ASSERT_TRUE(reportsEnded());
    EXPECT_TRUE(peertest::waitUntil([&] {
        return reportEnergies("", true) == "CARD-A|1|local|10\nCARD-R|7|local|4\nCARD-B|8|local|8";
    })) << reportEnergies("", true);
}

TEST_F(Ocpp16Service, AQueuedStartAnsweredWhileTheServiceStopsGivesItsIdToTheWaitingReport) {
    startService(2);
    linkDown();
    offlineSession(a, ca, "STOP-1");
    ASSERT_EQ(reportRows(), "STOP-1|");
    // The queued start goes out with the link; its answer comes while the service stops
    reply("StartTransaction", R"("result":{"transactionId":5,"idTagInfo":{"status":"Accepted"}},"delayMs":1000)");
    linkUp();
    ASSERT_TRUE(call("StartTransaction"));
    service.destroy();
    EXPECT_EQ(reportRows(), "STOP-1|5");
}

TEST_F(Ocpp16Service, OfflineStartTakesItsRealIdAndWritesItIntoTheSessionsReportRow) {
    startService(2);
    linkDown();
    act(a, SimActionKindE::Authorize, "CARD-7");
    act(a, SimActionKindE::ConnectVehicle);
    ASSERT_TRUE(
        log.waitFor("Transaction started on connector " + std::to_string(ca) + " — its StartTransaction waits", 30000));
    act(a, SimActionKindE::StartCharging);
    linkUp();
    started(ca, "CARD-7");
    ASSERT_TRUE(log.waitFor("Transaction on connector " + std::to_string(ca) + " takes its id 1", 30000));
    ASSERT_TRUE(peertest::waitUntil([&] {
        return dbtest::sqliteTool(m_dir / "database",
                                  "SELECT transaction_id FROM charging_reports WHERE stop_reason = 'in_progress';") ==
               "1";
    }));
}

// Five cards on one connector within a second, each ending the transaction before it and opening
// its own: each StartTransaction carries its session's moment, no later than the central system
// received it, and each card keeps its own id and report row, also after a kill right after.
TEST_F(Ocpp16Service, SuccessiveCardsWithinASecondKeepTheirMomentsIdsAndReportRows) {
    startService(2);
    act(a, SimActionKindE::ConnectVehicle);
    const std::vector<std::string> cards = {"K1", "K2", "K3", "K4", "K5"};
    for (const std::string& card : cards) act(a, SimActionKindE::Authorize, card.c_str());
    std::string expectedRows;
    for (size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(cards[i]);
        auto start = call("StartTransaction", [&](const rapidjson::Value& p) { return text(p, "idTag") == cards[i]; });
        ASSERT_TRUE(start);
        ::ocpp::types::DateTime stamped;
        ASSERT_TRUE(stamped.assign(text((*start)["params"], "timestamp")));
        // "t": the central system's clock as the frame came, in ms
        EXPECT_LE(static_cast<int64_t>(stamped.timestamp()) * 1000, (*start)["t"].GetInt64());
        const int id = static_cast<int>(i) + 1;
        if (id < static_cast<int>(cards.size())) {
            auto stop = call("StopTransaction", [&](const rapidjson::Value& p) { return number(p, "transactionId") == id; });
            ASSERT_TRUE(stop);
            EXPECT_EQ(text((*stop)["params"], "idTag"), cards[i]);
        }
        expectedRows += (i == 0 ? "" : "\n") + cards[i] + "|" + std::to_string(id);
    }
    ASSERT_TRUE(log.waitFor("Transaction 5 started on connector " + std::to_string(ca), 20000));
    service.kill();
    startService(2);
    act(a, SimActionKindE::DisconnectVehicle);
    ASSERT_TRUE(call("StopTransaction", [](const rapidjson::Value& p) { return number(p, "transactionId") == 5; }));
    ASSERT_TRUE(reportsEnded());
    EXPECT_TRUE(peertest::waitUntil([&] { return reportRows() == expectedRows; })) << reportRows();
}

TEST_F(Ocpp16Service, AnOfflineTransactionCutByARestartKeepsItsQueuedStartAndStopsBehindIt) {
    startService(2);
    linkDown();
    act(a, SimActionKindE::Authorize, "CARD-9");
    act(a, SimActionKindE::ConnectVehicle);
    ASSERT_TRUE(
        log.waitFor("Transaction started on connector " + std::to_string(ca) + " — its StartTransaction waits", 30000));
    service.destroy();
    act(a, SimActionKindE::DisconnectVehicle);
    service.init(ocppObject());
    ASSERT_TRUE(service.start());
    // Ended by the stop, the session never having charged; its stop queued behind its start
    EXPECT_TRUE(log.contains("Stopping transaction on connector " + std::to_string(ca) + " — the service stops"));
    linkUp();
    started(ca, "CARD-9");
    EXPECT_EQ(stopReason(1), "Reboot");
}

TEST_F(Ocpp16Service, TheSmallestSetpointCapsTheLimiterAndItsRemovalLiftsTheCap) {
    startService(2);
    auto profile = [](int id, const char* limit) {
        return std::string(R"({"connectorId":0,"csChargingProfiles":{"chargingProfileId":)") + std::to_string(id) +
               R"(,"stackLevel":)" + std::to_string(id) +
               R"(,"chargingProfilePurpose":"ChargePointMaxProfile","chargingProfileKind":"Relative",)"
               R"("chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":)" +
               limit + "}]}}}";
    };
    const struct {
        const char* limit;
        size_t capLines;
    } steps[] = {{"16.0", 1}, {"16.0", 1}, {"16.1", 2}, {"10.0", 3}};
    for (const auto& step : steps) {
        ASSERT_EQ(csCall("SetChargingProfile", profile(1, step.limit)), "Accepted") << step.limit;
        clock.advance(std::chrono::seconds(3));
        wholeTurn();
        wholeTurn();
        EXPECT_EQ(log.count("SmartCharging limit ->"), step.capLines) << step.limit;
    }
    ASSERT_EQ(csCall("ClearChargingProfile", "{}"), "Accepted");
    clock.advance(std::chrono::seconds(3));
    wholeTurn();
    ASSERT_TRUE(log.waitFor("SmartCharging profile cleared -> removing current-limiter cap", 20000));
}

// The cap the limiter holds follows the composite of the connector's default profile and the
// station's maximum profile: the smaller of the two in force
TEST_F(Ocpp16Service, TheDefaultProfileAndTheStationMaximumCapTheLimiterTogether) {
    startService(2);
    auto profile = [](unsigned int connector, const char* purpose, int id, const char* limit) {
        return R"({"connectorId":)" + std::to_string(connector) + R"(,"csChargingProfiles":{"chargingProfileId":)" +
               std::to_string(id) + R"(,"stackLevel":0,"chargingProfilePurpose":")" + purpose +
               R"(","chargingProfileKind":"Relative","chargingSchedule":{"chargingRateUnit":"A",)"
               R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":)" + limit + "}]}}}";
    };
    const struct {
        const char* purpose;
        bool station;
        const char* limit;
        float cap;
    } steps[] = {
        {"TxDefaultProfile", false, "16.0", 16.0f},
        {"ChargePointMaxProfile", true, "10.0", 10.0f},
        {"ChargePointMaxProfile", true, "20.0", 16.0f},
        {"TxDefaultProfile", false, "8.0", 8.0f},
    };
    auto cap = [] { return kesl::CurrentLimitManager::instance().snapshot().limits.m_ocppILimit; };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.purpose) + " " + step.limit);
        // One id per purpose: each step replaces the profile of its purpose
        const unsigned int connector = step.station ? 0u : ca;
        ASSERT_EQ(csCall("SetChargingProfile", profile(connector, step.purpose, step.station ? 2 : 1, step.limit)),
                  "Accepted");
        clock.advance(std::chrono::seconds(3));
        wholeTurn();
        EXPECT_TRUE(peertest::waitUntil([&] { return cap() == step.cap; })) << cap();
    }
    ASSERT_EQ(csCall("ClearChargingProfile", "{}"), "Accepted");
    clock.advance(std::chrono::seconds(3));
    wholeTurn();
    EXPECT_TRUE(peertest::waitUntil([&] { return cap() > 1000.0f; })) << cap();
}

std::atomic<int> g_processStops{0};
void countStop() { ++g_processStops; }
std::atomic<int> g_reboots{0};
int countReboot() {
    ++g_reboots;
    return -1;
}

struct ResetCase {
    const char* name;
    const char* type;
    const char* reason;
};

class Ocpp16Reset : public Ocpp16Service, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(Ocpp16Reset, StopsTheTransactionTwoSecondsAfterTheConfirmationThenRestarts) {
    g_processStops = 0;
    g_reboots = 0;
    kesl::service::setProcessStopHook(&countStop);
    zyl::system::setRebootCall(&countReboot);
    zyl::fs::setRootPrefix(m_dir.path());
    startService(2);
    chargeWithCard(a, ca, "CARD-8");
    ASSERT_EQ(csCall("Reset", std::string(R"({"type":")") + GetParam().type + R"("})"), "Accepted");
    wholeTurn();
    EXPECT_EQ(log.count("Executing"), 0u) << "before 2 s";
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(stopReason(1), GetParam().reason);
    const bool soft = std::string(GetParam().type) == "Soft";
    if (soft) {
        ASSERT_TRUE(peertest::waitUntil([] { return g_processStops.load() == 1; }));
        EXPECT_FALSE(authorized(a)) << "session left open";
    } else {
        ASSERT_TRUE(peertest::waitUntil([&] { return std::filesystem::exists(m_dir / "reboot-requested"); }));
        EXPECT_EQ(g_processStops.load(), 0);
    }
    EXPECT_EQ(g_reboots.load(), 0);
    zyl::fs::setRootPrefix("/");
    zyl::system::setRebootCall(nullptr);
    kesl::service::setProcessStopHook(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Types, Ocpp16Reset,
                         ::testing::Values(ResetCase{"Soft", "Soft", "SoftReset"}, ResetCase{"Hard", "Hard", "HardReset"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A test paces its steps on the worker's own signals: a turn after a wake-up, and the inputs of
// the charge points carried out; each wait ends as the worker gets there, not at its bound
TEST_F(Ocpp16Service, TheWaitsForTheWorkerEndAsItTakesItsTurnAndItsInputs) {
    // Nothing runs: no turn comes and no input waits
    EXPECT_FALSE(service.waitTurnTaken(service.clockMoved(), std::chrono::milliseconds(0)));
    EXPECT_TRUE(service.waitInputsTaken(std::chrono::milliseconds(0)));
    startService(2);
    constexpr auto kBound = std::chrono::seconds(30);
    for (int round = 0; round < 16; ++round) {
        const auto from = std::chrono::steady_clock::now();
        ASSERT_TRUE(service.waitTurnTaken(service.clockMoved(), kBound)) << "round " << round;
        act(round % 2 == 0 ? a : b,
            round % 4 < 2 ? SimActionKindE::ConnectVehicle : SimActionKindE::DisconnectVehicle);
        ASSERT_TRUE(service.waitInputsTaken(kBound)) << "round " << round;
        EXPECT_LT(std::chrono::steady_clock::now() - from, kBound / 2) << "round " << round;
    }
    service.stop();
    EXPECT_FALSE(service.waitTurnTaken(service.clockMoved(), std::chrono::milliseconds(0)));
}

TEST_F(Ocpp16Service, AuthorizeIdTagAnswersByStateAndVerdict) {
    EXPECT_EQ(service.authorizeIdTag(zyl::String("T")), IProtocolService::AUTH_NOT_RUNNING);
    reply("Authorize", R"("key":"idTag","results":{"BAD":{"idTagInfo":{"status":"Invalid"}}},)"
                       R"("result":{"idTagInfo":{"status":"Accepted"}})");
    startService(2);
    EXPECT_EQ(service.authorizeIdTag(zyl::String("GOOD")), IProtocolService::AUTH_ACCEPTED);
    EXPECT_EQ(service.authorizeIdTag(zyl::String("BAD")), IProtocolService::AUTH_REJECTED);
    service.stop();
    EXPECT_EQ(service.authorizeIdTag(zyl::String("GOOD")), IProtocolService::AUTH_NOT_RUNNING);
}

TEST_F(Ocpp16Service, AStopGivesThePendingAuthorisationWaitBackToTheManager) {
    startService(2);
    ASSERT_EQ(csCall("ChangeConfiguration", R"({"key":"ConnectionTimeOut","value":"40"})"), "Accepted");
    wholeTurn();
    EXPECT_EQ(kesl::cp::pendingAuthorizationTimeout(), std::chrono::seconds(40));
    service.stop();
    EXPECT_EQ(kesl::cp::pendingAuthorizationTimeout(), kesl::cp::kPendingAuthorizationWithoutEnd);
}

TEST_F(Ocpp16Service, StartTwiceKeepsOneWorkerAndAStopEndsAnUnreachableRegistration) {
    cs.stop();
    service.init(ocppObject());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.start());
    EXPECT_EQ(log.count("OCPP 1.6 service already running"), 1u);
    ASSERT_TRUE(log.waitFor("OCPP 1.6 Charge Point started", 20000));
    EXPECT_EQ(service.authorizeIdTag(zyl::String("T")), IProtocolService::AUTH_NOT_CONNECTED);
    service.stop();
    EXPECT_FALSE(service.running());
    EXPECT_EQ(service.connectionStatus(), kesl::protocol::ProtocolConnectionStatusE::Disconnected);
}

TEST_F(Ocpp16Service, OfflineTheStackDecidesFromTheLocalListTheCentralSystemSent) {
    startService(2);
    for (const char* key : {"LocalAuthListEnabled", "LocalAuthorizeOffline"}) {
        ASSERT_EQ(csCall("ChangeConfiguration", std::string(R"({"key":")") + key + R"(","value":"true"})"), "Accepted")
            << key;
    }
    ASSERT_EQ(csCall("SendLocalList", R"({"listVersion":1,"updateType":"Full","localAuthorizationList":)"
                                      R"([{"idTag":"LISTED","idTagInfo":{"status":"Accepted"}}]})"),
              "Accepted");
    linkDown();
    EXPECT_EQ(service.authorizeIdTag(zyl::String("LISTED")), IProtocolService::AUTH_ACCEPTED);
    EXPECT_EQ(service.authorizeIdTag(zyl::String("UNLISTED")), IProtocolService::AUTH_NOT_CONNECTED);
}

// Interval keys are OCPP integers, the ping interval is kept doubled in 16 bits: a change beyond
// is refused and the key keeps its value
TEST_F(Ocpp16Service, IntervalsBeyondWhatTheStationKeepsAreRejectedAndNothingIsStored) {
    struct Case {
        const char* key;
        const char* value;
        const char* status;
        const char* stored;
    };
    const std::vector<Case> cases = {
        {"MeterValueSampleInterval", "30", "Accepted", "30"},
        {"MeterValueSampleInterval", "2147483648", "Rejected", "30"},
        {"MeterValueSampleInterval", "4294967295", "Rejected", "30"},
        {"HeartbeatInterval", "2147483647", "Accepted", "2147483647"},
        {"HeartbeatInterval", "2147483648", "Rejected", "2147483647"},
        {"ClockAlignedDataInterval", "3000000000", "Rejected", "100"},
        {"TransactionMessageRetryInterval", "4294967296", "Rejected", "5"},
        {"WebSocketPingInterval", "65536", "Rejected", "10"},
        {"WebSocketPingInterval", "32768", "Rejected", "10"},
        {"WebSocketPingInterval", "32767", "RebootRequired", "32767"},
    };
    startService(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        EXPECT_EQ(csCall("ChangeConfiguration", std::string(R"({"key":")") + c.key + R"(","value":")" + c.value + "\"}"),
                  c.status);
        cs.command(std::string(R"({"cmd":"call","method":"GetConfiguration","params":{"key":[")") + c.key + R"("]}})");
        auto answer = cs.waitFor("callResult",
                                 [](const rapidjson::Document& d) { return text(d, "method") == "GetConfiguration"; });
        ASSERT_TRUE(answer);
        const rapidjson::Value& keys = (*answer)["result"]["configurationKey"];
        ASSERT_TRUE(keys.IsArray() && keys.Size() == 1u);
        EXPECT_EQ(text(keys[0], "value"), c.stored);
    }
}

// The link drops while the worker still waits to see the registration: the status stays
// Disconnected and the service decides offline, not as if it were still connected.
TEST_F(Ocpp16Service, ALinkLostRightAfterTheBootStaysDisconnected) {
    service.init(ocppObject());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(call("BootNotification"));
    linkDown();
    EXPECT_FALSE(peertest::waitUntil(
        [&] { return service.connectionStatus() != kesl::protocol::ProtocolConnectionStatusE::Disconnected; },
        std::chrono::milliseconds(1000)));
    EXPECT_EQ(service.authorizeIdTag(zyl::String("UNLISTED")), IProtocolService::AUTH_NOT_CONNECTED);
}

// Configured connector ids 2 and 1 on the charge points at positions 1 and 2: statuses,
// remote start and transactions all follow the configured numbers.
TEST_F(Ocpp16Service, ConfiguredConnectorIdsNumberStatusesRemoteStartAndTransactions) {
    const std::vector<InternalId> ids = manager().getIds();
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_EQ(manager().updateCP(ids[0], {{"connector_id", 2}}, kesl::cp::PrivilegesE::Developer), zyl::ErrorE::Ok);
    ASSERT_EQ(manager().updateCP(ids[1], {{"connector_id", 1}}, kesl::cp::PrivilegesE::Developer), zyl::ErrorE::Ok);
    ASSERT_EQ(manager().connectorIdOf(ids[0]), 2u);
    ASSERT_EQ(manager().connectorIdOf(ids[1]), 1u);
    startService(2);
    ASSERT_EQ(csCall("RemoteStartTransaction", R"({"idTag":"CONF-1","connectorId":2})"), "Accepted");
    act(ids[0], SimActionKindE::ConnectVehicle);
    started(2, "CONF-1");
    EXPECT_TRUE(authorized(ids[0]));
    EXPECT_FALSE(authorized(ids[1]));
}

// Sessions that end while their StartTransaction still waits offline: once the queued starts are
// answered, each session's own report row carries its transaction's id (two on one connector).
TEST_F(Ocpp16Service, SessionsEndedOfflineGetTheirIdsInTheirOwnReportRows) {
    startService(2);
    linkDown();
    offlineSession(a, ca, "OFF-1");
    offlineSession(b, cb, "OFF-2");
    offlineSession(a, ca, "OFF-3");
    ASSERT_EQ(reportRows(), "OFF-1|\nOFF-2|\nOFF-3|");
    linkUp();
    started(ca, "OFF-1");
    started(cb, "OFF-2");
    started(ca, "OFF-3");
    EXPECT_TRUE(peertest::waitUntil([&] { return reportRows() == "OFF-1|1\nOFF-2|2\nOFF-3|3"; })) << reportRows();
}

// The service behind the protocol registry, where the card flow looks for it.
class RegisteredService : public prototest::ProtocolServiceStub {
public:
    explicit RegisteredService(kesl::Ocpp16Service& service) : m_service(service) {}
    bool running() const override { return m_service.running(); }
    uint32_t authorizeIdTag(const zyl::String& idTag, IdTokenTypeE type) override {
        return m_service.authorizeIdTag(idTag, type);
    }

private:
    kesl::Ocpp16Service& m_service;
};

// The test's service as the engine of the OCPP protocol service, which the card flow asks where
// an accepted card goes; the test starts and stops the service itself.
class BorrowedEngine : public kesl::protocol::IOcppEngine {
public:
    explicit BorrowedEngine(kesl::Ocpp16Service& service) : m_service(service) {}
    void init(const nlohmann::json&) override {}
    bool start() override { return m_service.running(); }
    void stop() override {}
    void destroy() override {}
    bool running() const override { return m_service.running(); }
    ProtocolConnectionStatusE connectionStatus() const override { return m_service.connectionStatus(); }
    uint32_t authorizeIdTag(const zyl::String& idTag, IProtocolService::IdTokenTypeE type) override {
        return m_service.authorizeIdTag(idTag, type);
    }
    kesl::protocol::CardBinding cardBinding(const zyl::String& idTag) override { return m_service.cardBinding(idTag); }
    std::string cardRefusal(const zyl::String& idTag, uint32_t chargePoint) override {
        return m_service.cardRefusal(idTag, chargePoint);
    }

private:
    kesl::Ocpp16Service& m_service;
};

// One virtual reader and the service registered for the card flow, both gone at the end.
// `bound`: registered as the OCPP protocol service, so that the OCPP rules bind the cards.
struct CardFlow {
    explicit CardFlow(kesl::Ocpp16Service& service, bool bound = false) {
        readers(nlohmann::json::array({rfidtest::virtualReader(rfidtest::READER_A)}));
        if (bound) {
            registry().registerService(zyl::UniquePtr<kesl::protocol::IProtocolService>(new kesl::protocol::OcppProtocolService(
                kesl::protocol::OCPP16_VERSION,
                zyl::UniquePtr<kesl::protocol::IOcppEngine>(new BorrowedEngine(service)))));
        } else {
            registry().registerService(zyl::UniquePtr<kesl::protocol::IProtocolService>(new RegisteredService(service)));
        }
    }
    ~CardFlow() {
        registry().registerService(
            zyl::UniquePtr<kesl::protocol::IProtocolService>(new prototest::ProtocolServiceStub()));
        readers(nlohmann::json::array());
    }
    static void readers(const nlohmann::json& list) {
        kesl::ConfigManager::instance().setSection("rfid",
                                                   {{"rfid_authorization_enabled", true}, {"readers_config", list}});
        EXPECT_EQ(kesl::rfid::RFIDManager::instance().initialize(), zyl::ErrorE::Ok);
    }
    static kesl::protocol::ProtocolProxyManager& registry() { return kesl::protocol::ProtocolProxyManager::instance(); }
    static zyl::ErrorE scan(const char* uid) {
        return kesl::rfid::RFIDManager::instance().simulateScan(InternalId(rfidtest::READER_A), zyl::String(uid));
    }
};

// The worker is held at the start of its turn while the test queues inputs behind its back.
class Ocpp16LateWorker : public Ocpp16Service {
protected:
    void SetUp() override {
        Ocpp16Service::SetUp();
        service.setBeforeTurn([this] { gate.pass(); });
    }
    void TearDown() override {
        gate.open();  // a failed check while the gate held the worker would hang the stop
        Ocpp16Service::TearDown();
    }
    void holdWorker() {
        gate.close();
        clock.advance(std::chrono::seconds(1));  // wakes the worker, which the gate holds
        ASSERT_TRUE(gate.holding(std::chrono::seconds(10)));
    }
    // One tap of the card on the reader: "<result>/<action or reason>".
    static std::string tap(const char* uid) {
        kesl::rfid::RFIDManager::CardResult result;
        EXPECT_EQ(kesl::rfid::RFIDManager::instance().simulateScan(InternalId(rfidtest::READER_A), zyl::String(uid),
                                                                    true, &result),
                  zyl::ErrorE::Ok);
        return result.result + "/" + (result.action.empty() ? result.reason : result.action);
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

// A scheduled Inoperative that takes effect as another card ends the transaction: the charge the
// charge point began under that card before the worker took it is refused, its report row a
// refused session's (DeAuthorized), not a local stop's energy without a transaction.
TEST_F(Ocpp16LateWorker, AChargeBegunBeforeAScheduledInoperativeTookEffectIsRefused) {
    startService(2);
    act(a, SimActionKindE::Authorize, "CARD-A");
    act(a, SimActionKindE::ConnectVehicle);
    started(ca, "CARD-A");
    ASSERT_EQ(csCall("ChangeAvailability", R"({"connectorId":)" + std::to_string(ca) + R"(,"type":"Inoperative"})"),
              "Scheduled");
    ASSERT_TRUE(log.waitFor("availability -> Inoperative once its transaction ends", 20000));
    holdWorker();
    // While the gate holds the worker: another card on a, and its charge
    act(a, SimActionKindE::Authorize, "CARD-C");
    act(a, SimActionKindE::StartCharging);
    const std::string row = "SELECT transaction_id || '|' || stop_reason FROM charging_reports WHERE token = 'CARD-C';";
    ASSERT_TRUE(peertest::waitUntil([&] { return !dbtest::sqliteTool(m_dir / "database", row).empty(); }))
        << "the charge point did not charge before the worker took the card";
    gate.open();
    ASSERT_TRUE(status(ca, "Unavailable"));
    EXPECT_TRUE(peertest::waitUntil([&] { return !status(a).charging.value() && !authorized(a); }))
        << "energy flows without a transaction";
    EXPECT_TRUE(peertest::waitUntil([&] { return dbtest::sqliteTool(m_dir / "database", row) == "|deauthorized"; }))
        << dbtest::sqliteTool(m_dir / "database", row);
    EXPECT_FALSE(call("StartTransaction",
                      [&](const rapidjson::Value& p) { return number(p, "connectorId") == static_cast<int>(ca); },
                      std::chrono::milliseconds(1000)))
        << "a transaction opened on an Inoperative connector";
}


// A card of a group is bound as of after the queued inputs: not to a transaction of its group
// that a queued unplug already ends, nor to a reservation of its group that a queued session
// already uses up. It waits for a car of its own and opens its transaction there.
struct QueuedBindingCase {
    const char* name;
    bool reservation;  // else a transaction of the group runs on a
};
void PrintTo(const QueuedBindingCase& c, std::ostream* os) { *os << c.name; }

class Ocpp16QueuedBinding : public Ocpp16LateWorker, public ::testing::WithParamInterface<QueuedBindingCase> {};

TEST_P(Ocpp16QueuedBinding, ACardIsBoundAsOfAfterTheQueuedInputs) {
    CardFlow flow(service, true);
    startService(2);
    reply("Authorize", R"("result":{"idTagInfo":{"status":"Accepted","parentIdTag":"FLEET"}})");
    unsigned int freeConnector = cb;
    InternalId freeCp = b;
    if (GetParam().reservation) {
        ASSERT_EQ(csCall("ReserveNow", R"({"connectorId":)" + std::to_string(cb) +
                                           R"(,"expiryDate":"2099-01-01T00:00:00Z","idTag":"CARD-R",)"
                                           R"("parentIdTag":"FLEET","reservationId":7})"),
                  "Accepted");
        ASSERT_TRUE(status(cb, "Reserved"));
        holdWorker();
        // CARD-R's session takes the reserved connector up
        act(b, SimActionKindE::Authorize, "CARD-R");
        act(b, SimActionKindE::ConnectVehicle);
        freeConnector = ca;
        freeCp = a;
    } else {
        ASSERT_EQ(tap("CARD-A"), "accepted/pending");
        act(a, SimActionKindE::ConnectVehicle);
        started(ca, "CARD-A");
        act(a, SimActionKindE::StartCharging);
        ASSERT_TRUE(status(ca, "Charging"));
        holdWorker();
        act(a, SimActionKindE::DisconnectVehicle);
    }
    const std::string tapped = tap("CARD-B");
    gate.open();

    EXPECT_EQ(tapped, "accepted/pending");
    if (GetParam().reservation) {
        auto start = call("StartTransaction", [&](const rapidjson::Value& p) { return text(p, "idTag") == "CARD-R"; });
        ASSERT_TRUE(start);
        EXPECT_EQ(number((*start)["params"], "connectorId"), static_cast<int>(cb));
        EXPECT_EQ(number((*start)["params"], "reservationId"), 7);
    } else {
        EXPECT_EQ(stopReason(1), "EVDisconnected");
    }
    act(freeCp, SimActionKindE::ConnectVehicle);
    started(freeConnector, "CARD-B");
    EXPECT_TRUE(authorized(freeCp));
}

INSTANTIATE_TEST_SUITE_P(Bindings, Ocpp16QueuedBinding,
                         ::testing::Values(QueuedBindingCase{"TransactionAQueuedUnplugEnds", false},
                                           QueuedBindingCase{"ReservationAQueuedSessionUsesUp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A car comes and goes on a reserved connector, then the reservation is cancelled, all behind the
// worker's back: the car's statuses are told as of its inputs, when the connector was still
// reserved, not from the stack, whose reservation is gone by then.
TEST_F(Ocpp16LateWorker, TheStatusOfAQueuedInputFollowsTheReservationAsOfIt) {
    startService(2);
    ASSERT_EQ(csCall("ReserveNow", R"({"connectorId":)" + std::to_string(cb) +
                                       R"(,"expiryDate":"2099-01-01T00:00:00Z","idTag":"CARD-R","reservationId":3})"),
              "Accepted");
    ASSERT_TRUE(status(cb, "Reserved"));
    holdWorker();
    log.clear();
    act(b, SimActionKindE::ConnectVehicle);
    act(b, SimActionKindE::DisconnectVehicle);
    const std::string cancelled = csCall("CancelReservation", R"({"reservationId":3})");
    gate.open();
    EXPECT_EQ(cancelled, "Accepted");
    ASSERT_TRUE(status(cb, "Available"));
    ASSERT_TRUE(service.waitInputsTaken(std::chrono::seconds(10)));
    const std::string prefix = "OCPP 1.6: Connector " + std::to_string(cb) + " status -> ";
    std::string told;
    for (const std::string& line : log.matching(prefix)) {
        told += (told.empty() ? "" : ",") + line.substr(line.find(prefix) + prefix.size());
    }
    // Reserved, or nothing new: the reservation's Reserved was told as the worker took it
    EXPECT_TRUE(told.empty() || told == "Reserved") << told;
}

// A reservation accepted behind a car that came and went on its connector, all behind the
// worker's back: the car's statuses are told as of its inputs, without the reservation, and the
// reservation's Reserved once the worker takes it.
TEST_F(Ocpp16LateWorker, AReservationAcceptedBehindQueuedInputsIsToldOnceItIsTaken) {
    startService(2);
    holdWorker();
    act(b, SimActionKindE::ConnectVehicle);
    act(b, SimActionKindE::DisconnectVehicle);
    const std::string reserved = csCall("ReserveNow", R"({"connectorId":)" + std::to_string(cb) +
                                                          R"(,"expiryDate":"2099-01-01T00:00:00Z","idTag":"CARD-R","reservationId":4})");
    gate.open();
    EXPECT_EQ(reserved, "Accepted");
    ASSERT_TRUE(service.waitInputsTaken(std::chrono::seconds(10)));
    EXPECT_TRUE(status(cb, "Reserved"));
}

// A remote stop accepted and answered, the station killed before its worker carried it out: the
// next start ends the transaction as the stop had it (Remote, at its moment), once, and the
// transaction's report says so with the energy the central system bills. One whose
// deauthorisation never reached the charge point (the kill fell between the two) stops the charge
// as the restart carries it out, with all it drew; so does a start the central system refused late.
struct UnappliedStopCase {
    const char* name;
    bool charging;       // else its car and card are there, no charge yet
    bool neverStopped;   // the charge point charged on: the logged input is all there is of it
    int drawn;           // what the StopTransaction bills
    kesl::session::InputE logged = kesl::session::InputE::RemoteStop;
    const char* reason = "Remote";  // the StopTransaction's, and its report's
    const char* reportReason = "remote";
};
void PrintTo(const UnappliedStopCase& c, std::ostream* os) { *os << c.name; }

// Inputs left in the journal's log after the last run's (journaltest::logInputs).
class Ocpp16UnappliedCommand : public Ocpp16LateWorker {
protected:
    // A command's input as the service logs it, with the moment now.
    static kesl::session::SessionInput command(kesl::session::InputE kind, unsigned int connector) {
        kesl::session::SessionInput input;
        input.kind = kind;
        input.connector = connector;
        input.moment.utcMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        return input;
    }
};

class Ocpp16UnappliedStop : public Ocpp16UnappliedCommand, public ::testing::WithParamInterface<UnappliedStopCase> {};

TEST_P(Ocpp16UnappliedStop, EndsItsTransactionAfterTheRestart) {
    startService(2);
    int meterStart = 0;
    if (GetParam().charging) {
        chargeWithCard(a, ca, "CARD-S", &meterStart);
        draw(a, 5.0f);
    } else {
        act(a, SimActionKindE::Authorize, "CARD-S");
        act(a, SimActionKindE::ConnectVehicle);
        meterStart = started(ca, "CARD-S");
    }
    ASSERT_TRUE(service.waitInputsTaken(std::chrono::seconds(10)));
    if (GetParam().neverStopped) {
        service.kill();
        // As the stack's thread logged it
        kesl::session::SessionInput stop = command(GetParam().logged, ca);
        stop.transactionId = 1;
        stop.serial = 1;
        stop.pointDeauthorized = true;
        stop.startRefused = GetParam().logged == kesl::session::InputE::TransactionDeAuth;
        stop.moment.meter = meterStart + 5;
        journaltest::logInputs(m_dir / "ocpp", {stop});
        draw(a, 3.0f);
    } else {
        holdWorker();
        ASSERT_EQ(csCall("RemoteStopTransaction", R"({"transactionId":1})"), "Accepted");
        killWithTheWorkerHeld();
    }
    startService(2);
    auto stop = call("StopTransaction", [](const rapidjson::Value& p) { return number(p, "transactionId") == 1; });
    ASSERT_TRUE(stop);
    EXPECT_EQ(text((*stop)["params"], "reason"), GetParam().reason);
    EXPECT_EQ(number((*stop)["params"], "meterStop") - meterStart, GetParam().drawn);
    EXPECT_FALSE(call("StopTransaction", nullptr, std::chrono::milliseconds(1000))) << "stopped twice";
    ASSERT_TRUE(reportsEnded());
    EXPECT_EQ(reportEnergies("WHERE token = 'CARD-S'", true),
              std::string("CARD-S|1|") + GetParam().reportReason + "|" + std::to_string(GetParam().drawn));
    EXPECT_FALSE(authorized(a));
}

INSTANTIATE_TEST_SUITE_P(Sessions, Ocpp16UnappliedStop,
                         ::testing::Values(UnappliedStopCase{"Charging", true, false, 5},
                                           UnappliedStopCase{"NotYetCharging", false, false, 0},
                                           UnappliedStopCase{"ChargingOnUnstopped", true, true, 8},
                                           UnappliedStopCase{"StartRefusedChargingOn", true, true, 8,
                                                             kesl::session::InputE::TransactionDeAuth, "DeAuthorized",
                                                             "deauthorized"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A remote start accepted and answered, the station killed before its worker carried it out (or
// took the answer of its idTag's authorisation): the next start authorises the charge point for it
// while its wait for the car lasts, and the car that comes starts its transaction. One that waited
// past its time, or whose idTag was refused since, authorises nothing.
struct UnappliedStartCase {
    const char* name;
    std::vector<kesl::session::InputE> logged;  // none: accepted while the worker was held
    int64_t agoMs;                              // how long before the restart it came
    bool authorises;
};
void PrintTo(const UnappliedStartCase& c, std::ostream* os) { *os << c.name; }

class Ocpp16UnappliedStart : public Ocpp16UnappliedCommand, public ::testing::WithParamInterface<UnappliedStartCase> {};

TEST_P(Ocpp16UnappliedStart, AuthorisesItsChargePointAfterTheRestart) {
    const UnappliedStartCase& c = GetParam();
    startService(2);
    if (c.logged.empty()) {
        holdWorker();
        ASSERT_EQ(csCall("RemoteStartTransaction", R"({"idTag":"REMOTE-U","connectorId":)" + std::to_string(ca) + "}"),
                  "Accepted");
        killWithTheWorkerHeld();
    } else {
        service.kill();
        std::vector<kesl::session::SessionInput> inputs;
        for (kesl::session::InputE kind : c.logged) {
            inputs.push_back(command(kind, ca));
            inputs.back().tag = "REMOTE-U";
            inputs.back().moment.utcMs -= c.agoMs;
        }
        journaltest::logInputs(m_dir / "ocpp", inputs);
    }
    ASSERT_FALSE(authorized(a));
    startService(2);
    ASSERT_TRUE(service.waitInputsTaken(std::chrono::seconds(10)));
    EXPECT_EQ(authorized(a), c.authorises);
    act(a, SimActionKindE::ConnectVehicle);
    if (c.authorises) {
        started(ca, "REMOTE-U");
    } else {
        EXPECT_FALSE(call("StartTransaction", nullptr, std::chrono::milliseconds(1000)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, Ocpp16UnappliedStart,
    ::testing::Values(UnappliedStartCase{"Held", {}, 0, true},
                      UnappliedStartCase{"ItsAuthorisationAnswered", {kesl::session::InputE::RemoteAuthorized}, 0, true},
                      UnappliedStartCase{"PastItsWait", {kesl::session::InputE::RemoteStart}, 10 * 60 * 1000, false},
                      UnappliedStartCase{"RefusedSince",
                                         {kesl::session::InputE::RemoteStart, kesl::session::InputE::RemoteRefused}, 0,
                                         false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ocpp16Service, ACardOnTheVirtualReaderIsAuthorizedThenStartsItsTransaction) {
    const char* const card = "04A1B2C3";
    CardFlow flow(service);
    startService(2);
    act(b, SimActionKindE::ConnectVehicle);
    ASSERT_TRUE(status(cb, "Preparing"));
    ASSERT_EQ(CardFlow::scan(card), zyl::ErrorE::Ok);
    auto authorize = call("Authorize", [&](const rapidjson::Value& p) { return text(p, "idTag") == card; });
    ASSERT_TRUE(authorize);
    auto start = call("StartTransaction", [&](const rapidjson::Value& p) {
        return number(p, "connectorId") == static_cast<int>(cb) && text(p, "idTag") == card;
    });
    ASSERT_TRUE(start);
    EXPECT_LE((*authorize)["t"].GetInt64(), (*start)["t"].GetInt64());
    EXPECT_TRUE(authorized(b));
    EXPECT_FALSE(authorized(a));
}

// A status the charge-point manager holds without an event for it: the 30 s reconciliation sends
// it once, not before.
struct MissedCase {
    const char* name;
    void (*edit)(kesl::cp::general::GeneralStatus&);
    const char* status;
};

class Ocpp16Reconcile : public Ocpp16Service, public ::testing::WithParamInterface<MissedCase> {};

TEST_P(Ocpp16Reconcile, SendsAStatusTheEventsMissedOnceThirtySecondsPassed) {
    startService(2);
    setStatus(a, GetParam().edit);
    auto missed = [&](std::chrono::milliseconds timeout) {
        return call("StatusNotification",
                    [&](const rapidjson::Value& p) {
                        return number(p, "connectorId") == static_cast<int>(ca) &&
                               text(p, "status") == GetParam().status;
                    },
                    timeout);
    };
    clock.advance(std::chrono::seconds(20));
    wholeTurn();
    EXPECT_FALSE(missed(std::chrono::milliseconds(1000))) << "before 30 s";
    clock.advance(std::chrono::seconds(11));
    ASSERT_TRUE(missed(peertest::EVENT_TIMEOUT));
    EXPECT_TRUE(log.contains("Reconcile connector " + std::to_string(ca) + " -> " + GetParam().status));
    clock.advance(std::chrono::seconds(31));
    wholeTurn();
    wholeTurn();
    EXPECT_FALSE(missed(std::chrono::milliseconds(1000))) << "sent twice";
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, Ocpp16Reconcile,
    ::testing::Values(
        MissedCase{"Fault",
                   [](kesl::cp::general::GeneralStatus& s) {
                       s.vehicle_state.set(kesl::cp::common::VehicleStateE::error);
                   },
                   "Faulted"}),
    [](const auto& info) { return std::string(info.param.name); });

// A charge point whose report says it went offline is Unavailable at once, and Available again
// as soon as it is back.
TEST_F(Ocpp16Service, AChargePointGoingOfflineAndBackIsToldAtOnce) {
    startService(2);
    setStatus(a, [](kesl::cp::general::GeneralStatus& s) {
        s.connection_state.set(kesl::cp::common::ConnectionStateE::offline);
    });
    ASSERT_TRUE(status(ca, "Unavailable"));
    setStatus(a, [](kesl::cp::general::GeneralStatus& s) {
        s.connection_state.set(kesl::cp::common::ConnectionStateE::online);
        s.vehicle_state.set(kesl::cp::common::VehicleStateE::not_connected);
    });
    ASSERT_TRUE(status(ca, "Available"));
}

// An exception inside a worker turn: status Error and a log line; the worker is gone until the
// service is stopped and started again, after which it works as before.
TEST_F(Ocpp16Service, AnExceptionInTheWorkerLeavesErrorUntilAStopAndAStart) {
    startService(2);
    clock.failNext();
    ASSERT_TRUE(log.waitFor("OCPP 1.6 worker exception: clock unreadable", 20000));
    ASSERT_TRUE(peertest::waitUntil([&] { return !service.running(); }));
    EXPECT_EQ(service.connectionStatus(), ProtocolConnectionStatusE::Error);
    service.stop();
    EXPECT_EQ(service.connectionStatus(), ProtocolConnectionStatusE::Disconnected);
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(call("BootNotification"));
    ASSERT_TRUE(status(ca));
    ASSERT_TRUE(
        peertest::waitUntil([&] { return service.connectionStatus() == ProtocolConnectionStatusE::Connected; }));
    act(a, SimActionKindE::ConnectVehicle);
    EXPECT_TRUE(status(ca, "Preparing")) << "no worker after the restart";
    EXPECT_TRUE(service.running());
}

}  // namespace

// A start queued while the link was down and refused under an id once it is back: its
// transaction ends as the refusal comes (DeAuthorized), its report names the refused id, and a
// kill after that leaves the restart the one row it had.
TEST_F(Ocpp16Service, ARefusedStartKilledAfterItsRefusalKeepsItsReportWithItsId) {
    startService(2, {{"call_request_timeout_ms", 30000}});
    linkDown();
    // Each start answered 5 s late; the first card's refused
    reply("StartTransaction", R"("key":"idTag","results":{"CARD-W":{"transactionId":7,"idTagInfo":{"status":"Blocked"}}},)"
                              R"("result":{"transactionId":8,"idTagInfo":{"status":"Accepted"}},"delayMs":5000)");
    act(a, SimActionKindE::Authorize, "CARD-W");
    act(a, SimActionKindE::ConnectVehicle);
    ASSERT_TRUE(log.waitFor("Starting OCPP transaction on connector " + std::to_string(ca), 20000));
    act(b, SimActionKindE::Authorize, "CARD-V");
    act(b, SimActionKindE::ConnectVehicle);
    linkUp();
    ASSERT_TRUE(call("StartTransaction", [](const rapidjson::Value& p) { return text(p, "idTag") == "CARD-V"; }));
    auto stop = call("StopTransaction", [](const rapidjson::Value& p) { return number(p, "transactionId") == 7; });
    ASSERT_TRUE(stop);
    EXPECT_EQ(text((*stop)["params"], "reason"), "DeAuthorized");
    ASSERT_TRUE(peertest::waitUntil(
        [&] { return reportEnergies("WHERE token = 'CARD-W'", true) == "CARD-W|7|deauthorized|0"; }))
        << reportEnergies("WHERE token = 'CARD-W'", true);
    service.kill();
    startService(2);
    EXPECT_EQ(reportEnergies("WHERE token = 'CARD-W'", true), "CARD-W|7|deauthorized|0");
    // The same StopTransaction sent again (killed before its answer dropped it from the queue) is
    // one end; another one is a second end
    const auto again = call("StopTransaction", [](const rapidjson::Value& p) { return number(p, "transactionId") == 7; },
                            std::chrono::milliseconds(2000));
    if (again) {
        EXPECT_EQ(text((*again)["params"], "reason"), text((*stop)["params"], "reason")) << "transaction 7 ended twice";
        EXPECT_EQ(text((*again)["params"], "timestamp"), text((*stop)["params"], "timestamp"))
            << "transaction 7 ended twice";
        EXPECT_EQ(number((*again)["params"], "meterStop"), number((*stop)["params"], "meterStop"))
            << "transaction 7 ended twice";
    }
}

// A start the stack took the answer of just before a kill, before the worker came to it: the
// stack keeps the id for the stop queued behind, sends no start again and no answer comes, so the
// restarted service takes the id the stack kept into the report of the transaction that ended.
// The kill between the two is made on disk: the queued start taken out, its id kept as the stack
// keeps it.
TEST_F(Ocpp16Service, AStartAnsweredJustBeforeAKillHasItsIdInItsReportAfterTheRestart) {
    startService(2, {{"call_request_timeout_ms", 2000}});
    linkDown();
    act(a, SimActionKindE::Authorize, "CARD-W");
    act(a, SimActionKindE::ConnectVehicle);
    ASSERT_TRUE(log.waitFor("Transaction started on connector " + std::to_string(ca) +
                                " — its StartTransaction waits for its answer",
                            20000));
    act(a, SimActionKindE::DisconnectVehicle);
    const std::filesystem::path stack = m_dir / "ocpp" / "ocpp16.db";
    ASSERT_TRUE(peertest::waitUntil([&] {
        return dbtest::sqliteTool(stack, "SELECT COUNT(*) FROM RequestFifo WHERE action = 'StopTransaction';") == "1";
    })) << "the stop was not queued";
    ASSERT_TRUE(peertest::waitUntil([&] { return reportEnergies("WHERE token = 'CARD-W'", true) == "CARD-W||ev_disconnected|0"; }))
        << reportEnergies("WHERE token = 'CARD-W'", true);
    service.kill();
    dbtest::sqliteTool(stack, "UPDATE Connectors SET transaction_id_offline = 8, transaction_id_offline_start = "
                              "(SELECT strftime('%s', json_extract(request, '$.timestamp')) FROM RequestFifo "
                              "WHERE action = 'StartTransaction'), transaction_id_offline_start_key = "
                              "(SELECT start_key FROM RequestFifo WHERE action = 'StartTransaction') WHERE id = " +
                              std::to_string(ca) + ";"
                              "DELETE FROM RequestFifo WHERE action = 'StartTransaction';");
    ASSERT_EQ(dbtest::sqliteTool(stack, "SELECT COUNT(*) FROM Connectors WHERE transaction_id_offline_start > 0;"), "1");
    linkUp();
    startService(2);
    EXPECT_TRUE(call("StopTransaction", [](const rapidjson::Value& p) { return number(p, "transactionId") == 8; }));
    EXPECT_TRUE(peertest::waitUntil(
        [&] { return reportEnergies("WHERE token = 'CARD-W'", true) == "CARD-W|8|ev_disconnected|0"; }))
        << reportEnergies("WHERE token = 'CARD-W'", true);
}

// Two queued starts of a connector, both ended before their answers, answered just before a kill
// the worker did not outlast: the stack keeps only the later answer, the earlier one was kept as
// it came. Each report gets its own id after the restart.
TEST_F(Ocpp16Service, TwoStartsAnsweredJustBeforeAKillHaveTheirIdsInTheirReportsAfterTheRestart) {
    startService(2, {{"call_request_timeout_ms", 2000}});
    linkDown();
    for (const char* card : {"CARD-W", "CARD-V"}) {
        const size_t waits = log.count("Transaction started on connector " + std::to_string(ca) +
                                       " — its StartTransaction waits for its answer");
        act(a, SimActionKindE::Authorize, card);
        act(a, SimActionKindE::ConnectVehicle);
        ASSERT_TRUE(peertest::waitUntil(
            [&] {
                return log.count("Transaction started on connector " + std::to_string(ca) +
                                 " — its StartTransaction waits for its answer") > waits;
            },
            std::chrono::milliseconds(20000)));
        act(a, SimActionKindE::DisconnectVehicle);
        ASSERT_TRUE(peertest::waitUntil([&] {
            return reportEnergies(std::string("WHERE token = '") + card + "'", true) ==
                   std::string(card) + "||ev_disconnected|0";
        })) << reportEnergies("", true);
    }
    const std::filesystem::path stack = m_dir / "ocpp" / "ocpp16.db";
    service.kill();
    // As the kill left them: both starts answered (8, then 9) and their stops sent; the stack holds
    // the later answer, the service the earlier one as it came, each by its start's key
    const std::string starts =
        dbtest::sqliteTool(stack, "SELECT start_key FROM RequestFifo WHERE action = 'StartTransaction' ORDER BY id;");
    const size_t newline = starts.find('\n');
    ASSERT_NE(newline, std::string::npos) << starts;
    const std::string first = starts.substr(0, newline);
    const std::string second = starts.substr(newline + 1);
    ASSERT_NE(first, second);
    dbtest::sqliteTool(stack, "UPDATE Connectors SET transaction_id_offline = 9, transaction_id_offline_start = "
                              "(SELECT strftime('%s', json_extract(request, '$.timestamp')) FROM RequestFifo "
                              "WHERE start_key = " + second + "), transaction_id_offline_start_key = " + second +
                              " WHERE id = " + std::to_string(ca) + "; DELETE FROM RequestFifo;");
    {
        std::ofstream kept(m_dir / "ocpp" / "answered_starts.json");
        kept << "{\"" << ca << "@" << first << "\": 8}";
    }
    linkUp();
    startService(2);
    EXPECT_TRUE(peertest::waitUntil([&] {
        return reportEnergies("WHERE token LIKE 'CARD-_'", true) == "CARD-W|8|ev_disconnected|0\nCARD-V|9|ev_disconnected|0";
    })) << reportEnergies("", true);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "ocpp" / "answered_starts.json")) << "taken up into the journal";
    EXPECT_EQ(dbtest::journalEntries(m_dir / "ocpp", "answered_starts"), "") << "the answers were all taken";
}

// A charge its charge point began under a card while the service was down (the last run did not
// take the card) is the restarted service's: its transaction opens where its report began, and
// the report holds its id.
TEST_F(Ocpp16Service, AChargeBegunWhileTheServiceWasDownOpensItsTransactionAfterTheRestart) {
    startService(2);
    service.kill();
    chargeWhileDown();
    startService(2);
    const int meterStart = started(ca, "CARD-K");
    draw(a, 6.0f);
    act(a, SimActionKindE::StopCharging);
    EXPECT_EQ(billed(1, meterStart), 10);
    ASSERT_TRUE(reportsEnded());
    EXPECT_EQ(reportEnergies("WHERE connector_id = " + std::to_string(ca)), "CARD-K|1|10");
}

// Such a charge whose board told its register before its session's reading (a status report
// between two session readings, as the restart looks) still opens where its report began: the
// energy the register counted meanwhile is the charge's, not outside its transaction.
TEST_F(Ocpp16Service, AChargeBegunWhileTheServiceWasDownOpensWhereItsReportBeganThoughItsRegisterWasToldFirst) {
    startService(2);
    service.kill();
    chargeWhileDown();
    {
        SimulatorManager& simulator = SimulatorManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(simulator.mutex);
        auto it = simulator.cps.find(a);
        ASSERT_NE(it, simulator.cps.end());
        it->second.sessionEnergyWh += 2.0f;
        it->second.overallEnergyWh += 2.0f;
    }
    kesl::cp::general::GeneralStatus told = status(a);
    told.overall_energy.set(told.overall_energy.value() + 2.0f);
    kesl::cp::GeneralCPManager::instance().updateCPStatus(a, told);
    startService(2);
    const int meterStart = started(ca, "CARD-K");
    draw(a, 4.0f);
    act(a, SimActionKindE::StopCharging);
    EXPECT_EQ(billed(1, meterStart), 10);
    ASSERT_TRUE(reportsEnded());
    EXPECT_EQ(reportEnergies("WHERE connector_id = " + std::to_string(ca)), "CARD-K|1|10");
}

// Such a charge that ends while the restarted service takes up what the last run left (the
// worker listens already, its recovery reads the clock) is taken up all the same: its
// transaction opens where its report began, and the queued end closes it.
TEST_F(Ocpp16Service, AChargeBegunWhileTheServiceWasDownThatEndsDuringTheRecoveryHasItsTransaction) {
    startService(2);
    service.kill();
    chargeWhileDown();
    // The charge ends at the worker's first reading of the clock
    auto armed = std::make_shared<std::atomic<bool>>(true);
    service.setClock([this, armed] {
        if (zyl::thread::name() == "OCPP-Service" && armed->exchange(false)) act(a, SimActionKindE::StopCharging);
        return clock.now();
    });
    startService(2);
    ASSERT_FALSE(armed->load()) << "the worker never read the clock";
    const int meterStart = started(ca, "CARD-K");
    EXPECT_EQ(billed(1, meterStart), 4);
    ASSERT_TRUE(reportsEnded());
    EXPECT_EQ(reportEnergies("WHERE connector_id = " + std::to_string(ca)), "CARD-K|1|4");
}

// A start the service's stop keeps from the stack while its charge runs (a kill that falls while
// the restarted service takes such a charge up) is kept on disk: the charge ended before the next
// start, which opens and closes its transaction as the charge ran. So it does when the start was
// kept by an earlier version, in a file of its own (cut_starts.json) that the next start takes up.
void Ocpp16Service::chargeOfACutStartEndsUnseen(bool keptByAnEarlierVersion) {
    startService(2);
    service.kill();
    ASSERT_TRUE(cs.waitFor("closed"));
    chargeWhileDown();
    // At the worker's first reading of the clock, within the recovery, the charge ends and the
    // service is killed; the worker goes on once the stack is stopped
    auto armed = std::make_shared<std::atomic<bool>>(true);
    auto reading = std::make_shared<std::promise<void>>();
    std::future<void> read = reading->get_future();
    service.setClock([this, armed, reading] {
        if (zyl::thread::name() == "OCPP-Service" && armed->exchange(false)) {
            act(a, SimActionKindE::StopCharging);
            reading->set_value();
            EXPECT_TRUE(cs.waitFor("closed", nullptr, std::chrono::seconds(30)));
        }
        return clock.now();
    });
    service.init(ocppObject());
    ASSERT_TRUE(service.start());
    ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    service.kill();
    EXPECT_TRUE(log.contains("The service stops — no StartTransaction for connector " + std::to_string(ca)));
    if (keptByAnEarlierVersion) {
        // The logged start as the earlier version kept it, the log without it
        const std::filesystem::path journal = m_dir / "ocpp" / "session-journal.db";
        const std::string entry = dbtest::sqliteTool(
            journal, "SELECT json_object('row', json_extract(body, '$.reportRow'), 'idTag', "
                     "json_extract(body, '$.authorization.idTag'), 'source', json_extract(body, '$.authorization.source'), "
                     "'opened', json_extract(body, '$.moment.utcMs'), 'meter', json_extract(body, '$.moment.meter')) "
                     "FROM inputs WHERE json_extract(body, '$.kind') = 'ChargingStarted' ORDER BY number DESC LIMIT 1; "
                     "DELETE FROM inputs;");
        ASSERT_NE(entry.find("\"idTag\":\"CARD-K\""), std::string::npos) << entry;
        testdir::writeFile(m_dir / "ocpp" / "cut_starts.json", "{\"" + std::to_string(ca) + "\": " + entry + "}");
    }
    service.setClock([this] { return clock.now(); });
    startService(2);
    const int meterStart = started(ca, "CARD-K");
    EXPECT_EQ(billed(1, meterStart), 4);
    ASSERT_TRUE(reportsEnded());
    EXPECT_EQ(reportEnergies("WHERE connector_id = " + std::to_string(ca), true), "CARD-K|1|local|4");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "ocpp" / "cut_starts.json"));
}

TEST_F(Ocpp16Service, AChargeWhoseStartAStopKeptFromTheStackHasItsTransactionOnceItEndedUnseen) {
    chargeOfACutStartEndsUnseen(false);
}

TEST_F(Ocpp16Service, AChargeWhoseStartAnEarlierVersionKeptFromTheStackHasItsTransactionOnceItEndedUnseen) {
    chargeOfACutStartEndsUnseen(true);
}

// A kept file's damaged entry (a key that names no report row, a number out of its range) is left
// out alone with a warning that names the file and the entry; the good one beside it is taken, and
// so forgotten. An input of the journal's log that does not read is left out alone likewise.
TEST_F(Ocpp16Service, DamagedEntriesOfTheKeptFilesAreLeftOutEachAlone) {
    startService(2);
    service.kill();
    ASSERT_TRUE(cs.waitFor("closed"));
    const std::filesystem::path ocpp = m_dir / "ocpp";
    const auto charge = [&](const std::string& fraction) {
        return "{\"connector\": " + std::to_string(ca) +
               R"(, "idTag": "CARD-D", "source": "rfid", "opened": 1700000000000, "meter": 10, "fraction": )" +
               fraction + "}";
    };
    {
        std::ofstream kept(ocpp / "untaken_charges.json");
        kept << R"({"-1": )" << charge("0.5") << R"(, "12x": )" << charge("0.5") << R"(, "77": )" << charge("5")
             << R"(, "78": )" << charge("0.5") << "}";
    }
    {
        std::ofstream kept(ocpp / "refused_reports.json");
        kept << "{\"" << ca << R"(": {"id": 7, "idTag": "CARD-D", "source": "rfid", "opened": 1700000000000, )"
             << R"("second": 1700000000, "meter": 4294967296}})";
    }
    // Inputs of the log that do not read: a number out of its range, a body that is no JSON
    const std::filesystem::path journal = ocpp / "session-journal.db";
    dbtest::sqliteTool(journal, R"(INSERT INTO inputs (body) VALUES ('{"kind": "Plugged", "connector": -1}'), ('{x');)");
    startService(2);
    EXPECT_TRUE(log.contains("does not read (\"connector\""));
    EXPECT_TRUE(log.contains("does not read (no JSON); left out"));
    // Left out each alone: the recovery applied the log past them
    EXPECT_TRUE(peertest::waitUntil([&] {
        return dbtest::sqliteTool(journal, "SELECT COUNT(*) FROM inputs WHERE body = '{x';") == "0";
    }));
    for (const char* key : {"-1", "12x", "77"}) {
        EXPECT_EQ(log.count(std::string("OCPP 1.6: untaken_charges: the entry \"") + key +
                            "\" does not read; left out"),
                  1u)
            << key;
    }
    EXPECT_FALSE(log.contains("the entry \"78\"")) << "the good entry was left out";
    EXPECT_TRUE(log.contains("OCPP 1.6: refused_reports: the entry of connector " + std::to_string(ca) +
                             " does not read; left out"));
    // The good entry was taken (its report row is none of the database's: nothing opens) and so
    // forgotten; the damaged ones stay as they were
    std::istringstream lines(dbtest::journalEntries(ocpp, "untaken_charges"));
    std::set<std::string> left;
    for (std::string line; std::getline(lines, line);) left.insert(line.substr(0, line.find('\t')));
    EXPECT_EQ(left, (std::set<std::string>{"-1", "12x", "77"}));
    EXPECT_FALSE(std::filesystem::exists(ocpp / "untaken_charges.json")) << "taken up into the journal";
}
