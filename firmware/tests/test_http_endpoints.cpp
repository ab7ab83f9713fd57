// HTTP endpoints on real parts: device reads, pairing with an injected clock, the SQLite
// history, incidents, support settings, serial ports in a fake /dev tree, protocol reads and
// the protocol apply task with stub services in the real proxy manager, cloud and OCPP status.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "db_test_support.h"
#include "http_test_support.h"
#include "kesl/http/http_service_impl.h"
#include "kesl/incident/incident_reporter.h"
#include "kesl/protocol/protocol_proxy_manager.h"
#include "recording_protocol_service.h"
#include "kesl/service/process_stop.h"
#include "support/log_lines.h"
#include "zyl/fs.h"

namespace {

using httptest::HttpServiceTest;
using httptest::Reply;
using kesl::protocol::ProtocolConnectionStatusE;
using kesl::protocol::ProtocolProxyManager;
using kesl::protocol::ProtocolTypeE;
using nlohmann::json;
using Impl = kesl::http::KESLHTTPService::KESLHTTPServiceImpl;
using prototest::RecordingService;
using prototest::registerStub;

// ---- device reads ----

using DeviceEndpointsTest = HttpServiceTest;

TEST_F(DeviceEndpointsTest, ReadsReflectTheDeviceSnapshot) {
    const json info = get("/device/info").json();
    // No main energy meter is configured yet, so only "boost" is offered and the other two
    // strategies carry the reason they are missing.
    EXPECT_EQ(info["supported_charging_strategies"], json::parse(R"(["boost"])"));
    EXPECT_EQ(info["charging_strategy_support"],
              json::parse(R"({"boost":"supported","eco":"no_energy_meter","normal":"no_energy_meter"})"));
    EXPECT_EQ(info["name"], m_device.deviceGet().config.custom_name.value().c_str());

    // The meter's id alone unlocks "normal" and "eco". The test adds no meter with id 7, and the
    // measurement read below still lists none.
    ASSERT_EQ(m_device.editConfig([](kesl::DeviceConfig& c) {
        c.main_energymeter_internal_id.set(zyl::Optional<kesl::cp::InternalId>(kesl::cp::InternalId(7)));
        c.custom_name.set("Garage");
    }), zyl::ErrorE::Ok);
    const json withMeter = get("/device/info").json();
    EXPECT_EQ(withMeter["supported_charging_strategies"], json::parse(R"(["boost","normal","eco"])"));
    EXPECT_EQ(withMeter["charging_strategy_support"],
              json::parse(R"({"boost":"supported","eco":"supported","normal":"supported"})"));
    EXPECT_EQ(withMeter["name"], "Garage");
    // The vendor lives in the configuration's device section, beside the device's records.
    std::string vendor;
    {
        // The braces end the life of the section handle before the next request, so the edit is
        // over when the handler reads the section. The old value is kept because the configuration
        // is process-wide and later tests would otherwise see "Other works".
        auto device = kesl::ConfigManager::instance().section("device");
        vendor = device->value("vendor", std::string("KESL tech"));
        (*device)["vendor"] = "Other works";
    }
    EXPECT_EQ(get("/device/info").json()["vendor"], "Other works");
    {
        // Puts the vendor back, again in a scope of its own so that the handle is gone before the
        // reads that follow.
        auto device = kesl::ConfigManager::instance().section("device");
        (*device)["vendor"] = vendor;
    }

    // Expected values come from the manager's own serialization, so a new configuration field
    // needs no change here as long as the endpoint passes it on.
    EXPECT_EQ(get("/device/config").json(), m_device.deviceGet().config.serialize());
    EXPECT_EQ(get("/device/group/config").json(), m_device.groupConfig().serialize());
    const json status = get("/device/status").json();
    EXPECT_TRUE(status.contains("status") && status.contains("runtime")) << status;
    EXPECT_EQ(get("/device/measurement").body, R"({"energymeter":[],"evse":[]})");
    // The wire document is read-only: twice the same, but for the running time, which may
    // tick between the two reads.
    const Reply wire = get("/device/cloud-wire-data");
    EXPECT_EQ(wire.status, 200);
    // Works on a copy and drops "runtime_s" from the objects directly under the root. A
    // "runtime_s" at the root or nested deeper would stay and still be compared. Erasing inside a
    // member does not disturb the loop, which walks the root.
    auto withoutRuntime = [](json doc) {
        for (auto& [key, value] : doc.items()) {
            if (value.is_object()) value.erase("runtime_s");
        }
        return doc;
    };
    EXPECT_EQ(withoutRuntime(get("/device/cloud-wire-data").json()), withoutRuntime(wire.json()));
}

// ---- pairing ----

class PairingEndpointsTest : public HttpServiceTest {
protected:
    // Gives the HTTP service under test the manager with the injected clock, so the tests can move
    // pairing time without sleeping.
    kesl::DeviceManager& device() override { return m_clocked; }
    // Declared before the manager because the clock lambda reads it: it is built first and
    // destroyed last. It is atomic so that a service thread can read the time while the test moves
    // it.
    std::atomic<long> m_nowMs{1000000};
    kesl::DeviceManager m_clocked{kesl::DeviceManager::Clocks{{}, [this] { return zyl::time::Millis(m_nowMs.load()); }}};
};

// Walks one manager through a timed-out window and then a stopped one. The steps depend on each
// other, since each status read reflects the clock and the calls before it.
TEST_F(PairingEndpointsTest, WindowOpensCountsDownAndTimesOut) {
    const json fresh = get("/pairing/status").json();
    EXPECT_EQ(fresh, json::parse(
        R"({"last_response":"not_in_progress","pairing_code":"","remaining_time_sec":0,"status":"not_in_progress"})"));

    const json started = get("/pairing/start").json();
    const std::string code = started.value("pairing_code", "");
    // Together the two checks demand exactly six decimal digits. The code is compared as text and
    // not as a number.
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(started["status"], "in_progress");
    EXPECT_EQ(started["last_response"], "none");
    EXPECT_EQ(started["remaining_time_sec"], 120);

    // The status read never shows the code.
    m_nowMs += 30500;
    const json open = get("/pairing/status").json();
    EXPECT_EQ(open["pairing_code"], "");
    EXPECT_EQ(open["status"], "in_progress");
    // 120000 ms less the 30500 ms that passed leaves 89500 ms, which is reported as 89: whole
    // seconds, rounded down.
    EXPECT_EQ(open["remaining_time_sec"], 89);

    // The clock now stands 30500 + 91000 = 121500 ms after the start, 1.5 s beyond the 120 s
    // window. No call ends the window; the status read alone has to show the timeout.
    m_nowMs += 91000;
    const json expired = get("/pairing/status").json();
    EXPECT_EQ(expired["status"], "not_in_progress");
    EXPECT_EQ(expired["last_response"], "timeout");
    EXPECT_EQ(expired["remaining_time_sec"], 0);

    // A start after a timeout opens a full new window.
    const json restarted = get("/pairing/start").json();
    EXPECT_EQ(restarted["remaining_time_sec"], 120);
    const Reply stop = get("/pairing/stop");
    EXPECT_EQ(stop.status, 200);
    EXPECT_EQ(stop.body, "null");
    const json stopped = get("/pairing/status").json();
    EXPECT_EQ(stopped["status"], "not_in_progress");
    // A window closed by hand leaves "none", which tells it apart from the "timeout" of one that
    // ran out. It also shows that the restart cleared the earlier timeout.
    EXPECT_EQ(stopped["last_response"], "none");
}

// ---- history, incidents, support, serial ports ----

class MaintenanceTest : public HttpServiceTest {
protected:
    // The base fixture is set up first, then the database is opened in a folder under the test's
    // own directory, so no rows carry over from another test.
    void SetUp() override {
        HttpServiceTest::SetUp();
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
    }
    // The database is closed before the base fixture is torn down. The root prefix is process-wide
    // and is reset here for every test of the fixture, so that a later one does not look for /dev
    // in this test's folder.
    void TearDown() override {
        dbtest::closeDatabase();
        zyl::fs::setRootPrefix("");
        HttpServiceTest::TearDown();
    }
};

TEST_F(MaintenanceTest, HistoryClearAndResendActOnTheDatabase) {
    // Both rows start as sent = 1, so the two unsent rows counted after the resend can only come
    // from that request.
    for (const char* id : {"1", "2"}) {
        dbtest::exec("INSERT INTO charging_reports (start_timestamp, stop_timestamp, internal_id, sent) "
                     "VALUES (1, 1, ?, 1);",
                     {id});
    }
    const Reply resend = get("/history/resend");
    EXPECT_EQ(resend.status, 200);
    EXPECT_EQ(resend.body, "null");
    EXPECT_EQ(dbtest::cell("SELECT COUNT(*) FROM charging_reports WHERE sent = 0;"), "2");

    const Reply clear = send("DELETE", "/history");
    EXPECT_EQ(clear.status, 200);
    EXPECT_EQ(clear.body, R"({"status":"ok"})");
    EXPECT_EQ(dbtest::cell("SELECT COUNT(*) FROM charging_reports;"), "0");
    // Clearing a history that is already empty is a success too, so the request can be repeated.
    EXPECT_EQ(send("DELETE", "/history").body, R"({"status":"ok"})");
}

// One uid is longer than four characters and one is exactly four. The twelve characters of
// "04A1B2C3D4E5" become eight asterisks and "D4E5", while "AB12" has nothing left to hide and is
// shown whole.
TEST_F(MaintenanceTest, WireDataShowsOnlyTheLastFourCharactersOfCardUids) {
    dbtest::exec("INSERT INTO rfid_cards (uid, name, added_at, uuid) VALUES ('04A1B2C3D4E5', 'Anna', 1, 71), "
                 "('AB12', 'B', 1, 72);");
    const Reply r = get("/device/cloud-wire-data");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("04A1B2C3"), std::string::npos) << r.body;
    // The quotes are part of the searched text, so the masked form has to be the complete JSON
    // value and not a piece of a longer one.
    EXPECT_NE(r.body.find("\"********D4E5\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"AB12\""), std::string::npos) << r.body;
}

// The process entry installs the reporter before the HTTP service starts; so does this fixture.
class IncidentsTest : public HttpServiceTest {
protected:
    void SetUp() override {
        kesl::incident::instanceSlot() = &m_reporter;
        HttpServiceTest::SetUp();
    }
    // The reverse of the set-up: the base fixture is torn down first and the slot cleared after
    // it. The slot holds a plain pointer to a member of this fixture, so it must not keep its
    // value once the test is over.
    void TearDown() override {
        HttpServiceTest::TearDown();
        kesl::incident::instanceSlot() = nullptr;
    }
    // Declared before the reporter, whose spool path is built from it, and therefore destroyed
    // after it.
    testdir::ScratchDir m_spoolDir;
    // Both clocks are fixed, so timestamps can be compared exactly. The second one supplies the
    // 1700000000 that the test expects as "first_ts_utc".
    kesl::incident::IncidentReporter m_reporter{(m_spoolDir / "spool.jsonl").string(), [] { return uint64_t{5000}; },
                                                [] { return uint64_t{1700000000}; }};
};

TEST_F(IncidentsTest, IncidentsListTheReporterSnapshot) {
    EXPECT_EQ(get("/incidents").body, "[]");
    // Two reports with the same key and type fold into one entry: the count rises to 2 and the
    // later message replaces the earlier one.
    m_reporter.report("meter:1", "evse_fault", "first");
    m_reporter.report("meter:1", "evse_fault", "second");
    const json list = get("/incidents").json();
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(list[0]["key"], "meter:1");
    EXPECT_EQ(list[0]["type"], "evse_fault");
    EXPECT_EQ(list[0]["last_message"], "second");
    EXPECT_EQ(list[0]["count"], 2);
    EXPECT_EQ(list[0]["first_ts_utc"], 1700000000u);
}

TEST_F(MaintenanceTest, SupportSettingsDefaultToOff) {
    EXPECT_EQ(get("/device/support/config").body,
              R"({"allow_remote_support":false,"server_address":"","server_public_key":""})");
    // The section is stored without "server_public_key". The reply must still hold all three keys,
    // with an empty string for the absent one.
    kesl::ConfigManager::instance().setSection(
        "support", json{{"allow_remote_support", true}, {"server_address", "support.example:22"}});
    EXPECT_EQ(get("/device/support/config").body,
              R"({"allow_remote_support":true,"server_address":"support.example:22","server_public_key":""})");
    // A value of the wrong type is not read as "off": text where a boolean belongs makes the read
    // fail with status 500.
    kesl::ConfigManager::instance().setSection("support", json{{"allow_remote_support", "yes"}});
    const Reply wrong = get("/device/support/config");
    EXPECT_EQ(wrong.status, 500);
    EXPECT_EQ(wrong.body, R"({"status":"general_error"})");
}

TEST_F(MaintenanceTest, SerialPortsComeFromTheDevTreeInOrder) {
    namespace fs = std::filesystem;
    const fs::path root = m_dir / "root";
    // The folder does not exist yet at this point, so the first read covers a missing /dev tree,
    // which gives an empty list and no error.
    zyl::fs::setRootPrefix(root);
    EXPECT_EQ(get("/rs485/serial-ports").body, R"({"ports":[]})");
    // Without an incident reporter the list is empty.
    EXPECT_EQ(get("/incidents").body, "[]");
    fs::create_directories(root / "dev/serial/by-id");
    testdir::writeFile(root / "dev/serial/by-id/usb-FTDI_FT4232H-if00-port0", "");
    // An entry whose name starts with a dot is left out of the result.
    testdir::writeFile(root / "dev/serial/by-id/.hidden", "");
    // The names lie on both sides of the limits: ttyS7 and ttyAMA15 are listed, ttyS8 and ttyAMA16
    // are not, and ttyUSB0 does not appear under its plain device name.
    for (const char* name : {"ttyS0", "ttyS7", "ttyS8", "ttyAMA0", "ttyAMA15", "ttyAMA16", "ttyUSB0"}) {
        testdir::writeFile(root / "dev" / name, "");
    }
    // JSON arrays compare in order, so this also fixes the sequence: by-id links, then ttyS, then
    // ttyAMA. The paths start at /dev, without the test's root prefix.
    EXPECT_EQ(get("/rs485/serial-ports").json()["ports"],
              json::parse(R"(["/dev/serial/by-id/usb-FTDI_FT4232H-if00-port0","/dev/ttyS0","/dev/ttyS7",
                              "/dev/ttyAMA0","/dev/ttyAMA15"])"));
}

// ---- protocols, apply task, cloud and OCPP status ----

class ProtocolEndpointsTest : public HttpServiceTest {
protected:
    // The configuration these tests start from. It holds two secrets, one of them nested inside
    // "ocpp16", and leaves "ocpp" out of "user_access" so that the default for a missing switch
    // can be seen.
    json extraConfig() const override {
        return json::parse(R"({"protocols":{
            "modbus_tcp":{"enabled":true,"port":1502},
            "mqtt":{"enabled":true,"password":"mq-secret","broker_address":"b"},
            "ocpp":{"enabled":true,"version":"2.0","ocpp16":{"server_url":"ws://x","AuthorizationKey":"ak-1"}},
            "user_access":{"mqtt":true}}})");
    }
    void TearDown() override {
        // The stubs a test filed would outlive it in the process-wide manager
        ProtocolProxyManager& proxy = ProtocolProxyManager::instance();
        for (ProtocolTypeE type : proxy.registeredTypes()) proxy.unregisterService(type);
        HttpServiceTest::TearDown();
    }
};

TEST_F(ProtocolEndpointsTest, ReadWithoutServicesShowsStoredSectionWithoutSecrets) {
    const Reply r = get("/protocols");
    ASSERT_EQ(r.status, 200);
    // The raw body is searched for the secret values and for their key names, so a key sent with a
    // blanked value would fail as well.
    for (const char* secret : {"mq-secret", "ak-1", "password", "AuthorizationKey"}) {
        EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
    }
    const json doc = r.json();
    // The stored port 1502 is not part of the reply. "running" is not stored at all and reads
    // false while no service is registered.
    EXPECT_EQ(doc["modbus_tcp"], json::parse(R"({"enabled":true,"running":false})"));
    EXPECT_EQ(doc["mqtt"], json::parse(R"({"broker_address":"b","connection_status":"Disconnected","enabled":true,"running":false})"));
    // The missing "ocpp" switch is filled in as false.
    EXPECT_EQ(doc["user_access"], json::parse(R"({"mqtt":true,"ocpp":false})"));
    EXPECT_EQ(doc["ocpp"]["connection_status"], "Disconnected");
    // Only the secret is taken out of the nested object; the server address beside it stays.
    EXPECT_EQ(doc["ocpp"]["ocpp16"], json::parse(R"({"server_url":"ws://x"})"));
    // The stored section keeps its secret and its loader never writes.
    EXPECT_EQ(kesl::ConfigManager::instance().getSection("protocols")["mqtt"]["password"], "mq-secret");
}

TEST_F(ProtocolEndpointsTest, LiveMembersComeFromTheServices) {
    RecordingService* modbus = registerStub(ProtocolTypeE::modbus_tcp, "modbus_tcp");
    RecordingService* mqtt = registerStub(ProtocolTypeE::mqtt, "mqtt");
    RecordingService* v16 = registerStub(ProtocolTypeE::ocpp16, "ocpp16");
    // The two OCPP stubs get opposite states below: this one runs and is connected, the 1.6 one is
    // stopped and rejected. Each reply therefore reveals which of the two it was read from.
    RecordingService* v201 = registerStub(ProtocolTypeE::ocpp201, "ocpp21");
    modbus->isRunning = true;
    mqtt->isRunning = true;
    mqtt->status = ProtocolConnectionStatusE::Connecting;
    v201->isRunning = true;
    v201->status = ProtocolConnectionStatusE::Connected;
    v16->status = ProtocolConnectionStatusE::Rejected;

    const json doc = get("/protocols").json();
    EXPECT_EQ(doc["modbus_tcp"]["running"], true);
    EXPECT_EQ(doc["modbus_tcp"]["last_error"], "port busy");
    EXPECT_EQ(doc["mqtt"]["running"], true);
    EXPECT_EQ(doc["mqtt"]["connection_status"], "Connecting");
    EXPECT_EQ(doc["mqtt"]["last_error"], "broker gone");
    // A stored "2.0" reads as the 2.0.1 service here ...
    EXPECT_EQ(doc["ocpp"]["running"], true);
    EXPECT_EQ(doc["ocpp"]["connected"], true);
    // ... and as the 1.6 service for the status reads.
    const json status = get("/protocols/status").json();
    // Not running and not connected is the state of the 1.6 stub, while "version" repeats the
    // stored text "2.0".
    EXPECT_EQ(status["ocpp"], json::parse(R"({"connected":false,"enabled":true,"running":false,"version":"2.0"})"));
    EXPECT_EQ(status["protocols"].size(), 4u);

    struct Case {
        std::string query;
        std::string body;
    };
    // The version in the query picks the service: "1.6" and "2.0" lead to the 1.6 stub, "2.0.1"
    // and "2.1" to the other. The reply repeats the version as asked, so "2.0" comes back as "2.0"
    // with the state of the 1.6 stub.
    const Case cases[] = {
        // Without a version: the one that runs
        {"", R"({"connected":true,"connection_status":"Connected","running":true,"version":"2.0.1"})"},
        {"?version=1.6", R"({"connected":false,"connection_status":"Rejected","running":false,"version":"1.6"})"},
        {"?version=2.0", R"({"connected":false,"connection_status":"Rejected","running":false,"version":"2.0"})"},
        {"?version=2.0.1", R"({"connected":true,"connection_status":"Connected","running":true,"version":"2.0.1"})"},
        {"?version=2.1", R"({"connected":true,"connection_status":"Connected","running":true,"version":"2.1"})"},
    };
    // Bodies are compared as text. This works because nlohmann::json writes object keys in sorted
    // order by default.
    for (const Case& c : cases) EXPECT_EQ(get("/ocpp/status" + c.query).body, c.body) << c.query;
}

TEST_F(ProtocolEndpointsTest, OcppAndCloudStatusWithoutServices) {
    // With nothing running the version falls back to "1.6", although the stored section says
    // "2.0".
    EXPECT_EQ(get("/ocpp/status").body,
              R"({"connected":false,"connection_status":"Disconnected","running":false,"version":"1.6"})");
    EXPECT_EQ(get("/cloud/status").body, R"({"running":false,"status":"disconnected"})");
    // Start and stop differ when no cloud service is registered: a start fails with 500, but a
    // stop reports success because nothing is left running.
    const Reply start = send("POST", "/cloud/start");
    EXPECT_EQ(start.status, 500);
    EXPECT_EQ(start.body, R"({"message":"Failed to start cloud service","success":false})");
    EXPECT_EQ(send("POST", "/cloud/stop").body, R"({"message":"Cloud service stopped","success":true})");
    EXPECT_EQ(get("/cloud/config").body, R"({"kesl_info_communication":true})");
    // Only a real boolean false switches the flag off. The text "no" and a section that is not
    // even an object both leave it at its default, true.
    for (const char* section : {R"({"enabled":false})", R"({"enabled":"no"})", "[]"}) {
        kesl::ConfigManager::instance().setSection("cloud_stream", json::parse(section));
        const bool expected = std::string(section) != R"({"enabled":false})";
        EXPECT_EQ(get("/cloud/config").json()["kesl_info_communication"], expected) << section;
    }
}

// Start and stop reach the registered stub, and the status read follows its running state.
TEST_F(ProtocolEndpointsTest, CloudSwitchGoesThroughTheProxy) {
    RecordingService* cloud = registerStub(ProtocolTypeE::cloud_stream, "cloud_stream");
    EXPECT_EQ(send("POST", "/cloud/start").body, R"({"message":"Cloud service started","success":true})");
    EXPECT_EQ(cloud->starts, 1);
    EXPECT_EQ(get("/cloud/status").json()["running"], true);
    EXPECT_EQ(send("POST", "/cloud/stop").status, 200);
    EXPECT_FALSE(cloud->isRunning);
    EXPECT_EQ(get("/cloud/status").json()["running"], false);
    // Neither writes the stored switch.
    EXPECT_FALSE(kesl::ConfigManager::instance().getSection("cloud_stream").contains("enabled"));
}

// Calls the apply step directly, without an HTTP server. The pointers refer to stubs registered in
// the process-wide proxy manager, so they are for use only until TearDown unregisters them.
class ApplyTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        httptest::useConfig(m_dir / "config.json", json::object());
        mqtt = registerStub(ProtocolTypeE::mqtt, "mqtt");
        modbus = registerStub(ProtocolTypeE::modbus_tcp, "modbus_tcp");
        v16 = registerStub(ProtocolTypeE::ocpp16, "ocpp16");
        v201 = registerStub(ProtocolTypeE::ocpp201, "ocpp21");
        // The counter is static and keeps its value from test to test, so it is cleared before the
        // hook can count again.
        s_stops = 0;
        // With the hook in place a requested process stop is counted here, and the test can go on
        // and check it.
        kesl::service::setProcessStopHook(&ApplyTaskTest::onProcessStop);
        // An HTTP service stopped by an earlier test leaves the apply tasks cancelled
        Impl::cancelApplyTasks(false);
    }
    void TearDown() override {
        // The hook is removed first, so a stop requested after this test does not reach its
        // counter.
        kesl::service::setProcessStopHook(nullptr);
        ProtocolProxyManager& proxy = ProtocolProxyManager::instance();
        for (ProtocolTypeE type : proxy.registeredTypes()) proxy.unregisterService(type);
    }

    // A static function, because the hook is set as a plain function pointer without an object.
    // The state it touches is static for the same reason, and is locked since the stop may come
    // from another thread.
    static void onProcessStop() {
        std::lock_guard<std::mutex> lock(s_mutex);
        ++s_stops;
        s_wake.notify_all();
    }
    static bool waitForProcessStop(long ms) {
        std::unique_lock<std::mutex> lock(s_mutex);
        // The condition is tested before sleeping, so a stop that came before this call is not
        // missed, and an early wake-up does not count as one. The result is false if the time runs
        // out first.
        return s_wake.wait_for(lock, std::chrono::milliseconds(ms), [] { return s_stops > 0; });
    }

    testdir::ScratchDir m_dir;
    RecordingService* mqtt = nullptr;
    RecordingService* modbus = nullptr;
    RecordingService* v16 = nullptr;
    RecordingService* v201 = nullptr;
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_wake;
    static inline int s_stops = 0;
};

// The first argument is the saved section, the second the request body. The body decides which
// protocols are looked at and whether a setting changed; the saved object supplies the switch and
// the configuration.
TEST_F(ApplyTaskTest, PerProtocolStepsFollowTheBodyAndTheSavedSwitch) {
    testsupport::LogLines log;
    mqtt->isRunning = true;
    modbus->isRunning = true;
    // MQTT stays enabled with only "enabled" in the body: nothing; Modbus turned off: stopped.
    Impl::applyProtocols(json::parse(R"({"mqtt":{"enabled":true,"topic":"t"},"modbus_tcp":{"enabled":false}})"),
                         json::parse(R"({"mqtt":{"enabled":true,"connected":true},"modbus_tcp":{"enabled":false}})"));
    // "topic" appears only in the saved object, so it does not count as changed, and the
    // "connected" in the body does not cause a restart either.
    EXPECT_TRUE(mqtt->appliedConfigs().empty());
    EXPECT_EQ(mqtt->stops, 0);
    EXPECT_FALSE(modbus->isRunning);
    // A changed key restarts MQTT with the whole saved object, before the Modbus step.
    Impl::applyProtocols(json::parse(R"({"mqtt":{"enabled":true,"topic":"t2"},"modbus_tcp":{"enabled":true}})"),
                         json::parse(R"({"mqtt":{"topic":"t2"},"modbus_tcp":{"enabled":true}})"));
    ASSERT_EQ(mqtt->appliedConfigs().size(), 1u);
    // The body held only "topic"; "enabled" comes from the saved object, so the service gets its
    // complete configuration.
    EXPECT_EQ(mqtt->appliedConfigs()[0], json::parse(R"({"enabled":true,"topic":"t2"})"));
    // Modbus was stopped by the first call, so its saved switch now leads to a start.
    EXPECT_EQ(modbus->starts, 1);
    EXPECT_LT(log.indexOf("[Protocols] mqtt config changed, restarting service"),
              log.indexOf("[Protocols] modbus_tcp enabled, starting service"));
    // Without "ocpp" in the body the OCPP services stay as they are.
    Impl::applyProtocols(json::parse(R"({"ocpp":{"enabled":true,"version":"1.6"}})"), json::parse(R"({"mqtt":{}})"));
    // The saved section would call for a start, as 1.6 is enabled and its stub is not running.
    // Only the missing "ocpp" key in the body holds it back.
    EXPECT_EQ(v16->starts, 0);
}

TEST_F(ApplyTaskTest, OcppStepStartsStopsAndRestarts) {
    // An empty "ocpp" object is enough to run the OCPP step, because the key's presence is what
    // counts.
    const json body = json::parse(R"({"ocpp":{}})");
    Impl::applyProtocols(json::parse(R"({"ocpp":{"enabled":true,"version":"1.6"}})"), body);
    EXPECT_EQ(v16->starts, 1);
    // The service already runs from the call before, so the same switch now leads to a new
    // configuration and not to a second plain start.
    Impl::applyProtocols(json::parse(R"({"ocpp":{"enabled":true,"version":"1.6","station_id":"s"}})"), body);
    ASSERT_EQ(v16->appliedConfigs().size(), 1u);
    EXPECT_EQ(v16->appliedConfigs()[0]["station_id"], "s");
    Impl::applyProtocols(json::parse(R"({"ocpp":{"enabled":false,"version":"1.6"}})"), body);
    EXPECT_FALSE(v16->isRunning);
    // Asks for at least one stop and leaves the exact number open.
    EXPECT_GT(v16->stops, 0);
    // The version stays "1.6" throughout, so none of these steps may ask for a process stop.
    EXPECT_EQ(s_stops, 0);
}

TEST_F(ApplyTaskTest, UnknownVersionTextChangesNothing) {
    testsupport::LogLines log;
    v16->isRunning = true;
    // "2.0" and "2.1" are refused here, although the status reads accept both in a query.
    for (const char* version : {"2.0", "2.1", "", "1.5"}) {
        Impl::applyProtocols(json{{"ocpp", {{"enabled", true}, {"version", version}}}}, json::parse(R"({"ocpp":{}})"));
    }
    // The counters only go up, so a sum of zero means each of them is zero.
    EXPECT_EQ(v16->stops + v16->starts + v201->starts, 0);
    EXPECT_TRUE(v16->appliedConfigs().empty());
    // One line per version text, four in all, so the empty string is reported like the others.
    EXPECT_EQ(log.count("is not supported (\"1.6\" or \"2.0.1\"), nothing changed"), 4u);
    EXPECT_FALSE(log.contains("OCPP version switch requires restart"));
}

TEST_F(ApplyTaskTest, VersionSwitchEndsTheProcessThroughItsStop) {
    testsupport::LogLines log;
    v16->isRunning = true;
    // The 1.6 stub runs while the saved version is now "2.0.1". The saved switch is off, yet the
    // change of version still asks for a restart.
    Impl::applyProtocols(json::parse(R"({"ocpp":{"enabled":false,"version":"2.0.1"}})"),
                         json::parse(R"({"ocpp":{"version":"2.0.1"}})"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "[Protocols] OCPP version switch requires restart"));
    // The stop may come later and from another thread, so it is awaited. The 30 s is only an upper
    // limit, as the wait ends once the hook has run.
    EXPECT_TRUE(waitForProcessStop(30000));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "[Protocols] Restarting for OCPP version switch"));
    // The step itself neither stops the old service nor starts the new one; the change is left to
    // the restart.
    EXPECT_EQ(v16->stops + v201->starts, 0);
}

}  // namespace
