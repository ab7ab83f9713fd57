/*
 * Maps configuration entries to the vendor factory that builds their charge points. Factories sit
 * in one map, one per vendor, guarded by a single mutex. Creation looks a factory up under that
 * mutex and then runs it with the mutex free. Registration has to come first: with an empty map
 * every creation ends in NotFound.
 */
#include "kesl/cp/cp_factory.h"

#include <string>

#include "log/logging.h"

namespace kesl::cp {

VendorE stringToVendor(zyl::String const& text) {
    if (text.ciCompare("didodoza") == 0) {
        return VendorE::Didodoza;
    }
    if (text.ciCompare("vector") == 0) {
        return VendorE::Vector;
    }
    if (text.ciCompare("simulator") == 0) {
        return VendorE::Simulator;
    }
    return VendorE::None;
}

CPFactoryRegistry& CPFactoryRegistry::instance() {
    static CPFactoryRegistry s_instance;
    return s_instance;
}

void CPFactoryRegistry::registerFactory(ICPFactory* factory) {
    if (factory == nullptr) {
        LOG_WARN("Attempted to register null factory");
        return;
    }
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    // A failed emplace leaves the map as it was, so the pointer handed out for a vendor does not
    // change later.
    if (!m_factories.emplace(factory->vendor(), factory).second) {
        LOG_WARN("Factory for vendor {} already registered", factory->vendorName());
        return;
    }
    LOG_INFO("Registered CP factory for vendor: {}", factory->vendorName());
}

ICPFactory* CPFactoryRegistry::getFactory(VendorE vendor) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    auto it = m_factories.find(vendor);
    return it == m_factories.end() ? nullptr : it->second;
}

ICPFactory* CPFactoryRegistry::findFactory(nlohmann::json const& entry) {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    if (entry.contains("manufacturer")) {
        auto const& text = entry.at("manufacturer").get_ref<std::string const&>();
        VendorE const vendor = stringToVendor(zyl::String(text.data(), text.size()));
        auto it = m_factories.find(vendor);
        // Unknown text such as "abc" maps to None. The None test keeps that from selecting a
        // factory, and the search goes on with canCreate().
        if (vendor != VendorE::None && it != m_factories.end()) {
            return it->second;
        }
    }
    for (auto const& [vendor, factory] : m_factories) {
        if (factory->canCreate(entry)) {
            return factory;
        }
    }
    return nullptr;
}

uint64_t CPFactoryRegistry::factoryCount() {
    zyl::LockGuard<zyl::Mutex> lock(m_mutex);
    return m_factories.size();
}

CPCreationResult CPFactoryRegistry::createCP(CPCreationContext const& context) {
    // The pointer is used after the lock is released and there is no way to unregister, so a
    // factory must outlive all lookups.
    ICPFactory* factory = findFactory(context.config);
    if (factory == nullptr) {
        LOG_ERROR("No factory found for CP creation");
        CPCreationResult result;
        result.error = zyl::ErrorE::NotFound;
        result.message = "No factory found for this configuration";
        return result;
    }
    return factory->create(context);
}

}  // namespace kesl::cp
