#include "kesl/cloud/cloud_stream_websocket.h"

#include <algorithm>

#include "kesl/cloud/wire_log.h"
#include "zyl/stream.h"

namespace kesl::ws {

using kesl::wire::LogLevel;
using kesl::wire::logMessage;

CloudStreamWebSocket::CloudStreamWebSocket() { rebindCallbacks(); }

CloudStreamWebSocket::~CloudStreamWebSocket() {
    stopReconnectThread();
    stop();
    disconnect();
}

void CloudStreamWebSocket::rebindCallbacks() {
    m_connection.setOnMessage([this](const uint8_t* data, size_t size) { handleMessage(data, size); });
    m_connection.setOnDisconnected([this] {
        logMessage(LogLevel::Warning, "WebSocket disconnected");
        dropPending();
        activity();
        if (m_autoReconnect.load() && !m_stopRequested.load()) startReconnectThread();
    });
    m_connection.setOnError([this](const std::string& text) {
        logMessage(LogLevel::Error, "WebSocket error: %s", text.c_str());
        dropPending();
        activity();
    });
    m_streams.setOnUnmatchedMessage([this](const WSMessageHeader& header, const uint8_t* payload, size_t length) {
        handleUnmatchedMessage(header, payload, length);
    });
}

void CloudStreamWebSocket::setConfig(const WSClientConfig& config) {
    m_config = config;
    m_autoReconnect.store(config.autoReconnect);
    m_reconnectInitialDelayMs = config.reconnectInitialDelayMs;
    m_reconnectMaxDelayMs = config.reconnectMaxDelayMs;
    m_maxReconnectAttempts = config.maxReconnectAttempts;
    m_streams.setStreamLimit(config.maxResponseSize);
}

zyl::ErrorE CloudStreamWebSocket::connect() {
    if (m_stopRequested.load()) return zyl::ErrorE::OperationCanceled;
    const zyl::ErrorE result = m_connection.connect(m_config);
    if (result != zyl::ErrorE::Ok && m_autoReconnect.load() && !m_stopRequested.load()) startReconnectThread();
    return result;
}

void CloudStreamWebSocket::disconnect() { m_connection.disconnect(); }

void CloudStreamWebSocket::stop() {
    logMessage(LogLevel::Debug, "CloudStreamWebSocket::stop() called");
    m_stopRequested.store(true);
    m_connection.abortConnect();
    m_connection.wakeSenders();
    dropPending();
    stopReconnectThread();
    disconnect();
}

void CloudStreamWebSocket::reset() {
    disconnect();
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        m_pendingResponse.reset();
    }
    m_stopRequested.store(false);
    {
        std::lock_guard<std::mutex> lock(m_incomingMutex);
        m_incoming.clear();
        m_pendingIncoming.clear();
    }
    m_streams.clearAllStreams();
}

// Wakes a response wait at once when the link goes or a stop comes.
void CloudStreamWebSocket::dropPending() {
    std::shared_ptr<WSStream> pending;
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        pending = m_pendingResponse;
    }
    if (pending) pending->abort();
}

void CloudStreamWebSocket::activity() {
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        callback = m_onActivity;
    }
    if (callback) callback();
}

zyl::ErrorE CloudStreamWebSocket::queueFrames(WSChunkedSender& sender, uint32_t status, bool rewriteStatus) {
    bool first = true;
    for (std::vector<uint8_t> frame = sender.getNextChunk(); !frame.empty(); frame = sender.getNextChunk()) {
        if (first && rewriteStatus) {
            WSMessageHeader header;
            util::deserializeHeader(frame.data(), header);
            header.status = status;
            util::serializeHeader(header, frame.data());
        }
        first = false;
        const zyl::ErrorE result = m_connection.send(frame.data(), frame.size(), PRIORITY_JSON);
        if (result != zyl::ErrorE::Ok) return result;
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE CloudStreamWebSocket::sendRequest(const nlohmann::json& request) {
    if (!isConnected()) return zyl::ErrorE::ConnectionError;
    std::lock_guard<std::mutex> lock(m_requestMutex);
    std::shared_ptr<WSStream> stream = m_streams.createStream();
    if (!stream) return zyl::ErrorE::AllocError;
    m_pendingResponse = stream;
    WSChunkedSender sender;
    sender.prepareJSON(stream->id(), request, flags::Request, PRIORITY_JSON, true);
    const zyl::ErrorE result = queueFrames(sender, 0, false);
    if (result != zyl::ErrorE::Ok) {
        m_pendingResponse.reset();
        return result;
    }
    logMessage(LogLevel::Debug, "Sent request on stream %u", stream->id());
    return zyl::ErrorE::Ok;
}

zyl::ErrorE CloudStreamWebSocket::recvResponseWait(nlohmann::json& response, uint32_t& status, uint32_t timeoutMs) {
    std::shared_ptr<WSStream> stream;
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        stream = m_pendingResponse;
    }
    if (!stream) return zyl::ErrorE::InvalidState;
    const auto drop = [this, &stream] {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        if (m_pendingResponse == stream) m_pendingResponse.reset();
    };
    zyl::ErrorE result = zyl::ErrorE::Repeat;
    uint32_t elapsed = 0;
    while (elapsed < timeoutMs) {
        if (m_stopRequested.load()) {
            logMessage(LogLevel::Debug, "recvResponseWait interrupted by stop flag");
            drop();
            return zyl::ErrorE::OperationCanceled;
        }
        if (!isConnected() && stream->state() != WSStream::StateE::Complete) {
            logMessage(LogLevel::Debug, "recvResponseWait interrupted by disconnect");
            drop();
            return zyl::ErrorE::ConnectionError;
        }
        const uint32_t slice = std::min(WAIT_SLICE_MS, timeoutMs - elapsed);
        result = stream->waitForCompletion(slice);
        if (result == zyl::ErrorE::Ok) {
            status = stream->status();
            result = stream->getJSON(response);
            drop();
            m_streams.cleanupStreams();
            return result;
        }
        if (result != zyl::ErrorE::OperationTimedOut) {
            // A stream failed by stop() or a lost link: the loop's checks tell which.
            if (m_stopRequested.load() || !isConnected()) continue;
            break;
        }
        elapsed += slice;
    }
    drop();
    return result;
}

zyl::ErrorE CloudStreamWebSocket::sendResponse(uint32_t streamId, const nlohmann::json& response, uint32_t status) {
    if (!isConnected()) return zyl::ErrorE::ConnectionError;
    WSChunkedSender sender;
    sender.prepareJSON(streamId, response, flags::Response, PRIORITY_JSON, true);
    return queueFrames(sender, status, true);
}

zyl::ErrorE CloudStreamWebSocket::sendOkResponse(uint32_t streamId) {
    return sendResponse(streamId, nlohmann::json::object(), 0);
}

zyl::ErrorE CloudStreamWebSocket::sendErrorResponse(uint32_t streamId, const std::string& message, uint32_t status) {
    return sendResponse(streamId, nlohmann::json{{"error", message}}, status);
}

zyl::ErrorE CloudStreamWebSocket::sendFileResponse(uint32_t streamId, zyl::stream::IStreamBase& source, uint64_t size,
                                                   uint32_t status) {
    if (!isConnected()) return zyl::ErrorE::ConnectionError;
    if (!source.isOpen()) return zyl::ErrorE::FileNotOpen;
    WSFileTransfer transfer(WSFileTransfer::DirectionE::Upload);
    const zyl::ErrorE started = transfer.startUpload(streamId, source, size, 0, false, status);
    if (started != zyl::ErrorE::Ok) return started;
    while (!transfer.complete() && !transfer.error()) {
        if (m_stopRequested.load()) return zyl::ErrorE::OperationCanceled;
        std::vector<uint8_t> frame = transfer.getNextUploadChunk();
        if (frame.empty()) break;
        const zyl::ErrorE result = m_connection.sendWait(frame.data(), frame.size(), PRIORITY_FILE, m_stopRequested);
        // A stop closes the link too: it is reported as the stop.
        if (result != zyl::ErrorE::Ok) return m_stopRequested.load() ? zyl::ErrorE::OperationCanceled : result;
    }
    if (transfer.error()) {
        logMessage(LogLevel::Error, "File upload error: %s", transfer.errorMessage().c_str());
        return zyl::ErrorE::ConnectionError;
    }
    logMessage(LogLevel::Info, "File sent successfully");
    return zyl::ErrorE::Ok;
}

zyl::ErrorE CloudStreamWebSocket::recvRequestWithBinary(nlohmann::json& request, std::vector<uint8_t>& binary,
                                                        bool& hasBinary, uint32_t& streamId) {
    if (!isConnected()) return zyl::ErrorE::ConnectionError;
    std::lock_guard<std::mutex> lock(m_incomingMutex);
    if (m_incoming.empty()) return zyl::ErrorE::Repeat;
    IncomingRequest& front = m_incoming.front();
    request = std::move(front.request);
    binary = std::move(front.binary);
    hasBinary = front.hasBinary;
    streamId = front.streamId;
    m_incoming.pop_front();
    return zyl::ErrorE::Ok;
}

size_t CloudStreamWebSocket::queuedRequests() {
    std::lock_guard<std::mutex> lock(m_incomingMutex);
    return m_incoming.size();
}

size_t CloudStreamWebSocket::pendingIncoming() {
    std::lock_guard<std::mutex> lock(m_incomingMutex);
    return m_pendingIncoming.size();
}

void CloudStreamWebSocket::setIncomingIdleTimeoutMs(uint64_t timeoutMs) {
    std::lock_guard<std::mutex> lock(m_incomingMutex);
    m_incomingIdleTimeoutMs.store(timeoutMs);
    for (auto& pending : m_pendingIncoming) pending.second->setTimeoutMs(timeoutMs);
}

void CloudStreamWebSocket::setOnNotification(std::function<void(const nlohmann::json&)> callback) {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_onNotification = std::move(callback);
}

void CloudStreamWebSocket::setOnActivity(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_onActivity = std::move(callback);
}

void CloudStreamWebSocket::handleMessage(const uint8_t* data, size_t size) {
    if (size < HEADER_SIZE) {
        logMessage(LogLevel::Error, "Received message too small");
        return;
    }
    m_streams.processMessage(data, size);
}

bool CloudStreamWebSocket::queueLocked(IncomingRequest&& request) {
    if (m_incoming.size() >= MAX_INCOMING_REQUESTS) return false;
    m_incoming.push_back(std::move(request));
    return true;
}

void CloudStreamWebSocket::prunePendingLocked() {
    for (auto it = m_pendingIncoming.begin(); it != m_pendingIncoming.end();) {
        if (it->second->isTimedOut() || it->second->state() == WSStream::StateE::Failed) {
            logMessage(LogLevel::Warning, "Dropping incomplete incoming request %u", it->first);
            it = m_pendingIncoming.erase(it);
        } else {
            ++it;
        }
    }
}

void CloudStreamWebSocket::handleUnmatchedMessage(const WSMessageHeader& header, const uint8_t* payload,
                                                  size_t length) {
    if (!(header.flags & flags::Request)) {
        logMessage(LogLevel::Warning, "Received unmatched response for stream %u", header.streamId);
        return;
    }
    const bool notification = (header.flags & flags::Notification) != 0;
    bool haveNotification = false;
    bool queued = false;
    nlohmann::json note;
    {
        std::lock_guard<std::mutex> lock(m_incomingMutex);
        prunePendingLocked();
        std::shared_ptr<WSStream> stream;
        auto found = m_pendingIncoming.find(header.streamId);
        if (found != m_pendingIncoming.end()) {
            stream = found->second;
        } else if ((header.flags & flags::Final) && header.totalChunks == 1 &&
                   header.dataType == static_cast<uint8_t>(kesl::DataTypeE::Json) && length > 0) {
            std::vector<uint8_t> inflated;
            const uint8_t* text = payload;
            size_t textLength = length;
            if (length > m_config.maxRequestSize && !(header.flags & flags::Compressed)) {
                logMessage(LogLevel::Error, "Request on stream %u exceeds the limit of %u bytes", header.streamId,
                           m_config.maxRequestSize);
                return;
            }
            if (header.flags & flags::Compressed) {
                inflated = compress::inflate(payload, length, m_config.maxRequestSize);
                if (inflated.empty()) {
                    logMessage(LogLevel::Error, "Failed to decompress single-chunk request on stream %u",
                               header.streamId);
                    return;
                }
                text = inflated.data();
                textLength = inflated.size();
            }
            nlohmann::json document;
            try {
                document = nlohmann::json::parse(text, text + textLength);
            } catch (const std::exception& e) {
                logMessage(LogLevel::Error, "Failed to parse single-chunk JSON: %s", e.what());
                return;
            }
            if (notification) {
                note = std::move(document);
                haveNotification = true;
            } else {
                IncomingRequest request;
                request.streamId = header.streamId;
                request.request = std::move(document);
                queued = queueLocked(std::move(request));
                if (!queued) {
                    logMessage(LogLevel::Warning, "Incoming request queue full (%u), dropping request",
                               static_cast<unsigned>(MAX_INCOMING_REQUESTS));
                    return;
                }
            }
        } else {
            if (m_pendingIncoming.size() >= MAX_PENDING_INCOMING) {
                logMessage(LogLevel::Warning, "Pending incoming requests map full (%u), dropping request",
                           static_cast<unsigned>(MAX_PENDING_INCOMING));
                return;
            }
            stream = std::make_shared<WSStream>(header.streamId, m_config.maxRequestSize, m_config.maxFileSize);
            stream->setTimeoutMs(m_incomingIdleTimeoutMs.load());
            m_pendingIncoming[header.streamId] = stream;
            logMessage(LogLevel::Debug, "Created stream for incoming multi-chunk request %u", header.streamId);
        }
        if (stream) {
            stream->processChunk(header, payload);
            const WSStream::StateE state = stream->state();
            if (state == WSStream::StateE::Failed) {
                logMessage(LogLevel::Warning, "Dropping failed incoming request %u", header.streamId);
                m_pendingIncoming.erase(header.streamId);
                return;
            }
            if (state != WSStream::StateE::Complete) return;
            nlohmann::json document;
            const zyl::ErrorE extracted = stream->getJSON(document);
            if (extracted != zyl::ErrorE::Ok) {
                logMessage(LogLevel::Error, "Failed to extract JSON from completed stream %u: %d", header.streamId,
                           static_cast<int>(extracted));
                document = nlohmann::json();
            }
            IncomingRequest request;
            request.streamId = header.streamId;
            if (stream->hasBinary()) {
                request.binary = stream->getBinaryData();
                request.hasBinary = true;
                logMessage(LogLevel::Debug, "Stream %u completed with %zu bytes of binary data", header.streamId,
                           request.binary.size());
            }
            m_pendingIncoming.erase(header.streamId);
            if (notification) {
                note = std::move(document);
                haveNotification = true;
            } else {
                request.request = std::move(document);
                queued = queueLocked(std::move(request));
                if (!queued) {
                    logMessage(LogLevel::Warning, "Incoming request queue full (%u), dropping completed request",
                               static_cast<unsigned>(MAX_INCOMING_REQUESTS));
                    return;
                }
            }
        }
    }
    if (haveNotification) {
        std::function<void(const nlohmann::json&)> callback;
        {
            std::lock_guard<std::mutex> lock(m_callbackMutex);
            callback = m_onNotification;
        }
        if (callback) callback(note);
    }
    if (queued || haveNotification) activity();
}

// ---------------------------------------------------------------------------------------------
// Automatic reconnection

void CloudStreamWebSocket::startReconnectThread() {
    std::lock_guard<std::mutex> lock(m_reconnectMutex);
    if (m_reconnectRunning.load() || m_stopRequested.load()) return;
    if (m_reconnectThread.joinable()) {
        // Started from the service thread of the link it replaces: never join that here.
        m_reconnectThread.detach();
    }
    m_reconnectRunning.store(true);
    m_reconnectThread = std::thread(&CloudStreamWebSocket::reconnectLoop, this);
}

void CloudStreamWebSocket::stopReconnectThread() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_reconnectMutex);
        m_reconnectRunning.store(false);
        thread = std::move(m_reconnectThread);
    }
    m_reconnectCond.notify_all();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void CloudStreamWebSocket::reconnectLoop() {
    logMessage(LogLevel::Info, "Auto-reconnect thread started");
    uint32_t delay = m_reconnectInitialDelayMs;
    uint32_t attempts = 0;
    for (;;) {
        if (!m_reconnectRunning.load() || m_stopRequested.load()) break;
        if (m_maxReconnectAttempts != 0 && attempts >= m_maxReconnectAttempts) {
            logMessage(LogLevel::Warning, "Auto-reconnect: max attempts (%u) reached, giving up", m_maxReconnectAttempts);
            break;
        }
        if (isConnected()) {
            logMessage(LogLevel::Info, "Auto-reconnect: already connected, stopping");
            break;
        }
        ++attempts;
        logMessage(LogLevel::Info, "Auto-reconnect: attempt %u in %u ms", attempts, delay);
        {
            std::unique_lock<std::mutex> lock(m_reconnectMutex);
            if (m_reconnectCond.wait_for(lock, std::chrono::milliseconds(delay), [this] {
                    return !m_reconnectRunning.load() || m_stopRequested.load();
                })) {
                break;
            }
        }
        m_connection.disconnect();
        {
            std::lock_guard<std::mutex> lock(m_requestMutex);
            m_pendingResponse.reset();
        }
        {
            std::lock_guard<std::mutex> lock(m_incomingMutex);
            m_incoming.clear();
            m_pendingIncoming.clear();
        }
        m_streams.clearAllStreams();
        const zyl::ErrorE result = m_connection.connect(m_config);
        if (result == zyl::ErrorE::Ok) {
            logMessage(LogLevel::Info, "Auto-reconnect: connected successfully after %u attempts", attempts);
            break;
        }
        logMessage(LogLevel::Warning, "Auto-reconnect: attempt %u failed (error %d)", attempts,
                   static_cast<int>(result));
        delay = std::min(2 * delay, m_reconnectMaxDelayMs);
    }
    m_reconnectRunning.store(false);
    logMessage(LogLevel::Info, "Auto-reconnect thread stopped");
}

}  // namespace kesl::ws
