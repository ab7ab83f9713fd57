// Readings the OCPP 1.6 stack asks the firmware for: one measurand of a connector and the
// meter start/stop value, from the charge point's status when no meter is paired.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kesl/ocpp/charge_point_demo_config.h"
#include "kesl/ocpp16/ocpp16_events_handler.h"
#include "protocol_station_support.h"
#include "scratch_dir.h"

namespace {

using namespace ::ocpp::types::ocpp16;
using ::ocpp::types::Optional;

class Ocpp16Readings : public stationtest::SimulatedStation {
protected:
    void SetUp() override {
        m_home = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.path());
        id = addChargePoint();
        connector = manager().connectorIdOf(id);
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
    UnitOfMeasure unit;
};

TEST_F(Ocpp16Readings, OneMeasurandComesFromTheStatusOfTheConnectorsChargePoint) {
    kesl::Ocpp16ProductionEventsHandler handler(config, m_dir.path());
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
        ASSERT_EQ(handler.getMeterValue(connector, {c.measurand, c.phase}, value), c.value != nullptr);
        if (c.value == nullptr) {
            EXPECT_TRUE(value.sampledValue.empty());
            continue;
        }
        ASSERT_EQ(value.sampledValue.size(), 1u);
        const SampledValue& sample = value.sampledValue[0];
        EXPECT_EQ(sample.value, c.value);
        EXPECT_EQ(sample.unit.value(), c.unit);
        EXPECT_EQ(sample.context.value(), ReadingContext::SamplePeriodic);
        EXPECT_EQ(sample.location.value(), Location::Outlet);
        EXPECT_EQ(sample.phase.isSet(), c.phase.isSet());
    }
    EXPECT_EQ(handler.getTxStartStopMeterValue(connector), 12345u);
    for (unsigned int none : {0u, connector + 1}) {
        MeterValue value;
        EXPECT_FALSE(handler.getMeterValue(none, {Measurand::Voltage, Optional<Phase>()}, value)) << none;
        EXPECT_EQ(handler.getTxStartStopMeterValue(none), 0u) << none;
    }
}

}  // namespace
