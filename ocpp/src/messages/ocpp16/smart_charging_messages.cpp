/*
 * Compiles RecordConverter for the six smart charging messages. The header brings in the profile
 * and schedule tables, which must be visible here because the converters embed them by calling
 * their rows().
 */
#include "messages/ocpp16/smart_charging_messages.h"

namespace ocpp {
namespace messages {

template class RecordConverter<ocpp16::ClearChargingProfileReq, ocpp16::ClearChargingProfileReqConverter>;
template class RecordConverter<ocpp16::ClearChargingProfileConf, ocpp16::ClearChargingProfileConfConverter>;
template class RecordConverter<ocpp16::GetCompositeScheduleReq, ocpp16::GetCompositeScheduleReqConverter>;
template class RecordConverter<ocpp16::GetCompositeScheduleConf, ocpp16::GetCompositeScheduleConfConverter>;
template class RecordConverter<ocpp16::SetChargingProfileReq, ocpp16::SetChargingProfileReqConverter>;
template class RecordConverter<ocpp16::SetChargingProfileConf, ocpp16::SetChargingProfileConfConverter>;

}  // namespace messages
}  // namespace ocpp
