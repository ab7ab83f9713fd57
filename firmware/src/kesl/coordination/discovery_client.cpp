#include "kesl/coordination/discovery_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kesl/coordination/discovery_frame.h"
#include "kesl/coordination/discovery_server.h"
#include "kesl/kesl_device/device_manager.h"
#include "log/logging.h"
#include "network/interfaces.h"
#include "network/socket.h"
#include "zyl/runnable_wait.h"

using json = nlohmann::json;

namespace kesl {

namespace {

json deviceDocuments() {
    DeviceManager& manager = DeviceManager::instance();
    return {{"device", manager.deviceGet().info.serialize()},
            {"status", manager.deviceGet().status.serialize()},
            {"config", manager.deviceGet().config.serialize()},
            {"group", manager.groupConfig().serialize()}};
}

// Sends all of the frame within 1 s; false on an error, a stop or the time-out.
template <typename Stop>
bool sendFrame(network::ConnectionlessClientSocket& socket, network::NetworkAddress const& to,
               std::vector<uint8_t> const& frame, char const* label, Stop stopTest) {
    zyl::timer::Countdown limit(zyl::time::Sec(1));
    limit.reset();
    size_t done = 0;
    for (;;) {
        limit.check();
        if (limit.expired() || done == frame.size() || stopTest()) return done == frame.size();
        unsigned long sent = 0;
        const zyl::ErrorE rc = socket.sendTo(to, frame.data() + done, frame.size() - done, sent);
        if (rc != zyl::ErrorE::Ok) {
            LOG_DEBUG("Discovery: sendTo {} failed with error {}", label, static_cast<int>(rc));
            return false;
        }
        done += sent;
    }
}

}  // namespace

KESLDiscoveryClient& KESLDiscoveryClient::instance() {
    static KESLDiscoveryClient client;
    return client;
}

KESLDiscoveryClient::KESLDiscoveryClient(DocumentSource source, uint16_t port, AddressSource multicastInterface)
    : Runnable("Discovery-Client"),
      m_source(source ? std::move(source) : DocumentSource(&deviceDocuments)),
      m_port(port),
      m_interfaceSource(multicastInterface ? std::move(multicastInterface)
                                           : AddressSource(&KESLDiscoveryServer::configuredBindAddress)) {}

KESLDiscoveryClient::~KESLDiscoveryClient() {
    if (running()) stop();
}

bool KESLDiscoveryClient::start(zyl::timer::Countdown countdown) {
    try {
        if (running()) return false;
        tryJoin();
        m_period = countdown;
        m_interface = m_interfaceSource();
        m_sent.store(0);
        m_stop.store(false);
        Runnable::start(&KESLDiscoveryClient::worker, this);
        return true;
    } catch (...) {
        LOG_CRITICAL("Discovery client error [{}] Unknown exception", __LINE__);
        return false;
    }
}

void KESLDiscoveryClient::stop() {
    m_stop.store(true);
    try {
        Runnable::stop();
    } catch (...) {
        LOG_CRITICAL("Discovery client error [{}] Unknown exception", __LINE__);
    }
}

void KESLDiscoveryClient::worker(zyl::RunnableBase::Params const* params, KESLDiscoveryClient* client) {
    if (client == nullptr) return;
    client->workerInternal(params);
}

json discoveryNetworkMembers() {
    json out = json::array();
    zyl::Optional<std::vector<network::InterfaceInfo>> list;
    if (network::getInterfaceAddrs(list) != zyl::ErrorE::Ok || !list.hasValue()) {
        LOG_WARN("Cannot get network interfaces");
        return out;
    }
    LOG_DEBUG("Discovery: Found {} network interfaces", list->size());
    for (network::InterfaceInfo const& entry : *list) {
        if ((entry.flags & 8u) != 0) {
            LOG_DEBUG("Discovery: Skipping loopback interface {}", entry.name);
            continue;
        }
        if ((entry.flags & 1u) == 0) {
            LOG_DEBUG("Discovery: Skipping interface {} (not up)", entry.name);
            continue;
        }
        const std::string ip = entry.address.getAsIPv4().ipStr();
        if (entry.address.getIPVer() != network::IPVerE::IPv4 || ip == "0.0.0.0" || ip.rfind("169.254.", 0) == 0) {
            LOG_DEBUG("Discovery: Skipping interface {} with invalid IP {}", entry.name, ip);
            continue;
        }
        LOG_DEBUG("Discovery: Adding interface {} with IP {}", entry.name, ip);
        out.push_back({{"name", entry.name.c_str()},
                       {"ip", ip},
                       {"netmask", entry.netmask.getAsIPv4().ipStr()},
                       {"broadcast", entry.broadcast.getAsIPv4().ipStr()},
                       {"flags", entry.flags}});
    }
    LOG_DEBUG("Discovery: Network array has {} entries", out.size());
    return out;
}

std::string KESLDiscoveryClient::frameText() {
    json doc = m_source();
    doc["network"] = discoveryNetworkMembers();
    std::string text = doc.dump(0);
    // Receivers take at most one 4096-byte datagram.
    for (char const* member : {"network", "config"}) {
        if (text.size() <= discovery::MAX_JSON_BYTES) break;
        if (!m_trimWarned) {
            LOG_WARN("Discovery: frame of {} bytes too large, leaving out \"{}\"", text.size(), member);
        }
        doc.erase(member);
        text = doc.dump(0);
    }
    if (text.size() > discovery::MAX_JSON_BYTES && !m_trimWarned) {
        LOG_WARN("Discovery: frame of {} bytes still too large for the receivers", text.size());
    }
    if (text.size() > discovery::MAX_JSON_BYTES || doc.find("network") == doc.end()) m_trimWarned = true;
    return text;
}

void KESLDiscoveryClient::workerInternal(zyl::RunnableBase::Params const* params) {
    auto stopTest = [&]() { return params->stopRequested.load() || m_stop.load(); };
    network::ConnectionlessClientSocket socket;
    try {
        socket.open(network::IPVerE::IPv4, network::ComTypeE::Datagram, network::IPProtoE::UDP);
        socket.setU8(network::SocketBase::U8E::MulticastTTL, 1);
        socket.setBool(network::SocketBase::BoolE::MulticastLoop, true);
        socket.blocking(false);
        LOG_INFO("Discovery client socket initialized successfully");
    } catch (std::exception const& e) {
        LOG_CRITICAL("Discovery client socket setup failed: {}", e.what());
        return;
    } catch (...) {
        LOG_CRITICAL("Discovery client socket setup failed with unknown exception");
        return;
    }
    // Multicast leaves on the configured interface only; where that cannot be set, it is not sent.
    bool multicastOn = true;
    if (std::string(m_interface.c_str()) != "0.0.0.0") {
        in_addr address{};
        multicastOn = ::inet_pton(AF_INET, m_interface.c_str(), &address) == 1 &&
                      ::setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof(address)) == 0;
        if (multicastOn) {
            LOG_INFO("Discovery client sends multicast on the interface of {}", m_interface);
        } else {
            LOG_WARN("Discovery client cannot send multicast on the interface of {}, sending to 127.0.0.1 only",
                     m_interface);
        }
    }
    const network::NetworkAddress multicast(discovery::MULTICAST_GROUP, m_port);
    const network::NetworkAddress localhost("127.0.0.1", m_port);
    m_period.reset();
    LOG_INFO("Discovery client started, sending to {}:{}", discovery::MULTICAST_GROUP, m_port);

    while (!stopTest()) {
        m_period.check();
        if (!m_period.expired()) {
            // Until the period ends, rounded up; the stop wakes the wait at once.
            const long dueMs = static_cast<long>((zyl::time::Nanos(m_period.remaining()).value() + 999999) / 1000000);
            zyl::waitUnlessStopped(params, std::max(dueMs, 1L));
            continue;
        }
        LOG_INFO("Sending discovery message");
        const std::vector<uint8_t> frame = discovery::buildFrame(frameText());
        bool any = false;
        if (multicastOn && sendFrame(socket, multicast, frame, "multicast", stopTest)) {
            LOG_DEBUG("Discovery: Sent to multicast {}", discovery::MULTICAST_GROUP);
            any = true;
        }
        if (sendFrame(socket, localhost, frame, "localhost", stopTest)) {
            LOG_DEBUG("Discovery: Sent to localhost");
            any = true;
        }
        if (!any) {
            LOG_WARN("Discovery client: failed to send to any address");
        } else {
            m_sent.fetch_add(1);
            LOG_DEBUG("Discovery message sent successfully");
        }
        m_period.reset();
    }
    LOG_INFO("Discovery client stopped");
    socket.close();
}

}  // namespace kesl
