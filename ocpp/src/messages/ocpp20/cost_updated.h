#ifndef OCPP_MESSAGES_OCPP20_COST_UPDATED_H
#define OCPP_MESSAGES_OCPP20_COST_UPDATED_H

#include "messages/ocpp20/message_rows.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

/** Sent by the station only; the central system's call has no handler */
struct CostUpdatedReq {
    Optional<CustomDataType> customData;
    float totalCost = 0.0f;
    CiStringType<36> transactionId;
};

struct CostUpdatedConf {
    Optional<CustomDataType> customData;
};

struct CostUpdatedReqRows {
    static auto rows() {
        using R = CostUpdatedReq;
        return rows::record(customDataRow<R>(), rows::field("totalCost", &R::totalCost),
                            rows::field("transactionId", &R::transactionId));
    }
};

struct CostUpdatedConfRows {
    static auto rows() {
        using R = CostUpdatedConf;
        return rows::record(customDataRow<R>());
    }
};

// clang-format off
class CostUpdatedReqConverter final : public RecordConverter20<CostUpdatedReq, CostUpdatedReqConverter, CostUpdatedReqRows> {};
class CostUpdatedConfConverter final : public RecordConverter20<CostUpdatedConf, CostUpdatedConfConverter, CostUpdatedConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_COST_UPDATED_H
