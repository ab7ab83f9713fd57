// Black-box tests of the service binary's HTTP API under bad requests and bad clients: a refused
// LED strip leaves a station that starts again, slow clients of another address or of loopback
// do not keep a request from being answered, and a request the server cannot read to its own end
// closes its connection after one reply.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "service_process.h"

namespace {

using testproc::ServiceProcess;

const std::string kBinary = KESL_SERVICE_BINARY;

// The base URL of a started service, from its listening line.
std::string startedBase(ServiceProcess& service) {
    if (!service.waitForStdout("[Main] KESL service started")) return std::string();
    const std::string out = service.out();
    const std::string listening = "HTTP server listening on 127.0.0.1:";
    const size_t at = out.find(listening);
    if (at == std::string::npos) return std::string();
    return "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + listening.size())));
}

uint16_t portOf(const std::string& base) {
    return static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

httptest::Reply postJson(const std::string& url, const std::string& body) {
    return httptest::curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body, url});
}

TEST(ServiceHttpGuard, RefusedLedStripLeavesAStationThatStartsAgain) {
    testdir::ScratchDir dir;
    {
        ServiceProcess service(kBinary, dir.path(), {}, dir.path());
        const std::string base = startedBase(service);
        ASSERT_FALSE(base.empty()) << service.out() << service.err();
        struct Case {
            const char* what;
            const char* body;
        };
        const Case cases[] = {
            {"pin beyond the chip", R"({"model":"sk9822","led_count":10,"gpio_pin_for_data":200,"gpio_pin_for_clk":11})"},
            {"negative pin", R"({"model":"sk9822","led_count":10,"gpio_pin_for_data":-1,"gpio_pin_for_clk":11})"},
            {"pin beyond 16 bits", R"({"led_count":10,"gpio_pin_for_data":70000,"gpio_pin_for_clk":11})"},
            {"one pin for both", R"({"led_count":10,"gpio_pin_for_data":12,"gpio_pin_for_clk":12})"},
            {"count beyond any number", R"({"led_count":1e300})"},
        };
        for (const Case& c : cases) {
            const httptest::Reply reply = postJson(base + "/led-strip/add", c.body);
            EXPECT_EQ(reply.status, 400) << c.what << ": " << reply.body;
            EXPECT_EQ(reply.json().value("status", ""), "invalid_arguments") << c.what << ": " << reply.body;
        }
        const nlohmann::json strips = httptest::curl({base + "/led-strip/list"}).json();
        EXPECT_EQ(strips.dump().find("200"), std::string::npos) << strips;
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(), 0);
    }
    ServiceProcess again(kBinary, dir.path(), {}, dir.path());
    EXPECT_FALSE(startedBase(again).empty()) << again.out() << again.err();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
}

// The bytes of config.json and of the database with its write-ahead log.
std::map<std::string, std::string> storedFiles(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    for (const char* name : {"config.json", "database", "database-wal"}) {
        std::ifstream in(dir / name, std::ios::binary);
        std::ostringstream bytes;
        if (in) bytes << in.rdbuf();
        files[name] = bytes.str();
    }
    return files;
}

TEST(ServiceHttpGuard, RefusedWritesLeaveConfigurationAndDatabaseAsTheyWere) {
    testdir::ScratchDir dir;
    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    const std::string base = startedBase(service);
    ASSERT_FALSE(base.empty()) << service.out() << service.err();
    const std::map<std::string, std::string> before = storedFiles(dir.path());
    ASSERT_FALSE(before.at("config.json").empty());
    ASSERT_FALSE(before.at("database").empty());

    const char* const writeRoutes[] = {
        "/cp/add",          "/cloud/config",       "/device/config",   "/device/group/config",
        "/led/config",      "/led-strip/add",      "/led-zone/add",    "/energymeter/add",
        "/energymeter/config", "/rfid/reader/add", "/rfid/config",     "/rfid/card/add",
        "/simulator/add",   "/timer/add",          "/rs485/channel/add", "/buttons/config",
        "/coordination/config", "/protocols/config",
    };
    // Routes that create a device or store a switch from any object: a body of another kind
    // is refused as the caller's error.
    const std::set<std::string> objectOnly = {"/cp/add", "/cloud/config", "/energymeter/add", "/rfid/reader/add",
                                              "/simulator/add"};
    enum class Answer { CallersError, NotJsonOrNotObject };
    struct Bad {
        const char* body;
        Answer answer;
    };
    const Bad badBodies[] = {
        {"{\"name\":\"\xff\xfe\"}", Answer::CallersError},
        {"{\"name\":\"\xc0\xaf\"}", Answer::CallersError},  // an overlong "/"
        {"[1,2]", Answer::NotJsonOrNotObject},
        {"null", Answer::NotJsonOrNotObject},
        {"42", Answer::NotJsonOrNotObject},
        {"\"x\"", Answer::NotJsonOrNotObject},
        {"true", Answer::NotJsonOrNotObject},
        {"", Answer::NotJsonOrNotObject},
        {"{nope", Answer::NotJsonOrNotObject},
    };
    for (const char* route : writeRoutes) {
        for (const Bad& bad : badBodies) {
            const httptest::Reply reply = postJson(base + route, bad.body);
            const bool notJson = bad.body[0] == '\0' || bad.body[0] == '{';
            if (bad.answer == Answer::CallersError) {
                EXPECT_EQ(reply.status, 400) << route << " " << bad.body << ": " << reply.body;
                EXPECT_EQ(reply.body.find('\xff'), std::string::npos) << route << ": " << reply.body;
                EXPECT_TRUE(reply.json().is_object()) << route << ": " << reply.body;
            } else if (!notJson && objectOnly.count(route) != 0) {
                EXPECT_EQ(reply.status, 400) << route << " " << bad.body << ": " << reply.body;
            }
        }
    }
    // Members outside their range, and a serial path with more after a NUL.
    struct Case {
        const char* route;
        const char* body;
    };
    const Case ranges[] = {
        {"/led/config", R"({"brightness":1e300})"},
        {"/led/config", R"({"brightness":18446744073709551616})"},
        {"/led/config", R"({"night_mode":{"start_hour":24}})"},
        {"/led-zone/add", R"({"led_offset":-1,"led_count":5})"},
        {"/led-strip/add", R"({"led_count":1e300})"},
        {"/cp/add", R"({"manufacturer":"didodoza","connector_id":4294967296})"},
        {"/energymeter/add", R"({"serial_port":"/dev/ttyUSB0\u0000/../x"})"},
        {"/energymeter/add", R"({"ip_port":70000})"},
        {"/rfid/reader/add", R"({"rs485_id":-1})"},
    };
    for (const Case& c : ranges) {
        const httptest::Reply reply = postJson(base + c.route, c.body);
        EXPECT_EQ(reply.status, 400) << c.route << " " << c.body << ": " << reply.body;
        EXPECT_EQ(reply.json().value("status", ""), "invalid_arguments") << c.route << " " << c.body << ": " << reply.body;
        EXPECT_TRUE(reply.json().is_object()) << c.route << " " << c.body << ": " << reply.body;
    }
    const std::map<std::string, std::string> after = storedFiles(dir.path());
    for (const auto& [name, bytes] : before) {
        const auto it = after.find(name);
        ASSERT_NE(it, after.end()) << name;
        EXPECT_TRUE(it->second == bytes) << name << " changed";
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
}

// A connection from `source` to the service that sends `sent` and then nothing more.
int slowConnection(const char* source, uint16_t port, const std::string& sent) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server ended the connection (end of stream or reset) within `limit`; whatever it
// answered before is read and dropped.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[512];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
}

// Everything the server sends on `fd` until it closes the connection; false if it does not
// within `limit`.
bool readToClose(int fd, std::chrono::milliseconds limit, std::string& got) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
        got.append(buffer, static_cast<size_t>(n));
    }
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// What arrives on `fd` until `text` has been seen `count` times, the connection ends or `limit`
// passes.
std::string readUntil(int fd, const std::string& text, size_t count, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (occurrences(got, text) < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Requests sent back to back in one packet are answered in order on the connection, and a client
// that waits for "100 Continue" before its body gets it, then the reply.
TEST(ServiceHttpGuard, OneConnectionAnswersPipelinedAndContinuedRequests) {
    testdir::ScratchDir dir;
    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    const std::string base = startedBase(service);
    ASSERT_FALSE(base.empty()) << service.out() << service.err();
    const uint16_t port = portOf(base);
    const std::string pong = R"({"message":"pong","status":"ok"})";

    const int fd = slowConnection("127.0.0.1", port,
                                  "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /device/info HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_GE(fd, 0);
    const std::string replies = readUntil(fd, pong, 2, std::chrono::seconds(10));
    EXPECT_EQ(occurrences(replies, "HTTP/1.1 200 OK\r\n"), 3u) << replies;
    const size_t first = replies.find(pong);
    const size_t info = replies.find("\"timer_max_count\"");
    const size_t last = replies.rfind(pong);
    EXPECT_TRUE(first < info && info < last && last != std::string::npos) << replies;

    const std::string body = R"({"manufacturer":"didodoza","connector_id":4294967296})";
    const std::string head = "POST /cp/add HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Expect: 100-continue\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const std::string interim = readUntil(fd, "\r\n\r\n", 1, std::chrono::seconds(10));
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
    const std::string refused = readUntil(fd, "invalid_arguments", 1, std::chrono::seconds(10));
    EXPECT_EQ(refused.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("invalid_arguments"), std::string::npos) << refused;
    ::close(fd);

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
}

TEST(ServiceHttpGuard, SlowClientsOfAnotherAddressDoNotStarveTheApi) {
    testdir::ScratchDir dir;
    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    const std::string base = startedBase(service);
    ASSERT_FALSE(base.empty()) << service.out() << service.err();
    const uint16_t port = portOf(base);

    // Half of them stop inside the headers, the others inside a body.
    std::vector<int> slow;
    for (int i = 0; i < 100; ++i) {
        const std::string sent = i % 2 == 0 ? "GET /ping HTTP/1.1\r\n"
                                            : "POST /led/config HTTP/1.1\r\nContent-Length: 100\r\n\r\n{";
        const int fd = slowConnection("127.0.0.2", port, sent);
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    const auto asked = std::chrono::steady_clock::now();
    const httptest::Reply reply = httptest::curl({"--max-time", "1", base + "/ping"});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));

    // The slow connections are ended by the server: the refused ones at once, the admitted
    // ones at the end of their receive time.
    for (const int fd : slow) {
        EXPECT_TRUE(closedWithin(fd, std::chrono::seconds(15)));
        ::close(fd);
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
}

// 100 connections of the loopback address (exempt from the per-address bound) send a head a byte
// at a time: they wait outside the request threads, so a /ping of the same address is answered
// within a second after each round of bytes. None of them is answered; each ends at its receive
// limit.
TEST(ServiceHttpGuard, SlowLoopbackClientsDoNotStarveTheApi) {
    testdir::ScratchDir dir;
    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    const std::string base = startedBase(service);
    ASSERT_FALSE(base.empty()) << service.out() << service.err();
    const uint16_t port = portOf(base);

    const std::string head = "GET /device/info HTTP/1.1\r\nHost: x\r\n";  // never ends
    std::vector<int> slow;
    for (int i = 0; i < 100; ++i) {
        const int fd = slowConnection("127.0.0.1", port, head.substr(0, 1));
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    for (size_t round = 1; round <= 3; ++round) {
        for (const int fd : slow) ASSERT_EQ(::send(fd, head.data() + round, 1, MSG_NOSIGNAL), 1) << round;
        const auto asked = std::chrono::steady_clock::now();
        const httptest::Reply reply = httptest::curl({"--max-time", "1", base + "/ping"});
        EXPECT_EQ(reply.status, 200) << "round " << round << ": " << reply.body;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << "round " << round;
    }
    for (const int fd : slow) {
        std::string got;
        EXPECT_TRUE(readToClose(fd, std::chrono::seconds(15), got));
        EXPECT_EQ(got, "");
        ::close(fd);
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
}

// A request the server cannot read to its own end (a refused head, a body no route reads, a body
// of unknown length) gets one reply, which says "Connection: close", and the connection closes:
// the request in its bytes is never served. A request read to its end keeps the connection.
TEST(ServiceHttpGuard, RequestNotReadToItsEndGetsOneReplyAndClosesTheConnection) {
    testdir::ScratchDir dir;
    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    const std::string base = startedBase(service);
    ASSERT_FALSE(base.empty()) << service.out() << service.err();
    const uint16_t port = portOf(base);

    const std::string inner = "GET /device/info HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string innerBody = "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner;
    const std::string pong = R"({"message":"pong","status":"ok"})";
    struct Case {
        const char* what;
        std::string sent;
        size_t replies;
        bool closes;
    };
    const Case cases[] = {
        {"unknown version", "POST /device/config HTTP/0.1\r\nHost: x\r\nConnection: close\r\n" + innerBody, 1, true},
        {"empty line", "\r\n" + inner + inner, 1, true},
        {"request line without version", "POST /device/config\r\nHost: x\r\n" + innerBody, 1, true},
        {"unknown method", "BREW /device/config HTTP/1.1\r\nHost: x\r\n" + innerBody, 1, true},
        {"header line over the length limit",
         "POST /device/config HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9000, 'a') + "\r\n" + innerBody, 1, true},
        {"URI over the length limit", "POST /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n" + innerBody, 1,
         true},
        {"body of a GET, which no route reads", "GET /ping HTTP/1.1\r\nHost: x\r\n" + innerBody, 1, true},
        {"body of a request refused before its route",
         "POST /device/config HTTP/1.1\r\nHost: x\r\nOrigin: http://elsewhere.example\r\n" + innerBody, 1, true},
        {"length that is no number", "POST /device/config HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n" + inner,
         1, true},
        {"chunk size that is no number",
         "POST /device/config HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + inner, 1, true},
        {"body read to its end",
         "POST /cp/add HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]"
         "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n",
         2, false},
    };
    for (const Case& c : cases) {
        const int fd = slowConnection("127.0.0.1", port, c.sent);
        ASSERT_GE(fd, 0) << c.what;
        std::string got;
        if (c.closes) {
            EXPECT_TRUE(readToClose(fd, std::chrono::seconds(15), got)) << c.what << ": " << got;
            EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << c.what << ": " << got;
        } else {
            got = readUntil(fd, pong, 1, std::chrono::seconds(10));
            EXPECT_EQ(got.find("\r\nConnection: close\r\n"), std::string::npos) << c.what << ": " << got;
        }
        EXPECT_EQ(occurrences(got, "HTTP/1.1 "), c.replies) << c.what << ": " << got;
        EXPECT_EQ(got.find("\"timer_max_count\""), std::string::npos) << c.what << ": " << got;
        ::close(fd);
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
}

}  // namespace
