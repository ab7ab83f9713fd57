#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesl/cloud/ws_connection.h"
#include "kesl/cloud/ws_stream.h"

namespace kesl::ws {

// One server request waiting to be handled.
struct IncomingRequest {
    uint32_t streamId = 0;
    nlohmann::json request;
    std::vector<uint8_t> binary;
    bool hasBinary = false;
};

// Request/response socket to the cloud over one WSConnection: one station request in flight at
// a time, the server's requests queued for polling, its notifications handed to a callback.
class CloudStreamWebSocket {
public:
    static constexpr size_t MAX_INCOMING_REQUESTS = 128;
    static constexpr size_t MAX_PENDING_INCOMING = 256;
    static constexpr uint32_t WAIT_SLICE_MS = 500;

    CloudStreamWebSocket();
    ~CloudStreamWebSocket();
    CloudStreamWebSocket(const CloudStreamWebSocket&) = delete;
    CloudStreamWebSocket& operator=(const CloudStreamWebSocket&) = delete;

    void setConfig(const WSClientConfig& config);
    zyl::ErrorE connect();
    void disconnect();
    bool isConnected() const { return m_connection.isConnected(); }
    // Ends every wait and the link until reset().
    void stop();
    void reset();

    zyl::ErrorE sendRequest(const nlohmann::json& request);
    zyl::ErrorE recvResponseWait(nlohmann::json& response, uint32_t& status, uint32_t timeoutMs);
    zyl::ErrorE sendResponse(uint32_t streamId, const nlohmann::json& response, uint32_t status);
    zyl::ErrorE sendOkResponse(uint32_t streamId);
    zyl::ErrorE sendErrorResponse(uint32_t streamId, const std::string& message, uint32_t status);
    // Waits for room in the send queue while the file is larger than it; ended by stop or link loss.
    zyl::ErrorE sendFileResponse(uint32_t streamId, zyl::stream::IStreamBase& source, uint64_t size,
                                 uint32_t status);
    // Never waits: Repeat when nothing is queued.
    zyl::ErrorE recvRequestWithBinary(nlohmann::json& request, std::vector<uint8_t>& binary, bool& hasBinary,
                                      uint32_t& streamId);
    size_t queuedRequests();
    size_t pendingIncoming();

    void setOnNotification(std::function<void(const nlohmann::json&)> callback);
    // Called on the service thread when a request was queued or the link went down.
    void setOnActivity(std::function<void()> callback);
    // Idle time after which a half-received server request is dropped (default 30 s), also one
    // already pending.
    void setIncomingIdleTimeoutMs(uint64_t timeoutMs);

    WSConnection& connection() { return m_connection; }

private:
    void rebindCallbacks();
    void handleMessage(const uint8_t* data, size_t size);
    void handleUnmatchedMessage(const WSMessageHeader& header, const uint8_t* payload, size_t length);
    // Queues a complete server request; false when the queue is full.
    bool queueLocked(IncomingRequest&& request);
    void prunePendingLocked();
    void activity();
    void dropPending();
    void startReconnectThread();
    void stopReconnectThread();
    void reconnectLoop();
    zyl::ErrorE queueFrames(WSChunkedSender& sender, uint32_t status, bool rewriteStatus);

    WSClientConfig m_config;
    WSConnection m_connection;
    WSStreamManager m_streams;
    std::atomic<bool> m_stopRequested{false};

    std::mutex m_requestMutex;
    std::shared_ptr<WSStream> m_pendingResponse;

    std::mutex m_incomingMutex;
    std::deque<IncomingRequest> m_incoming;
    std::map<uint32_t, std::shared_ptr<WSStream>> m_pendingIncoming;
    std::atomic<uint64_t> m_incomingIdleTimeoutMs{WSStream::DEFAULT_TIMEOUT_MS};

    std::mutex m_callbackMutex;
    std::function<void(const nlohmann::json&)> m_onNotification;
    std::function<void()> m_onActivity;

    std::atomic<bool> m_autoReconnect{false};
    uint32_t m_reconnectInitialDelayMs = 1000;
    uint32_t m_reconnectMaxDelayMs = 30000;
    uint32_t m_maxReconnectAttempts = 0;
    std::thread m_reconnectThread;
    std::mutex m_reconnectMutex;
    std::condition_variable m_reconnectCond;
    std::atomic<bool> m_reconnectRunning{false};
};

}  // namespace kesl::ws
