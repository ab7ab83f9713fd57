/*
 * Holds the device's records and turns them into JSON documents for information, status and group
 * settings. Constructors fill in defaults, and the serialize() methods read the current values
 * without altering the fields. Only the group settings are also read back here, by a
 * field-by-field merge into the existing record. The status record travels inside an event whose
 * document wraps the status's own. No locking of the records happens here, so a caller sharing one
 * between threads has to guard it.
 */
#include "kesl/kesl_device/device_records.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "kesl/auth_timer_manager.h"
#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "log/logging.h"

namespace kesl {

using nlohmann::json;

DeviceInfo::DeviceInfo() {
    // 0.0.0 counts as the empty version: stored without raising the flag.
    fw_version.set(zyl::Version(0, 0, 0));
    fw_version.clearChanged();
    model.set(device::DeviceModelE::Brostmel);
    update_channel.set(zyl::String("stable"));
    timer_max_count.set(AuthTimerManager::kMaxTimers);
    boost_support.set(device::ChargingStrategySupportE::supported);
    normal_support.set(device::ChargingStrategySupportE::not_supported);
    eco_support.set(device::ChargingStrategySupportE::not_supported);
}

// The vendor is not a field of the record: it is looked up in the "device" configuration section
// at each call, with "KESL tech" as the fallback.
json DeviceInfo::serialize() const {
    zyl::String vendor("KESL tech");
    {
        // The inner braces end the section's lifetime before the document is built.
        ConfigManager::ConstSection device = ConfigManager::instance().sectionConst("device");
        vendor = config::safeGetString(*device, "vendor", "KESL tech");
    }
    // The JSON library copies the text behind each c_str(), so the temporary strings need to last
    // only until this expression ends.
    return {{"fw_version", fw_version.value().toString().c_str()},
            {"model", device::deviceModelToString(model.value()).c_str()},
            {"vendor", vendor.c_str()},
            {"serial_number", serial_number.value().c_str()},
            {"hw_config", hw_config.value().c_str()},
            {"rpi_serial", rpi_serial.value().c_str()},
            {"platform", platform.value().c_str()},
            {"update_channel", update_channel.value().c_str()},
            {"timer_max_count", timer_max_count.value()},
            {"charging_strategy_support",
             {{"normal", device::chargingStrategySupportToString(normal_support.value()).c_str()},
              {"eco", device::chargingStrategySupportToString(eco_support.value()).c_str()},
              {"boost", device::chargingStrategySupportToString(boost_support.value()).c_str()}}}};
}

DeviceStatus::DeviceStatus() { state.set(device::StateE::init); }

// The state goes out under the key "status", and the runtime as an integer count of seconds.
json DeviceStatus::serialize() const {
    return {{"status", device::deviceStateToString(state.value()).c_str()},
            {"runtime", static_cast<int64_t>(zyl::time::Sec(runtime.value()).value())}};
}

// These defaults survive deserialize() for keys the document lacks, so a partial document is
// enough.
DeviceGroupConfig::DeviceGroupConfig() {
    discovery_enabled.set(true);
    station_priority.set(100u);
    update_interval_ms.set(10000u);
    failover_timeout_ms.set(30000u);
    slave_timeout_ms.set(10000u);
}

// The keys must match those deserialize() looks up, or a saved setting would be ignored when
// loaded.
json DeviceGroupConfig::serialize() const {
    return {{"topological_group_id", topological_group_id.value()},
            {"energy_group_id", energy_group_id.value()},
            {"is_master", is_master.value()},
            {"discovery_enabled", discovery_enabled.value()},
            {"group_current_limit_enabled", group_current_limit_enabled.value()},
            {"station_priority", station_priority.value()},
            {"update_interval_ms", update_interval_ms.value()},
            {"failover_timeout_ms", failover_timeout_ms.value()},
            {"slave_timeout_ms", slave_timeout_ms.value()}};
}

// Merges the document into the record. It is not atomic: with a valid "topological_group_id" and a
// text "energy_group_id", the first is stored, the second raises ParserError, and the flags and
// intervals are not read.
zyl::ErrorE DeviceGroupConfig::deserialize(json const& doc) {
    try {
        // A null or an array counts as nothing to load: the record stays as it is and the result
        // is Ok.
        if (!doc.is_object()) return zyl::ErrorE::Ok;
        // A group id of any other kind than a number is a type error that ends the reading.
        for (auto [key, field] : {std::pair<char const*, zyl::Parameter<uint64_t>*>{"topological_group_id",
                                                                                   &topological_group_id},
                                  {"energy_group_id", &energy_group_id}}) {
            auto const it = doc.find(key);
            if (it == doc.end()) continue;
            // An explicit null also lands here and ends the reading, unlike a missing key, which
            // was skipped above.
            if (!it->is_number()) {
                field->set(it->get<uint64_t>());  // throws the library's type error
            }
            // Converted into a local first, so a failed conversion leaves the field's old value
            // and the loop goes on to the next key.
            uint64_t id = 0;
            if (!config::readNumber(*it, id, config::Fraction::Cut)) {
                LOG_WARN("DeviceGroupConfig::deserialize: \"{}\" out of range, skipped", key);
                continue;
            }
            field->set(id);
        }
        for (auto [key, field] : {std::pair<char const*, zyl::Parameter<bool>*>{"is_master", &is_master},
                                  {"discovery_enabled", &discovery_enabled},
                                  {"group_current_limit_enabled", &group_current_limit_enabled}}) {
            auto const it = doc.find(key);
            // Flags are lenient where ids are strict: "is_master": 1 is no boolean, so it is
            // passed over silently and the old value stays.
            if (it != doc.end() && it->is_boolean()) field->set(it->get<bool>());
        }
        for (auto [key, field] : {std::pair<char const*, zyl::Parameter<uint32_t>*>{"station_priority",
                                                                                   &station_priority},
                                  {"update_interval_ms", &update_interval_ms},
                                  {"failover_timeout_ms", &failover_timeout_ms},
                                  {"slave_timeout_ms", &slave_timeout_ms}}) {
            auto const it = doc.find(key);
            uint32_t value = 0;
            // A number written with a fraction part is not an integer to the library: 5000 can be
            // stored as "update_interval_ms", while 5000.0 is ignored without a warning.
            if (it != doc.end() && it->is_number_integer() &&
                config::readNumber(*it, value, config::Fraction::Refuse)) {
                field->set(value);
            }
        }
        return zyl::ErrorE::Ok;
    } catch (json::exception const& e) {
        // This handler has to precede the std::exception one, its base class, or JSON errors would
        // be reported as UnknownError.
        LOG_ERROR("DeviceGroupConfig::deserialize: JSON error: {}", e.what());
        return zyl::ErrorE::ParserError;
    } catch (std::exception const& e) {
        LOG_ERROR("DeviceGroupConfig::deserialize: Exception: {}", e.what());
        return zyl::ErrorE::UnknownError;
    } catch (...) {
        LOG_ERROR("DeviceGroupConfig::deserialize: Unknown exception!");
        return zyl::ErrorE::UnknownError;
    }
}

DeviceStatusEvent::DeviceStatusEvent(DeviceStatus const& status)
    : SerializableEventBase(ID, 0, 1), m_status(status) {}

// Copies as the concrete type, so a clone held through the base pointer still serialises as a
// device event.
zyl::UniquePtr<zyl::event::EventBase> DeviceStatusEvent::clone() const {
    return zyl::makeUnique<DeviceStatusEvent>(*this);
}

// The state text ends up at payload.status.status, because the status document is nested whole
// under its own key.
json DeviceStatusEvent::serialize() const {
    return {{"event", "device_event"}, {"payload", {{"status", m_status.serialize()}}}};
}

}  // namespace kesl
