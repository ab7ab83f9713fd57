#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "zyl/string.h"

namespace kesl::coordination {

// Where coordination messages leave the station: the connections peers opened to the local
// websocket server, and the connections this station opened to its peers.
class CoordinationTransport {
public:
    virtual ~CoordinationTransport() = default;
    // To the connection of one address; false when this transport has none of that address.
    virtual bool sendTo(zyl::String const& address, nlohmann::json const& message) = 0;
    // To every connection whose station was accepted (all, or those of one group).
    virtual void broadcast(nlohmann::json const& message) = 0;
    virtual void broadcastToTopologicalGroup(uint64_t groupId, nlohmann::json const& message) = 0;
    virtual void broadcastToEnergyGroup(uint64_t groupId, nlohmann::json const& message) = 0;
};

}  // namespace kesl::coordination
