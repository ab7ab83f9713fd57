/*
 * Keeps a station in touch with the others of its groups: a worker announces it, sends heartbeats,
 * drops silent stations and updates the dial plan, while transports hand received messages to
 * handleMessage. There a message is verified under m_lock with its sender's pinned key, then
 * passed to the handler for its type. Outgoing messages are signed and go through the list of
 * transports. m_lock guards the shared tables; callbacks, the trust saver and the dial plan are
 * copied under it and called after its release. Helpers that send, sign or verify expect their
 * caller to hold it.
 */
#include "kesl/coordination/station_coordination_service.h"

#include <chrono>
#include <string>

#include "kesl/coordination/coordination_transport.h"
#include "kesl/coordination/peer_connector.h"
#include "kesl/coordination/sync_session_manager.h"
#include "kesl/kesl_device/device_records.h"
#include "kesl/ws/kesl_websocket_service.h"
#include "log/logging.h"
#include "zyl/runnable_wait.h"
#include "zyl/time.h"

using json = nlohmann::json;

namespace kesl::coordination {

namespace {

zyl::String text(std::string const& value) { return zyl::String(value.data(), value.size()); }
std::string text(zyl::String const& value) { return std::string(value.c_str(), value.length()); }

// The local websocket server as a transport.
class WebsocketServerTransport : public CoordinationTransport {
public:
    explicit WebsocketServerTransport(kesl::ws::KESLWebsocketService& server) : m_server(server) {}
    bool sendTo(zyl::String const& address, json const& message) override {
        return m_server.sendCoordinationMessage(address, message);
    }
    void broadcast(json const& message) override { m_server.broadcastCoordinationMessage(message); }
    void broadcastToTopologicalGroup(uint64_t groupId, json const& message) override {
        m_server.broadcastToTopologicalGroup(groupId, message);
    }
    void broadcastToEnergyGroup(uint64_t groupId, json const& message) override {
        m_server.broadcastToEnergyGroup(groupId, message);
    }

private:
    kesl::ws::KESLWebsocketService& m_server;
};

// Milliseconds of wall time. They are compared with timestamps that other stations put in their
// messages, so the clocks of two stations must agree to within MAX_MESSAGE_AGE_MS for their
// messages to be accepted.
int64_t wallClock() { return zyl::time::getUTCTimestamp().value(); }

// Reads a key of the envelope as a string; absent or of another kind gives false.
bool stringMember(json const& message, char const* key, std::string& out) {
    auto const it = message.find(key);
    if (it == message.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

StationCoordinationService& StationCoordinationService::instance() {
    static StationCoordinationService service;
    return service;
}

// An empty clock falls back to wallClock. Timeouts, the join window and message ages are measured
// with the clock given here, so its values must be in milliseconds.
StationCoordinationService::StationCoordinationService(Clock clock)
    : Runnable("Station-Coord"), m_clock(clock ? std::move(clock) : Clock(&wallClock)) {}

// The worker ends first, then the connector is detached, because the connector's callbacks capture
// this object and must not run once it is gone.
StationCoordinationService::~StationCoordinationService() {
    stop();
    attachConnector(nullptr);
}

void StationCoordinationService::setWebSocketService(kesl::ws::KESLWebsocketService* service) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    // m_transports holds plain pointers, so the entry leaves the list before the transport it
    // points to is destroyed.
    if (m_websocketTransport) {
        for (auto it = m_transports.begin(); it != m_transports.end(); ++it) {
            if (*it == m_websocketTransport.get()) {
                m_transports.erase(it);
                break;
            }
        }
        m_websocketTransport.reset();
    }
    m_websocket = service;
    if (service != nullptr) {
        m_websocketTransport = std::make_unique<WebsocketServerTransport>(*service);
        m_transports.push_back(m_websocketTransport.get());
    }
    LOG_INFO("StationCoordinationService: WebSocket service connected");
}

// The caller keeps ownership and must remove the transport before destroying it. With the
// websocket server W set and a connector C added, the list is C, W, and sendToAddress tries C
// first.
void StationCoordinationService::addTransport(CoordinationTransport* transport) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    // Connections this station opened come first: an address unknown to them goes on silently.
    if (transport != nullptr) m_transports.insert(m_transports.begin(), transport);
}

// Sends run with m_lock held, so once this returns no send of this service is still using the
// transport. A pointer that is not in the list changes nothing.
void StationCoordinationService::removeTransport(CoordinationTransport* transport) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    for (auto it = m_transports.begin(); it != m_transports.end(); ++it) {
        if (*it == transport) {
            m_transports.erase(it);
            return;
        }
    }
}

void StationCoordinationService::setStationId(zyl::String const& stationId) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_stationId = stationId;
}

void StationCoordinationService::initialize(kesl::DeviceGroupConfig const& group) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_topologicalGroupId = group.topological_group_id.value();
    m_energyGroupId = group.energy_group_id.value();
    m_isMaster = group.is_master.value();
    m_discoveryEnabled = group.discovery_enabled.value();
    LOG_INFO("StationCoordinationService initialized: master={}, discovery={}, topological_group={}, energy_group={}",
             m_isMaster, m_discoveryEnabled, m_topologicalGroupId, m_energyGroupId);
}

void StationCoordinationService::updateConfig(uint64_t topologicalGroupId, uint64_t energyGroupId, bool isMaster,
                                              bool discoveryEnabled) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    // Compared before the fields are overwritten; afterwards the difference would be lost and the
    // tables would not be cleared.
    const bool changed = topologicalGroupId != m_topologicalGroupId || energyGroupId != m_energyGroupId ||
                         isMaster != m_isMaster || discoveryEnabled != m_discoveryEnabled;
    m_topologicalGroupId = topologicalGroupId;
    m_energyGroupId = energyGroupId;
    m_isMaster = isMaster;
    m_discoveryEnabled = discoveryEnabled;
    if (!changed) return;
    LOG_INFO("StationCoordinationService config updated: master={}, discovery={}", isMaster, discoveryEnabled);
    // Peers learn the new role from the next announce; until then the table starts afresh.
    if (running()) {
        // Both tables go together, since a pending challenge belongs to a station entry. m_trusted
        // and m_seenNonces stay, so peers need no new pinning and used nonces remain refused. The
        // next announce counts as a new station again: the discovery callback runs, and a master
        // with a key sends a new challenge.
        m_stations.clear();
        m_pendingChallenges.clear();
    }
}

// ---- trust ----

void StationCoordinationService::loadTrustedPeers(json const& peers) {
    // The new table is built without the lock and then replaces the old one whole, so peers pinned
    // earlier but absent from the list are dropped. A null list empties the table without a
    // warning.
    std::map<zyl::String, TrustedPeer, zyl::Less<zyl::String>> loaded;
    if (peers.is_array()) {
        for (json const& entry : peers) {
            std::string id;
            std::string key;
            if (!entry.is_object() || !stringMember(entry, "station_id", id) || id.empty() ||
                !stringMember(entry, "public_key", key)) {
                LOG_WARN("[Coordination] Trusted peer entry without station_id or public_key, skipped");
                continue;
            }
            TrustedPeer peer;
            peer.stationId = text(id);
            peer.publicKey = PQAuthenticator::base64Decode(text(key));
            // Malformed base64 decodes to an empty vector, so this one size check covers bad text
            // as well as a key of the wrong length.
            if (peer.publicKey.size() != MlDsaSigner::PUBLIC_KEY_BYTES) {
                LOG_WARN("[Coordination] Trusted peer {} has no valid public key, skipped", id);
                continue;
            }
            std::string address;
            if (stringMember(entry, "address", address)) peer.address = text(address);
            // With two entries for one station id the later one wins.
            loaded[peer.stationId] = std::move(peer);
        }
    } else if (!peers.is_null()) {
        LOG_WARN("[Coordination] \"trusted_peers\" is not a list, no peer trusted");
    }
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_trusted = std::move(loaded);
}

// Writes the shape loadTrustedPeers reads, so a saved list loads back to the same table. The
// address is left out when empty, as it is for a peer pinned in a join window.
json StationCoordinationService::trustedPeersJson() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    json out = json::array();
    for (auto const& [id, peer] : m_trusted) {
        json entry = {{"station_id", text(id)},
                      {"public_key", text(PQAuthenticator::base64Encode(peer.publicKey.data(), peer.publicKey.size()))}};
        if (!peer.address.empty()) entry["address"] = text(peer.address);
        out.push_back(std::move(entry));
    }
    return out;
}

void StationCoordinationService::setTrustSaver(TrustSaver saver) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_trustSaver = std::move(saver);
}

// Opens the window and replays the announces refused before it. Each call sets a new deadline
// rather than adding to the old one, and 0 closes the window at once.
void StationCoordinationService::openJoinWindow(uint32_t seconds) {
    // The replay works on copies after the lock is released, because handleMessage takes m_lock
    // itself and may run callbacks and the trust saver.
    std::vector<std::pair<zyl::String, json>> refused;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        // The cast comes before the multiplication: 5000000 s would be 5000000000 ms, more than 32
        // bits hold. At a clock of 1000000, 120 s give the deadline 1120000; with 0 the test now()
        // < m_joinUntilMs fails.
        m_joinUntilMs = seconds == 0 ? 0 : now() + static_cast<int64_t>(seconds) * 1000;
        if (seconds == 0) {
            LOG_INFO("[Coordination] Join window closed");
            return;
        }
        LOG_INFO("[Coordination] Join window open for {} s", seconds);
        // Links whose station announced itself before the window opened.
        const json own = m_transports.empty() ? json() : signAndSerialize(buildAnnounce());
        for (auto const& [address, last] : m_unknownLinks) {
            refused.emplace_back(address, last.message);
            // The station at the other end gets this station's announce too, so it can pin this
            // key if its own window is open. One signed announce serves the whole loop; without
            // transports it is null and nothing is sent.
            if (!own.is_null()) sendToAddress(address, own);
        }
        // Cleared before the replay, as handleMessage puts an announce back when it is refused
        // again. The replay is not taken for a duplicate, because verifyIncomingMessage records a
        // nonce only after the signature has verified.
        m_unknownLinks.clear();
    }
    // Still fresh, an announce pins now; an old one is refused by the age check.
    for (auto const& [address, message] : refused) handleMessage(message, address);
}

void StationCoordinationService::setAddressLookup(std::function<zyl::String(zyl::String const&)> lookup) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_addressLookup = std::move(lookup);
}

void StationCoordinationService::setDialPlan(DialPlan plan) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_dialPlan = std::move(plan);
}

// Detaches the present connector and attaches the new one; null only detaches. The service does
// not own connectors: one must stay alive until it has been detached here.
void StationCoordinationService::attachConnector(PeerConnector* connector) {
    PeerConnector* previous = nullptr;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        previous = m_connector;
        m_connector = connector;
        m_dialPlan = nullptr;
    }
    if (previous != nullptr) {
        // Removed first so that sends no longer reach it, then stopped. This happens without
        // m_lock because the connector's callbacks take that lock, and a stop waiting for one of
        // them would never return.
        removeTransport(previous);
        previous->stop();
    }
    if (connector == nullptr) return;
    connector->start([this](json const& message, zyl::String const& address) { return handleMessage(message, address); },
                     [this](zyl::String const& address) { announceTo(address); });
    addTransport(connector);
    setDialPlan([connector](std::vector<std::pair<zyl::String, zyl::String>> const& peers) { connector->setPeers(peers); });
}

void StationCoordinationService::saveTrust() {
    TrustSaver saver;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        saver = m_trustSaver;
    }
    if (saver) saver(trustedPeersJson());
}

// ---- callbacks ----

void StationCoordinationService::setOnStationDiscovered(zyl::Function<void(ConnectedStation const&)> callback) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_onStationDiscovered = std::move(callback);
}

void StationCoordinationService::setOnStationExpired(zyl::Function<void(zyl::String const&)> callback) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_onStationExpired = std::move(callback);
}

void StationCoordinationService::setOnDisplayStateUpdate(zyl::Function<void(DisplayStateUpdateMessage const&)> callback) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_onDisplayStateUpdate = std::move(callback);
}

void StationCoordinationService::setOnCurrentAllocation(zyl::Function<void(CurrentAllocationMessage const&)> callback) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_onCurrentAllocation = std::move(callback);
}

// ---- lifecycle ----

bool StationCoordinationService::start() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (running()) {
        LOG_WARN("StationCoordinationService already running");
        return false;
    }
    // This counts as success, so true does not mean that a worker is running; running() tells
    // that.
    if (!m_discoveryEnabled) {
        LOG_INFO("StationCoordinationService: Discovery disabled, not starting");
        return true;
    }
    LOG_INFO("Starting StationCoordinationService as {}", m_isMaster ? "MASTER" : "SLAVE");
    try {
        tryJoin();
        // Reset before the thread starts, so a restarted service announces itself in its first
        // tick instead of waiting for old times to run out.
        m_ticked = false;
        Runnable::start(&StationCoordinationService::worker, this);
    } catch (std::exception const& e) {
        LOG_ERROR("StationCoordinationService failed to start: {}", e.what());
        return false;
    }
    return true;
}

// Call it without m_lock: the worker needs that lock to finish its tick, and syncSessionManager
// takes it as well.
void StationCoordinationService::stop() {
    if (!running()) return;
    LOG_INFO("Stopping StationCoordinationService");
    try {
        Runnable::stop();
    } catch (...) {
        LOG_ERROR("StationCoordinationService stop error");
    }
    // A session in flight cannot finish without the service: it ends now, so that a request
    // waiting on a broadcast is answered instead of holding the stop of the HTTP service.
    if (const std::shared_ptr<SyncSessionManager> sessions = syncSessionManager()) sessions->cancelSession();
}

void StationCoordinationService::worker(zyl::RunnableBase::Params const* params, StationCoordinationService* service) {
    if (params == nullptr || service == nullptr) return;
    service->workerInternal(params);
}

void StationCoordinationService::workerInternal(zyl::RunnableBase::Params const* params) {
    LOG_INFO("StationCoordinationService worker started");
    while (!params->stopRequested.load()) {
        tick();
        zyl::waitUnlessStopped(params, 500);
    }
    LOG_INFO("StationCoordinationService worker stopped");
}

// Decides under the lock what is due and acts after releasing it, because the actions take the
// lock themselves. With a first tick at 100000 the announce goes out at once, the next announce
// and the first heartbeat are due at 105000 and the first cleanup at 115000.
void StationCoordinationService::tick() {
    bool announce = false;
    bool heartbeat = false;
    bool cleanup = false;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        const int64_t t = now();
        if (!m_ticked) {
            // The first announce goes out at once, heartbeat and cleanup one period later.
            m_ticked = true;
            m_lastAnnounceMs = t - 5000;
            m_lastHeartbeatMs = t;
            m_lastCleanupMs = t;
        }
        if (t - m_lastAnnounceMs > 4999) {
            announce = true;
            m_lastAnnounceMs = t;
        }
        if (t - m_lastHeartbeatMs > 4999) {
            heartbeat = true;
            m_lastHeartbeatMs = t;
        }
        if (t - m_lastCleanupMs > 14999) {
            cleanup = true;
            m_lastCleanupMs = t;
        }
    }
    updateDialPlan();
    if (announce) announceStation();
    if (heartbeat) sendHeartbeat();
    if (cleanup) {
        cleanupExpiredStations();
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        evictExpiredNonces();
    }
}

void StationCoordinationService::updateDialPlan() {
    std::vector<std::pair<zyl::String, zyl::String>> peers;
    DialPlan plan;
    std::function<zyl::String(zyl::String const&)> lookup;
    std::vector<TrustedPeer> candidates;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        if (!m_dialPlan) return;
        plan = m_dialPlan;
        lookup = m_addressLookup;
        // One connection per pair: the station with the lower id dials.
        for (auto const& [id, peer] : m_trusted) {
            // The comparison is strict, so the station does not dial itself: "A1" dials "B2", and
            // "B2" waits for that connection. Without a station id the order is unknown and nobody
            // is dialled.
            if (!m_stationId.empty() && m_stationId < id) candidates.push_back(peer);
        }
    }
    for (TrustedPeer const& peer : candidates) {
        zyl::String address = peer.address;
        if (address.empty() && lookup) {
            const zyl::String ip = lookup(peer.stationId);
            if (!ip.empty()) address = ip + ":" + zyl::String(std::to_string(WEBSOCKET_PORT).c_str());
        }
        if (!address.empty()) peers.emplace_back(peer.stationId, address);
    }
    // Called even with an empty list: PeerConnector closes connections to peers that are not in
    // it.
    plan(peers);
}

// Reads the settings, so the caller holds m_lock. publicKeyBase64 takes the authenticator's lock
// inside it; the order is m_lock first, then that one.
StationAnnounceMessage StationCoordinationService::buildAnnounce() {
    StationAnnounceMessage message;
    message.stationId = m_stationId;
    message.role = role();
    message.serialNumber = m_stationId;
    message.topologicalGroupId = m_topologicalGroupId;
    message.energyGroupId = m_energyGroupId;
    message.port = WEBSOCKET_PORT;
    message.timestamp = static_cast<uint64_t>(now());
    // A station that does not know this one can pin it in a join window only with the key in the
    // announce.
    message.publicKey = m_authenticator.publicKeyBase64();
    return message;
}

void StationCoordinationService::announceStation() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (m_transports.empty()) return;
    // Signed once, so the message has one nonce on every transport. A station reached by two of
    // them accepts the first copy and refuses the second as a duplicate.
    const json signedMessage = signAndSerialize(buildAnnounce());
    for (CoordinationTransport* transport : m_transports) transport->broadcast(signedMessage);
    LOG_DEBUG("StationCoordinationService: Announced station {}", m_stationId);
}

void StationCoordinationService::announceTo(zyl::String const& address) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    sendToAddress(address, signAndSerialize(buildAnnounce()));
}

void StationCoordinationService::sendHeartbeat() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (m_transports.empty()) return;
    HeartbeatMessage message;
    message.stationId = m_stationId;
    message.role = role();
    message.authenticated = true;
    message.topologicalGroupId = m_topologicalGroupId;
    message.energyGroupId = m_energyGroupId;
    message.timestamp = static_cast<uint64_t>(now());
    const json signedMessage = signAndSerialize(message);
    for (CoordinationTransport* transport : m_transports) transport->broadcastToEnergyGroup(m_energyGroupId, signedMessage);
    LOG_DEBUG("StationCoordinationService: Sent heartbeat");
}

// Collects the ids under the lock and runs the callback after it, so a callback may query the
// service. The station's pinned key stays in m_trusted, so it comes back with its next announce.
void StationCoordinationService::cleanupExpiredStations() {
    std::vector<zyl::String> removed;
    zyl::Function<void(zyl::String const&)> callback;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        const int64_t t = now();
        for (auto it = m_stations.begin(); it != m_stations.end();) {
            if (t - it->second.lastSeenMs > STATION_TIMEOUT_MS) {
                LOG_WARN("StationCoordinationService: Station {} expired, removing", it->first);
                // Drops the open challenge too, so a late answer is refused. This uses it->first
                // and has to come before the erase that ends the entry.
                m_pendingChallenges.erase(it->first);
                removed.push_back(it->first);
                it = m_stations.erase(it);
            } else {
                ++it;
            }
        }
        callback = m_onStationExpired;
    }
    if (callback) {
        for (zyl::String const& id : removed) callback(id);
    }
}

void StationCoordinationService::evictExpiredNonces() {
    const int64_t t = now();
    for (auto it = m_seenNonces.begin(); it != m_seenNonces.end();) {
        // The caller holds m_lock. A nonce has to be kept as long as its message could pass the
        // age check: one stamped MAX_MESSAGE_AGE_MS ahead stays acceptable for twice that time,
        // until it is the same amount old.
        if (t - it->second > NONCE_KEEP_MS) {
            it = m_seenNonces.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- status ----

json StationCoordinationService::getStatus() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    const int64_t t = now();
    json stations = json::array();
    for (auto const& [id, station] : m_stations) {
        // Cleanup runs about every 15 s, so an entry past its timeout can still be in the table;
        // it is left out here.
        if (t - station.lastSeenMs > STATION_TIMEOUT_MS) continue;
        // The flag in the entry dates from the last announce or challenge answer, while
        // loadTrustedPeers may have changed the peers since, so m_trusted is asked again.
        stations.push_back({{"station_id", text(station.stationId)},
                            {"serial_number", text(station.serialNumber)},
                            {"ip_address", text(station.ipAddress)},
                            {"port", station.port},
                            {"role", station.role},
                            {"authenticated", station.authenticated && m_trusted.count(id) != 0}});
    }
    return {{"running", running()},
            {"is_master", m_isMaster},
            {"discovery_enabled", m_discoveryEnabled},
            {"station_id", text(m_stationId)},
            {"topological_group_id", m_topologicalGroupId},
            {"energy_group_id", m_energyGroupId},
            {"has_auth_key", m_authenticator.hasKey()},
            {"public_key", text(m_authenticator.publicKeyBase64())},
            {"connected_stations", std::move(stations)}};
}

std::vector<ConnectedStation> StationCoordinationService::getConnectedStationsVector() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    const int64_t t = now();
    std::vector<ConnectedStation> out;
    for (auto const& [id, station] : m_stations) {
        if (t - station.lastSeenMs <= STATION_TIMEOUT_MS) out.push_back(station);
    }
    return out;
}

// ---- signing ----

void StationCoordinationService::signInPlace(json& message) {
    // An old signature must not be part of the signed text, since the receiver removes the
    // signature before it checks. The nonce goes in before the dump and is therefore covered by
    // the signature.
    message.erase("signature");
    message["nonce"] = text(PQAuthenticator::generateNonce());
    // nlohmann::json keeps object keys sorted, so the receiver gets the same text when it parses
    // the message and dumps it again, whatever order the fields were added in.
    const std::string dumped = message.dump();
    zyl::String signature;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_authenticator.lock());
        std::vector<uint8_t> bytes;
        if (m_authenticator.signData(reinterpret_cast<uint8_t const*>(dumped.data()), dumped.size(), bytes)) {
            signature = PQAuthenticator::base64Encode(bytes.data(), bytes.size());
        }
    }
    // Without a key the field is left empty, and verifyIncomingMessage on the receiving side
    // refuses such a message.
    message["signature"] = text(signature);
}

json StationCoordinationService::signAndSerialize(CoordinationMessageBase const& message) {
    json out = message.serialize();
    signInPlace(out);
    return out;
}

// For messages built by a caller: the signature vouches for the contents, so only an object with a
// timestamp and this station's own id is signed. A refused message is left unchanged. The caller
// holds m_lock.
bool StationCoordinationService::signHandedOver(json& message) {
    if (!message.is_object()) {
        LOG_ERROR("StationCoordinationService: Refusing to sign a message that is not an object");
        return false;
    }
    auto const id = message.find("station_id");
    if (message.find("timestamp") == message.end() || id == message.end() || !id->is_string() ||
        text(id->get_ref<std::string const&>()) != m_stationId) {
        LOG_ERROR("StationCoordinationService: Refusing to sign a message without timestamp or of another station");
        return false;
    }
    signInPlace(message);
    return true;
}

// Runs under m_lock in this order: fields and nonce, age, choice of key, signature. Only a message
// that passes them all leaves a trace in m_seenNonces, and pinned becomes true only when a new key
// entered m_trusted.
bool StationCoordinationService::verifyIncomingMessage(json const& message, bool& pinned) {
    pinned = false;
    if (message.find("signature") == message.end() || message.find("nonce") == message.end()) {
        LOG_WARN("[Coordination] Received unsigned message, rejecting");
        return false;
    }
    // get throws when the value is not a string; handleMessage catches that and answers false.
    const zyl::String nonce = text(message.at("nonce").get<std::string>());
    if (m_seenNonces.count(nonce) != 0) {
        LOG_WARN("[Coordination] Duplicate nonce detected, rejecting replay");
        return false;
    }
    const zyl::String signatureText = text(message.at("signature").get<std::string>());
    std::string sender;
    if (!stringMember(message, "station_id", sender)) {
        LOG_WARN("[Coordination] Message without station_id, rejecting");
        return false;
    }
    const zyl::String senderId = text(sender);

    CoordinationMessageBase envelope;
    if (message.find("timestamp") == message.end() || !message["timestamp"].is_number() ||
        !envelope.deserialize(json{{"timestamp", message["timestamp"]}})) {
        LOG_WARN("[Coordination] Rejecting message without timestamp");
        return false;
    }
    const uint64_t t = static_cast<uint64_t>(now());
    const uint64_t sent = envelope.timestamp;
    // The order is tested before subtracting, as the values are unsigned. With t = 100000 and sent
    // = 99000 the age is 1000; the other way round the difference would wrap to a huge number.
    if (sent <= t && t - sent > static_cast<uint64_t>(MAX_MESSAGE_AGE_MS)) {
        LOG_WARN("[Coordination] Rejecting stale message (age: {}ms)", t - sent);
        return false;
    }
    if (sent > t && sent - t > static_cast<uint64_t>(MAX_MESSAGE_AGE_MS)) {
        LOG_WARN("[Coordination] Rejecting message from the future ({}ms ahead)", sent - t);
        return false;
    }

    // The key to check with: the sender's pinned key; in a join window an unknown station's
    // announce may bring its own.
    std::vector<uint8_t> key;
    bool candidate = false;
    std::string carried;
    const bool carriesKey = stringMember(message, "public_key", carried) && !carried.empty();
    auto const trusted = m_trusted.find(senderId);
    if (trusted != m_trusted.end()) {
        key = trusted->second.publicKey;
        // A message may carry the key again, and it then has to equal the pinned one. A station
        // with a new key is refused even in a join window, until its entry in m_trusted changes.
        if (carriesKey && PQAuthenticator::base64Decode(text(carried)) != key) {
            LOG_WARN("[Coordination] Station {} announces another key than the pinned one, refused", senderId);
            return false;
        }
    } else if (senderId != m_stationId && now() < m_joinUntilMs && carriesKey &&
               message.value("type", std::string()) == "STATION_ANNOUNCE") {
        // A join window pins only stations that the announce handler takes in: of this
        // station's energy group. A message that is dropped changes no trust.
        StationAnnounceMessage announce;
        // This path is open to an unknown sender, not to this station's own id, while the window
        // lasts, and only for an announce that carries a key.
        if (!announce.deserialize(message)) {
            LOG_WARN("[Coordination] Unreadable announce from station {}, not pinned", senderId);
            return false;
        }
        if (announce.energyGroupId != m_energyGroupId) {
            LOG_WARN("[Coordination] Station {} of energy group {} (ours: {}) not pinned", senderId,
                     announce.energyGroupId, m_energyGroupId);
            return false;
        }
        // The announce is checked with the key it brings, which proves that the sender holds the
        // matching private key; the key is pinned only after that.
        key = PQAuthenticator::base64Decode(text(carried));
        candidate = true;
    } else {
        LOG_WARN("[Coordination] Message from untrusted station {}, rejecting", senderId);
        return false;
    }

    json copy = message;
    copy.erase("signature");
    const std::string dumped = copy.dump();
    const std::vector<uint8_t> signature = PQAuthenticator::base64Decode(signatureText);
    const bool valid = !key.empty() && !signature.empty() &&
                       PQAuthenticator::verifyData(key, reinterpret_cast<uint8_t const*>(dumped.data()),
                                                   dumped.size(), signature);
    if (!valid) {
        LOG_WARN("[Coordination] Signature verification failed, rejecting message");
        return false;
    }
    // Recorded after the signature check, so a forged message cannot use up the nonce of a genuine
    // one.
    m_seenNonces[nonce] = now();
    if (candidate) {
        TrustedPeer peer;
        peer.stationId = senderId;
        peer.publicKey = key;
        // The address stays empty, so the peer is dialled through the address lookup. Saving is
        // left to handleMessage, which does it after m_lock is released.
        m_trusted[senderId] = peer;
        pinned = true;
        LOG_INFO("[Coordination] Pinned the key of station {} (fingerprint {})", senderId,
                 PQAuthenticator::fingerprint(key));
    }
    return true;
}

// ---- receiving ----

void StationCoordinationService::rememberUnknownAnnounce(json const& message, zyl::String const& address) {
    std::string type;
    std::string sender;
    // Sees messages refused for various reasons, yet keeps only announces of stations that are
    // neither this one nor in m_trusted; openJoinWindow replays them. The caller holds m_lock.
    if (address.empty() || !stringMember(message, "type", type) || type != "STATION_ANNOUNCE" ||
        !stringMember(message, "station_id", sender) || text(sender) == m_stationId ||
        m_trusted.count(text(sender)) != 0) {
        return;
    }
    // An address already in the table is overwritten and needs no room, so the entry to give up is
    // sought only for a new address.
    if (m_unknownLinks.size() >= MAX_UNKNOWN_LINKS && m_unknownLinks.count(address) == 0) {
        auto oldest = m_unknownLinks.begin();
        for (auto it = m_unknownLinks.begin(); it != m_unknownLinks.end(); ++it) {
            if (it->second.atMs < oldest->second.atMs) oldest = it;
        }
        m_unknownLinks.erase(oldest);
    }
    m_unknownLinks[address] = RefusedAnnounce{message, now()};
}

// Entry for received messages, from whichever thread a transport uses. True means a handler
// accepted the message; PeerConnector uses this for announces to admit the connection to group
// broadcasts. Exceptions from reading fields or from handlers end here as false.
bool StationCoordinationService::handleMessage(json const& message, zyl::String const& senderAddress) {
    if (!message.is_object() || message.find("type") == message.end()) {
        LOG_WARN("StationCoordinationService: Message missing type");
        return false;
    }
    try {
        bool pinned = false;
        {
            zyl::LockGuard<zyl::Mutex> guard(m_lock);
            if (!verifyIncomingMessage(message, pinned)) {
                rememberUnknownAnnounce(message, senderAddress);
                return false;
            }
        }
        // The new peer is stored before its announce is handled, so it is saved even if a handler
        // then fails.
        if (pinned) saveTrust();
        const MessageTypeE type = stringToMessageType(text(message.at("type").get<std::string>()));
        switch (type) {
            case MessageTypeE::AUTH_CHALLENGE:
                return handleAuthChallenge(message, senderAddress);
            case MessageTypeE::AUTH_RESPONSE:
                return handleAuthResponse(message);
            case MessageTypeE::STATION_ANNOUNCE:
                return handleStationAnnounce(message, senderAddress);
            case MessageTypeE::HEARTBEAT:
                return handleHeartbeat(message);
            case MessageTypeE::DISPLAY_STATE_UPDATE:
                return handleDisplayStateUpdate(message);
            case MessageTypeE::CURRENT_STATUS_REPORT:
                return handleCurrentStatusReport(message);
            case MessageTypeE::CURRENT_ALLOCATION:
                return handleCurrentAllocation(message);
            case MessageTypeE::UNKNOWN:
                LOG_WARN("StationCoordinationService: Unknown message type");
                return false;
            default: {
                // The handler is copied under the lock and called without it, so it may use the
                // service, and setMessageHandler may replace it meanwhile.
                MessageHandler handler;
                {
                    zyl::LockGuard<zyl::Mutex> guard(m_lock);
                    auto const it = m_messageHandlers.find(type);
                    if (it != m_messageHandlers.end()) handler = it->second;
                }
                if (handler) return handler(message, senderAddress);
                return handleUnhandled(message, type);
            }
        }
    } catch (std::exception const& e) {
        LOG_ERROR("StationCoordinationService: Error handling message: {}", e.what());
        return false;
    }
}

// Has effect only for types that reach the default branch in handleMessage; those with a case of
// their own there never get to this table. An empty handler removes the entry.
void StationCoordinationService::setMessageHandler(MessageTypeE type, MessageHandler handler) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (handler) {
        m_messageHandlers[type] = std::move(handler);
    } else {
        m_messageHandlers.erase(type);
    }
}

// Uses a lock of its own, held for as long as a manager is in use in withGroupCurrentLimitManager.
// Once this returns, the previous manager is no longer used there and its owner may destroy it.
void StationCoordinationService::setGroupCurrentLimitManager(GroupCurrentLimitManager* manager) {
    zyl::LockGuard<zyl::Mutex> guard(m_groupManagerLock);
    m_groupCurrentLimitManager = manager;
}

void StationCoordinationService::withGroupCurrentLimitManager(
    std::function<void(GroupCurrentLimitManager&)> const& use) const {
    zyl::LockGuard<zyl::Mutex> guard(m_groupManagerLock);
    if (m_groupCurrentLimitManager != nullptr) use(*m_groupCurrentLimitManager);
}

void StationCoordinationService::setSyncSessionManager(std::shared_ptr<SyncSessionManager> manager) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_syncSessionManager.swap(manager);
    // The previous reference goes with `manager`, after the lock.
}

void StationCoordinationService::setSyncSessionManager(SyncSessionManager* manager) {
    setSyncSessionManager(std::shared_ptr<SyncSessionManager>(manager, [](SyncSessionManager*) {}));
}

std::shared_ptr<SyncSessionManager> StationCoordinationService::syncSessionManager() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_syncSessionManager;
}

// The plain pointer keeps nothing alive; it is valid only while someone else holds the manager.
SyncSessionManager* StationCoordinationService::getSyncSessionManager() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_syncSessionManager.get();
}

zyl::String StationCoordinationService::stationId() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_stationId;
}

uint64_t StationCoordinationService::topologicalGroupId() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_topologicalGroupId;
}

uint64_t StationCoordinationService::energyGroupId() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_energyGroupId;
}

// The only place where a station enters m_stations. True goes back for known and new stations
// alike, while the discovery callback runs for new ones only.
bool StationCoordinationService::handleStationAnnounce(json const& message, zyl::String const& senderAddress) {
    StationAnnounceMessage announce;
    if (!announce.deserialize(message)) {
        logUnreadable(announce, "station announce");
        return false;
    }
    ConnectedStation fresh;
    zyl::Function<void(ConnectedStation const&)> callback;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        if (announce.stationId == m_stationId) return false;
        if (announce.energyGroupId != m_energyGroupId) {
            LOG_DEBUG("StationCoordinationService: Station {} in different energy group, ignoring", announce.stationId);
            return false;
        }
        LOG_DEBUG("StationCoordinationService: Received announcement from station {}", announce.stationId);
        ConnectedStation station;
        station.stationId = announce.stationId;
        station.serialNumber = announce.serialNumber;
        // This is the address of the connection the announce came in on, not a field of the
        // message; sendToStation answers on it.
        station.ipAddress = senderAddress;
        station.port = announce.port;
        station.role = announce.role;
        station.topologicalGroupId = announce.topologicalGroupId;
        station.energyGroupId = announce.energyGroupId;
        station.lastSeenMs = now();
        // Looked up before the assignment below, which would make each station look known.
        auto const existing = m_stations.find(announce.stationId);
        const bool isNew = existing == m_stations.end();
        // The announce verified under the station's pinned key.
        station.authenticated = m_trusted.count(announce.stationId) != 0;
        m_stations[announce.stationId] = station;
        if (!isNew) return true;
        LOG_INFO("StationCoordinationService: New station discovered: {} ({})", announce.stationId,
                 announce.serialNumber);
        // The entry is stored already, as sendToStation reads the address from it. This runs with
        // m_lock held, as initiateAuthentication needs.
        if (m_isMaster && m_authenticator.hasKey()) initiateAuthentication(announce.stationId);
        fresh = station;
        callback = m_onStationDiscovered;
    }
    if (callback) callback(fresh);
    return true;
}

bool StationCoordinationService::handleHeartbeat(json const& message) {
    HeartbeatMessage heartbeat;
    if (!heartbeat.deserialize(message)) {
        logUnreadable(heartbeat, "heartbeat");
        return false;
    }
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    auto const it = m_stations.find(heartbeat.stationId);
    // A heartbeat from a station not in the table is accepted but adds no entry; that is left to
    // its next announce.
    if (it == m_stations.end()) return true;
    it->second.lastSeenMs = now();
    return true;
}

bool StationCoordinationService::handleDisplayStateUpdate(json const& message) {
    DisplayStateUpdateMessage update;
    if (!update.deserialize(message)) {
        logUnreadable(update, "display state update");
        return false;
    }
    zyl::Function<void(DisplayStateUpdateMessage const&)> callback;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        // Display states are shared within the topological group, unlike announces, which are
        // filtered by energy group.
        if (update.topologicalGroupId != m_topologicalGroupId || update.stationId == m_stationId) return false;
        LOG_DEBUG("StationCoordinationService: Received display sync from {}", update.stationId);
        callback = m_onDisplayStateUpdate;
    }
    if (callback) callback(update);
    return true;
}

bool StationCoordinationService::handleCurrentStatusReport(json const& message) {
    CurrentStatusReportMessage report;
    if (!report.deserialize(message)) {
        logUnreadable(report, "current status report");
        return false;
    }
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (!m_isMaster) return false;
    auto const it = m_stations.find(report.stationId);
    // A report also counts as a sign of life. From a station not in the table it is logged and
    // accepted, but not kept.
    if (it != m_stations.end()) {
        it->second.lastStatusReport = report;
        it->second.lastSeenMs = now();
    }
    LOG_DEBUG("StationCoordinationService: Status report from {}: total={}A, requested={}A", report.stationId,
              report.totalCurrentConsumptionAmps, report.totalRequestedCurrentAmps);
    return true;
}

bool StationCoordinationService::handleCurrentAllocation(json const& message) {
    CurrentAllocationMessage allocation;
    if (!allocation.deserialize(message)) {
        logUnreadable(allocation, "current allocation");
        return false;
    }
    zyl::Function<void(CurrentAllocationMessage const&)> callback;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        // A master does not take allocations, and a slave takes only those that name it as the
        // target.
        if (m_isMaster || allocation.targetStationId != m_stationId) return false;
        LOG_DEBUG("StationCoordinationService: Received current allocation: {} connectors",
                  allocation.allocations.size());
        callback = m_onCurrentAllocation;
    }
    if (callback) callback(allocation);
    return true;
}

// Types whose consumers are not part of this station yet: checked, filtered by group, logged.
bool StationCoordinationService::handleUnhandled(json const& message, MessageTypeE type) {
    CoordinationMessageBase envelope;
    if (!envelope.deserialize(message)) {
        logUnreadable(envelope, messageTypeToString(type).c_str());
        return false;
    }
    LOG_DEBUG("StationCoordinationService: No handler for {} from {}", messageTypeToString(type), envelope.stationId);
    return false;
}

// ---- challenge exchange ----

void StationCoordinationService::initiateAuthentication(zyl::String const& stationId) {
    // The caller holds m_lock. The challenge answered later must be this exact text, so it is kept
    // in m_pendingChallenges; a newer one replaces it and the older can no longer be answered.
    const zyl::String challenge = PQAuthenticator::generateChallenge();
    if (challenge.empty()) {
        LOG_ERROR("StationCoordinationService: Failed to generate challenge for {}", stationId);
        return;
    }
    m_pendingChallenges[stationId] = challenge;
    AuthChallengeMessage message;
    message.stationId = m_stationId;
    message.timestamp = static_cast<uint64_t>(now());
    message.topologicalGroupId = m_topologicalGroupId;
    message.energyGroupId = m_energyGroupId;
    message.challenge = challenge;
    sendToStation(stationId, signAndSerialize(message));
    LOG_DEBUG("StationCoordinationService: Sent auth challenge to {}", stationId);
}

bool StationCoordinationService::handleAuthChallenge(json const& message, zyl::String const& senderAddress) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (m_isMaster) {
        LOG_WARN("StationCoordinationService: Master received auth challenge, ignoring");
        return false;
    }
    AuthChallengeMessage challenge;
    if (!challenge.deserialize(message)) {
        logUnreadable(challenge, "auth challenge");
        return false;
    }
    LOG_DEBUG("StationCoordinationService: Received auth challenge from {}", senderAddress);
    // Signs the challenge bytes; signAndSerialize later signs the whole answer as well. Each takes
    // the authenticator's lock and gives it back, so the two do not overlap.
    const zyl::String signature = m_authenticator.signChallenge(challenge.challenge);
    if (signature.empty()) {
        LOG_ERROR("StationCoordinationService: Failed to sign challenge");
        return false;
    }
    AuthResponseMessage response;
    response.stationId = m_stationId;
    response.timestamp = static_cast<uint64_t>(now());
    response.topologicalGroupId = m_topologicalGroupId;
    response.energyGroupId = m_energyGroupId;
    response.challenge = challenge.challenge;
    response.challengeSignature = signature;
    if (m_transports.empty()) {
        LOG_WARN("StationCoordinationService: No WebSocket service, cannot send auth response");
        return false;
    }
    // Goes back to the address the challenge came from. Its result is not passed on: true means
    // the challenge was accepted, not that the answer arrived.
    sendToAddress(senderAddress, signAndSerialize(response));
    LOG_DEBUG("StationCoordinationService: Auth response sent to {}", senderAddress);
    return true;
}

bool StationCoordinationService::handleAuthResponse(json const& message) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (!m_isMaster) {
        LOG_WARN("StationCoordinationService: Slave received auth response, ignoring");
        return false;
    }
    AuthResponseMessage response;
    if (!response.deserialize(message)) {
        logUnreadable(response, "auth response");
        return false;
    }
    LOG_DEBUG("StationCoordinationService: Received auth response from {}", response.stationId);
    auto const pending = m_pendingChallenges.find(response.stationId);
    if (pending == m_pendingChallenges.end()) {
        LOG_WARN("StationCoordinationService: No pending auth for station {}", response.stationId);
        return false;
    }
    const zyl::String expected = pending->second;
    // Each challenge is good for one answer; a wrong answer uses it up too. The text was copied
    // first because this erase ends the entry.
    m_pendingChallenges.erase(pending);
    if (expected != response.challenge) {
        LOG_WARN("StationCoordinationService: Challenge mismatch for station {}", response.stationId);
        return false;
    }
    auto const trusted = m_trusted.find(response.stationId);
    // The inner signature is checked with the key pinned for the station, apart from the check of
    // the whole message in verifyIncomingMessage.
    if (trusted == m_trusted.end() ||
        !PQAuthenticator::verifyResponse(response.challenge, response.challengeSignature, trusted->second.publicKey)) {
        LOG_WARN("StationCoordinationService: Auth failed for station {}", response.stationId);
        return false;
    }
    auto const station = m_stations.find(response.stationId);
    if (station != m_stations.end()) {
        station->second.authenticated = true;
        station->second.lastSeenMs = now();
        LOG_INFO("StationCoordinationService: Station {} authenticated successfully", response.stationId);
    }
    return true;
}

// ---- sending ----

bool StationCoordinationService::sendToAddress(zyl::String const& address, json const& message) {
    // The caller holds m_lock. The first transport that accepts the message ends the search; false
    // means that none of them took it.
    for (CoordinationTransport* transport : m_transports) {
        if (transport->sendTo(address, message)) return true;
    }
    return false;
}

void StationCoordinationService::sendToStation(zyl::String const& stationId, json const& message) {
    auto const it = m_stations.find(stationId);
    if (it == m_stations.end()) {
        LOG_WARN("StationCoordinationService: Station {} not found", stationId);
        return;
    }
    sendToAddress(it->second.ipAddress, message);
}

bool StationCoordinationService::sendMessageToStation(zyl::String const& address, zyl::String const& messageText) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (m_transports.empty()) {
        LOG_ERROR("StationCoordinationService: No WebSocket service available");
        return false;
    }
    try {
        json message = json::parse(text(messageText));
        if (!signHandedOver(message)) return false;
        return sendToAddress(address, message);
    } catch (std::exception const& e) {
        LOG_ERROR("StationCoordinationService: Failed to send message: {}", e.what());
        return false;
    }
}

bool StationCoordinationService::broadcastToTopologicalGroup(json const& message) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (m_transports.empty()) return false;
    // Works on a copy, as signing adds a nonce and a signature and the caller's message is const.
    json signedMessage = message;
    if (!signHandedOver(signedMessage)) return false;
    for (CoordinationTransport* transport : m_transports) {
        transport->broadcastToTopologicalGroup(m_topologicalGroupId, signedMessage);
    }
    LOG_DEBUG("StationCoordinationService: Broadcast message to topological group {}", m_topologicalGroupId);
    return true;
}

bool StationCoordinationService::broadcastToEnergyGroup(json const& message) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (m_transports.empty()) return false;
    json signedMessage = message;
    if (!signHandedOver(signedMessage)) return false;
    for (CoordinationTransport* transport : m_transports) transport->broadcastToEnergyGroup(m_energyGroupId, signedMessage);
    LOG_DEBUG("StationCoordinationService: Broadcast message to energy group {}", m_energyGroupId);
    return true;
}

void StationCoordinationService::broadcastDisplayStateUpdate(DisplayStateUpdateMessage const& message) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    if (m_transports.empty()) return;
    // Signed without the checks of signHandedOver: the caller must have set this station's id and
    // a current timestamp, or receivers refuse the message.
    const json signedMessage = signAndSerialize(message);
    for (CoordinationTransport* transport : m_transports) {
        transport->broadcastToTopologicalGroup(m_topologicalGroupId, signedMessage);
    }
    LOG_DEBUG("StationCoordinationService: Broadcast display state update to topological group {}", m_topologicalGroupId);
}

}  // namespace kesl::coordination
