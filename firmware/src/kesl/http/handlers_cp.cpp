// Charge-point creation, update, removal and the authorisation endpoints.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kesl/config/config_manager.h"
#include "kesl/cp/cp_factory.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/simulator/simulator_factory.h"
#include "kesl/http/endpoint_frame.h"
#include "kesl/http/error_status.h"
#include "kesl/http/field_rows.h"
#include "kesl/led/led_strip_manager.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using kesl::cp::VendorE;
using logging::Level;
namespace f = fields;

namespace {

constexpr const char* kSection = "charging_points";

std::string toStd(const zyl::String& text) { return std::string(text.c_str(), text.length()); }

const f::FieldTable& commonRows() {
    static const f::FieldTable rows = {
        {"current_flow", f::kAny, f::Target::Record, f::Rule::Copy, AccessLevel::User, nullptr},
        {"connection_type", f::kAny, f::Target::Record, f::Rule::Copy, AccessLevel::User, nullptr},
        {"model", f::kAny, f::Target::Record, f::Rule::Copy, AccessLevel::User, nullptr},
        {"name", f::kAny, f::Target::Record, f::Rule::Copy, AccessLevel::User, nullptr},
    };
    return rows;
}

// Vendor 1 ("id" is set before these rows: "evse_id", else "id", else 1).
const f::FieldTable& didodozaRows() {
    using f::Rule;
    static const f::FieldTable rows = {
        {"connector_id", f::kNumber, f::Target::Record, Rule::Number, AccessLevel::User, 1},
        {"rs485_channel_id", f::kNumber, f::Target::Record, Rule::Number, AccessLevel::User, 1},
        {"priority", f::kNumber, f::Target::Record, Rule::Number, AccessLevel::User, 0},
        {"charging_power_default", f::kNumber, f::Target::Record, Rule::Number, AccessLevel::User, 11000},
        {"charging_power_max", f::kNumber, f::Target::Record, Rule::Number, AccessLevel::User, 22000},
        {"charging_mode", f::kString, f::Target::Record, Rule::TextOr, AccessLevel::User, "3-phase"},
        {"charging_mode_default", f::kString, f::Target::Record, Rule::TextOr, AccessLevel::User, "3-phase"},
        {"outlet_type", f::kString, f::Target::Record, Rule::TextOr, AccessLevel::User, "socket"},
        {"outlet_standard", f::kString, f::Target::Record, Rule::TextOnly, AccessLevel::User, nullptr},
        {"indicator_badge", f::kString, f::Target::Record, Rule::TextOnly, AccessLevel::User, nullptr},
        {"led_zone_index", f::kNumber, f::Target::Record, Rule::Number, AccessLevel::User, 0},
        {"last_session_start", f::kAny, f::Target::Record, Rule::Fixed, AccessLevel::User, 0},
        {"last_session_end", f::kAny, f::Target::Record, Rule::Fixed, AccessLevel::User, 0},
    };
    return rows;
}

const f::FieldTable& vectorRows() {
    using f::Rule;
    auto copy = [](const char* key) {
        return f::FieldRow{key, f::kAny, f::Target::Record, Rule::Copy, AccessLevel::User, nullptr};
    };
    static const f::FieldTable rows = {
        copy("ip_address"),
        copy("port"),
        copy("username"),
        copy("password"),
        copy("connector_id"),
        copy("connector_type"),
        copy("mqtt_config"),
        copy("charging_voltage_max"),
        copy("charging_current_max"),
        copy("charging_energy_max"),
        copy("charging_power_limit"),
        copy("outlet_type"),
        copy("outlet_standard"),
        {"indicator_badge", f::kString, f::Target::Record, Rule::TextOnly, AccessLevel::User, nullptr},
        {"priority", f::kNumber, f::Target::Record, Rule::Number, AccessLevel::User, 0},
        {"enable", f::kBool, f::Target::Record, Rule::Boolean, AccessLevel::User, true},
        {"charging_mode", f::kAny, f::Target::Record, Rule::CopyOr, AccessLevel::User, "dc"},
        {"last_session_start", f::kAny, f::Target::Record, Rule::Fixed, AccessLevel::User, 0},
        {"last_session_end", f::kAny, f::Target::Record, Rule::Fixed, AccessLevel::User, 0},
        {"led_zone_index", f::kNumber, f::Target::Record, Rule::Number, AccessLevel::User, 0},
    };
    return rows;
}

// The keys an update stores, with their kinds and the lowest level that may change them.
// Applied keys are taken by the charge-point manager, which stores its own form of them;
// Record keys are stored as given for the next start. Vendor identity and connection keys
// need the developer level; keys outside the table are not stored.
const f::FieldTable& updateRows() {
    using f::Target;
    constexpr unsigned kText = f::kString;
    constexpr unsigned kCount = f::kUnsigned;
    constexpr unsigned kReal = f::kNumber;
    auto row = [](const char* key, unsigned kinds, Target target, AccessLevel level) {
        return f::FieldRow{key, kinds, target, f::Rule::Copy, level, nullptr};
    };
    static const f::FieldTable rows = {
        row("name", kText, Target::Applied, AccessLevel::User),
        row("enable", f::kBool, Target::Applied, AccessLevel::User),
        row("charging_power_limit", kCount, Target::Applied, AccessLevel::User),
        row("priority", kCount, Target::Applied, AccessLevel::User),
        row("connector_id", kCount, Target::Applied, AccessLevel::User),
        row("price_per_kwh", kReal, Target::Record, AccessLevel::User),
        row("fee", kReal, Target::Record, AccessLevel::User),
        row("fee_currency", kText, Target::Record, AccessLevel::User),
        row("occupancy_fee", kReal, Target::Record, AccessLevel::User),
        row("occupancy_fee_threshold", kCount, Target::Record, AccessLevel::User),
        row("occupancy_fee_session_start", kReal, Target::Record, AccessLevel::User),
        row("occupancy_fee_session_start_sec", kCount, Target::Record, AccessLevel::User),
        row("link", kText, Target::Record, AccessLevel::User),
        row("outlet_type", kText, Target::Record, AccessLevel::User),
        row("outlet_standard", kText, Target::Record, AccessLevel::User),
        row("indicator_badge", kText, Target::Record, AccessLevel::User),
        row("charging_mode", kText, Target::Record, AccessLevel::User),
        row("charging_mode_default", kText, Target::Record, AccessLevel::User),
        row("charging_power_max", kCount, Target::Applied, AccessLevel::Service),
        row("led_zone_index", kCount | f::kNull, Target::Applied, AccessLevel::Service),
        row("charging_power_default", kCount, Target::Record, AccessLevel::Service),
        row("phase_count", kCount, Target::Record, AccessLevel::Service),
        row("bus_address", kCount, Target::Applied, AccessLevel::Developer),
        row("model", kText, Target::Record, AccessLevel::Developer),
        row("current_flow", kText, Target::Record, AccessLevel::Developer),
        row("connection_type", kText, Target::Record, AccessLevel::Developer),
        row("id", kCount, Target::Record, AccessLevel::Developer),
        row("evse_id", kCount, Target::Record, AccessLevel::Developer),
        row("rs485_channel_id", kCount, Target::Record, AccessLevel::Developer),
        row("ip_address", kText, Target::Record, AccessLevel::Developer),
        row("port", kCount, Target::Record, AccessLevel::Developer),
        row("username", kText, Target::Record, AccessLevel::Developer),
        row("password", kText, Target::Record, AccessLevel::Developer),
        row("connector_type", kText, Target::Record, AccessLevel::Developer),
        row("mqtt_config", f::kObject, Target::Record, AccessLevel::Developer),
        row("charging_voltage_max", kReal, Target::Record, AccessLevel::Developer),
        row("charging_current_max", kReal, Target::Record, AccessLevel::Developer),
        row("charging_energy_max", kReal, Target::Record, AccessLevel::Developer),
    };
    return rows;
}

// A JSON number as the library reads it into an unsigned integer; anything else (booleans
// included) raises its type error.
uint64_t numberU64(const json& value) {
    if (!value.is_number()) {
        throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
    }
    return value.get<uint64_t>();
}

// The connector number a change names: an unsigned JSON integer other than 0.
zyl::Optional<uint32_t> namedConnector(const json& body) {
    const auto it = body.find("connector_id");
    if (it == body.end() || !it->is_number_unsigned()) return {};
    const auto number = static_cast<uint32_t>(it->get<uint64_t>());
    if (number == 0) return {};
    return number;
}

std::string connectorTaken(uint32_t connector, InternalId holder) {
    return "connector_id " + std::to_string(connector) + " is already used by CP " + toStd(holder.toString());
}

// Owning vendor of a charge point: the body's "manufacturer", the stored record, the
// simulator's knowledge, else Didodoza.
VendorE owningVendor(const json& body, InternalId id) {
    if (const auto it = body.find("manufacturer"); it != body.end()) {
        const VendorE named = kesl::cp::stringToVendor(it->get<std::string>().c_str());
        if (named != VendorE::None) return named;
    }
    const json section = kesl::ConfigManager::instance().getSection(kSection);
    if (section.is_array()) {
        for (const json& entry : section) {
            if (!entry.is_object() || !entry.contains("internal_id")) continue;
            const zyl::Optional<InternalId> stored = parseInternalId(entry.at("internal_id"));
            if (!stored.hasValue() || *stored != id) continue;
            if (const auto m = entry.find("manufacturer"); m != entry.end()) {
                const VendorE named = kesl::cp::stringToVendor(m->get<std::string>().c_str());
                if (named != VendorE::None) return named;
            } else if (const auto flow = entry.find("current_flow"); flow != entry.end()) {
                return flow->get<std::string>() == "dc" ? VendorE::Vector : VendorE::Didodoza;
            }
            break;
        }
    }
    return kesl::cp::simulator::SimulatorFactory::instance().exists(id) ? VendorE::Simulator : VendorE::Didodoza;
}

bool sameId(const json& entry, InternalId id) {
    if (!entry.is_object() || !entry.contains("internal_id")) return false;
    const zyl::Optional<InternalId> stored = parseInternalId(entry.at("internal_id"));
    return stored.hasValue() && *stored == id;
}

// Erases the first "charging_points" entry of `id` and saves, as one step under the
// configuration manager's lock.
zyl::ErrorE eraseRecordAndSave(InternalId id) {
    kesl::ConfigManager& config = kesl::ConfigManager::instance();
    auto section = config.arraySection(kSection);
    json& array = section.get();
    for (auto it = array.begin(); it != array.end(); ++it) {
        if (sameId(*it, id)) {
            array.erase(it);
            break;
        }
    }
    return config.save();
}

// Appends `record` and saves, as one step under the configuration manager's lock; a failed
// save takes the record out of the document again.
zyl::ErrorE appendRecordAndSave(const json& record, InternalId id) {
    kesl::ConfigManager& config = kesl::ConfigManager::instance();
    auto section = config.arraySection(kSection);
    section.get().push_back(record);
    const zyl::ErrorE saved = config.save();
    if (saved != zyl::ErrorE::Ok) {
        json& array = section.get();
        for (auto it = array.begin(); it != array.end(); ++it) {
            if (sameId(*it, id)) {
                array.erase(it);
                break;
            }
        }
    }
    return saved;
}

const char* const kNotStored = "The change is in effect but was not stored: the next start will not have it";

}  // namespace

zyl::ErrorE Impl::eraseCPRecordAndSave(InternalId id) { return eraseRecordAndSave(id); }

void Impl::handleGenericCPAdd(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleGenericCPAdd", ReplyStyle::ActionStatus, "Generic CP add POST received: {}"};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (!body.is_object()) {
            ENDPOINT_LOG(ep, Level::Error, "CP add refused: body is not a JSON object");
            return ep.fail(400, "invalid_arguments", "Body must be a JSON object");
        }
        ensureFactoriesRegistered();
        kesl::cp::ICPFactory* factory = kesl::cp::CPFactoryRegistry::instance().findFactory(body);
        if (factory == nullptr) {
            ENDPOINT_LOG(ep, Level::Error, "No factory found for CP configuration");
            return ep.fail(400, "resource_not_found",
                           "No factory found for this configuration. Check manufacturer/current_flow fields.");
        }
        const std::string vendorName = factory->vendorName();
        ENDPOINT_LOG(ep, Level::Debug, "Using factory: {}", vendorName);

        // Every typed key is read before anything changes.
        kesl::cp::CPCreationContext context;
        if (const auto flow = body.find("current_flow"); flow != body.end()) {
            const std::string text = flow->get<std::string>();
            if (zyl::String(text.c_str()).ciCompare("dc") == 0) context.currentFlow = kesl::cp::common::CurrentFlowE::dc;
        }
        context.config = body;
        json record = {{"manufacturer", vendorName}};
        f::buildRecord(commonRows(), body, record);
        const VendorE vendor = factory->vendor();
        if (vendor == VendorE::Didodoza) {
            uint32_t evse = 1;
            if (!numberMember(body, "evse_id", evse, UINT32_MAX)) numberMember(body, "id", evse, UINT32_MAX);
            record["id"] = evse;
            f::buildRecord(didodozaRows(), body, record);
            context.rs485ChannelId = record["rs485_channel_id"].get<uint32_t>();
        } else if (vendor == VendorE::Vector) {
            f::buildRecord(vectorRows(), body, record);
        }
        zyl::Optional<uint32_t> zone;
        if (const auto it = body.find("led_zone_index"); it != body.end() && it->is_number_unsigned()) {
            zone = static_cast<uint32_t>(it->get<uint64_t>());
        }

        std::lock_guard<std::mutex> connectorGuard(connectorLock());
        if (const zyl::Optional<uint32_t> connector = namedConnector(body); connector.hasValue()) {
            const zyl::Optional<InternalId> holder = GeneralCPManager::instance().findByConnectorId(*connector);
            if (holder.hasValue()) {
                const std::string text = connectorTaken(*connector, *holder);
                ENDPOINT_LOG(ep, Level::Warn, "CP add rejected: {}", text);
                return ep.fail(409, "invalid_arguments", text);
            }
        }

        const InternalId id = InternalId::generate();
        record["internal_id"] = id.value();
        context.internalId = id;
        if (const zyl::ErrorE saved = appendRecordAndSave(record, id); saved != zyl::ErrorE::Ok) {
            InternalId::release(id);
            ENDPOINT_LOG(ep, Level::Error, "Failed to save unified config");
            return ep.fail(500, errorToStatusString(saved), "Failed to save config");
        }

        const kesl::cp::CPCreationResult result = factory->create(context);
        if (result.error != zyl::ErrorE::Ok) {
            // Nothing of the charge point stays: no record, the id free again.
            eraseRecordAndSave(id);
            InternalId::release(id);
            ENDPOINT_LOG(ep, Level::Warn, "Failed to create CP {}: {}", toStd(id.toString()), toStd(result.message));
            return ep.fail(500, errorToStatusString(result.error), toStd(result.message));
        }
        const InternalId created = result.internalId;
        GeneralCPManager& manager = GeneralCPManager::instance();
        // The record is what the charge point is created from at the next start.
        json stored = record;
        stored.erase("internal_id");
        manager.updateVendorConfigsAndSave({{created, stored}});
        // The zone leaves its other owners, then the developer store gives it to the new one.
        std::lock_guard<std::recursive_mutex> zoneGuard(ledZoneLock());
        if (zone.hasValue()) {
            kesl::LEDStripManager* leds = kesl::LEDStripManager::instance();
            if (leds == nullptr || !kesl::LEDStripManager::isProtectedZone(leds->get(), *zone)) {
                clearLedZoneAffiliations(*zone);
            }
        }
        kesl::cp::general::DeveloperConfig developer;
        if (manager.developerGetConfig(created, developer) == zyl::ErrorE::Ok) {
            json copy = body;
            copy["manufacturer"] = vendorName;
            developer.deserialize(copy);
            manager.developerSetConfig(created, developer, nullptr);
        }
        ep.reply["success"] = true;
        ep.reply["message"] = "Charging point added and activated successfully.";
        ep.reply["instant_activation"] = true;
        ep.reply["internal_id"] = created.value();
        ep.reply["vendor"] = vendorName;
        ENDPOINT_LOG(ep, Level::Info, "Charging point added and instantly activated - vendor: {}, internal_id: {}",
                     vendorName, toStd(created.toString()));
    });
}

void Impl::handleGenericCPUpdate(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleGenericCPUpdate", ReplyStyle::ActionStatus,
                                    "Generic CP update POST received: {}"};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        ensureFactoriesRegistered();
        const zyl::Optional<InternalId> parsed = ep.requireInternalId(false);
        if (!parsed.hasValue()) return;
        const InternalId id = *parsed;
        if (const f::FieldRow* misfit = f::firstMisfit(updateRows(), body)) {
            ENDPOINT_LOG(ep, Level::Warn, "CP update rejected: invalid value for \"{}\"", misfit->key);
            return ep.fail(400, "invalid_arguments", std::string("Invalid value for ") + misfit->key);
        }
        AccessLevel asked = AccessLevel::User;
        if (const auto it = body.find("privilege"); it != body.end()) {
            const std::string text = it->get<std::string>();
            if (text == "service") asked = AccessLevel::Service;
            if (text == "developer") asked = AccessLevel::Developer;
        }
        const AccessLevel level = holdsLevel(callerLevel(ep.request()), asked) ? asked : AccessLevel::User;

        std::lock_guard<std::mutex> connectorGuard(connectorLock());
        GeneralCPManager& manager = GeneralCPManager::instance();
        if (const zyl::Optional<uint32_t> connector = namedConnector(body); connector.hasValue()) {
            const zyl::Optional<InternalId> holder = manager.findByConnectorId(*connector);
            if (holder.hasValue() && *holder != id) {
                const std::string text = connectorTaken(*connector, *holder);
                ENDPOINT_LOG(ep, Level::Warn, "CP update rejected: {}", text);
                return ep.fail(409, "invalid_arguments", text);
            }
        }
        const VendorE vendor = owningVendor(body, id);
        kesl::cp::ICPFactory* factory = kesl::cp::CPFactoryRegistry::instance().getFactory(vendor);
        const zyl::ErrorE result = factory == nullptr
                                       ? zyl::ErrorE::NotFound
                                       : factory->update(id, body, static_cast<kesl::cp::PrivilegesE>(level));
        if (result != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Warn, "Failed to update CP {}: {}", toStd(id.toString()), zylErrorToString(result));
            return ep.fail(500, errorToStatusString(result), "Failed to update charging point");
        }
        const zyl::ErrorE saved = manager.updateVendorConfigsAndSave({{id, f::mergeSet(updateRows(), body, level)}});
        if (saved != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Error, "CP {} updated but not stored: {}", toStd(id.toString()),
                         zylErrorToString(saved));
            return ep.fail(500, errorToStatusString(saved), kNotStored);
        }
        ep.reply["success"] = true;
        ep.reply["message"] = "Charging point updated successfully.";
        ep.reply["internal_id"] = id.value();
        ENDPOINT_LOG(ep, Level::Info, "Charging point updated - internal_id: {}", toStd(id.toString()));
    });
}

void Impl::handleGenericCPRemove(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleGenericCPRemove", ReplyStyle::ActionStatus,
                                    "Generic CP remove POST received: {}"};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        const zyl::Optional<InternalId> parsed = ep.requireInternalId(false);
        if (!parsed.hasValue()) return;
        const InternalId id = *parsed;
        const bool force = body.value("force", false);
        const VendorE vendor = owningVendor(body, id);
        kesl::cp::ICPFactory* factory = kesl::cp::CPFactoryRegistry::instance().getFactory(vendor);
        const zyl::ErrorE result = factory == nullptr ? zyl::ErrorE::NotFound : factory->remove(id, force);
        if (result != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Warn, "Failed to remove CP {}: {}", toStd(id.toString()), zylErrorToString(result));
            return ep.fail(500, errorToStatusString(result), "Failed to remove charging point");
        }
        if (const zyl::ErrorE saved = eraseRecordAndSave(id); saved != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Error, "CP {} removed but not stored: {}", toStd(id.toString()),
                         zylErrorToString(saved));
            return ep.fail(500, errorToStatusString(saved), kNotStored);
        }
        ep.reply["success"] = true;
        ep.reply["message"] = "Charging point removed successfully.";
        ep.reply["internal_id"] = id.value();
        ENDPOINT_LOG(ep, Level::Info, "Charging point removed - internal_id: {}", toStd(id.toString()));
    });
}

void Impl::handleCPAuthorize(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleCPAuthorize", ReplyStyle::ActionStatus, "CP authorize POST received: {}"};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (!body.is_object() || !body.contains("internal_id")) {
            return ep.fail(400, "invalid_arguments", "Missing internal_id");
        }
        const uint64_t number = numberU64(body.at("internal_id"));
        const std::string token = body.contains("token") ? body.at("token").get<std::string>() : "api_auth";
        const zyl::ErrorE result = GeneralCPManager::instance().authorize(
            InternalId(static_cast<uint32_t>(number)), token.c_str(), kesl::cp::common::AuthorizedByE::remote);
        if (result != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Warn, "Failed to authorize CP {}: {}", number, zylErrorToString(result));
            return ep.fail(500, errorToStatusString(result), "Failed to authorize charging point");
        }
        ep.reply["success"] = true;
        ep.reply["message"] = "Charging point authorized successfully.";
        ep.reply["internal_id"] = number;
        ENDPOINT_LOG(ep, Level::Info, "Charging point authorized - internal_id: {}", number);
    });
}

void Impl::handleCPDeauthorize(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleCPDeauthorize", ReplyStyle::ActionStatus,
                                    "CP deauthorize POST received: {}"};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        GeneralCPManager& manager = GeneralCPManager::instance();
        zyl::ErrorE result = zyl::ErrorE::Ok;
        if (body.is_object() && body.contains("internal_id")) {
            const uint64_t number = numberU64(body.at("internal_id"));
            ep.reply["internal_id"] = number;
            result = manager.deauthorize(InternalId(static_cast<uint32_t>(number)),
                                         kesl::cp::common::AuthorizedByE::unknown);
        } else if (body.is_object() && body.contains("token")) {
            const std::string token = body.at("token").get<std::string>();
            ep.reply["token"] = token;
            result = manager.deauthorize(zyl::String(token.c_str()));
        } else {
            return ep.fail(400, "invalid_arguments", "Missing internal_id or token");
        }
        if (result != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Warn, "Failed to deauthorize CP: {}", zylErrorToString(result));
            return ep.fail(500, errorToStatusString(result), "Failed to deauthorize charging point");
        }
        ep.reply["success"] = true;
        ep.reply["message"] = "Charging point deauthorized successfully.";
        ENDPOINT_LOG(ep, Level::Info, "Charging point deauthorized");
    });
}

}  // namespace kesl::http
