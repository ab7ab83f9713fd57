#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "chargepoint/ocpp20/ichargepoint_events_handler20.h"
#include "kesl/cp/cp_records.h"
#include "zyl/optional.h"

namespace kesl {

// What the request handler may see of the service's transactions and ask of its worker.
class Ocpp201TransactionView {
public:
    virtual ~Ocpp201TransactionView() = default;
    // The charge point of the open transaction `transactionId`; none for an unknown id.
    virtual zyl::Optional<cp::InternalId> chargePointOf(const std::string& transactionId) const = 0;
    // Whether a transaction runs as of after the inputs queued before the question.
    virtual bool anyTransactionOpen() const = 0;
    // The central system asks to stop this transaction: judged as of after the inputs queued
    // before it, and handed to the worker. False when it is not open then (unknown, or its end
    // is already decided).
    virtual bool requestStop(const std::string& transactionId) = 0;
    // The central system asks to start a transaction for the idToken on the EVSE (0: any),
    // judged likewise: false when a transaction runs there then. The transaction it opens
    // reports the idToken's type and the request's id; a group given (non-empty) is the
    // idToken's group.
    virtual bool requestStart(const std::string& idToken, const std::string& type, int32_t remoteStartId,
                              const std::string& groupIdToken, int evseId) = 0;
    // Transaction events waiting for the central system.
    virtual std::size_t queuedEvents() const = 0;
    // Hands a reset to the worker: immediate ends the transactions and reboots, otherwise the
    // process stops once no transaction is open.
    virtual void requestReset(bool immediate) = 0;
    // EVSEs numbered 1..evseCount(), one connector (1) each.
    virtual int evseCount() const = 0;
    // Whether a transaction runs on the EVSE as of after the events queued before the call.
    virtual bool transactionOnEvse(int evseId) const = 0;
    // Hands an availability change of an EVSE (0: the station) to the worker, after the events
    // queued before it; false when the EVSE does not exist. An Inoperative change waits for the
    // EVSE's running transaction: `scheduled` tells whether one runs as of after those events.
    virtual bool changeAvailability(int evseId, bool inoperative, bool& scheduled) = 0;
    // TxCtrlr.EVConnectionTimeOut set by the central system; false when it could not be kept.
    virtual bool setEvConnectionTimeOut(std::chrono::seconds timeout) = 0;
    virtual std::chrono::seconds evConnectionTimeOut() const = 0;
    // OCPPCommCtrlr.MessageAttempts / MessageAttemptInterval (s) of TransactionEvent, likewise.
    virtual bool setTransactionEventAttempts(unsigned int attempts) = 0;
    virtual unsigned int transactionEventAttempts() const = 0;
    virtual bool setTransactionEventAttemptInterval(unsigned int seconds) = 0;
    virtual unsigned int transactionEventAttemptInterval() const = 0;
};

// The firmware's receiver of the OCPP 2.0.1 stack's connection events and incoming requests.
// What the station cannot do is refused, never acknowledged.
class Ocpp201EventsHandler : public ::ocpp::chargepoint::ocpp20::IChargePointEventsHandler20 {
public:
    Ocpp201EventsHandler() = default;

    // Both set before the stack exists and only read afterwards.
    void setConnectionStateCallback(std::function<void(bool)> callback) { m_stateCallback = std::move(callback); }
    void setTransactionView(Ocpp201TransactionView* view) { m_view = view; }

    void connectionFailed() override;
    void connectionStateChanged(bool connected) override;

#define KESL_OCPP201_HANDLER_DECLARE(CONSTANT, Name, INCOMING, OUTGOING)                            \
    OCPP20_WHEN(INCOMING, bool on##Name(const ::ocpp::messages::ocpp20::Name##Req& request,        \
                                        ::ocpp::messages::ocpp20::Name##Conf& response,            \
                                        std::string& error_code, std::string& error_message) override;)
    OCPP20_ACTIONS(KESL_OCPP201_HANDLER_DECLARE)
#undef KESL_OCPP201_HANDLER_DECLARE

private:
    std::function<void(bool)> m_stateCallback;
    Ocpp201TransactionView* m_view = nullptr;
};

}  // namespace kesl
