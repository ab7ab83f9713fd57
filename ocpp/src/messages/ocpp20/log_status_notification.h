#ifndef OCPP_MESSAGES_OCPP20_LOG_STATUS_NOTIFICATION_H
#define OCPP_MESSAGES_OCPP20_LOG_STATUS_NOTIFICATION_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/firmware_display_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct LogStatusNotificationReq {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::UploadLogStatusEnumType status{};
    Optional<int> requestId;
};

struct LogStatusNotificationConf {
    Optional<CustomDataType> customData;
};

class LogStatusNotificationReqConverter final
    : public MessageConverter<LogStatusNotificationReq, LogStatusNotificationReqConverter> {
public:
    static auto rows() {
        using R = LogStatusNotificationReq;
        return rows::record(
            customDataRow<R>(),
            rows::enumeration("status", &R::status, ocpp::types::ocpp20::UploadLogStatusEnumTypeHelper),
            rows::field("requestId", &R::requestId));
    }
};

class LogStatusNotificationConfConverter final
    : public MessageConverter<LogStatusNotificationConf, LogStatusNotificationConfConverter> {
public:
    static auto rows() { return rows::record(customDataRow<LogStatusNotificationConf>()); }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_LOG_STATUS_NOTIFICATION_H
