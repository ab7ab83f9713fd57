// Converters of the log upload and signed firmware update actions
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/ocpp16/action_names.h"
#include "messages/ocpp16/log_firmware_messages.h"
#include "ocpp16_converter_checks.h"

using namespace ocpp::messages::ocpp16;
using namespace ocpp::types::ocpp16;
using namespace convtest;

namespace {

const char* const LOCATION = "ftp://user_1:secret@logs.example-host.org:2121/upload/cp1";

std::vector<Sample> samples() {
    std::vector<Sample> s;

    GetLogReq log;
    log.logType = LogEnumType::SecurityLog;
    log.requestId = -3;
    log.retries = 0u;
    log.retryInterval = 4294967295u;
    log.log.remoteLocation.assign(LOCATION);
    log.log.oldestTimestamp = date("2024-03-01T12:00:00Z");
    log.log.latestTimestamp = date("2024-03-02T00:30:00Z");
    s.push_back(sample<GetLogReqConverter>(
        GET_LOG_ACTION, true, log,
        std::string(R"({"logType":"SecurityLog","requestId":-3,"retries":0,"retryInterval":4294967295,)") +
            R"("log":{"remoteLocation":")" + LOCATION +
            R"(","oldestTimestamp":"2024-03-01T12:00:00Z","latestTimestamp":"2024-03-02T00:30:00Z"}})"));
    GetLogReq log_bare;
    log_bare.log.remoteLocation.assign("http://h/");
    s.push_back(sample<GetLogReqConverter>(GET_LOG_ACTION, true, log_bare,
                                           R"({"logType":"DiagnosticsLog","requestId":0,)"
                                           R"("log":{"remoteLocation":"http://h/"}})"));
    GetLogConf log_conf;
    log_conf.status = LogStatusEnumType::AcceptedCanceled;
    log_conf.filename.assign("security-2024.log");
    s.push_back(sample<GetLogConfConverter>(
        GET_LOG_ACTION, false, log_conf, R"({"status":"AcceptedCanceled","filename":"security-2024.log"})"));
    GetLogConf log_refused;
    log_refused.status = LogStatusEnumType::Rejected;
    s.push_back(sample<GetLogConfConverter>(GET_LOG_ACTION, false, log_refused,
                                            R"({"status":"Rejected","filename":""})"));

    LogStatusNotificationReq log_status;
    log_status.status = UploadLogStatusEnumType::NotSupportedOperation;
    log_status.requestId = -5;
    s.push_back(
        sample<LogStatusNotificationReqConverter>(LOG_STATUS_NOTIFICATION_ACTION, true, log_status,
                                                  R"({"status":"NotSupportedOperation","requestId":-5})"));
    s.push_back(sample<LogStatusNotificationReqConverter>(
        LOG_STATUS_NOTIFICATION_ACTION, true, LogStatusNotificationReq{}, R"({"status":"BadMessage"})"));
    s.push_back(sample<LogStatusNotificationConfConverter>(LOG_STATUS_NOTIFICATION_ACTION, false,
                                                           LogStatusNotificationConf{}, "{}"));

    // requestId is written first
    SignedUpdateFirmwareReq update;
    update.retries = 3u;
    update.retryInterval = 60u;
    update.requestId = 12;
    update.firmware.location.assign("https://fw.example.org/images/v2.bin");
    update.firmware.retrieveDateTime = date("2024-03-01T12:00:00Z");
    update.firmware.installDateTime = date("2024-03-01T13:00:00Z");
    update.firmware.signingCertificate.assign("-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----");
    update.firmware.signature.assign("MEUCIQ==");
    s.push_back(sample<SignedUpdateFirmwareReqConverter>(
        SIGNED_UPDATE_FIRMWARE_ACTION, true, update,
        R"({"requestId":12,"retries":3,"retryInterval":60,"firmware":{"location":"https://fw.example.org/images/v2.bin",)"
        R"("retrieveDateTime":"2024-03-01T12:00:00Z","installDateTime":"2024-03-01T13:00:00Z",)"
        R"("signingCertificate":"-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----","signature":"MEUCIQ=="}})"));
    SignedUpdateFirmwareReq update_bare;
    update_bare.firmware.location.assign("ftp://fw");
    update_bare.firmware.retrieveDateTime = date("2024-03-01T12:00:00Z");
    s.push_back(sample<SignedUpdateFirmwareReqConverter>(
        SIGNED_UPDATE_FIRMWARE_ACTION, true, update_bare,
        R"({"requestId":0,"firmware":{"location":"ftp://fw","retrieveDateTime":"2024-03-01T12:00:00Z",)"
        R"("signingCertificate":"","signature":""}})"));
    SignedUpdateFirmwareConf update_conf;
    update_conf.status = UpdateFirmwareStatusEnumType::RevokedCertificate;
    s.push_back(sample<SignedUpdateFirmwareConfConverter>(SIGNED_UPDATE_FIRMWARE_ACTION, false, update_conf,
                                                          R"({"status":"RevokedCertificate"})"));

    SignedFirmwareStatusNotificationReq fw_status;
    fw_status.status = FirmwareStatusEnumType::InstallVerificationFailed;
    fw_status.requestId = 2147483647;
    s.push_back(sample<SignedFirmwareStatusNotificationReqConverter>(
        SIGNED_FIRMWARE_STATUS_NOTIFICATION_ACTION, true, fw_status,
        R"({"status":"InstallVerificationFailed","requestId":2147483647})"));
    s.push_back(sample<SignedFirmwareStatusNotificationReqConverter>(
        SIGNED_FIRMWARE_STATUS_NOTIFICATION_ACTION, true, SignedFirmwareStatusNotificationReq{},
        R"({"status":"Downloaded"})"));
    s.push_back(sample<SignedFirmwareStatusNotificationConfConverter>(
        SIGNED_FIRMWARE_STATUS_NOTIFICATION_ACTION, false, SignedFirmwareStatusNotificationConf{}, "{}"));
    return s;
}

/** GetLog request around a remote location and log members */
std::string getLog(const std::string& head, const std::string& location, const std::string& log_tail = "") {
    return "{" + head + R"("log":{"remoteLocation":")" + location + "\"" + log_tail + "}}";
}

/** SignedUpdateFirmware request around a location and firmware members */
std::string signedUpdate(const std::string& head, const std::string& location, const std::string& dates,
                         const std::string& certificate = "C", const std::string& signature = "S") {
    return "{" + head + R"("firmware":{"location":")" + location + "\"" + dates +
           R"(,"signingCertificate":")" + certificate + R"(","signature":")" + signature + R"("}})";
}

const std::string OLDEST = R"(,"oldestTimestamp":"2024-03-01T12:00:00Z")";
const std::string LATEST = R"(,"latestTimestamp":"2024-03-02T12:00:00Z")";
const std::string RETRIEVE = R"(,"retrieveDateTime":"2024-03-01T12:00:00Z")";
const std::string INSTALL = R"(,"installDateTime":"2024-03-01T13:00:00Z")";

}  // namespace

TEST(Ocpp16LogFirmwareMessages, WrittenFormsReadBack) { checkRoundTrips(samples()); }

TEST(Ocpp16LogFirmwareMessages, WrittenFormsPassTheStackSchemas) { checkWithSchemas(samples()); }

TEST(Ocpp16LogFirmwareMessages, WrittenFormsPassOcppRpcValidator) { checkWithOcppRpc(samples()); }

TEST(Ocpp16LogFirmwareMessages, GetLogReading) {
    const std::string head = R"("logType":"SecurityLog","requestId":-7,)";
    const std::string long_location = "ftp://h/" + acrossBound(512 - 8, 522 - 8);
    const auto unread_dates = [](const GetLogReq& r) {
        EXPECT_FALSE(r.log.oldestTimestamp.isSet());
        EXPECT_FALSE(r.log.latestTimestamp.isSet());
    };
    std::vector<ReadCase> cases = {
        {on<GetLogReqConverter>([](const GetLogReq& r) {
             EXPECT_EQ(r.logType, LogEnumType::SecurityLog);
             EXPECT_EQ(r.requestId, -7);
             EXPECT_EQ(r.retries.value(), 2147483648u);
             EXPECT_EQ(r.retryInterval.value(), 0u);
             EXPECT_EQ(r.log.remoteLocation.str(), LOCATION);
             EXPECT_EQ(r.log.oldestTimestamp.value().str(), "2024-03-01T12:00:00Z");
             EXPECT_EQ(r.log.latestTimestamp.value().str(), "2024-03-02T12:00:00Z");
         }),
         getLog(head + R"("retries":2147483648,"retryInterval":0,)", LOCATION, OLDEST + LATEST), Outcome::Ok,
         ""},
        {on<GetLogReqConverter>([&](const GetLogReq& r) {
             EXPECT_EQ(r.log.remoteLocation.str(), long_location.substr(0, 511));
         }),
         getLog(head, long_location), Outcome::Ok, ""},

        // A refused retry setting: nothing checked after it
        {on<GetLogReqConverter>([&](const GetLogReq& r) {
             EXPECT_FALSE(r.retryInterval.isSet());
             EXPECT_EQ(r.log.remoteLocation.str(), LOCATION);
             unread_dates(r);
         }),
         getLog(head + R"("retries":-1,"retryInterval":5,)", LOCATION, OLDEST + LATEST), Outcome::Refused,
         "retries parameter is not an unsigned integer"},
        {on<GetLogReqConverter>(unread_dates), getLog(head + R"("retryInterval":-1,)", "nowhere", OLDEST),
         Outcome::Refused, "retryInterval parameter is not an unsigned integer"},

        // Timestamps: the first refusal names the message, the second is not read
        {on<GetLogReqConverter>([](const GetLogReq& r) {
             ASSERT_TRUE(r.log.oldestTimestamp.isSet());
             EXPECT_EQ(r.log.oldestTimestamp.value().str(), "2024-03-01T12:00:00Z");
         }),
         getLog(head, LOCATION, OLDEST + R"(,"latestTimestamp":"yesterday")"), Outcome::Refused,
         "latestTimestamp parameter is not a valid date-time object"},
        {on<GetLogReqConverter>([](const GetLogReq& r) { EXPECT_FALSE(r.log.latestTimestamp.isSet()); }),
         getLog(head, LOCATION, R"(,"oldestTimestamp":20240301,"latestTimestamp":"bad")"), Outcome::Refused,
         "oldestTimestamp parameter is not a valid date-time object"},

        // Missing members and wrong types
        {on<GetLogReqConverter>(), R"({"logType":"SecurityLog","requestId":1})", Outcome::Throws, "false"},
        {on<GetLogReqConverter>(), R"({"logType":"SecurityLog","requestId":1,"log":{}})", Outcome::Throws,
         "false"},
        {on<GetLogReqConverter>(), R"({"logType":"SecurityLog","requestId":1,"log":"ftp://h"})",
         Outcome::Throws, "IsObject()"},
        {on<GetLogReqConverter>(), getLog(R"("logType":"SecurityLog","requestId":1.5,)", LOCATION),
         Outcome::Throws, "data_.f.flags & kIntFlag"},

        // The confirmation's file name is required when read
        {on<GetLogConfConverter>([](const GetLogConf& r) {
             EXPECT_EQ(r.status, LogStatusEnumType::Rejected);
             EXPECT_TRUE(r.filename.empty());
         }),
         R"({"status":"Rejected","filename":""})", Outcome::Ok, ""},
        {on<GetLogConfConverter>(), R"({"status":"Accepted"})", Outcome::Throws, "false"},

        // Status notifications: signed request id, optional
        {on<LogStatusNotificationReqConverter>([](const LogStatusNotificationReq& r) {
             EXPECT_EQ(r.status, UploadLogStatusEnumType::Uploading);
             ASSERT_TRUE(r.requestId.isSet());
             EXPECT_EQ(r.requestId.value(), -5);
         }),
         R"({"status":"Uploading","requestId":-5})", Outcome::Ok, ""},
        {on<LogStatusNotificationReqConverter>(
             [](const LogStatusNotificationReq& r) { EXPECT_FALSE(r.requestId.isSet()); }),
         R"({"status":"Uploaded"})", Outcome::Ok, ""},
        {on<LogStatusNotificationConfConverter>(), R"({"any":true})", Outcome::Ok, ""},
    };
    // Invalid remote locations: refused with the code only; the text is kept, the dates are not read
    for (const std::string location :
         {"logs.example.org/upload", "FTP://logs.example.org", "ftp://host:0/x", "ftp://host:65536/x",
          "ftp://host/a b", "ftp://host/a\\\"b", "ftp://ho st/"}) {
        cases.push_back({on<GetLogReqConverter>([location, unread_dates](const GetLogReq& r) {
                             EXPECT_EQ(r.logType, LogEnumType::SecurityLog);
                             EXPECT_EQ(r.requestId, -7);
                             EXPECT_FALSE(r.log.remoteLocation.empty());
                             unread_dates(r);
                         }),
                         getLog(head, location, OLDEST + R"(,"latestTimestamp":"bad")"), Outcome::Refused,
                         ""});
    }
    checkReads(cases);
}

TEST(Ocpp16LogFirmwareMessages, SignedUpdateFirmwareReading) {
    const std::string certificate = acrossBound(5500, 5510);
    const std::string signature = acrossBound(800, 810);
    const std::string location = "https://fw.example.org/v2.bin";
    const auto texts_read = [](const SignedUpdateFirmwareReq& r) {
        EXPECT_EQ(r.firmware.signingCertificate.str(), "C");
        EXPECT_EQ(r.firmware.signature.str(), "S");
    };
    checkReads({
        {on<SignedUpdateFirmwareReqConverter>([&](const SignedUpdateFirmwareReq& r) {
             EXPECT_EQ(r.requestId, -1);
             EXPECT_EQ(r.retries.value(), 0u);
             EXPECT_EQ(r.retryInterval.value(), 4294967295u);
             EXPECT_EQ(r.firmware.location.str(), location);
             EXPECT_EQ(r.firmware.retrieveDateTime.str(), "2024-03-01T12:00:00Z");
             EXPECT_EQ(r.firmware.installDateTime.value().str(), "2024-03-01T13:00:00Z");
             EXPECT_EQ(r.firmware.signingCertificate.str(), certificate.substr(0, 5499));
             EXPECT_EQ(r.firmware.signature.str(), signature.substr(0, 799));
         }),
         signedUpdate(R"("requestId":-1,"retries":0,"retryInterval":4294967295,)", location,
                      RETRIEVE + INSTALL, certificate, signature),
         Outcome::Ok, ""},
        {on<SignedUpdateFirmwareReqConverter>([](const SignedUpdateFirmwareReq& r) {
             EXPECT_EQ(r.firmware.signingCertificate.size(), 5500u);
         }),
         signedUpdate(R"("requestId":1,)", location, RETRIEVE, std::string(5501, 'c')), Outcome::Ok, ""},

        // An invalid location: code only; a missing retrieveDateTime raises nothing; texts still read
        {on<SignedUpdateFirmwareReqConverter>([&](const SignedUpdateFirmwareReq& r) {
             texts_read(r);
             EXPECT_EQ(r.firmware.location.str(), "fw.example.org/v2.bin");
             EXPECT_FALSE(r.firmware.installDateTime.isSet());
         }),
         signedUpdate(R"("requestId":1,)", "fw.example.org/v2.bin", INSTALL), Outcome::Refused, ""},
        {on<SignedUpdateFirmwareReqConverter>(texts_read),
         signedUpdate(R"("requestId":1,)", "https://fw.example.org/{v2}.bin", RETRIEVE), Outcome::Refused,
         ""},

        // A refused retry setting: dates unread, texts still read
        {on<SignedUpdateFirmwareReqConverter>([&](const SignedUpdateFirmwareReq& r) {
             texts_read(r);
             EXPECT_FALSE(r.retryInterval.isSet());
             EXPECT_EQ(r.firmware.location.str(), location);
             EXPECT_FALSE(r.firmware.installDateTime.isSet());
         }),
         signedUpdate(R"("requestId":1,"retries":-2,"retryInterval":3,)", location, INSTALL),
         Outcome::Refused, "retries parameter is not an unsigned integer"},
        {on<SignedUpdateFirmwareReqConverter>(texts_read),
         signedUpdate(R"("requestId":1,"retryInterval":-2,)", location, INSTALL), Outcome::Refused,
         "retryInterval parameter is not an unsigned integer"},

        // Date-times
        {on<SignedUpdateFirmwareReqConverter>([&](const SignedUpdateFirmwareReq& r) {
             texts_read(r);
             EXPECT_FALSE(r.firmware.installDateTime.isSet());
         }),
         signedUpdate(R"("requestId":1,)", location, R"(,"retrieveDateTime":"now")" + INSTALL),
         Outcome::Refused, "retrieveDateTime parameter is not a valid date-time object"},
        {on<SignedUpdateFirmwareReqConverter>([&](const SignedUpdateFirmwareReq& r) {
             texts_read(r);
             EXPECT_EQ(r.firmware.retrieveDateTime.str(), "2024-03-01T12:00:00Z");
         }),
         signedUpdate(R"("requestId":1,)", location, RETRIEVE + R"(,"installDateTime":"2024-03-01")"),
         Outcome::Refused, "installDateTime parameter is not a valid date-time object"},

        // Missing members
        {on<SignedUpdateFirmwareReqConverter>(), signedUpdate(R"("requestId":1,)", location, INSTALL),
         Outcome::Throws, "false"},
        {on<SignedUpdateFirmwareReqConverter>(), R"({"requestId":1,"firmware":{"location":"nowhere"}})",
         Outcome::Throws, "false"},
        {on<SignedUpdateFirmwareReqConverter>(), R"({"requestId":1})", Outcome::Throws, "false"},

        {on<SignedFirmwareStatusNotificationReqConverter>([](const SignedFirmwareStatusNotificationReq& r) {
             EXPECT_EQ(r.status, FirmwareStatusEnumType::SignatureVerified);
             EXPECT_EQ(r.requestId.value(), -5);
         }),
         R"({"status":"SignatureVerified","requestId":-5})", Outcome::Ok, ""},
        {on<SignedFirmwareStatusNotificationReqConverter>(
             [](const SignedFirmwareStatusNotificationReq& r) { EXPECT_FALSE(r.requestId.isSet()); }),
         R"({"status":"Idle"})", Outcome::Ok, ""},
        {on<SignedUpdateFirmwareConfConverter>(), "{}", Outcome::Throws, "false"},
    });
}
