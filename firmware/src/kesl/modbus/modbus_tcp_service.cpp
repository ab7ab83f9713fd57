#include "kesl/modbus/modbus_tcp_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
constexpr long kPassPauseMs = 100;

bool parseIPv4(const json& value, in_addr& out) {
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
                                                     std::vector<in_addr> allowedMasters)
    : m_address(address), m_port(port), m_allowedMasters(std::move(allowedMasters)) {
    m_refusalWarnings.configure(6, 1);
}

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
    m_mapping.reset(modbus_mapping_new_start_address(0, 0, 0, 0, 0, kMappingSize, 0, kMappingSize));
    if (!m_mapping) {
        LOG_ERROR("Could not create Modbus TCP mapping");
        return false;
    }
    m_shadow.reset(modbus_mapping_new_start_address(0, 0, 0, 0, 0, kMappingSize, 0, kMappingSize));
    if (!m_shadow) {
        LOG_ERROR("Could not create Modbus TCP mapping copy");
        return false;
    }
    modbus_set_byte_timeout(m_ctx.get(), 10, 0);
    modbus_set_indication_timeout(m_ctx.get(), 1, 0);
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
        errno = EINVAL;
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    m_listenSocket = fd;
    return true;
}

bool ModbusTCPService::ModbusTCPContext::admitted(const in_addr& peer) const {
    if (m_allowedMasters.empty()) return true;
    for (const in_addr& allowed : m_allowedMasters) {
        if (allowed.s_addr == peer.s_addr) return true;
    }
    return false;
}

bool ModbusTCPService::ModbusTCPContext::acceptMaster(int timeoutMs) {
    pollfd pfd{m_listenSocket, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(m_listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            LOG_ERROR("Could not accept Modbus master connection [{}]", errno);
        }
        return false;
    }
    if (peer.sin_family != AF_INET || !admitted(peer.sin_addr)) {
        ::close(fd);
        const std::string text = peerText(peer.sin_addr);
        unsigned retryAfterMs = 0;
        if (m_refusalWarnings.allow(text, retryAfterMs)) {
            LOG_WARN("Modbus master {} is not in allowed_masters; connection closed", text);
        }
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    modbus_set_socket(m_ctx.get(), fd);
    LOG_INFO("Modbus master connection accepted from {}", peerText(peer.sin_addr));
    return true;
}

bool ModbusTCPService::ModbusTCPContext::update() {
    const int received = modbus_receive(m_ctx.get(), m_request);
    if (received < 0) {
        const int error = errno;
        if (error == ETIMEDOUT || error == EAGAIN) return true;
        if (error == ECONNRESET) {
            LOG_WARN("Modbus master disconnected [{}]", error);
        } else {
            LOG_ERROR("Modbus receive failed [{}]", error);
        }
        errno = error;
        return false;
    }
    if (received == 0) return true;  // a request not meant for this server
    LOG_DEBUG("Modbus request: ");
    logging::LogHelper::dump(m_request, static_cast<size_t>(received), 20, true);
    const int replied = modbus_reply(m_ctx.get(), m_request, received, m_mapping.get());
    if (replied < 0) {
        const int error = errno;
        LOG_ERROR("Modbus reply failed [{}]", error);
        errno = error;
        return false;
    }
    LOG_DEBUG("Modbus response: {} bytes", replied);
    return true;
}

void ModbusTCPService::ModbusTCPContext::closeMaster() { modbus_close(m_ctx.get()); }

void ModbusTCPService::ModbusTCPContext::closeListener() {
    if (m_listenSocket >= 0) {
        ::close(m_listenSocket);
        m_listenSocket = -1;
    }
}

// ---- service ----

ModbusTCPService& ModbusTCPService::instance() {
    static ModbusTCPService service;
    return service;
}

ModbusTCPService::ModbusTCPService() : Runnable("Modbus-TCP") {}

ModbusTCPService::~ModbusTCPService() { stop(); }

bool ModbusTCPService::start() {
    try {
        if (running()) return true;
        zyl::ErrorE loaded = zyl::ErrorE::Ok;
        {
            Guard lock(m_mutex);
            loaded = _configLoad();
        }
        if (loaded != zyl::ErrorE::Ok) {
            LOG_ERROR("Failed to load config");
            return false;
        }
        tryJoin();
        Runnable::start(&ModbusTCPService::worker, this);
        return true;
    } catch (...) {
        return false;
    }
}

void ModbusTCPService::stop() {
    try {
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
        bool enabled = true;
        zyl::String address(kDefaultBindAddress);
        uint16_t port = kDefaultPort;
        std::vector<zyl::String> allowed;
        const char* error = nullptr;
        if (section.is_object()) {
            const auto enabledIt = section.find("enabled");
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
            if (error == nullptr && mastersIt != section.end() && !mastersIt->is_null()) {
                if (!mastersIt->is_array()) {
                    error = "Invalid Modbus allowed_masters: a list of IPv4 addresses is required";
                } else {
                    for (const json& master : *mastersIt) {
                        if (!parseIPv4(master, parsed)) {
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
    {
        Guard lock(m_mutex);
        address = m_address;
        port = m_port;
        for (const zyl::String& master : m_allowedMasters) {
            in_addr parsed{};
            if (inet_pton(AF_INET, master.c_str(), &parsed) == 1) allowed.push_back(parsed);
        }
    }
    m_context.reset(new ModbusTCPContext(address, port, std::move(allowed)));
    ModbusTCPContext& context = *m_context;
    if (!context.init()) {
        setLastError("Failed to initialize Modbus TCP context");
        return;
    }
    if (!context.listen()) {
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
    setLastError("");

    bool waitingLogged = false;
    while (!params->stopRequested.load()) {
        if (!waitingLogged) {
            LOG_INFO("Waiting for Modbus master connection...");
            waitingLogged = true;
        }
        if (!context.acceptMaster(kAcceptPollMs)) continue;
        bool failed = false;
        int error = 0;
        while (!params->stopRequested.load()) {
            context.sync();
            if (!context.update()) {
                error = errno;
                failed = true;
                break;
            }
            context.apply();
            zyl::thread::sleepFor(kPassPauseMs);
        }
        if (failed) {
            // A master that hangs up was warned about already.
            if (error != ECONNRESET) LOG_ERROR("Modbus error [{}]", modbus_strerror(error));
        } else {
            LOG_INFO("Modbus master session closed for stop");
        }
        context.closeMaster();
        waitingLogged = false;
    }
    context.closeListener();
}

}  // namespace kesl::modbus
