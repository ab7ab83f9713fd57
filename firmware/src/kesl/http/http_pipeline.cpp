// The request pipeline: admission (rate limit, Origin, token), the error, exception and logging
// hooks, and the helpers every handler shares.

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kesl/http/http_service_impl.h"
#include "kesl/rfid/uid_mask.h"
#include "kesl/security/local_access.h"
#include "kesl/security/rate_limiter.h"
#include "log/logging.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kMask = "********";
const std::string kRule(54, '#');

thread_local const HttpSecurity* t_security = nullptr;
// Set by the pre-routing hook for a refusal it logged itself; read and cleared by the error hook.
thread_local bool t_refusalLogged = false;

bool debugOn() { return logging::enabled(logging::Level::Debug); }

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

void maskJson(json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSecretKey(it.key())) {
                it.value() = kMask;
            } else if (it.value().is_string() && lower(it.key()) == "uid") {
                // Card UIDs as every log line shows them
                it.value() = rfid::maskedUid(it.value().get<std::string>());
            } else {
                maskJson(it.value());
            }
        }
    } else if (value.is_array()) {
        for (json& item : value) maskJson(item);
    }
}

void deny(httplib::Response& res, const char* word) {
    res.status = 403;
    res.set_content(json{{"status", word}}.dump(), kJson);
}

}  // namespace

const HttpSecurity& Impl::security() {
    static const HttpSecurity none;
    return t_security != nullptr ? *t_security : none;
}

bool isSecretKey(const std::string& key) {
    const std::string k = lower(key);
    return k == "token" || k == "pairing_code" || k == "authorizationkey" || k == "authorization_key" ||
           k.find("password") != std::string::npos || k.find("private_key") != std::string::npos ||
           k.find("privatekey") != std::string::npos || k == "server_public_key";
}

std::string maskedBody(const std::string& body, const std::string& contentType) {
    if (body.empty()) return body;
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded() || !(doc.is_object() || doc.is_array())) {
        return fmt::format("<{} bytes, {}>", body.size(), contentType.empty() ? "no content type" : contentType);
    }
    maskJson(doc);
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

void printRequest(const httplib::Request& req) {
    if (!debugOn()) return;
    std::string body;
    if (req.is_multipart_form_data()) {
        // Parts by name and size only: an upload may be a private key.
        body = "<multipart form:";
        for (const auto& part : req.files) {
            body += fmt::format(" {} ({} bytes{}{})", part.first, part.second.content.size(),
                                part.second.content_type.empty() ? "" : ", ", part.second.content_type);
        }
        body += ">";
    } else {
        body = maskedBody(req.body, req.get_header_value("Content-Type"));
    }
    LOG_DEBUG("HTTP service received following request:\n{}\nPath: {}\nBody: {}\nMethod: {}\n{}", kRule, req.path,
              body, req.method, kRule);
}

void printRequestEnd(const httplib::Request& req) {
    if (!debugOn()) return;
    LOG_DEBUG("HTTP service processed following request:\n{}\nPath: {}\nMethod: {}\n{}", kRule, req.path, req.method,
              kRule);
}

void writeJson(httplib::Response& res, const json& reply, int status) {
    res.status = status;
    res.set_content(reply.dump(-1, ' ', false, json::error_handler_t::replace), kJson);
}

void statusReplyException(httplib::Response& res, json& reply, int line, const char* what) {
    if (what != nullptr) {
        LOG_ERROR("Exception caught on line {}: {}", line, what);
    } else {
        LOG_ERROR("HTTP service error [{}] Unknown exception", line);
    }
    if (!reply.is_object()) reply = json::object();
    reply["status"] = "general_error";
    writeJson(res, reply, 500);
}

zyl::Optional<kesl::cp::InternalId> parseInternalId(const json& value) {
    if (value.is_number_unsigned()) {
        return kesl::cp::InternalId(static_cast<uint32_t>(value.get<uint64_t>()));
    }
    if (value.is_number_integer()) {
        return kesl::cp::InternalId(static_cast<uint32_t>(value.get<int64_t>()));
    }
    return zyl::Optional<kesl::cp::InternalId>();
}

int Impl::parseParityString(const std::string& text) {
    if (text == "even") return 2;
    if (text == "odd") return 1;
    return 0;
}

httplib::Server::HandlerResponse Impl::handlePreRouting(const Request& req, Response& res) const {
    using HR = httplib::Server::HandlerResponse;
    t_security = &m_security;
    t_refusalLogged = false;

    unsigned retryAfterMs = 0;
    if (!kesl::security::RateLimiter::instance().allow(req.remote_addr, retryAfterMs)) {
        res.status = 429;
        res.set_header("Retry-After", std::to_string(kesl::security::RateLimiter::retryAfterSeconds(retryAfterMs)));
        res.set_content(kesl::security::RateLimiter::refusalBody(retryAfterMs), kJson);
        return HR::Handled;
    }

    const bool ping = req.path == "/ping";
    if (req.has_header("Origin")) {
        const std::string origin = req.get_header_value("Origin");
        if (m_security.corsOrigins.count(origin) != 0) {
            res.set_header("Access-Control-Allow-Origin", origin);
            res.set_header("Access-Control-Allow-Credentials", "true");
            res.set_header("Vary", "Origin");
            if (req.method == "OPTIONS") {
                res.status = 204;
                res.headers.erase("Access-Control-Allow-Methods");
                res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE");
                return HR::Handled;
            }
        } else if (!ping) {
            LOG_WARN("HTTP request from Origin {} refused: not allowed", origin);
            deny(res, "request_denied");
            t_refusalLogged = true;
            return HR::Handled;
        }
    }

    if (!m_security.token.empty() && !(ping && req.method == "GET")) {
        const std::string authorization = req.get_header_value("Authorization");
        if (!kesl::security::bearerPresents(authorization, m_security.token)) {
            LOG_WARN(
                "HTTP request {} {} from {} refused with 403: {}", req.method, req.path, req.remote_addr,
                authorization.empty() ? "no Authorization header" : "Authorization is not the bearer token");
            deny(res, "unauthorized");
            t_refusalLogged = true;
            return HR::Handled;
        }
    }
    return HR::Unhandled;
}

void Impl::handleError(const Request& req, Response& res) {
    printRequest(req);
    if (std::exchange(t_refusalLogged, false)) {
        // Refused before routing, and logged there as what it was.
    } else if (!res.body.empty()) {
        LOG_WARN("HTTP service error [{}] handler-set status={} for {} (body preserved)", 10, res.status, req.path);
    } else {
        LOG_WARN("HTTP service error [{}] {}", 11, zylErrorToString(zyl::ErrorE::UnknownError));
        res.status = 500;
        res.set_content(R"({"status":"general_error"})", kJson);
        LOG_INFO("Request: {} NOT processed", req.path);
    }
    printRequestEnd(req);
}

void Impl::handleException(const Request& req, Response& res, std::exception_ptr) {
    printRequest(req);
    LOG_WARN("HTTP service exception [{}] {}", 12, zylErrorToString(zyl::ErrorE::UnknownError));
    res.status = 500;
    res.set_content(R"({"status":"general_error"})", kJson);
    LOG_ERROR("Request: {} NOT processed (exception)", req.path);
    printRequestEnd(req);
}

void Impl::handlePostRouting(const Request& req, Response& res) {
    if (!debugOn()) return;
    const std::string shown = maskedBody(res.body, res.get_header_value("Content-Type"));
    if (shown.size() <= kLoggedBodyMax) {
        LOG_DEBUG("HTTP response: {} ({} bytes) — {}", req.path, res.body.size(), shown);
    } else {
        LOG_DEBUG("HTTP response: {} ({} bytes) — {}...[truncated]", req.path, res.body.size(),
                  shown.substr(0, kLoggedBodyMax));
    }
}

void Impl::handleSystemExec(const Request& req, Response& res) {
    if (!security().allowExec) {
        printRequest(req);
        LOG_WARN("HTTP {}: refused, \"allow_exec\" is off", req.path);
        writeJson(res, json{{"status", "request_denied"}}, 403);
        printRequestEnd(req);
        return;
    }
    runSystemExec(req, res);
}

}  // namespace kesl::http
