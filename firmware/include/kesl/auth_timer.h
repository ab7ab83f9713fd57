#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kesl/cp/internal_id.h"
#include "zyl/error.h"
#include "zyl/parameter.h"
#include "zyl/string.h"
#include "zyl/time.h"

namespace kesl {

// A weekly authorisation window: open on the listed weekdays (0 Monday .. 6 Sunday)
// from `start_time` to `stop_time`, offsets from local midnight. A window whose stop
// lies before its start crosses midnight.
class AuthTimer {
public:
    zyl::Parameter<kesl::cp::InternalId> internal_id;
    // The schedule: the three members share `schedule_changed`.
    zyl::time::TimeValue start_time;
    zyl::time::TimeValue stop_time;
    std::vector<uint32_t> day_of_week;
    bool schedule_changed = false;
    zyl::Parameter<bool> enable{true};
    zyl::Parameter<zyl::String> name;
    zyl::Parameter<uint64_t> sync_version;

    AuthTimer() = default;
    AuthTimer(AuthTimer const&) = default;
    AuthTimer(AuthTimer&&) = default;
    AuthTimer& operator=(AuthTimer const&) = default;
    AuthTimer& operator=(AuthTimer&&) = default;

    // Whether the window holds `now` (local time, second resolution).
    bool active(zyl::time::DateTime const& now) const;

    // Reads "internal_id", "name", "sync_version", "enable", "start_time", "stop_time",
    // "day_of_week" in this order. A missing required key is InvalidArgument (keys read
    // before it stay set); a required key of another JSON type throws the JSON library's
    // type error.
    zyl::ErrorE deserialize(nlohmann::json const& data, bool requireId);
    // Times as whole minutes since local midnight.
    nlohmann::json serialize() const;
    void print() const;
};

}  // namespace kesl
