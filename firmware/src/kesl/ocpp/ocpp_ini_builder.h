#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tools/helpers/ini_file.h"

namespace kesl {

// What the document tells the central system about the station.
struct OcppStationIdentity {
    std::string vendor;           // operator name of the device configuration
    std::string model;            // text of the device model
    std::string serialNumber;
    std::string firmwareVersion;  // "major.minor.revision"
    unsigned int chargePoints = 0;
};

// The station as the device manager and the charge-point registry hold it now.
OcppStationIdentity currentStationIdentity();

// The OCPP stack document for the "ocpp" configuration object (its version sub-object laid
// over it): section "ChargePoint" with the stack settings, "Ocpp" with the 1.6 keys.
// `ocpp16` false builds the 2.0.1 document. Never fails: bad members count as absent.
::ocpp::helpers::IniFile buildIniFromJson(const nlohmann::json& ocpp, bool ocpp16);
::ocpp::helpers::IniFile buildIniFromJson(const nlohmann::json& ocpp, bool ocpp16,
                                          const OcppStationIdentity& identity);

}  // namespace kesl
