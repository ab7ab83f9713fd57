// The rules of a connector's OCPP session driven by random interleavings of the charge points'
// events, the central system's commands and the answers to the station's calls over two or
// three connectors, slow answers and kill -9 included, checked against the session invariants.
// A failure prints its seed and steps; OCPP_RULES_SEED=<seed> runs that one sequence alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kesl/ocpp/session_rules.h"

namespace {

using namespace kesl::session;

constexpr int64_t kTimeoutMs = 30000;

enum class StepE { Plug, Unplug, Authorize, Deauthorize, StartCharge, StopCharge, Tick, RemoteStart, RemoteStop,
                   DeAuthTx, Worker, SlowAnswer, QueuedAnswer, Deliver, Reject, Wait, Kill };

const char* stepName(StepE step) {
    static const char* const names[] = {"plug", "unplug", "authorise", "deauthorise", "start_charging",
                                        "stop_charging", "tick", "remote_start", "remote_stop", "deauth_tx",
                                        "worker", "slow_answer", "queued_answer", "deliver", "reject", "wait",
                                        "kill-9"};
    return names[static_cast<int>(step)];
}

struct Step {
    StepE kind;
    unsigned int connector;
    int card;   // which of the connector's cards; remote stop: which transaction
    int count;  // a slow answer: how many steps come in meanwhile
};

// A StartTransaction or StopTransaction as the central system saw it.
struct Tx {
    int32_t id = 0;
    unsigned int connector = 0;
    std::string idTag;
    int meterStart = 0;
    int64_t startMs = 0;
    int stops = 0;
    int meterStop = 0;
    int64_t stopMs = 0;
    int64_t endArrival = 0;  // when the input that ended it came
    std::string reason;
    bool idLost = false;  // ended, and the late answer of its start was lost in a kill
};

struct Row {
    unsigned int connector = 0;
    std::string token;
    int startMeter = 0;
    int stopMeter = 0;
    bool open = true;
    std::string reason;
    int32_t txId = 0;
    int written = 0;  // its "written" lines
    int64_t startMs = 0;
};

struct Point {
    bool car = false;
    bool authorized = false;
    std::string token;
    AuthorizedByE by = AuthorizedByE::unknown;
    bool charging = false;
    int meter = 0;
    unsigned long row = 0;
};

struct Kept {
    int64_t second = 0;
    int meterStart = 0;
    unsigned long row = 0;
    int64_t opened = 0;
};

// The stack's view of a connector's transaction.
struct StackTx {
    int32_t id = 0;  // -1: its start is queued
    std::string idTag;
    int64_t second = 0;
    size_t tx = 0;   // index in the central system's list
};

std::string reportReason(StopReasonE reason) { return reasonName(reason); }

class World {
public:
    World(unsigned int connectors, uint64_t seed, bool spaced)
        : m_n(connectors), m_rules(connectors), m_random(seed), m_spaced(spaced) {
        m_rules.setTimeout(kTimeoutMs);
    }

    std::vector<Step> steps;
    std::vector<std::string> failures;

    void run() {
        for (m_at = 0; m_at < steps.size();) {
            const Step step = steps[m_at++];
            arrive(step);
            if (m_spaced) worker();
        }
        // The end of every session: cars leave, every answer comes
        for (unsigned int c = 1; c <= m_n; ++c) unplug(c);
        worker();
        while (!m_queuedStarts.empty()) {
            deliver();
            worker();
        }
        for (unsigned int c = 1; c <= m_n; ++c) unplug(c);
        worker();
        check();
    }

    // What the central system and the history got, in a form two runs compare.
    std::vector<std::string> frames() const {
        std::vector<std::string> out;
        for (const Tx& tx : m_txs) {
            std::ostringstream line;
            line << "c" << tx.connector << " " << tx.idTag << " " << tx.meterStart << "@" << tx.startMs << " -> "
                 << tx.reason << " " << tx.meterStop << "@" << tx.stopMs << " x" << tx.stops;
            out.push_back(line.str());
        }
        for (const Row& row : m_rows) {
            std::ostringstream line;
            line << "row c" << row.connector << " " << row.token << " " << row.stopMeter - row.startMeter << " "
                 << row.reason << (row.txId != 0 ? " id" : " noid");
            out.push_back(line.str());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    bool killed = false;
    bool trace = false;

private:
    // ---- the charge points and the central system ----
    Moment moment(unsigned int c) { return Moment{m_now * 1000, m_points[c].meter, m_now * 1000}; }
    void tickClock() { ++m_now; }

    SessionInput event(InputE kind, unsigned int c) {
        SessionInput in;
        in.kind = kind;
        in.connector = c;
        in.moment = moment(c);
        const Point& p = m_points[c];
        if (p.authorized) {
            in.hasAuthorization = true;
            in.authorization = Authorization{p.token, p.by, false, p.by != AuthorizedByE::ocpp, in.moment.steadyMs, std::string()};
        }
        return in;
    }
    void push(SessionInput in) { m_stream.push(std::move(in)); }

    void authorityAt(unsigned int c, const std::string& tag) { m_authority[c].push_back({m_now, tag}); }
    // A withdrawal ends only the authorisation it withdraws.
    void withdrawnAt(unsigned int c, const std::string& tag) {
        if (authorityAtTime(c, m_now) == tag) authorityAt(c, "");
    }

    void unplug(unsigned int c) {
        Point& p = m_points[c];
        if (!p.car) return;
        tickClock();
        if (p.charging) closeRow(c, "EVDisconnected");
        p.charging = false;
        p.car = false;
        p.authorized = false;
        authorityAt(c, "");
        push(event(InputE::Unplugged, c));
    }

    void openRow(unsigned int c) {
        Point& p = m_points[c];
        Row row;
        row.connector = c;
        row.token = p.token;
        row.startMeter = row.stopMeter = p.meter;
        row.startMs = m_now * 1000;
        m_rows.push_back(row);
        p.row = m_rows.size();
    }
    void closeRow(unsigned int c, const std::string& reason) {
        Point& p = m_points[c];
        if (p.row == 0) return;
        Row& row = m_rows[p.row - 1];
        row.stopMeter = p.meter;
        row.open = false;
        row.reason = reason;
        ++row.written;
        p.row = 0;
    }

    void stopCharge(unsigned int c, const std::string& reason, StopReasonE why) {
        Point& p = m_points[c];
        p.charging = false;
        p.authorized = false;
        closeRow(c, reason);
        authorityAt(c, "");
        SessionInput in = event(InputE::ChargingStopped, c);
        in.reason = why;
        push(in);
    }

    std::string card(unsigned int c, int which) const { return "K" + std::to_string(c) + char('a' + which % 3); }

    void arrive(const Step& s) {
        tickClock();
        const unsigned int c = s.connector;
        Point& p = m_points[c];
        if (trace) std::fprintf(stderr, "%s step %s(%u,%d) t%lld\n", m_spaced ? "S" : "I", stepName(s.kind), c, s.card, static_cast<long long>(m_now));
        switch (s.kind) {
            case StepE::Plug:
                if (p.car) break;
                p.car = true;
                m_plugs.push_back({c, m_now});
                push(event(InputE::Plugged, c));
                break;
            case StepE::Unplug:
                unplug(c);
                break;
            case StepE::Authorize:
                if (p.charging) break;
                p.authorized = true;
                p.token = card(c, s.card);
                p.by = AuthorizedByE::rfid;
                authorityAt(c, p.token);
                push(event(InputE::Authorized, c));
                break;
            case StepE::Deauthorize:
                if (p.charging) {
                    stopCharge(c, "Local", StopReasonE::local);
                } else if (p.authorized) {
                    p.authorized = false;
                    withdrawnAt(c, p.token);
                    SessionInput in = event(InputE::Withdrawn, c);
                    in.tag = p.token;
                    in.hasAuthorization = false;
                    push(in);
                }
                break;
            case StepE::StartCharge:
                if (!p.car || !p.authorized || p.charging) break;
                p.charging = true;
                openRow(c);
                {
                    SessionInput in = event(InputE::ChargingStarted, c);
                    in.reportRow = p.row;
                    m_undecidedCharges.insert(p.row);
                    push(in);
                }
                break;
            case StepE::StopCharge:
                if (p.charging) stopCharge(c, "Local", StopReasonE::local);
                break;
            case StepE::Tick:
                for (unsigned int k = 1; k <= m_n; ++k) {
                    Point& q = m_points[k];
                    if (!q.charging) continue;
                    q.meter += 1 + s.card;
                    m_energy.push_back({k, m_now});
                    if (q.row != 0) m_rows[q.row - 1].stopMeter = q.meter;
                    m_lastRecord[k] = {m_now, q.meter};
                }
                break;
            case StepE::RemoteStart:
                remoteStart(c, "R" + std::to_string(c) + char('a' + s.card % 2));
                break;
            case StepE::RemoteStop:
                remoteStop(s.card);
                break;
            case StepE::DeAuthTx: {
                // The central system refuses the idTag of the connector's transaction
                if (m_stack.count(c) == 0) break;
                std::lock_guard<std::mutex> decide(m_stream.decideLock());
                if (m_stream.openAfterQueued(m_rules, c) == 0) break;
                SessionInput in;
                in.kind = InputE::TransactionDeAuth;
                in.connector = c;
                in.moment = moment(c);
                in.pointDeauthorized = true;
                m_stream.push(in);
                deauthorizePoint(c, StopReasonE::deauthorized);
                break;
            }
            case StepE::Worker:
                worker();
                break;
            case StepE::SlowAnswer:
            case StepE::QueuedAnswer:
            case StepE::Reject:
                // The answer to the connector's next StartTransaction made after this
                m_modes[c].push_back({m_now, s});
                break;
            case StepE::Deliver:
                deliver();
                break;
            case StepE::Wait:
                m_now += kTimeoutMs / 1000 + 1;
                break;
            case StepE::Kill:
                kill(s.card % 2 == 0);
                break;
        }
    }

    // ---- the stack's immediate answers ----
    void remoteStart(unsigned int c, const std::string& tag) {
        std::lock_guard<std::mutex> decide(m_stream.decideLock());
        const bool accepted = m_stream.freeAfterQueued(m_rules, c);
        m_remoteStarts.push_back({c, m_now, accepted});
        if (!accepted) return;
        authorityAt(c, tag);
        SessionInput in;
        in.kind = InputE::RemoteStart;
        in.connector = c;
        in.tag = tag;
        in.moment = moment(c);
        m_stream.push(in);
    }

    void remoteStop(int which) {
        // A transaction the central system knows the id of
        std::vector<size_t> known;
        for (size_t i = 0; i < m_txs.size(); ++i) {
            if (m_txs[i].id > 0) known.push_back(i);
        }
        if (known.empty()) return;
        const size_t index = known[static_cast<size_t>(which) % known.size()];
        const int32_t id = m_txs[index].id;
        std::lock_guard<std::mutex> decide(m_stream.decideLock());
        bool accepted = false;
        for (const auto& open : m_stack) {
            if (open.second.id != id || id <= 0) continue;
            const uint64_t serial = m_stream.openAfterQueued(m_rules, open.first);
            const Transaction& t = m_rules.record(open.first).transaction;
            accepted = serial != 0 && (t.id == id || (t.id <= 0 && t.startSecond == open.second.second));
            if (!accepted) break;
            SessionInput in;
            in.kind = InputE::RemoteStop;
            in.connector = open.first;
            in.serial = serial;
            in.moment = moment(open.first);
            in.command = static_cast<int>(m_remoteStops.size()) + 1;
            // The charge point stops as the command comes
            in.pointDeauthorized = true;
            m_stream.push(in);
            deauthorizePoint(open.first, StopReasonE::remote);
        }
        m_remoteStops.push_back({index, m_now, accepted, false});
    }

    // ---- the worker ----
    void worker() {
        if (m_inWorker) return;  // held up in a call
        m_inWorker = true;
        SessionInput in;
        Actions actions;
        while (m_stream.next(m_rules, in, actions)) {
            m_arrival = in.moment.utcMs;
            if (in.kind == InputE::RemoteStop && in.command > 0) m_remoteStops[static_cast<size_t>(in.command) - 1].decided = true;
            m_undecidedCharges.erase(in.reportRow);
            if (in.kind == InputE::TransactionId) {
                m_undecidedIds.erase(std::remove_if(m_undecidedIds.begin(), m_undecidedIds.end(),
                                                    [&in](const QueuedStart& q) {
                                                        return q.connector == in.connector && q.second == in.startKey;
                                                    }),
                                     m_undecidedIds.end());
            }
            if (trace) std::fprintf(stderr, "  %s input %d c%u t%lld %s\n", m_spaced ? "S" : "I", static_cast<int>(in.kind), in.connector, static_cast<long long>(in.moment.utcMs / 1000), in.hasAuthorization ? in.authorization.idTag.c_str() : in.tag.c_str());
            execute(actions);
        }
        for (unsigned int c = 1; c <= m_n; ++c) {
            SessionInput check;
            check.kind = InputE::TimeoutCheck;
            check.connector = c;
            check.moment = moment(c);
            execute(m_stream.apply(m_rules, check));
        }
        m_inWorker = false;
    }

    void execute(const Actions& actions) {
        for (const SessionAction& a : actions) {
            if (trace) std::fprintf(stderr, "    %s action %d c%u %s %s\n", m_spaced ? "S" : "I", a.kind, a.connector, a.idTag.c_str(), a.text.c_str());
            execute(a);
        }
    }

    void execute(const SessionAction& a) {
        const unsigned int c = a.connector;
        switch (a.kind) {
            case SessionAction::SendStart: {
                Tx tx;
                tx.connector = c;
                tx.idTag = a.idTag;
                tx.meterStart = a.at.meter;
                tx.startMs = a.at.utcMs;
                StepE mode = StepE::Worker;
                int slowSteps = 0;
                std::vector<std::pair<int64_t, Step>>& modes = m_modes[c];
                for (auto it = modes.rbegin(); it != modes.rend(); ++it) {
                    if (it->first * 1000 >= a.at.utcMs) continue;
                    mode = it->second.kind;
                    slowSteps = it->second.count;
                    modes.erase(std::next(it).base());
                    break;
                }
                if (mode == StepE::SlowAnswer && !m_spaced) {
                    // The worker waits: what happens meanwhile queues up
                    for (int k = 0; k < slowSteps && m_at < steps.size(); ++k) {
                        const Step next = steps[m_at++];
                        if (next.kind == StepE::Kill || next.kind == StepE::SlowAnswer) {
                            tickClock();  // its time passes as it does spaced out
                            continue;
                        }
                        arrive(next);
                    }
                }
                SessionInput answer;
                answer.kind = InputE::StartAnswered;
                answer.connector = c;
                answer.serial = a.transaction.serial;
                if (mode == StepE::Reject) {
                    // The charge the charge point began before the refusal reached it has no
                    // transaction: refused
                    answer.transactionId = 0;
                    m_refused.push_back({c, {a.at.utcMs, 0}, a.idTag});
                } else {
                    m_txs.push_back(tx);
                    StackTx open{mode == StepE::QueuedAnswer ? -1 : m_nextId++, a.idTag, a.at.utcMs / 1000,
                                 m_txs.size() - 1};
                    m_txs.back().id = open.id;
                    m_stack[c] = open;
                    if (open.id < 0) m_queuedStarts.push_back({c, open.second, m_txs.size() - 1});
                    answer.transactionId = open.id;
                    answer.second = open.second;
                    answer.startKey = open.second;
                }
                execute(m_stream.apply(m_rules, answer));
                if (mode == StepE::Reject) m_refused.back().span.second = m_now * 1000;
                break;
            }
            case SessionAction::SendStop: {
                const auto open = m_stack.find(c);
                if (open == m_stack.end()) {
                    failures.push_back("a stop for a transaction the stack does not hold on connector " +
                                       std::to_string(c));
                    break;
                }
                Tx& tx = m_txs[open->second.tx];
                ++tx.stops;
                tx.meterStop = a.at.meter;
                tx.stopMs = a.at.utcMs;
                tx.reason = reasonName(a.reason);
                tx.endArrival = m_inWorker ? m_arrival : m_now * 1000;
                m_stack.erase(open);
                break;
            }
            case SessionAction::AdoptRow:
                if (!a.idTag.empty()) m_rows.at(a.row - 1).token = a.idTag;
                break;
            case SessionAction::WriteReport: {
                Row row;
                row.connector = c;
                row.token = a.transaction.idTag;
                row.stopMeter = a.energy;
                row.open = false;
                row.reason = reportReason(a.reason);
                row.written = 1;
                m_rows.push_back(row);
                m_written[c] = m_rows.size();
                break;
            }
            case SessionAction::EndReportAtRecord: {
                // Amends a finished report (its "written" line came with its finish); one still
                // in progress is not found
                Row& row = m_rows.at((a.row != 0 ? a.row : m_written[c]) - 1);
                if (row.open) break;
                row.stopMeter = row.startMeter + a.energy;
                row.reason = reportReason(a.reason);
                break;
            }
            case SessionAction::RecordId:
                m_rows.at((a.row != 0 ? a.row : m_written[c]) - 1).txId = a.id;
                break;
            case SessionAction::AwaitId:
                m_awaiting.push_back({c, a.startKey, a.row != 0 ? a.row : m_written[c]});
                break;
            case SessionAction::AwaitedId:
                for (auto it = m_awaiting.begin(); it != m_awaiting.end(); ++it) {
                    if (it->connector != c || it->second != a.startKey) continue;
                    if (a.id > 0) m_rows.at(it->row - 1).txId = a.id;
                    m_awaiting.erase(it);
                    break;
                }
                break;
            case SessionAction::Keep: {
                const auto open = m_stack.find(c);
                if (open == m_stack.end()) break;
                m_kept[c] = Kept{open->second.second, a.transaction.meterStart, a.transaction.reportRow,
                                 a.transaction.openedAt};
                break;
            }
            case SessionAction::Forget:
                m_kept.erase(c);
                break;
            case SessionAction::AuthorizePoint:
                tickClock();
                for (unsigned int k = (c == 0 ? 1 : c); k <= (c == 0 ? m_n : c); ++k) {
                    Point& p = m_points[k];
                    if (p.charging) continue;
                    p.authorized = true;
                    p.token = a.idTag;
                    p.by = AuthorizedByE::ocpp;
                    authorityAt(k, a.idTag);
                    push(event(InputE::Authorized, k));
                }
                break;
            case SessionAction::RejectCard:
                if (a.text == "timeout") {
                    // As of the moment it was decided at, however late the worker got to it
                    m_timeouts.push_back({c, a.at.utcMs / 1000});
                    // A charge the charge point began after the time passed, before the
                    // deauthorisation reached it (the worker was held up), has no transaction
                    m_refused.push_back({c, {a.at.utcMs, m_now * 1000}, a.idTag});
                }
                break;
            case SessionAction::Deauthorize:
                tickClock();
                deauthorizePoint(c, a.reason);
                break;
            default:
                break;
        }
    }

    void deauthorizePoint(unsigned int c, StopReasonE reason) {
        Point& p = m_points[c];
        if (p.charging) {
            stopCharge(c, reportReason(reason == StopReasonE::unknown ? StopReasonE::local : reason), reason);
        } else if (p.authorized) {
            p.authorized = false;
            withdrawnAt(c, p.token);
            SessionInput in = event(InputE::Withdrawn, c);
            in.tag = p.token;
            in.reason = reason;
            in.hasAuthorization = false;
            push(in);
        }
    }

    void deliver() {
        if (m_queuedStarts.empty()) return;
        const QueuedStart start = m_queuedStarts.front();
        m_queuedStarts.erase(m_queuedStarts.begin());
        const int32_t id = m_nextId++;
        m_txs[start.tx].id = id;
        const auto open = m_stack.find(start.connector);
        if (open != m_stack.end() && open->second.second == start.second) open->second.id = id;
        // The answer to the station's own call comes in the stream
        SessionInput in;
        in.kind = InputE::TransactionId;
        in.connector = start.connector;
        in.startKey = start.second;
        in.transactionId = id;
        in.moment = moment(start.connector);
        m_undecidedIds.push_back(start);
        push(in);
    }

    // The process dies: the worker's memory and its queue are gone; the stack keeps its open
    // transactions and queued requests, the charge points lose their sessions.
    void kill(bool carsLeave) {
        killed = true;
        m_kills.push_back(m_now * 1000);
        // A charge whose start was still queued is lost with the queue: nothing opens its
        // transaction, whatever it drew until the kill has none
        for (unsigned long lost : m_undecidedCharges) {
            const Row& row = m_rows.at(lost - 1);
            m_refused.push_back({row.connector, {row.startMs, m_now * 1000}, std::string()});
        }
        m_undecidedCharges.clear();
        // The late id of an ended transaction still queued: its report never gets it (an open
        // one's id is taken over from the stack)
        for (const QueuedStart& lost : m_undecidedIds) {
            const auto open = m_stack.find(lost.connector);
            if (open == m_stack.end() || open->second.second != lost.second) m_txs[lost.tx].idLost = true;
        }
        m_undecidedIds.clear();
        m_stream.clear();
        m_rules.clear();
        m_inWorker = false;
        tickClock();
        for (unsigned int c = 1; c <= m_n; ++c) {
            Point& p = m_points[c];
            if (p.row != 0) closeRow(c, "PowerLoss");
            p.charging = false;
            p.authorized = false;
            if (carsLeave) p.car = false;
            authorityAt(c, "");
        }
        tickClock();
        for (auto& open : m_stack) {
            const unsigned int c = open.first;
            Transaction taken;
            taken.id = open.second.id;
            taken.idTag = open.second.idTag;
            taken.startSecond = open.second.second;
            taken.startKey = open.second.second;
            const auto kept = m_kept.find(c);
            if (kept != m_kept.end() && kept->second.second == open.second.second) {
                taken.meterKnown = true;
                taken.meterStart = kept->second.meterStart;
                taken.reportRow = kept->second.row;
                taken.openedAt = kept->second.opened;
            }
            const auto record = m_lastRecord.find(c);
            if (record != m_lastRecord.end() && record->second.first * 1000 >= taken.startSecond * 1000) {
                taken.lastRecordKnown = true;
                taken.lastRecordMs = record->second.first * 1000;
                taken.lastRecordMeter = record->second.second;
            } else {
                taken.lastRecordKnown = true;
                taken.lastRecordMs = taken.startSecond * 1000;
                taken.lastRecordMeter = taken.meterKnown ? taken.meterStart : m_points[c].meter;
            }
            SessionInput in;
            in.kind = InputE::Recovered;
            in.connector = c;
            in.taken = taken;
            in.moment = moment(c);
            execute(m_stream.apply(m_rules, in));
        }
        for (unsigned int c = 1; c <= m_n; ++c) {
            SessionInput in;
            in.kind = InputE::BootDecided;
            in.connector = c;
            in.goesOn = false;  // no session is taken back
            in.vehicleGone = !m_points[c].car;
            in.moment = moment(c);
            execute(m_stream.apply(m_rules, in));
        }
    }

    // ---- the invariants ----
    // Whether a transaction (of `tag`, when given) was open on the connector at `ms`.
    bool openAt(unsigned int c, int64_t ms, const std::string* tag = nullptr) const {
        for (const Tx& tx : m_txs) {
            if (tag != nullptr && tx.idTag != *tag) continue;
            if (tx.connector == c && tx.startMs <= ms && (tx.stops == 0 || tx.stopMs >= ms)) return true;
        }
        return false;
    }
    std::string authorityAtTime(unsigned int c, int64_t second) const {
        std::string tag;
        const auto it = m_authority.find(c);
        if (it == m_authority.end()) return tag;
        for (const auto& change : it->second) {
            if (change.first > second) break;
            tag = change.second;
        }
        return tag;
    }

    void check() {
        // I1: exactly one end each
        for (const Tx& tx : m_txs) {
            if (tx.stops != 1) {
                failures.push_back("I1: transaction of " + tx.idTag + " on connector " + std::to_string(tx.connector) +
                                   " ended " + std::to_string(tx.stops) + " times");
            }
        }
        // I1: one transaction at a time on a connector
        for (size_t i = 0; i < m_txs.size(); ++i) {
            for (size_t j = i + 1; j < m_txs.size(); ++j) {
                const Tx& a = m_txs[i];
                const Tx& b = m_txs[j];
                if (a.connector != b.connector) continue;
                const int64_t aEnd = a.stops == 0 ? INT64_MAX : a.stopMs;
                const int64_t bEnd = b.stops == 0 ? INT64_MAX : b.stopMs;
                if (a.startMs < bEnd && b.startMs < aEnd) {
                    failures.push_back("I1: transactions of " + a.idTag + " and " + b.idTag + " overlap on connector " +
                                       std::to_string(a.connector));
                }
            }
        }
        // I2: no energy while no transaction is open there
        for (const auto& tick : m_energy) {
            const int64_t ms = tick.second * 1000;
            if (refused(tick.first, ms)) continue;
            if (!openAt(tick.first, ms)) {
                failures.push_back("I2: energy on connector " + std::to_string(tick.first) + " at " +
                                   std::to_string(tick.second) + " without a transaction");
                continue;
            }
            // I4: under the transaction of the card authorised as it flowed
            const std::string tag = authorityAtTime(tick.first, tick.second);
            if (!openAt(tick.first, ms, &tag)) {
                failures.push_back("I4: energy of " + (tag.empty() ? std::string("nothing") : tag) + " on connector " +
                                   std::to_string(tick.first) + " at " + std::to_string(tick.second) +
                                   " under another card's transaction");
            }
        }
        // I3: one report row per transaction, as billed
        for (const Tx& tx : m_txs) {
            if (tx.id <= 0) continue;
            int rows = 0;
            for (const Row& row : m_rows) {
                if (row.txId != tx.id) continue;
                ++rows;
                const std::string what = "I3: transaction " + std::to_string(tx.id) + " (" + tx.idTag + ")";
                if (row.token != tx.idTag) failures.push_back(what + ": report token " + row.token);
                const int billed = tx.meterStop - tx.meterStart;
                if (std::abs((row.stopMeter - row.startMeter) - billed) > 1) {
                    failures.push_back(what + ": report energy " + std::to_string(row.stopMeter - row.startMeter) +
                                       " Wh, billed " + std::to_string(billed) + " Wh");
                }
                if (row.reason != tx.reason) failures.push_back(what + ": report reason " + row.reason + ", stop " + tx.reason);
            }
            if (rows != 1 && !(rows == 0 && tx.idLost)) {
                failures.push_back("I3: transaction " + std::to_string(tx.id) + " has " + std::to_string(rows) +
                                   " report rows");
            }
        }
        for (const Row& row : m_rows) {
            if (row.written > 1) failures.push_back("a report written " + std::to_string(row.written) + " times");
            if (row.txId == 0 && row.stopMeter != row.startMeter && !refusedTag(row.connector, row.token) &&
                !refused(row.connector, row.startMs)) {
                failures.push_back("I3: a report of " + std::to_string(row.stopMeter - row.startMeter) +
                                   " Wh without a transaction (" + row.token + ")");
            }
        }
        // I4: the card authorised when it opened
        for (const Tx& tx : m_txs) {
            const std::string tag = authorityAtTime(tx.connector, tx.startMs / 1000);
            if (tag != tx.idTag) {
                failures.push_back("I4: transaction of " + tx.idTag + " opened at " + std::to_string(tx.startMs / 1000) +
                                   " while " + (tag.empty() ? "nothing" : tag) + " was authorised");
            }
        }
        // The cable that came in time keeps the authorisation
        for (const auto& timeout : m_timeouts) {
            int64_t since = -1;
            for (const auto& change : m_authority[timeout.first]) {
                if (change.first >= timeout.second) break;  // its own withdrawal
                if (!change.second.empty() && since < 0) since = change.first;
                if (change.second.empty()) since = -1;
            }
            for (const auto& plug : m_plugs) {
                if (plug.first == timeout.first && since >= 0 && plug.second >= since &&
                    plug.second < since + kTimeoutMs / 1000) {
                    failures.push_back("an authorisation of connector " + std::to_string(plug.first) +
                                       " timed out at " + std::to_string(timeout.second) + " though its cable came at " +
                                       std::to_string(plug.second));
                }
            }
        }
        // I5: the answers agree with the order
        for (const auto& stop : m_remoteStops) {
            const Tx& tx = m_txs[stop.tx];
            const int64_t at = stop.at * 1000;
            if (stop.accepted && stop.decided && !(tx.reason == "Remote" && tx.endArrival == at)) {
                failures.push_back("I5: remote stop of " + std::to_string(tx.id) + " at " + std::to_string(stop.at) +
                                   " accepted, it ended " + tx.reason + " by an input of " +
                                   std::to_string(tx.endArrival / 1000));
            }
            if (!stop.accepted && openByOrder(tx, at)) {
                failures.push_back("I5: remote stop of open transaction " + std::to_string(tx.id) + " at " +
                                   std::to_string(stop.at) + " rejected");
            }
        }
        for (const auto& start : m_remoteStarts) {
            for (const Tx& tx : m_txs) {
                if (start.accepted && tx.connector == start.connector && openByOrder(tx, start.at * 1000)) {
                    failures.push_back("I5: remote start on connector " + std::to_string(start.connector) + " at " +
                                       std::to_string(start.at) + " accepted while transaction " + std::to_string(tx.id) +
                                       " is open");
                }
            }
        }
    }
    bool refused(unsigned int c, int64_t ms) const {
        for (const Refusal& r : m_refused) {
            if (r.connector == c && r.span.first <= ms && ms <= r.span.second) return true;
        }
        return false;
    }
    bool refusedTag(unsigned int c, const std::string& tag) const {
        for (const Refusal& r : m_refused) {
            if (r.connector == c && r.tag == tag) return true;
        }
        return false;
    }
    // Whether the transaction was open after every input before `at`.
    bool openByOrder(const Tx& tx, int64_t at) const {
        return tx.startMs < at && (tx.stops == 0 || tx.endArrival > at) && !lostInKill(tx);
    }
    // Its end was decided after a restart that lost what was queued
    bool lostInKill(const Tx& tx) const {
        for (int64_t kill : m_kills) {
            if (tx.startMs < kill && (tx.stops == 0 || tx.endArrival >= kill)) return true;
        }
        return false;
    }
    struct Refusal {
        unsigned int connector;
        std::pair<int64_t, int64_t> span;
        std::string tag;
    };
    struct QueuedStart {
        unsigned int connector;
        int64_t second;
        size_t tx;
    };
    struct Awaiting {
        unsigned int connector;
        int64_t second;
        unsigned long row;
    };
    struct RemoteStopCall {
        size_t tx;
        int64_t at;
        bool accepted;
        bool decided;  // not lost in a kill
    };
    struct RemoteStartCall {
        unsigned int connector;
        int64_t at;
        bool accepted;
    };

    unsigned int m_n;
    SessionRules m_rules;
    SessionStream m_stream;
    std::mt19937_64 m_random;
    bool m_spaced;
    size_t m_at = 0;
    int64_t m_now = 1000000;
    bool m_inWorker = false;
    int64_t m_arrival = 0;  // when the input being decided came
    std::map<unsigned int, std::vector<std::pair<int64_t, Step>>> m_modes;
    int32_t m_nextId = 1;
    std::map<unsigned int, Point> m_points;
    std::map<unsigned int, StackTx> m_stack;
    std::map<unsigned int, Kept> m_kept;
    std::map<unsigned int, std::pair<int64_t, int>> m_lastRecord;
    std::map<unsigned int, std::vector<std::pair<int64_t, std::string>>> m_authority;
    std::vector<QueuedStart> m_queuedStarts;
    std::vector<Awaiting> m_awaiting;
    std::map<unsigned int, unsigned long> m_written;  // the row a report of its own went to
    std::vector<Tx> m_txs;
    std::vector<Row> m_rows;
    std::vector<std::pair<unsigned int, int64_t>> m_energy;
    std::vector<RemoteStopCall> m_remoteStops;
    std::vector<int64_t> m_kills;
    std::vector<std::pair<unsigned int, int64_t>> m_plugs;
    std::vector<std::pair<unsigned int, int64_t>> m_timeouts;
    std::vector<Refusal> m_refused;
    std::set<unsigned long> m_undecidedCharges;  // the rows whose ChargingStarted is still queued
    std::vector<QueuedStart> m_undecidedIds;     // late ids still queued
    std::vector<RemoteStartCall> m_remoteStarts;
};

std::vector<Step> randomSteps(std::mt19937_64& random, unsigned int connectors, bool withKill) {
    std::uniform_int_distribution<int> length(4, 28);
    std::uniform_int_distribution<int> kind(0, static_cast<int>(StepE::Kill));
    std::uniform_int_distribution<unsigned int> connector(1, connectors);
    std::uniform_int_distribution<int> small(0, 5);
    std::vector<Step> steps;
    const int n = length(random);
    for (int i = 0; i < n; ++i) {
        StepE k = static_cast<StepE>(kind(random));
        if (k == StepE::Kill && (!withKill || small(random) > 1)) k = StepE::Tick;
        steps.push_back(Step{k, connector(random), small(random), 1 + small(random)});
    }
    return steps;
}

std::string describe(uint64_t seed, const std::vector<Step>& steps, const std::vector<std::string>& failures) {
    std::ostringstream out;
    out << "seed " << seed << " (OCPP_RULES_SEED=" << seed << ")\nsteps:";
    for (const Step& s : steps) {
        out << " " << stepName(s.kind) << "(" << s.connector;
        if (s.kind == StepE::Authorize || s.kind == StepE::RemoteStart || s.kind == StepE::RemoteStop) out << "," << s.card;
        if (s.kind == StepE::SlowAnswer) out << ",+" << s.count;
        out << ")";
    }
    out << "\n";
    for (const std::string& failure : failures) out << "  " << failure << "\n";
    return out.str();
}

// One sequence: run interleaved, checked; without a kill also spaced out, which must give the
// same transactions and reports (I6). Empty when it holds.
std::string runSeed(uint64_t seed) {
    std::mt19937_64 random(seed);
    const unsigned int connectors = 2 + static_cast<unsigned int>(seed % 2);
    const std::vector<Step> steps = randomSteps(random, connectors, seed % 3 == 0);
    World interleaved(connectors, seed, false);
    interleaved.trace = std::getenv("OCPP_RULES_TRACE") != nullptr;
    interleaved.steps = steps;
    interleaved.run();
    std::vector<std::string> failures = interleaved.failures;
    // The station's own acts on the charge points (a remote start's authorisation, a stop, a
    // time-out) happen when they are decided: only a sequence without them is the same spaced out
    const bool acts = std::any_of(steps.begin(), steps.end(), [](const Step& s) {
        return s.kind == StepE::RemoteStart || s.kind == StepE::RemoteStop || s.kind == StepE::DeAuthTx ||
               s.kind == StepE::Reject || s.kind == StepE::Wait || s.kind == StepE::Kill;
    });
    if (!acts) {
        World spaced(connectors, seed, true);
        spaced.trace = interleaved.trace;
        spaced.steps = steps;
        spaced.run();
        for (const std::string& failure : spaced.failures) failures.push_back("spaced out: " + failure);
        if (failures.empty() && spaced.frames() != interleaved.frames()) {
            std::string text = "I6: spaced out differs\n   interleaved:";
            for (const std::string& line : interleaved.frames()) text += "\n     " + line;
            text += "\n   spaced out:";
            for (const std::string& line : spaced.frames()) text += "\n     " + line;
            failures.push_back(text);
        }
    }
    return failures.empty() ? std::string() : describe(seed, steps, failures);
}

TEST(OcppSessionRules, RandomInterleavingsKeepTheSessionInvariants) {
    if (const char* one = std::getenv("OCPP_RULES_SEED")) {
        const std::string failure = runSeed(std::strtoull(one, nullptr, 10));
        EXPECT_TRUE(failure.empty()) << failure;
        return;
    }
    // 1..20000 hold the sequences that once broke the rules (2230, 6570, 7224, 12168 among them)
    int failed = 0;
    for (uint64_t seed = 1; seed <= 20000; ++seed) {
        if (failed >= 3) break;
        const std::string failure = runSeed(seed);
        if (failure.empty()) continue;
        ++failed;
        ADD_FAILURE() << failure;
    }
}

// A transaction taken over at the start and ended before its charge point was heard from: with
// the power, at its last record, unless its session was restored with it.
TEST(OcppSessionRules, ATakenOverTransactionEndedBeforeItsBootIsDecidedEndsWithThePower) {
    struct Row {
        const char* name;
        bool takenBack;
        InputE end;
        StopReasonE reason;
    };
    const Row rows[] = {
        {"unplugged, not restored", false, InputE::Unplugged, StopReasonE::power_loss},
        {"charge ended, not restored", false, InputE::ChargingEnded, StopReasonE::power_loss},
        {"unplugged, restored", true, InputE::Unplugged, StopReasonE::ev_disconnected},
    };
    for (const Row& row : rows) {
        SessionRules rules(2);
        SessionInput recovered;
        recovered.kind = InputE::Recovered;
        recovered.connector = 2;
        recovered.restored = row.takenBack;
        recovered.taken.id = 7;
        recovered.taken.idTag = "K2";
        recovered.taken.lastRecordKnown = true;
        recovered.taken.lastRecordMs = 1700000000000;
        recovered.taken.lastRecordMeter = 3;
        recovered.moment.utcMs = 1700000060000;
        rules.apply(recovered);
        SessionInput end;
        end.kind = row.end;
        end.connector = 2;
        end.moment.utcMs = 1700000061000;
        const Actions actions = rules.apply(end);
        const auto stop = std::find_if(actions.begin(), actions.end(),
                                       [](const SessionAction& a) { return a.kind == SessionAction::SendStop; });
        ASSERT_NE(stop, actions.end()) << row.name;
        EXPECT_EQ(stop->reason, row.reason) << row.name;
        EXPECT_EQ(stop->transaction.id, 7) << row.name;
        if (row.reason == StopReasonE::power_loss) {
            EXPECT_EQ(stop->at.utcMs, 1700000000000) << row.name;
        }
        EXPECT_FALSE(rules.record(2).hasTransaction) << row.name;
    }
}

// ---- availability, reservation and restart -----------------------------------------------------

SessionInput pointEvent(InputE kind, unsigned int connector, const std::string& card = std::string(),
                        const std::string& parent = std::string()) {
    SessionInput in;
    in.kind = kind;
    in.connector = connector;
    in.moment = Moment{1700000000000, 10, 1000};
    if (!card.empty()) {
        in.hasAuthorization = true;
        in.authorization = Authorization{card, AuthorizedByE::rfid, false, true, 1000, parent};
    }
    return in;
}

SessionInput command(InputE kind, unsigned int connector, bool inoperative = false) {
    SessionInput in;
    in.kind = kind;
    in.connector = connector;
    in.inoperative = inoperative;
    return in;
}

SessionInput reserve(unsigned int connector, int32_t id, const std::string& tag, const std::string& parent = "") {
    SessionInput in = command(InputE::Reserve, connector);
    in.reservationId = id;
    in.tag = tag;
    in.reservationParent = parent;
    return in;
}

SessionInput answered(unsigned int connector, uint64_t serial, int32_t id, int32_t refusedId = 0) {
    SessionInput in = command(InputE::StartAnswered, connector);
    in.serial = serial;
    in.transactionId = id;
    in.refusedId = refusedId;
    return in;
}

size_t countOf(const Actions& actions, SessionAction::KindE kind) {
    return static_cast<size_t>(std::count_if(actions.begin(), actions.end(),
                                             [&](const SessionAction& a) { return a.kind == kind; }));
}

const SessionAction* firstOf(const Actions& actions, SessionAction::KindE kind) {
    const auto it = std::find_if(actions.begin(), actions.end(), [&](const SessionAction& a) { return a.kind == kind; });
    return it == actions.end() ? nullptr : &*it;
}

// A card on a connector that is inoperative (at once, once its transaction ended or its start was
// refused, as the last run left it) or reserved for another card opens nothing, and the charge
// point gives it up; the reservation's card (or one of its group) opens a transaction that uses
// the reservation up, and only a transaction does: its charge without one leaves it in force.
TEST(OcppSessionRules, AnInoperativeOrReservedConnectorOpensNothingForAnotherCard) {
    struct Case {
        const char* name;
        // Applied first; a start is answered at once as 1, unless an answer (to the last start)
        // comes later in the list
        std::vector<SessionInput> before;
        SessionInput card;  // then this card's authorisation with the car plugged
        bool opens;
        const char* rejected;
        const char* logged = nullptr;  // a log line of the inputs holds this
    };
    const SessionInput localCharge[] = {reserve(1, 5, "R1"), pointEvent(InputE::Plugged, 2),
                                        pointEvent(InputE::Authorized, 2, "R1"), pointEvent(InputE::Authorized, 1, "R1")};
    const Case cases[] = {
        {"inoperative", {command(InputE::Availability, 1, true)}, pointEvent(InputE::Authorized, 1, "K2"), false,
         "unavailable"},
        {"inoperative for the whole station", {command(InputE::Availability, 0, true)},
         pointEvent(InputE::Authorized, 1, "K2"), false, "unavailable"},
        {"operative again",
         {command(InputE::Availability, 1, true), command(InputE::Availability, 1, false)},
         pointEvent(InputE::Authorized, 1, "K2"), true, nullptr},
        {"scheduled, the transaction ended",
         {pointEvent(InputE::Authorized, 1, "K1"), command(InputE::Availability, 1, true),
          [] { SessionInput w = pointEvent(InputE::Withdrawn, 1); w.tag = "K1"; return w; }()},
         pointEvent(InputE::Authorized, 1, "K2"), false, "unavailable"},
        {"scheduled, the start refused",
         {pointEvent(InputE::Authorized, 1, "K1"), command(InputE::Availability, 1, true), answered(1, 0, 0, 5001)},
         pointEvent(InputE::Authorized, 1, "K2"), false, "unavailable", "availability -> Inoperative (scheduled)"},
        {"scheduled, kept over a restart", {command(InputE::AvailabilityRestored, 1, true)},
         pointEvent(InputE::Authorized, 1, "K2"), false, "unavailable"},
        {"reserved for another card", {reserve(1, 5, "R1")}, pointEvent(InputE::Authorized, 1, "K2"), false,
         "reserved"},
        {"reserved for another card's group", {reserve(1, 5, "R1", "G1")},
         pointEvent(InputE::Authorized, 1, "K2", "G2"), false, "reserved"},
        {"reserved for the card", {reserve(1, 5, "R1")}, pointEvent(InputE::Authorized, 1, "R1"), true, nullptr,
         "Reservation 5 on connector 1 used by its card's transaction"},
        {"reserved for a card charging there without a transaction",
         {std::begin(localCharge), std::end(localCharge)}, pointEvent(InputE::Authorized, 1, "K2"), false, "reserved",
         "stays reserved (reservation 5)"},
        {"reserved for a card whose transaction elsewhere ended",
         [&] {
             std::vector<SessionInput> inputs(std::begin(localCharge), std::end(localCharge));
             inputs.push_back(pointEvent(InputE::Unplugged, 2));
             return inputs;
         }(),
         pointEvent(InputE::ChargingStarted, 1, "R1"), true, nullptr, "used by its card's transaction"},
        {"reserved for the card's group", {reserve(1, 5, "R1", "G1")}, pointEvent(InputE::Authorized, 1, "K2", "G1"),
         true, nullptr},
        {"reservation ended", {reserve(1, 5, "R1"), [] { SessionInput e = command(InputE::ReservationEnded, 1); e.reservationId = 5; return e; }()},
         pointEvent(InputE::Authorized, 1, "K2"), true, nullptr},
    };
    for (const Case& c : cases) {
        SessionRules rules(2);
        rules.apply(pointEvent(InputE::Plugged, 1));
        Actions all;
        uint64_t started = 0;
        for (auto in = c.before.begin(); in != c.before.end(); ++in) {
            SessionInput input = *in;
            if (input.kind == InputE::StartAnswered) input.serial = started;
            const Actions actions = rules.apply(input);
            all.insert(all.end(), actions.begin(), actions.end());
            const SessionAction* start = firstOf(actions, SessionAction::SendStart);
            if (start == nullptr) continue;
            started = start->transaction.serial;
            const bool answeredLater = std::any_of(in + 1, c.before.end(), [](const SessionInput& later) {
                return later.kind == InputE::StartAnswered;
            });
            if (!answeredLater) rules.apply(answered(start->connector, started, 1));
        }
        const Actions actions = rules.apply(c.card);
        all.insert(all.end(), actions.begin(), actions.end());
        if (c.logged != nullptr) {
            EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const SessionAction& a) {
                return a.kind == SessionAction::Log && a.text.find(c.logged) != std::string::npos;
            })) << c.name << ": no log line holds \"" << c.logged << "\"";
        }
        EXPECT_EQ(countOf(actions, SessionAction::SendStart), c.opens ? 1u : 0u) << c.name;
        EXPECT_EQ(rules.record(1).hasTransaction, c.opens) << c.name;
        if (!c.opens) {
            const SessionAction* reject = firstOf(actions, SessionAction::RejectCard);
            ASSERT_NE(reject, nullptr) << c.name;
            EXPECT_EQ(reject->text, c.rejected) << c.name;
            EXPECT_EQ(countOf(actions, SessionAction::Deauthorize), 1u) << c.name;
            // Plugged again or charging with the same card: still nothing
            EXPECT_EQ(countOf(rules.apply(pointEvent(InputE::ChargingStarted, 1, c.card.authorization.idTag)),
                              SessionAction::SendStart),
                      0u)
                << c.name;
        } else {
            EXPECT_FALSE(rules.record(1).reserved) << c.name << ": the transaction used the reservation up";
        }
        // The other connector is none of it
        rules.apply(pointEvent(InputE::Plugged, 2));
        const bool stationWide = rules.record(2).inoperative;
        EXPECT_EQ(countOf(rules.apply(pointEvent(InputE::Authorized, 2, "K3")), SessionAction::SendStart),
                  stationWide ? 0u : 1u)
            << c.name;
    }
}

// A session without a transaction that an inoperative connector ends (at once, or as the scheduled
// change takes effect when another card ends the transaction) is refused: a charge the charge point
// began under it before the worker took it ends DeAuthorized, not as a local stop.
TEST(OcppSessionRules, AnInoperativeConnectorEndsASessionWithoutATransactionAsRefused) {
    struct Case {
        const char* name;
        bool transaction;  // connector 1 has an answered transaction of K1 when the change comes
        std::vector<SessionInput> then;
    };
    SessionInput charge = pointEvent(InputE::ChargingStarted, 1, "K2");
    charge.reportRow = 7;
    const Case cases[] = {
        {"at once, charging locally", false, {command(InputE::Availability, 1, true)}},
        {"scheduled, another card ends the transaction", true,
         {command(InputE::Availability, 1, true), pointEvent(InputE::Authorized, 1, "K2"), charge}},
    };
    for (const Case& c : cases) {
        SessionRules rules(2);
        rules.apply(pointEvent(InputE::Plugged, 1));
        if (c.transaction) {
            const Actions opened = rules.apply(pointEvent(InputE::Authorized, 1, "K1"));
            const SessionAction* start = firstOf(opened, SessionAction::SendStart);
            ASSERT_NE(start, nullptr) << c.name;
            rules.apply(answered(1, start->transaction.serial, 1));
        } else {
            // K2's transaction runs on connector 2: connector 1 charges without one
            rules.apply(pointEvent(InputE::Plugged, 2));
            const Actions opened = rules.apply(pointEvent(InputE::Authorized, 2, "K2"));
            const SessionAction* start = firstOf(opened, SessionAction::SendStart);
            ASSERT_NE(start, nullptr) << c.name;
            rules.apply(answered(2, start->transaction.serial, 2));
            EXPECT_EQ(countOf(rules.apply(pointEvent(InputE::Authorized, 1, "K2")), SessionAction::SendStart), 0u)
                << c.name;
            rules.apply(charge);
        }
        Actions actions;
        for (const SessionInput& in : c.then) {
            const Actions more = rules.apply(in);
            actions.insert(actions.end(), more.begin(), more.end());
        }
        EXPECT_EQ(countOf(actions, SessionAction::SendStart), 0u) << c.name;
        EXPECT_TRUE(rules.record(1).inoperative) << c.name;
        ASSERT_GE(countOf(actions, SessionAction::Deauthorize), 1u) << c.name;
        for (const SessionAction& a : actions) {
            if (a.kind != SessionAction::Deauthorize) continue;
            EXPECT_EQ(a.reason, StopReasonE::deauthorized) << c.name;
        }
    }
}

// A remote start whose idTag's authorisation ends after other inputs were decided authorises its
// charge point only if its connector still waits for it then: an Inoperative change, another
// card's session or the whole station's change since leave nothing to start.
TEST(OcppSessionRules, ARemoteStartAuthorisedLateAuthorisesItsChargePointOnlyIfItsConnectorStillWaits) {
    struct Case {
        const char* name;
        unsigned int connector;  // of the remote start and its authorisation (0: any)
        std::vector<SessionInput> between;
        bool authorises;
    };
    const Case cases[] = {
        {"nothing between", 1, {}, true},
        {"connector inoperative since", 1, {command(InputE::Availability, 1, true)}, false},
        {"whole station inoperative since", 1, {command(InputE::Availability, 0, true)}, false},
        {"another card took the connector", 1, {pointEvent(InputE::Authorized, 1, "K2")}, false},
        {"any connector, nothing between", 0, {}, true},
        {"any connector, all inoperative since", 0, {command(InputE::Availability, 0, true)}, false},
    };
    for (const Case& c : cases) {
        SessionRules rules(2);
        SessionInput start = command(InputE::RemoteStart, c.connector);
        start.tag = "R1";
        const Actions asked = rules.apply(start);
        const SessionAction* ask = firstOf(asked, SessionAction::AuthorizePoint);
        ASSERT_NE(ask, nullptr) << c.name;
        EXPECT_FALSE(ask->authorised) << c.name << ": its idTag is authorised first";
        for (const SessionInput& in : c.between) rules.apply(in);
        SessionInput authorised = command(InputE::RemoteAuthorized, c.connector);
        authorised.tag = "R1";
        const Actions actions = rules.apply(authorised);
        const SessionAction* point = firstOf(actions, SessionAction::AuthorizePoint);
        EXPECT_EQ(point != nullptr, c.authorises) << c.name;
        if (point != nullptr) {
            EXPECT_TRUE(point->authorised) << c.name;
            EXPECT_EQ(point->idTag, "R1") << c.name;
        }
        EXPECT_EQ(countOf(actions, SessionAction::SendStart), 0u) << c.name;
    }
}

// A charge point told to end its session as the worker takes an Inoperative change ends the one it
// holds then: where the record knows none, the charge point's later session (its inputs still
// queued, begun after an Operative maybe) is left to be judged as its inputs come.
TEST(OcppSessionRules, AnInoperativeChangeEndsOnlyASessionTheRecordKnows) {
    for (const bool energyOpens : {false, true}) {
        SessionRules rules(1);
        rules.setOpensWithEnergy(energyOpens);
        rules.apply(pointEvent(InputE::Plugged, 1));
        EXPECT_EQ(countOf(rules.apply(command(InputE::Availability, 1, true)), SessionAction::Deauthorize), 0u)
            << "energy opens: " << energyOpens;
        // A card comes while it is still Inoperative: refused as it is taken
        Actions later = rules.apply(pointEvent(InputE::Authorized, 1, "K1"));
        const Actions charge = rules.apply(pointEvent(InputE::ChargingStarted, 1, "K1"));
        later.insert(later.end(), charge.begin(), charge.end());
        EXPECT_EQ(countOf(later, SessionAction::SendStart), 0u) << "energy opens: " << energyOpens;
        EXPECT_GE(countOf(later, SessionAction::Deauthorize), 1u) << "energy opens: " << energyOpens;
    }
}

// Availability, reservation and remote start are judged as of after the queued inputs: a session
// queued before them is decided first.
TEST(OcppSessionRules, AvailabilityAndReservationAreJudgedAsOfAfterTheQueue) {
    struct Case {
        const char* name;
        bool transaction;              // connector 1 has an answered transaction of K1 when it comes
        std::vector<SessionInput> queued;
        VerdictE inoperative;           // ChangeAvailability(1, Inoperative)
        VerdictE reservation;           // ReserveNow(1, reservation 6)
        bool remoteStart;               // RemoteStartTransaction(1, K9)
    };
    SessionInput unplug = pointEvent(InputE::Unplugged, 1);
    const Case cases[] = {
        {"idle", false, {}, VerdictE::Accepted, VerdictE::Accepted, true},
        {"a session queued", false, {pointEvent(InputE::Authorized, 1, "K2"), pointEvent(InputE::Plugged, 1, "K2")},
         VerdictE::Scheduled, VerdictE::Occupied, false},
        {"a card waiting for the cable queued", false, {pointEvent(InputE::Authorized, 1, "K2")}, VerdictE::Accepted,
         VerdictE::Occupied, true},
        {"charging, the unplug queued", true, {unplug}, VerdictE::Accepted, VerdictE::Accepted, true},
        {"charging", true, {}, VerdictE::Scheduled, VerdictE::Occupied, false},
        {"inoperative queued", false, {command(InputE::Availability, 1, true)}, VerdictE::Accepted,
         VerdictE::Unavailable, false},
        {"another reservation queued", false, {reserve(1, 5, "R1")}, VerdictE::Accepted, VerdictE::Rejected, false},
        {"the same reservation queued", false, {reserve(1, 6, "K9")}, VerdictE::Accepted, VerdictE::Accepted, true},
    };
    for (const Case& c : cases) {
        SessionRules rules(2);
        SessionStream stream;
        if (c.transaction) {
            rules.apply(pointEvent(InputE::Plugged, 1));
            const Actions actions = rules.apply(pointEvent(InputE::Authorized, 1, "K1"));
            const SessionAction* start = firstOf(actions, SessionAction::SendStart);
            ASSERT_NE(start, nullptr) << c.name;
            rules.apply(answered(1, start->transaction.serial, 1));
        }
        for (const SessionInput& in : c.queued) stream.push(in);
        EXPECT_EQ(stream.availabilityAfterQueued(rules, 1, true), c.inoperative) << c.name;
        EXPECT_EQ(stream.availabilityAfterQueued(rules, 0, true), c.inoperative) << c.name << " (station)";
        EXPECT_EQ(stream.availabilityAfterQueued(rules, 2, true), VerdictE::Accepted) << c.name << " (other)";
        EXPECT_EQ(stream.reservationAfterQueued(rules, 1, 6), c.reservation) << c.name;
        EXPECT_EQ(stream.opensAfterQueued(rules, 1, "K9"), c.remoteStart) << c.name;
        // The connector's record is as it was: judging changes nothing
        EXPECT_EQ(rules.record(1).hasTransaction, c.transaction) << c.name;
    }
}

// A start the central system refuses under an id is stopped by the stack; its report carries that
// id: the row of the charge begun under it (before or after the answer), else, once its card's
// session ended without a charge (or the card began another), a report of its own.
TEST(OcppSessionRules, ARefusedStartsReportCarriesTheIdItWasGiven) {
    enum class ChargeE { Before, After, None, AnotherCard, SameCardAgain };
    struct Case {
        const char* name;
        ChargeE charge;
        int32_t refusedId;
        unsigned long row;  // the row that gets the id (0: its own report)
    };
    const Case cases[] = {{"charged before the answer", ChargeE::Before, 5001, 9},
                          {"charged after the answer", ChargeE::After, 5001, 9},
                          {"not charged", ChargeE::None, 5001, 0},
                          {"another card next", ChargeE::AnotherCard, 5001, 0},
                          // Its charge is the new session's, which is not the refused start's
                          {"the same card again, then its charge", ChargeE::SameCardAgain, 5001, 0},
                          {"no id", ChargeE::None, 0, 0}};
    for (const Case& c : cases) {
        SessionRules rules(2);
        rules.apply(pointEvent(InputE::Plugged, 1));
        const Actions opened = rules.apply(pointEvent(InputE::Authorized, 1, "X1"));
        const SessionAction* start = firstOf(opened, SessionAction::SendStart);
        ASSERT_NE(start, nullptr) << c.name;
        SessionInput charge = pointEvent(InputE::ChargingStarted, 1, "X1");
        charge.reportRow = 9;
        Actions actions;
        if (c.charge == ChargeE::Before) rules.apply(charge);
        actions = rules.apply(answered(1, start->transaction.serial, 0, c.refusedId));
        EXPECT_FALSE(rules.record(1).hasTransaction) << c.name;
        EXPECT_EQ(countOf(actions, SessionAction::SendStop), 0u) << c.name << ": the stack stops it";
        EXPECT_EQ(countOf(actions, SessionAction::Deauthorize), 1u) << c.name;
        Actions later;
        switch (c.charge) {
            case ChargeE::After:
                later = rules.apply(charge);
                break;
            case ChargeE::AnotherCard:
                later = rules.apply(pointEvent(InputE::Authorized, 1, "X2"));
                break;
            case ChargeE::SameCardAgain: {
                later = rules.apply(pointEvent(InputE::Authorized, 1, "X1"));
                EXPECT_EQ(countOf(later, SessionAction::SendStart), 1u) << c.name << ": a transaction of its own";
                const Actions charged = rules.apply(charge);
                later.insert(later.end(), charged.begin(), charged.end());
                break;
            }
            default: {
                SessionInput withdrawn = pointEvent(InputE::Withdrawn, 1);
                withdrawn.tag = "X1";
                later = rules.apply(withdrawn);
            }
        }
        actions.insert(actions.end(), later.begin(), later.end());
        // Its card's end and the car's leaving add nothing
        const Actions end = rules.apply(pointEvent(InputE::Unplugged, 1));
        actions.insert(actions.end(), end.begin(), end.end());
        const size_t records = static_cast<size_t>(
            std::count_if(actions.begin(), actions.end(), [](const SessionAction& a) {
                return a.kind == SessionAction::RecordId && a.id == 5001;
            }));
        EXPECT_EQ(records, c.refusedId == 0 ? 0u : 1u) << c.name;
        if (c.refusedId == 0) continue;
        const SessionAction* record = firstOf(actions, SessionAction::RecordId);
        ASSERT_NE(record, nullptr) << c.name;
        EXPECT_EQ(record->row, c.row) << c.name;
        const size_t own = static_cast<size_t>(std::count_if(actions.begin(), actions.end(), [](const SessionAction& a) {
            return a.kind == SessionAction::WriteReport && a.transaction.idTag == "X1";
        }));
        EXPECT_EQ(own, c.row == 0 ? 1u : 0u) << c.name;
    }
}

// A start the stack gave up may still be answered late, on the same link: the transaction that
// runs takes the id, and the report of one that ended after the giving up waits for it (in
// memory: id -1).
TEST(OcppSessionRules, AStartGivenUpStillTakesALateId) {
    for (const bool endsFirst : {false, true}) {
        const char* name = endsFirst ? "ended before the late id" : "running as the late id comes";
        SessionRules rules(1);
        rules.apply(pointEvent(InputE::Plugged, 1));
        const Actions opened = rules.apply(pointEvent(InputE::Authorized, 1, "X1"));
        const SessionAction* start = firstOf(opened, SessionAction::SendStart);
        ASSERT_NE(start, nullptr) << name;
        SessionInput queued = answered(1, start->transaction.serial, -1);
        queued.startKey = 77;
        rules.apply(queued);
        SessionInput charge = pointEvent(InputE::ChargingStarted, 1, "X1");
        charge.reportRow = 9;
        rules.apply(charge);
        SessionInput id = command(InputE::TransactionId, 1);
        id.startKey = 77;
        id.transactionId = 0;  // given up
        rules.apply(id);
        id.transactionId = 41;
        if (endsFirst) {
            const Actions ended = rules.apply(pointEvent(InputE::Unplugged, 1));
            const SessionAction* await = firstOf(ended, SessionAction::AwaitId);
            ASSERT_NE(await, nullptr) << name;
            EXPECT_EQ(await->startKey, 77) << name;
            EXPECT_EQ(await->id, -1) << name;
            const Actions late = rules.apply(id);
            const SessionAction* awaited = firstOf(late, SessionAction::AwaitedId);
            ASSERT_NE(awaited, nullptr) << name;
            EXPECT_EQ(awaited->id, 41) << name;
            continue;
        }
        rules.apply(id);
        const Actions ended = rules.apply(pointEvent(InputE::Unplugged, 1));
        const SessionAction* stop = firstOf(ended, SessionAction::SendStop);
        ASSERT_NE(stop, nullptr) << name;
        EXPECT_EQ(stop->transaction.id, 41) << name;
        EXPECT_EQ(countOf(ended, SessionAction::AwaitId), 0u) << name;
    }
}

// A start refused late ends the transaction it opened, and only that one: the refusal of a start
// whose transaction another card ended since leaves the later transaction running; the refusal of
// the running transaction's own start (queued, or given up by the stack) ends it.
TEST(OcppSessionRules, ALateRefusalEndsOnlyTheTransactionItsStartOpened) {
    struct Case {
        const char* name;
        int64_t refusedKey;  // the running transaction's start is 78
        bool givenUp;        // the stack gave the running transaction's start up
        bool ends;
    };
    const Case cases[] = {
        {"an earlier start's refusal", 77, false, false},
        {"its own start's refusal", 78, false, true},
        {"its own given-up start's refusal", 78, true, true},
        {"an earlier start's refusal, its start given up", 77, true, false},
    };
    for (const Case& c : cases) {
        SessionRules rules(1);
        rules.apply(pointEvent(InputE::Plugged, 1));
        const Actions opened = rules.apply(pointEvent(InputE::Authorized, 1, "X1"));
        const SessionAction* first = firstOf(opened, SessionAction::SendStart);
        ASSERT_NE(first, nullptr) << c.name;
        SessionInput queued = answered(1, first->transaction.serial, -1);
        queued.startKey = 77;
        rules.apply(queued);
        // Another card ends X1's transaction and opens its own
        const Actions next = rules.apply(pointEvent(InputE::Authorized, 1, "X2"));
        const SessionAction* second = firstOf(next, SessionAction::SendStart);
        ASSERT_NE(second, nullptr) << c.name;
        SessionInput queuedToo = answered(1, second->transaction.serial, -1);
        queuedToo.startKey = 78;
        rules.apply(queuedToo);
        if (c.givenUp) {
            SessionInput id = command(InputE::TransactionId, 1);
            id.startKey = 78;
            id.transactionId = 0;
            rules.apply(id);
        }
        SessionInput refused = command(InputE::TransactionDeAuth, 1);
        refused.startRefused = true;
        refused.startKey = c.refusedKey;
        const Actions taken = rules.apply(refused);
        EXPECT_EQ(countOf(taken, SessionAction::SendStop), c.ends ? 1u : 0u) << c.name;
        EXPECT_EQ(rules.record(1).hasTransaction, !c.ends) << c.name;
        if (!c.ends) {
            EXPECT_EQ(rules.record(1).transaction.idTag, "X2") << c.name;
        }
    }
}

// A card's transaction opened on a charge that ran locally (the charge's card has its
// transaction on another connector) takes only the charge its charge point split off for it: the
// local charge's row never gets its id, whether the split came, and whether the answer came
// before the car left or after.
TEST(OcppSessionRules, ATransactionOpenedOnALocalChargeTakesNoneOfTheLocalChargesRow) {
    struct Case {
        const char* name;
        bool split;         // the charge point split the charge off for the new card (row 12)
        bool answerFirst;   // the start's id came before the car left
    };
    const Case cases[] = {{"split, answered first", true, true},
                          {"split, answered after", true, false},
                          {"not split, answered first", false, true},
                          {"not split, answered after", false, false}};
    for (const Case& c : cases) {
        SessionRules rules(2);
        rules.apply(pointEvent(InputE::Plugged, 2));
        const Actions first = rules.apply(pointEvent(InputE::Authorized, 2, "R1"));
        ASSERT_NE(firstOf(first, SessionAction::SendStart), nullptr) << c.name;
        rules.apply(answered(2, firstOf(first, SessionAction::SendStart)->transaction.serial, 1));
        rules.apply(pointEvent(InputE::Plugged, 1));
        ASSERT_EQ(countOf(rules.apply(pointEvent(InputE::Authorized, 1, "R1")), SessionAction::ChargeLocally), 1u)
            << c.name;
        SessionInput local = pointEvent(InputE::ChargingStarted, 1, "R1");
        local.reportRow = 9;
        rules.apply(local);
        Actions actions = rules.apply(pointEvent(InputE::Authorized, 1, "K2"));
        const SessionAction* start = firstOf(actions, SessionAction::SendStart);
        ASSERT_NE(start, nullptr) << c.name;
        const uint64_t serial = start->transaction.serial;
        const auto add = [&](const Actions& more) { actions.insert(actions.end(), more.begin(), more.end()); };
        if (c.split) {
            SessionInput split = pointEvent(InputE::ChargingResumed, 1, "K2");
            split.reportRow = 12;
            add(rules.apply(split));
        }
        // After: the stack queued the start (-1); its id comes once it ended
        add(rules.apply(answered(1, serial, c.answerFirst ? 3 : -1)));
        add(rules.apply(pointEvent(InputE::Unplugged, 1)));
        for (const SessionAction& a : actions) {
            const bool namesRow = a.kind == SessionAction::RecordId || a.kind == SessionAction::AwaitId ||
                                  a.kind == SessionAction::AdoptRow || a.kind == SessionAction::EndReportAtRecord;
            EXPECT_FALSE(namesRow && a.row == 9) << c.name << ": action " << static_cast<int>(a.kind) << " on row 9";
        }
        const size_t adopted = countOf(actions, SessionAction::AdoptRow);
        const size_t own = static_cast<size_t>(std::count_if(actions.begin(), actions.end(), [](const SessionAction& a) {
            return a.kind == SessionAction::WriteReport && a.transaction.idTag == "K2";
        }));
        // Split: the new row is its report (adopted, or named at its end); else a report of its own
        if (c.split) {
            const bool named = adopted == 1 || std::any_of(actions.begin(), actions.end(), [](const SessionAction& a) {
                return (a.kind == SessionAction::RecordId || a.kind == SessionAction::AwaitId) && a.row == 12;
            });
            EXPECT_TRUE(named) << c.name;
            EXPECT_EQ(own, 0u) << c.name;
        } else {
            EXPECT_EQ(own, 1u) << c.name;
        }
    }
}

// A charge point's event that arrives while a command is judged as of after the queued inputs
// is queued behind the command: the command's answer held for the order the worker decides in.
// (Its one timed wait shows the event's thread is kept out; it is bounded.)
TEST(OcppSessionStream, AnEventArrivingWhileACommandIsJudgedIsQueuedBehindIt) {
    SessionRules rules(2);
    SessionStream stream;
    rules.apply(pointEvent(InputE::Plugged, 1));
    rules.apply(command(InputE::RemoteStart, 1));
    std::mutex m;
    std::condition_variable stamped;
    bool stamping = false;
    std::thread event;
    {
        std::lock_guard<std::mutex> decide(stream.decideLock());
        const std::unique_lock<std::mutex> arrivals = stream.holdArrivals();
        EXPECT_EQ(stream.availabilityAfterQueued(rules, 1, true), VerdictE::Accepted);
        event = std::thread([&] {
            stream.pushStamped(pointEvent(InputE::Authorized, 1, "R1"), [&] {
                {
                    std::lock_guard<std::mutex> lock(m);
                    stamping = true;
                }
                stamped.notify_all();
                return Moment{1700000000000, 10, 1000};
            });
        });
        {
            std::unique_lock<std::mutex> lock(m);
            EXPECT_FALSE(stamped.wait_for(lock, std::chrono::milliseconds(200), [&] { return stamping; }))
                << "the event came in between the judgement and the command";
        }
        stream.push(command(InputE::Availability, 1, true));
    }
    event.join();
    SessionInput first;
    Actions actions;
    ASSERT_TRUE(stream.next(rules, first, actions));
    EXPECT_EQ(first.kind, InputE::Availability);
    ASSERT_TRUE(stream.next(rules, first, actions));
    EXPECT_EQ(first.kind, InputE::Authorized);
    EXPECT_FALSE(rules.record(1).hasTransaction) << "nothing opens on the connector made Inoperative";
}

// A refused start withdraws the charge point's grant, unless another card came while its answer
// was awaited: the charge point holds that card's grant, and its transaction takes the charge
// from the refusal on (the central system was told the refused one ran until then).
TEST(OcppSessionStream, ARefusedStartSparesTheGrantOfALaterCardQueuedBehindIt) {
    struct Case {
        const char* name;
        const char* queued;  // the card whose authorisation waits in the stream ("": none)
        bool withdrawn;
    };
    const Case cases[] = {{"nothing queued", "", true},
                          {"the refused card's own event", "X1", true},
                          {"another card", "X2", false}};
    for (const Case& c : cases) {
        SessionRules rules(2);
        SessionStream stream;
        rules.apply(pointEvent(InputE::Plugged, 1));
        const Actions opened = rules.apply(pointEvent(InputE::Authorized, 1, "X1"));
        const SessionAction* start = firstOf(opened, SessionAction::SendStart);
        ASSERT_NE(start, nullptr) << c.name;
        if (*c.queued != '\0') stream.push(pointEvent(InputE::Authorized, 1, c.queued));
        SessionInput refusal = answered(1, start->transaction.serial, 0, 5001);
        refusal.moment = Moment{1700000002000, 17, 3000};
        const Actions refused = stream.apply(rules, refusal);
        EXPECT_EQ(countOf(refused, SessionAction::Deauthorize), c.withdrawn ? 1u : 0u) << c.name;
        if (c.withdrawn) continue;
        SessionInput next;
        Actions actions;
        ASSERT_TRUE(stream.next(rules, next, actions)) << c.name;
        const SessionAction* later = firstOf(actions, SessionAction::SendStart);
        ASSERT_NE(later, nullptr) << c.name;
        EXPECT_EQ(later->idTag, "X2") << c.name;
        EXPECT_EQ(later->transaction.meterStart, 17) << c.name << ": from the refusal, not from the card";
    }
}

// A stop of the central system that deauthorises the charge point as it comes, of a transaction
// with no charge yet: a charge its charge point began under the transaction's card just before the
// deauthorisation reached it is told behind the stop. That charge's row is the transaction's
// report, with its id and its stop; only where no such charge follows is a report of its own
// written. Either way the session has one row.
TEST(OcppSessionStream, AChargeBegunAsAStopCameIsTheStoppedTransactionsReport) {
    struct Case {
        const char* name;
        InputE stop;                  // RemoteStop or TransactionDeAuth
        std::vector<SessionInput> behind;  // queued behind the stop
        unsigned long report;         // the transaction's report row (0: one of its own)
    };
    SessionInput charge = pointEvent(InputE::ChargingStarted, 1, "X1");
    charge.reportRow = 7;
    SessionInput otherCard = pointEvent(InputE::ChargingStarted, 1, "X2");
    otherCard.reportRow = 7;
    SessionInput otherConnector = pointEvent(InputE::ChargingStarted, 2, "X1");
    otherConnector.reportRow = 8;
    SessionInput withdrawn = pointEvent(InputE::Withdrawn, 1);
    withdrawn.tag = "X1";
    SessionInput id = command(InputE::TransactionId, 1);
    id.transactionId = 9;
    const SessionInput stopped = pointEvent(InputE::ChargingStopped, 1);
    const SessionInput status = pointEvent(InputE::StatusOnly, 1);
    const Case cases[] = {
        {"the charge, then its end", InputE::RemoteStop, {charge, stopped}, 7},
        {"a status and another input before the charge", InputE::RemoteStop, {status, id, otherConnector, charge, stopped}, 7},
        {"the charge of a deauthorisation", InputE::TransactionDeAuth, {charge, stopped}, 7},
        {"nothing behind", InputE::RemoteStop, {}, 0},
        {"the card withdrawn, then a charge", InputE::RemoteStop, {withdrawn, charge}, 0},
        {"another card's charge", InputE::RemoteStop, {otherCard, stopped}, 0},
        {"a charge on another connector", InputE::RemoteStop, {otherConnector}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRules rules(2);
        SessionStream stream;
        rules.apply(pointEvent(InputE::Plugged, 1));
        const Actions opened = rules.apply(pointEvent(InputE::Authorized, 1, "X1"));
        const SessionAction* start = firstOf(opened, SessionAction::SendStart);
        ASSERT_NE(start, nullptr);
        const uint64_t serial = start->transaction.serial;
        rules.apply(answered(1, serial, 1));
        SessionInput stop = command(c.stop, 1);
        stop.moment = Moment{1700000001000, 10, 2000};
        stop.serial = serial;
        stop.pointDeauthorized = true;
        stream.push(stop);
        for (const SessionInput& queued : c.behind) stream.push(queued);

        SessionInput taken;
        Actions actions;
        ASSERT_TRUE(stream.next(rules, taken, actions));
        ASSERT_EQ(taken.kind, c.stop);
        EXPECT_FALSE(rules.record(1).hasTransaction);
        const SessionAction* sent = firstOf(actions, SessionAction::SendStop);
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->transaction.reportRow, c.report);
        EXPECT_EQ(countOf(actions, SessionAction::WriteReport), c.report == 0 ? 1u : 0u);
        EXPECT_EQ(countOf(actions, SessionAction::AdoptRow), c.report == 0 ? 0u : 1u);
        const SessionAction* record = firstOf(actions, SessionAction::RecordId);
        ASSERT_NE(record, nullptr) << "the report gets no id";
        EXPECT_EQ(record->row, c.report) << "row 0: the one WriteReport wrote";
        EXPECT_EQ(record->id, 1);
        // What follows writes no other report of the transaction, nor gives its id to another
        // row, and its card opens nothing more on the connector
        while (stream.next(rules, taken, actions)) {
            for (const SessionAction& a : actions) {
                const bool ofTheStopped = a.transaction.serial == serial;
                EXPECT_FALSE(ofTheStopped && (a.kind == SessionAction::WriteReport || a.kind == SessionAction::AdoptRow)) << a.kind;
                EXPECT_FALSE(a.kind == SessionAction::RecordId && a.id == 1);
                EXPECT_FALSE(a.kind == SessionAction::SendStart && a.connector == 1 && a.idTag == "X1");
            }
        }
    }
}

}  // namespace
