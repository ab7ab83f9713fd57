// Protocol proxy manager and the status report, with recording protocol services.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesl/config/config_manager.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/vendor_manager.h"
#include "kesl/protocol/protocol_proxy_manager.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/service/kesl_service.h"
#include "kesl/ws/kesl_websocket_service.h"
#include "log_capture.h"
#include "scratch_dir.h"

namespace {

using json = nlohmann::json;
using kesl::protocol::IProtocolService;
using kesl::protocol::ProtocolConnectionStatusE;
using kesl::protocol::ProtocolProxyManager;
using kesl::protocol::ProtocolTypeE;

// One journal for the recording services and the vendor, in call order, so a test can compare the
// order of events across objects. Entries read "name:event", for example "mqtt:stop"; the vendor
// writes "cp:deauthorize 4242".
std::vector<std::string> g_journal;

// A protocol service that does no work: it writes its life-cycle calls to the journal and answers
// from the public fields, which a test sets before it calls the proxy.
class RecordingService : public IProtocolService {
public:
    RecordingService(ProtocolTypeE type, const char* name) : m_type(type), m_name(name) {}
    // Makes the moment of destruction visible, which is how a test sees that the registry let go
    // of a replaced service.
    ~RecordingService() override { note("gone"); }

    bool start() override {
        // Noted before the throw, so a start that fails by exception still appears in the journal.
        // The throw leaves m_running as it was.
        note("start");
        if (throwOnStart) throw std::runtime_error("engine broke");
        m_running = startResult;
        return startResult;
    }
    void stop() override {
        note("stop");
        m_running = false;
        // An int, not a std::exception, so the caller needs a catch-all handler and has no message
        // to log. The service already counts as stopped by then.
        if (throwOnStop) throw 42;
    }
    void destroy() override {
        note("destroy");
        m_running = false;
    }
    bool running() const override { return m_running; }
    zyl::ErrorE configLoad() override { return zyl::ErrorE::Ok; }
    zyl::ErrorE configSave() const override { return zyl::ErrorE::Ok; }
    ProtocolTypeE type() const override { return m_type; }
    const char* name() const override { return m_name; }
    ProtocolConnectionStatusE connectionStatus() const override { return status; }
    json statusJson() const override { return json::object(); }
    json configJson() const override { return json::object(); }
    bool applyConfig(const json& config) override {
        note("apply");
        // The test picks the result through the config itself: {"ok": true} is accepted, an object
        // without "ok" is refused.
        return config.value("ok", false);
    }
    zyl::String lastError() const override { return error.c_str(); }
    // A fixed 12 while running, so the status test can compare the whole JSON object.
    uint64_t uptimeSec() const override { return m_running ? 12 : 0; }

    // Puts the service into a running state without a journal entry, so the journal holds just
    // what the proxy did afterwards.
    void setRunning(bool running) { m_running = running; }

    bool startResult = true;
    bool throwOnStart = false;
    bool throwOnStop = false;
    ProtocolConnectionStatusE status = ProtocolConnectionStatusE::Disconnected;
    std::string error;

private:
    void note(const char* what) const { g_journal.push_back(std::string(m_name) + ":" + what); }

    ProtocolTypeE m_type;
    // The pointer is kept, not the text, so the name must outlive the service; the callers pass
    // string literals.
    const char* m_name;
    bool m_running = false;
};

// Vendor of the charge points of the session tests; outlives the charge-point manager.
class JournalVendor : public kesl::cp::IVendorManager {
public:
    bool ownsCP(kesl::cp::InternalId id) const override { return id.value() == kCP; }
    zyl::ErrorE authorize(kesl::cp::InternalId, const zyl::String&, kesl::cp::common::AuthorizedByE) override {
        return zyl::ErrorE::Ok;
    }
    // The one vendor call that is journalled. It shows whether a session was ended, and whether
    // that came before or after the service's stop.
    zyl::ErrorE deauthorize(kesl::cp::InternalId id) override {
        g_journal.push_back("cp:deauthorize " + std::to_string(id.value()));
        return zyl::ErrorE::Ok;
    }
    zyl::ErrorE deauthorize(const zyl::String&) override { return zyl::ErrorE::Ok; }
    zyl::ErrorE pauseCharging(const zyl::String&) override { return zyl::ErrorE::Ok; }
    zyl::ErrorE resumeCharging(const zyl::String&) override { return zyl::ErrorE::Ok; }

    static constexpr uint32_t kCP = 4242;
} g_vendor;

struct Kind {
    ProtocolTypeE type;
    const char* name;
};
// The order is part of the contract: the fixture registers in this order and svc() uses the enum
// value as an index, so entry n must have type value n. The ocpp201 service calls itself "ocpp21",
// which is the name the journal, the proxy's log lines and its status JSON show.
const Kind kKinds[] = {{ProtocolTypeE::cloud_stream, "cloud_stream"},
                       {ProtocolTypeE::ocpp16, "ocpp16"},
                       {ProtocolTypeE::ocpp201, "ocpp21"},
                       {ProtocolTypeE::modbus_tcp, "modbus_tcp"},
                       {ProtocolTypeE::mqtt, "mqtt"}};

// The config manager is a process-wide singleton, so it is initialised once, and the static
// scratch directory stays for the whole run. ASSERT_EQ returns before done is set, so a failed
// init is tried again at the next SetUp.
void initConfig() {
    static testdir::ScratchDir dir;
    static bool done = false;
    if (!done) {
        ASSERT_EQ(kesl::ConfigManager::instance().init(dir / "config.json"), zyl::ErrorE::Ok);
        done = true;
    }
}

// Runs first: in a fresh process nothing is registered yet.
TEST(ProtocolProxyEmpty, NothingRegistered) {
    ProtocolProxyManager& proxy = ProtocolProxyManager::instance();
    // The registry is a singleton that later fixtures fill, so in another test order this case has
    // nothing to check and skips.
    if (!proxy.registeredTypes().empty()) GTEST_SKIP() << "registry filled by an earlier test";
    kesl::network::KESLService service;
    EXPECT_FALSE(service.isCloudServiceRunning());
    EXPECT_FALSE(service.startCloudService());
    EXPECT_EQ(proxy.getStatus(), json::parse(R"({"protocols": []})"));
    EXPECT_EQ(proxy.getService(ProtocolTypeE::mqtt), nullptr);
}

// Each test gets five new services in the one shared registry. They stay registered after the
// test, until the next SetUp replaces and destroys them. Config sections outlive a test as well,
// so SetUp writes the ones the proxy tests change back to a known state.
class ProtocolProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        initConfig();
        setProtocols(json::object());
        // Without a server address startAll would leave the cloud stream out, and the journals
        // expected below would lack "cloud_stream:start".
        kesl::ConfigManager::instance().setSection("cloud_stream", {{"address", "192.0.2.1"}});
        for (const Kind& kind : kKinds) {
            auto service = zyl::makeUnique<RecordingService>(kind.type, kind.name);
            // The raw pointer has to be taken before the move, which leaves the unique pointer
            // empty. The registry owns the service from then on.
            m_services.push_back(service.get());
            proxy().registerService(std::move(service));
        }
        // Cleared last, because registering over the previous test's services destroys them and
        // writes five "gone" entries.
        g_journal.clear();
    }

    static ProtocolProxyManager& proxy() { return ProtocolProxyManager::instance(); }
    static void setProtocols(const json& value) { kesl::ConfigManager::instance().setSection("protocols", value); }
    // Valid as long as the service is still registered; at() throws for a type beyond the
    // registered five.
    RecordingService& svc(ProtocolTypeE type) { return *m_services.at(static_cast<size_t>(type)); }

    std::vector<RecordingService*> m_services;
};

// ---- which services startAll starts ----

struct EnabledCase {
    const char* name;
    json protocols;
    std::vector<std::string> started;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the
// contents of the struct.
void PrintTo(const EnabledCase& c, std::ostream* os) { *os << c.name; }

class EnabledRuleTest : public ProtocolProxyTest, public ::testing::WithParamInterface<EnabledCase> {};

TEST_P(EnabledRuleTest, StartAll) {
    // Replaces the empty section written by SetUp; startAll reads the configuration when called,
    // so no new registration is needed.
    setProtocols(GetParam().protocols);
    proxy().startAll();
    EXPECT_EQ(g_journal, GetParam().started);
}

// The cloud stream starts in each row, even with "enabled" false, since its address decides and
// not this section. The others need a real boolean true: the text "true" counts as false.
// "version" picks one OCPP service: missing or not text gives ocpp16, so the number 2 does too,
// "2.0.1" gives the 2.0.1 service, and "2.0" matches neither. The lambda names the tests, so the
// names must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, EnabledRuleTest,
    ::testing::Values(
        EnabledCase{"EmptySection", json::object(), {"cloud_stream:start"}},
        EnabledCase{"SectionNotAnObject", json::array(), {"cloud_stream:start"}},
        EnabledCase{"CloudDisabledStillStarts", {{"cloud_stream", {{"enabled", false}}}}, {"cloud_stream:start"}},
        EnabledCase{"OcppWithoutVersionIs16", {{"ocpp", {{"enabled", true}}}}, {"cloud_stream:start", "ocpp16:start"}},
        EnabledCase{"Ocpp201", {{"ocpp", {{"enabled", true}, {"version", "2.0.1"}}}},
                    {"cloud_stream:start", "ocpp21:start"}},
        EnabledCase{"Ocpp20TextSelectsNeither", {{"ocpp", {{"enabled", true}, {"version", "2.0"}}}},
                    {"cloud_stream:start"}},
        EnabledCase{"OcppDisabled", {{"ocpp", {{"enabled", false}, {"version", "1.6"}}}}, {"cloud_stream:start"}},
        EnabledCase{"VersionOfWrongTypeIsDefault", {{"ocpp", {{"enabled", true}, {"version", 2}}}},
                    {"cloud_stream:start", "ocpp16:start"}},
        EnabledCase{"ModbusAndMqtt", {{"modbus_tcp", {{"enabled", true}}}, {"mqtt", {{"enabled", true}}}},
                    {"cloud_stream:start", "modbus_tcp:start", "mqtt:start"}},
        EnabledCase{"FlagAsTextIsFalse", {{"mqtt", {{"enabled", "true"}}}}, {"cloud_stream:start"}}),
    [](const ::testing::TestParamInfo<EnabledCase>& info) { return info.param.name; });

TEST_F(ProtocolProxyTest, StartAllSkipsRunningAndSurvivesFailures) {
    // The ocpp entry has no version, so it enables ocpp16 and leaves the 2.0.1 service to be
    // skipped as not enabled.
    setProtocols({{"modbus_tcp", {{"enabled", true}}}, {"mqtt", {{"enabled", true}}}, {"ocpp", {{"enabled", true}}}});
    svc(ProtocolTypeE::cloud_stream).setRunning(true);
    svc(ProtocolTypeE::ocpp16).throwOnStart = true;
    svc(ProtocolTypeE::modbus_tcp).startResult = false;
    testlog::LogCapture log;
    proxy().startAll();
    // The running cloud stream has no entry. An exception from ocpp16 and a false from modbus_tcp
    // are logged at different levels, and neither keeps the loop from reaching mqtt.
    EXPECT_EQ(g_journal, (std::vector<std::string>{"ocpp16:start", "modbus_tcp:start", "mqtt:start"}));
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "ProtocolProxyManager: 'ocpp16' threw exception during start: engine broke"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "ProtocolProxyManager: 'modbus_tcp' failed to start"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "ProtocolProxyManager: 'mqtt' started"));
    EXPECT_TRUE(log.contains(spdlog::level::debug, "ProtocolProxyManager: 'ocpp21' not enabled, skipping"));
}

// A cloud stream without a server is off by configuration: said once at info, not started.
TEST_F(ProtocolProxyTest, CloudStreamWithoutAServerIsNotStarted) {
    // A missing address, and one that is a number instead of text, count as no server. This is a
    // configured state, so the test also demands that no warning about a failed start appears.
    for (const json& cloud : {json{{"address", ""}}, json{{"ip", ""}}, json::object(), json{{"address", 5}}}) {
        kesl::ConfigManager::instance().setSection("cloud_stream", cloud);
        g_journal.clear();
        testlog::LogCapture log;
        proxy().startAll();
        EXPECT_TRUE(g_journal.empty()) << cloud;
        EXPECT_TRUE(log.contains(spdlog::level::info, "ProtocolProxyManager: 'cloud_stream' not started: "
                                                      "\"cloud_stream\".\"address\" names no server"))
            << cloud;
        EXPECT_FALSE(log.contains(spdlog::level::warn, "failed to start")) << cloud;
    }
    // The older key names a server as well.
    kesl::ConfigManager::instance().setSection("cloud_stream", {{"ip", "192.0.2.1"}});
    g_journal.clear();
    proxy().startAll();
    EXPECT_EQ(g_journal, (std::vector<std::string>{"cloud_stream:start"}));
}

TEST_F(ProtocolProxyTest, StopAllStopsRunningAndCatches) {
    svc(ProtocolTypeE::ocpp16).setRunning(true);
    svc(ProtocolTypeE::ocpp16).throwOnStop = true;
    svc(ProtocolTypeE::mqtt).setRunning(true);
    testlog::LogCapture log;
    proxy().stopAll();
    // ocpp16 throws from its stop, yet mqtt is stopped after it. The three services that are not
    // running get no stop call.
    EXPECT_EQ(g_journal, (std::vector<std::string>{"ocpp16:stop", "mqtt:stop"}));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "ProtocolProxyManager: 'ocpp16' threw unknown exception during stop"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "ProtocolProxyManager: 'mqtt' stopped"));
}

// ---- single services ----

TEST_F(ProtocolProxyTest, StartingOneOcppDestroysTheOther) {
    svc(ProtocolTypeE::ocpp201).setRunning(true);
    testlog::LogCapture log;
    EXPECT_TRUE(proxy().startService(ProtocolTypeE::ocpp16));
    // The running rival is destroyed, not just stopped, before the requested one is touched. The
    // requested service then gets a stop ahead of its start although it was not running.
    EXPECT_EQ(g_journal, (std::vector<std::string>{"ocpp21:destroy", "ocpp16:stop", "ocpp16:start"}));
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "ProtocolProxyManager: destroying ocpp21 \u2014 cannot run concurrently with ocpp16"));
}

TEST_F(ProtocolProxyTest, StoppedOtherOcppIsLeftAlone) {
    svc(ProtocolTypeE::ocpp16).startResult = false;
    EXPECT_FALSE(proxy().startService(ProtocolTypeE::ocpp16));
    // No "ocpp21:destroy" here, because the other service is not running. The false from start()
    // is passed on to the caller.
    EXPECT_EQ(g_journal, (std::vector<std::string>{"ocpp16:stop", "ocpp16:start"}));
}

TEST_F(ProtocolProxyTest, StartOfRunningServiceDoesNothing) {
    svc(ProtocolTypeE::mqtt).setRunning(true);
    // The running check comes before the stop and start pair, so a repeated start does not
    // interrupt a working service and still reports success.
    EXPECT_TRUE(proxy().startService(ProtocolTypeE::mqtt));
    EXPECT_TRUE(g_journal.empty());
}

TEST_F(ProtocolProxyTest, StartThatThrowsIsFalse) {
    svc(ProtocolTypeE::modbus_tcp).throwOnStart = true;
    testlog::LogCapture log;
    // The exception ends inside the proxy; the caller sees false and the reason goes to the log.
    EXPECT_FALSE(proxy().startService(ProtocolTypeE::modbus_tcp));
    EXPECT_TRUE(log.contains(spdlog::level::err, "ProtocolProxyManager: 'modbus_tcp' start threw: engine broke"));
}

TEST_F(ProtocolProxyTest, UnregisteredType) {
    // A value outside the registered five. With no service to ask for a name, the log line shows
    // the number, and each forwarding call reports failure in its own form: false, a JSON reply or
    // a null pointer.
    const auto unknown = static_cast<ProtocolTypeE>(9);
    testlog::LogCapture log;
    EXPECT_FALSE(proxy().startService(unknown));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "ProtocolProxyManager: service type 9 not registered"));
    EXPECT_FALSE(proxy().stopService(unknown));
    EXPECT_FALSE(proxy().applyConfig(unknown, json::object()));
    EXPECT_EQ(proxy().testConnection(unknown, "ws://x", "id", 5),
              json::parse(R"({"success": false, "message": "Protocol service not registered"})"));
    EXPECT_FALSE(proxy().withServiceConst(unknown, [](const IProtocolService&) {}));
    EXPECT_EQ(proxy().getService(unknown), nullptr);
}

// A charge point authorised by `source`.
void authorizedChargePoint(kesl::cp::common::AuthorizedByE source) {
    kesl::cp::GeneralCPManager& manager = kesl::cp::GeneralCPManager::instance();
    static const bool registered = [&] {
        manager.registerVendorManager(&g_vendor);
        return manager.registerCP(kesl::cp::InternalId(JournalVendor::kCP), kesl::cp::common::CurrentFlowE::ac,
                                  nullptr) == zyl::ErrorE::Ok;
    }();
    ASSERT_TRUE(registered);
    ASSERT_EQ(manager.authorize(kesl::cp::InternalId(JournalVendor::kCP), "tag", source), zyl::ErrorE::Ok);
}

struct SessionCase {
    const char* name;
    ProtocolTypeE type;
    kesl::cp::common::AuthorizedByE source;
    // Whether stopping the service of this type must end a session authorised by source.
    bool ended;
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class SessionEndTest : public ProtocolProxyTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionEndTest, StopServiceEndsItsSessionsFirst) {
    const SessionCase& c = GetParam();
    authorizedChargePoint(c.source);
    svc(c.type).setRunning(true);
    // Cleared after the authorisation, so the journal holds what stopService does and nothing from
    // the preparation.
    g_journal.clear();
    EXPECT_TRUE(proxy().stopService(c.type));
    const std::string stop = std::string(svc(c.type).name()) + ":stop";
    const std::string ended = "cp:deauthorize " + std::to_string(JournalVendor::kCP);
    // The session must end while the service is still running, so deauthorize comes first: for
    // Ocpp16 the journal is "cp:deauthorize 4242", then "ocpp16:stop". When the source belongs to
    // something else, the stop stands alone.
    const std::vector<std::string> expected = c.ended ? std::vector<std::string>{ended, stop}
                                                      : std::vector<std::string>{stop};
    EXPECT_EQ(g_journal, expected);
    // Leave the charge point without authorisation for the next case.
    kesl::cp::GeneralCPManager::instance().deauthorizeBySource(c.source);
}

// Both OCPP versions share the source ocpp, and the cloud stream answers for remote. The last row
// stops mqtt under a session started by rfid, which must survive.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionEndTest,
    ::testing::Values(SessionCase{"Cloud", ProtocolTypeE::cloud_stream, kesl::cp::common::AuthorizedByE::remote, true},
                      SessionCase{"Ocpp16", ProtocolTypeE::ocpp16, kesl::cp::common::AuthorizedByE::ocpp, true},
                      SessionCase{"Ocpp201", ProtocolTypeE::ocpp201, kesl::cp::common::AuthorizedByE::ocpp, true},
                      SessionCase{"Modbus", ProtocolTypeE::modbus_tcp, kesl::cp::common::AuthorizedByE::modbus, true},
                      SessionCase{"Mqtt", ProtocolTypeE::mqtt, kesl::cp::common::AuthorizedByE::mqtt, true},
                      SessionCase{"OtherSource", ProtocolTypeE::mqtt, kesl::cp::common::AuthorizedByE::rfid, false}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return info.param.name; });

// The counterpart of stopService: stopping all services leaves the charge point authorised, which
// is why the test has to end the session itself.
TEST_F(ProtocolProxyTest, StopAllEndsNoSessions) {
    authorizedChargePoint(kesl::cp::common::AuthorizedByE::ocpp);
    svc(ProtocolTypeE::ocpp16).setRunning(true);
    g_journal.clear();
    proxy().stopAll();
    EXPECT_EQ(g_journal, (std::vector<std::string>{"ocpp16:stop"}));
    kesl::cp::GeneralCPManager::instance().deauthorizeBySource(kesl::cp::common::AuthorizedByE::ocpp);
}

TEST_F(ProtocolProxyTest, StopService) {
    // Stopping a service that is not running succeeds without calling its stop(), as the empty
    // journal shows.
    EXPECT_TRUE(proxy().stopService(ProtocolTypeE::mqtt));
    EXPECT_TRUE(g_journal.empty());
    svc(ProtocolTypeE::mqtt).setRunning(true);
    EXPECT_TRUE(proxy().stopService(ProtocolTypeE::mqtt));
    EXPECT_EQ(g_journal, (std::vector<std::string>{"mqtt:stop"}));
}

TEST_F(ProtocolProxyTest, ForwardsConfigAndConnectionTest) {
    // The two results come from the service's own applyConfig, which shows that both the config
    // and the answer pass through the proxy.
    EXPECT_TRUE(proxy().applyConfig(ProtocolTypeE::mqtt, {{"ok", true}}));
    EXPECT_FALSE(proxy().applyConfig(ProtocolTypeE::mqtt, json::object()));
    // A registered service without a connection test gets a different message from that of an
    // unregistered type, so a caller can tell the two apart.
    EXPECT_EQ(proxy().testConnection(ProtocolTypeE::mqtt, "a", "b", 3),
              json::parse(R"({"success": false, "message": "Test connection not supported for this protocol"})"));
    const char* seen = nullptr;
    EXPECT_TRUE(proxy().withServiceConst(ProtocolTypeE::ocpp201, [&](const IProtocolService& s) { seen = s.name(); }));
    // The callback has run by the time withServiceConst returns. The pointer may be kept past it
    // because the name is a string literal.
    EXPECT_STREQ(seen, "ocpp21");
}

TEST_F(ProtocolProxyTest, RegisteringAgainReplacesAndDestroys) {
    proxy().registerService(zyl::makeUnique<RecordingService>(ProtocolTypeE::mqtt, "mqtt"));
    // Replacing destroys the old service at once, with no stop or destroy call before it.
    EXPECT_EQ(g_journal, (std::vector<std::string>{"mqtt:gone"}));
    // The old pointer now dangles, so svc() needs the new object. The cast holds because this test
    // registered a RecordingService.
    m_services[static_cast<size_t>(ProtocolTypeE::mqtt)] =
        static_cast<RecordingService*>(proxy().getService(ProtocolTypeE::mqtt));
    EXPECT_EQ(proxy().registeredTypes(),
              (std::vector<ProtocolTypeE>{ProtocolTypeE::cloud_stream, ProtocolTypeE::ocpp16, ProtocolTypeE::ocpp201,
                                          ProtocolTypeE::modbus_tcp, ProtocolTypeE::mqtt}));
}

// "enabled" comes from the configuration and "running" from the service, so they can differ: the
// cloud stream is running with enabled false, and mqtt is the other way round.
TEST_F(ProtocolProxyTest, Status) {
    setProtocols({{"mqtt", {{"enabled", true}}}});
    svc(ProtocolTypeE::cloud_stream).setRunning(true);
    svc(ProtocolTypeE::cloud_stream).status = ProtocolConnectionStatusE::Connected;
    svc(ProtocolTypeE::ocpp16).error = "no server";
    // A value outside the enumeration must come out as the text "Unknown".
    svc(ProtocolTypeE::ocpp16).status = static_cast<ProtocolConnectionStatusE>(7);
    const json status = proxy().getStatus();
    ASSERT_EQ(status["protocols"].size(), 5u);
    EXPECT_EQ(status["protocols"][0],
              json::parse(R"({"type": "cloud_stream", "running": true, "enabled": false,
                              "connection_status": "Connected", "last_error": "", "uptime_sec": 12})"));
    EXPECT_EQ(status["protocols"][1]["last_error"], "no server");
    EXPECT_EQ(status["protocols"][1]["connection_status"], "Unknown");
    EXPECT_EQ(status["protocols"][2]["type"], "ocpp21");
    EXPECT_EQ(status["protocols"][4]["enabled"], true);
}

TEST_F(ProtocolProxyTest, CloudOperationsOfTheOrchestrator) {
    kesl::network::KESLService service;
    EXPECT_FALSE(service.isCloudServiceRunning());
    EXPECT_TRUE(service.startCloudService());
    EXPECT_TRUE(service.isCloudServiceRunning());
    service.stopCloudService();
    EXPECT_FALSE(service.isCloudServiceRunning());
    // The first stop comes from starting: as with the other services, a start stops the service
    // first. Just the last entry belongs to stopCloudService.
    EXPECT_EQ(g_journal, (std::vector<std::string>{"cloud_stream:stop", "cloud_stream:start", "cloud_stream:stop"}));
}

TEST_F(ProtocolProxyTest, StatusReportListsEveryProtocol) {
    svc(ProtocolTypeE::cloud_stream).setRunning(true);
    svc(ProtocolTypeE::cloud_stream).status = ProtocolConnectionStatusE::Connecting;
    // These singletons log while being built. Building them before the capture starts keeps those
    // lines out of the exact comparison below.
    kesl::CurrentLimitManager::instance();  // created on first use, with log lines of its own
    kesl::coordination::StationCoordinationService::instance();
    kesl::ws::KESLWebsocketService::instance();  // reads its settings, with a log line, when built
    testlog::LogCapture log;
    kesl::network::KESLService service;
    service.logServiceStatuses();
    std::vector<std::string> texts;
    for (const auto& line : log.lines()) texts.push_back(line.text);
    // The device line carries the state and running time the device manager has by now.
    ASSERT_GE(texts.size(), 2u);
    // The device line is second to last, just before the closing rule. Its state and running time
    // vary from run to run, so its start, middle and end are checked separately.
    const std::string device = texts[texts.size() - 2];
    EXPECT_EQ(device.rfind("  Device:  (status=", 0), 0u) << device;
    EXPECT_NE(device.find(", runtime="), std::string::npos) << device;
    EXPECT_EQ(device.substr(device.size() - 2), "s)") << device;
    // Takes out the line just checked, so the remaining ones can be compared word for word.
    texts.erase(texts.end() - 2);
    // The report uses its own protocol names, hence "ocpp201" here where the status JSON says
    // "ocpp21". The cloud line joins two independent values: RUNNING from running() and Connecting
    // from connectionStatus().
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "=== Service Status Report ===",
                         "  WebSocket Service: STOPPED",
                         "  HTTP Service: STOPPED",
                         "  Protocol [cloud_stream]: RUNNING (Connecting)",
                         "  Protocol [ocpp16]: STOPPED (Disconnected)",
                         "  Protocol [ocpp201]: STOPPED (Disconnected)",
                         "  Protocol [modbus_tcp]: STOPPED (Disconnected)",
                         "  Protocol [mqtt]: STOPPED (Disconnected)",
                         "  Discovery Server: STOPPED",
                         "  Discovery Client: STOPPED",
                         "  Coordination Service: STOPPED",
                         "  Sunset Scheduler: STOPPED",
                         "  LED Strip Manager: STOPPED",
                         "  RFID Manager: STOPPED",
                         "  Energymeter Manager: 0 energymeters configured",
                         "  Auth Timers: 0/0 active",
                         "  Current Limiter: available=0W (0A), voltage=230V, phases=1",
                         "=============================",
                     }));
}

struct StatusText {
    // A plain number rather than the enum, so the table can also hold values that have no
    // enumerator.
    uint32_t value;
    const char* text;
};

void PrintTo(const StatusText& c, std::ostream* os) { *os << c.value; }

class ConnectionStatusTextTest : public ::testing::TestWithParam<StatusText> {};

TEST_P(ConnectionStatusTextTest, Text) {
    EXPECT_STREQ(kesl::protocol::protocolConnectionStatusToString(static_cast<ProtocolConnectionStatusE>(GetParam().value)),
                 GetParam().text);
}

// Values 0 to 4 have texts of their own. 5 is the first one past them and 7 lies further out; both
// must give "Unknown" instead of a null pointer.
INSTANTIATE_TEST_SUITE_P(Table, ConnectionStatusTextTest,
                         ::testing::Values(StatusText{0, "Disconnected"}, StatusText{1, "Connecting"},
                                           StatusText{2, "Connected"}, StatusText{3, "Rejected"},
                                           StatusText{4, "Error"}, StatusText{5, "Unknown"},
                                           StatusText{7, "Unknown"}));

}  // namespace
