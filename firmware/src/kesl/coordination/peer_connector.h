#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kesl/coordination/coordination_transport.h"
#include "zyl/string.h"

namespace kesl::coordination {

class PeerConnectorImpl;

// The connections this station opens to its trusted peers' websocket servers: one per peer,
// redialled while it is wanted. Received coordination messages go to the handler with the
// connection's address ("host:port"); a connection whose peer's announce the handler accepted
// takes part in group broadcasts, and the plain broadcast (the station's announce) goes on every
// open connection. Its thread "Coord-Connector" runs every connection.
class PeerConnector : public CoordinationTransport {
public:
    // Gets each coordination message and the address; true when it was accepted.
    using Handler = std::function<bool(nlohmann::json const&, zyl::String const&)>;
    // A connection to the address just opened.
    using OnOpen = std::function<void(zyl::String const&)>;

    static constexpr size_t MAX_MESSAGE_BYTES = 131072;

    PeerConnector();
    ~PeerConnector() override;
    PeerConnector(PeerConnector const&) = delete;
    PeerConnector& operator=(PeerConnector const&) = delete;

    bool start(Handler handler, OnOpen onOpen);
    void stop();
    bool running() const;

    // The peers to keep connected, as (station id, "host:port"); others are closed.
    void setPeers(std::vector<std::pair<zyl::String, zyl::String>> const& peers);
    // The connection to the address is open.
    bool isOpen(zyl::String const& address) const;

    bool sendTo(zyl::String const& address, nlohmann::json const& message) override;
    void broadcast(nlohmann::json const& message) override;
    void broadcastToTopologicalGroup(uint64_t groupId, nlohmann::json const& message) override;
    void broadcastToEnergyGroup(uint64_t groupId, nlohmann::json const& message) override;

private:
    std::unique_ptr<PeerConnectorImpl> m_impl;
};

}  // namespace kesl::coordination
