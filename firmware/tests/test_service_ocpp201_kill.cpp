// Black-box test of the service with OCPP 2.0.1 killed (kill -9) at a chosen moment of its
// sessions, with the simulated station's cars driven through the HTTP API and the central system
// answering TransactionEvents late: after the restart every session that drew energy has reached
// the central system as a transaction, started and ended, with that energy, and its charging
// report row names that transaction. Each transaction the central system got has one Started and
// one Ended event, its seqNos from 0 on without gaps, each one event (sent again the same), and
// one report row that names it.
//
// Each case is a step list:
//   slow N          the central system answers each TransactionEvent N ms late
//   plug C          a car is connected to EVSE C (1, 2)
//   unplug C        the car leaves EVSE C
//   auth C TOKEN    charge point C is authorised with the token
//   charge C        the car on EVSE C starts charging
//   pause S         S seconds pass (part of the scenario)
//   kill            SIGKILL of the service, then it starts again
// Each of plug, unplug, auth and charge with " kill N": SIGKILL N ms after its request went out
// ("charge 1 kill 5"), or with " kill start N": N ms (a fraction too) after the service logged
// that it starts a transaction; then the service starts again.
// Right after a kill, kills that cut its restart short, in its recovery, its take-up of what the
// killed run left or its first sends:
//   kill N          N ms after the service started again
//   kill stack N    N ms after it told its OCPP stack started: its recovery and take-up follow
//   kill boot N     N ms after the restart's BootNotification
//   kill status N   N ms after its first StatusNotification
//   kill tx N       N ms after its first TransactionEvent (as it is up when it stores none to send)
// Every other step waits until the last restart registered and told every EVSE. After the steps
// the cars leave and the station's reports and the central system's frames are judged.
//
// A case that shows a fault of the service still there names it and is skipped until it is mended;
// OCPP201_KILL_FAULTS=1 runs it.
//
// Besides the table, seeded random step lists: OCPP201_KILL_SEED=<n> runs that seed alone,
// OCPP201_KILL_SEEDS=<n> that many seeds, OCPP201_KILL_ALL=1 on past a failure. A failing seed
// prints its steps as a row of the table.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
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

constexpr auto kPatience = std::chrono::seconds(60);
constexpr int kCallTimeoutMs = 2000;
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
    // A fault of the service the case shows: skipped until it is mended (OCPP201_KILL_FAULTS=1 runs it)
    const char* fault = nullptr;
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

// A transaction as the central system was told of it.
struct Tx {
    int evse = 0;
    std::string token;
    double meterStart = NAN;
    double meterStop = NAN;  // of its first Ended event
    std::string reason;      // likewise
    std::set<int> starts;    // the seqNos of its Started events (a resend repeats one)
    std::set<int> ends;      // of its Ended events
    // By seqNo, its events: a resend repeats one (naming the idToken of a Started event given up)
    std::map<int, std::set<std::string>> events;
};

// The service on a simulated station against the cs20.js central system, driven by steps.
class KillRun {
public:
    KillRun(int attempts, bool restoration) : m_attempts(attempts), m_restoration(restoration) {}

    void boot() {
        ASSERT_TRUE(cs.start("cs20.js"));
        nlohmann::json config = simStation(false, cs.port(), m_restoration);
        nlohmann::json& ocpp = config["protocols"]["ocpp"];
        ocpp["call_request_timeout_ms"] = kCallTimeoutMs;
        ocpp["transaction_message_attempts"] = m_attempts;
        ocpp["transaction_message_retry_interval"] = 1;
        writeStation(dir.path(), config);
        spawn();
        online();
    }

    void run(const std::string& text) {
        std::stringstream words(text);
        std::string word;
        ASSERT_TRUE(words >> word) << text;
        int evse = 0;
        if (word != "kill") {
            online();
            if (!m_up) return;
            // "STEP kill N": SIGKILL N ms after the step's request went out, before or after the
            // service took it; "STEP kill start N": N ms after the service told it starts a transaction
            const size_t cut = text.find(" kill ");
            if (cut != std::string::npos) {
                std::istringstream rest(text.substr(cut + 6));
                const bool onStart = rest.peek() == 's';
                std::string start;
                double ms = 0;
                ASSERT_TRUE((onStart ? static_cast<bool>(rest >> start) && start == "start" : true) && rest >> ms)
                    << text;
                killDuring(
                    [&] {
                        m_cutShort = true;
                        run(text.substr(0, cut));
                        m_cutShort = false;
                    },
                    ms, onStart ? "OCPP 2.0.1: Starting transaction" : "");
                return;
            }
        }
        if (word == "slow") {
            int delay = 0;
            ASSERT_TRUE(words >> delay) << text;
            cs.command(R"({"cmd":"reply","method":"TransactionEvent","result":{},"delayMs":)" + std::to_string(delay) +
                       R"(,"id":)" + std::to_string(++m_commands) + "}");
            ASSERT_TRUE(cs.waitFor("ack", [&](const rapidjson::Document& d) { return number(d, "id") == m_commands; }));
        } else if (word == "plug" || word == "unplug" || word == "charge") {
            ASSERT_TRUE(words >> evse && evse >= 1 && evse <= 2) << text;
            Point& point = m_points[evse];
            if (word == "plug") {
                act(evse, "connect_vehicle");
                point.car = true;
            } else if (word == "unplug") {
                act(evse, "disconnect_vehicle");
                if (!point.charge.empty() && !point.handedOver && !m_cutShort) m_unplugged.insert(point.charge);
                point = Point();
            } else {
                act(evse, "start_charging");
                // The simulated car charges when it is there and its charge point authorised (a
                // charge the kill cut short may not have begun)
                if (point.car && !point.card.empty() && point.charge.empty() && !m_cutShort) {
                    point.charge = point.card;
                    m_charged.insert(point.card);
                }
            }
        } else if (word == "auth") {
            std::string token;
            ASSERT_TRUE(words >> evse >> token && evse >= 1 && evse <= 2) << text;
            const httptest::Reply reply = post("/cp/authorize", std::string(R"({"internal_id":)") + kCps[evse] +
                                                                    R"(,"token":")" + token + R"("})");
            if (!m_cutShort) {
                EXPECT_EQ(reply.status, 200) << text << ": " << reply.body;
            }
            Point& point = m_points[evse];
            if (!point.charge.empty() && point.charge != token) {
                // Another card ends the running charge's session (Local); the charge goes on under
                // it in a report of its own once the worker took the card, which a kill or the
                // car's leaving may cut short
                point.charge = token;
                point.handedOver = true;
            }
            point.card = token;
        } else if (word == "pause") {
            double seconds = 0;
            ASSERT_TRUE(words >> seconds) << text;
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
        } else if (word == "kill") {
            std::string moment = "now";
            int ms = 0;
            if (words >> word) {
                const bool after = std::isdigit(static_cast<unsigned char>(word[0])) == 0;
                moment = after ? word : "spawn";
                ASSERT_TRUE(after ? static_cast<bool>(words >> ms) : static_cast<bool>(std::istringstream(word) >> ms))
                    << text;
                ASSERT_TRUE(moment == "spawn" || moment == "stack" || moment == "boot" || moment == "status" ||
                            moment == "tx")
                    << text;
            }
            kill(moment, ms);
        } else {
            FAIL() << "unknown step " << text;
        }
    }

    // After the steps: the cars leave; what the reports and the central system's frames show
    // wrong once they settled ("" when nothing; waited for up to kPatience).
    std::string judge() {
        online();
        if (!m_up) return "the last run did not come up";
        for (int e = 1; e <= 2; ++e) {
            if (plugged(e)) act(e, "disconnect_vehicle");
        }
        std::string faults;
        const bool settled = peertest::waitUntil(
            [&] {
                faults = faultsNow();
                return faults.empty();
            },
            kPatience);
        return settled ? std::string() : faults + "\n" + frames();
    }
    // The service stops cleanly on SIGTERM; the central system saw no frame its schemas refuse.
    void end() { endSession(service, cs); }
    // The output of the service's runs
    std::string logs() { return m_earlier + (service ? service->out() : std::string()); }

private:
    // Starts the service.
    void spawn() {
        pump();
        m_from = m_calls.size();
        // The killed runs' links are closed: the calls of this run come on later ones
        ASSERT_TRUE(peertest::waitUntil([&] { return cs.count("closed") >= cs.count("connected"); }, kPatience));
        m_firstLink = cs.count("connected") + 1;
        m_spawnedAt = std::chrono::steady_clock::now();
        service = std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
        base.clear();
        m_up = false;
    }
    // Until the service started last registered and told every EVSE.
    void online() {
        if (m_up) return;
        base = httpBase(*service);
        ASSERT_FALSE(base.empty()) << service->out();
        ASSERT_TRUE(waitCall([](const std::string& m, const rapidjson::Value&) { return m == "BootNotification"; }))
            << service->out();
        for (int e = 1; e <= 3; ++e) {
            ASSERT_TRUE(waitCall([&](const std::string& m, const rapidjson::Value& p) {
                return m == "StatusNotification" && number(p, "evseId") == e;
            })) << "EVSE " << e << "\n" << service->out();
        }
        m_up = true;
    }
    // SIGKILL `ms` ms after `moment` of the service's run: "now", "spawn" (its start), "stack" (its
    // OCPP stack started), "boot", "status", "tx" (its BootNotification, its first StatusNotification,
    // its first TransactionEvent, or as it is up when it stores none to send); then it starts again.
    void kill(const std::string& moment, int ms) {
        auto at = std::chrono::steady_clock::now();
        if (moment == "spawn") {
            at = m_spawnedAt;
        } else if (moment == "stack") {
            ASSERT_TRUE(service->waitForStdout("OCPP 2.0.1 Charge Point started")) << service->out();
            at = std::chrono::steady_clock::now();
        } else if (moment != "now") {
            const bool seen = waitCall(
                [&](const std::string& m, const rapidjson::Value&) {
                    if (moment == "boot") return m == "BootNotification";
                    if (moment == "status") return m == "StatusNotification";
                    return m == "TransactionEvent";
                },
                moment == "tx" ? std::function<bool()>([&] { return upWithNoneStored(); }) : nullptr);
            ASSERT_TRUE(seen) << "no " << moment << " call of the run\n" << service->out();
            at = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_until(at + std::chrono::milliseconds(ms));
        service->signal(SIGKILL);
        killed();
    }
    // Runs `request` to the service with a SIGKILL `ms` ms after it began (after the service logged
    // `told` since, when given), whether it got through or not; then the service starts again.
    void killDuring(const std::function<void()>& request, double ms, const std::string& told = std::string()) {
        const size_t from = service->out().size();
        std::thread killer([&] {
            if (!told.empty()) service->waitForStdoutAfter(from, told);
            std::this_thread::sleep_for(std::chrono::microseconds(std::lround(ms * 1000)));
            service->signal(SIGKILL);
        });
        request();
        killer.join();
        killed();
    }
    // After the service's SIGKILL: it starts again.
    void killed() {
        ASSERT_EQ(service->wait(), 128 + SIGKILL);
        m_earlier += service->out();
        // What the kill left on disk: the sessions whose report shows energy
        for (const nlohmann::json& row : reports()) {
            if (energyOf(row) > 0.0) m_drew.insert(field(row, "token"));
        }
        // The simulated charge points start anew with the service
        for (Point& point : m_points) point = Point();
        spawn();
    }
    // The run told every EVSE and stores no TransactionEvent to send.
    bool upWithNoneStored() {
        for (int e = 1; e <= 3; ++e) {
            const auto told = [&](const Event& c) {
                return number(*c, "link") >= m_firstLink && peertest::text(*c, "method") == "StatusNotification" &&
                       number(member(*c, "params"), "evseId") == e;
            };
            if (std::none_of(m_calls.begin() + static_cast<long>(m_from), m_calls.end(), told)) return false;
        }
        return dbtest::sqliteTool(dir / "ocpp" / "ocpp201-transactions.db",
                                  ".timeout 10000\nSELECT count(*) FROM TxEvents;") == "0";
    }

    // Takes the calls the central system logged so far.
    void pump() {
        while (Event e = cs.waitFor("call", nullptr, std::chrono::milliseconds(0))) m_calls.push_back(e);
    }
    // Until a call of the service started last matches, or `orElse` holds. Woken by each call as it
    // comes (a kill timed from one lands as the station gets its answer).
    bool waitCall(const std::function<bool(const std::string&, const rapidjson::Value&)>& match,
                  const std::function<bool()>& orElse = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        pump();
        for (size_t i = m_from;;) {
            for (; i < m_calls.size(); ++i) {
                if (number(*m_calls[i], "link") >= m_firstLink &&
                    match(peertest::text(*m_calls[i], "method"), member(*m_calls[i], "params"))) {
                    return true;
                }
            }
            if (orElse && orElse()) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now > deadline) return false;
            const auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                                       std::chrono::milliseconds(100));
            if (Event e = cs.waitFor("call", nullptr, wait)) {
                m_calls.push_back(e);
            }
        }
    }

    httptest::Reply post(const std::string& path, const std::string& body) {
        return httptest::curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body, base + path});
    }
    void act(int evse, const std::string& type) {
        const httptest::Reply reply =
            post("/simulator/action", std::string(R"({"internal_id":)") + kCps[evse] + R"(,"action":{"type":")" + type + R"("}})");
        if (!m_cutShort) {
            EXPECT_EQ(reply.status, 200) << type << " " << evse << ": " << reply.body;
        }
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

    // The transactions the central system was told of, by id.
    std::map<std::string, Tx> transactions() {
        pump();
        std::map<std::string, Tx> txs;
        for (const Event& call : m_calls) {
            if (peertest::text(*call, "method") != "TransactionEvent") continue;
            const rapidjson::Value& p = member(*call, "params");
            Tx& tx = txs[peertest::text(member(p, "transactionInfo"), "transactionId")];
            const std::string type = peertest::text(p, "eventType");
            rapidjson::Document event;
            event.CopyFrom(p, event.GetAllocator());
            if (type != "Started") event.RemoveMember("idToken");
            tx.events[number(p, "seqNo")].insert(textOf(event));
            if (type == "Started") {
                tx.evse = number(member(p, "evse"), "id");
                tx.token = peertest::text(member(p, "idToken"), "idToken");
                tx.meterStart = eventEnergyRegister(p);
                tx.starts.insert(number(p, "seqNo"));
            } else if (type == "Ended") {
                if (tx.ends.empty()) {
                    tx.meterStop = eventEnergyRegister(p);
                    tx.reason = peertest::text(member(p, "transactionInfo"), "stoppedReason");
                }
                tx.ends.insert(number(p, "seqNo"));
            }
        }
        return txs;
    }
    static std::string textOf(const rapidjson::Value& value) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    }
    // The TransactionEvents the central system got, one a line.
    std::string frames() {
        pump();
        std::ostringstream out;
        out << "TransactionEvents:";
        for (const Event& call : m_calls) {
            if (peertest::text(*call, "method") != "TransactionEvent") continue;
            const rapidjson::Value& p = member(*call, "params");
            const rapidjson::Value& info = member(p, "transactionInfo");
            out << "\n  " << peertest::text(p, "eventType") << " " << number(p, "seqNo") << " "
                << peertest::text(info, "transactionId") << " EVSE " << number(member(p, "evse"), "id") << " "
                << peertest::text(p, "triggerReason") << " " << peertest::text(member(p, "idToken"), "idToken") << " "
                << peertest::text(info, "chargingState") << " " << peertest::text(info, "stoppedReason") << " "
                << sessionjudge::wh(eventEnergyRegister(p)) << " Wh " << peertest::text(p, "timestamp");
        }
        out << "\nreports:";
        for (const nlohmann::json& row : reports()) out << "\n  " << row.dump();
        return out.str();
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
        if (tx->second.ends.empty()) return "its transaction " + id + " never ended";
        if (field(row, "evse_internal_id") != kCps[tx->second.evse] || field(row, "token") != tx->second.token) {
            return "its transaction " + id + " is of EVSE " + std::to_string(tx->second.evse) + " and " + tx->second.token;
        }
        const double told = tx->second.meterStop - tx->second.meterStart;
        if (!(std::fabs(told - energyOf(row)) <= kSlackWh)) {
            return "its transaction " + id + " told " + std::to_string(told) + " Wh";
        }
        return std::string();
    }

    // What is wrong with the seqNos of a transaction's events: 0 on, one event each, without gaps,
    // Started first and Ended last; empty when nothing.
    static std::string sequenceFault(const std::string& id, const Tx& tx) {
        std::string faults;
        int expected = 0;
        for (const auto& [seqNo, events] : tx.events) {
            if (seqNo != expected) {
                faults += "\n  transaction " + id + " has no event " + std::to_string(expected) + " before " +
                          std::to_string(seqNo);
            }
            if (events.size() > 1)
                faults += "\n  transaction " + id + "'s seqNo " + std::to_string(seqNo) + " names " +
                          std::to_string(events.size()) + " events";
            expected = seqNo + 1;
        }
        if (!tx.starts.empty() && *tx.starts.begin() != 0)
            faults += "\n  transaction " + id + " started at seqNo " + std::to_string(*tx.starts.begin());
        if (!tx.ends.empty() && *tx.ends.rbegin() != tx.events.rbegin()->first)
            faults += "\n  transaction " + id + " ended at seqNo " + std::to_string(*tx.ends.rbegin()) + ", before " +
                      std::to_string(tx.events.rbegin()->first);
        if (tx.starts.empty()) faults += "\n  transaction " + id + " has no Started event";
        return faults;
    }

    // What is wrong now; empty when nothing.
    std::string faultsNow() {
        const std::map<std::string, Tx> txs = transactions();
        std::string faults;
        std::set<std::string> cards;
        std::set<std::string> drew;
        // Each session that drew energy: its row ended, its transaction told with that energy
        for (const nlohmann::json& row : reports()) {
            cards.insert(field(row, "token"));
            if (!(energyOf(row) > 0.0)) continue;
            drew.insert(field(row, "token"));
            const std::string wrong = field(row, "stop_reason") == "unknown" ? "is not ended" : fault(row, txs);
            if (!wrong.empty()) faults += "\n  report " + field(row, "id") + " (" + field(row, "token") + ", " +
                                          std::to_string(energyOf(row)) + " Wh) " + wrong;
        }
        // Each charge of the steps has its report; one that showed energy at a kill still does
        // (a charge the kill cut before the simulator's first tick drew nothing)
        for (const std::string& card : m_charged) {
            if (cards.count(card) == 0) faults += "\n  no report of " + card;
        }
        for (const std::string& card : m_drew) {
            if (drew.count(card) == 0) faults += "\n  no report of " + card + " with energy";
        }
        // Random steps end sessions before a kill, and kill right after a charge or an end, which
        // the table's cases do not: a transaction that drew nothing still ends, and one a restart
        // took up again is not started or ended a second time
        for (const auto& [id, tx] : txs) {
            if (tx.starts.size() > 1 || tx.ends.size() > 1) {
                faults += "\n  transaction " + id + " started " + std::to_string(tx.starts.size()) + " and ended " +
                          std::to_string(tx.ends.size()) + " times";
            } else if (tx.ends.empty()) {
                faults += "\n  transaction " + id + " never ended";
            }
            faults += sequenceFault(id, tx);
        }
        // Each transaction the central system got is one report row's
        const nlohmann::json rows = reports();
        for (const auto& [id, tx] : txs) {
            const auto names = [&](const nlohmann::json& row) { return field(row, "transaction_id") == id; };
            const auto named = std::count_if(rows.begin(), rows.end(), names);
            if (named != 1) {
                faults += "\n  transaction " + id + " is named by " + std::to_string(named) + " report rows";
            }
        }
        // A charge the car's leaving ended keeps that end through a later kill, in its report and
        // in its transaction. Its card's last report: a session taken back on after a kill, which
        // the card took over, closes its report as the charge starts
        std::map<std::string, nlohmann::json> lastOf;
        for (const nlohmann::json& row : reports()) lastOf[field(row, "token")] = row;
        for (const auto& [card, row] : lastOf) {
            if (m_unplugged.count(card) == 0) continue;
            const auto tx = txs.find(field(row, "transaction_id"));
            if (field(row, "stop_reason") != "ev_disconnected") {
                faults += "\n  report " + field(row, "id") + " (" + card + ", unplugged) ended " + field(row, "stop_reason");
            } else if (tx != txs.end() && !tx->second.ends.empty() && tx->second.reason != "EVDisconnected") {
                faults += "\n  transaction " + tx->first + " (" + card + ", unplugged) ended " + tx->second.reason;
            }
        }
        return faults;
    }

    const int m_attempts;
    const bool m_restoration;
    peertest::NodePeer cs;
    testdir::ScratchDir dir;
    std::string base;
    std::unique_ptr<ServiceProcess> service;
    std::vector<Event> m_calls;
    size_t m_from = 0;      // the first call of the service started last
    int m_firstLink = 1;    // its first link's number at the central system
    std::chrono::steady_clock::time_point m_spawnedAt;
    bool m_up = false;      // it registered and told every EVSE
    bool m_cutShort = false;  // a kill cuts the step's request short
    int m_commands = 0;
    std::string m_earlier;  // the output of the runs killed
    // An EVSE as its steps left it
    struct Point {
        bool car = false;
        std::string card;    // the card it was last authorised with since the car came
        std::string charge;  // the card of the charge running
        bool handedOver = false;  // another card came during the charge
    };
    Point m_points[3];
    std::set<std::string> m_charged;    // the cards whose car began charging
    std::set<std::string> m_drew;       // the cards whose report showed energy as a kill left it
    std::set<std::string> m_unplugged;  // the cards whose charge the car's leaving ended
};

class Ocpp201Kill : public ::testing::TestWithParam<KillCase> {
protected:
    void TearDown() override {
        if (station) station->end();
    }
    std::unique_ptr<KillRun> station;
};

TEST_P(Ocpp201Kill, EverySessionThatDrewEnergyReachesTheCentralSystemWithIt) {
    if (GetParam().fault != nullptr && std::getenv("OCPP201_KILL_FAULTS") == nullptr) GTEST_SKIP() << GetParam().fault;
    station = std::make_unique<KillRun>(GetParam().attempts, GetParam().restoration);
    station->boot();
    if (HasFatalFailure()) return;
    std::stringstream steps(GetParam().steps);
    for (std::string step; std::getline(steps, step, ';');) {
        station->run(step);
        if (HasFatalFailure()) return;
    }
    const std::string faults = station->judge();
    EXPECT_TRUE(faults.empty()) << GetParam().steps << faults << "\n" << station->logs();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ocpp201Kill,
    ::testing::Values(
        // EVSE 1's Started event waits for its slow answer while EVSE 2's session begins
        KillCase{"SecondSessionBehindASlowStart", 0, false,
                 "slow 3500; plug 1; auth 1 K1; charge 1; plug 2; auth 2 K2; charge 2; pause 2.5; kill; pause 2"},
        // Likewise, the interrupted sessions taken back by their charge points after the restart
        KillCase{"SecondSessionBehindASlowStartTakenBack", 0, true,
                 "slow 3500; plug 1; auth 1 K1; charge 1; plug 2; auth 2 K2; charge 2; pause 2.5; kill; pause 2"},
        // The car leaves while a Started event waits for its answer, and the kill comes right
        // after: the end its report holds is the transaction's.
        KillCase{"Seed63", 0, false,
                 "plug 2; auth 2 K1; charge 2; kill; pause 0.3; plug 2; slow 0; slow 3290; auth 2 K2; plug 1; auth 1 K3; "
                 "slow 3015; charge 2; unplug 2; kill"},
        // Likewise, with the interrupted sessions taken back
        KillCase{"Seed12", 1, true,
                 "plug 1; slow 288; auth 1 K1; plug 2; charge 1; auth 2 K2; unplug 1; kill; slow 332; slow 157; plug 2; "
                 "auth 2 K3; charge 2; pause 1.1; unplug 2; kill; plug 1; unplug 1"},
        // A car plugged in before the charge point first reports after the restart carries the
        // session taken back on; its charge start closes that session's report for a new one
        KillCase{"Seed77", 1, true,
                 "plug 1; plug 2; auth 1 K1; charge 1; auth 2 K2; kill; plug 2; pause 0.6; plug 1; auth 1 K3; charge 1; "
                 "auth 2 K4; pause 2.5; unplug 2; slow 2635"},
        // Likewise, while the events wait out answers past the call timeout: the kill comes right
        // after that end and the new card's charge, which the restart takes back
        KillCase{"Seed243", 1, true,
                 "slow 195; plug 2; auth 2 K1; charge 2; kill; slow 2472; pause 0.3; plug 2; auth 2 K2; plug 1; auth 1 K3; "
                 "charge 2; charge 1; kill"},
        // The car leaves and another comes and charges under another card while the first
        // Started event waits for its answer: the charge taken back after the restart
        // is the second card's, not the first transaction's
        KillCase{"AChargeAfterAnEndBeforeTheKill", 0, true,
                 "slow 2500; plug 1; auth 1 K1; charge 1; unplug 1; plug 1; auth 1 K2; charge 1; pause 1.2; kill"},
        // The charge ends with the kill (its charge point starts anew): each restart is killed as
        // it starts, in the recovery that takes the transaction up and ends it, and after its
        // BootNotification, before or while that end goes out
        KillCase{"KilledWhileTheRestartTakesUpAnEndedCharge", 0, false,
                 "plug 1; auth 1 K1; charge 1; pause 1; kill; kill 0; kill 150; kill 300; kill stack 0; "
                 "kill stack 20; kill stack 40; kill boot 0; kill boot 50; kill boot 100; kill boot 150; "
                 "kill boot 200"},
        // Likewise, the interrupted sessions taken back by their charge points
        KillCase{"KilledWhileTheRestartTakesUpAnEndedChargeTakenBack", 0, true,
                 "plug 1; auth 1 K1; charge 1; pause 1; kill; kill 0; kill 150; kill 300; kill stack 0; "
                 "kill stack 20; kill stack 40; kill boot 0; kill boot 50; kill boot 100; kill boot 150; "
                 "kill boot 200"},
        // The Started event waits for its answer at the kill: each restart sends it again and is
        // killed right after
        KillCase{"KilledAsTheRestartSendsAStoredEvent", 1, false,
                 "slow 3500; plug 1; auth 1 K1; charge 1; pause 1; kill; kill tx 0; kill tx 50; kill tx 150"},
        // The car left before the kill: the restarts are killed as they register and tell their
        // EVSEs, the end waiting in the store keeps its reason
        KillCase{"KilledAsTheRestartRegisters", 0, true,
                 "plug 2; auth 2 K2; charge 2; pause 1.5; unplug 2; kill; kill boot 0; kill status 0; "
                 "kill boot 100; kill status 100; kill tx 0"},
        // Each charge is killed a quarter ms later than the one before after the service told it
        // starts its transaction: before, as or after it stores its Started event and names it in
        // its report. One killed between the two has the restart name the transaction in its report.
        KillCase{"KilledAsTheChargeBegins", 0, false,
                 "plug 1; auth 1 K1; charge 1 kill start 0; plug 1; auth 1 K2; charge 1 kill start 0.25; "
                 "plug 1; auth 1 K3; charge 1 kill start 0.5; plug 1; auth 1 K4; charge 1 kill start 0.75; "
                 "plug 1; auth 1 K5; charge 1 kill start 1; plug 1; auth 1 K6; charge 1 kill start 1.25; "
                 "plug 1; auth 1 K7; charge 1 kill start 1.5; plug 1; auth 1 K8; charge 1 kill start 1.75; "
                 "plug 1; auth 1 K9; charge 1 kill start 2; plug 1; auth 1 K10; charge 1 kill start 2.25; "
                 "plug 1; auth 1 K11; charge 1 kill start 2.5; plug 1; auth 1 K12; charge 1 kill start 2.75; "
                 "plug 1; auth 1 K13; charge 1 kill start 3; plug 1; auth 1 K14; charge 1 kill start 3.25; "
                 "plug 1; auth 1 K15; charge 1 kill start 3.5; plug 1; auth 1 K16; charge 1 kill start 3.75; "
                 "plug 1; auth 1 K17; charge 1 kill start 4; plug 1; auth 1 K18; charge 1 kill start 4.25; "
                 "plug 1; auth 1 K19; charge 1 kill start 4.5; plug 1; auth 1 K20; charge 1 kill start 4.75"}),
    [](const auto& info) { return std::string(info.param.name); });

// Seeds 1 to kSeeds, and under ThreadSanitizer the next kSeeds
constexpr unsigned kSeeds = 5;
constexpr unsigned kFirstSeed = sessionjudge::firstSeedOfBuild(kSeeds);

// A seeded case: the exchange settings, then the shared generator's steps.
struct RandomCase {
    int attempts = 0;
    bool restoration = false;
    std::string steps;
};
RandomCase generate(unsigned seed) {
    std::mt19937 random(seed);
    RandomCase out;
    out.attempts = static_cast<int>(random() % 2u);
    out.restoration = random() % 2u == 1;
    out.steps = killsteps::generate(random, kCallTimeoutMs);
    return out;
}

std::string runSeed(unsigned seed) {
    const RandomCase c = generate(seed);
    const std::string row = "KillCase{\"Seed" + std::to_string(seed) + "\", " + std::to_string(c.attempts) + ", " +
                            (c.restoration ? "true" : "false") + ", \"" + c.steps + "\"}";
    SCOPED_TRACE(row);
    const int from = sessionjudge::partsSoFar();
    KillRun station(c.attempts, c.restoration);
    station.boot();
    std::stringstream steps(c.steps);
    for (std::string step; sessionjudge::failuresSince(from, true).empty() && std::getline(steps, step, ';');) station.run(step);
    const std::string faults = sessionjudge::failuresSince(from, true).empty() ? station.judge() : std::string();
    station.end();
    const std::string failures = sessionjudge::failuresSince(from, false);
    if (faults.empty() && failures.empty()) return std::string();
    return "seed " + std::to_string(seed) + " as a row of the table:\n        " + row + failures + faults + "\n" +
           station.logs();
}

TEST(Ocpp201RandomKill, EverySessionThatDrewEnergyReachesTheCentralSystemWithIt) {
    sessionjudge::runSeeds("OCPP201_KILL", kFirstSeed, kSeeds, runSeed);
}

}  // namespace
