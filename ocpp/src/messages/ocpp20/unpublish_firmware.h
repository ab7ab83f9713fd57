#ifndef OCPP_MESSAGES_OCPP20_UNPUBLISH_FIRMWARE_H
#define OCPP_MESSAGES_OCPP20_UNPUBLISH_FIRMWARE_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/firmware_display_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct UnpublishFirmwareReq {
    Optional<CustomDataType> customData;
    CiStringType<32> checksum;
};

struct UnpublishFirmwareConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::UnpublishFirmwareStatusEnumType status{};
};

struct UnpublishFirmwareReqRows {
    static auto rows() {
        using R = UnpublishFirmwareReq;
        return rows::record(customDataRow<R>(), rows::field("checksum", &R::checksum));
    }
};

struct UnpublishFirmwareConfRows {
    static auto rows() {
        using R = UnpublishFirmwareConf;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(), rows::enumeration("status", &R::status,
                                                                  t::UnpublishFirmwareStatusEnumTypeHelper));
    }
};

// clang-format off
class UnpublishFirmwareReqConverter final : public RecordConverter20<UnpublishFirmwareReq, UnpublishFirmwareReqConverter, UnpublishFirmwareReqRows> {};
class UnpublishFirmwareConfConverter final : public RecordConverter20<UnpublishFirmwareConf, UnpublishFirmwareConfConverter, UnpublishFirmwareConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_UNPUBLISH_FIRMWARE_H
