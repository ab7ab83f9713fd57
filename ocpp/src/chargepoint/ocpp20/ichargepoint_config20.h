// Settings of the OCPP 2.0.1 stack beside the ones both versions share
#ifndef OCPP_CHARGEPOINT_OCPP20_ICHARGEPOINTCONFIG20_H
#define OCPP_CHARGEPOINT_OCPP20_ICHARGEPOINTCONFIG20_H

#include <chrono>
#include <string>

#include "chargepoint/istack_config.h"

namespace ocpp {
namespace config {

/** @brief Settings of the OCPP 2.0.1 stack; an empty databasePath means no storage and no uptime counting */
class IChargePointConfig20 : public IStackConfig {
public:
    ~IChargePointConfig20() override = default;

    /** @brief Websocket ping interval; 0 sends no ping */
    virtual std::chrono::seconds webSocketPingInterval() const = 0;
    /** @brief Security profile 0 to 3 */
    virtual unsigned int securityProfile() const = 0;
    /** @brief HTTP basic-auth password (profiles 0 to 2) */
    virtual std::string basicAuthPassword() const = 0;
};

}  // namespace config
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP20_ICHARGEPOINTCONFIG20_H
