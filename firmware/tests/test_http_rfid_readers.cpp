// Card-reader endpoints through the server on 127.0.0.1 with a token: the reader simulator
// driving a simulated charge point through the process's RFID and charge-point managers, with
// the card store in a scratch SQLite file; reader add, edit and remove and the RFID settings,
// checked in the manager and in the saved "rfid" section.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cp_manager_support.h"
#include "db_test_support.h"
#include "http_token_test.h"
#include "kesl/cp/general_cp_manager.h"
#include "kesl/cp/simulator/simulator_factory.h"
#include "kesl/cp/simulator/simulator_manager.h"
#include "kesl/rfid/rfid_manager.h"
#include "support/golden_table.h"

namespace {

using httptest::Reply;
using kesl::cp::GeneralCPManager;
using kesl::cp::InternalId;
using kesl::cp::simulator::SimAction;
using kesl::cp::simulator::SimActionKindE;
using kesl::cp::simulator::SimulatorManager;
using kesl::rfid::RFIDManager;
using nlohmann::json;

// The three ids stand for the cases the simulator endpoints tell apart. 701 is an enabled virtual
// reader and can scan, 702 is virtual but disabled, and 703 is disabled and of another make. A
// scan on either of the last two gets the same 404.
constexpr uint32_t kVirtual = 701;
constexpr uint32_t kDisabledVirtual = 702;
constexpr uint32_t kElatec = 703;

// The communication is "virtual" and the serial path is the same whatever make is passed, the
// Elatec entry included, so entries differ only in id, manufacturer, model and enable flag.
json reader(uint32_t id, const char* manufacturer, const char* model, bool enable = true) {
    return {{"manufacturer", manufacturer}, {"model", model}, {"communication", "virtual"},
            {"enable", enable},             {"internal_id", id}, {"serial", "/dev/ttyUSB9"}};
}

class RfidReaderEndpoints : public httptest::TokenHttpTest {
protected:
    // The disabled virtual reader is listed before the enabled one, so a lookup that took the
    // first virtual entry instead of matching the id would fail the scans on kVirtual.
    json extraConfig() const override {
        return {{"rfid",
                 {{"rfid_authorization_enabled", true},
                  {"readers_config",
                   {reader(kDisabledVirtual, "virtual", "virtual", false), reader(kVirtual, "virtual", "virtual"),
                    reader(kElatec, "elatec", "twn4", false)}}}}};
    }
    // The base fixture comes first because the database is opened under m_dir, and the RFID
    // manager starts last, with the card store already open. Each ASSERT leaves SetUp at the first
    // failure, so the manager is not initialised without a database.
    void SetUp() override {
        TokenHttpTest::SetUp();
        ASSERT_EQ(dbtest::openAt(m_dir / "database"), zyl::ErrorE::Ok);
        ASSERT_EQ(RFIDManager::instance().initialize(), zyl::ErrorE::Ok);
    }
    // Undoes SetUp in reverse: the database inside m_dir is closed while the base fixture still
    // stands.
    void TearDown() override {
        dbtest::closeDatabase();
        TokenHttpTest::TearDown();
    }

    // The body goes out byte for byte through --data-binary, so broken JSON and an empty string
    // reach the server exactly as the test wrote them.
    Reply post(const std::string& path, const std::string& body) {
        return authPost(path, {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    Reply post(const std::string& path, const json& body) { return post(path, body.dump()); }
    // Needed for string literals: a const char* converts equally well to std::string and to json,
    // so without this overload such a call would be ambiguous. Literals are sent as raw text, not
    // encoded as a JSON string.
    Reply post(const std::string& path, const char* body) { return post(path, std::string(body)); }

    // Puts the card straight into the store, past the HTTP layer. The manager's mutex is held
    // across _cardAdd, and the new id is dropped because the tests refer to cards by uid. A failed
    // ASSERT here leaves only this helper, not the calling test.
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
    // The charge-point managers are process-wide, so the static flag registers the simulator
    // vendor once however many bays are built. The checks are EXPECTs because a fatal assertion
    // cannot be used in a constructor.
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
        // With the ticker stopped, the bay's state moves only through explicit actions and
        // requests, so the checks do not depend on timing.
        SimulatorManager::instance().stop();
        id = created.internalId;
        // The vehicle has to be connected before a card is scanned: a card accepted with no bay
        // ready for it is answered "pending" instead of "authorized".
        SimAction connect;
        connect.kind = SimActionKindE::ConnectVehicle;
        EXPECT_TRUE(SimulatorManager::instance().applyAction(id, connect));
    }
    // Takes the charge point out of the shared simulator manager, so a later test does not find a
    // bay left behind by this one.
    ~SimulatedBay() { SimulatorManager::instance().removeCP(id); }

    // "<token>" of the session the charge point is authorised for, "" when none.
    std::string session() {
        // The lock covers both the lookup and the copy of the token, and the returned string stays
        // valid after it is released. at() throws if the bay is no longer registered, which fails
        // the test instead of creating an empty entry.
        SimulatorManager& sim = SimulatorManager::instance();
        zyl::LockGuard<zyl::Mutex> lock(sim.mutex);
        const auto& cp = sim.cps.at(id);
        return cp.authorized ? std::string(cp.token.c_str(), cp.token.length()) : std::string();
    }

    InternalId id;
};

// The steps build on each other and must keep their order: the first scan opens the session, the
// second closes it, and the last one depends on that closed session with the car still plugged in.
TEST_F(RfidReaderEndpoints, AStoredCardScannedOnTheVirtualReaderStartsAndStopsASession) {
    SimulatedBay bay;
    storeCard("04AABBCC", true);
    storeCard("04DEAD00", false);
    ASSERT_EQ(bay.session(), "");

    // One body serves for all scans of the good card, so the different answers come from the state
    // of the bay and the reader, not from the request.
    const json scan = {{"uid", "04AABBCC"}, {"reader_internal_id", kVirtual}};
    const json accepted = {{"success", true}, {"card_result", "accepted"}, {"card_action", "authorized"}};
    EXPECT_EQ(post("/rfid/simulator/scan", scan).json(), accepted);
    EXPECT_EQ(bay.session(), "04AABBCC");
    // Looks the session up from the other side: the general manager must list exactly this bay for
    // the token, with RFID recorded as what authorised it.
    EXPECT_EQ(GeneralCPManager::instance().getCPsWithToken("04AABBCC", kesl::cp::common::AuthorizedByE::rfid),
              std::vector<InternalId>{bay.id});
    // The same card, scanned right again, ends the session.
    EXPECT_EQ(post("/rfid/simulator/scan", scan).json(),
              json({{"success", true}, {"card_result", "accepted"}, {"card_action", "withdrawn"}}));
    EXPECT_EQ(bay.session(), "");

    // A suspended card and an unknown one leave the bay alone; the reply is the store's view.
    EXPECT_EQ(post("/rfid/simulator/scan", {{"uid", "04DEAD00"}, {"reader_internal_id", kVirtual}}).json(),
              json({{"success", true}, {"card_result", "rejected"}, {"card_reason", "deactivated"}}));
    EXPECT_EQ(post("/rfid/simulator/scan", {{"uid", "04FFFFFF"}, {"reader_internal_id", kVirtual}}).json(),
              json({{"success", true}, {"card_result", "rejected"}, {"card_reason", "not_found"}}));
    EXPECT_EQ(bay.session(), "");

    // Offline: 409 and the card is not processed; "Online" with a capital is offline too.
    const json offline = {{"success", false}, {"error", "Reader is offline"}};
    // The second round begins with the reader already offline, so its 409 shows that "Online" does
    // not bring the reader back, although the state endpoint still answers success.
    for (const char* state : {"offline", "Online"}) {
        EXPECT_EQ(post("/rfid/simulator/state", {{"reader_internal_id", kVirtual}, {"state", state}}).json(),
                  json({{"success", true}}));
        const Reply refused = post("/rfid/simulator/scan", scan);
        EXPECT_EQ(refused.status, 409) << state;
        EXPECT_EQ(refused.json(), offline) << state;
        EXPECT_EQ(bay.session(), "") << state;
    }
    // The reader must be online again before the last scan, or that scan would get the 409 as well
    // and never reach the card logic.
    EXPECT_EQ(post("/rfid/simulator/state", {{"reader_internal_id", kVirtual}, {"state", "online"}}).status, 200);
    // The bay's session ended with its car still there: the card waits for a car
    EXPECT_EQ(post("/rfid/simulator/scan", scan).json(),
              json({{"success", true}, {"card_result", "accepted"}, {"card_action", "pending"}}));
}

TEST_F(RfidReaderEndpoints, SimulatorRepliesToBadRequests) {
    struct Case {
        const char* path;
        std::string body;
        int status;
        std::string reply;
    };
    // Bodies are compared as text, so these strings must have their keys in the sorted order in
    // which nlohmann::json writes them: "error" before "success".
    const std::string missingScan = R"({"status":"invalid_arguments"})";
    const std::string invalidId = R"({"error":"Invalid reader_internal_id","success":false})";
    const std::string notFound = R"({"error":"Virtual reader not found","success":false})";
    const std::string virtualId = std::to_string(kVirtual);
    // The rows follow the order of the checks. A missing key or a wrongly typed uid or state gives
    // invalid_arguments, then an id that is not an integer gives "Invalid reader_internal_id", and
    // only then is the reader looked up. For example, "701" in quotes gets 400 and not a scan, and
    // state true for reader 1 gets 400 and not 404. An extra key such as "x" is ignored.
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
        // Error replies must carry the JSON content type too, including those for bodies that
        // could not be parsed.
        EXPECT_EQ(reply.header("content-type"), "application/json") << c.body;
    }
    // Without the token nothing is scanned.
    EXPECT_EQ(send("POST", "/rfid/simulator/scan",
                   {"--data-binary", json{{"uid", "04"}, {"reader_internal_id", kVirtual}}.dump()})
                  .status,
              403);
}

// ---- readers and the RFID settings ----

class RfidReaderChanges : public RfidReaderEndpoints {
protected:
    // m_fakeDevice is a member, so it already exists while the base SetUp runs. Clearing the
    // tombstones afterwards lets each test compare the list with its own removals alone.
    void SetUp() override {
        RfidReaderEndpoints::SetUp();
        m_fakeDevice.tombstones.clear();
    }

    // The list as the manager holds it in memory. Tests compare it with saved() to show that a
    // change was both applied and written to disk.
    static json readers() { return RFIDManager::instance().config().serialize()["readers_config"]; }
    // Reads the configuration file anew on each call, so it sees what was really written. A file
    // that is not valid JSON makes parse throw and fails the test.
    static json saved() {
        return json::parse(testdir::readFile(processConfigFile()))["rfid"]["readers_config"];
    }
    // Gives a null json when no reader has the id. Indexing that null result yields null again, so
    // a check on one of its fields fails cleanly instead of crashing.
    static json readerWith(uint32_t id) {
        for (const json& reader : readers()) {
            if (reader["internal_id"] == id) return reader;
        }
        return nullptr;
    }
    json lastAdded(const Reply& reply) { return readerWith(reply.json()["internal_id"].get<uint32_t>()); }

    // The first argument is ignored and each row is sent as an authorised POST, so these tables
    // can hold only POST endpoints. The lambda captures this and must not outlive the fixture.
    testsupport::GoldenClient client() {
        return [this](const std::string&, const std::string& path, const std::string& body) { return post(path, body); };
    }

    cptest::FakeDevice m_fakeDevice;
};

// The stored fields of a reader, without its id and sync version.
json settings(json reader) {
    // Works on its own copy, so the caller's json keeps both keys. The argument must be an object:
    // erasing by key from the null that readerWith gives for an unknown id throws.
    reader.erase("internal_id");
    reader.erase("sync_version");
    return reader;
}

TEST_F(RfidReaderChanges, AddTakesEachKeyAsItsTableSays) {
    using testsupport::GoldenRow;
    // Builds the check for one row. The expected record is captured by value because the returned
    // lambda runs long after this call has ended. The id is asserted first, since without it there
    // is no reader to look up.
    auto stores = [this](json expected) {
        return [this, expected](const json& reply) {
            ASSERT_TRUE(reply.contains("internal_id")) << reply;
            EXPECT_EQ(settings(readerWith(reply["internal_id"].get<uint32_t>())), expected);
        };
    };
    // What an empty body stores. The enable flag is kept as a number, so a true or false in a
    // request is read back as 1 or 0.
    const json defaults = {{"manufacturer", "unknown"}, {"model", "unknown"}, {"communication", "unknown"},
                           {"enable", 1}, {"speaker_volume", 100}, {"rs485_id", 0}, {"rs485_channel_id", 1},
                           {"serial", "/dev/ttyS0"}};
    // update() replaces just the named keys and leaves the other defaults. The upper-case names
    // KESL_TECH and SIMULATOR are stored as "virtual", while the communication stays as it was
    // sent.
    json simulator = defaults;
    simulator.update({{"manufacturer", "virtual"}, {"model", "virtual"}, {"communication", "rs485"}});
    json rs485 = defaults;
    // The request names two settings twice: communication "rs485" wins over connection_type
    // "serial", and rs485_id 9 wins over bus_id "7". The channel 4294967295 is the largest 32-bit
    // unsigned value and is kept, while -1 is refused in a later row instead of wrapping round to
    // it.
    rs485.update({{"manufacturer", "netronix"}, {"model", "d4r"}, {"communication", "rs485"}, {"rs485_id", 9},
                  {"speaker_volume", 150}, {"rs485_channel_id", 4294967295u}, {"serial", "/dev/ttyUSB3"}});
    json wrapped = defaults;
    // A bus_id given as text is read up to its first non-digit, so "7abc" stores 7. Text with no
    // leading number, such as "x", is answered with 500.
    wrapped.update({{"rs485_id", 7}, {"enable", 0}});
    const std::string general = R"({"status":"general_error"})";
    const std::string invalid = R"({"status":"invalid_arguments"})";
    const size_t before = readers().size();
    // A row with a stores() check expects a new reader. The last path begins like a device path
    // but resolves to /dev/sda, and it is refused just like one that lies outside /dev.
    const std::vector<GoldenRow> rows = {
        {"empty body", "/rfid/reader/add", "{}", 200, "", stores(defaults)},
        {"simulator alias", "/rfid/reader/add",
         R"({"manufacturer":"KESL_TECH","model":"SIMULATOR","communication":"rs485"})", 200, "", stores(simulator)},
        {"later keys win", "/rfid/reader/add",
         R"({"manufacturer":"netronix","model":"d4r","connection_type":"serial","communication":"rs485",)"
         R"("bus_id":"7","rs485_id":9,"speaker_volume":150,"rs485_channel_id":4294967295,"serial_port":"/dev/ttyUSB3"})",
         200, "", stores(rs485)},
        {"bus id text", "/rfid/reader/add", R"({"bus_id":"7abc","enable":false})", 200, "", stores(wrapped)},
        {"bus id of another kind is ignored", "/rfid/reader/add", R"({"bus_id":true})", 200, "", stores(defaults)},
        {"enable as text", "/rfid/reader/add", R"({"enable":"yes"})", 400, general},
        {"rs485_id as text", "/rfid/reader/add", R"({"rs485_id":"9"})", 400, general},
        {"channel beyond its range", "/rfid/reader/add", R"({"rs485_channel_id":-1})", 400, invalid},
        {"volume beyond its range", "/rfid/reader/add", R"({"speaker_volume":1e300})", 400, invalid},
        {"body not an object", "/rfid/reader/add", "[1]", 400, invalid},
        {"bus id without a number", "/rfid/reader/add", R"({"bus_id":"x"})", 500, general},
        {"not json", "/rfid/reader/add", "{", 400, general},
        {"not a serial port", "/rfid/reader/add", R"({"serial_port":"/etc/passwd"})", 400, invalid},
        {"a path out of /dev", "/rfid/reader/add", R"({"serial_port":"/dev/serial/by-id/../../sda"})", 400, invalid},
    };
    testsupport::runGolden(client(), rows);
    // Five of the fourteen rows are accepted, so exactly five readers more means that no refused
    // row left one behind.
    EXPECT_EQ(readers().size(), before + 5);
    EXPECT_EQ(saved(), readers());
    EXPECT_TRUE(m_fakeDevice.tombstones.empty());
}

// The rows share one reader and run in order, so each edit meets the state left by those before
// it, and the second removal must find nothing.
TEST_F(RfidReaderChanges, EditAndRemoveFindTheirReader) {
    const uint32_t id = post("/rfid/reader/add", R"({"manufacturer":"netronix","model":"d4r"})").json()["internal_id"];
    const json before = readerWith(id);
    const std::string idText = std::to_string(id);
    const std::string notFound = R"({"status":"resource_not_found"})";
    const std::vector<testsupport::GoldenRow> rows = {
        {"both connection keys", "/rfid/reader/edit?internal_id=" + idText,
         R"({"connection_type":"serial","communication":"rs485","enable":"no","manufacturer":"elatec"})", 200,
         R"({"message":"RFID reader updated","success":true})",
         [&](const json&) {
             // On an edit connection_type wins over communication, the other way round from an
             // add. The text "no" for enable is ignored instead of refused, and the manufacturer
             // keeps the value given when the reader was added.
             EXPECT_EQ(readerWith(id)["communication"], "serial");
             EXPECT_EQ(readerWith(id)["enable"], 1);
             EXPECT_EQ(readerWith(id)["manufacturer"], "netronix");
         }},
        {"bus id number, id in the body", "/rfid/reader/edit", R"({"internal_id":)" + idText + R"(,"bus_id":12})", 200,
         "", [&](const json&) { EXPECT_EQ(readerWith(id)["rs485_id"], 12); }},
        {"leading number of the query", "/rfid/reader/edit?internal_id=" + idText + "abc", R"({"rs485_channel_id":3})",
         200, "", [&](const json&) { EXPECT_EQ(readerWith(id)["rs485_channel_id"], 3); }},
        {"query without a number", "/rfid/reader/edit?internal_id=abc", "{}", 500, R"({"status":"general_error"})"},
        {"no id", "/rfid/reader/edit", R"({"internal_id":"1"})", 400, R"({"status":"invalid_arguments"})"},
        {"unknown id", "/rfid/reader/edit", R"({"internal_id":4242})", 404, notFound},
        {"bad serial path", "/rfid/reader/edit?internal_id=" + idText, R"({"serial_port":"/dev/tty"})", 400,
         R"({"status":"invalid_arguments"})"},
        {"remove by text", "/rfid/reader/remove", R"({"internal_id":")" + idText + R"("})", 404, notFound},
        {"remove without id", "/rfid/reader/remove", "{}", 400, R"({"status":"invalid_arguments"})"},
        {"remove", "/rfid/reader/remove", R"({"internal_id":)" + idText + "}", 200, R"({"success":true})"},
        {"remove again", "/rfid/reader/remove", R"({"internal_id":)" + idText + "}", 404, notFound},
    };
    testsupport::runGolden(client(), rows);
    EXPECT_TRUE(readerWith(id).is_null());
    EXPECT_EQ(saved(), readers());
    // Exactly one tombstone, from the removal that succeeded. The removal by text and the repeated
    // one were answered 404 and must not record another.
    EXPECT_EQ(m_fakeDevice.tombstones, std::vector<std::string>{"rfid_card_reader " + idText});
    EXPECT_NE(before["sync_version"], 0);
    // Removing a reader must also release its id from the process-wide registry, which is read
    // under its own mutex. The lock lasts until the end of the test, so no request may follow it.
    zyl::LockGuard<zyl::Mutex> lock(InternalId::registryMutex());
    EXPECT_EQ(InternalId::registry().count(InternalId(id)), 0u);
}

TEST_F(RfidReaderChanges, ConcurrentAddsKeepEveryReader) {
    const size_t before = readers().size();
    constexpr int kThreads = 6;
    constexpr int kEach = 4;
    // Each thread writes to its own inner vector, and the outer one has its full size before the
    // first thread starts, so the ids need no lock.
    std::vector<std::vector<uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference and outlives them through the join below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const Reply reply = post("/rfid/reader/add", R"({"manufacturer":"virtual","model":"virtual"})");
                // A failed add is left out here and shows up after the join as fewer than 6 * 4 =
                // 24 ids, which keeps the assertions on the main thread.
                if (reply.status == 200) ids[t].push_back(reply.json()["internal_id"].get<uint32_t>());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<uint32_t> all;
    for (const auto& some : ids) all.insert(all.end(), some.begin(), some.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    const json now = readers();
    EXPECT_EQ(now.size(), before + all.size());
    for (uint32_t id : all) EXPECT_FALSE(readerWith(id).is_null()) << id;
    // The file must match the final list. If a save of an older list landed after a newer one,
    // readers would be missing here although the manager has them all.
    EXPECT_EQ(saved(), now);
    EXPECT_TRUE(m_fakeDevice.tombstones.empty());
    // Every enabled reader runs: each new one scans.
    for (uint32_t id : all) {
        EXPECT_EQ(post("/rfid/simulator/scan", json{{"uid", "04"}, {"reader_internal_id", id}}).status, 200) << id;
    }
}

TEST_F(RfidReaderChanges, SettingsReplaceTheRecordOrNothing) {
    // The whole record before any request. The refused rows compare against all of it, so a valid
    // key sent next to a bad one, such as desfire_key_number 7 beside a reader entry of 5, must
    // not be applied either.
    const json start = RFIDManager::instance().config().serialize();
    // The table is built before the first request runs. The row that posts the GET reply back
    // therefore carries the configuration from the start of the test, not the one left by the row
    // before it.
    const std::vector<testsupport::GoldenRow> rows = {
        {"refused entry", "/rfid/config", R"({"readers_config":[5],"desfire_key_number":7})", 400,
         R"({"status":"general_error"})",
         [&](const json&) { EXPECT_EQ(RFIDManager::instance().config().serialize(), start); }},
        {"array body", "/rfid/config", "[1]", 400, R"({"status":"general_error"})"},
        {"not json", "/rfid/config", "x", 500, R"({"status":"general_error"})"},
        {"new serial path checked", "/rfid/config",
         R"({"readers_config":[{"manufacturer":"elatec","model":"twn4","serial":"/tmp/x"}]})", 400,
         R"({"status":"invalid_arguments"})",
         [&](const json&) { EXPECT_EQ(RFIDManager::instance().config().serialize(), start); }},
        {"empty body", "/rfid/config", "{}", 200, "null",
         [&](const json&) { EXPECT_EQ(RFIDManager::instance().config().serialize(), start); }},
        {"reader list of another type", "/rfid/config",
         R"({"readers_config":{},"desfire_key_number":7,"rfid_authorization_enabled":"false"})", 200, "null",
         [&](const json&) {
             // Keys of the wrong type are skipped while the valid one in the same body is applied:
             // an object in place of the reader list and "false" as text change nothing, but the
             // key number becomes 7.
             const json now = RFIDManager::instance().config().serialize();
             EXPECT_EQ(now["readers_config"], start["readers_config"]);
             EXPECT_EQ(now["desfire_key_number"], 7);
             EXPECT_EQ(now["rfid_authorization_enabled"], start["rfid_authorization_enabled"]);
         }},
        {"the GET reply posted back", "/rfid/config", RFIDManager::instance().config().serialize().dump(), 200, "null",
         [&](const json&) { EXPECT_EQ(RFIDManager::instance().config().serialize()["readers_config"], start["readers_config"]); }},
        {"no readers", "/rfid/config", R"({"readers_config":[]})", 200, "null",
         [&](const json&) { EXPECT_TRUE(readers().empty()); }},
    };
    testsupport::runGolden(client(), rows);
    // Emptying the list must record one tombstone for each starting reader, in configuration
    // order. As the whole vector is compared, this also shows that the earlier rows, including the
    // one that posted the same readers back, recorded none.
    std::vector<std::string> gone;
    for (const json& reader : start["readers_config"]) {
        gone.push_back("rfid_card_reader " + std::to_string(reader["internal_id"].get<uint32_t>()));
    }
    EXPECT_EQ(m_fakeDevice.tombstones, gone);
    EXPECT_EQ(saved(), json::array());
}

TEST_F(RfidReaderChanges, AFailedSaveAnswers500) {
    // config.json cannot be replaced while a folder stands in its place.
    const std::filesystem::path file = processConfigFile();
    const std::string kept = testdir::readFile(file);
    std::filesystem::remove(file);
    // Creating the subfolder turns the path of the configuration file into a non-empty directory,
    // which can be neither overwritten by a file nor deleted by a plain remove.
    std::filesystem::create_directories(file / "blocker");
    const Reply add = post("/rfid/reader/add", "{}");
    // An empty body changes no setting, yet the request still saves, so it has to report the
    // failure too.
    const Reply settings = post("/rfid/config", "{}");
    // The file is put back before the replies are checked, so the save at the end has a usable
    // path again.
    std::filesystem::remove_all(file);
    testdir::writeFile(file, kept);
    EXPECT_EQ(add.status, 500) << add.body;
    EXPECT_EQ(add.json(), json({{"status", "general_error"}}));
    EXPECT_EQ(settings.status, 500) << settings.body;
    // Saving works again once the path is free, so the failed attempts left the configuration
    // manager in a usable state.
    EXPECT_EQ(kesl::ConfigManager::instance().save(), zyl::ErrorE::Ok);
}

}  // namespace
