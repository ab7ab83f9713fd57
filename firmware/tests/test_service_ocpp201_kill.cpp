// Black-box test of the service with OCPP 2.0.1 killed (kill -9) at a chosen moment of its
// sessions, with the simulated station's cars driven through the HTTP API and the central system
// answering TransactionEvents late: after the restart every session that drew energy has reached
// the central system as a transaction, started and ended, with that energy, and its charging
// report row names that transaction.
//
// Each case is a step list:
//   slow N          the central system answers each TransactionEvent N ms late
//   plug C          a car is connected to EVSE C (1, 2)
//   auth C TOKEN    charge point C is authorised with the token
//   charge C        the car on EVSE C starts charging
//   pause S         S seconds pass (part of the scenario)
//   kill            SIGKILL of the service, then it starts again and registers
// After the steps the cars leave and the station's reports and the central system's frames are
// judged.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db_test_support.h"
#include "http_test_support.h"
#include "ocpp_blackbox_support.h"

namespace {

using namespace ocppblackbox;

constexpr auto kPatience = std::chrono::seconds(60);
// The register may move between the report's reading and the event's: a few simulator ticks, Wh
constexpr double kSlackWh = 1.0;
const char* const kCps[] = {"", "101", "102"};

struct KillCase {
    const char* name;
    // The station's exchange settings: attempts of a TransactionEvent after its first send
    int attempts;
    // The charge points take the sessions a restart interrupted back
    bool restoration;
    const char* steps;
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

// A transaction as the central system was told of it.
struct Tx {
    int evse = 0;
    std::string token;
    double meterStart = NAN;
    double meterStop = NAN;
    bool ended = false;
};

class Ocpp201Kill : public ::testing::TestWithParam<KillCase> {
protected:
    void TearDown() override { endSession(service, cs); }

    void boot() {
        ASSERT_TRUE(cs.start("cs20.js"));
        nlohmann::json config = simStation(false, cs.port(), GetParam().restoration);
        nlohmann::json& ocpp = config["protocols"]["ocpp"];
        ocpp["call_request_timeout_ms"] = 2000;
        ocpp["transaction_message_attempts"] = GetParam().attempts;
        ocpp["transaction_message_retry_interval"] = 1;
        writeStation(dir.path(), config);
        spawn();
    }
    // Starts the service and waits until it registered and told every EVSE.
    void spawn() {
        pump();
        const size_t from = m_calls.size();
        service = std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
        base = httpBase(*service);
        ASSERT_FALSE(base.empty()) << service->out();
        ASSERT_TRUE(waitCall(from, [](const std::string& m, const rapidjson::Value&) { return m == "BootNotification"; }))
            << service->out();
        for (int e = 1; e <= 3; ++e) {
            ASSERT_TRUE(waitCall(from, [&](const std::string& m, const rapidjson::Value& p) {
                return m == "StatusNotification" && number(p, "evseId") == e;
            })) << "EVSE " << e << "\n" << service->out();
        }
    }

    // Takes the calls the central system logged so far.
    void pump() {
        while (Event e = cs.waitFor("call", nullptr, std::chrono::milliseconds(0))) m_calls.push_back(e);
    }
    bool waitCall(size_t from, const std::function<bool(const std::string&, const rapidjson::Value&)>& match) {
        return peertest::waitUntil(
            [&] {
                pump();
                for (size_t i = from; i < m_calls.size(); ++i) {
                    if (match(peertest::text(*m_calls[i], "method"), member(*m_calls[i], "params"))) return true;
                }
                return false;
            },
            kPatience);
    }

    httptest::Reply post(const std::string& path, const std::string& body) {
        return httptest::curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body, base + path});
    }
    void act(int evse, const std::string& type) {
        const httptest::Reply reply =
            post("/simulator/action", std::string(R"({"internal_id":)") + kCps[evse] + R"(,"action":{"type":")" + type + R"("}})");
        EXPECT_EQ(reply.status, 200) << type << " " << evse << ": " << reply.body;
    }
    bool plugged(int evse) {
        const nlohmann::json list = httptest::curl({base + "/simulator/list"}).json();
        for (const nlohmann::json& entry : list.is_array() ? list : nlohmann::json::array()) {
            if (entry.is_object() && std::to_string(entry.value("internal_id", 0)) == kCps[evse]) {
                return entry["simulation"].value("vehicle_connected", false);
            }
        }
        return false;
    }

    void run(const std::string& text) {
        std::stringstream words(text);
        std::string word;
        ASSERT_TRUE(words >> word) << text;
        int evse = 0;
        if (word == "slow") {
            int delay = 0;
            ASSERT_TRUE(words >> delay) << text;
            cs.command(R"({"cmd":"reply","method":"TransactionEvent","result":{},"delayMs":)" + std::to_string(delay) +
                       R"(,"id":)" + std::to_string(++m_commands) + "}");
            ASSERT_TRUE(cs.waitFor("ack", [&](const rapidjson::Document& d) { return number(d, "id") == m_commands; }));
        } else if (word == "plug" || word == "charge") {
            ASSERT_TRUE(words >> evse && evse >= 1 && evse <= 2) << text;
            act(evse, word == "plug" ? "connect_vehicle" : "start_charging");
            if (word == "charge") m_charged.insert(m_card[evse]);
        } else if (word == "auth") {
            std::string token;
            ASSERT_TRUE(words >> evse >> token && evse >= 1 && evse <= 2) << text;
            const httptest::Reply reply = post("/cp/authorize", std::string(R"({"internal_id":)") + kCps[evse] +
                                                                    R"(,"token":")" + token + R"("})");
            EXPECT_EQ(reply.status, 200) << text << ": " << reply.body;
            m_card[evse] = token;
        } else if (word == "pause") {
            double seconds = 0;
            ASSERT_TRUE(words >> seconds) << text;
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
        } else if (word == "kill") {
            service->signal(SIGKILL);
            ASSERT_EQ(service->wait(), 128 + SIGKILL);
            m_earlier += service->out();
            spawn();
        } else {
            FAIL() << "unknown step " << text;
        }
    }

    // The transactions the central system was told of, by id.
    std::map<std::string, Tx> transactions() {
        pump();
        std::map<std::string, Tx> txs;
        for (const Event& call : m_calls) {
            if (peertest::text(*call, "method") != "TransactionEvent") continue;
            const rapidjson::Value& p = member(*call, "params");
            Tx& tx = txs[peertest::text(member(p, "transactionInfo"), "transactionId")];
            const std::string type = peertest::text(p, "eventType");
            if (type == "Started") {
                tx.evse = number(member(p, "evse"), "id");
                tx.token = peertest::text(member(p, "idToken"), "idToken");
                tx.meterStart = eventEnergyRegister(p);
            } else if (type == "Ended") {
                tx.ended = true;
                tx.meterStop = eventEnergyRegister(p);
            }
        }
        return txs;
    }
    // The charging report rows, oldest first.
    nlohmann::json reports() {
        return reportRows(dir / "database", "id, evse_internal_id, token, transaction_id, start_energy, stop_energy, stop_reason");
    }
    static std::string field(const nlohmann::json& row, const char* key) { return reportField(row, key); }
    static double energyOf(const nlohmann::json& row) { return reportEnergy(row); }

    // What is wrong with a session's report row as the central system knows its transactions;
    // empty when nothing.
    static std::string fault(const nlohmann::json& row, const std::map<std::string, Tx>& txs) {
        const std::string id = field(row, "transaction_id");
        const auto tx = txs.find(id);
        if (id.empty() || tx == txs.end()) return "names no transaction the central system got (\"" + id + "\")";
        if (std::isnan(tx->second.meterStart)) return "its transaction " + id + " never started";
        if (!tx->second.ended) return "its transaction " + id + " never ended";
        if (field(row, "evse_internal_id") != kCps[tx->second.evse] || field(row, "token") != tx->second.token) {
            return "its transaction " + id + " is of EVSE " + std::to_string(tx->second.evse) + " and " + tx->second.token;
        }
        const double told = tx->second.meterStop - tx->second.meterStart;
        if (!(std::fabs(told - energyOf(row)) <= kSlackWh)) {
            return "its transaction " + id + " told " + std::to_string(told) + " Wh";
        }
        return std::string();
    }

    peertest::NodePeer cs;
    testdir::ScratchDir dir;
    std::string base;
    std::unique_ptr<ServiceProcess> service;
    std::vector<Event> m_calls;
    int m_commands = 0;
    std::string m_earlier;  // the output of the runs killed
    std::string m_card[3];         // the card each charge point was last authorised with
    std::set<std::string> m_charged;  // the cards whose car began charging
};

TEST_P(Ocpp201Kill, EverySessionThatDrewEnergyReachesTheCentralSystemWithIt) {
    boot();
    std::stringstream steps(GetParam().steps);
    for (std::string step; std::getline(steps, step, ';');) {
        run(step);
        if (HasFatalFailure()) return;
    }
    // The cars leave: every session ends
    for (int e = 1; e <= 2; ++e) {
        if (plugged(e)) act(e, "disconnect_vehicle");
    }
    // Each session that drew energy: its row ended, its transaction told with that energy
    std::string faults;
    const bool settled = peertest::waitUntil(
        [&] {
            const std::map<std::string, Tx> txs = transactions();
            faults.clear();
            std::set<std::string> drew;
            for (const nlohmann::json& row : reports()) {
                if (!(energyOf(row) > 0.0)) continue;
                drew.insert(field(row, "token"));
                const std::string wrong = field(row, "stop_reason") == "unknown" ? "is not ended" : fault(row, txs);
                if (!wrong.empty()) faults += "\n  report " + field(row, "id") + " (" + field(row, "token") + ", " +
                                              std::to_string(energyOf(row)) + " Wh) " + wrong;
            }
            // The case's sessions drew energy
            for (const std::string& card : m_charged) {
                if (drew.count(card) == 0) faults += "\n  no report of " + card + " with energy";
            }
            return faults.empty();
        },
        kPatience);
    EXPECT_TRUE(settled) << GetParam().steps << faults << "\n" << m_earlier << service->out();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ocpp201Kill,
    ::testing::Values(
        // The worker waits for EVSE 1's slow Started event while EVSE 2's session begins
        KillCase{"SecondSessionBehindASlowStart", 0, false,
                 "slow 3500; plug 1; auth 1 K1; charge 1; plug 2; auth 2 K2; charge 2; pause 2.5; kill; pause 2"},
        // Likewise, the interrupted sessions taken back by their charge points after the restart
        KillCase{"SecondSessionBehindASlowStartTakenBack", 0, true,
                 "slow 3500; plug 1; auth 1 K1; charge 1; plug 2; auth 2 K2; charge 2; pause 2.5; kill; pause 2"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
