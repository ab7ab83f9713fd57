/*
 * Runs one client websocket on a service thread and lets other threads talk to it through a queue.
 * connect() builds the libwebsockets context, starts the thread and waits for the handshake.
 * Senders put messages into a priority queue and wake the thread, which does the socket writes;
 * received bytes are collected until whole frames can go to the message callback. setState() ties
 * both sides together by waking the connecting thread and blocked senders. After a lost link
 * disconnect() has to run before the next connect(), since the thread and the context stay until
 * then.
 */
#include "kesl/cloud/ws_connection.h"

#include <libwebsockets.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "kesl/cloud/wire_log.h"
#include "kesl/cloud/ws_message.h"
#include "websockets/websocket_common.h"
#include "zyl/development.h"

namespace kesl::ws {

using kesl::wire::LogLevel;
using kesl::wire::logMessage;

namespace {

constexpr const char* kProtocolName = "kesl-cloud-stream";

// Passes the reason on as an int, so the class header gets by with forward declarations of the
// library's types.
int protocolCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    return WSConnection::lwsCallback(wsi, static_cast<int>(reason), user, in, len);
}

// The null entry ends the list. The per-session size is 0 because the state lives in the
// WSConnection behind the context's user pointer.
const lws_protocols kProtocols[] = {
    {kProtocolName, &protocolCallback, 0, 65592, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

struct ParsedUrl {
    bool secure = false;
    std::string host;
    int port = 80;
    std::string path = "/";
};

bool parseUrl(const std::string& url, ParsedUrl& out) {
    std::string rest = url;
    if (rest.rfind("wss://", 0) == 0) {
        out.secure = true;
        out.port = 443;
        rest = rest.substr(6);
    } else if (rest.rfind("ws://", 0) == 0) {
        rest = rest.substr(5);
    }
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        out.path = rest.substr(slash);
        rest = rest.substr(0, slash);
    }
    // An IPv6 literal comes in brackets.
    size_t colon = std::string::npos;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return false;
        out.host = rest.substr(1, close - 1);
        // Looked for only behind the bracket, because the literal has colons of its own.
        if (close + 1 < rest.size() && rest[close + 1] == ':') colon = close + 1;
    } else {
        colon = rest.find(':');
        out.host = rest.substr(0, colon);
    }
    if (colon != std::string::npos) {
        const std::string text = rest.substr(colon + 1);
        char* end = nullptr;
        // strtol reports an overflow through errno and does not clear it on success, so an older
        // value would reject a good port.
        errno = 0;
        const long port = text.empty() ? -1 : std::strtol(text.c_str(), &end, 10);
        if (text.empty() || end == nullptr || *end != '\0' || errno != 0) {
            logMessage(LogLevel::Error, "Invalid port in URL: %s", url.c_str());
            return false;
        }
        if (port < 0 || port > 65535) {
            logMessage(LogLevel::Error, "Port out of range (0-65535): %d", static_cast<int>(port));
            return false;
        }
        out.port = static_cast<int>(port);
    }
    return !out.host.empty();
}

}  // namespace

WSConnection::WSConnection() = default;

WSConnection::~WSConnection() { disconnect(); }

// The state changes under m_waitMutex so that connect() cannot test it, miss the change and then
// sleep through the notification. Takes m_sendMutex through wakeSenders(), so it must not be
// called with that mutex or m_waitMutex held.
void WSConnection::setState(StateE state) {
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_state.store(state, std::memory_order_release);
    }
    m_waitCond.notify_all();
    wakeSenders();
}

// Does not take m_lifecycle: connect() holds it during the whole handshake wait, so this call
// would block until that wait was over.
void WSConnection::abortConnect() {
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_abort.store(true);
    }
    m_waitCond.notify_all();
}

// Holds m_lifecycle to the end, so a disconnect() from another thread waits for the outcome.
// Returns Ok only once the handshake is done; the failure paths after the first check lead back to
// Disconnected with no context or thread left.
zyl::ErrorE WSConnection::connect(const WSClientConfig& config) {
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    m_abort.store(false);
    // m_running stays set after the link is lost, so a Disconnected state alone is not enough to
    // connect again: disconnect() must join the old thread first.
    if (state() != StateE::Disconnected || m_running.load()) {
        logMessage(LogLevel::Warning, "Connection already active");
        return zyl::ErrorE::InvalidState;
    }
    ocpp::websockets::setupLwsLogs();
    m_config = config;
    setState(StateE::Connecting);

    ParsedUrl url;
    if (!parseUrl(m_config.url, url)) {
        setState(StateE::Disconnected);
        return zyl::ErrorE::InvalidArgument;
    }
    m_address = url.host;
    m_host = m_config.host.empty() ? url.host : m_config.host;
    m_path = url.path;
    m_serverLabel = m_host + ":" + std::to_string(url.port);
    logMessage(LogLevel::Info, "Connecting to WebSocket server: %s", m_serverLabel.c_str());

    // `verify` and `skipHostname` hold what is really applied, as the configured values may be
    // overruled below. Outside development mode both checks stay on, and verification without a CA
    // path ends the attempt.
    bool verify = m_config.verifyServerCert;
    if (url.secure && !verify) {
        if (zyl::developmentMode()) {
            logMessage(LogLevel::Warning,
                       "Server certificate verification is off (development mode): any server is accepted");
        } else {
            logMessage(LogLevel::Error,
                       "Server certificate verification can only be turned off in development mode; verifying");
            verify = true;
        }
    }
    bool skipHostname = m_config.skipHostnameCheck;
    if (url.secure && verify && skipHostname && !zyl::developmentMode()) {
        logMessage(LogLevel::Error, "Server host name check can only be turned off in development mode; checking");
        skipHostname = false;
    }
    if (url.secure && verify && m_config.caChainPath.empty()) {
        logMessage(LogLevel::Error, "Server certificate verification enabled but no CA chain path provided");
        setState(StateE::Disconnected);
        return zyl::ErrorE::InvalidArgument;
    }

    // A context over a missing file fails inside the library and leaks there: refuse it first.
    if (url.secure) {
        // The CA slot is null when verification is off, as the file is not handed to the library
        // then. Empty paths count as not configured.
        const std::string* files[] = {verify ? &m_config.caChainPath : nullptr, &m_config.clientCertPath,
                                      &m_config.clientKeyPath};
        for (const std::string* file : files) {
            if (file == nullptr || file->empty() || ::access(file->c_str(), R_OK) == 0) continue;
            logMessage(LogLevel::Error, "TLS file not readable: %s", file->c_str());
            setState(StateE::Disconnected);
            return zyl::ErrorE::NotFound;
        }
    }

    lws_context_creation_info info;
    std::memset(&info, 0, sizeof(info));
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kProtocols;
    // lwsCallback() is static and finds its object again through this pointer.
    info.user = this;
    info.timeout_secs = m_config.connectTimeoutSec;
    info.connect_timeout_secs = m_config.connectTimeoutSec;
    if (url.secure) {
        info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        // Leaves TLS 1.2 as the lowest version offered.
        info.ssl_client_options_set = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
        if (!m_config.clientCertPath.empty()) info.client_ssl_cert_filepath = m_config.clientCertPath.c_str();
        if (!m_config.clientKeyPath.empty()) info.client_ssl_private_key_filepath = m_config.clientKeyPath.c_str();
        if (verify && !m_config.caChainPath.empty()) info.client_ssl_ca_filepath = m_config.caChainPath.c_str();
    }
    lws_context* context = lws_create_context(&info);
    {
        // enqueue() reads m_context under this mutex to wake the service thread; the rest of this
        // method works with the local copy.
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_context = context;
    }
    if (context == nullptr) {
        logMessage(LogLevel::Error, "Failed to create libwebsockets context");
        setState(StateE::Disconnected);
        return zyl::ErrorE::NotInitialized;
    }

    lws_client_connect_info ci;
    std::memset(&ci, 0, sizeof(ci));
    ci.context = context;
    ci.address = m_address.c_str();
    ci.port = url.port;
    ci.path = m_path.c_str();
    ci.host = m_host.c_str();
    ci.origin = m_host.c_str();
    ci.protocol = kProtocolName;
    // The library stores the socket handle here early in the connection attempt, before the
    // handshake is complete.
    ci.pwsi = &m_wsi;
    if (url.secure) {
        ci.ssl_connection = LCCSCF_USE_SSL;
        if (!verify) {
            ci.ssl_connection |= LCCSCF_ALLOW_SELFSIGNED | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK |
                                 LCCSCF_ALLOW_INSECURE | LCCSCF_ALLOW_EXPIRED;
        } else if (skipHostname) {
            ci.ssl_connection |= LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK;
        }
    }
    if (lws_client_connect_via_info(&ci) == nullptr) {
        logMessage(LogLevel::Error, "Failed to initiate WebSocket connection");
        {
            // The pointer is withdrawn before the context is destroyed, so that no sender can wake
            // a context that is gone.
            std::lock_guard<std::mutex> lock(m_sendMutex);
            m_context = nullptr;
        }
        lws_context_destroy(context);
        m_wsi = nullptr;
        setState(StateE::Disconnected);
        return zyl::ErrorE::ConnectionError;
    }

    // Set before the thread starts, because serviceLoop() would otherwise see false and return at
    // once.
    m_running.store(true);
    m_serviceThread = std::thread(&WSConnection::serviceLoop, this, context);

    bool connected = false;
    {
        std::unique_lock<std::mutex> lock(m_waitMutex);
        // Ends early on success, on an error reported by the service thread or on abortConnect().
        // Only the state tells which it was, so a timeout and an abort are both handled as a
        // failure below.
        m_waitCond.wait_for(lock, std::chrono::seconds(m_config.connectTimeoutSec),
                            [this] { return state() != StateE::Connecting || m_abort.load(); });
        connected = state() == StateE::Connected;
    }
    if (connected) {
        logMessage(LogLevel::Info, "WebSocket connection established");
        return zyl::ErrorE::Ok;
    }
    logMessage(LogLevel::Error, "WebSocket connection timeout or failed");
    // disconnect() would lock m_lifecycle a second time and hang; this variant expects it to be
    // held.
    disconnectLocked();
    return zyl::ErrorE::ConnectionError;
}

void WSConnection::disconnect() {
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    disconnectLocked();
}

// Needs m_lifecycle held and must run outside the service thread, which it joins. Does no harm
// when nothing is connected: the context is null, no thread is joinable and only the buffers are
// emptied.
void WSConnection::disconnectLocked() {
    lws_context* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        context = m_context;
        m_context = nullptr;
        if (m_running.exchange(false)) {
            // Stored directly, since setState() would lock m_sendMutex again. Closing has to be
            // visible before the thread is woken: it keeps the close event from being reported as
            // a lost link.
            m_state.store(StateE::Closing, std::memory_order_release);
            // Wakes lws_service(), which could otherwise sleep until the next socket event and
            // hold up the join.
            lws_cancel_service(context);
        }
    }
    // The service thread uses the context, m_wsi and m_receive without a lock, so they are
    // released only after it has ended.
    if (m_serviceThread.joinable()) m_serviceThread.join();
    if (context != nullptr) {
        // Also covers a thread that had stopped by itself, and wakes senders still waiting for
        // room. Destroying the context can deliver a last close event on this thread, which
        // Closing keeps from the callbacks.
        setState(StateE::Closing);
        lws_context_destroy(context);
    }
    m_wsi = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_queue.clear();
    }
    m_receive.clear();
    m_receive.shrink_to_fit();
    m_skipped = 0;
    m_writableRequested.store(false);
    setState(StateE::Disconnected);
}

// Leaving on a library error does not clear m_running, so the thread still has to be collected by
// disconnect().
void WSConnection::serviceLoop(lws_context* context) {
    ocpp::websockets::blockSigPipe();
    pthread_setname_np(pthread_self(), "Cloud-WS");
    logMessage(LogLevel::Info, "WebSocket service thread started");
    // lws_service waits for the next socket event or a lws_cancel_service wake-up.
    while (m_running.load(std::memory_order_acquire)) {
        if (lws_service(context, 0) < 0) break;
    }
    logMessage(LogLevel::Info, "WebSocket service thread stopped");
}

// The state is set first, so the callback already sees Error. It is called on a copy with no lock
// held and may therefore replace the callbacks itself.
void WSConnection::fail(const std::string& text) {
    setState(StateE::Error);
    std::function<void(const std::string&)> callback;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        callback = m_onError;
    }
    if (callback) callback(text);
}

// Entry point for the library's events. A context without a user pointer is ignored; a nonzero
// return makes the library close the connection.
int WSConnection::lwsCallback(lws* wsi, int reason, void* user, void* in, size_t len) {
    lws_context* context = wsi != nullptr ? lws_get_context(wsi) : nullptr;
    auto* self = context != nullptr ? static_cast<WSConnection*>(lws_context_user(context)) : nullptr;
    if (self == nullptr) return 0;
    switch (reason) {
        case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH:
            // Refused before the link counts as established, so connect() does not report success
            // for a server that speaks another protocol.
            if (!ocpp::websockets::checkSelectedProtocol(wsi, kProtocolName)) {
                logMessage(LogLevel::Error, "Server did not select the subprotocol %s", kProtocolName);
                return 1;
            }
            break;
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            logMessage(LogLevel::Info, "WebSocket client connected");
            self->m_wsi = wsi;
            self->setState(StateE::Connected);
            if (self->m_writableRequested.exchange(false)) lws_callback_on_writable(wsi);
            break;
        case LWS_CALLBACK_CLIENT_RECEIVE:
            // After onReceive() has failed the state is Error, not Closing, so the close event
            // that follows still calls the disconnect callback.
            if (in != nullptr && len > 0 && !self->onReceive(static_cast<const uint8_t*>(in), len)) return -1;
            break;
        case LWS_CALLBACK_CLIENT_WRITEABLE:
            self->onWriteable(wsi);
            break;
        case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
            self->onCancelled();
            break;
        case LWS_CALLBACK_CLOSED:
        case LWS_CALLBACK_CLIENT_CLOSED: {
            // The close of a socket other than the current one must not take down the state of the
            // current one.
            if (self->m_wsi != wsi && self->m_wsi != nullptr) break;
            self->m_wsi = nullptr;
            // During a wanted disconnect the state is left to disconnectLocked(), which sets
            // Disconnected after its cleanup, and the callback is not called.
            const bool closing = self->state() == StateE::Closing;
            logMessage(LogLevel::Info, "WebSocket client disconnected");
            if (!closing) self->setState(StateE::Disconnected);
            std::function<void()> callback;
            {
                std::lock_guard<std::mutex> lock(self->m_callbackMutex);
                callback = self->m_onDisconnected;
            }
            if (callback && !closing) callback();
            break;
        }
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
            self->m_wsi = nullptr;
            // With a length the text need not be null-terminated, so the length bounds the copy;
            // with length 0 it is read as a C string.
            const std::string text =
                (in != nullptr && len > 0) ? std::string(static_cast<const char*>(in), len)
                                           : (in != nullptr ? std::string(static_cast<const char*>(in))
                                                            : std::string("Connection error"));
            logMessage(LogLevel::Error, "WebSocket connection error: %s", text.c_str());
            if (self->state() != StateE::Closing) self->fail(text);
            break;
        }
        case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS:
            // For this event `user` is the SSL_CTX being set up, not session data. It comes while
            // the context is created, so m_config must be filled before that.
            if (!self->m_config.tlsGroups.empty() && user != nullptr) {
                const char* groups = self->m_config.tlsGroups.c_str();
                if (SSL_CTX_set1_groups_list(static_cast<SSL_CTX*>(user), groups) == 1) {
                    logMessage(LogLevel::Info, "[TLS] Client PQ groups configured: %s", groups);
                } else {
                    logMessage(LogLevel::Error, "[TLS] Failed to set client TLS groups: %s", groups);
                }
            }
            break;
        default:
            break;
    }
    return 0;
}

// Runs on the service thread after lws_cancel_service(), the one library call other threads may
// make; asking for a write directly from a sender is not allowed. Without a socket the flag stays
// set, and the established event picks it up.
void WSConnection::onCancelled() {
    if (m_wsi != nullptr && m_writableRequested.exchange(false)) lws_callback_on_writable(m_wsi);
}

// Runs on the service thread. One network read may hold part of a frame or several, so bytes are
// kept in m_receive until a frame is complete.
bool WSConnection::onReceive(const uint8_t* data, size_t length) {
    if (m_receive.size() + length > MAX_RECEIVE_BUFFER) {
        logMessage(LogLevel::Error, "Receive buffer overflow: %zu + %zu > %zu bytes", m_receive.size(), length,
                   MAX_RECEIVE_BUFFER);
        m_receive.clear();
        fail("Receive buffer overflow");
        return false;
    }
    m_receive.insert(m_receive.end(), data, data + length);
    std::function<void(const uint8_t*, size_t)> callback;
    {
        // Copied once for the whole run, so frames are delivered without the lock and a callback
        // set meanwhile takes effect at the next read.
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        callback = m_onMessage;
    }
    // A run of bytes that starts no frame is logged once, when it ends; longer than a whole
    // frame, it cannot be a damaged frame any more and the link is dropped.
    constexpr size_t kMaxSkipped = HEADER_SIZE + CHUNK_SIZE;
    size_t offset = 0;
    while (m_receive.size() - offset >= HEADER_SIZE) {
        WSMessageHeader header;
        if (!util::deserializeHeader(m_receive.data() + offset, header)) {
            // Moves on by one byte until a header is accepted again. With 3 stray bytes before a
            // frame, offset and m_skipped both reach 3, then the frame is read normally. m_skipped
            // is a member because such a run can go on over several reads.
            ++offset;
            if (++m_skipped > kMaxSkipped) {
                logMessage(LogLevel::Error, "Invalid message header CRC, skipped %zu bytes: dropping the connection",
                           m_skipped);
                m_receive.clear();
                m_skipped = 0;
                fail("Unparsable data");
                return false;
            }
            continue;
        }
        if (m_skipped > 0) {
            logMessage(LogLevel::Error, "Invalid message header CRC, skipped %zu bytes", m_skipped);
            m_skipped = 0;
        }
        // No sender cuts chunks larger than CHUNK_SIZE: a larger one is not waited for.
        if (header.chunkLength > CHUNK_SIZE) {
            logMessage(LogLevel::Error, "Payload size exceeds maximum: %u", header.chunkLength);
            m_receive.clear();
            return true;
        }
        const size_t frameSize = HEADER_SIZE + header.chunkLength;
        // The header is complete but the payload is not: the frame stays in the buffer and its
        // header is read again with the next data.
        if (m_receive.size() - offset < frameSize) break;
        // The pointer leads into m_receive and is valid only during the call; the receiver must
        // copy what it keeps.
        if (callback) callback(m_receive.data() + offset, frameSize);
        offset += frameSize;
    }
    // Consumed bytes are removed once after the loop, which avoids moving the rest of the buffer
    // for each frame.
    m_receive.erase(m_receive.begin(), m_receive.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
}

// Writes at least one message if there is any, then goes on until the pipe is choked or the limit
// is reached. With 40 queued messages and a free pipe the passes write 16, 16 and 8. The limit
// lets the service thread get back to receiving.
void WSConnection::onWriteable(lws* wsi) {
    size_t written = 0;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        while (!m_queue.empty()) {
            if (written >= WRITES_PER_CALLBACK || (written > 0 && lws_send_pipe_choked(wsi))) {
                more = true;
                break;
            }
            Outgoing message = std::move(m_queue.front());
            m_queue.pop_front();
            ++written;
            // The library puts the websocket header into the LWS_PRE bytes before the pointer, so
            // they are not part of the message size.
            const size_t size = message.data.size() - LWS_PRE;
            const int n = lws_write(wsi, message.data.data() + LWS_PRE, size, LWS_WRITE_BINARY);
            if (n < 0) {
                logMessage(LogLevel::Error, "Failed to write WebSocket data");
                more = !m_queue.empty();
                break;
            }
            if (static_cast<size_t>(n) < size) {
                logMessage(LogLevel::Error, "Partial WebSocket write: %d of %zu bytes", n, size);
                more = !m_queue.empty();
                break;
            }
        }
    }
    if (written > 0) m_room.notify_all();
    // Asked from inside the callback: the next pass writes the rest.
    if (more) lws_callback_on_writable(wsi);
}

// Shared by send() and sendWait(). The message is built before the lock is taken, so that
// allocating and copying do not hold up the service thread.
zyl::ErrorE WSConnection::enqueue(const uint8_t* data, size_t length, uint8_t priority, bool wait,
                                  const std::atomic<bool>* cancel) {
    if (!isConnected()) return zyl::ErrorE::ConnectionError;
    Outgoing message{priority, std::vector<uint8_t>(LWS_PRE + length)};
    if (length > 0) std::memcpy(message.data.data() + LWS_PRE, data, length);
    {
        std::unique_lock<std::mutex> lock(m_sendMutex);
        if (m_queue.size() >= MAX_QUEUED) {
            if (!wait) {
                logMessage(LogLevel::Warning, "Send queue full (%zu), dropping message", m_queue.size());
                return zyl::ErrorE::OpWouldBlock;
            }
            // Also ends on link loss or cancel, as a dead link would never make room. The flag is
            // tested first below, so OperationCanceled wins when both apply.
            m_room.wait(lock, [&] {
                return m_queue.size() < MAX_QUEUED || !isConnected() || (cancel != nullptr && cancel->load());
            });
            if (cancel != nullptr && cancel->load()) return zyl::ErrorE::OperationCanceled;
            if (!isConnected()) return zyl::ErrorE::ConnectionError;
        }
        // Larger numbers go first and equal ones keep their order: a new 3 in 5, 3, 3, 1 lands
        // behind the second 3.
        auto it = m_queue.begin();
        while (it != m_queue.end() && it->priority >= priority) ++it;
        m_queue.insert(it, std::move(message));
        // Set before the wake-up, because onCancelled() asks for a write only when it finds the
        // flag.
        m_writableRequested.store(true);
        if (m_context != nullptr) lws_cancel_service(m_context);
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE WSConnection::send(const uint8_t* data, size_t length, uint8_t priority) {
    return enqueue(data, length, priority, false, nullptr);
}

zyl::ErrorE WSConnection::sendWait(const uint8_t* data, size_t length, uint8_t priority,
                                   const std::atomic<bool>& cancel) {
    return enqueue(data, length, priority, true, &cancel);
}

// The empty lock section waits for a sender that has tested its condition but is not yet asleep;
// without it that sender could miss the notification. The caller must raise its cancel flag before
// this call.
void WSConnection::wakeSenders() {
    { std::lock_guard<std::mutex> lock(m_sendMutex); }
    m_room.notify_all();
}

size_t WSConnection::queued() {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return m_queue.size();
}

// A call already started on the service thread uses its own copy, so the old callback may still
// run shortly after this returns. The same goes for the two setters below.
void WSConnection::setOnDisconnected(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_onDisconnected = std::move(callback);
}

void WSConnection::setOnMessage(std::function<void(const uint8_t*, size_t)> callback) {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_onMessage = std::move(callback);
}

void WSConnection::setOnError(std::function<void(const std::string&)> callback) {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_onError = std::move(callback);
}

}  // namespace kesl::ws
