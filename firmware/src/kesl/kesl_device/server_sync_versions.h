#pragma once

#include <cstdint>

namespace kesl {

// The versions the cloud reports holding, one per synchronised type (0 = none). The full
// data document leaves out what the server already has; the empty record (all 0, not valid)
// selects everything.
struct ServerSyncVersions {
    uint64_t config = 0;
    uint64_t timer = 0;
    uint64_t rfid_card = 0;
    uint64_t energymeter = 0;
    uint64_t evse = 0;
    uint64_t rfid_card_reader = 0;
    // Set once the server's "sync_versions" have been taken.
    bool valid = false;
};

}  // namespace kesl
