#ifndef OCPP_TYPES_OCPP20_COMMON_TYPES_H
#define OCPP_TYPES_OCPP20_COMMON_TYPES_H

#include "ci_string_type.h"
#include "optional.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Records that nearly every payload carries. Members are declared in their JSON order; an
// optional member is an Optional, an optional array a plain (possibly empty) vector.

/** @brief Vendor extension: only the vendor id is kept */
struct CustomDataType {
    CiStringType<255> vendorId;
};

/** @brief Reason of a status given in an answer */
struct StatusInfoType {
    Optional<CustomDataType> customData;
    CiStringType<20> reasonCode;
    Optional<CiStringType<512>> additionalInfo;
};

/** @brief EVSE, optionally one of its connectors */
struct EVSEType {
    Optional<CustomDataType> customData;
    int id = 0;
    Optional<int> connectorId;
};

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_COMMON_TYPES_H
