// The cloud stream client: configuration, address fallback, the Connect step and the worker with
// keep-alives and incident uploads, against the stand-in cloud server on short countdowns.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "kesl/cloud/cloud_stream_client.h"
#include "kesl/cloud/cloud_stream_websocket.h"
#include "kesl/config/config_manager.h"
#include "kesl/incident/incident_reporter.h"
#include "kesl/kesl_device/device_manager.h"
#include "scratch_dir.h"
#include "support/cloud_fixtures.h"
#include "support/cloud_peer.h"
#include "support/log_lines.h"
#include "zyl/fs.h"

using kesl::CloudStreamClient;
using nlohmann::json;
using testsupport::CloudPeer;
using testsupport::cloudPki;
using testsupport::eventually;
using testsupport::LogLines;
using zyl::ErrorE;
using Phase = CloudStreamClient::ConnectionPhaseE;
using Clock = std::chrono::steady_clock;

namespace {

// The station's files under the root prefix and config.json, set up once per process.
struct Station {
    testdir::ScratchDir root;
    Station() {
        testsupport::installCloudCertificates(root.path().string());
        zyl::fs::setRootPrefix(root.path());
        EXPECT_EQ(kesl::ConfigManager::instance().init(root / "config.json"), ErrorE::Ok);
    }
};

Station& station() {
    static Station instance;
    return instance;
}

void setSection(const json& section) { kesl::ConfigManager::instance().setSection("cloud_stream", section); }

json section(int port, const std::string& address = "cloud.test") { return testsupport::cloudSection(port, address); }

CloudStreamClient::Timing shortTiming() { return testsupport::cloudTiming(); }

ErrorE names(const std::string& name, std::string& ip) {
    if (name != "cloud.test") return ErrorE::HostNotFound;
    ip = "127.0.0.1";
    return ErrorE::Ok;
}

class CloudClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        station();
        testsupport::wirelog::install();
        ASSERT_TRUE(peer.startServer());
        setSection(section(peer.port()));
        ASSERT_EQ(devices.infoLoad(), ErrorE::Ok);
    }
    void TearDown() override {
        if (client) client->stop();
        kesl::incident::instanceSlot() = nullptr;
    }
    CloudStreamClient& make(CloudStreamClient::Timing timing = shortTiming()) {
        client = std::make_unique<CloudStreamClient>(&zyl::time::getUpTime, timing);
        client->setResolver(&names);
        client->setServerIpCachePath((scratch / "SERVER_IP").string());
        return *client;
    }
    CloudStreamClient& started(CloudStreamClient::Timing timing = shortTiming()) {
        CloudStreamClient& made = make(timing);
        EXPECT_TRUE(made.start(devices));
        return made;
    }
    bool identified() {
        return eventually([this] { return client->phase() == Phase::KeepAliveOnly; }, 20000);
    }

    LogLines log;
    testdir::ScratchDir scratch;
    CloudPeer peer;
    kesl::DeviceManager devices;
    // Outlives the client's thread: TearDown stops that first
    std::unique_ptr<kesl::incident::IncidentReporter> incidents;
    std::unique_ptr<CloudStreamClient> client;
};

}  // namespace

TEST_F(CloudClientTest, ConfigurationTable) {
    struct Case {
        const char* name;
        json changes;  // merged into a valid section; null removes the key
        ErrorE result;
        std::function<void(const kesl::CloudStreamClientConfig&)> check;
    };
    const Case cases[] = {
        {"literal address", {{"address", "10.1.2.3"}}, ErrorE::Ok,
         [](const auto& c) { EXPECT_EQ(c.resolvedIp, "10.1.2.3"); }},
        {"resolved name", {}, ErrorE::Ok, [](const auto& c) { EXPECT_EQ(c.resolvedIp, "127.0.0.1"); }},
        {"ip instead of address", {{"address", nullptr}, {"ip", "10.9.8.7"}}, ErrorE::Ok,
         [](const auto& c) { EXPECT_EQ(c.address, "10.9.8.7"); }},
        {"no address", {{"address", nullptr}}, ErrorE::InvalidConfig, nullptr},
        {"port 0", {{"port", 0}}, ErrorE::InvalidConfig, nullptr},
        {"empty log_dir", {{"log_dir", ""}}, ErrorE::InvalidConfig, nullptr},
        {"sizes raised, zero pause read as 1",
         {{"max_request_size", 100}, {"max_response_size", 600}, {"reconnect_timeout_sec", 0}}, ErrorE::Ok,
         [](const auto& c) {
             EXPECT_EQ(c.max_request_size, 512u);
             EXPECT_EQ(c.max_response_size, 600u);
             EXPECT_EQ(c.reconnect_timeout_sec, 1u);
         }},
        {"members of the wrong kind ignored", {{"verify_cert", "no"}, {"max_file_size", "big"}, {"cert_dir", 5}},
         ErrorE::Ok,
         [](const auto& c) {
             EXPECT_TRUE(c.verify_cert);
             EXPECT_EQ(c.max_file_size, 1073741824u);
             EXPECT_STREQ(c.cert_dir.c_str(), "../cert/client");
         }},
        {"unresolvable name without cache", {{"address", "nowhere.test"}}, ErrorE::HostNotFound, nullptr},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(scratch / "SERVER_IP");
        json value = section(peer.port());
        for (const auto& [key, change] : c.changes.items()) {
            if (change.is_null()) {
                value.erase(key);
            } else {
                value[key] = change;
            }
        }
        setSection(value);
        CloudStreamClient& fresh = make();
        EXPECT_EQ(fresh.configLoad(), c.result) << c.name;
        if (c.check) c.check(fresh.config());
        if (c.result == ErrorE::Ok) {
            EXPECT_EQ(testdir::readFile(scratch / "SERVER_IP"), fresh.config().resolvedIp) << c.name;
        }
    }
}

TEST_F(CloudClientTest, NameLookupFailureFallsBackToAValidCachedAddress) {
    const std::pair<const char*, ErrorE> cases[] = {
        {"192.168.7.9", ErrorE::Ok}, {"", ErrorE::HostNotFound}, {"garbage", ErrorE::HostNotFound},
        {"300.1.1.1", ErrorE::HostNotFound}};
    setSection(section(peer.port(), "nowhere.test"));
    for (const auto& [cached, result] : cases) {
        testdir::writeFile(scratch / "SERVER_IP", cached);
        CloudStreamClient& fresh = make();
        EXPECT_EQ(fresh.configLoad(), result) << cached;
        if (result == ErrorE::Ok) {
            EXPECT_EQ(fresh.config().resolvedIp, cached);
        }
        EXPECT_EQ(testdir::readFile(scratch / "SERVER_IP"), cached);  // never rewritten from a failure
    }
    EXPECT_TRUE(log.contains("Using cached server IP: 192.168.7.9"));
    EXPECT_TRUE(log.contains("Server IP cache file is empty"));
    EXPECT_TRUE(log.contains("Cached server IP is invalid: garbage"));
}

TEST_F(CloudClientTest, ConnectsToTheCachedAddressCheckingTheConfiguredName) {
    testdir::writeFile(scratch / "SERVER_IP", "127.0.0.1");
    CloudStreamClient& c = make();
    c.setResolver([](const std::string&, std::string&) { return ErrorE::HostNotFound; });
    ASSERT_TRUE(c.start(devices));
    auto identify = peer.waitFor("request", [](const rapidjson::Document& d) { return std::string(d["cmd"].GetString()) == "identify"; });
    ASSERT_TRUE(identify);
    EXPECT_STREQ((*identify)["doc"]["args"]["serial_number"].GetString(), "SN1");
    auto connected = peer.waitFor("connected");
    ASSERT_TRUE(connected);
    EXPECT_EQ(std::string((*connected)["host"].GetString()).rfind("cloud.test", 0), 0u);
    EXPECT_TRUE(identified());
    EXPECT_EQ(c.connectionStatus(), CloudStreamClient::Connected);
}

TEST_F(CloudClientTest, IdentifyAcceptedRefusedOrFailed) {
    peer.command(R"({"op":"reply","cmd":"identify","status":0,"body":{"data":{"accepted":true}}})");
    peer.command(R"({"op":"reply","cmd":"identify","status":53,"body":{},"times":1})");
    peer.command(R"({"op":"reply","cmd":"identify","status":0,"body":{"data":{"accepted":false}},"times":1})");
    ASSERT_TRUE(peer.waitFor("ok"));
    CloudStreamClient& c = started();
    const auto isIdentify = [](const rapidjson::Document& d) {
        return d["cmd"].IsString() && std::string(d["cmd"].GetString()) == "identify";
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.waitFor("request", isIdentify)) << i;
    ASSERT_TRUE(identified());
    EXPECT_TRUE(log.contains("[CLOUD] identify response missing/false 'accepted' — reconnecting"));
    EXPECT_TRUE(log.contains("code=53"));
    EXPECT_TRUE(log.contains("[CLOUD] Device accepted by server → KeepAliveOnly"));
    EXPECT_EQ(c.connectionStatus(), CloudStreamClient::Connected);
}

TEST_F(CloudClientTest, KeepAliveAfterSilenceAndUnknownCommandsAnswered) {
    CloudStreamClient& c = started();
    ASSERT_TRUE(identified());
    const auto isKeepAlive = [](const rapidjson::Document& d) {
        return d["cmd"].IsString() && std::string(d["cmd"].GetString()) == "device.keep_alive";
    };
    ASSERT_TRUE(peer.waitFor("request", isKeepAlive));
    ASSERT_TRUE(peer.waitFor("request", isKeepAlive));
    peer.command(R"({"op":"request","stream":77,"json":{"cmd":"nope"}})");
    auto answer = peer.waitFor("response");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["stream"].GetUint(), 77u);
    EXPECT_EQ((*answer)["status"].GetUint(), 50u);
    EXPECT_STREQ((*answer)["doc"]["error"].GetString(), "Unknown command: nope");
    EXPECT_EQ(c.phase(), Phase::KeepAliveOnly);
}

TEST_F(CloudClientTest, NotConfigSyncedDemotesAndKeepsAliveAtOnce) {
    CloudStreamClient::Timing timing = shortTiming();
    timing.keepAliveMs = 3000;
    peer.command(R"({"op":"reply","cmd":"device.keep_alive","status":87,"body":{},"times":1})");
    ASSERT_TRUE(peer.waitFor("ok"));
    CloudStreamClient& c = started(timing);
    ASSERT_TRUE(identified());
    const auto isKeepAlive = [](const rapidjson::Document& d) {
        return d["cmd"].IsString() && std::string(d["cmd"].GetString()) == "device.keep_alive";
    };
    ASSERT_TRUE(peer.waitFor("request", isKeepAlive));
    const Clock::time_point first = Clock::now();
    ASSERT_TRUE(peer.waitFor("request", isKeepAlive));
    EXPECT_LT(Clock::now() - first, std::chrono::milliseconds(2500));
    EXPECT_TRUE(log.contains("[CLOUD] server returned NotConfigSynced (87) on keep-alive — demoting to KeepAliveOnly"));
    EXPECT_EQ(c.phase(), Phase::KeepAliveOnly);
}

TEST_F(CloudClientTest, LinkLossPausesThenReconnects) {
    CloudStreamClient& c = started();
    ASSERT_TRUE(identified());
    ASSERT_TRUE(peer.waitFor("connected"));
    peer.command(R"({"op":"close"})");
    ASSERT_TRUE(peer.waitFor("connected"));
    EXPECT_TRUE(eventually([&] { return log.contains("Reconnecting in 1 seconds..."); }, 20000));
    EXPECT_TRUE(identified());
    EXPECT_GE(peer.count("connected"), 2);
    (void)c;
}

TEST_F(CloudClientTest, StopDuringTheReconnectPauseEndsTheWorkerPromptly) {
    json value = section(1);  // nothing listens on port 1
    value["reconnect_timeout_sec"] = 60;
    setSection(value);
    CloudStreamClient::Timing timing = shortTiming();
    timing.secondMs = 1000;
    CloudStreamClient& c = started(timing);
    ASSERT_TRUE(eventually([&] { return log.contains("Reconnecting in 60 seconds..."); }, 20000));
    EXPECT_EQ(c.connectionStatus(), CloudStreamClient::NotConnected);
    const Clock::time_point start = Clock::now();
    c.stop();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_FALSE(c.running());
    EXPECT_TRUE(log.contains("CloudStreamClient worker exiting (state=0)"));
}

TEST_F(CloudClientTest, ExceptionInARequestReturnsToConnect) {
    CloudStreamClient& c = make();
    std::atomic<int> handled{0};
    c.setRequestHandler([&handled](CloudStreamClient&, uint32_t, const json& request) {
        ++handled;
        (void)request.at("args").at("missing").get<int>();  // a JSON type error
    });
    ASSERT_TRUE(c.start(devices));
    ASSERT_TRUE(identified());
    peer.command(R"({"op":"request","stream":90,"json":{"cmd":"boom","args":{}}})");
    ASSERT_TRUE(eventually([&] { return log.contains("Unknown exception"); }, 20000));
    ASSERT_TRUE(peer.waitFor("connected"));
    ASSERT_TRUE(peer.waitFor("connected"));
    EXPECT_TRUE(identified());
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(CloudClientTest, IncidentsAcknowledgedRequeuedAndNeverBeforeIdentification) {
    incidents = std::make_unique<kesl::incident::IncidentReporter>(
        "", [] { return uint64_t(0); }, [] { return uint64_t(1700000000); });
    kesl::incident::IncidentReporter& reporter = *incidents;
    kesl::incident::instanceSlot() = &reporter;
    reporter.report("a.cpp:1", "log_error", "first");
    reporter.report("b.cpp:2", "log_error", "second");
    // The first identification goes unanswered, the first report is rejected, the second unanswered.
    peer.command(R"({"op":"reply","cmd":"identify","silent":true,"times":1})");
    peer.command(R"({"op":"reply","cmd":"incident_report","silent":true,"times":1})");
    peer.command(R"({"op":"reply","cmd":"incident_report","status":1,"body":{},"times":1})");
    ASSERT_TRUE(peer.waitFor("ok"));
    started();
    const auto named = [](const char* cmd) {
        return [cmd](const rapidjson::Document& d) { return d["cmd"].IsString() && std::string(d["cmd"].GetString()) == cmd; };
    };
    auto firstIdentify = peer.waitFor("request", named("identify"));
    auto secondIdentify = peer.waitFor("request", named("identify"));
    ASSERT_TRUE(firstIdentify && secondIdentify);
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto report = peer.waitFor("request", named("incident_report"));
        ASSERT_TRUE(report) << attempt;
        EXPECT_GT((*report)["stream"].GetUint(), (*secondIdentify)["stream"].GetUint());
        const auto& incidents = (*report)["doc"]["args"]["incidents"];
        ASSERT_EQ(incidents.Size(), 2u) << attempt;
        EXPECT_STREQ(incidents[0]["key"].GetString(), "a.cpp:1");
        EXPECT_STREQ(incidents[1]["message"].GetString(), "second");
        EXPECT_EQ(incidents[0]["first_ts_utc"].GetUint64(), 1700000000u);
        EXPECT_TRUE((*report)["doc"]["args"]["dropped_count"].IsUint());
    }
    ASSERT_TRUE(eventually([&] { return log.contains("[INCIDENT] flushed 2 incident(s) to server"); }, 20000));
    EXPECT_TRUE(log.contains("[INCIDENT] flush rejected by server (code=1) — requeued"));
    EXPECT_TRUE(log.contains("[INCIDENT] flush rejected by server (code=4294967295) — requeued"));
    client->stop();
    EXPECT_TRUE(reporter.takePending().incidents.empty());
}
