#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kesl/config/config_manager.h"
#include "kesl/protocol/ocpp_protocol_service.h"
#include "kesl/protocol/ocpp_service_manager.h"
#include "kesl/protocol/protocol_proxy_manager.h"
#include "scratch_dir.h"
#include "support/log_lines.h"

namespace {

using kesl::protocol::IOcppEngine;
using kesl::protocol::IProtocolService;
using kesl::protocol::OcppProtocolService;
using kesl::protocol::ProtocolConnectionStatusE;
using nlohmann::json;

// An engine that records what the wrapper asks of it.
struct StubEngine : IOcppEngine {
    void init(const json& ocpp) override {
        configs.push_back(ocpp);
        implemented = true;
    }
    bool start() override {
        ++starts;
        isRunning = implemented && startResult;
        return startResult;
    }
    void stop() override {
        ++stops;
        isRunning = false;
    }
    void destroy() override {
        stop();
        implemented = false;
    }
    bool running() const override { return isRunning; }
    ProtocolConnectionStatusE connectionStatus() const override { return status; }
    uint32_t authorizeIdTag(const zyl::String& idTag, IProtocolService::IdTokenTypeE type) override {
        tags.push_back(idTag.c_str());
        types.push_back(type);
        return authResult;
    }

    std::vector<json> configs;
    bool implemented = false;
    bool isRunning = false;
    bool startResult = true;
    int starts = 0;
    int stops = 0;
    ProtocolConnectionStatusE status = ProtocolConnectionStatusE::Disconnected;
    uint32_t authResult = 0;
    std::vector<std::string> tags;
    std::vector<IProtocolService::IdTokenTypeE> types;
};

class OcppWrapper : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static testdir::ScratchDir dir;
        ASSERT_EQ(kesl::ConfigManager::instance().init(dir / "config.json"), zyl::ErrorE::Ok);
    }
    static void setOcpp(const json& protocols) { kesl::ConfigManager::instance().setSection("protocols", protocols); }

    struct Wrapped {
        StubEngine* engine;
        std::unique_ptr<OcppProtocolService> service;
    };
    static Wrapped make(const kesl::protocol::OcppVersionTable& version) {
        auto engine = zyl::makeUnique<StubEngine>();
        StubEngine* raw = engine.get();
        return {raw, std::make_unique<OcppProtocolService>(version, std::move(engine))};
    }
};

TEST_F(OcppWrapper, StartRulesAndLastErrors) {
    struct Case {
        const char* name;
        json protocols;
        bool started16;
        const char* error16;
        bool started201;
        const char* error201;
    };
    const std::vector<Case> cases = {
        {"no ocpp", json::object(), false, "OCPP not configured", false, "OCPP not configured"},
        {"disabled", {{"ocpp", {{"enabled", false}}}}, false, "OCPP disabled in config", false,
         "OCPP disabled in config"},
        {"enabled as text", {{"ocpp", {{"enabled", "true"}}}}, false, "OCPP disabled in config", false,
         "OCPP disabled in config"},
        {"default version", {{"ocpp", {{"enabled", true}}}}, true, "", false, "OCPP version is not 2.0.1"},
        {"2.0", {{"ocpp", {{"enabled", true}, {"version", "2.0"}}}}, false, "OCPP version is not 1.6", true, ""},
        {"2.0.1", {{"ocpp", {{"enabled", true}, {"version", "2.0.1"}}}}, false, "OCPP version is not 1.6", true, ""},
        {"2.1", {{"ocpp", {{"enabled", true}, {"version", "2.1"}}}}, false, "OCPP version is not 1.6", false,
         "OCPP version is not 2.0.1"},
    };
    for (const Case& c : cases) {
        setOcpp(c.protocols);
        auto v16 = make(kesl::protocol::OCPP16_VERSION);
        auto v201 = make(kesl::protocol::OCPP201_VERSION);
        EXPECT_EQ(v16.service->start(), c.started16) << c.name;
        EXPECT_EQ(std::string(v16.service->lastError().c_str()), c.error16) << c.name;
        EXPECT_EQ(v201.service->start(), c.started201) << c.name;
        EXPECT_EQ(std::string(v201.service->lastError().c_str()), c.error201) << c.name;
        EXPECT_EQ(v16.engine->configs.size(), c.started16 ? 1u : 0u) << c.name;
    }
    // The engine's failure to start
    setOcpp({{"ocpp", {{"enabled", true}}}});
    auto failing = make(kesl::protocol::OCPP16_VERSION);
    failing.engine->startResult = false;
    EXPECT_FALSE(failing.service->start());
    EXPECT_EQ(std::string(failing.service->lastError().c_str()), "OCPP 1.6 service failed to start");
    failing.engine->startResult = true;
    EXPECT_TRUE(failing.service->start());
    EXPECT_EQ(std::string(failing.service->lastError().c_str()), "");
}

TEST_F(OcppWrapper, VersionObjectIsLaidOverTheTop) {
    const json ocpp = {{"enabled", true},
                       {"server_url", "A"},
                       {"station_id", "S"},
                       {"ocpp16", {{"server_url", "B"}}},
                       {"ocpp20", {{"server_url", "C"}, {"extra", 1}}}};
    setOcpp({{"ocpp", ocpp}});
    auto v16 = make(kesl::protocol::OCPP16_VERSION);
    ASSERT_TRUE(v16.service->start());
    EXPECT_EQ(v16.engine->configs.at(0)["server_url"], "B");
    EXPECT_EQ(v16.engine->configs.at(0)["station_id"], "S");
    EXPECT_TRUE(v16.engine->configs.at(0).contains("ocpp16"));
    EXPECT_FALSE(v16.engine->configs.at(0).contains("extra"));

    json v2 = ocpp;
    v2["version"] = "2.0.1";
    setOcpp({{"ocpp", v2}});
    auto v201 = make(kesl::protocol::OCPP201_VERSION);
    ASSERT_TRUE(v201.service->start());
    EXPECT_EQ(v201.engine->configs.at(0)["server_url"], "C");
    EXPECT_EQ(v201.engine->configs.at(0)["extra"], 1);
    EXPECT_EQ(v201.service->configJson(), v2);
}

TEST_F(OcppWrapper, ApplyConfigStatusAndAuthorisation) {
    setOcpp({{"ocpp", {{"enabled", true}}}});
    auto w = make(kesl::protocol::OCPP201_VERSION);
    EXPECT_TRUE(w.service->applyConfig(json::object()));  // stopped: nothing starts
    EXPECT_EQ(w.engine->starts, 0);
    EXPECT_EQ(w.service->authorizeIdTag("tag", IProtocolService::IdTokenTypeE::ISO15693),
              IProtocolService::AUTH_NOT_RUNNING);
    EXPECT_TRUE(w.engine->tags.empty());
    EXPECT_EQ(w.service->statusJson(), json({{"running", false}, {"connection_status", "Disconnected"},
                                             {"connected", false}}));

    setOcpp({{"ocpp", {{"enabled", true}, {"version", "2.0"}}}});
    ASSERT_TRUE(w.service->start());
    w.engine->status = ProtocolConnectionStatusE::Connected;
    EXPECT_EQ(w.service->statusJson(), json({{"running", true}, {"connection_status", "Connected"},
                                             {"connected", true}}));
    for (const auto& [engineResult, expected] :
         std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 3}}) {
        w.engine->authResult = engineResult;
        EXPECT_EQ(w.service->authorizeIdTag("tag", IProtocolService::IdTokenTypeE::ISO15693), expected);
    }
    EXPECT_EQ(w.engine->types.back(), IProtocolService::IdTokenTypeE::ISO15693);

    {
        testsupport::LogLines log;
        EXPECT_TRUE(w.service->applyConfig(json::object()));
        EXPECT_EQ(w.engine->stops, 1);
        EXPECT_EQ(w.engine->starts, 2);
        bool logged = false;
        for (const auto& line : log.lines()) {
            logged = logged || line.text.find("OCPP 2.0.1: Restarting to apply new config") != std::string::npos;
        }
        EXPECT_TRUE(logged);
    }

    // 1.6 has no token kind: the engine always gets the default
    auto w16 = make(kesl::protocol::OCPP16_VERSION);
    setOcpp({{"ocpp", {{"enabled", true}}}});
    ASSERT_TRUE(w16.service->start());
    w16.service->authorizeIdTag("tag", IProtocolService::IdTokenTypeE::ISO15693);
    EXPECT_EQ(w16.engine->types.back(), IProtocolService::IdTokenTypeE::ISO14443);
    EXPECT_EQ(std::string(w16.service->name()), "ocpp16");
    EXPECT_EQ(std::string(make(kesl::protocol::OCPP201_VERSION).service->name()), "ocpp21");
}

TEST_F(OcppWrapper, TestConnectionChecksTheSettingsOnly) {
    auto w = make(kesl::protocol::OCPP16_VERSION);
    struct Case {
        const char* url;
        const char* id;
        bool success;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {"", "id", false, "Server URL is empty"},
             {"ws://x", "", false, "Station ID is empty"},
             {"http://x", "id", false, "Invalid server URL. Must start with ws:// or wss://"},
             {"WSS://x", "id", false, "Invalid server URL. Must start with ws:// or wss://"},
             {"wss://", "id", true, "Configuration validated. Server URL and Station ID format are correct."},
         }) {
        const json answer = w.service->testConnection(c.url, c.id, 5);
        EXPECT_EQ(answer["success"], c.success) << c.url;
        EXPECT_EQ(answer["message"], c.message) << c.url;
        if (c.success) { EXPECT_EQ(answer["station_id"], c.id); }
    }
}

TEST_F(OcppWrapper, ServiceManagerPicksTheVersion) {
    kesl::OcppServiceManager manager;
    auto& proxy = kesl::protocol::ProtocolProxyManager::instance();
    if (proxy.getService(kesl::protocol::ProtocolTypeE::ocpp16) == nullptr) {
        EXPECT_FALSE(manager.running(""));
        EXPECT_EQ(manager.connectionStatus("2.1"), ProtocolConnectionStatusE::Disconnected);
    }
    setOcpp({{"ocpp", {{"enabled", true}, {"version", "2.0.1"}}}});
    auto w201 = make(kesl::protocol::OCPP201_VERSION);
    auto w16 = make(kesl::protocol::OCPP16_VERSION);
    StubEngine* e201 = w201.engine;
    StubEngine* e16 = w16.engine;
    proxy.registerService(zyl::UniquePtr<IProtocolService>(w201.service.release()));
    proxy.registerService(zyl::UniquePtr<IProtocolService>(w16.service.release()));
    e201->isRunning = true;
    e201->status = ProtocolConnectionStatusE::Rejected;
    e16->status = static_cast<ProtocolConnectionStatusE>(9);
    EXPECT_TRUE(manager.running("2.1"));
    EXPECT_TRUE(manager.running("2.0.1"));
    EXPECT_FALSE(manager.running(""));
    EXPECT_FALSE(manager.running("2.0"));
    EXPECT_EQ(manager.connectionStatus("2.0.1"), ProtocolConnectionStatusE::Rejected);
    EXPECT_EQ(manager.connectionStatus("1.6"), ProtocolConnectionStatusE::Disconnected);
}

}  // namespace
