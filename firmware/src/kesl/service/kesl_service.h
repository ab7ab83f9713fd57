#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kesl/cloud/cloud_stream_client.h"

#include "zyl/thread.h"

namespace kesl::coordination {
class PeerConnector;
}

namespace kesl::network {

// Period of the service status report.
constexpr uint32_t STATUS_TICKER_INTERVAL_SEC = 15;

// The service orchestrator: starts the station's services in a fixed order, stops them
// in a fixed order and writes the periodic status report. One object per process.
class KESLService {
public:
    // The one orchestrator; set by the process entry right after creating it, never reset.
    static KESLService* s_instance;

    KESLService();
    ~KESLService();
    KESLService(const KESLService&) = delete;
    KESLService& operator=(const KESLService&) = delete;

    // True when the service runs (possibly without optional parts); false when a required
    // part failed; the caller then calls stop().
    bool start();
    // Stops everything in order; also after a failed or partial start.
    void stop();

    // The cloud service operations of the HTTP API.
    bool startCloudService();
    void stopCloudService();
    bool isCloudServiceRunning();

    // The cloud client's connection status as "connected", "disconnected",
    // "certificate_not_found" or "unknown_error"; "disconnected" without a service.
    static std::string cloudConnectionStatusString();
    kesl::CloudStreamClient& cloudStreamClient() { return m_cloudStreamClient; }

    void startStatusTicker();
    void stopStatusTicker();
    void statusTickerWorker();
    void logServiceStatuses();

private:
    void initializeProtocolManager();
    // Wires station coordination to the websocket server, the station key and the trust
    // list, and starts it; nothing in it is fatal.
    void initializeCoordinationService();

    kesl::CloudStreamClient m_cloudStreamClient;
    bool m_websocketStarted = false;  // the local websocket service's worker was started
    bool m_httpStarted = false;       // the HTTP service listens
    bool m_discoveryServerStarted = false;
    bool m_discoveryClientStarted = false;
    std::unique_ptr<kesl::coordination::PeerConnector> m_peerConnector;  // dials trusted peers
    zyl::Thread m_statusTickerThread;
    std::atomic<bool> m_statusTickerStop{false};
    std::mutex m_statusTickerMutex;  // with m_statusTickerWake: the stop request
    std::condition_variable m_statusTickerWake;
};

}  // namespace kesl::network
