// LED endpoints through the server on 127.0.0.1 with a token, over the process's LED manager
// on the simulated GPIO chip, the charge-point and energy-meter managers and the device
// manager, with config.json in a scratch folder: colour texts, the settings read, reset and
// identify, strip and zone reads and deletes, and the zone references the deletes renumber.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kesl/http/http_service_impl.h"
#include "support/led_endpoints_fixture.h"

namespace {

using namespace ledtest;
using httptest::Reply;
using zyl::color::RGB;
using Impl = kesl::http::KESLHTTPService::KESLHTTPServiceImpl;

// The table checks reading a colour text and the last three lines check writing one. Writing gives
// '#' and six upper-case digits, so "00ff14" comes back as "#00FF14" and a text need not survive
// the round trip unchanged.
TEST(LedColourText, HexToRgbAndBack) {
    // Six hexadecimal digits after at most one '#' (what follows is not read); else no colour.
    struct Case {
        const char* text;
        // Empty when the text must be refused.
        zyl::Optional<RGB> rgb;
    };
    const zyl::Optional<RGB> none;
    // Each pair of digits is one channel: in "#00ff14", 00 is 0, ff is 255 and 14 is 20.
    // "#ABCDEF01" stops after EF, so 01 has no effect. "##00FF14" fails because only one '#' is
    // skipped and the second is no digit.
    const Case cases[] = {
        {"#00ff14", RGB{0, 255, 20}},
        {"00FF14", RGB{0, 255, 20}},
        {"00FF14zz", RGB{0, 255, 20}},
        {"#0064FF", RGB{0, 100, 255}},
        {"#FFF", none},
        {"", none},
        {"#", none},
        {"GG0000", none},
        {"##00FF14", none},
        {"#ABCDEF01", RGB{171, 205, 239}},
    };
    for (const Case& c : cases) {
        const zyl::Optional<RGB> got = Impl::hexToRgb(c.text);
        // Stops the test when only one side has a colour, because the comparison below takes the
        // value of both.
        ASSERT_EQ(bool(got), bool(c.rgb)) << c.text;
        if (got) {
            EXPECT_TRUE(got.value() == c.rgb.value()) << c.text << " -> " << int(got.value().r) << ","
                                                      << int(got.value().g) << "," << int(got.value().b);
        }
    }
    // 100 is 64 in hexadecimal and 0 needs padding to 00, so a writer that dropped leading zeros
    // would fail here and on black.
    EXPECT_EQ(Impl::rgbToHex({0, 100, 255}), "#0064FF");
    EXPECT_EQ(Impl::rgbToHex({0, 0, 0}), "#000000");
    EXPECT_EQ(Impl::rgbToHex({171, 205, 239}), "#ABCDEF");
}

TEST_F(LedEndpointsTest, SettingsReadWithNightModeAndLocationRules) {
    struct Case {
        const char* what;
        // Extra members for the LED section, passed to loadLed with the strip and the zones.
        json extra;
        json night;
        json location;
    };
    const json defaultsNight = {{"auto_sunset", false}, {"brightness", 20}, {"enabled", false}, {"end_hour", 6},
                                {"end_minute", 0},      {"start_hour", 22}, {"start_minute", 0}};
    const json defaultsLocation = {{"lat", 50.0755}, {"lng", 14.4378}};
    // What the third case must give. 35.9 is cut to 35, true and the unsigned 30 are taken, while
    // the text "23" and the number 1 given for a boolean leave start_hour at 22 and auto_sunset at
    // false.
    json truncated = defaultsNight;
    truncated["brightness"] = 35;
    truncated["enabled"] = true;
    truncated["end_minute"] = 30;
    // Night mode and location fall back member by member, not as a whole: in the third case lat 48
    // is used while lng, being a text, keeps 14.4378. A value that is not an object at all gives
    // the full defaults.
    const Case cases[] = {
        {"absent", json::object(), defaultsNight, defaultsLocation},
        {"not objects", {{"night_mode", json::array({1})}, {"location", "here"}}, defaultsNight, defaultsLocation},
        {"numbers and wrong types",
         {{"night_mode", {{"brightness", 35.9}, {"start_hour", "23"}, {"enabled", true}, {"auto_sunset", 1},
                          {"end_minute", 30u}}},
          {"location", {{"lat", 48}, {"lng", "14.1"}}}},
         truncated,
         {{"lat", 48.0}, {"lng", 14.4378}}},
    };
    for (const Case& c : cases) {
        // Loaded again for each case, so that no case sees the members of the one before.
        loadLed(json::array({strip(30, 22, 27)}), fiveZones(), c.extra);
        const Reply reply = authGet("/led/config");
        ASSERT_EQ(reply.status, 200) << c.what;
        const json body = reply.json();
        EXPECT_EQ(body["night_mode"], c.night) << c.what;
        EXPECT_EQ(body["location"], c.location) << c.what;
        // This is the general brightness, separate from night_mode's own: it stays 80 also where
        // night mode says 35.
        EXPECT_EQ(body["brightness"], 80) << c.what;
        EXPECT_EQ(body["auto_brightness"], false) << c.what;
        EXPECT_EQ(body["enabled"], true) << c.what;
        // Seven colours plus brightness, auto_brightness, enabled, night_mode and location make
        // 12. A member added to the reply has to be counted here.
        EXPECT_EQ(body.size(), 12u) << c.what;
    }
    EXPECT_EQ(authGet("/led/config").json()["color_idle_timer_active"], "#0064FF");
}

TEST_F(LedEndpointsTest, ResetBringsBackTheDefaultsAndKeepsTheBrightness) {
    // The seven colours a reset restores, as the endpoint writes them. The same object serves for
    // the reset's reply and for the read after it.
    const json defaults = {{"color_idle_auth_required", "#0064FF"}, {"color_idle_auth_not_required", "#00FF14"},
                           {"color_idle_timer_active", "#0064FF"},  {"color_init", "#FFFFFF"},
                           {"color_charging", "#00FF14"},           {"color_charging_done", "#FFFFFF"},
                           {"color_insufficient_current", "#00FF14"}};
    // Changed shown colours; the stored defaults stay the built-in ones.
    loadLed(json::array({strip(30, 22, 27)}), fiveZones(),
            {{"led_color_auth_required", {1, 2, 3}}, {"led_color_charging", {9, 9, 9}}, {"led_color_init", {0, 0, 0}}});
    // Shows that the changed colours are in use before the reset; otherwise the comparison
    // afterwards would prove nothing. {1, 2, 3} reads as "#010203".
    const json before = authGet("/led/config").json();
    EXPECT_EQ(before["color_idle_auth_required"], "#010203");
    EXPECT_EQ(before["color_charging"], "#090909");

    // Sent without the token, so it is refused.
    EXPECT_EQ(send("POST", "/led/config/reset").status, 403);
    // The body is broken JSON on purpose: the reset takes no input from it and must still answer
    // 200.
    const Reply reset = authPost("/led/config/reset", {"-H", "Content-Type: application/json", "--data-binary", "{bad"});
    ASSERT_EQ(reset.status, 200);
    // The reply is compared as a whole, so a missing colour or an additional member fails too.
    json expected = defaults;
    expected["success"] = true;
    expected["message"] = "LED colors reset to factory defaults";
    expected["brightness"] = 80;
    expected["auto_brightness"] = false;
    EXPECT_EQ(reset.json(), expected);

    const json after = authGet("/led/config").json();
    // Read again through the settings endpoint, to show that the reset reached the manager and not
    // just its own reply.
    for (auto it = defaults.begin(); it != defaults.end(); ++it) EXPECT_EQ(after[it.key()], it.value()) << it.key();
    EXPECT_EQ(after["brightness"], 80);
    // Six are the five loaded zones and the built-in one after them.
    EXPECT_EQ(zoneCount(), 6u);  // zones untouched
    // Saved: the section holds the defaults as shown colours.
    EXPECT_EQ(kesl::ConfigManager::instance().getSection("led")["led_color_auth_required"], json::array({0, 100, 255}));
}

TEST_F(LedEndpointsTest, IdentifyWithoutZonesStillAnswers) {
    // Neither strips nor zones, so there is nothing to light up; the endpoint has to answer as
    // usual.
    loadLed(json::array(), json::array());
    const Reply reply = authPost("/led/identify");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
}

TEST_F(LedEndpointsTest, StripAndZoneReadsRefusalsAndRanges) {
    loadLed(json::array({strip(20, 22, 27), strip(10, 23, 24)}), fiveZones());
    // These replies are compared as text, so the members must appear in the sorted order that
    // nlohmann's default object type writes.
    EXPECT_EQ(authGet("/led-strip/list").body, "[0,1]");
    EXPECT_EQ(authGet("/led-zone/list").body,
              R"([{"index":0},{"index":1},{"index":2},{"index":3},{"index":4},{"builtin":true,"index":5}])");
    EXPECT_EQ(authGet("/led-strip/config?internal_id=1").body,
              R"({"connection_type":"two_wire_spi","enable":true,"gpio_active_low":true,"gpio_pin_for_clk":24,)"
              R"("gpio_pin_for_data":23,"internal_id":1,"invert_direction":false,"led_count":10,"manufacturer":"Unknown",)"
              R"("model":"sk9822","name":""})");
    // Zones are six LEDs long and follow each other, so zone 2 starts at 2 * 6 = 12. Nobody refers
    // to it here, hence the null id.
    EXPECT_EQ(authGet("/led-zone/config?internal_id=2").body,
              R"({"enable":true,"equipment_internal_id":null,"equipment_type":"","internal_id":2,"invert_direction":false,)"
              R"("led_count":6,"led_offset":12,"z_index":1})");

    const json missing = {{"error", "Missing internal_id parameter"}, {"status", "invalid_arguments"}};
    const json invalid = {{"error", "Invalid internal_id parameter"}, {"status", "invalid_arguments"}};
    struct Case {
        std::string path;
        int status;
        json body;
    };
    // The config reads hand the text to stoul, so "abc" ends in a 500 with the exception's text.
    // The deletes accept digits only: "1x", "-1" and "%201", a blank before the 1, are refused
    // with 400. For zones, position 5 is the built-in one (409) and 6 is the first past the end
    // (404).
    const Case cases[] = {
        {"/led-strip/config", 400, missing},
        {"/led-strip/config?internal_id=abc", 500, {{"error", "stoul"}, {"status", "general_error"}}},
        {"/led-strip/config?internal_id=9", 404, {{"error", "LED strip not found"}, {"status", "resource_not_found"}}},
        {"/led-zone/config?internal_id=6", 404, {{"error", "LED zone not found"}, {"status", "resource_not_found"}}},
        {"/led-strip/delete", 400, missing},
        {"/led-strip/delete?internal_id=abc", 400, invalid},
        {"/led-strip/delete?internal_id=1x", 400, invalid},
        {"/led-strip/delete?internal_id=-1", 400, invalid},
        {"/led-strip/delete?internal_id=2", 404, {{"error", "LED strip not found"}, {"status", "resource_not_found"}}},
        {"/led-zone/delete", 400, missing},
        {"/led-zone/delete?internal_id=2x", 400, invalid},
        {"/led-zone/delete?internal_id=%201", 400, invalid},
        {"/led-zone/delete?internal_id=5", 409, {{"error", "built-in coverage zone cannot be modified"}}},
        {"/led-zone/delete?internal_id=6", 404, {{"error", "LED zone not found"}, {"status", "resource_not_found"}}},
    };
    for (const Case& c : cases) {
        const Reply reply = authGet(c.path);
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.json(), c.body) << c.path << " " << reply.body;
    }
    // The config reads keep the lenient conversion: "1x" reads as 1.
    EXPECT_EQ(authGet("/led-strip/config?internal_id=1x").json()["internal_id"], 1);
    // Deletes are never exempt from the token.
    EXPECT_EQ(get("/led-zone/delete?internal_id=0").status, 403);
    EXPECT_EQ(get("/led-strip/delete?internal_id=0").status, 403);
    // None of the refused requests above may have removed anything: still five zones plus the
    // built-in one, and both strips.
    EXPECT_EQ(zoneCount(), 6u);
    EXPECT_EQ(LEDStripManager::instance()->get().strips.size(), 2u);

    // A strip delete leaves the zones; the built-in one is refitted to the remaining LEDs.
    EXPECT_EQ(authGet("/led-strip/delete?internal_id=0").json(),
              json({{"success", true}, {"message", "LED strip deleted successfully"}}));
    const kesl::LEDStripConfigGet after = LEDStripManager::instance()->get();
    ASSERT_EQ(after.strips.size(), 1u);
    EXPECT_EQ(after.strips[0].gpio_data.value(), 23);
    ASSERT_EQ(after.common.zones.size(), 6u);
    // Zone 2 still starts at 12 although only 10 LEDs are left: zones of the user are not cut or
    // dropped when the line gets shorter.
    EXPECT_EQ(after.common.zones[2].ledOffset(), 12u);
    EXPECT_EQ(after.common.zones[5].ledCount(), 10u);
}

TEST_F(LedEndpointsTest, ZoneConfigNamesTheEquipment) {
    // Charge point 41 and the first meter both refer to zone 1, so the first case also settles
    // which of them is named.
    addCp(41, some(1));
    setMeters({some(1), some(3)});
    setDeviceRef(some(4));
    struct Case {
        int zone;
        const char* type;
        json id;
    };
    // Zone 1 names the charge point, ahead of the meter that shares it. Ids are given as texts;
    // 901 is the second meter. The built-in zone 5 is reported as the device's without an id, and
    // zone 2 belongs to nobody.
    const Case cases[] = {
        {1, "cp", "41"}, {3, "energymeter", "901"}, {4, "device", "1"}, {5, "device", nullptr}, {2, "", nullptr},
    };
    for (const Case& c : cases) {
        const json body = authGet("/led-zone/config?internal_id=" + std::to_string(c.zone)).json();
        EXPECT_EQ(body["equipment_type"], c.type) << c.zone;
        EXPECT_EQ(body["equipment_internal_id"], c.id) << c.zone;
    }
}

// Zone 2 is deleted. A reference below 2 stays, one equal to 2 becomes none, and one above 2 drops
// by one, for charge points, meters and the device alike.
TEST_F(LedEndpointsTest, ZoneDeleteRenumbersEveryHolderAndSurvivesARestart) {
    addCp(51, some(1));
    addCp(52, some(4));
    addCp(53, none);
    setMeters({some(0), some(2), some(3), none, some(7)});
    setDeviceRef(some(3));
    // Charge point 51 refers to zone 1, below the deleted one. Its sync version is taken now, to
    // show later that the delete did not write it again.
    uint64_t syncOfUnchanged = 0;
    {
        kesl::cp::general::DeveloperConfig config;
        GeneralCPManager::instance().developerGetConfig(InternalId(51), config);
        syncOfUnchanged = config.sync_version.value();
    }
    // The same for the first meter, whose reference 0 does not change either.
    const uint64_t meter0Sync = EnergymeterManager::instance().get()[0].config.sync_version.value();

    const Reply reply = authGet("/led-zone/delete?internal_id=2");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), json({{"success", true}, {"message", "LED zone deleted successfully"}}));

    // From 0, 2, 3, none, 7: the second pointed at the deleted zone, 3 moves to 2, and 7 moves to
    // 6 even though it lies past the last zone.
    const std::vector<Ref> expectedMeters = {some(0), none, some(2), none, some(6)};
    EXPECT_EQ(zoneCount(), 5u);
    EXPECT_EQ(cpRef(51), some(1));
    EXPECT_EQ(cpRef(52), some(3));
    EXPECT_EQ(cpRef(53), none);
    // Compared as texts, so that a failure prints both lists of references.
    EXPECT_EQ(show(meterRefs()), show(expectedMeters));
    EXPECT_EQ(deviceRef(), some(2));
    // A meter that loses its zone is not removed itself.
    EXPECT_EQ(EnergymeterManager::instance().get().size(), 5u);
    {
        kesl::cp::general::DeveloperConfig config;
        GeneralCPManager::instance().developerGetConfig(InternalId(51), config);
        EXPECT_EQ(config.sync_version.value(), syncOfUnchanged);  // not rewritten
    }
    EXPECT_EQ(EnergymeterManager::instance().get()[0].config.sync_version.value(), meter0Sync);

    // After a restart: config.json read afresh and the managers loaded from it.
    kesl::ConfigManager fresh;
    // A manager of its own reads the file, so the checks below see what was saved and not what the
    // process still holds in memory.
    ASSERT_EQ(fresh.init(processConfigFile()), zyl::ErrorE::Ok);
    // Keyed by internal_id, so the order of the saved entries does not matter.
    std::map<uint32_t, json> savedCps;
    for (const json& entry : fresh.getSection("charging_points")) savedCps[entry["internal_id"]] = entry["led_zone_index"];
    EXPECT_EQ(savedCps[51], 1);
    EXPECT_EQ(savedCps[52], 3);
    EXPECT_TRUE(savedCps[53].is_null());
    EXPECT_EQ(fresh.getSection("device")["led_zone_index"], 2);
    EXPECT_EQ(fresh.getSection("led")["led_zone"].size(), 5u);
    kesl::ConfigManager& live = kesl::ConfigManager::instance();
    // The managers load from the process's configuration, so the sections read from the file must
    // be put there before the configLoad calls. Charge points are not loaded again; their saved
    // references were checked above.
    for (const char* name : {"led", "energymeters", "device"}) live.setSection(name, fresh.getSection(name));
    ASSERT_EQ(LEDStripManager::instance()->configLoad(), zyl::ErrorE::Ok);
    ASSERT_EQ(EnergymeterManager::instance().configLoad(), zyl::ErrorE::Ok);
    ASSERT_EQ(m_device.configLoad(), zyl::ErrorE::Ok);
    EXPECT_EQ(zoneCount(), 5u);
    EXPECT_EQ(show(meterRefs()), show(expectedMeters));
    EXPECT_EQ(deviceRef(), some(2));
    EXPECT_EQ(authGet("/led-zone/config?internal_id=2").json()["equipment_type"], "device");
}

TEST_F(LedEndpointsTest, PassesThatChangeNothingTakeNoSyncVersion) {
    addCp(61, some(1));
    setMeters({some(0), none});
    setDeviceRef(some(2));
    // Taking a number moves the counter by one. If the two passes below take none, the next call
    // returns exactly before + 1.
    const uint64_t before = m_device.nextSyncVersion();
    Impl::remapLedZoneAffiliationsAfterDelete(4);  // above every reference
    Impl::clearLedZoneAffiliations(3);             // referenced by nobody
    EXPECT_EQ(m_device.nextSyncVersion(), before + 1);

    // Clearing only empties the references equal to the given zone. It does not renumber: the
    // device stays at 2, where a delete of zone 1 would have moved it to 1.
    Impl::clearLedZoneAffiliations(1);
    EXPECT_EQ(cpRef(61), none);
    EXPECT_EQ(show(meterRefs()), show({some(0), none}));
    EXPECT_EQ(deviceRef(), some(2));
    Impl::clearLedZoneAffiliations(0);
    Impl::clearLedZoneAffiliations(2);
    EXPECT_EQ(show(meterRefs()), show({none, none}));
    EXPECT_EQ(deviceRef(), none);
}

TEST_F(LedEndpointsTest, ConcurrentZoneDeletesEachRemoveOneZone) {
    // One meter for each of the five zones, so the final references show which zones went and how
    // the rest were renumbered.
    setMeters({some(0), some(1), some(2), some(3), some(4)});
    std::vector<Reply> replies(2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < replies.size(); ++i) {
        // Each thread writes to its own element of a vector that is already full size, so no lock
        // is needed; the replies are read after the joins. Both ask for position 1, and the later
        // one meets the zone that has moved there.
        threads.emplace_back([this, &replies, i] { replies[i] = authGet("/led-zone/delete?internal_id=1"); });
    }
    for (std::thread& t : threads) t.join();
    for (const Reply& r : replies) EXPECT_EQ(r.json()["success"], true) << r.body;

    // Zones formerly at 0, 3 and 4 remain, with the built-in one.
    const kesl::LEDStripConfigGet config = LEDStripManager::instance()->get();
    // Six zones less two. Stops the test here if the count is wrong, since the lines below index
    // up to 3.
    ASSERT_EQ(config.common.zones.size(), 4u);
    EXPECT_EQ(config.common.zones[0].ledOffset(), 0u);
    EXPECT_EQ(config.common.zones[1].ledOffset(), 18u);
    EXPECT_EQ(config.common.zones[2].ledOffset(), 24u);
    EXPECT_TRUE(config.common.zones[3].builtin());
    // The first delete turns 0 1 2 3 4 into 0 - 1 2 3, the second into 0 - - 1 2. Were a
    // renumbering lost or done twice, the last two would differ.
    EXPECT_EQ(show(meterRefs()), show({some(0), none, none, some(1), some(2)}));
}

TEST_F(LedEndpointsTest, FailedZoneDeleteLeavesTheReferences) {
    // A strip of hardware without a driver: every apply of the LED configuration fails.
    loadLed(json::array({strip(30, 22, 27, "unknown")}), fiveZones(), json::object(), zyl::ErrorE::UnsupportedDevice);
    // Had the references been changed before the apply was known to work, 1 would now be none, 3
    // would be 2 and the device's 4 would be 3.
    setMeters({some(1), some(3)});
    setDeviceRef(some(4));
    const Reply reply = authGet("/led-zone/delete?internal_id=1");
    // The failure is told by the body alone; the status stays 200.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json(),
              json({{"success", false}, {"error", "Failed to delete LED zone"}, {"status", "general_error"}}));
    EXPECT_EQ(show(meterRefs()), show({some(1), some(3)}));
    EXPECT_EQ(deviceRef(), some(4));
}

}  // namespace
