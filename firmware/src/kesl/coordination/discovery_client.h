#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "zyl/countdown.h"
#include "zyl/runnable.h"
#include "zyl/string.h"

namespace kesl {

// Announces this station on the local network ("Discovery-Client"): one discovery frame per
// period to the multicast group and to 127.0.0.1. A document too large for a frame loses its
// "network" member, then its "config" member (with one warning). With the discovery bind
// address set to one interface's address, the multicast goes out on that interface only
// (127.0.0.1: discovery stays on the machine).
class KESLDiscoveryClient
    : public zyl::Runnable<void (*)(zyl::RunnableBase::Params const*, KESLDiscoveryClient*), KESLDiscoveryClient*> {
public:
    // The frame's "device", "status", "config" and "group" members.
    using DocumentSource = std::function<nlohmann::json()>;

    static KESLDiscoveryClient& instance();

    // The address of the interface to send multicast on, asked at every start; "0.0.0.0"
    // leaves the choice to the routing table.
    using AddressSource = std::function<zyl::String()>;

    // Defaults: the device manager's documents, the discovery port, the discovery server's
    // configured bind address.
    explicit KESLDiscoveryClient(DocumentSource source = DocumentSource(), uint16_t port = 25400,
                                 AddressSource multicastInterface = AddressSource());
    ~KESLDiscoveryClient() override;

    bool start(zyl::timer::Countdown countdown);
    void stop();
    uint32_t sentCount() const { return m_sent.load(); }

    // The document of one frame, trimmed to fit (exposed for tests).
    std::string frameText();

private:
    static void worker(zyl::RunnableBase::Params const* params, KESLDiscoveryClient* client);
    void workerInternal(zyl::RunnableBase::Params const* params);

    DocumentSource m_source;
    uint16_t m_port;
    AddressSource m_interfaceSource;
    zyl::String m_interface{"0.0.0.0"};
    zyl::timer::Countdown m_period{zyl::time::Sec(5)};
    std::atomic<uint32_t> m_sent{0};
    std::atomic<bool> m_stop{false};
    bool m_trimWarned = false;
};

// The usable IPv4 interfaces as the frame's "network" array.
nlohmann::json discoveryNetworkMembers();

}  // namespace kesl
