// The "energymeters" section: reading, writing, generation and the start-up LED-zone repair.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kesl/config/config_manager.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "parsers/json.h"
#include "support/log_lines.h"
#include "support/meter_fakes.h"

namespace em = zyl::driver::energymeter;
using kesl::EnergymeterConfig;
using kesl::EnergymeterManager;
using kesl::EnergymeterSet;
using kesl::cp::InternalId;
using nlohmann::json;
using testsupport::LogLines;

namespace {

const zyl::Optional<uint32_t> none;
zyl::Optional<uint32_t> z(uint32_t v) { return zyl::Optional<uint32_t>(v); }

EnergymeterManager& manager() { return EnergymeterManager::instance(); }

json section() { return kesl::ConfigManager::instance().getSection("energymeters"); }

void setSection(const json& value) { kesl::ConfigManager::instance().setSection("energymeters", value); }

json onDisk(const std::filesystem::path& path) {
    json doc;
    EXPECT_EQ(zyl::parser::JSON_load(path, doc), zyl::ErrorE::Ok);
    return doc.value("energymeters", json());
}

// A meter whose driver needs nothing: counted by the EVSE board.
json pulseMeter(const std::string& name) {
    return {
        {"manufacturer", "eastron"}, {"model", "sdm630"}, {"communication", "pulse_evse"}, {"name", name}};
}

class MeterConfigTest : public testing::Test {
protected:
    void SetUp() override {
        path = testsupport::initMeterConfig();
        manager().set({});
    }
    void TearDown() override { manager().set({}); }

    std::filesystem::path path;
    testsupport::FakeMeterDevice device;
    testsupport::FakeMeterCPs cps;
    LogLines log;
};

}  // namespace

TEST(MeterConfigRecord, DefaultsAndTheirFlags) {
    const EnergymeterConfig c;
    EXPECT_EQ(c.manufacturer.value(), em::ManufacturerE::unknown);
    EXPECT_FALSE(c.manufacturer.isChanged());
    EXPECT_EQ(c.usage.value(), em::UsageE::enet_monitor);
    EXPECT_TRUE(c.usage.isChanged());
    EXPECT_EQ(c.communication.value(), em::ConnectionTypeE::ip);
    EXPECT_FALSE(c.ip.value().empty());
    EXPECT_EQ(c.ip_port.value(), 502u);
    EXPECT_EQ(c.rs485_channel_id.value(), 1u);
    EXPECT_EQ(c.pulses_per_kwh.value(), 1000u);
    EXPECT_TRUE(c.enable.value());
    EXPECT_TRUE(c.enable.isChanged());
    EXPECT_FALSE(c.user_added.isChanged());
    EXPECT_FALSE(c.evse_id.value().hasValue());
    EXPECT_FALSE(c.led_zone_index.value().hasValue());
}

TEST(MeterConfigRecord, WritesExactlySixteenKeys) {
    EnergymeterConfig c;
    c.evse_id.set(zyl::Optional<InternalId>(InternalId(77)));
    c.led_zone_index.set(zyl::Optional<uint32_t>(2u));
    c.sync_version.set(uint64_t{1} << 40);
    const json out = c.serialize();
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "communication", "enable", "evse_id", "internal_id", "ip", "led_zone_index", "manufacturer",
                  "model", "name", "pause_charging_on_connection_loss", "pulses_per_kwh", "rs485_channel_id",
                  "rs485_id", "sync_version", "usage", "user_added"}));
    EXPECT_EQ(out["evse_id"], 77);
    EXPECT_EQ(out["led_zone_index"], 2);
    EXPECT_EQ(out["sync_version"], uint64_t{1} << 40);
    EXPECT_EQ(out["communication"], "ip");
    EXPECT_EQ(out["usage"], "enet_monitor");
    EXPECT_TRUE(EnergymeterConfig().serialize()["evse_id"].is_null());
    EXPECT_TRUE(EnergymeterConfig().serialize()["led_zone_index"].is_null());
}

struct KeyCase {
    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    json element;
    std::function<void(const EnergymeterConfig&)> check;
    const char* warning;  // empty: no warning
};

class MeterConfigKeys : public testing::TestWithParam<KeyCase> {};

// Only the stated JSON form of a key is taken; anything else keeps the default silently.
TEST_P(MeterConfigKeys, AreTakenInTheirFormOnly) {
    const KeyCase& c = GetParam();
    LogLines log;
    EnergymeterConfig config;
    EXPECT_TRUE(config.deserialize(c.element));
    c.check(config);
    if (*c.warning != '\0') {
        EXPECT_TRUE(log.contains(spdlog::level::warn, c.warning)) << c.warning;
    } else {
        EXPECT_FALSE(log.contains("Energymeter config: ignoring malformed"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeterConfigKeys,
    testing::Values(
        KeyCase{"RsIdAsText", {{"rs485_id", "5"}}, [](auto& c) { EXPECT_EQ(c.rs485_id.value(), 0u); }, ""},
        KeyCase{"RsIdNegative", {{"rs485_id", -5}}, [](auto& c) { EXPECT_EQ(c.rs485_id.value(), 0u); }, ""},
        KeyCase{"RsIdNumber", {{"rs485_id", 5}}, [](auto& c) { EXPECT_EQ(c.rs485_id.value(), 5u); }, ""},
        KeyCase{"EnableAsText", {{"enable", "false"}}, [](auto& c) { EXPECT_TRUE(c.enable.value()); }, ""},
        KeyCase{"EnableAsNumber", {{"enable", 0}}, [](auto& c) { EXPECT_TRUE(c.enable.value()); }, ""},
        KeyCase{"EnableFalse", {{"enable", false}}, [](auto& c) { EXPECT_FALSE(c.enable.value()); }, ""},
        KeyCase{"EvseIdNumber",
                {{"evse_id", 4000000000u}},
                [](auto& c) { EXPECT_EQ(c.evse_id.value()->value(), 4000000000u); },
                ""},
        KeyCase{"EvseIdDigits",
                {{"evse_id", "123"}},
                [](auto& c) { EXPECT_EQ(c.evse_id.value()->value(), 123u); },
                ""},
        KeyCase{"EvseIdNull",
                {{"evse_id", nullptr}},
                [](auto& c) { EXPECT_FALSE(c.evse_id.value().hasValue()); },
                ""},
        KeyCase{
            "EvseIdZero", {{"evse_id", 0}}, [](auto& c) { EXPECT_FALSE(c.evse_id.value().hasValue()); }, ""},
        KeyCase{"EvseIdNotDigits",
                {{"evse_id", "12a"}},
                [](auto& c) { EXPECT_FALSE(c.evse_id.value().hasValue()); },
                ""},
        KeyCase{"EvseIdTooLarge",
                {{"evse_id", "4294967296"}},
                [](auto& c) { EXPECT_FALSE(c.evse_id.value().hasValue()); },
                ""},
        KeyCase{"ZoneNumber",
                {{"led_zone_index", 3}},
                [](auto& c) { EXPECT_EQ(*c.led_zone_index.value(), 3u); },
                ""},
        KeyCase{"ZoneAtLimit",
                {{"led_zone_index", 4294967295u}},
                [](auto& c) { EXPECT_FALSE(c.led_zone_index.value().hasValue()); },
                ""},
        KeyCase{"ZoneAsText",
                {{"led_zone_index", "3"}},
                [](auto& c) { EXPECT_FALSE(c.led_zone_index.value().hasValue()); },
                ""},
        KeyCase{"Texts",
                {{"manufacturer", "NOARK"}, {"model", "Ex9EMS"}, {"communication", "rs485"}},
                [](auto& c) {
                    EXPECT_EQ(c.manufacturer.value(), em::ManufacturerE::noark);
                    EXPECT_EQ(c.model.value(), em::ModelE::ex9ems);
                    EXPECT_EQ(c.communication.value(), em::ConnectionTypeE::modbus_rtu_rs485);
                },
                ""},
        KeyCase{"TextAsNumber",
                {{"manufacturer", 1}, {"ip", 17}},
                [](auto& c) {
                    EXPECT_EQ(c.manufacturer.value(), em::ManufacturerE::unknown);
                    EXPECT_EQ(c.ip.value(), EnergymeterConfig().ip.value());
                },
                ""},
        KeyCase{"SyncVersion",
                {{"sync_version", 18446744073709551615u}},
                [](auto& c) { EXPECT_EQ(c.sync_version.value(), 18446744073709551615u); },
                ""}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

TEST(MeterConfigRecord, ReadingWhatWasWrittenGivesTheSameSettings) {
    EnergymeterConfig c;
    c.manufacturer.set(em::ManufacturerE::carlo_gavazzi);
    c.model.set(em::ModelE::em340);
    c.communication.set(em::ConnectionTypeE::modbus_rtu_rs485);
    c.usage.set(em::UsageE::evse_monitor);
    c.evse_id.set(zyl::Optional<InternalId>(InternalId(31337)));
    c.led_zone_index.set(zyl::Optional<uint32_t>(1u));
    c.rs485_id.set(12u);
    c.rs485_channel_id.set(3u);
    c.pulses_per_kwh.set(800u);
    c.internal_id.set(InternalId(99));
    c.name.set("grid");
    c.enable.set(false);
    c.user_added.set(true);
    c.pause_charging_on_connection_loss.set(true);
    EnergymeterConfig back;
    ASSERT_TRUE(back.deserialize(c.serialize()));
    EXPECT_TRUE(back.sameSettings(c));
    EXPECT_FALSE(back.deserialize(json::array()));
}

// Every form of "no meters" gives an empty list written back as [].
TEST_F(MeterConfigTest, EmptySectionsAreGenerated) {
    for (const json& form : {json(), json::object(), json::array(), json("meters")}) {
        setSection(form);
        log.clear();
        EXPECT_EQ(manager().configLoad(), zyl::ErrorE::Ok) << form.dump();
        EXPECT_TRUE(
            log.contains(spdlog::level::info, "Energymeters config section empty, generating defaults"));
        EXPECT_TRUE(manager().get().empty());
        EXPECT_EQ(section(), json::array());
        EXPECT_EQ(onDisk(path), json::array());
    }
}

TEST_F(MeterConfigTest, AMinimalElementLoadsWithDefaultsAndIsWrittenBackComplete) {
    setSection(json::array({{{"manufacturer", "eastron"},
                             {"model", "sdm630"},
                             {"communication", "modbus_rtu_rs485"},
                             {"rs485_id", 5}}}));
    ASSERT_EQ(manager().configLoad(), zyl::ErrorE::Ok);
    const auto meters = manager().get();
    ASSERT_EQ(meters.size(), 1u);
    const EnergymeterConfig& c = meters[0].config;
    EXPECT_EQ(c.rs485_id.value(), 5u);
    EXPECT_EQ(c.rs485_channel_id.value(), 1u);
    EXPECT_EQ(c.pulses_per_kwh.value(), 1000u);
    EXPECT_TRUE(c.enable.value());
    EXPECT_FALSE(c.evse_id.value().hasValue());
    EXPECT_NE(c.internal_id.value().value(), 0u);

    const json written = onDisk(path);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].size(), 16u);
    EXPECT_EQ(written[0]["internal_id"], c.internal_id.value().value());
    EXPECT_EQ(written[0]["usage"], "evse_monitor");
    EXPECT_EQ(written[0]["sync_version"], 0);  // loading stamps no versions
}

TEST_F(MeterConfigTest, OrderPairingAndVersionsSurviveLoadAndWrite) {
    json list = json::array();
    for (int i = 0; i < 4; ++i) {
        json m = pulseMeter("m" + std::to_string(i));
        m["internal_id"] = 5000 + i;
        m["sync_version"] = 40 + i;
        list.push_back(m);
    }
    list[1]["evse_id"] = 7001;
    list[2]["evse_id"] = "7002";
    list[3]["evse_id"] = nullptr;
    setSection(list);
    ASSERT_EQ(manager().configLoad(), zyl::ErrorE::Ok);
    const json written = onDisk(path);
    ASSERT_EQ(written.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(written[i]["name"], "m" + std::to_string(i));
        EXPECT_EQ(written[i]["internal_id"], 5000 + i);
        EXPECT_EQ(written[i]["sync_version"], 40 + i);
    }
    EXPECT_TRUE(written[0]["evse_id"].is_null());
    EXPECT_EQ(written[1]["evse_id"], 7001);
    EXPECT_EQ(written[2]["evse_id"], 7002);
    EXPECT_TRUE(written[3]["evse_id"].is_null());

    // Read back once more: the same list.
    ASSERT_EQ(manager().configLoad(), zyl::ErrorE::Ok);
    EXPECT_EQ(onDisk(path), written);
}

TEST_F(MeterConfigTest, AnElementThatIsNotAnObjectIsAMeterWithDefaults) {
    setSection(json::array({pulseMeter("a"), 42}));
    ASSERT_EQ(manager().configLoad(), zyl::ErrorE::Ok);
    const auto meters = manager().get();
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_EQ(meters[1].config.manufacturer.value(), em::ManufacturerE::unknown);
    EXPECT_NE(meters[1].config.internal_id.value().value(), 0u);
}

struct CollisionCase {
    friend void PrintTo(const CollisionCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::vector<zyl::Optional<uint32_t>> meters;
    std::vector<zyl::Optional<uint32_t>> cps;
    std::vector<zyl::Optional<uint32_t>> expected;
};

class MeterZoneCollisions : public testing::TestWithParam<CollisionCase> {};

TEST_P(MeterZoneCollisions, ClearOnlyTheSharedIndexes) {
    const CollisionCase& c = GetParam();
    EXPECT_EQ(EnergymeterManager::migrateCollisions(c.meters, c.cps), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeterZoneCollisions,
    testing::Values(CollisionCase{"NoChargePoints", {z(0), z(1)}, {}, {z(0), z(1)}},
                    CollisionCase{"OneShared", {z(0), z(1), none}, {z(1), none}, {z(0), none, none}},
                    CollisionCase{"AllShared", {z(2), z(2)}, {z(2)}, {none, none}},
                    CollisionCase{"NoneNeverCollides", {none}, {none}, {none}}),
    [](const testing::TestParamInfo<CollisionCase>& info) { return info.param.name; });

TEST_F(MeterConfigTest, BootRepairClearsZonesSharedWithChargePoints) {
    json list = json::array({pulseMeter("a"), pulseMeter("b")});
    list[0]["led_zone_index"] = 1;
    list[0]["internal_id"] = 6100;
    list[1]["led_zone_index"] = 2;
    setSection(list);
    ASSERT_EQ(manager().configLoad(), zyl::ErrorE::Ok);
    cps.add(9001, z(1));
    cps.add(9002, none);
    log.clear();
    manager().migrateCollisionsAtBoot();
    EXPECT_TRUE(
        log.contains(spdlog::level::warn,
                     "[EnergymeterManager] Migrated EM 6100: led_zone_index 1 -> None (was shared with CP)"));
    const json written = onDisk(path);
    EXPECT_TRUE(written[0]["led_zone_index"].is_null());
    EXPECT_EQ(written[1]["led_zone_index"], 2);
}

TEST_F(MeterConfigTest, BootRepairWithoutCollisionAppliesAndWritesNothing) {
    json list = json::array({pulseMeter("a")});
    list[0]["led_zone_index"] = 3;
    setSection(list);
    ASSERT_EQ(manager().configLoad(), zyl::ErrorE::Ok);
    cps.add(9003, z(4));
    // A change made behind the manager's back survives: the section is not rewritten.
    setSection(json::array({pulseMeter("marker")}));
    log.clear();
    manager().migrateCollisionsAtBoot();
    EXPECT_FALSE(log.contains("Clearing energymeters.."));
    EXPECT_EQ(section()[0]["name"], "marker");
}
