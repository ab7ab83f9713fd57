/*
 * Emits the compiled RecordConverter members for the diagnostics and firmware payloads, covering
 * the requests, the status notifications and their responses. Records and converters both come in
 * through the one included header.
 */
#include "messages/ocpp16/firmware_messages.h"

namespace ocpp {
namespace messages {

// Each line pairs a record with its own converter; the pair must name the same types that callers
// use, or they will not link against the copy emitted here.
template class RecordConverter<ocpp16::GetDiagnosticsReq, ocpp16::GetDiagnosticsReqConverter>;
template class RecordConverter<ocpp16::GetDiagnosticsConf, ocpp16::GetDiagnosticsConfConverter>;
template class RecordConverter<ocpp16::UpdateFirmwareReq, ocpp16::UpdateFirmwareReqConverter>;
template class RecordConverter<ocpp16::UpdateFirmwareConf, ocpp16::UpdateFirmwareConfConverter>;
template class RecordConverter<ocpp16::DiagnosticsStatusNotificationReq,
                               ocpp16::DiagnosticsStatusNotificationReqConverter>;
template class RecordConverter<ocpp16::DiagnosticsStatusNotificationConf,
                               ocpp16::DiagnosticsStatusNotificationConfConverter>;
template class RecordConverter<ocpp16::FirmwareStatusNotificationReq,
                               ocpp16::FirmwareStatusNotificationReqConverter>;
template class RecordConverter<ocpp16::FirmwareStatusNotificationConf,
                               ocpp16::FirmwareStatusNotificationConfConverter>;

}  // namespace messages
}  // namespace ocpp
