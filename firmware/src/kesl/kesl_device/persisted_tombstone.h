#pragma once

#include <cstdint>

#include "kesl/cp/internal_id.h"
#include "zyl/string.h"

namespace kesl {

// One row of the tombstones table: a deleted entity the cloud has not yet acknowledged.
struct PersistedTombstone {
    zyl::String entity_type;  // "evse", "timer", "rfid_card", "energymeter", "rfid_card_reader"
    kesl::cp::InternalId internal_id;
    int64_t deleted_at_utc = 0;  // UTC milliseconds
    uint64_t sync_version = 0;
    uint64_t sequence = 0;  // the row id: insertion order, never reused while the row lives
};

}  // namespace kesl
