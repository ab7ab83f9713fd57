#pragma once

// Helpers shared by the charge-point manager's sources.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "kesl/config_safe_load.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/led/led_effect_port.h"
#include "zyl/string.h"
#include "zyl/time.h"

namespace kesl::cp::detail {

inline std::string toStd(zyl::String const& text) { return std::string(text.c_str(), text.length()); }

inline zyl::String fromStd(std::string const& text) { return zyl::String(text.data(), text.size()); }

inline long nowUtcMs() { return zyl::time::getUTCTimestamp().value(); }

// A JSON integer that is not negative.
inline bool unsignedInteger(nlohmann::json const& value, uint64_t& out) {
    return config::readNumber(value, out, config::Fraction::Refuse);
}

inline void persistentEffect(RegisteredCP const& record, PersistentEffectE effect) {
    led::setPersistentEffectIfZoned(record.config.led_zone_index.value(), effect);
}

// Clears the authorisation members; `auth_pending` only where the caller does.
inline void clearAuthorization(RegisteredCP& record) {
    record.status.authorized.set(false);
    record.status.authorized_by.set(common::AuthorizedByE::not_charging);
    record.status.token.set(zyl::String());
    record.authorizedBy = common::AuthorizedByE::not_charging;
    record.cardUid = zyl::String();
}

inline void giveAuthorization(RegisteredCP& record, zyl::String const& token, common::AuthorizedByE source,
                              zyl::String const& cardUid) {
    record.status.authorized.set(true);
    record.status.authorized_by.set(source);
    record.status.token.set(token);
    record.authorizedBy = source;
    record.cardUid = cardUid;
    ++record.authorizations;
}

inline bool vehiclePresent(RegisteredCP const& record) {
    return record.status.vehicle_state.value() != common::VehicleStateE::not_connected;
}

// Target of a card read without a charge point named.
inline bool isCandidate(RegisteredCP const& record) {
    return !record.status.authorized.value() && !record.sessionActive && vehiclePresent(record) &&
           record.status.charging_state.value() != "charging_done";
}

// Target of the timer and of automatic authorisation.
inline bool isIdle(RegisteredCP const& record) {
    return isCandidate(record) && !record.status.auth_pending.value();
}

}  // namespace kesl::cp::detail
