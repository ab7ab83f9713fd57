/*
 * Defines the CustomerInformation request and its status reply. The request can identify a
 * customer by certificate hash, by token or by a free identifier, and two flags say what is
 * wanted. Each converter holds its own rows and borrows those of the nested certificate and token
 * types.
 */
#ifndef OCPP_MESSAGES_OCPP20_CUSTOMER_INFORMATION_H
#define OCPP_MESSAGES_OCPP20_CUSTOMER_INFORMATION_H

#include "messages/ocpp20/certificate_converters.h"
#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/token_converters.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct CustomerInformationReq {
    Optional<CustomDataType> customData;
    // This, idToken and customerIdentifier are separate Optionals, and neither the struct nor the
    // rows require that exactly one is set.
    Optional<ocpp::types::ocpp20::CertificateHashDataType> customerCertificate;
    Optional<ocpp::types::ocpp20::IdTokenType> idToken;
    int requestId = 0;
    // report and clear are independent flags, so all four combinations can be expressed; both
    // start as false, which asks for neither.
    bool report = false;
    bool clear = false;
    Optional<CiStringType<64>> customerIdentifier;
};

struct CustomerInformationConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::CustomerInformationStatusEnumType status{};
    Optional<StatusInfoType> statusInfo;
};

class CustomerInformationReqConverter final
    : public MessageConverter<CustomerInformationReq, CustomerInformationReqConverter> {
public:
    static auto rows() {
        using R = CustomerInformationReq;
        namespace t = ocpp::types::ocpp20;
        return rows::record(customDataRow<R>(),
                            rows::object("customerCertificate", &R::customerCertificate,
                                         t::CertificateHashDataTypeRows::rows()),
                            rows::object("idToken", &R::idToken, t::IdTokenTypeRows::rows()),
                            rows::field("requestId", &R::requestId), rows::field("report", &R::report),
                            rows::field("clear", &R::clear),
                            rows::field("customerIdentifier", &R::customerIdentifier));
    }
};

class CustomerInformationConfConverter final
    : public MessageConverter<CustomerInformationConf, CustomerInformationConfConverter> {
public:
    static auto rows() {
        // statusRows returns an ordinary set of rows, so it serves a converter that derives from
        // MessageConverter just as it serves the separate Rows structs.
        return statusRows<CustomerInformationConf>(
            ocpp::types::ocpp20::CustomerInformationStatusEnumTypeHelper);
    }
};

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_CUSTOMER_INFORMATION_H
