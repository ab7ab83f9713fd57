#pragma once

#include <chrono>
#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "kesl/protocol/ocpp_protocol_service.h"
#include "zyl/string.h"
#include "zyl/unique_ptr.h"

namespace kesl {

// The firmware side of OCPP 1.6: owns the charge-point stack and a worker thread that turns
// charge-point events into OCPP traffic and the central system's requests into actions.
class Ocpp16Service : public protocol::IOcppEngine {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    Ocpp16Service();
    ~Ocpp16Service() override;
    Ocpp16Service(const Ocpp16Service&) = delete;
    Ocpp16Service& operator=(const Ocpp16Service&) = delete;

    // The clock of the authorisation time-out, the resumed-transaction check, the limit poll
    // and the reset delay; taken by the next init(). Empty: the steady clock.
    void setClock(SteadyClock clock);

    void init(const nlohmann::json& ocpp) override;
    void setConnectionStateCallback(std::function<void(protocol::ProtocolConnectionStatusE)> callback);
    bool start() override;
    void stop() override;
    void destroy() override;
    bool running() const override;
    protocol::ProtocolConnectionStatusE connectionStatus() const override;
    // 0 accepted, 1 rejected, 2 not connected, 3 not running.
    uint32_t authorizeIdTag(const zyl::String& idTag);
    uint32_t authorizeIdTag(const zyl::String& idTag, protocol::IProtocolService::IdTokenTypeE type) override {
        (void)type;
        return authorizeIdTag(idTag);
    }

    class Ocpp16ServiceImpl;

private:
    SteadyClock m_clock;
    zyl::UniquePtr<Ocpp16ServiceImpl> m_impl;
};

}  // namespace kesl
