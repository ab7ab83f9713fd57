#include "kesl/config/config_migration.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drivers/rfid/rfid_device_base.h"
#include "log/logging.h"

namespace kesl::config {
namespace {

using json = nlohmann::json;

const char* const CHARGING_MODE_NAMES[] = {"unknown", "off", "1-phase", "3-phase"};
const char* const OUTLET_TYPE_NAMES[] = {"unknown", "socket", "cable", "socket_with_lock", "cable_t2"};

// Moves the members of object[from] into object[to] (replacing) and erases `from`.
bool absorbObject(json& object, const char* from, const char* to) {
    if (!object.is_object()) {
        return false;
    }
    auto const it = object.find(from);
    if (it == object.end() || !it->is_object()) {
        return false;
    }
    json source = std::move(*it);
    object.erase(from);
    json& target = object[to];
    if (!target.is_object()) {
        target = json::object();
    }
    for (auto& member : source.items()) {
        target[member.key()] = std::move(member.value());
    }
    return true;
}

// Moves every member "<prefix>x" into object[target]["x"].
bool flattenIntoNested(json& object, const std::string& prefix, const char* target) {
    if (!object.is_object()) {
        return false;
    }
    std::vector<std::string> keys;
    for (auto const& member : object.items()) {
        const std::string& key = member.key();
        if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0) {
            keys.push_back(key);
        }
    }
    if (keys.empty()) {
        return false;
    }
    json& nested = object[target];
    if (!nested.is_object()) {
        nested = json::object();
    }
    for (const std::string& key : keys) {
        nested[key.substr(prefix.size())] = std::move(object[key]);
        object.erase(key);
    }
    return true;
}

// Moves object[from] to object[parent][to] (parent already an object).
bool moveInto(json& object, const char* from, const char* parent, const char* to) {
    auto const it = object.find(from);
    if (it == object.end()) {
        return false;
    }
    json value = std::move(*it);
    object.erase(from);
    object[parent][to] = std::move(value);
    return true;
}

// A numeric member becomes the table's text, or `fallback` past the table.
template <std::size_t N>
bool convertByTable(json& object, const char* key, const char* const (&table)[N], const char* fallback) {
    auto const it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) {
        return false;
    }
    uint64_t const index = it->get<uint64_t>();
    *it = index < N ? table[index] : fallback;
    return true;
}

// A numeric card-reader member becomes its text. A number past the table has no
// text: it is left as it is, with a warning, and the reader keeps its other keys.
template <typename E>
bool upgradeRfidEnumField(json& object, const char* key, const zyl::String& (*toText)(E), uint32_t count) {
    auto const it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) {
        return false;
    }
    uint64_t const value = it->get<uint64_t>();
    if (value >= count) {
        LOG_WARN("[ConfigManager] Card reader field '{}' holds {}, which names no value; left unchanged", key,
                 value);
        return false;
    }
    *it = toText(static_cast<E>(value)).c_str();
    return true;
}

bool migrateDevice(json& device) {
    bool changed = false;
    // The display name was once "name": it becomes "custom_name" unless that is there already.
    auto const name = device.find("name");
    if (name != device.end() && name->is_string()) {
        if (!device.contains("custom_name")) device["custom_name"] = *name;
        device.erase("name");
        changed = true;
    }
    changed |= absorbObject(device, "cso", "station_operator");
    changed |= absorbObject(device, "sp", "service_provider");
    changed |= flattenIntoNested(device, "cso_", "station_operator");
    changed |= flattenIntoNested(device, "sp_", "service_provider");
    changed |= flattenIntoNested(device, "location_", "location");

    auto const tz = device.find("timezone_gmt");
    if (tz != device.end()) {
        auto const location = device.find("location");
        bool const alreadyThere =
            location != device.end() && location->is_object() && location->contains("timezone_gmt");
        if (!alreadyThere) {
            json value = std::move(*tz);
            device.erase("timezone_gmt");
            json& target = device["location"];
            if (!target.is_object()) {
                target = json::object();
            }
            target["timezone_gmt"] = std::move(value);
            changed = true;
        }
    }
    return changed;
}

bool migrateLed(json& led) {
    bool changed = flattenIntoNested(led, "night_mode_", "night_mode");
    if (led.contains("location_lat") || led.contains("location_lng")) {
        json& location = led["location"];
        if (!location.is_object()) {
            location = json::object();
        }
        changed |= moveInto(led, "location_lat", "location", "lat");
        changed |= moveInto(led, "location_lng", "location", "lng");
    }
    return changed;
}

bool migrateChargingPoints(json& points) {
    bool changed = false;
    for (json& point : points) {
        if (!point.is_object()) {
            continue;
        }
        changed |= convertByTable(point, "charging_mode", CHARGING_MODE_NAMES, "3-phase");
        changed |= convertByTable(point, "charging_mode_default", CHARGING_MODE_NAMES, "3-phase");
        changed |= convertByTable(point, "outlet_type", OUTLET_TYPE_NAMES, "socket");
    }
    return changed;
}

bool migrateReaders(json& readers) {
    namespace rfid = zyl::driver::rfid;
    bool changed = false;
    for (json& reader : readers) {
        if (!reader.is_object()) {
            continue;
        }
        changed |= upgradeRfidEnumField(reader, "manufacturer", &rfid::rfidManufacturerToString,
                                        rfid::MANUFACTURER_COUNT);
        changed |= upgradeRfidEnumField(reader, "model", &rfid::rfidModelToString, rfid::MODEL_COUNT);
        changed |= upgradeRfidEnumField(reader, "communication", &rfid::rfidConnectionTypeToString,
                                        rfid::CONNECTION_TYPE_COUNT);
    }
    return changed;
}

}  // namespace

bool migrateDocument(json& document) {
    if (!document.is_object()) {
        return false;
    }
    bool changed = false;

    auto device = document.find("device");
    if (device != document.end() && device->is_object()) {
        changed |= migrateDevice(*device);
    }
    auto led = document.find("led");
    if (led != document.end() && led->is_object()) {
        changed |= migrateLed(*led);
    }
    auto points = document.find("charging_points");
    if (points != document.end() && points->is_array()) {
        changed |= migrateChargingPoints(*points);
    }
    auto rfid = document.find("rfid");
    if (rfid != document.end() && rfid->is_object()) {
        auto readers = rfid->find("readers_config");
        if (readers != rfid->end() && readers->is_array()) {
            changed |= migrateReaders(*readers);
        }
    }
    return changed;
}

}  // namespace kesl::config
