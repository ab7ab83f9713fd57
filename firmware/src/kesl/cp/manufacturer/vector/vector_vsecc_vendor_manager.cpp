#include "kesl/cp/manufacturer/vector/vector_vsecc_vendor_manager.h"

#include "kesl/cp/manufacturer/vector/vector_vsecc_factory.h"
#include "log/logging.h"

namespace kesl::cp::vector::vsecc {

VectorVendorManager& VectorVendorManager::instance() {
    static VectorVendorManager manager;
    return manager;
}

bool VectorVendorManager::ownsCP(InternalId id) const { return VectorVSECCFactory::instance().exists(id); }

zyl::ErrorE VectorVendorManager::authorize(InternalId id, zyl::String const&, common::AuthorizedByE) {
    if (!ownsCP(id)) {
        return zyl::ErrorE::NotFound;
    }
    zyl::Optional<uint32_t> const connector = VectorVSECCFactory::instance().connectorId(id);
    if (!connector.hasValue()) {
        LOG_WARN("[VectorVendorManager] No connector ID for CP {}", id.toString());
        return zyl::ErrorE::NotFound;
    }
    LOG_INFO("[VectorVendorManager] Authorize requested for connector {}", *connector);
    return zyl::ErrorE::Ok;
}

zyl::ErrorE VectorVendorManager::deauthorize(InternalId id) {
    if (!ownsCP(id)) {
        return zyl::ErrorE::NotFound;
    }
    zyl::Optional<uint32_t> const connector = VectorVSECCFactory::instance().connectorId(id);
    if (!connector.hasValue()) {
        return zyl::ErrorE::NotFound;
    }
    LOG_INFO("[VectorVendorManager] Deauthorize requested for connector {}", *connector);
    return zyl::ErrorE::Ok;
}

zyl::ErrorE VectorVendorManager::deauthorize(zyl::String const&) { return zyl::ErrorE::NotFound; }

zyl::ErrorE VectorVendorManager::pauseCharging(zyl::String const&) { return zyl::ErrorE::NotSupported; }

zyl::ErrorE VectorVendorManager::resumeCharging(zyl::String const&) { return zyl::ErrorE::NotSupported; }

}  // namespace kesl::cp::vector::vsecc
