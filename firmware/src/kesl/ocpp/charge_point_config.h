/*
 * Presents a locked settings document to the OCPP 1.6 stack through the stack's own configuration
 * interface. Each getter looks its key up again on every call, so a value stored with
 * setConfigValue() is seen by the next read without a restart or a refresh.
 */
#pragma once

#include <string>

#include "chargepoint/ocpp16/config/ichargepoint_config.h"
#include "kesl/ocpp/locked_ini_document.h"
#include "kesl/ocpp/stack_config_base.h"

namespace kesl {

// The OCPP 1.6 stack's own settings over the "ChargePoint" section of a locked document.
// Nothing is cached; the TLS relaxations read the security profile of the "Ocpp" section.
class ChargePointConfig : public StackConfigBase<::ocpp::config::IChargePointConfig> {
public:
    // The document is passed to the base for reading and also kept here for writing. It is held by
    // reference and must outlive this object.
    explicit ChargePointConfig(LockedIniDocument& document)
        : StackConfigBase(document, OCPP_PARAMS), m_document(document) {}

    std::string EvCertPath() const override { return text("EvCertPath"); }

    std::string chargeBoxSerialNumber() const override { return text("ChargeBoxSerialNumber"); }
    std::string meterSerialNumber() const override { return text("MeterSerialNumber"); }
    std::string meterType() const override { return text("MeterType"); }

    float operatingVoltage() const override;

    unsigned int authentCacheMaxEntriesCount() const override { return number("AuthentCacheMaxEntriesCount"); }

    bool internalCertificateManagementEnabled() const override {
        // Only the exact text "true" switches this on; "TRUE", "1" and empty text all count as
        // off.
        return text("InternalCertificateManagementEnabled") == "true";
    }
    // Same exact comparison as above, so any other spelling turns the notifications off.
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
    // Not owned. ChargePointDemoConfig declares its document before this view, so the document is
    // built first and destroyed last.
    LockedIniDocument& m_document;
};

}  // namespace kesl
