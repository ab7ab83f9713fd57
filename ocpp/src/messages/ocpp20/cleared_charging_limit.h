/*
 * Defines the ClearedChargingLimit request, which names the source of a limit and optionally an
 * EVSE, and its reply, which has room for custom data alone. Both have separate Rows structs that
 * RecordConverter20 receives.
 */
#ifndef OCPP_MESSAGES_OCPP20_CLEARED_CHARGING_LIMIT_H
#define OCPP_MESSAGES_OCPP20_CLEARED_CHARGING_LIMIT_H

#include "messages/ocpp20/message_rows.h"
#include "ocpp20/smart_charging_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct ClearedChargingLimitReq {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::ChargingLimitSourceEnumType chargingLimitSource{};
    // Optional separates an explicit 0 from a request that names no EVSE.
    Optional<int> evseId;
};

struct ClearedChargingLimitConf {
    Optional<CustomDataType> customData;
};

struct ClearedChargingLimitReqRows {
    static auto rows() {
        using R = ClearedChargingLimitReq;
        namespace t = ocpp::types::ocpp20;
        // The source is a plain enum member, so unlike evseId it cannot express absence in the
        // struct.
        return rows::record(customDataRow<R>(),
                            rows::enumeration("chargingLimitSource", &R::chargingLimitSource,
                                              t::ChargingLimitSourceEnumTypeHelper),
                            rows::field("evseId", &R::evseId));
    }
};

struct ClearedChargingLimitConfRows {
    static auto rows() {
        using R = ClearedChargingLimitConf;
        // There is no status to report, so the rows are written out here instead of coming from
        // statusRows.
        return rows::record(customDataRow<R>());
    }
};

// clang-format off
class ClearedChargingLimitReqConverter final : public RecordConverter20<ClearedChargingLimitReq, ClearedChargingLimitReqConverter, ClearedChargingLimitReqRows> {};
class ClearedChargingLimitConfConverter final : public RecordConverter20<ClearedChargingLimitConf, ClearedChargingLimitConfConverter, ClearedChargingLimitConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_CLEARED_CHARGING_LIMIT_H
