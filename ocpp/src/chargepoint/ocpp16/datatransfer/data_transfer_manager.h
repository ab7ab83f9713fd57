#ifndef OCPP_CHARGEPOINT_OCPP16_DATATRANSFERMANAGER_H
#define OCPP_CHARGEPOINT_OCPP16_DATATRANSFERMANAGER_H

#include <string>
#include <unordered_map>

#include "chargepoint/ocpp16/datatransfer/idata_transfer_manager.h"
#include "messages/generic_message_handler.h"
#include "messages/ocpp16/core_cp_messages.h"

namespace ocpp {
namespace messages {
class GenericMessageSender;
}  // namespace messages

namespace chargepoint {

class IChargePointEventsHandler;

/**
 * @brief DataTransfer both ways: incoming requests go to the handler registered for their exact
 *        vendor id, or else to the firmware; outgoing ones are sent on the firmware's behalf
 */
class DataTransferManager
    : public IDataTransferManager,
      public ocpp::messages::GenericMessageHandler<ocpp::messages::ocpp16::DataTransferReq,
                                                   ocpp::messages::ocpp16::DataTransferConf> {
public:
    DataTransferManager(IChargePointEventsHandler& events_handler,
                        const ocpp::messages::GenericMessagesConverter& messages_converter,
                        ocpp::messages::IMessageDispatcher& msg_dispatcher,
                        ocpp::messages::GenericMessageSender& msg_sender);
    ~DataTransferManager() override;

    void registerHandler(const std::string& vendor_id, IDataTransferHandler& handler) override;

    bool handleMessage(const ocpp::messages::ocpp16::DataTransferReq& request,
                       ocpp::messages::ocpp16::DataTransferConf& response,
                       std::string& error_code,
                       std::string& error_message) override;

    /**
     * @brief Sends a DataTransfer request; empty message id and data are left out
     * @return true with the central system's status and data (empty when it sent none); false,
     *         outputs untouched, when not connected, unanswered in time, answered invalid or by
     *         a CALLERROR
     */
    bool dataTransfer(const std::string& vendor_id,
                      const std::string& message_id,
                      const std::string& request_data,
                      ocpp::types::ocpp16::DataTransferStatus& status,
                      std::string& response_data);

private:
    IChargePointEventsHandler& m_events_handler;
    ocpp::messages::GenericMessageSender& m_msg_sender;
    /** @brief By vendor id, compared exactly; not owned */
    std::unordered_map<std::string, IDataTransferHandler*> m_handlers;
};

}  // namespace chargepoint
}  // namespace ocpp

#endif  // OCPP_CHARGEPOINT_OCPP16_DATATRANSFERMANAGER_H
