#include "kesl/kesl_device/history_record.h"

#include <nlohmann/json.hpp>

namespace kesl {

nlohmann::json HistoryRecord::serialize() const {
    nlohmann::json out = nlohmann::json::object();
    out["start_timestamp"] = start_timestamp;
    out["stop_timestamp"] = stop_timestamp;
    out["charging_time"] = charging_time;
    uint32_t const connected =
        stop_timestamp > start_timestamp ? static_cast<uint32_t>((stop_timestamp - start_timestamp) / 1000) : 0u;
    out["connected_time"] = connected;
    out["rfid_uid"] = rfid_uid.c_str();
    out["token"] = token.c_str();
    out["start_energy"] = start_energy;
    out["stop_energy"] = stop_energy;
    out["evse_id"] = evse_id.c_str();
    out["authorized_by"] = kesl::cp::common::authorizedByToString(authorized_by).c_str();
    out["strategy_info_available"] = strategy_info_avail;
    out["eko_energy"] = eko_energy;
    out["eko_time"] = eko_time;
    out["normal_energy"] = normal_energy;
    out["normal_time"] = normal_time;
    out["boost_energy"] = boost_energy;
    out["boost_time"] = boost_time;
    out["connector_id"] = connector_id;
    out["stop_reason"] = kesl::cp::common::stopReasonToString(stop_reason).c_str();
    out["transaction_id"] = transaction_id.c_str();
    out["fee"] = {
        {"price_per_kwh", price_per_kwh},
        {"per_session", fee_per_session},
        {"currency", fee_currency.c_str()},
        {"occupancy_after_charging_done", fee_occupancy_after_charging_done},
        {"occupancy_after_charging_done_sec", fee_occupancy_after_charging_done_sec},
        {"occupancy_after_session_start", fee_occupancy_after_session_start},
        {"occupancy_after_session_start_sec", fee_occupancy_after_session_start_sec},
    };
    return out;
}

}  // namespace kesl
