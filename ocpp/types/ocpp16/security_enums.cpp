#include "ocpp16/security_enums.h"

namespace ocpp {
namespace types {
namespace ocpp16 {

const EnumToStringFromString<CertificateSignedStatusEnumType> CertificateSignedStatusEnumTypeHelper(
    {
        {CertificateSignedStatusEnumType::Accepted, "Accepted"},
        {CertificateSignedStatusEnumType::Rejected, "Rejected"},
    });

const EnumToStringFromString<DeleteCertificateStatusEnumType> DeleteCertificateStatusEnumTypeHelper(
    {
        {DeleteCertificateStatusEnumType::Accepted, "Accepted"},
        {DeleteCertificateStatusEnumType::Failed, "Failed"},
        {DeleteCertificateStatusEnumType::NotFound, "NotFound"},
    });

const EnumToStringFromString<MessageTriggerEnumType> MessageTriggerEnumTypeHelper(
    {
        {MessageTriggerEnumType::BootNotification, "BootNotification"},
        {MessageTriggerEnumType::LogStatusNotification, "LogStatusNotification"},
        {MessageTriggerEnumType::FirmwareStatusNotification, "FirmwareStatusNotification"},
        {MessageTriggerEnumType::Heartbeat, "Heartbeat"},
        {MessageTriggerEnumType::MeterValues, "MeterValues"},
        {MessageTriggerEnumType::StatusNotification, "StatusNotification"},
        {MessageTriggerEnumType::SignChargePointCertificate, "SignChargePointCertificate"},
    });

const EnumToStringFromString<TriggerMessageStatusEnumType> TriggerMessageStatusEnumTypeHelper(
    {
        {TriggerMessageStatusEnumType::Accepted, "Accepted"},
        {TriggerMessageStatusEnumType::NotImplemented, "NotImplemented"},
        {TriggerMessageStatusEnumType::Rejected, "Rejected"},
    });

const EnumToStringFromString<CertificateActionEnumType> CertificateActionEnumTypeHelper(
    {
        {CertificateActionEnumType::Install, "Install"},
        {CertificateActionEnumType::Update, "Update"},
    });

const EnumToStringFromString<Iso15118EVCertificateStatusEnumType> Iso15118EVCertificateStatusEnumTypeHelper(
    {
        {Iso15118EVCertificateStatusEnumType::Accepted, "Accepted"},
        {Iso15118EVCertificateStatusEnumType::Failed, "Failed"},
    });

const EnumToStringFromString<GetCertificateStatusEnumType> GetCertificateStatusEnumTypeHelper(
    {
        {GetCertificateStatusEnumType::Accepted, "Accepted"},
        {GetCertificateStatusEnumType::Failed, "Failed"},
    });

const EnumToStringFromString<CertificateUseEnumType> CertificateUseEnumTypeHelper(
    {
        {CertificateUseEnumType::CentralSystemRootCertificate, "CentralSystemRootCertificate"},
        {CertificateUseEnumType::ManufacturerRootCertificate, "ManufacturerRootCertificate"},
    });

const EnumToStringFromString<GetInstalledCertificateStatusEnumType> GetInstalledCertificateStatusEnumTypeHelper(
    {
        {GetInstalledCertificateStatusEnumType::Accepted, "Accepted"},
        {GetInstalledCertificateStatusEnumType::NotFound, "NotFound"},
    });

const EnumToStringFromString<LogEnumType> LogEnumTypeHelper(
    {
        {LogEnumType::DiagnosticsLog, "DiagnosticsLog"},
        {LogEnumType::SecurityLog, "SecurityLog"},
    });

const EnumToStringFromString<LogStatusEnumType> LogStatusEnumTypeHelper(
    {
        {LogStatusEnumType::Accepted, "Accepted"},
        {LogStatusEnumType::Rejected, "Rejected"},
        {LogStatusEnumType::AcceptedCanceled, "AcceptedCanceled"},
    });

const EnumToStringFromString<CertificateStatusEnumType> CertificateStatusEnumTypeHelper(
    {
        {CertificateStatusEnumType::Accepted, "Accepted"},
        {CertificateStatusEnumType::Failed, "Failed"},
        {CertificateStatusEnumType::Rejected, "Rejected"},
    });

const EnumToStringFromString<AuthorizeCertificateStatusEnumType> AuthorizeCertificateStatusEnumTypeHelper(
    {
        {AuthorizeCertificateStatusEnumType::Accepted, "Accepted"},
        {AuthorizeCertificateStatusEnumType::CertChainError, "CertChainError"},
        {AuthorizeCertificateStatusEnumType::CertificateExpired, "CertificateExpired"},
        {AuthorizeCertificateStatusEnumType::CertificateRevoked, "CertificateRevoked"},
        {AuthorizeCertificateStatusEnumType::ContractCancelled, "ContractCancelled"},
        {AuthorizeCertificateStatusEnumType::NoCertificateAvailable, "NoCertificateAvailable"},
        {AuthorizeCertificateStatusEnumType::SignatureError, "SignatureError"},
    });

const EnumToStringFromString<InstallCertificateUseEnumType> InstallCertificateUseEnumTypeHelper(
    {
        {InstallCertificateUseEnumType::MORootCertificate, "MORootCertificate"},
        {InstallCertificateUseEnumType::V2GRootCertificate, "V2GRootCertificate"},
        {InstallCertificateUseEnumType::OEMRootCertificate, "OEMRootCertificate"},
    });

const EnumToStringFromString<InstallCertificateStatusEnumType> InstallCertificateStatusEnumTypeHelper(
    {
        {InstallCertificateStatusEnumType::Accepted, "Accepted"},
        {InstallCertificateStatusEnumType::Failed, "Failed"},
        {InstallCertificateStatusEnumType::Rejected, "Rejected"},
    });

const EnumToStringFromString<UploadLogStatusEnumType> UploadLogStatusEnumTypeHelper(
    {
        {UploadLogStatusEnumType::BadMessage, "BadMessage"},
        {UploadLogStatusEnumType::Idle, "Idle"},
        {UploadLogStatusEnumType::NotSupportedOperation, "NotSupportedOperation"},
        {UploadLogStatusEnumType::PermissionDenied, "PermissionDenied"},
        {UploadLogStatusEnumType::Uploaded, "Uploaded"},
        {UploadLogStatusEnumType::UploadFailure, "UploadFailure"},
        {UploadLogStatusEnumType::Uploading, "Uploading"},
    });

const EnumToStringFromString<GenericStatusEnumType> GenericStatusEnumTypeHelper(
    {
        {GenericStatusEnumType::Accepted, "Accepted"},
        {GenericStatusEnumType::Rejected, "Rejected"},
    });

const EnumToStringFromString<FirmwareStatusEnumType> FirmwareStatusEnumTypeHelper(
    {
        {FirmwareStatusEnumType::Downloaded, "Downloaded"},
        {FirmwareStatusEnumType::DownloadFailed, "DownloadFailed"},
        {FirmwareStatusEnumType::Downloading, "Downloading"},
        {FirmwareStatusEnumType::DownloadScheduled, "DownloadScheduled"},
        {FirmwareStatusEnumType::DownloadPaused, "DownloadPaused"},
        {FirmwareStatusEnumType::Idle, "Idle"},
        {FirmwareStatusEnumType::InstallationFailed, "InstallationFailed"},
        {FirmwareStatusEnumType::Installing, "Installing"},
        {FirmwareStatusEnumType::Installed, "Installed"},
        {FirmwareStatusEnumType::InstallRebooting, "InstallRebooting"},
        {FirmwareStatusEnumType::InstallScheduled, "InstallScheduled"},
        {FirmwareStatusEnumType::InstallVerificationFailed, "InstallVerificationFailed"},
        {FirmwareStatusEnumType::InvalidSignature, "InvalidSignature"},
        {FirmwareStatusEnumType::SignatureVerified, "SignatureVerified"},
    });

const EnumToStringFromString<UpdateFirmwareStatusEnumType> UpdateFirmwareStatusEnumTypeHelper(
    {
        {UpdateFirmwareStatusEnumType::Accepted, "Accepted"},
        {UpdateFirmwareStatusEnumType::Rejected, "Rejected"},
        {UpdateFirmwareStatusEnumType::AcceptedCanceled, "AcceptedCanceled"},
        {UpdateFirmwareStatusEnumType::InvalidCertificate, "InvalidCertificate"},
        {UpdateFirmwareStatusEnumType::RevokedCertificate, "RevokedCertificate"},
    });

const EnumToStringFromString<GetCertificateIdUseEnumType> GetCertificateIdUseEnumTypeHelper(
    {
        {GetCertificateIdUseEnumType::MORootCertificate, "MORootCertificate"},
        {GetCertificateIdUseEnumType::V2GCertificateChain, "V2GCertificateChain"},
        {GetCertificateIdUseEnumType::V2GRootCertificate, "V2GRootCertificate"},
        {GetCertificateIdUseEnumType::OEMRootCertificate, "OEMRootCertificate"},
    });

const EnumToStringFromString<HashAlgorithmEnumType> HashAlgorithmEnumTypeHelper(
    {
        {HashAlgorithmEnumType::SHA256, "SHA256"},
        {HashAlgorithmEnumType::SHA384, "SHA384"},
        {HashAlgorithmEnumType::SHA512, "SHA512"},
    });

}  // namespace ocpp16
}  // namespace types
}  // namespace ocpp
