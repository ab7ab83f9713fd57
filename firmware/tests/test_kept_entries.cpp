// The readers of the files the OCPP services keep in ocpp/ (kept_entries.h) and the checked reader
// of a number kept as text (config_safe_load.h): each damaged entry is left out alone, the good
// ones beside it are taken with their exact values, and no number is taken wrapped or cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kesl/config_safe_load.h"
#include "kesl/ocpp/kept_entries.h"

using nlohmann::json;
using namespace kesl::kept_entries;
using kesl::cp::common::StopReasonE;

namespace kesl::kept_entries {

// For the comparisons and the failure messages below.
auto fields(const Ocpp16UntakenCharge& e) {
    // A tuple of references into e, so it must be used up while e exists. Comparison and printing
    // both go through these overloads: a member not listed here is neither compared nor shown.
    return std::tie(e.row, e.connector, e.idTag, e.source, e.opened, e.meter, e.fraction);
}
auto fields(const Ocpp201UntakenCharge& e) {
    return std::tie(e.row, e.evseId, e.idTag, e.source, e.opened, e.meter, e.fraction);
}
auto fields(const Ocpp201UntakenEnd& e) { return std::tie(e.evseId, e.reason, e.at, e.meter, e.fraction); }
auto fields(const Ocpp16ReportStop& e) { return std::tie(e.row, e.reason); }
auto fields(const Ocpp16RefusedReport& e) {
    return std::tie(e.id, e.idTag, e.source, e.opened, e.second, e.meter);
}

// Takes part only for types that have a fields() overload, because the return type names that
// call. It lives in the namespace of the entries, so that std::vector's comparison and GoogleTest
// find it by argument type. Numbers are compared exactly, fractions included.
template <typename T>
auto operator==(const T& a, const T& b) -> decltype(fields(a) == fields(b)) {
    return fields(a) == fields(b);
}

// Quoted, so that an empty text or one with blanks can be seen in a failure message.
void printField(std::ostream& out, const std::string& text) { out << '"' << text << '"'; }
void printField(std::ostream& out, StopReasonE reason) {
    out << kesl::cp::common::stopReasonToString(reason).c_str();
}
template <typename T>
void printField(std::ostream& out, const T& number) {
    // The plus turns a small integer type such as uint8_t into int, which prints as a number and
    // not as a character.
    out << +number;
}

// Limited to types with fields(), like the comparison above. The fold runs from left to right and
// sets the separator after each field, so the first one has none in front, as in {5, 1, "CARD1",
// "rfid", ...}.
template <typename T>
auto operator<<(std::ostream& out, const T& e) -> decltype(fields(e), out) {
    out << "{";
    const char* separator = "";
    std::apply(
        [&](const auto&... field) { ((out << separator, printField(out, field), separator = ", "), ...); },
        fields(e));
    return out << "}";
}

}  // namespace kesl::kept_entries

namespace {

// ---- readNumberText --------------------------------------------------------------------------

// Each row: a key and what readNumberText<T> makes of it (nullopt: refused, the target untouched).
template <typename T>
void expectTextReads(std::initializer_list<std::pair<const char*, std::optional<T>>> rows) {
    // Never a number of any type
    const char* const refused[] = {"",    "-",   " 7", "7 ",   "+7",  "007", "00",  "-0",  "-07", "1e3",
                                   "1.0", "12x", "x",  "0x10", "7\n", "\t7", "1,0", "--1", "٣"};
    // Only the one plain spelling of a number passes: no sign but a minus, no leading zero, no
    // blanks, no fraction or exponent, and no digits outside ASCII.
    for (const char* text : refused) {
        // Starts from 42, which is none of the expected values, so a refused text that still
        // writes to the target is noticed.
        T out = T(42);
        EXPECT_FALSE(kesl::config::readNumberText(text, out)) << '"' << text << '"';
        EXPECT_EQ(out, T(42)) << '"' << text << '"';
    }
    for (const auto& [text, expected] : rows) {
        T out = T(42);
        EXPECT_EQ(kesl::config::readNumberText(text, out), expected.has_value()) << '"' << text << '"';
        // For a refused text the target has to hold its old 42.
        EXPECT_EQ(out, expected.value_or(T(42))) << '"' << text << '"';
    }
    // A NUL within the text ends nothing: "7\0" is no key of 7
    T out = T(42);
    // The length is given, since a std::string made from the literal alone would stop at the NUL
    // and be "7".
    EXPECT_FALSE(kesl::config::readNumberText(std::string("7\0", 2), out));
    EXPECT_EQ(out, T(42));
}

// The rows sit on both sides of each type's limits, with values that would look plausible if
// wrapped: 256 would be 0 in eight bits, 4294967297 would be 1 in 32 bits, and
// "-18446744073709551615" would be 1 if negated as an unsigned 64-bit number.
TEST(KeptNumberText, TakesOnlyPlainDecimalsTheTargetHolds) {
    expectTextReads<uint8_t>({{"0", 0}, {"255", 255}, {"256", {}}, {"-1", {}}});
    expectTextReads<uint16_t>({{"65535", 65535}, {"65536", {}}});
    expectTextReads<uint32_t>({{"0", 0},
                               {"7", 7},
                               {"4294967295", 4294967295u},
                               {"4294967296", {}},
                               {"4294967297", {}},
                               {"-1", {}},
                               {"18446744073709551615", {}}});
    expectTextReads<uint64_t>({{"0", 0},
                               {"12", 12},
                               {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
                               {"18446744073709551616", {}},
                               {"99999999999999999999999", {}},
                               {"-1", {}},
                               {"-18446744073709551615", {}}});
    expectTextReads<int32_t>({{"0", 0},
                              {"-1", -1},
                              {"2147483647", 2147483647},
                              {"2147483648", {}},
                              {"-2147483648", std::numeric_limits<int32_t>::min()},
                              {"-2147483649", {}},
                              {"4294967297", {}}});
    expectTextReads<int64_t>({{"9223372036854775807", std::numeric_limits<int64_t>::max()},
                              {"9223372036854775808", {}},
                              {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                              {"-9223372036854775809", {}},
                              {"18446744073709551615", {}}});
}

// ---- the files kept by key -------------------------------------------------------------------

// One entry of a document: its key, its value, and what the reader makes of it (nullopt: left out).
template <typename Entry>
struct Row {
    std::string key;
    json value;
    std::optional<Entry> expected;
};

// The base entry's value with one member replaced (or, with a null `text`, taken away).
json with(const json& base, const char* member, const char* text) {
    // Works on a copy, so the base serves many rows.
    json value = base;
    if (text == nullptr) {
        value.erase(member);
    } else {
        // Parsed from JSON text so that the value has the type it would have in a file: "1" is an
        // integer, "1.0" a floating-point number and "\"1\"" a string. The text "null" stores a
        // JSON null, which is different from the missing member a null pointer gives.
        value[member] = json::parse(text);
    }
    return value;
}

// Runs a reader over all rows in one document, then over each row beside the first, and last over
// values that are no object. The first row must be a good one and the keys must differ. The single
// runs show which row is at fault and that no entry depends on its neighbours.
template <typename Entry>
void expectReads(const std::function<Entries<Entry>(const json&)>& read,
                 const std::vector<Row<Entry>>& rows) {
    // All in one document: exactly the good ones are taken, in the document's (key) order, and
    // exactly the bad ones are left out
    json document = json::object();
    std::vector<Entry> taken;
    std::set<std::string> dropped;
    for (const Row<Entry>& row : rows) {
        // A repeated key would silently replace the earlier row and leave it untested.
        ASSERT_FALSE(document.contains(row.key)) << "two rows of key \"" << row.key << "\"";
        document[row.key] = row.value;
    }
    // Walks the document and not the rows, because a JSON object is sorted by key as text: "101"
    // comes before "5". The search always finds a row, as the document was filled from them.
    for (const auto& item : document.items()) {
        const auto row =
            std::find_if(rows.begin(), rows.end(), [&](const Row<Entry>& r) { return r.key == item.key(); });
        if (row->expected) {
            taken.push_back(*row->expected);
        } else {
            dropped.insert(row->key);
        }
    }
    const Entries<Entry> all = read(document);
    EXPECT_EQ(all.taken, taken);
    // The set ignores the order of the dropped keys; the size check after it catches a key that
    // was reported twice.
    EXPECT_EQ(std::set<std::string>(all.dropped.begin(), all.dropped.end()), dropped);
    EXPECT_EQ(all.dropped.size(), dropped.size());
    // Each alone, beside the first row (a good one): it is taken or left out by itself
    const Row<Entry>& good = rows.front();
    // Needed before the loop, which takes the value of the first row as given.
    ASSERT_TRUE(good.expected.has_value());
    for (const Row<Entry>& row : rows) {
        if (row.key == good.key) continue;
        SCOPED_TRACE("the entry \"" + row.key + "\": " + row.value.dump());
        const Entries<Entry> two = read(json{{good.key, good.value}, {row.key, row.value}});
        std::vector<Entry> expected;
        // The same text order decides on which side of the good entry this one is expected.
        if (row.expected && row.key < good.key) expected.push_back(*row.expected);
        expected.push_back(*good.expected);
        if (row.expected && row.key > good.key) expected.push_back(*row.expected);
        EXPECT_EQ(two.taken, expected);
        EXPECT_EQ(two.dropped, row.expected ? std::vector<std::string>{} : std::vector<std::string>{row.key});
    }
    // A document that is no object has no entries
    for (const json& notObject : {json::array(), json(5), json("{}"), json(nullptr)}) {
        const Entries<Entry> none = read(notObject);
        EXPECT_TRUE(none.taken.empty() && none.dropped.empty()) << notObject.dump();
    }
}

// The keys that name no report row (or no EVSE): each with a good value.
const char* const kBadKeys[] = {
    "-1", "12x", "", "1e3", " 7", "7 ", "+7", "007", "0x10", "1.0", "18446744073709551616", "0"};

TEST(KeptEntries, Ocpp16UntakenChargesLeaveOutEachDamagedEntryAlone) {
    const json base = json::parse(
        R"({"connector": 1, "idTag": "CARD1", "source": "rfid", "opened": 1700000000000, "meter": 1234,
            "fraction": 0.25})");
    // Builds the expected entry from the values of base, with an optional change for rows where a
    // changed member is still valid.
    const auto entry = [](unsigned long row, const std::function<void(Ocpp16UntakenCharge&)>& change = {}) {
        Ocpp16UntakenCharge e{row, 1, "CARD1", "rfid", 1700000000000, 1234, 0.25f};
        if (change) change(e);
        return std::optional<Ocpp16UntakenCharge>(e);
    };
    // An empty optional marks a row that has to be left out.
    const std::optional<Ocpp16UntakenCharge> out;
    // The connector goes up to 4294967295, while the meter is signed and ends at 2147483647. Whole
    // numbers must be written as integers, so 1234.0 is refused. The fraction is at least 0 and
    // below 1 as a float: 0.99999999 rounds to 1 and is refused, 0.99999994 stays below and is
    // taken. An integer 0 and -0.0 both pass as 0. An empty idTag is valid, a missing source is
    // not.
    std::vector<Row<Ocpp16UntakenCharge>> rows = {
        {"5", base, entry(5)},
        {"18446744073709551615", base, entry(18446744073709551615ul)},
        {"4294967297", base, entry(4294967297ul)},
        {"101", with(base, "connector", "4294967297"), out},
        {"102", with(base, "connector", "4294967295"),
         entry(102, [](auto& e) { e.connector = 4294967295u; })},
        {"103", with(base, "connector", "-1"), out},
        {"104", with(base, "connector", R"("1")"), out},
        {"105", with(base, "connector", "1.0"), out},
        {"106", with(base, "connector", nullptr), out},
        {"111", with(base, "meter", "4294967296"), out},
        {"112", with(base, "meter", "2147483648"), out},
        {"113", with(base, "meter", "2147483647"), entry(113, [](auto& e) { e.meter = 2147483647; })},
        {"114", with(base, "meter", "-2147483648"), entry(114, [](auto& e) { e.meter = -2147483647 - 1; })},
        {"115", with(base, "meter", "1234.0"), out},
        {"116", with(base, "meter", "1234.5"), out},
        {"117", with(base, "meter", R"("1234")"), out},
        {"118", with(base, "meter", "true"), out},
        {"121", with(base, "opened", "9223372036854775808"), out},
        {"122", with(base, "opened", "18446744073709551615"), out},
        {"123", with(base, "opened", "1.7e12"), out},
        {"124", with(base, "opened", "-9223372036854775808"),
         entry(124, [](auto& e) { e.opened = std::numeric_limits<int64_t>::min(); })},
        {"131", with(base, "fraction", "5"), out},
        {"132", with(base, "fraction", "-0.1"), out},
        {"133", with(base, "fraction", "1.0"), out},
        {"134", with(base, "fraction", "0.99999999"), out},  // 1 as a float
        {"135", with(base, "fraction", "1e39"), out},
        {"136", with(base, "fraction", R"("0.5")"), out},
        {"137", with(base, "fraction", "null"), out},
        {"138", with(base, "fraction", "0"), entry(138, [](auto& e) { e.fraction = 0.0f; })},
        {"139", with(base, "fraction", "0.99999994"), entry(139, [](auto& e) { e.fraction = 0.99999994f; })},
        {"140", with(base, "fraction", "-0.0"), entry(140, [](auto& e) { e.fraction = 0.0f; })},
        {"141", with(base, "idTag", "5"), out},
        {"142", with(base, "source", nullptr), out},
        {"143", with(base, "idTag", R"("")"), entry(143, [](auto& e) { e.idTag.clear(); })},
        {"151", json::array(), out},
        {"152", json(5), out},
        {"153", json(nullptr), out},
        {"154", json::object(), out},
    };
    // The values are good, so the key alone is why these are left out.
    for (const char* key : kBadKeys) rows.push_back({key, base, out});
    expectReads<Ocpp16UntakenCharge>(readOcpp16UntakenCharges, rows);
}

TEST(KeptEntries, Ocpp201UntakenChargesLeaveOutEachDamagedEntryAlone) {
    const json base = json::parse(
        R"({"evse": 1, "idTag": "CARD1", "source": "ocpp", "opened": 1700000000000, "meter": 1234,
            "fraction": 0.5})");
    // As in the test before, with the EVSE in place of the connector.
    const auto entry = [](unsigned long row, const std::function<void(Ocpp201UntakenCharge&)>& change = {}) {
        Ocpp201UntakenCharge e{row, 1, "CARD1", "ocpp", 1700000000000, 1234, 0.5f};
        if (change) change(e);
        return std::optional<Ocpp201UntakenCharge>(e);
    };
    const std::optional<Ocpp201UntakenCharge> out;
    // The EVSE is signed here, so 2147483648 is already too large, unlike the connector above.
    // Meter 0 is a valid reading and must be told from 4294967296, which would become 0 when cut
    // to 32 bits. A fraction of 1 is refused as an integer just as it is as 1.0.
    std::vector<Row<Ocpp201UntakenCharge>> rows = {
        {"5", base, entry(5)},
        {"18446744073709551615", base, entry(18446744073709551615ul)},
        {"101", with(base, "evse", "4294967297"), out},  // was EVSE 1
        {"102", with(base, "evse", "2147483648"), out},
        {"103", with(base, "evse", "2147483647"), entry(103, [](auto& e) { e.evseId = 2147483647; })},
        {"104", with(base, "evse", "2.0"), out},
        {"105", with(base, "evse", R"("1")"), out},
        {"106", with(base, "evse", nullptr), out},
        {"111", with(base, "meter", "4294967296"), out},  // was 0
        {"112", with(base, "meter", "-2147483649"), out},
        {"113", with(base, "meter", "1234.0"), out},
        {"114", with(base, "meter", "0"), entry(114, [](auto& e) { e.meter = 0; })},
        {"121", with(base, "opened", "9223372036854775808"), out},
        {"122", with(base, "opened", "1e3"), out},
        {"131", with(base, "fraction", "5"), out},  // was kept
        {"132", with(base, "fraction", "-0.1"), out},
        {"133", with(base, "fraction", "1.0"), out},
        {"134", with(base, "fraction", "1"), out},
        {"135", with(base, "fraction", R"("0.5")"), out},
        {"136", with(base, "fraction", "0"), entry(136, [](auto& e) { e.fraction = 0.0f; })},
        {"141", with(base, "source", "7"), out},
        {"142", with(base, "idTag", nullptr), out},
        {"151", json::array({1}), out},
        {"152", json("x"), out},
    };
    for (const char* key : kBadKeys) rows.push_back({key, base, out});
    expectReads<Ocpp201UntakenCharge>(readOcpp201UntakenCharges, rows);
}

TEST(KeptEntries, Ocpp201UntakenEndsLeaveOutEachDamagedEntryAlone) {
    const json base =
        json::parse(R"({"reason": "local", "at": 1700000000000, "meter": 1234, "fraction": 0.75})");
    // In this file the key is the EVSE itself, a signed 32-bit number, and not a report row.
    const auto entry = [](int32_t evse, const std::function<void(Ocpp201UntakenEnd&)>& change = {}) {
        Ocpp201UntakenEnd e{evse, StopReasonE::local, 1700000000000, 1234, 0.75f};
        if (change) change(e);
        return std::optional<Ocpp201UntakenEnd>(e);
    };
    const std::optional<Ocpp201UntakenEnd> out;
    // Keys must lie between 1 and 2147483647, so the 4294967297 that was a good row number above
    // is refused here. The reason has to be a known name: "unknown" is turned down like any
    // made-up text, and so is a number. A time of -1 is taken, as only its type limits it.
    std::vector<Row<Ocpp201UntakenEnd>> rows = {
        {"1", base, entry(1)},
        {"2147483647", base, entry(2147483647)},
        {"2147483648", base, out},
        {"4294967297", base, out},
        {"-2", base, out},
        {"1x", base, out},  // was EVSE 1
        {"11", with(base, "reason", R"("ev_disconnected")"),
         entry(11, [](auto& e) { e.reason = StopReasonE::ev_disconnected; })},
        {"12", with(base, "reason", R"("NoSuchReason")"), out},
        {"13", with(base, "reason", R"("unknown")"), out},
        {"14", with(base, "reason", "3"), out},
        {"15", with(base, "reason", nullptr), out},
        {"21", with(base, "meter", "4294967296"), out},
        {"22", with(base, "meter", "12.0"), out},
        {"23", with(base, "meter", R"("12")"), out},
        {"31", with(base, "at", "9223372036854775808"), out},
        {"32", with(base, "at", "1700000000000.0"), out},
        {"33", with(base, "at", "-1"), entry(33, [](auto& e) { e.at = -1; })},
        {"41", with(base, "fraction", "5"), out},
        {"42", with(base, "fraction", "-0.1"), out},
        {"43", with(base, "fraction", "1.0"), out},
        {"44", with(base, "fraction", nullptr), out},
        {"45", with(base, "fraction", "0.125"), entry(45, [](auto& e) { e.fraction = 0.125f; })},
        {"51", json::array(), out},
        {"52", json(1), out},
    };
    // Adds the keys "0" and "-1" among others. None of them may already stand in the rows, or
    // expectReads() stops at the repeated key.
    for (const char* key : kBadKeys) rows.push_back({key, base, out});
    expectReads<Ocpp201UntakenEnd>(readOcpp201UntakenEnds, rows);
}

// ---- the files kept by connector -------------------------------------------------------------

template <typename Entry>
void expectEntryReads(bool (*read)(const json&, Entry&), const Entry& untouched,
                      const std::vector<std::pair<json, std::optional<Entry>>>& rows) {
    for (const auto& [value, expected] : rows) {
        // Each row starts from the same entry. A refused value has to leave all of it as it was,
        // including members that were read well before the bad one: with row 17 and a bad reason,
        // the row must still be the old one.
        Entry out = untouched;
        EXPECT_EQ(read(value, out), expected.has_value()) << value.dump();
        EXPECT_EQ(out, expected.value_or(untouched)) << value.dump();
    }
}

TEST(KeptEntries, Ocpp16ReportStopsTakeOnlyAWholeRowAndAKnownReason) {
    const json base = json::parse(R"({"row": 17, "reason": "remote"})");
    // Differs from base in both members, so a partly written result shows.
    const Ocpp16ReportStop untouched{99, StopReasonE::other};
    const std::optional<Ocpp16ReportStop> out;
    // The row may use all 64 bits, but 0 names no report. The members are found by name, so an
    // array with the values in the right order is refused too.
    expectEntryReads<Ocpp16ReportStop>(readOcpp16ReportStop, untouched,
                                       {{base, Ocpp16ReportStop{17, StopReasonE::remote}},
                                        {with(base, "row", "18446744073709551615"),
                                         Ocpp16ReportStop{18446744073709551615ul, StopReasonE::remote}},
                                        {with(base, "row", "0"), out},
                                        {with(base, "row", "-1"), out},
                                        {with(base, "row", "17.0"), out},
                                        {with(base, "row", "1e30"), out},
                                        {with(base, "row", R"("17")"), out},
                                        {with(base, "row", nullptr), out},
                                        {with(base, "reason", R"("Bogus")"), out},
                                        {with(base, "reason", "9"), out},
                                        {with(base, "reason", nullptr), out},
                                        {json::array({17, "Remote"}), out},
                                        {json(17), out}});
}

TEST(KeptEntries, Ocpp16RefusedReportsTakeOnlyNumbersInTheirRange) {
    const json base = json::parse(
        R"({"id": 42, "idTag": "CARD1", "source": "rfid", "opened": 1700000000000, "second": 1700000000,
            "meter": 1234})");
    const Ocpp16RefusedReport good{42, "CARD1", "rfid", 1700000000000, 1700000000, 1234};
    // No member equals that of the good entry, so any single one written by a refused read is
    // noticed.
    const Ocpp16RefusedReport untouched{7, "X", "Y", 1, 2, 3};
    // The good entry with one change, for values at the edge of their range that are still taken.
    const auto changed = [&](const std::function<void(Ocpp16RefusedReport&)>& change) {
        Ocpp16RefusedReport e = good;
        change(e);
        return std::optional<Ocpp16RefusedReport>(e);
    };
    const std::optional<Ocpp16RefusedReport> out;
    // The id runs from 1 to 2147483647, whereas the meter may be negative. 4294968530 is
    // 4294967296 + 1234, so cutting it to 32 bits would give exactly the good reading and hide the
    // damage. Both times must be integers that fit a signed 64-bit number; one given as text or
    // with a fraction is refused.
    expectEntryReads<Ocpp16RefusedReport>(
        readOcpp16RefusedReport, untouched,
        {{base, good},
         {with(base, "id", "2147483647"), changed([](auto& e) { e.id = 2147483647; })},
         {with(base, "id", "2147483648"), out},
         {with(base, "id", "0"), out},
         {with(base, "id", "-5"), out},
         {with(base, "id", "18446744073709551615"), out},
         {with(base, "id", "42.0"), out},
         {with(base, "meter", "4294967296"), out},  // was 0
         {with(base, "meter", "4294968530"), out},  // was 1234
         {with(base, "meter", "-1"), changed([](auto& e) { e.meter = -1; })},
         {with(base, "meter", "1234.0"), out},
         {with(base, "opened", "9223372036854775808"), out},  // was negative
         {with(base, "opened", R"("1700000000000")"), out},
         {with(base, "second", "18446744073709551615"), out},
         {with(base, "second", "1.5"), out},
         {with(base, "second", nullptr), out},
         {with(base, "idTag", "1"), out},
         {with(base, "source", nullptr), out},
         {json::array(), out},
         {json("x"), out}});
}

}  // namespace
