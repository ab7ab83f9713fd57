// Reservation manager: requests fed to the real dispatcher, connectors in a SQLite file, a status
// manager and an authorisation manager as small fakes.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chargepoint/ocpp16/authent/iauthent_manager.h"
#include "chargepoint/ocpp16/reservation/reservation_manager.h"
#include "chargepoint/ocpp16/status/istatus_manager.h"
#include "ocpp16_manager_stack.h"

using namespace std::chrono_literals;
using namespace ocpp::types::ocpp16;
using ocpp::chargepoint::Connector;
using ocpp::chargepoint::ReservationManager;

namespace {

/** Stores the status like the status manager and records "id:Status" */
class FakeStatus : public ocpp::chargepoint::IStatusManager {
public:
    explicit FakeStatus(ocpp::chargepoint::Connectors& connectors) : m_connectors(connectors) {}
    RegistrationStatus getRegistrationStatus() override { return RegistrationStatus::Accepted; }
    void forceRegistrationStatus(RegistrationStatus) override {}
    void updateConnectionStatus(bool) override {}
    // Passes a null expected status, so the change is unconditional. The error code and the three
    // texts are ignored, which means a test can't observe them here.
    bool updateConnectorStatus(unsigned int id, ChargePointStatus status, ChargePointErrorCode, const std::string&,
                               const std::string&, const std::string&) override {
        return change(id, nullptr, status);
    }
    // Writes the new status when the current one still equals the expected one, and otherwise
    // returns false and leaves the connector untouched.
    bool updateConnectorStatusFrom(unsigned int id, ChargePointStatus expected, ChargePointStatus status) override {
        return change(id, &expected, status);
    }
    // Common path of both update methods. An unknown connector or a mismatch with the expected
    // status returns false before anything is stored or recorded, so the recorded list holds
    // successful changes. Setting the status a connector already has still counts as a change.
    bool change(unsigned int id, const ChargePointStatus* expected, ChargePointStatus status) {
        Connector* c = m_connectors.getConnector(id);
        if (c == nullptr) {
            return false;
        }
        {
            // One lock spans the comparison, the write and the save, so no other thread can alter
            // the status between check and update. The mutex isn't recursive: a caller that
            // already holds it would deadlock here.
            std::lock_guard<std::mutex> lock(c->mutex);
            if ((expected != nullptr) && (c->status != *expected)) {
                return false;
            }
            c->status = status;
            m_connectors.saveConnector(*c);
        }
        // Taken after the connector's lock is released at the end of the block above, so the two
        // mutexes are not nested and no lock order has to be kept.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changes.push_back(std::to_string(id) + ":" + ChargePointStatusHelper.toString(status));
        return true;
    }
    void resetHeartBeatTimer() override {}

    // Returns a copy made under the lock, because worker jobs may append while a test thread
    // reads.
    std::vector<std::string> changes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_changes;
    }

private:
    ocpp::chargepoint::Connectors& m_connectors;
    std::mutex m_mutex;
    std::vector<std::string> m_changes;
};

/** Verdicts and parents by tag; unknown tags are Invalid */
class FakeAuthent : public ocpp::chargepoint::IAuthentManager {
public:
    std::map<std::string, std::pair<AuthorizationStatus, std::string>> tags;
    // The parent is filled in for a known tag whatever its verdict, so a Blocked tag still returns
    // its parent. A caller must check both the verdict and the parent.
    AuthorizationStatus authorize(const std::string& id_tag, std::string& parent_id) override {
        auto it = tags.find(id_tag);
        if (it == tags.end()) {
            parent_id.clear();
            return AuthorizationStatus::Invalid;
        }
        parent_id = it->second.second;
        return it->second.first;
    }
    void update(const std::string&, const IdTagInfo&) override {}
    AuthorizationStatus iso15118Authorize(const std::string&) override { return AuthorizationStatus::Invalid; }
    void iso15118Update(const std::string&, const IdTokenInfoType&) override {}
};

struct Station : public ocpp16test::ManagerStack {
    // The base class is built first, so its connectors exist when the status fake binds to them.
    // The manager is created in the body, once both fakes are constructed.
    Station() : ManagerStack(), status(connectors), authent() { create(); }
    // A test may already have reset the manager, hence the null check. Stopping happens here,
    // while the fakes and the base class members are still alive.
    ~Station() {
        if (manager) {
            manager->stop();
        }
    }

    void create() {
        manager = std::make_unique<ReservationManager>(ocpp_config, events, timer_pool, worker_pool, connectors,
                                                       converters, dispatcher, status, authent);
    }

    /** Dispatches a request; the answer's status, or "CALLERROR <code> <message>" */
    std::string request(const std::string& action, const std::string& json) {
        rapidjson::Document payload;
        payload.Parse(json.c_str());
        rapidjson::Document response;
        response.SetObject();
        std::string code;
        std::string message;
        // On failure the code and message become part of the returned text, so one string
        // comparison covers normal answers and call errors alike. On success the response must
        // contain a string member "status".
        if (!dispatcher.dispatchMessage(action, payload, response, code, message)) {
            return "CALLERROR " + code + " " + message;
        }
        return response["status"].GetString();
    }

    // A negative expiry_in yields a date in the past: -5s gives a reservation that is already
    // overdue at the first expiry check. The JSON is joined from plain text without escaping, so
    // tags must not contain quotes or backslashes.
    std::string reserve(unsigned int connector, int id, const std::string& tag, const std::string& parent = "",
                        std::chrono::seconds expiry_in = 3600s) {
        const auto expiry = ocpp::types::DateTime(std::time(nullptr) + expiry_in.count());
        std::string json = R"({"connectorId":)" + std::to_string(connector) + R"(,"expiryDate":")" + expiry.str() +
                           R"(","idTag":")" + tag + R"(","reservationId":)" + std::to_string(id);
        // An empty parent leaves parentIdTag out of the request altogether instead of sending an
        // empty string.
        if (!parent.empty()) {
            json += R"(,"parentIdTag":")" + parent + R"(")";
        }
        return request("ReserveNow", json + "}");
    }

    std::string cancel(int id) { return request("CancelReservation", R"({"reservationId":)" + std::to_string(id) + "}"); }

    // Writes straight to the connector, bypassing the status fake: nothing is saved and nothing is
    // added to changes(). The id must exist, since the pointer is used without a check.
    void setStatus(unsigned int id, ChargePointStatus s) {
        Connector* c = connectors.getConnector(id);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->status = s;
    }
    // Locks the connector because a worker job may be changing the status at the same moment. The
    // id must exist.
    ChargePointStatus statusOf(unsigned int id) {
        Connector* c = connectors.getConnector(id);
        std::lock_guard<std::mutex> lock(c->mutex);
        return c->status;
    }
    std::string tagOf(unsigned int id) {
        Connector* c = connectors.getConnector(id);
        std::lock_guard<std::mutex> lock(c->mutex);
        return c->reservation_id_tag;
    }

    FakeStatus status;
    FakeAuthent authent;
    // Declared last and therefore destroyed first, before the fakes it was given.
    std::unique_ptr<ReservationManager> manager;
};

struct ReserveCase {
    // Becomes the suffix of the generated test name, so it must be unique within the suite and
    // made of letters, digits or underscores.
    const char* name;
    unsigned int connector;
    ChargePointStatus status;
    const char* zero_supported;
    const char* profiles;
    const char* answer;
};

class ReserveNowTest : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(ReserveNowTest, AnswerByConnectorState) {
    const ReserveCase& param = GetParam();
    Station station;
    station.ocpp_config.set("ReserveConnectorZeroSupported", param.zero_supported);
    station.ocpp_config.set("SupportedFeatureProfiles", param.profiles);
    // The UnknownConnector case uses id 3, for which setStatus would dereference a null pointer.
    if (station.connectors.isValid(param.connector)) {
        station.setStatus(param.connector, param.status);
    }
    EXPECT_EQ(station.reserve(param.connector, 7, "TAG-A"), param.answer);
    if (std::string(param.answer) == "Accepted") {
        // The answer arrives before the worker job has run, so the status list is read after the
        // event has been seen.
        ASSERT_TRUE(station.events.waitFor("reservationStarted " + std::to_string(param.connector)));
        EXPECT_EQ(station.status.changes(), std::vector<std::string>{std::to_string(param.connector) + ":Reserved"});
    } else if (station.connectors.isValid(param.connector)) {
        // A refused request must leave no trace of its tag on the connector.
        EXPECT_EQ(station.tagOf(param.connector), "");
    }
}

// The connector's own status picks the answer: the four busy states give Occupied, while
// Unavailable and Faulted are echoed. A missing Reservation profile, or connector 0 with its
// setting off, gives Rejected even though the connector is Available. An id that doesn't exist
// ends in a call error instead of a status.
INSTANTIATE_TEST_SUITE_P(
    States, ReserveNowTest,
    ::testing::Values(
        ReserveCase{"Available", 1, ChargePointStatus::Available, "true", "Core,Reservation", "Accepted"},
        ReserveCase{"ZeroSupported", 0, ChargePointStatus::Available, "true", "Core,Reservation", "Accepted"},
        ReserveCase{"ZeroNotSupported", 0, ChargePointStatus::Available, "false", "Core,Reservation", "Rejected"},
        ReserveCase{"NoReservationProfile", 1, ChargePointStatus::Available, "true", "Core,SmartCharging", "Rejected"},
        ReserveCase{"Preparing", 1, ChargePointStatus::Preparing, "true", "Reservation", "Occupied"},
        ReserveCase{"Charging", 2, ChargePointStatus::Charging, "true", "Reservation", "Occupied"},
        ReserveCase{"SuspendedEV", 2, ChargePointStatus::SuspendedEV, "true", "Reservation", "Occupied"},
        ReserveCase{"Finishing", 2, ChargePointStatus::Finishing, "true", "Reservation", "Occupied"},
        ReserveCase{"Unavailable", 1, ChargePointStatus::Unavailable, "true", "Reservation", "Unavailable"},
        ReserveCase{"Faulted", 1, ChargePointStatus::Faulted, "true", "Reservation", "Faulted"},
        ReserveCase{"UnknownConnector", 3, ChargePointStatus::Available, "true", "Reservation",
                    "CALLERROR PropertyConstraintViolation Invalid connector id"}),
    [](const ::testing::TestParamInfo<ReserveCase>& info) { return info.param.name; });

TEST(Reservation, SameIdReplacesAndSurvivesARestartOtherIdRejected) {
    Station station;
    ASSERT_EQ(station.reserve(1, 7, "TAG-A"), "Accepted");
    ASSERT_TRUE(station.events.waitFor("reservationStarted 1"));
    // Id 7 holds the connector, so a different id is refused.
    EXPECT_EQ(station.reserve(1, 8, "TAG-C"), "Rejected");
    // The same id overwrites the tag and adds a parent. The connector is Reserved by now, so the
    // matching id is what makes the difference between this answer and the one above.
    EXPECT_EQ(station.reserve(1, 7, "TAG-B", "PARENT"), "Accepted");
    EXPECT_EQ(station.status.changes().size(), 1u) << "a replacement changes no status";
    EXPECT_EQ(station.events.count("reservationStarted"), 1u);
    // The callback must see the values of the second request, which shows that the replacement was
    // stored and not just held in memory.
    station.reload(1, [](Connector& c) {
        EXPECT_EQ(c.reservation_id, 7);
        EXPECT_EQ(c.reservation_id_tag, "TAG-B");
        EXPECT_EQ(c.reservation_parent_id_tag, "PARENT");
    });
}

TEST(Reservation, ReservedBeforeItsStatusJobRanStillCounts) {
    Station station;
    // Both workers busy: the start job waits
    std::mutex mutex;
    std::condition_variable cond;
    // Guarded by the mutex. As the wait predicate it covers spurious wakeups and also a worker
    // that starts waiting after the notification.
    bool release = false;
    for (int i = 0; i < 2; i++) {
        station.worker_pool.run<void>([&] {
            std::unique_lock<std::mutex> lock(mutex);
            cond.wait(lock, [&] { return release; });
        });
    }
    ASSERT_EQ(station.reserve(1, 7, "TAG-A"), "Accepted");
    // The job that sets Reserved is still queued, so this refusal can't come from the status. It
    // has to come from the reservation data written before the first answer.
    EXPECT_EQ(station.reserve(1, 8, "TAG-B"), "Rejected");
    {
        // Setting the flag under the mutex prevents a lost wakeup: a worker can't test the
        // predicate, find it false and miss the notification before it sleeps.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cond.notify_all();
    ASSERT_TRUE(station.events.waitFor("reservationStarted 1"));
    EXPECT_EQ(station.tagOf(1), "TAG-A");
}

TEST(Reservation, CancelEndsOnceAndReportsAvailable) {
    Station station;
    ASSERT_EQ(station.reserve(2, 9, "TAG-A"), "Accepted");
    ASSERT_TRUE(station.events.waitFor("reservationStarted 2"));
    // No connector holds id 10, so the reservation with id 9 stays in place, as the next cancel
    // shows.
    EXPECT_EQ(station.cancel(10), "Rejected");
    EXPECT_EQ(station.cancel(9), "Accepted");
    ASSERT_TRUE(station.events.waitFor("reservationEnded 2 canceled"));
    EXPECT_EQ(station.statusOf(2), ChargePointStatus::Available);
    // The first cancel has already cleared the reservation, so the same id no longer matches.
    EXPECT_EQ(station.cancel(9), "Rejected");
    // An ended reservation is stored as an empty tag with id 0.
    station.reload(2, [](Connector& c) {
        EXPECT_EQ(c.reservation_id_tag, "");
        EXPECT_EQ(c.reservation_id, 0);
    });
}

TEST(Reservation, CancelAndExpiryRacingEndItOnce) {
    Station station;
    // A past expiry date is accepted, which makes the reservation due at once and lets cancel and
    // expiry compete for it.
    ASSERT_EQ(station.reserve(1, 3, "TAG-A", "", -5s), "Accepted");
    ASSERT_TRUE(station.events.waitFor("reservationStarted 1"));
    EXPECT_EQ(station.cancel(3), "Accepted");
    station.manager->checkExpiries();
    station.manager->checkExpiries();
    // The reason is left out of the awaited text, so the wait doesn't depend on which side ends
    // the reservation.
    ASSERT_TRUE(station.events.waitFor("reservationEnded 1"));
    // A marker job behind the racing ones
    ASSERT_TRUE(station.worker_pool.run<void>([] {}).waitFor(5s));
    // One marker can finish on one worker while the other is still inside an earlier job, so a
    // second marker follows it.
    station.worker_pool.run<void>([] {}).waitFor(5s);
    EXPECT_EQ(station.events.count("reservationEnded"), 1u);
    // Exactly one return to Available is expected. The extra parentheses keep the preprocessor
    // from splitting the macro argument at the comma inside the braces.
    EXPECT_EQ(station.status.changes(), (std::vector<std::string>{"1:Reserved", "1:Available"}));
}

TEST(Reservation, ExpiryKeepsAStatusOtherThanReserved) {
    Station station;
    ASSERT_EQ(station.reserve(1, 3, "TAG-A", "", -5s), "Accepted");
    ASSERT_EQ(station.reserve(2, 4, "TAG-B", "", 3600s), "Accepted");
    // Reserved must be written before the fault is set below. Otherwise the late start job could
    // interfere with the status under test.
    ASSERT_TRUE(station.events.waitFor("reservationStarted 1"));
    ASSERT_TRUE(station.events.waitFor("reservationStarted 2"));
    station.status.updateConnectorStatus(1, ChargePointStatus::Faulted, ChargePointErrorCode::OtherError, "", "", "");
    station.manager->checkExpiries();
    ASSERT_TRUE(station.events.waitFor("reservationEnded 1 expired"));
    // Expiry removes the reservation but resets the status just when it is still Reserved, so a
    // fault reported meanwhile is not hidden by Available.
    EXPECT_EQ(station.statusOf(1), ChargePointStatus::Faulted);
    EXPECT_EQ(station.tagOf(1), "");
    EXPECT_EQ(station.tagOf(2), "TAG-B") << "not yet expired";
}

// The expiry timer fires by itself and its thread never waits for a connector
TEST(Reservation, ExpiryCheckDoesNotHoldTheTimers) {
    Station station;
    ASSERT_EQ(station.reserve(1, 3, "TAG-A", "", -5s), "Accepted");
    ASSERT_TRUE(station.events.waitFor("reservationStarted 1"));
    std::atomic<int> ticks{0};
    // Runs on the same timer pool as the manager, so an expiry check that blocked the pool's
    // thread would also stop these ticks.
    ocpp::helpers::Timer other(station.timer_pool, "Other");
    other.setCallback([&] { ticks++; });
    {
        Connector* c = station.connectors.getConnector(1);
        // Held past a whole check period: whatever tries to end the reservation has to wait for
        // this mutex.
        std::lock_guard<std::mutex> lock(c->mutex);
        other.start(100ms);
        // Confirms that the timer runs before the measurement starts, so a later stall can't be
        // mistaken for a slow start.
        ASSERT_TRUE(peertest::waitUntil([&] { return ticks >= 1; }));
        // Past the first expiry check while the connector is held
        const auto until = std::chrono::steady_clock::now() + ReservationManager::EXPIRY_CHECK_PERIOD + 1s;
        int seen = ticks;
        while (std::chrono::steady_clock::now() < until) {
            // Each pass demands a fresh tick within five seconds. One stall anywhere in the period
            // fails the test, which a final tick count would not reveal.
            ASSERT_TRUE(peertest::waitUntil([&] { return ticks > seen; }, 5s)) << "timers stalled";
            seen = ticks;
        }
        EXPECT_EQ(station.events.count("reservationEnded"), 0u);
    }
    other.stop();
    // checkExpiries is not called by this test, so the end has to come from the manager's own
    // timer once the connector is free.
    ASSERT_TRUE(station.events.waitFor("reservationEnded 1 expired", 15s));
}

struct AllowedCase {
    const char* name;
    /** Reservation on connector 1 (tag, parent), empty tag: none */
    const char* tag;
    const char* parent;
    const char* request_tag;
    AuthorizationStatus expected;
};

class TransactionAllowedTest : public ::testing::TestWithParam<AllowedCase> {};

TEST_P(TransactionAllowedTest, OnAReservedConnector) {
    const AllowedCase& param = GetParam();
    Station station;
    // TAG-A is deliberately absent from the fake, which would call it Invalid. The OwnTag case can
    // therefore pass just by matching the reservation's tag, without asking for authorisation.
    station.authent.tags["TAG-B"] = {AuthorizationStatus::Accepted, "PARENT"};
    station.authent.tags["TAG-C"] = {AuthorizationStatus::Blocked, "PARENT"};
    station.authent.tags["TAG-D"] = {AuthorizationStatus::Accepted, "OTHER"};
    ASSERT_EQ(station.reserve(1, 5, param.tag, param.parent), "Accepted");
    EXPECT_EQ(station.manager->isTransactionAllowed(1, param.request_tag), param.expected);
}

// A foreign tag needs both an Accepted verdict and the reservation's parent: TAG-C has the parent
// but is Blocked, TAG-D is Accepted under another parent. Without a parent on the reservation,
// TAG-B is refused as well. The tag comparison respects case, so "tag-a" doesn't match "TAG-A".
INSTANTIATE_TEST_SUITE_P(
    Tags, TransactionAllowedTest,
    ::testing::Values(AllowedCase{"OwnTag", "TAG-A", "PARENT", "TAG-A", AuthorizationStatus::Accepted},
                      AllowedCase{"OwnTagOtherCase", "TAG-A", "PARENT", "tag-a", AuthorizationStatus::Invalid},
                      AllowedCase{"SameParentAccepted", "TAG-A", "PARENT", "TAG-B", AuthorizationStatus::Accepted},
                      AllowedCase{"SameParentBlocked", "TAG-A", "PARENT", "TAG-C", AuthorizationStatus::Invalid},
                      AllowedCase{"OtherParent", "TAG-A", "PARENT", "TAG-D", AuthorizationStatus::Invalid},
                      AllowedCase{"NoParent", "TAG-A", "", "TAG-B", AuthorizationStatus::Invalid}),
    [](const ::testing::TestParamInfo<AllowedCase>& info) { return info.param.name; });

struct ZeroCase {
    const char* name;
    const char* zero_supported;
    bool zero_reserved;
    ChargePointStatus connector1;
    ChargePointStatus connector2;
    AuthorizationStatus expected;
};

class ConnectorZeroTest : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(ConnectorZeroTest, WhileTheStationIsReserved) {
    const ZeroCase& param = GetParam();
    Station station;
    // The reservation comes before the setting is changed: with "false" already in place, the
    // request for connector 0 would be Rejected and there would be nothing to test.
    if (param.zero_reserved) {
        ASSERT_EQ(station.reserve(0, 5, "TAG-A"), "Accepted");
        ASSERT_TRUE(station.events.waitFor("reservationStarted 0"));
    }
    station.ocpp_config.set("ReserveConnectorZeroSupported", param.zero_supported);
    // Statuses are written after the start event, so the setup doesn't overlap with the job that
    // starts the reservation.
    station.setStatus(1, param.connector1);
    station.setStatus(2, param.connector2);
    // TAG-X is neither the reserved tag nor known to the authorisation fake, so an Accepted here
    // comes from the connector zero rules alone.
    EXPECT_EQ(station.manager->isTransactionAllowed(1, "TAG-X"), param.expected);
    // Connector 3 doesn't exist, so even the tag that holds the station's reservation is refused.
    EXPECT_EQ(station.manager->isTransactionAllowed(3, "TAG-A"), AuthorizationStatus::Invalid);
}

// With connector 1 Finishing and 2 Charging, nothing is left for the holder, so TAG-X is refused.
// If connector 2 is Available it can still serve the holder, and TAG-X may use connector 1. A
// Preparing connector 1 is also allowed. ZeroNotSupported repeats the AllBusy statuses, yet
// turning the setting off lifts the restriction.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConnectorZeroTest,
    ::testing::Values(ZeroCase{"NotReserved", "true", false, ChargePointStatus::Finishing, ChargePointStatus::Charging,
                               AuthorizationStatus::Accepted},
                      ZeroCase{"AllBusy", "true", true, ChargePointStatus::Finishing, ChargePointStatus::Charging,
                               AuthorizationStatus::Invalid},
                      ZeroCase{"OtherAvailable", "true", true, ChargePointStatus::Finishing,
                               ChargePointStatus::Available, AuthorizationStatus::Accepted},
                      ZeroCase{"ConnectorPreparing", "true", true, ChargePointStatus::Preparing,
                               ChargePointStatus::Charging, AuthorizationStatus::Accepted},
                      ZeroCase{"ZeroNotSupported", "false", true, ChargePointStatus::Finishing,
                               ChargePointStatus::Charging, AuthorizationStatus::Accepted}),
    [](const ::testing::TestParamInfo<ZeroCase>& info) { return info.param.name; });

TEST(Reservation, ClearForgetsWithoutReport) {
    Station station;
    ASSERT_EQ(station.reserve(0, 5, "TAG-A"), "Accepted");
    ASSERT_EQ(station.reserve(1, 6, "TAG-B"), "Accepted");
    ASSERT_TRUE(station.events.waitFor("reservationStarted 1"));
    ASSERT_TRUE(station.events.waitFor("reservationStarted 0"));
    // Clearing behaves differently by connector: connector 1 keeps Reserved until its caller sets
    // something else, while connector 0 must read Available straight afterwards.
    station.manager->clearReservation(1);
    station.manager->clearReservation(0);
    EXPECT_EQ(station.tagOf(1), "");
    EXPECT_EQ(station.statusOf(1), ChargePointStatus::Reserved) << "the caller sets it";
    EXPECT_EQ(station.statusOf(0), ChargePointStatus::Available);
    EXPECT_EQ(station.events.count("reservationEnded"), 0u);
}

TEST(Reservation, StoppedManagerJobsDoNothing) {
    Station station;
    std::mutex mutex;
    std::condition_variable cond;
    bool release = false;
    // Occupies both workers so that the start job and any expiry job are still queued when the
    // manager is stopped and destroyed.
    for (int i = 0; i < 2; i++) {
        station.worker_pool.run<void>([&] {
            std::unique_lock<std::mutex> lock(mutex);
            cond.wait(lock, [&] { return release; });
        });
    }
    ASSERT_EQ(station.reserve(1, 3, "TAG-A", "", -5s), "Accepted");
    station.manager->checkExpiries();
    station.manager->stop();
    // A second stop must be harmless, since an explicit stop can be followed by another one on
    // destruction.
    station.manager->stop();
    // The queued jobs now outlive the manager, so they must notice the stop without touching the
    // destroyed object.
    station.manager.reset();
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cond.notify_all();
    ASSERT_TRUE(station.worker_pool.run<void>([] {}).waitFor(5s));
    station.worker_pool.run<void>([] {}).waitFor(5s);
    // The request was Accepted, yet its start job ran after the stop: neither an event nor a
    // status change may appear.
    EXPECT_TRUE(station.events.calls().empty());
    EXPECT_TRUE(station.status.changes().empty());
}

}  // namespace
