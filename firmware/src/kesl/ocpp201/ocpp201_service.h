#pragma once

#include <chrono>
#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "kesl/ocpp/ocpp_service_front.h"

namespace kesl {

// The firmware side of OCPP 2.0.1: owns the charge-point stack and a worker thread that turns
// charge-point events into OCPP traffic and the central system's requests into actions.
// authorizeIdTag: 0 accepted, 1 rejected, 2 no answer (not registered, link down, failed
// call), 3 not running.
class Ocpp201Service : public OcppServiceFront {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    using SystemClock = std::function<std::chrono::system_clock::time_point()>;

    Ocpp201Service();
    ~Ocpp201Service() override;

    // The clocks of every timer (registration, heartbeat, time-outs, meter values, resets) and
    // of the transaction ids and clock-aligned values; taken by the next init(). Empty: the
    // real clocks.
    void setClocks(SteadyClock steady, SystemClock system = SystemClock());

    void init(const nlohmann::json& ocpp) override;

    class Ocpp201ServiceImpl;

private:
    SteadyClock m_steady;
    SystemClock m_system;
};

}  // namespace kesl
