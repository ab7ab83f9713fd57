// Energy-meter list changes and push buttons through the real HTTP server on 127.0.0.1: argument
// replies, concurrent adds, a read reply posted back, the main meter, a failed store; buttons on
// the simulated GPIO chip with their events as the local websocket clients get them.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/board/gpio_sim.h"
#include "kesl/cp/internal_id.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/ws/websocket_port.h"
#include "http_token_test.h"
#include "support/golden_table.h"
#include "support/log_lines.h"

namespace {

using httptest::Reply;
using kesl::EnergymeterGet;
using kesl::EnergymeterManager;
using kesl::EnergymeterSet;
using kesl::cp::InternalId;
using nlohmann::json;
using testsupport::GoldenRow;
namespace em = zyl::driver::energymeter;

// Takes the registry mutex itself, so call it without holding that lock. The InternalId built here
// is only a lookup key and does not claim the id; otherwise the checks that an id was freed could
// not pass.
bool idInUse(uint32_t id) {
    zyl::LockGuard<zyl::Mutex> lock(InternalId::registryMutex());
    return InternalId::registry().count(InternalId(id)) != 0;
}

// A set drops order and duplicates, so a test that cares about the number of meters must compare
// the list size as well.
std::set<uint32_t> ids(const std::vector<EnergymeterGet>& meters) {
    std::set<uint32_t> out;
    for (const EnergymeterGet& m : meters) out.insert(m.config.internal_id.value().value());
    return out;
}

// Builds a complete entry for EnergymeterManager::set() with a fixed id, so that tests can name
// the meter in request bodies. Fields not set here keep the defaults of EnergymeterSet.
EnergymeterSet meter(uint32_t id, const char* name) {
    EnergymeterSet m;
    m.internal_id.set(InternalId(id));
    // Setting the field above does not claim the id, so it is reserved explicitly. The later check
    // that a removed meter's id left the registry means something only because the id was in it.
    InternalId::reserve(InternalId(id));
    m.name.set(zyl::String(name));
    m.manufacturer.set(em::ManufacturerE::shelly);
    m.model.set(em::ModelE::shelly_3em);
    m.ip.set(zyl::String("127.0.0.1"));
    m.ip_port.set(9u);
    return m;
}

// The meter list is in a singleton, while the main meter's id is in the device configuration. Both
// outlive a single request and are reset separately, so each test starts with no meters and no
// main meter.
class MeterEndpoints : public httptest::TokenHttpTest {
protected:
    void SetUp() override {
        TokenHttpTest::SetUp();
        // A fatal failure here makes gtest skip the test body, so no test runs on meters left over
        // from another one.
        ASSERT_EQ(meters().set({}), zyl::ErrorE::Ok);
        setMain({});
    }
    void TearDown() override {
        // Empties the list while the base fixture is still up; the base TearDown has to come last.
        meters().set({});
        TokenHttpTest::TearDown();
    }

    static EnergymeterManager& meters() { return EnergymeterManager::instance(); }
    zyl::Optional<InternalId> mainMeter() { return m_device.deviceGet().config.main_energymeter_internal_id.value(); }
    void setMain(zyl::Optional<InternalId> id) {
        m_device.editConfig([id](kesl::DeviceConfig& c) { c.main_energymeter_internal_id.set(id); }, false);
    }
    // Tests compare this with absolute counts, so they rely on it being 0 when they start. A
    // removed meter adds one entry; a rejected or unchanged write adds none.
    size_t meterTombstones() { return m_device.tombstones()[kesl::DeviceManager::Energymeter].list.size(); }

    // The options are those of curl. --data-binary sends the body byte for byte, but a body that
    // begins with '@' would be taken as a file name.
    Reply post(const std::string& path, const std::string& body) {
        return authPost(path, {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    // Adapts post() to the golden table runner. The first argument is ignored, so every row goes
    // out through post(). The lambda holds this and must not outlive the fixture.
    testsupport::GoldenClient client() {
        return [this](const std::string&, const std::string& p, const std::string& b) { return post(p, b); };
    }
};

// Argument and lookup replies; the /user/ twin of each path answers the same.
TEST_F(MeterEndpoints, ArgumentRepliesOnBothPaths) {
    // One existing meter gives the rejected requests something they could damage, and gives the
    // simulator rows an id that exists but is not a simulator.
    meters().set({meter(9101, "grid")});
    const std::vector<EnergymeterGet> before = meters().get();
    const char* general = R"({"status":"general_error"})";
    const char* invalid = R"({"status":"invalid_arguments"})";
    const char* notFound = R"({"status":"resource_not_found"})";
    for (const std::string prefix : {"", "/user"}) {
        SCOPED_TRACE(prefix);
        // Unparsable JSON and fields of the wrong type give general_error, while a readable
        // request with an unacceptable value or a missing part gives invalid_arguments. Remove
        // differs: an id sent as text counts as not found, even though meter 9101 exists.
        testsupport::runGolden(client(), {
            {"add: not JSON", prefix + "/energymeter/add", "{", 400, general},
            {"add: address as text", prefix + "/energymeter/add", R"({"rs485_id":"5"})", 400, general},
            {"add: enable as text", prefix + "/energymeter/add", R"({"enable":"yes"})", 400, general},
            {"add: not a serial device", prefix + "/energymeter/add", R"({"serial_port":"/etc/passwd"})", 400, invalid},
            {"config: no array", prefix + "/energymeter/config", "{}", 400, invalid},
            {"config: an object", prefix + "/energymeter/config", R"({"energymeter":{}})", 400, invalid},
            {"config: not a serial device", prefix + "/energymeter/config",
             R"({"energymeter":[{"serial_port":"/dev/sda"}]})", 400, invalid},
            {"config: name as number", prefix + "/energymeter/config", R"({"energymeter":[{"name":5}]})", 400, general},
            {"remove: no id", prefix + "/energymeter/remove", "{}", 400, invalid},
            {"remove: id as text", prefix + "/energymeter/remove", R"({"internal_id":"9101"})", 404, notFound},
            {"remove: unknown id", prefix + "/energymeter/remove", R"({"internal_id":9102})", 404, notFound},
        });
        EXPECT_EQ(ids(meters().get()), ids(before));
        // Equal ids alone would miss an entry that was rewritten in place; the unchanged sync
        // version rules that out. Both checks run once per prefix.
        EXPECT_EQ(meters().get()[0].config.sync_version.value(), before[0].config.sync_version.value());
    }
    // Here internal_id has to be text, the opposite of remove, which takes a number. Meter 9101
    // exists but is a shelly model, so it gets the same 404 as a simulator that cannot be found.
    testsupport::runGolden(client(), {
        {"scenario: id as number", "/energymeter/simulator/action", R"({"internal_id":9101,"scenario":"normal"})", 400,
         "", [](const json& r) { EXPECT_EQ(r["success"], false); EXPECT_TRUE(r["error"].is_string()); }},
        {"scenario: empty", "/energymeter/simulator/action", R"({"internal_id":"9101","scenario":""})", 400,
         R"({"error":"Missing internal_id or scenario","success":false})"},
        {"scenario: not a simulator", "/energymeter/simulator/action", R"({"internal_id":"9101","scenario":"normal"})",
         404, R"({"error":"Simulator energymeter not found","success":false})"},
    });
    EXPECT_EQ(meterTombstones(), 0u);
}

TEST_F(MeterEndpoints, ConcurrentAddsKeepEveryMeter) {
    constexpr int kWorkers = 6;
    std::set<uint32_t> answered;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> workers;
        std::mutex lock;
        for (int w = 0; w < kWorkers; ++w) {
            // The worker number is copied because the loop changes it while threads run.
            // Everything else is captured by reference and stays valid because all threads are
            // joined before the round ends.
            workers.emplace_back([&, w] {
                // Even workers add enet_monitor meters on the plain path and odd ones evse_monitor
                // meters on the /user path, so both paths compete for the same list.
                const json body = {{"name", "m" + std::to_string(round) + "-" + std::to_string(w)},
                                   {"usage", w % 2 == 0 ? "enet_monitor" : "evse_monitor"}};
                const Reply reply = post(w % 2 == 0 ? "/energymeter/add" : "/user/energymeter/add", body.dump());
                // Taken only after the reply has arrived. Holding it around post() would put the
                // requests in sequence and the adds would no longer overlap.
                std::lock_guard<std::mutex> guard(lock);
                EXPECT_EQ(reply.status, 200) << reply.body;
                // A reply without an id is recorded as 0, which then shows up as a difference from
                // the ids in the list.
                answered.insert(reply.json().value("internal_id", 0u));
            });
        }
        for (std::thread& t : workers) t.join();
    }
    const std::vector<EnergymeterGet> list = meters().get();
    // Three rounds of six workers give 18 meters; a smaller list means one add overwrote another.
    EXPECT_EQ(list.size(), 3u * kWorkers);
    EXPECT_EQ(ids(list), answered);
    EXPECT_EQ(meterTombstones(), 0u);
    ASSERT_TRUE(mainMeter().hasValue());
    // Which add wins the main role depends on timing, so the test only asks that the main meter is
    // one of those answered.
    EXPECT_EQ(answered.count(mainMeter()->value()), 1u);
    for (const EnergymeterGet& m : list) EXPECT_TRUE(m.config.user_added.value());
}

// A read of the list posted back changes nothing: every id, pause flag, sync version and the
// main meter stay. A changed entry alone takes a new version; a left-out meter is gone.
TEST_F(MeterEndpoints, ConfigReplyPostedBackKeepsEveryMeter) {
    EnergymeterSet paused = meter(9201, "paused");
    paused.pause_charging_on_connection_loss.set(true);
    EnergymeterSet serial = meter(9202, "serial");
    serial.serial_port.set(zyl::String("/dev/ttyUSB3"));
    setMain(InternalId(9203));
    ASSERT_EQ(meters().set({paused, serial, meter(9203, "main")}), zyl::ErrorE::Ok);
    // Taken after the store, so these are the sync versions that the posted-back list must leave
    // alone.
    const std::vector<EnergymeterGet> before = meters().get();

    const Reply read = authGet("/energymeter/config");
    ASSERT_EQ(read.status, 200);
    // The body goes back untouched, which also shows that the read format is accepted as a write.
    ASSERT_EQ(post("/energymeter/config", read.body).body, R"({"success":true})");
    std::vector<EnergymeterGet> after = meters().get();
    ASSERT_EQ(after.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(after[i].config.internal_id.value(), before[i].config.internal_id.value());
        EXPECT_EQ(after[i].config.sync_version.value(), before[i].config.sync_version.value()) << i;
        EXPECT_EQ(after[i].config.usage.value(), before[i].config.usage.value()) << i;
    }
    EXPECT_TRUE(after[0].config.pause_charging_on_connection_loss.value());
    EXPECT_EQ(mainMeter(), zyl::Optional<InternalId>(InternalId(9203)));
    EXPECT_EQ(meterTombstones(), 0u);

    // Entry 0 stays as read, entry 1 gets a new name, entry 2 is left out, and a new entry claims
    // id 9201, which entry 0 already holds. The erase comes before the push, so the newcomer ends
    // up at index 2.
    json list = read.json()["energymeter"];
    list[1]["name"] = "renamed";
    list.erase(2);  // the main meter
    list.push_back({{"internal_id", 9201}, {"name", "second claim on a kept id"}});
    ASSERT_EQ(post("/user/energymeter/config", json{{"energymeter", list}}.dump()).status, 200);
    after = meters().get();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].config.sync_version.value(), before[0].config.sync_version.value());
    EXPECT_GT(after[1].config.sync_version.value(), before[1].config.sync_version.value());
    EXPECT_EQ(after[1].config.name.value(), zyl::String("renamed"));
    // The first entry with an id keeps it and the second is given another one. The newcomer must
    // not receive 9203 either, the id of the meter dropped by the same request.
    EXPECT_NE(after[2].config.internal_id.value().value(), 9201u);
    EXPECT_NE(after[2].config.internal_id.value().value(), 9203u);
    // Dropping the main meter from the list clears the main role, frees its id and leaves a single
    // tombstone. The refused claim on 9201 leaves none.
    EXPECT_FALSE(mainMeter().hasValue());
    EXPECT_FALSE(idInUse(9203));
    EXPECT_EQ(meterTombstones(), 1u);
}

TEST_F(MeterEndpoints, AddTakesTheMainRoleUnlessEvseMonitorAndRemoveGivesItBack) {
    // An empty object is a valid add: every field takes its default, and the listing below shows
    // the usage as enet_monitor.
    const Reply first = post("/energymeter/add", "{}");
    ASSERT_EQ(first.status, 200) << first.body;
    const uint32_t main = first.json()["internal_id"];
    // The text can be compared exactly because nlohmann::json keeps object keys sorted, so dump()
    // puts internal_id before success.
    EXPECT_EQ(first.body, json({{"internal_id", main}, {"success", true}}).dump());
    EXPECT_EQ(mainMeter(), zyl::Optional<InternalId>(InternalId(main)));

    // Two pairs of keys compete: ip_address wins over ip, and modbus_address 7 wins over rs485_id
    // 3. Unusable values do not reject the add: 1.5 and -1 become null and the numeric name
    // becomes an empty one, whereas the config path answers 400 to a numeric name.
    const Reply second = post("/energymeter/add", R"({"usage":"evse_monitor","connection_type":"rs485","ip":"a",
        "ip_address":"10.0.0.9","rs485_id":3,"modbus_address":7,"evse_id":1.5,"led_zone_index":-1,"name":4})");
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(mainMeter(), zyl::Optional<InternalId>(InternalId(main)));
    const json listed = authGet("/energymeter/config").json()["energymeter"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["usage"], "enet_monitor");
    EXPECT_EQ(listed[1]["usage"], "evse_monitor");
    EXPECT_EQ(listed[1]["communication"], "modbus_rtu_rs485");
    EXPECT_EQ(listed[1]["ip"], "10.0.0.9");
    EXPECT_EQ(listed[1]["rs485_id"], 7);
    EXPECT_TRUE(listed[1]["evse_id"].is_null());
    EXPECT_TRUE(listed[1]["led_zone_index"].is_null());
    EXPECT_EQ(listed[1]["name"], "");
    EXPECT_EQ(listed[1]["user_added"], true);

    ASSERT_EQ(post("/energymeter/remove", json{{"internal_id", main}}.dump()).body, R"({"success":true})");
    // The role is left empty and does not pass to the remaining evse_monitor meter.
    EXPECT_FALSE(mainMeter().hasValue());
    EXPECT_FALSE(idInUse(main));
    EXPECT_EQ(meters().get().size(), 1u);
    EXPECT_EQ(meterTombstones(), 1u);
}

// A store that fails: the add answers 500 and leaves neither the meter nor its id behind.
TEST_F(MeterEndpoints, FailedStoreOfAnAddLeavesNoMeter) {
    meters().set({meter(9301, "kept")});
    // The lambda limits the lock to this one read, so the registry mutex is free again before the
    // request below is handled. The count already includes 9301.
    const size_t reserved = [] {
        zyl::LockGuard<zyl::Mutex> lock(InternalId::registryMutex());
        return InternalId::registry().size();
    }();
    const std::filesystem::path blocker = kesl::ConfigManager::instance().path().string() + ".tmp";
    // A directory in the place of the configuration's temporary file cannot be opened for writing,
    // which makes the store fail.
    std::filesystem::create_directory(blocker);
    const Reply reply = post("/energymeter/add", R"({"name":"unstored"})");
    // Removed before the checks, so that the stores in TearDown and in later tests work again
    // whatever the checks find.
    std::filesystem::remove_all(blocker);
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_TRUE(reply.json().contains("status"));
    EXPECT_EQ(ids(meters().get()), std::set<uint32_t>{9301});
    // A successful add with the default usage would have taken the main role here, so this shows
    // that the role was not left pointing at a meter that does not exist.
    EXPECT_FALSE(mainMeter().hasValue());
    {
        zyl::LockGuard<zyl::Mutex> lock(InternalId::registryMutex());
        EXPECT_EQ(InternalId::registry().size(), reserved);  // the add's id is free again
    }
    // The configuration section must agree with the list in memory: only 9301, no trace of the
    // failed add.
    const json stored = kesl::ConfigManager::instance().getSection("energymeters");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["internal_id"], 9301);
}

TEST_F(MeterEndpoints, SimulatedMeterTakesAnyScenario) {
    EnergymeterSet simulated = meter(9401, "sim");
    // Overrides the shelly values from meter().
    simulated.manufacturer.set(em::ManufacturerE::simulator);
    simulated.model.set(em::ModelE::simulator);
    simulated.communication.set(em::ConnectionTypeE::simulator);
    ASSERT_EQ(meters().set({simulated}), zyl::ErrorE::Ok);
    // Created before the requests so that it sees the lines they log.
    testsupport::LogLines log;
    // Both scenarios get the same 200 reply; only the log tells an applied scenario from an
    // unknown one.
    for (const char* scenario : {"grid_overload", "no_such_scenario"}) {
        const Reply reply = post("/energymeter/simulator/action", json{{"internal_id", "9401"}, {"scenario", scenario}}.dump());
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"success":true})");
    }
    EXPECT_TRUE(log.contains("EnergymeterSimulator: setting scenario to 'grid_overload'"));
    EXPECT_TRUE(log.contains("EnergymeterSimulator: unknown scenario 'no_such_scenario'"));
    // The id is matched as text: read as a number, 09401 would be 9401 and would find the meter.
    EXPECT_EQ(post("/energymeter/simulator/action", R"({"internal_id":"09401","scenario":"normal"})").status, 404);
}

// ---- buttons ----

// What the local websocket clients get.
class WebsocketRecorder : public kesl::ws::WebsocketPort {
public:
    // The recorder occupies the websocket slot for exactly its own lifetime, so events emitted
    // before or after it are not seen.
    WebsocketRecorder() { kesl::ws::websocketSlot().install(this); }
    ~WebsocketRecorder() override { kesl::ws::websocketSlot().uninstall(this); }
    // The event is only borrowed, so its JSON form is stored instead of a reference. The mutex is
    // needed because events may arrive on another thread than the one that reads them.
    bool emit(const zyl::event::SerializableEventBase& event) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(event.serialize());
        return true;
    }
    bool subscribe(zyl::event::channel::EventReceiver&, zyl::event::EventFilter) override { return false; }
    void requestStatusPush() override {}
    // Returns a copy made under the lock, so a test can compare it while further events come in.
    std::vector<json> events() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<json> m_events;
};

class ButtonEndpoints : public MeterEndpoints {
protected:
    void TearDown() override {
        // Gives back the GPIO lines first, while the device is still up. The simulated chip is
        // shared, so a line left claimed would carry over into the next test.
        m_device.buttonManager().reconfigure({});
        MeterEndpoints::TearDown();
    }
    // As a member it is built before SetUp and destroyed after TearDown, so it records throughout
    // the test.
    WebsocketRecorder websocket;
};

TEST_F(ButtonEndpoints, ConfiguredButtonsClaimTheirLinesAndReportSimulatedEvents) {
    using zyl::driver::board::gpio::SimulatedChip;
    ASSERT_EQ(post("/buttons/config", R"({"buttons":[{"contact_gpio":17,"led_gpio":18,"index":2},{"index":2},
        {"contact_gpio":65559,"index":3,"active_low":false}]})").body,
              R"({"success":true})");
    EXPECT_TRUE(SimulatedChip::instance().requested(17));
    EXPECT_TRUE(SimulatedChip::instance().requested(18));
    EXPECT_TRUE(SimulatedChip::instance().requested(23));  // the low 16 bits
    EXPECT_EQ(kesl::ConfigManager::instance().getSection("buttons").size(), 3u);

    for (const char* state : {"press", "release", "press"}) {
        EXPECT_EQ(post("/buttons/simulator/event", json{{"index", 2}, {"state", state}}.dump()).body,
                  R"({"success":true})");
    }
    // Pin 17 in the payload shows that the first entry of index 2 reported the event, not its
    // duplicate.
    const json press = {{"event", "button_event"}, {"payload", {{"gpio_pin", 17}, {"index", 2}, {"state", "press"}}}};
    json release = press;
    release["payload"]["state"] = "release";
    EXPECT_EQ(websocket.events(), (std::vector<json>{press, release, press}));  // the first button of index 2 only

    // An empty array is a valid configuration, unlike a missing one: it releases the lines, and
    // index 2 can no longer be found.
    ASSERT_EQ(post("/buttons/config", R"({"buttons":[]})").body, R"({"success":true})");
    EXPECT_FALSE(SimulatedChip::instance().requested(17));
    EXPECT_EQ(post("/buttons/simulator/event", R"({"index":2,"state":"press"})").body,
              R"({"error":"Button not found","success":false})");
}

TEST_F(ButtonEndpoints, FailuresAnswer200) {
    const auto fails = [](const char* error) {
        return json({{"error", error}, {"success", false}}).dump();
    };
    // For these rows only the failure and a non-empty message are required, so the tests do not
    // depend on the exact wording.
    const auto failsWithText = [](const json& r) {
        EXPECT_EQ(r["success"], false);
        EXPECT_FALSE(r["error"].get<std::string>().empty());
    };
    const std::string noArray = fails("Missing or invalid 'buttons' array");
    const std::string badIndex = fails("Missing or invalid 'index'");
    // No button is configured here, so the event rows also show the order of checks: index 1 with
    // a missing or misspelled state is refused for its state before any button is looked up.
    testsupport::runGolden(client(), {
        {"config: none", "/buttons/config", "{}", 200, noArray},
        {"config: text", "/buttons/config", R"({"buttons":"17"})", 200, noArray},
        {"config: not JSON", "/buttons/config", "nope", 200, "", failsWithText},
        {"config: index as text", "/buttons/config", R"({"buttons":[{"index":"2"}]})", 200, "", failsWithText},
        {"config: element not an object", "/buttons/config", R"({"buttons":[5]})", 200, "", failsWithText},
        {"event: negative", "/buttons/simulator/event", R"({"index":-1,"state":"press"})", 200, badIndex},
        {"event: fraction", "/buttons/simulator/event", R"({"index":1.5,"state":"press"})", 200, badIndex},
        {"event: text", "/buttons/simulator/event", R"({"index":"1","state":"press"})", 200, badIndex},
        {"event: no state", "/buttons/simulator/event", R"({"index":1})", 200,
         fails("Missing or invalid 'state' (expected 'press' or 'release')")},
        {"event: capitals", "/buttons/simulator/event", R"({"index":1,"state":"PRESS"})", 200,
         fails("Invalid 'state' value, expected 'press' or 'release'")},
        {"event: not JSON", "/buttons/simulator/event", "", 200, "", failsWithText},
    });
    EXPECT_TRUE(websocket.events().empty());
}

}  // namespace
