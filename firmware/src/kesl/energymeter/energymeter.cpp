#include <utility>

#include "drivers/energymeter/energymeter_network.h"
#include "drivers/energymeter/energymeter_rs485.h"
#include "drivers/energymeter/energymeter_simulator.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/kesl_rs485_service.h"
#include "kesl/led/led_effect_port.h"
#include "log/logging.h"
#include "zyl/assert.h"
#include "zyl/singleton.h"

namespace kesl {
namespace {

namespace em = zyl::driver::energymeter;
using DevicePtr = zyl::UniquePtr<em::EnergymeterDeviceBase>;

constexpr long kModbusPollPeriodMs = 1000;
constexpr long kNetworkPeriodMs = 1500;
constexpr unsigned short kNetworkPort = 80;

template <typename T, typename... Args>
DevicePtr make(Args&&... args) {
    return DevicePtr(new T(std::forward<Args>(args)...));
}

// A Modbus RTU driver of type T on the resolved bus, or none.
template <typename T>
DevicePtr makeModbus(const EnergymeterConfig& cfg, const char* label) {
    const std::shared_ptr<zyl::driver::board::RS485Channel> bus = Energymeter::resolveRS485Bus(cfg, label);
    if (!bus) {
        LOG_ERROR("RS485 service not available for {}", label);
        return DevicePtr();
    }
    return make<T>(*bus, static_cast<uint8_t>(cfg.rs485_id.value() & 0xFF),
                   zyl::time::Millis(kModbusPollPeriodMs), cfg.usage.value());
}

template <typename T>
DevicePtr makeNetwork(const EnergymeterConfig& cfg) {
    return make<T>(cfg.usage.value(), network::NetworkAddress(cfg.ip.value(), kNetworkPort),
                   zyl::time::Millis(kNetworkPeriodMs));
}

DevicePtr unsupportedModel(const EnergymeterConfig& cfg) {
    LOG_ERROR("Unsupported energymeter model {}", em::emModelToString(cfg.model.value()));
    return DevicePtr();
}

DevicePtr unsupportedConnection(const EnergymeterConfig& cfg) {
    LOG_ERROR("Unsupported energymeter connection type {}",
              em::emConnectionTypeToString(cfg.communication.value()));
    return DevicePtr();
}

// The model's Modbus driver or its pulse driver, by communication.
template <typename Rtu, typename Pulse>
DevicePtr modbusOrPulse(const EnergymeterConfig& cfg, const char* label) {
    switch (cfg.communication.value()) {
        case em::ConnectionTypeE::modbus_rtu_rs485:
            return makeModbus<Rtu>(cfg, label);
        case em::ConnectionTypeE::pulse_evse:
            return make<Pulse>(cfg.usage.value());
        default:
            return unsupportedConnection(cfg);
    }
}

em::EnergymeterRS485Base* asModbus(em::EnergymeterDeviceBase* device) {
    if (device == nullptr || device->getConnectionType() != em::ConnectionTypeE::modbus_rtu_rs485) {
        return nullptr;
    }
    return dynamic_cast<em::EnergymeterRS485Base*>(device);
}

}  // namespace

void Energymeter::setArg(void* arg) {
    ZYL_ASSERT(arg != nullptr);
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    m_arg = arg;
}

void Energymeter::setStatusUpdateCb(StatusCb cb) {
    ZYL_ASSERT(cb != nullptr);
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    m_statusCb = cb;
}

EnergymeterGet Energymeter::get() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return m_data;
}

EnergymeterGet Energymeter::getUpdate() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    EnergymeterGet out = m_data;
    EnergymeterConfig& c = m_data.config;
    c.manufacturer.clearChanged();
    c.model.clearChanged();
    c.usage.clearChanged();
    c.communication.clearChanged();
    c.led_zone_index.clearChanged();
    c.ip.clearChanged();
    c.rs485_id.clearChanged();
    c.evse_id.clearChanged();
    c.pulses_per_kwh.clearChanged();
    c.pulse_mode.clearChanged();
    c.internal_id.clearChanged();
    c.name.clearChanged();
    c.enable.clearChanged();
    c.user_added.clearChanged();
    m_data.info.manufacturer.clearChanged();
    m_data.info.model.clearChanged();
    m_data.status.connectionState.clearChanged();
    m_data.status.measurement.clearChanged();
    return out;
}

void Energymeter::shutdownDevice() {
    DevicePtr device = std::move(m_device);
    if (device) {
        device->deinitHardwareCustom();
    }
}

zyl::ErrorE Energymeter::set(const EnergymeterSet& cfg) {
    LOG_DEBUG("Creating energymeter device .. communication type: {} Usage: {}",
              static_cast<uint32_t>(cfg.communication.value()), static_cast<uint32_t>(cfg.usage.value()));
    // The old driver's thread may be in a callback that takes the meter's mutex: stop it first.
    shutdownDevice();
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        m_data.config = cfg;
    }
    DevicePtr device = createDevice(cfg);
    if (!device) {
        LOG_WARN(
            "Could not create energymeter device \u2014 manufacturer={} model={} communication={} (keeping "
            "config; "
            "device marked unavailable)",
            static_cast<uint32_t>(cfg.manufacturer.value()), static_cast<uint32_t>(cfg.model.value()),
            static_cast<uint32_t>(cfg.communication.value()));
        return zyl::ErrorE::UnsupportedDevice;
    }
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        m_data.info.manufacturer.set(static_cast<uint32_t>(device->getManufacturer()));
        m_data.info.model.set(static_cast<uint32_t>(device->getModel()));
        if (device->getConnectionType() == em::ConnectionTypeE::pulse_evse) {
            // Pulse meters never call back: they count as online from the start.
            m_data.status.connectionState.set(em::ConnectionStateE::Online);
        }
    }
    device->setArg(this);
    device->setStatusUpdateCb(&Energymeter::statusUpdateCb);
    m_device = std::move(device);
    if (em::EnergymeterRS485Base* modbus = asModbus(m_device.get())) {
        modbus->attach();
    }
    return m_device->configureHardwareCustom();
}

void Energymeter::statusUpdateCb(em::Measurement measurement, em::ConnectionStateE state, void* arg) {
    ZYL_ASSERT(arg != nullptr);
    Energymeter& self = *static_cast<Energymeter*>(arg);
    EnergymeterGet snapshot;
    StatusCb cb = nullptr;
    void* cbArg = nullptr;
    {
        zyl::LockGuard<zyl::Mutex> guard(self.m_mutex);
        ZYL_ASSERT(self.m_statusCb != nullptr);
        self.m_data.status.measurement.set(measurement);
        self.m_data.status.connectionState.set(state);
        snapshot = self.m_data;
        cb = self.m_statusCb;
        cbArg = self.m_arg;
    }
    const zyl::Optional<uint32_t>& zone = snapshot.config.led_zone_index.value();
    if (zone) {
        if (state == em::ConnectionStateE::Online || !snapshot.config.enable.value()) {
            led::setPersistentEffectIfZoned(zone, PersistentEffectE::None);
        } else if (state == em::ConnectionStateE::Offline) {
            led::setPersistentEffectIfZoned(zone, PersistentEffectE::EnergymeterOffline);
        }
    }
    cb(std::move(snapshot), cbArg);
}

std::shared_ptr<zyl::driver::board::RS485Channel> Energymeter::resolveRS485Bus(const EnergymeterConfig& cfg,
                                                                               const char* label) {
    zyl::driver::board::RS485Manager& channels = zyl::driver::board::RS485Manager::instance();
    const uint32_t ch = cfg.rs485_channel_id.value();
    if (channels.isChannelAvailable(ch)) {
        if (std::shared_ptr<zyl::driver::board::RS485Channel> bus = channels.getChannel(ch)) {
            return bus;
        }
    }
    LOG_WARN("RS485 channel {} not available for {}, falling back to default", ch, label);
    if (zyl::Singleton<kesl::RS485Service>::instance().available()) {
        return channels.getChannel(1);
    }
    return nullptr;
}

DevicePtr Energymeter::createDevice(const EnergymeterConfig& cfg) {
    const em::ConnectionTypeE comm = cfg.communication.value();
    if ((comm == em::ConnectionTypeE::pulse || comm == em::ConnectionTypeE::pulse_evse) &&
        cfg.pulse_mode.value() == em::PulseModeE::gpio) {
        LOG_ERROR(
            "GPIO pulse mode not implemented yet \u2014 meter will be unavailable. Configured GPIO pin: {}",
            cfg.gpio_pin_for_pulses.value());
        return DevicePtr();
    }
    switch (cfg.manufacturer.value()) {
        case em::ManufacturerE::eastron:
            return createEastronDevice(cfg);
        case em::ManufacturerE::carlo_gavazzi:
            return createCarloGavazziDevice(cfg);
        case em::ManufacturerE::noark:
            return createNoarkDevice(cfg);
        case em::ManufacturerE::shelly:
            return createShellyDevice(cfg);
        case em::ManufacturerE::kesl_tech:
        case em::ManufacturerE::simulator:
            return createVIDUVeraDevice(cfg);
        default:
            return DevicePtr();
    }
}

DevicePtr Energymeter::createEastronDevice(const EnergymeterConfig& cfg) {
    switch (cfg.model.value()) {
        case em::ModelE::sdm320c:
            return modbusOrPulse<em::EastronSDM320C_RS485, em::EastronSDM320C_PulseEVSE>(cfg,
                                                                                         "Eastron SDM320C");
        case em::ModelE::sdm630:
            return modbusOrPulse<em::EastronSDM630_RS485, em::EastronSDM630_PulseEVSE>(cfg, "Eastron SDM630");
        default:
            return unsupportedModel(cfg);
    }
}

DevicePtr Energymeter::createCarloGavazziDevice(const EnergymeterConfig& cfg) {
    if (cfg.model.value() != em::ModelE::em340) {
        return unsupportedModel(cfg);
    }
    return modbusOrPulse<em::CarloGavazziEM340_RS485, em::CarloGavazziEM340_PulseEVSE>(cfg,
                                                                                       "Carlo Gavazzi EM340");
}

DevicePtr Energymeter::createNoarkDevice(const EnergymeterConfig& cfg) {
    if (cfg.model.value() != em::ModelE::ex9ems) {
        return unsupportedModel(cfg);
    }
    if (cfg.communication.value() == em::ConnectionTypeE::pulse) {
        return make<em::NoarkEX9EMS_PulseEVSE>(cfg.usage.value());
    }
    return modbusOrPulse<em::NoarkEX9EMS_RS485, em::NoarkEX9EMS_PulseEVSE>(cfg, "Noark Ex9EMS");
}

DevicePtr Energymeter::createShellyDevice(const EnergymeterConfig& cfg) {
    const em::ModelE model = cfg.model.value();
    if (model != em::ModelE::shelly_3em && model != em::ModelE::shelly_3em_63_g3) {
        return unsupportedModel(cfg);
    }
    if (cfg.communication.value() != em::ConnectionTypeE::ip) {
        return unsupportedConnection(cfg);
    }
    if (model == em::ModelE::shelly_3em) {
        return makeNetwork<em::Shelly3EM_Network>(cfg);
    }
    return makeNetwork<em::Shelly3EM633G_Network>(cfg);
}

DevicePtr Energymeter::createVIDUVeraDevice(const EnergymeterConfig& cfg) {
    const em::ModelE model = cfg.model.value();
    if (model == em::ModelE::simulator) {
        return make<em::EnergymeterSimulator>(cfg.usage.value());
    }
    if (model != em::ModelE::kesl_meter && model != em::ModelE::kesl_meter_2) {
        return unsupportedModel(cfg);
    }
    if (cfg.communication.value() != em::ConnectionTypeE::ip) {
        return unsupportedConnection(cfg);
    }
    if (model == em::ModelE::kesl_meter) {
        return makeNetwork<em::Shelly3EM_Network>(cfg);
    }
    return makeNetwork<em::Shelly3EM633G_Network>(cfg);
}

}  // namespace kesl
