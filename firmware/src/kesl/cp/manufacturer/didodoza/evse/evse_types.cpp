#include "kesl/cp/manufacturer/didodoza/evse/evse_types.h"

#include <strings.h>

#include <string>
#include <utility>

namespace hardware::evse {

namespace {

bool equalsIgnoreCase(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

}  // namespace

EVSEChargingModeE evseChargingModeFromString(const char* text) {
    if (text == nullptr) {
        return EVSEChargingModeE::Unknown;
    }
    if (equalsIgnoreCase(text, "off")) {
        return EVSEChargingModeE::Off;
    }
    for (const char* word : {"1-phase", "1_phase", "1phase", "1f"}) {
        if (equalsIgnoreCase(text, word)) {
            return EVSEChargingModeE::OnePhase;
        }
    }
    for (const char* word : {"3-phase", "3_phase", "3phase", "3f"}) {
        if (equalsIgnoreCase(text, word)) {
            return EVSEChargingModeE::ThreePhase;
        }
    }
    return EVSEChargingModeE::Unknown;
}

EVSEOutletTypeE evseOutletTypeFromString(const char* text) {
    if (text == nullptr) {
        return EVSEOutletTypeE::NotSet;
    }
    static const std::pair<const char*, EVSEOutletTypeE> kTable[] = {
        {"socket", EVSEOutletTypeE::Socket},
        {"cable", EVSEOutletTypeE::Cable},
        {"socket_with_lock", EVSEOutletTypeE::SocketWithLock},
        {"cable_t2", EVSEOutletTypeE::CableT2},
    };
    for (const auto& row : kTable) {
        if (equalsIgnoreCase(text, row.first)) {
            return row.second;
        }
    }
    return EVSEOutletTypeE::NotSet;
}

const char* toString(EVSEAuthorizedByE value) {
    static const char* const kTexts[] = {"Unknown", "NotCharging", "RFID", "Remote", "Local",
                                         "OCPP",    "Timer",       "PnC",  "Auto"};
    const auto index = static_cast<uint32_t>(value);
    return index < sizeof(kTexts) / sizeof(kTexts[0]) ? kTexts[index] : "Invalid";
}

const char* toString(EVSEChargingModeE value) {
    switch (value) {
        case EVSEChargingModeE::Off: return "off";
        case EVSEChargingModeE::OnePhase: return "1-phase";
        case EVSEChargingModeE::ThreePhase: return "3-phase";
        default: return "unknown";
    }
}

}  // namespace hardware::evse

namespace kesl {

bool EVSEMeasurement::operator==(const EVSEMeasurement& other) const {
    return voltage == other.voltage && current == other.current && externalCurrent == other.externalCurrent &&
           externalVoltage == other.externalVoltage && frequency == other.frequency &&
           powerFactor == other.powerFactor && sessionEnergy == other.sessionEnergy &&
           overallEnergy == other.overallEnergy && temperature == other.temperature &&
           externalTemperature == other.externalTemperature;
}

void markChanged(zyl::Parameter<cp::InternalId>& field) {
    const cp::InternalId keep = field.value();
    field.set(cp::InternalId(keep.value() ^ 1u));
    field.set(keep);
}

namespace {

struct Row {
    unsigned char value;
    const char* text;
};

template <size_t N>
zyl::String lookup(const Row (&rows)[N], unsigned char value) {
    for (const Row& row : rows) {
        if (row.value == value) {
            return zyl::String(row.text);
        }
    }
    return zyl::String("<Unknown>");
}

// Texts of the set bits, joined with ", "; bits without a text are skipped.
zyl::String joinBits(const char* const (&texts)[8], unsigned char value, const char* none) {
    std::string out;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if ((value & (1u << bit)) == 0 || texts[bit] == nullptr) {
            continue;
        }
        if (!out.empty()) {
            out += ", ";
        }
        out += texts[bit];
    }
    return zyl::String(out.empty() ? none : out.c_str());
}

const Row kWhMeasurementRows[] = {{1, "Internal Data"}, {2, "10"},    {3, "100"},  {4, "200"},
                                  {5, "400"},           {6, "500"},   {7, "800"},  {8, "1000"},
                                  {9, "1600"},          {10, "2000"}, {15, "SDM630 ModBus"}};

const Row kEvseTypeRows[] = {{1, "EVSE with cable (no socket)"}, {2, "EVSE with lock"}, {3, "EVSE without lock"}};

const Row kPpRows[] = {{1, "220 ohm (32A)"},  {2, "470 ohm (25A)"},  {3, "680 ohm (20A)"},
                       {4, "1000 ohm (16A)"}, {5, "1500 ohm (13A)"}, {6, ">1500 ohm (not connected)"}};

}  // namespace

zyl::String gridTypeToString(unsigned char value) {
    static const Row kRows[] = {{0, "No Change"},   {1, "TN-S"},        {2, "IT"},
                                {3, "DEPRECATED"},  {4, "IGNORE GRID"}, {5, "TN-S - UK grid - NO relay"},
                                {6, "TN-S - UK grid - NC relay"}};
    return lookup(kRows, value);
}

zyl::String gridTypeConfirmToString(unsigned char value) {
    static const Row kRows[] = {{0, "Error/Unknown"}, {1, "TN-S"}, {2, "IT"}, {3, "USA-IT"}};
    return lookup(kRows, value);
}

zyl::String whMeasurementToString(unsigned char value) {
    return value == 0 ? zyl::String("No Change") : lookup(kWhMeasurementRows, value);
}

zyl::String whMeasurementConfirmToString(unsigned char value) {
    return value == 0 ? zyl::String("Error/Unknown") : lookup(kWhMeasurementRows, value);
}

zyl::String evseTypeToString(unsigned char value) {
    return value == 0 ? zyl::String("No Change") : lookup(kEvseTypeRows, value);
}

zyl::String evseTypeConfirmToString(unsigned char value) {
    return value == 0 ? zyl::String("Error/Unknown") : lookup(kEvseTypeRows, value);
}

zyl::String chargingAuthorizedToString(unsigned char value) {
    static const Row kRows[] = {{0, "Keep current state"},
                                {1, "Charging not enabled"},
                                {2, "Charge 1-phase enabled"},
                                {3, "Charge 3-phase enabled"},
                                {4, "Restart EVSE"},
                                {5, "Start 5% PWM for ISO"},
                                {129, "Charging not enabled (priority)"},
                                {130, "Charge 1-phase enabled (priority)"},
                                {131, "Charge 3-phase enabled (priority)"},
                                {132, "Restart EVSE (priority)"},
                                {133, "Start 5% PWM for ISO (priority)"},
                                {134, "Start 5% PWM for ISO (priority)"},
                                {135, "Set continuous 0V (priority)"},
                                {136, "Set continuous -12V (priority)"}};
    return lookup(kRows, value);
}

zyl::String externalRelayToString(unsigned char value) {
    static const Row kRows[] = {{0, "No Change"}, {1, "Remove Voltage From Relay"}, {2, "Put Voltage To Relay"}};
    return lookup(kRows, value);
}

zyl::String defaultTypeOfChargingToString(unsigned char value) {
    static const Row kRows[] = {{0, "Charge 3-phase"}, {1, "Charge 1-phase"}};
    return lookup(kRows, value);
}

zyl::String stateOfEVToString(unsigned char value) {
    static const Row kRows[] = {{0, "EV Not Connected"},
                                {1, "EV Connected"},
                                {2, "EV Wants to Charge"},
                                {3, "EV Needs to Ventilate"},
                                {4, "Error state"}};
    return lookup(kRows, value);
}

zyl::String stateOfChargingToString(unsigned char value) {
    static const Row kRows[] = {{0, "Not Charging"}, {1, "Charging 1-phase"}, {2, "Charging 3-phase"}};
    return lookup(kRows, value);
}

zyl::String socketStateToString(unsigned char value) {
    static const Row kRows[] = {{0, "Unknown"},  {1, "Trying to lock"}, {2, "Trying to unlock"},
                                {3, "Locked"},   {4, "Unlocked"},       {5, "Error"}};
    return lookup(kRows, value);
}

zyl::String ppResistanceToString(unsigned char value) {
    return value == 0 ? zyl::String("<220 ohm (64A) or cable type") : lookup(kPpRows, value);
}

zyl::String inputAdapterToString(unsigned char value) {
    return value == 0 ? zyl::String("<220 ohm (64A)") : lookup(kPpRows, value);
}

zyl::String emergencyStopToString(unsigned char value) {
    static const Row kRows[] = {{0, "Not pressed"}, {1, "Pressed"}, {2, "Released but blocked (replug needed)"}};
    return lookup(kRows, value);
}

zyl::String cpPwmToString(unsigned char value) {
    if (value <= 80) {
        return zyl::String((std::to_string(value) + "A signaled").c_str());
    }
    if (value <= 251) {
        return zyl::String(("Reserved (" + std::to_string(value) + ")").c_str());
    }
    switch (value) {
        case 252: return zyl::String("5% PWM (ISO 15118)");
        case 253: return zyl::String("Continuous -12V");
        case 254: return zyl::String("Continuous 0V");
        default: return zyl::String("Continuous 12V");
    }
}

zyl::String warningToString(unsigned char value) {
    static const char* const kTexts[8] = {"Relay B (phase 2 and 3) could not close",
                                          "Low voltage or missing phase (doesn't work in US/JP device)",
                                          "Charging paused by DLM",
                                          "Charging slows down due to",
                                          "Error in communication with external current measurement",
                                          "Initialization underway (testing PE)",
                                          "Problem on socket's pin lock",
                                          "Receiving data from another communication channel"};
    return joinBits(kTexts, value, "No Warning");
}

zyl::String warnings2ToString(unsigned char value) {
    static const char* const kTexts[8] = {"Low voltage",
                                          "Phase not connected",
                                          "Voltage not calibrated",
                                          "Paused by external DLM",
                                          "Paused by priority command",
                                          "Paused by regular comm",
                                          nullptr,
                                          nullptr};
    return joinBits(kTexts, value, "None");
}

zyl::String errorToString(unsigned char value) {
    static const char* const kTexts[8] = {"Relay stuck closed",
                                          "Relay could not close",
                                          "Error on RCD",
                                          "Error on PE/N wires",
                                          "Overvoltage",
                                          "Overcurrent",
                                          "Temperature too high (80 deg+)",
                                          "Unsupported charging mode and shorted input phases"};
    return joinBits(kTexts, value, "No Error");
}

zyl::String errors2ToString(unsigned char value) {
    static const char* const kTexts[8] = {"Overcurrent",           nullptr,
                                          nullptr,                 nullptr,
                                          "Magnetic sensor error", "Shorted output phases",
                                          "Shorted input phases",  "Unsupported mode (CP error)"};
    return joinBits(kTexts, value, "None");
}

}  // namespace kesl
