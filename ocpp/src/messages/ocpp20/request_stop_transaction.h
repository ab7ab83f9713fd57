#ifndef OCPP_MESSAGES_OCPP20_REQUEST_STOP_TRANSACTION_H
#define OCPP_MESSAGES_OCPP20_REQUEST_STOP_TRANSACTION_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/transaction_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct RequestStopTransactionReq {
    Optional<CustomDataType> customData;
    CiStringType<36> transactionId;
};

struct RequestStopTransactionConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::RequestStartStopStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct RequestStopTransactionReqRows {
    static auto rows() {
        using R = RequestStopTransactionReq;
        return rows::record(customDataRow<R>(), rows::field("transactionId", &R::transactionId));
    }
};

struct RequestStopTransactionConfRows {
    static auto rows() {
        return statusRows<RequestStopTransactionConf>(
            ocpp::types::ocpp20::RequestStartStopStatusEnumTypeHelper);
    }
};

// clang-format off
class RequestStopTransactionReqConverter final : public RecordConverter20<RequestStopTransactionReq, RequestStopTransactionReqConverter, RequestStopTransactionReqRows> {};
class RequestStopTransactionConfConverter final : public RecordConverter20<RequestStopTransactionConf, RequestStopTransactionConfConverter, RequestStopTransactionConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_REQUEST_STOP_TRANSACTION_H
