// The RS485 service bringing channels up from the "rs485" section of config.json.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/board/rs485_manager.h"
#include "kesl/config/config_manager.h"
#include "kesl/kesl_rs485_service.h"
#include "support/log_lines.h"
#include "support/pty_pair.h"
#include "zyl/singleton.h"

namespace board = zyl::driver::board;
using board::RS485Manager;
using nlohmann::json;
using testsupport::LogLines;
using testsupport::PtyPair;

namespace {

// The tests in this file share one process-wide service, so whatever one test leaves running is
// met by the next. Each test that starts it therefore stops it too, in its body or in TearDown.
kesl::RS485Service& service() { return zyl::Singleton<kesl::RS485Service>::instance(); }

// The process's configuration, loaded once from a scratch directory removed at exit.
void initConfig() {
    // remove_all gets an error_code because an exception leaving a destructor at exit would end
    // the process. While the path is still empty there is nothing to remove.
    struct ScratchDir {
        std::filesystem::path path;
        ~ScratchDir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    // Static, so the directory lasts from the first call to the end of the process and later tests
    // can go on using the configuration stored in it.
    static ScratchDir dir;
    // A second call keeps the configuration already loaded, and with it the directory path set by
    // the first call.
    if (kesl::ConfigManager::instance().initialized()) return;
    // mkdtemp writes the final name over the six X characters, so the pattern has to be a writable
    // array, not a pointer to a literal.
    char pattern[] = "/tmp/kesl_rs485cfg_XXXXXX";
    dir.path = ::mkdtemp(pattern);
    // A fatal assertion leaves only this function, which must return void for it; the caller
    // carries on afterwards.
    ASSERT_EQ(kesl::ConfigManager::instance().init(dir.path / "config.json"), zyl::ErrorE::Ok);
}

// Terminal paths are known only once SetUp has run, while the rows of the table are written out
// beforehand. The rows therefore hold functions that take the paths as an argument.
struct Ports {
    std::string a;
    std::string b;
};

// One row: section builds the "rs485" JSON, and the other members say what start() must make of
// it. The dummy channel 0 stands first in channels in each row, so {0, 1} means that one
// configured channel came up.
struct ServiceCase {
    const char* name;
    std::function<json(const Ports&)> section;
    std::vector<unsigned int> channels;
    bool defaultAvailable;
    // $A and $B in these lines stand for the two terminal paths and are filled in by the test;
    // notLogged is searched for as written.
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
    // May be null when the channel list and the log say enough.
    std::function<void(const Ports&)> check;
};

// Found by googletest through the namespace of ServiceCase; without it a failing row would be
// printed as raw bytes instead of by its name.
void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

// Sets only the id and the port, so every other setting of the channel has to come from the
// defaults.
json entry(unsigned id, const std::string& port) { return json{{"channel_id", id}, {"serial_port", port}}; }

}  // namespace

// Runs before the configuration is loaded in this process; skipped otherwise.
TEST(RS485ServiceBeforeConfig, StartsWithTheDummyChannelAlone) {
    // The configuration cannot be unloaded again, so if another test came first, for example in a
    // shuffled run, this case can no longer be set up.
    if (kesl::ConfigManager::instance().initialized()) GTEST_SKIP() << "configuration already loaded";
    LogLines log;
    EXPECT_TRUE(service().start());
    EXPECT_EQ(RS485Manager::instance().getActiveChannels(), (std::vector<unsigned int>{0}));
    EXPECT_FALSE(log.contains("RS485: Loaded channel"));
    service().stop();
}

// Gives each row two terminal pairs and a stopped service. TearDown stops the service first, so
// that it lets go of its ports before their terminals disappear.
class RS485ServiceTable : public testing::TestWithParam<ServiceCase> {
protected:
    void SetUp() override {
        initConfig();
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        ports = {a.nearPath().string(), b.nearPath().string()};
    }
    void TearDown() override {
        service().stop();
        a.stop();
        b.stop();
    }

    PtyPair a;
    PtyPair b;
    Ports ports;
};

TEST_P(RS485ServiceTable, BringsUpTheConfiguredChannels) {
    const ServiceCase& c = GetParam();
    // The configuration outlives the single test, so each row writes its own section before
    // start(); otherwise the section of the previous row would be read.
    kesl::ConfigManager::instance().setSection("rs485", c.section(ports));
    LogLines log;
    ASSERT_TRUE(service().start());
    EXPECT_TRUE(service().running());
    EXPECT_TRUE(service().dummyReady());
    // The vectors are compared element by element, so the order of the ids counts as well.
    EXPECT_EQ(RS485Manager::instance().getActiveChannels(), c.channels);
    // Concerns the default channel alone: in the table it is true just where channel 1 is active.
    // In DummyNeedsNoPort channel 2 runs and it is still false.
    EXPECT_EQ(service().available(), c.defaultAvailable);
    // The total includes the dummy. For channels {0} the line reads "RS485 service started
    // (default channel: unavailable, dummy channel: available, total channels: 1)".
    const std::string started = std::string("RS485 service started (default channel: ") +
                                (c.defaultAvailable ? "available" : "unavailable") +
                                ", dummy channel: available, total channels: " + std::to_string(c.channels.size()) +
                                ")";
    EXPECT_TRUE(log.contains(spdlog::level::info, started)) << started;
    // Taken by value because the placeholders are replaced in the line itself, while the table is
    // const.
    for (std::string line : c.logged) {
        // With /dev/pts/3 as the first port, "(port: $A)" becomes "(port: /dev/pts/3)". The search
        // restarts at the beginning after each replacement and ends because a terminal path
        // contains neither placeholder.
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"$A", ports.a}, {"$B", ports.b}}) {
            for (size_t at = line.find(key); at != std::string::npos; at = line.find(key)) line.replace(at, 2, value);
        }
        EXPECT_TRUE(log.contains(line)) << line;
    }
    for (const std::string& line : c.notLogged) EXPECT_FALSE(log.contains(line)) << line;
    if (c.check) c.check(ports);
}

namespace {

// A function that returns a value cannot use ASSERT, so a missing channel is recorded as a failure
// and a default configuration is returned, which lets the remaining checks run.
board::RS485ChannelConfig stored(unsigned id) {
    auto config = RS485Manager::instance().getChannelConfig(id);
    EXPECT_TRUE(config) << id;
    return config ? config.value() : board::RS485ChannelConfig{};
}

const std::vector<ServiceCase> kCases = {
    {"OnlyChannelOne",
     [](const Ports& p) { return json{{"channels", json::array({entry(1, p.a)})}}; },
     {0, 1},
     true,
     {"RS485: Loaded channel 1 from config.json (port: $A)", "RS485 dummy channel initialized for development"},
     {},
     [](const Ports& p) {
         // The entry named only an id and a port, so the values below are the defaults of a loaded
         // channel.
         const auto one = stored(1);
         EXPECT_EQ(one.serialPort, p.a);
         EXPECT_EQ(one.baudRate, 9600u);
         EXPECT_EQ(one.parity, 0u);
         EXPECT_EQ(one.stopBits, 0u);
         EXPECT_EQ(one.charSize, 8);
         EXPECT_TRUE(stored(0).dummy);
     }},
    {"NoSerialPort",
     [](const Ports&) { return json{{"channels", json::array({json{{"channel_id", 2}}})}}; },
     {0},
     false,
     {"RS485: channel 2 has no serial_port configured — skipping. Set rs485.channels[].serial_port in config.json.",
      "RS485: Failed to init channel 2 from config.json"},
     {},
     nullptr},
    {"DummyNeedsNoPort",
     [](const Ports&) { return json{{"channels", json::array({json{{"channel_id", 2}, {"is_dummy", true}}})}}; },
     {0, 2},
     false,
     {"RS485 Channel 2 (DUMMY) started"},
     {},
     [](const Ports&) {
         // The pointer is asserted before it is followed; the assertion works here because the
         // lambda returns nothing.
         const auto two = RS485Manager::instance().getChannel(2);
         ASSERT_TRUE(two);
         EXPECT_TRUE(two->isDummy());
     }},
    {"IdSixteen",
     [](const Ports& p) { return json{{"channels", json::array({entry(16, p.a)})}}; },
     {0},
     false,
     {"RS485Manager: Invalid channel ID 16", "RS485: Failed to init channel 16 from config.json"},
     {},
     nullptr},
    {"NegativeIdIsSkipped",
     [](const Ports& p) {
         // The bad entry follows a good one on purpose: channel 1 must neither be removed nor
         // moved to the second port by it.
         return json{{"channels", json::array({entry(1, p.a), json{{"channel_id", -1}, {"serial_port", p.b}}})}};
     },
     {0, 1},
     true,
     {"RS485: Skipping channel entry with invalid channel_id -1 in config.json"},
     {"RS485Manager: Channel 1 removed"},
     [](const Ports& p) { EXPECT_EQ(stored(1).serialPort, p.a); }},
    {"OversizedIdIsSkipped",
     [](const Ports& p) {
         // 4294967297 is 2^32 + 1. Cut to 32 bits it would be 1 and replace the good channel 1, so
         // the range has to be checked before the id is narrowed.
         return json{{"channels", json::array({entry(1, p.a), json{{"channel_id", 4294967297ull}, {"serial_port", p.b}}})}};
     },
     {0, 1},
     true,
     {"RS485: Skipping channel entry with invalid channel_id 4294967297 in config.json"},
     {"RS485Manager: Channel 1 removed"},
     [](const Ports& p) { EXPECT_EQ(stored(1).serialPort, p.a); }},
    {"TextIdIsSkipped",
     [](const Ports& p) { return json{{"channels", json::array({json{{"channel_id", "1"}, {"serial_port", p.a}}})}}; },
     {0},
     false,
     {"RS485: Skipping channel entry with invalid channel_id \"1\" in config.json"},
     {},
     nullptr},
    {"SecondEntryReplacesFirst",
     [](const Ports& p) {
         // The same id with another port and speed: the later entry wins, and the log shows the
         // first channel being removed before the second one is loaded.
         json second = entry(1, p.b);
         second["baud_rate"] = 19200;
         return json{{"channels", json::array({entry(1, p.a), second})}};
     },
     {0, 1},
     true,
     {"RS485Manager: Channel 1 removed", "RS485: Loaded channel 1 from config.json (port: $B)"},
     {},
     [](const Ports& p) {
         EXPECT_EQ(stored(1).serialPort, p.b);
         EXPECT_EQ(stored(1).baudRate, 19200u);
     }},
    {"DisabledEntryIsOpened",
     [](const Ports& p) {
         json one = entry(1, p.a);
         // The flag does not keep the service from opening the port; the row expects the channel
         // to be started and available.
         one["enabled"] = false;
         return json{{"channels", json::array({one})}};
     },
     {0, 1},
     true,
     {"RS485 Channel 1 started on $A"},
     {},
     nullptr},
    {"ChannelZeroIsIgnored",
     [](const Ports& p) { return json{{"channels", json::array({entry(0, p.a)})}}; },
     {0},
     false,
     {},
     {"RS485: Loaded channel 0", "Opening UART"},
     [](const Ports&) { EXPECT_TRUE(stored(0).serialPort.empty()); }},
    {"WrongTypesKeepDefaults",
     [](const Ports& p) {
         // Each optional field has a JSON type or sign that does not fit. Each is ignored by
         // itself, so the valid id and port still bring the channel up with its defaults.
         json one = entry(1, p.a);
         one["baud_rate"] = "19200";
         one["parity"] = -1;
         one["stop_bits"] = 1.5;
         one["char_size"] = true;
         one["enabled"] = 1;
         one["is_dummy"] = "yes";
         return json{{"channels", json::array({one})}};
     },
     {0, 1},
     true,
     {},
     {},
     [](const Ports&) {
         const auto one = stored(1);
         EXPECT_EQ(one.baudRate, 9600u);
         EXPECT_EQ(one.parity, 0u);
         EXPECT_EQ(one.stopBits, 0u);
         EXPECT_EQ(one.charSize, 8);
         // Neither the number 1 nor the text "yes" counts as a boolean, so enabled stays true and
         // dummy stays false.
         EXPECT_TRUE(one.enabled);
         EXPECT_FALSE(one.dummy);
     }},
    {"ElementsThatAreNoObjects",
     [](const Ports& p) { return json{{"channels", json::array({5, "x", entry(1, p.a)})}}; },
     {0, 1},
     true,
     {"RS485: Failed to deserialize channel config from config.json"},
     {},
     nullptr},
    {"ChannelsNotAnArray",
     [](const Ports& p) { return json{{"channels", entry(1, p.a)}}; },
     {0},
     false,
     {},
     {"RS485: Loaded channel"},
     nullptr},
    {"SectionNotAnObject", [](const Ports&) { return json(5); }, {0}, false, {}, {}, nullptr},
    {"EmptySection", [](const Ports&) { return json::object(); }, {0}, false, {}, {}, nullptr},
    {"TwoBuses",
     [](const Ports& p) {
         // Three different values, none of them the default, so that two fields swapped on the way
         // to the stored configuration would show.
         json two = entry(2, p.b);
         two["parity"] = 2;
         two["char_size"] = 7;
         two["stop_bits"] = 1;
         return json{{"channels", json::array({entry(1, p.a), two})}};
     },
     {0, 1, 2},
     true,
     {"RS485: Loaded channel 2 from config.json (port: $B)"},
     {},
     [](const Ports&) {
         const auto two = stored(2);
         EXPECT_EQ(two.parity, 2u);
         EXPECT_EQ(two.charSize, 7);
         EXPECT_EQ(two.stopBits, 1u);
         EXPECT_TRUE(RS485Manager::instance().isChannelAvailable(2));
     }},
};

}  // namespace

// The row's name becomes part of the test name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Table, RS485ServiceTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ServiceCase>& info) { return info.param.name; });

TEST(RS485ServiceLifecycle, StartTwiceAndStop) {
    initConfig();
    PtyPair pty;
    ASSERT_TRUE(pty.start());
    kesl::ConfigManager::instance().setSection("rs485", json{{"channels", json::array({entry(1, pty.nearPath().string())})}});
    LogLines log;
    ASSERT_TRUE(service().start());
    // A second start reports success and only warns. Channel 1 is initialized once, so the running
    // channel is not torn down and opened again.
    EXPECT_TRUE(service().start());
    EXPECT_TRUE(log.contains(spdlog::level::warn, "RS485 service already running"));
    EXPECT_EQ(log.count("RS485Manager: Channel 1 initialized"), 1u);

    service().stop();
    EXPECT_FALSE(service().running());
    EXPECT_FALSE(service().dummyReady());
    EXPECT_FALSE(service().available());
    // Stopping removes the dummy channel 0 as well, not just the configured ones.
    EXPECT_TRUE(RS485Manager::instance().getActiveChannels().empty());
    EXPECT_TRUE(log.contains(spdlog::level::info, "RS485 service stopped"));
    // Without this, the line logged by the first stop would still be found, and the silence of the
    // second stop could not be shown.
    log.clear();
    service().stop();
    EXPECT_FALSE(log.contains("RS485 service stopped"));
}
