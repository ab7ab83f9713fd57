#ifndef OCPP_TYPES_OCPP16_METERVALUE_H
#define OCPP_TYPES_OCPP16_METERVALUE_H

#include <string>
#include <vector>

#include "date_time.h"
#include "ocpp16/core_profile_enums.h"
#include "optional.h"

namespace ocpp {
namespace types {
namespace ocpp16 {

/** @brief One reading; an unset optional has no value (no OCPP default is substituted) */
struct SampledValue {
    std::string value;
    Optional<ReadingContext> context;
    Optional<ValueFormat> format;
    Optional<Measurand> measurand;
    Optional<Phase> phase;
    Optional<Location> location;
    Optional<UnitOfMeasure> unit;
};

/** @brief Readings taken at one time */
struct MeterValue {
    DateTime timestamp;
    std::vector<SampledValue> sampledValue;
};

}  // namespace ocpp16
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP16_METERVALUE_H
