#ifndef OCPP_CHARGEPOINT_OCPP16_ISECURITYMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_ISECURITYMANAGER_H

#include <string>

#include "date_time.h"
#include "ocpp16/security_enums.h"
#include "optional.h"

namespace ocpp {
namespace chargepoint {

/** @brief What the other managers use of the security manager: security events and CA certificates */
class ISecurityManager {
public:
    virtual ~ISecurityManager() = default;

    /**
     * @brief Stores a security event and, when it is critical, notifies the central system
     *        (queued while the link is down or the stack stopped)
     * @param critical used only for a type outside the known event types
     */
    virtual bool logSecurityEvent(const std::string& type, const std::string& message, bool critical) = 0;
    /** @brief Empties the security log, then records that it was cleared */
    virtual bool clearSecurityEvents() = 0;
    /** @brief Writes the security log as CSV into a new private file (never through a symbolic link);
     *         from and to bound the events' times, both inclusive */
    virtual bool exportSecurityEvents(const std::string& path,
                                      const ocpp::types::Optional<ocpp::types::DateTime>& from,
                                      const ocpp::types::Optional<ocpp::types::DateTime>& to) = 0;
    /** @brief PEM texts of the installed CA certificates of that use valid now, each ending in a
     *         line feed; empty when the certificates are managed outside the stack */
    virtual std::string getCaCertificates(ocpp::types::ocpp16::CertificateUseEnumType type) = 0;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_ISECURITYMANAGER_H
