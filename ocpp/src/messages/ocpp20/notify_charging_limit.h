#ifndef OCPP_MESSAGES_OCPP20_NOTIFY_CHARGING_LIMIT_H
#define OCPP_MESSAGES_OCPP20_NOTIFY_CHARGING_LIMIT_H

#include <vector>

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/smart_charging_converters.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct NotifyChargingLimitReq {
    Optional<CustomDataType> customData;
    std::vector<ocpp::types::ocpp20::ChargingScheduleType> chargingSchedule;
    Optional<int> evseId;
    ocpp::types::ocpp20::ChargingLimitType chargingLimit;
};

struct NotifyChargingLimitConf {
    Optional<CustomDataType> customData;
};

struct NotifyChargingLimitReqRows {
    static auto rows() {
        using R = NotifyChargingLimitReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(
            customDataRow<R>(),
            rows::optionalList("chargingSchedule", &R::chargingSchedule, t::ChargingScheduleTypeRows::rows()),
            rows::field("evseId", &R::evseId),
            rows::object("chargingLimit", &R::chargingLimit, t::ChargingLimitTypeRows::rows()));
    }
};

struct NotifyChargingLimitConfRows {
    static auto rows() {
        using R = NotifyChargingLimitConf;
        return rows::record(customDataRow<R>());
    }
};

// clang-format off
class NotifyChargingLimitReqConverter final : public RecordConverter20<NotifyChargingLimitReq, NotifyChargingLimitReqConverter, NotifyChargingLimitReqRows> {};
class NotifyChargingLimitConfConverter final : public RecordConverter20<NotifyChargingLimitConf, NotifyChargingLimitConfConverter, NotifyChargingLimitConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_NOTIFY_CHARGING_LIMIT_H
