#ifndef OCPP_CHARGEPOINT_OCPP16_ITRIGGERMESSAGEMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_ITRIGGERMESSAGEMANAGER_H

#include "ocpp16/feature_profile_enums.h"
#include "ocpp16/security_enums.h"
#include "optional.h"

namespace ocpp {
namespace chargepoint {

/** @brief Hands TriggerMessage and ExtendedTriggerMessage requests to the manager that sends the message */
class ITriggerMessageManager {
public:
    /** @brief True: the trigger is accepted and the message queued */
    class ITriggerMessageHandler {
    public:
        virtual ~ITriggerMessageHandler() = default;
        virtual bool onTriggerMessage(ocpp::types::ocpp16::MessageTrigger message,
                                      const ocpp::types::Optional<unsigned int>& connector_id) = 0;
    };
    class IExtendedTriggerMessageHandler {
    public:
        virtual ~IExtendedTriggerMessageHandler() = default;
        virtual bool onTriggerMessage(ocpp::types::ocpp16::MessageTriggerEnumType message,
                                      const ocpp::types::Optional<unsigned int>& connector_id) = 0;
    };

    virtual ~ITriggerMessageManager() = default;

    virtual void registerHandler(ocpp::types::ocpp16::MessageTrigger message, ITriggerMessageHandler& handler) = 0;
    virtual void registerHandler(ocpp::types::ocpp16::MessageTriggerEnumType message,
                                 IExtendedTriggerMessageHandler& handler) = 0;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_ITRIGGERMESSAGEMANAGER_H
