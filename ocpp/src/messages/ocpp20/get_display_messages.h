#ifndef OCPP_MESSAGES_OCPP20_GET_DISPLAY_MESSAGES_H
#define OCPP_MESSAGES_OCPP20_GET_DISPLAY_MESSAGES_H

#include <vector>

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/firmware_display_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct GetDisplayMessagesReq {
    Optional<CustomDataType> customData;
    std::vector<int> id;
    int requestId = 0;
    Optional<ocpp::types::ocpp20::MessagePriorityEnumType> priority;
    Optional<ocpp::types::ocpp20::MessageStateEnumType> state;
};

struct GetDisplayMessagesConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::GetDisplayMessagesStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct GetDisplayMessagesReqRows {
    static auto rows() {
        using R = GetDisplayMessagesReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(), rows::optionalValues("id", &R::id),
                            rows::field("requestId", &R::requestId),
                            rows::enumeration("priority", &R::priority, t::MessagePriorityEnumTypeHelper),
                            rows::enumeration("state", &R::state, t::MessageStateEnumTypeHelper));
    }
};

struct GetDisplayMessagesConfRows {
    static auto rows() {
        return statusRows<GetDisplayMessagesConf>(
            ocpp::types::ocpp20::GetDisplayMessagesStatusEnumTypeHelper);
    }
};

// clang-format off
class GetDisplayMessagesReqConverter final : public RecordConverter20<GetDisplayMessagesReq, GetDisplayMessagesReqConverter, GetDisplayMessagesReqRows> {};
class GetDisplayMessagesConfConverter final : public RecordConverter20<GetDisplayMessagesConf, GetDisplayMessagesConfConverter, GetDisplayMessagesConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_GET_DISPLAY_MESSAGES_H
