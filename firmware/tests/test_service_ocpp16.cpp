// Black-box test of the service with OCPP 1.6 on the simulated station against the ocpp-rpc
// central system: a whole remote-started session, clean stops and kills mid-transaction with
// the link up and down, and a soft reset.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db_test_support.h"
#include "ocpp_blackbox_support.h"

namespace {

using namespace ocppblackbox;

const char* const kTag = "REMOTE-BB";

// Seconds since the epoch of an OCPP timestamp ("2026-01-02T03:04:05.678Z"); -1 when unreadable.
long long epochSeconds(const std::string& timestamp) {
    std::tm tm{};
    if (strptime(timestamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return -1;
    return static_cast<long long>(timegm(&tm));
}

long long epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Ocpp16Station : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cs.start("cs16.js", {}, {"CS16_STATION=1"}));
        nlohmann::json config = nlohmann::json::parse(std::ifstream(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json"));
        nlohmann::json& ocpp = config["protocols"]["ocpp"];
        ocpp["enabled"] = true;
        ocpp["version"] = "1.6";
        ocpp["station_id"] = "sim-station";
        ocpp["ocpp16"]["server_url"] = "ws://127.0.0.1:" + std::to_string(cs.port()) + "/ocpp";
        // Only connector 1's car comes on its own: the others' sessions would be transactions too
        for (size_t i = 1; i < config["charging_points"].size(); ++i) config["charging_points"][i]["auto_scenario"] = false;
        writeConfig(config);
        fs::create_directory_symlink(fs::path(KESL_SOURCE_DIR) / "schemas", dir / "schemas");
    }

    void writeConfig(const nlohmann::json& config) {
        std::ofstream(dir / "config.json") << config.dump(2);
        fs::permissions(dir / "config.json", fs::perms(0600));
    }
    // The simulated cars stop arriving on their own.
    void autoScenarioOff() {
        nlohmann::json config = nlohmann::json::parse(std::ifstream(dir / "config.json"));
        for (auto& cp : config["charging_points"]) cp["auto_scenario"] = false;
        writeConfig(config);
    }

    std::unique_ptr<ServiceProcess> spawn() {
        spawnedAt = epochMs();
        return std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
    }

    Event call(const std::string& method, const std::function<bool(const rapidjson::Value&)>& predicate = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
        return cs.waitFor(
            "call",
            [&](const rapidjson::Document& doc) {
                return peertest::text(doc, "method") == method && (!predicate || predicate(doc["params"]));
            },
            timeout);
    }
    std::string row(const std::string& columns) {
        return dbtest::sqliteTool(dir / "database", "SELECT " + columns +
                                                        " FROM charging_reports WHERE token = '" + kTag +
                                                        "' ORDER BY id DESC LIMIT 1;");
    }

    // Spawns the service and waits until connector 1 charges under transaction 1 and one sample
    // of it reached the central system; returns its meterStart.
    int untilCharging(std::unique_ptr<ServiceProcess>& service) {
        cs.command(std::string(R"({"cmd":"session","connector":1,"idTag":")") + kTag + R"(","meterValues":100000})");
        service = spawn();
        Event start = call("StartTransaction", [](const rapidjson::Value& p) { return number(p, "connectorId") == 1; });
        EXPECT_TRUE(start) << service->out();
        EXPECT_TRUE(call("MeterValues", [](const rapidjson::Value& p) { return number(p, "transactionId") == 1; }))
            << service->out();
        return start ? number((*start)["params"], "meterStart") : -1;
    }
    // The queued transaction messages (other queued requests, such as security events, aside).
    size_t queuedRequests() {
        const std::string n = dbtest::sqliteTool(
            dir / "ocpp/ocpp16.db",
            "SELECT COUNT(*) FROM RequestFifo WHERE action IN ('MeterValues', 'StopTransaction') AND "
            "request LIKE '%transactionId%';");
        return n.empty() || !std::isdigit(static_cast<unsigned char>(n[0])) ? 0 : std::stoul(n);
    }
    // The transaction messages the central system receives up to the first StopTransaction.
    std::vector<Event> untilStop() {
        std::vector<Event> seen;
        while (true) {
            Event next = cs.waitFor("call", [](const rapidjson::Document& doc) {
                const std::string method = peertest::text(doc, "method");
                return method == "StopTransaction" || (method == "MeterValues" && doc["params"].HasMember("transactionId"));
            }, std::chrono::seconds(90));
            if (!next) break;
            seen.push_back(next);
            if (peertest::text(*next, "method") == "StopTransaction") break;
        }
        return seen;
    }
    bool incident(const std::string& key) {
        std::ifstream in(dir / "incident_spool.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(key) != std::string::npos) return true;
        }
        return false;
    }

    peertest::NodePeer cs;
    testdir::ScratchDir dir;
    long long spawnedAt = 0;
};

TEST_F(Ocpp16Station, ARemoteStartedSessionRunsEndToEndWithOneTransactionId) {
    cs.command(std::string(R"({"cmd":"session","connector":1,"idTag":")") + kTag + R"(","meterValues":3})");
    auto service = spawn();
    Event boot = call("BootNotification");
    ASSERT_TRUE(boot) << service->out();
    const long long bootMs = (*boot)["t"].GetInt64() - spawnedAt;
    std::printf("process start to BootNotification: %lld ms\n", bootMs);
    EXPECT_LT(bootMs, 10000);  // the figure is taken from this line; the bound is loose
    ASSERT_TRUE(call("StatusNotification", [](const rapidjson::Value& p) { return number(p, "connectorId") == 1; }));

    Event start = call("StartTransaction", [](const rapidjson::Value& p) {
        return number(p, "connectorId") == 1 && peertest::text(p, "idTag") == kTag;
    });
    ASSERT_TRUE(start) << service->out();
    const int meterStart = number((*start)["params"], "meterStart");
    // The stack's samples name the transaction; the service's own readings come beside them
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(call("MeterValues", [](const rapidjson::Value& p) {
            return number(p, "connectorId") == 1 && p.HasMember("transactionId");
        })) << service->out();
    }
    EXPECT_FALSE(call("MeterValues", [](const rapidjson::Value& p) { return number(p, "transactionId") > 1; },
                      std::chrono::milliseconds(0)));
    Event stop = call("StopTransaction");
    ASSERT_TRUE(stop) << service->out();
    EXPECT_EQ(number((*stop)["params"], "transactionId"), 1);
    EXPECT_EQ(peertest::text((*stop)["params"], "reason"), "Remote");
    const int meterStop = number((*stop)["params"], "meterStop");
    EXPECT_GE(meterStop, meterStart);

    // The session's own row carries the id and the energy the central system was told
    ASSERT_TRUE(peertest::waitUntil([&] { return row("stop_reason") != "in_progress" && !row("id").empty(); },
                                    std::chrono::seconds(30)));
    const std::string values = row("transaction_id || '|' || (stop_energy - start_energy)");
    ASSERT_EQ(values.substr(0, values.find('|')), "1") << values;
    const float charged = std::stof(values.substr(values.find('|') + 1));
    // One simulator tick at the simulator's highest power
    EXPECT_NEAR(static_cast<float>(meterStop - meterStart), charged, 22000.0f / 3600.0f + 1.0f) << values;

    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

struct KillCase {
    const char* name;
    bool linkDown;
};

class Ocpp16StationKill : public Ocpp16Station, public ::testing::WithParamInterface<KillCase> {};

TEST_P(Ocpp16StationKill, AKilledTransactionEndsOnceAfterTheRestartWithNothingLost) {
    std::unique_ptr<ServiceProcess> service;
    const int meterStart = untilCharging(service);
    ASSERT_GE(meterStart, 0);
    size_t queued = 0;
    if (GetParam().linkDown) {
        cs.command(R"({"cmd":"refuse","on":true})");
        cs.command(R"({"cmd":"close","code":1000})");
        ASSERT_TRUE(cs.waitFor("closed"));
        // Samples of the running transaction wait on disk
        ASSERT_TRUE(peertest::waitUntil([&] { return (queued = queuedRequests()) >= 2; }, std::chrono::seconds(60)))
            << service->out();
    }
    service->signal(SIGKILL);
    ASSERT_EQ(service->wait(), 128 + SIGKILL);
    const std::string queuedAtKill =
        dbtest::sqliteTool(dir / "ocpp/ocpp16.db", "SELECT group_concat(action || ':' || request, ' | ') FROM RequestFifo;");

    autoScenarioOff();
    service = spawn();
    ASSERT_TRUE(service->waitForStdout("Recovered in-progress transaction 1 on connector 1")) << service->out();
    if (GetParam().linkDown) cs.command(R"({"cmd":"refuse","on":false})");
    const std::vector<Event> messages = untilStop();
    ASSERT_FALSE(messages.empty()) << service->out();
    const Event& stop = messages.back();
    ASSERT_EQ(peertest::text(*stop, "method"), "StopTransaction") << service->out();
    for (const Event& message : messages) EXPECT_EQ(number((*message)["params"], "transactionId"), 1);
    EXPECT_EQ(peertest::text((*stop)["params"], "reason"), "PowerLoss");
    EXPECT_GE(number((*stop)["params"], "meterStop"), meterStart);
    // What waited on disk went out, in order, before the stop
    EXPECT_GE(messages.size() - 1, queued) << queuedAtKill;
    std::string last;
    for (const Event& message : messages) {
        const std::string at = message == stop ? peertest::text((*message)["params"], "timestamp")
                                                : peertest::text((*message)["params"]["meterValue"][0], "timestamp");
        EXPECT_LE(last, at);
        last = at;
    }
    EXPECT_FALSE(cs.waitFor("call", [](const rapidjson::Document& doc) {
        return peertest::text(doc, "method") == "StopTransaction";
    }, std::chrono::seconds(2))) << "a second StopTransaction";
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Link, Ocpp16StationKill,
                         ::testing::Values(KillCase{"Up", false}, KillCase{"RefusingReconnects", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CleanStopCase {
    const char* name;
    int signal;
    bool linkDown;
};

class Ocpp16StationCleanStop : public Ocpp16Station, public ::testing::WithParamInterface<CleanStopCase> {};

// A stop ends the open transaction with the stop's time and meter: sent before the exit while the
// link is up, the first message of the next run when it is not; the restart recovers nothing.
TEST_P(Ocpp16StationCleanStop, TheStopEndsTheTransactionWithReasonReboot) {
    std::unique_ptr<ServiceProcess> service;
    const int meterStart = untilCharging(service);
    ASSERT_GE(meterStart, 0);
    if (GetParam().linkDown) {
        cs.command(R"({"cmd":"refuse","on":true})");
        cs.command(R"({"cmd":"close","code":1000})");
        ASSERT_TRUE(cs.waitFor("closed"));
    }
    const long long stoppedAt = epochMs() / 1000;
    service->signal(GetParam().signal);
    Event stop;
    if (!GetParam().linkDown) {
        stop = call("StopTransaction", nullptr, std::chrono::seconds(15));
        ASSERT_TRUE(stop) << service->out();
    }
    EXPECT_EQ(service->wait(), 0) << service->out();
    const long long exitedAt = epochMs() / 1000;
    const std::string log = service->out();
    const size_t stopping = log.find("Stopping OCPP stack");
    const size_t closed = log.find("the service stops (Reboot)");
    ASSERT_NE(closed, std::string::npos) << log;
    EXPECT_LT(closed, stopping) << log;

    autoScenarioOff();
    service = spawn();
    if (GetParam().linkDown) {
        cs.command(R"({"cmd":"refuse","on":false})");
        // The queue goes out in its order: the samples taken while the link was down, then the stop
        const std::vector<Event> messages = untilStop();
        ASSERT_FALSE(messages.empty()) << service->out();
        stop = messages.back();
        ASSERT_EQ(peertest::text(*stop, "method"), "StopTransaction") << service->out();
    }
    const rapidjson::Value& params = (*stop)["params"];
    EXPECT_EQ(number(params, "transactionId"), 1);
    EXPECT_EQ(peertest::text(params, "reason"), "Reboot");
    EXPECT_GE(number(params, "meterStop"), meterStart);
    const long long at = epochSeconds(peertest::text(params, "timestamp"));
    EXPECT_GE(at, stoppedAt - 1);
    EXPECT_LE(at, exitedAt + 1);
    ASSERT_TRUE(service->waitForStdout(kStarted)) << service->out();
    EXPECT_EQ(service->out().find("Recovered in-progress transaction"), std::string::npos) << service->out();
    EXPECT_FALSE(cs.waitFor("call", [](const rapidjson::Document& doc) {
        const std::string method = peertest::text(doc, "method");
        return method == "StopTransaction" || (method == "MeterValues" && doc["params"].HasMember("transactionId"));
    }, std::chrono::seconds(2))) << "a message of the closed transaction";
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stop, Ocpp16StationCleanStop,
                         ::testing::Values(CleanStopCase{"Sigterm", SIGTERM, false},
                                           CleanStopCase{"Sigint", SIGINT, false},
                                           CleanStopCase{"SigtermLinkDown", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ocpp16Station, SoftResetStopsTheTransactionAndEndsTheProcessInOrder) {
    std::unique_ptr<ServiceProcess> service;
    untilCharging(service);
    cs.command(R"({"cmd":"call","method":"Reset","params":{"type":"Soft"}})");
    Event answer = cs.waitFor("callResult");
    ASSERT_TRUE(answer) << service->out();
    EXPECT_EQ(peertest::text((*answer)["result"], "status"), "Accepted");
    EXPECT_EQ(service->wait(), 0) << service->out();
    EXPECT_FALSE(fs::exists(dir / ".running"));

    autoScenarioOff();
    service = spawn();
    ASSERT_TRUE(service->waitForStdout(kStarted)) << service->out();
    // Sent before the exit or replayed after the restart
    Event stop = call("StopTransaction");
    ASSERT_TRUE(stop) << service->out();
    EXPECT_EQ(number((*stop)["params"], "transactionId"), 1);
    EXPECT_EQ(peertest::text((*stop)["params"], "reason"), "SoftReset");
    EXPECT_FALSE(incident("abnormal_restart"));
    // Each start is a security event, and the start after a reset tells of the reset
    auto securityEvent = [&](const char* type) {
        return call("SecurityEventNotification", [&](const rapidjson::Value& p) { return peertest::text(p, "type") == type; });
    };
    EXPECT_TRUE(securityEvent("StartupOfTheDevice")) << service->out();
    EXPECT_TRUE(securityEvent("StartupOfTheDevice")) << service->out();
    EXPECT_TRUE(securityEvent("ResetOrReboot")) << service->out();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

// Every connector is first told as its charge point is; none is Unavailable while its charge
// point reports on time.
TEST_F(Ocpp16Station, NoConnectorIsUnavailableAfterABootWhileItsChargePointIsThere) {
    autoScenarioOff();
    auto service = spawn();
    ASSERT_TRUE(call("BootNotification")) << service->out();
    ASSERT_TRUE(service->waitForStdout("OCPP 1.6: Statuses of 3 connectors sent")) << service->out();
    EXPECT_FALSE(call("StatusNotification", [](const rapidjson::Value& p) {
        return peertest::text(p, "status") == "Unavailable";
    }, std::chrono::seconds(3))) << service->out();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

// Inoperative while charging is Scheduled: the session goes on and the connector becomes
// Unavailable when its transaction ends.
TEST_F(Ocpp16Station, InoperativeWhileChargingWaitsForTheTransactionsEnd) {
    std::unique_ptr<ServiceProcess> service;
    untilCharging(service);
    cs.command(R"({"cmd":"call","method":"ChangeAvailability","params":{"connectorId":1,"type":"Inoperative"}})");
    Event answer = cs.waitFor("callResult", [](const rapidjson::Document& doc) {
        return peertest::text(doc, "method") == "ChangeAvailability";
    });
    ASSERT_TRUE(answer) << service->out();
    EXPECT_EQ(peertest::text((*answer)["result"], "status"), "Scheduled");
    EXPECT_FALSE(call("StopTransaction", nullptr, std::chrono::seconds(2))) << "the change stopped the session";
    cs.command(R"({"cmd":"call","method":"RemoteStopTransaction","params":{"transactionId":1}})");
    Event stop = call("StopTransaction");
    ASSERT_TRUE(stop) << service->out();
    EXPECT_EQ(peertest::text((*stop)["params"], "reason"), "Remote");
    EXPECT_TRUE(call("StatusNotification", [](const rapidjson::Value& p) {
        return number(p, "connectorId") == 1 && peertest::text(p, "status") == "Unavailable";
    })) << service->out();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

}  // namespace
