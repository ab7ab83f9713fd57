/*
 * Carries DataTransfer messages in both directions. The constructor registers the object for the
 * action; each incoming request then goes to the handler stored under its vendor id or, if there
 * is none, to the events handler, and the one chosen supplies both status and data. Outgoing
 * requests are built by dataTransfer and sent through the message sender, whose result decides
 * whether the caller's outputs are filled.
 */
#include "chargepoint/ocpp16/datatransfer/data_transfer_manager.h"

#include "chargepoint/ocpp16/ichargepoint_events_handler.h"
#include "messages/generic_message_sender.h"
#include "messages/ocpp16/action_names.h"

namespace ocpp {
namespace chargepoint {

using namespace ocpp::messages::ocpp16;
using ocpp::types::ocpp16::DataTransferStatus;

DataTransferManager::DataTransferManager(IChargePointEventsHandler& events_handler,
                                         const ocpp::messages::GenericMessagesConverter& messages_converter,
                                         ocpp::messages::IMessageDispatcher& msg_dispatcher,
                                         ocpp::messages::GenericMessageSender& msg_sender)
    : GenericMessageHandler<DataTransferReq, DataTransferConf>(DATA_TRANSFER_ACTION, messages_converter),
      m_events_handler(events_handler),
      m_msg_sender(msg_sender),
      m_handlers() {
    // Comes after the members are built, because from here on the dispatcher knows this object.
    msg_dispatcher.registerHandler(DATA_TRANSFER_ACTION, *this, false);
}

DataTransferManager::~DataTransferManager() = default;

void DataTransferManager::registerHandler(const std::string& vendor_id, IDataTransferHandler& handler) {
    // Only the address is kept, so the handler must live as long as requests can arrive. The map
    // has no lock, so register handlers before messages start to flow.
    m_handlers[vendor_id] = &handler;
}

bool DataTransferManager::handleMessage(const DataTransferReq& request,
                                        DataTransferConf& response,
                                        std::string& error_code,
                                        std::string& error_message) {
    (void)error_code;
    (void)error_message;
    const std::string& vendor_id = request.vendorId.str();
    // Gives the references below something to refer to when an optional field is absent; a handler
    // therefore sees a missing field and an empty one alike.
    static const std::string none;
    const std::string& message_id = request.messageId.isSet() ? request.messageId.value().str() : none;
    const std::string& data = request.data.isSet() ? request.data.value() : none;
    // "data" always travels, possibly empty
    std::string& response_data = response.data.setValue();
    const auto handler = m_handlers.find(vendor_id);
    if (handler != m_handlers.end()) {
        response.status = handler->second->onDataTransferRequest(vendor_id, message_id, data, response_data);
    } else {
        response.status = m_events_handler.dataTransferRequested(vendor_id, message_id, data, response_data);
    }
    // A refusal or an unknown vendor is told through response.status, so the error outputs stay
    // unused.
    return true;
}

bool DataTransferManager::dataTransfer(const std::string& vendor_id,
                                       const std::string& message_id,
                                       const std::string& request_data,
                                       DataTransferStatus& status,
                                       std::string& response_data) {
    DataTransferReq request;
    request.vendorId.assign(vendor_id);
    if (!message_id.empty()) {
        request.messageId.setValue().assign(message_id);
    }
    if (!request_data.empty()) {
        request.data = request_data;
    }
    DataTransferConf response;
    std::string error_code;
    std::string error_message;
    const auto result = m_msg_sender.call<DataTransferReq, DataTransferConf>(
        DATA_TRANSFER_ACTION, request, response, error_code, error_message, nullptr, 0u);
    if (result != ocpp::messages::CallResult::Ok) {
        return false;
    }
    status = response.status;
    // Also clears text left in the caller's string when the answer carries no data.
    response_data = response.data.isSet() ? response.data.value() : std::string();
    return true;
}

}  // namespace chargepoint
}  // namespace ocpp
