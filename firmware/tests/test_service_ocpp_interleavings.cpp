// Black-box random interleavings of the charging sessions with OCPP 1.6 and 2.0.1: a seeded
// sequence of car, card and central-system inputs on two connectors of the simulated station,
// with slow answers to the station's calls and kill -9 in between, judged afterwards by what the
// central system was told and what the charging reports hold.
//
// Each step waits until the station took its input (the HTTP reply, the answer to the central
// system's call, the restart's statuses), never for a time; the checks wait for the frames and
// rows the sequence must give, with generous bounds.
//
// A failing sequence prints its seed and steps. One seed alone:
//   KESL_INTERLEAVING_SEED=<n> firmware_test_service_ocpp_interleavings
// a step list of one's own, as printed (each version, or one with --gtest_filter=*Ocpp16*):
//   KESL_INTERLEAVING_STEPS='plug 1; authorise 1 K1; charge 1; kill; unplug 1' firmware_test_service_ocpp_interleavings
// and with KESL_INTERLEAVING_LOG=1 a broken run prints the station's log as well.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db_test_support.h"
#include "http_test_support.h"
#include "ocpp_blackbox_support.h"
#include "ocpp_session_judge.h"

namespace {

using namespace ocppblackbox;
using sessionjudge::isoIn;
using sessionjudge::reportReason;
using sessionjudge::wh;

// The seeds CI runs, for each version (1.6 also with availability, reservation and refused starts).
const unsigned kSeeds16[] = {2, 6, 12, 16, 17, 18, 19, 21};
const unsigned kSeeds201[] = {2, 6, 12, 16};
// Step lists random runs once broke, kept as they were shrunk; each version runs each.
struct Found {
    const char* name;
    const char* steps;
};
const Found kFound[] = {
    // I4: K1 gets no transaction (the report was judged before the worker took the unplug)
    {"CardWithACarWhileAStopIsSlow",
     "slow stop 2500; plug 1; plug 2; authorise 2 K3; stop-charging 2; authorise 1 K1; unplug 1; unplug 2"},
    // I1, I3: the start answered after the restart is never ended
    {"KillBeforeTheCharge", "plug 1; authorise 1 K3; kill; unplug 1"},
    // I3: the restart ends the transaction EVDisconnected, its report says power_loss
    {"SecondChargeThenKill", "plug 2; authorise 2 K2; charge 2; charge 2; kill; unplug 2"},
    {"SecondCharge", "plug 1; authorise 1 K3; charge 1; charge 1; unplug 1"},
    {"AnotherCardBeforeTheCharge", "plug 1; authorise 1 K2; authorise 1 K1; charge 1; unplug 1"},
    {"RemoteStartBehindASlowStart", "authorise 1 K2; slow both 2500; plug 1; remote-start 1 R1; unplug 1"},
    {"SecondRemoteStopWhileSlow",
     "slow both 2500; plug 1; authorise 1 K1; charge 1; remote-stop 1; remote-stop 1; unplug 1"},
};
// Random steps per sequence, before both cars leave.
constexpr int kSteps = 16;
// The answer delays a slow step picks from, in ms (the station's call timeout is longer).
const int kDelays[] = {0, 600, 1500, 2500};

constexpr auto kPatience = std::chrono::seconds(60);
// How long the ends a finished sequence still owes are waited for.
constexpr auto kSettle = std::chrono::seconds(30);
// One simulator tick at the simulator's highest power, in Wh: what a kill -9 may take with it
// between a transaction's last record and its end.
constexpr double kTickWh = 22000.0 / 3600.0 + 1.0;
constexpr int kConnectors = 2;
const char* const kCps[kConnectors + 1] = {"", "101", "102"};
const char* const kCards[] = {"K1", "K2", "K3"};
const char* const kRemoteTokens[] = {"R1", "R2"};

enum class Kind {
    Plug,
    Unplug,
    Authorise,
    Deauthorise,
    Charge,
    StopCharging,
    RemoteStart,
    RemoteStop,
    Slow,
    Kill,
    // 1.6 only
    Inoperative,
    Operative,
    Reserve,
    Reject,  // the later starts are refused (Invalid) under ids of their own, until a slow start
};

struct Step {
    Kind kind = Kind::Kill;
    int connector = 0;     // 1 or 2; 0 for the station as a whole
    std::string token{};   // Authorise, RemoteStart
    std::string target{};  // RemoteStop: "1" / "2" (that connector's latest transaction), "ended", "unknown";
                           // Slow: "start", "stop" or "both"
    int delayMs = 0;       // Slow
};

const std::map<Kind, std::string> kNames = {
    {Kind::Plug, "plug"},
    {Kind::Unplug, "unplug"},
    {Kind::Authorise, "authorise"},
    {Kind::Deauthorise, "deauthorise"},
    {Kind::Charge, "charge"},
    {Kind::StopCharging, "stop-charging"},
    {Kind::RemoteStart, "remote-start"},
    {Kind::RemoteStop, "remote-stop"},
    {Kind::Slow, "slow"},
    {Kind::Kill, "kill"},
    {Kind::Inoperative, "inoperative"},
    {Kind::Operative, "operative"},
    {Kind::Reserve, "reserve"},
    {Kind::Reject, "reject"},
};

std::string textOf(const Step& step) {
    std::string text = kNames.at(step.kind);
    switch (step.kind) {
        case Kind::Kill:
        case Kind::Reject:
            return text;
        case Kind::RemoteStop:
            return text + " " + step.target;
        case Kind::Slow:
            return text + " " + step.target + " " + std::to_string(step.delayMs);
        default:
            break;
    }
    text += " " + std::to_string(step.connector);
    if (!step.token.empty()) text += " " + step.token;
    return text;
}

std::string textOf(const std::vector<Step>& steps) {
    std::string text;
    for (const Step& step : steps) text += (text.empty() ? "" : "; ") + textOf(step);
    return text;
}

// The steps of a printed list; false on a word it does not know.
bool parseSteps(const std::string& text, std::vector<Step>& steps) {
    std::stringstream all(text);
    std::string item;
    while (std::getline(all, item, ';')) {
        std::stringstream words(item);
        std::string name;
        if (!(words >> name)) continue;
        Step step{Kind::Kill};
        bool known = false;
        for (const auto& [kind, word] : kNames) {
            if (word == name) {
                step.kind = kind;
                known = true;
            }
        }
        if (!known) return false;
        if (step.kind == Kind::RemoteStop) {
            if (!(words >> step.target)) return false;
        } else if (step.kind == Kind::Slow) {
            if (!(words >> step.target >> step.delayMs)) return false;
        } else if (step.kind != Kind::Kill && step.kind != Kind::Reject) {
            if (!(words >> step.connector) || step.connector < 1 || step.connector > kConnectors) return false;
            if (step.kind == Kind::Authorise || step.kind == Kind::RemoteStart || step.kind == Kind::Reserve) {
                if (!(words >> step.token)) return false;
            }
        }
        steps.push_back(step);
    }
    return !steps.empty();
}

// The sequence of a seed: random steps over both connectors, then both cars leave. 1.6 also
// changes availability, reserves connectors and has starts refused.
std::vector<Step> generate(unsigned seed, bool v16) {
    std::mt19937 random(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    bool car[kConnectors + 1] = {false, false, false};
    bool killed = false;
    std::vector<Step> steps;
    while (steps.size() < static_cast<size_t>(kSteps)) {
        std::vector<std::pair<int, Step>> choices;  // weight, step
        for (int c = 1; c <= kConnectors; ++c) {
            choices.push_back({car[c] ? 1 : 4, Step{car[c] ? Kind::Unplug : Kind::Plug, c}});
            choices.push_back({3, Step{Kind::Authorise, c, kCards[pick(3)]}});
            choices.push_back({1, Step{Kind::Deauthorise, c}});
            choices.push_back({car[c] ? 3 : 0, Step{Kind::Charge, c}});
            choices.push_back({1, Step{Kind::StopCharging, c}});
            choices.push_back({2, Step{Kind::RemoteStart, c, kRemoteTokens[pick(2)]}});
            choices.push_back({1, Step{Kind::RemoteStop, 0, "", std::to_string(c)}});
            if (v16) {
                choices.push_back({1, Step{Kind::Inoperative, c}});
                choices.push_back({1, Step{Kind::Operative, c}});
                choices.push_back({1, Step{Kind::Reserve, c, kCards[pick(3)]}});
            }
        }
        if (v16) choices.push_back({1, Step{Kind::Reject}});
        choices.push_back({1, Step{Kind::RemoteStop, 0, "", pick(2) == 0 ? "ended" : "unknown"}});
        const char* const slowOn[] = {"start", "stop", "both"};
        choices.push_back({3, Step{Kind::Slow, 0, "", slowOn[pick(3)], kDelays[pick(4)]}});
        choices.push_back({killed ? 0 : 2, Step{Kind::Kill}});
        int total = 0;
        for (const auto& choice : choices) total += choice.first;
        int at = static_cast<int>(pick(static_cast<size_t>(total)));
        for (const auto& [weight, step] : choices) {
            if (at < weight) {
                steps.push_back(step);
                if (step.kind == Kind::Plug || step.kind == Kind::Unplug) car[step.connector] = step.kind == Kind::Plug;
                if (step.kind == Kind::Kill) {
                    killed = true;
                    car[1] = car[2] = false;
                }
                break;
            }
            at -= weight;
        }
    }
    for (int c = 1; c <= kConnectors; ++c) steps.push_back(Step{Kind::Unplug, c});
    return steps;
}

// The energy register (Wh) a 2.0.1 event's meter values carry; NaN without one.
double eventRegister(const rapidjson::Value& params) {
    double energy = NAN;
    const rapidjson::Value& values = member(params, "meterValue");
    if (!values.IsArray()) return energy;
    for (const auto& value : values.GetArray()) {
        const rapidjson::Value& samples = member(value, "sampledValue");
        if (!samples.IsArray()) continue;
        for (const auto& sample : samples.GetArray()) {
            const std::string measurand = peertest::text(sample, "measurand");
            if (!measurand.empty() && measurand != "Energy.Active.Import.Register") continue;
            const rapidjson::Value& reading = member(sample, "value");
            if (reading.IsNumber()) energy = reading.GetDouble();
        }
    }
    return energy;
}

// A frame of the central system's log, with the number of inputs the test had sent when it
// took it: the central system had it before the input of that index.
struct Frame {
    std::string ev;
    Event doc;
    size_t before = 0;
};

// A transaction as the central system knows it.
struct Tx {
    std::string key;               // 1.6: its StartTransaction (resent the same after a restart)
    std::vector<std::string> ids;  // the ids it was answered with (2.0.1: its own)
    bool delivered = false;        // an answer reached the station
    int connector = 0;
    std::string token;
    double meterStart = NAN;
    double meterStop = NAN;
    long long startedAt = -1;
    long long stoppedAt = -1;
    std::string reason;
    std::set<std::string> stops;  // distinct ends (one resent after a restart counts once)
    size_t startBefore = 0;       // the start's Frame::before
    size_t stopBefore = 0;
    bool has(const std::string& id) const {
        for (const std::string& own : ids) {
            if (own == id) return true;
        }
        return false;
    }
    std::string name() const { return ids.empty() ? "the unanswered start " + key : "transaction " + ids.back(); }
};

// What the inputs so far make of a connector's session. While not `certain` (after an input
// whose effect the rules leave open) nothing is expected of it.
struct Session {
    bool car = false;
    std::string auth;  // the authorisation in force
    bool open = false;
    bool certain = true;
    bool inoperative = false;  // a change to inoperative was answered (accepted or scheduled)
    std::string reserved;      // the card an accepted reservation holds the connector for
};

// A command that holds a connector from the input of index `input` on.
struct Hold {
    int connector;
    size_t input;
    std::string answer;  // ChangeAvailability: Accepted / Scheduled
    std::string token;   // ReserveNow: its card
};

// A transaction the inputs must open: the card, on the connector, after the input of that index.
struct Expected {
    int connector;
    std::string token;
    size_t input;
};

struct Case {
    std::string name;
    bool v16;
    unsigned seed;
    std::string steps;  // a given list instead of the seed's
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OcppInterleavings : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override {
        endSession(service, cs);
        // The station's whole log, once it stopped, on asking
        if (HasFailure() && std::getenv("KESL_INTERLEAVING_LOG") != nullptr && service) std::cout << service->out() << std::endl;
    }

    void boot() {
        ASSERT_TRUE(m_v16 ? cs.start("cs16.js", {}, {"CS16_STATION=1", "CS16_LOG_ANSWERS=1"}) : cs.start("cs20.js"));
        writeStation(dir.path(), simStation(m_v16, cs.port(), false));
        spawn();
    }

    // Starts the service and waits until it registered and told every connector; an
    // authorisation then waits for its car longer than a sequence lasts.
    void spawn() {
        pump();
        const size_t from = m_frames.size();
        service = std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
        base = httpBase(*service);
        ASSERT_FALSE(base.empty()) << service->out();
        ASSERT_TRUE(waitFrame(from, [](const Frame& f) { return method(f) == "BootNotification"; })) << service->out();
        for (int c = 1; c <= 3; ++c) {
            ASSERT_TRUE(waitFrame(from, [&](const Frame& f) {
                return method(f) == "StatusNotification" && connectorOf(params(f)) == c;
            })) << "connector " << c << "\n" << service->out();
        }
        if (m_v16) {
            ASSERT_EQ(csCall("ChangeConfiguration", R"({"key":"ConnectionTimeOut","value":"600"})"), "Accepted");
            return;
        }
        cs.command(R"({"cmd":"call","method":"SetVariables","params":{"setVariableData":[{"attributeValue":"600",)"
                   R"("component":{"name":"TxCtrlr"},"variable":{"name":"EVConnectionTimeOut"}}]}})");
        ASSERT_TRUE(cs.waitFor(
            "callResult", [](const rapidjson::Document& d) { return peertest::text(d, "method") == "SetVariables"; },
            kPatience));
    }

    static std::string method(const Frame& f) { return peertest::text(*f.doc, "method"); }
    static const rapidjson::Value& params(const Frame& f) { return member(*f.doc, "params"); }
    int connectorOf(const rapidjson::Value& p) const {
        if (m_v16) return number(p, "connectorId");
        return number(p, "evseId") > 0 ? number(p, "evseId") : number(member(p, "evse"), "id");
    }

    // Takes what the central system logged so far.
    void pump() {
        for (const char* name : {"call", "answer"}) {
            while (Event e = cs.waitFor(name, nullptr, std::chrono::milliseconds(0))) m_frames.push_back({name, e, m_sent});
        }
    }
    // Until a frame from index `from` on matches.
    bool waitFrame(size_t from, const std::function<bool(const Frame&)>& match) {
        return peertest::waitUntil(
            [&] {
                pump();
                for (size_t i = from; i < m_frames.size(); ++i) {
                    if (match(m_frames[i])) return true;
                }
                return false;
            },
            kPatience);
    }

    httptest::Reply post(const std::string& path, const std::string& body) {
        return httptest::curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body, base + path});
    }
    int act(const std::string& type, int c) {
        return post("/simulator/action",
                    std::string(R"({"internal_id":)") + kCps[c] + R"(,"action":{"type":")" + type + R"("}})")
            .status;
    }
    nlohmann::json simulated(int c) {
        const nlohmann::json list = httptest::curl({base + "/simulator/list"}).json();
        if (list.is_array()) {
            for (const nlohmann::json& entry : list) {
                if (entry.is_object() && std::to_string(entry.value("internal_id", 0)) == kCps[c]) return entry;
            }
        }
        return nlohmann::json::object();
    }
    double sessionEnergy(int c) { return simulated(c)["status"].value("last_session_energy", 0.0); }
    double cpRegister(int c) { return simulated(c)["status"].value("overall_energy", 0.0); }

    // A CALL of the central system; the status it was answered with.
    std::string csCall(const std::string& name, const std::string& body) {
        cs.command(R"({"cmd":"call","method":")" + name + R"(","params":)" + body + "}");
        auto isMethod = [&](const rapidjson::Document& doc) { return peertest::text(doc, "method") == name; };
        Event answer;
        peertest::waitUntil(
            [&] {
                answer = cs.waitFor("callResult", isMethod, std::chrono::milliseconds(0));
                if (!answer) answer = cs.waitFor("callError", isMethod, std::chrono::milliseconds(0));
                return static_cast<bool>(answer);
            },
            kPatience);
        if (!answer) return "no answer";
        if (peertest::text(*answer, "ev") == "callError") return "error " + peertest::text(*answer, "message");
        return peertest::text(member(*answer, "result"), "status");
    }
    // How later CALLs of `name` are answered (members after "method"), in effect once this returns.
    void reply(const std::string& name, const std::string& members) {
        const int id = ++m_commands;
        cs.command(R"({"cmd":"reply","method":")" + name + R"(",)" + members + R"(,"id":)" + std::to_string(id) + "}");
        ASSERT_TRUE(cs.waitFor("ack", [&](const rapidjson::Document& d) { return number(d, "id") == id; }, kPatience));
    }

    // The transactions the central system was told of, in the order they started.
    std::vector<Tx> transactions() {
        pump();
        std::vector<Tx> txs;
        std::map<std::string, size_t> byKey;
        auto find = [&](const std::string& key) -> Tx* {
            const auto it = byKey.find(key);
            return it == byKey.end() ? nullptr : &txs[it->second];
        };
        auto ended = [](Tx& tx, const std::string& stop, const Frame& f, double meter, const std::string& at,
                        const std::string& reason) {
            if (!tx.stops.insert(stop).second || tx.stops.size() != 1) return;
            tx.meterStop = meter;
            tx.stoppedAt = epochSeconds(at);
            tx.reason = reason.empty() ? "Local" : reason;
            tx.stopBefore = f.before;
        };
        m_strayStops.clear();
        if (m_v16) {
            auto keyOf = [](const rapidjson::Value& p) {
                return std::to_string(number(p, "connectorId")) + "|" + peertest::text(p, "idTag") + "|" +
                       peertest::text(p, "timestamp") + "|" + std::to_string(number(p, "meterStart"));
            };
            // A start sent again is the same transaction, unless a stop of it went out before: two
            // sessions of one card within a second send the same StartTransaction
            auto when = [](const Frame& f) {
                const rapidjson::Value& t = member(*f.doc, "t");
                return t.IsNumber() ? t.GetDouble() : 0.0;
            };
            std::vector<const Frame*> order;
            for (const Frame& f : m_frames) {
                if (method(f) == "StartTransaction" || (f.ev == "call" && method(f) == "StopTransaction")) order.push_back(&f);
            }
            // In the same millisecond a stop goes before a start and a start before its answer (a
            // pump may take an answer before the call the central system logged just before it)
            auto rank = [](const Frame& f) { return f.ev == "answer" ? 2 : method(f) == "StartTransaction" ? 1 : 0; };
            std::stable_sort(order.begin(), order.end(), [&](const Frame* a, const Frame* b) {
                return std::make_pair(when(*a), rank(*a)) < std::make_pair(when(*b), rank(*b));
            });
            std::set<std::string> stopped;  // ids a stop went out for so far
            for (const Frame* f : order) {
                const rapidjson::Value& p = params(*f);
                if (method(*f) == "StopTransaction") {
                    stopped.insert(std::to_string(number(p, "transactionId")));
                    continue;
                }
                const std::string key = keyOf(p);
                Tx* const known = find(key);
                if (f->ev == "answer") {
                    if (!known) continue;
                    known->ids.push_back(std::to_string(number(member(*f->doc, "result"), "transactionId")));
                    if (member(*f->doc, "open").IsTrue()) known->delivered = true;
                    continue;
                }
                if (known && std::none_of(known->ids.begin(), known->ids.end(),
                                          [&](const std::string& id) { return stopped.count(id) != 0; })) {
                    continue;
                }
                Tx tx;
                tx.key = key;
                tx.connector = number(p, "connectorId");
                tx.token = peertest::text(p, "idTag");
                tx.meterStart = number(p, "meterStart");
                tx.startedAt = epochSeconds(peertest::text(p, "timestamp"));
                tx.startBefore = f->before;
                byKey[key] = txs.size();
                txs.push_back(tx);
            }
            for (const Frame& f : m_frames) {
                if (f.ev != "call" || method(f) != "StopTransaction") continue;
                const rapidjson::Value& p = params(f);
                const std::string id = std::to_string(number(p, "transactionId"));
                Tx* tx = nullptr;
                for (Tx& candidate : txs) {
                    if (candidate.has(id)) tx = &candidate;
                }
                if (!tx) {
                    m_strayStops.push_back(id + " (" + peertest::text(p, "reason") + ")");
                    continue;
                }
                ended(*tx, id + "|" + peertest::text(p, "timestamp") + "|" + std::to_string(number(p, "meterStop")), f,
                      number(p, "meterStop"), peertest::text(p, "timestamp"), peertest::text(p, "reason"));
            }
            return txs;
        }
        for (const Frame& f : m_frames) {
            if (f.ev != "call" || method(f) != "TransactionEvent") continue;
            const rapidjson::Value& p = params(f);
            const rapidjson::Value& info = member(p, "transactionInfo");
            const std::string id = peertest::text(info, "transactionId");
            const std::string type = peertest::text(p, "eventType");
            Tx* tx = find(id);
            if (type == "Started" && !tx) {
                Tx started;
                started.key = id;
                started.ids = {id};
                started.delivered = true;
                started.connector = number(member(p, "evse"), "id");
                started.token = member(p, "idToken").IsObject() ? peertest::text(member(p, "idToken"), "idToken") : "(none)";
                started.meterStart = eventRegister(p);
                started.startedAt = epochSeconds(peertest::text(p, "timestamp"));
                started.startBefore = f.before;
                byKey[id] = txs.size();
                txs.push_back(started);
            } else if (type == "Ended") {
                if (!tx) {
                    m_strayStops.push_back(id + " (" + peertest::text(info, "stoppedReason") + ")");
                    continue;
                }
                ended(*tx, std::to_string(number(p, "seqNo")), f, eventRegister(p), peertest::text(p, "timestamp"),
                      peertest::text(info, "stoppedReason"));
            }
        }
        return txs;
    }

    // The charging report rows, oldest first.
    nlohmann::json reports() {
        return reportRows(dir / "database", "id, transaction_id, token, start_energy, stop_energy, stop_reason, internal_id");
    }
    static std::string field(const nlohmann::json& row, const char* key) { return reportField(row, key); }
    static double energyOf(const nlohmann::json& row) { return reportEnergy(row); }

    void violation(const std::string& text) { m_violations.push_back(text); }

    // The id a remote stop step names, as the central system knows it now.
    std::string stopTarget(const std::string& target, size_t k) {
        std::string id;
        for (const Tx& tx : transactions()) {
            if (tx.ids.empty()) continue;
            if (target == "ended" ? !tx.stops.empty() : std::to_string(tx.connector) == target) id = tx.ids.back();
        }
        if (id.empty() || target == "unknown") id = m_v16 ? std::to_string(900000 + k) : "unknown-" + std::to_string(k);
        return id;
    }
    // True when the inputs before the one of index `k` ended the transaction of `id`: its end
    // was told, a remote stop of it was accepted, or, once the central system had its start, its
    // car left, its charge point was deauthorised or the station was killed.
    bool endedBefore(const std::string& id, size_t k, const std::vector<Tx>& txs) {
        for (const Tx& tx : txs) {
            if (!tx.has(id)) continue;
            if (!tx.stops.empty() && tx.stopBefore <= k) return true;
            for (size_t j = tx.startBefore; j < k && j < m_done.size(); ++j) {
                const Step& s = m_done[j];
                if (s.kind == Kind::Kill) return true;
                if ((s.kind == Kind::Unplug || s.kind == Kind::Deauthorise) && s.connector == tx.connector) return true;
                const auto stopped = m_stopped.find(j);
                if (stopped != m_stopped.end() && stopped->second == id) return true;
            }
        }
        return false;
    }

    // The session of connector `c` opens as of input `k` (1.6: card and car; 2.0.1: and the charge).
    void opens(int c, size_t k) {
        Session& s = m_sessions[c];
        if (!s.certain || s.open || s.auth.empty() || !s.car) return;
        if (s.inoperative || (!s.reserved.empty() && s.reserved != s.auth)) {
            // Refused: the card's session ends
            s.auth.clear();
            return;
        }
        s.reserved.clear();
        s.open = true;
        m_expected.push_back({c, s.auth, k});
    }
    void withdrawn(int c) {
        Session& s = m_sessions[c];
        s.auth.clear();
        s.open = false;
        s.certain = true;
    }
    // An authorisation of `token` on connector `c` by input `k` took effect.
    void authorised(int c, const std::string& token, size_t k) {
        Session& s = m_sessions[c];
        m_authorised[c].push_back({token, k});
        // Another card on a session, or on one waiting for its car: the rules leave it open
        if (s.open || !s.auth.empty()) s.certain = false;
        s.auth = token;
        if (m_v16) opens(c, k);
    }

    // Carries out step `k` and records what the station answered.
    void run(size_t k, const Step& step) {
        pump();
        m_sent = k + 1;
        std::string outcome;
        const int c = step.connector;
        Session* s = c > 0 ? &m_sessions[c] : nullptr;
        switch (step.kind) {
            case Kind::Plug:
                outcome = std::to_string(act("connect_vehicle", c));
                s->car = true;
                if (m_v16) opens(c, k);
                break;
            case Kind::Unplug:
                // A remote start is carried to the charge point by the worker: a car that leaves
                // right after it (no other input of the connector between) may leave first
                if (m_lastKind[c] == Kind::RemoteStart) {
                    m_expected.erase(std::remove_if(m_expected.begin(), m_expected.end(),
                                                    [&](const Expected& e) {
                                                        return e.connector == c && e.input == m_lastInput[c];
                                                    }),
                                     m_expected.end());
                }
                if (s->car) m_leftAt[c] = service->out().size();
                outcome = std::to_string(act("disconnect_vehicle", c));
                if (s->car) {
                    withdrawn(c);
                } else if (!s->auth.empty()) {
                    // No car left: what becomes of an authorisation waiting for one is left open
                    s->certain = false;
                }
                s->car = false;
                break;
            case Kind::Authorise: {
                const int status = post("/cp/authorize", std::string(R"({"internal_id":)") + kCps[c] + R"(,"token":")" +
                                                             step.token + R"("})")
                                       .status;
                outcome = std::to_string(status);
                if (status == 200) {
                    authorised(c, step.token, k);
                } else {
                    s->certain = false;
                }
                break;
            }
            case Kind::Deauthorise:
                outcome = std::to_string(post("/cp/deauthorize", std::string(R"({"internal_id":)") + kCps[c] + "}").status);
                withdrawn(c);
                break;
            case Kind::Charge: {
                const double before = sessionEnergy(c);
                outcome = std::to_string(act("start_charging", c));
                if (!simulated(c)["simulation"].value("charging_active", false)) {
                    outcome += ", not charging";
                    break;
                }
                // Until the car drew some energy
                const bool drew =
                    peertest::waitUntil([&] { return sessionEnergy(c) >= before + 1.0; }, std::chrono::seconds(20));
                outcome += drew ? ", charging" : ", charging without energy";
                if (!m_v16) opens(c, k);
                break;
            }
            case Kind::StopCharging:
                outcome = std::to_string(act("stop_charging", c));
                s->certain = false;
                break;
            case Kind::RemoteStart: {
                const bool open = s->certain && s->open;
                const std::string at = std::to_string(c);
                const std::string answer =
                    m_v16 ? csCall("RemoteStartTransaction", R"({"connectorId":)" + at + R"(,"idTag":")" + step.token + R"("})")
                          : csCall("RequestStartTransaction", R"({"evseId":)" + at + R"(,"remoteStartId":)" +
                                                                  std::to_string(k + 1) + R"(,"idToken":{"idToken":")" +
                                                                  step.token + R"(","type":"Central"}})");
                outcome = answer;
                if (open && answer != "Rejected") {
                    violation("I5: step " + std::to_string(k) + " (" + textOf(step) + ") answered " + answer +
                              " on a connector with an open transaction");
                }
                if (answer == "Accepted") authorised(c, step.token, k);
                break;
            }
            case Kind::RemoteStop: {
                const std::string id = stopTarget(step.target, k);
                const std::vector<Tx> txs = transactions();
                const Tx* known = nullptr;
                for (const Tx& tx : txs) {
                    if (tx.has(id)) known = &tx;
                }
                const bool ended = endedBefore(id, k, txs);
                const std::string answer = m_v16 ? csCall("RemoteStopTransaction", R"({"transactionId":)" + id + "}")
                                                 : csCall("RequestStopTransaction", R"({"transactionId":")" + id + R"("})");
                outcome = "transaction " + id + ": " + answer;
                if ((!known || ended) && answer != "Rejected") {
                    violation("I5: step " + std::to_string(k) + " (" + textOf(step) + "): transaction " + id + " " +
                              (known ? "had ended" : "was never started") + ", answered " + answer);
                }
                if (answer == "Accepted" && known && !ended) {
                    m_stopped[k] = id;
                    if (known->connector >= 1 && known->connector <= kConnectors) {
                        const bool certain = m_sessions[known->connector].certain;
                        withdrawn(known->connector);
                        m_sessions[known->connector].certain = certain;
                    }
                }
                break;
            }
            case Kind::Slow: {
                const std::string delay = R"("delayMs":)" + std::to_string(step.delayMs);
                if (!m_v16) {
                    reply("TransactionEvent", R"("result":{},)" + delay);
                } else {
                    if (step.target != "stop") {
                        m_rejecting = false;
                        // A block of ids of its own, so that no id is given twice
                        reply("StartTransaction", R"("seq":"transactionId","result":{"transactionId":)" +
                                                      std::to_string(1000 * (k + 1) + 1) +
                                                      R"(,"idTagInfo":{"status":"Accepted"}},)" + delay);
                    }
                    if (step.target != "start") {
                        reply("StopTransaction", R"("result":{"idTagInfo":{"status":"Accepted"}},)" + delay);
                    }
                }
                outcome = "set";
                break;
            }
            case Kind::Inoperative:
            case Kind::Operative: {
                const bool in = step.kind == Kind::Inoperative;
                const std::string answer = csCall("ChangeAvailability", R"({"connectorId":)" + std::to_string(c) +
                                                                            R"(,"type":")" + (in ? "Inoperative" : "Operative") +
                                                                            R"("})");
                outcome = answer;
                if (!in) {
                    s->inoperative = false;
                    m_operative.push_back({c, k, answer, ""});
                    break;
                }
                // A transaction that opens once the inputs before it are decided goes on
                if (s->certain && s->open && !m_rejecting && answer == "Accepted") {
                    violation("I8: step " + std::to_string(k) + " (" + textOf(step) +
                              ") answered Accepted on a connector whose transaction is open");
                }
                if (answer == "Accepted" || answer == "Scheduled") {
                    s->inoperative = true;
                    m_inoperative.push_back({c, k, answer, ""});
                }
                break;
            }
            case Kind::Reserve: {
                const std::string answer =
                    csCall("ReserveNow", R"({"connectorId":)" + std::to_string(c) + R"(,"expiryDate":")" + isoIn(3600) +
                                             R"(","idTag":")" + step.token + R"(","reservationId":)" +
                                             std::to_string(k + 1) + "}");
                outcome = answer;
                if (answer != "Accepted") break;
                // No session that came before it is refused
                if (s->certain && (s->open || !s->auth.empty() || s->car)) {
                    violation("I9: step " + std::to_string(k) + " (" + textOf(step) +
                              ") accepted on a connector with a session");
                }
                s->reserved = step.token;
                m_reservations.push_back({c, k, answer, step.token});
                break;
            }
            case Kind::Reject:
                reply("StartTransaction", R"("seq":"transactionId","result":{"transactionId":)" +
                                              std::to_string(1000 * (k + 1) + 1) + R"(,"idTagInfo":{"status":"Invalid"}})");
                m_rejecting = true;
                outcome = "set";
                break;
            case Kind::Kill:
                // An input the worker had not taken yet is lost with its queue: a session whose
                // start had not gone out may never open (nothing was drawn under it)
                pump();
                m_expected.erase(std::remove_if(m_expected.begin(), m_expected.end(),
                                                [&](const Expected& e) {
                                                    return std::none_of(m_frames.begin(), m_frames.end(), [&](const Frame& f) {
                                                        return f.ev == "call" && method(f) == "StartTransaction" &&
                                                               f.before > e.input && connectorOf(params(f)) == e.connector &&
                                                               peertest::text(params(f), "idTag") == e.token;
                                                    });
                                                }),
                                 m_expected.end());
                service->signal(SIGKILL);
                EXPECT_EQ(service->wait(), 128 + SIGKILL);
                ++m_kills;
                spawn();
                for (size_t& at : m_leftAt) at = std::string::npos;
                outcome = "restarted";
                for (int cc = 1; cc <= kConnectors; ++cc) {
                    const nlohmann::json now = simulated(cc)["simulation"];
                    withdrawn(cc);
                    m_sessions[cc].car = now.value("vehicle_connected", false);
                    if (now.value("authorized", false) || now.value("charging_active", false)) {
                        m_sessions[cc].certain = false;
                        outcome += ", connector " + std::to_string(cc) + " " + now.dump();
                    }
                }
                break;
        }
        if (c > 0) {
            m_lastKind[c] = step.kind;
            m_lastInput[c] = k;
        }
        m_done.push_back(step);
        m_log.push_back(std::to_string(k) + " " + textOf(step) + " -> " + outcome);
    }

    // Until every start was answered, every transaction the station learnt of ended and its
    // report row written.
    void settle() {
        if (m_v16) {
            // The worker took each car's leaving, and so every input before it: a session that
            // ended then has its report row (a start it waits for may still hold it up)
            for (int c = 1; c <= kConnectors; ++c) {
                if (m_leftAt[c] == std::string::npos) continue;
                // An inoperative connector stays Unavailable, a reserved one Reserved; a change of
                // availability may have told Available before
                auto on = [&](const std::vector<Hold>& holds) {
                    return std::any_of(holds.begin(), holds.end(), [&](const Hold& h) { return h.connector == c; });
                };
                const bool held = on(m_inoperative) || on(m_operative) || on(m_reservations);
                if (held) continue;
                const std::string line = "OCPP 1.6: Connector " + std::to_string(c) + " status -> Available";
                EXPECT_TRUE(peertest::waitUntil([&] { return service->out().find(line, m_leftAt[c]) != std::string::npos; },
                                                kPatience))
                    << "connector " << c << " never Available after its car left";
            }
        }
        auto ended = [&] {
            for (const Tx& tx : transactions()) {
                if (tx.ids.empty() || (tx.delivered && tx.stops.empty())) return false;
            }
            return true;
        };
        peertest::waitUntil(ended, kSettle);
        if (m_v16) {
            // What the station had sent before a heartbeat it is asked for now has been answered
            const size_t from = m_frames.size();
            EXPECT_EQ(csCall("TriggerMessage", R"({"requestedMessage":"Heartbeat"})"), "Accepted");
            EXPECT_TRUE(waitFrame(from, [](const Frame& f) { return method(f) == "Heartbeat"; }));
            peertest::waitUntil(ended, std::chrono::seconds(5));
        }
        // A transaction message waiting behind a slow one (its attempts the retry interval apart)
        // goes out later: each report row names an accepted transaction once it has
        peertest::waitUntil(
            [&] {
                std::set<std::string> ids;
                for (const Tx& tx : transactions()) ids.insert(tx.ids.begin(), tx.ids.end());
                for (const nlohmann::json& row : reports()) {
                    const std::string id = field(row, "transaction_id");
                    if (id.empty() || ids.count(id) == 0) return false;
                }
                return ended();
            },
            kSettle);
        peertest::waitUntil(
            [&] {
                const nlohmann::json rows = reports();
                for (const Tx& tx : transactions()) {
                    if (tx.stops.empty()) continue;
                    bool written = false;
                    for (const nlohmann::json& row : rows) {
                        written = written || (tx.has(field(row, "transaction_id")) && field(row, "stop_reason") != "unknown");
                    }
                    if (!written) return false;
                }
                return true;
            },
            std::chrono::seconds(10));
    }

    void check(const double (&initial)[kConnectors + 1]) {
        const std::vector<Tx> txs = transactions();
        const nlohmann::json rows = reports();
        std::set<std::string> ids;
        for (const Tx& tx : txs) ids.insert(tx.ids.begin(), tx.ids.end());
        const std::string on = " on connector ";

        // I1: one end for each transaction the station learnt of, none for another id, one
        // transaction at a time on a connector
        for (const Tx& tx : txs) {
            if (tx.delivered && tx.stops.size() != 1) {
                violation("I1: " + tx.name() + on + std::to_string(tx.connector) + " (" + tx.token + ") got " +
                          std::to_string(tx.stops.size()) + " ends");
            }
        }
        for (const std::string& stray : m_strayStops) violation("I1: an end of transaction " + stray + ", never started");
        for (size_t i = 0; i < txs.size(); ++i) {
            for (size_t j = i + 1; j < txs.size(); ++j) {
                const Tx& a = txs[i];
                const Tx& b = txs[j];
                if (a.connector != b.connector || !a.delivered || !b.delivered || a.stoppedAt < 0) continue;
                if (b.startedAt < a.stoppedAt) {
                    violation("I1: " + b.name() + " starts before " + a.name() + on + std::to_string(a.connector) + " ended");
                }
            }
        }

        // I2: from one transaction's end to the next one's start the register stands still
        const double tolerance = 1.0 + 2.0 * kTickWh * m_kills;
        for (int c = 1; c <= kConnectors; ++c) {
            double last = initial[c];  // NaN after a transaction whose end is not known
            std::string after = "the boot";
            for (const Tx& tx : txs) {
                if (tx.connector != c) continue;
                if (tx.meterStart - last > tolerance) {
                    violation("I2: connector " + std::to_string(c) + " drew " + wh(tx.meterStart - last) + " Wh from " +
                              after + " to the start of " + tx.name());
                }
                last = tx.meterStop;
                after = "the end of " + tx.name();
            }
            const double end = cpRegister(c);
            if (end - last > tolerance) {
                violation("I2: connector " + std::to_string(c) + " drew " + wh(end - last) + " Wh after " + after +
                          " (register " + wh(end) + " Wh)");
            }
        }

        // I3: one agreeing report row per transaction, none for anything else
        for (const Tx& tx : txs) {
            if (!tx.delivered) continue;
            std::vector<nlohmann::json> mine;
            for (const nlohmann::json& row : rows) {
                if (tx.has(field(row, "transaction_id"))) mine.push_back(row);
            }
            if (mine.size() != 1) violation("I3: " + tx.name() + " has " + std::to_string(mine.size()) + " report rows");
            if (mine.empty()) continue;
            const nlohmann::json& row = mine[0];
            if (field(row, "token") != tx.token) {
                violation("I3: " + tx.name() + " started for " + tx.token + ", its report names " + field(row, "token"));
            }
            if (tx.stops.empty()) continue;
            if (field(row, "stop_reason") != reportReason(tx.reason)) {
                violation("I3: " + tx.name() + " ended " + tx.reason + ", its report says " + field(row, "stop_reason"));
            }
            const double told = tx.meterStop - tx.meterStart;
            if (!std::isnan(told) && std::fabs(energyOf(row) - told) > 1.0) {
                violation("I3: " + tx.name() + " billed " + wh(told) + " Wh, its report holds " + wh(energyOf(row)) + " Wh");
            }
        }
        for (const nlohmann::json& row : rows) {
            const std::string id = field(row, "transaction_id");
            if (!id.empty() && ids.count(id)) continue;
            violation("I3: report row " + field(row, "id") + " (CP " + field(row, "internal_id") + ", token " +
                      field(row, "token") + ", " + wh(energyOf(row)) + " Wh, " + field(row, "stop_reason") + ") names " +
                      (id.empty() ? "no transaction" : "transaction " + id + ", never accepted"));
        }

        // I4: a transaction's card was authorised on its connector before it opened; each
        // authorisation the inputs left standing with a car opened a transaction of its own
        for (const Tx& tx : txs) {
            bool authorised = false;
            if (tx.connector >= 1 && tx.connector <= kConnectors) {
                for (const auto& [token, input] : m_authorised[tx.connector]) {
                    authorised = authorised || (token == tx.token && input < tx.startBefore);
                }
            }
            if (!authorised) {
                violation("I4: " + tx.name() + on + std::to_string(tx.connector) + " carries " + tx.token +
                          ", not authorised there before it");
            }
        }
        std::set<size_t> claimed;
        for (const Expected& e : m_expected) {
            bool found = false;
            for (size_t i = 0; i < txs.size() && !found; ++i) {
                if (claimed.count(i) || txs[i].connector != e.connector || txs[i].token != e.token ||
                    txs[i].startBefore <= e.input) {
                    continue;
                }
                claimed.insert(i);
                found = true;
            }
            if (!found) {
                violation("I4: step " + std::to_string(e.input) + " (" + textOf(m_done[e.input]) + ") left " + e.token +
                          " authorised with the car" + on + std::to_string(e.connector) + ": no transaction for it");
            }
        }

        // I8: from a change to inoperative until the next operative one, a connector opens no
        // transaction (a scheduled change lets one queued before it open and end first)
        for (const Hold& h : m_inoperative) {
            size_t until = m_done.size() + 1;
            for (const Hold& back : m_operative) {
                if (back.connector == h.connector && back.input > h.input) until = std::min(until, back.input);
            }
            bool spared = h.answer != "Scheduled";
            for (const Tx& tx : txs) {
                if (tx.connector != h.connector || tx.startBefore <= h.input + 1 || tx.startBefore > until) continue;
                bool queuedBefore = false;
                for (const auto& [token, input] : m_authorised[h.connector]) {
                    queuedBefore = queuedBefore || (token == tx.token && input < h.input);
                }
                if (!spared && queuedBefore) {
                    spared = true;
                    continue;
                }
                violation("I8: " + tx.name() + on + std::to_string(tx.connector) + " (" + tx.token + ") opened after step " +
                          std::to_string(h.input) + " (" + textOf(m_done[h.input]) + ", " + h.answer + ")");
            }
        }
        // I9: an accepted reservation's connector opens a transaction for its card first
        for (const Hold& h : m_reservations) {
            for (const Tx& tx : txs) {
                if (tx.connector != h.connector || tx.startBefore <= h.input + 1) continue;
                if (tx.token != h.token) {
                    violation("I9: " + tx.name() + on + std::to_string(tx.connector) + " (" + tx.token +
                              ") opened on the connector step " + std::to_string(h.input) + " reserved for " + h.token);
                }
                break;
            }
        }
    }

    std::string summary(const std::string& steps) {
        std::ostringstream out;
        out << "steps: " << steps << "\nas run:\n";
        for (const std::string& line : m_log) out << "  " << line << "\n";
        out << "transactions:\n";
        for (const Tx& tx : transactions()) {
            out << "  " << tx.name() << (tx.delivered ? "" : " (its answer never reached the station)") << ", connector "
                << tx.connector << ", " << tx.token << ", " << wh(tx.meterStart) << ".." << wh(tx.meterStop) << " Wh, "
                << (tx.reason.empty() ? "open" : tx.reason) << ", " << tx.stops.size() << " ends\n";
        }
        out << "reports:\n";
        for (const nlohmann::json& row : reports()) out << "  " << row.dump() << "\n";
        return out.str();
    }

    peertest::NodePeer cs;
    testdir::ScratchDir dir;
    std::string base;
    std::unique_ptr<ServiceProcess> service;
    bool m_v16 = true;
    int m_commands = 0;
    int m_kills = 0;
    size_t m_sent = 0;  // inputs sent so far
    std::vector<Frame> m_frames;
    std::vector<Step> m_done;
    std::vector<std::string> m_log;
    std::vector<std::string> m_violations;
    std::vector<std::string> m_strayStops;
    Session m_sessions[kConnectors + 1];
    std::vector<std::pair<std::string, size_t>> m_authorised[kConnectors + 1];  // token, input
    // Where the station's log stood when a connector's car last left, in this run of the station
    size_t m_leftAt[kConnectors + 1] = {std::string::npos, std::string::npos, std::string::npos};
    std::map<size_t, std::string> m_stopped;  // accepted remote stops: input, transaction id
    std::vector<Hold> m_inoperative;          // changes to inoperative accepted or scheduled
    std::vector<Hold> m_operative;            // changes back to operative
    std::vector<Hold> m_reservations;         // accepted reservations
    bool m_rejecting = false;                 // the central system refuses the starts
    std::vector<Expected> m_expected;
    Kind m_lastKind[kConnectors + 1] = {Kind::Kill, Kind::Kill, Kind::Kill};  // each connector's last step
    size_t m_lastInput[kConnectors + 1] = {0, 0, 0};
};

TEST_P(OcppInterleavings, KeepTheSessionInvariants) {
    const Case& c = GetParam();
    m_v16 = c.v16;
    std::vector<Step> steps;
    if (c.steps.empty()) {
        steps = generate(c.seed, c.v16);
    } else {
        ASSERT_TRUE(parseSteps(c.steps, steps)) << c.steps;
    }
    boot();
    double initial[kConnectors + 1] = {0.0};
    for (int cp = 1; cp <= kConnectors; ++cp) initial[cp] = cpRegister(cp);
    for (size_t k = 0; k < steps.size() && !HasFatalFailure(); ++k) run(k, steps[k]);
    settle();
    check(initial);
    std::string broken;
    for (const std::string& v : m_violations) broken += "  " + v + "\n";
    const std::string which = c.steps.empty() ? "seed " + std::to_string(c.seed) + " (KESL_INTERLEAVING_SEED=" +
                                                    std::to_string(c.seed) + ")"
                                              : std::string("the given steps");
    EXPECT_TRUE(m_violations.empty()) << (c.v16 ? "OCPP 1.6, " : "OCPP 2.0.1, ") << which << ", broke:\n"
                                      << broken << summary(textOf(steps));
}

// The CI seeds and found step lists of each version; one seed or one step list of its own from the environment.
std::vector<Case> cases() {
    std::vector<Case> all;
    const char* const steps = std::getenv("KESL_INTERLEAVING_STEPS");
    const char* const seed = std::getenv("KESL_INTERLEAVING_SEED");
    for (const bool v16 : {true, false}) {
        const std::string version = v16 ? "Ocpp16" : "Ocpp201";
        if (steps != nullptr && *steps != '\0') {
            all.push_back({version + "Steps", v16, 0, steps});
        } else if (seed != nullptr && *seed != '\0') {
            const unsigned n = static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
            all.push_back({version + "Seed" + std::to_string(n), v16, n, ""});
        } else {
            for (const unsigned n : v16 ? std::vector<unsigned>(std::begin(kSeeds16), std::end(kSeeds16))
                                        : std::vector<unsigned>(std::begin(kSeeds201), std::end(kSeeds201))) {
                all.push_back({version + "Seed" + std::to_string(n), v16, n, ""});
            }
            for (const Found& list : kFound) all.push_back({version + list.name, v16, 0, list.steps});
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Runs, OcppInterleavings, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
