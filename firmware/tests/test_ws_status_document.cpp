// The "charge_point_event" document built from station snapshots: charge-point order, AC and
// DC members, the incremental power series, session times and the occupancy fee.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/ws/station_status.h"
#include "support/meter_fakes.h"

namespace {

using kesl::cp::InternalId;
using kesl::cp::common::CurrentFlowE;
using kesl::cp::common::VehicleStateE;
using kesl::ws::ChargePointSnapshot;
using kesl::ws::SeriesCounters;
using kesl::ws::StationSnapshot;
using nlohmann::json;

// Builds station snapshots in memory, passes them to chargePointStatusDocument and checks the JSON
// that comes back. The helpers fill one charge point and pick its status object out of the
// payload, so most tests state only the fields they care about. The series counters hold what has
// already been sent per charge point, and they carry over between calls that share them. The last
// test takes another way: it configures the real meter manager and reads the snapshot with
// readStation. The time is passed in as this constant, so results for open sessions do not depend
// on the clock.
constexpr int64_t kNow = 1'800'000'000'000;

// Connector 0, the default, stands for no connector; the order test expects such a charge point at
// the end.
ChargePointSnapshot chargePoint(uint32_t id, uint32_t connector = 0, CurrentFlowE flow = CurrentFlowE::ac) {
    ChargePointSnapshot cp;
    cp.id = InternalId(id);
    cp.status.current_flow.set(flow);
    cp.developer.connector_id.set(connector);
    return cp;
}

// Point i has timestamp 1000 * (i + 1) and power 100 * i, so three points are (1000, 0), (2000,
// 100), (3000, 200). A longer series starts with the points of a shorter one and so looks like the
// same series grown.
void setSeries(ChargePointSnapshot& cp, size_t points) {
    std::vector<kesl::cp::general::GeneralStatus::PowerSeriesPoint> series;
    for (size_t i = 0; i < points; ++i) series.push_back({static_cast<int64_t>(1000 * (i + 1)), static_cast<uint32_t>(100 * i)});
    cp.status.powerSeries.set(series);
}

// The counter is preset to the length of the series, so the document sees nothing new to send
// unless fullSeries is set. The status is returned by value because the document it sits in is a
// temporary.
json statusOf(ChargePointSnapshot const& cp, bool fullSeries = false) {
    StationSnapshot station;
    station.chargePoints = {cp};
    SeriesCounters counters;
    counters[cp.id] = cp.status.powerSeries.value().size();
    return kesl::ws::chargePointStatusDocument(station, counters, fullSeries, kNow)["payload"][0]["status"];
}

TEST(ChargePointStatusDocument, ChargePointsInConnectorOrderWithoutConnectorLast) {
    StationSnapshot station;
    // Connectors 2, 1, 0, 1: the two on connector 1 come first, 11 before 13 as in the input, then
    // 10 on connector 2, then 12 without one.
    station.chargePoints = {chargePoint(10, 2), chargePoint(11, 1), chargePoint(12, 0), chargePoint(13, 1)};
    SeriesCounters counters;
    const json document = kesl::ws::chargePointStatusDocument(station, counters, true, kNow);
    std::vector<uint32_t> order;
    for (json const& cp : document["payload"]) order.push_back(cp["internal_id"]);
    EXPECT_EQ(order, (std::vector<uint32_t>{11, 13, 10, 12}));
    EXPECT_EQ(document["event"], "charge_point_event");
    EXPECT_EQ(document["energymeter_status"], "ok");
    EXPECT_FALSE(document.contains("elatec_flash"));

    // Without charge points the payload must still be an array, not null. The flash member, left
    // out for the default snapshot above, appears once its state is set.
    StationSnapshot empty;
    empty.energymeterError = true;
    empty.flash.state = 3;
    empty.flash.message = "waiting";
    empty.flash.progress = 40;
    const json other = kesl::ws::chargePointStatusDocument(empty, counters, false, kNow);
    EXPECT_EQ(other["payload"], json::array());
    EXPECT_EQ(other["energymeter_status"], "error");
    EXPECT_EQ(other["elatec_flash"], (json{{"state", 3}, {"message", "waiting"}, {"progress", 40}}));
}

// Comparing contains() with the flow checks both directions: the members of the snapshot's own
// flow must be there, and those of the other flow must be missing. No measurement is set, so the
// members do not depend on one.
TEST(ChargePointStatusDocument, AcAndDcMembers) {
    const std::vector<std::string> ac = {"last_charging_voltage_1f", "last_charging_voltage_2f",
                                         "last_charging_voltage_3f", "last_charging_current_1f",
                                         "last_charging_current_2f", "last_charging_current_3f"};
    const std::vector<std::string> dc = {"last_charging_voltage", "last_charging_current", "battery_soc"};
    for (CurrentFlowE flow : {CurrentFlowE::ac, CurrentFlowE::dc}) {
        const json status = statusOf(chargePoint(1, 1, flow));
        const bool isAc = flow == CurrentFlowE::ac;
        for (auto const& key : ac) EXPECT_EQ(status.contains(key), isAc) << key;
        for (auto const& key : dc) EXPECT_EQ(status.contains(key), !isAc) << key;
    }
}

// The steps build on each other: each expectation depends on the count the previous push left in
// counters, so they cannot be reordered or run alone.
TEST(ChargePointStatusDocument, PowerSeriesGoesOutIncrementally) {
    ChargePointSnapshot cp = chargePoint(7, 1);
    StationSnapshot station;
    SeriesCounters counters;
    // The snapshot is copied into the station anew on each push, while counters lives outside the
    // lambda and remembers what went out.
    auto push = [&](size_t points, bool full) {
        setSeries(cp, points);
        station.chargePoints = {cp};
        return kesl::ws::chargePointStatusDocument(station, counters, full, kNow)["payload"][0]["status"];
    };
    auto timestamps = [](json const& series) {
        std::vector<int64_t> result;
        for (json const& point : series) result.push_back(point["timestamp"]);
        return result;
    };

    // First sight: the complete series, even without the flag.
    json status = push(10, false);
    EXPECT_EQ(status["charging_power_series"].size(), 10u);
    EXPECT_EQ(status["charging_power_series"][1], (json{{"timestamp", 2000}, {"charging_power", 100}}));
    // Nothing new: neither member.
    status = push(10, false);
    EXPECT_FALSE(status.contains("charging_power_series"));
    EXPECT_FALSE(status.contains("charging_power_series_delta"));
    // Three new points, oldest first.
    status = push(13, false);
    // 10 points were sent and 13 exist, so indexes 10 to 12 go out, with timestamps 11000 to
    // 13000.
    EXPECT_EQ(timestamps(status["charging_power_series_delta"]), (std::vector<int64_t>{11000, 12000, 13000}));
    EXPECT_FALSE(status.contains("charging_power_series"));
    // A new session's shorter series is sent whole.
    status = push(2, false);
    // 2 points are fewer than the 13 counted, which can only be a different series.
    EXPECT_EQ(timestamps(status["charging_power_series"]), (std::vector<int64_t>{1000, 2000}));
    // After a connect the complete series goes out, however short; then deltas again.
    status = push(2, true);
    // The count is already 2, so without the flag this push would carry neither member.
    EXPECT_EQ(status["charging_power_series"].size(), 2u);
    status = push(3, false);
    // Only index 2 is new, which shows that the full push left the count at 2.
    EXPECT_EQ(timestamps(status["charging_power_series_delta"]), (std::vector<int64_t>{3000}));
    // With the flag set, a charge point without any points gets an empty array instead of no
    // member.
    ChargePointSnapshot idle = chargePoint(8, 2);
    station.chargePoints = {idle};
    EXPECT_EQ(kesl::ws::chargePointStatusDocument(station, counters, true, kNow)["payload"][0]["status"]
                  ["charging_power_series"],
              json::array());
}

TEST(ChargePointStatusDocument, SessionTimesAndOccupancyFee) {
    struct Case {
        char const* name;
        int64_t lastStart, lastEnd, sessionStart;
        VehicleStateE vehicle;
        uint32_t threshold;
        float fee;
        uint32_t connected;
        float amount;
    };
    // Times are in milliseconds, the threshold and connected time in seconds, and the fee is per
    // minute beyond the threshold. First case: 900 s - 600 s = 300 s, or 5 minutes, times 0.5
    // gives 2.5. An open session counts up to kNow, here 1 s, and only while the vehicle is
    // connected.
    const Case cases[] = {
        {"closed session over the threshold", kNow - 900'000, kNow, 0, VehicleStateE::not_connected, 600, 0.5f, 900, 2.5f},
        {"closed session under the threshold", kNow - 500'000, kNow, 0, VehicleStateE::not_connected, 600, 0.5f, 500, 0.0f},
        {"open session, vehicle connected", 0, 0, kNow - 1000, VehicleStateE::connected, 0, 1.0f, 1, 1.0f / 60.0f},
        {"open session, vehicle gone", 0, 0, kNow - 1000, VehicleStateE::not_connected, 0, 1.0f, 0, 0.0f},
        {"no session", 0, 0, 0, VehicleStateE::connected, 0, 1.0f, 0, 0.0f},
    };
    for (Case const& c : cases) {
        ChargePointSnapshot cp = chargePoint(1, 1);
        cp.status.last_session_start.set(c.lastStart);
        cp.status.last_session_end.set(c.lastEnd);
        cp.status.session_start.set(c.sessionStart);
        cp.status.vehicle_state.set(c.vehicle);
        cp.user.occupancy_fee_threshold.set(c.threshold);
        cp.user.occupancy_fee.set(c.fee);
        const json status = statusOf(cp);
        EXPECT_EQ(status["last_session_connected_time"], c.connected) << c.name;
        EXPECT_FLOAT_EQ(status["occupancy_fee_amount"].get<float>(), c.amount) << c.name;
    }

    // While charging, the charging time comes from the running session's duration. A negative
    // energy is reported as 0, and fractions are cut off, not rounded: 1234.9 becomes 1234.
    ChargePointSnapshot charging = chargePoint(1, 1);
    charging.status.charging.set(true);
    charging.status.session_duration.set(42);
    charging.status.session_energy.set(-3.0f);
    charging.status.last_session_energy.set(1234.9f);
    const json status = statusOf(charging);
    EXPECT_EQ(status["last_session_charging_time"], 42);
    EXPECT_EQ(status["session_energy"], 0);
    EXPECT_EQ(status["last_session_energy"], 1234);
}

TEST(StationSnapshotRead, MeterStatusCountsEnabledMetersThatNeverAnswered) {
    namespace em = zyl::driver::energymeter;
    testsupport::initMeterConfig();
    kesl::EnergymeterManager& meters = kesl::EnergymeterManager::instance();
    // Both rounds use the same id, so the second replaces the enabled meter with a disabled one
    // and the error must clear.
    for (bool enabled : {true, false}) {
        kesl::EnergymeterSet shelly;
        shelly.manufacturer.set(em::ManufacturerE::shelly);
        shelly.model.set(em::ModelE::shelly_3em);
        shelly.communication.set(em::ConnectionTypeE::ip);
        shelly.ip.set("127.0.0.1");
        shelly.ip_port.set(9u);  // nothing answers there
        shelly.internal_id.set(InternalId(811));
        shelly.enable.set(enabled);
        ASSERT_EQ(meters.set({shelly}), zyl::ErrorE::Ok);
        // Read straight after set, with no wait: an enabled meter counts as an error until it has
        // answered.
        EXPECT_EQ(kesl::ws::readStation().energymeterError, enabled) << "enabled " << enabled;
    }
    // The manager is a singleton that outlives the test, so the meter is taken out again; no
    // meters means no error.
    ASSERT_EQ(meters.set({}), zyl::ErrorE::Ok);
    EXPECT_FALSE(kesl::ws::readStation().energymeterError);
}

}  // namespace
