// Charge-point manager: events, charging sessions and their reports in a real database,
// emergency pauses, status pushes and the listeners.

#include <gtest/gtest.h>

#include "log_capture.h"
#include "cp_manager_support.h"
#include "db_test_support.h"

using namespace cptest;

namespace {

// Fixture for the session tests. It opens a real database in a scratch directory and adds two
// charge points, so the report rows can be checked with SQL next to the records in memory. The
// helpers send charge-point events through handleCPEvent, the same entry the other events take.
class SessionTest : public ManagerTest {
protected:
    // The base fixture has to be set up before add() uses the manager, and the database has to be
    // open before a session starts and writes its report.
    void SetUp() override {
        ManagerTest::SetUp();
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
        add(1, 0u);
        add(2, 1u);
    }
    // Runs before the members are destroyed, so the database is closed while m_dir still exists.
    void TearDown() override { dbtest::closeDatabase(); }

    void start(uint32_t id, float energy) {
        manager.handleCPEvent(chargingEvent(CPEventE::ChargingStarted, InternalId(id), energy));
    }
    // The energy is the meter reading, not the amount since the last update. L1 carries a fixed 8
    // A; with L2 and L3 left at 0 the charge counts as single-phase.
    void update(uint32_t id, float energy, float l2 = 0.0f, float l3 = 0.0f) {
        CPEventData ev = chargingEvent(CPEventE::ChargingUpdate, InternalId(id), energy);
        ev.session.current = {8.0f, l2, l3};
        ev.session.activePower = 1840.0f;
        manager.handleCPEvent(ev);
    }
    void stop(uint32_t id, float energy, StopReasonE reason) {
        manager.handleCPEvent(chargingEvent(CPEventE::ChargingStopped, InternalId(id), energy, reason));
    }
    // "start_energy|stop_energy|stop_reason" of a report row.
    std::string row(unsigned long id) {
        // Joining the columns in SQL lets one string comparison check a whole report. The energies
        // are stored as floating point, so a reading of 1000 appears as "1000.0".
        return dbtest::cell(
            "SELECT start_energy || '|' || stop_energy || '|' || stop_reason FROM charging_reports "
            "WHERE id = ?;",
            {std::to_string(id)});
    }

    testdir::ScratchDir m_dir;
};

// Two sessions run interleaved; an update or stop of one must not touch the row of the other. This
// needs the report id to be kept per record and not once for the manager.
TEST_F(SessionTest, TwoSessionsAtOnceKeepTheirOwnReportRows) {
    record(2).config.connector_id.set(1u);
    plugIn(1);
    plugIn(2);
    start(1, 1000.0f);
    start(2, 5000.0f);
    // The ids are copied while the sessions run, because a stop sets reportId in the record back
    // to 0 and the rows could no longer be found through it.
    unsigned long const row1 = record(1).reportId;
    unsigned long const row2 = record(2).reportId;
    ASSERT_NE(row1, 0u);
    ASSERT_NE(row2, 0u);
    ASSERT_NE(row1, row2);
    // Charge point 2 keeps its configured connector 1; charge point 1 takes the free number 2.
    EXPECT_EQ(dbtest::cell("SELECT connector_id FROM charging_reports WHERE id = ?;", {std::to_string(row1)}), "2");
    EXPECT_EQ(dbtest::cell("SELECT connector_id FROM charging_reports WHERE id = ?;", {std::to_string(row2)}), "1");

    update(1, 1500.0f);
    update(2, 5200.0f);
    update(1, 1700.0f);
    // Updates already write stop_energy while the reason is still "in_progress", so a row holds
    // the latest reading even before its charge has ended.
    EXPECT_EQ(row(row1), "1000.0|1700.0|in_progress");
    EXPECT_EQ(row(row2), "5000.0|5200.0|in_progress");

    stop(2, 5300.0f, StopReasonE::remote);
    EXPECT_EQ(row(row2), "5000.0|5300.0|remote");
    EXPECT_EQ(row(row1), "1000.0|1700.0|in_progress");
    stop(1, 1800.0f, StopReasonE::local);
    EXPECT_EQ(row(row1), "1000.0|1800.0|local");

    // The session energy is the last reading minus the first: 1800 - 1000 = 800 and 5300 - 5000 =
    // 300.
    EXPECT_FLOAT_EQ(status(1).last_session_energy.value(), 800.0f);
    EXPECT_FLOAT_EQ(status(2).last_session_energy.value(), 300.0f);
    EXPECT_EQ(text(status(1).charging_state.value()), "charging_done");
    EXPECT_FALSE(record(1).sessionActive);
    EXPECT_EQ(record(1).reportId, 0u);
}

TEST_F(SessionTest, SessionEnergyCountsOnlyIncreases) {
    plugIn(1);
    start(1, 1000.0f);
    // Each reading is compared with the one before. 1000 to 1500 adds 500, the fall to 1200 adds
    // nothing but becomes the new base, and 1200 to 1700 adds another 500. The sum is 1000,
    // whereas last minus first would give 700.
    for (float reading : {1000.0f, 1500.0f, 1200.0f, 1700.0f}) {
        update(1, reading);
    }
    EXPECT_FLOAT_EQ(record(1).session.sessionEnergy, 1000.0f);
    EXPECT_FLOAT_EQ(record(1).session.lastEnergy, 1700.0f);
    EXPECT_FLOAT_EQ(status(1).session_energy.value(), 1000.0f);
}

// A charge that passes to another card ends its report at the reading of the change of hands,
// however late the split comes; a reading above the one now, or none, splits at the one now.
TEST_F(SessionTest, ASplitReportEndsAtTheReadingOfTheChangeOfHands) {
    struct Case {
        char const* name;
        float at;
        char const* earlier;
        char const* later;
    };
    // All three cases have 1800 as the current reading. 1500 lies below it and is used as given;
    // 1900 is above it and -1 stands for no reading, so both split at 1800. The new report starts
    // where the old one ends, so no energy is lost or counted twice.
    Case const cases[] = {
        {"the reading of the change", 1500.0f, "1000.0|1500.0|local", "1500.0|2000.0|ev_disconnected"},
        {"a reading above the one now", 1900.0f, "1000.0|1800.0|local", "1800.0|2000.0|ev_disconnected"},
        {"no reading", -1.0f, "1000.0|1800.0|local", "1800.0|2000.0|ev_disconnected"},
    };
    for (Case const& c : cases) {
        plugIn(1);
        start(1, 1000.0f);
        update(1, 1500.0f);
        // This is how a caller learns the reading at the change of hands, to pass it to
        // splitReport later. A negative result means that no session is open.
        EXPECT_FLOAT_EQ(manager.sessionReadingOf(InternalId(1)), 1500.0f) << c.name;
        update(1, 1800.0f);  // the split comes later than the change of hands
        unsigned long const earlier = record(1).reportId;
        unsigned long const later = manager.splitReport(InternalId(1), "card-b", AuthorizedByE::rfid,
                                                        StopReasonE::local, c.at);
        ASSERT_NE(later, 0u) << c.name;
        ASSERT_NE(later, earlier) << c.name;
        stop(1, 2000.0f, StopReasonE::ev_disconnected);
        EXPECT_EQ(row(earlier), c.earlier) << c.name;
        EXPECT_EQ(row(later), c.later) << c.name;
        EXPECT_LT(manager.sessionReadingOf(InternalId(1)), 0.0f) << "no session open, " << c.name;
        // Unplugging ends the plug-in, so the next case starts a new charge from 1000 again.
        unplug(1);
    }
}

// A split names the report of the charge the caller knows: once that charge ended and another
// began, the later one stays whole under its own card.
TEST_F(SessionTest, ASplitOfAChargeThatEndedLeavesALaterChargeWhole) {
    plugIn(1);
    start(1, 1000.0f);
    unsigned long const ended = record(1).reportId;
    unplug(1);
    plugIn(1);
    start(1, 2000.0f);
    update(1, 2300.0f);
    unsigned long const later = record(1).reportId;
    ASSERT_NE(later, ended);
    // The last argument names the report the caller means. It belongs to the charge that has
    // ended, so the split is refused with 0 and the running report keeps its id and stays in
    // progress.
    EXPECT_EQ(manager.splitReport(InternalId(1), "card-b", AuthorizedByE::rfid, StopReasonE::local, -1.0f, ended), 0u);
    EXPECT_EQ(record(1).reportId, later);
    EXPECT_EQ(row(later), "2000.0|2300.0|in_progress");
    // With the id of the running report the same call goes through. No reading is given, so the
    // old row ends at the latest one, 2300.
    unsigned long const split =
        manager.splitReport(InternalId(1), "card-b", AuthorizedByE::rfid, StopReasonE::local, -1.0f, later);
    ASSERT_NE(split, 0u);
    EXPECT_NE(split, later);
    EXPECT_EQ(row(later), "2000.0|2300.0|local");
}

// A second start without a stop in between must not leave the first report in progress for good.
// It is closed at its last reading, 1400, with the reason "other", and the new charge gets a row
// of its own.
TEST_F(SessionTest, ChargingStartedOnAnOpenSessionClosesItsReportFirst) {
    plugIn(1);
    start(1, 1000.0f);
    update(1, 1400.0f);
    unsigned long const first = record(1).reportId;
    RecordingListener listener;
    // The listener is added after the first start, so it records only what the second one causes.
    manager.addEventListener(&listener);
    start(1, 2000.0f);
    manager.removeEventListener(&listener);
    // The listeners hear of the report's end before the start
    EXPECT_EQ(listener.kinds, (std::vector<uint32_t>{static_cast<uint32_t>(CPEventE::ChargingStopped),
                                                     static_cast<uint32_t>(CPEventE::ChargingStarted)}));
    EXPECT_EQ(listener.reasons.front(), StopReasonE::other);
    unsigned long const second = record(1).reportId;
    ASSERT_NE(first, second);
    EXPECT_EQ(row(first), "1000.0|1400.0|other");
    EXPECT_EQ(row(second), "2000.0|2000.0|in_progress");
    EXPECT_TRUE(record(1).sessionActive);
    EXPECT_FLOAT_EQ(status(1).last_session_energy.value(), 400.0f);
    // Exactly one open row may remain, the one of the new charge.
    EXPECT_EQ(dbtest::cell("SELECT COUNT(*) FROM charging_reports WHERE stop_reason = 'in_progress';"), "1");
}

TEST_F(SessionTest, UnplugClosesTheSessionWithTheDisconnectReadingAndClearsAuthorisation) {
    plugIn(1);
    ASSERT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, InternalId(1)), zyl::ErrorE::Ok);
    // The price has to be in the record before the charge starts, as the report row already holds
    // it right after the start.
    record(1).pricing.pricePerKwh = 0.3f;
    start(1, 100.0f);
    unsigned long const report = record(1).reportId;
    EXPECT_EQ(
        dbtest::cell("SELECT price_per_kwh FROM charging_reports WHERE id = ?;", {std::to_string(report)}),
        "0.3");
    // The disconnect event carries its own reading, 250, and that ends the report although no
    // update or stop came before it. Token, authorisation and price belong to the plug-in and are
    // cleared with it, so the next vehicle does not inherit them.
    manager.handleCPEvent(
        chargingEvent(CPEventE::VehicleDisconnected, InternalId(1), 250.0f, StopReasonE::ev_disconnected));
    EXPECT_EQ(row(report), "100.0|250.0|ev_disconnected");
    EXPECT_FALSE(status(1).authorized.value());
    EXPECT_EQ(text(status(1).token.value()), "");
    EXPECT_FALSE(record(1).pricing.pricePerKwh.hasValue());
    EXPECT_EQ(text(status(1).charging_state.value()), "not_charging");
    EXPECT_EQ(leds.lastPersistent(0), static_cast<int>(kesl::PersistentEffectE::AuthorizationRequired));
}

// An unplug that names no session (the charge point's stop, which tells the reading, was lost or
// comes after it) ends the charge at the energy last heard: the report keeps what was drawn
TEST_F(SessionTest, AnUnplugWithoutItsSessionEndsTheChargeAtTheLastReading) {
    plugIn(1);
    ASSERT_EQ(manager.authorize(InternalId(1), "card", AuthorizedByE::rfid), zyl::ErrorE::Ok);
    start(1, 100.0f);
    unsigned long const report = record(1).reportId;
    // 104.25 is the last reading the manager hears. The unplug below brings none, so the report
    // has to end here: 104.25 - 100 = 4.25, not a value worked out from an absent reading.
    update(1, 104.25f);
    // The station refuses the charge as the car leaves
    manager.deauthorize(InternalId(1), AuthorizedByE::remote, StopReasonE::deauthorized);
    unplug(1);
    EXPECT_EQ(row(report), "100.0|104.25|deauthorized");
    EXPECT_FLOAT_EQ(status(1).last_session_energy.value(), 4.25f);
    EXPECT_FALSE(record(1).sessionActive);
    // The stop told after it finds the session over: the report stays
    stop(1, 0.0f, StopReasonE::deauthorized);
    // The late stop carries a reading of 0. Since the session is already over, it must overwrite
    // neither the energy nor the reason in the row.
    EXPECT_EQ(row(report), "100.0|104.25|deauthorized");
}

// Reaching the cap withdraws the authorisation through the vendor but does not end the session;
// that is left to the stop or unplug that follows. The call goes out once, however many updates
// arrive above the cap.
TEST_F(SessionTest, EnergyCapWithdrawsTheAuthorisationOnce) {
    struct Case {
        uint64_t cap;
        std::vector<float> readings;
        int deauthorizeCalls;
    };
    // With a cap of 10000 the reading of 5000 passes, 10000 triggers because reaching the cap is
    // enough, and 12000 must not trigger again. NO_ENERGY_CAP switches the check off. A cap of 0
    // is a real cap and is reached at the first update, even with no energy drawn.
    Case const cases[] = {
        {10000, {5000.0f, 10000.0f, 12000.0f}, 1},
        {kesl::cp::RegisteredCP::NO_ENERGY_CAP, {5000.0f, 90000.0f}, 0},
        {0, {0.0f}, 1},
    };
    for (Case const& c : cases) {
        plugIn(1);
        ASSERT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, InternalId(1)), zyl::ErrorE::Ok);
        start(1, 0.0f);
        record(1).sessionEnergyCapWh = c.cap;
        // Drops the calls made by the authorisation and the start, so the count below covers only
        // the updates.
        vendor.takeCalls();
        for (float reading : c.readings) {
            update(1, reading);
        }
        std::vector<std::string> const calls = vendor.takeCalls();
        EXPECT_EQ(static_cast<int>(calls.size()), c.deauthorizeCalls) << c.cap;
        EXPECT_EQ(status(1).authorized.value(), c.deauthorizeCalls == 0) << c.cap;
        EXPECT_TRUE(record(1).sessionActive) << c.cap;
        unplug(1);
    }
}

// An update that arrives while no session is open still refreshes overall_energy, which belongs to
// the charge point, but must not open a report.
TEST_F(SessionTest, UpdateWithoutSessionOnlyTakesOverallEnergy) {
    CPEventData ev = chargingEvent(CPEventE::ChargingUpdate, InternalId(1), 10.0f);
    ev.session.overallEnergy = 12345.0f;
    manager.handleCPEvent(ev);
    EXPECT_FLOAT_EQ(status(1).overall_energy.value(), 12345.0f);
    EXPECT_EQ(dbtest::cell("SELECT COUNT(*) FROM charging_reports;"), "0");
}

// The state follows the measured currents and not the configured phase count. L2 or L3 above 0.1 A
// is enough for "charging_3f"; exactly 0.1 A on both is still single-phase. That keeps small
// measuring noise from counting as a used phase.
TEST_F(SessionTest, ChargingStateFollowsThePhaseCurrents) {
    struct Case {
        float l2;
        float l3;
        char const* state;
    };
    Case const cases[] = {
        {0.05f, 0.2f, "charging_3f"}, {0.1f, 0.1f, "charging_1f"}, {6.0f, 0.0f, "charging_3f"}};
    plugIn(1);
    start(1, 0.0f);
    for (Case const& c : cases) {
        update(1, 1.0f, c.l2, c.l3);
        EXPECT_EQ(text(status(1).charging_state.value()), c.state) << c.l2 << "/" << c.l3;
    }
    // For a DC charge point the current flow decides: 6 A on L2 and L3 must not turn the state
    // into "charging_3f".
    ASSERT_EQ(manager.registerCP(InternalId(3), CurrentFlowE::dc, nullptr), zyl::ErrorE::Ok);
    plugIn(3);
    start(3, 0.0f);
    update(3, 1.0f, 6.0f, 6.0f);
    EXPECT_EQ(text(status(3).charging_state.value()), "charging_dc");
}

TEST_F(SessionTest, PowerSeriesKeepsTheNewest3600Samples) {
    plugIn(1);
    start(1, 0.0f);
    {
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        // The series is filled to its limit directly, with the index as timestamp, so the front
        // shows which sample was dropped. One more update removes sample 0 and leaves 3600,
        // starting at 1.
        std::vector<kesl::cp::general::GeneralStatus::PowerSeriesPoint> series(3600);
        for (size_t i = 0; i < series.size(); ++i) {
            series[i].timestamp = static_cast<int64_t>(i);
        }
        status(1).powerSeries.set(series);
    }
    CPEventData ev = chargingEvent(CPEventE::ChargingUpdate, InternalId(1), 1.0f);
    // A negative power is stored as 0 in the series.
    ev.session.activePower = -50.0f;
    manager.handleCPEvent(ev);
    auto const& series = status(1).powerSeries.value();
    ASSERT_EQ(series.size(), 3600u);
    EXPECT_EQ(series.front().timestamp, 1);
    EXPECT_EQ(series.back().power, 0u);
}

// Two Error events leave two entries although they carry the same error. ErrorsCleared empties the
// errors but keeps the warnings, so the two lists have to stay separate.
TEST_F(SessionTest, ErrorsWarningsAndTheirClearing) {
    CPEventData error = event(CPEventE::Error, InternalId(1));
    error.error = kesl::cp::ac::ErrorE::overcurrent;
    manager.handleCPEvent(error);
    manager.handleCPEvent(error);
    CPEventData warning = event(CPEventE::Warning, InternalId(1));
    warning.warning = kesl::cp::ac::WarningE::socket_lock_error;
    manager.handleCPEvent(warning);
    EXPECT_EQ(status(1).errors.value().size(), 2u);
    EXPECT_EQ(leds.lastPersistent(0), static_cast<int>(kesl::PersistentEffectE::GeneralError));
    manager.handleCPEvent(event(CPEventE::ErrorsCleared, InternalId(1)));
    EXPECT_TRUE(status(1).errors.value().empty());
    ASSERT_EQ(status(1).warnings.value().size(), 1u);
    EXPECT_EQ(text(status(1).warnings.value().front()), "socket_lock_error");
}

// Each reason is a claim of its own. The first claim pauses the charge point, and only the release
// of the last one resumes it; the listeners hear just these two changes, and in between the
// requested power stays at 0.
TEST_F(SessionTest, EmergencyPauseClaims) {
    RecordingConsumer consumer;
    {
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        // The record holds a plain pointer to a local object. It is therefore set back to null at
        // the end of the test, before the consumer is destroyed, as the charge point outlives it.
        record(1).consumer = &consumer;
    }
    RecordingListener listener;
    manager.addEventListener(&listener);
    plugIn(1);
    EXPECT_FLOAT_EQ(consumer.getRequestedPower(), 22000.0f);

    struct Step {
        bool pause;
        char const* reason;
        std::vector<uint32_t> events;  // kinds passed on
        float power;
    };
    // Event kind 5 comes with the first claim and 6 with the last release. "ocpp_connection_loss"
    // is claimed twice but released once, and the power returns to 22000: a repeated claim is not
    // counted. Releasing "energymeter_offline" a second time must not release the other claim.
    Step const steps[] = {
        {true, "energymeter_offline", {5}, 0.0f}, {true, "ocpp_connection_loss", {}, 0.0f},
        {true, "ocpp_connection_loss", {}, 0.0f}, {false, "energymeter_offline", {}, 0.0f},
        {false, "energymeter_offline", {}, 0.0f}, {false, "ocpp_connection_loss", {6}, 22000.0f},
    };
    for (Step const& step : steps) {
        listener.kinds.clear();
        manager.setEmergencyPause(InternalId(1), step.pause, step.reason);
        EXPECT_EQ(listener.kinds, step.events) << step.pause << " " << step.reason;
        EXPECT_FLOAT_EQ(consumer.getRequestedPower(), step.power) << step.pause << " " << step.reason;
    }
    // A claim held over a new vehicle still asks for no power.
    manager.setEmergencyPause(InternalId(1), true, "x");
    plugIn(1);
    EXPECT_FLOAT_EQ(consumer.getRequestedPower(), 0.0f);
    manager.removeEventListener(&listener);
    {
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        record(1).consumer = nullptr;
    }
}

// An event for an unregistered id is dropped before the listeners are told. An event value the
// manager does not handle, 9, is still passed on as long as the charge point is known.
TEST_F(SessionTest, EventsForUnknownChargePointsReachNobody) {
    RecordingListener listener;
    manager.addEventListener(&listener);
    manager.handleCPEvent(event(CPEventE::VehicleConnected, InternalId(77)));
    CPEventData unused = event(CPEventE::VehicleConnected, InternalId(1));
    unused.event = static_cast<CPEventE>(9);
    manager.handleCPEvent(unused);
    EXPECT_EQ(listener.kinds, std::vector<uint32_t>{9});
    manager.removeEventListener(&listener);
}

// An exception from one listener must not stop the event. The recording listener sits between two
// that throw, so it shows that the loop goes on, and the callback and the vendor call show that
// the work after the loop is still done.
TEST_F(SessionTest, ThrowingListenerKeepsTheOthersAndTheDeferredActions) {
    ThrowingListener first;
    ThrowingListener second;
    RecordingListener recording;
    manager.addEventListener(&first);
    manager.addEventListener(&recording);
    manager.addEventListener(&second);
    int callbacks = 0;
    manager.eventCallback = [&callbacks](CPEventData const&) { ++callbacks; };

    // No vehicle is connected yet, so the authorisation waits. The calls are then discarded, which
    // leaves only the one that plugging in causes when the waiting authorisation takes effect.
    ASSERT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, InternalId(1)),
              zyl::ErrorE::Ok);  // pending
    vendor.takeCalls();
    testlog::LogCapture log;
    plugIn(1);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(recording.kinds, std::vector<uint32_t>{1});
    EXPECT_EQ(callbacks, 1);
    // The promoted authorisation still reaches the vendor.
    EXPECT_EQ(vendor.takeCalls(), std::vector<std::string>{"authorize 1 card rfid"});
    EXPECT_TRUE(log.contains(spdlog::level::err, "[GeneralCPManager] Exception caught: listener failed"));
    // The callback captures a local variable by reference and the list holds pointers to local
    // listeners. Both are cleared here, before those objects go out of scope.
    manager.eventCallback = nullptr;
    manager.listeners.clear();
}

// A pushed status replaces only what the charge point may decide. Authorisation and token belong
// to the manager: the pushed false and "other" are not taken. "charging_done" also survives a
// pushed "not_charging" as long as the vehicle stays connected.
TEST_F(SessionTest, StatusPushKeepsAuthorisationAndChargingDone) {
    plugIn(1);
    ASSERT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, InternalId(1)), zyl::ErrorE::Ok);
    start(1, 0.0f);
    stop(1, 10.0f, StopReasonE::local);
    ASSERT_EQ(text(status(1).charging_state.value()), "charging_done");

    kesl::cp::general::GeneralStatus pushed;
    pushed.authorized.set(false);
    pushed.token.set(zyl::String("other"));
    pushed.vehicle_state.set(VehicleStateE::connected);
    pushed.charging_state.set(zyl::String("not_charging"));
    pushed.active_power.set(500.0f);
    manager.updateCPStatus(InternalId(1), pushed);
    EXPECT_TRUE(status(1).authorized.value());
    EXPECT_EQ(text(status(1).token.value()), "card");
    // The token keeps its value but is marked as changed.
    EXPECT_TRUE(status(1).token.isChanged());
    EXPECT_EQ(text(status(1).charging_state.value()), "charging_done");
    EXPECT_FLOAT_EQ(status(1).active_power.value(), 500.0f);

    // With a paired meter the pushed metering is discarded.
    {
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        // Pairing with a meter makes the meter the source of the electrical values. The pushed 900
        // is then ignored and 500 stays, and the two frequencies, which the push does not set,
        // must not be reset. The vehicle state is still taken, so the unplugged vehicle ends
        // "charging_done".
        record(1).config.paired_energymeter_internal_id.set(zyl::Optional<InternalId>(InternalId(55)));
        record(1).status.input_frequency_l2.set(50.0f);
        record(1).status.charging_frequency_l3.set(49.8f);
    }
    pushed.active_power.set(900.0f);
    pushed.vehicle_state.set(VehicleStateE::not_connected);
    manager.updateCPStatus(InternalId(1), pushed);
    EXPECT_FLOAT_EQ(status(1).active_power.value(), 500.0f);
    EXPECT_FLOAT_EQ(status(1).input_frequency_l2.value(), 50.0f);
    EXPECT_FLOAT_EQ(status(1).charging_frequency_l3.value(), 49.8f);
    EXPECT_EQ(text(status(1).charging_state.value()), "not_charging");
}

// Stop and start again on one plug-in: the new authorisation lets the charge point draw power
// again, and each report holds the energy between its own start and stop readings.
TEST_F(SessionTest, ASecondSessionOnOnePlugInDrawsPowerAndBillsItsOwnEnergy) {
    // The authorisation can arrive in three ways, and each must lift the block a deauthorisation
    // left: a direct call on the manager, a card session, or an Authorized event from the charge
    // point.
    enum class HowE { Manager, Card, ChargePoint };
    struct Case {
        char const* name;
        HowE how;
    };
    Case const cases[] = {{"authorised through the manager", HowE::Manager},
                          {"a card", HowE::Card},
                          {"authorised by the charge point itself", HowE::ChargePoint}};
    uint32_t id = 10;
    for (Case const& c : cases) {
        // A new charge point per way keeps sessions and authorisations of one case out of the
        // next. The consumer lives only for one pass of the loop, which is why the charge point is
        // unregistered at its end.
        ++id;
        RecordingConsumer consumer;
        ASSERT_EQ(manager.registerCP(InternalId(id), CurrentFlowE::ac, &consumer), zyl::ErrorE::Ok);
        vendor.owned.insert(id);
        // 11000 differs from the 22000 set at registration, so the power requested after the
        // second authorisation shows that the configured limit is used.
        record(id).config.charging_power_limit.set(11000u);
        // The same step is needed twice, before each of the two sessions. An ASSERT in here leaves
        // only the lambda, not the test.
        auto authorise = [&] {
            switch (c.how) {
                case HowE::Manager:
                    ASSERT_EQ(manager.authorize(InternalId(id), "card", AuthorizedByE::remote), zyl::ErrorE::Ok);
                    break;
                case HowE::Card:
                    ASSERT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, InternalId(id), "card"),
                              zyl::ErrorE::Ok);
                    break;
                case HowE::ChargePoint:
                    manager.handleCPEvent(chargingEvent(CPEventE::Authorized, InternalId(id), 0.0f));
                    break;
            }
        };
        plugIn(id);
        authorise();
        start(id, 0.0f);
        update(id, 5.0f);
        unsigned long const first = record(id).reportId;
        // The withdrawal comes before the charge point's stop. Afterwards the requested power has
        // to be 0, so that the vehicle, still plugged in, does not go on charging.
        ASSERT_EQ(manager.deauthorize(InternalId(id), AuthorizedByE::unknown, StopReasonE::deauthorized),
                  zyl::ErrorE::Ok);
        stop(id, 5.0f, StopReasonE::deauthorized);
        EXPECT_EQ(text(status(id).charging_state.value()), "charging_done") << c.name;
        EXPECT_FLOAT_EQ(consumer.getRequestedPower(), 0.0f) << c.name;

        // The second authorisation alone, without a new plug-in, has to clear "charging_done" and
        // bring the requested power back before the charge starts.
        authorise();
        EXPECT_EQ(text(status(id).charging_state.value()), "not_charging") << c.name;
        EXPECT_FLOAT_EQ(consumer.getRequestedPower(), 11000.0f) << c.name;
        // The meter runs on from the first session, so the second starts at 5. Its energy is 9 - 5
        // = 4, drawn in steps of 2.5 and 1.5.
        start(id, 5.0f);
        update(id, 7.5f);
        update(id, 9.0f);
        unsigned long const second = record(id).reportId;
        stop(id, 9.0f, StopReasonE::local);

        ASSERT_NE(first, second) << c.name;
        EXPECT_EQ(row(first), "0.0|5.0|deauthorized") << c.name;
        EXPECT_EQ(row(second), "5.0|9.0|local") << c.name;
        // The three energy columns split one session's energy, so their sum has to equal it. A
        // total of 9 would mean the first session was counted again.
        EXPECT_EQ(dbtest::cell("SELECT eko_energy + normal_energy + boost_energy FROM charging_reports WHERE id = ?;",
                               {std::to_string(second)}),
                  "4.0")
            << c.name;
        EXPECT_FLOAT_EQ(status(id).last_session_energy.value(), 4.0f) << c.name;
        manager.unregisterCP(InternalId(id));
    }
}

// A stop a deauthorisation asked for ends with the reason given there, unless the charge point
// tells a more specific one; the report and the listeners get the same reason.
TEST_F(SessionTest, TheReportAndTheListenersGetTheReasonTheSessionEndedWith) {
    // Keeps the stop reason from each event that ends a charge, to compare what the listeners are
    // told with what the report holds.
    struct ReasonListener : kesl::cp::CPEventListener {
        void onCPEvent(CPEventData const& event) override {
            if (event.event == CPEventE::ChargingStopped || event.event == CPEventE::VehicleDisconnected) {
                reasons.push_back(event.session.stopReason);
            }
        }
        std::vector<StopReasonE> reasons;
    };
    struct Case {
        char const* name;
        zyl::Optional<StopReasonE> asked;  // none: no deauthorisation before the stop
        bool vendorRefuses;
        CPEventE stop;
        StopReasonE reported;
        StopReasonE expected;
    };
    // The asked reason replaces a general report: with "remote" asked, a reported "deauthorized"
    // becomes "remote", and a reported "unknown" becomes the asked "local". "ev_disconnected" says
    // more than the request and is kept. If the vendor refuses the deauthorisation, the asked
    // reason is not used and the reported one stands.
    Case const cases[] = {
        {"remote stop", StopReasonE::remote, false, CPEventE::ChargingStopped, StopReasonE::deauthorized,
         StopReasonE::remote},
        {"the central system's deauthorisation", StopReasonE::deauthorized, false, CPEventE::ChargingStopped,
         StopReasonE::deauthorized, StopReasonE::deauthorized},
        {"local stop, no reason reported", StopReasonE::local, false, CPEventE::ChargingStopped,
         StopReasonE::unknown, StopReasonE::local},
        {"the car left first", StopReasonE::remote, false, CPEventE::VehicleDisconnected,
         StopReasonE::ev_disconnected, StopReasonE::ev_disconnected},
        {"the vendor refused the stop", StopReasonE::remote, true, CPEventE::ChargingStopped,
         StopReasonE::deauthorized, StopReasonE::deauthorized},
        {"no deauthorisation", {}, false, CPEventE::ChargingStopped, StopReasonE::other, StopReasonE::other},
    };
    ReasonListener listener;
    manager.addEventListener(&listener);
    for (Case const& c : cases) {
        plugIn(1);
        ASSERT_EQ(manager.authorize(InternalId(1), "card", AuthorizedByE::rfid), zyl::ErrorE::Ok);
        start(1, 0.0f);
        unsigned long const report = record(1).reportId;
        // The double refuses with Busy only for this one call. It is set back to Ok straight
        // after, so the rest of the case and the following ones run normally.
        vendor.deauthorizeResult = c.vendorRefuses ? zyl::ErrorE::Busy : zyl::ErrorE::Ok;
        if (c.asked.hasValue()) {
            manager.deauthorize(InternalId(1), AuthorizedByE::remote, *c.asked);
        }
        vendor.deauthorizeResult = zyl::ErrorE::Ok;
        // Unplugging at the end of the previous case may have added a reason of its own; clearing
        // just before the stop leaves only the one under test.
        listener.reasons.clear();
        manager.handleCPEvent(chargingEvent(c.stop, InternalId(1), 10.0f, c.reported));
        std::string const expected = text(kesl::cp::common::stopReasonToString(c.expected));
        EXPECT_EQ(dbtest::cell("SELECT stop_reason FROM charging_reports WHERE id = ?;", {std::to_string(report)}),
                  expected)
            << c.name;
        EXPECT_EQ(listener.reasons, std::vector<StopReasonE>{c.expected}) << c.name;
        unplug(1);
    }
    manager.removeEventListener(&listener);
}

// A started or resumed charge tells its listeners its report row as it was when the event was
// handled: a stop handled on another thread before a listener is told ends the row in the
// manager, not in the event the listener got.
TEST_F(SessionTest, ListenersGetTheChargesReportRowWhateverFollows) {
    // Copies the report id out of the event itself. Asking the manager from inside a listener
    // could give another answer if a stop had been handled in the meantime.
    struct RowListener : kesl::cp::CPEventListener {
        void onCPEvent(CPEventData const& event) override {
            if (event.event == CPEventE::ChargingStarted || event.event == CPEventE::ChargingResumed) {
                rows.emplace_back(event.event, event.reportId);
            }
        }
        std::vector<std::pair<CPEventE, unsigned long>> rows;
    };
    RowListener listener;
    manager.addEventListener(&listener);
    plugIn(1);
    start(1, 0.0f);
    unsigned long const report = record(1).reportId;
    ASSERT_NE(report, 0u);
    manager.handleCPEvent(chargingEvent(CPEventE::ChargingResumed, InternalId(1), 5.0f));
    stop(1, 10.0f, StopReasonE::deauthorized);
    // The manager has already forgotten the row at this point, while the two events still name it.
    EXPECT_EQ(manager.reportIdOf(InternalId(1)), 0u);
    using Told = std::vector<std::pair<CPEventE, unsigned long>>;
    EXPECT_EQ(listener.rows, (Told{{CPEventE::ChargingStarted, report}, {CPEventE::ChargingResumed, report}}));
    // Without a running charge the event names no row
    listener.rows.clear();
    // The event is still delivered although no charge runs; its report id is then 0, so a listener
    // has to check for that before using it.
    manager.handleCPEvent(chargingEvent(CPEventE::ChargingResumed, InternalId(1), 10.0f));
    EXPECT_EQ(listener.rows, (Told{{CPEventE::ChargingResumed, 0u}}));
    manager.removeEventListener(&listener);
}

// The card reader passes the card's UID with the authorisation; the report's rfid_uid holds it,
// also when the card was read before the car came.
TEST_F(SessionTest, ACardSessionsReportNamesTheCard) {
    // One case is one route of the card's UID into the report. The UID is kept apart from the
    // token, so a session authorised without a card leaves rfid_uid empty even though it has a
    // token.
    struct Case {
        char const* name;
        char const* token;
        char const* cardUid;   // what the reader passed; empty: no card
        char const* eventUid;  // what the charge point reported
        bool cardFirst;
        char const* expected;  // "rfid_uid|token"
    };
    // In the first two cases the UID comes from the reader with the authorisation, and the event
    // brings none. In the last it is the reverse: the reader passed nothing and the event's "04FF"
    // fills the column.
    Case const cases[] = {
        {"a card at a waiting car", "04A1B2C3", "04A1B2C3", "", false, "04A1B2C3|04A1B2C3"},
        {"a card before the car", "04A1B2C3", "04A1B2C3", "", true, "04A1B2C3|04A1B2C3"},
        {"no card", "remote-tag", "", "", false, "|remote-tag"},
        {"the charge point read the card", "04FF", "", "04FF", false, "04FF|04FF"},
    };
    for (Case const& c : cases) {
        // The order decides whether the authorisation takes effect at once or waits for the
        // vehicle. In the second case the UID has to be kept with the waiting authorisation until
        // plugging in.
        if (!c.cardFirst) {
            plugIn(1);
        }
        ASSERT_EQ(manager.authorizeSession(c.token, AuthorizedByE::rfid, InternalId(1), c.cardUid), zyl::ErrorE::Ok)
            << c.name;
        if (c.cardFirst) {
            plugIn(1);
        }
        CPEventData started = chargingEvent(CPEventE::ChargingStarted, InternalId(1), 0.0f);
        started.session.token = c.token;
        started.session.rfidUid = c.eventUid;
        manager.handleCPEvent(started);
        EXPECT_EQ(dbtest::cell("SELECT rfid_uid || '|' || token FROM charging_reports WHERE id = ?;",
                               {std::to_string(record(1).reportId)}),
                  c.expected)
            << c.name;
        unplug(1);
    }
}

// A session can also end without an event from the charge point. Its report is then closed at the
// last reading heard, 60 and 30 here, with the reason "unknown".
TEST_F(SessionTest, EndAndUnregisterCompleteTheSession) {
    plugIn(1);
    start(1, 10.0f);
    update(1, 60.0f);
    unsigned long const report = record(1).reportId;
    {
        // endChargingSession is called with the mutex held. Charge point 2 has no session at this
        // point, so the second call has nothing to close and must simply return.
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        manager.endChargingSession(InternalId(1));
        manager.endChargingSession(InternalId(2));
    }
    EXPECT_EQ(row(report), "10.0|60.0|unknown");

    plugIn(2);
    start(2, 0.0f);
    update(2, 30.0f);
    unsigned long const second = record(2).reportId;
    // unregisterCP has to complete the open session before the record is erased, because the
    // record holds the report id and the last reading. It also switches the zone's LED effect to
    // None.
    manager.unregisterCP(InternalId(2));
    EXPECT_EQ(row(second), "0.0|30.0|unknown");
    EXPECT_EQ(manager.cps.count(InternalId(2)), 0u);
    EXPECT_EQ(leds.calls.back().effect, static_cast<uint32_t>(kesl::PersistentEffectE::None));
}

}  // namespace
