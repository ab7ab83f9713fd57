// Security manager against the ocpp-rpc central system: the two configuration checks, security
// events (frames, queued requests, stored rows), CA certificates in both modes with hashes
// computed by the openssl tool, certificate requests checked by openssl, CertificateSigned
// verified against the installed roots, and a charge point moving to a client certificate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chargepoint/ocpp16/ichargepoint.h"
#include "chargepoint/ocpp16/requestfifo/request_fifo.h"
#include "chargepoint/ocpp16/security/cp_certificates_database.h"
#include "chargepoint/ocpp16/security/security_manager.h"
#include "ocpp16_manager_stack.h"
#include "stdout_capture.h"
#include "support/ocpp16_chargepoint_double.h"
#include "tools/log/logger.h"
#include "tools/x509/certificate.h"
#include "tools/x509/certificate_request.h"
#include "tools/x509/private_key.h"
#include "x509_test_pki.h"

namespace fs = std::filesystem;
using namespace ocpp::messages::ocpp16;
using namespace ocpp::types::ocpp16;
using ocpp::chargepoint::CpCertificatesDatabase;
using ocpp::chargepoint::RequestFifo;
using ocpp::chargepoint::SecurityManager;
using ocpp::x509::Certificate;
using peertest::NodePeer;
using peertest::text;

namespace {

constexpr auto PATIENCE = std::chrono::seconds(20);

// PKI made once per process by the openssl tool

/** openssl date text of now + seconds */
std::string opensslDate(long seconds) {
    std::time_t t = std::time(nullptr) + seconds;
    std::tm tm;
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%d%H%M%SZ", &tm);
    return text;
}

constexpr long DAY = 86400;

class TestPki {
public:
    TestPki() {
        pki.root("ca", "/CN=Central System CA");
        pki.root("ca2", "/CN=Second CA");
        pki.root("rogue", "/CN=Self Made CA");
        pki.issue("inter", "/CN=Intermediate CA", "ca", "ca_ext");
        selfSigned("expired_root", "/CN=Expired CA", -10 * DAY, -1 * DAY);
        selfSigned("future_root", "/CN=Future CA", DAY, 10 * DAY);
        selfSigned("short_serial_root", "/CN=Short Serial CA", -DAY, 30 * DAY);
        pki.root("manufacturer", "/CN=Manufacturer CA");
        pki.issue("foreign", "/CN=SN-42", "ca");
        pki.issue("server", "/CN=127.0.0.1", "ca", "server_ext", "", "", "",
                  "[ server_ext ]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                  "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1\n");
    }

    /** Self-signed CA with the given validity, relative to now */
    void selfSigned(const std::string& name, const std::string& subject, long start, long end) {
        pki.request(name, subject);
        nextSerial();
        x509test::mustRun("openssl ca -batch -notext -selfsign -config " + pki.config() + " -keyfile " +
                          pki.path(name + ".key").string() + " -in " + pki.path(name + ".csr").string() + " -out " +
                          pki.path(name + ".pem").string() + " -extensions ca_ext -startdate " + opensslDate(start) +
                          " -enddate " + opensslDate(end));
    }

    /** Certificate for a CSR text, issued by the CA; validity relative to now */
    std::string sign(const std::string& csr, const std::string& ca, long start = -60, long end = 30 * DAY) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string name = "leaf" + std::to_string(++leaves);
        x509test::writeText(pki.path(name + ".csr"), csr);
        x509test::writeText(pki.path(name + ".ext"),
                            "[ client_ext ]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                            "extendedKeyUsage = clientAuth\n");
        nextSerial();
        x509test::mustRun("openssl ca -batch -notext -preserveDN -config " + pki.config() + " -cert " +
                          pki.path(ca + ".pem").string() + " -keyfile " + pki.path(ca + ".key").string() + " -in " +
                          pki.path(name + ".csr").string() + " -out " + pki.path(name + ".pem").string() +
                          " -extfile " + pki.path(name + ".ext").string() + " -extensions client_ext -startdate " +
                          opensslDate(start) + " -enddate " + opensslDate(end));
        return pki.pem(name);
    }

    std::string pem(const std::string& name) const { return pki.pem(name); }
    std::string file(const std::string& name) const { return pki.path(name).string(); }

    /** Hash data of a certificate as the openssl tool computes it: SHA-256 of the issuer name's
     *  DER (found with asn1parse), of the P-256 public key point, and the serial in hexadecimal */
    std::vector<std::string> opensslHashes(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string pem_file = pki.path(name + ".pem").string();
        const std::string der_file = pki.path(name + ".der").string();
        x509test::mustRun("openssl x509 -in " + pem_file + " -outform DER -out " + der_file);
        // tbsCertificate members at depth 2: version, serial, signature algorithm, issuer
        const std::string listing = x509test::mustRun("openssl asn1parse -inform DER -in " + der_file);
        std::istringstream lines(listing);
        std::string line;
        int depth2 = 0;
        long offset = 0, header = 0, length = 0;
        while (std::getline(lines, line)) {
            if (line.find("d=2") != std::string::npos && (++depth2 == 4)) {
                std::sscanf(line.c_str(), " %ld:d=2 hl=%ld l=%ld", &offset, &header, &length);
                break;
            }
        }
        const std::vector<uint8_t> der = x509test::readBytes(der_file);
        EXPECT_GT(length, 0);
        x509test::writeBytes(pki.path(name + ".issuer"), der.data() + offset, static_cast<size_t>(header + length));
        const std::string name_hash = digest(pki.path(name + ".issuer").string());
        x509test::mustRun("openssl x509 -in " + pem_file + " -pubkey -noout | openssl pkey -pubin -outform DER | "
                          "tail -c 65 > " + pki.path(name + ".point").string());
        const std::string key_hash = digest(pki.path(name + ".point").string());
        std::string serial = x509test::mustRun("openssl x509 -in " + pem_file + " -noout -serial");
        serial = serial.substr(serial.find('=') + 1);
        serial.erase(serial.find_last_not_of("\r\n") + 1);
        return {name_hash, key_hash, serial};
    }

private:
    static std::string digest(const std::string& file) {
        const std::string out = x509test::mustRun("openssl dgst -sha256 -r " + file);
        return out.substr(0, 64);
    }
    void nextSerial() {
        char serial[32];
        std::snprintf(serial, sizeof(serial), "%08X%04X\n", static_cast<unsigned>(std::time(nullptr)), ++serials);
        x509test::writeText(pki.path("serial"), serial);
    }

    std::mutex mutex;
    x509test::Pki pki;
    unsigned int leaves = 0;
    unsigned int serials = 0x100;
};

TestPki& pki() {
    static TestPki* s_pki = new TestPki();
    return *s_pki;
}

// Doubles

/** Configuration manager that keeps the check functions */
class ConfigChecks : public ocpp::chargepoint::IConfigManager {
public:
    void registerCheckFunction(const std::string& key, CheckFunction function) override { checks[key] = function; }
    void registerConfigChangedListener(const std::string&, IConfigChangedListener&) override {}
    std::map<std::string, CheckFunction> checks;
};

/** Events handler keeping the certificates of the external mode in memory */
class CertificateEvents : public ocpp16test::EventsHandler {
public:
    CertificateStatusEnumType caCertificateReceived(CertificateUseEnumType type, const Certificate& certificate) override {
        std::lock_guard<std::mutex> lock(mutex);
        installed.push_back({type, certificate});
        return CertificateStatusEnumType::Accepted;
    }
    bool chargePointCertificateReceived(const Certificate& certificate) override {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(certificate.pem());
        return true;
    }
    DeleteCertificateStatusEnumType deleteCertificate(HashAlgorithmEnumType algorithm, const std::string& name_hash,
                                                      const std::string& key_hash, const std::string& serial) override {
        std::lock_guard<std::mutex> lock(mutex);
        CertificateHashDataType hash;
        hash.hashAlgorithm = algorithm;
        hash.issuerNameHash.assign(name_hash);
        hash.issuerKeyHash.assign(key_hash);
        hash.serialNumber.assign(serial);
        for (auto it = installed.begin(); it != installed.end(); ++it) {
            if (SecurityManager::isSameCertificate(it->second, hash)) {
                installed.erase(it);
                return DeleteCertificateStatusEnumType::Accepted;
            }
        }
        return DeleteCertificateStatusEnumType::NotFound;
    }
    void generateCsr(std::string& pem) override { pem = csr; }
    void getInstalledCertificates(CertificateUseEnumType type, std::vector<Certificate>& certificates) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : installed) {
            if (entry.first == type) {
                certificates.push_back(entry.second);
            }
        }
    }
    bool hasCentralSystemCaCertificateInstalled() override {
        std::lock_guard<std::mutex> lock(mutex);
        const std::time_t now = std::time(nullptr);
        for (const auto& entry : installed) {
            if ((entry.first == CertificateUseEnumType::CentralSystemRootCertificate) &&
                (entry.second.validityFrom() <= now) && (entry.second.validityTo() >= now)) {
                return true;
            }
        }
        return false;
    }
    bool hasChargePointCertificateInstalled() override { return has_client_certificate; }

    std::mutex mutex;
    std::vector<std::pair<CertificateUseEnumType, Certificate>> installed;
    std::vector<std::string> received;
    std::string csr;
    std::atomic<bool> has_client_certificate{false};
};

/** A security manager over a scratch database, its request queue and the link of ManagerStack */
struct SecurityStation : public ocpp16test::ManagerStack {
    explicit SecurityStation(bool internal = true)
        : ManagerStack(), fifo(database), facade(timer_pool, worker_pool) {
        stack_config.set("InternalCertificateManagementEnabled", internal ? "true" : "false");
        stack_config.set("ChargePointSerialNumber", "SN-42");
        stack_config.set("ClientCertificateRequestSubjectCountry", "FR");
        stack_config.set("ClientCertificateRequestSubjectState", "Savoie");
        stack_config.set("ClientCertificateRequestSubjectLocation", "Chambery");
        stack_config.set("ClientCertificateRequestSubjectEmail", "ops@example.com");
        ocpp_config.set("CpoName", "Example CPO");
        fifo.initDatabaseTable();
        manager.reset(new SecurityManager(stack_config, ocpp_config, database, certificates, worker_pool, converters,
                                          fifo, facade));
        manager->initDatabaseTable();
    }
    ~SecurityStation() {
        stopLink();
        if (manager) {
            manager->stop();
        }
    }
    void start() { ASSERT_TRUE(manager->start(sender, dispatcher, triggers, config)); }
    bool online() {
        if (!csms.start("cs16.js")) {
            return false;
        }
        for (const char* method : {"SecurityEventNotification", "SignCertificate"}) {
            const std::string result = std::string(method) == "SignCertificate" ? R"({"status":"Accepted"})" : "{}";
            csms.command(R"({"cmd":"reply","method":")" + std::string(method) + R"(","result":)" + result + "}");
            if (!csms.waitFor("replySet")) {
                return false;
            }
        }
        return link.start(csms) && link.waitConnected() && (csms.waitFor("connected") != nullptr);
    }

    InstallCertificateConf install(const std::string& pem, CertificateUseEnumType type =
                                                               CertificateUseEnumType::CentralSystemRootCertificate) {
        InstallCertificateReq request;
        request.certificateType = type;
        request.certificate.assign(pem);
        InstallCertificateConf response;
        std::string code, message;
        EXPECT_TRUE(manager->handleMessage(request, response, code, message));
        return response;
    }
    DeleteCertificateStatusEnumType remove(const CertificateHashDataType& hash) {
        DeleteCertificateReq request;
        request.certificateHashData = hash;
        DeleteCertificateConf response;
        std::string code, message;
        EXPECT_TRUE(manager->handleMessage(request, response, code, message));
        return response.status;
    }
    GetInstalledCertificateIdsConf list(CertificateUseEnumType type = CertificateUseEnumType::CentralSystemRootCertificate) {
        GetInstalledCertificateIdsReq request;
        request.certificateType = type;
        GetInstalledCertificateIdsConf response;
        std::string code, message;
        EXPECT_TRUE(manager->handleMessage(request, response, code, message));
        return response;
    }
    CertificateSignedStatusEnumType signedChain(const std::string& chain) {
        CertificateSignedReq request;
        request.certificateChain.assign(chain);
        CertificateSignedConf response;
        std::string code, message;
        EXPECT_TRUE(manager->handleMessage(request, response, code, message));
        EXPECT_TRUE(code.empty());
        return response.status;
    }
    static CertificateHashDataType hashOf(const std::string& pem,
                                          HashAlgorithmEnumType algorithm = HashAlgorithmEnumType::SHA256) {
        CertificateHashDataType hash;
        SecurityManager::fillHashInfo(Certificate(pem), hash, algorithm);
        return hash;
    }
    /** Makes the pending request offline and returns its PEM text */
    std::string pendingRequest() {
        EXPECT_FALSE(manager->generateCertificateRequest());  // not started: saved, not sent
        return storedRequest();
    }
    /** PEM text of the stored pending request */
    std::string storedRequest() {
        CpCertificatesDatabase store(stack_config, database);
        store.initDatabaseTable();
        std::int64_t id = 0;
        return store.getCertificateRequest(id);
    }
    /** Rows of the security log: "type|message|critical" */
    std::vector<std::string> events() {
        std::vector<std::string> rows;
        auto query = database.query("SELECT type, message, critical FROM SecurityLogs ORDER BY id;");
        if (query && query->exec()) {
            for (bool row = query->hasRows(); row; row = query->next()) {
                rows.push_back(query->getString(0) + "|" + query->getString(1) + "|" +
                               std::to_string(query->getInt32(2)));
            }
        }
        return rows;
    }

    RequestFifo fifo;
    ocpp16test::ChargePointDouble facade;
    CertificateEvents certificates;
    ConfigChecks config;
    std::unique_ptr<SecurityManager> manager;
};

/** JSON object of text members */
std::string textParams(const std::vector<std::pair<const char*, std::string>>& members) {
    rapidjson::Document doc;
    doc.SetObject();
    for (const auto& member : members) {
        doc.AddMember(rapidjson::StringRef(member.first), rapidjson::Value(member.second.c_str(), doc.GetAllocator()),
                      doc.GetAllocator());
    }
    return cp16test::json(doc);
}

std::string upper(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

// Configuration checks

TEST(Ocpp16Security, AuthorizationKeyMustBe16To40HexadecimalDigits) {
    SecurityStation station;
    struct Case {
        std::string value;
        ConfigurationStatus status;
    };
    const Case cases[] = {
        {std::string(15, 'a'), ConfigurationStatus::Rejected},
        {std::string(16, 'a'), ConfigurationStatus::Accepted},
        {std::string(40, 'F'), ConfigurationStatus::Accepted},
        {std::string(41, 'a'), ConfigurationStatus::Rejected},
        {std::string(17, '1'), ConfigurationStatus::Rejected},
        {"0123456789abcdefABCDEF0123456789", ConfigurationStatus::Accepted},
        {"0123456789abcdefABCDEF012345678g", ConfigurationStatus::Rejected},
        {"0123456789abcdef 123", ConfigurationStatus::Rejected},
        {"", ConfigurationStatus::Rejected},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(station.manager->checkAuthorizationKeyParameter("AuthorizationKey", c.value), c.status) << c.value;
    }
}

TEST(Ocpp16Security, SecurityProfileOnlyRisesWithWhatTheNewProfileNeeds) {
    struct Case {
        bool internal;
        unsigned int current;
        const char* value;
        bool key;
        bool root;
        bool client_certificate;
        ConfigurationStatus status;
    };
    const auto A = ConfigurationStatus::Accepted;
    const auto R = ConfigurationStatus::Rejected;
    const Case cases[] = {
        // internal mode
        {true, 1, "1", true, true, true, R},   // equal
        {true, 1, "0", true, true, true, R},   // down
        {true, 0, "1", true, false, false, A},
        {true, 0, "1", false, false, false, R},
        {true, 1, "2", true, true, false, A},
        {true, 1, "2", false, true, false, R},
        {true, 1, "2", true, false, false, R},
        {true, 1, "3", false, true, true, A},  // no key needed
        {true, 1, "3", true, true, false, R},
        {true, 1, "3", true, false, true, R},
        {true, 1, "4", true, true, true, R},
        {true, 1, "abc", true, true, true, R},
        {true, 0, "2x", true, true, true, R},
        // external mode: the events handler decides
        {false, 1, "2", true, true, false, A},
        {false, 1, "2", true, false, false, R},
        {false, 1, "3", false, true, true, A},
        {false, 1, "3", false, true, false, R},
        {false, 2, "2", true, true, true, R},
    };
    for (const auto& c : cases) {
        SecurityStation station(c.internal);
        station.ocpp_config.set("SecurityProfile", std::to_string(c.current));
        station.ocpp_config.set("AuthorizationKey", c.key ? "00112233445566778899" : "");
        if (c.root) {
            ASSERT_EQ(station.install(pki().pem("ca")).status, CertificateStatusEnumType::Accepted);
        }
        // An expired and a future root never count
        station.install(pki().pem("expired_root"));
        station.install(pki().pem("future_root"));
        if (c.client_certificate) {
            if (c.internal) {
                const std::string csr = station.pendingRequest();
                ASSERT_EQ(station.signedChain(pki().sign(csr, "ca")),
                          c.root ? CertificateSignedStatusEnumType::Accepted : CertificateSignedStatusEnumType::Rejected);
                if (!c.root) {
                    // Installed behind the check's back: the root is missing, not the certificate
                    CpCertificatesDatabase store(station.stack_config, station.database);
                    store.initDatabaseTable();
                    std::int64_t id = 0;
                    store.getCertificateRequest(id);
                    ASSERT_TRUE(store.installCertificate(id, Certificate(pki().sign(csr, "ca"))));
                }
            } else {
                station.certificates.has_client_certificate = true;
            }
        }
        EXPECT_EQ(station.manager->checkSecurityProfileParameter("SecurityProfile", c.value), c.status)
            << (c.internal ? "internal " : "external ") << c.current << " -> " << c.value;
    }
}

// Security events

// A critical event is a warning only when it tells of trouble; the station's routine ones are info
TEST(Ocpp16Security, EventLinesWarnOnlyOfTrouble) {
    struct Case {
        const char* type;
        bool caller_critical;
        const char* tag;
    };
    const Case cases[] = {
        {"StartupOfTheDevice", true, OCPP_LOG_TAG_INFO},  {"ResetOrReboot", true, OCPP_LOG_TAG_INFO},
        {"InvalidMessages", true, OCPP_LOG_TAG_INFO},     {"TamperDetectionActivated", false, OCPP_LOG_TAG_WARNING},
        {"MemoryExhaustion", false, OCPP_LOG_TAG_WARNING}, {"VendorSpecificCritical", true, OCPP_LOG_TAG_WARNING},
    };
    SecurityStation station;
    for (const auto& c : cases) {
        StdoutCapture output;
        EXPECT_TRUE(station.manager->logSecurityEvent(c.type, "", c.caller_critical)) << c.type;
        EXPECT_EQ(output.count(std::string(c.tag) + " - "), 1u) << c.type << "\n" << output.text();
        EXPECT_EQ(output.count("Security Event : type = " + std::string(c.type) + ", message = "), 1u) << c.type;
    }
}

TEST(Ocpp16Security, EventsAreStoredAndTheCriticalOnesNotifiedOrQueued) {
    struct Case {
        const char* type;
        bool caller_critical;
        bool notifications;
        bool frame;
        const char* stored_critical;
    };
    const Case cases[] = {
        {"TamperDetectionActivated", false, true, true, "1"},  // the table says critical
        {"InvalidMessages", true, true, false, "0"},           // the table says not
        {"VendorSpecificCritical", true, true, true, "1"},     // unknown: the caller decides
        {"VendorSpecificPlain", false, true, false, "0"},
        {"StartupOfTheDevice", true, false, false, "1"},       // notifications off: stored only
    };
    // Started with the link up: the critical events go to the request queue in their order (it
    // sends them; nothing waits for their answers), a stored row each time
    {
        SecurityStation station;
        station.start();
        ASSERT_TRUE(station.online());
        std::vector<std::string> queued;
        for (const auto& c : cases) {
            station.stack_config.set("SecurityEventNotificationEnabled", c.notifications ? "true" : "false");
            EXPECT_TRUE(station.manager->logSecurityEvent(c.type, "info", c.caller_critical)) << c.type;
            if (c.frame) queued.push_back(std::string(c.type) + "|info");
            EXPECT_EQ(station.events().back(), std::string(c.type) + "|info|" + c.stored_critical);
        }
        station.stack_config.set("SecurityEventNotificationEnabled", "true");
        // techInfo is cut to 255 characters, the stored message stays whole
        const std::string long_message(300, 'x');
        ASSERT_TRUE(station.manager->logSecurityEvent("MemoryExhaustion", long_message, false));
        queued.push_back("MemoryExhaustion|" + long_message.substr(0, 255));
        EXPECT_EQ(station.events().back(), "MemoryExhaustion|" + long_message + "|1");
        std::vector<std::string> sent;
        station.fifo.forEach([&](unsigned int connector, const std::string& action, const std::string& json, std::int64_t) {
            EXPECT_EQ(connector, 0u);
            EXPECT_EQ(action, "SecurityEventNotification");
            rapidjson::Document payload;
            payload.Parse(json.c_str());
            sent.push_back(text(payload, "type") + "|" + text(payload, "techInfo"));
        });
        EXPECT_EQ(sent, queued);
        EXPECT_EQ(station.csms.count("call"), 0) << "sent past the request queue";

        // Cleared: exactly one row remains, the clearing itself, queued
        ASSERT_TRUE(station.manager->clearSecurityEvents());
        EXPECT_EQ(station.events(), (std::vector<std::string>{"SecurityLogWasCleared||1"}));
        EXPECT_EQ(station.fifo.size(), queued.size() + 1);
    }
    // Started with the link down, and stopped: the critical events wait in the request queue
    for (bool started : {true, false}) {
        SecurityStation station;
        if (started) {
            station.start();
        }
        for (const auto& c : cases) {
            station.stack_config.set("SecurityEventNotificationEnabled", c.notifications ? "true" : "false");
            const size_t before = station.fifo.size();
            EXPECT_TRUE(station.manager->logSecurityEvent(c.type, "", c.caller_critical)) << c.type;
            ASSERT_EQ(station.fifo.size(), before + (c.frame ? 1u : 0u)) << c.type << (started ? " started" : " stopped");
            EXPECT_EQ(station.events().back(), std::string(c.type) + "||" + c.stored_critical);
        }
        unsigned int connector = 99;
        std::string action;
        rapidjson::Document payload;
        ASSERT_TRUE(station.fifo.front(connector, action, payload));
        EXPECT_EQ(connector, 0u);
        EXPECT_EQ(action, "SecurityEventNotification");
        EXPECT_EQ(text(payload, "type"), "TamperDetectionActivated");
        EXPECT_FALSE(payload.HasMember("techInfo"));
        EXPECT_TRUE(payload.HasMember("timestamp"));
    }
}

TEST(Ocpp16Security, ThreadsLogEventsWhileTheLogIsExported) {
    SecurityStation station;
    constexpr int THREADS = 4;
    constexpr int EVENTS = 50;
    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < EVENTS; i++) {
                // Critical ones go to the request queue as well: the manager is stopped
                const bool ok = station.manager->logSecurityEvent((i % 2) ? "ResetOrReboot" : "InvalidMessages",
                                                                  "thread " + std::to_string(t), false);
                failures += ok ? 0 : 1;
            }
            done++;
        });
    }
    int exports = 0;
    while ((done.load() < THREADS) || (exports == 0)) {
        const fs::path file = station.scratch / ("export" + std::to_string(exports++ % 4) + ".csv");
        failures += station.manager->exportSecurityEvents(file.string(), {}, {}) ? 0 : 1;
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(station.events().size(), static_cast<size_t>(THREADS * EVENTS));
    EXPECT_EQ(station.fifo.size(), static_cast<size_t>(THREADS * EVENTS / 2));
}

// CA certificates

TEST(Ocpp16Security, InstallListAndDeleteInBothModes) {
    const std::vector<std::string> expected = pki().opensslHashes("ca");
    for (bool internal : {true, false}) {
        SecurityStation station(internal);
        const std::string mode = internal ? "internal" : "external";
        EXPECT_EQ(station.list().status, GetInstalledCertificateStatusEnumType::NotFound) << mode;
        EXPECT_TRUE(station.list().certificateHashData.empty());

        EXPECT_EQ(station.install("not a certificate").status, CertificateStatusEnumType::Rejected) << mode;
        EXPECT_EQ(station.install(pki().pem("ca")).status, CertificateStatusEnumType::Accepted) << mode;
        EXPECT_EQ(station.facade.reconnects.load(), internal ? 1 : 0) << mode;
        EXPECT_EQ(station.install(pki().pem("expired_root")).status, CertificateStatusEnumType::Accepted) << mode;
        EXPECT_EQ(station.install(pki().pem("manufacturer"), CertificateUseEnumType::ManufacturerRootCertificate).status,
                  CertificateStatusEnumType::Accepted);

        // Hashes as openssl computes them; the expired root is listed too
        const auto listed = station.list();
        EXPECT_EQ(listed.status, GetInstalledCertificateStatusEnumType::Accepted);
        ASSERT_EQ(listed.certificateHashData.size(), 2u) << mode;
        const CertificateHashDataType& hash = listed.certificateHashData[0];
        EXPECT_EQ(hash.hashAlgorithm, HashAlgorithmEnumType::SHA256);
        EXPECT_EQ(hash.issuerNameHash.str(), expected[0]) << mode;
        EXPECT_EQ(hash.issuerKeyHash.str(), expected[1]) << mode;
        std::string serial = hash.serialNumber.str();
        serial.erase(std::remove(serial.begin(), serial.end(), ':'), serial.end());
        EXPECT_EQ(upper(serial), expected[2]) << mode;
        EXPECT_EQ(station.list(CertificateUseEnumType::ManufacturerRootCertificate).certificateHashData.size(), 1u);
        EXPECT_EQ(station.manager->getCaCertificates(CertificateUseEnumType::CentralSystemRootCertificate),
                  internal ? pki().pem("ca") + "\n" : std::string())
            << mode;

        // Internally the stored hashes answer whatever the algorithm; the events handler gets the
        // request's own algorithm. A second delete finds nothing
        CertificateHashDataType other = hash;
        other.hashAlgorithm = HashAlgorithmEnumType::SHA512;
        if (!internal) {
            other = SecurityStation::hashOf(pki().pem("ca"), HashAlgorithmEnumType::SHA512);
        }
        EXPECT_EQ(station.remove(other), DeleteCertificateStatusEnumType::Accepted) << mode;
        EXPECT_EQ(station.remove(other), DeleteCertificateStatusEnumType::NotFound) << mode;
        EXPECT_EQ(station.list().certificateHashData.size(), 1u);
    }
}

TEST(Ocpp16Security, InternalStoreLimitsRepeatsAndAdditionalRootCheck) {
    SecurityStation station;
    station.ocpp_config.set("CertificateStoreMaxLength", "2");
    EXPECT_EQ(station.install(pki().pem("ca")).status, CertificateStatusEnumType::Accepted);
    EXPECT_EQ(station.install(pki().pem("ca")).status, CertificateStatusEnumType::Accepted);
    EXPECT_EQ(station.list().certificateHashData.size(), 1u);

    station.ocpp_config.set("AdditionalRootCertificateCheck", "true");
    EXPECT_EQ(station.install(pki().pem("ca2")).status, CertificateStatusEnumType::Rejected);
    EXPECT_EQ(station.install(pki().pem("manufacturer"), CertificateUseEnumType::ManufacturerRootCertificate).status,
              CertificateStatusEnumType::Accepted);
    // Both uses count towards the bound
    station.ocpp_config.set("AdditionalRootCertificateCheck", "false");
    EXPECT_EQ(station.install(pki().pem("ca2")).status, CertificateStatusEnumType::Rejected);
    EXPECT_EQ(station.list().certificateHashData.size(), 1u);
}

TEST(Ocpp16Security, LastCentralSystemRootStaysUnderProfilesTwoAndThree) {
    // The events handler matches a request however it writes the hashes: the guard must too. The
    // root has a short serial, leaving room for leading zeros
    struct Spelling {
        const char* name;
        HashAlgorithmEnumType algorithm;
        bool upper_case;
        const char* serial_prefix;
    };
    const std::vector<Spelling> spellings = {
        {"sha256", HashAlgorithmEnumType::SHA256, false, ""},
        {"sha384", HashAlgorithmEnumType::SHA384, false, ""},
        {"SHA512", HashAlgorithmEnumType::SHA512, true, ""},
        {"SHA256 00serial", HashAlgorithmEnumType::SHA256, true, "00"},
    };
    for (bool internal : {true, false}) {
        for (unsigned int profile = 0; profile <= 3; profile++) {
            for (bool two_roots : {false, true}) {
                for (const auto& spelling : spellings) {
                    if (internal && (spelling.algorithm != HashAlgorithmEnumType::SHA256 || spelling.upper_case)) {
                        continue;  // the internal store answers its own SHA-256 texts
                    }
                    SecurityStation station(internal);
                    station.ocpp_config.set("SecurityProfile", std::to_string(profile));
                    station.install(pki().pem("short_serial_root"));
                    station.install(pki().pem("expired_root"));  // cannot verify anything: does not count
                    if (two_roots) {
                        station.install(pki().pem("ca2"));
                    }
                    CertificateHashDataType hash =
                        SecurityStation::hashOf(pki().pem("short_serial_root"), spelling.algorithm);
                    if (spelling.upper_case) {
                        hash.issuerNameHash.assign(upper(hash.issuerNameHash.str()));
                        hash.issuerKeyHash.assign(upper(hash.issuerKeyHash.str()));
                        hash.serialNumber.assign(spelling.serial_prefix + upper(hash.serialNumber.str()));
                    }
                    const bool kept = (profile >= 2) && !two_roots;
                    EXPECT_EQ(station.remove(hash),
                              kept ? DeleteCertificateStatusEnumType::Failed : DeleteCertificateStatusEnumType::Accepted)
                        << (internal ? "internal" : "external") << " profile " << profile
                        << (two_roots ? " two " : " one ") << spelling.name;
                    // The expired root itself can always go
                    EXPECT_EQ(station.remove(SecurityStation::hashOf(pki().pem("expired_root"))),
                              DeleteCertificateStatusEnumType::Accepted);
                }
            }
        }
    }
}

// Certificate requests

TEST(Ocpp16Security, CertificateRequestFollowsTheSettings) {
    struct Case {
        const char* key_type;
        const char* rsa_length;
        const char* curve;
        const char* hash;
        const char* state;
        /** Texts of `openssl req -text` the request must show */
        std::vector<std::string> shows;
    };
    const std::vector<Case> cases = {
        {"ec", "", "prime256v1", "sha256", "Savoie", {"ASN1 OID: prime256v1", "ecdsa-with-SHA256"}},
        {"ec", "", "secp384r1", "sha512", "Savoie", {"ASN1 OID: secp384r1", "ecdsa-with-SHA512"}},
        {"RSA", "4096", "", "SHA512", "Savoie", {"ASN1 OID: prime256v1", "ecdsa-with-SHA256"}},
        {"ec", "", "unknown", "sha384", "", {"ASN1 OID: prime256v1", "ecdsa-with-SHA384"}},
        {"rsa", "1024", "", "sha256", "Savoie", {"Public-Key: (2048 bit)", "sha256WithRSAEncryption"}},
        {"rsa", "3072", "", "sha384", "Savoie", {"Public-Key: (3072 bit)", "sha384WithRSAEncryption"}},
    };
    for (const auto& c : cases) {
        SecurityStation station;
        station.stack_config.set("ClientCertificateRequestKeyType", c.key_type);
        station.stack_config.set("ClientCertificateRequestRsaKeyLength", c.rsa_length);
        station.stack_config.set("ClientCertificateRequestEcCurve", c.curve);
        station.stack_config.set("ClientCertificateRequestHashType", c.hash);
        station.stack_config.set("ClientCertificateRequestSubjectState", c.state);
        const std::string csr = station.pendingRequest();
        const fs::path file = station.scratch / "request.csr";
        x509test::writeText(file, csr);
        const std::string out = x509test::mustRun("openssl req -verify -noout -text -in " + file.string());
        EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
        for (const auto& shown : c.shows) {
            EXPECT_NE(out.find(shown), std::string::npos) << c.key_type << " " << c.curve << ": " << shown << "\n" << out;
        }
        const std::string subject = std::string("Subject: C = FR, ") + (*c.state ? "ST = Savoie, " : "") +
                                    "L = Chambery, O = Example CPO, OU = Examples, CN = SN-42, "
                                    "emailAddress = ops@example.com";
        EXPECT_NE(out.find(subject), std::string::npos) << out;
    }

    // With a passphrase the stored key is encrypted, and only the newest request stays pending
    SecurityStation station;
    station.stack_config.set("TlsClientCertificatePrivateKeyPassphrase", "pass phrase");
    station.pendingRequest();
    station.pendingRequest();
    auto query = station.database.query("SELECT private_key, csr FROM CpCertificates;");
    ASSERT_TRUE(query && query->exec() && query->hasRows());
    EXPECT_EQ(query->getString(0).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    EXPECT_TRUE(query->getBool(1));
    EXPECT_FALSE(query->next());
}

// CertificateSigned

TEST(Ocpp16Security, CertificateSignedTrustsOnlyTheInstalledRoots) {
    enum class Leaf { Pending, Foreign, Garbage };
    struct Case {
        const char* name;
        bool internal;
        const char* installed_root;
        /** CA that signs the pending request */
        const char* signer;
        /** Further PEM blocks of the chain */
        std::vector<std::string> chain;
        Leaf leaf;
        long start;
        long end;
        bool at_max_length;
        CertificateSignedStatusEnumType status;
        bool reconnects;
    };
    const auto A = CertificateSignedStatusEnumType::Accepted;
    const auto R = CertificateSignedStatusEnumType::Rejected;
    const std::vector<Case> cases = {
        {"SignedByInstalledRoot", true, "ca", "ca", {}, Leaf::Pending, -60, 30 * DAY, false, A, true},
        {"WithIntermediate", true, "ca", "inter", {"inter"}, Leaf::Pending, -60, 30 * DAY, false, A, true},
        {"IntermediateMissing", true, "ca", "inter", {}, Leaf::Pending, -60, 30 * DAY, false, R, false},
        {"OwnRootNotInstalled", true, "ca", "rogue", {"rogue"}, Leaf::Pending, -60, 30 * DAY, false, R, false},
        {"InstalledRootExpired", true, "expired_root", "expired_root", {}, Leaf::Pending, -2 * DAY, 30 * DAY, false, R, false},
        {"ForeignKey", true, "ca", "ca", {}, Leaf::Foreign, -60, 30 * DAY, false, R, false},
        {"NotYetValid", true, "ca", "ca", {}, Leaf::Pending, DAY, 30 * DAY, false, A, false},
        {"Expired", true, "ca", "ca", {}, Leaf::Pending, -3 * DAY, -DAY, false, R, false},
        {"AtMaximumLength", true, "ca", "ca", {}, Leaf::Pending, -60, 30 * DAY, true, R, false},
        {"Garbage", true, "ca", "ca", {}, Leaf::Garbage, -60, 30 * DAY, false, R, false},
        {"ExternalSignedByInstalledRoot", false, "ca", "ca", {}, Leaf::Pending, -60, 30 * DAY, false, A, false},
        {"ExternalOwnRootNotInstalled", false, "ca", "rogue", {"rogue"}, Leaf::Pending, -60, 30 * DAY, false, R, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SecurityStation station(c.internal);
        station.install(pki().pem(c.installed_root));
        station.facade.reconnects = 0;
        std::string csr;
        if (c.internal) {
            csr = station.pendingRequest();
        } else {
            ocpp::x509::PrivateKey key(ocpp::x509::PrivateKey::Type::EC, 0, "");
            ocpp::x509::X509Document::Subject subject;
            subject.commonName = "SN-42";
            csr = ocpp::x509::CertificateRequest(subject, key, ocpp::x509::Sha2::Type::SHA256).pem();
        }
        std::string chain;
        switch (c.leaf) {
            case Leaf::Pending:
                chain = pki().sign(csr, c.signer, c.start, c.end);
                break;
            case Leaf::Foreign:
                chain = pki().pem("foreign");
                break;
            case Leaf::Garbage:
                chain = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
                break;
        }
        for (const auto& block : c.chain) {
            chain += pki().pem(block);
        }
        station.ocpp_config.set("CertificateSignedMaxChainSize",
                                std::to_string(c.at_max_length ? chain.size() : chain.size() + 1));
        EXPECT_EQ(station.signedChain(chain), c.status);
        EXPECT_EQ(station.facade.reconnects.load(), c.reconnects ? 1 : 0);

        std::string key;
        const std::string installed = station.manager->getChargePointCertificate(key);
        const bool usable_now = (c.status == A) && c.internal && (c.start <= 0);
        EXPECT_EQ(installed, usable_now ? chain : std::string());
        if (usable_now) {
            // The key handed out belongs to the certificate
            ocpp::x509::PrivateKey private_key(key, "");
            ASSERT_TRUE(private_key.isValid());
            EXPECT_EQ(Certificate(installed).publicKey(),
                      ocpp::x509::CertificateRequest(csr).publicKey());
        }
        if (c.internal && (c.status == R)) {
            // The request stays pending for a later good answer
            CpCertificatesDatabase store(station.stack_config, station.database);
            store.initDatabaseTable();
            std::int64_t id = 0;
            EXPECT_EQ(store.getCertificateRequest(id), csr);
        }
        if (!c.internal) {
            EXPECT_EQ(station.certificates.received.size(), (c.status == A) ? 1u : 0u);
        }
        const auto rows = station.events();
        EXPECT_EQ(rows.size(), (c.status == A) ? 0u : 1u);
        if (c.status == R) {
            EXPECT_EQ(rows.at(0), "InvalidChargePointCertificate||0");
        }
    }
}

TEST(Ocpp16Security, TriggeredRequestIsSignedAndInstalledOverTheLink) {
    SecurityStation station;
    station.start();
    ASSERT_TRUE(station.online());
    ASSERT_EQ(station.install(pki().pem("ca")).status, CertificateStatusEnumType::Accepted);
    auto* handler = station.triggers.extended[MessageTriggerEnumType::SignChargePointCertificate];
    ASSERT_NE(handler, nullptr);
    EXPECT_FALSE(station.manager->onTriggerMessage(MessageTriggerEnumType::BootNotification, {}));
    ASSERT_TRUE(handler->onTriggerMessage(MessageTriggerEnumType::SignChargePointCertificate, {}));

    auto request = station.csms.waitFor("call", [](const rapidjson::Document& d) {
        return std::string("SignCertificate") == d["method"].GetString();
    }, PATIENCE);
    ASSERT_TRUE(request);
    const std::string csr = text((*request)["params"], "csr");
    ASSERT_TRUE(ocpp::x509::CertificateRequest(csr).isValid());

    const std::string chain = pki().sign(csr, "ca");
    auto answer = station.call("CertificateSigned", textParams({{"certificateChain", chain}}));
    ASSERT_TRUE(answer.ok) << answer.error_code;
    EXPECT_EQ(text(answer.result, "status"), "Accepted");
    EXPECT_EQ(station.facade.reconnects.load(), 2);  // the root, then the certificate
    std::string key;
    EXPECT_EQ(station.manager->getChargePointCertificate(key), chain);

    // The other handlers answer through the dispatcher as well
    answer = station.call("GetInstalledCertificateIds", R"({"certificateType":"CentralSystemRootCertificate"})");
    ASSERT_TRUE(answer.ok) << answer.error_code;
    EXPECT_EQ(text(answer.result, "status"), "Accepted");
    answer = station.call("InstallCertificate",
                          R"({"certificateType":"ManufacturerRootCertificate","certificate":"garbage"})");
    ASSERT_TRUE(answer.ok) << answer.error_code;
    EXPECT_EQ(text(answer.result, "status"), "Rejected");

    // A request that cannot be stored is not sent and leaves the pending one with its key
    const auto sign_call = [](const rapidjson::Document& d) {
        return std::string("SignCertificate") == d["method"].GetString();
    };
    ASSERT_TRUE(station.manager->generateCertificateRequest());
    request = station.csms.waitFor("call", sign_call, PATIENCE);
    ASSERT_TRUE(request);
    const std::string pending = station.storedRequest();
    EXPECT_EQ(text((*request)["params"], "csr"), pending);
    auto trigger = station.database.query(
        "CREATE TRIGGER refuse_rows BEFORE INSERT ON CpCertificates BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    ASSERT_TRUE(trigger && trigger->exec());
    EXPECT_FALSE(station.manager->generateCertificateRequest());
    EXPECT_EQ(station.storedRequest(), pending);
    trigger = station.database.query("DROP TRIGGER refuse_rows;");
    ASSERT_TRUE(trigger && trigger->exec());
    ASSERT_TRUE(station.manager->generateCertificateRequest());
    request = station.csms.waitFor("call", sign_call, PATIENCE);
    ASSERT_TRUE(request);
    EXPECT_NE(station.storedRequest(), pending);
    EXPECT_EQ(text((*request)["params"], "csr"), station.storedRequest());
    auto rows = station.database.query("SELECT count(id) FROM CpCertificates WHERE csr = TRUE;");
    ASSERT_TRUE(rows && rows->exec() && rows->hasRows());
    EXPECT_EQ(rows->getInt32(0), 1);

    ASSERT_TRUE(station.manager->stop());
    EXPECT_FALSE(station.manager->stop());
    EXPECT_FALSE(station.manager->signCertificate(ocpp::x509::CertificateRequest(csr)));

    // A request still to be made dies with its manager
    ASSERT_TRUE(station.manager->start(station.sender, station.dispatcher, station.triggers, station.config));
    ASSERT_TRUE(handler->onTriggerMessage(MessageTriggerEnumType::SignChargePointCertificate, {}));
    station.manager.reset();
}

// The charge point moving to security profile 3 with a certificate it had signed

namespace {
struct CpStation {
    CpStation() {
        stack.set("DatabasePath", (dir / "ocpp16.db").string());
        stack.set("JsonSchemasPath", std::string(KESL_SOURCE_DIR) + "/schemas/ocpp16/");
        stack.set("ChargePointIdentifier", "CP001");
        stack.set("ChargePointSerialNumber", "SN-42");
        stack.set("InternalCertificateManagementEnabled", "true");
        ocpp.set("SecurityProfile", "0");
    }
    testdir::ScratchDir dir;
    ocpp16test::StackConfig stack;
    ocpp16test::OcppConfig ocpp;
    ocpp16test::EventsHandler events;
};

std::string callJson(const std::string& method, const std::string& params) {
    return R"({"cmd":"call","method":")" + method + R"(","params":)" + params + "}";
}

}  // namespace

TEST(Ocpp16Security, ChargePointReconnectsWithItsNewClientCertificate) {
    NodePeer plain;
    ASSERT_TRUE(plain.start("cs16.js"));
    plain.command(R"({"cmd":"reply","method":"SignCertificate","result":{"status":"Accepted"}})");
    ASSERT_TRUE(plain.waitFor("replySet"));
    NodePeer tls;
    ASSERT_TRUE(tls.start("cs16.js", {},
                          {"CS16_TLS_CERT=" + pki().file("server.pem"), "CS16_TLS_KEY=" + pki().file("server.key"),
                           "CS16_TLS_CLIENT_CA=" + pki().file("ca.pem")}));

    CpStation station;
    station.stack.set("ConnectionUrl", "ws://127.0.0.1:" + std::to_string(plain.port()) + "/ocpp");
    station.stack.set("TlsClientCertificatePrivateKeyPassphrase", "first phrase");
    auto cp = ocpp::chargepoint::IChargePoint::create(station.stack, station.ocpp, station.events);
    ASSERT_TRUE(cp->start());
    ASSERT_TRUE(plain.waitFor("connected", nullptr, PATIENCE));

    // Root installed: reconnection
    plain.command(callJson("InstallCertificate", textParams({{"certificateType", "CentralSystemRootCertificate"},
                                                             {"certificate", pki().pem("ca")}})));
    auto answer = plain.waitFor("callResult", nullptr, PATIENCE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(text((*answer)["result"], "status"), "Accepted");
    ASSERT_TRUE(plain.waitFor("connected", nullptr, PATIENCE));

    // Triggered request, signed by the root: reconnection
    plain.command(callJson("ExtendedTriggerMessage", R"({"requestedMessage":"SignChargePointCertificate"})"));
    answer = plain.waitFor("callResult", nullptr, PATIENCE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(text((*answer)["result"], "status"), "Accepted");
    auto request = plain.waitFor("call", [](const rapidjson::Document& d) {
        return std::string("SignCertificate") == d["method"].GetString();
    }, PATIENCE);
    ASSERT_TRUE(request);
    const std::string chain = pki().sign(text((*request)["params"], "csr"), "ca");
    plain.command(callJson("CertificateSigned", textParams({{"certificateChain", chain}})));
    answer = plain.waitFor("callResult", nullptr, PATIENCE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(text((*answer)["result"], "status"), "Accepted");
    ASSERT_TRUE(plain.waitFor("connected", nullptr, PATIENCE));

    // Profile 3 now passes its check; the TLS central system sees the certificate
    station.stack.set("ConnectionUrl", "wss://127.0.0.1:" + std::to_string(tls.port()) + "/ocpp");
    plain.command(callJson("ChangeConfiguration", R"({"key":"SecurityProfile","value":"3"})"));
    answer = plain.waitFor("callResult", nullptr, PATIENCE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(text((*answer)["result"], "status"), "Accepted");
    auto auth = tls.waitFor("auth", nullptr, PATIENCE);
    ASSERT_TRUE(auth);
    EXPECT_EQ(text(*auth, "clientCert"), "SN-42");
    EXPECT_TRUE((*auth)["password"].IsNull());
    ASSERT_TRUE(tls.waitFor("connected", nullptr, PATIENCE));
    EXPECT_TRUE(cp->stop());
    cp.reset();

    // A changed passphrase no longer opens the stored key: said, not silently dropped
    station.stack.set("TlsClientCertificatePrivateKeyPassphrase", "second phrase");
    {
        StdoutCapture output;
        cp = ocpp::chargepoint::IChargePoint::create(station.stack, station.ocpp, station.events);
        cp->start();
        EXPECT_TRUE(output.waitFor("private key does not open"));
        cp->stop();
        cp.reset();
    }

    // The change is in the security log
    ocpp::database::Database db;
    ASSERT_TRUE(db.open((station.dir / "ocpp16.db").string()));
    auto query = db.query("SELECT count(*) FROM SecurityLogs WHERE type='ReconfigurationOfSecurityParameters' AND "
                          "message='SecurityProfile : 3' AND critical=0;");
    ASSERT_TRUE(query && query->exec() && query->hasRows());
    EXPECT_EQ(query->getInt32(0), 1);
}

TEST(Ocpp16Security, NoValidRootNoConnectionUnderInternalManagement) {
    // The system's CAs would trust the server: they must not be asked
    NodePeer tls;
    ASSERT_TRUE(tls.start("cs16.js", {},
                          {"CS16_TLS_CERT=" + pki().file("server.pem"), "CS16_TLS_KEY=" + pki().file("server.key")}));
    ASSERT_EQ(::setenv("SSL_CERT_FILE", pki().file("ca.pem").c_str(), 1), 0);
    CpStation station;
    station.stack.set("ConnectionUrl", "wss://127.0.0.1:" + std::to_string(tls.port()) + "/ocpp");
    station.ocpp.set("SecurityProfile", "2");
    station.ocpp.set("AuthorizationKey", "31323334353637383930313233343536");
    std::string log;
    bool started = true;
    {
        StdoutCapture output;
        auto cp = ocpp::chargepoint::IChargePoint::create(station.stack, station.ocpp, station.events);
        started = cp->start();
        cp->stop();
        log = output.text();
    }
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_FALSE(started) << log;  // started, not connecting
    EXPECT_NE(log.find("No valid central system root certificate installed"), std::string::npos) << log;
    EXPECT_EQ(tls.count("connected"), 0);
}
