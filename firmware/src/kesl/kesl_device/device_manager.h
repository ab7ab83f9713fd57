#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "kesl/enums/kesl_enums.h"
#include "kesl/kesl_button_manager.h"
#include "kesl/kesl_device/device_port.h"
#include "zyl/error.h"
#include "zyl/mutex.h"

namespace kesl {

// The device settings the station's services are configured from ("device" section).
struct DeviceSettings {
    bool auto_authorize = false;
    device::ChargingStrategyE charging_strategy = device::ChargingStrategyE::boost;
    bool charging_restoration = false;
    int64_t charging_restoration_max_downtime_sec = 0;
    uint32_t charging_power_user_max_w = 22000;
    uint32_t main_circuit_breaker_current_max = 32;
    uint32_t charger_circuit_breaker_current_max = 32;
    uint32_t input_phase_count = 1;  // never 0
    float nominal_voltage = 230.0f;  // always above 0

    // Reads the keys present in `section`; a key of the wrong JSON type leaves its default
    // and logs a warning.
    static DeviceSettings fromJson(nlohmann::json const& section);
};

// Brings the device's services up and down in their fixed order and holds the device's
// sync version. No thread of its own: it runs on its callers' threads.
//
// Lock order: charge-point manager, then the device mutex, then the configuration manager.
// The device mutex is never held while another manager is called.
class DeviceManager : public DevicePort {
public:
    static DeviceManager& instance();

    // Installs itself in devicePortSlot(); further instances exist only in tests.
    DeviceManager();
    ~DeviceManager() override;
    DeviceManager(DeviceManager const&) = delete;
    DeviceManager& operator=(DeviceManager const&) = delete;

    // False when a mandatory step failed; the steps done stay done (stop() follows).
    bool start();
    void stop();

    // Reads the "device" section and applies it.
    zyl::ErrorE configLoad();
    // Replaces the live settings and pushes the electrical ones to the current limiter.
    void deviceSet(DeviceSettings const& settings);
    DeviceSettings settings() const;

    // DevicePort
    bool autoAuthorize() const override;
    uint64_t nextSyncVersion() override;
    void addTombstone(zyl::String const& entityType, cp::InternalId const& id) override;

    ButtonManager& buttonManager() { return m_buttons; }

private:
    mutable zyl::Mutex m_mutex;
    DeviceSettings m_settings;
    uint64_t m_syncVersion = 0;
    ButtonManager m_buttons;
};

}  // namespace kesl
