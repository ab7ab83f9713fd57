#ifndef OCPP_MESSAGES_OCPP20_RESERVE_NOW_H
#define OCPP_MESSAGES_OCPP20_RESERVE_NOW_H

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/token_converters.h"
#include "ocpp20/transaction_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct ReserveNowReq {
    Optional<CustomDataType> customData;
    int id = 0;
    DateTime expiryDateTime;
    Optional<ocpp::types::ocpp20::ConnectorEnumType> connectorType;
    ocpp::types::ocpp20::IdTokenType idToken;
    Optional<int> evseId;
    Optional<ocpp::types::ocpp20::IdTokenType> groupIdToken;
};

struct ReserveNowConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::ReserveNowStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct ReserveNowReqRows {
    static auto rows() {
        using R = ReserveNowReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(), rows::field("id", &R::id),
                            rows::field("expiryDateTime", &R::expiryDateTime),
                            rows::enumeration("connectorType", &R::connectorType, t::ConnectorEnumTypeHelper),
                            rows::object("idToken", &R::idToken, t::IdTokenTypeRows::rows()),
                            rows::bounded("evseId", &R::evseId, 0, INT32_MAX, rows::kOutOfRange),
                            rows::object("groupIdToken", &R::groupIdToken, t::IdTokenTypeRows::rows()));
    }
};

struct ReserveNowConfRows {
    static auto rows() {
        return statusRows<ReserveNowConf>(ocpp::types::ocpp20::ReserveNowStatusEnumTypeHelper);
    }
};

// clang-format off
class ReserveNowReqConverter final : public RecordConverter20<ReserveNowReq, ReserveNowReqConverter, ReserveNowReqRows> {};
class ReserveNowConfConverter final : public RecordConverter20<ReserveNowConf, ReserveNowConfConverter, ReserveNowConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_RESERVE_NOW_H
