#ifndef OCPP_TYPES_OCPP20_SMART_CHARGING_ENUMS_H
#define OCPP_TYPES_OCPP20_SMART_CHARGING_ENUMS_H

#include "ocpp20/enum_rows.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Smart charging, tariffs and EV charging needs: enumerations numbered by row position, and their text tables

#define OCPP20_CHARGING_PROFILE_KIND_ROWS(ROW) \
    ROW(Absolute, "Absolute")                  \
    ROW(Recurring, "Recurring")                \
    ROW(Relative, "Relative")
OCPP20_ENUM_TYPE(ChargingProfileKind, OCPP20_CHARGING_PROFILE_KIND_ROWS)

#define OCPP20_CHARGING_PROFILE_PURPOSE_ROWS(ROW)                                 \
    ROW(ChargingStationExternalConstraints, "ChargingStationExternalConstraints") \
    ROW(ChargingStationMaxProfile, "ChargingStationMaxProfile")                   \
    ROW(TxDefaultProfile, "TxDefaultProfile")                                     \
    ROW(TxProfile, "TxProfile")
OCPP20_ENUM_TYPE(ChargingProfilePurpose, OCPP20_CHARGING_PROFILE_PURPOSE_ROWS)

#define OCPP20_CHARGING_RATE_UNIT_ROWS(ROW) \
    ROW(W, "W")                             \
    ROW(A, "A")
OCPP20_ENUM_TYPE(ChargingRateUnit, OCPP20_CHARGING_RATE_UNIT_ROWS)

#define OCPP20_RECURRENCY_KIND_ROWS(ROW) \
    ROW(Daily, "Daily")                  \
    ROW(Weekly, "Weekly")
OCPP20_ENUM_TYPE(RecurrencyKind, OCPP20_RECURRENCY_KIND_ROWS)

#define OCPP20_CHARGING_LIMIT_SOURCE_ROWS(ROW) \
    ROW(EMS, "EMS")                            \
    ROW(Other, "Other")                        \
    ROW(SO, "SO")                              \
    ROW(CSO, "CSO")
OCPP20_ENUM_TYPE(ChargingLimitSource, OCPP20_CHARGING_LIMIT_SOURCE_ROWS)

#define OCPP20_CHARGING_PROFILE_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                    \
    ROW(Rejected, "Rejected")
OCPP20_ENUM_TYPE(ChargingProfileStatus, OCPP20_CHARGING_PROFILE_STATUS_ROWS)

#define OCPP20_CLEAR_CHARGING_PROFILE_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                          \
    ROW(Unknown, "Unknown")
OCPP20_ENUM_TYPE(ClearChargingProfileStatus, OCPP20_CLEAR_CHARGING_PROFILE_STATUS_ROWS)

#define OCPP20_GET_CHARGING_PROFILE_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                        \
    ROW(NoProfiles, "NoProfiles")
OCPP20_ENUM_TYPE(GetChargingProfileStatus, OCPP20_GET_CHARGING_PROFILE_STATUS_ROWS)

#define OCPP20_COST_KIND_ROWS(ROW)                          \
    ROW(CarbonDioxideEmission, "CarbonDioxideEmission")     \
    ROW(RelativePricePercentage, "RelativePricePercentage") \
    ROW(RenewableGenerationPercentage, "RenewableGenerationPercentage")
OCPP20_ENUM_TYPE(CostKind, OCPP20_COST_KIND_ROWS)

#define OCPP20_ENERGY_TRANSFER_MODE_ROWS(ROW) \
    ROW(DC, "DC")                             \
    ROW(AC_single_phase, "AC_single_phase")   \
    ROW(AC_two_phase, "AC_two_phase")         \
    ROW(AC_three_phase, "AC_three_phase")
OCPP20_ENUM_TYPE(EnergyTransferMode, OCPP20_ENERGY_TRANSFER_MODE_ROWS)

#define OCPP20_NOTIFY_EV_CHARGING_NEEDS_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                            \
    ROW(Rejected, "Rejected")                            \
    ROW(Processing, "Processing")
OCPP20_ENUM_TYPE(NotifyEVChargingNeedsStatus, OCPP20_NOTIFY_EV_CHARGING_NEEDS_STATUS_ROWS)

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_SMART_CHARGING_ENUMS_H
