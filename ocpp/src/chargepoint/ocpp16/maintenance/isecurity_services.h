#ifndef OCPP_CHARGEPOINT_OCPP16_ISECURITYSERVICES_H
#define OCPP_CHARGEPOINT_OCPP16_ISECURITYSERVICES_H

#include <string>

#include "date_time.h"
#include "ocpp16/security_enums.h"
#include "optional.h"

namespace ocpp {
namespace chargepoint {

/** @brief What the maintenance and ISO 15118 managers use of the security manager */
class ISecurityServices {
public:
    virtual ~ISecurityServices() = default;

    virtual bool logSecurityEvent(const std::string& type, const std::string& message, bool critical) = 0;
    /** @brief Writes the security log as CSV into the file; true when it was written */
    virtual bool exportSecurityEvents(const std::string& path,
                                      const ocpp::types::Optional<ocpp::types::DateTime>& from,
                                      const ocpp::types::Optional<ocpp::types::DateTime>& to) = 0;
    /** @brief PEM texts of the installed CA certificates of that use; empty when there are none */
    virtual std::string getCaCertificates(ocpp::types::ocpp16::CertificateUseEnumType type) = 0;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_ISECURITYSERVICES_H
