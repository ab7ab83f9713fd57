#include "messages/ocpp16/local_list_messages.h"

namespace ocpp {
namespace messages {

template class RecordConverter<ocpp16::GetLocalListVersionReq, ocpp16::GetLocalListVersionReqConverter>;
template class RecordConverter<ocpp16::GetLocalListVersionConf, ocpp16::GetLocalListVersionConfConverter>;
template class RecordConverter<ocpp16::SendLocalListReq, ocpp16::SendLocalListReqConverter>;
template class RecordConverter<ocpp16::SendLocalListConf, ocpp16::SendLocalListConfConverter>;

}  // namespace messages
}  // namespace ocpp
