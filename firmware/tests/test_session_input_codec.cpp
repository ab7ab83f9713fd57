// A session input kept as a journal entry reads back as the same input, every kind of it; an
// entry with one member damaged reads as nothing (that member named) and leaves the input as
// it was.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "kesl/ocpp/session_input_codec.h"

namespace {

using namespace kesl::session;
using nlohmann::json;

// An input with every member away from its default.
SessionInput fullInput() {
    SessionInput in;
    in.kind = InputE::Recovered;
    in.connector = 3;
    // The meter is the largest 32-bit signed value, 2147483647; the damaged entries below use
    // 2147483648 to go one past it. The two fractions, 12.5 and 0.25, are exact in binary, so the
    // trip through text can be checked with plain equality.
    in.moment = Moment{1798761600123, 2147483647, 987654321, 12.5f, 0.25f};
    in.hasAuthorization = true;
    // The tag holds a quote, which JSON has to escape, and the two bytes of one UTF-8 character.
    // The pair must stay whole: dump() throws on invalid UTF-8.
    in.authorization = Authorization{"K\"1\xc3\xa9", AuthorizedByE::rfid, true, true, -5, "GROUP"};
    in.tag = "tag";
    // 2^32, the first value that needs more than 32 bits: cut to 32 it would come back as 0.
    in.reportRow = 4294967296UL;
    in.reason = StopReasonE::ev_disconnected;
    // The largest 64-bit unsigned value; passing through a signed integer or a double would change
    // it.
    in.serial = 18446744073709551615ULL;
    in.transactionId = -1;
    in.refusedId = 26;
    in.cardQueued = in.notSent = in.inoperative = in.pointDeauthorized = in.startRefused = true;
    in.soft = in.chargeEnded = in.restored = in.goesOn = in.vehicleGone = true;
    in.second = 1798761600;
    // The smallest 64-bit signed value. It is written as a subtraction because 9223372036854775808
    // does not fit a long long before the minus sign is applied.
    in.startKey = -9223372036854775807LL - 1;
    in.reservationId = 7;
    in.reservationParent = "P";
    in.taken.serial = 2;
    in.taken.id = 201;
    in.taken.idTag = "K9";
    in.taken.source = AuthorizedByE::remote;
    in.taken.meterKnown = true;
    in.taken.meterStart = 1500;
    in.taken.meterStartFraction = 0.5f;
    in.taken.openedAt = 1798761000000;
    in.taken.startSecond = 1798761000;
    in.taken.startKey = 11;
    in.taken.givenUpKey = 12;
    in.taken.reportRow = 13;
    in.taken.rowsBefore = 12;
    in.taken.idRecorded = true;
    in.taken.takeover = TakeoverE::Restored;
    in.taken.lastRecordKnown = true;
    in.taken.lastRecordMs = 1798761500000;
    in.taken.lastRecordMeter = 1600;
    in.command = 4;
    in.commandText = "RemoteStop 201";
    in.pointEvent = 2;
    in.pointStatus = 5;
    in.point = PointReport{true, true, true, true, true, true, "K9"};
    return in;
}

// Goes through text and back, so the decoder meets the number types the JSON parser yields, not
// those the encoder stored.
json written(const SessionInput& in) { return json::parse(encodeInput(in).dump()); }

TEST(SessionInputCodec, EveryKindReadsBackAsTheSameInput) {
    std::set<std::string> names;
    // Relies on the kinds being numbered from 0 without a gap and on AvailabilityRestored being
    // the last; a kind added after it is not covered until this bound moves.
    for (int k = 0; k <= static_cast<int>(InputE::AvailabilityRestored); ++k) {
        // Kind 0 carries a default input, so empty strings, zeros and false flags make the trip
        // too; the other kinds carry the full one.
        SessionInput in = k == 0 ? SessionInput{} : fullInput();
        in.kind = static_cast<InputE>(k);
        const json entry = written(in);
        SessionInput back;
        std::string why;
        ASSERT_TRUE(decodeInput(entry, back, why)) << inputKindName(in.kind) << ": " << why;
        EXPECT_TRUE(why.empty());
        EXPECT_EQ(back.kind, in.kind);
        // Every member: what it reads back as is written the same again
        EXPECT_EQ(encodeInput(back), entry) << inputKindName(in.kind);
        // insert() reports false for a name already seen: two kinds sharing one name could not be
        // told apart when read back.
        EXPECT_TRUE(names.insert(inputKindName(in.kind)).second) << inputKindName(in.kind);
    }
    // Comparing two encodings cannot show a member that encodeInput leaves out, as it would be
    // absent from both. These checks compare chosen members with the input itself.
    const SessionInput in = fullInput();
    SessionInput back;
    std::string why;
    ASSERT_TRUE(decodeInput(written(in), back, why)) << why;
    EXPECT_EQ(back.moment.utcMs, in.moment.utcMs);
    EXPECT_EQ(back.moment.registerFraction, in.moment.registerFraction);
    EXPECT_EQ(back.authorization.idTag, in.authorization.idTag);
    EXPECT_EQ(back.reportRow, in.reportRow);
    EXPECT_EQ(back.serial, in.serial);
    EXPECT_EQ(back.startKey, in.startKey);
    EXPECT_EQ(back.taken.takeover, TakeoverE::Restored);
    EXPECT_EQ(back.point.heldTag, "K9");
}

// One change made to an otherwise valid entry, and the text the decoder's reason has to contain.
struct Damage {
    // Also becomes the test's name suffix, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    json::json_pointer member;
    json value;  // null with `remove`: the member is taken away
    bool remove;
    const char* named;  // what the reason names
};

// GoogleTest finds this by argument-dependent lookup, so it stays in the namespace of Damage;
// failures then show the case's name.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class SessionInputCodecDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(SessionInputCodecDamage, ReadsAsNothingAndNamesTheMember) {
    const Damage& d = GetParam();
    json entry = written(fullInput());
    if (d.remove) {
        // A key is erased from the object that holds it: for "/point/heldTag" that is "/point",
        // for "/moment" the entry itself.
        entry.at(d.member.parent_pointer()).erase(d.member.back());
    } else {
        // Indexing by pointer creates a key that is not there, so the pointer must spell the
        // member just as the encoder writes it.
        entry[d.member] = d.value;
    }
    SessionInput out;
    // Neither value is in the entry, which holds 3 and "tag": a decoder that filled the output
    // before finding the damage would overwrite them.
    out.connector = 77;
    out.tag = "as it was";
    std::string why;
    EXPECT_FALSE(decodeInput(entry, out, why));
    EXPECT_NE(why.find(d.named), std::string::npos) << why;
    EXPECT_EQ(out.connector, 77u);
    EXPECT_EQ(out.tag, "as it was");
}

// Numbers sit just outside what is accepted: 4294967296 is one past 32 unsigned bits, and 1.0 is
// the excluded end of [0, 1). Where only the quoted member is given, the rest of the reason is
// left free.
INSTANTIATE_TEST_SUITE_P(
    Members, SessionInputCodecDamage,
    ::testing::Values(
        Damage{"UnknownKind", json::json_pointer("/kind"), "Teleported", false, "\"kind\" names no known value"},
        Damage{"KindAsNumber", json::json_pointer("/kind"), 3, false, "\"kind\" is no string"},
        Damage{"NegativeConnector", json::json_pointer("/connector"), -1, false, "\"connector\""},
        Damage{"ConnectorPastItsRange", json::json_pointer("/connector"), 4294967296LL, false, "\"connector\""},
        Damage{"ConnectorWithAFraction", json::json_pointer("/connector"), 1.5, false, "\"connector\""},
        Damage{"ConnectorAsText", json::json_pointer("/connector"), "1", false, "\"connector\""},
        Damage{"MeterPastItsRange", json::json_pointer("/moment/meter"), 2147483648LL, false, "\"moment.meter\""},
        Damage{"WholeRegisterFraction", json::json_pointer("/moment/registerFraction"), 1.0, false,
               "\"moment.registerFraction\" is not in [0, 1)"},
        Damage{"MomentNoObject", json::json_pointer("/moment"), json::array(), false, "\"moment\" is no object"},
        Damage{"MomentMissing", json::json_pointer("/moment"), nullptr, true, "\"moment\" is missing"},
        Damage{"UnknownSource", json::json_pointer("/authorization/source"), "card", false,
               "\"authorization.source\" names no known value"},
        Damage{"UnknownReason", json::json_pointer("/reason"), "Teleported", false, "\"reason\""},
        Damage{"FlagAsNumber", json::json_pointer("/soft"), 1, false, "\"soft\" is no boolean"},
        Damage{"NegativeReportRow", json::json_pointer("/reportRow"), -1, false, "\"reportRow\""},
        Damage{"TakenOverHowUnknown", json::json_pointer("/taken/takeover"), "Maybe", false, "\"taken.takeover\""},
        Damage{"TransactionIdPastItsRange", json::json_pointer("/taken/id"), 2147483648LL, false, "\"taken.id\""},
        Damage{"HeldTagMissing", json::json_pointer("/point/heldTag"), nullptr, true, "\"point.heldTag\" is missing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionInputCodec, AnEntryThatIsNoObjectReadsAsNothing) {
    for (const json& entry : {json(), json::array({1}), json("Authorized"), json(3)}) {
        SessionInput out;
        std::string why;
        EXPECT_FALSE(decodeInput(entry, out, why)) << entry.dump();
        // No member can be named here, so the whole reason is compared.
        EXPECT_EQ(why, "the entry is no object");
    }
}

}  // namespace
