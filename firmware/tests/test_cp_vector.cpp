// The Vector vSECC vendor layer: charge points listed in the process's charge-point manager,
// connector numbers by list position, and the requests the vendor manager accepts.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cp_manager_support.h"
#include "kesl/cp/manufacturer/vector/vector_vsecc_factory.h"
#include "kesl/cp/manufacturer/vector/vector_vsecc_vendor_manager.h"
#include "support/log_lines.h"

using namespace cptest;
using kesl::cp::CPCreationContext;
using kesl::cp::CPCreationResult;
using kesl::cp::VectorVSECCFactory;
using kesl::cp::vector::vsecc::VectorVendorManager;
using nlohmann::json;
using testsupport::LogLines;
using zyl::ErrorE;

namespace {

// Expected log lines are built from the id's own text form, so they match whatever id the factory
// hands out.
std::string idText(InternalId id) { return text(id.toString()); }

// The factory and the manager are process-wide singletons, so a charge point left by one test
// would still be listed in the next. The fixture therefore records the ids it creates and removes
// them at the end.
class VectorTest : public ::testing::Test {
protected:
    // The saved charging points start as an empty array, so entries read back later come from the
    // running test.
    void SetUp() override {
        configFile();
        setChargingPoints(json::array());
    }
    // The session flag is cleared before removal because the manager can refuse to remove a charge
    // point with an active session. The inner braces release the manager's mutex before remove()
    // is called.
    void TearDown() override {
        for (InternalId id : created) {
            // A test may already have removed an id itself, as ConnectorsFollowTheListOrder does,
            // and removing it again would return NotFound.
            if (factory().exists(id)) {
                {
                    zyl::LockGuard<zyl::Mutex> lock(manager().mutex);
                    auto it = manager().cps.find(id);
                    if (it != manager().cps.end()) it->second.sessionActive = false;
                }
                EXPECT_EQ(factory().remove(id, true), ErrorE::Ok);
            }
        }
        // Leftovers would shift the connector numbers of later tests and use up places under the
        // limit of eight.
        EXPECT_EQ(factory().count(), 0u);
    }

    static GeneralCPManager& manager() { return GeneralCPManager::instance(); }
    static VectorVSECCFactory& factory() { return VectorVSECCFactory::instance(); }

    // Leaves the context's id at its default, so the factory chooses one. The checks are EXPECT
    // because a fatal ASSERT needs a function returning void; after a failure the id is still
    // returned but is not recorded for teardown.
    InternalId create(json entry = json::object(), bool callerRegisters = false) {
        CPCreationContext context;
        context.config = std::move(entry);
        context.callerRegisters = callerRegisters;
        CPCreationResult const result = factory().create(context);
        EXPECT_EQ(result.error, ErrorE::Ok) << text(result.message);
        EXPECT_EQ(result.consumer, nullptr);
        if (result.error == ErrorE::Ok) created.push_back(result.internalId);
        return result.internalId;
    }

    // Ids for TearDown() to remove. A test that calls the factory directly and succeeds has to add
    // its id here itself.
    std::vector<InternalId> created;
    LogLines log;
    FakeDevice device;
    // Nothing is passed to the vendor manager, yet it finds the charge points created through the
    // factory singleton.
    VectorVendorManager vendor;
};

}  // namespace

TEST(VectorFactory, CanCreate) {
    struct Case {
        json entry;
        bool accepted;
    };
    // A non-empty manufacturer decides alone and ignores case: "vector" with flow "ac" is
    // accepted, another name with "dc" is not. With the manufacturer missing or empty, the current
    // flow decides and must be DC, so an empty object is refused.
    Case const cases[] = {
        {{{"manufacturer", "VECTOR"}}, true},
        {{{"manufacturer", "vector"}, {"current_flow", "ac"}}, true},
        {{{"manufacturer", "didodoza"}, {"current_flow", "dc"}}, false},
        {{{"manufacturer", ""}, {"current_flow", "DC"}}, true},
        {{{"current_flow", "dc"}}, true},
        {{{"current_flow", "ac"}}, false},
        {json::object(), false},
        {{{"manufacturer", "abb"}}, false},
    };
    VectorVSECCFactory const& factory = VectorVSECCFactory::instance();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        EXPECT_EQ(factory.canCreate(c.entry), c.accepted);
    }
    // A value of the wrong JSON type throws instead of counting as a refusal, so a caller has to
    // be ready for the exception.
    EXPECT_THROW(factory.canCreate({{"manufacturer", 2}}), json::type_error);
    EXPECT_THROW(factory.canCreate({{"current_flow", true}}), json::type_error);
    EXPECT_EQ(factory.vendor(), kesl::cp::VendorE::Vector);
    EXPECT_STREQ(factory.vendorName(), "vector");
    EXPECT_EQ(factory.maxCount(), 8u);
}

TEST_F(VectorTest, ListedAsAnOfflineDCChargePointWithItsConfiguration) {
    InternalId const id = create({{"manufacturer", "VECTOR"},
                                  {"name", "Bay 3"},
                                  {"outlet_type", "cable"},
                                  {"outlet_standard", "ccs2"},
                                  {"current_flow", "dc"}});
    // Zero is the id a refused creation returns, so it cannot stand for a listed charge point.
    ASSERT_NE(id.value(), 0u);
    EXPECT_TRUE(log.contains(spdlog::level::info, "VectorVSECCFactory::create - Creating Vector vSECC CP"));
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "VectorVSECCFactory: Populated config for CP " + idText(id) +
                                              " - name: Bay 3, outlet_type: cable, outlet_standard: ccs2"));
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "VectorVSECCFactory: Created Vector vSECC CP with internal_id " + idText(id)));
    // Counted instead of merely searched for, because the message must appear once per creation
    // and not repeat.
    EXPECT_EQ(log.count("VectorVSECCFactory: CP " + idText(id) + " has no controller link; it stays offline"),
              1u);
    EXPECT_TRUE(factory().exists(id));
    // Without a controller link there is no current consumer to hand out; create() reports null
    // for the same reason.
    EXPECT_EQ(factory().getConsumer(id), nullptr);

    kesl::cp::general::DeveloperConfig config;
    ASSERT_EQ(manager().developerGetConfig(id, config), ErrorE::Ok);
    // The entry said "VECTOR"; the stored configuration, and the saved one below, hold the
    // lower-case form.
    EXPECT_EQ(text(config.manufacturer), "vector");
    EXPECT_EQ(text(config.name), "Bay 3");
    // The DC power defaults of the registration stay.
    EXPECT_EQ(config.charging_power_max.value(), 150000u);
    EXPECT_EQ(config.charging_power_limit.value(), 150000u);
    EXPECT_EQ(config.sync_version.value(), device.syncVersion);

    // Stays JSON null if no entry carries the id, which the is_object() check then catches. The
    // default of 0 for a missing internal_id cannot match, since the id was asserted to be
    // non-zero.
    json saved;
    for (json const& entry : savedChargingPoints()) {
        if (entry.value("internal_id", 0u) == id.value()) saved = entry;
    }
    ASSERT_TRUE(saved.is_object()) << savedChargingPoints().dump();
    EXPECT_EQ(saved.value("manufacturer", ""), "vector");
    EXPECT_EQ(saved.value("current_flow", ""), "dc");

    // Nothing reports its state: the status says unknown.
    kesl::cp::general::GeneralStatus status;
    ASSERT_EQ(manager().userGetStatus(id, status), ErrorE::Ok);
    EXPECT_EQ(status.connection_state.value(), kesl::cp::common::ConnectionStateE::unknown);
    EXPECT_EQ(text(status.charging_state), "unknown");
    EXPECT_EQ(status.vehicle_state.value(), VehicleStateE::unknown);
    EXPECT_EQ(status.current_flow.value(), CurrentFlowE::dc);
}

TEST_F(VectorTest, CallerRegistersAndEmptyEntries) {
    // Start-up registers the charge point itself: the factory only lists it.
    InternalId const given(7301);
    CPCreationContext context;
    context.internalId = given;
    context.config = {{"manufacturer", "vector"}, {"name", "boot"}};
    // With this flag the factory keeps the given id and lists it but leaves the manager alone, so
    // getIds() is still empty until registerCP() runs.
    context.callerRegisters = true;
    CPCreationResult const result = factory().create(context);
    ASSERT_EQ(result.error, ErrorE::Ok);
    EXPECT_EQ(result.internalId, given);
    EXPECT_TRUE(factory().exists(given));
    EXPECT_TRUE(manager().getIds().empty());
    ASSERT_EQ(manager().registerCP(given, CurrentFlowE::dc, nullptr), ErrorE::Ok);
    // Recorded after registration, so that TearDown() removes a charge point both the factory and
    // the manager know.
    created.push_back(given);

    // An empty entry skips the configuration step altogether: no "Populated" line is logged and
    // the manufacturer stays empty instead of becoming "vector".
    InternalId const bare = create();
    EXPECT_FALSE(log.contains("Populated config for CP " + idText(bare)));
    kesl::cp::general::DeveloperConfig config;
    ASSERT_EQ(manager().developerGetConfig(bare, config), ErrorE::Ok);
    EXPECT_EQ(text(config.manufacturer), "");
}

TEST_F(VectorTest, NinthRefused) {
    for (int i = 0; i < 8; ++i) create();
    // Set up after the eight successful creations, so the refusal is looked for in the output of
    // the ninth call.
    LogLines refusal;
    CPCreationResult const result = factory().create(CPCreationContext());
    EXPECT_EQ(result.error, ErrorE::MaximumItemCountReached);
    EXPECT_EQ(text(result.message), "Maximum Vector vSECC CP count reached");
    EXPECT_EQ(result.internalId.value(), 0u);
    EXPECT_TRUE(refusal.contains(spdlog::level::err, "Cannot create Vector CP - maximum count reached (8)"));
    // A refused creation must leave both lists as they were, with eight entries in the factory and
    // eight in the manager.
    EXPECT_EQ(factory().count(), 8u);
    EXPECT_EQ(manager().getIds().size(), 8u);
}

TEST_F(VectorTest, IdOfAnotherChargePointIsRefused) {
    InternalId const taken(7302);
    // The id is known to the manager but not to the factory, so the clash can be found only by
    // asking the manager.
    ASSERT_EQ(manager().registerCP(taken, CurrentFlowE::ac, nullptr), ErrorE::Ok);
    CPCreationContext context;
    context.internalId = taken;
    context.config = {{"manufacturer", "vector"}, {"name", "intruder"}};
    CPCreationResult const result = factory().create(context);
    EXPECT_EQ(result.error, ErrorE::ItemAlreadyExists);
    EXPECT_FALSE(factory().exists(taken));
    kesl::cp::general::DeveloperConfig config;
    ASSERT_EQ(manager().developerGetConfig(taken, config), ErrorE::Ok);
    // The name is still empty: the refused entry's configuration was not written over the charge
    // point that owns the id.
    EXPECT_EQ(text(config.name), "");
    // The factory never listed this id, so TearDown() would not remove it from the manager.
    manager().unregisterCP(taken);
}

TEST_F(VectorTest, ConnectorsFollowTheListOrder) {
    InternalId const a = create();
    InternalId const b = create();
    InternalId const c = create();
    // Connector numbers count from 1 in creation order, which makes the third charge point
    // connector 3.
    EXPECT_EQ(vendor.authorize(c, "card", AuthorizedByE::rfid), ErrorE::Ok);
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "[VectorVendorManager] Authorize requested for connector 3"));

    // Removing the first entry moves the others up: b goes from connector 2 to 1, and c from 3 to
    // 2. A connector number is therefore no lasting key; the internal id is.
    ASSERT_EQ(factory().remove(a, false), ErrorE::Ok);
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "VectorVSECCFactory::remove - Removing Vector CP " + idText(a)));
    EXPECT_TRUE(log.contains(spdlog::level::info, "VectorVSECCFactory: Removed Vector CP " + idText(a)));
    EXPECT_FALSE(vendor.ownsCP(a));
    EXPECT_EQ(factory().count(), 2u);
    // Cleared so that the counts below see just the requests made after the removal.
    log.clear();
    EXPECT_EQ(vendor.authorize(c, "card", AuthorizedByE::rfid), ErrorE::Ok);
    EXPECT_EQ(log.count("[VectorVendorManager] Authorize requested for connector 2"), 1u);
    EXPECT_EQ(vendor.deauthorize(b), ErrorE::Ok);
    EXPECT_EQ(log.count("[VectorVendorManager] Deauthorize requested for connector 1"), 1u);
}

TEST_F(VectorTest, RequestsTheVendorRefuses) {
    InternalId const id = create();
    InternalId const other(7303);  // another vendor's charge point
    ASSERT_EQ(manager().registerCP(other, CurrentFlowE::ac, nullptr), ErrorE::Ok);
    log.clear();
    EXPECT_TRUE(vendor.ownsCP(id));
    EXPECT_FALSE(vendor.ownsCP(other));
    EXPECT_EQ(vendor.authorize(other, "card", AuthorizedByE::rfid), ErrorE::NotFound);
    EXPECT_EQ(vendor.deauthorize(other), ErrorE::NotFound);
    // A charge point the vendor does not own is turned away without a log line, which also shows
    // that no connector request was made for it.
    EXPECT_TRUE(log.lines().empty());
    for (char const* token : {"", "card"}) {
        SCOPED_TRACE(token);
        // The explicit zyl::String picks the overload that takes a token, not the one that takes
        // an id. It answers NotFound even for "card", while pause and resume are unsupported
        // whatever the token.
        EXPECT_EQ(vendor.deauthorize(zyl::String(token)), ErrorE::NotFound);
        EXPECT_EQ(vendor.pauseCharging(token), ErrorE::NotSupported);
        EXPECT_EQ(vendor.resumeCharging(token), ErrorE::NotSupported);
    }
    manager().unregisterCP(other);
}

TEST_F(VectorTest, UpdateGoesToTheManager) {
    InternalId const id = create({{"manufacturer", "vector"}});
    EXPECT_EQ(factory().update(id, {{"name", "renamed"}}, kesl::cp::PrivilegesE::User), ErrorE::Ok);
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "VectorVSECCFactory::update - Updating Vector CP " + idText(id)));
    kesl::cp::general::DeveloperConfig config;
    // The new name is read back from the manager, which holds the configuration; the factory
    // passes the change on.
    ASSERT_EQ(manager().developerGetConfig(id, config), ErrorE::Ok);
    EXPECT_EQ(text(config.name), "renamed");

    // An id that was never created: update and removal both return NotFound and log an error
    // naming the id.
    InternalId const unknown(7304);
    EXPECT_EQ(factory().update(unknown, {{"name", "x"}}, kesl::cp::PrivilegesE::User), ErrorE::NotFound);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Vector CP 7304 not found for update"));
    EXPECT_EQ(factory().remove(unknown, false), ErrorE::NotFound);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Vector CP 7304 not found for removal"));
}

TEST_F(VectorTest, RemovalRefusedByTheManagerKeepsTheList) {
    InternalId const a = create();
    InternalId const b = create();
    {
        // The session flag is set directly in the manager's map, so the manager's own mutex has to
        // be held for the write.
        zyl::LockGuard<zyl::Mutex> lock(manager().mutex);
        manager().cps.at(a).sessionActive = true;
    }
    EXPECT_EQ(factory().remove(a, false), ErrorE::DeviceNotReadyForOperation);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to remove Vector CP from GeneralCPManager: 32"));
    EXPECT_TRUE(factory().exists(a));
    EXPECT_EQ(factory().count(), 2u);
    // Connector 2 for b proves that a kept its place. Had the factory dropped a before the manager
    // agreed, b would have become connector 1. TearDown() clears the session flag so that a can be
    // removed.
    EXPECT_EQ(factory().connectorId(b), zyl::Optional<uint32_t>(2u));
}
