// Black-box cases of the service's charging reports against the ocpp-rpc central systems, OCPP 1.6
// and 2.0.1: a remote stop of the newest transaction as its charge starts, a kill while a
// transaction message waits for a late answer, starts that wait for the link behind a start the
// central system rejects, and a session that begins as the restarted station's HTTP API listens.
// Each case runs kRuns times side by side, each run on a station of its own, and is judged from
// what the central system received and the charging reports, once the cars left:
//   - each transaction the central system was told of has one report row, naming it, of its card,
//     with the energy its stop bills; it is started once and stopped once;
//   - a session that never reached the central system has at most one row, and none that drew
//     energy (energy billed nowhere);
//   - each start and stop is dated no later than its own input (the later of the car's coming and
//     the card, in 2.0.1 the charge too; the car's leaving or the kill) within a second, however
//     long it waited to go out.
//
// Steps (C: connector, EVSE in 2.0.1):
//   config 1          (before the first) one attempt of a transaction message, a 2 s call timeout, 1 s between tries
//   slow N            the central system answers the transaction messages N ms late
//   slowstop N        likewise its stops only (StopTransaction, the Ended events)
//   reject TAG        it answers TAG's starts Invalid
//   plug C, unplug C, auth C TAG, deauth C (the authorisation withdrawn), charge C, stop C (the car
//                     stops charging)
//   rstop latest      the central system stops the newest transaction it was told of
//   outage, link      it drops the station and refuses it; it takes it again
//   kill              SIGKILL, then the service starts again (and registers, unless the link is out)
//   kill early        likewise, the steps after it taken as soon as its HTTP API listens, before its
//                     protocols start
//   killboot N        likewise, killed once more N ms after the restart's BootNotification
//   pause S           S seconds (part of the case)
//
// OCPP_REPORT_ROWS_RUNS=<n>: n runs of each case; OCPP_REPORT_ROWS_FAULTS=1: the cases of the known
// faults run too; KESL_KILL_LOG=1: a failing run prints the station's log of each of its runs.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "db_test_support.h"
#include "ocpp_blackbox_support.h"
#include "ocpp_session_judge.h"

namespace {

using namespace ocppblackbox;
using sessionjudge::reportReason;
using sessionjudge::wh;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(60);
constexpr int kRuns = 4;
// The 1.6 central system's first transaction id
constexpr int kFirstId = 201;
// How far past its input a start or a stop may be dated
constexpr long long kLateMs = 1000;
// Energy the report and the central system may differ by: the register's reading between them
constexpr double kSlackWh = 1.0;
const char* const kCps[] = {"", "101", "102", "103"};
// Logged as the protocol's worker takes the charge points' events from then on
const char* const kListening = "Mapped 3 CPs to";

long long wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// UTC ms of an OCPP timestamp ("2026-01-02T03:04:05.678Z", the fraction optional); -1 when unreadable.
long long timestampMs(const std::string& text) {
    std::tm tm{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (rest == nullptr) return -1;
    long long ms = static_cast<long long>(timegm(&tm)) * 1000;
    if (*rest == '.') {
        long long scale = 100;
        for (++rest; *rest >= '0' && *rest <= '9'; ++rest, scale /= 10) ms += (*rest - '0') * scale;
    }
    return ms;
}

// The time of day of UTC ms, as the failures print it.
std::string iso(long long ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%H:%M:%S", &utc);
    return std::string(text) + "." + std::to_string(1000 + ms % 1000).substr(1);
}

struct RowCase {
    const char* name;
    bool v16;
    const char* steps;
    // The cards whose sessions the central system must be told of as transactions
    std::vector<std::string> told;
    // The service fault the case shows; while it is set the case is skipped
    const char* fault;
};
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

// A step as the case took it, by its end: when its input had come at the latest.
struct Mark {
    std::string kind;  // plug, unplug, charge, kill, auth
    int connector = 0;
    std::string tag;
    long long atMs = 0;
};

// A transaction as the central system knows it.
struct Tx {
    int connector = 0;
    std::string tag;
    double meterStart = NAN;
    long long startMs = -1;
    std::set<int> ids;  // 1.6: the ids its start's sends were answered with
    // By id (2.0.1: its own), its stops (one sent again the same counts once): meterStop, reason,
    // timestamp. A start sent again and answered with another id has that id stopped at once.
    std::map<std::string, std::set<std::tuple<double, std::string, long long>>> stops;
    std::set<int> starts;  // 2.0.1: the seqNos of its Started events
};

class Station {
public:
    Station(const RowCase& c, int run) : m_case(c), m_run(run) {}

    // The run: boots, takes the steps, judges; what went wrong ("" when nothing)
    std::string run() {
        std::istringstream steps(m_case.steps);
        std::vector<std::string> list;
        for (std::string step; std::getline(steps, step, ';');) {
            const size_t first = step.find_first_not_of(' ');
            if (first != std::string::npos) list.push_back(step.substr(first));
        }
        for (const std::string& step : list) {
            if (step == "config 1") m_configOne = true;
        }
        if (boot()) {
            for (const std::string& step : list) {
                if (step != "config 1" && !take(step)) break;
            }
        }
        if (m_error.empty()) judge();
        end();
        if (m_error.empty()) return std::string();
        std::string out = "run " + std::to_string(m_run) + ": " + m_error;
        if (std::getenv("KESL_KILL_LOG") != nullptr) out += "\n" + logs();
        return out;
    }

private:
    bool fail(const std::string& what) {
        if (m_error.empty()) m_error = what;
        return false;
    }

    bool boot() {
        const bool started = m_case.v16 ? m_cs.start("cs16.js", {}, {"CS16_STATION=1", "CS16_LOG_ANSWERS=1",
                                                                     "CS16_FIRST_TX_ID=" + std::to_string(kFirstId)})
                                         : m_cs.start("cs20.js");
        if (!started) return fail("the central system did not start");
        nlohmann::json config = simStation(m_case.v16, m_cs.port(), false);
        if (m_configOne) {
            nlohmann::json& ocpp = config["protocols"]["ocpp"];
            ocpp["call_request_timeout_ms"] = 2000;
            ocpp["transaction_message_attempts"] = 1;
            ocpp["transaction_message_retry_interval"] = 1;
        }
        writeStation(m_dir.path(), config);
        return spawn() && online();
    }

    // Starts the service; true once it started and its protocol listens to the charge points
    // (`early`: once its HTTP API listens).
    bool spawn(bool early = false) {
        pump();
        m_from = m_frames.size();
        m_service = std::make_unique<ServiceProcess>(kBinary, m_dir.path(), std::vector<std::string>{}, m_dir.path());
        const bool up = early ? m_service->waitForStdout("HTTP server listening on 127.0.0.1:")
                              : m_service->waitForStdout(kStarted) && m_service->waitForStdout(kListening);
        const std::string base = up ? m_service->httpBase() : std::string();
        if (base.empty()) return fail("the service did not start\n" + m_service->out());
        m_http = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(base.substr(base.rfind(':') + 1)));
        m_http->set_read_timeout(30, 0);
        return true;
    }
    // Until the station started since spawn() registered and told each connector.
    bool online() {
        if (!waitCall([](const std::string& m, const rapidjson::Value&) { return m == "BootNotification"; }))
            return fail("no BootNotification\n" + m_service->out());
        for (int c = 1; c <= 3; ++c) {
            const bool told = waitCall([&](const std::string& m, const rapidjson::Value& p) {
                return m == "StatusNotification" && number(p, m_case.v16 ? "connectorId" : "evseId") == c;
            });
            if (!told) return fail("connector " + std::to_string(c) + " not told\n" + m_service->out());
        }
        if (m_case.v16 && !m_service->waitForStdout("OCPP 1.6: Statuses of 3 connectors sent"))
            return fail("the statuses were not sent\n" + m_service->out());
        return true;
    }

    static std::string method(const Event& e) { return peertest::text(*e, "method"); }
    static std::string ev(const Event& e) { return peertest::text(*e, "ev"); }
    static const rapidjson::Value& params(const Event& e) { return member(*e, "params"); }
    // Takes the central system's events logged so far.
    void pump() {
        for (const char* name : {"call", "answer", "connected"}) {
            while (Event e = m_cs.waitFor(name, nullptr, std::chrono::milliseconds(0))) m_frames.push_back(e);
        }
    }
    // Until a call of the station from frame `since` on (by default its last start's first) matches.
    bool waitCall(const std::function<bool(const std::string&, const rapidjson::Value&)>& match, size_t since = SIZE_MAX) {
        return peertest::waitUntil(
            [&] {
                pump();
                for (size_t i = since == SIZE_MAX ? m_from : since; i < m_frames.size(); ++i) {
                    if (ev(m_frames[i]) == "call" && match(method(m_frames[i]), params(m_frames[i]))) return true;
                }
                return false;
            },
            kPatience);
    }
    void command(const std::string& json) {
        const int id = ++m_commands;
        m_cs.command(json.substr(0, json.size() - 1) + R"(,"id":)" + std::to_string(id) + "}");
        if (!m_cs.waitFor("ack", [&](const rapidjson::Document& d) { return number(d, "id") == id; }, kPatience))
            fail("the central system did not take " + json);
    }
    bool post(const std::string& path, const std::string& body) {
        const httplib::Result reply = m_http->Post(path, body, "application/json");
        if (!reply) return fail(path + " " + body + ": no reply (" + httplib::to_string(reply.error()) + ")");
        if (reply->status != 200) return fail(path + " " + body + ": " + std::to_string(reply->status) + " " + reply->body);
        return true;
    }
    bool act(int c, const std::string& type) {
        return post("/simulator/action",
                    std::string(R"({"internal_id":)") + kCps[c] + R"(,"action":{"type":")" + type + R"("}})");
    }
    bool carAt(int c) {
        const httplib::Result reply = m_http->Get("/simulator/list");
        const nlohmann::json list = reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
        for (const nlohmann::json& entry : list.is_array() ? list : nlohmann::json::array()) {
            if (entry.is_object() && std::to_string(entry.value("internal_id", 0)) == kCps[c]) {
                return entry["simulation"].value("vehicle_connected", false);
            }
        }
        return false;
    }
    void mark(const std::string& kind, int c, const std::string& tag = std::string()) {
        m_marks.push_back({kind, c, tag, wallMs()});
    }

    // How the central system answers the transaction messages, as the steps set it.
    void setReplies() {
        ++m_rules;
        const std::string delay = R"("delayMs":)" + std::to_string(m_slowMs);
        const std::string stopDelay = R"("delayMs":)" + std::to_string(std::max(m_slowMs, m_slowStopMs));
        if (m_case.v16) {
            // Each rule counts its ids anew: the n-th from 1000 n + kFirstId, never an id given before
            // (the central system's own counter gives kFirstId, kFirstId + 1, ... until the first rule)
            std::string rejected;
            for (const std::string& tag : m_rejected) {
                rejected += (rejected.empty() ? "" : ",") + ("\"" + tag + "\"") + R"(:{"transactionId":)" +
                            std::to_string(900 + m_rules) + R"(,"idTagInfo":{"status":"Invalid"}})";
            }
            command(R"({"cmd":"reply","method":"StartTransaction","key":"idTag","results":{)" + rejected +
                    R"(},"seq":"transactionId","result":{"transactionId":)" +
                    std::to_string(1000 * m_rules + kFirstId) + R"(,"idTagInfo":{"status":"Accepted"}},)" +
                    delay + "}");
            command(R"({"cmd":"reply","method":"StopTransaction","result":{"idTagInfo":{"status":"Accepted"}},)" +
                    stopDelay + "}");
            return;
        }
        // 2.0.1: one member picks the rule: the token of a card refused, else the event's type
        std::string rules;
        std::string key = "eventType";
        if (!m_rejected.empty()) {
            key = "idToken.idToken";
            for (const std::string& tag : m_rejected) {
                rules += (rules.empty() ? "" : ",") + ("\"" + tag + "\"") +
                         R"(:{"result":{"idTokenInfo":{"status":"Invalid"}},)" + delay + "}";
            }
        } else {
            rules = R"("Ended":{"result":{},)" + stopDelay + "}";
        }
        command(R"({"cmd":"reply","method":"TransactionEvent","key":")" + key + R"(","rules":{)" + rules +
                R"(},"result":{},)" + delay + "}");
    }

    bool kill() {
        m_service->signal(SIGKILL);
        if (m_service->wait() != 128 + SIGKILL) return fail("the service did not end on SIGKILL");
        m_earlier += "---- a killed run\n" + m_service->out();
        for (int c = 1; c <= 3; ++c) mark("kill", c);
        return true;
    }
    // The newest transaction the central system was told of
    bool newest(std::string& id) {
        peertest::waitUntil(
            [&] {
                pump();
                for (const Event& e : m_frames) {
                    if (m_case.v16 && ev(e) == "answer" && method(e) == "StartTransaction") {
                        id = std::to_string(number(member(*e, "result"), "transactionId"));
                    } else if (!m_case.v16 && ev(e) == "call" && method(e) == "TransactionEvent") {
                        id = peertest::text(member(params(e), "transactionInfo"), "transactionId");
                    }
                }
                return !id.empty();
            },
            kPatience);
        return !id.empty() || fail("no transaction to stop");
    }

    bool take(const std::string& step) {
        std::istringstream words(step);
        std::string kind;
        words >> kind;
        int c = 0;
        if (kind == "slow" || kind == "slowstop") {
            int ms = 0;
            if (!(words >> ms)) return fail("bad step " + step);
            (kind == "slow" ? m_slowMs : m_slowStopMs) = ms;
            setReplies();
        } else if (kind == "reject") {
            std::string tag;
            if (!(words >> tag)) return fail("bad step " + step);
            m_rejected.push_back(tag);
            setReplies();
        } else if (kind == "auth" && words >> c) {
            std::string tag;
            words >> tag;
            if (!post("/cp/authorize", std::string(R"({"internal_id":)") + kCps[c] + R"(,"token":")" + tag + R"("})"))
                return false;
            mark("auth", c, tag);
        } else if (kind == "deauth" && words >> c) {
            if (!post("/cp/deauthorize", std::string(R"({"internal_id":)") + kCps[c] + "}")) return false;
        } else if ((kind == "plug" || kind == "unplug" || kind == "charge") && words >> c) {
            if (!act(c, kind == "plug" ? "connect_vehicle" : kind == "unplug" ? "disconnect_vehicle" : "start_charging"))
                return false;
            mark(kind, c);
        } else if (kind == "stop" && words >> c) {
            if (!act(c, "stop_charging")) return false;
        } else if (kind == "rstop") {
            std::string id;
            if (!newest(id)) return false;
            // Sent, not waited for: the steps after it race it
            m_cs.command(m_case.v16
                             ? R"({"cmd":"call","method":"RemoteStopTransaction","params":{"transactionId":)" + id + "}}"
                             : R"({"cmd":"call","method":"RequestStopTransaction","params":{"transactionId":")" + id +
                                   "\"}}");
        } else if (kind == "outage") {
            m_linked = false;
            command(R"({"cmd":"refuse","on":true})");
            m_cs.command(R"({"cmd":"close","code":1000})");
            if (!m_cs.waitFor("closed", nullptr, kPatience)) return fail("the link did not close");
        } else if (kind == "link") {
            pump();
            const size_t before = m_frames.size();
            m_linked = true;
            command(R"({"cmd":"refuse","on":false})");
            const bool connected = peertest::waitUntil(
                [&] {
                    pump();
                    for (size_t i = before; i < m_frames.size(); ++i) {
                        if (ev(m_frames[i]) == "connected") return true;
                    }
                    return false;
                },
                kPatience);
            if (!connected) return fail("the station did not come back\n" + m_service->out());
            if (!online()) return false;
        } else if (kind == "kill") {
            std::string when;
            words >> when;
            if (!kill() || !spawn(when == "early")) return false;
            // Registered before the next link step or the judgement
            m_registering = m_linked && when == "early";
            if (m_linked && when != "early" && !online()) return false;
        } else if (kind == "killboot") {
            int ms = 0;
            if (!(words >> ms)) return fail("bad step " + step);
            if (!kill() || !spawn()) return false;
            if (!waitCall([](const std::string& m, const rapidjson::Value&) { return m == "BootNotification"; }))
                return fail("no BootNotification\n" + m_service->out());
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            if (!kill() || !spawn() || !online()) return false;
        } else if (kind == "pause") {
            double seconds = 0;
            words >> seconds;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::lround(seconds * 1000)));
        } else {
            return fail("unknown step " + step);
        }
        return m_error.empty();
    }

    // The cars leave, the central system answers at once; judged once the judgement holds, and
    // (1.6) still holds when what the station sent before a heartbeat it is asked for reached the
    // central system. The 2.0.1 station takes no TriggerMessage: its judgement waits for its queue
    // of events to empty and for its open transactions to end
    void judge() {
        if (!m_linked && !take("link")) return;
        if (m_registering && !online()) return;
        if (m_slowMs != 0 || m_slowStopMs != 0) {
            m_slowMs = 0;
            m_slowStopMs = 0;
            setReplies();
        }
        for (int c = 1; c <= 3; ++c) {
            if (carAt(c) && act(c, "disconnect_vehicle")) mark("unplug", c);
        }
        const auto deadline = Clock::now() + kPatience;
        std::string wrong;
        do {
            peertest::waitUntil(
                [&] {
                    wrong = faults();
                    return wrong.empty();
                },
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!m_case.v16) break;
            pump();
            const size_t before = m_frames.size();
            m_cs.command(R"({"cmd":"call","method":"TriggerMessage","params":{"requestedMessage":"Heartbeat"}})");
            if (!waitCall([](const std::string& m, const rapidjson::Value&) { return m == "Heartbeat"; }, before)) {
                fail("no Heartbeat on asking");
                return;
            }
            wrong = faults();
        } while (!wrong.empty() && Clock::now() < deadline);
        if (!wrong.empty()) fail(wrong + "\n" + summary());
    }
    void end() {
        if (m_service) {
            m_service->signal(SIGTERM);
            if (m_service->wait() != 0) fail("the service did not stop cleanly on SIGTERM");
        }
        if (m_cs.count("strictValidationFailure") != 0) fail("the central system saw frames its schemas refuse");
    }
    std::string logs() { return m_earlier + "---- the last run\n" + (m_service ? m_service->out() : std::string()); }

    std::map<std::string, Tx> transactions() { return m_case.v16 ? transactions16() : transactions201(); }
    std::map<std::string, Tx> transactions16() {
        pump();
        std::map<std::string, Tx> txs;
        for (const Event& e : m_frames) {
            if (method(e) != "StartTransaction") continue;
            const rapidjson::Value& p = params(e);
            const std::string key = std::to_string(number(p, "connectorId")) + "|" + peertest::text(p, "idTag") + "|" +
                                    peertest::text(p, "timestamp") + "|" + std::to_string(number(p, "meterStart"));
            Tx& tx = txs[key];
            tx.connector = number(p, "connectorId");
            tx.tag = peertest::text(p, "idTag");
            tx.meterStart = number(p, "meterStart");
            tx.startMs = timestampMs(peertest::text(p, "timestamp"));
            if (ev(e) == "answer") tx.ids.insert(number(member(*e, "result"), "transactionId"));
        }
        for (const Event& e : m_frames) {
            if (ev(e) != "call" || method(e) != "StopTransaction") continue;
            const rapidjson::Value& p = params(e);
            for (auto& [key, tx] : txs) {
                if (tx.ids.count(number(p, "transactionId")) == 0) continue;
                tx.stops[std::to_string(number(p, "transactionId"))].insert(
                    {number(p, "meterStop"), peertest::text(p, "reason"), timestampMs(peertest::text(p, "timestamp"))});
            }
        }
        return txs;
    }
    std::map<std::string, Tx> transactions201() {
        pump();
        std::map<std::string, Tx> txs;
        for (const Event& e : m_frames) {
            if (ev(e) != "call" || method(e) != "TransactionEvent") continue;
            const rapidjson::Value& p = params(e);
            const std::string id = peertest::text(member(p, "transactionInfo"), "transactionId");
            Tx& tx = txs[id];
            if (number(member(p, "evse"), "id") > 0) tx.connector = number(member(p, "evse"), "id");
            if (tx.tag.empty()) tx.tag = peertest::text(member(p, "idToken"), "idToken");
            const std::string type = peertest::text(p, "eventType");
            if (type == "Started") {
                tx.meterStart = eventEnergyRegister(p);
                tx.startMs = timestampMs(peertest::text(p, "timestamp"));
                tx.starts.insert(number(p, "seqNo"));
            } else if (type == "Ended") {
                tx.stops[id].insert({eventEnergyRegister(p), peertest::text(member(p, "transactionInfo"), "stoppedReason"),
                                     timestampMs(peertest::text(p, "timestamp"))});
            }
        }
        return txs;
    }
    nlohmann::json reports() {
        return reportRows(m_dir.path() / "database",
                          "id, transaction_id, token, start_energy, stop_energy, stop_reason, evse_internal_id, "
                          "start_timestamp, stop_timestamp");
    }
    static int connectorOf(const nlohmann::json& row) {
        const std::string cp = reportField(row, "evse_internal_id");
        for (int c = 1; c <= 3; ++c) {
            if (cp == kCps[c]) return c;
        }
        return 0;
    }
    // The row's transaction among the central system's ("" when none)
    static std::string txOf(const nlohmann::json& row, const std::map<std::string, Tx>& txs, bool v16) {
        const std::string id = reportField(row, "transaction_id");
        if (id.empty()) return std::string();
        for (const auto& [key, tx] : txs) {
            if (v16 ? tx.ids.count(std::atoi(id.c_str())) > 0 : key == id) return key;
        }
        return std::string();
    }

    // The moment a transaction's session had its car and its card (in 2.0.1 its charge too: the
    // transaction opens with it), and the one its car left (a kill ends it too); -1 when the steps
    // do not tell.
    void momentsOf(const Tx& tx, long long& begin, long long& leave) const {
        begin = -1;
        leave = -1;
        const auto on = [&](size_t i, std::initializer_list<const char*> kinds) {
            if (m_marks[i].connector != tx.connector) return false;
            for (const char* kind : kinds) {
                if (m_marks[i].kind == kind) return true;
            }
            return false;
        };
        size_t card = m_marks.size();
        for (size_t i = 0; i < m_marks.size(); ++i) {
            if (on(i, {"auth"}) && m_marks[i].tag == tx.tag) card = i;
        }
        if (card == m_marks.size()) return;
        // Its car: there as the card came, or the next to come
        size_t car = m_marks.size();
        for (size_t i = 0; i < card; ++i) {
            if (on(i, {"plug", "unplug", "kill"})) car = on(i, {"plug"}) ? i : m_marks.size();
        }
        for (size_t i = card + 1; car == m_marks.size() && i < m_marks.size(); ++i) {
            if (on(i, {"plug"})) car = i;
        }
        if (car == m_marks.size()) return;
        size_t from = std::max(card, car);
        if (!m_case.v16) {
            size_t charge = car + 1;
            while (charge < m_marks.size() && !on(charge, {"charge", "unplug", "kill"})) ++charge;
            if (charge == m_marks.size() || !on(charge, {"charge"})) return;
            from = std::max(from, charge);
        }
        begin = m_marks[from].atMs;
        for (size_t i = from + 1; i < m_marks.size(); ++i) {
            if (on(i, {"unplug", "kill"})) {
                leave = m_marks[i].atMs;
                return;
            }
        }
    }

    // What is wrong now as the case judges it; empty when nothing.
    std::string faults() {
        const std::map<std::string, Tx> txs = transactions();
        const nlohmann::json rows = reports();
        std::ostringstream out;
        for (const std::string& tag : m_case.told) {
            bool found = false;
            for (const auto& [key, tx] : txs) found = found || tx.tag == tag;
            if (!found) out << "\n  the central system was told of no transaction of " << tag;
        }
        std::map<std::string, std::vector<nlohmann::json>> rowsOf;
        for (const nlohmann::json& row : rows) {
            const std::string key = txOf(row, txs, m_case.v16);
            if (!key.empty()) rowsOf[key].push_back(row);
        }
        for (const auto& [key, tx] : txs) {
            const std::string name = "transaction " + key + " (" + tx.tag + ")";
            if (!m_case.v16 && tx.starts.size() != 1) out << "\n  " << name << " started " << tx.starts.size() << " times";
            if (tx.stops.empty()) out << "\n  " << name << " never stopped";
            long long begin = -1;
            long long leave = -1;
            momentsOf(tx, begin, leave);
            if (begin >= 0 && tx.startMs > begin + kLateMs)
                out << "\n  " << name << " started at " << iso(tx.startMs) << ", its car and card were there at "
                    << iso(begin);
            if (leave >= 0 && tx.startMs > leave + kLateMs)
                out << "\n  " << name << " started at " << iso(tx.startMs) << ", after its car left at " << iso(leave);
            for (const auto& [id, stops] : tx.stops) {
                if (stops.size() > 1) out << "\n  " << name << " stopped " << stops.size() << " times as " << id;
                for (const auto& stop : stops) {
                    if (leave >= 0 && std::get<2>(stop) > leave + kLateMs)
                        out << "\n  " << name << " stopped at " << iso(std::get<2>(stop)) << ", its car left at "
                            << iso(leave);
                }
            }
            const auto mine = rowsOf.find(key);
            const size_t count = mine == rowsOf.end() ? 0 : mine->second.size();
            if (count != 1) {
                out << "\n  " << name << " has " << count << " report rows";
                continue;
            }
            const nlohmann::json& row = mine->second.front();
            if (reportField(row, "token") != tx.tag) out << "\n  " << name << "'s report row names " << reportField(row, "token");
            if (connectorOf(row) != tx.connector)
                out << "\n  " << name << "'s report row is of connector " << connectorOf(row);
            // Its stop, of the id the row names
            const auto stops = tx.stops.find(m_case.v16 ? reportField(row, "transaction_id") : key);
            if (stops == tx.stops.end() || stops->second.size() != 1) {
                out << "\n  " << name << "'s report row names " << reportField(row, "transaction_id") << ", stopped "
                    << (stops == tx.stops.end() ? 0 : stops->second.size()) << " times";
                continue;
            }
            const auto& [meterStop, reason, stamp] = *stops->second.begin();
            const double billed = meterStop - tx.meterStart;
            if (!(std::fabs(reportEnergy(row) - billed) < kSlackWh))
                out << "\n  " << name << " billed " << wh(billed) << " Wh, its report row holds " << wh(reportEnergy(row))
                    << " Wh";
            // The reasons both words have
            static const std::set<std::string> kShared = {"", "DeAuthorized", "EVDisconnected", "Local", "PowerLoss", "Remote"};
            if ((m_case.v16 || kShared.count(reason) > 0) && reportField(row, "stop_reason") != reportReason(reason))
                out << "\n  " << name << " stopped " << (reason.empty() ? "Local" : reason) << ", its report row "
                    << reportField(row, "stop_reason");
        }
        // A session the central system was not told of: one row at most, none with energy
        std::map<std::string, int> untold;
        for (const nlohmann::json& row : rows) {
            const std::string stop = reportField(row, "stop_reason");
            if (stop == "in_progress" || stop == "unknown" || stop.empty())
                out << "\n  report row " << reportField(row, "id") << " is not ended (" << stop << ")";
            if (!txOf(row, txs, m_case.v16).empty()) continue;
            const std::string tag = reportField(row, "token");
            const int c = connectorOf(row);
            const std::string what = "report row " + reportField(row, "id") + " of " + tag + " names " +
                                     (reportField(row, "transaction_id").empty()
                                          ? std::string("no transaction")
                                          : "transaction " + reportField(row, "transaction_id") + ", not the central system's");
            bool sessionTold = false;
            for (const auto& [key, tx] : txs) sessionTold = sessionTold || (tx.tag == tag && tx.connector == c);
            if (sessionTold) {
                out << "\n  " << what << ", beside the row of its transaction";
            } else if (reportEnergy(row) >= kSlackWh) {
                out << "\n  " << what << ": its " << wh(reportEnergy(row)) << " Wh billed nowhere";
            } else if (++untold[std::to_string(c) + " " + tag] > 1) {
                out << "\n  " << what << ", a second row of a session never told";
            }
        }
        // The station sent every transaction message it keeps queued
        if (m_case.v16) {
            const std::string queued = dbtest::sqliteTool(m_dir.path() / "ocpp" / "ocpp16.db",
                                                          ".timeout 10000\nSELECT count(*) FROM RequestFifo;");
            if (queued.empty() || !std::isdigit(static_cast<unsigned char>(queued[0])) || std::atoi(queued.c_str()) != 0)
                out << "\n  transaction messages still queued: " << queued;
        } else {
            const std::string queued =
                dbtest::sqliteTool(m_dir.path() / "ocpp" / "ocpp201-transactions.db",
                                   ".timeout 10000\nSELECT (SELECT count(*) FROM TxEvents) || ' ' || "
                                   "(SELECT count(*) FROM OpenTransactions);");
            if (queued.rfind("0 0", 0) != 0) out << "\n  events still queued, transactions still open: " << queued;
        }
        return out.str();
    }

    std::string summary() {
        std::ostringstream out;
        out << "steps:";
        for (const Mark& m : m_marks) out << " " << m.kind << " " << m.connector << " " << m.tag << " " << iso(m.atMs) << ";";
        out << "\ntransactions:";
        for (const auto& [key, tx] : transactions()) {
            out << "\n  " << key << " started " << iso(tx.startMs) << " ids";
            for (int id : tx.ids) out << " " << id;
            for (const auto& [id, stops] : tx.stops) {
                for (const auto& [meter, reason, stamp] : stops)
                    out << ", stop of " << id << " " << reason << " at " << iso(stamp) << " meter " << wh(meter);
            }
        }
        out << "\nreports:";
        for (const nlohmann::json& row : reports()) out << "\n  " << row.dump();
        return out.str();
    }

    const RowCase& m_case;
    const int m_run;
    bool m_configOne = false;
    peertest::NodePeer m_cs;
    testdir::ScratchDir m_dir;
    std::unique_ptr<ServiceProcess> m_service;
    std::unique_ptr<httplib::Client> m_http;
    std::vector<Event> m_frames;
    size_t m_from = 0;  // the first frame of the service's last start
    std::vector<Mark> m_marks;
    bool m_linked = true;
    bool m_registering = false;  // started early with the link up, not yet seen registered
    int m_commands = 0;
    int m_rules = 0;
    int m_slowMs = 0;
    int m_slowStopMs = 0;
    std::vector<std::string> m_rejected;
    std::string m_earlier;  // the logs of the runs killed
    std::string m_error;
};

class OcppReportRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(OcppReportRows, OneRowPerTransactionNamingItEachStartAndStopAsOfItsInput) {
    const RowCase& c = GetParam();
    if (c.fault != nullptr && std::getenv("OCPP_REPORT_ROWS_FAULTS") == nullptr) GTEST_SKIP() << c.fault;
    int runs = kRuns;
    if (const char* n = std::getenv("OCPP_REPORT_ROWS_RUNS")) runs = std::max(1, std::atoi(n));
    // The runs side by side, each on a station and a central system of its own
    std::vector<std::string> failures(static_cast<size_t>(runs));
    std::vector<std::thread> threads;
    for (int run = 1; run <= runs; ++run) {
        threads.emplace_back([&c, &failures, run] { failures[static_cast<size_t>(run - 1)] = Station(c, run).run(); });
    }
    for (std::thread& thread : threads) thread.join();
    int failed = 0;
    for (const std::string& failure : failures) {
        if (failure.empty()) continue;
        ++failed;
        ADD_FAILURE() << c.steps << "\n" << failure;
    }
    EXPECT_EQ(failed, 0) << failed << " runs of " << runs << " failed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OcppReportRows,
    ::testing::Values(
        // The central system stops the newest transaction just as its charge starts
        RowCase{"RemoteStopAsTheChargeStarts16", true, "plug 1; auth 1 K1; pause 1; rstop latest; charge 1; pause 2",
                {"K1"}, nullptr},
        // (2.0.1: the transaction opens with the charge, its stop comes as its Started event does)
        RowCase{"RemoteStopAsTheChargeStarts201", false, "plug 1; auth 1 K1; pause 1; charge 1; rstop latest; pause 2",
                {"K1"}, nullptr},
        // The station killed as the stop reaches it: the next start ends the transaction once,
        // whether the last run took the stop, answered it, carried it out or none of these
        RowCase{"KillAsTheRemoteStopComes16", true, "plug 1; auth 1 K1; charge 1; pause 1; rstop latest; kill; pause 2",
                {"K1"}, nullptr},
        RowCase{"KillAsTheRemoteStopComes201", false,
                "plug 1; auth 1 K1; charge 1; pause 1; rstop latest; kill; pause 2", {"K1"}, nullptr},
        // K2 takes the connector from K1's charge; K1's stop answered 4 s late, the kill soon after
        // the card and as the answer is due
        RowCase{"KillWhileTheStopOfTheCardBeforeWaits16", true,
                "plug 1; auth 1 K1; charge 1; pause 1.5; slowstop 4000; auth 1 K2; pause 0.5; kill; pause 2",
                {"K1", "K2"}, nullptr},
        RowCase{"KillAsTheStopOfTheCardBeforeIsAnswered16", true,
                "plug 1; auth 1 K1; charge 1; pause 1.5; slowstop 4000; auth 1 K2; pause 3.8; kill; pause 2",
                {"K1", "K2"}, nullptr},
        RowCase{"KillWhileTheStopOfTheCardBeforeWaits201", false,
                "plug 1; auth 1 K1; charge 1; pause 1.5; slowstop 4000; auth 1 K2; pause 0.5; kill; pause 2",
                {"K1", "K2"}, nullptr},
        // K3 takes the connector while K2's start waits for its late answer, past the call timeout;
        // killed once, and once more as the restart registered
        RowCase{"KillWhileTheSecondCardsStartWaits16", true,
                "config 1; slow 3750; plug 2; auth 2 K2; auth 2 K3; charge 2; pause 2; kill; pause 6", {"K3"},
                nullptr},
        RowCase{"KillTwiceWhileTheSecondCardsStartWaits16", true,
                "config 1; slow 3750; plug 2; auth 2 K2; auth 2 K3; charge 2; pause 2; killboot 150; pause 6", {"K3"},
                nullptr},
        RowCase{"KillWhileTheSecondCardsStartWaits201", false,
                "config 1; slow 3750; plug 2; auth 2 K2; auth 2 K3; charge 2; pause 2; kill; pause 6", {"K3"},
                nullptr},
        // After a restart K7's start on connector 1 waits for the link, to be rejected; meanwhile
        // K8's session on connector 3 and K9's on connector 2 come and go within a few ms each
        RowCase{"StartsQueuedBehindARejectedOne16", true,
                "reject K7; outage; plug 1; auth 1 K7; charge 1; pause 1; kill; "
                "plug 3; auth 3 K8; charge 3; deauth 3; unplug 3; plug 2; auth 2 K9; charge 2; deauth 2; unplug 2; "
                "pause 1.8; link; pause 1",
                {"K7"}, nullptr},
        RowCase{"StartsQueuedBehindARejectedOne201", false,
                "reject K7; outage; plug 1; auth 1 K7; charge 1; pause 1; kill; "
                "plug 3; auth 3 K8; charge 3; deauth 3; unplug 3; plug 2; auth 2 K9; charge 2; deauth 2; unplug 2; "
                "pause 1.8; link; pause 1",
                {"K7"}, nullptr},
        // A session of K9 begun as soon as the restarted station's HTTP API listens, its charge
        // stopped by the car before the service listens to its charge points, its car gone after
        RowCase{"ASessionBeforeTheServiceListens16", true,
                "plug 1; auth 1 K1; charge 1; pause 1; kill early; plug 1; auth 1 K9; charge 1; stop 1; pause 3; "
                "unplug 1; pause 1",
                {"K1", "K9"}, nullptr},
        // (2.0.1: the transaction the restart took over ends with the power, K9's session is one of its own)
        RowCase{"ASessionBeforeTheServiceListens201", false,
                "plug 1; auth 1 K1; charge 1; pause 1; kill early; plug 1; auth 1 K9; charge 1; stop 1; pause 3; "
                "unplug 1; pause 1",
                {"K1", "K9"}, nullptr},
        // Likewise K9's session on K7's connector after the restart
        RowCase{"ASessionOnTheConnectorOfARejectedStart16", true,
                "reject K7; outage; plug 1; auth 1 K7; charge 1; pause 1; kill; "
                "plug 1; auth 1 K9; charge 1; deauth 1; unplug 1; pause 1.8; link; pause 1",
                {"K7"}, nullptr},
        // (as ASessionBeforeTheServiceListens201 when K9 comes before the recovery reads EVSE 1)
        RowCase{"ASessionOnTheConnectorOfARejectedStart201", false,
                "reject K7; outage; plug 1; auth 1 K7; charge 1; pause 1; kill; "
                "plug 1; auth 1 K9; charge 1; deauth 1; unplug 1; pause 1.8; link; pause 1",
                {"K7"}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
