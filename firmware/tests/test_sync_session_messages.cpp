// Parse and write rules of the sync session messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesl/coordination/sync_session_messages.h"

using json = nlohmann::json;
using namespace kesl::coordination;

namespace {

// Checks how session messages are read from JSON and written back. Tables of inputs go through a
// template that parses each into a new message and compares only the verdict; a second test looks
// at the values that special or unknown keys leave behind. The last one writes each message type,
// counts its keys against the common envelope and sends a filled result through a round trip.
struct ParseCase {
    char const* input;
    bool ok;
};

// A new message per input keeps one case from leaving values for the next. The inputs must be
// well-formed JSON, since json::parse throws otherwise; only the types of the keys are under test.
template <typename M>
void expectParses(std::vector<ParseCase> const& cases) {
    for (ParseCase const& c : cases) {
        M message;
        EXPECT_EQ(message.deserialize(json::parse(c.input)), c.ok) << c.input;
    }
}

}  // namespace

TEST(SyncSessionMessages, KeysOfAnotherKindFailTheMessage) {
    // Absent keys are fine, so an empty object passes. A data_types value that is no array is
    // skipped, yet one wrong element inside an array fails the whole message.
    expectParses<SyncInitMessage>({
        {R"({})", true},
        {R"({"data_types": "rfid_cards"})", true},  // not an array: ignored
        {R"({"data_types": ["timers", 3]})", false},
        {R"({"includes_files": 1})", false},
        {R"({"estimated_total_bytes": 2.5, "estimated_items": true})", false},
        {R"({"auth_challenge": null})", false},
        {R"({"station_id": 5})", false},
    });
    expectParses<SyncAuthResponseMessage>({{R"({"ready": "true"})", false},
                                           {R"({"error": 1})", false},
                                           {R"({"signed_challenge": "x", "ready": true})", true}});
    // An unknown kind and a fractional count are still accepted, while a number written as a
    // string is not.
    expectParses<SyncDataHeaderMessage>({{R"({"kind": 1})", false},
                                         {R"({"data_type": 1})", false},
                                         {R"({"total_size": "9"})", false},
                                         {R"({"checksum": []})", false},
                                         {R"({"kind": "zip", "total_chunks": 4.7})", true}});
    expectParses<SyncDataChunkMessage>({{R"({"chunk_index": "0"})", false},
                                        {R"({"is_last_chunk": 0})", false},
                                        {R"({"data": 7})", false},
                                        {R"({"data": "", "chunk_index": 2})", true}});
    expectParses<SyncDataAckMessage>(
        {{R"({"success": "yes"})", false}, {R"({"chunk_index": 3, "error": ""})", true}});
    expectParses<SyncCompleteMessage>({{R"({"items_synced": [1]})", false}, {R"({"success": true})", true}});
    // The same split as for data_types: a wrong container is ignored, a wrong element in
    // failed_files is an error.
    expectParses<SyncResultMessage>({{R"({"failed_files": ["a", 2]})", false},
                                     {R"({"failed_files": "a"})", true},
                                     {R"({"data_type_results": {"x": 1}})", true},
                                     {R"({"total_bytes_received": false})", false}});
}

TEST(SyncSessionMessages, ReadsSpecialKeys) {
    SyncInitMessage init;
    // Filled beforehand to show that a skipped key keeps the old list and does not clear it.
    init.dataTypes = {SyncDataTypeE::TIMERS};
    ASSERT_TRUE(init.deserialize(json::parse(R"({"data_types": "timers"})")));
    EXPECT_EQ(init.dataTypes, std::vector<SyncDataTypeE>{SyncDataTypeE::TIMERS})
        << "a string leaves the list";
    // Type names are matched in their exact case. "ALL" turns into NONE and keeps its place in the
    // list, so three names still give three entries.
    ASSERT_TRUE(init.deserialize(json::parse(R"({"data_types": ["rfid_cards", "ALL", "all"]})")));
    EXPECT_EQ(init.dataTypes, (std::vector<SyncDataTypeE>{SyncDataTypeE::RFID_CARDS, SyncDataTypeE::NONE,
                                                          SyncDataTypeE::ALL}));

    SyncDataHeaderMessage header;
    ASSERT_TRUE(header.deserialize(json::parse(R"({"kind": "file", "data_type": "led_colors"})")));
    EXPECT_EQ(header.kind, SyncDataHeaderMessage::KIND_FILE);
    EXPECT_EQ(header.totalChunks, 1u);
    EXPECT_EQ(header.dataType, SyncDataTypeE::LED_COLORS);
    // The same header is reused on purpose: it held KIND_FILE, so the unrecognised "FILE" is seen
    // to set the kind back to config.
    ASSERT_TRUE(header.deserialize(json::parse(R"({"kind": "FILE"})")));
    EXPECT_EQ(header.kind, SyncDataHeaderMessage::KIND_CONFIG);

    SyncResultMessage result;
    ASSERT_TRUE(result.deserialize(json::parse(
        R"({"data_type_results": [{"data_type": "timers", "success": true}, {"success": "no"}, 5],
            "failed_files": ["clip.mp4"], "items_applied": 1})")));
    // Of three entries only the first remains. The one whose success is a string and the bare
    // number are dropped without failing the message, unlike a bad element in failed_files.
    ASSERT_EQ(result.dataTypeResults.size(), 1u);
    EXPECT_EQ(result.dataTypeResults[0].dataType, SyncDataTypeE::TIMERS);
    EXPECT_TRUE(result.dataTypeResults[0].success);
    EXPECT_EQ(result.failedFiles, std::vector<zyl::String>{"clip.mp4"});
}

TEST(SyncSessionMessages, WritesEveryKeyAndRoundTrips) {
    struct WriteCase {
        std::unique_ptr<CoordinationMessageBase> message;
        char const* type;
        std::vector<char const*> keys;
    };
    std::vector<WriteCase> cases;
    // The cases are appended one by one because an initializer list would have to copy the
    // unique_ptr members.
    cases.push_back({std::make_unique<SyncInitMessage>(),
                     "SYNC_INIT",
                     {"auth_challenge", "data_types", "includes_files", "estimated_items", "estimated_files",
                      "estimated_total_bytes"}});
    cases.push_back({std::make_unique<SyncAuthResponseMessage>(),
                     "SYNC_AUTH_RESPONSE",
                     {"signed_challenge", "ready", "error"}});
    cases.push_back({std::make_unique<SyncDataHeaderMessage>(),
                     "SYNC_DATA_HEADER",
                     {"kind", "data_type", "filename", "mime_type", "total_size", "checksum", "total_chunks",
                      "sync_version"}});
    cases.push_back({std::make_unique<SyncDataChunkMessage>(),
                     "SYNC_DATA_CHUNK",
                     {"chunk_index", "data", "is_last_chunk"}});
    cases.push_back(
        {std::make_unique<SyncDataAckMessage>(), "SYNC_DATA_ACK", {"chunk_index", "success", "error"}});
    cases.push_back({std::make_unique<SyncCompleteMessage>(),
                     "SYNC_COMPLETE",
                     {"success", "items_synced", "files_synced", "total_bytes_sent"}});
    cases.push_back({std::make_unique<SyncResultMessage>(),
                     "SYNC_RESULT",
                     {"success", "error", "items_applied", "files_applied", "total_bytes_received",
                      "data_type_results", "failed_files"}});
    for (WriteCase const& c : cases) {
        const json out = c.message->serialize();
        EXPECT_EQ(out["type"], c.type);
        // The five extra keys are type, station_id, energy_group_id, topological_group_id and
        // timestamp. A header thus has 8 + 5 = 13. Together with the lookups below, the count
        // rules out both a missing key and an unexpected one.
        EXPECT_EQ(out.size(), c.keys.size() + 5) << c.type << ": " << out.dump();  // envelope without nonce
        for (char const* key : c.keys) EXPECT_TRUE(out.contains(key)) << c.type << " lacks " << key;
    }

    SyncDataHeaderMessage header;
    // nlohmann::json objects keep their keys sorted by default, so the text is stable and fixes
    // each name and default value of an untouched header.
    EXPECT_EQ(
        header.serialize().dump(),
        R"({"checksum":"","data_type":"none","energy_group_id":0,"filename":"","kind":"config","mime_type":"",)"
        R"("station_id":"","sync_version":0,"timestamp":0,"topological_group_id":0,"total_chunks":1,)"
        R"("total_size":0,"type":"SYNC_DATA_HEADER"})");
    // A value outside the known kinds must still be written as text.
    header.kind = 7;
    EXPECT_EQ(header.serialize()["kind"], "unknown");

    SyncResultMessage result;
    result.stationId = "B";
    result.success = true;
    result.itemsApplied = 2;
    // Needs more than 32 bits, so a narrower counter anywhere on the way would change it.
    result.totalBytesReceived = 1ull << 40;
    result.dataTypeResults.push_back({SyncDataTypeE::RFID_CARDS, false, "Failed to apply config data"});
    result.failedFiles = {"a.png"};
    SyncResultMessage back;
    ASSERT_TRUE(back.deserialize(result.serialize()));
    // Comparing the written forms covers all keys at once, the nested results included.
    EXPECT_EQ(back.serialize(), result.serialize());
}
