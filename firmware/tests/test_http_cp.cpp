// Charge-point endpoints against the real server on 127.0.0.1: the frame's replies, creation
// with its connector, save and factory failures, updates by level with what reaches
// config.json, removal, authorisation of simulated charge points, configuration by level and
// the current limiter. config.json and the database live in a scratch folder.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "db_test_support.h"
#include "http_test_support.h"
#include "kesl/config/config_manager.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/manufacturer/didodoza/didodoza_factory.h"
#include "kesl/cp/manufacturer/vector/vector_vsecc_factory.h"
#include "kesl/cp/simulator/simulator_factory.h"
#include "kesl/cp/simulator/simulator_manager.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/http/endpoint_frame.h"
#include "kesl/http/field_rows.h"
#include "kesl/http/kesl_http_service.h"
#include "kesl/kesl_rs485_service.h"
#include "support/cp_http_station.h"
#include "support/didodoza_board.h"
#include "support/golden_table.h"
#include "support/log_lines.h"
#include "support/pty_pair.h"
#include "zyl/singleton.h"

namespace {

using cphttp::station;
using httptest::Reply;
using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using nlohmann::json;
using testsupport::GoldenRow;

// Counts under the registry's own lock, since the server's threads create and release ids
// meanwhile. The tests compare the count before and after a refused request, which shows a leaked
// id without assuming how many were in use.
size_t idsInUse() {
    zyl::LockGuard<zyl::Mutex> lock(InternalId::registryMutex());
    return InternalId::registry().size();
}

// Takes the same lock as idsInUse. The removal test uses it to see that the id of a removed charge
// point has been released and not only its record.
bool idInUse(uint32_t id) {
    zyl::LockGuard<zyl::Mutex> lock(InternalId::registryMutex());
    return InternalId::registry().count(InternalId(id)) != 0;
}

// A value that is not a string gives false instead of throwing. The search from position 0 can
// match only at the start, so "[json.exception.parse_error" fits a parser message whatever number,
// position and detail follow.
bool startsWith(const json& value, const std::string& prefix) {
    return value.is_string() && value.get<std::string>().rfind(prefix, 0) == 0;
}

// Source file and function of each log line.
struct Locations : spdlog::sinks::base_sink<std::mutex> {
    // A second lock beside the one the base sink holds while it writes: first() is called from the
    // test's thread and does not take the base's lock, so the list needs its own.
    std::mutex linesMutex;
    std::vector<std::pair<std::string, std::string>> lines;  // text, "file function"

    std::string first(const std::string& part) {
        std::lock_guard<std::mutex> lock(linesMutex);
        for (const auto& line : lines) {
            if (line.first.find(part) != std::string::npos) return line.second;
        }
        return "<none>";
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard<std::mutex> lock(linesMutex);
        // The payload is a view that is valid only during this call, so it is copied. File and
        // function are null for a line logged without a source location and then become empty
        // texts, since building a string from null is undefined.
        lines.emplace_back(std::string(msg.payload.data(), msg.payload.size()),
                           std::string(msg.source.filename ? msg.source.filename : "") + " " +
                               (msg.source.funcname ? msg.source.funcname : ""));
    }
    void flush_() override {}
};

// The tests look at a charge point from three sides: the reply, the running configuration through
// running(), and the saved record through storedEntry(). An update may reach one and not the
// other, so each is checked on its own.
class CpEndpoints : public cphttp::CpHttpTest {
protected:
    // A new charge point from `body`; its id.
    uint32_t add(const json& body) {
        // The status is tested with EXPECT because ASSERT cannot be used in a function that
        // returns a value. After a failure the id is 0 if the reply has none, and the test goes on
        // with it.
        const Reply reply = post("/cp/add", body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json().value("internal_id", 0u);
    }
    uint32_t addSimulator(json body = json::object()) {
        // Set last, so it replaces a manufacturer in the given body. The body is taken by value
        // and the caller's object stays as it was.
        body["manufacturer"] = "simulator";
        return add(body);
    }

    // Reads what the manager holds in memory, not config.json, and at developer level, so that the
    // higher fields are there too. If the id is unknown, the expectation fails and a default
    // configuration is returned.
    static kesl::cp::general::DeveloperConfig running(uint32_t id) {
        kesl::cp::general::DeveloperConfig config;
        EXPECT_EQ(GeneralCPManager::instance().developerGetConfig(InternalId(id), config), zyl::ErrorE::Ok);
        return config;
    }
    json status(uint32_t id) { return post("/user/cp/status", {{"internal_id", id}}).json(); }
};

// ---- frame ----

TEST_F(CpEndpoints, FrameAnswersInEachHandlersStyle) {
    testsupport::LogLines log;
    auto locations = std::make_shared<Locations>();
    // Added before the rows run, so that it sees the lines they cause. LogLines answers whether a
    // text was logged, and this sink answers where from.
    logging::addSink(locations);
    const auto prefix = [](const char* key, const std::string& text) {
        return [key, text](const json& r) { EXPECT_TRUE(startsWith(r[key], text)) << r; };
    };
    // For handlers that answer with success, status and error together. The exception text is
    // compared only by its start, because the rest depends on the position and the value in the
    // body.
    const auto actionError = [](const std::string& text) {
        return [text](const json& r) {
            EXPECT_EQ(r["success"], false);
            EXPECT_EQ(r["status"], "general_error");
            EXPECT_TRUE(startsWith(r["error"], text)) << r;
        };
    };
    // The short style, a status and nothing else, is used by the read and configuration endpoints.
    // The add, authorize, update and remove endpoints answer with success and a readable error as
    // well.
    const std::string invalid = R"({"status":"invalid_arguments"})";
    // The same mistake is answered differently by different handlers, and the table holds each to
    // its own way. An id sent as text is a 500 with a type error for authorize but a 400 for
    // update and info. 12.0 is refused as a fraction, while 0 and -1 pass as whole numbers and are
    // then simply not found. An unknown id is 404 on the general paths and 500 for the user's set.
    const std::vector<GoldenRow> rows = {
        {"add: body not JSON", "/cp/add", "{nope", 500, "", actionError("[json.exception.parse_error")},
        {"add: empty body", "/cp/add", "", 500, "", actionError("[json.exception.parse_error")},
        {"add: trailing comma", "/cp/add", R"({"a":1,})", 500, "", actionError("[json.exception.parse_error")},
        {"add: manufacturer not a text", "/cp/add", R"({"manufacturer":5})", 500, "", actionError("[json.exception.type_error")},
        {"add: no factory", "/cp/add", R"({"manufacturer":"acme"})", 400,
         R"({"error":"No factory found for this configuration. Check manufacturer/current_flow fields.","status":"resource_not_found","success":false})"},
        {"info: body not JSON", "/user/cp/info", "{", 500, R"({"status":"general_error"})"},
        {"list: empty", "/cp/list", "", 200, "[]", nullptr, "GET"},
        {"list: second path", "/general/cp/list", "", 200, "[]", nullptr, "GET"},
        {"authorize: id as text", "/cp/authorize", R"({"internal_id":"5"})", 500, "", actionError("[json.exception.type_error")},
        {"authorize: id as boolean", "/cp/authorize", R"({"internal_id":true})", 500, "", actionError("[json.exception.type_error")},
        {"authorize: no id", "/cp/authorize", "{}", 400,
         R"({"error":"Missing internal_id","status":"invalid_arguments","success":false})"},
        {"deauthorize: neither key", "/cp/deauthorize", R"({"x":1})", 400,
         R"({"error":"Missing internal_id or token","status":"invalid_arguments","success":false})"},
        {"deauthorize: unknown token echoed", "/cp/deauthorize", R"({"token":"nobody"})", 500,
         R"({"error":"Failed to deauthorize charging point","status":"resource_not_found","success":false,"token":"nobody"})"},
        {"user info: id as text", "/user/cp/info", R"({"internal_id":"12345"})", 400, invalid},
        {"general info: null id", "/general/cp/info", R"({"internal_id":null})", 400, invalid},
        {"general status: fraction", "/general/cp/status", R"({"internal_id":12.0})", 400, invalid},
        {"general status: unknown id", "/general/cp/status", R"({"internal_id":0})", 404, R"({"status":"resource_not_found"})"},
        {"user set: unknown id", "/user/cp/config/set", R"({"internal_id":7,"priority":1})", 500, R"({"status":"resource_not_found"})"},
        {"developer set: unknown id", "/general/developer/cp/config/set", R"({"internal_id":7,"port":1})", 404, R"({"status":"resource_not_found"})"},
        {"service read: unknown id", "/general/service/cp/config", R"({"internal_id":-1})", 404, R"({"status":"resource_not_found"})"},
        {"update: id as text", "/cp/update", R"({"internal_id":"123"})", 400,
         R"({"error":"Invalid internal_id format","status":"invalid_arguments","success":false})"},
        {"update: no id", "/cp/update", R"({"name":"x"})", 400,
         R"({"error":"Missing internal_id","status":"invalid_arguments","success":false})"},
        {"update: wrong kind before the factory", "/cp/update", R"({"internal_id":5,"name":3})", 400,
         R"({"error":"Invalid value for name","status":"invalid_arguments","success":false})"},
        {"update: unknown charge point", "/cp/update", R"({"internal_id":5,"manufacturer":"vector"})", 500,
         R"({"error":"Failed to update charging point","status":"resource_not_found","success":false})"},
        {"remove: unknown charge point", "/cp/remove", R"({"internal_id":99})", 500,
         R"({"error":"Failed to remove charging point","status":"resource_not_found","success":false})"},
        {"remove: force not a boolean", "/cp/remove", R"({"internal_id":99,"force":"yes"})", 500, "",
         prefix("error", "[json.exception.type_error")},
        {"limiter with no charge point", "/device/current-limiter/status", "", 200, "", [](const json& r) {
             // With no charge point the keys are still present, as an empty list and zeros, so a
             // client need not test for them.
             EXPECT_EQ(r["consumers"], json::array());
             EXPECT_EQ(r["total_consumers"], 0);
             EXPECT_EQ(r["active_consumers"], 0);
             EXPECT_EQ(r["connector_max_power"], 0);
             EXPECT_EQ(r["total_requested_power"], 0.0);
         }, "GET"},
    };
    // Two rows show the order of checks in an update: id 5 does not exist, yet a name that is a
    // number is answered with 400 for the name, so kinds are tested before the charge point is
    // looked up.
    testsupport::runGolden(client(), rows);

    // Logged checks name the source file of the service and the handler.
    EXPECT_TRUE(log.contains("Missing or null internal_id"));
    EXPECT_TRUE(log.contains("Invalid internal_id format"));
    // The sink above joins file and function with a space. The function must be the handler
    // itself: a check logged from a shared helper under the helper's own name would not tell which
    // endpoint was called.
    EXPECT_EQ(locations->first("Invalid internal_id format"), "src/kesl_http_service handleGeneralCPStatusGet");
    // The sink would otherwise stay registered with the process's logging and go on collecting
    // lines from the tests that follow.
    logging::removeSink(locations);
}

TEST(EndpointLevels, LoopbackCallersHoldEveryLevelOthersUser) {
    httplib::Request req;
    struct Case {
        const char* address;
        kesl::http::AccessLevel level;
    };
    // The request is built by hand with nothing but the remote address, so the level is shown to
    // follow from that alone. The loopback addresses of IPv4 and IPv6 count alike.
    for (const Case& c : {Case{"127.0.0.1", kesl::http::AccessLevel::Developer},
                          Case{"::1", kesl::http::AccessLevel::Developer},
                          Case{"10.0.0.7", kesl::http::AccessLevel::User}}) {
        req.remote_addr = c.address;
        EXPECT_EQ(kesl::http::callerLevel(req), c.level) << c.address;
    }
}

TEST(FieldRows, MisfitsAndMergeByLevel) {
    namespace f = kesl::http::fields;
    using kesl::http::AccessLevel;
    // A row holds the key, the accepted kinds as a bit mask, where the value goes, how it is
    // taken, the lowest level that may set it, and a default. The "limit" row is the only one that
    // is applied and not recorded, so its kind is checked but it never shows up in a merged
    // record.
    const f::FieldTable table = {
        {"name", f::kString, f::Target::Record, f::Rule::Copy, AccessLevel::User, nullptr},
        {"limit", f::kUnsigned, f::Target::Applied, f::Rule::Copy, AccessLevel::User, nullptr},
        {"zone", f::kUnsigned | f::kNull, f::Target::Record, f::Rule::Copy, AccessLevel::Service, nullptr},
        {"address", f::kString, f::Target::Record, f::Rule::Copy, AccessLevel::Developer, nullptr},
    };
    struct Case {
        json body;
        const char* misfit;
    };
    // An unsigned field refuses a negative number, a fraction and a boolean. Null fits "zone"
    // because its mask has kNull. A key without a row is not a misfit, and neither is a row whose
    // key is absent. Where two values misfit, "name" is reported, which stands before "zone" in
    // the table.
    for (const Case& c : {Case{{{"name", "a"}, {"limit", 5}, {"zone", nullptr}}, nullptr},
                          Case{{{"limit", -5}}, "limit"},
                          Case{{{"limit", 5.5}}, "limit"},
                          Case{{{"limit", true}}, "limit"},
                          Case{{{"zone", "2"}, {"name", 1}}, "name"},
                          Case{{{"other", 1}}, nullptr}}) {
        const f::FieldRow* row = f::firstMisfit(table, c.body);
        // Both sides are turned into text, with "-" for no misfit, so that null never reaches a
        // string comparison.
        EXPECT_EQ(row == nullptr ? std::string("-") : row->key, c.misfit == nullptr ? "-" : c.misfit) << c.body;
    }
    // One body merged at three levels: each level keeps what the one below may set and adds its
    // own, first the name, then the zone, then the address. "limit" is left out throughout because
    // it is not a record field, and "other" because it has no row.
    const json body = {{"name", "a"}, {"limit", 5}, {"zone", 2}, {"address", "x"}, {"other", 1}};
    EXPECT_EQ(f::mergeSet(table, body, AccessLevel::User), json({{"name", "a"}}));
    EXPECT_EQ(f::mergeSet(table, body, AccessLevel::Service), json({{"name", "a"}, {"zone", 2}}));
    EXPECT_EQ(f::mergeSet(table, body, AccessLevel::Developer), json({{"address", "x"}, {"name", "a"}, {"zone", 2}}));

    // Three rules with their defaults. A number must fit 32 unsigned bits, a text falls back to
    // its default when it is of another kind, and a boolean of another kind is an error.
    const f::FieldTable build = {
        {"n", f::kNumber, f::Target::Record, f::Rule::Number, AccessLevel::User, 7},
        {"t", f::kString, f::Target::Record, f::Rule::TextOr, AccessLevel::User, "dflt"},
        {"b", f::kBool, f::Target::Record, f::Rule::Boolean, AccessLevel::User, true},
    };
    json record;
    EXPECT_THROW(f::buildRecord(build, {{"n", -1}, {"t", 3}}, record), kesl::http::InvalidArguments);
    // 4294967296 is 2^32, one above the largest 32-bit value, and is refused; 4294967295 below is
    // accepted. Were it cut to 32 bits, it would be stored as 0.
    EXPECT_THROW(f::buildRecord(build, {{"n", 4294967296u}}, record), kesl::http::InvalidArguments);
    // Both calls threw, and the output is still null: a failed build hands over nothing.
    EXPECT_TRUE(record.is_null());
    f::buildRecord(build, {{"n", 4294967295u}, {"t", 3}}, record);
    EXPECT_EQ(record, json({{"n", 4294967295u}, {"t", "dflt"}, {"b", true}}));
    // The valid n comes before the bad b in the table, so a build that wrote straight into the
    // output would leave n = 2 behind. The output must change only once every row has passed.
    json untouched = {{"keep", 1}};
    EXPECT_THROW(f::buildRecord(build, {{"n", 2}, {"b", "no"}}, untouched), json::type_error);
    EXPECT_EQ(untouched, json({{"keep", 1}}));
}

// ---- creation ----

TEST_F(CpEndpoints, AddStoresTheRecordOfItsVendorAndNeverShowsThePassword) {
    testsupport::LogLines log;
    // The vendor is sent with a capital letter but is answered and stored in small letters, so
    // matching does not depend on how a client writes it.
    const Reply simulated = post("/cp/add", {{"manufacturer", "Simulator"}, {"name", "S1"}, {"model", "M"}});
    ASSERT_EQ(simulated.status, 200) << simulated.body;
    const json sim = simulated.json();
    EXPECT_EQ(sim["vendor"], "simulator");
    EXPECT_EQ(sim["instant_activation"], true);
    EXPECT_EQ(sim["message"], "Charging point added and activated successfully.");
    const uint32_t simId = sim["internal_id"];
    EXPECT_EQ(storedEntry(simId).value("manufacturer", ""), "simulator");
    EXPECT_EQ(storedEntry(simId).value("name", ""), "S1");
    EXPECT_EQ(storedEntry(simId).value("model", ""), "M");

    const json vectorBody = {{"manufacturer", "vector"}, {"ip_address", "127.0.0.1"},
                             {"port", 8502},           {"username", "op"},     {"password", "s3cret-word"},
                             {"mqtt_config", {{"topic", "t"}}}, {"connector_id", 0}};
    const Reply vector = post("/cp/add", vectorBody);
    ASSERT_EQ(vector.status, 200) << vector.body;
    // Searching for a part of the password also catches a reply that shows it shortened. The last
    // loop does the same for the log lines of the whole test, which covers both creations.
    EXPECT_EQ(vector.body.find("s3cret"), std::string::npos);
    const uint32_t vectorId = vector.json()["internal_id"];
    const json entry = storedEntry(vectorId);
    // The driver's keys are kept for the next start.
    for (const char* key : {"ip_address", "port", "username", "password", "mqtt_config"}) {
        EXPECT_EQ(entry[key], vectorBody[key]) << key;
    }
    EXPECT_EQ(entry["manufacturer"], "vector");
    // Neither key was in the request: a new charge point is stored as enabled and with priority 0.
    EXPECT_EQ(entry["enable"], true);
    EXPECT_EQ(entry["priority"], 0);
    // The list names both, ascending by id.
    const json list = request("GET", "/cp/list", "").json();
    // ASSERT and not EXPECT, because the next line reads both elements. The order by id is what
    // connector numbers follow, as the conflict test further down relies on.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_LT(list[0]["internal_id"].get<uint32_t>(), list[1]["internal_id"].get<uint32_t>());
    EXPECT_EQ(request("GET", "/general/cp/list", "").body, request("GET", "/cp/list", "").body);
    for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
}

TEST_F(CpEndpoints, AddRefusesATakenConnectorAndSkipsTheTestForOtherValues) {
    const uint32_t first = addSimulator();
    // The first charge point was created without a connector number and still holds 1, so asking
    // for 1 is a conflict. The error names the holder by its id.
    const Reply taken = post("/cp/add", {{"manufacturer", "simulator"}, {"connector_id", 1}});
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(taken.json(), json({{"success", false},
                                  {"error", "connector_id 1 is already used by CP " + std::to_string(first)},
                                  {"status", "invalid_arguments"}}));
    EXPECT_EQ(GeneralCPManager::instance().getIds().size(), 1u);
    // None of the four counts as a connector number, not even the text "1", so the conflict test
    // is skipped and each request creates a charge point although connector 1 is in use.
    for (const json& value : {json(0), json(-1), json(1.5), json("1")}) {
        const Reply reply = post("/cp/add", {{"manufacturer", "simulator"}, {"connector_id", value}});
        EXPECT_EQ(reply.status, 200) << value << reply.body;
    }
}

TEST_F(CpEndpoints, SeventeenthSimulatorLeavesNoRecordAndNoId) {
    for (int i = 0; i < 16; ++i) addSimulator();
    // Taken with sixteen simulators in place, the most that are accepted. An id given out for the
    // seventeenth and not released on refusal would make the later count one higher.
    const size_t idsBefore = idsInUse();
    const Reply refused = post("/cp/add", {{"manufacturer", "simulator"}});
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.json(), json({{"success", false},
                                    {"error", "Maximum simulator CP count reached"},
                                    {"status", "resource_limit_reached"}}));
    EXPECT_EQ(idsInUse(), idsBefore);
    // The file is what the next start reads and the section is what the next save writes. A record
    // left in either would bring back a charge point that was never created.
    const json doc = json::parse(testdir::readFile(station().configFile));
    EXPECT_EQ(doc["charging_points"].size(), 16u);
    EXPECT_EQ(kesl::ConfigManager::instance().getSection("charging_points").size(), 16u);
}

TEST_F(CpEndpoints, FailedSaveLeavesNoRecordNoChargePointAndNoId) {
    const uint32_t first = addSimulator({{"led_zone_index", 3}});
    const size_t idsBefore = idsInUse();
    // The folder is moved aside and a plain file takes its name, so every path below it fails to
    // open. The folder keeps its contents and can be put back unchanged.
    const std::filesystem::path away = station().configDir.string() + ".away";
    std::filesystem::rename(station().configDir, away);
    testdir::writeFile(station().configDir, "not a folder");  // root ignores permissions, not this
    const Reply reply = post("/cp/add", {{"manufacturer", "simulator"}, {"led_zone_index", 3}});
    // Put back before anything is checked, so the folder is whole again whatever the checks find.
    // The file has to go first, because a directory cannot be renamed onto a file.
    std::filesystem::remove(station().configDir);
    std::filesystem::rename(away, station().configDir);

    EXPECT_EQ(reply.status, 500);
    const json r = reply.json();
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], "Failed to save config");
    // The exact status depends on how the save failed, so the test asks only for a text other than
    // "ok".
    EXPECT_TRUE(r["status"].is_string());
    EXPECT_NE(r["status"], "ok");
    // A failed save has to be undone in each place the new charge point had reached: the manager,
    // the id registry and the configuration in memory. Otherwise the next successful save would
    // write the refused record after all.
    EXPECT_EQ(GeneralCPManager::instance().getIds().size(), 1u);
    EXPECT_EQ(idsInUse(), idsBefore);
    EXPECT_EQ(kesl::ConfigManager::instance().getSection("charging_points").size(), 1u);
    // The zone stays with its owner.
    EXPECT_EQ(running(first).led_zone_index.value(), zyl::Optional<uint32_t>(3u));

    // Once a charge point is created, it takes the zone from the others.
    const uint32_t second = addSimulator({{"led_zone_index", 3}});
    // A zone belongs to one charge point at a time. The contrast with the failed request above is
    // the point: the zone is taken from its owner only when the new charge point really exists.
    EXPECT_FALSE(running(first).led_zone_index.value().hasValue());
    EXPECT_EQ(running(second).led_zone_index.value(), zyl::Optional<uint32_t>(3u));
}

TEST_F(CpEndpoints, ConcurrentAddsOfOneConnectorLetOneWin) {
    // Takes connector 1, so that the two threads compete for 2, which is free at the start of each
    // round.
    addSimulator();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::vector<int> statuses(2, 0);
        std::vector<uint32_t> ids(2, 0);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            // Both threads spin until the other is there, so the two requests overlap as far as
            // possible. i is captured by value and each thread writes only its own slot, so the
            // results need no lock; they are read after the joins.
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                const Reply reply = post("/cp/add", {{"manufacturer", "simulator"}, {"connector_id", 2}});
                statuses[i] = reply.status;
                ids[i] = reply.json().value("internal_id", 0u);
            });
        }
        for (std::thread& t : threads) t.join();
        // Either thread may win, so the statuses are sorted before they are compared. Two times
        // 200 would mean that the test for a free connector and the reservation are not one step.
        std::sort(statuses.begin(), statuses.end());
        EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
        // The loser's reply has no id and left 0. Removing the winner frees connector 2, without
        // which the next round would end in two conflicts.
        for (uint32_t id : ids) {
            if (id != 0) {
                EXPECT_EQ(post("/cp/remove", {{"internal_id", id}}).status, 200);
            }
        }
        EXPECT_EQ(GeneralCPManager::instance().getIds().size(), 1u);
    }
}

// ---- update and removal ----

TEST_F(CpEndpoints, UpdateChangesWhatTheLevelAllowsOnTheChargePointAndInConfig) {
    const uint32_t id = add({{"manufacturer", "vector"}, {"ip_address", "127.0.0.1"}, {"password", "old"}});
    // The default maximum is read and not written out as a number, so the cases that must change
    // nothing are compared with whatever the charge point began with.
    const uint32_t maxBefore = running(id).charging_power_max.value();
    struct Case {
        const char* privilege;  // null: none sent
        json change;
        bool runs;    // the running charge point takes it (for the keys it applies)
        bool stored;  // config.json holds it
    };
    // Order matters for the maximum: the two refused attempts come before the accepted one, so
    // "unchanged" still means the first value. "Developer" with a capital is not recognised and
    // counts as no privilege. Some keys are stored without reaching the running charge point, such
    // as the outlet type, and the address and password at developer level.
    const Case cases[] = {
        {nullptr, {{"name", "N1"}}, true, true},
        {nullptr, {{"outlet_type", "cable"}}, false, true},
        {nullptr, {{"charging_power_max", 11000}}, false, false},
        {"Developer", {{"charging_power_max", 11000}}, false, false},
        {"service", {{"charging_power_max", 11000}}, true, true},
        {nullptr, {{"ip_address", "10.9.9.9"}}, false, false},
        {"service", {{"password", "new"}}, false, false},
        {"developer", {{"ip_address", "10.9.9.9"}}, false, true},
        {"developer", {{"password", "new"}}, false, true},
        {nullptr, {{"current_flow", "ac"}}, false, false},
        {nullptr, {{"not_a_record_key", 1}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change.dump() + (c.privilege ? c.privilege : ""));
        // Taken anew for each case, because an earlier one may already have stored the same key.
        const json before = storedEntry(id);
        json body = c.change;
        body["internal_id"] = id;
        if (c.privilege != nullptr) body["privilege"] = c.privilege;
        const Reply reply = post("/cp/update", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        // The reply is the same success whether or not the level allowed the change; a key that is
        // not allowed is left out without a word. Only the stored record and the running
        // configuration tell the cases apart.
        EXPECT_EQ(reply.json(), json({{"success", true},
                                      {"message", "Charging point updated successfully."},
                                      {"internal_id", id}}));
        const json after = storedEntry(id);
        const std::string key = c.change.begin().key();
        if (c.stored) {
            EXPECT_EQ(after[key], c.change[key]);
        } else {
            // value() with a null default treats an absent key as null on both sides, so this also
            // holds for keys that must never be added, such as not_a_record_key.
            EXPECT_EQ(after.value(key, json()), before.value(key, json()));
        }
        EXPECT_FALSE(after.contains("privilege"));
        if (key == "name" && c.runs) {
            EXPECT_EQ(running(id).name.value(), "N1");
        }
        if (key == "charging_power_max") {
            EXPECT_EQ(running(id).charging_power_max.value(), c.runs ? 11000u : maxBefore);
        }
    }
    EXPECT_EQ(storedEntry(id)["internal_id"], id);
    EXPECT_EQ(storedEntry(id)["manufacturer"], "vector");
    // A fresh manager reading this configuration takes the merged keys.
    kesl::ConfigManager::instance().setSection("charging_points", json::parse(testdir::readFile(station().configFile))["charging_points"]);
    // A manager of its own, not the process's instance, so nothing can come from the running
    // state. The section was just replaced by what the file holds. The id is registered before the
    // load, with no driver behind it. The outlet type and the address, which the running charge
    // point did not take, arrive here.
    GeneralCPManager fresh;
    ASSERT_EQ(fresh.registerCP(InternalId(id), kesl::cp::common::CurrentFlowE::dc, nullptr), zyl::ErrorE::Ok);
    ASSERT_EQ(fresh.configLoad(), zyl::ErrorE::Ok);
    kesl::cp::general::DeveloperConfig reloaded;
    ASSERT_EQ(fresh.developerGetConfig(InternalId(id), reloaded), zyl::ErrorE::Ok);
    EXPECT_EQ(reloaded.name.value(), "N1");
    EXPECT_EQ(reloaded.outlet_type.value(), "cable");
    EXPECT_EQ(reloaded.charging_power_max.value(), 11000u);
    EXPECT_EQ(reloaded.ip_address.value(), "10.9.9.9");

    // A key of the wrong kind changes nothing anywhere.
    const json before = storedEntry(id);
    // The name alone would have been accepted. It is refused along with the bad priority, so all
    // kinds are checked before the first value is applied.
    EXPECT_EQ(post("/cp/update", {{"internal_id", id}, {"priority", "high"}, {"name", "N2"}}).status, 400);
    EXPECT_EQ(storedEntry(id), before);
    EXPECT_EQ(running(id).name.value(), "N1");
}

TEST_F(CpEndpoints, ConnectorConflictsAndRemovals) {
    const uint32_t a = addSimulator();
    const uint32_t b = addSimulator();
    // Sorted because the test needs to know who holds connector 1, which is the lower id and not
    // necessarily the one created first.
    const uint32_t first = std::min(a, b);
    const uint32_t second = std::max(a, b);
    // Connector numbers follow ascending ids: the first holds 1.
    EXPECT_EQ(post("/cp/update", {{"internal_id", first}, {"connector_id", 1}}).status, 200);
    // The line before set connector 1 on its own holder and was accepted, so a charge point is not
    // in conflict with itself. The same number asked for by the other one is.
    const Reply conflict = post("/cp/update", {{"internal_id", second}, {"connector_id", 1}});
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.json()["error"], "connector_id 1 is already used by CP " + std::to_string(first));
    // The developer's set endpoint finds the same conflict with the same text, but in the short
    // reply style without success.
    const Reply developer = post("/general/developer/cp/config/set", {{"internal_id", second}, {"connector_id", 1}});
    EXPECT_EQ(developer.status, 409);
    EXPECT_EQ(developer.json(), json({{"status", "invalid_arguments"},
                                      {"error", "connector_id 1 is already used by CP " + std::to_string(first)}}));

    // The first row names a vendor the charge point does not belong to. It must be left in place,
    // since the second row removes it and expects success; the third shows that a removal happens
    // once.
    const std::vector<GoldenRow> rows = {
        {"remove with another vendor named", "/cp/remove",
         json{{"internal_id", first}, {"manufacturer", "vector"}}.dump(), 500,
         R"({"error":"Failed to remove charging point","status":"resource_not_found","success":false})"},
        {"remove", "/cp/remove", json{{"internal_id", first}}.dump(), 200,
         json{{"success", true}, {"message", "Charging point removed successfully."}, {"internal_id", first}}.dump()},
        {"remove again", "/cp/remove", json{{"internal_id", first}}.dump(), 500,
         R"({"error":"Failed to remove charging point","status":"resource_not_found","success":false})"},
    };
    testsupport::runGolden(client(), rows);
    EXPECT_TRUE(storedEntry(first).is_null());
    EXPECT_FALSE(storedEntry(second).is_null());
    EXPECT_FALSE(idInUse(first));
}

// ---- authorisation ----

TEST_F(CpEndpoints, RemoteSessionStoppedByTokenCardSessionById) {
    const uint32_t id = addSimulator();
    kesl::cp::simulator::SimAction connect;
    connect.kind = kesl::cp::simulator::SimActionKindE::ConnectVehicle;
    // The vehicle is plugged in through the simulator's manager, without an endpoint. If this
    // fails, the sessions below would mean nothing, hence ASSERT.
    ASSERT_TRUE(kesl::cp::simulator::SimulatorManager::instance().applyAction(InternalId(id), connect));

    const json ok = {{"success", true}, {"message", "Charging point authorized successfully."}, {"internal_id", id}};
    EXPECT_EQ(post("/cp/authorize", {{"internal_id", id}}).json(), ok);
    // No token was sent, so the session gets "api_auth", and that is the token the deauthorisation
    // below uses to find it again. Authorising a second time while it runs is still a success.
    EXPECT_EQ(status(id)["token"], "api_auth");
    EXPECT_EQ(status(id)["authorized_by"], "remote");
    EXPECT_EQ(post("/cp/authorize", {{"internal_id", id}}).status, 200);
    EXPECT_EQ(post("/cp/deauthorize", {{"token", "api_auth"}}).json(),
              json({{"success", true}, {"message", "Charging point deauthorized successfully."}, {"token", "api_auth"}}));
    EXPECT_EQ(status(id)["authorized"], false);

    // The card session is opened on the manager itself, which lets the test name the card as the
    // source. The endpoint above recorded its session as "remote".
    ASSERT_EQ(GeneralCPManager::instance().authorize(InternalId(id), "04A1B2C3", kesl::cp::common::AuthorizedByE::rfid),
              zyl::ErrorE::Ok);
    EXPECT_EQ(status(id)["token"], "04A1B2C3");
    // With both keys in the body the id decides. The token sent belongs to no session, yet the
    // session ends, and the reply echoes the id and not the token.
    const Reply byId = post("/cp/deauthorize", {{"internal_id", id}, {"token", "ignored"}});
    EXPECT_EQ(byId.json(), json({{"success", true},
                                 {"message", "Charging point deauthorized successfully."},
                                 {"internal_id", id}}));
    EXPECT_EQ(status(id)["authorized"], false);
    // No session: still a success.
    EXPECT_EQ(post("/cp/deauthorize", {{"internal_id", id}}).status, 200);
    EXPECT_EQ(post("/cp/authorize", {{"internal_id", 12345}}).json()["status"], "resource_not_found");
}

// ---- configuration by level ----

TEST_F(CpEndpoints, PartialSetsKeepTheOtherStoredKeys) {
    const uint32_t id = addSimulator({{"name", "Bay"}});
    const std::string key = json{{"internal_id", id}}.dump();
    // These endpoints answer a successful set with the JSON value null, so the body is compared as
    // text.
    ASSERT_EQ(post("/general/developer/cp/config/set",
                   {{"internal_id", id}, {"enable", false}, {"price_per_kwh", 0.5}, {"link", "l"}, {"charging_power_max", 11000}})
                  .body,
              "null");
    // Only the priority is sent. A set that started from defaults would turn enable back to true
    // and lose the price and link, so the read that follows checks each of them.
    const Reply user = post("/user/cp/config/set", {{"internal_id", id}, {"priority", 5}});
    EXPECT_EQ(user.status, 200);
    EXPECT_EQ(user.body, "null");
    const json read = post("/user/cp/config", {{"internal_id", id}}).json();
    EXPECT_EQ(read["priority"], 5);
    EXPECT_EQ(read["enable"], false);
    EXPECT_EQ(read["name"], "Bay");
    EXPECT_EQ(read["link"], "l");
    EXPECT_EQ(read["price_per_kwh"], 0.5);
    EXPECT_EQ(read["connector_id"], 0);
    EXPECT_EQ(read["internal_id"], id);
    EXPECT_EQ(post("/user/cp/config/set", {{"internal_id", id}, {"charging_power_limit", 50000}}).status, 200);
    // The limit may not exceed the maximum stored above: 50000 was asked for, 11000 W is kept, and
    // the request still succeeds.
    EXPECT_EQ(running(id).charging_power_limit.value(), 11000u);

    EXPECT_EQ(post("/general/service/cp/config/set", {{"internal_id", id}, {"priority", 6}}).body, "null");
    const kesl::cp::general::DeveloperConfig after = running(id);
    // The manufacturer and the maximum are not part of this service request. Reading at developer
    // level shows that a set from a lower level leaves them as they were.
    EXPECT_EQ(after.manufacturer.value(), "simulator");
    EXPECT_EQ(after.name.value(), "Bay");
    EXPECT_FALSE(after.enable.value());
    EXPECT_EQ(after.priority.value(), 6u);
    EXPECT_EQ(after.charging_power_max.value(), 11000u);
}

TEST_F(CpEndpoints, ReadingRulesAndEffectiveChargingMode) {
    const uint32_t id = addSimulator();
    // The station's phase count decides only the effective mode read at the end. The power figures
    // follow the charge point's own phases: with one phase here, the rows with three still come to
    // 11040 W.
    kesl::CurrentLimitManager::instance().setPhaseCount(1);
    struct Case {
        json body;  // service set
        const char* key;
        json expected;  // service read
    };
    // Rows run in order on one charge point: each starts from what the last one stored.
    const Case cases[] = {
        {{{"charging_current_limit", 16}, {"phase_count", 1}}, "charging_power_limit", 3680},
        {{{"charging_current_limit", 16}, {"phase_count", 0}}, "charging_power_limit", 3680},
        {{{"charging_current_limit", 16}, {"phase_count", 3}}, "charging_power_limit", 11040},
        {{{"charging_power_limit", 7400.5}, {"charging_current_limit", 10}}, "charging_power_limit", 6900},
        {{{"charging_mode", "1f"}, {"phase_count", 3}}, "phase_count", 1},
        {{{"charging_current_max", 16}}, "charging_power_max", 3680},
        {{{"charging_mode", "3_phase"}}, "charging_mode", "3-phase"},
        {{{"charging_current_max", 16}}, "charging_power_max", 11040},
        {{{"led_zone_index", 2}}, "led_zone_index", 2},
        {{{"led_zone_index", 4294967295u}}, "led_zone_index", nullptr},
        {{{"led_zone_index", 5}, {"priority", 1}}, "led_zone_index", 5},
        {{{"led_zone_index", nullptr}}, "led_zone_index", nullptr},
    };
    // Power is current times 230 V times phases: 16 A gives 3680 W on one phase, also when 0 is
    // sent, and 11040 W on three. The 10 A row keeps the three phases from before, so it gives
    // 6900 W and overrides the 7400.5 sent with it. "1f" overrides phase_count 3 in the same body.
    // For the LED zone, 4294967295 and null both read back as no zone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        json body = c.body;
        body["internal_id"] = id;
        ASSERT_EQ(post("/general/service/cp/config/set", body).status, 200);
        EXPECT_EQ(post("/general/service/cp/config", {{"internal_id", id}}).json()[c.key], c.expected);
    }
    const json general = post("/general/user/cp/config", {{"internal_id", id}}).json();
    EXPECT_EQ(general["charging_mode"], "3-phase");
    // The stored mode stays three-phase; the effective one is bounded by the station. Raising the
    // station's phase count below changes the answer without another set, so it is worked out at
    // each read. The count is put back afterwards because the limiter is shared by the process.
    EXPECT_EQ(general["effective_charging_mode"], "1-phase");
    kesl::CurrentLimitManager::instance().setPhaseCount(3);
    EXPECT_EQ(post("/general/user/cp/config", {{"internal_id", id}}).json()["effective_charging_mode"], "3-phase");
    kesl::CurrentLimitManager::instance().setPhaseCount(1);
    // The developer read carries the vendor document's connector.
    EXPECT_EQ(post("/general/developer/cp/config/set", {{"internal_id", id}, {"port", 8080}}).status, 200);
    const json developer = post("/general/developer/cp/config", {{"internal_id", id}}).json();
    EXPECT_EQ(developer["port"], 8080);
    EXPECT_EQ(developer["charging_mode"], "3-phase");
    EXPECT_EQ(developer["phase_count"], 3);
}

// ---- current limiter ----

TEST_F(CpEndpoints, LimiterFiguresInSinglePrecision) {
    // The user limit of 16 A is the smallest of the four, below 25, 32 and 40, so the available
    // power must equal the user's figure exactly.
    kesl::CurrentLimitManager& limiter = kesl::CurrentLimitManager::instance();
    limiter.setMainCBIMax(32.0f);
    limiter.setChrgCBIMax(25.0f);
    limiter.setUserILimit(16.0f);
    limiter.setExternILimit(40.0f);
    limiter.setNominalVoltage(229.7f);
    limiter.setPhaseCount(3);
    const uint32_t id = addSimulator();

    const json r = request("GET", "/device/current-limiter/status", "").json();
    // 229.7 V in single precision is 229.6999969482421875; each product rounds to float.
    const auto f32 = [](double v) { return static_cast<double>(static_cast<float>(v)); };
    const double volts = static_cast<float>(229.7);
    EXPECT_EQ(r["nominal_voltage"].get<double>(), volts);
    // Traced: 229.6999969482421875 * 16 is 3675.199951171875, which a float holds exactly. Times 3
    // is 11025.599853515625, and the nearest float is 11025.599609375. Rounding after each step
    // matters, and so does the order, voltage by current first and then by phases.
    EXPECT_EQ(r["user_limit_power"].get<double>(), f32(f32(volts * 16) * 3));
    EXPECT_EQ(r["available_power"].get<double>(), r["user_limit_power"].get<double>());
    EXPECT_EQ(r["main_cb_max_power"].get<double>(), f32(f32(volts * 32) * 3));
    // In double precision the product would be about 11025.6. This line makes sure that the
    // figures above can tell the two apart.
    EXPECT_NE(r["user_limit_power"].get<double>(), 229.7 * 16 * 3);
    EXPECT_EQ(r["phase_count"], 3);
    EXPECT_EQ(r["main_cb_max"], 32.0);
    EXPECT_EQ(r["external_limit"], 40.0);
    EXPECT_EQ(r["total_consumers"], 1);
    ASSERT_EQ(r["consumers"].size(), 1u);
    EXPECT_EQ(r["consumers"][0]["internal_id"], id);
    EXPECT_EQ(r["consumers"][0]["is_charging"], false);
    EXPECT_EQ(r["connector_max_power"], 22000);
    // Voltage and phase count go back to 230 V and one phase, because other tests compute their
    // expected power from 230 V and the limiter lives as long as the process.
    limiter.setNominalVoltage(230.0f);
    limiter.setPhaseCount(1);
}

// ---- a Didodoza board on RS485 channel 1 ----

kesl::RS485Service& rs485() { return zyl::Singleton<kesl::RS485Service>::instance(); }

// The line and the board are set up once for the suite and not for each test, as the RS485 service
// is a single one for the process. Charge points are still created by each test on top of them.
class CpEndpointsOnBoard : public CpEndpoints {
protected:
    static void SetUpTestSuite() {
        // Each step needs the one before: the board answers on the pseudo-terminal, and the
        // channel opens the path of its near end, which exists only once the pair has started.
        s_pty = new testsupport::PtyPair();
        ASSERT_TRUE(s_pty->start());
        s_board = new testsupport::DidodozaBoard(*s_pty, 1);
        s_board->start();
        kesl::RS485ChannelConfig line;
        line.channelId = 1;
        line.serialPort = s_pty->nearPath();
        line.baudRate = 115200;
        ASSERT_TRUE(rs485().initChannel(line));
        ASSERT_TRUE(rs485().start());
    }
    static void TearDownTestSuite() {
        // Taken down in reverse. The service lets go of the line first, then the board stops, and
        // the pair goes last because the board was built on it.
        rs485().stop();
        s_board->stop();
        delete s_board;
        s_pty->stop();
        delete s_pty;
    }

    // Waits until the charge point's status satisfies `condition`.
    template <typename F>
    static bool waitStatus(uint32_t id, F condition) {
        // Asks the manager again and again for up to 15000 ms. A failed read counts as not yet, so
        // the wait can begin before the charge point has a status to give.
        return testsupport::eventually(
            [&] {
                kesl::cp::general::GeneralStatus status;
                return GeneralCPManager::instance().userGetStatus(InternalId(id), status) == zyl::ErrorE::Ok &&
                       condition(status);
            },
            15000);
    }

    // Static because the suite's setup and teardown run without a fixture object. Plain pointers,
    // created and deleted there by hand.
    static testsupport::PtyPair* s_pty;
    static testsupport::DidodozaBoard* s_board;
};

testsupport::PtyPair* CpEndpointsOnBoard::s_pty = nullptr;
testsupport::DidodozaBoard* CpEndpointsOnBoard::s_board = nullptr;

TEST_F(CpEndpointsOnBoard, DidodozaTakesNoUpdateAndStaysWhileCharging) {
    // All four limits are set because the limiter keeps what an earlier test left, such as a user
    // limit of 16 A.
    kesl::CurrentLimitManager& limiter = kesl::CurrentLimitManager::instance();
    limiter.setMainCBIMax(32.0f);
    limiter.setChrgCBIMax(32.0f);
    limiter.setUserILimit(32.0f);
    limiter.setExternILimit(32.0f);
    const uint32_t id = add({{"manufacturer", "didodoza"}, {"evse_id", 1}, {"id", 7}, {"rs485_channel_id", 1}});
    ASSERT_NE(id, 0u);
    const json entry = storedEntry(id);
    // The request had evse_id 1 and id 7, and the record holds 1: the evse_id is the number that
    // is stored as id.
    EXPECT_EQ(entry["id"], 1);
    EXPECT_EQ(entry["rs485_channel_id"], 1);
    EXPECT_EQ(entry["manufacturer"], "didodoza");

    const Reply update = post("/cp/update", {{"internal_id", id}, {"name", "changed"}});
    EXPECT_EQ(update.status, 500);
    EXPECT_EQ(update.json(), json({{"success", false},
                                   {"error", "Failed to update charging point"},
                                   {"status", "general_error"}}));
    // The running charge point refused the update, so the new name must not be in the saved record
    // either. Otherwise the next start would show a change that was reported as failed.
    EXPECT_EQ(storedEntry(id), entry);

    using kesl::cp::common::ConnectionStateE;
    using kesl::cp::common::VehicleStateE;
    ASSERT_TRUE(waitStatus(id, [](auto& s) { return s.connection_state.value() == ConnectionStateE::online; }));
    // Here 1 plugs the vehicle in, 2 lets it charge once it is authorised, and 0 unplugs it. Each
    // change reaches the charge point only through the exchange on the line, so every step waits
    // for the status before the next one builds on it.
    s_board->setVehicle(1);
    ASSERT_TRUE(waitStatus(id, [](auto& s) { return s.vehicle_state.value() != VehicleStateE::not_connected; }));
    ASSERT_EQ(post("/cp/authorize", {{"internal_id", id}, {"token", "bay-1"}}).status, 200);
    s_board->setVehicle(2);
    ASSERT_TRUE(waitStatus(id, [](auto& s) { return s.charging.value(); }));

    // Charging: refused with and without force, the charge point and its record stay.
    for (bool force : {false, true}) {
        // force makes no difference while charging. Both attempts are checked for the reply here,
        // and for the record and the charge point after the loop.
        const Reply refused = post("/cp/remove", {{"internal_id", id}, {"force", force}});
        EXPECT_EQ(refused.status, 500) << force;
        EXPECT_EQ(refused.json()["error"], "Failed to remove charging point");
        EXPECT_EQ(refused.json()["status"], "general_error");
    }
    EXPECT_TRUE(storedEntry(id).is_object());
    EXPECT_EQ(GeneralCPManager::instance().getIds().size(), 1u);

    // Unplugging ends the charging, and the same request without force then succeeds. This shows
    // that the charging was the reason for the refusals.
    s_board->setVehicle(0);
    ASSERT_TRUE(waitStatus(id, [](auto& s) { return s.vehicle_state.value() == VehicleStateE::not_connected; }));
    EXPECT_EQ(post("/cp/remove", {{"internal_id", id}}).status, 200);
    EXPECT_TRUE(storedEntry(id).is_null());
    EXPECT_TRUE(GeneralCPManager::instance().getIds().empty());
}

}  // namespace
