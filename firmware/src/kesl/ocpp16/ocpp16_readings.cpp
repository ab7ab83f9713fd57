// Readings of the OCPP 1.6 side and the central system's current cap.

#include "kesl/ocpp16/ocpp16_readings.h"

#include <cstdio>

#include "kesl/cp/general_cp_manager.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/ocpp16/ocpp16_service_impl.h"
#include "log/logging.h"

namespace kesl {

using namespace ::ocpp::types::ocpp16;
using ::ocpp::types::DateTime;
using ::ocpp::types::Optional;
using Impl = Ocpp16Service::Ocpp16ServiceImpl;

namespace {

// Paces both applyOcppChargingLimit, which returns early until this much time has passed, and the
// wake-up planReadings asks for.
constexpr auto kLimitCheckEvery = std::chrono::seconds(3);
// In amperes: with a cap of 16.0 in force, 16.04 is left alone and 16.2 is passed on.
constexpr float kLimitTolerance = 0.05f;

// Fixed notation with six decimals, so 230.5 becomes "230.500000"; 64 bytes hold even the largest
// float written this way.
std::string sixDigits(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

}  // namespace

bool resolveConnectorReading(unsigned int connector, zyl::driver::energymeter::Measurement& meter, bool& hasMeter,
                             cp::general::GeneralStatus& status, bool& hasStatus) {
    // Cleared before the range check, so the caller's flags are defined on the early return too.
    hasMeter = false;
    hasStatus = false;
    const std::vector<cp::InternalId> map = cp::GeneralCPManager::instance().connectorMap();
    // Connectors count from 1 and the map from 0: with two entries, connector 2 reads map[1] and
    // connector 3 is refused.
    if (connector == 0 || connector > map.size()) return false;
    const cp::InternalId id = map[connector - 1];
    hasMeter = EnergymeterManager::instance().getMeterReadingForCP(id, meter);
    hasStatus = cp::GeneralCPManager::instance().userGetStatus(id, status) == zyl::ErrorE::Ok;
    return hasMeter || hasStatus;
}

// Appends one MeterValue of eight samples to `out`: three voltages, three currents, the total
// power and the energy register. When the charge point's status cannot be read it returns false
// and leaves `out` as it was, even if the meter gave a reading.
bool Impl::buildMeterValue(cp::InternalId const& id, ReadingContext context, std::vector<MeterValue>& out) {
    zyl::driver::energymeter::Measurement meter;
    const bool hasMeter = EnergymeterManager::instance().getMeterReadingForCP(id, meter);
    cp::general::GeneralStatus status;
    if (cp::GeneralCPManager::instance().userGetStatus(id, status) != zyl::ErrorE::Ok) return false;
    // One source serves the whole set: with a meter reading, voltages, currents, power and energy
    // all come from the meter, otherwise all come from the status, so the samples of one
    // MeterValue are never mixed.
    const float voltage[3] = {hasMeter ? meter.lines[0].voltage : status.voltage_l1.value(),
                              hasMeter ? meter.lines[1].voltage : status.voltage_l2.value(),
                              hasMeter ? meter.lines[2].voltage : status.voltage_l3.value()};
    const float current[3] = {hasMeter ? meter.lines[0].current : status.current_l1.value(),
                              hasMeter ? meter.lines[1].current : status.current_l2.value(),
                              hasMeter ? meter.lines[2].current : status.current_l3.value()};
    const float power = hasMeter ? meter.totalPower : status.active_power.value();
    const float energy = hasMeter ? meter.totalEnergy : status.overall_energy.value();

    MeterValue value;
    value.timestamp = DateTime::now();
    // An unset `phase` leaves the sample without one, which is how the totals over the three lines
    // are told from the per-phase values.
    auto add = [&](Measurand measurand, const Optional<Phase>& phase, UnitOfMeasure unit, float reading) {
        SampledValue sample;
        sample.value = sixDigits(reading);
        sample.context = context;
        sample.measurand = measurand;
        if (phase.isSet()) sample.phase = phase.value();
        sample.unit = unit;
        value.sampledValue.push_back(std::move(sample));
    };
    const Phase phases[3] = {Phase::L1, Phase::L2, Phase::L3};
    for (int i = 0; i < 3; ++i) add(Measurand::Voltage, phases[i], UnitOfMeasure::V, voltage[i]);
    for (int i = 0; i < 3; ++i) add(Measurand::CurrentImport, phases[i], UnitOfMeasure::A, current[i]);
    add(Measurand::PowerActiveImport, Optional<Phase>(), UnitOfMeasure::W, power);
    add(Measurand::EnergyActiveImportRegister, Optional<Phase>(), UnitOfMeasure::Wh, energy);
    out.push_back(std::move(value));
    return true;
}

void Impl::sendPeriodicMeterValues() {
    if (!m_chargePoint || !anyTransaction()) return;
    const auto interval = m_config.ocppConfig().meterValueSampleInterval();
    // An interval of zero or less turns the periodic values off; planReadings then plans no
    // wake-up for them either.
    if (interval.count() <= 0) return;
    const Clock::time_point at = now();
    if (at - m_lastMeterValues < interval) return;
    // One timer serves all connectors and moves on before the readings are taken, so a connector
    // whose reading fails waits a full interval for its next attempt.
    m_lastMeterValues = at;
    for (const auto& open : m_rules.records()) {
        if (!open.second.hasTransaction) continue;
        const zyl::Optional<cp::InternalId> id = idOf(open.first);
        // A transaction taken over from an earlier run has no readings until it is known to go on
        if (!id || open.second.transaction.takenOver()) continue;
        std::vector<MeterValue> values;
        if (buildMeterValue(id.value(), ReadingContext::SamplePeriodic, values)) {
            m_chargePoint->sendMeterValues(open.first, values);
        }
    }
}

// Mirrors the conditions of the two periodic duties, so that the worker wakes when one falls due.
// The limit check is planned whenever there is a stack, the meter values only while a transaction
// is open. A changed condition there has to be changed here as well.
void Impl::planReadings(OcppNextDuty& next) const {
    if (!m_chargePoint) return;
    next.at(m_lastLimitCheck + kLimitCheckEvery);
    const auto interval = m_config.ocppConfig().meterValueSampleInterval();
    if (anyTransaction() && static_cast<int32_t>(interval.count()) > 0) next.at(m_lastMeterValues + interval);
}

// Reduces the setpoints of all connectors to a single cap for the current limiter and passes it on
// only when it changed.
void Impl::applyOcppChargingLimit() {
    if (!m_chargePoint) return;
    const Clock::time_point at = now();
    if (at - m_lastLimitCheck < kLimitCheckEvery) return;
    m_lastLimitCheck = at;
    // Negative stands for "no setpoint found", which keeps a setpoint of 0 A apart as a real
    // limit.
    float limit = -1.0f;
    for (unsigned int c = 1; c <= numberOfConnectors(); ++c) {
        Optional<SmartChargingSetpoint> station;
        Optional<SmartChargingSetpoint> connector;
        if (!m_chargePoint->getSetpoint(c, station, connector, ChargingRateUnitType::A)) continue;
        for (const Optional<SmartChargingSetpoint>* setpoint : {&station, &connector}) {
            if (!setpoint->isSet()) continue;
            const float value = setpoint->value().value;
            // The lowest setpoint wins: a station value of 32 with connector values of 16 and 20
            // gives 16.
            limit = limit < 0.0f ? value : std::min(limit, value);
        }
    }
    if (limit >= 0.0f) {
        if (limit >= m_lastLimit - kLimitTolerance && limit <= m_lastLimit + kLimitTolerance) return;
        LOG_INFO("OCPP 1.6: SmartCharging limit -> {} A (current-limiter cap)", limit);
        CurrentLimitManager::instance().setOcppILimit(limit);
        m_lastLimit = limit;
    } else if (m_lastLimit >= 0.0f) {
        // Reached only while a cap is in force, so it is removed once and not at every check.
        LOG_INFO("OCPP 1.6: SmartCharging profile cleared -> removing current-limiter cap");
        CurrentLimitManager::instance().clearOcppILimit();
        // Back to the "none" value, from which any later limit, even 0 A, lies further than the
        // tolerance and is therefore passed on.
        m_lastLimit = -1.0f;
    }
}

}  // namespace kesl
