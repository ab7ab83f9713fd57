// Stations on loopback ports, each with its websocket server and its connector: announces,
// the table, heartbeats, the challenge exchange and expiry; a rogue client gets nothing in; a
// peer's announce with group ids the reader takes in any form keeps the link.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "kesl/coordination/peer_connector.h"
#include "kesl/coordination/pq_authenticator.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/kesl_device/device_records.h"
#include "support/log_lines.h"
#include "ws_test_support.h"

using json = nlohmann::json;
using namespace kesl::coordination;

namespace {

constexpr int64_t kStart = 1767000000000;

kesl::ws::WebsocketSettings loopbackSettings() {
    kesl::ws::WebsocketSettings settings;
    settings.port = 0;
    settings.bindAddress = "127.0.0.1";
    return settings;
}

struct WireStation {
    WireStation(std::string const& id, bool master) : server(loopbackSettings()), service([this] { return clock.load(); }) {
        kesl::DeviceGroupConfig group;
        group.energy_group_id.set(1);
        group.topological_group_id.set(2);
        group.is_master.set(master);
        service.initialize(group);
        service.setStationId(id.c_str());
        EXPECT_TRUE(service.authenticator().generateKeyPair());
        service.setWebSocketService(&server.service);
        server.service.setCoordinationMessageHandler(
            [this](json const& message, zyl::String const& address) { return service.handleMessage(message, address); });
        service.attachConnector(&connector);
    }
    ~WireStation() {
        server.service.setCoordinationMessageHandler(nullptr);
        service.attachConnector(nullptr);
        service.setWebSocketService(nullptr);
    }
    json trustEntry(std::string const& id, std::string const& address = "") const {
        json entry = {{"station_id", id}, {"public_key", service.authenticator().publicKeyBase64().c_str()}};
        if (!address.empty()) entry["address"] = address;
        return entry;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(server.service.boundPort()); }
    json stations() const { return service.getStatus()["connected_stations"]; }
    json station(std::string const& id) const {
        for (json const& s : stations()) {
            if (s["station_id"] == id) return s;
        }
        return json();
    }
    // One worker pass after the clock moved on by `ms`.
    void advance(int64_t ms) {
        clock += ms;
        service.tick();
    }

    std::atomic<int64_t> clock{kStart};
    wstest::Server server;
    PeerConnector connector;
    StationCoordinationService service;
};

// A station lists a peer as soon as its service took the peer's announce; its server counts the
// peer's connection among those its broadcasts reach only after that, and logs it.
bool broadcastsReach(testsupport::LogLines const& log, WireStation const& at, std::string const& peer) {
    return peertest::waitUntil([&] {
        const json entry = at.station(peer);
        return !entry.is_null() && log.contains("Updated connection info for " +
                                                entry["ip_address"].get<std::string>() + ": station=" + peer);
    });
}

}  // namespace

TEST(CoordinationWire, StationsConnectAnnounceAuthenticateAndExpire) {
    testsupport::LogLines log;
    WireStation a("A", true);
    WireStation b("B", false);
    // The lower id dials: A knows where B listens; B only needs A's key.
    a.service.loadTrustedPeers(json::array({b.trustEntry("B", b.address())}));
    b.service.loadTrustedPeers(json::array({a.trustEntry("A")}));

    a.service.tick();  // dials B; the announce goes out as soon as the connection opens
    ASSERT_TRUE(broadcastsReach(log, b, "A")) << "B never took A's announce";
    b.advance(5000);  // B's next announce reaches A over A's own connection
    ASSERT_TRUE(peertest::waitUntil([&] { return !a.station("B").is_null(); })) << "A never took B's announce";
    // A is master: it challenged B on the new connection and B's answer came back.
    ASSERT_TRUE(peertest::waitUntil([&] { return a.station("B")["authenticated"] == true; }));
    EXPECT_EQ(a.station("B")["port"], 25433);
    EXPECT_EQ(a.station("B")["role"], 2);
    EXPECT_EQ(b.station("A")["role"], 1);
    EXPECT_TRUE(b.stations().size() == 1 && a.stations().size() == 1);

    // Heartbeats keep B alive in A's table; silence removes it at a cleanup.
    for (int i = 0; i < 5; ++i) {
        a.advance(5000);
        b.advance(5000);
    }
    // Wait for B's latest heartbeat to have been handled.
    ASSERT_TRUE(peertest::waitUntil([&] {
        for (auto const& s : a.service.getConnectedStationsVector()) {
            if (s.stationId == "B") return a.clock.load() - s.lastSeenMs <= 0;
        }
        return false;
    }));
    EXPECT_FALSE(a.station("B").is_null());
    // B's messages reach A only over A's connection: once it is closed, nothing B still has in
    // flight (an answer to A's next announce) can refresh B's entry.
    a.connector.stop();
    a.advance(31000);
    a.advance(15000);
    EXPECT_TRUE(a.station("B").is_null()) << "expired";
}

TEST(CoordinationWire, RogueClientNeverReachesTheTable) {
    WireStation a("A", false);
    WireStation b("B", false);
    WireStation rogueKeys("R", false);
    a.service.loadTrustedPeers(json::array({b.trustEntry("B")}));

    wstest::WsClients rogue;
    ASSERT_TRUE(rogue.started());
    rogue.connect("r", "ws://" + a.address() + "/");
    ASSERT_TRUE(rogue.opened("r"));

    auto announceOf = [](WireStation& who, std::string const& id) {
        StationAnnounceMessage m;
        m.stationId = id.c_str();
        m.serialNumber = id.c_str();
        m.timestamp = static_cast<uint64_t>(who.clock.load());
        m.energyGroupId = 1;
        m.topologicalGroupId = 2;
        m.publicKey = who.service.authenticator().publicKeyBase64();
        zyl::LockGuard<zyl::Mutex> guard(who.service.lock());
        return who.service.signAndSerialize(m);
    };
    const json genuine = announceOf(b, "B");
    json unsignedAnnounce = genuine;
    unsignedAnnounce.erase("signature");
    unsignedAnnounce.erase("nonce");
    json tampered = genuine;
    tampered["topological_group_id"] = 9;
    b.clock = kStart - 31000;
    const json stale = announceOf(b, "B");
    b.clock = kStart;

    // A genuine announce seen once by A (over another path) makes its nonce known.
    ASSERT_TRUE(a.service.handleMessage(genuine, "10.9.9.9:1"));
    a.advance(31000);
    a.advance(15000);
    ASSERT_TRUE(a.stations().empty());
    a.clock = kStart;

    for (json const& m : {unsignedAnnounce, tampered, genuine /* replay */, stale, announceOf(rogueKeys, "B"),
                          announceOf(rogueKeys, "R")}) {
        rogue.send("r", m.dump());
    }
    // A marker that must be handled after the six: a valid heartbeat is dropped silently
    // for an unknown station, so the marker is a genuine announce of a fresh nonce from
    // the same connection, which A must take.
    const json marker = announceOf(b, "B");
    rogue.send("r", marker.dump());
    ASSERT_TRUE(peertest::waitUntil([&] { return !a.station("B").is_null(); }));
    EXPECT_EQ(a.stations().size(), 1u);
    // B's own announce, verified under B's pinned key, whichever link carried it.
    EXPECT_EQ(a.station("B")["authenticated"], true);
    EXPECT_TRUE(a.station("R").is_null());
}

// The connector reads a peer's group ids as the announce handler did: written as a boolean and a
// whole fraction, they are taken, and the link carries B's next announce.
TEST(CoordinationWire, AnnounceGroupIdsInAnyReadableFormKeepTheLink) {
    testsupport::LogLines log;
    WireStation a("A", false);
    WireStation b("B", false);
    a.service.loadTrustedPeers(json::array({b.trustEntry("B", b.address())}));
    b.service.loadTrustedPeers(json::array({a.trustEntry("A")}));
    a.service.tick();  // dials B
    ASSERT_TRUE(broadcastsReach(log, b, "A"));

    json announce = {{"type", "STATION_ANNOUNCE"},   {"station_id", "B"},
                     {"serial_number", "B"},          {"timestamp", b.clock.load()},
                     {"energy_group_id", true},       {"topological_group_id", 2.0},
                     {"nonce", "10000010123456789abcdef0123456789"}};
    const std::string signedText = announce.dump();
    std::vector<uint8_t> signature;
    {
        zyl::LockGuard<zyl::Mutex> guard(b.service.authenticator().lock());
        ASSERT_TRUE(b.service.authenticator().signData(reinterpret_cast<uint8_t const*>(signedText.data()),
                                                       signedText.size(), signature));
    }
    announce["signature"] = PQAuthenticator::base64Encode(signature.data(), signature.size()).c_str();
    b.server.service.broadcastCoordinationMessage(announce);
    ASSERT_TRUE(peertest::waitUntil([&] { return !a.station("B").is_null(); })) << "A never took the announce";

    // B's own next announce follows on the same link.
    a.clock += 5000;
    b.advance(5000);
    EXPECT_TRUE(peertest::waitUntil([&] {
        for (auto const& s : a.service.getConnectedStationsVector()) {
            if (s.stationId == "B") return s.lastSeenMs == a.clock.load();
        }
        return false;
    }));
    EXPECT_EQ(log.count("Connector stopped"), 0u);
}
