#include "kesl/http/kesl_http_service.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "kesl/config/config_manager.h"
#include "kesl/cp/cp_factory.h"
#include "kesl/http/http_service_impl.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/security/local_access.h"
#include "kesl/security/rate_limiter.h"
#include "log/logging.h"
#include "zyl/assert.h"

namespace kesl::http {

using nlohmann::json;

namespace {

// A keep-alive connection holds its thread while it lives: 64 connections are served at once.
constexpr unsigned kRequestThreads = 64;
// Connections waiting for the accept loop: a reconnect burst of every thread's client at once.
constexpr int kListenBacklog = 128;
constexpr const char* kLoopback = "127.0.0.1";
constexpr std::chrono::seconds kApplyTaskWait{2};

std::atomic<kesl::DeviceManager*> g_deviceManager{nullptr};

std::vector<std::string> stringList(const json& value, const char* key) {
    std::vector<std::string> out;
    if (!value.is_array()) {
        LOG_WARN("HTTP service: \"{}\" must be a list of texts, ignored", key);
        return out;
    }
    for (const json& item : value) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

// ---- implementation object ----

KESLHTTPService::KESLHTTPServiceImpl::KESLHTTPServiceImpl() = default;

KESLHTTPService::KESLHTTPServiceImpl::~KESLHTTPServiceImpl() { stop(); }

void KESLHTTPService::KESLHTTPServiceImpl::loadConfig() {
    try {
        auto services = kesl::ConfigManager::instance().sectionConst("services");
        const json& section = *services;
        const auto http = section.is_object() ? section.find("http") : section.end();
        if (section.is_object() && http != section.end() && http->is_object()) {
            const json& cfg = *http;
            // Any non-negative integer: a document built in code holds 0 as a signed number.
            if (auto it = cfg.find("port");
                it != cfg.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<int64_t>() >= 0)) {
                const uint64_t port = it->get<uint64_t>();
                if (port > 65535) {
                    LOG_WARN("HTTP service port {} is out of range, using {}", port, m_port);
                } else {
                    m_port = static_cast<uint16_t>(port);
                    LOG_DEBUG("HTTP service port configured: {}", m_port);
                }
            } else if (it != cfg.end()) {
                LOG_WARN("HTTP service: \"services\".\"http\".\"port\" holds {}, not a port number; using {}",
                         it->dump(), m_port);
            }
            if (auto it = cfg.find("ip"); it != cfg.end() && it->is_string()) {
                m_address = it->get<std::string>().c_str();
                LOG_DEBUG("HTTP service IP configured: {}", m_address.c_str());
            } else if (it != cfg.end()) {
                LOG_WARN("HTTP service: \"services\".\"http\".\"ip\" holds {}, not an address text; using {}",
                         it->dump(), m_address.c_str());
            }
            if (auto it = cfg.find("token"); it != cfg.end()) {
                if (it->is_string()) {
                    m_security.token = it->get<std::string>();
                } else {
                    LOG_WARN("HTTP service: \"token\" must be a text, ignored");
                }
            }
            if (auto it = cfg.find("allow_exec"); it != cfg.end()) {
                m_security.allowExec = it->is_boolean() && it->get<bool>();
            }
            if (auto it = cfg.find("exec_allowlist"); it != cfg.end()) {
                m_security.execAllowlist = stringList(*it, "exec_allowlist");
            }
            if (auto it = cfg.find("cors_allowed_origins"); it != cfg.end()) {
                for (std::string& origin : stringList(*it, "cors_allowed_origins")) {
                    m_security.corsOrigins.insert(std::move(origin));
                }
            }
        }
    } catch (const std::exception& e) {
        LOG_WARN("Failed to load HTTP service config: {}, using defaults", e.what());
    } catch (...) {
        LOG_WARN("Failed to load HTTP service config, using defaults");
    }
    // The test harness of the service binary moves the port out of the way of other runs.
    if (const char* env = std::getenv("KESL_HTTP_PORT"); env != nullptr && *env != '\0') {
        char* end = nullptr;
        const unsigned long port = std::strtoul(env, &end, 10);
        if (*end == '\0' && port <= 65535) {
            m_port = static_cast<uint16_t>(port);
            LOG_INFO("HTTP service port {} from KESL_HTTP_PORT", m_port);
        } else {
            LOG_WARN("Ignoring KESL_HTTP_PORT \"{}\": not a port number, port {} kept", env, m_port);
        }
    }
    if (m_security.token.empty() && m_address != kLoopback) {
        LOG_INFO("HTTP service has no token: listening on {} instead of {}", kLoopback, m_address.c_str());
        m_address = kLoopback;
    }
    LOG_DEBUG("HTTP service will listen on {}:{}", m_address.c_str(), m_port);
}

void KESLHTTPService::KESLHTTPServiceImpl::init() {
    kesl::security::RateLimiter& limiter = kesl::security::RateLimiter::instance();
    limiter.configure(60, 10);
    // The station's own clients: exempt from the rate limit and the per-address connection bound.
    for (const char* exempt : kesl::security::STATION_ADDRESSES) limiter.addExemption(exempt);

    applyServerSettings(m_server, kRequestThreads, kPayloadMaxLength);
    // Slow or idle clients hold a request thread for a bounded time only, and one address
    // holds at most half of them.
    GuardedServer::Limits limits;
    limits.receive = std::chrono::seconds(5);
    limits.idle = std::chrono::seconds(2);
    limits.perAddress = kRequestThreads / 2;
    m_server.setLimits(limits);
    for (const char* local : kesl::security::STATION_ADDRESSES) m_server.exemptAddress(local);

    m_server.set_error_handler([](const Request& req, Response& res) { handleError(req, res); });
    m_server.set_exception_handler(
        [](const Request& req, Response& res, std::exception_ptr ep) { handleException(req, res, ep); });
    m_server.set_pre_routing_handler([this](const Request& req, Response& res) { return handlePreRouting(req, res); });
    m_server.set_post_routing_handler([](const Request& req, Response& res) { handlePostRouting(req, res); });

    for (const Route& route : routeTable()) {
        const std::string method = route.method;
        if (method == "GET") {
            m_server.Get(route.path, route.handler);
        } else if (method == "POST") {
            m_server.Post(route.path, route.handler);
        } else {
            m_server.Delete(route.path, route.handler);
        }
    }
}

bool KESLHTTPService::KESLHTTPServiceImpl::bind() {
    LOG_INFO("Starting HTTP server on {}:{}", m_address.c_str(), m_port);
    bool bound = false;
    errno = 0;
    try {
        if (m_port == 0) {
            const int port = m_server.bind_to_any_port(m_address.c_str());
            bound = port > 0;
            if (bound) m_port = static_cast<uint16_t>(port);
        } else {
            bound = m_server.bind_to_port(m_address.c_str(), m_port);
        }
    } catch (...) {
        bound = false;
    }
    if (!bound) {
        const int error = errno;
        LOG_ERROR("HTTP server could not be started on {}:{}: {}", m_address.c_str(), m_port,
                  error != 0 ? std::strerror(error) : "address not usable");
        return false;
    }
    if (!m_server.setBacklog(kListenBacklog)) {
        LOG_WARN("HTTP server on {}:{}: listen backlog not widened: {}", m_address.c_str(), m_port,
                 std::strerror(errno));
    }
    LOG_INFO("HTTP server listening on {}:{}", m_address.c_str(), m_port);
    m_bound.store(true);
    return true;
}

void KESLHTTPService::KESLHTTPServiceImpl::run() {
    try {
        if (!m_server.listen_after_bind()) {
            LOG_ERROR("HTTP server could not be started on {}:{}", m_address.c_str(), m_port);
        }
        LOG_INFO("HTTP server stopped.");
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", 1);
    }
}

void KESLHTTPService::KESLHTTPServiceImpl::stop() {
    m_server.stop();
    for (int i = 0; i < 50 && m_server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (m_server.is_running()) LOG_WARN("HTTP server did not stop within timeout");
    // Well inside the process's 15 s stop budget: what has not begun is skipped, a restart
    // under way gets this long to end.
    cancelApplyTasks(true);
    if (!waitForApplyTasks(kApplyTaskWait)) LOG_WARN("HTTP service: protocol settings still being applied");
}

void KESLHTTPService::KESLHTTPServiceImpl::ensureFactoriesRegistered() {
    kesl::DeviceManager::registerChargePointFactories();
}

// ---- service object ----

KESLHTTPService& KESLHTTPService::instance() {
    static KESLHTTPService service;
    return service;
}

KESLHTTPService::KESLHTTPService() : Runnable("HTTP"), m_impl(new KESLHTTPServiceImpl()) {
    m_impl->loadConfig();
    m_impl->init();
}

KESLHTTPService::~KESLHTTPService() {
    stop();
    m_impl.reset();
}

bool KESLHTTPService::start(kesl::DeviceManager& deviceManager) {
    try {
        if (running()) return true;
        g_deviceManager.store(&deviceManager);
        KESLHTTPServiceImpl::cancelApplyTasks(false);
        if (!m_impl->bind()) return false;
        tryJoin();
        Runnable::start(&KESLHTTPService::worker, this);
        // The accept loop must run before a stop can end it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_impl->m_server.is_running() && running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m_impl->m_server.is_running();
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", 2);
        return false;
    }
}

void KESLHTTPService::stop() {
    if (!m_impl) return;
    try {
        LOG_DEBUG("Signaling HTTP server to stop...");
        m_impl->stop();
        constexpr long kThreadWaitMs = 3000;
        for (int i = 0; i < 30 && running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (running()) {
            LOG_WARN("HTTP service thread did not stop in {}ms, forcing stop", kThreadWaitMs);
            stopWithTimeout(1);
        } else {
            RunnableBase::stop();
        }
    } catch (const std::exception& e) {
        LOG_CRITICAL("HTTP service error: {}", e.what());
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", 3);
    }
}

kesl::DeviceManager& KESLHTTPService::deviceManager() {
    kesl::DeviceManager* manager = g_deviceManager.load();
    ZYL_ASSERT(manager != nullptr);
    return *manager;
}

std::string KESLHTTPService::listenAddress() const { return m_impl->m_address.c_str(); }

uint16_t KESLHTTPService::listenPort() const { return m_impl->m_port; }

void KESLHTTPService::worker(const zyl::RunnableBase::Params* params, KESLHTTPService* service) {
    ZYL_ASSERT(params != nullptr && service != nullptr && service->m_impl);
    service->m_impl->run();
}

}  // namespace kesl::http
