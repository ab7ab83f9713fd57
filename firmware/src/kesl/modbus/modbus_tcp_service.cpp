/*
 * Runs the Modbus-TCP server on a worker thread and serves one master at a time. start() loads the
 * settings under the mutex and launches the worker, which copies them and builds a context holding
 * the listening socket, the libmodbus handle and the register tables. For an accepted master the
 * worker repeats one cycle: sync() publishes current values, update() answers at most one request,
 * apply() carries out what the master wrote, and a short pause follows. Transport methods report
 * the cause of a failure through errno, so it has to be saved before logging or closing can change
 * it. stop() raises a shared wake that interrupts the waits on the sockets.
 */
#include "kesl/modbus/modbus_tcp_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <typeinfo>

#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "kesl/modbus/modbus_tcp_context.h"
#include "log/logging.h"
#include "zyl/assert.h"
#include "zyl/thread.h"

namespace kesl::modbus {

using json = nlohmann::json;
using Guard = zyl::LockGuard<zyl::Mutex>;

namespace {

constexpr long kStopTimeoutMs = 5000;
constexpr int kAcceptPollMs = 100;
// Since one cycle answers at most one request, this pause also limits a master to roughly ten
// requests a second. With a silent master, a cycle takes about 1.1 s together with the indication
// timeout.
constexpr long kPassPauseMs = 100;
// How long an idle master may stay silent per pass, and how long a frame may take once begun.
constexpr int kIndicationTimeoutMs = 1000;
constexpr int kFrameTimeoutMs = 10000;

constexpr size_t kMbapLength = 7;  // transaction id, protocol id, length, unit id
constexpr uint8_t kIllegalFunction = 0x01;
constexpr uint8_t kIllegalDataValue = 0x03;

// Modbus sends the high byte first: the bytes 0x01 0x2C give 300.
uint16_t word(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }

// The exception a request gets before it reaches the library, 0 for none: the library answers
// these two codes only after sleeping its response timeout. `pdu` is the function code and its
// data, `length` bytes as the header announced. Address checks stay with the library.
uint8_t requestException(const uint8_t* pdu, size_t length) {
    // Reads a 16-bit count at the given offset and accepts 1 up to the limit. Callers test the
    // length first, because with a shorter request the bytes at that offset would be left over
    // from an earlier frame.
    const auto quantity = [&](size_t at, unsigned most) {
        const uint16_t n = word(pdu + at);
        return n >= 1 && n <= most;
    };
    switch (pdu[0]) {
        case 0x01:  // read coils
        case 0x02:  // read discrete inputs
            // Five bytes are the function code, a two-byte address and a two-byte quantity.
            return length == 5 && quantity(3, MODBUS_MAX_READ_BITS) ? 0 : kIllegalDataValue;
        case 0x03:  // read holding registers
        case 0x04:  // read input registers
            return length == 5 && quantity(3, MODBUS_MAX_READ_REGISTERS) ? 0 : kIllegalDataValue;
        case 0x05:  // write single coil
        case 0x06:  // write single register
            return length == 5 ? 0 : kIllegalDataValue;
        case 0x0F: {  // write multiple coils
            if (length < 6 || !quantity(3, MODBUS_MAX_WRITE_BITS)) return kIllegalDataValue;
            // Coils are packed eight to a byte, rounded up: 10 coils need (10 + 7) / 8 = 2 bytes,
            // so the request must be 8 bytes long.
            const size_t bytes = (word(pdu + 3) + 7u) / 8u;
            return pdu[5] == bytes && length == 6 + bytes ? 0 : kIllegalDataValue;
        }
        case 0x10: {  // write multiple registers
            if (length < 6 || !quantity(3, MODBUS_MAX_WRITE_REGISTERS)) return kIllegalDataValue;
            const size_t bytes = word(pdu + 3) * 2u;
            // The byte count has to agree with the quantity and also with the announced length.
            // Three registers need 6 data bytes and a length of 12.
            return pdu[5] == bytes && length == 6 + bytes ? 0 : kIllegalDataValue;
        }
        case 0x11:  // report server id
            return length == 1 ? 0 : kIllegalDataValue;
        case 0x16:  // mask write register
            return length == 7 ? 0 : kIllegalDataValue;
        case 0x17: {  // read/write multiple registers
            // The fixed part is 10 bytes: function code, read address and quantity, write address
            // and quantity, and the byte count at offset 9. Writing two registers adds 4 bytes, so
            // the length must be 14.
            if (length < 10 || !quantity(3, MODBUS_MAX_WR_READ_REGISTERS) ||
                !quantity(7, MODBUS_MAX_WR_WRITE_REGISTERS)) {
                return kIllegalDataValue;
            }
            const size_t bytes = word(pdu + 7) * 2u;
            return pdu[9] == bytes && length == 10 + bytes ? 0 : kIllegalDataValue;
        }
        default:
            return kIllegalFunction;
    }
}

bool parseIPv4(const json& value, in_addr& out) {
    // The type test has to come first, because get_ref throws when the value is not a string.
    // inet_pton takes only dotted decimal notation, so host names are refused.
    return value.is_string() && inet_pton(AF_INET, value.get_ref<const std::string&>().c_str(), &out) == 1;
}

std::string peerText(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace

// ---- context: transport ----

ModbusTCPService::ModbusTCPContext::ModbusTCPContext(const zyl::String& address, uint16_t port,
                                                     std::vector<in_addr> allowedMasters, const WorkerWake& wake)
    : m_address(address), m_port(port), m_allowedMasters(std::move(allowedMasters)), m_wake(wake) {
    m_refusalWarnings.configure(6, 1);
}

// The deleter of m_ctx also closes a master connection that is still open. The listening socket is
// a plain descriptor that no member releases by itself, hence the explicit call.
ModbusTCPService::ModbusTCPContext::~ModbusTCPContext() {
    m_shadow.reset(nullptr);
    m_mapping.reset(nullptr);
    m_ctx.reset(nullptr);
    closeListener();
}

bool ModbusTCPService::ModbusTCPContext::init() {
    LOG_INFO("Creating Modbus TCP context. Address: {}:{}", m_address, m_port);
    m_ctx.reset(modbus_new_tcp(m_address.c_str(), m_port));
    if (!m_ctx) {
        LOG_ERROR("Could not create Modbus TCP context");
        return false;
    }
    // Coils and discrete inputs get no entries; only holding and input registers exist. A coil
    // request with a valid form therefore reaches the library and is answered there with an
    // address exception.
    m_mapping.reset(modbus_mapping_new_start_address(0, 0, 0, 0, 0, kMappingSize, 0, kMappingSize));
    if (!m_mapping) {
        LOG_ERROR("Could not create Modbus TCP mapping");
        return false;
    }
    // The same size as the live mapping, so an address valid in one is valid in the other when the
    // sync and apply steps compare and copy between them.
    m_shadow.reset(modbus_mapping_new_start_address(0, 0, 0, 0, 0, kMappingSize, 0, kMappingSize));
    if (!m_shadow) {
        LOG_ERROR("Could not create Modbus TCP mapping copy");
        return false;
    }
    // The worker reads requests itself; these hold for anything the library would wait on.
    modbus_set_byte_timeout(m_ctx.get(), kFrameTimeoutMs / 1000, 0);
    modbus_set_indication_timeout(m_ctx.get(), kIndicationTimeoutMs / 1000, 0);
    modbus_set_response_timeout(m_ctx.get(), 10, 0);
    LOG_INFO("Modbus TCP context created");
    return true;
}

// The listening socket is our own rather than libmodbus's: the library takes any address text
// beginning with '0' for every interface and does not check the parsed address.
bool ModbusTCPService::ModbusTCPContext::listen() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    if (inet_pton(AF_INET, m_address.c_str(), &address.sin_addr) != 1) {
        // inet_pton sets no errno for malformed text, and the worker reads errno to report why
        // listening failed.
        errno = EINVAL;
        return false;
    }
    // Non-blocking, so that accept returns at once if the pending connection disappears between
    // poll and accept.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // Address reuse allows the port to be bound again soon after a restart, while connections of
    // the previous run are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        // Closing the descriptor may overwrite errno, so the cause is kept and put back for the
        // caller.
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    // Stored only on success, so closeListener never closes a descriptor that was already closed
    // above.
    m_listenSocket = fd;
    return true;
}

bool ModbusTCPService::ModbusTCPContext::admitted(const in_addr& peer) const {
    // An empty list means no restriction: any peer is admitted. Otherwise the peer must equal one
    // entry exactly, with both sides in network byte order.
    if (m_allowedMasters.empty()) return true;
    for (const in_addr& allowed : m_allowedMasters) {
        if (allowed.s_addr == peer.s_addr) return true;
    }
    return false;
}

bool ModbusTCPService::ModbusTCPContext::acceptMaster(int timeoutMs) {
    pollfd pfd[2] = {{m_listenSocket, POLLIN, 0}, {m_wake.fd(), POLLIN, 0}};
    // A raised wake is tested ahead of the listener, so a stop wins over a connection that arrives
    // at the same moment.
    if (::poll(pfd, 2, timeoutMs) <= 0 || m_wake.raised() || (pfd[0].revents & POLLIN) == 0) return false;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // The accepted socket does not inherit the listener's non-blocking mode on Linux, so sends on
    // it may block.
    const int fd = ::accept4(m_listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        // These codes only mean that nothing could be accepted this time; the worker simply polls
        // again.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            LOG_ERROR("Could not accept Modbus master connection [{}]", errno);
        }
        return false;
    }
    if (peer.sin_family != AF_INET || !admitted(peer.sin_addr)) {
        ::close(fd);
        const std::string text = peerText(peer.sin_addr);
        unsigned retryAfterMs = 0;
        // The limiter decides only about the log line. The connection has been closed either way.
        if (m_refusalWarnings.allow(text, retryAfterMs)) {
            LOG_WARN("Modbus master {} is not in allowed_masters; connection closed", text);
        }
        return false;
    }
    // Replies are small, and without this option they could be held back to be merged with later
    // data.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // From here on the descriptor belongs to the libmodbus context, and closeMaster releases it.
    modbus_set_socket(m_ctx.get(), fd);
    LOG_INFO("Modbus master connection accepted from {}", peerText(peer.sin_addr));
    return true;
}

int ModbusTCPService::ModbusTCPContext::waitMaster(int timeoutMs) {
    pollfd pfd[2] = {{modbus_get_socket(m_ctx.get()), POLLIN, 0}, {m_wake.fd(), POLLIN, 0}};
    const int ready = ::poll(pfd, 2, timeoutMs);
    if (m_wake.raised()) return -1;
    // An interrupted poll counts as nothing received, so the caller works out its remaining time
    // and waits again.
    if (ready < 0) return errno == EINTR ? 0 : -1;
    // Any event on the socket counts, not just data: a hang-up or an error also has to reach recv,
    // which then reports it.
    return ready > 0 && pfd[0].revents != 0 ? 1 : 0;
}

// A firstMs of 0 or more is used for the header, where silence is normal and yields Idle. A
// negative value is used for the rest of a frame, where the deadline runs from the start of the
// call.
ModbusTCPService::ModbusTCPContext::ReadE ModbusTCPService::ModbusTCPContext::readFrame(uint8_t* out, size_t length,
                                                                                        int firstMs) {
    using Clock = std::chrono::steady_clock;
    const int fd = modbus_get_socket(m_ctx.get());
    size_t have = 0;
    Clock::time_point deadline{};
    while (have < length) {
        int waitMs = firstMs;
        if (have > 0 || firstMs < 0) {
            // Set once and not renewed by further bytes, so a master sending one byte at a time
            // cannot stretch the read. If 4 s have gone by, the next wait lasts at most 6 s.
            if (deadline == Clock::time_point{}) deadline = Clock::now() + std::chrono::milliseconds(kFrameTimeoutMs);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return ReadE::Stalled;
            waitMs = static_cast<int>(left);
        }
        const int ready = waitMaster(waitMs);
        if (ready < 0) return ReadE::Woken;
        if (ready == 0) {
            if (have == 0 && firstMs >= 0) return ReadE::Idle;
            // Part of the frame is already here, so the loop goes round again and ends as Stalled
            // once the deadline has passed.
            continue;
        }
        // Asks for no more than the missing bytes, so a following request stays in the socket for
        // the next cycle.
        const ssize_t n = ::recv(fd, out + have, length - have, 0);
        if (n == 0) return ReadE::Closed;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno == ECONNRESET ? ReadE::Closed : ReadE::Failed;
        }
        have += static_cast<size_t>(n);
    }
    return ReadE::Done;
}

bool ModbusTCPService::ModbusTCPContext::sendException(uint8_t function, uint8_t code) {
    // Echoes the transaction and unit ids so the master can match the reply. The length of 3
    // covers unit id, function and code; the function gets its top bit set, so 0x03 comes back as
    // 0x83.
    uint8_t reply[kMbapLength + 2] = {m_request[0], m_request[1], 0, 0, 0, 3, m_request[6],
                                      static_cast<uint8_t>(function | 0x80), code};
    // Without MSG_NOSIGNAL, sending to a master that has gone away would raise SIGPIPE, which ends
    // the process by default.
    const ssize_t sent = ::send(modbus_get_socket(m_ctx.get()), reply, sizeof reply, MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(sizeof reply)) {
        // A short send sets no errno, yet the session loop takes the reason for the failure from
        // it.
        if (sent >= 0) errno = EPIPE;
        return false;
    }
    LOG_DEBUG("Modbus response: exception {} to function {}", code, function);
    return true;
}

bool ModbusTCPService::ModbusTCPContext::update() {
    // The header first: its length says how much follows, and a wrong one ends the session
    // before anything behind it is read as a request.
    ReadE read = readFrame(m_request, kMbapLength, kIndicationTimeoutMs);
    // Decoded before the read result is known, but used only after a complete header. The buffer
    // starts out zeroed, so the bytes are always defined.
    const uint16_t protocol = word(m_request + 2);
    const uint16_t length = word(m_request + 4);
    if (read == ReadE::Done) {
        // The length counts from the unit id on. At least 2 is needed for unit id and function
        // code; the upper bound is the frame size minus the 6 bytes in front, so the whole frame
        // fits m_request.
        if (protocol != 0 || length < 2 || length > MODBUS_TCP_MAX_ADU_LENGTH - 6) {
            LOG_WARN("Modbus frame with protocol id {} and length {} refused; connection closed", protocol, length);
            errno = EPROTO;
            return false;
        }
        // The unit id is counted in the length but was already read with the header. For a length
        // of 6, five more bytes follow.
        read = readFrame(m_request + kMbapLength, length - 1u, -1);
    }
    switch (read) {
        case ReadE::Done:
            break;
        case ReadE::Idle:
        case ReadE::Woken:  // the session loop sees the stop
            return true;
        case ReadE::Closed:
            LOG_WARN("Modbus master disconnected [{}]", ECONNRESET);
            // Set after the log call, which could itself change errno.
            errno = ECONNRESET;
            return false;
        case ReadE::Stalled:
            LOG_WARN("Modbus master stopped within a frame; connection closed");
            errno = ETIMEDOUT;
            return false;
        case ReadE::Failed: {
            const int error = errno;
            LOG_ERROR("Modbus receive failed [{}]", error);
            errno = error;
            return false;
        }
    }
    // The unit id lies in both the header and the length, so it is subtracted once: a length of 6
    // gives 7 - 1 + 6 = 12 bytes.
    const size_t received = kMbapLength - 1u + length;
    LOG_DEBUG("Modbus request: ");
    logging::LogHelper::dump(m_request, received, 20, true);
    const uint8_t function = m_request[kMbapLength];
    if (const uint8_t code = requestException(m_request + kMbapLength, length - 1u); code != 0) {
        // A refused request does not end the session; only a reply that cannot be sent does.
        if (sendException(function, code)) return true;
        const int error = errno;
        LOG_ERROR("Modbus reply failed [{}]", error);
        errno = error;
        return false;
    }
    // The library works directly on the live mapping: reads return what sync() published, and
    // writes land there for apply() to find.
    const int replied = modbus_reply(m_ctx.get(), m_request, static_cast<int>(received), m_mapping.get());
    if (replied < 0) {
        const int error = errno;
        LOG_ERROR("Modbus reply failed [{}]", error);
        errno = error;
        return false;
    }
    LOG_DEBUG("Modbus response: {} bytes", replied);
    return true;
}

// The result of poll is ignored because the session loop tests for a stop straight afterwards.
void ModbusTCPService::ModbusTCPContext::pause(long ms) {
    pollfd pfd{m_wake.fd(), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(ms));
}

// Closes the connection but keeps the context allocated, so the next master can be handed to it.
void ModbusTCPService::ModbusTCPContext::closeMaster() { modbus_close(m_ctx.get()); }

void ModbusTCPService::ModbusTCPContext::closeListener() {
    if (m_listenSocket >= 0) {
        ::close(m_listenSocket);
        // Makes a second call harmless: the worker closes the listener at its end, and the
        // destructor calls this again.
        m_listenSocket = -1;
    }
}

// ---- service ----

ModbusTCPService& ModbusTCPService::instance() {
    static ModbusTCPService service;
    return service;
}

ModbusTCPService::ModbusTCPService() : Runnable("Modbus-TCP") {}

// Stops the worker before the members it uses are destroyed.
ModbusTCPService::~ModbusTCPService() { stop(); }

bool ModbusTCPService::start() {
    try {
        // An already running worker is left as it is, and the configuration is not read again.
        if (running()) return true;
        zyl::ErrorE loaded = zyl::ErrorE::Ok;
        {
            Guard lock(m_mutex);
            // The underscore variant expects the caller to hold the mutex, which configLoad()
            // takes itself.
            loaded = _configLoad();
        }
        if (loaded != zyl::ErrorE::Ok) {
            LOG_ERROR("Failed to load config");
            return false;
        }
        tryJoin();
        {
            Guard lock(m_mutex);
            // A new wake for each run: the one from the previous run may still be raised and would
            // stop the new worker immediately.
            m_wake = std::make_shared<WorkerWake>();
        }
        Runnable::start(&ModbusTCPService::worker, this);
        // True means the worker was launched, not that the port is open. A failure to bind appears
        // later in lastError().
        return true;
    } catch (...) {
        return false;
    }
}

void ModbusTCPService::stop() {
    try {
        std::shared_ptr<WorkerWake> wake;
        {
            Guard lock(m_mutex);
            // Copying the shared pointer keeps the wake alive and lets it be raised outside the
            // lock. It is null if the service was never started.
            wake = m_wake;
        }
        if (wake) wake->raise();
        // Comes after the wake, so a worker waiting in poll returns at once and can end within the
        // timeout.
        stopWithTimeout(kStopTimeoutMs);
    } catch (...) {
        LOG_CRITICAL("{} Unknown exception", typeid(*this).name());
    }
}

zyl::ErrorE ModbusTCPService::configLoad() {
    Guard lock(m_mutex);
    return _configLoad();
}

zyl::ErrorE ModbusTCPService::configSave() { return zyl::ErrorE::Ok; }

zyl::ErrorE ModbusTCPService::_configLoad() {
    try {
        const json protocols = kesl::ConfigManager::instance().getSection("protocols");
        const json section = protocols.is_object() && protocols.contains("modbus_tcp")
                                 ? protocols["modbus_tcp"]
                                 : json::object();
        // Values are collected in locals and stored together at the end, so an invalid entry
        // leaves the previous settings in force. With no section, these defaults apply.
        bool enabled = true;
        zyl::String address(kDefaultBindAddress);
        uint16_t port = kDefaultPort;
        std::vector<zyl::String> allowed;
        const char* error = nullptr;
        if (section.is_object()) {
            const auto enabledIt = section.find("enabled");
            // A value that is not a boolean is ignored and the default stays, whereas a bad
            // address, port or master list rejects the configuration.
            if (enabledIt != section.end() && enabledIt->is_boolean()) enabled = enabledIt->get<bool>();
            in_addr parsed{};
            const auto addressIt = section.find("bind_address");
            if (addressIt != section.end()) {
                if (parseIPv4(*addressIt, parsed)) {
                    address = addressIt->get_ref<const std::string&>().c_str();
                } else {
                    error = "Invalid Modbus bind address: an IPv4 address is required";
                }
            }
            const auto portIt = section.find("port");
            if (error == nullptr && portIt != section.end() &&
                (!kesl::config::readNumber(*portIt, port, kesl::config::Fraction::Refuse) || port == 0)) {
                error = "Invalid Modbus port: 1-65535 is required";
            }
            const auto mastersIt = section.find("allowed_masters");
            // Null is treated like a missing key and leaves the list empty, which admits any
            // master.
            if (error == nullptr && mastersIt != section.end() && !mastersIt->is_null()) {
                if (!mastersIt->is_array()) {
                    error = "Invalid Modbus allowed_masters: a list of IPv4 addresses is required";
                } else {
                    for (const json& master : *mastersIt) {
                        if (!parseIPv4(master, parsed)) {
                            // One bad entry rejects the whole configuration. Skipping it could
                            // leave the list empty, and an empty list would lift the restriction.
                            error = "Invalid Modbus allowed_masters: a list of IPv4 addresses is required";
                            break;
                        }
                        allowed.emplace_back(master.get_ref<const std::string&>().c_str());
                    }
                }
            }
        }
        if (error != nullptr) {
            LOG_ERROR("{}", error);
            // Assigned directly because the mutex that setLastError() takes is already held here.
            m_lastError = error;
            return zyl::ErrorE::InvalidConfig;
        }
        m_enabled = enabled;
        m_address = address;
        m_port = port;
        m_allowedMasters = std::move(allowed);
        return zyl::ErrorE::Ok;
    } catch (const std::exception& e) {
        LOG_CRITICAL("Modbus config is not valid. Exception occured: {}", e.what());
    } catch (...) {
        LOG_CRITICAL("Modbus config is not valid.");
    }
    return zyl::ErrorE::InvalidConfig;
}

// This getter and the ones below lock because configLoad() can replace the values from another
// thread. They return the configured settings; a running worker keeps the copies it made when it
// started.
bool ModbusTCPService::enabled() const {
    Guard lock(m_mutex);
    return m_enabled;
}

zyl::String ModbusTCPService::listenAddress() const {
    Guard lock(m_mutex);
    return m_address;
}

uint16_t ModbusTCPService::listenPort() const {
    Guard lock(m_mutex);
    return m_port;
}

std::vector<zyl::String> ModbusTCPService::allowedMasters() const {
    Guard lock(m_mutex);
    return m_allowedMasters;
}

zyl::String ModbusTCPService::lastError() const {
    Guard lock(m_mutex);
    return m_lastError;
}

void ModbusTCPService::setLastError(const char* text) {
    Guard lock(m_mutex);
    m_lastError = text;
}

void ModbusTCPService::worker(const zyl::RunnableBase::Params* params, ModbusTCPService* service) {
    zyl::_Assert(service != nullptr, __FILE__, __LINE__);
    service->workerInternal(params);
    LOG_INFO("Modbus TCP stopped");
}

void ModbusTCPService::workerInternal(const zyl::RunnableBase::Params* params) {
    zyl::String address;
    uint16_t port = 0;
    std::vector<in_addr> allowed;
    std::shared_ptr<WorkerWake> wake;
    {
        Guard lock(m_mutex);
        wake = m_wake;
        address = m_address;
        port = m_port;
        for (const zyl::String& master : m_allowedMasters) {
            in_addr parsed{};
            // The list holds text that _configLoad has already checked; it is parsed once here so
            // that admitted() can compare plain numbers.
            if (inet_pton(AF_INET, master.c_str(), &parsed) == 1) allowed.push_back(parsed);
        }
    }
    // This run's own: a worker that outlives a timed-out stop touches nothing of a later run.
    if (!wake) wake = std::make_shared<WorkerWake>();
    // A stop can arrive through the runnable's own flag or through the wake, and either one ends
    // both loops.
    const auto stopping = [&] { return params->stopRequested.load() || wake->raised(); };
    // The context keeps a reference to the wake. The shared pointer is declared earlier in this
    // function and so outlives it.
    zyl::UniquePtr<ModbusTCPContext> owned(new ModbusTCPContext(address, port, std::move(allowed), *wake));
    ModbusTCPContext& context = *owned;
    if (!context.init()) {
        setLastError("Failed to initialize Modbus TCP context");
        return;
    }
    if (!context.listen()) {
        // Saved first, since the logging below may change errno.
        const int error = errno;
        if (error == EACCES) {
            LOG_WARN("Could not allocate Modbus slave socket: permission denied (port {} requires root)",
                     port);
            setLastError(
                "Permission denied binding port — needs CAP_NET_BIND_SERVICE for ports < 1024 or pick a "
                "port >= 1024");
        } else {
            LOG_ERROR("Could not allocate Modbus slave socket [{}] {}:{}: {}", error, address, port,
                      std::strerror(error));
            setLastError("Failed to bind Modbus TCP listener");
        }
        return;
    }
    LOG_INFO("Modbus slave socket allocated");
    // Clears a message left by an earlier failure, now that the listener is open.
    setLastError("");

    // Logs the waiting message once per wait and not on every poll of 100 ms; it is reset when a
    // session ends.
    bool waitingLogged = false;
    while (!stopping()) {
        if (!waitingLogged) {
            LOG_INFO("Waiting for Modbus master connection...");
            waitingLogged = true;
        }
        if (!context.acceptMaster(kAcceptPollMs)) continue;
        bool failed = false;
        int error = 0;
        while (!stopping()) {
            // Has to run before update(), so that the reply carries current values and the shadow
            // matches them. A difference seen in apply() then comes from the master's write.
            context.sync();
            if (!context.update()) {
                // Read right after the failed call, before anything else can overwrite it.
                error = errno;
                failed = true;
                break;
            }
            context.apply();
            context.pause(kPassPauseMs);
        }
        if (failed) {
            // A master that hangs up was warned about already.
            if (error != ECONNRESET) LOG_ERROR("Modbus error [{}]", modbus_strerror(error));
        } else {
            LOG_INFO("Modbus master session closed for stop");
        }
        // Done for failed and stopped sessions alike, and before the next accept, which would
        // otherwise replace the old descriptor in the context without closing it.
        context.closeMaster();
        waitingLogged = false;
    }
    context.closeListener();
}

}  // namespace kesl::modbus
