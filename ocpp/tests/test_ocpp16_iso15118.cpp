// The ISO 15118 manager against the ocpp-rpc central system in strict mode: the tunnel of the
// central system's requests in DataTransfer, CertificateSigned checked against the installed V2G
// roots and the pending request, hash data against the openssl tool, the signing repetition and
// the charge point's four requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "chargepoint/ocpp16/authent/iauthent_manager.h"
#include "chargepoint/ocpp16/datatransfer/data_transfer_manager.h"
#include "chargepoint/ocpp16/iso15118/iso15118_manager.h"
#include "chargepoint/ocpp16/security/isecurity_manager.h"
#include "fd_capture.h"
#include "ocpp16_manager_stack.h"
#include "tools/x509/certificate.h"
#include "tools/x509/certificate_request.h"
#include "x509_test_pki.h"

using namespace std::chrono_literals;
using namespace ocpp::types::ocpp16;
using ocpp::chargepoint::DataTransferManager;
using ocpp::chargepoint::IAuthentManager;
using ocpp::chargepoint::ISecurityManager;
using ocpp::chargepoint::Iso15118Manager;
using ocpp::types::DateTime;
using ocpp::types::Optional;
using ocpp::x509::Certificate;

namespace {

using Installed = std::vector<std::tuple<GetCertificateIdUseEnumType, Certificate, std::vector<Certificate>>>;

// Stands in for the firmware with results the tests can set. Its overrides first call the base
// class, whose record of calls is read through calls() and count(), and then put their own result
// in place of the base's.
class Firmware : public ocpp16test::EventsHandler {
public:
    bool iso15118CheckEvCertificate(const Certificate& certificate) override {
        EventsHandler::iso15118CheckEvCertificate(certificate);
        return ev_certificate_ok;
    }
    bool iso15118ChargePointCertificateReceived(const Certificate& certificate) override {
        EventsHandler::iso15118ChargePointCertificateReceived(certificate);
        return take_certificate;
    }
    void iso15118GetInstalledCertificates(bool v2g_root, bool mo_root, bool v2g_chain, bool oem_root,
                                          Installed& certificates) override {
        EventsHandler::iso15118GetInstalledCertificates(v2g_root, mo_root, v2g_chain, oem_root, certificates);
        std::lock_guard<std::mutex> lock(mutex);
        // One digit per argument, in the order V2G root, MO root, V2G chain, OEM root: a query for
        // MO roots alone is recorded as "0100", one for all kinds as "1111".
        flags.push_back(std::string(v2g_root ? "1" : "0") + (mo_root ? "1" : "0") + (v2g_chain ? "1" : "0") +
                        (oem_root ? "1" : "0"));
        for (const auto& entry : installed) {
            // Only V2G roots depend on their flag. Entries of another kind are handed out whatever
            // was asked, so a test that installs one must expect the manager to receive it.
            const bool wanted = (std::get<0>(entry) == GetCertificateIdUseEnumType::V2GRootCertificate) ? v2g_root
                                                                                                         : true;
            if (wanted) {
                certificates.push_back(entry);
            }
        }
    }
    InstallCertificateStatusEnumType iso15118CertificateReceived(InstallCertificateUseEnumType type,
                                                                 const Certificate& certificate) override {
        EventsHandler::iso15118CertificateReceived(type, certificate);
        return InstallCertificateStatusEnumType::Accepted;
    }
    void iso15118GenerateCsr(std::string& text) override {
        EventsHandler::iso15118GenerateCsr(text);
        // Empty unless the test has set csr.
        text = csr;
    }

    std::mutex mutex;
    std::vector<std::string> flags;
    Installed installed;
    bool ev_certificate_ok = true;
    bool take_certificate = true;
    std::string csr;
};

// Stands in for the local authorization. Only iso15118Authorize() accepts, so an Accepted result
// reached without a connection must have come from there.
class Authent : public IAuthentManager {
public:
    AuthorizationStatus authorize(const std::string&, std::string&) override { return AuthorizationStatus::Invalid; }
    void update(const std::string&, const IdTagInfo&) override {}
    AuthorizationStatus iso15118Authorize(const std::string& token) override {
        // "local" marks a decision asked for here and "update" a result of the central system
        // passed on, so one list shows which way an authorization went.
        calls.push_back("local " + token);
        return AuthorizationStatus::Accepted;
    }
    void iso15118Update(const std::string& token, const IdTokenInfoType& info) override {
        calls.push_back("update " + token + " " + AuthorizationStatusHelper.toString(info.status));
    }
    std::vector<std::string> calls;
};

// Keeps the types of the security events and drops their message and the flag.
class Security : public ISecurityManager {
public:
    bool logSecurityEvent(const std::string& type, const std::string&, bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(type);
        return true;
    }
    bool exportSecurityEvents(const std::string&, const Optional<DateTime>&, const Optional<DateTime>&) override {
        return false;
    }
    bool clearSecurityEvents() override { return true; }
    std::string getCaCertificates(CertificateUseEnumType) override { return ""; }
    // Hands over the events and empties the list under one lock, so each case sees only the events
    // since the previous take().
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> taken;
        taken.swap(events);
        return taken;
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

// Connects the manager under test to a real DataTransferManager and to the doubles. The members
// are declared in the order of dependence: the manager comes last because it gets references to
// the others.
struct Pnc {
    Pnc() {
        // Switches the repetition off, so that a test calling signCertificate() gets one request
        // and no later ones. The tests of the repetition set a number again after this
        // constructor.
        ms.ocpp_config.set("CertSigningRepeatTimes", "0");
        data_transfer = std::make_unique<DataTransferManager>(firmware, ms.converters, ms.dispatcher, ms.sender);
        manager = std::make_unique<Iso15118Manager>(ms.ocpp_config, firmware, ms.timer_pool, ms.worker_pool,
                                                    ms.converters, ms.sender, authent, *data_transfer, security);
    }
    ~Pnc() {
        // The link stops first so that no request of the central system arrives while the manager
        // is being destroyed; the objects it refers to are still alive at that point.
        ms.stopLink();
        manager.reset();
    }

    /** A DataTransfer of the central system with the PnC vendor id; data absent when null */
    cp16test::CsAnswer transfer(const std::string& message_id, const std::string* data) {
        // The message id is inserted as it stands, so it must contain nothing that JSON would need
        // escaped. The data usually is JSON itself and goes through rapidjson to be escaped.
        std::string params = R"({"vendorId":"org.openchargealliance.iso15118pnc","messageId":")" + message_id + "\"";
        if (data != nullptr) {
            // This rapidjson constructor refers to the characters without copying them, so the
            // string must live until the value has been written out.
            rapidjson::Value text(data->c_str(), static_cast<rapidjson::SizeType>(data->size()));
            params += ",\"data\":" + cp16test::json(text);
        }
        return ms.call("DataTransfer", params + "}");
    }
    cp16test::CsAnswer transfer(const std::string& message_id, const std::string& data) {
        return transfer(message_id, &data);
    }

    /** The reply of the central system to every DataTransfer */
    void reply(const std::string& result_json) {
        // The reply holds until the next one is set. Waiting for the confirmation keeps a
        // following request from being answered with the old one.
        ms.csms.command(R"({"cmd":"reply","method":"DataTransfer",)" + result_json + "}");
        ASSERT_TRUE(ms.csms.waitFor("replySet"));
    }
    // The payload travels as a JSON text inside the JSON answer, so its quotes are escaped here
    // and a caller passes plain JSON. For example accepted("{}") gives
    // "result":{"status":"Accepted","data":"{}"}.
    static std::string accepted(const std::string& data) {
        rapidjson::Value text(data.c_str(), static_cast<rapidjson::SizeType>(data.size()));
        return R"("result":{"status":"Accepted","data":)" + cp16test::json(text) + "}";
    }

    /** The embedded payload of the next DataTransfer the charge point sent, with its messageId */
    std::string nextSent(std::string* message_id = nullptr) {
        // Takes the calls one after another, in the order they arrived. A test that doesn't care
        // about a request must still fetch it, or the next check would look at the wrong one.
        auto call = ms.csms.waitFor("call");
        if (!call) {
            return "(none)";
        }
        const rapidjson::Value& params = (*call)["params"];
        if (message_id != nullptr) {
            *message_id = peertest::text(params, "messageId");
        }
        return peertest::text(params, "data");
    }

    ocpp16test::ManagerStack ms;
    Firmware firmware;
    Authent authent;
    Security security;
    std::unique_ptr<DataTransferManager> data_transfer;
    std::unique_ptr<Iso15118Manager> manager;
};

// The status of the DataTransfer itself. The result of the tunnelled request is a second JSON
// text, returned by data() below, and the two can differ.
std::string status(const cp16test::CsAnswer& answer) { return peertest::text(answer.result, "status"); }
std::string data(const cp16test::CsAnswer& answer) { return peertest::text(answer.result, "data"); }

// Goes on behind each match, so overlapping matches count once. The part must not be empty,
// because the search would then stay in place and not end.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        count++;
    }
    return count;
}

}  // namespace

TEST(Iso15118Test, TunnelOfTheCentralSystemsRequests) {
    x509test::Pki pki;
    pki.root("mo", "/CN=MO Root");
    // Valid JSON with 200000 nested arrays. A parser or destructor that uses the stack for every
    // level could run out of it, while the manager has to answer Rejected.
    const std::string nested = R"({"certificateType":"MORootCertificate","certificate":"x","deep":)" +
                               std::string(200000, '[') + std::string(200000, ']') + "}";
    // data is a pointer so that an absent member and an empty text remain different. The texts it
    // points to are therefore named variables declared before the cases.
    struct Case {
        const char* name;
        bool pnc;
        const char* message_id;
        /** null: no data member */
        const std::string* data;
        const char* status;
        std::string answer_data;
        /** The firmware call the request led to, empty for none */
        const char* firmware_call;
    };
    // The temporary Document lives until the end of this statement, long enough for the value
    // allocated in it to be written out as text.
    const std::string install = R"({"certificateType":"MORootCertificate","certificate":)" +
                                cp16test::json(rapidjson::Value(pki.pem("mo").c_str(), rapidjson::Document().GetAllocator()).Move()) + "}";
    const std::string not_certificate = R"({"certificateType":"MORootCertificate","certificate":"garbage"})";
    const std::string not_json = "not json";
    const std::string empty_object = "{}";
    const std::string delete_request =
        R"({"certificateHashData":{"hashAlgorithm":"SHA256","issuerNameHash":"aa","issuerKeyHash":"bb","serialNumber":"0a1b"}})";
    const std::string mo_only = R"({"certificateType":["MORootCertificate"]})";
    // Failures show at two levels. Without data or with data that isn't JSON the DataTransfer
    // itself is Rejected and has no payload; a payload that parses but holds a bad certificate
    // gives an Accepted DataTransfer with Rejected inside. Message ids the manager doesn't know,
    // including one in another letter case, go on to the firmware.
    const std::vector<Case> cases = {
        {"off: known message", false, "CertificateSigned", &empty_object, "UnknownVendorId", "", ""},
        {"off: unknown message", false, "Other", &empty_object, "UnknownVendorId", "", ""},
        {"unknown message goes to the firmware", true, "Authorize", &empty_object, "Accepted", "from firmware",
         "dataTransferRequested"},
        {"no data", true, "InstallCertificate", nullptr, "Rejected", "", ""},
        {"not JSON", true, "InstallCertificate", &not_json, "Rejected", "", ""},
        {"deeply nested", true, "InstallCertificate", &nested, "Accepted", R"({"status":"Rejected"})", ""},
        {"not a certificate", true, "InstallCertificate", &not_certificate, "Accepted", R"({"status":"Rejected"})",
         ""},
        {"certificate", true, "InstallCertificate", &install, "Accepted", R"({"status":"Accepted"})",
         "iso15118CertificateReceived"},
        {"wrong letter case", true, "installcertificate", &install, "Accepted", "from firmware",
         "dataTransferRequested"},
        {"delete", true, "DeleteCertificate", &delete_request, "Accepted", R"({"status":"NotFound"})",
         "iso15118DeleteCertificate 0a1b"},
        {"installed ids, MO roots only", true, "GetInstalledCertificateIds", &mo_only, "Accepted",
         R"({"status":"NotFound"})", "iso15118GetInstalledCertificates"},
        {"installed ids, all kinds", true, "GetInstalledCertificateIds", &empty_object, "Accepted",
         R"({"status":"NotFound"})", "iso15118GetInstalledCertificates"},
    };
    Pnc pnc;
    pnc.firmware.data_transfer_status = DataTransferStatus::Accepted;
    // A text the manager doesn't produce itself, so it shows that an answer came from the
    // firmware.
    pnc.firmware.data_transfer_response = "from firmware";
    ASSERT_TRUE(pnc.ms.connect());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changed while the link is up: the setting has to take effect with the next request,
        // without a new manager.
        pnc.ms.ocpp_config.set("Iso15118PnCEnabled", c.pnc ? "true" : "false");
        pnc.firmware.clear();
        auto answer = pnc.transfer(c.message_id, c.data);
        ASSERT_TRUE(answer.ok) << answer.error_code;
        EXPECT_EQ(status(answer), c.status);
        EXPECT_EQ(data(answer), c.answer_data);
        std::vector<std::string> expected;
        if (c.firmware_call[0] != '\0') {
            expected.push_back(c.firmware_call);
        }
        std::vector<std::string> calls = pnc.firmware.calls();
        for (auto& call : calls) {
            // Cuts each recorded call to the length of the expected text, so arguments need not be
            // spelled out. Where no call is expected a recorded one becomes an empty text, yet it
            // remains an element and the comparison with the empty list fails.
            call = call.substr(0, std::min(call.size(), std::string(c.firmware_call).size()));
        }
        EXPECT_EQ(calls, expected);
    }
    // Only the two GetInstalledCertificateIds cases asked for certificates. A list of types sets
    // the matching flags, and a request without one asks for all four kinds.
    EXPECT_EQ(pnc.firmware.flags, (std::vector<std::string>{"0100", "1111"}));
}

TEST(Iso15118Test, InstalledCertificateHashesMatchOpenssl) {
    x509test::Pki pki;
    pki.root("v2g", "/CN=V2G Root");
    // A serial number whose first octet has its high bit set: DER puts a zero octet before it
    pki.issue("sub", "/CN=V2G Sub CA", "v2g", "ca_ext", "", "", "8A0102030405060708090A0B0C0D0E0F10111213");
    Pnc pnc;
    pnc.firmware.installed.emplace_back(GetCertificateIdUseEnumType::V2GCertificateChain, Certificate(pki.pem("sub")),
                                        std::vector<Certificate>{Certificate(pki.pem("v2g"))});
    // The double returns this unreadable certificate although only chains are requested. The
    // expected answer has no entry for it, and the chain beside it must still be reported.
    pnc.firmware.installed.emplace_back(GetCertificateIdUseEnumType::OEMRootCertificate, Certificate(std::string("broken")),
                                        std::vector<Certificate>{});
    ASSERT_TRUE(pnc.ms.connect());

    // The expected values from the openssl tool: digests of the issuer name's DER and of the key bits
    auto expected = [&](const std::string& name) {
        const std::string pem = pki.path(name + ".pem").string();
        const std::string der = pki.path(name + ".der").string();
        x509test::mustRun("openssl x509 -in " + pem + " -outform DER -out " + der);
        const std::vector<uint8_t> bytes = x509test::readBytes(der);
        // Elements of the to-be-signed part, depth 2: version, serial, algorithm, issuer, ...
        std::vector<std::pair<size_t, size_t>> elements;
        // Each line of asn1parse begins with offset, depth, header length and content length, such
        // as "4:d=1 hl=4 l= 502". The certificate has depth 0 and its to-be-signed part depth 1,
        // so that part's own elements have depth 2.
        std::istringstream lines(x509test::mustRun("openssl asn1parse -inform DER -in " + der));
        std::string line;
        while (std::getline(lines, line)) {
            size_t offset = 0, depth = 0, header = 0, length = 0;
            if ((std::sscanf(line.c_str(), " %zu:d=%zu hl=%zu l=%zu", &offset, &depth, &header, &length) == 4) &&
                (depth == 2)) {
                // Header and content together, because the name hash covers the complete DER
                // element and not just its content.
                elements.emplace_back(offset, header + length);
            }
        }
        EXPECT_GE(elements.size(), 4u);
        // Index 3 is the issuer as long as the version is present. A version 1 certificate leaves
        // the version out, which would move the issuer to index 2.
        x509test::writeBytes(pki.path("issuer.der"), bytes.data() + elements[3].first, elements[3].second);
        x509test::mustRun("openssl x509 -in " + pem + " -pubkey -noout -out " + pki.path("pub.pem").string());
        x509test::mustRun("openssl pkey -pubin -in " + pki.path("pub.pem").string() + " -outform DER -out " +
                          pki.path("pub.der").string());
        const std::vector<uint8_t> key = x509test::readBytes(pki.path("pub.der"));
        // The key bits: the content of the final bit string, after its unused-bits octet
        std::string last;
        std::istringstream key_lines(
            x509test::mustRun("openssl asn1parse -inform DER -in " + pki.path("pub.der").string()));
        while (std::getline(key_lines, line)) {
            if (line.find("BIT STRING") != std::string::npos) {
                last = line;
            }
        }
        size_t offset = 0, depth = 0, header = 0, length = 0;
        EXPECT_EQ(std::sscanf(last.c_str(), " %zu:d=%zu hl=%zu l=%zu", &offset, &depth, &header, &length), 4);
        // The content begins at offset + header. Its first octet is the number of unused bits,
        // which isn't part of the key, hence one octet further on and length - 1.
        x509test::writeBytes(pki.path("bits.bin"), key.data() + offset + header + 1, length - 1);
        auto digest = [&](const std::string& file) {
            std::string out = x509test::mustRun("openssl dgst -sha256 -r " + pki.path(file).string());
            // With -r the tool prints the digest first and the file name after it. A SHA-256
            // digest of 32 octets takes 64 hexadecimal digits.
            return out.substr(0, 64);
        };
        std::string serial = x509test::mustRun("openssl x509 -in " + pem + " -noout -serial");
        // The tool prints "serial=" followed by upper-case digits and a newline. Prefix and
        // newline are cut off and the digits made lower-case, as in the hash data of the answer.
        serial = serial.substr(serial.find('=') + 1);
        serial.erase(serial.find_last_not_of("\n") + 1);
        std::transform(serial.begin(), serial.end(), serial.begin(), ::tolower);
        // The result is compared as text, so the members must stand in the same order as in the
        // manager's answer, with issuerKeyHash before issuerNameHash.
        return R"({"hashAlgorithm":"SHA256","issuerKeyHash":")" + digest("bits.bin") + R"(","issuerNameHash":")" +
               digest("issuer.der") + R"(","serialNumber":")" + serial + "\"}";
    };
    const std::string sub = expected("sub");
    const std::string root = expected("v2g");
    // Checks the expectation itself: the serial number begins with 8a, without the zero octet that
    // DER puts before it.
    EXPECT_NE(sub.find("\"serialNumber\":\"8a0102030405060708090a0b0c0d0e0f10111213\""), std::string::npos);

    auto answer = pnc.transfer("GetInstalledCertificateIds", R"({"certificateType":["V2GCertificateChain"]})");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(status(answer), "Accepted");
    // The leaf's hash data stands in certificateHashData and that of the certificate above it in
    // childCertificateHashData.
    EXPECT_EQ(data(answer), R"({"status":"Accepted","certificateHashDataChain":[{"certificateType":"V2GCertificateChain","certificateHashData":)" +
                                sub + R"(,"childCertificateHashData":[)" + root + "]}]}");
}

namespace {

// Two separate hierarchies: cp and foreign come from the root the tests install, own_cp from a
// root that is not installed but with the same subject as cp. A check of the name alone could not
// tell cp and own_cp apart.
struct Chains {
    Chains() {
        pki.root("v2g", "/CN=V2G Root");
        pki.root("own", "/CN=Own Root");
        pki.issue("cp", "/CN=CP V2G", "v2g");
        pki.issue("foreign", "/CN=Other CP", "v2g");
        pki.issue("own_cp", "/CN=CP V2G", "own");
    }
    x509test::Pki pki;
};

}  // namespace

TEST(Iso15118Test, CertificateSignedNeedsAnInstalledRootAndThePendingKey) {
    Chains chains;
    x509test::Pki& pki = chains.pki;
    // The pending request carries cp's key; own_cp's request carries another
    x509test::mustRun("openssl x509 -x509toreq -in " + pki.path("own_cp.pem").string() + " -signkey " +
                      pki.path("cp.key").string() + " -out " + pki.path("own_cp_with_cp_key.csr").string());
    // Issues own_cp2 from that request: cp's key and subject, but signed by the root that isn't
    // installed. Name and key match the pending request, so only the check against the installed
    // roots can refuse it.
    x509test::mustRun("openssl ca -batch -notext -preserveDN -config " + pki.config() + " -cert " +
                      pki.path("own.pem").string() + " -keyfile " + pki.path("own.key").string() + " -in " +
                      pki.path("own_cp_with_cp_key.csr").string() + " -out " + pki.path("own_cp2.pem").string() +
                      " -extensions leaf_ext -days 30");
    const std::string proper = pki.pem("cp") + pki.pem("v2g");
    struct Case {
        const char* name;
        std::string chain;
        /** CertificateSignedMaxChainSize relative to the chain's length */
        int max_over_length;
        bool firmware_takes;
        const char* status;
    };
    // The maximum is exclusive: a chain of n characters passes with a limit of n + 1 and is
    // refused with n. The foreign certificate chains to the installed root and fails by its key,
    // the opposite of own_cp2.
    const std::vector<Case> cases = {
        {"proper chain and key", proper, 1, true, "Accepted"},
        {"leaf alone, chaining to the installed root", pki.pem("cp"), 1, true, "Accepted"},
        {"length at the maximum", proper, 0, true, "Rejected"},
        {"own root with its own chain", pki.pem("own_cp2") + pki.pem("own"), 1, true, "Rejected"},
        {"foreign key", pki.pem("foreign") + pki.pem("v2g"), 1, true, "Rejected"},
        {"refused by the firmware", proper, 1, false, "Rejected"},
        {"not a certificate", "garbage", 1, true, "Rejected"},
    };
    Pnc pnc;
    pnc.firmware.installed.emplace_back(GetCertificateIdUseEnumType::V2GRootCertificate, Certificate(pki.pem("v2g")),
                                        std::vector<Certificate>{});
    ASSERT_TRUE(pnc.ms.connect());
    pnc.reply(R"("result":{"status":"Accepted","data":"{\"status\":\"Accepted\"}"})");
    // Makes cp's request the pending one. The cases below are all checked against it, and the
    // second is accepted after the first, so an accepted certificate must not clear the pending
    // key.
    ASSERT_TRUE(pnc.manager->signCertificate(ocpp::x509::CertificateRequest(x509test::readText(pki.path("cp.csr")))));
    std::string message_id;
    pnc.nextSent(&message_id);
    EXPECT_EQ(message_id, "SignCertificate");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pnc.ms.ocpp_config.set("CertificateSignedMaxChainSize",
                               std::to_string(static_cast<int>(c.chain.size()) + c.max_over_length));
        pnc.firmware.take_certificate = c.firmware_takes;
        // Owns the memory of the value built in the next statement.
        rapidjson::Document scratch;
        const std::string request = R"({"certificateChain":)" +
                                    cp16test::json(rapidjson::Value(c.chain.c_str(), scratch.GetAllocator()).Move()) +
                                    "}";
        auto answer = pnc.transfer("CertificateSigned", request);
        ASSERT_TRUE(answer.ok);
        // The DataTransfer is Accepted even when the certificate is refused; the verdict stands in
        // the payload.
        EXPECT_EQ(status(answer), "Accepted");
        EXPECT_EQ(data(answer), std::string(R"({"status":")") + c.status + "\"}");
        // A refusal must log exactly one event whatever its reason, whether length, root, key,
        // firmware or unreadable text, and an accepted chain none.
        EXPECT_EQ(pnc.security.take(), std::string(c.status) == "Accepted"
                                           ? std::vector<std::string>{}
                                           : std::vector<std::string>{"InvalidChargePointCertificate"});
    }
}

TEST(Iso15118Test, SigningIsRepeatedUntilCertificateSigned) {
    Chains chains;
    Pnc pnc;
    // Replaces the 0 set by the constructor of Pnc. With a minimum wait of 1 second the repeats
    // come quickly enough for a test.
    pnc.ms.ocpp_config.set("CertSigningRepeatTimes", "2");
    pnc.ms.ocpp_config.set("CertSigningWaitMinimum", "1");
    pnc.firmware.csr = x509test::readText(chains.pki.path("cp.csr"));
    pnc.firmware.installed.emplace_back(GetCertificateIdUseEnumType::V2GRootCertificate,
                                        Certificate(chains.pki.pem("v2g")), std::vector<Certificate>{});
    ASSERT_TRUE(pnc.ms.connect());
    pnc.reply(R"("result":{"status":"Accepted","data":"{\"status\":\"Accepted\"}"})");

    // Started by the central system's trigger: two repeats give three requests, a second apart
    testfd::FdCapture out(1);
    auto trigger = pnc.transfer("TriggerMessage", "{}");
    ASSERT_TRUE(trigger.ok);
    EXPECT_EQ(data(trigger), R"({"status":"Accepted"})");
    std::vector<double> times;
    // The first request plus two repeats. Each must be a SignCertificate that carries the
    // request's PEM text.
    for (int i = 0; i < 3; i++) {
        auto call = pnc.ms.csms.waitFor("call");
        ASSERT_TRUE(call);
        EXPECT_EQ(peertest::text((*call)["params"], "messageId"), "SignCertificate");
        EXPECT_NE(peertest::text((*call)["params"], "data").find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
        times.push_back((*call)["t"].GetDouble());
    }
    // The times are the central system's, in milliseconds, and 950 leaves a little room below the
    // full second. There is no upper bound, so a slow machine doesn't fail the test.
    EXPECT_GE(times[1] - times[0], 950.0);
    EXPECT_GE(times[2] - times[1], 950.0);
    // The firmware makes the request once, and the repeats send the same one again.
    EXPECT_EQ(pnc.firmware.count("iso15118GenerateCsr"), 1u);
    // The warning follows the last accepted request, in place of a third timeout
    pnc.ms.drainWorkers();
    const std::string log = out.finish();
    EXPECT_NE(log.find("Max sign certificate retries reached : 2"), std::string::npos);
    // Three requests but two timeouts: after the last one the limit is reached and the warning is
    // written instead.
    EXPECT_EQ(occurrences(log, "Setting timeout for sign certificate"), 2u);

    // An accepted CertificateSigned ends a pending repetition
    ASSERT_TRUE(pnc.manager->signCertificate(ocpp::x509::CertificateRequest(pnc.firmware.csr)));
    // Takes the first request out of the queue, so that a call seen below could only be a repeat.
    ASSERT_TRUE(pnc.ms.csms.waitFor("call"));
    rapidjson::Document scratch;
    const std::string chain = chains.pki.pem("cp");
    auto signed_answer = pnc.transfer(
        "CertificateSigned",
        R"({"certificateChain":)" + cp16test::json(rapidjson::Value(chain.c_str(), scratch.GetAllocator()).Move()) + "}");
    EXPECT_EQ(data(signed_answer), R"({"status":"Accepted"})");
    // 1500 ms is longer than the wait of 1 second, so a repetition still pending would show up in
    // this time.
    EXPECT_FALSE(pnc.ms.csms.waitFor("call", nullptr, 1500ms));
}

TEST(Iso15118Test, RequestsOfTheChargePointAgainstTheAnswers) {
    Pnc pnc;
    pnc.ms.ocpp_config.set("CentralContractValidationAllowed", "false");
    x509test::Pki pki;
    pki.root("ev", "/CN=EV Contract");
    // A self-signed certificate is enough, because the firmware double decides through
    // ev_certificate_ok whether it counts as verified.
    const Certificate ev(pki.pem("ev"));
    OcspRequestDataType hash;
    hash.hashAlgorithm = HashAlgorithmEnumType::SHA256;
    hash.issuerNameHash.assign("aa");
    hash.issuerKeyHash.assign("bb");
    hash.serialNumber.assign("01");
    hash.responderURL.assign("http://ocsp.example");
    ASSERT_TRUE(pnc.ms.connect());

    // One authorization: the firmware's verdict on the certificate, the setting for central
    // validation and the prepared reply, then the result, the certificate status and the payload
    // sent.
    struct AuthorizeCase {
        const char* name;
        bool verified;
        const char* central_allowed;
        std::string reply;
        AuthorizationStatus result;
        const char* cert_status;
        /** The payload sent, "(none)" when nothing was sent */
        std::string sent;
    };
    // 25 characters, of which the request carries the first 20. The local authorization is updated
    // with the full token, as the list of its calls shows further down.
    const std::string token(25, 't');
    const std::string sent_verified = R"({"idToken":")" + token.substr(0, 20) +
                                      R"(","iso15118CertificateHashData":[{"hashAlgorithm":"SHA256","issuerKeyHash":"bb","issuerNameHash":"aa","serialNumber":"01","responderURL":"http://ocsp.example"}]})";
    // Only an answer that parses and has an idTokenInfo decides the result; otherwise it is
    // Invalid and the certificate status stays unset, even where the answer held one. A verified
    // certificate travels as hash data alone.
    const std::vector<AuthorizeCase> cases = {
        {"verified, accepted", true, "false",
         Pnc::accepted(R"({"idTokenInfo":{"status":"Accepted"},"certificateStatus":"Accepted"})"),
         AuthorizationStatus::Accepted, "Accepted", sent_verified},
        {"verified, blocked", true, "false", Pnc::accepted(R"({"idTokenInfo":{"status":"Blocked"}})"),
         AuthorizationStatus::Blocked, "unset", sent_verified},
        {"not verified, central validation refused", false, "false", Pnc::accepted("{}"), AuthorizationStatus::Invalid,
         "unset", "(none)"},
        {"unknown vendor", true, "false", R"("result":{"status":"UnknownVendorId"})", AuthorizationStatus::Invalid,
         "unset", sent_verified},
        {"answer not JSON", true, "false", Pnc::accepted("not json"), AuthorizationStatus::Invalid, "unset",
         sent_verified},
        {"answer without idTokenInfo", true, "false", Pnc::accepted(R"({"certificateStatus":"Accepted"})"),
         AuthorizationStatus::Invalid, "unset", sent_verified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pnc.reply(c.reply);
        pnc.firmware.ev_certificate_ok = c.verified;
        pnc.ms.ocpp_config.set("CentralContractValidationAllowed", c.central_allowed);
        Optional<AuthorizeCertificateStatusEnumType> cert_status;
        // Counted before the call, so that a case which must send nothing can be told from the
        // requests of earlier cases.
        const int before = pnc.ms.csms.count("call");
        EXPECT_EQ(AuthorizationStatusHelper.toString(pnc.manager->authorize(ev, token, {hash}, cert_status)),
                  AuthorizationStatusHelper.toString(c.result));
        EXPECT_EQ(cert_status.isSet() ? AuthorizeCertificateStatusEnumTypeHelper.toString(cert_status.value())
                                      : std::string("unset"),
                  c.cert_status);
        if (c.sent == "(none)") {
            EXPECT_EQ(pnc.ms.csms.count("call"), before);
        } else {
            std::string message_id;
            EXPECT_EQ(pnc.nextSent(&message_id), c.sent);
            EXPECT_EQ(message_id, "Authorize");
        }
    }
    // Not verified but allowed centrally: the certificate travels
    pnc.reply(Pnc::accepted(R"({"idTokenInfo":{"status":"Accepted"}})"));
    pnc.firmware.ev_certificate_ok = false;
    pnc.ms.ocpp_config.set("CentralContractValidationAllowed", "true");
    Optional<AuthorizeCertificateStatusEnumType> cert_status;
    EXPECT_EQ(pnc.manager->authorize(ev, "emaid", {}, cert_status), AuthorizationStatus::Accepted);
    // The text searched for ends before the first line break of the PEM, which is escaped in the
    // JSON.
    EXPECT_NE(pnc.nextSent().find("\"certificate\":\"-----BEGIN CERTIFICATE-----"), std::string::npos);
    // Only answers with an idTokenInfo were passed on, two from the cases and one from the call
    // above. No "local" entry appears, so with a connection the local decision was not asked for.
    EXPECT_EQ(pnc.authent.calls, (std::vector<std::string>{"update " + token + " Accepted",
                                                           "update " + token + " Blocked", "update emaid Accepted"}));

    // The three others
    std::string exi = "previous";
    // The response text is handed out even with the status Failed, so a caller can't take Failed
    // to mean that there is none.
    pnc.reply(Pnc::accepted(R"({"status":"Failed","exiResponse":"exi-out"})"));
    EXPECT_EQ(pnc.manager->get15118EVCertificate("urn:iso:15118:2:2013:MsgDef", CertificateActionEnumType::Install,
                                                 "exi-in", exi),
              Iso15118EVCertificateStatusEnumType::Failed);
    EXPECT_EQ(exi, "exi-out");
    EXPECT_EQ(pnc.nextSent(),
              R"({"iso15118SchemaVersion":"urn:iso:15118:2:2013:MsgDef","action":"Install","exiRequest":"exi-in"})");
    // A CALLERROR gives Failed as well. What differs is the output, which keeps its previous
    // value.
    pnc.reply(R"("error":{"code":"InternalError","message":"x"})");
    exi = "previous";
    EXPECT_EQ(pnc.manager->get15118EVCertificate("v", CertificateActionEnumType::Update, "e", exi),
              Iso15118EVCertificateStatusEnumType::Failed);
    EXPECT_EQ(exi, "previous");
    // Fetches the request unchecked, so that the next nextSent() sees the certificate status
    // request.
    pnc.nextSent();

    std::string ocsp = "previous";
    pnc.reply(Pnc::accepted(R"({"status":"Accepted","ocspResult":"ocsp-ok"})"));
    EXPECT_EQ(pnc.manager->getCertificateStatus(hash, ocsp), GetCertificateStatusEnumType::Accepted);
    EXPECT_EQ(ocsp, "ocsp-ok");
    EXPECT_NE(pnc.nextSent().find(R"("responderURL":"http://ocsp.example")"), std::string::npos);
    // Here the DataTransfer itself is refused and has no payload. The result is Failed and the
    // output stays as it was.
    pnc.reply(R"("result":{"status":"Rejected"})");
    ocsp = "previous";
    EXPECT_EQ(pnc.manager->getCertificateStatus(hash, ocsp), GetCertificateStatusEnumType::Failed);
    EXPECT_EQ(ocsp, "previous");
    pnc.nextSent();

    // The DataTransfer is Accepted but the payload says Rejected, and the payload decides:
    // signCertificate() returns false. The request text goes out as given, although it is no
    // certificate request.
    pnc.reply(Pnc::accepted(R"({"status":"Rejected"})"));
    EXPECT_FALSE(pnc.manager->signCertificate(ocpp::x509::CertificateRequest(std::string("not a request"))));
    std::string message_id;
    EXPECT_EQ(pnc.nextSent(&message_id), R"({"csr":"not a request"})");
    EXPECT_EQ(message_id, "SignCertificate");
}

// Without a connection the local authorization may decide, but only if the firmware has verified
// the certificate and ContractValidationOffline permits it.
TEST(Iso15118Test, OfflineDecisionNeverAcceptsAFailedCertificateCheck) {
    struct Case {
        bool verified;
        const char* offline_allowed;
        AuthorizationStatus result;
        size_t local_calls;
    };
    // local_calls tells a refusal made before asking (0) from a decision of the double (1). The
    // double would accept, so a wrongly forwarded token would also change the result.
    const std::vector<Case> cases = {
        {true, "true", AuthorizationStatus::Accepted, 1},
        {false, "true", AuthorizationStatus::Invalid, 0},
        {true, "false", AuthorizationStatus::Invalid, 0},
    };
    Pnc pnc;  // never connected
    x509test::Pki pki;
    pki.root("ev", "/CN=EV Contract");
    const Certificate ev(pki.pem("ev"));
    for (const auto& c : cases) {
        pnc.authent.calls.clear();
        pnc.firmware.ev_certificate_ok = c.verified;
        pnc.ms.ocpp_config.set("ContractValidationOffline", c.offline_allowed);
        Optional<AuthorizeCertificateStatusEnumType> cert_status;
        EXPECT_EQ(pnc.manager->authorize(ev, "emaid", {}, cert_status), c.result);
        EXPECT_EQ(pnc.authent.calls.size(), c.local_calls);
        // The certificate status comes from the central system's answer, so offline it stays unset
        // even when the token is accepted.
        EXPECT_FALSE(cert_status.isSet());
    }
}

TEST(Iso15118Test, ACertificateSignedBeforeTheRequestsAnswerEndsTheRepetition) {
    Chains chains;
    Pnc pnc;
    // The repetition has to be enabled here. With 0 nothing would be armed in any order of
    // messages and the test would prove nothing.
    pnc.ms.ocpp_config.set("CertSigningRepeatTimes", "2");
    pnc.ms.ocpp_config.set("CertSigningWaitMinimum", "1");
    pnc.firmware.installed.emplace_back(GetCertificateIdUseEnumType::V2GRootCertificate,
                                        Certificate(chains.pki.pem("v2g")), std::vector<Certificate>{});
    ASSERT_TRUE(pnc.ms.connect());
    // The central system has the certificate signed and accepted before it answers the request
    rapidjson::Document scratch;
    const std::string chain = chains.pki.pem("cp");
    const std::string signed_request =
        R"({"certificateChain":)" + cp16test::json(rapidjson::Value(chain.c_str(), scratch.GetAllocator()).Move()) + "}";
    // "before" makes the central system send CertificateSigned ahead of its answer. The manager
    // must therefore know the pending key before signCertificate() has its answer, and must handle
    // a request while that call is waiting. The signed request is escaped twice, as a chain in its
    // payload and as data in the DataTransfer.
    pnc.ms.csms.command(
        R"({"cmd":"reply","method":"DataTransfer","result":{"status":"Accepted","data":"{\"status\":\"Accepted\"}"},)"
        R"("before":{"method":"DataTransfer","params":{"vendorId":"org.openchargealliance.iso15118pnc",)"
        R"("messageId":"CertificateSigned","data":)" +
        cp16test::json(rapidjson::Value(signed_request.c_str(), scratch.GetAllocator()).Move()) + "}}}");
    ASSERT_TRUE(pnc.ms.csms.waitFor("replySet"));

    testfd::FdCapture out(1);
    // Still true: the central system accepted the request, although the certificate had arrived
    // earlier.
    ASSERT_TRUE(pnc.manager->signCertificate(ocpp::x509::CertificateRequest(x509test::readText(chains.pki.path("cp.csr")))));
    // The charge point's answer to CertificateSigned, as the central system received it.
    auto signed_answer = pnc.ms.csms.waitFor("callResult");
    ASSERT_TRUE(signed_answer);
    EXPECT_EQ(peertest::text((*signed_answer)["result"], "data"), R"({"status":"Accepted"})");
    // No repetition is armed
    EXPECT_EQ(out.finish().find("Setting timeout for sign certificate"), std::string::npos);
    EXPECT_EQ(pnc.ms.csms.count("call"), 1);
}

TEST(Iso15118Test, ATriggeredSigningDoesNotOutliveTheManager) {
    Pnc pnc;
    ASSERT_TRUE(pnc.ms.connect());
    // The trigger's job waits behind the blockers until after the stop
    ocpp16test::WorkerBlockers blockers(pnc.ms.worker_pool, ocpp16test::ManagerStack::WORKER_THREADS);
    // Answered while the worker threads are blocked, so accepting the trigger doesn't depend on
    // the signing job having run.
    auto trigger = pnc.transfer("TriggerMessage", "{}");
    ASSERT_TRUE(trigger.ok);
    EXPECT_EQ(data(trigger), R"({"status":"Accepted"})");
    // Must come before the release. In the other order the job could run while the manager is
    // still active and make a request.
    pnc.manager->stop();
    blockers.release();
    // The queued job was dropped: no signing request is made
    EXPECT_EQ(pnc.firmware.count("iso15118GenerateCsr"), 0u);
    // The manager goes before the workers are drained, so a job still queued would run after its
    // destruction. Draining then lets such jobs finish, which makes the second count final.
    pnc.manager.reset();
    pnc.ms.drainWorkers();
    EXPECT_EQ(pnc.firmware.count("iso15118GenerateCsr"), 0u);
    EXPECT_EQ(pnc.ms.csms.count("call"), 0);
}
