#include "kesl/energymeter/energymeter_config.h"

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "kesl/config_safe_load.h"
#include "kesl/led/led_zone.h"
#include "log/logging.h"

namespace kesl {
namespace {

namespace em = zyl::driver::energymeter;
using nlohmann::json;

// An unsigned JSON integer that fits `out`.
template <typename T>
bool readUnsigned(const json& value, T& out) {
    return config::readNumber(value, out, config::Fraction::Refuse);
}

zyl::String text(const json& value) { return zyl::String(value.get<std::string>().c_str()); }

// The charge point a meter is paired with; an empty optional for "unpaired".
zyl::Optional<cp::InternalId> parseEvseId(const json& value) {
    zyl::Optional<cp::InternalId> id;
    uint32_t number = 0;
    if (readUnsigned(value, number)) {
        id = cp::InternalId(number);
    } else if (value.is_string()) {
        id = cp::InternalId::fromString(text(value));
    }
    if (id && id->value() == 0) {
        id.reset();
    }
    return id;
}

}  // namespace

json EnergymeterConfig::serialize() const {
    json out = json::object();
    out["communication"] = em::emConnectionTypeToString(communication.value()).c_str();
    out["enable"] = enable.value();
    const zyl::Optional<cp::InternalId>& evse = evse_id.value();
    out["evse_id"] = evse ? json(evse->value()) : json(nullptr);
    out["internal_id"] = internal_id.value().value();
    out["ip"] = ip.value().c_str();
    out["led_zone_index"] = encodeLedZoneIndex(led_zone_index.value());
    out["manufacturer"] = em::emManufacturerToString(manufacturer.value()).c_str();
    out["model"] = em::emModelToString(model.value()).c_str();
    out["name"] = name.value().c_str();
    out["pause_charging_on_connection_loss"] = pause_charging_on_connection_loss.value();
    out["pulses_per_kwh"] = pulses_per_kwh.value();
    out["rs485_channel_id"] = rs485_channel_id.value();
    out["rs485_id"] = rs485_id.value();
    out["sync_version"] = sync_version.value();
    out["usage"] = em::emUsageToString(usage.value()).c_str();
    out["user_added"] = user_added.value();
    return out;
}

bool EnergymeterConfig::deserialize(const json& data) {
    if (!data.is_object()) {
        return false;
    }
    // Each key on its own: a throwing conversion costs that key only.
    auto key = [&data](const char* name, auto&& apply) {
        try {
            const auto it = data.find(name);
            if (it != data.end()) {
                apply(*it);
            }
        } catch (...) {
            LOG_WARN("Energymeter config: ignoring malformed '{}' field", name);
        }
    };
    key("manufacturer", [this](const json& v) {
        if (v.is_string()) manufacturer.set(em::stringToEmManufacturer(text(v)));
    });
    key("model", [this](const json& v) {
        if (v.is_string()) model.set(em::stringToEmModel(text(v)));
    });
    key("communication", [this](const json& v) {
        if (v.is_string()) communication.set(em::stringToEmConnectionType(text(v)));
    });
    key("usage", [this](const json& v) {
        if (v.is_string()) usage.set(em::stringToEmUsage(text(v)));
    });
    key("enable", [this](const json& v) {
        if (v.is_boolean()) enable.set(v.get<bool>());
    });
    key("user_added", [this](const json& v) {
        if (v.is_boolean()) user_added.set(v.get<bool>());
    });
    key("pause_charging_on_connection_loss", [this](const json& v) {
        if (v.is_boolean()) pause_charging_on_connection_loss.set(v.get<bool>());
    });
    key("evse_id", [this](const json& v) {
        const zyl::Optional<cp::InternalId> id = parseEvseId(v);
        if (id) {
            cp::InternalId::reserve(*id);
        }
        evse_id.set(id);
    });
    key("ip", [this](const json& v) {
        if (v.is_string()) ip.set(text(v));
    });
    key("name", [this](const json& v) {
        if (v.is_string()) name.set(text(v));
    });
    key("pulses_per_kwh", [this](const json& v) {
        uint32_t n = 0;
        if (readUnsigned(v, n)) pulses_per_kwh.set(n);
    });
    key("rs485_id", [this](const json& v) {
        uint32_t n = 0;
        if (readUnsigned(v, n)) rs485_id.set(n);
    });
    key("rs485_channel_id", [this](const json& v) {
        uint32_t n = 0;
        if (readUnsigned(v, n)) rs485_channel_id.set(n);
    });
    key("led_zone_index", [this](const json& v) { led_zone_index.set(parseLedZoneIndex(v)); });
    key("internal_id", [this](const json& v) {
        uint32_t n = 0;
        if (readUnsigned(v, n)) {
            internal_id.set(cp::InternalId(n));
            cp::InternalId::reserve(cp::InternalId(n));
        }
    });
    key("sync_version", [this](const json& v) {
        uint64_t n = 0;
        if (readUnsigned(v, n)) sync_version.set(n);
    });
    return true;
}

bool EnergymeterConfig::sameSettings(const EnergymeterConfig& o) const {
    return manufacturer.value() == o.manufacturer.value() && model.value() == o.model.value() &&
           communication.value() == o.communication.value() && usage.value() == o.usage.value() &&
           ip.value() == o.ip.value() && ip_port.value() == o.ip_port.value() &&
           serial_port.value() == o.serial_port.value() && rs485_id.value() == o.rs485_id.value() &&
           rs485_channel_id.value() == o.rs485_channel_id.value() && evse_id.value() == o.evse_id.value() &&
           pulses_per_kwh.value() == o.pulses_per_kwh.value() &&
           gpio_pin_for_pulses.value() == o.gpio_pin_for_pulses.value() && name.value() == o.name.value() &&
           enable.value() == o.enable.value() && user_added.value() == o.user_added.value() &&
           pause_charging_on_connection_loss.value() == o.pause_charging_on_connection_loss.value() &&
           led_zone_index.value() == o.led_zone_index.value();
}

}  // namespace kesl
