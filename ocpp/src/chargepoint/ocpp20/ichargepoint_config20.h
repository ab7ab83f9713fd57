#ifndef OCPP_CHARGEPOINT_OCPP20_ICHARGEPOINTCONFIG20_H
#define OCPP_CHARGEPOINT_OCPP20_ICHARGEPOINTCONFIG20_H

#include <chrono>
#include <string>

namespace ocpp {
namespace config {

/** @brief Settings of the OCPP 2.0.1 stack, read again at every use (nothing is cached) */
class IChargePointConfig20 {
public:
    virtual ~IChargePointConfig20() = default;

    /** @brief Stack database file; empty: no storage and no uptime counting */
    virtual std::string databasePath() const = 0;
    /** @brief Folder of the JSON schema files, loaded at every start */
    virtual std::string jsonSchemasPath() const = 0;
    /** @brief Base URL of the central system; the encoded identifier is appended */
    virtual std::string connexionUrl() const = 0;
    /** @brief Identity: end of the URL and basic-auth user */
    virtual std::string chargePointIdentifier() const = 0;
    virtual std::chrono::milliseconds connectionTimeout() const = 0;
    virtual std::chrono::milliseconds retryInterval() const = 0;
    /** @brief Time the central system has to answer one call */
    virtual std::chrono::milliseconds callRequestTimeout() const = 0;
    /** @brief Websocket ping interval; 0 sends no ping */
    virtual std::chrono::seconds webSocketPingInterval() const = 0;
    virtual std::string tlsv12CipherList() const = 0;
    virtual std::string tlsv13CipherList() const = 0;
    /** @brief Paths of the certificate files */
    virtual std::string tlsServerCertificateCa() const = 0;
    virtual std::string tlsClientCertificate() const = 0;
    virtual std::string tlsClientCertificatePrivateKey() const = 0;
    virtual std::string tlsClientCertificatePrivateKeyPassphrase() const = 0;
    /** @brief Relaxations of the server check, honoured with security profile 0 only */
    virtual bool tlsAllowSelfSignedCertificates() const = 0;
    virtual bool tlsAllowExpiredCertificates() const = 0;
    virtual bool tlsAcceptNonTrustedCertificates() const = 0;
    virtual bool tlsSkipServerNameCheck() const = 0;
    // Identity of the station, for the firmware (the stack does not read them)
    virtual std::string chargePointModel() const = 0;
    virtual std::string chargePointSerialNumber() const = 0;
    virtual std::string chargePointVendor() const = 0;
    virtual std::string firmwareVersion() const = 0;
    virtual std::string iccid() const = 0;
    virtual std::string imsi() const = 0;
    /** @brief Stack log lines kept in the database; 0: none */
    virtual unsigned int logMaxEntriesCount() const = 0;
    /** @brief Security profile 0 to 3 */
    virtual unsigned int securityProfile() const = 0;
    /** @brief HTTP basic-auth password (profiles 0 to 2) */
    virtual std::string basicAuthPassword() const = 0;
};

}  // namespace config
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP20_ICHARGEPOINTCONFIG20_H
