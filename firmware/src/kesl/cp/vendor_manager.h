#pragma once

#include "kesl/cp/cp_common.h"
#include "kesl/cp/internal_id.h"
#include "zyl/error.h"
#include "zyl/string.h"

namespace kesl::cp {

// Runtime operations on the charge points one vendor drives.
class IVendorManager {
public:
    virtual ~IVendorManager() = default;

    virtual bool ownsCP(InternalId id) const = 0;
    virtual zyl::ErrorE authorize(InternalId id, zyl::String const& token, common::AuthorizedByE source) = 0;
    // Ends the authorisation (and charging) of one charge point.
    virtual zyl::ErrorE deauthorize(InternalId id) = 0;
    // Ends the authorisation of whichever charge point holds the token.
    virtual zyl::ErrorE deauthorize(zyl::String const& token) = 0;
    virtual zyl::ErrorE pauseCharging(zyl::String const& token) = 0;
    virtual zyl::ErrorE resumeCharging(zyl::String const& token) = 0;
};

}  // namespace kesl::cp
