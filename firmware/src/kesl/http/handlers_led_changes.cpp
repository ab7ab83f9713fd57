// LED changes: the common settings with night mode and location, the sunset fetch, and the
// strip and zone additions and edits with the zone's equipment. Every change of the LED
// configuration is one read-modify-write under the LED manager's lock; zone changes and the
// equipment references that go with them run together under the zone lock.

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/http/endpoint_frame.h"
#include "kesl/http/error_status.h"
#include "kesl/http/field_rows.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/kesl_sunset_scheduler.h"
#include "kesl/led/led_strip_manager.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
using kesl::cp::InternalId;
using logging::Level;
namespace f = fields;

namespace {

// Row builder for a numeric key. Strips and zones pass the value a new item gets when the key is
// not sent; the settings keys leave the fallback null, as an absent setting must stay unchanged.
f::FieldRow number(const char* key, json fallback = nullptr) {
    return {key, f::kNumber, f::Target::Applied, f::Rule::Number, AccessLevel::User, std::move(fallback)};
}
f::FieldRow flag(const char* key, json fallback = nullptr) {
    return {key, f::kBool, f::Target::Applied, f::Rule::Boolean, AccessLevel::User, std::move(fallback)};
}
f::FieldRow text(const char* key) {
    return {key, f::kString, f::Target::Applied, f::Rule::TextOnly, AccessLevel::User, nullptr};
}
// Takes a value of whatever kind; objects such as "night_mode" have their members checked on their
// own.
f::FieldRow copied(const char* key) {
    return {key, f::kAny, f::Target::Record, f::Rule::Copy, AccessLevel::User, nullptr};
}

// ---- common settings ----

struct ColourKey {
    const char* key;
    LEDColorE state;
    const char* field;  // the settings field, as the log names it
};

// One table drives the kind check, the colour text check and the storing, so a colour added here
// passes through all three. The settings read in handlers_led.cpp has its own table with the same
// keys and needs the row as well.
const ColourKey kColourKeys[] = {
    {"color_idle_auth_required", LEDColorE::AuthorizationRequired, "colorAuthRequired"},
    {"color_idle_auth_not_required", LEDColorE::AuthorizationNotRequired, "colorAuthNotRequired"},
    {"color_idle_timer_active", LEDColorE::TimerIdle, "colorTimerIdle"},
    {"color_init", LEDColorE::Init, "colorInit"},
    {"color_charging", LEDColorE::Charging, "colorCharging"},
    {"color_charging_done", LEDColorE::ChargingDone, "colorChargingDone"},
    {"color_insufficient_current", LEDColorE::InsufficientCurrent, "colorInsufficientCurrent"},
};

// Keys of POST /led/config with the kinds they take; every key is checked before anything
// changes.
const f::FieldTable& settingsRows() {
    // Built on the first call and shared afterwards; C++ makes the initialisation of a local
    // static safe between threads. The other row tables work the same way.
    static const f::FieldTable rows = [] {
        f::FieldTable out = {number("brightness"), flag("auto_brightness")};
        for (const ColourKey& colour : kColourKeys) out.push_back(text(colour.key));
        out.push_back(copied("night_mode"));
        out.push_back(copied("location"));
        return out;
    }();
    return rows;
}

// Members of "led"."night_mode" taken from the body as given.
const f::FieldTable& nightRows() {
    static const f::FieldTable rows = {copied("enabled"),      copied("brightness"), copied("start_hour"),
                                       copied("start_minute"), copied("end_hour"),   copied("end_minute"),
                                       copied("auto_sunset")};
    return rows;
}

const f::FieldTable& locationRows() {
    // Unlike the night-mode rows these ask for a number, so a latitude sent as text is reported by
    // firstMisfit before the ranges are looked at.
    static const f::FieldTable rows = {
        {"lat", f::kNumber, f::Target::Record, f::Rule::Copy, AccessLevel::User, nullptr},
        {"lng", f::kNumber, f::Target::Record, f::Rule::Copy, AccessLevel::User, nullptr},
    };
    return rows;
}

// The first colour key of the body whose text is no colour; null when there is none. The
// kinds are checked before.
const char* unreadableColour(const json& body) {
    for (const ColourKey& colour : kColourKeys) {
        const auto it = body.find(colour.key);
        // get_ref throws on a value that is no string, which is why the kind check has to come
        // first. The returned pointer is the table's own key and stays valid after the body is
        // gone.
        if (it != body.end() && !Impl::hexToRgb(it->get_ref<const std::string&>())) return colour.key;
    }
    return nullptr;
}

// The pointer refers into `body` and lives as long as it does. A member that is present but no
// object also gives null, so the caller treats it as not sent.
const json* objectIn(const json& body, const char* key) {
    const auto it = body.is_object() ? body.find(key) : body.end();
    return it != body.end() && it->is_object() ? &*it : nullptr;
}

// The section member `key` as an object, made one when it is missing or not an object.
json& memberObject(json& section, const char* key) {
    // operator[] creates a missing member as null, and the next line turns that, or a stored value
    // of another kind, into an empty object that update() can merge into.
    json& member = section[key];
    if (!member.is_object()) member = json::object();
    return member;
}

// ---- strips and zones ----

// Strip keys with the defaults of a new strip, in the order an edit stores them.
const f::FieldTable& stripRows() {
    static const f::FieldTable rows = {number("led_count", 29u), number("gpio_pin_for_data", 22u),
                                       number("gpio_pin_for_clk", 27u), flag("invert_direction", false),
                                       flag("gpio_active_low", true)};
    return rows;
}

// Zone geometry and direction with the defaults of a new zone.
const f::FieldTable& zoneRows() {
    // "equipment_type" is listed so that it belongs to the known keys, but buildZone does not use
    // it; the handlers take it from the body, after the zone is stored.
    static const f::FieldTable rows = {number("led_offset", 0u), number("led_count", 29u), number("z_index", 0u),
                                       flag("invert_direction", false),
                                       {"equipment_type", f::kString, f::Target::Applied, f::Rule::Copy,
                                        AccessLevel::User, nullptr}};
    return rows;
}

// Stores the record's values of the strip keys in `present` into the strip.
void applyStrip(LEDStripDeviceConfig& strip, const json& record, const json& present) {
    // `present` decides what is written and `record` supplies the value. An add passes the record
    // for both, so the defaults are stored too; an edit passes the body, so {"led_count": 60}
    // changes the count and leaves pins and flags alone.
    const auto has = [&present](const char* key) { return present.is_object() && present.contains(key); };
    if (has("led_count")) strip.led_count.set(record["led_count"].get<uint32_t>());
    // The narrowing loses nothing, because readRecord has already held the pins to 16 bits.
    if (has("gpio_pin_for_data")) strip.gpio_data.set(static_cast<uint16_t>(record["gpio_pin_for_data"].get<uint32_t>()));
    if (has("gpio_pin_for_clk")) strip.gpio_clk.set(static_cast<uint16_t>(record["gpio_pin_for_clk"].get<uint32_t>()));
    if (has("invert_direction")) strip.inverse.set(record["invert_direction"].get<bool>());
    if (has("gpio_active_low")) strip.gpio_active_low.set(record["gpio_active_low"].get<bool>());
}

// The record must hold all four keys: operator[] on a const JSON object does not create or report
// a missing one. An add gets them from the defaults, an edit from the current zone.
LEDZone buildZone(const json& record) {
    LEDZone zone(record["led_offset"].get<uint32_t>(), record["led_count"].get<uint32_t>(),
                 record["z_index"].get<uint32_t>());
    zone.setReverse(record["invert_direction"].get<bool>());
    return zone;
}

// A record of the zone or strip keys: the table's rules over the body, which must be an object.
// GPIO pins are 16-bit numbers.
json readRecord(const f::FieldTable& rows, const json& body) {
    if (!body.is_object()) throw InvalidArguments("Body must be a JSON object");
    json record = json::object();
    f::buildRecord(rows, body, record);
    for (const char* pin : {"gpio_pin_for_data", "gpio_pin_for_clk"}) {
        // Called for its range check; the number read is not used. Zone records have no pins, so
        // for them the loop does nothing.
        uint16_t number = 0;
        if (record.contains(pin)) numberMember<uint16_t>(record, pin, number, UINT16_MAX);
    }
    // Runs for strips and zones alike, before anything is stored. The zone handlers read this text
    // as a string, the edit even after the zone has changed, and a wrong kind must not surface
    // that late.
    if (const auto it = body.find("equipment_type"); it != body.end() && !it->is_string()) {
        // Error 302 with this wording is what the JSON library itself raises when a string is
        // asked of another kind.
        throw json::type_error::create(302, std::string("type must be string, but is ") + it->type_name(), &*it);
    }
    return record;
}

// The night-mode numbers in their ranges (brightness in percent, hours, minutes), the location
// in degrees; InvalidArguments otherwise.
void checkNightAndLocation(const json* night, const json* location) {
    // Null stands for a part that was not sent and has nothing to check.
    if (night != nullptr) {
        uint32_t number = 0;
        // `number` is a scratch value for the checks; the members themselves are copied by the
        // handler later.
        numberMember(*night, "brightness", number, 100u);
        for (const char* key : {"start_hour", "end_hour"}) numberMember(*night, key, number, 23u);
        for (const char* key : {"start_minute", "end_minute"}) numberMember(*night, key, number, 59u);
    }
    if (location != nullptr) {
        // The limit holds on both sides and includes the end: latitude 90 and -90 pass, 90.5 is
        // refused; longitude goes from -180 to 180.
        for (const auto& [key, limit] : {std::pair<const char*, double>{"lat", 90.0}, {"lng", 180.0}}) {
            const auto it = location->find(key);
            double degrees = 0;
            if (it != location->end() && (!config::readNumber(*it, degrees) || degrees < -limit || degrees > limit)) {
                throw InvalidArguments(std::string("Invalid value for ") + key);
            }
        }
    }
}

void missingPosition(Endpoint& ep) {
    ep.status = 400;
    ep.reply = {{"error", "Missing internal_id parameter"}, {"status", "invalid_arguments"}};
}

void notFound(Endpoint& ep, const char* what) {
    ep.status = 404;
    ep.reply = {{"error", what}, {"status", "resource_not_found"}};
}

// The position named by the query: the standard unsigned conversion (a text without digits
// throws). False, with the 400 reply, when the query has none.
bool queryPosition(Endpoint& ep, size_t& position) {
    // On false the reply is already complete, so the handler just returns.
    if (!ep.request().has_param("internal_id")) {
        missingPosition(ep);
        return false;
    }
    position = static_cast<size_t>(std::stoul(ep.request().get_param_value("internal_id"), nullptr, 10));
    return true;
}

// The reply status of a change the LED manager did not take.
int refusedStatus(zyl::ErrorE result) { return result == zyl::ErrorE::InvalidArgument ? 400 : 200; }

// Shared by the strip and zone add and edit endpoints, so their reply style and status numbers
// stay the same. `received` is null for the edits, which log the body themselves together with the
// position.
EndpointSpec ledSpec(const char* name, const char* received, const char* errorLog, const char* unknownLog) {
    return {name, ReplyStyle::ActionStatus, received, 200, 200, errorLog, unknownLog, "error", true, 200};
}

}  // namespace

// Gives zone `zone` to the named equipment, after taking it from all others. The caller
// holds the zone lock.
static void affiliateZone(Endpoint& ep, unsigned int zone, const std::string& type, const json& body) {
    // Done first and for all types, so the zone has one owner at most afterwards. With an empty or
    // unknown type this is the whole effect: the zone is released and given to nobody.
    Impl::clearLedZoneAffiliations(zone);
    zyl::Optional<InternalId> id;
    if (const auto it = body.find("equipment_internal_id"); it != body.end()) id = parseInternalId(*it);
    // The device needs no id, so this branch comes before the check for one.
    if (type == "device") {
        const zyl::ErrorE result = KESLHTTPService::deviceManager().editConfig(
            [zone](kesl::DeviceConfig& config) { config.led_zone_index.set(zyl::Optional<uint32_t>(zone)); });
        if (result == zyl::ErrorE::Ok) ENDPOINT_LOG(ep, Level::Info, "Updated device ledZoneIndex to {}", zone);
        return;
    }
    // Charge points and meters cannot be picked without an id. The zone then stays without
    // equipment, as the old reference is already cleared.
    if (!id.hasValue()) return;
    if (type == "cp") {
        kesl::cp::GeneralCPManager& cps = kesl::cp::GeneralCPManager::instance();
        kesl::cp::general::DeveloperConfig config;
        // The settings are read whole and written back with one field changed, so the charge point
        // keeps all its others. If they cannot be read, nothing is written.
        if (cps.developerGetConfig(*id, config) != zyl::ErrorE::Ok) return;
        config.led_zone_index.set(zyl::Optional<uint32_t>(zone));
        if (cps.developerSetConfig(*id, config, nullptr) == zyl::ErrorE::Ok) {
            const zyl::String text = id->toString();
            ENDPOINT_LOG(ep, Level::Info, "Updated CP {} ledZoneIndex to {}", std::string(text.c_str(), text.length()),
                         zone);
        }
    } else if (type == "energymeter") {
        // Tells a completed edit that changed a meter from one that met no meter with this id; the
        // success line is logged for the first alone.
        bool found = false;
        const zyl::ErrorE result =
            kesl::EnergymeterManager::instance().edit([&](std::vector<EnergymeterSet>& meters) {
                for (EnergymeterSet& meter : meters) {
                    if (meter.internal_id.value() != *id) continue;
                    meter.led_zone_index.set(zyl::Optional<uint32_t>(zone));
                    found = true;
                    // Leaves at the first match, and true marks the list as changed; the false
                    // after the loop means there is nothing to take over.
                    return true;
                }
                return false;
            });
        if (result != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Warn, "Failed to update energymeter ledZoneIndex: {}", zylErrorToString(result));
        } else if (found) {
            ENDPOINT_LOG(ep, Level::Info, "Updated energymeter {} ledZoneIndex to {}", id->value(), zone);
        }
    }
}

void Impl::handleLedConfigSet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleLedConfigSet", ReplyStyle::Action, "LED config POST received: {}", 200,
                                    200, "LED config POST error: {1}", "LED config POST unknown error", "error",
                                    true, 200};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (!body.is_object()) throw InvalidArguments("Body must be a JSON object");
        // Both pointers refer into the body, which the endpoint holds for the whole call.
        const json* night = objectIn(body, "night_mode");
        const json* location = objectIn(body, "location");
        // The order matters: kinds of the settings, then kinds of the location, then the colour
        // texts. The texts are read as strings without a further check, so that step runs just
        // when no misfit was found.
        const f::FieldRow* misfit = f::firstMisfit(settingsRows(), body);
        if (misfit == nullptr && location != nullptr) misfit = f::firstMisfit(locationRows(), *location);
        const char* const refused = misfit != nullptr ? misfit->key : unreadableColour(body);
        if (refused != nullptr) {
            const std::string error = std::string("Invalid value for ") + refused;
            ENDPOINT_LOG(ep, Level::Error, "LED config POST error: {}", error);
            // Nothing has been changed yet at this point, so one bad key refuses the whole
            // request.
            return ep.fail(200, "", error);
        }
        uint32_t brightness = 0;
        // The flag keeps an absent brightness apart from a given 0; just the second one is stored.
        const bool brightnessGiven = numberMember(body, "brightness", brightness, UINT32_MAX);
        // Placed before the save below, so an hour of 24 or a minute of 60 cannot leave part of
        // the request stored.
        checkNightAndLocation(night, location);

        // Night mode and location: copied and saved as one step under the configuration
        // manager's lock; a failed save takes the copy back.
        json nightPart = json::object();
        json locationPart = json::object();
        if (night != nullptr) f::buildRecord(nightRows(), *night, nightPart);
        if (location != nullptr) {
            // The coordinates are converted to double, so a body with 50 is stored as 50.0. An
            // absent one is left out and keeps its stored value.
            for (const char* key : {"lat", "lng"}) {
                if (location->contains(key)) locationPart[key] = location->at(key).get<double>();
            }
        }
        // With nothing to copy, the section is neither touched nor saved, and a request for
        // colours alone causes no write of this configuration.
        if (!nightPart.empty() || !locationPart.empty()) {
            kesl::ConfigManager& config = kesl::ConfigManager::instance();
            // Has to stay in scope until the save is over; that is what makes the copy and the
            // save one step for others.
            auto section = config.section("led");
            // A full copy and not a reference, since the section is edited in place and this is
            // what a failed save puts back.
            const json before = *section;
            // update() merges member by member: with start_hour 22 stored, a body holding just
            // end_hour 7 leaves the 22 in place.
            if (night != nullptr) memberObject(*section, "night_mode").update(nightPart);
            if (location != nullptr) memberObject(*section, "location").update(locationPart);
            config.markDirty();
            if (const zyl::ErrorE saved = config.saveIfDirty(); saved != zyl::ErrorE::Ok) {
                *section = before;
                ENDPOINT_LOG(ep, Level::Warn, "Failed to save night mode config: {}", static_cast<int>(saved));
                // Leaves before the LED settings are edited, so a failed save also keeps
                // brightness and colours as they were.
                return ep.fail(200, "", "Failed to save night mode config");
            }
            ENDPOINT_LOG(ep, Level::Debug, "Night mode config saved successfully");
        }

        const zyl::ErrorE result = LEDStripManager::instance()->edit([&](LEDStripConfigSet& change) {
            if (!body.is_object()) return true;
            if (brightnessGiven) change.common.brightness_max.set(brightness);
            if (const auto it = body.find("auto_brightness"); it != body.end()) {
                // The kind check above has made sure this is a boolean, so get() does not throw
                // inside the callback. The same holds for the colour strings.
                change.common.brightness_auto.set(it->get<bool>());
            }
            for (const ColourKey& colour : kColourKeys) {
                const auto it = body.find(colour.key);
                // A colour that was not sent keeps its present value.
                if (it == body.end()) continue;
                // value() can be taken without a test, because a text that hexToRgb cannot read
                // has already refused the request.
                const zyl::color::RGB rgb = hexToRgb(it->get<std::string>()).value();
                // Sets the colour in use and not the pair's default, which is what lets the reset
                // endpoint bring the factory colour back.
                change.common.color(colour.state).color.set(rgb);
                ENDPOINT_LOG(ep, Level::Debug, "Setting {} to RGB({},{},{})", colour.field, rgb.r, rgb.g, rgb.b);
            }
            return true;
        });
        if (result != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Error, "LED config update failed with error code: {}", static_cast<int>(result));
            return ep.fail(200, "", "Failed to apply LED configuration");
        }
        ENDPOINT_LOG(ep, Level::Info, "LED config updated successfully");
        ep.reply = {{"success", true}, {"message", "LED configuration updated successfully"}};
    });
}

void Impl::handleSunsetSchedulerFetch(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleSunsetSchedulerFetch", ReplyStyle::Action, nullptr, 200, 200,
                                    "Sunset scheduler fetch error: {1}", "Sunset scheduler fetch unknown error",
                                    "error", true, 200};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        kesl::SunsetScheduler& scheduler = kesl::SunsetScheduler::instance();
        // Declared outside the block so that it outlives the lock.
        zyl::ErrorE result;
        {
            // The fetch method is called with the scheduler's fetch mutex held, so two requests do
            // not fetch at once. The block ends the lock before the status is read and the reply
            // is built.
            zyl::LockGuard<zyl::Mutex> fetch(scheduler.fetchMutex);
            result = scheduler._fetchAndUpdateSunsetTimes();
        }
        if (result == zyl::ErrorE::Ok) {
            ep.reply = {{"success", true}, {"message", "Sunset times fetched successfully"}};
        } else if (result == zyl::ErrorE::NotSupported) {
            // Not counted as an error of the request: the scheduler's own explanation goes out
            // under "message", and a fixed text stands in when it is absent, empty or no string.
            const json status = scheduler.getStatus();
            const auto it = status.find("last_error_message");
            const bool named = it != status.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
            ep.reply = {{"success", false}, {"message", named ? *it : json("Auto sunset mode not enabled")}};
        } else {
            ep.fail(200, "", "Failed to fetch sunset times");
        }
        // Logged for success and refusal alike; just an exception skips it.
        ENDPOINT_LOG(ep, Level::Debug, "Sunset scheduler fetch triggered");
    });
}

void Impl::handleLedStripAdd(const Request& req, Response& res) {
    static const EndpointSpec kSpec = ledSpec("handleLedStripAdd", "LED strip add POST received: {}",
                                              "LED strip add error: {1}", "LED strip add unknown error");
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        // All checks of the body run before the manager is asked for a change, so a bad body never
        // takes its lock.
        const json record = readRecord(stripRows(), ep.body());
        LEDStripDeviceConfig strip;
        // The hardware kind is fixed here and not read from the body; the strip read derives its
        // "two_wire_spi" from this value.
        strip.hardware.set(LEDHardwareE::SK9822);
        // The record serves as its own list of present keys, so the defaults for keys that were
        // not sent are stored as well.
        applyStrip(strip, record, record);
        size_t position = 0;
        const zyl::ErrorE result = LEDStripManager::instance()->edit([&](LEDStripConfigSet& change) {
            change.strips.push_back(strip);
            // Taken inside the callback, where the strip is known to be last: with two strips
            // present the new one gets 2. Reading the size afterwards could count a strip added by
            // another request.
            position = change.strips.size() - 1;
            return true;
        });
        if (result != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Error, "LED strip add failed with error code: {}", static_cast<int>(result));
            return ep.fail(refusedStatus(result), errorToStatusString(result), "Failed to add LED strip");
        }
        ENDPOINT_LOG(ep, Level::Info, "LED strip added successfully, new internal_id={}", position);
        ep.reply = {{"success", true}, {"message", "LED strip added successfully"}, {"internal_id", position}};
    });
}

void Impl::handleLedStripEdit(const Request& req, Response& res) {
    static const EndpointSpec kSpec =
        ledSpec("handleLedStripEdit", nullptr, "LED strip edit error: {1}", "LED strip edit unknown error");
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        size_t position = 0;
        if (!queryPosition(ep, position)) return;
        const json& body = ep.body();
        ENDPOINT_LOG(ep, Level::Debug, "LED strip edit POST received: internal_id={}, body={}", position,
                     maskedBody(ep.request().body, ep.request().get_header_value("Content-Type")));
        bool found = false;
        // Holds an exception from the body checks until the edit has ended, so it does not pass
        // through the LED manager while it is changing its settings.
        std::exception_ptr failure;
        const zyl::ErrorE result = LEDStripManager::instance()->edit([&](LEDStripConfigSet& change) {
            // Looked at before the body is read, so an unknown strip is answered with 404 even
            // when the body is bad as well.
            found = position < change.strips.size();
            if (!found) return false;
            try {
                // The record is built and checked completely before applyStrip is entered, so a
                // bad value cannot leave the strip half changed. The body is passed as the list of
                // keys to write.
                applyStrip(change.strips[position], readRecord(stripRows(), body), body);
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
            return true;
        });
        if (!found) return notFound(ep, "LED strip not found");
        // Raised again outside the edit, where it takes the same way as an exception from an add.
        if (failure) std::rethrow_exception(failure);
        if (result != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Error, "LED strip edit failed with error code: {}", static_cast<int>(result));
            return ep.fail(refusedStatus(result), errorToStatusString(result), "Failed to update LED strip");
        }
        ENDPOINT_LOG(ep, Level::Info, "LED strip {} edited successfully", position);
        ep.reply = {{"success", true}, {"message", "LED strip updated successfully"}};
    });
}

void Impl::handleLedZoneAdd(const Request& req, Response& res) {
    static const EndpointSpec kSpec = ledSpec("handleLedZoneAdd", "LED zone add POST received: {}",
                                              "LED zone add error: {1}", "LED zone add unknown error");
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        const json record = readRecord(zoneRows(), body);
        // Read before the zone is stored; an absent key gives an empty text, which skips the
        // assignment at the end.
        const std::string type = body.value("equipment_type", std::string());
        const LEDZone zone = buildZone(record);

        // Taken before the LED manager's lock, as in the zone edit and delete. Keep that order in
        // new code: two requests taking the locks the other way round could block each other. The
        // guard lasts to the end of the body and so covers the assignment.
        std::lock_guard<std::recursive_mutex> zones(ledZoneLock());
        size_t position = 0;
        const zyl::ErrorE result = LEDStripManager::instance()->edit([&](LEDStripConfigSet& change) {
            change.common.zones.push_back(zone);
            change.common.zonesChanged = true;
            position = change.common.zones.size() - 1;
            return true;
        });
        if (result != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Error, "LED zone add failed with error code: {}", static_cast<int>(result));
            return ep.fail(refusedStatus(result), errorToStatusString(result), "Failed to add LED zone");
        }
        // The reply is set before the assignment, and affiliateZone does not change it: it reports
        // the zone itself.
        ep.reply = {{"success", true}, {"message", "LED zone added successfully"}, {"internal_id", position}};
        ENDPOINT_LOG(ep, Level::Info, "LED zone added successfully, new internal_id={}", position);
        // The position is still right here because the zone lock keeps a delete from renumbering
        // the zones in between.
        if (!type.empty()) affiliateZone(ep, static_cast<unsigned int>(position), type, body);
    });
}

void Impl::handleLedZoneEdit(const Request& req, Response& res) {
    static const EndpointSpec kSpec =
        ledSpec("handleLedZoneEdit", nullptr, "LED zone edit error: {1}", "LED zone edit unknown error");
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        size_t position = 0;
        if (!queryPosition(ep, position)) return;
        const json& body = ep.body();
        ENDPOINT_LOG(ep, Level::Debug, "LED zone edit POST received: internal_id={}, body={}", position,
                     maskedBody(ep.request().body, ep.request().get_header_value("Content-Type")));

        std::lock_guard<std::recursive_mutex> zones(ledZoneLock());
        // Stays Missing also when the body checks fail, so the tests after the edit depend on
        // their order.
        enum { Edited, Builtin, Missing } outcome = Missing;
        std::exception_ptr failure;
        const zyl::ErrorE result = LEDStripManager::instance()->edit([&](LEDStripConfigSet& change) {
            std::vector<LEDZone>& list = change.common.zones;
            // Comes before the body is read, so a built-in zone is refused with 409 whatever the
            // request holds.
            if (position < list.size() && list[position].builtin()) {
                outcome = Builtin;
                return false;
            }
            if (position >= list.size()) return false;
            const LEDZone& current = list[position];
            // Starts from the zone's current values and is then overlaid with what was sent.
            json record = {{"led_offset", current.ledOffset()},
                           {"led_count", current.ledCount()},
                           {"z_index", current.zIndex()},
                           {"invert_direction", current.reverse()}};
            try {
                const json given = readRecord(zoneRows(), body);
                for (auto it = record.begin(); it != record.end(); ++it) {
                    // `given` also has defaults for keys that were not sent, so the body decides
                    // what to take. For a zone with offset 10 and count 5, {"led_count": 8} gives
                    // offset 10 and count 8; without the test the offset would fall back to 0.
                    if (body.contains(it.key())) *it = given[it.key()];
                }
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
            // The zone is replaced as a whole, direction included, after the record is complete.
            list[position] = buildZone(record);
            change.common.zonesChanged = true;
            outcome = Edited;
            return true;
        });
        if (outcome == Builtin) {
            ep.status = 409;
            ep.reply = {{"error", "built-in coverage zone cannot be modified"}};
            return;
        }
        // Must come before the Missing test: a bad body leaves the outcome at Missing, and the
        // client would be told that an existing zone was not found.
        if (failure) std::rethrow_exception(failure);
        if (outcome == Missing) return notFound(ep, "LED zone not found");
        if (result != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Error, "LED zone edit failed with error code: {}", static_cast<int>(result));
            return ep.fail(refusedStatus(result), errorToStatusString(result), "Failed to update LED zone");
        }
        ep.reply = {{"success", true}, {"message", "LED zone updated successfully"}};
        ENDPOINT_LOG(ep, Level::Info, "LED zone {} edited successfully", position);
        // Without the key the zone keeps its present equipment. An empty text is different from no
        // key: it goes on to affiliateZone and releases the zone.
        if (body.contains("equipment_type")) {
            // The conversion cannot fail this late, since readRecord has refused a type that is no
            // string before the zone was stored.
            affiliateZone(ep, static_cast<unsigned int>(position), body.at("equipment_type").get<std::string>(), body);
        }
    });
}

}  // namespace kesl::http
