#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "kesl/cp/cp_factory.h"
#include "kesl/cp/manufacturer/didodoza/evse/evse_types.h"
#include "kesl/cp/vendor_manager.h"

namespace kesl::cp {

// Didodoza EVSE boards as charge points: a "charging_points" entry becomes an EVSE of the
// EVSE manager. No state of its own; the EVSE manager holds the boards.
class DidodozaEVSEFactory final : public ICPFactory {
public:
    static DidodozaEVSEFactory& instance();

    // The EVSE settings an entry describes. The internal id is the context's (0 when the
    // factory is to draw one). A value of the wrong JSON type, or an entry that is not an
    // object, raises nlohmann::json::type_error.
    static EVSEInternalSet translate(nlohmann::json const& entry, CPCreationContext const& context);

    VendorE vendor() const override { return VendorE::Didodoza; }
    char const* vendorName() const override { return "didodoza"; }
    // A non-empty "manufacturer" decides; otherwise anything but a "dc" current flow.
    bool canCreate(nlohmann::json const& entry) const override;
    CPCreationResult create(CPCreationContext const& context) override;
    // `force` is not used: the EVSE manager refuses a charging EVSE.
    zyl::ErrorE remove(InternalId id, bool force) override;
    // Not supported by the EVSE manager: NotImplemented, nothing changes.
    zyl::ErrorE update(InternalId id, nlohmann::json const& data, PrivilegesE privileges) override;
    kesl::CurrentConsumerBase* getConsumer(InternalId id) override;
    bool exists(InternalId id) const override;
    uint64_t count() const override;
    uint64_t maxCount() const override;
};

// Runtime requests on Didodoza charge points, passed to the EVSE manager; its results unchanged.
class DidodozaVendorManager final : public IVendorManager {
public:
    static DidodozaVendorManager& instance();
    // The board's authorisation source; values past the table give Unknown.
    static hardware::evse::EVSEAuthorizedByE toEVSEAuthorizedBy(common::AuthorizedByE source);

    bool ownsCP(InternalId id) const override;
    zyl::ErrorE authorize(InternalId id, zyl::String const& token, common::AuthorizedByE source) override;
    // Ends the authorisation whatever token holds it.
    zyl::ErrorE deauthorize(InternalId id) override;
    zyl::ErrorE deauthorize(zyl::String const& token) override;
    zyl::ErrorE pauseCharging(zyl::String const& token) override;
    zyl::ErrorE resumeCharging(zyl::String const& token) override;
};

}  // namespace kesl::cp
