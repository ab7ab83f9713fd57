// A simulated station end to end: the charge-point manager, the simulator, the current
// limiter configured through the device settings, and the charging report in a real
// database file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cp_manager_support.h"
#include "db_test_support.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/simulator/simulator_factory.h"
#include "kesl/cp/simulator/simulator_manager.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/kesl_device/device_manager.h"

namespace {

using kesl::cp::CPCreationContext;
using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using kesl::cp::common::AuthorizedByE;
using kesl::cp::simulator::SimAction;
using kesl::cp::simulator::SimActionKindE;
using kesl::cp::simulator::SimulatorFactory;
using kesl::cp::simulator::SimulatorManager;
using kesl::cp::simulator::SimulatorVendorManager;

// Drives a simulated charge point through whole charging sessions and checks what the manager, the
// current limiter and the database make of them. The fixture puts the simulator on a hand-moved
// clock and opens a scratch database; a test then sets the limits, adds a charge point, applies
// vehicle actions and lets time pass with ticks(). The managers are process-wide singletons, so
// what a test adds or installs has to be taken out again in TearDown(). g_now is not reset between
// tests: simulated time only moves forward.
int64_t g_now = 1790000000000;
int64_t fakeNow() { return g_now; }

class SimStationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Done once for the suite, because the manager singleton outlives the single tests. The
        // configuration file is set up before the first use of the manager.
        cptest::configFile();
        GeneralCPManager::instance().registerVendorManager(&SimulatorVendorManager::instance());
    }

    void SetUp() override {
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
        // The callback asks the limiter each time it is called, so a report gets the strategy in
        // force at that moment rather than the one at set-up.
        kesl::KESLDatabase::instance().setChargingStrategySource(
            [] { return kesl::CurrentLimitManager::instance().reportedStrategy(); });
        SimulatorManager::setUtcClock(&fakeNow);
        SimulatorManager::seedRandom(7);
    }

    void TearDown() override {
        SimulatorManager& sim = SimulatorManager::instance();
        // An id of 0 counts as no charge point added; exists() covers one that is already gone.
        // Without the removal the charge point would stay in the singleton for the next test.
        if (m_id.value() != 0 && sim.exists(m_id)) {
            sim.removeCP(m_id);
        }
        SimulatorManager::setUtcClock(nullptr);
        dbtest::closeDatabase();
    }

    // Three phases, 32 A breakers, boost, the given user power limit.
    void configure(uint32_t userPowerW) {
        kesl::DeviceSet settings;
        settings.input_phase_count.set(3u);
        settings.charging_power_user_max_w.set(userPowerW);
        m_device.deviceSet(settings, false);
    }

    // A simulated AC charge point added at run time, without its ticker.
    InternalId addChargePoint() {
        CPCreationContext context;
        context.config = {{"manufacturer", "kesl_tech"}, {"model", "Simulator"}, {"name", "Bay 1"}};
        kesl::cp::CPCreationResult const result = SimulatorFactory::instance().create(context);
        EXPECT_EQ(result.error, zyl::ErrorE::Ok);
        // With the ticker stopped, only ticks() moves the simulation, so the energies don't depend
        // on how fast the test runs.
        SimulatorManager::instance().stop();
        m_id = result.internalId;
        return m_id;
    }

    // A failed ASSERT_TRUE leaves only this helper; the calling test runs on. The power is passed
    // with StartCharging and stays 0 for the other actions.
    void apply(SimActionKindE kind, uint32_t powerW = 0) {
        SimAction action;
        action.kind = kind;
        action.powerW = powerW;
        ASSERT_TRUE(SimulatorManager::instance().applyAction(m_id, action));
    }

    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            // The clock is in milliseconds and moves before the tick, so each tick finds one more
            // second gone: ticks(120) is two simulated minutes.
            g_now += 1000;
            SimulatorManager::instance().tickAll();
        }
    }

    // Runs the reader under the simulator's lock and returns its result by value, so nothing
    // refers to the charge point after the unlock. at() throws when the id is unknown.
    template <typename F>
    auto simulated(F&& read) {
        SimulatorManager& sim = SimulatorManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(sim.mutex);
        return read(sim.cps.at(m_id));
    }

    testdir::ScratchDir m_dir;
    kesl::DeviceManager m_device;
    InternalId m_id;
};

TEST_F(SimStationTest, CardSessionFromAuthorisationToStopLeavesItsChargingReport) {
    configure(22000);
    InternalId const id = addChargePoint();
    GeneralCPManager& manager = GeneralCPManager::instance();
    kesl::CurrentConsumerBase* consumer = SimulatorManager::instance().getConsumerPtr(id);
    ASSERT_NE(consumer, nullptr);

    // The card comes first: the charge point waits for the vehicle with the card pending.
    manager.authorizeSession("CARD-1", AuthorizedByE::rfid, zyl::Optional<InternalId>(id));
    EXPECT_FALSE(simulated([](auto const& cp) { return cp.authorized; }));

    // Plugging in authorises it through the simulator's vendor manager.
    apply(SimActionKindE::ConnectVehicle);
    EXPECT_TRUE(simulated([](auto const& cp) { return cp.authorized; }));
    EXPECT_EQ(simulated([](auto const& cp) { return cptest::text(cp.token); }), "CARD-1");
    EXPECT_TRUE(kesl::CurrentLimitManager::instance().consumerRegistered(*consumer));

    apply(SimActionKindE::StartCharging, 11000);
    // 11000 W for 120 s would be about 367 Wh; the floor of 200 Wh leaves room for a slower start.
    ticks(120);
    float const energy = simulated([](auto const& cp) { return cp.sessionEnergyWh; });
    EXPECT_GT(energy, 200.0f);
    EXPECT_GT(consumer->getAvailablePower(), 10000.0f);
    EXPECT_NEAR(simulated([](auto const& cp) { return cp.powerW; }), 11000.0f, 11000.0f * 0.1f);

    // Stopping through the manager ends the session on the charge point and in the database.
    EXPECT_EQ(manager.deauthorize(id, AuthorizedByE::rfid), zyl::ErrorE::Ok);
    EXPECT_FALSE(simulated([](auto const& cp) { return cp.chargingActive; }));
    EXPECT_FALSE(kesl::CurrentLimitManager::instance().consumerRegistered(*consumer));
    EXPECT_EQ(consumer->getAvailablePower(), 0.0f);

    EXPECT_EQ(dbtest::cell("SELECT COUNT(*) FROM charging_reports;"), "1");
    EXPECT_EQ(dbtest::cell("SELECT token || '|' || auth_by || '|' || evse_internal_id || '|' || stop_reason "
                           "FROM charging_reports;"),
              "CARD-1|rfid|" + std::to_string(id.value()) + "|local");
    // The energy was read before the stop and no tick ran since, so the report has to match it.
    // The whole session ran under boost, hence the same figure in boost_energy.
    EXPECT_NEAR(std::stof(dbtest::cell("SELECT stop_energy - start_energy FROM charging_reports;")), energy, 0.5f);
    EXPECT_NEAR(std::stof(dbtest::cell("SELECT boost_energy FROM charging_reports;")), energy, 0.5f);
}

TEST_F(SimStationTest, ShutdownClosesTheSessionWithTheEnergyCharged) {
    configure(22000);
    addChargePoint();
    apply(SimActionKindE::ConnectVehicle);
    apply(SimActionKindE::Authorize);
    apply(SimActionKindE::StartCharging, 7400);
    ticks(60);
    float const energy = simulated([](auto const& cp) { return cp.sessionEnergyWh; });
    ASSERT_GT(energy, 50.0f);

    // The vehicle is still plugged in here and is disconnected only after the checks, so the stop
    // reason can only come from this call.
    GeneralCPManager::instance().finalizeAllActiveSessions();
    EXPECT_EQ(dbtest::cell("SELECT stop_reason FROM charging_reports;"), "soft_reset");
    EXPECT_NEAR(std::stof(dbtest::cell("SELECT stop_energy - start_energy FROM charging_reports;")), energy, 1.0f);
    apply(SimActionKindE::DisconnectVehicle);
}

TEST_F(SimStationTest, TheUserPowerLimitCapsTheSimulatedCar) {
    // 4140 W on three phases is 6 A per phase, the least a car is given.
    configure(4140);
    addChargePoint();
    apply(SimActionKindE::ConnectVehicle);
    apply(SimActionKindE::Authorize);
    // The car asks for far more than the limit, so the limiter decides the power. The lower bound
    // below shows that it really charges.
    apply(SimActionKindE::StartCharging, 22000);
    ticks(60);
    EXPECT_LE(simulated([](auto const& cp) { return cp.powerW; }), 4140.0f);
    EXPECT_GE(simulated([](auto const& cp) { return cp.powerW; }), 3500.0f);

    // Below 6 A nobody charges: the power drops to 0 at once while the session stays open.
    configure(4000);
    ticks(1);
    EXPECT_EQ(simulated([](auto const& cp) { return cp.powerW; }), 0.0f);
    EXPECT_TRUE(simulated([](auto const& cp) { return cp.chargingActive; }));
    apply(SimActionKindE::DisconnectVehicle);
}

}  // namespace
