// Transaction manager: starts and stops through the request queue and its replay against the
// ocpp-rpc central system in strict mode; remote start and stop requests sent by that central
// system. The meter values and smart charging managers are small recording fakes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chargepoint/ocpp16/metervalues/imeter_values_manager.h"
#include "chargepoint/ocpp16/reservation/reservation_manager.h"
#include "chargepoint/ocpp16/smartcharging/ismart_charging_manager.h"
#include "chargepoint/ocpp16/transaction/transaction_manager.h"
#include "ocpp16_tx_stack.h"

using namespace std::chrono_literals;
using namespace txtest;
using ocpp::chargepoint::ReservationManager;
using ocpp::chargepoint::TransactionManager;
using namespace ocpp::messages::ocpp16;

namespace {

/** Records every call as a line */
struct Recorder {
    void record(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

class FakeMeterValues : public ocpp::chargepoint::IMeterValuesManager {
public:
    explicit FakeMeterValues(Recorder& recorder) : m_recorder(recorder) {}
    bool sendMeterValues(unsigned int, const std::vector<MeterValue>&) override { return false; }
    void removeTxStopMeterValues(unsigned int id, int transaction_id) override {
        m_recorder.record("remove samples " + std::to_string(id) + " " + std::to_string(transaction_id));
    }
    void startSampledMeterValues(unsigned int id) override { m_recorder.record("sampling " + std::to_string(id)); }
    void stopSampledMeterValues(unsigned int id) override { m_recorder.record("no sampling " + std::to_string(id)); }
    std::vector<MeterValue> getTxStopMeterValues(unsigned int id, int transaction_id) override {
        m_recorder.record("stop samples " + std::to_string(id) + " " + std::to_string(transaction_id));
        return {};
    }
    void rekeyTxStopMeterValues(unsigned int id, int provisional_id, int transaction_id) override {
        m_recorder.record("rekey " + std::to_string(id) + " " + std::to_string(provisional_id) + ">" +
                          std::to_string(transaction_id));
    }

private:
    Recorder& m_recorder;
};

class FakeSmartCharging : public ocpp::chargepoint::ISmartChargingManager {
public:
    explicit FakeSmartCharging(Recorder& recorder) : m_recorder(recorder) {}
    bool install_answer = true;
    bool getSetpoint(unsigned int, ocpp::types::Optional<SmartChargingSetpoint>&,
                     ocpp::types::Optional<SmartChargingSetpoint>&, ChargingRateUnitType) override {
        return false;
    }
    bool installTxProfile(unsigned int id, const ChargingProfile&) override {
        m_recorder.record("install " + std::to_string(id));
        return install_answer;
    }
    void assignPendingTxProfiles(unsigned int id, int transaction_id) override {
        m_recorder.record("assign " + std::to_string(id) + " " + std::to_string(transaction_id));
    }
    void clearTxProfiles(unsigned int id) override { m_recorder.record("clear " + std::to_string(id)); }
    void rebindTxProfiles(unsigned int id, int transaction_id) override {
        m_recorder.record("rebind " + std::to_string(id) + " " + std::to_string(transaction_id));
    }

private:
    Recorder& m_recorder;
};

struct TxStation : public Station {
    TxStation()
        : Station(), recorder(), meter_values(recorder), smart_charging(recorder) {
        ocpp_config.set("TransactionMessageAttempts", "0");
        startManager();
        reservations = std::make_unique<ReservationManager>(ocpp_config, events, timer_pool, worker_pool, connectors,
                                                            converters, dispatcher, status, authent);
        transactions = std::make_unique<TransactionManager>(ocpp_config, events, connectors, converters, dispatcher,
                                                            *fifo, *reservations, meter_values, smart_charging);
        manager->setStartTransactionListener(transactions.get());
    }
    ~TxStation() {
        // The receive thread may still be in a handler of the managers destroyed below
        stopLink();
        manager->stop();
        reservations->stop();
    }

    /** Connects to a central system answering the transaction messages with these replies */
    void online(NodePeer& csms, const std::vector<std::string>& replies) {
        ASSERT_TRUE(csms.start("cs16.js"));
        for (const auto& r : replies) {
            csms.command(r);
            ASSERT_TRUE(csms.waitFor("replySet"));
        }
        ASSERT_TRUE(Station::online(csms));
    }

    void reserve(unsigned int id, int reservation_id, const std::string& tag) {
        Connector* c = connectors.getConnector(id);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->reservation_id = reservation_id;
        c->reservation_id_tag = tag;
        c->reservation_expiry_date = ocpp::types::DateTime(std::time(nullptr) + 3600);
        connectors.saveConnector(*c);
    }
    std::string reservationTag(unsigned int id) {
        Connector* c = connectors.getConnector(id);
        std::lock_guard<std::mutex> lock(c->mutex);
        return c->reservation_id_tag;
    }
    std::string tagOf(unsigned int id) {
        Connector* c = connectors.getConnector(id);
        std::lock_guard<std::mutex> lock(c->mutex);
        return c->transaction_id_tag;
    }
    void running(unsigned int id, int transaction_id) {
        Connector* c = connectors.getConnector(id);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->transaction_id = transaction_id;
        c->transaction_start = ocpp::types::DateTime(START_TIME);
        c->transaction_id_tag = "TAG1";
        connectors.saveConnector(*c);
    }

    Recorder recorder;
    FakeMeterValues meter_values;
    FakeSmartCharging smart_charging;
    std::unique_ptr<ReservationManager> reservations;
    std::unique_ptr<TransactionManager> transactions;
};

/** The params of the next CALL of an action */
rapidjson::Document nextCall(NodePeer& csms, const std::string& action) {
    rapidjson::Document params;
    auto event = csms.waitFor("call", [action](const rapidjson::Document& d) { return action == d["method"].GetString(); });
    if (event) {
        params.CopyFrom((*event)["params"], params.GetAllocator());
    }
    return params;
}

struct StartCase {
    const char* name;
    const char* reply;
    /** The id the connector takes from the answer, -1: none comes */
    int transaction_id;
    /** The answer refuses the start: its owner is told, and stops it */
    bool refused;
    /** idTagInfo handed to the authorisation manager */
    std::vector<std::string> updates;
};

class Ocpp16StartTransaction : public ::testing::TestWithParam<StartCase> {};

// The start never waits for its answer: it runs under -1 from the moment it is queued, and the
// answer, whenever it comes, gives the connector its id or tells its owner of the refusal
TEST_P(Ocpp16StartTransaction, ActsOnTheAnswer) {
    const StartCase& param = GetParam();
    TxStation station;
    NodePeer csms;
    station.online(csms, {param.reply, reply("StopTransaction", R"("result":{})")});

    int id = 12345;
    const std::string tag = "ABCDEFGHIJKLMNOPQRSTUVWXY";  // cut to 20 characters
    EXPECT_EQ(station.transactions->startTransaction(1, tag, id), AuthorizationStatus::Accepted);
    EXPECT_EQ(id, -1);
    rapidjson::Document start = nextCall(csms, "StartTransaction");
    ASSERT_TRUE(start.IsObject());
    EXPECT_STREQ(start["idTag"].GetString(), "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(start["connectorId"].GetInt(), 1);
    EXPECT_FALSE(start.HasMember("reservationId"));
    ASSERT_TRUE(station.drained());
    EXPECT_TRUE(peertest::waitUntil([&] { return station.ids(1).first == param.transaction_id; }));
    if (param.refused) {
        ASSERT_TRUE(station.events.waitFor("transactionDeAuthorized 1"));
        // As the owner stops it: the stop names the refused id
        EXPECT_TRUE(station.transactions->stopTransaction(1, "", Reason::DeAuthorized));
        rapidjson::Document stop = nextCall(csms, "StopTransaction");
        ASSERT_TRUE(stop.IsObject());
        EXPECT_STREQ(stop["reason"].GetString(), "DeAuthorized");
        EXPECT_EQ(stop["transactionId"].GetInt(), 40);
        // The meter stood still meanwhile; the stop is not before the start
        EXPECT_EQ(stop["meterStop"].GetInt(), start["meterStart"].GetInt());
        EXPECT_GE(std::string(stop["timestamp"].GetString()), std::string(start["timestamp"].GetString()));
        EXPECT_FALSE(stop.HasMember("idTag"));
        ASSERT_TRUE(station.drained());
    } else {
        EXPECT_EQ(station.events.count("transactionDeAuthorized"), 0u);
    }
    {
        std::lock_guard<std::mutex> lock(station.authent.mutex);
        EXPECT_EQ(station.authent.updates, param.updates);
    }
    std::vector<std::string> started = {"assign 1 -1", "sampling 1"};
    if (param.transaction_id > 0) {
        started.push_back("rekey 1 -1>" + std::to_string(param.transaction_id));
        started.push_back("rebind 1 " + std::to_string(param.transaction_id));
    }
    const std::vector<std::string> recorded = station.recorder.get();
    ASSERT_GE(recorded.size(), started.size());
    EXPECT_EQ(std::vector<std::string>(recorded.begin(), recorded.begin() + static_cast<long>(started.size())), started);
    station.reload(1, [&](Connector& c) {
        EXPECT_EQ(c.transaction_id, param.refused ? 0 : param.transaction_id);
        EXPECT_EQ(c.transaction_id_tag, param.refused ? "" : "ABCDEFGHIJKLMNOPQRST");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Ocpp16StartTransaction,
    ::testing::Values(
        StartCase{"Accepted", R"({"cmd":"reply","method":"StartTransaction","result":{"idTagInfo":{"status":"Accepted"},"transactionId":40}})",
                  40, false, {"ABCDEFGHIJKLMNOPQRST:Accepted"}},
        StartCase{"Blocked", R"({"cmd":"reply","method":"StartTransaction","result":{"idTagInfo":{"status":"Blocked"},"transactionId":40}})",
                  40, true, {"ABCDEFGHIJKLMNOPQRST:Blocked"}},
        StartCase{"ConcurrentTx", R"({"cmd":"reply","method":"StartTransaction","result":{"idTagInfo":{"status":"ConcurrentTx"},"transactionId":40}})",
                  40, true, {}},
        // Dropped after its one attempt: runs under -1, with no id to learn
        StartCase{"CallError", R"({"cmd":"reply","method":"StartTransaction","error":{"code":"InternalError"}})",
                  -1, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A start refused after energy flowed: its stop tells the meter and time of the refusal, not
// those of the start, so the central system bills what the station drew under it.
TEST(Ocpp16Transactions, RefusedStartStopsAtTheMeterOfTheRefusal) {
    TxStation station;
    NodePeer csms;
    // The meter moved on since the start's moment (100 Wh)
    station.events.meter_value_answer = 130;
    station.online(csms, {startReply("Invalid", 41), reply("StopTransaction", R"("result":{})")});
    const ocpp::types::DateTime moment(std::time(nullptr) - 5);
    int id = 0;
    EXPECT_EQ(station.transactions->startTransactionAt(1, "TAG1", moment, 100, id), AuthorizationStatus::Accepted);
    EXPECT_EQ(id, -1);
    rapidjson::Document start = nextCall(csms, "StartTransaction");
    ASSERT_TRUE(start.IsObject());
    EXPECT_EQ(start["meterStart"].GetInt(), 100);
    ASSERT_TRUE(station.events.waitFor("transactionDeAuthorized 1"));
    EXPECT_EQ(station.ids(1).first, 41);
    EXPECT_TRUE(station.transactions->stopTransaction(1, "", Reason::DeAuthorized));
    rapidjson::Document stop = nextCall(csms, "StopTransaction");
    ASSERT_TRUE(stop.IsObject());
    EXPECT_EQ(stop["transactionId"].GetInt(), 41);
    EXPECT_STREQ(stop["reason"].GetString(), "DeAuthorized");
    EXPECT_EQ(stop["meterStop"].GetInt(), 130);
    EXPECT_GE(std::string(stop["timestamp"].GetString()), std::string(start["timestamp"].GetString()));
    ASSERT_TRUE(station.drained());
    EXPECT_EQ(station.ids(1).first, 0);
}

// Not answered in time: the transaction runs under -1 and takes the real id as soon as its queued
// start is answered, while it runs; its stop goes out with that id.
TEST(Ocpp16Transactions, UnansweredStartTakesItsIdWhenAnswered) {
    TxStation station;
    // Sent again until the central system answers
    station.ocpp_config.set("TransactionMessageAttempts", "5");
    NodePeer csms;
    station.online(csms, {reply("StartTransaction", R"("none":true)"), reply("StopTransaction", R"("result":{})")});
    int id = 0;
    EXPECT_EQ(station.transactions->startTransaction(2, "TAG1", id), AuthorizationStatus::Accepted);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(station.ids(2).first, -1);
    station.reload(2, [](Connector& c) { EXPECT_EQ(c.transaction_id, -1); });
    EXPECT_EQ(station.fifo->size(), 1u);

    csms.command(startReply("Invalid", 88));
    ASSERT_TRUE(csms.waitFor("replySet"));
    ASSERT_TRUE(peertest::waitUntil([&] { return station.ids(2).first == 88; }));
    ASSERT_TRUE(station.events.waitFor("transactionDeAuthorized 2"));
    ASSERT_TRUE(peertest::waitUntil([&] { return station.recorder.get().size() >= 4u; }));
    EXPECT_EQ(station.recorder.get(),
              (std::vector<std::string>{"assign 2 -1", "sampling 2", "rekey 2 -1>88", "rebind 2 88"}));

    EXPECT_TRUE(station.transactions->stopTransaction(2, "", Reason::DeAuthorized));
    rapidjson::Document stop = nextCall(csms, "StopTransaction");
    ASSERT_TRUE(stop.IsObject());
    EXPECT_EQ(stop["transactionId"].GetInt(), 88);
    EXPECT_FALSE(stop.HasMember("idTag"));
    EXPECT_EQ(station.events.count("transactionDeAuthorized"), 1u);
}

TEST(Ocpp16Transactions, StopQueuesBeforeClearingAndRefusesIdleConnectors) {
    TxStation station;
    station.running(1, 57);
    // Offline: the stop is on disk and the connector cleared
    EXPECT_TRUE(station.transactions->stopTransaction(1, "TAG9", Reason::EVDisconnected));
    EXPECT_FALSE(station.transactions->stopTransaction(1, "TAG9", Reason::Local));
    EXPECT_FALSE(station.transactions->stopTransaction(7, "TAG9", Reason::Local));
    EXPECT_EQ(station.ids(1).first, 0);
    EXPECT_EQ(station.tagOf(1), "");
    EXPECT_EQ(station.recorder.get(), (std::vector<std::string>{"no sampling 1", "stop samples 1 57", "remove samples 1 57", "clear 1"}));
    RequestFifo reloaded(station.database);
    reloaded.initDatabaseTable();
    EXPECT_EQ(reloaded.size(), 1u);

    NodePeer csms;
    station.online(csms, {reply("StopTransaction", R"("result":{"idTagInfo":{"status":"Accepted"}})")});
    rapidjson::Document stop = nextCall(csms, "StopTransaction");
    ASSERT_TRUE(stop.IsObject());
    EXPECT_EQ(stop["transactionId"].GetInt(), 57);
    EXPECT_STREQ(stop["idTag"].GetString(), "TAG9");
    EXPECT_STREQ(stop["reason"].GetString(), "EVDisconnected");
    ASSERT_TRUE(station.drained());
    std::lock_guard<std::mutex> lock(station.authent.mutex);
    EXPECT_EQ(station.authent.updates, (std::vector<std::string>{"TAG9:Accepted"}));
}

// A transaction that ended before this run stops at the time and meter given; the readings of it
// queued after that time go, the head of the queue (which may be on its way), earlier readings and
// other transactions' stay
TEST(Ocpp16Transactions, AStopAtAnEarlierTimeCarriesItAndDropsTheReadingsQueuedAfterIt) {
    TxStation station;  // offline
    station.running(1, 57);
    const auto reading = [](int transaction_id, const char* at) {
        return R"({"connectorId":1,"transactionId":)" + std::to_string(transaction_id) + R"(,"meterValue":[{"timestamp":")" +
               at + R"(","sampledValue":[{"value":"7"}]}]})";
    };
    station.push(1, "MeterValues", reading(57, "2026-01-02T03:40:00.000Z"));
    station.push(1, "MeterValues", reading(57, "2026-01-02T03:20:00.000Z"));
    station.push(1, "MeterValues", reading(57, "2026-01-02T03:30:01.000Z"));
    station.push(1, "MeterValues", reading(56, "2026-01-02T03:40:00.000Z"));
    station.push(1, "MeterValues", reading(57, "2026-01-02T03:30:00.000Z"));
    const ocpp::types::DateTime ended(START_TIME + 1555);  // 2026-01-02T03:30:00Z
    EXPECT_TRUE(station.transactions->stopTransactionAt(1, "TAG1", Reason::PowerLoss, ended, 4321));
    EXPECT_FALSE(station.transactions->stopTransactionAt(1, "TAG1", Reason::PowerLoss, ended, 4321));
    EXPECT_EQ(station.ids(1).first, 0);

    NodePeer csms;
    station.online(csms, {reply("MeterValues", R"("result":{})"),
                          reply("StopTransaction", R"("result":{"idTagInfo":{"status":"Accepted"}})")});
    std::vector<std::string> sent;
    rapidjson::Document stop;
    while (true) {
        auto event = csms.waitFor("call");
        ASSERT_TRUE(event);
        const rapidjson::Value& params = (*event)["params"];
        if (std::string((*event)["method"].GetString()) == "StopTransaction") {
            stop.CopyFrom(params, stop.GetAllocator());
            break;
        }
        sent.push_back(std::to_string(params["transactionId"].GetInt()) + " " +
                       params["meterValue"][0]["timestamp"].GetString());
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"57 2026-01-02T03:40:00.000Z", "57 2026-01-02T03:20:00.000Z",
                                              "56 2026-01-02T03:40:00.000Z", "57 2026-01-02T03:30:00.000Z"}));
    EXPECT_EQ(stop["transactionId"].GetInt(), 57);
    EXPECT_EQ(stop["meterStop"].GetInt(), 4321);
    EXPECT_STREQ(stop["timestamp"].GetString(), "2026-01-02T03:30:00Z");
    EXPECT_STREQ(stop["reason"].GetString(), "PowerLoss");
    EXPECT_TRUE(station.drained());
}

// A stop queued by a stop still closing its transaction leaves only once the connector is cleared
// (done under the connector's lock): a kill in between finds it queued, never sent and forgotten
TEST(Ocpp16Transactions, QueuedStopWaitsForItsConnectorToBeCleared) {
    TxStation station;
    station.running(1, 57);
    NodePeer csms;
    station.online(csms, {reply("StopTransaction", R"("result":{})")});
    const auto isStop = [](const rapidjson::Document& d) { return std::string("StopTransaction") == d["method"].GetString(); };
    Connector* c = station.connectors.getConnector(1);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        station.push(1, "StopTransaction", stopJson(57));
        EXPECT_FALSE(csms.waitFor("call", isStop, 300ms)) << "sent before its connector was cleared";
    }
    EXPECT_TRUE(csms.waitFor("call", isStop));
    EXPECT_TRUE(station.drained());
}

// A queued start is known by its connector and its key, not by its timestamp: a start in the
// second of a queued or answered start (one stored without a key is known by that second) keeps
// its own timestamp, and the answer of the other goes to the other's transaction
TEST(Ocpp16Transactions, StartInTheSecondOfAQueuedOrAnsweredStartKeepsItsTimestamp) {
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "answered" : "queued");
        TxStation station;  // offline
        const std::time_t now = std::time(nullptr);
        if (answered) {
            Connector* c = station.connectors.getConnector(1);
            std::lock_guard<std::mutex> lock(c->mutex);
            c->transaction_id_offline = 57;
            c->transaction_id_offline_start = ocpp::types::DateTime(now);
        } else {
            station.push(1, "StartTransaction", startJson(1, now));
        }
        int id = 0;
        EXPECT_EQ(station.transactions->startTransactionAt(1, "TAG1", ocpp::types::DateTime(now), 100, id),
                  AuthorizationStatus::Accepted);
        EXPECT_EQ(id, -1);
        std::vector<std::string> timestamps;
        std::vector<std::int64_t> keys;
        station.fifo->forEach([&](unsigned int, const std::string& action, const std::string& text, std::int64_t key) {
            timestamps.push_back(msgtest::jsonText(msgtest::parse(text)["timestamp"]));
            keys.push_back(key);
            EXPECT_EQ(action, "StartTransaction");
        });
        ASSERT_EQ(timestamps.size(), answered ? 1u : 2u);
        EXPECT_EQ(timestamps.back(), "\"" + ocpp::types::DateTime(now).str() + "\"");
        EXPECT_NE(keys.back(), 0);
        EXPECT_NE(keys.back(), static_cast<std::int64_t>(now));
        // The other start's answer, as the replay tells it: not this transaction's
        StartTransactionReq other;
        other.connectorId = 1;
        other.timestamp = ocpp::types::DateTime(now);
        StartTransactionConf answer;
        answer.idTagInfo.status = AuthorizationStatus::Accepted;
        answer.transactionId = 57;
        station.transactions->startTransactionEnded(other, now, &answer);
        EXPECT_EQ(station.ids(1).first, -1);
    }
}

// Successive starts of one connector made as of one moment (their steps waited behind the ones
// before) keep that moment, never going before the connector's last stop
TEST(Ocpp16Transactions, StartsMadeAsOfAnEarlierMomentKeepItAfterTheConnectorsLastStop) {
    TxStation station;
    NodePeer csms;
    station.online(csms, {startReply("Accepted", 100), reply("StopTransaction", R"("result":{})")});
    const ocpp::types::DateTime moment(START_TIME);
    // Each session: its start's moment, its stop's moment; the start's timestamp the central system gets
    struct Session {
        std::time_t stop;
        std::time_t told;
    };
    const Session sessions[] = {{START_TIME, START_TIME}, {START_TIME, START_TIME}, {START_TIME + 5, START_TIME},
                                {START_TIME, START_TIME + 5}};
    for (const Session& session : sessions) {
        SCOPED_TRACE(session.told - START_TIME);
        int id = 0;
        ASSERT_EQ(station.transactions->startTransactionAt(1, "TAG1", moment, 100, id), AuthorizationStatus::Accepted);
        rapidjson::Document start = nextCall(csms, "StartTransaction");
        ASSERT_TRUE(start.IsObject());
        EXPECT_STREQ(start["timestamp"].GetString(), ocpp::types::DateTime(session.told).str().c_str());
        ASSERT_TRUE(station.drained());
        ASSERT_TRUE(station.transactions->stopTransactionAt(1, "TAG1", Reason::Local,
                                                            ocpp::types::DateTime(session.stop), 100));
        ASSERT_TRUE(nextCall(csms, "StopTransaction").IsObject());
    }
}

// Five cards on one connector within a second, each ending the transaction before it, while the
// answers come after their starts stopped waiting: each StartTransaction carries the moment its
// session began, no later than it reaches the central system, and each answer goes to its own
// transaction, whose stop names that id
TEST(Ocpp16Transactions, StartsWithinOneSecondKeepTheirMomentsAndTheirOwnAnswers) {
    TxStation station;
    NodePeer csms;
    station.online(csms, {reply("StartTransaction", R"("result":{"idTagInfo":{"status":"Accepted"},"transactionId":101},)"
                                                    R"("seq":"transactionId","delayMs":300)"),
                          reply("StopTransaction", R"("result":{})")});
    const ocpp::types::DateTime moment = ocpp::types::DateTime::now();
    const std::vector<std::string> cards = {"K1", "K2", "K3", "K4", "K5"};
    for (const std::string& card : cards) {
        int id = 0;
        ASSERT_EQ(station.transactions->startTransactionAt(1, card, moment, 100, id), AuthorizationStatus::Accepted);
        ASSERT_TRUE(station.transactions->stopTransactionAt(1, card, Reason::Local, moment, 100));
    }
    std::string last;
    for (size_t i = 0; i < cards.size(); i++) {
        SCOPED_TRACE(cards[i]);
        auto start = csms.waitFor("call", [](const rapidjson::Document& d) {
            return std::string("StartTransaction") == d["method"].GetString();
        });
        ASSERT_TRUE(start);
        const rapidjson::Value& params = (*start)["params"];
        EXPECT_STREQ(params["idTag"].GetString(), cards[i].c_str());
        EXPECT_STREQ(params["timestamp"].GetString(), moment.str().c_str());
        ocpp::types::DateTime stamped;
        ASSERT_TRUE(stamped.assign(params["timestamp"].GetString()));
        // The central system's clock when the frame came, in ms
        EXPECT_LE(static_cast<std::int64_t>(stamped.timestamp()) * 1000, (*start)["t"].GetInt64());
        EXPECT_GE(std::string(params["timestamp"].GetString()), last);
        last = params["timestamp"].GetString();
        rapidjson::Document stop = nextCall(csms, "StopTransaction");
        ASSERT_TRUE(stop.IsObject());
        EXPECT_STREQ(stop["idTag"].GetString(), cards[i].c_str());
        EXPECT_EQ(stop["transactionId"].GetInt(), 101 + static_cast<int>(i));
    }
    ASSERT_TRUE(station.drained());
    EXPECT_EQ(station.ids(1).first, 0);
}

// The drained queue gives a provisional transaction the connector's learned id only when its own
// start is no longer queued: with its start still there, the learned id is an earlier start's
TEST(Ocpp16Replay, DrainLeavesATransactionWhoseStartIsStillQueuedProvisional) {
    TxStation station;  // offline
    station.offlineTransaction(1, START_TIME + 3, 57);
    station.push(1, "StartTransaction", startJson(1, START_TIME + 3));
    station.transactions->requestsDrained();
    EXPECT_EQ(station.ids(1), std::make_pair(-1, 57));
    EXPECT_TRUE(station.recorder.get().empty());
}

// Reservations decide whether a start may go and which reservation id it carries.
struct ReservedCase {
    const char* name;
    bool zero_supported;
    /** Reserved connector and tag */
    unsigned int reserved;
    const char* reserved_tag;
    const char* tag;
    AuthorizationStatus returned;
    /** reservationId carried by the request; 0: none, and nothing sent when refused */
    int reservation_id;
};

class Ocpp16StartReserved : public ::testing::TestWithParam<ReservedCase> {};

TEST_P(Ocpp16StartReserved, UsesTheReservation) {
    const ReservedCase& param = GetParam();
    TxStation station;
    station.ocpp_config.set("ReserveConnectorZeroSupported", param.zero_supported ? "true" : "false");
    station.reserve(param.reserved, 31, param.reserved_tag);
    NodePeer csms;
    station.online(csms, {reply("StartTransaction", R"("result":{"idTagInfo":{"status":"Accepted"},"transactionId":9})")});
    int id = 0;
    EXPECT_EQ(station.transactions->startTransaction(2, param.tag, id), param.returned);
    if (param.returned != AuthorizationStatus::Accepted) {
        EXPECT_TRUE(station.fifo->empty());
        EXPECT_EQ(station.reservationTag(param.reserved), param.reserved_tag);
        return;
    }
    rapidjson::Document start = nextCall(csms, "StartTransaction");
    ASSERT_TRUE(start.IsObject());
    if (param.reservation_id != 0) {
        ASSERT_TRUE(start.HasMember("reservationId"));
        EXPECT_EQ(start["reservationId"].GetInt(), param.reservation_id);
        EXPECT_EQ(station.reservationTag(param.reserved), "");
    } else {
        EXPECT_FALSE(start.HasMember("reservationId"));
        EXPECT_EQ(station.reservationTag(param.reserved), param.reserved_tag);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reservations, Ocpp16StartReserved,
    ::testing::Values(ReservedCase{"OwnReservation", false, 2, "TAG1", "TAG1", AuthorizationStatus::Accepted, 31},
                      ReservedCase{"OtherTagRefused", false, 2, "TAG1", "TAG2", AuthorizationStatus::Invalid, 0},
                      ReservedCase{"ConnectorZero", true, 0, "TAG1", "TAG1", AuthorizationStatus::Accepted, 31},
                      ReservedCase{"ConnectorZeroUnsupported", false, 0, "TAG1", "TAG1", AuthorizationStatus::Accepted, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A remote start for a connector whose StartTransaction still waits for its answer finds the
// connector busy: the transaction is already on its way.
TEST(Ocpp16Transactions, RemoteStartWhileTheStartIsUnansweredIsRejected) {
    TxStation station;
    NodePeer csms;
    station.online(csms, {reply("StartTransaction", R"("none":true)")});
    int id = 0;
    EXPECT_EQ(station.transactions->startTransaction(1, "TAG1", id), AuthorizationStatus::Accepted);
    EXPECT_TRUE(nextCall(csms, "StartTransaction").IsObject());
    csms.command(R"({"cmd":"call","method":"RemoteStartTransaction","params":{"connectorId":1,"idTag":"T2"}})");
    auto result = csms.waitFor("callResult");
    ASSERT_TRUE(result);
    EXPECT_STREQ((*result)["result"]["status"].GetString(), "Rejected");
    EXPECT_EQ(station.events.count("remoteSt"), 0u);
}

// The central system may send RemoteStopTransaction right after its StartTransaction answer; the
// stop read next names a transaction the connector holds.
TEST(Ocpp16Transactions, RemoteStopReadRightAfterTheStartsAnswerFindsTheTransaction) {
    TxStation station;
    NodePeer csms;
    station.online(csms, {reply("StartTransaction", R"("none":true)")});
    int id = 0;
    EXPECT_EQ(station.transactions->startTransaction(1, "TAG1", id), AuthorizationStatus::Accepted);
    rapidjson::Document sent = nextCall(csms, "StartTransaction");
    ASSERT_TRUE(sent.IsObject());
    StartTransactionReq request;
    request.connectorId = 1;
    ASSERT_TRUE(request.timestamp.assign(sent["timestamp"].GetString()));
    std::int64_t key = 0;
    station.fifo->forEach([&](unsigned int, const std::string&, const std::string&, std::int64_t queued) { key = queued; });
    StartTransactionConf answer;
    answer.idTagInfo.status = AuthorizationStatus::Accepted;
    answer.transactionId = 77;
    // The answer and the stop, as the receiving side reads them one after the other
    station.transactions->startTransactionEnded(request, key, &answer);
    RemoteStopTransactionReq stop;
    stop.transactionId = 77;
    RemoteStopTransactionConf stopped;
    std::string code;
    std::string message;
    station.transactions->handleMessage(stop, stopped, code, message);
    EXPECT_EQ(stopped.status, RemoteStartStopStatus::Accepted);
    EXPECT_EQ(station.events.count("remoteStopTransactionRequested 1"), 1u);
    EXPECT_EQ(station.ids(1).first, 77);
}

// Remote requests of the central system, answered through the dispatcher
struct RemoteCase {
    const char* name;
    const char* action;
    const char* params;
    bool handler_answer;
    bool install_answer;
    const char* status;
    /** Expected events handler call, empty for none */
    const char* handler_call;
};

class Ocpp16RemoteTransaction : public ::testing::TestWithParam<RemoteCase> {};

TEST_P(Ocpp16RemoteTransaction, Answers) {
    const RemoteCase& param = GetParam();
    TxStation station;
    station.events.remote_start_answer = param.handler_answer;
    station.events.remote_stop_answer = param.handler_answer;
    station.smart_charging.install_answer = param.install_answer;
    station.running(2, 57);
    if (std::string(param.name) == "StartUnavailable") {
        Connector* c = station.connectors.getConnector(1);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->status = ChargePointStatus::Unavailable;
    }
    NodePeer csms;
    station.online(csms, {});
    csms.command(std::string(R"({"cmd":"call","method":")") + param.action + R"(","params":)" + param.params + "}");
    auto result = csms.waitFor("callResult");
    ASSERT_TRUE(result);
    EXPECT_STREQ((*result)["result"]["status"].GetString(), param.status);
    if (std::string(param.handler_call).empty()) {
        EXPECT_EQ(station.events.count("remoteSt"), 0u);
    } else {
        EXPECT_EQ(station.events.count(param.handler_call), 1u) << param.handler_call;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Ocpp16RemoteTransaction,
    ::testing::Values(
        RemoteCase{"StartFree", "RemoteStartTransaction", R"({"connectorId":1,"idTag":"T1"})", true, true, "Accepted",
                   "remoteStartTransactionRequested 1"},
        RemoteCase{"StartRefusedByFirmware", "RemoteStartTransaction", R"({"connectorId":1,"idTag":"T1"})", false, true,
                   "Rejected", "remoteStartTransactionRequested 1"},
        RemoteCase{"StartNoConnector", "RemoteStartTransaction", R"({"idTag":"T1"})", true, true, "Accepted",
                   "remoteStartTransactionRequested 0"},
        RemoteCase{"StartBusy", "RemoteStartTransaction", R"({"connectorId":2,"idTag":"T1"})", true, true, "Rejected", ""},
        RemoteCase{"StartUnavailable", "RemoteStartTransaction", R"({"connectorId":1,"idTag":"T1"})", true, true,
                   "Rejected", ""},
        RemoteCase{"StartUnknownConnector", "RemoteStartTransaction", R"({"connectorId":9,"idTag":"T1"})", true, true,
                   "Rejected", ""},
        RemoteCase{"StartProfileRefused", "RemoteStartTransaction",
                   R"({"connectorId":1,"idTag":"T1","chargingProfile":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Absolute","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16}]}}})",
                   true, false, "Rejected", ""},  // refused before the start is handed on
        RemoteCase{"StopRunning", "RemoteStopTransaction", R"({"transactionId":57})", true, true, "Accepted",
                   "remoteStopTransactionRequested 2"},
        RemoteCase{"StopRefusedByFirmware", "RemoteStopTransaction", R"({"transactionId":57})", false, true, "Rejected",
                   "remoteStopTransactionRequested 2"},
        RemoteCase{"StopUnknown", "RemoteStopTransaction", R"({"transactionId":58})", true, true, "Rejected", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A restart after a stop was queued but before its connector was cleared: the queued stop closes
// the transaction instead of a second stop later; an earlier transaction's stop does not.
struct RestartCase {
    const char* name;
    int transaction_id;
    /** Queue entries of connector 1 before the restart: "start" (this transaction's), "stop", "old stop" */
    std::vector<std::string> queued;
    bool closed;
};

class Ocpp16TransactionRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(Ocpp16TransactionRestart, ClosesTransactionsWhoseStopIsQueued) {
    const RestartCase& param = GetParam();
    TxStation station;
    station.running(1, param.transaction_id);
    for (const auto& entry : param.queued) {
        if (entry == "start") {
            station.push(1, "StartTransaction", startJson(1));
        } else if (entry == "stop") {
            station.push(1, "StopTransaction", stopJson(param.transaction_id));  // stopped after START_TIME
        } else {
            std::string old = stopJson(param.transaction_id);
            old.replace(old.find("2026-01-02T04:00:00"), 19, "2026-01-01T04:00:00");
            station.push(1, "StopTransaction", old);
        }
    }
    TransactionManager restarted(station.ocpp_config, station.events, station.connectors, station.converters,
                                 station.dispatcher, *station.fifo, *station.reservations, station.meter_values,
                                 station.smart_charging);
    EXPECT_EQ(station.ids(1).first, param.closed ? 0 : param.transaction_id);
    station.reload(1, [&](Connector& c) { EXPECT_EQ(c.transaction_id, param.closed ? 0 : param.transaction_id); });
    const std::vector<std::string> closing = {"no sampling 1", "remove samples 1 " + std::to_string(param.transaction_id),
                                              "clear 1"};
    EXPECT_EQ(station.recorder.get(), param.closed ? closing : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Queues, Ocpp16TransactionRestart,
    ::testing::Values(RestartCase{"StopOfKnownId", 57, {"stop"}, true},
                      RestartCase{"NoStop", 57, {"start"}, false},
                      RestartCase{"StopOfProvisionalIdAfterItsStart", -1, {"old stop", "start", "stop"}, true},
                      RestartCase{"EarlierProvisionalStopOnly", -1, {"old stop", "start"}, false},
                      // Its start was answered and left the queue before the connector took the id
                      RestartCase{"StopOfProvisionalIdWhoseStartLeft", -1, {"stop"}, true},
                      RestartCase{"StopOlderThanTheStart", 57, {"old stop"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// An offline transaction: its queued start is answered, the later messages take the answered id,
// the connector takes it at once with its stop samples and TxProfiles; a refused start while it
// runs de-authorises it once. The events handler is told the answered id, running or not.
struct OfflineCase {
    const char* name;
    const char* answer;
    /** Transaction still running (else stopped before the answer) */
    bool running;
    int transaction_id_after;
    size_t deauthorized;
};

class Ocpp16ReplayOffline : public ::testing::TestWithParam<OfflineCase> {};

TEST_P(Ocpp16ReplayOffline, GivesTheAnsweredIdToTheQueuedMessages) {
    const OfflineCase& param = GetParam();
    TxStation station;
    station.offlineTransaction(1);
    if (!param.running) {
        Connector* c = station.connectors.getConnector(1);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->transaction_id = 0;
    }
    station.push(1, "StartTransaction", startJson(1));
    station.push(1, "MeterValues", meterJson(1, "-1", 7));
    station.push(1, "StopTransaction", stopJson(-1));
    station.push(2, "MeterValues", meterJson(2, "", 8));

    NodePeer csms;
    station.online(csms, {startReply(param.answer, 57), reply("MeterValues", R"("result":{})"),
                          reply("StopTransaction", R"("result":{"idTagInfo":{"status":"Accepted"}})")});
    EXPECT_EQ(calls(csms, 4), (std::vector<std::string>{
                                  frame("StartTransaction", startJson(1)), frame("MeterValues", meterJson(1, "57", 7)),
                                  frame("StopTransaction", stopJson(57)), frame("MeterValues", meterJson(2, "", 8))}));
    ASSERT_TRUE(station.drained());
    EXPECT_EQ(station.ids(1), std::make_pair(param.transaction_id_after, 57));
    station.reload(1, [&](Connector& c) {
        EXPECT_EQ(c.transaction_id, param.transaction_id_after);
        EXPECT_EQ(c.transaction_id_offline, 57);
        // with the start it answered, for a restart that comes before the owner took the id
        EXPECT_EQ(c.transaction_id_offline_start.timestamp(), START_TIME);
    });
    EXPECT_EQ(station.events.count("transactionDeAuthorized 1"), param.deauthorized);
    // Its owner learns the id of that start also when the transaction has ended
    EXPECT_TRUE(station.events.waitFor("transactionIdReceived 1 " + std::to_string(START_TIME) + " 57"));
    const std::vector<std::string> handed_over = {"rekey 1 -1>57", "rebind 1 57"};
    EXPECT_EQ(station.recorder.get(), param.running ? handed_over : std::vector<std::string>());
    std::lock_guard<std::mutex> lock(station.authent.mutex);
    EXPECT_EQ(station.authent.updates,
              (std::vector<std::string>{std::string("TAG1:") + param.answer, "TAG1:Accepted"}));
}

INSTANTIATE_TEST_SUITE_P(Answers, Ocpp16ReplayOffline,
                         ::testing::Values(OfflineCase{"AcceptedWhileRunning", "Accepted", true, 57, 0},
                                           OfflineCase{"InvalidWhileRunning", "Invalid", true, 57, 1},
                                           OfflineCase{"AcceptedAfterStop", "Accepted", false, 0, 0},
                                           OfflineCase{"BlockedAfterStop", "Blocked", false, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ocpp16Replay, TwoConnectorsOfflineTogetherKeepTheirOwnIds) {
    TxStation station;
    station.offlineTransaction(1);
    station.offlineTransaction(2);
    station.push(1, "StartTransaction", startJson(1));
    station.push(2, "StartTransaction", startJson(2, START_TIME, "TAG2"));
    station.push(1, "MeterValues", meterJson(1, "-1", 1));
    station.push(2, "MeterValues", meterJson(2, "-1", 2));
    station.push(2, "StopTransaction", stopJson(-1));
    station.push(1, "StopTransaction", stopJson(-1));

    NodePeer csms;
    station.online(csms, {startReply("Accepted", 100), reply("MeterValues", R"("result":{})"),
                          reply("StopTransaction", R"("result":{})")});
    EXPECT_EQ(calls(csms, 6),
              (std::vector<std::string>{frame("StartTransaction", startJson(1)),
                                        frame("StartTransaction", startJson(2, START_TIME, "TAG2")),
                                        frame("MeterValues", meterJson(1, "100", 1)),
                                        frame("MeterValues", meterJson(2, "101", 2)),
                                        frame("StopTransaction", stopJson(101)), frame("StopTransaction", stopJson(100))}));
    ASSERT_TRUE(station.drained());
    EXPECT_EQ(station.ids(1), std::make_pair(100, 100));
    EXPECT_EQ(station.ids(2), std::make_pair(101, 101));
    EXPECT_EQ(station.recorder.get(),
              (std::vector<std::string>{"rekey 1 -1>100", "rebind 1 100", "rekey 2 -1>101", "rebind 2 101"}));
}

// A transaction still under its provisional id whose start was answered before a restart takes
// that id once the queue is drained
TEST(Ocpp16Replay, DrainGivesAProvisionalTransactionItsLearnedId) {
    TxStation station;
    station.offlineTransaction(1, START_TIME, 57);
    station.offlineTransaction(2, START_TIME, 0);
    // Something to send, so that a run drains the queue
    station.push(2, "MeterValues", meterJson(2, "", 8));
    NodePeer csms;
    station.online(csms, {reply("MeterValues", R"("result":{})")});
    ASSERT_TRUE(station.drained());
    ASSERT_TRUE(peertest::waitUntil([&] { return station.recorder.get().size() >= 2u; }));
    EXPECT_EQ(station.ids(1), std::make_pair(57, 57));
    station.reload(1, [](Connector& c) { EXPECT_EQ(c.transaction_id, 57); });
    EXPECT_EQ(station.ids(2), std::make_pair(-1, 0)) << "nothing learned: stays provisional";
    EXPECT_EQ(station.recorder.get(), (std::vector<std::string>{"rekey 1 -1>57", "rebind 1 57"}));
}

}  // namespace
