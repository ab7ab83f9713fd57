/*
 * Defines the CancelReservation request, which carries one reservation number, and its status
 * reply, with their JSON rows and converters. The request lists its rows by hand, while the reply
 * takes the common status layout from statusRows.
 */
#ifndef OCPP_MESSAGES_OCPP20_CANCEL_RESERVATION_H
#define OCPP_MESSAGES_OCPP20_CANCEL_RESERVATION_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/transaction_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct CancelReservationReq {
    Optional<CustomDataType> customData;
    // Zero is just a defined starting value, not a sign of a missing number, since the member is
    // not Optional.
    int reservationId = 0;
};

struct CancelReservationConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::CancelReservationStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct CancelReservationReqRows {
    static auto rows() {
        using R = CancelReservationReq;
        return rows::record(customDataRow<R>(), rows::field("reservationId", &R::reservationId));
    }
};

struct CancelReservationConfRows {
    static auto rows() {
        // The reply type and its enum helper are the sole inputs, so a reply with further members
        // would need its rows written out.
        return statusRows<CancelReservationConf>(ocpp::types::ocpp20::CancelReservationStatusEnumTypeHelper);
    }
};

// clang-format off
class CancelReservationReqConverter final : public RecordConverter20<CancelReservationReq, CancelReservationReqConverter, CancelReservationReqRows> {};
class CancelReservationConfConverter final : public RecordConverter20<CancelReservationConf, CancelReservationConfConverter, CancelReservationConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_CANCEL_RESERVATION_H
