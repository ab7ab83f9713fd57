#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "kesl/cp/cp_factory.h"
#include "zyl/mutex.h"
#include "zyl/optional.h"

namespace kesl::cp {

// Vector vSECC DC charge points: listed and configured in the charge-point manager, not
// driven (no controller link, so they stay offline). The list is guarded by the factory's
// lock, which is never held while the charge-point manager is called.
class VectorVSECCFactory final : public ICPFactory {
public:
    static VectorVSECCFactory& instance();

    VendorE vendor() const override { return VendorE::Vector; }
    char const* vendorName() const override { return "vector"; }
    // A non-empty "manufacturer" decides; otherwise a "dc" current flow.
    bool canCreate(nlohmann::json const& entry) const override;
    CPCreationResult create(CPCreationContext const& context) override;
    zyl::ErrorE remove(InternalId id, bool force) override;
    zyl::ErrorE update(InternalId id, nlohmann::json const& data, PrivilegesE privileges) override;
    // Vector charge points take no part in the local current limiter.
    kesl::CurrentConsumerBase* getConsumer(InternalId) override { return nullptr; }
    bool exists(InternalId id) const override;
    uint64_t count() const override;
    uint64_t maxCount() const override { return kMaximum; }

    // 1-based position in the list, which moves up when an earlier charge point goes;
    // empty when the id is not listed.
    zyl::Optional<uint32_t> connectorId(InternalId id) const;

private:
    static constexpr uint64_t kMaximum = 8;

    mutable zyl::Mutex m_mutex;
    std::vector<InternalId> m_ids;  // creation order
};

}  // namespace kesl::cp
