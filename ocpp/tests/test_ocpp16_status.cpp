// Status manager against a real ocpp-rpc central system in strict mode on 127.0.0.1: boot loop,
// heartbeat, connector status notifications, availability and triggered messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chargepoint/ocpp16/status/status_manager.h"
#include "messages/ocpp16/trigger_messages.h"
#include "ocpp16_manager_stack.h"

using namespace std::chrono_literals;
using namespace ocpp::types::ocpp16;
using ocpp::chargepoint::StatusManager;
using peertest::NodePeer;

namespace {

// Fixed currentTime for the boot answers built by bootReply, so the scripted replies are the same
// on each run.
const char* const TIME = "2026-01-02T03:04:05.000Z";

// Builds one command line for the scripted peer by joining raw JSON pieces, so status must not
// contain characters that need escaping. bootReply("Pending", 1) gives a result with
// "status":"Pending" and "interval":1, the interval being in seconds.
std::string bootReply(const std::string& status, int interval) {
    return std::string(R"({"cmd":"reply","method":"BootNotification","result":{"status":")") + status +
           R"(","interval":)" + std::to_string(interval) + R"(,"currentTime":")" + TIME + R"("}})";
}

// Uses the system clock because the value is compared with the "t" stamps of peer events; a steady
// clock has an unspecified starting point and could not be compared with them.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The event is dereferenced without a check, so callers assert that waitFor returned one first.
// Two stamps from the same peer can be compared directly, without any clock tolerance.
long long at(const NodePeer::Event& event) { return (*event)["t"].GetInt64(); }

/** Predicate on "call" events of one action */
NodePeer::Predicate action(const std::string& name) {
    // The name is captured by value because the predicate is used after the caller's temporary
    // string may be gone. The comparison is by content, as the left side is a std::string.
    return [name](const rapidjson::Document& doc) { return name == doc["method"].GetString(); };
}

/** "connector:status" of a StatusNotification event */
std::string statusOf(const NodePeer::Event& event) {
    // Connector 1 with status Preparing becomes "1:Preparing". The connector number comes first,
    // so sorting a list of these strings orders it by connector for the single-digit ids used
    // here.
    const auto& params = (*event)["params"];
    return std::to_string(params["connectorId"].GetInt()) + ":" + params["status"].GetString();
}

/** Takes the next StatusNotification frames, as "connector:status" */
std::vector<std::string> statusFrames(NodePeer& csms, size_t count,
                                      std::chrono::milliseconds timeout = peertest::EVENT_TIMEOUT) {
    // The timeout applies to each frame, not to the whole call, so three frames may take up to
    // three timeouts. With count 0 the loop is skipped and the empty list returns at once.
    std::vector<std::string> frames;
    while (frames.size() < count) {
        auto event = csms.waitFor("call", action("StatusNotification"), timeout);
        // On a time-out the shorter list is returned instead of failing here; the caller's
        // comparison of size or content then reports what was missing.
        if (!event) {
            break;
        }
        frames.push_back(statusOf(event));
    }
    return frames;
}

/** Fake trigger manager on the dispatcher: TriggerMessage goes to the registered handler */
class TriggerMessageHandler
    : public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::TriggerMessageReq,
                                                   ocpp::messages::ocpp16::TriggerMessageConf> {
public:
    // The constructor registers the object itself, so creating it is enough to have TriggerMessage
    // requests routed here. Tests create it through station.keep before the link goes up.
    TriggerMessageHandler(ocpp16test::ManagerStack& stack)
        : GenericMessageHandler("TriggerMessage", stack.converters), m_stack(stack) {
        stack.dispatcher.registerHandler("TriggerMessage", *this, false);
    }
    // Looks up the requested message among the standard triggers that the managers registered, and
    // lets the handler found there decide. Accepted needs both a registered handler and a true
    // return from it; MeterValues has no handler in these tests and is Rejected.
    bool handleMessage(const ocpp::messages::ocpp16::TriggerMessageReq& request,
                       ocpp::messages::ocpp16::TriggerMessageConf& response, std::string&, std::string&) override {
        auto it = m_stack.triggers.standard.find(request.requestedMessage);
        // Stays unset when the request names no connector, which the handler can tell apart from
        // connector 0. For StatusNotification an unset id leads to one frame for each of the three
        // connectors.
        ocpp::types::Optional<unsigned int> id;
        if (request.connectorId.isSet()) {
            id = request.connectorId.value();
        }
        // The test against end() has to come first: the short circuit keeps it->second from being
        // evaluated for a message without a handler.
        response.status = ((it != m_stack.triggers.standard.end()) && it->second->onTriggerMessage(request.requestedMessage, id))
                              ? TriggerMessageStatus::Accepted
                              : TriggerMessageStatus::Rejected;
        // A rejected trigger is still a regular answer, so the request counts as handled and the
        // peer sees a CALLRESULT with the status Rejected.
        return true;
    }

private:
    ocpp16test::ManagerStack& m_stack;
};

/** Station with its status manager; sent frames restart the heartbeat like the charge point does */
struct Station : public ocpp16test::ManagerStack, public ocpp::rpc::IRpc::ISpy {
    // The 3600 s heartbeat period keeps periodic frames out of tests that count calls, and the
    // zero duration sends status changes without delay. Tests that need other values overwrite
    // them afterwards.
    Station() : ManagerStack() {
        ocpp_config.set("HeartbeatInterval", "3600");
        ocpp_config.set("MinimumStatusDuration", "0");
        // The manager works on members of the ManagerStack base, which are constructed before it
        // and destroyed after it.
        status = std::make_unique<StatusManager>(stack_config, ocpp_config, events, internal_config, timer_pool,
                                                 worker_pool, connectors, dispatcher, sender, converters, triggers);
        // Registered last, when status already exists, so the first frame sent can already restart
        // the heartbeat.
        link.rpc.registerSpy(*this);
    }
    // Stops the link before the manager, both while the members used by the spy callback are still
    // alive. The pointer may be null, since a test can destroy the manager early.
    ~Station() override {
        link.rpc.stop();
        if (status) {
            status->stop();
        }
    }

    void rcpMessageReceived(const std::string&) override {}
    void rcpMessageSent(const std::string& msg) override {
        // A CALL frame in OCPP-J starts with message type 2, so the prefix keeps answers out.
        // rfind with position 0 tests the start of the string without searching the rest.
        if (msg.rfind("[2,", 0) == 0 && msg.find("\"BootNotification\"") != std::string::npos) {
            // The callback and the test body may run on different threads, so the list is changed
            // under the same lock that bootSendGap takes.
            std::lock_guard<std::mutex> lock(sends_lock);
            boot_sends.push_back(std::chrono::steady_clock::now());
        }
        // Reached for each sent frame, CALLRESULTs included, which is what
        // AnySentFrameRestartsThePeriod depends on. The check covers frames sent after a test has
        // reset status.
        if (status) {
            status->resetHeartBeatTimer();
        }
    }

    /** Milliseconds between the station's sends of BootNotification n and n + 1 */
    long long bootSendGap(size_t n) {
        std::lock_guard<std::mutex> lock(sends_lock);
        // Gap n needs entries n and n + 1, so gap 0 needs two sends. The -1 returned otherwise is
        // below the positive bounds the tests use, so a missing send fails the comparison instead
        // of reading past the end.
        if (boot_sends.size() < n + 2) {
            return -1;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(boot_sends[n + 1] - boot_sends[n]).count();
    }

    /** Link up, reported to the status manager */
    bool online(const NodePeer& csms, int count = 1) {
        // The count is the number of connections to wait for. If the link does not come up, the
        // manager is not told anything and the caller gets false.
        if (!connect(csms, count)) {
            return false;
        }
        // The manager learns of the link through this call, which the test makes in place of the
        // charge point. It starts the boot, so the scripted answer has to be in place before.
        status->updateConnectionStatus(true);
        return true;
    }

    /** Boot accepted with interval 0; takes the frames of the boot */
    void accepted(NodePeer& csms) {
        // The reply is queued before the link goes up, otherwise the boot request could reach the
        // peer first. Interval 0 leaves the HeartbeatInterval that the test configured in force.
        csms.command(bootReply("Accepted", 0));
        // The ASSERT macros return from the enclosing function, which therefore has to be void.
        // They leave this helper and not the test that called it.
        ASSERT_TRUE(online(csms));
        ASSERT_TRUE(csms.waitFor("call", action("BootNotification")));
        // One frame for each of connectors 0, 1 and 2. Taking them here means a later wait for
        // StatusNotification sees only what the test itself caused.
        ASSERT_EQ(statusFrames(csms, 3).size(), 3u);
        // Waits until the acceptance has also been reported on the station side; seeing the frames
        // at the peer does not prove that the event handler has run.
        ASSERT_TRUE(events.waitFor("bootNotification Accepted"));
    }

    // Held by pointer so that a test can destroy the manager while the pools, the link and the spy
    // live on.
    std::unique_ptr<StatusManager> status;
    // Guards boot_sends, which the spy callback fills and bootSendGap reads.
    std::mutex sends_lock;
    std::vector<std::chrono::steady_clock::time_point> boot_sends;
};

// One scripted boot answer and what must follow from it, both on the wire and inside the station.
struct BootCase {
    const char* name;
    std::string reply;
    /** Least gap before the next BootNotification, 0 when none follows */
    long long next_after_ms;
    RegistrationStatus status;
    // Text expected from lastRegistrationStatus; empty when the answer was an error or invalid, as
    // nothing is stored then.
    const char* persisted;
    // Event the station must report, or an empty string when no bootNotification event may occur
    // at all.
    const char* handler_call;
};

class BootTest : public ::testing::TestWithParam<BootCase> {};

TEST_P(BootTest, AnswerDecidesTheNextStep) {
    const BootCase& param = GetParam();
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    csms.command(param.reply);
    Station station;
    // One second, so that AcceptedNoInterval, whose answer brings no period of its own, still
    // shows a heartbeat within the wait.
    station.ocpp_config.set("HeartbeatInterval", "1");
    ASSERT_TRUE(station.online(csms));

    auto first = csms.waitFor("call", action("BootNotification"));
    ASSERT_TRUE(first);
    const auto& params = (*first)["params"];
    // An optional field without a value must be left out of the frame, not sent as an empty
    // string.
    EXPECT_FALSE(params.HasMember("meterType"));
    // OCPP 1.6 limits the vendor name to 20 characters, so the frame carries at most the first 20
    // of the configured name.
    EXPECT_EQ(std::string(params["chargePointVendor"].GetString()), station.stack_config.chargePointVendor().substr(0, 20));

    if (param.next_after_ms > 0) {
        // Only the row's lower bound is checked; the upper limit is the peer's event timeout. With
        // interval 1 the second boot must come at least 980 ms after the first, the 20 ms being
        // timer tolerance.
        auto second = csms.waitFor("call", action("BootNotification"));
        ASSERT_TRUE(second);
        EXPECT_GE(station.bootSendGap(0), param.next_after_ms - 20);  // on the station's own clock
        EXPECT_EQ(csms.count("call"), 2) << "nothing else is sent before the acceptance";
    } else {
        // Accepted: every connector, then the heartbeat of the answer's or the configured period
        EXPECT_EQ(statusFrames(csms, 3), (std::vector<std::string>{"0:Available", "1:Available", "2:Available"}));
        auto heartbeat = csms.waitFor("call", action("Heartbeat"));
        ASSERT_TRUE(heartbeat);
        EXPECT_TRUE(station.events.waitFor("datetimeReceived"));
    }
    // Error and schema failures take the second branch: the station retries, but its event handler
    // is not told of any registration answer.
    if (param.handler_call[0] != '\0') {
        ASSERT_TRUE(station.events.waitFor(param.handler_call));
    } else {
        EXPECT_EQ(station.events.count("bootNotification"), 0u);
    }
    if ((param.next_after_ms == 0) || (param.status == RegistrationStatus::Rejected)) {
        // Otherwise the next attempt may already read Rejected
        EXPECT_EQ(station.status->getRegistrationStatus(), param.status);
    }
    EXPECT_EQ(station.lastRegistrationStatus(), param.persisted);
}

// Interval 0, a CALLERROR and an invalid answer all fall back to the 300 ms retry interval, while
// PendingInterval waits the 1 s it was given. "Maybe" is no registration status, so that answer is
// treated like an error: nothing is stored or reported.
INSTANTIATE_TEST_SUITE_P(
    Answers, BootTest,
    ::testing::Values(
        BootCase{"AcceptedWithInterval", bootReply("Accepted", 1), 0, RegistrationStatus::Accepted, "Accepted",
                 "bootNotification Accepted"},
        BootCase{"AcceptedNoInterval", bootReply("Accepted", 0), 0, RegistrationStatus::Accepted, "Accepted",
                 "bootNotification Accepted"},
        BootCase{"PendingInterval", bootReply("Pending", 1), 1000, RegistrationStatus::Pending, "Pending",
                 "bootNotification Pending"},
        BootCase{"PendingZeroWaitsRetry", bootReply("Pending", 0), 300, RegistrationStatus::Pending, "Pending",
                 "bootNotification Pending"},
        BootCase{"RejectedZeroWaitsRetry", bootReply("Rejected", 0), 300, RegistrationStatus::Rejected, "Rejected",
                 "bootNotification Rejected"},
        BootCase{"CallError", R"({"cmd":"reply","method":"BootNotification","error":{"code":"InternalError"}})", 300,
                 RegistrationStatus::Rejected, "", ""},
        BootCase{"SchemaInvalid", R"({"cmd":"reply","method":"BootNotification","raw":{"status":"Maybe"}})", 300,
                 RegistrationStatus::Rejected, "", ""}),
    [](const ::testing::TestParamInfo<BootCase>& info) { return info.param.name; });

TEST(StatusManagerBoot, UnansweredRetriesAndReadsRejectedDuringTheCall) {
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    // The peer takes the request and gives no answer, so the station's call has to run into its
    // own time-out.
    csms.command(R"({"cmd":"reply","method":"BootNotification","none":true})");
    Station station;
    // A failed connection after an accepted boot forces Accepted; the boot still goes out
    station.status->forceRegistrationStatus(RegistrationStatus::Accepted);
    EXPECT_EQ(station.status->getRegistrationStatus(), RegistrationStatus::Accepted);
    ASSERT_TRUE(station.online(csms));
    auto first = csms.waitFor("call", action("BootNotification"));
    ASSERT_TRUE(first);
    // The first call is still open here. While it runs the status reads Rejected, even though
    // Accepted was forced before the connection.
    EXPECT_EQ(station.status->getRegistrationStatus(), RegistrationStatus::Rejected);
    // The second send is due after the 2000 ms call time-out plus the 300 ms retry interval; with
    // 20 ms of tolerance the gap must be at least 2280 ms.
    auto second = csms.waitFor("call", action("BootNotification"));
    ASSERT_TRUE(second);
    // Call time-out of the sender, then the retry interval, on the station's own clock
    EXPECT_GE(station.bootSendGap(0), 2000 + 300 - 20);
    // Without an answer there is nothing to report, so the event handler has not been called by
    // the time of the retry.
    EXPECT_EQ(station.events.count("bootNotification"), 0u);
}

TEST(StatusManagerBoot, StatusChangesBeforeAcceptanceGoOutWithIt) {
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    Station station;
    // Both updates are made before any connection exists. They return true because the connector
    // is known, which says nothing about a frame having been sent.
    ASSERT_TRUE(station.status->updateConnectorStatus(1, ChargePointStatus::Preparing, ChargePointErrorCode::NoError,
                                                      "", "", ""));
    ASSERT_TRUE(station.status->updateConnectorStatus(2, ChargePointStatus::Faulted, ChargePointErrorCode::GroundFailure,
                                                      "", "", ""));
    // The stack has connectors 0 to 2, so an update for connector 3 is refused and adds no frame
    // below.
    EXPECT_FALSE(station.status->updateConnectorStatus(3, ChargePointStatus::Faulted, ChargePointErrorCode::NoError, "",
                                                       "", ""));
    csms.command(bootReply("Accepted", 0));
    ASSERT_TRUE(station.online(csms));
    // Each connector is sent once with its current status. Connector 0 was not touched and goes
    // out as Available.
    EXPECT_EQ(statusFrames(csms, 3), (std::vector<std::string>{"0:Available", "1:Preparing", "2:Faulted"}));
}

// A status stored by an earlier run and not set since is not told: the connector's stored
// availability, transaction and reservation give the status the boot sends
TEST(StatusManagerBoot, StatusesOfAnEarlierRunGoOutAsTheStoredConnectorsAre) {
    // State written into a connector before the boot, as if an earlier run had left it.
    // Transaction id 0 and an empty reservation tag mean that there is none.
    struct Stored {
        ChargePointStatus status;
        int transaction_id;
        const char* reservation;
        AvailabilityType availability;
    };
    // Connector 1 is stored as Charging but has no transaction, so it goes out as Available.
    // Connector 2 is stored as Faulted but has transaction 7, so it goes out as Charging.
    const std::vector<Stored> stored = {{ChargePointStatus::Charging, 0, "", AvailabilityType::Operative},
                                        {ChargePointStatus::Faulted, 7, "", AvailabilityType::Operative}};
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    Station station;
    // Ids start at 1 because connector 0, the station itself, keeps its defaults; entry id - 1 of
    // the list belongs to connector id.
    for (unsigned int id = 1; id <= stored.size(); id++) {
        ocpp::chargepoint::Connector& connector = *station.connectors.getConnector(id);
        // The connector fields are shared with the manager's jobs, so they are written under the
        // connector's own mutex.
        std::lock_guard<std::mutex> lock(connector.mutex);
        connector.status = stored[id - 1].status;
        connector.transaction_id = stored[id - 1].transaction_id;
        connector.reservation_id_tag = stored[id - 1].reservation;
        connector.availability = stored[id - 1].availability;
    }
    csms.command(bootReply("Accepted", 0));
    ASSERT_TRUE(station.online(csms));
    std::vector<std::string> frames = statusFrames(csms, 3);
    // Sorted because this test checks which statuses are sent, not in which order.
    std::sort(frames.begin(), frames.end());
    EXPECT_EQ(frames, (std::vector<std::string>{"0:Available", "1:Available", "2:Charging"}));
    // What the owner tells afterwards goes out as it changes
    ASSERT_TRUE(station.status->updateConnectorStatus(1, ChargePointStatus::Preparing, ChargePointErrorCode::NoError,
                                                      "", "", ""));
    EXPECT_EQ(statusFrames(csms, 1), std::vector<std::string>{"1:Preparing"});
}

// Reconnection after an accepted boot: no new BootNotification, only the changed connectors,
// also when the status was forced to Accepted in between
class ReconnectionTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReconnectionTest, SendsOnlyChangedConnectors) {
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    Station station;
    station.accepted(csms);
    // Set after the boot, so a heartbeat seen later shows that the manager is working again after
    // the reconnection.
    station.ocpp_config.set("HeartbeatInterval", "1");

    csms.command(R"({"cmd":"close","code":1000})");
    // The station must have noticed the close before the manager is told; otherwise the next
    // update could still go out over the old connection.
    ASSERT_TRUE(station.link.recorder.wait([](const peertest::RpcEvents& e) { return e.disconnected >= 1; }));
    station.status->updateConnectionStatus(false);
    // Sent while offline: fails, so the connector stays changed
    ASSERT_TRUE(station.status->updateConnectorStatus(2, ChargePointStatus::Preparing, ChargePointErrorCode::NoError, "",
                                                      "", ""));
    // The second run forces Accepted while offline, and the expectations below are the same for
    // both runs: forcing must not lead to a new boot.
    if (GetParam()) {
        station.status->forceRegistrationStatus(RegistrationStatus::Accepted);
    }
    // Two counts the first connection as well, so this waits for the link to come back after the
    // close.
    ASSERT_TRUE(station.link.waitConnected(2));
    station.status->updateConnectionStatus(true);

    // The offline job may also have sent it once the link was back
    EXPECT_EQ(statusFrames(csms, 1), std::vector<std::string>{"2:Preparing"});
    ASSERT_TRUE(csms.waitFor("call", action("Heartbeat")));
    // The wait can be short because the heartbeat just received already gave a wrong boot time to
    // arrive.
    EXPECT_FALSE(csms.waitFor("call", action("BootNotification"), 100ms));
    // Connector 2 is let through on purpose, as its change may be sent twice. A frame for
    // connector 0 or 1 would mean that unchanged connectors are sent again.
    EXPECT_FALSE(csms.waitFor(
        "call",
        [](const rapidjson::Document& doc) {
            return (std::string(doc["method"].GetString()) == "StatusNotification") &&
                   (doc["params"]["connectorId"].GetInt() != 2);
        },
        100ms));
    EXPECT_EQ(station.status->getRegistrationStatus(), RegistrationStatus::Accepted);
    // The one event comes from the boot before the disconnection.
    EXPECT_EQ(station.events.count("bootNotification"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Forced, ReconnectionTest, ::testing::Bool());

TEST(StatusManagerBoot, TriggeredBootNotificationSetsStatusAndRestartsHeartbeat) {
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    Station station;
    station.keep<TriggerMessageHandler>(station);
    station.accepted(csms);

    // Replaces the answer for later boots, so the triggered one gets Pending although the station
    // was accepted before.
    csms.command(bootReply("Pending", 1));
    csms.command(R"({"cmd":"call","method":"TriggerMessage","params":{"requestedMessage":"BootNotification"}})");
    auto answer = csms.waitFor("callResult");
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::string((*answer)["result"]["status"].GetString()), "Accepted");
    auto boot = csms.waitFor("call", action("BootNotification"));
    ASSERT_TRUE(boot);
    // Both stamps come from the peer. The answer has to arrive first, and equal values are allowed
    // because the stamps are whole milliseconds.
    EXPECT_GE(at(boot), at(answer));
    // The configured period was 3600 s, so a heartbeat within the wait shows that the interval of
    // 1 s from the triggered boot's answer is in use.
    ASSERT_TRUE(csms.waitFor("call", action("Heartbeat")));
    EXPECT_EQ(station.status->getRegistrationStatus(), RegistrationStatus::Pending);
    EXPECT_EQ(station.ocpp_config.get("HeartbeatInterval"), "1");
    // Pending replaces the stored Accepted, so a triggered boot updates the persistent status like
    // a normal one.
    EXPECT_EQ(station.lastRegistrationStatus(), "Pending");
    EXPECT_EQ(station.events.count("bootNotification"), 1u) << "a triggered boot is not reported";
}

TEST(StatusManagerHeartbeat, AnySentFrameRestartsThePeriod) {
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    Station station;
    station.ocpp_config.set("HeartbeatInterval", "1");
    station.accepted(csms);
    ASSERT_TRUE(csms.waitFor("call", action("Heartbeat")));

    // CALLRESULTs about every 300 ms keep the heartbeat away: judged on the central system's clock,
    // no Heartbeat arrives soon after a frame of the charge point
    std::vector<double> results;
    // Eight rounds of 300 ms last about 2.4 s, more than two heartbeat periods, so a timer not
    // restarted by the answers would fire in between.
    for (int i = 0; i < 8; i++) {
        // Connector 1 is already Operative, so the request yields an answer without changing the
        // status.
        csms.command(R"({"cmd":"call","method":"ChangeAvailability","params":{"connectorId":1,"type":"Operative"}})");
        auto result = csms.waitFor("callResult");
        ASSERT_TRUE(result);
        results.push_back((*result)["t"].GetDouble());
        std::this_thread::sleep_for(300ms);
    }
    auto heartbeat = csms.waitFor("call", action("Heartbeat"));
    ASSERT_TRUE(heartbeat);
    while (heartbeat) {
        const double at = (*heartbeat)["t"].GetDouble();
        // Finds the last answer not later than this heartbeat, as results is in ascending order.
        // With answers at 1000, 1300 and 1600 and a heartbeat at 2600 the gap is 1000 ms. A
        // heartbeat before the first answer leaves 0 here and passes.
        double last_frame = 0;
        for (double t : results) {
            if (t <= at) {
                last_frame = t;
            }
        }
        // One period (1 s) after the last frame sent, less what delivery may have delayed that frame
        EXPECT_GE(at - last_frame, 500.0);
        // A zero timeout takes heartbeats that have already arrived and ends the loop when none is
        // left.
        heartbeat = csms.waitFor("call", action("Heartbeat"), 0ms);
    }
}

TEST(StatusManagerHeartbeat, PeriodZeroSendsNone) {
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    Station station;
    station.ocpp_config.set("HeartbeatInterval", "0");
    station.accepted(csms);
    // Two seconds without a heartbeat shows that 0 switches it off; read as a period of no length
    // it would send frames continuously.
    EXPECT_FALSE(csms.waitFor("call", action("Heartbeat"), 2000ms));
    // The pool is free: a status change still goes out at once
    ASSERT_TRUE(station.status->updateConnectorStatus(1, ChargePointStatus::Preparing, ChargePointErrorCode::NoError, "",
                                                      "", ""));
    EXPECT_EQ(statusFrames(csms, 1), std::vector<std::string>{"1:Preparing"});
}

// Arguments of one updateConnectorStatus call. The vendor id is not part of it, as the sequence
// test passes an empty one.
struct Change {
    unsigned int connector;
    ChargePointStatus status;
    ChargePointErrorCode error;
    std::string info;
    std::string vendor_error;
};

// The duration is the configuration text in seconds. The expected frames must be listed in sorted
// order, because the test sorts what it receives before comparing.
struct StatusCase {
    const char* name;
    const char* minimum_duration;
    std::vector<Change> changes;
    std::vector<std::string> frames;
};

class StatusSequenceTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusSequenceTest, FramesSeenByTheCentralSystem) {
    const StatusCase& param = GetParam();
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    Station station;
    station.accepted(csms);
    // Changed after accepted, so the boot frames are still sent with a duration of 0 and do not
    // slow the test down.
    station.ocpp_config.set("MinimumStatusDuration", param.minimum_duration);
    // Converts the configured seconds to milliseconds: "1" gives 1000.
    const long long delay = std::stoll(param.minimum_duration) * 1000;

    long long last_change = 0;
    for (const auto& change : param.changes) {
        // Taken before the call, so it is not later than the change itself. After the loop it
        // holds the time of the last change, from which the delay is counted.
        last_change = nowMs();
        ASSERT_TRUE(station.status->updateConnectorStatus(change.connector, change.status, change.error, change.info, "",
                                                          change.vendor_error));
    }
    std::vector<std::string> frames;
    for (size_t i = 0; i < param.frames.size(); i++) {
        auto event = csms.waitFor("call", action("StatusNotification"));
        ASSERT_TRUE(event);
        frames.push_back(statusOf(event));
        // With a duration of 1 s the frame may not arrive earlier than 950 ms after the last
        // change. The 50 ms also cover the zero-delay rows, where an earlier change may be sent
        // before the last one is made.
        EXPECT_GE(at(event), last_change + delay - 50);
        EXPECT_TRUE((*event)["params"].HasMember("timestamp"));
    }
    // Two workers send: the order across connectors is free
    std::sort(frames.begin(), frames.end());
    EXPECT_EQ(frames, param.frames);
    // Waits one second longer than the delay, so a late timer still has time to show an unwanted
    // frame. For BackWithinTheDelaySendsNothing this is the check that counts, as the loop above
    // does not run.
    EXPECT_FALSE(csms.waitFor("call", action("StatusNotification"), std::chrono::milliseconds(delay + 1000)));
}

// 60 characters, ten more than FieldsCutAndAbsent expects to find in the frame.
const std::string LONG_INFO(60, 'i');

// In BackWithinTheDelaySendsNothing connector 1 goes from Available to Preparing and back within 1
// s, so nothing differs when the delay ends. In LastStatusAfterTheDelay it ends at Charging, and
// Preparing is skipped. A repeated status with another error code is no change and adds no frame.
INSTANTIATE_TEST_SUITE_P(
    Sequences, StatusSequenceTest,
    ::testing::Values(
        StatusCase{"EveryChangeWithoutDelay", "0",
                   {{1, ChargePointStatus::Preparing, ChargePointErrorCode::NoError, "", ""},
                    {2, ChargePointStatus::Faulted, ChargePointErrorCode::NoError, "", ""},
                    {0, ChargePointStatus::Unavailable, ChargePointErrorCode::NoError, "", ""}},
                   {"0:Unavailable", "1:Preparing", "2:Faulted"}},
        StatusCase{"SameStatusOtherErrorDropped", "0",
                   {{1, ChargePointStatus::Faulted, ChargePointErrorCode::GroundFailure, LONG_INFO, "E1"},
                    {1, ChargePointStatus::Faulted, ChargePointErrorCode::OtherError, "", ""}},
                   {"1:Faulted"}},
        StatusCase{"BackWithinTheDelaySendsNothing", "1",
                   {{1, ChargePointStatus::Preparing, ChargePointErrorCode::NoError, "", ""},
                    {1, ChargePointStatus::Available, ChargePointErrorCode::NoError, "", ""}},
                   {}},
        StatusCase{"LastStatusAfterTheDelay", "1",
                   {{1, ChargePointStatus::Preparing, ChargePointErrorCode::NoError, "", ""},
                    {1, ChargePointStatus::Charging, ChargePointErrorCode::NoError, "", ""}},
                   {"1:Charging"}}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// Sent as given: the first change keeps its fields when the status repeats
TEST(StatusManagerStatus, FieldsCutAndAbsent) {
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    Station station;
    station.accepted(csms);
    // Every text is longer than its limit: 60 for info, 300 for the vendor id and 60 for the
    // vendor error code. They must arrive cut to 50, 255 and 50, since the peer checks frames
    // strictly.
    ASSERT_TRUE(station.status->updateConnectorStatus(1, ChargePointStatus::Faulted, ChargePointErrorCode::GroundFailure,
                                                      LONG_INFO, std::string(300, 'v'), std::string(60, 'e')));
    auto event = csms.waitFor("call", action("StatusNotification"));
    ASSERT_TRUE(event);
    const auto& params = (*event)["params"];
    EXPECT_EQ(std::string(params["info"].GetString()).size(), 50u);
    EXPECT_EQ(std::string(params["vendorId"].GetString()).size(), 255u);
    EXPECT_EQ(std::string(params["vendorErrorCode"].GetString()).size(), 50u);
    EXPECT_EQ(std::string(params["errorCode"].GetString()), "GroundFailure");
}

// One ChangeAvailability request, the answer the station's event handler gives to it, and the
// resulting frames in sorted order.
struct AvailabilityCase {
    const char* name;
    unsigned int connector;
    const char* type;
    AvailabilityStatus firmware;
    /** Empty: CALLERROR PropertyConstraintViolation */
    const char* answer;
    std::vector<std::string> frames;
};

class ChangeAvailabilityTest : public ::testing::TestWithParam<AvailabilityCase> {};

TEST_P(ChangeAvailabilityTest, AnswerAndStatuses) {
    const AvailabilityCase& param = GetParam();
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    Station station;
    // Set before any request can arrive, as this is what the handler returns when the manager asks
    // it.
    station.events.availability_answer = param.firmware;
    station.accepted(csms);

    csms.command(std::string(R"({"cmd":"call","method":"ChangeAvailability","params":{"connectorId":)") +
                 std::to_string(param.connector) + R"(,"type":")" + param.type + R"("}})");
    // Connector 3 does not exist, so the request fails before the event handler is asked, even
    // though the handler would have accepted it.
    if (param.answer[0] == '\0') {
        auto error = csms.waitFor("callError");
        ASSERT_TRUE(error);
        EXPECT_EQ(peertest::text(*error, "code"), "PropertyConstraintViolation");
        EXPECT_EQ(station.events.count("changeAvailabilityRequested"), 0u);
        return;
    }
    auto result = csms.waitFor("callResult");
    ASSERT_TRUE(result);
    EXPECT_EQ(std::string((*result)["result"]["status"].GetString()), param.answer);
    // Rows without frames pass straight through this call; for them the 500 ms wait below does the
    // checking.
    std::vector<std::string> frames = statusFrames(csms, param.frames.size());
    std::sort(frames.begin(), frames.end());
    EXPECT_EQ(frames, param.frames);
    EXPECT_FALSE(csms.waitFor("call", action("StatusNotification"), 500ms));

    // Scheduled and Rejected leave the stored availability alone, so for those rows all connectors
    // must still read Operative.
    const bool stored = param.firmware == AvailabilityStatus::Accepted;
    for (unsigned int id = 0; id <= 2; id++) {
        station.reload(id, [&](ocpp::chargepoint::Connector& c) {
            // Only the addressed connector is stored as changed. In WholeStation connector 0
            // becomes Inoperative, while 1 and 2 report Unavailable and yet keep Operative as
            // their own availability.
            const bool changed = stored && (id == param.connector);
            EXPECT_EQ(c.availability, changed ? AvailabilityTypeHelper.fromString(param.type) : AvailabilityType::Operative)
                << id;
        });
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ChangeAvailabilityTest,
    ::testing::Values(
        AvailabilityCase{"OneConnector", 1, "Inoperative", AvailabilityStatus::Accepted, "Accepted", {"1:Unavailable"}},
        AvailabilityCase{"WholeStation", 0, "Inoperative", AvailabilityStatus::Accepted, "Accepted",
                         {"0:Unavailable", "1:Unavailable", "2:Unavailable"}},
        AvailabilityCase{"Scheduled", 2, "Inoperative", AvailabilityStatus::Scheduled, "Scheduled", {}},
        AvailabilityCase{"Rejected", 2, "Inoperative", AvailabilityStatus::Rejected, "Rejected", {}},
        AvailabilityCase{"UnknownConnector", 3, "Inoperative", AvailabilityStatus::Accepted, "", {}}),
    [](const ::testing::TestParamInfo<AvailabilityCase>& info) { return info.param.name; });

// The request is raw JSON for the params. The action may be empty when no frames are expected,
// since it is used only inside the loop over the frames.
struct TriggerCase {
    const char* name;
    const char* request;
    const char* answer;
    const char* action;
    size_t frames;
};

class TriggerTest : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(TriggerTest, TriggeredFramesFollowTheAnswer) {
    const TriggerCase& param = GetParam();
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    Station station;
    station.keep<TriggerMessageHandler>(station);
    station.accepted(csms);
    // Baseline taken after the boot, so that the final difference counts the triggered frames
    // alone.
    const int before = csms.count("call");

    csms.command(std::string(R"({"cmd":"call","method":"TriggerMessage","params":)") + param.request + "}");
    auto answer = csms.waitFor("callResult");
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::string((*answer)["result"]["status"].GetString()), param.answer);
    for (size_t i = 0; i < param.frames; i++) {
        auto frame = csms.waitFor("call", action(param.action));
        ASSERT_TRUE(frame);
        // The peer must have the answer before a triggered frame, so a frame sent from within the
        // request handler would fail here.
        EXPECT_GE(at(frame), at(answer));
    }
    // No predicate means that a call of any action ends the wait. The 3600 s heartbeat period
    // keeps periodic heartbeats from arriving in this time.
    EXPECT_FALSE(csms.waitFor("call", nullptr, 600ms));
    EXPECT_EQ(csms.count("call") - before, static_cast<int>(param.frames));
}

// StatusOfAll expects three frames, one each for connectors 0, 1 and 2. The connector id in the
// Heartbeat row has no effect on the number of frames.
INSTANTIATE_TEST_SUITE_P(
    Messages, TriggerTest,
    ::testing::Values(TriggerCase{"StatusOfOne", R"({"requestedMessage":"StatusNotification","connectorId":2})",
                                  "Accepted", "StatusNotification", 1},
                      TriggerCase{"StatusOfAll", R"({"requestedMessage":"StatusNotification"})", "Accepted",
                                  "StatusNotification", 3},
                      TriggerCase{"Heartbeat", R"({"requestedMessage":"Heartbeat","connectorId":1})", "Accepted",
                                  "Heartbeat", 1},
                      TriggerCase{"NotServed", R"({"requestedMessage":"MeterValues"})", "Rejected", "", 0}),
    [](const ::testing::TestParamInfo<TriggerCase>& info) { return info.param.name; });

TEST(StatusManagerTrigger, ExtendedHandlersRegistered) {
    // A bare stack without a connection is enough, because constructing the manager already
    // registers its trigger handlers.
    ocpp16test::ManagerStack stack;
    StatusManager status(stack.stack_config, stack.ocpp_config, stack.events, stack.internal_config, stack.timer_pool,
                         stack.worker_pool, stack.connectors, stack.dispatcher, stack.sender, stack.converters,
                         stack.triggers);
    EXPECT_EQ(stack.triggers.standard.size(), 3u);
    EXPECT_EQ(stack.triggers.extended.size(), 3u);
    // A message type the manager does not serve is refused with false instead of being accepted
    // without effect.
    EXPECT_FALSE(status.onTriggerMessage(MessageTriggerEnumType::SignChargePointCertificate, {}));
    EXPECT_TRUE(stack.triggers.extended.count(MessageTriggerEnumType::StatusNotification));
}

// Jobs queued on a busy pool when the manager stops and goes do nothing afterwards
TEST(StatusManagerStop, QueuedJobsSendNothingAfterStop) {
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    Station station;
    station.keep<TriggerMessageHandler>(station);
    station.accepted(csms);

    std::mutex mutex;
    std::condition_variable cond;
    bool release = false;
    // Atomic because waitUntil reads it without holding the mutex.
    std::atomic<int> blocked{0};
    // One blocking job for each of the two workers, so everything queued afterwards stays in the
    // queue until release is set.
    for (int i = 0; i < 2; i++) {
        station.worker_pool.run<void>([&] {
            std::unique_lock<std::mutex> lock(mutex);
            blocked++;
            // The condition also covers spurious wake-ups and a release that happens before the
            // wait begins.
            cond.wait(lock, [&] { return release; });
        });
    }
    // Both workers have to be inside their job first; otherwise a free one could send the status
    // change before the manager is stopped.
    ASSERT_TRUE(peertest::waitUntil([&] { return blocked == 2; }));
    const int before = csms.count("call");
    ASSERT_TRUE(station.status->updateConnectorStatus(1, ChargePointStatus::Preparing, ChargePointErrorCode::NoError, "",
                                                      "", ""));
    // Along with the status change above and the ChangeAvailability below, this leaves work from
    // three different paths waiting on the pool.
    EXPECT_TRUE(station.status->onTriggerMessage(MessageTrigger::StatusNotification, {}));
    csms.command(R"({"cmd":"call","method":"ChangeAvailability","params":{"connectorId":0,"type":"Inoperative"}})");
    // The answer arrives while both workers are blocked, so answering the request does not depend
    // on the pool.
    ASSERT_TRUE(csms.waitFor("callResult"));
    // Stopping twice must be harmless. The manager is then destroyed while its jobs are still
    // queued, so a job that runs later must not touch it.
    station.status->stop();
    station.status->stop();
    station.status.reset();
    {
        // The flag is set under the mutex so that a worker cannot check it, find it false and then
        // miss the notification.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cond.notify_all();
    // The queued jobs can run from here on; one second without any call, and an unchanged total,
    // shows that they sent nothing.
    EXPECT_FALSE(csms.waitFor("call", nullptr, 1000ms));
    EXPECT_EQ(csms.count("call"), before);
}

}  // namespace
