/*
 * Holds the definitions behind the extern template declarations of the header: RecordConverter is
 * compiled here once for each of the fourteen security message converters. Units that include the
 * header link against this code instead of generating their own, so a declaration there without
 * its line here ends in unresolved symbols as soon as a member is used.
 */
#include "messages/ocpp16/security_messages.h"

namespace ocpp {
namespace messages {

// An explicit instantiation belongs in the namespace of its template, hence ocpp::messages here
// and the ocpp16:: prefix on the arguments.
template class RecordConverter<ocpp16::CertificateSignedReq, ocpp16::CertificateSignedReqConverter>;
template class RecordConverter<ocpp16::CertificateSignedConf, ocpp16::CertificateSignedConfConverter>;
template class RecordConverter<ocpp16::DeleteCertificateReq, ocpp16::DeleteCertificateReqConverter>;
template class RecordConverter<ocpp16::DeleteCertificateConf, ocpp16::DeleteCertificateConfConverter>;
template class RecordConverter<ocpp16::ExtendedTriggerMessageReq, ocpp16::ExtendedTriggerMessageReqConverter>;
template class RecordConverter<ocpp16::ExtendedTriggerMessageConf,
                               ocpp16::ExtendedTriggerMessageConfConverter>;
template class RecordConverter<ocpp16::GetInstalledCertificateIdsReq,
                               ocpp16::GetInstalledCertificateIdsReqConverter>;
template class RecordConverter<ocpp16::GetInstalledCertificateIdsConf,
                               ocpp16::GetInstalledCertificateIdsConfConverter>;
template class RecordConverter<ocpp16::InstallCertificateReq, ocpp16::InstallCertificateReqConverter>;
template class RecordConverter<ocpp16::InstallCertificateConf, ocpp16::InstallCertificateConfConverter>;
template class RecordConverter<ocpp16::SecurityEventNotificationReq,
                               ocpp16::SecurityEventNotificationReqConverter>;
// The confirmation without members needs its line too, as the header declares it extern like the
// others.
template class RecordConverter<ocpp16::SecurityEventNotificationConf,
                               ocpp16::SecurityEventNotificationConfConverter>;
template class RecordConverter<ocpp16::SignCertificateReq, ocpp16::SignCertificateReqConverter>;
template class RecordConverter<ocpp16::SignCertificateConf, ocpp16::SignCertificateConfConverter>;

}  // namespace messages
}  // namespace ocpp
