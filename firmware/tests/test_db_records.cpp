#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kesl/kesl_device/history_record.h"
#include "kesl/rfid/rfid_card.h"
#include "zyl/time.h"

using kesl::HistoryRecord;
using kesl::rfid::RFIDCardConfig;
using kesl::rfid::RFIDCardData;
using nlohmann::json;
using zyl::ErrorE;

namespace {

TEST(CardRecord, SerialisedForm) {
    RFIDCardData card;
    card.uid.set(zyl::String("04AB"));
    card.expire_at.set(1800000000000L);
    card.expires.set(true);
    card.last_session_energy.set(5000000000UL);  // written as 32 bits
    card.internal_id.set(kesl::cp::InternalId(42));
    card.active.set(false);
    json const out = card.serialize();
    EXPECT_EQ(out["active"], 0);
    EXPECT_EQ(out["remove"], 0);
    EXPECT_EQ(out["revokes"], false);
    EXPECT_EQ(out["expires"], true);
    EXPECT_EQ(out["expire_at"], 1800000000000L);
    EXPECT_EQ(out["last_session_energy"], 705032704u);
    EXPECT_EQ(out["internal_id"], 42);
    EXPECT_EQ(out["credit"], -1.0);
    EXPECT_EQ(out["card_technology"], "uid_only");
    EXPECT_FALSE(out.contains("updated"));

    // Read back, the expiry survives.
    RFIDCardData read;
    ASSERT_EQ(read.deserialize(out), ErrorE::Ok);
    EXPECT_TRUE(read.expires.value());
    EXPECT_EQ(read.expire_at.value(), 1800000000000L);
    EXPECT_EQ(read.internal_id.value().value(), 42u);
}

TEST(CardRecord, Deserialize) {
    struct Case {
        char const* json;
        ErrorE result;
    };
    Case const cases[] = {
        {R"([1])", ErrorE::ParserError},
        {R"({"name":"x"})", ErrorE::ParserError},
        {R"({"uid":5})", ErrorE::ParserError},
        {R"({"uid":"A"})", ErrorE::Ok},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        RFIDCardData card;
        EXPECT_EQ(card.deserialize(json::parse(c.json)), c.result);
    }

    long const before = zyl::time::getUTCTimestamp().value();
    RFIDCardData card;
    card.active.set(true);
    card.updated.set(false);
    ASSERT_EQ(card.deserialize(json::parse(R"({"uid":"A","active":0,"internal_id":"77","added_at":"x",
        "overall_energy":-5,"remove":true,"credit":2})")),
              ErrorE::Ok);
    EXPECT_TRUE(card.active.value());  // a number is not a boolean
    EXPECT_TRUE(card.remove.value());
    EXPECT_EQ(card.internal_id.value().value(), 77u);
    EXPECT_GE(card.added_at.value(), before);  // absent or not an integer: now
    EXPECT_GE(card.expire_at.value(), before);
    EXPECT_EQ(card.overall_energy.value(), 0u);
    EXPECT_FLOAT_EQ(card.credit.value(), 2.0f);
    EXPECT_TRUE(card.updated.value());
    ASSERT_EQ(card.deserialize(json::parse(R"({"uid":"A","active":false})")), ErrorE::Ok);
    EXPECT_FALSE(card.active.value());
}

TEST(CardRecord, ConfigNeedsEveryKeyInOrder) {
    struct Case {
        char const* json;
        ErrorE result;
        char const* name;
    };
    Case const cases[] = {
        {R"({"name":"n","expire_at":5,"expires":true,"active":false})", ErrorE::Ok, "n"},
        {R"({"name":"n","expire_at":"5","expires":true,"active":false})", ErrorE::ParserError, "n"},
        {R"({"expire_at":5,"expires":true,"active":false})", ErrorE::ParserError, ""},
        {R"({"name":"n","expire_at":5,"active":false})", ErrorE::ParserError, "n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        RFIDCardConfig config;
        EXPECT_EQ(config.deserialize(json::parse(c.json)), c.result);
        EXPECT_EQ(config.name.value(), c.name);
    }
}

TEST(HistoryRecordJson, ConnectedTimeAndTexts) {
    struct Case {
        long start;
        long stop;
        unsigned connected;
    };
    Case const cases[] = {{1000, 0, 0}, {1000, 1000, 0}, {1000, 62999, 61}, {5000, 1000, 0}};
    for (auto const& c : cases) {
        HistoryRecord record;
        record.start_timestamp = c.start;
        record.stop_timestamp = c.stop;
        record.charging_time = 12;
        EXPECT_EQ(record.serialize()["connected_time"], c.connected);
        EXPECT_EQ(record.serialize()["charging_time"], 12);
    }
    HistoryRecord record;
    record.authorized_by = kesl::cp::common::AuthorizedByE::timer;
    record.stop_reason = kesl::cp::common::StopReasonE::soft_reset;
    record.fee_currency = "EUR";
    record.evse_internal_id = "99";
    json const out = record.serialize();
    EXPECT_EQ(out["authorized_by"], "timer");
    EXPECT_EQ(out["stop_reason"], "soft_reset");
    EXPECT_EQ(out["rfid_uid"], "");
    EXPECT_EQ(out["fee"]["currency"], "EUR");
    EXPECT_EQ(out["fee"]["price_per_kwh"], 0.0);
    EXPECT_FALSE(out.contains("id"));
    EXPECT_FALSE(out.contains("evse_internal_id"));
}

}  // namespace
