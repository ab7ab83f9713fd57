#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kesl/cp/internal_id.h"
#include "zyl/optional.h"
#include "zyl/parameter.h"
#include "zyl/string.h"

// Register vocabulary of the Didodoza EVSE power boards.
namespace hardware::evse {

enum class EVSEChargingModeE : uint32_t {
    Unknown = 0,
    Off = 1,
    OnePhase = 2,
    ThreePhase = 3,
};

enum class EVSEAuthorizedByE : uint32_t {
    Unknown = 0,
    NotCharging = 1,
    RFID = 2,
    Remote = 3,
    Local = 4,
    OCPP = 5,
    Timer = 6,
    PnC = 7,
    Auto = 8,
};

// 0: not set.
enum class EVSEGridTypeE : uint32_t {
    NotSet = 0,
    TN_S = 1,
    IT = 2,
    USA_IT = 3,
    NoChange = 4,
};

enum class EVSEOutletTypeE : uint32_t {
    NotSet = 0,
    Socket = 1,
    Cable = 2,
    SocketWithLock = 3,
    CableT2 = 4,
};

enum class EVSESocketStateE : uint32_t {
    Unknown = 0,
    TryingToLock = 1,
    TryingToUnlock = 2,
    Locked = 3,
    Unlocked = 4,
    Error = 5,
};

// Numbered as kesl::cp::ac::WarningE.
enum class EVSEWarningE : uint32_t {
    VoltageLowOrMissingPhase = 2,
    ChargingPausedByDLM = 3,
    TemperatureHighChargingSlowedDown = 4,
    ExternalCurrentMeasurementCommError = 5,
    SocketLockProblem = 6,
    RelayBCouldNotClose = 7,
    InitializationUnderway = 8,
    DataFromAnotherChannel = 9,
};

// Numbered as kesl::cp::ac::ErrorE.
enum class EVSEErrorE : uint32_t {
    Overvoltage = 2,
    Overcurrent = 3,
    TemperatureTooHigh = 4,
    UnsupportedChargingMode = 5,
    RelayStuckClosed = 6,
    RelayCouldNotClose = 7,
    ErrorOnRCD = 8,
    ErrorOnPENWires = 9,
};

// What a board offers, as found at identification.
enum class EVSEFeatureE : uint32_t {
    CurrentMeasurement = 1,
    RemoteAuthorization = 2,
    EnergyMeasurement = 3,
    CurrentControl = 4,
    ChargingModeSelection = 5,
    StatusReporting = 6,
};

// Vendor-string request codes.
enum class EVSEVStrReqE : uint32_t {
    FirmwareVersion = 0,
    HardwareVersion = 1,
    RCD = 4,
    GridType = 5,
    CurrentMeasurementType = 7,
    ExternalRegulationType = 8,
    LockingMechanismType = 9,
    PlugType = 10,
    DefaultCurrent = 13,
    MaxCurrent = 14,
    Mode = 15,
    Phases = 16,
    TypeOfCommunicationU3 = 17,
    TypeOfCommunicationU1 = 18,
    PhotovoltaicMode = 19,
    // A board whose id is not known: the reply's device id is not checked.
    AnyDevice = 0xFFFF,
};

// Case-insensitive; unknown texts and null give 0.
EVSEChargingModeE evseChargingModeFromString(const char* text);
EVSEOutletTypeE evseOutletTypeFromString(const char* text);

// "Invalid" past the table.
const char* toString(EVSEAuthorizedByE value);
// "unknown" for anything but 1..3.
const char* toString(EVSEChargingModeE value);

}  // namespace hardware::evse

namespace kesl {

// The charge point's settings as the driver uses them.
struct EVSEInternalConfig {
    zyl::Parameter<uint32_t> evseId{0u};
    zyl::Parameter<uint32_t> rs485ChannelId{1u};
    zyl::Parameter<uint32_t> pulsesPerKwh{0u};
    zyl::Parameter<zyl::Optional<uint32_t>> ledZoneIndex;
    zyl::Parameter<hardware::evse::EVSEChargingModeE> chargingMode{hardware::evse::EVSEChargingModeE::Off};
    zyl::Parameter<hardware::evse::EVSEChargingModeE> chargingModeDefault{hardware::evse::EVSEChargingModeE::Off};
    zyl::Parameter<uint32_t> chargingCurrentDefault{16u};    // A
    zyl::Parameter<uint32_t> chargingCurrentMaxCustom{64u};  // A
    zyl::Parameter<hardware::evse::EVSEOutletTypeE> outletType{hardware::evse::EVSEOutletTypeE::NotSet};
    zyl::Parameter<uint32_t> priority{0u};
    zyl::Parameter<hardware::evse::EVSEGridTypeE> gridType{hardware::evse::EVSEGridTypeE::TN_S};
    zyl::Parameter<uint32_t> evseTypeOption{1u};
    zyl::Parameter<bool> enable{true};
    zyl::Parameter<cp::InternalId> internalId;
    zyl::Parameter<uint64_t> lastSessionStart{uint64_t{0}};  // UTC ms
    zyl::Parameter<uint64_t> lastSessionEnd{uint64_t{0}};    // UTC ms
};

// The settings handed in to change a charge point; assigned to the configuration as a whole.
struct EVSEInternalSet : EVSEInternalConfig {};

struct EVSEStatus {
    zyl::Parameter<uint32_t> chargingState{1u};  // 1 not charging, 2 1-phase, 3 3-phase
    zyl::Parameter<hardware::evse::EVSESocketStateE> socketState{hardware::evse::EVSESocketStateE::Unknown};
    zyl::Parameter<uint32_t> connectionState{1u};  // 1 offline, 2 online
    // 1 not connected, 2 connected, 3 wants to charge, 4 needs ventilation, 5 error
    zyl::Parameter<uint32_t> vehicleState{1u};
    zyl::Parameter<std::vector<hardware::evse::EVSEWarningE>> warnings;
    zyl::Parameter<std::vector<hardware::evse::EVSEErrorE>> errors;
    zyl::Parameter<uint32_t> chargingCurrent{0u};  // A
    zyl::Parameter<bool> authorized{false};
    zyl::Parameter<zyl::String> token;
    zyl::Parameter<hardware::evse::EVSEAuthorizedByE> authorizedBy{hardware::evse::EVSEAuthorizedByE::NotCharging};
    zyl::Parameter<uint32_t> rfidCardInternalId{0u};
    zyl::Parameter<cp::InternalId> authTimerId;
    zyl::Parameter<float> power{0.0f};  // W
};

struct EVSEMeasurement {
    std::array<float, 3> voltage{};          // V
    std::array<float, 3> current{};          // A
    std::array<float, 3> externalCurrent{};  // A
    std::array<float, 3> externalVoltage{};  // V
    std::array<float, 3> frequency{};        // Hz
    std::array<float, 3> powerFactor{};
    uint64_t sessionEnergy = 0;  // Wh
    uint64_t overallEnergy = 0;  // Wh
    int32_t temperature = 0;     // °C
    int32_t externalTemperature = 0;

    bool operator==(const EVSEMeasurement& other) const;
    bool operator!=(const EVSEMeasurement& other) const { return !(*this == other); }
};

// Snapshot of one board.
struct EVSEGet {
    zyl::Parameter<uint32_t> chargingCurrentMin{6u};
    zyl::Parameter<uint32_t> chargingCurrentMax{0u};
    zyl::Parameter<hardware::evse::EVSEGridTypeE> gridType{hardware::evse::EVSEGridTypeE::TN_S};
    zyl::Parameter<std::vector<hardware::evse::EVSEFeatureE>> features;
    zyl::Parameter<bool> hasCurrentMeasurement{false};
    EVSEStatus status;
    zyl::Parameter<EVSEMeasurement> measurement;
};

// The configuration view of one board.
struct EVSEInternalGet {
    zyl::Parameter<std::vector<hardware::evse::EVSEChargingModeE>> supportedChargingModes;
    EVSEInternalConfig config;
};

// Raises the changed flag of `field` while keeping its value.
template <typename T>
void markChanged(zyl::Parameter<std::vector<T>>& field) {
    std::vector<T> const keep = field.value();
    std::vector<T> other = keep;
    other.push_back(T{});
    field.set(std::move(other));
    field.set(keep);
}
void markChanged(zyl::Parameter<cp::InternalId>& field);

// Register printers for the diagnostic logs; "<Unknown>" for a value without a row.
zyl::String gridTypeToString(unsigned char value);
zyl::String gridTypeConfirmToString(unsigned char value);
zyl::String whMeasurementToString(unsigned char value);
zyl::String whMeasurementConfirmToString(unsigned char value);
zyl::String evseTypeToString(unsigned char value);
zyl::String evseTypeConfirmToString(unsigned char value);
zyl::String chargingAuthorizedToString(unsigned char value);
zyl::String externalRelayToString(unsigned char value);
zyl::String defaultTypeOfChargingToString(unsigned char value);
zyl::String stateOfEVToString(unsigned char value);
zyl::String stateOfChargingToString(unsigned char value);
zyl::String socketStateToString(unsigned char value);
zyl::String ppResistanceToString(unsigned char value);
zyl::String inputAdapterToString(unsigned char value);
zyl::String emergencyStopToString(unsigned char value);
zyl::String cpPwmToString(unsigned char value);

// Bit-field printers of the warning and error bytes: the texts of the set bits joined
// with ", ", or the empty-byte text.
zyl::String warningToString(unsigned char value);
zyl::String warnings2ToString(unsigned char value);
zyl::String errorToString(unsigned char value);
zyl::String errors2ToString(unsigned char value);

}  // namespace kesl
