// Parse and write rules of the election and group-current messages.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kesl/coordination/group_messages.h"

using json = nlohmann::json;
using namespace kesl::coordination;

namespace {

// Runs JSON text and message objects through deserialize() and serialize(), and pins which input
// is refused, which is read in part and which keys are written. The parse cases go through
// expectParses, which starts each one from a fresh message, so a key missing from the input shows
// its default. expectRoundTrip goes the other way: it writes a message, reads the result into a
// second one and compares the two documents. The outcomes told apart are a refused message, a
// message that reads with an entry dropped or a field left empty, and a full read. The tests share
// no state, so their order does not matter.
template <typename M>
struct ParseCase {
    char const* input;
    bool ok;
    // May be nullptr, as in the refused cases: the empty std::function tests false and only the
    // return value is checked.
    std::function<void(M const&)> check;  // on success
};

// M has to be named at the call, because a braced list gives the compiler nothing to deduce it
// from. An ASSERT inside a check leaves only that lambda, so the cases after it still run.
template <typename M>
void expectParses(std::vector<ParseCase<M>> const& cases) {
    for (ParseCase<M> const& c : cases) {
        M message;
        // json::parse throws on malformed text, so a case with ok false means well-formed JSON
        // whose content was refused, not a syntax error.
        EXPECT_EQ(message.deserialize(json::parse(c.input)), c.ok) << c.input;
        // Goes by the expected result, not the returned one: a message that was wrongly refused is
        // still checked, which shows the fields it did not fill.
        if (c.ok && c.check) c.check(message);
    }
}

// Every key the class writes, read back into a fresh object, gives the same document.
template <typename M>
void expectRoundTrip(M const& message, std::vector<char const*> const& keys) {
    const json out = message.serialize();
    // Comparing the two documents cannot reveal a key that serialize() leaves out both times, so
    // the keys are also looked for by name.
    for (char const* key : keys) EXPECT_TRUE(out.contains(key)) << key;
    M back;
    // Stops a half-read message from being compared. It returns from this helper only; the calling
    // test goes on.
    ASSERT_TRUE(back.deserialize(out));
    EXPECT_EQ(back.serialize(), out);
}

}  // namespace

// A key that is present with the wrong type fails the whole message, even if the others are good:
// 1 is no bool, "5" is no number, and a station_id of 7 is refused beside a valid
// selection_number.
TEST(GroupMessages, ElectionMessages) {
    expectParses<ElectionBroadcastMessage>({
        {R"({"selection_number": 18446744073709551615, "regeneration_index": 3})", true,
         [](auto const& m) {
             // 2^64 - 1 is the largest uint64_t. A double would round it to 2^64, which no longer
             // fits, so the value has to be read as an integer.
             EXPECT_EQ(m.selectionNumber, 18446744073709551615ull);
             EXPECT_EQ(m.regenerationIndex, 3u);
             EXPECT_FALSE(m.isMaster) << "absent is_master stays false";
         }},
        {R"({"is_master": true, "selection_number": 2.9})", true,
         [](auto const& m) {
             EXPECT_TRUE(m.isMaster);
             // The fraction is cut off, not rounded: 2.9 gives 2, just as a station_priority of
             // 7.9 gives 7 further down.
             EXPECT_EQ(m.selectionNumber, 2u);
         }},
        {R"({"is_master": 1})", false, nullptr},
        {R"({"selection_number": "5"})", false, nullptr},
        {R"({"station_id": 7, "selection_number": 5})", false, nullptr},
    });
    // Strict about the elements, lenient about the container: the 5 in ["A", 5] fails the message,
    // while a bare "A" in place of the array is passed over.
    expectParses<ElectionConflictMessage>({
        {R"({"conflicting_station_ids": ["A", "B"], "conflicting_number": 9, "new_regeneration_index": 2})", true,
         [](auto const& m) {
             ASSERT_EQ(m.conflictingStationIds.size(), 2u);
             EXPECT_EQ(m.conflictingStationIds[1], zyl::String("B"));
             EXPECT_EQ(m.newRegenerationIndex, 2u);
         }},
        {R"({"conflicting_station_ids": ["A", 5]})", false, nullptr},
        {R"({"conflicting_station_ids": "A"})", true,
         [](auto const& m) { EXPECT_TRUE(m.conflictingStationIds.empty()) << "a non-array is ignored"; }},
    });
    ElectionBroadcastMessage broadcast;
    broadcast.stationId = "S1";
    broadcast.selectionNumber = 42;
    broadcast.isMaster = true;
    // regeneration_index was not set above, so this also shows that its key is written at the
    // default value.
    expectRoundTrip(broadcast, {"type", "selection_number", "regeneration_index", "is_master"});
    EXPECT_EQ(broadcast.serialize()["type"], "ELECTION_BROADCAST");
    ElectionConflictMessage conflict;
    conflict.conflictingStationIds = {"A", "B"};
    expectRoundTrip(conflict, {"conflicting_number", "new_regeneration_index", "conflicting_station_ids"});
}

TEST(GroupMessages, SlaveStatusAndAllocation) {
    expectParses<GroupSlaveStatusMessage>({
        {R"({"requested_amps": 16.5})", true,
         [](auto const& m) {
             EXPECT_EQ(m.stationPriority, 100u) << "absent priority keeps its default";
             EXPECT_FLOAT_EQ(m.minRequiredAmps, 6.0f);
             EXPECT_FLOAT_EQ(m.requestedAmps, 16.5f);
         }},
        {R"({"station_priority": 7.9, "active_consumers": 2})", true,
         [](auto const& m) {
             EXPECT_EQ(m.stationPriority, 7u);
             EXPECT_EQ(m.activeConsumers, 2u);
         }},
        {R"({"is_charging": 1})", false, nullptr},
        {R"({"requested_amps": "16"})", false, nullptr},
        {R"({"current_consumption_amps": true})", false, nullptr},
    });
    // An object in place of the allocations array reads as an empty list, but a null
    // total_available_amps fails the message: null counts as a wrong value, not as an absent key.
    expectParses<GroupPowerAllocationMessage>({
        {R"({"allocations": [{"station_id": "A", "allocated_amps": 6.5, "pause_charging": false},
                             {"station_id": "B", "allocated_amps": "x"}, 7,
                             {"station_id": "C", "pause_charging": true}],
             "allocation_sequence": 4, "total_available_amps": 20})",
         true,
         [](auto const& m) {
             // Four elements go in. B has a string for its amps and 7 is not an object, so A and C
             // remain, in input order: index 1 below is C, which reads although it has no
             // allocated_amps.
             ASSERT_EQ(m.allocations.size(), 2u) << "the bad entries are skipped";
             EXPECT_EQ(m.allocations[0].stationId, zyl::String("A"));
             EXPECT_FLOAT_EQ(m.allocations[0].allocatedAmps, 6.5f);
             EXPECT_TRUE(m.allocations[1].pauseCharging);
             EXPECT_EQ(m.allocationSequence, 4u);
         }},
        {R"({"allocations": {"station_id": "A"}})", true, [](auto const& m) { EXPECT_TRUE(m.allocations.empty()); }},
        {R"({"total_available_amps": null})", false, nullptr},
    });
    // The applied list: absent from an older peer; a value that does not read leaves it empty and
    // is marked, the rest of the report still reads.
    expectParses<GroupSlaveStatusMessage>({
        {R"({"requested_amps": 16})", true,
         [](auto const& m) {
             EXPECT_FALSE(m.appliedAllocationSequence.has_value());
             // The flag tells apart two ways of holding no sequence: here the key is absent and it
             // stays false; in the loop below the key is there but does not read, and it is true.
             EXPECT_FALSE(m.sequenceUnreadable);
         }},
        {R"({"applied_allocation_sequence": 18446744073709551615})", true,
         [](auto const& m) {
             EXPECT_EQ(m.appliedAllocationSequence, std::optional<uint64_t>(18446744073709551615ull));
         }},
    });
    // Each text is spliced in as raw JSON, so "7" keeps its quotes and arrives as a string. null
    // is marked as unreadable too, not taken for an absent key.
    for (char const* unreadable : {R"("7")", "-1", "1e30", "true", "null", "[7]"}) {
        GroupSlaveStatusMessage m;
        ASSERT_TRUE(m.deserialize(json::parse(std::string(R"({"requested_amps": 16, "applied_allocation_sequence": )") +
                                              unreadable + "}")))
            << unreadable;
        EXPECT_FLOAT_EQ(m.requestedAmps, 16.0f) << unreadable;
        EXPECT_FALSE(m.appliedAllocationSequence.has_value()) << unreadable;
        EXPECT_TRUE(m.sequenceUnreadable) << unreadable;
        // The two marks are independent: a bad sequence does not touch the one for the part table
        // keys.
        EXPECT_EQ(m.tableUnreadable, nullptr) << unreadable;
    }
    GroupSlaveStatusMessage status;
    expectRoundTrip(status, {"station_priority", "min_required_amps", "requested_amps", "current_consumption_amps",
                             "active_consumers", "is_charging"});
    EXPECT_FALSE(status.serialize().contains("applied_allocation_sequence")) << "none held, none written";
    status.appliedAllocationSequence = 12;
    // The document comparison is what proves that 12 came back: had it been lost, the second
    // document would lack the key.
    expectRoundTrip(status, {"applied_allocation_sequence"});
    GroupPowerAllocationMessage allocation;
    // Entry 0 stays at its defaults, so the round trip also covers an entry that was never filled
    // in; if reading dropped it, the documents would differ.
    allocation.allocations.resize(2);
    allocation.allocations[1].stationId = "B";
    expectRoundTrip(allocation, {"total_available_amps", "allocation_sequence", "allocations"});
    // Comparing the whole entry also shows what is not in it: with no priority held,
    // station_priority is not written.
    EXPECT_EQ(allocation.serialize()["allocations"][1],
              json::parse(R"({"station_id": "B", "allocated_amps": 0.0, "pause_charging": false})"));
    // A known priority goes along with its station's entry and is read back; absent it stays
    // unknown, and one that does not fit fails the list.
    allocation.allocations[1].priority = 4;
    EXPECT_EQ(allocation.serialize()["allocations"][1]["station_priority"], 4);
    GroupPowerAllocationMessage back;
    ASSERT_TRUE(back.deserialize(allocation.serialize()));
    ASSERT_EQ(back.allocations.size(), 2u);
    EXPECT_FALSE(back.allocations[0].priority.has_value());
    EXPECT_EQ(back.allocations[1].priority, std::optional<uint32_t>(4));
    GroupPowerAllocationMessage refused;
    // A bad priority weighs more than bad amps, which cost only their own entry above: a single -1
    // refuses the whole message, and refusedKey says which key was at fault.
    EXPECT_FALSE(refused.deserialize(
        json::parse(R"({"allocations": [{"station_id": "A", "allocated_amps": 6, "station_priority": -1}]})")));
    EXPECT_STREQ(refused.refusedKey, "station_priority");
}

// The part tables: written when held, read back the same; a table key or number that does not
// read leaves that field empty and names its key, the rest of the message still reads; absent,
// the fields stay empty.
TEST(GroupMessages, PartTables) {
    GroupPowerAllocationMessage list;
    list.allocations.resize(1);
    list.allocations[0].stationId = "A";
    EXPECT_FALSE(list.serialize().contains("part_table")) << "none held, none written";
    list.partTable = PartTable{3, {{"A", 10.0f}, {"B", 10.0f}}};
    list.proposedPartTable = PartTable{4, {{"A", 6.5f}, {"C", 6.5f}, {"B", 6.5f}}};
    expectRoundTrip(list, {"part_table", "proposed_part_table"});
    GroupPowerAllocationMessage back;
    ASSERT_TRUE(back.deserialize(list.serialize()));
    // Compares the tables in memory, where the round trip compared documents. Both optionals of
    // the list hold a value, so those read back must hold one too.
    EXPECT_EQ(back.partTable, list.partTable);
    EXPECT_EQ(back.proposedPartTable, list.proposedPartTable);
    EXPECT_EQ(back.tableUnreadable, nullptr);

    // Goes into every case, so that each also shows that a bad table leaves the allocation list
    // intact.
    const std::string allocations = R"("allocations": [{"station_id": "A", "allocated_amps": 6}])";
    struct TableCase {
        char const* tables;
        char const* unreadable;  // the key named, none when both read
    };
    // A table needs a number and a parts array, which may be empty. Each part needs a station_id
    // not used before in the table and a numeric part_amps that is not negative and fits a float;
    // 1e39 is beyond the largest float, about 3.4e38. One bad part costs the whole table, unlike a
    // bad entry in allocations.
    const std::vector<TableCase> cases = {
        {R"("part_table": {"number": 2, "parts": []})", nullptr},
        {R"("part_table": [1])", "part_table"},
        {R"("part_table": {"parts": []})", "part_table"},
        {R"("part_table": {"number": -2, "parts": []})", "part_table"},
        {R"("part_table": {"number": 2})", "part_table"},
        {R"("part_table": {"number": 2, "parts": [{"station_id": "A", "part_amps": -1}]})", "part_table"},
        {R"("part_table": {"number": 2, "parts": [{"station_id": "A", "part_amps": 1e39}]})", "part_table"},
        {R"("part_table": {"number": 2, "parts": [{"station_id": "A", "part_amps": "6"}]})", "part_table"},
        {R"("part_table": {"number": 2, "parts": [{"part_amps": 6}]})", "part_table"},
        {R"("part_table": {"number": 2, "parts": [{"station_id": "A", "part_amps": 6},
                                                  {"station_id": "A", "part_amps": 7}]})", "part_table"},
        {R"("part_table": {"number": 2, "parts": []}, "proposed_part_table": {"number": 1e30, "parts": []})",
         "proposed_part_table"},
        // The highest number one can follow reads; the one above it (no next) does not.
        {R"("part_table": {"number": 18446744073709551614, "parts": []})", nullptr},
        {R"("part_table": {"number": 18446744073709551615, "parts": []})", "part_table"},
        {R"("part_table": {"number": 2, "parts": []},
            "proposed_part_table": {"number": 18446744073709551615, "parts": []})", "proposed_part_table"},
    };
    for (TableCase const& c : cases) {
        GroupPowerAllocationMessage m;
        ASSERT_TRUE(m.deserialize(json::parse("{" + allocations + ", " + c.tables + "}"))) << c.tables;
        ASSERT_EQ(m.allocations.size(), 1u) << c.tables;
        if (c.unreadable == nullptr) {
            EXPECT_EQ(m.tableUnreadable, nullptr) << c.tables;
            EXPECT_TRUE(m.partTable.has_value()) << c.tables;
        } else {
            ASSERT_NE(m.tableUnreadable, nullptr) << c.tables;
            EXPECT_STREQ(m.tableUnreadable, c.unreadable) << c.tables;
            // A bad proposed table must not cost the good part_table beside it: with
            // "proposed_part_table" named, partTable is expected to hold a value, with
            // "part_table" named it is not. The std::string makes this compare text instead of
            // pointers.
            EXPECT_EQ(m.partTable.has_value(), std::string(c.unreadable) != "part_table") << c.tables;
            // Holds for both kinds of failure: the proposed table is either the bad one or not in
            // the input at all.
            EXPECT_FALSE(m.proposedPartTable.has_value()) << c.tables;
        }
    }
    std::string many = R"({"part_table": {"number": 1, "parts": [)";
    // The <= writes MAX_PARTS + 1 parts, one over the limit. The ids S0, S1 and so on differ, so
    // the rule against duplicates is not what refuses the table.
    for (size_t i = 0; i <= PartTable::MAX_PARTS; ++i) {
        many += (i ? "," : "") + std::string(R"({"station_id": "S)") + std::to_string(i) + R"(", "part_amps": 0})";
    }
    GroupPowerAllocationMessage tooMany;
    ASSERT_TRUE(tooMany.deserialize(json::parse(many + "]}}")));
    EXPECT_STREQ(tooMany.tableUnreadable, "part_table");

    expectParses<GroupSlaveStatusMessage>({
        {R"({"requested_amps": 16})", true,
         [](auto const& m) {
             EXPECT_FALSE(m.partTableInForce.has_value());
             EXPECT_FALSE(m.partTableHeard.has_value());
             EXPECT_EQ(m.tableUnreadable, nullptr);
         }},
        {R"({"part_table_number": 3, "part_table_heard": 4})", true,
         [](auto const& m) {
             EXPECT_EQ(m.partTableInForce, std::optional<uint64_t>(3));
             EXPECT_EQ(m.partTableHeard, std::optional<uint64_t>(4));
         }},
        {R"({"requested_amps": 16, "part_table_number": -1, "part_table_heard": "4"})", true,
         [](auto const& m) {
             EXPECT_FLOAT_EQ(m.requestedAmps, 16.0f);
             EXPECT_FALSE(m.partTableInForce.has_value());
             EXPECT_FALSE(m.partTableHeard.has_value());
             // Both numbers are bad, but the mark has room for one key, and part_table_number is
             // the one it names.
             EXPECT_STREQ(m.tableUnreadable, "part_table_number");
         }},
        {R"({"part_table_number": 18446744073709551614, "part_table_heard": 18446744073709551614})", true,
         [](auto const& m) {
             // MAX_NUMBER is 2^64 - 2, the same limit as for the number inside a table.
             EXPECT_EQ(m.partTableInForce, std::optional<uint64_t>(PartTable::MAX_NUMBER));
             EXPECT_EQ(m.partTableHeard, std::optional<uint64_t>(PartTable::MAX_NUMBER));
             EXPECT_EQ(m.tableUnreadable, nullptr);
         }},
        {R"({"requested_amps": 16, "part_table_number": 3, "part_table_heard": 18446744073709551615,
             "applied_allocation_sequence": 18446744073709551615})", true,
         [](auto const& m) {
             EXPECT_FLOAT_EQ(m.requestedAmps, 16.0f);
             EXPECT_EQ(m.partTableInForce, std::optional<uint64_t>(3));
             // Each number is judged by itself: the heard one is one too high and is dropped,
             // while the 3 beside it stays.
             EXPECT_FALSE(m.partTableHeard.has_value());
             EXPECT_STREQ(m.tableUnreadable, "part_table_heard");
             // The lower limit is for table numbers only; the sequence may go up to 2^64 - 1, here
             // in the same message.
             EXPECT_EQ(m.appliedAllocationSequence, std::optional<uint64_t>(UINT64_MAX));
         }},
    });
    GroupSlaveStatusMessage status;
    // Zero is a number that is held, not a sign for none: its key must be written, so serialize()
    // has to go by has_value() and not by the value.
    status.partTableInForce = 0;
    status.partTableHeard = 2;
    expectRoundTrip(status, {"part_table_number", "part_table_heard"});
}

TEST(GroupMessages, ConfigSyncAndConnectorReports) {
    const json fresh = GroupConfigSyncMessage().serialize();
    EXPECT_EQ(fresh["input_phase_count"], 3);
    EXPECT_EQ(fresh["energymeter_config"], json::parse(R"({"type": "", "address": "", "poll_interval_ms": 1000,
                                                           "enabled": true})"));
    // A partly filled energymeter_config changes only the keys it names: enabled is absent and
    // stays true. A wrong type inside it fails the whole message, as one at the top level does.
    expectParses<GroupConfigSyncMessage>({
        {R"({"energymeter_config": {"type": "sdm630", "poll_interval_ms": 500}, "main_cb_current_max": 32})", true,
         [](auto const& m) {
             EXPECT_EQ(m.energymeterConfig.type, zyl::String("sdm630"));
             EXPECT_EQ(m.energymeterConfig.pollIntervalMs, 500u);
             EXPECT_TRUE(m.energymeterConfig.enabled);
             EXPECT_FLOAT_EQ(m.mainCbCurrentMax, 32.0f);
         }},
        {R"({"energymeter_config": {"enabled": "yes"}})", false, nullptr},
        {R"({"charging_restoration": 0})", false, nullptr},
    });
    expectParses<CurrentStatusReportMessage>({
        {R"({"connectors": [{"connector_id": 1, "is_charging": true}, {"connector_id": "x"}]})", true,
         [](auto const& m) {
             // The connector with "x" for its id is dropped and the report still reads, in
             // contrast to the allocations below.
             ASSERT_EQ(m.connectors.size(), 1u);
             EXPECT_TRUE(m.connectors[0].isCharging);
         }},
    });
    // In a per-connector allocation every element counts: one of the wrong kind fails it all.
    expectParses<CurrentAllocationMessage>({
        {R"({"target_station_id": "B", "allocations": [{"connector_id": 2}, {}]})", true,
         [](auto const& m) {
             // The empty object counts as an element and reads with defaults: a missing key is no
             // error here, only a value of the wrong type is.
             ASSERT_EQ(m.allocations.size(), 2u);
             EXPECT_EQ(m.allocations[0].connectorId, 2u);
             EXPECT_FLOAT_EQ(m.allocations[1].allocatedCurrentAmps, 0.0f);
         }},
        {R"({"allocations": [{"connector_id": 2}, {"allocated_current_amps": "x"}]})", false, nullptr},
        {R"({"target_station_id": 3})", false, nullptr},
    });
    CurrentStatusReportMessage report;
    // With one default element the array is not empty, so the keys of a connector take part in the
    // comparison too.
    report.connectors.resize(1);
    expectRoundTrip(report, {"total_current_consumption_amps", "total_requested_current_amps", "connectors"});
    CurrentAllocationMessage perConnector;
    perConnector.allocations.resize(1);
    expectRoundTrip(perConnector, {"target_station_id", "group_max_current_amps", "allocations"});
    GroupConfigSyncMessage config;
    expectRoundTrip(config, {"charging_strategy", "charging_restoration", "main_cb_current_max", "input_phase_count",
                             "energymeter_config"});
}
