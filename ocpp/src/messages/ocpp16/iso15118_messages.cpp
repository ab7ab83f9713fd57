#include "messages/ocpp16/iso15118_messages.h"

namespace ocpp {
namespace messages {

template class RecordConverter<ocpp16::Get15118EVCertificateReq, ocpp16::Get15118EVCertificateReqConverter>;
template class RecordConverter<ocpp16::Get15118EVCertificateConf, ocpp16::Get15118EVCertificateConfConverter>;
template class RecordConverter<ocpp16::GetCertificateStatusReq, ocpp16::GetCertificateStatusReqConverter>;
template class RecordConverter<ocpp16::GetCertificateStatusConf, ocpp16::GetCertificateStatusConfConverter>;
template class RecordConverter<ocpp16::Iso15118AuthorizeReq, ocpp16::Iso15118AuthorizeReqConverter>;
template class RecordConverter<ocpp16::Iso15118AuthorizeConf, ocpp16::Iso15118AuthorizeConfConverter>;
template class RecordConverter<ocpp16::Iso15118GetInstalledCertificateIdsReq,
                               ocpp16::Iso15118GetInstalledCertificateIdsReqConverter>;
template class RecordConverter<ocpp16::Iso15118GetInstalledCertificateIdsConf,
                               ocpp16::Iso15118GetInstalledCertificateIdsConfConverter>;
template class RecordConverter<ocpp16::Iso15118InstallCertificateReq,
                               ocpp16::Iso15118InstallCertificateReqConverter>;
template class RecordConverter<ocpp16::Iso15118InstallCertificateConf,
                               ocpp16::Iso15118InstallCertificateConfConverter>;
template class RecordConverter<ocpp16::Iso15118TriggerMessageReq, ocpp16::Iso15118TriggerMessageReqConverter>;
template class RecordConverter<ocpp16::Iso15118TriggerMessageConf,
                               ocpp16::Iso15118TriggerMessageConfConverter>;

}  // namespace messages
}  // namespace ocpp
