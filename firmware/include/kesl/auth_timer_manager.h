#pragma once

#include <cstdint>
#include <vector>

#include "kesl/auth_timer.h"
#include "kesl/cp/internal_id.h"
#include "zyl/error.h"
#include "zyl/mutex.h"

namespace kesl {

// The process-wide list of authorisation timers, mirrored from the database's auth_timers
// table. Add, edit and delete write the database first and touch the list only on success.
// Lock order: m_lock, then the database and the device model.
class AuthTimerManager {
public:
    AuthTimerManager() = delete;

    // Guards the list and the active flag; not recursive.
    static zyl::Mutex m_lock;
    static std::vector<AuthTimer> m_authTimerList;
    // Whether the last check found an open window; decides only which lines are logged.
    static bool m_timerActiveFlag;

    // Replaces the list with the database rows; on failure the old list stays.
    static zyl::ErrorE loadTimerList();
    static void printTimers();
    // At least one timer is enabled.
    static bool enabled();
    // The caller holds m_lock. The first timer whose window holds the current local time:
    // its id into `outId` (0 when none) and true.
    static bool _mayAuthorize(cp::InternalId& outId);

    // Most timers the station keeps (reported as "timer_max_count").
    static constexpr uint32_t kMaxTimers = 32;

    // MaximumItemCountReached, nothing stored, when kMaxTimers timers exist.
    static zyl::ErrorE addAuthTimer(AuthTimer const& timer, cp::InternalId& newId);
    // NotFound, nothing stamped, when the list holds no timer of that id.
    static zyl::ErrorE editAuthTimer(AuthTimer const& timer);
    static zyl::ErrorE deleteAuthTimer(cp::InternalId const& id);
};

}  // namespace kesl
