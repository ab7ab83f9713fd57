// Charge-point manager: registration, the "charging_points" section and the views.

#include <gtest/gtest.h>

#include "log_capture.h"
#include "cp_manager_support.h"

using namespace cptest;
using kesl::cp::PrivilegesE;
using nlohmann::json;

namespace {

// Fixture for the registry tests. It builds on ManagerTest, whose manager, device, leds and vendor
// doubles the tests use directly, and adds a lookup in the saved "charging_points" section, so a
// test can compare a record in memory with the entry written for it.
class RegistryTest : public ManagerTest {
protected:
    // Finds the saved entry by its internal_id; an entry without that key counts as 0. With no
    // match it returns a null json, and calling value() on null throws in nlohmann::json, so a
    // test that reads a key of a missing entry fails instead of comparing defaults.
    json entryOf(uint32_t id) {
        for (json const& entry : savedChargingPoints()) {
            if (entry.value("internal_id", 0u) == id) {
                return entry;
            }
        }
        return json();
    }
};

// Registration alone has to fill the power figures, in config and in info. AC gets 22000 as
// maximum and limit with 11000 as default power; DC gets 150000 and 50000, and an unknown current
// flow is treated like DC.
TEST_F(RegistryTest, RegistrationDefaultsByCurrentFlow) {
    struct Case {
        CurrentFlowE flow;
        uint32_t max;
        uint32_t defaultPower;
        uint32_t limit;
    };
    Case const cases[] = {
        {CurrentFlowE::ac, 22000, 11000, 22000},
        {CurrentFlowE::dc, 150000, 50000, 150000},
        {CurrentFlowE::unknown, 150000, 50000, 150000},
    };
    uint32_t id = 0;
    for (Case const& c : cases) {
        ASSERT_EQ(manager.registerCP(InternalId(++id), c.flow, nullptr), zyl::ErrorE::Ok);
        auto const& config = record(id).config;
        EXPECT_EQ(config.charging_power_max.value(), c.max) << id;
        EXPECT_EQ(config.charging_power_default.value(), c.defaultPower) << id;
        EXPECT_EQ(config.charging_power_limit.value(), c.limit) << id;
        EXPECT_EQ(record(id).info.charging_power_max.value(), c.max) << id;
        EXPECT_EQ(record(id).info.current_flow.value(), c.flow) << id;
    }
    // The name serves as a marker: registering id 1 again, this time as DC, has to be refused with
    // ItemAlreadyExists and leave both the name and the AC current flow of the existing record as
    // they were.
    record(1).config.name.set(zyl::String("first"));
    EXPECT_EQ(manager.registerCP(InternalId(1), CurrentFlowE::dc, nullptr), zyl::ErrorE::ItemAlreadyExists);
    EXPECT_EQ(text(record(1).config.name.value()), "first");
    EXPECT_EQ(record(1).currentFlow, CurrentFlowE::ac);

    // Only the start-up form shows the Init effect.
    zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
    // The registrations above went through registerCP without the lock; registerCPNoLock is called
    // with the mutex already held. Clearing the recorded calls first makes the count of one belong
    // to id 9 alone.
    leds.calls.clear();
    EXPECT_EQ(manager.registerCPNoLock(InternalId(9), CurrentFlowE::ac, nullptr), zyl::ErrorE::Ok);
    ASSERT_EQ(leds.calls.size(), 1u);
    EXPECT_EQ(leds.calls.front().effect, static_cast<uint32_t>(kesl::PersistentEffectE::Init));
}

// Saving picks one of two sources per charge point. A vendorConfig that is null (1) or an empty
// object (2) yields the serialised record; a filled one (3) is written in place of the record, so
// the name set in record 3 does not appear.
TEST_F(RegistryTest, SavedEntryIsTheVendorObjectOrTheRecord) {
    add(1);
    add(2);
    add(3);
    record(1).config.name.set(zyl::String("from record"));
    record(2).vendorConfig = json::object();
    record(2).config.name.set(zyl::String("empty vendor"));
    // The internal_id of 77 is wrong on purpose. Saving has to overwrite it with the id of the
    // record, 3, or the entry could not be matched to its charge point on the next load.
    record(3).vendorConfig = json{{"manufacturer", "didodoza"}, {"evse_id", 4}, {"internal_id", 77}};
    record(3).config.name.set(zyl::String("ignored"));
    {
        // configSave expects the caller to hold the manager's mutex. The inner scope releases it
        // before the section is read back.
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        ASSERT_EQ(manager.configSave(), zyl::ErrorE::Ok);
    }
    json const saved = savedChargingPoints();
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0].value("name", ""), "from record");
    EXPECT_EQ(saved[1].value("name", ""), "empty vendor");
    // Comparing the whole object also catches surplus keys: the saved entry is the vendor object
    // plus current_flow, with internal_id corrected, and nothing from the record's config.
    EXPECT_EQ(
        saved[2],
        (json{{"manufacturer", "didodoza"}, {"evse_id", 4}, {"internal_id", 3}, {"current_flow", "ac"}}));
}

// Loading fills records that are already registered and does not create any. A section that is not
// an array, or an empty one, gives NotFound; an array with unusable entries still gives Ok and
// skips them.
TEST_F(RegistryTest, ConfigLoadReadsOnlyRegisteredWellFormedEntries) {
    add(5);
    struct Case {
        json section;
        zyl::ErrorE result;
        char const* name;
    };
    // The third case holds five entries to skip: the id as a string, negative, fractional, of an
    // unregistered charge point, and an element that is no object. The cases share record 5, so
    // the one that loads a name must stay last; after it the expected empty name would no longer
    // hold.
    Case const cases[] = {
        {json::object(), zyl::ErrorE::NotFound, ""},
        {json::array(), zyl::ErrorE::NotFound, ""},
        {json::parse(
             R"([{"internal_id":"5","name":"a"},{"internal_id":-5,"name":"b"},{"internal_id":5.5,"name":"c"},
                         {"internal_id":6,"name":"d"},7])"),
         zyl::ErrorE::Ok, ""},
        {json::parse(R"([{"internal_id":5,"name":"loaded"}])"), zyl::ErrorE::Ok, "loaded"},
    };
    for (Case const& c : cases) {
        setChargingPoints(c.section);
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        EXPECT_EQ(manager.configLoad(), c.result) << c.section.dump();
        EXPECT_EQ(text(record(5).config.name.value()), c.name) << c.section.dump();
    }
}

// The levels build on each other. A user may change the name, service adds charging_power_max and
// led_zone_index, and a developer adds manufacturer and bus_address. Keys above the level are
// dropped without an error, so the same document gives Ok at each level.
TEST_F(RegistryTest, UpdateAppliesTheKeysOfThePrivilegeLevel) {
    json const data = json::parse(R"({"name":"n","charging_power_max":11000,"led_zone_index":3,
                                      "manufacturer":"vector","bus_address":9})");
    struct Case {
        PrivilegesE level;
        bool service;
        bool developer;
    };
    // The value 7 is outside the named levels and has to fall back to the user's rights, not to
    // higher ones.
    Case const cases[] = {
        {PrivilegesE::User, false, false},
        {PrivilegesE::Service, true, false},
        {PrivilegesE::Developer, true, true},
        {static_cast<PrivilegesE>(7), false, false},
    };
    uint32_t id = 0;
    for (Case const& c : cases) {
        // Each case gets a fresh charge point, so values accepted at a higher level cannot show up
        // in the checks of the next one.
        add(++id);
        // One update raises the device's sync version by one and stamps the new value into the
        // record, whatever number of keys it changed.
        uint64_t const syncBefore = device.syncVersion;
        ASSERT_EQ(manager.updateCP(InternalId(id), data, c.level), zyl::ErrorE::Ok);
        auto const& config = record(id).config;
        EXPECT_EQ(text(config.name.value()), "n");
        // 22000 is the maximum an AC charge point gets at registration, so it shows that the key
        // was ignored. The same value is checked in info, which has to follow config.
        EXPECT_EQ(config.charging_power_max.value(), c.service ? 11000u : 22000u) << id;
        EXPECT_EQ(record(id).info.charging_power_max.value(), c.service ? 11000u : 22000u) << id;
        EXPECT_EQ(config.led_zone_index.value(),
                  c.service ? zyl::Optional<uint32_t>(3u) : zyl::Optional<uint32_t>())
            << id;
        EXPECT_EQ(text(config.manufacturer.value()), c.developer ? "vector" : "") << id;
        EXPECT_EQ(config.bus_address.value(), c.developer ? 9u : 0u) << id;
        EXPECT_EQ(config.sync_version.value(), syncBefore + 1) << id;
        // updateCP saves by itself: the test does not call configSave, yet the new name is already
        // in the section.
        EXPECT_EQ(entryOf(id).value("name", ""), "n") << id;
    }
    EXPECT_EQ(manager.updateCP(InternalId(99), data, PrivilegesE::User), zyl::ErrorE::NotFound);
}

// The cases run in order on one charge point and their effects add up: the limit of 7400 from the
// second case is still expected in the next three, and connector 2 from the third stays to the
// end.
TEST_F(RegistryTest, UpdateLimitsAndIgnoredConnectorNumbers) {
    add(1, 0u);
    struct Case {
        char const* body;
        uint32_t limit;
        uint32_t connector;
    };
    // A limit above the maximum is cut to it, 30000 to 22000, and a fraction is dropped, 7400.9 to
    // 7400. A connector_id that is a string or negative is ignored while the update still returns
    // Ok, unlike the wrongly typed keys in WronglyTypedUpdateChangesNothing.
    Case const cases[] = {
        {R"({"charging_power_limit":30000})", 22000, 0},
        {R"({"charging_power_limit":7400.9})", 7400, 0},
        {R"({"connector_id":2})", 7400, 2},
        {R"({"connector_id":"3"})", 7400, 2},
        {R"({"connector_id":-1})", 7400, 2},
        {R"({"led_zone_index":"x","charging_power_limit":1000})", 1000, 2},
    };
    for (Case const& c : cases) {
        ASSERT_EQ(manager.updateCP(InternalId(1), json::parse(c.body), PrivilegesE::User), zyl::ErrorE::Ok)
            << c.body;
        EXPECT_EQ(record(1).config.charging_power_limit.value(), c.limit) << c.body;
        EXPECT_EQ(record(1).config.connector_id.value(), c.connector) << c.body;
        // The fallback of 99 tells a missing key from a saved 0, which is the expected value in
        // the first two cases.
        EXPECT_EQ(entryOf(1).value("connector_id", 99u), c.connector) << c.body;
    }
    // led_zone_index is not a user key: the zone stays.
    EXPECT_EQ(record(1).config.led_zone_index.value(), zyl::Optional<uint32_t>(0u));
    // With service rights, a value that is not a zone clears it.
    ASSERT_EQ(manager.updateCP(InternalId(1), json::parse(R"({"led_zone_index":"x"})"), PrivilegesE::Service),
              zyl::ErrorE::Ok);
    // Clearing means an Optional without a value, which differs from zone 0, the zone this charge
    // point was added with.
    EXPECT_FALSE(record(1).config.led_zone_index.value().hasValue());
}

// An update is all or nothing. Each body pairs a valid name with one value of the wrong type, at a
// level that may change that key; the result is ParserError and the name must stay empty, so
// checking has to finish before anything is applied.
TEST_F(RegistryTest, WronglyTypedUpdateChangesNothing) {
    add(1);
    struct Case {
        char const* body;
        PrivilegesE level;
    };
    Case const cases[] = {
        {R"({"name":"changed","enable":"yes"})", PrivilegesE::User},
        {R"({"name":"changed","priority":-2})", PrivilegesE::User},
        {R"({"name":"changed","charging_power_limit":"high"})", PrivilegesE::User},
        {R"({"name":"changed","charging_power_max":true})", PrivilegesE::Service},
        {R"({"name":"changed","manufacturer":5})", PrivilegesE::Developer},
        {R"({"name":"changed","bus_address":"1"})", PrivilegesE::Developer},
    };
    for (Case const& c : cases) {
        // With the section emptied first, a save made in spite of the error would leave an entry
        // behind and fail the check for emptiness. The sync version must not move either, since
        // nothing changed.
        setChargingPoints(json::array());
        uint64_t const syncBefore = device.syncVersion;
        EXPECT_EQ(manager.updateCP(InternalId(1), json::parse(c.body), c.level), zyl::ErrorE::ParserError)
            << c.body;
        EXPECT_EQ(text(record(1).config.name.value()), "") << c.body;
        EXPECT_EQ(device.syncVersion, syncBefore) << c.body;
        EXPECT_TRUE(kesl::ConfigManager::instance().getSection("charging_points").empty()) << c.body;
    }
    // A key the level may not change is not checked either.
    EXPECT_EQ(
        manager.updateCP(InternalId(1), json::parse(R"({"name":"ok","bus_address":"1"})"), PrivilegesE::User),
        zyl::ErrorE::Ok);
    EXPECT_EQ(text(record(1).config.name.value()), "ok");
}

// As a filled vendor object is saved in place of the record, a change made only in the record
// would be missing from the saved entry. Both userSetConfig and updateCP therefore have to write
// their values into that object too, keeping its other keys such as evse_id.
TEST_F(RegistryTest, UserAndUpdateChangesReachASavedVendorObject) {
    add(1);
    record(1).vendorConfig = json{{"manufacturer", "didodoza"}, {"evse_id", 2}, {"name", "old"}};
    kesl::cp::general::UserConfig user;
    // The view is read first and then edited, so the fields the test does not touch go back with
    // the values they had.
    ASSERT_EQ(manager.userGetConfig(InternalId(1), user), zyl::ErrorE::Ok);
    user.name.set(zyl::String("Garage"));
    // userSetConfig cuts the limit to the maximum as updateCP does: 50000 becomes 22000, and the
    // vendor object gets the cut value, not the requested one.
    user.charging_power_limit.set(50000u);
    user.priority.set(4u);
    ASSERT_EQ(manager.userSetConfig(InternalId(1), user), zyl::ErrorE::Ok);
    json entry = entryOf(1);
    EXPECT_EQ(entry.value("name", ""), "Garage");
    EXPECT_EQ(entry.value("charging_power_limit", 0u), 22000u);
    EXPECT_EQ(entry.value("priority", 0u), 4u);
    EXPECT_EQ(entry.value("evse_id", 0u), 2u);
    // userSetConfig leaves sync_version out of the vendor object, whereas the updateCP below
    // writes it there; the later check compares it with the record.
    EXPECT_FALSE(entry.contains("sync_version"));

    ASSERT_EQ(manager.updateCP(InternalId(1), json::parse(R"({"connector_id":3,"charging_power_max":11000})"),
                               PrivilegesE::Service),
              zyl::ErrorE::Ok);
    entry = entryOf(1);
    EXPECT_EQ(entry.value("connector_id", 0u), 3u);
    EXPECT_EQ(entry.value("charging_power_max", 0u), 11000u);
    EXPECT_EQ(entry.value("sync_version", 0u), record(1).config.sync_version.value());
    EXPECT_EQ(entry.value("manufacturer", ""), "didodoza");
}

// The two charge points differ only in vendorConfig: an empty object takes the mirrored values,
// while null stays null and the record remains the source of the saved entry.
TEST_F(RegistryTest, DeveloperConfigMirrorsIntoTheVendorObject) {
    add(1);
    add(2);
    record(1).vendorConfig = json::object();
    kesl::cp::general::DeveloperConfig config;
    config.name.set(zyl::String("dev"));
    config.serial_number.set(zyl::String("SN"));
    // These keys come from outside the typed config. The id is stored twice, as id and as evse_id,
    // both 6; rs485_channel_id is copied under its own name.
    json const extra = json::parse(R"({"id":6,"rs485_channel_id":2})");
    ASSERT_EQ(manager.developerSetConfig(InternalId(1), config, &extra), zyl::ErrorE::Ok);
    ASSERT_EQ(manager.developerSetConfig(InternalId(2), config, &extra), zyl::ErrorE::Ok);
    json const& vendor = record(1).vendorConfig;
    EXPECT_EQ(vendor.value("name", ""), "dev");
    EXPECT_EQ(vendor.value("id", 0u), 6u);
    EXPECT_EQ(vendor.value("evse_id", 0u), 6u);
    EXPECT_EQ(vendor.value("rs485_channel_id", 0u), 2u);
    // serial_number is not mirrored into the vendor object. It does reach the saved entry of
    // charge point 2, which is written from the record.
    EXPECT_FALSE(vendor.contains("serial_number"));
    EXPECT_TRUE(record(2).vendorConfig.is_null());
    // Each of the two calls raised the device's version by one, so the record changed first is now
    // one behind.
    EXPECT_EQ(record(1).config.sync_version.value(), device.syncVersion - 1);
    EXPECT_EQ(entryOf(2).value("serial_number", ""), "SN");
}

TEST_F(RegistryTest, VendorConfigMergeAndQueries) {
    add(1);
    add(2);
    // The two empty results differ: an unknown id gives an empty object, a registered charge point
    // without a vendor document gives null.
    EXPECT_EQ(manager.vendorConfigJsonGet(InternalId(99)), json::object());
    EXPECT_TRUE(manager.vendorConfigJsonGet(InternalId(1)).is_null());
    record(1).vendorConfig = json{{"evse_id", 1}, {"keep", true}};
    // The merge replaces only the keys it is given: evse_id goes from 1 to 3 and keep survives.
    // The unknown id 99 is skipped and does not turn the overall result into an error.
    ASSERT_EQ(manager.updateVendorConfigsAndSave({{InternalId(1), json{{"evse_id", 3}}},
                                                  {InternalId(99), json{{"x", 1}}},
                                                  {InternalId(2), json{{"rs485_channel_id", 2}}}}),
              zyl::ErrorE::Ok);
    EXPECT_EQ(manager.vendorConfigJsonGet(InternalId(1)), (json{{"evse_id", 3}, {"keep", true}}));
    // Without a document the merge starts from the serialised configuration: the entry keeps its keys.
    json expected = record(2).config.serialize();
    expected["rs485_channel_id"] = 2;
    EXPECT_EQ(manager.vendorConfigJsonGet(InternalId(2)), expected);
    // Saving sets these two keys in the entry; the document held in memory was compared before
    // they were added.
    expected["internal_id"] = 2;
    expected["current_flow"] = "ac";
    EXPECT_EQ(entryOf(2), expected);

    // Only charge point 2 has a configured connector. It keeps number 1, charge point 1 gets the
    // remaining number 2, and 3 finds nobody because there are just two charge points.
    record(2).config.connector_id.set(1u);
    record(1).config.manufacturer.set(zyl::String("didodoza"));
    EXPECT_EQ(manager.findByConnectorId(1), zyl::Optional<InternalId>(InternalId(2)));
    EXPECT_EQ(manager.findByConnectorId(2), zyl::Optional<InternalId>(InternalId(1)));
    EXPECT_FALSE(manager.findByConnectorId(3).hasValue());
    EXPECT_EQ(manager.list().serialize(),
              json::parse(R"([{"internal_id":1,"current_flow":"ac","manufacturer":"didodoza"},
                                                         {"internal_id":2,"current_flow":"ac","manufacturer":""}])"));
    // A null vendor manager is not added to the list: the count stays at the one that was there
    // before.
    manager.registerVendorManager(nullptr);
    EXPECT_EQ(manager.vendorManagers.size(), 1u);
    EXPECT_EQ(manager.findVendorManager(InternalId(55)), nullptr);
}

// A configured number is kept if it lies within 1 to the count of charge points and no other
// charge point claims it. The numbers left over go to the remaining charge points in ascending id
// order, so each one gets exactly one connector.
TEST_F(RegistryTest, ConnectorMapKeepsUniqueConfiguredNumbersAndFillsTheRest) {
    // Charge points 3, 5, 8 and 9 (ascending id order) with their configured connector ids.
    struct Case {
        char const* name;
        std::vector<uint32_t> configured;
        std::vector<uint32_t> map;  // charge point of connector 1, 2, ...
        size_t warnings;
    };
    // In "some set", 5 keeps 1 and 9 keeps 3, so 3 and 8 fill 2 and 4. In "duplicates", 3 and 5
    // both claim 2 and neither keeps it: 9 holds 1 and 3, 5, 8 take 2, 3, 4. Each rejected claim
    // costs one warning, so a shared number counts twice; an unset 0 costs none.
    Case const cases[] = {
        {"none set", {0, 0, 0, 0}, {3, 5, 8, 9}, 0},
        {"all set", {4, 3, 2, 1}, {9, 8, 5, 3}, 0},
        {"some set", {0, 1, 0, 3}, {5, 3, 9, 8}, 0},
        {"duplicates", {2, 2, 0, 1}, {9, 3, 5, 8}, 2},
        {"out of range", {5, 0, 100, 2}, {3, 9, 5, 8}, 2},
        {"duplicate and out of range", {4, 4, 7, 0}, {3, 5, 8, 9}, 3},
    };
    uint32_t const ids[] = {3, 5, 8, 9};
    for (uint32_t id : ids) {
        add(id);
    }
    for (Case const& c : cases) {
        // A new capture per case keeps the warnings of earlier cases out of the count.
        testlog::LogCapture log;
        for (size_t i = 0; i < 4; ++i) {
            zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
            record(ids[i]).config.connector_id.set(c.configured[i]);
        }
        std::vector<InternalId> expected;
        for (uint32_t id : c.map) {
            expected.push_back(InternalId(id));
        }
        EXPECT_EQ(manager.connectorMap(), expected) << c.name;
        for (size_t i = 0; i < expected.size(); ++i) {
            unsigned const connector = static_cast<unsigned>(i + 1);
            EXPECT_EQ(manager.connectorIdOf(expected[i]), connector) << c.name;
            EXPECT_EQ(manager.findByConnectorId(connector), zyl::Optional<InternalId>(expected[i])) << c.name;
        }
        // 0 means "not configured" and must not match, even though some of the records hold it. 5
        // is one more than the number of charge points.
        EXPECT_FALSE(manager.findByConnectorId(0).hasValue()) << c.name;
        EXPECT_FALSE(manager.findByConnectorId(5).hasValue()) << c.name;
        // One more lookup after those above: the warnings must not grow with the number of calls.
        manager.connectorMap();
        size_t warned = 0;
        for (testlog::Line const& line : log.lines()) {
            warned += line.level == spdlog::level::warn && line.text.find("connector_id") != std::string::npos;
        }
        EXPECT_EQ(warned, c.warnings) << c.name;  // once each, not on every lookup
    }
    EXPECT_EQ(manager.connectorIdOf(InternalId(4)), 0u);

    // The map follows the set: with charge point 3 gone, the 4 of charge point 5 is no longer
    // shared but outside 1..3, and is warned about as such.
    testlog::LogCapture log;
    // The last case left 5 with connector 4, 8 with 7 and 9 with none. With three charge points
    // both numbers are out of range, so all three are filled in id order.
    manager.unregisterCP(InternalId(3));
    EXPECT_EQ(manager.connectorMap(), (std::vector<InternalId>{InternalId(5), InternalId(8), InternalId(9)}));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "connector_id 4 is outside 1..3"));
    GeneralCPManager empty;
    EXPECT_TRUE(empty.connectorMap().empty());
    EXPECT_FALSE(empty.findByConnectorId(1).hasValue());
}

// An open session blocks an unforced removal, which must leave the saved section and the
// tombstones untouched. A forced one erases the record, drops its saved entry and leaves one
// tombstone.
TEST_F(RegistryTest, RemoveKeepsAnOpenSessionUnlessForced) {
    add(1);
    add(2);
    plugIn(1);
    manager.handleCPEvent(chargingEvent(CPEventE::ChargingStarted, InternalId(1), 0.0f));
    {
        // Saving first puts both charge points into the section; the checks on its size need that
        // starting point.
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        manager.configSave();
    }
    EXPECT_EQ(manager.removeCP(InternalId(1), false), zyl::ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(savedChargingPoints().size(), 2u);
    EXPECT_TRUE(device.tombstones.empty());

    EXPECT_EQ(manager.removeCP(InternalId(1), true), zyl::ErrorE::Ok);
    EXPECT_EQ(manager.cps.count(InternalId(1)), 0u);
    EXPECT_EQ(device.tombstones, std::vector<std::string>{"evse 1"});
    ASSERT_EQ(savedChargingPoints().size(), 1u);
    EXPECT_EQ(savedChargingPoints()[0].value("internal_id", 0u), 2u);
    EXPECT_EQ(manager.removeCP(InternalId(1), true), zyl::ErrorE::NotFound);
}

// userGetStatus computes part of its answer from the record and writes it only to the output.
// Current and voltage need not come from L1: here 7.5 is taken from L2, as L1 is negative, and 231
// from L3. The single configured phase makes the state charging_1f.
TEST_F(RegistryTest, DerivedStatus) {
    add(1);
    auto& s = status(1);
    s.connection_state.set(kesl::cp::common::ConnectionStateE::online);
    s.vehicle_state.set(VehicleStateE::connected);
    s.current_l1.set(-1.0f);
    s.current_l2.set(7.5f);
    s.voltage_l3.set(231.0f);
    s.charging.set(true);
    record(1).config.phase_count.set(1u);
    kesl::cp::general::GeneralStatus out;
    ASSERT_EQ(manager.userGetStatus(InternalId(1), out), zyl::ErrorE::Ok);
    EXPECT_FLOAT_EQ(out.charging_current.value(), 7.5f);
    EXPECT_FLOAT_EQ(out.charging_voltage.value(), 231.0f);
    EXPECT_FLOAT_EQ(out.charging_power_max.value(), 22000.0f);
    EXPECT_EQ(text(out.charging_state.value()), "charging_1f");
    EXPECT_EQ(out.internal_id.value(), InternalId(1));

    struct Case {
        long sinceUpdateMs;  // -1: never
        bool charging;
        char const* before;
        VehicleStateE vehicle;
        char const* state;
    };
    // A finished charge stays "charging_done" while the vehicle is connected and becomes
    // "not_charging" once it is gone. A status 50 seconds old is still used; one 70 seconds old
    // gives "unknown" even though charging is set.
    Case const cases[] = {
        {-1, false, "charging_done", VehicleStateE::connected, "charging_done"},
        {-1, false, "charging_done", VehicleStateE::not_connected, "not_charging"},
        {50000, false, "paused", VehicleStateE::connected, "not_charging"},
        {70000, true, "charging_1f", VehicleStateE::connected, "unknown"},
    };
    for (Case const& c : cases) {
        // An update time of 0 stands for "no status received yet" and must not be taken for a very
        // old one, or the first two cases would give "unknown".
        record(1).lastStatusUpdate = c.sinceUpdateMs < 0
                                         ? zyl::time::Millis(0)
                                         : zyl::time::getUpTime() - zyl::time::Millis(c.sinceUpdateMs);
        s.charging.set(c.charging);
        s.charging_state.set(zyl::String(c.before));
        s.vehicle_state.set(c.vehicle);
        ASSERT_EQ(manager.userGetStatus(InternalId(1), out), zyl::ErrorE::Ok);
        EXPECT_EQ(text(out.charging_state.value()), c.state) << c.before << " " << c.sinceUpdateMs;
        EXPECT_EQ(text(s.charging_state.value()), c.before);  // the record itself is unchanged
    }
    kesl::cp::general::GeneralStatus untouched;
    // Charge point 2 is not registered here. The marker shows that on NotFound the caller's object
    // is left as it was.
    untouched.token.set(zyl::String("keep"));
    EXPECT_EQ(manager.userGetStatus(InternalId(2), untouched), zyl::ErrorE::NotFound);
    EXPECT_EQ(text(untouched.token.value()), "keep");
}

// charging_mode is derived: for AC the configured phase count decides between 1-phase and 3-phase,
// for DC it plays no part, so one phase still gives "dc".
TEST_F(RegistryTest, UserConfigView) {
    add(1);
    ASSERT_EQ(manager.registerCP(InternalId(2), CurrentFlowE::dc, nullptr), zyl::ErrorE::Ok);
    struct Case {
        uint32_t id;
        uint32_t phases;
        char const* flow;
        char const* mode;
    };
    Case const cases[] = {{1, 1, "ac", "1-phase"}, {1, 3, "ac", "3-phase"}, {2, 1, "dc", "dc"}};
    for (Case const& c : cases) {
        record(c.id).config.phase_count.set(c.phases);
        kesl::cp::general::UserConfig out;
        ASSERT_EQ(manager.userGetConfig(InternalId(c.id), out), zyl::ErrorE::Ok);
        EXPECT_EQ(text(out.current_flow.value()), c.flow);
        EXPECT_EQ(text(out.charging_mode.value()), c.mode);
    }
}

}  // namespace
