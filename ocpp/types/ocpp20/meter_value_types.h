#ifndef OCPP_TYPES_OCPP20_METER_VALUE_TYPES_H
#define OCPP_TYPES_OCPP20_METER_VALUE_TYPES_H

#include <vector>

#include "date_time.h"
#include "ocpp20/common_types.h"
#include "ocpp20/transaction_enums.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Sampled and signed meter values, meter values and the transaction part of a transaction
// event, members in JSON order

struct SignedMeterValueType {
    Optional<CustomDataType> customData;
    CiStringType<2500> signedMeterData;
    CiStringType<50> signingMethod;
    CiStringType<50> encodingMethod;
    CiStringType<2500> publicKey;
};

struct UnitOfMeasureType {
    Optional<CustomDataType> customData;
    Optional<CiStringType<20>> unit;
    Optional<int> multiplier;
};

/** @brief One reading; no member has a default, an absent unit means no unit at all */
struct SampledValueType {
    Optional<CustomDataType> customData;
    /** Double: energy registers beyond 2^24 Wh and decimal fractions stay exact on the wire */
    double value = 0.0;
    Optional<ReadingContextEnumType> context;
    Optional<MeasurandEnumType> measurand;
    Optional<PhaseEnumType> phase;
    Optional<LocationEnumType> location;
    Optional<SignedMeterValueType> signedMeterValue;
    Optional<UnitOfMeasureType> unitOfMeasure;
};

struct MeterValueType {
    Optional<CustomDataType> customData;
    std::vector<SampledValueType> sampledValue;
    DateTime timestamp;
};

struct TransactionType {
    Optional<CustomDataType> customData;
    CiStringType<36> transactionId;
    Optional<ChargingStateEnumType> chargingState;
    Optional<int> timeSpentCharging;
    Optional<ReasonEnumType> stoppedReason;
    Optional<int> remoteStartId;
};

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_METER_VALUE_TYPES_H
