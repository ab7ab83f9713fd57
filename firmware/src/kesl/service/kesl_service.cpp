/*
 * Brings the station's services up in order of dependency and takes them down again. Configuration
 * comes first because the later steps read their sections from it; the websocket server, the
 * device manager and the HTTP server must also start, while discovery, coordination and the sunset
 * scheduler may fail with a warning. Most services are process-wide singletons, so this class
 * mainly holds flags for what it started, the cloud client, the peer connector and the status
 * thread. That thread logs a report at a fixed interval until stop() ends it.
 */
#include "kesl/service/kesl_service.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "kesl/auth_timer_manager.h"
#include "kesl/cloud/wire_log.h"
#include "kesl/config/config_manager.h"
#include "kesl/coordination/discovery_client.h"
#include "kesl/coordination/discovery_server.h"
#include "kesl/coordination/display_sync_manager.h"
#include "kesl/coordination/group_current_limit_manager.h"
#include "kesl/coordination/group_current_wiring.h"
#include "kesl/coordination/peer_connector.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/coordination/station_key_file.h"
#include "kesl/coordination/topological_sync_stores.h"
#include "kesl/coordination/sync_session_holder.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/http/kesl_http_service.h"
#include "kesl/rfid/rfid_manager.h"
#include "kesl/kesl_sunset_scheduler.h"
#include "kesl/led/led_strip_manager.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/ocpp201/ocpp201_service.h"
#include "kesl/ocpp16/ocpp16_service.h"
#include "kesl/protocol/cloud_stream_protocol_adapter.h"
#include "kesl/protocol/ocpp_protocol_service.h"
#include "kesl/protocol/modbus_tcp_protocol_adapter.h"
#include "kesl/protocol/mqtt_protocol_service.h"
#include "kesl/protocol/protocol_proxy_manager.h"
#include "kesl/ws/kesl_websocket_service.h"
#include "log/logging.h"
#include "zyl/error.h"

namespace kesl::network {

using kesl::protocol::ProtocolProxyManager;
using kesl::protocol::ProtocolTypeE;

// While this is null, cloudConnectionStatusString() answers "disconnected".
KESLService* KESLService::s_instance = nullptr;

KESLService::KESLService() = default;
KESLService::~KESLService() = default;

namespace {

// Lines of the cloud websocket library, as "[wire] ..." at the matching level.
void wireLogger(kesl::wire::LogLevel level, const char* format, va_list args) {
    // Longer lines are cut to 1023 characters; vsnprintf terminates the text either way. The
    // buffer is local, so calls from several threads do not mix.
    char line[1024];
    std::vsnprintf(line, sizeof(line), format, args);
    switch (level) {
        case kesl::wire::LogLevel::Debug:
            LOG_DEBUG("[wire] {}", line);
            break;
        case kesl::wire::LogLevel::Info:
            LOG_INFO("[wire] {}", line);
            break;
        case kesl::wire::LogLevel::Warning:
            LOG_WARN("[wire] {}", line);
            break;
        case kesl::wire::LogLevel::Error:
            LOG_ERROR("[wire] {}", line);
            break;
        default:
            break;
    }
}

}  // namespace

// A required service that fails ends the start at once with false. The m_...Started flags tell
// stop() which servers had come up by then.
bool KESLService::start() {
    // Installed before anything that may use the cloud websocket library, so its first lines reach
    // the log as well.
    kesl::wire::setLogger(&wireLogger);

    LOG_INFO("Initializing ConfigManager ..");
    const zyl::ErrorE config = kesl::ConfigManager::instance().init(kesl::configPathStorage(), true);
    if (config != zyl::ErrorE::Ok) {
        LOG_ERROR("Failed to initialize ConfigManager: {}", zylErrorToString(config));
        return false;
    }
    LOG_INFO("ConfigManager initialized");
    {
        // With group current limiting on, nothing is drawn before the group allocates.
        kesl::DeviceGroupConfig group;
        (void)group.deserialize(kesl::ConfigManager::instance().getSection("group"));
        // Has to stay ahead of the device manager's start below; later, the station could run for
        // a while on its ordinary limit. The group wiring at the end of
        // initializeCoordinationService() is handed this same limit manager.
        if (group.group_current_limit_enabled.value()) kesl::CurrentLimitManager::instance().enterCooperation(0.0f);
    }

    LOG_INFO("Starting Websocket service ..");
    if (!kesl::ws::KESLWebsocketService::instance().start()) {
        LOG_ERROR("Failed to start Websocket service");
        return false;
    }
    // Set after success alone, so stop() does not stop a server that never ran. m_httpStarted
    // follows the same rule.
    m_websocketStarted = true;
    LOG_INFO("Websocket service started");

    LOG_INFO("Starting device manager services...");
    // Must precede the HTTP service, which is handed this manager, and coordination, which takes
    // the serial number and the group settings from it.
    if (!kesl::DeviceManager::instance().start()) {
        return false;
    }
    LOG_INFO("Starting discovery server ..");
    // Stations can work without discovery, so a failure is logged and the result kept for stop().
    m_discoveryServerStarted = kesl::KESLDiscoveryServer::instance().start();
    if (!m_discoveryServerStarted) LOG_WARN("Failed to start discovery server - continuing without it");
    LOG_INFO("Starting discovery client ..");
    m_discoveryClientStarted = kesl::KESLDiscoveryClient::instance().start(zyl::timer::Countdown(zyl::time::Sec(5)));
    if (!m_discoveryClientStarted) LOG_WARN("Failed to start discovery client - continuing without it");

    LOG_INFO("Starting HTTP service ..");
    if (!kesl::http::KESLHTTPService::instance().start(kesl::DeviceManager::instance())) {
        LOG_ERROR("Failed to start HTTP service");
        return false;
    }
    m_httpStarted = true;
    LOG_INFO("HTTP service started");

    LOG_INFO("Initializing Protocol Proxy Manager ..");
    // Registration comes before startAll(), which would otherwise find no service to start.
    initializeProtocolManager();

    LOG_INFO("Starting protocol services ..");
    ProtocolProxyManager::instance().startAll();
    LOG_INFO("Starting Station Coordination service ..");
    initializeCoordinationService();

    LOG_INFO("Starting Sunset Scheduler ..");
    if (!kesl::SunsetScheduler::instance().start()) {
        LOG_WARN("Failed to start sunset scheduler - continuing without it");
    }

    LOG_INFO("Starting Status Ticker ..");
    // Last of the services, because the report queries those started above.
    startStatusTicker();

    // Every owner has read its section: what the file held that they did not take is known.
    kesl::ConfigManager::instance().endStart();

    LOG_INFO("KESL service started successfully");
    return true;
}

// Works after a complete start and after one that broke off: each part is checked by a flag, by
// running() or by a null test, or is simply told to stop.
void KESLService::stop() {
    // The thread is joined before anything else stops, so no report is written while the services
    // it queries are going down.
    stopStatusTicker();

    LOG_INFO("Stopping device manager services...");
    kesl::DeviceManager::instance().stop();
    LOG_INFO("Device manager services stopped");

    LOG_INFO("Stopping protocol services ..");
    ProtocolProxyManager::instance().stopAll();
    LOG_INFO("Protocol services stopped");

    // The two servers the start-up cannot do without: each stopped if it was started.
    auto stopServer = [](bool& started, char const* name, auto stopIt) {
        if (!started) {
            LOG_WARN("{} service cannot be stopped, it is not running", name);
            return;
        }
        LOG_INFO("Stopping {} service ..", name);
        stopIt();
        started = false;
        LOG_INFO("{} service stopped", name);
    };
    stopServer(m_websocketStarted, "Websocket", [] { kesl::ws::KESLWebsocketService::instance().stop(); });
    stopServer(m_httpStarted, "HTTP", [] { kesl::http::KESLHTTPService::instance().stop(); });

    // Discovery is allowed to be absent, hence a debug line instead of a warning when it was not
    // running.
    if (m_discoveryClientStarted) {
        LOG_INFO("Stopping discovery client ..");
        kesl::KESLDiscoveryClient::instance().stop();
        m_discoveryClientStarted = false;
        LOG_INFO("Discovery client stopped");
    } else {
        LOG_DEBUG("Discovery client was not running");
    }
    if (m_discoveryServerStarted) {
        LOG_INFO("Stopping discovery server ..");
        kesl::KESLDiscoveryServer::instance().stop();
        m_discoveryServerStarted = false;
        LOG_INFO("Discovery server stopped");
    } else {
        LOG_DEBUG("Discovery server was not running");
    }
    kesl::coordination::StationCoordinationService& coordination = kesl::coordination::StationCoordinationService::instance();
    // Done without asking running(): the wiring is made before coordination.start() and is
    // therefore in place even if that start failed.
    kesl::coordination::unwireGroupCurrentLimit(coordination, kesl::coordination::GroupCurrentLimitManager::instance());
    if (coordination.running()) {
        LOG_INFO("Stopping Station Coordination service ..");
        coordination.stop();
        LOG_INFO("Station Coordination service stopped");
    }
    // Null when discovery is disabled or the start never got this far. The coordination service
    // was given a bare pointer, so it is detached before the connector is destroyed.
    if (m_peerConnector) {
        coordination.attachConnector(nullptr);
        m_peerConnector.reset();
    }

    kesl::SunsetScheduler& sunset = kesl::SunsetScheduler::instance();
    // start() keeps no flag for the scheduler, so the scheduler itself is asked.
    if (sunset.running()) {
        LOG_INFO("Stopping Sunset Scheduler ..");
        sunset.stop();
        LOG_INFO("Sunset Scheduler stopped");
    }
}

// Sets up station coordination from the device manager's group settings: identity first, then the
// message handlers, then keys and peers if discovery is enabled, then group current limiting.
// coordination.start() comes last, so the service does not run before its handlers and wiring are
// in place.
void KESLService::initializeCoordinationService() {
    using kesl::coordination::StationCoordinationService;
    StationCoordinationService& coordination = StationCoordinationService::instance();
    kesl::ws::KESLWebsocketService& websocket = kesl::ws::KESLWebsocketService::instance();
    coordination.setWebSocketService(&websocket);
    kesl::DeviceManager& device = kesl::DeviceManager::instance();
    // This one id identifies the station to coordination, display sync and topological sync alike;
    // they must not be given different ones.
    const zyl::String stationId = device.deviceGet().info.serial_number.value();
    const kesl::DeviceGroupConfig group = device.groupConfig();
    coordination.setStationId(stationId);
    coordination.initialize(group);
    kesl::coordination::DisplaySyncManager::instance().setIdentity(stationId, group.topological_group_id.value());
    // The lambda captures nothing and fetches the singleton when called, so it does not depend on
    // this object's lifetime. The websocket handler below does the same.
    coordination.setOnDisplayStateUpdate([](kesl::coordination::DisplayStateUpdateMessage const& message) {
        kesl::coordination::DisplaySyncManager::instance().onDisplayStateUpdate(message);
    });
    kesl::coordination::initializeTopologicalSync(coordination, stationId, group.topological_group_id.value());
    // Connects the two services: a coordination message arriving on the websocket goes to
    // handleMessage(), whose result is handed back to the websocket service.
    websocket.setCoordinationMessageHandler([](nlohmann::json const& message, zyl::String const& sender) {
        return kesl::coordination::StationCoordinationService::instance().handleMessage(message, sender);
    });
    kesl::coordination::wireSyncSessions(coordination);

    // Keys, trusted peers and the connector are set up for discovery alone. Without it
    // m_peerConnector stays null, which stop() allows for.
    if (group.discovery_enabled.value()) {
        // The station's key persists: peers pin it.
        if (!coordination.authenticator().hasKey()) {
            std::array<uint8_t, 32> seed{};
            // If the seed can be neither loaded nor created, no key pair is loaded and the set-up
            // goes on without one.
            if (kesl::coordination::loadOrCreateStationKey(kesl::coordination::stationKeyPath(), seed)) {
                if (coordination.authenticator().loadKeyPair(seed.data(), seed.size())) {
                    LOG_INFO("[PQAuth] Generated {} key pair", kesl::coordination::PQ_SIG_ALGORITHM);
                }
            }
            // Outside the inner ifs, so the seed is wiped on failure too. OPENSSL_cleanse is used
            // because a plain memset on a buffer about to go out of scope may be optimized away.
            OPENSSL_cleanse(seed.data(), seed.size());
        }
        const nlohmann::json groupSection = kesl::ConfigManager::instance().getSection("group");
        // value() throws on JSON that is not an object, hence the test. A missing section or a
        // missing "trusted_peers" both pass null JSON on.
        coordination.loadTrustedPeers(groupSection.is_object() ? groupSection.value("trusted_peers", nlohmann::json())
                                                               : nlohmann::json());
        // Called with the complete list, which replaces the stored "trusted_peers"; other keys of
        // the group section are kept.
        coordination.setTrustSaver([](nlohmann::json const& peers) {
            kesl::ConfigManager& config = kesl::ConfigManager::instance();
            {
                // The braces end the life of the section handle before saveIfDirty() is called.
                kesl::ConfigManager::Section section = config.section("group");
                // Indexing by key throws on an array or a plain value, so anything that is not an
                // object is replaced by an empty one first.
                if (!section->is_object()) *section = nlohmann::json::object();
                (*section)["trusted_peers"] = peers;
            }
            if (config.saveIfDirty() != zyl::ErrorE::Ok) LOG_WARN("[Coordination] Trust list could not be saved");
        });
        // Turns a peer's id into an address by asking the discovery server at the time of the
        // call, so a peer found later can be resolved as well.
        coordination.setAddressLookup([](zyl::String const& id) { return kesl::KESLDiscoveryServer::instance().addressOf(id); });
        // Owned here and lent to the coordination service as a bare pointer; it has to outlive
        // that attachment, which stop() ends.
        m_peerConnector = std::make_unique<kesl::coordination::PeerConnector>();
        coordination.attachConnector(m_peerConnector.get());
    }

    // Outside the discovery block, so it is called with discovery off too. stop() undoes it
    // through unwireGroupCurrentLimit().
    kesl::coordination::wireGroupCurrentLimit(coordination, kesl::coordination::GroupCurrentLimitManager::instance(),
                                              kesl::CurrentLimitManager::instance(), group,
                                              kesl::coordination::groupPartTablePath());

    if (!coordination.start()) {
        LOG_WARN("Failed to start coordination service - continuing without it");
    } else {
        LOG_INFO("Station Coordination service started");
    }
}

// Registers the protocol services in the order cloud stream, OCPP 1.6, OCPP 2.0.1,
// Modbus-TCP, MQTT; the proxy manager owns them from then on.
// The OCPP 1.6 / 2.0.1 wrappers (kesl::protocol::OcppProtocolService over their engines) are
// registered here by the changes that bring them.
void KESLService::initializeProtocolManager() {
    using kesl::protocol::IProtocolService;
    ProtocolProxyManager& proxy = ProtocolProxyManager::instance();
    // Built on m_cloudStreamClient, the member whose state cloudConnectionStatusString() reports.
    proxy.registerService(
        zyl::UniquePtr<IProtocolService>(new kesl::protocol::CloudStreamProtocolAdapter(m_cloudStreamClient)));
    // Both OCPP versions use the same wrapper class and differ in the version constant and the
    // engine, which the wrapper receives as a UniquePtr.
    proxy.registerService(zyl::UniquePtr<IProtocolService>(new kesl::protocol::OcppProtocolService(
        kesl::protocol::OCPP16_VERSION, zyl::UniquePtr<kesl::protocol::IOcppEngine>(new kesl::Ocpp16Service()))));
    proxy.registerService(zyl::UniquePtr<IProtocolService>(new kesl::protocol::OcppProtocolService(
        kesl::protocol::OCPP201_VERSION, zyl::UniquePtr<kesl::protocol::IOcppEngine>(new kesl::Ocpp201Service()))));
    proxy.registerService(zyl::UniquePtr<IProtocolService>(new kesl::protocol::ModbusTcpProtocolAdapter()));
    proxy.registerService(zyl::UniquePtr<IProtocolService>(new kesl::protocol::MqttProtocolService()));
}

// Starts the cloud service by its type and leaves the other protocols as they are;
// stopCloudService() is the counterpart.
bool KESLService::startCloudService() { return ProtocolProxyManager::instance().startService(ProtocolTypeE::cloud_stream); }

void KESLService::stopCloudService() { ProtocolProxyManager::instance().stopService(ProtocolTypeE::cloud_stream); }

bool KESLService::isCloudServiceRunning() {
    kesl::protocol::IProtocolService* service =
        ProtocolProxyManager::instance().getService(ProtocolTypeE::cloud_stream);
    // A null service, as before initializeProtocolManager() has registered it, counts as not
    // running.
    return service != nullptr && service->running();
}

std::string KESLService::cloudConnectionStatusString() {
    // Goes through s_instance instead of this, so a missing instance has to be answered here; it
    // gets the same text as a client that is not connected.
    if (s_instance == nullptr) return "disconnected";
    switch (s_instance->m_cloudStreamClient.connectionStatus()) {
        case kesl::CloudStreamClient::Connected:
            return "connected";
        case kesl::CloudStreamClient::NotConnected:
            return "disconnected";
        case kesl::CloudStreamClient::CertificateNotFound:
            return "certificate_not_found";
        // Any other state of the client ends up here, including one added to the enum later.
        default:
            return "unknown_error";
    }
}

void KESLService::startStatusTicker() {
    // Cleared before the thread exists; after an earlier stop the flag is still true, and the new
    // worker would return at once.
    m_statusTickerStop.store(false, std::memory_order_release);
    m_statusTickerThread = zyl::Thread(std::thread(&KESLService::statusTickerWorker, this), "Status-Ticker");
    LOG_INFO("Status Ticker started (interval: {}s)", STATUS_TICKER_INTERVAL_SEC);
}

void KESLService::stopStatusTicker() {
    // Not joinable means never started or already joined, so stop() may call this after a start
    // that broke off, and more than once.
    if (!m_statusTickerThread.joinable()) return;
    LOG_INFO("Stopping Status Ticker ..");
    {
        // The flag is set under the worker's mutex. Without it, the change and the notify could
        // fall between the worker's test of the flag and its sleep, and the join would then last
        // up to a whole interval.
        std::lock_guard<std::mutex> lock(m_statusTickerMutex);
        m_statusTickerStop.store(true, std::memory_order_release);
    }
    m_statusTickerWake.notify_all();
    // Waits for a report in progress to finish.
    m_statusTickerThread.join();
    LOG_INFO("Status Ticker stopped");
}

void KESLService::statusTickerWorker() {
    const auto interval = std::chrono::seconds(STATUS_TICKER_INTERVAL_SEC);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_statusTickerMutex);
            // True means stop was requested, false that the interval ran out; a spurious wake-up
            // tests the flag and goes on waiting. The wait comes before the report, so the first
            // one appears a full interval after the start.
            if (m_statusTickerWake.wait_for(lock, interval, [this] { return m_statusTickerStop.load(); })) return;
        }
        // Called after the lock is released, so stopStatusTicker() can set the flag while a report
        // is being written.
        logServiceStatuses();
    }
}

// Runs on the ticker thread and reads live services, taking each state as it is at that moment;
// the lines of one report are not a single snapshot.
void KESLService::logServiceStatuses() {
    LOG_INFO("=== Service Status Report ===");
    LOG_INFO("  WebSocket Service: {}", kesl::ws::KESLWebsocketService::instance().running() ? "RUNNING" : "STOPPED");
    LOG_INFO("  HTTP Service: {}",
             m_httpStarted && kesl::http::KESLHTTPService::instance().running() ? "RUNNING" : "STOPPED");
    ProtocolProxyManager& proxy = ProtocolProxyManager::instance();
    // Follows the proxy manager's registrations, so a newly registered protocol appears here
    // without a change.
    for (ProtocolTypeE type : proxy.registeredTypes()) {
        const kesl::protocol::IProtocolService* service = proxy.getService(type);
        if (service == nullptr) continue;
        LOG_INFO("  Protocol [{}]: {} ({})", kesl::protocol::protocolTypeName(type),
                 service->running() ? "RUNNING" : "STOPPED",
                 kesl::protocol::protocolConnectionStatusToString(service->connectionStatus()));
    }
    LOG_INFO("  Discovery Server: {}", kesl::KESLDiscoveryServer::instance().running() ? "RUNNING" : "STOPPED");
    LOG_INFO("  Discovery Client: {}", kesl::KESLDiscoveryClient::instance().running() ? "RUNNING" : "STOPPED");
    LOG_INFO("  Coordination Service: {}",
             kesl::coordination::StationCoordinationService::instance().running() ? "RUNNING" : "STOPPED");
    LOG_INFO("  Sunset Scheduler: {}", kesl::SunsetScheduler::instance().running() ? "RUNNING" : "STOPPED");
    LOG_INFO("  LED Strip Manager: {}", kesl::LEDStripManager::instance()->running() ? "RUNNING" : "STOPPED");
    LOG_INFO("  RFID Manager: {}", kesl::rfid::RFIDManager::instance().running() ? "RUNNING" : "STOPPED");
    LOG_INFO("  Energymeter Manager: {} energymeters configured", kesl::EnergymeterManager::instance().get().size());
    std::vector<kesl::AuthTimer> timers;
    {
        // The shared list is copied under its lock and counted afterwards, so the lock is not held
        // while logging. With three timers, one of them enabled, the line reads "1/3 active".
        zyl::LockGuard<zyl::Mutex> guard(kesl::AuthTimerManager::m_lock);
        timers = kesl::AuthTimerManager::m_authTimerList;
    }
    size_t active = 0;
    for (const kesl::AuthTimer& timer : timers) {
        if (timer.enable.value()) ++active;
    }
    LOG_INFO("  Auth Timers: {}/{} active", active, timers.size());
    kesl::CurrentLimitManager& limiter = kesl::CurrentLimitManager::instance();
    const kesl::CurrentLimiterPrivateVars limits = limiter.snapshot().limits;
    // The tightest of the four limits applies: with 32, 20, 16 and 25 A, limitI is 16 A.
    const float limitI = std::min(std::min(limits.m_mainCBIMax, limits.m_chrgCBIMax),
                                  std::min(limits.m_userILimit, limits.m_externILimit));
    // Power is current times voltage times phases: 16 A at 230 V on 3 phases gives 11040 W. The
    // amperes shown are the limiter's availableI, not limitI, and both casts drop the fraction.
    LOG_INFO("  Current Limiter: available={}W ({}A), voltage={}V, phases={}",
             static_cast<int32_t>(limitI * limits.m_nominalVoltage * static_cast<float>(limits.m_phaseCount)),
             static_cast<int32_t>(limiter.snapshot().availableI), limits.m_nominalVoltage, limits.m_phaseCount);
    // Fetched once, so serial number, state and runtime in the line below come from the same
    // reading.
    const kesl::DeviceGet device = kesl::DeviceManager::instance().deviceGet();
    LOG_INFO("  Device: {} (status={}, runtime={}s)", device.info.serial_number.value(),
             kesl::device::deviceStateToString(device.status.state.value()),
             zyl::time::Sec(device.status.runtime.value()).value());
    LOG_INFO("=============================");
}

}  // namespace kesl::network
