// Random sessions of the OCPP 1.6 service in this process: the service's own worker with the
// stack, the charge-point manager, simulated charge points on three connectors and a real SQLite
// database, against a central system in the process that answers each call at once, late (a little
// or well within the call timeout, or beyond it), once the station sent it again, twice, never, on
// a link it then closes, with an error, refusing a start (Invalid, Blocked) or a card (K3 is
// unknown to it), or a start's sends only past the station's giving up on it, or never. The stack
// keeps real time (short call timeout, retry interval, late-answer wait and late-result keep; some
// reservations expire within seconds); the service's own clock (authorisation time-out, reset
// delay) is real time plus what the waits add.
// A kill drops the service with everything it holds in memory, closing nothing, and starts it
// again from what it left on disk; a soft reset ends the process as the service asks and starts
// it again likewise.
// A step waits until the worker carried out what it gave (then the charging charge points draw a
// step's energy); a step marked "at once" is followed by the next one straight away. A kill marked
// "unwaited" falls at once after the step before, which may still wait for the worker: the
// restarted service learns that step from its charge point. Steps marked "slow answers" have the
// transaction messages the central system would answer at once answered well within the timeout.
// Each seeded sequence is judged afterwards by what the central system was told and what the
// charging reports hold.
//
// A failing sequence prints its seed and steps; OCPP16_RANDOM_SEED=<n> runs that one alone,
// OCPP16_RANDOM_SEEDS=<n> that many seeds, OCPP16_RANDOM_ALL=1 on past a failure (the seeds named run in
// the first shard, --gtest_filter='*/0').

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db_test_support.h"
#include "kesl/ocpp16/ocpp16_service.h"
#include "ocpp_cs_double.h"
#include "ocpp_session_judge.h"
#include "protocol_station_support.h"
#include "random_sessions_harness.h"

namespace {

using cstest::Answer;
using cstest::AnswerE;
using cstest::CsDouble;
using cstest::Received;
using kesl::cp::simulator::SimActionKindE;
using namespace randomsessions;
using sessionjudge::reportReason;
using sessionjudge::wh;
using stationtest::AuthorizedByE;

constexpr int kSteps = 30;
constexpr auto kCallTimeout = std::chrono::milliseconds(1000);
// The longest an input may wait for the worker while a call of the station is out
constexpr auto kLongestWait = std::chrono::milliseconds(1000);
// A queued message is sent at most kAttempts + 1 times in a run of the stack
constexpr int kAttempts = 3;
constexpr auto kTooLateBy = std::chrono::milliseconds(1400);
// Late by 60 % of the call timeout: later steps come meanwhile, and a start queued behind a slow
// answer is answered after its caller stopped waiting
constexpr auto kSlowBy = std::chrono::milliseconds(600);
// An answer held for the call's resend (which comes a call timeout and a retry interval after it)
// goes out at the latest so long after the call
constexpr auto kResentBy = std::chrono::milliseconds(4000);
// The card the central system does not know
const std::string kUnknownCard = "K3";
// The stack's waits, short enough to pass within a sequence: a StartTransaction whose sends all
// went unanswered waits kLateAnswerWait for a late answer, the link keeps a call that gave up
// kLateResultKeep for it, the reservations are checked every kReservationCheck
constexpr auto kLateAnswerWait = std::chrono::milliseconds(2000);
constexpr auto kLateResultKeep = std::chrono::milliseconds(15000);
constexpr auto kReservationCheck = std::chrono::milliseconds(1000);
// Of the StartTransaction requests, the share (per mille) whose sends the central system answers
// late: half of them each kStalledBy after it (past the station's giving up: its sends and the
// late-answer wait take about 9 s), half never
constexpr int kStalledPerMille = 30;
constexpr auto kStalledBy = std::chrono::milliseconds(11000);

// The service's clock: the steady clock and what the test added.
class ShiftedClock {
public:
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(m_ms.load());
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ms += by.count();
        m_shifts.push_back({std::chrono::steady_clock::now(), m_ms.load()});
    }
    // The real instant at which this clock read `at`: the clock steps forward, so a span of it
    // may hold seconds that never passed
    std::chrono::steady_clock::time_point realOf(std::chrono::steady_clock::time_point at) const {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_shifts.rbegin(); it != m_shifts.rend(); ++it) {
            const auto real = at - std::chrono::milliseconds(it->ms);
            if (real >= it->from) return real;
        }
        return at;
    }

private:
    struct Shift {
        std::chrono::steady_clock::time_point from;
        int64_t ms;
    };
    std::atomic<int64_t> m_ms{0};
    mutable std::mutex m_lock;
    std::vector<Shift> m_shifts;
};

enum class Kind { Plug, Unplug, Authorise, Deauthorise, Charge, StopCharging, Inoperative, Operative, Reserve, Cancel,
                  RemoteStart, RemoteStop, Unlock, Reset, Wait, Kill, KillGone };

struct Step {
    Kind kind;
    int connector = 0;  // 0: the station (ChangeAvailability)
    std::string token{};
    int seconds = 1;  // Wait: the service's clock moves on so much; Reserve: it expires in so many (real time)
    // The next step follows at once, before the worker took this one (no energy meanwhile)
    bool burst = false;
    // Kill: without waiting for the worker to take what the step before gave
    bool unwaited = false;
    // While it runs, the central system answers the transaction messages it would answer at once
    // slowly
    bool slow = false;
};

std::string textOf(const Step& s) {
    static const std::map<Kind, const char*> names = {
        {Kind::Plug, "plug"},
        {Kind::Unplug, "unplug"},
        {Kind::Authorise, "authorise"},
        {Kind::Deauthorise, "deauthorise"},
        {Kind::Charge, "charge"},
        {Kind::StopCharging, "stop-charging"},
        {Kind::Inoperative, "inoperative"},
        {Kind::Operative, "operative"},
        {Kind::Reserve, "reserve"},
        {Kind::Cancel, "cancel-reservation"},
        {Kind::RemoteStart, "remote-start"},
        {Kind::RemoteStop, "remote-stop"},
        {Kind::Unlock, "unlock"},
        {Kind::Reset, "reset-soft"},
        {Kind::Wait, "wait"},
        {Kind::Kill, "kill"},
        {Kind::KillGone, "kill-sessions-gone"},
    };
    std::string out = names.at(s.kind);
    const std::string burst = std::string(s.burst ? " (at once)" : "") + (s.slow ? " (slow answers)" : "");
    if (s.kind == Kind::Wait) return out + " " + std::to_string(s.seconds) + "s" + burst;
    if (s.kind == Kind::Reserve) {
        return out + " " + std::to_string(s.connector) + " " + s.token + " for " + std::to_string(s.seconds) + "s" + burst;
    }
    if (s.kind == Kind::Kill || s.kind == Kind::KillGone || s.kind == Kind::Reset) {
        return out + (s.unwaited ? " unwaited" : "") + burst;
    }
    out += " " + std::to_string(s.connector);
    if (!s.token.empty()) out += " " + s.token;
    return out + burst;
}

// Weighted by what each connector is likely doing, so that sessions get to charge.
std::vector<Step> generate(unsigned seed) {
    using Choices = std::vector<std::pair<int, Step>>;
    return generateSteps<Step, Kind>(
        seed, kSteps,
        [](Choices& choices, int c, const Given<Kind>& given, const auto& pick) {
            choices.push_back({1, Step{Kind::Reserve, c, pick(2) == 0 ? "K1" : "K2", 3600}});
            choices.push_back({1, Step{Kind::Cancel, c}});
            choices.push_back({2, Step{Kind::RemoteStart, c, pick(2) == 0 ? "R1" : "R2"}});
            choices.push_back({given.charging[c] || given.card[c] ? 2 : 1, Step{Kind::RemoteStop, c}});
            choices.push_back({1, Step{Kind::Unlock, c}});
        },
        [](Choices& choices, const auto& pick) {
            choices.push_back({1, Step{Kind::Inoperative, 0}});
            choices.push_back({1, Step{Kind::Operative, 0}});
            choices.push_back({3, Step{Kind::Wait, 0, "", 1 + pick(90)}});
            choices.push_back({1, Step{Kind::Reset}});
            choices.push_back({2, Step{Kind::Kill}});
            choices.push_back({1, Step{Kind::KillGone}});
        },
        [](Step& s, Given<Kind>& given, const auto& pick) {
            s.burst = pick(3) == 0;
            given.take(s.kind, s.connector);
            // An unlock ends its connector's session, a reset every one
            if (s.kind == Kind::Unlock || s.kind == Kind::Reset) given.endSession(s.connector);
        });
}

// Half the kills fall without waiting for the worker; the step before one is followed at once
void chooseUnwaitedKills(unsigned seed, std::vector<Step>& steps) {
    std::mt19937 random = sideStream(seed, 2);
    for (size_t k = 1; k < steps.size(); ++k) {
        if (steps[k].kind != Kind::Kill && steps[k].kind != Kind::KillGone) continue;
        steps[k].unwaited = random() % 2 == 0;
        if (steps[k].unwaited) steps[k - 1].burst = true;
    }
}

// One reservation in kShortReservationEvery expires within seconds, while the sequence runs
constexpr unsigned kShortReservationEvery = 4;
void chooseShortReservations(unsigned seed, std::vector<Step>& steps) {
    std::mt19937 random = sideStream(seed, 5);
    for (Step& s : steps) {
        if (s.kind == Kind::Reserve && random() % kShortReservationEvery == 0) s.seconds = 2 + static_cast<int>(random() % 5);
    }
}

// In one seed of kCardRunEvery, a card the central system knows is followed at once by the two
// others on its connector, with slow answers meanwhile: each start may then be answered after the
// next card came
constexpr unsigned kCardRunEvery = 4;
void chooseCardRun(unsigned seed, std::vector<Step>& steps) {
    std::mt19937 random = sideStream(seed, 3);
    if (random() % kCardRunEvery != 0) return;
    std::vector<size_t> cards;
    for (size_t k = 0; k < steps.size(); ++k) {
        if (steps[k].kind == Kind::Authorise && steps[k].token != kUnknownCard) cards.push_back(k);
    }
    if (cards.empty()) return;
    const size_t k = cards[random() % cards.size()];
    std::vector<std::string> others;
    for (const char* card : {"K1", "K2", "auto"}) {
        if (steps[k].token != card) others.push_back(card);
    }
    if (random() % 2 == 0) std::swap(others[0], others[1]);
    Step first = steps[k];
    Step second{Kind::Authorise, first.connector, others[0]};
    Step third{Kind::Authorise, first.connector, others[1]};
    third.burst = first.burst;
    first.burst = second.burst = true;
    first.slow = second.slow = third.slow = true;
    steps[k] = first;
    steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(k) + 1, {second, third});
}

// The energy register (Wh) of MeterValues' values; NaN without one.
double registerOf(const rapidjson::Value& payload) {
    double out = NAN;
    const rapidjson::Value& values = member(payload, "meterValue");
    if (!values.IsArray()) return out;
    for (const auto& value : values.GetArray()) {
        const rapidjson::Value& samples = member(value, "sampledValue");
        if (!samples.IsArray()) continue;
        for (const auto& sample : samples.GetArray()) {
            const std::string measurand = str(sample, "measurand");
            if (!measurand.empty() && measurand != "Energy.Active.Import.Register") continue;
            const std::string text = str(sample, "value");
            if (!text.empty()) out = std::strtod(text.c_str(), nullptr);
        }
    }
    return out;
}

// A transaction as the central system knows it: its StartTransaction (resent the same after a
// restart or a lost answer) and what came of it.
struct Tx {
    std::string key;
    size_t first = 0;  // the index of its first StartTransaction among the frames
    int connector = 0;
    std::string idTag;
    double meterStart = NAN;
    struct Answer {
        int id;
        std::string status;
        AnswerE how;
        bool sent;
        size_t frame;  // the index of its StartTransaction among the frames
        size_t sentOrder;  // the order it went out in among the central system's answers
        bool delivered;    // it surely reached the station
        size_t link;       // the link it went out on
    };
    std::vector<Answer> answers;
    std::map<size_t, int> sends;  // its StartTransaction frames, by link
    bool rejected() const {
        for (const Answer& a : answers) {
            if (a.sent && a.status != "Accepted") return true;
        }
        return false;
    }
    // The ids the station may have taken
    std::set<int> ids() const {
        std::set<int> out;
        for (const Answer& a : answers) {
            if (a.sent) out.insert(a.id);
        }
        return out;
    }
    // The last answer reached the station in time and no resend followed it
    bool answeredInTime() const {
        return !answers.empty() && answers.back().sent &&
               (answers.back().how == AnswerE::Now || answers.back().how == AnswerE::Late ||
                answers.back().how == AnswerE::Slow || answers.back().how == AnswerE::Twice);
    }
};

struct Stop {
    size_t index;
    int id;
    double meterStop;
    std::string timestamp;
    std::string reason;
    // An id the station was handed beyond its transaction's, stopped at once (reason Other, no idTag)
    bool extra;
};

class Ocpp16RandomSessions : public randomsessions::Station<kesl::Ocpp16Service, ShiftedClock> {
protected:
    Ocpp16RandomSessions() : Station({"ocpp1.6", kTooLateBy, kSlowBy, kResentBy, kStalledBy}) {}

    nlohmann::json ocppObject() const {
        nlohmann::json out = ocppSettings("1.6", kCallTimeout);
        out["transaction_message_attempts"] = kAttempts;
        out["transaction_message_retry_interval"] = 1;
        return out;
    }

    // Starts the service and waits for its registration and its connectors' first statuses.
    bool startService() override {
        // No link is closed on the station while it registers: its connectors' statuses, which it
        // sends once, are waited for
        const Starting starting(m_starting);
        const size_t from = m_cs.received().size();
        m_service.setClock([this] { return m_clock.now(); });
        // The inputs of the charge points and the central system's commands, on the real clock:
        // the steps that move the stack's clock on do not count
        m_service.setInputTaken([this](const kesl::Ocpp16Service::InputWait& wait) {
            if (wait.callEnd || wait.waited <= kLongestWait) return;
            const auto steadyNow = std::chrono::steady_clock::now();
            const auto systemNow = std::chrono::system_clock::now();
            const auto waited = steadyNow - m_clock.realOf(m_clock.now() - wait.waited);
            if (waited <= kLongestWait) return;
            std::lock_guard<std::mutex> lock(m_waitsLock);
            m_longWaits.push_back({wait.connector, std::chrono::duration_cast<std::chrono::milliseconds>(waited),
                                   systemNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(waited),
                                   systemNow, m_stepNow.load()});
        });
        ocpp::chargepoint::ChargePointWaits waits;
        waits.late_answer_wait = kLateAnswerWait;
        waits.late_result_keep = kLateResultKeep;
        waits.reservation_check_period = kReservationCheck;
        m_service.setStackWaits(waits);
        m_service.init(ocppObject());
        if (!m_service.start()) return false;
        return m_cs.waitFor(
            [&](const std::vector<Received>& r) {
                bool boot = false;
                std::set<int> told;
                for (size_t i = from; i < r.size(); ++i) {
                    boot = boot || r[i].action == "BootNotification";
                    if (!boot || r[i].action != "StatusNotification") continue;
                    rapidjson::Document p;
                    p.Parse(r[i].payload.c_str());
                    told.insert(num(p, "connectorId"));
                }
                for (int c = 1; c <= kPoints; ++c) {
                    if (told.count(c) == 0) return false;
                }
                return true;
            },
            std::chrono::seconds(30));
    }

    // Drops the service with its memory (the link cut first, so nothing goes out) and starts it
    // again from its files; `gone`: the charge points' sessions ended meanwhile. `killed`: as a
    // killed process, closing nothing; else as a process that stops. `waited`: at an instant the
    // worker has taken every input (the charge points, which outlive the service here, have done
    // nothing it did not take); else at once, whatever the worker still holds.
    std::string restart(bool gone, bool killed = true, bool waited = true) {
        if (waited) waitForWorker();
        m_restartLink = m_cs.link();
        m_cs.refuse(true);
        if (killed) {
            m_service.kill();
        } else {
            m_service.destroy();
        }
        if (gone) endCharges(false);
        return reopen();
    }

    void step(size_t k, const Step& s, std::vector<std::string>& log);
    void settle();
    std::vector<Tx> transactions(const std::vector<Received>& r, std::vector<Stop>& stops) const;
    // Whether an answer sent with frame `frame` of the central system's, which the station did
    // not surely read, may have gone with a kill: one in its frame's step or the next, or later
    // after steps that each followed the one before at once. A kill waits for the worker at
    // most, not for the stack to read what the link brought.
    bool mayGoWithAKill(size_t frame) const {
        const size_t k = randomsessions::stepAt(m_before, frame);
        bool atOnce = true;
        for (size_t j = k; j < m_steps.size() && (atOnce || j == k + 1); ++j) {
            if (m_steps[j].kind == Kind::Kill || m_steps[j].kind == Kind::KillGone) return true;
            atOnce = atOnce && m_steps[j].burst;
        }
        return false;
    }
    // The ids that surely reached the station on a link after the last restart: each must end
    std::set<int> owedIds(const std::vector<Tx>& txs) const {
        std::set<int> out;
        for (const Tx& tx : txs) {
            for (const Tx::Answer& a : tx.answers) {
                if (a.delivered && a.link > m_restartLink) out.insert(a.id);
            }
        }
        return out;
    }
    std::vector<std::string> judge();
    std::string runSeed(unsigned seed);

    // The current sequence: where the central system's frames stood at each step's start and end
    std::vector<Step> m_steps;
    std::vector<size_t> m_before, m_after;
    std::vector<std::string> m_answers;  // each step's answer ("" for an input of the charge point)
    std::vector<int> m_stopIds;          // RemoteStop: the id asked for
    std::vector<std::vector<bool>> m_cars;  // each step: the cars plugged before it, by connector
    std::vector<std::time_t> m_seconds;       // each step: the second (the stack's clock) it began in
    std::map<int, int> m_reservationIds;  // connector: its last reservation's id
    std::map<size_t, std::time_t> m_expiries;  // reserve step: when its reservation expires
    std::map<size_t, int> m_stepReservations;   // reserve step: its reservation's id
    std::map<size_t, std::map<int, double>> m_killRegisters;  // kill step: each connector's register then
    std::atomic<bool> m_slow{false};  // the step running answers slowly
    size_t m_restartLink = 0;  // the central system's link the last restart ended
    // The inputs that waited for the worker longer than kLongestWait, and the step under way
    struct LongWait {
        unsigned int connector;
        std::chrono::milliseconds waited;
        std::chrono::system_clock::time_point from, to;
        size_t step;
    };
    std::mutex m_waitsLock;
    std::vector<LongWait> m_longWaits;
    std::atomic<size_t> m_stepNow{0};
    int m_nextReservation = 1;
};

void Ocpp16RandomSessions::step(size_t k, const Step& s, std::vector<std::string>& log) {
    const int c = s.connector;
    std::string answer;
    std::string note;
    std::vector<bool> cars(kPoints + 1, false);
    for (int x = 1; x <= kPoints; ++x) cars[static_cast<size_t>(x)] = status(point(x)).vehicle_state.value() != kesl::cp::common::VehicleStateE::not_connected;
    m_cars.push_back(cars);
    m_stepNow = k;
    m_before.push_back(m_cs.received().size());
    m_seconds.push_back(std::time(nullptr));
    m_slow = s.slow;
    int stopId = 0;
    switch (s.kind) {
        case Kind::Plug: act(c, SimActionKindE::ConnectVehicle); break;
        case Kind::Unplug: act(c, SimActionKindE::DisconnectVehicle); break;
        case Kind::Authorise:
            if (s.token == "auto") {
                act(c, SimActionKindE::Authorize, "auto", AuthorizedByE::auto_);
                break;
            }
            // A card is shown to the central system first, as the reader does
            switch (m_service.authorizeIdTag(zyl::String(s.token.c_str()))) {
                case 0:
                    answer = "card accepted";
                    act(c, SimActionKindE::Authorize, s.token);
                    break;
                case 1: answer = "card refused"; break;
                default: answer = "card not checked"; break;
            }
            break;
        case Kind::Deauthorise: act(c, SimActionKindE::Deauthorize); break;
        case Kind::Charge: act(c, SimActionKindE::StartCharging); break;
        case Kind::StopCharging: act(c, SimActionKindE::StopCharging); break;
        case Kind::Inoperative:
        case Kind::Operative:
            answer = csStatus("ChangeAvailability", R"({"connectorId":)" + std::to_string(c) + R"(,"type":")" +
                                                        (s.kind == Kind::Inoperative ? "Inoperative" : "Operative") + R"("})");
            break;
        case Kind::Reserve: {
            const int id = m_nextReservation++;
            answer = csStatus("ReserveNow", R"({"connectorId":)" + std::to_string(c) + R"(,"expiryDate":")" +
                                                sessionjudge::isoIn(s.seconds) + R"(","idTag":")" + s.token +
                                                R"(","reservationId":)" + std::to_string(id) + "}");
            if (answer == "Accepted") m_reservationIds[c] = id;
            m_stepReservations[k] = id;
            m_expiries[k] = std::time(nullptr) + s.seconds;
            break;
        }
        case Kind::Cancel: {
            const auto it = m_reservationIds.find(c);
            const int id = it == m_reservationIds.end() ? 999999 : it->second;
            answer = csStatus("CancelReservation", R"({"reservationId":)" + std::to_string(id) + "}");
            note = "reservation " + std::to_string(id);
            break;
        }
        case Kind::RemoteStart:
            answer = csStatus("RemoteStartTransaction",
                              R"({"connectorId":)" + std::to_string(c) + R"(,"idTag":")" + s.token + R"("})");
            break;
        case Kind::RemoteStop: {
            // The connector's latest transaction the central system handed an id to
            std::vector<Stop> stops;
            stopId = 999999;
            for (const Tx& tx : transactions(m_cs.received(), stops)) {
                if (tx.connector == c && !tx.answers.empty()) stopId = tx.answers.back().id;
            }
            answer = csStatus("RemoteStopTransaction", R"({"transactionId":)" + std::to_string(stopId) + "}");
            note = "transaction " + std::to_string(stopId);
            break;
        }
        case Kind::Unlock:
            answer = csStatus("UnlockConnector", R"({"connectorId":)" + std::to_string(c) + "}");
            break;
        case Kind::Reset: {
            const int stops = stationtest::processStops();
            answer = csStatus("Reset", R"({"type":"Soft"})");
            if (answer != "Accepted") break;
            // The reset falls due on the service's clock once the worker took it; the process ends
            // as it asks, and starts again
            waitForWorker();
            m_clock.advance(std::chrono::seconds(3));
            m_service.clockMoved();
            const bool asked = stationtest::waitProcessStops(stops, std::chrono::seconds(20));
            m_service.destroy();
            note = (asked ? "process stop asked, " : "NO PROCESS STOP, ") + restart(false);
            break;
        }
        case Kind::Wait: {
            m_clock.advance(std::chrono::seconds(s.seconds));
            // Until the worker took a turn at the new time (at once: the next step comes first)
            const uint64_t wake = m_service.clockMoved();
            if (!s.burst) m_service.waitTurnTaken(wake, std::chrono::seconds(10));
            break;
        }
        case Kind::Kill:
        case Kind::KillGone:
            for (int x = 1; x <= kPoints; ++x) m_killRegisters[k][x] = energyOf(x);
            note = restart(s.kind == Kind::KillGone, true, !s.unwaited);
            break;
    }
    m_after.push_back(m_cs.received().size());
    m_answers.push_back(answer);
    m_stopIds.push_back(stopId);
    m_steps.push_back(s);
    log.push_back(std::to_string(k) + " " + textOf(s) + (answer.empty() ? "" : " -> " + answer) +
                  (note.empty() ? "" : " (" + note + ")"));
    if (s.burst) return;
    // A person's next input comes once the worker carried this one out: a worker held up by an
    // unanswered call leaves the charge points unsupervised meanwhile (not what is judged here)
    waitForWorker();
    // A charging charge point's register grows
    stationtest::chargeStep(kStepWh);
}

std::vector<Tx> Ocpp16RandomSessions::transactions(const std::vector<Received>& r, std::vector<Stop>& stops) const {
    std::vector<Tx> out;
    std::map<std::string, size_t> byKey;
    for (size_t i = m_from; i < r.size(); ++i) {
        if (r[i].action != "StartTransaction" && r[i].action != "StopTransaction") continue;
        rapidjson::Document p;
        p.Parse(r[i].payload.c_str());
        if (r[i].action == "StopTransaction") {
            const rapidjson::Value& meter = member(p, "meterStop");
            stops.push_back(Stop{i, num(p, "transactionId", 0), meter.IsNumber() ? meter.GetDouble() : NAN,
                                 str(p, "timestamp"), str(p, "reason"),
                                 str(p, "reason") == "Other" && !p.HasMember("idTag")});
            continue;
        }
        const rapidjson::Value& meter = member(p, "meterStart");
        const std::string key = std::to_string(num(p, "connectorId")) + "|" + str(p, "idTag") + "|" +
                                (meter.IsNumber() ? std::to_string(meter.GetDouble()) : "") + "|" + str(p, "timestamp");
        auto it = byKey.find(key);
        // The same start again is a resend unless its answer (an acceptance or a refusal) reached
        // the station at once (not lost with a kill that fell before the worker was waited for
        // again), or a stop of an id it was given went out before: then it is another transaction
        // begun in the same second (after a restart, say)
        if (it != byKey.end()) {
            const Tx& earlier = out[it->second];
            const std::set<int> given = earlier.ids();
            const bool stopped = std::any_of(stops.begin(), stops.end(), [&](const Stop& s) { return given.count(s.id) > 0; });
            const auto reached = [&](const Tx::Answer& a) {
                const bool now = a.how == AnswerE::Now || a.how == AnswerE::Refused || a.how == AnswerE::Blocked ||
                                 a.how == AnswerE::Twice;
                if (!a.sent || !now) return false;
                return a.delivered || !mayGoWithAKill(a.frame);
            };
            // Nor does a start go out more than kAttempts + 1 times on a link (in a run of the
            // stack): one more is another transaction (one given up, begun in the same second)
            const auto sent = earlier.sends.find(r[i].link);
            const bool exhausted = sent != earlier.sends.end() && sent->second > kAttempts;
            if (stopped || exhausted || (!earlier.answers.empty() && reached(earlier.answers.back()))) {
                byKey.erase(it);
                it = byKey.end();
            }
        }
        if (it == byKey.end()) {
            Tx tx;
            tx.key = key;
            tx.first = i;
            tx.connector = num(p, "connectorId");
            tx.idTag = str(p, "idTag");
            tx.meterStart = meter.IsNumber() ? meter.GetDouble() : NAN;
            it = byKey.emplace(key, out.size()).first;
            out.push_back(tx);
        }
        out[it->second].sends[r[i].link]++;
        for (const Answer& given : r[i].answers) {
            rapidjson::Document a;
            a.Parse(given.payload.c_str());
            if (a.IsObject() && a.HasMember("transactionId")) {
                out[it->second].answers.push_back(Tx::Answer{num(a, "transactionId"), str(member(a, "idTagInfo"), "status"),
                                                             r[i].how, given.sent, i, given.sentOrder, given.delivered,
                                                             r[i].link});
            }
        }
    }
    return out;
}

// Until every transaction the station took an id for ended, its messages were answered and its
// report row holds its id.
void Ocpp16RandomSessions::settle() {
    // The answers held go out and the station's transaction messages leave its queue first: a
    // start it waits for is given up within the late-answer wait (until a frame comes, or that
    // wait passed, again; 40 s at most)
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
         std::chrono::steady_clock::now() < until;) {
        if (m_cs.waitHeldSent(kStalledBy + std::chrono::seconds(5)) && !m_service.transactionRequestsPending()) break;
        const size_t seen = m_cs.received().size();
        m_cs.waitFor([seen](const std::vector<Received>& r) { return r.size() > seen; }, kLateAnswerWait);
    }
    const auto ended = [this](const std::vector<Received>& r) {
        std::vector<Stop> stops;
        const std::vector<Tx> txs = transactions(r, stops);
        std::set<int> ids = owedIds(txs);
        for (const Tx& tx : txs) {
            if (tx.answeredInTime()) ids.insert(tx.answers.back().id);
        }
        for (int id : ids) {
            if (std::none_of(stops.begin(), stops.end(), [&](const Stop& s) { return s.id == id; })) return false;
        }
        return true;
    };
    m_cs.waitFor(ended, std::chrono::seconds(30));
    // What the station had queued before a heartbeat it is asked for now has been sent (once it
    // is connected again after a link the central system closed)
    m_cs.waitConnected(std::chrono::seconds(20));
    const size_t from = m_cs.received().size();
    csStatus("TriggerMessage", R"({"requestedMessage":"Heartbeat"})");
    m_cs.waitFor(
        [&](const std::vector<Received>& r) {
            for (size_t i = from; i < r.size(); ++i) {
                if (r[i].action == "Heartbeat") return true;
            }
            return false;
        },
        std::chrono::seconds(20));
    m_cs.waitFor(ended, std::chrono::seconds(5));
    // The report rows take their ids and stop reasons after the answers: no row is still open and
    // each transaction stopped names one (a row of a charge without a transaction names none, nor
    // an extra id stopped at once while its transaction ended under another).
    // They are the worker's writes, but no event tells that the last of them is done (the stack's
    // thread hands the late answers on, and a replayed start's id is seen only by looking): the
    // database is read again after each turn of the worker, woken for it, 10 s at most
    const std::filesystem::path db = std::filesystem::current_path() / "database";
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
        std::vector<Stop> stopped;
        const std::vector<Tx> txs = transactions(m_cs.received(), stopped);
        std::set<int> own;
        for (const Stop& s : stopped) {
            if (!s.extra) own.insert(s.id);
        }
        std::set<int> unnamed;
        for (const Tx& tx : txs) {
            const std::set<int> given = tx.ids();
            if (std::none_of(given.begin(), given.end(), [&](int id) { return own.count(id) > 0; })) continue;
            for (int id : given) {
                if (own.count(id) == 0) unnamed.insert(id);
            }
        }
        std::string ids;
        for (const Stop& s : stopped) {
            if (unnamed.count(s.id) == 0) ids += std::string(ids.empty() ? "" : ",") + "('" + std::to_string(s.id) + "')";
        }
        const std::string pending = dbtest::sqliteTool(
            db, "SELECT (SELECT COUNT(*) FROM charging_reports WHERE stop_reason = 'unknown')" +
                    (ids.empty() ? std::string()
                                 : " + (SELECT COUNT(*) FROM (VALUES " + ids +
                                       ") WHERE column1 NOT IN (SELECT transaction_id FROM charging_reports))") +
                    ";");
        if (pending == "0" || std::chrono::steady_clock::now() >= until) break;
        if (!m_service.waitTurnTaken(m_service.clockMoved(), std::chrono::seconds(10))) break;
        waitForWorker();
    }
}

std::vector<std::string> Ocpp16RandomSessions::judge() {
    std::vector<std::string> broken;
    const std::vector<Received> r = m_cs.received();
    std::vector<Stop> stops;
    const std::vector<Tx> txs = transactions(r, stops);
    std::set<int> given;
    for (size_t i = m_from; i < r.size(); ++i) {
        for (const Answer& answer : r[i].answers) {
            rapidjson::Document a;
            a.Parse(answer.payload.c_str());
            if (r[i].action == "StartTransaction" && a.IsObject()) given.insert(num(a, "transactionId"));
        }
    }
    // The step during or before which frame i came
    const auto stepOf = [&](size_t i) { return randomsessions::stepAt(m_before, i); };
    const std::string on = " on connector ";

    // I1: every id a frame names was given; each id ends once (a resent stop counts once); each
    // transaction the station took an id for ends
    std::map<int, std::set<std::string>> ends;
    std::map<int, std::vector<double>> registers;  // by id, in frame order (I10)
    for (const Stop& s : stops) {
        if (given.count(s.id) == 0) {
            broken.push_back("I1: a StopTransaction names transaction " + std::to_string(s.id) + ", never given");
            continue;
        }
        ends[s.id].insert(s.timestamp + "|" + std::to_string(s.meterStop) + "|" + s.reason);
    }
    for (size_t i = m_from; i < r.size(); ++i) {
        if (r[i].action != "MeterValues") continue;
        rapidjson::Document p;
        p.Parse(r[i].payload.c_str());
        if (!p.IsObject() || !p.HasMember("transactionId")) continue;
        const int id = num(p, "transactionId", 0);
        if (given.count(id) == 0) {
            broken.push_back("I1: a MeterValues names transaction " + std::to_string(id) + ", never given");
            continue;
        }
        const double reading = registerOf(p);
        if (!std::isnan(reading)) registers[id].push_back(reading);
    }
    for (const auto& [id, distinct] : ends) {
        if (distinct.size() > 1) {
            broken.push_back("I1: transaction " + std::to_string(id) + " ended " + std::to_string(distinct.size()) + " times");
        }
    }
    const auto named = [&](int id) {
        return ends.count(id) > 0 || registers.count(id) > 0;
    };
    // The id a transaction ended under (0: none): of the answers that reached the station and
    // ended, the first to go out that the station did not stop at once as an extra id (an answer
    // to a send it no longer waited for, or one after the answer it took). One lost with a kill
    // ends nothing
    std::set<int> extras;
    for (const Stop& s : stops) {
        if (s.extra) extras.insert(s.id);
    }
    const auto endedId = [&](const Tx& tx) {
        const Tx::Answer* first = nullptr;
        for (bool extra : {false, true}) {
            for (const Tx::Answer& a : tx.answers) {
                if (!a.sent || ends.count(a.id) == 0 || (extras.count(a.id) > 0) != extra) continue;
                if (first == nullptr || a.sentOrder < first->sentOrder) first = &a;
            }
            if (first != nullptr) break;
        }
        return first == nullptr ? 0 : first->id;
    };
    // An answer the station did not surely read that may have gone with a kill: its id can reach
    // the station only by a frame that names it
    const auto lostInKill = [&](const Tx::Answer& a) { return !a.delivered && mayGoWithAKill(a.frame); };
    for (const Tx& tx : txs) {
        bool taken = tx.answeredInTime() && !lostInKill(tx.answers.back());
        for (int id : tx.ids()) taken = taken || named(id);
        if (taken && endedId(tx) == 0) {
            broken.push_back(std::string(tx.rejected() ? "I7" : "I1") + ": the transaction of " + tx.idTag + on +
                             std::to_string(tx.connector) + " (ids " + std::to_string(tx.ids().size()) + ", last " +
                             (tx.answers.empty() ? std::string("none") : std::to_string(tx.answers.back().id)) +
                             ") never ended");
        }
    }
    for (int id : owedIds(txs)) {
        if (ends.count(id) == 0) {
            broken.push_back("I1: transaction " + std::to_string(id) + ", handed out to the station, never ended");
        }
    }

    // I3 / I7: one agreeing report row per transaction that ended, none for anything else
    const std::string text = dbtest::sqliteTool(
        std::filesystem::current_path() / "database",
        "SELECT id, transaction_id, token, stop_reason, stop_energy - start_energy, connector_id FROM charging_reports;");
    struct Row {
        std::string id, transaction, token, reason;
        double energy;
        int connector;
    };
    std::vector<Row> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string v; std::getline(fields, v, '|');) f.push_back(v);
        while (f.size() < 6) f.emplace_back();
        rows.push_back(Row{f[0], f[1], f[2], f[3], std::strtod(f[4].c_str(), nullptr), std::atoi(f[5].c_str())});
    }
    std::set<std::string> claimed;
    for (const Tx& tx : txs) {
        const int id = endedId(tx);
        if (id == 0) continue;
        const char* label = tx.rejected() ? "I7" : "I3";
        std::vector<const Row*> mine;
        for (const Row& row : rows) {
            if (row.transaction == std::to_string(id)) mine.push_back(&row);
        }
        if (mine.size() != 1) {
            broken.push_back(std::string(label) + ": transaction " + std::to_string(id) + on + std::to_string(tx.connector) +
                             " has " + std::to_string(mine.size()) + " report rows");
            continue;
        }
        claimed.insert(mine[0]->id);
        const Row& row = *mine[0];
        Stop end{};
        for (const Stop& s : stops) {
            if (s.id == id) end = s;
        }
        if (row.token != tx.idTag) {
            broken.push_back(std::string(label) + ": transaction " + std::to_string(id) + " started for " + tx.idTag +
                             ", its report names " + row.token);
        }
        if (row.reason != reportReason(end.reason)) {
            broken.push_back(std::string(label) + ": transaction " + std::to_string(id) + " ended " + end.reason +
                             ", its report says " + row.reason);
        }
        const double told = end.meterStop - tx.meterStart;
        if (!std::isnan(told) && std::fabs(row.energy - told) > kToleranceWh + kStepWh) {
            broken.push_back(std::string(label) + ": transaction " + std::to_string(id) + " billed " + wh(told) +
                             " Wh, its report holds " + wh(row.energy) + " Wh");
        }
    }
    // Whether a connector was Inoperative before step `until` (left so: all steps): a change to
    // it (Accepted or Scheduled) that no change to Operative followed
    const auto inoperativeBefore = [&](int c, size_t until) {
        bool inoperative = false;
        for (size_t k = 0; k < until && k < m_steps.size(); ++k) {
            const Step& s = m_steps[k];
            if (s.connector != c && s.connector != 0) continue;
            if (m_answers[k] != "Accepted" && m_answers[k] != "Scheduled") continue;
            if (s.kind == Kind::Inoperative) inoperative = true;
            if (s.kind == Kind::Operative) inoperative = false;
        }
        return inoperative;
    };
    const auto leftInoperative = [&](int c) { return inoperativeBefore(c, m_steps.size()); };
    // Whether the row's card was shown on its connector while the connector was Inoperative
    const auto shownInoperative = [&](const Row& row) {
        for (size_t k = 0; k < m_steps.size(); ++k) {
            const Step& s = m_steps[k];
            if (s.kind == Kind::Authorise && s.connector == row.connector && s.token == row.token &&
                (m_answers[k] == "card accepted" || s.token == "auto") && inoperativeBefore(row.connector, k)) {
                return true;
            }
        }
        return false;
    };
    const auto lastRow = [&](const Row& row) {
        return std::none_of(rows.begin(), rows.end(), [&](const Row& o) {
            return o.connector == row.connector && std::atol(o.id.c_str()) > std::atol(row.id.c_str());
        });
    };
    // A row without an id is only a transaction's whose start never got an answer to the station
    // (none, or only ones that went with a kill and that no frame names)
    std::map<int, std::vector<std::string>> unanswered;  // connector: idTags
    for (const Tx& tx : txs) {
        const bool reached = std::any_of(tx.answers.begin(), tx.answers.end(), [&](const Tx::Answer& a) {
            return a.sent && (!lostInKill(a) || named(a.id));
        });
        if (!reached) unanswered[tx.connector].push_back(tx.idTag);
    }
    // A charge without a transaction that a rule of the station allows
    const auto allowedCharge = [&](const Row& row) {
        if (!row.transaction.empty()) return false;
        // A card whose transaction runs on another connector charges there locally
        if (std::any_of(txs.begin(), txs.end(),
                        [&](const Tx& tx) { return tx.connector != row.connector && tx.idTag == row.token; })) {
            return true;
        }
        // A charge point that authorised itself and began to charge before the worker took
        // the authorisation and refused it (deauthorised within a step or so)
        if (row.reason == "deauthorized" && row.energy <= 2.0 * kStepWh + kToleranceWh) return true;
        // Or that the charge point ended itself, or its car left, drawing nothing, before the
        // refusal came: the last charge on a connector left Inoperative, or one whose card
        // came while it was
        return (row.reason == "local" || row.reason == "ev_disconnected") && row.energy <= kToleranceWh &&
               ((leftInoperative(row.connector) && lastRow(row)) || shownInoperative(row));
    };
    for (const Row& row : rows) {
        if (claimed.count(row.id)) continue;
        if (row.transaction.empty()) {
            auto& tags = unanswered[row.connector];
            const auto it = std::find(tags.begin(), tags.end(), row.token);
            if (it != tags.end()) {
                tags.erase(it);
                continue;
            }
            if (allowedCharge(row)) continue;
        }
        broken.push_back("I3: report row " + row.id + " (connector " + std::to_string(row.connector) + ", token " +
                         row.token + ", " + wh(row.energy) + " Wh, " + row.reason + ") names " +
                         (row.transaction.empty() ? "no transaction" : "transaction " + row.transaction));
    }

    // I2: from one transaction's end to the next one's start on a connector the register stands
    // still, as the central system was told them (its starts' and stops' meter values), but for
    // what the charges without a transaction that a rule of the station allows drew on it (see I3;
    // their report rows tell not where they fall among the transactions). A start that never got
    // an answer to the station was told without its end: it ends as its own report row holds
    for (int c = 1; c <= kPoints; ++c) {
        double allowed = 0.0;
        for (const Row& row : rows) {
            if (row.connector == c && allowedCharge(row)) allowed += row.energy;
        }
        const double tolerance = kToleranceWh + allowed;
        double last = m_initial[c];
        std::string since = "the sequence's start";
        std::set<std::string> used;  // the report rows of the starts never answered
        for (const Tx& tx : txs) {
            if (tx.connector != c) continue;
            if (!std::isnan(last) && tx.meterStart - last > tolerance) {
                broken.push_back("I2: connector " + std::to_string(c) + " drew " + wh(tx.meterStart - last) + " Wh from " +
                                 since + " to the start of " + tx.idTag + "'s transaction");
            }
            last = NAN;
            const int id = endedId(tx);
            if (tx.ids().empty()) {
                for (const Row& row : rows) {
                    if (row.connector != c || !row.transaction.empty() || row.token != tx.idTag || used.count(row.id)) continue;
                    used.insert(row.id);
                    last = tx.meterStart + row.energy;
                    since = "the end of " + tx.idTag + "'s report without a transaction";
                    break;
                }
            }
            for (const Stop& s : stops) {
                if (s.id != id || id == 0) continue;
                last = s.meterStop;
                // Refused in the answer to its start: the stack stops it as the answer comes, the
                // charge point stops once the worker took the answer. A step of energy this test
                // adds in between is in no transaction (I3 allows it in the refused start's report)
                if (s.reason == "DeAuthorized" && tx.rejected()) last += kStepWh;
                // Ended with the power at its last record: what was drawn since until the kill
                // is in no transaction (nothing tells it). The kill is the last one before its
                // stop: a transaction its charge point took back outlives the kills before
                if (s.reason != "PowerLoss") continue;
                auto kill = m_killRegisters.upper_bound(stepOf(s.index));
                if (kill != m_killRegisters.begin()) last = std::max(last, (--kill)->second[c]);
            }
            if (id != 0) since = "the end of transaction " + std::to_string(id);
        }
        const double end = energyOf(c);
        if (!std::isnan(last) && end - last > tolerance) {
            broken.push_back("I2: connector " + std::to_string(c) + " drew " + wh(end - last) + " Wh after " + since +
                             " (register " + wh(end) + " Wh)");
        }
    }

    // I4: a transaction's card was authorised on its connector before it opened (K3 never is)
    for (const Tx& tx : txs) {
        const size_t k = stepOf(tx.first);
        bool authorised = false;
        for (size_t j = 0; j <= k && j < m_steps.size(); ++j) {
            const Step& s = m_steps[j];
            if (s.connector != tx.connector) continue;
            if (s.kind == Kind::Authorise && (m_answers[j] == "card accepted" || s.token == "auto") &&
                (s.token == tx.idTag || s.token == "auto")) {
                authorised = true;
            }
            if (s.kind == Kind::RemoteStart && m_answers[j] == "Accepted" && s.token == tx.idTag) authorised = true;
        }
        if (!authorised) {
            broken.push_back("I4: the transaction of " + tx.idTag + on + std::to_string(tx.connector) +
                             " (step " + std::to_string(k) + ") was not authorised there before it");
        }
    }

    // A connector's transaction is surely open at step k: its start came before the step, it was
    // not refused, and no input that may end it came between
    const auto mayEnd = [](const Step& s, int c) {
        if (s.kind == Kind::Reserve || s.kind == Kind::Cancel) return false;
        if (const std::optional<bool> anywhere = endsAnywhere(s.kind)) return *anywhere;
        return s.connector == c || s.connector == 0;
    };
    const auto surelyOpen = [&](int c, size_t k) {
        for (const Tx& tx : txs) {
            if (tx.connector != c || tx.first >= m_before[k] || tx.rejected()) continue;
            if (std::any_of(stops.begin(), stops.end(),
                            [&](const Stop& s) { return s.index < m_before[k] && tx.ids().count(s.id); })) {
                continue;
            }
            bool ended = false;
            // Its start may have been made before its frame went out, behind others in the queue:
            // from the first step in or after its timestamp's second
            size_t made = stepOf(tx.first);
            rapidjson::Document start;
            start.Parse(r[tx.first].payload.c_str());
            std::tm at{};
            if (start.IsObject() && start.HasMember("timestamp") && start["timestamp"].IsString() &&
                strptime(start["timestamp"].GetString(), "%Y-%m-%dT%H:%M:%SZ", &at) != nullptr) {
                const std::time_t second = timegm(&at);
                while (made > 0 && m_seconds[made - 1] >= second) --made;
            }
            for (size_t j = made; j < k; ++j) ended = ended || mayEnd(m_steps[j], c);
            // A start sent only after a restart may have been made before it, and ended by it
            size_t card = stepOf(tx.first);
            for (size_t j = 0; j < stepOf(tx.first); ++j) {
                const Step& a = m_steps[j];
                const bool given = a.kind == Kind::Authorise || a.kind == Kind::RemoteStart;
                if (given && a.connector == c && a.token == tx.idTag) card = j;
            }
            for (size_t j = card; j < stepOf(tx.first); ++j) {
                const Kind kind = m_steps[j].kind;
                ended = ended || kind == Kind::Kill || kind == Kind::KillGone || kind == Kind::Reset;
            }
            // The step during which the start came may have ended it as well
            if (!ended && stepOf(tx.first) < k && m_before[stepOf(tx.first)] <= tx.first) return true;
        }
        return false;
    };

    // I5: remote commands answered as of after the queue
    for (size_t k = 0; k < m_steps.size(); ++k) {
        const Step& s = m_steps[k];
        if (s.kind == Kind::RemoteStart && m_answers[k] == "Accepted" && surelyOpen(s.connector, k)) {
            broken.push_back("I5: step " + std::to_string(k) + " (" + textOf(s) +
                             ") accepted on a connector with an open transaction");
        }
        if (s.kind == Kind::RemoteStop && m_answers[k] == "Accepted") {
            const int id = m_stopIds[k];
            const bool ended = std::any_of(stops.begin(), stops.end(),
                                           [&](const Stop& x) { return x.id == id && x.index < m_before[k]; });
            if (given.count(id) == 0 || ended) {
                broken.push_back("I5: step " + std::to_string(k) + " (" + textOf(s) + "): transaction " +
                                 std::to_string(id) + (ended ? " had ended" : " was never given") + ", answered Accepted");
            }
        }
    }

    // I8: from a change to Inoperative until the next one to Operative a connector opens nothing
    // (a Scheduled change lets the transaction that came before it end first), across resets and kills
    for (int c = 1; c <= kPoints; ++c) {
        for (size_t k = 0; k < m_steps.size(); ++k) {
            const Step& s = m_steps[k];
            if (s.kind != Kind::Inoperative || (s.connector != c && s.connector != 0)) continue;
            if (m_answers[k] != "Accepted" && m_answers[k] != "Scheduled") continue;
            if (m_answers[k] == "Accepted" && s.connector == c && surelyOpen(c, k)) {
                broken.push_back("I8: step " + std::to_string(k) + " (" + textOf(s) +
                                 ") accepted on a connector whose transaction is open");
            }
            size_t until = m_steps.size();
            for (size_t j = k + 1; j < m_steps.size() && until == m_steps.size(); ++j) {
                const Step& o = m_steps[j];
                if (o.kind == Kind::Operative && (o.connector == c || o.connector == 0) &&
                    (m_answers[j] == "Accepted" || m_answers[j] == "Scheduled")) {
                    until = j;
                }
            }
            const size_t from = m_after[k];
            const size_t to = until < m_steps.size() ? m_before[until] : r.size();
            bool spared = m_answers[k] != "Scheduled";
            for (const Tx& tx : txs) {
                if (tx.connector != c || tx.first < from || tx.first >= to) continue;
                // Decided before the change: its own card came before it (an automatic
                // authorisation opens a transaction of its own), and (Accepted) an input that ends
                // it too; its frames may come later, behind an unanswered one in the queue
                bool queuedBefore = false;
                bool endedBefore = false;
                for (size_t j = 0; j < k; ++j) {
                    const Step& a = m_steps[j];
                    const bool itsCard = a.kind == Kind::Authorise && a.connector == c &&
                                         m_answers[j] != "card refused" && a.token == tx.idTag;
                    if (itsCard && queuedBefore) {
                        // The card of the session on its connector ends it (its transaction, or
                        // the authorisation that waits for the car), unless an input before it
                        // ended it already: either way the session this card began is over (seed
                        // 939: a tap after a stop of charging the judge took as ending it)
                        endedBefore = true;
                    } else if (itsCard || (a.kind == Kind::RemoteStart && a.connector == c && a.token == tx.idTag)) {
                        queuedBefore = true;
                        endedBefore = false;
                    } else if (queuedBefore && a.kind != Kind::Authorise && a.kind != Kind::RemoteStart && mayEnd(a, c)) {
                        endedBefore = true;
                    }
                }
                if (queuedBefore && endedBefore) continue;
                // Without a car on its connector from the change until it stopped it opened
                // nothing after the change: it was decided before, its frames queued
                bool carSince = false;
                size_t stopped = m_steps.size() - 1;
                bool leftCar = false;
                for (const Stop& st : stops) {
                    if (tx.ids().count(st.id) == 0) continue;
                    stopped = std::min(stopped, stepOf(st.index));
                    leftCar = leftCar || st.reason == "EVDisconnected";
                }
                // Stopped as its car left, with no unplug on its connector since the change: it
                // ended, and so opened, before the change (its frames queued behind late answers)
                bool unpluggedSince = false;
                for (size_t j = k + 1; j <= stopped; ++j) {
                    unpluggedSince = unpluggedSince || (m_steps[j].kind == Kind::Unplug && m_steps[j].connector == c);
                }
                if (leftCar && !unpluggedSince) continue;
                for (size_t j = k; j <= stopped; ++j) {
                    carSince = carSince || m_cars[j][static_cast<size_t>(c)] ||
                               (m_steps[j].kind == Kind::Plug && m_steps[j].connector == c);
                }
                if (!carSince) continue;
                // A Scheduled change lets what was queued before it open (card and car there)
                if (!spared && queuedBefore && m_cars[k][static_cast<size_t>(c)]) continue;
                broken.push_back("I8: the transaction of " + tx.idTag + on + std::to_string(c) + " (step " +
                                 std::to_string(stepOf(tx.first)) + ") opened after step " + std::to_string(k) + " (" +
                                 textOf(s) + " -> " + m_answers[k] + ")");
            }
        }
    }

    // I9: a reservation is accepted on no connector with a session before it, and the first
    // transaction after it on its connector is its card's
    for (size_t k = 0; k < m_steps.size(); ++k) {
        const Step& s = m_steps[k];
        if (s.kind != Kind::Reserve || m_answers[k] != "Accepted") continue;
        const int c = s.connector;
        if (m_cars[k][static_cast<size_t>(c)] || surelyOpen(c, k)) {
            broken.push_back("I9: step " + std::to_string(k) + " (" + textOf(s) + ") accepted on a connector with a " +
                             (surelyOpen(c, k) ? "transaction" : "car"));
        }
        size_t until = r.size();
        for (size_t j = k + 1; j < m_steps.size(); ++j) {
            if (m_steps[j].kind == Kind::Cancel && m_steps[j].connector == c && m_answers[j] == "Accepted") {
                until = std::min(until, m_before[j]);
            }
            if (m_steps[j].kind == Kind::Reserve && m_steps[j].connector == c && m_answers[j] == "Accepted") {
                until = std::min(until, m_before[j]);
            }
        }
        // Or until the step during which it may have expired (the next one began at or after its expiry)
        for (size_t j = k; j < m_steps.size(); ++j) {
            if ((j + 1 < m_steps.size() ? m_seconds[j + 1] : std::time(nullptr)) >= m_expiries[k]) {
                until = std::min(until, m_before[j]);
                break;
            }
        }
        for (const Tx& tx : txs) {
            if (tx.connector != c || tx.first < m_after[k] || tx.first >= until) continue;
            // Its StartTransaction names the reservation: it is the one that used it
            rapidjson::Document start;
            start.Parse(r[tx.first].payload.c_str());
            const bool usesIt = start.IsObject() && start.HasMember("reservationId") && start["reservationId"].IsInt() &&
                                start["reservationId"].GetInt() == m_stepReservations[k];
            // Opened and ended before it, as the queue decides: its card came before the
            // reservation and an input that ends it too; its frames may come later, behind
            // its start still on its way
            bool queuedBefore = false;
            bool endedBefore = false;
            for (size_t j = 0; j < k; ++j) {
                const Step& a = m_steps[j];
                const bool accepted = a.kind == Kind::Authorise
                                          ? m_answers[j] == "card accepted" || a.token == "auto"
                                          : a.kind == Kind::RemoteStart && m_answers[j] == "Accepted";
                if (accepted && a.connector == c && a.token == tx.idTag) {
                    queuedBefore = true;
                    endedBefore = false;
                } else if (queuedBefore && a.kind != Kind::Authorise && a.kind != Kind::RemoteStart && mayEnd(a, c)) {
                    endedBefore = true;
                }
            }
            if (queuedBefore && endedBefore && !usesIt) continue;
            if (tx.idTag != s.token) {
                broken.push_back("I9: the transaction of " + tx.idTag + on + std::to_string(c) + " (step " +
                                 std::to_string(stepOf(tx.first)) + ") opened on the connector step " +
                                 std::to_string(k) + " reserved for " + s.token);
            }
            break;
        }
    }

    // I10: a transaction's register never goes down
    for (const Tx& tx : txs) {
        const int id = endedId(tx) != 0 ? endedId(tx) : (tx.ids().empty() ? 0 : *tx.ids().rbegin());
        if (id == 0) continue;
        std::vector<double> seen{tx.meterStart};
        for (double v : registers[id]) seen.push_back(v);
        for (const Stop& s : stops) {
            if (s.id != id) continue;
            // Refused in the answer to its start: it stops at the register as the refusal came. A
            // step of energy this test adds before its charge point stopped (see I2) may be in a
            // reading sent before the stop
            seen.push_back(s.meterStop + ((s.reason == "DeAuthorized" && tx.rejected()) ? kStepWh : 0.0));
        }
        for (size_t i = 1; i < seen.size(); ++i) {
            if (seen[i] < seen[i - 1] - kToleranceWh) {
                broken.push_back("I10: transaction " + std::to_string(id) + " register " + wh(seen[i]) + " after " +
                                 wh(seen[i - 1]));
                break;
            }
        }
    }

    // I11: no transaction message is stamped after it came (its stamp is a whole second: not a
    // second later than the one it came in)
    for (size_t i = m_from; i < r.size(); ++i) {
        if (r[i].action != "StartTransaction" && r[i].action != "StopTransaction" && r[i].action != "MeterValues") {
            continue;
        }
        rapidjson::Document p;
        p.Parse(r[i].payload.c_str());
        std::vector<std::string> stamps;
        if (r[i].action == "MeterValues") {
            const rapidjson::Value& values = member(p, "meterValue");
            if (values.IsArray()) {
                for (const auto& value : values.GetArray()) stamps.push_back(str(value, "timestamp"));
            }
        } else {
            stamps.push_back(str(p, "timestamp"));
        }
        const int64_t came = std::chrono::duration_cast<std::chrono::milliseconds>(r[i].at.time_since_epoch()).count();
        for (const std::string& stamp : stamps) {
            std::tm at{};
            const char* end = strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &at);
            if (end == nullptr || *end != '\0') {
                broken.push_back("I11: a " + r[i].action + " (step " + std::to_string(stepOf(i)) + ") stamped '" + stamp + "'");
                continue;
            }
            const int64_t second = static_cast<int64_t>(timegm(&at));
            if (second * 1000 > came) {
                broken.push_back("I11: a " + r[i].action + " (step " + std::to_string(stepOf(i)) + ") stamped " + stamp +
                                 ", " + std::to_string(second * 1000 - came) + " ms after it came");
            }
        }
    }

    // I12: no input waited for the worker longer than kLongestWait while a call of the station
    // was out (came, and neither answered nor behind a later link yet) through more than
    // kLongestWait of that wait: a worker held by the call waits through it, one the machine's
    // load held back does not need a call out all along
    std::lock_guard<std::mutex> lock(m_waitsLock);
    for (const LongWait& wait : m_longWaits) {
        for (size_t i = m_from; i < r.size(); ++i) {
            if (r[i].at > wait.to) break;
            auto ended = std::chrono::system_clock::time_point::max();
            for (const Answer& a : r[i].answers) {
                if (a.sent) ended = std::min(ended, a.sentAt);
            }
            for (size_t j = i + 1; j < r.size(); ++j) {
                if (r[j].link > r[i].link) {
                    ended = std::min(ended, r[j].at);
                    break;
                }
            }
            if (std::min(ended, wait.to) - std::max(r[i].at, wait.from) <= kLongestWait) continue;
            broken.push_back("I12: an input of " +
                             (wait.connector == 0 ? std::string("the station") : "connector " + std::to_string(wait.connector)) +
                             " waited " + std::to_string(wait.waited.count()) + " ms for the worker (step " +
                             std::to_string(wait.step) + ") while the station's " + r[i].action + " was out");
            break;
        }
    }
    return broken;
}

std::string Ocpp16RandomSessions::runSeed(unsigned seed) {
    // A station of its own: folder, database and the stack's files
    const std::filesystem::path dir = folder("ocpp16-random", seed);
    if (!openFolder(dir)) return "no database";
    m_cs.choose(nullptr);
    m_slow = false;
    m_steps.clear();
    m_before.clear();
    m_after.clear();
    m_answers.clear();
    m_stopIds.clear();
    m_cars.clear();
    m_seconds.clear();
    m_reservationIds.clear();
    m_expiries.clear();
    m_stepReservations.clear();
    m_killRegisters.clear();
    {
        std::lock_guard<std::mutex> lock(m_waitsLock);
        m_longWaits.clear();
    }
    m_stepNow = 0;
    // Each sequence from no session: the charge points of the last one are emptied
    endCharges(true);
    for (int c = 1; c <= kPoints; ++c) m_initial[c] = energyOf(c);
    m_from = m_cs.received().size();
    // The service starts on a new link: the last sequence's links are behind a restart
    m_restartLink = m_cs.link();
    std::vector<std::string> log;
    if (!startService()) return "the service did not register";
    // Each call of the station answered as the seed decides
    // A start whose sends are answered late past the station's giving up (stalled), or never, has
    // each of its sends so, also after a restart and once the sequence ended
    // A StartTransaction's payload as text ("" for another action)
    const auto startText = [](const std::string& action, const rapidjson::Value& payload) {
        if (action != "StartTransaction") return std::string();
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        payload.Accept(writer);
        return std::string(text.GetString());
    };
    auto stalled = std::make_shared<std::map<std::string, AnswerE>>();
    const auto rolls = std::make_shared<AnswerRolls>(seed, 4);
    auto stalls = std::make_shared<std::mt19937>(sideStream(seed, 6));
    m_cs.choose([rolls, stalls, stalled, startText, this](const std::string& action, const rapidjson::Value& payload) {
        if (action == "Authorize") return str(payload, "idTag") == kUnknownCard ? AnswerE::Refused : AnswerE::Now;
        if (action != "StartTransaction" && action != "StopTransaction" && action != "MeterValues") return AnswerE::Now;
        const auto [roll, other] = rolls->next();
        const std::string start = startText(action, payload);
        if (!start.empty()) {
            const auto it = stalled->find(start);
            if (it != stalled->end()) return it->second;
            const int stall = static_cast<int>((*stalls)() % 2000);
            if (stall < 2 * kStalledPerMille) {
                return stalled->emplace(start, stall % 2 == 0 ? AnswerE::Stalled : AnswerE::Never).first->second;
            }
        }
        if (roll < 8) return AnswerE::Late;
        if (roll < 11) return AnswerE::TooLate;
        if (roll < 14) return AnswerE::Never;
        if (roll < 17) return AnswerE::Error;
        if (action == "StartTransaction" && roll < 23) return AnswerE::Refused;
        if (action == "StartTransaction" && roll < 26) return AnswerE::Blocked;
        return randomsessions::unlessResent(other, m_starting.load(), m_slow.load() ? AnswerE::Slow : AnswerE::Now);
    });
    std::vector<Step> steps = generate(seed);
    chooseUnwaitedKills(seed, steps);
    chooseCardRun(seed, steps);
    chooseShortReservations(seed, steps);
    for (size_t k = 0; k < steps.size(); ++k) step(k, steps[k], log);
    // Every session ends; the central system answers everything at once until each end came, but
    // the starts it answers past the station's giving up or never
    m_cs.choose([stalled, startText](const std::string& action, const rapidjson::Value& payload) {
        const auto it = stalled->find(startText(action, payload));
        return it != stalled->end() ? it->second : AnswerE::Now;
    });
    endCharges(true);
    settle();
    m_service.destroy();
    const std::vector<std::string> failures = judge();
    closeFolder(dir, !failures.empty());
    if (failures.empty()) return std::string();
    std::ostringstream out;
    out << "transaction frames:\n";
    const std::vector<Received> r = m_cs.received();
    for (size_t i = m_from; i < r.size(); ++i) {
        if (r[i].action != "StartTransaction" && r[i].action != "StopTransaction" && r[i].action != "MeterValues") {
            continue;
        }
        static const char* const hows[] = {"now",  "late",    "too late", "never", "error",  "refused",
                                           "blocked", "slow", "resent", "twice", "dropped", "stalled"};
        out << "  [step " << randomsessions::stepAt(m_before, i) << ", link " << r[i].link << "] " << r[i].action << " "
            << r[i].payload << " -> " << hows[static_cast<int>(r[i].how)];
        for (const Answer& a : r[i].answers) {
            out << (a.sent ? " " + a.payload : std::string(" (not sent)")) << (a.delivered ? " (read)" : "");
        }
        out << "\n";
    }
    out << "reports:\n"
        << dbtest::sqliteTool(dir / "database",
                              "SELECT id, connector_id, transaction_id, token, stop_reason, start_energy, stop_energy "
                              "FROM charging_reports;")
        << "\n";
    return brokeReport("OCPP16_RANDOM", seed, failures, log, out.str(), dir);
}

TEST_P(Ocpp16RandomSessions, KeepTheSessionInvariants) {
    sessionjudge::runShard("OCPP16_RANDOM", GetParam(), kFirstSeed, kSeedsPerShard, [this](unsigned seed) { return runSeed(seed); });
}

INSTANTIATE_TEST_SUITE_P(Seeds, Ocpp16RandomSessions, ::testing::Range(0u, kShards));

}  // namespace
