/*
 * Emits the compiled RecordConverter members for the requests and responses of the actions that
 * the charge point calls. The header declares the same specialisations extern, so code that
 * includes it links against the copies made here. A new converter needs a line in both places to
 * follow this scheme.
 */
#include "messages/ocpp16/core_cp_converters.h"

namespace ocpp {
namespace messages {

// An unqualified template name can be explicitly instantiated only in the namespace that declares
// the template, so these lines stand in messages and qualify their arguments with ocpp16. Removing
// one while its extern twin stays can leave callers with unresolved symbols.
template class RecordConverter<ocpp16::AuthorizeReq, ocpp16::AuthorizeReqConverter>;
template class RecordConverter<ocpp16::AuthorizeConf, ocpp16::AuthorizeConfConverter>;
template class RecordConverter<ocpp16::BootNotificationReq, ocpp16::BootNotificationReqConverter>;
template class RecordConverter<ocpp16::BootNotificationConf, ocpp16::BootNotificationConfConverter>;
template class RecordConverter<ocpp16::DataTransferReq, ocpp16::DataTransferReqConverter>;
template class RecordConverter<ocpp16::DataTransferConf, ocpp16::DataTransferConfConverter>;
template class RecordConverter<ocpp16::HeartbeatReq, ocpp16::HeartbeatReqConverter>;
template class RecordConverter<ocpp16::HeartbeatConf, ocpp16::HeartbeatConfConverter>;
template class RecordConverter<ocpp16::MeterValuesReq, ocpp16::MeterValuesReqConverter>;
template class RecordConverter<ocpp16::MeterValuesConf, ocpp16::MeterValuesConfConverter>;
template class RecordConverter<ocpp16::StartTransactionReq, ocpp16::StartTransactionReqConverter>;
template class RecordConverter<ocpp16::StartTransactionConf, ocpp16::StartTransactionConfConverter>;
template class RecordConverter<ocpp16::StatusNotificationReq, ocpp16::StatusNotificationReqConverter>;
template class RecordConverter<ocpp16::StatusNotificationConf, ocpp16::StatusNotificationConfConverter>;
template class RecordConverter<ocpp16::StopTransactionReq, ocpp16::StopTransactionReqConverter>;
template class RecordConverter<ocpp16::StopTransactionConf, ocpp16::StopTransactionConfConverter>;

}  // namespace messages
}  // namespace ocpp
