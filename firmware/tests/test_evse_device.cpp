// The Didodoza board driver: identification against a simulated board, commands, automatic
// authorisation and its place in the current limiter.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <vector>

#include "drivers/board/rs485.h"
#include "kesl/auth_timer_manager.h"
#include "support/didodoza_board.h"
#include "support/evse_fakes.h"
#include "support/evse_test_device.h"
#include "support/log_lines.h"
#include "support/pty_pair.h"

using hardware::evse::EVSEAuthorizedByE;
using hardware::evse::EVSEChargingModeE;
using hardware::evse::EVSEFeatureE;
using hardware::evse::EVSEGridTypeE;
using testsupport::Bytes;
using testsupport::DidodozaBoard;
using testsupport::FakeDevice;
using testsupport::FakeLimiter;
using testsupport::LogLines;
using testsupport::TestEvseDevice;
using zyl::ErrorE;

namespace {

// The id equals the one the simulated board answers with, since a reply from another board is
// refused.
kesl::EVSEInternalConfig boardOne() {
    kesl::EVSEInternalConfig config;
    config.evseId.set(1u);
    return config;
}

// Lists the item codes asked of the board in the order they were sent, leaving out other commands
// such as the configuration. Tests compare the whole list, so a repeated or reordered read fails
// too.
std::vector<uint16_t> vendorCodes(const DidodozaBoard& board) {
    std::vector<uint16_t> codes;
    for (const Bytes& r : board.requests()) {
        // The item code stands in bytes 8 and 9, low byte first, so every such request must have
        // at least ten bytes.
        if (r[0] == 0x44 && r[1] == 0xCC) codes.push_back(static_cast<uint16_t>(r[8] | (r[9] << 8)));
    }
    return codes;
}

// Items read on every firmware, in this order. The version-dependent ones follow after them.
const std::vector<uint16_t> kCommonCodes = {0, 1, 4, 5, 7, 8, 9, 10, 13, 14, 15};

// Appends the version-dependent codes in the order given. That order counts: 18 is read before 17.
std::vector<uint16_t> codesWith(std::vector<uint16_t> extra) {
    std::vector<uint16_t> out = kCommonCodes;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

class IdentificationTest : public testing::Test {
protected:
    void SetUp() override {
        // The pseudo terminal must be up before the bus can open its near end. A failed step here
        // skips the test body, but TearDown still runs.
        ASSERT_TRUE(pty.start());
        zyl::driver::board::UARTConfig line;
        line.baudRate = 115200;
        ASSERT_TRUE(bus->start(pty.nearPath(), line));
        device = std::make_unique<TestEvseDevice>(*bus, zyl::time::Millis(1000), boardOne());
    }
    void TearDown() override {
        // Takes things down from the far end inwards: the board stops using the line, the device
        // lets go of the bus, and only then do the bus and the terminal close.
        board.stop();
        device.reset();
        bus->stop();
        pty.stop();
    }

    // Declared first, so the capture is already running while the bus and the board are built.
    LogLines log;
    testsupport::PtyPair pty;
    std::shared_ptr<zyl::driver::board::RS485> bus = std::make_shared<zyl::driver::board::RS485>();
    // Works on the terminal declared above it, so the two must keep this order.
    DidodozaBoard board{pty, 1};
    std::unique_ptr<TestEvseDevice> device;
};

}  // namespace

TEST_F(IdentificationTest, ReadsTheBoardThenSendsItsConfiguration) {
    board.start();
    ASSERT_EQ(device->configureHardware(), ErrorE::Ok);
    // The default board answers with a firmware new enough for all four optional items.
    EXPECT_EQ(vendorCodes(board), codesWith({16, 18, 17, 19}));
    // The configuration goes out last, once every item has been read.
    EXPECT_EQ(board.requests().back()[0], 0x33);
    EXPECT_EQ(board.badRequests(), 0u);

    const kesl::EVSEGet info = device->evseGet();
    // These values come from the board's answers and are not in the configuration the device was
    // built with.
    EXPECT_EQ(info.chargingCurrentMax.value(), 32u);
    EXPECT_EQ(info.gridType.value(), EVSEGridTypeE::TN_S);
    EXPECT_TRUE(info.hasCurrentMeasurement.value());
    EXPECT_EQ(info.features.value(),
              (std::vector<EVSEFeatureE>{EVSEFeatureE::CurrentMeasurement, EVSEFeatureE::EnergyMeasurement,
                                         EVSEFeatureE::StatusReporting, EVSEFeatureE::CurrentControl,
                                         EVSEFeatureE::ChargingModeSelection, EVSEFeatureE::RemoteAuthorization}));
    EXPECT_EQ(info.status.connectionState.value(), 2u);
    EXPECT_EQ(device->evseInternalGet().supportedChargingModes.value(),
              (std::vector<EVSEChargingModeE>{EVSEChargingModeE::Off, EVSEChargingModeE::ThreePhase,
                                              EVSEChargingModeE::OnePhase}));
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "[EVSE] EVSE 1 hardware configured (FW: 7.23.3, HW: 2.1.0, maxCurrent: 32A)"));
}

// Shows from which firmware each optional item is read: 16 from 7.7.0, 18 and 17 from 7.9.5, and
// 19 by 7.23.3. The cases on either side of a step pin it down.
TEST_F(IdentificationTest, ItemsReadDependOnTheFirmware) {
    struct Case {
        const char* firmware;
        const char* phases;
        std::vector<uint16_t> codes;
        std::vector<EVSEChargingModeE> modes;
        const char* line;
    };
    const auto off = EVSEChargingModeE::Off;
    const auto one = EVSEChargingModeE::OnePhase;
    const auto three = EVSEChargingModeE::ThreePhase;
    // The first board would answer 3-phase but is never asked, so both modes are offered, with one
    // phase first. Where the answer is read, three phases come first. The spelling matters:
    // 3-Phase with a capital P is not recognised and gives Unknown. A newer, untested firmware is
    // reported but still configured.
    const Case cases[] = {
        {"7.6.9", "3-phase", codesWith({}), {off, one, three}, "[EVSE] Reading EVSE phases NOT SUPPORTED"},
        {"7.7.0", "3-phase", codesWith({16}), {off, three, one},
         "[EVSE] Reading EVSE type of communication U1/U3 NOT SUPPORTED. Required version: 7.9.5 current version: "
         "7.7.0"},
        {"7.9.5", "1-phase", codesWith({16, 18, 17}), {off, one}, "[EVSE] Reading EVSE photovoltaic mode NOT SUPPORTED"},
        {"7.23.3", "3-Phase", codesWith({16, 18, 17, 19}), {off, EVSEChargingModeE::Unknown}, nullptr},
        {"9.15.5", "1-phase", codesWith({16, 18, 17, 19}), {off, one}, "[EVSE] Untested EVSE FW version 9.15.5"},
    };
    board.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firmware);
        board.setVendorString(0, c.firmware);
        board.setVendorString(16, c.phases);
        // A new device per case, because the modes and the firmware found by the last one would
        // otherwise stay.
        TestEvseDevice fresh(*bus, zyl::time::Millis(1000), boardOne());
        // The board keeps recording across all cases, so only requests from this index on belong
        // to the current device.
        const size_t before = board.requests().size();
        log.clear();
        ASSERT_EQ(fresh.configureHardware(), ErrorE::Ok);
        std::vector<uint16_t> codes;
        // One copy for the whole loop, as the board runs alongside and each call returns its list
        // anew.
        const std::vector<Bytes> all = board.requests();
        for (size_t i = before; i < all.size(); ++i) {
            if (all[i][0] == 0x44) codes.push_back(static_cast<uint16_t>(all[i][8] | (all[i][9] << 8)));
        }
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(fresh.evseInternalGet().supportedChargingModes.value(), c.modes);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
}

TEST_F(IdentificationTest, MaximumCurrentTexts) {
    struct Case {
        const char* text;
        ErrorE result;
        uint32_t amps;
    };
    // The number may follow an X in either case or stand alone. 40 is well formed but still
    // refused, so the value itself is checked, not just the form.
    const Case cases[] = {
        {"3X32", ErrorE::Ok, 32},      {"1x16", ErrorE::Ok, 16}, {"64", ErrorE::Ok, 64},
        {"40", ErrorE::FormatError, 0}, {"", ErrorE::FormatError, 0},
    };
    board.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        board.setVendorString(14, c.text);
        TestEvseDevice fresh(*bus, zyl::time::Millis(1000), boardOne());
        // Counted beforehand because earlier cases have already sent their configuration.
        const size_t configs = board.requestCount(0x33BB);
        EXPECT_EQ(fresh.configureHardware(), c.result);
        EXPECT_EQ(fresh.evseGet().chargingCurrentMax.value(), c.amps);
        // The configuration is sent once after a successful identification and not at all after a
        // failed one, where the maximum also stays 0.
        EXPECT_EQ(board.requestCount(0x33BB), configs + (c.result == ErrorE::Ok ? 1 : 0));
    }
}

TEST_F(IdentificationTest, FailedExchangesEndTheIdentification) {
    struct Case {
        const char* name;
        uint8_t status;
        uint32_t boardId;
        ErrorE result;
    };
    // Status 1 is the good answer. 0 is a rejection and maps to a bus error, while any other
    // value, here 5, counts as a malformed reply. In the last case the status is good and only the
    // board number is wrong.
    const Case cases[] = {
        {"rejected request", 0, 1, ErrorE::BusError},
        {"odd status", 5, 1, ErrorE::FormatError},
        {"another board answers", 1, 2, ErrorE::UnknownDeviceID},
    };
    board.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board.setVendorStatus(c.status);
        board.setDeviceId(c.boardId);
        TestEvseDevice fresh(*bus, zyl::time::Millis(1000), boardOne());
        const size_t before = board.requests().size();
        EXPECT_EQ(fresh.configureHardware(), c.result);
        // Exactly one more request: the first failure is neither retried nor followed by the next
        // item.
        EXPECT_EQ(board.requests().size(), before + 1);  // the first exchange decides
    }
}

TEST_F(IdentificationTest, SilentBoard) {
    // Set before the board starts, so that not even the first request gets an answer.
    board.setSilent(true);
    board.start();
    EXPECT_EQ(device->configureHardware(), ErrorE::BusError);
    // Request 0 is the first common item, so nothing was read before the failure.
    EXPECT_TRUE(log.contains(spdlog::level::err, "[EVSE] getString pull failed for request 0"));
}

TEST_F(IdentificationTest, BoardWithoutCurrentMeasurementAndUnknownGrid) {
    // Without current measurement the energy feature goes as well, while the other four stay.
    board.setVendorString(7, "none");
    board.setVendorString(5, "TT");
    board.start();
    ASSERT_EQ(device->configureHardware(), ErrorE::Ok);
    const kesl::EVSEGet info = device->evseGet();
    EXPECT_FALSE(info.hasCurrentMeasurement.value());
    EXPECT_EQ(info.features.value(),
              (std::vector<EVSEFeatureE>{EVSEFeatureE::StatusReporting, EVSEFeatureE::CurrentControl,
                                         EVSEFeatureE::ChargingModeSelection, EVSEFeatureE::RemoteAuthorization}));
    // An unknown grid text is no failure: identification succeeds, and NoChange stands in with a
    // warning.
    EXPECT_EQ(info.gridType.value(), EVSEGridTypeE::NoChange);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "[EVSE] Unknown grid type string: 'TT'"));
}

namespace {

// Tests commands on a device whose state is written directly. The bus is never started, so a
// result here depends on that state and not on a board.
class CommandTest : public testing::Test {
protected:
    // vehicle: 1 unplugged, 2 connected, 3 wants to charge; charging: 1 not charging.
    std::unique_ptr<TestEvseDevice> device(uint32_t vehicle, uint32_t charging, bool authorized,
                                           const char* token = "") {
        auto d = std::make_unique<TestEvseDevice>(*bus, zyl::time::Millis(1000), boardOne());
        d->status().vehicleState.set(vehicle);
        d->status().chargingState.set(charging);
        d->status().authorized.set(authorized);
        // Keeps the source in step with the flag: an authorised device counts as authorised by
        // card unless a test overwrites it.
        d->status().authorizedBy.set(authorized ? EVSEAuthorizedByE::RFID : EVSEAuthorizedByE::NotCharging);
        d->status().token.set(zyl::String(token));
        return d;
    }

    LogLines log;
    std::shared_ptr<zyl::driver::board::RS485> bus = std::make_shared<zyl::driver::board::RS485>();
};

}  // namespace

TEST_F(CommandTest, Authorize) {
    struct Case {
        const char* name;
        uint32_t vehicle;
        uint32_t charging;
        bool authorized;
        const char* token;
        EVSEAuthorizedByE by;
        ErrorE result;
    };
    // The first two cases use a vehicle that is ready, so only the bad argument can refuse them.
    // The next three have good arguments and each breaks one condition for readiness.
    const Case cases[] = {
        {"empty token", 2, 1, false, "", EVSEAuthorizedByE::RFID, ErrorE::InvalidArgument},
        {"source NotCharging", 2, 1, false, "tok", EVSEAuthorizedByE::NotCharging, ErrorE::InvalidArgument},
        {"unplugged", 1, 1, false, "tok", EVSEAuthorizedByE::Remote, ErrorE::DeviceNotReadyForOperation},
        {"charging", 3, 2, false, "tok", EVSEAuthorizedByE::Remote, ErrorE::DeviceNotReadyForOperation},
        {"already authorised", 2, 1, true, "tok", EVSEAuthorizedByE::Remote, ErrorE::DeviceNotReadyForOperation},
        {"connected", 2, 1, false, "tok", EVSEAuthorizedByE::RFID, ErrorE::Ok},
        {"wants to charge", 3, 1, false, "tok", EVSEAuthorizedByE::OCPP, ErrorE::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = device(c.vehicle, c.charging, c.authorized);
        // Ready means plugged in, not charging and not yet authorised. All three are checked
        // before the command changes anything.
        EXPECT_EQ(d->readyToCharge(), c.vehicle != 1 && c.charging == 1 && !c.authorized);
        EXPECT_EQ(d->authorize(c.token, c.by), c.result);
        if (c.result == ErrorE::Ok) {
            EXPECT_TRUE(d->status().authorized.value());
            EXPECT_EQ(d->status().authorizedBy.value(), c.by);
            EXPECT_STREQ(d->status().token.value().c_str(), c.token);
            // A successful authorisation ends the readiness, so a second one would be refused.
            EXPECT_FALSE(d->readyToCharge());
        }
    }
    // One capture spans the whole table, so these lines may come from any of the cases above.
    EXPECT_TRUE(log.contains(spdlog::level::warn, "[EVSE] EVSE 1 not ready to charge!"));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "[EVSE] EVSE 1 not authorized by NotCharging!"));
    // The token is logged masked
    EXPECT_TRUE(log.contains(spdlog::level::info, "[EVSE] EVSE 1 authorizing using token \"***\""));
}

TEST_F(CommandTest, Deauthorize) {
    // The device starts out authorised, so the first call has something to end.
    auto d = device(2, 1, true, "tok");
    EXPECT_EQ(d->deauthorize(), ErrorE::Ok);
    EXPECT_FALSE(d->status().authorized.value());
    EXPECT_STREQ(d->status().token.value().c_str(), "tok");  // the general form keeps the token
    // The repeated call is refused because nothing is authorised any more, although the token is
    // still there.
    EXPECT_EQ(d->deauthorize(), ErrorE::OperationNotInProgress);

    struct Case {
        const char* name;
        const char* held;
        const char* given;
        ErrorE result;
    };
    const Case cases[] = {
        {"empty token", "tok", "", ErrorE::InvalidArgument},
        {"another token", "tok", "other", ErrorE::ValueDoesNotMatch},
        {"its token", "tok", "tok", ErrorE::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The vehicle is charging here, so deauthorising works in the middle of a session as well.
        auto held = device(3, 2, true, c.held);
        EXPECT_EQ(held->deauthorize(c.given), c.result);
        // Both refusals must leave the authorisation standing.
        EXPECT_EQ(held->status().authorized.value(), c.result != ErrorE::Ok);
        if (c.result == ErrorE::Ok) {
            // Unlike the form without a token, this one also clears the token and the source.
            EXPECT_TRUE(held->status().token.value().empty());
            EXPECT_EQ(held->status().authorizedBy.value(), EVSEAuthorizedByE::NotCharging);
        }
    }
    // Not authorised but holding the token: still Ok.
    auto stale = device(2, 1, false, "tok");
    // Only the token comparison decides here, not the authorised flag.
    EXPECT_EQ(stale->deauthorize("tok"), ErrorE::Ok);
}

TEST_F(CommandTest, PauseAndResume) {
    struct Step {
        const char* name;
        bool pause;  // else resume
        const char* token;
        ErrorE result;
    };
    const Step idle[] = {
        {"pause before charging", true, "tok", ErrorE::OperationNotInProgress},
        {"resume without pause", false, "tok", ErrorE::InvalidState},
    };
    // One device goes through both tables, so each step builds on the state the previous one left.
    auto d = device(3, 1, true, "tok");
    for (const Step& s : idle) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.pause ? d->pause(s.token) : d->resume(s.token), s.result);
    }
    // Refused steps change nothing: after the wrong token the pause still succeeds, and after the
    // wrong token on resume the right one still ends the pause. Repeating either command gives
    // InvalidState.
    const Step charging[] = {
        {"empty token", true, "", ErrorE::InvalidArgument},
        {"another token", true, "x", ErrorE::ValueDoesNotMatch},
        {"pause", true, "tok", ErrorE::Ok},
        {"pause again", true, "tok", ErrorE::InvalidState},
        {"resume with another token", false, "x", ErrorE::ValueDoesNotMatch},
        {"resume", false, "tok", ErrorE::Ok},
        {"resume again", false, "tok", ErrorE::InvalidState},
    };
    // This is all that separates the two tables. The same pause with the same token was refused
    // before it.
    d->setChargingStarted(true);
    for (const Step& s : charging) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.pause ? d->pause(s.token) : d->resume(s.token), s.result);
    }
}

TEST_F(CommandTest, APauseEndsWithTheAuthorisation) {
    struct Case {
        const char* name;
        // A plain function pointer, which works because the lambdas below capture nothing. It lets
        // one loop run both overloads of deauthorize.
        ErrorE (*end)(TestEvseDevice&);
    };
    const Case cases[] = {
        {"general deauthorisation", [](TestEvseDevice& d) { return d.deauthorize(); }},
        {"deauthorisation by token", [](TestEvseDevice& d) { return d.deauthorize("tok"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = device(3, 2, true, "tok");
        d->setChargingStarted(true);
        // The pause has to be in place first, or the final check would pass without showing
        // anything.
        ASSERT_EQ(d->pause("tok"), ErrorE::Ok);
        ASSERT_EQ(c.end(*d), ErrorE::Ok);
        // A leftover pause would otherwise carry over into the next session.
        EXPECT_FALSE(d->paused());
    }
}

TEST_F(CommandTest, ChargingCurrentBounds) {
    struct Case {
        uint32_t boardMax;
        unsigned int amps;
        unsigned int fixed;
    };
    // Below 6 A the result is 0, meaning no charging current. From 6 A up the value is kept but
    // capped at the board maximum, so 20 becomes 16. A maximum of 0, as before identification,
    // gives 0 for every request.
    const Case cases[] = {{16, 5, 0}, {16, 6, 6}, {16, 16, 16}, {16, 20, 16}, {0, 10, 0}, {0, 6, 0}};
    auto d = device(1, 1, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.boardMax) + "/" + std::to_string(c.amps));
        d->setBoardMaximum(c.boardMax);
        EXPECT_EQ(d->fixChargingCurrent(c.amps), c.fixed);
    }
}

TEST_F(CommandTest, EffectiveChargingMode) {
    struct Case {
        EVSEChargingModeE configured;
        unsigned int phases;  // 0: no limiter installed
        EVSEChargingModeE effective;
    };
    // Three phases are used only if they are configured and the limiter has all three. Two phases
    // or no limiter at all fall back to one phase, and Off stays Off whatever the limiter has.
    const Case cases[] = {
        {EVSEChargingModeE::ThreePhase, 1, EVSEChargingModeE::OnePhase},
        {EVSEChargingModeE::ThreePhase, 2, EVSEChargingModeE::OnePhase},
        {EVSEChargingModeE::ThreePhase, 3, EVSEChargingModeE::ThreePhase},
        {EVSEChargingModeE::ThreePhase, 0, EVSEChargingModeE::OnePhase},
        {EVSEChargingModeE::OnePhase, 3, EVSEChargingModeE::OnePhase},
        {EVSEChargingModeE::Off, 3, EVSEChargingModeE::Off},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phases);
        // Declared before the device, so the device is destroyed while the limiter still exists.
        // It stays null for the case without a limiter.
        std::unique_ptr<FakeLimiter> limiter;
        if (c.phases != 0) limiter = std::make_unique<FakeLimiter>(c.phases, 230.0f, 0.0f);
        auto d = device(1, 1, false);
        d->config().chargingMode.set(c.configured);
        EXPECT_EQ(d->effectiveChargingMode(), c.effective);
    }
}

TEST_F(CommandTest, SettingsSetThePowerRequest) {
    // Must exist before the device and the settings call, since the power request is worked out
    // from its phases and voltage.
    FakeLimiter limiter(3, 230.0f, 0.0f);
    auto d = device(1, 1, false);
    kesl::EVSEInternalSet set;
    set.evseId.set(1u);
    set.chargingMode.set(EVSEChargingModeE::ThreePhase);
    set.chargingCurrentMaxCustom.set(32u);
    set.priority.set(4u);
    // Read after the device was built, so that only updates caused by the settings call are
    // counted.
    const int updates = limiter.updates();
    EXPECT_EQ(d->evseInternalSet(set), ErrorE::Ok);
    EXPECT_EQ(d->getPriority(), 4u);
    // 3 phases x 230 V x 32 A is 22080 W.
    EXPECT_FLOAT_EQ(d->getRequestedPower(), 22080.0f);
    // All three settings together cause two updates of the limiter, not one for each field.
    EXPECT_EQ(limiter.updates(), updates + 2);
    EXPECT_EQ(d->evseInternalGet().config.priority.value(), 4u);
}

TEST(EvseToken, ThirtyTwoLowerCaseHexDigits) {
    const zyl::String a = kesl::generateToken();
    const zyl::String b = kesl::generateToken();
    ASSERT_EQ(a.length(), 32u);
    for (size_t i = 0; i < a.length(); ++i) {
        // isxdigit alone would accept upper case too. The casts are needed because these functions
        // are undefined for negative char values.
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::isupper(static_cast<unsigned char>(a[i])));
    }
    // Two calls in a row must differ, which rules out a constant token.
    EXPECT_NE(a, b);
}

namespace {

// Start and stop are minutes, so 720 is noon. A timer with no days in its list is never open,
// which the closed case below relies on.
kesl::AuthTimer timer(uint32_t id, long startMin, long stopMin, std::vector<uint32_t> days) {
    kesl::AuthTimer t;
    t.internal_id.set(kesl::cp::InternalId(id));
    t.start_time = zyl::time::Mins(startMin);
    t.stop_time = zyl::time::Mins(stopMin);
    t.day_of_week = std::move(days);
    return t;
}

// The states the timer list can be in: empty, filled but never open, or open at any moment.
enum class Timers { None, EnabledClosed, Open };

// Replaces the shared list of the timer manager, which outlives a single test. It is cleared
// first, so no timer from the case before stays.
void installTimers(Timers timers) {
    // The list is static and guarded by this lock, which is held until the new content is
    // complete.
    zyl::LockGuard<zyl::Mutex> guard(kesl::AuthTimerManager::m_lock);
    kesl::AuthTimerManager::m_authTimerList.clear();
    if (timers == Timers::EnabledClosed) {
        // With no weekday this window does not open at any hour, so the result does not depend on
        // when the test runs.
        kesl::AuthTimerManager::m_authTimerList.push_back(timer(10, 0, 720, {}));
    } else if (timers == Timers::Open) {
        // Two windows that together hold every moment of every day.
        const std::vector<uint32_t> week = {0, 1, 2, 3, 4, 5, 6};
        kesl::AuthTimerManager::m_authTimerList.push_back(timer(11, 0, 720, week));
        // Runs from noon to the end of the day, as a stop time of 0 stands for midnight. With the
        // morning window before it, one of the two is open whenever the test runs.
        kesl::AuthTimerManager::m_authTimerList.push_back(timer(12, 720, 0, week));
    }
}

}  // namespace

TEST_F(CommandTest, AutomaticAuthorisation) {
    struct Case {
        const char* name;
        uint32_t vehicle;
        Timers timers;
        bool autoOn;
        EVSEAuthorizedByE before;
        EVSEAuthorizedByE after;
        const char* line;
    };
    const auto none = EVSEAuthorizedByE::NotCharging;
    // A timer that is enabled but closed blocks the automatic authorisation even when that is
    // switched on. An open timer works without it. When a timer authorisation ends, the same call
    // does not authorise again by auto, although it is on in that case. A card session is left
    // alone by both mechanisms.
    const Case cases[] = {
        {"auto on", 2, Timers::None, true, none, EVSEAuthorizedByE::Auto, "[EVSE] EVSE 1 authorized by auto"},
        {"auto off", 2, Timers::None, false, none, none, nullptr},
        {"no vehicle", 1, Timers::None, true, none, none, nullptr},
        {"timers enabled, none open", 3, Timers::EnabledClosed, true, none, none, nullptr},
        {"timer open", 3, Timers::Open, false, none, EVSEAuthorizedByE::Timer, "[EVSE] EVSE 1 authorized by timer"},
        {"timers gone", 2, Timers::None, true, EVSEAuthorizedByE::Timer, none,
         "[EVSE] EVSE 1 deauthorized (timer expired)"},
        {"timer closed", 2, Timers::EnabledClosed, false, EVSEAuthorizedByE::Timer, none,
         "[EVSE] EVSE 1 deauthorized (timer expired)"},
        {"auto switched off", 3, Timers::None, false, EVSEAuthorizedByE::Auto, none,
         "[EVSE] EVSE 1 deauthorized (auto-authorize disabled)"},
        {"card session stays", 3, Timers::None, false, EVSEAuthorizedByE::RFID, EVSEAuthorizedByE::RFID, nullptr},
    };
    // Lives through all cases and supplies the auto-authorise setting, which is changed before
    // each device is built.
    FakeDevice deviceModel;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installTimers(c.timers);
        deviceModel.setAutoAuthorize(c.autoOn);
        log.clear();
        const bool authorized = c.before != none;
        auto d = device(c.vehicle, 1, authorized, authorized ? "held" : "");
        // The helper marks each authorised device as authorised by card, so the source the case
        // asks for is written over it.
        d->status().authorizedBy.set(c.before);
        // Clears the mark first, so a change seen later can only come from building the packet.
        d->status().authTimerId.clearChanged();
        (void)d->createMainControlPacket();
        // Building the main control packet is what runs the automatic authorisation; nothing else
        // is called in between.
        EXPECT_EQ(d->status().authorizedBy.value(), c.after);
        EXPECT_EQ(d->status().authorized.value(), c.after != none);
        if (c.after == EVSEAuthorizedByE::Auto || c.after == EVSEAuthorizedByE::Timer) {
            // The token is a newly generated one of 32 digits.
            EXPECT_EQ(d->status().token.value().length(), 32u);
        }
        if (c.after == EVSEAuthorizedByE::Timer) {
            const uint32_t id = d->status().authTimerId.value().value();
            // Which of the two timers is open depends on the time of day, so either id is right.
            EXPECT_TRUE(id == 11 || id == 12) << id;
        }
        // Timers exist but none is open: the timer id is still written, as 0, so readers see that
        // no timer applies.
        if (c.timers == Timers::EnabledClosed && !authorized && c.vehicle != 1) {
            EXPECT_TRUE(d->status().authTimerId.isChanged());
            EXPECT_EQ(d->status().authTimerId.value().value(), 0u);
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(spdlog::level::info, c.line));
        }
    }
    // The list is static, so without this the last timers would reach whatever test runs next.
    installTimers(Timers::None);
}

TEST_F(CommandTest, ARegisteredDeviceLeavesTheLimiterWhenDestroyed) {
    // Declared before the device, so it is still there to be asked after the device has gone.
    FakeLimiter limiter(1, 230.0f, 7360.0f);
    auto d = device(3, 1, true, "tok");
    (void)d->createMainControlPacket();
    // Building a packet has registered the device. Without this check the 0 below could also mean
    // that it was never registered.
    ASSERT_EQ(limiter.registeredCount(), 1u);
    // The destructor must take the device out, or the limiter would keep an entry for an object
    // that no longer exists.
    d.reset();
    EXPECT_EQ(limiter.registeredCount(), 0u);
}
