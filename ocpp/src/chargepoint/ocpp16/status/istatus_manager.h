#ifndef OCPP_CHARGEPOINT_OCPP16_ISTATUSMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_ISTATUSMANAGER_H

#include <string>

#include "ocpp16/core_profile_enums.h"

namespace ocpp {
namespace chargepoint {

/** @brief Registration with the central system and connector status notifications */
class IStatusManager {
public:
    virtual ~IStatusManager() = default;

    virtual ocpp::types::ocpp16::RegistrationStatus getRegistrationStatus() = 0;
    /** @brief Sets the status and marks it forced; nothing is sent or persisted */
    virtual void forceRegistrationStatus(ocpp::types::ocpp16::RegistrationStatus status) = 0;
    /** @brief The link to the central system came up or went down; never sends */
    virtual void updateConnectionStatus(bool connected) = 0;
    /** @brief A connector changed state; false only for a connector that does not exist */
    virtual bool updateConnectorStatus(unsigned int connector_id,
                                       ocpp::types::ocpp16::ChargePointStatus status,
                                       ocpp::types::ocpp16::ChargePointErrorCode error_code,
                                       const std::string& info,
                                       const std::string& vendor_id,
                                       const std::string& vendor_error) = 0;
    /**
     * @brief A connector's status changes from an expected one: nothing happens (false) when the
     *        connector is no longer in it, checked under the connector's lock
     */
    virtual bool updateConnectorStatusFrom(unsigned int connector_id,
                                           ocpp::types::ocpp16::ChargePointStatus expected,
                                           ocpp::types::ocpp16::ChargePointStatus status) = 0;
    /** @brief Restarts a running heartbeat period */
    virtual void resetHeartBeatTimer() = 0;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_ISTATUSMANAGER_H
