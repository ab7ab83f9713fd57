#ifndef OCPP_MESSAGES_OCPP20_NOTIFY_EVENT_H
#define OCPP_MESSAGES_OCPP20_NOTIFY_EVENT_H

#include <vector>

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/monitoring_converters.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

/** @brief After a refused generatedAt the events are not read */
struct NotifyEventReq {
    Optional<CustomDataType> customData;
    DateTime generatedAt;
    /** Absent, false or true */
    Optional<bool> tbc;
    int seqNo = 0;
    std::vector<ocpp::types::ocpp20::EventDataType> eventData;
};

struct NotifyEventConf {
    Optional<CustomDataType> customData;
};

class NotifyEventReqConverter final : public MessageConverter<NotifyEventReq, NotifyEventReqConverter> {
public:
    static auto rows() {
        using R = NotifyEventReq;
        return rows::record(
            customDataRow<R>(), rows::field("generatedAt", &R::generatedAt), rows::field("tbc", &R::tbc),
            rows::field("seqNo", &R::seqNo),
            rows::list("eventData", &R::eventData, ocpp::types::ocpp20::EventDataTypeRows::rows()));
    }
};

class NotifyEventConfConverter final : public MessageConverter<NotifyEventConf, NotifyEventConfConverter> {
public:
    static auto rows() { return rows::record(customDataRow<NotifyEventConf>()); }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_NOTIFY_EVENT_H
