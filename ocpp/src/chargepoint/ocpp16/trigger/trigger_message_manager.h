#ifndef OCPP_CHARGEPOINT_OCPP16_TRIGGERMESSAGEMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_TRIGGERMESSAGEMANAGER_H

#include <map>
#include <string>

#include "chargepoint/ocpp16/trigger/itrigger_message_manager.h"
#include "messages/generic_message_handler.h"
#include "messages/ocpp16/security_messages.h"
#include "messages/ocpp16/trigger_messages.h"

namespace ocpp {
namespace chargepoint {

class Connectors;

/**
 * @brief Answers TriggerMessage and ExtendedTriggerMessage through the handler registered for the
 *        requested message; the handler queues the message, which leaves after the answer
 *
 * Handlers are registered before the connection opens; afterwards the maps are only read.
 */
class TriggerMessageManager
    : public ITriggerMessageManager,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::TriggerMessageReq,
                                                   ocpp::messages::ocpp16::TriggerMessageConf>,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::ExtendedTriggerMessageReq,
                                                   ocpp::messages::ocpp16::ExtendedTriggerMessageConf> {
public:
    TriggerMessageManager(Connectors& connectors,
                          const ocpp::messages::GenericMessagesConverter& messages_converter,
                          ocpp::messages::IMessageDispatcher& msg_dispatcher);
    ~TriggerMessageManager() override;

    void registerHandler(ocpp::types::ocpp16::MessageTrigger message, ITriggerMessageHandler& handler) override;
    void registerHandler(ocpp::types::ocpp16::MessageTriggerEnumType message,
                         IExtendedTriggerMessageHandler& handler) override;

    bool handleMessage(const ocpp::messages::ocpp16::TriggerMessageReq& request,
                       ocpp::messages::ocpp16::TriggerMessageConf& response,
                       std::string& error_code,
                       std::string& error_message) override;
    /** @brief A bad connector id is answered Rejected; the error outputs then say why */
    bool handleMessage(const ocpp::messages::ocpp16::ExtendedTriggerMessageReq& request,
                       ocpp::messages::ocpp16::ExtendedTriggerMessageConf& response,
                       std::string& error_code,
                       std::string& error_message) override;

private:
    Connectors& m_connectors;
    std::map<ocpp::types::ocpp16::MessageTrigger, ITriggerMessageHandler*> m_handlers;
    std::map<ocpp::types::ocpp16::MessageTriggerEnumType, IExtendedTriggerMessageHandler*> m_extended_handlers;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_TRIGGERMESSAGEMANAGER_H
