/*
 * Defines the ClearDisplayMessage request, which names one message by id, and its status reply,
 * with their JSON rows and converters.
 */
#ifndef OCPP_MESSAGES_OCPP20_CLEAR_DISPLAY_MESSAGE_H
#define OCPP_MESSAGES_OCPP20_CLEAR_DISPLAY_MESSAGE_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/firmware_display_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct ClearDisplayMessageReq {
    Optional<CustomDataType> customData;
    // The id is a plain int, so 0 in a request built in code may simply mean that it was not
    // assigned.
    int id = 0;
};

struct ClearDisplayMessageConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::ClearMessageStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct ClearDisplayMessageReqRows {
    static auto rows() {
        using R = ClearDisplayMessageReq;
        return rows::record(customDataRow<R>(), rows::field("id", &R::id));
    }
};

struct ClearDisplayMessageConfRows {
    static auto rows() {
        // The enum is called ClearMessageStatusEnumType, without the word Display, so the helper
        // name does not follow the message name as it does in most status replies here.
        return statusRows<ClearDisplayMessageConf>(ocpp::types::ocpp20::ClearMessageStatusEnumTypeHelper);
    }
};

// clang-format off
class ClearDisplayMessageReqConverter final : public RecordConverter20<ClearDisplayMessageReq, ClearDisplayMessageReqConverter, ClearDisplayMessageReqRows> {};
class ClearDisplayMessageConfConverter final : public RecordConverter20<ClearDisplayMessageConf, ClearDisplayMessageConfConverter, ClearDisplayMessageConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_CLEAR_DISPLAY_MESSAGE_H
