#ifndef OCPP_MESSAGES_OCPP20_DISPLAY_CONVERTERS_H
#define OCPP_MESSAGES_OCPP20_DISPLAY_CONVERTERS_H

#include "messages/ocpp20/device_model_converters.h"
#include "ocpp20/token_types.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

struct MessageContentTypeRows {
    static auto rows() {
        using R = MessageContentType;
        return rows::record(customDataRow<R>(),
                            rows::enumeration("format", &R::format, MessageFormatEnumTypeHelper),
                            rows::field("language", &R::language), rows::field("content", &R::content));
    }
};

struct MessageInfoTypeRows {
    static auto rows() {
        using R = MessageInfoType;
        return rows::record(
            customDataRow<R>(), rows::object("display", &R::display, ComponentTypeRows::rows()),
            rows::field("id", &R::id),
            rows::enumeration("priority", &R::priority, MessagePriorityEnumTypeHelper),
            rows::enumeration("state", &R::state, MessageStateEnumTypeHelper),
            rows::field("startDateTime", &R::startDateTime), rows::field("endDateTime", &R::endDateTime),
            rows::field("transactionId", &R::transactionId),
            rows::object("message", &R::message, MessageContentTypeRows::rows()));
    }
};

// clang-format off
class MessageContentTypeConverter final : public RecordConverter20<MessageContentType, MessageContentTypeConverter, MessageContentTypeRows> {};
class MessageInfoTypeConverter final : public RecordConverter20<MessageInfoType, MessageInfoTypeConverter, MessageInfoTypeRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_DISPLAY_CONVERTERS_H
