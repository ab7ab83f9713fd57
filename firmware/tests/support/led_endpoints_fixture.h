/*
 * Puts LED zones in place and lets charge points, meters and the device point at them, so that a
 * test can send a request and then read the references back. SetUp loads one 30-LED strip with six
 * zones; addCp, setMeters and setDeviceRef then write a zone reference into each kind of
 * equipment, and cpRef, meterRefs and deviceRef read it again. The charge-point, meter and LED
 * managers are reached through instance(), so their state outlives the fixture object, and
 * TearDown takes the charge points and meters out again.
 */
#pragma once

// Test helper: the LED endpoints' fixture. The HTTP service on 127.0.0.1 with a token over
// the process's LED manager on the simulated GPIO chip, the charge-point and energy-meter
// managers and the device manager; LED configurations, zone references of the equipment.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_token_test.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/led/led_strip_manager.h"

namespace ledtest {

using kesl::EnergymeterManager;
using kesl::EnergymeterSet;
using kesl::LEDStripManager;
using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using nlohmann::json;
using Ref = zyl::Optional<uint32_t>;
namespace em = zyl::driver::energymeter;

// The data pin comes before the clock pin, and both are plain numbers the compiler can't tell
// apart: strip(30, 22, 27) gives gpio_data 22 and gpio_clk 27.
inline json strip(unsigned count, unsigned data, unsigned clk, const char* hardware = "sk9822") {
    return {{"hardware", hardware}, {"led_count", count}, {"gpio_clk", clk}, {"gpio_data", data}};
}

inline json zone(unsigned offset, unsigned count, unsigned z = 1) {
    return {{"led_offset", offset}, {"led_count", count}, {"z_index", z}, {"effect", {{"direction", "forward"}}}};
}

inline json builtinZone() {
    json out = zone(0, 30, 0);
    out["builtin"] = true;
    return out;
}

// Five ordinary zones of six LEDs, the built-in zone last.
inline json fiveZones() {
    // The first five cover LEDs 0 to 29 without a gap, zone i starting at 6 * i; the built-in one
    // has index 5 and spans all 30 with z_index 0.
    return json::array({zone(0, 6), zone(6, 6), zone(12, 6), zone(18, 6), zone(24, 6), builtinZone()});
}

class LedEndpointsTest : public httptest::TokenHttpTest {
protected:
    void SetUp() override {
        TokenHttpTest::SetUp();
        // Emptied before the LEDs load, so that no meter from an earlier test still refers to a
        // zone.
        ASSERT_EQ(EnergymeterManager::instance().set({}), zyl::ErrorE::Ok);
        loadLed(json::array({strip(30, 22, 27)}), fiveZones());
    }
    void TearDown() override {
        for (uint32_t id : m_cps) GeneralCPManager::instance().unregisterCP(InternalId(id));
        EnergymeterManager::instance().set({});
        TokenHttpTest::TearDown();
    }

    static void loadLed(const json& strips, const json& zones, json extra = json::object(),
                        zyl::ErrorE expected = zyl::ErrorE::Ok) {
        json section = {{"brightness_max", 80}, {"brightness_auto", false}, {"led_strip", strips}, {"led_zone", zones}};
        // Keys in `extra` win over the defaults above: {"brightness_max": 50} replaces the 80, and
        // a new key is added.
        section.update(extra);
        kesl::ConfigManager::instance().setSection("led", section);
        ASSERT_EQ(LEDStripManager::instance()->configLoad(), expected);
    }

    void addCp(uint32_t id, Ref zoneRef) {
        GeneralCPManager& cps = GeneralCPManager::instance();
        ASSERT_EQ(cps.registerCP(InternalId(id), kesl::cp::common::CurrentFlowE::ac, nullptr), zyl::ErrorE::Ok);
        // Noted before the configuration steps, since a failed ASSERT there returns at once and
        // TearDown must still unregister the charge point.
        m_cps.push_back(id);
        kesl::cp::general::DeveloperConfig config;
        ASSERT_EQ(cps.developerGetConfig(InternalId(id), config), zyl::ErrorE::Ok);
        config.led_zone_index.set(zoneRef);
        ASSERT_EQ(cps.developerSetConfig(InternalId(id), config, nullptr), zyl::ErrorE::Ok);
    }
    static Ref cpRef(uint32_t id) {
        kesl::cp::general::DeveloperConfig config;
        // EXPECT, as gtest's ASSERT works only in functions that return void.
        EXPECT_EQ(GeneralCPManager::instance().developerGetConfig(InternalId(id), config), zyl::ErrorE::Ok);
        return config.led_zone_index.value();
    }
    // Meters counted by the board: no thread, no I/O.
    static void setMeters(const std::vector<Ref>& refs) {
        std::vector<EnergymeterSet> list;
        for (size_t i = 0; i < refs.size(); ++i) {
            EnergymeterSet m;
            m.internal_id.set(InternalId(static_cast<uint32_t>(900 + i)));
            m.communication.set(em::ConnectionTypeE::pulse_evse);
            m.name.set(("meter " + std::to_string(i)).c_str());
            m.led_zone_index.set(refs[i]);
            list.push_back(m);
        }
        ASSERT_EQ(EnergymeterManager::instance().set(list), zyl::ErrorE::Ok);
    }
    static std::vector<Ref> meterRefs() {
        std::vector<Ref> out;
        for (const kesl::EnergymeterGet& m : EnergymeterManager::instance().get()) out.push_back(m.config.led_zone_index);
        return out;
    }
    void setDeviceRef(Ref zoneRef) {
        ASSERT_EQ(m_device.editConfig([zoneRef](kesl::DeviceConfig& c) { c.led_zone_index.set(zoneRef); }),
                  zyl::ErrorE::Ok);
    }
    Ref deviceRef() const { return m_device.deviceGet().config.led_zone_index.value(); }

    size_t zoneCount() const { return LEDStripManager::instance()->get().common.zones.size(); }

    std::vector<uint32_t> m_cps;
};

inline Ref some(uint32_t v) { return Ref(v); }
inline const Ref none;

// For failure messages: {some(2), none} becomes "2 - ", with a space after each entry.
inline std::string show(const std::vector<Ref>& refs) {
    std::string out;
    for (const Ref& r : refs) out += (r ? std::to_string(*r) : std::string("-")) + " ";
    return out;
}

}  // namespace ledtest
