#ifndef OCPP_MESSAGES_OCPP20_SECURITY_EVENT_NOTIFICATION_H
#define OCPP_MESSAGES_OCPP20_SECURITY_EVENT_NOTIFICATION_H

#include "messages/ocpp20/message_rows.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct SecurityEventNotificationReq {
    Optional<CustomDataType> customData;
    CiStringType<50> type;
    DateTime timestamp;
    Optional<CiStringType<255>> techInfo;
};

struct SecurityEventNotificationConf {
    Optional<CustomDataType> customData;
};

struct SecurityEventNotificationReqRows {
    static auto rows() {
        using R = SecurityEventNotificationReq;
        return rows::record(customDataRow<R>(), rows::field("type", &R::type),
                            rows::field("timestamp", &R::timestamp), rows::field("techInfo", &R::techInfo));
    }
};

struct SecurityEventNotificationConfRows {
    static auto rows() {
        using R = SecurityEventNotificationConf;
        return rows::record(customDataRow<R>());
    }
};

// clang-format off
class SecurityEventNotificationReqConverter final : public RecordConverter20<SecurityEventNotificationReq, SecurityEventNotificationReqConverter, SecurityEventNotificationReqRows> {};
class SecurityEventNotificationConfConverter final : public RecordConverter20<SecurityEventNotificationConf, SecurityEventNotificationConfConverter, SecurityEventNotificationConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_SECURITY_EVENT_NOTIFICATION_H
