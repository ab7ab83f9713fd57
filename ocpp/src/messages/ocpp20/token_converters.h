#ifndef OCPP_MESSAGES_OCPP20_TOKEN_CONVERTERS_H
#define OCPP_MESSAGES_OCPP20_TOKEN_CONVERTERS_H

#include "messages/ocpp20/display_converters.h"
#include "ocpp20/token_types.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

struct AdditionalInfoTypeRows {
    static auto rows() {
        using R = AdditionalInfoType;
        return rows::record(customDataRow<R>(), rows::field("additionalIdToken", &R::additionalIdToken),
                            rows::field("type", &R::type));
    }
};

struct IdTokenTypeRows {
    static auto rows() {
        using R = IdTokenType;
        return rows::record(
            customDataRow<R>(),
            rows::optionalList("additionalInfo", &R::additionalInfo, AdditionalInfoTypeRows::rows()),
            rows::field("idToken", &R::idToken), rows::enumeration("type", &R::type, IdTokenEnumTypeHelper));
    }
};

/** An unknown status text is refused: it would otherwise read as Accepted, which grants access */
struct IdTokenInfoTypeRows {
    static auto rows() {
        using R = IdTokenInfoType;
        return rows::record(
            customDataRow<R>(), rows::enumeration("status", &R::status, AuthorizationStatusEnumTypeHelper),
            rows::field("cacheExpiryDateTime", &R::cacheExpiryDateTime),
            rows::field("chargingPriority", &R::chargingPriority), rows::field("language1", &R::language1),
            rows::optionalValues("evseId", &R::evseId),
            rows::object("groupIdToken", &R::groupIdToken, IdTokenTypeRows::rows()),
            rows::field("language2", &R::language2),
            rows::object("personalMessage", &R::personalMessage, MessageContentTypeRows::rows()));
    }
};

struct AuthorizationDataRows {
    static auto rows() {
        using R = AuthorizationData;
        return rows::record(customDataRow<R>(), rows::object("idToken", &R::idToken, IdTokenTypeRows::rows()),
                            rows::object("idTokenInfo", &R::idTokenInfo, IdTokenInfoTypeRows::rows()));
    }
};

// clang-format off
class AdditionalInfoTypeConverter final : public RecordConverter20<AdditionalInfoType, AdditionalInfoTypeConverter, AdditionalInfoTypeRows> {};
class IdTokenTypeConverter final : public RecordConverter20<IdTokenType, IdTokenTypeConverter, IdTokenTypeRows> {};
class IdTokenInfoTypeConverter final : public RecordConverter20<IdTokenInfoType, IdTokenInfoTypeConverter, IdTokenInfoTypeRows> {};
class AuthorizationDataConverter final : public RecordConverter20<AuthorizationData, AuthorizationDataConverter, AuthorizationDataRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_TOKEN_CONVERTERS_H
