// The Didodoza vendor layer: the translation of a "charging_points" entry into EVSE settings,
// the factory's choice of entries, the vendor manager's source mapping, and creation and
// removal through the process's EVSE and charge-point managers with a simulated board on
// RS485 channel 1.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cp_manager_support.h"
#include "kesl/cp/manufacturer/didodoza/didodoza_factory.h"
#include "kesl/cp/manufacturer/didodoza/evse/kesl_evse_manager.h"
#include "kesl/kesl_rs485_service.h"
#include "support/didodoza_board.h"
#include "support/evse_fakes.h"
#include "support/log_lines.h"
#include "support/pty_pair.h"
#include "zyl/singleton.h"

using namespace cptest;
using hardware::evse::EVSEAuthorizedByE;
using hardware::evse::EVSEChargingModeE;
using hardware::evse::EVSEOutletTypeE;
using kesl::cp::CPCreationContext;
using kesl::cp::CPCreationResult;
using kesl::cp::DidodozaEVSEFactory;
using kesl::cp::DidodozaVendorManager;
using nlohmann::json;
using testsupport::eventually;
using testsupport::LogLines;
using zyl::ErrorE;

namespace {

constexpr long kWaitMs = 15000;

std::string idText(InternalId id) { return text(id.toString()); }

size_t idsInUse() {
    zyl::LockGuard<zyl::Mutex> lock(InternalId::registryMutex());
    return InternalId::registry().size();
}

bool idInUse(InternalId id) {
    zyl::LockGuard<zyl::Mutex> lock(InternalId::registryMutex());
    return InternalId::registry().count(id) != 0;
}

CPCreationContext contextFor(json entry, bool callerRegisters = false, InternalId id = InternalId()) {
    CPCreationContext context;
    context.internalId = id;
    context.config = std::move(entry);
    context.rs485ChannelId = 5;
    context.callerRegisters = callerRegisters;
    return context;
}

}  // namespace

TEST(DidodozaTranslation, EntryKeysAndDefaults) {
    struct Case {
        json entry;
        uint32_t evseId;
        uint32_t channel;
        uint32_t priority;
        uint32_t currentDefault;
        uint32_t currentMax;
        EVSEChargingModeE mode;
        EVSEChargingModeE modeDefault;
        EVSEOutletTypeE outlet;
        zyl::Optional<uint32_t> zone;
        bool enable;
    };
    constexpr auto one = EVSEChargingModeE::OnePhase;
    constexpr auto three = EVSEChargingModeE::ThreePhase;
    constexpr auto off = EVSEChargingModeE::Off;
    constexpr auto socket = EVSEOutletTypeE::Socket;
    zyl::Optional<uint32_t> const none;
    auto const zone = [](uint32_t index) { return zyl::Optional<uint32_t>(index); };
    // clang-format off
    Case const cases[] = {
        // Nothing given: 22000 W over three phases, 16 A by default, the context's channel.
        {json::object(),                                          1, 5, 0, 16, 31, one, one, socket, none, true},
        {{{"phase_count", 1}},                                    1, 5, 0, 16, 95, one, one, socket, none, true},
        {{{"phase_count", 0}, {"charging_power_default", 2300}},  1, 5, 0, 10, 95, one, one, socket, none, true},
        {{{"charging_power_max", 7360}, {"phase_count", 1}},      1, 5, 0, 16, 32, one, one, socket, none, true},
        {{{"charging_power_max", 11000}},                         1, 5, 0, 16, 15, one, one, socket, none, true},
        {{{"charging_power_max", 11000}, {"charging_current_max", 20}},
                                                                  1, 5, 0, 16, 15, one, one, socket, none, true},
        {{{"charging_current_max", 20}},                          1, 5, 0, 16, 20, one, one, socket, none, true},
        {{{"charging_current_max", 20}, {"charging_current_max_custom", 10}},
                                                                  1, 5, 0, 16, 10, one, one, socket, none, true},
        {{{"charging_power_default", 11000}},                     1, 5, 0, 15, 31, one, one, socket, none, true},
        {{{"charging_current_max_default", 13}},                  1, 5, 0, 13, 31, one, one, socket, none, true},
        {{{"charging_current_default", 10}, {"charging_current_max_default", 13}},
                                                                  1, 5, 0, 10, 31, one, one, socket, none, true},
        {{{"charging_power_max", -100}},                          1, 5, 0, 16, 0,  one, one, socket, none, true},
        {{{"id", 4}},                                             4, 5, 0, 16, 31, one, one, socket, none, true},
        {{{"id", 4}, {"evse_id", 6}},                             6, 5, 0, 16, 31, one, one, socket, none, true},
        {{{"rs485_channel_id", 2}, {"priority", 7}},              1, 2, 7, 16, 31, one, one, socket, none, true},
        {{{"charging_mode", "3F"}},                               1, 5, 0, 16, 31, three, one, socket, none, true},
        {{{"charging_mode", "two-phase"}},                        1, 5, 0, 16, 31, one, one, socket, none, true},
        {{{"charging_mode", "off"}, {"charging_mode_default", "3-phase"}},
                                                                  1, 5, 0, 16, 31, off, three, socket, none, true},
        {{{"outlet_type", ""}},                                   1, 5, 0, 16, 31, one, one, socket, none, true},
        {{{"outlet_type", "CABLE_T2"}},                           1, 5, 0, 16, 31, one, one, EVSEOutletTypeE::CableT2, none, true},
        {{{"outlet_type", "plug"}},                               1, 5, 0, 16, 31, one, one, EVSEOutletTypeE::NotSet, none, true},
        {{{"led_zone_index", 2}},                                 1, 5, 0, 16, 31, one, one, socket, zone(2), true},
        {{{"led_zone_index", 0}},                                 1, 5, 0, 16, 31, one, one, socket, zone(0), true},
        {{{"led_zone_index", nullptr}},                           1, 5, 0, 16, 31, one, one, socket, none, true},
        {{{"led_zone_index", "2"}},                               1, 5, 0, 16, 31, one, one, socket, none, true},
        {{{"led_zone_index", 4294967295u}},                       1, 5, 0, 16, 31, one, one, socket, none, true},
        {{{"enable", false}},                                     1, 5, 0, 16, 31, one, one, socket, none, false},
    };
    // clang-format on
    for (Case const& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        kesl::EVSEInternalSet const set =
            DidodozaEVSEFactory::translate(c.entry, contextFor(c.entry, false, InternalId(77)));
        EXPECT_EQ(set.evseId.value(), c.evseId);
        EXPECT_EQ(set.rs485ChannelId.value(), c.channel);
        EXPECT_EQ(set.priority.value(), c.priority);
        EXPECT_EQ(set.chargingCurrentDefault.value(), c.currentDefault);
        EXPECT_EQ(set.chargingCurrentMaxCustom.value(), c.currentMax);
        EXPECT_EQ(set.chargingMode.value(), c.mode);
        EXPECT_EQ(set.chargingModeDefault.value(), c.modeDefault);
        EXPECT_EQ(set.outletType.value(), c.outlet);
        EXPECT_EQ(set.ledZoneIndex.value(), c.zone);
        EXPECT_EQ(set.enable.value(), c.enable);
        EXPECT_EQ(set.internalId.value(), InternalId(77));
    }
}

TEST(DidodozaTranslation, WrongTypesRaiseBeforeAnythingIsTaken) {
    configFile();
    json const entries[] = {
        {{"priority", "high"}},     {{"charging_power_max", "7kW"}},
        {{"charging_mode", 3}},     {{"enable", "yes"}},
        {{"phase_count", nullptr}}, {{"id", "4"}},
        json::array({1, 2}),        json("didodoza"),
        {{"priority", 1e30}},       {{"phase_count", -1}},
        {{"rs485_channel_id", 4294967296u}},
    };
    GeneralCPManager& manager = GeneralCPManager::instance();
    for (json const& entry : entries) {
        SCOPED_TRACE(entry.dump());
        EXPECT_THROW(DidodozaEVSEFactory::translate(entry, contextFor(entry)), json::type_error);
        size_t const ids = idsInUse();
        size_t const registered = manager.getIds().size();
        EXPECT_THROW(DidodozaEVSEFactory::instance().create(contextFor(entry)), json::type_error);
        EXPECT_EQ(idsInUse(), ids);
        EXPECT_EQ(manager.getIds().size(), registered);
        EXPECT_EQ(kesl::EVSEManager::instance().count(), 0u);
    }
}

TEST(DidodozaFactory, CanCreate) {
    struct Case {
        json entry;
        bool accepted;
    };
    Case const cases[] = {
        {json::object(), true},
        {{{"current_flow", "ac"}}, true},
        {{{"current_flow", "unknown"}}, true},
        {{{"current_flow", "DC"}}, false},
        {{{"manufacturer", "Didodoza"}}, true},
        {{{"manufacturer", "didodoza"}, {"current_flow", "dc"}}, true},
        {{{"manufacturer", "vector"}, {"current_flow", "ac"}}, false},
        {{{"manufacturer", "abb"}}, false},
        {{{"manufacturer", ""}, {"current_flow", "dc"}}, false},
        {{{"manufacturer", ""}, {"current_flow", "ac"}}, true},
    };
    DidodozaEVSEFactory const& factory = DidodozaEVSEFactory::instance();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        EXPECT_EQ(factory.canCreate(c.entry), c.accepted);
    }
    EXPECT_THROW(factory.canCreate({{"manufacturer", 5}}), json::type_error);
    EXPECT_THROW(factory.canCreate({{"current_flow", 1}}), json::type_error);
    EXPECT_EQ(factory.vendor(), kesl::cp::VendorE::Didodoza);
    EXPECT_STREQ(factory.vendorName(), "didodoza");
}

TEST(DidodozaVendor, AuthorizationSourceOfTheBoard) {
    struct Case {
        uint32_t source;
        EVSEAuthorizedByE board;
    };
    Case const cases[] = {
        {0, EVSEAuthorizedByE::Unknown}, {1, EVSEAuthorizedByE::NotCharging}, {2, EVSEAuthorizedByE::RFID},
        {3, EVSEAuthorizedByE::Timer},   {4, EVSEAuthorizedByE::Remote},      {5, EVSEAuthorizedByE::Auto},
        {6, EVSEAuthorizedByE::Remote},  {7, EVSEAuthorizedByE::Remote},      {8, EVSEAuthorizedByE::OCPP},
        {9, EVSEAuthorizedByE::Unknown}, {1000, EVSEAuthorizedByE::Unknown},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(DidodozaVendorManager::toEVSEAuthorizedBy(static_cast<AuthorizedByE>(c.source)), c.board);
    }
}

TEST(DidodozaFactory, UpdateIsNotImplemented) {
    LogLines log;
    EXPECT_EQ(DidodozaEVSEFactory::instance().update(InternalId(12), {{"priority", 3}},
                                                     kesl::cp::PrivilegesE::Developer),
              ErrorE::NotImplemented);
    EXPECT_TRUE(log.contains(spdlog::level::info, "DidodozaEVSEFactory::update - Updating EVSE 12"));
    EXPECT_TRUE(
        log.contains(spdlog::level::warn, "EVSE update by UUID not fully implemented in EVSEManager"));
}

namespace {

// LED effects recorded from any thread (the board's events set them on the bus thread).
class LockedLeds : public kesl::LEDEffectPort {
public:
    LockedLeds() { kesl::ledEffectSlot().install(this); }
    ~LockedLeds() override { kesl::ledEffectSlot().uninstall(this); }

    void setPersistentEffectIfZoned(zyl::Optional<uint32_t> const& zone,
                                    kesl::PersistentEffectE effect) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (zone.hasValue()) m_persistent.emplace_back(*zone, effect);
    }
    void setTemporaryEffectIfZoned(zyl::Optional<uint32_t> const&, kesl::TemporaryEffectE) override {}

    bool shown(uint32_t zone, kesl::PersistentEffectE effect) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto const& entry : m_persistent) {
            if (entry.first == zone && entry.second == effect) return true;
        }
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<uint32_t, kesl::PersistentEffectE>> m_persistent;
};

kesl::RS485Service& service() { return zyl::Singleton<kesl::RS485Service>::instance(); }

DidodozaVendorManager& vendor() {
    static DidodozaVendorManager s_vendor;
    static bool const s_registered = (GeneralCPManager::instance().registerVendorManager(&s_vendor), true);
    (void)s_registered;
    return s_vendor;
}

// The process's EVSE manager on channel 1, where one simulated board (device 1) answers.
class DidodozaBoardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pty = new testsupport::PtyPair();
        ASSERT_TRUE(s_pty->start());
        s_board = new testsupport::DidodozaBoard(*s_pty, 1);
        s_board->start();
        kesl::RS485ChannelConfig line;
        line.channelId = 1;
        line.serialPort = s_pty->nearPath();
        line.baudRate = 115200;
        ASSERT_TRUE(service().initChannel(line));
        ASSERT_TRUE(service().start());
    }
    static void TearDownTestSuite() {
        service().stop();
        s_board->stop();
        delete s_board;
        s_pty->stop();
        delete s_pty;
    }

    void SetUp() override {
        configFile();
        setChargingPoints(json::array());
        vendor();
    }
    void TearDown() override { EXPECT_EQ(kesl::EVSEManager::instance().count(), 0u); }

    static GeneralCPManager& manager() { return GeneralCPManager::instance(); }
    static DidodozaEVSEFactory& factory() { return DidodozaEVSEFactory::instance(); }

    template <typename F>
    static auto read(InternalId id, F&& f) {
        zyl::LockGuard<zyl::Mutex> lock(manager().mutex);
        return f(manager().cps.at(id));
    }
    static bool registered(InternalId id) {
        zyl::LockGuard<zyl::Mutex> lock(manager().mutex);
        return manager().cps.count(id) != 0;
    }
    static json savedEntry(InternalId id) {
        for (json const& entry : savedChargingPoints()) {
            if (entry.value("internal_id", 0u) == id.value()) return entry;
        }
        return nullptr;
    }

    static testsupport::PtyPair* s_pty;
    static testsupport::DidodozaBoard* s_board;

    LogLines log;
    LockedLeds leds;
    testsupport::FakeDevice device;
    testsupport::FakeLimiter limiter{1, 230.0f, 7360.0f};
};

testsupport::PtyPair* DidodozaBoardTest::s_pty = nullptr;
testsupport::DidodozaBoard* DidodozaBoardTest::s_board = nullptr;

}  // namespace

TEST_F(DidodozaBoardTest, AddedAtRunTimeServedAndRemoved) {
    json const entry = {{"manufacturer", "didodoza"}, {"id", 1},
                        {"charging_power_max", 7360}, {"phase_count", 1},
                        {"charging_mode", "1-phase"}, {"led_zone_index", 2}};
    CPCreationResult const result = factory().create(contextFor(entry));
    ASSERT_EQ(result.error, ErrorE::Ok) << text(result.message);
    InternalId const id = result.internalId;
    ASSERT_NE(id.value(), 0u);
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "DidodozaEVSEFactory::create - Creating EVSE with internal_id context"));
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "DidodozaEVSEFactory: Created EVSE with internal_id " + idText(id)));

    // Registered as an AC charge point with the board's consumer; the board's settings saved.
    ASSERT_NE(result.consumer, nullptr);
    EXPECT_EQ(result.consumer, factory().getConsumer(id));
    EXPECT_TRUE(factory().exists(id));
    EXPECT_EQ(factory().count(), 1u);
    EXPECT_EQ(read(id, [](kesl::cp::RegisteredCP& r) { return r.consumer; }), result.consumer);
    EXPECT_EQ(read(id, [](kesl::cp::RegisteredCP& r) { return r.currentFlow; }), CurrentFlowE::ac);
    EXPECT_TRUE(leds.shown(2, kesl::PersistentEffectE::Init));
    json const saved = savedEntry(id);
    ASSERT_TRUE(saved.is_object()) << savedChargingPoints().dump();
    EXPECT_EQ(saved.value("manufacturer", ""), "didodoza");
    EXPECT_EQ(saved.value("charging_power_max", 0u), 7360u);  // 32 A on one phase
    EXPECT_EQ(saved.value("led_zone_index", 0u), 2u);

    // The board's events reach the manager; the vendor manager passes requests to the board.
    ASSERT_TRUE(eventually(
        [&] {
            return read(id, [](kesl::cp::RegisteredCP& r) {
                return r.status.connection_state.value() == kesl::cp::common::ConnectionStateE::online;
            });
        },
        kWaitMs));
    EXPECT_TRUE(vendor().ownsCP(id));
    EXPECT_FALSE(vendor().ownsCP(InternalId(id.value() ^ 0x5A5A)));
    EXPECT_EQ(vendor().authorize(id, "card", AuthorizedByE::rfid), ErrorE::DeviceNotReadyForOperation);
    s_board->setVehicle(1);
    ASSERT_TRUE(eventually(
        [&] {
            return read(id, [](kesl::cp::RegisteredCP& r) {
                return r.status.vehicle_state.value() != VehicleStateE::not_connected;
            });
        },
        kWaitMs));
    ASSERT_EQ(manager().authorize(id, "card", AuthorizedByE::rfid), ErrorE::Ok);
    EXPECT_EQ(vendor().pauseCharging("nobody"), ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(vendor().deauthorize(zyl::String("other")), ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(vendor().deauthorize(zyl::String("card")), ErrorE::Ok);
    EXPECT_EQ(vendor().deauthorize(zyl::String("card")), ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(vendor().authorize(id, "card-2", AuthorizedByE::remote), ErrorE::Ok);
    EXPECT_EQ(vendor().deauthorize(id), ErrorE::Ok);  // whatever token holds it
    EXPECT_EQ(vendor().deauthorize(InternalId(id.value() ^ 0x5A5A)), ErrorE::NotFound);

    s_board->setVehicle(0);
    ASSERT_TRUE(eventually(
        [&] {
            return read(id, [](kesl::cp::RegisteredCP& r) {
                return r.status.vehicle_state.value() == VehicleStateE::not_connected;
            });
        },
        kWaitMs));
    EXPECT_EQ(factory().remove(id, true), ErrorE::Ok);
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "DidodozaEVSEFactory::remove - Removing EVSE " + idText(id)));
    EXPECT_FALSE(registered(id));
    EXPECT_FALSE(factory().exists(id));
    EXPECT_FALSE(idInUse(id));
    EXPECT_TRUE(savedEntry(id).is_null());
    EXPECT_EQ(factory().remove(id, false), ErrorE::NotFound);
}

TEST_F(DidodozaBoardTest, FullListRefusedWithoutDrawingAnId) {
    std::vector<InternalId> ids;
    for (uint32_t board = 1; board <= 8; ++board) {
        // As the start-up does it: the caller registers.
        CPCreationResult const result =
            factory().create(contextFor({{"evse_id", board}}, true, InternalId(7100 + board)));
        ASSERT_EQ(result.error, ErrorE::Ok);
        EXPECT_EQ(result.internalId, InternalId(7100 + board));
        EXPECT_NE(result.consumer, nullptr);
        EXPECT_FALSE(registered(result.internalId));
        ids.push_back(result.internalId);
    }
    size_t const inUse = idsInUse();
    CPCreationResult const refused = factory().create(contextFor(json::object()));
    EXPECT_EQ(refused.error, ErrorE::MaximumItemCountReached);
    EXPECT_EQ(text(refused.message), "Maximum EVSE count reached");
    EXPECT_EQ(refused.internalId.value(), 0u);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Cannot create EVSE - maximum count reached (8)"));
    EXPECT_EQ(idsInUse(), inUse);
    EXPECT_EQ(factory().count(), 8u);
    EXPECT_EQ(factory().maxCount(), 8u);
    for (InternalId id : ids) {
        EXPECT_EQ(kesl::EVSEManager::instance().removeEvse(id), ErrorE::Ok);
        InternalId::release(id);
    }
}

TEST_F(DidodozaBoardTest, IdOfAnotherChargePointIsRefused) {
    InternalId const taken(7201);
    ASSERT_EQ(manager().registerCP(taken, CurrentFlowE::dc, nullptr), ErrorE::Ok);
    CPCreationResult const result = factory().create(contextFor({{"id", 1}}, false, taken));
    EXPECT_EQ(result.error, ErrorE::ItemAlreadyExists);
    EXPECT_EQ(factory().count(), 0u);
    EXPECT_EQ(read(taken, [](kesl::cp::RegisteredCP& r) { return r.currentFlow; }), CurrentFlowE::dc);
    EXPECT_TRUE(idInUse(taken));
    manager().unregisterCP(taken);
}

TEST_F(DidodozaBoardTest, UnsavedBoardIsTakenOutAgain) {
    // config.json cannot be replaced while its temporary file's name is taken by a folder.
    std::filesystem::path const blocker = configFile().string() + ".tmp";
    ASSERT_TRUE(std::filesystem::create_directory(blocker));
    size_t const inUse = idsInUse();
    size_t const registeredBefore = manager().getIds().size();
    CPCreationResult const result = factory().create(contextFor({{"id", 1}}));
    std::filesystem::remove(blocker);

    EXPECT_NE(result.error, ErrorE::Ok);
    EXPECT_EQ(text(result.message), "Failed to add EVSE to manager");
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to add EVSE: error code "));
    EXPECT_EQ(factory().count(), 0u);
    EXPECT_EQ(manager().getIds().size(), registeredBefore);
    EXPECT_EQ(idsInUse(), inUse);
}
