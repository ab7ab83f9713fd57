// Black-box tests of the service binary's HTTP API under bad requests and bad clients: a refused
// LED strip leaves a station that starts again, slow clients of another address or of loopback
// do not keep a request from being answered, a request the server cannot read to its own end
// closes its connection after one reply, and a head a proxy could read otherwise is refused.
// With the websocket server beside it: one client has one guess limit across both servers, and
// no refused or accepted request shows its token in the log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "scratch_dir.h"
#include "service_process.h"
#include "ws_test_support.h"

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

// The reply of the server on `port` of 127.0.0.1 to `sent` from `source`: what it sends until
// it closes the connection, or for an `upgraded` one the head of its reply (the connection
// stays open); empty when no connection could be made.
std::string exchange(const char* source, uint16_t port, const std::string& sent, bool upgraded = false) {
    const int fd = slowConnection(source, port, sent);
    if (fd < 0) return std::string();
    const std::string got = readUntil(fd, "\r\n\r\n", upgraded ? 1 : SIZE_MAX, std::chrono::seconds(30));
    ::close(fd);
    return got;
}

int statusOf(const std::string& reply) {
    return reply.rfind("HTTP/1.1 ", 0) == 0 && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

// The value of header `name` (lower case) of a reply's head; empty when absent.
std::string headerOf(const std::string& reply, const std::string& name) {
    std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const size_t at = head.find("\r\n" + name + ":");
    if (at == std::string::npos) return std::string();
    const size_t from = head.find_first_not_of(' ', at + name.size() + 3);
    return reply.substr(from, head.find("\r\n", from) - from);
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
// the request in its bytes is never served. A request read to its end keeps the connection. A
// head a proxy in front could read otherwise than the server (a length or a value cut at a byte
// that is no digit, a line ended at a stray CR or at a bare LF, which the library skips, a header
// line folded onto the one before, a head longer than 64 KiB) is refused with 400 and one log line, judged whole whatever its lines
// hold after a bare LF or beyond 64 KiB; the refusal of a HEAD has no body.
TEST(ServiceHttpGuard, RequestNotReadToItsEndGetsOneReplyAndClosesTheConnection) {
    testdir::ScratchDir dir;
    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    const std::string base = startedBase(service);
    ASSERT_FALSE(base.empty()) << service.out() << service.err();
    const uint16_t port = portOf(base);

    const std::string inner = "GET /device/info HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string innerBody = "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner;
    const std::string pong = R"({"message":"pong","status":"ok"})";
    const std::string nul(1, '\0');
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n";
    const auto pad = [](int lines) {
        std::string text;
        for (int i = 0; i < lines; ++i) text += "X-Pad-" + std::to_string(i) + ": " + std::string(7000, 'a') + "\r\n";
        return text;
    };
    struct Case {
        const char* what;
        std::string sent;
        size_t replies;
        bool closes;
        int status = 0;  // of the first reply; 0: not checked; 400: refused by the head check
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
         1, true, 400},
        {"a NUL after the digits of a length", ping + "Content-Length: 0" + nul + "\r\n\r\n" + inner, 1, true, 400},
        {"a NUL between the digits of a length", ping + "Content-Length: 0" + nul + "5\r\n\r\n" + inner, 1, true, 400},
        {"a sign before a length", ping + "Content-Length: +0\r\n\r\n" + inner, 1, true, 400},
        {"a percent-encoded length", ping + "Content-Length: 0%30\r\n\r\n" + inner, 1, true, 400},
        {"an empty length", ping + "Content-Length:\r\n\r\n" + inner, 1, true, 400},
        {"a space before the colon of a length", ping + "Content-Length : 0\r\n\r\n" + inner, 1, true, 400},
        {"a NUL in another header", ping + "X-Note: a" + nul + "b\r\n\r\n" + inner, 1, true, 400},
        {"a stray CR in another header", ping + "X-Note: a\rContent-Length: 0\r\n\r\n" + inner, 1, true, 400},
        {"a bare LF, then a length that is no number", "GET /ping HTTP/1.1\r\nHost: a\n\nContent-Length: 5x\r\n\r\n", 1,
         true, 400},
        {"a bare LF, then a NUL in a header", "GET /ping HTTP/1.1\r\nHost: a\n\nX-Note: a" + nul + "b\r\n\r\n" + inner,
         1, true, 400},
        {"a header line folded by a tab", ping + "\tTransfer-Encoding: chunked\r\n\r\n" + inner, 1, true, 400},
        {"a header line folded by a space", ping + " Content-Length: 5\r\n\r\n" + inner, 1, true, 400},
        {"a folded first header line", "GET /ping HTTP/1.1\r\n Host: x\r\n\r\n" + inner, 1, true, 400},
        {"a header line ended by a bare LF", ping + "X-Note: a\n\r\n" + inner, 1, true, 400},
        {"a request line ended by a bare LF", "GET /ping HTTP/1.1\nHost: x\r\n\r\n" + inner, 1, true, 400},
        {"a head over 64 KiB, then a NUL after a length", ping + pad(10) + "Content-Length: 0" + nul + "\r\n\r\n" + inner,
         1, true, 400},
        {"a head over 64 KiB, then a length that is no number", ping + pad(10) + "Content-Length: 5x\r\n\r\n" + inner, 1,
         true, 400},
        {"a head over 64 KiB", ping + pad(10) + "\r\n" + inner, 1, true, 400},
        {"a refused HEAD", "HEAD /ping HTTP/1.1\r\nHost: x\r\nX : y\r\n\r\n" + inner, 1, true, 400},
        {"a head of 56 KiB, read to its end",
         "POST /cp/add HTTP/1.1\r\nHost: x\r\n" + pad(8) + "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n[]" +
             ping + "\r\n",
         2, false},
        {"chunk size that is no number",
         "POST /device/config HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + inner, 1, true},
        {"body read to its end",
         "POST /cp/add HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]"
         "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n",
         2, false},
        {"a length with spaces around its digits",
         "POST /cp/add HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length:  2 \r\n\r\n[]" + ping +
             "\r\n",
         2, false},
    };
    const std::string kRefusalLine = "HTTP request from 127.0.0.1 refused: its head ";
    size_t refused = 0;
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
        if (c.status == 400) {
            // One refusal line each; the reply's body says why, but for a HEAD.
            ++refused;
            EXPECT_TRUE(peertest::waitUntil(
                [&] { return occurrences(service.out() + service.err(), kRefusalLine) >= refused; }))
                << c.what;
            const size_t headEnd = got.find("\r\n\r\n");
            EXPECT_EQ(headEnd == std::string::npos ? got : got.substr(headEnd + 4),
                      c.sent.rfind("HEAD ", 0) == 0 ? "" : R"({"status":"invalid_arguments"})")
                << c.what;
        }
        EXPECT_EQ(occurrences(got, "HTTP/1.1 "), c.replies) << c.what << ": " << got;
        if (c.status != 0) {
            EXPECT_EQ(statusOf(got), c.status) << c.what << ": " << got;
        }
        EXPECT_EQ(got.find("\"timer_max_count\""), std::string::npos) << c.what << ": " << got;
        ::close(fd);
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
    EXPECT_EQ(occurrences(service.out() + service.err(), kRefusalLine), refused);
}

constexpr char kToken[] = "Tok+en/42=";
constexpr char kTokenInQuery[] = "Tok%2Ben%2F42%3D";

// The simulated station with its websocket server on `wsPort` of the dual-stack wildcard and the
// HTTP API on `httpIp` with the token, at the log level `logLevel`.
void writeStation(const std::filesystem::path& dir, uint16_t wsPort, const std::string& httpIp, int logLevel) {
    std::ifstream in(std::filesystem::path(KESL_SOURCE_DIR) / "scripts/sim-station.json");
    nlohmann::json config = nlohmann::json::parse(in);
    config["services"] = {{"websocket", {{"port", wsPort}}}, {"http", {{"ip", httpIp}, {"token", kToken}}}};
    config["device"]["log_level_max"] = logLevel;
    std::ofstream(dir / "config.json") << config.dump(2);
    std::filesystem::permissions(dir / "config.json", std::filesystem::perms(0600));
}

// The port of the HTTP API's listening line, 0 before it.
uint16_t httpPortOf(ServiceProcess& service) {
    if (!service.waitForStdout("[Main] KESL service started")) return 0;
    const std::string out = service.out();
    const size_t at = out.find("HTTP server listening on ");
    if (at == std::string::npos) return 0;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

std::string websocketHandshake(const std::string& target, const std::string& extra) {
    return "GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extra + "\r\n";
}

// A client other than the station itself has one bucket of token guesses, whichever server it
// spends it on: the HTTP API bound to the IPv4 wildcard or to the dual-stack one, the websocket
// server on the dual-stack one, where an IPv4 client shows as "::ffff:<address>". Once one
// server answers it 429, the other one does too until a token has flowed back; both 429s say
// when to retry. A round in which the second request came too late to tell is run again.
TEST(ServiceLocalServers, OneClientHasOneGuessLimitAcrossHttpAndWebsocket) {
    const std::string websocketGuess = websocketHandshake("/", "Authorization: Bearer guess\r\n");
    const std::string httpRequest = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    struct Direction {
        const char* what;
        const char* from;
        bool websocketFirst;
    };
    const Direction directions[] = {
        {"websocket guesses, then the HTTP API", "127.0.0.2", true},
        {"HTTP requests, then a websocket guess", "127.0.0.3", false},
    };
    for (const char* httpIp : {"0.0.0.0", "::"}) {
        SCOPED_TRACE(std::string("HTTP API on ") + httpIp);
        testdir::ScratchDir dir;
        const uint16_t wsPort = wstest::freeTcpPort();
        writeStation(dir.path(), wsPort, httpIp, 2);
        ServiceProcess service(kBinary, dir.path(), {}, dir.path());
        const uint16_t httpPort = httpPortOf(service);
        ASSERT_NE(httpPort, 0) << service.out().substr(0, 4000);
        ASSERT_TRUE(wstest::acceptsConnections(wsPort));
        for (const Direction& d : directions) {
            SCOPED_TRACE(d.what);
            const uint16_t firstPort = d.websocketFirst ? wsPort : httpPort;
            const uint16_t thenPort = d.websocketFirst ? httpPort : wsPort;
            const std::string& first = d.websocketFirst ? websocketGuess : httpRequest;
            const std::string& then = d.websocketFirst ? httpRequest : websocketGuess;
            bool told = false;
            for (int round = 0; round < 40 && !told; ++round) {
                std::string refused;
                auto sentAt = std::chrono::steady_clock::now();
                for (int i = 0; i < 40 && statusOf(refused) != 429; ++i) {
                    sentAt = std::chrono::steady_clock::now();
                    refused = exchange(d.from, firstPort, first);
                }
                ASSERT_EQ(statusOf(refused), 429) << refused;
                EXPECT_FALSE(headerOf(refused, "retry-after").empty()) << refused;
                const size_t wait = refused.find("\"retry_after_ms\":");
                ASSERT_NE(wait, std::string::npos) << refused;
                const auto flowsBack = sentAt + std::chrono::milliseconds(std::stol(refused.substr(wait + 17)));
                const std::string second = exchange(d.from, thenPort, then);
                if (statusOf(second) == 429) {
                    EXPECT_GE(std::stoi(headerOf(second, "retry-after")), 1) << second;
                    told = true;
                } else {
                    // Answered before a token could have flowed back: a bucket of its own.
                    ASSERT_GE(std::chrono::steady_clock::now(), flowsBack) << second;
                }
            }
            EXPECT_TRUE(told);
        }
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(), 0);
    }
}

// Requests to both servers that carry the token (in the query or as a bearer) or a wrong one,
// refused by the servers' own checks or by the libraries under them, or accepted, the token also
// after a quote, a backslash, a percent sign, raw bytes, a space or a tab: no log line shows any
// part of a token, at the most verbose level either, and the websocket lines name the client
// by its IPv4 address.
TEST(ServiceLocalServers, NoLogLineShowsAToken) {
    testdir::ScratchDir dir;
    const uint16_t wsPort = wstest::freeTcpPort();
    writeStation(dir.path(), wsPort, "127.0.0.1", 8);
    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    const uint16_t httpPort = httpPortOf(service);
    ASSERT_NE(httpPort, 0) << service.out().substr(0, 4000);
    ASSERT_TRUE(wstest::acceptsConnections(wsPort));

    const std::string query = std::string("/?token=") + kTokenInQuery;
    const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
    const std::string guess = "Authorization: Bearer guess-0451\r\n";
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        std::string what;
        bool websocket;
        std::string sent;
        int status;  // 0: any refusal (400 or more); -1: any reply
    };
    std::vector<Case> cases = {
        {"a malformed second header line", true,
         "GET " + query + " HTTP/1.1\r\nHost::x\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n", 0},
        {"a header line without a colon", true,
         "GET " + query + " HTTP/1.1\r\nHost: x\r\nNoColon\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n", 0},
        {"a request line without a version", true, "GET " + query + "\r\nHost: x\r\n" + bearer + "\r\n", 0},
        {"an unknown websocket version", true,
         "GET " + query + " HTTP/1.1\r\nHost: x\r\n" + bearer + upgrade + "Sec-WebSocket-Version: 9\r\n\r\n", 0},
        {"no websocket key", true,
         "GET " + query + " HTTP/1.1\r\nHost: x\r\n" + bearer +
             "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
         0},
        {"a head over the library's limit", true,
         "GET " + query + " HTTP/1.1\r\nHost: x\r\n" + bearer + "X-Long: " + std::string(20000, 'a') + "\r\n\r\n", 0},
        {"a wrong token", true, websocketHandshake(query.substr(0, 8) + "guess-0451", ""), 403},
        {"a wrong bearer", true, websocketHandshake("/", guess), 403},
        {"an Origin not allowed", true, websocketHandshake(query, "Origin: http://elsewhere.example\r\n"), 403},
        {"plain HTTP with the token in the query", true, "GET " + query + " HTTP/1.1\r\nHost: x\r\n\r\n", 426},
        {"plain HTTP with the token as a bearer", true, "GET /x HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n", 426},
        {"the token in the query, accepted", true, websocketHandshake(query, ""), 101},
        {"the token as a bearer, accepted", true, websocketHandshake("/", bearer), 101},
        {"another scheme's credentials, relay only", true,
         websocketHandshake("/", std::string("Authorization: Basic ") + kToken + "\r\n"), 101},
        {"HTTP: a wrong bearer", false, "GET /device/info" + query.substr(1) + " HTTP/1.1\r\nHost: x\r\n" + guess + "\r\n",
         403},
        {"HTTP: a length that is no number", false,
         "POST /device/config" + query.substr(1) + " HTTP/1.1\r\nHost: x\r\n" + bearer + "Content-Length: 2x\r\n\r\n{}", 400},
        {"HTTP: an unknown method", false, "BREW " + query + " HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n", 0},
        {"HTTP: a URI over the limit", false,
         "GET /" + std::string(9000, 'a') + query.substr(1) + " HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n", 0},
        {"HTTP: the token, accepted", false,
         "GET /device/status" + query.substr(1) + " HTTP/1.1\r\nHost: x\r\n" + bearer + "Connection: close\r\n\r\n", 200},
    };
    // Before the token in the query or the bearer value: bytes a filter of the quoted text of a
    // library line could stop at.
    const std::string before[] = {"\"", "a\"&token=", "\\", "%", "%22", "\xff\x01", "a ", "a\t", "a\"\\ \t%"};
    for (const std::string& odd : before) {
        const std::string target = "/?" + odd + kToken;
        const std::string value = "Authorization: Bearer " + odd + kToken + "\r\n";
        const std::string id =
            " (before the token: " + nlohmann::json(odd).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ")";
        cases.push_back({"a malformed second header line" + id, true,
                         "GET " + target + " HTTP/1.1\r\nHost::x\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n", 0});
        cases.push_back({"a handshake" + id, true, websocketHandshake(target, ""), -1});
        cases.push_back({"a bearer" + id, true, websocketHandshake("/", value), -1});
        cases.push_back({"plain HTTP" + id, true, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + value + "\r\n", -1});
        cases.push_back({"HTTP" + id, false, "GET /device/status" + target.substr(1) + " HTTP/1.1\r\nHost: x\r\n" + value + "\r\n", -1});
    }
    for (const Case& c : cases) {
        const std::string reply =
            exchange("127.0.0.1", c.websocket ? wsPort : httpPort, c.sent, c.status == 101 || c.status == -1);
        if (c.status == -1) {
            EXPECT_GE(statusOf(reply), 101) << c.what << ": " << reply.substr(0, 300);
        } else if (c.status == 0) {
            EXPECT_GE(statusOf(reply), 400) << c.what << ": " << reply.substr(0, 300);
        } else {
            EXPECT_EQ(statusOf(reply), c.status) << c.what << ": " << reply.substr(0, 300);
        }
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
    const std::string log = service.out() + service.err();
    EXPECT_NE(log.find("WebSocket library [connect] WebSocket Connection 127.0.0.1:"), std::string::npos)
        << log.substr(0, 4000);
    EXPECT_NE(log.find("WebSocket handshake from 127.0.0.1:"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("::ffff:"), std::string::npos);
    for (const char* secret : {kToken, kTokenInQuery, "guess-0451", "Tok+en", "en/42", "Tok%2Ben", "en%2F42"}) {
        const size_t at = log.find(secret);
        EXPECT_EQ(at, std::string::npos) << secret << " in: " << log.substr(at == std::string::npos ? 0 : at - std::min<size_t>(at, 300), 600);
    }
}

}  // namespace
