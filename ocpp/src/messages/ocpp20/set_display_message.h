#ifndef OCPP_MESSAGES_OCPP20_SET_DISPLAY_MESSAGE_H
#define OCPP_MESSAGES_OCPP20_SET_DISPLAY_MESSAGE_H

#include "messages/ocpp20/display_converters.h"
#include "messages/ocpp20/message_rows.h"
#include "ocpp20/firmware_display_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct SetDisplayMessageReq {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::MessageInfoType message;
};

struct SetDisplayMessageConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::DisplayMessageStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct SetDisplayMessageReqRows {
    static auto rows() {
        using R = SetDisplayMessageReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(),
                            rows::object("message", &R::message, t::MessageInfoTypeRows::rows()));
    }
};

struct SetDisplayMessageConfRows {
    static auto rows() {
        return statusRows<SetDisplayMessageConf>(ocpp::types::ocpp20::DisplayMessageStatusEnumTypeHelper);
    }
};

// clang-format off
class SetDisplayMessageReqConverter final : public RecordConverter20<SetDisplayMessageReq, SetDisplayMessageReqConverter, SetDisplayMessageReqRows> {};
class SetDisplayMessageConfConverter final : public RecordConverter20<SetDisplayMessageConf, SetDisplayMessageConfConverter, SetDisplayMessageConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_SET_DISPLAY_MESSAGE_H
