// The list of authorisation timers over the database's auth_timers table.

#include <gtest/gtest.h>

#include "db_test_support.h"
#include "kesl/auth_timer_manager.h"
#include "kesl/kesl_device/device_port.h"
#include "support/evse_fakes.h"
#include "support/log_lines.h"

using kesl::AuthTimer;
using kesl::AuthTimerManager;
using kesl::cp::InternalId;
using testsupport::FakeDevice;
using testsupport::LogLines;
using zyl::ErrorE;

namespace {

// With all seven weekdays set, a timer's state does not depend on the day the test runs.
const std::vector<uint32_t> kWeek = {0, 1, 2, 3, 4, 5, 6};

// Start and stop are minutes of the day: 60 to 120 is 01:00 to 02:00, and 720 is noon.
AuthTimer makeTimer(long startMin, long stopMin, std::vector<uint32_t> days, bool enable = true) {
    AuthTimer timer;
    timer.start_time = zyl::time::Mins(startMin);
    timer.stop_time = zyl::time::Mins(stopMin);
    timer.day_of_week = std::move(days);
    timer.enable.set(enable);
    return timer;
}

// The timer list and its active flag are static and outlive a single test, so the fixture resets
// them and takes the list lock for its own accesses.
class TimerListTest : public dbtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        zyl::LockGuard<zyl::Mutex> guard(AuthTimerManager::m_lock);
        AuthTimerManager::m_authTimerList.clear();
        // The flag decides whether a check logs a change; left true by an earlier test, it would
        // upset the expected log lines.
        AuthTimerManager::m_timerActiveFlag = false;
    }
    void TearDown() override {
        {
            // The inner scope releases the lock before the base class tears down the database.
            zyl::LockGuard<zyl::Mutex> guard(AuthTimerManager::m_lock);
            AuthTimerManager::m_authTimerList.clear();
        }
        DatabaseTest::TearDown();
    }
    // Uses EXPECT because GoogleTest's ASSERT macros need a function returning void; callers check
    // the id where it matters.
    InternalId add(const AuthTimer& timer) {
        InternalId id;
        EXPECT_EQ(AuthTimerManager::addAuthTimer(timer, id), ErrorE::Ok);
        return id;
    }
    // `id` receives the active timer's id, or 0 when none is active.
    bool mayAuthorize(InternalId& id) {
        zyl::LockGuard<zyl::Mutex> guard(AuthTimerManager::m_lock);
        return AuthTimerManager::_mayAuthorize(id);
    }
    size_t listSize() {
        zyl::LockGuard<zyl::Mutex> guard(AuthTimerManager::m_lock);
        return AuthTimerManager::m_authTimerList.size();
    }

    LogLines log;
    FakeDevice deviceModel;
};

}  // namespace

// Follows one timer through add, edit, reload and delete, comparing list and table after the edit
// and the delete.
TEST_F(TimerListTest, AddEditDeleteWriteTheTableFirst) {
    const InternalId id = add(makeTimer(60, 120, {0}));
    ASSERT_NE(id.value(), 0u);
    ASSERT_EQ(listSize(), 1u);
    EXPECT_EQ(AuthTimerManager::m_authTimerList[0].internal_id.value(), id);
    // The add takes sync version 1 and the edit below takes 2.
    EXPECT_EQ(AuthTimerManager::m_authTimerList[0].sync_version.value(), 1u);

    AuthTimer edited = makeTimer(0, 720, kWeek, false);
    edited.internal_id.set(id);
    ASSERT_EQ(AuthTimerManager::editAuthTimer(edited), ErrorE::Ok);
    EXPECT_FALSE(AuthTimerManager::m_authTimerList[0].enable.value());
    EXPECT_EQ(AuthTimerManager::m_authTimerList[0].sync_version.value(), 2u);
    EXPECT_EQ(dbtest::cell("SELECT enable FROM auth_timers WHERE uuid = ?;", {id.toString().c_str()}), "0");
    // The only timer is disabled, so the list as a whole counts as not enabled.
    EXPECT_FALSE(AuthTimerManager::enabled());

    // The list as loaded from the table.
    {
        // Only the list in memory is emptied, so the entry found after the load must come from the
        // table.
        zyl::LockGuard<zyl::Mutex> guard(AuthTimerManager::m_lock);
        AuthTimerManager::m_authTimerList.clear();
    }
    ASSERT_EQ(AuthTimerManager::loadTimerList(), ErrorE::Ok);
    ASSERT_EQ(listSize(), 1u);
    // The timer was added with day 0 alone; finding the whole week shows that the edit reached the
    // table.
    EXPECT_EQ(AuthTimerManager::m_authTimerList[0].day_of_week, kWeek);

    ASSERT_EQ(AuthTimerManager::deleteAuthTimer(id), ErrorE::Ok);
    EXPECT_EQ(listSize(), 0u);
    EXPECT_EQ(dbtest::cell("SELECT COUNT(*) FROM auth_timers;"), "0");
    ASSERT_EQ(deviceModel.tombstones().size(), 1u);
    EXPECT_EQ(deviceModel.tombstones()[0].first, "timer");
    EXPECT_EQ(deviceModel.tombstones()[0].second, id);
    {
        // Deleting also takes the id out of the registry, which has a mutex of its own.
        zyl::LockGuard<zyl::Mutex> guard(InternalId::registryMutex());
        EXPECT_EQ(InternalId::registry().count(id), 0u);
    }
}

TEST_F(TimerListTest, EntriesMissingOnOneSide) {
    AuthTimer stranger = makeTimer(0, 60, {1});
    stranger.internal_id.set(InternalId(424242));
    // An edit of a timer the list does not hold takes no sync version.
    EXPECT_EQ(AuthTimerManager::editAuthTimer(stranger), ErrorE::NotFound);
    // Had the failed edit taken a version, this call would return 2.
    EXPECT_EQ(kesl::nextSyncVersion(), 1u);
    EXPECT_EQ(listSize(), 0u);

    // Deleting an unknown id still returns Ok and leaves a tombstone; only the log tells of the
    // missing timer.
    EXPECT_EQ(AuthTimerManager::deleteAuthTimer(InternalId(424242)), ErrorE::Ok);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Auth timer not found"));
    EXPECT_EQ(deviceModel.tombstones().size(), 1u);

    EXPECT_EQ(AuthTimerManager::deleteAuthTimer(InternalId()), ErrorE::Ok);
    EXPECT_EQ(deviceModel.tombstones().size(), 1u);  // no tombstone for id 0
}

TEST_F(TimerListTest, FailedLoadKeepsTheList) {
    add(makeTimer(60, 120, {0}));
    // Without the table both the load and the add fail in the database.
    dbtest::exec("DROP TABLE auth_timers;");
    EXPECT_NE(AuthTimerManager::loadTimerList(), ErrorE::Ok);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to get auth timers"));
    // A load must not empty the list before the query has succeeded, or a database error would
    // lose the timers in use.
    EXPECT_EQ(listSize(), 1u);

    InternalId id;
    EXPECT_NE(AuthTimerManager::addAuthTimer(makeTimer(0, 10, {0}), id), ErrorE::Ok);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to add auth timer"));
    EXPECT_EQ(listSize(), 1u);
}

TEST_F(TimerListTest, ActiveTimerAndItsLogLines) {
    InternalId id;
    // SetUp cleared the active flag, so finding no timer is no change and logs nothing.
    EXPECT_FALSE(mayAuthorize(id));
    EXPECT_FALSE(log.contains("No timers to check"));  // nothing was active before

    // Disabled, then never open (no weekday), then two windows covering the whole day.
    add(makeTimer(0, 720, kWeek, false));
    add(makeTimer(0, 720, {}));
    // The windows 0 to 720 and 720 to 0 meet at noon and midnight, so one is open whenever the
    // test runs; the clock decides which, hence either id is accepted below.
    const InternalId morning = add(makeTimer(0, 720, kWeek));
    const InternalId evening = add(makeTimer(720, 0, kWeek));
    EXPECT_TRUE(AuthTimerManager::enabled());

    ASSERT_TRUE(mayAuthorize(id));
    EXPECT_TRUE(id == morning || id == evening);
    EXPECT_EQ(log.count("is active"), 1u);
    ASSERT_TRUE(mayAuthorize(id));
    EXPECT_EQ(log.count("is active"), 1u);  // only when the previous check found none

    // Entries keep the order of adding, so 2 and 3 are morning and evening; the copy carries the
    // internal id by which the edit finds its entry.
    AuthTimer closed = AuthTimerManager::m_authTimerList[2];
    closed.day_of_week.clear();
    ASSERT_EQ(AuthTimerManager::editAuthTimer(closed), ErrorE::Ok);
    closed = AuthTimerManager::m_authTimerList[3];
    closed.day_of_week.clear();
    ASSERT_EQ(AuthTimerManager::editAuthTimer(closed), ErrorE::Ok);
    EXPECT_FALSE(mayAuthorize(id));
    // `id` still held the timer found earlier, so the check must reset it to 0.
    EXPECT_EQ(id.value(), 0u);
    // The line marks the change from active to none; the repeated check adds no second one.
    EXPECT_EQ(log.count("No active timers"), 1u);
    EXPECT_FALSE(mayAuthorize(id));
    EXPECT_EQ(log.count("No active timers"), 1u);
}
