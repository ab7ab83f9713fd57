#ifndef OCPP_TYPES_OCPP20_TOKEN_TYPES_H
#define OCPP_TYPES_OCPP20_TOKEN_TYPES_H

#include <vector>

#include "date_time.h"
#include "ocpp20/device_model_types.h"
#include "ocpp20/firmware_display_enums.h"
#include "ocpp20/transaction_enums.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Identifier tokens, display message texts, authorization verdicts and local list entries,
// members in JSON order

struct AdditionalInfoType {
    Optional<CustomDataType> customData;
    CiStringType<36> additionalIdToken;
    /** Free text, no enumeration */
    CiStringType<50> type;
};

struct IdTokenType {
    Optional<CustomDataType> customData;
    std::vector<AdditionalInfoType> additionalInfo;
    CiStringType<36> idToken;
    IdTokenEnumType type{};
};

struct MessageContentType {
    Optional<CustomDataType> customData;
    MessageFormatEnumType format{};
    Optional<CiStringType<8>> language;
    CiStringType<512> content;
};

struct MessageInfoType {
    Optional<CustomDataType> customData;
    Optional<ComponentType> display;
    int id = 0;
    MessagePriorityEnumType priority{};
    Optional<MessageStateEnumType> state;
    Optional<DateTime> startDateTime;
    Optional<DateTime> endDateTime;
    Optional<CiStringType<36>> transactionId;
    MessageContentType message;
};

/** @brief The central system's verdict on a token; Accepted is 0 */
struct IdTokenInfoType {
    Optional<CustomDataType> customData;
    AuthorizationStatusEnumType status{};
    Optional<DateTime> cacheExpiryDateTime;
    Optional<int> chargingPriority;
    Optional<CiStringType<8>> language1;
    std::vector<int> evseId;
    Optional<IdTokenType> groupIdToken;
    Optional<CiStringType<8>> language2;
    Optional<MessageContentType> personalMessage;
};

/** @brief One entry of a local authorization list */
struct AuthorizationData {
    Optional<CustomDataType> customData;
    IdTokenType idToken;
    Optional<IdTokenInfoType> idTokenInfo;
};

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_TOKEN_TYPES_H
