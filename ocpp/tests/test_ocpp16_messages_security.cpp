// Converters of the certificate, security event and extended trigger actions
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/ocpp16/action_names.h"
#include "messages/ocpp16/security_messages.h"
#include "ocpp16_converter_checks.h"

using namespace ocpp::messages::ocpp16;
using namespace ocpp::types::ocpp16;
using namespace convtest;

namespace {

// Checks the converters of the OCPP 1.6 security messages in both directions. samples() pairs
// filled records with the JSON text expected for them, and three tests hand that list to the
// shared checks: the round trip, the stack's schemas and the OcppRpc validator. The Reading test
// goes the other way, with a table of JSON inputs, their expected outcome and message and, for
// some rows, a lambda that inspects the record. hashData() and hashJson() build the same
// certificate hash from one serial, as record and as text, so the two must change together.
CertificateHashDataType hashData(const std::string& serial) {
    CertificateHashDataType h;
    h.hashAlgorithm = HashAlgorithmEnumType::SHA384;
    h.issuerNameHash.assign("name-" + serial);
    h.issuerKeyHash.assign("key-" + serial);
    h.serialNumber.assign(serial);
    return h;
}

// Gives the JSON text of hashData(serial): for "01" the key hash is "key-01" and the name hash
// "name-01". The key hash stands before the name hash, although the record is filled the other way
// round, because member order is part of the expected written form. The serial goes in unescaped,
// so it must hold no quote or backslash.
std::string hashJson(const std::string& serial) {
    return R"({"hashAlgorithm":"SHA384","issuerKeyHash":"key-)" + serial + R"(","issuerNameHash":"name-)" +
           serial + R"(","serialNumber":")" + serial + R"("})";
}

// Builds a fresh list on each call, so the three tests share no records. An entry names the
// converter, the action, true for a request or false for a confirmation, the record and its
// expected JSON. A new entry takes part in all three checks, so its payload has to satisfy the
// schemas as well as survive the round trip.
std::vector<Sample> samples() {
    std::vector<Sample> s;

    CertificateSignedReq signed_req;
    // The C++ literal holds real line feeds, while the raw string below holds the two characters
    // backslash and n. The pair shows that the writer escapes line feeds and that the last one,
    // after the END line, is not trimmed.
    signed_req.certificateChain.assign("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    s.push_back(sample<CertificateSignedReqConverter>(
        CERTIFICATE_SIGNED_ACTION, true, signed_req,
        R"({"certificateChain":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"})"));
    CertificateSignedConf signed_conf;
    signed_conf.status = CertificateSignedStatusEnumType::Rejected;
    s.push_back(sample<CertificateSignedConfConverter>(CERTIFICATE_SIGNED_ACTION, false, signed_conf,
                                                       R"({"status":"Rejected"})"));

    DeleteCertificateReq del;
    // Both sides derive from the serial 01AB, which puts name-01AB and key-01AB into the nested
    // object, so a swap of the two hashes would show.
    del.certificateHashData = hashData("01AB");
    s.push_back(sample<DeleteCertificateReqConverter>(DELETE_CERTIFICATE_ACTION, true, del,
                                                      R"({"certificateHashData":)" + hashJson("01AB") + "}"));
    DeleteCertificateConf del_conf;
    del_conf.status = DeleteCertificateStatusEnumType::NotFound;
    s.push_back(sample<DeleteCertificateConfConverter>(DELETE_CERTIFICATE_ACTION, false, del_conf,
                                                       R"({"status":"NotFound"})"));

    // connectorId is written before requestedMessage
    ExtendedTriggerMessageReq trigger;
    trigger.requestedMessage = MessageTriggerEnumType::SignChargePointCertificate;
    // 4294967295 is 2^32 - 1, the largest unsigned 32-bit value. Writing it through a signed
    // 32-bit integer would give -1 instead.
    trigger.connectorId = 4294967295u;
    s.push_back(sample<ExtendedTriggerMessageReqConverter>(
        EXTENDED_TRIGGER_MESSAGE_ACTION, true, trigger,
        R"({"connectorId":4294967295,"requestedMessage":"SignChargePointCertificate"})"));
    // A default record has no connectorId, so the member is left out rather than written as 0.
    // requestedMessage is still written, with its default BootNotification.
    s.push_back(sample<ExtendedTriggerMessageReqConverter>(EXTENDED_TRIGGER_MESSAGE_ACTION, true,
                                                           ExtendedTriggerMessageReq{},
                                                           R"({"requestedMessage":"BootNotification"})"));
    ExtendedTriggerMessageConf trigger_conf;
    trigger_conf.status = TriggerMessageStatusEnumType::NotImplemented;
    s.push_back(sample<ExtendedTriggerMessageConfConverter>(EXTENDED_TRIGGER_MESSAGE_ACTION, false,
                                                            trigger_conf, R"({"status":"NotImplemented"})"));

    GetInstalledCertificateIdsReq ids;
    ids.certificateType = CertificateUseEnumType::ManufacturerRootCertificate;
    s.push_back(sample<GetInstalledCertificateIdsReqConverter>(
        GET_INSTALLED_CERTIFICATE_IDS_ACTION, true, ids,
        R"({"certificateType":"ManufacturerRootCertificate"})"));
    GetInstalledCertificateIdsConf ids_conf;
    // The status is not assigned, so the Accepted in the expected text is the record's default.
    // Two distinct serials make the order of the array visible.
    ids_conf.certificateHashData = {hashData("01"), hashData("02")};
    s.push_back(sample<GetInstalledCertificateIdsConfConverter>(
        GET_INSTALLED_CERTIFICATE_IDS_ACTION, false, ids_conf,
        R"({"status":"Accepted","certificateHashData":[)" + hashJson("01") + "," + hashJson("02") + "]}"));
    // An empty list is written as a missing certificateHashData, not as an empty array.
    GetInstalledCertificateIdsConf ids_none;
    ids_none.status = GetInstalledCertificateStatusEnumType::NotFound;
    s.push_back(sample<GetInstalledCertificateIdsConfConverter>(GET_INSTALLED_CERTIFICATE_IDS_ACTION, false,
                                                                ids_none, R"({"status":"NotFound"})"));

    InstallCertificateReq install;
    install.certificateType = CertificateUseEnumType::CentralSystemRootCertificate;
    install.certificate.assign("PEM");
    s.push_back(sample<InstallCertificateReqConverter>(
        INSTALL_CERTIFICATE_ACTION, true, install,
        R"({"certificateType":"CentralSystemRootCertificate","certificate":"PEM"})"));
    InstallCertificateConf install_conf;
    install_conf.status = CertificateStatusEnumType::Failed;
    s.push_back(sample<InstallCertificateConfConverter>(INSTALL_CERTIFICATE_ACTION, false, install_conf,
                                                        R"({"status":"Failed"})"));

    // Stored by the request queue: the written form is kept exactly
    SecurityEventNotificationReq event;
    event.type.assign("StartupOfTheDevice");
    event.timestamp = date("2024-03-01T12:00:00Z");
    // setValue() marks the optional text as set and gives access to it for assign(). The quotes
    // must come out escaped with a backslash in the JSON, while é passes through as it is.
    event.techInfo.setValue().assign("cold boot \"1\" é");
    s.push_back(sample<SecurityEventNotificationReqConverter>(
        SECURITY_EVENT_NOTIFICATION_ACTION, true, event,
        R"({"type":"StartupOfTheDevice","timestamp":"2024-03-01T12:00:00Z","techInfo":"cold boot \"1\" é"})"));
    SecurityEventNotificationReq event_bare;
    event_bare.type.assign("ResetOrReboot");
    event_bare.timestamp = date("2024-03-01T12:00:00Z");
    s.push_back(sample<SecurityEventNotificationReqConverter>(
        SECURITY_EVENT_NOTIFICATION_ACTION, true, event_bare,
        R"({"type":"ResetOrReboot","timestamp":"2024-03-01T12:00:00Z"})"));
    // Copied after the type and timestamp of event_bare are filled, so the two records differ in
    // techInfo alone.
    SecurityEventNotificationReq event_empty_info = event_bare;
    // Calling setValue() without assigning marks techInfo as set and leaves its text empty. The
    // member is then written, whereas event_bare, where it is unset, leaves it out.
    event_empty_info.techInfo.setValue();
    s.push_back(sample<SecurityEventNotificationReqConverter>(
        SECURITY_EVENT_NOTIFICATION_ACTION, true, event_empty_info,
        R"({"type":"ResetOrReboot","timestamp":"2024-03-01T12:00:00Z","techInfo":""})"));
    // The confirmation has no members to write, yet its payload must still be a JSON object.
    s.push_back(sample<SecurityEventNotificationConfConverter>(SECURITY_EVENT_NOTIFICATION_ACTION, false,
                                                               SecurityEventNotificationConf{}, "{}"));

    SignCertificateReq sign;
    // A lone header line is enough, because the value is carried as text and not parsed as a
    // certificate request.
    sign.csr.assign("-----BEGIN CERTIFICATE REQUEST-----");
    s.push_back(sample<SignCertificateReqConverter>(SIGN_CERTIFICATE_ACTION, true, sign,
                                                    R"({"csr":"-----BEGIN CERTIFICATE REQUEST-----"})"));
    SignCertificateConf sign_conf;
    sign_conf.status = GenericStatusEnumType::Rejected;
    s.push_back(sample<SignCertificateConfConverter>(SIGN_CERTIFICATE_ACTION, false, sign_conf,
                                                     R"({"status":"Rejected"})"));
    return s;
}

}  // namespace

TEST(Ocpp16SecurityMessages, WrittenFormsReadBack) { checkRoundTrips(samples()); }

// The action and the request flag of an entry matter here: together they select the schema, so a
// wrong flag would hold a request against the schema of its confirmation.
TEST(Ocpp16SecurityMessages, WrittenFormsPassTheStackSchemas) { checkWithSchemas(samples()); }

TEST(Ocpp16SecurityMessages, WrittenFormsPassOcppRpcValidator) { checkWithOcppRpc(samples()); }

// Ok means that the input was read, Refused that the converter reported an error with the given
// message, and Throws that reading ended in an exception. Short texts expected with Throws, such
// as false, IsString() and IsArray(), are the conditions of failed RapidJSON assertions: a missing
// member gives false, a wrong type gives the type check. If the library reworded an assertion,
// these rows would have to follow.
TEST(Ocpp16SecurityMessages, Reading) {
    // The text is longer than the bound of 10000 and has a character of several bytes lying across
    // it. Cutting after 10000 bytes would split that character, so 9999 bytes are expected. The
    // other bounds follow the same pattern: 5500, 128, 50 and 255 leave 5499, 127, 49 and 254.
    const std::string chain = acrossBound(10000, 10010);
    // Serves both InstallCertificate and SignCertificate, whose texts share the bound of 5500.
    const std::string certificate = acrossBound(5500, 5510);
    const std::string hash = acrossBound(128, 138);
    const std::string type = acrossBound(50, 60);
    const std::string info = acrossBound(255, 265);
    // Expected for a negative number. A value too large for 32 bits, such as 4294967296, takes
    // another path and throws with its own message.
    const std::string UNSIGNED = "connectorId parameter is not an unsigned integer";
    // Covers two kinds of bad timestamp in the table: a string that is no date-time, 01/03/2024,
    // and a number, 1709294400.
    const std::string TIMESTAMP = "timestamp parameter is not a valid date-time object";
    // The lambdas marked [&] refer to the strings above, so these must stay alive until checkReads
    // returns. Rows that expect an exception pass no lambda, as there is no finished record to
    // look at.
    checkReads({
        // Opaque texts cut on a whole character at their bounds
        {on<CertificateSignedReqConverter>([&](const CertificateSignedReq& r) {
             // Over-long text is shortened and still reads as Ok. The next row has 10001 one-byte
             // characters and keeps exactly 10000, which shows that the 9999 here comes from the
             // split character and not from a lower bound.
             EXPECT_EQ(r.certificateChain.str(), chain.substr(0, 9999));
         }),
         R"({"certificateChain":")" + chain + R"("})", Outcome::Ok, ""},
        {on<CertificateSignedReqConverter>(
             [](const CertificateSignedReq& r) { EXPECT_EQ(r.certificateChain.size(), 10000u); }),
         R"({"certificateChain":")" + std::string(10001, 'c') + R"("})", Outcome::Ok, ""},
        {on<CertificateSignedReqConverter>(), "{}", Outcome::Throws, "false"},
        {on<CertificateSignedReqConverter>(), R"({"certificateChain":1})", Outcome::Throws, "IsString()"},
        {on<InstallCertificateReqConverter>([&](const InstallCertificateReq& r) {
             EXPECT_EQ(r.certificateType, CertificateUseEnumType::ManufacturerRootCertificate);
             EXPECT_EQ(r.certificate.str(), certificate.substr(0, 5499));
         }),
         R"({"certificateType":"ManufacturerRootCertificate","certificate":")" + certificate + R"("})",
         Outcome::Ok, ""},
        {on<SignCertificateReqConverter>(
             [&](const SignCertificateReq& r) { EXPECT_EQ(r.csr.str(), certificate.substr(0, 5499)); }),
         R"({"csr":")" + certificate + R"("})", Outcome::Ok, ""},

        // DeleteCertificate: the nested record's own rules
        {on<DeleteCertificateReqConverter>([&](const DeleteCertificateReq& r) {
             EXPECT_EQ(r.certificateHashData.hashAlgorithm, HashAlgorithmEnumType::SHA512);
             // The bound also applies inside the nested object. The two rows after this one drop
             // the whole object and then just serialNumber; both throw, so the nested members are
             // required too.
             EXPECT_EQ(r.certificateHashData.issuerNameHash.str(), hash.substr(0, 127));
             EXPECT_EQ(r.certificateHashData.issuerKeyHash.str(), "k");
             EXPECT_EQ(r.certificateHashData.serialNumber.str(), "s");
         }),
         R"({"certificateHashData":{"hashAlgorithm":"SHA512","issuerNameHash":")" + hash +
             R"(","issuerKeyHash":"k","serialNumber":"s"}})",
         Outcome::Ok, ""},
        {on<DeleteCertificateReqConverter>(), "{}", Outcome::Throws, "false"},
        {on<DeleteCertificateReqConverter>(),
         R"({"certificateHashData":{"hashAlgorithm":"SHA256","issuerNameHash":"n","issuerKeyHash":"k"}})",
         Outcome::Throws, "false"},

        // ExtendedTriggerMessage: unset apart from 0; requestedMessage read after a refused connector
        {on<ExtendedTriggerMessageReqConverter>([](const ExtendedTriggerMessageReq& r) {
             // An absent connectorId must stay unset, because 0 is a value of its own: the next
             // row sends 0 and expects the field to be set.
             EXPECT_FALSE(r.connectorId.isSet());
             EXPECT_EQ(r.requestedMessage, MessageTriggerEnumType::Heartbeat);
         }),
         R"({"requestedMessage":"Heartbeat"})", Outcome::Ok, ""},
        {on<ExtendedTriggerMessageReqConverter>([](const ExtendedTriggerMessageReq& r) {
             ASSERT_TRUE(r.connectorId.isSet());
             EXPECT_EQ(r.connectorId.value(), 0u);
         }),
         R"({"requestedMessage":"Heartbeat","connectorId":0})", Outcome::Ok, ""},
        {on<ExtendedTriggerMessageReqConverter>(
             [](const ExtendedTriggerMessageReq& r) { EXPECT_EQ(r.connectorId.value(), 4294967295u); }),
         R"({"requestedMessage":"Heartbeat","connectorId":4294967295})", Outcome::Ok, ""},
        {on<ExtendedTriggerMessageReqConverter>([](const ExtendedTriggerMessageReq& r) {
             // Refusing -1 does not end the reading, so requestedMessage is still taken from the
             // input. The last row of this group depends on that: -1 without requestedMessage
             // throws on the missing member instead of being reported as a refusal. The two rows
             // between them throw at the connector itself, as 4294967296 is one above the 32-bit
             // range and 5.0 is not an integer to RapidJSON.
             EXPECT_EQ(r.requestedMessage, MessageTriggerEnumType::StatusNotification);
         }),
         R"({"requestedMessage":"StatusNotification","connectorId":-1})", Outcome::Refused, UNSIGNED},
        {on<ExtendedTriggerMessageReqConverter>(),
         R"({"requestedMessage":"Heartbeat","connectorId":4294967296})", Outcome::Throws,
         "connectorId parameter is out of range"},
        {on<ExtendedTriggerMessageReqConverter>(), R"({"requestedMessage":"Heartbeat","connectorId":5.0})",
         Outcome::Throws, "data_.f.flags & kIntFlag"},
        {on<ExtendedTriggerMessageReqConverter>(), R"({"connectorId":-1})", Outcome::Throws, "false"},

        // GetInstalledCertificateIds confirmation: list absent, empty, two
        {on<GetInstalledCertificateIdsConfConverter>([](const GetInstalledCertificateIdsConf& r) {
             // A missing array reads as an empty list, and so does the empty array in the next
             // row, so certificateHashData alone cannot tell the two inputs apart.
             EXPECT_EQ(r.status, GetInstalledCertificateStatusEnumType::NotFound);
             EXPECT_TRUE(r.certificateHashData.empty());
         }),
         R"({"status":"NotFound"})", Outcome::Ok, ""},
        {on<GetInstalledCertificateIdsConfConverter>(
             [](const GetInstalledCertificateIdsConf& r) { EXPECT_TRUE(r.certificateHashData.empty()); }),
         R"({"status":"Accepted","certificateHashData":[]})", Outcome::Ok, ""},
        {on<GetInstalledCertificateIdsConfConverter>([](const GetInstalledCertificateIdsConf& r) {
             // Asserted rather than expected, since the lines below index into the list and must
             // not run on a shorter one.
             ASSERT_EQ(r.certificateHashData.size(), 2u);
             EXPECT_EQ(r.certificateHashData[0].serialNumber.str(), "01");
             EXPECT_EQ(r.certificateHashData[1].serialNumber.str(), "02");
             EXPECT_EQ(r.certificateHashData[1].issuerKeyHash.str(), "key-02");
         }),
         R"({"status":"Accepted","certificateHashData":[)" + hashJson("01") + "," + hashJson("02") + "]}",
         Outcome::Ok, ""},
        {on<GetInstalledCertificateIdsConfConverter>(), R"({"status":"Accepted","certificateHashData":{}})",
         Outcome::Throws, "IsArray()"},
        {on<GetInstalledCertificateIdsConfConverter>(),
         R"({"status":"Accepted","certificateHashData":[{"issuerNameHash":"n","issuerKeyHash":"k","serialNumber":"s"}]})",
         Outcome::Throws, "false"},

        // SecurityEventNotification: texts read around a refused timestamp
        {on<SecurityEventNotificationReqConverter>([&](const SecurityEventNotificationReq& r) {
             EXPECT_EQ(r.type.str(), type.substr(0, 49));
             // The input is 13:00 with an offset of +01:00; the record holds the same instant in
             // UTC, 12:00.
             EXPECT_EQ(r.timestamp.str(), "2024-03-01T12:00:00Z");
             ASSERT_TRUE(r.techInfo.isSet());
             EXPECT_EQ(r.techInfo.value().str(), info.substr(0, 254));
         }),
         R"({"type":")" + type + R"(","timestamp":"2024-03-01T13:00:00+01:00","techInfo":")" + info + R"("})",
         Outcome::Ok, ""},
        {on<SecurityEventNotificationReqConverter>([](const SecurityEventNotificationReq& r) {
             EXPECT_EQ(r.type.str(), "InvalidFirmwareSignature");
             // A refused timestamp leaves the epoch in the record, not the input text. The type
             // before it and the techInfo after it are read all the same, so the refusal is
             // remembered while reading goes on.
             EXPECT_EQ(r.timestamp.str(), "1970-01-01T00:00:00Z");
             ASSERT_TRUE(r.techInfo.isSet());
             EXPECT_EQ(r.techInfo.value().str(), "x");
         }),
         R"({"type":"InvalidFirmwareSignature","timestamp":"01/03/2024","techInfo":"x"})", Outcome::Refused,
         TIMESTAMP},
        {on<SecurityEventNotificationReqConverter>(
             [](const SecurityEventNotificationReq& r) { EXPECT_FALSE(r.techInfo.isSet()); }),
         R"({"type":"T","timestamp":1709294400})", Outcome::Refused, TIMESTAMP},
        {on<SecurityEventNotificationReqConverter>(), R"({"timestamp":"2024-03-01T12:00:00Z"})",
         Outcome::Throws, "false"},
        {on<SecurityEventNotificationReqConverter>(), R"({"type":"T"})", Outcome::Throws, "false"},

        // Empty confirmation: any object reads
        {on<SecurityEventNotificationConfConverter>(), R"({"unexpected":[1,2]})", Outcome::Ok, ""},

        // Confirmations: a missing status
        {on<CertificateSignedConfConverter>(), "{}", Outcome::Throws, "false"},
        {on<SignCertificateConfConverter>(), R"({"status":1})", Outcome::Throws, "IsString()"},
    });
}
