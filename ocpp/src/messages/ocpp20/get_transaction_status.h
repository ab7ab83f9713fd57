#ifndef OCPP_MESSAGES_OCPP20_GET_TRANSACTION_STATUS_H
#define OCPP_MESSAGES_OCPP20_GET_TRANSACTION_STATUS_H

#include "messages/ocpp20/message_rows.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct GetTransactionStatusReq {
    Optional<CustomDataType> customData;
    Optional<CiStringType<36>> transactionId;
};

struct GetTransactionStatusConf {
    Optional<CustomDataType> customData;
    Optional<bool> ongoingIndicator;
    bool messagesInQueue = false;
};

struct GetTransactionStatusReqRows {
    static auto rows() {
        using R = GetTransactionStatusReq;
        return rows::record(customDataRow<R>(), rows::field("transactionId", &R::transactionId));
    }
};

struct GetTransactionStatusConfRows {
    static auto rows() {
        using R = GetTransactionStatusConf;
        return rows::record(customDataRow<R>(), rows::field("ongoingIndicator", &R::ongoingIndicator),
                            rows::field("messagesInQueue", &R::messagesInQueue));
    }
};

// clang-format off
class GetTransactionStatusReqConverter final : public RecordConverter20<GetTransactionStatusReq, GetTransactionStatusReqConverter, GetTransactionStatusReqRows> {};
class GetTransactionStatusConfConverter final : public RecordConverter20<GetTransactionStatusConf, GetTransactionStatusConfConverter, GetTransactionStatusConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_GET_TRANSACTION_STATUS_H
