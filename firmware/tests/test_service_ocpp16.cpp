// Black-box test of the service with OCPP 1.6 on the simulated station against the ocpp-rpc
// central system, the simulated cars driven through the HTTP API: a whole remote-started session,
// the ways a transaction ends with the process (clean stops, kills with the link up and down,
// soft and hard resets), the statuses after a boot and availability changes while charging.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "db_test_support.h"
#include "http_test_support.h"
#include "ocpp_blackbox_support.h"

namespace {

using namespace ocppblackbox;

const char* const kTag = "REMOTE-BB";
const char* const kCp = "101";  // the first simulated charge point: connector 1
constexpr auto kPatience = std::chrono::seconds(60);
// One simulator tick at the simulator's highest power, in Wh
constexpr double kTickWh = 22000.0 / 3600.0 + 1.0;

long long epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The energy register of a MeterValues request's first value; NaN without one.
double energyOf(const rapidjson::Value& params) {
    const rapidjson::Value& values = member(params, "meterValue");
    if (!values.IsArray() || values.Empty()) return NAN;
    const rapidjson::Value& samples = member(values[0], "sampledValue");
    if (!samples.IsArray()) return NAN;
    for (const auto& sample : samples.GetArray()) {
        if (peertest::text(sample, "measurand") == "Energy.Active.Import.Register") {
            return std::stod(peertest::text(sample, "value"));
        }
    }
    return NAN;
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
        // The cars come and go only when the test says so
        for (auto& cp : config["charging_points"]) cp["auto_scenario"] = false;
        std::ofstream(dir / "config.json") << config.dump(2);
        fs::permissions(dir / "config.json", fs::perms(0600));
        fs::create_directory_symlink(fs::path(KESL_SOURCE_DIR) / "schemas", dir / "schemas");
    }

    // Spawns the service and waits until its HTTP API serves.
    std::unique_ptr<ServiceProcess> spawn() {
        spawnedAt = epochMs();
        auto service = std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
        base = httpBase(*service);
        EXPECT_FALSE(base.empty()) << service->out();
        return service;
    }
    // One action of the simulated charge point.
    void act(const std::string& type) {
        const httptest::Reply reply =
            httptest::curl({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                            std::string(R"({"internal_id":)") + kCp + R"(,"action":{"type":")" + type + R"("}})",
                            base + "/simulator/action"});
        EXPECT_EQ(reply.status, 200) << type << ": " << reply.body;
    }

    Event call(const std::string& method, const std::function<bool(const rapidjson::Value&)>& predicate = nullptr,
               std::chrono::milliseconds timeout = kPatience) {
        return cs.waitFor(
            "call",
            [&](const rapidjson::Document& doc) {
                return peertest::text(doc, "method") == method && (!predicate || predicate(doc["params"]));
            },
            timeout);
    }
    // A CALL of the central system; the status it was answered with.
    std::string csCall(const std::string& method, const std::string& params) {
        cs.command(R"({"cmd":"call","method":")" + method + R"(","params":)" + params + "}");
        Event answer = cs.waitFor("callResult", [&](const rapidjson::Document& doc) {
            return peertest::text(doc, "method") == method;
        }, kPatience);
        return answer ? peertest::text((*answer)["result"], "status") : "no answer";
    }
    std::string row(const std::string& columns) {
        return dbtest::sqliteTool(dir / "database", "SELECT " + columns +
                                                        " FROM charging_reports WHERE token = '" + kTag +
                                                        "' ORDER BY id DESC LIMIT 1;");
    }

    // Spawns the service, which the central system has sample each second and tell every status
    // at once; once connector 1's car is plugged the central system starts a session there
    // (stopped after `meterValues` samples), the car charges. Returns the StartTransaction.
    Event untilStarted(std::unique_ptr<ServiceProcess>& service, int meterValues) {
        service = spawn();
        boot = call("BootNotification");
        if (!boot) {
            ADD_FAILURE() << service->out();
            return Event();
        }
        EXPECT_EQ(csCall("ChangeConfiguration", R"({"key":"MeterValueSampleInterval","value":"1"})"), "Accepted");
        EXPECT_EQ(csCall("ChangeConfiguration", R"({"key":"MinimumStatusDuration","value":"0"})"), "Accepted");
        cs.command(std::string(R"({"cmd":"session","connector":1,"idTag":")") + kTag + R"(","meterValues":)" +
                   std::to_string(meterValues) + R"(,"id":1})");
        // Armed before the car is plugged: the peer takes its commands and the station's frames in
        // one loop, and a Preparing taken before the command starts nothing
        if (!cs.waitFor("ack")) {
            ADD_FAILURE() << "the central system did not take the session";
            return Event();
        }
        act("connect_vehicle");
        Event start = call("StartTransaction", [](const rapidjson::Value& p) { return number(p, "connectorId") == 1; });
        EXPECT_TRUE(start) << service->out();
        act("start_charging");
        return start;
    }
    // As untilStarted, until one sample of transaction 1 reached the central system; its meterStart.
    int untilCharging(std::unique_ptr<ServiceProcess>& service) {
        Event start = untilStarted(service, 100000);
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
    static bool transactionMessage(const rapidjson::Document& doc) {
        const std::string method = peertest::text(doc, "method");
        return method == "StopTransaction" || (method == "MeterValues" && doc["params"].HasMember("transactionId"));
    }
    // The transaction messages the central system receives up to the first StopTransaction.
    std::vector<Event> untilStop() {
        std::vector<Event> seen;
        while (true) {
            Event next = cs.waitFor("call", transactionMessage, kPatience);
            if (!next) break;
            seen.push_back(next);
            if (peertest::text(*next, "method") == "StopTransaction") break;
        }
        return seen;
    }
    // The central system goes away and refuses the station until linkBack().
    void linkDown() {
        cs.command(R"({"cmd":"refuse","on":true})");
        cs.command(R"({"cmd":"close","code":1000})");
        ASSERT_TRUE(cs.waitFor("closed"));
    }
    void linkBack() { cs.command(R"({"cmd":"refuse","on":false})"); }
    // Once the station asked to connect since `seen` attempts and was refused, the central system takes it again.
    void linkBackAfterAnAttempt(int seen) {
        EXPECT_TRUE(peertest::waitUntil([&] { return cs.count("auth") > seen; }, kPatience));
        linkBack();
    }
    bool incident(const std::string& key) {
        std::ifstream in(dir / "incident_spool.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(key) != std::string::npos) return true;
        }
        return false;
    }
    // The first status of connector 1 the central system got since `since` (ms epoch).
    std::string firstStatusSince(long long since) {
        Event status = call("StatusNotification", [&](const rapidjson::Value& p) { return number(p, "connectorId") == 1; });
        while (status && (*status)["t"].GetInt64() < since) {
            status = call("StatusNotification", [&](const rapidjson::Value& p) { return number(p, "connectorId") == 1; });
        }
        return status ? peertest::text((*status)["params"], "status") : "no status";
    }

    // No transaction message comes after `stop` for a while.
    void nothingAfter(const Event& stop) {
        const long long at = (*stop)["t"].GetInt64();
        EXPECT_FALSE(cs.waitFor("call", [&](const rapidjson::Document& doc) {
            return transactionMessage(doc) && doc["t"].GetInt64() > at;
        }, std::chrono::seconds(2))) << "a message of the closed transaction";
    }

    peertest::NodePeer cs;
    testdir::ScratchDir dir;
    std::string base;
    long long spawnedAt = 0;
    Event boot;  // the BootNotification of the last untilStarted
};

TEST_F(Ocpp16Station, ARemoteStartedSessionRunsEndToEndWithOneTransactionId) {
    std::unique_ptr<ServiceProcess> service;
    Event start = untilStarted(service, 3);
    ASSERT_TRUE(start) << service->out();
    const long long bootMs = (*boot)["t"].GetInt64() - spawnedAt;
    std::printf("process start to BootNotification: %lld ms\n", bootMs);
    EXPECT_LT(bootMs, 10000);  // the figure is taken from this line; the bound is loose
    EXPECT_EQ(peertest::text((*start)["params"], "idTag"), kTag);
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
    EXPECT_NEAR(static_cast<float>(meterStop - meterStart), charged, kTickWh) << values;

    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

struct KillCase {
    const char* name;
    bool linkDown;
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class Ocpp16StationKill : public Ocpp16Station, public ::testing::WithParamInterface<KillCase> {};

// The car is gone after the restart: the transaction ended with the power, at its last record
// (the time and meter of its last reading before the kill), never at the restart; nothing queued is
// lost and nothing of it follows its stop.
TEST_P(Ocpp16StationKill, AKilledTransactionEndsOnceAfterTheRestartWithNothingLost) {
    std::unique_ptr<ServiceProcess> service;
    const int meterStart = untilCharging(service);
    ASSERT_GE(meterStart, 0);
    size_t queued = 0;
    if (GetParam().linkDown) {
        linkDown();
        // Samples of the running transaction wait on disk
        ASSERT_TRUE(peertest::waitUntil([&] { return (queued = queuedRequests()) >= 2; }, kPatience))
            << service->out();
    }
    service->signal(SIGKILL);
    ASSERT_EQ(service->wait(), 128 + SIGKILL);
    const long long killedAt = epochMs() / 1000;
    const std::string queuedAtKill =
        dbtest::sqliteTool(dir / "ocpp/ocpp16.db", "SELECT group_concat(action || ':' || request, ' | ') FROM RequestFifo;");

    // The restart begins in a later second than the kill: a stop made at the restart shows
    ASSERT_TRUE(peertest::waitUntil([&] { return epochMs() / 1000 > killedAt; }));
    const int attempts = cs.count("auth");
    service = spawn();
    if (GetParam().linkDown) linkBackAfterAnAttempt(attempts);
    const std::vector<Event> messages = untilStop();
    ASSERT_FALSE(messages.empty()) << service->out();
    ASSERT_TRUE(service->waitForStdout("Recovered in-progress transaction 1 on connector 1")) << service->out();
    const Event& stop = messages.back();
    ASSERT_EQ(peertest::text(*stop, "method"), "StopTransaction") << service->out();
    const rapidjson::Value& params = (*stop)["params"];
    for (const Event& message : messages) EXPECT_EQ(number((*message)["params"], "transactionId"), 1);
    EXPECT_EQ(peertest::text(params, "reason"), "PowerLoss");
    // What waited on disk went out, in order, before the stop
    EXPECT_GE(messages.size() - 1, queued) << queuedAtKill;
    long long last = 0;
    double lastEnergy = meterStart;
    for (const Event& message : messages) {
        if (message == stop) break;
        const rapidjson::Value& reading = (*message)["params"];
        const long long at = epochSeconds(peertest::text(reading["meterValue"][0], "timestamp"));
        EXPECT_LE(last, at);
        last = at;
        if (!std::isnan(energyOf(reading))) lastEnergy = energyOf(reading);
    }
    // The stop comes at the last record: not before the last reading, not after the kill
    const long long stoppedAt = epochSeconds(peertest::text(params, "timestamp"));
    EXPECT_GE(stoppedAt, last) << queuedAtKill;
    EXPECT_LE(stoppedAt, killedAt) << service->out();
    EXPECT_GE(number(params, "meterStop"), meterStart);
    EXPECT_NEAR(number(params, "meterStop"), lastEnergy, 2 * kTickWh);
    nothingAfter(stop);
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Link, Ocpp16StationKill,
                         ::testing::Values(KillCase{"Up", false}, KillCase{"RefusingReconnects", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The station recorded energy after the stack's last sample (the samples are far apart, the
// report follows each reading): after a kill with the car gone the report and the stop end at
// the station's own last record and agree, the report's parts add up, and it is written once.
TEST_F(Ocpp16Station, AKilledTransactionEndsAtTheStationsLaterRecordWithAReportThatAddsUp) {
    std::unique_ptr<ServiceProcess> service;
    const int meterStart = untilCharging(service);
    ASSERT_GE(meterStart, 0);
    EXPECT_EQ(csCall("ChangeConfiguration", R"({"key":"MeterValueSampleInterval","value":"3600"})"), "Accepted");
    const auto charged = [&] {
        const std::string energy = row("stop_energy - start_energy");
        return energy.empty() ? 0.0 : std::stod(energy);
    };
    // The report has gone well beyond what the stack last sampled
    const double sampled = charged();
    ASSERT_TRUE(peertest::waitUntil([&] { return charged() > sampled + 3 * kTickWh; }, kPatience)) << service->out();
    service->signal(SIGKILL);
    ASSERT_EQ(service->wait(), 128 + SIGKILL);
    const long long killedAt = epochMs() / 1000;
    ASSERT_TRUE(peertest::waitUntil([&] { return epochMs() / 1000 > killedAt; }));

    service = spawn();
    const std::vector<Event> messages = untilStop();
    ASSERT_FALSE(messages.empty()) << service->out();
    const Event& stop = messages.back();
    ASSERT_EQ(peertest::text(*stop, "method"), "StopTransaction") << service->out();
    const rapidjson::Value& params = (*stop)["params"];
    EXPECT_EQ(peertest::text(params, "reason"), "PowerLoss");
    ASSERT_TRUE(peertest::waitUntil([&] { return row("stop_reason") == "power_loss"; }, kPatience)) << service->out();
    // Its line is written with its finish; the end at the record follows it
    ASSERT_TRUE(service->waitForStdout("ends at its last record")) << service->out();

    const std::string id = row("id");
    const std::string values = row(kReportParts);
    const ReportParts report = reportParts(values);
    ASSERT_TRUE(report.read) << values;
    // Nothing the station recorded is dropped; its parts add up to it
    EXPECT_GT(report.energy, sampled + 3 * kTickWh) << values;
    EXPECT_NEAR(report.strategies, report.energy, 0.01) << values;
    EXPECT_LE(report.chargingTime, (report.stopMs - report.startMs) / 1000) << values;
    EXPECT_LE(report.strategyTimes, report.chargingTime) << values;
    // The stop agrees with the report
    EXPECT_NEAR(number(params, "meterStop") - meterStart, report.energy, 1.0) << values;
    EXPECT_EQ(epochSeconds(peertest::text(params, "timestamp")), report.stopMs / 1000) << values;
    EXPECT_LE(report.stopMs / 1000, killedAt);

    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
    EXPECT_EQ(occurrences(service->out(), "Charging report " + id + " written"), 1u) << service->out();
}

struct CleanStopCase {
    const char* name;
    int signal;
    bool linkDown;
};
void PrintTo(const CleanStopCase& c, std::ostream* os) { *os << c.name; }

class Ocpp16StationCleanStop : public Ocpp16Station, public ::testing::WithParamInterface<CleanStopCase> {};

// A stop ends the open transaction with the stop's time and meter: sent before the exit while the
// link is up, the first message of the next run when it is not; the restart recovers nothing.
TEST_P(Ocpp16StationCleanStop, TheStopEndsTheTransactionWithReasonReboot) {
    std::unique_ptr<ServiceProcess> service;
    const int meterStart = untilCharging(service);
    ASSERT_GE(meterStart, 0);
    if (GetParam().linkDown) linkDown();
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

    service = spawn();
    if (GetParam().linkDown) {
        linkBack();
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
    ASSERT_TRUE(call("BootNotification")) << service->out();
    EXPECT_EQ(service->out().find("Recovered in-progress transaction"), std::string::npos) << service->out();
    nothingAfter(stop);
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stop, Ocpp16StationCleanStop,
                         ::testing::Values(CleanStopCase{"Sigterm", SIGTERM, false},
                                           CleanStopCase{"Sigint", SIGINT, false},
                                           CleanStopCase{"SigtermLinkDown", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ResetCase {
    const char* name;
    const char* type;
    const char* reason;
    bool endsTheProcess;  // else the machine would reboot: the power goes (a kill)
};
void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class Ocpp16StationReset : public Ocpp16Station, public ::testing::WithParamInterface<ResetCase> {};

// A reset stops the transaction with its reason; after it the station starts afresh: no abnormal
// restart, the security events of a start after a reset, and connector 1 is first told as its
// charge point is, never with the Charging of before the reset.
TEST_P(Ocpp16StationReset, StopsTheTransactionAndTheNextStartTellsTheStationAsItIs) {
    std::unique_ptr<ServiceProcess> service;
    ASSERT_GE(untilCharging(service), 0);
    EXPECT_EQ(csCall("Reset", std::string(R"({"type":")") + GetParam().type + R"("})"), "Accepted");
    Event stop;
    if (GetParam().endsTheProcess) {
        EXPECT_EQ(service->wait(), 0) << service->out();
        EXPECT_FALSE(fs::exists(dir / ".running"));
    } else {
        stop = call("StopTransaction");
        ASSERT_TRUE(service->waitForStdout("machine not rebooted")) << service->out();
        service->signal(SIGKILL);
        ASSERT_EQ(service->wait(), 128 + SIGKILL);
    }

    const long long restartedAt = epochMs();
    service = spawn();
    // Sent before the end or replayed after the restart
    if (!stop) stop = call("StopTransaction");
    ASSERT_TRUE(stop) << service->out();
    EXPECT_EQ(number((*stop)["params"], "transactionId"), 1);
    EXPECT_EQ(peertest::text((*stop)["params"], "reason"), GetParam().reason);
    EXPECT_EQ(firstStatusSince(restartedAt), "Available") << service->out();
    if (GetParam().endsTheProcess) { EXPECT_FALSE(incident("abnormal_restart")); }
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

INSTANTIATE_TEST_SUITE_P(Type, Ocpp16StationReset,
                         ::testing::Values(ResetCase{"Soft", "Soft", "SoftReset", true},
                                           ResetCase{"Hard", "Hard", "HardReset", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every connector is first told as its charge point is; none is Unavailable while its charge
// point reports on time.
TEST_F(Ocpp16Station, NoConnectorIsUnavailableAfterABootWhileItsChargePointIsThere) {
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
    EXPECT_EQ(csCall("ChangeAvailability", R"({"connectorId":1,"type":"Inoperative"})"), "Scheduled");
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
