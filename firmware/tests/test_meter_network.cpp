// Shelly meters against a small HTTP server on 127.0.0.1 standing in for the meter.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "drivers/energymeter/energymeter_network.h"
#include "support/log_lines.h"
#include "support/meter_recorder.h"

namespace em = zyl::driver::energymeter;
using em::ConnectionStateE;
using em::Measurement;
using nlohmann::json;
using testsupport::eventually;
using testsupport::LogLines;
using testsupport::MeterRecorder;
using testsupport::MeterReport;

namespace {

// Polling period handed to both drivers. At 100 ms, the two or three reports a test waits for fit
// easily into its limit of 10 or 20 seconds.
constexpr long kPeriodMs = 100;

// The meter's HTTP side: answers every GET with the status and body it was given.
class FakeShelly {
public:
    FakeShelly() {
        // Runs on a thread of the HTTP server while the test thread calls reply(), hold() and
        // seen(), so the shared state is touched under m_mutex.
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Recorded before the wait below, so a held request already shows up in seen(). Of the
            // query string just "id" is kept, giving for example "/rpc/EM.GetStatus?id=0".
            m_seen.push_back(req.path + (req.has_param("id") ? "?id=" + req.get_param_value("id") : ""));
            // The wait gives the mutex back while it blocks, so the test can still call the other
            // methods. Status and body are read afterwards, so a reply set during the hold is the
            // one sent.
            m_cv.wait(lock, [this] { return !m_hold; });
            res.status = m_status;
            res.set_content(m_body, "application/json");
        };
        m_server.Get("/status", handler);
        m_server.Get("/rpc/EM.GetStatus", handler);
    }
    ~FakeShelly() { stop(); }

    // Binds first, so m_port is known before the listening thread exists, then waits up to 5
    // seconds until the server runs. Returns false if no port was obtained or the server did not
    // come up in time.
    bool start() {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) return false;
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        return eventually([this] { return m_server.is_running(); }, 5000);
    }
    void stop() {
        // Held handlers must be let go first: the listening thread waits for its request threads
        // to finish, so the join below would otherwise not return.
        hold(false);
        // After the join the thread is no longer joinable, so a second call does nothing. A test,
        // TearDown and the destructor may therefore all call stop().
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
    }

    void reply(int status, std::string body) {
        // Both values change under one lock, so a request cannot be answered with the new status
        // and the old body.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = status;
        m_body = std::move(body);
    }
    // While held, requests wait without an answer.
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = on;
        // Also wakes waiters when the hold is switched on; they check m_hold again and go back to
        // waiting.
        m_cv.notify_all();
    }
    std::vector<std::string> seen() const {
        // The result is a copy taken under the lock, because a handler may be appending at the
        // same moment.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    network::NetworkAddress address() const {
        // Needs a successful start() first; until then m_port is 0.
        return network::NetworkAddress("127.0.0.1", static_cast<unsigned short>(m_port));
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    // Guards m_hold, m_status, m_body and m_seen. It is mutable so that the const seen() can lock
    // it.
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_hold = false;
    int m_status = 200;
    std::string m_body = "{}";
    std::vector<std::string> m_seen;
};

// A port on which nobody listens: bound once, then closed.
unsigned short closedPort() {
    // A connection to the resulting port is refused at once on loopback, so a driver pointed there
    // fails fast instead of waiting for a timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname() then writes the chosen number back
    // into addr.
    addr.sin_port = 0;
    socklen_t length = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One entry of the "emeters" array. The tests vary current, voltage and power factor; "power" and
// "is_valid" are the same in each entry.
json emeter3(float current, float voltage, float pf) {
    return {{"current", current}, {"voltage", voltage}, {"pf", pf}, {"power", 1.0}, {"is_valid", true}};
}

// A complete, readable G3 answer, which the malformed cases copy and then spoil in one field. The
// active powers are negative, zero and positive on purpose of the sign test: -500, 0 and 800 for
// phases a, b and c.
json g3Reply() {
    return {{"id", 0},
            {"a_current", 5.5},
            {"a_voltage", 230.5},
            {"a_pf", 0.9},
            {"a_act_power", -500.0},
            {"a_freq", 50.0},
            {"b_current", 6.25},
            {"b_voltage", 231.0},
            {"b_pf", 0.75},
            {"b_act_power", 0.0},
            {"b_freq", 50.125},
            {"c_current", 7.0},
            {"c_voltage", 229.0},
            {"c_pf", 0.5},
            {"c_act_power", 800.0},
            {"c_freq", 49.875},
            {"total_aprt_power", 4321.5}};
}

enum class Model { ThreeEM, G3 };

// Returns the base type so that one test body can run against either model.
std::unique_ptr<em::EnergymeterDeviceBase> makeDriver(Model model, const network::NetworkAddress& address) {
    if (model == Model::ThreeEM) {
        return std::make_unique<em::Shelly3EM_Network>(em::UsageE::enet_monitor, address,
                                                       zyl::time::Millis(kPeriodMs));
    }
    return std::make_unique<em::Shelly3EM633G_Network>(em::UsageE::enet_monitor, address,
                                                       zyl::time::Millis(kPeriodMs));
}

class NetworkMeterTest : public testing::Test {
protected:
    void SetUp() override {
        // The tests look for debug lines such as "Response body: " and the retry messages, which a
        // higher level would suppress.
        logging::setLevel(spdlog::level::trace);
        ASSERT_TRUE(shelly.start());
    }
    void TearDown() override {
        // The driver is null if run() was not reached or the test has already reset it. Its worker
        // is ended before the server stops, so the shutdown adds no failed polls. Some tests have
        // called deinit themselves, so a second call has to be harmless.
        if (driver) driver->deinitHardwareCustom();
        driver.reset();
        shelly.stop();
    }

    // Set the server's reply before calling this: configuring starts the worker, which may send
    // its first request immediately. For the same reason the recorder is wired before the driver
    // is configured, or the first report could be missed.
    void run(Model model, const network::NetworkAddress& address) {
        driver = makeDriver(model, address);
        recorder.wire(*driver);
        ASSERT_EQ(driver->configureHardwareCustom(), zyl::ErrorE::Ok);
    }

    // Members are destroyed in reverse order, so the driver goes before the recorder it reports
    // to.
    LogLines log;
    FakeShelly shelly;
    MeterRecorder recorder;
    std::unique_ptr<em::EnergymeterDeviceBase> driver;
};

}  // namespace

// Entry i of "emeters" becomes line i, and the power factor keeps the sign it was sent with. This
// model's answer has no frequency, so that stays 0, and "total" is not taken over: totalEnergy is
// 0 although 99999 was sent.
TEST_F(NetworkMeterTest, Shelly3EMReadsTheThreeMetersAndTotalPower) {
    shelly.reply(
        200,
        json{{"emeters",
              {emeter3(5.5f, 230.5f, 0.5f), emeter3(6.25f, 231.0f, -0.75f), emeter3(7.0f, 229.0f, 1.0f)}},
             {"total_power", 1234.5},
             {"total", 99999.0}}
            .dump());
    run(Model::ThreeEM, shelly.address());
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 1; }, 10000));
    const MeterReport r = recorder.reports()[0];
    EXPECT_EQ(r.state, ConnectionStateE::Online);
    const float expected[3][3] = {{5.5f, 230.5f, 0.5f}, {6.25f, 231.0f, -0.75f}, {7.0f, 229.0f, 1.0f}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(r.measurement.lines[i].current, expected[i][0]);
        EXPECT_FLOAT_EQ(r.measurement.lines[i].voltage, expected[i][1]);
        EXPECT_FLOAT_EQ(r.measurement.lines[i].powerFactor, expected[i][2]);
        EXPECT_FLOAT_EQ(r.measurement.lines[i].frequency, 0.0f);
    }
    EXPECT_FLOAT_EQ(r.measurement.totalPower, 1234.5f);
    EXPECT_FLOAT_EQ(r.measurement.totalEnergy, 0.0f);
    EXPECT_EQ(shelly.seen().front(), "/status");
    // Waits instead of checking once, so the test does not depend on whether the line is logged
    // before or after the report is delivered.
    EXPECT_TRUE(log.waitFor("Energymeter ONLINE", 5000));
    EXPECT_TRUE(log.contains("EnergymeterNetwork worker started."));
}

// The G3 power factor takes its sign from the active power of the same phase. Phase a has 0.9 at
// -500 W and gives -0.9, phase b has 0.75 at 0 W and gives 0, phase c has 0.5 at 800 W and stays
// 0.5.
TEST_F(NetworkMeterTest, ShellyG3SignsThePowerFactorByActivePower) {
    shelly.reply(200, g3Reply().dump());
    run(Model::G3, shelly.address());
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 1; }, 10000));
    const MeterReport r = recorder.reports()[0];
    EXPECT_EQ(r.state, ConnectionStateE::Online);
    const float expected[3][4] = {
        {5.5f, 230.5f, 50.0f, -0.9f}, {6.25f, 231.0f, 50.125f, 0.0f}, {7.0f, 229.0f, 49.875f, 0.5f}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(r.measurement.lines[i].current, expected[i][0]);
        EXPECT_FLOAT_EQ(r.measurement.lines[i].voltage, expected[i][1]);
        EXPECT_FLOAT_EQ(r.measurement.lines[i].frequency, expected[i][2]);
        EXPECT_FLOAT_EQ(r.measurement.lines[i].powerFactor, expected[i][3]);
    }
    // Comes from "total_aprt_power", not from adding up the phases: their active powers would give
    // -500 + 0 + 800 = 300.
    EXPECT_FLOAT_EQ(r.measurement.totalPower, 4321.5f);
    EXPECT_FLOAT_EQ(r.measurement.totalEnergy, 0.0f);
    EXPECT_EQ(shelly.seen().front(), "/rpc/EM.GetStatus?id=0");
}

// The name is also the suffix of the generated test, so it must be unique and made of letters,
// digits or underscores. PrintTo makes a failure show that name instead of the raw bytes of the
// struct.
struct MalformedCase {
    friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    Model model;
    int status;
    std::function<std::string()> body;
    const char* error;
};

class NetworkMalformed : public NetworkMeterTest, public testing::WithParamInterface<MalformedCase> {};

// A reply the driver cannot read: error line, the body at debug level, an Offline report with
// an all-zero reading, on every period while it lasts.
TEST_P(NetworkMalformed, IsReportedOffline) {
    const MalformedCase& c = GetParam();
    // Built once, so the text the server sends is the same text looked for in the "Response body:
    // " line.
    const std::string body = c.body();
    shelly.reply(c.status, body);
    run(c.model, shelly.address());
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 2; }, 10000));
    for (const MeterReport& r : recorder.reports()) {
        EXPECT_EQ(r.state, ConnectionStateE::Offline);
        EXPECT_EQ(r.measurement, Measurement());
    }
    EXPECT_TRUE(log.contains(spdlog::level::err, c.error)) << c.error;
    EXPECT_TRUE(log.contains(spdlog::level::debug, "Response body: " + body));
    EXPECT_FALSE(log.contains("Energymeter ONLINE"));
}

// A 404 page is expected to end as a parse exception, not as a message about its status. In
// TooDeep, a hundred nested arrays are well-formed JSON, yet the driver must refuse them as "not
// JSON".
INSTANTIATE_TEST_SUITE_P(
    Table, NetworkMalformed,
    testing::Values(
        MalformedCase{"NotFoundPage", Model::ThreeEM, 404, [] { return std::string("Not Found"); },
                      "Shelly 3EM: parse exception: "},
        MalformedCase{
            "MissingTotalPower", Model::ThreeEM, 200,
            [] {
                // The library makes an object from a list of string and value pairs and an array
                // from other lists, so the three meters become an array. The meters are fine here;
                // the absent "total_power" alone must fail the reply.
                return json{{"emeters", {emeter3(1, 230, 1), emeter3(1, 230, 1), emeter3(1, 230, 1)}}}.dump();
            },
            "Shelly 3EM: parse exception: "},
        MalformedCase{
            "TwoMeters", Model::ThreeEM, 200,
            [] {
                return json{{"emeters", {emeter3(1, 230, 1), emeter3(1, 230, 1)}}, {"total_power", 1}}.dump();
            },
            "Shelly 3EM: parse exception: "},
        MalformedCase{"TextForANumber", Model::ThreeEM, 200,
                      [] {
                          json reply{
                              {"emeters", {emeter3(1, 230, 1), emeter3(1, 230, 1), emeter3(1, 230, 1)}},
                              {"total_power", 1}};
                          // A JSON string is not converted, even when its text is a number. One
                          // bad field in the second meter rejects the whole reply.
                          reply["emeters"][1]["voltage"] = "230";
                          return reply.dump();
                      },
                      "Shelly 3EM: parse exception: "},
        MalformedCase{"G3NotFoundPage", Model::G3, 404, [] { return std::string("<html>404</html>"); },
                      "Shelly 3EM G3: parse exception: "},
        MalformedCase{"G3MissingFrequency", Model::G3, 200,
                      [] {
                          json reply = g3Reply();
                          reply.erase("c_freq");
                          return reply.dump();
                      },
                      "Shelly 3EM G3: parse exception: "},
        MalformedCase{"G3PowerPastFloat", Model::G3, 200,
                      [] {
                          json reply = g3Reply();
                          // 1e39 is valid JSON and fits a double, but lies above the largest
                          // float, about 3.4e38. The reply must be refused, not passed on as
                          // infinity.
                          reply["a_voltage"] = 1e39;
                          return reply.dump();
                      },
                      "Shelly 3EM G3: parse exception: "},
        MalformedCase{"TooDeep", Model::ThreeEM, 200,
                      [] { return std::string(100, '[') + std::string(100, ']'); },
                      "Shelly 3EM: parse exception: the answer is not JSON"},
        MalformedCase{"G3NullPower", Model::G3, 200,
                      [] {
                          json reply = g3Reply();
                          // The key is still present, so checking for its existence is not enough:
                          // the value has to be a number.
                          reply["total_aprt_power"] = nullptr;
                          return reply.dump();
                      },
                      "Shelly 3EM G3: parse exception: "}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

struct SilentCase {
    friend void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    Model model;
    // Start of the model's log lines. The checks append a colon, so "Shelly 3EM: " does not match
    // the lines of "Shelly 3EM G3: ".
    const char* prefix;
};

class NetworkSwitchedOff : public NetworkMeterTest, public testing::WithParamInterface<SilentCase> {};

// Three attempts without a pause, then the warning and an Offline report, every period.
TEST_P(NetworkSwitchedOff, RetriesThreeTimesAndReportsOffline) {
    const SilentCase& c = GetParam();
    run(c.model, network::NetworkAddress("127.0.0.1", closedPort()));
    ASSERT_TRUE(eventually([&] { return recorder.count() >= 2; }, 20000));
    // Ends the worker before the log is examined, so the two counts compared below cannot move
    // between the calls.
    driver->deinitHardwareCustom();
    const std::string prefix = c.prefix;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_TRUE(log.contains(spdlog::level::debug,
                                 prefix + ": HTTP request retry " + std::to_string(attempt) + "/3"));
    }
    EXPECT_GE(log.count(prefix + ": no response from device"), 2u);
    // Every warning follows three attempts (a stop may cut the last round short).
    EXPECT_GE(log.count(prefix + ": HTTP request retry 3/3"),
              log.count(prefix + ": no response from device"));
    for (const MeterReport& r : recorder.reports()) {
        EXPECT_EQ(r.state, ConnectionStateE::Offline);
        EXPECT_EQ(r.measurement, Measurement());
    }
    // Never online, so never "OFFLINE" either.
    EXPECT_FALSE(log.contains("Energymeter OFFLINE"));
}

INSTANTIATE_TEST_SUITE_P(Table, NetworkSwitchedOff,
                         testing::Values(SilentCase{"ThreeEM", Model::ThreeEM, "Shelly 3EM"},
                                         SilentCase{"G3", Model::G3, "Shelly 3EM G3"}),
                         [](const testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

TEST_F(NetworkMeterTest, GoingAwayAfterSuccessLogsOfflineOnce) {
    shelly.reply(200, g3Reply().dump());
    run(Model::G3, shelly.address());
    ASSERT_TRUE(log.waitFor("Energymeter ONLINE", 10000));
    shelly.stop();
    // Counted after the server has stopped. Waiting for three more reports leaves room for one
    // from a reply that was already on its way, and still covers several failed periods. The
    // OFFLINE line marks the change of state, so it must appear once however many periods fail.
    const size_t before = recorder.count();
    ASSERT_TRUE(eventually([&] { return recorder.count() >= before + 3; }, 20000));
    EXPECT_EQ(log.count("Energymeter OFFLINE"), 1u);
    EXPECT_EQ(recorder.last().state, ConnectionStateE::Offline);
}

// A stop cuts the request in flight; the worker has ended when deinit returns and reports
// nothing for the cut request.
TEST_F(NetworkMeterTest, StopCutsARequestInFlightAndJoinsTheWorker) {
    // Must come before run(): an unheld first request would be answered with the default "{}" and
    // could produce a report, while this test expects none.
    shelly.hold(true);
    run(Model::ThreeEM, shelly.address());
    // A recorded path means that the request has reached the handler and is waiting there.
    ASSERT_TRUE(eventually([&] { return !shelly.seen().empty(); }, 10000));
    auto* network = dynamic_cast<em::EnergymeterNetworkBase*>(driver.get());
    ASSERT_NE(network, nullptr);
    // The hold is still on, so deinit has to return without getting an answer. The handler is
    // released later, by shelly.stop() in TearDown.
    driver->deinitHardwareCustom();
    EXPECT_FALSE(network->running());
    EXPECT_EQ(recorder.count(), 0u);
    EXPECT_TRUE(log.contains("Thread EnergymeterNetworkBase stopped successfully"));
    // The network pointer refers to this same object and must not be used after the reset.
    // TearDown skips the null driver.
    driver.reset();
}

TEST_F(NetworkMeterTest, StartTwiceIsRefusedAndDeinitOfAnUnstartedDriverDoesNothing) {
    // A separate driver that is never configured, so it has no worker to stop: deinit must log no
    // stop and send no request.
    std::unique_ptr<em::EnergymeterDeviceBase> idle = makeDriver(Model::ThreeEM, shelly.address());
    idle->deinitHardwareCustom();
    EXPECT_FALSE(log.contains("Stopping thread EnergymeterNetworkBase"));
    EXPECT_TRUE(shelly.seen().empty());

    shelly.reply(200, g3Reply().dump());
    run(Model::G3, shelly.address());
    // run() has already checked that the first call returns Ok; a second one while the worker
    // exists must be refused.
    EXPECT_EQ(driver->configureHardwareCustom(), zyl::ErrorE::UnknownError);
}
