#ifndef OCPP_TYPES_OCPP16_CHARGINGPROFILE_H
#define OCPP_TYPES_OCPP16_CHARGINGPROFILE_H

#include <cstdint>
#include <vector>

#include "date_time.h"
#include "ocpp16/feature_profile_enums.h"
#include "optional.h"

namespace ocpp {
namespace types {
namespace ocpp16 {

/** @brief One limit of a schedule, from its start offset on */
struct ChargingSchedulePeriod {
    std::int32_t startPeriod{0};
    float limit{0.0f};
    Optional<std::uint32_t> numberPhases;
};

/** @brief Limits over time in one rate unit */
struct ChargingSchedule {
    Optional<std::int32_t> duration;
    Optional<DateTime> startSchedule;
    ChargingRateUnitType chargingRateUnit{};
    std::vector<ChargingSchedulePeriod> chargingSchedulePeriod;
    Optional<float> minChargingRate;
};

/** @brief Schedule applying for a purpose at a stack level */
struct ChargingProfile {
    std::int32_t chargingProfileId{0};
    Optional<std::int32_t> transactionId;
    std::uint32_t stackLevel{0};
    ChargingProfilePurposeType chargingProfilePurpose{};
    ChargingProfileKindType chargingProfileKind{};
    Optional<RecurrencyKindType> recurrencyKind;
    Optional<DateTime> validFrom;
    Optional<DateTime> validTo;
    ChargingSchedule chargingSchedule;
};

}  // namespace ocpp16
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP16_CHARGINGPROFILE_H
