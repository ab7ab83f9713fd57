// The Modbus-TCP server on 127.0.0.1 against libmodbus masters (and once mbpoll), over the
// process-wide charge-point manager with simulated charge points.

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/modbus/modbus_tcp_service.h"
#include "kesl/modbus/register_map.h"
#include "kesl/protocol/modbus_tcp_protocol_adapter.h"
#include "modbus_master.h"
#include "protocol_station_support.h"
#include "scratch_dir.h"
#include "service_process.h"
#include "support/log_lines.h"

namespace {

using kesl::modbus::ModbusTCPService;
using modbustest::kApplyResult;
using modbustest::kAuthorizeByConnector;
using modbustest::kDeauthorizeByConnector;
using modbustest::Master;
using nlohmann::json;
using stationtest::AuthorizedByE;
using stationtest::GeneralStatus;
using stationtest::InternalId;
using testsupport::eventually;

// An upper limit, not a delay: the waits that use it end as soon as their condition holds.
constexpr long kPatienceMs = 30000;
// An address in the holding table. Input register 4098 is a different value, the phase count, so
// the table has to be chosen along with the number.
constexpr uint16_t kExternLimit = 4098;

// First register of the charge-point block n, counted from 0 and 128 registers apart: 8192, 8320,
// 8448.
uint16_t block(size_t n) { return static_cast<uint16_t>(8192 + 128 * n); }

// A TCP connection to the server from a chosen loopback source address.
int connectFrom(const char* source, uint16_t port) {
    // Close-on-exec keeps the socket from being inherited by child processes such as mbpoll.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    // The source port stays 0, so the system picks a free one and only the source address is
    // fixed.
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Binding before connecting is what sets the address the server sees. If either call fails the
    // socket is closed here and the caller gets -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// True when the peer closes `fd` within the patience.
bool closedByPeer(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    // Zero is a timeout and a negative result an error; both count as not closed.
    if (::poll(&pfd, 1, kPatienceMs) <= 0) return false;
    char byte = 0;
    // recv() returns 0 only at an orderly end of the stream. A byte received or a reset connection
    // gives another result and so false.
    return ::recv(fd, &byte, 1, 0) == 0;
}

class ModbusTcpTest : public stationtest::SimulatedStation {
protected:
    void SetUp() override { m_port = stationtest::freePort(); }

    void TearDown() override {
        // The server is one instance for the whole process and would run on into the next test. It
        // stops before the base class takes down the station whose charge points it publishes.
        server().stop();
        stationtest::SimulatedStation::TearDown();
    }

    static ModbusTCPService& server() { return ModbusTCPService::instance(); }

    // Keys in extra replace the defaults, so {"port", 0} overrides the free port. This only writes
    // the settings; the server picks them up when it starts or loads its configuration.
    void configure(json extra = json::object()) {
        json section = {{"enabled", true}, {"bind_address", "127.0.0.1"}, {"port", m_port}};
        section.update(extra);
        stationtest::setProtocols({{"modbus_tcp", section}});
    }

    // Three phases at 230 V, breakers and user limit as given.
    static void setDevice(uint32_t breakerA, uint32_t userPowerW) {
        // Starts from the current configuration, so settings not named here keep their values.
        kesl::DeviceSet settings(kesl::DeviceManager::instance().deviceGet().config);
        settings.input_phase_count.set(3u);
        settings.main_circuit_breaker_current_max.set(breakerA);
        settings.charger_circuit_breaker_current_max.set(breakerA);
        settings.charging_power_user_max_w.set(userPowerW);
        settings.nominal_voltage.set(230.0f);
        ASSERT_EQ(kesl::DeviceManager::instance().deviceSet(settings, false), zyl::ErrorE::Ok);
    }

    // start() returns before the worker listens, so the connection is retried instead of tried
    // once. EXPECT is used because ASSERT cannot leave a function that returns a value.
    std::unique_ptr<Master> startAndConnect() {
        EXPECT_TRUE(server().start());
        auto master = std::make_unique<Master>("127.0.0.1", m_port);
        EXPECT_TRUE(master->connectEventually()) << server().lastError();
        return master;
    }

    uint16_t m_port = 0;
    // A member, so it captures from before the server starts and begins empty in each test.
    testsupport::LogLines m_log;
};

struct Words {
    const char* what;
    // True reads holding registers, false input registers; the same address can mean different
    // things in the two tables.
    bool holding;
    uint16_t address;
    // Its length is also the number of registers read.
    std::vector<uint16_t> expected;
};

TEST_F(ModbusTcpTest, PublishesTheDeviceAndChargePointsInTheirEncodings) {
    // 100 A x 230 V x 3 = 69000 W: beyond one register, so it saturates.
    setDevice(100, 69000);
    const InternalId first = addChargePoint();
    const InternalId second = addChargePoint();
    setStatus(first, [](GeneralStatus& s) {
        s.connection_state.set(kesl::cp::common::ConnectionStateE::online);
        s.vehicle_state.set(kesl::cp::common::VehicleStateE::connected);
        s.voltage_l1.set(230.0f);
        // Cut to -5, which is 0xFFFFFFFB as a 32-bit two's complement number, hence the words
        // 0xFFFF and 0xFFFB. Rounding would give -6 and 0xFFFA.
        s.active_power.set(-5.7f);
        // Times ten this is 245.6, published as 245; rounding would give 246.
        s.battery_soc.set(24.56f);
        s.session_energy.set(1.5f);
    });
    setStatus(second, [](GeneralStatus& s) {
        s.connection_state.set(kesl::cp::common::ConnectionStateE::online);
        // Above the largest signed 32-bit value, 2147483647, so the register pair holds 0x7FFFFFFF
        // instead of a wrapped number.
        s.active_power.set(3.0e9f);
        // NaN has no integer value; the register is expected to hold 0.
        s.battery_soc.set(std::numeric_limits<float>::quiet_NaN());
        s.current_l3.set(-1.0f);
    });
    // Blocks follow the position in the manager, which need not be the order of adding, so the
    // position is looked up.
    const uint16_t a = block(position(first));
    const uint16_t b = block(position(second));
    const uint32_t idBits = second.value();
    configure();
    auto master = startAndConnect();

    // Two-register values have the high word first: a count of 2 reads {0, 2}, and 230.0 is
    // 0x43660000, read as {0x4366, 0x0000}. With two charge points the blocks in use are 0 and 1,
    // so block(2) is the first one past the count.
    const std::vector<Words> table = {
        {"main breaker", false, 4096, {100}},
        {"phase count", false, 4098, {3}},
        {"available power saturates", false, 4101, {65535}},
        {"external limit read-back saturates", true, kExternLimit, {65535}},
        {"connector count, high word first", false, 4106, {0, 2}},
        {"last apply result before any write", false, kApplyResult, {0, 0}},
        {"f32 high word first: 230.0", false, static_cast<uint16_t>(a + 14), {0x4366, 0x0000}},
        {"f32 1.5 Wh", false, static_cast<uint16_t>(a + 32), {0x3FC0, 0x0000}},
        {"f32 negative: -1.0 A", false, static_cast<uint16_t>(b + 24), {0xBF80, 0x0000}},
        {"i32 negative, truncated toward zero: -5.7 W",
         false,
         static_cast<uint16_t>(a + 12),
         {0xFFFF, 0xFFFB}},
        {"i32 saturates: 3e9 W", false, static_cast<uint16_t>(b + 12), {0x7FFF, 0xFFFF}},
        {"u16 truncated: 24.56 % x 10", false, static_cast<uint16_t>(a + 38), {245}},
        {"u16 of NaN", false, static_cast<uint16_t>(b + 38), {0}},
        {"internal id, all 32 bits",
         false,
         b,
         {static_cast<uint16_t>(idBits >> 16), static_cast<uint16_t>(idBits)}},
        {"charging state not_charging, vehicle connected, online",
         false,
         static_cast<uint16_t>(a + 4),
         {2, 2, 1}},
        {"authorized_by not_charging", false, static_cast<uint16_t>(a + 9), {1}},
        {"charge-point block past the count stays empty", false, block(2), {0, 0, 0}},
    };
    for (const Words& row : table) {
        SCOPED_TRACE(row.what);
        const int count = static_cast<int>(row.expected.size());
        EXPECT_EQ(row.holding ? master->holding(row.address, count) : master->input(row.address, count),
                  row.expected);
    }
}

TEST_F(ModbusTcpTest, ExternalLimitWriteSetsTheLimiterAndReadsBackReconverted) {
    // The written limits of about 6000 W stay below both the user limit and the breakers' 32 x 690
    // = 22080 W.
    setDevice(32, 22000);
    configure();
    auto master = startAndConnect();

    // The register takes watts and the limiter holds amperes per phase: 6000 / (3 x 230) = 8.696
    // A.
    master->write(kExternLimit, 6000);
    EXPECT_EQ(master->applyResult(), 1);
    EXPECT_NEAR(kesl::CurrentLimitManager::instance().snapshot().limits.m_externILimit, 6000.0f / 690.0f,
                1e-4);
    EXPECT_EQ(master->holding(kExternLimit, 1), std::vector<uint16_t>{6000});

    // Re-converted in single precision and truncated.
    master->write(kExternLimit, 6200);
    // 6200 / 690 is not exact in single precision; multiplied back it falls just short of 6200,
    // and the cut leaves 6199.
    EXPECT_EQ(master->holding(kExternLimit, 1), std::vector<uint16_t>{6199});

    // Writing back what the server published is no command: the last result stays.
    master->write(kAuthorizeByConnector, 9);
    // The refused command leaves 35 as a marker: had the next write counted as a command, the
    // result would have changed.
    EXPECT_EQ(master->applyResult(), 35);
    master->write(kExternLimit, 6199);
    EXPECT_EQ(master->applyResult(), 35);
    // Still 6200 / 690. Taking 6199 as a new limit would move it by 1 / 690 = 0.0014 A, well
    // outside the tolerance, and repeated write-backs could lower it step by step.
    EXPECT_NEAR(kesl::CurrentLimitManager::instance().snapshot().limits.m_externILimit, 6200.0f / 690.0f,
                1e-4);
}

TEST_F(ModbusTcpTest, AuthorisesAndDeauthorisesByConnectorAndByFlag) {
    const InternalId first = addChargePoint();
    const InternalId second = addChargePoint();
    const size_t p1 = position(first);
    const size_t p2 = position(second);
    // Connector numbers come from the manager: by position, or by a configured connector id.
    const InternalId byPosition1 = manager().getIds()[0];
    configure();
    auto master = startAndConnect();

    struct Step {
        const char* what;
        uint16_t address;
        uint16_t value;
        int32_t result;
        // The charge point whose state is checked afterwards. For connector 9, which does not
        // exist, it is one that must have stayed as it was.
        InternalId cp;
        bool authorized;
        AuthorizedByE by;
    };
    // Within a block, holding register +1 authorises and +2 deauthorises. Input register +2 of the
    // same block is the connector number instead.
    const uint16_t flagAuthorize2 = static_cast<uint16_t>(block(p2) + 1);
    const uint16_t flagDeauthorize2 = static_cast<uint16_t>(block(p2) + 2);
    const uint16_t flagDeauthorize1 = static_cast<uint16_t>(block(p1) + 2);
    // The steps build on each other: a deauthorisation needs the session opened by an earlier row.
    // The flag is written once as 7, so 1 is not the only value that acts.
    const std::vector<Step> steps = {
        {"connector 1 by position", kAuthorizeByConnector, 1, 1, byPosition1, true, AuthorizedByE::modbus},
        {"deauthorise connector 1", kDeauthorizeByConnector, 1, 1, byPosition1, false,
         AuthorizedByE::not_charging},
        {"no connector 9", kAuthorizeByConnector, 9, 35, byPosition1, false, AuthorizedByE::not_charging},
        {"no connector 9 to deauthorise", kDeauthorizeByConnector, 9, 35, byPosition1, false,
         AuthorizedByE::not_charging},
        {"flag authorises its own block", flagAuthorize2, 7, 1, second, true, AuthorizedByE::modbus},
        {"flag deauthorises its own block", flagDeauthorize2, 1, 1, second, false,
         AuthorizedByE::not_charging},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        master->write(step.address, step.value);
        EXPECT_EQ(master->applyResult(), step.result);
        // The register returns to 0 after a refused command too, as the rows for connector 9 show.
        EXPECT_EQ(master->holding(step.address, 1), std::vector<uint16_t>{0}) << "command register reset";
        const GeneralStatus s = status(step.cp);
        EXPECT_EQ(s.authorized.value(), step.authorized);
        EXPECT_EQ(s.authorized_by.value(), step.by);
        if (step.authorized) {
            const std::string token = s.token.value().c_str();
            // Seven characters of "modbus-" and 13 lowercase hexadecimal digits make up the 20.
            EXPECT_TRUE(token.size() == 20 && token.rfind("modbus-", 0) == 0 &&
                        token.find_first_not_of("0123456789abcdef", 7) == std::string::npos)
                << token;
        }
    }

    // A session a card authorised is not Modbus's to end.
    ASSERT_EQ(manager().authorize(first, "card-1", AuthorizedByE::rfid), zyl::ErrorE::Ok);
    master->write(flagDeauthorize1, 1);
    EXPECT_EQ(master->applyResult(), 45);
    EXPECT_TRUE(status(first).authorized.value());
    // Ending the session with the source that opened it succeeds, and leaves the charge point free
    // for the next part.
    ASSERT_EQ(manager().deauthorize(first, AuthorizedByE::rfid), zyl::ErrorE::Ok);

    // A configured connector id wins over the position.
    const InternalId other = byPosition1 == first ? second : first;
    ASSERT_EQ(manager().updateCP(other, json{{"connector_id", 1}}, kesl::cp::PrivilegesE::Developer),
              zyl::ErrorE::Ok);
    master->write(kAuthorizeByConnector, 1);
    EXPECT_EQ(master->applyResult(), 1);
    EXPECT_TRUE(status(other).authorized.value());
    EXPECT_FALSE(status(byPosition1).authorized.value());
    EXPECT_EQ(master->input(block(position(other)) + 2, 1), std::vector<uint16_t>{1})
        << "connector_id register";

    // Both configured as 1: the map renumbers them, and each block shows the number the commands address.
    ASSERT_EQ(manager().updateCP(byPosition1, json{{"connector_id", 1}}, kesl::cp::PrivilegesE::Developer),
              zyl::ErrorE::Ok);
    // Ends the session from the step above, so both charge points enter the loop below
    // unauthorised.
    ASSERT_TRUE(manager().deauthorize(other, AuthorizedByE::modbus) == zyl::ErrorE::Ok);
    const unsigned numberOfOther = manager().connectorIdOf(other);
    const unsigned numberOfFirst = manager().connectorIdOf(byPosition1);
    // Compared as a set: the numbers must differ and be 1 and 2, but which charge point gets which
    // is left open.
    ASSERT_EQ(std::set<unsigned>({numberOfOther, numberOfFirst}), std::set<unsigned>({1, 2}));
    for (const InternalId& cp : {other, byPosition1}) {
        const auto number = static_cast<uint16_t>(manager().connectorIdOf(cp));
        EXPECT_EQ(master->input(block(position(cp)) + 2, 1), std::vector<uint16_t>{number})
            << "connector_id register of a renumbered charge point";
        master->write(kAuthorizeByConnector, number);
        EXPECT_EQ(master->applyResult(), 1);
        EXPECT_TRUE(status(cp).authorized.value());
        // Closes the session again, so the next number is tried with no charge point authorised.
        ASSERT_EQ(manager().deauthorize(cp, AuthorizedByE::modbus), zyl::ErrorE::Ok);
    }
    // Gives the ignored writes below something to end: if one of them acted, this session would be
    // lost.
    ASSERT_EQ(manager().authorize(other, "modbus-again", AuthorizedByE::modbus), zyl::ErrorE::Ok);

    // Writing 0 is no command; a flag of a block past the count stays and does nothing.
    master->write(kDeauthorizeByConnector, 0);
    master->write(block(2) + 1, 1);
    // Still the 1 from the last command in the loop, so neither write was handled.
    EXPECT_EQ(master->applyResult(), 1);
    // The flags of existing blocks go back to 0 once handled; this one keeps its 1 because nobody
    // picks it up.
    EXPECT_EQ(master->holding(block(2) + 1, 1), std::vector<uint16_t>{1});
    EXPECT_TRUE(status(other).authorized.value());
}

TEST_F(ModbusTcpTest, BoundAddressAndAllowListDecideWhoIsServed) {
    configure({{"allowed_masters", {"127.0.0.1"}}});
    auto master = startAndConnect();
    EXPECT_EQ(master->input(4106, 2), (std::vector<uint16_t>{0, 0}));
    // Leaves the server free, as it serves one master at a time.
    master.reset();

    // Bound to 127.0.0.1 only.
    Master elsewhere("127.0.0.2", m_port);
    EXPECT_FALSE(elsewhere.connect());

    // A master from 127.0.0.2 reaches the address but is not on the list: closed at once,
    // warned about once for a burst.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = connectFrom("127.0.0.2", m_port);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_TRUE(closedByPeer(fd));
        ::close(fd);
    }
    EXPECT_EQ(m_log.count("Modbus master 127.0.0.2 is not in allowed_masters"), 1u);

    // The listed master is still served.
    Master listed("127.0.0.1", m_port);
    ASSERT_TRUE(listed.connect());
    EXPECT_EQ(listed.input(4106, 2), (std::vector<uint16_t>{0, 0}));
}

TEST_F(ModbusTcpTest, PortInUseEndsTheWorkerWithTheLastError) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The port is taken before the server starts, so its own bind has to fail.
    ASSERT_EQ(::listen(holder, 1), 0);
    configure();

    kesl::protocol::ModbusTcpProtocolAdapter adapter;
    // True although the port is taken: binding happens later in the worker, so the failure shows
    // through running() and lastError(), not through this result.
    EXPECT_TRUE(adapter.start());
    EXPECT_TRUE(eventually([&] { return !adapter.running(); }, kPatienceMs));
    EXPECT_EQ(std::string(adapter.lastError().c_str()), "Failed to bind Modbus TCP listener");
    const json status = adapter.statusJson();
    EXPECT_EQ(status.value("last_error", ""), "Failed to bind Modbus TCP listener");
    EXPECT_EQ(status.value("connection_status", ""), "Disconnected");
    ::close(holder);

    // Free again: the next start listens and clears the error.
    auto master = startAndConnect();
    // The whole object is compared, so a last_error left over from the failed start would be
    // noticed.
    EXPECT_EQ(adapter.statusJson(),
              (json{{"running", true}, {"connection_status", "Connected"}, {"connected", true}}));
}

struct ConfigCase {
    const char* what;
    json section;
    // The full text of lastError(), compared for equality.
    const char* error;
};

TEST_F(ModbusTcpTest, RefusesSettingsItCannotListenOn) {
    // A port has to be a JSON number, so "30502" is refused even though its digits name a valid
    // port. An address has to parse to its last character, and one bad entry is enough to refuse
    // the whole list.
    const std::vector<ConfigCase> cases = {
        {"host name",
         {{"bind_address", "localhost"}},
         "Invalid Modbus bind address: an IPv4 address is required"},
        {"trailing text",
         {{"bind_address", "0.0.0.0x"}},
         "Invalid Modbus bind address: an IPv4 address is required"},
        {"IPv6", {{"bind_address", "::1"}}, "Invalid Modbus bind address: an IPv4 address is required"},
        {"port 0", {{"port", 0}}, "Invalid Modbus port: 1-65535 is required"},
        {"port as text", {{"port", "30502"}}, "Invalid Modbus port: 1-65535 is required"},
        {"port too large", {{"port", 70000}}, "Invalid Modbus port: 1-65535 is required"},
        {"allow-list not a list",
         {{"allowed_masters", "127.0.0.1"}},
         "Invalid Modbus allowed_masters: a list of IPv4 addresses is required"},
        {"allow-list with a name",
         {{"allowed_masters", {"127.0.0.1", "master.local"}}},
         "Invalid Modbus allowed_masters: a list of IPv4 addresses is required"},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from the defaults again, so a bad value does not carry over to the next.
        configure(c.section);
        // Unlike a port in use, these settings are refused by start() itself and no worker runs.
        EXPECT_FALSE(server().start());
        EXPECT_FALSE(server().running());
        EXPECT_EQ(std::string(server().lastError().c_str()), c.error);
    }
    // Absent settings take the defaults.
    stationtest::setProtocols({{"modbus_tcp", {{"enabled", true}}}});
    EXPECT_EQ(server().configLoad(), zyl::ErrorE::Ok);
    EXPECT_EQ(std::string(server().listenAddress().c_str()), "127.0.0.1");
    EXPECT_EQ(server().listenPort(), 30502);
    // An empty list turns no master away: the tests that set no allowed_masters connect this way.
    EXPECT_TRUE(server().allowedMasters().empty());
}

TEST_F(ModbusTcpTest, StopEndsTheSessionAndAStartListensAgain) {
    configure();
    auto master = startAndConnect();
    EXPECT_EQ(master->input(4106, 2), (std::vector<uint16_t>{0, 0}));

    server().stop();
    EXPECT_FALSE(server().running());
    EXPECT_TRUE(m_log.contains("Modbus TCP stopped"));
    // The message would mean that the worker outlasted the time stop() gives it.
    EXPECT_FALSE(m_log.contains("did not stop within"));
    std::vector<uint16_t> out(2);
    // Called through libmodbus directly to see the failure: the master still holds its old
    // connection, and the request on it gets no answer.
    EXPECT_EQ(modbus_read_input_registers(master->ctx(), 4106, 2, out.data()), -1);

    auto again = startAndConnect();
    EXPECT_EQ(again->input(4106, 2), (std::vector<uint16_t>{0, 0}));
}

TEST_F(ModbusTcpTest, ASecondMasterWaitsForTheFirstToLeave) {
    configure();
    auto first = startAndConnect();
    EXPECT_EQ(first->input(4106, 2), (std::vector<uint16_t>{0, 0}));

    Master second("127.0.0.1", m_port);
    // Connecting works while the server is busy, because the system completes the handshake and
    // queues the connection for the listener.
    ASSERT_TRUE(second.connect());
    // Half a second, given as seconds and microseconds, keeps the expected timeout short.
    modbus_set_response_timeout(second.ctx(), 0, 500000);
    std::vector<uint16_t> out(2);
    EXPECT_EQ(modbus_read_input_registers(second.ctx(), 4106, 2, out.data()), -1);
    // A timeout and not a reset: the second master is kept waiting, not turned away.
    EXPECT_EQ(errno, ETIMEDOUT);

    // Once the first leaves, the waiting request is answered.
    first.reset();
    modbus_set_response_timeout(second.ctx(), 30, 0);
    uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
    // The request that timed out is still queued at the server and is answered now. Its reply has
    // to be taken off the connection first, or the next read would receive it in place of its own.
    EXPECT_GT(modbus_receive_confirmation(second.ctx(), reply), 0) << modbus_strerror(errno);
    EXPECT_EQ(second.input(4106, 2), (std::vector<uint16_t>{0, 0}));
}

// mbpoll as the README runs it: -t 3 reads input registers, -t 4 holding registers, numbers
// from 1 unless -0, -B a 32-bit value high word first.
TEST_F(ModbusTcpTest, MbpollReadsTheTablesItsTypesName) {
    setDevice(32, 22000);
    addChargePoint();
    configure();
    auto master = startAndConnect();
    // Written at address 4098 counted from 0; mbpoll reads it below as 4099, counted from 1.
    master->write(kExternLimit, 6000);
    ASSERT_EQ(master->applyResult(), 1);
    master.reset();  // one master at a time

    struct Line {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    // Without -0 the names are one higher than the addresses, so the main breaker at 4096 shows as
    // 4097. The line end in some expected texts keeps a longer number such as 60001 from matching
    // 6000.
    const std::vector<Line> lines = {
        {{"-0", "-t", "3", "-r", "4106", "-c", "2"}, {"[4106]: \t0", "[4107]: \t1"}},
        {{"-t", "3", "-r", "4097", "-c", "6"}, {"[4097]: \t32", "[4099]: \t3", "[4101]: \t22000"}},
        {{"-t", "3:int", "-B", "-r", "4107", "-c", "1"}, {"[4107]: \t1\n"}},
        {{"-t", "4", "-r", "4099", "-c", "1"}, {"[4099]: \t6000\n"}},
    };
    testdir::ScratchDir dir;
    for (const Line& line : lines) {
        // Common to all runs: -1 polls once and exits, without which mbpoll would go on polling
        // and wait() would not see it end.
        std::vector<std::string> args = {"-m", "tcp", "-a", "1", "-1", "-p", std::to_string(m_port)};
        args.insert(args.end(), line.args.begin(), line.args.end());
        args.push_back("127.0.0.1");
        testproc::ServiceProcess mbpoll("/usr/bin/mbpoll", dir.path(), args, dir.path());
        // Waiting comes before reading the output, so the text searched below is that of a
        // finished run.
        EXPECT_EQ(mbpoll.wait(), 0) << mbpoll.out() << mbpoll.err();
        for (const std::string& expected : line.expected) {
            EXPECT_NE(mbpoll.out().find(expected), std::string::npos) << expected << " in\n" << mbpoll.out();
        }
    }
}

}  // namespace
