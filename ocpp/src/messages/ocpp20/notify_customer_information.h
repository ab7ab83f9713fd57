#ifndef OCPP_MESSAGES_OCPP20_NOTIFY_CUSTOMER_INFORMATION_H
#define OCPP_MESSAGES_OCPP20_NOTIFY_CUSTOMER_INFORMATION_H

#include "messages/ocpp20/message_rows.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct NotifyCustomerInformationReq {
    Optional<CustomDataType> customData;
    CiStringType<512> data;
    /** Absent, false or true */
    Optional<bool> tbc;
    int seqNo = 0;
    DateTime generatedAt;
    int requestId = 0;
};

struct NotifyCustomerInformationConf {
    Optional<CustomDataType> customData;
};

class NotifyCustomerInformationReqConverter final
    : public MessageConverter<NotifyCustomerInformationReq, NotifyCustomerInformationReqConverter> {
public:
    static auto rows() {
        using R = NotifyCustomerInformationReq;
        return rows::record(customDataRow<R>(), rows::field("data", &R::data), rows::field("tbc", &R::tbc),
                            rows::field("seqNo", &R::seqNo), rows::field("generatedAt", &R::generatedAt),
                            rows::field("requestId", &R::requestId));
    }
};

class NotifyCustomerInformationConfConverter final
    : public MessageConverter<NotifyCustomerInformationConf, NotifyCustomerInformationConfConverter> {
public:
    static auto rows() { return rows::record(customDataRow<NotifyCustomerInformationConf>()); }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_NOTIFY_CUSTOMER_INFORMATION_H
