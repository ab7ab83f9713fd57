#pragma once

// Test helper: a simulated station behind the cloud stream client, against the stand-in cloud
// server. The station's files live under a scratch root prefix (certificates, identity, config.json),
// the database is a fresh SQLite file per test, two simulator charge points are registered and the
// card manager reads from a virtual reader. ask() sends one server request and returns its answer.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "db_test_support.h"
#include "kesl/auth_timer_manager.h"
#include "kesl/cloud/cloud_stream_client.h"
#include "kesl/config/config_manager.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/simulator/simulator_manager.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/led/led_strip_manager.h"
#include "kesl/rfid/rfid_manager.h"
#include "log/logging.h"
#include "scratch_dir.h"
#include "support/cloud_fixtures.h"
#include "support/cloud_peer.h"
#include "support/log_lines.h"
#include "zyl/fs.h"

namespace cloudtest {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint32_t kCpA = 101;
constexpr uint32_t kCpB = 102;
constexpr uint32_t kReader = 301;

inline json toJson(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return json::parse(buffer.GetString());
}

// The station's files under the root prefix, once per process.
struct StationFiles {
    testdir::ScratchDir root;
    StationFiles() {
        testsupport::installCloudCertificates(root.path().string());
        fs::create_directories(root / "data/config");
        fs::create_directories(root / "var/log");
        zyl::fs::setRootPrefix(root.path());
        EXPECT_EQ(kesl::ConfigManager::instance().init(root / "data/config.json"), zyl::ErrorE::Ok);
    }
};

inline StationFiles& stationFiles() {
    static StationFiles files;
    return files;
}

// One answer of the station: the frame status and the JSON payload (or the file's size and CRC).
struct Answer {
    bool arrived = false;
    uint32_t status = 0;
    json doc;
    bool file = false;
    uint64_t size = 0;
    uint32_t crc = 0;
};

class CloudStationTest : public ::testing::Test {
protected:
    void SetUp() override {
        stationFiles();
        testsupport::wirelog::install();
        logging::setLevel(spdlog::level::debug);
        kesl::ConfigManager& config = kesl::ConfigManager::instance();
        config.setSection("charging_points", json::array());
        config.setSection("rfid", rfidSection());
        ASSERT_EQ(dbtest::openAt(database()), zyl::ErrorE::Ok);
        ASSERT_EQ(kesl::AuthTimerManager::loadTimerList(), zyl::ErrorE::Ok);
        ASSERT_EQ(kesl::rfid::RFIDManager::instance().initialize(), zyl::ErrorE::Ok);
        ASSERT_EQ(devices.infoLoad(), zyl::ErrorE::Ok);
        using kesl::cp::InternalId;
        using kesl::cp::common::CurrentFlowE;
        auto& sim = kesl::cp::simulator::SimulatorManager::instance();
        ASSERT_EQ(sim.addCP(CurrentFlowE::ac, "Left", "cable", "type2", "3-phase", 1, 0.25f, 1.5f, InternalId(kCpA),
                            false, false),
                  InternalId(kCpA));
        ASSERT_EQ(sim.addCP(CurrentFlowE::ac, "Right", "cable", "type2", "3-phase", 2, 0.25f, 1.5f, InternalId(kCpB),
                            false, false),
                  InternalId(kCpB));
        ASSERT_TRUE(peer.startServer());
        json section = testsupport::cloudSection(peer.port(), "127.0.0.1");
        const json extra = extraSettings();
        for (const auto& [key, value] : extra.items()) section[key] = value;
        config.setSection("cloud_stream", section);
    }

    void TearDown() override {
        if (client) client->stop();
        client.reset();
        for (uint32_t id : {kCpA, kCpB}) kesl::cp::simulator::SimulatorManager::instance().removeCP(kesl::cp::InternalId(id));
        dbtest::closeDatabase();
    }

    virtual json extraSettings() const { return json::object(); }
    // The card manager's section: one virtual reader unless a test needs others.
    virtual json rfidSection() const {
        return {{"rfid_authorization_enabled", true},
                {"readers_config", json::array({{{"manufacturer", "virtual"},
                                                 {"model", "virtual"},
                                                 {"communication", "virtual"},
                                                 {"enable", 1},
                                                 {"internal_id", kReader}}})}};
    }

    fs::path root() const { return stationFiles().root.path(); }
    fs::path database() const { return scratch / "database"; }

    kesl::CloudStreamClient& start(kesl::CloudStreamTiming timing = testsupport::cloudTiming()) {
        client = std::make_unique<kesl::CloudStreamClient>(&zyl::time::getUpTime, timing);
        client->setServerIpCachePath((scratch / "SERVER_IP").string());
        EXPECT_TRUE(client->start(devices));
        EXPECT_TRUE(testsupport::eventually(
            [this] { return client->phase() == kesl::CloudStreamClient::ConnectionPhaseE::KeepAliveOnly; }, 20000));
        return *client;
    }

    // Sends one server request (with an optional binary tail, base64) and waits for its answer.
    Answer ask(const json& request, const std::string& binaryB64 = "") {
        const uint32_t stream = nextStream++;
        json command = {{"op", "request"}, {"stream", stream}, {"json", request}};
        if (!binaryB64.empty()) command["binary"] = binaryB64;
        peer.command(command.dump());
        auto event = peer.waitFor("response", [stream](const rapidjson::Document& d) { return d["stream"].GetUint() == stream; },
                                  std::chrono::milliseconds(20000));
        Answer answer;
        if (!event) return answer;
        answer.arrived = true;
        answer.status = (*event)["status"].GetUint();
        answer.file = (*event)["file"].GetBool();
        answer.size = (*event)["size"].GetUint64();
        answer.crc = (*event)["crc"].GetUint();
        if (event->HasMember("doc")) answer.doc = toJson((*event)["doc"]);
        return answer;
    }
    Answer ask(const std::string& command, const json& args) { return ask(json{{"cmd", command}, {"args", args}}); }

    void notify(const json& message) {
        peer.command(json{{"op", "request"}, {"notification", true}, {"stream", nextStream++}, {"json", message}}.dump());
    }

    // The station's next request of this name, as the server received it.
    json nextRequest(const std::string& command, long timeoutMs = 20000) {
        auto event = peer.waitFor(
            "request", [&command](const rapidjson::Document& d) { return d["cmd"].IsString() && command == d["cmd"].GetString(); },
            std::chrono::milliseconds(timeoutMs));
        return event ? toJson((*event)["doc"]) : json();
    }

    // The next request of this name with how the server answers it (its status, or "silent").
    std::pair<json, json> nextRequestAndAnswer(const std::string& command, long timeoutMs = 20000) {
        auto event = peer.waitFor(
            "request", [&command](const rapidjson::Document& d) { return d["cmd"].IsString() && command == d["cmd"].GetString(); },
            std::chrono::milliseconds(timeoutMs));
        if (!event) return {};
        return {toJson((*event)["doc"]), toJson((*event)["answer"])};
    }

    std::string sql(const std::string& statement) const { return dbtest::sqliteTool(database(), statement); }

    testsupport::LogLines log;
    testdir::ScratchDir scratch;
    testsupport::CloudPeer peer;
    kesl::DeviceManager devices;
    std::unique_ptr<kesl::CloudStreamClient> client;
    uint32_t nextStream = 1000;
};

}  // namespace cloudtest
