// The HTTP service on 127.0.0.1 with curl as the client: start and bind, admission (token,
// Origin, rate limit), unrouted requests, status passthrough and the debug log of bodies.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "http_test_support.h"
#include "kesl/http/http_service_impl.h"
#include "log/logging.h"
#include "support/log_lines.h"

namespace {

using httptest::HttpServiceTest;
using httptest::Reply;
using nlohmann::json;

// A listening socket on 127.0.0.1 holding a port.
struct TakenPort {
    TakenPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~TakenPort() { ::close(fd); }
    int fd = -1;
    uint16_t port = 0;
};

class TokenTest : public HttpServiceTest {
protected:
    json httpConfig() const override { return {{"port", 0}, {"ip", "127.0.0.1"}, {"token", "s3cret-token"}}; }
};

TEST_F(TokenTest, EveryRouteButPingNeedsTheBearerToken) {
    const std::string none = "no Authorization header";
    const std::string other = "Authorization is not the bearer token";
    struct Case {
        std::string method, path, authorization;
        int status;
        std::string word;     // "status" of the reply
        std::string refusal;  // why the one warning says it refused, "" when it passed
    };
    const Case cases[] = {
        {"GET", "/device/status", "", 403, "unauthorized", none},
        {"GET", "/device/status", "Authorization: Bearer wrong", 403, "unauthorized", other},
        {"GET", "/device/status", "Authorization: Bearer s3cret-token-longer", 403, "unauthorized", other},
        {"GET", "/device/status", "Authorization: s3cret-token", 403, "unauthorized", other},
        {"GET", "/device/status", "Authorization: Bearer ", 403, "unauthorized", other},
        {"GET", "/device/status", "Authorization: Bearer s3cret-token", 200, "", ""},
        {"GET", "/ping", "", 200, "ok", ""},
        {"POST", "/ping", "", 403, "unauthorized", none},  // only GET /ping is open
        {"GET", "/pairing/start", "", 403, "unauthorized", none},
        {"DELETE", "/history", "", 403, "unauthorized", none},
        {"GET", "/no/such/route", "", 403, "unauthorized", none},
    };
    for (const Case& c : cases) {
        const std::string what = c.method + " " + c.path + " [" + c.authorization + "]";
        testsupport::LogLines log;
        std::vector<std::string> args;
        if (!c.authorization.empty()) args = {"-H", c.authorization};
        const Reply r = send(c.method, c.path, args);
        EXPECT_EQ(r.status, c.status) << what;
        if (!c.word.empty()) {
            EXPECT_EQ(r.json().value("status", ""), c.word) << what;
        }
        // A refusal is one warning saying what it is, without the token
        std::vector<std::string> warnings;
        for (const testsupport::LogLine& line : log.lines()) {
            if (line.level >= spdlog::level::warn) warnings.push_back(line.text);
        }
        if (c.refusal.empty()) {
            EXPECT_TRUE(warnings.empty()) << what << ": " << warnings.front();
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u) << what;
        EXPECT_NE(warnings[0].find("HTTP request " + c.method + " " + c.path +
                                   " from 127.0.0.1 refused with 403: " + c.refusal),
                  std::string::npos)
            << what << ": " << warnings[0];
        EXPECT_EQ(warnings[0].find("s3cret"), std::string::npos) << warnings[0];
    }
}

TEST(HttpServiceBind, WithoutTokenListensOnLoopbackWhateverTheAddress) {
    testsupport::LogLines log;
    testdir::ScratchDir dir;
    httptest::useConfig(dir / "config.json", json::parse(R"({"services":{"http":{"port":0,"ip":"0.0.0.0"}}})"));
    kesl::DeviceManager device;
    kesl::http::KESLHTTPService service;
    ASSERT_TRUE(service.start(device));
    EXPECT_EQ(service.listenAddress(), "127.0.0.1");
    EXPECT_TRUE(log.contains(spdlog::level::info, "has no token: listening on 127.0.0.1 instead of 0.0.0.0"));
    const Reply r = httptest::curl({"http://127.0.0.1:" + std::to_string(service.listenPort()) + "/ping"});
    EXPECT_EQ(r.status, 200);
    service.stop();
    EXPECT_FALSE(service.running());
}

TEST(HttpServiceBind, TakenPortFailsStartAndStopStillCompletes) {
    testsupport::LogLines log;
    TakenPort taken;
    testdir::ScratchDir dir;
    httptest::useConfig(dir / "config.json", json{{"services", {{"http", {{"port", taken.port}}}}}});
    kesl::DeviceManager device;
    kesl::http::KESLHTTPService service;
    EXPECT_FALSE(service.start(device));
    EXPECT_FALSE(service.running());
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "HTTP server could not be started on 127.0.0.1:" + std::to_string(taken.port)));
    service.stop();
}

TEST(HttpServiceConfig, BadValuesKeepTheDefaults) {
    struct Case {
        std::string http;
        uint16_t port;
        std::string warning;
    };
    const Case cases[] = {
        {R"({"port":"8080"})", kesl::http::KESLHTTPService::kDefaultPort, ""},
        {R"({"port":-5})", kesl::http::KESLHTTPService::kDefaultPort, ""},
        {R"({"port":70000})", kesl::http::KESLHTTPService::kDefaultPort, "HTTP service port 70000 is out of range"},
        {R"({"port":8080,"ip":5})", 8080, ""},
    };
    for (const Case& c : cases) {
        testsupport::LogLines log;
        testdir::ScratchDir dir;
        httptest::useConfig(dir / "config.json", json::parse(R"({"services":{"http":)" + c.http + "}}"));
        kesl::http::KESLHTTPService service;
        EXPECT_EQ(service.listenPort(), c.port) << c.http;
        EXPECT_EQ(service.listenAddress(), "127.0.0.1") << c.http;
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.contains(spdlog::level::warn, c.warning)) << c.http;
        }
    }
}

TEST(HttpRouteTable, EveryRouteOnceWithItsMethod) {
    using Impl = kesl::http::KESLHTTPService::KESLHTTPServiceImpl;
    std::map<std::string, int> perMethod;
    std::set<std::pair<std::string, std::string>> seen;
    for (const kesl::http::Route& route : Impl::routeTable()) {
        ++perMethod[route.method];
        EXPECT_TRUE(seen.insert({route.method, route.path}).second) << route.method << " " << route.path;
        EXPECT_EQ(std::string(route.path).find("/:"), std::string::npos) << route.path;
        EXPECT_TRUE(static_cast<bool>(route.handler)) << route.path;
    }
    EXPECT_EQ(perMethod, (std::map<std::string, int>{{"DELETE", 1}, {"GET", 59}, {"POST", 96}}));
}

// docs/http-api.md has one line "| METHOD | `path` | ..." per route of the table and none for
// a route the table does not have.
TEST(HttpRouteTable, TheReferenceHasOneLinePerRoute) {
    using Impl = kesl::http::KESLHTTPService::KESLHTTPServiceImpl;
    const std::string file = std::string(KESL_SOURCE_DIR) + "/docs/http-api.md";
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    std::map<std::pair<std::string, std::string>, int> documented;
    for (std::string line; std::getline(in, line);) {
        for (const char* method : {"GET", "POST", "DELETE", "PUT", "PATCH"}) {
            const std::string start = std::string("| ") + method + " | `";
            if (line.rfind(start, 0) != 0) continue;
            const size_t end = line.find('`', start.size());
            ASSERT_NE(end, std::string::npos) << line;
            ++documented[{method, line.substr(start.size(), end - start.size())}];
        }
    }
    std::set<std::pair<std::string, std::string>> routes;
    for (const kesl::http::Route& route : Impl::routeTable()) {
        const std::pair<std::string, std::string> key{route.method, route.path};
        routes.insert(key);
        EXPECT_EQ(documented[key], 1) << route.method << " " << route.path << ": one line in " << file;
    }
    for (const auto& [key, count] : documented) {
        EXPECT_TRUE(routes.count(key) != 0 || count == 0) << key.first << " " << key.second << " is no route";
    }
}

class PipelineTest : public HttpServiceTest {
protected:
    json httpConfig() const override {
        return {{"port", 0}, {"cors_allowed_origins", {"http://tool.local", "https://installer.example"}}};
    }
};

TEST_F(PipelineTest, UnroutedRequestsGetGeneralError) {
    testsupport::LogLines log;
    struct Case {
        std::string method, path;
    };
    const Case cases[] = {
        {"POST", "/device/info"}, {"GET", "/history"},      {"GET", "/device/info/"}, {"GET", "/Device/Info"},
        {"PUT", "/device/info"},  {"PATCH", "/ping"},        {"OPTIONS", "/ping"},     {"GET", "/device"},
        {"GET", "/device/infox"}, {"DELETE", "/device/info"},
    };
    for (const Case& c : cases) {
        const Reply r = send(c.method, c.path);
        EXPECT_EQ(r.status, 500) << c.method << " " << c.path;
        EXPECT_EQ(r.body, R"({"status":"general_error"})") << c.method << " " << c.path;
        EXPECT_EQ(r.header("access-control-allow-methods"), "POST") << c.method << " " << c.path;
    }
    EXPECT_TRUE(log.contains(spdlog::level::info, "Request: /Device/Info NOT processed"));
    // A query string is not part of the path.
    EXPECT_EQ(get("/device/info?x=1").status, 200);
    // Exec is refused while "allow_exec" is off.
    const Reply exec = postJson("/system/exec", json{{"argv", {"true"}}});
    EXPECT_EQ(exec.status, 403);
    EXPECT_EQ(exec.body, R"({"status":"request_denied"})");
}

TEST_F(PipelineTest, CorsEchoesOnlyListedOrigins) {
    struct Case {
        std::string method, path, origin;
        int status;
        std::string allowOrigin;  // "" = header absent
    };
    const Case cases[] = {
        {"GET", "/device/status", "http://tool.local", 200, "http://tool.local"},
        {"GET", "/device/status", "https://installer.example", 200, "https://installer.example"},
        {"GET", "/device/status", "http://evil.example", 403, ""},
        {"GET", "/device/status", "http://tool.local.evil", 403, ""},
        {"GET", "/device/status", "null", 403, ""},
        {"GET", "/ping", "http://evil.example", 200, ""},
        {"GET", "/device/status", "", 200, ""},
        {"OPTIONS", "/device/status", "http://tool.local", 204, "http://tool.local"},
        {"OPTIONS", "/device/status", "http://evil.example", 403, ""},
    };
    for (const Case& c : cases) {
        testsupport::LogLines log;
        std::vector<std::string> args;
        if (!c.origin.empty()) args = {"-H", "Origin: " + c.origin};
        const Reply r = send(c.method, c.path, args);
        const std::string what = c.method + " " + c.path + " from " + c.origin;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.header("access-control-allow-origin"), c.allowOrigin) << what;
        EXPECT_NE(r.header("access-control-allow-origin"), "*") << what;
        if (c.allowOrigin.empty()) {
            EXPECT_FALSE(r.hasHeader("access-control-allow-credentials")) << what;
        } else {
            EXPECT_EQ(r.header("vary"), "Origin") << what;
            EXPECT_EQ(r.header("access-control-allow-credentials"), "true") << what;
        }
        if (c.status == 403) {
            EXPECT_EQ(r.body, R"({"status":"request_denied"})") << what;
            // One line for the refusal
            EXPECT_EQ(log.count("HTTP request from Origin " + c.origin + " refused: not allowed"), 1u)
                << what;
            EXPECT_FALSE(log.contains("handler-set")) << what;
        }
        if (c.status == 204) {
            EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, DELETE") << what;
        }
    }
}

class TokenCorsTest : public HttpServiceTest {
protected:
    json httpConfig() const override {
        return {{"port", 0}, {"token", "t0ken"}, {"cors_allowed_origins", {"http://tool.local"}}};
    }
};

TEST_F(TokenCorsTest, PreflightNeedsNoTokenButTheRequestDoes) {
    const Reply preflight = send("OPTIONS", "/device/status", {"-H", "Origin: http://tool.local"});
    EXPECT_EQ(preflight.status, 204);
    const Reply without = get("/device/status", {"-H", "Origin: http://tool.local"});
    EXPECT_EQ(without.status, 403);
    EXPECT_EQ(without.header("access-control-allow-origin"), "http://tool.local");
    const Reply with = get("/device/status", {"-H", "Origin: http://tool.local", "-H", "Authorization: Bearer t0ken"});
    EXPECT_EQ(with.status, 200);
}

TEST_F(PipelineTest, RateLimitAppliesToOtherLoopbackAddresses) {
    testsupport::LogLines log;
    // One curl run sends all requests over one connection from 127.0.0.2.
    std::vector<std::string> args{"--interface", "127.0.0.2"};
    for (int i = 0; i < 15; ++i) args.push_back(url("/ping"));
    const Reply r = httptest::curl(args);
    ASSERT_EQ(r.statuses.size(), 15u) << r.body;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r.statuses[i], 200) << i;
    EXPECT_EQ(r.status, 429);
    const json body = r.json();
    EXPECT_EQ(body.value("error", ""), "rate_limit_exceeded");
    EXPECT_GT(body.value("retry_after_ms", 0), 0);
    EXPECT_LE(body.value("retry_after_ms", 0), 1000);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "handler-set status=429 for /ping (body preserved)"));
    // 127.0.0.1 is exempt.
    std::vector<std::string> local;
    for (int i = 0; i < 15; ++i) local.push_back(url("/ping"));
    for (int status : httptest::curl(local).statuses) EXPECT_EQ(status, 200);
}

TEST_F(PipelineTest, HandlerErrorRepliesPassThrough) {
    testsupport::LogLines log;
    const Reply r = send("POST", "/protocols/mqtt/cert-upload", {"-F", "type=ca"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"message":"No certificate file provided","success":false})");
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "handler-set status=400 for /protocols/mqtt/cert-upload (body preserved)"));
}

TEST_F(PipelineTest, ReplyLogIsCutAfter512BytesAndSecretsAreMasked) {
    logging::setLevel(spdlog::level::debug);
    testsupport::LogLines log;
    // The pairing start reply carries the code; the log shows the mask instead.
    const Reply pairing = get("/pairing/start");
    ASSERT_EQ(pairing.status, 200);
    const std::string code = pairing.json().value("pairing_code", "");
    ASSERT_EQ(code.size(), 6u);
    const std::vector<std::string> lines = log.matching("HTTP response: /pairing/start");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find(code), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"pairing_code\":\"********\""), std::string::npos) << lines[0];

    // Request bodies: secret members at any depth; other bodies as size and type only.
    log.clear();
    postJson("/protocols/developer",
             json{{"mqtt", {{"password", "hunter2"}}}, {"ocpp", {{"ocpp16", {{"AuthorizationKey", "ak-777"}}}}},
                  {"token", "tk-555"}, {"client_private_key", "pk-333"}});
    send("POST", "/protocols/ocpp/cert-upload", {"-F", "cert=-----BEGIN PRIVATE KEY-----xyz-----END PRIVATE KEY-----"});
    for (const testsupport::LogLine& line : log.lines()) {
        for (const char* secret : {"hunter2", "ak-777", "tk-555", "pk-333", "BEGIN PRIVATE KEY"}) {
            EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
        }
    }
    EXPECT_FALSE(log.matching("Body: <multipart form: cert (").empty());

    // A logged body of exactly 512 bytes is logged whole, 513 bytes are cut.
    for (size_t size : {512u, 513u}) {
        log.clear();
        // The support reply's length is fixed by the stored server address; its key is masked
        // in the log.
        const std::string key = "K-public";
        const std::string fixed = R"({"allow_remote_support":true,"server_address":"","server_public_key":"********"})";
        const std::string address(size - fixed.size(), 'a');
        json support{{"allow_remote_support", true}, {"server_address", address}, {"server_public_key", key}};
        kesl::ConfigManager::instance().setSection("support", support);
        const Reply r = get("/device/support/config");
        ASSERT_EQ(r.body.size(), size);
        std::string shown = r.body;
        shown.replace(shown.find(key), key.size(), "********");
        const std::vector<std::string> logged = log.matching("HTTP response: /device/support/config");
        ASSERT_EQ(logged.size(), 1u);
        const std::string expected = "HTTP response: /device/support/config (" + std::to_string(size) + " bytes) — " +
                                     shown.substr(0, 512) + (size > 512 ? "...[truncated]" : "");
        EXPECT_EQ(logged[0], expected);
    }

    // Without debug logging no body is logged at all.
    logging::setLevel(spdlog::level::info);
    log.clear();
    get("/pairing/start");
    EXPECT_TRUE(log.matching("HTTP response").empty());
    EXPECT_TRUE(log.matching("HTTP service received").empty());
}

}  // namespace
