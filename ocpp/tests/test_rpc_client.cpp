// OCPP-J RPC client over the libwebsockets client, against real peers on 127.0.0.1: ocpp-rpc in
// strict mode as central system, and a raw npm ws server sending exact frames.
#include "node_peer.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_pool.h"
#include "transport_test_listeners.h"
#include "websockets/lib_websocket_client.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;
using ocpp::rpc::RpcClient;
using ocpp::websockets::IWebsocketClient;
using ocpp::websockets::LibWebsocketClient;
using peertest::NodePeer;
using peertest::RpcEvents;
using peertest::RpcRecorder;
using peertest::text;

namespace {

// Default for every call that is meant to be answered. Tests of the time-out itself pass 300 ms
// instead, and tests of an early end pass 60 s.
constexpr auto CALL_TIMEOUT = 10000ms;

// Parse errors are not reported: rapidjson then leaves the document null, so callers check the
// type (IsArray(), IsObject()) before they index into it.
rapidjson::Document parse(const std::string& json)
{
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    return doc;
}

// Writes without spaces between tokens, so {"k": 1} comes out as {"k":1}. Expected texts in the
// tests have to be compact too.
std::string jsonText(const rapidjson::Value& value)
{
    rapidjson::StringBuffer                    buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

/** A JSON string holding the text */
std::string quoted(const std::string& value)
{
    // This constructor only refers to the characters and copies nothing, which is fine as value
    // outlives v. The writer does the escaping: [3, "7", {}] becomes "[3, \"7\", {}]".
    rapidjson::Value v(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    return jsonText(v);
}

/** Result of one call */
struct CallOutcome
{
    // What RpcClient::call() returned. It is true for a CALLERROR as well, so a refused call has
    // ok set and error_code filled; false means that no answer was taken.
    bool                ok = false;
    rapidjson::Document frame;
    // A rapidjson value owns no allocator, so keep it together with the frame it was filled with
    // and do not let it outlive that.
    rapidjson::Value    payload;
    std::string         error_code;
    std::string         error_description;
};

/** RPC client on a libwebsockets client, with a recorder as listeners and spy */
class Link
{
  public:
    // Registers everything before start(), which is refused while either listener is missing. A
    // test that sets recorder.handler or a late-result listener does so between this constructor
    // and start(), before any client thread can use them.
    explicit Link(const std::string& protocol) : recorder(), websocket(), rpc(websocket, protocol)
    {
        rpc.registerListener(recorder);
        rpc.registerClientListener(recorder);
        rpc.registerSpy(recorder);
    }

    // Success only means that the client was started. The connection comes up afterwards, so
    // callers go on with waitConnected() before they call.
    bool start(const NodePeer& peer, std::chrono::milliseconds retry = 0ms)
    {
        return rpc.start("ws://127.0.0.1:" + std::to_string(peer.port()) + "/ocpp/CP001", IWebsocketClient::Credentials(),
                         5000ms, retry, 0ms);
    }

    // The count is a running total over the recorder's life, not a state. A connection made before
    // the wait began still counts, and a later loss does not lower it.
    bool waitConnected(int count = 1)
    {
        return recorder.wait([count](const RpcEvents& e) { return e.connected >= count; });
    }

    // Blocks the calling thread until there is an answer, the time-out passes or the link ends.
    // Tests that must act in the meantime run it on another thread, as startCall() does.
    CallOutcome call(const std::string& action, const std::string& payload, std::chrono::milliseconds timeout = CALL_TIMEOUT)
    {
        CallOutcome outcome;
        outcome.ok = rpc.call(action, parse(payload), outcome.frame, outcome.payload, outcome.error_code,
                              outcome.error_description, timeout);
        return outcome;
    }

    // Destroyed last: the client's threads call it until the client is gone
    RpcRecorder        recorder;
    // The RPC client is built on this object and keeps using it, so it has to stay declared
    // between recorder and rpc: members are destroyed in reverse order, rpc first.
    LibWebsocketClient websocket;
    RpcClient          rpc;
};

/** Unique id of a CALL frame text */
std::string callId(const std::string& frame)
{
    // Works for CALL, CALLRESULT and CALLERROR alike, as the id is the second element in all
    // three. Anything else gives an empty string, on which std::stol would throw, so a bad frame
    // still fails a test that compares numbers.
    rapidjson::Document doc = parse(frame);
    return (doc.IsArray() && (doc.Size() > 1u) && doc[1].IsString()) ? doc[1].GetString() : "";
}

} // namespace

// Calls to the central system

struct CallCase
{
    // Becomes the last part of the googletest name, so it must be unique within the table and hold
    // only letters, digits and underscores.
    const char* name;
    const char* protocol;
    const char* action;
    const char* payload;
    /** Empty: a CALLRESULT holding result_member */
    const char* error_code;
    // Read only when error_code is empty; the error cases leave it empty.
    const char* result_member;
};

class CentralSystemCallTest : public ::testing::TestWithParam<CallCase>
{
};

// Runs a whole round trip per case: the client sends the CALL, the central system validates and
// answers it, and the outcome is checked together with the frame the spy saw leaving.
TEST_P(CentralSystemCallTest, ResultOrErrorComesBack)
{
    const CallCase& param = GetParam();
    NodePeer        csms;
    ASSERT_TRUE(csms.start("csms.js"));
    Link link(param.protocol);
    ASSERT_TRUE(link.start(csms));
    ASSERT_TRUE(link.waitConnected());

    CallOutcome outcome = link.call(param.action, param.payload);
    // Holds for the error cases too: a CALLERROR is an answer, and only the code tells it from a
    // result.
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.error_code, param.error_code);
    if (std::string(param.error_code).empty())
    {
        ASSERT_TRUE(outcome.payload.IsObject());
        EXPECT_TRUE(outcome.payload.HasMember(param.result_member)) << jsonText(outcome.payload);
        EXPECT_TRUE(outcome.frame.IsArray());
    }
    else
    {
        EXPECT_FALSE(outcome.error_description.empty());
    }
    const RpcEvents events = link.recorder.snapshot();
    ASSERT_FALSE(events.sent.empty());
    // rfind() with position 0 can only match at the start, so this is a prefix test. Together with
    // the next check it fixes the spacing of the frame, as in [2, "17", "Heartbeat", {}], without
    // knowing the id.
    EXPECT_EQ(events.sent[0].rfind("[2, \"", 0), 0u) << events.sent[0];
    EXPECT_NE(events.sent[0].find(std::string("\", \"") + param.action + "\", {"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CentralSystemCallTest,
    ::testing::Values(
        CallCase{"Boot16", "ocpp1.6", "BootNotification", R"({"chargePointVendor":"V","chargePointModel":"M"})", "",
                 "interval"},
        CallCase{"Boot201", "ocpp2.0.1", "BootNotification",
                 R"({"reason":"PowerUp","chargingStation":{"model":"M","vendorName":"V"}})", "", "interval"},
        CallCase{"Heartbeat16", "ocpp1.6", "Heartbeat", "{}", "", "currentTime"},
        CallCase{"MissingMember16", "ocpp1.6", "BootNotification", R"({"chargePointVendor":"V"})",
                 "OccurrenceConstraintViolation", ""},
        CallCase{"MissingMember201", "ocpp2.0.1", "BootNotification", R"({"reason":"PowerUp"})",
                 "OccurenceConstraintViolation", ""},
        CallCase{"Refused16", "ocpp1.6", "DataTransfer", R"({"vendorId":"V","messageId":"unknown"})", "NotSupported",
                 ""}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return info.param.name; });

// A stale CALLRESULT must not be taken for the answer to the next call. The peer is made to reply
// long after the caller has given up, and the next call is made only then.
TEST(RpcClientTest, LateResultOfATimedOutCallIsDiscarded)
{
    NodePeer csms;
    ASSERT_TRUE(csms.start("csms.js"));
    Link link("ocpp1.6");
    ASSERT_TRUE(link.start(csms));
    ASSERT_TRUE(link.waitConnected());

    const auto  started = std::chrono::steady_clock::now();
    CallOutcome late    = link.call("DataTransfer", R"({"vendorId":"V","messageId":"delay","data":"5000"})", 300ms);
    EXPECT_FALSE(late.ok);
    // The call gives up after 300 ms and the reply is due at 5000 ms. A bound of 4000 ms leaves
    // room for a slow machine and still proves that the call did not wait for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4000ms);
    // Without this wait the Heartbeat could be answered before the late reply is sent, and the
    // test would no longer show that the late one is passed over.
    ASSERT_TRUE(csms.waitFor("delayedReply"));

    CallOutcome next = link.call("Heartbeat", "{}");
    ASSERT_TRUE(next.ok);
    EXPECT_TRUE(next.error_code.empty());
    EXPECT_TRUE(next.payload.HasMember("currentTime"));
    const RpcEvents events = link.recorder.snapshot();
    ASSERT_EQ(events.sent.size(), 2u);
    // Ids are decimal numbers counted up by one for each CALL sent. The timed-out call used up its
    // id: if it was 17, the Heartbeat has 18 and the late result for 17 cannot match it.
    EXPECT_EQ(std::stol(callId(events.sent[1])), std::stol(callId(events.sent[0])) + 1);
}

/** Records the late results handed over */
struct LateResults : public ocpp::rpc::IRpc::ILateResultListener
{
    // Called on the client's receive thread while the test thread polls get(), hence the lock. An
    // entry reads like "17 DataTransfer {}": there is no space between error code and payload, and
    // for a plain result the code is empty.
    bool rpcLateResult(const std::string& unique_id, const std::string& action, rapidjson::Document&, rapidjson::Value& payload,
                       const std::string& error_code, const std::string&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(unique_id + " " + action + " " + error_code + jsonText(payload));
        return false;
    }
    // Returns a copy made under the lock, so the caller can look through it while further results
    // come in.
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    std::mutex               mutex;
    std::vector<std::string> seen;
};

// A result that comes after its call gave up goes to the late-result listener once; a call sent
// again with the earlier id takes the earlier send's result as its own
TEST(RpcClientTest, ALateResultReachesTheLateListenerOrTheResendOfItsCall)
{
    NodePeer csms;
    ASSERT_TRUE(csms.start("csms.js"));
    // Outlives the link, whose receive thread calls it
    LateResults late;
    Link        link("ocpp1.6");
    // Registered before start(), so that no result can arrive while the listener is still unset.
    link.rpc.registerLateResultListener(&late);
    ASSERT_TRUE(link.start(csms));
    ASSERT_TRUE(link.waitConnected());

    const std::string        payload = R"({"vendorId":"V","messageId":"delay","data":"1500"})";
    ocpp::rpc::IRpc::Resend  first;
    CallOutcome              outcome;
    std::vector<std::string> gave_up;
    // Writes to a local vector without a lock. The check after the call relies on the callback
    // having run by the time call() returns.
    first.gave_up = [&](const std::string& id) { gave_up.push_back(id); };
    EXPECT_FALSE(link.rpc.call("DataTransfer", parse(payload), outcome.frame, outcome.payload, outcome.error_code,
                               outcome.error_description, 300ms, &first));
    // call() fills in the id it sent the frame with, even when it then fails. That id is what a
    // late result or a resend is matched by.
    ASSERT_FALSE(first.sent.empty());
    EXPECT_EQ(gave_up, std::vector<std::string>{first.sent});
    // The reply is due 1.5 s after the send, about 1.2 s after the call gave up at 300 ms, so it
    // has to be waited for.
    ASSERT_TRUE(peertest::waitUntil([&] { return !late.get().empty(); }));
    const std::vector<std::string> seen = late.get();
    ASSERT_EQ(seen.size(), 1u);
    // 14 is the length of " DataTransfer ": twelve letters and two spaces. Only id and action are
    // compared; the payload after them is left open.
    EXPECT_EQ(seen[0].substr(0, first.sent.size() + 14), first.sent + " DataTransfer ");

    // The second send waits 5 s; the first send's result at 1.5 s answers it
    ocpp::rpc::IRpc::Resend gave_up_one;
    CallOutcome             lost;
    // Gives up at 300 ms with its reply still due at 1.5 s. That leaves about 1.2 s to send the
    // call again before the reply arrives with nobody waiting for it. No gave_up callback is set
    // here, so an empty one has to be accepted.
    ASSERT_FALSE(link.rpc.call("DataTransfer", parse(payload), lost.frame, lost.payload, lost.error_code,
                               lost.error_description, 300ms, &gave_up_one));
    ocpp::rpc::IRpc::Resend again;
    // Lists the ids whose results this send also accepts. The resend still goes out under a new id
    // of its own, as checked below.
    again.earlier = {gave_up_one.sent};
    CallOutcome answered;
    ASSERT_TRUE(link.rpc.call("DataTransfer", parse(R"({"vendorId":"V","messageId":"delay","data":"5000"})"),
                              answered.frame, answered.payload, answered.error_code, answered.error_description, 10000ms,
                              &again));
    EXPECT_TRUE(answered.error_code.empty());
    EXPECT_NE(again.sent, gave_up_one.sent);
    // The first result was handed over once, the one taken by the resend never
    EXPECT_EQ(late.get().size(), 1u);
}

// libwebsockets hands over a message of this size in pieces, so the client has to join them before
// it parses the frame. A lost or doubled piece would break the JSON or change the length.
TEST(RpcClientTest, LargeResultArrivesWhole)
{
    NodePeer csms;
    ASSERT_TRUE(csms.start("csms.js"));
    Link link("ocpp1.6");
    ASSERT_TRUE(link.start(csms));
    ASSERT_TRUE(link.waitConnected());

    CallOutcome outcome = link.call("DataTransfer", R"({"vendorId":"V","messageId":"large","data":"400000"})");
    ASSERT_TRUE(outcome.ok);
    ASSERT_TRUE(outcome.payload.HasMember("data"));
    EXPECT_EQ(outcome.payload["data"].GetStringLength(), 400000u);
}

TEST(RpcClientTest, CallFailsAtOnceWhileTheLinkIsDown)
{
    NodePeer raw;
    ASSERT_TRUE(raw.start("raw_ws.js"));
    Link link("ocpp1.6");
    // The link was never started, so there is no connection. The call must fail without a frame
    // reaching the spy, which means that nothing is queued for a later connection either.
    CallOutcome before = link.call("Heartbeat", "{}");
    EXPECT_FALSE(before.ok);
    EXPECT_TRUE(link.recorder.snapshot().sent.empty());
}

// Calls from the central system

struct IncomingCase
{
    const char* name;
    const char* protocol;
    // Pasted unquoted into the command for the peer, so it must be valid JSON by itself.
    const char* params;
    /** "result", "refuse", "logic_error", "runtime_error" */
    const char* behaviour;
    /** Empty: a call result */
    const char* error_code;
};

class IncomingCallTest : public ::testing::TestWithParam<IncomingCase>
{
};

// The test tells the peer to send a Reset, the recorder's handler decides the outcome on the
// client side, and the peer reports what it got as a callResult or a callError event.
TEST_P(IncomingCallTest, AnswerReachesTheCentralSystem)
{
    const IncomingCase& param = GetParam();
    NodePeer            csms;
    ASSERT_TRUE(csms.start("csms.js"));
    Link              link(param.protocol);
    const std::string behaviour = param.behaviour;
    // Set before start(), as the client's threads read it once the link is up. It captures its own
    // copy of the behaviour because it runs on one of those threads.
    link.recorder.handler       = [behaviour](const std::string& action, const rapidjson::Value& payload,
                                        rapidjson::Document& response, std::string& error_code,
                                        std::string& error_description) {
        // The type of the exception chooses the code: std::logic_error is answered as a payload of
        // the wrong form, spelled FormationViolation in 1.6 and FormatViolation in 2.0.1, while
        // std::runtime_error becomes InternalError in the last case of the table.
        if (behaviour == "logic_error")
        {
            throw std::logic_error("IsString()");
        }
        if (behaviour == "runtime_error")
        {
            throw std::runtime_error("database locked");
        }
        if (behaviour == "refuse")
        {
            error_code        = "NotImplemented";
            error_description = "not here";
            return false;
        }
        // AddMember() needs an object, so the response has to arrive here as an empty object and
        // not as a null document.
        response.AddMember("status", "Accepted", response.GetAllocator());
        return true;
    };
    ASSERT_TRUE(link.start(csms));
    ASSERT_TRUE(link.waitConnected());
    // The client's own connected event says nothing about the peer, which may not have taken up
    // the connection yet. The command below needs a connected client on the peer's side.
    ASSERT_TRUE(csms.waitFor("connected"));

    csms.command(std::string(R"({"cmd":"call","method":"Reset","params":)") + param.params + "}");
    if (std::string(param.error_code).empty())
    {
        auto result = csms.waitFor("callResult");
        ASSERT_TRUE(result);
        EXPECT_EQ(text((*result)["result"], "status"), "Accepted");
    }
    else
    {
        auto error = csms.waitFor("callError");
        ASSERT_TRUE(error);
        EXPECT_EQ(text(*error, "code"), param.error_code);
    }
    const RpcEvents events = link.recorder.snapshot();
    // The handler is reached exactly once in every case, also when it refuses or throws: the
    // request is recorded and not tried again.
    ASSERT_EQ(events.calls.size(), 1u);
    EXPECT_EQ(events.calls[0], "Reset");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, IncomingCallTest,
    ::testing::Values(IncomingCase{"Result16", "ocpp1.6", R"({"type":"Soft"})", "result", ""},
                      IncomingCase{"Result201", "ocpp2.0.1", R"({"type":"Immediate"})", "result", ""},
                      IncomingCase{"Refused", "ocpp1.6", R"({"type":"Soft"})", "refuse", "NotImplemented"},
                      IncomingCase{"ConverterException16", "ocpp1.6", R"({"type":"Soft"})", "logic_error",
                                   "FormationViolation"},
                      IncomingCase{"ConverterException201", "ocpp2.0.1", R"({"type":"Immediate"})", "logic_error",
                                   "FormatViolation"},
                      IncomingCase{"OtherException", "ocpp1.6", R"({"type":"Soft"})", "runtime_error",
                                   "InternalError"}),
    [](const ::testing::TestParamInfo<IncomingCase>& info) { return info.param.name; });

// Exact frames with a raw websocket server

class RawFrameTest : public ::testing::Test
{
  protected:
    explicit RawFrameTest(const char* protocol = "ocpp1.6") : raw(), link(protocol) { }

    // The action name in a request selects how the handler behaves, so a test steers the client by
    // the frame it sends. Any action not listed is answered with its own payload, which is what
    // the tests use Echo for.
    void SetUp() override
    {
        ASSERT_TRUE(raw.start("raw_ws.js"));
        link.recorder.handler = [this](const std::string& action, const rapidjson::Value& payload,
                                       rapidjson::Document& response, std::string& error_code,
                                       std::string& error_description) {
            // False with no error code means that no answer is sent at all, unlike the refusals
            // below, which fill in a code.
            if (action == "Silent")
            {
                return false;
            }
            if (action == "Refuse")
            {
                error_code        = "NotImplemented";
                error_description = "x";
                return false;
            }
            if (action == "Missing")
            {
                // Given in this spelling on purpose: on a 2.0.1 link the client sends it as
                // OccurrenceConstraintViolation, so handlers need not know the protocol version.
                error_code        = "OccurenceConstraintViolation";
                error_description = "Missing member 'type'";
                return false;
            }
            if (action == "Throw")
            {
                throw std::logic_error("IsObject()");
            }
            if (action == "Hold")
            {
                // Keeps the receive thread until the test lets go (or ends)
                held.wait();
            }
            // The payload belongs to the request, so it is copied deeply with the response's own
            // allocator.
            response.CopyFrom(payload, response.GetAllocator());
            return true;
        };
        ASSERT_TRUE(link.start(raw));
        ASSERT_TRUE(link.waitConnected());
        // Waits for the server's side as well, as the tests start at once with commands that send
        // on this connection.
        ASSERT_TRUE(raw.waitFor("connected"));
    }

    /** Sends a frame from the server and returns the next frame the client answers */
    std::string exchange(const std::string& frame)
    {
        // The frame is text inside a JSON command and is escaped once more for that. This also
        // lets broken JSON, or an empty frame, reach the client exactly as written.
        raw.command("{\"cmd\":\"send\",\"data\":" + quoted(frame) + "}");
        // Takes the oldest message not yet read, so a test has to read every answer it causes
        // before it calls this again. Without an answer the returned text makes the comparison
        // fail with a readable message.
        auto message = raw.waitFor("message");
        return message ? text(*message, "data") : std::string("<no answer>");
    }

    /** Starts a call on another thread; returns the CALL frame the server received */
    std::string startCall(std::future<CallOutcome>& outcome, std::chrono::milliseconds timeout = CALL_TIMEOUT)
    {
        // std::launch::async is required, as a deferred call would not run before get(). Once the
        // frame is at the server, the call is known to be waiting. The future's destructor blocks
        // until the call ends, so a test that stops early may wait for the time-out.
        outcome      = std::async(std::launch::async, [this, timeout] { return link.call("Heartbeat", "{}", timeout); });
        auto message = raw.waitFor("message");
        return message ? text(*message, "data") : std::string();
    }

    // Declared before link, so the server is still there while the client is shut down.
    NodePeer raw;
    Link     link;
    // Runs before the members are destroyed. If a test failed before it opened the gate, the
    // handler would otherwise wait forever on the receive thread. Opening it a second time changes
    // nothing.
    void TearDown() override { held.open(); }

    /** Holds the "Hold" requests until opened (at the latest when the test ends) */
    struct Gate
    {
        std::mutex              mutex;
        std::condition_variable cond;
        // Never set back, so once the gate is open every later Hold request passes straight
        // through.
        bool                    opened = false;
        void                    wait()
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate covers both a spurious wake-up and an open() that came before the
            // wait.
            cond.wait(lock, [this] { return opened; });
        }
        void open()
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                opened = true;
            }
            cond.notify_all();
        }
    };
    Gate held;
};

class RawFrame201Test : public RawFrameTest
{
  protected:
    RawFrame201Test() : RawFrameTest("ocpp2.0.1") { }
};

// The same faults give other codes under 1.6: there a payload that is not an object, or a handler
// that throws std::logic_error, is answered with FormationViolation. NotImplemented is the same in
// both.
TEST_F(RawFrame201Test, CodesAreSpelledAsOcpp201Has)
{
    EXPECT_EQ(exchange(R"([2,"e2e-raw-3","Reset","x"])"),
              R"([4, "e2e-raw-3", "FormatViolation", "Payload is not an object", {}])");
    EXPECT_EQ(exchange(R"([2,"m1","Missing",{}])"),
              R"([4, "m1", "OccurrenceConstraintViolation", "Missing member 'type'", {}])");
    // The raw string needs a delimiter of its own here, because the text contains a closing
    // parenthesis followed by a quote, which would end a plain one.
    EXPECT_EQ(exchange(R"([2,"t1","Throw",{}])"), R"x([4, "t1", "FormatViolation", "IsObject()", {}])x");
    EXPECT_EQ(exchange(R"([2,"r1","Refuse",{}])"), R"([4, "r1", "NotImplemented", "x", {}])");
}

struct MalformedCase
{
    const char* name;
    const char* frame;
    /** The whole CALLERROR answered: the message id whenever it can be read, a code and a short text */
    const char* answer;
};

// RawFrameTest already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class MalformedFrameTest : public RawFrameTest, public ::testing::WithParamInterface<MalformedCase>
{
};

TEST_P(MalformedFrameTest, AnsweredWithTheIdAndWhatIsWrong)
{
    EXPECT_EQ(exchange(GetParam().frame), GetParam().answer);
    // A malformed frame is answered by the client itself and never gets to the handler.
    EXPECT_TRUE(link.recorder.snapshot().calls.empty());
    // Spies see the frame as received, before any check
    EXPECT_EQ(link.recorder.snapshot().received.back(), GetParam().frame);
}

// The answer carries the second element as id if it is a string, otherwise an empty one. Text that
// is not valid JSON as a whole has no id, even if one can be seen in it, as in CallCutShort. The
// id is checked before the number of elements, so [2] is reported for its id. The type must be
// written as an integer: rapidjson reads 2.0 and 2e0 as doubles, so both count as unknown, and 20
// is not taken for a 2.
INSTANTIATE_TEST_SUITE_P(
    Frames, MalformedFrameTest,
    ::testing::Values(
        MalformedCase{"CallOfThreeElements", R"([2, "1", "Heartbeat"])",
                      R"([4, "1", "ProtocolError", "CALL must have 4 elements", {}])"},
        MalformedCase{"NotJson", "Heartbeat", R"([4, "", "ProtocolError", "Frame is not valid JSON", {}])"},
        MalformedCase{"Empty", "", R"([4, "", "ProtocolError", "Frame is not valid JSON", {}])"},
        MalformedCase{"Object", R"({"a":1})", R"([4, "", "ProtocolError", "Frame is not an array", {}])"},
        MalformedCase{"NumberAsUniqueId", R"([2, 1, "Heartbeat", {}])",
                      R"([4, "", "ProtocolError", "Message id is not a string", {}])"},
        MalformedCase{"OnlyType", R"([2])", R"([4, "", "ProtocolError", "Message id is not a string", {}])"},
        MalformedCase{"TypeAsReal", R"([2.0, "1", "Heartbeat", {}])",
                      R"([4, "1", "ProtocolError", "Unknown message type", {}])"},
        MalformedCase{"NegativeType", R"([-2, "1", "Heartbeat", {}])",
                      R"([4, "1", "ProtocolError", "Unknown message type", {}])"},
        MalformedCase{"UnknownType", R"([5, "1", {}])", R"([4, "1", "ProtocolError", "Unknown message type", {}])"},
        MalformedCase{"CallPayloadArray", R"([2, "1", "Heartbeat", []])",
                      R"([4, "1", "FormationViolation", "Payload is not an object", {}])"},
        MalformedCase{"CallPayloadText", R"([2,"e2e-7","Heartbeat","text"])",
                      R"([4, "e2e-7", "FormationViolation", "Payload is not an object", {}])"},
        MalformedCase{"CallActionNumber", R"([2, "1", 7, {}])",
                      R"([4, "1", "ProtocolError", "Action is not a string", {}])"},
        MalformedCase{"ResultPayloadString", R"([3, "1", "x"])",
                      R"([4, "1", "ProtocolError", "Payload is not an object", {}])"},
        MalformedCase{"ResultOfFourElements", R"([3, "1", {}, {}])",
                      R"([4, "1", "ProtocolError", "CALLRESULT must have 3 elements", {}])"},
        MalformedCase{"ErrorDetailsNotObject", R"([4, "1", "c", "d", "x"])",
                      R"([4, "1", "ProtocolError", "Error details are not an object", {}])"},
        MalformedCase{"ErrorCodeNumber", R"([4, "1", 1, "d", {}])",
                      R"([4, "1", "ProtocolError", "Error code or description is not a string", {}])"},
        MalformedCase{"TrailingText", R"([2, "1", "Heartbeat", {}] x)",
                      R"([4, "", "ProtocolError", "Frame is not valid JSON", {}])"},
        MalformedCase{"TypeTwenty", R"([20, "1", "Heartbeat", {}])",
                      R"([4, "1", "ProtocolError", "Unknown message type", {}])"},
        MalformedCase{"TypeTwoWithExponent", R"([ 2e0, "1", "Heartbeat", {}])",
                      R"([4, "1", "ProtocolError", "Unknown message type", {}])"},
        MalformedCase{"CallOfFiveElements", R"([2, "1", "Heartbeat", {}, {}])",
                      R"([4, "1", "ProtocolError", "CALL must have 4 elements", {}])"},
        MalformedCase{"CallCutShort", R"( [ 2, "1", "Heartbeat", {)",
                      R"([4, "", "ProtocolError", "Frame is not valid JSON", {}])"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

struct AnswerCase
{
    const char* name;
    const char* frame;
    const char* answer;
};

class AnswerFrameTest : public RawFrameTest, public ::testing::WithParamInterface<AnswerCase>
{
};

// These requests are well formed and get to the handler; the text of the answer is compared in
// full, spacing included.
TEST_P(AnswerFrameTest, FrameTextAsSpecified)
{
    EXPECT_EQ(exchange(GetParam().frame), GetParam().answer);
}

// The frame's own elements are separated by a comma and a space, while the payload is written
// compactly. EscapedId has the id a"b, which must be escaped again in the answer.
// SurroundingWhitespace is an ordinary string literal because it needs a real newline and tab.
INSTANTIATE_TEST_SUITE_P(
    Frames, AnswerFrameTest,
    ::testing::Values(AnswerCase{"Result", R"([2,"17","Echo",{"a":[1,"b"],"c":{}}])", R"([3, "17", {"a":[1,"b"],"c":{}}])"},
                      AnswerCase{"SurroundingWhitespace", " \n[2, \"7\", \"Echo\", {}]\t ", R"([3, "7", {}])"},
                      AnswerCase{"EscapedId", R"([2,"a\"b","Echo",{}])", R"([3, "a\"b", {}])"},
                      AnswerCase{"Refused", R"([2,"17","Refuse",{}])", R"([4, "17", "NotImplemented", "x", {}])"},
                      AnswerCase{"ConverterException", R"([2,"17","Throw",{}])",
                                 R"x([4, "17", "FormationViolation", "IsObject()", {}])x"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST_F(RawFrameTest, RefusalWithoutErrorCodeIsNotAnswered)
{
    raw.command(R"({"cmd":"send","data":"[2,\"1\",\"Silent\",{}]"})");
    // Requests are answered in order, so an answer to the silent request would come first and be
    // returned here in place of the one for id 2.
    EXPECT_EQ(exchange(R"([2,"2","Echo",{}])"), R"([3, "2", {}])");
    const RpcEvents events = link.recorder.snapshot();
    // Both requests were handled, so the silence comes from the handler's refusal and not from a
    // lost frame.
    ASSERT_EQ(events.calls.size(), 2u);
    EXPECT_EQ(events.calls[0], "Silent");
}

TEST_F(RawFrameTest, RequestsBeyondWhatTheLinkKeepsAreRefusedAndTheRestAnswered)
{
    // While its handler holds one request, the central system sends more than the link keeps
    raw.command(R"({"cmd":"send","data":"[2,\"held\",\"Hold\",{}]"})");
    // Once the handler has the held request, that one no longer takes up a place among the kept
    // ones. Sending earlier could shift the limit by one.
    ASSERT_TRUE(link.recorder.wait([](const RpcEvents& e) { return !e.calls.empty(); }));
    const size_t kept  = ocpp::rpc::RpcBase::REQUESTS_MAX;
    const size_t extra = 3;
    // The requests e0 up to e(kept - 1) fill the places; the three after them find none and are
    // refused.
    for (size_t i = 0; i < kept + extra; ++i)
    {
        // Quoted twice: the id inside the frame, then the whole frame inside the command.
        const std::string frame = "[2, " + quoted("e" + std::to_string(i)) + ", \"Echo\", {}]";
        raw.command("{\"cmd\":\"send\",\"data\":" + quoted(frame) + "}");
    }
    // The refusals come at once, while the handler still holds its request
    for (size_t i = kept; i < kept + extra; ++i)
    {
        auto message = raw.waitFor("message");
        ASSERT_TRUE(message);
        rapidjson::Document answer = parse(text(*message, "data"));
        // A CALLERROR has five elements. This has to be fatal, as the checks below index into the
        // array.
        ASSERT_TRUE(answer.IsArray() && (answer.Size() == 5u)) << text(*message, "data");
        EXPECT_EQ(answer[0].GetInt(), 4);
        EXPECT_EQ(callId(text(*message, "data")), "e" + std::to_string(i));
        EXPECT_STREQ(answer[2].GetString(), "GenericError");
    }
    // Let go: the held request and every kept one get their result, in order
    held.open();
    // One more than kept, because the held request comes first: i = 0 is held, i = 1 is e0, and
    // the last is e(kept - 1).
    for (size_t i = 0; i <= kept; ++i)
    {
        auto message = raw.waitFor("message");
        ASSERT_TRUE(message) << i;
        const std::string frame = text(*message, "data");
        EXPECT_EQ(frame.rfind("[3, ", 0), 0u) << frame;
        EXPECT_EQ(callId(frame), i == 0 ? std::string("held") : "e" + std::to_string(i - 1));
    }
}

TEST_F(RawFrameTest, OnlyTheResultWithTheCallsIdEndsTheCall)
{
    std::future<CallOutcome> outcome;
    const std::string        id = callId(startCall(outcome));
    ASSERT_FALSE(id.empty());
    // Sent ahead of the right result. If the client ended the call on any CALLRESULT, the caller
    // would see "wrong".
    raw.command(R"({"cmd":"send","data":"[3, \"other\", {\"currentTime\":\"wrong\"}]"})");
    raw.command("{\"cmd\":\"send\",\"data\":" + quoted("[3, " + quoted(id) + ", {\"currentTime\":\"right\"}]") + "}");
    CallOutcome result = outcome.get();
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(result.error_code.empty());
    EXPECT_EQ(text(result.payload, "currentTime"), "right");
}

// A request received right after the result a held call took is read once the caller let go of
// the result, not while it still acts on it
TEST_F(RawFrameTest, ARequestAfterAHeldResultWaitsForItsRelease)
{
    // Calls the RPC client directly, as Link::call() takes no Resend. The local resend is gone
    // when the lambda returns, yet the result stays held: only releaseResult() ends that.
    std::future<CallOutcome> outcome = std::async(std::launch::async, [this] {
        CallOutcome             result;
        ocpp::rpc::IRpc::Resend resend;
        resend.hold = true;
        result.ok   = link.rpc.call("Heartbeat", parse("{}"), result.frame, result.payload, result.error_code,
                                    result.error_description, CALL_TIMEOUT, &resend);
        return result;
    });
    auto sent = raw.waitFor("message");
    ASSERT_TRUE(sent);
    const std::string id = callId(text(*sent, "data"));
    raw.command("{\"cmd\":\"send\",\"data\":" + quoted("[3, " + quoted(id) + ", {}]") + "}");
    raw.command(R"({"cmd":"send","data":"[2, \"after\", \"Echo\", {}]"})");
    ASSERT_TRUE(outcome.get().ok);
    // Makes sure that the request has arrived at the client. Without it, the empty list of calls
    // below could just mean that the frame was still on its way.
    ASSERT_TRUE(link.recorder.wait([](const RpcEvents& e) {
        return std::any_of(e.received.begin(), e.received.end(),
                           [](const std::string& m) { return m.find("\"after\"") != std::string::npos; });
    }));
    EXPECT_TRUE(link.recorder.snapshot().calls.empty());
    // May come from another thread than the one that made the call, as it does here. Only now is
    // the waiting request given to the handler and answered.
    link.rpc.releaseResult();
    ASSERT_TRUE(link.recorder.wait([](const RpcEvents& e) { return e.calls == std::vector<std::string>{"Echo"}; }));
    auto answer = raw.waitFor("message");
    ASSERT_TRUE(answer);
    EXPECT_EQ(callId(text(*answer, "data")), "after");
}

TEST_F(RawFrameTest, CallErrorFillsCodeAndDescription)
{
    std::future<CallOutcome> outcome;
    const std::string        id = callId(startCall(outcome));
    raw.command("{\"cmd\":\"send\",\"data\":" + quoted("[4, " + quoted(id) + ", \"GenericError\", \"boom\", {\"k\":1}]") +
                "}");
    CallOutcome result = outcome.get();
    // Being answered with an error still counts as a completed call; the error details take the
    // place of the payload.
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.error_code, "GenericError");
    EXPECT_EQ(result.error_description, "boom");
    EXPECT_EQ(jsonText(result.payload), R"({"k":1})");
}

TEST_F(RawFrameTest, SecondCallIsSentAfterTheFirstHasItsResult)
{
    std::future<CallOutcome> first;
    // Returns only when the first CALL is at the server, so the second one is certain to find a
    // call in progress.
    const std::string        first_id = callId(startCall(first));
    auto second = std::async(std::launch::async, [this] { return link.call("Heartbeat", "{}"); });
    // The second CALL must not leave while the first waits
    EXPECT_FALSE(raw.waitFor("message", nullptr, 500ms));
    // The first call's result is what lets the second CALL leave; its id is the next number.
    raw.command("{\"cmd\":\"send\",\"data\":" + quoted("[3, " + quoted(first_id) + ", {}]") + "}");
    auto second_frame = raw.waitFor("message");
    ASSERT_TRUE(second_frame);
    const std::string second_id = callId(text(*second_frame, "data"));
    EXPECT_EQ(std::stol(second_id), std::stol(first_id) + 1);
    raw.command("{\"cmd\":\"send\",\"data\":" + quoted("[3, " + quoted(second_id) + ", {}]") + "}");
    EXPECT_TRUE(first.get().ok);
    EXPECT_TRUE(second.get().ok);
}

TEST_F(RawFrameTest, StopEndsAWaitingCall)
{
    std::future<CallOutcome> outcome;
    const auto               started = std::chrono::steady_clock::now();
    // 60 s is far beyond the 30 s bound below, so ending within that bound can only be the work of
    // stop(). The default time-out of 10 s would fit inside it and prove nothing.
    ASSERT_FALSE(startCall(outcome, 60000ms).empty());
    EXPECT_TRUE(link.rpc.stop());
    EXPECT_FALSE(outcome.get().ok);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30000ms);
    // Nothing is running any more, and stop() reports that as false.
    EXPECT_FALSE(link.rpc.stop());
}

// No answer comes on a link that is gone: a call waiting on it ends as the link is lost, not at
// its time-out
TEST_F(RawFrameTest, ALostLinkEndsAWaitingCallAtOnce)
{
    std::future<CallOutcome> outcome;
    const auto               started = std::chrono::steady_clock::now();
    // As in the test above, the long time-out makes sure that the call is ended by the lost link
    // and not by its own time running out.
    ASSERT_FALSE(startCall(outcome, 60000ms).empty());
    raw.command(R"({"cmd":"terminate"})");
    EXPECT_FALSE(outcome.get().ok);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30000ms);
    ASSERT_TRUE(link.recorder.wait([](const RpcEvents& e) { return e.disconnected == 1; }));
}

TEST_F(RawFrameTest, LinkLossIsReportedAndCallsFailUntilReconnected)
{
    raw.command(R"({"cmd":"terminate"})");
    // The loss reaches the client asynchronously, so it is waited for before the state is checked.
    ASSERT_TRUE(link.recorder.wait([](const RpcEvents& e) { return e.disconnected == 1; }));
    EXPECT_FALSE(link.rpc.isConnected());
    EXPECT_FALSE(link.call("Heartbeat", "{}").ok);
}

TEST(RpcClientTest, ReceivePoolHandlesIncomingCalls)
{
    NodePeer csms;
    ASSERT_TRUE(csms.start("csms.js"));
    // Declared before the client, which keeps a pointer to it, so that it is destroyed after the
    // client.
    ocpp::rpc::RpcPool pool;
    ASSERT_TRUE(pool.start(2));
    RpcRecorder        recorder;
    LibWebsocketClient websocket;
    // Built by hand because Link creates its client without a pool. No spy is registered here, and
    // start() does not ask for one.
    RpcClient          rpc(websocket, "ocpp1.6", &pool);
    recorder.handler = [](const std::string&, const rapidjson::Value&, rapidjson::Document& response, std::string&,
                          std::string&) {
        response.AddMember("status", "Accepted", response.GetAllocator());
        return true;
    };
    rpc.registerListener(recorder);
    rpc.registerClientListener(recorder);
    ASSERT_TRUE(rpc.start("ws://127.0.0.1:" + std::to_string(csms.port()) + "/ocpp/CP001", {}, 5000ms, 0ms, 0ms));
    ASSERT_TRUE(recorder.wait([](const RpcEvents& e) { return e.connected == 1; }));
    ASSERT_TRUE(csms.waitFor("connected"));

    csms.command(R"({"cmd":"call","method":"Reset","params":{"type":"Hard"}})");
    auto result = csms.waitFor("callResult");
    ASSERT_TRUE(result);
    EXPECT_EQ(text((*result)["result"], "status"), "Accepted");
    // The client is stopped before the pool, so nothing hands requests to a pool that has already
    // ended.
    EXPECT_TRUE(rpc.stop());
    EXPECT_TRUE(pool.stop());
}

// Start and stop

TEST(RpcClientTest, StartNeedsBothListenersAndIsRefusedWhileStarted)
{
    NodePeer raw;
    ASSERT_TRUE(raw.start("raw_ws.js"));
    const std::string  url = "ws://127.0.0.1:" + std::to_string(raw.port()) + "/ocpp/CP001";
    RpcRecorder        recorder;
    LibWebsocketClient websocket;
    RpcClient          rpc(websocket, "ocpp1.6");

    // Neither listener is registered yet; the next attempt has only the client listener. Both are
    // refused.
    EXPECT_FALSE(rpc.start(url, {}, 5000ms, 0ms, 0ms));
    rpc.registerClientListener(recorder);
    EXPECT_FALSE(rpc.start(url, {}, 5000ms, 0ms, 0ms));
    rpc.registerListener(recorder);
    // Stopping a client that was never started is refused too, and the failed starts above do not
    // count as started.
    EXPECT_FALSE(rpc.stop());
    ASSERT_TRUE(rpc.start(url, {}, 5000ms, 0ms, 0ms));
    EXPECT_FALSE(rpc.start(url, {}, 5000ms, 0ms, 0ms));
    ASSERT_TRUE(recorder.wait([](const RpcEvents& e) { return e.connected == 1; }));
    EXPECT_TRUE(rpc.stop());

    // Started again after a stop
    ASSERT_TRUE(rpc.start(url, {}, 5000ms, 0ms, 0ms));
    // The recorder keeps counting over the restart, so the second connection shows as 2.
    ASSERT_TRUE(recorder.wait([](const RpcEvents& e) { return e.connected == 2; }));
    // The server reports its connections with some delay, so the count is polled. A total of 2
    // also shows that the refused starts opened no connection of their own.
    EXPECT_TRUE(peertest::waitUntil([&] { return raw.count("connected") == 2; }));
}
