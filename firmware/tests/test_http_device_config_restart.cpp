// Black-box: group and support settings changed through the HTTP API are there again after the
// service binary is stopped and started in the same folder.

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "http_test_support.h"
#include "service_process.h"

namespace {

using nlohmann::json;
using testproc::ServiceProcess;

const std::string kBinary = KESL_SERVICE_BINARY;

// The API's base address, from the service's start-up lines.
std::string baseUrl(ServiceProcess& service) {
    // The output is read once as it stands, so callers must first wait for a start-up line that is
    // printed after the port.
    const std::string out = service.out();
    const std::string listening = "HTTP server listening on 127.0.0.1:";
    const size_t at = out.find(listening);
    // An empty string tells the caller that the port line is not in the output.
    if (at == std::string::npos) return std::string();
    // std::stoi stops at the first non-digit, so everything the service printed after the port is
    // ignored: "8080\n[Main] ..." gives 8080. With no digit after the colon it throws.
    return "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + listening.size())));
}

httptest::Reply postJson(const std::string& url, const json& body) {
    return httptest::curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump(), url});
}

TEST(ServiceSettingsRestart, GroupAndSupportSettingsSurviveARestart) {
    testdir::ScratchDir dir;
    const json group = {{"topological_group_id", 11}, {"energy_group_id", 42}, {"is_master", true},
                        {"station_priority", 7},      {"slave_timeout_ms", 4000}};
    const json support = {
        {"allow_remote_support", true}, {"server_address", "support.example:2222"}, {"server_public_key", "K-1"}};
    {
        // The inner scope ends the first process object before the second is made. Both get the
        // same folder, the only thing that links the two runs.
        ServiceProcess service(kBinary, dir.path(), {}, dir.path());
        ASSERT_TRUE(service.waitForStdout("[Main] KESL service started")) << service.out() << service.err();
        const std::string base = baseUrl(service);
        ASSERT_FALSE(base.empty()) << service.out();
        const httptest::Reply g = postJson(base + "/device/group/config", group);
        EXPECT_EQ(g.status, 200) << g.body;
        EXPECT_EQ(g.body, "null");
        const httptest::Reply s = postJson(base + "/device/support/config", support);
        EXPECT_EQ(s.status, 200) << s.body;
        EXPECT_EQ(s.body, R"({"message":"Support config saved","success":true})");
        service.signal(SIGTERM);
        // The exit is awaited before the second start, so the two processes never share the folder
        // while both are running.
        ASSERT_EQ(service.wait(), 0) << service.err();
    }
    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    ASSERT_TRUE(service.waitForStdout("[Main] KESL service started")) << service.out() << service.err();
    const std::string base = baseUrl(service);
    const json readGroup = httptest::curl({base + "/device/group/config"}).json();
    // Compared key by key, because the reply also holds keys that were not sent, such as the one
    // checked next.
    for (auto it = group.begin(); it != group.end(); ++it) EXPECT_EQ(readGroup[it.key()], it.value()) << it.key();
    EXPECT_EQ(readGroup["discovery_enabled"], true);  // never sent: its default
    // All three support keys were sent, so here the whole document must match.
    EXPECT_EQ(httptest::curl({base + "/device/support/config"}).json(), support);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
}

}  // namespace
