/*
 * Defines the DeleteCertificate request, which identifies a certificate by its hash data, and its
 * status reply. The request nests the rows shared with the other certificate messages, the reply
 * uses statusRows, and the converters bind each struct to its table.
 */
#ifndef OCPP_MESSAGES_OCPP20_DELETE_CERTIFICATE_H
#define OCPP_MESSAGES_OCPP20_DELETE_CERTIFICATE_H

#include "messages/ocpp20/certificate_converters.h"
#include "messages/ocpp20/message_rows.h"
#include "ocpp20/security_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct DeleteCertificateReq {
    Optional<CustomDataType> customData;
    // The hash data is not Optional, so a request built in code always holds such a record, even
    // before its fields are filled in.
    ocpp::types::ocpp20::CertificateHashDataType certificateHashData;
};

struct DeleteCertificateConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::DeleteCertificateStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

struct DeleteCertificateReqRows {
    static auto rows() {
        using R = DeleteCertificateReq;
        namespace t = ocpp::types::ocpp20;
        // The keys of the nested object are set in CertificateHashDataTypeRows, so changing them
        // there changes this message as well.
        return rows::record(customDataRow<R>(), rows::object("certificateHashData", &R::certificateHashData,
                                                             t::CertificateHashDataTypeRows::rows()));
    }
};

struct DeleteCertificateConfRows {
    static auto rows() {
        return statusRows<DeleteCertificateConf>(ocpp::types::ocpp20::DeleteCertificateStatusEnumTypeHelper);
    }
};

// clang-format off
class DeleteCertificateReqConverter final : public RecordConverter20<DeleteCertificateReq, DeleteCertificateReqConverter, DeleteCertificateReqRows> {};
class DeleteCertificateConfConverter final : public RecordConverter20<DeleteCertificateConf, DeleteCertificateConfConverter, DeleteCertificateConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_DELETE_CERTIFICATE_H
