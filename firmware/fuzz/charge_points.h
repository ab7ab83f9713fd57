#pragma once

// Three charge points in the process-wide manager, owned by a vendor that accepts every call,
// for the targets whose input acts on charge points; their connector ids come from the input.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "kesl/config/config_manager.h"
#include "kesl/cp/general_cp_manager.h"

namespace kesl::fuzz {

class AcceptingVendor : public kesl::cp::IVendorManager {
public:
    bool ownsCP(kesl::cp::InternalId) const override { return true; }
    zyl::ErrorE authorize(kesl::cp::InternalId, zyl::String const&, kesl::cp::common::AuthorizedByE) override {
        return zyl::ErrorE::Ok;
    }
    zyl::ErrorE deauthorize(kesl::cp::InternalId) override { return zyl::ErrorE::Ok; }
    zyl::ErrorE deauthorize(zyl::String const&) override { return zyl::ErrorE::Ok; }
    zyl::ErrorE pauseCharging(zyl::String const&) override { return zyl::ErrorE::Ok; }
    zyl::ErrorE resumeCharging(zyl::String const&) override { return zyl::ErrorE::Ok; }
};

inline constexpr uint32_t kChargePointIds[] = {11, 22, 33};

// Registers the three charge points once, with a config.json in the scratch folder.
inline void registerChargePoints() {
    static AcceptingVendor s_vendor;
    const std::filesystem::path config = scratchDir() / "config.json";
    check(kesl::ConfigManager::instance().init(config) == zyl::ErrorE::Ok, "config did not load");
    kesl::cp::GeneralCPManager& manager = kesl::cp::GeneralCPManager::instance();
    manager.registerVendorManager(&s_vendor);
    for (uint32_t id : kChargePointIds) {
        manager.registerCP(kesl::cp::InternalId(id), kesl::cp::common::CurrentFlowE::ac, nullptr);
    }
}

// Sets the configured connector ids (0..5, so unset, kept, shared and out of range all occur)
// from up to three bytes, ends every authorisation (pending ones too), and checks the
// connector map.
inline void resetChargePoints(const uint8_t* data, size_t size) {
    kesl::cp::GeneralCPManager& manager = kesl::cp::GeneralCPManager::instance();
    {
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        size_t i = 0;
        for (auto& entry : manager.cps) {
            entry.second.config.connector_id.set(i < size ? data[i] % 6u : 0u);
            entry.second.status.auth_pending.set(false);
            ++i;
        }
    }
    for (uint32_t id : kChargePointIds) {
        manager.deauthorize(kesl::cp::InternalId(id), kesl::cp::common::AuthorizedByE::unknown);
    }
    const std::vector<kesl::cp::InternalId> map = manager.connectorMap();
    std::vector<kesl::cp::InternalId> sorted = map;
    std::sort(sorted.begin(), sorted.end(),
              [](kesl::cp::InternalId a, kesl::cp::InternalId b) { return a.value() < b.value(); });
    check(sorted == manager.getIds(), "the connector map is not a numbering of the charge points");
    for (size_t n = 0; n < map.size(); ++n) {
        const unsigned connector = static_cast<unsigned>(n + 1);
        check(manager.connectorIdOf(map[n]) == connector, "connectorIdOf disagrees with the map");
        check(manager.findByConnectorId(connector) == zyl::Optional<kesl::cp::InternalId>(map[n]),
              "findByConnectorId disagrees with the map");
        kesl::cp::general::DeveloperConfig config;
        manager.developerGetConfig(map[n], config);
        const uint32_t configured = config.connector_id.value();
        size_t sharing = 0;
        for (kesl::cp::InternalId other : map) {
            kesl::cp::general::DeveloperConfig otherConfig;
            manager.developerGetConfig(other, otherConfig);
            sharing += otherConfig.connector_id.value() == configured;
        }
        if (configured >= 1 && configured <= map.size() && sharing == 1) {
            check(configured == connector, "a unique configured connector id was not kept");
        }
    }
}

inline bool authorized(kesl::cp::InternalId id) {
    kesl::cp::general::GeneralStatus status;
    return kesl::cp::GeneralCPManager::instance().userGetStatus(id, status) == zyl::ErrorE::Ok &&
           status.authorized.value();
}

}  // namespace kesl::fuzz
