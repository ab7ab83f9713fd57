#pragma once

#include <chrono>
#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "chargepoint/ocpp16/ichargepoint.h"
#include "kesl/ocpp/ocpp_service_front.h"
#include "zyl/string.h"

namespace kesl {

// The firmware side of OCPP 1.6: owns the charge-point stack and a worker thread that turns
// charge-point events into OCPP traffic and the central system's requests into actions.
class Ocpp16Service : public OcppServiceFront {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    Ocpp16Service();
    ~Ocpp16Service() override;

    // The clock of the authorisation time-out, the resumed-transaction check, the limit poll
    // and the reset delay; taken by the next init(). Empty: the steady clock.
    void setClock(SteadyClock clock);
    // How long the stack waits for late answers and checks reservations; taken by the next init()
    void setStackWaits(const ::ocpp::chargepoint::ChargePointWaits& waits);

    // An input of the sessions the worker took: how long it waited in the stream on the clock
    // given.
    struct InputWait {
        unsigned int connector = 0;  // 0: the whole station's
        bool callEnd = false;        // the end of one of the station's own calls
        std::chrono::milliseconds waited{0};
    };
    // Told on the worker of each input it takes; taken by the next init(): for tests.
    using InputTaken = std::function<void(const InputWait&)>;
    void setInputTaken(InputTaken taken) { m_inputTaken = std::move(taken); }

    void init(const nlohmann::json& ocpp) override;
    // 0 accepted, 1 rejected, 2 not connected, 3 not running.
    uint32_t authorizeIdTag(const zyl::String& idTag);
    // The stack still holds transaction messages to send
    bool transactionRequestsPending() const;
    using OcppServiceFront::authorizeIdTag;

    class Ocpp16ServiceImpl;

private:
    SteadyClock m_clock;
    ::ocpp::chargepoint::ChargePointWaits m_waits;
    InputTaken m_inputTaken;
};

}  // namespace kesl
