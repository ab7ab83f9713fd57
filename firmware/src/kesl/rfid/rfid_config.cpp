#include "kesl/rfid/rfid_config.h"

#include <nlohmann/json.hpp>

#include "kesl/config_safe_load.h"
#include "log/logging.h"

namespace kesl::rfid {

using zyl::driver::rfid::RFIDConnectionStateE;

namespace {

zyl::String textOf(nlohmann::json const& value) { return zyl::String(value.get_ref<std::string const&>().c_str()); }

template <typename T>
void takeUnsigned32(nlohmann::json const& data, char const* key, zyl::Parameter<T>& field) {
    auto const it = data.find(key);
    uint32_t value = 0;
    if (it != data.end() && kesl::config::readNumber(*it, value, kesl::config::Fraction::Refuse)) {
        field.set(static_cast<T>(value));
    }
}

void takeBool(nlohmann::json const& data, char const* key, zyl::Parameter<bool>& field) {
    auto const it = data.find(key);
    if (it != data.end() && it->is_boolean()) {
        field.set(it->get<bool>());
    }
}

}  // namespace

nlohmann::json RFIDConfig::serialize() const {
    using namespace zyl::driver::rfid;
    nlohmann::json out = nlohmann::json::object();
    out["manufacturer"] = rfidManufacturerToString(manufacturer.value()).c_str();
    out["model"] = rfidModelToString(model.value()).c_str();
    out["communication"] = rfidConnectionTypeToString(communication.value()).c_str();
    out["enable"] = enable.value() ? 1 : 0;
    out["speaker_volume"] = speaker_volume.value();
    out["rs485_id"] = rs485_id.value();
    out["rs485_channel_id"] = rs485_channel_id.value();
    out["serial"] = serial.value().c_str();
    out["internal_id"] = internal_id.value().value();
    out["sync_version"] = sync_version.value();
    return out;
}

zyl::ErrorE RFIDConfig::deserialize(nlohmann::json const& data) {
    using namespace zyl::driver::rfid;
    if (!data.is_object()) {
        return zyl::ErrorE::ParserError;
    }
    auto it = data.find("manufacturer");
    if (it != data.end() && it->is_string()) {
        manufacturer.set(stringToRFIDManufacturer(textOf(*it)));
    }
    it = data.find("model");
    if (it != data.end() && it->is_string()) {
        model.set(stringToRFIDModel(textOf(*it)));
    }
    it = data.find("communication");
    if (it != data.end() && it->is_string()) {
        communication.set(stringToRFIDConnectionType(textOf(*it)));
    }
    it = data.find("enable");
    if (it != data.end()) {
        if (it->is_boolean()) {
            enable.set(it->get<bool>());
        } else if (it->is_number_integer() && (it->get<int64_t>() == 0 || it->get<int64_t>() == 1)) {
            enable.set(it->get<int64_t>() == 1);
        }
    }
    takeUnsigned32(data, "speaker_volume", speaker_volume);
    takeUnsigned32(data, "rs485_id", rs485_id);
    takeUnsigned32(data, "rs485_channel_id", rs485_channel_id);
    takeUnsigned32(data, "sync_version", sync_version);
    it = data.find("serial");
    if (it != data.end() && it->is_string()) {
        serial.set(textOf(*it));
    }
    it = data.find("internal_id");
    if (it != data.end()) {
        uint32_t id = 0;
        if (kesl::config::readNumber(*it, id, kesl::config::Fraction::Refuse)) {
            internal_id.set(kesl::cp::InternalId(id));
        } else if (it->is_string()) {
            auto const parsed = kesl::cp::InternalId::fromString(textOf(*it));
            if (parsed.hasValue()) {
                internal_id.set(*parsed);
            }
        }
    }
    return zyl::ErrorE::Ok;
}

bool RFIDConfig::sameSettings(RFIDConfig const& other) const {
    return manufacturer.value() == other.manufacturer.value() && model.value() == other.model.value() &&
           communication.value() == other.communication.value() && enable.value() == other.enable.value() &&
           speaker_volume.value() == other.speaker_volume.value() && rs485_id.value() == other.rs485_id.value() &&
           rs485_channel_id.value() == other.rs485_channel_id.value() && serial.value() == other.serial.value();
}

nlohmann::json RFIDManagerConfig::serialize() const {
    nlohmann::json readers = nlohmann::json::array();
    for (RFIDConfig const& reader : readers_config) {
        readers.push_back(reader.serialize());
    }
    nlohmann::json out = nlohmann::json::object();
    out["rfid_authorization_enabled"] = rfid_authorization_enabled.value();
    out["readers_config"] = readers;
    out["desfire_enabled"] = desfire_enabled.value();
    out["desfire_app_id"] = desfire_app_id.value().c_str();
    out["desfire_key_number"] = desfire_key_number.value();
    return out;
}

zyl::ErrorE RFIDManagerConfig::deserialize(nlohmann::json const& data) {
    if (!data.is_object()) {
        LOG_ERROR("Invalid RFIDManagerConfig data");
        return zyl::ErrorE::ParserError;
    }
    takeBool(data, "rfid_authorization_enabled", rfid_authorization_enabled);
    takeBool(data, "desfire_enabled", desfire_enabled);
    auto it = data.find("readers_config");
    if (it != data.end() && it->is_array()) {
        readers_config.clear();
        for (nlohmann::json const& entry : *it) {
            RFIDConfig reader;
            if (reader.deserialize(entry) != zyl::ErrorE::Ok) {
                LOG_ERROR("Invalid RFID reader config data");
                return zyl::ErrorE::ParserError;
            }
            readers_config.push_back(reader);
        }
    }
    it = data.find("desfire_app_id");
    if (it != data.end() && it->is_string()) {
        desfire_app_id.set(textOf(*it));
    }
    it = data.find("desfire_key_number");
    uint8_t keyNumber = 0;
    if (it != data.end() && kesl::config::readNumber(*it, keyNumber, kesl::config::Fraction::Refuse)) {
        desfire_key_number.set(keyNumber);
    }
    return zyl::ErrorE::Ok;
}

nlohmann::json RFIDStatus::serialize() const {
    return nlohmann::json{{"internal_id", internal_id.value().value()},
                          {"connection_state", static_cast<uint32_t>(connection_state.value())}};
}

nlohmann::json RFIDManagerStatus::serialize() const {
    nlohmann::json list = nlohmann::json::array();
    for (RFIDStatus const& status : rfid_status_list) {
        list.push_back(status.serialize());
    }
    return nlohmann::json{{"rfid_authorization_enabled", rfid_authorization_enabled}, {"rfid_status_list", list}};
}

const char* rfidCardLoadStatusToString(RFIDCardLoadStatusE status) {
    switch (status) {
        case RFIDCardLoadStatusE::none: return "none";
        case RFIDCardLoadStatusE::in_progress: return "in_progress";
        case RFIDCardLoadStatusE::successful: return "successful";
        case RFIDCardLoadStatusE::failed: return "failed";
        case RFIDCardLoadStatusE::timeout: return "timeout";
        case RFIDCardLoadStatusE::canceled: return "canceled";
    }
    return "unknown";
}

nlohmann::json RFIDCardLoadStatus::serialize() const {
    const bool successful = status == RFIDCardLoadStatusE::successful;
    const long remaining = countdownRunning ? zyl::time::Sec(countdownRemaining).value() : 0;
    return nlohmann::json{{"status", rfidCardLoadStatusToString(status)},
                          {"uid", successful ? uid.c_str() : ""},
                          {"remaining_time_sec", remaining}};
}

}  // namespace kesl::rfid
