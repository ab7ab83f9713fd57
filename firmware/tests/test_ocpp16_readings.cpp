// Readings the OCPP 1.6 stack asks the firmware for: one measurand of a connector and the
// meter start/stop value, from the charge point's status when no meter is paired; and the
// service's MeterValues of a charge point whose paired meter goes offline.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/ocpp/charge_point_demo_config.h"
#include "kesl/ocpp16/ocpp16_events_handler.h"
#include "ocpp16_service_support.h"
#include "protocol_station_support.h"
#include "scratch_dir.h"

namespace {

using namespace ::ocpp::types::ocpp16;
using ::ocpp::types::Optional;

// Checks readings on two levels. Ocpp16Readings fills a charge point's status by hand and calls
// the events handler directly, so each expected text follows from a value set here.
// Ocpp16PairedMeter runs the whole service with a simulated meter and judges the MeterValues that
// reach the central system, first with the meter online, then after it is disconnected. Both
// fixtures look up the connector number from the charge point's id rather than assume it.
class Ocpp16Readings : public stationtest::SimulatedStation {
protected:
    void SetUp() override {
        m_home = std::filesystem::current_path();
        // m_home has to be read before this change: TearDown has no other record of where to
        // return to.
        std::filesystem::current_path(m_dir.path());
        id = addChargePoint();
        connector = manager().connectorIdOf(id);
        // Each phase has its own value, so a mixed-up phase shows in the result. The energy ends
        // in .9 to tell cutting off from rounding: 12345 against 12346.
        setStatus(id, [](kesl::cp::general::GeneralStatus& s) {
            s.voltage_l1.set(230.25f);
            s.voltage_l2.set(231.0f);
            s.voltage_l3.set(231.5f);
            s.current_l1.set(10.0f);
            s.current_l2.set(11.5f);
            s.current_l3.set(12.0f);
            s.active_power.set(7400.0f);
            s.overall_energy.set(12345.9f);
        });
    }
    void TearDown() override {
        stationtest::SimulatedStation::TearDown();
        // Leaves the scratch directory only after the base has shut down in it, and before m_dir
        // is destroyed with the fixture.
        std::filesystem::current_path(m_home);
    }

    testdir::ScratchDir m_dir;
    std::filesystem::path m_home;
    kesl::ChargePointDemoConfig config{nlohmann::json::object()};
    stationtest::InternalId id;
    unsigned int connector = 0;
};

struct MeasurandCase {
    Measurand measurand;
    Optional<Phase> phase;
    const char* value;  // nullptr: no sample
    // Compared only when a sample is expected; in the nullptr rows it is a filler.
    UnitOfMeasure unit;
};

TEST_F(Ocpp16Readings, OneMeasurandComesFromTheStatusOfTheConnectorsChargePoint) {
    kesl::Ocpp16ProductionEventsHandler handler(config, m_dir.path());
    // L3 and L2 pick their own phase, while N, L1_N and an unset phase all give the L1 value.
    // Energy is expected in whole Wh, the other measurands with six decimals.
    const MeasurandCase cases[] = {
        {Measurand::Voltage, Phase::L3, "231.500000", UnitOfMeasure::V},
        {Measurand::Voltage, Phase::N, "230.250000", UnitOfMeasure::V},
        {Measurand::Voltage, Phase::L1_N, "230.250000", UnitOfMeasure::V},
        {Measurand::CurrentImport, Phase::L2, "11.500000", UnitOfMeasure::A},
        {Measurand::CurrentImport, Optional<Phase>(), "10.000000", UnitOfMeasure::A},
        {Measurand::PowerActiveImport, Optional<Phase>(), "7400.000000", UnitOfMeasure::W},
        {Measurand::EnergyActiveImportRegister, Optional<Phase>(), "12345", UnitOfMeasure::Wh},
        {Measurand::Frequency, Optional<Phase>(), nullptr, UnitOfMeasure::Wh},
        {Measurand::SoC, Optional<Phase>(), nullptr, UnitOfMeasure::Wh},
    };
    for (const MeasurandCase& c : cases) {
        SCOPED_TRACE(MeasurandHelper.toString(c.measurand));
        MeterValue value;
        // The return value must agree with whether a sample is expected; a measurand without one
        // also has to leave the sample list empty.
        ASSERT_EQ(handler.getMeterValue(connector, {c.measurand, c.phase}, value), c.value != nullptr);
        if (c.value == nullptr) {
            EXPECT_TRUE(value.sampledValue.empty());
            continue;
        }
        ASSERT_EQ(value.sampledValue.size(), 1u);
        const SampledValue& sample = value.sampledValue[0];
        // Compared as text, so the format counts too: "7400" would fail where "7400.000000" is
        // expected.
        EXPECT_EQ(sample.value, c.value);
        EXPECT_EQ(sample.unit.value(), c.unit);
        EXPECT_EQ(sample.context.value(), ReadingContext::SamplePeriodic);
        EXPECT_EQ(sample.location.value(), Location::Outlet);
        // Checks only that a phase is given when one was asked for, not which one.
        EXPECT_EQ(sample.phase.isSet(), c.phase.isSet());
    }
    EXPECT_EQ(handler.getTxStartStopMeterValue(connector), 12345u);
    // Connector 0 is the station as a whole in OCPP 1.6, and connector + 1 lies past the one
    // charge point added: neither has a reading, and the meter value falls back to 0.
    for (unsigned int none : {0u, connector + 1}) {
        MeterValue value;
        EXPECT_FALSE(handler.getMeterValue(none, {Measurand::Voltage, Optional<Phase>()}, value)) << none;
        EXPECT_EQ(handler.getTxStartStopMeterValue(none), 0u) << none;
    }
}

namespace em = zyl::driver::energymeter;

// The charge point's own readings, far from anything the simulated meter reports, as the
// service sends them: only the configured measurands (currents, power and energy; no voltages).
const std::vector<double> kOwnReadings = {10.25, 11.5, 12.75, 7400.0, 12345.5};

// Must match kOwnReadings in value and order from current_l1 on. All five are exact in a float, so
// the test can compare them with == after the trip through text.
void ownReadings(kesl::cp::general::GeneralStatus& s) {
    s.voltage_l1.set(201.5f);
    s.voltage_l2.set(202.5f);
    s.voltage_l3.set(203.5f);
    s.current_l1.set(10.25f);
    s.current_l2.set(11.5f);
    s.current_l3.set(12.75f);
    s.active_power.set(7400.0f);
    s.overall_energy.set(12345.5f);
}

class Ocpp16PairedMeter : public ocpp16test::Ocpp16Station {
protected:
    void SetUp() override {
        Ocpp16Station::SetUp();
        id = addChargePoint();
        connector = manager().connectorIdOf(id);
        kesl::EnergymeterSet meter;
        meter.manufacturer.set(em::ManufacturerE::simulator);
        meter.model.set(em::ModelE::simulator);
        meter.communication.set(em::ConnectionTypeE::simulator);
        meter.usage.set(em::UsageE::evse_monitor);
        meter.internal_id.set(kesl::cp::InternalId(kMeter));
        meter.evse_id.set(zyl::Optional<kesl::cp::InternalId>(id));
        ASSERT_EQ(meters().set({meter}), zyl::ErrorE::Ok);
    }
    void TearDown() override {
        // The manager is a singleton that outlives the fixture; without this the meter would stay
        // configured for later tests in the process.
        meters().set({});
        Ocpp16Station::TearDown();
    }
    static kesl::EnergymeterManager& meters() { return kesl::EnergymeterManager::instance(); }
    bool meterOnline() const {
        em::Measurement reading;
        return meters().getMeterReadingForCP(id, reading);
    }

    // The five values of the next of the service's MeterValues of the connector (the stack's
    // own carry a location) that `accept` takes; empty when none comes.
    std::vector<double> serviceReading(const std::function<bool(const std::vector<double>&)>& accept) {
        std::vector<double> taken;
        auto values = [&](const rapidjson::Value& p) {
            std::vector<double> out;
            if (ocpp16test::number(p, "connectorId") != static_cast<int>(connector)) return out;
            const rapidjson::Value& samples = p["meterValue"][0]["sampledValue"];
            // The size is checked first, so samples[0] exists when its location is looked up.
            if (samples.Size() != kOwnReadings.size() || samples[0].HasMember("location")) return out;
            for (const auto& sample : samples.GetArray()) out.push_back(std::stod(sample["value"].GetString()));
            return out;
        };
        const bool found = static_cast<bool>(call("MeterValues", [&](const rapidjson::Value& p) {
            const std::vector<double> v = values(p);
            // An empty vector means another connector or another kind of message, so `accept` sees
            // only complete sets of five and may index them.
            if (v.empty() || !accept(v)) return false;
            taken = v;
            return true;
        }));
        return found ? taken : std::vector<double>();
    }

    static constexpr uint32_t kMeter = 901;
    kesl::cp::InternalId id;
    unsigned int connector = 0;
};

TEST_F(Ocpp16PairedMeter, ReadingsComeFromTheMeterWhileOnlineAndFromTheChargePointOnceItIsOffline) {
    using ocpp16test::SimActionKindE;
    setStatus(id, ownReadings);
    startService(1);
    // The transaction must not start before the meter answers, or meterStart could be the charge
    // point's own 12345.
    ASSERT_TRUE(peertest::waitUntil([&] { return meterOnline(); }));
    act(id, SimActionKindE::Authorize, "METER-1");
    act(id, SimActionKindE::ConnectVehicle);
    auto start = call("StartTransaction",
                      [&](const rapidjson::Value& p) { return ocpp16test::text(p, "idTag") == "METER-1"; });
    ASSERT_TRUE(start);
    EXPECT_LT(ocpp16test::number((*start)["params"], "meterStart"), 12345) << "meterStart not from the meter";
    act(id, SimActionKindE::StartCharging);
    // Set again after the simulator's actions, so that the last comparison does not rest on what
    // they left in the status.
    setStatus(id, ownReadings);

    clock.advance(std::chrono::seconds(5));
    const std::vector<double> online = serviceReading([](const std::vector<double>&) { return true; });
    ASSERT_EQ(online.size(), kOwnReadings.size());
    EXPECT_NE(online, kOwnReadings) << "readings not from the meter";
    // The comparison above passes if a single value differs; this one ties the energy itself to
    // the meter, as the charge point's own would be 12345.5.
    EXPECT_LT(online[4], 12345.0) << "energy not from the meter";

    ASSERT_TRUE(meters().setSimulatorScenario(kesl::cp::InternalId(kMeter).toString(), zyl::String("disconnect")));
    // Time moves on only once the meter is offline; a sample due earlier could still carry its
    // values.
    ASSERT_TRUE(peertest::waitUntil([&] { return !meterOnline(); }));
    clock.advance(std::chrono::seconds(5));
    // Readings taken from the meter before it went offline may still arrive, so they are passed
    // over. If no matching one comes, the result is empty and the check fails.
    EXPECT_EQ(serviceReading([](const std::vector<double>& v) { return v == kOwnReadings; }), kOwnReadings);
}

}  // namespace
