#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "kesl/cp/internal_id.h"
#include "zyl/error.h"
#include "zyl/parameter.h"
#include "zyl/string.h"

namespace kesl::rfid {

// One stored card. Members are named by their JSON keys; instants are UTC milliseconds.
struct RFIDCardData {
    zyl::Parameter<zyl::String> uid;  // upper-case hexadecimal, no reader prefix
    zyl::Parameter<int64_t> added_at;
    zyl::Parameter<int64_t> last_use_at;
    zyl::Parameter<int64_t> expire_at;  // applies when `expires` is set
    zyl::Parameter<uint64_t> last_session_energy;
    zyl::Parameter<uint64_t> overall_energy;
    zyl::Parameter<uint64_t> this_month_energy;
    zyl::Parameter<uint64_t> prev_month_energy;
    zyl::Parameter<zyl::String> name;
    zyl::Parameter<kesl::cp::InternalId> internal_id;
    zyl::Parameter<bool> remove;
    zyl::Parameter<bool> active{true};  // stored inverted as "suspended"
    zyl::Parameter<bool> expires;
    zyl::Parameter<bool> updated{true};  // the store's "updated" column; no JSON key
    zyl::Parameter<int64_t> revoked_at_utc;
    zyl::Parameter<zyl::String> revoke_reason;
    zyl::Parameter<bool> revokes;
    zyl::Parameter<int64_t> revoke_at_utc;
    zyl::Parameter<float> credit{-1.0f};
    zyl::Parameter<bool> credit_enabled;
    zyl::Parameter<uint64_t> sync_version;
    zyl::Parameter<zyl::String> card_technology{zyl::String("uid_only")};
    zyl::Parameter<zyl::String> desfire_version;

    nlohmann::json serialize() const;
    // ParserError (nothing read) unless `data` is an object with a text "uid". Other keys
    // are taken only when present with their type; "added_at" and "expire_at" become the
    // current UTC time when absent or not integers. Sets `updated`; Ok.
    zyl::ErrorE deserialize(nlohmann::json const& data);
};

// The editable settings of a stored card.
struct RFIDCardConfig {
    zyl::Parameter<int64_t> expire_at;
    zyl::Parameter<bool> active;
    zyl::Parameter<bool> expires;
    zyl::Parameter<zyl::String> name;
    // Set by the editing caller to the next data-sync version; not part of the JSON.
    zyl::Parameter<uint64_t> sync_version;

    // Needs "name" (text), "expire_at" (integer), "expires" and "active" (booleans), read in
    // that order; the first missing or mistyped key gives ParserError, keeping earlier ones.
    zyl::ErrorE deserialize(nlohmann::json const& data);
};

}  // namespace kesl::rfid
