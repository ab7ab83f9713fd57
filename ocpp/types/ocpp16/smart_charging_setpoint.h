#ifndef OCPP_TYPES_OCPP16_SMARTCHARGINGSETPOINT_H
#define OCPP_TYPES_OCPP16_SMARTCHARGINGSETPOINT_H

#include "optional.h"

namespace ocpp {
namespace types {
namespace ocpp16 {

/** @brief Limit in force, in the unit the caller asked for */
struct SmartChargingSetpoint {
    float value{0.0f};
    unsigned int number_phases{3u};
    Optional<float> min_charging_rate;
};

}  // namespace ocpp16
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP16_SMARTCHARGINGSETPOINT_H
