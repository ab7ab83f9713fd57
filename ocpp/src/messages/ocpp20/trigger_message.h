#ifndef OCPP_MESSAGES_OCPP20_TRIGGER_MESSAGE_H
#define OCPP_MESSAGES_OCPP20_TRIGGER_MESSAGE_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/provisioning_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct TriggerMessageReq {
    Optional<CustomDataType> customData;
    Optional<ocpp::types::ocpp20::EVSEType> evse;
    ocpp::types::ocpp20::MessageTriggerEnumType requestedMessage{};
};

struct TriggerMessageConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::TriggerMessageStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct TriggerMessageReqRows {
    static auto rows() {
        using R = TriggerMessageReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(
            customDataRow<R>(), rows::object("evse", &R::evse, t::EVSETypeRows::rows()),
            rows::enumeration("requestedMessage", &R::requestedMessage, t::MessageTriggerEnumTypeHelper));
    }
};

struct TriggerMessageConfRows {
    static auto rows() {
        return statusRows<TriggerMessageConf>(ocpp::types::ocpp20::TriggerMessageStatusEnumTypeHelper);
    }
};

// clang-format off
class TriggerMessageReqConverter final : public RecordConverter20<TriggerMessageReq, TriggerMessageReqConverter, TriggerMessageReqRows> {};
class TriggerMessageConfConverter final : public RecordConverter20<TriggerMessageConf, TriggerMessageConfConverter, TriggerMessageConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_TRIGGER_MESSAGE_H
