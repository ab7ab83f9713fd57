// RFID, button and timer endpoints through the server on 127.0.0.1 with a token: the process's
// RFID manager with virtual readers, the SQLite timer table in a scratch folder, the device
// manager's buttons.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "db_test_support.h"
#include "http_token_test.h"
#include "kesl/auth_timer_manager.h"
#include "kesl/kesl_button_manager.h"
#include "kesl/rfid/rfid_manager.h"

namespace {

using httptest::Reply;
using kesl::cp::InternalId;
using kesl::rfid::RFIDManager;
using nlohmann::json;
using zyl::driver::rfid::RFIDConnectionStateE;

// The flag is written as 1 or 0, while the reader list endpoint gives it back as a boolean.
json virtualReader(uint32_t id, bool enable = true) {
    return {{"manufacturer", "virtual"}, {"model", "virtual"}, {"communication", "virtual"},
            {"enable", enable ? 1 : 0},  {"internal_id", id},  {"serial", "/dev/null"}};
}

class RfidTimerEndpointsTest : public httptest::TokenHttpTest {
protected:
    // The ids run on from 601 in list order, with the disabled reader last. The list test relies
    // on this when it expects 601 + i at position i.
    json extraConfig() const override {
        return {{"rfid",
                 {{"rfid_authorization_enabled", true},
                  {"readers_config", {virtualReader(601), virtualReader(602), virtualReader(603, false)}}}}};
    }
    // The timer list is static and shared by the whole process, so it is emptied here as well as
    // in TearDown, in case something else filled it before.
    void SetUp() override {
        TokenHttpTest::SetUp();
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
        ASSERT_EQ(RFIDManager::instance().initialize(), zyl::ErrorE::Ok);
        clearTimers();
    }
    // Stops a card load that a test left running, so that it cannot catch a card scanned by the
    // next test, and closes the database before the base fixture goes.
    void TearDown() override {
        RFIDManager::instance().cardLoadStop();
        clearTimers();
        dbtest::closeDatabase();
        TokenHttpTest::TearDown();
    }
    // Empties only the list in memory, under its lock; rows in the auth_timers table are left
    // alone.
    static void clearTimers() {
        zyl::LockGuard<zyl::Mutex> guard(kesl::AuthTimerManager::m_lock);
        kesl::AuthTimerManager::m_authTimerList.clear();
    }
    // Adds through the manager, not over HTTP. The check is an EXPECT because a fatal assertion
    // cannot be used in a function that returns a value.
    static InternalId addTimer() {
        kesl::AuthTimer timer;
        timer.start_time = zyl::time::Mins(60);
        timer.stop_time = zyl::time::Mins(120);
        timer.day_of_week = {1, 2};
        InternalId id;
        EXPECT_EQ(kesl::AuthTimerManager::addAuthTimer(timer, id), zyl::ErrorE::Ok);
        return id;
    }
};

TEST_F(RfidTimerEndpointsTest, ReaderCatalogueListConfigAndStatus) {
    // Compared as text, so the order of makes and models and the spelling of each key are fixed as
    // well.
    EXPECT_EQ(authGet("/rfid/reader/support-list").body,
              R"([{"manufacturer":"netronix","models":[{"connection_types":["rs485"],"description":"RFID reader for RS485 bus","model":"d4r"},)"
              R"({"connection_types":["rs485"],"description":"Compact RFID reader for RS485 bus","model":"nano_us"}]},)"
              R"({"manufacturer":"elatec","models":[{"connection_types":["serial"],"description":"USB/Serial RFID reader","model":"twn4"}]},)"
              R"({"manufacturer":"kesl_tech","models":[{"connection_types":["virtual"],"description":"Virtual RFID reader for testing","model":"simulator"}]}])");

    RFIDManager& manager = RFIDManager::instance();
    // Both enabled readers get an explicit state, so the expected values do not depend on the
    // state a virtual reader starts in.
    ASSERT_EQ(manager.setReaderSimulatedState(InternalId(601), RFIDConnectionStateE::Online), zyl::ErrorE::Ok);
    ASSERT_EQ(manager.setReaderSimulatedState(InternalId(602), RFIDConnectionStateE::Offline), zyl::ErrorE::Ok);
    const Reply list = authGet("/rfid/reader/list");
    ASSERT_EQ(list.status, 200);
    const json readers = list.json()["readers"];
    ASSERT_EQ(readers.size(), 3u) << list.body;
    // The disabled reader has no driver and so no status entry.
    const char* states[] = {"online", "offline", "unknown"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(readers[i]["internal_id"], 601 + i);
        EXPECT_EQ(readers[i]["connection_state"], states[i]) << i;
        // The readers are configured as "virtual" but listed under display names, which also
        // differ from the kesl_tech and simulator of the support list.
        EXPECT_EQ(readers[i]["manufacturer"], "KESL tech");
        EXPECT_EQ(readers[i]["model"], "Simulator");
        EXPECT_EQ(readers[i]["communication"], "virtual");
        // The exact number of fields makes an added or dropped one show up here, even though not
        // all of them are checked by value.
        EXPECT_EQ(readers[i].size(), 10u) << readers[i];
    }
    EXPECT_EQ(readers[2]["enable"], false);
    EXPECT_EQ(readers[0]["serial"], "/dev/null");

    EXPECT_EQ(authGet("/rfid/config").json(), manager.config().serialize());
    EXPECT_EQ(authGet("/rfid/status").json(), manager.status().serialize());
}

// Follows the load through its states: none, in_progress and successful, then a fresh start that
// ends as canceled.
TEST_F(RfidTimerEndpointsTest, CardLoadTakesTheNextCardAndCancelWhileIdleChangesNothing) {
    // State-changing GETs are never exempt from the token.
    EXPECT_EQ(get("/rfid/card/load/start").status, 403);
    EXPECT_EQ(authGet("/rfid/card/load/status").json()["status"], "none");

    const json started = authGet("/rfid/card/load/start").json();
    EXPECT_EQ(started["status"], "in_progress");
    EXPECT_EQ(started["uid"], "");
    EXPECT_GT(started["remaining_time_sec"].get<int>(), 0);

    ASSERT_EQ(RFIDManager::instance().setReaderSimulatedState(InternalId(601), RFIDConnectionStateE::Online),
              zyl::ErrorE::Ok);
    // This card was never stored, and the load still takes its uid. The status is read straight
    // after the scan without waiting, so the card must have been handled by the time simulateScan
    // returns.
    ASSERT_EQ(RFIDManager::instance().simulateScan(InternalId(601), "04A1B2C3D4"), zyl::ErrorE::Ok);
    const json loaded = authGet("/rfid/card/load/status").json();
    EXPECT_EQ(loaded["status"], "successful") << loaded;
    EXPECT_EQ(loaded["uid"], "04A1B2C3D4");

    const Reply cancel = authGet("/rfid/card/load/cancel");
    EXPECT_EQ(cancel.status, 200);
    EXPECT_EQ(cancel.body, "null");
    // The whole reply must be the same as before, so a cancel after a finished load keeps both the
    // result and the uid.
    EXPECT_EQ(authGet("/rfid/card/load/status").json(), loaded);

    // A cancel of a running load ends it.
    authGet("/rfid/card/load/start");
    EXPECT_EQ(authGet("/rfid/card/load/cancel").body, "null");
    EXPECT_EQ(authGet("/rfid/card/load/status").json()["status"], "canceled");
}

TEST_F(RfidTimerEndpointsTest, TimerDeleteByIdText) {
    EXPECT_EQ(authGet("/timer/count").body, "0");
    const InternalId a = addTimer();
    const InternalId b = addTimer();
    ASSERT_EQ(authGet("/timer/count").body, "2");

    struct Case {
        std::string query;
        int status;
        std::string body;
        int countAfter;
    };
    const std::string existing = a.toString().c_str();
    // Refused without the token. The first row below still counts two timers, which shows that
    // nothing was deleted.
    EXPECT_EQ(get("/timer/delete?internal_id=" + existing).status, 403);
    // The row that really deletes comes last, so the others can all expect 2. A missing, empty or
    // unknown id is answered 200 and does nothing, while malformed text, -1 and 0 get 400. The id
    // followed by "x" is refused too, not read up to its last digit.
    const Case cases[] = {
        {"", 200, "null", 2},
        {"?internal_id=", 200, "null", 2},
        {"?internal_id=abc", 400, R"({"status":"invalid_arguments"})", 2},
        {"?internal_id=" + existing + "x", 400, R"({"status":"invalid_arguments"})", 2},
        {"?internal_id=-1", 400, R"({"status":"invalid_arguments"})", 2},
        {"?internal_id=0", 400, R"({"status":"invalid_arguments"})", 2},
        {"?internal_id=99999", 200, "null", 2},
        {"?internal_id=" + existing, 200, "null", 1},
    };
    for (const Case& c : cases) {
        const Reply reply = authGet("/timer/delete" + c.query);
        EXPECT_EQ(reply.status, c.status) << c.query;
        EXPECT_EQ(reply.body, c.body) << c.query;
        EXPECT_EQ(authGet("/timer/count").body, std::to_string(c.countAfter)) << c.query;
    }
    // Asks the table for the second timer by its id, so the remaining one is known to be the right
    // one and not just one of two.
    EXPECT_EQ(dbtest::cell("SELECT COUNT(*) FROM auth_timers WHERE uuid = ?;", {b.toString().c_str()}), "1");
}

TEST_F(RfidTimerEndpointsTest, TimerDatabaseFailures) {
    const InternalId id = addTimer();
    // The trigger aborts each DELETE on the table, which makes the database fail while the rest of
    // the request is in order. The timer must then still be counted.
    dbtest::exec("CREATE TRIGGER keep BEFORE DELETE ON auth_timers BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    const Reply refused = authGet("/timer/delete?internal_id=" + std::string(id.toString().c_str()));
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"status":"general_error"})");
    EXPECT_EQ(authGet("/timer/count").body, "1");

    dbtest::exec("DROP TRIGGER keep;");
    // With the table gone the count has to fail, which shows that it is read from the database and
    // not from the list in memory.
    dbtest::exec("DROP TABLE auth_timers;");
    const Reply count = authGet("/timer/count");
    EXPECT_EQ(count.status, 500);
    EXPECT_EQ(count.body, R"({"status":"general_error"})");
}

TEST_F(RfidTimerEndpointsTest, ButtonsAsConfigured) {
    kesl::ButtonManager& buttons = m_device.buttonManager();
    // Starts from an empty configuration, so the replies do not depend on buttons set up earlier.
    ASSERT_EQ(buttons.reconfigure({}), zyl::ErrorE::Ok);
    EXPECT_EQ(authGet("/buttons/config").body, "[]");

    kesl::ButtonConfig first;
    first.index = 7;
    first.contact_gpio = 5;
    first.led_gpio = 6;
    kesl::ButtonConfig second;
    // No LED pin is set here and no active_low on the first button, so the reply also shows the
    // defaults: led_gpio 0 and active_low true.
    second.index = 2;
    second.contact_gpio = 13;
    second.active_low = false;
    ASSERT_EQ(buttons.reconfigure({first, second}), zyl::ErrorE::Ok);
    const Reply reply = authGet("/buttons/config");
    EXPECT_EQ(reply.status, 200);
    // The buttons come back in the order they were configured, 7 before 2, not sorted by index.
    EXPECT_EQ(reply.body, R"([{"active_low":true,"contact_gpio":5,"index":7,"led_gpio":6},)"
                          R"({"active_low":false,"contact_gpio":13,"index":2,"led_gpio":0}])");
    // Shuts the buttons down before the fixture is torn down, so the configuration made here does
    // not stay active.
    buttons.deinit();
}

}  // namespace
