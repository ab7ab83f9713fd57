/*
 * Compiles RecordConverter in full for the four reservation messages in this one unit, where the
 * header makes each converter's row table visible.
 */
#include "messages/ocpp16/reservation_messages.h"

namespace ocpp {
namespace messages {

template class RecordConverter<ocpp16::CancelReservationReq, ocpp16::CancelReservationReqConverter>;
template class RecordConverter<ocpp16::CancelReservationConf, ocpp16::CancelReservationConfConverter>;
template class RecordConverter<ocpp16::ReserveNowReq, ocpp16::ReserveNowReqConverter>;
template class RecordConverter<ocpp16::ReserveNowConf, ocpp16::ReserveNowConfConverter>;

}  // namespace messages
}  // namespace ocpp
