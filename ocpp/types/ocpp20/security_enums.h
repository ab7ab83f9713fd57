#ifndef OCPP_TYPES_OCPP20_SECURITY_ENUMS_H
#define OCPP_TYPES_OCPP20_SECURITY_ENUMS_H

#include "ocpp20/enum_rows.h"

namespace ocpp {
namespace types {
namespace ocpp20 {

// Security and certificates: enumerations numbered by row position, and their text tables

#define OCPP20_CERTIFICATE_ACTION_ROWS(ROW) \
    ROW(Install, "Install")                 \
    ROW(Update, "Update")
OCPP20_ENUM_TYPE(CertificateAction, OCPP20_CERTIFICATE_ACTION_ROWS)

#define OCPP20_CERTIFICATE_SIGNED_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                      \
    ROW(Rejected, "Rejected")
OCPP20_ENUM_TYPE(CertificateSignedStatus, OCPP20_CERTIFICATE_SIGNED_STATUS_ROWS)

#define OCPP20_CERTIFICATE_SIGNING_USE_ROWS(ROW)                  \
    ROW(ChargingStationCertificate, "ChargingStationCertificate") \
    ROW(V2GCertificate, "V2GCertificate")
OCPP20_ENUM_TYPE(CertificateSigningUse, OCPP20_CERTIFICATE_SIGNING_USE_ROWS)

#define OCPP20_DELETE_CERTIFICATE_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                      \
    ROW(Failed, "Failed")                          \
    ROW(NotFound, "NotFound")
OCPP20_ENUM_TYPE(DeleteCertificateStatus, OCPP20_DELETE_CERTIFICATE_STATUS_ROWS)

#define OCPP20_GET_CERTIFICATE_ID_USE_ROWS(ROW)     \
    ROW(V2GRootCertificate, "V2GRootCertificate")   \
    ROW(MORootCertificate, "MORootCertificate")     \
    ROW(CSMSRootCertificate, "CSMSRootCertificate") \
    ROW(V2GCertificateChain, "V2GCertificateChain") \
    ROW(ManufacturerRootCertificate, "ManufacturerRootCertificate")
OCPP20_ENUM_TYPE(GetCertificateIdUse, OCPP20_GET_CERTIFICATE_ID_USE_ROWS)

#define OCPP20_GET_CERTIFICATE_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                   \
    ROW(Failed, "Failed")
OCPP20_ENUM_TYPE(GetCertificateStatus, OCPP20_GET_CERTIFICATE_STATUS_ROWS)

#define OCPP20_GET_INSTALLED_CERTIFICATE_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                             \
    ROW(NotFound, "NotFound")
OCPP20_ENUM_TYPE(GetInstalledCertificateStatus, OCPP20_GET_INSTALLED_CERTIFICATE_STATUS_ROWS)

#define OCPP20_HASH_ALGORITHM_ROWS(ROW) \
    ROW(SHA256, "SHA256")               \
    ROW(SHA384, "SHA384")               \
    ROW(SHA512, "SHA512")
OCPP20_ENUM_TYPE(HashAlgorithm, OCPP20_HASH_ALGORITHM_ROWS)

#define OCPP20_INSTALL_CERTIFICATE_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                       \
    ROW(Rejected, "Rejected")                       \
    ROW(Failed, "Failed")
OCPP20_ENUM_TYPE(InstallCertificateStatus, OCPP20_INSTALL_CERTIFICATE_STATUS_ROWS)

#define OCPP20_INSTALL_CERTIFICATE_USE_ROWS(ROW)    \
    ROW(V2GRootCertificate, "V2GRootCertificate")   \
    ROW(MORootCertificate, "MORootCertificate")     \
    ROW(CSMSRootCertificate, "CSMSRootCertificate") \
    ROW(ManufacturerRootCertificate, "ManufacturerRootCertificate")
OCPP20_ENUM_TYPE(InstallCertificateUse, OCPP20_INSTALL_CERTIFICATE_USE_ROWS)

#define OCPP20_ISO15118_EV_CERTIFICATE_STATUS_ROWS(ROW) \
    ROW(Accepted, "Accepted")                           \
    ROW(Failed, "Failed")
OCPP20_ENUM_TYPE(Iso15118EVCertificateStatus, OCPP20_ISO15118_EV_CERTIFICATE_STATUS_ROWS)

}  // namespace ocpp20
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP20_SECURITY_ENUMS_H
