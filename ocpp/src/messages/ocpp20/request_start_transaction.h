#ifndef OCPP_MESSAGES_OCPP20_REQUEST_START_TRANSACTION_H
#define OCPP_MESSAGES_OCPP20_REQUEST_START_TRANSACTION_H

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/smart_charging_converters.h"
#include "messages/ocpp20/token_converters.h"
#include "ocpp20/transaction_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct RequestStartTransactionReq {
    Optional<CustomDataType> customData;
    Optional<int> evseId;
    Optional<ocpp::types::ocpp20::IdTokenType> groupIdToken;
    ocpp::types::ocpp20::IdTokenType idToken;
    int remoteStartId = 0;
    Optional<ocpp::types::ocpp20::ChargingProfileType> chargingProfile;
};

struct RequestStartTransactionConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::RequestStartStopStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
    Optional<CiStringType<36>> transactionId;
};

struct RequestStartTransactionReqRows {
    static auto rows() {
        using R = RequestStartTransactionReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(
            customDataRow<R>(), rows::bounded("evseId", &R::evseId, 1, INT32_MAX, rows::kOutOfRange),
            rows::object("groupIdToken", &R::groupIdToken, t::IdTokenTypeRows::rows()),
            rows::object("idToken", &R::idToken, t::IdTokenTypeRows::rows()),
            rows::field("remoteStartId", &R::remoteStartId),
            rows::object("chargingProfile", &R::chargingProfile, t::ChargingProfileTypeRows::rows()));
    }
};

struct RequestStartTransactionConfRows {
    static auto rows() {
        using R = RequestStartTransactionConf;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(),
                            rows::enumeration("status", &R::status, t::RequestStartStopStatusEnumTypeHelper),
                            rows::object("statusInfo", &R::statusInfo, t::StatusInfoTypeRows::rows()),
                            rows::field("transactionId", &R::transactionId));
    }
};

// clang-format off
class RequestStartTransactionReqConverter final : public RecordConverter20<RequestStartTransactionReq, RequestStartTransactionReqConverter, RequestStartTransactionReqRows> {};
class RequestStartTransactionConfConverter final : public RecordConverter20<RequestStartTransactionConf, RequestStartTransactionConfConverter, RequestStartTransactionConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_REQUEST_START_TRANSACTION_H
