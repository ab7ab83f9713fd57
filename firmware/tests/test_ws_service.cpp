// The local websocket server against real node `ws` clients on 127.0.0.1 and ::1: replay of the
// device status on connect, each event once to a client that opens while events come, the
// publisher's turns, the handshake and message limits, client messages on the message channel,
// and the coordination relay.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "drivers/rfid/elatec_hid_flasher.h"
#include "kesl/event/rfid_events.h"
#include "kesl/kesl_button_manager.h"
#include "kesl/kesl_device/device_records.h"
#include "kesl/security/rate_limiter.h"
#include "kesl/ws/kesl_websocket_service.h"
#include "kesl/ws/websocket_message_event.h"
#include "scratch_dir.h"
#include "support/log_lines.h"
#include "ws_test_support.h"
#include "zyl/fs.h"

namespace {

using kesl::ws::KESLWebsocketService;
using kesl::ws::WebsocketSettings;
using nlohmann::json;
using wstest::Clock;
using wstest::Server;
using wstest::WsClients;

kesl::DeviceStatusEvent deviceEvent(kesl::device::StateE state) {
    kesl::DeviceStatus status;
    status.state.set(state);
    return kesl::DeviceStatusEvent(status);
}

// Messages the clients sent, as the message channel delivers them.
class ChannelMessages {
public:
    explicit ChannelMessages(KESLWebsocketService& service) { EXPECT_TRUE(service.subscribe(m_receiver, {})); }
    // The next message, or null when none comes in time.
    json next() {
        json got;
        peertest::waitUntil([&] {
            auto event = m_receiver.receive();
            if (!event) return false;
            got = static_cast<kesl::ws::WebsocketMessageEvent const&>(**event).getJSON();
            return true;
        });
        return got;
    }

private:
    zyl::event::channel::EventReceiver m_receiver;
};

TEST(WebsocketServer, NewClientGetsTheLatestDeviceStatusFirstAndPushesFollowRequests) {
    Server server;
    WsClients clients;
    ASSERT_TRUE(clients.started());
    server.service.emit(deviceEvent(kesl::device::StateE::init));
    server.service.emit(deviceEvent(kesl::device::StateE::maintenance));
    // The publisher drains both; the source keeps the latest for new clients.
    clients.connect("a", server.url());
    ASSERT_TRUE(clients.opened("a"));
    json first = clients.next("a");
    EXPECT_EQ(first["event"], "device_event");
    EXPECT_EQ(first["payload"]["status"]["status"], "maintenance") << first;

    // A publish-now request gives a status push within a few hundred ms.
    const auto asked = Clock::now();
    server.service.requestStatusPush();
    json push = clients.next("a", "charge_point_event");
    ASSERT_TRUE(push.is_object());
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(1500));
    for (char const* key : {"payload", "energymeter_status", "maintenance_mode", "auto_authorize", "timer_active"}) {
        EXPECT_TRUE(push.contains(key)) << key << " " << push;
    }
    // Compact text with sorted keys, as the library writes it.
    EXPECT_EQ(push.dump(), json::parse(push.dump()).dump());
}

TEST(WebsocketServer, IdlePushesComeEvery51Turns) {
    Server server;
    WsClients clients;
    ASSERT_TRUE(clients.started());
    clients.connect("a", server.url());
    ASSERT_TRUE(clients.opened("a"));
    ASSERT_TRUE(clients.next("a", "charge_point_event").is_object());
    const auto first = Clock::now();
    ASSERT_TRUE(clients.next("a", "charge_point_event").is_object());
    const auto interval = Clock::now() - first;
    EXPECT_GE(interval, std::chrono::milliseconds(4900));
    EXPECT_LT(interval, std::chrono::milliseconds(12000));
}

TEST(WebsocketServer, QueuedEventsLeaveOnePerTurnEachFollowedByAStatusPush) {
    Server server;
    WsClients clients;
    ASSERT_TRUE(clients.started());
    clients.connect("a", server.url());
    ASSERT_TRUE(clients.opened("a"));
    // The server has taken the client once a device status reaches it (the latest one is kept
    // for a client that comes later), so no event below goes out before it.
    server.service.emit(deviceEvent(kesl::device::StateE::init));
    ASSERT_TRUE(clients.next("a", "device_event").is_object());
    // A client that opened after that emit had the status replayed, while the emitted one may
    // still wait in the publisher's queue, where the later status below would take its place
    // (ahead of the events before it). Of two status pushes asked for one after the other, the
    // second comes from a pass begun after the first push: the status had left the queue by then.
    for (int push = 0; push < 2; ++push) {
        server.service.requestStatusPush();
        ASSERT_TRUE(clients.next("a", "charge_point_event").is_object()) << "push " << push;
    }

    // A press and its release both arrive: button events keep duplicates.
    server.service.emit(kesl::ButtonEvent(17, true, 0));
    server.service.emit(kesl::ButtonEvent(17, false, 0));
    server.service.emit(kesl::rfid::RFIDCardAcceptedEvent("04AABB"));
    server.service.emit(deviceEvent(kesl::device::StateE::operational));

    std::vector<std::string> events;
    while (events.size() < 4) {
        json message = clients.next("a");
        ASSERT_TRUE(message.is_object()) << "after " << events.size() << " events";
        if (message["event"] == "charge_point_event") continue;
        std::string kind = message["event"].get<std::string>();
        if (kind == "button_event") kind += " " + message["payload"]["state"].get<std::string>();
        events.push_back(kind);
        // The turn that took the event ends with a status push.
        EXPECT_EQ(clients.next("a")["event"], "charge_point_event") << kind;
    }
    EXPECT_EQ(events, (std::vector<std::string>{"button_event press", "button_event release", "rfid_card_accepted",
                                                 "device_event"}));
}

// A numbered event of the test; a persistent one is kept for a client that comes later.
class CountEvent : public zyl::event::SerializableEventBase {
public:
    static constexpr uint32_t kPersistentId = 0x7e570001;
    static constexpr uint32_t kPlainId = 0x7e570002;

    CountEvent(bool persistent, int number)
        : SerializableEventBase(persistent ? kPersistentId : kPlainId, persistent ? 0 : 1, persistent ? 1 : 0),
          m_number(number) {}
    zyl::UniquePtr<zyl::event::EventBase> clone() const override {
        return zyl::UniquePtr<zyl::event::EventBase>(new CountEvent(*this));
    }
    json serialize() const override {
        return {{"event", persistent() == 1 ? "persistent_count" : "count"}, {"number", m_number}};
    }

private:
    int m_number;
};

// Clients open while events are emitted, each at another moment of the publisher's turns: a
// persistent event waits a turn while a plain one goes first. Each client gets every event
// once, in order: the persistent ones from the one replayed at its open (or the first after it)
// on, the plain ones from the first published after its open on, both up to the last.
TEST(WebsocketServer, AClientOpeningWhileEventsAreEmittedGetsEachOnce) {
    WebsocketSettings settings = wstest::freePortSettings();
    settings.publishPeriodMs = 10;
    Server server(settings);
    WsClients clients;
    ASSERT_TRUE(clients.started());
    clients.connect("watch", server.url());
    ASSERT_TRUE(clients.opened("watch"));
    // The server has taken the watch in once a status push reaches it (a push asked for before
    // goes to no one; the periodic one follows). Else it could get a persistent event replayed
    // at its open while the publisher still holds it, and the next one would replace it in the
    // queue, ahead of the plain one emitted before it.
    server.service.requestStatusPush();
    ASSERT_TRUE(clients.next("watch", "charge_point_event").is_object());

    int number = 0;
    // Emits both events of the next number and waits until the publisher has sent both.
    auto emitBoth = [&] {
        ++number;
        server.service.emit(CountEvent(false, number));
        server.service.emit(CountEvent(true, number));
        for (;;) {
            json message = clients.next("watch");
            ASSERT_TRUE(message.is_object()) << number;
            if (message["event"] == "persistent_count" && message["number"] == number) return;
        }
    };
    for (int round = 0; round < 30; ++round) {
        const std::string id = "client" + std::to_string(round);
        clients.connect(id, server.url());
        for (int i = 0; i < 1 + round % 5; ++i) emitBoth();
        ASSERT_TRUE(clients.opened(id)) << id;
        std::map<std::string, std::vector<int>> got;
        auto take = [&] {
            json message = clients.next(id);
            ASSERT_TRUE(message.is_object()) << id;
            if (message["event"] != "charge_point_event") got[message["event"]].push_back(message["number"]);
        };
        // The client may see its handshake done before the server has taken it in: its first
        // message (the replay at its open, or a published one) shows that the server has, so
        // that the last events are published to it
        take();
        ASSERT_FALSE(HasFatalFailure());
        emitBoth();
        while (!HasFatalFailure() && (got["persistent_count"].empty() || got["persistent_count"].back() != number)) {
            take();
        }
        ASSERT_FALSE(HasFatalFailure());
        for (auto const& [kind, numbers] : got) {
            ASSERT_FALSE(numbers.empty()) << id << " " << kind;
            std::vector<int> once(static_cast<size_t>(number - numbers.front() + 1));
            std::iota(once.begin(), once.end(), numbers.front());
            EXPECT_EQ(numbers, once) << id << " " << kind;
        }
        ASSERT_FALSE(got["count"].empty()) << id;
        EXPECT_EQ(got["count"].back(), number) << id;
        clients.close(id);
        ASSERT_NE(clients.closed(id), 0) << id;
    }
}

TEST(WebsocketServer, HandshakeAndMessageLimits) {
    WebsocketSettings settings = wstest::freePortSettings();
    settings.allowedOrigins = {"http://display.local"};
    settings.maxConnections = 3;
    Server server(settings);
    ChannelMessages channel(server.service);
    WsClients clients;
    ASSERT_TRUE(clients.started());

    struct Handshake {
        char const* id;
        char const* origin;
        int status;
    };
    const Handshake handshakes[] = {
        {"tool", "", 101},                          // tools and stations send no Origin
        {"display", "http://display.local", 101},   // listed
        {"browser", "http://evil.example", 403},    // not listed
        {"third", "", 101},                         // the cap is three
        {"fourth", "", 503},
    };
    for (Handshake const& h : handshakes) {
        clients.connect(h.id, server.url(), h.origin);
        EXPECT_EQ(clients.handshake(h.id), h.status) << h.id;
    }
    // A closed connection frees its place.
    clients.close("third");
    ASSERT_NE(clients.closed("third"), 0);
    int attempt = 0;
    ASSERT_TRUE(peertest::waitUntil([&] {
        const std::string id = "again" + std::to_string(++attempt);
        clients.connect(id, server.url());
        return clients.handshake(id) == 101;
    }));

    // Messages that are not coordination messages reach the channel; text that is not JSON
    // is dropped; the connection stays open throughout.
    const std::string atLimit = "{\"pad\":\"" + std::string(kesl::ws::WS_MAX_MESSAGE_SIZE - 10, 'x') + "\"}";
    ASSERT_EQ(atLimit.size(), kesl::ws::WS_MAX_MESSAGE_SIZE);
    const std::vector<std::pair<std::string, json>> messages = {
        {"not json{", nullptr},
        {"[1,2]", json::array({1, 2})},
        {"{\"led\":1}", json{{"led", 1}}},
        {"{\"type\":5}", json{{"type", 5}}},
        {"{\"type\":\"NOT_A_TYPE\"}", json{{"type", "NOT_A_TYPE"}}},
        {atLimit, json::parse(atLimit)},
    };
    for (auto const& [text, expected] : messages) clients.send("tool", text);
    for (auto const& [text, expected] : messages) {
        if (expected.is_null()) continue;
        EXPECT_EQ(channel.next(), expected) << text.substr(0, 40);
    }
    // One byte above the limit closes the connection with 1009.
    clients.send("tool", "{\"pad\":\"" + std::string(kesl::ws::WS_MAX_MESSAGE_SIZE - 9, 'x') + "\"}");
    EXPECT_EQ(clients.closed("tool"), 1009);
}

// A coordination service stand-in: records what it gets, accepts announcements signed
// "good", answers a challenge at once on the server's thread.
class Coordination {
public:
    explicit Coordination(KESLWebsocketService& service) : m_service(service) {
        service.setCoordinationMessageHandler([this](json const& message, zyl::String const& address) {
            const std::string type = message["type"];
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_seen.emplace_back(type, std::string(address.c_str()));
            }
            if (type == "AUTH_CHALLENGE") {
                m_answered = m_service.sendCoordinationMessage(address, {{"type", "AUTH_RESPONSE"}, {"nonce", message["nonce"]}});
            }
            return type != "STATION_ANNOUNCE" || message.value("signature", "") == "good";
        });
    }
    // The sender address of the n-th message handled, waiting for it.
    std::string address(size_t n) {
        std::string got;
        peertest::waitUntil([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_seen.size() <= n) return false;
            got = m_seen[n].second;
            return true;
        });
        return got;
    }
    std::vector<std::string> types() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> result;
        for (auto const& seen : m_seen) result.push_back(seen.first);
        return result;
    }
    std::atomic<bool> m_answered{false};

private:
    KESLWebsocketService& m_service;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_seen;
};

json announce(char const* station, char const* signature) {
    return {{"type", "STATION_ANNOUNCE"}, {"station_id", station}, {"energy_group_id", 7},
            {"topological_group_id", 3}, {"signature", signature}};
}

TEST(WebsocketServer, CoordinationRelay) {
    Server server;
    Coordination coordination(server.service);
    ChannelMessages channel(server.service);
    WsClients clients;
    ASSERT_TRUE(clients.started());
    clients.connect("accepted", server.url());
    clients.connect("refused", server.url("[::1]"));
    clients.connect("silent", server.url());
    for (char const* id : {"accepted", "refused", "silent"}) ASSERT_TRUE(clients.opened(id)) << id;

    clients.send("accepted", announce("A", "good").dump());
    const std::string accepted = coordination.address(0);
    clients.send("refused", announce("B", "forged").dump());
    const std::string refused = coordination.address(1);
    clients.send("silent", json{{"type", "HEARTBEAT"}}.dump());
    const std::string silent = coordination.address(2);
    // Each with its port; an IPv4 peer of the dual-stack socket by its IPv4 address.
    EXPECT_EQ(accepted.rfind("127.0.0.1:", 0), 0u) << accepted;
    EXPECT_EQ(refused.rfind("[::1]:", 0), 0u) << refused;
    EXPECT_NE(accepted, silent);

    server.service.broadcastToEnergyGroup(8, {{"type", "HEARTBEAT"}, {"to", "energy 8"}});
    server.service.broadcastToEnergyGroup(7, {{"type", "HEARTBEAT"}, {"to", "energy 7"}});
    server.service.broadcastToTopologicalGroup(3, {{"type", "DISPLAY_STATE_UPDATE"}, {"to", "topo 3"}});
    server.service.broadcastToTopologicalGroup(4, {{"type", "DISPLAY_STATE_UPDATE"}, {"to", "topo 4"}});
    server.service.broadcastCoordinationMessage({{"type", "STATION_ANNOUNCE"}, {"to", "all"}});
    // Unannounced connections are reached by address only.
    for (std::string const& address : {accepted, refused, silent}) {
        EXPECT_TRUE(server.service.sendCoordinationMessage(zyl::String(address.c_str()),
                                                           {{"type", "HEARTBEAT"}, {"to", "direct"}}));
    }
    const std::pair<char const*, std::vector<std::string>> expected[] = {
        {"accepted", {"energy 7", "topo 3", "all", "direct"}},
        {"refused", {"direct"}},
        {"silent", {"direct"}},
    };
    for (auto const& [id, texts] : expected) {
        std::vector<std::string> got;
        while (got.size() < texts.size()) {
            json message = clients.nextHaving(id, "to");
            ASSERT_TRUE(message.is_object()) << id;
            got.push_back(message["to"]);
        }
        EXPECT_EQ(got, texts) << id;
    }
    // An address is matched as the handler got it.
    EXPECT_FALSE(server.service.sendCoordinationMessage(
        zyl::String(accepted.substr(0, accepted.rfind(':')).c_str()), {{"type", "HEARTBEAT"}}));
    EXPECT_FALSE(server.service.sendCoordinationMessage(
        zyl::String(("[::ffff:127.0.0.1]" + accepted.substr(accepted.rfind(':'))).c_str()), {{"type", "HEARTBEAT"}}));

    // A handler that answers on the server's own thread.
    clients.send("silent", json{{"type", "AUTH_CHALLENGE"}, {"nonce", "n1"}}.dump());
    json answer = clients.nextHaving("silent", "type");
    EXPECT_EQ(answer, (json{{"type", "AUTH_RESPONSE"}, {"nonce", "n1"}}));
    EXPECT_TRUE(coordination.m_answered.load());

    // A signed sync chunk exceeds a client's limit: allowed only to the accepted station.
    const std::string chunk =
        json{{"type", "SYNC_DATA_CHUNK"}, {"data", std::string(92 * 1024, 'c')}}.dump();
    clients.send("accepted", chunk);
    clients.send("refused", chunk);
    EXPECT_EQ(clients.closed("refused"), 1009);
    ASSERT_FALSE(coordination.address(4).empty());
    EXPECT_EQ(coordination.types()[4], "SYNC_DATA_CHUNK");
    EXPECT_EQ(coordination.address(4), accepted);

    // Closing removes the station: no longer addressed, no longer in its groups.
    clients.close("accepted");
    ASSERT_NE(clients.closed("accepted"), 0);
    EXPECT_TRUE(peertest::waitUntil(
        [&] { return !server.service.sendCoordinationMessage(zyl::String(accepted.c_str()), {{"type", "HEARTBEAT"}}); }));

    // Only coordination types went to the handler; nothing of this reached the channel.
    EXPECT_EQ(coordination.types(), (std::vector<std::string>{"STATION_ANNOUNCE", "STATION_ANNOUNCE", "HEARTBEAT",
                                                               "AUTH_CHALLENGE", "SYNC_DATA_CHUNK"}));
    clients.send("silent", json{{"seq", "last"}}.dump());
    EXPECT_EQ(channel.next(), (json{{"seq", "last"}}));
}

// With a token set, a connection that did not present it relays coordination messages both
// ways, as a peer station's does, and gets nothing else; its other messages go nowhere.
TEST(WebsocketServer, WithATokenOnlyTheCoordinationRelayServesAConnectionWithoutIt) {
    WebsocketSettings settings = wstest::freePortSettings();
    settings.token = "t0k";
    Server server(settings);
    Coordination coordination(server.service);
    ChannelMessages channel(server.service);
    WsClients clients;
    ASSERT_TRUE(clients.started());
    server.service.emit(deviceEvent(kesl::device::StateE::init));
    clients.connectFrom("peer", server.url(), "127.0.0.2");
    clients.connectFrom("display", server.url(), "127.0.0.1", "Bearer t0k");
    for (char const* id : {"peer", "display"}) ASSERT_TRUE(clients.opened(id)) << id;
    EXPECT_EQ(clients.next("display").value("event", ""), "device_event");

    clients.send("peer", announce("A", "good").dump());
    ASSERT_FALSE(coordination.address(0).empty());
    server.service.broadcastCoordinationMessage({{"type", "HEARTBEAT"}, {"to", "all"}});
    EXPECT_EQ(clients.next("peer"), (json{{"type", "HEARTBEAT"}, {"to", "all"}}));

    // The peer's message before its heartbeat was handled when the heartbeat is.
    clients.send("peer", json{{"led", 1}}.dump());
    clients.send("peer", json{{"type", "HEARTBEAT"}}.dump());
    ASSERT_FALSE(coordination.address(1).empty());
    clients.send("display", json{{"seq", "last"}}.dump());
    EXPECT_EQ(channel.next(), (json{{"seq", "last"}}));
}

// Guesses of the token are limited by the HTTP API's limiter for every client but the station
// itself: once its bucket is empty a client is answered 429, even with the right token.
TEST(WebsocketServer, TokenGuessesAreRateLimited) {
    kesl::security::RateLimiter& limiter = kesl::security::RateLimiter::instance();
    ASSERT_TRUE(limiter.configure(1, 2));
    WebsocketSettings settings = wstest::freePortSettings();
    settings.token = "t0k";
    Server server(settings);
    WsClients clients;
    ASSERT_TRUE(clients.started());
    const std::vector<std::pair<std::string, int>> steps = {
        {"Bearer guess-1", 403}, {"Bearer guess-2", 403}, {"Bearer guess-3", 429}, {"Bearer t0k", 429}};
    for (size_t i = 0; i < steps.size(); ++i) {
        const std::string id = "stranger-" + std::to_string(i);
        clients.connectFrom(id, server.url(), "127.0.0.3", steps[i].first);
        EXPECT_EQ(clients.handshake(id), steps[i].second) << steps[i].first;
    }
    clients.connectFrom("own", server.url(), "127.0.0.1", "Bearer guess-4");
    EXPECT_EQ(clients.handshake("own"), 403);
    clients.connectFrom("display", server.url(), "127.0.0.1", "Bearer t0k");
    EXPECT_TRUE(clients.opened("display"));
    limiter.configure(60, 10);
}

// A server with the coordination handler above and one open client "a".
struct AnnouncingClient {
    void open() {
        ASSERT_TRUE(clients.started());
        clients.connect("a", server.url());
        ASSERT_TRUE(clients.opened("a"));
    }

    testsupport::LogLines logs;
    Server server;
    Coordination coordination{server.service};
    WsClients clients;
};

TEST(WebsocketServer, AnnouncementWithAWrongKindStillAnnounces) {
    AnnouncingClient fixture;
    ASSERT_NO_FATAL_FAILURE(fixture.open());
    auto& [logs, server, coordination, clients] = fixture;
    json message = announce("A", "good");
    message["station_id"] = 5;
    clients.send("a", message.dump());
    ASSERT_FALSE(coordination.address(0).empty());
    ASSERT_TRUE(logs.waitFor("Failed to update connection info", 20000));
    // Reading stopped at the bad key, so the groups stay unknown; the station is announced.
    server.service.broadcastToEnergyGroup(7, {{"type", "HEARTBEAT"}, {"to", "energy 7"}});
    server.service.broadcastCoordinationMessage({{"type", "STATION_ANNOUNCE"}, {"to", "all"}});
    EXPECT_EQ(clients.nextHaving("a", "to")["to"], "all");
}

// Group ids that no station has: the announcement is refused before the coordination service
// sees it, and the connection joins no group.
TEST(WebsocketServer, AnnouncementWithAGroupIdOutOfRangeIsRefused) {
    AnnouncingClient fixture;
    ASSERT_NO_FATAL_FAILURE(fixture.open());
    auto& [logs, server, coordination, clients] = fixture;
    // Raw texts: the JSON library would write some of these numbers differently.
    const std::pair<char const*, char const*> cases[] = {
        {"topological_group_id", "1e30"},
        {"topological_group_id", "-1"},
        {"energy_group_id", "2.5"},
        {"energy_group_id", "18446744073709551616"},
        {"energy_group_id", "\"7\""},
    };
    for (auto const& [key, value] : cases) {
        SCOPED_TRACE(std::string(key) + " " + value);
        json message = announce("A", "good");
        message.erase(key);
        std::string text = message.dump();
        text.insert(1, "\"" + std::string(key) + "\":" + value + ",");
        clients.send("a", text);
        ASSERT_TRUE(logs.waitFor(std::string("refused: \"") + key + "\" is not a whole number in range", 20000));
        logs.clear();
    }
    EXPECT_TRUE(coordination.types().empty());
    // A whole number written with a fraction is one; the groups come from it.
    clients.send("a", R"({"type":"STATION_ANNOUNCE","station_id":"A","energy_group_id":7.0,)"
                      R"("topological_group_id":3,"signature":"good"})");
    ASSERT_FALSE(coordination.address(0).empty());
    server.service.broadcastToEnergyGroup(7, {{"type", "HEARTBEAT"}, {"to", "energy 7"}});
    EXPECT_EQ(clients.nextHaving("a", "to")["to"], "energy 7");
}

// A client that stops reading: status documents replace each other while they wait, events
// that no longer fit close it with 1013, and the other clients are served throughout.
TEST(WebsocketServer, AClientThatDoesNotReadIsClosedWhenEventsNoLongerFit) {
    testsupport::LogLines logs;
    WebsocketSettings settings = wstest::freePortSettings();
    settings.publishPeriodMs = 20;
    Server server(settings);
    Coordination coordination(server.service);
    WsClients clients;
    ASSERT_TRUE(clients.started());
    clients.connect("reader", server.url());
    ASSERT_TRUE(clients.opened("reader"));
    wstest::RawClient paused(server.service.boundPort());
    ASSERT_TRUE(paused.open());
    ASSERT_TRUE(paused.sendText(json{{"type", "HEARTBEAT"}}.dump()));
    const std::string address = coordination.address(0);
    ASSERT_FALSE(address.empty());

    // Many status pushes while it does not read.
    for (int i = 0; i < 60; ++i) {
        server.service.requestStatusPush();
        ASSERT_TRUE(clients.next("reader", "charge_point_event").is_object()) << i;
    }
    EXPECT_FALSE(logs.contains("does not read"));

    // Events do not replace each other: once the socket buffers are full, these exceed what
    // may wait for it.
    const std::string filler(16 * 1024, 'x');
    for (int i = 0; i < 2048 && !logs.contains("does not read"); ++i) {
        ASSERT_TRUE(server.service.sendCoordinationMessage(zyl::String(address.c_str()),
                                                           {{"type", "HEARTBEAT"}, {"n", i}, {"filler", filler}}));
        ASSERT_TRUE(server.service.sendCoordinationMessage(zyl::String(address.c_str()), {{"type", "HEARTBEAT"}}) ||
                    logs.contains("does not read"));
    }
    ASSERT_TRUE(logs.waitFor("does not read; closing it (send queue full)", 20000));

    size_t texts = 0;
    EXPECT_EQ(paused.readUntilClose(texts), 1013);
    EXPECT_GT(texts, 0u);
    server.service.requestStatusPush();
    EXPECT_TRUE(clients.next("reader", "charge_point_event").is_object());
}

TEST(WebsocketServer, ATakenPortLeavesThePublisherRunning) {
    testsupport::LogLines logs;
    Server first;
    EXPECT_FALSE(first.service.start());

    WebsocketSettings settings = wstest::freePortSettings();
    settings.port = first.service.boundPort();
    KESLWebsocketService second(settings);
    ASSERT_TRUE(second.start());
    EXPECT_TRUE(logs.waitFor("Websocket service error [2]", 20000));
    EXPECT_TRUE(peertest::waitUntil([&] { return !second.running(); }));
    EXPECT_TRUE(second.publisherRunning());
    EXPECT_EQ(second.boundPort(), 0);
    // Still running as far as a second start is concerned.
    EXPECT_FALSE(second.start());
    second.stop();
    EXPECT_FALSE(second.publisherRunning());
}

// A hidraw node that takes every report.
class AcceptingHidraw : public zyl::driver::rfid::HidrawDevice {
public:
    int open(zyl::String const&) override { return 0; }
    int setFeature(uint8_t const*, size_t) override { return 0; }
    void close() override {}
};

TEST(WebsocketServer, StatusPushShowsAReaderFlashFoundByTheHousekeeping) {
    testdir::ScratchDir root;
    const std::filesystem::path previousRoot = zyl::fs::rootPrefix();
    zyl::fs::setRootPrefix(root.path());
    std::filesystem::create_directories(root / "sys/bus/usb/devices");
    std::filesystem::create_directories(root / "dev");
    auto& flasher = zyl::driver::rfid::ElatecHidFlasher::instance();
    flasher.setHidrawFactory([] { return std::make_unique<AcceptingHidraw>(); });

    Server server;
    WsClients clients;
    ASSERT_TRUE(clients.started());
    clients.connect("a", server.url());
    ASSERT_TRUE(clients.opened("a"));
    server.service.requestStatusPush();
    json push = clients.next("a", "charge_point_event");
    ASSERT_TRUE(push.is_object());
    EXPECT_FALSE(push.contains("elatec_flash")) << push;

    // A TWN4 with its keyboard firmware appears on the bus.
    const std::filesystem::path device = root / "sys/devices/platform/xhci/usb1/1-1/1-1.2";
    std::filesystem::create_directories(device / "1-1.2:1.0/0003:09D8:0410.0001/hidraw/hidraw0");
    testdir::writeFile(device / "idVendor", "09d8\n");
    testdir::writeFile(device / "idProduct", "0410\n");
    std::filesystem::create_symlink(device, root / "sys/bus/usb/devices/1-1.2");
    EXPECT_TRUE(peertest::waitUntil([&] {
        server.service.requestStatusPush();
        push = clients.next("a", "charge_point_event");
        return push.is_object() && push.contains("elatec_flash");
    }));
    json const& flash = push["elatec_flash"];
    EXPECT_NE(flash["state"], 0) << flash;
    EXPECT_TRUE(flash["message"].is_string()) << flash;
    EXPECT_TRUE(flash["progress"].is_number_unsigned()) << flash;
    zyl::fs::setRootPrefix(previousRoot);
}

TEST(WebsocketSettings, ReadFromTheServicesSection) {
    struct Case {
        char const* services;
        uint16_t port;
        char const* bindAddress;
        size_t origins;
        size_t maxConnections;
        char const* token = "";  // the HTTP API's
    };
    const Case cases[] = {
        {"{}", 25433, "::", 0, 32},
        {"{\"websocket\":{}}", 25433, "::", 0, 32},
        {"{\"websocket\":{\"port\":25500}}", 25500, "::", 0, 32},
        {"{\"websocket\":{\"port\":70000}}", 25433, "::", 0, 32},
        {"{\"websocket\":{\"port\":-1}}", 25433, "::", 0, 32},
        {"{\"websocket\":{\"port\":25.5}}", 25433, "::", 0, 32},
        {"{\"websocket\":{\"port\":\"25500\"}}", 25433, "::", 0, 32},
        {"{\"websocket\":{\"bind_address\":\"127.0.0.1\",\"allowed_origins\":[\"http://a\",\"http://b\"],"
         "\"max_connections\":4}}",
         25433, "127.0.0.1", 2, 4},
        {"{\"websocket\":{\"bind_address\":7,\"allowed_origins\":\"http://a\",\"max_connections\":0}}", 25433, "::",
         0, 32},
        {"[]", 25433, "::", 0, 32},
        {"{\"http\":{\"token\":\"t0k\"}}", 25433, "::", 0, 32, "t0k"},
        {"{\"http\":{\"token\":5},\"websocket\":{\"port\":25500}}", 25500, "::", 0, 32, ""},
    };
    for (Case const& c : cases) {
        const WebsocketSettings s = WebsocketSettings::fromServices(json::parse(c.services));
        EXPECT_EQ(s.port, c.port) << c.services;
        EXPECT_EQ(s.bindAddress, c.bindAddress) << c.services;
        EXPECT_EQ(s.allowedOrigins.size(), c.origins) << c.services;
        EXPECT_EQ(s.maxConnections, c.maxConnections) << c.services;
        EXPECT_EQ(s.token, c.token) << c.services;
    }
}

}  // namespace
