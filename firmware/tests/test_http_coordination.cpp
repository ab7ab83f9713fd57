// Discovery and coordination endpoints in a network namespace of the test's own: the server on
// 127.0.0.1 with a token, the process's discovery server and client and coordination service,
// frames sent by the test to 127.0.0.1:25400.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../../ocpp/tests/node_peer.h"
#include "discovery_test_frames.h"
#include "http_token_test.h"
#include "kesl/coordination/discovery_client.h"
#include "kesl/coordination/discovery_server.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/coordination/sync_session_holder.h"
#include "net_test_util.h"

namespace {

using httptest::Reply;
using kesl::KESLDiscoveryClient;
using kesl::KESLDiscoveryServer;
using kesl::coordination::StationCoordinationService;
using nlohmann::json;

class CoordinationEndpointsTest : public httptest::TokenHttpTest {
protected:
    void SetUp() override {
        // Entered before the server and the services start, so that their threads live in it.
        NETTEST_ENTER_NETNS(m_ns);
        TokenHttpTest::SetUp();
    }
    void TearDown() override {
        KESLDiscoveryServer::instance().stop();
        KESLDiscoveryClient::instance().stop();
        StationCoordinationService::instance().stop();
        TokenHttpTest::TearDown();
        m_ns.leave();
    }
    void setGroup(bool discoveryEnabled) {
        ASSERT_EQ(m_device.configSave(), zyl::ErrorE::Ok);  // a device section, so that a load reads the group
        kesl::ConfigManager::instance().setSection(
            "group", {{"discovery_enabled", discoveryEnabled}, {"energy_group_id", 0}, {"topological_group_id", 0},
                      {"is_master", false}});
        ASSERT_EQ(m_device.configLoad(), zyl::ErrorE::Ok);
        ASSERT_EQ(m_device.groupConfig().discovery_enabled.value(), discoveryEnabled);
    }
    // A POST without and with a malformed body: both replies, which must be equal.
    json post(const std::string& path) {
        const Reply plain = authPost(path);
        EXPECT_EQ(plain.status, 200) << path;
        return plain.json();
    }
    json postWithBody(const std::string& path) {
        const Reply reply = authPost(path, {"-H", "Content-Type: application/json", "--data-binary", "{\"x\":"});
        EXPECT_EQ(reply.status, 200) << path;
        return reply.json();
    }

    nettest::Netns m_ns{"http-coord"};
};

TEST_F(CoordinationEndpointsTest, DiscoveryServerFramesCountsClearAndRestarts) {
    EXPECT_EQ(authGet("/discovery").body, R"({"results":[]})");
    EXPECT_EQ(send("POST", "/discovery/server/start").status, 403);

    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(post("/discovery/server/start"),
                  json({{"success", true}, {"message", "Discovery server started"}, {"running", true}}));
        EXPECT_EQ(postWithBody("/discovery/server/start"),
                  json({{"success", true}, {"message", "Discovery server already running"}, {"running", true}}));

        KESLDiscoveryServer& server = KESLDiscoveryServer::instance();
        const uint32_t before = server.receivedCount();
        // Frames may be sent before the socket is bound: resend until both are counted.
        ASSERT_TRUE(peertest::waitUntil([&] {
            discoverytest::sendFrom("127.0.0.2", discoverytest::frameOf(discoverytest::stationDoc("ST-A")));
            discoverytest::sendFrom("127.0.0.3", discoverytest::frameOf(discoverytest::stationDoc("ST-B")));
            return server.resultCounts().first == 2;
        }));
        EXPECT_GT(server.receivedCount(), before);
        const json list = authGet("/discovery").json()["results"];
        ASSERT_EQ(list.size(), 2u) << list;
        std::vector<std::string> serials;
        for (const json& e : list) serials.push_back(e["serial_number"]);
        std::sort(serials.begin(), serials.end());
        EXPECT_EQ(serials, (std::vector<std::string>{"ST-A", "ST-B"}));
        const json status = authGet("/discovery/status").json();
        EXPECT_EQ(status["server"]["running"], true);
        EXPECT_EQ(status["server"]["devices_total"], 2);
        EXPECT_EQ(status["server"]["devices_online"], 2);
        EXPECT_EQ(status["server"]["messages_received"], server.receivedCount());

        EXPECT_EQ(postWithBody("/discovery/clear"), json({{"success", true}, {"message", "Discovery results cleared"}}));
        EXPECT_EQ(authGet("/discovery/status").json()["server"],
                  json({{"running", true}, {"messages_received", 0}, {"devices_online", 0}, {"devices_total", 0}}));
        EXPECT_EQ(authGet("/discovery").body, R"({"results":[]})");

        for (int stop = 0; stop < 2; ++stop) {
            EXPECT_EQ(post("/discovery/server/stop"),
                      json({{"success", true}, {"message", "Discovery server stopped"}, {"running", false}}));
        }
    }
}

TEST_F(CoordinationEndpointsTest, DiscoveryClientStartsAndStopsRepeatedly) {
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(post("/discovery/client/start"),
                  json({{"success", true}, {"message", "Discovery client started"}, {"running", true}}));
        EXPECT_EQ(postWithBody("/discovery/client/start"),
                  json({{"success", true}, {"message", "Discovery client already running"}, {"running", true}}));
        const json status = authGet("/discovery/status").json();
        EXPECT_EQ(status["client"]["running"], true);
        EXPECT_TRUE(status["client"]["messages_sent"].is_number_unsigned()) << status;
        for (int stop = 0; stop < 2; ++stop) {
            EXPECT_EQ(post("/discovery/client/stop"),
                      json({{"success", true}, {"message", "Discovery client stopped"}, {"running", false}}));
        }
    }
}

TEST_F(CoordinationEndpointsTest, CoordinationStartsWithOneSessionManager) {
    StationCoordinationService& service = StationCoordinationService::instance();

    // Without discovery the service starts without a thread.
    setGroup(false);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(postWithBody("/coordination/start"),
                  json({{"success", true}, {"message", "Coordination service started"}, {"running", false}}));
    }
    EXPECT_EQ(service.getSyncSessionManager(), &kesl::coordination::processSyncSessionManager());

    setGroup(true);
    for (int round = 0; round < 2; ++round) {
        std::vector<json> replies(4);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < replies.size(); ++i) {
            threads.emplace_back([this, &replies, i] { replies[i] = post("/coordination/start"); });
        }
        for (std::thread& t : threads) t.join();
        int started = 0;
        for (const json& r : replies) {
            EXPECT_EQ(r["running"], true) << r;
            started += r["message"] == "Coordination service started" ? 1 : 0;
        }
        EXPECT_GE(started, 1);
        EXPECT_EQ(post("/coordination/start"),
                  json({{"success", true}, {"message", "Coordination service already running"}, {"running", true}}));
        EXPECT_EQ(service.getSyncSessionManager(), &kesl::coordination::processSyncSessionManager());
        EXPECT_EQ(service.stationId(), m_device.deviceGet().info.serial_number.value());

        for (int stop = 0; stop < 2; ++stop) {
            EXPECT_EQ(postWithBody("/coordination/stop"),
                      json({{"success", true}, {"message", "Coordination service stopped"}, {"running", false}}));
        }
    }
}

}  // namespace
