#ifndef OCPP_MESSAGES_OCPP20_METER_VALUE_CONVERTERS_H
#define OCPP_MESSAGES_OCPP20_METER_VALUE_CONVERTERS_H

#include "messages/ocpp20/common_converters.h"
#include "ocpp20/meter_value_types.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

struct SignedMeterValueTypeRows {
    static auto rows() {
        using R = SignedMeterValueType;
        return rows::record(customDataRow<R>(), rows::field("signedMeterData", &R::signedMeterData),
                            rows::field("signingMethod", &R::signingMethod),
                            rows::field("encodingMethod", &R::encodingMethod),
                            rows::field("publicKey", &R::publicKey));
    }
};

struct UnitOfMeasureTypeRows {
    static auto rows() {
        using R = UnitOfMeasureType;
        return rows::record(customDataRow<R>(), rows::field("unit", &R::unit),
                            rows::field("multiplier", &R::multiplier));
    }
};

struct SampledValueTypeRows {
    static auto rows() {
        using R = SampledValueType;
        return rows::record(
            customDataRow<R>(), rows::field("value", &R::value),
            rows::enumeration("context", &R::context, ReadingContextEnumTypeHelper),
            rows::enumeration("measurand", &R::measurand, MeasurandEnumTypeHelper),
            rows::enumeration("phase", &R::phase, PhaseEnumTypeHelper),
            rows::enumeration("location", &R::location, LocationEnumTypeHelper),
            rows::object("signedMeterValue", &R::signedMeterValue, SignedMeterValueTypeRows::rows()),
            rows::object("unitOfMeasure", &R::unitOfMeasure, UnitOfMeasureTypeRows::rows()));
    }
};

struct MeterValueTypeRows {
    static auto rows() {
        using R = MeterValueType;
        return rows::record(customDataRow<R>(),
                            rows::list("sampledValue", &R::sampledValue, SampledValueTypeRows::rows()),
                            rows::field("timestamp", &R::timestamp));
    }
};

struct TransactionTypeRows {
    static auto rows() {
        using R = TransactionType;
        return rows::record(
            customDataRow<R>(), rows::field("transactionId", &R::transactionId),
            rows::enumeration("chargingState", &R::chargingState, ChargingStateEnumTypeHelper),
            rows::field("timeSpentCharging", &R::timeSpentCharging),
            rows::enumeration("stoppedReason", &R::stoppedReason, ReasonEnumTypeHelper),
            rows::field("remoteStartId", &R::remoteStartId));
    }
};

// clang-format off
class SignedMeterValueTypeConverter final : public RecordConverter20<SignedMeterValueType, SignedMeterValueTypeConverter, SignedMeterValueTypeRows> {};
class UnitOfMeasureTypeConverter final : public RecordConverter20<UnitOfMeasureType, UnitOfMeasureTypeConverter, UnitOfMeasureTypeRows> {};
class SampledValueTypeConverter final : public RecordConverter20<SampledValueType, SampledValueTypeConverter, SampledValueTypeRows> {};
class MeterValueTypeConverter final : public RecordConverter20<MeterValueType, MeterValueTypeConverter, MeterValueTypeRows> {};
class TransactionTypeConverter final : public RecordConverter20<TransactionType, TransactionTypeConverter, TransactionTypeRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_METER_VALUE_CONVERTERS_H
