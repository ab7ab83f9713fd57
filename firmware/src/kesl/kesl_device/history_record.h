#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "kesl/cp/cp_common.h"
#include "zyl/string.h"

namespace kesl {

// One charging session as kept in the charging_reports table. Times are UTC
// milliseconds, durations seconds, energies Wh.
struct HistoryRecord {
    uint64_t id = 0;  // the row's key
    uint32_t internal_id = 0;  // the record's upload id; 0 when the row has none
    int64_t start_timestamp = 0;
    int64_t stop_timestamp = 0;
    int64_t charging_time = 0;
    zyl::String rfid_uid;
    zyl::String token;
    float start_energy = 0.0f;
    float stop_energy = 0.0f;
    zyl::String evse_id;
    zyl::String evse_internal_id;  // the charge point's InternalId as decimal text
    kesl::cp::common::AuthorizedByE authorized_by = kesl::cp::common::AuthorizedByE::unknown;
    bool strategy_info_avail = false;
    float eko_energy = 0.0f;
    uint32_t eko_time = 0;
    float normal_energy = 0.0f;
    uint32_t normal_time = 0;
    float boost_energy = 0.0f;
    uint32_t boost_time = 0;
    uint32_t connector_id = 0;
    kesl::cp::common::StopReasonE stop_reason = kesl::cp::common::StopReasonE::unknown;
    zyl::String transaction_id;
    float price_per_kwh = 0.0f;
    float fee_per_session = 0.0f;
    zyl::String fee_currency;
    float fee_occupancy_after_charging_done = 0.0f;
    uint32_t fee_occupancy_after_charging_done_sec = 0;
    float fee_occupancy_after_session_start = 0.0f;
    uint32_t fee_occupancy_after_session_start_sec = 0;

    // The HTTP API's form; the row id and the charge point's id are not written.
    nlohmann::json serialize() const;
};

}  // namespace kesl
