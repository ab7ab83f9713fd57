#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>

#include "kesl/cp/cp_common.h"
#include "kesl/cp/internal_id.h"
#include "zyl/error.h"
#include "zyl/less.h"
#include "zyl/mutex.h"
#include "zyl/string.h"

namespace kesl {
class CurrentConsumerBase;
}

namespace kesl::cp {

enum class VendorE : uint32_t {
    None = 0,
    Didodoza = 1,
    Vector = 2,
    Simulator = 3,
};

// Privilege level of a configuration update.
enum class PrivilegesE : uint32_t {
    Developer = 1,
    Service = 2,
    User = 3,
};

// "didodoza", "vector", "simulator" ignoring ASCII case; anything else gives None.
VendorE stringToVendor(zyl::String const& text);

struct CPCreationContext {
    // 0: the factory draws a new id; otherwise the factory reserves this one.
    InternalId internalId;
    common::CurrentFlowE currentFlow = common::CurrentFlowE::ac;
    // The "charging_points" entry or the body of an add request.
    nlohmann::json config;
    // Channel for entries that name none.
    uint32_t rs485ChannelId = 1;
    // Set when the caller registers the charge point with the manager itself.
    bool callerRegisters = false;
};

struct CPCreationResult {
    zyl::ErrorE error = zyl::ErrorE::Ok;
    InternalId internalId;
    kesl::CurrentConsumerBase* consumer = nullptr;  // not owned
    zyl::String message;
};

// Creates, updates and removes one vendor's charge points.
class ICPFactory {
public:
    virtual ~ICPFactory() = default;

    virtual VendorE vendor() const = 0;
    virtual char const* vendorName() const = 0;
    virtual bool canCreate(nlohmann::json const& entry) const = 0;
    virtual CPCreationResult create(CPCreationContext const& context) = 0;
    virtual zyl::ErrorE remove(InternalId id, bool force) = 0;
    virtual zyl::ErrorE update(InternalId id, nlohmann::json const& data, PrivilegesE privileges) = 0;
    virtual kesl::CurrentConsumerBase* getConsumer(InternalId id) = 0;
    virtual bool exists(InternalId id) const = 0;
    virtual uint64_t count() const = 0;
    virtual uint64_t maxCount() const = 0;
};

// Process-wide table of factories by vendor; does not own them.
class CPFactoryRegistry {
public:
    CPFactoryRegistry() = default;
    CPFactoryRegistry(CPFactoryRegistry const&) = delete;
    CPFactoryRegistry& operator=(CPFactoryRegistry const&) = delete;

    static CPFactoryRegistry& instance();

    // The first factory of a vendor stays; null and repeated vendors are logged and refused.
    void registerFactory(ICPFactory* factory);
    ICPFactory* getFactory(VendorE vendor);
    // The entry's "manufacturer" names the vendor when its factory is registered; otherwise
    // the first factory in vendor order whose canCreate() accepts the entry. Null when none.
    // A "manufacturer" that is not a string raises nlohmann::json::type_error.
    // canCreate() runs under the registry lock and must not call back into the registry.
    ICPFactory* findFactory(nlohmann::json const& entry);
    // Number of registered factories, read under the registry lock.
    uint64_t factoryCount();
    // Creates through the factory findFactory(context.config) picks; without one, NotFound
    // with the message "No factory found for this configuration". The factory runs without
    // the registry lock.
    CPCreationResult createCP(CPCreationContext const& context);

private:
    zyl::Mutex m_mutex;
    std::map<VendorE, ICPFactory*, zyl::Less<VendorE>> m_factories;
};

}  // namespace kesl::cp
