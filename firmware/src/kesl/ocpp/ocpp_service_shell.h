#pragma once

// The life cycle both OCPP services share: the worker thread and its turns, the stop, the
// connection status and its callback, the connector map and the queue of charge-point events.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kesl/cp/cp_event.h"
#include "kesl/cp/cp_records.h"
#include "kesl/ocpp/session_rules.h"
#include "kesl/protocol/ocpp_protocol_service.h"
#include "zyl/less.h"
#include "zyl/optional.h"

namespace kesl {

// What the charge points reported, waiting for the worker's next turn.
template <typename Entry>
class OcppStatusQueue {
public:
    void push(Entry entry) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_entries.push_back(std::move(entry));
    }
    // Everything queued so far, oldest first.
    std::vector<Entry> take() {
        std::vector<Entry> taken;
        std::lock_guard<std::mutex> lock(m_lock);
        taken.swap(m_entries);
        return taken;
    }

private:
    std::mutex m_lock;
    std::vector<Entry> m_entries;
};

// The earliest moment one of the worker's duties falls due, gathered after a turn.
class OcppNextDuty {
public:
    using Clock = std::chrono::steady_clock;

    OcppNextDuty(Clock::time_point now, std::chrono::milliseconds turn) : m_now(now), m_turn(turn) {}
    Clock::time_point now() const { return m_now; }
    // A duty due at `when`; one already due runs in the next turn.
    void at(Clock::time_point when) {
        if (!m_set || when < m_at) m_at = when;
        m_set = true;
    }
    // A duty that looks again after a short turn (a state only polling sees change).
    void soon() { at(m_now + m_turn); }
    // How long the worker may wait; false: until it is woken.
    bool wait(std::chrono::milliseconds& duration) const;

private:
    Clock::time_point m_now;
    std::chrono::milliseconds m_turn;
    Clock::time_point m_at{};
    bool m_set = false;
};

// A protocol version fills in the hooks; the worker calls them in this order: createStack,
// then (listening to the charge points) beforeTurns, processStatuses and workerTurn every turn
// until a stop, afterListening. Between turns the worker waits for the earliest duty of
// planTurn, a charge-point event, wakeWorker() or the stop. A service stops in its own
// destructor, while its hooks still exist.
class OcppServiceShell : public cp::CPEventListener {
public:
    using Status = protocol::ProtocolConnectionStatusE;

    ~OcppServiceShell() override;
    OcppServiceShell(const OcppServiceShell&) = delete;
    OcppServiceShell& operator=(const OcppServiceShell&) = delete;

    void setConnectionStateCallback(std::function<void(Status)> callback);
    // Called on the worker as each turn begins, holding no lock; set before start().
    void setBeforeTurn(std::function<void()> beforeTurn) { m_beforeTurn = std::move(beforeTurn); }
    void start();
    // Wakes the worker, stops the stack and waits for the worker; then Disconnected.
    void stop();
    // Stops as a killed process ends: the input being carried out is the last, nothing queued is
    // taken and nothing is closed (no session ended, no shutdown told); what is on disk stays as it
    // was. For tests of what a restart finds.
    void kill();
    bool running() const { return m_running.load(); }
    Status connectionStatus() const { return m_connectionStatus.load(); }
    // Queues the event (queueEvent) and wakes the worker.
    void onCPEvent(cp::CPEventData const& event) final;
    // Wakes the worker: it takes a turn at once and looks at its duties again (the clock it
    // reads may have moved). Returns the wake-up's number.
    uint64_t wakeWorker();
    // A turn that began after wake-up `wake` has ended.
    bool turnTakenSince(uint64_t wake) const { return m_turnsDone.load() >= wake; }
    // Until turnTakenSince(wake), `bound` at most; false when no such turn ended.
    bool waitTurnTaken(uint64_t wake, std::chrono::milliseconds bound) const;
    // Inputs of the sessions queued or being carried out.
    // The queue is read first: the worker marks its deciding before it takes an input, so an input
    // gone from the queue is still waiting while the mark stands (the other order misses an input
    // taken between the two reads)
    bool inputsWaiting() const { return inputsQueued() || m_deciding.load(); }
    // Until none is left, `bound` at most; false when some input still waits.
    bool waitInputsTaken(std::chrono::milliseconds bound) const;
    virtual uint32_t authorizeIdTag(const std::string& idTag, protocol::IProtocolService::IdTokenTypeE type) = 0;
    virtual protocol::CardBinding cardBinding(const std::string& idTag) = 0;
    virtual std::string cardRefusal(const std::string& idTag, uint32_t chargePoint) = 0;

protected:
    static constexpr std::chrono::milliseconds kTurn{100};
    static constexpr std::chrono::seconds kCloseBudget{6};

    // `name` leads the log lines ("OCPP 1.6"); `unit` names what a connector number counts
    // ("connector", "EVSE").
    OcppServiceShell(const char* name, const char* unit) : m_name(name), m_unit(unit) {}

    // Before the worker starts, on the starting thread: what each run starts afresh with, and
    // the stack's link callback.
    virtual void prepareStart() = 0;
    // Creates and starts the stack; false ends the worker.
    virtual bool createStack() = 0;
    // On the worker, the connector map built, just before it listens to the charge points.
    virtual void beforeListening() {}
    // Before the first turn; false ends the worker.
    virtual bool beforeTurns() { return true; }
    // A charge point's event, on the thread that reports it.
    virtual void queueEvent(cp::CPEventData const& event) = 0;
    // Each turn: first what the charge points reported, then the version's own steps.
    virtual void processStatuses() = 0;
    virtual void workerTurn() = 0;
    // After each turn: when the version's duties fall due next.
    virtual void planTurn(OcppNextDuty& next) = 0;
    // The version's clock, which its duties are planned on.
    virtual OcppNextDuty::Clock::time_point dutyClock() const = 0;
    // Inputs of the sessions queued for the worker (the version's stream).
    virtual bool inputsQueued() const = 0;
    // The worker carries out the queued inputs while one lives; its end wakes waitInputsTaken().
    class Deciding {
    public:
        explicit Deciding(OcppServiceShell& shell) : m_shell(shell) { m_shell.m_deciding.store(true); }
        ~Deciding() {
            m_shell.m_deciding.store(false);
            m_shell.workerProgressed();
        }
        Deciding(const Deciding&) = delete;
        Deciding& operator=(const Deciding&) = delete;

    private:
        OcppServiceShell& m_shell;
    };
    // The worker's last step while it listened to the charge points.
    virtual void afterListening() {}
    // On the worker once a stop was requested, the stack still running: ends what the central
    // system must see ended; stop() waits for it up to kCloseBudget before it stops the stack.
    virtual void closeOnStop() {}
    // In stop(), once the stop is requested and the worker woken.
    virtual void beforeStackStop() {}
    // With m_chargePointLock shared: lets a call in flight on the worker end.
    virtual void stopStack() = 0;
    // With m_chargePointLock unique, after the worker ended.
    virtual void releaseStack() = 0;
    // In stop(), before the status becomes Disconnected.
    virtual void afterStop() {}

    void setStatus(Status status) { m_connectionStatus.store(status); }
    // Logs why the stack is not running and sets Error.
    void stackFailed(const std::string& what);
    // Sets the status only from Connecting or Connected, so a drop seen meanwhile stays visible
    void setStatusWhileLinked(Status status);
    void notifyConnectionState();
    // Sleeps up to `duration` of real time; false when a stop was requested.
    bool pause(std::chrono::milliseconds duration);

    // The charge points in connector order; numbers count from 1.
    void buildConnectorMap();
    zyl::Optional<cp::InternalId> idOf(long number) const;
    // 0 when the charge point has no number.
    unsigned int numberOf(const cp::InternalId& id) const;
    unsigned int mappedCount() const;

    // Who authorised the session an event belongs to, and under which token: the event's,
    // else the charge point's own while it is authorised. `authorized` is false for an event
    // outside an authorised session.
    struct SessionAuthorization {
        bool authorized = false;
        std::string token;
        cp::common::AuthorizedByE source = cp::common::AuthorizedByE::not_charging;
    };
    static SessionAuthorization sessionAuthorization(cp::CPEventData const& event);
    // The charge point's state as it stands now, for an input made now.
    static session::PointReport pointReportOf(const cp::InternalId& id);
    // Why a card (`idTag` of the group `parent`) opens no transaction on a connector whose record
    // is `r`, as the rules refuse it: "unavailable", "reserved"; empty when it opens.
    static std::string refusalOf(const session::SessionRecord& r, const std::string& idTag, const std::string& parent);

    // Written by the worker and stop() under the unique lock; an authorisation holds the
    // shared lock for its whole call, so the stack outlives it.
    mutable std::shared_mutex m_chargePointLock;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false};
    // Set by kill(): no further input is taken
    std::atomic<bool> m_killed{false};
    std::atomic<Status> m_connectionStatus{Status::Disconnected};

private:
    void workerLoop();
    // Until the next duty, a wake-up or the stop.
    void waitForTurn();
    // What the waits of waitTurnTaken() and waitInputsTaken() look at may have changed.
    void workerProgressed();

    const char* m_name;
    const char* m_unit;
    std::thread m_worker;
    std::function<void()> m_beforeTurn;
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    bool m_closed = false;  // under m_wakeLock: the worker is past closeOnStop()
    bool m_woken = false;   // under m_wakeLock: a wake-up since the current turn began
    uint64_t m_wakes = 0;   // under m_wakeLock: the wake-ups so far
    uint64_t m_turnFrom = 0;  // the worker's: the wake-ups there were when its current turn began
    std::atomic<uint64_t> m_turnsDone{0};  // m_turnFrom of the last turn ended
    std::atomic<bool> m_deciding{false};   // a Deciding lives
    // m_progressed: the worker ended a turn, or carried out the queued inputs
    mutable std::mutex m_progressLock;
    mutable std::condition_variable m_progressed;

    mutable std::mutex m_mapLock;
    std::map<cp::InternalId, unsigned int, zyl::Less<cp::InternalId>> m_numberOf;
    std::vector<cp::InternalId> m_idOf;  // element n - 1: the charge point of number n

    std::mutex m_callbackLock;
    std::function<void(Status)> m_callback;
};

// The shell over one stack type, which it keeps where the worker and stop() reach it.
template <typename Stack>
class OcppStackShell : public OcppServiceShell {
protected:
    enum class FailedStartE { Keep, Release };

    using OcppServiceShell::OcppServiceShell;

    void stopStack() override {
        if (m_chargePoint) m_chargePoint->stop();
    }
    void releaseStack() override { m_chargePoint.reset(); }

    // Keeps the created stack (`kind` names its type) and starts it. False when it was not
    // created or did not start (the status is then Error), or a stop came first; under
    // Release a stack that did not start is stopped and dropped at once.
    bool startStack(std::unique_ptr<Stack> created, const char* kind, FailedStartE onFailure) {
        if (!created) {
            stackFailed(std::string("Failed to create ") + kind);
            return false;
        }
        Stack* stack = created.get();
        {
            std::unique_lock<std::shared_mutex> lock(m_chargePointLock);
            m_chargePoint = std::move(created);
        }
        if (!m_stopRequested.load() && stack->start()) return true;
        if (!m_stopRequested.load()) {
            stackFailed("Failed to start charge point");
            if (onFailure == FailedStartE::Release) {
                std::unique_lock<std::shared_mutex> lock(m_chargePointLock);
                m_chargePoint->stop();
                m_chargePoint.reset();
            }
        }
        return false;
    }

    // Under m_chargePointLock
    std::unique_ptr<Stack> m_chargePoint;
};

}  // namespace kesl
