#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "chargepoint/ocpp20/ichargepoint_config20.h"
#include "kesl/ocpp/locked_ini_document.h"
#include "kesl/ocpp/ocpp_config.h"

namespace kesl {

// The OCPP 2.0.1 stack's settings over the document the INI builder makes of the "ocpp"
// object. Read-only; every getter looks its key up afresh.
class Ocpp201Config : public ::ocpp::config::IChargePointConfig20 {
public:
    explicit Ocpp201Config(const nlohmann::json& ocpp);
    explicit Ocpp201Config(::ocpp::helpers::IniFile document);

    std::string databasePath() const override { return text("DatabasePath"); }
    std::string jsonSchemasPath() const override { return text("JsonSchemasPath"); }
    std::string connexionUrl() const override { return text("ConnectionUrl"); }
    std::string chargePointIdentifier() const override { return text("ChargePointIdentifier"); }
    std::chrono::milliseconds connectionTimeout() const override { return millis("ConnectionTimeout"); }
    std::chrono::milliseconds retryInterval() const override { return millis("RetryInterval"); }
    std::chrono::milliseconds callRequestTimeout() const override { return millis("CallRequestTimeout"); }
    // The builder writes the ping interval with the OCPP keys.
    std::chrono::seconds webSocketPingInterval() const override {
        return std::chrono::seconds(readUnsigned(m_document.get(OCPP_PARAMS, "WebSocketPingInterval")));
    }
    std::string tlsv12CipherList() const override { return text("Tlsv12CipherList"); }
    std::string tlsv13CipherList() const override { return text("Tlsv13CipherList"); }
    std::string tlsServerCertificateCa() const override { return text("TlsServerCertificateCa"); }
    std::string tlsClientCertificate() const override { return text("TlsClientCertificate"); }
    std::string tlsClientCertificatePrivateKey() const override { return text("TlsClientCertificatePrivateKey"); }
    std::string tlsClientCertificatePrivateKeyPassphrase() const override {
        return text("TlsClientCertificatePrivateKeyPassphrase");
    }
    // The four relaxations never apply under security profile 2 or 3.
    bool tlsAllowSelfSignedCertificates() const override { return relaxation("TlsAllowSelfSignedCertificates"); }
    bool tlsAllowExpiredCertificates() const override { return relaxation("TlsAllowExpiredCertificates"); }
    bool tlsAcceptNonTrustedCertificates() const override { return relaxation("TlsAcceptNonTrustedCertificates"); }
    bool tlsSkipServerNameCheck() const override { return relaxation("TlsSkipServerNameCheck"); }
    std::string chargePointModel() const override { return text("ChargePointModel"); }
    std::string chargePointSerialNumber() const override { return text("ChargePointSerialNumber"); }
    std::string chargePointVendor() const override { return text("ChargePointVendor"); }
    std::string firmwareVersion() const override { return text("FirmwareVersion"); }
    std::string iccid() const override { return text("Iccid"); }
    std::string imsi() const override { return text("Imsi"); }
    unsigned int logMaxEntriesCount() const override { return number("LogMaxEntriesCount"); }
    unsigned int securityProfile() const override { return number("SecurityProfile"); }
    std::string basicAuthPassword() const override { return text("BasicAuthPassword"); }

    unsigned int meterValueSampleIntervalSec() const { return readUnsigned(m_document.get(OCPP_PARAMS, "MeterValueSampleInterval")); }
    unsigned int clockAlignedDataIntervalSec() const { return readUnsigned(m_document.get(OCPP_PARAMS, "ClockAlignedDataInterval")); }

    // Why no connection may be tried with these settings (a profile that needs a password
    // without one, a TLS profile over ws://); empty when it may.
    std::string connectionProblem() const;

private:
    std::string text(const char* key) const { return m_document.get(STACK_PARAMS, key); }
    unsigned int number(const char* key) const { return readUnsigned(text(key)); }
    std::chrono::milliseconds millis(const char* key) const { return std::chrono::milliseconds(number(key)); }
    bool relaxation(const char* key) const;

    LockedIniDocument m_document;
};

}  // namespace kesl
