// The same for the certificate, ISO 15118, security event, firmware and display actions
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/ocpp20/certificate_signed.h"
#include "messages/ocpp20/clear_display_message.h"
#include "messages/ocpp20/delete_certificate.h"
#include "messages/ocpp20/firmware_status_notification.h"
#include "messages/ocpp20/get_15118_ev_certificate.h"
#include "messages/ocpp20/get_certificate_status.h"
#include "messages/ocpp20/get_display_messages.h"
#include "messages/ocpp20/get_installed_certificate_ids.h"
#include "messages/ocpp20/install_certificate.h"
#include "messages/ocpp20/notify_display_messages.h"
#include "messages/ocpp20/publish_firmware.h"
#include "messages/ocpp20/publish_firmware_status_notification.h"
#include "messages/ocpp20/security_event_notification.h"
#include "messages/ocpp20/set_display_message.h"
#include "messages/ocpp20/sign_certificate.h"
#include "messages/ocpp20/unpublish_firmware.h"
#include "messages/ocpp20/update_firmware.h"
#include "ocpp20_chain_support.h"

using namespace ocpp::messages::ocpp20;
using namespace chain20;

namespace {

// Wrong kinds and wrong values part ways inside arrays too: the number 5 among the certificate
// types throws, while the unknown text "Mine" is refused by name.
TEST(Ocpp20MessageChain, Certificates) {
    // The bounds show in the lengths: 5501 letters come back as 5500, and the straddling chain
    // made with 10001 comes back as 9999 letters, because the character crossing the bound goes as
    // a whole and no half of it is left. Cutting is not an error, so these cases still read and
    // write normally. Empty lists are left out when written, both in the request and in the
    // confirmation. For the delete request, customData alone does not replace the required member,
    // so it throws just as an empty payload does.
    check({
        back<CertificateSignedReqConverter>(R"({"certificateChain":")" + straddling(10001) + R"("})",
                                            R"({"certificateChain":")" + std::string(9999, 'a') + R"("})"),
        back<InstallCertificateReqConverter>(
            R"({"certificateType":"CSMSRootCertificate","certificate":")" + std::string(5501, 'c') + R"("})",
            R"({"certificateType":"CSMSRootCertificate","certificate":")" + std::string(5500, 'c') + R"("})"),
        read<InstallCertificateReqConverter>(R"({"certificate":"c"})", "throws false"),
        back<GetInstalledCertificateIdsReqConverter>(R"({"certificateType":[]})", "{}"),
        read<GetInstalledCertificateIdsReqConverter>(R"({"certificateType":["CSMSRootCertificate",5]})",
                                                     "throws IsString()"),
        read<GetInstalledCertificateIdsReqConverter>(R"({"certificateType":["CSMSRootCertificate","Mine"]})",
                                                     TCV + "certificateType" + NOT_ENUM),
        read<DeleteCertificateReqConverter>("{}", "throws false"),
        read<DeleteCertificateReqConverter>(R"({"customData":{}})", "throws false"),
        back<GetInstalledCertificateIdsConfConverter>(
            R"({"status":"NotFound","certificateHashDataChain":[]})", R"({"status":"NotFound"})"),
    });
}

// A time that is present but of the wrong kind is refused, while a missing one throws, so the two
// security event cases without a good timestamp end differently.
TEST(Ocpp20MessageChain, Iso15118SigningAndSecurityEvents) {
    // Texts are cut one by one, each to its own bound: in one event the type comes back with 49
    // letters and techInfo with 255 of its 256. The EV certificate request does the same with 50
    // and 5600. An unknown hashAlgorithm sits inside ocspRequestData, yet its refusal reaches the
    // outer converter and names the inner member. A confirmation without content reads any object
    // and writes an empty one, so the member "other" is lost.
    check({
        // A numeric time: refused without a throw, the detail after it is kept
        read<SecurityEventNotificationReqConverter>(
            R"({"type":"FirmwareUpdated","timestamp":12,"techInfo":"i"})",
            TCV + "timestamp" + NOT_DATE + " | i",
            [](const SecurityEventNotificationReq& r) { return r.techInfo.value().str(); }),
        read<SecurityEventNotificationReqConverter>(R"({"type":"FirmwareUpdated"})", "throws false"),
        back<SecurityEventNotificationReqConverter>(
            R"({"type":")" + straddling(51) + R"(","timestamp":)" + AT + R"(,"techInfo":")" +
                std::string(256, 'i') + R"("})",
            R"({"type":")" + std::string(49, 'a') + R"(","timestamp":)" + AT + R"(,"techInfo":")" +
                std::string(255, 'i') + R"("})"),
        back<SignCertificateReqConverter>(R"({"csr":")" + std::string(5501, 'r') + R"("})",
                                          R"({"csr":")" + std::string(5500, 'r') + R"("})"),
        back<Get15118EVCertificateReqConverter>(
            R"({"iso15118SchemaVersion":")" + std::string(51, 'v') + R"(","action":"Update","exiRequest":")" +
                std::string(5601, 'e') + R"("})",
            R"({"iso15118SchemaVersion":")" + std::string(50, 'v') + R"(","action":"Update","exiRequest":")" +
                std::string(5600, 'e') + R"("})"),
        back<Get15118EVCertificateConfConverter>(R"({"status":"Failed","exiResponse":""})",
                                                 R"({"status":"Failed","exiResponse":""})"),
        back<GetCertificateStatusConfConverter>(R"({"status":"Accepted"})", R"({"status":"Accepted"})"),
        read<GetCertificateStatusReqConverter>(
            R"({"ocspRequestData":{"hashAlgorithm":"MD5","issuerNameHash":"a","issuerKeyHash":"b","serialNumber":"c","responderURL":"u"}})",
            TCV + "hashAlgorithm" + NOT_ENUM),
        back<SecurityEventNotificationConfConverter>(R"({"other":1})", "{}"),
    });
}

// The retries cases walk the range of an optional count: 0 passes and is written, -1 is refused,
// and 3000000000 throws because it does not fit a signed 32-bit integer, whose largest value is
// 2147483647. The last two carry the same range message, but only one arrives as an exception.
TEST(Ocpp20MessageChain, Firmware) {
    // Stops right before the time value. Each use adds the time and two closing braces, one for
    // the firmware record and one for the payload.
    const std::string firmware = R"("firmware":{"location":"https://f/","retrieveDateTime":)";
    // A complete, valid request. The cases put another member in front by writing their own
    // opening brace and appending update.substr(1), which drops the original one.
    const std::string update = R"({"requestId":1,)" + firmware + AT + "}}";
    // The fraction 2.5 is not rounded to a count but ends as KIND. The checksum is cut from 40 to
    // 32 letters. An empty location list is dropped on writing, while a location given as plain
    // text or holding a number throws, since the list and its elements are each checked for their
    // kind. The statusInfo sent with the unpublish status does not come back: only the status is
    // kept.
    check({
        read<UpdateFirmwareReqConverter>(R"({"requestId":1})", "throws false"),
        read<UpdateFirmwareReqConverter>(R"({"retries":2.5,)" + update.substr(1), KIND),
        read<UpdateFirmwareReqConverter>(R"({"retries":3000000000,)" + update.substr(1),
                                         "throws retries parameter is out of range"),
        back<UpdateFirmwareReqConverter>(R"({"retries":0,)" + update.substr(1), R"({"retries":0,)" + update.substr(1)),
        read<UpdateFirmwareReqConverter>(R"({"retries":-1,)" + update.substr(1),
                                         TCV + "retries parameter is out of range"),
        read<UpdateFirmwareReqConverter>(R"({"requestId":1,)" + firmware + R"("now"}})",
                                         TCV + "retrieveDateTime" + NOT_DATE),
        back<PublishFirmwareReqConverter>(
            R"({"location":"l","checksum":")" + std::string(40, 'c') + R"(","requestId":1})",
            R"({"location":"l","checksum":")" + std::string(32, 'c') + R"(","requestId":1})"),
        // Locations are kept whole
        back<PublishFirmwareStatusNotificationReqConverter>(
            R"({"status":"Published","location":[")" + std::string(1000, 'l') + R"("],"requestId":2})",
            R"({"status":"Published","location":[")" + std::string(1000, 'l') + R"("],"requestId":2})"),
        back<PublishFirmwareStatusNotificationReqConverter>(R"({"status":"Idle","location":[]})",
                                                            R"({"status":"Idle"})"),
        read<PublishFirmwareStatusNotificationReqConverter>(R"({"status":"Idle","location":"x"})",
                                                            "throws IsArray()"),
        read<PublishFirmwareStatusNotificationReqConverter>(R"({"status":"Idle","location":[1]})",
                                                            "throws IsString()"),
        back<UnpublishFirmwareConfConverter>(R"({"status":"Unpublished","statusInfo":{"reasonCode":"r"}})",
                                             R"({"status":"Unpublished"})"),
        back<FirmwareStatusNotificationConfConverter>(R"({"status":"Accepted"})", "{}"),
    });
}

// Ids are checked for their kind but not for their sign: -5 passes for clearing a message, while
// 2.5 in the id list is refused as KIND.
TEST(Ocpp20MessageChain, DisplayMessages) {
    const std::string info =
        R"({"id":1,"priority":"NormalCycle","message":{"format":"UTF8","content":"hi"}})";
    // Only startDateTime is wrong, so the refusal must name it even though the message text behind
    // it is valid.
    const std::string bad =
        R"({"id":2,"priority":"InFront","startDateTime":"noon","message":{"format":"UTF8","content":"x"}})";
    // An id filter that is a bare number throws, because the member has to be an array even for
    // one id. Empty id and messageInfo lists are both accepted and then left out of the written
    // payload.
    check({
        back<GetDisplayMessagesReqConverter>(R"({"id":[],"requestId":1})", R"({"requestId":1})"),
        read<GetDisplayMessagesReqConverter>(R"({"id":5,"requestId":1})", "throws IsArray()"),
        read<GetDisplayMessagesReqConverter>(R"({"id":[1,2.5],"requestId":1})", KIND),
        back<ClearDisplayMessageReqConverter>(R"({"id":-5})", R"({"id":-5})"),
        read<SetDisplayMessageReqConverter>("{}", "throws false"),
        read<NotifyDisplayMessagesReqConverter>(R"({"requestId":1,"tbc":"yes"})", "throws IsBool()"),
        // The failed entry stays, the one after it is not read, the request id is
        read<NotifyDisplayMessagesReqConverter>(
            R"({"messageInfo":[)" + info + "," + bad + "," + info + R"(],"requestId":4})",
            TCV + "startDateTime" + NOT_DATE + " | 2 messages, request 4",
            [](const NotifyDisplayMessagesReq& r) {
                // Three messages are sent and 2 are counted: the good one and the failed one. The
                // failed entry is therefore in the list, and a caller must not use the list
                // without looking at the outcome first.
                return std::to_string(r.messageInfo.size()) + " messages, request " +
                       std::to_string(r.requestId);
            }),
        back<NotifyDisplayMessagesReqConverter>(R"({"messageInfo":[],"requestId":1})", R"({"requestId":1})"),
    });
}

}  // namespace
