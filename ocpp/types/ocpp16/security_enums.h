#ifndef OCPP_TYPES_OCPP16_SECURITY_ENUMS_H
#define OCPP_TYPES_OCPP16_SECURITY_ENUMS_H

#include <cstdint>

#include "enum_to_string_from_string.h"

namespace ocpp {
namespace types {
namespace ocpp16 {

// Security extension and ISO 15118: enumerations and their text tables

enum class CertificateSignedStatusEnumType : std::int32_t {
    Accepted = 0,
    Rejected = 1,
};
extern const EnumToStringFromString<CertificateSignedStatusEnumType> CertificateSignedStatusEnumTypeHelper;

enum class DeleteCertificateStatusEnumType : std::int32_t {
    Accepted = 0,
    Failed = 1,
    NotFound = 2,
};
extern const EnumToStringFromString<DeleteCertificateStatusEnumType> DeleteCertificateStatusEnumTypeHelper;

enum class MessageTriggerEnumType : std::int32_t {
    BootNotification = 0,
    LogStatusNotification = 1,
    FirmwareStatusNotification = 2,
    Heartbeat = 3,
    MeterValues = 4,
    SignChargePointCertificate = 5,
    StatusNotification = 6,
};
extern const EnumToStringFromString<MessageTriggerEnumType> MessageTriggerEnumTypeHelper;

enum class TriggerMessageStatusEnumType : std::int32_t {
    Accepted = 0,
    Rejected = 1,
    NotImplemented = 2,
};
extern const EnumToStringFromString<TriggerMessageStatusEnumType> TriggerMessageStatusEnumTypeHelper;

enum class CertificateActionEnumType : std::int32_t {
    Install = 0,
    Update = 1,
};
extern const EnumToStringFromString<CertificateActionEnumType> CertificateActionEnumTypeHelper;

enum class Iso15118EVCertificateStatusEnumType : std::int32_t {
    Accepted = 0,
    Failed = 1,
};
extern const EnumToStringFromString<Iso15118EVCertificateStatusEnumType> Iso15118EVCertificateStatusEnumTypeHelper;

enum class GetCertificateStatusEnumType : std::int32_t {
    Accepted = 0,
    Failed = 1,
};
extern const EnumToStringFromString<GetCertificateStatusEnumType> GetCertificateStatusEnumTypeHelper;

enum class CertificateUseEnumType : std::int32_t {
    CentralSystemRootCertificate = 0,
    ManufacturerRootCertificate = 1,
};
extern const EnumToStringFromString<CertificateUseEnumType> CertificateUseEnumTypeHelper;

enum class GetInstalledCertificateStatusEnumType : std::int32_t {
    Accepted = 0,
    NotFound = 1,
};
extern const EnumToStringFromString<GetInstalledCertificateStatusEnumType> GetInstalledCertificateStatusEnumTypeHelper;

enum class LogEnumType : std::int32_t {
    DiagnosticsLog = 0,
    SecurityLog = 1,
};
extern const EnumToStringFromString<LogEnumType> LogEnumTypeHelper;

enum class LogStatusEnumType : std::int32_t {
    Accepted = 0,
    Rejected = 1,
    AcceptedCanceled = 2,
};
extern const EnumToStringFromString<LogStatusEnumType> LogStatusEnumTypeHelper;

enum class CertificateStatusEnumType : std::int32_t {
    Accepted = 0,
    Failed = 1,
    Rejected = 2,
};
extern const EnumToStringFromString<CertificateStatusEnumType> CertificateStatusEnumTypeHelper;

enum class AuthorizeCertificateStatusEnumType : std::int32_t {
    Accepted = 0,
    SignatureError = 1,
    CertificateExpired = 2,
    CertificateRevoked = 3,
    NoCertificateAvailable = 4,
    CertChainError = 5,
    ContractCancelled = 6,
};
extern const EnumToStringFromString<AuthorizeCertificateStatusEnumType> AuthorizeCertificateStatusEnumTypeHelper;

enum class InstallCertificateUseEnumType : std::int32_t {
    V2GRootCertificate = 0,
    MORootCertificate = 1,
    OEMRootCertificate = 2,
};
extern const EnumToStringFromString<InstallCertificateUseEnumType> InstallCertificateUseEnumTypeHelper;

enum class InstallCertificateStatusEnumType : std::int32_t {
    Accepted = 0,
    Rejected = 1,
    Failed = 2,
};
extern const EnumToStringFromString<InstallCertificateStatusEnumType> InstallCertificateStatusEnumTypeHelper;

enum class UploadLogStatusEnumType : std::int32_t {
    BadMessage = 0,
    Idle = 1,
    NotSupportedOperation = 2,
    PermissionDenied = 3,
    Uploaded = 4,
    UploadFailure = 5,
    Uploading = 6,
};
extern const EnumToStringFromString<UploadLogStatusEnumType> UploadLogStatusEnumTypeHelper;

enum class GenericStatusEnumType : std::int32_t {
    Accepted = 0,
    Rejected = 1,
};
extern const EnumToStringFromString<GenericStatusEnumType> GenericStatusEnumTypeHelper;

enum class FirmwareStatusEnumType : std::int32_t {
    Downloaded = 0,
    DownloadFailed = 1,
    Downloading = 2,
    DownloadScheduled = 3,
    DownloadPaused = 4,
    Idle = 5,
    InstallationFailed = 6,
    Installing = 7,
    Installed = 8,
    InstallRebooting = 9,
    InstallScheduled = 10,
    InstallVerificationFailed = 11,
    InvalidSignature = 12,
    SignatureVerified = 13,
};
extern const EnumToStringFromString<FirmwareStatusEnumType> FirmwareStatusEnumTypeHelper;

enum class UpdateFirmwareStatusEnumType : std::int32_t {
    Accepted = 0,
    Rejected = 1,
    AcceptedCanceled = 2,
    InvalidCertificate = 3,
    RevokedCertificate = 4,
};
extern const EnumToStringFromString<UpdateFirmwareStatusEnumType> UpdateFirmwareStatusEnumTypeHelper;

enum class GetCertificateIdUseEnumType : std::int32_t {
    V2GRootCertificate = 0,
    MORootCertificate = 1,
    V2GCertificateChain = 2,
    OEMRootCertificate = 3,
};
extern const EnumToStringFromString<GetCertificateIdUseEnumType> GetCertificateIdUseEnumTypeHelper;

enum class HashAlgorithmEnumType : std::int32_t {
    SHA256 = 0,
    SHA384 = 1,
    SHA512 = 2,
};
extern const EnumToStringFromString<HashAlgorithmEnumType> HashAlgorithmEnumTypeHelper;

}  // namespace ocpp16
}  // namespace types
}  // namespace ocpp

#endif  // OCPP_TYPES_OCPP16_SECURITY_ENUMS_H
