// The coordination message types and their texts.

#include <gtest/gtest.h>

#include <string>

#include "kesl/coordination/message_type.h"

namespace {

using kesl::coordination::MessageTypeE;
using kesl::coordination::messageTypeToString;
using kesl::coordination::stringToMessageType;

// All values from 0 to 255 are tried. The ranges 1 to 16 and 20 to 24 hold 16 + 5 = 21 names,
// which the count after the loop confirms, so a new type must be entered in both places.
TEST(CoordinationMessageType, TextsBothWays) {
    int named = 0;
    for (int value = 0; value < 256; ++value) {
        const auto type = static_cast<MessageTypeE>(value);
        const std::string text = messageTypeToString(type).c_str();
        const bool hasName = (value >= 1 && value <= 16) || (value >= 20 && value <= 24);
        if (!hasName) {
            EXPECT_EQ(text, "UNKNOWN") << value;
            continue;
        }
        ++named;
        // Reading each text back also shows that no two types share one, since a text can give
        // only one value.
        EXPECT_EQ(stringToMessageType(zyl::String(text.c_str())), type) << text;
    }
    EXPECT_EQ(named, 21);
    EXPECT_EQ(messageTypeToString(MessageTypeE::STATION_ANNOUNCE), zyl::String("STATION_ANNOUNCE"));
    EXPECT_EQ(messageTypeToString(MessageTypeE::GROUP_CONFIG_SYNC), zyl::String("GROUP_CONFIG_SYNC"));
    // Matching is exact: another case, a trailing space or just a part of a name gives UNKNOWN.
    for (char const* other : {"UNKNOWN", "station_announce", "STATION_ANNOUNCE ", "", "SYNC"}) {
        EXPECT_EQ(stringToMessageType(zyl::String(other)), MessageTypeE::UNKNOWN) << other;
    }
}

}  // namespace

namespace {

using kesl::coordination::stringToSyncDataType;
using kesl::coordination::SyncDataTypeE;
using kesl::coordination::syncDataTypeToString;

TEST(CoordinationSyncDataType, TextsBothWays) {
    for (int value = 0; value < 256; ++value) {
        const auto type = static_cast<SyncDataTypeE>(value);
        const std::string text = syncDataTypeToString(type).c_str();
        // Values 0 to 5 and 255 must survive the way back; 6 to 254 share the text "none".
        if (value >= 6 && value <= 254) {
            EXPECT_EQ(text, "none") << value;
            continue;
        }
        EXPECT_EQ(stringToSyncDataType(zyl::String(text.c_str())), type) << text;
    }
    EXPECT_EQ(syncDataTypeToString(SyncDataTypeE::ALL), zyl::String("all"));
    // A digit text is not taken as the number of a type.
    for (char const* other : {"ALL", "Rfid_cards", "", "6"}) {
        EXPECT_EQ(stringToSyncDataType(zyl::String(other)), SyncDataTypeE::NONE) << other;
    }
}

}  // namespace
