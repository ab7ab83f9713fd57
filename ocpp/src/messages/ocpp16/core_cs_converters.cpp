/*
 * Emits the compiled RecordConverter members for the requests and responses of the actions that
 * the central system calls. Files that include the header see extern declarations of the same
 * specialisations and link against these copies. The key tables themselves stay in the header, so
 * changing a row there calls for rebuilding this file too.
 */
#include "messages/ocpp16/core_cs_converters.h"

namespace ocpp {
namespace messages {

// Both template arguments must match the extern line in the header exactly, since record and
// converter together name the specialisation. The lines stand in messages, where RecordConverter
// is declared, and not in ocpp16.
template class RecordConverter<ocpp16::ChangeAvailabilityReq, ocpp16::ChangeAvailabilityReqConverter>;
template class RecordConverter<ocpp16::ChangeAvailabilityConf, ocpp16::ChangeAvailabilityConfConverter>;
template class RecordConverter<ocpp16::ChangeConfigurationReq, ocpp16::ChangeConfigurationReqConverter>;
template class RecordConverter<ocpp16::ChangeConfigurationConf, ocpp16::ChangeConfigurationConfConverter>;
template class RecordConverter<ocpp16::ClearCacheReq, ocpp16::ClearCacheReqConverter>;
template class RecordConverter<ocpp16::ClearCacheConf, ocpp16::ClearCacheConfConverter>;
template class RecordConverter<ocpp16::GetConfigurationReq, ocpp16::GetConfigurationReqConverter>;
template class RecordConverter<ocpp16::GetConfigurationConf, ocpp16::GetConfigurationConfConverter>;
template class RecordConverter<ocpp16::RemoteStartTransactionReq, ocpp16::RemoteStartTransactionReqConverter>;
template class RecordConverter<ocpp16::RemoteStartTransactionConf, ocpp16::RemoteStartTransactionConfConverter>;
template class RecordConverter<ocpp16::RemoteStopTransactionReq, ocpp16::RemoteStopTransactionReqConverter>;
template class RecordConverter<ocpp16::RemoteStopTransactionConf, ocpp16::RemoteStopTransactionConfConverter>;
template class RecordConverter<ocpp16::ResetReq, ocpp16::ResetReqConverter>;
template class RecordConverter<ocpp16::ResetConf, ocpp16::ResetConfConverter>;
template class RecordConverter<ocpp16::UnlockConnectorReq, ocpp16::UnlockConnectorReqConverter>;
template class RecordConverter<ocpp16::UnlockConnectorConf, ocpp16::UnlockConnectorConfConverter>;

}  // namespace messages
}  // namespace ocpp
