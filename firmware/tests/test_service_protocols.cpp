// Black-box: the service registers the Modbus-TCP server and the MQTT service and starts each
// only when its settings enable it; both answer real peers and stop with the service. The cloud
// stream comes first and stays quiet without a server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "mosquitto_broker.h"
#include "protocol_station_support.h"
#include "scratch_dir.h"
#include "service_process.h"
#include "support/log_lines.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testproc::ServiceProcess;

// The path comes from a macro that the build has to define, as does KESL_SOURCE_DIR below; without
// them the tests do not compile.
const std::string kBinary = KESL_SERVICE_BINARY;
const std::string kStarted = "[Main] KESL service started";

// Parses the file anew on each call, so a test may change its copy without affecting another test.
json stationConfig() {
    return json::parse(testdir::readFile(fs::path(KESL_SOURCE_DIR) / "scripts/sim-station.json"));
}

void writeConfig(const fs::path& dir, const json& config) {
    testdir::writeFile(dir / "config.json", config.dump(2));
    // Leaves the file readable and writable by its owner only; several tests put a broker password
    // in it.
    fs::permissions(dir / "config.json", fs::perms(0600));
}

std::string httpBase(const std::string& out) {
    const std::string listening = "HTTP server listening on 127.0.0.1:";
    const size_t at = out.find(listening);
    return at == std::string::npos ? std::string()
                                   : "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + listening.size())));
}

// Sets an environment variable for the services launched while it lives.
struct EnvVar {
    // Keeps only the pointer to the name, which must outlive the object; a string literal does. A
    // value already in the environment is overwritten, and the destructor removes the variable
    // instead of putting the old value back.
    EnvVar(const char* name, const char* value) : m_name(name) { ::setenv(name, value, 1); }
    ~EnvVar() { ::unsetenv(m_name); }
    const char* m_name;
};

using Bytes = std::vector<uint8_t>;

// A Modbus-TCP master on a plain socket, to send what libmodbus would not.
class RawMaster {
public:
    // A refused connection does not throw: it leaves m_fd at -1, which connected() reports, so
    // connectMaster() can simply try again with a new object.
    explicit RawMaster(uint16_t port) {
        // Close-on-exec keeps the descriptor out of programs launched while the connection is
        // open. An inherited copy would hold the connection open after this side closed it.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(m_fd);
            // Marks the descriptor as gone, so the destructor does not close the same number a
            // second time.
            m_fd = -1;
        }
    }
    ~RawMaster() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // The object owns its descriptor; a copy would close it twice.
    RawMaster(const RawMaster&) = delete;
    RawMaster& operator=(const RawMaster&) = delete;

    bool connected() const { return m_fd >= 0; }
    bool send(const Bytes& bytes) {
        // With MSG_NOSIGNAL a peer that has already closed makes this return false, where SIGPIPE
        // would otherwise end the whole test program. A partial send counts as a failure too.
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    enum class Outcome { Answer, Closed, Silent };
    // One answer (its length from the header), the server's close, or nothing within `ms`.
    Outcome receive(Bytes& answer, int ms) {
        answer.clear();
        // Reads in two steps: first the 6 bytes up to and including the length field, then as many
        // as that field announces. recv() is asked only for what is still wanted, so bytes of a
        // following answer stay in the socket for the next call.
        size_t want = 6;
        while (answer.size() < want) {
            pollfd pfd{m_fd, POLLIN, 0};
            // The time limit starts afresh for each piece, so an answer that arrives in several
            // pieces may take longer than `ms` in total. A failed poll also counts as silence.
            if (::poll(&pfd, 1, ms) <= 0) return Outcome::Silent;
            uint8_t buffer[260];
            const ssize_t n = ::recv(m_fd, buffer, want - answer.size(), 0);
            // An orderly close gives 0 and a reset gives -1; both mean the server dropped the
            // connection. A reset is normal when a server closes with unread bytes still in its
            // socket.
            if (n <= 0) return Outcome::Closed;
            answer.insert(answer.end(), buffer, buffer + n);
            // The length is sent high byte first and counts what follows it. For two registers it
            // is 7 (unit, function, byte count, 4 data bytes), so 13 bytes are wanted in all.
            if (answer.size() == 6) want = 6 + ((answer[4] << 8) | answer[5]);
        }
        return Outcome::Answer;
    }

private:
    int m_fd = -1;
};

// An MBAP frame: transaction id 0x1234, protocol id, the length field as given, unit 1.
Bytes frame(const Bytes& pdu, uint16_t protocol = 0, int length = -1) {
    // The field counts the unit id as well as the PDU: the 5 bytes of kReadConnectorCount give 6.
    // An explicit length changes only this field, never the number of bytes sent, which is how the
    // tests build frames whose header lies about their size.
    const uint16_t field = length < 0 ? static_cast<uint16_t>(pdu.size() + 1) : static_cast<uint16_t>(length);
    // Two-byte fields go out high byte first. The header takes 7 bytes, so the function code sits
    // at index 7, where the tests read it from requests and answers alike.
    Bytes out = {0x12, 0x34, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol),
                 static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field), 0x01};
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
}

// Function 4, start address 0x100A (4106), quantity 2. With its header the request is 12 bytes
// long and a normal answer 13.
const Bytes kReadConnectorCount = {0x04, 0x10, 0x0A, 0x00, 0x02};  // input registers 4106-4107

// A service with the Modbus-TCP server on a port of its own.
class ServiceModbusTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_port = stationtest::freePort();
        json config = stationConfig();
        config["protocols"]["modbus_tcp"] = {{"enabled", true}, {"bind_address", "127.0.0.1"}, {"port", m_port}};
        writeConfig(m_dir.path(), config);
        m_service = std::make_unique<ServiceProcess>(kBinary, m_dir.path(), std::vector<std::string>{}, m_dir.path());
        ASSERT_TRUE(m_service->waitForStdout(kStarted)) << m_service->out();
        // The start line alone does not show that the Modbus side came up, so this is awaited too.
        // A failed assertion here keeps the test body from running.
        ASSERT_TRUE(m_service->waitForStdout("Modbus slave socket allocated")) << m_service->out();
    }

    // Ends the service and checks that it ended cleanly (under ASan: without a memory fault).
    void stopService() {
        // The output is examined only after wait(), when the process can add nothing more to it.
        m_service->signal(SIGTERM);
        EXPECT_EQ(m_service->wait(), 0) << m_service->out() << m_service->err();
        EXPECT_EQ(m_service->err().find("AddressSanitizer"), std::string::npos) << m_service->err();
        EXPECT_EQ(m_service->out().find("did not stop within"), std::string::npos) << m_service->out();
    }

    std::unique_ptr<RawMaster> connectMaster() {
        std::unique_ptr<RawMaster> master;
        // The server may not accept connections yet, or again after a restart, so this retries
        // with a fresh socket each time. If the limit passes, the failure is recorded and an
        // unconnected master comes back, on which the caller's send() then fails.
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                master = std::make_unique<RawMaster>(m_port);
                return master->connected();
            },
            30000));
        return master;
    }

    // Declared before m_service and therefore destroyed after it: the process object goes first,
    // while its directory still exists.
    testdir::ScratchDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<ServiceProcess> m_service;
};

// Well below the 10 s the library would sleep before an exception answer.
constexpr int kPromptMs = 3000;

// One request and the reaction it must get. The value of `exception` also decides whether the test
// goes on using the connection afterwards.
struct MasterCase {
    const char* what;
    Bytes request;
    int exception;  // the exception code answered, 0 for a normal answer, -1 for a dropped connection
};

TEST_F(ServiceModbusTest, EveryRequestIsAnsweredPromptlyOrItsConnectionDropped) {
    // Faults inside the PDU get an exception answer and keep the connection; the last four cases
    // break the header, and there the connection must go. Quantity 126 is one above the protocol's
    // limit of 125 registers per read. The read at 0x6FFF also takes in 0x7000, the address the
    // refused write uses. Length 0 has no room for the unit id, length 1 none for a function code.
    // Length 300 announces 294 bytes more than are sent, so the server must decide from the header
    // instead of waiting for them.
    const std::vector<MasterCase> cases = {
        {"read input registers", frame(kReadConnectorCount), 0},
        {"diagnostics", frame({0x08, 0x00, 0x00, 0x12, 0x34}), 0x01},
        {"device identification", frame({0x2B, 0x0E, 0x01, 0x00}), 0x01},
        {"read exception status", frame({0x07}), 0x01},
        {"quantity 0", frame({0x03, 0x10, 0x00, 0x00, 0x00}), 0x03},
        {"quantity 126", frame({0x03, 0x10, 0x00, 0x00, 0x7E}), 0x03},
        {"byte count not twice the quantity", frame({0x10, 0x10, 0x02, 0x00, 0x02, 0x03, 0x00, 0x01, 0x00}), 0x03},
        {"data longer than the function's", frame({0x04, 0x10, 0x0A, 0x00, 0x02, 0x00, 0x00}), 0x03},
        {"data shorter than the function's", frame({0x04, 0x10}), 0x03},
        {"beyond the register map", frame({0x04, 0x6F, 0xFF, 0x00, 0x02}), 0x02},
        {"coils, which the map has none of", frame({0x01, 0x00, 0x00, 0x00, 0x01}), 0x02},
        {"write beyond the register map", frame({0x06, 0x70, 0x00, 0x00, 0x01}), 0x02},
        {"protocol id 1", frame(kReadConnectorCount, 1), -1},
        {"length 0", frame(kReadConnectorCount, 0, 0), -1},
        {"length 1", frame(kReadConnectorCount, 0, 1), -1},
        {"length 300", frame(kReadConnectorCount, 0, 300), -1},
    };
    for (const MasterCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own connection but shares the one service, so a dropped connection
        // must not stop the server from accepting the next.
        auto master = connectMaster();
        ASSERT_TRUE(master->send(c.request));
        Bytes answer;
        const RawMaster::Outcome outcome = master->receive(answer, kPromptMs);
        if (c.exception < 0) {
            // Silence fails here as well: the close has to arrive within kPromptMs. Nothing more
            // can be asked on this connection, hence the `continue`.
            EXPECT_EQ(outcome, RawMaster::Outcome::Closed);
            continue;
        }
        ASSERT_EQ(outcome, RawMaster::Outcome::Answer);
        // 9 bytes is the size of an exception answer, the shortest one expected; the check guards
        // the indexing below.
        ASSERT_GE(answer.size(), 9u);
        // The transaction id must come back unchanged, since a master uses it to match answers to
        // requests.
        EXPECT_EQ(answer[0], 0x12);
        EXPECT_EQ(answer[1], 0x34);
        if (c.exception == 0) {
            EXPECT_EQ(answer[7], c.request[7]);
        } else {
            // Compares the whole frame, so a surplus byte fails too. Length 3 covers the unit, the
            // function code with its top bit set and the exception code: for "quantity 0" the last
            // two are 0x83 and 0x03.
            EXPECT_EQ(answer, (Bytes{0x12, 0x34, 0, 0, 0, 3, 0x01, static_cast<uint8_t>(c.request[7] | 0x80),
                                     static_cast<uint8_t>(c.exception)}));
        }
        // The same master is served on: the frames stay in step.
        ASSERT_TRUE(master->send(frame(kReadConnectorCount)));
        ASSERT_EQ(master->receive(answer, kPromptMs), RawMaster::Outcome::Answer);
        // 7 header bytes, function code, byte count and 4 data bytes. Had the server left part of
        // the previous request unread, it would take those bytes for the start of this one.
        EXPECT_EQ(answer.size(), 13u);
        EXPECT_EQ(answer[7], 0x04);
    }
    // The log names the refused header: frame() computed length 6 for the case with protocol id 1.
    EXPECT_TRUE(m_service->waitForStdout("Modbus frame with protocol id 1 and length 6 refused"));
    stopService();
}

// A stop while a master is half-way through a frame ends the worker at once; the next start
// serves again, and nothing of the old run is left to touch freed memory.
TEST_F(ServiceModbusTest, StopDuringAPendingRequestEndsTheWorkerAndAStartServesAgain) {
    const std::string base = httpBase(m_service->out());
    ASSERT_FALSE(base.empty()) << m_service->out();
    auto master = connectMaster();
    Bytes answer;
    ASSERT_TRUE(master->send(frame(kReadConnectorCount)));
    // A complete exchange first shows that the server is serving this connection before the half
    // frame goes out.
    ASSERT_EQ(master->receive(answer, kPromptMs), RawMaster::Outcome::Answer);
    const Bytes partial = frame(kReadConnectorCount);
    // 9 of 12 bytes: the header announces 6 bytes after the length field and only 3 arrive, so the
    // request stays unfinished.
    ASSERT_TRUE(master->send(Bytes(partial.begin(), partial.begin() + 9)));

    // The first round stops the server with 9 bytes pending, the second with the 4 bytes sent at
    // the end of the first, which do not even reach the length field. The 4 bytes sent last are
    // still pending when stopService() ends the process.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The explicit header declares an empty body, since curl is given no data to send with
        // this POST.
        const httptest::Reply stopped = httptest::curl({"-X", "POST", "-H", "Content-Length: 0", base + "/modbus/stop"});
        EXPECT_EQ(stopped.status, 200) << stopped.body;
        EXPECT_EQ(stopped.json().value("message", ""), "Modbus TCP service stopped") << stopped.body;
        // The close must come within kPromptMs although the rest of the frame never arrives, so
        // the stop cannot have been waiting for it.
        EXPECT_EQ(master->receive(answer, kPromptMs), RawMaster::Outcome::Closed);

        const httptest::Reply started = httptest::curl({"-X", "POST", "-H", "Content-Length: 0", base + "/modbus/start"});
        EXPECT_EQ(started.status, 200) << started.body;
        // A new connection is needed because the stop closed the old one; the assignment releases
        // the old socket.
        master = connectMaster();
        ASSERT_TRUE(master->send(frame(kReadConnectorCount)));
        ASSERT_EQ(master->receive(answer, kPromptMs), RawMaster::Outcome::Answer);
        ASSERT_TRUE(master->send(Bytes(partial.begin(), partial.begin() + 4)));
    }
    stopService();
}

TEST(ServiceProtocolsTest, EnabledModbusAndMqttRunWithTheService) {
    testdir::ScratchDir dir;
    const uint16_t modbusPort = stationtest::freePort();
    const uint16_t brokerPort = stationtest::freePort();
    brokertest::MosquittoBroker broker(dir.path(), brokerPort, "station", "Pw-service-3c1d");
    // The broker runs before the service is launched, so it is there for the first connection
    // attempt.
    ASSERT_TRUE(broker.start());

    json config = stationConfig();
    // Taken from the configuration itself, so the register check below still holds when the
    // station file gains or loses charging points.
    const size_t chargePoints = config["charging_points"].size();
    config["protocols"]["modbus_tcp"] = {
        {"enabled", true}, {"bind_address", "127.0.0.1"}, {"port", modbusPort}};
    json& mqtt = config["protocols"]["mqtt"];
    mqtt["enabled"] = true;
    mqtt["broker_address"] = "127.0.0.1";
    mqtt["port"] = brokerPort;
    mqtt["username"] = "station";
    mqtt["password"] = "Pw-service-3c1d";
    mqtt["topic"] = "station/cmd";
    writeConfig(dir.path(), config);

    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    ASSERT_TRUE(service.waitForStdout(kStarted)) << service.out();
    EXPECT_TRUE(service.waitForStdout("ProtocolProxyManager: 'modbus_tcp' started"));
    EXPECT_TRUE(service.waitForStdout("ProtocolProxyManager: 'mqtt' started"));
    // The manager's "started" line does not show that the broker accepted the login; the
    // subscription does.
    EXPECT_TRUE(service.waitForStdout("[MQTT] Subscribed to 'station/cmd'")) << service.out();

    modbus_t* master = modbus_new_tcp("127.0.0.1", modbusPort);
    modbus_set_response_timeout(master, 10, 0);
    // A failed attempt is closed before the next one, so the context can be reused; the comma
    // expression then yields false and the attempt is repeated.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return modbus_connect(master) == 0 || (modbus_close(master), false); }, 30000));
    uint16_t count[2] = {};
    // libmodbus takes the address as it goes on the wire, so 4106 is the 0x100A of
    // kReadConnectorCount. It returns the number of registers read, or -1 with errno set.
    EXPECT_EQ(modbus_read_input_registers(master, 4106, 2, count), 2) << modbus_strerror(errno);
    // The number of charging points is expected in the second register, 4107.
    EXPECT_EQ(count[1], chargePoints);
    modbus_close(master);
    modbus_free(master);

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.out();
    const std::string out = service.out();
    EXPECT_NE(out.find("Modbus TCP stopped"), std::string::npos);
    EXPECT_NE(out.find("MQTT protocol service stopped"), std::string::npos);
    // Searches the output of the whole run, stop included, because the password could be printed
    // at any stage.
    EXPECT_EQ(out.find("Pw-service-3c1d"), std::string::npos) << "the password reached the log";
}

TEST(ServiceProtocolsTest, DisabledProtocolsAreRegisteredButNotStarted) {
    testdir::ScratchDir dir;
    // The station file is used unchanged, so this test relies on both protocols being disabled
    // there.
    writeConfig(dir.path(), stationConfig());

    ServiceProcess service(kBinary, dir.path(), {}, dir.path());
    ASSERT_TRUE(service.waitForStdout(kStarted)) << service.out();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.out();
    const std::string out = service.out();
    EXPECT_NE(out.find("ProtocolProxyManager: registering service 'modbus_tcp'"), std::string::npos);
    EXPECT_NE(out.find("ProtocolProxyManager: registering service 'mqtt'"), std::string::npos);
    // That something was not logged can only be judged once the process has ended; before that the
    // line might still come.
    EXPECT_EQ(out.find("Creating Modbus TCP context"), std::string::npos);
    EXPECT_EQ(out.find("Connecting to MQTT broker"), std::string::npos);
}

TEST(ServiceProtocolsTest, CloudStreamWithoutAReachableServerKeepsStartAndStopClean) {
    struct Case {
        const char* name;
        std::string address;
        // Decides which log lines are required and which are ruled out for the case.
        bool workerRuns;
    };
    const Case cases[] = {
        {"no server configured", "", false},
        {"server set, no certificates", "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        testdir::ScratchDir dir;
        json config = stationConfig();
        config["cloud_stream"]["address"] = c.address;
        config["cloud_stream"]["port"] = stationtest::freePort();
        writeConfig(dir.path(), config);

        ServiceProcess service(kBinary, dir.path(), {}, dir.path());
        ASSERT_TRUE(service.waitForStdout(kStarted)) << c.name << service.out();
        if (c.workerRuns) {
            EXPECT_TRUE(service.waitForStdout("ProtocolProxyManager: 'cloud_stream' started")) << c.name;
            // Waiting for this line places the SIGTERM after a failed attempt, while the worker is
            // due to pause before the next, and the service must still end with 0.
            EXPECT_TRUE(service.waitForStdout("Reconnecting in 10 seconds")) << c.name << service.out();
        }
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(), 0) << c.name << service.out();
        const std::string out = service.out();
        const size_t registered = out.find("ProtocolProxyManager: registering service 'cloud_stream'");
        EXPECT_NE(registered, std::string::npos) << c.name;
        // Positions in the log stand for order in time: the smaller offset was registered first.
        EXPECT_LT(registered, out.find("ProtocolProxyManager: registering service 'modbus_tcp'")) << c.name;
        // Comparing two booleans checks both directions: the worker must have started in one case
        // and must not have in the other.
        EXPECT_EQ(out.find("CloudStreamClient worker started") != std::string::npos, c.workerRuns) << c.name;
        if (c.workerRuns) {
            EXPECT_NE(out.find("ProtocolProxyManager: 'cloud_stream' stopped"), std::string::npos) << c.name;
        } else {
            // Off by configuration: said once, and no failure
            const std::string off = "ProtocolProxyManager: 'cloud_stream' not started: \"cloud_stream\".\"address\" "
                                    "names no server";
            EXPECT_NE(out.find(off), std::string::npos) << c.name;
            // The first and the last occurrence are the same only when the text appears once.
            EXPECT_EQ(out.find(off), out.rfind(off)) << c.name << ": said more than once";
            EXPECT_EQ(out.find("'cloud_stream' failed to start"), std::string::npos) << c.name;
            EXPECT_EQ(out.find("Cloud stream config is not valid."), std::string::npos) << c.name;
        }
    }
}

// Switching the OCPP version over the HTTP API ends the process through its ordinary stop, so
// the supervisor's restart is not taken for a crash, and the next run uses the other stack.
TEST(ServiceProtocolsTest, OcppVersionSwitchRestartsCleanly) {
    testdir::ScratchDir dir;
    // Makes the repository's schemas reachable from the scratch directory without copying them.
    fs::create_directory_symlink(fs::path(KESL_SOURCE_DIR) / "schemas", dir.path() / "schemas");
    json config = stationConfig();
    json& ocpp = config["protocols"]["ocpp"];
    ocpp["enabled"] = true;
    ocpp["version"] = "1.6";
    ocpp["station_id"] = "switch-station";
    // Nobody listens there: the stack runs and keeps dialling.
    ocpp["ocpp16"]["server_url"] = "ws://127.0.0.1:" + std::to_string(stationtest::freePort()) + "/ocpp";
    // Both versions get an address, so the run after the switch is configured as fully as the one
    // before it.
    ocpp["ocpp20"]["server_url"] = ocpp["ocpp16"]["server_url"];
    writeConfig(dir.path(), config);

    // Inside this test the name means this lambda, so a change to the function of the same name
    // above does not reach it.
    auto httpBase = [](const std::string& out) {
        const std::string listening = "HTTP server listening on 127.0.0.1:";
        const size_t at = out.find(listening);
        return at == std::string::npos
                   ? std::string()
                   : "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + listening.size())));
    };
    {
        // The block ends the first process object before the second service is launched on the
        // same directory and configuration.
        ServiceProcess first(kBinary, dir.path(), {}, dir.path());
        ASSERT_TRUE(first.waitForStdout(kStarted)) << first.out();
        ASSERT_TRUE(first.waitForStdout("ProtocolProxyManager: 'ocpp16' started")) << first.out();
        const std::string base = httpBase(first.out());
        ASSERT_FALSE(base.empty()) << first.out();
        const httptest::Reply reply = httptest::curl({"-H", "Content-Type: application/json", "--data-binary",
                                                      R"({"ocpp":{"version":"2.0.1"}})", base + "/protocols/developer"});
        EXPECT_EQ(reply.body, R"({"success":true})");
        // No signal is sent here: the request alone has to bring the process to an end with status
        // 0.
        EXPECT_EQ(first.wait(), 0) << first.out();
        const std::string out = first.out();
        EXPECT_NE(out.find("[Protocols] Restarting for OCPP version switch"), std::string::npos) << out;
        EXPECT_NE(out.find("[Main] KESL service stopped"), std::string::npos) << out;
        // The stop must have removed this file; the last check of the test looks at the other
        // trace a crash would leave.
        EXPECT_FALSE(fs::exists(dir.path() / ".running"));
    }
    ServiceProcess second(kBinary, dir.path(), {}, dir.path());
    ASSERT_TRUE(second.waitForStdout(kStarted)) << second.out();
    // Version "2.0.1" in the request selects the service named 'ocpp21'. This configuration was
    // written only once by the test, so the new version reached the second run through what the
    // first one saved.
    EXPECT_TRUE(second.waitForStdout("ProtocolProxyManager: starting 'ocpp21'")) << second.out();
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(), 0) << second.out();
    EXPECT_EQ(second.out().find("ProtocolProxyManager: 'ocpp16' started"), std::string::npos) << second.out();
    // Checked after the second run, which is the one that could have reported the first as an
    // abnormal end.
    EXPECT_EQ(testdir::readFile(dir.path() / "incident_spool.jsonl").find("abnormal_restart"), std::string::npos);
}

// A broker whose certificate comes from a CA the service does not trust: with
// "insecure_skip_verify" only development mode connects, and says so at the connection.
TEST(ServiceProtocolsTest, MqttSkipsCertificateChecksOnlyInDevelopmentMode) {
    struct Case {
        const char* what;
        bool development;
    };
    for (const Case c : {Case{"production", false}, Case{"development", true}}) {
        SCOPED_TRACE(c.what);
        testdir::ScratchDir dir;
        // Two unrelated authorities: the broker presents a certificate from the first, while the
        // service is told to trust the second, so verification cannot succeed.
        brokertest::BrokerTls broker;
        brokertest::BrokerTls unknown;
        ASSERT_TRUE(brokertest::makeCertificates(dir.path(), "broker-ca", broker));
        ASSERT_TRUE(brokertest::makeCertificates(dir.path(), "unknown-ca", unknown));
        brokertest::MosquittoBroker mosquitto(dir.path(), stationtest::freePort(), "station", "Pw-tls-91ab", &broker);
        ASSERT_TRUE(mosquitto.start());

        json config = stationConfig();
        json& mqtt = config["protocols"]["mqtt"];
        mqtt["enabled"] = true;
        mqtt["broker_address"] = "127.0.0.1";
        mqtt["port"] = mosquitto.port();
        mqtt["username"] = "station";
        mqtt["password"] = "Pw-tls-91ab";
        mqtt["topic"] = "station/cmd";
        mqtt["use_tls"] = true;
        mqtt["ca_cert"] = unknown.caFile;
        // Set in both cases, so the environment variable is the only difference between them.
        mqtt["insecure_skip_verify"] = true;
        writeConfig(dir.path(), config);

        std::unique_ptr<EnvVar> env;
        // The variable is needed only while the service is launched, because a process gets its
        // environment at its start. Removing it right afterwards keeps it from leaking into later
        // launches.
        if (c.development) env = std::make_unique<EnvVar>("KESL_DEVELOPMENT", "1");
        ServiceProcess service(kBinary, dir.path(), {}, dir.path());
        env.reset();
        ASSERT_TRUE(service.waitForStdout(kStarted)) << service.out();
        if (c.development) {
            ASSERT_TRUE(service.waitForStdout("[MQTT] Subscribed to 'station/cmd'")) << service.out();
            EXPECT_TRUE(service.waitForStdout("[MQTT] Broker certificate not verified (development mode)"));
            // A message sent through the broker shows that the unverified connection really
            // carries traffic.
            ASSERT_TRUE(mosquitto.publish("station/cmd", R"({"cmd": "authorize", "token": "tls"})"));
            EXPECT_TRUE(service.waitForStdout("Message arrived")) << service.out();
        } else {
            // Production mode overrides the setting and says so, then fails to connect because it
            // does verify.
            EXPECT_TRUE(service.waitForStdout(
                "[MQTT] The broker certificate can only go unverified in development mode; verifying"));
            EXPECT_TRUE(service.waitForStdout("[MQTT] Connection attempt failed")) << service.out();
            // The broker saw the refused handshake.
            EXPECT_TRUE(testsupport::eventually(
                [&] { return mosquitto.log().find("OpenSSL Error") != std::string::npos; }, 30000))
                << mosquitto.log();
        }
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(), 0) << service.out();
        const std::string out = service.out();
        // Judged on the complete output: in production no later retry may have subscribed either.
        EXPECT_EQ(out.find("Subscribed to") != std::string::npos, c.development) << out;
        EXPECT_EQ(out.find("Broker certificate not verified") != std::string::npos, c.development) << out;
    }
}

}  // namespace
