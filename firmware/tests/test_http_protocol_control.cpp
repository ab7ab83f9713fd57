// Protocol settings, protocol restart, OCPP service control and the cloud switch on the real
// server: kinds checked before anything is stored, one locked load-merge-save, failed saves
// answered, the OCPP version switch through the process-stop seam, and the MQTT service
// reaching a mosquitto broker after its settings were posted and it was restarted.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http_test_support.h"
#include "kesl/config/config_manager.h"
#include "kesl/protocol/mqtt_protocol_service.h"
#include "kesl/protocol/protocol_proxy_manager.h"
#include "kesl/service/process_stop.h"
#include "mosquitto_broker.h"
#include "protocol_station_support.h"
#include "recording_protocol_service.h"
#include "support/log_lines.h"

namespace {

namespace fs = std::filesystem;
using httptest::HttpServiceTest;
using httptest::Reply;
using kesl::protocol::ProtocolConnectionStatusE;
using kesl::protocol::ProtocolProxyManager;
using kesl::protocol::ProtocolTypeE;
using nlohmann::json;
using prototest::RecordingService;
using prototest::registerStub;
using testsupport::eventually;

const char* kStored = R"({
    "modbus_tcp": {"enabled": false, "port": 1502},
    "mqtt": {"enabled": false, "broker_address": "a", "port": 1883, "password": "Pw-stored-9d",
             "topic": "t", "ca_cert": "ca.pem"},
    "ocpp": {"enabled": false, "version": "1.6", "station_id": "st", "heartbeat_interval": 30,
             "ocpp16": {"server_url": "ws://a", "use_ssl": false, "authorization_key": "00112233445566778899"},
             "ocpp20": {"server_url": ""}},
    "user_access": {"modbus_tcp": false, "mqtt": false, "ocpp": false}})";

class ProtocolControlTest : public HttpServiceTest {
protected:
    // config.json of the whole process, in a folder of its own: the configuration manager loads
    // one file per process, and a test replaces the folder to make saves fail.
    static const fs::path& configFile() {
        static testdir::ScratchDir s_dir;
        static const fs::path s_file = [] {
            const fs::path file = s_dir / "etc" / "config.json";
            fs::create_directories(file.parent_path());
            testdir::writeFile(file, "{}");
            EXPECT_EQ(kesl::ConfigManager::instance().init(file), zyl::ErrorE::Ok);
            return file;
        }();
        return s_file;
    }

    json extraConfig() const override { return {{"protocols", json::parse(kStored)}, {"cloud_stream", json::object()}}; }

    void SetUp() override {
        configFile();
        HttpServiceTest::SetUp();
        ASSERT_EQ(kesl::ConfigManager::instance().save(), zyl::ErrorE::Ok);
        // Filed once per process: an apply task of an earlier test may still hold one.
        static RecordingService* const s_stubs[] = {
            registerStub(ProtocolTypeE::mqtt, "mqtt"), registerStub(ProtocolTypeE::modbus_tcp, "modbus_tcp"),
            registerStub(ProtocolTypeE::ocpp16, "ocpp16"), registerStub(ProtocolTypeE::ocpp201, "ocpp21"),
            registerStub(ProtocolTypeE::cloud_stream, "cloud_stream")};
        for (RecordingService* stub : s_stubs) stub->reset();
        mqtt = s_stubs[0];
        modbus = s_stubs[1];
        v16 = s_stubs[2];
        v201 = s_stubs[3];
        cloud = s_stubs[4];
    }

    static json stored(const char* section) { return kesl::ConfigManager::instance().getSection(section); }
    static json onDisk() { return json::parse(testdir::readFile(configFile())); }

    // Runs `fn` while saves fail: the configuration folder is a file meanwhile.
    template <typename F>
    static void withSavesFailing(F fn) {
        const fs::path folder = configFile().parent_path();
        const fs::path away = folder.string() + ".away";
        fs::rename(folder, away);
        testdir::writeFile(folder, "not a folder");
        fn();
        fs::remove(folder);
        fs::rename(away, folder);
    }

    RecordingService* mqtt = nullptr;
    RecordingService* modbus = nullptr;
    RecordingService* v16 = nullptr;
    RecordingService* v201 = nullptr;
    RecordingService* cloud = nullptr;
};

TEST_F(ProtocolControlTest, BodiesOfTheWrongKindStoreNothing) {
    testsupport::LogLines log;
    struct Case {
        const char* path;
        std::string body;
    };
    const Case cases[] = {
        {"/protocols/config", R"({"mqtt":{"port":"1883"}})"},
        {"/protocols/config", R"({"mqtt":{"port":0}})"},
        {"/protocols/config", R"({"mqtt":{"port":65536}})"},
        {"/protocols/config", R"({"mqtt":{"port":-1}})"},
        {"/protocols/config", R"({"mqtt":{"port":1883.5}})"},
        {"/protocols/config", R"({"mqtt":{"enabled":"yes","topic":"u"}})"},
        {"/protocols/config", R"({"mqtt":{"broker_address":5}})"},
        {"/protocols/config", R"({"mqtt":{"password":"Pw-new-77","use_tls":1}})"},
        {"/protocols/config", R"({"mqtt":[]})"},
        {"/protocols/config", R"({"modbus_tcp":{"enabled":null}})"},
        {"/protocols/config", R"([])"},
        {"/protocols/developer", R"({"mqtt":{"topic":["x"]}})"},
        {"/protocols/developer", R"({"user_access":{"ocpp":"true"}})"},
        {"/protocols/developer", R"({"ocpp":{"version":"2.0"}})"},
        {"/protocols/developer", R"({"ocpp":{"version":2}})"},
        {"/protocols/developer", R"({"ocpp":{"heartbeat_interval":-5}})"},
        {"/protocols/developer", R"({"ocpp":{"heartbeat_interval":"30"}})"},
        {"/protocols/developer", R"({"ocpp":{"station_id":null}})"},
        {"/protocols/developer", R"({"ocpp":{"ocpp16":["ws://x"]}})"},
        {"/protocols/developer", R"({"ocpp":{"ocpp16":{"server_url":7}}})"},
        {"/protocols/developer", R"({"ocpp":{"ocpp20":{"security_profile":-1}}})"},
        {"/protocols/developer", R"({"ocpp":{"ocpp20":{"extra":{"a":1}}}})"},
        {"/protocols/developer", R"({"ocpp":"on"})"},
    };
    const std::string before = testdir::readFile(configFile());
    const json section = stored("protocols");
    for (const Case& c : cases) {
        const Reply r = send("POST", c.path, {"-H", "Content-Type: application/json", "--data-binary", c.body});
        EXPECT_EQ(r.status, 400) << c.path << " " << c.body << " -> " << r.body;
        EXPECT_EQ(r.json()["status"], "invalid_arguments") << c.body;
        EXPECT_TRUE(r.json()["error"].is_string()) << c.body;
        EXPECT_EQ(r.body.find("Pw-"), std::string::npos) << r.body;
    }
    EXPECT_EQ(testdir::readFile(configFile()), before);
    EXPECT_EQ(stored("protocols"), section);
    EXPECT_TRUE(mqtt->appliedConfigs().empty());
    EXPECT_FALSE(log.contains("Pw-new-77"));
    // A body that is not JSON stores nothing either.
    EXPECT_EQ(send("POST", "/protocols/config").body, R"({"status":"general_error"})");
    EXPECT_EQ(testdir::readFile(configFile()), before);
}

TEST_F(ProtocolControlTest, AcceptedBodiesMergeKeyByKey) {
    EXPECT_EQ(postJson("/protocols/config", json::object()).body, R"({"success":true})");
    // The stored Modbus port stays although no route takes it.
    json expected = json::parse(kStored);
    EXPECT_EQ(stored("protocols"), expected);

    // Only the Modbus switch and the nine MQTT keys; the certificate and OCPP keys stay.
    const Reply config = postJson("/protocols/config",
                                  json::parse(R"({"mqtt":{"port":1,"broker_address":"b","ca_cert":"x","use_tls":true},
                                                  "modbus_tcp":{"enabled":true,"port":9},
                                                  "ocpp":{"version":"9"},"user_access":{"ocpp":5}})"));
    EXPECT_EQ(config.status, 200) << config.body;
    expected["mqtt"].update(json::parse(R"({"port":1,"broker_address":"b","use_tls":true})"));
    expected["modbus_tcp"]["enabled"] = true;
    EXPECT_EQ(stored("protocols"), expected);
    ASSERT_EQ(mqtt->appliedConfigs().size(), 1u);
    EXPECT_EQ(mqtt->appliedConfigs()[0], expected["mqtt"]);
    EXPECT_EQ(modbus->appliedConfigs().size(), 1u);

    const Reply developer = postJson("/protocols/developer", json::parse(R"({
        "ocpp":{"ocpp16":{"server_url":"ws://y","vendor_flag":true},"heartbeat_interval":60,"version":"2.0.1"},
        "user_access":{"mqtt":true}})"));
    EXPECT_EQ(developer.status, 200) << developer.body;
    expected["ocpp"]["ocpp16"].update(json::parse(R"({"server_url":"ws://y","vendor_flag":true})"));
    expected["ocpp"]["heartbeat_interval"] = 60;
    expected["ocpp"]["version"] = "2.0.1";
    expected["user_access"]["mqtt"] = true;
    EXPECT_EQ(stored("protocols"), expected);
    EXPECT_EQ(onDisk()["protocols"], expected);
}

TEST_F(ProtocolControlTest, ConcurrentChangesOfDifferentKeysLoseNothing) {
    constexpr int kRounds = 30;
    auto writer = [this](const char* path, const char* section, const char* key) {
        for (int i = 0; i < kRounds; ++i) {
            // Only this writer changes the key: it still holds this writer's last value.
            if (i > 0) {
                EXPECT_EQ(stored("protocols")[section][key], std::string(key) + std::to_string(i - 1));
            }
            const Reply r = postJson(path, {{section, {{key, std::string(key) + std::to_string(i)}}}});
            EXPECT_EQ(r.status, 200) << r.body;
        }
    };
    std::thread topics(writer, "/protocols/config", "mqtt", "topic");
    std::thread stations(writer, "/protocols/developer", "ocpp", "station_id");
    std::thread clients(writer, "/protocols/config", "mqtt", "client_id");
    topics.join();
    stations.join();
    clients.join();
    const std::string last = std::to_string(kRounds - 1);
    for (const json& section : {stored("protocols"), onDisk()["protocols"]}) {
        EXPECT_EQ(section["mqtt"]["topic"], "topic" + last);
        EXPECT_EQ(section["mqtt"]["client_id"], "client_id" + last);
        EXPECT_EQ(section["ocpp"]["station_id"], "station_id" + last);
    }
}

TEST_F(ProtocolControlTest, FailedSavesAreAnsweredAndApplyNothing) {
    const json protocols = stored("protocols");
    withSavesFailing([&] {
        const Reply config = postJson("/protocols/config", {{"mqtt", {{"topic", "new"}}}});
        EXPECT_EQ(config.status, 500);
        EXPECT_EQ(config.body, R"({"status":"general_error"})");
        const Reply cloudOff = postJson("/cloud/config", {{"kesl_info_communication", false}});
        EXPECT_EQ(cloudOff.status, 500);
        EXPECT_EQ(cloudOff.json(), json::parse(R"({"error":"Failed to save the configuration","success":false})"));
    });
    EXPECT_TRUE(mqtt->appliedConfigs().empty());
    EXPECT_EQ(cloud->stops + cloud->starts, 0);
    EXPECT_EQ(stored("cloud_stream"), json::object());
    EXPECT_EQ(onDisk()["protocols"], protocols);
}

TEST_F(ProtocolControlTest, CloudSwitchIsStoredAndDrivesTheService) {
    cloud->isRunning = true;
    const Reply on = postJson("/cloud/config", json::object());
    EXPECT_EQ(on.body, R"({"kesl_info_communication":true,"success":true})");
    EXPECT_GE(cloud->stops, 1);  // stopped, then started again
    EXPECT_EQ(cloud->starts, 1);
    EXPECT_TRUE(cloud->isRunning);
    EXPECT_EQ(onDisk()["cloud_stream"]["enabled"], true);

    EXPECT_EQ(postJson("/cloud/config", {{"kesl_info_communication", false}}).status, 200);
    EXPECT_FALSE(cloud->isRunning);
    EXPECT_EQ(cloud->starts, 1);
    EXPECT_EQ(onDisk()["cloud_stream"]["enabled"], false);

    for (const std::string& body : {std::string(R"({"kesl_info_communication":"no"})"), std::string()}) {
        const Reply refused = body.empty() ? send("POST", "/cloud/config")
                                           : send("POST", "/cloud/config", {"--data-binary", body});
        EXPECT_EQ(refused.status, 500) << body;
        EXPECT_EQ(refused.json()["success"], false) << body;
    }
    EXPECT_EQ(stored("cloud_stream")["enabled"], false);
    EXPECT_EQ(cloud->starts, 1);
}

TEST_F(ProtocolControlTest, RestartByName) {
    struct Case {
        std::string body;
        int status;
        const char* reply;
    };
    const Case cases[] = {
        {R"({"type":"ocpp"})", 400, R"({"message":"Unknown protocol type: ocpp","success":false})"},
        {R"({"type":5})", 400, R"({"message":"Invalid JSON request body","success":false})"},
        {R"([])", 400, R"({"message":"Invalid JSON request body","success":false})"},
        {"", 400, R"({"message":"Invalid JSON request body","success":false})"},
        {R"({})", 400, R"({"message":"Missing 'type' field","success":false})"},
        {R"({"type":"mqtt"})", 200, R"({"message":"Protocol 'mqtt' restarted successfully","success":true})"},
    };
    for (const Case& c : cases) {
        const Reply r = c.body.empty() ? send("POST", "/protocols/restart")
                                       : send("POST", "/protocols/restart", {"--data-binary", c.body});
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    EXPECT_EQ(mqtt->starts, 1);

    modbus->isRunning = true;
    modbus->startResult = false;
    const Reply failed = postJson("/protocols/restart", {{"type", "modbus_tcp"}});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"last_error":"port busy","message":"Failed to start protocol 'modbus_tcp'","success":false})");
    EXPECT_EQ(modbus->stops, 2);  // the restart's stop and the one of the start
}

TEST_F(ProtocolControlTest, OcppStartStopAndTestPickTheServiceByVersion) {
    EXPECT_EQ(postJson("/ocpp/start", {{"version", "2.0"}}).body,
              R"({"message":"OCPP service started","success":true,"version":"2.0"})");
    EXPECT_TRUE(v16->isRunning);
    EXPECT_EQ(postJson("/ocpp/start", {{"version", "2.0.1"}}).status, 200);
    EXPECT_FALSE(v16->isRunning);
    EXPECT_TRUE(v201->isRunning);
    EXPECT_EQ(send("POST", "/ocpp/stop", {"--data-binary", "not json"}).body,
              R"({"message":"OCPP service stopped","success":true,"version":"1.6"})");
    EXPECT_TRUE(v201->isRunning);
    EXPECT_EQ(postJson("/ocpp/stop", {{"version", "2.1"}}).status, 200);
    EXPECT_FALSE(v201->isRunning);
    v16->startResult = false;
    const Reply refused = send("POST", "/ocpp/start");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"message":"Failed to start OCPP service","success":false,"version":"1.6"})");

    const Reply empty = send("POST", "/ocpp/test");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, R"({"message":"Invalid request format","success":false})");
    const Reply tested = postJson("/ocpp/test", {{"version", "2.0.1"}, {"server_url", "wss://cs"}, {"timeout", "5"}});
    EXPECT_EQ(tested.status, 200);
    EXPECT_EQ(tested.json()["version"], "2.0.1");
    EXPECT_EQ(tested.json()["success"], false);
    EXPECT_TRUE(tested.json()["message"].is_string());
}

class VersionSwitchTest : public ProtocolControlTest {
protected:
    void SetUp() override {
        ProtocolControlTest::SetUp();
        s_calls = 0;
        kesl::service::setProcessStopHook(&VersionSwitchTest::onStop);
    }
    void TearDown() override {
        kesl::service::setProcessStopHook(nullptr);
        ProtocolControlTest::TearDown();
    }
    static void onStop() {
        std::lock_guard<std::mutex> lock(s_mutex);
        ++s_calls;
        s_wake.notify_all();
    }
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_wake;
    static inline int s_calls = 0;
};

TEST_F(VersionSwitchTest, TheProcessIsAskedToEndOnceAboutTwoSecondsLater) {
    v16->isRunning = true;
    const auto posted = std::chrono::steady_clock::now();
    const Reply r = postJson("/protocols/developer", {{"ocpp", {{"version", "2.0.1"}, {"enabled", true}}}});
    EXPECT_EQ(r.body, R"({"success":true})");
    EXPECT_EQ(stored("protocols")["ocpp"]["version"], "2.0.1");
    std::unique_lock<std::mutex> lock(s_mutex);
    ASSERT_TRUE(s_wake.wait_for(lock, std::chrono::seconds(60), [] { return s_calls > 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - posted, std::chrono::milliseconds(1900));
    lock.unlock();
    // A later change without "ocpp" asks for nothing more; the services stay as they were.
    EXPECT_EQ(postJson("/protocols/developer", {{"user_access", {{"ocpp", true}}}}).status, 200);
    lock.lock();
    EXPECT_EQ(s_calls, 1);
    EXPECT_TRUE(v16->isRunning);
    EXPECT_EQ(v201->starts, 0);
}

// The real MQTT service: its settings are posted, it is restarted by name and the broker sees it.
// It takes the place of the MQTT stub, so these tests come last.
class MqttRestartTest : public ProtocolControlTest {
protected:
    void SetUp() override {
        ProtocolControlTest::SetUp();
        service = new kesl::protocol::MqttProtocolService();
        ProtocolProxyManager::instance().registerService(zyl::UniquePtr<kesl::protocol::IProtocolService>(service));
    }
    void TearDown() override {
        ProtocolProxyManager::instance().stopService(ProtocolTypeE::mqtt);
        ProtocolControlTest::TearDown();
    }
    kesl::protocol::MqttProtocolService* service = nullptr;
};

TEST_F(MqttRestartTest, TheBrokerSeesTheConnectAfterSettingsAndRestart) {
    testsupport::LogLines log;
    testdir::ScratchDir brokerDir;
    const uint16_t port = stationtest::freePort();
    const std::string password = "Pw-mqtt-51e0";
    brokertest::MosquittoBroker broker(brokerDir.path(), port, "station", password);
    ASSERT_TRUE(broker.start());

    const Reply set = postJson("/protocols/config", {{"mqtt",
                                                      {{"enabled", true},
                                                       {"broker_address", "127.0.0.1"},
                                                       {"port", port},
                                                       {"username", "station"},
                                                       {"password", password},
                                                       {"topic", "site/cmd"},
                                                       {"client_id", "kesl-http-test"}}}});
    ASSERT_EQ(set.body, R"({"success":true})");
    EXPECT_EQ(broker.log().find("kesl-http-test"), std::string::npos) << "applying the settings connects nothing";

    const Reply restart = postJson("/protocols/restart", {{"type", "mqtt"}});
    EXPECT_EQ(restart.body, R"({"message":"Protocol 'mqtt' restarted successfully","success":true})");
    EXPECT_TRUE(eventually([&] { return broker.log().find("New client connected from 127.0.0.1") != std::string::npos &&
                                        broker.log().find("kesl-http-test") != std::string::npos; },
                           30000))
        << broker.log();
    EXPECT_TRUE(eventually([&] { return service->connectionStatus() == ProtocolConnectionStatusE::Connected; }, 30000));
    EXPECT_FALSE(log.contains(password));
    EXPECT_EQ(set.body.find(password), std::string::npos);
}

}  // namespace
