// OCPP 2.0.1 identifier tokens, display messages, authorization verdicts, local list entries and
// certificate hashes
#include "messages/ocpp20/certificate_converters.h"
#include "messages/ocpp20/token_converters.h"
#include "ocpp20_records_support.h"

using namespace ocpp::types::ocpp20;
using records20::fixture;
using records20::refusal;
using records20::rewrite;

namespace {

// A member without its braces, meant to go right after an opening brace and to be followed by a
// comma. The constants below build on each other, so each must stay after the ones it uses.
const std::string CD = R"("customData":{"vendorId":"acme"})";
const std::string TOKEN = R"({"idToken":"04A1B2C3","type":"ISO14443"})";
// Two additional entries, one with custom data and one without, so the list is exercised with both
// shapes of element.
const std::string TOKEN_MAX = R"({)" + CD + R"(,"additionalInfo":[{)" + CD +
                              R"(,"additionalIdToken":"a1","type":"free text"},)"
                              R"({"additionalIdToken":"a2","type":"x"}],"idToken":"EMP123","type":"eMAID"})";
const std::string CONTENT = R"({"format":"UTF8","content":"Welcome"})";
const std::string CONTENT_MAX = R"({)" + CD + R"(,"format":"HTML","language":"de","content":"<b>Hallo</b>"})";
const std::string INFO = R"({"status":"Accepted"})";
// Nests the small token and the large message content, so reading it goes through three
// converters. The negative priority and the two-element evseId list cover a signed number and an
// array of integers.
const std::string INFO_MAX = R"({)" + CD +
                             R"(,"status":"NotAtThisTime","cacheExpiryDateTime":"2024-01-15T10:30:00Z",)"
                             R"("chargingPriority":-9,"language1":"en","evseId":[1,2],"groupIdToken":)" +
                             TOKEN + R"(,"language2":"fr","personalMessage":)" + CONTENT_MAX + "}";
// Used alone, as the required hash of a chain, and as an element of the child list; a change here
// therefore alters several fixtures and refusal cases at once.
const std::string HASH =
    R"({"hashAlgorithm":"SHA384","issuerNameHash":"aa","issuerKeyHash":"bb","serialNumber":"01"})";
const std::string HASH_MAX =
    R"({)" + CD +
    R"(,"hashAlgorithm":"SHA512","issuerNameHash":"cc","issuerKeyHash":"dd","serialNumber":"02"})";

// Each type appears with few members and, for most, again with the optional ones. Larger records
// are assembled from the constants above, so a nested converter is tested both by itself and
// inside its parent.
TEST(Ocpp20TokenRecords, MinimalAndMaximalFixturesComeBackValid) {
    records20::checkFixtures({
        fixture<IdTokenTypeConverter>("IdTokenType", TOKEN),
        fixture<IdTokenTypeConverter>("IdTokenType", TOKEN_MAX),
        fixture<AdditionalInfoTypeConverter>("AdditionalInfoType", R"({"additionalIdToken":"a","type":"t"})"),
        fixture<MessageContentTypeConverter>("MessageContentType", CONTENT),
        fixture<MessageContentTypeConverter>("MessageContentType", CONTENT_MAX),
        fixture<MessageInfoTypeConverter>("MessageInfoType",
                                          R"({"id":1,"priority":"NormalCycle","message":)" + CONTENT + "}"),
        fixture<MessageInfoTypeConverter>(
            "MessageInfoType",
            R"({)" + CD +
                R"(,"display":{"evse":{"id":1},"name":"Display","instance":"front"},)"
                R"("id":-2,"priority":"AlwaysFront","state":"Charging",)"
                R"("startDateTime":"2024-01-15T10:30:00Z","endDateTime":"2024-01-16T00:00:00Z",)"
                R"("transactionId":"tx-1","message":)" +
                CONTENT_MAX + "}"),
        fixture<IdTokenInfoTypeConverter>("IdTokenInfoType", INFO),
        fixture<IdTokenInfoTypeConverter>("IdTokenInfoType", INFO_MAX),
        fixture<AuthorizationDataConverter>("AuthorizationData", R"({"idToken":)" + TOKEN + "}"),
        fixture<AuthorizationDataConverter>("AuthorizationData", R"({)" + CD + R"(,"idToken":)" + TOKEN_MAX +
                                                                     R"(,"idTokenInfo":)" + INFO_MAX + "}"),
        fixture<CertificateHashDataTypeConverter>("CertificateHashDataType", HASH),
        fixture<CertificateHashDataTypeConverter>("CertificateHashDataType", HASH_MAX),
        fixture<OCSPRequestDataTypeConverter>(
            "OCSPRequestDataType", R"({"hashAlgorithm":"SHA256","issuerNameHash":"aa","issuerKeyHash":"bb",)"
                                   R"("serialNumber":"01","responderURL":"http://ocsp.example.com/"})"),
        fixture<OCSPRequestDataTypeConverter>(
            "OCSPRequestDataType",
            R"({)" + CD +
                R"(,"hashAlgorithm":"SHA512","issuerNameHash":"aa","issuerKeyHash":"bb",)"
                R"("serialNumber":"01","responderURL":"http://ocsp.example.com/"})"),
        fixture<CertificateHashDataChainTypeConverter>(
            "CertificateHashDataChainType",
            R"({"certificateHashData":)" + HASH + R"(,"certificateType":"V2GRootCertificate"})"),
        fixture<CertificateHashDataChainTypeConverter>(
            "CertificateHashDataChainType", R"({)" + CD + R"(,"certificateHashData":)" + HASH_MAX +
                                                R"(,"certificateType":"ManufacturerRootCertificate",)"
                                                R"("childCertificateHashData":[)" +
                                                HASH + "," + HASH_MAX + "]}"),
    });
}

// Each case gives the text to read and the text expected after writing it again. They differ where
// the converters normalise: long strings are cut, empty lists vanish, and members come out in the
// converter's own order, as when chargingPriority precedes status in the input but follows it in
// the output.
TEST(Ocpp20TokenRecords, WhatIsWrittenBack) {
    // Four characters over the bound: of the 40, the first 36 are expected back and nothing is
    // refused.
    const std::string id40(40, 'I');
    // One character over the bound of 512, the smallest input that shows the cut.
    const std::string url(513, 'u');
    // The language tag is cut in the same way, from 14 characters to the 8 of en-GB-ox, even
    // though that splits its last part. A priority of 100 passes through unchanged, so the
    // converter sets no narrower range for it.
    records20::checkCases({
        // Cut to the bound; an empty optional array left out
        rewrite<IdTokenTypeConverter>(
            R"({"additionalInfo":[],"idToken":")" + id40 + R"(","type":"ISO15693"})",
            R"({"idToken":")" + id40.substr(0, 36) + R"(","type":"ISO15693"})"),
        rewrite<MessageContentTypeConverter>(R"({"format":"URI","language":"en-GB-oxendict","content":"c"})",
                                             R"({"format":"URI","language":"en-GB-ox","content":"c"})"),
        rewrite<OCSPRequestDataTypeConverter>(
            R"({"hashAlgorithm":"SHA256","issuerNameHash":"a","issuerKeyHash":"b","serialNumber":"c","responderURL":")" +
                url + R"("})",
            R"({"hashAlgorithm":"SHA256","issuerNameHash":"a","issuerKeyHash":"b","serialNumber":"c","responderURL":")" +
                url.substr(0, 512) + R"("})"),
        rewrite<CertificateHashDataChainTypeConverter>(
            R"({"certificateHashData":)" + HASH +
                R"(,"certificateType":"CSMSRootCertificate","childCertificateHashData":[]})",
            R"({"certificateHashData":)" + HASH + R"(,"certificateType":"CSMSRootCertificate"})"),
        // Date-times without the zone letter, or with a fraction, come back as whole UTC seconds
        rewrite<MessageInfoTypeConverter>(
            R"({"id":1,"priority":"InFront","startDateTime":"2024-01-15T10:30:00","endDateTime":"2024-01-15T10:30:00.250Z","message":)" +
                CONTENT + "}",
            R"({"id":1,"priority":"InFront","startDateTime":"2024-01-15T10:30:00Z","endDateTime":"2024-01-15T10:30:00Z","message":)" +
                CONTENT + "}"),
        rewrite<IdTokenInfoTypeConverter>(R"({"evseId":[],"chargingPriority":100,"status":"Blocked"})",
                                          R"({"status":"Blocked","chargingPriority":100})"),
    });
}

// Expected outcomes take two forms. A bad value gives an error code and message, while a wrong
// JSON shape throws and is recognised by the text of the RapidJSON assertion: IsArray(),
// IsObject() and IsString() for a wrong type, the kIntFlag test for a number that is no int, and
// plain false for a missing member. These texts come from the library's source, so a change of its
// version can alter them.
TEST(Ocpp20TokenRecords, RefusalsAndStructuralFaults) {
    // Expected both for a token info read directly and for one nested in authorization data: the
    // inner message reaches the caller as it is, without the parent's name in front.
    const std::string BAD_EXPIRY =
        "TypeConstraintViolation: cacheExpiryDateTime parameter is not a valid date-time object";
    // Enumeration texts are compared with case, so "accepted" is refused just like an unknown
    // word. Where two are bad, as with Urgent and Off, the first one read is reported. For evseId,
    // a string element fails the integer assertion, but 2147483648, one above the largest 32-bit
    // signed value, is a whole number and gets a range message instead. After a bad expiry date
    // the elements are not examined, so ["2"] causes no throw, yet a bare 1 still fails the array
    // check.
    records20::checkCases({
        // An unknown status would read as Accepted (0), and the charge point authorises on 0
        refusal<IdTokenInfoTypeConverter>(
            R"({"status":"Granted"})",
            "TypeConstraintViolation: status parameter is not a valid enumeration value"),
        refusal<AuthorizationDataConverter>(
            R"({"idToken":)" + TOKEN + R"(,"idTokenInfo":{"status":"accepted"}})",
            "TypeConstraintViolation: status parameter is not a valid enumeration value"),
        refusal<IdTokenTypeConverter>(
            R"({"idToken":"x","type":"Card"})",
            "TypeConstraintViolation: type parameter is not a valid enumeration value"),
        refusal<MessageInfoTypeConverter>(
            R"({"id":1,"priority":"Urgent","state":"Off","message":)" + CONTENT + "}",
            "TypeConstraintViolation: priority parameter is not a valid enumeration value"),
        // After a bad date-time the checked members are not looked up: a string group token, a
        // missing message throw nothing; an array must still be one
        refusal<IdTokenInfoTypeConverter>(
            R"({"status":"Accepted","cacheExpiryDateTime":"tomorrow","evseId":["2"],"groupIdToken":"g","personalMessage":5})",
            BAD_EXPIRY),
        refusal<IdTokenInfoTypeConverter>(R"({"status":"Accepted","cacheExpiryDateTime":5,"evseId":1})",
                                          "throws IsArray()"),
        refusal<MessageInfoTypeConverter>(
            R"({"id":1,"priority":"InFront","startDateTime":"soon"})",
            "TypeConstraintViolation: startDateTime parameter is not a valid date-time object"),
        refusal<MessageInfoTypeConverter>(
            R"({"id":1,"priority":"InFront","startDateTime":"2024-01-15T10:30:00Z","endDateTime":5})",
            "TypeConstraintViolation: endDateTime parameter is not a valid date-time object"),
        refusal<AuthorizationDataConverter>(
            R"({"idToken":)" + TOKEN +
                R"(,"idTokenInfo":{"status":"Accepted","cacheExpiryDateTime":"2024-01-15"}})",
            BAD_EXPIRY),
        // Structural faults
        refusal<IdTokenInfoTypeConverter>(R"({"status":"Accepted","evseId":["2"]})",
                                          "throws data_.f.flags & kIntFlag"),
        refusal<IdTokenInfoTypeConverter>(R"({"status":"Accepted","evseId":[2147483648]})",
                                          "TypeConstraintViolation: evseId parameter is out of range"),
        refusal<IdTokenInfoTypeConverter>(R"({"status":"Accepted","groupIdToken":{"type":"Central"}})",
                                          "throws false"),
        refusal<AuthorizationDataConverter>(R"({"idToken":"x"})", "throws IsObject()"),
        refusal<AuthorizationDataConverter>(R"({"idTokenInfo":{"status":"Accepted"}})", "throws false"),
        refusal<EVSETypeConverter>(R"({"id":1.5})", "throws data_.f.flags & kIntFlag"),
        refusal<IdTokenTypeConverter>(R"({"additionalInfo":{},"idToken":"x","type":"Local"})",
                                      "throws IsArray()"),
        refusal<IdTokenTypeConverter>(
            R"({"additionalInfo":[{"additionalIdToken":"a"}],"idToken":"x","type":"Local"})", "throws false"),
        refusal<OCSPRequestDataTypeConverter>(
            R"({"hashAlgorithm":"SHA256","issuerNameHash":"a","issuerKeyHash":"b","serialNumber":"c"})",
            "throws false"),
        refusal<CertificateHashDataTypeConverter>(
            R"({"hashAlgorithm":5,"issuerNameHash":"a","issuerKeyHash":"b","serialNumber":"c"})",
            "throws IsString()"),
        refusal<CertificateHashDataChainTypeConverter>(R"({})", "throws false"),
        refusal<CertificateHashDataChainTypeConverter>(
            R"({"certificateHashData":)" + HASH +
                R"(,"certificateType":"MORootCertificate","childCertificateHashData":[)" + HASH +
                R"(,{"hashAlgorithm":"SHA256","issuerNameHash":"a","issuerKeyHash":"b"}]})",
            "throws false"),
    });
}

// Covers the one-way gap between converter and schema: reading refuses an unknown status, but
// writing a number that has no text succeeds and yields JSON the schema rejects.
TEST(Ocpp20TokenRecords, WhatTheRulesWriteTheSchemasRefuse) {
    records20::Validator validator;
    // A fatal assertion, because the check below needs a running validator; without one, a refusal
    // would say nothing about the JSON.
    ASSERT_TRUE(validator.started());
    // Built directly rather than read from text. The optional members are never set, so status is
    // the only one in the expected output.
    IdTokenInfoType info;
    // A number without a row in the status table, reachable only by a cast; it is written as an
    // empty string.
    info.status = static_cast<AuthorizationStatusEnumType>(10);
    records20::expectRefused(validator, "IdTokenInfoType",
                             records20::write<IdTokenInfoTypeConverter>(info).json, R"({"status":""})",
                             records20::NOT_IN_TABLE);
}

}  // namespace
