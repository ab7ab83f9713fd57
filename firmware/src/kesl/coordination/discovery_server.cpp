/*
 * Listens for discovery datagrams on one worker thread and keeps a table of the stations heard.
 * start() fixes the bind address and a fresh wake before the thread runs; workerInternal then sets
 * up the socket and hands each received datagram to handleDatagram. There the frame check, the
 * rate limit, the JSON fields and the group filter follow in that order, and what passes is stored
 * under its serial number. m_lock guards the result table, which the worker and the public query
 * methods share. stop() raises the wake, so that a wait without traffic ends at once.
 */
#include "kesl/coordination/discovery_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kesl/config/config_manager.h"
#include "kesl/coordination/discovery_frame.h"
#include "kesl/coordination/message_fields.h"
#include "kesl/kesl_device/device_manager.h"
#include "log/logging.h"
#include "network/socket.h"
#include "zyl/time.h"
#include "zyl/wake_fd.h"

using json = nlohmann::json;

namespace kesl {

namespace {

int64_t wallClock() { return zyl::time::getUTCTimestamp().value(); }

DeviceGroupConfig deviceGroups() { return DeviceManager::instance().groupConfig(); }

using coordination::fields::text;

// Until a datagram comes or the stop raises the run's wake; without a wake descriptor, 50 ms
// at a time so that the stop is still seen.
void waitReadable(int fd, zyl::WakeFd const& wake) {
    // poll ignores an entry with a negative descriptor, so the same array serves with and without
    // a wake. The caller does not need to know which entry fired: it tests for the stop and then
    // tries to receive again.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(p, 2, wake.fd() >= 0 ? -1 : 50) < 0 && errno != EINTR) {
        // A broken poll would spin: pace the receive attempts instead.
        ::poll(nullptr, 0, 50);
    }
}

}  // namespace

KESLDiscoveryServer& KESLDiscoveryServer::instance() {
    static KESLDiscoveryServer server;
    return server;
}

KESLDiscoveryServer::KESLDiscoveryServer(Clock clock, GroupSource groups, uint16_t port, AddressSource bindAddress)
    : Runnable("Discovery-Server"),
      m_clock(clock ? std::move(clock) : Clock(&wallClock)),
      m_groups(groups ? std::move(groups) : GroupSource(&deviceGroups)),
      m_port(port),
      m_bindSource(bindAddress ? std::move(bindAddress) : AddressSource(&KESLDiscoveryServer::configuredBindAddress)) {}

zyl::String KESLDiscoveryServer::bindAddressOf(json const& groupSection) {
    const zyl::String any("0.0.0.0");
    if (!groupSection.is_object()) return any;
    auto const it = groupSection.find("discovery_bind_address");
    if (it == groupSection.end()) return any;
    in_addr parsed{};
    if (!it->is_string() || ::inet_pton(AF_INET, it->get_ref<std::string const&>().c_str(), &parsed) != 1) {
        LOG_WARN("Discovery server: \"discovery_bind_address\" must be an IPv4 address, using {}", any);
        return any;
    }
    return text(it->get<std::string>());
}

zyl::String KESLDiscoveryServer::configuredBindAddress() {
    return bindAddressOf(ConfigManager::instance().getSection("group"));
}

KESLDiscoveryServer::~KESLDiscoveryServer() {
    if (running()) stop();
}

bool KESLDiscoveryServer::start() {
    try {
        if (running()) return false;
        // A worker that ended by itself, for example after a failed bind, may still have to be
        // joined before a new thread can start.
        tryJoin();
        m_bindAddress = m_bindSource();
        m_received.store(0);
        m_stop.store(false);
        // Each run gets a new wake because the old one may still be raised, which would end the
        // new worker before its first receive.
        m_wake = std::make_shared<zyl::WakeFd>();
        {
            zyl::LockGuard<zyl::Mutex> guard(m_lock);
            m_results.clear();
        }
        Runnable::start(&KESLDiscoveryServer::worker, this);
        return true;
    } catch (...) {
        LOG_CRITICAL("Discovery server error [{}] Unknown exception", __LINE__);
        return false;
    }
}

void KESLDiscoveryServer::stop() {
    // The flag and the wake come before Runnable::stop(), so that a worker waiting in poll without
    // a time limit is already on its way out when the thread is stopped.
    m_stop.store(true);
    if (m_wake) m_wake->raise();
    try {
        Runnable::stop();
    } catch (...) {
        LOG_CRITICAL("Discovery server error [{}] Unknown exception", __LINE__);
    }
}

void KESLDiscoveryServer::worker(zyl::RunnableBase::Params const* params, KESLDiscoveryServer* server) {
    if (server == nullptr) return;
    std::this_thread::yield();
    server->workerInternal(params);
}

void KESLDiscoveryServer::workerInternal(zyl::RunnableBase::Params const* params) {
    // The worker's own reference keeps this run's wake alive and the same, even if m_wake is
    // replaced for a later run.
    const std::shared_ptr<zyl::WakeFd> wake = m_wake;
    // Any one of the three signals ends the loop: the runnable's own request, the flag set by
    // stop(), or the raised wake.
    auto stopTest = [&]() { return params->stopRequested.load() || m_stop.load() || wake->raised(); };
    network::ConnectionlessServerSocket socket;
    try {
        socket.open(network::IPVerE::IPv4, network::ComTypeE::Datagram, network::IPProtoE::UDP);
        socket.setU8(network::SocketBase::U8E::MulticastTTL, 1);
        socket.setBool(network::SocketBase::BoolE::MulticastLoop, true);
        socket.setBool(network::SocketBase::BoolE::ReuseAddress, true);
        if (socket.bind(network::NetworkAddress(m_bindAddress, m_port)) != zyl::ErrorE::Ok) {
            LOG_ERROR("Discovery server cannot bind {}:{}, stopped", m_bindAddress, m_port);
            socket.close();
            return;
        }
        if (socket.joinMulticast(network::IPv4(discovery::MULTICAST_GROUP)) != zyl::ErrorE::Ok) {
            LOG_WARN("Discovery server cannot join {}, receiving unicast only", discovery::MULTICAST_GROUP);
        }
        LOG_INFO("Discovery server listening on {}:{}", discovery::MULTICAST_GROUP, m_port);
        // With a non-blocking socket the loop can take a burst of datagrams one after another and
        // goes to waitReadable only when a receive brings nothing. All waiting happens there,
        // where the wake is seen too.
        socket.blocking(false);
    } catch (std::exception const& e) {
        LOG_CRITICAL("Discovery server socket setup failed: {}", e.what());
        socket.close();
        return;
    } catch (...) {
        LOG_CRITICAL("Discovery server socket setup failed with unknown exception");
        socket.close();
        return;
    }
    timeval timeout{0, 200000};
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
        LOG_WARN("Failed to set socket receive timeout, shutdown may be slow");
    }
    std::vector<uint8_t> buffer(discovery::MAX_DATAGRAM_BYTES);
    LOG_INFO("Discovery server started.");

    while (!stopTest()) {
        network::NetworkAddress from;
        unsigned long received = 0;
        const zyl::ErrorE rc = socket.receiveFrom(buffer.data(), buffer.size(), from, received);
        if (rc != zyl::ErrorE::Ok || received == 0) {
            waitReadable(socket.fd(), *wake);
            continue;
        }
        handleDatagram(buffer.data(), received, from);
    }
    LOG_INFO("Discovery server stopped");
    socket.close();
}

// Lets one frame per source through in each window and remembers when it did. A refused frame does
// not move the stored time, so a station that sends constantly still gets through: after one
// accepted at 10000, a frame at 11999 is dropped and one at 12000 passes.
bool KESLDiscoveryServer::passesRateCheck(zyl::String const& source, int64_t now) {
    auto const found = m_rates.find(source);
    if (found != m_rates.end() && now - found->second <= RATE_WINDOW_MS - 1) return false;
    // The table is swept only when a new source meets a full table, which keeps the usual path
    // short. If 1024 sources are still inside their window, the new one is refused, so the map
    // cannot grow past MAX_RATE_ENTRIES.
    if (found == m_rates.end() && m_rates.size() >= MAX_RATE_ENTRIES) {
        // Entries past the window no longer limit anything.
        for (auto it = m_rates.begin(); it != m_rates.end();) {
            it = now - it->second >= RATE_WINDOW_MS ? m_rates.erase(it) : std::next(it);
        }
        if (m_rates.size() >= MAX_RATE_ENTRIES) return false;
    }
    m_rates[source] = now;
    return true;
}

void KESLDiscoveryServer::handleDatagram(uint8_t const* data, size_t size, network::NetworkAddress const& from) {
    const zyl::String ip = from.getIPStr();
    const unsigned port = from.getPort();
    LOG_INFO("Discovery server received {} bytes from {}:{}", size, ip, port);
    std::string payload;
    bool crcMismatch = false;
    uint32_t carried = 0;
    uint32_t computed = 0;
    // Broken frames leave before the rate check, so they neither use up the window of their source
    // address nor take a place in the rate table.
    if (!discovery::parseFrame(data, size, payload, crcMismatch, carried, computed)) {
        if (crcMismatch) {
            LOG_WARN("Discovery: CRC mismatch from {}:{} (expected 0x{:08X}, got 0x{:08X}), dropping packet", ip, port,
                     carried, computed);
        }
        return;
    }
    const int64_t now = m_clock();
    {
        // The lock covers just the rate check. Parsing and the call to the group source run
        // without it, so queries are not held up by them.
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        if (!passesRateCheck(ip, now)) {
            LOG_TRACE("Discovery: Rate-limited packet from {}", ip);
            return;
        }
    }

    DiscoveryResult result;
    try {
        const json doc = json::parse(payload);
        // Finds a field one level down and gives null when the document, the outer value or the
        // key is not as expected. The pointer refers into doc and is good only while doc lives.
        auto member = [&doc](char const* outer, char const* inner) -> json const* {
            if (!doc.is_object()) return nullptr;
            auto const o = doc.find(outer);
            if (o == doc.end() || !o->is_object()) return nullptr;
            auto const i = o->find(inner);
            return i == o->end() ? nullptr : &*i;
        };
        // The nested serial number wins over the one at the top level. A serial number that is not
        // a string makes get throw, which the handler below turns into a dropped frame.
        if (json const* serial = member("device", "serial_number")) {
            result.serialNumber = text(serial->get<std::string>());
        } else if (doc.is_object() && doc.contains("serial_number")) {
            result.serialNumber = text(doc.at("serial_number").get<std::string>());
        } else {
            LOG_WARN("Discovery: No serial number in payload");
            return;
        }
        if (json const* state = member("status", "status")) result.status = text(state->get<std::string>());
        if (json const* name = member("config", "name")) {
            result.name = text(name->get<std::string>());
        } else if (json const* custom = member("config", "custom_name")) {
            result.name = text(custom->get<std::string>());
        }
        // Group ids read as in the coordination messages: a number that does not fit drops the frame.
        auto const group = doc.is_object() ? doc.find("group") : doc.end();
        // Without a group object both ids stay 0, which the filter below treats like any other
        // foreign id when this station has a group of its own.
        if (group != doc.end() && group->is_object()) {
            for (auto const& [key, id] :
                 {std::pair<char const*, uint64_t*>{"topological_group_id", &result.topologicalGroupId},
                  {"energy_group_id", &result.energyGroupId}}) {
                if (!coordination::fields::readNumber(*group, key, *id, true)) {
                    LOG_WARN("Discovery: JSON parse error: \"{}\" from {} is not an unsigned 64-bit number",
                             key, ip);
                    return;
                }
            }
        }
    } catch (json::exception const& e) {
        LOG_WARN("Discovery: JSON parse error: {}", e.what());
        return;
    } catch (...) {
        LOG_WARN("Discovery: Unknown error parsing payload");
        return;
    }

    const DeviceGroupConfig ours = m_groups();
    // An own id of 0 switches that filter off. With ours at 7, a frame with 7 passes, while one
    // with 8 or without an id is rejected; the topological id is tested the same way.
    if (ours.energy_group_id.value() != 0 && ours.energy_group_id.value() != result.energyGroupId) {
        LOG_WARN("Discovery: Rejecting device {} with energy_group_id {} (ours: {})", result.serialNumber,
                 result.energyGroupId, ours.energy_group_id.value());
        return;
    }
    if (ours.topological_group_id.value() != 0 && ours.topological_group_id.value() != result.topologicalGroupId) {
        LOG_WARN("Discovery: Rejecting device {} with topological_group_id {} (ours: {})", result.serialNumber,
                 result.topologicalGroupId, ours.topological_group_id.value());
        return;
    }

    result.address = from;
    // The local time taken before the rate check is stored, not one from the payload, so the
    // online state does not depend on the sender's clock.
    result.lastSeenMs = now;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_lock);
        // Known stations are looked up first, so they go on being refreshed when the table is
        // full; just a new serial number is refused at 256 entries.
        auto const existing = m_results.find(result.serialNumber);
        if (existing != m_results.end()) {
            existing->second = result;
        } else if (m_results.size() >= MAX_DISCOVERED_DEVICES) {
            LOG_WARN("Discovery: Reached max device limit ({}), rejecting new device {}", MAX_DISCOVERED_DEVICES,
                     result.serialNumber);
            return;
        } else {
            m_results.emplace(result.serialNumber, result);
        }
    }
    // Counts stored frames: whatever was dropped on the way here does not show in receivedCount().
    m_received.fetch_add(1);
    LOG_INFO("Discovery: Added/updated device {} at {}:{}", result.serialNumber, ip, port);
}

json KESLDiscoveryServer::getSerializedResult() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    const int64_t now = m_clock();
    json out = json::array();
    // The id is the position in serial number order, not a lasting key: a station added or removed
    // earlier in the order shifts those after it.
    uint32_t id = 0;
    for (auto const& [serial, r] : m_results) {
        // A station last heard at 1000 is online up to and including 31000. Afterwards it stays in
        // the list as offline, since age alone removes nothing from the table.
        out.push_back({{"id", ++id},
                       {"serial_number", serial.c_str()},
                       {"name", r.name.c_str()},
                       {"ip", r.address.getIPStr().c_str()},
                       {"state", r.status.empty() ? "unknown" : r.status.c_str()},
                       {"topological_group_id", r.topologicalGroupId},
                       {"energy_group_id", r.energyGroupId},
                       {"last_seen", r.lastSeenMs},
                       {"online", now - r.lastSeenMs <= EXPIRY_MS}});
    }
    return out;
}

// The rate table is left alone, so a station heard just before the clearing comes back with its
// first frame after the window.
void KESLDiscoveryServer::clearResults() {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    m_results.clear();
    m_received.store(0);
}

// Removal does not block the station: its next accepted frame enters it again. False means that
// the serial number was not in the table.
bool KESLDiscoveryServer::removeResult(zyl::String const& serialNumber) {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    return m_results.erase(serialNumber) > 0;
}

std::pair<uint32_t, uint32_t> KESLDiscoveryServer::resultCounts() const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    const int64_t now = m_clock();
    uint32_t online = 0;
    for (auto const& [serial, r] : m_results) {
        if (now - r.lastSeenMs <= EXPIRY_MS) ++online;
    }
    return {static_cast<uint32_t>(m_results.size()), online};
}

zyl::String KESLDiscoveryServer::addressOf(zyl::String const& serialNumber) const {
    zyl::LockGuard<zyl::Mutex> guard(m_lock);
    auto const it = m_results.find(serialNumber);
    return it == m_results.end() ? zyl::String() : it->second.address.getIPStr();
}

}  // namespace kesl
