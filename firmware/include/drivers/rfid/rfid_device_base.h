#pragma once

#include <atomic>
#include <cstdint>

#include "zyl/error.h"
#include "zyl/string.h"

// Card-reader enumerations and their texts (config.json "readers_config", HTTP API), and the
// base of every reader driver.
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

// Connection state as the drivers report it.
enum class RFIDConnectionStateE : uint32_t {
    Offline = 1,
    Online = 2,
};

// Reader callbacks; the last argument is the owner's context, passed back unchanged.
using RFIDCardReadCallback = void (*)(const zyl::String& uid, void* context);
using RFIDCardRemovedCallback = void (*)(void* context);
using RFIDStatusCallback = void (*)(RFIDConnectionStateE state, void* context);

// Base of every reader driver. The owner sets the callbacks and the context right after
// construction and before configureHardwareCustom(); the driver calls them on its own thread.
class RFIDReaderBase {
public:
    RFIDReaderBase(ManufacturerE manufacturer, ModelE model, ConnectionTypeE connectionType)
        : m_manufacturer(manufacturer), m_model(model), m_connectionType(connectionType) {}
    virtual ~RFIDReaderBase() = default;
    RFIDReaderBase(const RFIDReaderBase&) = delete;
    RFIDReaderBase& operator=(const RFIDReaderBase&) = delete;

    // Starts the hardware side; the reader reports from then on.
    virtual zyl::ErrorE configureHardwareCustom() = 0;
    // Stops the hardware side; called before the reader is destroyed.
    virtual void deinitHardwareCustom() = 0;

    ManufacturerE manufacturer() const { return m_manufacturer; }
    ModelE model() const { return m_model; }
    ConnectionTypeE connectionType() const { return m_connectionType; }

    RFIDConnectionStateE state() const { return m_state.load(); }
    void setState(RFIDConnectionStateE state) { m_state.store(state); }

    // Calls the status callback with `state` when one is set.
    void notifyStatus(RFIDConnectionStateE state) const {
        if (statusCallback != nullptr) {
            statusCallback(state, context);
        }
    }

private:
    const ManufacturerE m_manufacturer;
    const ModelE m_model;
    const ConnectionTypeE m_connectionType;

public:
    RFIDCardReadCallback cardReadCallback = nullptr;
    RFIDCardRemovedCallback cardRemovedCallback = nullptr;
    RFIDStatusCallback statusCallback = nullptr;
    void* context = nullptr;

private:
    std::atomic<RFIDConnectionStateE> m_state{RFIDConnectionStateE::Offline};
};

// Class identities of the reader families.
class ElatecTWN4Base : public RFIDReaderBase {
public:
    using RFIDReaderBase::RFIDReaderBase;
    // Connection types a TWN4 supports.
    static const ConnectionTypeE m_connectionTypeList[1];
};

class NetronixD4RBase : public RFIDReaderBase {
public:
    using RFIDReaderBase::RFIDReaderBase;
};

class NetronixNANOUSBase : public RFIDReaderBase {
public:
    using RFIDReaderBase::RFIDReaderBase;
};

}  // namespace zyl::driver::rfid
