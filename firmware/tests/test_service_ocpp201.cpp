// Black-box test of the service with OCPP 2.0.1 on the simulated station against the ocpp-rpc
// central system, with the simulated cars driven through the HTTP API: a card-started session
// end to end, the central system gone mid-session, and kills mid-session with the link up and
// down.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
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

const char* const kCard = "CARD-BB-201";
const char* const kCp = "101";        // the first simulated charge point of the station
const char* const kReader = "301";    // the station's simulated card reader
constexpr auto kEventPatience = std::chrono::seconds(90);
// The register may move between the row's reading and the event's at the start of charging,
// while the power still ramps up: a few ticks of at most 1.5 kW, in Wh
constexpr double kStartSlackWh = 1.0;

std::string transactionIdOf(const rapidjson::Value& params) {
    return peertest::text(member(params, "transactionInfo"), "transactionId");
}
bool offline(const rapidjson::Value& params) {
    const rapidjson::Value& flag = member(params, "offline");
    return flag.IsBool() && flag.GetBool();
}
long long nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
class Ocpp201BlackBox : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cs.start("cs20.js"));
        nlohmann::json config = nlohmann::json::parse(std::ifstream(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json"));
        nlohmann::json& ocpp = config["protocols"]["ocpp"];
        ocpp["enabled"] = true;
        ocpp["version"] = "2.0.1";
        ocpp["station_id"] = "sim-station";
        ocpp["ocpp20"]["server_url"] = "ws://127.0.0.1:" + std::to_string(cs.port()) + "/ocpp";
        // The cars come and go only when the test says so
        for (auto& cp : config["charging_points"]) cp["auto_scenario"] = false;
        std::ofstream(dir / "config.json") << config.dump(2);
        fs::permissions(dir / "config.json", fs::perms(0600));
        fs::create_directory_symlink(fs::path(KESL_SOURCE_DIR) / "schemas", dir / "schemas");
    }

    void TearDown() override { EXPECT_EQ(cs.count("strictValidationFailure"), 0); }

    // Spawns the service and waits until its HTTP API serves.
    std::unique_ptr<ServiceProcess> spawn() {
        auto service = std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
        EXPECT_TRUE(service->waitForStdout(kStarted)) << service->out();
        const std::string out = service->out();
        const std::string listening = "HTTP server listening on 127.0.0.1:";
        const size_t at = out.find(listening);
        EXPECT_NE(at, std::string::npos) << out;
        if (at != std::string::npos) base = "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + listening.size())));
        return service;
    }

    httptest::Reply post(const std::string& path, const std::string& body) {
        return httptest::curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body, base + path});
    }
    // One action of the simulated charge point, answered with success.
    void act(const std::string& type) {
        const httptest::Reply reply =
            post("/simulator/action", std::string(R"({"internal_id":)") + kCp + R"(,"action":{"type":")" + type + R"("}})");
        EXPECT_EQ(reply.status, 200) << type << ": " << reply.body;
        EXPECT_EQ(reply.json().value("success", false), true) << type << ": " << reply.body;
    }
    // The card held to the simulated reader; it is not in the local card store, the central
    // system accepts it.
    void scan() {
        const httptest::Reply reply =
            post("/rfid/simulator/scan", std::string(R"({"uid":")") + kCard + R"(","reader_internal_id":)" + kReader + "}");
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json().value("card_result", ""), "accepted") << reply.body;
    }

    Event call(const std::string& method, const std::function<bool(const rapidjson::Value&)>& predicate = nullptr,
               std::chrono::milliseconds timeout = kEventPatience) {
        return cs.waitFor(
            "call",
            [&](const rapidjson::Document& doc) {
                return peertest::text(doc, "method") == method && (!predicate || predicate(doc["params"]));
            },
            timeout);
    }
    // The TransactionEvents of `id` in the order they arrived, up to its Ended or a wait in vain.
    std::vector<Event> eventsUntilEnded(const std::string& id) {
        std::vector<Event> seen;
        while (true) {
            Event next = call("TransactionEvent", [&](const rapidjson::Value& p) { return transactionIdOf(p) == id; });
            if (!next) break;
            seen.push_back(next);
            if (peertest::text((*next)["params"], "eventType") == "Ended") break;
        }
        return seen;
    }
    // The events of one transaction in the order they arrived: their seqNos run 0, 1, 2, ...
    // without a gap; a repeat of the one just before (its answer lost with the link) is allowed.
    static void expectContiguous(const std::vector<Event>& events) {
        int expected = 0;
        for (const Event& event : events) {
            const int seqNo = number((*event)["params"], "seqNo");
            if (seqNo == expected - 1) continue;
            EXPECT_EQ(seqNo, expected) << peertest::text((*event)["params"], "eventType");
            expected = seqNo + 1;
        }
    }

    // Waits until the station registered and told the state of each of its EVSEs.
    bool registered(ServiceProcess& service) {
        EXPECT_TRUE(call("BootNotification")) << service.out();
        for (int evse = 1; evse <= 3; ++evse) {
            if (!call("StatusNotification", [&](const rapidjson::Value& p) { return number(p, "evseId") == evse; })) {
                ADD_FAILURE() << "no status of EVSE " << evse << "\n" << service.out();
                return false;
            }
        }
        return true;
    }

    // Once the station is registered, connects a car to the charge point, holds the card and
    // starts charging; returns the transaction's Started event.
    Event startSession(ServiceProcess& service) {
        if (!registered(service)) return Event();
        act("connect_vehicle");
        scan();
        act("start_charging");
        Event started = call("TransactionEvent", [](const rapidjson::Value& p) {
            return peertest::text(p, "eventType") == "Started";
        });
        EXPECT_TRUE(started) << service.out();
        return started;
    }

    // The charge point's report row of the card's session.
    std::string row(const std::string& columns) {
        return dbtest::sqliteTool(dir / "database", "SELECT " + columns + " FROM charging_reports WHERE token = '" +
                                                        kCard + "' ORDER BY id DESC LIMIT 1;");
    }
    // Events waiting on disk (with `offlineOnly`, those made while the station was offline);
    // -1 when the store cannot be read.
    long queuedEvents(bool offlineOnly = false) {
        const std::string n = dbtest::sqliteTool(
            dir / "ocpp/ocpp201-transactions.db",
            std::string(".timeout 5000\nSELECT COUNT(*) FROM TxEvents") +
                (offlineOnly ? " WHERE payload LIKE '%\"offline\":true%';" : ";"));
        return n.empty() || !std::isdigit(static_cast<unsigned char>(n[0])) ? -1 : std::stol(n);
    }
    // What waits on disk, one "seqNo|payload" line per event (for failure messages).
    std::string queue() {
        return dbtest::sqliteTool(dir / "ocpp/ocpp201-transactions.db", ".timeout 5000\nSELECT seqNo, payload FROM TxEvents ORDER BY id;");
    }
    // The central system goes away and refuses the station until linkBack().
    void linkDown() {
        cs.command(R"({"cmd":"refuse","on":true})");
        cs.command(R"({"cmd":"close","code":1000})");
        ASSERT_TRUE(cs.waitFor("closed"));
    }
    void linkBack() { cs.command(R"({"cmd":"refuse","on":false})"); }

    peertest::NodePeer cs;
    testdir::ScratchDir dir;
    std::string base;
};

TEST_F(Ocpp201BlackBox, ACardStartedSessionRunsEndToEndAndItsRowCarriesTheTransaction) {
    auto service = spawn();
    Event connected = cs.waitFor("connected", nullptr, kEventPatience);
    ASSERT_TRUE(connected) << service->out();
    EXPECT_EQ(peertest::text(*connected, "protocol"), "ocpp2.0.1");
    Event boot = call("BootNotification");
    ASSERT_TRUE(boot) << service->out();
    EXPECT_EQ(peertest::text((*boot)["params"], "reason"), "PowerUp");
    // Every charge point of the station is an EVSE of its own, all free
    for (int evse = 1; evse <= 3; ++evse) {
        EXPECT_TRUE(call("StatusNotification", [&](const rapidjson::Value& p) {
            return number(p, "evseId") == evse && peertest::text(p, "connectorStatus") == "Available";
        })) << "EVSE " << evse << "\n" << service->out();
    }

    act("connect_vehicle");
    Event occupied = call("StatusNotification", [](const rapidjson::Value& p) {
        return peertest::text(p, "connectorStatus") == "Occupied";
    });
    ASSERT_TRUE(occupied) << service->out();
    const int evse = number((*occupied)["params"], "evseId");
    scan();
    Event authorize = call("Authorize");
    ASSERT_TRUE(authorize) << service->out();
    EXPECT_EQ(peertest::text(member((*authorize)["params"], "idToken"), "idToken"), kCard);
    act("start_charging");

    Event started = call("TransactionEvent", [](const rapidjson::Value& p) { return peertest::text(p, "eventType") == "Started"; });
    ASSERT_TRUE(started) << service->out();
    const rapidjson::Value& start = (*started)["params"];
    const std::string id = transactionIdOf(start);
    EXPECT_EQ(id.substr(id.find('-')), "-" + std::to_string(evse)) << id;
    EXPECT_EQ(number(member(start, "evse"), "id"), evse);
    EXPECT_EQ(peertest::text(member(start, "idToken"), "idToken"), kCard);
    EXPECT_FALSE(offline(start));
    // Readings of the running charge
    std::vector<Event> events{started};
    for (int i = 0; i < 3; ++i) {
        Event updated = call("TransactionEvent", [&](const rapidjson::Value& p) {
            return transactionIdOf(p) == id && peertest::text(p, "eventType") == "Updated";
        });
        ASSERT_TRUE(updated) << service->out();
        const std::string trigger = peertest::text((*updated)["params"], "triggerReason");
        EXPECT_TRUE(trigger == "MeterValuePeriodic" || trigger == "MeterValueClock") << trigger;
        events.push_back(updated);
    }

    act("stop_charging");
    const std::vector<Event> rest = eventsUntilEnded(id);
    ASSERT_FALSE(rest.empty()) << service->out();
    events.insert(events.end(), rest.begin(), rest.end());
    const rapidjson::Value& end = (*events.back())["params"];
    ASSERT_EQ(peertest::text(end, "eventType"), "Ended") << service->out();
    EXPECT_EQ(peertest::text(member(end, "transactionInfo"), "stoppedReason"), "Local");
    expectContiguous(events);
    for (const Event& event : events) EXPECT_FALSE(offline((*event)["params"]));

    // The session's own row holds the transaction and the energy the central system was told
    ASSERT_TRUE(peertest::waitUntil([&] { return !row("id").empty() && row("stop_reason") != "in_progress"; },
                                    std::chrono::seconds(30)))
        << row("stop_reason");
    const std::string values = row("transaction_id || '|' || (stop_energy - start_energy)");
    ASSERT_EQ(values.substr(0, values.find('|')), id) << values;
    const double charged = std::stod(values.substr(values.find('|') + 1));
    const double told = eventEnergyRegister(end) - eventEnergyRegister(start);
    std::printf("transaction %s: %zu events, %.1f Wh told, %.1f Wh in its row\n", id.c_str(), events.size(), told, charged);
    EXPECT_GT(told, 0.0);
    EXPECT_NEAR(told, charged, kStartSlackWh) << values;
    double last = eventEnergyRegister(start);
    for (const Event& event : events) {
        EXPECT_GE(eventEnergyRegister((*event)["params"]), last) << number((*event)["params"], "seqNo");
        last = eventEnergyRegister((*event)["params"]);
    }

    act("disconnect_vehicle");
    EXPECT_TRUE(call("StatusNotification", [&](const rapidjson::Value& p) {
        return number(p, "evseId") == evse && peertest::text(p, "connectorStatus") == "Available";
    })) << service->out();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

TEST_F(Ocpp201BlackBox, EventsMadeWhileTheCentralSystemIsGoneFollowInOrderMarkedOffline) {
    auto service = spawn();
    Event started = startSession(*service);
    ASSERT_TRUE(started);
    const std::string id = transactionIdOf((*started)["params"]);
    linkDown();
    // Readings wait on disk while the central system is gone; the charge ends meanwhile
    ASSERT_TRUE(peertest::waitUntil([&] { return queuedEvents(true) >= 2; }, std::chrono::seconds(60))) << queue();
    act("stop_charging");
    ASSERT_TRUE(peertest::waitUntil([&] { return queuedEvents(true) >= 3; }, std::chrono::seconds(30))) << queue();
    linkBack();

    std::vector<Event> events{started};
    const std::vector<Event> rest = eventsUntilEnded(id);
    events.insert(events.end(), rest.begin(), rest.end());
    ASSERT_EQ(peertest::text((*events.back())["params"], "eventType"), "Ended") << service->out();
    expectContiguous(events);
    // The events made offline are the last ones, the Ended among them
    size_t marked = 0;
    for (const Event& event : events) {
        if (offline((*event)["params"])) {
            ++marked;
        } else {
            EXPECT_EQ(marked, 0u) << "an online event after offline ones, seqNo " << number((*event)["params"], "seqNo");
        }
    }
    EXPECT_GE(marked, 3u);
    EXPECT_TRUE(peertest::waitUntil([&] { return queuedEvents() == 0; }));
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

// No attempt beyond the first, 1 s apart: the Started event whose link drops during its send goes
// out again first on the next link, the transaction's later events behind it; its row names it.
TEST_F(Ocpp201BlackBox, AnEventWhoseLinkDropsDuringItsSendGoesOutAgainFirstWithNoAttemptLeft) {
    nlohmann::json config = nlohmann::json::parse(std::ifstream(dir / "config.json"));
    nlohmann::json& ocpp = config["protocols"]["ocpp"];
    ocpp["transaction_message_attempts"] = 0;
    ocpp["transaction_message_retry_interval"] = 1;
    ocpp["call_request_timeout_ms"] = 6000;  // the loss is seen while the send waits
    std::ofstream(dir / "config.json") << config.dump(2);
    cs.command(R"({"cmd":"reply","method":"TransactionEvent","close":true,"id":1})");
    ASSERT_TRUE(cs.waitFor("ack"));
    auto service = spawn();
    Event started = startSession(*service);
    ASSERT_TRUE(started);
    const std::string id = transactionIdOf((*started)["params"]);
    ASSERT_TRUE(cs.waitFor("closed"));
    act("stop_charging");

    const std::vector<Event> rest = eventsUntilEnded(id);
    ASSERT_FALSE(rest.empty()) << service->out();
    EXPECT_EQ(number((*rest.front())["params"], "seqNo"), 0) << service->out();
    std::vector<Event> events{started};
    events.insert(events.end(), rest.begin(), rest.end());
    ASSERT_EQ(peertest::text((*events.back())["params"], "eventType"), "Ended") << service->out();
    expectContiguous(events);
    ASSERT_TRUE(peertest::waitUntil([&] { return row("transaction_id") == id; }, std::chrono::seconds(30)))
        << row("transaction_id");
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

struct KillCase {
    const char* name;
    bool linkDown;
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class Ocpp201BlackBoxKill : public Ocpp201BlackBox, public ::testing::WithParamInterface<KillCase> {};

// The car is gone after the restart: the transaction ended with the power, at its last record
// (the time and meter of its last event before the kill), never at the restart.
TEST_P(Ocpp201BlackBoxKill, AKilledTransactionEndsOnceAfterTheRestartWithNothingLost) {
    auto service = spawn();
    Event started = startSession(*service);
    ASSERT_TRUE(started);
    const std::string id = transactionIdOf((*started)["params"]);
    std::vector<Event> events{started};
    if (GetParam().linkDown) {
        linkDown();
        ASSERT_TRUE(peertest::waitUntil([&] { return queuedEvents(true) >= 2; }, std::chrono::seconds(60))) << queue();
    } else {
        // Until the central system was told of some energy
        while (!(eventEnergyRegister((*events.back())["params"]) > 0.0)) {
            Event updated = call("TransactionEvent", [&](const rapidjson::Value& p) { return transactionIdOf(p) == id; });
            ASSERT_TRUE(updated) << service->out();
            events.push_back(updated);
        }
    }
    // The row carries the transaction before the kill
    ASSERT_TRUE(peertest::waitUntil([&] { return row("transaction_id") == id; }, std::chrono::seconds(30)))
        << row("transaction_id");
    service->signal(SIGKILL);
    ASSERT_EQ(service->wait(), 128 + SIGKILL);
    const long long killedAt = nowSeconds();
    // The restart begins in a later second than the kill: an end made at the restart shows
    ASSERT_TRUE(peertest::waitUntil([&] { return nowSeconds() > killedAt; }));

    service = spawn();
    ASSERT_TRUE(service->waitForStdout("Transaction " + id + " on EVSE")) << service->out();
    if (GetParam().linkDown) linkBack();
    const std::vector<Event> rest = eventsUntilEnded(id);
    events.insert(events.end(), rest.begin(), rest.end());
    const rapidjson::Value& end = (*events.back())["params"];
    ASSERT_EQ(peertest::text(end, "eventType"), "Ended") << service->out();
    EXPECT_EQ(peertest::text(member(end, "transactionInfo"), "stoppedReason"), "PowerLoss");
    EXPECT_EQ(peertest::text(end, "triggerReason"), "AbnormalCondition");
    expectContiguous(events);
    // Made at the restart, before the station registered again
    EXPECT_TRUE(offline(end));
    // At the last record: not before the last event, not after the kill, with its register
    const rapidjson::Value& before = (*events[events.size() - 2])["params"];
    const long long endedAt = epochSeconds(peertest::text(end, "timestamp"));
    EXPECT_GE(endedAt, epochSeconds(peertest::text(before, "timestamp")));
    EXPECT_LE(endedAt, killedAt);
    EXPECT_EQ(epochSeconds(peertest::text(member(end, "meterValue")[0], "timestamp")), endedAt);
    EXPECT_GT(eventEnergyRegister(end), 0.0);
    EXPECT_GE(eventEnergyRegister(end), eventEnergyRegister(before) - 0.001);  // the same register, summed in single precision
    if (GetParam().linkDown) {
        // What waited on disk went out marked as made offline, the Ended after them
        EXPECT_GE(std::count_if(events.begin(), events.end(), [](const Event& e) { return offline((*e)["params"]); }), 3);
    }
    EXPECT_FALSE(call("TransactionEvent", [&](const rapidjson::Value& p) {
        return transactionIdOf(p) == id && peertest::text(p, "eventType") == "Ended";
    }, std::chrono::seconds(2))) << "a second Ended";
    EXPECT_EQ(row("transaction_id"), id);
    // Its report ends there too with the energy told, its parts adding up to it, written once
    ASSERT_TRUE(peertest::waitUntil([&] { return row("stop_reason") == "power_loss"; }, std::chrono::seconds(30)))
        << service->out();
    const std::string values = row(kReportParts);
    const ReportParts report = reportParts(values);
    ASSERT_TRUE(report.read) << values;
    EXPECT_NEAR(eventEnergyRegister(end) - eventEnergyRegister((*started)["params"]), report.energy, 1.0) << values;
    EXPECT_EQ(report.stopMs / 1000, endedAt) << values;
    EXPECT_NEAR(report.strategies, report.energy, 0.01) << values;
    EXPECT_LE(report.chargingTime, (report.stopMs - report.startMs) / 1000) << values;
    EXPECT_LE(report.strategyTimes, report.chargingTime) << values;
    EXPECT_EQ(occurrences(service->out(), "Charging report " + row("id") + " written"), 1u) << service->out();
    // A crash is no reset
    Event boot = call("BootNotification");
    ASSERT_TRUE(boot) << service->out();
    EXPECT_EQ(peertest::text((*boot)["params"], "reason"), "PowerUp");
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Link, Ocpp201BlackBoxKill,
                         ::testing::Values(KillCase{"Up", false}, KillCase{"RefusingReconnects", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CleanStopCase {
    const char* name;
    int signal;
    bool linkDown;
};
void PrintTo(const CleanStopCase& c, std::ostream* os) { *os << c.name; }

class Ocpp201BlackBoxCleanStop : public Ocpp201BlackBox, public ::testing::WithParamInterface<CleanStopCase> {};

// A stop ends the open transaction with the stop's time and meter, the car still plugged: sent
// before the exit while the link is up, after the restart when it is not; nothing is resumed.
TEST_P(Ocpp201BlackBoxCleanStop, TheStopEndsTheTransactionWithReasonReboot) {
    auto service = spawn();
    Event started = startSession(*service);
    ASSERT_TRUE(started);
    const std::string id = transactionIdOf((*started)["params"]);
    // Until the central system was told of some energy
    double told = eventEnergyRegister((*started)["params"]);
    while (!(told > 0.0)) {
        Event updated = call("TransactionEvent", [&](const rapidjson::Value& p) { return transactionIdOf(p) == id; });
        ASSERT_TRUE(updated) << service->out();
        told = eventEnergyRegister((*updated)["params"]);
    }
    if (GetParam().linkDown) linkDown();
    const long long stoppedAt = nowSeconds();
    service->signal(GetParam().signal);
    Event ended;
    if (!GetParam().linkDown) {
        const std::vector<Event> rest = eventsUntilEnded(id);
        ASSERT_FALSE(rest.empty()) << service->out();
        ended = rest.back();
    }
    EXPECT_EQ(service->wait(), 0) << service->out();
    const long long exitedAt = nowSeconds();
    const std::string log = service->out();
    const size_t closed = log.find("the service stops (Reboot)");
    ASSERT_NE(closed, std::string::npos) << log;
    EXPECT_LT(closed, log.find("Stopping OCPP stack")) << log;

    service = spawn();
    if (GetParam().linkDown) {
        linkBack();
        const std::vector<Event> rest = eventsUntilEnded(id);
        ASSERT_FALSE(rest.empty()) << service->out() << queue();
        ended = rest.back();
    }
    const rapidjson::Value& end = (*ended)["params"];
    ASSERT_EQ(peertest::text(end, "eventType"), "Ended") << service->out();
    EXPECT_EQ(peertest::text(member(end, "transactionInfo"), "stoppedReason"), "Reboot");
    EXPECT_EQ(peertest::text(member(end, "transactionInfo"), "chargingState"), "EVConnected");
    EXPECT_EQ(offline(end), GetParam().linkDown);
    EXPECT_GE(eventEnergyRegister(end), told);
    const long long at = epochSeconds(peertest::text(end, "timestamp"));
    EXPECT_GE(at, stoppedAt - 1);
    EXPECT_LE(at, exitedAt + 1);
    ASSERT_TRUE(peertest::waitUntil([&] { return queuedEvents() == 0; })) << queue();
    EXPECT_EQ(service->out().find("Transaction " + id + " on EVSE"), std::string::npos) << service->out();
    EXPECT_FALSE(call("TransactionEvent", [&](const rapidjson::Value& p) { return transactionIdOf(p) == id; },
                      std::chrono::seconds(2)))
        << "an event of the ended transaction";
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stop, Ocpp201BlackBoxCleanStop,
                         ::testing::Values(CleanStopCase{"Sigterm", SIGTERM, false},
                                           CleanStopCase{"SigintLinkDown", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// After a reset the next boot says so.
TEST_F(Ocpp201BlackBox, TheBootAfterAResetIsARemoteReset) {
    auto service = spawn();
    ASSERT_TRUE(registered(*service));
    cs.command(R"({"cmd":"call","method":"Reset","params":{"type":"OnIdle"}})");
    Event answer = cs.waitFor("callResult");
    ASSERT_TRUE(answer) << service->out();
    EXPECT_EQ(peertest::text((*answer)["result"], "status"), "Accepted");
    EXPECT_EQ(service->wait(), 0) << service->out();

    service = spawn();
    Event boot = call("BootNotification");
    ASSERT_TRUE(boot) << service->out();
    EXPECT_EQ(peertest::text((*boot)["params"], "reason"), "RemoteReset");
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

struct ResetCase {
    const char* name;
    const char* type;
    const char* stopAction;  // what ends the charge first, if anything
    const char* reason;
    const char* trigger;
    bool endsTheProcess;  // else the machine would reboot: the power goes (a kill)
};
void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class Ocpp201BlackBoxReset : public Ocpp201BlackBox, public ::testing::WithParamInterface<ResetCase> {};

// A reset while charging ends the transaction with its reason (OnIdle: once the charge ended);
// the next boot is a remote reset and tells each EVSE as its charge point is.
TEST_P(Ocpp201BlackBoxReset, EndsTheTransactionAndTheNextBootIsARemoteReset) {
    auto service = spawn();
    Event started = startSession(*service);
    ASSERT_TRUE(started);
    const std::string id = transactionIdOf((*started)["params"]);
    const int evse = number(member((*started)["params"], "evse"), "id");
    cs.command(std::string(R"({"cmd":"call","method":"Reset","params":{"type":")") + GetParam().type + R"("}})");
    Event answer = cs.waitFor("callResult");
    ASSERT_TRUE(answer) << service->out();
    EXPECT_EQ(peertest::text((*answer)["result"], "status"), GetParam().stopAction[0] != '\0' ? "Scheduled" : "Accepted");
    if (GetParam().stopAction[0] != '\0') act(GetParam().stopAction);
    Event ended = call("TransactionEvent", [&](const rapidjson::Value& p) {
        return transactionIdOf(p) == id && peertest::text(p, "eventType") == "Ended";
    });
    ASSERT_TRUE(ended) << service->out();
    EXPECT_EQ(peertest::text(member((*ended)["params"], "transactionInfo"), "stoppedReason"), GetParam().reason);
    EXPECT_EQ(peertest::text((*ended)["params"], "triggerReason"), GetParam().trigger);
    if (GetParam().endsTheProcess) {
        EXPECT_EQ(service->wait(), 0) << service->out();
    } else {
        ASSERT_TRUE(service->waitForStdout("machine not rebooted")) << service->out();
        service->signal(SIGKILL);
        ASSERT_EQ(service->wait(), 128 + SIGKILL);
    }
    // What came before the restart is set aside
    for (const char* method : {"StatusNotification", "TransactionEvent"}) {
        while (call(method, nullptr, std::chrono::milliseconds(0))) {
        }
    }

    service = spawn();
    Event boot = call("BootNotification");
    ASSERT_TRUE(boot) << service->out();
    EXPECT_EQ(peertest::text((*boot)["params"], "reason"), "RemoteReset");
    Event status = call("StatusNotification", [&](const rapidjson::Value& p) { return number(p, "evseId") == evse; });
    ASSERT_TRUE(status) << service->out();
    EXPECT_EQ(peertest::text((*status)["params"], "connectorStatus"), "Available");
    EXPECT_FALSE(call("TransactionEvent", [&](const rapidjson::Value& p) { return transactionIdOf(p) == id; },
                      std::chrono::seconds(2)))
        << "an event of the ended transaction";
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Type, Ocpp201BlackBoxReset,
                         ::testing::Values(ResetCase{"OnIdle", "OnIdle", "stop_charging", "Local", "StopAuthorized", true},
                                           ResetCase{"Immediate", "Immediate", "", "ImmediateReset", "ResetCommand", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The central system's call of `method`; the station's answer's "status".
std::string answerTo(peertest::NodePeer& cs, const std::string& method, const std::string& params) {
    cs.command(R"({"cmd":"call","method":")" + method + R"(","params":)" + params + "}");
    Event answer = cs.waitFor("callResult", [&](const rapidjson::Document& doc) {
        return peertest::text(doc, "method") == method;
    });
    return answer ? peertest::text((*answer)["result"], "status") : "no answer";
}

// Availability and unlocking follow what runs on the EVSE: an idle EVSE changes at once, one with
// a transaction once the transaction ended, the session going on meanwhile.
TEST_F(Ocpp201BlackBox, AvailabilityAndUnlockFollowTheTransactions) {
    auto service = spawn();
    ASSERT_TRUE(registered(*service));
    auto status = [&](int evse, const std::string& value) {
        return call("StatusNotification", [&](const rapidjson::Value& p) {
            return number(p, "evseId") == evse && peertest::text(p, "connectorStatus") == value;
        });
    };
    EXPECT_EQ(answerTo(cs, "ChangeAvailability", R"({"operationalStatus":"Inoperative","evse":{"id":2}})"), "Accepted");
    EXPECT_TRUE(status(2, "Unavailable")) << service->out();
    EXPECT_EQ(answerTo(cs, "ChangeAvailability", R"({"operationalStatus":"Operative","evse":{"id":2}})"), "Accepted");
    EXPECT_TRUE(status(2, "Available")) << service->out();
    EXPECT_EQ(answerTo(cs, "ChangeAvailability", R"({"operationalStatus":"Inoperative","evse":{"id":9}})"), "Rejected");
    EXPECT_EQ(answerTo(cs, "UnlockConnector", R"({"evseId":9,"connectorId":1})"), "UnknownConnector");

    act("connect_vehicle");
    scan();
    act("start_charging");
    Event started = call("TransactionEvent", [](const rapidjson::Value& p) { return peertest::text(p, "eventType") == "Started"; });
    ASSERT_TRUE(started) << service->out();
    const std::string id = transactionIdOf((*started)["params"]);
    const int evse = number(member((*started)["params"], "evse"), "id");
    const std::string at = R"({"id":)" + std::to_string(evse) + "}";
    EXPECT_EQ(answerTo(cs, "UnlockConnector", R"({"evseId":)" + std::to_string(evse) + R"(,"connectorId":1})"),
              "OngoingAuthorizedTransaction");
    EXPECT_EQ(answerTo(cs, "ChangeAvailability", R"({"operationalStatus":"Inoperative","evse":)" + at + "}"), "Scheduled");
    EXPECT_FALSE(call("TransactionEvent", [&](const rapidjson::Value& p) {
        return transactionIdOf(p) == id && peertest::text(p, "eventType") == "Ended";
    }, std::chrono::seconds(2))) << "the scheduled change ended the transaction";
    act("stop_charging");
    act("disconnect_vehicle");
    Event ended = call("TransactionEvent", [&](const rapidjson::Value& p) {
        return transactionIdOf(p) == id && peertest::text(p, "eventType") == "Ended";
    });
    ASSERT_TRUE(ended) << service->out();
    EXPECT_TRUE(status(evse, "Unavailable")) << service->out();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

// The whole station (no EVSE named): idle, each EVSE changes at once; while one charges, that one
// once its transaction ended, the others at once.
TEST_F(Ocpp201BlackBox, AvailabilityOfTheWholeStationFollowsItsTransactions) {
    auto service = spawn();
    ASSERT_TRUE(registered(*service));
    auto status = [&](int evse, const std::string& value, std::chrono::milliseconds timeout = kEventPatience) {
        return call("StatusNotification", [&](const rapidjson::Value& p) {
            return number(p, "evseId") == evse && peertest::text(p, "connectorStatus") == value;
        }, timeout);
    };
    EXPECT_EQ(answerTo(cs, "ChangeAvailability", R"({"operationalStatus":"Inoperative"})"), "Accepted");
    for (int evse = 1; evse <= 3; ++evse) EXPECT_TRUE(status(evse, "Unavailable")) << "EVSE " << evse;
    EXPECT_EQ(answerTo(cs, "ChangeAvailability", R"({"operationalStatus":"Operative"})"), "Accepted");
    for (int evse = 1; evse <= 3; ++evse) EXPECT_TRUE(status(evse, "Available")) << "EVSE " << evse;

    act("connect_vehicle");
    scan();
    act("start_charging");
    Event started = call("TransactionEvent", [](const rapidjson::Value& p) { return peertest::text(p, "eventType") == "Started"; });
    ASSERT_TRUE(started) << service->out();
    const std::string id = transactionIdOf((*started)["params"]);
    const int charging = number(member((*started)["params"], "evse"), "id");
    EXPECT_EQ(answerTo(cs, "ChangeAvailability", R"({"operationalStatus":"Inoperative"})"), "Scheduled");
    for (int evse = 1; evse <= 3; ++evse) {
        if (evse != charging) { EXPECT_TRUE(status(evse, "Unavailable")) << "EVSE " << evse; }
    }
    EXPECT_FALSE(call("TransactionEvent", [&](const rapidjson::Value& p) {
        return transactionIdOf(p) == id && peertest::text(p, "eventType") == "Ended";
    }, std::chrono::seconds(2))) << "the scheduled change ended the transaction";
    EXPECT_FALSE(status(charging, "Unavailable", std::chrono::milliseconds(0))) << "Unavailable while its transaction runs";
    act("stop_charging");
    Event ended = call("TransactionEvent", [&](const rapidjson::Value& p) {
        return transactionIdOf(p) == id && peertest::text(p, "eventType") == "Ended";
    });
    ASSERT_TRUE(ended) << service->out();
    EXPECT_TRUE(status(charging, "Unavailable")) << service->out();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

}  // namespace
