#ifndef OCPP_MESSAGES_OCPP20_SMART_CHARGING_CONVERTERS_H
#define OCPP_MESSAGES_OCPP20_SMART_CHARGING_CONVERTERS_H

#include "messages/ocpp20/common_converters.h"
#include "ocpp20/smart_charging_types.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

struct RelativeTimeIntervalTypeRows {
    static auto rows() {
        using R = RelativeTimeIntervalType;
        return rows::record(customDataRow<R>(), rows::field("start", &R::start),
                            rows::field("duration", &R::duration));
    }
};

struct CostTypeRows {
    static auto rows() {
        using R = CostType;
        return rows::record(
            customDataRow<R>(), rows::enumeration("costKind", &R::costKind, CostKindEnumTypeHelper),
            rows::field("amount", &R::amount), rows::field("amountMultiplier", &R::amountMultiplier));
    }
};

struct ConsumptionCostTypeRows {
    static auto rows() {
        using R = ConsumptionCostType;
        return rows::record(customDataRow<R>(), rows::field("startValue", &R::startValue),
                            rows::list("cost", &R::cost, CostTypeRows::rows()));
    }
};

struct SalesTariffEntryTypeRows {
    static auto rows() {
        using R = SalesTariffEntryType;
        return rows::record(
            customDataRow<R>(),
            rows::object("relativeTimeInterval", &R::relativeTimeInterval,
                         RelativeTimeIntervalTypeRows::rows()),
            rows::field("ePriceLevel", &R::ePriceLevel),
            rows::optionalList("consumptionCost", &R::consumptionCost, ConsumptionCostTypeRows::rows()));
    }
};

struct SalesTariffTypeRows {
    static auto rows() {
        using R = SalesTariffType;
        return rows::record(
            customDataRow<R>(), rows::field("id", &R::id),
            rows::field("salesTariffDescription", &R::salesTariffDescription),
            rows::field("numEPriceLevels", &R::numEPriceLevels),
            rows::list("salesTariffEntry", &R::salesTariffEntry, SalesTariffEntryTypeRows::rows()));
    }
};

struct ChargingSchedulePeriodTypeRows {
    static auto rows() {
        using R = ChargingSchedulePeriodType;
        return rows::record(customDataRow<R>(), rows::bounded("startPeriod", &R::startPeriod, 0, INT32_MAX, rows::kOutOfRange),
                            rows::field("limit", &R::limit), rows::bounded("numberPhases", &R::numberPhases, 1, 3, rows::kOutOfRange),
                            rows::bounded("phaseToUse", &R::phaseToUse, 1, 3, rows::kOutOfRange));
    }
};

struct ChargingScheduleTypeRows {
    static auto rows() {
        using R = ChargingScheduleType;
        return rows::record(
            customDataRow<R>(), rows::field("id", &R::id), rows::field("startSchedule", &R::startSchedule),
            rows::bounded("duration", &R::duration, 0, INT32_MAX, rows::kOutOfRange),
            rows::enumeration("chargingRateUnit", &R::chargingRateUnit, ChargingRateUnitEnumTypeHelper),
            rows::list("chargingSchedulePeriod", &R::chargingSchedulePeriod,
                       ChargingSchedulePeriodTypeRows::rows()),
            rows::field("minChargingRate", &R::minChargingRate),
            rows::object("salesTariff", &R::salesTariff, SalesTariffTypeRows::rows()));
    }
};

struct ChargingProfileTypeRows {
    static auto rows() {
        using R = ChargingProfileType;
        return rows::record(
            customDataRow<R>(), rows::field("id", &R::id), rows::bounded("stackLevel", &R::stackLevel, 0, INT32_MAX, rows::kOutOfRange),
            rows::enumeration("chargingProfilePurpose", &R::chargingProfilePurpose,
                              ChargingProfilePurposeEnumTypeHelper),
            rows::enumeration("chargingProfileKind", &R::chargingProfileKind,
                              ChargingProfileKindEnumTypeHelper),
            rows::enumeration("recurrencyKind", &R::recurrencyKind, RecurrencyKindEnumTypeHelper),
            rows::field("validFrom", &R::validFrom), rows::field("validTo", &R::validTo),
            rows::list("chargingSchedule", &R::chargingSchedule, ChargingScheduleTypeRows::rows()),
            rows::field("transactionId", &R::transactionId));
    }
};

struct ChargingProfileCriterionTypeRows {
    static auto rows() {
        using R = ChargingProfileCriterionType;
        return rows::record(customDataRow<R>(),
                            rows::enumeration("chargingProfilePurpose", &R::chargingProfilePurpose,
                                              ChargingProfilePurposeEnumTypeHelper),
                            rows::bounded("stackLevel", &R::stackLevel, 0, INT32_MAX, rows::kOutOfRange),
                            rows::optionalValues("chargingProfileId", &R::chargingProfileId),
                            rows::optionalEnumerations("chargingLimitSource", &R::chargingLimitSource,
                                                       ChargingLimitSourceEnumTypeHelper));
    }
};

struct ClearChargingProfileTypeRows {
    static auto rows() {
        using R = ClearChargingProfileType;
        return rows::record(customDataRow<R>(), rows::bounded("evseId", &R::evseId, 0, INT32_MAX, rows::kOutOfRange),
                            rows::enumeration("chargingProfilePurpose", &R::chargingProfilePurpose,
                                              ChargingProfilePurposeEnumTypeHelper),
                            rows::bounded("stackLevel", &R::stackLevel, 0, INT32_MAX, rows::kOutOfRange));
    }
};

struct CompositeScheduleTypeRows {
    static auto rows() {
        using R = CompositeScheduleType;
        return rows::record(
            customDataRow<R>(),
            rows::list("chargingSchedulePeriod", &R::chargingSchedulePeriod,
                       ChargingSchedulePeriodTypeRows::rows()),
            rows::field("evseId", &R::evseId), rows::field("duration", &R::duration),
            rows::field("scheduleStart", &R::scheduleStart),
            rows::enumeration("chargingRateUnit", &R::chargingRateUnit, ChargingRateUnitEnumTypeHelper));
    }
};

struct ChargingLimitTypeRows {
    static auto rows() {
        using R = ChargingLimitType;
        return rows::record(customDataRow<R>(),
                            rows::enumeration("chargingLimitSource", &R::chargingLimitSource,
                                              ChargingLimitSourceEnumTypeHelper),
                            rows::field("isGridCritical", &R::isGridCritical));
    }
};

struct ACChargingParametersTypeRows {
    static auto rows() {
        using R = ACChargingParametersType;
        return rows::record(customDataRow<R>(), rows::field("energyAmount", &R::energyAmount),
                            rows::field("evMinCurrent", &R::evMinCurrent),
                            rows::field("evMaxCurrent", &R::evMaxCurrent),
                            rows::field("evMaxVoltage", &R::evMaxVoltage));
    }
};

struct DCChargingParametersTypeRows {
    static auto rows() {
        using R = DCChargingParametersType;
        return rows::record(
            customDataRow<R>(), rows::field("evMaxCurrent", &R::evMaxCurrent),
            rows::field("evMaxVoltage", &R::evMaxVoltage), rows::field("energyAmount", &R::energyAmount),
            rows::field("evMaxPower", &R::evMaxPower), rows::field("stateOfCharge", &R::stateOfCharge),
            rows::field("evEnergyCapacity", &R::evEnergyCapacity), rows::field("fullSoC", &R::fullSoC),
            rows::field("bulkSoC", &R::bulkSoC));
    }
};

struct ChargingNeedsTypeRows {
    static auto rows() {
        using R = ChargingNeedsType;
        return rows::record(customDataRow<R>(),
                            rows::object("acChargingParameters", &R::acChargingParameters,
                                         ACChargingParametersTypeRows::rows()),
                            rows::object("dcChargingParameters", &R::dcChargingParameters,
                                         DCChargingParametersTypeRows::rows()),
                            rows::enumeration("requestedEnergyTransfer", &R::requestedEnergyTransfer,
                                              EnergyTransferModeEnumTypeHelper),
                            rows::field("departureTime", &R::departureTime));
    }
};

// clang-format off
class RelativeTimeIntervalTypeConverter final : public RecordConverter20<RelativeTimeIntervalType, RelativeTimeIntervalTypeConverter, RelativeTimeIntervalTypeRows> {};
class CostTypeConverter final : public RecordConverter20<CostType, CostTypeConverter, CostTypeRows> {};
class ConsumptionCostTypeConverter final : public RecordConverter20<ConsumptionCostType, ConsumptionCostTypeConverter, ConsumptionCostTypeRows> {};
class SalesTariffEntryTypeConverter final : public RecordConverter20<SalesTariffEntryType, SalesTariffEntryTypeConverter, SalesTariffEntryTypeRows> {};
class SalesTariffTypeConverter final : public RecordConverter20<SalesTariffType, SalesTariffTypeConverter, SalesTariffTypeRows> {};
class ChargingSchedulePeriodTypeConverter final : public RecordConverter20<ChargingSchedulePeriodType, ChargingSchedulePeriodTypeConverter, ChargingSchedulePeriodTypeRows> {};
class ChargingScheduleTypeConverter final : public RecordConverter20<ChargingScheduleType, ChargingScheduleTypeConverter, ChargingScheduleTypeRows> {};
class ChargingProfileTypeConverter final : public RecordConverter20<ChargingProfileType, ChargingProfileTypeConverter, ChargingProfileTypeRows> {};
class ChargingProfileCriterionTypeConverter final : public RecordConverter20<ChargingProfileCriterionType, ChargingProfileCriterionTypeConverter, ChargingProfileCriterionTypeRows> {};
class ClearChargingProfileTypeConverter final : public RecordConverter20<ClearChargingProfileType, ClearChargingProfileTypeConverter, ClearChargingProfileTypeRows> {};
class CompositeScheduleTypeConverter final : public RecordConverter20<CompositeScheduleType, CompositeScheduleTypeConverter, CompositeScheduleTypeRows> {};
class ChargingLimitTypeConverter final : public RecordConverter20<ChargingLimitType, ChargingLimitTypeConverter, ChargingLimitTypeRows> {};
class ACChargingParametersTypeConverter final : public RecordConverter20<ACChargingParametersType, ACChargingParametersTypeConverter, ACChargingParametersTypeRows> {};
class DCChargingParametersTypeConverter final : public RecordConverter20<DCChargingParametersType, DCChargingParametersTypeConverter, DCChargingParametersTypeRows> {};
class ChargingNeedsTypeConverter final : public RecordConverter20<ChargingNeedsType, ChargingNeedsTypeConverter, ChargingNeedsTypeRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_SMART_CHARGING_CONVERTERS_H
