// Converters of the ISO 15118 messages carried inside DataTransfer
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/ocpp16/action_names.h"
#include "messages/ocpp16/iso15118_messages.h"
#include "ocpp16_converter_checks.h"
#include "tools/json/json_validator.h"

using namespace ocpp::messages::ocpp16;
using namespace ocpp::types::ocpp16;
using namespace convtest;

namespace {

OcspRequestDataType ocsp(const std::string& serial) {
    OcspRequestDataType o;
    o.hashAlgorithm = HashAlgorithmEnumType::SHA512;
    o.issuerNameHash.assign("n" + serial);
    o.issuerKeyHash.assign("k" + serial);
    o.serialNumber.assign(serial);
    o.responderURL.assign("http://ocsp.example.org/" + serial);
    return o;
}

std::string ocspJson(const std::string& serial) {
    return R"({"hashAlgorithm":"SHA512","issuerKeyHash":"k)" + serial + R"(","issuerNameHash":"n)" + serial +
           R"(","serialNumber":")" + serial + R"(","responderURL":"http://ocsp.example.org/)" + serial +
           R"("})";
}

const char* const HASH_JSON =
    R"({"hashAlgorithm":"SHA256","issuerKeyHash":"k","issuerNameHash":"n","serialNumber":"s"})";

std::vector<Sample> samples() {
    std::vector<Sample> s;

    Get15118EVCertificateReq ev;
    ev.iso15118SchemaVersion.assign("urn:iso:15118:2:2013:MsgDef");
    ev.action = CertificateActionEnumType::Update;
    ev.exiRequest.assign("gAEAAA==");
    s.push_back(sample<Get15118EVCertificateReqConverter>(
        GET_15118_EV_CERTIFICATE_ACTION, true, ev,
        R"({"iso15118SchemaVersion":"urn:iso:15118:2:2013:MsgDef","action":"Update","exiRequest":"gAEAAA=="})"));
    Get15118EVCertificateConf ev_conf;
    ev_conf.status = Iso15118EVCertificateStatusEnumType::Failed;
    ev_conf.exiResponse.assign("gAE=");
    s.push_back(sample<Get15118EVCertificateConfConverter>(GET_15118_EV_CERTIFICATE_ACTION, false, ev_conf,
                                                           R"({"status":"Failed","exiResponse":"gAE="})"));

    GetCertificateStatusReq status;
    status.ocspRequestData = ocsp("0A");
    s.push_back(sample<GetCertificateStatusReqConverter>(GET_CERTIFICATE_STATUS_ACTION, true, status,
                                                         R"({"ocspRequestData":)" + ocspJson("0A") + "}"));
    GetCertificateStatusConf status_conf;
    status_conf.ocspResult.setValue().assign("MIIB");
    s.push_back(sample<GetCertificateStatusConfConverter>(GET_CERTIFICATE_STATUS_ACTION, false, status_conf,
                                                          R"({"status":"Accepted","ocspResult":"MIIB"})"));
    GetCertificateStatusConf status_failed;
    status_failed.status = GetCertificateStatusEnumType::Failed;
    s.push_back(sample<GetCertificateStatusConfConverter>(GET_CERTIFICATE_STATUS_ACTION, false, status_failed,
                                                          R"({"status":"Failed"})"));

    Iso15118AuthorizeReq authorize;
    authorize.certificate.setValue().assign("PEM");
    authorize.idToken.assign("EMAID-1");
    authorize.iso15118CertificateHashData = {ocsp("1"), ocsp("2"), ocsp("3")};
    s.push_back(sample<Iso15118AuthorizeReqConverter>(ISO15118_AUTHORIZE_ACTION, true, authorize,
                                                      R"({"certificate":"PEM","idToken":"EMAID-1",)"
                                                      R"("iso15118CertificateHashData":[)" +
                                                          ocspJson("1") + "," + ocspJson("2") + "," +
                                                          ocspJson("3") + "]}"));
    Iso15118AuthorizeReq authorize_bare;
    authorize_bare.idToken.assign("EMAID-1");
    s.push_back(sample<Iso15118AuthorizeReqConverter>(ISO15118_AUTHORIZE_ACTION, true, authorize_bare,
                                                      R"({"idToken":"EMAID-1"})"));
    // idTokenInfo is written first
    Iso15118AuthorizeConf authorize_conf;
    authorize_conf.certificateStatus = static_cast<AuthorizeCertificateStatusEnumType>(5);
    authorize_conf.idTokenInfo.status = AuthorizationStatus::Blocked;
    authorize_conf.idTokenInfo.cacheExpiryDateTime = date("2024-03-01T12:00:00Z");
    s.push_back(sample<Iso15118AuthorizeConfConverter>(
        ISO15118_AUTHORIZE_ACTION, false, authorize_conf,
        R"({"idTokenInfo":{"status":"Blocked","cacheExpiryDateTime":"2024-03-01T12:00:00Z"},)"
        R"("certificateStatus":"CertChainError"})"));
    s.push_back(sample<Iso15118AuthorizeConfConverter>(ISO15118_AUTHORIZE_ACTION, false,
                                                       Iso15118AuthorizeConf{},
                                                       R"({"idTokenInfo":{"status":"Accepted"}})"));

    Iso15118GetInstalledCertificateIdsReq ids;
    ids.certificateType = {GetCertificateIdUseEnumType::V2GCertificateChain,
                           GetCertificateIdUseEnumType::OEMRootCertificate};
    s.push_back(sample<Iso15118GetInstalledCertificateIdsReqConverter>(
        ISO15118_GET_INSTALLED_CERTIFICATE_IDS_ACTION, true, ids,
        R"({"certificateType":["V2GCertificateChain","OEMRootCertificate"]})"));
    s.push_back(sample<Iso15118GetInstalledCertificateIdsReqConverter>(
        ISO15118_GET_INSTALLED_CERTIFICATE_IDS_ACTION, true, Iso15118GetInstalledCertificateIdsReq{}, "{}"));
    Iso15118GetInstalledCertificateIdsConf ids_conf;
    CertificateHashDataChainType chain;
    chain.certificateType = GetCertificateIdUseEnumType::MORootCertificate;
    chain.certificateHashData.hashAlgorithm = HashAlgorithmEnumType::SHA256;
    chain.certificateHashData.issuerNameHash.assign("n");
    chain.certificateHashData.issuerKeyHash.assign("k");
    chain.certificateHashData.serialNumber.assign("s");
    chain.childCertificateHashData = {chain.certificateHashData};
    ids_conf.certificateHashDataChain = {chain};
    s.push_back(sample<Iso15118GetInstalledCertificateIdsConfConverter>(
        ISO15118_GET_INSTALLED_CERTIFICATE_IDS_ACTION, false, ids_conf,
        std::string(
            R"({"status":"Accepted","certificateHashDataChain":[{"certificateType":"MORootCertificate",)") +
            R"("certificateHashData":)" + HASH_JSON + R"(,"childCertificateHashData":[)" + HASH_JSON +
            "]}]}"));
    Iso15118GetInstalledCertificateIdsConf ids_none;
    ids_none.status = GetInstalledCertificateStatusEnumType::NotFound;
    s.push_back(sample<Iso15118GetInstalledCertificateIdsConfConverter>(
        ISO15118_GET_INSTALLED_CERTIFICATE_IDS_ACTION, false, ids_none, R"({"status":"NotFound"})"));

    Iso15118InstallCertificateReq install;
    install.certificateType = InstallCertificateUseEnumType::OEMRootCertificate;
    install.certificate.assign("PEM");
    s.push_back(sample<Iso15118InstallCertificateReqConverter>(
        ISO15118_INSTALL_CERTIFICATE_ACTION, true, install,
        R"({"certificateType":"OEMRootCertificate","certificate":"PEM"})"));
    Iso15118InstallCertificateConf install_conf;
    install_conf.status = InstallCertificateStatusEnumType::Failed;
    s.push_back(sample<Iso15118InstallCertificateConfConverter>(ISO15118_INSTALL_CERTIFICATE_ACTION, false,
                                                                install_conf, R"({"status":"Failed"})"));

    s.push_back(sample<Iso15118TriggerMessageReqConverter>(ISO15118_TRIGGER_MESSAGE_ACTION, true,
                                                           Iso15118TriggerMessageReq{}, "{}"));
    Iso15118TriggerMessageConf trigger_conf;
    trigger_conf.status = TriggerMessageStatusEnumType::Rejected;
    s.push_back(sample<Iso15118TriggerMessageConfConverter>(ISO15118_TRIGGER_MESSAGE_ACTION, false,
                                                            trigger_conf, R"({"status":"Rejected"})"));
    return s;
}

}  // namespace

TEST(Ocpp16Iso15118Messages, WrittenFormsReadBack) { checkRoundTrips(samples()); }

// Two of these messages carry exactly the members of their OCPP 2.0.1 form: those schemas stand
// in for the missing 1.6 ones
TEST(Ocpp16Iso15118Messages, WrittenFormsPassTheirOcpp20Schemas) {
    int checked = 0;
    for (const auto& s : samples()) {
        if ((s.action != GET_15118_EV_CERTIFICATE_ACTION) && (s.action != GET_CERTIFICATE_STATUS_ACTION)) {
            continue;
        }
        const std::string written = s.write();
        SCOPED_TRACE(s.action + " " + written);
        ocpp::json::JsonValidator validator;
        ASSERT_TRUE(validator.init(std::string(KESL_SOURCE_DIR "/schemas/ocpp20/") + s.action +
                                   (s.request ? "Request.json" : "Response.json")));
        rapidjson::Document doc;
        doc.Parse(written.c_str());
        EXPECT_TRUE(validator.isValid(doc)) << validator.lastError();
        checked++;
    }
    EXPECT_EQ(checked, 5);
}

TEST(Ocpp16Iso15118Messages, Reading) {
    const std::string exi = acrossBound(5600, 5610);
    const std::string certificate = acrossBound(5500, 5510);
    const std::string token = acrossBound(20, 30);
    const std::string url = acrossBound(512, 522);
    checkReads({
        // Texts cut on a whole character at their bounds
        {on<Get15118EVCertificateReqConverter>([&](const Get15118EVCertificateReq& r) {
             EXPECT_EQ(r.iso15118SchemaVersion.str(), std::string(50, 'v'));
             EXPECT_EQ(r.action, CertificateActionEnumType::Install);
             EXPECT_EQ(r.exiRequest.str(), exi.substr(0, 5599));
         }),
         R"({"iso15118SchemaVersion":")" + std::string(60, 'v') + R"(","action":"Install","exiRequest":")" +
             exi + R"("})",
         Outcome::Ok, ""},
        {on<Get15118EVCertificateReqConverter>(
             [](const Get15118EVCertificateReq& r) { EXPECT_EQ(r.exiRequest.size(), 5600u); }),
         R"({"iso15118SchemaVersion":"1","action":"Update","exiRequest":")" + std::string(6000, 'x') +
             R"("})",
         Outcome::Ok, ""},
        {on<Get15118EVCertificateReqConverter>(), R"({"iso15118SchemaVersion":"1","exiRequest":"x"})",
         Outcome::Throws, "false"},
        {on<Get15118EVCertificateConfConverter>([&](const Get15118EVCertificateConf& r) {
             EXPECT_EQ(r.status, Iso15118EVCertificateStatusEnumType::Accepted);
             EXPECT_EQ(r.exiResponse.str(), exi.substr(0, 5599));
         }),
         R"({"status":"Accepted","exiResponse":")" + exi + R"("})", Outcome::Ok, ""},
        {on<Get15118EVCertificateConfConverter>(), R"({"status":"Accepted","exiResponse":null})",
         Outcome::Throws, "IsString()"},

        // GetCertificateStatus: the nested record's own rules
        {on<GetCertificateStatusReqConverter>([&](const GetCertificateStatusReq& r) {
             EXPECT_EQ(r.ocspRequestData.hashAlgorithm, HashAlgorithmEnumType::SHA384);
             EXPECT_EQ(r.ocspRequestData.responderURL.str(), url.substr(0, 511));
             EXPECT_EQ(r.ocspRequestData.serialNumber.str(), "s");
         }),
         R"({"ocspRequestData":{"hashAlgorithm":"SHA384","issuerNameHash":"n","issuerKeyHash":"k",)"
         R"("serialNumber":"s","responderURL":")" +
             url + R"("}})",
         Outcome::Ok, ""},
        {on<GetCertificateStatusReqConverter>(),
         R"({"ocspRequestData":{"hashAlgorithm":"SHA384","issuerNameHash":"n","issuerKeyHash":"k","serialNumber":"s"}})",
         Outcome::Throws, "false"},
        {on<GetCertificateStatusConfConverter>(
             [](const GetCertificateStatusConf& r) { EXPECT_FALSE(r.ocspResult.isSet()); }),
         R"({"status":"Failed"})", Outcome::Ok, ""},
        {on<GetCertificateStatusConfConverter>([&](const GetCertificateStatusConf& r) {
             EXPECT_EQ(r.ocspResult.value().str(), certificate.substr(0, 5499));
         }),
         R"({"status":"Accepted","ocspResult":")" + certificate + R"("})", Outcome::Ok, ""},

        // Iso15118Authorize request: list absent, empty, three
        {on<Iso15118AuthorizeReqConverter>([&](const Iso15118AuthorizeReq& r) {
             EXPECT_FALSE(r.certificate.isSet());
             EXPECT_EQ(r.idToken.str(), token.substr(0, 19));
             EXPECT_TRUE(r.iso15118CertificateHashData.empty());
         }),
         R"({"idToken":")" + token + R"("})", Outcome::Ok, ""},
        {on<Iso15118AuthorizeReqConverter>(
             [](const Iso15118AuthorizeReq& r) { EXPECT_TRUE(r.iso15118CertificateHashData.empty()); }),
         R"({"idToken":"T","iso15118CertificateHashData":[]})", Outcome::Ok, ""},
        {on<Iso15118AuthorizeReqConverter>([&](const Iso15118AuthorizeReq& r) {
             EXPECT_EQ(r.certificate.value().str(), certificate.substr(0, 5499));
             ASSERT_EQ(r.iso15118CertificateHashData.size(), 3u);
             EXPECT_EQ(r.iso15118CertificateHashData[0].serialNumber.str(), "1");
             EXPECT_EQ(r.iso15118CertificateHashData[2].responderURL.str(), "http://ocsp.example.org/3");
         }),
         R"({"certificate":")" + certificate + R"(","idToken":"T","iso15118CertificateHashData":[)" +
             ocspJson("1") + "," + ocspJson("2") + "," + ocspJson("3") + "]}",
         Outcome::Ok, ""},
        {on<Iso15118AuthorizeReqConverter>(), R"({"idToken":"T","iso15118CertificateHashData":{}})",
         Outcome::Throws, "IsArray()"},
        {on<Iso15118AuthorizeReqConverter>(),
         R"({"idToken":"T","iso15118CertificateHashData":[{"hashAlgorithm":"SHA256"}]})", Outcome::Throws,
         "false"},
        {on<Iso15118AuthorizeReqConverter>(), R"({"certificate":"PEM"})", Outcome::Throws, "false"},

        // Iso15118Authorize confirmation: certificateStatus read after a refused idTokenInfo
        {on<Iso15118AuthorizeConfConverter>([](const Iso15118AuthorizeConf& r) {
             EXPECT_EQ(r.idTokenInfo.status, AuthorizationStatus::Expired);
             EXPECT_FALSE(r.certificateStatus.isSet());
         }),
         R"({"idTokenInfo":{"status":"Expired"}})", Outcome::Ok, ""},
        {on<Iso15118AuthorizeConfConverter>([](const Iso15118AuthorizeConf& r) {
             EXPECT_EQ(r.idTokenInfo.status, AuthorizationStatus::Invalid);
             ASSERT_TRUE(r.certificateStatus.isSet());
             EXPECT_EQ(r.certificateStatus.value(), AuthorizeCertificateStatusEnumType::ContractCancelled);
         }),
         R"({"idTokenInfo":{"status":"Invalid","cacheExpiryDateTime":"soon"},"certificateStatus":"ContractCancelled"})",
         Outcome::Refused, "cacheExpiryDateTime parameter is not a valid date-time object"},
        {on<Iso15118AuthorizeConfConverter>(), R"({"certificateStatus":"Accepted"})", Outcome::Throws,
         "false"},

        // Iso15118GetInstalledCertificateIds request: texts in array order
        {on<Iso15118GetInstalledCertificateIdsReqConverter>(
             [](const Iso15118GetInstalledCertificateIdsReq& r) { EXPECT_TRUE(r.certificateType.empty()); }),
         "{}", Outcome::Ok, ""},
        {on<Iso15118GetInstalledCertificateIdsReqConverter>(
             [](const Iso15118GetInstalledCertificateIdsReq& r) { EXPECT_TRUE(r.certificateType.empty()); }),
         R"({"certificateType":[]})", Outcome::Ok, ""},
        {on<Iso15118GetInstalledCertificateIdsReqConverter>(
             [](const Iso15118GetInstalledCertificateIdsReq& r) {
                 EXPECT_EQ(r.certificateType, (std::vector<GetCertificateIdUseEnumType>{
                                                  GetCertificateIdUseEnumType::V2GRootCertificate,
                                                  GetCertificateIdUseEnumType::MORootCertificate}));
             }),
         R"({"certificateType":["V2GRootCertificate","MORootCertificate"]})", Outcome::Ok, ""},
        {on<Iso15118GetInstalledCertificateIdsReqConverter>(), R"({"certificateType":"V2GRootCertificate"})",
         Outcome::Throws, "IsArray()"},
        {on<Iso15118GetInstalledCertificateIdsReqConverter>(), R"({"certificateType":[1]})", Outcome::Throws,
         "IsString()"},

        // Iso15118GetInstalledCertificateIds confirmation
        {on<Iso15118GetInstalledCertificateIdsConfConverter>(
             [](const Iso15118GetInstalledCertificateIdsConf& r) {
                 EXPECT_EQ(r.status, GetInstalledCertificateStatusEnumType::NotFound);
                 EXPECT_TRUE(r.certificateHashDataChain.empty());
             }),
         R"({"status":"NotFound"})", Outcome::Ok, ""},
        {on<Iso15118GetInstalledCertificateIdsConfConverter>(
             [](const Iso15118GetInstalledCertificateIdsConf& r) {
                 ASSERT_EQ(r.certificateHashDataChain.size(), 1u);
                 EXPECT_EQ(r.certificateHashDataChain[0].certificateType,
                           GetCertificateIdUseEnumType::V2GRootCertificate);
                 EXPECT_TRUE(r.certificateHashDataChain[0].childCertificateHashData.empty());
             }),
         std::string(
             R"({"status":"Accepted","certificateHashDataChain":[{"certificateType":"V2GRootCertificate",)") +
             R"("certificateHashData":)" + HASH_JSON + R"(,"childCertificateHashData":[]}]})",
         Outcome::Ok, ""},
        {on<Iso15118GetInstalledCertificateIdsConfConverter>(),
         R"({"status":"Accepted","certificateHashDataChain":1})", Outcome::Throws, "IsArray()"},

        {on<Iso15118InstallCertificateReqConverter>([&](const Iso15118InstallCertificateReq& r) {
             EXPECT_EQ(r.certificateType, InstallCertificateUseEnumType::OEMRootCertificate);
             EXPECT_EQ(r.certificate.str(), certificate.substr(0, 5499));
         }),
         R"({"certificateType":"OEMRootCertificate","certificate":")" + certificate + R"("})", Outcome::Ok,
         ""},
        {on<Iso15118InstallCertificateReqConverter>(), R"({"certificateType":"V2GRootCertificate"})",
         Outcome::Throws, "false"},

        // Nothing to read in a trigger request
        {on<Iso15118TriggerMessageReqConverter>(), R"({"requestedMessage":"BootNotification"})", Outcome::Ok,
         ""},
        {on<Iso15118TriggerMessageConfConverter>(), "{}", Outcome::Throws, "false"},
    });
}
