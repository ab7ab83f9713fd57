// LED changes through the server on 127.0.0.1 with a token, over the process's LED manager
// on the simulated GPIO chip, the charge-point, energy-meter and device managers and
// config.json in a scratch folder: the common settings with night mode and location, the
// sunset fetch under the scheduler's fetch lock, strip and zone additions and edits with the
// zone's equipment, failed saves and applies, and concurrent changes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db_test_support.h"
#include "kesl/kesl_sunset_scheduler.h"
#include "support/golden_table.h"
#include "support/led_endpoints_fixture.h"

namespace {

using namespace ledtest;
using httptest::Reply;
using testsupport::GoldenRow;

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned. A value that is not a text gives false instead of throwing.
bool startsWith(const json& value, const std::string& prefix) {
    return value.is_string() && value.get<std::string>().rfind(prefix, 0) == 0;
}

// Adds a way to post any body and two views of the LED settings, the one in memory and the one on
// disk. Tests compare them to tell a change that was only held from one that was saved.
class LedChangesTest : public LedEndpointsTest {
protected:
    // The body is sent byte for byte, so broken JSON and an empty body reach the server as
    // written.
    Reply raw(const std::string& path, const std::string& body) {
        return authPost(path, {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    // Lets runGolden send each row as a post with the token; the first argument is not used. The
    // function keeps a pointer to the fixture and must not outlive the test.
    testsupport::GoldenClient client() {
        return [this](const std::string&, const std::string& path, const std::string& body) { return raw(path, body); };
    }
    static json ledSection() { return kesl::ConfigManager::instance().getSection("led"); }
    // Reads and parses the file anew on each call, so a check sees the latest save.
    static json savedLed() { return json::parse(testdir::readFile(processConfigFile()))["led"]; }

    // Runs `body` while config.json's folder is a plain file: every save fails.
    template <typename F>
    static void withoutConfigFolder(F body) {
        const std::filesystem::path folder = processConfigFile().parent_path();
        // A sibling of the folder, so the rename stays within one parent directory and nothing has
        // to be copied.
        const std::filesystem::path away = folder.string() + ".away";
        std::filesystem::rename(folder, away);
        testdir::writeFile(folder, "not a folder");  // root ignores permissions, not this
        // `body` must return normally, as the folder is put back only afterwards. A failed ASSERT
        // inside the lambda just leaves the lambda, so the folder still returns.
        body();
        // The plain file has to go first: a directory cannot be renamed onto it.
        std::filesystem::remove(folder);
        std::filesystem::rename(away, folder);
    }
};

// An exception reply of the strip and zone endpoints: status 200, the exception's text.
GoldenRow::Check exceptionReply(const std::string& prefix) {
    // The prefix is captured by value because the check runs long after this function has
    // returned. Only the start of the error is compared, since the remainder depends on the input
    // and the library.
    return [prefix](const json& r) {
        EXPECT_EQ(r["success"], false);
        EXPECT_EQ(r["status"], "general_error");
        EXPECT_TRUE(startsWith(r["error"], prefix)) << r;
    };
}

// Brightness 5 differs from the default 20, so a stored value that was kept can be told from a
// default that was put in its place. The location below differs from its defaults for the same
// reason.
const json kNight = {{"enabled", false}, {"brightness", 5},  {"start_hour", 22}, {"start_minute", 0},
                     {"end_hour", 6},    {"end_minute", 0}, {"auto_sunset", false}};
const json kLocation = {{"lat", 48.0}, {"lng", 14.0}};
const std::string kUpdated = R"({"message":"LED configuration updated successfully","success":true})";

// The rows run in order on one configuration and build on each other: the brightness of 100 and
// the colour "#00FF00" set by early rows are what later refusals must leave in place. Moving a row
// changes what the ones after it may expect.
TEST_F(LedChangesTest, SettingsAreCheckedWholeBeforeAnythingChanges) {
    loadLed(json::array({strip(30, 22, 27)}), fiveZones(), {{"night_mode", kNight}, {"location", kLocation}});
    // `shown` asks the endpoint, `night` looks at the section in memory.
    const auto shown = [this](const char* key) { return authGet("/led/config").json()[key]; };
    const auto night = [] { return ledSection()["night_mode"]; };
    // Two kinds of refusal are kept apart. A body that is no object and a number beyond every
    // range, 1e20, give 400 with a status member; a member of the wrong kind gives 200 with
    // success false and the member's name.
    std::vector<GoldenRow> rows = {
        {"empty object", "/led/config", "{}", 200, kUpdated},
        {"not an object", "/led/config", "[1,2]", 400,
         R"({"error":"Body must be a JSON object","status":"invalid_arguments","success":false})"},
        {"empty body", "/led/config", "", 200, "",
         [](const json& r) {
             // The parser's message goes on with details of the input, so just its beginning and
             // the number of members are compared.
             EXPECT_EQ(r.size(), 2u);
             EXPECT_TRUE(startsWith(r["error"], "[json.exception.parse_error")) << r;
         }},
        {"colour texts", "/led/config", R"({"color_init":"#00FF00","color_charging":"00ff00"})", 200, kUpdated,
         [&](const json&) {
             // Read back in one form: "00ff00", without '#' and in small letters, shows as
             // "#00FF00".
             const json body = authGet("/led/config").json();
             EXPECT_EQ(body["color_init"], "#00FF00");
             EXPECT_EQ(body["color_charging"], "#00FF00");
         }},
        {"brightness above 100", "/led/config", R"({"brightness":150,"auto_brightness":true})", 200, kUpdated,
         [&](const json&) {
             // 150 is accepted and limited to 100, unlike 1e20 in the next row.
             EXPECT_EQ(shown("brightness"), 100);
             EXPECT_EQ(shown("auto_brightness"), true);
         }},
        {"brightness beyond every range", "/led/config", R"({"brightness":1e20})", 400,
         R"({"error":"Invalid value for brightness","status":"invalid_arguments","success":false})"},
        {"brightness as text, night mode in the same body", "/led/config",
         R"({"night_mode":{"enabled":true},"brightness":"5"})", 200,
         R"({"error":"Invalid value for brightness","success":false})",
         [&](const json&) {
             // The bad brightness comes with a good night mode. Neither may take effect:
             // brightness is still 100 from the row above and night mode still has enabled false.
             EXPECT_EQ(shown("brightness"), 100);
             EXPECT_EQ(night(), kNight);
         }},
        {"lat as text, colour in the same body", "/led/config", R"({"color_init":"#FF0000","location":{"lat":"x"}})",
         200, R"({"error":"Invalid value for lat","success":false})",
         [&](const json&) {
             // The colour in the same body was valid, yet it is not stored because lat was
             // refused.
             EXPECT_EQ(shown("color_init"), "#00FF00");
             EXPECT_EQ(ledSection()["location"], kLocation);
         }},
        {"auto_brightness as number", "/led/config", R"({"auto_brightness":0})", 200,
         R"({"error":"Invalid value for auto_brightness","success":false})"},
        {"colour as number", "/led/config", R"({"color_init":255})", 200,
         R"({"error":"Invalid value for color_init","success":false})"},
        {"night mode members", "/led/config", R"({"night_mode":{"enabled":true,"start_hour":21,"foo":1}})", 200,
         kUpdated,
         [&](const json&) {
             // Given members are merged into the stored ones. The unknown "foo" is dropped, which
             // the comparison of the whole object shows.
             json expected = kNight;
             expected["enabled"] = true;
             expected["start_hour"] = 21;
             EXPECT_EQ(night(), expected);
             EXPECT_EQ(savedLed()["night_mode"], expected);
         }},
        {"night mode not an object", "/led/config", R"({"night_mode":true})", 200, kUpdated,
         [&](const json&) { EXPECT_EQ(night()["start_hour"], 21); }},
        {"lat only", "/led/config", R"({"location":{"lat":50.1}})", 200, kUpdated,
         [&](const json&) {
             // Only lat was sent, so lng keeps its stored 14.0.
             EXPECT_EQ(savedLed()["location"], json({{"lat", 50.1}, {"lng", 14.0}}));
             // The LED manager's own save kept the members.
             EXPECT_EQ(savedLed()["night_mode"]["start_hour"], 21);
         }},
    };
    // A text that is no colour is refused like a brightness of the wrong kind, and nothing in
    // the body is stored (it was once taken as black).
    for (const char* text : {"red", "#zzzzzz", "#0F0", "xyz123", "##00FF00", ""}) {
        // A valid colour and a valid brightness stand beside the bad text, to show that neither is
        // applied when one member is refused.
        const json body = {{"color_init", "#FF0000"}, {"color_charging_done", text}, {"brightness", 40}};
        // The row's name carries the text in question, so a failure tells which one it was. The
        // check runs in runGolden, after this loop has ended, and so must not use the loop's own
        // variables.
        rows.push_back({std::string("colour text ") + json(text).dump(), "/led/config", body.dump(), 200,
                        R"({"error":"Invalid value for color_charging_done","success":false})", [&](const json&) {
                            const json shownNow = authGet("/led/config").json();
                            EXPECT_EQ(shownNow["color_init"], "#00FF00");
                            EXPECT_NE(shownNow["color_charging_done"], "#000000");
                            // Still 100 and not the 40 sent in this body.
                            EXPECT_EQ(shownNow["brightness"], 100);
                            // The file too keeps white for this colour.
                            EXPECT_EQ(savedLed()["led_color_charging_done"], json::array({255, 255, 255}));
                        }});
    }
    testsupport::runGolden(client(), rows);
}

TEST_F(LedChangesTest, FailedSavesAndAppliesAreNoSuccess) {
    loadLed(json::array({strip(30, 22, 27)}), fiveZones(), {{"night_mode", kNight}});
    // Night mode is saved to the file as part of the request, so with the folder gone this step
    // fails and the brightness in the same body must not be applied: it still reads 80 below.
    withoutConfigFolder([this] {
        const Reply reply = raw("/led/config", R"({"night_mode":{"enabled":true},"brightness":40})");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"error":"Failed to save night mode config","success":false})");
    });
    EXPECT_EQ(ledSection()["night_mode"], kNight);  // not left behind in memory either
    EXPECT_EQ(authGet("/led/config").json()["brightness"], 80);

    // A strip without a driver: every apply fails, and the failure is answered.
    loadLed(json::array({strip(30, 22, 27, "unknown")}), fiveZones(), json::object(), zyl::ErrorE::UnsupportedDevice);
    // The device starts at zone 1, the very zone the edit row targets, while the add row asks for
    // the device to get the new zone. Either would move or clear this reference if equipment were
    // changed before the apply.
    setDeviceRef(some(1));
    // One cause, different answers: a failed strip add gives 400, while settings and zones give
    // 200 with success false.
    const std::vector<GoldenRow> rows = {
        {"settings", "/led/config", R"({"brightness":40})", 200,
         R"({"error":"Failed to apply LED configuration","success":false})"},
        {"strip add on the lines of the strip there", "/led-strip/add", "{}", 400,
         R"({"error":"Failed to add LED strip","status":"invalid_arguments","success":false})"},
        {"zone add with equipment", "/led-zone/add", R"({"equipment_type":"device"})", 200,
         R"({"error":"Failed to add LED zone","status":"general_error","success":false})"},
        {"zone edit with equipment", "/led-zone/edit?internal_id=1", R"({"equipment_type":""})", 200,
         R"({"error":"Failed to update LED zone","status":"general_error","success":false})"},
    };
    testsupport::runGolden(client(), rows);
    EXPECT_EQ(deviceRef(), some(1));  // no affiliation change after a failed apply
}

TEST_F(LedChangesTest, StripAddAndEdit) {
    // No strip yet: two strips cannot share a line.
    loadLed(json::array(), fiveZones());
    // Fetches the strips anew on each call; at() throws if the position does not exist, so a check
    // cannot read past the end.
    const auto stripAt = [](size_t i) { return LEDStripManager::instance()->get().strips.at(i); };
    const std::vector<GoldenRow> rows = {
        {"add with defaults", "/led-strip/add", "{}", 200,
         R"({"internal_id":0,"message":"LED strip added successfully","success":true})",
         [&](const json&) {
             const kesl::LEDStripDeviceConfig s = stripAt(0);
             EXPECT_EQ(s.gpio_data.value(), 22);
             EXPECT_EQ(s.gpio_clk.value(), 27);
             EXPECT_EQ(s.led_count.value(), 29u);
             EXPECT_FALSE(s.inverse.value());
             EXPECT_TRUE(s.gpio_active_low.value());
         }},
        {"add: a line beyond 16 bits is refused", "/led-strip/add",
         R"({"gpio_pin_for_data":65559,"gpio_pin_for_clk":24,"led_count":10,"invert_direction":true})", 400,
         R"({"error":"Invalid value for gpio_pin_for_data","status":"invalid_arguments","success":false})"},
        {"add", "/led-strip/add",
         R"({"gpio_pin_for_data":23,"gpio_pin_for_clk":24,"led_count":10,"invert_direction":true})", 200,
         R"({"internal_id":1,"message":"LED strip added successfully","success":true})",
         [&](const json&) {
             EXPECT_EQ(stripAt(1).gpio_data.value(), 23);
             EXPECT_EQ(stripAt(1).gpio_clk.value(), 24);
             EXPECT_EQ(stripAt(1).led_count.value(), 10u);
             EXPECT_TRUE(stripAt(1).inverse.value());
         }},
        {"add: body not an object", "/led-strip/add", "[]", 400,
         R"({"error":"Body must be a JSON object","status":"invalid_arguments","success":false})"},
        {"add: count as text", "/led-strip/add", R"({"led_count":"x"})", 200, "",
         exceptionReply("[json.exception.type_error")},
        {"add: too many LEDs", "/led-strip/add", R"({"led_count":3000,"gpio_pin_for_data":5,"gpio_pin_for_clk":6})", 400,
         R"({"error":"Failed to add LED strip","status":"invalid_arguments","success":false})"},
        {"edit: no position, body not JSON", "/led-strip/edit", "{bad", 400,
         R"({"error":"Missing internal_id parameter","status":"invalid_arguments"})"},
        {"edit: past the end", "/led-strip/edit?internal_id=2", "{}", 404,
         R"({"error":"LED strip not found","status":"resource_not_found"})"},
        {"edit: position not a number", "/led-strip/edit?internal_id=abc", "{}", 200, "", exceptionReply("stoul")},
        {"edit: nothing", "/led-strip/edit?internal_id=0", "{}", 200,
         R"({"message":"LED strip updated successfully","success":true})"},
        {"edit: some keys", "/led-strip/edit?internal_id=0", R"({"led_count":12,"gpio_active_low":false})", 200,
         R"({"message":"LED strip updated successfully","success":true})",
         [&](const json&) {
             // Only the named keys change; the data line keeps the 22 it got when the strip was
             // added.
             EXPECT_EQ(stripAt(0).led_count.value(), 12u);
             EXPECT_FALSE(stripAt(0).gpio_active_low.value());
             EXPECT_EQ(stripAt(0).gpio_data.value(), 22);
         }},
        {"edit: count as text", "/led-strip/edit?internal_id=0", R"({"led_count":"x"})", 200, "",
         [&](const json& r) {
             // The common check for exception replies comes first, then the strip itself: the
             // count is still 12 from the row above, so the failed edit stored nothing.
             exceptionReply("[json.exception.type_error")(r);
             EXPECT_EQ(stripAt(0).led_count.value(), 12u);
         }},
    };
    // The edit without a position carries a body that is not JSON and is still answered with the
    // missing parameter, so the position is checked before the body is parsed.
    testsupport::runGolden(client(), rows);
    // Two adds were accepted. The refused ones, among them the one with 3000 LEDs, must not be
    // counted here or in the file.
    EXPECT_EQ(LEDStripManager::instance()->get().strips.size(), 2u);
    EXPECT_EQ(savedLed()["led_strip"].size(), 2u);
}

TEST_F(LedChangesTest, ZoneAddAndEditWithTheirEquipment) {
    addCp(41, some(7));  // a stale reference to the position the second add takes
    // The second of these meters has id 901, the one a later row gives the zone to.
    setMeters({some(2), none});
    setDeviceRef(some(3));
    const auto zoneAt = [](size_t i) { return LEDStripManager::instance()->get().common.zones.at(i); };
    // All references as one text: each is followed by a blank and "-" stands for none, as in "cp 7
    // device 3 meters 2 - ".
    const auto refs = [this] {
        return "cp " + show({cpRef(41)}) + "device " + show({deviceRef()}) + "meters " + show(meterRefs());
    };
    // `expected` is copied into the check because the parameter is gone by the time the rows run.
    // `refs` is held by reference and has to outlive them.
    const auto expectRefs = [&](const std::string& expected) { return [&, expected](const json&) { EXPECT_EQ(refs(), expected); }; };
    const std::string edited = R"({"message":"LED zone updated successfully","success":true})";
    // Five zones and the built-in one are there, so the adds take positions 6, 7 and 8. Each row
    // starts from the references the previous one left, so the order of the rows matters.
    const std::vector<GoldenRow> rows = {
        {"add with defaults", "/led-zone/add", "{}", 200,
         R"({"internal_id":6,"message":"LED zone added successfully","success":true})",
         [&](const json&) {
             EXPECT_EQ(zoneAt(6).ledOffset(), 0u);
             EXPECT_EQ(zoneAt(6).ledCount(), 29u);
             EXPECT_EQ(zoneAt(6).zIndex(), 0u);
             // This add took position 6, so the stale reference to 7 is not touched yet.
             EXPECT_EQ(refs(), "cp 7 device 3 meters 2 - ");
         }},
        {"add for the device", "/led-zone/add",
         R"({"led_offset":3,"led_count":4,"z_index":2,"invert_direction":true,"equipment_type":"device"})", 200,
         R"({"internal_id":7,"message":"LED zone added successfully","success":true})",
         [&](const json&) {
             EXPECT_TRUE(zoneAt(7).reverse());
             // Position 7 is now a real zone. The charge point's stale reference to it is cleared,
             // and the device moves there from 3, since it holds one zone at a time.
             EXPECT_EQ(refs(), "cp - device 7 meters 2 - ");
         }},
        {"add for a charge point without id", "/led-zone/add", R"({"equipment_type":"cp"})", 200,
         R"({"internal_id":8,"message":"LED zone added successfully","success":true})",
         expectRefs("cp - device 7 meters 2 - ")},
        {"edit: built-in zone", "/led-zone/edit?internal_id=5", "{}", 409,
         R"({"error":"built-in coverage zone cannot be modified"})"},
        {"edit: past the end", "/led-zone/edit?internal_id=9", "{}", 404,
         R"({"error":"LED zone not found","status":"resource_not_found"})"},
        {"edit: no position", "/led-zone/edit", "{}", 400,
         R"({"error":"Missing internal_id parameter","status":"invalid_arguments"})"},
        {"edit: to a charge point", "/led-zone/edit?internal_id=7",
         R"({"led_count":5,"equipment_type":"cp","equipment_internal_id":41})", 200, edited,
         [&](const json&) {
             // Only led_count was sent: offset 3, z-index 2 and the direction are still those of
             // the add.
             EXPECT_EQ(zoneAt(7).ledOffset(), 3u);
             EXPECT_EQ(zoneAt(7).ledCount(), 5u);
             EXPECT_EQ(zoneAt(7).zIndex(), 2u);
             EXPECT_TRUE(zoneAt(7).reverse());
             // The zone changes hands: charge point 41 gets it and the device loses it in the same
             // request.
             EXPECT_EQ(refs(), "cp 7 device - meters 2 - ");
         }},
        {"edit: to a meter", "/led-zone/edit?internal_id=7", R"({"equipment_type":"energymeter","equipment_internal_id":901})",
         200, edited, expectRefs("cp - device - meters 2 7 ")},
        {"edit: geometry only keeps the equipment", "/led-zone/edit?internal_id=7", R"({"z_index":4})", 200, edited,
         [&](const json&) {
             // Without equipment_type in the body, meter 901 keeps the zone.
             EXPECT_EQ(zoneAt(7).zIndex(), 4u);
             EXPECT_EQ(refs(), "cp - device - meters 2 7 ");
         }},
        {"edit: id as text gives it to nobody", "/led-zone/edit?internal_id=7",
         R"({"equipment_type":"cp","equipment_internal_id":"41"})", 200, edited, expectRefs("cp - device - meters 2 - ")},
        {"edit: unknown meter", "/led-zone/edit?internal_id=2", R"({"equipment_type":"energymeter","equipment_internal_id":5})",
         200, edited, expectRefs("cp - device - meters - - ")},
        {"edit: type as number", "/led-zone/edit?internal_id=7", R"({"equipment_type":5})", 200, "",
         exceptionReply("[json.exception.type_error")},
        {"add: offset as text", "/led-zone/add", R"({"led_offset":"1"})", 200, "",
         exceptionReply("[json.exception.type_error")},
    };
    // In the last edits a zone is taken from its holder even if no new one is found. The text "41"
    // is not accepted as an id, so zone 7 leaves meter 901 and goes to nobody; zone 2 likewise
    // leaves the first meter, as no meter has id 5.
    testsupport::runGolden(client(), rows);
    // Six zones at the start and three accepted adds. The add with a text as offset left none.
    EXPECT_EQ(zoneCount(), 9u);
    EXPECT_EQ(savedLed()["led_zone"].size(), 9u);
}

TEST_F(LedChangesTest, ConcurrentChangesLoseNothing) {
    const size_t zonesBefore = zoneCount();
    std::vector<Reply> zoneReplies(4);
    std::vector<Reply> others(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < zoneReplies.size(); ++i) {
        // Each thread fills its own element of a vector that does not grow, so the replies need no
        // lock; they are read after the joins.
        threads.emplace_back([this, &zoneReplies, i] { zoneReplies[i] = raw("/led-zone/add", R"({"led_count":2})"); });
    }
    // The two strips use different lines, so neither add can be refused because of the other.
    threads.emplace_back([this, &others] { others[0] = raw("/led-strip/add", R"({"led_count":5,"gpio_pin_for_data":5,"gpio_pin_for_clk":6})"); });
    threads.emplace_back([this, &others] { others[1] = raw("/led-strip/add", R"({"led_count":6,"gpio_pin_for_data":7,"gpio_pin_for_clk":8})"); });
    // Two requests change one colour each. If both read the settings first and then wrote them
    // back whole, one of the colours would be lost.
    threads.emplace_back([this, &others] { others[2] = raw("/led/config", R"({"color_init":"#010203"})"); });
    threads.emplace_back([this, &others] { others[3] = raw("/led/config", R"({"color_charging":"#040506"})"); });
    for (std::thread& t : threads) t.join();

    // Every zone add must report a position of its own; two adds given the same one would make the
    // set smaller than the number of replies.
    std::set<size_t> positions;
    for (const Reply& r : zoneReplies) {
        ASSERT_EQ(r.json()["success"], true) << r.body;
        positions.insert(r.json()["internal_id"].get<size_t>());
    }
    for (const Reply& r : others) EXPECT_EQ(r.json()["success"], true) << r.body;
    EXPECT_EQ(positions.size(), zoneReplies.size());
    EXPECT_EQ(zoneCount(), zonesBefore + zoneReplies.size());
    const kesl::LEDStripConfigGet config = LEDStripManager::instance()->get();
    ASSERT_EQ(config.strips.size(), 3u);
    // Which strip add came first is not fixed, so the sum is checked instead: 5 + 6 = 11.
    EXPECT_EQ(config.strips[1].led_count.value() + config.strips[2].led_count.value(), 11u);
    const json shown = authGet("/led/config").json();
    EXPECT_EQ(shown["color_init"], "#010203");
    EXPECT_EQ(shown["color_charging"], "#040506");
}

// A TCP listener on 127.0.0.1 that accepts one connection and says nothing.
class SilentListener {
public:
    // The address is zeroed, so the port is 0 and the system picks a free one at bind. getsockname
    // then reads back which it was; that is why it has to come after bind.
    SilentListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(m_fd, 1), 0);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    // Closes the listening socket only. A connection returned by accept() belongs to the caller.
    ~SilentListener() { ::close(m_fd); }
    int port() const { return m_port; }
    // Waits up to 30 s for the connection; its descriptor, -1 when none came.
    int accept() {
        // The wait is bounded, so a fetch that does not arrive fails the test instead of hanging
        // it. A timeout and an error in poll both end in -1.
        pollfd waiting{m_fd, POLLIN, 0};
        if (::poll(&waiting, 1, 30000) != 1) return -1;
        // The leading :: selects the system call; without it the name would mean this method.
        return ::accept(m_fd, nullptr, nullptr);
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST_F(LedChangesTest, SunsetFetchAnswersWithStatus200UnderTheFetchLock) {
    testdir::ScratchDir dbDir;
    // The database is opened for this test alone and closed at its end, before dbDir goes out of
    // scope.
    ASSERT_EQ(dbtest::openAt(dbDir / "kesl.db"), zyl::ErrorE::Ok);
    // Builds the night mode section with the service's address pointing at this machine, so the
    // fetch stays local.
    const auto night = [](bool enabled, bool autoSunset, int port) {
        return json{{"night_mode",
                     {{"enabled", enabled},
                      {"auto_sunset", autoSunset},
                      {"sunset_service", {{"host", "127.0.0.1"}, {"port", port}, {"ca_file", ""}}}}}};
    };
    // Auto sunset is on and night mode off, so the reply shows that night mode is asked for by
    // itself. The next load swaps the two.
    loadLed(json::array({strip(30, 22, 27)}), fiveZones(), night(false, true, 1));
    EXPECT_EQ(raw("/sunset/fetch", "").body,
              R"x({"message":"Night mode not enabled (enable night_mode.enabled first)","success":false})x");
    loadLed(json::array({strip(30, 22, 27)}), fiveZones(), night(true, false, 1));
    // The body is not valid JSON and the answer is still about the settings, so it is not parsed.
    EXPECT_EQ(raw("/sunset/fetch", "{not read").body,
              R"x({"message":"Auto sunset not enabled (enable night_mode.auto_sunset)","success":false})x");

    // The fetch reaches a service that accepts and hangs up: the fetch lock is held meanwhile.
    SilentListener service;
    loadLed(json::array({strip(30, 22, 27)}), fiveZones(), night(true, true, service.port()));
    Reply failed;
    // The request needs a thread of its own: it gets its answer only once the service side, played
    // by this thread, has hung up. `failed` is written there and read after the join.
    std::thread request([this, &failed] { failed = raw("/sunset/fetch", ""); });
    // Once a connection has arrived, the fetch is under way, and it stays so as long as the
    // connection is left open.
    const int connection = service.accept();
    // An EXPECT and not an ASSERT: returning here would destroy a thread that has not been joined,
    // which ends the whole process.
    EXPECT_GE(connection, 0) << "the fetch never reached the service";
    kesl::SunsetScheduler& scheduler = kesl::SunsetScheduler::instance();
    // Tried while the connection is still open. Failing to get the lock is the wanted result, as
    // it shows that the request holds it.
    const bool free = scheduler.fetchMutex.tryLock();
    // If the lock was free after all, it is given back at once, so that only the check fails and
    // nothing later waits for it.
    if (free) scheduler.fetchMutex.unlock();
    EXPECT_FALSE(free);
    // Hanging up without an answer is what makes the fetch fail. It has to come before the join,
    // which otherwise waits for a fetch that is still waiting for the service.
    if (connection >= 0) ::close(connection);
    request.join();
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body, R"({"error":"Failed to fetch sunset times","success":false})");
    dbtest::closeDatabase();
}

}  // namespace
