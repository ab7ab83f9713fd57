/*
 * Answers TriggerMessage and ExtendedTriggerMessage requests by passing them to handlers that
 * other components register per message type. The constructor hooks the object into the dispatcher
 * once for each of the two actions, and registerHandler fills one map per action. Both
 * handleMessage overloads go through the same trigger template, which logs, looks up the handler,
 * checks the connector and calls the handler, then each overload translates the neutral Outcome
 * into the status type of its own action. A message type is answered NotImplemented until a
 * handler has been registered for it.
 */
#include "chargepoint/ocpp16/trigger/trigger_message_manager.h"

#include "chargepoint/ocpp16/connector/connectors.h"
#include "messages/ocpp16/action_names.h"
#include "tools/log/logger.h"

namespace ocpp {
namespace chargepoint {

using namespace ocpp::messages::ocpp16;
using namespace ocpp::types::ocpp16;

namespace {

/** @brief Outcome of one trigger request, before it is written in the status type of its action */
enum class Outcome { Accepted, Rejected, NotImplemented, InvalidConnector };

/** @brief Log texts of one action */
struct Texts {
    // Each text ends with a separator because the message name is streamed directly after it.
    const char* requested;
    const char* not_implemented;
    const char* accepted;
    const char* rejected;
};

// Both tables are filled by position, so their strings must stay in the order of the fields of
// Texts.
const Texts TRIGGER_TEXTS = {"Trigger message requested : ", "Trigger message not implemented : ",
                             "Trigger message accepted : ", "Trigger message rejected : "};
const Texts EXTENDED_TEXTS = {"Extended trigger message requested : ", "Extended trigger message not implemented : ",
                              "Extended trigger message accepted : ", "Extended trigger message rejected : "};

// Runs one request against the handler map of its action. It is a template because the two actions
// use different message enums and handler interfaces, while the steps are the same. The handler
// runs synchronously, so its return value decides the status sent back.
template <typename Message, typename Handler>
Outcome trigger(const std::map<Message, Handler*>& handlers,
                Connectors& connectors,
                Message message,
                const std::string& message_text,
                const ocpp::types::Optional<std::uint32_t>& connector_id,
                const Texts& texts) {
    OCPP_LOG_INFO << texts.requested << message_text << " - connectorId = "
                  << (connector_id.isSet() ? std::to_string(connector_id.value()) : std::string("not set"));
    // The lookup comes before the connector check, so a message without a handler gives
    // NotImplemented even when its connector id is also invalid.
    const auto it = handlers.find(message);
    if (it == handlers.end()) {
        OCPP_LOG_WARNING << texts.not_implemented << message_text;
        return Outcome::NotImplemented;
    }
    // Validated for every message that has a handler; whether it matters is the handler's decision
    if (connector_id.isSet() && !connectors.isValid(connector_id.value())) {
        return Outcome::InvalidConnector;
    }
    // Stays unset when the request named no connector, which lets the handler tell "no connector
    // given" apart from connector 0.
    ocpp::types::Optional<unsigned int> connector;
    if (connector_id.isSet()) {
        connector = static_cast<unsigned int>(connector_id.value());
    }
    if (it->second->onTriggerMessage(message, connector)) {
        OCPP_LOG_INFO << texts.accepted << message_text;
        return Outcome::Accepted;
    }
    OCPP_LOG_WARNING << texts.rejected << message_text;
    return Outcome::Rejected;
}

}  // namespace

// The class derives from two instances of GenericMessageHandler, one per action, so each needs its
// own action name and its own registration.
TriggerMessageManager::TriggerMessageManager(Connectors& connectors,
                                             const ocpp::messages::GenericMessagesConverter& messages_converter,
                                             ocpp::messages::IMessageDispatcher& msg_dispatcher)
    : GenericMessageHandler<TriggerMessageReq, TriggerMessageConf>(TRIGGER_MESSAGE_ACTION, messages_converter),
      GenericMessageHandler<ExtendedTriggerMessageReq, ExtendedTriggerMessageConf>(EXTENDED_TRIGGER_MESSAGE_ACTION,
                                                                                   messages_converter),
      m_connectors(connectors),
      m_handlers(),
      m_extended_handlers() {
    // The cast selects the base that handles this action; with two GenericMessageHandler bases,
    // the object alone would not say which one is meant.
    msg_dispatcher.registerHandler(
        TRIGGER_MESSAGE_ACTION, *static_cast<GenericMessageHandler<TriggerMessageReq, TriggerMessageConf>*>(this),
        false);
    msg_dispatcher.registerHandler(
        EXTENDED_TRIGGER_MESSAGE_ACTION,
        *static_cast<GenericMessageHandler<ExtendedTriggerMessageReq, ExtendedTriggerMessageConf>*>(this), false);
}

TriggerMessageManager::~TriggerMessageManager() = default;

// Keeps only the address, so the handler must outlive its use here. Registering the same message
// again replaces the earlier handler.
void TriggerMessageManager::registerHandler(MessageTrigger message, ITriggerMessageHandler& handler) {
    m_handlers[message] = &handler;
}

void TriggerMessageManager::registerHandler(MessageTriggerEnumType message, IExtendedTriggerMessageHandler& handler) {
    m_extended_handlers[message] = &handler;
}

bool TriggerMessageManager::handleMessage(const TriggerMessageReq& request,
                                          TriggerMessageConf& response,
                                          std::string& error_code,
                                          std::string& error_message) {
    (void)error_code;
    (void)error_message;
    switch (trigger(m_handlers, m_connectors, request.requestedMessage,
                    MessageTriggerHelper.toString(request.requestedMessage), request.connectorId, TRIGGER_TEXTS)) {
        case Outcome::Accepted:
            response.status = TriggerMessageStatus::Accepted;
            break;
        case Outcome::NotImplemented:
            response.status = TriggerMessageStatus::NotImplemented;
            break;
        // TriggerMessageStatus expresses both cases as Rejected, so a handler's refusal and an
        // unknown connector look the same to the requester.
        case Outcome::Rejected:
        case Outcome::InvalidConnector:
            response.status = TriggerMessageStatus::Rejected;
            break;
    }
    // A refused trigger is still an answered request: the outcome travels in response.status, not
    // in the return value.
    return true;
}

bool TriggerMessageManager::handleMessage(const ExtendedTriggerMessageReq& request,
                                          ExtendedTriggerMessageConf& response,
                                          std::string& error_code,
                                          std::string& error_message) {
    switch (trigger(m_extended_handlers, m_connectors, request.requestedMessage,
                    MessageTriggerEnumTypeHelper.toString(request.requestedMessage), request.connectorId,
                    EXTENDED_TEXTS)) {
        case Outcome::Accepted:
            response.status = TriggerMessageStatusEnumType::Accepted;
            break;
        case Outcome::NotImplemented:
            response.status = TriggerMessageStatusEnumType::NotImplemented;
            break;
        case Outcome::Rejected:
            response.status = TriggerMessageStatusEnumType::Rejected;
            break;
        case Outcome::InvalidConnector:
            response.status = TriggerMessageStatusEnumType::Rejected;
            error_code = "PropertyConstraintViolation";
            error_message = "Invalid connector id";
            break;
    }
    return true;
}

}  // namespace chargepoint
}  // namespace ocpp
