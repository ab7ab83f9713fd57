#include "kesl/cp/manufacturer/vector/vector_vsecc_factory.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "kesl/cp/general_cp_manager.h"
#include "log/logging.h"

namespace kesl::cp {

using nlohmann::json;

namespace {

bool textIs(json const& value, char const* expected) {
    std::string const& text = value.get_ref<std::string const&>();
    return zyl::String(text.data(), text.size()).ciCompare(expected) == 0;
}

}  // namespace

VectorVSECCFactory& VectorVSECCFactory::instance() {
    static VectorVSECCFactory s_instance;
    return s_instance;
}

bool VectorVSECCFactory::canCreate(json const& entry) const {
    auto manufacturer = entry.find("manufacturer");
    if (manufacturer != entry.end() && !manufacturer->get_ref<std::string const&>().empty()) {
        return textIs(*manufacturer, "vector");
    }
    auto flow = entry.find("current_flow");
    return flow != entry.end() && textIs(*flow, "dc");
}

CPCreationResult VectorVSECCFactory::create(CPCreationContext const& context) {
    CPCreationResult result;
    LOG_INFO("VectorVSECCFactory::create - Creating Vector vSECC CP");
    {
        zyl::LockGuard<zyl::Mutex> lock(m_mutex);
        if (m_ids.size() >= kMaximum) {
            result.error = zyl::ErrorE::MaximumItemCountReached;
            result.message = "Maximum Vector vSECC CP count reached";
            LOG_ERROR("Cannot create Vector CP - maximum count reached ({})", kMaximum);
            return result;
        }
    }

    InternalId const id = InternalId::reserveOrGenerate(context.internalId);

    GeneralCPManager& manager = GeneralCPManager::instance();
    if (!context.callerRegisters) {
        zyl::ErrorE const registered = manager.registerCP(id, common::CurrentFlowE::dc, nullptr);
        if (registered != zyl::ErrorE::Ok) {
            // The id is held by a charge point that stays as it is.
            result.error = registered;
            result.message = "Failed to register Vector vSECC CP";
            LOG_ERROR("Failed to register Vector CP {}: error code {}", id.toString(),
                      static_cast<int>(registered));
            return result;
        }
    }

    json const& entry = context.config;
    if (entry.is_object() && !entry.empty()) {
        general::DeveloperConfig config;
        if (!context.callerRegisters) {
            // Starts from the registered record, which carries the DC power defaults.
            manager.developerGetConfig(id, config);
        }
        config.deserialize(entry);
        config.manufacturer.set(zyl::String("vector"));
        if (!context.callerRegisters) {
            manager.developerSetConfig(id, config, nullptr);
        }
        LOG_INFO(
            "VectorVSECCFactory: Populated config for CP {} - name: {}, outlet_type: {}, outlet_standard: {}",
            id.toString(), config.name.value(), config.outlet_type.value(), config.outlet_standard.value());
    }

    {
        zyl::LockGuard<zyl::Mutex> lock(m_mutex);
        m_ids.push_back(id);
    }
    result.internalId = id;
    LOG_INFO("VectorVSECCFactory: Created Vector vSECC CP with internal_id {}", id.toString());
    LOG_INFO("VectorVSECCFactory: CP {} has no controller link; it stays offline", id.toString());
    return result;
}

zyl::ErrorE VectorVSECCFactory::update(InternalId id, json const& data, PrivilegesE privileges) {
    LOG_INFO("VectorVSECCFactory::update - Updating Vector CP {}", id.toString());
    if (!exists(id)) {
        LOG_ERROR("Vector CP {} not found for update", id.toString());
        return zyl::ErrorE::NotFound;
    }
    return GeneralCPManager::instance().updateCP(id, data, privileges);
}

zyl::ErrorE VectorVSECCFactory::remove(InternalId id, bool force) {
    LOG_INFO("VectorVSECCFactory::remove - Removing Vector CP {}", id.toString());
    if (!exists(id)) {
        LOG_ERROR("Vector CP {} not found for removal", id.toString());
        return zyl::ErrorE::NotFound;
    }
    zyl::ErrorE const removed = GeneralCPManager::instance().removeCP(id, force);
    if (removed != zyl::ErrorE::Ok) {
        LOG_ERROR("Failed to remove Vector CP from GeneralCPManager: {}", static_cast<int>(removed));
        return removed;
    }
    {
        zyl::LockGuard<zyl::Mutex> lock(m_mutex);
        m_ids.erase(std::remove(m_ids.begin(), m_ids.end(), id), m_ids.end());
    }
    LOG_INFO("VectorVSECCFactory: Removed Vector CP {}", id.toString());
    return zyl::ErrorE::Ok;
}

bool VectorVSECCFactory::exists(InternalId id) const {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    return std::find(m_ids.begin(), m_ids.end(), id) != m_ids.end();
}

uint64_t VectorVSECCFactory::count() const {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    return m_ids.size();
}

zyl::Optional<uint32_t> VectorVSECCFactory::connectorId(InternalId id) const {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    auto it = std::find(m_ids.begin(), m_ids.end(), id);
    if (it == m_ids.end()) {
        return {};
    }
    return zyl::Optional<uint32_t>(static_cast<uint32_t>(it - m_ids.begin()) + 1);
}

}  // namespace kesl::cp
