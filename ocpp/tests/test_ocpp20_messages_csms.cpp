// OCPP 2.0.1 messages between the RPC client, the dispatcher and the sender and a real central
// system: ocpp-rpc in strict mode calls the station and takes its calls; a raw websocket server
// sends what the schemas admit and the converters refuse
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messages/generic_message_handler.h"
#include "messages/generic_message_sender.h"
#include "messages/message_dispatcher.h"
#include "messages_test_support.h"
#include "ocpp20_messages.h"
#include "ocpp20_records_support.h"

using namespace ocpp::messages::ocpp20;
using ocpp::messages::CallResult;
using ocpp::messages::GenericMessageHandler;
using ocpp::messages::GenericMessagesConverter;
using ocpp::messages::IMessageDispatcher;
using ocpp::messages::MessageDispatcher;

namespace {

// The quotes belong to the string, so it follows a member name and its colon directly as a JSON
// value. The converters write a date-time back in this same form, which the text comparisons below
// depend on.
const std::string AT = R"("2024-01-31T12:34:56Z")";
// Two members without the braces around them: the texts that splice this in supply the enclosing
// braces and the commas.
const std::string CV = R"("component":{"name":"OCPPCommCtrlr"},"variable":{"name":"HeartbeatInterval"})";

/** The converters of these messages under their action names */
class Converters20 : public GenericMessagesConverter {
public:
    // One list drives the registration, so an action added to it needs four types named after it:
    // for Reset these are ResetReq, ResetConf, ResetReqConverter and ResetConfConverter.
    Converters20() {
#define REGISTER(Action)                                                   \
    addRequestConverter<Action##Req>(#Action, new Action##ReqConverter()); \
    addResponseConverter<Action##Conf>(#Action, new Action##ConfConverter());
        OCPP20_FIRST_MESSAGES(REGISTER)
#undef REGISTER
    }
};

/** The installed schemas of these messages */
class Validators20 : public ocpp::messages::IMessagesValidator {
public:
    Validators20() {
#define LOAD(Action) load(#Action);
        OCPP20_FIRST_MESSAGES(LOAD)
#undef LOAD
    }
    // The flag tells the request entry of an action from its response entry. An unknown action
    // gives a null pointer; otherwise the map keeps ownership, and the pointer is good only as
    // long as this object lives.
    ocpp::json::JsonValidator* getValidator(const std::string& action, bool is_request) const override {
        const auto it = m_validators.find(std::make_pair(action, is_request));
        return (it == m_validators.end()) ? nullptr : it->second.get();
    }

private:
    // Loads the two files of one action: Reset gives ResetRequest.json under the key (Reset, true)
    // and ResetResponse.json under (Reset, false). A file that does not load throws out of the
    // constructor, so no object exists with part of its validators.
    void load(const std::string& action) {
        for (const bool is_request : {true, false}) {
            auto validator = std::make_unique<ocpp::json::JsonValidator>();
            const std::string file = action + (is_request ? "Request.json" : "Response.json");
            if (!validator->init(KESL_SOURCE_DIR "/schemas/ocpp20/" + file)) {
                throw std::runtime_error("schema not loaded: " + file);
            }
            m_validators[std::make_pair(action, is_request)] = std::move(validator);
        }
    }
    std::map<std::pair<std::string, bool>, std::unique_ptr<ocpp::json::JsonValidator>> m_validators;
};

/** Answers its action with a fixed payload, keeping the text of the last request read */
template <typename Req, typename Conf, typename ReqConverter, typename ConfConverter>
class Answer : public GenericMessageHandler<Req, Conf> {
public:
    Answer(const std::string& action, const GenericMessagesConverter& converters, std::string answer)
        : GenericMessageHandler<Req, Conf>(action, converters), m_answer(std::move(answer)) {}

    // The request is written back to text through its own converter, so a member lost in reading
    // is missing from what lastRequest returns. The answer goes the opposite way, from fixed text
    // into the response record; if that text cannot be read, its code and message become the
    // handler's error and the result is false.
    bool handleMessage(const Req& request, Conf& response, std::string& error_code,
                       std::string& error_message) override {
        {
            // The lock covers only the stored text. The answer is set in the constructor and not
            // changed afterwards, so it is read below without the lock.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_last_request = records20::write<ReqConverter>(request).json;
        }
        const records20::Outcome read = records20::read<ConfConverter>(m_answer, response);
        error_code = read.code;
        error_message = read.message;
        return read.ok;
    }

    /** Read on the test's thread, written on the link's receive thread */
    std::string lastRequest() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_last_request;
    }

private:
    std::string m_answer;
    mutable std::mutex m_mutex;
    std::string m_last_request;
};

/** A call of the central system and the station's fixed answer */
struct Received {
    std::string action;
    std::string params;
    std::string answer;
};

// The test compares these texts character by character, so the members stand in the order in which
// the converters write them, without spaces. In Reset, putting evseId before type would still be
// valid JSON but would fail the comparison.
const std::vector<Received> RECEIVED{
    {"GetVariables", R"({"getVariableData":[{)" + CV + "}]}",
     R"({"getVariableResult":[{"attributeStatus":"Accepted","attributeValue":"300",)" + CV + "}]}"},
    {"SetVariables", R"({"setVariableData":[{"attributeValue":"60",)" + CV + "}]}",
     R"({"setVariableResult":[{"attributeStatus":"Accepted",)" + CV + "}]}"},
    {"GetBaseReport", R"({"requestId":1,"reportBase":"FullInventory"})", R"({"status":"NotSupported"})"},
    {"GetReport", R"({"requestId":2,"componentCriteria":["Active"]})", R"({"status":"NotSupported"})"},
    {"Reset", R"({"type":"OnIdle","evseId":1})", R"({"status":"Scheduled"})"},
    {"DataTransfer", R"({"messageId":"m","data":"text","vendorId":"com.acme"})",
     R"({"status":"Accepted","data":"reply"})"},
    {"SetNetworkProfile",
     R"({"configurationSlot":1,"connectionData":{"ocppVersion":"OCPP20","ocppTransport":"JSON",)"
     R"("ocppCsmsUrl":"wss://c/","messageTimeout":30,"securityProfile":2,"ocppInterface":"Wired0"}})",
     R"({"status":"Rejected","statusInfo":{"reasonCode":"NoSlot"}})"},
    {"SetVariableMonitoring",
     R"({"setMonitoringData":[{"value":10.5,"type":"UpperThreshold","severity":5,)" + CV + "}]}",
     R"({"setMonitoringResult":[{"status":"Rejected","type":"UpperThreshold",)" + CV + R"(,"severity":5}]})"},
    {"ClearVariableMonitoring", R"({"id":[1,2]})",
     R"({"clearMonitoringResult":[{"status":"NotFound","id":1},{"status":"NotFound","id":2}]})"},
    {"SetMonitoringBase", R"({"monitoringBase":"FactoryDefault"})", R"({"status":"NotSupported"})"},
    {"SetMonitoringLevel", R"({"severity":4})", R"({"status":"Accepted"})"},
    {"GetMonitoringReport", R"({"requestId":3,"monitoringCriteria":["PeriodicMonitoring"]})",
     R"({"status":"EmptyResultSet"})"},
    {"GetLog",
     R"({"log":{"remoteLocation":"https://logs.example.com/","oldestTimestamp":)" + AT +
         R"(},"logType":"DiagnosticsLog","requestId":4,"retries":2})",
     R"({"status":"Accepted","filename":"diag.tar.gz"})"},
    {"CustomerInformation",
     R"({"idToken":{"idToken":"04A1","type":"ISO14443"},"requestId":5,"report":true,"clear":false})",
     R"({"status":"Accepted"})"},
};

/** Converters, schemas, dispatcher with one fixed answer per received action, link and sender */
class Station {
public:
    // The handlers are registered here, before connect starts the link, so the first call of the
    // server already finds its handler.
    explicit Station(const std::string& protocol = "ocpp2.0.1")
        : dispatcher(validators),
          link(protocol),
          sender(link.rpc, converters, validators, std::chrono::seconds(10)) {
        for (const Received& r : RECEIVED) {
            add(r.action, r.answer);
        }
        // The lambda holds this, so the object must stay where it was built for as long as the
        // link can call. The dispatcher's result and error texts are passed on unchanged.
        link.recorder.handler = [this](const std::string& action, const rapidjson::Value& payload,
                                       rapidjson::Document& response, std::string& error_code,
                                       std::string& error_message) {
            return dispatcher.dispatchMessage(action, payload, response, error_code, error_message);
        };
    }

    // The link's receive thread calls the handlers: it stops before they go
    ~Station() { link.rpc.stop(); }

    bool connect(const peertest::NodePeer& peer) { return link.start(peer) && link.waitConnected(); }

    /** Sends the request read from its text; the answer is written back into answer */
    template <typename Req, typename Conf, typename ReqConverter, typename ConfConverter>
    CallResult send(const std::string& action, const std::string& request_text, std::string& answer) {
        Req request;
        const records20::Outcome read = records20::read<ReqConverter>(request_text, request);
        // A text that does not read is reported, but the call still goes out with whatever the
        // record holds, so the first failure in the log is the one to look at.
        EXPECT_TRUE(read.ok) << request_text << read.thrown;
        Conf conf;
        std::string code;
        std::string message;
        const CallResult result = sender.call<Req, Conf>(action, request, conf, code, message, nullptr, 0u);
        // When the call does not end in Ok, the same string carries the code and the message, so
        // the caller can print the reason.
        answer =
            (result == CallResult::Ok) ? records20::write<ConfConverter>(conf).json : code + " " + message;
        return result;
    }

    /** Last request the handler of the action read, written back */
    std::string lastRequest(const std::string& action) const {
        for (const auto& h : handlers) {
            if (h.action == action) {
                return h.last_request();
            }
        }
        // This is not JSON, so an action without a handler shows up as a mismatch against the
        // expected payload.
        return "no handler";
    }

    // Declaration order is construction order: the validators come before the dispatcher, and the
    // link before the sender that uses its rpc. Destruction runs in reverse, so the handlers,
    // declared last, go first; hence the link is stopped in the destructor body, before any member
    // is released.
    Converters20 converters;
    Validators20 validators;
    MessageDispatcher dispatcher;
    msgtest::Link link;
    ocpp::messages::GenericMessageSender sender;

private:
    // Puts handlers of different template types into one list. The pointer sees the object as its
    // interface, while the function remembers the concrete type that has lastRequest.
    struct Handler {
        std::string action;
        std::shared_ptr<IMessageDispatcher::IMessageHandler> handler;
        std::function<std::string()> last_request;
    };

    template <typename Req, typename Conf, typename ReqConverter, typename ConfConverter>
    void addAnswer(const std::string& action, const std::string& answer) {
        auto handler =
            std::make_shared<Answer<Req, Conf, ReqConverter, ConfConverter>>(action, converters, answer);
        // The dispatcher is given a plain reference; ownership stays with the entry that the next
        // line adds to handlers.
        EXPECT_TRUE(dispatcher.registerHandler(action, *handler, false)) << action;
        handlers.push_back(Handler{action, handler, [handler] { return handler->lastRequest(); }});
    }

    // Turns a name known at run time into types fixed at compile time. The list expands into a
    // chain of comparisons, and a match registers and returns, so the failure at the end is
    // reached only by a name outside the list.
    void add(const std::string& action, const std::string& answer) {
#define ADD(Action)                                                                                        \
    if (action == #Action) {                                                                               \
        addAnswer<Action##Req, Action##Conf, Action##ReqConverter, Action##ConfConverter>(action, answer); \
        return;                                                                                            \
    }
        OCPP20_FIRST_MESSAGES(ADD)
#undef ADD
        ADD_FAILURE() << "no messages for " << action;
    }

    std::vector<Handler> handlers;
};

TEST(Ocpp20MessagesCentralSystem, StrictCentralSystemTakesEveryAnswerAndCall) {
    peertest::NodePeer csms;
    ASSERT_TRUE(csms.start("csms.js"));
    Station station;
    ASSERT_TRUE(station.connect(csms));
    ASSERT_TRUE(csms.waitFor("connected"));

    // Every received action: read whole, answered, and the strict server takes the answer
    for (const Received& r : RECEIVED) {
        // The params go in as raw JSON, not as a quoted string, so the command carries them as an
        // object.
        csms.command(R"({"cmd":"call","method":")" + r.action + R"(","params":)" + r.params + "}");
        // Waiting for the result keeps one call in flight and means that the handler has already
        // stored its request when lastRequest reads it.
        const auto result = csms.waitFor("callResult");
        ASSERT_TRUE(result) << r.action;
        EXPECT_EQ(peertest::text(*result, "method"), r.action);
        EXPECT_EQ(msgtest::jsonText((*result)["result"]), r.answer) << r.action;
        EXPECT_EQ(station.lastRequest(r.action), r.params) << r.action;
    }

    // The station's own calls: the strict server takes each request and its answer reads
    struct Sent {
        std::string action;
        // The four message types are template arguments and do not appear among the parameters, so
        // the instantiations of send share this signature and fit one pointer type.
        CallResult (Station::*send)(const std::string&, const std::string&, std::string&);
        std::string request;
        std::string answer;
    };
    const std::string EVENT = R"({"eventId":1,"timestamp":)" + AT +
                              R"(,"trigger":"Alerting","actualValue":"1","component":{"name":"C"},)"
                              R"("eventNotificationType":"HardWiredNotification","variable":{"name":"V"}})";
#define SEND(Action) &Station::send<Action##Req, Action##Conf, Action##ReqConverter, Action##ConfConverter>
    // The request texts follow the converters' member order. The answer is only an ending: the one
    // for BootNotification must close with status Accepted, and the empty one for Heartbeat
    // matches whatever time the server sends.
    const std::vector<Sent> sent{
        {"BootNotification", SEND(BootNotification),
         R"({"chargingStation":{"model":"W1","vendorName":"Acme"},"reason":"PowerUp"})",
         R"("status":"Accepted"})"},
        {"Heartbeat", SEND(Heartbeat), "{}", ""},
        {"NotifyReport", SEND(NotifyReport),
         R"({"requestId":1,"generatedAt":)" + AT + R"(,"reportData":[{)" + CV +
             R"(,"variableAttribute":[{"value":"300"}]}],"tbc":false,"seqNo":0})",
         "{}"},
        {"NotifyMonitoringReport", SEND(NotifyMonitoringReport),
         R"({"monitor":[{)" + CV +
             R"(,"variableMonitoring":[{"id":1,"transaction":false,"value":1.5,"type":"Delta","severity":4}]}],)"
             R"("requestId":3,"tbc":true,"seqNo":0,"generatedAt":)" +
             AT + "}",
         "{}"},
        {"NotifyEvent", SEND(NotifyEvent),
         R"({"generatedAt":)" + AT + R"(,"seqNo":0,"eventData":[)" + EVENT + "]}", "{}"},
        {"LogStatusNotification", SEND(LogStatusNotification), R"({"status":"Uploaded","requestId":4})",
         "{}"},
        {"NotifyCustomerInformation", SEND(NotifyCustomerInformation),
         R"({"data":"Name: A","seqNo":0,"generatedAt":)" + AT + R"(,"requestId":5})", "{}"},
    };
#undef SEND
    for (const Sent& s : sent) {
        // The min in the check of the ending keeps the start position from wrapping below zero: an
        // answer of 2 characters against an ending of 20 starts at 0 and is a plain mismatch.
        std::string answer;
        EXPECT_EQ((station.*s.send)(s.action, s.request, answer), CallResult::Ok)
            << s.action << ": " << answer;
        // The answer's end is enough: its time is the server's
        EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), s.answer.size())), s.answer)
            << s.action;
        const auto call = csms.waitFor("call", [&](const rapidjson::Document& doc) {
            return peertest::text(doc, "method") == s.action;
        });
        ASSERT_TRUE(call) << s.action;
        if (call->HasMember("params")) {
            EXPECT_EQ(msgtest::jsonText((*call)["params"]), s.request) << s.action;
        }
    }
}

// The raw server sends the frames as they are, so the station is the first to judge them. Each
// reply must carry the id of its call.
TEST(Ocpp20MessagesCentralSystem, WhatTheSchemasAdmitAndTheConvertersRefuseGetsACallErrorOnALiveLink) {
    peertest::NodePeer server;
    ASSERT_TRUE(server.start("raw_ws.js"));
    Station station;
    ASSERT_TRUE(station.connect(server));
    ASSERT_TRUE(server.waitFor("connected"));

    struct Case {
        std::string frame;
        std::string answer;
    };
    // The number 3000000000 is an integer to the schema but lies above 2147483647, the largest
    // signed 32-bit value. In ClearVariableMonitoring only the second id is too large, and still
    // the whole call is refused. The last row shows that the refusals before it left the
    // dispatcher and the link working.
    const std::vector<Case> cases{
        // Integers beyond 32 bits, a date-time that the format-blind validator lets through
        {R"([2,"1","Reset",{"type":"OnIdle","evseId":3000000000}])",
         R"([4,"1","TypeConstraintViolation","evseId parameter is out of range",{}])"},
        {R"([2,"2","GetLog",{"log":{"remoteLocation":"r","latestTimestamp":"last week"},"logType":"SecurityLog","requestId":1}])",
         R"([4,"2","TypeConstraintViolation","latestTimestamp parameter is not a valid date-time object",{}])"},
        {R"([2,"3","ClearVariableMonitoring",{"id":[1,5000000000]}])",
         R"([4,"3","TypeConstraintViolation","id parameter is out of range",{}])"},
        // Then an ordinary call on the same link
        {R"([2,"4","Reset",{"type":"Immediate"}])", R"([3,"4",{"status":"Scheduled"}])"},
    };
    for (const Case& c : cases) {
        const std::string json = msgtest::jsonText(msgtest::parse(c.frame));
        rapidjson::Document command;
        command.SetObject();
        command.AddMember("cmd", "send", command.GetAllocator());
        // The frame travels as a string inside the command, so its quotes are escaped when the
        // command is printed. Passing the allocator gives the value its own copy of the text.
        command.AddMember("data", rapidjson::Value(json.c_str(), command.GetAllocator()),
                          command.GetAllocator());
        server.command(msgtest::jsonText(command));
        const auto message = server.waitFor("message");
        ASSERT_TRUE(message) << c.frame;
        // The reply is parsed and printed again, so its spacing does not count, while its values
        // and their order do.
        EXPECT_EQ(msgtest::jsonText(msgtest::parse(peertest::text(*message, "data"))), c.answer);
    }
    // A link could answer a call and then drop; the count shows that no close was reported up to
    // this point.
    EXPECT_EQ(server.count("closed"), 0);
}

}  // namespace
