/*
 * Holds the device-wide state of the station and brings its services up and down in a fixed order.
 * Identity comes from files and settings from the config manager; loading and editConfig both end
 * in deviceSet, which stores the record, feeds the current limiter, announces a maintenance change
 * and saves. m_mutex guards the records in memory, while m_configEditLock is taken before it and
 * spans a whole read, edit and save. Periodic checks lift expired maintenance and react to a lost
 * OCPP connection. A sync counter and numbered tombstones keep track of changes and deletions.
 */
#include "kesl/kesl_device/device_manager.h"

#include <mutex>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <strings.h>
#include <vector>

#include "drivers/board/gpio.h"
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
#include "kesl/kesl_device/device_identity.h"
#include "kesl/kesl_rs485_service.h"
#include "kesl/protocol/protocol_proxy_manager.h"
#include "kesl/led/led_strip_manager.h"
#include "kesl/rfid/rfid_manager.h"
#include "kesl/ws/websocket_port.h"
#include "log/logging.h"
#include "zyl/fs.h"
#include "zyl/singleton.h"

namespace kesl {

using nlohmann::json;

namespace {

constexpr char const* kSection = "device";
constexpr char const* kGroupSection = "group";
constexpr uint64_t kSyncVersionMax = 4294967295u;

void registerFactories(cp::CPFactoryRegistry&) { DeviceManager::registerChargePointFactories(); }

std::once_flag g_factoriesOnce;

// What the energy-meter manager needs of the charge points, answered by the charge-point
// manager; installed once the charge points exist.
class ChargePointMeterLink : public EnergymeterCPPort {
public:
    std::vector<zyl::Optional<uint32_t>> chargePointLedZones() const override {
        cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(cps.mutex);
        std::vector<zyl::Optional<uint32_t>> zones;
        zones.reserve(cps.cps.size());
        for (auto const& entry : cps.cps) zones.push_back(entry.second.config.led_zone_index.value());
        return zones;
    }
    // The edit runs while the manager's mutex is held, so it should stay short and must not take
    // that mutex again. False means that the id is unknown and the edit was not run.
    bool editChargePointStatus(cp::InternalId id,
                               zyl::Function<void(cp::general::GeneralStatus&)> const& edit) override {
        cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(cps.mutex);
        auto const it = cps.cps.find(id);
        if (it == cps.cps.end()) return false;
        edit(it->second.status);
        return true;
    }
    void setEmergencyPause(cp::InternalId id, bool pause, zyl::String const& reason) override {
        cp::GeneralCPManager::instance().setEmergencyPause(id, pause, reason);
    }
};

ChargePointMeterLink& chargePointMeterLink() {
    static ChargePointMeterLink link;
    return link;
}

// Levels 0 to 9 are cast to the logger's enum; anything larger, such as 12, becomes Info. The
// value is kept in logging::log because saveToConfigManager takes the level for the file from
// there.
void applyLogLevel(uint32_t level) {
    logging::log = level <= 9 ? static_cast<logging::LvlE>(level) : logging::LvlE::Info;
    logging::setLevel(logging::log);
}

}  // namespace

void DeviceManager::registerChargePointFactories() {
    std::call_once(g_factoriesOnce, [] {
        cp::CPFactoryRegistry& registry = cp::CPFactoryRegistry::instance();
        registry.registerFactory(&cp::DidodozaEVSEFactory::instance());
        registry.registerFactory(&cp::VectorVSECCFactory::instance());
        registry.registerFactory(&cp::simulator::SimulatorFactory::instance());
        LOG_DEBUG("CP factories registered: Didodoza, Vector, Simulator");
    });
}

DeviceManager& DeviceManager::instance() {
    static DeviceManager manager;
    return manager;
}

DeviceManager::DeviceManager() : DeviceManager(Clocks()) {}

// Members are initialised in their declaration order, and both the start time and the pair-code
// clock read m_clocks, so m_clocks must stay declared ahead of them. The parameter has been moved
// from by then, hence the use of the member. The slots are filled last, when the members are ready
// to be used through them.
DeviceManager::DeviceManager(Clocks clocks)
    : m_clocks(std::move(clocks)),
      m_startTime(upTimeNow()),
      m_pairCode(m_clocks.upTime ? PairCodeGenerator::Clock(m_clocks.upTime) : PairCodeGenerator::Clock()) {
    m_status.state.set(device::StateE::operational);
    devicePortSlot().install(this);
    energymeterDeviceSlot().install(this);
}

DeviceManager::~DeviceManager() {
    energymeterDeviceSlot().uninstall(this);
    devicePortSlot().uninstall(this);
}

int64_t DeviceManager::utcNowMs() const {
    return m_clocks.utcMs ? m_clocks.utcMs() : zyl::time::getUTCTimestamp().value();
}

zyl::time::Millis DeviceManager::upTimeNow() const {
    return m_clocks.upTime ? m_clocks.upTime() : zyl::time::getUpTime();
}

void DeviceManager::emitStatus(DeviceStatus const& status) const { ws::emit(DeviceStatusEvent(status)); }

// Expects the caller to hold m_mutex exclusively. It changes the record alone; callers copy
// m_status under the lock and emit that copy after releasing it.
void DeviceManager::setStateLocked(device::StateE state) { m_status.state.set(state); }

// ---- start and stop ----

bool DeviceManager::start() {
    // Start returns false at the first required step that fails and leaves the services started so
    // far running. RS485 and the buttons are optional: their failure is logged and the start goes
    // on.
    DeviceStatus status;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        status = m_status;
    }
    emitStatus(status);

    CurrentLimitManager& limiter = CurrentLimitManager::instance();
    limiter.installEventReceiver(EnergymeterManager::instance().eventSource().createReceiver());
    limiter.startEventThread();
    // Given as a function, so that each call reads the limiter's strategy at that moment rather
    // than one fixed at start-up.
    KESLDatabase::instance().setChargingStrategySource([] { return CurrentLimitManager::instance().reportedStrategy(); });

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

    // Needs the open database. It raises m_tombstoneSequence to the highest stored number, so
    // tombstones added later are numbered above the stored ones. A read failure is logged there
    // and does not stop the start.
    loadTombstonesFromDB();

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

    LOG_DEBUG("[DeviceManager] Loading device info .. ");
    // Must come before configLoad. Loading the config saves it again, and that save writes
    // rpi_serial from m_info; with m_info still empty it would overwrite the stored serial that
    // infoLoad falls back on. The order also lets a device_model key in the config override the
    // model file.
    if (infoLoad() != zyl::ErrorE::Ok) {
        LOG_ERROR("[DeviceManager] Failed to load device info");
        return false;
    }

    LOG_DEBUG("[DeviceManager] Loading device config .. ");
    if (configLoad() != zyl::ErrorE::Ok) {
        LOG_ERROR("[DeviceManager] Failed to load device config");
        return false;
    }

    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        // The state is set here for both values of the flag, because configLoad returns without
        // calling deviceSet when it just saved defaults, and deviceSet touches the state only when
        // the flag changes.
        if (m_config.deactivate.value()) {
            setStateLocked(device::StateE::maintenance);
            LOG_WARN("[DeviceManager] Device starting in maintenance mode (deactivate config is set)");
        } else {
            setStateLocked(device::StateE::operational);
        }
        status = m_status;
    }
    emitStatus(status);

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

    // An empty list leaves the strategy alone. Otherwise a strategy the meters do not offer gives
    // way to the first in the list: with 2 and 3 allowed and 1 in force, 2 is set in both the
    // limiter and m_config, so the two agree.
    std::vector<device::ChargingStrategyE> const allowed = meters.getChargingStrategies().value();
    if (!allowed.empty()) {
        device::ChargingStrategyE const current = limiter.snapshot().userStrategy;
        if (std::find(allowed.begin(), allowed.end(), current) == allowed.end()) {
            LOG_WARN("[DeviceManager] Charging strategy {} not found in list, using default: {}",
                     static_cast<uint32_t>(current), static_cast<uint32_t>(allowed.front()));
            limiter.setStrategy(allowed.front());
            // Edit lock first, then m_mutex, as everywhere in this class; the other way round
            // could deadlock with editConfig. The new strategy reaches the config file with the
            // next save.
            zyl::LockGuard<zyl::Mutex> editing(m_configEditLock);
            zyl::LockGuard<zyl::Mutex> guard(m_mutex);
            m_config.charging_strategy.set(allowed.front());
        }
    }

    // The registrar is added before init sets up the charge points. The meter link, the collision
    // migration and the hardware text come after init, since they work on those charge points.
    cps.factoryRegistrars.push_back(&registerFactories);
    cps.init();
    energymeterCPSlot().install(&chargePointMeterLink());
    meters.migrateCollisionsAtBoot();
    recomputeHwConfig();

    cps.registerVendorManager(&cp::DidodozaVendorManager::instance());
    cps.registerVendorManager(&cp::simulator::SimulatorVendorManager::instance());
    cps.registerVendorManager(&cp::vector::vsecc::VectorVendorManager::instance());
    {
        zyl::LockGuard<zyl::Mutex> guard(cps.listenerMutex);
        cps.eventCallback = [](cp::CPEventData const&) { ws::requestStatusPush(); };
    }

    DeviceGet const snapshot = deviceGet();
    cps.restoreInterruptedSessions(snapshot.config.charging_restoration.value(),
                                   static_cast<long>(snapshot.config.charging_restoration_max_downtime_sec.value()));

    LOG_DEBUG("[DeviceManager] Starting button manager .. ");
    if (m_buttons.init() != zyl::ErrorE::Ok) {
        LOG_WARN("[DeviceManager] Button manager init failed (GPIO unavailable?) - continuing without buttons");
    }

    LOG_INFO("[DeviceManager] All services started");
    return true;
}

// Sessions are finalised first, while the meters, simulator, bus and reader still run. The reader
// and the LED service are stopped only if they are running, which covers a start that failed
// before reaching them.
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

// ---- "device" and "group" sections ----

zyl::ErrorE DeviceManager::configLoad() { return loadFromConfigManager(); }

zyl::ErrorE DeviceManager::configSave() const { return saveToConfigManager(); }

// Parses into a local record and hands it to deviceSet at the end, so a section that fails to
// parse leaves m_config as it was. The model, log level and sync counter are applied on the way
// and keep their new values if a later key fails.
zyl::ErrorE DeviceManager::loadFromConfigManager() {
    ConfigManager& config = ConfigManager::instance();
    json const section = config.getSection(kSection);
    if (!section.is_object() || section.empty()) {
        LOG_WARN("[DeviceManager] Device config section empty, saving defaults");
        return configSave();
    }
    DeviceConfig record;
    try {
        if (auto it = section.find("device_model"); it != section.end()) {
            device::DeviceModelE const model =
                device::stringToDeviceModel(zyl::String(it->get_ref<std::string const&>().c_str()));
            zyl::LockGuard<zyl::Mutex> guard(m_mutex);
            m_info.model.set(model);
            LOG_DEBUG("[DeviceManager] Setting device model: {}", device::deviceModelToString(m_info.model.value()));
        }
        zyl::ErrorE const read = record.deserialize(section, true, config.checkingStart());
        if (read != zyl::ErrorE::Ok) {
            LOG_ERROR("[DeviceManager] Failed to parse device config from ConfigManager");
            return read;
        }
        if (auto it = section.find("log_level_max"); it != section.end()) {
            uint32_t level = 0;
            // A number that readNumber refuses is ignored and the rest of the section still loads,
            // while a string makes get throw and rejects the whole section.
            if (it->is_number() && !config::readNumber(*it, level)) {
                LOG_WARN("[DeviceManager] log_level_max is not a level, ignored");
            } else {
                level = it->get<uint32_t>();  // not a number: the config is not valid
                LOG_DEBUG("[DeviceManager] Setting log level max: {}", level);
                applyLogLevel(level);
            }
        }
        // The JSON parser stores a non-negative whole number as unsigned, so a negative,
        // fractional or text value is passed over and the counter keeps its value. It has to be
        // restored before deviceSet, whose save writes m_syncVersion back to this key.
        if (auto it = section.find("sync_version"); it != section.end() && it->is_number_unsigned()) {
            zyl::LockGuard<zyl::Mutex> guard(m_mutex);
            m_syncVersion = it->get<uint64_t>();
            LOG_DEBUG("[DeviceManager] Restored sync_version: {}", m_syncVersion);
        }
    } catch (std::exception const& e) {
        LOG_ERROR("[DeviceManager] Device config is not valid, exception: {}", e.what());
        return zyl::ErrorE::InvalidConfig;
    } catch (...) {
        LOG_ERROR("[DeviceManager] Device config is not valid");
        return zyl::ErrorE::InvalidConfig;
    }

    json const group = config.getSection(kGroupSection);
    // Held until the return, because deviceSet relies on its caller for this lock. The group is
    // read into m_group before that call, since the save inside it rewrites the group section from
    // m_group.
    zyl::LockGuard<zyl::Mutex> editing(m_configEditLock);
    if (group.is_object() && !group.empty()) {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        m_group.deserialize(group);
    }
    return deviceSet(record, false);
}

// Copies everything from memory first and opens the config sections afterwards.
// _nextSyncVersionLocked opens a section while it holds m_mutex, so taking m_mutex here with a
// section open would reverse that order. deviceGet stays outside the shared lock below because it
// takes m_mutex itself.
zyl::ErrorE DeviceManager::saveToConfigManager() const {
    DeviceGet const snapshot = deviceGet();
    json device = snapshot.config.serialize();
    // The whole section is replaced further down, so a key that the record does not serialise has
    // to be added here by hand, or it would vanish from the file with the next save.
    device["log_level_max"] = static_cast<int>(logging::log);
    DeviceGroupConfig group;
    {
        zyl::SharedLockGuard guard(m_mutex);
        device["rpi_serial"] = m_info.rpi_serial.value().c_str();
        device["sync_version"] = m_syncVersion;
        group = m_group;
    }
    ConfigManager& config = ConfigManager::instance();
    {
        ConfigManager::Section section = config.section(kSection);
        *section = std::move(device);
    }
    {
        ConfigManager::Section section = config.section(kGroupSection);
        json next = group.serialize();
        // Coordination keeps its own keys in this section too (trust list, sync versions and
        // opt-ins): every key the group settings do not write stays.
        if (section->is_object()) {
            // Keys written by the group settings win and the others are carried over: with a and b
            // stored and b and c serialised, the result has b and c from the settings and a from
            // the old section.
            for (auto it = section->begin(); it != section->end(); ++it) {
                if (!next.contains(it.key())) next[it.key()] = it.value();
            }
        }
        *section = std::move(next);
    }
    return config.saveIfDirty();
}

// ---- identity ----

zyl::ErrorE DeviceManager::infoLoad() {
    // A machine without the board's GPIO chip (a development machine, the simulated station)
    // has none of the board's identity files either: what is absent there is said once, at
    // info, and is a fault only on a board.
    std::filesystem::path const chipPath = zyl::fs::rootPath(zyl::driver::board::chipName);
    // The flag affects the reports alone; the files are looked for either way. They are read
    // without m_mutex, which is taken just to store each value.
    bool const board = std::filesystem::exists(chipPath);
    std::vector<std::string> absent;

    std::filesystem::path const certPath = zyl::fs::rootPath("/data/cert/client/device.crt");
    zyl::String serial;
    bool const certPresent = std::filesystem::exists(certPath);
    if (certPresent) {
        serial = loadSerialNumberFromCert(certPath);
    } else if (board) {
        LOG_ERROR("[DeviceManager] Device certificate not found: {}", certPath.string());
    } else {
        absent.push_back("device certificate " + certPath.string() + " (its CN is the machine ID)");
    }
    if (serial.empty() && (certPresent || board)) {
        LOG_WARN("[DeviceManager] Could not extract machine ID from certificate: {}", certPath.string());
    }
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        m_info.serial_number.set(serial);
    }
    LOG_INFO("[DeviceManager] Machine ID (from cert CN): \"{}\"", serial);

    std::filesystem::path const platformPath = zyl::fs::rootPath("/data/config/machine_platform");
    if (zyl::Optional<zyl::String> const platform = readFirstLine(platformPath); platform.hasValue()) {
        {
            zyl::LockGuard<zyl::Mutex> guard(m_mutex);
            m_info.platform.set(platform.value());
        }
        LOG_DEBUG("[DeviceManager] Machine platform: \"{}\"", platform.value());
    } else if (board) {
        LOG_WARN("[DeviceManager] Machine platform file not found: {}", platformPath.string());
    } else {
        absent.push_back(platformPath.string());
    }

    std::filesystem::path const channelPath = zyl::fs::rootPath("/data/config/update_channel");
    if (zyl::Optional<zyl::String> const channel = readFirstLine(channelPath); channel.hasValue()) {
        zyl::String stored;
        {
            zyl::LockGuard<zyl::Mutex> guard(m_mutex);
            if (!channel.value().empty()) m_info.update_channel.set(channel.value());
            stored = m_info.update_channel.value();
        }
        LOG_DEBUG("[DeviceManager] Update channel: \"{}\"", stored);
    } else {
        LOG_DEBUG("[DeviceManager] Update channel file not found: {} — defaulting to stable", channelPath.string());
    }

    std::filesystem::path const modelPath = zyl::fs::rootPath("/data/config/machine_model");
    if (zyl::Optional<zyl::String> const line = readFirstLine(modelPath); line.hasValue()) {
        LOG_DEBUG("[DeviceManager] Machine model: \"{}\"", line.value());
        device::DeviceModelE const model = device::stringToDeviceModel(line.value());
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        // An unrecognised name leaves the model as it was instead of storing unknown, for which
        // buildHardwareConfig would return an empty text.
        if (model == device::DeviceModelE::unknown) {
            LOG_WARN("[DeviceManager] Machine model \"{}\" not in enum LUT — keeping default {}", line.value(),
                     device::deviceModelToString(m_info.model.value()));
        } else {
            m_info.model.set(model);
        }
    } else if (board) {
        LOG_WARN("[DeviceManager] Machine model file not found: {}", modelPath.string());
    } else {
        absent.push_back(modelPath.string());
    }

    std::string const versionPath = zyl::fs::rootPath("/data/config/machine_version").string();
    bool versionOk = false;
    zyl::Version const version = readMachineVersionFile(versionPath, &versionOk);
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        m_info.fw_version.set(version);
    }
    if (versionOk) {
        LOG_DEBUG("[DeviceManager] Machine version: \"{}\"", version.toString());
    } else if (board || std::filesystem::exists(versionPath)) {
        LOG_WARN("[DeviceManager] Machine version file missing or unparseable: {} — defaulting to 0.0.0", versionPath);
    } else {
        absent.push_back(versionPath + " (0.0.0 in force)");
    }

    zyl::String rpiSerial = serialFromCpuInfo(zyl::fs::rootPath("/proc/cpuinfo"));
    zyl::Optional<zyl::String> persisted;
    {
        ConfigManager::ConstSection device = ConfigManager::instance().sectionConst(kSection);
        if (device->is_object()) {
            auto const it = device->find("rpi_serial");
            if (it != device->end() && it->is_string()) {
                persisted = zyl::String(it->get_ref<std::string const&>().c_str());
            }
        }
    }
    if (rpiSerial.empty()) {
        if (persisted.hasValue()) {
            rpiSerial = persisted.value();
            LOG_INFO("[DeviceManager] /proc/cpuinfo has no Serial line; using persisted RPi serial \"{}\"", rpiSerial);
        } else if (board) {
            LOG_WARN("[DeviceManager] RPi serial unavailable (no /proc/cpuinfo Serial line and no config fallback)");
        } else {
            absent.push_back("Raspberry Pi serial (the Serial line of /proc/cpuinfo)");
        }
    }
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        m_info.rpi_serial.set(rpiSerial);
    }
    LOG_INFO("[DeviceManager] RPi serial: \"{}\"", rpiSerial);
    if (!absent.empty()) {
        std::string list;
        for (std::string const& item : absent) list += (list.empty() ? "" : ", ") + item;
        LOG_INFO("[DeviceManager] No station board here ({} not found), so no board identity: without {}. On a "
                 "board, its device certificate and identity files there give the station its machine ID, "
                 "platform, model and version",
                 chipPath.string(), list);
    }

    // Writes only when the serial is known and differs from the stored one. When the stored serial
    // served as the fallback the two are equal, so nothing is written. A failed save is logged and
    // does not fail the load.
    if (!rpiSerial.empty() && (!persisted.hasValue() || persisted.value() != rpiSerial)) {
        ConfigManager& config = ConfigManager::instance();
        {
            ConfigManager::Section device = config.section(kSection);
            (*device)["rpi_serial"] = rpiSerial.c_str();
        }
        config.markDirty();
        zyl::ErrorE const saved = config.saveIfDirty();
        if (saved != zyl::ErrorE::Ok) {
            LOG_WARN("[DeviceManager] Could not persist RPi serial to config.json ({})", static_cast<uint32_t>(saved));
        }
    }
    return zyl::ErrorE::Ok;
}

// Counts the outlets of the charge points and rebuilds the text in m_info. It needs initialised
// charge points and a settled model, and has to run again for a change in either to show. A charge
// point whose config cannot be read is left out.
void DeviceManager::recomputeHwConfig() {
    cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();
    unsigned long sockets = 0;
    unsigned long cables = 0;
    unsigned long type2Cables = 0;
    for (cp::InternalId const& id : cps.getIds()) {
        cp::general::DeveloperConfig config;
        if (cps.developerGetConfig(id, config) != zyl::ErrorE::Ok) continue;
        zyl::String const& type = config.outlet_type.value();
        // Only the standard "type2" counts as a type 2 cable; other standards go to the plain
        // cables. Two "socket" outlets and one "cable" of type2 give sockets 2, cables 0 and
        // type2Cables 1. Other outlet types are not counted.
        if (type == zyl::String("cable")) {
            ++(config.outlet_standard.value() == zyl::String("type2") ? type2Cables : cables);
        } else if (type == zyl::String("socket") || type == zyl::String("socket_with_lock")) {
            ++sockets;
        }
    }
    zyl::String text;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        m_info.hw_config.set(buildHardwareConfig(m_info.model.value(), sockets, cables, type2Cables));
        text = m_info.hw_config.value();
    }
    LOG_INFO("[DeviceManager] hardware_configuration: \"{}\"", text);
}

// ---- pairing ----

void DeviceManager::pairingStart() {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    m_pairingStatus = device::PairingStatusE::in_progress;
    m_lastPairingResponse = device::PairingResponseE::none;
    m_pairCode.activate();
}

void DeviceManager::pairingStop() {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    m_pairingStatus = device::PairingStatusE::not_in_progress;
    // A stopped window leaves the response at none, which sets a deliberate stop apart from the
    // timeout that pairingStatus records.
    m_lastPairingResponse = device::PairingResponseE::none;
    m_pairCode.deactivate();
}

zyl::String DeviceManager::pairingCode() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return m_pairCode.pairCode();
}

zyl::time::TimeValue DeviceManager::pairingRemaining() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return zyl::time::Sec(zyl::time::Sec(m_pairCode.remaining()).value());
}

// Expiry is noticed here, on reading: the first call after the code has run out changes the status
// to not_in_progress and records the timeout. That is why a const method writes members and takes
// the exclusive lock. lastPairingResponse does not look for expiry itself, so ask for the status
// first when a timeout matters.
device::PairingStatusE DeviceManager::pairingStatus() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (m_pairingStatus == device::PairingStatusE::in_progress && !m_pairCode.active()) {
        m_pairingStatus = device::PairingStatusE::not_in_progress;
        if (m_lastPairingResponse != device::PairingResponseE::success) {
            m_lastPairingResponse = device::PairingResponseE::timeout;
        }
    }
    return m_pairingStatus;
}

device::PairingResponseE DeviceManager::lastPairingResponse() const {
    zyl::SharedLockGuard guard(m_mutex);
    return m_lastPairingResponse;
}

// Judges and records the outcome under one lock, so simultaneous attempts are handled one after
// the other. An attempt outside a window yields not_in_progress and touches neither reject nor
// check.
device::PairingResponseE DeviceManager::tryPair(std::string const& code) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    LOG_INFO("[DeviceManager] Pairing attempt received");
    if (!m_pairCode.active()) {
        LOG_WARN("[DeviceManager] Pairing not active");
        m_lastPairingResponse = device::PairingResponseE::not_in_progress;
        return m_lastPairingResponse;
    }
    bool matched = false;
    if (code.size() != 6) {
        LOG_WARN("[DeviceManager] Invalid pair code length");
        m_pairCode.reject();
    } else if (!(matched = m_pairCode.check(code.c_str()))) {
        LOG_WARN("[DeviceManager] Pairing code does not match");
    }
    if (!matched) {
        m_lastPairingResponse = device::PairingResponseE::invalid_code;
        if (!m_pairCode.active()) {
            // The last allowed wrong try closed the window.
            m_pairingStatus = device::PairingStatusE::not_in_progress;
        }
        return m_lastPairingResponse;
    }
    LOG_INFO("[DeviceManager] Pairing successful");
    m_pairingStatus = device::PairingStatusE::not_in_progress;
    m_lastPairingResponse = device::PairingResponseE::success;
    return m_lastPairingResponse;
}

// ---- snapshots and configuration changes ----

DeviceGet DeviceManager::deviceGet() const { return snapshot(false); }

DeviceGet DeviceManager::deviceGetUpdate() const { return snapshot(true); }

// With clearReported the copy and the clearing share one exclusive lock; a change made between
// them would otherwise lose its flag without being in the copy. The copy comes first, while the
// flags are still set. Plain reads take the lock shared.
DeviceGet DeviceManager::snapshot(bool clearReported) const {
    DeviceGet snapshot;
    if (clearReported) {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        snapshot.config = m_config;
        snapshot.status = m_status;
        snapshot.info = m_info;
        clearReportedFlagsLocked();
    } else {
        zyl::SharedLockGuard shared(m_mutex);
        snapshot.config = m_config;
        snapshot.status = m_status;
        snapshot.info = m_info;
    }
    snapshot.status.runtime.set(uptime());
    return snapshot;
}

// Needs m_mutex held exclusively. A new field that is reported by its change flag has to be added
// to this list, or it would stay marked as changed after being reported.
void DeviceManager::clearReportedFlagsLocked() const {
    m_config.auto_authorize.clearChanged();
    m_config.charging_strategy.clearChanged();
    m_config.charging_power_user_max_w.clearChanged();
    m_config.main_circuit_breaker_current_max.clearChanged();
    m_config.charger_circuit_breaker_current_max.clearChanged();
    m_config.input_phase_count.clearChanged();
    m_status.state.clearChanged();
    m_info.fw_version.clearChanged();
    m_info.model.clearChanged();
    m_info.serial_number.clearChanged();
    m_info.hw_config.clearChanged();
    m_info.rpi_serial.clearChanged();
    m_info.platform.clearChanged();
    m_info.update_channel.clearChanged();
    m_info.timer_max_count.clearChanged();
}

zyl::time::Sec DeviceManager::uptime() const {
    return zyl::time::Sec(zyl::time::Sec(upTimeNow() - m_startTime).value());
}

DeviceGroupConfig DeviceManager::groupConfig() const {
    zyl::SharedLockGuard guard(m_mutex);
    return m_group;
}

// Replaces the whole record, so the caller must pass a complete one and hold m_configEditLock from
// reading the old config to this call, as editConfig does; otherwise a change made in between
// would be written over. m_mutex is released before the limiter, the event and the save are
// called, because configSave takes it again.
zyl::ErrorE DeviceManager::deviceSet(DeviceSet const& set, bool newSyncVersion) {
    bool wasDeactivated = false;
    zyl::Optional<cp::InternalId> oldMeter;
    DeviceConfig config;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        wasDeactivated = m_config.deactivate.value();
        oldMeter = m_config.main_energymeter_internal_id.value();
        m_config = set;
        config = m_config;
    }
    if (newSyncVersion) nextSyncVersion();

    CurrentLimitManager& limiter = CurrentLimitManager::instance();
    limiter.setChrgCBIMax(static_cast<float>(config.charger_circuit_breaker_current_max.value()));
    limiter.setMainCBIMax(static_cast<float>(config.main_circuit_breaker_current_max.value()));
    limiter.setPhaseCount(config.input_phase_count.value());
    limiter.setNominalVoltage(config.nominal_voltage.value());
    limiter.setStrategy(config.charging_strategy.value());
    // Watts become amperes per phase, cut down to whole amperes: 11000 W over three phases is
    // 11000 / 690 = 15.94, which gives 15. Raising the phase count to at least 1 keeps a count of
    // 0 from causing a division by zero.
    float const phases = static_cast<float>(std::max<uint32_t>(config.input_phase_count.value(), 1u));
    float const userLimit = static_cast<float>(
        static_cast<uint32_t>(static_cast<float>(config.charging_power_user_max_w.value()) / (phases * 230.0f)));
    limiter.setUserILimit(userLimit);
    limiter.setExternILimit(userLimit);

    bool const deactivated = config.deactivate.value();
    if (deactivated != wasDeactivated) {
        DeviceStatus status;
        {
            zyl::LockGuard<zyl::Mutex> guard(m_mutex);
            setStateLocked(deactivated ? device::StateE::maintenance : device::StateE::operational);
            status = m_status;
        }
        if (deactivated) {
            LOG_WARN("[DeviceManager] Device entering maintenance mode");
        } else {
            LOG_INFO("[DeviceManager] Device exiting maintenance mode");
        }
        emitStatus(status);
        ws::requestStatusPush();
    }

    zyl::ErrorE const result = configSave();

    // The old id was taken before the record was replaced, and m_config already holds the new one
    // when the meters reload. The result returned is that of the save, not of the reload.
    if (oldMeter != config.main_energymeter_internal_id.value()) {
        LOG_INFO("[DeviceManager] Main energymeter changed, reloading energymeter config");
        EnergymeterManager::instance().configLoad();
    }
    return result;
}

// The lock covers read, edit and store, so two editors run in turn and neither writes back a stale
// copy. The edit works on a copy without m_mutex held, so it may read this object, but it must not
// call editConfig, which takes the same edit lock.
zyl::ErrorE DeviceManager::editConfig(zyl::Function<void(DeviceConfig&)> const& edit, bool newSyncVersion) {
    zyl::LockGuard<zyl::Mutex> editing(m_configEditLock);
    DeviceConfig config = deviceGet().config;
    edit(config);
    return deviceSet(config, newSyncVersion);
}

// The edit works on a copy, and an error returned from it leaves m_group unchanged and nothing
// saved. Unlike in editConfig it runs with m_mutex held, so it must not call methods that lock it.
// The save needs m_mutex too and therefore follows the inner block.
zyl::ErrorE DeviceManager::editGroupConfig(zyl::Function<zyl::ErrorE(DeviceGroupConfig&)> const& edit) {
    zyl::LockGuard<zyl::Mutex> editing(m_configEditLock);
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        DeviceGroupConfig group = m_group;
        zyl::ErrorE const result = edit(group);
        if (result != zyl::ErrorE::Ok) return result;
        m_group = group;
    }
    return configSave();
}

// A document without "config" is accepted and changes nothing. There is no handler here, so an
// exception from a log level of the wrong type passes to the caller, before the settings are
// edited and the sync counter advances.
zyl::ErrorE DeviceManager::applyDataJSON(json const& document) {
    auto const section = document.find("config");
    if (section == document.end()) return zyl::ErrorE::Ok;
    if (section->is_object()) {
        auto const log = section->find("log");
        if (log != section->end() && log->is_object()) {
            if (auto const level = log->find("log_level_max"); level != log->end()) {
                uint32_t value = 0;
                if (level->is_number() && !config::readNumber(*level, value)) {
                    LOG_WARN("log_level_max is not a level, ignored");
                } else {
                    value = level->get<uint32_t>();  // a type error leaves everything unchanged
                    LOG_WARN("Log level max set to: {}", value);
                    applyLogLevel(value);
                }
            }
        }
    }
    editConfig([&](DeviceConfig& config) { config.deserialize(*section, false); }, true);
    return zyl::ErrorE::Ok;
}

bool DeviceManager::autoAuthorize() const {
    if (AuthTimerManager::enabled()) return false;
    zyl::SharedLockGuard guard(m_mutex);
    return m_config.auto_authorize.value();
}

zyl::Optional<cp::InternalId> DeviceManager::mainEnergymeterId() const {
    zyl::SharedLockGuard guard(m_mutex);
    return m_config.main_energymeter_internal_id.value();
}

// ---- periodic checks ----

void DeviceManager::checkTemporaryDeactivation() {
    int64_t reactivateAt = 0;
    {
        zyl::SharedLockGuard guard(m_mutex);
        if (!m_config.deactivate.value() || !m_config.deactivated_temporarily.value()) return;
        reactivateAt = m_config.reactivation_timestamp.value();
    }
    // A time of 0 means that none is set, and the maintenance then lasts until an edit ends it.
    if (reactivateAt == 0) return;
    // Whole seconds compared, not the time multiplied into milliseconds: a time too large
    // for that never comes instead of overflowing.
    int64_t const now = utcNowMs();
    // With a time of 100 s, now at 99999 ms gives 99 and waits, while 100000 ms gives 100 and goes
    // on. A negative time counts as already past.
    if (reactivateAt > 0 && now / 1000 < reactivateAt) return;

    LOG_INFO("[DeviceManager] Temporary maintenance expired — reactivating device");
    DeviceStatus status;
    // An editor's copy taken before this change would store the deactivation back.
    zyl::LockGuard<zyl::Mutex> editing(m_configEditLock);
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        // Looked at again, since an edit may have ended the maintenance or made it permanent while
        // no lock was held.
        if (!m_config.deactivate.value() || !m_config.deactivated_temporarily.value()) return;
        m_config.deactivate.set(false);
        m_config.deactivated_temporarily.set(false);
        m_config.reactivation_timestamp.set(int64_t(0));
        setStateLocked(device::StateE::operational);
        status = m_status;
    }
    configSave();
    emitStatus(status);
    ws::requestStatusPush();
}

// Meant to be called repeatedly. Between calls it keeps the start of the outage, the latch and the
// list of paused charge points, which it uses under m_outageLock. OCPP that is connected, disabled
// or absent clears all three. Otherwise the time since the first call that saw the connection down
// is compared with the configured delay.
void DeviceManager::checkOcppConnectionLossDeauth() {
    zyl::LockGuard<zyl::Mutex> outage(m_outageLock);
    json const protocols = ConfigManager::instance().getSection("protocols");
    // Each way out of an outage goes through here, so switching OCPP off or removing its config
    // also releases the pauses, just as a reconnection does.
    auto const reset = [this](char const* reason) {
        releaseOcppOutagePauses(reason);
        m_ocppOutageStartMs = 0;
        m_ocppOutageLatched = false;
    };
    if (!protocols.is_object() || !protocols.contains("ocpp")) {
        reset("ocpp config absent");
        return;
    }
    json const& ocpp = protocols["ocpp"];
    if (!config::safeGetBool(ocpp, "enabled", false)) {
        reset("ocpp disabled");
        return;
    }
    zyl::String const version = config::safeGetString(ocpp, "version", "1.6");
    // Both 2.x versions share one service; any other text, or a missing version, leads to the 1.6
    // service. A service that does not exist counts as disconnected.
    protocol::ProtocolTypeE const type = version == zyl::String("2.1") || version == zyl::String("2.0.1")
                                             ? protocol::ProtocolTypeE::ocpp201
                                             : protocol::ProtocolTypeE::ocpp16;
    protocol::IProtocolService* service = protocol::ProtocolProxyManager::instance().getService(type);
    bool const connected =
        service != nullptr && service->connectionStatus() == protocol::ProtocolConnectionStatusE::Connected;
    int64_t const now = utcNowMs();

    if (connected) {
        if (m_ocppOutageStartMs != 0) {
            LOG_INFO("[DeviceManager] OCPP reconnected after {} ms — clearing connection-loss-action latch",
                     now - m_ocppOutageStartMs);
        }
        reset("ocpp reconnected");
        return;
    }
    if (m_ocppOutageStartMs == 0) m_ocppOutageStartMs = now;
    uint32_t delaySec = 0;
    zyl::String action;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        delaySec = m_config.ocpp_connection_loss_deauth_delay_sec.value();
        action = m_config.ocpp_connection_loss_action.value();
    }
    int64_t const elapsed = now - m_ocppOutageStartMs;
    // A delay of 0 switches the action off. With 300 s, elapsed must reach 300000 ms. The delay is
    // widened before it is multiplied, because 5000000 s is 5000000000 ms, more than 32 bits hold.
    if (delaySec == 0 || m_ocppOutageLatched || elapsed < static_cast<int64_t>(delaySec) * 1000) return;

    // Any text but "deauthorize" pauses, so an unknown setting leads to the action that reset can
    // undo.
    bool const pausing = action != zyl::String("deauthorize");
    LOG_WARN("[DeviceManager] OCPP disconnected for {} s (>= {} s threshold) — {} all CPs with OCPP auth/active session",
             elapsed / 1000, delaySec, pausing ? "pausing" : "deauthorizing");
    cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();
    for (cp::InternalId const& id : cps.getIds()) {
        cp::general::GeneralStatus status;
        if (cps.userGetStatus(id, status) != zyl::ErrorE::Ok) continue;
        // Picks the charge points whose present or pending authorisation came from OCPP; those
        // authorised in another way are left alone.
        if (!(status.authorized.value() || status.auth_pending.value())) continue;
        if (status.authorized_by.value() != cp::common::AuthorizedByE::ocpp) continue;
        if (pausing) {
            cps.setEmergencyPause(id, true, "ocpp_connection_loss");
            // Remembered so that the release lifts just the pauses set here. The latch lets this
            // loop run once per outage, so a later check does not list the same id again.
            m_outagePaused.push_back(id);
        } else {
            zyl::ErrorE const result = cps.deauthorize(id, cp::common::AuthorizedByE::remote);
            if (result != zyl::ErrorE::Ok) {
                LOG_WARN("[DeviceManager] Auto-deauth on CP {} failed: {}", id.toString(), zylErrorToString(result));
            }
        }
    }
    m_ocppOutageLatched = true;
}

// Expects m_outageLock to be held, as it guards the list. The early return avoids a log line on
// each check while OCPP is connected. The reason passed on is the same text as when pausing.
void DeviceManager::releaseOcppOutagePauses(char const* reason) {
    if (m_outagePaused.empty()) return;
    LOG_INFO("[DeviceManager] Releasing OCPP-outage pause on {} CP(s) ({})", m_outagePaused.size(), reason);
    cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();
    for (cp::InternalId const& id : m_outagePaused) {
        cps.setEmergencyPause(id, false, "ocpp_connection_loss");
    }
    m_outagePaused.clear();
}

// ---- sync version and tombstones ----

uint64_t DeviceManager::nextSyncVersion() {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return _nextSyncVersionLocked();
}

// Expects m_mutex to be held exclusively, which lets a caller draw a number and store the matching
// change in one step, as _addTombstoneAndPersist does. After 4294967295 comes 1. Until the config
// manager is initialised the counter moves in memory alone.
uint64_t DeviceManager::_nextSyncVersionLocked() {
    if (m_syncVersion == kSyncVersionMax) {
        LOG_WARN("[SyncVersion] Counter overflow, resetting to 1");
        m_syncVersion = 1;
    } else {
        ++m_syncVersion;
    }
    // Written while the mutex is held, so the file never holds a value older than one
    // handed out.
    ConfigManager& config = ConfigManager::instance();
    if (config.initialized()) {
        {
            ConfigManager::Section section = config.section(kSection);
            (*section)["sync_version"] = m_syncVersion;
        }
        config.saveIfDirty();
    }
    return m_syncVersion;
}

// The position of a name in TOMBSTONE_TYPES is also the enum value and the index into
// m_tombstones, so the three must keep the same order.
void DeviceManager::addTombstone(zyl::String const& entityType, cp::InternalId const& id) {
    for (size_t kind = 0; kind < TombstoneKinds; ++kind) {
        if (entityType == zyl::String(TOMBSTONE_TYPES[kind])) {
            _addTombstoneAndPersist(static_cast<TombstoneKindE>(kind), id);
            return;
        }
    }
    LOG_WARN("[SyncVersion] Unknown tombstone entity_type \"{}\" — not recorded", entityType);
}

// The sync version can wrap to 1 while the sequence keeps growing, which makes the sequence the
// number to purge by. Both are drawn and stored in memory under one lock. The database is written
// after its release, so other users of m_mutex do not wait for that write.
void DeviceManager::_addTombstoneAndPersist(TombstoneKindE kind, cp::InternalId const& id) {
    int64_t const now = utcNowMs();
    uint64_t version = 0;
    uint64_t sequence = 0;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        version = _nextSyncVersionLocked();
        sequence = ++m_tombstoneSequence;
        m_tombstones[kind].sync_version = version;
        m_tombstones[kind].add(id, now, version, sequence);
    }
    KESLDatabase::instance().addTombstone(TOMBSTONE_TYPES[kind], id, static_cast<long>(now),
                                          static_cast<unsigned long>(version), sequence);
}

// The mark lets a caller purge just what it had seen: with a mark of 7, a tombstone added
// afterwards gets 8 and lies beyond purgeTombstonesUpTo(7).
uint64_t DeviceManager::tombstoneHighWaterMark() const {
    zyl::SharedLockGuard guard(m_mutex);
    uint64_t mark = 0;
    for (TombstoneList const& list : m_tombstones) mark = std::max(mark, list.highWaterMark());
    return mark;
}

void DeviceManager::purgeTombstonesUpTo(uint64_t mark) {
    if (mark == 0) return;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        for (TombstoneList& list : m_tombstones) list.purgeUpTo(mark);
    }
    KESLDatabase::instance().clearTombstonesUpToSequence(mark);
}

// Drops the tombstones whatever their sequence, including any added since they were last read. The
// lists' sync versions and the sequence counter stay, so numbering continues upwards.
void DeviceManager::purgeTombstones() {
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        for (TombstoneList& list : m_tombstones) list.list.clear();
    }
    KESLDatabase::instance().clearAllTombstones();
    LOG_INFO("[SyncVersion] Tombstones purged after server acknowledgment");
}

void DeviceManager::loadTombstonesFromDB() {
    std::vector<PersistedTombstone> rows;
    zyl::ErrorE const read = KESLDatabase::instance().getAllTombstones(rows);
    if (read != zyl::ErrorE::Ok) {
        LOG_WARN("[SyncVersion] Could not load tombstones from DB ({})", static_cast<uint32_t>(read));
        return;
    }
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        for (PersistedTombstone const& row : rows) {
            // Raised for rows of an unknown type too, since skipping them does not remove them
            // from the database. With stored sequences 3, 9 and 5 the next tombstone gets 10.
            m_tombstoneSequence = std::max(m_tombstoneSequence, row.sequence);
            size_t kind = 0;
            while (kind < TombstoneKinds && row.entity_type != zyl::String(TOMBSTONE_TYPES[kind])) ++kind;
            if (kind == TombstoneKinds) {
                LOG_WARN("[SyncVersion] Unknown tombstone entity_type \"{}\" — skipping", row.entity_type);
                continue;
            }
            TombstoneList& list = m_tombstones[kind];
            list.add(row.internal_id, row.deleted_at_utc, row.sync_version, row.sequence);
            // The highest version is kept, so the result does not depend on the order of the rows.
            list.sync_version = std::max(list.sync_version, row.sync_version);
        }
    }
    LOG_INFO("[SyncVersion] Restored {} tombstones from DB", rows.size());
}

std::array<TombstoneList, DeviceManager::TombstoneKinds> DeviceManager::tombstones() const {
    zyl::SharedLockGuard guard(m_mutex);
    return m_tombstones;
}

// Compares without regard to case but returns the table's own entry, so "Charging_3F" comes out as
// "charging_3f". Text outside the table becomes "unknown" with a warning. The pointer refers to a
// string literal, so it stays valid and must not be freed.
char const* clampChargingState(zyl::String const& text) {
    static constexpr char const* kWireStates[] = {"unknown",    "not_charging", "charging_1f",  "charging_3f",
                                                  "charging_dc", "paused",       "charging_done"};
    for (char const* state : kWireStates) {
        if (strcasecmp(text.c_str(), state) == 0) return state;
    }
    LOG_WARN("[DeviceManager] Non-wire charging_state \"{}\" clamped to unknown", text);
    return "unknown";
}

// Null stands for no planned reactivation: a time left over from a deactivation that is not
// temporary is hidden, and so is a time of 0 or below.
json reactivateAtUtcJSON(bool deactivatedTemporarily, long reactivateAtUtc) {
    if (deactivatedTemporarily && reactivateAtUtc > 0) return json(static_cast<int64_t>(reactivateAtUtc));
    return json(nullptr);
}

}  // namespace kesl
