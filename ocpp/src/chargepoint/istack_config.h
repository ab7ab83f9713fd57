// Settings of an OCPP stack that both protocol versions read: storage, link and identity
#ifndef OCPP_CHARGEPOINT_ISTACKCONFIG_H
#define OCPP_CHARGEPOINT_ISTACKCONFIG_H

#include <chrono>
#include <string>

namespace ocpp {
namespace config {

/** @brief Settings shared by the stacks of both versions, read again at every use (nothing is cached) */
class IStackConfig {
public:
    virtual ~IStackConfig() = default;

    /** @brief Stack database file */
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

    // Identity of the station
    virtual std::string chargePointModel() const = 0;
    virtual std::string chargePointSerialNumber() const = 0;
    virtual std::string chargePointVendor() const = 0;
    virtual std::string firmwareVersion() const = 0;
    virtual std::string iccid() const = 0;
    virtual std::string imsi() const = 0;

    /** @brief Stack log lines kept in the database; 0: none */
    virtual unsigned int logMaxEntriesCount() const = 0;
};

}  // namespace config
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_ISTACKCONFIG_H
