#ifndef OCPP_MESSAGES_OCPP20_FIRMWARE_STATUS_NOTIFICATION_H
#define OCPP_MESSAGES_OCPP20_FIRMWARE_STATUS_NOTIFICATION_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/firmware_display_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct FirmwareStatusNotificationReq {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::FirmwareStatusEnumType status{};
    Optional<int> requestId;
};

struct FirmwareStatusNotificationConf {
    Optional<CustomDataType> customData;
};

struct FirmwareStatusNotificationReqRows {
    static auto rows() {
        using R = FirmwareStatusNotificationReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(),
                            rows::enumeration("status", &R::status, t::FirmwareStatusEnumTypeHelper),
                            rows::field("requestId", &R::requestId));
    }
};

struct FirmwareStatusNotificationConfRows {
    static auto rows() {
        using R = FirmwareStatusNotificationConf;
        return rows::record(customDataRow<R>());
    }
};

// clang-format off
class FirmwareStatusNotificationReqConverter final : public RecordConverter20<FirmwareStatusNotificationReq, FirmwareStatusNotificationReqConverter, FirmwareStatusNotificationReqRows> {};
class FirmwareStatusNotificationConfConverter final : public RecordConverter20<FirmwareStatusNotificationConf, FirmwareStatusNotificationConfConverter, FirmwareStatusNotificationConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_FIRMWARE_STATUS_NOTIFICATION_H
