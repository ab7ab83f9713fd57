/*
 * Translates the OCPP 1.6 stack's callbacks into OcppCommand entries for a worker, and answers
 * meter queries on the spot. Commands go through pushCommand, which hands them to a sink if one is
 * set, or else queues them and fires a wake-up callback; drainCommands then empties the queue.
 * Availability and reservation requests can instead be decided by their own sinks, whose verdict
 * becomes the answer. The mutex guards the queue alone: callbacks and sinks are read without it,
 * so they must be in place before the stack starts calling.
 */
#include "kesl/ocpp16/ocpp16_events_handler.h"

#include <cmath>
#include <cstdio>

#include "chargepoint/ocpp16/ichargepoint.h"
#include "kesl/ocpp/charge_point_demo_config.h"
#include "kesl/ocpp16/ocpp16_readings.h"
#include "kesl/rfid/uid_mask.h"
#include "log/logging.h"

namespace kesl {

using namespace ::ocpp::types::ocpp16;
using ::ocpp::types::DateTime;
using ::ocpp::types::Optional;

Ocpp16ProductionEventsHandler::Ocpp16ProductionEventsHandler(ChargePointDemoConfig& config,
                                                             const std::filesystem::path& workingDirectory)
    : DefaultChargePointEventsHandler(config, workingDirectory) {}

Ocpp16ProductionEventsHandler::~Ocpp16ProductionEventsHandler() = default;

// A sink replaces the queue entirely: nothing is stored, the command callback stays silent, and
// the sink's verdict is returned. Without a sink the result is true.
bool Ocpp16ProductionEventsHandler::pushCommand(OcppCommand command) {
    if (m_commandSink) return m_commandSink(command);
    {
        // This inner scope releases the lock before the callback runs, so a callback that calls
        // drainCommands on the same thread does not block on the non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_commandLock);
        m_commands.push_back(std::move(command));
    }
    if (m_commandCallback) m_commandCallback();
    return true;
}

std::vector<OcppCommand> Ocpp16ProductionEventsHandler::drainCommands() {
    std::vector<OcppCommand> taken;
    std::lock_guard<std::mutex> lock(m_commandLock);
    // Swapping with an empty vector keeps the lock short, with no element copied; commands pushed
    // afterwards wait for the next drain.
    taken.swap(m_commands);
    return taken;
}

void Ocpp16ProductionEventsHandler::connectionFailed(RegistrationStatus status) {
    LOG_WARN("OCPP 1.6: Connection failed, status: {}", RegistrationStatusHelper.toString(status));
    // A refused registration reaches the callback as false, just like a lost connection; the
    // status itself appears only in the log.
    if (m_connectionCallback) m_connectionCallback(false);
}

void Ocpp16ProductionEventsHandler::connectionStateChanged(bool connected) {
    if (connected) {
        LOG_INFO("OCPP 1.6: Connection state changed: connected");
    } else {
        LOG_WARN("OCPP 1.6: Connection state changed: disconnected");
    }
    if (m_connectionCallback) m_connectionCallback(connected);
}

void Ocpp16ProductionEventsHandler::bootNotification(RegistrationStatus status, const DateTime& time) {
    LOG_DEBUG("OCPP 1.6: Boot notification: {} at {}", RegistrationStatusHelper.toString(status), time.str());
}

AvailabilityStatus Ocpp16ProductionEventsHandler::changeAvailabilityRequested(unsigned int connector,
                                                                             AvailabilityType availability) {
    LOG_DEBUG("OCPP 1.6: Change availability requested: connector={}, availability={}", connector,
              AvailabilityTypeHelper.toString(availability));
    // With a sink the decision and any queueing are its own, so nothing is pushed here. The flag
    // is true for Inoperative.
    if (m_availabilitySink) return m_availabilitySink(connector, availability == AvailabilityType::Inoperative);
    if (availability == AvailabilityType::Operative) {
        pushCommand({OcppCommand::SetAvailability, connector, "operative"});
        return AvailabilityStatus::Accepted;
    }
    // A running transaction goes on; the change follows its end
    bool running = false;
    // Without a stack no transaction can be looked up, so running stays false and the answer is
    // Accepted.
    if (::ocpp::chargepoint::IChargePoint* stack = chargePoint()) {
        const unsigned int count = config().ocppConfig().numberOfConnectors();
        // Connector 0 stands for the whole charge point. With 2 connectors, a request for 0 checks
        // 1 and 2, while a request for 2 checks only 2.
        for (unsigned int c = connector == 0 ? 1 : connector; c <= (connector == 0 ? count : connector); ++c) {
            int id = 0;
            std::string tag;
            // Any non-zero id counts as running, including a negative one; an open transaction
            // with id 0 does not.
            if (stack->getOpenTransaction(c, id, tag) && id != 0) running = true;
        }
    }
    pushCommand({OcppCommand::SetAvailability, connector, "inoperative"});
    return running ? AvailabilityStatus::Scheduled : AvailabilityStatus::Accepted;
}

unsigned int Ocpp16ProductionEventsHandler::getTxStartStopMeterValue(unsigned int connector) {
    // The cast drops the fraction instead of rounding: 1234.9 Wh is reported as 1234.
    return static_cast<unsigned int>(static_cast<int32_t>(txRegisterWh(connector)));
}

// The energy meter takes precedence over the charge point's own register. A caller can tell which
// one was read from pointRegister, which is filled only on the second path.
float Ocpp16ProductionEventsHandler::txRegisterWh(unsigned int connector, float* pointRegister) {
    zyl::driver::energymeter::Measurement meter;
    cp::general::GeneralStatus status;
    bool hasMeter = false;
    bool hasStatus = false;
    // Set before the lookup, so both the failed reading and the meter path leave the negative
    // marker behind.
    if (pointRegister) *pointRegister = -1.0f;
    if (!resolveConnectorReading(connector, meter, hasMeter, status, hasStatus)) {
        LOG_WARN("OCPP 1.6: No reading source for connector {}", connector);
        return 0;
    }
    if (hasMeter) return meter.totalEnergy;
    if (pointRegister) *pointRegister = status.overall_energy.value();
    return status.overall_energy.value();
}

namespace {

std::string sixDigits(float value) {
    char text[64];
    // "%f" writes six decimals, so 16.5 becomes "16.500000". Even the largest float needs 39
    // digits before the point, which fits in the 64 bytes.
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

}  // namespace

bool Ocpp16ProductionEventsHandler::getMeterValue(unsigned int connector,
                                                  const std::pair<Measurand, Optional<Phase>>& measurand,
                                                  MeterValue& value) {
    zyl::driver::energymeter::Measurement meter;
    cp::general::GeneralStatus status;
    bool hasMeter = false;
    bool hasStatus = false;
    if (!resolveConnectorReading(connector, meter, hasMeter, status, hasStatus)) return false;
    // Index into the per-line arrays: L2 gives 1, L3 gives 2, and an unset or any other phase
    // falls back to 0, the first line.
    size_t line = 0;
    if (measurand.second.isSet()) {
        if (measurand.second.value() == Phase::L2) line = 1;
        if (measurand.second.value() == Phase::L3) line = 2;
    }
    const float statusCurrent[3] = {status.current_l1.value(), status.current_l2.value(), status.current_l3.value()};
    const float statusVoltage[3] = {status.voltage_l1.value(), status.voltage_l2.value(), status.voltage_l3.value()};
    // The source is chosen per value in a fixed order: meter, then status, then 0 if neither was
    // delivered.
    auto pick = [&](float fromMeter, float fromStatus) {
        return hasMeter ? fromMeter : (hasStatus ? fromStatus : 0.0f);
    };
    SampledValue sample;
    switch (measurand.first) {
        case Measurand::CurrentImport:
            sample.value = sixDigits(pick(meter.lines[line].current, statusCurrent[line]));
            sample.unit = UnitOfMeasure::A;
            break;
        case Measurand::Voltage:
            sample.value = sixDigits(pick(meter.lines[line].voltage, statusVoltage[line]));
            sample.unit = UnitOfMeasure::V;
            break;
        case Measurand::PowerActiveImport:
            sample.value = sixDigits(pick(meter.totalPower, status.active_power.value()));
            sample.unit = UnitOfMeasure::W;
            break;
        case Measurand::EnergyActiveImportRegister:
            // Energy is sent as whole Wh, truncated the same way as in getTxStartStopMeterValue,
            // so 1234.9 gives "1234" in both.
            sample.value =
                std::to_string(static_cast<int32_t>(pick(meter.totalEnergy, status.overall_energy.value())));
            sample.unit = UnitOfMeasure::Wh;
            break;
        // Other measurands leave here before value is touched, so the caller's MeterValue stays as
        // it was.
        default:
            return false;
    }
    sample.context = ReadingContext::SamplePeriodic;
    sample.location = Location::Outlet;
    sample.measurand = measurand.first;
    if (measurand.second.isSet()) sample.phase = measurand.second.value();
    // The sample is appended, so repeated calls with the same MeterValue collect several
    // measurands in it, while the timestamp is that of the latest call.
    value.sampledValue.push_back(std::move(sample));
    value.timestamp = DateTime::now();
    return true;
}

bool Ocpp16ProductionEventsHandler::remoteStartTransactionRequested(unsigned int connector, const std::string& idTag) {
    // The log gets the tag through maskedUid; the command below carries it in full because the
    // worker needs it to start the transaction.
    LOG_INFO("OCPP 1.6: Remote start requested: connector={}, idTag={}", connector, rfid::maskedUid(idTag));
    return pushCommand({OcppCommand::RemoteStart, connector, idTag});
}

bool Ocpp16ProductionEventsHandler::sessionEndQueued(unsigned int connector) {
    // Without a query set, the answer is false.
    return m_sessionEndQuery && m_sessionEndQuery(connector);
}

bool Ocpp16ProductionEventsHandler::remoteStopTransactionRequested(unsigned int connector) {
    LOG_INFO("OCPP 1.6: Remote stop requested: connector={}", connector);
    return pushCommand({OcppCommand::RemoteStop, connector, std::string()});
}

void Ocpp16ProductionEventsHandler::transactionDeAuthorized(unsigned int connector) {
    LOG_WARN("OCPP 1.6: Transaction deauthorized by CS: connector={}", connector);
    pushCommand({OcppCommand::TransactionDeAuth, connector, std::string()});
}

void Ocpp16ProductionEventsHandler::transactionStartRefused(unsigned int connector, std::int64_t startKey) {
    LOG_WARN("OCPP 1.6: StartTransaction rejected by CSMS on connector {} — its transaction is deauthorized", connector);
    // Shares its kind with transactionDeAuthorized; the kStartRefused text tells them apart, and
    // startKey names the start concerned. The 0 fills transactionId so that startKey lands in the
    // last field of the aggregate.
    pushCommand({OcppCommand::TransactionDeAuth, connector, kStartRefused, 0, startKey});
}

void Ocpp16ProductionEventsHandler::transactionIdReceived(unsigned int connector, const DateTime& start,
                                                         std::int64_t startKey, int transactionId) {
    LOG_DEBUG("OCPP 1.6: StartTransaction of connector {} at {} answered: transaction {}", connector, start.str(),
              transactionId);
    // Here the start key travels as decimal text, and the command's own startKey field stays 0. A
    // key of 1700000000 arrives as "1700000000", so the reader has to parse the text.
    pushCommand({OcppCommand::TransactionId, connector, std::to_string(startKey), transactionId});
}

void Ocpp16ProductionEventsHandler::reservationEnded(unsigned int connector, bool canceled) {
    // The base class handles the end of the reservation before the worker is told. The canceled
    // flag goes only to the base; the queued command is the same either way.
    DefaultChargePointEventsHandler::reservationEnded(connector, canceled);
    pushCommand({OcppCommand::ReservationEnded, connector, std::string()});
}

bool Ocpp16ProductionEventsHandler::reservationRequested(unsigned int connector, int reservationId,
                                                         const std::string& idTag, const std::string& parentIdTag,
                                                         ReservationStatus& status) {
    // Returning false leaves status unset, so it is meaningful only after a true result.
    if (!m_reservationSink) return false;
    status = m_reservationSink(connector, reservationId, idTag, parentIdTag);
    return true;
}

bool Ocpp16ProductionEventsHandler::resetRequested(ResetType type) {
    LOG_WARN("OCPP 1.6: Reset requested: {}", ResetTypeHelper.toString(type));
    // Connector 0 is used because a reset concerns the whole charge point. Any type other than
    // Soft is passed on as "hard".
    pushCommand({OcppCommand::Reset, 0, type == ResetType::Soft ? "soft" : "hard"});
    return true;
}

}  // namespace kesl
