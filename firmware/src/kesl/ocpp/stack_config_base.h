#pragma once

// The stack settings both OCPP versions read alike from the "ChargePoint" section of their
// document: paths, connection, TLS, identity and log size. Every getter looks its key up afresh.

#include <chrono>
#include <string>

#include "kesl/ocpp/locked_ini_document.h"

namespace kesl {

// A number of the "ChargePoint" section, read with readUnsigned.
unsigned int stackNumber(const LockedIniDocument& document, const char* key);
// Whether the TLS relaxation `key` is on; it never applies under security profile 2 or 3,
// which is read from `profileSection` at each call.
bool tlsRelaxation(const LockedIniDocument& document, const char* profileSection, const char* key);

// `Interface` is the stack's settings interface of one version.
template <typename Interface>
class StackConfigBase : public Interface {
public:
    std::string databasePath() const override { return text("DatabasePath"); }
    std::string jsonSchemasPath() const override { return text("JsonSchemasPath"); }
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

protected:
    // `profileSection`: where the document keeps "SecurityProfile".
    StackConfigBase(LockedIniDocument& document, const char* profileSection)
        : m_stackDocument(document), m_profileSection(profileSection) {}

    std::string text(const char* key) const { return m_stackDocument.get(STACK_PARAMS, key); }
    unsigned int number(const char* key) const { return stackNumber(m_stackDocument, key); }
    std::chrono::milliseconds millis(const char* key) const { return std::chrono::milliseconds(number(key)); }
    bool relaxation(const char* key) const { return tlsRelaxation(m_stackDocument, m_profileSection, key); }

private:
    LockedIniDocument& m_stackDocument;
    const char* m_profileSection;
};

}  // namespace kesl
