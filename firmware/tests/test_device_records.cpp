// The device records: configuration in its flat and grouped forms, group settings, identity,
// status and its event, and the identity readers (certificate, first lines, CPU information,
// hardware configuration).

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "cp_manager_support.h"
#include "kesl/kesl_device/device_config.h"
#include "kesl/kesl_device/device_identity.h"
#include "kesl/kesl_device/device_records.h"
#include "log_capture.h"
#include "scratch_dir.h"

namespace {

using kesl::DeviceConfig;
using kesl::DeviceGroupConfig;
using kesl::device::DeviceModelE;
using nlohmann::json;

// Every member of `expected` (recursively) holds the same value in `actual`.
::testing::AssertionResult holds(json const& actual, json const& expected, std::string const& path = "") {
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        std::string const where = path + "/" + it.key();
        if (!actual.contains(it.key())) return ::testing::AssertionFailure() << where << " missing";
        json const& got = actual[it.key()];
        if (it->is_object() && got.is_object()) {
            ::testing::AssertionResult const inner = holds(got, *it, where);
            if (!inner) return inner;
        } else if (got != *it) {
            return ::testing::AssertionFailure() << where << ": " << got.dump() << " != " << it->dump();
        }
    }
    return ::testing::AssertionSuccess();
}

// A record that differs from the defaults in every field.
json const& everyFieldSet() {
    static json const doc = json::parse(R"({
        "custom_name": "Bay 7", "operator_name": "City", "deactivate": true, "deactivated_temporarily": true,
        "reactivation_timestamp": 1790000000, "auto_authorize": true, "charging_strategy": "eco",
        "charging_restoration": true, "charging_restoration_max_downtime_sec": 600,
        "charging_power_user_max_w": 11000, "main_circuit_breaker_current_max": 63,
        "charger_circuit_breaker_current_max": 25, "input_phase_count": 3,
        "restrict_charging_on_energymeter_connection_loss": false,
        "restrict_charging_on_electrical_network_anomaly_detection": false,
        "restrict_charging_on_ocpp_connection_loss": false, "ocpp_connection_loss_deauth_delay_sec": 5,
        "ocpp_connection_loss_action": "deauthorize", "restrict_charging_on_critical_temperature": false,
        "nominal_voltage": 240.5, "main_energymeter_internal_id": 17, "led_zone_index": 2, "log_level": "debug",
        "location": {"timezone_gmt": -5, "address": "Main 1", "city": "Brno", "postal_code": "60200",
                     "country": "CZ", "latitude": 49.19, "longitude": 16.6},
        "station_operator": {"company_name": "Op", "address": "Op street", "phone": "+420 1", "email": "op@x",
                             "website": "op.example", "registration_id": "123", "vat_id": "CZ123"},
        "service_provider": {"company_name": "Sp", "address": "Sp street", "phone": "+420 2", "email": "sp@x",
                             "website": "sp.example"}})");
    return doc;
}

size_t leaves(json const& doc) {
    size_t n = 0;
    for (json const& value : doc) n += value.is_object() ? leaves(value) : 1;
    return n;
}

TEST(DeviceConfigTest, EveryFieldSurvivesWritingAndReading) {
    DeviceConfig first;
    ASSERT_EQ(first.deserialize(everyFieldSet(), true), zyl::ErrorE::Ok);
    json const written = first.serialize();
    EXPECT_EQ(leaves(written), 42u);
    EXPECT_EQ(written, everyFieldSet());

    DeviceConfig second;
    ASSERT_EQ(second.deserialize(json::parse(written.dump()), true), zyl::ErrorE::Ok);
    EXPECT_EQ(second.serialize(), written);

    // A copy carries values and change flags alike.
    DeviceConfig copy;
    copy = second;
    EXPECT_EQ(copy.serialize(), written);
    EXPECT_TRUE(copy.location.city.isChanged());
}

TEST(DeviceConfigTest, NewRecordFlagsExactlyTheFieldsWithADefault) {
    DeviceConfig const c;
    EXPECT_TRUE(c.custom_name.isChanged() && c.operator_name.isChanged() && c.charging_strategy.isChanged() &&
                c.nominal_voltage.isChanged() && c.log_level.isChanged() && c.service_provider.company_name.isChanged() &&
                c.service_provider.website.isChanged() && c.ocpp_connection_loss_action.isChanged());
    EXPECT_FALSE(c.deactivate.isChanged() || c.reactivation_timestamp.isChanged() || c.auto_authorize.isChanged() ||
                 c.main_energymeter_internal_id.isChanged() || c.location.city.isChanged() ||
                 c.service_provider.phone.isChanged());
    EXPECT_EQ(c.serialize()["service_provider"]["website"], "https://example.com");
}

struct ReadCase {
    char const* name;
    char const* before;  // read into a new record with defaults on first; empty: none
    char const* doc;
    bool defaults;
    char const* expect;   // members that must hold these values afterwards
    char const* warning;  // empty: none expected
};

class DeviceConfigReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DeviceConfigReadTest, Reads) {
    ReadCase const& c = GetParam();
    DeviceConfig record;
    if (*c.before != '\0') {
        ASSERT_EQ(record.deserialize(json::parse(c.before), true), zyl::ErrorE::Ok);
    }
    json const untouched = record.serialize();
    testlog::LogCapture log;
    ASSERT_EQ(record.deserialize(json::parse(c.doc), c.defaults), zyl::ErrorE::Ok);
    json const expect = json::parse(c.expect);
    EXPECT_TRUE(holds(record.serialize(), expect));
    // Whatever the case does not name keeps its value.
    json rest = record.serialize();
    json before = untouched;
    for (auto it = expect.begin(); it != expect.end(); ++it) {
        rest.erase(it.key());
        before.erase(it.key());
    }
    EXPECT_EQ(rest, before);
    if (*c.warning != '\0') {
        EXPECT_TRUE(log.contains(spdlog::level::warn, c.warning)) << c.warning;
    } else {
        EXPECT_FALSE(log.contains(spdlog::level::warn, "")) << log.lines().front().text;
    }
}

constexpr char const* kEdited =
    R"({"charging_power_user_max_w": 11000, "auto_authorize": true, "deactivated_temporarily": true,
        "charger_circuit_breaker_current_max": 20, "restrict_charging_on_ocpp_connection_loss": false,
        "ocpp_connection_loss_deauth_delay_sec": 5, "reactivation_timestamp": 500, "custom_name": "Mine",
        "location": {"city": "Brno", "latitude": 1.5}, "led_zone_index": 1})";

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceConfigReadTest,
    ::testing::Values(
        ReadCase{"EmptyWithDefaultsKeepsTheDefaults", "", "{}", true, "{}", ""},
        ReadCase{"EmptyWithoutDefaultsChangesNothing", kEdited, "{}", false, "{}", ""},
        ReadCase{"MissingNameStaysWithDefaults", kEdited, "{}", true,
                 R"({"custom_name": "Mine", "led_zone_index": 1, "charging_power_user_max_w": 22000,
                     "auto_authorize": false, "deactivated_temporarily": false,
                     "charger_circuit_breaker_current_max": 32, "restrict_charging_on_ocpp_connection_loss": true,
                     "ocpp_connection_loss_deauth_delay_sec": 60, "reactivation_timestamp": 0,
                     "location": {"city": "", "latitude": 0.0}})",
                 ""},
        ReadCase{"StrategyIgnoresCase", "", R"({"charging_strategy": "ECO"})", false,
                 R"({"charging_strategy": "eco"})", ""},
        ReadCase{"UnknownStrategyIsStored", "", R"({"charging_strategy": "turbo"})", false,
                 R"({"charging_strategy": "unknown"})", ""},
        ReadCase{"PhaseText", "", R"({"input_phase_count": "3_phase"})", false, R"({"input_phase_count": 3})", ""},
        ReadCase{"PhaseNumberTwo", "", R"({"input_phase_count": 2})", false, R"({"input_phase_count": 2})", ""},
        ReadCase{"PhaseTextUnknown", "", R"({"input_phase_count": "two"})", false, R"({"input_phase_count": 1})",
                 "input_phase_count=0 is invalid; coercing to 1"},
        ReadCase{"PhaseZero", R"({"input_phase_count": 3})", R"({"input_phase_count": 0})", false,
                 R"({"input_phase_count": 1})", "input_phase_count=0 is invalid; coercing to 1"},
        ReadCase{"VoltageZero", R"({"nominal_voltage": 240})", R"({"nominal_voltage": 0})", false,
                 R"({"nominal_voltage": 230.0})", "nominal_voltage<=0 invalid; coercing to 230 V"},
        ReadCase{"VoltageNegativeGrouped", "", R"({"electrical_parameters": {"nominal_voltage": -5}})", false,
                 R"({"nominal_voltage": 230.0})", "nominal_voltage<=0 invalid; coercing to 230 V"},
        ReadCase{"VoltagePastAFloat", "", R"({"nominal_voltage": 1e39})", false, R"({"nominal_voltage": 230.0})",
                 "nominal_voltage<=0 invalid; coercing to 230 V"},
        ReadCase{"ActionIsCaseSensitive", R"({"ocpp_connection_loss_action": "deauthorize"})",
                 R"({"ocpp_connection_loss_action": "Deauthorize"})", false,
                 R"({"ocpp_connection_loss_action": "pause"})", ""},
        ReadCase{"GroupedRestrictionsKeepFlatDefaultsAway", kEdited,
                 R"({"restrictions": {"ocpp_connection_loss_action": "deauthorize",
                                      "restrict_charging_on_server_connection_loss": true}})",
                 true,
                 R"({"ocpp_connection_loss_action": "deauthorize", "restrict_charging_on_ocpp_connection_loss": true,
                     "ocpp_connection_loss_deauth_delay_sec": 5, "charging_power_user_max_w": 22000,
                     "charger_circuit_breaker_current_max": 32, "auto_authorize": false,
                     "deactivated_temporarily": false, "reactivation_timestamp": 0, "location": {"city": ""}})",
                 ""},
        ReadCase{"FlatWinsOverGrouped", "", R"({"charging": {"strategy": "eco"}, "charging_strategy": "normal"})",
                 false, R"({"charging_strategy": "normal"})", ""},
        ReadCase{"GroupedChargingKeepsFlatDefaultsAway", kEdited, R"({"charging": {"strategy": "eco"}})", true,
                 R"({"charging_strategy": "eco", "charging_power_user_max_w": 11000, "auto_authorize": true,
                     "reactivation_timestamp": 500, "deactivated_temporarily": false,
                     "charger_circuit_breaker_current_max": 32, "restrict_charging_on_ocpp_connection_loss": true,
                     "ocpp_connection_loss_deauth_delay_sec": 60, "location": {"city": ""}})",
                 ""},
        ReadCase{"GroupedChargingKeys", "",
                 R"({"charging": {"restore": true, "max_restoration_downtime_sec": 90, "auto_authorize": true,
                                  "charging_power_user_max_w": 7400, "deactivate": true,
                                  "reactivate_at_utc": 1790000000}})",
                 false,
                 R"({"charging_restoration": true, "charging_restoration_max_downtime_sec": 90,
                     "auto_authorize": true, "charging_power_user_max_w": 7400, "deactivate": true,
                     "reactivation_timestamp": 1790000000})",
                 ""},
        ReadCase{"GroupedNullReactivationClears", kEdited, R"({"charging": {"reactivate_at_utc": null}})", false,
                 R"({"reactivation_timestamp": 0})", ""},
        ReadCase{"FlatNullReactivationIsSkipped", kEdited, R"({"reactivation_timestamp": null})", false, "{}", ""},
        ReadCase{"GroupedElectricalKeepsFlatDefaultsAway", kEdited,
                 R"({"electrical_parameters": {"main_circuit_breaker_current_max": 40, "input_phase_count": "1-phase",
                                               "main_circuit_breaker_current_max_a": 99}})",
                 true,
                 R"({"main_circuit_breaker_current_max": 40, "input_phase_count": 1,
                     "charger_circuit_breaker_current_max": 20, "charging_power_user_max_w": 22000,
                     "auto_authorize": false, "deactivated_temporarily": false, "reactivation_timestamp": 0,
                     "restrict_charging_on_ocpp_connection_loss": true, "ocpp_connection_loss_deauth_delay_sec": 60,
                     "location": {"city": ""}})",
                 ""},
        ReadCase{"WrongKindsAreSkipped", kEdited,
                 R"({"auto_authorize": "yes", "charging_power_user_max_w": "lots", "deactivate": 1,
                     "custom_name": 5, "charging": "eco", "location": {"city": 7}})",
                 false, "{}", ""},
        ReadCase{"NumbersOutsideTheirTypeAreSkipped", kEdited,
                 R"({"charging_power_user_max_w": 99999999999, "ocpp_connection_loss_deauth_delay_sec": -1,
                     "main_circuit_breaker_current_max": 1e20, "charging_restoration_max_downtime_sec": 2.5})",
                 false, "{}", "\"charging_power_user_max_w\" out of range, skipped"},
        ReadCase{"MainMeterTexts", "", R"({"main_energymeter_internal_id": "17"})", false,
                 R"({"main_energymeter_internal_id": 17})", ""},
        ReadCase{"MainMeterZeroText", R"({"main_energymeter_internal_id": 17})",
                 R"({"main_energymeter_internal_id": "0"})", false, R"({"main_energymeter_internal_id": null})", ""},
        ReadCase{"MainMeterLetter", R"({"main_energymeter_internal_id": 17})",
                 R"({"main_energymeter_internal_id": "1a"})", false, R"({"main_energymeter_internal_id": null})", ""},
        ReadCase{"MainMeterNull", R"({"main_energymeter_internal_id": 17})", R"({"main_energymeter_internal_id": null})",
                 false, R"({"main_energymeter_internal_id": null})", ""},
        ReadCase{"LedZoneMaxIsNone", kEdited, R"({"led_zone_index": 4294967295})", false,
                 R"({"led_zone_index": null})", ""},
        ReadCase{"LedZone", "", R"({"led_zone_index": 3})", false, R"({"led_zone_index": 3})", ""},
        ReadCase{"LocationNotAnObjectResetsIt", R"({"location": {"city": "Brno", "latitude": 1.5, "timezone_gmt": 2}})",
                 R"({"location": "Brno"})", true,
                 R"({"location": {"city": "", "latitude": 0.0, "timezone_gmt": 0}})", ""},
        ReadCase{"PartialGroupWithoutDefaults", kEdited,
                 R"({"location": {"country": "SK"}, "service_provider": {"phone": "+421"}})", false,
                 R"({"location": {"country": "SK", "city": "Brno"}, "service_provider": {"phone": "+421"}})", ""},
        ReadCase{"ProviderDefaults", R"({"service_provider": {"company_name": "X", "website": "x"}})",
                 R"({"service_provider": {"phone": "1"}})", true,
                 R"({"service_provider": {"phone": "1", "company_name": "KESL tech s.r.o.",
                                          "website": "https://example.com"}, "location": {"city": ""},
                     "charging_power_user_max_w": 22000})",
                 ""}),
    [](::testing::TestParamInfo<ReadCase> const& info) { return std::string(info.param.name); });

TEST(DeviceGroupConfigTest, ReadsWritesAndStopsAtATypeError) {
    struct Case {
        char const* doc;
        zyl::ErrorE result;
        char const* expect;
    } const cases[] = {
        {"{}", zyl::ErrorE::Ok, R"({"discovery_enabled": true, "station_priority": 100, "update_interval_ms": 10000,
                                   "failover_timeout_ms": 30000, "slave_timeout_ms": 10000, "is_master": false})"},
        {R"({"topological_group_id": 5, "energy_group_id": "7", "is_master": true})", zyl::ErrorE::ParserError,
         R"({"topological_group_id": 5, "energy_group_id": 0, "is_master": false})"},
        {R"({"is_master": 1, "station_priority": -1, "update_interval_ms": 2.5})", zyl::ErrorE::Ok,
         R"({"is_master": false, "station_priority": 100, "update_interval_ms": 10000})"},
        {R"({"station_priority": 0, "slave_timeout_ms": 0, "energy_group_id": 18446744073709551615})",
         zyl::ErrorE::Ok, R"({"station_priority": 0, "slave_timeout_ms": 0, "energy_group_id": 18446744073709551615})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.doc);
        DeviceGroupConfig group;
        testlog::LogCapture log;
        EXPECT_EQ(group.deserialize(json::parse(c.doc)), c.result);
        EXPECT_TRUE(holds(group.serialize(), json::parse(c.expect)));
        EXPECT_EQ(log.contains(spdlog::level::err, "DeviceGroupConfig::deserialize: JSON error: "),
                  c.result == zyl::ErrorE::ParserError);
    }

    json const full = {{"topological_group_id", 3},   {"energy_group_id", 4},         {"is_master", true},
                       {"discovery_enabled", false},   {"group_current_limit_enabled", true},
                       {"station_priority", 7},        {"update_interval_ms", 1000},   {"failover_timeout_ms", 2000},
                       {"slave_timeout_ms", 3000}};
    DeviceGroupConfig group;
    ASSERT_EQ(group.deserialize(full), zyl::ErrorE::Ok);
    EXPECT_EQ(group.serialize(), full);
}

TEST(DeviceRecordsTest, NewIdentityStatusAndEventWrite) {
    cptest::configFile();
    kesl::ConfigManager::instance().setSection("device", json::object());
    json const info = kesl::DeviceInfo().serialize();
    EXPECT_TRUE(holds(info, json::parse(R"({"model": "Brostmel", "update_channel": "stable", "timer_max_count": 32,
        "vendor": "KESL tech", "fw_version": "0.0.0", "serial_number": "",
        "charging_strategy_support": {"boost": "supported", "eco": "not_supported", "normal": "not_supported"}})")));
    kesl::ConfigManager::instance().setSection("device", {{"vendor", "Acme"}});
    EXPECT_EQ(kesl::DeviceInfo().serialize()["vendor"], "Acme");

    kesl::DeviceStatus status;
    EXPECT_EQ(status.serialize(), json::parse(R"({"runtime": 0, "status": "init"})"));
    status.state.set(kesl::device::StateE::operational);
    status.runtime.set(zyl::time::Sec(3600));
    kesl::DeviceStatusEvent const event(status);
    EXPECT_EQ(event.id(), 40u);
    EXPECT_EQ(event.persistent(), 1u);
    EXPECT_EQ(event.clone()->id(), 40u);
    EXPECT_EQ(event.serialize(),
              json::parse(R"({"event":"device_event","payload":{"status":{"runtime":3600,"status":"operational"}}})"));
}

// ---- identity readers ----

std::string run(std::string const& command) {
    std::string output;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

TEST(DeviceIdentityTest, SerialFromTheCertificatesLastCommonName) {
    testdir::ScratchDir dir;
    struct Case {
        char const* subject;  // empty: no certificate, the file holds `garbage`
        char const* garbage;
        char const* serial;
        char const* error;
    } const cases[] = {
        {"/CN=station-KSL0042", "", "KSL0042", ""},
        {"/CN=first/O=Org/CN=station-2nd", "", "2nd", ""},
        {"/CN=station-", "", "station-", ""},
        {"/CN=KSL7", "", "KSL7", ""},
        {"/O=Org only", "", "", "[DeviceInfo] Certificate has no CN field: "},
        {"", "not a certificate\n", "", "[DeviceInfo] Could not read certificate: "},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.subject);
        std::filesystem::path const cert = dir / ("c" + std::to_string(++n) + ".crt");
        if (*c.subject != '\0') {
            std::filesystem::path const key = dir / "k.pem";
            run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj '" +
                std::string(c.subject) + "' -keyout '" + key.string() + "' -out '" + cert.string() + "'");
            ASSERT_TRUE(std::filesystem::exists(cert));
        } else {
            testdir::writeFile(cert, c.garbage);
        }
        testlog::LogCapture log;
        EXPECT_EQ(cptest::text(kesl::loadSerialNumberFromCert(cert)), c.serial);
        if (*c.error != '\0') {
            EXPECT_TRUE(log.contains(spdlog::level::err, c.error));
        }
    }
    testlog::LogCapture log;
    EXPECT_EQ(cptest::text(kesl::loadSerialNumberFromCert(dir / "missing.crt")), "");
    EXPECT_TRUE(log.contains(spdlog::level::err, "[DeviceInfo] Could not open certificate file: "));
}

TEST(DeviceIdentityTest, FirstLinesVersionsAndCpuSerials) {
    testdir::ScratchDir dir;
    struct Line {
        char const* content;
        char const* firstLine;
        char const* version;
        bool ok;
    } const lines[] = {
        {"3.1.4\n", "3.1.4", "3.1.4", true},      {"beta\r\n", "beta", "0.0.0", false},
        {"2.0.1  \r\nnext", "2.0.1", "2.0.1", true}, {"1.2\n", "1.2", "0.0.0", false},
        {"\tlead\t\n", "\tlead\t", "0.0.0", false},  {"\n", "", "0.0.0", false},
    };
    for (auto const& l : lines) {
        SCOPED_TRACE(l.content);
        testdir::writeFile(dir / "f", l.content);
        EXPECT_EQ(cptest::text(kesl::readFirstLine(dir / "f").value()), l.firstLine);
        bool ok = !l.ok;
        EXPECT_EQ(cptest::text(kesl::readMachineVersionFile((dir / "f").string(), &ok).toString()), l.version);
        EXPECT_EQ(ok, l.ok);
    }
    bool ok = true;
    EXPECT_FALSE(kesl::readFirstLine(dir / "none").hasValue());
    EXPECT_EQ(cptest::text(kesl::readMachineVersionFile((dir / "none").string(), &ok).toString()), "0.0.0");
    EXPECT_FALSE(ok);

    struct Cpu {
        char const* content;
        char const* serial;
    } const cpus[] = {
        {"processor\t: 0\nSerial\t\t: \t 10000000abcdef01 \t\r\n", "10000000abcdef01"},
        {"Serial number without colon\nSerial : second\nSerial : third\n", "second"},
        {"processor : 0\nmodel name : x86\n", ""},
        {" Serial : indented\n", ""},
    };
    for (auto const& c : cpus) {
        testdir::writeFile(dir / "cpuinfo", c.content);
        EXPECT_EQ(cptest::text(kesl::serialFromCpuInfo(dir / "cpuinfo")), c.serial) << c.content;
    }
    EXPECT_EQ(cptest::text(kesl::serialFromCpuInfo(dir / "none")), "");
}

TEST(DeviceIdentityTest, HardwareConfigurationText) {
    struct Case {
        DeviceModelE model;
        unsigned long sockets, cables, type2;
        char const* text;
    } const cases[] = {
        {DeviceModelE::Brostmel, 2, 0, 0, "BRM2Z"},      {DeviceModelE::Tessilok, 0, 1, 1, "TSKT1T2"},
        {DeviceModelE::Velkorin, 1, 0, 3, "VKRZ3T2"},    {DeviceModelE::BrostmelPlus, 0, 0, 0, "BRM"},
        {DeviceModelE::BrostmelPRO, 2, 0, 2, "BRMP2Z2T2"}, {DeviceModelE::Mirendo, 0, 12, 0, "MRN12T1"},
        {DeviceModelE::Quorvane, 1, 1, 1, "QRVZT1T2"},   {DeviceModelE::Pradunet, 0, 0, 1, "PDNT2"},
        {DeviceModelE::Brostmel4B, 4, 0, 0, "BRM4Z"},    {DeviceModelE::BrostmelDC4B, 1, 1, 1, ""},
        {DeviceModelE::unknown, 2, 0, 0, ""},            {static_cast<DeviceModelE>(11), 1, 0, 0, ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(cptest::text(kesl::buildHardwareConfig(c.model, c.sockets, c.cables, c.type2)), c.text)
            << static_cast<int>(c.model);
    }
}

}  // namespace
