#pragma once

#include <nlohmann/json_fwd.hpp>

#include "kesl/cp/cp_factory.h"
#include "kesl/cp/vendor_manager.h"

namespace kesl::cp::simulator {

// Factory of vendor "simulator": charge points held by SimulatorManager.
class SimulatorFactory : public ICPFactory {
public:
    static constexpr uint64_t kMaxCount = 16;

    static SimulatorFactory& instance();

    VendorE vendor() const override;
    char const* vendorName() const override;
    // "manufacturer" "kesl_tech" or "KESL tech" and "model" "Simulator", ignoring case.
    bool canCreate(nlohmann::json const& entry) const override;
    // A key of the wrong JSON type gives ParserError and creates nothing.
    CPCreationResult create(CPCreationContext const& context) override;
    zyl::ErrorE remove(InternalId id, bool force) override;
    zyl::ErrorE update(InternalId id, nlohmann::json const& data, PrivilegesE privileges) override;
    // Always null: the consumer is handed over in the creation result.
    kesl::CurrentConsumerBase* getConsumer(InternalId id) override;
    bool exists(InternalId id) const override;
    uint64_t count() const override;
    uint64_t maxCount() const override;
};

// Runtime operations on simulated charge points. Token-based operations find nothing:
// simulated charge points are stopped by id only and do not pause.
class SimulatorVendorManager : public IVendorManager {
public:
    static SimulatorVendorManager& instance();

    bool ownsCP(InternalId id) const override;
    zyl::ErrorE authorize(InternalId id, zyl::String const& token, common::AuthorizedByE source) override;
    zyl::ErrorE deauthorize(InternalId id) override;
    zyl::ErrorE deauthorize(zyl::String const& token) override;
    zyl::ErrorE pauseCharging(zyl::String const& token) override;
    zyl::ErrorE resumeCharging(zyl::String const& token) override;
};

}  // namespace kesl::cp::simulator
