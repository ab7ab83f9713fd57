#include "drivers/rfid/serial/rfid_serial_base.h"

#include <exception>
#include <string>
#include <system_error>

#include "log/logging.h"
#include "zyl/assert.h"
#include "zyl/fs.h"
#include "zyl/thread.h"

namespace zyl::driver::rfid {
namespace fs = std::filesystem;

namespace {

zyl::driver::board::UARTConfig serialSettings() {
    zyl::driver::board::UARTConfig config;
    config.baudRate = RFIDSerialBase::kBaudRate;
    return config;
}

// `path` is a target path; it is looked up under the root prefix, as the port opens it.
bool nodeExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(zyl::fs::rootPath(path), ec);
}

}  // namespace

RFIDSerialBase::RFIDSerialBase(fs::path path, zyl::time::Millis period)
    : Runnable("RFIDSerialBase"), m_period(period), m_path(std::move(path)) {}

RFIDSerialBase::~RFIDSerialBase() {
    // The worker uses the derived reader; it must be gone before any member is.
    if (running()) {
        RunnableBase::stop();
    }
}

fs::path RFIDSerialBase::cdcNode(int n) { return "/dev/ttyACM" + std::to_string(n); }

bool RFIDSerialBase::start() {
    if (running()) {
        return false;
    }
    try {
        // Nodes that do not exist are skipped without an open attempt, which would only log
        // the port's own error lines for each of them.
        for (int n = 0; n < kCdcNodeCount; ++n) {
            m_path = cdcNode(n);
            if (nodeExists(m_path) && open(m_path, UART::kOpenMode, serialSettings())) {
                break;
            }
            if (isOpen()) {
                close();
            }
            LOG_DEBUG("Could not open serial port {}", m_path.string());
        }
        if (!isOpen()) {
            LOG_ERROR("RFID: could not open serial port, worker will retry via reconnect");
        }
        Runnable::start(&RFIDSerialBase::worker, this);
    } catch (const std::exception& e) {
        ZYL_ASSERT_MSG(false, e.what());
    } catch (...) {
        ZYL_ASSERT(false);
    }
    return true;
}

void RFIDSerialBase::stop() {
    try {
        if (running()) {
            RunnableBase::stop();
        }
        if (isOpen()) {
            close();
        }
    } catch (const std::exception& e) {
        ZYL_ASSERT_MSG(false, e.what());
    } catch (...) {
        ZYL_ASSERT(false);
    }
}

bool RFIDSerialBase::reconnect() {
    LOG_WARN("RFID: attempting reconnect...");
    if (isOpen()) {
        close();
    }
    for (int n = 0; n < kCdcNodeCount; ++n) {
        const fs::path node = cdcNode(n);
        if (!nodeExists(node)) {
            continue;
        }
        m_path = node;
        if (open(m_path, UART::kOpenMode, serialSettings())) {
            LOG_INFO("RFID: reconnected on {}", m_path.string());
            return true;
        }
        if (isOpen()) {
            close();
        }
    }
    LOG_WARN("RFID: reconnect failed, will retry later");
    return false;
}

void RFIDSerialBase::onStatusChanged(RFIDConnectionStateE) {}

void RFIDSerialBase::worker(const zyl::RunnableBase::Params* params, RFIDSerialBase* self) {
    ZYL_ASSERT(params != nullptr && self != nullptr);
    LOG_INFO("RFIDSerial worker started.");
    self->m_period.reset();
    while (!params->stopRequested.load()) {
        self->m_period.check();
        if (!self->m_period.expired()) {
            zyl::thread::sleepFor(kLoopPauseMs);
            continue;
        }
        self->cycle();
        self->m_period.reset();
        zyl::thread::sleepFor(kLoopPauseMs);
    }
}

void RFIDSerialBase::cycle() {
    const bool present = nodeExists(m_path);
    const bool good = present && update() == zyl::ErrorE::Ok;
    if (good) {
        if (!m_online.load()) {
            LOG_INFO("RFID reader ONLINE");
            onStatusChanged(RFIDConnectionStateE::Online);
            m_onlineNoted = false;
        }
        if (!m_onlineNoted) {
            m_recovery.noteOnline(m_path.string());
            m_onlineNoted = true;
        }
        m_failures = 0;
        m_online.store(true);
        return;
    }

    if (m_online.load()) {
        LOG_WARN("RFID reader OFFLINE ({})", present ? "update failed" : "serial path gone");
        onStatusChanged(RFIDConnectionStateE::Offline);
    }
    m_online.store(false);
    if (++m_failures < kFailuresBeforeReconnect) {
        return;
    }
    LOG_WARN("RFID: {} consecutive failures, attempting reconnect", m_failures);
    m_failures = 0;
    zyl::thread::sleepFor(kReconnectPauseMs);
    if (reconnect() || !m_recovery.enabled() || m_recovery.twn4PresentOnBus()) {
        return;
    }
    if (m_recovery.countFailedReconnect()) {
        m_recovery.maybeRecover();
    }
}

}  // namespace zyl::driver::rfid
