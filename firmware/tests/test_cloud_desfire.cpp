// DESFire cards authenticated through the stand-in cloud server: the station carries the cloud's
// APDU to the card on a simulated TWN4 reader and reports the verdict; every way out rejects or
// accepts the card.

#include <gtest/gtest.h>

#include "support/cloud_station.h"
#include "support/pty_pair.h"
#include "support/twn4_peer.h"

namespace {

using cloudtest::CloudStationTest;
using nlohmann::json;
using testsupport::Bytes;

constexpr const char* kUid = "04DE5F0011";

class CloudDesfireTest : public CloudStationTest {
protected:
    json rfidSection() const override {
        json readers = json::array();
        if (withReader) {
            readers.push_back({{"manufacturer", "elatec"}, {"model", "twn4"}, {"communication", "serial"},
                               {"serial", pty.nearPath().string()}, {"enable", 1}, {"internal_id", 311}});
        }
        return {{"rfid_authorization_enabled", true}, {"desfire_enabled", true}, {"readers_config", readers}};
    }
    void SetUp() override {
        // The reader finds its port as the first USB serial node.
        const std::filesystem::path node = cloudtest::stationFiles().root / "dev/ttyACM0";
        std::filesystem::create_directories(node.parent_path());
        std::error_code ignored;
        std::filesystem::remove(node, ignored);
        if (withReader) {
            ASSERT_TRUE(pty.start());
            std::filesystem::create_symlink(pty.nearPath(), node);
        }
        twn4.start();
        CloudStationTest::SetUp();
        start();
    }
    void TearDown() override {
        CloudStationTest::TearDown();
        // The readers go with the next test's configuration; this one's port closes now.
        kesl::ConfigManager::instance().setSection("rfid", {{"readers_config", json::array()}});
        kesl::rfid::RFIDManager::instance().initialize();
        twn4.stop();
    }
    void reply(const char* step, const json& body, bool silent = false) {
        json rule = {{"op", "reply"}, {"cmd", "rfid_desfire_auth"}, {"step", step}, {"body", body}, {"times", 1}};
        if (silent) rule["silent"] = true;
        peer.command(rule.dump());
        ASSERT_TRUE(peer.waitFor("ok"));
    }
    void present() { kesl::rfid::RFIDManager::instance().processDesfireCard(zyl::String(kUid)); }
    bool verdict(bool accepted) {
        return log.waitFor(accepted ? "Server verified RFID card as valid" : "Server rejected RFID card", 20000);
    }
    size_t apdus() const { return twn4.count({0x01, 0x12}); }

    bool withReader = true;
    testsupport::PtyPair pty;
    testsupport::SimTwn4 twn4{pty};
};

class CloudDesfireWithoutReaderTest : public CloudDesfireTest {
protected:
    CloudDesfireWithoutReaderTest() { withReader = false; }
};

}  // namespace

TEST_F(CloudDesfireTest, AcceptedCardCarriesTheApduBothWays) {
    twn4.setApduAnswer({0x91, 0xAF});
    reply("auth_first", {{"data", {{"apdu", "90AF00000A"}}}});
    reply("auth_verify", {{"data", {{"status", "accepted"}}}});
    present();
    const json first = nextRequest("rfid_desfire_auth");
    EXPECT_EQ(first["args"], json({{"step", "auth_first"}, {"uid", kUid}}));
    const json second = nextRequest("rfid_desfire_auth");
    EXPECT_EQ(second["args"], json({{"step", "auth_verify"}, {"uid", kUid}, {"card_response", "91AF"}}));
    ASSERT_TRUE(verdict(true));
    bool carried = false;
    for (const Bytes& command : twn4.commands()) carried = carried || command == Bytes{0x01, 0x12, 0x90, 0xAF, 0x00, 0x00, 0x0A};
    EXPECT_TRUE(carried);
    // The UID is masked in the cloud client's lines.
    EXPECT_TRUE(log.contains("DESFire auth: card [******0011] accepted by DCS"));
    EXPECT_FALSE(log.contains(std::string("DESFire auth: card [") + kUid));
}

TEST_F(CloudDesfireTest, RejectionsAtEveryStep) {
    // Rejected at the first step: the reader is never asked.
    reply("auth_first", {{"data", {{"status", "rejected"}, {"apdu", "9000"}}}});
    present();
    ASSERT_TRUE(verdict(false));
    EXPECT_EQ(apdus(), 0u);
    EXPECT_TRUE(log.contains("DESFire auth: DCS rejected card [******0011] at auth_first"));

    // An odd-length APDU drops its last character; a verdict other than "accepted" rejects.
    log.clear();
    reply("auth_first", {{"data", {{"apdu", "9000A"}}}});
    reply("auth_verify", {{"data", {{"status", "ok"}}}});
    present();
    ASSERT_TRUE(verdict(false));
    bool carried = false;
    for (const Bytes& command : twn4.commands()) carried = carried || command == Bytes{0x01, 0x12, 0x90, 0x00};
    EXPECT_TRUE(carried);
    EXPECT_TRUE(log.contains("DESFire auth: card [******0011] rejected by DCS"));

    // No answer within the limit: rejected, and the worker goes on serving requests.
    log.clear();
    reply("auth_first", json::object(), true);
    present();
    ASSERT_TRUE(verdict(false));
    EXPECT_TRUE(log.contains("DESFire auth: failed to receive auth_first response from DCS"));
    EXPECT_EQ(ask(json{{"cmd", "help"}}).status, 1u);

    // An answer without data rejects as well.
    log.clear();
    reply("auth_first", {{"apdu", "9000"}});
    present();
    ASSERT_TRUE(verdict(false));
    EXPECT_TRUE(log.contains("DESFire auth: no data object in auth_first response"));
    EXPECT_EQ(peer.count("connected"), 1);
}

TEST_F(CloudDesfireWithoutReaderTest, NoReaderRejectsAfterTheFirstAnswer) {
    reply("auth_first", {{"data", {{"apdu", "9000"}}}});
    present();
    ASSERT_FALSE(nextRequest("rfid_desfire_auth").is_null());
    ASSERT_TRUE(verdict(false));
    EXPECT_TRUE(log.contains("No Elatec TWN4 reader available for APDU exchange"));
    EXPECT_TRUE(log.contains("DESFire auth: APDU exchange with card failed"));
    EXPECT_TRUE(nextRequest("rfid_desfire_auth", 200).is_null()) << "no auth_verify";
}
