#ifndef OCPP_TYPES_OCPP20_STATION_TYPES_H
#define OCPP_TYPES_OCPP20_STATION_TYPES_H

#include "date_time.h"
#include "ocpp20/common_types.h"
#include "ocpp20/network_profile_enums.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Network connection profiles, the station and its modem, firmware and log parameters, members
// in JSON order

struct APNType {
    Optional<CustomDataType> customData;
    CiStringType<512> apn;
    Optional<CiStringType<20>> apnUserName;
    Optional<CiStringType<20>> apnPassword;
    Optional<int> simPin;
    Optional<CiStringType<6>> preferredNetwork;
    Optional<bool> useOnlyPreferredNetwork;
    APNAuthenticationEnumType apnAuthentication{};
};

struct VPNType {
    Optional<CustomDataType> customData;
    CiStringType<512> server;
    CiStringType<20> user;
    Optional<CiStringType<20>> group;
    CiStringType<20> password;
    CiStringType<255> key;
    VPNEnumType type{};
};

struct NetworkConnectionProfileType {
    Optional<CustomDataType> customData;
    Optional<APNType> apn;
    OCPPVersionEnumType ocppVersion{};
    OCPPTransportEnumType ocppTransport{};
    CiStringType<512> ocppCsmsUrl;
    int messageTimeout = 0;
    int securityProfile = 0;
    OCPPInterfaceEnumType ocppInterface{};
    Optional<VPNType> vpn;
};

struct ModemType {
    Optional<CustomDataType> customData;
    Optional<CiStringType<20>> iccid;
    Optional<CiStringType<20>> imsi;
};

struct ChargingStationType {
    Optional<CustomDataType> customData;
    Optional<CiStringType<25>> serialNumber;
    CiStringType<20> model;
    Optional<ModemType> modem;
    CiStringType<50> vendorName;
    Optional<CiStringType<50>> firmwareVersion;
};

struct FirmwareType {
    Optional<CustomDataType> customData;
    CiStringType<512> location;
    DateTime retrieveDateTime;
    Optional<DateTime> installDateTime;
    Optional<CiStringType<5500>> signingCertificate;
    Optional<CiStringType<800>> signature;
};

struct LogParametersType {
    Optional<CustomDataType> customData;
    CiStringType<512> remoteLocation;
    Optional<DateTime> oldestTimestamp;
    Optional<DateTime> latestTimestamp;
};

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_STATION_TYPES_H
