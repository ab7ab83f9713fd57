#include "kesl/rfid/rfid_card.h"

#include <nlohmann/json.hpp>

#include "kesl/config_safe_load.h"
#include "zyl/time.h"

namespace kesl::rfid {

namespace {

int64_t nowMs() { return zyl::time::getUTCTimestamp().value(); }

template <typename T>
void takeUnsigned32(nlohmann::json const& data, char const* key, zyl::Parameter<T>& field) {
    auto const it = data.find(key);
    uint32_t value = 0;
    if (it != data.end() && kesl::config::readNumber(*it, value, kesl::config::Fraction::Refuse)) {
        field.set(static_cast<T>(value));
    }
}

void takeInteger(nlohmann::json const& data, char const* key, zyl::Parameter<int64_t>& field) {
    auto const it = data.find(key);
    int64_t value = 0;
    if (it != data.end() && kesl::config::readNumber(*it, value, kesl::config::Fraction::Refuse)) {
        field.set(value);
    }
}

void takeInstantOrNow(nlohmann::json const& data, char const* key, zyl::Parameter<int64_t>& field) {
    auto const it = data.find(key);
    int64_t value = 0;
    field.set(it != data.end() && kesl::config::readNumber(*it, value, kesl::config::Fraction::Refuse)
                  ? value
                  : nowMs());
}

void takeText(nlohmann::json const& data, char const* key, zyl::Parameter<zyl::String>& field) {
    auto const it = data.find(key);
    if (it != data.end() && it->is_string()) {
        field.set(zyl::String(it->get_ref<std::string const&>().c_str()));
    }
}

void takeBool(nlohmann::json const& data, char const* key, zyl::Parameter<bool>& field) {
    auto const it = data.find(key);
    if (it != data.end() && it->is_boolean()) {
        field.set(it->get<bool>());
    }
}

}  // namespace

nlohmann::json RFIDCardData::serialize() const {
    nlohmann::json out = nlohmann::json::object();
    out["uid"] = uid.value().c_str();
    out["last_session_energy"] = static_cast<uint32_t>(last_session_energy.value());
    out["overall_energy"] = static_cast<uint32_t>(overall_energy.value());
    out["this_month_energy"] = static_cast<uint32_t>(this_month_energy.value());
    out["prev_month_energy"] = static_cast<uint32_t>(prev_month_energy.value());
    out["added_at"] = added_at.value();
    out["last_use_at"] = last_use_at.value();
    out["expire_at"] = expire_at.value();
    out["name"] = name.value().c_str();
    out["internal_id"] = internal_id.value().value();
    out["remove"] = remove.value() ? 1 : 0;
    out["active"] = active.value() ? 1 : 0;
    // Written so that a card's expiry survives a save and reload.
    out["expires"] = expires.value();
    out["revoked_at_utc"] = revoked_at_utc.value();
    out["revoke_reason"] = revoke_reason.value().c_str();
    out["revokes"] = revokes.value();
    out["revoke_at_utc"] = revoke_at_utc.value();
    out["credit_enabled"] = credit_enabled.value();
    out["credit"] = credit.value();
    out["sync_version"] = sync_version.value();
    out["card_technology"] = card_technology.value().c_str();
    out["desfire_version"] = desfire_version.value().c_str();
    return out;
}

zyl::ErrorE RFIDCardData::deserialize(nlohmann::json const& data) {
    if (!data.is_object()) {
        return zyl::ErrorE::ParserError;
    }
    auto const uidIt = data.find("uid");
    if (uidIt == data.end() || !uidIt->is_string()) {
        return zyl::ErrorE::ParserError;
    }
    uid.set(zyl::String(uidIt->get_ref<std::string const&>().c_str()));

    takeUnsigned32(data, "last_session_energy", last_session_energy);
    takeUnsigned32(data, "overall_energy", overall_energy);
    takeUnsigned32(data, "this_month_energy", this_month_energy);
    takeUnsigned32(data, "prev_month_energy", prev_month_energy);
    takeUnsigned32(data, "sync_version", sync_version);
    takeInstantOrNow(data, "added_at", added_at);
    takeInstantOrNow(data, "expire_at", expire_at);
    takeInteger(data, "last_use_at", last_use_at);
    takeInteger(data, "revoked_at_utc", revoked_at_utc);
    takeInteger(data, "revoke_at_utc", revoke_at_utc);
    takeText(data, "name", name);
    takeText(data, "revoke_reason", revoke_reason);
    takeText(data, "card_technology", card_technology);
    takeText(data, "desfire_version", desfire_version);

    auto const idIt = data.find("internal_id");
    if (idIt != data.end()) {
        uint32_t id = 0;
        if (kesl::config::readNumber(*idIt, id, kesl::config::Fraction::Refuse)) {
            internal_id.set(kesl::cp::InternalId(id));
        } else if (idIt->is_string()) {
            auto const parsed =
                kesl::cp::InternalId::fromString(zyl::String(idIt->get_ref<std::string const&>().c_str()));
            if (parsed.hasValue()) {
                internal_id.set(*parsed);
            }
        }
    }

    takeBool(data, "remove", remove);
    takeBool(data, "active", active);
    takeBool(data, "expires", expires);
    takeBool(data, "revokes", revokes);
    takeBool(data, "credit_enabled", credit_enabled);

    auto const creditIt = data.find("credit");
    float creditValue = 0.0f;
    if (creditIt != data.end() && kesl::config::readNumber(*creditIt, creditValue)) {
        credit.set(creditValue);
    }
    updated.set(true);
    return zyl::ErrorE::Ok;
}

zyl::ErrorE RFIDCardConfig::deserialize(nlohmann::json const& data) {
    if (!data.is_object()) {
        return zyl::ErrorE::ParserError;
    }
    auto it = data.find("name");
    if (it == data.end() || !it->is_string()) {
        return zyl::ErrorE::ParserError;
    }
    name.set(zyl::String(it->get_ref<std::string const&>().c_str()));
    it = data.find("expire_at");
    int64_t expireAt = 0;
    if (it == data.end() || !kesl::config::readNumber(*it, expireAt, kesl::config::Fraction::Refuse)) {
        return zyl::ErrorE::ParserError;
    }
    expire_at.set(expireAt);
    it = data.find("expires");
    if (it == data.end() || !it->is_boolean()) {
        return zyl::ErrorE::ParserError;
    }
    expires.set(it->get<bool>());
    it = data.find("active");
    if (it == data.end() || !it->is_boolean()) {
        return zyl::ErrorE::ParserError;
    }
    active.set(it->get<bool>());
    return zyl::ErrorE::Ok;
}

}  // namespace kesl::rfid
