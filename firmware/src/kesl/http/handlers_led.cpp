// LED endpoints: the common settings with night mode and location, the colour reset,
// identify, and the strip and zone lists, reads and deletes. Every change of the LED
// configuration is one read-modify-write under the LED manager's lock; a zone delete and the
// renumbering of the zone references run together under the zone lock.

#include <cctype>
#include <cstdio>
#include <string>
#include <utility>

#include "kesl/config/config_manager.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/http/error_status.h"
#include "kesl/http/http_service_impl.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/led/led_strip_manager.h"
#include "log/logging.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;

namespace {

// The state colours the API shows, by reply key.
const std::pair<const char*, LEDColorE> kApiColors[] = {
    {"color_idle_auth_required", LEDColorE::AuthorizationRequired},
    {"color_idle_auth_not_required", LEDColorE::AuthorizationNotRequired},
    {"color_idle_timer_active", LEDColorE::TimerIdle},
    {"color_init", LEDColorE::Init},
    {"color_charging", LEDColorE::Charging},
    {"color_charging_done", LEDColorE::ChargingDone},
    {"color_insufficient_current", LEDColorE::InsufficientCurrent},
};

// Both the settings read and the colour reset build their colour keys here, so a row added to the
// table shows up in both replies.
void putColors(json& reply, const LEDStripCommonConfig& common) {
    for (const auto& entry : kApiColors) {
        // Shows the colour in use; the default stored beside it in the pair is left out.
        reply[entry.first] = Impl::rgbToHex(common.color(entry.second).color.value());
    }
}

// A missing member and one of another kind both give the fallback; JSON true is no number here.
// Fractions are cut towards zero, so a stored 22.9 reads as 22.
int readInt(const json& object, const char* key, int fallback) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return fallback;
    if (it->is_number_float()) return static_cast<int>(it->get<double>());
    if (it->is_number_unsigned()) return static_cast<int>(it->get<uint64_t>());
    return static_cast<int>(it->get<int64_t>());
}

// Strict about the kind: a stored 1 or "true" is no boolean and gives the fallback.
bool readBool(const json& object, const char* key, bool fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Whole numbers count too, so a stored 50 reads as 50.0.
double readDouble(const json& object, const char* key, double fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// Returns a copy. A missing or misshapen member becomes an empty object, so the readers above need
// no check of their own and give their fallbacks.
json objectMember(const json& section, const char* key) {
    const auto it = section.find(key);
    return it != section.end() && it->is_object() ? *it : json::object();
}

// "internal_id" of the strip and zone reads: the standard unsigned conversion (leading blanks,
// trailing text ignored); a text without digits throws.
size_t readPosition(const std::string& text) { return static_cast<size_t>(std::stoul(text, nullptr, 10)); }

// "internal_id" of the deletes: a whole decimal number only.
bool readWholePosition(const std::string& text, size_t& out) {
    // Nine digits reach at most 999999999, which fits a 32-bit size_t, so the sum below cannot
    // overflow. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9) return false;
    size_t value = 0;
    for (char c : text) {
        // Signs, blanks and trailing text are all refused here, so " 1", "+1" and "1x" fail while
        // "007" gives 7.
        if (c < '0' || c > '9') return false;
        // For "42" the value goes 0, then 0 * 10 + 4 = 4, then 4 * 10 + 2 = 42.
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    // Written only after the whole text has passed; on false the caller's value is untouched.
    out = value;
    return true;
}

// Returns void so that a handler body can reply and leave in one statement, `return
// missingId(res);`. The two helpers below work the same way.
void missingId(httplib::Response& res) {
    writeJson(res, {{"error", "Missing internal_id parameter"}, {"status", "invalid_arguments"}}, 400);
}

void invalidId(httplib::Response& res) {
    writeJson(res, {{"error", "Invalid internal_id parameter"}, {"status", "invalid_arguments"}}, 400);
}

void notFound(httplib::Response& res, const char* what) {
    writeJson(res, {{"error", what}, {"status", "resource_not_found"}}, 404);
}

// Runs a handler body with the framing log lines; a failure becomes `failure` with the
// exception's text under "error" (logged with `label`).
template <typename F>
void ledHandler(const httplib::Request& req, httplib::Response& res, const char* label, json failure, int failureStatus,
                F body) {
    printRequest(req);
    try {
        // An early return inside the body leaves just the body, so the closing log line still
        // runs. Exceptions end in the handlers below and do not reach the HTTP server.
        body();
    } catch (const std::exception& e) {
        LOG_ERROR("{} error: {}", label, e.what());
        // The list endpoints pass an empty array as `failure`. A string key on a JSON array would
        // throw out of this handler, so their failure reply stays a plain [] and the text goes to
        // the log.
        if (failure.is_object()) failure["error"] = e.what();
        writeJson(res, failure, failureStatus);
    } catch (...) {
        LOG_ERROR("{} unknown error", label);
        if (failure.is_object()) failure["error"] = "Unknown error";
        writeJson(res, failure, failureStatus);
    }
    printRequestEnd(req);
}

}  // namespace

// Two upper-case digits per channel: 255, 128, 0 gives "#FF8000". hexToRgb reads the result back
// to the same colour.
std::string Impl::rgbToHex(const zyl::color::RGB& color) {
    // One '#', six digits and the terminating zero fill the eight bytes exactly.
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", color.r, color.g, color.b);
    return text;
}

// Reads six hex digits in either case, with or without a leading '#'. Text after the sixth digit
// is ignored; a shorter text or a wrong character gives an empty result.
zyl::Optional<zyl::color::RGB> Impl::hexToRgb(const std::string& text) {
    const size_t start = !text.empty() && text[0] == '#' ? 1 : 0;
    // Keeps the loop inside the text: "#FFF" has 4 characters where 1 + 6 are needed, so it is
    // refused.
    if (text.size() < start + 6) return {};
    uint8_t channels[3] = {};
    for (size_t i = 0; i < 6; ++i) {
        const char c = text[start + i];
        // The cast matters because isxdigit is undefined for negative char values, which bytes
        // above 127 can be.
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return {};
        // Relies on the check above: what is greater than '9' must be a letter. Setting bit 0x20
        // makes it lower case, so 'B' becomes 'b' and gives 1 + 10 = 11.
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        // i / 2 sends digits 0 and 1 to the first channel, 2 and 3 to the second, 4 and 5 to the
        // third. For "80" the channel goes 8, then 8 * 16 + 0 = 128; "FF" gives 255, so a byte is
        // enough.
        channels[i / 2] = static_cast<uint8_t>(channels[i / 2] * 16 + digit);
    }
    return zyl::color::RGB(channels[0], channels[1], channels[2]);
}

// ---- common settings ----

void Impl::handleLedConfigGet(const Request& req, Response& res) {
    // Does not go through ledHandler, because a failure here keeps what was already read: the
    // members filled so far are sent together with "error".
    printRequest(req);
    json reply = json::object();
    try {
        const LEDStripConfigGet config = LEDStripManager::instance()->get();
        reply["brightness"] = config.common.brightness_max.value();
        reply["auto_brightness"] = config.common.brightness_auto.value();
        // A constant; no setting is read for it.
        reply["enabled"] = true;
        putColors(reply, config.common);
        LOG_DEBUG("LED config GET: brightness={}, auto_brightness={}", config.common.brightness_max.value(),
                  config.common.brightness_auto.value());
        // Night mode and location are kept in the "led" section of the configuration manager,
        // apart from the LED manager's own settings, hence the second source.
        const json section = ConfigManager::instance().getSection("led");
        const json night = objectMember(section, "night_mode");
        // Each member falls back by itself. With nothing stored the reply shows the mode off,
        // brightness 20 and the hours 22:00 to 6:00.
        reply["night_mode"] = {{"enabled", readBool(night, "enabled", false)},
                               {"brightness", readInt(night, "brightness", 20)},
                               {"start_hour", readInt(night, "start_hour", 22)},
                               {"start_minute", readInt(night, "start_minute", 0)},
                               {"end_hour", readInt(night, "end_hour", 6)},
                               {"end_minute", readInt(night, "end_minute", 0)},
                               {"auto_sunset", readBool(night, "auto_sunset", false)}};
        const json location = objectMember(section, "location");
        // Latitude and longitude also fall back separately, so a section holding just "lat" is
        // shown with the default "lng".
        reply["location"] = {{"lat", readDouble(location, "lat", 50.0755)}, {"lng", readDouble(location, "lng", 14.4378)}};
    } catch (const std::exception& e) {
        LOG_ERROR("LED config GET error: {}", e.what());
        reply["error"] = e.what();
    } catch (...) {
        LOG_ERROR("LED config GET unknown error");
        reply["error"] = "Unknown error";
    }
    // Outside the try block, so the full reply and the partial one leave by the same path.
    writeJson(res, reply);
    printRequestEnd(req);
}

void Impl::handleLedConfigReset(const Request& req, Response& res) {
    ledHandler(req, res, "LED config RESET", {{"success", false}}, 200, [&res] {
        LOG_DEBUG("LED config RESET - resetting to factory defaults");
        // Carries the settings out of the callback, so the reply shows the state this reset
        // produced without a second read that could already see another change.
        LEDStripCommonConfig after;
        const zyl::ErrorE result = LEDStripManager::instance()->edit([&after](LEDStripConfigSet& change) {
            // Each pair holds its own default, so no table of factory colours is needed here.
            // Brightness and zones are not touched.
            for (LEDColorPair& pair : change.common.colors) pair.color.set(pair.defaultColor.value());
            // Has to follow the loop; copied earlier, the reply would show the old colours.
            after = change.common;
            return true;
        });
        // Checked before `after` is used, since after a refused edit it holds colours that were
        // not taken over.
        if (result != zyl::ErrorE::Ok) {
            LOG_ERROR("LED config reset failed with error code: {}", static_cast<int>(result));
            writeJson(res, {{"success", false}, {"error", "Failed to reset LED colors"}});
            return;
        }
        json reply = {{"success", true}, {"message", "LED colors reset to factory defaults"}};
        putColors(reply, after);
        reply["brightness"] = after.brightness_max.value();
        reply["auto_brightness"] = after.brightness_auto.value();
        LOG_INFO("LED colors reset to factory defaults successfully");
        writeJson(res, reply);
    });
}

void Impl::handleLedIdentify(const Request& req, Response& res) {
    printRequest(req);
    LEDStripManager::instance()->identify();
    writeJson(res, {{"status", "ok"}});
    printRequestEnd(req);
}

// ---- strips ----

void Impl::handleLedStripListGet(const Request& req, Response& res) {
    // A failure is answered with an empty array and status 200, so to a client it looks like a
    // device without strips; the log tells them apart.
    ledHandler(req, res, "LED strip list GET", json::array(), 200, [&res] {
        const LEDStripConfigGet config = LEDStripManager::instance()->get();
        json list = json::array();
        // A strip is known by its place in the list: three strips give [0, 1, 2]. These are the
        // values the other strip endpoints take as "internal_id".
        for (size_t i = 0; i < config.strips.size(); ++i) list.push_back(i);
        LOG_DEBUG("LED strip list GET: {} strips", config.strips.size());
        writeJson(res, list);
    });
}

void Impl::handleLedStripConfigGet(const Request& req, Response& res) {
    ledHandler(req, res, "LED strip config GET", {{"status", "general_error"}}, 500, [&req, &res] {
        if (!req.has_param("internal_id")) return missingId(res);
        // "3abc" reads as strip 3. A text without digits throws and ends in the 500 reply of
        // ledHandler, not in a 400.
        const size_t position = readPosition(req.get_param_value("internal_id"));
        const LEDStripConfigGet config = LEDStripManager::instance()->get();
        if (position >= config.strips.size()) return notFound(res, "LED strip not found");
        const LEDStripDeviceConfig& strip = config.strips[position];
        const bool sk9822 = strip.hardware.value() == LEDHardwareE::SK9822;
        const zyl::String model = LEDStripManager::ledHardwareToString(strip.hardware.value());
        // Name, manufacturer and "enable" are fixed values, and the connection type follows from
        // the hardware kind; the remaining members come from the strip's settings.
        writeJson(res, {{"internal_id", position},
                        {"name", ""},
                        {"manufacturer", "Unknown"},
                        {"model", std::string(model.c_str(), model.length())},
                        {"connection_type", sk9822 ? "two_wire_spi" : "unknown"},
                        {"enable", true},
                        {"invert_direction", strip.inverse.value()},
                        {"led_count", strip.led_count.value()},
                        {"gpio_pin_for_data", strip.gpio_data.value()},
                        {"gpio_pin_for_clk", strip.gpio_clk.value()},
                        {"gpio_active_low", strip.gpio_active_low.value()}});
        LOG_DEBUG("LED strip config GET: internal_id={}", position);
    });
}

void Impl::handleLedStripDelete(const Request& req, Response& res) {
    ledHandler(req, res, "LED strip delete", {{"success", false}, {"status", "general_error"}}, 200, [&req, &res] {
        if (!req.has_param("internal_id")) return missingId(res);
        size_t position = 0;
        if (!readWholePosition(req.get_param_value("internal_id"), position)) return invalidId(res);
        LOG_DEBUG("LED strip delete received: internal_id={}", position);
        // Set inside the callback and read after it, because the manager's result alone does not
        // say whether the position existed.
        bool found = false;
        const zyl::ErrorE result = LEDStripManager::instance()->edit([position, &found](LEDStripConfigSet& change) {
            // The bound is tested inside the edit, against the list being changed; a test on an
            // earlier read could be out of date by now.
            found = position < change.strips.size();
            // Later strips move down by one: after deleting 1 of 0 to 3, the old 2 answers to 1. A
            // client has to read the list again before it deletes another.
            if (found) change.strips.erase(change.strips.begin() + static_cast<std::ptrdiff_t>(position));
            return found;
        });
        // Tested before the result, so a missing strip is a 404 whatever the edit returned for the
        // callback's false.
        if (!found) return notFound(res, "LED strip not found");
        if (result != zyl::ErrorE::Ok) {
            LOG_ERROR("LED strip delete failed with error code: {}", static_cast<int>(result));
            writeJson(res, {{"success", false}, {"error", "Failed to delete LED strip"},
                            {"status", errorToStatusString(result)}});
            return;
        }
        LOG_INFO("LED strip {} deleted successfully", position);
        writeJson(res, {{"success", true}, {"message", "LED strip deleted successfully"}});
    });
}

// ---- zones ----

void Impl::handleLedZoneListGet(const Request& req, Response& res) {
    ledHandler(req, res, "LED zone list GET", json::array(), 200, [&res] {
        const LEDStripConfigGet config = LEDStripManager::instance()->get();
        json list = json::array();
        for (size_t i = 0; i < config.common.zones.size(); ++i) {
            json zone = {{"index", i}};
            // The key is left out for ordinary zones, so clients test for its presence and do not
            // expect a false.
            if (LEDStripManager::isProtectedZone(config, i)) zone["builtin"] = true;
            list.push_back(zone);
        }
        LOG_DEBUG("LED zone list GET: {} zones", config.common.zones.size());
        writeJson(res, list);
    });
}

void Impl::handleLedZoneConfigGet(const Request& req, Response& res) {
    ledHandler(req, res, "LED zone config GET", {{"status", "general_error"}}, 500, [&req, &res] {
        if (!req.has_param("internal_id")) return missingId(res);
        const size_t position = readPosition(req.get_param_value("internal_id"));
        const LEDStripConfigGet config = LEDStripManager::instance()->get();
        if (position >= config.common.zones.size()) return notFound(res, "LED zone not found");
        const LEDZone& zone = config.common.zones[position];
        json reply = {{"internal_id", position},      {"enable", true},
                      {"invert_direction", zone.reverse()}, {"led_offset", zone.ledOffset()},
                      {"led_count", zone.ledCount()}, {"z_index", zone.zIndex()}};

        // An unset reference matches no zone. Without the first test, equipment with no zone would
        // have to be told apart from equipment on zone 0 in some other way.
        const auto names = [position](const zyl::Optional<uint32_t>& ref) { return ref && *ref == position; };
        std::string type;
        zyl::Optional<std::string> id;
        // A protected zone belongs to the device itself and is settled before the references are
        // searched. The id stays unset and is sent as null.
        if (LEDStripManager::isProtectedZone(config, position)) {
            type = "device";
        }
        // The search goes through charge points, then the device, then the energy meters; each
        // step is skipped once a type is found, so the first match wins.
        if (type.empty()) {
            cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();
            for (const cp::InternalId& cpId : cps.getIds()) {
                cp::general::DeveloperConfig cpConfig;
                // A charge point whose settings cannot be read is passed over, and the search goes
                // on.
                if (cps.developerGetConfig(cpId, cpConfig) == zyl::ErrorE::Ok && names(cpConfig.led_zone_index.value())) {
                    type = "cp";
                    const zyl::String text = cpId.toString();
                    id = std::string(text.c_str(), text.length());
                    break;
                }
            }
        }
        if (type.empty() && names(KESLHTTPService::deviceManager().deviceGet().config.led_zone_index.value())) {
            type = "device";
            // There is one device, so its id is a fixed text. Ids are sent as strings for all
            // equipment kinds.
            id = std::string("1");
        }
        if (type.empty()) {
            for (const EnergymeterGet& meter : EnergymeterManager::instance().get()) {
                if (names(meter.config.led_zone_index.value())) {
                    type = "energymeter";
                    id = std::to_string(meter.config.internal_id.value().value());
                    break;
                }
            }
        }
        // For a zone that nothing refers to, the type is an empty string and the id is null.
        reply["equipment_type"] = type;
        reply["equipment_internal_id"] = id ? json(*id) : json(nullptr);
        LOG_DEBUG("LED zone config GET: internal_id={}, equipment_type={}, equipment_internal_id={}", position, type,
                  id ? *id : std::string("null"));
        writeJson(res, reply);
    });
}

void Impl::handleLedZoneDelete(const Request& req, Response& res) {
    ledHandler(req, res, "LED zone delete", {{"success", false}, {"status", "general_error"}}, 200, [&req, &res] {
        if (!req.has_param("internal_id")) return missingId(res);
        size_t position = 0;
        if (!readWholePosition(req.get_param_value("internal_id"), position)) return invalidId(res);
        LOG_DEBUG("LED zone delete received: internal_id={}", position);

        // The delete and the renumbering of the references are one step for other zone changes.
        std::lock_guard<std::recursive_mutex> zones(ledZoneLock());
        // Starts as Missing, so the out-of-range exit of the callback needs no assignment.
        enum { Deleted, Builtin, Missing } outcome = Missing;
        const zyl::ErrorE result = LEDStripManager::instance()->edit([position, &outcome](LEDStripConfigSet& change) {
            std::vector<LEDZone>& list = change.common.zones;
            // The bound comes first in the condition, which keeps the element access valid for a
            // position past the end.
            if (position < list.size() && list[position].builtin()) {
                outcome = Builtin;
                return false;
            }
            if (position >= list.size()) return false;
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
            outcome = Deleted;
            return true;
        });
        if (outcome == Builtin) {
            writeJson(res, {{"error", "built-in coverage zone cannot be modified"}}, 409);
            return;
        }
        if (outcome == Missing) return notFound(res, "LED zone not found");
        // Reached when the callback erased the zone but the manager did not accept the change.
        // Leaving here keeps the references as they were, in step with the unchanged list.
        if (result != zyl::ErrorE::Ok) {
            LOG_ERROR("LED zone delete failed with error code: {}", static_cast<int>(result));
            writeJson(res, {{"success", false}, {"error", "Failed to delete LED zone"},
                            {"status", errorToStatusString(result)}});
            return;
        }
        // Positions after the deleted zone have moved: with zone 2 gone, the old 3 is now 2, and
        // equipment pointing at 3 must follow. It runs after a successful delete and with the zone
        // lock still held, so no other zone change sees old references with the new list.
        remapLedZoneAffiliationsAfterDelete(static_cast<unsigned int>(position));
        LOG_INFO("LED zone {} deleted successfully", position);
        writeJson(res, {{"success", true}, {"message", "LED zone deleted successfully"}});
    });
}

}  // namespace kesl::http
