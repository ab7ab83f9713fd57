#ifndef OCPP_CHARGEPOINT_OCPP16_ICHARGEPOINTCONFIG_H
#define OCPP_CHARGEPOINT_OCPP16_ICHARGEPOINTCONFIG_H

#include <chrono>
#include <string>

namespace ocpp {
namespace config {

/** @brief Settings of the OCPP 1.6 stack itself, read each time they are needed */
class IChargePointConfig {
public:
    virtual ~IChargePointConfig() = default;

    // Paths
    virtual std::string databasePath() const = 0;
    virtual std::string jsonSchemasPath() const = 0;
    virtual std::string EvCertPath() const = 0;

    // Connection
    virtual std::string connexionUrl() const = 0;
    virtual std::string chargePointIdentifier() const = 0;
    virtual std::chrono::milliseconds connectionTimeout() const = 0;
    virtual std::chrono::milliseconds retryInterval() const = 0;
    virtual std::chrono::milliseconds callRequestTimeout() const = 0;
    virtual std::string tlsv12CipherList() const = 0;
    virtual std::string tlsv13CipherList() const = 0;
    virtual std::string tlsServerCertificateCa() const = 0;
    virtual std::string tlsClientCertificate() const = 0;
    virtual std::string tlsClientCertificatePrivateKey() const = 0;
    virtual std::string tlsClientCertificatePrivateKeyPassphrase() const = 0;
    virtual bool tlsAllowSelfSignedCertificates() const = 0;
    virtual bool tlsAllowExpiredCertificates() const = 0;
    virtual bool tlsAcceptNonTrustedCertificates() const = 0;
    virtual bool tlsSkipServerNameCheck() const = 0;

    // Identity reported in BootNotification
    virtual std::string chargeBoxSerialNumber() const = 0;
    virtual std::string chargePointModel() const = 0;
    virtual std::string chargePointSerialNumber() const = 0;
    virtual std::string chargePointVendor() const = 0;
    virtual std::string firmwareVersion() const = 0;
    virtual std::string iccid() const = 0;
    virtual std::string imsi() const = 0;
    virtual std::string meterSerialNumber() const = 0;
    virtual std::string meterType() const = 0;

    // Smart charging
    virtual float operatingVoltage() const = 0;

    // Bounded tables
    virtual unsigned int authentCacheMaxEntriesCount() const = 0;
    virtual unsigned int logMaxEntriesCount() const = 0;

    // Security
    virtual bool internalCertificateManagementEnabled() const = 0;
    virtual bool securityEventNotificationEnabled() const = 0;
    virtual unsigned int securityLogMaxEntriesCount() const = 0;
    virtual std::string clientCertificateRequestHashType() const = 0;
    virtual std::string clientCertificateRequestKeyType() const = 0;
    virtual unsigned int clientCertificateRequestRsaKeyLength() const = 0;
    virtual std::string clientCertificateRequestEcCurve() const = 0;
    virtual std::string clientCertificateRequestSubjectCountry() const = 0;
    virtual std::string clientCertificateRequestSubjectState() const = 0;
    virtual std::string clientCertificateRequestSubjectLocation() const = 0;
    virtual std::string clientCertificateRequestSubjectOrganizationUnit() const = 0;
    virtual std::string clientCertificateRequestSubjectEmail() const = 0;
};

}  // namespace config
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_ICHARGEPOINTCONFIG_H
