/*
 * Defines the request and confirmation structs of seven security actions and, for each struct, a
 * converter that lists its JSON members. The structs only hold data; a converter's static rows()
 * returns a table of keys, member pointers and, for enumerations, a helper, and RecordConverter
 * applies it. Certificate hashes reuse the table of CertificateHashDataTypeConverter. The extern
 * template lines at the end keep including units from generating the converters again, so a new
 * message needs a struct, a converter, an extern line and the matching definition in the .cpp.
 */
#ifndef OCPP_MESSAGES_OCPP16_SECURITYMESSAGES_H
#define OCPP_MESSAGES_OCPP16_SECURITYMESSAGES_H

#include <cstdint>
#include <vector>

#include "ci_string_type.h"
#include "date_time.h"
#include "messages/ocpp16/certificate_hash_converters.h"
#include "messages/record_converter.h"
#include "ocpp16/certificate_hash_data.h"
#include "ocpp16/security_enums.h"
#include "optional.h"

// Certificates, security events and the extended trigger. Certificates, chains and signing
// requests travel as opaque text. Each member is named as its JSON key.

namespace ocpp {
namespace messages {
namespace ocpp16 {

struct CertificateSignedReq {
    // A chain joins several certificates in one text, so its bound of 10000 is larger than the
    // 5500 of the single certificate in InstallCertificateReq.
    ocpp::types::CiStringType<10000> certificateChain;
};
struct CertificateSignedConf {
    // The braces value-initialise the enumeration: a status that is never set holds the value 0
    // and cannot be told from one set to that value on purpose.
    ocpp::types::ocpp16::CertificateSignedStatusEnumType status{};
};

struct DeleteCertificateReq {
    // Not Optional: the hash data is the whole request, which has no other member to name the
    // certificate.
    ocpp::types::ocpp16::CertificateHashDataType certificateHashData;
};
struct DeleteCertificateConf {
    ocpp::types::ocpp16::DeleteCertificateStatusEnumType status{};
};

struct ExtendedTriggerMessageReq {
    // A different enumeration from the MessageTrigger of the plain TriggerMessage request,
    // although both requests have the same two keys; a new trigger value must be added to each
    // enumeration that is to know it. This member comes first in the struct but second in the
    // converter's table: aggregate initialisation follows the struct, the JSON follows the table.
    ocpp::types::ocpp16::MessageTriggerEnumType requestedMessage{};
    /** Unset is told apart from connector 0 */
    ocpp::types::Optional<std::uint32_t> connectorId;
};
struct ExtendedTriggerMessageConf {
    ocpp::types::ocpp16::TriggerMessageStatusEnumType status{};
};

struct GetInstalledCertificateIdsReq {
    ocpp::types::ocpp16::CertificateUseEnumType certificateType{};
};
struct GetInstalledCertificateIdsConf {
    // Set independently of the list below: the converter does not check that the status agrees
    // with the list being empty or filled, so the code that builds the answer must keep them
    // consistent.
    ocpp::types::ocpp16::GetInstalledCertificateStatusEnumType status{};
    /** Empty stands for an absent member */
    std::vector<ocpp::types::ocpp16::CertificateHashDataType> certificateHashData;
};

struct InstallCertificateReq {
    // Same enumeration and helper as the certificateType of GetInstalledCertificateIdsReq, so a
    // value added for one message is known to the other too.
    ocpp::types::ocpp16::CertificateUseEnumType certificateType{};
    ocpp::types::CiStringType<5500> certificate;
};
struct InstallCertificateConf {
    ocpp::types::ocpp16::CertificateStatusEnumType status{};
};

struct SecurityEventNotificationReq {
    // Bounded text, not an enumeration, so the name of a new event needs no change here.
    ocpp::types::CiStringType<50> type;
    ocpp::types::DateTime timestamp;
    // Optional keeps an event without details apart from one whose details are an empty text.
    ocpp::types::Optional<ocpp::types::CiStringType<255>> techInfo;
};
// Has no members but stays a type of its own, because RecordConverter is specialised by message
// type.
struct SecurityEventNotificationConf {};

struct SignCertificateReq {
    ocpp::types::CiStringType<5500> csr;
};
struct SignCertificateConf {
    ocpp::types::ocpp16::GenericStatusEnumType status{};
};

class CertificateSignedReqConverter
    : public RecordConverter<CertificateSignedReq, CertificateSignedReqConverter> {
public:
    // The return type is deduced, so the compiler must have seen this body before any use of the
    // table. Moving it to the .cpp would break each other unit that calls rows().
    static auto rows() {
        return rows::record(rows::field("certificateChain", &CertificateSignedReq::certificateChain));
    }
};
class CertificateSignedConfConverter
    : public RecordConverter<CertificateSignedConf, CertificateSignedConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &CertificateSignedConf::status,
                                              ocpp::types::ocpp16::CertificateSignedStatusEnumTypeHelper));
    }
};

class DeleteCertificateReqConverter
    : public RecordConverter<DeleteCertificateReq, DeleteCertificateReqConverter> {
public:
    static auto rows() {
        // The nested table is obtained by calling the other converter's rows(), not copied out by
        // hand. GetInstalledCertificateIdsConfConverter uses the same table for its list elements,
        // so a change to the hash keys reaches both messages, and a hash reported there has the
        // same form as the one sent here to delete it.
        return rows::record(rows::object("certificateHashData", &DeleteCertificateReq::certificateHashData,
                                         CertificateHashDataTypeConverter::rows()));
    }
};
class DeleteCertificateConfConverter
    : public RecordConverter<DeleteCertificateConf, DeleteCertificateConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &DeleteCertificateConf::status,
                                              ocpp::types::ocpp16::DeleteCertificateStatusEnumTypeHelper));
    }
};

/** connectorId is read and written first; requestedMessage is read after a refused connectorId too */
class ExtendedTriggerMessageReqConverter
    : public RecordConverter<ExtendedTriggerMessageReq, ExtendedTriggerMessageReqConverter> {
public:
    static auto rows() {
        using R = ExtendedTriggerMessageReq;
        return rows::record(rows::field("connectorId", &R::connectorId),
                            rows::enumeration("requestedMessage", &R::requestedMessage,
                                              ocpp::types::ocpp16::MessageTriggerEnumTypeHelper));
    }
};
class ExtendedTriggerMessageConfConverter
    : public RecordConverter<ExtendedTriggerMessageConf, ExtendedTriggerMessageConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &ExtendedTriggerMessageConf::status,
                                              ocpp::types::ocpp16::TriggerMessageStatusEnumTypeHelper));
    }
};

class GetInstalledCertificateIdsReqConverter
    : public RecordConverter<GetInstalledCertificateIdsReq, GetInstalledCertificateIdsReqConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("certificateType",
                                              &GetInstalledCertificateIdsReq::certificateType,
                                              ocpp::types::ocpp16::CertificateUseEnumTypeHelper));
    }
};
/** An empty list is not written */
class GetInstalledCertificateIdsConfConverter
    : public RecordConverter<GetInstalledCertificateIdsConf, GetInstalledCertificateIdsConfConverter> {
public:
    static auto rows() {
        using R = GetInstalledCertificateIdsConf;
        // optionalList, unlike the rows::list used for the sampled values of a meter value,
        // accepts that the key is absent. One certificate gives a vector of size 1; with none,
        // only status is written. Once read, the vector no longer shows why it is empty, so
        // callers have to look at status for that.
        return rows::record(
            rows::enumeration("status", &R::status,
                              ocpp::types::ocpp16::GetInstalledCertificateStatusEnumTypeHelper),
            rows::optionalList("certificateHashData", &R::certificateHashData,
                               CertificateHashDataTypeConverter::rows()));
    }
};

class InstallCertificateReqConverter
    : public RecordConverter<InstallCertificateReq, InstallCertificateReqConverter> {
public:
    static auto rows() {
        using R = InstallCertificateReq;
        // Only certificateType needs a helper; the certificate is an ordinary field because its
        // text is not interpreted here.
        return rows::record(rows::enumeration("certificateType", &R::certificateType,
                                              ocpp::types::ocpp16::CertificateUseEnumTypeHelper),
                            rows::field("certificate", &R::certificate));
    }
};
class InstallCertificateConfConverter
    : public RecordConverter<InstallCertificateConf, InstallCertificateConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &InstallCertificateConf::status,
                                              ocpp::types::ocpp16::CertificateStatusEnumTypeHelper));
    }
};

/** The written form is stored by the request queue and replayed: keep it stable */
class SecurityEventNotificationReqConverter
    : public RecordConverter<SecurityEventNotificationReq, SecurityEventNotificationReqConverter> {
public:
    static auto rows() {
        using R = SecurityEventNotificationReq;
        // The order of the rows is the order of the written members, and the keys are part of the
        // stored text. Renaming a key would leave requests stored earlier with a name that this
        // table no longer looks for.
        return rows::record(rows::field("type", &R::type), rows::field("timestamp", &R::timestamp),
                            rows::field("techInfo", &R::techInfo));
    }
};
class SecurityEventNotificationConfConverter
    : public RecordConverter<SecurityEventNotificationConf, SecurityEventNotificationConfConverter> {
public:
    // A record without rows: no member is read into the struct and none is written from it.
    static auto rows() { return rows::record(); }
};

class SignCertificateReqConverter : public RecordConverter<SignCertificateReq, SignCertificateReqConverter> {
public:
    static auto rows() { return rows::record(rows::field("csr", &SignCertificateReq::csr)); }
};
class SignCertificateConfConverter
    : public RecordConverter<SignCertificateConf, SignCertificateConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &SignCertificateConf::status,
                                              ocpp::types::ocpp16::GenericStatusEnumTypeHelper));
    }
};

}  // namespace ocpp16

// Built once, in security_messages.cpp
extern template class RecordConverter<ocpp16::CertificateSignedReq, ocpp16::CertificateSignedReqConverter>;
// These lines follow the converters, whose types they name, and stand outside ocpp16 because an
// explicit instantiation belongs in the template's own namespace. Each pairs with one definition
// in the .cpp with the same two arguments; removing only the definition still compiles, but fails
// at link time where the converter is used.
extern template class RecordConverter<ocpp16::CertificateSignedConf, ocpp16::CertificateSignedConfConverter>;
extern template class RecordConverter<ocpp16::DeleteCertificateReq, ocpp16::DeleteCertificateReqConverter>;
extern template class RecordConverter<ocpp16::DeleteCertificateConf, ocpp16::DeleteCertificateConfConverter>;
extern template class RecordConverter<ocpp16::ExtendedTriggerMessageReq,
                                      ocpp16::ExtendedTriggerMessageReqConverter>;
extern template class RecordConverter<ocpp16::ExtendedTriggerMessageConf,
                                      ocpp16::ExtendedTriggerMessageConfConverter>;
extern template class RecordConverter<ocpp16::GetInstalledCertificateIdsReq,
                                      ocpp16::GetInstalledCertificateIdsReqConverter>;
extern template class RecordConverter<ocpp16::GetInstalledCertificateIdsConf,
                                      ocpp16::GetInstalledCertificateIdsConfConverter>;
extern template class RecordConverter<ocpp16::InstallCertificateReq, ocpp16::InstallCertificateReqConverter>;
extern template class RecordConverter<ocpp16::InstallCertificateConf,
                                      ocpp16::InstallCertificateConfConverter>;
extern template class RecordConverter<ocpp16::SecurityEventNotificationReq,
                                      ocpp16::SecurityEventNotificationReqConverter>;
extern template class RecordConverter<ocpp16::SecurityEventNotificationConf,
                                      ocpp16::SecurityEventNotificationConfConverter>;
extern template class RecordConverter<ocpp16::SignCertificateReq, ocpp16::SignCertificateReqConverter>;
extern template class RecordConverter<ocpp16::SignCertificateConf, ocpp16::SignCertificateConfConverter>;

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_SECURITYMESSAGES_H
