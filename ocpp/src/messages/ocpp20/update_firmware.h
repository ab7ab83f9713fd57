#ifndef OCPP_MESSAGES_OCPP20_UPDATE_FIRMWARE_H
#define OCPP_MESSAGES_OCPP20_UPDATE_FIRMWARE_H

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/station_converters.h"
#include "ocpp20/firmware_display_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct UpdateFirmwareReq {
    Optional<CustomDataType> customData;
    Optional<int> retries;
    Optional<int> retryInterval;
    int requestId = 0;
    ocpp::types::ocpp20::FirmwareType firmware;
};

struct UpdateFirmwareConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::UpdateFirmwareStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct UpdateFirmwareReqRows {
    static auto rows() {
        using R = UpdateFirmwareReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(), rows::bounded("retries", &R::retries, 0, INT32_MAX, rows::kOutOfRange),
                            rows::bounded("retryInterval", &R::retryInterval, 0, INT32_MAX, rows::kOutOfRange),
                            rows::field("requestId", &R::requestId),
                            rows::object("firmware", &R::firmware, t::FirmwareTypeRows::rows()));
    }
};

struct UpdateFirmwareConfRows {
    static auto rows() {
        return statusRows<UpdateFirmwareConf>(ocpp::types::ocpp20::UpdateFirmwareStatusEnumTypeHelper);
    }
};

// clang-format off
class UpdateFirmwareReqConverter final : public RecordConverter20<UpdateFirmwareReq, UpdateFirmwareReqConverter, UpdateFirmwareReqRows> {};
class UpdateFirmwareConfConverter final : public RecordConverter20<UpdateFirmwareConf, UpdateFirmwareConfConverter, UpdateFirmwareConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_UPDATE_FIRMWARE_H
