/*
 * Runs an HTTP handler inside a common frame that turns its result, or an exception, into a JSON
 * response. runEndpoint creates the Endpoint and calls the handler, which reads the body and sets
 * reply and status; the spec decides the error keys, several status codes and the log texts.
 * Refused input goes through fail(), called directly or after an InvalidArguments exception, other
 * exceptions through clauseReply(). The remaining helpers check the body's encoding and numbers,
 * or give handlers an access level and a shared lock.
 */
#include "kesl/http/endpoint_frame.h"

#include <cstdint>
#include <exception>

#include "kesl/config_safe_load.h"
#include "kesl/security/local_access.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;

namespace {

bool actionStyle(ReplyStyle style) { return style == ReplyStyle::Action || style == ReplyStyle::ActionStatus; }

// The keys of a catch clause, added to what the handler set before the exception.
void clauseReply(Endpoint& ep, int status, const char* error) {
    // An array or plain value cannot take string keys; nlohmann would throw here, in the middle of
    // a catch clause.
    if (!ep.reply.is_object()) ep.reply = json::object();
    ep.status = status;
    switch (ep.spec().style) {
        case ReplyStyle::Status:
            ep.reply["status"] = "general_error";
            break;
        case ReplyStyle::ActionStatus:
            // ActionStatus is the Action reply plus a status word, hence the fall-through.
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

// Walks the text one character at a time: the first byte gives the length and the top bits, each
// following byte adds six bits. C3 A9 starts with code 3 and becomes (3 << 6) | 0x29 = 0xE9. Empty
// text is valid.
bool validUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t more = 0;
        uint32_t code = 0;
        // Lowest code point that needs this length: C0 AF decodes to 0x2F, below 0x80, and is
        // refused.
        uint32_t least = 0;
        if ((c & 0xe0) == 0xc0) {
            more = 1, code = c & 0x1fu, least = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            more = 2, code = c & 0x0fu, least = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            more = 3, code = c & 0x07u, least = 0x10000;
        } else {
            // A continuation byte (80 to BF) in first place, or F8 and above, starts no character.
            return false;
        }
        // A character needs more + 1 bytes: E2 82 at the end leaves 2 with more = 2, and is
        // refused before p[2] is read.
        if (static_cast<size_t>(end - p) <= more) return false;
        for (size_t i = 1; i <= more; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3fu);
        }
        // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
        if (code < least || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return false;
        p += more + 1;
    }
    return true;
}

json parseBody(const std::string& body) {
    if (!validUtf8(body)) throw InvalidArguments("Body is not valid UTF-8");
    // The flags make parse throw on malformed text and refuse comments. An empty body throws too;
    // runEndpoint answers these with jsonErrorStatus, but bad UTF-8 with 400.
    return json::parse(body, nullptr, true, false);
}

// A wrong JSON type and a bad value end differently: the first throws a json exception
// (jsonErrorStatus), the second InvalidArguments (400). max is inclusive: with max 100, 101 is
// refused.
template <typename T>
T checkedNumber(const json& value, const char* key, T max) {
    if (!value.is_number()) {
        throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
    }
    T number{};
    if (!config::readNumber(value, number, config::Fraction::Whole) || number > max) {
        throw InvalidArguments(std::string("Invalid value for ") + key);
    }
    return number;
}

template <typename T>
bool numberMember(const json& object, const char* key, T& out, T max) {
    // A missing key, or a document that is no object, leaves out untouched. A key holding null
    // counts as present, so checkedNumber throws.
    const auto it = object.is_object() ? object.find(key) : object.end();
    if (it == object.end()) return false;
    out = checkedNumber(*it, key, max);
    return true;
}

// The templates are defined in this .cpp, so other files can link them only for the types listed
// here; a new type needs its own line.
#define KESL_NUMBER_READERS(T)                                               \
    template T checkedNumber<T>(const json&, const char*, T);                \
    template bool numberMember<T>(const json&, const char*, T&, T);
KESL_NUMBER_READERS(uint8_t)
KESL_NUMBER_READERS(uint16_t)
KESL_NUMBER_READERS(uint32_t)
KESL_NUMBER_READERS(uint64_t)
KESL_NUMBER_READERS(double)
KESL_NUMBER_READERS(float)
#undef KESL_NUMBER_READERS

AccessLevel callerLevel(const httplib::Request& req) {
    // With a token the pipeline let only bearers of it through; without one the listener is
    // bound to the loopback address.
    if (!Impl::security().token.empty()) return AccessLevel::Developer;
    return kesl::security::stationItself(req.remote_addr) ? AccessLevel::Developer : AccessLevel::User;
}

// One mutex for the whole process, created on the first call.
std::mutex& connectorLock() {
    static std::mutex lock;
    return lock;
}

// Parses on first use and keeps the result. If parsing throws, m_parsed stays false and the next
// call throws again.
const json& Endpoint::body() {
    if (!m_parsed) {
        m_body = parseBody(m_req.body);
        m_parsed = true;
        // Testing the level first spares the masking work when debug output is off.
        if (m_spec.receivedLog != nullptr && logging::enabled(logging::Level::Debug)) {
            log(logging::Level::Debug, __LINE__, fmt::runtime(m_spec.receivedLog),
                maskedBody(m_req.body, m_req.get_header_value("Content-Type")));
        }
    }
    return m_body;
}

// Keeps keys the handler already set. It does not throw, so the handler must return by itself.
// Status style drops the error text; Action and Ok drop the word.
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

// An empty result means the 400 reply is already filled in and the caller should just return.
zyl::Optional<kesl::cp::InternalId> Endpoint::requireInternalId(bool logged) {
    const json& doc = body();
    const auto it = doc.is_object() ? doc.find("internal_id") : doc.end();
    const bool absent = it == doc.end();
    // absent is tested first, as it must not be dereferenced at end(). Null counts as missing only
    // when logged is set; otherwise parseInternalId decides.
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
    } catch (const InvalidArguments& e) {
        ep.log(logging::Level::Warn, __LINE__, "Request refused: {}", e.what());
        // Drops what the handler had set, unlike clauseReply, which adds to it.
        ep.reply = json::object();
        ep.fail(400, "invalid_arguments", e.what());
        // Set here so that Action and Ok replies, where fail() leaves the word out, carry it too.
        ep.reply["status"] = "invalid_arguments";
    } catch (const json::exception& e) {
        // json::exception derives from std::exception, so this clause must stay ahead of that one
        // for jsonErrorStatus to be used.
        ep.log(logging::Level::Error, __LINE__, fmt::runtime(spec.exceptionLog), line, e.what());
        clauseReply(ep, spec.jsonErrorStatus, e.what());
    } catch (const std::exception& e) {
        ep.log(logging::Level::Error, __LINE__, fmt::runtime(spec.exceptionLog), line, e.what());
        clauseReply(ep, spec.otherErrorStatus, e.what());
    } catch (...) {
        // The rethrow leaves the function, so neither the response nor printRequestEnd below is
        // reached.
        if (!spec.catchUnknown) throw;
        ep.log(logging::Level::Error, __LINE__, fmt::runtime(spec.unknownLog), line);
        clauseReply(ep, spec.unknownErrorStatus, action ? "Unknown error" : "");
    }
    // Bodies that are not UTF-8 were refused above; a text from elsewhere (a device, a file)
    // that is not is written with replacement characters.
    res.status = ep.status;
    res.set_content(ep.reply.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    printRequestEnd(req);
}

}  // namespace kesl::http
