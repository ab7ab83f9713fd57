#ifndef OCPP_MESSAGES_OCPP20_NOTIFY_DISPLAY_MESSAGES_H
#define OCPP_MESSAGES_OCPP20_NOTIFY_DISPLAY_MESSAGES_H

#include <vector>

#include "messages/ocpp20/display_converters.h"
#include "messages/ocpp20/message_rows.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct NotifyDisplayMessagesReq {
    Optional<CustomDataType> customData;
    std::vector<ocpp::types::ocpp20::MessageInfoType> messageInfo;
    int requestId = 0;
    Optional<bool> tbc;
};

struct NotifyDisplayMessagesConf {
    Optional<CustomDataType> customData;
};

struct NotifyDisplayMessagesReqRows {
    static auto rows() {
        using R = NotifyDisplayMessagesReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(
            customDataRow<R>(),
            rows::optionalList("messageInfo", &R::messageInfo, t::MessageInfoTypeRows::rows()),
            rows::field("requestId", &R::requestId), rows::field("tbc", &R::tbc));
    }
};

struct NotifyDisplayMessagesConfRows {
    static auto rows() {
        using R = NotifyDisplayMessagesConf;
        return rows::record(customDataRow<R>());
    }
};

// clang-format off
class NotifyDisplayMessagesReqConverter final : public RecordConverter20<NotifyDisplayMessagesReq, NotifyDisplayMessagesReqConverter, NotifyDisplayMessagesReqRows> {};
class NotifyDisplayMessagesConfConverter final : public RecordConverter20<NotifyDisplayMessagesConf, NotifyDisplayMessagesConfConverter, NotifyDisplayMessagesConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_NOTIFY_DISPLAY_MESSAGES_H
