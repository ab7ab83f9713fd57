#ifndef OCPP_MESSAGES_OCPP20_GET_CHARGING_PROFILES_H
#define OCPP_MESSAGES_OCPP20_GET_CHARGING_PROFILES_H

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/smart_charging_converters.h"
#include "ocpp20/smart_charging_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct GetChargingProfilesReq {
    Optional<CustomDataType> customData;
    int requestId = 0;
    Optional<int> evseId;
    ocpp::types::ocpp20::ChargingProfileCriterionType chargingProfile;
};

struct GetChargingProfilesConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::GetChargingProfileStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct GetChargingProfilesReqRows {
    static auto rows() {
        using R = GetChargingProfilesReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(), rows::field("requestId", &R::requestId),
                            rows::bounded("evseId", &R::evseId, 0, INT32_MAX, rows::kOutOfRange),
                            rows::object("chargingProfile", &R::chargingProfile,
                                         t::ChargingProfileCriterionTypeRows::rows()));
    }
};

struct GetChargingProfilesConfRows {
    static auto rows() {
        return statusRows<GetChargingProfilesConf>(
            ocpp::types::ocpp20::GetChargingProfileStatusEnumTypeHelper);
    }
};

// clang-format off
class GetChargingProfilesReqConverter final : public RecordConverter20<GetChargingProfilesReq, GetChargingProfilesReqConverter, GetChargingProfilesReqRows> {};
class GetChargingProfilesConfConverter final : public RecordConverter20<GetChargingProfilesConf, GetChargingProfilesConfConverter, GetChargingProfilesConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_GET_CHARGING_PROFILES_H
