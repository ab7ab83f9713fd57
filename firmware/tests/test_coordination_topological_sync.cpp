// Topological group sync on one station with its real stores (card store and timer table in
// SQLite, device configuration): signed messages of a pinned peer arrive through the
// coordination service; what the station broadcasts is captured at its transport.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cp_manager_support.h"
#include "db_test_support.h"
#include "kesl/auth_timer_manager.h"
#include "kesl/coordination/coordination_transport.h"
#include "kesl/coordination/station_coordination_service.h"
#include "kesl/coordination/topological_group_sync_manager.h"
#include "kesl/coordination/topological_sync_stores.h"
#include "kesl/kesl_device/device_manager.h"
#include "kesl/kesl_device/device_records.h"
#include "kesl/led/led_strip_manager.h"
#include "kesl/rfid/rfid_manager.h"
#include "support/log_lines.h"

using json = nlohmann::json;
using namespace kesl::coordination;

namespace {

// The clock of both stations is set to this value and no test here moves it. That makes broadcast
// versions predictable: kStart for the first, kStart + 1 for the next of the same type.
constexpr int64_t kStart = 1767000000000;
// The topological group both stations are in; kGroup + 1 serves as a foreign one.
constexpr uint64_t kGroup = 3;

// Stands in for the network: each way of sending ends in the same list, so a test sees what left
// the station in order, but not which way it went.
struct Capture : CoordinationTransport {
    std::vector<json> sent;
    bool sendTo(zyl::String const&, json const& message) override {
        sent.push_back(message);
        return true;
    }
    void broadcast(json const& message) override { sent.push_back(message); }
    void broadcastToTopologicalGroup(uint64_t, json const& message) override { sent.push_back(message); }
    void broadcastToEnergyGroup(uint64_t, json const& message) override { sent.push_back(message); }
    // "type:data_type:version" of every message sent, in order.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        // A key the message doesn't have becomes empty text, or 0 for the version, so messages of
        // other types can be listed as well.
        for (json const& m : sent) {
            out.push_back(m.value("type", "") + ":" + m.value("data_type", "") + ":" +
                          std::to_string(m.value("sync_version", uint64_t(0))));
        }
        // Emptied on each call, so the next take() shows later messages alone. Tests also call it
        // just to discard what came before.
        sent.clear();
        return out;
    }
};

// One station: a coordination service with its own key pair and a capturing transport. The clock
// is held by reference and must outlive the station.
struct Service {
    Service(std::string const& id, std::atomic<int64_t>& clock) : service([&clock] { return clock.load(); }) {
        kesl::DeviceGroupConfig group;
        group.energy_group_id.set(7);
        group.topological_group_id.set(kGroup);
        service.initialize(group);
        service.setStationId(id.c_str());
        // The seed is 32 copies of the id's first character, so "A" and "B" get different keys
        // that are the same in each run. The id must not be empty.
        std::vector<uint8_t> seed(32, static_cast<uint8_t>(id[0]));
        EXPECT_TRUE(service.authenticator().loadKeyPair(seed.data(), seed.size()));
        service.addTransport(&capture);
    }
    // The service holds a pointer to the capture member, so it is taken out before the members are
    // destroyed.
    ~Service() { service.removeTransport(&capture); }
    // The record another station needs to accept this one's signatures: this station's public key
    // under the given id.
    json trustEntry(std::string const& id) const {
        return {{"station_id", id}, {"public_key", service.authenticator().publicKeyBase64().c_str()}};
    }

    Capture capture;
    StationCoordinationService service;
};

// A data message with exactly the keys given.
struct RawMessage : CoordinationMessageBase {
    RawMessage() { type = MessageTypeE::TOPOLOGICAL_SYNC_DATA; }
    json serialize() const override {
        json out = CoordinationMessageBase::serialize();
        // The given keys are laid over the base fields, so a key left out of extra stays missing,
        // which the typed data message doesn't allow. extra has to be a JSON object by then;
        // update() throws on anything else.
        out.update(extra);
        return out;
    }
    json extra;
};

SyncRFIDCard card(char const* uid, char const* name = "", bool active = true) {
    SyncRFIDCard c;
    c.uid = uid;
    c.name = name;
    c.addedAt = 1700000000000;
    c.active = active;
    return c;
}

// Whole hours only. The days are a bit mask with bit 0 for Monday: 0b0000001 is stored as [0] and
// 0b1000000 as [6].
SyncTimer timer(uint32_t startHour, uint32_t stopHour, uint8_t days, bool enable = true) {
    SyncTimer t;
    t.startHour = startHour;
    t.stopHour = stopHour;
    t.dayOfWeek = days;
    t.enable = enable;
    return t;
}

// Station A is the one under test and B is its pinned peer. B's messages are really signed and
// pass through A's service to the manager; results are read from the database, the manager's
// status, the log and A's captured messages.
class TopologicalSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        cptest::configFile();
        // The configuration is shared by the whole process and its group section holds the
        // auto-authorize opt-in, so it is emptied before each test.
        kesl::ConfigManager::instance().setSection("group", json::object());
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
        // The timer list is static and outlives a test, so it is loaded anew once this test's own
        // database is open.
        ASSERT_EQ(kesl::AuthTimerManager::loadTimerList(), zyl::ErrorE::Ok);
        // A pins B's key under the name "B". B needs no entry for A, because nothing is delivered
        // to B here.
        a.service.loadTrustedPeers(json::array({b.trustEntry("B")}));
        manager.setCoordinationService(&a.service);
        manager.setStationId("A");
        manager.setTopologicalGroupId(kGroup);
        TopologicalSyncStores stores;
        stores.cards = &kesl::rfid::RFIDManager::instance();
        stores.timers = true;
        // LED and display stores are left out on purpose of the set below; tests rely on those two
        // types having no provider or applier.
        stores.device = &device;
        registerTopologicalSyncStores(manager, stores);
        attachTopologicalSyncReceivers(a.service, manager);
    }
    void TearDown() override {
        // The handlers call the manager, which is declared after the service and so destroyed
        // before it. Clearing them here keeps the service from calling a manager that is gone.
        a.service.setMessageHandler(MessageTypeE::TOPOLOGICAL_SYNC_REQUEST, nullptr);
        a.service.setMessageHandler(MessageTypeE::TOPOLOGICAL_SYNC_DATA, nullptr);
        ASSERT_EQ(kesl::AuthTimerManager::loadTimerList(), zyl::ErrorE::Ok);
        dbtest::closeDatabase();
    }

    // B's message, signed by B, handed to A's coordination service; true when it was taken.
    bool fromB(CoordinationMessageBase& message, std::string const& sender = "B", uint64_t group = kGroup) {
        // Sender, time and group are filled in before signing, since it is the signed JSON that
        // gets delivered. The caller's message is changed in place and can be sent again.
        message.stationId = sender.c_str();
        message.timestamp = static_cast<uint64_t>(clock.load());
        message.topologicalGroupId = group;
        json signedMessage;
        {
            // B's service lock is held while signing and given up at the end of the block, before
            // A handles the message.
            zyl::LockGuard<zyl::Mutex> guard(b.service.lock());
            signedMessage = b.service.signAndSerialize(message);
        }
        // True means that the message was accepted, not that its data was applied: an older
        // version or a disabled type also gives true. Tests therefore check the store as well.
        return a.service.handleMessage(signedMessage, "10.0.0.2:40000");
    }
    // Sends the set as a single complete part, since the chunk fields keep their defaults.
    bool cardsFromB(uint64_t version, bool full, std::vector<SyncRFIDCard> cards) {
        TopologicalSyncDataMessage m;
        m.dataType = SyncDataTypeE::RFID_CARDS;
        m.syncVersion = version;
        m.isFullSync = full;
        m.rfidCards = std::move(cards);
        return fromB(m);
    }
    bool timersFromB(uint64_t version, bool full, std::vector<SyncTimer> timers) {
        TopologicalSyncDataMessage m;
        m.dataType = SyncDataTypeE::TIMERS;
        m.syncVersion = version;
        m.isFullSync = full;
        m.timers = std::move(timers);
        return fromB(m);
    }
    // 08:00-12:00 on Mondays.
    static void storeMondayMorningTimer(char const* name = "") {
        kesl::cp::InternalId id;
        kesl::AuthTimer local;
        // Times are kept in minutes of the day, so this window appears as "480-720" in timers().
        local.start_time = zyl::time::Mins(8 * 60);
        local.stop_time = zyl::time::Mins(12 * 60);
        local.day_of_week = {0};
        local.name.set(name);
        ASSERT_EQ(kesl::AuthTimerManager::addAuthTimer(local, id), zyl::ErrorE::Ok);
    }
    // Puts in a card as a local change, without any sync version. _cardAdd is called with the card
    // manager's mutex held.
    void storeCard(char const* uid) {
        kesl::rfid::RFIDCardData data;
        data.uid.set(zyl::String(uid));
        kesl::cp::InternalId id;
        auto& cards = kesl::rfid::RFIDManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(cards.mutex());
        ASSERT_EQ(cards._cardAdd(data, id), zyl::ErrorE::Ok);
    }
    // The card store as "uid/name/suspended" rows, by uid.
    static std::string cards() {
        // A space goes before each row but the first, so an empty store gives "". The last column
        // is the reverse of a card's active flag: an inactive "Anna" reads "A1/Anna/1".
        std::string out;
        for (auto const& row : dbtest::query("SELECT uid, name, suspended FROM rfid_cards ORDER BY uid;")) {
            out += (out.empty() ? "" : " ") + row[0] + "/" + row[1] + "/" + row[2];
        }
        return out;
    }
    // The timer table as "start-stop:days:enable" rows (minutes), by start.
    static std::string timers() {
        std::string out;
        for (auto const& row :
             dbtest::query("SELECT start_time, stop_time, day_of_week, enable FROM auth_timers ORDER BY start_time;")) {
            out += (out.empty() ? "" : " ") + row[0] + "-" + row[1] + ":" + row[2] + ":" + row[3];
        }
        return out;
    }
    // Gives a null JSON value when the type has no entry of its own, which one test uses to show
    // that ALL never gets one.
    json status(SyncDataTypeE type) const {
        // Kept in a variable because the loop refers to a part of it; looping over the call's
        // result directly could leave the loop with a destroyed temporary.
        json const all = manager.getStatus();
        for (json const& entry : all["sync_status"]) {
            if (entry["data_type"] == syncDataTypeToString(type).c_str()) return entry;
        }
        return json();
    }

    testdir::ScratchDir m_dir;
    kesl::DeviceManager device;
    // Declared before the stations and the manager, which read it through references, so it is
    // destroyed after them. The device, which the manager's store callbacks use, comes earlier for
    // the same reason.
    std::atomic<int64_t> clock{kStart};
    Service a{"A", clock};
    Service b{"B", clock};
    TopologicalGroupSyncManager manager{[this] { return clock.load(); }};
    testsupport::LogLines log;
};

}  // namespace

// A set is applied when its version is greater than the one held; an equal one is ignored, full or
// not. A full set then replaces the store, and one that isn't full adds and updates.
TEST_F(TopologicalSyncTest, CardSetsApplyOnlyWhenNewerFullOrNot) {
    // A card with no counterpart at the sender. It survives the first set, which isn't full, and
    // goes with the first full one that is applied.
    storeCard("L1");
    struct Step {
        char const* what;
        uint64_t version;
        bool full;
        std::vector<SyncRFIDCard> set;
        char const* store;  // afterwards
    } const steps[] = {
        {"newer, not full: adds", 10, false, {card("A1", "Ann")}, "A1/Ann/0 L1//0"},
        {"equal version, full", 10, true, {card("B1")}, "A1/Ann/0 L1//0"},
        {"older version, full", 5, true, {card("B1")}, "A1/Ann/0 L1//0"},
        {"newer, full: replaces", 11, true, {card("A1", "Anna", false), card("B1")}, "A1/Anna/1 B1//0"},
        {"newer, not full: keeps the rest", 12, false, {card("C1")}, "A1/Anna/1 B1//0 C1//0"},
        {"newer, full, empty: clears", 13, true, {}, ""},
    };
    // The steps build on each other: each one meets the store and the version left by the one
    // before, so their order can't be changed.
    for (Step const& step : steps) {
        EXPECT_TRUE(cardsFromB(step.version, step.full, step.set)) << step.what;
        EXPECT_EQ(cards(), step.store) << step.what;
    }
    EXPECT_EQ(status(SyncDataTypeE::RFID_CARDS)["last_sync_version"], 13);
    EXPECT_EQ(status(SyncDataTypeE::RFID_CARDS)["last_sync_source_station"], "B");
    // Version 11 removes L1, and version 13 removes A1, B1 and C1, which makes four.
    EXPECT_EQ(dbtest::cell("SELECT COUNT(*) FROM tombstones WHERE entity_type = 'rfid_card';"), "4")
        << "every deletion is recorded for the cloud";
    EXPECT_TRUE(log.contains("Ignoring older rfid_cards data (version 5 <= 10)"));
}

// With a correct signature and a newer version, these sets would pass the other checks, so the
// missing or partial content itself has to stop them.
TEST_F(TopologicalSyncTest, ASetThatIsNotWholeNeverStandsInForAll) {
    ASSERT_TRUE(cardsFromB(10, false, {card("A1"), card("B1")}));
    // A full set without its payload key, or with one of another kind, would clear the store.
    for (json const& payload : {json(), json("A1")}) {
        RawMessage m;
        m.extra = {{"data_type", "rfid_cards"}, {"sync_version", 20}, {"is_full_sync", true}};
        // The null value stands for leaving the key out; the other round sends text where an array
        // belongs.
        if (!payload.is_null()) m.extra["rfid_cards"] = payload;
        EXPECT_FALSE(fromB(m)) << payload;
    }
    EXPECT_EQ(log.count("Failed to parse topological sync data"), 2u);
    TopologicalSyncDataMessage part;
    part.dataType = SyncDataTypeE::RFID_CARDS;
    part.syncVersion = 21;
    part.isFullSync = true;
    // Part one of two, marked full. It is accepted as a message but neither applied nor counted as
    // version 21, so the held version stays at 10.
    part.isLastChunk = false;
    part.totalChunks = 2;
    part.rfidCards = {card("A1")};
    EXPECT_TRUE(fromB(part));
    EXPECT_EQ(cards(), "A1//0 B1//0") << "the first part of two is not the whole set";
    EXPECT_EQ(status(SyncDataTypeE::RFID_CARDS)["last_sync_version"], 10);
}

// A received window matches a local one by its times and days. A match is updated in place, as
// when 480-720 on Monday is switched off, and does not become a second row.
TEST_F(TopologicalSyncTest, TimerWindowsMatchByScheduleAndFullSetsReplace) {
    storeMondayMorningTimer();
    // Hours outside the day. This window is skipped alone; the rest of its set is still applied.
    SyncTimer bad = timer(25, 26, 1);
    // The table column is in minutes, so 18 to 20 o'clock reads "1080-1200".
    struct Step {
        char const* what;
        uint64_t version;
        bool full;
        std::vector<SyncTimer> set;
        char const* table;
    } const steps[] = {
        {"newer, full: same window switched off, one added, a bad one skipped", 20, true,
         {timer(8, 12, 0b0000001, false), timer(18, 20, 0b1111111), bad}, "480-720:[0]:0 1080-1200:[0,1,2,3,4,5,6]:1"},
        {"older, full", 19, true, {}, "480-720:[0]:0 1080-1200:[0,1,2,3,4,5,6]:1"},
        {"equal, not full", 20, false, {timer(6, 7, 0b1000000)}, "480-720:[0]:0 1080-1200:[0,1,2,3,4,5,6]:1"},
        {"newer, not full: adds only", 21, false, {timer(6, 7, 0b1000000)},
         "360-420:[6]:1 480-720:[0]:0 1080-1200:[0,1,2,3,4,5,6]:1"},
        {"newer, full: what the set does not hold goes", 22, true, {timer(6, 7, 0b1000000)}, "360-420:[6]:1"},
    };
    for (Step const& step : steps) {
        EXPECT_TRUE(timersFromB(step.version, step.full, step.set)) << step.what;
        EXPECT_EQ(timers(), step.table) << step.what;
    }
    // The timer list in memory follows the table.
    zyl::LockGuard<zyl::Mutex> guard(kesl::AuthTimerManager::m_lock);
    // Ends the test if the list is empty, because the next line reads its first element.
    ASSERT_EQ(kesl::AuthTimerManager::m_authTimerList.size(), 1u);
    // The mask 0b1000000 has bit 6 set, which the local timer keeps as the day list {6}.
    EXPECT_EQ(kesl::AuthTimerManager::m_authTimerList[0].day_of_week, std::vector<uint32_t>{6});
}

TEST_F(TopologicalSyncTest, TimersKeepTheirNameBothWays) {
    storeMondayMorningTimer("Morning");
    // Received: a new window brings its name, a matching window takes the sender's.
    SyncTimer renamed = timer(8, 12, 0b0000001);
    // Same hours and day as the stored "Morning" window, so this one has to rename it and not add
    // another.
    renamed.name = "Shop hours";
    SyncTimer added = timer(18, 20, 0b1111111);
    added.name = "Evening";
    ASSERT_TRUE(timersFromB(30, true, {renamed, added}));
    std::map<std::string, std::string> names;
    {
        // The static list is read under its lock, and the block ends the hold before the broadcast
        // further down collects the timers.
        zyl::LockGuard<zyl::Mutex> guard(kesl::AuthTimerManager::m_lock);
        for (kesl::AuthTimer const& t : kesl::AuthTimerManager::m_authTimerList) {
            // Keyed by the start in minutes, so the window from 18:00 is found under "1080".
            names[std::to_string(zyl::time::Mins(t.start_time).value())] = t.name.value().c_str();
        }
    }
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"480", "Shop hours"}, {"1080", "Evening"}}));
    // Sent: the records carry the names.
    (void)a.capture.take();
    manager.broadcastData(SyncDataTypeE::TIMERS);
    ASSERT_FALSE(a.capture.sent.empty());
    std::set<std::string> sent;
    // Collected in a set, so the order of the records doesn't matter.
    for (json const& record : a.capture.sent[0]["timers"]) sent.insert(record.value("name", ""));
    EXPECT_EQ(sent, (std::set<std::string>{"Shop hours", "Evening"}));
}

// The switch works in both directions, sending and receiving, and a set that was ignored while it
// was off leaves no trace that would block it later.
TEST_F(TopologicalSyncTest, DisabledTypeIsNeitherSentNorApplied) {
    manager.setSyncEnabled(SyncDataTypeE::RFID_CARDS, false);
    EXPECT_FALSE(manager.isSyncEnabled(SyncDataTypeE::RFID_CARDS));
    EXPECT_TRUE(manager.isSyncEnabled(SyncDataTypeE::NONE)) << "no entry counts as enabled";
    EXPECT_TRUE(manager.isSyncEnabled(SyncDataTypeE::ALL));
    manager.broadcastData(SyncDataTypeE::RFID_CARDS);
    EXPECT_TRUE(a.capture.take().empty());
    EXPECT_TRUE(log.contains("Sync disabled for rfid_cards"));
    EXPECT_TRUE(cardsFromB(10, true, {card("A1")}));
    EXPECT_EQ(cards(), "");
    EXPECT_TRUE(log.contains("Ignoring rfid_cards data - sync disabled"));
    // The ignored set didn't raise the version. That is why the same version 10 can be applied
    // once the type is enabled again below.
    EXPECT_EQ(status(SyncDataTypeE::RFID_CARDS)["last_sync_version"], 0);

    manager.setSyncEnabled(SyncDataTypeE::RFID_CARDS, true);
    EXPECT_TRUE(cardsFromB(10, true, {card("A1")}));
    EXPECT_EQ(cards(), "A1//0");
}

// Requests are answered from what the station already holds, while broadcasts make a new version.
// The steps share one manager, so the versions expected later follow from the broadcasts before.
TEST_F(TopologicalSyncTest, RequestsAreAnsweredWithTheVersionsHeld) {
    // Never synced: nothing to offer, so a station with stale data cannot override the group.
    TopologicalSyncRequestMessage all;
    all.requestedTypes = {SyncDataTypeE::ALL, SyncDataTypeE::TIMERS};
    // The request is accepted, but each type still has version 0, so nothing is sent back.
    EXPECT_TRUE(fromB(all));
    EXPECT_TRUE(a.capture.take().empty());

    // A broadcast takes the clock's time as its version, and always grows.
    const std::string t = std::to_string(kStart);
    // Three messages leave for five types: LED and display have no provider here and are logged
    // instead.
    manager.broadcastAllData();
    EXPECT_EQ(a.capture.take(), (std::vector<std::string>{"TOPOLOGICAL_SYNC_DATA:rfid_cards:" + t,
                                                          "TOPOLOGICAL_SYNC_DATA:timers:" + t,
                                                          "TOPOLOGICAL_SYNC_DATA:device_config:" + t}));
    EXPECT_TRUE(log.contains("No LED config provider registered"));
    EXPECT_TRUE(log.contains("No display content provider registered"));
    // The clock still stands at kStart, which this type has already used, so the version becomes
    // the held one plus one. Reusing kStart would make receivers ignore the data, as they take
    // greater versions alone.
    manager.broadcastData(SyncDataTypeE::TIMERS);
    EXPECT_EQ(a.capture.take(), std::vector<std::string>{"TOPOLOGICAL_SYNC_DATA:timers:" + std::to_string(kStart + 1)});

    // "all" answers every type once, "timers" after it adds nothing; versions stay.
    EXPECT_TRUE(fromB(all));
    ASSERT_FALSE(a.capture.sent.empty());
    // Signature and nonce show that answers go through the service's signing like any other
    // message.
    EXPECT_TRUE(a.capture.sent[0].contains("signature") && a.capture.sent[0].contains("nonce"));
    EXPECT_EQ(a.capture.sent[0]["is_full_sync"], true);
    EXPECT_EQ(a.capture.sent[0]["total_chunks"], 1);
    EXPECT_TRUE(a.capture.sent[0]["rfid_cards"].is_array());
    EXPECT_EQ(a.capture.take(), (std::vector<std::string>{"TOPOLOGICAL_SYNC_DATA:rfid_cards:" + t,
                                                          "TOPOLOGICAL_SYNC_DATA:timers:" + std::to_string(kStart + 1),
                                                          "TOPOLOGICAL_SYNC_DATA:device_config:" + t}));
    // Its own requests and those of another group are not answered.
    EXPECT_FALSE(fromB(all, "B", kGroup + 1));
    // Calls the manager directly, with its own station id as the sender, to reach the manager's
    // own check without going through the service.
    manager.handleSyncRequest(all, "A");
    EXPECT_TRUE(a.capture.take().empty());

    // A request marks its types in progress until their data arrives.
    manager.requestSync({SyncDataTypeE::RFID_CARDS}, true);
    std::vector<std::string> const request = a.capture.take();
    ASSERT_EQ(request.size(), 1u);
    // 24 is the length of "TOPOLOGICAL_SYNC_REQUEST", so just the type part of the summary is
    // compared.
    EXPECT_EQ(request[0].substr(0, 24), "TOPOLOGICAL_SYNC_REQUEST");
    EXPECT_EQ(status(SyncDataTypeE::RFID_CARDS)["sync_in_progress"], true);
    // The version has to lie above the kStart that the earlier broadcast left for this type, or
    // the set would be ignored as old.
    EXPECT_TRUE(cardsFromB(kStart + 5000, true, {card("A1")}));
    EXPECT_EQ(status(SyncDataTypeE::RFID_CARDS)["sync_in_progress"], false);
    // "all" marks the five types, not an entry of its own that no data would ever clear.
    manager.requestSync({SyncDataTypeE::ALL}, false);
    EXPECT_EQ(status(SyncDataTypeE::TIMERS)["sync_in_progress"], true);
    EXPECT_TRUE(status(SyncDataTypeE::ALL).is_null());
}

TEST_F(TopologicalSyncTest, VersionsSurviveARestart) {
    // Stands for a restart: a new manager without any state of its own, on the same service, card
    // store and configuration. Attaching it replaces the handlers of the manager before it, so B's
    // messages go to the newest one.
    auto const restart = [this] {
        auto fresh = std::make_unique<TopologicalGroupSyncManager>([this] { return clock.load(); });
        fresh->setCoordinationService(&a.service);
        fresh->setStationId("A");
        fresh->setTopologicalGroupId(kGroup);
        TopologicalSyncStores stores;
        stores.cards = &kesl::rfid::RFIDManager::instance();
        registerTopologicalSyncStores(*fresh, stores);
        persistTopologicalSyncVersions(*fresh);
        attachTopologicalSyncReceivers(a.service, *fresh);
        return fresh;
    };
    auto first = restart();
    // Handled by first, whose receivers were attached last, and not by the fixture's manager.
    ASSERT_TRUE(cardsFromB(kStart + 60000, true, {card("A1")}));
    // The device manager writes its own group settings without dropping the versions.
    ASSERT_EQ(device.configSave(), zyl::ErrorE::Ok);
    // The service's handlers still refer to the destroyed manager until the next restart()
    // attaches new ones, so no message may arrive in between.
    first.reset();

    auto second = restart();
    // An empty full set that would clear the store. The new manager refuses it because it knows
    // the saved version, which is 30000 higher.
    EXPECT_TRUE(cardsFromB(kStart + 30000, true, {}));
    EXPECT_EQ(cards(), "A1//0") << "an older set after a restart";
    // The clock lies behind the saved version, so the broadcast takes that version plus one,
    // kStart + 60001, and not the clock's time.
    second->broadcastData(SyncDataTypeE::RFID_CARDS);
    EXPECT_EQ(a.capture.take(),
              std::vector<std::string>{"TOPOLOGICAL_SYNC_DATA:rfid_cards:" + std::to_string(kStart + 60001)});
    // second is destroyed when this test's body ends, before TearDown clears the handlers, so they
    // are pointed back at the fixture's manager first.
    attachTopologicalSyncReceivers(a.service, manager);
}

// The opt-in is read from this station's own group section and must be the boolean true; the text
// "yes" counts as no. The peer can't switch it on with its message.
TEST_F(TopologicalSyncTest, AutoAuthorizeFollowsTheGroupOnlyWithTheLocalOptIn) {
    struct Case {
        char const* what;
        json group;
        bool autoAuthorize;  // afterwards
    } const cases[] = {
        {"no opt-in", json::object(), false},
        {"opt-in off", {{"sync_auto_authorize", false}}, false},
        {"opt-in of another kind", {{"sync_auto_authorize", "yes"}}, false},
        {"opt-in on", {{"sync_auto_authorize", true}}, true},
    };
    // Raised for each case, because all of them run on one manager and a set that isn't newer
    // would be ignored.
    uint64_t version = 100;
    for (Case const& c : cases) {
        // Puts back values that differ from those sent, so each case shows anew which settings
        // followed the group.
        ASSERT_EQ(device.editConfig([](kesl::DeviceConfig& config) {
            config.auto_authorize.set(false);
            config.charging_strategy.set(kesl::device::ChargingStrategyE::boost);
            config.input_phase_count.set(3);
        }),
                  zyl::ErrorE::Ok);
        kesl::ConfigManager::instance().setSection("group", c.group);
        TopologicalSyncDataMessage m;
        m.dataType = SyncDataTypeE::DEVICE_CONFIG;
        m.syncVersion = ++version;
        m.isFullSync = true;
        m.deviceConfig.autoAuthorize = true;
        m.deviceConfig.chargingStrategy = "eco";
        m.deviceConfig.phaseCount = 1;
        m.deviceConfig.gridVoltage = 120;
        ASSERT_TRUE(fromB(m)) << c.what;
        kesl::DeviceConfig const config = device.deviceGet().config;
        EXPECT_EQ(config.auto_authorize.value(), c.autoAuthorize) << c.what;
        // The other shared settings follow the group either way.
        EXPECT_EQ(config.charging_strategy.value(), kesl::device::ChargingStrategyE::eco) << c.what;
        EXPECT_EQ(config.input_phase_count.value(), 1u) << c.what;
        EXPECT_FLOAT_EQ(config.nominal_voltage.value(), 120.0f) << c.what;
        // Leaving out this one setting is not a failed apply: the rest was taken and the version
        // counts.
        EXPECT_EQ(status(SyncDataTypeE::DEVICE_CONFIG)["last_error"], "") << c.what;
    }
    EXPECT_TRUE(log.contains("Not taking auto_authorize true from the group"));
}

// Success and failure both reach the callback, but a failure leaves the version where it was. The
// message is still accepted by the service, so the sender's signature and group are not in
// question.
TEST_F(TopologicalSyncTest, AFailedApplyKeepsTheVersionAndTellsTheCallback) {
    std::vector<std::tuple<SyncDataTypeE, bool, std::string>> told;
    manager.setSyncCompleteCallback([&told](SyncDataTypeE type, bool ok, zyl::String const& error) {
        // The error text is copied, since the reference is sure to be valid just during the call.
        told.emplace_back(type, ok, error.c_str());
    });
    TopologicalSyncDataMessage m;
    m.dataType = SyncDataTypeE::LED_COLORS;  // no LED store here
    m.syncVersion = 50;
    m.isFullSync = true;
    ASSERT_TRUE(fromB(m));
    EXPECT_EQ(status(SyncDataTypeE::LED_COLORS)["last_error"], "Failed to apply sync data");
    EXPECT_EQ(status(SyncDataTypeE::LED_COLORS)["last_sync_version"], 0) << "the same set can come again";
    EXPECT_EQ(status(SyncDataTypeE::LED_COLORS)["last_sync_source_station"], "B");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::make_tuple(SyncDataTypeE::LED_COLORS, false, std::string("Failed to apply sync data")));
    EXPECT_TRUE(log.contains("No applier registered for led_colors"));

    // Versions are counted per type, so this set is judged against the card version alone. The
    // callback gets an empty error text on success.
    ASSERT_TRUE(cardsFromB(60, false, {card("A1")}));
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], std::make_tuple(SyncDataTypeE::RFID_CARDS, true, std::string()));
}

// Colours are matched by the name of their state and not by position, so a sender may list fewer
// states, or ones this station doesn't know.
TEST_F(TopologicalSyncTest, LedColoursTravelByStateKey) {
    kesl::LEDStripManager leds;
    TopologicalSyncStores stores;
    stores.leds = &leds;
    registerTopologicalSyncStores(manager, stores);

    json payload;
    ASSERT_TRUE(manager.collectPayload(SyncDataTypeE::LED_COLORS, payload));
    ASSERT_EQ(payload["colors"].size(), kesl::ledColorTable().size());
    // Expects the charging state in the third row of the colour table; reordering that table
    // changes this line.
    EXPECT_EQ(payload["colors"][2], json({{"state", "led_color_charging"}, {"r", 0}, {"g", 255}, {"b", 20}}));

    TopologicalSyncDataMessage m;
    m.dataType = SyncDataTypeE::LED_COLORS;
    m.syncVersion = 7;
    m.ledConfig.brightnessMax = 60;
    m.ledConfig.brightnessAuto = false;
    SyncLEDColor charging;
    charging.state = "led_color_charging";
    charging.r = 1;
    charging.g = 2;
    charging.b = 3;
    // A copy of the charging colour under a name the table doesn't have. It stands first in the
    // list, so the test also shows that skipping it doesn't stop the entry after it.
    SyncLEDColor unknown = charging;
    unknown.state = "led_color_disco";
    m.ledConfig.colors = {unknown, charging};
    ASSERT_TRUE(fromB(m));
    kesl::LEDStripConfigGet const got = leds.get();
    EXPECT_EQ(got.common.color(kesl::LEDColorE::Charging).color.value(), zyl::color::RGB(1, 2, 3));
    EXPECT_EQ(got.common.color(kesl::LEDColorE::Init).color.value(), zyl::color::RGB(255, 255, 255)) << "not in the set";
    EXPECT_EQ(got.common.brightness_max.value(), 60u);
    EXPECT_FALSE(got.common.brightness_auto.value());
    EXPECT_EQ(status(SyncDataTypeE::LED_COLORS)["last_error"], "");
    EXPECT_TRUE(log.contains("unknown LED state \"led_color_disco\""));
    // The provider and applier refer to leds, a local that is destroyed before the fixture's
    // manager, so they are removed while it still exists.
    manager.setLEDConfigProvider(nullptr);
    manager.setLEDConfigApplier(nullptr);
}
