// Black-box test of the service with OCPP 1.6 killed (kill -9) in the middle of its sessions: each
// case runs its steps a few ms apart on the simulated station against the ocpp-rpc central system,
// then the central system answers at once and every car that is still there leaves. Judged, once
// the station sent all it queued, by what the central system was told and what the charging
// reports hold: every session that reached a transaction ends once, its end before the kill keeps
// its reason, and each transaction has one report row naming it with the energy the central system
// bills. Each StartTransaction the central system answered is a transaction of its own, but for
// its sends again (a retry, or a restart's, of the queued request) until the station names one of
// their ids: two alike after that are two transactions, each to be stopped and reported.
//
// Steps: "outage N" (the central system refuses the station for N s), "slow N" (it answers the
// StartTransaction and StopTransaction requests N ms late), "plug C", "auth C TAG", "charge C",
// "unplug C", "pause S" (a pause of S s, part of the case), "kill" (SIGKILL, then the service starts
// again), and any of the charge point's steps with " kill N" (SIGKILL N ms after its request went
// out: "charge 1 kill 5"). Right after a kill, kills that cut its restart short, in its recovery,
// its take-up of what the killed run left or its first sends: "kill N" (N ms after the service
// started again), "kill stack N" (after it told its OCPP stack started: its recovery and take-up
// follow), "kill boot N", "kill status N", "kill tx N" (after the restart's BootNotification, its
// first StatusNotification, its first StartTransaction or StopTransaction; as it is up when none
// is queued). Every other step, and the judgement, waits until the last restart is up.
// KESL_KILL_LOG=1: a failing case prints the station's log of each run.
//
// A case that shows a fault of the service still there names it and is skipped until it is mended;
// OCPP16_KILL_FAULTS=1 runs it.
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
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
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
    // A fault of the service the case shows: skipped until it is mended (OCPP16_KILL_FAULTS=1 runs it)
    std::string fault = std::string();
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

// A transaction as the central system knows it: a StartTransaction, and its sends again, the
// same, after a retry or a restart, until the station named an id one of them was answered with;
// a StartTransaction the same after that is another transaction. The ids its sends were answered
// with.
struct Tx {
    int connector = 0;
    std::string idTag;
    int meterStart = 0;
    std::string timestamp;
    std::string start;  // its StartTransaction's params
    int sends = 0;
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
        // The killed runs' links are closed: the frames of this run come on later ones
        ASSERT_TRUE(peertest::waitUntil([&] { return cs.count("closed") >= cs.count("connected"); }, kPatience));
        firstLink = cs.count("connected") + 1;
        spawnedAt = std::chrono::steady_clock::now();
        service =
            std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
        base.clear();
        up = false;
    }
    // Until the station started since spawn() registered, told every connector and its worker took
    // up its sessions; an outage still running ends first.
    void online() {
        if (up) return;
        endOutage();
        base = httpBase(*service);
        ASSERT_FALSE(base.empty()) << service->out();
        ASSERT_TRUE(waitFrame([](const Event& e) { return method(e) == "BootNotification"; }))
            << service->out();
        for (int c = 1; c <= 3; ++c) {
            const bool told = waitFrame([&](const Event& e) {
                return method(e) == "StatusNotification" && number(params(e), "connectorId") == c;
            });
            ASSERT_TRUE(told) << "connector " << c << "\n" << service->out();
        }
        ASSERT_TRUE(service->waitForStdout("OCPP 1.6: Statuses of 3 connectors sent")) << service->out();
        up = true;
    }
    // The outage is the case's: it lasts its time
    void endOutage() {
        if (!outageEnds) return;
        std::this_thread::sleep_until(*outageEnds);
        outageEnds.reset();
        cs.command(R"({"cmd":"refuse","on":false})");
    }
    // SIGKILL `ms` ms after `moment` of the service's run: "now", "spawn" (its start), "stack" (its
    // OCPP stack started), "boot", "status", "tx" (its BootNotification, its first StatusNotification,
    // its first StartTransaction or StopTransaction, or as it is up when none is queued); then it
    // starts again.
    void kill(const std::string& moment, int ms) {
        auto at = std::chrono::steady_clock::now();
        if (moment == "spawn") {
            at = spawnedAt;
        } else if (moment == "stack") {
            ASSERT_TRUE(service->waitForStdout("OCPP 1.6 Charge Point started")) << service->out();
            at = std::chrono::steady_clock::now();
        } else if (moment != "now") {
            endOutage();
            const bool seen = waitFrame([&](const Event& e) {
                const std::string m = method(e);
                if (moment == "boot") return m == "BootNotification";
                if (moment == "status") return m == "StatusNotification";
                return m == "StartTransaction" || m == "StopTransaction";
            }, std::nullopt, moment == "tx" ? std::function<bool()>([&] { return upWithNoneQueued(); }) : nullptr);
            ASSERT_TRUE(seen) << "no " << moment << " frame of the run\n" << service->out();
            at = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_until(at + std::chrono::milliseconds(ms));
        service->signal(SIGKILL);
        killed();
    }
    // Runs `request` to the service with a SIGKILL `ms` ms after it began, whether it got through
    // or not; then the service starts again.
    void killDuring(const std::function<void()>& request, int ms) {
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            service->signal(SIGKILL);
        });
        request();
        killer.join();
        killed();
    }
    // After the service's SIGKILL: it starts again.
    void killed() {
        ASSERT_EQ(service->wait(), 128 + SIGKILL);
        killedRuns += "---- a killed run\n" + service->out();
        // The simulated charge points start anew with the service
        for (int p = 1; p <= 2; ++p) {
            car[p] = false;
            lastCard[p].clear();
        }
        spawn();
    }
    // The run told its statuses and queues no StartTransaction or StopTransaction.
    bool upWithNoneQueued() {
        if (service->out().find("OCPP 1.6: Statuses of 3 connectors sent") == std::string::npos) return false;
        const std::string queued = dbtest::sqliteTool(
            dir / "ocpp" / "ocpp16.db",
            ".timeout 10000\nSELECT count(*) FROM RequestFifo WHERE action IN "
            "('StartTransaction', 'StopTransaction');");
        return queued == "0";
    }

    static std::string method(const Event& e) { return peertest::text(*e, "method"); }
    static const rapidjson::Value& params(const Event& e) { return member(*e, "params"); }
    // Takes the central system's calls and answers logged so far.
    void pump() {
        for (const char* name : {"call", "answer"}) {
            while (Event e = cs.waitFor(name, nullptr, std::chrono::milliseconds(0))) frames.push_back(e);
        }
    }
    // Until a call of the last spawn's run from frame `since` on (by default its first) matches, or
    // `orElse` holds. Woken by each call as it comes (a kill timed from one lands as the station gets
    // its answer).
    bool waitFrame(const std::function<bool(const Event&)>& match, std::optional<size_t> since = std::nullopt,
                   const std::function<bool()>& orElse = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        pump();
        for (size_t i = since.value_or(from);;) {
            for (; i < frames.size(); ++i) {
                if (peertest::text(*frames[i], "ev") == "call" && number(*frames[i], "link") >= firstLink &&
                    match(frames[i])) {
                    return true;
                }
            }
            if (orElse && orElse()) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now > deadline) return false;
            // The next call, in the order they came, and the answers logged meanwhile
            const auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                                       std::chrono::milliseconds(100));
            if (Event e = cs.waitFor("call", nullptr, wait)) {
                frames.push_back(e);
            }
            while (Event e = cs.waitFor("answer", nullptr, std::chrono::milliseconds(0))) frames.push_back(e);
        }
    }

    httptest::Reply post(const std::string& path, const std::string& body) {
        return httptest::curl(
            {"-X", "POST", "-H", "Content-Type: application/json", "-d", body, base + path});
    }
    void act(int c, const std::string& type) {
        const httptest::Reply reply =
            post("/simulator/action",
                 std::string(R"({"internal_id":)") + kCps[c] + R"(,"action":{"type":")" + type + R"("}})");
        if (!cutShort) {
            EXPECT_EQ(reply.status, 200) << type << ": " << reply.body;
        }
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
        if (kind != "kill") {
            online();
            if (!up) return;
            // "STEP kill N": SIGKILL N ms after the step's request went out, before or after the
            // service took it
            const size_t cut = step.find(" kill ");
            if (cut != std::string::npos) {
                int ms = 0;
                if (!(std::istringstream(step.substr(cut + 6)) >> ms)) FAIL() << "unknown step: " << step;
                killDuring(
                    [&] {
                        cutShort = true;
                        run(step.substr(0, cut));
                        cutShort = false;
                    },
                    ms);
                return;
            }
        }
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
            const int status =
                post("/cp/authorize", std::string(R"({"internal_id":)") + kCps[c] + R"(,"token":")" + tag + R"("})")
                    .status;
            if (!cutShort) {
                EXPECT_EQ(status, 200) << step;
            }
            if (car[c]) lastCard[c] = tag;
        } else if (kind == "pause") {
            double seconds = 0;
            words >> seconds;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::lround(seconds * 1000)));
        } else if (kind == "kill") {
            std::string moment = "now";
            int ms = 0;
            std::string word;
            if (words >> word) {
                const bool after = std::isdigit(static_cast<unsigned char>(word[0])) == 0;
                moment = after ? word : "spawn";
                if (after ? !(words >> ms) : !(std::istringstream(word) >> ms)) FAIL() << "unknown step: " << step;
                if (moment != "spawn" && moment != "stack" && moment != "boot" && moment != "status" && moment != "tx")
                    FAIL() << "unknown step: " << step;
            }
            kill(moment, ms);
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
    // The transactions the central system was told of, in the order their StartTransactions came.
    std::vector<Tx> transactions() {
        pump();
        // The id each StartTransaction was answered with, by its link and message id
        std::map<std::pair<int, std::string>, int> answers;
        for (const Event& e : frames) {
            if (peertest::text(*e, "ev") == "answer" && method(e) == "StartTransaction")
                answers[{number(*e, "link"), peertest::text(*e, "id")}] = number(member(*e, "result"), "transactionId");
        }
        std::vector<Tx> txs;
        std::map<std::string, size_t> resent;  // by its params, the transaction a StartTransaction sends again
        std::map<int, size_t> ofId;            // the transaction of each id
        for (const Event& e : frames) {
            if (peertest::text(*e, "ev") != "call") continue;
            const rapidjson::Value& p = params(e);
            if (method(e) == "StartTransaction") {
                const std::string start = textOf(p);
                auto it = resent.find(start);
                if (it == resent.end()) {
                    Tx tx;
                    tx.connector = number(p, "connectorId");
                    tx.idTag = peertest::text(p, "idTag");
                    tx.meterStart = number(p, "meterStart");
                    tx.timestamp = peertest::text(p, "timestamp");
                    tx.start = start;
                    txs.push_back(tx);
                    it = resent.emplace(start, txs.size() - 1).first;
                }
                Tx& tx = txs[it->second];
                ++tx.sends;
                const auto answer = answers.find({number(*e, "link"), peertest::text(*e, "id")});
                if (answer != answers.end()) {
                    tx.ids.insert(answer->second);
                    ofId[answer->second] = it->second;
                }
                continue;
            }
            // A message naming one of its ids: the station took its answer, it sends it no more
            const auto owner = ofId.find(number(p, "transactionId"));
            if (owner == ofId.end()) continue;
            Tx& tx = txs[owner->second];
            const auto open = resent.find(tx.start);
            if (open != resent.end() && open->second == owner->second) resent.erase(open);
            if (method(e) == "StopTransaction")
                tx.stops[owner->first].insert({number(p, "meterStop"), peertest::text(p, "reason")});
        }
        return txs;
    }
    static std::string nameOf(const Tx& tx) {
        return std::to_string(tx.connector) + "|" + tx.idTag + "|" + tx.timestamp + "|" + std::to_string(tx.meterStart);
    }
    static std::string textOf(const rapidjson::Value& value) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    }
    nlohmann::json reports() {
        return reportRows(dir / "database",
                          "id, transaction_id, token, start_energy, stop_energy, stop_reason, internal_id, start_timestamp");
    }
    std::string summary() {
        std::ostringstream out;
        out << "transactions:\n";
        for (const Tx& tx : transactions()) {
            out << "  " << nameOf(tx) << " sent " << tx.sends << " times, ids";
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
    int firstLink = 1;  // its first link's number at the central system
    std::chrono::steady_clock::time_point spawnedAt;
    bool up = false;  // it told its statuses
    bool cutShort = false;  // a kill cuts the step's request short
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
    const std::vector<Tx> txs = transactions();
    const nlohmann::json rows = reports();
    std::ostringstream out;
    for (const Expected& e : m_case.expected) {
        bool found = false;
        for (const Tx& tx : txs) {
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
    for (const Tx& tx : txs) {
        const std::string key = nameOf(tx);
        if (tx.stops.empty()) out << "\n  " << key << " never ended";
        // An id is stopped once (a stop resent the same counts once)
        for (const auto& [id, stops] : tx.stops) {
            if (stops.size() > 1)
                out << "\n  transaction " << id << " of " << key << " has " << stops.size() << " stops";
        }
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
    // No report row of anything else but, for a card whose session never reached the central
    // system, one row that drew nothing (a kill before its start was taken)
    std::map<std::string, int> unnamed;
    for (const nlohmann::json& row : rows) {
        const int id = std::atoi(reportField(row, "transaction_id").c_str());
        bool known = false;
        for (const Tx& tx : txs) known = known || tx.ids.count(id) > 0;
        if (known) continue;
        if (reportField(row, "transaction_id").empty()) {
            bool told = false;
            for (const Tx& tx : txs) told = told || tx.idTag == reportField(row, "token");
            if (!told && !(reportEnergy(row) > 0.0) && ++unnamed[reportField(row, "token")] == 1) continue;
        }
        out << "\n  report row " << reportField(row, "id") << " names "
            << (reportField(row, "transaction_id").empty() ? "no transaction" : "transaction " + std::to_string(id));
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
    if (!GetParam().fault.empty() && std::getenv("OCPP16_KILL_FAULTS") == nullptr) GTEST_SKIP() << GetParam().fault;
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
                 {{1, "K1", ""}, {2, "K3", ""}}},
        // The charge ends with the kill (its charge point starts anew): each restart is killed as
        // it starts, in the recovery that takes the transaction up and ends it, and after its
        // BootNotification, before or while that end goes out
        KillCase{"KilledWhileTheRestartTakesUpAnEndedCharge",
                 -1,
                 -1,
                 "plug 1; auth 1 K1; charge 1; pause 1; kill; kill 0; kill 150; kill 300; kill stack 0; "
                 "kill stack 20; kill stack 40; kill boot 0; kill boot 50; kill boot 100; kill boot 150; "
                 "kill boot 200",
                 {{1, "K1", ""}}},
        // The start waits for its answer at the kill: each restart sends it again and is killed
        // right after, its answer going to a closed link
        KillCase{"KilledAsTheRestartSendsAQueuedStart",
                 4000,
                 0,
                 "slow 3500; plug 1; auth 1 K1; charge 1; pause 1; kill; kill tx 0; kill tx 50; kill tx 150",
                 {{1, "K1", ""}}},
        // The car left before the kill: the restarts are killed as they register and tell their
        // connectors, the end waiting in the queue keeps its reason
        KillCase{"KilledAsTheRestartRegisters",
                 -1,
                 -1,
                 "plug 2; auth 2 K2; charge 2; pause 1.5; unplug 2; kill; kill boot 0; kill status 0; "
                 "kill boot 100; kill status 100; kill tx 0",
                 {{2, "K2", "EVDisconnected"}}},
        // The start waits for its answer at the kill; the restarts send it again, answered at once,
        // each killed a ms later than the one before, until one takes the answer: one killed as it
        // does leaves the answer kept and the start still queued, and the restart sends it no more;
        // once on each connector
        KillCase{"KilledAsTheRestartTakesTheStartsAnswer",
                 10000,
                 0,
                 "slow 8000; plug 1; auth 1 K1; pause 0.5; slow 0; kill; kill tx 0; kill tx 1; kill tx 2; "
                 "kill tx 3; kill tx 4; kill tx 5; kill tx 6; kill tx 7; kill tx 8; kill tx 9; kill tx 10; "
                 "kill tx 12; kill tx 14; slow 8000; plug 2; auth 2 K2; pause 0.5; slow 0; kill; kill tx 0; "
                 "kill tx 1; kill tx 2; kill tx 3; kill tx 4; kill tx 5; kill tx 6; kill tx 7; kill tx 8; "
                 "kill tx 9; kill tx 10; kill tx 12; kill tx 14",
                 {{1, "K1", ""}, {2, "K2", ""}}}),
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
