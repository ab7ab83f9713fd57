#pragma once

// The frame every endpoint handler runs in: request and end log lines (secrets masked), the
// reply document started as null, the guarded block with its catch clauses, and the compact
// JSON answer. A handler declares its name, reply style and clause answers as data
// (EndpointSpec) and writes only its own steps:
//
//   static const EndpointSpec kSpec{"handleX", ReplyStyle::ActionStatus, "X POST received: {}"};
//   runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
//       const json& body = ep.body();                   // strict parse, logs the received line
//       if (!body.contains("k")) return ep.fail(400, "invalid_arguments", "Missing k");
//       ENDPOINT_LOG(ep, logging::Level::Info, "X done");
//       ep.reply["success"] = true;
//   });
//
// Log lines carry the file "src/kesl_http_service", the line of their statement and the
// handler's name, wherever the handler's source sits. Only the HTTP service's own sources
// include this header.

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "kesl/cp/internal_id.h"
#include "kesl/http/http_service_impl.h"
#include "log/logging.h"
#include "zyl/optional.h"

namespace kesl::http {

// Reply styles: status {"status": word}; action {"success", "error"}; action with a status
// word in every failure; ok {"ok", "error"}.
enum class ReplyStyle { Status, Action, ActionStatus, Ok };

// A handler's frame as data. The catch clauses, in order: JSON-library exception, other
// standard exception, anything else; each logs at error level and answers its status with
// the failure keys of the style ("error" is the exception's text, "Unknown error" for the
// third; the status style answers "general_error").
struct EndpointSpec {
    const char* name;                   // the handler's name in its log lines
    ReplyStyle style;
    const char* receivedLog = nullptr;  // debug line with one {} for the masked body, after the parse
    int jsonErrorStatus = 500;          // answer of the JSON-library clause
    int otherErrorStatus = 500;         // answer of any other standard exception
    // Log texts of the clauses: {} source line, {} exception text (the third: line only).
    const char* exceptionLog = "Exception caught on line {}: {}";
    const char* unknownLog = "HTTP service error [{}] Unknown exception";
    const char* errorKey = "error";     // key of the failure text in the action styles
    bool catchUnknown = true;           // false: anything else reaches the server's handler
    int unknownErrorStatus = 500;       // answer of anything else
};

// A body refused by a check of what the caller sent (a number outside its field's range, text
// that is not UTF-8): the frame answers 400 "invalid_arguments" with the text, which never
// quotes the request.
class InvalidArguments : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether `text` is well-formed UTF-8.
bool validUtf8(const std::string& text);

// A request body parsed strictly; InvalidArguments when it is not UTF-8, the JSON library's
// parse error for anything else it cannot parse.
nlohmann::json parseBody(const std::string& body);

// The number under `key` of `object` as T (kesl::config::readNumber, whole numbers only for
// an integral T) when present and at most `max`; InvalidArguments naming the key for a number
// outside that range, the JSON library's type error for a value that is no number.
// False when the key is absent (or `object` is not an object).
template <typename T>
bool numberMember(const nlohmann::json& object, const char* key, T& out, T max);
// `value` read as numberMember reads the member `key`.
template <typename T>
T checkedNumber(const nlohmann::json& value, const char* key, T max);

// Access levels, highest first (the numbers of kesl::cp::PrivilegesE).
enum class AccessLevel : unsigned { Developer = 1, Service = 2, User = 3 };

inline bool holdsLevel(AccessLevel held, AccessLevel wanted) {
    return static_cast<unsigned>(held) <= static_cast<unsigned>(wanted);
}

// The level of a request's caller. The bearer token is the API's only credential: a request
// that passed it (token configured), or one that reached the loopback-only listener from
// 127.0.0.1 (no token), holds every level; a caller admitted any other way holds user.
AccessLevel callerLevel(const httplib::Request& req);

// Held from the connector check of a change until its creation or store has finished, by
// every endpoint that gives a charge point a connector number.
std::mutex& connectorLock();

// One request being served.
class Endpoint {
public:
    Endpoint(const EndpointSpec& spec, const httplib::Request& req) : m_spec(spec), m_req(req) {}
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    const httplib::Request& request() const { return m_req; }
    const EndpointSpec& spec() const { return m_spec; }

    // The body parsed strictly (parseBody, parsed once). Logs the endpoint's received line with the
    // body masked.
    const nlohmann::json& body();

    // Sets the status and adds the failure keys of the handler's style to the reply: `word`
    // under "status" (status and action-with-status styles), `error` under "error" (action
    // and ok styles).
    void fail(int status, const char* word, const std::string& error = std::string());

    // The identifier under "internal_id" (parseInternalId), or the 400 failure when it is
    // absent or not an integer. `logged`: the status-style warnings "Missing or null
    // internal_id" / "Invalid internal_id format"; action styles answer those texts as
    // "error" ("Missing internal_id" for an absent key) and log nothing.
    zyl::Optional<kesl::cp::InternalId> requireInternalId(bool logged);

    template <typename... Args>
    void log(logging::Level level, int line, fmt::format_string<Args...> format, Args&&... args) const {
        logging::logAt(level, "src/kesl_http_service", line, m_spec.name, format, std::forward<Args>(args)...);
    }

    nlohmann::json reply;  // null until the handler fills it
    int status = 200;

private:
    const EndpointSpec& m_spec;
    const httplib::Request& m_req;
    nlohmann::json m_body;
    bool m_parsed = false;
};

#define ENDPOINT_LOG(ep, level, ...) (ep).log((level), __LINE__, __VA_ARGS__)

// Runs `body` in the frame; `line` is the source line the catch clauses name.
void runEndpoint(const EndpointSpec& spec, int line, const httplib::Request& req, httplib::Response& res,
                 const std::function<void(Endpoint&)>& body);

}  // namespace kesl::http
