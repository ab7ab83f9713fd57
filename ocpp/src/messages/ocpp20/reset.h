#ifndef OCPP_MESSAGES_OCPP20_RESET_H
#define OCPP_MESSAGES_OCPP20_RESET_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/provisioning_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct ResetReq {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::ResetEnumType type{};
    Optional<int> evseId;
};

struct ResetConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::ResetStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

class ResetReqConverter final : public MessageConverter<ResetReq, ResetReqConverter> {
public:
    static auto rows() {
        using R = ResetReq;
        return rows::record(customDataRow<R>(),
                            rows::enumeration("type", &R::type, ocpp::types::ocpp20::ResetEnumTypeHelper),
                            rows::bounded("evseId", &R::evseId, 0, INT32_MAX, rows::kOutOfRange));
    }
};

class ResetConfConverter final : public MessageConverter<ResetConf, ResetConfConverter> {
public:
    static auto rows() { return statusRows<ResetConf>(ocpp::types::ocpp20::ResetStatusEnumTypeHelper); }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_RESET_H
