// Charge-point manager: which charge point a token goes to, pending authorisations, who may
// stop whom, and the periodic maintenance, timer and automatic authorisation check.

#include <gtest/gtest.h>

#include <ctime>

#include "log_capture.h"
#include "cp_manager_support.h"
#include "kesl/auth_timer_manager.h"

using namespace cptest;
using kesl::cp::common::authorizedByToString;

namespace {

// Starts each test with charge points 1, 2 and 3 on LED zones 0, 1 and 2, so the zone is the id
// minus one wherever a test looks at the LEDs.
class AuthTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        add(1, 0u);
        add(2, 1u);
        add(3, 2u);
    }
};

// Untargeted card reads by the number of charge points with a vehicle waiting.
TEST_F(AuthTest, UntargetedTokenGoesToTheOnlyWaitingVehicle) {
    // The id lists are in ascending order, because they are compared with what a walk over the
    // manager's records collects.
    struct Case {
        std::vector<uint32_t> plugged;
        zyl::ErrorE result;
        std::vector<uint32_t> authorized;
        std::vector<uint32_t> pending;
        std::vector<std::string> vendorCalls;
    };
    // With no vehicle waiting, the token is kept as pending on all three charge points. With
    // exactly one, it is authorised there and the vendor is called. With two, the choice is
    // ambiguous, so the request is denied and nothing stays pending.
    Case const cases[] = {
        {{}, zyl::ErrorE::Ok, {}, {1, 2, 3}, {}},
        {{2}, zyl::ErrorE::Ok, {2}, {}, {"authorize 2 card rfid"}},
        {{1, 3}, zyl::ErrorE::RequestDenied, {}, {}, {}},
    };
    for (Case const& c : cases) {
        // Each case gets its own manager and vendor, so a token left pending by the first case
        // can't be taken up by a vehicle of the second.
        GeneralCPManager fresh;
        FakeVendor vendor({1, 2, 3});
        fresh.registerVendorManager(&vendor);
        for (uint32_t id : {1u, 2u, 3u}) {
            fresh.registerCP(InternalId(id), CurrentFlowE::ac, nullptr);
        }
        for (uint32_t id : c.plugged) {
            fresh.handleCPEvent(event(CPEventE::VehicleConnected, InternalId(id)));
        }
        EXPECT_EQ(fresh.authorizeSession("card", AuthorizedByE::rfid, {}), c.result);
        std::vector<uint32_t> authorized;
        std::vector<uint32_t> pending;
        for (auto const& [id, record] : fresh.cps) {
            if (record.status.authorized.value()) {
                authorized.push_back(id.value());
            }
            if (record.status.auth_pending.value()) {
                pending.push_back(id.value());
                // A pending charge point already carries the token, which is what a later plug-in
                // authorises with.
                EXPECT_EQ(text(record.status.token.value()), "card");
            }
        }
        EXPECT_EQ(authorized, c.authorized) << c.plugged.size() << " vehicles";
        EXPECT_EQ(pending, c.pending) << c.plugged.size() << " vehicles";
        EXPECT_EQ(vendor.takeCalls(), c.vendorCalls) << c.plugged.size() << " vehicles";
    }
}

TEST_F(AuthTest, TwoWaitingVehiclesNeedATarget) {
    plugIn(1);
    plugIn(3);
    // The denied attempt must leave no trace: the call list at the end holds just the targeted
    // authorisation.
    ASSERT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, {}), zyl::ErrorE::RequestDenied);
    EXPECT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, InternalId(3)), zyl::ErrorE::Ok);
    EXPECT_TRUE(status(3).authorized.value());
    EXPECT_FALSE(status(1).authorized.value());
    EXPECT_EQ(vendor.takeCalls(), std::vector<std::string>{"authorize 3 card rfid"});
}

TEST_F(AuthTest, PendingAuthorisationIsPromotedWhenAVehicleArrives) {
    ASSERT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, {}), zyl::ErrorE::Ok);
    // A second card before any vehicle makes nothing pending again.
    testlog::LogCapture log;
    // The second card is answered with Ok although it changes nothing; after the plug-in below the
    // token is still "card".
    EXPECT_EQ(manager.authorizeSession("other", AuthorizedByE::rfid, {}), zyl::ErrorE::Ok);
    EXPECT_FALSE(log.contains("pending auth by"));
    EXPECT_TRUE(vendor.takeCalls().empty());

    plugIn(2);
    EXPECT_TRUE(status(2).authorized.value());
    EXPECT_FALSE(status(2).auth_pending.value());
    EXPECT_EQ(text(status(2).token.value()), "card");
    // The source is kept with the pending token and carried over, so who may stop the session
    // later is decided by the original rfid.
    EXPECT_EQ(record(2).authorizedBy, AuthorizedByE::rfid);
    // The card was pending on all three charge points. Taking it up at one has to clear the
    // copies, or the same card would also authorise the next car elsewhere.
    for (uint32_t other : {1u, 3u}) {
        EXPECT_FALSE(status(other).auth_pending.value());
        EXPECT_FALSE(status(other).authorized.value());
        EXPECT_EQ(text(status(other).token.value()), "");
        EXPECT_EQ(record(other).authorizedBy, AuthorizedByE::not_charging);
    }
    // Only the promoted charge point's vendor is told.
    EXPECT_EQ(vendor.takeCalls(), std::vector<std::string>{"authorize 2 card rfid"});
    // Zone 1 belongs to charge point 2.
    EXPECT_EQ(leds.lastPersistent(1), static_cast<int>(kesl::PersistentEffectE::AuthorizationNotRequired));
}

// A car takes up only the authorisation waiting where it plugs in (with its copies on the other
// charge points of an untargeted card); other cards keep waiting at their charge points.
TEST_F(AuthTest, PlugInConsumesOnlyThePendingAuthorisationItTakesUp) {
    // One card read; without a target it is offered to the charge points in general.
    struct Grant {
        char const* token;
        zyl::Optional<uint32_t> target;  // none: untargeted
    };
    struct Case {
        char const* name;
        std::vector<Grant> grants;
        uint32_t plugged;
        std::vector<std::pair<uint32_t, std::string>> pendingAfter;  // charge point, token
    };
    // In the last case B is put on charge point 3 first, then untargeted A settles on 1 and 2 and
    // leaves 3 alone. A car at 1 takes A, the copy of A on 2 goes, and B on 3 remains.
    Case const cases[] = {
        {"two cards at two charge points", {{"A", 1u}, {"B", 2u}}, 1u, {{2u, "B"}}},
        {"the other card's charge point gets the car", {{"A", 1u}, {"B", 2u}}, 2u, {{1u, "A"}}},
        {"an untargeted card everywhere", {{"A", {}}}, 2u, {}},
        {"an untargeted card beside a targeted one", {{"B", 3u}, {"A", {}}}, 1u, {{3u, "B"}}},
    };
    for (Case const& c : cases) {
        GeneralCPManager fresh;
        FakeVendor owner({1, 2, 3});
        fresh.registerVendorManager(&owner);
        for (uint32_t id : {1u, 2u, 3u}) {
            fresh.registerCP(InternalId(id), CurrentFlowE::ac, nullptr);
        }
        // The order of the grants matters: a targeted card has to be in place before the
        // untargeted one to show that it isn't overwritten.
        for (Grant const& grant : c.grants) {
            zyl::Optional<InternalId> target;
            if (grant.target.hasValue()) {
                target = InternalId(*grant.target);
            }
            // The token is passed again as the last argument, so that the card UID in the record
            // can be compared with the token further down.
            ASSERT_EQ(fresh.authorizeSession(grant.token, AuthorizedByE::rfid, target, grant.token), zyl::ErrorE::Ok)
                << c.name;
        }
        // Read before the plug-in, since that event changes the record; it is the token the car is
        // expected to be authorised with.
        std::string const taken = text(fresh.cps.at(InternalId(c.plugged)).status.token.value());
        fresh.handleCPEvent(event(CPEventE::VehicleConnected, InternalId(c.plugged)));
        kesl::cp::RegisteredCP const& plugged = fresh.cps.at(InternalId(c.plugged));
        EXPECT_TRUE(plugged.status.authorized.value()) << c.name;
        EXPECT_EQ(text(plugged.status.token.value()), taken) << c.name;
        std::vector<std::pair<uint32_t, std::string>> pending;
        for (auto const& [id, record] : fresh.cps) {
            if (record.status.auth_pending.value()) {
                pending.emplace_back(id.value(), text(record.status.token.value()));
                // Token and card UID have to stay together: clearing one card must not mix its
                // data with that of a card still waiting.
                EXPECT_EQ(text(record.cardUid), text(record.status.token.value())) << c.name;
            } else if (id.value() != c.plugged) {
                // Charge points that are neither plugged in nor pending must be blank, which also
                // covers the removed copies of an untargeted card.
                EXPECT_FALSE(record.status.authorized.value()) << c.name << ", CP " << id.value();
                EXPECT_EQ(text(record.status.token.value()), "") << c.name << ", CP " << id.value();
            }
        }
        EXPECT_EQ(pending, c.pendingAfter) << c.name;
        // One plug-in leads to a single vendor call, whatever number of charge points held the
        // card.
        EXPECT_EQ(owner.takeCalls(), std::vector<std::string>{"authorize " + std::to_string(c.plugged) + " " +
                                                               taken + " rfid"})
            << c.name;
    }
}

TEST_F(AuthTest, PlugInWithoutPendingLeavesOtherPendingAlone) {
    // No vehicle is at charge point 2, so Ok here means the card was accepted as pending and not
    // that charging is authorised.
    ASSERT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, InternalId(2)), zyl::ErrorE::Ok);
    ASSERT_TRUE(status(2).auth_pending.value());
    plugIn(1);
    EXPECT_TRUE(status(2).auth_pending.value());
    EXPECT_FALSE(status(1).authorized.value());
}

TEST_F(AuthTest, PlugInDeauthorisesAuthorisedChargePointsWithoutVehicle) {
    plugIn(1);
    ASSERT_EQ(manager.authorize(InternalId(1), "a", AuthorizedByE::remote), zyl::ErrorE::Ok);
    // authorize() does not ask for a vehicle, so charge point 3 ends up authorised with nothing
    // plugged in, which authorizeSession would have made pending.
    ASSERT_EQ(manager.authorize(InternalId(3), "b", AuthorizedByE::remote), zyl::ErrorE::Ok);
    ASSERT_EQ(manager.authorizeSession("c", AuthorizedByE::rfid, InternalId(2)), zyl::ErrorE::Ok);
    // Discards the calls of the setup, so the list below shows just what the plug-in caused.
    vendor.takeCalls();
    plugIn(2);
    EXPECT_TRUE(status(2).authorized.value());
    EXPECT_TRUE(status(1).authorized.value());  // its vehicle is plugged in
    EXPECT_FALSE(status(3).authorized.value());
    EXPECT_EQ(record(3).authorizedBy, AuthorizedByE::not_charging);
    // The order is part of the check: first the pending card of the arriving car is authorised,
    // then the authorisation without a vehicle is withdrawn.
    EXPECT_EQ(vendor.takeCalls(), (std::vector<std::string>{"authorize 2 c rfid", "deauthorize 3"}));
}

TEST_F(AuthTest, TargetedTokenCases) {
    struct Case {
        char const* name;
        bool plugged;
        bool session;
        bool chargingDone;
        bool authorized;
        bool pending;
        char const* chargingState;
    };
    // Ok does not tell which path was taken, so the flags do. With an open session the token is
    // ignored and neither flag is set. After "charging_done" with the vehicle still there, a
    // targeted token authorises again and the state returns to "not_charging".
    Case const cases[] = {
        {"vehicle present", true, false, false, true, false, "not_charging"},
        {"no vehicle", false, false, false, false, true, "unknown"},
        {"open session", true, true, false, false, false, "charging_1f"},
        {"charging done with vehicle", true, false, true, true, false, "not_charging"},
    };
    uint32_t id = 10;
    for (Case const& c : cases) {
        // Each case adds a new charge point, from 11 on, so its flags start untouched by the cases
        // before it.
        add(++id);
        if (c.plugged) {
            plugIn(id);
        }
        if (c.session) {
            // The session is opened by the event alone, without an authorisation, so a set flag
            // later on could come just from the token under test.
            manager.handleCPEvent(chargingEvent(CPEventE::ChargingStarted, InternalId(id), 0.0f));
        }
        if (c.chargingDone) {
            status(id).charging_state.set(zyl::String("charging_done"));
            // Not a candidate for an untargeted read.
            EXPECT_EQ(manager.authorizeSession("x", AuthorizedByE::rfid, {}), zyl::ErrorE::Ok) << c.name;
            // The Ok above doesn't show that this charge point was passed over, hence the look at
            // its flag.
            EXPECT_FALSE(status(id).authorized.value()) << c.name;
        }
        EXPECT_EQ(manager.authorizeSession("t", AuthorizedByE::remote, InternalId(id)), zyl::ErrorE::Ok)
            << c.name;
        EXPECT_EQ(status(id).authorized.value(), c.authorized) << c.name;
        EXPECT_EQ(status(id).auth_pending.value(), c.pending) << c.name;
        EXPECT_EQ(text(status(id).charging_state.value()), c.chargingState) << c.name;
    }
    EXPECT_EQ(manager.authorizeSession("t", AuthorizedByE::remote, InternalId(99)), zyl::ErrorE::NotFound);
}

TEST_F(AuthTest, VendorRefusalUndoesTheAuthorisation) {
    plugIn(1);
    // Authorising resets this state to "not_charging", so a distinct starting value is needed to
    // see that a refusal puts it back.
    status(1).charging_state.set(zyl::String("charging_done"));
    vendor.authorizeResult = zyl::ErrorE::DeviceNotReadyForOperation;
    // The vendor's error reaches the caller unchanged.
    EXPECT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, InternalId(1)),
              zyl::ErrorE::DeviceNotReadyForOperation);
    EXPECT_FALSE(status(1).authorized.value());
    EXPECT_EQ(status(1).authorized_by.value(), AuthorizedByE::not_charging);
    EXPECT_EQ(text(status(1).token.value()), "");
    // The source is held twice, in the published status and in the record. Both have to be rolled
    // back, or the rules on who may stop would see a source without an authorisation.
    EXPECT_EQ(record(1).authorizedBy, AuthorizedByE::not_charging);
    EXPECT_EQ(text(status(1).charging_state.value()), "charging_done");

    // An earlier authorisation is what remains after a refused re-authorisation.
    vendor.authorizeResult = zyl::ErrorE::Ok;
    ASSERT_EQ(manager.authorizeSession("first", AuthorizedByE::ocpp, InternalId(1)), zyl::ErrorE::Ok);
    vendor.authorizeResult = zyl::ErrorE::ExecutionError;
    // The rollback restores what was there before and doesn't just clear it: "first" from ocpp
    // survives the refused "second" from rfid.
    EXPECT_EQ(manager.authorizeSession("second", AuthorizedByE::rfid, InternalId(1)),
              zyl::ErrorE::ExecutionError);
    EXPECT_TRUE(status(1).authorized.value());
    EXPECT_EQ(text(status(1).token.value()), "first");
    EXPECT_EQ(record(1).authorizedBy, AuthorizedByE::ocpp);
}

TEST_F(AuthTest, AuthorizeThroughVendorOncePerTokenAndSource) {
    EXPECT_EQ(manager.authorize(InternalId(1), "a", AuthorizedByE::ocpp), zyl::ErrorE::Ok);
    // The same token from the same source is answered with Ok without asking the vendor again. A
    // different token does go through, so three requests give two vendor calls.
    EXPECT_EQ(manager.authorize(InternalId(1), "a", AuthorizedByE::ocpp), zyl::ErrorE::Ok);
    EXPECT_EQ(manager.authorize(InternalId(1), "b", AuthorizedByE::ocpp), zyl::ErrorE::Ok);
    EXPECT_EQ(vendor.takeCalls(), (std::vector<std::string>{"authorize 1 a ocpp", "authorize 1 b ocpp"}));

    vendor.authorizeResult = zyl::ErrorE::DeviceNotReadyForOperation;
    EXPECT_EQ(manager.authorize(InternalId(2), "a", AuthorizedByE::ocpp),
              zyl::ErrorE::DeviceNotReadyForOperation);
    EXPECT_FALSE(status(2).authorized.value());
    EXPECT_EQ(manager.authorize(InternalId(99), "a", AuthorizedByE::ocpp), zyl::ErrorE::NotFound);
    // The record still exists but no vendor owns it any more. That gives NotFound too, the same as
    // for the unknown id 99.
    vendor.owned.erase(3);
    EXPECT_EQ(manager.authorize(InternalId(3), "a", AuthorizedByE::ocpp), zyl::ErrorE::NotFound);
}

TEST_F(AuthTest, WhoMayStopWhom) {
    struct Case {
        AuthorizedByE given;
        AuthorizedByE stopper;
        zyl::ErrorE result;
    };
    // An ocpp authorisation can be withdrawn by ocpp, remote or unknown, but not by rfid. One
    // given by rfid can't be withdrawn by mqtt. Where the record names no source, as with
    // not_charging, modbus gets through.
    Case const cases[] = {
        {AuthorizedByE::ocpp, AuthorizedByE::rfid, zyl::ErrorE::RequestDenied},
        {AuthorizedByE::ocpp, AuthorizedByE::ocpp, zyl::ErrorE::Ok},
        {AuthorizedByE::ocpp, AuthorizedByE::remote, zyl::ErrorE::Ok},
        {AuthorizedByE::ocpp, AuthorizedByE::unknown, zyl::ErrorE::Ok},
        {AuthorizedByE::not_charging, AuthorizedByE::modbus, zyl::ErrorE::Ok},
        {AuthorizedByE::rfid, AuthorizedByE::mqtt, zyl::ErrorE::RequestDenied},
    };
    plugIn(1);
    for (Case const& c : cases) {
        std::string const label =
            text(authorizedByToString(c.given)) + " stopped by " + text(authorizedByToString(c.stopper));
        // The state is written directly, so each case starts authorised and charging even if the
        // case before it stopped the charge point.
        status(1).authorized.set(true);
        status(1).charging_state.set(zyl::String("charging_1f"));
        record(1).authorizedBy = c.given;
        EXPECT_EQ(manager.deauthorize(InternalId(1), c.stopper), c.result) << label;
        bool const stopped = c.result == zyl::ErrorE::Ok;
        EXPECT_EQ(status(1).authorized.value(), !stopped) << label;
        if (stopped) {
            EXPECT_EQ(text(status(1).charging_state.value()), "charging_done") << label;
            // Zone 0 belongs to charge point 1, and its LED has to follow the state
            // "charging_done".
            EXPECT_EQ(leds.lastPersistent(0), static_cast<int>(kesl::PersistentEffectE::ChargingDone))
                << label;
        }
    }
}

TEST_F(AuthTest, VendorRefusingToStopKeepsTheAuthorisation) {
    plugIn(1);
    ASSERT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, InternalId(1)), zyl::ErrorE::Ok);
    // When the vendor can't carry out the stop, the caller gets its error and the record stays
    // authorised, so a later stop still finds something to withdraw.
    vendor.deauthorizeResult = zyl::ErrorE::ExecutionError;
    EXPECT_EQ(manager.deauthorize(InternalId(1), AuthorizedByE::rfid), zyl::ErrorE::ExecutionError);
    EXPECT_TRUE(status(1).authorized.value());
}

// A card the charge point takes (or the manager gives it) while its deauthorisation is carried
// out comes after the withdrawal: the record keeps it, and the next stop reaches the charge point
// (seen: a remote stop that found the record without the card the charge point charged with did
// not stop it).
TEST_F(AuthTest, AnAuthorisationTakenWhileTheDeauthorisationIsCarriedOutStays) {
    struct Case {
        char const* name;
        bool charging;
        bool told;  // the charge point tells the card; else the manager gives it
    };
    Case const cases[] = {
        {"charging, the charge point tells a card", true, true},
        {"before charging, the charge point tells a card", false, true},
        {"before charging, the manager gives a card", false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        plugIn(1);
        ASSERT_EQ(manager.authorizeSession("K1", AuthorizedByE::rfid, InternalId(1)), zyl::ErrorE::Ok);
        if (c.charging) manager.handleCPEvent(chargingEvent(CPEventE::ChargingStarted, InternalId(1), 0.0f));
        // The hook runs in the middle of the vendor's deauthorize call and calls back into the
        // manager, so the new card arrives before the first stop has returned. The checks below
        // need it to act on the first stop alone; on the second it would authorise K2 again.
        vendor.duringDeauthorize = [&] {
            if (!c.told) {
                // A failed ASSERT leaves just this lambda and not the test, so the checks after
                // the stop still run.
                ASSERT_EQ(manager.authorizeSession("K2", AuthorizedByE::rfid, InternalId(1)),
                          zyl::ErrorE::Ok);
                return;
            }
            CPEventData card = event(CPEventE::Authorized, InternalId(1));
            card.session.token = "K2";
            card.session.authorizedBy = AuthorizedByE::rfid;
            manager.handleCPEvent(card);
        };
        vendor.takeCalls();
        ASSERT_EQ(manager.deauthorize(InternalId(1), AuthorizedByE::remote), zyl::ErrorE::Ok);
        EXPECT_TRUE(status(1).authorized.value());
        EXPECT_EQ(text(status(1).token.value()), "K2");
        // The first stop finishes after K2 was accepted, and its closing step must not mark the
        // new authorisation as done.
        EXPECT_NE(text(status(1).charging_state.value()), "charging_done");
        // This stop has to reach the vendor again, which needs the record to still hold K2.
        ASSERT_EQ(manager.deauthorize(InternalId(1), AuthorizedByE::remote), zyl::ErrorE::Ok);
        EXPECT_FALSE(status(1).authorized.value());
        // A card reported by the charge point itself is not sent back to the vendor. One given by
        // the manager is, so its authorize call appears between the two stops.
        std::vector<std::string> const calls =
            c.told ? std::vector<std::string>{"deauthorize 1", "deauthorize 1"}
                   : std::vector<std::string>{"deauthorize 1", "authorize 1 K2 rfid", "deauthorize 1"};
        EXPECT_EQ(vendor.takeCalls(), calls);
        // Removes the vehicle, so the next case begins with a new plug-in.
        unplug(1);
    }
}

// The listeners hear the events in the order the manager took them, whichever thread tells
// them: a card another thread presents in the instant after an authorisation was withdrawn
// (here: from the LED call between the withdrawal and its telling) is heard after the withdrawal.
TEST_F(AuthTest, ListenersHearTheEventsInTheOrderTheManagerTookThem) {
    // Notes each event as its number and token, so both the order and the token an event carried
    // can be compared.
    struct TokenListener : kesl::cp::CPEventListener {
        void onCPEvent(CPEventData const& event) override {
            heard.push_back(std::to_string(static_cast<uint32_t>(event.event)) + " " + text(event.session.token));
        }
        std::vector<std::string> heard;
    };
    plugIn(1);
    ASSERT_EQ(manager.authorizeSession("K1", AuthorizedByE::rfid, InternalId(1)), zyl::ErrorE::Ok);
    TokenListener listener;
    manager.addEventListener(&listener);
    bool presented = false;
    leds.onPersistent = [&](kesl::PersistentEffectE effect) {
        // The withdrawal turns the LED to ChargingDone, and that is the moment to slip in the new
        // card. The flag is set before the event is handed over, so a further LED call from within
        // it can't present the card twice.
        if (presented || effect != kesl::PersistentEffectE::ChargingDone) return;
        presented = true;
        CPEventData card = event(CPEventE::Authorized, InternalId(1));
        card.session.token = "K2";
        card.session.authorizedBy = AuthorizedByE::rfid;
        manager.handleCPEvent(card);
    };
    ASSERT_EQ(manager.deauthorize(InternalId(1), AuthorizedByE::rfid), zyl::ErrorE::Ok);
    ASSERT_TRUE(presented);
    // 11 is the withdrawal and 10 the authorisation. The withdrawal is heard first and still names
    // K1, although the record already holds K2 when the listener is told.
    EXPECT_EQ(listener.heard, (std::vector<std::string>{"11 K1", "10 K2"}));
    EXPECT_EQ(text(status(1).token.value()), "K2");
    // The hook refers to local variables of this test and the listener is one itself, so both are
    // detached before they go out of scope.
    leds.onPersistent = nullptr;
    manager.removeEventListener(&listener);
}

TEST_F(AuthTest, DeauthorizeByTokenClearsPendingAndStopsTheFirstHolder) {
    // Pending: untouched by deauthorize(id), cleared by deauthorize(token).
    ASSERT_EQ(manager.authorizeSession("wait", AuthorizedByE::rfid, InternalId(3)), zyl::ErrorE::Ok);
    // Ok although nothing was authorised: by id, a charge point that is merely pending counts as
    // having nothing to stop, and its token keeps waiting.
    EXPECT_EQ(manager.deauthorize(InternalId(3), AuthorizedByE::rfid), zyl::ErrorE::Ok);
    EXPECT_TRUE(status(3).auth_pending.value());
    EXPECT_EQ(manager.deauthorize(zyl::String("wait")), zyl::ErrorE::Ok);
    EXPECT_FALSE(status(3).auth_pending.value());
    EXPECT_EQ(text(status(3).token.value()), "");

    // Both charge points now charge with the same card, so the token alone does not say which one
    // is meant.
    for (uint32_t id : {1u, 2u}) {
        plugIn(id);
        ASSERT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, InternalId(id)), zyl::ErrorE::Ok);
        manager.handleCPEvent(chargingEvent(CPEventE::ChargingStarted, InternalId(id), 0.0f));
    }
    vendor.takeCalls();
    EXPECT_EQ(manager.deauthorize(zyl::String("card")), zyl::ErrorE::Ok);
    // One call stops one charge point, here the lower id; the other keeps its authorisation.
    EXPECT_FALSE(status(1).authorized.value());
    EXPECT_TRUE(status(2).authorized.value());
    EXPECT_EQ(vendor.takeCalls(), std::vector<std::string>{"deauthorize 1"});
    EXPECT_EQ(manager.deauthorize(zyl::String("nobody")), zyl::ErrorE::NotFound);
}

TEST_F(AuthTest, GetCPsWithTokenCountsAuthorisedPendingAndSessions) {
    plugIn(1);
    ASSERT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, InternalId(1)), zyl::ErrorE::Ok);
    ASSERT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, InternalId(3)),
              zyl::ErrorE::Ok);  // pending
    // Charge point 1 is authorised and 3 just pending, yet both are found, in ascending order of
    // id.
    EXPECT_EQ(manager.getCPsWithToken("card", AuthorizedByE::rfid),
              (std::vector<InternalId>{InternalId(1), InternalId(3)}));
    // The source has to match as well as the token.
    EXPECT_TRUE(manager.getCPsWithToken("card", AuthorizedByE::ocpp).empty());
}

TEST_F(AuthTest, ConnectorNumbers) {
    {
        // The connector numbers are changed under the manager's lock, since its own methods read
        // the same records.
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex);
        // Charge point 3 takes connector 1 and charge point 1 takes connector 3. Charge point 2
        // has no number set here and is reached by the one left over, 2.
        record(3).config.connector_id.set(1u);
        record(1).config.connector_id.set(3u);
    }
    struct Case {
        unsigned connector;
        zyl::ErrorE result;
        // -1 equals no id, so the loop below then expects all three charge points to stay
        // unauthorised.
        int authorized;  // -1: none
    };
    Case const cases[] = {
        {1, zyl::ErrorE::Ok, 3},  // configured numbers
        {3, zyl::ErrorE::Ok, 1},
        {2, zyl::ErrorE::Ok, 2},  // the free number
        {0, zyl::ErrorE::NotFound, -1}, {4, zyl::ErrorE::NotFound, -1},
    };
    for (Case const& c : cases) {
        for (uint32_t id : {1u, 2u, 3u}) {
            // Clears the result of the case before, so that a set flag can be put down to the
            // connector just tried.
            status(id).authorized.set(false);
        }
        EXPECT_EQ(manager.authorizeByConnectorId(c.connector, "t", AuthorizedByE::ocpp), c.result)
            << c.connector;
        for (uint32_t id : {1u, 2u, 3u}) {
            EXPECT_EQ(status(id).authorized.value(), static_cast<int>(id) == c.authorized) << c.connector;
        }
    }
    ASSERT_EQ(manager.authorizeByConnectorId(1, "t", AuthorizedByE::ocpp), zyl::ErrorE::Ok);
    // An rfid stop may not end an ocpp authorisation, even when addressed by connector; the flag
    // below shows it was kept.
    manager.deauthorizeByConnectorId(1, AuthorizedByE::rfid);
    EXPECT_TRUE(status(3).authorized.value());
    EXPECT_EQ(manager.deauthorizeByConnectorId(4, AuthorizedByE::ocpp), zyl::ErrorE::NotFound);
    manager.deauthorizeByConnectorId(1, AuthorizedByE::ocpp);
    EXPECT_FALSE(status(3).authorized.value());
}

TEST_F(AuthTest, DeauthorizeBySourceWithdrawsOnlyThatSource) {
    plugIn(1);
    plugIn(2);
    ASSERT_EQ(manager.authorizeSession("a", AuthorizedByE::ocpp, InternalId(1)), zyl::ErrorE::Ok);
    ASSERT_EQ(manager.authorizeSession("b", AuthorizedByE::rfid, InternalId(2)), zyl::ErrorE::Ok);
    testlog::LogCapture log;
    manager.deauthorizeBySource(AuthorizedByE::ocpp);
    EXPECT_FALSE(status(1).authorized.value());
    EXPECT_TRUE(status(2).authorized.value());
    // The number in the message counts the charge points stopped, here just the one authorised by
    // ocpp.
    EXPECT_TRUE(log.contains("Stopped 1 charging session(s) for disabled protocol ocpp"));
}

// Counts the lines that contain the text; a line with several matches counts once.
int countLines(testlog::LogCapture const& log, std::string const& part) {
    int n = 0;
    for (auto const& line : log.lines()) {
        n += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST_F(AuthTest, MaintenanceActsOncePerTransitionAndClearsPending) {
    // Charge point 1 gets a running session and 2 a pending card, so entering maintenance has one
    // of each to withdraw.
    plugIn(1);
    ASSERT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, InternalId(1)), zyl::ErrorE::Ok);
    manager.handleCPEvent(chargingEvent(CPEventE::ChargingStarted, InternalId(1), 0.0f));
    ASSERT_EQ(manager.authorizeSession("wait", AuthorizedByE::rfid, InternalId(2)), zyl::ErrorE::Ok);
    vendor.takeCalls();
    // The vendor keeps refusing: the session stays, but it is not asked again.
    vendor.deauthorizeResult = zyl::ErrorE::ExecutionError;

    testlog::LogCapture log;
    for (int pass = 0; pass < 5; ++pass) {
        // The first argument turns on automatic authorisation, the second maintenance. The refused
        // stop leaves charge point 1 authorised on all five passes, so a single log line proves
        // that the change into maintenance triggers the withdrawal and not the state itself.
        manager.checkAuthTimers(true, true);
    }
    EXPECT_EQ(countLines(log, "Maintenance mode — deauthorizing CP 1"), 1);
    EXPECT_EQ(countLines(log, "Maintenance mode — deauthorizing CP 2"), 1);
    EXPECT_FALSE(status(2).auth_pending.value());
    EXPECT_EQ(text(status(2).token.value()), "");
    // The pending card on 2 is dropped without a vendor call, as the vendor had not been told of
    // it.
    EXPECT_EQ(vendor.takeCalls(), std::vector<std::string>{"deauthorize 1"});
    // No automatic authorisation while in maintenance.
    plugIn(3);
    // Automatic authorisation is switched on and a vehicle is waiting, so maintenance alone keeps
    // charge point 3 unauthorised.
    manager.checkAuthTimers(true, true);
    EXPECT_FALSE(status(3).authorized.value());

    // Leaving and entering maintenance again acts again.
    manager.checkAuthTimers(false, false);
    // A pass outside maintenance has to come first; without it this call would count as more of
    // the same period and log nothing.
    manager.checkAuthTimers(false, true);
    EXPECT_EQ(countLines(log, "Maintenance mode — deauthorizing CP 1"), 2);
}

TEST_F(AuthTest, AutoAuthorisesIdleChargePointsAndRetriesRefusalsQuietly) {
    plugIn(2);
    // Automatic authorisation without maintenance: the waiting vehicle needs neither a card nor a
    // timer, and the source is recorded as auto.
    manager.checkAuthTimers(true, false);
    EXPECT_TRUE(status(2).authorized.value());
    EXPECT_EQ(text(status(2).token.value()), "auto");
    EXPECT_EQ(record(2).authorizedBy, AuthorizedByE::auto_);

    plugIn(3);
    vendor.authorizeResult = zyl::ErrorE::DeviceNotReadyForOperation;
    testlog::LogCapture log;
    for (int pass = 0; pass < 3; ++pass) {
        manager.checkAuthTimers(true, false);
    }
    EXPECT_FALSE(status(3).authorized.value());
    int infoLines = 0;
    for (auto const& line : log.lines()) {
        // Adds 1 for a match at info level. Attempts logged at another level are left out, which
        // is how the quiet retries are told apart from the first one.
        infoLines += line.level == spdlog::level::info &&
                     line.text.find("Auto-authorize — authorizing CP 3") != std::string::npos;
    }
    EXPECT_EQ(infoLines, 1);
    vendor.authorizeResult = zyl::ErrorE::Ok;
    // No new event is needed: the next pass tries the waiting vehicle again and succeeds once the
    // vendor accepts.
    manager.checkAuthTimers(true, false);
    EXPECT_TRUE(status(3).authorized.value());
}

// A weekly timer open (or closed) around the current local time, every day.
kesl::AuthTimer timerAroundNow(bool open) {
    std::time_t const now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Seconds since local midnight, the unit that the start and stop times below are given in.
    long const second = local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
    // Open runs from an hour ago to an hour ahead; closed begins an hour ahead and lasts an hour.
    // The margins keep a test from crossing an edge while it runs.
    long const start = open ? second - 3600 : second + 3600;
    long const stop = open ? second + 3600 : second + 7200;
    kesl::AuthTimer timer;
    timer.internal_id.set(InternalId(4242));
    // Wraps into one day. At 00:30 the open window starts at 1800 - 3600 = -1800, which becomes
    // 84600, or 23:30. Near midnight the start is thus later than the stop, and the manager has to
    // treat that as a window across midnight.
    timer.start_time = zyl::time::Sec((start + 86400) % 86400);
    timer.stop_time = zyl::time::Sec((stop + 86400) % 86400);
    // With each weekday set, the window applies on either side of midnight.
    timer.day_of_week = {0, 1, 2, 3, 4, 5, 6};
    return timer;
}

void setTimers(std::vector<kesl::AuthTimer> timers) {
    // The timer list is static and shared, so it is replaced under its own lock, and a test that
    // fills it has to empty it again.
    zyl::LockGuard<zyl::Mutex> lock(kesl::AuthTimerManager::m_lock);
    kesl::AuthTimerManager::m_authTimerList = std::move(timers);
}

TEST_F(AuthTest, TimerWindowAuthorisesAndItsEndWithdrawsTimerAuthorisationsOnce) {
    plugIn(1);
    plugIn(2);
    // Charge point 2 gets a card authorisation as a contrast: the timer must neither replace it
    // nor withdraw it.
    ASSERT_EQ(manager.authorizeSession("card", AuthorizedByE::rfid, InternalId(2)), zyl::ErrorE::Ok);
    setTimers({timerAroundNow(true)});
    manager.checkAuthTimers(true, false);
    // Automatic authorisation was switched on for the same pass, so this shows that an open window
    // takes precedence over it.
    EXPECT_EQ(record(1).authorizedBy, AuthorizedByE::timer);
    EXPECT_EQ(text(status(1).token.value()), "timer");
    plugIn(3);
    manager.checkAuthTimers(true, false);
    // No automatic authorisation on a pass of an open window.
    EXPECT_EQ(record(3).authorizedBy, AuthorizedByE::timer);

    setTimers({timerAroundNow(false)});
    vendor.takeCalls();
    testlog::LogCapture log;
    // The refusing vendor leaves both timer authorisations in place, so the second pass would find
    // them again. Two log lines over two passes, one for each of charge points 1 and 3, show that
    // the end of the window is acted on once.
    vendor.deauthorizeResult = zyl::ErrorE::ExecutionError;
    manager.checkAuthTimers(false, false);
    manager.checkAuthTimers(false, false);
    EXPECT_EQ(countLines(log, "Timer window ended — deauthorizing CP"), 2);
    EXPECT_EQ(vendor.takeCalls(), (std::vector<std::string>{"deauthorize 1", "deauthorize 3"}));
    // The card authorisation of charge point 2 outlives the window, because withdrawal goes by the
    // recorded source.
    EXPECT_TRUE(status(2).authorized.value());
    // Empties the shared list, or later tests would run with this timer.
    setTimers({});
}

// A bare event without data of its own, so a clone is simply a new one. Its first constructor
// argument is the type that the log line shows as 31.
struct Probe : zyl::event::EventBase {
    Probe() : EventBase(31, 0, 0) {}
    zyl::UniquePtr<EventBase> clone() const override { return zyl::makeUnique<Probe>(); }
};

TEST_F(AuthTest, ListenerSetAndRfidFilter) {
    RecordingListener listener;
    manager.addEventListener(&listener);
    // Adding the same listener twice keeps one entry, so it isn't told of an event twice.
    manager.addEventListener(&listener);
    EXPECT_EQ(manager.listeners.size(), 1u);
    RecordingListener unknown;
    // Removing a listener that was not added must leave the others in place.
    manager.removeEventListener(&unknown);
    EXPECT_EQ(manager.listeners.size(), 1u);

    Probe probe;
    testlog::LogCapture log;
    // The filter is called directly and on the class, so it needs no manager state; it logs the
    // event and answers false.
    EXPECT_FALSE(GeneralCPManager::rfidEventFilter(probe));
    EXPECT_TRUE(log.contains("[GeneralCPManager] RFID event observed: type=31"));
}

TEST_F(AuthTest, RfidFeedbackEffects) {
    // Id 99 is not registered and must be passed over without stopping the effect for 2.
    manager.showRfidAcceptedEffect({InternalId(2), InternalId(99)});
    manager.showRfidRejectedEffect();
    std::vector<std::pair<uint32_t, uint32_t>> temporary;
    for (auto const& call : leds.calls) {
        // Persistent effects are left out, since the LED fake records both kinds in one list.
        if (!call.persistent) {
            temporary.emplace_back(*call.zone, call.effect);
        }
    }
    // Pairs of zone and effect: the accepted effect 1 shows just on zone 1, that of charge point
    // 2, while the rejected effect 2 shows on all three zones.
    EXPECT_EQ(temporary, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {0, 2}, {1, 2}, {2, 2}}));
}

}  // namespace
