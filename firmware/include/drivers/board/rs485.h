#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>

#include "drivers/board/uart.h"
#include "zyl/atomic.h"
#include "zyl/countdown.h"
#include "zyl/error.h"
#include "zyl/less.h"
#include "zyl/mutex.h"
#include "zyl/runnable.h"
#include "zyl/time.h"

namespace zyl::driver::board {

class RS485;

// Base of every device on an RS485 bus. The bus worker calls the hooks on its own thread, one
// slave at a time, with the bus I/O mutex held.
//
// A driver must leave the bus before its own members go: its destructor (or deinit) calls
// detachAndWait(). The base destructor only checks that this happened; a slave destroyed while
// still attached ends the process, since the worker may already have run its hooks on a
// half-destroyed object.
class RS485SlaveBase {
public:
    // Keeps the bus alive while the slave exists when the bus is shared-owned.
    RS485SlaveBase(RS485& bus, const zyl::time::Millis& period);
    virtual ~RS485SlaveBase();
    RS485SlaveBase(const RS485SlaveBase&) = delete;
    RS485SlaveBase& operator=(const RS485SlaveBase&) = delete;

    virtual zyl::ErrorE poll() = 0;
    virtual zyl::ErrorE configureHardware() { return zyl::ErrorE::Ok; }
    virtual zyl::ErrorE configureHardwarePreStep() { return zyl::ErrorE::Ok; }
    virtual void deinitHardware() {}
    virtual void onDetached() {}

    size_t read(uint8_t* buffer, size_t count);
    size_t available() const;
    size_t write(const uint8_t* buffer, size_t count);

    // Worker only.
    void markDetached();
    void setOnline(bool online);

    // Requests the detach and waits (every 10 ms) until the worker has run the detach hooks.
    // Without a running worker the detach runs on the calling thread. A negative time-out waits
    // without limit; the result says whether the slave is detached. Must not be called from
    // the slave's own hooks.
    bool detachAndWait(long timeoutMs = -1);
    bool attached() const { return m_attached.load(); }

private:
    friend class RS485;

    RS485* m_bus;
    std::shared_ptr<RS485> m_busHold;
    zyl::timer::Countdown m_countdown;
    zyl::Mutex m_statusMutex;
    zyl::Atomic<bool> m_attached{false};
    zyl::Atomic<bool> m_detachRequested{false};
    bool m_online = false;
    bool m_preStepDone = false;
    bool m_configured = false;
};

// Master of one RS485 bus: a serial port and a worker thread ("RS485") that serves the attached
// slaves one after the other, each at its own period.
// Lock order: the slave-list mutex and the I/O mutex are never held together.
class RS485 : public UART,
              public zyl::Runnable<void (*)(const zyl::RunnableBase::Params*, RS485*), RS485*>,
              public std::enable_shared_from_this<RS485> {
public:
    using WorkerFn = void (*)(const zyl::RunnableBase::Params*, RS485*);

    RS485();
    ~RS485() override;

    bool start(std::filesystem::path path, const UARTConfig& config);
    void stop();

    void attachSlave(RS485SlaveBase* slave);
    void detachSlave(RS485SlaveBase* slave);

    void processPendingDetaches();
    void detachAllSlavesInternal();

    static void worker(const zyl::RunnableBase::Params* params, RS485* bus);

    // The available flag: true from a successful start until stop.
    bool isAvailable() const { return m_available.load(); }
    // True from the start of a worker until it has detached its slaves on the way out.
    bool workerActive() const { return m_workerActive.load(); }
    size_t slaveCount();

protected:
    // One pass over the due slaves; `quiet` is the dummy worker's variant.
    void serveDueSlaves(bool quiet);
    // Starts `fn` as the worker of this bus.
    void startWorker(WorkerFn fn);
    // The worker's way out: detaches every slave and clears the worker-active flag.
    void workerExit();
    // The pause after a pass: until the next slave is due (at least the pass pause) when
    // `serving`, else up to the idle wait; an attach, a detach request or a stop since the pass
    // began (processPendingDetaches) ends it early.
    void waitForWork(const zyl::RunnableBase::Params* params, bool serving);

private:
    friend class RS485SlaveBase;

    // Detaches one slave on the calling thread (no worker runs).
    void detachNow(RS485SlaveBase* slave);

    zyl::Mutex m_slaveListMutex;
    zyl::Mutex m_ioMutex{"rs485_com"};
    std::set<RS485SlaveBase*, zyl::Less<RS485SlaveBase*>> m_slaves;
    std::set<RS485SlaveBase*> m_pendingDetach;
    // With m_slaveListMutex: the worker's wake-up on attach, detach request and stop.
    std::condition_variable_any m_wake;
    uint64_t m_changes = 0;
    uint64_t m_changesSeen = 0;  // m_changes when the worker's last pass began
    bool m_stopping = false;
    zyl::Atomic<bool> m_available{false};
    zyl::Atomic<bool> m_workerActive{false};
};

}  // namespace zyl::driver::board
