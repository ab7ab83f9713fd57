// Black-box: the service registers the Modbus-TCP server and the MQTT service and starts each
// only when its settings enable it; both answer real peers and stop with the service. The cloud
// stream comes first and stays quiet without a server.

#include <gtest/gtest.h>
#include <modbus.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "mosquitto_broker.h"
#include "protocol_station_support.h"
#include "scratch_dir.h"
#include "service_process.h"
#include "support/log_lines.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testproc::ServiceProcess;

const std::string kBinary = KESL_SERVICE_BINARY;
const std::string kStarted = "[Main] KESL service started";

json stationConfig() {
    return json::parse(testdir::readFile(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json"));
}

void writeConfig(const fs::path& dir, const json& config) {
    testdir::writeFile(dir / "config.json", config.dump(2));
    fs::permissions(dir / "config.json", fs::perms(0600));
}

TEST(ServiceProtocolsTest, EnabledModbusAndMqttRunWithTheService) {
    testdir::ScratchDir dir;
    const uint16_t modbusPort = stationtest::freePort();
    const uint16_t brokerPort = stationtest::freePort();
    brokertest::MosquittoBroker broker(dir.path(), brokerPort, "station", "Pw-service-3c1d");
    ASSERT_TRUE(broker.start());

    json config = stationConfig();
    const size_t chargePoints = config["charging_points"].size();
    config["protocols"]["modbus_tcp"] = {
        {"enabled", true}, {"bind_address", "127.0.0.1"}, {"port", modbusPort}};
    json& mqtt = config["protocols"]["mqtt"];
    mqtt["enabled"] = true;
    mqtt["broker_address"] = "127.0.0.1";
    mqtt["port"] = brokerPort;
    mqtt["username"] = "station";
    mqtt["password"] = "Pw-service-3c1d";
    mqtt["topic"] = "station/cmd";
    writeConfig(dir.path(), config);

    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    ASSERT_TRUE(service.waitForStdout(kStarted)) << service.out();
    EXPECT_TRUE(service.waitForStdout("ProtocolProxyManager: 'modbus_tcp' started"));
    EXPECT_TRUE(service.waitForStdout("ProtocolProxyManager: 'mqtt' started"));
    EXPECT_TRUE(service.waitForStdout("[MQTT] Subscribed to 'station/cmd'")) << service.out();

    modbus_t* master = modbus_new_tcp("127.0.0.1", modbusPort);
    modbus_set_response_timeout(master, 10, 0);
    ASSERT_TRUE(testsupport::eventually(
        [&] { return modbus_connect(master) == 0 || (modbus_close(master), false); }, 30000));
    uint16_t count[2] = {};
    EXPECT_EQ(modbus_read_input_registers(master, 4106, 2, count), 2) << modbus_strerror(errno);
    EXPECT_EQ(count[1], chargePoints);
    modbus_close(master);
    modbus_free(master);

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.out();
    const std::string out = service.out();
    EXPECT_NE(out.find("Modbus TCP stopped"), std::string::npos);
    EXPECT_NE(out.find("MQTT protocol service stopped"), std::string::npos);
    EXPECT_EQ(out.find("Pw-service-3c1d"), std::string::npos) << "the password reached the log";
}

TEST(ServiceProtocolsTest, DisabledProtocolsAreRegisteredButNotStarted) {
    testdir::ScratchDir dir;
    writeConfig(dir.path(), stationConfig());

    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    ASSERT_TRUE(service.waitForStdout(kStarted)) << service.out();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.out();
    const std::string out = service.out();
    EXPECT_NE(out.find("ProtocolProxyManager: registering service 'modbus_tcp'"), std::string::npos);
    EXPECT_NE(out.find("ProtocolProxyManager: registering service 'mqtt'"), std::string::npos);
    EXPECT_EQ(out.find("Creating Modbus TCP context"), std::string::npos);
    EXPECT_EQ(out.find("Connecting to MQTT broker"), std::string::npos);
}

TEST(ServiceProtocolsTest, CloudStreamWithoutAReachableServerKeepsStartAndStopClean) {
    struct Case {
        const char* name;
        std::string address;
        bool workerRuns;
    };
    const Case cases[] = {
        {"no server configured", "", false},
        {"server set, no certificates", "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        testdir::ScratchDir dir;
        json config = stationConfig();
        config["cloud_stream"]["address"] = c.address;
        config["cloud_stream"]["port"] = stationtest::freePort();
        writeConfig(dir.path(), config);

        ServiceProcess service(kBinary, dir.path(), {}, dir.path());
        ASSERT_TRUE(service.waitForStdout(kStarted)) << c.name << service.out();
        if (c.workerRuns) {
            EXPECT_TRUE(service.waitForStdout("ProtocolProxyManager: 'cloud_stream' started")) << c.name;
            EXPECT_TRUE(service.waitForStdout("Reconnecting in 10 seconds")) << c.name << service.out();
        }
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(), 0) << c.name << service.out();
        const std::string out = service.out();
        const size_t registered = out.find("ProtocolProxyManager: registering service 'cloud_stream'");
        EXPECT_NE(registered, std::string::npos) << c.name;
        EXPECT_LT(registered, out.find("ProtocolProxyManager: registering service 'modbus_tcp'")) << c.name;
        EXPECT_EQ(out.find("CloudStreamClient worker started") != std::string::npos, c.workerRuns) << c.name;
        if (c.workerRuns) {
            EXPECT_NE(out.find("ProtocolProxyManager: 'cloud_stream' stopped"), std::string::npos) << c.name;
        } else {
            EXPECT_NE(out.find("ProtocolProxyManager: 'cloud_stream' failed to start"), std::string::npos) << c.name;
            EXPECT_EQ(out.find("Cloud stream config is not valid."), out.rfind("Cloud stream config is not valid."))
                << c.name << ": said more than once";
        }
    }
}

// Switching the OCPP version over the HTTP API ends the process through its ordinary stop, so
// the supervisor's restart is not taken for a crash, and the next run uses the other stack.
TEST(ServiceProtocolsTest, OcppVersionSwitchRestartsCleanly) {
    testdir::ScratchDir dir;
    fs::create_directory_symlink(fs::path(KESL_SOURCE_DIR) / "schemas", dir.path() / "schemas");
    json config = stationConfig();
    json& ocpp = config["protocols"]["ocpp"];
    ocpp["enabled"] = true;
    ocpp["version"] = "1.6";
    ocpp["station_id"] = "switch-station";
    // Nobody listens there: the stack runs and keeps dialling.
    ocpp["ocpp16"]["server_url"] = "ws://127.0.0.1:" + std::to_string(stationtest::freePort()) + "/ocpp";
    ocpp["ocpp20"]["server_url"] = ocpp["ocpp16"]["server_url"];
    writeConfig(dir.path(), config);

    auto httpBase = [](const std::string& out) {
        const std::string listening = "HTTP server listening on 127.0.0.1:";
        const size_t at = out.find(listening);
        return at == std::string::npos
                   ? std::string()
                   : "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + listening.size())));
    };
    {
        ServiceProcess first(kBinary, dir.path(), {}, dir.path());
        ASSERT_TRUE(first.waitForStdout(kStarted)) << first.out();
        ASSERT_TRUE(first.waitForStdout("ProtocolProxyManager: 'ocpp16' started")) << first.out();
        const std::string base = httpBase(first.out());
        ASSERT_FALSE(base.empty()) << first.out();
        const httptest::Reply reply = httptest::curl({"-H", "Content-Type: application/json", "--data-binary",
                                                      R"({"ocpp":{"version":"2.0.1"}})", base + "/protocols/developer"});
        EXPECT_EQ(reply.body, R"({"success":true})");
        EXPECT_EQ(first.wait(), 0) << first.out();
        const std::string out = first.out();
        EXPECT_NE(out.find("[Protocols] Restarting for OCPP version switch"), std::string::npos) << out;
        EXPECT_NE(out.find("[Main] KESL service stopped"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(dir.path() / ".running"));
    }
    ServiceProcess second(kBinary, dir.path(), {}, dir.path());
    ASSERT_TRUE(second.waitForStdout(kStarted)) << second.out();
    EXPECT_TRUE(second.waitForStdout("ProtocolProxyManager: starting 'ocpp21'")) << second.out();
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(), 0) << second.out();
    EXPECT_EQ(second.out().find("ProtocolProxyManager: 'ocpp16' started"), std::string::npos) << second.out();
    EXPECT_EQ(testdir::readFile(dir.path() / "incident_spool.jsonl").find("abnormal_restart"), std::string::npos);
}

}  // namespace
