// The data upload and its handshake, end to end through the stand-in cloud server: nothing before
// "server.sync_config", a full document and then deltas, acknowledgements that mark charging
// records and cards as sent and drop tombstones, and the paths that make the next upload full.

#include <gtest/gtest.h>

#include "db_test_support.h"
#include "support/cloud_station.h"

namespace {

using cloudtest::CloudStationTest;
using nlohmann::json;
using Phase = kesl::CloudStreamClient::ConnectionPhaseE;

class CloudSyncTest : public CloudStationTest {
protected:
    static kesl::CloudStreamTiming timing() {
        kesl::CloudStreamTiming t = testsupport::cloudTiming();
        t.updateMs = 200;
        t.keepAliveMs = 250;
        return t;
    }
    void syncConfig(json versions = json::object()) {
        notify({{"cmd", "server.sync_config"}, {"args", {{"sync_versions", std::move(versions)}}}});
    }
    bool inPhase(Phase phase) {
        return testsupport::eventually([&] { return client->phase() == phase; }, 20000);
    }
    // The next upload, its scope checked.
    json upload(const char* scope) {
        const json request = nextRequest("update");
        EXPECT_EQ(request["args"]["update_scope"], scope) << request.dump().substr(0, 400);
        EXPECT_EQ(request["serial_number"], "SN1");
        return request;
    }
    bool noUploadPending() {
        return !peer.waitFor("request", [](const rapidjson::Document& d) {
            return d["cmd"].IsString() && std::string(d["cmd"].GetString()) == "update";
        }, std::chrono::milliseconds(1));
    }
    // Uploads up to and including the first one the server answers with `answer`.
    void skipUploadsUntilAnswered(const json& answer) {
        for (int i = 0; i < 50; ++i) {
            const auto [request, how] = nextRequestAndAnswer("update");
            ASSERT_FALSE(request.is_null());
            if (how == answer) return;
        }
        FAIL() << "no upload answered " << answer.dump();
    }
    static void storeCard(const char* uid) {
        kesl::rfid::RFIDCardData card;
        card.uid.set(zyl::String(uid));
        kesl::cp::InternalId id;
        zyl::LockGuard<zyl::Mutex> lock(kesl::rfid::RFIDManager::instance().mutex());
        ASSERT_EQ(kesl::rfid::RFIDManager::instance()._cardAdd(card, id), zyl::ErrorE::Ok);
    }
    void addCard(const char* uid) {
        const cloudtest::Answer answer = ask("rfid_card_add", {{"uid", uid}});
        ASSERT_EQ(answer.status, 1u) << answer.doc.dump();
    }
    static bool listsCard(const json& document, const char* uid) {
        if (!document.is_object()) return false;
        for (const json& card : document.value("args", json::object()).value("rfid_cards", json::array())) {
            if (card.contains("info") && card["info"].value("uid", "") == uid) return true;
        }
        return false;
    }
};

}  // namespace

TEST_F(CloudSyncTest, HandshakeFullThenDeltasWithAcknowledgedMarks) {
    dbtest::exec("INSERT INTO charging_reports (start_timestamp, stop_timestamp, evse_id, internal_id) VALUES (1700000000, 1700003600, 101, '9001');");
    start(timing());
    // Before the server's sync configuration every expired upload countdown is a keep-alive.
    ASSERT_FALSE(nextRequest("device.keep_alive").is_null());
    ASSERT_FALSE(nextRequest("device.keep_alive").is_null());
    EXPECT_TRUE(noUploadPending());

    syncConfig({{"evse", 3}});
    ASSERT_TRUE(log.waitFor("[CLOUD] sync_config received (config=0, evse=3, rfid_card=0) → SyncInProgress", 20000));
    upload("full");
    ASSERT_TRUE(inPhase(Phase::UpdatesAllowed));

    addCard("04AA0001");
    json delta;
    for (int i = 0; i < 10 && !listsCard(delta, "04AA0001"); ++i) delta = upload("delta");
    ASSERT_TRUE(listsCard(delta, "04AA0001")) << delta.dump().substr(0, 400);
    ASSERT_TRUE(testsupport::eventually([&] { return sql("SELECT updated FROM rfid_cards WHERE uid = '04AA0001';") == "0"; }, 20000));
    EXPECT_EQ(sql("SELECT sent FROM charging_reports;"), "1");

    // A sync configuration in UpdatesAllowed is refused.
    syncConfig();
    ASSERT_TRUE(log.waitFor("[CLOUD] sync_config received in wrong phase (4) — ignoring", 20000));
    // Invalidated: keep-alives only, and the next sync continues with deltas.
    notify({{"cmd", "server.sync_invalidate"}});
    ASSERT_TRUE(log.waitFor("[CLOUD] sync_invalidate received (reason=(unspecified)) → KeepAliveOnly", 20000));
    ASSERT_TRUE(inPhase(Phase::KeepAliveOnly));
    addCard("04AA0002");
    syncConfig();
    json next;
    for (int i = 0; i < 10 && !listsCard(next, "04AA0002"); ++i) next = upload("delta");
    EXPECT_TRUE(listsCard(next, "04AA0002"));
    EXPECT_EQ(peer.count("connected"), 1);
}

TEST_F(CloudSyncTest, NotConfigSyncedAndUnacknowledgedUploadsLeadToAFullDocument) {
    start(timing());
    syncConfig();
    upload("full");
    ASSERT_TRUE(inPhase(Phase::UpdatesAllowed));

    // 87 on an upload: keep-alives only, then a full document after the next sync configuration.
    peer.command(R"({"op":"reply","cmd":"update","status":87,"body":{},"times":1})");
    ASSERT_TRUE(peer.waitFor("ok"));
    skipUploadsUntilAnswered(87);
    ASSERT_TRUE(log.waitFor("[CLOUD] server returned NotConfigSynced (87) — demoting to KeepAliveOnly", 20000));
    ASSERT_FALSE(nextRequest("device.keep_alive").is_null());
    ASSERT_TRUE(inPhase(Phase::KeepAliveOnly));
    syncConfig();
    upload("full");
    ASSERT_TRUE(inPhase(Phase::UpdatesAllowed));

    // A delta that is not acknowledged has consumed its change flags: the next upload is full.
    addCard("04BB0002");
    peer.command(R"({"op":"reply","cmd":"update","silent":true,"times":1})");
    ASSERT_TRUE(peer.waitFor("ok"));
    skipUploadsUntilAnswered("silent");
    ASSERT_TRUE(log.waitFor("Failed to receive update response", 20000));
    const json again = upload("full");
    EXPECT_EQ(again["args"]["rfid_cards"].size(), 1u);
}

TEST_F(CloudSyncTest, TombstoneRecordedWhileTheAcknowledgementIsPendingSurvives) {
    storeCard("04CC0001");
    kesl::CloudStreamTiming slow = timing();
    slow.responseTimeoutMs = 10000;
    start(slow);
    syncConfig();
    upload("full");
    ASSERT_TRUE(inPhase(Phase::UpdatesAllowed));
    // The next acknowledgement comes late; a card deleted meanwhile keeps its tombstone.
    peer.command(R"({"op":"reply","cmd":"update","status":0,"body":{},"delayMs":2000,"times":1})");
    ASSERT_TRUE(peer.waitFor("ok"));
    skipUploadsUntilAnswered("delayed");
    // The upload after it waits for its acknowledgement as well, long enough to look at the table.
    peer.command(R"({"op":"reply","cmd":"update","status":0,"body":{},"delayMs":3000,"times":1})");
    ASSERT_TRUE(peer.waitFor("ok"));
    ASSERT_EQ(kesl::rfid::RFIDManager::instance().cardDelete(zyl::String("04CC0001")), zyl::ErrorE::Ok);
    const auto [carried, how] = nextRequestAndAnswer("update");
    ASSERT_EQ(how, "delayed");
    ASSERT_EQ(carried["args"]["rfid_card_tombstones"]["list"].size(), 1u) << carried.dump().substr(0, 400);
    // The first acknowledgement came while the card was being deleted: its tombstone stays.
    EXPECT_EQ(sql("SELECT count(*) FROM tombstones WHERE entity_type = 'rfid_card';"), "1");
    ASSERT_TRUE(testsupport::eventually([&] { return sql("SELECT count(*) FROM tombstones;") == "0"; }, 20000));
}

TEST_F(CloudSyncTest, LogOfAWholeRunHoldsNoPairingCodeAndNoCardUidAtInfo) {
    start(timing());
    devices.pairingStart();
    const std::string code = devices.pairingCode().c_str();
    addCard("04FACE01");
    syncConfig();
    const json full = upload("full");
    ASSERT_EQ(full["args"]["rfid_cards"].size(), 1u);
    ASSERT_TRUE(inPhase(Phase::UpdatesAllowed));
    EXPECT_EQ(ask("try_pair", {{"pairing_code", code == "000000" ? "111111" : "000000"}}).status, 45u);
    EXPECT_EQ(ask("try_pair", {{"pairing_code", code}}).status, 1u);
    EXPECT_EQ(ask("rfid_card_edit", {{"internal_id", full["args"]["rfid_cards"][0]["internal_id"]}, {"config", {{"name", "x"}}}})
                  .status,
              1u);
    // A successful pairing makes the next upload full again; deltas the timer sent while the
    // commands were under way come before it
    std::string scope;
    for (int i = 0; i < 50 && scope != "full"; ++i) {
        const json next = nextRequest("update");
        ASSERT_FALSE(next.is_null());
        scope = next.value("args", json::object()).value("update_scope", "");
    }
    EXPECT_EQ(scope, "full");
    ASSERT_TRUE(log.contains("[FULL-UPDATE-DUMP-BEGIN]"));
    ASSERT_TRUE(log.contains("Processing try_pair:"));
    for (const testsupport::LogLine& line : log.lines()) {
        EXPECT_EQ(line.text.find(code), std::string::npos) << line.text.substr(0, 300);
        if (line.level >= spdlog::level::info) {
            EXPECT_EQ(line.text.find("04FACE01"), std::string::npos) << line.text.substr(0, 300);
        }
        if (line.text.find("[FULL-UPDATE-DUMP-BEGIN]") != std::string::npos) {
            EXPECT_EQ(line.level, spdlog::level::debug);
            EXPECT_EQ(line.text.find("04FACE01"), std::string::npos);
            EXPECT_NE(line.text.find("****CE01"), std::string::npos);
        }
    }
}
