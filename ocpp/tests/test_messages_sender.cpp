// Outgoing calls and the replay of queued requests, against a real ocpp-rpc central system in
// strict mode on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messages/generic_message_sender.h"
#include "messages_test_support.h"

using namespace std::chrono_literals;
using ocpp::messages::CallFailure;
using ocpp::messages::CallResult;
using ocpp::messages::GenericMessageSender;
using peertest::NodePeer;
using namespace msgtest;

namespace {

// Default for a Stack. Tests about giving up pass 300 ms or 500 ms instead. In the AnsweredAgain
// case the first send gets no answer during its own wait, so that case lasts at least these 10 s.
constexpr auto CALL_TIMEOUT = 10000ms;

// Actions the validators are built with. Names are matched with their case: the tables call
// "heartbeat" too and expect it to fail as NotSent.
const std::vector<std::string> ACTIONS = {"Heartbeat", "BootNotification", "DataTransfer"};

/** Heartbeat response converter that refuses every payload */
class RefusingHeartbeatConfConverter : public Converter<HeartbeatConf, RefusingHeartbeatConfConverter> {
public:
    // Fills in an error as a converter may, but the ResponseConverterRefuses row expects both
    // strings to be empty after the call: the converter's own code and message are not handed to
    // the caller.
    bool fromJson(const rapidjson::Value&, HeartbeatConf&, std::string& code, std::string& message) override {
        code = "TypeConstraintViolation";
        message = "currentTime parameter is not a valid date-time object";
        return false;
    }
};

/** Heartbeat response converter that reads a member the schema does not have */
class ThrowingHeartbeatConfConverter : public Converter<HeartbeatConf, ThrowingHeartbeatConfConverter> {
public:
    // An answer without "interval" breaks a check inside RapidJSON's operator[]. The expected log
    // text, "Exception caught: false", shows that the check ends in an exception carrying the
    // failed expression, and that the sender catches it.
    bool fromJson(const rapidjson::Value& json, HeartbeatConf&, std::string&, std::string&) override {
        return json["interval"].GetInt() > 0;
    }
};

/** DataTransfer request converter that breaks a RapidJSON check */
class ThrowingDataTransferReqConverter : public Converter<DataTransferReq, ThrowingDataTransferReqConverter> {
public:
    // GetString() on a number fails RapidJSON's IsString() check, which is the text expected in
    // the log. It happens while the request is still being built, so the call has to end as
    // NotSent.
    bool toJson(const DataTransferReq&, rapidjson::Document&) override {
        const rapidjson::Value number(5);
        return number.GetString() != nullptr;
    }
};

/** Registries, link and sender of one test */
struct Stack {
    // The timeout is how long a call waits for its answer. It is fixed for the life of the Stack,
    // so a test picks it here and not per call.
    explicit Stack(std::chrono::milliseconds timeout = CALL_TIMEOUT)
        : converters(), validators(ACTIONS), link(), sender(link.rpc, converters, validators, timeout) {}

    // Waits for the connection only if the link started. The retry interval matters to the test
    // that loses its central system and expects the link to come back by itself; it passes 200 ms.
    bool connect(const NodePeer& csms, std::chrono::milliseconds retry = 0ms) {
        return link.start(csms, retry) && link.waitConnected();
    }

    // The action is a parameter although the types are fixed, so that a test can pair the
    // Heartbeat types with a name that has no converter. Without a fifo an unanswered call ends as
    // Failed, not as Delayed.
    CallResult heartbeat(HeartbeatConf& conf, std::string& code, std::string& message,
                         ocpp::messages::IRequestFifo* fifo = nullptr, unsigned int connector = 0,
                         const std::string& action = "Heartbeat", CallFailure* failure = nullptr) {
        return sender.call<HeartbeatReq, HeartbeatConf>(action, HeartbeatReq(), conf, code, message, fifo,
                                                        connector, failure);
    }

    // The message id steers the central system's reply: "unknown" gets a NotSupported error, and
    // "delay" an answer held back by the number of milliseconds given in data.
    CallResult dataTransfer(const std::string& message_id, const std::string& data, DataTransferConf& conf,
                            std::string& code, std::string& message,
                            ocpp::messages::IRequestFifo* fifo = nullptr, unsigned int connector = 0,
                            CallFailure* failure = nullptr) {
        DataTransferReq request;
        request.vendorId.assign("KESL");
        request.messageId.setValue().assign(message_id);
        // Empty data leaves the optional member unset, so it is missing from the JSON altogether.
        // The queue test relies on this when it compares the whole stored payload.
        if (!data.empty()) {
            request.data = data;
        }
        return sender.call<DataTransferReq, DataTransferConf>("DataTransfer", request, conf, code, message,
                                                              fifo, connector, failure);
    }

    TestConverters converters;
    TestValidators validators;
    Link link;
    // Has to stay the last member: it is built from the three above, and members are initialised
    // in the order of their declaration. It is also destroyed first, while the link and the
    // registries still exist.
    GenericMessageSender sender;
};

/** Messages of the central system's "call" events, in order, as "method" or "method:messageId" */
std::vector<std::string> receivedCalls(NodePeer& csms, int count) {
    std::vector<std::string> calls;
    for (int i = 0; i < count; i++) {
        // A call that does not come ends the loop, so the list is shorter than asked for and the
        // caller's comparison fails with the calls that did arrive.
        auto event = csms.waitFor("call");
        if (!event) {
            break;
        }
        std::string call = peertest::text(*event, "method");
        if (event->HasMember("messageId")) {
            call += ":" + peertest::text(*event, "messageId");
        }
        calls.push_back(call);
    }
    return calls;
}

}  // namespace

// Typed calls while connected

enum class Fault {
    // What a test replaces in the registries before the call. Request faults strike before
    // anything is sent, response faults once the answer is in, which is why the tables expect
    // NotSent for the former and InvalidAnswer for the latter.
    None,
    NoResponseSchema,
    ResponseSchemaOfAnotherAction,
    ResponseConverterRefuses,
    ResponseConverterThrows,
    RequestConverterThrows
};

// One call and all that must be seen of it: the result, the reason, the two error strings, the log
// and whether anything went out on the link.
struct SendCase {
    const char* name;
    // Also selects the types of the call: DataTransfer and BootNotification have their own branch,
    // and other names, "heartbeat" included, go through the Heartbeat types.
    const char* action;
    // Used by DataTransfer rows alone.
    const char* message_id;
    Fault fault;
    CallResult result;
    /** The strings are preset to "previous" */
    const char* error_code;
    const char* error_message;
    /** Expected in the log; empty: no line about the action */
    const char* log;
    // Whether the link's count of sent messages rises during the call.
    bool sent;
    // None goes with Error as well as with Ok: a CALLERROR is an answer too, so the call itself
    // did not fail.
    CallFailure failure;
};

class SenderCallTest : public ::testing::TestWithParam<SendCase> {};

// Installs the fault, connects, makes one call with stdout captured and compares everything with
// the row. No queue is passed, so no row can end as Delayed.
TEST_P(SenderCallTest, ResultOfTheCall) {
    const SendCase& param = GetParam();
    NodePeer csms;
    ASSERT_TRUE(csms.start("csms.js"));
    Stack stack;
    switch (param.fault) {
        case Fault::NoResponseSchema:
            stack.validators.load(param.action, false, "");
            break;
        case Fault::ResponseSchemaOfAnotherAction:
            // A Heartbeat answer lacks members that the BootNotification response schema requires,
            // so a correct answer from the central system fails validation here.
            stack.validators.load(param.action, false, "BootNotificationResponse.json");
            break;
        case Fault::ResponseConverterRefuses:
            stack.converters.addResponseConverter<HeartbeatConf>("Heartbeat",
                                                                 new RefusingHeartbeatConfConverter());
            break;
        case Fault::ResponseConverterThrows:
            stack.converters.addResponseConverter<HeartbeatConf>("Heartbeat",
                                                                 new ThrowingHeartbeatConfConverter());
            break;
        case Fault::RequestConverterThrows:
            stack.converters.addRequestConverter<DataTransferReq>("DataTransfer",
                                                                  new ThrowingDataTransferReqConverter());
            break;
        default:
            break;
    }
    ASSERT_TRUE(stack.connect(csms));
    // Taken after the connection is up, so that the comparison at the end sees the traffic of this
    // one call.
    const std::size_t sent_before = stack.link.sentCount();

    // Tells "left alone" from "cleared". A call that was never sent must keep "previous"; one that
    // was answered, even with an unusable payload, must have overwritten both strings.
    std::string code = "previous";
    std::string message = "previous";
    CallResult result;
    // No row expects Queued, so a call that forgets to set the reason is noticed.
    CallFailure failure = CallFailure::Queued;
    // GoogleTest allows one capture of stdout at a time, and it lasts until GetCapturedStdout().
    // Keep ASSERT macros out of this stretch: their early return would leave the capture open for
    // the next test.
    testing::internal::CaptureStdout();
    if (std::string(param.action) == "DataTransfer") {
        DataTransferConf conf;
        conf.status = "untouched";
        result = stack.dataTransfer(param.message_id, "", conf, code, message, nullptr, 0, &failure);
        // The response object is written on success alone; an error or a failure must leave the
        // caller's value as it was.
        if (result != CallResult::Ok) {
            EXPECT_EQ(conf.status, "untouched");
        }
    } else if (std::string(param.action) == "BootNotification") {
        BootNotificationReq request;
        BootNotificationConf conf;
        request.chargePointVendor.assign("KESL");
        request.chargePointModel.assign("EVSE");
        result = stack.sender.call<BootNotificationReq, BootNotificationConf>(
            "BootNotification", request, conf, code, message, nullptr, 0, &failure);
        if (result == CallResult::Ok) {
            EXPECT_EQ(conf.status, "Accepted");
            EXPECT_EQ(conf.interval, 300);
        }
    } else {
        HeartbeatConf conf;
        result = stack.heartbeat(conf, code, message, nullptr, 0, param.action, &failure);
        if (result == CallResult::Ok) {
            EXPECT_GT(conf.currentTime, DateTime(1700000000));
        }
    }
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, param.result);
    EXPECT_EQ(failure, param.failure);
    EXPECT_EQ(code, param.error_code);
    EXPECT_EQ(message, param.error_message);
    // Log lines carry the action in brackets with the text directly behind it, so a row's log
    // starts with its own blank: "[Heartbeat]" + " - Exception caught: false".
    const std::string tag = std::string("[") + param.action + "]";
    if (std::string(param.log).empty()) {
        EXPECT_EQ(log.find(tag), std::string::npos) << log;
    } else {
        EXPECT_NE(log.find(tag + param.log), std::string::npos) << log;
    }
    EXPECT_EQ(stack.link.sentCount() > sent_before, param.sent);
}

// The rows follow the stages of a call. Failing before the send gives NotSent with both strings
// kept, failing on the answer gives InvalidAnswer with both strings empty, and a CALLERROR gives
// Error with the strings taken from the central system.
INSTANTIATE_TEST_SUITE_P(
    Table, SenderCallTest,
    ::testing::Values(
        SendCase{"HeartbeatOk", "Heartbeat", "", Fault::None, CallResult::Ok, "", "", "", true,
                 CallFailure::None},
        SendCase{"BootNotificationOk", "BootNotification", "", Fault::None, CallResult::Ok, "", "", "", true,
                 CallFailure::None},
        SendCase{"CallError", "DataTransfer", "unknown", Fault::None, CallResult::Error, "NotSupported",
                 "unknown messageId", "", true, CallFailure::None},
        SendCase{"ActionInOtherCase", "heartbeat", "", Fault::None, CallResult::Failed, "previous",
                 "previous", "", false, CallFailure::NotSent},
        SendCase{"NoResponseSchema", "Heartbeat", "", Fault::NoResponseSchema, CallResult::Failed, "", "", "",
                 true, CallFailure::InvalidAnswer},
        SendCase{"ResponseFailsItsSchema", "Heartbeat", "", Fault::ResponseSchemaOfAnotherAction,
                 CallResult::Failed, "", "",
                 " - Invalid response : Object is missing the following members required by the schema",
                 true, CallFailure::InvalidAnswer},
        SendCase{"ResponseConverterRefuses", "Heartbeat", "", Fault::ResponseConverterRefuses,
                 CallResult::Failed, "", "", "", true, CallFailure::InvalidAnswer},
        SendCase{"ResponseConverterThrows", "Heartbeat", "", Fault::ResponseConverterThrows,
                 CallResult::Failed, "", "", " - Exception caught: false", true,
                 CallFailure::InvalidAnswer},
        SendCase{"RequestConverterThrows", "DataTransfer", "any", Fault::RequestConverterThrows,
                 CallResult::Failed, "previous", "previous", " - Exception caught: IsString()", false,
                 CallFailure::NotSent}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return info.param.name; });

// The request queue

TEST(SenderQueueTest, WaitingRequestsAreNeverOvertaken) {
    // The link is up throughout, so the waiting entry is the one reason for the call to be held
    // back. Sending it directly would overtake the older request.
    NodePeer csms;
    ASSERT_TRUE(csms.start("csms.js"));
    Stack stack;
    ASSERT_TRUE(stack.connect(csms));
    TestFifo fifo;
    // Just has to occupy the queue. This test replays nothing, so it does not matter that
    // StartTransaction is missing from ACTIONS.
    fifo.push(1, "StartTransaction", parse(R"({"connectorId":1})"));
    const std::size_t sent_before = stack.link.sentCount();

    DataTransferConf conf;
    std::string code;
    std::string message;
    CallFailure failure = CallFailure::None;
    EXPECT_EQ(stack.dataTransfer("queued", "", conf, code, message, &fifo, 2, &failure), CallResult::Delayed);
    // Queued means no send was tried. A call that was tried in vain and then stored reports
    // NoAnswer instead, although both return Delayed.
    EXPECT_EQ(failure, CallFailure::Queued);
    EXPECT_EQ(stack.link.sentCount(), sent_before);
    const auto entries = fifo.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].connector_id, 2u);
    EXPECT_EQ(entries[1].action, "DataTransfer");
    // The stored payload is the converted request as JSON text, without the "data" member that was
    // left unset.
    EXPECT_EQ(entries[1].payload, R"({"vendorId":"KESL","messageId":"queued"})");

    // An empty queue does not hold a call back
    TestFifo empty;
    HeartbeatConf heartbeat;
    EXPECT_EQ(stack.heartbeat(heartbeat, code, message, &empty, 0), CallResult::Ok);
    EXPECT_TRUE(empty.empty());
    // The first call the central system sees is the Heartbeat, which confirms from its side that
    // the DataTransfer above stayed in the queue.
    EXPECT_EQ(receivedCalls(csms, 1), std::vector<std::string>{"Heartbeat"});
}

struct UnansweredCase {
    const char* name;
    /** Central system answers after this delay; 0: no link at all */
    int delay_ms;
    // The one difference between the rows of a pair: with a queue the request is kept for later
    // and the call returns Delayed, without one it is lost to the sender and the call returns
    // Failed.
    bool with_fifo;
    CallResult result;
};

class SenderUnansweredTest : public ::testing::TestWithParam<UnansweredCase> {};

// Covers two ways to get no answer, no connection and a timeout. Both must give the same outcome,
// so the request is stored even if it may already have reached the central system.
TEST_P(SenderUnansweredTest, QueuedOnlyWithAQueue) {
    const UnansweredCase& param = GetParam();
    NodePeer csms;
    Stack stack(300ms);
    if (param.delay_ms > 0) {
        ASSERT_TRUE(csms.start("csms.js"));
        ASSERT_TRUE(stack.connect(csms));
    }

    TestFifo fifo;
    DataTransferConf conf;
    std::string code = "previous";
    std::string message = "previous";
    CallFailure failure = CallFailure::None;
    // The delay travels as the data of the request. For 20000 the central system answers after 20
    // s, long after the 300 ms of this Stack have run out.
    const CallResult result =
        stack.dataTransfer(param.delay_ms > 0 ? "delay" : "offline", std::to_string(param.delay_ms), conf,
                           code, message, param.with_fifo ? &fifo : nullptr, 3, &failure);
    EXPECT_EQ(result, param.result);
    // Expected with and without a queue: the reason tells why the call got no answer, the result
    // tells whether the request was kept.
    EXPECT_EQ(failure, CallFailure::NoAnswer);
    EXPECT_EQ(code, "previous");
    EXPECT_EQ(message, "previous");
    const auto entries = fifo.entries();
    if (param.with_fifo) {
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].connector_id, 3u);
        EXPECT_EQ(entries[0].action, "DataTransfer");
        // Looks for one member and not the whole text, since the payload also holds the message id
        // and the delay, which differ between rows.
        EXPECT_NE(entries[0].payload.find(R"("vendorId":"KESL")"), std::string::npos);
    } else {
        EXPECT_TRUE(entries.empty());
    }
}

// A time-out of 300 ms against an answer after 20 s
INSTANTIATE_TEST_SUITE_P(
    Table, SenderUnansweredTest,
    ::testing::Values(UnansweredCase{"NotConnectedWithQueue", 0, true, CallResult::Delayed},
                      UnansweredCase{"NotConnectedWithoutQueue", 0, false, CallResult::Failed},
                      UnansweredCase{"TimedOutWithQueue", 20000, true, CallResult::Delayed},
                      UnansweredCase{"TimedOutWithoutQueue", 20000, false, CallResult::Failed}),
    [](const ::testing::TestParamInfo<UnansweredCase>& info) { return info.param.name; });

// Replay of queued requests

struct ReplayCase {
    const char* name;
    bool connected;
    const char* action;
    // JSON text in the form a queue stores it. The replay takes it as it stands, without a typed
    // request.
    const char* payload;
    Fault fault;
    CallResult result;
    const char* log;
    CallFailure failure;
};

class SenderReplayTest : public ::testing::TestWithParam<ReplayCase> {};

// Replays go through the overload that takes a ready payload. It has no queue parameter, so an
// unanswered replay returns Failed and the caller decides what becomes of the entry.
TEST_P(SenderReplayTest, ResultOfTheReplay) {
    const ReplayCase& param = GetParam();
    NodePeer csms;
    Stack stack;
    if (param.fault == Fault::ResponseSchemaOfAnotherAction) {
        stack.validators.load(param.action, false, "BootNotificationResponse.json");
    }
    if (param.connected) {
        ASSERT_TRUE(csms.start("csms.js"));
        ASSERT_TRUE(stack.connect(csms));
    }

    const rapidjson::Document payload = parse(param.payload);
    CallResult result;
    // A value that no row expects, so that the call has to set it.
    CallFailure failure = CallFailure::Queued;
    testing::internal::CaptureStdout();
    // The comparison is exact: the "heartbeat" row takes the DataTransfer branch, which makes no
    // difference as it must fail before the send.
    if (std::string(param.action) == "Heartbeat") {
        HeartbeatConf conf;
        result = stack.sender.call<HeartbeatConf>(param.action, payload, conf, &failure);
    } else {
        DataTransferConf conf;
        result = stack.sender.call<DataTransferConf>(param.action, payload, conf, &failure);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, param.result);
    EXPECT_EQ(failure, param.failure);
    if (std::string(param.log).empty()) {
        EXPECT_EQ(log.find(std::string("[") + param.action + "]"), std::string::npos) << log;
    } else {
        EXPECT_NE(log.find(std::string("[") + param.action + "]" + param.log), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SenderReplayTest,
    ::testing::Values(
        ReplayCase{"Ok", true, "Heartbeat", "{}", Fault::None, CallResult::Ok, "", CallFailure::None},
        ReplayCase{"CallError", true, "DataTransfer", R"({"vendorId":"KESL","messageId":"x"})", Fault::None,
                   CallResult::Error, "", CallFailure::None},
        ReplayCase{"NotConnected", false, "Heartbeat", "{}", Fault::None, CallResult::Failed, "",
                   CallFailure::NoAnswer},
        ReplayCase{"ResponseFailsItsSchema", true, "Heartbeat", "{}", Fault::ResponseSchemaOfAnotherAction,
                   CallResult::Failed, " - Invalid response : ", CallFailure::InvalidAnswer},
        ReplayCase{"NoConverter", true, "heartbeat", "{}", Fault::None, CallResult::Failed, "",
                   CallFailure::NotSent}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return info.param.name; });

// The whole path of a queue: lose the connection, store three requests, reconnect and replay them.
// Two connectors and two actions are mixed to show that the order is that of the calls.
TEST(SenderReplayOrderTest, QueuedWhileOfflineAndReplayedInOrderAfterTheReconnect) {
    auto csms = std::make_unique<NodePeer>();
    ASSERT_TRUE(csms->start("csms.js"));
    // The link keeps retrying the address it was started with, so the second central system has to
    // listen on the same port.
    const int port = csms->port();
    Stack stack;
    ASSERT_TRUE(stack.connect(*csms, 200ms));

    csms->stop();
    // Without this wait the first call could still find the old connection up and would not be
    // refused at once.
    ASSERT_TRUE(stack.link.recorder.wait([](const peertest::RpcEvents& e) { return e.disconnected >= 1; }));

    // The first is refused by the link, the others wait behind it
    TestFifo fifo;
    DataTransferConf data_conf;
    HeartbeatConf heartbeat_conf;
    std::string code;
    std::string message;
    EXPECT_EQ(stack.dataTransfer("order-1", "", data_conf, code, message, &fifo, 1), CallResult::Delayed);
    EXPECT_EQ(stack.heartbeat(heartbeat_conf, code, message, &fifo, 0), CallResult::Delayed);
    EXPECT_EQ(stack.dataTransfer("order-2", "", data_conf, code, message, &fifo, 2), CallResult::Delayed);
    ASSERT_EQ(fifo.size(), 3u);

    csms = std::make_unique<NodePeer>();
    ASSERT_TRUE(csms->start("csms.js", {std::to_string(port)}));
    // Waits for the second connection; the first one has already been counted.
    ASSERT_TRUE(stack.link.waitConnected(2));

    // Oldest first; each answered request leaves the queue
    std::vector<CallResult> results;
    unsigned int connector = 0;
    std::string action;
    rapidjson::Document payload;
    // front() fills in the oldest entry without removing it and returns false once the queue is
    // empty.
    while (fifo.front(connector, action, payload)) {
        const CallResult result = (action == "Heartbeat")
                                      ? stack.sender.call<HeartbeatConf>(action, payload, heartbeat_conf)
                                      : stack.sender.call<DataTransferConf>(action, payload, data_conf);
        results.push_back(result);
        // Error is an answer, so the entry is done with and leaves the queue. Failed keeps it at
        // the front and stops the loop, as going on would let later requests overtake it.
        if (result == CallResult::Failed) {
            break;
        }
        fifo.pop();
    }
    // The central system refuses the message ids order-1 and order-2 with a CALLERROR and accepts
    // the Heartbeat, hence Error, Ok, Error, with the queue emptied all the same.
    EXPECT_EQ(results, (std::vector<CallResult>{CallResult::Error, CallResult::Ok, CallResult::Error}));
    EXPECT_TRUE(fifo.empty());
    EXPECT_EQ(receivedCalls(*csms, 3),
              (std::vector<std::string>{"DataTransfer:order-1", "Heartbeat", "DataTransfer:order-2"}));
}

// A request sent again until answered: the first answer to any of its sends is its answer, also
// one that comes after the last send gave up (answers numbered 300, 301, ... in the order they go
// out); every later answer goes to the surplus handler, also once the request is given up.
struct AttemptsCase {
    const char* name;
    /** When the central system answers: members of its reply command */
    const char* answers;
    /** Call timeout of each send */
    std::chrono::milliseconds timeout;
    /** Sends before the answers are awaited */
    int sends;
    /** Given up after them */
    bool abandon;
    /** Result of each send */
    std::vector<CallResult> results;
    /** The answer a call took (its interval), 0: none */
    int taken;
    /** "first>surplus" of each surplus answer */
    std::vector<std::string> surplus;
};

class SenderAttemptsTest : public ::testing::TestWithParam<AttemptsCase> {};

TEST_P(SenderAttemptsTest, TheFirstAnswerIsTakenAndEveryLaterOneIsSurplus) {
    const AttemptsCase& param = GetParam();
    // Outlive the sender: its late answers reach them
    std::atomic<bool> late{false};
    std::mutex mutex;
    std::vector<std::string> surplus;
    // A given-up request has no first answer, and its surplus handler gets a payload without an
    // interval. That reads as "none", as in "none>300".
    auto interval = [](const rapidjson::Value& payload) {
        return (payload.IsObject() && payload.HasMember("interval")) ? std::to_string(payload["interval"].GetInt())
                                                                     : std::string("none");
    };
    NodePeer csms;
    // The environment setting makes the peer report its answers as "answer" events, which are
    // counted near the end of the test.
    ASSERT_TRUE(csms.start("cs16.js", {}, {"CS16_LOG_ANSWERS=1"}));
    csms.command(R"({"cmd":"reply","method":"BootNotification","result":{"status":"Accepted","interval":300,)"
                 R"("currentTime":"2026-01-02T03:04:05Z"},"seq":"interval",)" +
                 std::string(param.answers) + "}");
    // The reply rule must be in force before the first send, or that call could be answered in the
    // default way.
    ASSERT_TRUE(csms.waitFor("replySet"));
    Stack stack(param.timeout);
    ASSERT_TRUE(stack.connect(csms));
    // Ties the sends together: the same object goes into each call, so an answer to an earlier
    // send can still be matched to the request. It is declared after the mutex and the list, which
    // its handlers use.
    ocpp::messages::CallAttempts attempts;
    attempts.onLateAnswer([&] { late = true; });
    attempts.onSurplusAnswer([&](const rapidjson::Value& first, const rapidjson::Value& answer) {
        std::lock_guard<std::mutex> lock(mutex);
        surplus.push_back(interval(first) + ">" + interval(answer));
    });

    BootNotificationReq request;
    request.chargePointVendor.assign("KESL");
    request.chargePointModel.assign("M1");
    BootNotificationConf conf;
    std::string code;
    std::string message;
    auto send = [&] {
        return stack.sender.call<BootNotificationReq, BootNotificationConf>("BootNotification", request, conf, code,
                                                                            message, attempts);
    };
    std::vector<CallResult> results;
    for (int i = 0; i < param.sends; i++) {
        results.push_back(send());
    }
    EXPECT_EQ(results, param.results);
    if (param.abandon) {
        // True, since no answer had come. From here on an answer goes to the surplus handler and
        // is no longer taken.
        EXPECT_TRUE(attempts.abandon());
        EXPECT_FALSE(attempts.awaiting());
    } else if (results.back() != CallResult::Ok) {
        // Answered after the last send gave up: the next call takes it without a send
        EXPECT_TRUE(attempts.awaiting());
        ASSERT_TRUE(peertest::waitUntil([&] { return late.load(); }));
        EXPECT_TRUE(attempts.lateAnswer());
        // Came late, not taken yet: no longer awaited, still to take, also by a caller that
        // was giving the request up as it came
        EXPECT_FALSE(attempts.awaiting());
        EXPECT_TRUE(attempts.answerToTake());
        // Refused, because an answer has already come. The caller has to take it, and the failed
        // attempt to give up must not drop it.
        EXPECT_FALSE(attempts.abandon());
        EXPECT_TRUE(attempts.answerToTake());
        EXPECT_EQ(send(), CallResult::Ok);
    }
    EXPECT_EQ(conf.interval, param.taken);
    // In the late cases send() ran once more than this. For example, one send gives up at 500 ms,
    // its answer comes at 800 ms, and the next call returns Ok with interval 300 while the count
    // stays at 1.
    EXPECT_EQ(attempts.sends(), static_cast<unsigned int>(param.sends));
    // Waits for at least the expected number; the exact comparison follows after the peer's
    // answers are out, so that one surplus too many is noticed as well.
    ASSERT_TRUE(peertest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return surplus.size() >= param.surplus.size();
    }));
    // Every answer has gone out: nothing more comes
    ASSERT_TRUE(peertest::waitUntil([&] { return csms.count("answer") >= param.sends; }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(surplus, param.surplus);
    EXPECT_FALSE(attempts.awaiting());
    EXPECT_FALSE(attempts.lateAnswer());
    EXPECT_FALSE(attempts.answerToTake());
    // The central system's own count confirms that taking a late answer put no further request on
    // the wire.
    EXPECT_EQ(csms.count("call"), param.sends);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SenderAttemptsTest,
    ::testing::Values(
        // Answered 800 ms after the send, which gave up after 500 ms
        AttemptsCase{"AnsweredAfterTheLastSend", R"("delayMs":800)", 500ms, 1, false, {CallResult::Failed}, 300,
                     {}},
        // The first send gets no answer; its answer comes once the second send is out, during that
        // send's wait, and the second's answer after it is surplus
        AttemptsCase{"AnsweredAgain", R"("afterCalls":2)", CALL_TIMEOUT, 2, false,
                     {CallResult::Failed, CallResult::Ok}, 300, {"300>301"}},
        AttemptsCase{"AnsweredAfterItWasGivenUp", R"("delayMs":800)", 500ms, 1, true, {CallResult::Failed}, 0,
                     {"none>300"}},
        // The one send answered twice with its message id: the second answer is surplus
        AttemptsCase{"AnsweredTwice", R"("twice":true)", CALL_TIMEOUT, 1, false, {CallResult::Ok}, 300, {"300>301"}},
        // Answered twice after it gave up: the first is taken late, the second is surplus
        AttemptsCase{"AnsweredTwiceAfterTheLastSend", R"("delayMs":800,"twice":true)", 500ms, 1, false,
                     {CallResult::Failed}, 300, {"300>301"}}),
    [](const ::testing::TestParamInfo<AttemptsCase>& info) { return info.param.name; });

// A late answer taken for a held request holds the central system's requests received after it
// until the caller let go of it: they are read after the caller acted on the answer
TEST(SenderAttemptsHoldTest, ARequestAfterAHeldLateAnswerWaitsForItsRelease) {
    std::atomic<bool> late{false};
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    csms.command(R"({"cmd":"reply","method":"BootNotification","result":{"status":"Accepted","interval":300,)"
                 R"("currentTime":"2026-01-02T03:04:05Z"},"delayMs":800})");
    ASSERT_TRUE(csms.waitFor("replySet"));
    // Shorter than the 800 ms delay of the reply, so that the answer is bound to come late.
    Stack stack(500ms);
    ASSERT_TRUE(stack.connect(csms));
    ocpp::messages::CallAttempts attempts;
    // Has to be set before the answer comes: it makes the late answer hold back what is received
    // behind it.
    attempts.holdResult(true);
    attempts.onLateAnswer([&] { late = true; });
    BootNotificationReq request;
    request.chargePointVendor.assign("KESL");
    request.chargePointModel.assign("M1");
    BootNotificationConf conf;
    std::string code;
    std::string message;
    auto send = [&] {
        return stack.sender.call<BootNotificationReq, BootNotificationConf>("BootNotification", request, conf, code,
                                                                            message, attempts);
    };
    EXPECT_EQ(send(), CallResult::Failed);
    ASSERT_TRUE(peertest::waitUntil([&] { return late.load(); }));
    csms.command(R"({"cmd":"sendRaw","data":"[2,\"after\",\"Reset\",{\"type\":\"Soft\"}]"})");
    // Waits until the Reset has reached the link. Without this the check below would pass merely
    // because the message was still on its way.
    ASSERT_TRUE(stack.link.recorder.wait([](const peertest::RpcEvents& e) {
        return std::any_of(e.received.begin(), e.received.end(),
                           [](const std::string& m) { return m.find("\"after\"") != std::string::npos; });
    }));
    auto read = [](const peertest::RpcEvents& e) { return !e.calls.empty(); };
    // The Reset has been received but must not be handed on yet. An absence can only be watched
    // for a while, here 300 ms.
    EXPECT_FALSE(stack.link.recorder.wait(read, 300ms));
    // The caller takes the answer and acts on it, then lets go
    EXPECT_EQ(send(), CallResult::Ok);
    EXPECT_EQ(conf.interval, 300);
    // Taking the answer does not end the hold; the caller may still be acting on it.
    EXPECT_FALSE(stack.link.recorder.wait(read, 300ms));
    // Ends the hold. A caller that asks for held results has to make this call once it is done, as
    // the requests behind the answer wait for it.
    stack.sender.releaseResult();
    EXPECT_TRUE(stack.link.recorder.wait(
        [](const peertest::RpcEvents& e) { return e.calls == std::vector<std::string>{"Reset"}; }));
}
