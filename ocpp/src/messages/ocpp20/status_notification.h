#ifndef OCPP_MESSAGES_OCPP20_STATUS_NOTIFICATION_H
#define OCPP_MESSAGES_OCPP20_STATUS_NOTIFICATION_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/provisioning_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct StatusNotificationReq {
    Optional<CustomDataType> customData;
    DateTime timestamp;
    ocpp::types::ocpp20::ConnectorStatusEnumType connectorStatus{};
    int evseId = 0;
    int connectorId = 0;
};

struct StatusNotificationConf {
    Optional<CustomDataType> customData;
};

struct StatusNotificationReqRows {
    static auto rows() {
        using R = StatusNotificationReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(
            customDataRow<R>(), rows::field("timestamp", &R::timestamp),
            rows::enumeration("connectorStatus", &R::connectorStatus, t::ConnectorStatusEnumTypeHelper),
            rows::field("evseId", &R::evseId), rows::field("connectorId", &R::connectorId));
    }
};

struct StatusNotificationConfRows {
    static auto rows() {
        using R = StatusNotificationConf;
        return rows::record(customDataRow<R>());
    }
};

// clang-format off
class StatusNotificationReqConverter final : public RecordConverter20<StatusNotificationReq, StatusNotificationReqConverter, StatusNotificationReqRows> {};
class StatusNotificationConfConverter final : public RecordConverter20<StatusNotificationConf, StatusNotificationConfConverter, StatusNotificationConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_STATUS_NOTIFICATION_H
