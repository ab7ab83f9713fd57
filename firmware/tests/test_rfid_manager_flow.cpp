// The card flow end to end on the virtual reader, with no OCPP service registered.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rfid_manager_support.h"
#include "support/log_lines.h"

using namespace rfidtest;
using cptest::AuthorizedByE;
using Lines = std::vector<std::string>;

namespace {

struct DecisionCase {
    const char* name;
    const char* scanned;
    Lines websocket;
    Lines vendorCalls;
};

class CardDecision : public RFIDManagerTest, public ::testing::WithParamInterface<DecisionCase> {};

const DecisionCase kDecisions[] = {
    {"KnownCard", "04A1B2C3", {"pending 04A1B2C3", "accepted 04A1B2C3 [11] authorized"}, {"authorize 11 04A1B2C3 rfid"}},
    {"Iso15693Prefix", "V:04A1B2C3", {"pending 04A1B2C3", "accepted 04A1B2C3 [11] authorized"}, {"authorize 11 04A1B2C3 rfid"}},
    {"DesfireDisabled", "DF:04A1B2C3", {"pending 04A1B2C3", "accepted 04A1B2C3 [11] authorized"}, {"authorize 11 04A1B2C3 rfid"}},
    {"UnknownCardNoOcpp", "0499AA55", {"pending 0499AA55", "rejected 0499AA55 not_found"}, {}},
    {"ExpiredCard", "04EEEEEE", {"rejected 04EEEEEE expired"}, {}},
    {"DeactivatedCard", "04DDDDDD", {"rejected 04DDDDDD deactivated"}, {}},
};

}  // namespace

TEST_P(CardDecision, PublishesItsOutcome) {
    store({"04A1B2C3"});
    store({"04EEEEEE", true, true});
    store({"04DDDDDD", false});

    ASSERT_EQ(scan(READER_A, GetParam().scanned), zyl::ErrorE::Ok);

    EXPECT_EQ(websocket.take(), GetParam().websocket);
    EXPECT_EQ(vendor().takeCalls(), GetParam().vendorCalls);
}

INSTANTIATE_TEST_SUITE_P(Cards, CardDecision, ::testing::ValuesIn(kDecisions),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader reports a card left on it on every poll: one session, not a start and a stop.
TEST_F(RFIDManagerTest, CardHeldOnReaderStartsOneSession) {
    store({"04A1B2C3"});
    for (int poll = 0; poll < 5; ++poll) {
        ASSERT_EQ(scan(READER_A, "04A1B2C3"), zyl::ErrorE::Ok);
    }
    EXPECT_EQ(websocket.take(), (Lines{"pending 04A1B2C3", "accepted 04A1B2C3 [11] authorized"}));
    EXPECT_EQ(vendor().takeCalls(), (Lines{"authorize 11 04A1B2C3 rfid"}));
    EXPECT_EQ(sessionsOf("04A1B2C3", AuthorizedByE::rfid), (std::vector<uint32_t>{CP_WITH_VEHICLE}));

    // A tap on another reader is a new tap: it stops the session the store granted.
    ASSERT_EQ(scan(READER_B, "04A1B2C3"), zyl::ErrorE::Ok);
    EXPECT_EQ(websocket.take(), (Lines{"accepted 04A1B2C3 [11] withdrawn"}));
    EXPECT_EQ(vendor().takeCalls(), (Lines{"deauthorize 11"}));
    EXPECT_TRUE(sessionsOf("04A1B2C3", AuthorizedByE::rfid).empty());
}

TEST_F(RFIDManagerTest, TwoCardsInQuickSuccessionAreBothDecided) {
    store({"04A1B2C3"});
    store({"04B2C3D4"});
    ASSERT_EQ(scan(READER_A, "04A1B2C3"), zyl::ErrorE::Ok);
    ASSERT_EQ(scan(READER_A, "04B2C3D4"), zyl::ErrorE::Ok);

    // The second card waits for a vehicle at the free charge point.
    EXPECT_EQ(websocket.take(), (Lines{"pending 04A1B2C3", "accepted 04A1B2C3 [11] authorized",
                                       "pending 04B2C3D4", "accepted 04B2C3D4 [12] pending"}));
    EXPECT_EQ(sessionsOf("04A1B2C3", AuthorizedByE::rfid), (std::vector<uint32_t>{CP_WITH_VEHICLE}));
    EXPECT_EQ(sessionsOf("04B2C3D4", AuthorizedByE::rfid), (std::vector<uint32_t>{CP_WITHOUT_VEHICLE}));
}

TEST_F(RFIDManagerTest, CardAddWindowCapturesTheTapOnly) {
    store({"04A1B2C3"});
    manager().cardLoadStart();
    ASSERT_EQ(scan(READER_A, "04A1B2C3"), zyl::ErrorE::Ok);

    EXPECT_EQ(manager().cardLoadStatus().serialize(),
              nlohmann::json({{"status", "successful"}, {"uid", "04A1B2C3"}, {"remaining_time_sec", 0}}));
    EXPECT_TRUE(websocket.take().empty());
    EXPECT_TRUE(vendor().takeCalls().empty());
}

// A stored card's expiry survives the store: written, read back, and enforced.
TEST_F(RFIDManagerTest, CardExpirySurvivesSaveAndReload) {
    kesl::rfid::RFIDCardData card;
    card.uid.set(zyl::String("04EEEEEE"));
    card.expires.set(true);
    card.expire_at.set(1000);
    kesl::rfid::RFIDCardData reread;
    ASSERT_EQ(reread.deserialize(card.serialize()), zyl::ErrorE::Ok);
    EXPECT_TRUE(reread.expires.value());

    store({"04EEEEEE", true, true});
    kesl::rfid::RFIDCardData stored;
    ASSERT_EQ(manager().cardGetByUID(zyl::String("04EEEEEE"), stored), zyl::ErrorE::Ok);
    EXPECT_TRUE(stored.expires.value());
}

TEST_F(RFIDManagerTest, ConfigureAssignsIdsKeepsUnchangedEntriesAndRecordsRemovals) {
    kesl::rfid::RFIDManagerConfig config = manager().config();
    const uint64_t keptVersion = config.readers_config[0].sync_version.value();
    config.readers_config.erase(config.readers_config.begin() + 1);  // reader B goes
    kesl::rfid::RFIDConfig added;
    added.manufacturer.set(zyl::driver::rfid::ManufacturerE::virtual_);
    config.readers_config.push_back(added);
    manager().configure(config);

    const kesl::rfid::RFIDManagerConfig now = manager().config();
    ASSERT_EQ(now.readers_config.size(), 2u);
    EXPECT_EQ(now.readers_config[0].sync_version.value(), keptVersion);
    EXPECT_NE(now.readers_config[1].internal_id.value().value(), 0u);
    EXPECT_EQ(now.readers_config[1].sync_version.value(), device.syncVersion);
    EXPECT_EQ(device.tombstones, (Lines{"rfid_card_reader " + std::to_string(READER_B)}));

    const nlohmann::json saved = nlohmann::json::parse(testdir::readFile(cptest::configFile()))["rfid"];
    EXPECT_EQ(saved["readers_config"][1]["internal_id"], now.readers_config[1].internal_id.value().value());

    const kesl::rfid::RFIDManagerStatus status = manager().status();
    ASSERT_EQ(status.rfid_status_list.size(), 2u);
    EXPECT_EQ(status.rfid_status_list[1].internal_id.value(), now.readers_config[1].internal_id.value());
    EXPECT_EQ(scan(READER_B, "04A1B2C3"), zyl::ErrorE::NotFound);
}
