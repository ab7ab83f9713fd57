/*
 * Pairs four plain message structs with converters whose rows() tables state how each struct maps
 * to JSON. A row ties a key to a member pointer, and RecordConverter, given the converter as its
 * own template argument, works from that table. A new member therefore needs a row as well as a
 * field; without the row it would not take part in the conversion.
 */
#ifndef OCPP_MESSAGES_OCPP16_RESERVATIONMESSAGES_H
#define OCPP_MESSAGES_OCPP16_RESERVATIONMESSAGES_H

#include <cstdint>

#include "ci_string_type.h"
#include "date_time.h"
#include "messages/record_converter.h"
#include "ocpp16/feature_profile_enums.h"
#include "optional.h"

// Reservation of a connector and its cancellation. Each member is named as its JSON key.

namespace ocpp {
namespace messages {
namespace ocpp16 {

struct CancelReservationReq {
    std::int32_t reservationId{0};
};
struct CancelReservationConf {
    // Value-initialised, so a status that is never set holds the value 0 rather than an
    // indeterminate one.
    ocpp::types::ocpp16::CancelReservationStatus status{};
};

struct ReserveNowReq {
    std::uint32_t connectorId{0};
    ocpp::types::DateTime expiryDate;
    ocpp::types::CiStringType<20> idTag;
    // Optional separates a request without a parent tag from one whose parent tag is empty.
    ocpp::types::Optional<ocpp::types::CiStringType<20>> parentIdTag;
    // Signed, unlike connectorId, and of the same type as in CancelReservationReq, which refers to
    // a reservation by this id.
    std::int32_t reservationId{0};
};
struct ReserveNowConf {
    ocpp::types::ocpp16::ReservationStatus status{};
};

class CancelReservationReqConverter
    : public RecordConverter<CancelReservationReq, CancelReservationReqConverter> {
public:
    static auto rows() {
        return rows::record(rows::field("reservationId", &CancelReservationReq::reservationId));
    }
};
class CancelReservationConfConverter
    : public RecordConverter<CancelReservationConf, CancelReservationConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &CancelReservationConf::status,
                                              ocpp::types::ocpp16::CancelReservationStatusHelper));
    }
};

/** @brief The tags and the reservation id are read also after a refused connector or expiry date */
class ReserveNowReqConverter : public RecordConverter<ReserveNowReq, ReserveNowReqConverter> {
public:
    static auto rows() {
        using R = ReserveNowReq;
        // rows::field serves the plain members and the Optional parentIdTag alike; the member's
        // type, not the row, marks it as optional.
        return rows::record(rows::field("connectorId", &R::connectorId),
                            rows::field("expiryDate", &R::expiryDate), rows::field("idTag", &R::idTag),
                            rows::field("parentIdTag", &R::parentIdTag),
                            rows::field("reservationId", &R::reservationId));
    }
};
class ReserveNowConfConverter : public RecordConverter<ReserveNowConf, ReserveNowConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &ReserveNowConf::status,
                                              ocpp::types::ocpp16::ReservationStatusHelper));
    }
};

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_RESERVATIONMESSAGES_H
