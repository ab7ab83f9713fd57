// The command endpoint (gate, allow-list, argv without a shell, time limit, output cap), the
// network diagnostics with ping and traceroute to the loopback address from the settings, and
// the services status on the real server.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "kesl/config/config_manager.h"
#include "kesl/protocol/protocol_proxy_manager.h"
#include "recording_protocol_service.h"
#include "support/log_lines.h"
#include "zyl/command.h"

namespace {

namespace fs = std::filesystem;
using httptest::HttpServiceTest;
using httptest::Reply;
using nlohmann::json;
using prototest::registerStub;
using prototest::RecordingService;
using kesl::protocol::ProtocolConnectionStatusE;
using kesl::protocol::ProtocolTypeE;

// ---- /system/exec ----

// Programs an installer might allow; "echo" (not a path) never matches.
const json kAllowList = {"/usr/bin/echo", "/usr/bin/touch", "/usr/bin/sleep", "/usr/bin/seq", "/usr/bin/ls", "echo"};

class ExecOffTest : public HttpServiceTest {
protected:
    json httpConfig() const override { return {{"port", 0}, {"exec_allowlist", kAllowList}}; }
};

TEST_F(ExecOffTest, NothingRunsWithoutTheSwitch) {
    const fs::path marker = m_dir / "ran";
    for (const json& body : {json{{"argv", {"/usr/bin/touch", marker.string()}}},
                             json{{"command", "/usr/bin/touch " + marker.string()}}}) {
        const Reply r = postJson("/system/exec", body);
        EXPECT_EQ(r.status, 403) << body;
        EXPECT_EQ(r.body, R"({"status":"request_denied"})");
    }
    EXPECT_FALSE(fs::exists(marker));
}

class ExecTest : public HttpServiceTest {
protected:
    json httpConfig() const override { return {{"port", 0}, {"allow_exec", true}, {"exec_allowlist", kAllowList}}; }
};

TEST_F(ExecTest, ArgvAndAllowListDecideWhatRuns) {
    struct Case {
        std::string body;
        int status;
        json reply;  // the members checked
    };
    const json notListed = json::parse(R"({"error":"Program not in `exec_allowlist`","status":"request_denied"})");
    const json noCommand =
        json::parse(R"({"error":"Missing or non-string `command` field","status":"invalid_arguments"})");
    const json badArgv =
        json::parse(R"({"error":"`argv` must be a non-empty list of strings","status":"invalid_arguments"})");
    const Case cases[] = {
        {R"({"argv":["/usr/bin/echo","a  b","'c'"]})", 200,
         {{"exit_code", 0}, {"stdout", "a  b 'c'\n"}, {"stderr", ""}, {"timed_out", false}, {"truncated", false}}},
        {"{\"command\":\"  /usr/bin/echo   a\\tb  \"}", 200, {{"exit_code", 0}, {"stdout", "a b\n"}}},
        {R"({"argv":["/usr/bin/ls","/no/such/path"]})", 200, {{"exit_code", 2}, {"stdout", ""}}},
        {R"({"argv":["echo","hi"]})", 403, notListed},
        {R"({"command":"echo hi"})", 403, notListed},
        {R"({"argv":["/usr/bin/../bin/echo","hi"]})", 403, notListed},
        {R"({"argv":["/usr/bin/id"]})", 403, notListed},
        {R"({"argv":["/usr/bin/echox"]})", 403, notListed},
        {R"({})", 400, noCommand},
        {R"({"command":5})", 400, noCommand},
        {R"([])", 400, noCommand},
        {R"({"command":"   "})", 400, {{"status", "invalid_arguments"}}},
        {R"({"argv":[]})", 400, badArgv},
        {R"({"argv":"/usr/bin/echo"})", 400, badArgv},
        {R"({"argv":["/usr/bin/echo",3]})", 400, badArgv},
        {R"({"command":"/usr/bin/echo","timeout_sec":"5"})", 400, {{"status", "general_error"}}},
        {R"(not json)", 400, {{"status", "general_error"}}},
    };
    for (const Case& c : cases) {
        const Reply r = send("POST", "/system/exec", {"--data-binary", c.body});
        EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
        const json doc = r.json();
        for (auto it = c.reply.begin(); it != c.reply.end(); ++it) {
            EXPECT_EQ(doc.value(it.key(), json()), it.value()) << c.body << " -> " << r.body;
        }
        if (c.status != 200) {
            EXPECT_FALSE(doc.contains("stdout")) << c.body;
        }
    }
    const json failed = postJson("/system/exec", {{"argv", {"/usr/bin/ls", "/no/such/path"}}}).json();
    EXPECT_NE(failed["stderr"].get<std::string>().find("/no/such/path"), std::string::npos) << failed;
}

TEST_F(ExecTest, ShellTextStaysLiteralAndTheLogNamesOnlyTheProgram) {
    testsupport::LogLines log;
    const std::string marker = (m_dir / "x").string();
    const std::string words = "$(touch " + marker + ") `touch " + marker + "`;touch " + marker + " && touch " +
                              marker + " >" + marker + " *";
    const Reply r = postJson("/system/exec", {{"command", "/usr/bin/echo " + words}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["stdout"], words + "\n");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(log.contains(spdlog::level::info, "[Exec] Running: /usr/bin/echo (timeout=30s)"));
    for (const testsupport::LogLine& entry : log.lines()) {
        if (entry.level >= spdlog::level::info) {
            EXPECT_EQ(entry.text.find("touch"), std::string::npos) << entry.text;
        }
    }
}

TEST_F(ExecTest, TheLimitEndsALongRun) {
    for (const json& limit : {json(1), json(0), json(-3), json(0.4), json(false)}) {
        const auto begin = std::chrono::steady_clock::now();
        const Reply r = postJson("/system/exec", {{"argv", {"/usr/bin/sleep", "60"}}, {"timeout_sec", limit}});
        const auto took = std::chrono::steady_clock::now() - begin;
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["timed_out"], true) << limit;
        EXPECT_EQ(r.json()["exit_code"], -1) << limit;
        // Cut at one second, whatever was asked below it; far from the sleep's minute.
        EXPECT_GE(took, std::chrono::milliseconds(900)) << limit;
        EXPECT_LT(took, std::chrono::seconds(40)) << limit;
    }
}

TEST_F(ExecTest, OutputIsCutAtOneMebibyte) {
    // seq 1 400000 writes 2.6 MB; the reply is larger than the test client's usual reads.
    std::string body;
    std::string err;
    int code = -1;
    zyl::system::executeWithOutput(
        std::vector<std::string>{"curl", "-s", "-S", "--max-time", "60", "--data-binary",
                                 R"({"argv":["/usr/bin/seq","1","400000"]})", url("/system/exec")},
        90000, body, err, code, 8u * 1024u * 1024u);
    ASSERT_EQ(code, 0) << err;
    const json doc = json::parse(body);
    EXPECT_EQ(doc["truncated"], true);
    EXPECT_EQ(doc["exit_code"], 0);
    const std::string out = doc["stdout"].get<std::string>();
    EXPECT_EQ(out.size(), 1024u * 1024u);
    EXPECT_EQ(out.substr(0, 8), "1\n2\n3\n4\n");
    // Below the cap nothing is cut.
    const json small = postJson("/system/exec", {{"argv", {"/usr/bin/seq", "1", "1000"}}}).json();
    EXPECT_EQ(small["truncated"], false);
    EXPECT_EQ(small["stdout"].get<std::string>().size(), 3893u);
}

// ---- /diagnostics/network ----

class DiagnosticsTest : public HttpServiceTest {
protected:
    static void setHosts(const json& diagnostics) {
        auto services = kesl::ConfigManager::instance().section("services");
        services.get()["diagnostics"] = diagnostics;
    }
};

TEST_F(DiagnosticsTest, PingAndTracerouteReachTheConfiguredHosts) {
    setHosts({{"internet_host", "127.0.0.1"}, {"service_host", "localhost"}});
    const Reply pings = send("POST", "/diagnostics/network");
    ASSERT_EQ(pings.status, 200) << pings.body;
    const json doc = pings.json();
    EXPECT_EQ(doc["success"], true);
    EXPECT_FALSE(doc.contains("traceroute"));
    for (const char* check : {"internet", "kesl"}) {
        EXPECT_EQ(doc[check]["exit_code"], 0) << doc;
        EXPECT_EQ(doc[check]["success"], true);
        EXPECT_NE(doc[check]["output"].get<std::string>().find("3 packets transmitted, 3 received"), std::string::npos)
            << doc[check]["output"];
    }
    EXPECT_NE(doc["internet"]["output"].get<std::string>().find("PING 127.0.0.1"), std::string::npos);
    EXPECT_NE(doc["kesl"]["output"].get<std::string>().find("PING localhost"), std::string::npos);

    const Reply trace =
        postJson("/diagnostics/network", {{"internet_check", false}, {"kesl_check", false}, {"traceroute", true}});
    ASSERT_EQ(trace.status, 200) << trace.body;
    const json route = trace.json();
    EXPECT_EQ(route.size(), 2u) << route;
    EXPECT_EQ(route["traceroute"]["exit_code"], 0) << route;
    EXPECT_FALSE(route["traceroute"].contains("success"));
    EXPECT_NE(route["traceroute"]["output"].get<std::string>().find("traceroute to localhost"), std::string::npos)
        << route;

    EXPECT_EQ(postJson("/diagnostics/network", {{"internet_check", false}, {"kesl_check", false}}).body,
              R"({"success":true})");
    const Reply bad = postJson("/diagnostics/network", {{"traceroute", "yes"}});
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.json()["success"], false);
}

TEST_F(DiagnosticsTest, HostTextsThatAreNoHostRunNothing) {
    const fs::path marker = m_dir / "x";
    const std::string touch = "touch " + marker.string();
    const std::vector<json> hosts = {
        "-c1",   "--help",     "127.0.0.1;" + touch, "$(" + touch + ")",           "`" + touch + "`",
        "a b",   "host\nname", "a..b",               ".",                          "-host.example",
        "host-.a", "",         5,                    std::string(64, 'a') + ".b", json(),
    };
    for (const json& host : hosts) {
        setHosts({{"internet_host", host}, {"service_host", host}});
        const Reply r = postJson("/diagnostics/network", {{"traceroute", true}});
        ASSERT_EQ(r.status, 200) << host << " -> " << r.body;
        const json doc = r.json();
        for (const char* check : {"internet", "kesl", "traceroute"}) {
            EXPECT_EQ(doc[check]["exit_code"], -1) << host << " " << check;
            EXPECT_EQ(doc[check].value("success", false), false);
            EXPECT_EQ(doc[check]["output"].get<std::string>().find("PING"), std::string::npos) << host;
        }
    }
    EXPECT_FALSE(fs::exists(marker));
    // Without settings there is no built-in host either.
    {
        auto services = kesl::ConfigManager::instance().section("services");
        services.get().erase("diagnostics");
    }
    const json none = send("POST", "/diagnostics/network").json();
    EXPECT_EQ(none["internet"]["output"], R"(No host set in "services"."diagnostics"."internet_host")");
    EXPECT_EQ(none["kesl"]["exit_code"], -1);
    // A name that does not resolve is a host all the same: ping runs and fails.
    setHosts({{"internet_host", "no-such-host.invalid."}});
    const json unresolved = postJson("/diagnostics/network", {{"kesl_check", false}}).json();
    EXPECT_GT(unresolved["internet"]["exit_code"].get<int>(), 0) << unresolved;
}

// ---- /device/services/status ----

using ServicesStatusTest = HttpServiceTest;

TEST_F(ServicesStatusTest, IdleStationAndWhatTheServicesSay) {
    const json idle = get("/device/services/status").json();
    EXPECT_EQ(idle["charging_points"], json::parse(R"({"offline":0,"online":0,"total":0})"));
    EXPECT_EQ(idle["energymeters"], json::parse(R"({"enabled":0,"offline":0,"online":0,"total":0})"));
    EXPECT_EQ(idle["timers"], json::parse(R"({"active":0,"enabled":0,"total":0})"));
    EXPECT_EQ(idle["rfid_readers"]["total"], 0);
    EXPECT_EQ(idle["discovery"], json::parse(R"({"client_running":false,"server_running":false})"));
    EXPECT_EQ(idle["cloud"], json::parse(R"({"running":false,"status":"disconnected"})"));
    EXPECT_EQ(idle["rs485"], json::parse(R"({"active_channels":0,"any_available":false,"default_available":false,
                                              "dummy_available":false,"running":false})"));
    EXPECT_EQ(idle["protocols"]["modbus_tcp"], json::parse(R"({"enabled":false,"running":false})"));
    EXPECT_EQ(idle["elatec_flash"].size(), 6u);
    EXPECT_FALSE(idle.contains("status"));

    // Stored settings and live services: MQTT is reported off whatever it does; the OCPP
    // version text picks the service.
    kesl::ConfigManager::instance().setSection(
        "protocols", json::parse(R"({"mqtt":{"enabled":true},"ocpp":{"enabled":true,"version":"2.1"}})"));
    RecordingService* mqtt = registerStub(ProtocolTypeE::mqtt, "mqtt");
    RecordingService* v201 = registerStub(ProtocolTypeE::ocpp201, "ocpp21");
    RecordingService* cloud = registerStub(ProtocolTypeE::cloud_stream, "cloud_stream");
    mqtt->isRunning = true;
    mqtt->status = ProtocolConnectionStatusE::Connected;
    v201->isRunning = true;
    v201->status = ProtocolConnectionStatusE::Connected;
    cloud->isRunning = true;
    const json live = get("/device/services/status").json();
    EXPECT_EQ(live["protocols"]["mqtt"], json::parse(R"({"connected":false,"enabled":true,"running":false})"));
    EXPECT_EQ(live["protocols"]["ocpp"],
              json::parse(R"({"connected":true,"enabled":true,"running":true,"version":"2.1"})"));
    EXPECT_EQ(live["cloud"]["running"], true);
    v201->status = ProtocolConnectionStatusE::Connecting;
    EXPECT_EQ(get("/device/services/status").json()["protocols"]["ocpp"]["connected"], false);
}

}  // namespace
