#ifndef OCPP_MESSAGES_OCPP20_NOTIFY_EV_CHARGING_NEEDS_H
#define OCPP_MESSAGES_OCPP20_NOTIFY_EV_CHARGING_NEEDS_H

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/smart_charging_converters.h"
#include "ocpp20/smart_charging_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct NotifyEVChargingNeedsReq {
    Optional<CustomDataType> customData;
    Optional<int> maxScheduleTuples;
    ocpp::types::ocpp20::ChargingNeedsType chargingNeeds;
    int evseId = 0;
};

struct NotifyEVChargingNeedsConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::NotifyEVChargingNeedsStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct NotifyEVChargingNeedsReqRows {
    static auto rows() {
        using R = NotifyEVChargingNeedsReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(
            customDataRow<R>(), rows::field("maxScheduleTuples", &R::maxScheduleTuples),
            rows::object("chargingNeeds", &R::chargingNeeds, t::ChargingNeedsTypeRows::rows()),
            rows::field("evseId", &R::evseId));
    }
};

struct NotifyEVChargingNeedsConfRows {
    static auto rows() {
        return statusRows<NotifyEVChargingNeedsConf>(
            ocpp::types::ocpp20::NotifyEVChargingNeedsStatusEnumTypeHelper);
    }
};

// clang-format off
class NotifyEVChargingNeedsReqConverter final : public RecordConverter20<NotifyEVChargingNeedsReq, NotifyEVChargingNeedsReqConverter, NotifyEVChargingNeedsReqRows> {};
class NotifyEVChargingNeedsConfConverter final : public RecordConverter20<NotifyEVChargingNeedsConf, NotifyEVChargingNeedsConfConverter, NotifyEVChargingNeedsConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_NOTIFY_EV_CHARGING_NEEDS_H
