#ifndef OCPP_MESSAGES_OCPP20_RESERVATION_STATUS_UPDATE_H
#define OCPP_MESSAGES_OCPP20_RESERVATION_STATUS_UPDATE_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/transaction_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct ReservationStatusUpdateReq {
    Optional<CustomDataType> customData;
    int reservationId = 0;
    ocpp::types::ocpp20::ReservationUpdateStatusEnumType reservationUpdateStatus{};
};

struct ReservationStatusUpdateConf {
    Optional<CustomDataType> customData;
};

struct ReservationStatusUpdateReqRows {
    static auto rows() {
        using R = ReservationStatusUpdateReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(), rows::field("reservationId", &R::reservationId),
                            rows::enumeration("reservationUpdateStatus", &R::reservationUpdateStatus,
                                              t::ReservationUpdateStatusEnumTypeHelper));
    }
};

struct ReservationStatusUpdateConfRows {
    static auto rows() {
        using R = ReservationStatusUpdateConf;
        return rows::record(customDataRow<R>());
    }
};

// clang-format off
class ReservationStatusUpdateReqConverter final : public RecordConverter20<ReservationStatusUpdateReq, ReservationStatusUpdateReqConverter, ReservationStatusUpdateReqRows> {};
class ReservationStatusUpdateConfConverter final : public RecordConverter20<ReservationStatusUpdateConf, ReservationStatusUpdateConfConverter, ReservationStatusUpdateConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_RESERVATION_STATUS_UPDATE_H
