#ifndef OCPP_MESSAGES_OCPP20_GET_LOCAL_LIST_VERSION_H
#define OCPP_MESSAGES_OCPP20_GET_LOCAL_LIST_VERSION_H

#include "messages/ocpp20/message_rows.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct GetLocalListVersionReq {
    Optional<CustomDataType> customData;
};

struct GetLocalListVersionConf {
    Optional<CustomDataType> customData;
    int versionNumber = 0;
};

struct GetLocalListVersionReqRows {
    static auto rows() {
        using R = GetLocalListVersionReq;
        return rows::record(customDataRow<R>());
    }
};

struct GetLocalListVersionConfRows {
    static auto rows() {
        using R = GetLocalListVersionConf;
        return rows::record(customDataRow<R>(), rows::field("versionNumber", &R::versionNumber));
    }
};

// clang-format off
class GetLocalListVersionReqConverter final : public RecordConverter20<GetLocalListVersionReq, GetLocalListVersionReqConverter, GetLocalListVersionReqRows> {};
class GetLocalListVersionConfConverter final : public RecordConverter20<GetLocalListVersionConf, GetLocalListVersionConfConverter, GetLocalListVersionConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_GET_LOCAL_LIST_VERSION_H
