#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "kesl/enums/kesl_enums.h"
#include "kesl/event/event_base.h"
#include "kesl/kesl_device/device_config.h"
#include "zyl/error.h"
#include "zyl/parameter.h"
#include "zyl/string.h"
#include "zyl/time.h"
#include "zyl/version.h"

namespace kesl {

// What the station is: firmware version, model, serial numbers, platform, update channel
// and what it supports.
struct DeviceInfo {
    DeviceInfo();

    // "vendor" comes from the "device" section of config.json ("KESL tech" when absent).
    nlohmann::json serialize() const;

    zyl::Parameter<zyl::Version> fw_version;
    zyl::Parameter<device::DeviceModelE> model;
    zyl::Parameter<zyl::String> serial_number;
    zyl::Parameter<zyl::String> hw_config;
    zyl::Parameter<zyl::String> rpi_serial;
    zyl::Parameter<zyl::String> platform;
    zyl::Parameter<zyl::String> update_channel;
    zyl::Parameter<uint32_t> timer_max_count;
    zyl::Parameter<device::ChargingStrategySupportE> boost_support;
    zyl::Parameter<device::ChargingStrategySupportE> normal_support;
    zyl::Parameter<device::ChargingStrategySupportE> eco_support;
};

// The device state and the service's running time in whole seconds.
struct DeviceStatus {
    DeviceStatus();

    // {"status": state text, "runtime": seconds}
    nlohmann::json serialize() const;

    zyl::Parameter<device::StateE> state;
    zyl::Parameter<zyl::time::TimeValue> runtime;  // whole seconds
};

// This station's settings for coordination and discovery: the "group" section.
struct DeviceGroupConfig {
    DeviceGroupConfig();

    nlohmann::json serialize() const;
    // A missing key leaves its field; a group id that is not a number ends the reading with
    // ParserError (the keys read before it stay stored).
    zyl::ErrorE deserialize(nlohmann::json const& document);

    zyl::Parameter<uint64_t> topological_group_id;
    zyl::Parameter<uint64_t> energy_group_id;
    zyl::Parameter<bool> is_master;
    zyl::Parameter<bool> discovery_enabled;
    zyl::Parameter<bool> group_current_limit_enabled;
    zyl::Parameter<uint32_t> station_priority;
    zyl::Parameter<uint32_t> update_interval_ms;
    zyl::Parameter<uint32_t> failover_timeout_ms;
    zyl::Parameter<uint32_t> slave_timeout_ms;
};

// The device status for local websocket clients ("device_event"); persistent, so a
// receiver created later gets the latest one.
class DeviceStatusEvent : public zyl::event::SerializableEventBase {
public:
    static constexpr uint32_t ID = 40;

    explicit DeviceStatusEvent(DeviceStatus const& status);

    zyl::UniquePtr<zyl::event::EventBase> clone() const override;
    // {"event": "device_event", "payload": {"status": DeviceStatus JSON}}
    nlohmann::json serialize() const override;

    DeviceStatus const& status() const { return m_status; }

private:
    DeviceStatus m_status;
};

// A snapshot of the device model, taken under the device manager's mutex.
struct DeviceGet {
    DeviceConfig config;
    DeviceStatus status;
    DeviceInfo info;
};

}  // namespace kesl
