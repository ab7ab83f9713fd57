/*
 * Holds the Authorize request and reply as plain structs and maps their members to JSON keys. Each
 * Rows struct builds one record out of member pointers, borrowing the rows of the nested token and
 * certificate types, and the converter classes at the end bind struct and rows together through
 * RecordConverter20. A new field needs both a member and a row, because nothing here derives one
 * from the other.
 */
#ifndef OCPP_MESSAGES_OCPP20_AUTHORIZE_H
#define OCPP_MESSAGES_OCPP20_AUTHORIZE_H

#include <vector>

#include "messages/ocpp20/certificate_converters.h"
#include "messages/ocpp20/message_rows.h"
#include "messages/ocpp20/token_converters.h"
#include "ocpp20/transaction_enums.h"

namespace ocpp {
namespace messages {
namespace ocpp20 {

struct AuthorizeReq {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::IdTokenType idToken;
    Optional<CiStringType<5500>> certificate;
    // A vector has no absent state of its own, so a missing list and an empty one cannot be told
    // apart here; its row is an optionalList for that reason.
    std::vector<ocpp::types::ocpp20::OCSPRequestDataType> iso15118CertificateHashData;
};

/** An unknown verdict text is refused: it would otherwise read as Accepted, which grants access */
struct AuthorizeConf {
    Optional<CustomDataType> customData;
    ocpp::types::ocpp20::IdTokenInfoType idTokenInfo;
    Optional<ocpp::types::ocpp20::AuthorizeCertificateStatusEnumType> certificateStatus;
};

struct AuthorizeReqRows {
    static auto rows() {
        using R = AuthorizeReq;
        namespace t = ocpp::types::ocpp20;
        // customDataRow takes the address of R::customData, so the struct must keep a member of
        // that name.
        return rows::record(customDataRow<R>(),
                            rows::object("idToken", &R::idToken, t::IdTokenTypeRows::rows()),
                            rows::field("certificate", &R::certificate),
                            rows::optionalList("iso15118CertificateHashData", &R::iso15118CertificateHashData,
                                               t::OCSPRequestDataTypeRows::rows()));
    }
};

struct AuthorizeConfRows {
    static auto rows() {
        using R = AuthorizeConf;
        namespace t = ocpp::types::ocpp20;
        // Optional keeps a missing certificateStatus distinct from the enumerator with value zero.
        return rows::record(customDataRow<R>(),
                            rows::object("idTokenInfo", &R::idTokenInfo, t::IdTokenInfoTypeRows::rows()),
                            rows::enumeration("certificateStatus", &R::certificateStatus,
                                              t::AuthorizeCertificateStatusEnumTypeHelper));
    }
};

// clang-format off
class AuthorizeReqConverter final : public RecordConverter20<AuthorizeReq, AuthorizeReqConverter, AuthorizeReqRows> {};
class AuthorizeConfConverter final : public RecordConverter20<AuthorizeConf, AuthorizeConfConverter, AuthorizeConfRows> {};
// clang-format on

}  // namespace ocpp20
}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP20_AUTHORIZE_H
