#include <exception>
#include <nlohmann/json.hpp>

#include "kesl/config/config_manager.h"
#include "kesl/energymeter/energymeter_manager.h"
#include "log/logging.h"

namespace kesl {
namespace {

constexpr const char* kSection = "energymeters";

}  // namespace

zyl::ErrorE EnergymeterManager::configLoad() {
    zyl::ErrorE result = zyl::ErrorE::Ok;
    {
        zyl::LockGuard<zyl::Mutex> guard(m_listMutex);
        result = _configLoad();
    }
    releaseOrphanedPauses();
    return result;
}

zyl::ErrorE EnergymeterManager::configSave() const {
    zyl::LockGuard<zyl::Mutex> guard(m_listMutex);
    return _configSave();
}

zyl::ErrorE EnergymeterManager::_configLoad() {
    try {
        // A copy: the configuration manager's lock is not held while the list is applied.
        const nlohmann::json section = ConfigManager::instance().getSection(kSection);
        if (!section.is_array() || section.empty()) {
            LOG_INFO("Energymeters config section empty, generating defaults");
            return _configGen();
        }
        std::vector<EnergymeterSet> list;
        list.reserve(section.size());
        for (const nlohmann::json& element : section) {
            EnergymeterSet entry;
            entry.deserialize(element);
            list.push_back(entry);
        }
        return _set(list);
    } catch (const std::exception& e) {
        LOG_CRITICAL("Energymeter config is not valid. Exception occured: {}", e.what());
    } catch (...) {
        LOG_CRITICAL("Energymeter config is not valid.");
    }
    return zyl::ErrorE::InvalidConfig;
}

zyl::ErrorE EnergymeterManager::_configGen() {
    const zyl::ErrorE result = _set({});
    if (result != zyl::ErrorE::Ok) {
        LOG_ERROR("Could not set generated EM config {}", static_cast<uint32_t>(result));
        return _configSave();
    }
    return zyl::ErrorE::Ok;
}

zyl::ErrorE EnergymeterManager::_configSave() const {
    nlohmann::json array = nlohmann::json::array();
    for (const Energymeter& meter : m_meters) {
        array.push_back(meter.get().config.serialize());
    }
    ConfigManager& config = ConfigManager::instance();
    {
        ConfigManager::Section section = config.arraySection(kSection);
        *section = std::move(array);
    }
    config.markDirty();
    return config.saveIfDirty();
}

std::vector<zyl::Optional<uint32_t>> EnergymeterManager::migrateCollisions(
    std::vector<zyl::Optional<uint32_t>> meterZones, const std::vector<zyl::Optional<uint32_t>>& cpZones) {
    for (zyl::Optional<uint32_t>& zone : meterZones) {
        if (!zone) {
            continue;
        }
        for (const zyl::Optional<uint32_t>& cpZone : cpZones) {
            if (cpZone && *cpZone == *zone) {
                zone.reset();
                break;
            }
        }
    }
    return meterZones;
}

void EnergymeterManager::migrateCollisionsAtBoot() {
    {
        zyl::LockGuard<zyl::Mutex> guard(m_listMutex);
        std::vector<EnergymeterSet> list;
        std::vector<zyl::Optional<uint32_t>> zones;
        for (const Energymeter& meter : m_meters) {
            list.push_back(meter.get().config);
            zones.push_back(list.back().led_zone_index.value());
        }
        const EnergymeterCPPort* cps = energymeterCPSlot().get();
        const std::vector<zyl::Optional<uint32_t>> cpZones =
            cps != nullptr ? cps->chargePointLedZones() : std::vector<zyl::Optional<uint32_t>>();
        const std::vector<zyl::Optional<uint32_t>> newZones = migrateCollisions(zones, cpZones);
        bool changed = false;
        for (size_t i = 0; i < list.size(); ++i) {
            if (newZones[i] == zones[i]) {
                continue;
            }
            list[i].led_zone_index.set(zyl::Optional<uint32_t>());
            if (zones[i]) {
                LOG_WARN(
                    "[EnergymeterManager] Migrated EM {}: led_zone_index {} -> None (was shared with CP)",
                    list[i].internal_id.value().toString(), *zones[i]);
            }
            changed = true;
        }
        if (changed) {
            _set(list);
        }
    }
    releaseOrphanedPauses();
}

}  // namespace kesl
