#include "drivers/board/rs485.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <vector>

#include "log/logging.h"
#include "zyl/assert.h"
#include "zyl/thread.h"

namespace zyl::driver::board {
namespace {

constexpr long kPassPauseMs = 10;
constexpr long kIdleWaitMs = 1000;
constexpr long kDetachPollMs = 10;

std::atomic<uint32_t> s_failCount{0};

// Counts one failed write; true when this one is to be logged.
bool countFailure(uint32_t& count) {
    const uint32_t before = s_failCount.fetch_add(1);
    count = before + 1;
    return before % 64 == 0;
}

template <typename F>
void guarded(F&& hook) {
    try {
        hook();
    } catch (const std::exception& e) {
        LOG_ERROR("Exception caught: {}", e.what());
    } catch (...) {
        LOG_ERROR("Unknown exception caught");
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// RS485SlaveBase

RS485SlaveBase::RS485SlaveBase(RS485& bus, const zyl::time::Millis& period)
    : m_bus(&bus), m_busHold(bus.weak_from_this().lock()), m_countdown(period) {}

RS485SlaveBase::~RS485SlaveBase() {
    if (m_attached.load()) {
        LOG_CRITICAL("RS485: Slave destroyed while attached; its driver must detach in its own destructor");
        zyl::_Assert(false, ZYL_FILE_NAME, __LINE__, "RS485 slave destroyed while attached");
    }
}

size_t RS485SlaveBase::read(uint8_t* buffer, size_t count) {
    if (m_bus == nullptr || !m_bus->isOpen()) {
        return 0;
    }
    return m_bus->UART::read(buffer, count);
}

size_t RS485SlaveBase::available() const {
    if (m_bus == nullptr || !m_bus->isOpen()) {
        return 0;
    }
    return m_bus->UART::available();
}

size_t RS485SlaveBase::write(const uint8_t* buffer, size_t count) {
    uint32_t failures = 0;
    if (m_bus == nullptr) {
        if (countFailure(failures)) {
            LOG_ERROR("RS485 slave write: m_bus is NULL (count={})", failures);
        }
        return 0;
    }
    if (!m_bus->isOpen()) {
        if (countFailure(failures)) {
            LOG_ERROR("RS485 slave write: bus not open (available={}, count={})", m_bus->isAvailable(), failures);
        }
        return 0;
    }
    const size_t written = m_bus->UART::write(buffer, count);
    if (written == count) {
        return count;
    }
    if (countFailure(failures)) {
        LOG_ERROR("RS485 slave write: short write {}/{} (count={})", written, count, failures);
    }
    return written;
}

void RS485SlaveBase::markDetached() {
    m_attached.store(false);
    m_detachRequested.store(false);
}

void RS485SlaveBase::setOnline(bool online) {
    zyl::LockGuard<zyl::Mutex> guard(m_statusMutex);
    m_online = online;
}

bool RS485SlaveBase::detachAndWait(long timeoutMs) {
    if (!m_attached.load()) {
        return true;
    }
    if (m_bus == nullptr) {
        markDetached();
        return true;
    }
    m_bus->detachSlave(this);
    const zyl::time::Millis start = zyl::time::getUpTime();
    while (m_attached.load()) {
        if (!m_bus->workerActive()) {
            m_bus->detachNow(this);
            break;
        }
        if (timeoutMs >= 0 && (zyl::time::getUpTime() - start).value() >= timeoutMs) {
            return false;
        }
        zyl::thread::sleepFor(kDetachPollMs);
    }
    // The worker clears the flag before its onDetached call; that call ends under this mutex.
    zyl::LockGuard<zyl::Mutex> guard(m_bus->m_slaveListMutex);
    return true;
}

// ---------------------------------------------------------------------------
// RS485

RS485::RS485() : UART(), Runnable("RS485") {}

RS485::~RS485() { stop(); }

bool RS485::start(std::filesystem::path path, const UARTConfig& config) {
    try {
        if (m_workerActive.load()) {
            LOG_ERROR("RS485 start: bus already running");
            return false;
        }
        if (UART::open(std::move(path), kOpenMode, config)) {
            m_available.store(true);
            startWorker(&RS485::worker);
            return true;
        }
        LOG_ERROR("Could not open serial port");
        return false;
    } catch (const std::exception& e) {
        LOG_ERROR("RS485 start exception: {}", e.what());
    } catch (...) {
        LOG_ERROR("RS485 start unknown exception");
    }
    return false;
}

void RS485::startWorker(WorkerFn fn) {
    {
        zyl::LockGuard<zyl::Mutex> guard(m_slaveListMutex);
        m_stopping = false;
    }
    m_workerActive.store(true);
    Runnable::start(fn, this);
}

void RS485::stop() {
    try {
        {
            zyl::LockGuard<zyl::Mutex> guard(m_slaveListMutex);
            m_stopping = true;
            m_wake.notify_all();
        }
        RunnableBase::stop();
        if (isOpen()) {
            close();
        }
        m_available.store(false);
        // Slaves attached while no worker ran are detached here; a worker that is still
        // running after the bounded stop detaches them itself when it ends.
        if (!m_workerActive.load()) {
            detachAllSlavesInternal();
        }
    } catch (...) {
        LOG_ERROR("RS485 stop exception");
    }
}

void RS485::attachSlave(RS485SlaveBase* slave) {
    if (slave == nullptr) {
        LOG_ERROR("RS485: Cannot attach null slave");
        return;
    }
    if (slave->m_bus != this) {
        LOG_ERROR("RS485: Cannot attach a slave built for another bus");
        return;
    }
    zyl::LockGuard<zyl::Mutex> guard(m_slaveListMutex);
    if (m_slaves.insert(slave).second) {
        // A slave attached again (its bus was restarted) is configured anew.
        slave->m_preStepDone = false;
        slave->m_configured = false;
        slave->m_countdown.reset();
        slave->m_attached.store(true);
        slave->m_detachRequested.store(false);
        ++m_changes;
        m_wake.notify_all();
        LOG_INFO("RS485: Slave attached (total: {})", m_slaves.size());
    } else {
        LOG_WARN("RS485: Slave already attached");
    }
}

void RS485::detachSlave(RS485SlaveBase* slave) {
    zyl::LockGuard<zyl::Mutex> guard(m_slaveListMutex);
    if (m_slaves.count(slave) != 0) {
        slave->m_detachRequested.store(true);
        m_pendingDetach.insert(slave);
        ++m_changes;
        m_wake.notify_all();
        LOG_DEBUG("RS485: Slave marked for detach");
    }
}

size_t RS485::slaveCount() {
    zyl::LockGuard<zyl::Mutex> guard(m_slaveListMutex);
    return m_slaves.size();
}

void RS485::processPendingDetaches() {
    zyl::LockGuard<zyl::Mutex> guard(m_slaveListMutex);
    // Changes from here on, also those made during the pass, end the next wait early.
    m_changesSeen = m_changes;
    for (auto it = m_slaves.begin(); it != m_slaves.end();) {
        RS485SlaveBase* slave = *it;
        if (!slave->m_detachRequested.load()) {
            ++it;
            continue;
        }
        it = m_slaves.erase(it);
        guarded([slave] { slave->deinitHardware(); });
        slave->markDetached();
        guarded([slave] { slave->onDetached(); });
        m_pendingDetach.erase(slave);
        LOG_INFO("RS485: Slave detached (remaining: {})", m_slaves.size());
    }
}

void RS485::detachAllSlavesInternal() {
    zyl::LockGuard<zyl::Mutex> guard(m_slaveListMutex);
    while (!m_slaves.empty()) {
        RS485SlaveBase* slave = *m_slaves.begin();
        m_slaves.erase(m_slaves.begin());
        guarded([slave] { slave->deinitHardware(); });
        slave->markDetached();
        guarded([slave] { slave->onDetached(); });
    }
    m_pendingDetach.clear();
}

void RS485::detachNow(RS485SlaveBase* slave) {
    zyl::LockGuard<zyl::Mutex> guard(m_slaveListMutex);
    if (m_slaves.erase(slave) == 0) {
        slave->markDetached();
        return;
    }
    guarded([slave] { slave->deinitHardware(); });
    slave->markDetached();
    guarded([slave] { slave->onDetached(); });
    m_pendingDetach.erase(slave);
    LOG_INFO("RS485: Slave detached (remaining: {})", m_slaves.size());
}

void RS485::serveDueSlaves(bool quiet) {
    std::vector<RS485SlaveBase*> due;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_slaveListMutex);
        for (RS485SlaveBase* slave : m_slaves) {
            if (slave->m_detachRequested.load()) {
                continue;
            }
            slave->m_countdown.check();
            if (slave->m_countdown.expired()) {
                due.push_back(slave);
            }
        }
    }
    for (RS485SlaveBase* slave : due) {
        if (!slave->m_attached.load() || slave->m_detachRequested.load()) {
            continue;
        }
        zyl::LockGuard<zyl::Mutex> io(m_ioMutex);
        guarded([slave, quiet] {
            if (!slave->m_preStepDone) {
                const zyl::ErrorE result = slave->configureHardwarePreStep();
                if (result == zyl::ErrorE::Ok) {
                    slave->m_preStepDone = true;
                } else if (!quiet) {
                    LOG_WARN("RS485: Slave pre-step config failed: {}", static_cast<uint32_t>(result));
                }
            } else if (!slave->m_configured) {
                if (!quiet) {
                    LOG_DEBUG("RS485: Configuring slave...");
                }
                const zyl::ErrorE result = slave->configureHardware();
                if (result == zyl::ErrorE::Ok) {
                    slave->m_configured = true;
                    if (quiet) {
                        LOG_INFO("RS485 Dummy: Slave configured");
                    } else {
                        LOG_INFO("RS485: Slave configured");
                    }
                } else if (!quiet) {
                    LOG_WARN("RS485: Slave config failed: {}", static_cast<uint32_t>(result));
                }
            } else {
                const zyl::ErrorE result = slave->poll();
                if (!quiet && result != zyl::ErrorE::Ok) {
                    LOG_DEBUG("RS485: Slave poll returned: {}", static_cast<uint32_t>(result));
                }
            }
        });
        slave->m_countdown.reset();
    }
}

void RS485::waitForWork(const zyl::RunnableBase::Params* params, bool serving) {
    zyl::LockGuard<zyl::Mutex> guard(m_slaveListMutex);
    long waitMs = kIdleWaitMs;
    if (serving) {
        for (RS485SlaveBase* slave : m_slaves) {
            // Rounded up: waking before the deadline would only cost another pass.
            const long dueMs = (zyl::time::Nanos(slave->m_countdown.remaining()).value() + 999999) / 1000000;
            waitMs = std::min(waitMs, dueMs);
        }
        waitMs = std::max(waitMs, kPassPauseMs);
    }
    m_wake.wait_for(m_slaveListMutex, std::chrono::milliseconds(waitMs),
                    [&] { return m_changes != m_changesSeen || m_stopping || params->stopRequested.load(); });
}

void RS485::workerExit() {
    detachAllSlavesInternal();
    m_workerActive.store(false);
}

void RS485::worker(const zyl::RunnableBase::Params* params, RS485* bus) {
    zyl::_Assert(params != nullptr && bus != nullptr, ZYL_FILE_NAME, __LINE__);
    LOG_INFO("RS485 worker started");
    guarded([params, bus] {
        while (!params->stopRequested.load()) {
            bus->processPendingDetaches();
            bus->serveDueSlaves(false);
            bus->waitForWork(params, true);
        }
    });
    bus->workerExit();
    LOG_INFO("RS485 worker stopped");
}

}  // namespace zyl::driver::board
