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

using Pointer = json::json_pointer;

// Where the values that moved are noted (nowhere when `out` is null).
struct Trail {
    std::vector<Moved>* out;
    void add(const Pointer& from, const Pointer& to, const json& value) const {
        if (out != nullptr) out->push_back({from, to, value});
    }
};

// Moves the members of object[from] into object[to] (replacing) and erases `from`.
bool absorbObject(json& object, const Pointer& at, const char* from, const char* to, const Trail& trail) {
    if (!object.is_object()) {
        return false;
    }
    auto const it = object.find(from);
    if (it == object.end() || !it->is_object()) {
        return false;
    }
    trail.add(at / from, at / to, *it);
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
bool flattenIntoNested(json& object, const Pointer& at, const std::string& prefix, const char* target,
                       const Trail& trail) {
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
        const std::string name = key.substr(prefix.size());
        trail.add(at / key, at / target / name, object[key]);
        nested[name] = std::move(object[key]);
        object.erase(key);
    }
    return true;
}

// Moves object[from] to object[parent][to] (parent already an object).
bool moveInto(json& object, const Pointer& at, const char* from, const char* parent, const char* to,
              const Trail& trail) {
    auto const it = object.find(from);
    if (it == object.end()) {
        return false;
    }
    trail.add(at / from, at / parent / to, *it);
    json value = std::move(*it);
    object.erase(from);
    object[parent][to] = std::move(value);
    return true;
}

// An older name of a key: its value moves to the newer name unless that is there already.
bool renameKey(json& object, const Pointer& at, const char* from, const char* to, const Trail& trail) {
    auto const it = object.find(from);
    if (it == object.end()) {
        return false;
    }
    trail.add(at / from, at / to, *it);
    if (!object.contains(to)) object[to] = *it;
    object.erase(from);
    return true;
}

// A numeric member becomes the table's text, or `fallback` past the table.
template <std::size_t N>
bool convertByTable(json& object, const Pointer& at, const char* key, const char* const (&table)[N],
                    const char* fallback, const Trail& trail) {
    auto const it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) {
        return false;
    }
    uint64_t const index = it->get<uint64_t>();
    *it = index < N ? table[index] : fallback;
    if (index < N) trail.add(at / key, at / key, *it);
    return true;
}

// A numeric card-reader member becomes its text. A number past the table has no
// text: it is left as it is, with a warning, and the reader keeps its other keys.
template <typename E>
bool upgradeRfidEnumField(json& object, const Pointer& at, const char* key, const zyl::String& (*toText)(E),
                          uint32_t count, const Trail& trail) {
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
    trail.add(at / key, at / key, *it);
    return true;
}

bool migrateDevice(json& device, const Pointer& at, const Trail& trail) {
    bool changed = false;
    // The display name was once "name", the user's power limit "charging_power_max_user".
    auto const name = device.find("name");
    if (name != device.end() && name->is_string()) {
        changed |= renameKey(device, at, "name", "custom_name", trail);
    }
    changed |= renameKey(device, at, "charging_power_max_user", "charging_power_user_max_w", trail);
    changed |= absorbObject(device, at, "cso", "station_operator", trail);
    changed |= absorbObject(device, at, "sp", "service_provider", trail);
    changed |= flattenIntoNested(device, at, "cso_", "station_operator", trail);
    changed |= flattenIntoNested(device, at, "sp_", "service_provider", trail);
    changed |= flattenIntoNested(device, at, "location_", "location", trail);

    auto const tz = device.find("timezone_gmt");
    if (tz != device.end()) {
        auto const location = device.find("location");
        bool const alreadyThere =
            location != device.end() && location->is_object() && location->contains("timezone_gmt");
        if (!alreadyThere) {
            trail.add(at / "timezone_gmt", at / "location" / "timezone_gmt", *tz);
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

bool migrateLed(json& led, const Pointer& at, const Trail& trail) {
    bool changed = flattenIntoNested(led, at, "night_mode_", "night_mode", trail);
    if (led.contains("location_lat") || led.contains("location_lng")) {
        json& location = led["location"];
        if (!location.is_object()) {
            location = json::object();
        }
        changed |= moveInto(led, at, "location_lat", "location", "lat", trail);
        changed |= moveInto(led, at, "location_lng", "location", "lng", trail);
    }
    return changed;
}

bool migrateChargingPoints(json& points, const Pointer& at, const Trail& trail) {
    bool changed = false;
    for (size_t i = 0; i < points.size(); ++i) {
        json& point = points[i];
        if (!point.is_object()) {
            continue;
        }
        const Pointer here = at / i;
        changed |= convertByTable(point, here, "charging_mode", CHARGING_MODE_NAMES, "3-phase", trail);
        changed |= convertByTable(point, here, "charging_mode_default", CHARGING_MODE_NAMES, "3-phase", trail);
        changed |= convertByTable(point, here, "outlet_type", OUTLET_TYPE_NAMES, "socket", trail);
    }
    return changed;
}

bool migrateReaders(json& readers, const Pointer& at, const Trail& trail) {
    namespace rfid = zyl::driver::rfid;
    bool changed = false;
    for (size_t i = 0; i < readers.size(); ++i) {
        json& reader = readers[i];
        if (!reader.is_object()) {
            continue;
        }
        const Pointer here = at / i;
        changed |= upgradeRfidEnumField(reader, here, "manufacturer", &rfid::rfidManufacturerToString,
                                        rfid::MANUFACTURER_COUNT, trail);
        changed |= upgradeRfidEnumField(reader, here, "model", &rfid::rfidModelToString, rfid::MODEL_COUNT, trail);
        changed |= upgradeRfidEnumField(reader, here, "communication", &rfid::rfidConnectionTypeToString,
                                        rfid::CONNECTION_TYPE_COUNT, trail);
    }
    return changed;
}

}  // namespace

bool migrateDocument(json& document, std::vector<Moved>* moved) {
    if (!document.is_object()) {
        return false;
    }
    const Trail trail{moved};
    const Pointer root;
    bool changed = false;

    auto device = document.find("device");
    if (device != document.end() && device->is_object()) {
        changed |= migrateDevice(*device, root / "device", trail);
    }
    auto led = document.find("led");
    if (led != document.end() && led->is_object()) {
        changed |= migrateLed(*led, root / "led", trail);
    }
    auto points = document.find("charging_points");
    if (points != document.end() && points->is_array()) {
        changed |= migrateChargingPoints(*points, root / "charging_points", trail);
    }
    auto rfid = document.find("rfid");
    if (rfid != document.end() && rfid->is_object()) {
        auto readers = rfid->find("readers_config");
        if (readers != rfid->end() && readers->is_array()) {
            changed |= migrateReaders(*readers, root / "rfid" / "readers_config", trail);
        }
    }
    return changed;
}

}  // namespace kesl::config
