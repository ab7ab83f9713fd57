// The cloud stream client behind the protocol registry: status mapping, and start, stop and
// configuration through the proxy manager against the stand-in cloud server.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "kesl/cloud/cloud_stream_client.h"
#include "kesl/config/config_manager.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/protocol/cloud_stream_protocol_adapter.h"
#include "kesl/protocol/protocol_proxy_manager.h"
#include "scratch_dir.h"
#include "support/cloud_fixtures.h"
#include "support/cloud_peer.h"
#include "support/log_lines.h"
#include "zyl/fs.h"

using kesl::CloudStreamClient;
using kesl::protocol::CloudStreamProtocolAdapter;
using kesl::protocol::IProtocolService;
using kesl::protocol::ProtocolConnectionStatusE;
using kesl::protocol::ProtocolProxyManager;
using kesl::protocol::ProtocolTypeE;
using nlohmann::json;
using testsupport::CloudPeer;
using testsupport::cloudPki;
using testsupport::eventually;
using zyl::ErrorE;

namespace {

namespace fs = std::filesystem;

// The station's certificates under the root prefix and config.json, set up once per process.
struct Station {
    testdir::ScratchDir root;
    Station() {
        testsupport::installCloudCertificates(root.path().string());
        zyl::fs::setRootPrefix(root.path());
        EXPECT_EQ(kesl::ConfigManager::instance().init(root / "config.json"), ErrorE::Ok);
        EXPECT_EQ(kesl::DeviceManager::instance().infoLoad(), ErrorE::Ok);
    }
};

json section(int port) { return testsupport::cloudSection(port, "127.0.0.1"); }

CloudStreamClient::Timing shortTiming() { return testsupport::cloudTiming(); }

class CloudAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        static Station station;
        testsupport::wirelog::install();
        ASSERT_TRUE(peer.startServer());
        client.setServerIpCachePath((scratch / "SERVER_IP").string());
        proxy.registerService(zyl::UniquePtr<IProtocolService>(new CloudStreamProtocolAdapter(client)));
        adapter = proxy.getService(ProtocolTypeE::cloud_stream);
        ASSERT_NE(adapter, nullptr);
    }
    void TearDown() override { proxy.stopAll(); }
    // Like the service's own, the client outlives the registry that holds its adapter.
    static CloudStreamClient& sharedClient() {
        static CloudStreamClient shared{&zyl::time::getUpTime, shortTiming()};
        return shared;
    }
    void setSection(const json& value) { kesl::ConfigManager::instance().setSection("cloud_stream", value); }
    json status() const {
        json out;
        proxy.withServiceConst(ProtocolTypeE::cloud_stream, [&](const IProtocolService& s) { out = s.statusJson(); });
        return out;
    }

    testdir::ScratchDir scratch;
    CloudPeer peer;
    CloudStreamClient& client = sharedClient();
    ProtocolProxyManager& proxy = ProtocolProxyManager::instance();
    IProtocolService* adapter = nullptr;
};

}  // namespace

TEST(CloudAdapterStatusTest, ClientStatusMapsToProtocolStatus) {
    const std::pair<int, ProtocolConnectionStatusE> cases[] = {
        {CloudStreamClient::Connected, ProtocolConnectionStatusE::Connected},
        {CloudStreamClient::NotConnected, ProtocolConnectionStatusE::Disconnected},
        {CloudStreamClient::CertificateNotFound, ProtocolConnectionStatusE::Error},
        {CloudStreamClient::Failed, ProtocolConnectionStatusE::Error},
        {7, ProtocolConnectionStatusE::Connected},
        {-1, ProtocolConnectionStatusE::Connected},
    };
    for (const auto& [client, expected] : cases) {
        EXPECT_EQ(CloudStreamProtocolAdapter::statusOf(client), expected) << client;
    }
}

TEST_F(CloudAdapterTest, StartsConnectsAndStopsThroughTheRegistry) {
    setSection(section(peer.port()));
    EXPECT_EQ(adapter->type(), ProtocolTypeE::cloud_stream);
    EXPECT_STREQ(adapter->name(), "cloud_stream");
    EXPECT_EQ(adapter->configJson(), json({{"type", "cloud_stream"}}));
    EXPECT_EQ(adapter->configSave(), ErrorE::Ok);
    EXPECT_EQ(adapter->authorizeIdTag("04AABBCC", IProtocolService::IdTokenTypeE::ISO14443),
              IProtocolService::AUTH_NOT_RUNNING);
    ASSERT_EQ(adapter->configLoad(), ErrorE::Ok);
    EXPECT_EQ(status(), json({{"running", false}, {"connection_status", "Disconnected"}, {"connected", false}}));

    ASSERT_TRUE(proxy.startService(ProtocolTypeE::cloud_stream));
    EXPECT_TRUE(adapter->running());
    ASSERT_TRUE(eventually([&] { return adapter->connectionStatus() == ProtocolConnectionStatusE::Connected; },
                           20000));
    EXPECT_TRUE(eventually([&] { return client.phase() == CloudStreamClient::ConnectionPhaseE::KeepAliveOnly; },
                           20000));
    EXPECT_EQ(status(), json({{"running", true}, {"connection_status", "Connected"}, {"connected", true}}));
    // A new configuration is not applied on the fly; it takes a stop and a start.
    EXPECT_FALSE(proxy.applyConfig(ProtocolTypeE::cloud_stream, section(peer.port())));
    EXPECT_TRUE(adapter->running());

    ASSERT_TRUE(proxy.stopService(ProtocolTypeE::cloud_stream));
    EXPECT_FALSE(adapter->running());
    EXPECT_EQ(status(), json({{"running", false}, {"connection_status", "Disconnected"}, {"connected", false}}));

    // Started again, the client connects afresh.
    ASSERT_TRUE(proxy.startService(ProtocolTypeE::cloud_stream));
    EXPECT_TRUE(eventually([&] { return client.phase() == CloudStreamClient::ConnectionPhaseE::KeepAliveOnly; },
                           20000));
}

TEST_F(CloudAdapterTest, UnusableSectionStartsNoWorker) {
    const json broken[] = {{{"address", ""}}, {{"port", 0}}, {{"log_dir", ""}}};
    for (const json& change : broken) {
        json value = section(peer.port());
        value.update(change);
        setSection(value);
        EXPECT_NE(adapter->configLoad(), ErrorE::Ok) << change;
        EXPECT_FALSE(proxy.startService(ProtocolTypeE::cloud_stream)) << change;
        EXPECT_FALSE(adapter->running()) << change;
    }
    proxy.startAll();
    EXPECT_FALSE(adapter->running());
    EXPECT_EQ(peer.count("connected"), 0);
}

TEST_F(CloudAdapterTest, MissingClientCertificateIsAnErrorWhileTheWorkerRuns) {
    json value = section(peer.port());
    value["cert_dir"] = "/data/cert/absent";
    setSection(value);
    ASSERT_TRUE(proxy.startService(ProtocolTypeE::cloud_stream));
    // The worker connects with the direct paths, but the certificate folder is missing.
    ASSERT_TRUE(eventually([&] { return client.phase() == CloudStreamClient::ConnectionPhaseE::KeepAliveOnly; },
                           20000));
    EXPECT_TRUE(adapter->running());
    EXPECT_EQ(adapter->connectionStatus(), ProtocolConnectionStatusE::Error);
    EXPECT_EQ(status(), json({{"running", true}, {"connection_status", "Error"}, {"connected", false}}));
}
