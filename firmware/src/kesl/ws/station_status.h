#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "drivers/rfid/elatec_hid_flasher.h"
#include "kesl/cp/cp_records.h"
#include "kesl/cp/internal_id.h"
#include "zyl/less.h"

namespace kesl::ws {

// One charge point as the status document shows it.
struct ChargePointSnapshot {
    cp::InternalId id;
    cp::general::GeneralStatus status;
    cp::general::UserConfig user;
    cp::general::DeveloperConfig developer;
};

// What the "charge_point_event" document is built from, read from the components.
struct StationSnapshot {
    std::vector<ChargePointSnapshot> chargePoints;  // registry order
    bool energymeterError = false;                   // an enabled meter is offline
    bool maintenanceMode = false;                    // device state maintenance or deactivated
    bool autoAuthorize = false;
    bool timerActive = false;
    zyl::driver::rfid::ElatecHidFlashStatus flash;
};

// Power-series points already pushed, per charge point.
using SeriesCounters = std::map<cp::InternalId, uint64_t, zyl::Less<cp::InternalId>>;

// Reads the charge-point manager, the energy meters, the device manager, the authorisation
// timers and the flasher one at a time; takes no lock but theirs.
StationSnapshot readStation();

// The publisher's periodic checks: temporary deactivation, OCPP connection loss, the
// authorisation timers and automatic authorisation, meter resumes and the reader flasher.
void runHousekeeping();

// The "charge_point_event" document. Updates `counters`; `fullSeries` makes every charge
// point carry its complete power series.
nlohmann::json chargePointStatusDocument(StationSnapshot const& station, SeriesCounters& counters, bool fullSeries,
                                         int64_t nowUtcMs);

}  // namespace kesl::ws
