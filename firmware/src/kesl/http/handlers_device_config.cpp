// Device configuration update, group and support settings updates, and the equipment list.

#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "kesl/coordination/group_current_limit_manager.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/enums/kesl_enums.h"
#include "kesl/http/endpoint_frame.h"
#include "kesl/http/field_rows.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/led/led_zone.h"
#include "kesl/rfid/rfid_manager.h"

namespace kesl::http {

using nlohmann::json;
using Impl = KESLHTTPService::KESLHTTPServiceImpl;
using kesl::DeviceConfig;
using logging::Level;
namespace f = fields;

namespace {

constexpr const char* kDeviceConfigHandler = "handleDeviceConfigSet";

zyl::String text(const json& value) {
    const std::string& s = value.get_ref<const std::string&>();
    return zyl::String(s.c_str());
}

std::string toStd(const zyl::String& value) { return std::string(value.c_str(), value.length()); }

// Whole numbers only; a value outside the field's range leaves the field as it is.
template <typename T>
void storeWhole(zyl::Parameter<T>& field, const json& value) {
    T number{};
    if (config::readNumber(value, number, config::Fraction::Refuse)) field.set(number);
}

template <typename T>
void storeReal(zyl::Parameter<T>& field, const json& value) {
    T number{};
    if (config::readNumber(value, number)) field.set(number);
}

void storeStrategy(DeviceConfig& c, const json& v) { c.charging_strategy.set(device::stringToChargingStrategy(text(v))); }

void storeVoltage(DeviceConfig& c, const json& v) {
    float volts = 0.0f;
    if (!config::readNumber(v, volts)) return;  // beyond a float's range
    if (!(volts > 0.0f)) {
        logging::logAt(Level::Warn, "src/kesl_http_service", __LINE__, kDeviceConfigHandler,
                       "nominal_voltage<=0 invalid; coercing to 230 V");
        volts = 230.0f;
    }
    c.nominal_voltage.set(volts);
}

void storePhases(DeviceConfig& c, const json& v) {
    uint32_t phases = 0;
    if (v.is_string()) {
        phases = device::stringToPhaseCount(text(v));
    } else if (!config::readNumber(v, phases, config::Fraction::Refuse)) {
        return;  // beyond 32 bits
    }
    if (phases == 0) {
        logging::logAt(Level::Warn, "src/kesl_http_service", __LINE__, kDeviceConfigHandler,
                       "input_phase_count=0 is invalid; coercing to 1");
        phases = 1;
    }
    c.input_phase_count.set(phases);
}

void storeAction(DeviceConfig& c, const json& v) {
    c.ocpp_connection_loss_action.set(
        zyl::String(v.get_ref<const std::string&>() == "deauthorize" ? "deauthorize" : "pause"));
}

void storeMainMeter(DeviceConfig& c, const json& v) {
    zyl::Optional<cp::InternalId> id;
    if (v.is_string()) {
        const zyl::Optional<cp::InternalId> parsed = cp::InternalId::fromString(text(v));
        if (parsed.hasValue() && parsed.value().value() != 0) id = parsed;
    } else {
        id = parseInternalIdOptional(v);
    }
    c.main_energymeter_internal_id.set(id);
}

void storeReactivateAt(DeviceConfig& c, const json& v) {
    if (v.is_null()) {
        c.reactivation_timestamp.set(int64_t(0));
    } else {
        storeWhole(c.reactivation_timestamp, v);
    }
}

using Row = f::MergeRow<DeviceConfig>;
constexpr unsigned kText = f::kString;
constexpr unsigned kFlag = f::kBool;
constexpr unsigned kCount = f::kUnsigned;
constexpr unsigned kInteger = f::kUnsigned | f::kNegative;
constexpr unsigned kReal = f::kNumber;

// The body's keys in the order they are merged: grouped keys before their flat twins, which
// win. Location and contacts exist only inside their groups.
const f::MergeTable<DeviceConfig>& deviceConfigRows() {
    static const f::MergeTable<DeviceConfig> rows = {
        {nullptr, "custom_name", kText, [](DeviceConfig& c, const json& v) { c.custom_name.set(text(v)); }},
        {nullptr, "operator_name", kText, [](DeviceConfig& c, const json& v) { c.operator_name.set(text(v)); }},
        {"charging", "strategy", kText, storeStrategy},
        {"charging", "restore", kFlag, [](DeviceConfig& c, const json& v) { c.charging_restoration.set(v.get<bool>()); }},
        {"charging", "max_restoration_downtime_sec", kCount,
         [](DeviceConfig& c, const json& v) { storeWhole(c.charging_restoration_max_downtime_sec, v); }},
        {"charging", "charging_power_user_max_w", kCount,
         [](DeviceConfig& c, const json& v) { storeWhole(c.charging_power_user_max_w, v); }},
        {"charging", "auto_authorize", kFlag, [](DeviceConfig& c, const json& v) { c.auto_authorize.set(v.get<bool>()); }},
        {"charging", "deactivate", kFlag, [](DeviceConfig& c, const json& v) { c.deactivate.set(v.get<bool>()); }},
        {"charging", "reactivate_at_utc", kCount | f::kNull, storeReactivateAt},
        {nullptr, "charging_strategy", kText, storeStrategy},
        {nullptr, "charging_restoration", kFlag,
         [](DeviceConfig& c, const json& v) { c.charging_restoration.set(v.get<bool>()); }},
        {nullptr, "charging_restoration_max_downtime_sec", kCount,
         [](DeviceConfig& c, const json& v) { storeWhole(c.charging_restoration_max_downtime_sec, v); }},
        {nullptr, "charging_power_user_max_w", kCount,
         [](DeviceConfig& c, const json& v) { storeWhole(c.charging_power_user_max_w, v); }},
        {nullptr, "auto_authorize", kFlag, [](DeviceConfig& c, const json& v) { c.auto_authorize.set(v.get<bool>()); }},
        {nullptr, "deactivate", kFlag, [](DeviceConfig& c, const json& v) { c.deactivate.set(v.get<bool>()); }},
        {nullptr, "deactivated_temporarily", kFlag,
         [](DeviceConfig& c, const json& v) { c.deactivated_temporarily.set(v.get<bool>()); }},
        {nullptr, "reactivation_timestamp", kCount,
         [](DeviceConfig& c, const json& v) { storeWhole(c.reactivation_timestamp, v); }},
        {"electrical_parameters", "nominal_voltage", kReal, storeVoltage},
        {"electrical_parameters", "main_circuit_breaker_current_max", kCount,
         [](DeviceConfig& c, const json& v) { storeWhole(c.main_circuit_breaker_current_max, v); }},
        {"electrical_parameters", "charger_circuit_breaker_current_max", kCount,
         [](DeviceConfig& c, const json& v) { storeWhole(c.charger_circuit_breaker_current_max, v); }},
        {"electrical_parameters", "input_phase_count", kText | kCount, storePhases},
        {nullptr, "charger_circuit_breaker_current_max", kCount,
         [](DeviceConfig& c, const json& v) { storeWhole(c.charger_circuit_breaker_current_max, v); }},
        {nullptr, "main_circuit_breaker_current_max", kCount,
         [](DeviceConfig& c, const json& v) { storeWhole(c.main_circuit_breaker_current_max, v); }},
        {nullptr, "input_phase_count", kCount | kText, storePhases},
        {"restrictions", "restrict_charging_on_energymeter_connection_loss", kFlag,
         [](DeviceConfig& c, const json& v) { c.restrict_charging_on_energymeter_connection_loss.set(v.get<bool>()); }},
        {"restrictions", "restrict_charging_on_electrical_network_anomaly_detection", kFlag,
         [](DeviceConfig& c, const json& v) {
             c.restrict_charging_on_electrical_network_anomaly_detection.set(v.get<bool>());
         }},
        {"restrictions", "restrict_charging_on_server_connection_loss", kFlag,
         [](DeviceConfig& c, const json& v) { c.restrict_charging_on_ocpp_connection_loss.set(v.get<bool>()); }},
        {"restrictions", "ocpp_connection_loss_deauth_delay_sec", kCount,
         [](DeviceConfig& c, const json& v) { storeWhole(c.ocpp_connection_loss_deauth_delay_sec, v); }},
        {"restrictions", "ocpp_connection_loss_action", kText, storeAction},
        {nullptr, "restrict_charging_on_energymeter_connection_loss", kFlag,
         [](DeviceConfig& c, const json& v) { c.restrict_charging_on_energymeter_connection_loss.set(v.get<bool>()); }},
        {nullptr, "restrict_charging_on_electrical_network_anomaly_detection", kFlag,
         [](DeviceConfig& c, const json& v) {
             c.restrict_charging_on_electrical_network_anomaly_detection.set(v.get<bool>());
         }},
        {nullptr, "restrict_charging_on_ocpp_connection_loss", kFlag,
         [](DeviceConfig& c, const json& v) { c.restrict_charging_on_ocpp_connection_loss.set(v.get<bool>()); }},
        {nullptr, "ocpp_connection_loss_deauth_delay_sec", kCount,
         [](DeviceConfig& c, const json& v) { storeWhole(c.ocpp_connection_loss_deauth_delay_sec, v); }},
        {nullptr, "ocpp_connection_loss_action", kText, storeAction},
        {nullptr, "restrict_charging_on_critical_temperature", kFlag,
         [](DeviceConfig& c, const json& v) { c.restrict_charging_on_critical_temperature.set(v.get<bool>()); }},
        {nullptr, "nominal_voltage", kReal, storeVoltage},
        {nullptr, "main_energymeter_internal_id", f::kAny, storeMainMeter},
        {nullptr, "led_zone_index", f::kAny,
         [](DeviceConfig& c, const json& v) { c.led_zone_index.set(parseLedZoneIndex(v)); }},
        {nullptr, "log_level", kText, [](DeviceConfig& c, const json& v) { c.log_level.set(text(v)); }},
        {"location", "timezone_gmt", kInteger,
         [](DeviceConfig& c, const json& v) { storeWhole(c.location.timezone_gmt, v); }},
        {"location", "address", kText, [](DeviceConfig& c, const json& v) { c.location.address.set(text(v)); }},
        {"location", "city", kText, [](DeviceConfig& c, const json& v) { c.location.city.set(text(v)); }},
        {"location", "postal_code", kText, [](DeviceConfig& c, const json& v) { c.location.postal_code.set(text(v)); }},
        {"location", "country", kText, [](DeviceConfig& c, const json& v) { c.location.country.set(text(v)); }},
        {"location", "latitude", kReal, [](DeviceConfig& c, const json& v) { storeReal(c.location.latitude, v); }},
        {"location", "longitude", kReal, [](DeviceConfig& c, const json& v) { storeReal(c.location.longitude, v); }},
        {"station_operator", "company_name", kText,
         [](DeviceConfig& c, const json& v) { c.station_operator.company_name.set(text(v)); }},
        {"station_operator", "address", kText,
         [](DeviceConfig& c, const json& v) { c.station_operator.address.set(text(v)); }},
        {"station_operator", "phone", kText,
         [](DeviceConfig& c, const json& v) { c.station_operator.phone.set(text(v)); }},
        {"station_operator", "email", kText,
         [](DeviceConfig& c, const json& v) { c.station_operator.email.set(text(v)); }},
        {"station_operator", "website", kText,
         [](DeviceConfig& c, const json& v) { c.station_operator.website.set(text(v)); }},
        {"station_operator", "registration_id", kText,
         [](DeviceConfig& c, const json& v) { c.station_operator.registration_id.set(text(v)); }},
        {"station_operator", "vat_id", kText,
         [](DeviceConfig& c, const json& v) { c.station_operator.vat_id.set(text(v)); }},
        {"service_provider", "company_name", kText,
         [](DeviceConfig& c, const json& v) { c.service_provider.company_name.set(text(v)); }},
        {"service_provider", "address", kText,
         [](DeviceConfig& c, const json& v) { c.service_provider.address.set(text(v)); }},
        {"service_provider", "phone", kText,
         [](DeviceConfig& c, const json& v) { c.service_provider.phone.set(text(v)); }},
        {"service_provider", "email", kText,
         [](DeviceConfig& c, const json& v) { c.service_provider.email.set(text(v)); }},
        {"service_provider", "website", kText,
         [](DeviceConfig& c, const json& v) { c.service_provider.website.set(text(v)); }},
    };
    return rows;
}

// ---- support settings ----

constexpr size_t kMaxPublicKeyBytes = 8192;

bool dnsName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    size_t label = 0;
    for (size_t i = 0; i <= host.size(); ++i) {
        const char c = i < host.size() ? host[i] : '.';
        if (c == '.') {
            if (label == 0 || label > 63 || host[i - 1] == '-') return false;
            label = 0;
            continue;
        }
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !(c == '-' && label > 0)) return false;
        ++label;
    }
    return true;
}

bool ipLiteral(const std::string& host, int family) {
    unsigned char buffer[16];
    return inet_pton(family, host.c_str(), buffer) == 1;
}

bool portText(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    const unsigned long value = std::stoul(port);
    return value >= 1 && value <= 65535;
}

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 literal; the empty text names no
// server.
bool supportServerAddressValid(const std::string& address) {
    if (address.empty()) return true;
    if (address.front() == '[') {
        const size_t close = address.find(']');
        if (close == std::string::npos || !ipLiteral(address.substr(1, close - 1), AF_INET6)) return false;
        const std::string rest = address.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && portText(rest.substr(1)));
    }
    const size_t colon = address.find(':');
    if (colon != std::string::npos && address.find(':', colon + 1) != std::string::npos) {
        return ipLiteral(address, AF_INET6);
    }
    const std::string host = address.substr(0, colon);
    if (colon != std::string::npos && !portText(address.substr(colon + 1))) return false;
    return ipLiteral(host, AF_INET) || dnsName(host);
}

// Printable ASCII with line breaks and tabs (PEM, OpenSSH or base64 text), at most 8 KiB.
bool supportPublicKeyValid(const std::string& key) {
    if (key.size() > kMaxPublicKeyBytes) return false;
    for (char c : key) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!((u >= 0x20 && u < 0x7f) || c == '\n' || c == '\r' || c == '\t')) return false;
    }
    return true;
}

}  // namespace

void Impl::handleDeviceConfigSet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{kDeviceConfigHandler, ReplyStyle::Status, "Device config POST received: {}"};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        if (!body.is_object()) throw InvalidArguments("Body must be a JSON object");
        // Read, merge and apply under the device's edit lock; a merge cut short by an exception
        // applies nothing (the frame answers it).
        const zyl::ErrorE result = KESLHTTPService::deviceManager().editConfig(
            [&ep, &body](DeviceConfig& config) {
                try {
                    f::mergeRows(deviceConfigRows(), body, config);
                } catch (const json::exception& e) {
                    ENDPOINT_LOG(ep, Level::Error, "[DeviceConfig] Deserialize JSON error: {}", e.what());
                    throw;
                } catch (const std::exception& e) {
                    ENDPOINT_LOG(ep, Level::Error, "[DeviceConfig] Deserialize exception: {}", e.what());
                    throw;
                } catch (...) {
                    ENDPOINT_LOG(ep, Level::Error, "[DeviceConfig] Deserialize unknown exception");
                    throw;
                }
            },
            true);
        if (result != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] {}", __LINE__, zylErrorToString(result));
            ep.fail(500, "general_error");
        }
    });
}

void Impl::handleDeviceGroupConfigSet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleDeviceGroupConfigSet", ReplyStyle::Status,
                                    "Device group config POST received: {}"};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        const json& body = ep.body();
        // Keys the body leaves out keep their values; the section's other members (the
        // coordination's own) are kept by the device manager's save.
        bool readFailed = false;
        uint32_t priority = 0;
        const zyl::ErrorE result = KESLHTTPService::deviceManager().editGroupConfig(
            [&body, &readFailed, &priority](kesl::DeviceGroupConfig& group) {
                const zyl::ErrorE read = group.deserialize(body);
                readFailed = read != zyl::ErrorE::Ok;
                priority = group.station_priority.value();
                return read;
            });
        if (result != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] {}", __LINE__, zylErrorToString(result));
            ep.fail(readFailed ? 400 : 500, "general_error");
            return;
        }
        // A saved priority is the station's from now on, also while group limiting runs.
        if (body.is_object() && body.contains("station_priority")) {
            coordination::GroupCurrentLimitManager::instance().setPriority(priority);
        }
    });
}

void Impl::handleSupportConfigSet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleSupportConfigSet", ReplyStyle::Action, nullptr, 500, 500,
                                    "Support config save error [{}]: {}", "HTTP service error [{}] Unknown exception",
                                    "message"};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        if (!holdsLevel(callerLevel(ep.request()), AccessLevel::Developer)) {
            ENDPOINT_LOG(ep, Level::Warn, "HTTP service error [{}] developer level required", __LINE__);
            return ep.fail(403, "unauthorized", "Developer level required");
        }
        // A parse error's text can quote the body, and with it the key: not echoed.
        json body = json::parse(ep.request().body, nullptr, false, false);
        if (body.is_discarded() || !body.is_object()) {
            ENDPOINT_LOG(ep, Level::Error, "Support config save error: body is not a JSON object");
            return ep.fail(400, "invalid_arguments", "Body must be a JSON object");
        }
        // Every key is checked before anything is stored.
        const auto allow = body.find("allow_remote_support");
        const auto address = body.find("server_address");
        const auto key = body.find("server_public_key");
        const char* refused = nullptr;
        if (allow != body.end() && !allow->is_boolean()) {
            refused = "allow_remote_support must be a boolean";
        } else if (address != body.end() &&
                   !(address->is_string() && supportServerAddressValid(address->get_ref<const std::string&>()))) {
            refused = "server_address must be host or host:port";
        } else if (key != body.end() &&
                   !(key->is_string() && supportPublicKeyValid(key->get_ref<const std::string&>()))) {
            refused = "server_public_key must be printable text of at most 8192 bytes";
        }
        if (refused != nullptr) {
            ENDPOINT_LOG(ep, Level::Warn, "Support config refused: {}", refused);
            return ep.fail(400, "invalid_arguments", refused);
        }

        // Stored and saved as one step under the configuration manager's lock; a failed save
        // puts the section back as it was.
        kesl::ConfigManager& config = kesl::ConfigManager::instance();
        zyl::ErrorE saved = zyl::ErrorE::Ok;
        bool enabled = false;
        {
            auto section = config.section("support");
            json& stored = section.get();
            if (!stored.is_object()) stored = json::object();
            const json before = stored;
            if (allow != body.end()) stored["allow_remote_support"] = *allow;
            if (address != body.end()) stored["server_address"] = *address;
            if (key != body.end()) stored["server_public_key"] = *key;
            saved = config.save();
            if (saved != zyl::ErrorE::Ok) stored = before;
            enabled = stored.value("allow_remote_support", false);
        }
        if (saved != zyl::ErrorE::Ok) {
            ENDPOINT_LOG(ep, Level::Error, "Support config save error: {}", zylErrorToString(saved));
            return ep.fail(500, "general_error", "Support config not saved");
        }
        ENDPOINT_LOG(ep, Level::Info, "Support config saved (remote support {})", enabled ? "on" : "off");
        ep.reply["success"] = true;
        ep.reply["message"] = "Support config saved";
    });
}

void Impl::handleDeviceEquipmentListGet(const Request& req, Response& res) {
    static const EndpointSpec kSpec{"handleDeviceEquipmentListGet", ReplyStyle::Status};
    runEndpoint(kSpec, __LINE__, req, res, [](Endpoint& ep) {
        json& reply = ep.reply;
        const kesl::DeviceGet device = KESLHTTPService::deviceManager().deviceGet();
        reply["device"] = {{"name", toStd(device.config.custom_name.value())}};

        json cps = json::array();
        kesl::cp::GeneralCPManager& manager = kesl::cp::GeneralCPManager::instance();
        for (const kesl::cp::CPListItem& item : manager.list().items) {
            json entry = {{"internal_id", item.internalId.value()},
                          {"current_flow", toStd(kesl::cp::common::currentFlowToString(item.currentFlow))},
                          {"manufacturer", toStd(item.manufacturer)}};
            kesl::cp::general::DeveloperConfig settings;
            if (manager.developerGetConfig(item.internalId, settings) == zyl::ErrorE::Ok) {
                entry["connector_id"] = settings.connector_id.value();
                if (item.manufacturer.ciCompare("didodoza") == 0) {
                    const json vendor = manager.vendorConfigJsonGet(item.internalId);
                    const auto id = vendor.is_object() ? vendor.find("id") : vendor.end();
                    uint32_t evse = 0;
                    if (id != vendor.end() && id->is_number() && config::readNumber(*id, evse, config::Fraction::Cut)) {
                        entry["evse_id"] = evse;
                    }
                }
            }
            cps.push_back(std::move(entry));
        }
        reply["cp_list"] = std::move(cps);

        json meters = json::array();
        for (const kesl::EnergymeterGet& meter : kesl::EnergymeterManager::instance().get()) {
            meters.push_back({{"internal_id", meter.config.internal_id.value().value()},
                              {"name", toStd(meter.config.name.value())},
                              {"is_main", meter.config.usage.value() == zyl::driver::energymeter::UsageE::enet_monitor}});
        }
        reply["energymeter_list"] = std::move(meters);

        json readers = json::array();
        for (const kesl::rfid::RFIDConfig& reader : kesl::rfid::RFIDManager::instance().config().readers_config) {
            readers.push_back({{"internal_id", reader.internal_id.value().value()}, {"name", ""}});
        }
        reply["rfid_reader_list"] = std::move(readers);
        ENDPOINT_LOG(ep, Level::Debug, "Device equipment list GET");
    });
}

}  // namespace kesl::http
