#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "drivers/energymeter/energymeter_types.h"
#include "kesl/cp/internal_id.h"
#include "zyl/optional.h"
#include "zyl/parameter.h"
#include "zyl/string.h"

namespace kesl {

// One configured meter; members are named by their JSON keys.
struct EnergymeterConfig {
    zyl::Parameter<zyl::driver::energymeter::ManufacturerE> manufacturer{
        zyl::driver::energymeter::ManufacturerE::unknown};
    zyl::Parameter<zyl::driver::energymeter::ModelE> model{zyl::driver::energymeter::ModelE::unknown};
    zyl::Parameter<zyl::driver::energymeter::UsageE> usage{zyl::driver::energymeter::UsageE::enet_monitor};
    zyl::Parameter<zyl::driver::energymeter::ConnectionTypeE> communication{
        zyl::driver::energymeter::ConnectionTypeE::ip};
    zyl::Parameter<zyl::Optional<uint32_t>> led_zone_index;
    zyl::Parameter<zyl::String> ip{"192.168.1.100"};
    zyl::Parameter<uint32_t> ip_port{502u};
    zyl::Parameter<zyl::String> serial_port;
    zyl::Parameter<uint32_t> rs485_id{0u};                  // Modbus slave address, low 8 bits used
    zyl::Parameter<uint32_t> rs485_channel_id{1u};          // RS485 channel number
    zyl::Parameter<zyl::Optional<cp::InternalId>> evse_id;  // the paired charge point
    zyl::Parameter<uint32_t> pulses_per_kwh{1000u};
    zyl::Parameter<uint32_t> gpio_pin_for_pulses{0u};
    zyl::Parameter<zyl::driver::energymeter::PulseModeE> pulse_mode{
        zyl::driver::energymeter::PulseModeE::evse};
    zyl::Parameter<cp::InternalId> internal_id;
    zyl::Parameter<zyl::String> name;
    zyl::Parameter<bool> enable{true};
    zyl::Parameter<bool> user_added{false};
    zyl::Parameter<bool> pause_charging_on_connection_loss{false};
    zyl::Parameter<uint64_t> sync_version{uint64_t{0}};

    // The element of the "energymeters" section: sixteen keys.
    nlohmann::json serialize() const;
    // Reads the keys of an element of the section; keys absent or of another form keep their
    // fields. False when `data` is not an object (nothing is read).
    bool deserialize(const nlohmann::json& data);

    // The fields an edit compares (everything but pulse_mode and sync_version).
    bool sameSettings(const EnergymeterConfig& other) const;
};

// One entry of a change list handed to EnergymeterManager::set.
struct EnergymeterSet : EnergymeterConfig {
    EnergymeterSet() = default;
    EnergymeterSet(const EnergymeterConfig& config) : EnergymeterConfig(config) {}
};

// What the created driver reports.
struct EnergymeterInfo {
    zyl::Parameter<uint32_t> manufacturer;
    zyl::Parameter<uint32_t> model;
    zyl::Parameter<uint32_t> input_phase_count{3u};
};

// Snapshot of one meter.
struct EnergymeterGet {
    EnergymeterConfig config;
    EnergymeterInfo info;
    zyl::driver::energymeter::EnergymeterStatus status;

    bool online() const {
        return status.connectionState.value() == zyl::driver::energymeter::ConnectionStateE::Online;
    }
};

}  // namespace kesl
