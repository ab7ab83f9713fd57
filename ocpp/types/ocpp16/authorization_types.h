#ifndef OCPP_TYPES_OCPP16_AUTHORIZATIONTYPES_H
#define OCPP_TYPES_OCPP16_AUTHORIZATIONTYPES_H

#include "ci_string_type.h"
#include "date_time.h"
#include "ocpp16/core_profile_enums.h"
#include "optional.h"

namespace ocpp {
namespace types {
namespace ocpp16 {

/** @brief Result of an authorisation */
struct IdTagInfo {
    Optional<DateTime> expiryDate;
    Optional<CiStringType<20>> parentIdTag;
    AuthorizationStatus status{};
};

/** @brief One entry of the local authorisation list */
struct AuthorizationData {
    CiStringType<20> idTag;
    Optional<IdTagInfo> idTagInfo;
};

/** @brief Result of an ISO 15118 authorisation */
struct IdTokenInfoType {
    AuthorizationStatus status{};
    Optional<DateTime> cacheExpiryDateTime;
};

}  // namespace ocpp16
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP16_AUTHORIZATIONTYPES_H
