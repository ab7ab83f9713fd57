#pragma once

#include <string>

#include "kesl/protocol/protocol_service.h"

namespace kesl {

// Picks the OCPP service for a version text ("2.1" or "2.0.1": OCPP 2.0.1, else 1.6).
class OcppServiceManager {
public:
    // Disconnected when the service is not registered or reports a status outside 1..4.
    protocol::ProtocolConnectionStatusE connectionStatus(const std::string& version) const;
    bool running(const std::string& version) const;
    // The version whose service runs ("2.0.1" or "1.6"), else the one registered, else "1.6".
    std::string currentVersion() const;
};

}  // namespace kesl
