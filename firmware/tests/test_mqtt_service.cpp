// The MQTT protocol service against a mosquitto broker started by the test on a free loopback
// port, commands published with mosquitto_pub, over the process-wide charge-point manager with
// simulated charge points.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kesl/cp/simulator/simulator_manager.h"
#include "kesl/protocol/mqtt_protocol_service.h"
#include "mosquitto_broker.h"
#include "protocol_station_support.h"
#include "scratch_dir.h"
#include "support/log_lines.h"

namespace {

using kesl::protocol::MqttProtocolService;
using kesl::protocol::ProtocolConnectionStatusE;
using nlohmann::json;
using stationtest::AuthorizedByE;
using stationtest::InternalId;
using testsupport::eventually;

// Goes to eventually() as the limit of each wait here, so a state that never comes fails the test
// instead of hanging it.
constexpr long kPatienceMs = 30000;
const std::string kUser = "station";
// Kept distinctive because TearDown searches the log for this text, and a common word could match
// by chance.
const std::string kPassword = "Pw-7f3a9c-never-logged";
const std::string kTopic = "site/charger/cmd";

// The broker is built in SetUp but not started, so each test decides whether it comes up before
// the service or after it. The settings must be in place before the service starts.
class MqttServiceTest : public stationtest::SimulatedStation {
protected:
    void SetUp() override {
        // The same port goes to the broker and, through settings(), to the service, so the two
        // agree.
        m_port = stationtest::freePort();
        m_broker = std::make_unique<brokertest::MosquittoBroker>(m_dir.path(), m_port, kUser, kPassword);
    }

    void TearDown() override {
        // The service stops before its broker goes away, so teardown is not a lost connection to
        // it. The password check comes last and so also covers what the shutdown logs.
        m_service.stop();
        m_broker.reset();
        EXPECT_FALSE(m_log.contains(kPassword)) << "the password reached the log";
        stationtest::SimulatedStation::TearDown();
    }

    // Starts from a complete section without TLS and lays `extra` over it: a key already there is
    // replaced, a new one added. With {"use_tls", true} the six base keys stay and a seventh joins
    // them.
    json settings(json extra = json::object()) const {
        json section = {{"enabled", true},   {"broker_address", "127.0.0.1"}, {"port", m_port},
                        {"username", kUser}, {"password", kPassword},         {"topic", kTopic}};
        section.update(extra);
        return section;
    }
    void configure(json extra = json::object()) { stationtest::setProtocols({{"mqtt", settings(extra)}}); }

    bool waitForStatus(ProtocolConnectionStatusE status) {
        return eventually([&] { return m_service.connectionStatus() == status; }, kPatienceMs);
    }

    // Returns once a command can get through. Being connected is not enough: a broker drops an
    // ordinary message that has no subscriber yet, so the subscription is waited for too. A failed
    // ASSERT leaves only this helper, not the calling test.
    void startConnected() {
        configure();
        ASSERT_TRUE(m_broker->start());
        ASSERT_TRUE(m_service.start()) << m_service.lastError().c_str();
        ASSERT_TRUE(waitForStatus(ProtocolConnectionStatusE::Connected)) << m_service.lastError().c_str();
        // The subscription is in place once the broker has seen it.
        ASSERT_TRUE(eventually([&] { return m_log.contains("[MQTT] Subscribed to"); }, kPatienceMs));
    }

    // Waiting for false succeeds at once on a charge point that was never authorised, so the
    // session has to exist before the command that ends it.
    bool waitAuthorized(InternalId id, bool authorized) {
        return eventually([&] { return status(id).authorized.value() == authorized; }, kPatienceMs);
    }

    static void connectVehicle(InternalId id) {
        kesl::cp::simulator::SimAction action;
        action.kind = kesl::cp::simulator::SimActionKindE::ConnectVehicle;
        ASSERT_TRUE(kesl::cp::simulator::SimulatorManager::instance().applyAction(id, action));
    }

    // Declared before the broker, which is built on its path: members are destroyed in reverse
    // order, so the folder outlives it.
    testdir::ScratchDir m_dir;
    testsupport::LogLines m_log;
    uint16_t m_port = 0;
    std::unique_ptr<brokertest::MosquittoBroker> m_broker;
    MqttProtocolService m_service;
};

TEST_F(MqttServiceTest, AuthorisesTheNamedChargePointOrTheOneWithAVehicle) {
    const InternalId first = addChargePoint();
    const InternalId second = addChargePoint();
    connectVehicle(second);
    startConnected();
    // The whole object is compared, so an additional key such as last_error would fail here.
    EXPECT_EQ(m_service.statusJson(),
              (json{{"running", true}, {"connection_status", "Connected"}, {"connected", true}}));

    ASSERT_TRUE(m_broker->publish(
        kTopic, json{{"cmd", "authorize"}, {"token", "tok-second"}, {"internal_id", second.value()}}.dump()));
    ASSERT_TRUE(waitAuthorized(second, true));
    EXPECT_EQ(status(second).authorized_by.value(), AuthorizedByE::mqtt);
    EXPECT_EQ(std::string(status(second).token.value().c_str()), "tok-second");

    // Both charge points now have a car, but the second already holds its authorisation, so the
    // command without an internal_id is expected to land on the first.
    connectVehicle(first);
    ASSERT_TRUE(m_broker->publish(kTopic, R"({"cmd": "authorize", "token": "tok-first"})"));
    ASSERT_TRUE(waitAuthorized(first, true));
    EXPECT_EQ(status(first).authorized_by.value(), AuthorizedByE::mqtt);
}

TEST_F(MqttServiceTest, DeauthoriseEndsOnlyTheSessionsMqttAuthorised) {
    const InternalId mqttSession = addChargePoint();
    const InternalId cardSession = addChargePoint();
    // Both sessions are opened directly on the manager, so they differ in who authorised them
    // before the service runs.
    ASSERT_EQ(manager().authorize(mqttSession, "tok", AuthorizedByE::mqtt), zyl::ErrorE::Ok);
    ASSERT_EQ(manager().authorize(cardSession, "card", AuthorizedByE::rfid), zyl::ErrorE::Ok);
    startConnected();

    // Names no charge point, so the origin of each session decides whether it ends.
    ASSERT_TRUE(m_broker->publish(kTopic, R"({"cmd": "deauthorize"})"));
    ASSERT_TRUE(waitAuthorized(mqttSession, false));
    ASSERT_TRUE(eventually([&] { return m_log.contains("MQTT: deauthorize all"); }, kPatienceMs));
    EXPECT_TRUE(status(cardSession).authorized.value());
    EXPECT_EQ(status(cardSession).authorized_by.value(), AuthorizedByE::rfid);
}

// The log text is matched as a fragment: for parse failures it stops at the colon, leaving the
// parser's own wording open.
struct PayloadCase {
    const char* payload;
    const char* logLine;
};

TEST_F(MqttServiceTest, MalformedCommandsAreDroppedWithTheirReason) {
    const InternalId cp = addChargePoint();
    // With a car present, a command without an internal_id that was wrongly accepted would have a
    // target and show up in the final check.
    connectVehicle(cp);
    startConnected();
    const std::string target = std::to_string(cp.value());
    // Text that is no JSON, a value that is no object, a field of the wrong type and an empty
    // payload all count as parse failures. Commands are case-sensitive. The id 4294967296 is 2^32,
    // one above the largest 32-bit value; cut to 32 bits it would become 0.
    const std::vector<PayloadCase> cases = {
        {"not json", "MQTT: failed to parse message:"},
        {"[1, 2]", "MQTT: failed to parse message:"},
        {R"({"cmd": 7})", "MQTT: failed to parse message:"},
        {R"({"cmd": "authorize", "token": 5})", "MQTT: failed to parse message:"},
        {R"({"cmd": "authorize"})", "MQTT authorize: missing token"},
        {R"({"cmd": "authorize", "token": ""})", "MQTT authorize: missing token"},
        {R"({"cmd": "AUTHORIZE", "token": "x"})", "MQTT: unknown command 'AUTHORIZE'"},
        {R"({"cmd": "authorize", "token": "x", "internal_id": 4294967296})",
         "MQTT authorize: internal_id 4294967296 is out of range, message dropped"},
        {"", "MQTT: failed to parse message:"},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.payload);
        // Five cases expect the same parse-failure line, so one left over from the case before
        // would satisfy the next.
        m_log.clear();
        ASSERT_TRUE(m_broker->publish(kTopic, c.payload));
        EXPECT_TRUE(eventually([&] { return m_log.contains(c.logLine); }, kPatienceMs));
    }
    // One check after the loop is enough, as nothing in it deauthorises.
    EXPECT_FALSE(status(cp).authorized.value());
}

TEST_F(MqttServiceTest, RetainedCommandIsIgnored) {
    const InternalId cp = addChargePoint();
    connectVehicle(cp);
    configure();
    ASSERT_TRUE(m_broker->start());
    // Published with the retain flag before the service subscribes: the broker stores it and
    // delivers it marked as retained on subscription. A client already subscribed would normally
    // get it as a live message.
    ASSERT_TRUE(m_broker->publish(kTopic, R"({"cmd": "authorize", "token": "stale"})", true));

    // No wait for the connection is needed: the log line awaited next can only come once the
    // subscription has delivered the retained message.
    ASSERT_TRUE(m_service.start());
    ASSERT_TRUE(eventually(
        [&] { return m_log.contains("MQTT: retained message on '" + kTopic + "' ignored"); }, kPatienceMs));
    // A live command after it still acts: the retained one was dropped, not delayed.
    ASSERT_TRUE(m_broker->publish(kTopic, R"({"cmd": "authorize", "token": "live"})"));
    ASSERT_TRUE(waitAuthorized(cp, true));
    // The token tells which command acted; the authorised state alone could also come from the
    // retained one.
    EXPECT_EQ(std::string(status(cp).token.value().c_str()), "live");
}

// `protocols` is the whole protocols section, so a case can leave mqtt out altogether. `error`
// must equal last_error exactly, not just be part of it.
struct RefusedStart {
    const char* what;
    json protocols;
    const char* error;
};

TEST_F(MqttServiceTest, RefusesToStartWithUnsafeOrIncompleteSettings) {
    auto with = [&](json change) {
        json section = settings();
        section.update(change);
        return json{{"mqtt", section}};
    };
    // Removes the key altogether, where with() can only give it another value: an absent topic and
    // an empty one are separate cases.
    auto without = [&](const char* key) {
        json section = settings();
        section.erase(key);
        return json{{"mqtt", section}};
    };
    const std::vector<RefusedStart> cases = {
        {"no section", json::object(), "No MQTT config found in protocols section"},
        {"not an object", {{"mqtt", "broker"}}, "MQTT config is not an object"},
        {"disabled", with({{"enabled", false}}), "MQTT disabled in config"},
        {"no broker", with({{"broker_address", ""}}), "MQTT broker address not configured"},
        {"generated empty topic", with({{"topic", ""}}),
         "MQTT topic must name one topic, without '+' or '#'"},
        {"no topic", without("topic"), "MQTT topic must name one topic, without '+' or '#'"},
        {"every topic", with({{"topic", "#"}}), "MQTT topic must name one topic, without '+' or '#'"},
        {"single-level wildcard", with({{"topic", "site/+/cmd"}}),
         "MQTT topic must name one topic, without '+' or '#'"},
        {"user without password", with({{"password", ""}}),
         "MQTT username and password must be given together"},
        {"password without user", without("username"), "MQTT username and password must be given together"},
        {"port as text", with({{"port", "1883"}}), "MQTT port must be 1-65535"},
        {"port 0", with({{"port", 0}}), "MQTT port must be 1-65535"},
        {"enabled as text", with({{"enabled", "yes"}}), "MQTT setting 'enabled' must be true or false"},
        {"client certificate without key", with({{"use_tls", true}, {"client_cert", "/etc/kesl/c.pem"}}),
         "MQTT client certificate and key must be given together"},
    };
    // No broker runs here, as the refusal has to come from start() itself. The one service object
    // is reused, so each refusal must replace the error of the case before.
    for (const RefusedStart& c : cases) {
        SCOPED_TRACE(c.what);
        stationtest::setProtocols(c.protocols);
        EXPECT_FALSE(m_service.start());
        EXPECT_FALSE(m_service.running());
        EXPECT_EQ(m_service.statusJson(), (json{{"running", false},
                                                {"connection_status", "Disconnected"},
                                                {"connected", false},
                                                {"last_error", c.error}}));
    }
}

TEST_F(MqttServiceTest, StatusFollowsTheBrokerAndTheSubscriptionComesBack) {
    const InternalId cp = addChargePoint();
    connectVehicle(cp);
    configure();
    // Broker down: started, but only connecting.
    ASSERT_TRUE(m_service.start());
    EXPECT_EQ(m_service.connectionStatus(), ProtocolConnectionStatusE::Connecting);
    // The fallback is the opposite of the expected value, so a missing key fails the check instead
    // of passing it.
    EXPECT_FALSE(m_service.statusJson().value("connected", true));

    ASSERT_TRUE(m_broker->start());
    ASSERT_TRUE(waitForStatus(ProtocolConnectionStatusE::Connected)) << m_service.lastError().c_str();
    EXPECT_TRUE(m_service.statusJson().value("connected", false));

    m_broker->kill();
    // Losing the broker leads back to Connecting, not Disconnected: the service is still running
    // and reconnects without another start().
    ASSERT_TRUE(waitForStatus(ProtocolConnectionStatusE::Connecting));
    EXPECT_FALSE(m_service.statusJson().value("connected", true));

    // Drops the line of the first subscription, so the one awaited below must belong to the new
    // connection.
    m_log.clear();
    ASSERT_TRUE(m_broker->start());
    ASSERT_TRUE(waitForStatus(ProtocolConnectionStatusE::Connected));
    ASSERT_TRUE(eventually([&] { return m_log.contains("[MQTT] Subscribed to"); }, kPatienceMs));
    ASSERT_TRUE(m_broker->publish(
        kTopic, json{{"cmd", "authorize"}, {"token", "after"}, {"internal_id", cp.value()}}.dump()));
    EXPECT_TRUE(waitAuthorized(cp, true));

    m_service.stop();
    EXPECT_EQ(m_service.connectionStatus(), ProtocolConnectionStatusE::Disconnected);
}

TEST_F(MqttServiceTest, TlsConnectsWithTheRightCaOnly) {
    brokertest::BrokerTls right;
    brokertest::BrokerTls foreign;
    ASSERT_TRUE(brokertest::makeCertificates(m_dir.path(), "station-ca", right));
    ASSERT_TRUE(brokertest::makeCertificates(m_dir.path(), "foreign-ca", foreign));
    // Replaces the plain broker from SetUp, which was never started, on the same port, so
    // settings() still fits.
    m_broker = std::make_unique<brokertest::MosquittoBroker>(m_dir.path(), m_port, kUser, kPassword, &right);
    ASSERT_TRUE(m_broker->start());

    // First a CA that did not sign the broker's certificate: the attempt must fail, yet the
    // service stays in Connecting instead of giving up.
    configure({{"use_tls", true}, {"ca_cert", foreign.caFile}});
    ASSERT_TRUE(m_service.start());
    ASSERT_TRUE(eventually([&] { return m_log.contains("[MQTT] Connection attempt failed"); }, kPatienceMs));
    EXPECT_EQ(m_service.connectionStatus(), ProtocolConnectionStatusE::Connecting);
    m_service.stop();

    const InternalId cp = addChargePoint();
    connectVehicle(cp);
    // Only the CA differs from the failed run, so the connection now depends on that alone. The
    // command then shows that messages arrive over TLS as well.
    configure({{"use_tls", true}, {"ca_cert", right.caFile}});
    ASSERT_TRUE(m_service.start());
    ASSERT_TRUE(waitForStatus(ProtocolConnectionStatusE::Connected)) << m_service.lastError().c_str();
    ASSERT_TRUE(eventually([&] { return m_log.contains("[MQTT] Subscribed to"); }, kPatienceMs));
    ASSERT_TRUE(m_broker->publish(
        kTopic, json{{"cmd", "authorize"}, {"token", "tls"}, {"internal_id", cp.value()}}.dump()));
    EXPECT_TRUE(waitAuthorized(cp, true));
}

}  // namespace
