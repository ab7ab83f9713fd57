#include "ocpp20/network_profile_enums.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

OCPP20_ENUM_HELPER(OCPPInterface, OCPP20_OCPP_INTERFACE_ROWS)
OCPP20_ENUM_HELPER(OCPPTransport, OCPP20_OCPP_TRANSPORT_ROWS)
OCPP20_ENUM_HELPER(OCPPVersion, OCPP20_OCPP_VERSION_ROWS)
OCPP20_ENUM_HELPER(VPN, OCPP20_VPN_ROWS)
OCPP20_ENUM_HELPER(APNAuthentication, OCPP20_APN_AUTHENTICATION_ROWS)
OCPP20_ENUM_HELPER(SetNetworkProfileStatus, OCPP20_SET_NETWORK_PROFILE_STATUS_ROWS)

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp
