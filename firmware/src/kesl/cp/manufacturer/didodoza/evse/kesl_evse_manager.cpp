#include "kesl/cp/manufacturer/didodoza/evse/kesl_evse_manager.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/board/rs485_manager.h"
#include "kesl/config/config_manager.h"
#include "kesl/cp/cp_manager_port.h"
#include "kesl/kesl_device/device_port.h"
#include "kesl/kesl_rs485_service.h"
#include "kesl/led/led_zone.h"
#include "log/logging.h"
#include "zyl/singleton.h"

namespace kesl {

using hardware::evse::EVSEChargingModeE;
using hardware::evse::EVSEOutletTypeE;

namespace {

const char* outletTypeText(EVSEOutletTypeE type) {
    switch (type) {
        case EVSEOutletTypeE::Socket: return "socket";
        case EVSEOutletTypeE::Cable: return "cable";
        case EVSEOutletTypeE::SocketWithLock: return "socket_with_lock";
        case EVSEOutletTypeE::CableT2: return "cable_t2";
        default: return "unknown";
    }
}

nlohmann::json vendorConfig(const EVSEInternalConfig& config) {
    const uint32_t phases = config.chargingMode.value() == EVSEChargingModeE::OnePhase ? 1 : 3;
    const auto watts = [phases](uint32_t amps) {
        return static_cast<uint32_t>(static_cast<float>(amps) * 230.0f * static_cast<float>(phases));
    };
    nlohmann::json out = nlohmann::json::object();
    out["manufacturer"] = "didodoza";
    out["current_flow"] = "ac";
    out["charging_power_default"] = watts(config.chargingCurrentDefault.value());
    out["charging_power_max"] = watts(config.chargingCurrentMaxCustom.value());
    out["phase_count"] = phases;
    out["charging_mode"] = hardware::evse::toString(config.chargingMode.value());
    out["charging_mode_default"] = hardware::evse::toString(config.chargingModeDefault.value());
    out["id"] = config.evseId.value();
    out["rs485_channel_id"] = config.rs485ChannelId.value();
    out["led_zone_index"] = encodeLedZoneIndex(config.ledZoneIndex.value());
    out["outlet_type"] = outletTypeText(config.outletType.value());
    out["priority"] = config.priority.value();
    out["internal_id"] = config.internalId.value().value();
    out["last_session_start"] = static_cast<int64_t>(config.lastSessionStart.value());
    out["last_session_end"] = static_cast<int64_t>(config.lastSessionEnd.value());
    return out;
}

}  // namespace

EVSEManager& EVSEManager::instance() {
    static EVSEManager manager(configPathStorage());
    return manager;
}

EVSEManager::EVSEManager(std::filesystem::path configPath) : m_configPath(std::move(configPath)) {}

EVSEManager::~EVSEManager() {
    std::vector<EVSE> boards;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        boards.swap(m_boards);
    }
    for (EVSE& board : boards) {
        board.detach();
        board = EVSE();
    }
}

size_t EVSEManager::count() const {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return m_boards.size();
}

std::vector<EVSE>::iterator EVSEManager::_find(cp::InternalId id) {
    for (auto it = m_boards.begin(); it != m_boards.end(); ++it) {
        if (it->evseInternalGet().config.internalId.value() == id) {
            return it;
        }
    }
    return m_boards.end();
}

CurrentConsumerBase* EVSEManager::getConsumer(cp::InternalId id) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    const auto it = _find(id);
    return it != m_boards.end() ? it->consumer() : nullptr;
}

CurrentConsumerBase* EVSEManager::getConsumerByIndex(size_t index) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return index < m_boards.size() ? m_boards[index].consumer() : nullptr;
}

bool EVSEManager::_ensureBusInitialized() {
    if (m_bus) {
        return true;
    }
    RS485Service& service = zyl::Singleton<RS485Service>::instance();
    zyl::driver::board::RS485Manager& channels = zyl::driver::board::RS485Manager::instance();
    if (service.running() && service.available()) {
        if (std::shared_ptr<zyl::driver::board::RS485Channel> channel = channels.getChannel(1)) {
            m_bus = std::move(channel);
            LOG_INFO("[EVSE] RS485 bus auto-initialized from RS485Service (default channel)");
            return true;
        }
    }
    if (service.running() && service.dummyReady()) {
        if (std::shared_ptr<zyl::driver::board::RS485Channel> channel =
                channels.getChannel(zyl::driver::board::RS485_CHANNEL_DUMMY)) {
            m_bus = std::move(channel);
            LOG_INFO("[EVSE] RS485 bus auto-initialized from RS485Service (dummy channel - development mode)");
            return true;
        }
    }
    LOG_WARN("[EVSE] RS485 service not available - no channels (default or dummy)");
    return false;
}

zyl::ErrorE EVSEManager::addEvse(const EVSEInternalSet& settings, bool skipSave) {
    LOG_INFO("[EVSE] Adding single EVSE dynamically ..");
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (m_boards.size() >= kMaxCount) {
        LOG_WARN("[EVSE] Cannot add EVSE - maximum count reached ({})", kMaxCount);
        return zyl::ErrorE::MaximumItemCountReached;
    }
    if (!_ensureBusInitialized()) {
        LOG_WARN("[EVSE] Cannot add EVSE - RS485 bus not available");
        return zyl::ErrorE::NotInitialized;
    }

    EVSEInternalSet config = settings;
    if (config.internalId.value().value() == 0) {
        config.internalId.set(cp::InternalId::generate());
    }
    if (config.pulsesPerKwh.value() != 0) {
        config.pulsesPerKwh.set(0u);
    }

    m_boards.emplace_back();
    EVSE& board = m_boards.back();
    board.setBus(*m_bus);
    const zyl::ErrorE result = board.evseInternalSet(config);
    if (result != zyl::ErrorE::Ok) {
        LOG_WARN("[EVSE] Failed to configure new EVSE: {}", zylErrorToString(result));
        board.detach();
        m_boards.pop_back();
        return result;
    }
    LOG_INFO("[EVSE] EVSE added with internal_id: {}", config.internalId.value().toString());
    return skipSave ? result : _configSave();
}

zyl::ErrorE EVSEManager::removeEvse(cp::InternalId id) {
    LOG_INFO("[EVSE] Removing EVSE with internal_id: {}", id.toString());
    EVSE board;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_mutex);
        const auto it = _find(id);
        if (it == m_boards.end()) {
            LOG_WARN("[EVSE] EVSE with internal_id not found: {}", id.toString());
            return zyl::ErrorE::NotFound;
        }
        if (it->evseGet().status.chargingState.value() != 1) {
            LOG_WARN("[EVSE] Cannot remove EVSE {} - currently charging", id.toString());
            return zyl::ErrorE::DeviceNotReadyForOperation;
        }
        board = std::move(*it);
        m_boards.erase(it);
    }

    // The bus worker may need the manager mutex while it serves the board, so the detach
    // waits without it.
    board.detach();
    addEvseTombstone(id);
    if (cp::CPManagerPort* manager = cp::cpManagerSlot().get()) {
        manager->unregisterCP(id);
    }
    board = EVSE();
    LOG_INFO("[EVSE] EVSE {} removed", id.toString());

    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    return _configSave();
}

zyl::ErrorE EVSEManager::tryAuthorize(cp::InternalId id, zyl::String token, hardware::evse::EVSEAuthorizedByE by) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    const auto it = _find(id);
    if (it == m_boards.end()) {
        LOG_WARN("[EVSE] EVSE not found by internal_id");
        return zyl::ErrorE::NotFound;
    }
    if (!it->readyToCharge()) {
        return zyl::ErrorE::DeviceNotReadyForOperation;
    }
    LOG_DEBUG("[EVSE] EVSE found by internal_id, ready to charge");
    return it->authorize(std::move(token), by);
}

zyl::ErrorE EVSEManager::deauthorize(cp::InternalId id, const zyl::String& token) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    const auto it = _find(id);
    if (it == m_boards.end()) {
        LOG_WARN("[EVSE] EVSE not found by internal_id");
        return zyl::ErrorE::NotFound;
    }
    return token.empty() ? it->deauthorize() : it->deauthorize(token);
}

zyl::ErrorE EVSEManager::deauthorize(const zyl::String& token) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    for (EVSE& board : m_boards) {
        if (board.deauthorize(token) == zyl::ErrorE::Ok) {
            return zyl::ErrorE::Ok;
        }
    }
    return zyl::ErrorE::DeviceNotReadyForOperation;
}

void EVSEManager::reattachBoards() {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    if (!m_bus || !m_bus->isAvailable()) {
        return;
    }
    for (EVSE& board : m_boards) {
        board.reattach(*m_bus);
    }
}

zyl::ErrorE EVSEManager::pauseCharging(const zyl::String& token) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    for (EVSE& board : m_boards) {
        if (board.pause(token) == zyl::ErrorE::Ok) {
            return zyl::ErrorE::Ok;
        }
    }
    return zyl::ErrorE::DeviceNotReadyForOperation;
}

zyl::ErrorE EVSEManager::resumeCharging(const zyl::String& token) {
    zyl::LockGuard<zyl::Mutex> guard(m_mutex);
    for (EVSE& board : m_boards) {
        if (board.resume(token) == zyl::ErrorE::Ok) {
            return zyl::ErrorE::Ok;
        }
    }
    return zyl::ErrorE::DeviceNotReadyForOperation;
}

zyl::ErrorE EVSEManager::_configSave() {
    std::vector<std::pair<cp::InternalId, nlohmann::json>> configs;
    configs.reserve(m_boards.size());
    for (const EVSE& board : m_boards) {
        const EVSEInternalConfig config = board.evseInternalGet().config;
        configs.emplace_back(config.internalId.value(), vendorConfig(config));
    }
    cp::CPManagerPort* manager = cp::cpManagerSlot().get();
    if (manager == nullptr) {
        LOG_WARN("[EVSE] No charge-point manager: EVSE configuration not saved");
        return zyl::ErrorE::NotInitialized;
    }
    return manager->updateVendorConfigsAndSave(configs);
}

}  // namespace kesl
