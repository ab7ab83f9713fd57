#ifndef OCPP_MESSAGES_OCPP20_NOTIFY_EV_CHARGING_SCHEDULE_H
#define OCPP_MESSAGES_OCPP20_NOTIFY_EV_CHARGING_SCHEDULE_H

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/smart_charging_converters.h"
#include "ocpp20/provisioning_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct NotifyEVChargingScheduleReq {
    Optional<CustomDataType> customData;
    DateTime timeBase;
    ocpp::types::ocpp20::ChargingScheduleType chargingSchedule;
    int evseId = 0;
};

struct NotifyEVChargingScheduleConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::GenericStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct NotifyEVChargingScheduleReqRows {
    static auto rows() {
        using R = NotifyEVChargingScheduleReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(
            customDataRow<R>(), rows::field("timeBase", &R::timeBase),
            rows::object("chargingSchedule", &R::chargingSchedule, t::ChargingScheduleTypeRows::rows()),
            rows::field("evseId", &R::evseId));
    }
};

struct NotifyEVChargingScheduleConfRows {
    static auto rows() {
        return statusRows<NotifyEVChargingScheduleConf>(ocpp::types::ocpp20::GenericStatusEnumTypeHelper);
    }
};

// clang-format off
class NotifyEVChargingScheduleReqConverter final : public RecordConverter20<NotifyEVChargingScheduleReq, NotifyEVChargingScheduleReqConverter, NotifyEVChargingScheduleReqRows> {};
class NotifyEVChargingScheduleConfConverter final : public RecordConverter20<NotifyEVChargingScheduleConf, NotifyEVChargingScheduleConfConverter, NotifyEVChargingScheduleConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_NOTIFY_EV_CHARGING_SCHEDULE_H
