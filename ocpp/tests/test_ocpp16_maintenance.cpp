// The maintenance manager against the ocpp-rpc central system in strict mode and a local HTTP
// file server: Reset, UnlockConnector, uploads and firmware updates with their notifications,
// triggers, retries and waits (through a recording clock), and stopping while a worker waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/security/isecurity_manager.h"
#include "chargepoint/ocpp16/maintenance/maintenance_manager.h"
#include "chargepoint/ocpp16/trigger/trigger_message_manager.h"
#include "fd_capture.h"
#include "ocpp16_manager_stack.h"
#include "ocpp16_maintenance_support.h"
#include "x509_test_pki.h"

using namespace std::chrono_literals;
using namespace ocpp::types::ocpp16;
using ocpp::chargepoint::ISecurityManager;
using ocpp::chargepoint::MaintenanceManager;
using ocpp::chargepoint::TriggerMessageManager;
using ocpp::types::DateTime;
using ocpp::types::Optional;

namespace {

namespace fs = std::filesystem;
using maintenancetest::Firmware;
using maintenancetest::TestClock;

/** Records the security events; the export writes a small CSV file */
class Security : public ISecurityManager {
public:
    bool logSecurityEvent(const std::string& type, const std::string& message, bool critical) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(type + " [" + message + "] " + (critical ? "critical" : "normal"));
        return true;
    }
    bool exportSecurityEvents(const std::string& path, const Optional<DateTime>&, const Optional<DateTime>&) override {
        if (!export_ok) {
            return false;
        }
        x509test::writeText(path, EXPORT);
        return true;
    }
    bool clearSecurityEvents() override { return true; }
    std::string getCaCertificates(CertificateUseEnumType) override { return ca; }

    static constexpr const char* EXPORT = "timestamp,type\n2026-01-01T00:00:00Z,StartupOfTheDevice\n";
    std::mutex mutex;
    std::vector<std::string> events;
    bool export_ok = true;
    std::string ca;
};

const std::vector<std::string> NOTIFICATIONS = {"DiagnosticsStatusNotification", "LogStatusNotification",
                                                "FirmwareStatusNotification", "SignedFirmwareStatusNotification"};

struct Maintenance {
    Maintenance() : clock(std::make_shared<TestClock>(DateTime::now().timestamp())) {
        fs::create_directories(files);
    }
    ~Maintenance() {
        ms.stopLink();
        manager.reset();
    }

    /** Builds the manager and connects */
    void start() {
        trigger = std::make_unique<TriggerMessageManager>(ms.connectors, ms.converters, ms.dispatcher);
        build();
        ASSERT_TRUE(http.start("http_files.js", {files.string()}));
        ASSERT_TRUE(ms.connect());
        for (const auto& method : NOTIFICATIONS) {
            ms.csms.command(R"({"cmd":"reply","method":")" + method + R"(","result":{}})");
            ASSERT_TRUE(ms.csms.waitFor("replySet"));
        }
    }
    void build() {
        manager = std::make_unique<MaintenanceManager>(ms.stack_config, ms.ocpp_config, ms.internal_config, firmware,
                                                       ms.worker_pool, ms.converters, ms.dispatcher, ms.sender,
                                                       ms.connectors, *trigger, security, clock);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http.port()) + path; }

    /** The next n notifications the central system received: "<action> <status>[ <requestId>]" */
    std::vector<std::string> notifications(size_t n) {
        std::vector<std::string> seen;
        while (seen.size() < n) {
            auto call = ms.csms.waitFor("call");
            if (!call) {
                seen.push_back("(none)");
                break;
            }
            const rapidjson::Value& params = (*call)["params"];
            std::string line = peertest::text(*call, "method") + " " + peertest::text(params, "status");
            if (params.HasMember("requestId")) {
                line += " " + std::to_string(params["requestId"].GetInt());
            }
            seen.push_back(line);
        }
        return seen;
    }

    /** The HTTP requests, "<method> <url> <status>": waits for the expected number (the server is
     *  another process), then takes any further ones already seen */
    std::vector<std::string> requests(size_t expected) {
        std::vector<std::string> seen;
        while (auto request =
                   http.waitFor("request", nullptr, seen.size() < expected ? peertest::EVENT_TIMEOUT : 0ms)) {
            seen.push_back(peertest::text(*request, "method") + " " + peertest::text(*request, "url") + " " +
                           std::to_string((*request)["status"].GetInt()));
            last_body = peertest::text(*request, "body");
        }
        return seen;
    }

    /** Returns once the upload slot is free: a GetLog reaches the firmware only then */
    void waitUploadSlot() {
        const std::string saved = firmware.log_path;
        firmware.log_path.clear();
        const std::string probe =
            R"({"logType":"DiagnosticsLog","requestId":0,"log":{"remoteLocation":"http://127.0.0.1:1/"}})";
        EXPECT_TRUE(peertest::waitUntil([&] {
            const size_t before = firmware.count("getLog");
            ms.call("GetLog", probe);
            return firmware.count("getLog") > before;
        }));
        firmware.log_path = saved;
    }
    /** Returns once the firmware slot is free: a SignedUpdateFirmware gets its certificate checked only then */
    void waitFirmwareSlot() {
        const std::string probe = R"({"requestId":0,"firmware":{"location":"http://127.0.0.1:1/fw.bin",)"
                                  R"("retrieveDateTime":"2020-01-01T00:00:00Z","signingCertificate":"none","signature":""}})";
        EXPECT_TRUE(peertest::waitUntil(
            [&] { return peertest::text(ms.call("SignedUpdateFirmware", probe).result, "status") == "InvalidCertificate"; }));
        std::lock_guard<std::mutex> lock(security.mutex);
        security.events.clear();
    }

    /** A round trip after which every notification sent before is at the central system */
    void roundTrip() { ASSERT_TRUE(ms.call("Reset", R"({"type":"Soft"})").ok); }

    ocpp16test::ManagerStack ms;
    peertest::NodePeer http;
    fs::path files = ms.scratch / "served";
    std::shared_ptr<TestClock> clock;
    Security security;
    Firmware firmware;
    std::unique_ptr<TriggerMessageManager> trigger;
    std::unique_ptr<MaintenanceManager> manager;
    std::string last_body;
};

std::string base64Of(const std::string& text) { return ocpp::x509::base64::encode(text.data(), text.size()); }

}  // namespace

TEST(MaintenanceTest, ResetAndUnlockGiveTheFirmwaresAnswers) {
    Maintenance m;
    m.start();
    struct Case {
        const char* action;
        std::string params;
        bool reset_answer;
        UnlockStatus unlock_answer;
        const char* answer;
        const char* firmware_call;
    };
    const unsigned int beyond = m.ms.connectors.getCount() + 1;
    const std::vector<Case> cases = {
        {"Reset", R"({"type":"Soft"})", true, UnlockStatus::Unlocked, R"({"status":"Accepted"})", "resetRequested"},
        {"Reset", R"({"type":"Hard"})", false, UnlockStatus::Unlocked, R"({"status":"Rejected"})", "resetRequested"},
        {"UnlockConnector", R"({"connectorId":1})", true, UnlockStatus::UnlockFailed, R"({"status":"UnlockFailed"})",
         "unlockConnectorRequested"},
        {"UnlockConnector", R"({"connectorId":)" + std::to_string(beyond) + "}", true, UnlockStatus::Unlocked,
         R"({"status":"NotSupported"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        m.firmware.clear();
        m.firmware.reset_answer = c.reset_answer;
        m.firmware.unlock_answer = c.unlock_answer;
        auto answer = m.ms.call(c.action, c.params);
        ASSERT_TRUE(answer.ok) << answer.error_code;
        EXPECT_EQ(cp16test::json(answer.result), c.answer);
        EXPECT_EQ(m.firmware.count(c.firmware_call[0] ? c.firmware_call : "(any)"), c.firmware_call[0] ? 1u : 0u);
        if (!c.firmware_call[0]) {
            EXPECT_TRUE(m.firmware.calls().empty());
        }
    }
}

TEST(MaintenanceTest, GetDiagnosticsUploadsWithRetriesAndNotifies) {
    struct Case {
        const char* name;
        std::string location;
        /** Extra members of the request */
        std::string extra;
        /** Failures of the HTTP server before it takes the upload (-1: all) */
        int failures;
        std::vector<long> waits;
        std::vector<std::string> requests;
        const char* final_status;
    };
    const std::vector<Case> cases = {
        {"success", "/diag", "", 0, {}, {"PUT /diag/diag.zip 201"}, "Uploaded"},
        {"trailing slash", "/diag/", "", 0, {}, {"PUT /diag/diag.zip 201"}, "Uploaded"},
        {"failure without retries", "/diag", "", -1, {}, {"PUT /diag/diag.zip 500"}, "UploadFailed"},
        {"retries 0", "/diag", R"(,"retries":0,"retryInterval":10)", -1, {}, {"PUT /diag/diag.zip 500"},
         "UploadFailed"},
        {"retries 3 all failing", "/diag", R"(,"retries":3,"retryInterval":10)", -1, {10, 10},
         {"PUT /diag/diag.zip 500", "PUT /diag/diag.zip 500", "PUT /diag/diag.zip 500"}, "UploadFailed"},
        {"retries 3 interval 0 waits a second", "/diag", R"(,"retries":3,"retryInterval":0)", -1, {1, 1},
         {"PUT /diag/diag.zip 500", "PUT /diag/diag.zip 500", "PUT /diag/diag.zip 500"}, "UploadFailed"},
        {"second attempt succeeds", "/diag", R"(,"retries":3,"retryInterval":10)", 1, {10},
         {"PUT /diag/diag.zip 500", "PUT /diag/diag.zip 201"}, "Uploaded"},
    };
    Maintenance m;
    const fs::path file = m.ms.scratch / "diag.zip";
    x509test::writeText(file, "diagnostics");
    m.firmware.diagnostics_file = file.string();
    m.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.waitUploadSlot();
        m.clock->clearWaits();
        m.http.command(R"({"cmd":"clear"})");
        if (c.failures != 0) {
            m.http.command(R"({"cmd":"fail","path":"/diag/diag.zip","status":500,"count":)" +
                           std::to_string(c.failures) + R"(,"id":2})");
            ASSERT_TRUE(m.http.waitFor("ack", [](const rapidjson::Document& d) { return d["id"].GetInt() == 2; }));
        }
        auto answer = m.ms.call("GetDiagnostics", R"({"location":")" + m.url(c.location) + "\"" + c.extra + "}");
        ASSERT_TRUE(answer.ok) << answer.error_code;
        EXPECT_EQ(cp16test::json(answer.result), R"({"fileName":"diag.zip"})");
        EXPECT_EQ(m.notifications(2), (std::vector<std::string>{"DiagnosticsStatusNotification Uploading",
                                                                std::string("DiagnosticsStatusNotification ") +
                                                                    c.final_status}));
        EXPECT_EQ(m.requests(c.requests.size()), c.requests);
        EXPECT_EQ(m.clock->waits(), c.waits);
        if (std::string(c.final_status) == "Uploaded") {
            EXPECT_EQ(m.last_body, base64Of("diagnostics"));
        }
    }
    // Afterwards the status is Idle again
    m.waitUploadSlot();
    auto trigger = m.ms.call("TriggerMessage", R"({"requestedMessage":"DiagnosticsStatusNotification"})");
    ASSERT_TRUE(trigger.ok);
    EXPECT_EQ(cp16test::json(trigger.result), R"({"status":"Accepted"})");
    EXPECT_EQ(m.notifications(1), std::vector<std::string>{"DiagnosticsStatusNotification Idle"});

    // Nothing to upload: no file name, no notification
    m.firmware.diagnostics_file.clear();
    auto none = m.ms.call("GetDiagnostics", R"({"location":")" + m.url("/diag") + "\"}");
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(cp16test::json(none.result), "{}");
}

TEST(MaintenanceTest, OneUploadAtATimeAndTriggersReportTheStateAtSendTime) {
    Maintenance m;
    const fs::path file = m.ms.scratch / "diag.zip";
    x509test::writeText(file, "diagnostics");
    m.firmware.diagnostics_file = file.string();
    m.firmware.log_path = file.string();
    m.start();
    m.http.command(R"({"cmd":"fail","path":"/diag/diag.zip","status":500,"count":1,"id":1})");
    ASSERT_TRUE(m.http.waitFor("ack"));
    m.clock->hold(true);
    const std::string request = R"({"location":")" + m.url("/diag") + R"(","retries":2,"retryInterval":30})";
    ASSERT_EQ(cp16test::json(m.ms.call("GetDiagnostics", request).result), R"({"fileName":"diag.zip"})");
    ASSERT_TRUE(m.clock->waitForWaits(1));

    // While the first waits for its second attempt
    EXPECT_EQ(cp16test::json(m.ms.call("GetDiagnostics", request).result), "{}");
    auto log = m.ms.call("GetLog", R"({"logType":"DiagnosticsLog","requestId":3,"log":{"remoteLocation":")" +
                                       m.url("/logs") + R"("}})");
    EXPECT_EQ(cp16test::json(log.result), R"({"status":"Rejected","filename":""})");
    ASSERT_TRUE(m.ms.call("TriggerMessage", R"({"requestedMessage":"DiagnosticsStatusNotification"})").ok);
    ASSERT_TRUE(m.ms.call("ExtendedTriggerMessage", R"({"requestedMessage":"LogStatusNotification"})").ok);
    // The triggered ones go out during the wait, after their answers; their order is the pool's
    std::vector<std::string> seen = m.notifications(3);
    std::sort(seen.begin() + 1, seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"DiagnosticsStatusNotification Uploading",
                                              "DiagnosticsStatusNotification Uploading", "LogStatusNotification Idle"}));
    m.clock->hold(false);
    EXPECT_EQ(m.notifications(1), std::vector<std::string>{"DiagnosticsStatusNotification Uploaded"});
    EXPECT_EQ(m.requests(2), (std::vector<std::string>{"PUT /diag/diag.zip 500", "PUT /diag/diag.zip 201"}));
    EXPECT_EQ(m.firmware.count("getDiagnostics"), 1u);
    EXPECT_EQ(m.firmware.count("getLog"), 0u);

    // The slot is free again
    m.waitUploadSlot();
    ASSERT_EQ(cp16test::json(m.ms.call("GetDiagnostics", request).result), R"({"fileName":"diag.zip"})");
    EXPECT_EQ(m.notifications(2), (std::vector<std::string>{"DiagnosticsStatusNotification Uploading",
                                                            "DiagnosticsStatusNotification Uploaded"}));
}

TEST(MaintenanceTest, GetLogUploadsTheFirmwaresLogOrTheSecurityLogExport) {
    struct Case {
        const char* name;
        const char* log_type;
        const char* security_log_entries;
        bool export_ok;
        const char* answer;
        std::vector<std::string> requests;
        std::string body;
    };
    Maintenance m;
    const fs::path log_file = m.ms.scratch / "app.log";
    x509test::writeText(log_file, "log lines");
    fs::create_directories(m.ms.scratch / "export");
    const std::vector<Case> cases = {
        {"diagnostics log", "DiagnosticsLog", "1000", true, R"({"status":"Accepted","filename":"app.log"})",
         {"PUT /logs/app.log 201"}, base64Of("log lines")},
        {"security log kept by the stack", "SecurityLog", "1000", true,
         R"({"status":"Accepted","filename":"security_logs.csv"})", {"PUT /logs/security_logs.csv 201"},
         base64Of(Security::EXPORT)},
        {"export failing", "SecurityLog", "1000", false, R"({"status":"Rejected","filename":""})", {}, ""},
        {"security log kept by the firmware", "SecurityLog", "0", true, R"({"status":"Accepted","filename":"app.log"})",
         {"PUT /logs/app.log 201"}, base64Of("log lines")},
    };
    m.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.waitUploadSlot();
        m.ms.stack_config.set("SecurityLogMaxEntriesCount", c.security_log_entries);
        m.security.export_ok = c.export_ok;
        const bool kept = (std::string(c.log_type) == "SecurityLog") && (std::string(c.security_log_entries) != "0");
        m.firmware.log_path = kept ? (m.ms.scratch / "export").string() : log_file.string();
        auto answer = m.ms.call("GetLog", std::string(R"({"logType":")") + c.log_type +
                                              R"(","requestId":7,"log":{"remoteLocation":")" + m.url("/logs") +
                                              R"("}})");
        ASSERT_TRUE(answer.ok) << answer.error_code;
        EXPECT_EQ(cp16test::json(answer.result), c.answer);
        if (!c.requests.empty()) {
            EXPECT_EQ(m.notifications(2), (std::vector<std::string>{"LogStatusNotification Uploading 7",
                                                                    "LogStatusNotification Uploaded 7"}));
        }
        m.roundTrip();
        EXPECT_EQ(m.requests(c.requests.size()), c.requests);
        EXPECT_EQ(m.last_body, c.body);
        m.last_body.clear();
    }
    // Nothing from the firmware: Rejected
    m.waitUploadSlot();
    m.firmware.log_path.clear();
    EXPECT_EQ(cp16test::json(m.ms.call("GetLog", R"({"logType":"DiagnosticsLog","requestId":8,"log":{"remoteLocation":")" +
                                                     m.url("/logs") + R"("}})")
                                 .result),
              R"({"status":"Rejected","filename":""})");
    // Afterwards Idle without requestId
    ASSERT_TRUE(m.ms.call("ExtendedTriggerMessage", R"({"requestedMessage":"LogStatusNotification"})").ok);
    EXPECT_EQ(m.notifications(1), std::vector<std::string>{"LogStatusNotification Idle"});
}

TEST(MaintenanceTest, UpdateFirmwareUnderProfile0WaitsDownloadsAndInstalls) {
    Maintenance m;
    x509test::writeText(m.files / "fw.bin", "firmware image");
    m.firmware.firmware_file = (m.ms.scratch / "fw.bin").string();
    m.start();
    const std::time_t start = m.clock->now().timestamp();

    // Retrieve date a minute ahead, download succeeding
    auto answer = m.ms.call("UpdateFirmware", R"({"location":")" + m.url("/fw.bin") + R"(","retrieveDate":")" +
                                                  DateTime(start + 60).str() + R"("})");
    ASSERT_TRUE(answer.ok) << answer.error_code;
    EXPECT_EQ(cp16test::json(answer.result), "{}");
    EXPECT_EQ(m.notifications(3),
              (std::vector<std::string>{"FirmwareStatusNotification Downloading", "FirmwareStatusNotification Downloaded",
                                        "FirmwareStatusNotification Installing"}));
    ASSERT_TRUE(m.firmware.waitFor("installFirmware"));
    EXPECT_EQ(m.clock->waits(), std::vector<long>{60});
    EXPECT_EQ(x509test::readText(m.firmware.firmware_file), "firmware image");
    EXPECT_EQ(m.firmware.count("installFirmware " + m.firmware.firmware_file), 1u);
    // Installing until the firmware reports
    ASSERT_TRUE(m.ms.call("TriggerMessage", R"({"requestedMessage":"FirmwareStatusNotification"})").ok);
    EXPECT_EQ(m.notifications(1), std::vector<std::string>{"FirmwareStatusNotification Installing"});
    EXPECT_TRUE(m.manager->notifyFirmwareUpdateStatus(true));
    EXPECT_EQ(m.notifications(1), std::vector<std::string>{"FirmwareStatusNotification Installed"});
    ASSERT_TRUE(m.ms.call("TriggerMessage", R"({"requestedMessage":"FirmwareStatusNotification"})").ok);
    EXPECT_EQ(m.notifications(1), std::vector<std::string>{"FirmwareStatusNotification Idle"});

    // Retrieve date past, download failing: no installation
    m.waitFirmwareSlot();
    m.clock->clearWaits();
    m.firmware.clear();
    answer = m.ms.call("UpdateFirmware", R"({"location":")" + m.url("/missing.bin") + R"(","retrieveDate":")" +
                                             DateTime(start - 60).str() + R"("})");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(m.notifications(2), (std::vector<std::string>{"FirmwareStatusNotification Downloading",
                                                            "FirmwareStatusNotification DownloadFailed"}));
    m.roundTrip();
    EXPECT_EQ(m.firmware.count("installFirmware"), 0u);
    EXPECT_TRUE(m.clock->waits().empty());

    // One update at a time: while one waits for its retrieve date the others are dropped or refused
    m.waitFirmwareSlot();
    m.clock->hold(true);
    const std::string later = R"({"location":")" + m.url("/fw.bin") + R"(","retrieveDate":")" +
                              DateTime(start + 600).str() + R"("})";
    ASSERT_TRUE(m.ms.call("UpdateFirmware", later).ok);
    ASSERT_TRUE(m.clock->waitForWaits(1));
    EXPECT_EQ(cp16test::json(m.ms.call("UpdateFirmware", later).result), "{}");
    auto refused = m.ms.call("SignedUpdateFirmware",
                             R"({"requestId":5,"firmware":{"location":")" + m.url("/fw.bin") +
                                 R"(","retrieveDateTime":"2020-01-01T00:00:00Z",)"
                             R"("signingCertificate":"garbage","signature":"AAAA"}})");
    EXPECT_EQ(cp16test::json(refused.result), R"({"status":"Rejected"})");
    m.clock->hold(false);
    EXPECT_EQ(m.notifications(3),
              (std::vector<std::string>{"FirmwareStatusNotification Downloading", "FirmwareStatusNotification Downloaded",
                                        "FirmwareStatusNotification Installing"}));
    m.roundTrip();
    EXPECT_EQ(m.firmware.count("updateFirmwareRequested"), 2u);
}

TEST(MaintenanceTest, UpdateFirmwareAboveProfile0IsNotSupportedAndFetchesNothing) {
    Maintenance m;
    m.ms.ocpp_config.set("SecurityProfile", "1");
    m.start();
    testfd::FdCapture out(1);
    auto answer = m.ms.call("UpdateFirmware", R"({"location":")" + m.url("/fw.bin") +
                                                  R"(","retrieveDate":"2020-01-01T00:00:00Z"})");
    const std::string log = out.finish();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error_code, "NotSupported");
    EXPECT_NE(log.find("UpdateFirmware refused under security profile 1 : use SignedUpdateFirmware"),
              std::string::npos);
    m.roundTrip();
    EXPECT_TRUE(m.requests(0).empty());
    EXPECT_EQ(m.firmware.count("updateFirmwareRequested"), 0u);
    EXPECT_EQ(m.firmware.count("downloadFile"), 0u);
    EXPECT_EQ(m.ms.csms.count("call"), 0);
}

TEST(MaintenanceTest, LocationPasswordsAreNotLogged) {
    Maintenance m;
    const fs::path file = m.ms.scratch / "diag.zip";
    x509test::writeText(file, "diagnostics");
    m.firmware.diagnostics_file = file.string();
    m.firmware.firmware_file = (m.ms.scratch / "fw.bin").string();
    m.start();
    const std::string location =
        "http://operator:s3cr3t@127.0.0.1:" + std::to_string(m.http.port()) + "/diag";
    testfd::FdCapture out(1);
    ASSERT_TRUE(m.ms.call("GetDiagnostics", R"({"location":")" + location + R"("})").ok);
    EXPECT_EQ(m.notifications(2).back(), "DiagnosticsStatusNotification Uploaded");
    ASSERT_TRUE(m.ms.call("UpdateFirmware", R"({"location":")" + location + R"(/fw.bin","retrieveDate":"2020-01-01T00:00:00Z"})").ok);
    EXPECT_EQ(m.notifications(2).back(), "FirmwareStatusNotification DownloadFailed");
    const std::string log = out.finish();
    // The password reached the server, not the log
    auto request = m.http.waitFor("request");
    ASSERT_TRUE(request);
    EXPECT_EQ(peertest::text(*request, "auth"), "Basic " + base64Of("operator:s3cr3t"));
    EXPECT_NE(log.find("GetDiagnostics : URL = http://operator:"), std::string::npos);
    EXPECT_NE(log.find("Firmare update requested : location = http://operator:"), std::string::npos);
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

namespace {

/** The text as a JSON string member value */
std::string jsonString(const std::string& text) {
    rapidjson::Value value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return cp16test::json(value);
}

std::string signedRequest(int request_id, const std::string& location, const std::string& certificate,
                          const std::string& signature, std::time_t retrieve, Optional<std::time_t> install) {
    std::string firmware = R"({"location":")" + location + R"(","retrieveDateTime":")" + DateTime(retrieve).str() +
                           "\",";
    if (install.isSet()) {
        firmware += R"("installDateTime":")" + DateTime(install.value()).str() + "\",";
    }
    firmware += R"("signingCertificate":)" + jsonString(certificate) + R"(,"signature":")" + signature + "\"}";
    return R"({"requestId":)" + std::to_string(request_id) + R"(,"firmware":)" + firmware + "}";
}

std::string keyValue(ocpp::config::InternalConfigManager& config) {
    std::string value = "(none)";
    config.getKey(MaintenanceManager::SIGNED_FIRMWARE_UPDATE_ID_KEY, value);
    return value;
}

}  // namespace

TEST(MaintenanceTest, SignedUpdateFirmwareChecksTheCertificateAndTheSignature) {
    x509test::Pki pki;
    pki.root("mfr", "/CN=Manufacturer Root");
    pki.root("other", "/CN=Other Root");
    pki.root("self", "/CN=Self Signed Signer");
    pki.issue("signer", "/CN=Firmware Signer", "mfr");
    pki.issue("expired", "/CN=Expired Signer", "mfr", "leaf_ext", "20200101000000Z", "20210101000000Z");

    struct Case {
        const char* name;
        std::string certificate;
        bool internal;
        std::string ca;
        UpdateFirmwareStatusEnumType check_answer;
        bool good_signature;
        long retrieve_ahead;
        Optional<std::time_t> install_ahead;
        const char* status;
        std::vector<std::string> notifications;
        std::vector<long> waits;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"self-signed", pki.pem("self"), false, "", UpdateFirmwareStatusEnumType::Accepted, true, 0, {},
         "InvalidCertificate", {}, {}, false},
        {"expired", pki.pem("expired"), false, "", UpdateFirmwareStatusEnumType::Accepted, true, 0, {},
         "InvalidCertificate", {}, {}, false},
        {"not a certificate", "garbage", false, "", UpdateFirmwareStatusEnumType::Accepted, true, 0, {},
         "InvalidCertificate", {}, {}, false},
        {"no manufacturer root installed", pki.pem("signer"), true, "", UpdateFirmwareStatusEnumType::Accepted, true,
         0, {}, "InvalidCertificate", {}, {}, false},
        {"foreign root", pki.pem("signer"), true, pki.pem("other"), UpdateFirmwareStatusEnumType::Accepted, true, 0,
         {}, "InvalidCertificate", {}, {}, false},
        {"refused by the firmware", pki.pem("signer"), false, "", UpdateFirmwareStatusEnumType::RevokedCertificate,
         true, 0, {}, "RevokedCertificate", {}, {}, false},
        {"accepted, install date ahead", pki.pem("signer"), true, pki.pem("other") + pki.pem("mfr"),
         UpdateFirmwareStatusEnumType::Accepted, true, -10, Optional<std::time_t>(120), "Accepted",
         {"Downloading", "Downloaded", "SignatureVerified", "InstallScheduled", "Installing"}, {120}, true},
        {"wrong signature, retrieve date ahead", pki.pem("signer"), false, "", UpdateFirmwareStatusEnumType::Accepted,
         false, 30, {}, "Accepted", {"DownloadScheduled", "Downloading", "Downloaded", "InvalidSignature"}, {30},
         false},
    };

    Maintenance m;
    x509test::writeText(m.files / "fw.bin", "signed firmware image");
    x509test::mustRun("openssl dgst -sha256 -sign " + pki.path("signer.key").string() + " -out " +
                      pki.path("good.sig").string() + " " + (m.files / "fw.bin").string());
    const std::vector<uint8_t> good = x509test::readBytes(pki.path("good.sig"));
    const std::string good_signature = ocpp::x509::base64::encode(good.data(), good.size());
    x509test::writeText(pki.path("other.bin"), "another image");
    x509test::mustRun("openssl dgst -sha256 -sign " + pki.path("signer.key").string() + " -out " +
                      pki.path("bad.sig").string() + " " + pki.path("other.bin").string());
    const std::vector<uint8_t> bad = x509test::readBytes(pki.path("bad.sig"));
    const std::string bad_signature = ocpp::x509::base64::encode(bad.data(), bad.size());
    m.firmware.firmware_file = (m.ms.scratch / "fw.bin").string();
    m.start();
    EXPECT_EQ(keyValue(m.ms.internal_config), "");

    int request_id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        request_id++;
        m.waitFirmwareSlot();
        m.ms.stack_config.set("InternalCertificateManagementEnabled", c.internal ? "true" : "false");
        m.security.ca = c.ca;
        m.firmware.check_answer = c.check_answer;
        m.firmware.clear();
        m.clock->clearWaits();
        {
            std::lock_guard<std::mutex> lock(m.security.mutex);
            m.security.events.clear();
        }
        const std::time_t now = m.clock->now().timestamp();
        Optional<std::time_t> install;
        if (c.install_ahead.isSet()) {
            install = now + c.install_ahead.value();
        }
        auto answer = m.ms.call("SignedUpdateFirmware",
                                signedRequest(request_id, m.url("/fw.bin"), c.certificate,
                                              c.good_signature ? good_signature : bad_signature,
                                              now + c.retrieve_ahead, install));
        ASSERT_TRUE(answer.ok) << answer.error_code;
        EXPECT_EQ(cp16test::json(answer.result), std::string(R"({"status":")") + c.status + "\"}");
        std::vector<std::string> expected;
        for (const auto& status : c.notifications) {
            expected.push_back("SignedFirmwareStatusNotification " + status + " " + std::to_string(request_id));
        }
        EXPECT_EQ(m.notifications(expected.size()), expected);
        if (c.installed) {
            ASSERT_TRUE(m.firmware.waitFor("installFirmware"));
            EXPECT_EQ(keyValue(m.ms.internal_config), std::to_string(request_id));
            EXPECT_TRUE(m.manager->notifySignedUpdateFirmwareStatus(FirmwareStatusEnumType::Installed));
            EXPECT_EQ(m.notifications(1), std::vector<std::string>{"SignedFirmwareStatusNotification Installed " +
                                                                   std::to_string(request_id)});
        }
        m.roundTrip();
        EXPECT_EQ(m.clock->waits(), c.waits);
        EXPECT_EQ(m.firmware.count("installFirmware"), c.installed ? 1u : 0u);
        EXPECT_EQ(keyValue(m.ms.internal_config), "");
        std::lock_guard<std::mutex> lock(m.security.mutex);
        const bool invalid = std::string(c.status) == "InvalidCertificate";
        EXPECT_EQ(m.security.events,
                  invalid ? std::vector<std::string>{"InvalidFirmwareSigningCertificate [] normal"}
                          : std::vector<std::string>{});
    }
    // Ended: the extended trigger reports Idle without requestId
    m.waitFirmwareSlot();
    ASSERT_TRUE(m.ms.call("ExtendedTriggerMessage", R"({"requestedMessage":"FirmwareStatusNotification"})").ok);
    EXPECT_EQ(m.notifications(1), std::vector<std::string>{"SignedFirmwareStatusNotification Idle"});
}

TEST(MaintenanceTest, SignedUpdateRequestIdComesBackAfterARestart) {
    Maintenance m;
    m.ms.internal_config.createKey(MaintenanceManager::SIGNED_FIRMWARE_UPDATE_ID_KEY, "42");
    m.start();
    // The extended trigger reports the signed update, the plain one UpdateFirmware's state
    ASSERT_TRUE(m.ms.call("ExtendedTriggerMessage", R"({"requestedMessage":"FirmwareStatusNotification"})").ok);
    EXPECT_EQ(m.notifications(1), std::vector<std::string>{"SignedFirmwareStatusNotification Idle 42"});
    ASSERT_TRUE(m.ms.call("TriggerMessage", R"({"requestedMessage":"FirmwareStatusNotification"})").ok);
    EXPECT_EQ(m.notifications(1), std::vector<std::string>{"FirmwareStatusNotification Idle"});
    EXPECT_TRUE(m.manager->notifySignedUpdateFirmwareStatus(FirmwareStatusEnumType::Installed));
    EXPECT_EQ(m.notifications(1), std::vector<std::string>{"SignedFirmwareStatusNotification Installed 42"});
    EXPECT_EQ(keyValue(m.ms.internal_config), "");
}

TEST(MaintenanceTest, StopDuringAWaitIsPromptAndNothingFollows) {
    struct Case {
        const char* name;
        const char* action;
        std::string params;
        std::vector<std::string> before_stop;
        size_t requests;
    };
    const std::time_t later = DateTime::now().timestamp() + 3600;
    const std::vector<Case> cases = {
        {"retry wait of an upload", "GetDiagnostics", R"("retries":3,"retryInterval":600)",
         {"DiagnosticsStatusNotification Uploading"}, 1},
        {"retrieve wait of a firmware update", "UpdateFirmware",
         R"("retrieveDate":")" + DateTime(later).str() + "\"", {}, 0},
        {"retry wait of a firmware download", "UpdateFirmware",
         R"("retries":2,"retryInterval":600,"retrieveDate":"2020-01-01T00:00:00Z")",
         {"FirmwareStatusNotification Downloading"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Maintenance m;
        const fs::path file = m.ms.scratch / "diag.zip";
        x509test::writeText(file, "diagnostics");
        m.firmware.diagnostics_file = file.string();
        m.firmware.firmware_file = (m.ms.scratch / "fw.bin").string();
        m.start();
        m.http.command(R"({"cmd":"fail","path":"/x/diag.zip","status":500,"id":1})");
        ASSERT_TRUE(m.http.waitFor("ack"));
        m.clock->hold(true);
        const std::string location = std::string(c.action) == "GetDiagnostics" ? m.url("/x") : m.url("/missing.bin");
        ASSERT_TRUE(m.ms.call(c.action, R"({"location":")" + location + "\"," + c.params + "}").ok);
        ASSERT_TRUE(m.clock->waitForWaits(1));
        const auto begin = std::chrono::steady_clock::now();
        m.manager->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
        m.roundTrip();
        EXPECT_EQ(m.notifications(c.before_stop.size()), c.before_stop);
        // The round trip's answer came after anything sent before it
        EXPECT_EQ(m.ms.csms.count("call"), static_cast<int>(c.before_stop.size()));
        EXPECT_EQ(m.requests(c.requests).size(), c.requests);
        EXPECT_EQ(m.clock->waits().size(), 1u);
        EXPECT_EQ(m.firmware.count("installFirmware"), 0u);
        EXPECT_EQ(m.firmware.count("updateFirmwareRequested"), std::string(c.action) == "UpdateFirmware" ? c.requests : 0u);
    }
}

// The wait for a retrieve date in the year 9999 is beyond what the steady clock counts in
// nanoseconds: it still lasts until the stop, never returns at once
TEST(MaintenanceTest, AWaitBeyondTheSteadyClockRangeLastsUntilTheStop) {
    ocpp::chargepoint::StopSignal stop;
    ocpp::chargepoint::SystemMaintenanceClock clock;
    const std::chrono::seconds far(DateTime(253402300799).timestamp() - DateTime::now().timestamp());
    auto waited = std::async(std::launch::async, [&] { return clock.wait(far, stop); });
    EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
    stop.raise();
    EXPECT_FALSE(waited.get());
}

TEST(MaintenanceTest, ATriggeredNotificationDoesNotOutliveTheManager) {
    Maintenance m;
    m.start();
    // The trigger's job waits behind the blockers until after the stop, which drops it
    ocpp16test::WorkerBlockers blockers(m.ms.worker_pool, ocpp16test::ManagerStack::WORKER_THREADS);
    ASSERT_TRUE(m.ms.call("TriggerMessage", R"({"requestedMessage":"DiagnosticsStatusNotification"})").ok);
    m.manager->stop();
    blockers.release();
    m.roundTrip();
    EXPECT_EQ(m.ms.csms.count("call"), 0);
    // Notifications asked for afterwards are not sent either
    ASSERT_TRUE(m.ms.call("ExtendedTriggerMessage", R"({"requestedMessage":"LogStatusNotification"})").ok);
    EXPECT_FALSE(m.manager->notifyFirmwareUpdateStatus(true));
    m.roundTrip();
    EXPECT_EQ(m.ms.csms.count("call"), 0);
}

TEST(MaintenanceTest, ASignedUpdateThatCannotStartKeepsTheStoredRequestId) {
    x509test::Pki pki;
    pki.root("mfr", "/CN=Manufacturer Root");
    pki.issue("signer", "/CN=Firmware Signer", "mfr");
    Maintenance m;
    m.ms.internal_config.createKey(MaintenanceManager::SIGNED_FIRMWARE_UPDATE_ID_KEY, "42");
    m.ms.stack_config.set("InternalCertificateManagementEnabled", "false");
    m.start();
    m.manager->stop();
    // The certificate passes, the worker is refused after the stop
    auto answer = m.ms.call("SignedUpdateFirmware", signedRequest(43, m.url("/fw.bin"), pki.pem("signer"),
                                                                  base64Of("signature"), m.clock->now().timestamp(), {}));
    ASSERT_TRUE(answer.ok) << answer.error_code;
    EXPECT_EQ(cp16test::json(answer.result), R"({"status":"Rejected"})");
    EXPECT_EQ(m.firmware.count("checkFirmwareSigningCertificate"), 1u);
    EXPECT_EQ(keyValue(m.ms.internal_config), "42");
}
