// Card-reader endpoints through the server on 127.0.0.1 with a token: the reader simulator
// driving a simulated charge point through the process's RFID and charge-point managers, with
// the card store in a scratch SQLite file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db_test_support.h"
#include "http_token_test.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/simulator/simulator_factory.h"
#include "kesl/cp/simulator/simulator_manager.h"
#include "kesl/rfid/rfid_manager.h"

namespace {

using httptest::Reply;
using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using kesl::cp::simulator::SimAction;
using kesl::cp::simulator::SimActionKindE;
using kesl::cp::simulator::SimulatorManager;
using kesl::rfid::RFIDManager;
using nlohmann::json;

constexpr uint32_t kVirtual = 701;
constexpr uint32_t kDisabledVirtual = 702;
constexpr uint32_t kElatec = 703;

json reader(uint32_t id, const char* manufacturer, const char* model, bool enable = true) {
    return {{"manufacturer", manufacturer}, {"model", model}, {"communication", "virtual"},
            {"enable", enable},             {"internal_id", id}, {"serial", "/dev/ttyUSB9"}};
}

class RfidReaderEndpoints : public httptest::TokenHttpTest {
protected:
    json extraConfig() const override {
        return {{"rfid",
                 {{"rfid_authorization_enabled", true},
                  {"readers_config",
                   {reader(kDisabledVirtual, "virtual", "virtual", false), reader(kVirtual, "virtual", "virtual"),
                    reader(kElatec, "elatec", "twn4", false)}}}}};
    }
    void SetUp() override {
        TokenHttpTest::SetUp();
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
        ASSERT_EQ(RFIDManager::instance().initialize(), zyl::ErrorE::Ok);
    }
    void TearDown() override {
        dbtest::closeDatabase();
        TokenHttpTest::TearDown();
    }

    Reply post(const std::string& path, const std::string& body) {
        return authPost(path, {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    Reply post(const std::string& path, const json& body) { return post(path, body.dump()); }

    static void storeCard(const char* uid, bool active) {
        kesl::rfid::RFIDCardData card;
        card.uid.set(uid);
        card.active.set(active);
        RFIDManager& manager = RFIDManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(manager.mutex());
        InternalId id;
        ASSERT_EQ(manager._cardAdd(card, id), zyl::ErrorE::Ok);
    }
};

// A simulated charge point with a vehicle plugged in, without its ticker.
class SimulatedBay {
public:
    SimulatedBay() {
        static const bool s_registered = [] {
            GeneralCPManager::instance().registerVendorManager(&kesl::cp::simulator::SimulatorVendorManager::instance());
            return true;
        }();
        (void)s_registered;
        kesl::cp::CPCreationContext context;
        context.config = {{"manufacturer", "kesl_tech"}, {"model", "Simulator"}, {"name", "Bay"}};
        const kesl::cp::CPCreationResult created = kesl::cp::simulator::SimulatorFactory::instance().create(context);
        EXPECT_EQ(created.error, zyl::ErrorE::Ok);
        SimulatorManager::instance().stop();
        id = created.internalId;
        SimAction connect;
        connect.kind = SimActionKindE::ConnectVehicle;
        EXPECT_TRUE(SimulatorManager::instance().applyAction(id, connect));
    }
    ~SimulatedBay() { SimulatorManager::instance().removeCP(id); }

    // "<token>" of the session the charge point is authorised for, "" when none.
    std::string session() {
        SimulatorManager& sim = SimulatorManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(sim.mutex);
        const auto& cp = sim.cps.at(id);
        return cp.authorized ? std::string(cp.token.c_str(), cp.token.length()) : std::string();
    }

    InternalId id;
};

TEST_F(RfidReaderEndpoints, AStoredCardScannedOnTheVirtualReaderStartsAndStopsASession) {
    SimulatedBay bay;
    storeCard("04AABBCC", true);
    storeCard("04DEAD00", false);
    ASSERT_EQ(bay.session(), "");

    const json scan = {{"uid", "04AABBCC"}, {"reader_internal_id", kVirtual}};
    const json accepted = {{"success", true}, {"card_result", "accepted"}};
    EXPECT_EQ(post("/rfid/simulator/scan", scan).json(), accepted);
    EXPECT_EQ(bay.session(), "04AABBCC");
    EXPECT_EQ(GeneralCPManager::instance().getCPsWithToken("04AABBCC", kesl::cp::common::AuthorizedByE::rfid),
              std::vector<InternalId>{bay.id});
    // The same card, scanned right again, ends the session.
    EXPECT_EQ(post("/rfid/simulator/scan", scan).json(), accepted);
    EXPECT_EQ(bay.session(), "");

    // A suspended card and an unknown one leave the bay alone; the reply is the store's view.
    EXPECT_EQ(post("/rfid/simulator/scan", {{"uid", "04DEAD00"}, {"reader_internal_id", kVirtual}}).json(),
              json({{"success", true}, {"card_result", "rejected"}, {"card_reason", "deactivated"}}));
    EXPECT_EQ(post("/rfid/simulator/scan", {{"uid", "04FFFFFF"}, {"reader_internal_id", kVirtual}}).json(),
              json({{"success", true}, {"card_result", "rejected"}, {"card_reason", "not_found"}}));
    EXPECT_EQ(bay.session(), "");

    // Offline: 409 and the card is not processed; "Online" with a capital is offline too.
    const json offline = {{"success", false}, {"error", "Reader is offline"}};
    for (const char* state : {"offline", "Online"}) {
        EXPECT_EQ(post("/rfid/simulator/state", {{"reader_internal_id", kVirtual}, {"state", state}}).json(),
                  json({{"success", true}}));
        const Reply refused = post("/rfid/simulator/scan", scan);
        EXPECT_EQ(refused.status, 409) << state;
        EXPECT_EQ(refused.json(), offline) << state;
        EXPECT_EQ(bay.session(), "") << state;
    }
    EXPECT_EQ(post("/rfid/simulator/state", {{"reader_internal_id", kVirtual}, {"state", "online"}}).status, 200);
    EXPECT_EQ(post("/rfid/simulator/scan", scan).json(), accepted);
}

TEST_F(RfidReaderEndpoints, SimulatorRepliesToBadRequests) {
    struct Case {
        const char* path;
        std::string body;
        int status;
        std::string reply;
    };
    const std::string missingScan = R"({"status":"invalid_arguments"})";
    const std::string invalidId = R"({"error":"Invalid reader_internal_id","success":false})";
    const std::string notFound = R"({"error":"Virtual reader not found","success":false})";
    const std::string virtualId = std::to_string(kVirtual);
    const Case cases[] = {
        {"/rfid/simulator/scan", "{}", 400, missingScan},
        {"/rfid/simulator/scan", R"({"uid":5,"reader_internal_id":1})", 400, missingScan},
        {"/rfid/simulator/scan", R"({"uid":"04"})", 400, missingScan},
        {"/rfid/simulator/scan", "[1]", 400, missingScan},
        {"/rfid/simulator/scan", R"({"uid":"04","reader_internal_id":")" + virtualId + "\"}", 400, invalidId},
        {"/rfid/simulator/scan", "not json", 400, R"({"status":"general_error"})"},
        {"/rfid/simulator/scan", R"({"uid":"04","reader_internal_id":)" + std::to_string(kDisabledVirtual) + "}", 404,
         notFound},
        {"/rfid/simulator/scan", R"({"uid":"04","reader_internal_id":)" + std::to_string(kElatec) + "}", 404, notFound},
        {"/rfid/simulator/state", R"({"reader_internal_id":1})", 400, missingScan},
        {"/rfid/simulator/state", R"({"reader_internal_id":1,"state":true})", 400, missingScan},
        {"/rfid/simulator/state", R"({"reader_internal_id":1.5,"state":"online"})", 400, invalidId},
        {"/rfid/simulator/state", R"({"reader_internal_id":)" + std::to_string(kElatec) + R"(,"state":"online"})", 404,
         notFound},
        {"/rfid/simulator/state", "", 400, R"({"status":"general_error"})"},
        {"/rfid/simulator/state", R"({"reader_internal_id":)" + virtualId + R"(,"state":"online","x":1})", 200,
         R"({"success":true})"},
    };
    for (const Case& c : cases) {
        const Reply reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(reply.body, c.reply) << c.path << " " << c.body;
        EXPECT_EQ(reply.header("content-type"), "application/json") << c.body;
    }
    // Without the token nothing is scanned.
    EXPECT_EQ(send("POST", "/rfid/simulator/scan",
                   {"--data-binary", json{{"uid", "04"}, {"reader_internal_id", kVirtual}}.dump()})
                  .status,
              403);
}

}  // namespace
