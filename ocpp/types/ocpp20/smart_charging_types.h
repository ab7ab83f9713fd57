#ifndef OCPP_TYPES_OCPP20_SMART_CHARGING_TYPES_H
#define OCPP_TYPES_OCPP20_SMART_CHARGING_TYPES_H

#include <vector>

#include "date_time.h"
#include "ocpp20/common_types.h"
#include "ocpp20/smart_charging_enums.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Charging profiles, schedules, sales tariffs, limits and EV charging needs, members in JSON order

struct RelativeTimeIntervalType {
    Optional<CustomDataType> customData;
    int start = 0;
    Optional<int> duration;
};

struct CostType {
    Optional<CustomDataType> customData;
    CostKindEnumType costKind{};
    int amount = 0;
    Optional<int> amountMultiplier;
};

struct ConsumptionCostType {
    Optional<CustomDataType> customData;
    float startValue = 0.0f;
    std::vector<CostType> cost;
};

struct SalesTariffEntryType {
    Optional<CustomDataType> customData;
    RelativeTimeIntervalType relativeTimeInterval;
    Optional<int> ePriceLevel;
    std::vector<ConsumptionCostType> consumptionCost;
};

struct SalesTariffType {
    Optional<CustomDataType> customData;
    int id = 0;
    Optional<CiStringType<32>> salesTariffDescription;
    Optional<int> numEPriceLevels;
    std::vector<SalesTariffEntryType> salesTariffEntry;
};

struct ChargingSchedulePeriodType {
    Optional<CustomDataType> customData;
    int startPeriod = 0;
    float limit = 0.0f;
    Optional<int> numberPhases;
    Optional<int> phaseToUse;
};

struct ChargingScheduleType {
    Optional<CustomDataType> customData;
    int id = 0;
    Optional<DateTime> startSchedule;
    Optional<int> duration;
    ChargingRateUnitEnumType chargingRateUnit{};
    std::vector<ChargingSchedulePeriodType> chargingSchedulePeriod;
    Optional<float> minChargingRate;
    Optional<SalesTariffType> salesTariff;
};

/** @brief The transaction id comes last, after the schedules */
struct ChargingProfileType {
    Optional<CustomDataType> customData;
    int id = 0;
    int stackLevel = 0;
    ChargingProfilePurposeEnumType chargingProfilePurpose{};
    ChargingProfileKindEnumType chargingProfileKind{};
    Optional<RecurrencyKindEnumType> recurrencyKind;
    Optional<DateTime> validFrom;
    Optional<DateTime> validTo;
    std::vector<ChargingScheduleType> chargingSchedule;
    Optional<CiStringType<36>> transactionId;
};

struct ChargingProfileCriterionType {
    Optional<CustomDataType> customData;
    Optional<ChargingProfilePurposeEnumType> chargingProfilePurpose;
    Optional<int> stackLevel;
    std::vector<int> chargingProfileId;
    std::vector<ChargingLimitSourceEnumType> chargingLimitSource;
};

struct ClearChargingProfileType {
    Optional<CustomDataType> customData;
    Optional<int> evseId;
    Optional<ChargingProfilePurposeEnumType> chargingProfilePurpose;
    Optional<int> stackLevel;
};

/** @brief The periods come first, right after the custom data */
struct CompositeScheduleType {
    Optional<CustomDataType> customData;
    std::vector<ChargingSchedulePeriodType> chargingSchedulePeriod;
    int evseId = 0;
    int duration = 0;
    DateTime scheduleStart;
    ChargingRateUnitEnumType chargingRateUnit{};
};

struct ChargingLimitType {
    Optional<CustomDataType> customData;
    ChargingLimitSourceEnumType chargingLimitSource{};
    Optional<bool> isGridCritical;
};

struct ACChargingParametersType {
    Optional<CustomDataType> customData;
    int energyAmount = 0;
    int evMinCurrent = 0;
    int evMaxCurrent = 0;
    int evMaxVoltage = 0;
};

struct DCChargingParametersType {
    Optional<CustomDataType> customData;
    int evMaxCurrent = 0;
    int evMaxVoltage = 0;
    Optional<int> energyAmount;
    Optional<int> evMaxPower;
    Optional<int> stateOfCharge;
    Optional<int> evEnergyCapacity;
    Optional<int> fullSoC;
    Optional<int> bulkSoC;
};

struct ChargingNeedsType {
    Optional<CustomDataType> customData;
    Optional<ACChargingParametersType> acChargingParameters;
    Optional<DCChargingParametersType> dcChargingParameters;
    EnergyTransferModeEnumType requestedEnergyTransfer{};
    Optional<DateTime> departureTime;
};

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_SMART_CHARGING_TYPES_H
