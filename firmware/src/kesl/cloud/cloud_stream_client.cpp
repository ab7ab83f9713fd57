#include "kesl/cloud/cloud_stream_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "kesl/cloud/cloud_com_adapter.h"
#include "kesl/cloud/cloud_stream_websocket.h"
#include "kesl/config/config_manager.h"
#include "kesl/database/kesl_database.h"
#include "kesl/incident/incident_reporter.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/rfid/rfid_manager.h"
#include "log/logging.h"
#include "network/address.h"
#include "zyl/fs.h"

namespace kesl {

using nlohmann::json;
using zyl::ErrorE;

namespace {

constexpr uint32_t kNoStatus = 0xFFFFFFFFu;

zyl::time::TimeValue millis(long ms) { return zyl::time::Millis(ms); }

bool isIpLiteral(const std::string& text) {
    return network::isValidIPv4(text.c_str()) || network::isValidIPv6(text.c_str());
}

ErrorE resolveIPv4(const std::string& name, std::string& ip) {
    zyl::Optional<network::NetworkAddress> found;
    const ErrorE result = network::resolve(name.c_str(), found, network::IPVerE::IPv4);
    if (result != ErrorE::Ok || !found) return ErrorE::HostNotFound;
    ip = found->getIPStr().c_str();
    return ErrorE::Ok;
}

std::string rooted(const zyl::String& path) { return zyl::fs::rootPath(std::string(path.c_str())).string(); }

}  // namespace

CloudStreamClient::CloudStreamClient(zyl::timer::Countdown::Clock clock, Timing timing)
    : zyl::Runnable<CloudStreamWorker, CloudStreamClient*>("Cloud-Stream"),
      m_socket(std::make_unique<ws::CloudStreamWebSocket>()),
      m_timing(timing),
      m_keepAliveTimer(millis(timing.keepAliveMs), clock),
      m_updateTimer(millis(timing.updateMs), clock),
      m_historyCleanupTimer(millis(timing.historyCleanupMs), clock),
      m_errorTimer(millis(timing.errorMs), clock),
      m_incidentTimer(millis(timing.incidentMs), clock),
      m_resolver(&resolveIPv4) {
    m_keepAliveTimer.reset();
    m_updateTimer.reset();
    m_historyCleanupTimer.reset();
    m_errorTimer.reset();
    m_incidentTimer.reset();
    m_socket->setOnNotification([this](const json& message) {
        if (message.is_object() && message.contains("cmd") && message["cmd"].is_string()) {
            const std::string command = message["cmd"].get<std::string>();
            const auto args = message.find("args");
            const json empty = json::object();
            const json& arguments = args != message.end() && args->is_object() ? *args : empty;
            if (command == "server.sync_config") {
                _onSyncConfigNotification(arguments);
            } else if (command == "server.sync_invalidate") {
                _onSyncInvalidateNotification(arguments);
            } else {
                LOG_DEBUG("[CLOUD] ignoring unknown notification cmd: {}", command);
            }
        }
        wake();
    });
    m_socket->setOnActivity([this] { wake(); });
}

CloudStreamClient::~CloudStreamClient() {
    if (running()) stop();
    if (m_rebootThread.joinable()) m_rebootThread.join();
}

CloudStreamClientConfig CloudStreamClient::config() const {
    zyl::LockGuard<zyl::Mutex> guard(m_configLock);
    return m_config;
}

bool CloudStreamClient::start(DeviceManager& deviceManager) {
    m_deviceManager = &deviceManager;
    m_stopping.store(false);
    try {
        tryJoin();
        Runnable::start(&CloudStreamClient::worker, this);
    } catch (const std::exception& e) {
        LOG_CRITICAL("Exception: {}", e.what());
        return false;
    } catch (...) {
        LOG_CRITICAL("Unknown exception");
        return false;
    }
    return true;
}

void CloudStreamClient::stop() {
    LOG_WARN("CloudStreamClient stopping (state={})", static_cast<uint32_t>(state()));
    m_stopping.store(true);
    wake();
    m_socket->stop();
    try {
        RunnableBase::stop();
    } catch (...) {
        LOG_CRITICAL("{} Unknown exception", typeid(*this).name());
    }
    LOG_INFO("CloudStreamClient stopped");
}

void CloudStreamClient::wake() {
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_woken = true;
    }
    m_wakeCond.notify_all();
}

bool CloudStreamClient::stopRequested(const zyl::RunnableBase::Params* params) const {
    return m_stopping.load() || params->stopRequested.load();
}

bool CloudStreamClient::pause(const zyl::RunnableBase::Params* params, long ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    while (!stopRequested(params)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        // Slices of at most 100 ms: the run's own stop request raises no wake-up.
        const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                        std::chrono::milliseconds(MAX_WAIT_MS));
        m_wakeCond.wait_for(lock, slice, [&] { return stopRequested(params); });
    }
    return false;
}

void CloudStreamClient::idleWait(const zyl::RunnableBase::Params* params) {
    long waitMs = MAX_WAIT_MS;
    for (const zyl::timer::Countdown* timer :
         {&m_keepAliveTimer, &m_updateTimer, &m_historyCleanupTimer, &m_incidentTimer}) {
        if (!timer->running()) continue;
        const long remaining = static_cast<long>(zyl::time::Millis(timer->remaining()).value());
        waitMs = std::min(waitMs, std::max(remaining, 0L));
    }
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    if (waitMs > 0 && !m_woken) {
        m_wakeCond.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return m_woken || stopRequested(params); });
    }
    m_woken = false;
}

void CloudStreamClient::worker(const zyl::RunnableBase::Params* params, CloudStreamClient* client) {
    if (client == nullptr) return;
    client->worker(params);
}

void CloudStreamClient::worker(const zyl::RunnableBase::Params* params) {
    if (params == nullptr || m_deviceManager == nullptr) return;
    LOG_INFO("CloudStreamClient worker started");
    bool progress = true;
    for (;;) {
        if (stopRequested(params)) {
            LOG_WARN("CloudStreamClient worker exiting (state={})", static_cast<uint32_t>(state()));
            // A card in the middle of its exchange gets its verdict.
            if (m_desfireStep != 0) _desfireReject(false);
            // A stopped client is not connected; the next start connects afresh.
            _setPhase(ConnectionPhaseE::Disconnected);
            _setState(StateE::Connect);
            return;
        }
        bool reconnectPause = false;
        bool busy = true;
        try {
            switch (state()) {
                case StateE::Connect:
                    progress = stateConnect();
                    break;
                case StateE::KeepAlive:
                    progress = stateKeepAlive();
                    break;
                case StateE::Update:
                    progress = stateUpdate();
                    break;
                case StateE::HistoryCleanup:
                    KESLDatabase::instance().cleanupChargingRecords();
                    m_historyCleanupTimer.reset();
                    _setState(StateE::Idle);
                    break;
                case StateE::Idle:
                    busy = stateIdle();
                    if (state() == StateE::Connect) reconnectPause = true;
                    break;
                case StateE::DesfireAuth:
                    stateDesfireAuth();
                    break;
                case StateE::Error:
                default:
                    m_errorTimer.check();
                    if (!m_errorTimer.running() || m_errorTimer.expired()) {
                        LOG_WARN("Cloud stream in error state, will retry connection");
                        m_errorTimer.reset();
                    }
                    _setState(StateE::Connect);
                    reconnectPause = true;
                    break;
            }
        } catch (...) {
            LOG_CRITICAL("{} Unknown exception", typeid(*this).name());
            _setState(StateE::Connect);
            if (!pause(params, m_timing.exceptionPauseMs)) continue;
            progress = false;
            continue;
        }
        if (!reconnectPause && progress) {
            if (state() == StateE::Idle && !busy) idleWait(params);
            continue;
        }
        const uint32_t seconds = config().reconnect_timeout_sec;
        LOG_WARN("Reconnecting in {} seconds...", seconds);
        if (!pause(params, static_cast<long>(seconds) * m_timing.secondMs)) continue;
        progress = false;
    }
}

// ---------------------------------------------------------------------------------------------
// Configuration

zyl::ErrorE CloudStreamClient::configLoad() {
    zyl::LockGuard<zyl::Mutex> guard(m_configLock);
    return _configLoad();
}

zyl::ErrorE CloudStreamClient::_configLoad() {
    try {
        const json section = ConfigManager::instance().getSection("cloud_stream");
        if (section.contains("address") && section["address"].is_string()) {
            m_config.address = section["address"].get<std::string>();
        } else if (section.contains("ip") && section["ip"].is_string()) {
            m_config.address = section["ip"].get<std::string>();
        }
        if (section.contains("port") && section["port"].is_number()) {
            const json& port = section["port"];
            const int64_t value = port.is_number_float() ? -1 : port.get<int64_t>();
            m_config.port = (value < 0 || value > 65535) ? 0 : static_cast<uint16_t>(value);
        }
        if (section.contains("log_dir") && section["log_dir"].is_string()) {
            m_config.log_dir = section["log_dir"].get<std::string>();
        }
        if (m_config.address.empty() || m_config.port == 0 || m_config.log_dir.empty()) {
            LOG_ERROR("Cloud stream config is not valid.");
            return ErrorE::InvalidConfig;
        }
        if (_resolveServerAddress() != ErrorE::Ok) {
            LOG_ERROR("Failed to resolve server address: {}", m_config.address);
            return ErrorE::HostNotFound;
        }
        const auto number = [&section](const char* key, uint32_t& out) {
            if (section.contains(key) && section[key].is_number_integer() && section[key].get<int64_t>() >= 0) {
                out = static_cast<uint32_t>(std::min<uint64_t>(section[key].get<uint64_t>(), 0xFFFFFFFFu));
            }
        };
        const auto text = [&section](const char* key, zyl::String& out) {
            if (section.contains(key) && section[key].is_string()) out = section[key].get<std::string>().c_str();
        };
        const auto flag = [&section](const char* key, bool& out) {
            if (section.contains(key) && section[key].is_boolean()) out = section[key].get<bool>();
        };
        number("max_request_size", m_config.max_request_size);
        m_config.max_request_size = std::max<uint32_t>(m_config.max_request_size, 512);
        number("max_response_size", m_config.max_response_size);
        m_config.max_response_size = std::max<uint32_t>(m_config.max_response_size, 512);
        number("max_file_size", m_config.max_file_size);
        number("reconnect_timeout_sec", m_config.reconnect_timeout_sec);
        if (m_config.reconnect_timeout_sec == 0) m_config.reconnect_timeout_sec = 1;
        text("cert_chain_path", m_config.cert_chain_path);
        text("cert_dir", m_config.cert_dir);
        text("private_key_dir", m_config.private_key_dir);
        text("cert_path", m_config.cert_path);
        text("key_path", m_config.key_path);
        flag("verify_cert", m_config.verify_cert);
        flag("skip_hostname_check", m_config.skip_hostname_check);
        flag("allow_execute", m_config.allow_execute);
        // An argv: an array of strings; anything else is left out.
        const auto argvOf = [](const json& value, std::vector<std::string>& out) {
            if (!value.is_array() || value.empty()) return false;
            std::vector<std::string> words;
            for (const json& word : value) {
                if (!word.is_string()) return false;
                words.push_back(word.get<std::string>());
            }
            out = std::move(words);
            return true;
        };
        m_config.execute_allowlist.clear();
        if (section.contains("execute_allowlist") && section["execute_allowlist"].is_array()) {
            for (const json& entry : section["execute_allowlist"]) {
                std::vector<std::string> argv;
                if (argvOf(entry, argv)) m_config.execute_allowlist.push_back(std::move(argv));
            }
        }
        if (section.contains("reboot_argv")) argvOf(section["reboot_argv"], m_config.reboot_argv);
        if (section.contains("reboot_fallback_argv")) argvOf(section["reboot_fallback_argv"], m_config.reboot_fallback_argv);
    } catch (const std::exception& e) {
        LOG_CRITICAL("Cloud stream config is not valid. Exception occured: {}", e.what());
        return ErrorE::InvalidConfig;
    }
    LOG_DEBUG("Cloud stream config loaded successfully.");
    return ErrorE::Ok;
}

zyl::ErrorE CloudStreamClient::_resolveServerAddress() {
    if (isIpLiteral(m_config.address)) {
        m_config.resolvedIp = m_config.address;
        LOG_DEBUG("Server address is IP: {}", m_config.address);
        _saveServerIpCache(m_config.resolvedIp.c_str());
        return ErrorE::Ok;
    }
    LOG_DEBUG("Resolving domain: {}", m_config.address);
    std::string ip;
    if (m_resolver && m_resolver(m_config.address, ip) == ErrorE::Ok && isIpLiteral(ip)) {
        m_config.resolvedIp = ip;
        LOG_DEBUG("Domain \"{}\" resolved to IP: {}", m_config.address, ip);
        _saveServerIpCache(ip.c_str());
        return ErrorE::Ok;
    }
    LOG_WARN("DNS resolution failed for \"{}\", trying cached IP", m_config.address);
    std::string cached;
    if (_loadServerIpCache(cached)) {
        m_config.resolvedIp = cached;
        LOG_WARN("Using cached server IP: {}", cached);
        return ErrorE::Ok;
    }
    LOG_ERROR("No cached server IP available, cannot connect");
    return ErrorE::HostNotFound;
}

void CloudStreamClient::_saveServerIpCache(const char* ip) {
    const int fd = ::open(m_serverIpCachePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) {
        LOG_WARN("Failed to save server IP to cache file");
        return;
    }
    const size_t length = std::strlen(ip);
    const ssize_t written = ::write(fd, ip, length);
    ::close(fd);
    if (written != static_cast<ssize_t>(length)) {
        LOG_WARN("Failed to save server IP to cache file");
        return;
    }
    LOG_DEBUG("Saved server IP to cache file: {}", ip);
}

bool CloudStreamClient::_loadServerIpCache(std::string& ip) {
    struct stat st {};
    if (::stat(m_serverIpCachePath.c_str(), &st) != 0) {
        LOG_DEBUG("Server IP cache file does not exist");
        return false;
    }
    const int fd = ::open(m_serverIpCachePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_WARN("Failed to open server IP cache file");
        return false;
    }
    char buffer[64] = {};
    const ssize_t got = ::read(fd, buffer, 63);
    ::close(fd);
    if (got <= 0) {
        LOG_WARN("Server IP cache file is empty");
        return false;
    }
    const std::string text(buffer, static_cast<size_t>(got));
    if (!isIpLiteral(text)) {
        LOG_WARN("Cached server IP is invalid: {}", text);
        return false;
    }
    LOG_DEBUG("Loaded server IP from cache: {}", text);
    ip = text;
    return true;
}

int CloudStreamClient::connectionStatus() const {
    zyl::String chain;
    zyl::String certDir;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_configLock);
        chain = m_config.cert_chain_path;
        certDir = m_config.cert_dir;
    }
    std::error_code error;
    if (!std::filesystem::exists(rooted(chain), error) || !std::filesystem::is_directory(rooted(certDir), error)) {
        return CertificateNotFound;
    }
    switch (state()) {
        case StateE::KeepAlive:
        case StateE::Update:
        case StateE::HistoryCleanup:
        case StateE::Idle:
        case StateE::DesfireAuth:
            return Connected;
        case StateE::Error:
            return Failed;
        default:
            return NotConnected;
    }
}

// ---------------------------------------------------------------------------------------------
// Connect step

void CloudStreamClient::clearSyncState() {
    m_fullDocumentSent = false;
    m_serverSyncVersions = ServerSyncVersions();
    std::lock_guard<std::mutex> lock(m_syncMutex);
    m_notifiedSyncVersions = ServerSyncVersions();
}

bool CloudStreamClient::stateConnect() {
    clearSyncState();
    m_socket->reset();
    // A stop that came before the reset must not be undone by it.
    if (m_stopping.load()) return false;
    ws::WSClientConfig settings;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_configLock);
        const ErrorE loaded = _configLoad();
        if (loaded != ErrorE::Ok) {
            LOG_ERROR("Failed to load config: {}", zylErrorToString(loaded));
            _setState(StateE::Error);
            return false;
        }
        const std::string serial = m_deviceManager->deviceGet().info.serial_number.value().c_str();
        LOG_DEBUG("Got SN: {}", serial);
        std::string cert;
        std::string key;
        if (m_config.cert_path.empty() || m_config.key_path.empty()) {
            cert = std::string(m_config.cert_dir.c_str()) + "/" + serial + ".cert.pem";
            key = std::string(m_config.private_key_dir.c_str()) + "/" + serial + ".key.pem";
            LOG_DEBUG("Using constructed cert paths: cert={}, key={}", cert, key);
        } else {
            cert = m_config.cert_path.c_str();
            key = m_config.key_path.c_str();
            LOG_DEBUG("Using direct cert paths: cert={}, key={}", cert, key);
        }
        const bool v6 = m_config.resolvedIp.find(':') != std::string::npos;
        settings.url = "wss://" + (v6 ? "[" + m_config.resolvedIp + "]" : m_config.resolvedIp) + ":" +
                       std::to_string(m_config.port);
        // Dial the address, check the certificate against the configured name.
        settings.host = m_config.address;
        settings.caChainPath = rooted(m_config.cert_chain_path);
        settings.clientCertPath = zyl::fs::rootPath(cert).string();
        settings.clientKeyPath = zyl::fs::rootPath(key).string();
        settings.maxRequestSize = m_config.max_request_size;
        settings.maxResponseSize = m_config.max_response_size;
        settings.maxFileSize = m_config.max_file_size;
        settings.connectTimeoutSec = 10;
        settings.verifyServerCert = m_config.verify_cert;
        settings.skipHostnameCheck = m_config.skip_hostname_check;
        settings.autoReconnect = false;
    }
    m_socket->setConfig(settings);
    LOG_DEBUG("Cloud connecting to: {}", settings.url);
    const ErrorE connected = m_socket->connect();
    if (connected != ErrorE::Ok) {
        LOG_ERROR("Failed to connect: {}", zylErrorToString(connected));
        return false;
    }
    LOG_INFO("WebSocket connection established (identified by certificate)");
    _setPhase(ConnectionPhaseE::Identifying);

    const std::string serial = m_deviceManager->deviceGet().info.serial_number.value().c_str();
    const json identify = {{"cmd", "identify"}, {"args", {{"serial_number", serial}}}};
    const ErrorE sent = m_socket->sendRequest(identify);
    if (sent != ErrorE::Ok) {
        LOG_WARN("[CLOUD] Failed to send identify: {}", zylErrorToString(sent));
        _setPhase(ConnectionPhaseE::Disconnected);
        _setState(StateE::Connect);
        return false;
    }
    json response;
    uint32_t status = kNoStatus;
    const ErrorE received = m_socket->recvResponseWait(response, status, m_timing.responseTimeoutMs);
    if (received != ErrorE::Ok || status != 0) {
        LOG_WARN("[CLOUD] Identify response failed (wire={}, code={}) — reconnecting", zylErrorToString(received),
                 status);
        _setPhase(ConnectionPhaseE::Disconnected);
        _setState(StateE::Connect);
        return false;
    }
    const auto data = response.find("data");
    if (data != response.end() && data->is_object()) {
        const auto accepted = data->find("accepted");
        if (accepted != data->end() && accepted->is_boolean() && accepted->get<bool>()) {
            LOG_INFO("[CLOUD] Device accepted by server → KeepAliveOnly");
            _setPhase(ConnectionPhaseE::KeepAliveOnly);
            _setState(StateE::Idle);
            return true;
        }
    }
    LOG_WARN("[CLOUD] identify response missing/false 'accepted' — reconnecting");
    _setPhase(ConnectionPhaseE::Disconnected);
    _setState(StateE::Connect);
    return false;
}

// ---------------------------------------------------------------------------------------------
// Keep-alive, update, incidents

bool CloudStreamClient::stateKeepAlive() {
    m_keepAliveTimer.reset();
    const ErrorE sent = m_socket->sendRequest(json{{"cmd", "device.keep_alive"}});
    if (sent == ErrorE::ConnectionError) {
        LOG_WARN("Connection error during sending keep alive: {}", zylErrorToString(sent));
        _setState(StateE::Connect);
        return false;
    }
    if (sent == ErrorE::Repeat) return false;
    if (sent != ErrorE::Ok) {
        LOG_WARN("Failed to send keep_alive: {}", zylErrorToString(sent));
        return false;
    }
    json response;
    uint32_t status = kNoStatus;
    const ErrorE received = m_socket->recvResponseWait(response, status, m_timing.responseTimeoutMs);
    if (received == ErrorE::ConnectionError) {
        LOG_WARN("Connection error during receive keep alive response: {}", zylErrorToString(received));
        _setState(StateE::Connect);
        return false;
    }
    if (received != ErrorE::Ok) {
        LOG_WARN("Failed to receive keep_alive response: {}", zylErrorToString(received));
        return false;
    }
    if (status == static_cast<uint32_t>(ErrorE::NotConfigSynced)) {
        LOG_WARN("[CLOUD] server returned NotConfigSynced (87) on keep-alive — demoting to KeepAliveOnly");
        _setPhase(ConnectionPhaseE::KeepAliveOnly);
        clearSyncState();
        _setState(StateE::KeepAlive);
        return true;
    }
    _setState(StateE::Idle);
    return true;
}

void CloudStreamClient::_onSyncConfigNotification(const json& args) {
    const ConnectionPhaseE current = phase();
    if (current != ConnectionPhaseE::KeepAliveOnly) {
        LOG_WARN("[CLOUD] sync_config received in wrong phase ({}) — ignoring", static_cast<unsigned>(current));
        return;
    }
    const auto versions = args.find("sync_versions");
    if (versions == args.end() || !versions->is_object()) {
        LOG_WARN("[CLOUD] sync_config missing sync_versions — ignoring");
        return;
    }
    ServerSyncVersions taken;
    {
        std::lock_guard<std::mutex> lock(m_syncMutex);
        const auto parse = [&versions](const char* key, uint64_t& out) {
            const auto found = versions->find(key);
            if (found == versions->end()) return;
            if (found->is_number_unsigned() || (found->is_number_integer() && found->get<int64_t>() >= 0)) {
                out = found->get<uint64_t>();
            } else {
                LOG_WARN("[CLOUD] sync_config version \"{}\" is not an unsigned number — kept", key);
            }
        };
        parse("config", m_notifiedSyncVersions.config);
        parse("timer", m_notifiedSyncVersions.timer);
        parse("rfid_card", m_notifiedSyncVersions.rfid_card);
        parse("energymeter", m_notifiedSyncVersions.energymeter);
        parse("evse", m_notifiedSyncVersions.evse);
        parse("rfid_card_reader", m_notifiedSyncVersions.rfid_card_reader);
        m_notifiedSyncVersions.valid = true;
        taken = m_notifiedSyncVersions;
    }
    LOG_INFO("[CLOUD] sync_config received (config={}, evse={}, rfid_card={}) → SyncInProgress", taken.config,
             taken.evse, taken.rfid_card);
    _setPhase(ConnectionPhaseE::SyncInProgress);
    m_syncConfigPending.store(true);
}

void CloudStreamClient::_onSyncInvalidateNotification(const json& args) {
    const ConnectionPhaseE current = phase();
    if (current != ConnectionPhaseE::SyncInProgress && current != ConnectionPhaseE::UpdatesAllowed) return;
    const auto reason = args.find("reason");
    const std::string text = reason != args.end() && reason->is_string() ? reason->get<std::string>() : "(unspecified)";
    LOG_INFO("[CLOUD] sync_invalidate received (reason={}) → KeepAliveOnly", text);
    _setPhase(ConnectionPhaseE::KeepAliveOnly);
}

bool CloudStreamClient::stateUpdate() {
    const ConnectionPhaseE startPhase = phase();
    if (startPhase != ConnectionPhaseE::SyncInProgress && startPhase != ConnectionPhaseE::UpdatesAllowed) {
        _setState(StateE::KeepAlive);
        return true;
    }
    m_keepAliveTimer.reset();
    m_updateTimer.reset();
    const uint64_t mark = m_deviceManager->tombstoneHighWaterMark();
    json request;
    std::vector<unsigned long> recordIds;
    std::vector<cp::InternalId> cardIds;
    const bool delta = m_fullDocumentSent;
    if (delta) {
        json args;
        if (!m_deviceManager->getDeltaDataJSON(args, recordIds, cardIds)) {
            _setState(StateE::Idle);
            return false;
        }
        request["args"] = std::move(args);
    } else {
        request["args"] = m_deviceManager->getDataJSON(m_serverSyncVersions);
        m_fullDocumentSent = true;
    }
    request["cmd"] = "update";
    request["serial_number"] = m_deviceManager->deviceGet().info.serial_number.value().c_str();
    // The full document with card UIDs masked, at debug level only.
    if (!delta) LOG_DEBUG("[FULL-UPDATE-DUMP-BEGIN]\n{}\n[FULL-UPDATE-DUMP-END]", cloudcmd::redactedDump(request, 2));
    // A document that is not acknowledged has consumed its change flags: the next one is full.
    const auto unacknowledged = [this] { m_fullDocumentSent = false; };
    const ErrorE sent = m_socket->sendRequest(request);
    if (sent == ErrorE::ConnectionError) {
        LOG_WARN("Connection error during sending update: {}", zylErrorToString(sent));
        unacknowledged();
        _setState(StateE::Connect);
        return false;
    }
    if (sent == ErrorE::Repeat) {
        unacknowledged();
        return false;
    }
    if (sent != ErrorE::Ok) {
        LOG_WARN("Failed to send update: {}", zylErrorToString(sent));
        unacknowledged();
        _setState(StateE::Idle);
        return false;
    }
    json response;
    uint32_t status = kNoStatus;
    const ErrorE received = m_socket->recvResponseWait(response, status, m_timing.responseTimeoutMs);
    if (received == ErrorE::ConnectionError) {
        LOG_WARN("Connection error during receive update response: {}", zylErrorToString(received));
        unacknowledged();
        _setState(StateE::Connect);
        return false;
    }
    if (received != ErrorE::Ok) {
        LOG_WARN("Failed to receive update response: {}", zylErrorToString(received));
        unacknowledged();
        _setState(StateE::Idle);
        return false;
    }
    if (status == static_cast<uint32_t>(ErrorE::NotConfigSynced)) {
        LOG_WARN("[CLOUD] server returned NotConfigSynced (87) — demoting to KeepAliveOnly");
        _setPhase(ConnectionPhaseE::KeepAliveOnly);
        clearSyncState();
        _setState(StateE::KeepAlive);
        return true;
    }
    LOG_DEBUG("Sent {} records, received: {}", recordIds.size(), response.dump(-1, ' ', false, json::error_handler_t::replace));
    if (!recordIds.empty()) KESLDatabase::instance().markChargingRecordsAsSent(recordIds);
    if (!cardIds.empty()) KESLDatabase::instance().markRFIDCardsAsSent(cardIds);
    m_deviceManager->purgeTombstonesUpTo(mark);
    if (startPhase == ConnectionPhaseE::SyncInProgress) {
        LOG_INFO("[CLOUD] Sync update ACKed → UpdatesAllowed");
        _setPhase(ConnectionPhaseE::UpdatesAllowed);
    }
    _setState(StateE::Idle);
    return true;
}

void CloudStreamClient::flushIncidents() {
    if (phase() < ConnectionPhaseE::KeepAliveOnly) return;
    incident::IncidentReporter* reporter = incident::instanceSlot();
    if (reporter == nullptr) return;
    incident::Batch batch = reporter->takePending();
    if (batch.incidents.empty()) return;
    json incidents = json::array();
    for (const incident::Incident& item : batch.incidents) {
        incidents.push_back({{"key", item.key},
                             {"type", item.type},
                             {"message", item.message},
                             {"count_delta", item.count_delta},
                             {"first_ts_utc", item.first_ts_utc},
                             {"last_ts_utc", item.last_ts_utc}});
    }
    const size_t count = batch.incidents.size();
    const json report = {{"cmd", "incident_report"},
                         {"args", {{"dropped_count", batch.dropped_count}, {"incidents", std::move(incidents)}}}};
    const ErrorE sent = m_socket->sendRequest(report);
    if (sent == ErrorE::ConnectionError) {
        LOG_WARN("Connection error during sending incident flush: {}", zylErrorToString(sent));
        reporter->requeue(std::move(batch));
        _setState(StateE::Connect);
        return;
    }
    if (sent != ErrorE::Ok) {
        reporter->requeue(std::move(batch));
        LOG_DEBUG("[INCIDENT] flush send failed — requeued {} incident(s)", count);
        return;
    }
    json response;
    uint32_t status = kNoStatus;
    const ErrorE received = m_socket->recvResponseWait(response, status, m_timing.responseTimeoutMs);
    if (received == ErrorE::ConnectionError) {
        LOG_WARN("Connection error during receive incident flush response: {}", zylErrorToString(received));
        reporter->requeue(std::move(batch));
        _setState(StateE::Connect);
        return;
    }
    if (received == ErrorE::Ok && status == 0) {
        reporter->ackInflight();
        LOG_DEBUG("[INCIDENT] flushed {} incident(s) to server", count);
        return;
    }
    reporter->requeue(std::move(batch));
    LOG_DEBUG("[INCIDENT] flush rejected by server (code={}) — requeued", status);
}

// ---------------------------------------------------------------------------------------------
// Idle step and requests

bool CloudStreamClient::stateIdle() {
    if (!m_socket->isConnected()) {
        _setState(StateE::Connect);
        return true;
    }
    bool busy = _processIncomingRequests();
    if (state() != StateE::Idle) return true;
    rfid::RFIDManager::PendingVerification pending;
    if (rfid::RFIDManager::instance().getPendingServerVerification(pending)) {
        if (pending.isDesfire) {
            rfid::RFIDManager::instance().requeuePendingVerification(pending);
            m_desfireStep = 0;
            _setState(StateE::DesfireAuth);
            return true;
        }
        LOG_WARN("Non-DESFire card [{}] in server verify queue — rejecting", cloudcmd::maskUid(pending.uid));
        rfid::RFIDManager::instance().handleServerVerificationResult(pending.uid, false);
        busy = true;
    }
    if (m_syncConfigPending.exchange(false)) {
        {
            std::lock_guard<std::mutex> lock(m_syncMutex);
            m_serverSyncVersions = m_notifiedSyncVersions;
        }
        LOG_DEBUG("[CLOUD] sync_config pending → Update");
        _setState(StateE::Update);
        return true;
    }
    m_historyCleanupTimer.check();
    if (m_historyCleanupTimer.expired()) {
        LOG_DEBUG("History cleanup timer expired");
        _setState(StateE::HistoryCleanup);
        return true;
    }
    m_updateTimer.check();
    if (m_updateTimer.expired()) {
        LOG_DEBUG("Update timer expired");
        _setState(StateE::Update);
        return true;
    }
    m_keepAliveTimer.check();
    if (m_keepAliveTimer.expired()) {
        LOG_DEBUG("Keep alive timer expired");
        _setState(StateE::KeepAlive);
        return true;
    }
    m_incidentTimer.check();
    if (m_incidentTimer.expired()) {
        m_incidentTimer.reset();
        flushIncidents();
        busy = true;
    }
    return busy;
}

}  // namespace kesl
