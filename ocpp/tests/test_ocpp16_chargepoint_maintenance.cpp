// The charge point's maintenance and ISO 15118 wiring against the ocpp-rpc central system and an
// HTTP file server: a clock given to the charge point serves the workers' waits, the firmware's
// reports reach the central system, and a stop during a wait ends it at once.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/chargepoint.h"
#include "messages_test_support.h"
#include "node_peer.h"
#include "ocpp16_maintenance_support.h"
#include "scratch_dir.h"
#include "support/ocpp16_config_doubles.h"
#include "tools/helpers/timer_pool.h"
#include "tools/helpers/worker_thread_pool.h"
#include "tools/x509/base64.h"
#include "x509_test_pki.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ocpp::types::ocpp16;
using maintenancetest::Firmware;
using maintenancetest::TestClock;
using ocpp::types::DateTime;
using peertest::NodePeer;

namespace {

// Fixture shared by the tests. A test fills in the firmware double, configuration and files first,
// then calls start(), because start() builds the charge point from them and connects it.
struct Station {
    Station() : clock(std::make_shared<TestClock>(DateTime::now().timestamp())) {
        stack.set("DatabasePath", (dir / "ocpp16.db").string());
        stack.set("JsonSchemasPath", std::string(KESL_SOURCE_DIR) + "/schemas/ocpp16/");
        stack.set("ChargePointIdentifier", "CP001");
        stack.set("InternalCertificateManagementEnabled", "false");
        ocpp.set("SecurityProfile", "0");
        fs::create_directories(dir / "served");
    }

    /** Starts the peers and the charge point; true once it is registered */
    bool start() {
        // The file server gets the directory at its start, so the constructor has to create it
        // beforehand.
        if (!cs.start("cs16.js") || !http.start("http_files.js", {(dir / "served").string()})) {
            return false;
        }
        // The central system is told to answer each of these notifications with an empty result.
        // Waiting for replySet after each command ensures the answers are in place before the
        // charge point exists and can send anything.
        for (const char* method : {"DiagnosticsStatusNotification", "FirmwareStatusNotification",
                                   "SignedFirmwareStatusNotification", "LogStatusNotification"}) {
            cs.command(std::string(R"({"cmd":"reply","method":")") + method + R"(","result":{}})");
            if (!cs.waitFor("replySet")) {
                return false;
            }
        }
        // The port is read from the running peer, so this has to follow cs.start() and precede the
        // construction of the charge point.
        stack.set("ConnectionUrl", "ws://127.0.0.1:" + std::to_string(cs.port()) + "/ocpp");
        cp = std::make_unique<ocpp::chargepoint::ChargePoint>(stack, ocpp, firmware, timer_pool, worker_pool);
        cp->setMaintenanceClock(clock);
        // A successful start() does not yet mean registered, so the status is polled until
        // Accepted. If start() fails, the polling is skipped.
        return cp->start() && peertest::waitUntil([&] { return cp->getRegistrationStatus() == RegistrationStatus::Accepted; });
    }

    /** The central system's CALL and the charge point's answer */
    std::string call(const std::string& method, const std::string& params) {
        // The params text is pasted in unquoted, so it must already be a complete JSON object.
        cs.command(R"({"cmd":"call","method":")" + method + R"(","params":)" + params + "}");
        auto pred = [&](const rapidjson::Document& d) { return peertest::text(d, "method") == method; };
        if (auto result = cs.waitFor("callResult", pred)) {
            rapidjson::Document copy;
            copy.CopyFrom((*result)["result"], copy.GetAllocator());
            // Some answers carry no status, such as the one to UpdateFirmware; these yield "ok",
            // while DataTransfer yields its own status, e.g. "Accepted".
            return peertest::text(copy, "status").empty() ? "ok" : peertest::text(copy, "status");
        }
        // The wait for a result has already used up its whole timeout, so an error would have
        // arrived by now and a zero timeout is enough. An error answer therefore costs the caller
        // that full timeout.
        auto error = cs.waitFor("callError", pred, 0ms);
        return error ? "error " + peertest::text(*error, "code") : "no answer";
    }

    /** The next CALL of the method the central system received: its status */
    std::string next(const std::string& method, std::chrono::milliseconds timeout = peertest::EVENT_TIMEOUT) {
        // A matched event is used up, so repeated calls walk through the notifications in order.
        // "(none)" marks a timeout and stays distinct from a CALL whose status is empty.
        auto call = cs.waitFor(
            "call", [&](const rapidjson::Document& d) { return peertest::text(d, "method") == method; }, timeout);
        return call ? peertest::text((*call)["params"], "status") : "(none)";
    }

    // Counts the CALLs of the method that have already arrived and removes them. Those taken
    // earlier by next() are not included, and later ones are not waited for.
    int calls(const std::string& method) {
        int n = 0;
        while (cs.waitFor("call", [&](const rapidjson::Document& d) { return peertest::text(d, "method") == method; },
                          0ms)) {
            n++;
        }
        return n;
    }

    // Valid only once the file server runs, since the port is part of it; the path must begin with
    // a slash.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http.port()) + path; }

    testdir::ScratchDir dir;
    ocpp16test::StackConfig stack;
    ocpp16test::OcppConfig ocpp;
    Firmware firmware;
    std::shared_ptr<TestClock> clock;
    std::shared_ptr<ocpp::helpers::TimerPool> timer_pool = std::make_shared<ocpp::helpers::TimerPool>();
    std::shared_ptr<ocpp::helpers::WorkerThreadPool> worker_pool = std::make_shared<ocpp::helpers::WorkerThreadPool>(2u);
    NodePeer cs;
    NodePeer http;
    // Declared last so that it is destroyed first, while the peers, pools, clock, firmware double,
    // configurations and directory still exist.
    std::unique_ptr<ocpp::chargepoint::ChargePoint> cp;
};

}  // namespace

TEST(ChargePointMaintenanceTest, FirmwareUpdateWaitsOnTheGivenClockAndTheFirmwareReportsTheEnd) {
    Station station;
    x509test::writeText(station.dir / "served" / "fw.bin", "image");
    station.firmware.firmware_file = (station.dir / "fw.bin").string();
    ASSERT_TRUE(station.start());
    // Taken from the test clock, not the system's, so that the retrieve date lies exactly 90
    // seconds ahead of the time the worker sees.
    const std::time_t now = station.clock->now().timestamp();
    EXPECT_EQ(station.call("UpdateFirmware", R"({"location":")" + station.url("/fw.bin") + R"(","retrieveDate":")" +
                                                 DateTime(now + 90).str() + R"("})"),
              "ok");
    EXPECT_EQ(station.next("FirmwareStatusNotification"), "Downloading");
    EXPECT_EQ(station.next("FirmwareStatusNotification"), "Downloaded");
    EXPECT_EQ(station.next("FirmwareStatusNotification"), "Installing");
    ASSERT_TRUE(station.firmware.waitFor("installFirmware"));
    // One wait of now + 90 - now = 90 seconds was asked of the clock, and no other. The clock does
    // not hold it, so the test need not last that long.
    EXPECT_EQ(station.clock->waits(), std::vector<long>{90});
    // The outcome after Installing comes from the firmware: false is reported as
    // InstallationFailed.
    EXPECT_TRUE(station.cp->notifyFirmwareUpdateStatus(false));
    EXPECT_EQ(station.next("FirmwareStatusNotification"), "InstallationFailed");
    EXPECT_TRUE(station.cp->notifySignedUpdateFirmwareStatus(FirmwareStatusEnumType::Installed));
    EXPECT_EQ(station.next("SignedFirmwareStatusNotification"), "Installed");

    // The ISO 15118 tunnel is wired to the data transfer manager
    EXPECT_EQ(station.call("DataTransfer",
                           R"({"vendorId":"org.openchargealliance.iso15118pnc","messageId":"GetInstalledCertificateIds","data":"{}"})"),
              "Accepted");
    EXPECT_EQ(station.firmware.count("iso15118GetInstalledCertificates"), 1u);
    EXPECT_TRUE(station.cp->stop());
}

TEST(ChargePointMaintenanceTest, StopDuringAWaitIsPromptAndNothingFollows) {
    struct Case {
        const char* name;
        const char* action;
        const char* notification;
        /** Members after the location */
        std::string params;
        /** Notifications before the stop */
        int before;
    };
    // The retrieve date is an hour ahead, so that worker waits before doing anything: 0
    // notifications. The diagnostics upload is tried at once, fails and then waits 900 seconds for
    // its retry: 1 notification.
    const std::vector<Case> cases = {
        {"retrieve wait", "UpdateFirmware", "FirmwareStatusNotification",
         R"("retrieveDate":")" + DateTime(DateTime::now().timestamp() + 3600).str() + "\"", 0},
        {"retry wait", "GetDiagnostics", "DiagnosticsStatusNotification", R"("retries":3,"retryInterval":900)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station station;
        const fs::path file = station.dir / "diag.zip";
        x509test::writeText(file, "diagnostics");
        station.firmware.diagnostics_file = file.string();
        station.firmware.firmware_file = (station.dir / "fw.bin").string();
        // Held waits keep the worker inside its wait until the stop; it is set before the start so
        // that the first wait is already caught.
        station.clock->hold(true);
        ASSERT_TRUE(station.start());
        // Nothing listens on port 1: every upload fails at once
        EXPECT_EQ(station.call(c.action, R"({"location":"http://127.0.0.1:1/up",)" + c.params + "}"), "ok");
        // Without this the stop could come before the worker has begun to wait, and the test would
        // not exercise the interruption.
        ASSERT_TRUE(station.clock->waitForWaits(1));
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(station.cp->stop());
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
        for (int i = 0; i < c.before; i++) {
            EXPECT_NE(station.next(c.notification), "(none)");
        }
        // The loop above took the expected notifications, so anything left would have been sent
        // because of the stop or after it.
        EXPECT_EQ(station.calls(c.notification), 0);
        EXPECT_EQ(station.clock->waits().size(), 1u);
        EXPECT_EQ(station.firmware.count("updateFirmwareRequested"), 0u);
        // The same number serves for uploads: 0 for the retrieve wait, 1 for the retry wait, so
        // the interrupted wait led to no second try.
        EXPECT_EQ(station.firmware.count("uploadFile"), static_cast<size_t>(c.before));
        station.cp.reset();
    }
}

TEST(ChargePointMaintenanceTest, GetLogUploadsTheSecurityLogExport) {
    Station station;
    station.stack.set("SecurityLogMaxEntriesCount", "100");
    fs::create_directories(station.dir / "export");
    station.firmware.log_path = (station.dir / "export").string() + "/";
    ASSERT_TRUE(station.start());
    // Logged before the first request so that both exports have a row to look for.
    EXPECT_TRUE(station.cp->logSecurityEvent("InvalidFirmwareSignature", "from the test", false));
    // Twice: the second export replaces the first file
    for (int request_id : {21, 22}) {
        SCOPED_TRACE(request_id);
        // Sent directly because call() returns only the status, and the filename is checked here
        // too.
        station.cs.command(R"({"cmd":"call","method":"GetLog","params":{"logType":"SecurityLog","requestId":)" +
                           std::to_string(request_id) + R"(,"log":{"remoteLocation":")" + station.url("/logs") +
                           R"("}}})");
        auto answer = station.cs.waitFor("callResult");
        ASSERT_TRUE(answer);
        EXPECT_EQ(msgtest::jsonText((*answer)["result"]), R"({"status":"Accepted","filename":"security_logs.csv"})");
        EXPECT_EQ(station.next("LogStatusNotification"), "Uploading");
        EXPECT_EQ(station.next("LogStatusNotification"), "Uploaded");
        auto request = station.http.waitFor("request");
        ASSERT_TRUE(request);
        // The exported file's name is appended to the remote location: "/logs" becomes
        // "/logs/security_logs.csv".
        EXPECT_EQ(peertest::text(*request, "url"), "/logs/security_logs.csv");
        // The file server reports the uploaded bytes as base64.
        const std::vector<uint8_t> body = ocpp::x509::base64::decode(peertest::text(*request, "body"));
        const std::string text(body.begin(), body.end());
        // With start position 0, rfind can match only at the beginning, so this checks that the
        // header row comes first.
        EXPECT_EQ(text.rfind("Timestamp,Type,Message\n", 0), 0u) << text;
        // Only the type and message columns are compared, as the timestamp before them varies.
        EXPECT_NE(text.find("InvalidFirmwareSignature,from the test"), std::string::npos) << text;
    }
    EXPECT_TRUE(station.cp->stop());
}
