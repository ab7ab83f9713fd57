// Coordination settings and status, discovery removal, group current limit and the
// synchronisation endpoints, on the real server (127.0.0.1, with a token) in a network
// namespace of the test's own: the process's coordination service, discovery server and
// managers, and where two stations are needed a second coordination stack on loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../ocpp/tests/node_peer.h"
#include "discovery_test_frames.h"
#include "http_token_test.h"
#include "kesl/coordination/discovery_server.h"
#include "kesl/coordination/display_sync_manager.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/coordination/sync_session_holder.h"
#include "kesl/coordination/topological_group_sync_manager.h"
#include "kesl/http/http_service_impl.h"
#include "net_test_util.h"
#include "support/coordination_cluster.h"
#include "support/golden_table.h"
#include "zyl/time.h"

namespace {

namespace fs = std::filesystem;
using httptest::Reply;
using kesl::KESLDiscoveryServer;
using kesl::coordination::StationCoordinationService;
using kesl::coordination::SyncDataTypeE;
using nlohmann::json;
using testsupport::GoldenRow;

// Each test talks to singletons that outlive it: the coordination service, the discovery server
// and the managers. The server runs in the same process, so a test can post a request and then
// look at the singleton, the device manager or config.json directly. TwoStationsTest builds on
// this fixture and adds a peer.
class CoordinationSettingsTest : public httptest::TokenHttpTest {
protected:
    void SetUp() override {
        // Entered before the server and the services start, so that their threads live in it.
        NETTEST_ENTER_NETNS(m_ns);
        TokenHttpTest::SetUp();
    }
    void TearDown() override {
        // The reverse of SetUp: both services stop while the server and the namespace still exist,
        // and the namespace is left last. The stops run for every test, also for those that
        // started neither, because a service left running would carry its threads and its state
        // into the next test.
        KESLDiscoveryServer::instance().stop();
        StationCoordinationService::instance().stop();
        TokenHttpTest::TearDown();
        m_ns.leave();
    }

    // The returned function captures this, so it may be used only while the fixture lives. A GET
    // drops the body argument; other methods send it even when it is empty, and that is how the
    // table rows with "" produce a body that is not JSON.
    testsupport::GoldenClient client() {
        return [this](const std::string& method, const std::string& path, const std::string& body) {
            std::vector<std::string> extra;
            if (method != "GET") extra = {"-H", "Content-Type: application/json", "--data-binary", body};
            return send(method, path, withToken(extra));
        };
    }
    // Drops the HTTP status and parses the body, so it suits requests whose reply is known to be
    // JSON. A test that needs the status, as the failed save does, calls client() itself.
    json call(const std::string& method, const std::string& path, const std::string& body = "{}") {
        return client()(method, path, body).json();
    }
    // The device's group settings as config.json holds them, with keys of coordination's own.
    void setGroup(const json& group) {
        ASSERT_EQ(m_device.configSave(), zyl::ErrorE::Ok);  // a device section, so that a load reads the group
        kesl::ConfigManager::instance().setSection("group", group);
        // The load brings the section set above into the device manager, whose groupConfig() the
        // tests and the two-station setup read. A failed ASSERT here returns from this helper
        // only; the calling test runs on.
        ASSERT_EQ(m_device.configLoad(), zyl::ErrorE::Ok);
    }
    // Reads the file and not the configuration manager's memory, so a match proves that the change
    // was really saved. A missing or broken file makes the parse throw; a file without the section
    // gives null.
    static json savedGroup() {
        std::ifstream in(processConfigFile());
        return json::parse(in)["group"];
    }

    nettest::Netns m_ns{"http-coordctl"};
};

// Replies whose text is fixed; an empty body is not JSON.
TEST_F(CoordinationSettingsTest, ArgumentAndStateRepliesTable) {
    kesl::coordination::TopologicalGroupSyncManager& topo = kesl::coordination::TopologicalGroupSyncManager::instance();
    // Builds a check that ignores the reply and asks the manager itself, so a row proves the
    // effect and not only the echo. The type and flag are captured by value because the check runs
    // after this call has returned.
    auto syncEnabled = [&topo](SyncDataTypeE type, bool on) {
        return [&topo, type, on](const json&) { EXPECT_EQ(topo.isSyncEnabled(type), on); };
    };
    // For replies that carry the parser's own text: the wording is not compared, only that it is
    // there. The size of 2 rules out any key besides success and the named one. Handlers differ in
    // that name, "error" for some and "message" for others.
    auto failedParse = [](const char* key) {
        return [key](const json& reply) {
            EXPECT_EQ(reply["success"], false) << reply;
            EXPECT_TRUE(reply[key].is_string() && !reply[key].get<std::string>().empty()) << reply;
            EXPECT_EQ(reply.size(), 2u) << reply;
        };
    };
    // Only the keys every station has: neither master nor follower.
    auto idleGroupStatus = [](const json& reply) {
        // The JSON object iterates its keys in alphabetical order, so the expected list is written
        // in that order. Comparing the whole list catches an extra key as well as a missing one.
        std::vector<std::string> keys;
        for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"election_state", "enabled", "energy_group_id", "is_elected",
                                                  "is_master", "priority", "running", "station_id"}))
            << reply;
        EXPECT_EQ(reply["enabled"], false);
    };
    // The service is shared by the process and may still hold a session manager from an earlier
    // test. Without this line the 503 row of the broadcast and the status row without
    // active_session would depend on which test ran before.
    StationCoordinationService::instance().setSyncSessionManager(nullptr);

    // A row holds name, path, request body, status, exact reply text, an optional check and the
    // method where it is GET. An empty reply text goes with a check that looks at the reply
    // instead. Order matters: "off" switches the timers off, and the next row enables "all" and
    // expects the timers to be off still, since "all" does not stand for the other types.
    const std::vector<GoldenRow> rows = {
        {"discovery remove: not JSON", "/discovery/remove", "", 400, R"({"message":"Invalid JSON","success":false})"},
        {"discovery remove: no serial", "/discovery/remove", "{}", 400,
         R"({"message":"Missing serial_number parameter","success":false})"},
        {"discovery remove: serial not text", "/discovery/remove", R"({"serial_number":42})", 400,
         R"({"message":"Invalid JSON","success":false})"},
        {"discovery remove: unknown", "/discovery/remove", R"({"serial_number":"NOPE"})", 404,
         R"({"message":"Device not found","success":false})"},
        {"config: not JSON", "/coordination/config", "", 400, "", failedParse("error")},
        {"group limit: not JSON", "/coordination/group-limit/enable", "", 400, "", failedParse("error")},
        {"group limit: no coordination service", "/coordination/group-limit/enable", R"({"priority":7})", 500,
         R"({"message":"Failed to enable group current limit","success":false})"},
        {"group limit: disable when off", "/coordination/group-limit/disable", "", 200,
         R"({"message":"Group current limit disabled","success":true})"},
        {"group limit: status", "/coordination/group-limit/status", "", 200, "", idleGroupStatus, "GET"},
        {"group limit: election", "/coordination/group-limit/election", "", 200, "",
         [](const json& reply) {
             EXPECT_TRUE(reply["participants"].is_array()) << reply;
             EXPECT_EQ(reply["is_master"], false);
         },
         "GET"},
        {"sync enable: not JSON", "/topological-sync/enable", "", 400, "", failedParse("message")},
        {"sync enable: capital letters", "/topological-sync/enable", R"({"data_type":"TIMERS","enabled":true})", 400,
         R"({"message":"Invalid data type","success":false})"},
        {"sync enable: no flag", "/topological-sync/enable", R"({"data_type":"timers"})", 400,
         R"({"message":"Missing 'data_type' or 'enabled' field","success":false})"},
        {"sync enable: flag not boolean", "/topological-sync/enable", R"({"data_type":"timers","enabled":1})", 400,
         R"({"message":"Missing 'data_type' or 'enabled' field","success":false})"},
        {"sync enable: off", "/topological-sync/enable", R"({"data_type":"timers","enabled":false})", 200,
         R"({"data_type":"timers","enabled":false,"success":true})", syncEnabled(SyncDataTypeE::TIMERS, false)},
        {"sync enable: all is a type of its own", "/topological-sync/enable", R"({"data_type":"all","enabled":true})",
         200, R"({"data_type":"all","enabled":true,"success":true})", syncEnabled(SyncDataTypeE::TIMERS, false)},
        {"sync request: not JSON", "/topological-sync/request", "", 400, "", failedParse("message")},
        {"sync request: nothing known", "/topological-sync/request", R"({"data_types":["x",5]})", 200,
         R"({"message":"Full sync request sent","success":true})"},
        {"sync request: a list", "/topological-sync/request", R"({"data_types":["timers"],"full_sync":"no"})", 200,
         R"({"message":"Sync request sent","success":true})"},
        {"broadcast: not JSON", "/topological-sync/broadcast", "", 400, "", failedParse("error")},
        {"broadcast: list not an array", "/topological-sync/broadcast", R"({"data_types":"timers"})", 400,
         R"x({"error":"Missing 'data_types' field (must be a non-empty array of strings)","success":false})x"},
        {"broadcast: empty list", "/topological-sync/broadcast", R"({"data_types":[]})", 400,
         R"({"error":"No valid data types specified","success":false})"},
        {"broadcast: no session manager", "/topological-sync/broadcast", R"({"data_types":["timers"]})", 503,
         R"({"error":"Sync session manager not available — start coordination service first","success":false})"},
        {"broadcast all", "/topological-sync/broadcast-all", "", 200,
         R"({"message":"Broadcast all data initiated","success":true})"},
        {"display enable: not JSON", "/display-sync/enable", "", 400, "", failedParse("message")},
        {"display enable: not boolean", "/display-sync/enable", R"({"enabled":1})", 400,
         R"({"message":"Missing 'enabled' field","success":false})"},
        {"display enable: off", "/display-sync/enable", R"({"enabled":false})", 200,
         R"({"enabled":false,"success":true})",
         [](const json&) { EXPECT_FALSE(kesl::coordination::DisplaySyncManager::instance().isSyncEnabled()); }},
        {"display status", "/display-sync/status", "", 200, "",
         [](const json& reply) { EXPECT_EQ(reply["sync_enabled"], false) << reply; }, "GET"},
        {"display trigger: service stopped", "/display-sync/trigger", "", 400,
         R"({"message":"Coordination service not running","success":false})"},
        {"sync status: no session manager", "/topological-sync/status", "", 200, "",
         [](const json& reply) {
             EXPECT_TRUE(reply["sync_status"].is_array()) << reply;
             // With no session manager attached the key is left out altogether and is not null.
             // After the attach below it appears, with active false and no items.
             EXPECT_FALSE(reply.contains("active_session")) << reply;
         },
         "GET"},
    };
    testsupport::runGolden(client(), rows);

    // With the process's session manager attached the status shows the idle session.
    kesl::coordination::attachSyncSessionManager(StationCoordinationService::instance(), "ST-1", 0);
    const json status = call("GET", "/topological-sync/status", "");
    EXPECT_EQ(status["active_session"]["active"], false) << status;
    EXPECT_EQ(status["active_session"]["items_total"], 0u) << status;
}

TEST_F(CoordinationSettingsTest, BroadcastLimitIsWholeSecondsFromOneToSixHundred) {
    // A number from 1 up loses its fraction and is capped at 600: 2.9 gives 2 s, so 2000 ms, and
    // 4294968 gives 600000 ms. Whatever is absent, not a number or below 1 gives the default of
    // 60000 ms, so 0.5 means a minute and not zero. Without the range check -5 s would be -5000
    // ms, which is 4294962296 in 32 unsigned bits.
    const std::vector<std::pair<json, uint32_t>> cases = {
        {json::object(), 60000},
        {{{"timeout_per_station_sec", "30"}}, 60000},
        {{{"timeout_per_station_sec", 2.9}}, 2000},
        {{{"timeout_per_station_sec", 1}}, 1000},
        {{{"timeout_per_station_sec", 0.5}}, 60000},
        {{{"timeout_per_station_sec", 0}}, 60000},
        {{{"timeout_per_station_sec", -5}}, 60000},  // once wrapped to about 49 days
        {{{"timeout_per_station_sec", 600}}, 600000},
        {{{"timeout_per_station_sec", 4294968}}, 600000},  // once wrapped to 704 ms
        {{{"timeout_per_station_sec", std::numeric_limits<double>::infinity()}}, 60000},  // dumps as null
    };
    for (const auto& [body, ms] : cases) {
        // Dumping and parsing again gives each value the type it would have in a request. The
        // parser stores 600 as unsigned and -5 as signed, and infinity, which JSON cannot express,
        // arrives as null.
        EXPECT_EQ(kesl::http::KESLHTTPService::KESLHTTPServiceImpl::syncBroadcastLimitMs(json::parse(body.dump())), ms)
            << body.dump();
    }
}

// Copy, change and write-back are one step of the device manager, saved with every other
// key of the section; the running service follows; a failed save is not reported as success.
TEST_F(CoordinationSettingsTest, ConfigChangesSavesAndKeepsTheSection) {
    // The trusted peers and sync_auto_authorize are never named in the requests below. Finding
    // them in the file after a change shows that the section is merged and not rewritten from the
    // changed keys alone.
    const json trusted = json::array({{{"station_id", "ST-9"}, {"public_key", "AAAA"}}});
    setGroup({{"discovery_enabled", false},
              {"energy_group_id", 4},
              {"topological_group_id", 3},
              {"is_master", false},
              {"trusted_peers", trusted},
              {"sync_auto_authorize", true}});
    StationCoordinationService& service = StationCoordinationService::instance();

    // Neither value is a boolean, so both are passed over, yet the request succeeds. The reply is
    // then the unchanged configuration.
    json reply = call("POST", "/coordination/config", R"({"is_master":"yes","discovery_enabled":7})");
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["config"], m_device.groupConfig().serialize()) << "nothing changed";
    EXPECT_EQ(reply["config"]["is_master"], false);

    reply = call("POST", "/coordination/config", R"({"is_master":true,"join_window_sec":30})");
    EXPECT_EQ(reply["success"], true) << reply;
    EXPECT_EQ(reply["config"]["is_master"], true);
    // The reply holds the whole group configuration and not just the change: discovery_enabled and
    // energy_group_id were not in the request and come from setGroup.
    EXPECT_EQ(reply["config"]["discovery_enabled"], false);
    EXPECT_EQ(reply["config"]["energy_group_id"], 4);
    EXPECT_TRUE(m_device.groupConfig().is_master.value());
    const json saved = savedGroup();
    EXPECT_EQ(saved["is_master"], true) << saved;
    EXPECT_EQ(saved["trusted_peers"], trusted) << saved;
    EXPECT_EQ(saved["sync_auto_authorize"], true) << saved;
    // The status comes from the running service, so together with the manager and the file read
    // above the change is checked in all three places that hold it.
    const json status = call("GET", "/coordination/status", "")["coordination"];
    EXPECT_EQ(status["is_master"], true) << status;
    EXPECT_EQ(status["energy_group_id"], 4) << status;
    EXPECT_EQ(status["topological_group_id"], 3) << status;
    EXPECT_TRUE(call("GET", "/coordination/status", "")["display_sync"].is_object());

    // Two clients, each flipping its own flag: neither undoes the other.
    std::vector<std::future<void>> clients;
    for (const char* key : {"is_master", "discovery_enabled"}) {
        // Each client waits for a reply before its next request, so its own changes keep their
        // order: i runs to 19, and 19 % 2 is 1, so both flags end true. If copy and write-back
        // were separate steps, one client could write back an old value of the other's flag. The
        // key is captured by value because the loop variable moves on while the thread runs.
        clients.push_back(std::async(std::launch::async, [this, key] {
            for (int i = 0; i < 20; ++i) {
                call("POST", "/coordination/config", json{{key, i % 2 == 1}}.dump());
            }
        }));
    }
    // get() waits for the client and rethrows what it threw, for instance on a reply that did not
    // parse.
    for (auto& c : clients) c.get();
    EXPECT_TRUE(m_device.groupConfig().is_master.value());
    EXPECT_TRUE(m_device.groupConfig().discovery_enabled.value());
    EXPECT_EQ(savedGroup()["discovery_enabled"], true);
    EXPECT_EQ(call("GET", "/coordination/status", "")["coordination"]["discovery_enabled"], true);

    // config.json cannot be written: a directory stands in its place.
    fs::remove(processConfigFile());
    // The directory holds another one, so it can be neither opened for writing nor replaced by a
    // file. Unlike a permission bit, this also stops a process that runs as root.
    fs::create_directories(processConfigFile() / "blocked");
    const Reply failed = client()("POST", "/coordination/config", R"({"is_master":false})");
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(failed.body, R"({"error":"Failed to save the group settings","success":false})");
    fs::remove_all(processConfigFile());
    kesl::ConfigManager::instance().setSection("x", 1);  // dirty, so the next save writes the file again
    EXPECT_EQ(kesl::ConfigManager::instance().saveIfDirty(), zyl::ErrorE::Ok);
    (void)service;
}

TEST_F(CoordinationSettingsTest, DiscoveryRemoveTakesOneStationOnce) {
    KESLDiscoveryServer& server = KESLDiscoveryServer::instance();
    ASSERT_TRUE(server.start());
    // Frames may be sent before the socket is bound: resend until both are listed.
    ASSERT_TRUE(peertest::waitUntil([&] {
        discoverytest::sendFrom("127.0.0.2", discoverytest::frameOf(discoverytest::stationDoc("ST-A")));
        discoverytest::sendFrom("127.0.0.3", discoverytest::frameOf(discoverytest::stationDoc("ST-B")));
        // The frames are sent again on each poll, so waiting for exactly 2 relies on a repeated
        // frame refreshing the listed station instead of adding another entry. The two senders use
        // different loopback addresses.
        return server.resultCounts().first == 2;
    }));
    // The rows depend on each other: the first removes ST-A, ignoring the unknown key, and the
    // second must then find nothing. ST-B stays listed, which shows that only the named serial
    // goes.
    const std::vector<GoldenRow> rows = {
        {"first", "/discovery/remove", R"({"serial_number":"ST-A","extra":1})", 200,
         R"({"message":"Device removed","success":true})"},
        {"again", "/discovery/remove", R"({"serial_number":"ST-A"})", 404,
         R"({"message":"Device not found","success":false})"},
    };
    testsupport::runGolden(client(), rows);
    const json left = server.getSerializedResult();
    ASSERT_EQ(left.size(), 1u) << left;
    EXPECT_EQ(left[0]["serial_number"], "ST-B");
}

// The process's coordination service as station S1 of a site whose other station, S2, is a
// second coordination stack on loopback; both pin each other's key and S1 dials.
class TwoStationsTest : public CoordinationSettingsTest {
protected:
    void SetUp() override {
        CoordinationSettingsTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function only, so it has
        // to be asked for here. After this early return the three pointers are still null, and
        // TearDown, which runs in any case, allows for that.
        if (IsSkipped() || HasFatalFailure()) return;
        setGroup({{"discovery_enabled", true}, {"energy_group_id", 1}, {"topological_group_id", 2}, {"is_master", false}});
        // Made inside the namespace: their sockets and threads belong there.
        m_server = std::make_unique<wstest::Server>(coordtest::ClusterStation::loopback());
        m_connector = std::make_unique<kesl::coordination::PeerConnector>();
        m_peer = std::make_unique<coordtest::ClusterStation>(
            "S2", [] { return zyl::time::getUTCTimestamp().value(); }, 1, 2);
        StationCoordinationService& local = StationCoordinationService::instance();
        local.setWebSocketService(&m_server->service);
        m_server->service.setCoordinationMessageHandler([](json const& message, zyl::String const& address) {
            return StationCoordinationService::instance().handleMessage(message, address);
        });
        // The order counts. The key pair has to exist before S1's public key can be put into S2's
        // trusted entry, and the server has to be bound before its port can be read for the
        // address. Both sides load their trusted peers before either starts.
        local.setStationId("S1");
        local.initialize(m_device.groupConfig());
        ASSERT_TRUE(local.authenticator().generateKeyPair());
        local.loadTrustedPeers(json::array({m_peer->trustEntry()}));
        m_peer->service.loadTrustedPeers(json::array(
            {{{"station_id", "S1"},
              {"public_key", local.authenticator().publicKeyBase64().c_str()},
              {"address", "127.0.0.1:" + std::to_string(m_server->service.boundPort())}}}));
        local.attachConnector(m_connector.get());
        kesl::coordination::attachSyncSessionManager(local, "S1", 2);
        ASSERT_TRUE(m_peer->service.start());
        ASSERT_TRUE(local.start());
        // The link comes up in the background, so SetUp ends only once S1 lists S2. Both tests
        // rely on that. On a timeout the message shows the last status.
        ASSERT_TRUE(peertest::waitUntil([this] { return listsPeer(); }, std::chrono::seconds(60)))
            << call("GET", "/coordination/status", "").dump();
    }
    // The process's service outlives this fixture but holds plain pointers to the connector and
    // the server. It is therefore stopped first, then the pointers and the message handler are
    // cleared, and only then are the objects destroyed. Resetting them earlier would leave the
    // service pointing at freed memory.
    void TearDown() override {
        StationCoordinationService& local = StationCoordinationService::instance();
        local.stop();
        if (m_peer) {
            m_peer->service.stop();
            m_peer->shutDown();
        }
        local.attachConnector(nullptr);
        local.setWebSocketService(nullptr);
        if (m_server) m_server->service.setCoordinationMessageHandler(nullptr);
        m_peer.reset();
        m_connector.reset();
        m_server.reset();
        CoordinationSettingsTest::TearDown();
    }
    // Asks over HTTP, so it also exercises the status endpoint. An empty list gives false, which
    // lets it serve as the condition of a wait.
    bool listsPeer() {
        const json status = call("GET", "/coordination/status", "");
        for (const json& station : status["coordination"]["connected_stations"]) {
            if (station["station_id"] == "S2") return true;
        }
        return false;
    }

    std::unique_ptr<wstest::Server> m_server;
    std::unique_ptr<kesl::coordination::PeerConnector> m_connector;
    std::unique_ptr<coordtest::ClusterStation> m_peer;
};

TEST_F(TwoStationsTest, MasterFlagChangeEmptiesTheConnectedList) {
    // S2 goes silent first, so that only the change can empty S1's table before it ages out.
    m_peer->service.stop();
    m_peer->shutDown();
    // S2 is gone but its entry has not aged out yet. Without this check an empty list at the end
    // could have been empty before the change was posted.
    ASSERT_TRUE(listsPeer());
    const json reply = call("POST", "/coordination/config", R"({"is_master":true})");
    EXPECT_EQ(reply["success"], true) << reply;
    const json status = call("GET", "/coordination/status", "")["coordination"];
    EXPECT_EQ(status["is_master"], true) << status;
    EXPECT_EQ(status["connected_stations"], json::array()) << status;
}

// S2 never answers the session's opening: the broadcast waits on it until the service stops,
// which ends the session at once; the request is answered and nothing is left dangling.
TEST_F(TwoStationsTest, BroadcastEndsWhenTheServiceStops) {
    // The request blocks until its session ends, so it runs on a thread of its own. The 600 s are
    // the longest limit accepted, which keeps the session from ending by timeout while the test
    // runs.
    std::future<Reply> broadcast = std::async(std::launch::async, [this] {
        return client()("POST", "/topological-sync/broadcast",
                        R"({"data_types":["timers"],"include_files":false,"timeout_per_station_sec":600})");
    });
    // The stop must meet a session that is under way. Posted too early, it could take effect
    // before the broadcast has opened one, and the test would check something else.
    ASSERT_TRUE(peertest::waitUntil([this] {
        return call("GET", "/topological-sync/status", "")["active_session"]["active"] == true;
    })) << call("GET", "/topological-sync/status", "").dump();
    const json session = call("GET", "/topological-sync/status", "")["active_session"];
    EXPECT_EQ(session["is_initiator"], true) << session;

    EXPECT_EQ(call("POST", "/coordination/stop", "")["running"], false);
    // 20 s is far below the 600 s limit, so being ready by then means that the stop ended the
    // session. If this fails, leaving the test still blocks until the request returns, because a
    // future from std::async waits in its destructor.
    ASSERT_EQ(broadcast.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const Reply done = broadcast.get();
    // The HTTP status says only that the broadcast was carried out; the outcome is in the body. S2
    // counts as failed and keeps its own entry with the reason.
    EXPECT_EQ(done.status, 200) << done.body;
    const json result = done.json();
    EXPECT_EQ(result["success"], false) << result;
    EXPECT_EQ(result["stations_synced"], 0) << result;
    EXPECT_EQ(result["stations_failed"], 1) << result;
    ASSERT_EQ(result["station_results"].size(), 1u) << result;
    EXPECT_EQ(result["station_results"][0]["error"], "Sync cancelled") << result;
    EXPECT_FALSE(result["station_results"][0]["station_ip"].get<std::string>().empty()) << result;
    EXPECT_EQ(call("GET", "/topological-sync/status", "")["active_session"]["active"], false);
}

}  // namespace
