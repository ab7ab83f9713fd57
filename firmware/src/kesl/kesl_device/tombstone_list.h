#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "kesl/cp/internal_id.h"

namespace kesl {

// One deleted entity not yet acknowledged by the cloud.
struct TombstoneRecord {
    cp::InternalId internal_id;
    int64_t deleted_at_utc = 0;  // UTC milliseconds
    uint64_t sync_version = 0;
    // Insertion mark: the tombstones table's row id; grows by one per deletion and never
    // wraps, unlike the sync version, so purges go by it.
    uint64_t sequence = 0;
};

// The deleted entities of one type, in insertion order.
struct TombstoneList {
    // Version of the latest tombstone added (the largest restored at start); kept by purges.
    uint64_t sync_version = 0;
    std::vector<TombstoneRecord> list;

    // Appends one entry; the list's own sync version is the caller's to set.
    void add(cp::InternalId const& id, int64_t deletedAtUtc, uint64_t syncVersion, uint64_t sequence);
    // {"sync_version": n, "list": [{<idKey>: id, "deleted_at_utc": seconds}, ...]}
    nlohmann::json serialize(char const* idKey) const;
    // Keeps, in order, the entries inserted after `sequence`.
    void purgeUpTo(uint64_t sequence);
    // Largest insertion mark in the list, 0 when empty.
    uint64_t highWaterMark() const;
};

}  // namespace kesl
