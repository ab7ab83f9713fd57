// Parse and write rules of the coordination messages.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kesl/coordination/coordination_messages.h"

using json = nlohmann::json;
using namespace kesl::coordination;

namespace {

// The input must be valid JSON, because json::parse throws on anything else; ok is the result
// deserialize has to give for it.
struct ParseCase {
    char const* input;
    bool ok;
};

// Each case gets a fresh message, so a field set by one input cannot influence the next.
template <typename M>
void expectParses(std::vector<ParseCase> const& cases) {
    for (ParseCase const& c : cases) {
        M message;
        EXPECT_EQ(message.deserialize(json::parse(c.input)), c.ok) << c.input;
    }
}

}  // namespace

TEST(CoordinationMessages, EnvelopeRules) {
    // Missing members are allowed, and a root that is an array passes like an empty object. The
    // numbers of the envelope also take a boolean or a fraction, while its texts refuse every
    // other kind tried here, null included.
    expectParses<HeartbeatMessage>({
        {R"({})", true},
        {R"([1,2])", true},
        {R"({"station_id": 5})", false},
        {R"({"timestamp": "x"})", false},
        {R"({"timestamp": true, "energy_group_id": 2.5})", true},
        {R"({"type": 3})", false},
        {R"({"nonce": 1})", false},
        {R"({"signature": null})", false},
        {R"({"topological_group_id": [1]})", false},
    });
    HeartbeatMessage heartbeat;
    // A member missing from the input leaves its field as it was, so a message object used twice
    // keeps old values.
    heartbeat.stationId = "kept";
    ASSERT_TRUE(heartbeat.deserialize(json::parse(R"({"type": "SYNC_INIT", "timestamp": 1.9, "energy_group_id": true})")));
    EXPECT_EQ(heartbeat.type, MessageTypeE::SYNC_INIT);
    EXPECT_EQ(heartbeat.timestamp, 1u);
    EXPECT_EQ(heartbeat.energyGroupId, 1u);
    EXPECT_EQ(heartbeat.stationId, zyl::String("kept"));
    HeartbeatMessage unknown;
    // A type text that is not known is no parse error: the message is accepted with UNKNOWN,
    // whereas a type that is not a string is refused.
    ASSERT_TRUE(unknown.deserialize(json::parse(R"({"type": "heartbeat"})")));
    EXPECT_EQ(unknown.type, MessageTypeE::UNKNOWN);
}

TEST(CoordinationMessages, EnvelopeWritesNonceOnlyWhenSetAndNeverSignature) {
    StationAnnounceMessage announce;
    // The signature is set here to show that serialize leaves it out even then.
    announce.signature = "sig";
    json out = announce.serialize();
    EXPECT_FALSE(out.contains("nonce"));
    EXPECT_FALSE(out.contains("signature"));
    announce.nonce = "abc";
    out = announce.serialize();
    EXPECT_EQ(out["nonce"], "abc");
    // Position 0 is the opening brace, so position 1 means that device_model is the first key. The
    // order has to be fixed because the pipeline tests sign the dumped text.
    EXPECT_EQ(out.dump().find("\"device_model\""), 1u) << "keys in byte order";
}

TEST(CoordinationMessages, PayloadRules) {
    // Payload numbers are stricter than those of the envelope: true is refused for role, though
    // timestamp takes it.
    expectParses<StationAnnounceMessage>({
        {R"({"role": 1, "port": 25433, "serial_number": "S", "public_key": "AA=="})", true},
        {R"({"role": true})", false},
        {R"({"port": "25433"})", false},
        {R"({"ip_address": 1})", false},
        {R"({"firmware_version": null})", false},
        {R"({"device_model": {}})", false},
        {R"({"public_key": 7})", false},
    });
    // The flag must be a real boolean, so 1 is refused, and in turn false is refused as a number.
    // The fraction 3.7 is taken.
    expectParses<HeartbeatMessage>({
        {R"({"role": 2, "authenticated": true, "uptime_seconds": 3.7, "active_connectors": 2})", true},
        {R"({"authenticated": 1})", false},
        {R"({"uptime_seconds": false})", false},
        {R"({"active_connectors": "2"})", false},
    });
    expectParses<AuthChallengeMessage>({
        {R"({"challenge": "abc"})", true},
        {R"({"challenge": 1})", false},
    });
    expectParses<AuthResponseMessage>({
        {R"({"challenge": "a", "challenge_signature": "b"})", true},
        {R"({"challenge_signature": 1})", false},
        {R"({"challenge": []})", false},
    });
    // A display_state that is not an object is passed over, but inside an object the members are
    // checked by kind. The metadata may be any JSON.
    expectParses<DisplayStateUpdateMessage>({
        {R"({})", true},
        {R"({"display_state": {"duration_ms": "x"}})", false},
        {R"({"display_state": {"screen_id": 1}})", false},
        {R"({"display_state": {"metadata": [1, {"a": null}]}})", true},
        {R"({"display_state": 5})", true},
    });

    // A number that does not fit its field is refused, and named; a fraction is cut.
    for (char const* input :
         {R"({"role": 258})", R"({"port": 70000})", R"({"port": -1})", R"({"timestamp": 1e300})"}) {
        // Cut to 8 bits, 258 would read as 2, and 70000 cut to 16 bits as 4464. Both must be
        // refused instead of turning into a plausible value.
        StationAnnounceMessage announce;
        EXPECT_FALSE(announce.deserialize(json::parse(input))) << input;
        EXPECT_NE(announce.refusedKey, nullptr) << input;
    }
    StationAnnounceMessage announce;
    ASSERT_TRUE(announce.deserialize(json::parse(R"({"role": 2.7, "port": 65535, "timestamp": true})")));
    EXPECT_EQ(announce.role, 2);
    EXPECT_EQ(announce.port, 65535);
    EXPECT_EQ(announce.timestamp, 1u);
    // The key is set only by a refusal, so after a successful parse of a new message it is still
    // null.
    EXPECT_EQ(announce.refusedKey, nullptr);
}

TEST(CoordinationMessages, EveryPayloadKeyIsWrittenAndReadBack) {
    StationAnnounceMessage announce;
    announce.stationId = "A";
    announce.role = 1;
    announce.serialNumber = "A";
    announce.port = 25433;
    announce.publicKey = "KEY";
    json out = announce.serialize();
    // The address, firmware version and device model are not set above, yet their keys must be
    // written too.
    for (char const* key : {"type", "station_id", "timestamp", "topological_group_id", "energy_group_id", "role",
                            "serial_number", "ip_address", "port", "firmware_version", "device_model", "public_key"}) {
        EXPECT_TRUE(out.contains(key)) << key;
    }
    EXPECT_EQ(out["type"], "STATION_ANNOUNCE");
    StationAnnounceMessage back;
    ASSERT_TRUE(back.deserialize(out));
    // Comparing the two JSON forms covers every written key at once.
    EXPECT_EQ(back.serialize(), out);

    AuthResponseMessage response;
    response.challenge = "c";
    response.challengeSignature = "s";
    out = response.serialize();
    // The answer to the challenge has its own key, apart from the envelope's signature, which
    // serialize does not write.
    EXPECT_EQ(out["challenge_signature"], "s");
    EXPECT_FALSE(out.contains("signature"));

    DisplayStateUpdateMessage update;
    out = update.serialize();
    EXPECT_TRUE(out["display_state"].contains("metadata"));
    // Unset metadata is written as null and not left out, so the key is present in every update.
    EXPECT_TRUE(out["display_state"]["metadata"].is_null());
    update.displayState.metadata = {{"k", 1}};
    update.displayState.durationMs = 5000;
    DisplayStateUpdateMessage parsed;
    ASSERT_TRUE(parsed.deserialize(update.serialize()));
    EXPECT_EQ(parsed.displayState.metadata, update.displayState.metadata);
    EXPECT_EQ(parsed.displayState.durationMs, 5000u);
    EXPECT_EQ(parsed.type, MessageTypeE::DISPLAY_STATE_UPDATE);
}
