#include "kesl/config/config_defaults.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace kesl::config {
namespace {

using json = nlohmann::json;

json colour(int r, int g, int b) { return json::array({r, g, b}); }

json deviceDefaults() {
    json s = json::object();
    s["custom_name"] = "KESL charger";
    s["operator_name"] = "KESL tech";
    s["auto_authorize"] = false;
    s["deactivate"] = false;
    s["deactivated_temporarily"] = false;
    s["reactivation_timestamp"] = 0;
    s["charging_strategy"] = "boost";
    s["charging_restoration"] = false;
    s["charging_restoration_max_downtime_sec"] = 0;
    s["charging_power_max_user"] = 22000;
    s["main_circuit_breaker_current_max"] = 32;
    s["charger_circuit_breaker_current_max"] = 32;
    s["input_phase_count"] = 1;
    s["restrict_charging_on_energymeter_connection_loss"] = true;
    s["restrict_charging_on_electrical_network_anomaly_detection"] = true;
    s["restrict_charging_on_ocpp_connection_loss"] = true;
    s["restrict_charging_on_critical_temperature"] = true;
    s["vendor"] = "KESL tech";
    s["model"] = "Brostmel";
    return s;
}

json ledDefaults() {
    struct Colour {
        const char* key;
        int r, g, b;
    };
    static const Colour colours[] = {
        {"led_color_auth_required", 0, 100, 255},
        {"led_color_auth_not_required", 0, 255, 20},
        {"led_color_charging", 0, 255, 20},
        {"led_color_charging_done", 255, 255, 255},
        {"led_color_ev_connected", 0, 100, 255},
        {"led_color_cannot_authorize_error", 0, 0, 255},
        {"led_color_init", 255, 255, 255},
        {"led_color_rfid_rejected", 255, 0, 0},
        {"led_color_rfid_accepted", 0, 255, 0},
        {"led_color_general_error", 255, 0, 0},
        {"led_color_energymeter_offline", 255, 0, 255},
        {"led_color_rfid_reader_offline", 255, 255, 0},
        {"led_color_timer_idle", 0, 100, 255},
        {"led_color_insufficient_current", 0, 255, 20},
    };
    json s = json::object();
    s["brightness_max"] = 100;
    s["brightness_auto"] = true;
    for (const auto& c : colours) {
        s[c.key] = colour(c.r, c.g, c.b);
        s[std::string(c.key) + "_default"] = colour(c.r, c.g, c.b);
    }
    s["led_strip"] = json::array();
    s["led_zone"] = json::array();
    return s;
}

json rfidDefaults() {
    json s = json::object();
    s["rfid_authorization_enabled"] = true;
    s["readers_config"] = json::array();
    return s;
}

json modbusDefaults() {
    json s = json::object();
    s["enabled"] = true;
    s["ip"] = "0.0.0.0";
    s["port"] = 30502;
    return s;
}

json ocppEndpointDefaults() {
    json s = json::object();
    s["server_url"] = "";
    s["use_ssl"] = false;
    s["insecure_skip_verify"] = false;
    s["ca_cert"] = "";
    s["client_cert"] = "";
    s["client_key"] = "";
    return s;
}

json protocolsDefaults() {
    json s = json::object();
    s["user_access"]["modbus_tcp"] = false;
    s["user_access"]["mqtt"] = false;

    s["modbus_tcp"]["enabled"] = false;
    s["modbus_tcp"]["bind_address"] = "127.0.0.1";
    s["modbus_tcp"]["port"] = 30502;
    s["modbus_tcp"]["allowed_masters"] = json::array();

    json& mqtt = s["mqtt"];
    mqtt["enabled"] = false;
    mqtt["broker_address"] = "";
    mqtt["port"] = 1883;
    mqtt["username"] = "";
    mqtt["password"] = "";
    mqtt["topic"] = "";
    mqtt["client_id"] = "";
    mqtt["use_tls"] = false;
    mqtt["insecure_skip_verify"] = false;
    mqtt["ca_cert"] = "";
    mqtt["client_cert"] = "";
    mqtt["client_key"] = "";

    json& ocpp = s["ocpp"];
    ocpp["enabled"] = false;
    ocpp["version"] = "1.6";
    ocpp["station_id"] = "";
    ocpp["heartbeat_interval"] = 30;
    // Plain FTP and HTTP transfers of diagnostics and firmware only when the installer allows them
    ocpp["allow_plain_file_transfer"] = false;
    ocpp["ocpp16"] = ocppEndpointDefaults();
    ocpp["ocpp20"] = ocppEndpointDefaults();
    return s;
}

json groupDefaults() {
    json s = json::object();
    s["topological_group_id"] = 0;
    s["energy_group_id"] = 0;
    s["is_master"] = false;
    s["discovery_enabled"] = true;
    return s;
}

json supportDefaults() {
    json s = json::object();
    s["allow_remote_support"] = false;
    // No built-in server: the installer sets "host:port".
    s["server_address"] = "";
    s["server_public_key"] = "";
    return s;
}

json cloudStreamDefaults() {
    json s = json::object();
    // No built-in server: the installer sets the IPv4 address.
    s["address"] = "";
    s["port"] = 20020u;
    s["log_dir"] = "/var/log/kesl";
    s["max_request_size"] = 1048576;
    s["max_response_size"] = 1048576;
    s["max_file_size"] = 1073741824;
    s["reconnect_timeout_sec"] = 10;
    s["cert_chain_path"] = "/data/cert/ca/server-ca-chain.cert.pem";
    s["cert_path"] = "/data/cert/client/device.crt";
    s["key_path"] = "/data/cert/client/device.key";
    s["cert_dir"] = "/data/cert/client";
    s["private_key_dir"] = "/data/cert/client";
    s["verify_cert"] = true;
    // This channel carries remote commands: the server's host name is checked
    // unless an installer turns the check off.
    s["skip_hostname_check"] = false;
    return s;
}

}  // namespace

bool buildDefaultSection(json& document, const std::string& name) {
    json value;
    if (name == "device") {
        value = deviceDefaults();
    } else if (name == "led") {
        value = ledDefaults();
    } else if (name == "energymeters" || name == "buttons" || name == "charging_points") {
        value = json::array();
    } else if (name == "rfid") {
        value = rfidDefaults();
    } else if (name == "modbus") {
        value = modbusDefaults();
    } else if (name == "protocols") {
        value = protocolsDefaults();
    } else if (name == "group") {
        value = groupDefaults();
    } else if (name == "support") {
        value = supportDefaults();
    } else if (name == "cloud_stream") {
        value = cloudStreamDefaults();
    } else {
        return false;
    }
    document[name] = std::move(value);
    return true;
}

}  // namespace kesl::config
