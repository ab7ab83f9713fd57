// The receive pipeline of the coordination service with real keys: signature under the
// sender's pinned key, nonce, time window, join window and the challenge exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kesl/coordination/coordination_transport.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/kesl_device/device_records.h"

using json = nlohmann::json;
using namespace kesl::coordination;

namespace {

// Start of the test clock in milliseconds. Ages are given as offsets from it, which keeps the
// tests independent of the real time.
constexpr int64_t kStart = 1767000000000;

// Keeps what the service sends.
struct Capture : CoordinationTransport {
    struct Sent {
        std::string address;  // empty for broadcasts
        json message;
    };
    // Kept in the order of sending, so back() is the newest message.
    std::vector<Sent> sent;
    // Reports success each time, so a send that fails in these tests was refused by the service
    // itself.
    bool sendTo(zyl::String const& address, json const& message) override {
        sent.push_back({address.c_str(), message});
        return true;
    }
    void broadcast(json const& message) override { sent.push_back({"", message}); }
    void broadcastToTopologicalGroup(uint64_t, json const& message) override { sent.push_back({"", message}); }
    void broadcastToEnergyGroup(uint64_t, json const& message) override { sent.push_back({"", message}); }
    // Searches from the newest message backwards. Without a match it returns a null JSON value,
    // which is why callers check is_object() before they read members.
    json last(std::string const& type) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if (it->message.value("type", "") == type) return it->message;
        }
        return json();
    }
};

// One complete station: a service with its own key pair, a clock the test sets by hand, and a
// transport that records what is sent. Nothing goes over a network; a test signs a message with
// one station and hands the JSON to handleMessage of another. All of them start in energy group 7
// and topological group 3.
struct Station {
    // The key seed is 32 equal bytes, taken from the first letter of the id unless seedByte is
    // given. Keys are therefore the same in each run, and two stations whose ids begin with the
    // same letter would share a key.
    explicit Station(std::string const& id, bool master = false, uint8_t seedByte = 0)
        : service([this] { return clock.load(); }) {
        kesl::DeviceGroupConfig group;
        group.energy_group_id.set(7);
        group.topological_group_id.set(3);
        group.is_master.set(master);
        service.initialize(group);
        service.setStationId(id.c_str());
        std::vector<uint8_t> seed(32, seedByte != 0 ? seedByte : static_cast<uint8_t>(id[0]));
        EXPECT_TRUE(service.authenticator().loadKeyPair(seed.data(), seed.size()));
        service.addTransport(&capture);
    }
    // The service was given a pointer to capture, so it is taken back before the members are
    // destroyed.
    ~Station() { service.removeTransport(&capture); }

    // Gives the entry another station needs in its trust list to pin this station's public key
    // under the id.
    json trustEntry(std::string const& id) const {
        return {{"station_id", id}, {"public_key", service.authenticator().publicKeyBase64().c_str()}};
    }
    // Signs as the service does for its own messages, with its lock held around signAndSerialize.
    // The message is taken by value, so a caller can sign the same one again; every signing gives
    // a new nonce, and the second result is not a replay of the first.
    template <typename M>
    json sign(M message) {
        zyl::LockGuard<zyl::Mutex> guard(service.lock());
        return service.signAndSerialize(message);
    }
    // The id is a parameter so that a station can also claim the id of another one. The timestamp
    // comes from the clock of the signing station, which matters once two clocks differ.
    HeartbeatMessage heartbeat(std::string const& id) const {
        HeartbeatMessage m;
        m.stationId = id.c_str();
        m.timestamp = static_cast<uint64_t>(clock.load());
        m.energyGroupId = 7;
        m.topologicalGroupId = 3;
        return m;
    }
    // Without the key the announce can be verified only by a receiver that has pinned one already;
    // with it a receiver in its join window can pin the sender.
    StationAnnounceMessage announce(std::string const& id, bool withKey) const {
        StationAnnounceMessage m;
        m.stationId = id.c_str();
        m.serialNumber = id.c_str();
        m.timestamp = static_cast<uint64_t>(clock.load());
        m.energyGroupId = 7;
        m.topologicalGroupId = 3;
        m.port = 25433;
        m.role = 2;
        if (withKey) m.publicKey = service.authenticator().publicKeyBase64();
        return m;
    }

    // The service reads this clock through the function given to its constructor. Members are
    // built in this order and destroyed in reverse, so clock and capture must stay declared before
    // service to outlive it.
    std::atomic<int64_t> clock{kStart};
    Capture capture;
    StationCoordinationService service;
};

// Counts the stations in the table of the service, which is not the list of trusted peers: a peer
// can be trusted without having announced itself.
size_t stationCount(StationCoordinationService const& s) { return s.getStatus()["connected_stations"].size(); }

}  // namespace

TEST(CoordinationPipeline, SignedMessagePassesOnceAndAnyChangeFails) {
    Station a("A");
    Station b("B");
    // Only B is pinned at A, as A is the one that receives here.
    a.service.loadTrustedPeers(json::array({b.trustEntry("B")}));

    const json announce = b.sign(b.announce("B", true));
    EXPECT_TRUE(a.service.handleMessage(announce, "10.0.0.2:5000"));
    EXPECT_FALSE(a.service.handleMessage(announce, "10.0.0.2:5000")) << "replayed nonce";
    ASSERT_EQ(stationCount(a.service), 1u);
    // The announce carries no address of its own, so the one in the table is that of the
    // connection handed to handleMessage.
    EXPECT_EQ(a.service.getStatus()["connected_stations"][0]["ip_address"], "10.0.0.2:5000");

    // Every member of a signed message is covered, the nonce and the key it carries included.
    const json heartbeat = b.sign(b.announce("B", true));
    // Each pass changes one member and leaves the old signature in place. The refused copies must
    // not use up the nonce, because the unchanged message with the same nonce has to pass at the
    // end.
    for (auto const& [key, value] : heartbeat.items()) {
        if (key == "signature") continue;
        json changed = heartbeat;
        if (value.is_string()) {
            std::string text = value.get<std::string>();
            // An empty text has no character to change, so it gets one.
            if (text.empty()) {
                text = "x";
            } else {
                // Flips the lowest bit of the middle character, the smallest possible change: the
                // station id "B" (0x42) becomes "C" (0x43).
                text[text.size() / 2] ^= 1;
            }
            changed[key] = text;
        } else {
            // The members that are not texts are unsigned numbers here; energy group 7 becomes 8,
            // for example.
            changed[key] = value.get<uint64_t>() + 1;
        }
        EXPECT_FALSE(a.service.handleMessage(changed, "10.0.0.2:5000")) << key;
    }
    // A member the receiver does not know breaks the signature too, so the check must run over the
    // received JSON and not over the parsed fields.
    json extra = heartbeat;
    extra["extra"] = 1;
    EXPECT_FALSE(a.service.handleMessage(extra, "10.0.0.2:5000"));
    // Order and spacing of the received text do not matter.
    EXPECT_TRUE(a.service.handleMessage(json::parse(heartbeat.dump(2)), "10.0.0.2:5000"));
}

TEST(CoordinationPipeline, RejectsWhatIsNotSignedByThePinnedKeyOrOutOfTime) {
    Station a("A");
    Station b("B");
    Station c("C");
    a.service.loadTrustedPeers(json::array({b.trustEntry("B")}));

    struct Case {
        char const* what;
        json message;
    };
    // Written by serialize alone, which adds neither nonce nor signature.
    json unsigned1 = b.heartbeat("B").serialize();
    json noNonce = b.sign(b.heartbeat("B"));
    noNonce.erase("nonce");
    json noSignature = b.sign(b.heartbeat("B"));
    noSignature.erase("signature");
    json emptySignature = b.sign(b.heartbeat("B"));
    emptySignature["signature"] = "";
    json notBase64 = b.sign(b.heartbeat("B"));
    notBase64["signature"] = "***";
    HeartbeatMessage untimed = b.heartbeat("B");
    json noTimestamp = untimed.serialize();
    noTimestamp["nonce"] = "0123456789abcdef0123456789abcdef";
    {
        // Signed without "timestamp": the member is removed before signing.
        zyl::LockGuard<zyl::Mutex> guard(b.service.lock());
        // signAndSerialize would write the timestamp, so the signature is made by hand: dump the
        // JSON with its nonce but without a signature, sign that text, then add the result in
        // base64. The envelope verifies, and the missing timestamp has to be the reason for the
        // refusal.
        json base = untimed.serialize();
        base.erase("timestamp");
        base["nonce"] = "0123456789abcdef0123456789abcdef";
        std::vector<uint8_t> sig;
        const std::string text = base.dump();
        {
            // The key pair has a lock of its own, taken after the lock of the service. The
            // hand-made signatures below keep the same order.
            zyl::LockGuard<zyl::Mutex> keyGuard(b.service.authenticator().lock());
            ASSERT_TRUE(b.service.authenticator().signData(reinterpret_cast<uint8_t const*>(text.data()), text.size(), sig));
        }
        base["signature"] = PQAuthenticator::base64Encode(sig.data(), sig.size()).c_str();
        noTimestamp = base;
    }
    HeartbeatMessage stale = b.heartbeat("B");
    // One millisecond past the limit on either side; the accepted edges are tested at the end.
    stale.timestamp = kStart - 30001;
    HeartbeatMessage future = b.heartbeat("B");
    future.timestamp = kStart + 30001;
    const std::vector<Case> cases = {
        {"unsigned", unsigned1},
        {"no nonce", noNonce},
        {"no signature", noSignature},
        {"empty signature", emptySignature},
        {"signature not base64", notBase64},
        {"unknown station id", c.sign(c.heartbeat("C"))},
        {"another station's key under a pinned id", c.sign(c.heartbeat("B"))},
        {"the receiver's own key under a peer id", a.sign(a.heartbeat("B"))},
        {"own id, nothing pinned", a.sign(a.heartbeat("A"))},
        {"no timestamp", noTimestamp},
        {"30001 ms old", b.sign(stale)},
        {"30001 ms ahead", b.sign(future)},
        {"type not a string", [&] { json m = b.sign(b.heartbeat("B")); m["type"] = 7; return m; }()},
        {"no type", [&] { json m = b.sign(b.heartbeat("B")); m.erase("type"); return m; }()},
        {"timestamp far beyond any range", [&] {
             // Signed by hand after the value is replaced, so the signature fits and the number
             // itself must be refused. It is far beyond 64 bits and must not reach an unchecked
             // conversion.
             json m = b.heartbeat("B").serialize();
             m["timestamp"] = 1e300;
             m["nonce"] = "00112233445566778899aabbccddeeff";
             m.erase("signature");
             zyl::LockGuard<zyl::Mutex> guard(b.service.lock());
             const std::string text = m.dump();
             std::vector<uint8_t> sig;
             zyl::LockGuard<zyl::Mutex> keyGuard(b.service.authenticator().lock());
             b.service.authenticator().signData(reinterpret_cast<uint8_t const*>(text.data()), text.size(), sig);
             m["signature"] = PQAuthenticator::base64Encode(sig.data(), sig.size()).c_str();
             return m;
         }()},
        {"negative timestamp", [&] {
             // Also validly signed. Read as an unsigned 64-bit number, -5 would become
             // 18446744073709551611. The nonce differs from the case before in its last digit, so
             // a refusal cannot come from a repeated nonce.
             HeartbeatMessage h = b.heartbeat("B");
             json m = h.serialize();
             m["timestamp"] = -5;
             m["nonce"] = "00112233445566778899aabbccddeef0";
             zyl::LockGuard<zyl::Mutex> guard(b.service.lock());
             const std::string text = m.dump();
             std::vector<uint8_t> sig;
             zyl::LockGuard<zyl::Mutex> keyGuard(b.service.authenticator().lock());
             b.service.authenticator().signData(reinterpret_cast<uint8_t const*>(text.data()), text.size(), sig);
             m["signature"] = PQAuthenticator::base64Encode(sig.data(), sig.size()).c_str();
             return m;
         }()},
    };
    // All cases go to the same receiver, and none of them may keep it from taking good messages of
    // B afterwards.
    for (Case const& c2 : cases) EXPECT_FALSE(a.service.handleMessage(c2.message, "10.0.0.2:5000")) << c2.what;

    // The window includes its limits: exactly 30000 ms passes in both directions, 30001 ms does
    // not.
    HeartbeatMessage edgeOld = b.heartbeat("B");
    edgeOld.timestamp = kStart - 30000;
    HeartbeatMessage edgeNew = b.heartbeat("B");
    edgeNew.timestamp = kStart + 30000;
    EXPECT_TRUE(a.service.handleMessage(b.sign(edgeOld), "10.0.0.2:5000")) << "30000 ms old";
    EXPECT_TRUE(a.service.handleMessage(b.sign(edgeNew), "10.0.0.2:5000")) << "30000 ms ahead";
}

TEST(CoordinationPipeline, NoncesAreKeptForAMinute) {
    Station a("A");
    Station b("B");
    a.service.loadTrustedPeers(json::array({b.trustEntry("B")}));
    // Signed 29 s before it is replayed 60 s later: the age check alone would take it.
    const json message = b.sign(b.heartbeat("B"));
    ASSERT_TRUE(a.service.handleMessage(message, "x"));
    // Thirteen ticks, from 0 to 60 s in steps of 5 s, give the service every chance to drop nonces
    // it holds to be old.
    for (int64_t step = 0; step <= 60000; step += 5000) {
        a.clock = kStart + step;
        a.service.tick();
    }
    // The clock is set back to 29 s after signing, inside the 30 s window. The age check would
    // pass, so only the remembered nonce can refuse the message.
    a.clock = kStart + 29000;
    EXPECT_FALSE(a.service.handleMessage(message, "x")) << "the nonce is still known";
}

TEST(CoordinationPipeline, JoinWindowPinsOnceAndNeverRepins) {
    Station a("A");
    Station b("B");
    // Has a key different from B's and will claim the id "B".
    Station rogue("R", false, 0x55);
    json saved;
    int saves = 0;
    // The saver stands for the storage of the trust list; counting its calls shows whether
    // anything was pinned.
    a.service.setTrustSaver([&](json const& peers) {
        saved = peers;
        ++saves;
    });

    // Refused with the window closed, and too old to be taken when it opens.
    a.clock = kStart - 31000;
    b.clock = kStart - 31000;
    EXPECT_FALSE(a.service.handleMessage(b.sign(b.announce("B", true)), "b")) << "window closed";
    // Opening the window also takes up an announce refused shortly before. The one above is now 31
    // s old and past the 30 s limit, so it cannot disturb the count of saves below.
    a.clock = kStart;
    b.clock = kStart;
    a.service.openJoinWindow(60);
    // An announce without a key leaves nothing to check the signature with, so even an open window
    // does not help.
    EXPECT_FALSE(a.service.handleMessage(b.sign(b.announce("B", false)), "b")) << "no key carried";
    EXPECT_FALSE(a.service.handleMessage(b.sign(b.heartbeat("B")), "b")) << "only an announce pins";
    // A key that does not verify the message pins nothing.
    StationAnnounceMessage lying = rogue.announce("B", false);
    // The announce names B and carries B's true key but is signed by another station. Checked
    // under the carried key the signature fails, so nobody can be pinned by a station that merely
    // knows the public key.
    lying.publicKey = b.service.authenticator().publicKeyBase64();
    EXPECT_FALSE(a.service.handleMessage(rogue.sign(lying), "r"));
    EXPECT_EQ(saves, 0);

    // The same station now carries its key and signs with it: the message is taken, the key is
    // pinned and the saver runs once.
    EXPECT_TRUE(a.service.handleMessage(b.sign(b.announce("B", true)), "b"));
    ASSERT_EQ(saves, 1);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["station_id"], "B");
    EXPECT_EQ(saved[0]["public_key"], b.service.authenticator().publicKeyBase64().c_str());

    // Still inside the window: another key for the pinned id is refused and not re-pinned.
    EXPECT_FALSE(a.service.handleMessage(rogue.sign(rogue.announce("B", true)), "r"));
    // The first key stays. Replacing a pinned key through an announce would let any station in the
    // window take over the id.
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(a.service.trustedPeersJson(), saved);
    EXPECT_TRUE(a.service.handleMessage(b.sign(b.heartbeat("B")), "b"));

    // The window was opened for 60 s at kStart, so at 61 s it is closed.
    a.clock = kStart + 61000;
    b.clock = kStart + 61000;
    Station late("L");
    // Its clock is moved along so that the announce is fresh and only the closed window can refuse
    // it.
    late.clock = kStart + 61000;
    EXPECT_FALSE(a.service.handleMessage(late.sign(late.announce("L", true)), "l")) << "window over";
}

TEST(CoordinationPipeline, AnAnnounceRefusedByAgeNonceOrGroupPinsNothing) {
    Station a("A");
    Station b("B");
    int saves = 0;
    a.service.setTrustSaver([&](json const&) { ++saves; });
    a.service.openJoinWindow(60);
    StationAnnounceMessage ahead = b.announce("B", true);
    // Five seconds outside the 30 s window, one ahead and one behind.
    ahead.timestamp = kStart + 35000;
    StationAnnounceMessage stale = b.announce("B", true);
    stale.timestamp = kStart - 35000;
    // Timely and validly signed, but of another energy group (same topological group): the
    // announce handler drops it, so it pins nothing either.
    StationAnnounceMessage otherGroup = b.announce("B", true);
    otherGroup.energyGroupId = 1;
    // Signed before the loop and used after it, to show that the refusals leave a good announce of
    // the same station unharmed.
    const json fresh = b.sign(b.announce("B", true));
    // After each refusal four things are checked: nothing saved, nothing trusted, no station in
    // the table, and a signed heartbeat still refused. A key pinned before the age or group check
    // would show up here.
    for (json const& refused : {b.sign(ahead), b.sign(stale), b.sign(otherGroup)}) {
        EXPECT_FALSE(a.service.handleMessage(refused, "b"));
        EXPECT_EQ(saves, 0);
        EXPECT_TRUE(a.service.trustedPeersJson().empty());
        EXPECT_EQ(stationCount(a.service), 0u);
        EXPECT_FALSE(a.service.handleMessage(b.sign(b.heartbeat("B")), "b")) << "not trusted afterwards";
    }
    ASSERT_TRUE(a.service.handleMessage(fresh, "b"));
    EXPECT_EQ(saves, 1);
    // The same announce again: refused by its nonce, nothing stored a second time.
    EXPECT_FALSE(a.service.handleMessage(fresh, "b"));
    EXPECT_EQ(saves, 1);
    ASSERT_EQ(stationCount(a.service), 1u);
    // The announce that pins the key also counts as proof of it, so the station is authenticated
    // in the table at once.
    EXPECT_EQ(a.service.getStatus()["connected_stations"][0]["authenticated"], true);
}

TEST(CoordinationPipeline, AJoinWindowOpenedAfterTheLinkIsUpStillPins) {
    struct Case {
        char const* what;
        // With 1000 ms the refused announce is still within the 30 s window when the join window
        // opens, so it is pinned then. With 31000 ms it is too old, and the next announce has to
        // do it.
        int64_t openAfterMs;  // since the refused announce
        bool pinnedAtOnce;    // from the announce kept; otherwise from the next one
    };
    for (Case const c : {Case{"soon after", 1000, true}, Case{"after the announce aged out", 31000, false}}) {
        Station a("A");
        Station b("B");
        EXPECT_FALSE(a.service.handleMessage(b.sign(b.announce("B", true)), "10.0.0.2:4000")) << c.what;
        a.clock = kStart + c.openAfterMs;
        b.clock = kStart + c.openAfterMs;
        // Cleared so that only what openJoinWindow sends is looked at.
        a.capture.sent.clear();
        a.service.openJoinWindow(90);
        // The peer's link is told this station's announce, so that it announces itself again.
        bool asked = false;
        // The address is the one the refused announce came through; the service must have kept it
        // even though the sender was not trusted.
        for (auto const& sent : a.capture.sent) {
            asked = asked || (sent.address == "10.0.0.2:4000" && sent.message.value("type", "") == "STATION_ANNOUNCE");
        }
        EXPECT_TRUE(asked) << c.what;
        EXPECT_EQ(a.service.trustedPeersJson().size(), c.pinnedAtOnce ? 1u : 0u) << c.what;
        if (!c.pinnedAtOnce) {
            EXPECT_TRUE(a.service.handleMessage(b.sign(b.announce("B", true)), "10.0.0.2:4000")) << c.what;
        }
        // Both ways end alike: one trusted peer and one authenticated station. Taking up the kept
        // announce must therefore fill the table as well, not just the trust list.
        EXPECT_EQ(a.service.trustedPeersJson().size(), 1u) << c.what;
        ASSERT_EQ(stationCount(a.service), 1u) << c.what;
        EXPECT_EQ(a.service.getStatus()["connected_stations"][0]["authenticated"], true) << c.what;
    }
}

TEST(CoordinationPipeline, TrustListEntriesAreChecked) {
    Station a("A");
    Station b("B");
    // One good entry and four bad ones: "AAAA" is valid base64 but only three bytes and no key,
    // one id is a number, one is missing, and the last entry is no object. Bad entries are skipped
    // and the good one stays.
    json entries = json::array({b.trustEntry("B"),
                                {{"station_id", "X"}, {"public_key", "AAAA"}},
                                {{"station_id", 5}, {"public_key", "AAAA"}},
                                {{"public_key", b.service.authenticator().publicKeyBase64().c_str()}},
                                "junk"});
    // The optional address must come back from trustedPeersJson, or it would be lost when the list
    // is saved and loaded again.
    entries[0]["address"] = "127.0.0.1:4000";
    a.service.loadTrustedPeers(entries);
    const json kept = a.service.trustedPeersJson();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["address"], "127.0.0.1:4000");
}

TEST(CoordinationPipeline, ChallengeExchangeAuthenticatesTheSlave) {
    Station master("A", true);
    Station slave("B");
    // Each side pins the other, since the challenge and the answer are signed messages like the
    // rest and pass the same checks.
    master.service.loadTrustedPeers(json::array({slave.trustEntry("B")}));
    slave.service.loadTrustedPeers(json::array({master.trustEntry("A")}));

    // The announce makes the master send a challenge to the connection it came through.
    ASSERT_TRUE(master.service.handleMessage(slave.sign(slave.announce("B", true)), "slave:1"));
    const json challenge = master.capture.last("AUTH_CHALLENGE");
    ASSERT_TRUE(challenge.is_object());
    EXPECT_EQ(master.capture.sent.back().address, "slave:1");
    // 32 bytes in base64 take 11 groups of 4 characters, which is 44.
    EXPECT_EQ(challenge["challenge"].get<std::string>().size(), 44u);

    // A master ignores a challenge; the slave answers on the connection it came through.
    EXPECT_FALSE(master.service.handleMessage(challenge, "x"));
    ASSERT_TRUE(slave.service.handleMessage(challenge, "master:2"));
    const json response = slave.capture.last("AUTH_RESPONSE");
    ASSERT_TRUE(response.is_object());
    EXPECT_EQ(slave.capture.sent.back().address, "master:2");
    EXPECT_TRUE(response.contains("challenge_signature"));
    // The envelope's signature covers the whole message and the other one answers the challenge,
    // so one cannot stand in for the other.
    EXPECT_NE(response["challenge_signature"], response["signature"]);

    // A slave ignores an answer; a changed challenge signature breaks the envelope as well.
    EXPECT_FALSE(slave.service.handleMessage(response, "x"));
    // Keeps the nonce of the true answer. The refusal must not use it up, because the true answer
    // follows with the same nonce.
    json forged = response;
    forged["challenge_signature"] = response["signature"];
    EXPECT_FALSE(master.service.handleMessage(forged, "slave:1"));
    // Its announce verified under the pinned key already; a forged answer changes nothing.
    EXPECT_TRUE(master.service.getStatus()["connected_stations"][0]["authenticated"].get<bool>());

    ASSERT_TRUE(master.service.handleMessage(response, "slave:1"));
    EXPECT_TRUE(master.service.getStatus()["connected_stations"][0]["authenticated"].get<bool>());

    // A second answer finds no pending challenge.
    AuthResponseMessage again;
    // Built and signed anew, so the envelope is valid and the nonce is new. Sending the first
    // answer again would be refused as a replay and would prove nothing about the challenge, which
    // may be answered only once.
    again.stationId = "B";
    again.timestamp = kStart;
    again.energyGroupId = 7;
    again.challenge = response["challenge"].get<std::string>().c_str();
    again.challengeSignature = response["challenge_signature"].get<std::string>().c_str();
    EXPECT_FALSE(master.service.handleMessage(slave.sign(again), "slave:1"));
}

TEST(CoordinationPipeline, TableHeartbeatsAndExpiryOnTheClock) {
    Station a("A");
    Station b("B");
    a.service.loadTrustedPeers(json::array({b.trustEntry("B")}));
    std::vector<std::string> expired;
    // Collects the ids the service reports as expired, to be compared with the station that
    // vanishes from the table.
    a.service.setOnStationExpired([&](zyl::String const& id) { expired.push_back(id.c_str()); });

    StationAnnounceMessage other = b.announce("B", true);
    // B is in group 7 like A; only this message claims group 8. It is signed and timely, so the
    // group is what refuses it.
    other.energyGroupId = 8;
    EXPECT_FALSE(a.service.handleMessage(b.sign(other), "b"));
    EXPECT_EQ(stationCount(a.service), 0u) << "another energy group";
    ASSERT_TRUE(a.service.handleMessage(b.sign(b.announce("B", true)), "b"));
    a.service.tick();  // first pass: announce only

    // Both clocks move together, so the heartbeat is fresh when it arrives. It renews the time B
    // was last seen to 20 s.
    a.clock = b.clock = kStart + 20000;
    ASSERT_TRUE(a.service.handleMessage(b.sign(b.heartbeat("B")), "b"));
    a.clock = kStart + 50000;
    a.service.tick();
    EXPECT_EQ(stationCount(a.service), 1u) << "seen 30 s ago";
    // This is 65001 ms after the start and 45001 ms after the heartbeat. The station was kept
    // after 30000 ms of silence and must be gone now, with one call of the expiry callback.
    a.clock = kStart + 50001 + 15000;
    a.service.tick();
    EXPECT_EQ(stationCount(a.service), 0u);
    EXPECT_EQ(expired, std::vector<std::string>{"B"});

    // The worker's announce and heartbeat carry the key and are signed.
    size_t announces = 0;
    // Looks at what the ticks sent. Later announces must carry the key as well, since a peer may
    // open its join window at any time.
    for (auto const& s : a.capture.sent) {
        if (s.message["type"] == "STATION_ANNOUNCE") {
            ++announces;
            EXPECT_EQ(s.message["public_key"], a.service.authenticator().publicKeyBase64().c_str());
            EXPECT_FALSE(s.message["signature"].get<std::string>().empty());
        }
    }
    // Stated as a minimum, so the test does not depend on the exact number of ticks that announce.
    EXPECT_GE(announces, 2u);
}

TEST(CoordinationPipeline, HandedOverJsonIsSignedOrRefused) {
    Station a("A");
    Station b("B");
    b.service.loadTrustedPeers(json::array({a.trustEntry("A")}));
    // Has no nonce and no signature; the service must add both before it sends.
    const json ours = {{"type", "TOPOLOGICAL_SYNC_REQUEST"}, {"station_id", "A"}, {"timestamp", kStart},
                       {"topological_group_id", 3}, {"energy_group_id", 7}};
    ASSERT_TRUE(a.service.broadcastToTopologicalGroup(ours));
    ASSERT_TRUE(a.service.broadcastToEnergyGroup(ours));
    // This call takes JSON text, while the two broadcasts take the parsed value.
    ASSERT_TRUE(a.service.sendMessageToStation("b", ours.dump().c_str()));
    ASSERT_EQ(a.capture.sent.size(), 3u);
    for (auto const& s : a.capture.sent) {
        EXPECT_FALSE(s.message["signature"].get<std::string>().empty());
        EXPECT_EQ(s.message["nonce"].get<std::string>().size(), 32u);
    }
    json noTime = ours;
    noTime.erase("timestamp");
    // Names B as the sender. A must not put its signature under the id of another station.
    json otherId = ours;
    otherId["station_id"] = "B";
    EXPECT_FALSE(a.service.broadcastToTopologicalGroup(noTime));
    EXPECT_FALSE(a.service.broadcastToEnergyGroup(otherId));
    EXPECT_FALSE(a.service.sendMessageToStation("b", "{not json"));
    EXPECT_FALSE(a.service.sendMessageToStation("b", otherId.dump().c_str()));
    // The count is unchanged, so a refusal sends nothing at all.
    EXPECT_EQ(a.capture.sent.size(), 3u);
}

TEST(CoordinationPipeline, DisabledDiscoveryStartsNoThread) {
    Station a("A");
    kesl::DeviceGroupConfig group;
    group.discovery_enabled.set(false);
    a.service.initialize(group);
    // With discovery disabled start still reports success, as there is nothing to run; callers
    // must ask running() to learn whether it does.
    EXPECT_TRUE(a.service.start());
    EXPECT_FALSE(a.service.running());
    EXPECT_FALSE(a.service.getStatus()["running"].get<bool>());
    group.discovery_enabled.set(true);
    // The new settings take effect because initialize is called again before start.
    a.service.initialize(group);
    EXPECT_TRUE(a.service.start());
    EXPECT_TRUE(a.service.running());
    EXPECT_FALSE(a.service.start()) << "already running";
    // The service was really started, so it is stopped before the station is destroyed.
    a.service.stop();
    EXPECT_FALSE(a.service.running());
}

// A type another component owns reaches its registered receiver only after the checks, with
// the connection's address; without a receiver it is dropped.
TEST(CoordinationPipeline, RegisteredReceiverGetsVerifiedMessagesOfItsType) {
    // The envelope alone is enough for this type: the test needs only a signed message whose type
    // the registered receiver handles.
    struct Election : CoordinationMessageBase {
        Election() : CoordinationMessageBase(MessageTypeE::ELECTION_BROADCAST) {}
    };
    Station a("A");
    Station b("B");
    a.service.loadTrustedPeers(json::array({b.trustEntry("B")}));
    std::vector<std::pair<std::string, std::string>> received;
    // The receiver gets the JSON as well as the connection's address, so it can read members the
    // envelope does not know.
    a.service.setMessageHandler(MessageTypeE::ELECTION_BROADCAST, [&](json const& m, zyl::String const& from) {
        received.emplace_back(m.value("station_id", ""), from.c_str());
        return true;
    });
    Election election;
    election.stationId = "B";
    election.timestamp = static_cast<uint64_t>(b.clock.load());
    election.energyGroupId = 7;
    election.topologicalGroupId = 3;

    // A valid heartbeat of a trusted peer with just the type exchanged. If the receiver were
    // called before the signature check, the list would not be empty.
    json forged = b.sign(b.heartbeat("B"));
    forged["type"] = election.serialize()["type"];  // changed after signing
    EXPECT_FALSE(a.service.handleMessage(forged, "10.0.0.2:5000"));
    EXPECT_TRUE(received.empty());

    EXPECT_TRUE(a.service.handleMessage(b.sign(election), "10.0.0.2:5000"));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], std::make_pair(std::string("B"), std::string("10.0.0.2:5000")));

    // A null handler removes the receiver. The message is signed again and so has a new nonce,
    // which leaves the missing receiver as the reason for the refusal.
    a.service.setMessageHandler(MessageTypeE::ELECTION_BROADCAST, nullptr);
    EXPECT_FALSE(a.service.handleMessage(b.sign(election), "10.0.0.2:5000"));
    EXPECT_EQ(received.size(), 1u);
}

TEST(CoordinationPipeline, CurrentStatusReportsReachTheMasterAndAllocationsTheirTarget) {
    Station master("A", true);
    Station slave("B");
    master.service.loadTrustedPeers(json::array({slave.trustEntry("B")}));
    slave.service.loadTrustedPeers(json::array({master.trustEntry("A")}));
    std::vector<CurrentAllocationMessage> allocations;
    // Both stations append to the same list, so its size shows whether either callback ran.
    for (Station* s : {&master, &slave}) {
        s->service.setOnCurrentAllocation([&allocations](CurrentAllocationMessage const& m) { allocations.push_back(m); });
    }
    // Sent without the key, which is enough because the master has pinned it already. The report
    // below needs this entry in the table to be kept in.
    ASSERT_TRUE(master.service.handleMessage(slave.sign(slave.announce("B", false)), "10.0.0.2:5000"));

    // A report refreshes the sender and is kept as its last one; only a master takes it.
    CurrentStatusReportMessage report;
    report.stationId = "B";
    report.energyGroupId = 7;
    report.topologicalGroupId = 3;
    report.totalCurrentConsumptionAmps = 9.5f;
    report.totalRequestedCurrentAmps = 16.0f;
    report.connectors.resize(1);
    report.connectors[0].connectorId = 2;
    report.connectors[0].requestedCurrentAmps = 16.0f;
    // Both clocks advance by 20 s, so the report is timely on either side.
    for (Station* s : {&master, &slave}) s->clock += 20000;
    report.timestamp = static_cast<uint64_t>(slave.clock.load());
    EXPECT_TRUE(master.service.handleMessage(slave.sign(report), "10.0.0.2:5000"));
    // The same report under the master's own id and signature. The slave trusts that sender, so it
    // refuses the report only because it is no master.
    EXPECT_FALSE(slave.service.handleMessage(master.sign([&] {
        CurrentStatusReportMessage own = report;
        own.stationId = "A";
        return own;
    }()), "10.0.0.1:5000"));
    master.clock += 20000;  // 40 s after the announce, 20 s after the report
    std::vector<ConnectedStation> stations = master.service.getConnectedStationsVector();
    ASSERT_EQ(stations.size(), 1u);
    EXPECT_FLOAT_EQ(stations[0].lastStatusReport.totalCurrentConsumptionAmps, 9.5f);
    EXPECT_FLOAT_EQ(stations[0].lastStatusReport.totalRequestedCurrentAmps, 16.0f);
    ASSERT_EQ(stations[0].lastStatusReport.connectors.size(), 1u);
    EXPECT_EQ(stations[0].lastStatusReport.connectors[0].connectorId, 2u);

    // An allocation counts only at the station it names, and never at a master.
    struct Case {
        Station* to;
        Station* from;
        char const* target;
        bool taken;
    };
    // The first allocation names its receiver and is taken. The second is equally valid but names
    // C. The third names its receiver A, which is a master and therefore refuses it.
    for (Case const& c : {Case{&slave, &master, "B", true}, Case{&slave, &master, "C", false},
                          Case{&master, &slave, "A", false}}) {
        CurrentAllocationMessage allocation;
        allocation.stationId = c.from->service.stationId();
        allocation.energyGroupId = 7;
        allocation.topologicalGroupId = 3;
        // Stamped with the sender's clock, as the sender signs it.
        allocation.timestamp = static_cast<uint64_t>(c.from->clock.load());
        allocation.targetStationId = c.target;
        allocation.allocations.resize(2);
        allocation.allocations[0].connectorId = 1;
        allocation.allocations[0].allocatedCurrentAmps = 6.0f;
        allocation.allocations[1].connectorId = 2;
        allocation.allocations[1].allocatedCurrentAmps = 10.0f;
        const size_t before = allocations.size();
        // The master's clock was moved 20 s ahead of the slave's above. Setting the receiver to
        // the sender's time keeps the age at zero, so the target and the role alone decide.
        c.to->clock = c.from->clock.load();
        EXPECT_EQ(c.to->service.handleMessage(c.from->sign(allocation), "10.0.0.9:5000"), c.taken) << c.target;
        // A refused allocation must leave the list as it was; a taken one adds a single entry.
        ASSERT_EQ(allocations.size(), before + (c.taken ? 1 : 0)) << c.target;
        if (c.taken) {
            EXPECT_EQ(allocations.back().targetStationId, zyl::String("B"));
            ASSERT_EQ(allocations.back().allocations.size(), 2u);
            // The second connector's value shows that the whole list arrives in its order, not
            // just the first entry.
            EXPECT_FLOAT_EQ(allocations.back().allocations[1].allocatedCurrentAmps, 10.0f);
        }
    }
}
