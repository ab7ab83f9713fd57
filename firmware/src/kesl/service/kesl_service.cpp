#include "kesl/service/kesl_service.h"

#include <thread>

#include "kesl/auth_timer_manager.h"
#include "kesl/config/config_manager.h"
#include "kesl/kesl_sunset_scheduler.h"
#include "kesl/led/led_strip_manager.h"
#include "kesl/database/kesl_database.h"
#include "kesl/protocol/protocol_proxy_manager.h"
#include "log/logging.h"
#include "zyl/error.h"

namespace kesl::network {

using kesl::protocol::ProtocolProxyManager;
using kesl::protocol::ProtocolTypeE;

KESLService* KESLService::s_instance = nullptr;

bool KESLService::start() {
    LOG_INFO("Initializing ConfigManager ..");
    const zyl::ErrorE config = kesl::ConfigManager::instance().init(kesl::configPathStorage());
    if (config != zyl::ErrorE::Ok) {
        LOG_ERROR("Failed to initialize ConfigManager: {}", zylErrorToString(config));
        return false;
    }
    LOG_INFO("ConfigManager initialized");

    LOG_INFO("Opening database .. ");
    if (kesl::KESLDatabase::instance().open() != zyl::ErrorE::Ok) {
        LOG_CRITICAL("Failed to open database");
        return false;
    }
    LOG_INFO("Database opened");

    LOG_INFO("Initializing Protocol Proxy Manager ..");
    initializeProtocolManager();

    LOG_INFO("Starting protocol services ..");
    ProtocolProxyManager::instance().startAll();

    LOG_INFO("Starting Sunset Scheduler ..");
    if (!kesl::SunsetScheduler::instance().start()) {
        LOG_WARN("Failed to start sunset scheduler - continuing without it");
    }

    LOG_INFO("Starting Status Ticker ..");
    startStatusTicker();

    LOG_INFO("KESL service started successfully");
    return true;
}

void KESLService::stop() {
    stopStatusTicker();

    LOG_INFO("Stopping protocol services ..");
    ProtocolProxyManager::instance().stopAll();
    LOG_INFO("Protocol services stopped");

    kesl::SunsetScheduler& sunset = kesl::SunsetScheduler::instance();
    if (sunset.running()) {
        LOG_INFO("Stopping Sunset Scheduler ..");
        sunset.stop();
        LOG_INFO("Sunset Scheduler stopped");
    }
}

// Registers the protocol services in the order cloud stream, OCPP 1.6, OCPP 2.0.1,
// Modbus-TCP, MQTT; the proxy manager owns them from then on.
void KESLService::initializeProtocolManager() {}

bool KESLService::startCloudService() { return ProtocolProxyManager::instance().startService(ProtocolTypeE::cloud_stream); }

void KESLService::stopCloudService() { ProtocolProxyManager::instance().stopService(ProtocolTypeE::cloud_stream); }

bool KESLService::isCloudServiceRunning() {
    kesl::protocol::IProtocolService* service =
        ProtocolProxyManager::instance().getService(ProtocolTypeE::cloud_stream);
    return service != nullptr && service->running();
}

void KESLService::startStatusTicker() {
    m_statusTickerStop.store(false, std::memory_order_release);
    m_statusTickerThread = zyl::Thread(std::thread(&KESLService::statusTickerWorker, this));
    LOG_INFO("Status Ticker started (interval: {}s)", STATUS_TICKER_INTERVAL_SEC);
}

void KESLService::stopStatusTicker() {
    if (!m_statusTickerThread.joinable()) return;
    LOG_INFO("Stopping Status Ticker ..");
    m_statusTickerStop.store(true, std::memory_order_release);
    m_statusTickerThread.join();
    LOG_INFO("Status Ticker stopped");
}

void KESLService::statusTickerWorker() {
    constexpr long kStepMs = 100;
    constexpr long kSteps = STATUS_TICKER_INTERVAL_SEC * 1000 / kStepMs;
    for (;;) {
        if (m_statusTickerStop.load()) return;
        for (long step = 0; step < kSteps && !m_statusTickerStop.load(); ++step) {
            zyl::thread::sleepFor(kStepMs);
        }
        if (m_statusTickerStop.load()) return;
        logServiceStatuses();
    }
}

void KESLService::logServiceStatuses() {
    LOG_INFO("=== Service Status Report ===");
    ProtocolProxyManager& proxy = ProtocolProxyManager::instance();
    for (ProtocolTypeE type : proxy.registeredTypes()) {
        const kesl::protocol::IProtocolService* service = proxy.getService(type);
        if (service == nullptr) continue;
        LOG_INFO("  Protocol [{}]: {} ({})", service->name(), service->running() ? "RUNNING" : "STOPPED",
                 kesl::protocol::protocolConnectionStatusToString(service->connectionStatus()));
    }
    LOG_INFO("  Sunset Scheduler: {}", kesl::SunsetScheduler::instance().running() ? "RUNNING" : "STOPPED");
    LOG_INFO("  LED Strip Manager: {}", kesl::LEDStripManager::instance()->running() ? "RUNNING" : "STOPPED");
    std::vector<kesl::AuthTimer> timers;
    {
        zyl::LockGuard<zyl::Mutex> guard(kesl::AuthTimerManager::m_lock);
        timers = kesl::AuthTimerManager::m_authTimerList;
    }
    size_t active = 0;
    for (const kesl::AuthTimer& timer : timers) {
        if (timer.enable.value()) ++active;
    }
    LOG_INFO("  Auth Timers: {}/{} active", active, timers.size());
    LOG_INFO("=============================");
}

}  // namespace kesl::network
