#pragma once

#include <string>

#include "chargepoint/ocpp16/config/ichargepoint_config.h"
#include "kesl/ocpp/locked_ini_document.h"

namespace kesl {

// The OCPP 1.6 stack's own settings over the "ChargePoint" section of a locked document.
// Nothing is cached.
class ChargePointConfig : public ::ocpp::config::IChargePointConfig {
public:
    explicit ChargePointConfig(LockedIniDocument& document) : m_document(document) {}

    std::string databasePath() const override { return text("DatabasePath"); }
    std::string jsonSchemasPath() const override { return text("JsonSchemasPath"); }
    std::string EvCertPath() const override { return text("EvCertPath"); }

    std::string connexionUrl() const override { return text("ConnectionUrl"); }
    std::string chargePointIdentifier() const override { return text("ChargePointIdentifier"); }
    std::chrono::milliseconds connectionTimeout() const override { return millis("ConnectionTimeout"); }
    std::chrono::milliseconds retryInterval() const override { return millis("RetryInterval"); }
    std::chrono::milliseconds callRequestTimeout() const override { return millis("CallRequestTimeout"); }
    std::string tlsv12CipherList() const override { return text("Tlsv12CipherList"); }
    std::string tlsv13CipherList() const override { return text("Tlsv13CipherList"); }
    std::string tlsServerCertificateCa() const override { return text("TlsServerCertificateCa"); }
    std::string tlsClientCertificate() const override { return text("TlsClientCertificate"); }
    std::string tlsClientCertificatePrivateKey() const override { return text("TlsClientCertificatePrivateKey"); }
    std::string tlsClientCertificatePrivateKeyPassphrase() const override {
        return text("TlsClientCertificatePrivateKeyPassphrase");
    }
    // The four relaxations never apply under security profile 2 or 3 (read at each call).
    bool tlsAllowSelfSignedCertificates() const override { return relaxation("TlsAllowSelfSignedCertificates"); }
    bool tlsAllowExpiredCertificates() const override { return relaxation("TlsAllowExpiredCertificates"); }
    bool tlsAcceptNonTrustedCertificates() const override { return relaxation("TlsAcceptNonTrustedCertificates"); }
    bool tlsSkipServerNameCheck() const override { return relaxation("TlsSkipServerNameCheck"); }

    std::string chargeBoxSerialNumber() const override { return text("ChargeBoxSerialNumber"); }
    std::string chargePointModel() const override { return text("ChargePointModel"); }
    std::string chargePointSerialNumber() const override { return text("ChargePointSerialNumber"); }
    std::string chargePointVendor() const override { return text("ChargePointVendor"); }
    std::string firmwareVersion() const override { return text("FirmwareVersion"); }
    std::string iccid() const override { return text("Iccid"); }
    std::string imsi() const override { return text("Imsi"); }
    std::string meterSerialNumber() const override { return text("MeterSerialNumber"); }
    std::string meterType() const override { return text("MeterType"); }

    float operatingVoltage() const override;

    unsigned int authentCacheMaxEntriesCount() const override { return number("AuthentCacheMaxEntriesCount"); }
    unsigned int logMaxEntriesCount() const override { return number("LogMaxEntriesCount"); }

    bool internalCertificateManagementEnabled() const override {
        return text("InternalCertificateManagementEnabled") == "true";
    }
    bool securityEventNotificationEnabled() const override { return text("SecurityEventNotificationEnabled") == "true"; }
    unsigned int securityLogMaxEntriesCount() const override { return number("SecurityLogMaxEntriesCount"); }
    std::string clientCertificateRequestHashType() const override { return text("ClientCertificateRequestHashType"); }
    std::string clientCertificateRequestKeyType() const override { return text("ClientCertificateRequestKeyType"); }
    unsigned int clientCertificateRequestRsaKeyLength() const override {
        return number("ClientCertificateRequestRsaKeyLength");
    }
    std::string clientCertificateRequestEcCurve() const override { return text("ClientCertificateRequestEcCurve"); }
    std::string clientCertificateRequestSubjectCountry() const override {
        return text("ClientCertificateRequestSubjectCountry");
    }
    std::string clientCertificateRequestSubjectState() const override {
        return text("ClientCertificateRequestSubjectState");
    }
    std::string clientCertificateRequestSubjectLocation() const override {
        return text("ClientCertificateRequestSubjectLocation");
    }
    std::string clientCertificateRequestSubjectOrganizationUnit() const override {
        return text("ClientCertificateRequestSubjectOrganizationUnit");
    }
    std::string clientCertificateRequestSubjectEmail() const override {
        return text("ClientCertificateRequestSubjectEmail");
    }

    // Points the stack at a new file (certificate installs); kept across restarts.
    void setConfigValue(const std::string& key, const std::string& value);

private:
    std::string text(const char* key) const { return m_document.get(STACK_PARAMS, key); }
    unsigned int number(const char* key) const;
    std::chrono::milliseconds millis(const char* key) const { return std::chrono::milliseconds(number(key)); }
    bool relaxation(const char* key) const;

    LockedIniDocument& m_document;
};

}  // namespace kesl
