// The energy-meter manager: applying meter lists, choosing drivers, readings for the rest of
// the station, pairing with charge points, pause on meter loss and the meter events.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drivers/board/rs485_manager.h"
#include "kesl/energymeter/energymeter_events.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/kesl_rs485_service.h"
#include "support/log_lines.h"
#include "support/meter_fakes.h"
#include "support/modbus_rtu_peer.h"
#include "support/pty_pair.h"
#include "zyl/singleton.h"

namespace em = zyl::driver::energymeter;
using em::ConnectionStateE;
using em::Measurement;
using kesl::EnergymeterGet;
using kesl::EnergymeterManager;
using kesl::EnergymeterSet;
using kesl::cp::InternalId;
using nlohmann::json;
using testsupport::eventually;
using testsupport::FakeMeterCPs;
using testsupport::LogLines;
using zyl::ErrorE;

namespace {

using Pause = FakeMeterCPs::Pause;

EnergymeterManager& manager() { return EnergymeterManager::instance(); }
kesl::RS485Service& rs485() { return zyl::Singleton<kesl::RS485Service>::instance(); }

EnergymeterSet meter(em::ManufacturerE manufacturer, em::ModelE model, em::ConnectionTypeE communication) {
    EnergymeterSet m;
    m.manufacturer.set(manufacturer);
    m.model.set(model);
    m.communication.set(communication);
    m.ip.set("127.0.0.1");  // nothing listens on port 80 here
    return m;
}

// Counted by the EVSE board: online at once, no thread, no I/O.
EnergymeterSet pulse(uint32_t id, zyl::Optional<uint32_t> cp = {}) {
    EnergymeterSet m = meter(em::ManufacturerE::eastron, em::ModelE::sdm630, em::ConnectionTypeE::pulse_evse);
    m.internal_id.set(InternalId(id));
    if (cp) m.evse_id.set(zyl::Optional<InternalId>(InternalId(*cp)));
    return m;
}

EnergymeterSet simulator(uint32_t id) {
    EnergymeterSet m =
        meter(em::ManufacturerE::simulator, em::ModelE::simulator, em::ConnectionTypeE::simulator);
    m.internal_id.set(InternalId(id));
    return m;
}

zyl::Optional<uint32_t> some(uint32_t v) { return zyl::Optional<uint32_t>(v); }

Measurement reading(float v1, float v2, float v3, float i1, float i2, float i3, float power, float energy) {
    Measurement m;
    const float v[3] = {v1, v2, v3};
    const float i[3] = {i1, i2, i3};
    for (size_t k = 0; k < 3; ++k) {
        m.lines[k].voltage = v[k];
        m.lines[k].current = i[k];
        m.lines[k].frequency = 49.9f + 0.1f * static_cast<float>(k);
        m.lines[k].powerFactor = 1.0f;
    }
    m.totalPower = power;
    m.totalEnergy = energy;
    return m;
}

class ManagerTest : public testing::Test {
protected:
    void SetUp() override {
        logging::setLevel(spdlog::level::trace);
        testsupport::initMeterConfig();
        manager().setUtcClock(&testsupport::fakeUtcClock);
        ASSERT_EQ(manager().set({}), ErrorE::Ok);
    }
    void TearDown() override {
        manager().set({});
        manager().setUtcClock(nullptr);
    }

    // A report as a meter's driver delivers it, for the meter at `index` of the list.
    void report(size_t index, ConnectionStateE state, const Measurement& m = Measurement()) {
        EnergymeterGet snapshot = manager().get().at(index);
        snapshot.status.connectionState.set(state);
        snapshot.status.measurement.set(m);
        EnergymeterManager::energymeterStatusUpdateCb(snapshot, &manager());
    }
    void at(int64_t ms) { testsupport::fakeUtcMs().store(ms); }

    testsupport::FakeMeterDevice device;
    FakeMeterCPs cps;
    testsupport::FakeLeds leds;
    LogLines log;
};

}  // namespace

TEST_F(ManagerTest, ApplyingAShorterListDropsOnlyTheTail) {
    ASSERT_EQ(manager().set({simulator(801), simulator(802), simulator(803)}), ErrorE::Ok);
    EXPECT_EQ(log.count("EnergymeterSimulator configured and running"), 3u);
    log.clear();
    ASSERT_EQ(manager().set({simulator(801), simulator(802)}), ErrorE::Ok);
    const auto meters = manager().get();
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_EQ(meters[0].config.internal_id.value().value(), 801u);
    EXPECT_EQ(meters[1].config.internal_id.value().value(), 802u);
    // Every driver is re-created; the third is only stopped.
    EXPECT_EQ(log.count("EnergymeterSimulator stopped"), 3u);
    EXPECT_EQ(log.count("EnergymeterSimulator configured and running"), 2u);
    EXPECT_LT(log.indexOf("Clearing energymeters.."), log.indexOf("Clearing energymeters done."));
}

struct ChoiceCase {
    friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    EnergymeterSet cfg;
    std::vector<const char*> logged;
    uint32_t model;  // of the created driver, 0 for none
    bool online;
};

class ManagerDriverChoice : public ManagerTest, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(ManagerDriverChoice, FollowsManufacturerModelAndCommunication) {
    const ChoiceCase& c = GetParam();
    ASSERT_EQ(manager().set({c.cfg}), ErrorE::Ok);
    for (const char* line : c.logged) EXPECT_TRUE(log.waitFor(line, 5000)) << line;  // some come from threads
    const EnergymeterGet m = manager().get().at(0);
    EXPECT_EQ(m.info.model.value(), c.model);
    EXPECT_EQ(m.online(), c.online);
    if (c.model == 0) {
        EXPECT_TRUE(
            log.contains(spdlog::level::warn, "Could not create energymeter device \u2014 manufacturer="));
        EXPECT_TRUE(log.contains("Energymeter set. 19"));
    }
}

EnergymeterSet gpioPulse() {
    EnergymeterSet m = meter(em::ManufacturerE::eastron, em::ModelE::sdm630, em::ConnectionTypeE::pulse_evse);
    m.pulse_mode.set(em::PulseModeE::gpio);
    m.gpio_pin_for_pulses.set(17u);
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ManagerDriverChoice,
    testing::Values(
        ChoiceCase{"EastronPulse",
                   meter(em::ManufacturerE::eastron, em::ModelE::sdm630, em::ConnectionTypeE::pulse),
                   {"Unsupported energymeter connection type pulse"},
                   0,
                   false},
        ChoiceCase{"NoarkPulse",
                   meter(em::ManufacturerE::noark, em::ModelE::ex9ems, em::ConnectionTypeE::pulse),
                   {},
                   6,
                   true},
        ChoiceCase{
            "Em340PulseEvse",
            meter(em::ManufacturerE::carlo_gavazzi, em::ModelE::em340, em::ConnectionTypeE::pulse_evse),
            {},
            5,
            true},
        ChoiceCase{"ShellyWithAnEm340",
                   meter(em::ManufacturerE::shelly, em::ModelE::em340, em::ConnectionTypeE::ip),
                   {"Unsupported energymeter model em340"},
                   0,
                   false},
        ChoiceCase{
            "ShellyOverRs485",
            meter(em::ManufacturerE::shelly, em::ModelE::shelly_3em, em::ConnectionTypeE::modbus_rtu_rs485),
            {"Unsupported energymeter connection type modbus_rtu_rs485"},
            0,
            false},
        ChoiceCase{
            "GpioPulses",
            gpioPulse(),
            {"GPIO pulse mode not implemented yet \u2014 meter will be unavailable. Configured GPIO pin: 17"},
            0,
            false},
        ChoiceCase{"KeslMeterIsA3em",
                   meter(em::ManufacturerE::kesl_tech, em::ModelE::kesl_meter, em::ConnectionTypeE::ip),
                   {"EnergymeterNetwork worker started."},
                   3,
                   false},
        ChoiceCase{"KeslMeter2IsAG3",
                   meter(em::ManufacturerE::simulator, em::ModelE::kesl_meter_2, em::ConnectionTypeE::ip),
                   {},
                   4,
                   false},
        ChoiceCase{"Simulator",
                   meter(em::ManufacturerE::kesl_tech, em::ModelE::simulator, em::ConnectionTypeE::pulse),
                   {"EnergymeterSimulator configured and running"},
                   9,
                   true},
        ChoiceCase{"UnknownMaker",
                   meter(em::ManufacturerE::unknown, em::ModelE::sdm630, em::ConnectionTypeE::ip),
                   {},
                   0,
                   false}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

TEST_F(ManagerTest, UnknownManufacturerGetsNoDriverSilently) {
    ASSERT_EQ(manager().set({meter(em::ManufacturerE::unknown, em::ModelE::sdm630, em::ConnectionTypeE::ip)}),
              ErrorE::Ok);
    EXPECT_FALSE(log.contains("Unsupported energymeter"));
}

// Paired and enabled evse_monitor meters measure a charge point; the grid meter and disabled
// meters do not. Pulses per kWh look at enable only.
TEST_F(ManagerTest, ReadersPickTheFirstEnabledMeterOfTheChargePoint) {
    EnergymeterSet disabled = pulse(901, some(11));
    disabled.enable.set(false);
    disabled.pulses_per_kwh.set(111u);
    EnergymeterSet grid = pulse(902, some(11));
    grid.pulses_per_kwh.set(222u);
    EnergymeterSet paired = pulse(903, some(11));
    paired.pulses_per_kwh.set(333u);
    EnergymeterSet offline = meter(em::ManufacturerE::unknown, em::ModelE::unknown, em::ConnectionTypeE::ip);
    offline.evse_id.set(zyl::Optional<InternalId>(InternalId(12)));
    device.setMain(zyl::Optional<InternalId>(InternalId(902)));
    ASSERT_EQ(manager().set({disabled, grid, paired, offline}), ErrorE::Ok);

    const zyl::Optional<EnergymeterGet> found = manager().getForEvse(InternalId(11));
    ASSERT_TRUE(found.hasValue());
    EXPECT_EQ(found->config.internal_id.value().value(), 903u);
    EXPECT_EQ(manager().getPulsesPerKwh(InternalId(11)), 222u);
    EXPECT_EQ(manager().getPulsesPerKwh(InternalId(13)), 0u);

    Measurement out = reading(1, 2, 3, 4, 5, 6, 7, 8);
    EXPECT_TRUE(manager().getMeterReadingForCP(InternalId(11), out));
    EXPECT_EQ(out, Measurement());  // a pulse meter has no reading of its own
    out = reading(1, 2, 3, 4, 5, 6, 7, 8);
    EXPECT_FALSE(manager().getMeterReadingForCP(InternalId(12), out));
    EXPECT_EQ(out, reading(1, 2, 3, 4, 5, 6, 7, 8));
    EXPECT_FALSE(manager().getForEvse(InternalId(13)).hasValue());
    device.setMain({});
}

TEST_F(ManagerTest, GpioPulseMeterGivesNoPulses) {
    EnergymeterSet m = gpioPulse();
    m.evse_id.set(zyl::Optional<InternalId>(InternalId(21)));
    ASSERT_EQ(manager().set({m}), ErrorE::Ok);
    EXPECT_EQ(manager().getPulsesPerKwh(InternalId(21)), 0u);
}

TEST_F(ManagerTest, UsageFollowsTheMainMeterAndSetsTheStrategies) {
    auto receiver = manager().eventSource().createReceiver();
    device.setMain(zyl::Optional<InternalId>(InternalId(912)));
    EnergymeterSet main = pulse(912);
    main.usage.set(em::UsageE::evse_monitor);
    EnergymeterSet other = pulse(913);
    other.usage.set(em::UsageE::enet_monitor);
    ASSERT_EQ(manager().set({main, other}), ErrorE::Ok);
    auto meters = manager().get();
    EXPECT_EQ(meters[0].config.usage.value(), em::UsageE::enet_monitor);
    EXPECT_EQ(meters[1].config.usage.value(), em::UsageE::evse_monitor);
    using S = kesl::device::ChargingStrategyE;
    EXPECT_EQ(manager().getChargingStrategies().value(), (std::vector<S>{S::boost, S::eco, S::normal}));

    auto event = receiver->receive();
    ASSERT_TRUE(event.hasValue());
    ASSERT_EQ((*event)->id(), 51u);
    EXPECT_TRUE(static_cast<kesl::EnergymeterENetEvent&>(**event).enetMonitorPresent());

    main.enable.set(false);
    ASSERT_EQ(manager().set({main, other}), ErrorE::Ok);
    event = receiver->receive();
    ASSERT_TRUE(event.hasValue());
    EXPECT_FALSE(static_cast<kesl::EnergymeterENetEvent&>(**event).enetMonitorPresent());
    EXPECT_EQ(manager().getChargingStrategies().value(), (std::vector<S>{S::boost}));
    device.setMain({});
}

TEST_F(ManagerTest, EditsKeepOrRenewSyncVersionsAndLeaveTombstones) {
    ASSERT_EQ(manager().set({pulse(921), pulse(922), pulse(923)}), ErrorE::Ok);
    auto before = manager().get();
    const uint64_t v1 = before[0].config.sync_version.value();
    const uint64_t v2 = before[1].config.sync_version.value();
    EXPECT_NE(v1, v2);

    std::vector<EnergymeterSet> next{before[0].config, before[1].config, pulse(0)};
    next[1].name.set("renamed");
    next[0].pulse_mode.set(em::PulseModeE::evse);
    ASSERT_EQ(manager().set(next), ErrorE::Ok);
    const auto after = manager().get();
    EXPECT_EQ(after[0].config.sync_version.value(), v1);
    EXPECT_GT(after[1].config.sync_version.value(), v2);
    EXPECT_NE(after[2].config.internal_id.value().value(), 0u);
    EXPECT_EQ(device.tombstones(), std::vector<uint32_t>{923});
}

TEST_F(ManagerTest, SimulatorListAndScenarios) {
    EnergymeterSet shelly = meter(em::ManufacturerE::shelly, em::ModelE::shelly_3em, em::ConnectionTypeE::ip);
    shelly.internal_id.set(InternalId(931));
    EnergymeterSet sim = simulator(932);
    sim.name.set("house");
    ASSERT_EQ(manager().set({shelly, sim}), ErrorE::Ok);
    EXPECT_FALSE(manager().setSimulatorScenario("931", "grid_overload"));
    EXPECT_FALSE(manager().setSimulatorScenario("933", "grid_overload"));
    EXPECT_TRUE(manager().setSimulatorScenario("932", "grid_overload"));

    const json list = manager().getSimulatorList();
    ASSERT_EQ(list.size(), 1u);
    const json& s = list[0];
    EXPECT_EQ(s["internal_id"], 932);
    EXPECT_EQ(s["name"], "house");
    EXPECT_EQ(s["enable"], true);
    EXPECT_EQ(s["connection_state"], "online");
    EXPECT_EQ(s["scenario"], "grid_overload");
    ASSERT_EQ(s["phases"].size(), 3u);
    for (const char* key : {"current", "voltage", "frequency", "power_factor"}) {
        EXPECT_TRUE(s["phases"][0].contains(key)) << key;
    }
    EXPECT_TRUE(s["total_power"].is_number());
    EXPECT_TRUE(s["total_energy"].is_number());

    manager().stop();
    EXPECT_EQ(manager().getSimulatorList()[0]["scenario"], "none");
    EXPECT_EQ(manager().get().size(), 2u);  // configurations stay
}

TEST_F(ManagerTest, SecondUpdateReportsNothingChanged) {
    ASSERT_EQ(manager().set({pulse(941)}), ErrorE::Ok);
    const EnergymeterGet first = manager().getUpdate().at(0);
    EXPECT_TRUE(first.status.connectionState.isChanged());
    EXPECT_TRUE(first.config.internal_id.isChanged());
    const EnergymeterGet second = manager().getUpdate().at(0);
    EXPECT_FALSE(second.status.connectionState.isChanged());
    EXPECT_FALSE(second.status.measurement.isChanged());
    EXPECT_FALSE(second.config.internal_id.isChanged());
    EXPECT_FALSE(second.config.enable.isChanged());
    EXPECT_FALSE(second.info.model.isChanged());
    // Flags the cloud delta does not carry stay as they were.
    EXPECT_TRUE(second.config.rs485_channel_id.isChanged());
    EXPECT_TRUE(second.info.input_phase_count.isChanged());
}

// Meter reports and pause on loss: a paired, enabled evse_monitor meter of charge point 51.
class PairingTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        cps.add(51);
        EnergymeterSet m = pulse(951, some(51));
        m.pause_charging_on_connection_loss.set(true);
        ASSERT_EQ(manager().set({m}), ErrorE::Ok);
        at(1700000000000);
    }
    static Pause claim(bool on) { return Pause{InternalId(51), on, "energymeter_offline"}; }
};

TEST_F(PairingTest, OnlineReportsFillTheChargePointsValues) {
    report(0, ConnectionStateE::Online, reading(229, 231, 230, 10, 12, 11, 7500, 123456));
    const auto s = cps.status(51);
    EXPECT_EQ(s.measurement_source.value(), 1);
    ASSERT_TRUE(s.measurement_source_energymeter_id.value().hasValue());
    EXPECT_EQ(s.measurement_source_energymeter_id.value()->value(), 951u);
    EXPECT_FLOAT_EQ(s.charging_voltage.value(), 231.0f);
    EXPECT_FLOAT_EQ(s.charging_current.value(), 12.0f);
    EXPECT_FLOAT_EQ(s.voltage_l1.value(), 229.0f);
    EXPECT_FLOAT_EQ(s.current_l3.value(), 11.0f);
    EXPECT_FLOAT_EQ(s.input_frequency_l1.value(), 49.9f);
    EXPECT_FLOAT_EQ(s.input_frequency_l3.value(), 50.1f);
    EXPECT_FLOAT_EQ(s.charging_frequency_l2.value(), 50.0f);
    EXPECT_FLOAT_EQ(s.active_power.value(), 7500.0f);
    EXPECT_FLOAT_EQ(s.charging_power.value(), 7500.0f);
    EXPECT_FLOAT_EQ(s.overall_energy.value(), 123456.0f);

    report(0, ConnectionStateE::Offline);
    EXPECT_FLOAT_EQ(cps.status(51).charging_power.value(), 7500.0f);  // the last reading stays
}

TEST_F(PairingTest, LossPausesOnceAndReturnResumesAfterTenSeconds) {
    for (int i = 0; i < 6; ++i) report(0, ConnectionStateE::Offline);
    EXPECT_EQ(cps.pauses(), std::vector<Pause>{claim(true)});
    EXPECT_EQ(log.count("[EnergymeterManager] Paired meter 951 offline, pausing CP 51"), 1u);

    const int64_t t = 1700000100000;
    at(t);
    report(0, ConnectionStateE::Online);
    report(0, ConnectionStateE::Online);
    EXPECT_EQ(log.count("[EnergymeterManager] Meter 951 back online, scheduling CP 51 resume in 10000ms"),
              1u);
    at(t + 9000);
    manager().checkPendingResumes();
    EXPECT_EQ(cps.pauses().size(), 1u);
    at(t + 10000);
    manager().checkPendingResumes();
    EXPECT_EQ(cps.pauses(), (std::vector<Pause>{claim(true), claim(false)}));
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "[EnergymeterManager] Resuming CP 51 after debounce window"));
    manager().checkPendingResumes();
    EXPECT_EQ(cps.pauses().size(), 2u);
}

TEST_F(PairingTest, ALossInTheDebounceWindowStartsItAgain) {
    report(0, ConnectionStateE::Offline);
    const int64_t t = 1700000200000;
    at(t);
    report(0, ConnectionStateE::Online);
    at(t + 4000);
    report(0, ConnectionStateE::Offline);
    at(t + 6000);
    report(0, ConnectionStateE::Online);
    at(t + 10000);
    manager().checkPendingResumes();
    EXPECT_EQ(cps.pauses().size(), 1u);
    at(t + 15000);
    manager().checkPendingResumes();
    EXPECT_EQ(cps.pauses().size(), 1u);
    at(t + 16000);
    manager().checkPendingResumes();
    EXPECT_EQ(cps.pauses(), (std::vector<Pause>{claim(true), claim(false)}));
}

TEST_F(PairingTest, PauseOnLossOffReleasesAPauseTheReportFinds) {
    report(0, ConnectionStateE::Offline);
    // The same meter reports with pause-on-loss off (an edit whose apply has not run yet).
    EnergymeterGet snapshot = manager().get()[0];
    snapshot.config.pause_charging_on_connection_loss.set(false);
    snapshot.status.connectionState.set(ConnectionStateE::Online);
    EnergymeterManager::energymeterStatusUpdateCb(snapshot, &manager());
    EXPECT_EQ(cps.pauses(), (std::vector<Pause>{claim(true), claim(false)}));
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "[EnergymeterManager] Releasing pause on CP 51 \u2014 pause-on-loss disabled"));
}

struct OrphanCase {
    friend void PrintTo(const OrphanCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::function<std::vector<EnergymeterSet>(EnergymeterSet)> edit;
};

class PausedMeterGoes : public PairingTest, public testing::WithParamInterface<OrphanCase> {};

// A pause no meter can lift any more is released when the list is applied.
TEST_P(PausedMeterGoes, ReleasesThePauseAtTheApply) {
    report(0, ConnectionStateE::Offline);
    ASSERT_EQ(cps.pauses(), std::vector<Pause>{claim(true)});
    ASSERT_EQ(manager().set(GetParam().edit(manager().get()[0].config)), ErrorE::Ok);
    EXPECT_EQ(cps.pauses(), (std::vector<Pause>{claim(true), claim(false)}));
    EXPECT_TRUE(log.contains("[EnergymeterManager] Releasing pause on CP 51"));
    at(1700000000000 + 60000);
    manager().checkPendingResumes();
    EXPECT_EQ(cps.pauses().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PausedMeterGoes,
    testing::Values(OrphanCase{"Removed", [](EnergymeterSet) { return std::vector<EnergymeterSet>{}; }},
                    OrphanCase{"Disabled",
                               [](EnergymeterSet m) {
                                   m.enable.set(false);
                                   return std::vector<EnergymeterSet>{m};
                               }},
                    OrphanCase{"Unpaired",
                               [](EnergymeterSet m) {
                                   m.evse_id.set(zyl::Optional<InternalId>());
                                   return std::vector<EnergymeterSet>{m};
                               }},
                    OrphanCase{"PausingSwitchedOff",
                               [](EnergymeterSet m) {
                                   m.pause_charging_on_connection_loss.set(false);
                                   return std::vector<EnergymeterSet>{m};
                               }}),
    [](const testing::TestParamInfo<OrphanCase>& info) { return info.param.name; });

TEST_F(PairingTest, APauseAMeterCanStillLiftStaysThroughAnApply) {
    report(0, ConnectionStateE::Offline);
    EnergymeterSet m = manager().get()[0].config;
    m.name.set("renamed");
    ASSERT_EQ(manager().set({m}), ErrorE::Ok);
    EXPECT_EQ(cps.pauses(), std::vector<Pause>{claim(true)});
}

struct IgnoredCase {
    friend void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::function<void(EnergymeterGet&)> change;
};

class ReportsThatPairNothing : public PairingTest, public testing::WithParamInterface<IgnoredCase> {};

TEST_P(ReportsThatPairNothing, StillBecomeEvent50) {
    auto receiver = manager().eventSource().createReceiver();
    EnergymeterGet snapshot = manager().get()[0];
    GetParam().change(snapshot);
    snapshot.status.connectionState.set(ConnectionStateE::Offline);
    EnergymeterManager::energymeterStatusUpdateCb(snapshot, &manager());
    snapshot.status.connectionState.set(ConnectionStateE::Online);
    snapshot.status.measurement.set(reading(230, 230, 230, 1, 1, 1, 690, 1));
    EnergymeterManager::energymeterStatusUpdateCb(snapshot, &manager());
    EXPECT_TRUE(cps.pauses().empty());
    EXPECT_EQ(cps.status(51).measurement_source.value(), 0);
    auto event = receiver->receive();
    ASSERT_TRUE(event.hasValue());
    ASSERT_EQ((*event)->id(), 50u);
    const auto& status = static_cast<kesl::EnergymeterStatusEvent&>(**event);
    EXPECT_EQ(status.meter().config.internal_id.value().value(), 951u);
    EXPECT_TRUE(status.serialize().is_null());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReportsThatPairNothing,
    testing::Values(
        IgnoredCase{"GridMeter", [](EnergymeterGet& m) { m.config.usage.set(em::UsageE::enet_monitor); }},
        IgnoredCase{"Disabled", [](EnergymeterGet& m) { m.config.enable.set(false); }},
        IgnoredCase{"Unpaired", [](EnergymeterGet& m) { m.config.evse_id.set(zyl::Optional<InternalId>()); }},
        IgnoredCase{
            "PairedWithZero",
            [](EnergymeterGet& m) { m.config.evse_id.set(zyl::Optional<InternalId>(InternalId(0))); }}),
    [](const testing::TestParamInfo<IgnoredCase>& info) { return info.param.name; });

TEST_F(ManagerTest, AnUnregisteredChargePointIsStillPaused) {
    EnergymeterSet m = pulse(961, some(61));
    m.pause_charging_on_connection_loss.set(true);
    ASSERT_EQ(manager().set({m}), ErrorE::Ok);
    report(0, ConnectionStateE::Offline);
    EXPECT_EQ(cps.pauses(), (std::vector<Pause>{Pause{InternalId(61), true, "energymeter_offline"}}));
    manager().set({});
}

struct LedCase {
    friend void PrintTo(const LedCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    bool enable;
    ConnectionStateE state;
    kesl::PersistentEffectE effect;
};

class MeterZoneEffect : public ManagerTest, public testing::WithParamInterface<LedCase> {};

TEST_P(MeterZoneEffect, FollowsTheState) {
    const LedCase& c = GetParam();
    struct Sink {
        static void cb(EnergymeterGet, void*) {}
    };
    kesl::Energymeter unit;
    unit.setArg(this);
    unit.setStatusUpdateCb(&Sink::cb);
    EnergymeterSet cfg = meter(em::ManufacturerE::unknown, em::ModelE::unknown, em::ConnectionTypeE::ip);
    cfg.led_zone_index.set(some(4));
    cfg.enable.set(c.enable);
    EXPECT_EQ(unit.set(cfg), ErrorE::UnsupportedDevice);
    kesl::Energymeter::statusUpdateCb(reading(230, 230, 230, 1, 1, 1, 690, 1), c.state, &unit);
    const auto effects = leds.effects();
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(effects[0].first, 4u);
    EXPECT_EQ(effects[0].second, c.effect);
    EXPECT_EQ(unit.get().status.connectionState.value(), c.state);
}

INSTANTIATE_TEST_SUITE_P(Table, MeterZoneEffect,
                         testing::Values(LedCase{"Online", true, ConnectionStateE::Online,
                                                 kesl::PersistentEffectE::None},
                                         LedCase{"OfflineEnabled", true, ConnectionStateE::Offline,
                                                 kesl::PersistentEffectE::EnergymeterOffline},
                                         LedCase{"OfflineDisabled", false, ConnectionStateE::Offline,
                                                 kesl::PersistentEffectE::None}),
                         [](const testing::TestParamInfo<LedCase>& info) { return info.param.name; });

// Modbus meters on a real channel: the configured one, or channel 1 as the fallback.
class ManagerModbusTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        ASSERT_TRUE(pty.start());
        kesl::RS485ChannelConfig channel;
        channel.channelId = 1;
        channel.serialPort = pty.nearPath();
        channel.baudRate = 115200;
        ASSERT_TRUE(rs485().initChannel(channel));
        ASSERT_TRUE(rs485().start());
        ASSERT_TRUE(rs485().available());
        peer = std::make_unique<testsupport::ModbusRtuPeer>(pty.farPath(), 3);
        ASSERT_TRUE(peer->start());
        peer->setInputFloat(0x0000, 230.0f);
        peer->setInputFloat(0x0034, 5555.0f);
    }
    void TearDown() override {
        ManagerTest::TearDown();
        rs485().stop();
        peer.reset();
        pty.stop();
    }

    EnergymeterSet sdm630(uint32_t channel) {
        EnergymeterSet m =
            meter(em::ManufacturerE::eastron, em::ModelE::sdm630, em::ConnectionTypeE::modbus_rtu_rs485);
        m.rs485_id.set(0x103u);  // the low 8 bits address the meter
        m.rs485_channel_id.set(channel);
        return m;
    }

    testsupport::PtyPair pty;
    std::unique_ptr<testsupport::ModbusRtuPeer> peer;
};

TEST_F(ManagerModbusTest, AMeterOnAMissingChannelFallsBackToChannelOne) {
    auto receiver = manager().eventSource().createReceiver();
    ASSERT_EQ(manager().set({sdm630(4)}), ErrorE::Ok);
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "RS485 channel 4 not available for Eastron SDM630, falling back to default"));
    ASSERT_TRUE(eventually([] { return manager().get()[0].status.measurement.value().totalPower == 5555.0f; },
                           10000));
    EXPECT_TRUE(manager().get()[0].online());
    EXPECT_EQ(manager().get()[0].info.model.value(), 2u);
    bool sawReading = false;
    while (auto event = receiver->receive()) {
        if ((*event)->id() != 50) continue;
        sawReading = static_cast<kesl::EnergymeterStatusEvent&>(**event).meter().online();
    }
    EXPECT_TRUE(sawReading);
}

TEST_F(ManagerModbusTest, WithoutTheRs485ServiceTheMeterStaysWithoutDriver) {
    rs485().stop();
    ASSERT_EQ(manager().set({sdm630(4)}), ErrorE::Ok);
    EXPECT_TRUE(log.contains("RS485 channel 4 not available for Eastron SDM630, falling back to default"));
    EXPECT_TRUE(log.contains(spdlog::level::err, "RS485 service not available for Eastron SDM630"));
    EXPECT_TRUE(log.contains("Energymeter set. 19"));
    const auto meters = manager().get();
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_EQ(meters[0].config.rs485_channel_id.value(), 4u);
    EXPECT_FALSE(meters[0].online());
}
