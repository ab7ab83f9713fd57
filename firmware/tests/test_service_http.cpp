// Black-box tests of the service binary's HTTP API: it serves once started, a taken port
// ends the start-up, and shutdown stops it after the websocket server.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "http_test_support.h"
#include "service_process.h"

namespace {

using testproc::ServiceProcess;

const std::string kBinary = KESL_SERVICE_BINARY;

// Sets KESL_HTTP_PORT for the services launched while it lives.
struct HttpPortEnv {
    // The service inherits the environment when it is launched, so this must be constructed before
    // the ServiceProcess it is meant for.
    explicit HttpPortEnv(uint16_t port) { ::setenv("KESL_HTTP_PORT", std::to_string(port).c_str(), 1); }
    ~HttpPortEnv() { ::unsetenv("KESL_HTTP_PORT"); }
};

TEST(ServiceHttp, ServesAfterStartAndStopsAfterTheWebsocketServer) {
    testdir::ScratchDir dir;
    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    ASSERT_TRUE(service.waitForStdout("[Main] KESL service started")) << service.out() << service.err();
    const std::string out = service.out();
    const std::string listening = "HTTP server listening on 127.0.0.1:";
    const size_t at = out.find(listening);
    ASSERT_NE(at, std::string::npos) << out;
    // std::stoi stops at the first character that is no digit, so the log text after the port is
    // ignored: "40123\n..." gives 40123.
    const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + listening.size())));
    EXPECT_EQ(httptest::curl({base + "/ping"}).body, R"({"message":"pong","status":"ok"})");
    EXPECT_EQ(httptest::curl({base + "/device/info"}).status, 200);

    service.signal(SIGTERM);
    // SIGTERM has to lead to an orderly exit with code 0; the shutdown lines are read only after
    // the process has ended, when the log is complete.
    EXPECT_EQ(service.wait(), 0);
    const std::string all = service.out();
    const size_t start = all.find("Starting HTTP service ..");
    ASSERT_NE(start, std::string::npos);
    // A missing line gives npos, the largest size_t, so this fails when the device manager line is
    // absent as well as when it comes late.
    EXPECT_LT(all.find("Starting device manager services"), start);
    EXPECT_LT(start, all.find("Initializing Protocol Proxy Manager .."));
    const size_t stop = all.find("Stopping HTTP service ..");
    ASSERT_NE(stop, std::string::npos) << all;
    EXPECT_LT(all.find("Websocket service stopped"), stop);
    EXPECT_NE(all.find("HTTP server stopped."), std::string::npos);
}

TEST(ServiceHttp, TakenPortEndsTheStartUp) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the kernel picks a free port; getsockname below reads back
    // which one.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t port = ntohs(addr.sin_port);

    testdir::ScratchDir dir;
    int code = 0;
    std::string out;
    {
        // Declared before the service, so it is destroyed after it and the variable is set for the
        // whole launch.
        HttpPortEnv env(port);
        ServiceProcess service(kBinary, dir.path(), {}, dir.path());
        // No signal is sent: the process must end by itself because its port is taken.
        code = service.wait();
        out = service.out() + service.err();
    }
    ::close(fd);
    EXPECT_EQ(code, 255) << out;
    EXPECT_NE(out.find("HTTP server could not be started on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << out;
    EXPECT_NE(out.find("Failed to start HTTP service"), std::string::npos);
    // The proxy manager comes after the HTTP service in a normal start, so its line must not
    // appear here.
    EXPECT_EQ(out.find("Initializing Protocol Proxy Manager"), std::string::npos);
}

}  // namespace
