// Charge-point manager on the main road: a Didodoza board driver on a simulated board, its
// events reaching the process's manager, the card's authorisation reaching the board, and
// the charging report in a real database.

#include <gtest/gtest.h>

#include <memory>

#include "cp_manager_support.h"
#include "db_test_support.h"
#include "drivers/board/rs485.h"
#include "support/didodoza_board.h"
#include "support/evse_fakes.h"
#include "support/evse_test_device.h"
#include "support/log_lines.h"
#include "support/pty_pair.h"

using namespace cptest;
using hardware::evse::EVSEAuthorizedByE;
using testsupport::eventually;

namespace {

// Upper limit passed to each eventually() wait in these tests. The board's changes reach the
// manager asynchronously, so the tests wait for a state instead of reading it once.
constexpr long kWaitMs = 15000;
const InternalId kCp(4243);
constexpr uint8_t kNoVehicle = 0;
constexpr uint8_t kConnected = 1;
constexpr uint8_t kWantsToCharge = 2;

// The vendor side of one board: the manager's calls passed to its driver.
class BoardVendor : public kesl::cp::IVendorManager {
public:
    // Not owned. SetUp points it at the fixture's device and TearDown clears it before that device
    // is destroyed.
    kesl::EVSE::EVSEDevice* device = nullptr;

    // With no device set the vendor owns nothing. The forwarding calls below use the pointer
    // directly, so they need a device in place.
    bool ownsCP(InternalId id) const override { return device != nullptr && id == kCp; }
    zyl::ErrorE authorize(InternalId, zyl::String const& token, AuthorizedByE source) override {
        // Only rfid maps to RFID; every other source is passed on as Remote.
        return device->authorize(
            token, source == AuthorizedByE::rfid ? EVSEAuthorizedByE::RFID : EVSEAuthorizedByE::Remote);
    }
    zyl::ErrorE deauthorize(InternalId) override { return device->deauthorize(); }
    zyl::ErrorE deauthorize(zyl::String const& token) override { return device->deauthorize(token); }
    zyl::ErrorE pauseCharging(zyl::String const& token) override { return device->pause(token); }
    zyl::ErrorE resumeCharging(zyl::String const& token) override { return device->resume(token); }
};

BoardVendor& vendor() {
    static BoardVendor s_vendor;
    // The comma expression registers the vendor and then yields true, so the static initialiser
    // does this once per process, however many tests run. The manager receives a raw pointer,
    // hence the static vendor object.
    static bool const s_registered = (GeneralCPManager::instance().registerVendorManager(&s_vendor), true);
    (void)s_registered;
    return s_vendor;
}

class EvseRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        configFile();
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
        ASSERT_TRUE(pty.start());
        zyl::driver::board::UARTConfig line;
        line.baudRate = 115200;
        ASSERT_TRUE(bus->start(pty.nearPath(), line));
        board.start();

        kesl::EVSEInternalConfig config;
        config.evseId.set(1u);
        config.internalId.set(kCp);
        config.chargingMode.set(hardware::evse::EVSEChargingModeE::OnePhase);
        config.chargingCurrentMaxCustom.set(32u);
        device = std::make_unique<testsupport::TestEvseDevice>(*bus, zyl::time::Millis(50), config);
        // The charge point has to be registered before online() is polled, because read() looks it
        // up with at(), which throws for an unknown id.
        ASSERT_EQ(manager().registerCP(kCp, CurrentFlowE::ac, device.get()), zyl::ErrorE::Ok);
        vendor().device = device.get();
        bus->attachSlave(device.get());
        ASSERT_TRUE(eventually([&] { return online(); }, kWaitMs));
    }
    // GoogleTest runs this even when an assertion in SetUp failed, so device may still be empty
    // here. The vendor's pointer goes first, so ownsCP() already answers false when the device is
    // destroyed.
    void TearDown() override {
        vendor().device = nullptr;
        manager().unregisterCP(kCp);
        device.reset();
        bus->stop();
        board.stop();
        pty.stop();
        dbtest::closeDatabase();
    }

    static GeneralCPManager& manager() { return GeneralCPManager::instance(); }

    // Runs f on the registered charge point while holding the manager's mutex. The plain auto
    // return type hands back a copy, so no reference into the map outlives the lock.
    template <typename F>
    auto read(F&& f) {
        zyl::LockGuard<zyl::Mutex> lock(manager().mutex);
        return f(manager().cps.at(kCp));
    }
    bool online() {
        return read([](kesl::cp::RegisteredCP& r) {
            return r.status.connection_state.value() == kesl::cp::common::ConnectionStateE::online;
        });
    }
    bool vehicle() {
        return read([](kesl::cp::RegisteredCP& r) {
            return r.status.vehicle_state.value() != VehicleStateE::not_connected;
        });
    }
    // Returns 0 unless a session is active, so the tests use 0 to mean no running session.
    unsigned long reportId() {
        return read([](kesl::cp::RegisteredCP& r) { return r.sessionActive ? r.reportId : 0ul; });
    }
    float sessionEnergy() {
        return read([](kesl::cp::RegisteredCP& r) { return r.status.session_energy.value(); });
    }

    testsupport::LogLines log;
    testsupport::FakeDevice deviceModel;
    // 7360 is 230 times 32, matching the single phase and the 32 maximum current configured in
    // SetUp.
    testsupport::FakeLimiter limiter{1, 230.0f, 7360.0f};
    testdir::ScratchDir m_dir;
    testsupport::PtyPair pty;
    std::shared_ptr<zyl::driver::board::RS485> bus = std::make_shared<zyl::driver::board::RS485>();
    // Built from pty, so it must stay declared after it: members are initialised in declaration
    // order.
    testsupport::DidodozaBoard board{pty, 1};
    std::unique_ptr<testsupport::TestEvseDevice> device;
};

TEST_F(EvseRoadTest, CardOnAWaitingVehicleChargesUntilTheSameCardStopsIt) {
    board.setVehicle(kConnected);
    ASSERT_TRUE(eventually([&] { return vehicle(); }, kWaitMs));

    ASSERT_EQ(manager().authorizeSession("card-1", AuthorizedByE::rfid, {}), zyl::ErrorE::Ok);
    // Checked without waiting: with a vehicle already connected, the authorisation must have
    // reached the driver by the time authorizeSession() returns.
    EXPECT_TRUE(device->evseGet().status.authorized.value());
    board.setVehicle(kWantsToCharge);
    ASSERT_TRUE(eventually([&] { return reportId() != 0; }, kWaitMs));
    // Kept because reportId() falls back to 0 once the session ends, while the queries below still
    // need the row.
    unsigned long const report = reportId();
    // Some energy must be counted before the stop, or the later check that stop_energy exceeds
    // start_energy could not hold.
    ASSERT_TRUE(eventually([&] { return sessionEnergy() > 0.0f; }, kWaitMs));
    EXPECT_EQ(dbtest::cell(
                  "SELECT token || '|' || auth_by || '|' || stop_reason FROM charging_reports WHERE id = ?;",
                  {std::to_string(report)}),
              "card-1|rfid|in_progress");

    // The same card again: the manager withdraws it and the board stops.
    ASSERT_EQ(manager().getCPsWithToken("card-1", AuthorizedByE::rfid), std::vector<InternalId>{kCp});
    ASSERT_EQ(manager().deauthorize(zyl::String("card-1")), zyl::ErrorE::Ok);
    // Waiting here, with the vehicle still connected, shows that withdrawing the card stops the
    // charging and not the unplugging that follows.
    ASSERT_TRUE(eventually([&] { return board.state().charging == 0; }, kWaitMs));
    board.setVehicle(kNoVehicle);
    ASSERT_TRUE(eventually([&] { return !vehicle(); }, kWaitMs));
    EXPECT_EQ(reportId(), 0u);
    // Accepts any final reason; the check is only that the report was closed.
    EXPECT_NE(
        dbtest::cell("SELECT stop_reason FROM charging_reports WHERE id = ?;", {std::to_string(report)}),
        "in_progress");
    // The SQL comparison gives 1 when true, and the cell is compared as text.
    EXPECT_EQ(dbtest::cell("SELECT stop_energy > start_energy FROM charging_reports WHERE id = ?;",
                           {std::to_string(report)}),
              "1");
    EXPECT_FALSE(read([](kesl::cp::RegisteredCP& r) { return r.status.authorized.value(); }));
}

TEST_F(EvseRoadTest, PendingAuthorisationStartsChargingWhenTheVehicleArrives) {
    ASSERT_EQ(manager().authorizeSession("card-2", AuthorizedByE::rfid, {}), zyl::ErrorE::Ok);
    // With no vehicle the authorisation stays pending in the manager, and the driver is not yet
    // authorised.
    EXPECT_TRUE(read([](kesl::cp::RegisteredCP& r) { return r.status.auth_pending.value(); }));
    EXPECT_FALSE(device->evseGet().status.authorized.value());

    board.setVehicle(kWantsToCharge);
    ASSERT_TRUE(eventually([&] { return reportId() != 0; }, kWaitMs));
    EXPECT_TRUE(device->evseGet().status.authorized.value());
    EXPECT_EQ(text(device->evseGet().status.token.value()), "card-2");
    // All three flags are read under one lock, so they describe the same moment: the pending mark
    // has turned into an authorised, charging session.
    EXPECT_TRUE(read([](kesl::cp::RegisteredCP& r) {
        return r.status.authorized.value() && !r.status.auth_pending.value() && r.status.charging.value();
    }));
    board.setVehicle(kNoVehicle);
    ASSERT_TRUE(eventually([&] { return !vehicle(); }, kWaitMs));
}

}  // namespace
