#include "drivers/rfid/rfid_device_base.h"

#include <cstddef>

#include "log/logging.h"

namespace zyl::driver::rfid {
namespace {

zyl::String const rfidConnTypeLUT[CONNECTION_TYPE_COUNT] = {"unknown", "serial", "rs485", "virtual"};
zyl::String const rfidManuLUT[MANUFACTURER_COUNT] = {"unknown", "netronix", "elatec", "virtual"};
zyl::String const rfidModelLUT[MODEL_COUNT] = {"unknown", "d4r", "twn4", "nano_us", "virtual"};

template <std::size_t N>
zyl::String const& row(zyl::String const (&table)[N], uint32_t index) {
    return index < N ? table[index] : table[0];
}

// Index of the first row equal to `text` ignoring case, or N.
template <std::size_t N>
std::size_t find(zyl::String const (&table)[N], zyl::String const& text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i].ciCompare(text) == 0) {
            return i;
        }
    }
    return N;
}

}  // namespace

zyl::String const& rfidConnectionTypeToString(ConnectionTypeE value) {
    return row(rfidConnTypeLUT, static_cast<uint32_t>(value));
}

zyl::String const& rfidManufacturerToString(ManufacturerE value) {
    return row(rfidManuLUT, static_cast<uint32_t>(value));
}

zyl::String const& rfidModelToString(ModelE value) { return row(rfidModelLUT, static_cast<uint32_t>(value)); }

ConnectionTypeE stringToRFIDConnectionType(zyl::String const& text) {
    std::size_t const i = find(rfidConnTypeLUT, text);
    if (i == CONNECTION_TYPE_COUNT) {
        LOG_WARN("Invalid connection type \"{}\"", text);
        return ConnectionTypeE::unknown;
    }
    return static_cast<ConnectionTypeE>(i);
}

ManufacturerE stringToRFIDManufacturer(zyl::String const& text) {
    std::size_t const i = find(rfidManuLUT, text);
    if (i == MANUFACTURER_COUNT) {
        LOG_WARN("Invalid manufacturer \"{}\"", text);
        return ManufacturerE::unknown;
    }
    return static_cast<ManufacturerE>(i);
}

ModelE stringToRFIDModel(zyl::String const& text) {
    std::size_t const i = find(rfidModelLUT, text);
    if (i == MODEL_COUNT) {
        LOG_WARN("Invalid model \"{}\"", text);
        return ModelE::unknown;
    }
    return static_cast<ModelE>(i);
}

}  // namespace zyl::driver::rfid

namespace zyl::driver::rfid {

const ConnectionTypeE ElatecTWN4Base::m_connectionTypeList[1] = {ConnectionTypeE::serial};

}  // namespace zyl::driver::rfid
