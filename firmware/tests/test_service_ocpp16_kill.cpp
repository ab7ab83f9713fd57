// Black-box test of the service with OCPP 1.6 killed (kill -9) in the middle of its sessions: each
// case runs its steps a few ms apart on the simulated station against the ocpp-rpc central system,
// then the central system answers at once and every car that is still there leaves. Judged, once
// the station sent all it queued, by what the central system was told and what the charging
// reports hold: every session that reached a transaction ends once, its end before the kill keeps
// its reason, and each transaction has one report row naming it with the energy the central system
// bills.
//
// Steps: "outage N" (the central system refuses the station for N s), "slow N" (it answers the
// StartTransaction and StopTransaction requests N ms late), "plug C", "auth C TAG", "charge C",
// "unplug C", "pause S" (a pause of S s, part of the case), "kill" (SIGKILL, then the service starts
// again). KESL_KILL_LOG=1: a failing case prints the station's log of each run.
//
// Besides the table, seeded random step lists: OCPP16_KILL_SEED=<n> runs that seed alone,
// OCPP16_KILL_SEEDS=<n> that many seeds, OCPP16_KILL_ALL=1 on past a failure. A failing seed
// prints its steps as a row of the table.

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db_test_support.h"
#include "http_test_support.h"
#include "kill_steps.h"
#include "ocpp_blackbox_support.h"
#include "ocpp_session_judge.h"

namespace {

using namespace ocppblackbox;
using sessionjudge::reportReason;
using sessionjudge::wh;

constexpr auto kPatience = std::chrono::seconds(60);
const char* const kCps[] = {"", "101", "102"};

// A transaction the case must leave at the central system, ended.
struct Expected {
    int connector;
    std::string idTag;
    // The reasons its stop may give ("" any), separated by '|'
    std::string reasons;
};

struct KillCase {
    std::string name;
    // config.json's call timeout (ms), and attempts of a transaction message 1 s apart (-1: the defaults)
    int callTimeoutMs;
    int attempts;
    std::string steps;
    std::vector<Expected> expected;
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

// A transaction as the central system knows it: one StartTransaction, sent again the same after
// a restart or a retry, and the ids its sends were answered with.
struct Tx {
    int connector = 0;
    std::string idTag;
    int meterStart = 0;
    std::set<int> ids;
    // Its stops by transaction id: meterStop and reason (one resent the same counts once)
    std::map<int, std::set<std::pair<int, std::string>>> stops;
};

// The service on a simulated station against the cs16.js central system, driven by a case's
// steps and judged by what it expects.
class KillRun {
public:
    explicit KillRun(KillCase c) : m_case(std::move(c)) {}

    // The service stops cleanly on SIGTERM; the central system saw no frame its schemas refuse.
    void end() { endSession(service, cs); }
    // The station's logs of each run
    std::string logs() { return killedRuns + "---- the last run\n" + (service ? service->out() : std::string()); }

    void boot() {
        ASSERT_TRUE(cs.start("cs16.js", {}, {"CS16_STATION=1", "CS16_LOG_ANSWERS=1"}));
        nlohmann::json config = simStation(true, cs.port(), false);
        nlohmann::json& ocpp = config["protocols"]["ocpp"];
        if (m_case.callTimeoutMs >= 0) ocpp["call_request_timeout_ms"] = m_case.callTimeoutMs;
        if (m_case.attempts >= 0) {
            ocpp["transaction_message_attempts"] = m_case.attempts;
            ocpp["transaction_message_retry_interval"] = 1;
        }
        writeStation(dir.path(), config);
        spawn();
        online();
    }

private:
    void spawn() {
        pump();
        from = frames.size();
        service =
            std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
        base = httpBase(*service);
        ASSERT_FALSE(base.empty()) << service->out();
    }
    // Until the station started since spawn() registered, told every connector and its worker took
    // up its sessions; an outage still running ends first.
    void online() {
        if (outageEnds) {
            // The outage is the case's: it lasts its time
            std::this_thread::sleep_until(*outageEnds);
            outageEnds.reset();
            cs.command(R"({"cmd":"refuse","on":false})");
        }
        ASSERT_TRUE(waitFrame([](const Event& e) { return method(e) == "BootNotification"; }))
            << service->out();
        for (int c = 1; c <= 3; ++c) {
            const bool told = waitFrame([&](const Event& e) {
                return method(e) == "StatusNotification" && number(params(e), "connectorId") == c;
            });
            ASSERT_TRUE(told) << "connector " << c << "\n" << service->out();
        }
        ASSERT_TRUE(service->waitForStdout("OCPP 1.6: Statuses of 3 connectors sent")) << service->out();
    }

    static std::string method(const Event& e) { return peertest::text(*e, "method"); }
    static const rapidjson::Value& params(const Event& e) { return member(*e, "params"); }
    // Takes the central system's calls and answers logged so far.
    void pump() {
        for (const char* name : {"call", "answer"}) {
            while (Event e = cs.waitFor(name, nullptr, std::chrono::milliseconds(0))) frames.push_back(e);
        }
    }
    // Until a call from frame `since` on (by default the last spawn's first) matches.
    bool waitFrame(const std::function<bool(const Event&)>& match,
                   std::optional<size_t> since = std::nullopt) {
        return peertest::waitUntil(
            [&] {
                pump();
                for (size_t i = since.value_or(from); i < frames.size(); ++i) {
                    if (peertest::text(*frames[i], "ev") == "call" && match(frames[i])) return true;
                }
                return false;
            },
            kPatience);
    }

    httptest::Reply post(const std::string& path, const std::string& body) {
        return httptest::curl(
            {"-X", "POST", "-H", "Content-Type: application/json", "-d", body, base + path});
    }
    void act(int c, const std::string& type) {
        const httptest::Reply reply =
            post("/simulator/action",
                 std::string(R"({"internal_id":)") + kCps[c] + R"(,"action":{"type":")" + type + R"("}})");
        EXPECT_EQ(reply.status, 200) << type << ": " << reply.body;
    }
    bool carAt(int c) {
        const nlohmann::json list = httptest::curl({base + "/simulator/list"}).json();
        for (const nlohmann::json& entry : list.is_array() ? list : nlohmann::json::array()) {
            if (entry.is_object() && std::to_string(entry.value("internal_id", 0)) == kCps[c]) {
                return entry["simulation"].value("vehicle_connected", false);
            }
        }
        return false;
    }
    void reply(const std::string& name, const std::string& members) {
        cs.command(R"({"cmd":"reply","method":")" + name + R"(",)" + members + R"(,"id":)" +
                   std::to_string(++commands) + "}");
        const int id = commands;
        ASSERT_TRUE(cs.waitFor(
            "ack", [&](const rapidjson::Document& d) { return number(d, "id") == id; }, kPatience));
    }

public:
    void run(const std::string& step) {
        std::istringstream words(step);
        std::string kind;
        words >> kind;
        int c = 0;
        if (kind == "outage") {
            double seconds = 0;
            words >> seconds;
            outageEnds =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(std::lround(seconds * 1000));
            cs.command(R"({"cmd":"refuse","on":true})");
            cs.command(R"({"cmd":"close","code":1000})");
            ASSERT_TRUE(cs.waitFor("closed", nullptr, kPatience));
        } else if (kind == "slow") {
            int ms = 0;
            words >> ms;
            const std::string delay = R"("delayMs":)" + std::to_string(ms);
            // Each answer rule counts its ids anew: the n-th from 1000 n + 1, never an id given before
            reply("StartTransaction", R"("seq":"transactionId","result":{"transactionId":)" +
                                          std::to_string(1000 * ++slows + 1) +
                                          R"(,"idTagInfo":{"status":"Accepted"}},)" + delay);
            reply("StopTransaction", R"("result":{"idTagInfo":{"status":"Accepted"}},)" + delay);
        } else if (kind == "plug" && (words >> c)) {
            act(c, "connect_vehicle");
            car[c] = true;
        } else if (kind == "unplug" && (words >> c)) {
            act(c, "disconnect_vehicle");
            car[c] = false;
        } else if (kind == "charge" && (words >> c)) {
            act(c, "start_charging");
        } else if (kind == "auth" && (words >> c)) {
            std::string tag;
            words >> tag;
            EXPECT_EQ(post("/cp/authorize",
                           std::string(R"({"internal_id":)") + kCps[c] + R"(,"token":")" + tag + R"("})")
                          .status,
                      200)
                << step;
            if (car[c]) lastCard[c] = tag;
        } else if (kind == "pause") {
            double seconds = 0;
            words >> seconds;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::lround(seconds * 1000)));
        } else if (kind == "kill") {
            service->signal(SIGKILL);
            ASSERT_EQ(service->wait(), 128 + SIGKILL);
            killedRuns += "---- a killed run\n" + service->out();
            // The simulated charge points start anew with the service
            for (int p = 1; p <= 2; ++p) {
                car[p] = false;
                lastCard[p].clear();
            }
            spawn();
            online();
        } else {
            FAIL() << "unknown step: " << step;
        }
    }

    // After the steps: every car still there leaves, and what the central system was told and the
    // reports hold is judged once it holds or kPatience passed.
    void judge();

private:
    // What is wrong now as the case judges it; empty when nothing.
    std::string faults();
    // The transactions the central system was told of, by their StartTransaction.
    std::map<std::string, Tx> transactions() {
        pump();
        std::map<std::string, Tx> txs;
        auto keyOf = [](const rapidjson::Value& p) {
            return std::to_string(number(p, "connectorId")) + "|" + peertest::text(p, "idTag") + "|" +
                   peertest::text(p, "timestamp") + "|" + std::to_string(number(p, "meterStart"));
        };
        for (const Event& e : frames) {
            if (method(e) != "StartTransaction") continue;
            const rapidjson::Value& p = params(e);
            Tx& tx = txs[keyOf(p)];
            tx.connector = number(p, "connectorId");
            tx.idTag = peertest::text(p, "idTag");
            tx.meterStart = number(p, "meterStart");
            if (peertest::text(*e, "ev") == "answer")
                tx.ids.insert(number(member(*e, "result"), "transactionId"));
        }
        for (const Event& e : frames) {
            if (peertest::text(*e, "ev") != "call" || method(e) != "StopTransaction") continue;
            const rapidjson::Value& p = params(e);
            const int id = number(p, "transactionId");
            for (auto& [key, tx] : txs) {
                if (tx.ids.count(id))
                    tx.stops[id].insert({number(p, "meterStop"), peertest::text(p, "reason")});
            }
        }
        return txs;
    }
    nlohmann::json reports() {
        return reportRows(dir / "database",
                          "id, transaction_id, token, start_energy, stop_energy, stop_reason, internal_id, start_timestamp");
    }
    std::string summary() {
        std::ostringstream out;
        out << "transactions:\n";
        for (const auto& [key, tx] : transactions()) {
            out << "  " << key << " ids";
            for (int id : tx.ids) out << " " << id;
            for (const auto& [id, stops] : tx.stops) {
                for (const auto& stop : stops)
                    out << ", stop of " << id << " at " << stop.first << " (" << stop.second << ")";
            }
            out << "\n";
        }
        out << "reports:\n";
        for (const nlohmann::json& row : reports()) out << "  " << row.dump() << "\n";
        return out.str();
    }

    const KillCase m_case;
    peertest::NodePeer cs;
    testdir::ScratchDir dir;
    std::string base;
    std::unique_ptr<ServiceProcess> service;
    std::vector<Event> frames;
    size_t from = 0;  // the first frame of the service's last run
    std::optional<std::chrono::steady_clock::time_point> outageEnds;
    int commands = 0;
    int slows = 0;  // the slow steps so far
    // Since the last kill: a car is on the connector, the card last authorised with it there
    bool car[3] = {};
    std::string lastCard[3];
    std::string killedRuns;  // the logs of the runs killed
};

void KillRun::judge() {
    // The steps over, the central system answers at once: what the station still holds goes out
    // within the patience, however late the steps had it answered
    run("slow 0");
    // Every car still there leaves
    for (int c = 1; c <= 2; ++c) {
        if (carAt(c)) act(c, "disconnect_vehicle");
    }
    // A session the worker takes late shows only then: judged once the judgement holds, and still
    // holds when what the station sent before a heartbeat it is asked for then reached the central
    // system
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::string wrong;
    do {
        peertest::waitUntil(
            [&] {
                wrong = faults();
                return wrong.empty();
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        pump();
        const size_t before = frames.size();
        cs.command(R"({"cmd":"call","method":"TriggerMessage","params":{"requestedMessage":"Heartbeat"}})");
        const bool heard = waitFrame([](const Event& e) { return method(e) == "Heartbeat"; }, before);
        EXPECT_TRUE(heard);
        if (!heard) break;
        wrong = faults();
    } while (!wrong.empty() && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(wrong.empty()) << wrong << "\n" << summary();
}

std::string KillRun::faults() {
    const std::map<std::string, Tx> txs = transactions();
    const nlohmann::json rows = reports();
    std::ostringstream out;
    for (const Expected& e : m_case.expected) {
        bool found = false;
        for (const auto& [key, tx] : txs) {
            if (tx.connector != e.connector || tx.idTag != e.idTag) continue;
            found = true;
            const std::string allowed = std::string("|") + e.reasons + "|";
            for (const auto& [id, stops] : tx.stops) {
                for (const auto& stop : stops) {
                    if (!e.reasons.empty() && allowed.find("|" + stop.second + "|") == std::string::npos)
                        out << "\n  " << e.idTag << "'s transaction " << id << " ended " << stop.second;
                }
            }
        }
        if (!found) out << "\n  no transaction of " << e.idTag << " on connector " << e.connector;
    }
    // Each transaction ends once, in one report row naming it, with the energy it was billed
    for (const auto& [key, tx] : txs) {
        if (tx.stops.empty()) out << "\n  " << key << " never ended";
        std::vector<nlohmann::json> mine;
        for (const nlohmann::json& row : rows) {
            if (tx.ids.count(std::atoi(reportField(row, "transaction_id").c_str()))) mine.push_back(row);
        }
        if (mine.size() != 1) {
            out << "\n  " << key << " has " << mine.size() << " report rows";
            continue;
        }
        const nlohmann::json& row = mine.front();
        const int id = std::atoi(reportField(row, "transaction_id").c_str());
        if (reportField(row, "token") != tx.idTag)
            out << "\n  transaction " << id << "'s report row names " << reportField(row, "token");
        const auto stops = tx.stops.find(id);
        if (stops == tx.stops.end() || stops->second.size() != 1) {
            out << "\n  transaction " << id << " has "
                << (stops == tx.stops.end() ? 0 : stops->second.size()) << " stops";
            continue;
        }
        const auto& [meterStop, reason] = *stops->second.begin();
        if (reportField(row, "stop_reason") != reportReason(reason))
            out << "\n  transaction " << id << " ended " << reason << ", its report row "
                << reportField(row, "stop_reason");
        // The report's energy, in whole Wh from the meterStart's register on, is the billed one
        if (!(std::fabs(reportEnergy(row) - (meterStop - tx.meterStart)) < 1.0))
            out << "\n  transaction " << id << " billed " << meterStop - tx.meterStart
                << " Wh, its report holds " << wh(reportEnergy(row)) << " Wh";
    }
    // The card last authorised on each connector with its car there since the last kill had its
    // session, which ended as the car left: the station took every step before it
    for (int c = 1; c <= 2; ++c) {
        bool reported = lastCard[c].empty();
        for (const nlohmann::json& row : rows) reported = reported || reportField(row, "token") == lastCard[c];
        if (!reported) out << "\n  no report row of " << lastCard[c] << " on connector " << c;
    }
    // The station sent every transaction message it keeps queued
    const std::string queued =
        dbtest::sqliteTool(dir / "ocpp" / "ocpp16.db", ".timeout 10000\nSELECT count(*) FROM RequestFifo;");
    if (queued.empty() || !std::isdigit(static_cast<unsigned char>(queued[0]))) {
        out << "\n  the transaction message queue does not read: " << queued;
    } else if (std::atoi(queued.c_str()) != 0) {
        out << "\n  transaction messages still queued: " << queued;
    }
    // No report row of anything else
    for (const nlohmann::json& row : rows) {
        const int id = std::atoi(reportField(row, "transaction_id").c_str());
        bool known = false;
        for (const auto& [key, tx] : txs) known = known || tx.ids.count(id) > 0;
        if (!known)
            out << "\n  report row " << reportField(row, "id") << " names "
                << (reportField(row, "transaction_id").empty() ? "no transaction"
                                                               : "transaction " + std::to_string(id));
    }
    return out.str();
}

class Ocpp16Kill : public ::testing::TestWithParam<KillCase> {
protected:
    void TearDown() override {
        if (!station) return;
        station->end();
        // The station's logs of each run, on asking
        if (HasFailure() && std::getenv("KESL_KILL_LOG") != nullptr) std::cout << station->logs() << std::endl;
    }
    std::unique_ptr<KillRun> station;
};

TEST_P(Ocpp16Kill, EverySessionReachesTheCentralSystemWithItsEndAndOneReport) {
    station = std::make_unique<KillRun>(GetParam());
    station->boot();
    std::istringstream steps(GetParam().steps);
    for (std::string step; std::getline(steps, step, ';') && !HasFatalFailure();) {
        if (step.find_first_not_of(' ') != std::string::npos) station->run(step);
    }
    ASSERT_FALSE(HasFatalFailure());
    station->judge();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ocpp16Kill,
    ::testing::Values(
        // Each kill comes while a start waits for its answer (up to the call timeout), its session's
        // later inputs queued behind it. The car left, the link down: the end keeps its reason
        KillCase{"LeftBeforeTheKill",
                 -1,
                 -1,
                 "outage 8; plug 1; auth 1 K1; charge 1; unplug 1; pause 1; kill",
                 {{1, "K1", "EVDisconnected|Local"}}},
        // A second card takes the connector, the charge under it draws the energy: the kill while the
        // first card's start waits (2 s), and while the second card's start waits
        KillCase{"SecondCardWhileTheFirstStartWaits",
                 2000,
                 1,
                 "slow 3750; plug 2; auth 2 K2; auth 2 K3; charge 2; pause 1; kill; pause 6",
                 {{2, "K3", ""}}},
        KillCase{"SecondCardWhileItsStartWaits",
                 2000,
                 1,
                 "slow 3750; plug 2; auth 2 K2; auth 2 K3; charge 2; pause 3; kill; pause 6",
                 {{2, "K3", ""}}},
        // Two connectors charge, the second one's start waits behind the first one's (each answered
        // after 3.5 s, within the call timeout): killed after more than a Wh
        KillCase{"SecondConnectorsStartWaits",
                 4000,
                 0,
                 "slow 3500; plug 1; auth 1 K1; charge 1; plug 2; auth 2 K2; charge 2; pause 5; kill; pause 2",
                 {{1, "K1", ""}, {2, "K2", ""}}},
        // Another connector's card and charge wait in the worker's stream behind the start, and the
        // charge ends with its car leaving before the kill: the restart finds it ended
        KillCase{"AnotherConnectorsChargeEndsWhileAStartWaits",
                 4000,
                 0,
                 "slow 3500; plug 2; auth 2 K2; charge 2; plug 1; auth 1 K1; charge 1; pause 1.5; unplug 1; kill",
                 {{1, "K1", "EVDisconnected"}, {2, "K2", ""}}},
        // A card comes during each connector's charge, the second one just before the kill: the
        // stop of the transaction it ended, queued before the kill, goes out after the restart, and
        // the report ends as that stop
        KillCase{"Seed28",
                 4000,
                 1,
                 "slow 0; plug 2; plug 1; auth 1 K1; charge 1; slow 386; auth 1 K2; auth 2 K3; charge 2; pause 1.0; "
                 "auth 2 K4; kill; plug 2; plug 1; auth 1 K5; auth 1 K6",
                 {{1, "K1", ""}, {2, "K3", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Seeds 1 to kSeeds, and under ThreadSanitizer the next kSeeds
constexpr unsigned kSeeds = 5;
constexpr unsigned kFirstSeed = sessionjudge::firstSeedOfBuild(kSeeds);

// A seeded case: the call timeout and attempts, the shared generator's steps (an outage among
// them), and what the steps expect as a row of the table would: each charge's transaction, one
// its car's leaving ended with that end. A card that comes during a charge ends its transaction
// and may take the charge on in one of its own, which a kill or the car's leaving may cut short.
KillCase generate(unsigned seed) {
    std::mt19937 random(seed);
    KillCase out;
    out.name = "Seed" + std::to_string(seed);
    out.callTimeoutMs = random() % 2u == 0 ? 2000 : 4000;
    out.attempts = static_cast<int>(random() % 2u);
    out.steps = killsteps::generate(random, out.callTimeoutMs, true);
    struct {
        bool car = false;
        std::string card;       // the last since the car came
        int charge = -1;        // the expected transaction of the charge running
        bool handedOver = false;  // another card came during the charge
    } point[3];
    std::istringstream steps(out.steps);
    for (std::string step; std::getline(steps, step, ';');) {
        std::istringstream words(step);
        std::string kind;
        int c = 0;
        words >> kind >> c;
        if (kind == "kill") {
            for (auto& each : point) each = {};
        } else if (kind == "plug") {
            point[c].car = true;
        } else if (kind == "auth") {
            words >> point[c].card;
            point[c].handedOver = point[c].charge >= 0;
        } else if (kind == "charge" && point[c].car && !point[c].card.empty() && point[c].charge < 0) {
            point[c].charge = static_cast<int>(out.expected.size());
            out.expected.push_back({c, point[c].card, ""});
        } else if (kind == "unplug") {
            if (point[c].charge >= 0 && !point[c].handedOver) out.expected[point[c].charge].reasons = "EVDisconnected";
            point[c] = {};
        }
    }
    return out;
}

std::string rowOf(const KillCase& c) {
    std::string row = "KillCase{\"" + c.name + "\", " + std::to_string(c.callTimeoutMs) + ", " +
                      std::to_string(c.attempts) + ", \"" + c.steps + "\", {";
    for (const Expected& e : c.expected) {
        row += std::string(&e == &c.expected.front() ? "" : ", ") + "{" + std::to_string(e.connector) + ", \"" +
               e.idTag + "\", \"" + e.reasons + "\"}";
    }
    return row + "}}";
}

std::string runSeed(unsigned seed) {
    const KillCase c = generate(seed);
    const std::string row = rowOf(c);
    SCOPED_TRACE(row);
    const int from = sessionjudge::partsSoFar();
    KillRun station(c);
    station.boot();
    std::istringstream steps(c.steps);
    for (std::string step; sessionjudge::failuresSince(from, true).empty() && std::getline(steps, step, ';');) {
        station.run(step);
    }
    if (sessionjudge::failuresSince(from, true).empty()) station.judge();
    station.end();
    const std::string failures = sessionjudge::failuresSince(from, false);
    if (failures.empty()) return std::string();
    return "seed " + std::to_string(seed) + " as a row of the table:\n        " + row + failures + "\n" +
           station.logs();
}

TEST(Ocpp16RandomKill, EverySessionReachesTheCentralSystemWithItsEndAndOneReport) {
    sessionjudge::runSeeds("OCPP16_KILL", kFirstSeed, kSeeds, runSeed);
}

}  // namespace
