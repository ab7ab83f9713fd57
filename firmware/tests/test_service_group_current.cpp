// Black-box group current limiting of the service: switched on by the group settings, the
// station alone in its group elects itself master, and the stop step ends the worker before
// the coordination service.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "http_test_support.h"
#include "scratch_dir.h"
#include "service_process.h"
#include "support/test_pki.h"
#include "ws_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testproc::ServiceProcess;

bool hasThread(pid_t pid, std::string const& name) {
    for (auto const& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) return true;
    }
    return false;
}

}  // namespace

TEST(ServiceGroupCurrent, EnabledGroupLimitElectsTheLoneStationAndStopsWithCoordination) {
    testdir::ScratchDir dir;
    std::ifstream in(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json");
    json config = json::parse(in);
    config["services"] = {{"websocket", {{"port", wstest::freeTcpPort()}}}};
    config["group"]["energy_group_id"] = 5;
    config["group"]["group_current_limit_enabled"] = true;
    config["group"]["station_priority"] = 3;
    std::ofstream(dir.path() / "config.json") << config.dump(2);
    fs::permissions(dir.path() / "config.json", fs::perms(0600));
    // The station id is the serial number, the common name of the device certificate.
    fs::create_directories(dir.path() / "data/cert/client");
    ASSERT_TRUE(testsupport::TestPki::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-days", "1", "-subj", "/CN=GRP-1", "-keyout",
                              (dir.path() / "data/cert/client/device.key").string(), "-out",
                              (dir.path() / "data/cert/client/device.crt").string()}));

    ServiceProcess service(KESL_SERVICE_BINARY, dir.path(), {}, dir.path());
    // From the first answer of the HTTP server to the election, nothing is offered: no
    // allocation is in force yet.
    const std::string listening = "HTTP server listening on 127.0.0.1:";
    ASSERT_TRUE(service.waitForStdout(listening)) << service.out();
    const std::string early = service.out();
    const std::string status = "http://127.0.0.1:" +
                               std::to_string(std::stoi(early.substr(early.find(listening) + listening.size()))) +
                               "/device/current-limiter/status";
    int samples = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const httptest::Reply reply = httptest::curl({status});
        const bool elected = service.out().find("[MasterElection] This station elected as") != std::string::npos;
        if (reply.status == 200) {
            ++samples;
            EXPECT_EQ(json::parse(reply.body).value("available_current", -1.0f), 0.0f) << reply.body;
        }
        if (elected || std::chrono::steady_clock::now() > deadline) break;
    }
    EXPECT_GT(samples, 0);
    ASSERT_TRUE(service.waitForStdout("[Main] KESL service started")) << service.out();
    EXPECT_NE(service.out().find("[GroupCurrentLimit] Enabling with priority: 3, energyGroup: 5"), std::string::npos);
    EXPECT_TRUE(hasThread(service.pid(), "GroupCurrLimit"));
    ASSERT_TRUE(service.waitForStdout("[MasterElection] This station elected as MASTER")) << service.out();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.out();
    const std::string out = service.out();
    const size_t stopped = out.find("[GroupCurrentLimit] Worker thread stopped");
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(stopped, out.find("Station Coordination service stopped"));
}
