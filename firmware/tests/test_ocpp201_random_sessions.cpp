// Random sessions of the OCPP 2.0.1 service in this process: the service's own worker with the
// stack, the charge-point manager, simulated charge points on three EVSEs and a real SQLite
// database, against a central system in the process that answers each call at once, late (within
// the call timeout or past it), once the station sent it again, twice, never, on a link it then
// closes, with an error or refusing the idToken; the clocks are
// stepped, and a kill drops the service with everything it holds in memory, closing nothing, and
// starts it again from what it left on disk. A reset stops the process or reboots the machine
// when the service asks: the service then starts again from disk.
// Each seeded sequence is judged afterwards by what the central system was told, what the
// charging reports hold and how long each input waited for the worker.
//
// A failing sequence prints its seed and steps; OCPP201_RANDOM_SEED=<n> runs that one alone,
// OCPP201_RANDOM_SEEDS=<n> that many seeds, OCPP201_RANDOM_ALL=1 on past a failure (the seeds named run in
// the first shard, --gtest_filter='*/0').

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "db_test_support.h"
#include "kesl/ocpp201/ocpp201_service.h"
#include "ocpp_cs_double.h"
#include "ocpp_session_judge.h"
#include "protocol_station_support.h"
#include "random_sessions_harness.h"
#include "zyl/command.h"
#include "zyl/fs.h"
#include "zyl/thread.h"

namespace {

using cstest::AnswerE;
using cstest::CsDouble;
using cstest::Received;
using kesl::cp::simulator::SimActionKindE;
using namespace randomsessions;
using stationtest::AuthorizedByE;

constexpr int kSteps = 40;
constexpr auto kCallTimeout = std::chrono::milliseconds(400);
// An answer past the call timeout: the event was given up, its answer is taken late
constexpr auto kTooLateBy = std::chrono::milliseconds(600);
// An answer held for the event's resend (due a retry interval later on the service's clock, which
// the steps move on) goes out at the latest so long after the event
constexpr auto kResentBy = std::chrono::milliseconds(3000);
// No input waits longer for the worker (the service's clock) while one of the station's calls is out
constexpr auto kLongestWait = std::chrono::milliseconds(1000);

// The machine of the test never reboots (the root prefix holds an Immediate reset's reboot too)
int refuseReboot() { return -1; }

// The clocks of the service: a start the test moves forward.
class SteppedClocks {
public:
    std::chrono::steady_clock::time_point steady() const {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m_ms.load()));
    }
    std::chrono::system_clock::time_point system() const {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(kEpochMs + m_ms.load()));
    }
    int64_t second() const { return (kEpochMs + m_ms.load()) / 1000; }
    void advance(std::chrono::milliseconds by) { m_ms += by.count(); }

private:
    static constexpr int64_t kEpochMs = 1893456000000;  // 2030-01-01
    std::atomic<int64_t> m_ms{1000000};
};

enum class Kind { Plug, Unplug, Authorise, Deauthorise, Charge, StopCharging, Inoperative, Operative, RemoteStart,
                  RemoteStop, Unlock, Reset, Wait, Kill, KillGone };

struct Step {
    Kind kind;
    int evse = 0;
    std::string token{};  // Reset: its type, "OnIdle" or "Immediate"
    int seconds = 1;  // Wait
};

std::string textOf(const Step& s) {
    static const std::map<Kind, const char*> names = {
        {Kind::Plug, "plug"},         {Kind::Unplug, "unplug"},           {Kind::Authorise, "authorise"},
        {Kind::Deauthorise, "deauthorise"}, {Kind::Charge, "charge"},     {Kind::StopCharging, "stop-charging"},
        {Kind::Inoperative, "inoperative"}, {Kind::Operative, "operative"}, {Kind::RemoteStart, "remote-start"},
        {Kind::RemoteStop, "remote-stop"}, {Kind::Wait, "wait"},          {Kind::Kill, "kill"},
        {Kind::KillGone, "kill-sessions-gone"}, {Kind::Unlock, "unlock"},  {Kind::Reset, "reset"},
    };
    std::string out = names.at(s.kind);
    if (s.kind == Kind::Wait) return out + " " + std::to_string(s.seconds) + "s";
    if (s.kind == Kind::Reset) return out + " " + s.token;
    if (s.kind == Kind::Kill || s.kind == Kind::KillGone) return out;
    out += " " + std::to_string(s.evse);
    if (!s.token.empty()) out += " " + s.token;
    return out;
}

// Weighted by what each EVSE is likely doing, so that sessions get to charge.
std::vector<Step> generate(unsigned seed) {
    using Choices = std::vector<std::pair<int, Step>>;
    return generateSteps<Step, Kind>(
        seed, kSteps,
        [](Choices& choices, int e, const Given<Kind>& given, const auto& pick) {
            choices.push_back({2, Step{Kind::RemoteStart, e, pick(2) == 0 ? "R1" : "R2"}});
            choices.push_back({given.charging[e] ? 2 : 0, Step{Kind::RemoteStop, e}});
            choices.push_back({1, Step{Kind::Unlock, e}});
        },
        [](Choices& choices, const auto& pick) {
            choices.push_back({1, Step{Kind::Reset, 0, pick(2) == 0 ? "OnIdle" : "Immediate"}});
            choices.push_back({3, Step{Kind::Wait, 0, "", 1 + pick(40)}});
            choices.push_back({2, Step{Kind::Kill}});
            choices.push_back({1, Step{Kind::KillGone}});
        },
        [](Step& s, Given<Kind>& given, const auto&) {
            given.take(s.kind, s.evse);
            // An Immediate reset ends the sessions; the cars stay
            if (s.kind == Kind::Reset && s.token == "Immediate") given.endSession(0);
        });
}

// A TransactionEvent as the central system got it.
struct TxEvent {
    std::string type;
    std::string id;
    int seqNo = -1;
    int evse = 0;
    int64_t at = 0;
    std::string token;
    std::string tokenType;
    std::string reason;
    double meter = NAN;
    size_t frame = 0;  // among the frames the central system got
};

int64_t epochOf(const std::string& iso) {
    std::tm tm{};
    std::istringstream in(iso);
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    return in.fail() ? 0 : static_cast<int64_t>(timegm(&tm));
}

TxEvent parseEvent(const std::string& json) {
    rapidjson::Document p;
    p.Parse(json.c_str());
    TxEvent out;
    if (!p.IsObject()) return out;
    out.type = str(p, "eventType");
    out.seqNo = p.HasMember("seqNo") && p["seqNo"].IsInt() ? p["seqNo"].GetInt() : -1;
    out.at = epochOf(str(p, "timestamp"));
    if (p.HasMember("transactionInfo")) {
        out.id = str(p["transactionInfo"], "transactionId");
        out.reason = str(p["transactionInfo"], "stoppedReason");
    }
    if (p.HasMember("evse") && p["evse"].IsObject() && p["evse"].HasMember("id") && p["evse"]["id"].IsInt()) {
        out.evse = p["evse"]["id"].GetInt();
    }
    if (p.HasMember("idToken")) {
        out.token = str(p["idToken"], "idToken");
        out.tokenType = str(p["idToken"], "type");
    }
    if (p.HasMember("meterValue") && p["meterValue"].IsArray()) {
        for (const auto& value : p["meterValue"].GetArray()) {
            if (!value.HasMember("sampledValue") || !value["sampledValue"].IsArray()) continue;
            for (const auto& sample : value["sampledValue"].GetArray()) {
                if (str(sample, "measurand") == "Energy.Active.Import.Register" && sample["value"].IsNumber()) {
                    out.meter = sample["value"].GetDouble();
                }
            }
        }
    }
    return out;
}

// Whether every transaction the central system heard of since frame `from` ended.
bool allEnded(const std::vector<Received>& received, size_t from) {
    std::set<std::string> open;
    for (size_t i = from; i < received.size(); ++i) {
        if (received[i].action != "TransactionEvent") continue;
        const TxEvent ev = parseEvent(received[i].payload);
        if (ev.type == "Started") open.insert(ev.id);
        if (ev.type == "Ended") open.erase(ev.id);
    }
    return open.empty();
}

class Ocpp201RandomSessions : public randomsessions::Station<kesl::Ocpp201Service, SteppedClocks> {
protected:
    Ocpp201RandomSessions() : Station({"ocpp2.0.1", kTooLateBy, std::chrono::milliseconds(0), kResentBy}) {}

    void SetUp() override {
        Station::SetUp();
        if (HasFatalFailure()) return;
        // A reset ends the process or reboots the machine as the test is told: the reboot is noted
        // under a root of the process's own
        m_root = folder("ocpp201-root");
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
        zyl::fs::setRootPrefix(m_root);
        zyl::system::setRebootCall(&refuseReboot);
    }
    void TearDown() override {
        m_service.destroy();
        zyl::system::setRebootCall(nullptr);
        zyl::fs::setRootPrefix("/");
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
        Station::TearDown();
    }

    nlohmann::json ocppObject() const { return ocppSettings("2.0.1", kCallTimeout); }

    // Starts the service and waits for its registration.
    bool startService() override {
        // No link is closed on the station while it registers
        const Starting starting(m_starting);
        const size_t boots = count("BootNotification");
        m_service.setClocks([this] { return m_clock.steady(); },
                            [this] {
                                if (m_onWorkerSystemRead && zyl::thread::name() == "OCPP-Service") m_onWorkerSystemRead();
                                return m_clock.system();
                            });
        // The inputs of the charge points and the central system's commands: the ends of the
        // station's own calls come on the central system's real-time schedule, which the steps'
        // clock does not follow (one that comes as the clock steps would count the step)
        m_service.setInputTaken([this](const kesl::Ocpp201Service::InputWait& wait) {
            if (m_onInputTaken) m_onInputTaken(wait);
            if (wait.callEnd || !wait.callOutstanding || wait.waited <= kLongestWait) return;
            const std::string whose = wait.evseId == 0 ? std::string("the station") : "EVSE " + std::to_string(wait.evseId);
            std::lock_guard<std::mutex> lock(m_waitsLock);
            m_longWaits.push_back("I11: an input of " + whose + " waited " + std::to_string(wait.waited.count()) +
                                  " ms for the worker while a call was out (step " + std::to_string(m_stepNow.load()) +
                                  ")");
        });
        m_service.init(ocppObject());
        if (!m_service.start()) return false;
        return m_cs.waitFor([&](const std::vector<Received>& r) { return countIn(r, "BootNotification") > boots; },
                            std::chrono::seconds(20)) &&
               m_cs.waitFor([&](const std::vector<Received>& r) { return countIn(r, "StatusNotification") > 0; },
                            std::chrono::seconds(20));
    }
    static size_t countIn(const std::vector<Received>& r, const std::string& action) {
        return static_cast<size_t>(std::count_if(r.begin(), r.end(), [&](const Received& x) { return x.action == action; }));
    }
    size_t count(const std::string& action) { return countIn(m_cs.received(), action); }

    // The TransactionEvents of the current sequence.
    std::vector<TxEvent> events() {
        std::vector<TxEvent> out;
        const std::vector<Received> received = m_cs.received();
        for (size_t i = m_from; i < received.size(); ++i) {
            if (received[i].action != "TransactionEvent") continue;
            out.push_back(parseEvent(received[i].payload));
            out.back().frame = i;
        }
        return out;
    }

    // The reboots the service asked for (an Immediate reset's), as noted under the root
    size_t rebootsNoted() const {
        std::ifstream noted(m_root / "reboot-requested");
        size_t lines = 0;
        for (std::string line; std::getline(noted, line);) ++lines;
        return lines;
    }
    // The service asked for a process stop or a reboot beyond those carried out
    bool resetAsked() const { return stationtest::processStops() > m_seq.stops || rebootsNoted() > m_seq.reboots; }
    // Drops the service as a kill does, the central system's link cut first (the caller opens it
    // again), at an instant the worker has taken every input: the charge points, which outlive the
    // service here, have done nothing it did not take. Keeps the kill for the judge; returns what
    // the log says of it.
    std::string killService() {
        waitForWorker();
        m_cs.refuse(true);
        // The registers stand still until the next charge step. The frames are counted once the
        // stack is gone (a frame it sent may come in late), and what it left to send tells the
        // events it made before, however late they go out
        Kill kill;
        std::string note;
        for (int k = 1; k <= kPoints; ++k) {
            kill.registers[k] = energyOf(k);
            note += (k == 1 ? "registers " : ", ") + sessionjudge::wh(kill.registers[k]);
        }
        m_service.kill();
        kill.frames = m_cs.received().size();
        kill.queued = queuedEvents();
        note += " (frame " + std::to_string(kill.frames) + ", " + std::to_string(kill.queued.size()) + " queued), ";
        m_kills.push_back(std::move(kill));
        return note;
    }
    // Carries out what a reset asked since the last one: a reboot as a kill (nothing of the
    // process closes), a process stop through the service's own stop; then the service starts
    // again from disk. "" when nothing was asked.
    std::string carryOutReset() {
        if (rebootsNoted() > m_seq.reboots) {
            m_seq.reboots = rebootsNoted();
            m_seq.stops = stationtest::processStops();
            const std::string note = "rebooted, " + killService();
            return note + reopen();
        }
        if (stationtest::processStops() > m_seq.stops) {
            m_seq.stops = stationtest::processStops();
            m_service.destroy();
            return startService() ? "process stopped, restarted" : "process stopped, NOT RESTARTED";
        }
        return std::string();
    }

    void step(const Step& s, std::mt19937& random, std::vector<std::string>& log);
    std::vector<std::string> judge();
    void judgeCommands(std::vector<std::string>& broken);
    std::string runSeed(unsigned seed);

    // Availability as the central system was answered: per EVSE, (second, inoperative, scheduled)
    std::map<int, std::vector<std::tuple<int64_t, bool, bool>>> m_availability;
    // Run at each reading of the system clock by the service's worker (set before the start)
    std::function<void()> m_onWorkerSystemRead;
    // Called on the worker as it takes each input, before it decides it
    std::function<void(const kesl::Ocpp201Service::InputWait&)> m_onInputTaken;
    // The inputs that waited too long for the worker (I11), and the step under way
    std::mutex m_waitsLock;
    std::vector<std::string> m_longWaits;
    std::atomic<size_t> m_stepNow{0};
    // A kill as the judge sees it
    struct Kill {
        size_t frames = 0;                   // frames the central system got until the stack was gone
        double registers[kPoints + 1] = {};  // each EVSE's register then
        std::set<std::string> queued;        // the events the stack left to send (queuedEvents)
    };
    std::vector<Kill> m_kills;
    // "type|id|seqNo" of each event in the stack's queue on disk
    std::set<std::string> queuedEvents() const {
        std::set<std::string> out;
        std::istringstream lines(
            dbtest::sqliteTool(std::filesystem::current_path() / "ocpp" / "ocpp201-transactions.db",
                               ".timeout 5000\nSELECT IFNULL(json_extract(payload, '$.eventType'), '') || '|' || "
                               "transactionId || '|' || seqNo FROM TxEvents;"));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) out.insert(line);
        }
        return out;
    }
    // The root prefix of the service's fixed paths: where a reboot is noted
    std::filesystem::path m_root;
    // The current sequence, by step: where the central system's frames stood as it began (after a
    // reset carried out first), the second it began in, the command's answer ("" for an input of a
    // charge point), the transaction a RemoteStop named, and whether a reset restarted the service
    // in it; the process stops and reboots carried out so far
    struct Sequence {
        std::vector<Step> steps;
        std::vector<size_t> before;
        std::vector<int64_t> seconds;
        std::vector<std::string> answers;
        std::vector<std::string> stopIds;
        std::vector<bool> restarted;
        int stops = 0;
        size_t reboots = 0;
    } m_seq;
};

void Ocpp201RandomSessions::step(const Step& s, std::mt19937& random, std::vector<std::string>& log) {
    const int e = s.evse;
    std::string note;
    // What a reset asked since (an OnIdle one once the last transaction ended) is carried out first
    const std::string reset = carryOutReset();
    if (!reset.empty()) log.push_back("(before step " + std::to_string(m_seq.steps.size()) + ": " + reset + ")");
    m_seq.steps.push_back(s);
    m_stepNow = m_seq.steps.size() - 1;
    m_seq.before.push_back(m_cs.received().size());
    m_seq.seconds.push_back(m_clock.second());
    m_seq.answers.emplace_back();
    m_seq.stopIds.emplace_back();
    m_seq.restarted.push_back(!reset.empty());
    switch (s.kind) {
        case Kind::Plug: act(e, SimActionKindE::ConnectVehicle); break;
        case Kind::Unplug: act(e, SimActionKindE::DisconnectVehicle); break;
        case Kind::Authorise:
            if (s.token == "auto") {
                act(e, SimActionKindE::Authorize, "auto", AuthorizedByE::auto_);
            } else {
                act(e, SimActionKindE::Authorize, s.token);
            }
            break;
        case Kind::Deauthorise: act(e, SimActionKindE::Deauthorize); break;
        case Kind::Charge: act(e, SimActionKindE::StartCharging); break;
        case Kind::StopCharging: act(e, SimActionKindE::StopCharging); break;
        case Kind::Inoperative:
        case Kind::Operative: {
            const bool inoperative = s.kind == Kind::Inoperative;
            const std::string status =
                csStatus("ChangeAvailability", std::string(R"({"operationalStatus":")") +
                                                   (inoperative ? "Inoperative" : "Operative") + R"(","evse":{"id":)" +
                                                   std::to_string(e) + "}}");
            note = status;
            m_seq.answers.back() = status;
            if (status == "Accepted" || status == "Scheduled") {
                m_availability[e].emplace_back(m_clock.second(), inoperative, status == "Scheduled");
            }
            break;
        }
        case Kind::RemoteStart:
            note = csStatus("RequestStartTransaction", R"({"idToken":{"idToken":")" + s.token +
                                                           R"(","type":"Central"},"remoteStartId":)" +
                                                           std::to_string(1 + random() % 1000) + R"(,"evseId":)" +
                                                           std::to_string(e) + "}");
            m_seq.answers.back() = note;
            break;
        case Kind::RemoteStop: {
            // The EVSE's latest transaction the central system heard of
            std::string id = "unknown-1";
            for (const TxEvent& ev : events()) {
                if (ev.type == "Started" && ev.evse == e) id = ev.id;
            }
            m_seq.stopIds.back() = id;
            m_seq.answers.back() = csStatus("RequestStopTransaction", R"({"transactionId":")" + id + R"("})");
            note = id + ": " + m_seq.answers.back();
            break;
        }
        case Kind::Unlock:
            m_seq.answers.back() = note =
                csStatus("UnlockConnector", R"({"evseId":)" + std::to_string(e) + R"(,"connectorId":1})");
            break;
        case Kind::Reset: {
            m_seq.answers.back() = note = csStatus("Reset", R"({"type":")" + s.token + R"("})");
            // Scheduled: carried out at the start of a step after the last transaction ended
            if (note != "Accepted") break;
            // Due on the service's clock a moment after the worker took it; an Immediate one ends
            // the transactions, then reboots once their Ended events went out or its drain time is
            // over. Each round the clock moves on and the worker takes a whole turn at the new time
            bool asked = false;
            for (int round = 0; round < (s.token == "Immediate" ? 7 : 3) && !asked; ++round) {
                if (round > 0) {
                    // The clock moves once the worker took what came
                    waitForWorker();
                    m_clock.advance(std::chrono::seconds(3));
                }
                m_service.waitTurnTaken(m_service.clockMoved(), std::chrono::seconds(10));
                asked = resetAsked();
            }
            if (!asked) {
                // OnIdle: a transaction queued before it opened meanwhile
                note += ", not yet carried out";
                break;
            }
            note += ", " + carryOutReset();
            break;
        }
        case Kind::Wait: break;
        case Kind::Kill:
        case Kind::KillGone:
            // Gone without its stop: nothing of its memory is kept (the central system's link
            // is cut first so the stop sends nothing), then back from its files
            // At an instant the worker has taken every input: the charge points, which outlive the
            // service here, have done nothing it did not take
            note = killService();
            if (s.kind == Kind::KillGone) endCharges(false);
            note += reopen();
            break;
    }
    log.push_back(textOf(s) + (note.empty() ? "" : " -> " + note));
    // The energy flows once the worker carried the step out: a worker that lags behind leaves the
    // charge points unsupervised meanwhile (not what is judged here)
    waitForWorker();
    // Each step a second later; a charging charge point's register, which each of its statuses
    // tells, grows
    m_clock.advance(std::chrono::seconds(s.kind == Kind::Wait ? s.seconds : 1));
    stationtest::chargeStep(kStepWh);
    m_service.clockMoved();
}

std::vector<std::string> Ocpp201RandomSessions::judge() {
    std::vector<std::string> broken;
    const std::vector<TxEvent> all = events();
    struct Tx {
        TxEvent started;
        std::set<int> endSeqNos;
        TxEvent ended;
        std::map<int, double> meters;  // by seqNo
    };
    std::map<std::string, Tx> txs;
    for (const TxEvent& ev : all) {
        if (ev.type == "Started") {
            txs[ev.id].started = ev;
        } else if (txs.count(ev.id) == 0 || txs[ev.id].started.type.empty()) {
            broken.push_back("a " + ev.type + " event names transaction " + ev.id + " before its Started");
            continue;
        }
        Tx& tx = txs[ev.id];
        if (!std::isnan(ev.meter)) tx.meters[ev.seqNo] = ev.meter;
        if (ev.type == "Ended") {
            if (tx.endSeqNos.empty()) tx.ended = ev;  // as first sent
            tx.endSeqNos.insert(ev.seqNo);
        }
    }
    std::map<int, std::vector<const Tx*>> byEvse;
    for (const auto& [id, tx] : txs) {
        // I1: each transaction ended once
        if (tx.endSeqNos.size() != 1) {
            broken.push_back("I1: transaction " + id + " ended " + std::to_string(tx.endSeqNos.size()) + " times");
        }
        // I10: its register never goes down
        double last = -INFINITY;
        for (const auto& [seqNo, meter] : tx.meters) {
            if (meter < last) {
                std::ostringstream out;
                out.precision(10);
                out << "I10: transaction " << id << " register " << meter << " at seqNo " << seqNo << " after " << last;
                broken.push_back(out.str());
            }
            last = std::max(last, meter);
        }
        // I3: one report row, with its id, its card and the stop reason the central system was told
        const std::string rows = dbtest::sqliteTool(std::filesystem::current_path() / "database",
                                                    "SELECT COUNT(*) || '|' || IFNULL(MAX(token), '') || '|' || "
                                                    "IFNULL(MAX(stop_reason), '') FROM charging_reports WHERE "
                                                    "transaction_id = '" + id + "';");
        const std::string token = tx.started.token;
        const size_t bar = rows.find('|', 2);
        const std::string rowToken = bar == std::string::npos ? std::string() : rows.substr(2, bar - 2);
        const std::string rowReason = bar == std::string::npos ? std::string() : rows.substr(bar + 1);
        static const std::map<std::string, std::string> reasons = {
            {"Local", "local"},   {"DeAuthorized", "deauthorized"}, {"EVDisconnected", "ev_disconnected"},
            {"PowerLoss", "power_loss"}, {"Remote", "remote"},     {"Reboot", "reboot"},
            {"ImmediateReset", "hard_reset"}, {"Other", "other"},
        };
        const auto told = reasons.find(tx.ended.reason.empty() ? "Local" : tx.ended.reason);
        if (rows.substr(0, 2) != "1|") {
            broken.push_back("I3: transaction " + id + " has report rows '" + rows + "'");
        } else if (!token.empty() && rowToken != token) {
            broken.push_back("I3: transaction " + id + " of " + token + " has a report of '" + rowToken + "'");
        } else if (!tx.endSeqNos.empty() && told != reasons.end() && rowReason != told->second) {
            broken.push_back("I3: transaction " + id + " ended " + tx.ended.reason + ", its report says " + rowReason);
        }
        // A free session names no card: no token the station made up
        if (tx.started.token == "auto" || tx.started.tokenType.empty()) {
            broken.push_back("transaction " + id + " names the token '" + tx.started.token + "' (" + tx.started.tokenType + ")");
        }
        byEvse[tx.started.evse].push_back(&tx);
    }
    for (auto& [evse, list] : byEvse) {
        std::sort(list.begin(), list.end(), [](const Tx* a, const Tx* b) {
            return a->started.at != b->started.at ? a->started.at < b->started.at : a->started.id < b->started.id;
        });
        // One transaction at a time on an EVSE
        for (size_t i = 1; i < list.size(); ++i) {
            if (!list[i - 1]->endSeqNos.empty() && list[i - 1]->ended.at > list[i]->started.at) {
                broken.push_back("I4: transactions " + list[i - 1]->started.id + " and " + list[i]->started.id +
                                 " overlap on EVSE " + std::to_string(evse));
            }
        }
        // I8: nothing opens while the EVSE is Inoperative; a Scheduled change holds from the end
        // of the transaction it waited for
        // The transactions a Scheduled change waited for opened before it, though they may share
        // its second and their end's
        int64_t inoperativeFrom = -1;
        std::set<const Tx*> waitedFor;
        for (const auto& [at, inoperative, scheduled] : m_availability[evse]) {
            int64_t from = at;
            if (scheduled) {
                for (const Tx* tx : list) {
                    if (tx->started.at <= at && !tx->endSeqNos.empty() && tx->ended.at >= at) {
                        from = tx->ended.at;
                        waitedFor.insert(tx);
                    }
                }
            }
            if (inoperative) {
                if (inoperativeFrom < 0) inoperativeFrom = from;
                continue;
            }
            for (const Tx* tx : list) {
                if (inoperativeFrom >= 0 && tx->started.at >= inoperativeFrom && tx->started.at < at &&
                    waitedFor.count(tx) == 0) {
                    broken.push_back("I8: transaction " + tx->started.id + " opened on Inoperative EVSE " +
                                     std::to_string(evse));
                }
            }
            inoperativeFrom = -1;
        }
        for (const Tx* tx : list) {
            if (inoperativeFrom >= 0 && tx->started.at >= inoperativeFrom && waitedFor.count(tx) == 0) {
                broken.push_back("I8: transaction " + tx->started.id + " opened on Inoperative EVSE " + std::to_string(evse));
            }
        }
    }
    // I2: from one transaction's end to the next one's start on an EVSE the register stands
    // still, but for the charges without a transaction the report rows allow
    std::map<int, double> allowed;
    std::istringstream lines(
        dbtest::sqliteTool(std::filesystem::current_path() / "database",
                           "SELECT connector_id, SUM(stop_energy - start_energy) FROM charging_reports "
                           "WHERE transaction_id = '' GROUP BY connector_id;"));
    for (std::string line; std::getline(lines, line);) {
        const size_t bar = line.find('|');
        if (bar != std::string::npos)
            allowed[std::atoi(line.c_str())] = std::strtod(line.c_str() + bar + 1, nullptr);
    }
    for (int e = 1; e <= kPoints; ++e) {
        const double tolerance = kToleranceWh + allowed[e];
        double last = m_initial[e];
        std::string after = "the sequence's start";
        for (const Tx* tx : byEvse[e]) {
            if (!std::isnan(last) && tx->started.meter - last > tolerance) {
                broken.push_back("I2: EVSE " + std::to_string(e) + " drew " +
                                 sessionjudge::wh(tx->started.meter - last) + " Wh from " + after +
                                 " to the start of transaction " + tx->started.id);
            }
            last = tx->endSeqNos.empty() ? NAN : tx->ended.meter;
            // Ended with the power at its last record: what was drawn since until the kill is in
            // no transaction. The kill is the last one before the run that made its end (one its
            // charge point took back outlives the kills before): the last one by which the end was
            // neither sent nor left to send
            if (tx->ended.reason == "PowerLoss") {
                const std::string key = "Ended|" + tx->ended.id + "|" + std::to_string(tx->ended.seqNo);
                const Kill* before = nullptr;
                for (const Kill& kill : m_kills) {
                    if (tx->ended.frame < kill.frames || kill.queued.count(key) > 0) break;
                    before = &kill;
                }
                if (before != nullptr) last = std::max(last, before->registers[e]);
            }
            // Refused in the answer to its Started event: it ends as of the answer's coming (the
            // input it is, stamped so), and its charge point stops once the worker carried the
            // refusal out. Energy may flow meanwhile (steps of it when the answer comes late),
            // which is in the transaction's own report up to the reading the refusal is stamped
            // at. The answer is stamped, then the charge point stopped: a step of energy this test
            // adds in between is in no report (seed 608)
            if (tx->ended.reason == "DeAuthorized" && !std::isnan(last)) {
                const std::string row = dbtest::sqliteTool(
                    std::filesystem::current_path() / "database",
                    "SELECT stop_energy - start_energy FROM charging_reports WHERE transaction_id = '" +
                        tx->started.id + "';");
                const double kept =
                    row.empty() ? 0.0 : std::strtod(row.c_str(), nullptr) - (last - tx->started.meter);
                last += std::max(kept, 0.0) + kStepWh;
            }
            after = "the end of transaction " + tx->started.id;
        }
        const double end = energyOf(e);
        if (!std::isnan(last) && end - last > tolerance) {
            broken.push_back("I2: EVSE " + std::to_string(e) + " drew " + sessionjudge::wh(end - last) +
                             " Wh after " + after + " (register " + sessionjudge::wh(end) + " Wh)");
        }
    }
    judgeCommands(broken);
    // I11: no input waited for the worker while a call was out
    std::lock_guard<std::mutex> lock(m_waitsLock);
    broken.insert(broken.end(), m_longWaits.begin(), m_longWaits.end());
    return broken;
}

// I5: the central system's commands answered as of after the queue: a start accepted, an unlock
// answered as without a transaction or an OnIdle reset as on an idle station while a transaction
// was surely open on the EVSE (on one, for the reset); a stop accepted for a transaction never
// given or one whose end had reached the central system.
void Ocpp201RandomSessions::judgeCommands(std::vector<std::string>& broken) {
    const std::vector<Received> r = m_cs.received();
    struct Opened {
        std::string id;
        int evse = 0;
        std::string token;
        size_t first = 0;  // the index of its first Started frame
        size_t made = 0;   // the first step it may have opened in
        bool refused = false;
        size_t ended = SIZE_MAX;  // the index of its first Ended frame
    };
    std::map<std::string, Opened> opened;
    for (size_t i = m_from; i < r.size(); ++i) {
        if (r[i].action != "TransactionEvent") continue;
        const TxEvent ev = parseEvent(r[i].payload);
        if (ev.type == "Started") {
            auto [it, added] = opened.emplace(ev.id, Opened{});
            Opened& tx = it->second;
            if (added) {
                tx.id = ev.id;
                tx.evse = ev.evse;
                tx.token = ev.token;
                tx.first = i;
                // Stamped as its energy began (the worker may open it later): in the last step
                // begun by then, or the first one when it is older
                tx.made = randomsessions::stepAt(m_seq.seconds, ev.at);
            }
            // A refused idToken ends it whenever the worker takes the answer
            tx.refused = tx.refused || r[i].how == AnswerE::Refused;
        } else if (ev.type == "Ended" && opened.count(ev.id) > 0) {
            opened[ev.id].ended = std::min(opened[ev.id].ended, i);
        }
    }
    // Whether step j may end the transaction: an input on its EVSE that is not one to charge,
    // its token shown anywhere, a reset, a kill or a restart
    const auto mayEnd = [&](size_t j, const Opened& tx) {
        const Step& s = m_seq.steps[j];
        if (m_seq.restarted[j]) return true;
        if (const std::optional<bool> anywhere = endsAnywhere(s.kind)) return *anywhere;
        return s.evse == tx.evse || (s.kind == Kind::Authorise && s.token == tx.token);
    };
    // Open on the EVSE as step k's command came: its Started frame came before the step, it was
    // not refused, its end had not come, and no step since it may have opened (nor a restart
    // before the command) may have ended it
    const auto surelyOpen = [&](int evse, size_t k) {
        for (const auto& [id, tx] : opened) {
            if ((evse != 0 && tx.evse != evse) || tx.first >= m_seq.before[k] || tx.refused ||
                tx.ended < m_seq.before[k] || m_seq.restarted[k]) {
                continue;
            }
            bool ended = false;
            for (size_t j = tx.made; j < k && !ended; ++j) ended = mayEnd(j, tx);
            if (!ended) return true;
        }
        return false;
    };
    for (size_t k = 0; k < m_seq.steps.size(); ++k) {
        const Step& s = m_seq.steps[k];
        const std::string& answer = m_seq.answers[k];
        const std::string what = "I5: step " + std::to_string(k) + " (" + textOf(s) + ") answered " + answer;
        if (s.kind == Kind::RemoteStart && answer == "Accepted" && surelyOpen(s.evse, k)) {
            broken.push_back(what + " with a transaction open on the EVSE");
        }
        if (s.kind == Kind::Unlock && answer == "UnlockFailed" && surelyOpen(s.evse, k)) {
            broken.push_back(what + " with a transaction open on the EVSE");
        }
        if (s.kind == Kind::Reset && s.token == "OnIdle" && answer == "Accepted" && surelyOpen(0, k)) {
            broken.push_back(what + " with a transaction open");
        }
        if (s.kind == Kind::RemoteStop && answer == "Accepted") {
            const auto it = opened.find(m_seq.stopIds[k]);
            if (it == opened.end()) {
                broken.push_back(what + ": transaction " + m_seq.stopIds[k] + " was never given");
            } else if (it->second.ended < m_seq.before[k]) {
                broken.push_back(what + ": transaction " + m_seq.stopIds[k] + " had ended");
            }
        }
    }
}

std::string Ocpp201RandomSessions::runSeed(unsigned seed) {
    // A station of its own: folder, database and store
    const std::filesystem::path dir = folder("ocpp201-random", seed);
    if (!openFolder(dir)) return "no database";
    m_cs.choose(nullptr);
    m_availability.clear();
    m_kills.clear();
    {
        std::lock_guard<std::mutex> lock(m_waitsLock);
        m_longWaits.clear();
    }
    m_stepNow = 0;
    for (int e = 1; e <= kPoints; ++e) m_initial[e] = energyOf(e);
    m_seq = Sequence{};
    m_seq.stops = stationtest::processStops();
    m_seq.reboots = rebootsNoted();
    const size_t before = m_cs.received().size();
    m_from = before;
    std::vector<std::string> log;
    std::mt19937 random(seed * 7919u);
    if (!startService()) return "the service did not register";
    // Each call of the station answered as the seed decides; one answered at once may instead be
    // answered after its resend, twice, or not at all on a link closed meanwhile: from a stream of
    // its own, so that the seed keeps the others
    const auto choose = [seed, this] {
        const auto rolls = std::make_shared<AnswerRolls>(seed, 1);
        m_cs.choose([rolls, this](const std::string& action, const rapidjson::Value& payload) {
            if (action != "TransactionEvent") return AnswerE::Now;
            const auto [roll, other] = rolls->next();
            const bool started = payload.HasMember("eventType") && payload["eventType"].IsString() &&
                                 std::string(payload["eventType"].GetString()) == "Started";
            if (roll < 10) return AnswerE::Late;
            if (roll < 12) return AnswerE::TooLate;
            if (roll < 14) return AnswerE::Never;
            if (roll < 18) return AnswerE::Error;
            if (started && roll < 26) return AnswerE::Refused;
            return randomsessions::unlessResent(other, m_starting.load(), AnswerE::Now);
        });
    };
    choose();
    std::vector<std::string> failures;
    for (const Step& s : generate(seed)) {
        step(s, random, log);
        if (s.kind == Kind::Kill || s.kind == Kind::KillGone) choose();
    }
    // Every session ends; the central system answers everything at once until each end came
    m_cs.choose(nullptr);
    endCharges(true);
    // and the station told all it made: its inputs taken, no event left in its queue (its energy
    // is judged then). The queue is read outside the central system's lock, which would hold up
    // every frame the station sends meanwhile
    for (int round = 0; round < 30; ++round) {
        const size_t got = m_cs.received().size();
        if (m_cs.waitFor([before](const std::vector<Received>& r) { return allEnded(r, before); },
                         std::chrono::milliseconds(200)) &&
            !m_service.inputsWaiting() &&
            queuedEvents().empty()) {
            break;
        }
        // Something is left: the station's next frame, or the bound, before what waits to be sent
        // again goes
        m_cs.waitFor([got](const std::vector<Received>& received) { return received.size() > got; },
                     std::chrono::milliseconds(200));
        waitForWorker();
        m_clock.advance(std::chrono::seconds(10));
        m_service.clockMoved();
    }
    m_service.destroy();
    failures = judge();
    closeFolder(dir, !failures.empty());
    if (failures.empty()) return std::string();
    std::ostringstream out;
    out << "events:\n";
    for (const TxEvent& ev : events()) {
        out << "  " << ev.type << " " << ev.id << " seqNo " << ev.seqNo << " evse " << ev.evse << " at "
            << ev.at << (ev.token.empty() ? "" : " " + ev.token) << (ev.reason.empty() ? "" : " " + ev.reason)
            << (std::isnan(ev.meter) ? "" : " meter " + sessionjudge::wh(ev.meter)) << " (frame " << ev.frame
            << ")\n";
    }
    return brokeReport("OCPP201_RANDOM", seed, failures, log, out.str(), dir);
}

TEST_P(Ocpp201RandomSessions, KeepTheSessionInvariants) {
    sessionjudge::runShard("OCPP201_RANDOM", GetParam(), kFirstSeed, kSeedsPerShard, [this](unsigned seed) { return runSeed(seed); });
}

INSTANTIATE_TEST_SUITE_P(Seeds, Ocpp201RandomSessions, ::testing::Range(0u, kShards));

class Ocpp201RefusedStart : public Ocpp201RandomSessions {};

// A card presented as the worker takes the refusal of a transaction's Started event (here: as
// it takes the answer, the clock a second later after it) is taken after that end, or stamped
// after it: the next transaction never begins before the refused one ended.
TEST_F(Ocpp201RefusedStart, ACardPresentedAsTheRefusalIsTakenOpensNothingBeforeItsEnd) {
    const std::filesystem::path dir = folder("ocpp201-refused");
    ASSERT_TRUE(openFolder(dir));
    std::thread card;
    std::mutex lock;
    std::condition_variable changed;
    bool presented = false;
    // Whatever happens, the service and the central system let go of this test's state first
    struct Done {
        kesl::Ocpp201Service& service;
        CsDouble& cs;
        std::thread& card;
        std::function<void(const kesl::Ocpp201Service::InputWait&)>& onInputTaken;
        ~Done() {
            service.destroy();
            onInputTaken = nullptr;
            cs.choose(nullptr);
            if (card.joinable()) card.join();
        }
    } done{m_service, m_cs, card, m_onInputTaken};
    const auto present = [&] {
        card = std::thread([&] {
            act(1, SimActionKindE::Authorize, "K2");
            std::lock_guard<std::mutex> done(lock);
            presented = true;
            changed.notify_all();
        });
        // Should the card's input need the worker, the wait ends at its bound
        std::unique_lock<std::mutex> waiting(lock);
        changed.wait_for(waiting, std::chrono::seconds(2), [&] { return presented; });
        m_clock.advance(std::chrono::seconds(1));
    };
    // The service's steady clock, in ms, as the worker reads it
    const auto steadyMs = [this] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.steady().time_since_epoch()).count();
    };
    std::atomic<bool> refused{false};
    std::atomic<int64_t> refusedAt{0};
    m_cs.choose([&](const std::string& action, const rapidjson::Value& payload) {
        if (action != "TransactionEvent" || refused || std::string(payload["eventType"].GetString()) != "Started") {
            return AnswerE::Now;
        }
        refusedAt = steadyMs();
        refused = true;
        return AnswerE::Refused;
    });
    // Presented as the worker takes the refused answer: the first end of a call that came after
    // the central system chose the refusal (an end that came before is an earlier call's), not
    // as it chose it, which may be before the answer even reached the station
    std::atomic<bool> taken{false};
    m_onInputTaken = [&](const kesl::Ocpp201Service::InputWait& wait) {
        if (!refused || !wait.callEnd || steadyMs() - wait.waited.count() < refusedAt.load()) return;
        if (!taken.exchange(true)) present();
    };
    m_from = m_cs.received().size();
    ASSERT_TRUE(startService());
    act(1, SimActionKindE::ConnectVehicle);
    act(1, SimActionKindE::Authorize, "K1");
    act(1, SimActionKindE::StartCharging);
    const auto endedOnce = [&](const std::vector<Received>& received) {
        for (size_t i = m_from; i < received.size(); ++i) {
            if (received[i].action == "TransactionEvent" && parseEvent(received[i].payload).reason == "DeAuthorized") {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(m_cs.waitFor(endedOnce, std::chrono::seconds(20)));
    ASSERT_TRUE(card.joinable());
    card.join();
    act(1, SimActionKindE::StopCharging);
    act(1, SimActionKindE::DisconnectVehicle);
    ASSERT_TRUE(m_cs.waitFor([this](const std::vector<Received>& r) { return allEnded(r, m_from); },
                             std::chrono::seconds(20)));
    m_service.destroy();
    std::vector<TxEvent> started;
    std::map<std::string, TxEvent> ended;
    for (const TxEvent& ev : events()) {
        if (ev.type == "Started") started.push_back(ev);
        if (ev.type == "Ended") ended[ev.id] = ev;
    }
    ASSERT_GE(started.size(), 1u);
    EXPECT_EQ(started.front().token, "K1");
    EXPECT_EQ(ended[started.front().id].reason, "DeAuthorized");
    std::sort(started.begin(), started.end(), [](const TxEvent& a, const TxEvent& b) {
        return a.at != b.at ? a.at < b.at : a.id < b.id;
    });
    for (size_t i = 1; i < started.size(); ++i) {
        const TxEvent& end = ended[started[i - 1].id];
        EXPECT_LE(end.at, started[i].at) << started[i - 1].id << " (" << started[i - 1].token << ", " << end.reason
                                         << ") ended after " << started[i].id << " (" << started[i].token << ") began";
    }
    closeFolder(dir, false);
}

class Ocpp201TimedOutRemoteStart : public Ocpp201RandomSessions {};

// A remote start whose car did not come in time leaves the charge point nothing: a car plugged
// in afterwards is not authorised by it, and draws no energy outside a transaction.
TEST_F(Ocpp201TimedOutRemoteStart, LeavesNoPendingAuthorisationForTheNextCar) {
    const std::filesystem::path dir = folder("ocpp201-timed-out");
    ASSERT_TRUE(openFolder(dir));
    struct Done {
        kesl::Ocpp201Service& service;
        ~Done() { service.destroy(); }
    } done{m_service};
    ASSERT_TRUE(startService());
    // The statuses of EVSE 1 the central system got since `from`
    const auto statuses = [](const std::vector<Received>& received, size_t from) {
        std::vector<std::string> out;
        for (size_t i = from; i < received.size(); ++i) {
            if (received[i].action != "StatusNotification") continue;
            rapidjson::Document p;
            p.Parse(received[i].payload.c_str());
            if (p.IsObject() && p.HasMember("evseId") && p["evseId"].IsInt() && p["evseId"].GetInt() == 1 &&
                p.HasMember("connectorStatus") && p["connectorStatus"].IsString()) {
                out.push_back(p["connectorStatus"].GetString());
            }
        }
        return out;
    };
    const size_t from = m_cs.received().size();
    ASSERT_EQ(csStatus("RequestStartTransaction",
                       R"({"idToken":{"idToken":"R1","type":"Central"},"remoteStartId":1,"evseId":1})"),
              "Accepted");
    // Reserved for the remote start, then free again once its wait for the car is over
    ASSERT_TRUE(m_cs.waitFor([&](const std::vector<Received>& r) { return !statuses(r, from).empty(); },
                             std::chrono::seconds(20)));
    EXPECT_TRUE(status(point(1)).auth_pending.value());
    m_clock.advance(std::chrono::seconds(31));
    m_service.clockMoved();
    ASSERT_TRUE(m_cs.waitFor(
        [&](const std::vector<Received>& r) {
            const std::vector<std::string> seen = statuses(r, from);
            return seen.size() >= 2 && seen.back() == "Available";
        },
        std::chrono::seconds(20)));
    EXPECT_FALSE(status(point(1)).auth_pending.value());
    act(1, SimActionKindE::ConnectVehicle);
    act(1, SimActionKindE::StartCharging);
    EXPECT_FALSE(status(point(1)).authorized.value());
    EXPECT_FALSE(status(point(1)).charging.value());
    act(1, SimActionKindE::StopCharging);
    act(1, SimActionKindE::DisconnectVehicle);
    m_service.destroy();
    closeFolder(dir, false);
}

}  // namespace
