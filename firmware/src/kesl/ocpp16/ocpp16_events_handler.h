#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kesl/ocpp/default_events_handler.h"

namespace kesl {

// One request for the OCPP 1.6 service's worker, queued by the events handler (or the
// service itself) and executed in the worker's next turn.
inline constexpr const char* kStartRefused = "start refused";

struct OcppCommand {
    enum KindE : uint32_t {
        RemoteStart = 0,        // text: id tag
        RemoteStop = 1,
        TransactionDeAuth = 2,  // text: kStartRefused when a start answered late refused its idTag
        SetAvailability = 5,    // text: "operative" / "inoperative"
        Shutdown = 6,
        Reset = 7,              // text: "soft" / "hard"
        TransactionId = 8,      // text: start time (s since the epoch); transactionId: 0 when dropped
        ReservationEnded = 9,
    };
    uint32_t kind = 0;
    uint32_t connector = 0;
    std::string text;
    int32_t transactionId = 0;
    int64_t startKey = 0;  // TransactionDeAuth of a start refused late: what names that start
};

// The firmware's OCPP 1.6 events handler: what acts on a charge point is answered at once and
// queued for the service's worker; meter readings are read directly.
class Ocpp16ProductionEventsHandler : public DefaultChargePointEventsHandler {
public:
    Ocpp16ProductionEventsHandler(ChargePointDemoConfig& config, const std::filesystem::path& workingDirectory);
    ~Ocpp16ProductionEventsHandler() override;

    // Set once before the stack exists.
    void setConnectionStateCallback(std::function<void(bool)> callback) { m_connectionCallback = std::move(callback); }
    // Called after each queued command; set once before the stack exists.
    void setCommandCallback(std::function<void()> callback) { m_commandCallback = std::move(callback); }
    // Whether the connector is free for a remote start once the queued inputs are decided; set
    // once before the stack exists.
    void setSessionEndQuery(std::function<bool(unsigned int)> query) { m_sessionEndQuery = std::move(query); }
    // Takes each command instead of the queue, and says whether it was accepted; set once before
    // the stack exists.
    void setCommandSink(std::function<bool(const OcppCommand&)> sink) { m_commandSink = std::move(sink); }
    // Judges a ChangeAvailability (connector, inoperative) as of after the queued inputs and
    // queues it; set once before the stack exists.
    using AvailabilitySink = std::function<::ocpp::types::ocpp16::AvailabilityStatus(unsigned int, bool)>;
    void setAvailabilitySink(AvailabilitySink sink) { m_availabilitySink = std::move(sink); }
    // Judges a ReserveNow (connector, reservation id, idTag, parentIdTag) likewise and queues an
    // accepted one; set once before the stack exists.
    using ReservationSink = std::function<::ocpp::types::ocpp16::ReservationStatus(
        unsigned int, int, const std::string&, const std::string&)>;
    void setReservationSink(ReservationSink sink) { m_reservationSink = std::move(sink); }
    // Queued (or handed to the sink); false when the sink refused it.
    bool pushCommand(OcppCommand command);
    // The queued commands in arrival order; the queue is left empty.
    std::vector<OcppCommand> drainCommands();

    void connectionFailed(::ocpp::types::ocpp16::RegistrationStatus status) override;
    void connectionStateChanged(bool connected) override;
    void bootNotification(::ocpp::types::ocpp16::RegistrationStatus status, const DateTime& time) override;
    ::ocpp::types::ocpp16::AvailabilityStatus changeAvailabilityRequested(
        unsigned int connector, ::ocpp::types::ocpp16::AvailabilityType availability) override;
    unsigned int getTxStartStopMeterValue(unsigned int connector) override;
    // The register getTxStartStopMeterValue gives in whole Wh, as read (Wh; 0 without a reading).
    // `pointRegister`: the charge point's own register when that is the one read, else negative.
    float txRegisterWh(unsigned int connector, float* pointRegister = nullptr);
    bool getMeterValue(
        unsigned int connector,
        const std::pair<::ocpp::types::ocpp16::Measurand, Optional<::ocpp::types::ocpp16::Phase>>& measurand,
        ::ocpp::types::ocpp16::MeterValue& value) override;
    bool remoteStartTransactionRequested(unsigned int connector, const std::string& idTag) override;
    bool remoteStopTransactionRequested(unsigned int connector) override;
    bool sessionEndQueued(unsigned int connector) override;
    void transactionDeAuthorized(unsigned int connector) override;
    void transactionStartRefused(unsigned int connector, std::int64_t startKey) override;
    // A StartTransaction answered after its transaction went on under -1 (or ended meanwhile).
    void transactionIdReceived(unsigned int connector, const DateTime& start, std::int64_t startKey,
                               int transactionId) override;
    // Queued for the worker, which acts 2 s after the confirmation went out.
    bool resetRequested(::ocpp::types::ocpp16::ResetType type) override;
    // The worker reports the connector's own state again once its reservation ends.
    void reservationEnded(unsigned int connector, bool canceled) override;
    bool reservationRequested(unsigned int connector, int reservationId, const std::string& idTag,
                              const std::string& parentIdTag,
                              ::ocpp::types::ocpp16::ReservationStatus& status) override;
    // No charge point here has a lock the firmware drives: NotSupported (the base's answer).

private:
    std::function<void(bool)> m_connectionCallback;
    std::function<void()> m_commandCallback;
    std::function<bool(unsigned int)> m_sessionEndQuery;
    std::function<bool(const OcppCommand&)> m_commandSink;
    AvailabilitySink m_availabilitySink;
    ReservationSink m_reservationSink;
    std::mutex m_commandLock;
    std::vector<OcppCommand> m_commands;
};

}  // namespace kesl
