#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/rfid/rfid_device_base.h"
#include "kesl/cp/internal_id.h"
#include "zyl/error.h"
#include "zyl/parameter.h"
#include "zyl/string.h"
#include "zyl/time.h"

namespace kesl::rfid {

// One entry of "readers_config". Members are named by their JSON keys.
struct RFIDConfig {
    zyl::Parameter<zyl::driver::rfid::ManufacturerE> manufacturer{zyl::driver::rfid::ManufacturerE::unknown};
    zyl::Parameter<zyl::driver::rfid::ModelE> model{zyl::driver::rfid::ModelE::unknown};
    zyl::Parameter<zyl::driver::rfid::ConnectionTypeE> communication{zyl::driver::rfid::ConnectionTypeE::unknown};
    zyl::Parameter<bool> enable{true};
    zyl::Parameter<uint32_t> speaker_volume{100u};
    zyl::Parameter<uint32_t> rs485_id{0u};
    zyl::Parameter<uint32_t> rs485_channel_id{1u};
    zyl::Parameter<zyl::String> serial{zyl::String("/dev/ttyS0")};
    zyl::Parameter<kesl::cp::InternalId> internal_id;
    zyl::Parameter<uint64_t> sync_version{uint64_t{0}};

    // Enumerations by name, "enable" as 1/0.
    nlohmann::json serialize() const;
    // ParserError when `data` is not an object; keys of the wrong type are skipped.
    zyl::ErrorE deserialize(nlohmann::json const& data);
    // The settings that decide whether an edited entry keeps its sync version.
    bool sameSettings(RFIDConfig const& other) const;
};

// The "rfid" section.
struct RFIDManagerConfig {
    zyl::Parameter<bool> rfid_authorization_enabled{true};
    std::vector<RFIDConfig> readers_config;
    zyl::Parameter<bool> desfire_enabled{false};
    zyl::Parameter<zyl::String> desfire_app_id{zyl::String("F53901")};
    zyl::Parameter<uint8_t> desfire_key_number{uint8_t{0}};

    nlohmann::json serialize() const;
    // ParserError for a section that is not an object or a reader entry that is not one
    // (entries read before it are kept); keys of the wrong type keep their values.
    zyl::ErrorE deserialize(nlohmann::json const& data);
};

struct RFIDStatus {
    zyl::Parameter<kesl::cp::InternalId> internal_id;
    zyl::Parameter<zyl::driver::rfid::RFIDConnectionStateE> connection_state{
        zyl::driver::rfid::RFIDConnectionStateE::Offline};

    nlohmann::json serialize() const;
};

struct RFIDManagerStatus {
    bool rfid_authorization_enabled = true;
    std::vector<RFIDStatus> rfid_status_list;

    nlohmann::json serialize() const;
};

// State of the card-add window.
enum class RFIDCardLoadStatusE : uint32_t {
    none = 0,
    in_progress = 1,
    successful = 2,
    failed = 3,
    timeout = 4,
    canceled = 5,
};

// "none" ... "canceled"; "unknown" for any other value.
const char* rfidCardLoadStatusToString(RFIDCardLoadStatusE status);

struct RFIDCardLoadStatus {
    RFIDCardLoadStatusE status = RFIDCardLoadStatusE::none;
    zyl::String uid;
    // Snapshot of the window's countdown.
    bool countdownRunning = false;
    zyl::time::TimeValue countdownRemaining;

    // {"status", "uid" (only when successful), "remaining_time_sec"}
    nlohmann::json serialize() const;
};

}  // namespace kesl::rfid
