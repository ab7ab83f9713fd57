#pragma once

#include <chrono>
#include <functional>
#include <utility>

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

    // An input of the sessions the worker took: how long it waited in the stream on the steady
    // clock given, and whether one of the station's calls was outstanding meanwhile.
    struct InputWait {
        int evseId = 0;        // 0: the whole station's
        bool callEnd = false;  // the end of one of the station's own calls
        std::chrono::milliseconds waited{0};
        bool callOutstanding = false;
    };
    // Told on the worker of each input it takes; taken by the next init(): for tests.
    using InputTaken = std::function<void(const InputWait&)>;
    void setInputTaken(InputTaken taken) { m_inputTaken = std::move(taken); }

    void init(const nlohmann::json& ocpp) override;

    class Ocpp201ServiceImpl;

private:
    SteadyClock m_steady;
    SystemClock m_system;
    InputTaken m_inputTaken;
};

}  // namespace kesl
