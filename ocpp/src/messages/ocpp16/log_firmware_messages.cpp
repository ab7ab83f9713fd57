#include "messages/ocpp16/log_firmware_messages.h"

namespace ocpp {
namespace messages {

template class RecordConverter<ocpp16::GetLogReq, ocpp16::GetLogReqConverter>;
template class RecordConverter<ocpp16::GetLogConf, ocpp16::GetLogConfConverter>;
template class RecordConverter<ocpp16::LogStatusNotificationReq, ocpp16::LogStatusNotificationReqConverter>;
template class RecordConverter<ocpp16::LogStatusNotificationConf, ocpp16::LogStatusNotificationConfConverter>;
template class RecordConverter<ocpp16::SignedUpdateFirmwareReq, ocpp16::SignedUpdateFirmwareReqConverter>;
template class RecordConverter<ocpp16::SignedUpdateFirmwareConf, ocpp16::SignedUpdateFirmwareConfConverter>;
template class RecordConverter<ocpp16::SignedFirmwareStatusNotificationReq,
                               ocpp16::SignedFirmwareStatusNotificationReqConverter>;
template class RecordConverter<ocpp16::SignedFirmwareStatusNotificationConf,
                               ocpp16::SignedFirmwareStatusNotificationConfConverter>;

}  // namespace messages
}  // namespace ocpp
