/*
 * Defines the ClearChargingProfile request and its status reply. The request can select profiles
 * by id, by nested criteria or both, and its rows reuse those of the criteria type; the reply
 * takes its rows from statusRows.
 */
#ifndef OCPP_MESSAGES_OCPP20_CLEAR_CHARGING_PROFILE_H
#define OCPP_MESSAGES_OCPP20_CLEAR_CHARGING_PROFILE_H

#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/smart_charging_converters.h"
#include "ocpp20/smart_charging_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct ClearChargingProfileReq {
    Optional<CustomDataType> customData;
    // Being Optional, an id of 0 remains distinct from no id at all.
    Optional<int> chargingProfileId;
    Optional<ocpp::types::ocpp20::ClearChargingProfileType> chargingProfileCriteria;
};

struct ClearChargingProfileConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::ClearChargingProfileStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct ClearChargingProfileReqRows {
    static auto rows() {
        using R = ClearChargingProfileReq;
        namespace t = ocpp::types::ocpp20;
        // The two selectors are independent rows, and nothing in this table ties one to the other.
        // A request with both, one or neither has the same shape here, so the code that handles it
        // has to decide what each combination means.
        return rows::record(customDataRow<R>(), rows::field("chargingProfileId", &R::chargingProfileId),
                            rows::object("chargingProfileCriteria", &R::chargingProfileCriteria,
                                         t::ClearChargingProfileTypeRows::rows()));
    }
};

struct ClearChargingProfileConfRows {
    static auto rows() {
        return statusRows<ClearChargingProfileConf>(
            ocpp::types::ocpp20::ClearChargingProfileStatusEnumTypeHelper);
    }
};

// clang-format off
class ClearChargingProfileReqConverter final : public RecordConverter20<ClearChargingProfileReq, ClearChargingProfileReqConverter, ClearChargingProfileReqRows> {};
class ClearChargingProfileConfConverter final : public RecordConverter20<ClearChargingProfileConf, ClearChargingProfileConfConverter, ClearChargingProfileConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_CLEAR_CHARGING_PROFILE_H
