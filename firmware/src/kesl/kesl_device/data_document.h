#pragma once

// Entries of the cloud data documents, built from copies of the components' records. Objects
// list their members in ascending key order; single-precision values are widened to double,
// non-finite ones written as null; "_at_utc" keys hold UTC seconds.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "kesl/auth_timer.h"
#include "kesl/cp/cp_records.h"
#include "kesl/cp/internal_id.h"
#include "kesl/energymeter/energymeter_config.h"
#include "kesl/rfid/rfid_card.h"
#include "kesl/rfid/rfid_config.h"
#include "zyl/string.h"

namespace kesl::cp {
class GeneralCPManager;
}

namespace kesl::document {

// UTC milliseconds as seconds, truncated toward zero.
int64_t utcSeconds(int64_t milliseconds);

// The registered charge point's info, taken under the manager's mutex; the defaults when the
// id is no longer registered.
cp::general::GeneralInfo registeredInfo(cp::GeneralCPManager const& manager, cp::InternalId id);

// "status" of a charge point: the DC form when the configured current flow is exactly "dc".
nlohmann::json evseStatus(cp::general::UserConfig const& config, cp::general::GeneralStatus const& status);
// A full document's "evse" entry.
nlohmann::json evseEntry(cp::InternalId id, cp::general::DeveloperConfig const& config,
                         cp::general::GeneralStatus const& status, cp::general::GeneralInfo const& info);
// A delta document's "evse" entry: the status only.
nlohmann::json evseDeltaEntry(cp::InternalId id, cp::general::UserConfig const& config,
                              cp::general::GeneralStatus const& status);

nlohmann::json timerEntry(AuthTimer const& timer);
// Only the id, schedule and enable changes; null when none of them changed.
nlohmann::json timerDeltaEntry(AuthTimer const& timer);

nlohmann::json cardEntry(rfid::RFIDCardData const& card);
// The fields whose value differs from a fresh record's (the record is read fresh from the store).
nlohmann::json cardDeltaEntry(rfid::RFIDCardData const& card);

nlohmann::json meterEntry(EnergymeterGet const& meter);
// Only the changed values; null when none of them changed.
nlohmann::json meterDeltaEntry(EnergymeterGet const& meter);

// `status` is the entry at the reader's position in the status list, null when that is shorter.
nlohmann::json readerEntry(rfid::RFIDConfig const& config, rfid::RFIDStatus const* status);

}  // namespace kesl::document
