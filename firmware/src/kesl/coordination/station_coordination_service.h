#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesl/coordination/coordination_messages.h"
#include "kesl/coordination/group_messages.h"
#include "kesl/coordination/pq_authenticator.h"
#include "zyl/function.h"
#include "zyl/less.h"
#include "zyl/mutex.h"
#include "zyl/runnable.h"
#include "zyl/string.h"

namespace kesl {
struct DeviceGroupConfig;
}
namespace kesl::ws {
class KESLWebsocketService;
}

namespace kesl::coordination {

class CoordinationTransport;
class GroupCurrentLimitManager;
class PeerConnector;
class SyncSessionManager;

// One peer station of the table.
struct ConnectedStation {
    zyl::String stationId;
    zyl::String serialNumber;
    zyl::String ipAddress;  // the connection the announce came through
    uint16_t port = 0;
    uint8_t role = 0;
    uint64_t topologicalGroupId = 0;
    uint64_t energyGroupId = 0;
    bool authenticated = false;
    int64_t lastSeenMs = 0;
    CurrentStatusReportMessage lastStatusReport;  // the last one received while master
};

// A peer this station trusts: its pinned public key and, optionally, where to dial it.
struct TrustedPeer {
    zyl::String stationId;
    std::vector<uint8_t> publicKey;
    zyl::String address;  // "host:port"; empty: the discovery table's address
};

// The station's endpoint for station-to-station coordination. Its thread "Station-Coord"
// announces the station and sends heartbeats every 5 s and forgets silent stations; every
// received message is checked (signature under the sender's pinned key, nonce, time) before
// its handler sees it; every message it sends is signed with the station's key.
//
// Lock order: the service lock, then the authenticator's lock, then the transports' locks.
// No callback is called while the service lock is held.
class StationCoordinationService
    : public zyl::Runnable<void (*)(zyl::RunnableBase::Params const*, StationCoordinationService*),
                           StationCoordinationService*> {
public:
    // Milliseconds since the epoch, UTC.
    using Clock = std::function<int64_t()>;
    // Saves the trust list ("group"."trusted_peers") after a pin; called without the lock.
    using TrustSaver = std::function<void(nlohmann::json const& trustedPeers)>;
    // Peers to dial (lower station id dials), with the address to use.
    using DialPlan = std::function<void(std::vector<std::pair<zyl::String, zyl::String>> const& peers)>;

    static constexpr int64_t MAX_MESSAGE_AGE_MS = 30000;
    static constexpr int64_t STATION_TIMEOUT_MS = 30000;
    static constexpr int64_t NONCE_KEEP_MS = 60000;
    static constexpr uint16_t WEBSOCKET_PORT = 25433;

    static StationCoordinationService& instance();

    explicit StationCoordinationService(Clock clock = Clock());
    ~StationCoordinationService() override;

    // Set-up.
    void setWebSocketService(kesl::ws::KESLWebsocketService* service);
    // A further transport (the connector); not owned, must outlive the service's use of it.
    void addTransport(CoordinationTransport* transport);
    void removeTransport(CoordinationTransport* transport);
    void setStationId(zyl::String const& stationId);
    void initialize(kesl::DeviceGroupConfig const& group);
    void updateConfig(uint64_t topologicalGroupId, uint64_t energyGroupId, bool isMaster, bool discoveryEnabled);
    PQAuthenticator& authenticator() { return m_authenticator; }
    PQAuthenticator const& authenticator() const { return m_authenticator; }

    // Trust list: entries {"station_id", "public_key" (base64), "address" (optional)}.
    // Replaces the pinned keys; entries that do not parse are skipped with a warning.
    void loadTrustedPeers(nlohmann::json const& peers);
    nlohmann::json trustedPeersJson() const;
    void setTrustSaver(TrustSaver saver);
    // For `seconds` from now, an announce of an unknown station that verifies with the key it
    // carries pins that key. 0 closes the window. Opening it re-reads the last refused announce
    // of each link of an unknown station and announces this station on that link, which makes
    // a peer that trusts this station announce itself again.
    void openJoinWindow(uint32_t seconds);
    // Where the peers this station dials are found: the trust list's address, else this
    // lookup (station id -> IP text, e.g. from the discovery table).
    void setAddressLookup(std::function<zyl::String(zyl::String const&)> lookup);
    void setDialPlan(DialPlan plan);
    // Starts the connector and makes it this service's dialler and second transport; null
    // stops and detaches the one attached.
    void attachConnector(PeerConnector* connector);

    void setOnStationDiscovered(zyl::Function<void(ConnectedStation const&)> callback);
    void setOnStationExpired(zyl::Function<void(zyl::String const&)> callback);
    void setOnDisplayStateUpdate(zyl::Function<void(DisplayStateUpdateMessage const&)> callback);
    // A CURRENT_ALLOCATION addressed to this station while it is not master.
    void setOnCurrentAllocation(zyl::Function<void(CurrentAllocationMessage const&)> callback);

    // Receivers of the message types other components own (election and group current,
    // topological sync, sync sessions). A handler runs after the signature, age and nonce
    // checks, without the service lock, with the address of the message's connection; it does
    // its own parsing, group filter and logging and returns true when it took the message.
    // An empty handler removes the type's receiver.
    using MessageHandler = std::function<bool(nlohmann::json const& message, zyl::String const& senderAddress)>;
    void setMessageHandler(MessageTypeE type, MessageHandler handler);

    // The receiver of the group current and election messages; null detaches it (received
    // ones then end after their log). Not owned: once detached, no message reaches it any more
    // (a delivery under way is waited for).
    void setGroupCurrentLimitManager(GroupCurrentLimitManager* manager);
    // Runs `use` on the attached manager, if any; it stays attached meanwhile.
    void withGroupCurrentLimitManager(std::function<void(GroupCurrentLimitManager&)> const& use) const;
    // The manager the SYNC_* receivers forward to; under the lock. The shared form keeps the
    // manager alive for whoever took a reference (a broadcast that outlasts a swap or a stop);
    // a plain pointer is not owned and must outlive the service's use of it.
    void setSyncSessionManager(std::shared_ptr<SyncSessionManager> manager);
    void setSyncSessionManager(SyncSessionManager* manager);
    std::shared_ptr<SyncSessionManager> syncSessionManager() const;
    SyncSessionManager* getSyncSessionManager() const;

    // This station's identity and groups as last set.
    zyl::String stationId() const;
    uint64_t topologicalGroupId() const;
    uint64_t energyGroupId() const;

    // Lifecycle. With discovery disabled start() succeeds without a thread.
    bool start();
    void stop();
    // One pass of the worker: announce, heartbeat, cleanup and dial plan when due.
    void tick();

    nlohmann::json getStatus() const;
    std::vector<ConnectedStation> getConnectedStationsVector() const;

    // Every received message with the address of its connection; true when it was accepted.
    bool handleMessage(nlohmann::json const& message, zyl::String const& senderAddress);

    // Sending. signAndSerialize and sendToStation expect the caller to hold the lock.
    nlohmann::json signAndSerialize(CoordinationMessageBase const& message);
    void sendToStation(zyl::String const& stationId, nlohmann::json const& message);
    // The handed-over JSON (as text) is signed first; false for JSON that is not this
    // station's (no "timestamp", another "station_id") or cannot be sent.
    bool sendMessageToStation(zyl::String const& address, zyl::String const& text);
    bool broadcastToTopologicalGroup(nlohmann::json const& message);
    bool broadcastToEnergyGroup(nlohmann::json const& message);
    void broadcastDisplayStateUpdate(DisplayStateUpdateMessage const& message);
    // The signed announce, at once, to one connection (a connector that just opened).
    void announceTo(zyl::String const& address);

    zyl::Mutex& lock() const { return m_lock; }

private:
    static void worker(zyl::RunnableBase::Params const* params, StationCoordinationService* service);
    void workerInternal(zyl::RunnableBase::Params const* params);

    int64_t now() const { return m_clock(); }
    uint8_t role() const { return m_isMaster ? 1 : 2; }
    StationAnnounceMessage buildAnnounce();  // lock held
    void announceStation();
    void sendHeartbeat();
    void cleanupExpiredStations();
    void evictExpiredNonces();  // lock held
    void updateDialPlan();
    bool sendToAddress(zyl::String const& address, nlohmann::json const& message);  // lock held
    // Lock held. A fresh nonce and the signature over everything else.
    void signInPlace(nlohmann::json& message);
    // Lock held. Signs JSON handed over by another component; false when it is not ours.
    bool signHandedOver(nlohmann::json& message);
    // Lock held. `pinned` reports a key pinned by this message (saved by the caller).
    bool verifyIncomingMessage(nlohmann::json const& message, bool& pinned);
    // Lock held. Keeps a refused announce of an unknown station for a join window opened later.
    void rememberUnknownAnnounce(nlohmann::json const& message, zyl::String const& address);
    void initiateAuthentication(zyl::String const& stationId);  // lock held
    bool handleAuthChallenge(nlohmann::json const& message, zyl::String const& senderAddress);
    bool handleAuthResponse(nlohmann::json const& message);
    bool handleStationAnnounce(nlohmann::json const& message, zyl::String const& senderAddress);
    bool handleHeartbeat(nlohmann::json const& message);
    bool handleDisplayStateUpdate(nlohmann::json const& message);
    bool handleCurrentStatusReport(nlohmann::json const& message);
    bool handleCurrentAllocation(nlohmann::json const& message);
    bool handleUnhandled(nlohmann::json const& message, MessageTypeE type);
    void saveTrust();

    mutable zyl::Mutex m_lock;
    Clock m_clock;
    zyl::String m_stationId;
    uint64_t m_topologicalGroupId = 0;
    uint64_t m_energyGroupId = 0;
    bool m_isMaster = false;
    bool m_discoveryEnabled = true;
    PQAuthenticator m_authenticator;
    std::map<zyl::String, zyl::String, zyl::Less<zyl::String>> m_pendingChallenges;
    std::map<zyl::String, int64_t, zyl::Less<zyl::String>> m_seenNonces;
    std::map<zyl::String, ConnectedStation, zyl::Less<zyl::String>> m_stations;
    std::map<zyl::String, TrustedPeer, zyl::Less<zyl::String>> m_trusted;
    int64_t m_joinUntilMs = 0;
    // The last refused announce of an unknown station, per link address (at most
    // MAX_UNKNOWN_LINKS, the oldest dropped).
    struct RefusedAnnounce {
        nlohmann::json message;
        int64_t atMs = 0;
    };
    static constexpr size_t MAX_UNKNOWN_LINKS = 16;
    std::map<zyl::String, RefusedAnnounce, zyl::Less<zyl::String>> m_unknownLinks;
    TrustSaver m_trustSaver;
    std::function<zyl::String(zyl::String const&)> m_addressLookup;
    DialPlan m_dialPlan;
    zyl::Function<void(ConnectedStation const&)> m_onStationDiscovered;
    zyl::Function<void(zyl::String const&)> m_onStationExpired;
    zyl::Function<void(DisplayStateUpdateMessage const&)> m_onDisplayStateUpdate;
    zyl::Function<void(CurrentAllocationMessage const&)> m_onCurrentAllocation;
    std::map<MessageTypeE, MessageHandler> m_messageHandlers;
    std::unique_ptr<CoordinationTransport> m_websocketTransport;
    kesl::ws::KESLWebsocketService* m_websocket = nullptr;
    std::vector<CoordinationTransport*> m_transports;
    PeerConnector* m_connector = nullptr;
    // Held while a message is delivered to the group current limit manager (before its lock).
    mutable zyl::Mutex m_groupManagerLock;
    GroupCurrentLimitManager* m_groupCurrentLimitManager = nullptr;
    std::shared_ptr<SyncSessionManager> m_syncSessionManager;
    int64_t m_lastAnnounceMs = 0;
    int64_t m_lastHeartbeatMs = 0;
    int64_t m_lastCleanupMs = 0;
    bool m_ticked = false;
};

}  // namespace kesl::coordination
