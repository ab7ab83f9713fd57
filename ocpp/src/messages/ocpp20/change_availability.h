/*
 * Defines the ChangeAvailability request and its status reply with their JSON rows and converters.
 * The request nests the shared EVSE rows and adds the wanted operational status; the reply uses
 * the common status layout.
 */
#ifndef OCPP_MESSAGES_OCPP20_CHANGE_AVAILABILITY_H
#define OCPP_MESSAGES_OCPP20_CHANGE_AVAILABILITY_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/provisioning_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct ChangeAvailabilityReq {
    Optional<CustomDataType> customData;
    // When this is empty the request names no EVSE, which in OCPP 2.0 addresses the station as a
    // whole, so check it before reading an id.
    Optional<ocpp::types::ocpp20::EVSEType> evse;
    ocpp::types::ocpp20::OperationalStatusEnumType operationalStatus{};
};

struct ChangeAvailabilityConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::ChangeAvailabilityStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct ChangeAvailabilityReqRows {
    static auto rows() {
        using R = ChangeAvailabilityReq;
        namespace t = ocpp::types::ocpp20;
        // EVSETypeRows brings its own limits: id and connectorId are each bounded to 0 through
        // INT32_MAX, so -1 is out of range in this message too.
        return rows::record(customDataRow<R>(), rows::object("evse", &R::evse, t::EVSETypeRows::rows()),
                            rows::enumeration("operationalStatus", &R::operationalStatus,
                                              t::OperationalStatusEnumTypeHelper));
    }
};

struct ChangeAvailabilityConfRows {
    static auto rows() {
        return statusRows<ChangeAvailabilityConf>(
            ocpp::types::ocpp20::ChangeAvailabilityStatusEnumTypeHelper);
    }
};

// clang-format off
class ChangeAvailabilityReqConverter final : public RecordConverter20<ChangeAvailabilityReq, ChangeAvailabilityReqConverter, ChangeAvailabilityReqRows> {};
class ChangeAvailabilityConfConverter final : public RecordConverter20<ChangeAvailabilityConf, ChangeAvailabilityConfConverter, ChangeAvailabilityConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_CHANGE_AVAILABILITY_H
