#ifndef OCPP_MESSAGES_OCPP20_PUBLISH_FIRMWARE_STATUS_NOTIFICATION_H
#define OCPP_MESSAGES_OCPP20_PUBLISH_FIRMWARE_STATUS_NOTIFICATION_H

#include <string>
#include <vector>

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/firmware_display_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

/** The locations are kept whole, without a bound */
struct PublishFirmwareStatusNotificationReq {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::PublishFirmwareStatusEnumType status{};
    std::vector<std::string> location;
    Optional<int> requestId;
};

struct PublishFirmwareStatusNotificationConf {
    Optional<CustomDataType> customData;
};

struct PublishFirmwareStatusNotificationReqRows {
    static auto rows() {
        using R = PublishFirmwareStatusNotificationReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(),
                            rows::enumeration("status", &R::status, t::PublishFirmwareStatusEnumTypeHelper),
                            rows::optionalTexts("location", &R::location),
                            rows::field("requestId", &R::requestId));
    }
};

struct PublishFirmwareStatusNotificationConfRows {
    static auto rows() {
        using R = PublishFirmwareStatusNotificationConf;
        return rows::record(customDataRow<R>());
    }
};

// clang-format off
class PublishFirmwareStatusNotificationReqConverter final : public RecordConverter20<PublishFirmwareStatusNotificationReq, PublishFirmwareStatusNotificationReqConverter, PublishFirmwareStatusNotificationReqRows> {};
class PublishFirmwareStatusNotificationConfConverter final : public RecordConverter20<PublishFirmwareStatusNotificationConf, PublishFirmwareStatusNotificationConfConverter, PublishFirmwareStatusNotificationConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_PUBLISH_FIRMWARE_STATUS_NOTIFICATION_H
