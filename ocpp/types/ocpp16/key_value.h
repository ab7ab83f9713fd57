#ifndef OCPP_TYPES_OCPP16_KEYVALUE_H
#define OCPP_TYPES_OCPP16_KEYVALUE_H

#include "ci_string_type.h"
#include "optional.h"

namespace ocpp {
namespace types {
namespace ocpp16 {

/** @brief One configuration key */
struct KeyValue {
    CiStringType<50> key;
    bool readonly{false};
    Optional<CiStringType<500>> value;
};

}  // namespace ocpp16
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP16_KEYVALUE_H
