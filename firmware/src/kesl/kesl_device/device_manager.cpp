#include "kesl/kesl_device/device_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "kesl/auth_timer_manager.h"
#include "kesl/config/config_manager.h"
#include "kesl/config_safe_load.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/manufacturer/didodoza/didodoza_factory.h"
#include "kesl/cp/manufacturer/vector/vector_vsecc_factory.h"
#include "kesl/cp/manufacturer/vector/vector_vsecc_vendor_manager.h"
#include "kesl/cp/simulator/simulator_factory.h"
#include "kesl/cp/simulator/simulator_manager.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/database/kesl_database.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "kesl/kesl_rs485_service.h"
#include "kesl/led/led_strip_manager.h"
#include "kesl/rfid/rfid_manager.h"
#include "log/logging.h"
#include "zyl/singleton.h"
#include "zyl/time.h"

namespace kesl {

using nlohmann::json;

namespace {

constexpr char const* kSection = "device";

void registerFactories(cp::CPFactoryRegistry& registry) {
    registry.registerFactory(&cp::DidodozaEVSEFactory::instance());
    registry.registerFactory(&cp::VectorVSECCFactory::instance());
    registry.registerFactory(&cp::simulator::SimulatorFactory::instance());
}

template <typename T>
bool readUnsigned(json const& section, char const* key, T& out) {
    auto it = section.find(key);
    if (it == section.end()) return false;
    if (!config::readNumber(*it, out, config::Fraction::Refuse)) {
        LOG_WARN("[DeviceManager] Ignoring \"{}\": not an unsigned number in range", key);
        return false;
    }
    return true;
}

void readBool(json const& section, char const* key, bool& out) {
    auto it = section.find(key);
    if (it == section.end()) return;
    if (!it->is_boolean()) {
        LOG_WARN("[DeviceManager] Ignoring \"{}\": not a boolean", key);
        return;
    }
    out = it->get<bool>();
}

}  // namespace

DeviceSettings DeviceSettings::fromJson(json const& section) {
    DeviceSettings s;
    if (!section.is_object()) return s;
    readBool(section, "auto_authorize", s.auto_authorize);
    readBool(section, "charging_restoration", s.charging_restoration);
    if (auto it = section.find("charging_strategy"); it != section.end()) {
        if (it->is_string()) {
            s.charging_strategy = device::stringToChargingStrategy(zyl::String(it->get<std::string>().c_str()));
        } else {
            LOG_WARN("[DeviceManager] Ignoring \"charging_strategy\": not a string");
        }
    }
    if (auto it = section.find("charging_restoration_max_downtime_sec"); it != section.end()) {
        int64_t seconds = 0;
        if (config::readNumber(*it, seconds, config::Fraction::Refuse)) {
            s.charging_restoration_max_downtime_sec = seconds;
        } else {
            LOG_WARN("[DeviceManager] Ignoring \"charging_restoration_max_downtime_sec\": not an integer");
        }
    }
    readUnsigned(section, "charging_power_user_max_w", s.charging_power_user_max_w);
    readUnsigned(section, "main_circuit_breaker_current_max", s.main_circuit_breaker_current_max);
    readUnsigned(section, "charger_circuit_breaker_current_max", s.charger_circuit_breaker_current_max);
    if (auto it = section.find("input_phase_count"); it != section.end()) {
        if (it->is_string()) {
            s.input_phase_count = device::stringToPhaseCount(zyl::String(it->get<std::string>().c_str()));
        } else {
            readUnsigned(section, "input_phase_count", s.input_phase_count);
        }
        if (s.input_phase_count == 0) {
            LOG_WARN("input_phase_count=0 is invalid; coercing to 1");
            s.input_phase_count = 1;
        }
    }
    if (auto it = section.find("nominal_voltage"); it != section.end()) {
        const bool taken = config::readNumber(*it, s.nominal_voltage);
        if (!taken || !(s.nominal_voltage > 0.0f)) {
            LOG_WARN("nominal_voltage<=0 invalid; coercing to 230 V");
            s.nominal_voltage = 230.0f;
        }
    }
    return s;
}

DeviceManager& DeviceManager::instance() {
    static DeviceManager manager;
    return manager;
}

DeviceManager::DeviceManager() { devicePortSlot().install(this); }

DeviceManager::~DeviceManager() { devicePortSlot().uninstall(this); }

bool DeviceManager::start() {
    CurrentLimitManager& limiter = CurrentLimitManager::instance();
    limiter.installEventReceiver(EnergymeterManager::instance().eventSource().createReceiver());
    limiter.startEventThread();
    KESLDatabase::instance().setChargingStrategySource([] { return CurrentLimitManager::instance().activeStrategy(); });

    LOG_INFO("[DeviceManager] Opening database .. ");
    if (KESLDatabase::instance().open() != zyl::ErrorE::Ok) {
        LOG_CRITICAL("[DeviceManager] Failed to open database");
        return false;
    }
    LOG_INFO("[DeviceManager] Database opened");

    if (AuthTimerManager::loadTimerList() != zyl::ErrorE::Ok) {
        LOG_ERROR("[DeviceManager] Failed to load auth timers");
        return false;
    }
    AuthTimerManager::printTimers();

    LOG_DEBUG("[DeviceManager] Loading LED config .. ");
    if (LEDStripManager::instance()->configLoad() != zyl::ErrorE::Ok) {
        LOG_ERROR("[DeviceManager] Failed to load LED config");
        return false;
    }
    LOG_DEBUG("[DeviceManager] Starting LED service .. ");
    if (!LEDStripManager::instance()->start()) {
        LOG_ERROR("[DeviceManager] Failed to start LED service");
        return false;
    }

    LOG_DEBUG("[DeviceManager] Loading device config .. ");
    if (configLoad() != zyl::ErrorE::Ok) {
        LOG_ERROR("[DeviceManager] Failed to load device config");
        return false;
    }

    LOG_DEBUG("[DeviceManager] Starting RS485 service .. ");
    if (!zyl::Singleton<RS485Service>::instance().start()) {
        LOG_WARN("[DeviceManager] RS485 service failed to start - continuing with limited functionality");
    }

    LOG_DEBUG("[DeviceManager] Starting RFID manager .. ");
    rfid::RFIDManager& rfid = rfid::RFIDManager::instance();
    if (!rfid.start()) {
        LOG_ERROR("[DeviceManager] Failed to start RFID manager");
        return false;
    }
    cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();
    {
        zyl::LockGuard<zyl::Mutex> guard(rfid.mutex());
        rfid.eventSource().subscribe(cps.rfidEventReceiver, &cp::GeneralCPManager::rfidEventFilter);
    }

    LOG_DEBUG("[DeviceManager] Loading energymeter config .. ");
    EnergymeterManager& meters = EnergymeterManager::instance();
    if (meters.configLoad() != zyl::ErrorE::Ok) {
        LOG_ERROR("[DeviceManager] Failed to load energymeter config");
        return false;
    }

    std::vector<device::ChargingStrategyE> const allowed = meters.getChargingStrategies().value();
    if (!allowed.empty()) {
        device::ChargingStrategyE const current = limiter.snapshot().userStrategy;
        if (std::find(allowed.begin(), allowed.end(), current) == allowed.end()) {
            LOG_WARN("[DeviceManager] Charging strategy {} not found in list, using default: {}",
                     static_cast<uint32_t>(current), static_cast<uint32_t>(allowed.front()));
            limiter.setStrategy(allowed.front());
            zyl::LockGuard<zyl::Mutex> guard(m_mutex);
            m_settings.charging_strategy = allowed.front();
        }
    }

    cps.factoryRegistrars.push_back(&registerFactories);
    cps.init();
    meters.migrateCollisionsAtBoot();

    cps.registerVendorManager(&cp::DidodozaVendorManager::instance());
    cps.registerVendorManager(&cp::simulator::SimulatorVendorManager::instance());
    cps.registerVendorManager(&cp::vector::vsecc::VectorVendorManager::instance());

    DeviceSettings const current = settings();
    cps.restoreInterruptedSessions(current.charging_restoration,
                                   static_cast<long>(current.charging_restoration_max_downtime_sec));

    LOG_DEBUG("[DeviceManager] Starting button manager .. ");
    if (m_buttons.init() != zyl::ErrorE::Ok) {
        LOG_WARN("[DeviceManager] Button manager init failed (GPIO unavailable?) - continuing without buttons");
    }

    LOG_INFO("[DeviceManager] All services started");
    return true;
}

void DeviceManager::stop() {
    LOG_INFO("[DeviceManager] Stopping device manager .. ");
    cp::GeneralCPManager::instance().finalizeAllActiveSessions();

    LOG_DEBUG("[DeviceManager] Stopping current limit manager event thread .. ");
    CurrentLimitManager::instance().stopEventThread();
    LOG_DEBUG("[DeviceManager] Current limit manager event thread stopped");

    LOG_DEBUG("[DeviceManager] Stopping energymeter manager .. ");
    EnergymeterManager::instance().stop();
    LOG_DEBUG("[DeviceManager] Energymeter manager stopped");

    LOG_DEBUG("[DeviceManager] Stopping simulator manager .. ");
    cp::simulator::SimulatorManager::instance().stop();
    LOG_DEBUG("[DeviceManager] Simulator manager stopped");

    LOG_DEBUG("[DeviceManager] Stopping button manager .. ");
    m_buttons.deinit();
    LOG_DEBUG("[DeviceManager] Button manager stopped");

    LOG_DEBUG("[DeviceManager] Stopping RS485 service .. ");
    zyl::Singleton<RS485Service>::instance().stop();
    LOG_DEBUG("[DeviceManager] RS485 service stopped");

    LOG_DEBUG("[DeviceManager] Stopping RFID manager .. ");
    rfid::RFIDManager& rfid = rfid::RFIDManager::instance();
    if (rfid.running()) {
        rfid.stop();
        LOG_DEBUG("[DeviceManager] RFID manager stopped");
    } else {
        LOG_DEBUG("[DeviceManager] RFID manager was not running, skip stop");
    }

    LEDStripManager* leds = LEDStripManager::instance();
    if (leds->running()) {
        LOG_DEBUG("[DeviceManager] Stopping LED service .. ");
        leds->stop();
        LOG_DEBUG("[DeviceManager] LED service stopped");
    } else {
        LOG_DEBUG("[DeviceManager] LED service was not running, skip stop");
    }
    LOG_INFO("[DeviceManager] Device manager stopped");
}

zyl::ErrorE DeviceManager::configLoad() {
    json section;
    {
        ConfigManager::ConstSection handle = ConfigManager::instance().sectionConst(kSection);
        section = *handle;
    }
    if (auto it = section.find("sync_version"); it != section.end() && it->is_number_unsigned()) {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        m_syncVersion = it->get<uint64_t>();
        LOG_DEBUG("[DeviceManager] Restored sync_version: {}", m_syncVersion);
    }
    deviceSet(DeviceSettings::fromJson(section));
    return zyl::ErrorE::Ok;
}

void DeviceManager::deviceSet(DeviceSettings const& settings) {
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        m_settings = settings;
    }
    CurrentLimitManager& limiter = CurrentLimitManager::instance();
    limiter.setChrgCBIMax(static_cast<float>(settings.charger_circuit_breaker_current_max));
    limiter.setMainCBIMax(static_cast<float>(settings.main_circuit_breaker_current_max));
    limiter.setPhaseCount(settings.input_phase_count);
    limiter.setNominalVoltage(settings.nominal_voltage);
    limiter.setStrategy(settings.charging_strategy);
    float const phases = static_cast<float>(std::max<uint32_t>(settings.input_phase_count, 1u));
    float const userLimit =
        static_cast<float>(static_cast<uint32_t>(static_cast<float>(settings.charging_power_user_max_w) /
                                                 (phases * 230.0f)));
    limiter.setUserILimit(userLimit);
    limiter.setExternILimit(userLimit);
}

DeviceSettings DeviceManager::settings() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return m_settings;
}

bool DeviceManager::autoAuthorize() const {
    if (AuthTimerManager::enabled()) return false;
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return m_settings.auto_authorize;
}

uint64_t DeviceManager::nextSyncVersion() {
    uint64_t version = 0;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        if (m_syncVersion >= 4294967295u) {
            LOG_WARN("[SyncVersion] Counter overflow, resetting to 1");
            m_syncVersion = 1;
        } else {
            ++m_syncVersion;
        }
        version = m_syncVersion;
    }
    ConfigManager& config = ConfigManager::instance();
    if (config.initialized()) {
        {
            ConfigManager::Section section = config.section(kSection);
            (*section)["sync_version"] = version;
        }
        config.saveIfDirty();
    }
    return version;
}

void DeviceManager::addTombstone(zyl::String const& entityType, cp::InternalId const& id) {
    uint64_t const version = nextSyncVersion();
    long const now = zyl::time::getUTCTimestamp().value();
    KESLDatabase::instance().addTombstone(entityType, id, now, static_cast<unsigned long>(version));
}

}  // namespace kesl
