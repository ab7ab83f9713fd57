#ifndef OCPP_MESSAGES_OCPP16_TRIGGERMESSAGES_H
#define OCPP_MESSAGES_OCPP16_TRIGGERMESSAGES_H

#include <cstdint>

#include "messages/record_converter.h"
#include "ocpp16/feature_profile_enums.h"
#include "optional.h"

// Message triggered by the central system. Each member is named as its JSON key.

namespace ocpp {
namespace messages {
namespace ocpp16 {

struct TriggerMessageReq {
    ocpp::types::ocpp16::MessageTrigger requestedMessage{};
    ocpp::types::Optional<std::uint32_t> connectorId;
};
struct TriggerMessageConf {
    ocpp::types::ocpp16::TriggerMessageStatus status{};
};

/** @brief connectorId is read and written first; requestedMessage is read also after its refusal */
class TriggerMessageReqConverter : public RecordConverter<TriggerMessageReq, TriggerMessageReqConverter> {
public:
    static auto rows() {
        using R = TriggerMessageReq;
        return rows::record(rows::field("connectorId", &R::connectorId),
                            rows::enumeration("requestedMessage", &R::requestedMessage,
                                              ocpp::types::ocpp16::MessageTriggerHelper));
    }
};
class TriggerMessageConfConverter : public RecordConverter<TriggerMessageConf, TriggerMessageConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &TriggerMessageConf::status,
                                              ocpp::types::ocpp16::TriggerMessageStatusHelper));
    }
};

}  // namespace ocpp16
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_TRIGGERMESSAGES_H
