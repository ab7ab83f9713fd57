// Settings of the OCPP 1.6 stack beside the ones both versions share
#ifndef OCPP_CHARGEPOINT_OCPP16_ICHARGEPOINTCONFIG_H
#define OCPP_CHARGEPOINT_OCPP16_ICHARGEPOINTCONFIG_H

#include <chrono>
#include <string>

#include "chargepoint/istack_config.h"

namespace ocpp {
namespace config {

/** @brief Settings of the OCPP 1.6 stack itself, read each time they are needed */
class IChargePointConfig : public IStackConfig {
public:
    ~IChargePointConfig() override = default;

    virtual std::string EvCertPath() const = 0;

    // Identity reported in BootNotification, beside the shared one
    virtual std::string chargeBoxSerialNumber() const = 0;
    virtual std::string meterSerialNumber() const = 0;
    virtual std::string meterType() const = 0;

    // Smart charging
    virtual float operatingVoltage() const = 0;

    // Bounded tables
    virtual unsigned int authentCacheMaxEntriesCount() const = 0;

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
