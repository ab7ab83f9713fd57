#ifndef OCPP_MESSAGES_OCPP16_ISO15118MESSAGES_H
#define OCPP_MESSAGES_OCPP16_ISO15118MESSAGES_H

#include <vector>

#include "ci_string_type.h"
#include "messages/ocpp16/authorization_converters.h"
#include "messages/ocpp16/certificate_hash_converters.h"
#include "messages/record_converter.h"
#include "ocpp16/authorization_types.h"
#include "ocpp16/certificate_hash_data.h"
#include "ocpp16/security_enums.h"
#include "optional.h"

// ISO 15118 Plug and Charge messages, carried as JSON text inside DataTransfer. No schema stands
// before these converters. Lists are absent when empty. Each member is named as its JSON key.

namespace ocpp {
namespace messages {
namespace ocpp16 {

struct Get15118EVCertificateReq {
    ocpp::types::CiStringType<50> iso15118SchemaVersion;
    ocpp::types::ocpp16::CertificateActionEnumType action{};
    ocpp::types::CiStringType<5600> exiRequest;
};
struct Get15118EVCertificateConf {
    ocpp::types::ocpp16::Iso15118EVCertificateStatusEnumType status{};
    ocpp::types::CiStringType<5600> exiResponse;
};

struct GetCertificateStatusReq {
    ocpp::types::ocpp16::OcspRequestDataType ocspRequestData;
};
struct GetCertificateStatusConf {
    ocpp::types::ocpp16::GetCertificateStatusEnumType status{};
    ocpp::types::Optional<ocpp::types::CiStringType<5500>> ocspResult;
};

struct Iso15118AuthorizeReq {
    ocpp::types::Optional<ocpp::types::CiStringType<5500>> certificate;
    ocpp::types::CiStringType<20> idToken;
    std::vector<ocpp::types::ocpp16::OcspRequestDataType> iso15118CertificateHashData;
};
struct Iso15118AuthorizeConf {
    ocpp::types::Optional<ocpp::types::ocpp16::AuthorizeCertificateStatusEnumType> certificateStatus;
    ocpp::types::ocpp16::IdTokenInfoType idTokenInfo;
};

struct Iso15118GetInstalledCertificateIdsReq {
    std::vector<ocpp::types::ocpp16::GetCertificateIdUseEnumType> certificateType;
};
struct Iso15118GetInstalledCertificateIdsConf {
    ocpp::types::ocpp16::GetInstalledCertificateStatusEnumType status{};
    std::vector<ocpp::types::ocpp16::CertificateHashDataChainType> certificateHashDataChain;
};

struct Iso15118InstallCertificateReq {
    ocpp::types::ocpp16::InstallCertificateUseEnumType certificateType{};
    ocpp::types::CiStringType<5500> certificate;
};
struct Iso15118InstallCertificateConf {
    ocpp::types::ocpp16::InstallCertificateStatusEnumType status{};
};

struct Iso15118TriggerMessageReq {};
struct Iso15118TriggerMessageConf {
    ocpp::types::ocpp16::TriggerMessageStatusEnumType status{};
};

class Get15118EVCertificateReqConverter
    : public RecordConverter<Get15118EVCertificateReq, Get15118EVCertificateReqConverter> {
public:
    static auto rows() {
        using R = Get15118EVCertificateReq;
        return rows::record(
            rows::field("iso15118SchemaVersion", &R::iso15118SchemaVersion),
            rows::enumeration("action", &R::action, ocpp::types::ocpp16::CertificateActionEnumTypeHelper),
            rows::field("exiRequest", &R::exiRequest));
    }
};
class Get15118EVCertificateConfConverter
    : public RecordConverter<Get15118EVCertificateConf, Get15118EVCertificateConfConverter> {
public:
    static auto rows() {
        using R = Get15118EVCertificateConf;
        return rows::record(rows::enumeration("status", &R::status,
                                              ocpp::types::ocpp16::Iso15118EVCertificateStatusEnumTypeHelper),
                            rows::field("exiResponse", &R::exiResponse));
    }
};

class GetCertificateStatusReqConverter
    : public RecordConverter<GetCertificateStatusReq, GetCertificateStatusReqConverter> {
public:
    static auto rows() {
        return rows::record(rows::object("ocspRequestData", &GetCertificateStatusReq::ocspRequestData,
                                         OcspRequestDataTypeConverter::rows()));
    }
};
class GetCertificateStatusConfConverter
    : public RecordConverter<GetCertificateStatusConf, GetCertificateStatusConfConverter> {
public:
    static auto rows() {
        using R = GetCertificateStatusConf;
        return rows::record(
            rows::enumeration("status", &R::status, ocpp::types::ocpp16::GetCertificateStatusEnumTypeHelper),
            rows::field("ocspResult", &R::ocspResult));
    }
};

class Iso15118AuthorizeReqConverter
    : public RecordConverter<Iso15118AuthorizeReq, Iso15118AuthorizeReqConverter> {
public:
    static auto rows() {
        using R = Iso15118AuthorizeReq;
        return rows::record(rows::field("certificate", &R::certificate), rows::field("idToken", &R::idToken),
                            rows::optionalList("iso15118CertificateHashData", &R::iso15118CertificateHashData,
                                               OcspRequestDataTypeConverter::rows()));
    }
};
/** idTokenInfo is read and written first; certificateStatus is read after a refused idTokenInfo too */
class Iso15118AuthorizeConfConverter
    : public RecordConverter<Iso15118AuthorizeConf, Iso15118AuthorizeConfConverter> {
public:
    static auto rows() {
        using R = Iso15118AuthorizeConf;
        return rows::record(rows::object("idTokenInfo", &R::idTokenInfo, IdTokenInfoTypeConverter::rows()),
                            rows::enumeration("certificateStatus", &R::certificateStatus,
                                              ocpp::types::ocpp16::AuthorizeCertificateStatusEnumTypeHelper));
    }
};

class Iso15118GetInstalledCertificateIdsReqConverter
    : public RecordConverter<Iso15118GetInstalledCertificateIdsReq,
                             Iso15118GetInstalledCertificateIdsReqConverter> {
public:
    static auto rows() {
        return rows::record(rows::optionalEnumerations(
            "certificateType", &Iso15118GetInstalledCertificateIdsReq::certificateType,
            ocpp::types::ocpp16::GetCertificateIdUseEnumTypeHelper));
    }
};
class Iso15118GetInstalledCertificateIdsConfConverter
    : public RecordConverter<Iso15118GetInstalledCertificateIdsConf,
                             Iso15118GetInstalledCertificateIdsConfConverter> {
public:
    static auto rows() {
        using R = Iso15118GetInstalledCertificateIdsConf;
        return rows::record(
            rows::enumeration("status", &R::status,
                              ocpp::types::ocpp16::GetInstalledCertificateStatusEnumTypeHelper),
            rows::optionalList("certificateHashDataChain", &R::certificateHashDataChain,
                               CertificateHashDataChainTypeConverter::rows()));
    }
};

class Iso15118InstallCertificateReqConverter
    : public RecordConverter<Iso15118InstallCertificateReq, Iso15118InstallCertificateReqConverter> {
public:
    static auto rows() {
        using R = Iso15118InstallCertificateReq;
        return rows::record(rows::enumeration("certificateType", &R::certificateType,
                                              ocpp::types::ocpp16::InstallCertificateUseEnumTypeHelper),
                            rows::field("certificate", &R::certificate));
    }
};
class Iso15118InstallCertificateConfConverter
    : public RecordConverter<Iso15118InstallCertificateConf, Iso15118InstallCertificateConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &Iso15118InstallCertificateConf::status,
                                              ocpp::types::ocpp16::InstallCertificateStatusEnumTypeHelper));
    }
};

class Iso15118TriggerMessageReqConverter
    : public RecordConverter<Iso15118TriggerMessageReq, Iso15118TriggerMessageReqConverter> {
public:
    static auto rows() { return rows::record(); }
};
class Iso15118TriggerMessageConfConverter
    : public RecordConverter<Iso15118TriggerMessageConf, Iso15118TriggerMessageConfConverter> {
public:
    static auto rows() {
        return rows::record(rows::enumeration("status", &Iso15118TriggerMessageConf::status,
                                              ocpp::types::ocpp16::TriggerMessageStatusEnumTypeHelper));
    }
};

}  // namespace ocpp16

// Built once, in iso15118_messages.cpp
extern template class RecordConverter<ocpp16::Get15118EVCertificateReq,
                                      ocpp16::Get15118EVCertificateReqConverter>;
extern template class RecordConverter<ocpp16::Get15118EVCertificateConf,
                                      ocpp16::Get15118EVCertificateConfConverter>;
extern template class RecordConverter<ocpp16::GetCertificateStatusReq,
                                      ocpp16::GetCertificateStatusReqConverter>;
extern template class RecordConverter<ocpp16::GetCertificateStatusConf,
                                      ocpp16::GetCertificateStatusConfConverter>;
extern template class RecordConverter<ocpp16::Iso15118AuthorizeReq, ocpp16::Iso15118AuthorizeReqConverter>;
extern template class RecordConverter<ocpp16::Iso15118AuthorizeConf, ocpp16::Iso15118AuthorizeConfConverter>;
extern template class RecordConverter<ocpp16::Iso15118GetInstalledCertificateIdsReq,
                                      ocpp16::Iso15118GetInstalledCertificateIdsReqConverter>;
extern template class RecordConverter<ocpp16::Iso15118GetInstalledCertificateIdsConf,
                                      ocpp16::Iso15118GetInstalledCertificateIdsConfConverter>;
extern template class RecordConverter<ocpp16::Iso15118InstallCertificateReq,
                                      ocpp16::Iso15118InstallCertificateReqConverter>;
extern template class RecordConverter<ocpp16::Iso15118InstallCertificateConf,
                                      ocpp16::Iso15118InstallCertificateConfConverter>;
extern template class RecordConverter<ocpp16::Iso15118TriggerMessageReq,
                                      ocpp16::Iso15118TriggerMessageReqConverter>;
extern template class RecordConverter<ocpp16::Iso15118TriggerMessageConf,
                                      ocpp16::Iso15118TriggerMessageConfConverter>;

}  // namespace messages
}  // namespace ocpp

#endif  // OCPP_MESSAGES_OCPP16_ISO15118MESSAGES_H
