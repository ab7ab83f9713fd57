// Meter values manager: measurand texts, aligned instants in a time zone set here, periodic,
// clock-aligned and triggered frames through the request queue and its replay to the ocpp-rpc
// central system, and the stop samples in the SQLite file across a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "chargepoint/ocpp16/config/iconfig_manager.h"
#include "chargepoint/ocpp16/metervalues/meter_values_manager.h"
#include "ocpp16_tx_stack.h"

using namespace std::chrono_literals;
using namespace txtest;
using ocpp::chargepoint::MeasurandList;
using ocpp::chargepoint::MeterValuesManager;

namespace {

/** Configuration manager that only keeps the listeners */
class ConfigListeners : public ocpp::chargepoint::IConfigManager {
public:
    void registerCheckFunction(const std::string&, CheckFunction) override {}
    void registerConfigChangedListener(const std::string& key, IConfigChangedListener&) override {
        keys.push_back(key);
    }
    std::vector<std::string> keys;
};

struct MeterStation : public Station {
    MeterStation() : Station(), config_listeners() {
        ocpp_config.set("ClockAlignedDataInterval", "0");
        ocpp_config.set("MeterValueSampleInterval", "1");
        events.deliver_samples = true;
        startManager();
    }
    ~MeterStation() {
        if (meters) {
            meters->stop();
        }
    }
    void startMeters() {
        meters = std::make_unique<MeterValuesManager>(ocpp_config, database, events, timer_pool, worker_pool, connectors,
                                                      sender, *fifo, status, triggers, config_listeners);
    }
    void running(unsigned int id, int transaction_id) {
        Connector* c = connectors.getConnector(id);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->transaction_id = transaction_id;
        c->transaction_start = ocpp::types::DateTime(START_TIME);
        connectors.saveConnector(*c);
    }
    void online(NodePeer& csms) {
        ASSERT_TRUE(csms.start("cs16.js"));
        csms.command(reply("MeterValues", R"("result":{})"));
        ASSERT_TRUE(csms.waitFor("replySet"));
        ASSERT_TRUE(Station::online(csms));
    }
    ConfigListeners config_listeners;
    std::unique_ptr<MeterValuesManager> meters;
};

/** The next MeterValues CALL */
rapidjson::Document nextMeterValues(NodePeer& csms) {
    rapidjson::Document params;
    auto event = csms.waitFor("call", [](const rapidjson::Document& d) { return std::string("MeterValues") == d["method"].GetString(); });
    if (event) {
        params.CopyFrom((*event)["params"], params.GetAllocator());
    }
    return params;
}

std::string describe(const MeasurandList& list) {
    std::string text;
    for (const auto& item : list) {
        text += MeasurandHelper.toString(item.first);
        if (item.second.isSet()) {
            text += "@" + PhaseHelper.toString(item.second.value());
        }
        text += ";";
    }
    return text;
}

}  // namespace

TEST(Ocpp16MeterValues, ReadsMeasurandTexts) {
    struct Case {
        const char* text;
        unsigned int max;
        const char* list;
    };
    const Case cases[] = {
        {" Energy.Active.Import.Register ,Current.Import.L2,Foo,Voltage.L1-N", 3,
         "Energy.Active.Import.Register;Current.Import@L2;"},
        {"Energy.Active.Import.Register,Current.Import.L2", 0, ""},
        {"Voltage.L1-N,Voltage.L2-L3,Current.Import.L4,Power.Active.Import.N", 10,
         "Voltage@L1-N;Voltage@L2-L3;Power.Active.Import@N;"},
        {"current.import,Current.Offered,,SoC", 10, "Current.Offered;SoC;"},
        {"", 10, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(MeterValuesManager::computeMeasurandList(c.text, c.max)), c.list) << c.text;
    }
}

// Aligned instants count from local midnight, in the time zone of the process
TEST(Ocpp16MeterValues, AlignsOnLocalMidnight) {
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    ::setenv("TZ", "Asia/Kolkata", 1);  // UTC+05:30: aligned instants are not UTC ones
    ::tzset();
    struct Case {
        int hour, minute, second;
        long interval;
        long delay;
    };
    const Case cases[] = {{10, 7, 30, 900, 450},   {10, 15, 0, 900, 900},  {1, 30, 0, 7200, 1800},
                          {3, 0, 0, 7200, 3600},   {23, 59, 59, 7200, 1}, {0, 0, 0, 86400, 86400},
                          {12, 0, 1, 60, 59}};
    for (const auto& c : cases) {
        std::tm local{};
        local.tm_year = 126;
        local.tm_mon = 0;
        local.tm_mday = 2;
        local.tm_hour = c.hour;
        local.tm_min = c.minute;
        local.tm_sec = c.second;
        local.tm_isdst = -1;
        const std::time_t now = std::mktime(&local);
        EXPECT_EQ(MeterValuesManager::alignedDelay(now, std::chrono::seconds(c.interval)).count(), c.delay)
            << c.hour << ":" << c.minute << ":" << c.second << " every " << c.interval;
    }
    if (saved) {
        ::setenv("TZ", previous.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// Periodic samples carry the transaction id and go out through the queue; the stop samples stay
// in the file across a restart and are handed over once; those of closed transactions go.
TEST(Ocpp16MeterValues, PeriodicSamplesAndStopSamplesAcrossARestart) {
    MeterStation station;
    station.ocpp_config.set("StopTxnSampledData", "Energy.Active.Import.Register,Voltage.L1");
    station.running(1, 57);
    station.startMeters();
    EXPECT_EQ(station.config_listeners.keys,
              (std::vector<std::string>{"ClockAlignedDataInterval", "MeterValueSampleInterval"}));
    // Taken over from an earlier run: sampled once its owner takes it up
    station.meters->startSampledMeterValues(1);
    NodePeer csms;
    station.online(csms);
    for (int i = 0; i < 2; i++) {
        rapidjson::Document params = nextMeterValues(csms);
        ASSERT_TRUE(params.IsObject());
        EXPECT_EQ(params["connectorId"].GetInt(), 1);
        EXPECT_EQ(params["transactionId"].GetInt(), 57);
        const auto& sample = params["meterValue"][0]["sampledValue"][0];
        EXPECT_STREQ(sample["context"].GetString(), "Sample.Periodic");
        EXPECT_STREQ(sample["measurand"].GetString(), "Energy.Active.Import.Register");
    }
    ASSERT_TRUE(peertest::waitUntil([&] { return station.meters->getTxStopMeterValues(1, 57).size() >= 2u; }));
    station.meters->stop();
    station.meters.reset();
    sql(station.dbPath(), "INSERT INTO TxMeterValues VALUES (NULL, 2, 99, '{}');");
    sql(station.dbPath(), "INSERT INTO TxMeterValues VALUES (NULL, 2, 57, '{}');");
    station.ocpp_config.set("MeterValueSampleInterval", "0");
    station.startMeters();
    const auto kept = station.meters->getTxStopMeterValues(1, 57);
    ASSERT_GE(kept.size(), 2u);
    for (const auto& value : kept) {
        ASSERT_EQ(value.sampledValue.size(), 2u);
        EXPECT_EQ(MeasurandHelper.toString(value.sampledValue[1].measurand.value()), "Voltage");
        EXPECT_EQ(ReadingContextHelper.toString(value.sampledValue[1].context.value()), "Sample.Periodic");
    }
    EXPECT_TRUE(station.meters->getTxStopMeterValues(2, 99).empty()) << "closed transactions are cleaned";
    EXPECT_TRUE(station.meters->getTxStopMeterValues(2, 57).empty()) << "rows are keyed by connector too";
    station.meters->rekeyTxStopMeterValues(1, 57, 58);
    EXPECT_TRUE(station.meters->getTxStopMeterValues(1, 57).empty());
    EXPECT_EQ(station.meters->getTxStopMeterValues(1, 58).size(), kept.size());
    station.meters->removeTxStopMeterValues(1, 58);
    EXPECT_TRUE(station.meters->getTxStopMeterValues(1, 58).empty());
}

// Triggered values go to every connector; clock-aligned ones likewise, through the queue, on every
// connector. Those of the connector with a running transaction carry its id.
TEST(Ocpp16MeterValues, TriggeredAndClockAlignedFrames) {
    MeterStation station;
    station.ocpp_config.set("MeterValueSampleInterval", "0");
    station.running(2, 57);
    station.startMeters();
    NodePeer csms;
    station.online(csms);
    ASSERT_EQ(station.triggers.standard.count(MessageTrigger::MeterValues), 1u);
    EXPECT_FALSE(station.triggers.standard[MessageTrigger::MeterValues]->onTriggerMessage(MessageTrigger::Heartbeat,
                                                                                          ocpp::types::Optional<unsigned int>()));
    EXPECT_TRUE(station.triggers.standard[MessageTrigger::MeterValues]->onTriggerMessage(
        MessageTrigger::MeterValues, ocpp::types::Optional<unsigned int>()));
    std::vector<int> connectors;
    for (int i = 0; i < 3; i++) {
        rapidjson::Document params = nextMeterValues(csms);
        ASSERT_TRUE(params.IsObject());
        const bool running = params["connectorId"].GetInt() == 2;
        ASSERT_EQ(params.HasMember("transactionId"), running);
        if (running) {
            EXPECT_EQ(params["transactionId"].GetInt(), 57);
        }
        EXPECT_STREQ(params["meterValue"][0]["sampledValue"][0]["context"].GetString(), "Trigger");
        connectors.push_back(params["connectorId"].GetInt());
    }
    std::sort(connectors.begin(), connectors.end());
    EXPECT_EQ(connectors, (std::vector<int>{0, 1, 2}));

    station.ocpp_config.set("ClockAlignedDataInterval", "1");
    station.meters->configurationValueChanged("clockaligneddatainterval");
    for (int expected = 0; expected < 3; expected++) {
        rapidjson::Document params = nextMeterValues(csms);
        ASSERT_TRUE(params.IsObject());
        ASSERT_EQ(params.HasMember("transactionId"), expected == 2);
        if (expected == 2) {
            EXPECT_EQ(params["transactionId"].GetInt(), 57);
        }
        EXPECT_STREQ(params["meterValue"][0]["sampledValue"][0]["context"].GetString(), "Sample.Clock");
        EXPECT_EQ(params["connectorId"].GetInt(), expected) << "connectors in order, through the queue";
    }
    station.ocpp_config.set("ClockAlignedDataInterval", "0");
    station.meters->configurationValueChanged("ClockAlignedDataInterval");
}

namespace {

ocpp::types::ocpp16::SampledValue sample(Measurand measurand, const char* value, ReadingContext context,
                                         ocpp::types::Optional<Phase> phase = ocpp::types::Optional<Phase>()) {
    ocpp::types::ocpp16::SampledValue s;
    s.value = value;
    s.context = context;
    s.measurand = measurand;
    s.phase = phase;
    return s;
}

}  // namespace

// The firmware's own readings: with a transaction running they carry its id, and their periodic
// samples are cut down to the measurands the central system asked for
TEST(Ocpp16MeterValues, FirmwareReadingsCarryTheTransactionAndOnlyTheSampledMeasurands) {
    MeterStation station;
    station.ocpp_config.set("MeterValueSampleInterval", "0");
    station.ocpp_config.set("MeterValuesSampledData", "Energy.Active.Import.Register,Current.Import.L2");
    station.running(1, 57);
    station.startMeters();
    NodePeer csms;
    station.online(csms);

    ocpp::types::ocpp16::MeterValue value;
    value.timestamp = ocpp::types::DateTime(START_TIME);
    value.sampledValue = {sample(Measurand::Voltage, "230", ReadingContext::SamplePeriodic, Phase::L1),
                          sample(Measurand::CurrentImport, "10", ReadingContext::SamplePeriodic, Phase::L1),
                          sample(Measurand::CurrentImport, "11", ReadingContext::SamplePeriodic, Phase::L2),
                          sample(Measurand::PowerActiveImport, "7000", ReadingContext::SamplePeriodic),
                          sample(Measurand::EnergyActiveImportRegister, "1234", ReadingContext::SamplePeriodic),
                          sample(Measurand::Voltage, "231", ReadingContext::Trigger, Phase::L1)};
    ocpp::types::ocpp16::MeterValue unlisted;
    unlisted.timestamp = ocpp::types::DateTime(START_TIME);
    unlisted.sampledValue = {sample(Measurand::Temperature, "20", ReadingContext::SamplePeriodic)};

    ASSERT_TRUE(station.meters->sendMeterValues(1, {value, unlisted}));
    rapidjson::Document params = nextMeterValues(csms);
    ASSERT_TRUE(params.IsObject());
    EXPECT_EQ(params["connectorId"].GetInt(), 1);
    ASSERT_TRUE(params.HasMember("transactionId"));
    EXPECT_EQ(params["transactionId"].GetInt(), 57);
    ASSERT_EQ(params["meterValue"].Size(), 1u) << "a value left without samples is not sent";
    std::vector<std::string> values;
    for (const auto& s : params["meterValue"][0]["sampledValue"].GetArray()) {
        values.push_back(s["value"].GetString());
    }
    EXPECT_EQ(values, (std::vector<std::string>{"11", "1234", "231"}));

    // Without a transaction, none is named
    ASSERT_TRUE(station.meters->sendMeterValues(2, {value}));
    params = nextMeterValues(csms);
    ASSERT_TRUE(params.IsObject());
    EXPECT_EQ(params["connectorId"].GetInt(), 2);
    EXPECT_FALSE(params.HasMember("transactionId"));

    // A transaction whose start waits for its answer: queued behind the start, never sent with -1.
    // The queue's worker is stopped (a run under way ended) so it cannot drop the reading, which
    // has no start queued ahead of it here
    station.manager->stop();
    station.running(2, -1);
    ASSERT_TRUE(station.meters->sendMeterValues(2, {value}));
    ASSERT_EQ(station.fifo->size(), 1u);
    unsigned int connector = 0;
    std::string action;
    rapidjson::Document queued;
    ASSERT_TRUE(station.fifo->front(connector, action, queued));
    EXPECT_EQ(connector, 2u);
    EXPECT_EQ(action, "MeterValues");
    EXPECT_EQ(queued["transactionId"].GetInt(), -1);
    EXPECT_EQ(queued["meterValue"].Size(), 1u);

    // With messages in the queue, a reading of a transaction that has its id goes behind them:
    // its register never reaches the central system ahead of an older one still queued
    ASSERT_TRUE(station.meters->sendMeterValues(1, {value}));
    EXPECT_EQ(station.fifo->size(), 2u);
}

// A start stamped with a later second than the clock's (the next free one): a reading taken in
// the second before is still the transaction's last record, as of its start, so a transaction
// that ends at its last record never stops below a register the central system got
TEST(Ocpp16MeterValues, AReadingTakenBeforeItsTransactionsStampedStartIsItsLastRecord) {
    MeterStation station;
    station.ocpp_config.set("MeterValueSampleInterval", "0");
    const ocpp::types::DateTime start(START_TIME + 1);
    {
        Connector* c = station.connectors.getConnector(1);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->transaction_id = 57;
        c->transaction_start = start;
        c->transaction_last_record = start;
        c->transaction_last_meter = 100;
        station.connectors.saveConnector(*c);
    }
    station.startMeters();
    NodePeer csms;
    station.online(csms);

    ocpp::types::ocpp16::MeterValue value;
    value.timestamp = ocpp::types::DateTime(START_TIME);
    value.sampledValue = {sample(Measurand::EnergyActiveImportRegister, "103", ReadingContext::SamplePeriodic)};
    station.events.meter_value_answer = 103;
    ASSERT_TRUE(station.meters->sendMeterValues(1, {value}));
    ASSERT_TRUE(nextMeterValues(csms).IsObject());
    Connector* c = station.connectors.getConnector(1);
    std::lock_guard<std::mutex> lock(c->mutex);
    EXPECT_EQ(c->transaction_last_meter, 103);
    EXPECT_EQ(c->transaction_last_record, start);
}
