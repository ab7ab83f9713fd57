#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kesl/kesl_device/server_sync_versions.h"
#include "zyl/countdown.h"
#include "zyl/error.h"
#include "zyl/mutex.h"
#include "zyl/runnable.h"
#include "zyl/string.h"

namespace kesl {

class DeviceManager;

namespace ws {
class CloudStreamWebSocket;
struct WSClientConfig;
}  // namespace ws

// The "cloud_stream" section of config.json.
struct CloudStreamClientConfig {
    std::string address;
    std::string resolvedIp;
    uint16_t port = 20020;
    std::string log_dir = "/var/log/kesl";
    uint32_t max_request_size = 1048576;
    uint32_t max_response_size = 1048576;
    uint32_t max_file_size = 1073741824;
    uint32_t reconnect_timeout_sec = 10;
    zyl::String cert_chain_path = "/data/cert/ca/server-ca-chain.cert.pem";
    zyl::String cert_dir = "../cert/client";
    zyl::String private_key_dir = "../cert/client";
    zyl::String cert_path;
    zyl::String key_path;
    bool verify_cert = true;
    bool skip_hostname_check = false;
    // The "execute" command: off unless allowed, and then only for an argv on the list.
    bool allow_execute = false;
    std::vector<std::vector<std::string>> execute_allowlist;
    // The "reboot" command's program and its fallback.
    std::vector<std::string> reboot_argv = {"/usr/bin/sudo", "/usr/sbin/reboot"};
    std::vector<std::string> reboot_fallback_argv = {"/usr/bin/sudo", "/usr/bin/systemctl", "reboot"};
};

// Durations of the cloud stream worker; tests shorten them.
struct CloudStreamTiming {
    long keepAliveMs = 20000;
    long updateMs = 10000;
    long historyCleanupMs = 24L * 3600 * 1000;
    long errorMs = 5000;
    long incidentMs = 30000;
    long secondMs = 1000;  // unit of reconnect_timeout_sec
    long exceptionPauseMs = 2000;
    uint32_t responseTimeoutMs = 30000;
    long rebootDelayMs = 2000;
};

class CloudStreamClient;
class CloudStreamComAdapter;
using CloudStreamWorker = void (*)(const zyl::RunnableBase::Params*, CloudStreamClient*);

// The station's client of the maker's cloud: the "Cloud-Stream" worker connects, identifies the
// station, keeps the link alive, uploads incidents and serves the cloud's requests.
class CloudStreamClient : public zyl::Runnable<CloudStreamWorker, CloudStreamClient*> {
public:
    enum class StateE : uint32_t {
        Connect = 0,
        KeepAlive = 1,
        Update = 2,
        HistoryCleanup = 3,
        Idle = 4,
        DesfireAuth = 6,
        Error = 7,
    };
    enum class ConnectionPhaseE : uint8_t {
        Disconnected = 0,
        Identifying = 1,
        KeepAliveOnly = 2,
        SyncInProgress = 3,
        UpdatesAllowed = 4,
    };
    enum ConnectionStatusE : int { Connected = 0, NotConnected = 1, CertificateNotFound = 2, Failed = 3 };

    using Timing = CloudStreamTiming;
    // Name to IPv4 text; Ok or HostNotFound.
    using Resolver = std::function<zyl::ErrorE(const std::string& name, std::string& ip)>;
    // Runs the cloud's request commands; the default answers every one as unknown.
    using RequestHandler = std::function<void(CloudStreamClient&, uint32_t streamId, const nlohmann::json& request)>;

    static constexpr long MAX_WAIT_MS = 100;

    explicit CloudStreamClient(zyl::timer::Countdown::Clock clock = &zyl::time::getUpTime, Timing timing = Timing());
    ~CloudStreamClient() override;

    bool start(DeviceManager& deviceManager);
    void stop();

    zyl::ErrorE configLoad();
    int connectionStatus() const;

    static void worker(const zyl::RunnableBase::Params* params, CloudStreamClient* client);

    // Seams: the name lookup, the SERVER_IP cache file, the request handler.
    void setResolver(Resolver resolver) { m_resolver = std::move(resolver); }
    void setServerIpCachePath(std::string path) { m_serverIpCachePath = std::move(path); }
    void setRequestHandler(RequestHandler handler) { m_requestHandler = std::move(handler); }

    StateE state() const { return m_state.load(std::memory_order_acquire); }
    ConnectionPhaseE phase() const { return m_phase.load(std::memory_order_acquire); }
    CloudStreamClientConfig config() const;
    ws::CloudStreamWebSocket& socket() { return *m_socket; }
    // Wakes the idle worker (a request, a notification, a card to verify, link loss, stop).
    void wake();

    // Answers a request that names no served command.
    void processUnknownCommand(CloudStreamComAdapter& adapter, const std::string& command);

    // Whether the cloud's file commands may reach `path` (canonical and absolute): in or below
    // one of the roots, and not in or below a folder of the certificates and keys.
    bool pathAllowed(const std::filesystem::path& path) const;

private:
    void worker(const zyl::RunnableBase::Params* params);
    bool stopRequested(const zyl::RunnableBase::Params* params) const;
    // Sleeps up to `ms`, ended early by stop; false when stopped.
    bool pause(const zyl::RunnableBase::Params* params, long ms);
    // Waits for a wake-up or the next countdown deadline (at most MAX_WAIT_MS).
    void idleWait(const zyl::RunnableBase::Params* params);

    void _setPhase(ConnectionPhaseE phase) { m_phase.store(phase, std::memory_order_release); }
    void _setState(StateE state) { m_state.store(state, std::memory_order_release); }
    zyl::ErrorE _configLoad();
    zyl::ErrorE _resolveServerAddress();
    void _saveServerIpCache(const char* ip);
    bool _loadServerIpCache(std::string& ip);
    void clearSyncState();

    bool stateConnect();
    bool stateKeepAlive();
    bool stateUpdate();
    // True when it handled anything (so the next pass comes at once).
    bool stateIdle();
    void flushIncidents();
    bool _processIncomingRequests();
    void _dispatch(CloudStreamComAdapter& adapter, const std::string& command, const nlohmann::json& request,
                   std::vector<uint8_t>& binary, bool hasBinary);
    void stateDesfireAuth();
    void _desfireReject(bool reconnect);
    void _onSyncConfigNotification(const nlohmann::json& args);
    void _onSyncInvalidateNotification(const nlohmann::json& args);

    // Inline commands.
    void processDevCfgSetCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processDevInfoGetCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processDevFileGetCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processDevFilePutCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request,
                                  std::vector<uint8_t>& data, bool hasData);
    void processDevDataGetFull(CloudStreamComAdapter& adapter);
    void processDevReboot(CloudStreamComAdapter& adapter);
    void processDevExecCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processDevHelpCommand(CloudStreamComAdapter& adapter);
    // Command families.
    void processDevFileListCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processDevLog(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processDevChrgAuthCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processDevChrgDeauthCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processDevChrgPauseCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processDevChrgResumeCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processDevChrgTmrAddCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processDevChrgTmrEditCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processDevChrgTmrRemCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processDevPairCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processRfidCardAddStatusCommand(CloudStreamComAdapter& adapter);
    void processRfidCardAddCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processRfidCardEditCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processRfidCardDeleteCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processLedConfigEditCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processChargingPointConfigEditCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processEnergymeterConfigEditCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processUpdatePriceValuesCommand(CloudStreamComAdapter& adapter, const nlohmann::json& request);
    void processHistoryRefetchCommand(CloudStreamComAdapter& adapter);

    mutable zyl::Mutex m_configLock;
    DeviceManager* m_deviceManager = nullptr;
    std::unique_ptr<ws::CloudStreamWebSocket> m_socket;
    Timing m_timing;
    zyl::timer::Countdown m_keepAliveTimer;
    zyl::timer::Countdown m_updateTimer;
    zyl::timer::Countdown m_historyCleanupTimer;
    zyl::timer::Countdown m_errorTimer;
    zyl::timer::Countdown m_incidentTimer;
    std::atomic<StateE> m_state{StateE::Connect};
    std::atomic<ConnectionPhaseE> m_phase{ConnectionPhaseE::Disconnected};
    CloudStreamClientConfig m_config;
    bool m_fullDocumentSent = false;
    std::atomic<bool> m_syncConfigPending{false};
    ServerSyncVersions m_serverSyncVersions;
    // Written by the notification callback before it raises the pending flag.
    std::mutex m_syncMutex;
    ServerSyncVersions m_notifiedSyncVersions;
    zyl::String m_desfireUid;
    uint32_t m_desfireStep = 0;
    std::thread m_rebootThread;
    std::atomic<bool> m_rebootPending{false};

    Resolver m_resolver;
    std::string m_serverIpCachePath = "SERVER_IP";
    RequestHandler m_requestHandler;

    std::atomic<bool> m_stopping{false};
    std::mutex m_wakeMutex;
    std::condition_variable m_wakeCond;
    bool m_woken = false;
};

}  // namespace kesl
