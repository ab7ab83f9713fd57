// Parse and write rules of the topological sync request and data messages and their records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesl/coordination/topological_sync_messages.h"

using json = nlohmann::json;
using namespace kesl::coordination;

namespace {

// The message read from `text`, or a note that it did not read.
template <typename M>
::testing::AssertionResult reads(char const* text, M& out) {
    // json::parse throws on malformed text, so the failure below stands for valid JSON that the
    // message itself refused.
    if (out.deserialize(json::parse(text))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "did not read: " << text;
}

}  // namespace

// Text that names no type, "x" or the uppercase "ALL", reads as NONE and keeps its place in the
// list. An element that isn't text, such as 3 or null, refuses the whole message, even after a
// good element.
TEST(TopologicalSyncMessages, RequestReadsTypeTextsAndRefusesOtherElements) {
    // The types column counts for rows that read; for refused rows it stays empty and isn't
    // compared.
    struct Case {
        char const* input;
        bool ok;
        std::vector<SyncDataTypeE> types;
    } const cases[] = {
        {R"({"requested_types": ["timers", "all", "x"]})", true,
         {SyncDataTypeE::TIMERS, SyncDataTypeE::ALL, SyncDataTypeE::NONE}},
        {R"({"requested_types": ["ALL", "rfid_cards"]})", true, {SyncDataTypeE::NONE, SyncDataTypeE::RFID_CARDS}},
        {R"({"requested_types": [3]})", false, {}},
        {R"({"requested_types": ["timers", null]})", false, {}},
        {R"({"requested_types": "timers"})", true, {SyncDataTypeE::LED_COLORS}},  // not an array: kept
        {R"({})", true, {SyncDataTypeE::LED_COLORS}},
        {R"({"request_full_sync": 1})", false, {}},
        {R"({"station_id": 5, "requested_types": []})", false, {}},
    };
    for (Case const& c : cases) {
        TopologicalSyncRequestMessage message;
        // Filled beforehand so that a field left alone can be told from one that was emptied:
        // LED_COLORS is still there after {"requested_types": "timers"}, while an array replaces
        // it.
        message.requestedTypes = {SyncDataTypeE::LED_COLORS};
        ASSERT_EQ(message.deserialize(json::parse(c.input)), c.ok) << c.input;
        if (c.ok) {
            EXPECT_EQ(message.requestedTypes, c.types) << c.input;
        }
    }

    TopologicalSyncRequestMessage request;
    request.stationId = "A";
    // ALL does not swallow the type next to it when written: both texts come out, in the order
    // given.
    request.requestedTypes = {SyncDataTypeE::ALL, SyncDataTypeE::TIMERS};
    request.requestFullSync = true;
    json const out = request.serialize();
    EXPECT_EQ(out["type"], "TOPOLOGICAL_SYNC_REQUEST");
    EXPECT_EQ(out["requested_types"], json::array({"all", "timers"}));
    EXPECT_EQ(out["request_full_sync"], true);
    TopologicalSyncRequestMessage fresh;
    // With no types set, the key is still written, as an empty array and not as null or a missing
    // key.
    EXPECT_EQ(fresh.serialize()["requested_types"], json::array());
    EXPECT_EQ(fresh.serialize()["request_full_sync"], false);
}

// Each input carries the five payloads at once and differs in data_type alone, so whatever is read
// or written beyond the named payload shows up.
TEST(TopologicalSyncMessages, DataCarriesOnlyThePayloadOfItsType) {
    // The payload key is usually the type's own text, but led_colors travels under "led_config".
    // An unknown type such as "printer" still reads, as NONE, and like "all" it selects no
    // payload.
    struct Case {
        char const* dataType;
        SyncDataTypeE type;
        char const* key;  // null: no payload
    } const cases[] = {
        {"rfid_cards", SyncDataTypeE::RFID_CARDS, "rfid_cards"},
        {"led_colors", SyncDataTypeE::LED_COLORS, "led_config"},
        {"timers", SyncDataTypeE::TIMERS, "timers"},
        {"device_config", SyncDataTypeE::DEVICE_CONFIG, "device_config"},
        {"display_content", SyncDataTypeE::DISPLAY_CONTENT, "display_content"},
        {"printer", SyncDataTypeE::NONE, nullptr},
        {"all", SyncDataTypeE::ALL, nullptr},
    };
    // Checked in full for each row, so that keys which must be absent are tested as well as the
    // one that must be there.
    char const* const payloadKeys[] = {"rfid_cards", "led_config", "timers", "device_config", "display_content"};
    for (Case const& c : cases) {
        json in = json::parse(R"({"sync_version": 12, "is_full_sync": true,
            "rfid_cards": [{"uid": "04A1"}], "led_config": {"brightness_max": 60},
            "timers": [{"id": 9}], "device_config": {"phase_count": 1},
            "display_content": {"display_time_sec": 7}})");
        in["data_type"] = c.dataType;
        TopologicalSyncDataMessage message;
        ASSERT_TRUE(message.deserialize(in)) << c.dataType;
        EXPECT_EQ(message.dataType, c.type);
        EXPECT_EQ(message.syncVersion, 12u);
        // Only the selected payload was read: every other field keeps its default.
        EXPECT_EQ(message.rfidCards.size(), c.type == SyncDataTypeE::RFID_CARDS ? 1u : 0u) << c.dataType;
        // The input values differ from the defaults, which makes a payload read by mistake
        // visible: brightness is 60 when read and 100 when untouched, phase count 1 against 3,
        // display time 7 against 10.
        EXPECT_EQ(message.ledConfig.brightnessMax, c.type == SyncDataTypeE::LED_COLORS ? 60 : 100) << c.dataType;
        EXPECT_EQ(message.timers.size(), c.type == SyncDataTypeE::TIMERS ? 1u : 0u) << c.dataType;
        EXPECT_EQ(message.deviceConfig.phaseCount, c.type == SyncDataTypeE::DEVICE_CONFIG ? 1u : 3u) << c.dataType;
        EXPECT_EQ(message.displayContent.displayTimeSec, c.type == SyncDataTypeE::DISPLAY_CONTENT ? 7u : 10u);

        json const out = message.serialize();
        for (char const* key : payloadKeys) {
            // The null check has to come first, because comparing a std::string with a null
            // pointer is undefined. For "printer" and "all" it makes the expected answer false for
            // each key.
            EXPECT_EQ(out.contains(key), c.key != nullptr && std::string(key) == c.key) << c.dataType << " " << key;
        }
        // An unknown type is not echoed: "printer" came in as NONE and goes out as "none", while
        // "all" is written back as it came.
        EXPECT_EQ(out["data_type"], c.type == SyncDataTypeE::NONE ? "none" : c.dataType);
    }

    // A message with nothing set describes itself as one complete part: index 0 of 1, and the
    // last. Its version is 0.
    TopologicalSyncDataMessage fresh;
    json const out = fresh.serialize();
    EXPECT_EQ(out["data_type"], "none");
    EXPECT_EQ(out["is_last_chunk"], true);
    EXPECT_EQ(out["chunk_index"], 0);
    EXPECT_EQ(out["total_chunks"], 1);
    EXPECT_EQ(out["sync_version"], 0);
    EXPECT_EQ(out["is_full_sync"], false);
}

// Leniency depends on the place. A list element that doesn't read is skipped, and a card list that
// isn't an array is ignored, but a wrong kind for led_config itself, or for a plain field in it or
// in device_config, refuses the message.
TEST(TopologicalSyncMessages, RecordsReadLenientlyPerKey) {
    // In rows of another data type a count of 1 means that the card put in beforehand was left
    // alone.
    struct Case {
        char const* input;
        bool ok;
        size_t cards;  // cards kept, when it read
    } const cases[] = {
        // Elements that do not read are skipped; the rest stay in order.
        {R"({"data_type": "rfid_cards", "rfid_cards": [{"uid": "A"}, 5, {"uid": 7}, {"uid": "B", "active": "no"}, {"uid": "C"}]})",
         true, 2},
        {R"({"data_type": "rfid_cards", "rfid_cards": "A"})", true, 1},  // not an array: kept
        {R"({"data_type": "rfid_cards"})", true, 1},
        {R"({"data_type": "rfid_cards", "rfid_cards": []})", true, 0},
        {R"({"data_type": "led_colors", "led_config": 5})", false, 0},
        {R"({"data_type": "led_colors", "led_config": {"brightness_auto": 1}})", false, 0},
        {R"({"data_type": "led_colors", "led_config": {"colors": [{"state": 1}, {"state": "x", "r": 2.7}]}})", true, 1},
        {R"({"data_type": "device_config", "device_config": {"phase_count": "3"}})", false, 0},
        {R"({"data_type": "device_config", "device_config": {"charging_strategy": 2}})", false, 0},
        {R"({"data_type": "display_content", "display_content": {"items": [{"size": "big"}, {}]}})", true, 1},
        {R"({"data_type": 4})", false, 0},
        {R"({"data_type": "timers", "sync_version": "7"})", false, 0},
        {R"({"data_type": "timers", "is_full_sync": 1})", false, 0},
        {R"({"data_type": "timers", "chunk_index": 1.5, "total_chunks": 2})", true, 1},
    };
    for (Case const& c : cases) {
        TopologicalSyncDataMessage message;
        // One card is there before reading. The first row therefore also shows that an array
        // replaces the list: "A" and "C" give 2, where appending would give 3.
        message.rfidCards.resize(1);
        message.rfidCards[0].uid = "kept";
        ASSERT_EQ(message.deserialize(json::parse(c.input)), c.ok) << c.input;
        if (c.ok) {
            EXPECT_EQ(message.rfidCards.size(), c.cards) << c.input;
        }
    }

    TopologicalSyncDataMessage cards;
    // An assertion that ends the test, since the lines below index into the list that was read.
    ASSERT_TRUE(reads(R"({"data_type": "rfid_cards", "rfid_cards": [{"uid": "A"}, {"uid": "B", "active": false}]})", cards));
    EXPECT_TRUE(cards.rfidCards[0].active) << "a card without \"active\" is active";
    EXPECT_FALSE(cards.rfidCards[0].expires);
    EXPECT_FALSE(cards.rfidCards[1].active);
    TopologicalSyncDataMessage timers;
    ASSERT_TRUE(reads(R"({"data_type": "timers", "timers": [{"id": 3, "day_of_week": 127}]})", timers));
    EXPECT_TRUE(timers.timers[0].enable) << "a timer without \"enable\" is enabled";
    // 127 is 0b1111111, all seven day bits set.
    EXPECT_EQ(timers.timers[0].dayOfWeek, 127);
    TopologicalSyncDataMessage colors;
    ASSERT_TRUE(reads(R"({"data_type": "led_colors", "led_config": {"colors": [{"state": "x", "r": 2.7}]}})", colors));
    // The fraction is cut off, not rounded: 2.7 gives 2.
    EXPECT_EQ(colors.ledConfig.colors[0].r, 2);
}

// Takes each payload through two routes, the whole message and the bare payload functions, and
// expects the source JSON back from both.
TEST(TopologicalSyncMessages, EveryPayloadSurvivesTheRoundTrip) {
    // Several values are the opposite of what a missing key would give, such as "active" and
    // "enable" false or a brightness of 60. A field lost on the way would come back as its default
    // and break the comparison.
    json const source = json::parse(R"({"sync_version": 12, "is_full_sync": true,
        "rfid_cards": [{"uid": "04A1", "name": "Eva", "added_at": 1700000000000, "expire_at": 1800000000000,
                        "active": false, "expires": true}],
        "led_config": {"colors": [{"state": "led_color_charging", "r": 1, "g": 2, "b": 3}],
                       "brightness_max": 60, "brightness_auto": true},
        "timers": [{"id": 9, "start_hour": 6, "start_minute": 30, "stop_hour": 22, "stop_minute": 15,
                    "day_of_week": 31, "enable": false, "name": "Night"}],
        "device_config": {"auto_authorize": true, "charging_strategy": "eco", "phase_count": 1,
                          "grid_frequency": 60, "grid_voltage": 120},
        "display_content": {"items": [{"name": "a.png", "mime_type": "image/png", "url": "http://x/a.png",
                                       "size": 42, "checksum": "ab"}], "display_time_sec": 7}})");
    for (char const* type : {"rfid_cards", "led_colors", "timers", "device_config", "display_content"}) {
        json in = source;
        in["data_type"] = type;
        TopologicalSyncDataMessage message;
        ASSERT_TRUE(message.deserialize(in)) << type;
        char const* key = syncPayloadKey(message.dataType);
        // Must hold before source[key] is used: source is const, and operator[] on a const JSON
        // object requires a key that exists.
        ASSERT_NE(key, nullptr);
        // Every key of the record is written, with the value read.
        EXPECT_EQ(message.serialize()[key], source[key]) << type;
        EXPECT_EQ(syncPayloadToJson(message), source[key]) << type;

        TopologicalSyncDataMessage again;
        // The bare payload doesn't say what kind it is, so the type has to be set on the message
        // before the payload is read into it.
        again.dataType = message.dataType;
        ASSERT_TRUE(syncPayloadFromJson(source[key], again)) << type;
        EXPECT_EQ(syncPayloadToJson(again), source[key]) << type;
    }
}
