#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zyl/error.h"

struct lws;
struct lws_context;

namespace kesl::ws {

// Settings of one cloud connection.
struct WSClientConfig {
    // "wss://" or "ws://" (optional), the address to dial, optionally ":" and a port, then a path.
    std::string url;
    // Name sent as Host and Origin and checked against the server certificate (SNI too);
    // empty: the URL's address.
    std::string host;
    std::string caChainPath;
    std::string clientCertPath;
    std::string clientKeyPath;
    uint32_t maxRequestSize = 1048576;
    uint32_t maxResponseSize = 1048576;
    uint32_t maxFileSize = 1073741824;
    uint32_t connectTimeoutSec = 10;
    // Off only takes effect in development mode.
    bool verifyServerCert = true;
    bool skipHostnameCheck = false;
    std::string tlsGroups;
    bool autoReconnect = false;
    uint32_t reconnectInitialDelayMs = 1000;
    uint32_t reconnectMaxDelayMs = 30000;
    uint32_t maxReconnectAttempts = 0;
};

// One client websocket over libwebsockets with its own service thread, a bounded priority send
// queue and a receive buffer that cuts the byte stream into frames.
class WSConnection {
public:
    enum class StateE : uint8_t { Disconnected = 0, Connecting = 1, Connected = 2, Closing = 3, Error = 4 };

    static constexpr size_t MAX_QUEUED = 1024;
    static constexpr size_t MAX_RECEIVE_BUFFER = 16777216;
    static constexpr size_t WRITES_PER_CALLBACK = 16;

    WSConnection();
    ~WSConnection();
    WSConnection(const WSConnection&) = delete;
    WSConnection& operator=(const WSConnection&) = delete;

    zyl::ErrorE connect(const WSClientConfig& config);
    // Stops the service thread and destroys the context; never from a callback.
    void disconnect();
    // Ends a connect() waiting for its handshake on another thread.
    void abortConnect();
    bool isConnected() const { return state() == StateE::Connected; }
    StateE state() const { return m_state.load(std::memory_order_acquire); }

    // Queues one binary message: ConnectionError when not connected, OpWouldBlock when full.
    zyl::ErrorE send(const uint8_t* data, size_t length, uint8_t priority);
    // Like send, but a full queue is waited on until there is room, the link goes
    // (ConnectionError) or `cancel` is raised (OperationCanceled).
    zyl::ErrorE sendWait(const uint8_t* data, size_t length, uint8_t priority, const std::atomic<bool>& cancel);
    // Wakes every sendWait so that it sees its cancel flag.
    void wakeSenders();
    size_t queued();

    void setOnDisconnected(std::function<void()> callback);
    void setOnMessage(std::function<void(const uint8_t*, size_t)> callback);
    void setOnError(std::function<void(const std::string&)> callback);

    static int lwsCallback(lws* wsi, int reason, void* user, void* in, size_t len);

private:
    struct Outgoing {
        uint8_t priority;
        std::vector<uint8_t> data;  // LWS_PRE bytes of headroom, then the message
    };

    void serviceLoop(lws_context* context);
    void disconnectLocked();
    void setState(StateE state);
    void fail(const std::string& text);
    // False when the link must be dropped.
    bool onReceive(const uint8_t* data, size_t length);
    void onWriteable(lws* wsi);
    void onCancelled();
    zyl::ErrorE enqueue(const uint8_t* data, size_t length, uint8_t priority, bool wait,
                        const std::atomic<bool>* cancel);

    lws_context* m_context = nullptr;
    lws* m_wsi = nullptr;
    std::atomic<StateE> m_state{StateE::Disconnected};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_abort{false};
    std::mutex m_lifecycle;  // connect and disconnect
    WSClientConfig m_config;
    std::string m_host;
    std::string m_address;
    std::string m_path;
    std::thread m_serviceThread;

    std::mutex m_sendMutex;
    std::condition_variable m_room;
    std::deque<Outgoing> m_queue;
    std::atomic<bool> m_writableRequested{false};

    std::vector<uint8_t> m_receive;
    size_t m_skipped = 0;  // bytes in a row that did not start a frame

    std::mutex m_callbackMutex;
    std::function<void()> m_onDisconnected;
    std::function<void(const uint8_t*, size_t)> m_onMessage;
    std::function<void(const std::string&)> m_onError;

    std::mutex m_waitMutex;
    std::condition_variable m_waitCond;
    std::string m_serverLabel;
};

}  // namespace kesl::ws
