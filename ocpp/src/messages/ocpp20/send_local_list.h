#ifndef OCPP_MESSAGES_OCPP20_SEND_LOCAL_LIST_H
#define OCPP_MESSAGES_OCPP20_SEND_LOCAL_LIST_H

#include <vector>

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/token_converters.h"
#include "ocpp20/transaction_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct SendLocalListReq {
    Optional<CustomDataType> customData;
    std::vector<ocpp::types::ocpp20::AuthorizationData> localAuthorizationList;
    int versionNumber = 0;
    ocpp::types::ocpp20::UpdateEnumType updateType{};
};

struct SendLocalListConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::SendLocalListStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct SendLocalListReqRows {
    static auto rows() {
        using R = SendLocalListReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(),
                            rows::optionalList("localAuthorizationList", &R::localAuthorizationList,
                                               t::AuthorizationDataRows::rows()),
                            rows::field("versionNumber", &R::versionNumber),
                            rows::enumeration("updateType", &R::updateType, t::UpdateEnumTypeHelper));
    }
};

struct SendLocalListConfRows {
    static auto rows() {
        return statusRows<SendLocalListConf>(ocpp::types::ocpp20::SendLocalListStatusEnumTypeHelper);
    }
};

// clang-format off
class SendLocalListReqConverter final : public RecordConverter20<SendLocalListReq, SendLocalListReqConverter, SendLocalListReqRows> {};
class SendLocalListConfConverter final : public RecordConverter20<SendLocalListConf, SendLocalListConfConverter, SendLocalListConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_SEND_LOCAL_LIST_H
