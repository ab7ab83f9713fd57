// Black-box tests of the service's local websocket server on the simulated station: what a
// client gets on connect and afterwards, what the station itself, other clients and holders of
// the HTTP API's token get and may send, and the IPv4 fallback where IPv6 sockets cannot be
// made.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

namespace fs = std::filesystem;
using nlohmann::json;
using testproc::ServiceProcess;

const std::string kBinary = KESL_SERVICE_BINARY;
// Status pushes the reading client receives while the other one does not read, and how much
// the service may grow meanwhile (generous: allocator and thread caches settle as it runs).
constexpr int kPausedPushes = 3;
constexpr long kResidentGrowthKib = 6 * 1024;

// The simulated station's configuration with the websocket server on `port` of the dual-stack
// wildcard and the HTTP API's settings, when given.
void writeConfig(fs::path const& dir, uint16_t port, json const& http = nullptr) {
    std::ifstream in(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json");
    json config = json::parse(in);
    config["services"] = {{"websocket", {{"port", port}}}};
    if (!http.is_null()) config["services"]["http"] = http;
    std::ofstream(dir / "config.json") << config.dump(2);
    fs::permissions(dir / "config.json", fs::perms(0600));
}

// The simulated station in a scratch folder with its websocket server on a free port, and
// node clients for it; `start` returns once client "a" is connected.
struct StationWithClients {
    void start() {
        ASSERT_NE(port, 0);
        writeConfig(dir.path(), port, http);
        service = std::make_unique<ServiceProcess>(kBinary, dir.path(), std::vector<std::string>{}, dir.path());
        ASSERT_TRUE(service->waitForStdout("WebSocket server listening on [::]:" + std::to_string(port)))
            << service->out();
        // The server runs before the charge points exist; connect once they do.
        ASSERT_TRUE(service->waitForStdout("[Main] KESL service started")) << service->out();
        ASSERT_TRUE(wstest::acceptsConnections(port)) << service->out();
        ASSERT_TRUE(clients.started());
        clients.connect("a", url);
        ASSERT_TRUE(clients.opened("a"));
    }

    // The HTTP API's base URL, from its start line.
    std::string httpBase() {
        const std::string out = service->out();
        const std::string listening = "HTTP server listening on 127.0.0.1:";
        const size_t at = out.find(listening);
        if (at == std::string::npos) return "";
        return "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + listening.size())));
    }

    testdir::ScratchDir dir;
    const uint16_t port = wstest::freeTcpPort();
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    json http;  // "services"."http" when set
    std::unique_ptr<ServiceProcess> service;
    wstest::WsClients clients;
};

TEST(ServiceWebsocket, ClientsGetTheDeviceStatusThenCompleteAndIncrementalSeries) {
    StationWithClients station;
    ASSERT_NO_FATAL_FAILURE(station.start());
    ServiceProcess& service = *station.service;
    wstest::WsClients& clients = station.clients;
    const std::string& url = station.url;
    const json first = clients.next("a");
    ASSERT_EQ(first.value("event", ""), "device_event") << first;

    // The first status push after a connect carries every charge point's complete series.
    json push = clients.next("a", "charge_point_event");
    ASSERT_TRUE(push.is_object());
    std::set<uint32_t> ids;
    for (json const& cp : push["payload"]) {
        ids.insert(cp["internal_id"].get<uint32_t>());
        EXPECT_TRUE(cp["status"].contains("charging_power_series")) << cp;
        const bool ac = cp["current_flow"] == "ac";
        EXPECT_EQ(cp["status"].contains("last_charging_voltage_1f"), ac) << cp;
        EXPECT_EQ(cp["status"].contains("battery_soc"), !ac) << cp;
    }
    EXPECT_EQ(ids, (std::set<uint32_t>{101, 102, 103}));

    // A charging simulator adds points: they come as deltas.
    ASSERT_TRUE(peertest::waitUntil(
        [&] {
            push = clients.next("a", "charge_point_event");
            for (json const& cp : push["payload"]) {
                if (cp["status"].contains("charging_power_series_delta")) return true;
            }
            return false;
        },
        std::chrono::seconds(90)))
        << service.out().substr(0, 4000);

    // A second client makes the next push complete again, for the first client too.
    clients.connect("b", url);
    ASSERT_TRUE(clients.opened("b"));
    EXPECT_EQ(clients.next("b").value("event", ""), "device_event");
    const json forB = clients.next("b", "charge_point_event");
    for (json const& cp : forB["payload"]) EXPECT_TRUE(cp["status"].contains("charging_power_series")) << cp;

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
    EXPECT_NE(service.out().find("Websocket service stopped"), std::string::npos);
}

// One client of the station's websocket: where it connects from, what it presents, what it
// receives and whether its button message reaches the button manager.
struct ClientCase {
    char const* id;
    char const* from;     // its local address: 127.0.0.1 and ::1 are the station itself
    char const* present;  // "bearer", "query", "wrong" or ""
    int handshake;
    char const* uid;  // the card event's "uid"; null: no status pushes nor events at all
    bool buttons;
};

struct AccessCase {
    char const* name;
    char const* token;  // the HTTP API's; empty: none set
    std::vector<ClientCase> clients;
};

constexpr char kToken[] = "Tok+en/42=";
constexpr char kTokenInQuery[] = "Tok%2Ben%2F42%3D";
constexpr char kCard[] = "04EEFF0011";
constexpr char kCardMasked[] = "******0011";

const AccessCase kAccessCases[] = {
    {"no token",
     "",
     {
         {"own", "127.0.0.1", "", 101, kCard, true},
         {"own6", "::1", "", 101, kCard, true},
         {"stranger", "127.0.0.2", "", 101, kCardMasked, false},
     }},
    {"token",
     kToken,
     {
         {"bearer", "127.0.0.2", "bearer", 101, kCard, true},
         {"query", "127.0.0.1", "query", 101, kCard, true},
         {"own", "127.0.0.1", "", 101, nullptr, false},
         {"stranger", "127.0.0.2", "", 101, nullptr, false},
         {"wrong", "127.0.0.2", "wrong", 403, nullptr, false},
     }},
};

// {"payload":{"leds":[...]}} for the button manager; it knows no button of that index (the
// simulated station's are 0 and 1) and says so, which shows that the message reached it.
std::string buttonMessage(int index) {
    return json{{"payload", {{"leds", json::array({{{"index", index}, {"level", 1}}})}}}}.dump();
}
std::string buttonReached(int index) {
    return "Failed to set LED state for custom ID: " + std::to_string(index) + ",";
}

size_t occurrences(std::string const& text, std::string const& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The station itself and the holders of the token get everything; other clients get card
// UIDs masked when no token is set and nothing at all when one is; none of them may move a
// button without that right, and the token shows in no log line.
TEST(ServiceWebsocket, WhatEachClientGetsAndMaySend) {
    for (AccessCase const& access : kAccessCases) {
        SCOPED_TRACE(access.name);
        const std::string token = access.token;
        StationWithClients station;
        station.http = {{"ip", "127.0.0.1"}};
        if (!token.empty()) station.http["token"] = token;
        ASSERT_NO_FATAL_FAILURE(station.start());
        ServiceProcess& service = *station.service;
        wstest::WsClients& clients = station.clients;
        const std::string port = std::to_string(station.port);

        for (ClientCase const& c : access.clients) {
            const bool v6 = std::string(c.from).find(':') != std::string::npos;
            std::string url = std::string("ws://") + (v6 ? "[::1]" : "127.0.0.1") + ":" + port + "/";
            const std::string present = c.present;
            if (present == "query") url += std::string("?token=") + kTokenInQuery;
            const std::string authorization = present == "bearer"  ? "Bearer " + token
                                              : present == "wrong" ? std::string("Bearer not-") + kToken
                                                                   : "";
            clients.connectFrom(c.id, url, c.from, authorization);
            ASSERT_EQ(clients.handshake(c.id), c.handshake) << c.id << "\n" << service.out().substr(0, 4000);
        }
        for (ClientCase const& c : access.clients) {
            if (c.uid == nullptr) continue;
            EXPECT_EQ(clients.next(c.id).value("event", ""), "device_event") << c.id;
            EXPECT_TRUE(clients.next(c.id, "charge_point_event").is_object()) << c.id;
        }

        // A card unknown to the station, on the virtual reader.
        std::vector<std::string> curl = {"-X", "POST", station.httpBase() + "/rfid/simulator/scan", "-d",
                                         json{{"uid", kCard}, {"reader_internal_id", 301}}.dump()};
        if (!token.empty()) curl.insert(curl.begin(), {"-H", "Authorization: Bearer " + token});
        const json scan = httptest::curl(curl).json();
        ASSERT_EQ(scan.value("card_reason", ""), "not_found") << scan;
        for (ClientCase const& c : access.clients) {
            if (c.uid == nullptr) continue;
            const json event = clients.next(c.id, "rfid_card_rejected");
            EXPECT_EQ(event.value("uid", ""), c.uid) << c.id << " " << event;
        }

        // Two button messages from every open client, then the others close: the station
        // answers a close only after what came before it on that connection.
        ClientCase const* last = nullptr;
        int index = 10;
        for (ClientCase const& c : access.clients) {
            if (c.handshake != 101) continue;
            ++index;
            clients.send(c.id, buttonMessage(index));
            clients.send(c.id, buttonMessage(index));
            if (c.buttons && last == nullptr) {
                last = &c;
                continue;
            }
            clients.close(c.id);
            EXPECT_NE(clients.closed(c.id), 0) << c.id;
            // A client without pushes got nothing before the close.
            if (c.uid == nullptr) {
                EXPECT_TRUE(clients.next(c.id, "", std::chrono::milliseconds(0)).is_null()) << c.id;
            }
        }
        // The button manager takes messages in order: once the last one arrived, every earlier
        // one that reached it did.
        ASSERT_NE(last, nullptr);
        clients.send(last->id, buttonMessage(99));
        ASSERT_TRUE(service.waitForStdout(buttonReached(99))) << service.out().substr(0, 4000);
        const std::string out = service.out();
        index = 10;
        size_t refused = 0;
        for (ClientCase const& c : access.clients) {
            if (c.handshake != 101) continue;
            ++index;
            EXPECT_EQ(occurrences(out, buttonReached(index)), c.buttons ? 2u : 0u) << c.id;
            if (!c.buttons) ++refused;
        }
        // Logged once per connection.
        EXPECT_EQ(occurrences(out, ": button messages refused ("), refused);
        if (!token.empty()) {
            EXPECT_EQ(occurrences(out, "WebSocket handshake refused: the token presented is not the station's"), 1u);
            // A plain HTTP request with the token in its query is no handshake: logged without it
            const httptest::Reply plain =
                httptest::curl({"http://127.0.0.1:" + port + "/?token=" + std::string(kTokenInQuery)});
            EXPECT_EQ(plain.status, 426) << plain.body;
        }

        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(), 0);
        const std::string log = service.out() + service.err();
        EXPECT_EQ(log.find(kCard), std::string::npos);
        EXPECT_EQ(log.find(kToken), std::string::npos);
        EXPECT_EQ(log.find(kTokenInQuery), std::string::npos);
    }
}

// Resident memory of a process in KiB, 0 when unknown.
long residentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Sets an environment variable for the services launched while it lives.
class EnvVar {
public:
    EnvVar(char const* name, std::string const& value) : m_name(name) {
        if (char const* old = std::getenv(name)) m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar() {
        if (m_old.empty()) {
            ::unsetenv(m_name);
        } else {
            ::setenv(m_name, m_old.c_str(), 1);
        }
    }

private:
    char const* m_name;
    std::string m_old;
};

// A client that finished its handshake and then stopped reading: while status documents flow
// the service's memory stays put and every other client is served.
TEST(ServiceWebsocket, AClientThatStopsReadingDoesNotGrowTheService) {
    StationWithClients station;
    {
        // Freed memory is reused at once, so that resident memory shows what is held.
        char const* asan = std::getenv("ASAN_OPTIONS");
        EnvVar env("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                       ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
        ASSERT_NO_FATAL_FAILURE(station.start());
    }
    ServiceProcess& service = *station.service;
    wstest::WsClients& clients = station.clients;
    wstest::RawClient paused(station.port);
    ASSERT_TRUE(paused.open());
    ASSERT_TRUE(clients.next("a", "charge_point_event").is_object());
    const long before = residentKib(service.pid());
    ASSERT_GT(before, 0);

    for (int i = 0; i < kPausedPushes; ++i) ASSERT_TRUE(clients.next("a", "charge_point_event").is_object()) << i;
#if !defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer its own records of the traffic grow the process whatever it holds.
    const long after = residentKib(service.pid());
    EXPECT_LT(after - before, kResidentGrowthKib) << before << " KiB before, " << after << " KiB after";
#endif

    // A new client is served as ever.
    clients.connect("b", station.url);
    ASSERT_TRUE(clients.opened("b"));
    EXPECT_EQ(clients.next("b").value("event", ""), "device_event");
    EXPECT_TRUE(clients.next("b", "charge_point_event").is_object());

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.err();
}

// Runs the service with socket(AF_INET6, ...) failing as on a kernel without IPv6.
pid_t startWithoutIpv6(fs::path const& dir, fs::path const& output) {
#if defined(__x86_64__)
    constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return -1;
#endif
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::setenv("KESL_ROOT_PREFIX", dir.c_str(), 1);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        ::_exit(126);
    }
    char* argv[] = {const_cast<char*>(kBinary.c_str()), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
}

std::string readAll(fs::path const& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ServiceWebsocket, WithoutIpv6TheServerListensOnIpv4) {
    testdir::ScratchDir dir;
    const uint16_t port = wstest::freeTcpPort();
    writeConfig(dir.path(), port);
    const fs::path output = dir / "service.log";
    const pid_t pid = startWithoutIpv6(dir.path(), output);
    if (pid < 0) GTEST_SKIP() << "no seccomp filter for this architecture";
    int status = 0;
    const bool warned = peertest::waitUntil([&] {
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        return readAll(output).find("IPv6 is not available, listening on 0.0.0.0") != std::string::npos;
    });
    if (::waitpid(pid, &status, WNOHANG) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 126) {
        GTEST_SKIP() << "seccomp filters are not permitted here";
    }
    ASSERT_TRUE(warned) << readAll(output).substr(0, 4000);
    ASSERT_TRUE(wstest::acceptsConnections(port));
    wstest::WsClients clients;
    ASSERT_TRUE(clients.started());
    clients.connect("a", "ws://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(clients.opened("a"));
    EXPECT_EQ(clients.next("a").value("event", ""), "device_event");
    ::kill(pid, SIGTERM);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readAll(output).substr(0, 4000);
}

}  // namespace
