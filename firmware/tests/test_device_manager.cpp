// The device manager: configuration changes and their push into the current limiter, the
// "device" and "group" sections, sync versions and tombstones, pairing, the periodic checks
// and applied documents.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cp_manager_support.h"
#include "db_test_support.h"
#include "device_manager_support.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/current_limiter/current_limit_manager.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/protocol/protocol_proxy_manager.h"
#include "kesl/ws/websocket_port.h"
#include "log/logging.h"
#include "log_capture.h"
#include "protocol_service_stub.h"
#include "zyl/fs.h"

namespace {

using kesl::DeviceManager;
using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using kesl::cp::common::AuthorizedByE;
using kesl::device::ChargingStrategyE;
using kesl::device::DeviceModelE;
using kesl::device::PairingResponseE;
using kesl::device::PairingStatusE;
using kesl::device::StateE;
using nlohmann::json;
using zyl::time::Millis;

// Reads the configuration back from disk rather than from ConfigManager, so an expectation on it
// proves that the change was saved and not just held in memory. Text that is not valid JSON makes
// json::parse throw.
json savedConfig() { return json::parse(testdir::readFile(cptest::configFile())); }

// An OCPP 1.6 service whose link is up or down as the test says.
class StubOcpp : public prototest::ProtocolServiceStub {
public:
    explicit StubOcpp(std::atomic<bool>& connected) : m_connected(connected) {}
    kesl::protocol::ProtocolConnectionStatusE connectionStatus() const override {
        return m_connected ? kesl::protocol::ProtocolConnectionStatusE::Connected
                           : kesl::protocol::ProtocolConnectionStatusE::Disconnected;
    }

private:
    // Held by reference, so a test can flip the link after the service has been handed over. The
    // flag must therefore outlive the service.
    std::atomic<bool>& m_connected;
};

// Gives each test its own scratch directory, database and manager. m_dir is declared before
// m_device, so the manager is destroyed while the directory object still exists; the database is
// closed earlier, in TearDown.
class DeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The returned path is not used here; the call is made for its effect, before a test
        // touches the configuration.
        cptest::configFile();
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
    }
    void TearDown() override { dbtest::closeDatabase(); }

    testdir::ScratchDir m_dir;
    kesl::DeviceManager m_device;
};

// The expected limits are whole amperes, rounded down, and match 230 V per phase: 22000 / (3 *
// 230) = 31.9 gives 31, 22000 / 230 = 95.7 gives 95, and 4140 / 690 gives exactly 6. The 95 A case
// lies above both breaker values, which shows that the user limit is handed over unclipped and the
// breakers travel as limits of their own.
TEST_F(DeviceManagerTest, DeviceSetPushesTheElectricalSettingsToTheLimiter) {
    struct Case {
        uint32_t phases;
        uint32_t userPowerW;
        float userLimit;
    } const cases[] = {{3, 22000, 31.0f}, {1, 22000, 95.0f}, {3, 4140, 6.0f}};
    for (Case const& c : cases) {
        kesl::DeviceSet settings;
        settings.input_phase_count.set(c.phases);
        settings.charging_power_user_max_w.set(c.userPowerW);
        settings.main_circuit_breaker_current_max.set(40u);
        settings.charger_circuit_breaker_current_max.set(25u);
        settings.nominal_voltage.set(231.0f);
        m_device.deviceSet(settings, false);
        kesl::CurrentLimiterPrivateVars const limits = kesl::CurrentLimitManager::instance().snapshot().limits;
        EXPECT_EQ(limits.m_userILimit, c.userLimit) << c.phases << " " << c.userPowerW;
        // The external limit has to follow the user limit, although the settings carry no value
        // for it.
        EXPECT_EQ(limits.m_externILimit, c.userLimit);
        EXPECT_EQ(limits.m_phaseCount, c.phases);
        EXPECT_EQ(limits.m_mainCBIMax, 40.0f);
        EXPECT_EQ(limits.m_chrgCBIMax, 25.0f);
        EXPECT_EQ(limits.m_nominalVoltage, 231.0f);
    }
}

TEST_F(DeviceManagerTest, SyncVersionIsRestoredAdvancedAndSaved) {
    // One accepted form and two rejected ones. The unsigned 42 is taken, so the next draw is 43;
    // the text "42" and the negative number both count as 0, so the next draw is 1. Neither
    // rejected form makes configLoad fail.
    for (json const& stored : {json(42u), json("42"), json(-1)}) {
        kesl::DeviceManager device;
        kesl::ConfigManager::instance().setSection("device", {{"sync_version", stored}});
        ASSERT_EQ(device.configLoad(), zyl::ErrorE::Ok);
        uint64_t const expected = stored.is_number_unsigned() ? 43 : 1;
        EXPECT_EQ(device.nextSyncVersion(), expected) << stored.dump();
        json const saved = json::parse(testdir::readFile(cptest::configFile()));
        EXPECT_EQ(saved["device"]["sync_version"], expected);
    }

    // The largest 32-bit value is followed by 1, not 0, and the wrap is logged.
    kesl::DeviceManager device;
    kesl::ConfigManager::instance().setSection("device", {{"sync_version", 4294967295u}});
    ASSERT_EQ(device.configLoad(), zyl::ErrorE::Ok);
    testlog::LogCapture log;
    EXPECT_EQ(device.nextSyncVersion(), 1u);
    EXPECT_TRUE(log.contains("[SyncVersion] Counter overflow, resetting to 1"));
}

TEST_F(DeviceManagerTest, TombstonesGoToTheDatabaseWithTheirSyncVersion) {
    kesl::ConfigManager::instance().setSection("device", {{"sync_version", 7u}});
    ASSERT_EQ(m_device.configLoad(), zyl::ErrorE::Ok);
    // The free function takes no manager, yet has to draw from the fixture's counter: 7 was
    // loaded, so the row carries 8. The version is drawn as part of adding the tombstone.
    kesl::addEvseTombstone(kesl::cp::InternalId(1234));
    EXPECT_EQ(dbtest::cell("SELECT entity_type || '|' || internal_id || '|' || sync_version FROM tombstones;"),
              "evse|1234|8");
}


// ---- loading and saving the "device" and "group" sections ----

TEST_F(DeviceManagerTest, LoadsTheSectionsAndWritesThemBack) {
    // Each case is one pair of stored sections and what the load makes of them. The broken
    // "device" sections fail as a whole with InvalidConfig, while a wrong type inside "group" is
    // just logged and the load still returns Ok.
    struct Case {
        char const* name;
        char const* device;  // empty: no "device" section
        char const* group;   // empty: no "group" section
        zyl::ErrorE result;
        DeviceModelE model;
        uint64_t syncVersion;  // as written back
        // Empty means that no message is checked for, not that the log must be silent.
        char const* log;
    } const cases[] = {
        {"NoSection", "", "", zyl::ErrorE::Ok, DeviceModelE::Brostmel, 0,
         "[DeviceManager] Device config section empty, saving defaults"},
        {"ModelOverrides", R"({"device_model": "quorvane", "vendor": "Acme", "custom_name": "A"})", "",
         zyl::ErrorE::Ok, DeviceModelE::Quorvane, 0, ""},
        {"UnknownModel", R"({"device_model": "Nothing"})", "", zyl::ErrorE::Ok, DeviceModelE::unknown, 0, ""},
        {"ModelNotText", R"({"device_model": 5, "custom_name": "B"})", "", zyl::ErrorE::InvalidConfig,
         DeviceModelE::Brostmel, 0, "[DeviceManager] Device config is not valid, exception: "},
        {"LogLevelNotNumber", R"({"log_level_max": "high"})", "", zyl::ErrorE::InvalidConfig,
         DeviceModelE::Brostmel, 0, "[DeviceManager] Device config is not valid, exception: "},
        {"SyncVersion", R"({"sync_version": 42})", "", zyl::ErrorE::Ok, DeviceModelE::Brostmel, 42, ""},
        {"SyncVersionText", R"({"sync_version": "42"})", "", zyl::ErrorE::Ok, DeviceModelE::Brostmel, 0, ""},
        {"SyncVersionNegative", R"({"sync_version": -1})", "", zyl::ErrorE::Ok, DeviceModelE::Brostmel, 0, ""},
        {"GroupTypeErrorKeepsEarlierKeys", R"({"custom_name": "C"})",
         R"({"topological_group_id": 9, "energy_group_id": "x", "is_master": true})", zyl::ErrorE::Ok,
         DeviceModelE::Brostmel, 0, "DeviceGroupConfig::deserialize: JSON error: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceManager device;
        kesl::ConfigManager& config = kesl::ConfigManager::instance();
        config.setSection("device", *c.device != '\0' ? json::parse(c.device) : json::object());
        config.setSection("group", *c.group != '\0' ? json::parse(c.group) : json::object());
        // The sections must be on disk before the load: for a refused section the test compares
        // the file with the input, which works only if the input was written there first.
        config.save();
        testlog::LogCapture log;
        EXPECT_EQ(device.configLoad(), c.result);
        kesl::DeviceGet const snapshot = device.deviceGet();
        EXPECT_EQ(snapshot.info.model.value(), c.model);
        if (*c.log != '\0') {
            EXPECT_TRUE(log.contains(c.log)) << c.log;
        }
        json const saved = savedConfig();
        if (c.result != zyl::ErrorE::Ok) {
            // Nothing taken, nothing written.
            EXPECT_EQ(cptest::text(snapshot.config.custom_name.value()), "KESL charger");
            EXPECT_EQ(saved["device"], json::parse(c.device));
            continue;
        }
        // A successful load writes the section back in full, so keys missing from the input appear
        // with their defaults. The model key is read as an override but not written back, and
        // neither is the vendor.
        json const& section = saved["device"];
        EXPECT_EQ(section["sync_version"], c.syncVersion);
        EXPECT_TRUE(section.contains("log_level_max") && section.contains("rpi_serial"));
        EXPECT_FALSE(section.contains("vendor") || section.contains("device_model"));
        EXPECT_EQ(section["custom_name"], cptest::text(snapshot.config.custom_name.value()));
        EXPECT_EQ(saved["group"].size(), 9u);
        // The group keys are taken one after another until one fails. With the text in
        // energy_group_id, the 9 read before it stays, while is_master keeps its default false
        // although the input says true.
        EXPECT_EQ(saved["group"]["topological_group_id"], *c.group != '\0' ? 9 : 0);
        EXPECT_EQ(device.groupConfig().is_master.value(), false);
    }
}

// ---- sync version ----

TEST_F(DeviceManagerTest, SyncVersionWrapsOnlyAfterTheLargest32BitValue) {
    // The counter itself is 64 bits wide and wraps at exactly one value: 4294967295 is followed by
    // 1, but a stored 4294967296 simply goes on to 4294967297. A "greater or equal" comparison in
    // the wrap would break the third case.
    struct Case {
        uint64_t stored;
        uint64_t next;
        bool warning;
    } const cases[] = {{4294967294u, 4294967295u, false}, {4294967295u, 1, true}, {4294967296u, 4294967297u, false}};
    for (auto const& c : cases) {
        DeviceManager device;
        kesl::ConfigManager::instance().setSection("device", {{"sync_version", c.stored}});
        ASSERT_EQ(device.configLoad(), zyl::ErrorE::Ok);
        // The capture starts after the load, so the warning found or missing belongs to the draw
        // alone.
        testlog::LogCapture log;
        EXPECT_EQ(device.nextSyncVersion(), c.next) << c.stored;
        EXPECT_EQ(log.contains("[SyncVersion] Counter overflow, resetting to 1"), c.warning) << c.stored;
        EXPECT_EQ(savedConfig()["device"]["sync_version"], c.next);
    }
}

// 8 threads draw 40 numbers each from a counter at 1000. 320 distinct values with a minimum of
// 1001 and a maximum of 1320 leave no room for a gap or a duplicate.
TEST_F(DeviceManagerTest, ConcurrentDrawsAreDistinctAndTheFileHoldsTheLast) {
    kesl::ConfigManager::instance().setSection("device", {{"sync_version", 1000u}});
    ASSERT_EQ(m_device.configLoad(), zyl::ErrorE::Ok);
    constexpr int kThreads = 8;
    constexpr int kDraws = 40;
    // Sized before the threads start, and each thread appends to its own element, so the vectors
    // need no lock.
    std::vector<std::vector<uint64_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop variable moves on while the thread is
        // running; everything else is shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kDraws; ++i) drawn[t].push_back(kesl::nextSyncVersion());
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<uint64_t> all;
    for (auto const& d : drawn) {
        // A single thread must see its numbers rise, even with the draws of the others in between.
        EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
        all.insert(d.begin(), d.end());
    }
    EXPECT_EQ(all.size(), size_t(kThreads * kDraws));
    EXPECT_EQ(*all.begin(), 1001u);
    EXPECT_EQ(*all.rbegin(), 1000u + kThreads * kDraws);
    // Drawing and saving have to happen in the same order. If a thread could save after another
    // one had drawn and saved a higher number, the file would end below 1320 and a restart would
    // hand out used versions again.
    EXPECT_EQ(savedConfig()["device"]["sync_version"], 1000u + kThreads * kDraws);
}

// ---- tombstones ----

TEST_F(DeviceManagerTest, PurgeByAnEarlierMarkKeepsALaterTombstoneAcrossTheWrap) {
    // Wall clock in milliseconds, declared before the manager because its clock function reads
    // this variable by reference. Later changes to it are seen by the next tombstone.
    int64_t now = 1500;
    // Built after the fixture's m_device; the free tombstone functions below are expected to reach
    // this newer manager.
    DeviceManager device(DeviceManager::Clocks{[&] { return now; }, {}});
    kesl::ConfigManager::instance().setSection("device", {{"sync_version", 4294967294u}});
    ASSERT_EQ(device.configLoad(), zyl::ErrorE::Ok);
    // With no tombstone added yet the mark is 0, and a purge up to 0 removes nothing, as checked
    // further down.
    EXPECT_EQ(device.tombstoneHighWaterMark(), 0u);

    kesl::addTimerTombstone(InternalId(11));  // version 4294967295
    // The mark follows the order in which tombstones were added and is separate from the sync
    // version. The timer has version 4294967295 and the card added later has version 1, so a purge
    // that compared versions would take the newer card for the older entry and drop it.
    uint64_t const mark = device.tombstoneHighWaterMark();
    // A time before the epoch shows how milliseconds become seconds: -1500 is cut towards zero and
    // gives -1, where rounding down would give -2.
    now = -1500;
    kesl::addRfidCardTombstone(InternalId(22));  // drawn after the mark; its version wraps to 1
    device.purgeTombstonesUpTo(0);
    EXPECT_EQ(device.tombstones()[DeviceManager::Timer].list.size(), 1u);
    device.purgeTombstonesUpTo(mark);

    // A purge empties the list but leaves the list's sync_version at the last deletion, so
    // 4294967295 is still reported for the timers with nothing left in the list.
    auto const lists = device.tombstones();
    EXPECT_EQ(lists[DeviceManager::Timer].serialize("internal_id"),
              json::parse(R"({"sync_version": 4294967295, "list": []})"));
    EXPECT_EQ(lists[DeviceManager::RfidCard].serialize("internal_id"),
              json::parse(R"({"sync_version": 1, "list": [{"internal_id": 22, "deleted_at_utc": -1}]})"));
    std::filesystem::path const file = m_dir / "database";
    std::string const rows = "SELECT entity_type || '|' || internal_id || '|' || sync_version FROM tombstones;";
    // The purge has to reach the table as well as memory; otherwise the timer would come back with
    // the next loadTombstonesFromDB.
    EXPECT_EQ(dbtest::sqliteTool(file, rows), "rfid_card|22|1");

    // A restart restores what is left, an unknown type is skipped, and new marks go on.
    dbtest::sqliteTool(file, "INSERT INTO tombstones (entity_type, internal_id, deleted_at_utc, sync_version) "
                             "VALUES ('EVSE', 5, 0, 3);");
    // No configLoad here, so this manager's version counter starts at 0 and the tombstone added
    // below gets version 1, the same as the restored card. The marks still tell the two apart.
    DeviceManager restarted;
    testlog::LogCapture log;
    // The type names are matched exactly, so the upper-case "EVSE" is unknown although "evse" is a
    // valid type.
    restarted.loadTombstonesFromDB();
    EXPECT_TRUE(log.contains("[SyncVersion] Unknown tombstone entity_type \"EVSE\" — skipping"));
    EXPECT_TRUE(log.contains("[SyncVersion] Restored 2 tombstones from DB"));
    auto const restored = restarted.tombstones()[DeviceManager::RfidCard];
    ASSERT_EQ(restored.list.size(), 1u);
    EXPECT_EQ(restored.list[0].internal_id.value(), 22u);
    EXPECT_EQ(restored.sync_version, 1u);
    uint64_t const restoredMark = restarted.tombstoneHighWaterMark();
    restarted.addTombstone("evse", InternalId(33));
    // Marks after a restart must continue above those given to the restored rows, or the purge
    // that follows would also take the entry just added.
    EXPECT_GT(restarted.tombstoneHighWaterMark(), restoredMark);
    restarted.purgeTombstonesUpTo(restoredMark);
    // The skipped row stays in the table; only an acknowledged full purge drops it.
    EXPECT_EQ(dbtest::sqliteTool(file, rows), "EVSE|5|3\nevse|33|1");
    restarted.purgeTombstones();
    EXPECT_EQ(dbtest::sqliteTool(file, "SELECT count(*) FROM tombstones;"), "0");
    // Even a full purge keeps the list's version.
    EXPECT_EQ(restarted.tombstones()[DeviceManager::Evse].serialize("internal_id")["sync_version"], 1);
}

// Deletions are not merged by id: each one gets its own entry and a higher version, in memory and
// in the table.
TEST_F(DeviceManagerTest, DeletingTheSameIdTwiceGivesTwoEntries) {
    kesl::addTimerTombstone(InternalId(7));
    kesl::addTimerTombstone(InternalId(7));
    auto const timers = m_device.tombstones()[DeviceManager::Timer].list;
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_LT(timers[0].sync_version, timers[1].sync_version);
    EXPECT_EQ(dbtest::cell("SELECT count(*) FROM tombstones WHERE entity_type = 'timer';"), "2");
}

// ---- pairing ----

TEST_F(DeviceManagerTest, PairingWindowCodesTriesAndExpiry) {
    // Only the second clock is set here. It drives the pairing window, so the test moves through
    // the 120 seconds without waiting.
    long nowMs = 1'000'000;
    DeviceManager device(DeviceManager::Clocks{{}, [&] { return Millis(nowMs); }});
    testlog::LogCapture log;
    std::set<std::string> codes;
    // Opens a new window and remembers its code, so the end of the test can look for all of them
    // in the log.
    auto open = [&] {
        device.pairingStart();
        std::string const code = cptest::text(device.pairingCode());
        codes.insert(code);
        return code;
    };
    // Gives a six-digit code that is certainly wrong, even if the real one happens to be 000000.
    auto wrongFor = [](std::string const& code) { return std::string(code == "000000" ? "000001" : "000000"); };

    EXPECT_EQ(device.tryPair("123456"), PairingResponseE::not_in_progress);
    EXPECT_TRUE(device.pairingCode().empty());

    // Wrong lengths and a wrong code inside the window, then the right one.
    std::string code = open();
    EXPECT_EQ(device.pairingStatus(), PairingStatusE::in_progress);
    // Opening a window clears the response of the one before, so the outcome of an earlier pairing
    // cannot be taken for this one's.
    EXPECT_EQ(device.lastPairingResponse(), PairingResponseE::none);
    EXPECT_EQ(zyl::time::Sec(device.pairingRemaining()).value(), 120);
    nowMs += 1500;
    // Whole seconds, rounded down: 120000 - 1500 = 118500 ms gives 118.
    EXPECT_EQ(zyl::time::Sec(device.pairingRemaining()).value(), 118);
    // Four bad tries, one below the limit of five, so the window must still be open for the right
    // code. The empty text is refused like any other wrong code.
    for (std::string const& wrong : {code.substr(0, 5), code + "1", wrongFor(code), std::string()}) {
        EXPECT_EQ(device.tryPair(wrong), PairingResponseE::invalid_code) << wrong;
    }
    EXPECT_EQ(device.pairingStatus(), PairingStatusE::in_progress);
    EXPECT_EQ(device.tryPair(code), PairingResponseE::success);
    EXPECT_EQ(device.pairingStatus(), PairingStatusE::not_in_progress);
    EXPECT_EQ(device.lastPairingResponse(), PairingResponseE::success);
    EXPECT_EQ(zyl::time::Sec(device.pairingRemaining()).value(), 0);
    // A code works once: success closes the window, and the same code is then refused as
    // not_in_progress.
    EXPECT_EQ(device.tryPair(code), PairingResponseE::not_in_progress);

    // The fifth wrong try closes the window.
    code = open();
    // All five tries report invalid_code, including the one that closes the window. The number of
    // tries has to start afresh with each window; one carried over would close this window early
    // and turn the later answers into not_in_progress.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(device.tryPair(wrongFor(code)), PairingResponseE::invalid_code);
    EXPECT_EQ(device.pairingStatus(), PairingStatusE::not_in_progress);
    EXPECT_EQ(device.lastPairingResponse(), PairingResponseE::invalid_code);
    EXPECT_EQ(device.tryPair(code), PairingResponseE::not_in_progress);

    // Expiry is noticed by the status request.
    code = open();
    EXPECT_EQ(device.tryPair(wrongFor(code)), PairingResponseE::invalid_code);
    // Exactly 120 seconds after opening the window is already over. The right code is refused
    // before anything has asked for the status.
    nowMs += 120'000;
    EXPECT_EQ(zyl::time::Sec(device.pairingRemaining()).value(), 0);
    EXPECT_EQ(device.tryPair(code), PairingResponseE::not_in_progress);
    // This call must come before the next line: it is the status request that records the timeout
    // as the last response.
    EXPECT_EQ(device.pairingStatus(), PairingStatusE::not_in_progress);
    EXPECT_EQ(device.lastPairingResponse(), PairingResponseE::timeout);

    // A stop closes at once.
    code = open();
    device.pairingStop();
    EXPECT_EQ(device.pairingStatus(), PairingStatusE::not_in_progress);
    // A deliberate stop leaves no outcome, neither a timeout nor a failure.
    EXPECT_EQ(device.lastPairingResponse(), PairingResponseE::none);
    EXPECT_EQ(device.tryPair(code), PairingResponseE::not_in_progress);

    // No pairing code may appear in any log line, whether it was used, refused, expired or
    // stopped.
    for (testlog::Line const& line : log.lines()) {
        for (std::string const& c : codes) EXPECT_EQ(line.text.find(c), std::string::npos) << line.text;
    }
}

// ---- configuration changes ----

TEST_F(DeviceManagerTest, UpdateSnapshotsReportTheDeltaFieldsOnce) {
    long nowMs = 0;
    DeviceManager device(DeviceManager::Clocks{{}, [&] { return Millis(nowMs); }});
    kesl::DeviceSet set = device.deviceGet().config;
    set.custom_name.set(zyl::String("Renamed"));
    set.charging_strategy.set(ChargingStrategyE::eco);
    device.deviceSet(set, false);

    kesl::DeviceGet const first = device.deviceGetUpdate();
    EXPECT_TRUE(first.status.state.isChanged() && first.info.model.isChanged());
    EXPECT_TRUE(first.config.charging_strategy.isChanged());
    nowMs = 1000;
    kesl::DeviceGet const second = device.deviceGetUpdate();
    EXPECT_FALSE(second.status.state.isChanged() || second.info.model.isChanged() ||
                 second.info.update_channel.isChanged() || second.config.charging_strategy.isChanged());
    // Not a delta field: stays flagged; the running time is the snapshot's own.
    EXPECT_TRUE(second.config.custom_name.isChanged() && second.info.boost_support.isChanged());
    // The running time comes from the second clock and counts from the construction of the
    // manager, here at 0 ms, so 1000 ms gives 1 second. It is flagged as changed in every update
    // checked here.
    EXPECT_EQ(zyl::time::Sec(second.status.runtime.value()).value(), 1);
    EXPECT_TRUE(second.status.runtime.isChanged());
    EXPECT_EQ(zyl::time::Sec(device.deviceGet().status.runtime.value()).value(), 1);
}

TEST_F(DeviceManagerTest, DeactivateFollowsWithMaintenanceAndOneEvent) {
    // Created before the change so that it is there to record the state event.
    devicetest::FakeWebsocket websocket;
    kesl::DeviceSet set = m_device.deviceGet().config;
    set.deactivate.set(true);
    testlog::LogCapture log;
    EXPECT_EQ(m_device.deviceSet(set, true), zyl::ErrorE::Ok);
    // The same settings again: the state is already maintenance, so there is no second event, push
    // or log line.
    EXPECT_EQ(m_device.deviceSet(set, true), zyl::ErrorE::Ok);
    EXPECT_EQ(m_device.deviceGet().status.state.value(), StateE::maintenance);
    EXPECT_EQ(websocket.states(), std::vector<std::string>{"maintenance"});
    EXPECT_EQ(websocket.pushes, 1);
    EXPECT_EQ(std::count_if(log.lines().begin(), log.lines().end(),
                            [](testlog::Line const& l) { return l.text.find("entering maintenance") != std::string::npos; }),
              1);
    EXPECT_EQ(savedConfig()["device"]["deactivate"], true);

    set.deactivate.set(false);
    // The new meter id is sent together with the reactivation, so one deviceSet has to produce
    // both the state event and the reload of the meter.
    set.main_energymeter_internal_id.set(zyl::Optional<InternalId>(InternalId(17)));
    EXPECT_EQ(m_device.deviceSet(set, false), zyl::ErrorE::Ok);
    EXPECT_EQ(websocket.states(), (std::vector<std::string>{"maintenance", "operational"}));
    EXPECT_TRUE(log.contains("[DeviceManager] Main energymeter changed, reloading energymeter config"));
    // Two steps of unwrapping: the first value() opens the optional, the second takes the number
    // out of the InternalId.
    EXPECT_EQ(m_device.mainEnergymeterId().value().value(), 17u);
}

TEST_F(DeviceManagerTest, TemporaryDeactivationEndsAtItsTime) {
    devicetest::FakeWebsocket websocket;
    // One millisecond before the time used in the first cases. The clock counts milliseconds while
    // reactivation_timestamp is in seconds, so 1790000060 is due at 1790000060000.
    int64_t now = 1'790'000'059'999;
    DeviceManager device(DeviceManager::Clocks{[&] { return now; }, {}});
    // The end is inclusive: one millisecond early does nothing, the exact moment reactivates.
    // Without the temporary flag, or with a timestamp of 0, the deactivation stays however late it
    // is. The last two timestamps do not fit into 64 bits once multiplied by 1000 (the maximum
    // divided by 999 is just above that bound); a wrapped product could look long past and
    // reactivate the station.
    struct Case {
        int64_t at;
        bool temporarily;
        int64_t checkAt;
        bool ends;
    } const cases[] = {
        {1'790'000'060, true, 1'790'000'059'999, false},
        {1'790'000'060, true, 1'790'000'060'000, true},
        {1'790'000'060, false, 1'890'000'000'000, false},
        {0, true, 1'890'000'000'000, false},
        {std::numeric_limits<int64_t>::max(), true, std::numeric_limits<int64_t>::max(), false},
        {std::numeric_limits<int64_t>::max() / 999, true, std::numeric_limits<int64_t>::max(), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.at);
        kesl::DeviceSet set = device.deviceGet().config;
        set.deactivate.set(true);
        set.deactivated_temporarily.set(c.temporarily);
        set.reactivation_timestamp.set(c.at);
        ASSERT_EQ(device.deviceSet(set, false), zyl::ErrorE::Ok);
        // Setting the deactivation can itself push "maintenance"; it is dropped here so that just
        // the events of the check are compared.
        websocket.clear();
        now = c.checkAt;
        device.checkTemporaryDeactivation();
        EXPECT_EQ(device.deviceGet().status.state.value(), c.ends ? StateE::operational : StateE::maintenance);
        EXPECT_EQ(websocket.states(), c.ends ? std::vector<std::string>{"operational"} : std::vector<std::string>{});
        json const saved = savedConfig()["device"];
        EXPECT_EQ(saved["deactivate"], !c.ends);
        // Ending a temporary deactivation also clears the time in the saved section, while a check
        // that does nothing leaves it as it was set.
        EXPECT_EQ(saved["reactivation_timestamp"], c.ends ? 0 : c.at);
    }
}

TEST_F(DeviceManagerTest, AppliedDocumentsChangeOnlyWhatTheyCarry) {
    kesl::ConfigManager::instance().setSection("device", {{"sync_version", 10u}, {"custom_name", "Old"}});
    ASSERT_EQ(m_device.configLoad(), zyl::ErrorE::Ok);
    json const before = m_device.deviceGet().config.serialize();

    // A document without "config" is accepted but changes nothing, so no sync version is drawn and
    // the file stays at 10.
    EXPECT_EQ(m_device.applyDataJSON({{"other", 1}}), zyl::ErrorE::Ok);
    EXPECT_EQ(savedConfig()["device"]["sync_version"], 10);

    EXPECT_EQ(m_device.applyDataJSON(json::parse(R"({"config": {"custom_name": "New"}})")), zyl::ErrorE::Ok);
    json after = m_device.deviceGet().config.serialize();
    EXPECT_EQ(after["custom_name"], "New");
    // With the one expected difference undone, the whole configuration must equal the earlier one.
    // This also catches a field that was reset to its default because the document did not name
    // it.
    after["custom_name"] = "Old";
    EXPECT_EQ(after, before);
    EXPECT_EQ(savedConfig()["device"]["sync_version"], 11);
    EXPECT_EQ(savedConfig()["device"]["custom_name"], "New");

    EXPECT_EQ(m_device.applyDataJSON(json::parse(R"({"config": {"charging": {"strategy": "eco"}}})")),
              zyl::ErrorE::Ok);
    EXPECT_EQ(m_device.deviceGet().config.charging_strategy.value(), ChargingStrategyE::eco);
    // Same section, different key: setting the strategy must leave the power limit beside it
    // alone.
    EXPECT_EQ(m_device.deviceGet().config.charging_power_user_max_w.value(), 22000u);

    // A wrong type anywhere refuses the whole document. The valid name "Z" is not taken either,
    // and the version stays at 12, so the values have to be read completely before the first one
    // is applied.
    EXPECT_THROW(m_device.applyDataJSON(json::parse(R"({"config": {"log": {"log_level_max": "x"}, "custom_name": "Z"}})")),
                 json::type_error);
    EXPECT_EQ(cptest::text(m_device.deviceGet().config.custom_name.value()), "New");
    EXPECT_EQ(savedConfig()["device"]["sync_version"], 12);

    // The level is process-wide and the document below changes it, so it is kept here and put back
    // at the end, both in the variable and through setLevel.
    logging::LvlE const level = logging::log;
    testlog::LogCapture log;
    EXPECT_EQ(m_device.applyDataJSON(json::parse(R"({"config": {"log": {"log_level_max": 12}}})")), zyl::ErrorE::Ok);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Log level max set to: 12"));
    // The number 12 is accepted and reported as given, but the level in effect becomes Info.
    EXPECT_EQ(logging::log, logging::LvlE::Info);
    EXPECT_EQ(savedConfig()["device"]["sync_version"], 13);
    logging::log = level;
    logging::setLevel(level);
}

// Two writers change different fields at the same time. If either one read the configuration,
// changed it and wrote it back without excluding the other, it would restore an old value of the
// other's field, and one of the two final names would not be that of round 29.
TEST_F(DeviceManagerTest, AppliedDocumentAndEditorOfOtherFieldsBothSurvive) {
    constexpr int kRounds = 30;
    std::thread cloud([&] {
        for (int i = 0; i < kRounds; ++i) {
            m_device.applyDataJSON({{"config", {{"custom_name", "cloud " + std::to_string(i)}}}});
        }
    });
    std::thread http([&] {
        for (int i = 0; i < kRounds; ++i) {
            // The change is passed as a function that touches one field. A complete DeviceSet
            // filled from an earlier snapshot would carry an old custom_name with it.
            m_device.editConfig([i](kesl::DeviceConfig& config) {
                config.operator_name.set(zyl::String(("http " + std::to_string(i)).c_str()));
            });
        }
    });
    cloud.join();
    http.join();
    kesl::DeviceConfig const config = m_device.deviceGet().config;
    EXPECT_EQ(cptest::text(config.custom_name.value()), "cloud " + std::to_string(kRounds - 1));
    EXPECT_EQ(cptest::text(config.operator_name.value()), "http " + std::to_string(kRounds - 1));
}

// ---- periodic checks ----

class DeviceChecksTest : public DeviceManagerTest {
protected:
    void SetUp() override {
        DeviceManagerTest::SetUp();
        kesl::protocol::ProtocolProxyManager::instance().registerService(zyl::makeUnique<StubOcpp>(m_connected));
        ocpp(true);
        GeneralCPManager& cps = GeneralCPManager::instance();
        // The static initialiser runs once per process, so the vendor manager is registered a
        // single time however many tests use the fixture. The comma expression only gives the
        // variable a value.
        static bool const registered = (cps.registerVendorManager(&m_vendor), true);
        (void)registered;
        // The flag and the vendor are shared by the tests of this fixture, so what an earlier test
        // left in them is cleared first.
        m_connected = false;
        m_vendor.takeCalls();
        for (uint32_t id : {101u, 102u, 103u, 104u}) {
            ASSERT_EQ(cps.registerCP(InternalId(id), kesl::cp::common::CurrentFlowE::ac, nullptr), zyl::ErrorE::Ok);
            m_vendor.owned.insert(id);
        }
        // The map of charge points is read and written under its mutex. It is taken after the
        // registrations and held to the end of SetUp.
        zyl::LockGuard<zyl::Mutex> lock(cps.mutex);
        auto session = [&](uint32_t id, bool authorized, bool pending, AuthorizedByE by) {
            kesl::cp::general::GeneralStatus& status = cps.cps.at(InternalId(id)).status;
            status.authorized.set(authorized);
            status.auth_pending.set(pending);
            status.authorized_by.set(by);
        };
        // Just 101 and 102 depend on OCPP, one authorised and one still waiting. 103 was
        // authorised by card and 104 has no session, so a lost link must leave both alone.
        session(101, true, false, AuthorizedByE::ocpp);
        session(102, false, true, AuthorizedByE::ocpp);
        session(103, true, false, AuthorizedByE::rfid);
        session(104, false, false, AuthorizedByE::ocpp);
    }

    void TearDown() override {
        // The charge point manager outlives the test, so the ids are taken out again before the
        // next SetUp registers them.
        for (uint32_t id : {101u, 102u, 103u, 104u}) GeneralCPManager::instance().unregisterCP(InternalId(id));
        DeviceManagerTest::TearDown();
    }

    void ocpp(bool enabled) {
        kesl::ConfigManager::instance().setSection("protocols",
                                                   {{"ocpp", {{"enabled", enabled}, {"version", "1.6"}}}});
    }
    void configure(uint32_t delaySec, char const* action) {
        kesl::DeviceSet set = m_checked.deviceGet().config;
        set.ocpp_connection_loss_deauth_delay_sec.set(delaySec);
        set.ocpp_connection_loss_action.set(zyl::String(action));
        // A failed ASSERT leaves this helper, not the test that called it; the test goes on but is
        // marked as failed.
        ASSERT_EQ(m_checked.deviceSet(set, false), zyl::ErrorE::Ok);
    }
    // The charge points holding the connection-loss pause claim.
    std::vector<uint32_t> paused() {
        GeneralCPManager& cps = GeneralCPManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(cps.mutex);
        std::vector<uint32_t> ids;
        for (auto const& [id, record] : cps.cps) {
            for (zyl::String const& reason : record.emergencyPauseReasons) {
                if (reason == zyl::String("ocpp_connection_loss")) ids.push_back(id.value());
            }
        }
        return ids;
    }
    void checkAt(int64_t ms) {
        // The time stays where it was put. An offset from m_now therefore counts from the previous
        // check, which is why a test with several fixed moments keeps its start in a variable.
        m_now = ms;
        m_checked.checkOcppConnectionLossDeauth();
    }

    // Outlive the test: the process-wide managers keep pointers to them.
    static inline std::atomic<bool> m_connected{false};
    static inline cptest::FakeVendor& m_vendor = *new cptest::FakeVendor(std::set<uint32_t>());
    int64_t m_now = 1'790'000'000'000;
    // Declared after m_now because its clock reads that member. The checks run on this manager,
    // not on the inherited m_device, which has no test clock.
    DeviceManager m_checked{DeviceManager::Clocks{[this] { return m_now; }, {}}};
};

TEST_F(DeviceChecksTest, ConnectionLossPausesOcppSessionsUntilReconnection) {
    configure(60, "pause");
    int64_t const t0 = m_now;
    testlog::LogCapture log;
    // The first check that finds the link down starts the clock. The next one, 59.999 s later, is
    // just short of the 60 s threshold, and the one at exactly 60 s pauses.
    checkAt(t0);
    checkAt(t0 + 59'999);
    EXPECT_TRUE(paused().empty());
    checkAt(t0 + 60'000);
    EXPECT_EQ(paused(), (std::vector<uint32_t>{101, 102}));
    // A further check during the same loss must neither claim again nor log again.
    checkAt(t0 + 120'000);
    EXPECT_EQ(paused().size(), 2u);
    EXPECT_EQ(std::count_if(log.lines().begin(), log.lines().end(),
                            [](testlog::Line const& l) {
                                return l.text.find("[DeviceManager] OCPP disconnected for 60 s (>= 60 s threshold) — "
                                                   "pausing all CPs") != std::string::npos;
                            }),
              1);

    m_connected = true;
    // The outage is measured from the check that first saw it, hence 130000 ms. Reconnection lifts
    // the claims without a new authorisation.
    checkAt(t0 + 130'000);
    EXPECT_TRUE(log.contains("[DeviceManager] OCPP reconnected after 130000 ms"));
    EXPECT_TRUE(log.contains("[DeviceManager] Releasing OCPP-outage pause on 2 CP(s) (ocpp reconnected)"));
    EXPECT_TRUE(paused().empty());

    // A new loss starts a new clock; disabling OCPP lifts the pauses too.
    m_connected = false;
    // The loss is first seen here, so the threshold falls at t0 + 260000. Had the clock of the
    // first loss survived, this check would already pause. That 101 and 102 are paused again also
    // shows that the pause left their sessions in place.
    checkAt(t0 + 200'000);
    checkAt(t0 + 260'000);
    EXPECT_EQ(paused().size(), 2u);
    ocpp(false);
    checkAt(t0 + 261'000);
    EXPECT_TRUE(log.contains("(ocpp disabled)"));
    EXPECT_TRUE(paused().empty());
}

TEST_F(DeviceChecksTest, ConnectionLossDeauthorizesOrDoesNothing) {
    // A delay of 0 switches the reaction off, even after an hour without a link. That case has to
    // come first, since the second one ends the session of 101.
    struct Case {
        uint32_t delay;
        char const* action;
        std::vector<std::string> calls;
    } const cases[] = {
        {0, "pause", {}},
        // The pending authorisation of 102 has nothing to stop at the vendor.
        {30, "deauthorize", {"deauthorize 101"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.action);
        configure(c.delay, c.action);
        m_vendor.takeCalls();
        // Notes the loss; the next check, an hour on, is far beyond either delay.
        checkAt(m_now);
        checkAt(m_now + 3'600'000);
        EXPECT_TRUE(paused().empty());
        std::vector<std::string> calls;
        for (std::string const& call : m_vendor.takeCalls()) {
            // rfind with position 0 is a prefix test, so other calls recorded by the vendor do not
            // count.
            if (call.rfind("deauthorize", 0) == 0) calls.push_back(call);
        }
        EXPECT_EQ(calls, c.calls);
        testlog::LogCapture log;
        // One check with the link up ends this loss, so the next case starts with a fresh clock.
        // As nothing was paused, there must be no message about releasing pauses.
        m_connected = true;
        checkAt(m_now + 1000);
        m_connected = false;
        EXPECT_FALSE(log.contains("Releasing OCPP-outage pause"));
    }
}

// ---- identity ----

TEST_F(DeviceManagerTest, IdentityFromTheInstallationFiles) {
    testdir::ScratchDir root;
    // Lets the absolute paths of the installation point into the scratch directory. The setting is
    // process-wide, so it goes back to "/" at the end.
    zyl::fs::setRootPrefix(root.path());
    std::filesystem::create_directories(root / "data/cert/client");
    std::filesystem::create_directories(root / "data/config");
    std::filesystem::create_directories(root / "proc");
    std::string const cert = (root / "data/cert/client/device.crt").string();
    std::string const key = (root / "key.pem").string();
    // The serial number comes from the certificate's CN with the leading "station-" removed, so
    // station-KSL9 gives KSL9. A real certificate is needed here, made with the openssl command
    // line tool.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                           "-subj '/CN=station-KSL9' -keyout '" + key + "' -out '" + cert + "' 2>/dev/null")
                              .c_str()),
              0);
    // The files end differently on purpose: a newline, a carriage return with newline, or a blank
    // before it. All of that has to be trimmed, and the model has to be recognised regardless of
    // case.
    testdir::writeFile(root / "data/config/machine_platform", "rpi4\n");
    testdir::writeFile(root / "data/config/update_channel", "beta\r\n");
    testdir::writeFile(root / "data/config/machine_model", "TESSILOK \n");
    testdir::writeFile(root / "data/config/machine_version", "3.1.4\n");
    testdir::writeFile(root / "proc/cpuinfo", "processor : 0\nSerial\t: \t00000000c0ffee \n");
    // A differing stored serial, so that the one found in cpuinfo has to replace it and be saved.
    kesl::ConfigManager::instance().setSection("device", {{"rpi_serial", "old"}});

    ASSERT_EQ(m_device.infoLoad(), zyl::ErrorE::Ok);
    json info = m_device.deviceGet().info.serialize();
    EXPECT_EQ(info["serial_number"], "KSL9");
    EXPECT_EQ(info["platform"], "rpi4");
    EXPECT_EQ(info["update_channel"], "beta");
    EXPECT_EQ(info["model"], "Tessilok");
    EXPECT_EQ(info["fw_version"], "3.1.4");
    EXPECT_EQ(info["rpi_serial"], "00000000c0ffee");
    EXPECT_EQ(savedConfig()["device"]["rpi_serial"], "00000000c0ffee");

    // The same serial again: config.json is not written (the marker put into the file stays).
    json marked = savedConfig();
    marked["marker"] = true;
    testdir::writeFile(cptest::configFile(), marked.dump());
    ASSERT_EQ(m_device.infoLoad(), zyl::ErrorE::Ok);
    EXPECT_TRUE(savedConfig().contains("marker"));

    // Charge points' outlets make the hardware configuration.
    GeneralCPManager& cps = GeneralCPManager::instance();
    struct Outlet {
        uint32_t id;
        char const* type;
        char const* standard;
    } const outlets[] = {{201, "socket", "type2"}, {202, "socket_with_lock", ""}, {203, "cable", "type2"},
                         {204, "cable", "type1"},  {205, "none", ""}};
    for (Outlet const& o : outlets) {
        ASSERT_EQ(cps.registerCP(InternalId(o.id), kesl::cp::common::CurrentFlowE::ac, nullptr), zyl::ErrorE::Ok);
        // The lock lasts for one turn of the loop, so it is free again for the next registerCP and
        // for recomputeHwConfig.
        zyl::LockGuard<zyl::Mutex> lock(cps.mutex);
        cps.cps.at(InternalId(o.id)).config.outlet_type.set(zyl::String(o.type));
        cps.cps.at(InternalId(o.id)).config.outlet_standard.set(zyl::String(o.standard));
    }
    m_device.recomputeHwConfig();
    EXPECT_EQ(cptest::text(m_device.deviceGet().info.hw_config.value()), "TSK2ZT1T2");

    // Nothing there: every source falls back, a persisted serial stands in. On a board (its GPIO
    // chip there) each missing file is a fault; elsewhere (a development machine, the simulated
    // station) what is absent is said once, at info.
    for (char const* file : {"data/cert/client/device.crt", "data/config/machine_platform",
                             "data/config/update_channel", "data/config/machine_model", "data/config/machine_version"}) {
        std::filesystem::remove(root / file);
    }
    testdir::writeFile(root / "proc/cpuinfo", "processor : 0\n");
    std::filesystem::create_directories(root / "dev");
    std::string const noBoard = "[DeviceManager] No station board here (" + (root / "dev/gpiochip0").string() +
                                " not found), so no board identity: without device certificate " + cert +
                                " (its CN is the machine ID), ";
    // Three situations: a board with a usable stored serial, a board whose stored serial is a
    // number and so counts as none, and a machine without the GPIO chip.
    struct Case {
        bool board;
        json persistedSerial;
    } const cases[] = {{true, "00000000c0ffee"}, {true, 5}, {false, 5}};
    for (Case const& c : cases) {
        // An earlier case may have created the file, so it is removed before each one. Removing a
        // file that is not there is no error.
        std::filesystem::remove(root / "dev/gpiochip0");
        if (c.board) testdir::writeFile(root / "dev/gpiochip0", "");
        kesl::ConfigManager::instance().setSection("device", {{"rpi_serial", c.persistedSerial}});
        // A new manager, because m_device already holds the identity read from the files above and
        // could hide a missing fallback.
        DeviceManager bare;
        testlog::LogCapture log;
        ASSERT_EQ(bare.infoLoad(), zyl::ErrorE::Ok);
        info = bare.deviceGet().info.serialize();
        EXPECT_EQ(info["serial_number"], "");
        EXPECT_EQ(info["update_channel"], "stable");
        EXPECT_EQ(info["model"], "Brostmel");
        EXPECT_EQ(info["fw_version"], "0.0.0");
        bool const persisted = c.persistedSerial.is_string();
        EXPECT_EQ(info["rpi_serial"], persisted ? c.persistedSerial : json(""));
        EXPECT_EQ(log.contains("[DeviceManager] /proc/cpuinfo has no Serial line; using persisted RPi serial"),
                  persisted);
        EXPECT_EQ(log.contains(spdlog::level::err, "[DeviceManager] Device certificate not found: " + cert), c.board);
        EXPECT_EQ(log.contains(spdlog::level::warn, "[DeviceManager] Machine platform file not found: "), c.board);
        // This warning is the last resort: neither cpuinfo nor the configuration gave a serial, on
        // a machine that should have one.
        EXPECT_EQ(log.contains(spdlog::level::warn, "[DeviceManager] RPi serial unavailable"), c.board && !persisted);
        EXPECT_EQ(log.contains(spdlog::level::info, noBoard), !c.board);
        if (!c.board) {
            EXPECT_TRUE(log.contains(spdlog::level::info, "Raspberry Pi serial (the Serial line of /proc/cpuinfo)"));
            // Without a board nothing may reach warn or above, whichever source is absent. The
            // comparison works because the spdlog levels rise with severity.
            EXPECT_TRUE(std::none_of(log.lines().begin(), log.lines().end(),
                                     [](testlog::Line const& line) { return line.level >= spdlog::level::warn; }));
        }
    }
    zyl::fs::setRootPrefix("/");
}

}  // namespace
