// Sync sessions between stations: the target's admission of an initiator, item handling,
// the initiator's checks of who answers, and whole transfers between two stations on
// loopback websockets (media files byte for byte, config items, a tampered file, an
// initiator the target never pinned).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cp_manager_support.h"
#include "db_test_support.h"
#include "kesl/coordination/coordination_transport.h"
#include "kesl/coordination/peer_connector.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/coordination/sync_session_holder.h"
#include "kesl/coordination/sync_session_manager.h"
#include "kesl/coordination/topological_group_sync_manager.h"
#include "kesl/coordination/topological_sync_stores.h"
#include "kesl/kesl_device/device_records.h"
#include "kesl/rfid/rfid_manager.h"
#include "scratch_dir.h"
#include "support/coordination_cluster.h"

using json = nlohmann::json;
using namespace kesl::coordination;
namespace fs = std::filesystem;

namespace {

// Runs sync sessions first against hand-written messages and then between two complete stations.
// In the first part a Peer signs messages with its own key, Driven feeds them to the station under
// test, and Capture holds the answers until a test takes them. In the second part two WireStations
// are linked over loopback websockets and move real files and config items. A session goes from
// init and auth response through header, chunk and acknowledgement for each item to complete and
// result. Station clocks start at one fixed value and move only when a test advances them, whereas
// session time-outs are passed in milliseconds.
constexpr int64_t kStart = 1767000000000;
constexpr uint64_t kGroup = 2;

// Different seeds give different contents of the same length. With seed 3, byte 300 is (900 + 1) &
// 0xFF = 133. The i / 251 term keeps 256-byte blocks from being equal, so misplaced chunks show.
std::string pattern(size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * seed + i / 251) & 0xFF);
    return s;
}

kesl::DeviceGroupConfig groupConfig(uint64_t topologicalGroup) {
    kesl::DeviceGroupConfig group;
    group.energy_group_id.set(1);
    group.topological_group_id.set(topologicalGroup);
    return group;
}

// Keeps what the service sends, for a test thread to wait on.
struct Capture : CoordinationTransport {
    struct Sent {
        std::string address;
        json message;
    };
    // May be called on a session's thread while a test waits in take, hence the lock and the
    // wake-up. It reports success each time, so a failed send is not among the cases tested here.
    bool sendTo(zyl::String const& address, json const& message) override {
        std::lock_guard<std::mutex> guard(lock);
        sent.push_back({address.c_str(), message});
        wake.notify_all();
        return true;
    }
    // Broadcasts are dropped, so that countTo sees only messages addressed to one station.
    void broadcast(json const&) override {}
    void broadcastToTopologicalGroup(uint64_t, json const&) override {}
    void broadcastToEnergyGroup(uint64_t, json const&) override {}

    // The next message of the type to the address after those already taken; null when none came.
    json take(std::string const& address, std::string const& type) {
        std::unique_lock<std::mutex> guard(lock);
        json found;
        // The search runs under the lock, before the wait and again after each wake-up, so a
        // message that came earlier is found at once. Messages of other types or addresses stay
        // queued. After 20 seconds without a match the result is still null.
        wake.wait_for(guard, std::chrono::seconds(20), [&] {
            for (size_t i = 0; i < sent.size(); ++i) {
                if (sent[i].address == address && sent[i].message.value("type", "") == type) {
                    found = sent[i].message;
                    sent.erase(sent.begin() + static_cast<long>(i));
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Counts what has not been taken yet. Zero after the expected messages were taken means that
    // nothing else was sent to that address so far.
    size_t countTo(std::string const& address) {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (Sent const& s : sent) n += s.address == address ? 1 : 0;
        return n;
    }

    std::mutex lock;
    std::condition_variable wake;
    std::vector<Sent> sent;
};

// A station whose messages a test writes by hand, signed with its own key.
struct Peer {
    Peer(std::string const& id, uint64_t topologicalGroup = kGroup)
        : id(id), service([this] { return clock.load(); }) {
        service.initialize(groupConfig(topologicalGroup));
        service.setStationId(id.c_str());
        EXPECT_TRUE(service.authenticator().generateKeyPair());
        group = topologicalGroup;
    }
    // The id and public key in the form loadTrustedPeers reads. Leaving a peer out of that list is
    // how the tests get an unpinned one.
    json trustEntry() const {
        return {{"station_id", id}, {"public_key", service.authenticator().publicKeyBase64().c_str()}};
    }
    template <typename M>
    json sign(M message) {
        // The message came in by value, so the caller's copy stays unsigned and can be signed
        // again by another peer, as the acknowledgements further down are.
        message.stationId = id.c_str();
        message.timestamp = static_cast<uint64_t>(clock.load());
        message.energyGroupId = 1;
        // Zero counts as not set; a group chosen by the test is left alone.
        if (message.topologicalGroupId == 0) message.topologicalGroupId = group;
        zyl::LockGuard<zyl::Mutex> guard(service.lock());
        return service.signAndSerialize(message);
    }
    // Besides being pinned, a peer must have announced itself over an address before the station
    // accepts a session from it there.
    json announce() {
        StationAnnounceMessage m;
        m.serialNumber = id.c_str();
        m.port = 25433;
        return sign(m);
    }

    std::string id;
    uint64_t group = kGroup;
    // Declared before the service, whose clock function reads it.
    std::atomic<int64_t> clock{kStart};
    StationCoordinationService service;
};

// The station under test with a capturing transport; its peers' messages go in through the
// service's receive path, signatures and all.
struct Driven {
    Driven() : service([this] { return clock.load(); }), manager([this] { return clock.load(); }) {
        service.initialize(groupConfig(kGroup));
        service.setStationId("T");
        EXPECT_TRUE(service.authenticator().generateKeyPair());
        // From here on, what the service sends to an address lands in the capture, where the tests
        // pick it up.
        service.addTransport(&capture);
        manager.setStationId("T");
        manager.setTopologicalGroupId(kGroup);
        manager.setCoordinationService(&service);
        manager.setMediaDirectory((dir.path() / "media").string().c_str());
        registerSyncMessageHandlers(service);
        service.setSyncSessionManager(&manager);
    }
    // The service holds plain pointers to the manager and the capture. The manager is destroyed
    // before the service, so both are detached first.
    ~Driven() {
        service.setSyncSessionManager(nullptr);
        service.removeTransport(&capture);
    }
    void trust(std::vector<Peer*> const& peers) {
        json list = json::array();
        for (Peer* p : peers) list.push_back(p->trustEntry());
        service.loadTrustedPeers(list);
    }
    // Returns the service's verdict: false when it drops the message, as for a sender it has not
    // pinned.
    bool deliver(json const& message, std::string const& address) {
        return service.handleMessage(message, address.c_str());
    }
    template <typename M>
    json from(Peer& peer, M message, std::string const& address, std::string const& answer) {
        // The verdict is not looked at here; a dropped message shows as a null answer once the
        // wait in take runs out.
        deliver(peer.sign(message), address);
        return capture.take(address, answer);
    }

    std::atomic<int64_t> clock{kStart};
    testdir::ScratchDir dir;
    Capture capture;
    StationCoordinationService service;
    SyncSessionManager manager;
};

SyncInitMessage initOf(uint64_t estimatedBytes = 0) {
    SyncInitMessage m;
    // Each call draws a new challenge, so a signature made for one init does not fit another.
    m.authChallenge = PQAuthenticator::generateChallenge();
    m.estimatedTotalBytes = estimatedBytes;
    return m;
}

SyncDataHeaderMessage fileHeader(std::string const& name, zyl::String const& checksum, uint64_t size) {
    SyncDataHeaderMessage m;
    m.kind = SyncDataHeaderMessage::KIND_FILE;
    m.filename = name.c_str();
    m.checksum = checksum;
    m.totalSize = size;
    return m;
}

SyncDataChunkMessage chunkOf(std::string const& data, bool last, uint32_t index = 0) {
    SyncDataChunkMessage m;
    m.chunkIndex = index;
    // Built with an explicit length, so the data may contain zero bytes.
    m.data = zyl::String(data.data(), data.size());
    m.isLastChunk = last;
    return m;
}

}  // namespace

TEST(SyncSessions, TargetAdmitsOnlyAnAnnouncedPinnedPeerOfTheGroup) {
    Driven t;
    // "O" belongs to group 9 instead of 2. "U" is left out of the trust list below, and "Q" is
    // pinned but does not announce itself.
    Peer p("P"), r("R"), quiet("Q"), unpinned("U"), other("O", 9);
    t.trust({&p, &r, &quiet, &other});
    SyncSessionManager::Limits limits;
    // The cap is 1 MiB; the case above it estimates 2 << 20, or 2 MiB, and is refused on the
    // estimate alone.
    limits.maxSessionBytes = 1 << 20;
    t.manager.setLimits(limits);
    for (auto [peer, address] :
         {std::pair<Peer*, char const*>{&p, "10.0.0.2:1"}, {&r, "10.0.0.3:1"}, {&other, "10.0.0.9:1"}}) {
        ASSERT_TRUE(t.deliver(peer->announce(), address));
    }

    struct Case {
        char const* what;
        Peer* peer;
        char const* address;
        SyncInitMessage init;
        char const* error;  // empty: ready
    };
    // The order matters. The refusals come first and must leave no session behind, or the group
    // peer would be told that another one is active. Its session then blocks R, while a repeated
    // init from P itself is admitted again with a new challenge.
    const std::vector<Case> cases = {
        {"another topological group", &other, "10.0.0.9:1", initOf(), "Group ID mismatch"},
        {"a pinned peer on another connection", &p, "10.0.0.7:1", initOf(), "Initiator not authenticated"},
        {"a pinned peer that never announced", &quiet, "10.0.0.4:1", initOf(), "Initiator not authenticated"},
        {"more than the session cap", &p, "10.0.0.2:1", initOf(2 << 20),
         "Sync exceeds the session size limit"},
        {"a challenge that is not base64", &p, "10.0.0.2:1",
         [] {
             SyncInitMessage m;
             m.authChallenge = "***";
             return m;
         }(),
         "Invalid challenge"},
        {"the group peer", &p, "10.0.0.2:1", initOf(), ""},
        {"a second initiator while it runs", &r, "10.0.0.3:1", initOf(),
         "Another sync session is already active"},
        {"the same initiator again", &p, "10.0.0.2:1", initOf(), ""},
    };
    for (Case const& c : cases) {
        const json answer = t.from(*c.peer, c.init, c.address, "SYNC_AUTH_RESPONSE");
        ASSERT_FALSE(answer.is_null()) << c.what;
        SyncAuthResponseMessage response;
        ASSERT_TRUE(response.deserialize(answer)) << c.what;
        EXPECT_EQ(response.error, zyl::String(c.error)) << c.what;
        // Ready and an error text exclude each other: the empty expected error is the one case in
        // which the target must be ready.
        EXPECT_EQ(response.ready, *c.error == 0) << c.what;
        if (response.ready) {
            // The target proves who it is by signing the challenge of this very init, checked here
            // against its public key.
            EXPECT_TRUE(PQAuthenticator::verifyResponse(c.init.authChallenge, response.signedChallenge,
                                                        t.service.authenticator().publicKey()))
                << c.what << ": signed with the station's own key";
        }
    }
    EXPECT_TRUE(t.manager.getStatus().active);
    // R's attempt did not take over the session.
    EXPECT_EQ(t.manager.getStatus().peerIp, zyl::String("10.0.0.2:1"));

    // A station nobody pinned gets no answer at all: the service drops its messages.
    EXPECT_FALSE(t.deliver(unpinned.sign(initOf()), "10.0.0.5:1"));
    EXPECT_EQ(t.capture.countTo("10.0.0.5:1"), 0u);
}

TEST(SyncSessions, TargetRefusesBadItemsAndReportsThemInItsResult) {
    Driven t;
    Peer p("P"), r("R");
    t.trust({&p, &r});
    ASSERT_TRUE(t.deliver(p.announce(), "10.0.0.2:1"));
    ASSERT_TRUE(t.deliver(r.announce(), "10.0.0.3:1"));
    SyncSessionManager::Limits limits;
    // Small caps let the cases go over by one: a file of 101 bytes against 100, a config item of
    // 11 against 10.
    limits.files.maxFileBytes = 100;
    limits.maxConfigBytes = 10;
    t.manager.setLimits(limits);
    std::vector<std::pair<SyncDataTypeE, std::string>> applied;
    // Records before it decides, so the refused DEVICE_CONFIG item shows up in the list as well.
    // Only TIMERS is accepted.
    t.manager.setConfigDataApplier([&](SyncDataTypeE type, zyl::String const& data) {
        applied.emplace_back(type, data.c_str());
        return type == SyncDataTypeE::TIMERS;
    });
    ASSERT_TRUE(t.from(p, initOf(), "10.0.0.2:1", "SYNC_AUTH_RESPONSE").value("ready", false));

    auto config = [](SyncDataTypeE type, size_t size) {
        SyncDataHeaderMessage m;
        m.dataType = type;
        m.totalSize = size;
        return m;
    };
    const std::string body = "hi";
    // Reading /dev/null gives no bytes, so this is the checksum of empty content.
    const zyl::String sum = SyncFileManager::calculateChecksum("/dev/null");
    struct Case {
        char const* what;
        SyncDataHeaderMessage header;
        std::string chunk;
        char const* ackError;  // empty: acknowledged
    };
    // All the items belong to one session, and a refused one must not end it. File chunks travel
    // as base64, where "aGk=" is the two bytes of "hi" against an announced size of 0; config
    // chunks are plain text. An item the applier refuses is still acknowledged, because its
    // failure is reported in the final result.
    const std::vector<Case> cases = {
        {"a name that climbs out", fileHeader("../escape.png", sum, 0), "", "File refused: ../escape.png"},
        {"a name with a slash", fileHeader("a/b.png", sum, 0), "", "File refused: a/b.png"},
        {"no checksum", fileHeader("clip.mp4", "", 0), "", "File refused: clip.mp4"},
        {"above the file cap", fileHeader("big.mp4", sum, 101), "", "File refused: big.mp4"},
        {"more bytes than announced", fileHeader("short.png", sum, 0), "aGk=", "Failed to write file chunk"},
        {"a config item above its cap", config(SyncDataTypeE::RFID_CARDS, 11), "x",
         "Config item exceeds the size limit"},
        {"a config item longer than announced", config(SyncDataTypeE::LED_COLORS, 1), body,
         "Config item exceeds its announced size"},
        {"an empty file", fileHeader("empty.png", sum, 0), "", ""},
        {"a config item", config(SyncDataTypeE::TIMERS, 2), body, ""},
        {"a config item the applier refuses", config(SyncDataTypeE::DEVICE_CONFIG, 2), body, ""},
    };
    for (Case const& c : cases) {
        // A header gets no reply of its own. Even a name refused at the header is reported in the
        // acknowledgement of the chunk after it.
        t.deliver(p.sign(c.header), "10.0.0.2:1");
        const json ack = t.from(p, chunkOf(c.chunk, true), "10.0.0.2:1", "SYNC_DATA_ACK");
        ASSERT_FALSE(ack.is_null()) << c.what;
        EXPECT_EQ(ack.value("success", true), *c.ackError == 0) << c.what;
        EXPECT_EQ(ack.value("error", ""), c.ackError) << c.what;
    }
    // Another pinned peer of the group cannot slip items into the session.
    t.deliver(r.sign(config(SyncDataTypeE::TIMERS, 2)), "10.0.0.3:1");
    // Neither a chunk nor a complete message from R may feed or close the session that P opened.
    t.deliver(r.sign(chunkOf("zz", true)), "10.0.0.3:1");
    t.deliver(r.sign(SyncCompleteMessage()), "10.0.0.3:1");
    EXPECT_EQ(t.capture.countTo("10.0.0.3:1"), 0u);

    const json answer = t.from(p, SyncCompleteMessage(), "10.0.0.2:1", "SYNC_RESULT");
    SyncResultMessage result;
    ASSERT_TRUE(result.deserialize(answer));
    EXPECT_FALSE(result.success);
    // Refused files are listed by name, in the order they were sent.
    EXPECT_EQ(result.failedFiles,
              (std::vector<zyl::String>{"../escape.png", "a/b.png", "clip.mp4", "big.mp4", "short.png"}));
    EXPECT_EQ(result.filesApplied, 1u);
    EXPECT_EQ(result.itemsApplied, 1u);
    // Only items that reached the applier have an entry, so the two config items stopped by a size
    // check are absent.
    ASSERT_EQ(result.dataTypeResults.size(), 2u);
    EXPECT_TRUE(result.dataTypeResults[0].success);
    EXPECT_EQ(result.dataTypeResults[1].error, zyl::String("Failed to apply config data"));
    EXPECT_EQ(applied, (std::vector<std::pair<SyncDataTypeE, std::string>>{
                           {SyncDataTypeE::TIMERS, body}, {SyncDataTypeE::DEVICE_CONFIG, body}}));
    // A file of zero bytes must still be created, although no data arrives for it.
    EXPECT_TRUE(fs::exists(t.dir / "media" / "empty.png"));
    EXPECT_FALSE(fs::exists(t.dir / "escape.png"));
    EXPECT_FALSE(t.manager.getStatus().active) << "the result closes the target session";
}

TEST(SyncSessions, InitiatorHearsOnlyItsTargetAndRunsOneSessionAtATime) {
    Driven t;
    Peer p("P"), r("R");
    t.trust({&p, &r});
    ASSERT_TRUE(t.deliver(p.announce(), "10.0.0.2:1"));
    ASSERT_TRUE(t.deliver(r.announce(), "10.0.0.3:1"));
    std::atomic<int> provided{0};
    // Only TIMERS has data, five bytes of it. The empty string for the other type means there is
    // nothing to send.
    t.manager.setConfigDataProvider([&](SyncDataTypeE type) {
        ++provided;
        return type == SyncDataTypeE::TIMERS ? zyl::String("[1,2]") : zyl::String();
    });

    StationSyncResult result;
    // syncToStation blocks until the session ends, so it runs on its own thread while the test
    // plays the target. The result may be read only after the join.
    std::thread initiator([&] {
        result = t.manager.syncToStation("10.0.0.2:1", 25433,
                                         {SyncDataTypeE::RFID_CARDS, SyncDataTypeE::TIMERS}, false, 20000);
    });
    SyncInitMessage init;
    ASSERT_TRUE(init.deserialize(t.capture.take("10.0.0.2:1", "SYNC_INIT")));
    // The estimate counts the types asked for, before their data is fetched: two here, though only
    // one item is sent in the end.
    EXPECT_EQ(init.estimatedItems, 2u);
    // Comes after the init was taken, which shows that the first session is running. The second
    // call is turned away although it names another station.
    const StationSyncResult second = t.manager.syncToStation("10.0.0.3:1", 25433, {}, false, 20000);
    EXPECT_EQ(second.error, zyl::String("Another sync session is already active"));

    // Signs the challenge with the signer's key; the message around it is signed separately by
    // whoever sends it.
    auto answer = [&](Peer& signer, zyl::String const& challenge) {
        SyncAuthResponseMessage m;
        m.ready = true;
        m.signedChallenge = signer.service.authenticator().signChallenge(challenge);
        return m;
    };
    // R answers for P, over R's connection and over P's: neither counts.
    t.deliver(r.sign(answer(r, init.authChallenge)), "10.0.0.3:1");
    t.deliver(r.sign(answer(r, init.authChallenge)), "10.0.0.2:1");
    // Here P signs the message, but the challenge inside carries R's signature and it arrives over
    // R's connection.
    SyncAuthResponseMessage forged = answer(r, init.authChallenge);
    t.deliver(p.sign(forged), "10.0.0.3:1");
    EXPECT_EQ(t.capture.countTo("10.0.0.2:1"), 0u);
    EXPECT_EQ(t.manager.getStatus().itemsCompleted, 0u);

    // The right peer, key and connection together; only now does the session move on to its first
    // item.
    t.deliver(p.sign(answer(p, init.authChallenge)), "10.0.0.2:1");
    ASSERT_FALSE(t.capture.take("10.0.0.2:1", "SYNC_DATA_HEADER").is_null());
    const json chunk = t.capture.take("10.0.0.2:1", "SYNC_DATA_CHUNK");
    EXPECT_EQ(chunk.value("data", ""), "[1,2]");
    // Both types have been asked for by now, yet the first header and chunk already belong to
    // TIMERS.
    EXPECT_EQ(provided.load(), 2) << "the empty type sends nothing";

    // Acknowledgements from anyone else, or of another chunk, move nothing.
    SyncDataAckMessage ack;
    ack.success = true;
    t.deliver(r.sign(ack), "10.0.0.3:1");
    t.deliver(r.sign(ack), "10.0.0.2:1");
    SyncDataAckMessage wrongIndex = ack;
    // The only chunk sent so far has index 0, so this acknowledges something that is not
    // outstanding.
    wrongIndex.chunkIndex = 5;
    t.deliver(p.sign(wrongIndex), "10.0.0.2:1");
    // A result from the wrong sender must not end the session early, even over the target's
    // address.
    SyncResultMessage early;
    early.success = true;
    t.deliver(r.sign(early), "10.0.0.2:1");
    EXPECT_EQ(t.capture.countTo("10.0.0.2:1"), 0u);
    EXPECT_TRUE(t.manager.getStatus().active);

    // The one acknowledgement that counts. As there is nothing more to send, the complete message
    // follows.
    t.deliver(p.sign(ack), "10.0.0.2:1");
    SyncCompleteMessage complete;
    ASSERT_TRUE(complete.deserialize(t.capture.take("10.0.0.2:1", "SYNC_COMPLETE")));
    EXPECT_EQ(complete.itemsSynced, 1u);
    // The length of "[1,2]"; the empty type adds neither an item nor bytes.
    EXPECT_EQ(complete.totalBytesSent, 5u);
    SyncResultMessage done;
    done.success = true;
    done.itemsApplied = 1;
    t.deliver(p.sign(done), "10.0.0.2:1");
    initiator.join();
    EXPECT_TRUE(result.success) << result.error.c_str();
    EXPECT_EQ(result.itemsSynced, 1u);
    EXPECT_EQ(result.bytesSent, 5u);
    EXPECT_FALSE(t.manager.getStatus().active);
}

TEST(SyncSessions, InitiatorEndsOnRefusalBadSignatureNegativeAckAndTimeOut) {
    Driven t;
    // R is needed only for its key, to sign a challenge that P should have signed.
    Peer p("P"), r("R");
    t.trust({&p, &r});
    ASSERT_TRUE(t.deliver(p.announce(), "10.0.0.2:1"));
    t.manager.setConfigDataProvider([](SyncDataTypeE) { return zyl::String("{}"); });

    struct Case {
        char const* what;
        // Runs on the test's thread while the initiator waits. A null function leaves the init
        // unanswered.
        std::function<void(zyl::String const& challenge)> answer;  // empty: none
        uint32_t timeoutMs;
        char const* error;
    };
    // P signs the message in each case, so the service lets it through and the outcome depends on
    // the fields inside.
    auto respond = [&](bool ready, zyl::String const& signature, char const* error) {
        SyncAuthResponseMessage m;
        m.ready = ready;
        m.signedChallenge = signature;
        m.error = error;
        t.deliver(p.sign(m), "10.0.0.2:1");
    };
    const std::vector<Case> cases = {
        {"not ready, no reason", [&](zyl::String const&) { respond(false, "", ""); }, 20000,
         "Target not ready"},
        {"not ready", [&](zyl::String const&) { respond(false, "", "Group ID mismatch"); }, 20000,
         "Group ID mismatch"},
        {"signed with another key",
         [&](zyl::String const& c) { respond(true, r.service.authenticator().signChallenge(c), ""); }, 20000,
         "Authentication failed - signature verification failed"},
        {"negative acknowledgement",
         [&](zyl::String const& c) {
             respond(true, p.service.authenticator().signChallenge(c), "");
             // The chunk has to be out first, since an acknowledgement counts only for a chunk
             // that was sent.
             ASSERT_FALSE(t.capture.take("10.0.0.2:1", "SYNC_DATA_CHUNK").is_null());
             // Left at its defaults, an acknowledgement does not report success.
             SyncDataAckMessage nack;
             t.deliver(p.sign(nack), "10.0.0.2:1");
         },
         20000, "Chunk transfer failed"},
        {"no answer", nullptr, 300, "Sync timed out"},
    };
    // The long limit of 20000 ms keeps a time-out from hiding the error a case expects; only the
    // unanswered one runs into its limit, after 300 ms.
    for (Case const& c : cases) {
        StationSyncResult result;
        std::thread initiator([&] {
            result = t.manager.syncToStation("10.0.0.2:1", 0, {SyncDataTypeE::TIMERS}, false, c.timeoutMs);
        });
        SyncInitMessage init;
        ASSERT_TRUE(init.deserialize(t.capture.take("10.0.0.2:1", "SYNC_INIT"))) << c.what;
        // 32 bytes in base64: eleven groups of four characters.
        EXPECT_EQ(init.authChallenge.length(), 44u);
        if (c.answer) c.answer(init.authChallenge);
        initiator.join();
        EXPECT_FALSE(result.success) << c.what;
        EXPECT_EQ(result.error, zyl::String(c.error)) << c.what;
        EXPECT_FALSE(t.manager.getStatus().active) << c.what << ": the initiator is free again";
        std::lock_guard<std::mutex> guard(t.capture.lock);
        // All cases use the same address and message types, so a leftover would be taken for the
        // next case's message.
        t.capture.sent.clear();
    }
}

// ---- two stations on loopback websockets ----

namespace {

// Wires a full station: its server hands incoming messages to the service, the connector dials
// out, and the sync manager hangs on the service. The service refers to the other parts by
// pointer, so the constructor's links have to be undone before the members go.
struct WireStation {
    explicit WireStation(std::string const& id)
        : id(id),
          server(coordtest::ClusterStation::loopback()),
          service([this] { return clock.load(); }),
          manager([this] { return clock.load(); }) {
        service.initialize(groupConfig(kGroup));
        service.setStationId(id.c_str());
        EXPECT_TRUE(service.authenticator().generateKeyPair());
        service.setWebSocketService(&server.service);
        server.service.setCoordinationMessageHandler([this](json const& message, zyl::String const& address) {
            return service.handleMessage(message, address);
        });
        service.attachConnector(&connector);
        fs::create_directories(media());
        attachSyncSessionManagerTo();
    }
    ~WireStation() {
        // The server stops first, so that no incoming message runs through the handler while the
        // pointers behind it are cleared.
        server.service.stop();
        service.attachConnector(nullptr);
        server.service.setCoordinationMessageHandler(nullptr);
        service.setSyncSessionManager(nullptr);
        service.setWebSocketService(nullptr);
    }
    void attachSyncSessionManagerTo() {
        manager.setStationId(id.c_str());
        manager.setTopologicalGroupId(kGroup);
        manager.setCoordinationService(&service);
        manager.setMediaDirectory(media().string().c_str());
        registerSyncMessageHandlers(service);
        service.setSyncSessionManager(&manager);
    }
    // With an address the entry makes its holder dial this station; without one the holder waits
    // to be called.
    json trustEntry(std::string const& address = "") const {
        json entry = {{"station_id", id}, {"public_key", service.authenticator().publicKeyBase64().c_str()}};
        if (!address.empty()) entry["address"] = address;
        return entry;
    }
    // The port is read from the running server and not fixed in the test.
    std::string address() const { return "127.0.0.1:" + std::to_string(server.service.boundPort()); }
    // The address under which this station reaches the other one; empty until it announced.
    std::string addressOf(std::string const& other) const {
        // Looks the peer up among the connected stations, because the address of an incoming
        // connection is not the one the peer's server listens on.
        for (ConnectedStation const& s : service.getConnectedStationsVector()) {
            if (s.stationId == other.c_str()) return s.ipAddress.c_str();
        }
        return "";
    }
    fs::path media() const { return dir.path() / "media"; }
    void put(std::string const& name, std::string const& content) {
        testdir::writeFile(media() / name, content);
    }

    std::string id;
    std::atomic<int64_t> clock{kStart};
    testdir::ScratchDir dir;
    wstest::Server server;
    PeerConnector connector;
    StationCoordinationService service;
    SyncSessionManager manager;
};

// A dials B; each takes the other's announce. B's first announce may go out before its
// server counts A's connection as a station's, so both keep announcing until each lists the other.
void link(WireStation& a, WireStation& b) {
    // Only A's entry has an address, so there is a single connection, dialled by A, that both
    // directions of a sync share.
    a.service.loadTrustedPeers(json::array({b.trustEntry(b.address())}));
    b.service.loadTrustedPeers(json::array({a.trustEntry()}));
    // Set one second back so that the first poll ticks at once.
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(peertest::waitUntil([&] {
        if (!a.addressOf(b.id).empty() && !b.addressOf(a.id).empty()) return true;
        if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(100)) {
            last = std::chrono::steady_clock::now();
            a.service.tick();
            b.service.tick();
            // Each round takes about 100 ms of real time but moves both station clocks by 5
            // seconds, so repeated announces need no long wait.
            a.clock += 5000;
            b.clock += 5000;
        }
        return false;
    })) << "the stations never listed each other";
}

}  // namespace

TEST(SyncSessions, FilesAndConfigItemsArriveByteForByteOverWebsockets) {
    WireStation a("A");
    WireStation b("B");
    ASSERT_NO_FATAL_FAILURE(link(a, b));

    // No bytes, exactly one chunk, and one chunk plus a byte.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty.png", ""}, {"exact.mp4", pattern(65536)}, {"over.mp4", pattern(65537, 13)}};
    for (auto const& [name, content] : files) a.put(name, content);
    // Already present with other content, so this transfer has to replace it.
    b.put("exact.mp4", "an older version");
    // A config item far beyond one message, with quotes and multi-byte characters to split.
    std::string cards = "[";
    // 6000 entries come to a little over 300,000 bytes. The index varies in length, so the cuts
    // between messages fall at differing places within an entry.
    for (int i = 0; i < 6000; ++i)
        cards += R"({"uid":"04A1B2C3D4E5)" + std::to_string(i) + R"(","name":"Jürgen \"Ω\""},)";
    // Turns the comma after the last entry into the closing bracket, which makes the text a
    // complete array.
    cards.back() = ']';
    a.manager.setConfigDataProvider([&](SyncDataTypeE type) {
        // "[]" is data of two bytes and is sent as an item, unlike an empty string.
        return type == SyncDataTypeE::RFID_CARDS ? zyl::String(cards.data(), cards.size())
                                                 : zyl::String("[]");
    });
    std::mutex appliedLock;
    std::vector<std::pair<SyncDataTypeE, std::string>> applied;
    b.manager.setConfigDataApplier([&](SyncDataTypeE type, zyl::String const& data) {
        // The applier may be called on another thread than the one checking the list.
        std::lock_guard<std::mutex> guard(appliedLock);
        applied.emplace_back(type, std::string(data.c_str(), data.length()));
        return true;
    });

    const StationSyncResult result = a.manager.syncToStation(
        a.addressOf("B").c_str(), 25433, {SyncDataTypeE::RFID_CARDS, SyncDataTypeE::TIMERS}, true, 60000);
    ASSERT_TRUE(result.success) << result.error.c_str();
    EXPECT_EQ(result.itemsSynced, 2u);
    EXPECT_EQ(result.filesSynced, 3u);
    // The card text, 2 bytes for "[]", and 0 + 65536 + 65537 file bytes. Files count with their
    // real size, not with that of their base64 form.
    EXPECT_EQ(result.bytesSent, cards.size() + 2 + 65536 + 65537);
    for (auto const& [name, content] : files) {
        ASSERT_TRUE(fs::exists(b.media() / name)) << name;
        EXPECT_TRUE(testdir::readFile(b.media() / name) == content) << name << " differs";
    }
    {
        std::lock_guard<std::mutex> guard(appliedLock);
        ASSERT_EQ(applied.size(), 2u);
        // Items arrive in the order in which the types were requested.
        EXPECT_EQ(applied[0].first, SyncDataTypeE::RFID_CARDS);
        EXPECT_TRUE(applied[0].second == cards) << "config text changed on the way";
        EXPECT_EQ(applied[1].second, "[]");
    }
    EXPECT_TRUE(fs::is_empty(b.media() / SyncFileManager::STAGING_FOLDER));

    // The other way round, over the connection B did not dial.
    b.put("back.mp4", pattern(65536, 3));
    // An empty type list with the files flag set sends media only.
    const StationSyncResult back = b.manager.syncToStation(b.addressOf("A").c_str(), 25433, {}, true, 60000);
    ASSERT_TRUE(back.success) << back.error.c_str();
    EXPECT_TRUE(testdir::readFile(a.media() / "back.mp4") == pattern(65536, 3));
}

TEST(SyncSessions, FileChangedOnTheWayIsRefusedAndTheOldOneStays) {
    WireStation a("A");
    WireStation b("B");
    ASSERT_NO_FATAL_FAILURE(link(a, b));
    // 70000 bytes make two chunks, of 65536 and 4464 bytes. The byte changed below, at 66000, lies
    // in the second, so the mismatch appears only after a full good chunk was staged.
    const std::string original = pattern(70000);
    a.put("clip.mp4", original);
    b.put("clip.mp4", "the target's current clip");
    // The listing (and its checksum) is taken at the start; the provider then runs before the
    // files go out and changes one byte of the file.
    a.manager.setConfigDataProvider([&](SyncDataTypeE) {
        std::string changed = original;
        changed[66000] ^= 1;
        a.put("clip.mp4", changed);
        // Nothing to send as config; the provider serves only as a moment between the listing and
        // the transfer.
        return zyl::String();
    });
    const StationSyncResult result =
        a.manager.syncToStation(a.addressOf("B").c_str(), 25433, {SyncDataTypeE::TIMERS}, true, 60000);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, zyl::String("Files failed on the target: clip.mp4"));
    EXPECT_EQ(testdir::readFile(b.media() / "clip.mp4"), "the target's current clip");
    EXPECT_TRUE(fs::is_empty(b.media() / SyncFileManager::STAGING_FOLDER));
}

TEST(SyncSessions, TargetThatNeverPinnedTheInitiatorTakesNothing) {
    WireStation a("A");
    WireStation b("B");
    // A trusts B and dials it; B trusts nobody, so every message of A is dropped there.
    a.service.loadTrustedPeers(json::array({b.trustEntry(b.address())}));
    a.service.tick();
    // Waits for the open connection, so that the time-out below comes from B's silence and not
    // from a failed dial.
    ASSERT_TRUE(peertest::waitUntil([&] { return a.connector.isOpen(b.address().c_str()); }));
    a.put("clip.mp4", "content");
    // Uses the dialled address, because B has not announced itself and addressOf would find
    // nothing.
    const StationSyncResult result = a.manager.syncToStation(b.address().c_str(), 25433, {}, true, 1500);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, zyl::String("Sync timed out"));
    EXPECT_FALSE(fs::exists(b.media() / "clip.mp4"));
    EXPECT_FALSE(b.manager.getStatus().active);
}

TEST(SyncSessions, ConfigItemsCarryTheGroupSyncPayloadsIntoTheTargetsCardStore) {
    cptest::configFile();
    // The config manager is a single instance for the process, so the section is emptied before
    // the stations use it.
    kesl::ConfigManager::instance().setSection("group", json::object());
    testdir::ScratchDir db;
    ASSERT_EQ(dbtest::openAt(db / "database"), zyl::ErrorE::Ok);
    WireStation a("A");
    WireStation b("B");
    ASSERT_NO_FATAL_FAILURE(link(a, b));

    // A's cards come from a provider of its own; B keeps its cards in the real card store.
    TopologicalGroupSyncManager aSync([&] { return a.clock.load(); });
    // Each group sync manager follows the clock of its own station.
    TopologicalGroupSyncManager bSync([&] { return b.clock.load(); });
    // One active card and one inactive, so that both states are seen in the database rows.
    aSync.setRFIDCardsProvider([] {
        std::vector<SyncRFIDCard> cards(2);
        cards[0].uid = "04AA";
        cards[0].name = "Jürgen";
        cards[0].active = true;
        cards[1].uid = "04BB";
        cards[1].name = "Yard";
        cards[1].active = false;
        return cards;
    });
    TopologicalSyncStores stores;
    // The card store is one instance for the whole process and stands for B alone; this is why A's
    // cards come from a function.
    stores.cards = &kesl::rfid::RFIDManager::instance();
    registerTopologicalSyncStores(bSync, stores);
    // Connects the session managers to the group sync payloads: A's session draws its items from
    // aSync, B's hands what it receives to bSync.
    installTopologicalConfigData(a.manager, aSync);
    installTopologicalConfigData(b.manager, bSync);
    kesl::rfid::RFIDCardData kept;
    kept.uid.set(zyl::String("04CC"));
    kesl::cp::InternalId id;
    {
        auto& cards = kesl::rfid::RFIDManager::instance();
        // _cardAdd is called with the manager's mutex held; the block ends before the sync starts,
        // so the lock is free again by then.
        zyl::LockGuard<zyl::Mutex> lock(cards.mutex());
        ASSERT_EQ(cards._cardAdd(kept, id), zyl::ErrorE::Ok);
    }

    // "all" expands to every type; those without data on A send nothing.
    const StationSyncResult result =
        a.manager.syncToStation(a.addressOf("B").c_str(), 25433, {SyncDataTypeE::ALL}, false, 60000);
    EXPECT_TRUE(result.success) << result.error.c_str();
    // One item although all types were asked for: only the cards have data on A.
    EXPECT_EQ(result.itemsSynced, 1u);
    std::string rows;
    for (auto const& row : dbtest::query("SELECT uid, name, suspended FROM rfid_cards ORDER BY uid;")) {
        // Each row becomes uid/name/suspended. The last column is the reverse of active, so 04AA
        // ends in 0 and 04BB in 1; 04CC was stored without a name and shows an empty middle part.
        rows += (rows.empty() ? "" : " ") + row[0] + "/" + row[1] + "/" + row[2];
    }
    EXPECT_EQ(rows, "04AA/Jürgen/0 04BB/Yard/1 04CC//0") << "added and updated, the target's own card kept";
    dbtest::closeDatabase();
}
