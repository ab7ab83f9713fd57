/*
 * Exercises the charge point records as JSON documents: which keys each level writes, which values
 * it accepts when read back, and what is derived on the way. The configuration tests feed a body
 * to deserialize() and then look at the members or at a second serialize(), so a read is judged by
 * what the record holds afterwards and not by the returned error alone. The user, service and
 * developer records build on one another, and what one level accepts holds for the wider ones too.
 * The status tests set members directly and look at the values serialize() computes from them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "kesl/cp/cp_records.h"
#include "zyl/time.h"

using nlohmann::json;
using namespace kesl::cp;
using namespace kesl::cp::general;

namespace {

// Collects only the top-level names, as a set, so that two documents can be compared for exactly
// the same keys whatever their order. A key too many fails the comparison just as a missing one
// does.
std::set<std::string> keysOf(json const& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.insert(it.key());
    }
    return keys;
}

// What an ordinary user may see. The wider sets below list only what their level adds, so a key
// belongs in exactly one of the three; moving one to another set changes who gets to read it.
std::set<std::string> const kUserKeys = {"name",
                                         "enable",
                                         "charging_power_limit",
                                         "priority",
                                         "price_per_kwh",
                                         "fee",
                                         "fee_currency",
                                         "occupancy_fee",
                                         "occupancy_fee_threshold",
                                         "occupancy_fee_session_start",
                                         "occupancy_fee_session_start_sec",
                                         "link",
                                         "connector_id",
                                         "manufacturer",
                                         "model",
                                         "current_flow",
                                         "outlet_type",
                                         "outlet_standard",
                                         "charging_mode",
                                         "indicator_badge",
                                         "sync_version"};

std::set<std::string> const kServiceOnlyKeys = {"charging_power_max", "charging_power_default", "phase_count",
                                                "led_zone_index", "paired_energymeter_internal_id"};

std::set<std::string> const kDeveloperOnlyKeys = {"serial_number", "firmware_version", "communication_type",
                                                  "bus_address",   "ip_address",       "port",
                                                  "test_mode"};

// Takes the first set by value, so the copy can be filled and returned while the shared constants
// stay as they are. Nesting two calls gives the developer's keys.
std::set<std::string> unite(std::set<std::string> a, std::set<std::string> const& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// A developer record with every member away from its default.
DeveloperConfig filledConfig() {
    // The values have to agree with each other, because deserialize() derives some from others:
    // "1-phase" beside a phase count of 3 would set the count to 1. The prices 0.25, 1.5, 2.0 and
    // 0.5 are exact in binary, so they come through float and JSON unchanged and whole documents
    // can be compared with ==.
    json const data = {
        {"name", "Garage"},
        {"enable", false},
        {"charging_power_limit", 7400},
        {"priority", 4},
        {"price_per_kwh", 0.25},
        {"fee", 1.5},
        {"fee_currency", "EUR"},
        {"occupancy_fee", 2.0},
        {"occupancy_fee_threshold", 600},
        {"occupancy_fee_session_start", 0.5},
        {"occupancy_fee_session_start_sec", 7200},
        {"link", "https://example.invalid/cp"},
        {"connector_id", 2},
        {"manufacturer", "didodoza"},
        {"model", "M1"},
        {"current_flow", "ac"},
        {"outlet_type", "socket"},
        {"outlet_standard", "type2"},
        {"charging_mode", "1-phase"},
        {"indicator_badge", "A"},
        {"sync_version", 1099511627776ull},  // above 32 bits
        {"charging_power_max", 11000},
        {"charging_power_default", 6000},
        {"phase_count", 1},
        {"led_zone_index", 3},
        {"paired_energymeter_internal_id", 987654321u},
        {"serial_number", "SN-1"},
        {"firmware_version", "1.2.3"},
        {"communication_type", "rs485"},
        {"bus_address", 17},
        {"ip_address", "10.0.0.5"},
        {"port", 502},
        {"test_mode", true},
    };
    DeveloperConfig config;
    config.deserialize(data);
    return config;
}

}  // namespace

// Pins the keys of each level on default records. The service document is the user document plus
// five keys, the developer document adds seven more, so a member that slips into the wrong level
// shows up here.
TEST(CpRecords, DocumentKeysPerLevel) {
    EXPECT_EQ(keysOf(UserConfig().serialize()), kUserKeys);
    EXPECT_EQ(keysOf(ServiceConfig().serialize()), unite(kUserKeys, kServiceOnlyKeys));
    EXPECT_EQ(keysOf(DeveloperConfig().serialize()),
              unite(unite(kUserKeys, kServiceOnlyKeys), kDeveloperOnlyKeys));
}

// Defaults matter beyond this test, since others lean on them: a body that gives no usable limit
// leaves 22000, and a record told nothing about phases calculates with 3.
TEST(CpRecords, DefaultDocument) {
    json const doc = DeveloperConfig().serialize();
    EXPECT_EQ(doc["enable"], true);
    EXPECT_EQ(doc["charging_power_limit"], 22000u);
    EXPECT_EQ(doc["charging_power_max"], 22000u);
    EXPECT_EQ(doc["charging_power_default"], 11000u);
    EXPECT_EQ(doc["phase_count"], 3u);
    EXPECT_EQ(doc["led_zone_index"], 0u);
    // Without a paired meter the key is still written, as null, so a reader can tell "none" from a
    // key that this level does not have.
    EXPECT_TRUE(doc["paired_energymeter_internal_id"].is_null());
    EXPECT_EQ(doc["test_mode"], false);
    EXPECT_EQ(doc["name"], "");
    // Compares the JSON number type and not the value alone: 22000 stored as a signed or floating
    // number would still equal 22000u, but would be another type for the reader.
    EXPECT_TRUE(doc["charging_power_limit"].is_number_unsigned());
    EXPECT_TRUE(doc["sync_version"].is_number_unsigned());
}

// Writes a filled record, reads it into a fresh one and expects the same document again. Members
// left at their default would prove nothing here, which is why the record comes from
// filledConfig().
TEST(CpRecords, DeveloperRoundTrip) {
    DeveloperConfig const original = filledConfig();
    json const doc = original.serialize();
    // 1099511627776 is 2 to the power of 40; cut to 32 bits it would read 0, so the comparison
    // notices a member or a conversion that is too narrow.
    EXPECT_EQ(doc["sync_version"], 1099511627776ull);
    EXPECT_EQ(doc["paired_energymeter_internal_id"], 987654321u);
    EXPECT_EQ(doc["led_zone_index"], 3u);

    DeveloperConfig copy;
    // Goes through text with dump() and parse() instead of handing over the document itself, so
    // the number types are the ones a parser gives and not those serialize() happened to choose.
    ASSERT_EQ(copy.deserialize(json::parse(doc.dump())), zyl::ErrorE::Ok);
    EXPECT_EQ(copy.serialize(), doc);
    EXPECT_EQ(copy.name.value(), "Garage");
    EXPECT_FALSE(copy.enable.value());
    EXPECT_EQ(copy.sync_version.value(), 1099511627776ull);
    EXPECT_EQ(copy.phase_count.value(), 1u);
    EXPECT_EQ(*copy.paired_energymeter_internal_id.value(), InternalId(987654321u));
    EXPECT_FLOAT_EQ(copy.price_per_kwh.value(), 0.25f);
}

// An empty optional has to survive the round trip as empty. The zone index needs clearing first
// because its default is 0, a real zone; the meter is already empty by default.
TEST(CpRecords, EmptyOptionalsRoundTripAsNull) {
    ServiceConfig original;
    original.led_zone_index.set(zyl::Optional<uint32_t>());
    json const doc = original.serialize();
    EXPECT_TRUE(doc["led_zone_index"].is_null());

    ServiceConfig copy;
    ASSERT_EQ(copy.deserialize(json::parse(doc.dump())), zyl::ErrorE::Ok);
    EXPECT_FALSE(copy.led_zone_index.value().hasValue());
    EXPECT_FALSE(copy.paired_energymeter_internal_id.value().hasValue());
}

// Input that is not a JSON object is the one case answered with ParserError, and it has to be
// noticed before anything is written: the document stays the same and no member is marked as
// changed.
TEST(CpRecords, NonObjectChangesNothing) {
    for (json const& bad : {json::array(), json("text"), json(5), json(nullptr), json::array({1, 2})}) {
        SCOPED_TRACE(bad.dump());
        DeveloperConfig config = filledConfig();
        // Filling the record has set the name, so its flag is cleared first; otherwise the check
        // at the end could not tell an old change from one made by the refused read.
        config.name.clearChanged();
        json const before = config.serialize();

        // References to the two base levels, so that the refusal is asked for at each level on the
        // same record and none of them may touch the members of another.
        UserConfig& user = config;
        ServiceConfig& service = config;
        EXPECT_EQ(user.deserialize(bad), zyl::ErrorE::ParserError);
        EXPECT_EQ(service.deserialize(bad), zyl::ErrorE::ParserError);
        EXPECT_EQ(config.deserialize(bad), zyl::ErrorE::ParserError);
        EXPECT_EQ(config.serialize(), before);
        EXPECT_FALSE(config.name.isChanged());
    }
}

// A value of the wrong type counts as absent: the member keeps what it holds, the other keys are
// still read and the result is Ok. No conversion is tried, so "true" is no boolean, 1 is no
// boolean either and 1.0 is no integer.
TEST(CpRecords, WrongTypesLeaveMembers) {
    json const data = {{"name", 5},           {"enable", "true"},       {"priority", -1},
                       {"connector_id", 1.0}, {"price_per_kwh", "1.5"}, {"phase_count", "1"},
                       {"bus_address", -3},   {"test_mode", 1},         {"sync_version", -7}};
    DeveloperConfig config;
    json const before = config.serialize();
    EXPECT_EQ(config.deserialize(data), zyl::ErrorE::Ok);
    // Not const, since the one derived member is put back below before the comparison. The phase
    // count "1" is text and was ignored, so the held 3 decides and the mode becomes "3-phase".
    json after = config.serialize();
    // The only change allowed: the empty charging mode is filled from the phase count.
    EXPECT_EQ(after["charging_mode"], "3-phase");
    after["charging_mode"] = before["charging_mode"];
    EXPECT_EQ(after, before);
    // A refused value must not raise the changed flag either, or whoever looks at the flag would
    // take the old value for a new one.
    EXPECT_FALSE(config.name.isChanged());
    EXPECT_FALSE(config.priority.isChanged());
}

// The limit may come as a power or as a current. A usable power wins; otherwise the current is
// multiplied by 230 and the phase count: 16 * 230 * 1 = 3680 with one phase, 16 * 230 * 3 = 11040
// with three.
TEST(CpRecords, PowerLimitFromCurrent) {
    struct Case {
        char const* body;
        uint32_t limit;
    };
    // A phase count of 0 calculates like 1, and a missing or mistyped one like 3. The power 7400.5
    // is no integer, so the current beside it is used: 10 * 230 * 3 = 6900. Where neither key is
    // usable the default of 22000 stays. 4294967297 would wrap to 1 in 32 bits, a limit that looks
    // valid.
    Case const cases[] = {
        {R"({"charging_current_limit": 16, "phase_count": 1})", 3680},
        {R"({"charging_current_limit": 16, "phase_count": 0})", 3680},
        {R"({"charging_current_limit": 16})", 11040},
        {R"({"charging_current_limit": 16, "phase_count": "1"})", 11040},
        {R"({"charging_power_limit": 5000, "charging_current_limit": 16})", 5000},
        {R"({"charging_power_limit": -5})", 22000},
        {R"({"charging_power_limit": 5.5})", 22000},
        {R"({"charging_power_limit": 7400.5, "charging_current_limit": 10})", 6900},
        {R"({"charging_current_limit": -16})", 22000},
        {R"({"charging_current_limit": 16.5})", 22000},
        // Does not fit 32 bits: the limit stays.
        {R"({"charging_current_limit": 4294967295})", 22000},
        // A power past 32 bits is not taken either, nor wrapped.
        {R"({"charging_power_limit": 4294967297})", 22000},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        UserConfig config;
        ASSERT_EQ(config.deserialize(json::parse(c.body)), zyl::ErrorE::Ok);
        EXPECT_EQ(config.charging_power_limit.value(), c.limit);
    }
}

// At service level the phase count held before the read does the calculation, not the one in the
// same body; the user level above does use the body's count. The new count is stored in the same
// call but takes effect on currents only from the next read.
TEST(CpRecords, ServicePowerFromCurrentUsesHeldPhaseCount) {
    ServiceConfig config;  // holds 3 phases
    ASSERT_EQ(config.deserialize(json::parse(R"({"charging_current_max": 32, "charging_current_default": 10,
                                                 "phase_count": 1})")),
              zyl::ErrorE::Ok);
    // The record still held 3 phases, so 32 becomes 22080 and 10 becomes 6900, although the same
    // body set the count to 1.
    EXPECT_EQ(config.charging_power_max.value(), 32u * 230u * 3u);
    EXPECT_EQ(config.charging_power_default.value(), 10u * 230u * 3u);
    EXPECT_EQ(config.phase_count.value(), 1u);

    // Now the record holds 1 phase.
    ASSERT_EQ(config.deserialize(json::parse(R"({"charging_current_max": 32})")), zyl::ErrorE::Ok);
    // The same current now gives 32 * 230 = 7360, as the count stored by the first read is in
    // force.
    EXPECT_EQ(config.charging_power_max.value(), 32u * 230u);

    ASSERT_EQ(config.deserialize(json::parse(R"({"charging_power_max": 7360, "charging_current_max": 10})")),
              zyl::ErrorE::Ok);
    // A power given directly wins over the current beside it, which would have made 2300 or less.
    EXPECT_EQ(config.charging_power_max.value(), 7360u);
}

// Service records bring the charging mode and phase count into line. A known spelling is rewritten
// to "1-phase" or "3-phase" and then overrules the phase count; any other text is kept and leaves
// the count alone; an empty mode is filled from the current flow and the count.
TEST(CpRecords, ChargingModeNormalisation) {
    struct Case {
        char const* body;
        char const* mode;
        uint32_t phases;
    };
    // Spellings are matched exactly: "3F" is no alias and stays, with its count of 2, and "DC" is
    // not read as a flow, so the record counts as ac and one phase gives "1-phase". With an empty
    // mode dc gives "dc", and an ac count that is neither 1 nor 3 gives "none".
    Case const cases[] = {
        {R"({"charging_mode": "3f"})", "3-phase", 3},
        {R"({"charging_mode": "3phase", "phase_count": 1})", "3-phase", 3},
        {R"({"charging_mode": "3_phase"})", "3-phase", 3},
        {R"({"charging_mode": "1f"})", "1-phase", 1},
        {R"({"charging_mode": "1phase", "phase_count": 3})", "1-phase", 1},
        {R"({"charging_mode": "1_phase"})", "1-phase", 1},
        {R"({"charging_mode": "1-phase"})", "1-phase", 1},
        {R"({"charging_mode": "3F", "phase_count": 2})", "3F", 2},
        {R"({"charging_mode": "off", "phase_count": 1})", "off", 1},
        {R"({"current_flow": "dc"})", "dc", 3},
        {R"({"current_flow": "DC", "phase_count": 1})", "1-phase", 1},
        {R"({"current_flow": "ac", "phase_count": 2})", "none", 2},
        {R"({"phase_count": 1})", "1-phase", 1},
        {R"({})", "3-phase", 3},
        {R"({"charging_mode": ""})", "3-phase", 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        ServiceConfig config;
        ASSERT_EQ(config.deserialize(json::parse(c.body)), zyl::ErrorE::Ok);
        EXPECT_EQ(config.charging_mode.value(), c.mode);
        EXPECT_EQ(config.phase_count.value(), c.phases);
    }
}

// Only the levels from service upwards rewrite the mode. A user record keeps "3f" as it came, so
// code that reads one cannot count on the normalised spellings.
TEST(CpRecords, UserLevelDoesNotNormaliseChargingMode) {
    UserConfig config;
    ASSERT_EQ(config.deserialize(json::parse(R"({"charging_mode": "3f"})")), zyl::ErrorE::Ok);
    EXPECT_EQ(config.charging_mode.value(), "3f");
}

// These two optionals do not follow the rule for other members. An absent key keeps the held
// value, but a key that is present with null or an unusable value empties the member instead of
// leaving it.
TEST(CpRecords, LedZoneAndPairedMeter) {
    struct Case {
        char const* body;
        bool zonePresent;
        uint32_t zone;
        bool meterPresent;
        uint32_t meter;
    };
    // Starting point: zone 9 and meter 77.
    Case const cases[] = {
        {R"({})", true, 9, true, 77},
        {R"({"led_zone_index": null, "paired_energymeter_internal_id": null})", false, 0, false, 0},
        {R"({"led_zone_index": 4294967295, "paired_energymeter_internal_id": 0})", false, 0, false, 0},
        {R"({"led_zone_index": 4294967294, "paired_energymeter_internal_id": 4294967295})", true, 4294967294u,
         true, 4294967295u},
        {R"({"led_zone_index": 4294967296, "paired_energymeter_internal_id": 4294967296})", false, 0, false,
         0},
        {R"({"led_zone_index": -1, "paired_energymeter_internal_id": -5})", false, 0, false, 0},
        {R"({"led_zone_index": 2.5, "paired_energymeter_internal_id": 3.0})", false, 0, false, 0},
        {R"({"led_zone_index": "3", "paired_energymeter_internal_id": "7"})", false, 0, false, 0},
        {R"({"led_zone_index": 0, "paired_energymeter_internal_id": 7})", true, 0, true, 7},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        ServiceConfig config;
        // Set before each read so that emptied and untouched can be told apart: 9 and 77 may
        // survive only the body without the keys.
        config.led_zone_index.set(zyl::Optional<uint32_t>(9u));
        config.paired_energymeter_internal_id.set(zyl::Optional<InternalId>(InternalId(77)));
        ASSERT_EQ(config.deserialize(json::parse(c.body)), zyl::ErrorE::Ok);
        ASSERT_EQ(config.led_zone_index.value().hasValue(), c.zonePresent);
        // The value is looked at only when present, as an empty optional has nothing to
        // dereference; the zeros in the other rows are fillers.
        if (c.zonePresent) {
            EXPECT_EQ(*config.led_zone_index.value(), c.zone);
        }
        ASSERT_EQ(config.paired_energymeter_internal_id.value().hasValue(), c.meterPresent);
        if (c.meterPresent) {
            EXPECT_EQ(config.paired_energymeter_internal_id.value()->value(), c.meter);
        }
    }
}

TEST(CpRecords, InMemoryNonNegativeIntegersCount) {
    // Values built in code from signed integers are integers too.
    json data = json::object();
    // The JSON library keeps a signed 5 as a signed integer, while its parser makes a non-negative
    // number unsigned. A check for the unsigned type alone would pass with parsed text and drop
    // values set in code.
    data["priority"] = static_cast<int64_t>(5);
    data["led_zone_index"] = static_cast<int>(2);
    ServiceConfig config;
    ASSERT_EQ(config.deserialize(data), zyl::ErrorE::Ok);
    EXPECT_EQ(config.priority.value(), 5u);
    EXPECT_EQ(*config.led_zone_index.value(), 2u);
}

// Reading is a merge: a body with one key changes one member. The mode "1-phase" and its count
// stay as well, since normalising a mode that is already normal changes nothing.
TEST(CpRecords, DeserializeMergesIntoHeldValues) {
    DeveloperConfig config = filledConfig();
    ASSERT_EQ(config.deserialize(json::parse(R"({"port": 8080})")), zyl::ErrorE::Ok);
    EXPECT_EQ(config.port.value(), 8080u);
    EXPECT_EQ(config.name.value(), "Garage");
    EXPECT_EQ(config.charging_mode.value(), "1-phase");
    EXPECT_EQ(config.phase_count.value(), 1u);
    EXPECT_EQ(config.bus_address.value(), 17u);
}

TEST(CpRecords, GeneralInfoDocument) {
    EXPECT_EQ(GeneralInfo().serialize(),
              json::parse(R"({"current_flow": "ac", "charging_power_min": 1380, "charging_power_max": 22000,
                              "phase_count": 3})"));
    // The flow is written as its name and not as the number of the enum.
    GeneralInfo info;
    info.current_flow.set(common::CurrentFlowE::dc);
    EXPECT_EQ(info.serialize()["current_flow"], "dc");
}

// Lists the status keys in full, so a new status member needs its key added here. The defaults
// below matter to readers that see a charge point before its first report.
TEST(CpRecords, StatusDocumentKeys) {
    std::set<std::string> const expected = {"current_flow",
                                            "charging_state",
                                            "connection_state",
                                            "vehicle_state",
                                            "charging",
                                            "authorized",
                                            "auth_pending",
                                            "authorized_by",
                                            "token",
                                            "session_start",
                                            "session_duration",
                                            "session_energy",
                                            "last_session_start",
                                            "last_session_end",
                                            "last_session_duration",
                                            "last_session_charging_time",
                                            "last_session_connected_time",
                                            "last_session_energy",
                                            "active_power",
                                            "voltage_l1",
                                            "voltage_l2",
                                            "voltage_l3",
                                            "current_l1",
                                            "current_l2",
                                            "current_l3",
                                            "measurement_source",
                                            "measurement_source_energymeter_id",
                                            "charging_current",
                                            "charging_voltage",
                                            "charging_power",
                                            "battery_soc",
                                            "overall_energy",
                                            "requested_power",
                                            "available_power",
                                            "warnings",
                                            "errors",
                                            "price_per_kwh",
                                            "fee",
                                            "occupancy_fee",
                                            "occupancy_fee_threshold",
                                            "internal_id",
                                            "connector_id"};
    json const doc = GeneralStatus().serialize();
    EXPECT_EQ(keysOf(doc), expected);
    EXPECT_EQ(doc["current_flow"], "ac");
    EXPECT_EQ(doc["charging_state"], "unknown");
    EXPECT_EQ(doc["connection_state"], "unknown");
    // The vehicle starts as "not_connected" while the two states before it start as "unknown", so
    // the three defaults are not interchangeable.
    EXPECT_EQ(doc["vehicle_state"], "not_connected");
    EXPECT_EQ(doc["authorized_by"], "not_charging");
    EXPECT_EQ(doc["measurement_source"], "evse_internal");
    EXPECT_TRUE(doc["measurement_source_energymeter_id"].is_null());
    EXPECT_EQ(doc["warnings"], json::array());
}

// The three charging values are written as 0 unless the charging flag is set, whatever the members
// hold. The phase currents are plain measurements and pass through in both states.
TEST(CpRecords, StatusChargingValuesOnlyWhileCharging) {
    GeneralStatus status;
    status.charging_current.set(16.0f);
    status.charging_voltage.set(230.0f);
    status.charging_power.set(11000.0f);
    status.current_l1.set(15.5f);
    json doc = status.serialize();
    EXPECT_EQ(doc["charging_current"], 0.0);
    EXPECT_EQ(doc["charging_voltage"], 0.0);
    EXPECT_EQ(doc["charging_power"], 0.0);
    EXPECT_EQ(doc["current_l1"], 15.5);

    // Setting the flag alone brings the values back, which shows that serialize() hides them in
    // the document and does not clear the members.
    status.charging.set(true);
    doc = status.serialize();
    EXPECT_EQ(doc["charging_current"], 16.0);
    EXPECT_EQ(doc["charging_voltage"], 230.0);
    EXPECT_EQ(doc["charging_power"], 11000.0);
}

// The charging time is the stored duration of the last session. Only if that is 0 does the running
// session count, and then only while charging and with a positive duration.
TEST(CpRecords, StatusChargingTime) {
    struct Case {
        int64_t last;
        bool charging;
        int64_t running;
        uint32_t expected;
    };
    // A stored 30 wins over a running 50 even while charging. The stored value is cut to 32 bits
    // before it is compared with 0: 2^32 + 7 gives 7, and 2^32 gives 0, so the running 9 is
    // written.
    Case const cases[] = {
        {30, false, 50, 30},
        {30, true, 50, 30},
        {0, true, 50, 50},
        {0, false, 50, 0},
        {0, true, 0, 0},
        {0, true, -5, 0},
        {(int64_t{1} << 32) + 7, false, 0, 7},  // low 32 bits
        {int64_t{1} << 32, true, 9, 9},         // low bits 0: running session counts
    };
    for (auto const& c : cases) {
        GeneralStatus status;
        status.last_session_duration.set(c.last);
        status.charging.set(c.charging);
        status.session_duration.set(c.running);
        EXPECT_EQ(status.serialize()["last_session_charging_time"], c.expected) << c.last << " " << c.running;
    }
}

// The connected time is in seconds, computed from times in milliseconds. An end later than a valid
// start means a closed session; otherwise the time runs from the start up to now, provided the
// vehicle is connected.
TEST(CpRecords, StatusConnectedTime) {
    using common::VehicleStateE;
    // Read once for the whole table, while serialize() takes the time itself a little later. The
    // rows for running sessions therefore allow a range of five seconds above the expected value.
    int64_t const now = zyl::time::getUTCTimestamp().value();
    struct Case {
        int64_t lastStart;
        int64_t sessionStart;
        int64_t lastEnd;
        VehicleStateE vehicle;
        uint32_t low;
        uint32_t high;
    };
    // 61000999 - 1000000 is 60000999 ms, and the rest is cut off to give 60000 s. An end 30 s
    // before the last start belongs to an earlier session, so that row runs from the start and
    // gives 60. Starts that are 0, negative or in the future give 0 and no wrapped unsigned
    // number.
    Case const cases[] = {
        // Closed session: stored times, whatever the vehicle.
        {1000000, 0, 61000000, VehicleStateE::not_connected, 60000, 60000},
        {1000000, 5, 61000999, VehicleStateE::connected, 60000, 60000},
        // Running session up to now, only with the vehicle connected.
        {0, now - 120000, 0, VehicleStateE::connected, 120, 125},
        {0, now - 120000, 0, VehicleStateE::not_connected, 0, 0},
        {0, now - 120000, 0, VehicleStateE::wants_to_charge, 0, 0},
        {now - 60000, 0, now - 90000, VehicleStateE::connected, 60, 65},
        // Start in the future or not set.
        {0, now + 600000, 0, VehicleStateE::connected, 0, 0},
        {0, 0, 5000, VehicleStateE::connected, 0, 0},
        {-1000, 0, 5000, VehicleStateE::connected, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.lastStart);
        SCOPED_TRACE(c.sessionStart);
        GeneralStatus status;
        status.last_session_start.set(c.lastStart);
        status.session_start.set(c.sessionStart);
        status.last_session_end.set(c.lastEnd);
        status.vehicle_state.set(c.vehicle);
        uint32_t const value = status.serialize()["last_session_connected_time"].get<uint32_t>();
        EXPECT_GE(value, c.low);
        EXPECT_LE(value, c.high);
    }
}

// The measurement source is a plain byte, so values without a name can occur; they are written as
// "unknown" instead of failing or leaving the key out.
TEST(CpRecords, StatusMeasurementSourceAndLists) {
    struct Case {
        uint8_t source;
        char const* text;
    };
    for (auto const& c :
         {Case{0, "evse_internal"}, Case{1, "energymeter"}, Case{2, "unknown"}, Case{255, "unknown"}}) {
        GeneralStatus status;
        status.measurement_source.set(c.source);
        EXPECT_EQ(status.serialize()["measurement_source"], c.text);
    }
    GeneralStatus status;
    status.measurement_source_energymeter_id.set(zyl::Optional<InternalId>(InternalId(4242)));
    status.warnings.set(std::vector<zyl::String>{"charging_current_below_minimum", "none"});
    // The largest 32-bit id must come out as 4294967295 and not as -1, which a signed conversion
    // on the way would give.
    status.internal_id.set(InternalId(4294967295u));
    json const doc = status.serialize();
    EXPECT_EQ(doc["measurement_source_energymeter_id"], 4242u);
    EXPECT_EQ(doc["warnings"], json::parse(R"(["charging_current_below_minimum", "none"])"));
    EXPECT_EQ(doc["internal_id"], 4294967295u);
}

// An empty list is written as [] and not as null, so a reader can always iterate. Items keep the
// order in which they were added.
TEST(CpRecords, CPListDocument) {
    CPList list;
    EXPECT_EQ(list.serialize(), json::array());
    list.items.push_back({InternalId(5), common::CurrentFlowE::ac, "didodoza"});
    list.items.push_back({InternalId(9), common::CurrentFlowE::dc, "vector"});
    // A flow outside the enum, here 7, is written as "unknown", and the item stays in the list
    // with its id.
    list.items.push_back({InternalId(12), static_cast<common::CurrentFlowE>(7), ""});
    EXPECT_EQ(list.serialize(), json::parse(R"([
        {"internal_id": 5, "current_flow": "ac", "manufacturer": "didodoza"},
        {"internal_id": 9, "current_flow": "dc", "manufacturer": "vector"},
        {"internal_id": 12, "current_flow": "unknown", "manufacturer": ""}])"));
}
