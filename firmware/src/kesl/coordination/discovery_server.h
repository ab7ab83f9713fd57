#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "network/address.h"
#include "zyl/less.h"
#include "zyl/mutex.h"
#include "zyl/runnable.h"
#include "zyl/string.h"

namespace zyl {
class WakeFd;
}

namespace kesl {

struct DeviceGroupConfig;

// One station heard on the discovery port.
struct DiscoveryResult {
    zyl::String serialNumber;
    zyl::String name;
    ::network::NetworkAddress address;  // source of the last accepted frame
    zyl::String status;
    uint64_t topologicalGroupId = 0;
    uint64_t energyGroupId = 0;
    int64_t lastSeenMs = 0;
};

// Receives the discovery frames of the site's stations ("Discovery-Server") and keeps the
// table of discovered stations: at most 256, each online while heard within 30 s. Frames of
// other groups, broken frames and more than one frame per source address in 2 s are dropped.
class KESLDiscoveryServer
    : public zyl::Runnable<void (*)(zyl::RunnableBase::Params const*, KESLDiscoveryServer*), KESLDiscoveryServer*> {
public:
    using Clock = std::function<int64_t()>;  // ms since the epoch, UTC
    using GroupSource = std::function<DeviceGroupConfig()>;
    // The IPv4 address the socket binds, asked at every start.
    using AddressSource = std::function<zyl::String()>;

    static constexpr uint32_t MAX_DISCOVERED_DEVICES = 256;
    static constexpr size_t MAX_RATE_ENTRIES = 1024;
    static constexpr int64_t RATE_WINDOW_MS = 2000;
    static constexpr int64_t EXPIRY_MS = 30000;

    static KESLDiscoveryServer& instance();

    // Defaults: the wall clock, the device manager's group settings, the discovery port, the
    // configured bind address (configuredBindAddress).
    explicit KESLDiscoveryServer(Clock clock = Clock(), GroupSource groups = GroupSource(),
                                 uint16_t port = 25400, AddressSource bindAddress = AddressSource());

    // "group"."discovery_bind_address" of config.json: an IPv4 address text; "0.0.0.0" (every
    // interface) when absent, and with a warning when it is not an IPv4 address.
    static zyl::String configuredBindAddress();
    static zyl::String bindAddressOf(nlohmann::json const& groupSection);
    ~KESLDiscoveryServer() override;

    bool start();
    void stop();

    nlohmann::json getSerializedResult() const;
    void clearResults();
    bool removeResult(zyl::String const& serialNumber);
    std::pair<uint32_t, uint32_t> resultCounts() const;  // all, online
    uint32_t receivedCount() const { return m_received.load(); }
    // The IP text of a discovered station, empty when unknown.
    zyl::String addressOf(zyl::String const& serialNumber) const;

private:
    static void worker(zyl::RunnableBase::Params const* params, KESLDiscoveryServer* server);
    void workerInternal(zyl::RunnableBase::Params const* params);
    void handleDatagram(uint8_t const* data, size_t size, ::network::NetworkAddress const& from);
    bool passesRateCheck(zyl::String const& source, int64_t now);  // lock held

    Clock m_clock;
    GroupSource m_groups;
    uint16_t m_port;
    AddressSource m_bindSource;
    zyl::String m_bindAddress{"0.0.0.0"};  // set by start() before the thread runs
    mutable zyl::Mutex m_lock;
    std::map<zyl::String, DiscoveryResult, zyl::Less<zyl::String>> m_results;
    std::map<zyl::String, int64_t, zyl::Less<zyl::String>> m_rates;
    std::atomic<uint32_t> m_received{0};
    std::atomic<bool> m_stop{false};
    std::shared_ptr<zyl::WakeFd> m_wake;  // one per run, raised by stop()
};

}  // namespace kesl
