#ifndef OCPP_MESSAGES_OCPP20_REPORT_CHARGING_PROFILES_H
#define OCPP_MESSAGES_OCPP20_REPORT_CHARGING_PROFILES_H

#include <vector>

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/smart_charging_converters.h"
#include "ocpp20/smart_charging_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct ReportChargingProfilesReq {
    Optional<CustomDataType> customData;
    int requestId = 0;
    ocpp::types::ocpp20::ChargingLimitSourceEnumType chargingLimitSource{};
    std::vector<ocpp::types::ocpp20::ChargingProfileType> chargingProfile;
    Optional<bool> tbc;
    int evseId = 0;
};

struct ReportChargingProfilesConf {
    Optional<CustomDataType> customData;
};

struct ReportChargingProfilesReqRows {
    static auto rows() {
        using R = ReportChargingProfilesReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(
            customDataRow<R>(), rows::field("requestId", &R::requestId),
            rows::enumeration("chargingLimitSource", &R::chargingLimitSource,
                              t::ChargingLimitSourceEnumTypeHelper),
            rows::list("chargingProfile", &R::chargingProfile, t::ChargingProfileTypeRows::rows()),
            rows::field("tbc", &R::tbc), rows::field("evseId", &R::evseId));
    }
};

struct ReportChargingProfilesConfRows {
    static auto rows() {
        using R = ReportChargingProfilesConf;
        return rows::record(customDataRow<R>());
    }
};

// clang-format off
class ReportChargingProfilesReqConverter final : public RecordConverter20<ReportChargingProfilesReq, ReportChargingProfilesReqConverter, ReportChargingProfilesReqRows> {};
class ReportChargingProfilesConfConverter final : public RecordConverter20<ReportChargingProfilesConf, ReportChargingProfilesConfConverter, ReportChargingProfilesConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_REPORT_CHARGING_PROFILES_H
