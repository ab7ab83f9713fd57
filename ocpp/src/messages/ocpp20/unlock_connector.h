#ifndef OCPP_MESSAGES_OCPP20_UNLOCK_CONNECTOR_H
#define OCPP_MESSAGES_OCPP20_UNLOCK_CONNECTOR_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/provisioning_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct UnlockConnectorReq {
    Optional<CustomDataType> customData;
    int evseId = 0;
    int connectorId = 0;
};

struct UnlockConnectorConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::UnlockStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct UnlockConnectorReqRows {
    static auto rows() {
        using R = UnlockConnectorReq;
        return rows::record(customDataRow<R>(), rows::bounded("evseId", &R::evseId, 0, INT32_MAX, rows::kOutOfRange),
                            rows::bounded("connectorId", &R::connectorId, 0, INT32_MAX, rows::kOutOfRange));
    }
};

struct UnlockConnectorConfRows {
    static auto rows() {
        return statusRows<UnlockConnectorConf>(ocpp::types::ocpp20::UnlockStatusEnumTypeHelper);
    }
};

// clang-format off
class UnlockConnectorReqConverter final : public RecordConverter20<UnlockConnectorReq, UnlockConnectorReqConverter, UnlockConnectorReqRows> {};
class UnlockConnectorConfConverter final : public RecordConverter20<UnlockConnectorConf, UnlockConnectorConfConverter, UnlockConnectorConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_UNLOCK_CONNECTOR_H
