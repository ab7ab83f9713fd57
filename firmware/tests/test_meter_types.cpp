// Meter enumerations and their texts, the reading records and the pulse drivers.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "drivers/energymeter/energymeter_device_base.h"
#include "support/log_lines.h"
#include "support/meter_recorder.h"

namespace em = zyl::driver::energymeter;
using testsupport::LogLines;

namespace {

// One row for parsers of different enumerations: the expected enumerator is held as its number,
// which also pins the numbering.
struct ParseCase {
    const char* text;
    uint32_t value;
    // Must not be null, since expectParse reads its first character.
    const char* warning;  // empty: none
};

// E is deduced from the parser passed in, so one helper serves all the enumerations tested here.
template <typename E>
void expectParse(E (*parse)(const zyl::String&), const ParseCase& c) {
    // A new capture per row, so a warning from an earlier row cannot satisfy or spoil this one.
    LogLines log;
    EXPECT_EQ(static_cast<uint32_t>(parse(zyl::String(c.text))), c.value) << c.text;
    if (*c.warning != '\0') {
        EXPECT_TRUE(log.contains(spdlog::level::warn, c.warning)) << c.warning;
    } else {
        // A row without a warning demands silence: a captured line of any level fails it.
        EXPECT_TRUE(log.lines().empty()) << c.text;
    }
}

}  // namespace

TEST(MeterTexts, ConnectionTypesParseWithTheirAliases) {
    // Several texts share one value: "rs485" and "Modbus_RTU" both give 2, in any mix of upper and
    // lower case. The bare "modbus" shows that a partial text is not enough; like the empty text
    // it falls back to 0 with a warning that quotes the input.
    for (const ParseCase& c : {
             ParseCase{"ip", 1, ""},
             ParseCase{"MODBUS_RTU_RS485", 2, ""},
             ParseCase{"rs485", 2, ""},
             ParseCase{"Modbus_RTU", 2, ""},
             ParseCase{"RS485", 2, ""},
             ParseCase{"pulse_evse", 4, ""},
             ParseCase{"Simulator", 5, ""},
             ParseCase{"", 0, "Invalid connection type \"\""},
             ParseCase{"modbus", 0, "Invalid connection type \"modbus\""},
         }) {
        expectParse(&em::stringToEmConnectionType, c);
    }
}

TEST(MeterTexts, OtherEnumerationsParseIgnoringCase) {
    // "unknown" and "abb" both give 0. Only the warning tells a text that names the value 0 from
    // one that was not recognised.
    for (const ParseCase& c :
         {ParseCase{"unknown", 0, ""}, ParseCase{"Carlo_Gavazzi", 2, ""}, ParseCase{"kesl_tech", 4, ""},
          ParseCase{"abb", 0, "Invalid manufacturer \"abb\""}}) {
        expectParse(&em::stringToEmManufacturer, c);
    }
    // "3em" and "3EM_63_G3" share a beginning but give 3 and 4, so the whole text has to be
    // compared.
    for (const ParseCase& c :
         {ParseCase{"KESL_METER_2", 8, ""}, ParseCase{"3em", 3, ""}, ParseCase{"3EM_63_G3", 4, ""},
          ParseCase{"sdm72", 0, "Invalid model \"sdm72\""}}) {
        expectParse(&em::stringToEmModel, c);
    }
    for (const ParseCase& c :
         {ParseCase{"ENET_MONITOR", 2, ""}, ParseCase{"grid", 0, "Invalid usage \"grid\""}}) {
        expectParse(&em::stringToEmUsage, c);
    }
    // The fallback is a working mode here: "s0" yields evse, the same value as the text "evse",
    // and the warning names that default.
    for (const ParseCase& c : {ParseCase{"GPIO", 1, ""}, ParseCase{"evse", 0, ""},
                               ParseCase{"s0", 0, "Invalid pulse mode \"s0\", defaulting to evse"}}) {
        expectParse(&em::stringToEmPulseMode, c);
    }
}

// The loops run from 0 to fixed ends, so the values must be contiguous, and a new enumerator is
// covered only once its loop's end is raised.
TEST(MeterTexts, EveryValueRoundTripsThroughItsText) {
    for (uint32_t v = 0; v < 6; ++v) {
        const auto value = static_cast<em::ConnectionTypeE>(v);
        EXPECT_EQ(em::stringToEmConnectionType(em::emConnectionTypeToString(value)), value);
    }
    for (uint32_t v = 0; v < 7; ++v) {
        const auto value = static_cast<em::ManufacturerE>(v);
        EXPECT_EQ(em::stringToEmManufacturer(em::emManufacturerToString(value)), value);
    }
    for (uint32_t v = 0; v < 10; ++v) {
        const auto value = static_cast<em::ModelE>(v);
        EXPECT_EQ(em::stringToEmModel(em::emModelToString(value)), value);
    }
    for (uint32_t v = 0; v < 3; ++v) {
        const auto value = static_cast<em::UsageE>(v);
        EXPECT_EQ(em::stringToEmUsage(em::emUsageToString(value)), value);
    }
    // A round trip would still pass if a text changed in both directions at once, so two of the
    // texts are pinned literally.
    EXPECT_EQ(em::emModelToString(em::ModelE::shelly_3em_63_g3), "3em_63_g3");
    EXPECT_EQ(em::emPulseModeToString(em::PulseModeE::gpio), "gpio");
}

TEST(MeterRecords, MeasurementsAreEqualOnlyWhenAllFourteenFloatsAre) {
    em::Measurement a;
    em::Measurement b;
    EXPECT_EQ(a, b);
    // Three lines of four values plus the two totals make fourteen. The pointers lead into b, so
    // the loop changes b in place while a keeps its defaults.
    float* const fields[] = {&b.lines[0].current,     &b.lines[0].voltage,     &b.lines[0].frequency,
                             &b.lines[0].powerFactor, &b.lines[1].current,     &b.lines[1].voltage,
                             &b.lines[1].frequency,   &b.lines[1].powerFactor, &b.lines[2].current,
                             &b.lines[2].voltage,     &b.lines[2].frequency,   &b.lines[2].powerFactor,
                             &b.totalPower,           &b.totalEnergy};
    for (float* field : fields) {
        *field = 1.0f;
        // One field differs at a time, because the loop puts it back to 0 before the next. A field
        // left out of the comparison would therefore be caught by itself.
        EXPECT_NE(a, b);
        *field = 0.0f;
    }
    // Equal again after the last reset, which also shows that the default of these fields is 0.
    EXPECT_EQ(a, b);
}

TEST(MeterRecords, StatusStartsOfflineFlaggedWithAnUnflaggedZeroReading) {
    // The change flag is separate from the value: Offline counts as a change still to be handled,
    // while the zero reading does not.
    const em::EnergymeterStatus status;
    EXPECT_EQ(status.connectionState.value(), em::ConnectionStateE::Offline);
    EXPECT_TRUE(status.connectionState.isChanged());
    EXPECT_EQ(status.measurement.value(), em::Measurement());
    EXPECT_FALSE(status.measurement.isChanged());
}

struct PulseCase {
    friend void PrintTo(const PulseCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    // A factory instead of an object: the drivers are different types behind one base pointer, and
    // the test gets a new one that nothing has configured yet.
    std::function<std::unique_ptr<em::EnergymeterDeviceBase>()> make;
    em::ManufacturerE manufacturer;
    em::ModelE model;
    em::PhaseE phase;
};

class PulseDrivers : public testing::TestWithParam<PulseCase> {};

// Online from construction, without I/O and without a callback.
TEST_P(PulseDrivers, AreOnlineAtOnceAndNeverCallBack) {
    const PulseCase& c = GetParam();
    std::unique_ptr<em::EnergymeterDeviceBase> driver = c.make();
    // Asked before configureHardwareCustom(), so the state must come from construction.
    EXPECT_EQ(driver->getConnectionState(), em::ConnectionStateE::Online);
    testsupport::MeterRecorder recorder;
    // Wired before configure and deinit, so a report sent by either call would be counted below.
    recorder.wire(*driver);
    EXPECT_EQ(driver->configureHardwareCustom(), zyl::ErrorE::Ok);
    driver->deinitHardwareCustom();
    EXPECT_EQ(recorder.count(), 0u);
    EXPECT_EQ(driver->getManufacturer(), c.manufacturer);
    EXPECT_EQ(driver->getModel(), c.model);
    EXPECT_EQ(driver->getPhase(), c.phase);
    EXPECT_EQ(driver->getConnectionType(), em::ConnectionTypeE::pulse_evse);
    EXPECT_FALSE(driver->isSimulator());
    // A scenario is accepted without effect: the name read back is "none", where the simulator
    // would return "grid_overload".
    driver->setScenario("grid_overload");
    EXPECT_EQ(driver->getScenario(), "none");
}

// The lambdas build the concrete drivers, and the pointers convert to the base type on return.
// SDM320C is the one single-phase row. The names become test names, so they hold letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(
    Table, PulseDrivers,
    testing::Values(
        PulseCase{"SDM320C",
                  [] { return std::make_unique<em::EastronSDM320C_PulseEVSE>(em::UsageE::evse_monitor); },
                  em::ManufacturerE::eastron, em::ModelE::sdm320c, em::PhaseE::OnePhase},
        PulseCase{"SDM630",
                  [] { return std::make_unique<em::EastronSDM630_PulseEVSE>(em::UsageE::evse_monitor); },
                  em::ManufacturerE::eastron, em::ModelE::sdm630, em::PhaseE::ThreePhase},
        PulseCase{"EM340",
                  [] { return std::make_unique<em::CarloGavazziEM340_PulseEVSE>(em::UsageE::enet_monitor); },
                  em::ManufacturerE::carlo_gavazzi, em::ModelE::em340, em::PhaseE::ThreePhase},
        PulseCase{"Ex9EMS",
                  [] { return std::make_unique<em::NoarkEX9EMS_PulseEVSE>(em::UsageE::evse_monitor); },
                  em::ManufacturerE::noark, em::ModelE::ex9ems, em::PhaseE::ThreePhase}),
    [](const testing::TestParamInfo<PulseCase>& info) { return info.param.name; });

// A test of its own because m_s0Rate is read through the concrete type, while the table above
// hands out base pointers.
TEST(PulseDrivers, NoarkCarriesItsS0Rate) {
    EXPECT_EQ(em::NoarkEX9EMS_PulseEVSE(em::UsageE::evse_monitor).m_s0Rate, 10000u);
}
