#include "kesl/http/endpoint_frame.h"

#include <exception>

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;

namespace {

bool loopback(const std::string& address) {
    return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}

bool actionStyle(ReplyStyle style) { return style == ReplyStyle::Action || style == ReplyStyle::ActionStatus; }

// The keys of a catch clause, added to what the handler set before the exception.
void clauseReply(Endpoint& ep, int status, const char* error) {
    if (!ep.reply.is_object()) ep.reply = json::object();
    ep.status = status;
    switch (ep.spec().style) {
        case ReplyStyle::Status:
            ep.reply["status"] = "general_error";
            break;
        case ReplyStyle::ActionStatus:
            ep.reply["status"] = "general_error";
            [[fallthrough]];
        case ReplyStyle::Action:
            ep.reply["success"] = false;
            ep.reply[ep.spec().errorKey] = error;
            break;
        case ReplyStyle::Ok:
            ep.reply["ok"] = false;
            ep.reply["error"] = error;
            break;
    }
}

}  // namespace

AccessLevel callerLevel(const httplib::Request& req) {
    // With a token the pipeline let only bearers of it through; without one the listener is
    // bound to the loopback address.
    if (!Impl::security().token.empty()) return AccessLevel::Developer;
    return loopback(req.remote_addr) ? AccessLevel::Developer : AccessLevel::User;
}

std::mutex& connectorLock() {
    static std::mutex lock;
    return lock;
}

const json& Endpoint::body() {
    if (!m_parsed) {
        m_body = json::parse(m_req.body, nullptr, true, false);
        m_parsed = true;
        if (m_spec.receivedLog != nullptr && logging::enabled(logging::Level::Debug)) {
            log(logging::Level::Debug, __LINE__, fmt::runtime(m_spec.receivedLog),
                maskedBody(m_req.body, m_req.get_header_value("Content-Type")));
        }
    }
    return m_body;
}

void Endpoint::fail(int code, const char* word, const std::string& error) {
    if (!reply.is_object()) reply = json::object();
    status = code;
    switch (m_spec.style) {
        case ReplyStyle::Status:
            reply["status"] = word;
            break;
        case ReplyStyle::ActionStatus:
            reply["status"] = word;
            [[fallthrough]];
        case ReplyStyle::Action:
            reply["success"] = false;
            reply[m_spec.errorKey] = error;
            break;
        case ReplyStyle::Ok:
            reply["ok"] = false;
            reply["error"] = error;
            break;
    }
}

zyl::Optional<kesl::cp::InternalId> Endpoint::requireInternalId(bool logged) {
    const json& doc = body();
    const auto it = doc.is_object() ? doc.find("internal_id") : doc.end();
    const bool absent = it == doc.end();
    if (absent || (logged && it->is_null())) {
        if (logged) log(logging::Level::Warn, __LINE__, "HTTP service error [{}] Missing or null internal_id", __LINE__);
        fail(400, "invalid_arguments", "Missing internal_id");
        return {};
    }
    zyl::Optional<kesl::cp::InternalId> id = parseInternalId(*it);
    if (!id.hasValue()) {
        if (logged) log(logging::Level::Warn, __LINE__, "HTTP service error [{}] Invalid internal_id format", __LINE__);
        fail(400, "invalid_arguments", "Invalid internal_id format");
    }
    return id;
}

void runEndpoint(const EndpointSpec& spec, int line, const httplib::Request& req, httplib::Response& res,
                 const std::function<void(Endpoint&)>& body) {
    printRequest(req);
    Endpoint ep(spec, req);
    const bool action = actionStyle(spec.style) || spec.style == ReplyStyle::Ok;
    try {
        body(ep);
    } catch (const json::exception& e) {
        ep.log(logging::Level::Error, __LINE__, fmt::runtime(spec.exceptionLog), line, e.what());
        clauseReply(ep, spec.jsonErrorStatus, e.what());
    } catch (const std::exception& e) {
        ep.log(logging::Level::Error, __LINE__, fmt::runtime(spec.exceptionLog), line, e.what());
        clauseReply(ep, spec.otherErrorStatus, e.what());
    } catch (...) {
        if (!spec.catchUnknown) throw;
        ep.log(logging::Level::Error, __LINE__, fmt::runtime(spec.unknownLog), line);
        clauseReply(ep, spec.unknownErrorStatus, action ? "Unknown error" : "");
    }
    // Strict serialisation: text that is not UTF-8 reaches the server's exception handler.
    res.status = ep.status;
    res.set_content(ep.reply.dump(), "application/json");
    printRequestEnd(req);
}

}  // namespace kesl::http
