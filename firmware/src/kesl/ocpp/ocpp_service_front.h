#pragma once

// The calls both OCPP services answer the same way: each goes to the service's shell, and
// before init() or after destroy() there is nothing running.

#include <chrono>
#include <cstdint>
#include <functional>

#include "kesl/protocol/ocpp_protocol_service.h"
#include "zyl/string.h"
#include "zyl/unique_ptr.h"

namespace kesl {

class OcppServiceShell;

class OcppServiceFront : public protocol::IOcppEngine {
public:
    ~OcppServiceFront() override;
    OcppServiceFront(const OcppServiceFront&) = delete;
    OcppServiceFront& operator=(const OcppServiceFront&) = delete;

    void setConnectionStateCallback(std::function<void(protocol::ProtocolConnectionStatusE)> callback);
    bool start() override;
    void stop() override;
    void destroy() override;
    // Destroys the service as a killed process ends (OcppServiceShell::kill): for tests.
    void kill();
    bool running() const override;
    protocol::ProtocolConnectionStatusE connectionStatus() const override;
    uint32_t authorizeIdTag(const zyl::String& idTag, protocol::IProtocolService::IdTokenTypeE type) override;
    protocol::CardBinding cardBinding(const zyl::String& idTag) override;
    std::string cardRefusal(const zyl::String& idTag, uint32_t chargePoint) override;
    // The clock given to the service moved: its worker looks at its duties at once. Returns the
    // wake-up's number for waitTurnTaken().
    uint64_t clockMoved();
    // Until the worker ended a turn that began after wake-up `wake`, `bound` at most; false when
    // none did (none runs): for tests.
    bool waitTurnTaken(uint64_t wake, std::chrono::milliseconds bound) const;
    // Inputs of the sessions queued or being carried out: for tests that pace their steps.
    bool inputsWaiting() const;
    // Until none is left, `bound` at most; false when some input still waits.
    bool waitInputsTaken(std::chrono::milliseconds bound) const;
    // Called on the worker as each turn begins, before it takes the queued inputs, where it holds
    // no lock; taken by the next start(): for tests that hold the worker back.
    void setBeforeTurn(std::function<void()> beforeTurn);

protected:
    // `name` leads the log lines ("OCPP 1.6").
    explicit OcppServiceFront(const char* name);

    // Set by init().
    zyl::UniquePtr<OcppServiceShell> m_shell;

private:
    const char* m_name;
    std::function<void()> m_beforeTurn;
};

}  // namespace kesl
