#ifndef OCPP_MESSAGES_OCPP20_GET_COMPOSITE_SCHEDULE_H
#define OCPP_MESSAGES_OCPP20_GET_COMPOSITE_SCHEDULE_H

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/smart_charging_converters.h"
#include "ocpp20/provisioning_enums.h"
#include "ocpp20/smart_charging_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct GetCompositeScheduleReq {
    Optional<CustomDataType> customData;
    int duration = 0;
    Optional<ocpp::types::ocpp20::ChargingRateUnitEnumType> chargingRateUnit;
    int evseId = 0;
};

struct GetCompositeScheduleConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::GenericStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
    Optional<ocpp::types::ocpp20::CompositeScheduleType> schedule;
};

struct GetCompositeScheduleReqRows {
    static auto rows() {
        using R = GetCompositeScheduleReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(
            customDataRow<R>(), rows::bounded("duration", &R::duration, 0, INT32_MAX, rows::kOutOfRange),
            rows::enumeration("chargingRateUnit", &R::chargingRateUnit, t::ChargingRateUnitEnumTypeHelper),
            rows::bounded("evseId", &R::evseId, 0, INT32_MAX, rows::kOutOfRange));
    }
};

struct GetCompositeScheduleConfRows {
    static auto rows() {
        using R = GetCompositeScheduleConf;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(),
                            rows::enumeration("status", &R::status, t::GenericStatusEnumTypeHelper),
                            rows::object("statusInfo", &R::statusInfo, t::StatusInfoTypeRows::rows()),
                            rows::object("schedule", &R::schedule, t::CompositeScheduleTypeRows::rows()));
    }
};

// clang-format off
class GetCompositeScheduleReqConverter final : public RecordConverter20<GetCompositeScheduleReq, GetCompositeScheduleReqConverter, GetCompositeScheduleReqRows> {};
class GetCompositeScheduleConfConverter final : public RecordConverter20<GetCompositeScheduleConf, GetCompositeScheduleConfConverter, GetCompositeScheduleConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_GET_COMPOSITE_SCHEDULE_H
