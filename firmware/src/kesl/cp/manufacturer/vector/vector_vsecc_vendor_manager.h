#pragma once

#include "kesl/cp/vendor_manager.h"

namespace kesl::cp::vector::vsecc {

// Requests on Vector charge points: authorisation and deauthorisation are logged per
// connector and accepted; everything else is refused.
class VectorVendorManager final : public IVendorManager {
public:
    static VectorVendorManager& instance();
    bool ownsCP(InternalId id) const override;
    zyl::ErrorE authorize(InternalId id, zyl::String const& token, common::AuthorizedByE source) override;
    zyl::ErrorE deauthorize(InternalId id) override;
    // NotFound.
    zyl::ErrorE deauthorize(zyl::String const& token) override;
    // NotSupported.
    zyl::ErrorE pauseCharging(zyl::String const& token) override;
    zyl::ErrorE resumeCharging(zyl::String const& token) override;
};

}  // namespace kesl::cp::vector::vsecc
