#ifndef OCPP_MESSAGES_OCPP20_SET_CHARGING_PROFILE_H
#define OCPP_MESSAGES_OCPP20_SET_CHARGING_PROFILE_H

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/smart_charging_converters.h"
#include "ocpp20/smart_charging_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct SetChargingProfileReq {
    Optional<CustomDataType> customData;
    int evseId = 0;
    ocpp::types::ocpp20::ChargingProfileType chargingProfile;
};

struct SetChargingProfileConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::ChargingProfileStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct SetChargingProfileReqRows {
    static auto rows() {
        using R = SetChargingProfileReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(
            customDataRow<R>(), rows::bounded("evseId", &R::evseId, 0, INT32_MAX, rows::kOutOfRange),
            rows::object("chargingProfile", &R::chargingProfile, t::ChargingProfileTypeRows::rows()));
    }
};

struct SetChargingProfileConfRows {
    static auto rows() {
        return statusRows<SetChargingProfileConf>(ocpp::types::ocpp20::ChargingProfileStatusEnumTypeHelper);
    }
};

// clang-format off
class SetChargingProfileReqConverter final : public RecordConverter20<SetChargingProfileReq, SetChargingProfileReqConverter, SetChargingProfileReqRows> {};
class SetChargingProfileConfConverter final : public RecordConverter20<SetChargingProfileConf, SetChargingProfileConfConverter, SetChargingProfileConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_SET_CHARGING_PROFILE_H
