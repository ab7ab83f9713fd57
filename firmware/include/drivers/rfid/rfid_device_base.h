#pragma once

#include <cstdint>

#include "zyl/string.h"

// Card-reader enumerations and their texts (config.json "readers_config", HTTP API).
namespace zyl::driver::rfid {

enum class ConnectionTypeE : uint32_t {
    unknown = 0,
    serial = 1,
    rs485 = 2,
    virtual_ = 3,  // "virtual"
};

enum class ManufacturerE : uint32_t {
    unknown = 0,
    netronix = 1,
    elatec = 2,
    virtual_ = 3,  // "virtual"
};

enum class ModelE : uint32_t {
    unknown = 0,
    d4r = 1,
    twn4 = 2,
    nano_us = 3,
    virtual_ = 4,  // "virtual"
};

// Number of rows of each text table; valid values are 0 .. count - 1.
inline constexpr uint32_t CONNECTION_TYPE_COUNT = 4;
inline constexpr uint32_t MANUFACTURER_COUNT = 4;
inline constexpr uint32_t MODEL_COUNT = 5;

// The table text of a value; a value outside the table gives "unknown".
zyl::String const& rfidConnectionTypeToString(ConnectionTypeE value);
zyl::String const& rfidManufacturerToString(ManufacturerE value);
zyl::String const& rfidModelToString(ModelE value);

// Case-insensitive table lookup; no match logs a warning and gives unknown.
ConnectionTypeE stringToRFIDConnectionType(zyl::String const& text);
ManufacturerE stringToRFIDManufacturer(zyl::String const& text);
ModelE stringToRFIDModel(zyl::String const& text);

}  // namespace zyl::driver::rfid
