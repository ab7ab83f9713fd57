#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
};

class CloudStreamClient;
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
    void processUnknownCommand(uint32_t streamId, const std::string& command);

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

    Resolver m_resolver;
    std::string m_serverIpCachePath = "SERVER_IP";
    RequestHandler m_requestHandler;

    std::atomic<bool> m_stopping{false};
    std::mutex m_wakeMutex;
    std::condition_variable m_wakeCond;
    bool m_woken = false;
};

}  // namespace kesl
