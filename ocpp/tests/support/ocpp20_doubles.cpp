/*
 * Backs the OCPP 2.0 stack tests with settings read from a text map and with an event handler that
 * logs callbacks as text lines. A request callback goes through handle(), which writes the request
 * back to JSON, records it, then passes it to the function registered for the action or refuses
 * it. Recorded lines and registered functions share one mutex, and recording wakes the threads
 * blocked in waitFor(). Since the line is recorded before the answer is made, a woken test may run
 * while the response is still being filled.
 */
#include "support/ocpp20_doubles.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>

#include "messages/ocpp20/all_messages.h"
#include "messages/ocpp20/messages_converter20.h"

using namespace ocpp::messages::ocpp20;

namespace ocpp20test {

// Keys left out here, such as DatabasePath, read as empty text, 0 or false until a test calls
// set().
Config::Config() {
    m_values = {{"JsonSchemasPath", std::string(KESL_SOURCE_DIR) + "/schemas/ocpp20/"},
                {"ChargePointIdentifier", "CP001"},
                {"ConnectionUrl", "ws://127.0.0.1:1/ocpp"},
                {"ConnectionTimeout", "2000"},
                {"RetryInterval", "200"},
                {"CallRequestTimeout", "2000"},
                {"SecurityProfile", "0"},
                {"LogMaxEntriesCount", "0"}};
}

void Config::set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values[key] = value;
}

std::string Config::get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_values.find(key);
    // Returns a copy made under the lock, so a later set() cannot change text the caller holds.
    return (it == m_values.end()) ? std::string() : it->second;
}

// Text without leading digits gives 0, as does a missing key; "2000ms" gives 2000. get() takes the
// lock itself, so this must not be called with m_mutex held.
unsigned int Config::number(const std::string& key) const {
    return static_cast<unsigned int>(std::strtoul(get(key).c_str(), nullptr, 10));
}

struct EventsHandler::Converters {
    MessagesConverter20 registry;
};

EventsHandler::EventsHandler() : m_converters(new Converters()) {}

// Defined here because unique_ptr needs the complete Converters type to delete it.
EventsHandler::~EventsHandler() = default;

std::vector<std::string> EventsHandler::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

bool EventsHandler::waitFor(const std::string& prefix, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before the first sleep too, so a call recorded earlier ends the wait
    // at once.
    return m_cond.wait_for(lock, timeout, [&] {
        for (const auto& call : m_calls) {
            // Searching backwards from position 0 can match only at the start:
            // "connectionStateChanged" matches both the "1" and the "0" line.
            if (call.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    });
}

size_t EventsHandler::count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& call : m_calls) {
        n += (call.rfind(prefix, 0) == 0) ? 1u : 0u;
    }
    return n;
}

void EventsHandler::record(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
    m_cond.notify_all();
}

void EventsHandler::connectionFailed() { record("connectionFailed"); }

void EventsHandler::connectionStateChanged(bool connected) {
    record(std::string("connectionStateChanged ") + (connected ? "1" : "0"));
}

template <typename Request, typename Response>
bool EventsHandler::handle(const std::string& action, const Request& request, Response& response,
                           std::string& error_code, std::string& error_message) {
    // The request as the stack converted it, written back through the converter
    rapidjson::Document doc;
    doc.SetObject();
    auto converter = m_converters->registry.getRequestConverter<Request>(action);
    // toJson() builds its values with this document's allocator, so it must be set first.
    converter->setAllocator(&doc.GetAllocator());
    converter->toJson(request, doc);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    // The space after the action lets a prefix that includes it tell this action from a longer one
    // with the same beginning.
    record("on" + action + " " + buffer.GetString());

    std::shared_ptr<void> answer;
    {
        // Only the pointer is copied under the lock. The function runs after it is released and
        // may therefore call calls() or count() without deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_answers.find(action);
        if (it != m_answers.end()) {
            answer = it->second;
        }
    }
    if (answer) {
        // The stored pointer has lost its type, and nothing checks this cast at run time: the
        // types given to answer() must be those of the action.
        return (*std::static_pointer_cast<Answer<Request, Response>>(answer))(request, response, error_code,
                                                                             error_message);
    }
    error_code = "NotSupported";
    error_message = "recorded";
    return false;
}

// Must select the same actions as the declaring macro in the header, or a declared override would
// have no body.
#define OCPP20TEST_HANDLER_DEFINE(CONSTANT, Name, INCOMING, OUTGOING)                                       \
    OCPP20_WHEN(INCOMING, bool EventsHandler::on##Name(const Name##Req& request, Name##Conf& response,     \
                                                       std::string& error_code, std::string& error_message) { \
        return handle(CONSTANT##_ACTION, request, response, error_code, error_message);                    \
    })
OCPP20_ACTIONS(OCPP20TEST_HANDLER_DEFINE)
#undef OCPP20TEST_HANDLER_DEFINE

}  // namespace ocpp20test
