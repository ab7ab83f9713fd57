#ifndef OCPP_MESSAGES_OCPP20_PUBLISH_FIRMWARE_H
#define OCPP_MESSAGES_OCPP20_PUBLISH_FIRMWARE_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/provisioning_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct PublishFirmwareReq {
    Optional<CustomDataType> customData;
    CiStringType<512> location;
    Optional<int> retries;
    CiStringType<32> checksum;
    int requestId = 0;
    Optional<int> retryInterval;
};

struct PublishFirmwareConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::GenericStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct PublishFirmwareReqRows {
    static auto rows() {
        using R = PublishFirmwareReq;
        return rows::record(customDataRow<R>(), rows::field("location", &R::location),
                            rows::bounded("retries", &R::retries, 0, INT32_MAX, rows::kOutOfRange), rows::field("checksum", &R::checksum),
                            rows::field("requestId", &R::requestId),
                            rows::bounded("retryInterval", &R::retryInterval, 0, INT32_MAX, rows::kOutOfRange));
    }
};

struct PublishFirmwareConfRows {
    static auto rows() {
        return statusRows<PublishFirmwareConf>(ocpp::types::ocpp20::GenericStatusEnumTypeHelper);
    }
};

// clang-format off
class PublishFirmwareReqConverter final : public RecordConverter20<PublishFirmwareReq, PublishFirmwareReqConverter, PublishFirmwareReqRows> {};
class PublishFirmwareConfConverter final : public RecordConverter20<PublishFirmwareConf, PublishFirmwareConfConverter, PublishFirmwareConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_PUBLISH_FIRMWARE_H
