#pragma once

#include <array>
#include <cstdint>

#include "kesl/cp/cp_common.h"
#include "kesl/cp/internal_id.h"
#include "zyl/string.h"

namespace kesl::cp {

// Kind of a charge-point event; logged as its number, no text form.
// 9 is not used.
enum class CPEventE : uint32_t {
    VehicleConnected = 1,
    VehicleDisconnected = 2,
    ChargingStarted = 3,
    ChargingUpdate = 4,
    ChargingPaused = 5,
    ChargingResumed = 6,
    ChargingStopped = 7,
    ChargingEnded = 8,
    Authorized = 10,
    Deauthorized = 11,
    AuthorizationCancelled = 12,
    ConnectionStateChanged = 13,
    Error = 14,
    Warning = 15,
    ErrorsCleared = 16,
    PowerUpdate = 17,
    InsufficientCurrent = 18,
};

// One charging session. Times are UTC ms, energies Wh, power W.
struct ChargingSessionData {
    InternalId internalId;
    uint32_t connectorId = 1;
    zyl::String token;
    zyl::String rfidUid;
    common::AuthorizedByE authorizedBy = common::AuthorizedByE::not_charging;
    int64_t startTime = 0;
    int64_t stopTime = 0;
    int64_t duration = 0;
    float energyStart = 0.0f;
    float energy = 0.0f;
    float energyStop = 0.0f;
    float overallEnergy = 0.0f;
    float sessionEnergy = 0.0f;
    float lastEnergy = 0.0f;
    float activePower = 0.0f;
    std::array<float, 3> voltage{};
    std::array<float, 3> current{};
    std::array<float, 2> temperature{};
    common::StopReasonE stopReason = common::StopReasonE::unknown;
};

struct CPEventData {
    CPEventE event{};
    InternalId internalId;
    uint32_t connectorId = 1;
    uint64_t timestamp = 0;
    ChargingSessionData session;
    zyl::String message;
    ac::WarningE warning = ac::WarningE::unknown;
    ac::ErrorE error = ac::ErrorE::unknown;
    common::ConnectionStateE connectionState = common::ConnectionStateE::offline;
    float requestedPower = 0.0f;
    float availablePower = 0.0f;
    // ChargingStarted/Resumed: the charge's report row as the manager handled the event (0: none).
    // A listener reads it here: by the time it is told, another thread's stop may have ended the row.
    unsigned long reportId = 0;
};

// Receiver of charge-point events.
class CPEventListener {
public:
    virtual ~CPEventListener() = default;
    virtual void onCPEvent(CPEventData const& event) = 0;
};

}  // namespace kesl::cp
