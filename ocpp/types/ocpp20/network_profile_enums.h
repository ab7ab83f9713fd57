#ifndef OCPP_TYPES_OCPP20_NETWORK_PROFILE_ENUMS_H
#define OCPP_TYPES_OCPP20_NETWORK_PROFILE_ENUMS_H

#include "ocpp20/enum_rows.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Network connection profiles: enumerations numbered by row position, and their text tables

#define OCPP20_OCPP_INTERFACE_ROWS(ROW) \
    ROW(Wired0, "Wired0")               \
    ROW(Wired1, "Wired1")               \
    ROW(Wired2, "Wired2")               \
    ROW(Wired3, "Wired3")               \
    ROW(Wireless0, "Wireless0")         \
    ROW(Wireless1, "Wireless1")         \
    ROW(Wireless2, "Wireless2")         \
    ROW(Wireless3, "Wireless3")
OCPP20_ENUM_TYPE(OCPPInterface, OCPP20_OCPP_INTERFACE_ROWS)

#define OCPP20_OCPP_TRANSPORT_ROWS(ROW) \
    ROW(JSON, "JSON")                   \
    ROW(SOAP, "SOAP")
OCPP20_ENUM_TYPE(OCPPTransport, OCPP20_OCPP_TRANSPORT_ROWS)

#define OCPP20_OCPP_VERSION_ROWS(ROW) \
    ROW(OCPP12, "OCPP12")             \
    ROW(OCPP15, "OCPP15")             \
    ROW(OCPP16, "OCPP16")             \
    ROW(OCPP20, "OCPP20")
OCPP20_ENUM_TYPE(OCPPVersion, OCPP20_OCPP_VERSION_ROWS)

#define OCPP20_VPN_ROWS(ROW) \
    ROW(IKEv2, "IKEv2")      \
    ROW(IPSec, "IPSec")      \
    ROW(L2TP, "L2TP")        \
    ROW(PPTP, "PPTP")
OCPP20_ENUM_TYPE(VPN, OCPP20_VPN_ROWS)

#define OCPP20_APN_AUTHENTICATION_ROWS(ROW) \
    ROW(CHAP, "CHAP")                       \
    ROW(NONE, "NONE")                       \
    ROW(PAP, "PAP")                         \
    ROW(AUTO, "AUTO")
OCPP20_ENUM_TYPE(APNAuthentication, OCPP20_APN_AUTHENTICATION_ROWS)

#define OCPP20_SET_NETWORK_PROFILE_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                       \
    ROW(Rejected, "Rejected")                       \
    ROW(Failed, "Failed")
OCPP20_ENUM_TYPE(SetNetworkProfileStatus, OCPP20_SET_NETWORK_PROFILE_STATUS_ROWS)

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_NETWORK_PROFILE_ENUMS_H
