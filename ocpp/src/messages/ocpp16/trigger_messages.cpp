/*
 * Compiles RecordConverter for the trigger request and its confirmation, using the row tables from
 * the header.
 */
#include "messages/ocpp16/trigger_messages.h"

namespace ocpp {
namespace messages {

template class RecordConverter<ocpp16::TriggerMessageReq, ocpp16::TriggerMessageReqConverter>;
template class RecordConverter<ocpp16::TriggerMessageConf, ocpp16::TriggerMessageConfConverter>;

}  // namespace messages
}  // namespace ocpp
