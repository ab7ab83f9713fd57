// Request queue and its replay: the queue on a SQLite file, the replay against the ocpp-rpc central
// system of peers/cs16.js in strict mode, the status and authorisation managers as small fakes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fd_capture.h"
#include "ocpp16_tx_stack.h"
#include "tools/log/secret_mask.h"

using namespace std::chrono_literals;
using namespace ocpp::types::ocpp16;
using ocpp::chargepoint::Connector;
using ocpp::chargepoint::RequestFifo;
using ocpp::chargepoint::RequestFifoManager;
using peertest::NodePeer;

using namespace txtest;

namespace {

/** Listener counting the pushes */
struct PushCounter : public ocpp::messages::IRequestFifo::IListener {
    void requestQueued() override { count++; }
    std::atomic<int> count{0};
};

}  // namespace

TEST(Ocpp16RequestFifo, KeepsEntriesAcrossRestartsInPushOrder) {
    testdir::ScratchDir scratch;
    const std::string path = (scratch / "fifo.db").string();
    {
        ocpp::database::Database db;
        ASSERT_TRUE(db.open(path));
        RequestFifo fifo(db);
        fifo.initDatabaseTable();
        PushCounter counter;
        fifo.registerListener(counter);
        const std::vector<std::pair<unsigned int, std::string>> pushed = {
            {1, "StartTransaction"}, {2, "MeterValues"}, {0, "SecurityEventNotification"}};
        for (size_t i = 0; i < pushed.size(); i++) {
            rapidjson::Document doc;
            doc.Parse((R"({ "n" : )" + std::to_string(i) + R"(, "text" : "a b" })").c_str());
            fifo.push(pushed[i].first, pushed[i].second, doc);
        }
        fifo.unregisterListener(counter);
        rapidjson::Document empty;
        empty.SetObject();
        fifo.push(3, "MeterValues", empty);
        EXPECT_EQ(counter.count.load(), 3);
    }
    ocpp::database::Database db;
    ASSERT_TRUE(db.open(path));
    RequestFifo fifo(db);
    testfd::FdCapture out(1);
    fifo.initDatabaseTable();
    EXPECT_NE(out.finish().find("Transaction related request FIFO : 4 message(s) pending"), std::string::npos);
    ASSERT_EQ(fifo.size(), 4u);
    const std::vector<std::string> expected = {"1 StartTransaction {\"n\":0,\"text\":\"a b\"}",
                                               "2 MeterValues {\"n\":1,\"text\":\"a b\"}",
                                               "0 SecurityEventNotification {\"n\":2,\"text\":\"a b\"}",
                                               "3 MeterValues {}"};
    for (const auto& line : expected) {
        unsigned int connector = 99;
        std::string action;
        rapidjson::Document payload;
        ASSERT_TRUE(fifo.front(connector, action, payload));
        EXPECT_EQ(std::to_string(connector) + " " + action + " " + msgtest::jsonText(payload), line);
        fifo.pop();
    }
    unsigned int connector = 99;
    std::string action = "untouched";
    rapidjson::Document payload;
    EXPECT_FALSE(fifo.front(connector, action, payload));
    EXPECT_EQ(connector, 99u);
    EXPECT_EQ(action, "untouched");
    fifo.pop();
    EXPECT_TRUE(fifo.empty());

    // Nothing left on disk; numbering starts again from 0 after a restart on an empty table
    RequestFifo reloaded(db);
    reloaded.initDatabaseTable();
    EXPECT_TRUE(reloaded.empty());
    reloaded.push(1, "MeterValues", payload);
    auto query = db.query("SELECT id FROM RequestFifo;");
    ASSERT_TRUE(query && query->exec() && query->hasRows());
    EXPECT_EQ(query->getUInt32(0), 0u);
}

// The replay picks among the connectors' first entries only. Its check reads state an answer
// changes on the receive thread: one coming during the scan must not let a connector's later
// entry out before its first one (a reading before its start's id).
TEST(Ocpp16RequestFifo, OnlyAConnectorsFirstEntryIsPicked) {
    testdir::ScratchDir scratch;
    ocpp::database::Database db;
    ASSERT_TRUE(db.open((scratch / "fifo.db").string()));
    RequestFifo fifo(db);
    fifo.initDatabaseTable();
    const std::vector<std::pair<unsigned int, std::string>> pushed = {
        {1, "StartTransaction"}, {1, "MeterValues"}, {0, "MeterValues"}, {2, "StopTransaction"}};
    for (const auto& entry : pushed) {
        rapidjson::Document doc;
        doc.SetObject();
        fifo.push(entry.first, entry.second, doc);
    }
    struct Case {
        const char* name;
        bool first_held;  // connector 1 held back when first asked, free on any later ask
        unsigned int connector;
        const char* action;
    } cases[] = {{"free", false, 1, "StartTransaction"}, {"answered during the scan", true, 2, "StopTransaction"}};
    for (const Case& c : cases) {
        std::vector<std::string> asked;
        const auto eligible = [&](unsigned int connector, bool oldest) {
            asked.push_back(std::to_string(connector) + (oldest ? " oldest" : ""));
            const bool held = (connector == 1) && c.first_held && (asked.size() == 1);
            return !held && ((connector != 0) || oldest);
        };
        std::uint32_t id = 0;
        unsigned int connector = 99;
        std::string action;
        rapidjson::Document payload;
        std::int64_t key = 0;
        ASSERT_TRUE(fifo.firstOf(eligible, id, connector, action, payload, key)) << c.name;
        EXPECT_EQ(std::to_string(connector) + " " + action, std::to_string(c.connector) + " " + c.action) << c.name;
        const std::vector<std::string> expected =
            c.first_held ? std::vector<std::string>{"1 oldest", "0", "2"} : std::vector<std::string>{"1 oldest"};
        EXPECT_EQ(asked, expected) << c.name;
    }
}

// A child process pushes and pops on the file and is killed at random points: every push it
// reported is on disk, at most the one in flight is added, and the queue reads back as one
// unbroken run in push order.
TEST(Ocpp16RequestFifo, SurvivesKillsAtAnyPoint) {
    testdir::ScratchDir scratch;
    const std::string path = (scratch / "fifo.db").string();
    std::mt19937 random(12345);
    int base = 0;
    for (int round = 0; round < 12; round++) {
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const int pushes = 1 + static_cast<int>(random() % 40);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            ocpp::database::Database db;
            if (!db.open(path)) {
                ::_exit(2);
            }
            RequestFifo fifo(db);
            fifo.initDatabaseTable();
            for (int value = base;; value++) {
                rapidjson::Document doc;
                doc.Parse(meterJson(1, std::to_string(value), value).c_str());
                fifo.push(1, "MeterValues", doc);
                if ((value % 4) == 3) {
                    fifo.pop();
                }
                if (::write(report[1], &value, sizeof(value)) != sizeof(value)) {
                    ::_exit(3);
                }
            }
        }
        ::close(report[1]);
        int last = -1;
        for (int n = 0; n < pushes; n++) {
            ASSERT_EQ(::read(report[0], &last, sizeof(last)), static_cast<ssize_t>(sizeof(last)));
        }
        ::kill(child, SIGKILL);
        int child_status = 0;
        ::waitpid(child, &child_status, 0);
        // The child ran on while the parent read: its later reports are still in the pipe
        int value = 0;
        while (::read(report[0], &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
            last = value;
        }
        ::close(report[0]);

        ocpp::database::Database db;
        ASSERT_TRUE(db.open(path));
        RequestFifo fifo(db);
        fifo.initDatabaseTable();
        std::vector<int> values;
        auto select = db.query("SELECT request FROM RequestFifo ORDER BY id ASC;");
        ASSERT_TRUE(select && select->exec());
        for (bool row = select->hasRows(); row; row = select->next()) {
            rapidjson::Document payload;
            payload.Parse(select->getString(0).c_str());
            ASSERT_TRUE(payload.IsObject()) << "round " << round;
            values.push_back(payload["transactionId"].GetInt());
        }
        select.reset();
        ASSERT_EQ(values.size(), fifo.size());
        ASSERT_FALSE(values.empty()) << "round " << round;
        for (size_t i = 1; i < values.size(); i++) {
            ASSERT_EQ(values[i], values[i - 1] + 1) << "round " << round;
        }
        EXPECT_GE(values.back(), last) << "round " << round;
        EXPECT_LE(values.back(), last + 1) << "round " << round << ": only the push in flight may be added";
        // The parent takes some as the replay would; the next child continues the run
        const size_t take = random() % values.size();
        for (size_t i = 0; i < take; i++) {
            fifo.pop();
        }
        base = values.back() + 1;
    }
}

// Every frame sent counts: an entry without a usable answer goes out at most attempts + 1 times,
// the retry interval apart, and the next one starts afresh; the first answer to any of its sends,
// also one that comes after its send gave up (call timeout 2 s), is its answer.
struct AttemptCase {
    const char* name;
    const char* attempts;
    const char* interval;
    const char* stop_reply;
    /** Sends of the StopTransaction before it is answered or dropped */
    int min_sends;
    int max_sends;
    /** Dropped after them (else answered) */
    bool dropped;
    /** The first sends cut by the loss of their link, each before its answer: they count no attempt */
    int drops;
};

class Ocpp16ReplayAttempts : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(Ocpp16ReplayAttempts, SendsEachEntryWithinItsAttempts) {
    const AttemptCase& param = GetParam();
    Station station;
    station.ocpp_config.set("TransactionMessageAttempts", param.attempts);
    station.ocpp_config.set("TransactionMessageRetryInterval", param.interval);
    station.startManager();
    station.push(1, "StopTransaction", stopJson(5));
    station.push(1, "MeterValues", meterJson(1, "5", 9));

    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    csms.command(reply("StopTransaction", param.stop_reply));
    csms.command(reply("MeterValues", R"("result":{})"));
    ASSERT_TRUE(csms.waitFor("replySet") && csms.waitFor("replySet"));
    testfd::FdCapture out(1);
    ASSERT_TRUE(station.online(csms));

    // Every StopTransaction up to the MeterValues behind it
    std::vector<long long> times;
    for (;;) {
        auto call = csms.waitFor("call");
        ASSERT_TRUE(call) << "send " << times.size();
        if (std::string((*call)["method"].GetString()) == "MeterValues") {
            EXPECT_EQ(frame("MeterValues", msgtest::jsonText((*call)["params"])), frame("MeterValues", meterJson(1, "5", 9)));
            break;
        }
        ASSERT_STREQ((*call)["method"].GetString(), "StopTransaction");
        EXPECT_EQ(frame("StopTransaction", msgtest::jsonText((*call)["params"])), frame("StopTransaction", stopJson(5)));
        times.push_back((*call)["t"].GetInt64());
        if (static_cast<int>(times.size()) <= param.drops) {
            csms.command(R"({"cmd":"close","code":1001})");
            ASSERT_TRUE(station.link.waitConnected(static_cast<int>(times.size()) + 1));
            station.manager->updateConnectionStatus(true);
        }
    }
    EXPECT_GE(static_cast<int>(times.size()), param.min_sends);
    EXPECT_LE(static_cast<int>(times.size()), param.max_sends);
    for (size_t i = static_cast<size_t>(param.drops) + 1; i < times.size(); i++) {
        EXPECT_GE(times[i] - times[i - 1], std::stoll(param.interval) * 1000 - 100)
            << "retries wait TransactionMessageRetryInterval";
    }
    ASSERT_TRUE(station.drained());
    const std::string log = out.finish();
    const size_t counted = times.size() - static_cast<size_t>(param.drops);
    EXPECT_EQ(log.find("StopTransaction of connector 1 (transaction 5) dropped after " + std::to_string(counted) +
                       " send(s)") != std::string::npos,
              param.dropped)
        << log;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Ocpp16ReplayAttempts,
    ::testing::Values(
        AttemptCase{"NoAttemptsCallError", "0", "1", R"("error":{"code":"InternalError"})", 1, 1, true, 0},
        AttemptCase{"TwoAttemptsCallError", "2", "1", R"("error":{"code":"InternalError"})", 3, 3, true, 0},
        AttemptCase{"TwoAttemptsInvalidAnswer", "2", "1", R"("raw":{"idTagInfo":{"status":"Bogus"}})", 3, 3, true,
                    0},
        AttemptCase{"TwoAttemptsNoAnswer", "2", "1", R"("none":true)", 3, 3, true, 0},
        // Two sends cut by a lost link, then the two sends of its one attempt
        AttemptCase{"LostLinksCountNoAttempt", "1", "1", R"("none":true)", 4, 4, true, 2},
        // Answered at 2.5 s, in the 4 s before the second send: taken, nothing more goes out
        AttemptCase{"LateAnswerInTheInterval", "2", "4", R"("result":{},"delayMs":2500)", 1, 1, false, 0},
        // The first send's answer comes at 4 s, while the second waits for its own
        AttemptCase{"LateAnswerDuringTheNextSend", "2", "1", R"("result":{},"delayMs":4000)", 1, 2, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The first answer to any send of a StartTransaction gives its transaction's id, also when it
// comes after the station sent it again; the later answers change nothing.
TEST(Ocpp16Replay, TheFirstLateAnswerOfAStartGivesTheId) {
    Station station;
    station.ocpp_config.set("TransactionMessageAttempts", "3");
    station.startManager();
    station.offlineTransaction(1, START_TIME, 0);
    station.push(1, "StartTransaction", startJson(1));
    station.push(1, "StopTransaction", stopJson(-1));

    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    // Answers at 4 s, ids 7, 8, ... in the order they are answered
    csms.command(reply("StartTransaction",
                       R"("result":{"idTagInfo":{"status":"Accepted"},"transactionId":7},"seq":"transactionId","delayMs":4000)"));
    csms.command(reply("StopTransaction", R"("result":{})"));
    ASSERT_TRUE(csms.waitFor("replySet") && csms.waitFor("replySet"));
    ASSERT_TRUE(station.online(csms));
    int starts = 0;
    for (;;) {
        auto call = csms.waitFor("call");
        ASSERT_TRUE(call);
        if (std::string((*call)["method"].GetString()) == "StopTransaction") {
            EXPECT_EQ(frame("StopTransaction", msgtest::jsonText((*call)["params"])), frame("StopTransaction", stopJson(7)));
            break;
        }
        EXPECT_EQ(frame("StartTransaction", msgtest::jsonText((*call)["params"])), frame("StartTransaction", startJson(1)));
        starts++;
    }
    EXPECT_GE(starts, 1);
    EXPECT_LE(starts, 2);
    ASSERT_TRUE(station.drained());
    EXPECT_EQ(station.listener.get(), (std::vector<std::string>{"ended 1 7"}));
    EXPECT_EQ(station.ids(1), std::make_pair(-1, 7));
}

// A start answered just before a kill, whose entry the killed run had no time to drop, is not sent
// again after the restart (a second answer would hand out a second id for one start): its stop goes
// out with the id its answer gave. One queued under another key goes as it is.
TEST(Ocpp16Replay, AStartAnsweredBeforeTheRestartIsNotSentAgain) {
    Station station;
    station.startManager();
    station.offlineTransaction(1, START_TIME, 0);
    {
        Connector* c = station.connectors.getConnector(1);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->transaction_id_offline = 12;
        c->transaction_id_offline_start = ocpp::types::DateTime(START_TIME);
        c->transaction_id_offline_start_key = 5000;
        station.connectors.saveConnector(*c);
    }
    rapidjson::Document start;
    start.Parse(startJson(1).c_str());
    station.fifo->push(1, "StartTransaction", start, 5000);
    station.push(1, "StopTransaction", stopJson(-1));
    rapidjson::Document other;
    other.Parse(startJson(2).c_str());
    station.fifo->push(2, "StartTransaction", other, 6000);

    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    csms.command(reply("StartTransaction", R"("result":{"idTagInfo":{"status":"Accepted"},"transactionId":20})"));
    csms.command(reply("StopTransaction", R"("result":{})"));
    ASSERT_TRUE(csms.waitFor("replySet") && csms.waitFor("replySet"));
    ASSERT_TRUE(station.online(csms));
    ASSERT_TRUE(station.drained());
    std::vector<std::string> sent;
    for (auto call = csms.waitFor("call", nullptr, std::chrono::milliseconds(500)); call;
         call = csms.waitFor("call", nullptr, std::chrono::milliseconds(500))) {
        sent.push_back(frame((*call)["method"].GetString(), msgtest::jsonText((*call)["params"])));
    }
    std::sort(sent.begin(), sent.end());
    std::vector<std::string> expected = {frame("StopTransaction", stopJson(12)), frame("StartTransaction", startJson(2))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected);
}

// Every transaction id the central system hands out for a queued start is ended once, and no frame
// names an id it never gave. The first answer to any send is the start's answer, also one that
// comes after the last send gave up (call timeout 2 s): the readings and the stop behind it wait
// for it and go out with its id. Each further id handed out for the same start is stopped at once
// as a transaction that delivered nothing. A start whose answer can no longer come (none in the
// late-answer wait, the link lost, every send refused) is given up with one line, and its
// transaction's readings and stop are dropped. An id that still comes after it was given up is
// its transaction's: the stop dropped goes out with it, with what the transaction drew, or the
// stop that comes later takes it.
struct StartAnswerCase {
    const char* name;
    const char* attempts;
    const char* start_reply;
    /** How long the exhausted start waits for its answer */
    std::chrono::milliseconds late_wait;
    /** Close the link after the first send: once it waits for its answer (Waiting), or while
     *  the send itself waits (DuringTheSend) */
    enum class Drop { No, Waiting, DuringTheSend } drop_link;
    /** Every frame the central system gets, in order */
    std::vector<std::string> frames;
    /** What the replay told of the start */
    std::vector<std::string> ended;
    /** In the log, each once */
    std::vector<std::string> lines;
    /** The stop is queued only once the start's answer was told (the last frame) */
    bool stop_later = false;
};

class Ocpp16StartAnswers : public ::testing::TestWithParam<StartAnswerCase> {};

/** The stop of an extra id: it delivered nothing, at its start's time and meter */
std::string extraStop(int id) {
    return frame("StopTransaction", R"({"meterStop":100,"timestamp":")" + ocpp::types::DateTime(START_TIME).str() +
                                        R"(","transactionId":)" + std::to_string(id) + R"(,"reason":"Other"})");
}

TEST_P(Ocpp16StartAnswers, EveryIdHandedOutEndsOnceAndNoFrameNamesAnother) {
    const StartAnswerCase& param = GetParam();
    Station station;
    station.ocpp_config.set("TransactionMessageAttempts", param.attempts);
    station.startManager(param.late_wait);
    station.offlineTransaction(1, START_TIME, 33);
    station.push(1, "StartTransaction", startJson(1));
    station.push(1, "MeterValues", meterJson(1, "-1", 1));
    if (!param.stop_later) {
        station.push(1, "StopTransaction", stopJson(-1));
    }
    station.push(1, "MeterValues", meterJson(1, "12", 2));

    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    csms.command(reply("StartTransaction", param.start_reply));
    csms.command(reply("MeterValues", R"("result":{})"));
    csms.command(reply("StopTransaction", R"("result":{})"));
    ASSERT_TRUE(csms.waitFor("replySet") && csms.waitFor("replySet") && csms.waitFor("replySet"));
    testfd::FdCapture out(1);
    ASSERT_TRUE(station.online(csms));
    if (param.drop_link != StartAnswerCase::Drop::No) {
        ASSERT_TRUE(csms.waitFor("call"));
        if (param.drop_link == StartAnswerCase::Drop::Waiting) {
            ASSERT_TRUE(peertest::waitUntil([&] { return out.sofar().find("it waits for its answer") != std::string::npos; }));
        }
        csms.command(R"({"cmd":"close","code":1001})");
        ASSERT_TRUE(station.link.waitConnected(2));
        station.manager->updateConnectionStatus(false);
        station.manager->updateConnectionStatus(true);
        EXPECT_EQ(calls(csms, param.frames.size() - 1),
                  std::vector<std::string>(param.frames.begin() + 1, param.frames.end()));
    } else if (param.stop_later) {
        EXPECT_EQ(calls(csms, param.frames.size() - 1),
                  std::vector<std::string>(param.frames.begin(), param.frames.end() - 1));
        // Its transaction still runs as the answer comes: the stop it queues later takes the id
        ASSERT_TRUE(peertest::waitUntil([&] { return station.listener.get() == param.ended; }));
        EXPECT_EQ(station.ids(1), std::make_pair(-1, 7));
        station.push(1, "StopTransaction", stopJson(-1));
        EXPECT_EQ(calls(csms, 1), std::vector<std::string>{param.frames.back()});
    } else {
        EXPECT_EQ(calls(csms, param.frames.size()), param.frames);
    }
    ASSERT_TRUE(station.drained());
    // Every line, then nothing more goes out
    for (const std::string& line : param.lines) {
        ASSERT_TRUE(peertest::waitUntil([&] { return out.sofar().find(line) != std::string::npos; })) << line;
    }
    EXPECT_FALSE(csms.waitFor("call", nullptr, 1000ms)) << "nothing more";
    EXPECT_EQ(station.listener.get(), param.ended);
    const std::string log = out.finish();
    for (const std::string& line : param.lines) {
        EXPECT_EQ(log.find(line), log.rfind(line)) << "once: " << line;
    }
    EXPECT_EQ(log.find("TAG1"), std::string::npos) << "the idTag is masked\n" << log;
    EXPECT_EQ(log.find("goes out with transactionId 0"), std::string::npos) << log;
}

const std::string START = frame("StartTransaction", startJson(1));
const std::string NEXT_READING = frame("MeterValues", meterJson(1, "12", 2));
std::string reading(int id) { return frame("MeterValues", meterJson(1, std::to_string(id), 1)); }
std::string stop(int id) { return frame("StopTransaction", stopJson(id)); }
const std::string MASKED = ocpp::log::maskedIdToken("TAG1");
const std::string WAITS = "StartTransaction of connector 1 - idTag = " + MASKED +
                          " got no answer after 1 send(s) : it waits for its answer";
const std::string DROPPED_READING = "dropping MeterValues of connector 1 (transaction -1) : its StartTransaction got no id";
const std::string DROPPED_STOP = "dropping StopTransaction of connector 1 (transaction -1) : its StartTransaction got no id";
constexpr auto NO_WAIT = RequestFifoManager::LATE_ANSWER_WAIT;
constexpr auto NoDrop = StartAnswerCase::Drop::No;
constexpr auto WaitingDrop = StartAnswerCase::Drop::Waiting;
const std::string GIVEN_UP = "StartTransaction of connector 1 - idTag = " + MASKED +
                             " got no answer after 1 send(s) and none came in time : given up, its transaction has no id";
const std::string STOP_GOES =
    "StartTransaction of connector 1, given up, was answered with transaction 7 : its transaction's stop goes out with it";

INSTANTIATE_TEST_SUITE_P(
    Replies, Ocpp16StartAnswers,
    ::testing::Values(
        // One send, answered 1 s after it gave up
        StartAnswerCase{"AnsweredAfterTheLastSend", "0",
                        R"("result":{"idTagInfo":{"status":"Accepted"},"transactionId":7},"delayMs":3000)", NO_WAIT,
                        NoDrop, {START, reading(7), stop(7), NEXT_READING}, {"ended 1 7"}, {WAITS}},
        // Sends at 0 s and 3 s, answered at 4 s (7, taken) and 7 s (8, stopped at once)
        StartAnswerCase{"EachSendAnsweredWithANewId", "2",
                        R"("result":{"idTagInfo":{"status":"Accepted"},"transactionId":7},"seq":"transactionId",)"
                        R"("delayMs":4000)",
                        NO_WAIT, NoDrop, {START, START, reading(7), stop(7), NEXT_READING, extraStop(8)}, {"ended 1 7"},
                        {"StartTransaction of connector 1 was answered again with transaction 8 (its transaction is "
                         "7) : transaction 8 is stopped at once, it delivered nothing"}},
        // The one send answered twice with its message id, with 7 (taken) and 8 (stopped at once)
        StartAnswerCase{"OneSendAnsweredTwice", "0",
                        R"("result":{"idTagInfo":{"status":"Accepted"},"transactionId":7},"seq":"transactionId",)"
                        R"("twice":true)",
                        NO_WAIT, NoDrop, {START, reading(7), stop(7), NEXT_READING, extraStop(8)}, {"ended 1 7"},
                        {"StartTransaction of connector 1 was answered again with transaction 8 (its transaction is "
                         "7) : transaction 8 is stopped at once, it delivered nothing"}},
        // The first send refused with a CALLERROR, the second answered after it gave up: that
        // answer is the start's
        StartAnswerCase{"RefusedThenAnsweredAfterTheLastSend", "1",
                        R"("each":[{"error":{"code":"InternalError"}},)"
                        R"({"result":{"idTagInfo":{"status":"Accepted"},"transactionId":7},"delayMs":3000}])",
                        NO_WAIT, NoDrop, {START, START, reading(7), stop(7), NEXT_READING}, {"ended 1 7"},
                        {"StartTransaction of connector 1 - idTag = " + MASKED +
                         " got no answer after 2 send(s) : it waits for its answer"}},
        // A central system that knows the resend: the same id twice, ended once
        StartAnswerCase{"EachSendAnsweredWithTheSameId", "2",
                        R"("result":{"idTagInfo":{"status":"Accepted"},"transactionId":7},"delayMs":4000)", NO_WAIT,
                        NoDrop, {START, START, reading(7), stop(7), NEXT_READING}, {"ended 1 7"},
                        {"StartTransaction of connector 1 answered again with the id of its transaction 7"}},
        StartAnswerCase{"NeverAnswered", "0", R"("none":true)", std::chrono::milliseconds(1500), NoDrop,
                        {START, NEXT_READING}, {"ended 1 dropped"},
                        {WAITS,
                         "StartTransaction of connector 1 - idTag = " + MASKED +
                             " got no answer after 1 send(s) and none came in time : given up, its transaction has no id",
                         DROPPED_READING, DROPPED_STOP}},
        StartAnswerCase{"LinkLostWhileItWaits", "0", R"("none":true)", NO_WAIT, WaitingDrop, {START, NEXT_READING},
                        {"ended 1 dropped"},
                        {WAITS,
                         "StartTransaction of connector 1 - idTag = " + MASKED +
                             " got no answer after 1 send(s) and the link it was sent on was lost : given up, its "
                             "transaction has no id",
                         DROPPED_READING, DROPPED_STOP}},
        // The send is cut by the loss of its link: no attempt, it goes out again on the next one
        StartAnswerCase{"LinkLostDuringTheSend", "0",
                        R"("each":[{"none":true},{"result":{"idTagInfo":{"status":"Accepted"},"transactionId":7}}])",
                        NO_WAIT, StartAnswerCase::Drop::DuringTheSend, {START, START, reading(7), stop(7), NEXT_READING},
                        {"ended 1 7"}, {"RPC: StartTransaction ended without an answer, its link was lost"}},
        StartAnswerCase{"EverySendRefused", "1", R"("error":{"code":"InternalError"})", NO_WAIT, NoDrop,
                        {START, START, NEXT_READING}, {"ended 1 dropped"},
                        {"StartTransaction of connector 1 - idTag = " + MASKED +
                             " got no usable answer after 2 send(s), its transaction has no id",
                         DROPPED_READING, DROPPED_STOP}},
        // One send: it gives up at 2 s, the start 0.5 s later, the answer comes at 6 s: the stop
        // dropped goes out with the id and its own meter
        StartAnswerCase{"AnsweredAfterItWasGivenUp", "0",
                        R"("result":{"idTagInfo":{"status":"Accepted"},"transactionId":7},"delayMs":6000)",
                        std::chrono::milliseconds(500), NoDrop, {START, NEXT_READING, stop(7)},
                        {"ended 1 dropped", "ended 1 7"}, {GIVEN_UP, DROPPED_READING, DROPPED_STOP, STOP_GOES}},
        // The same answered twice: the second id is stopped at once
        StartAnswerCase{"AnsweredTwiceAfterItWasGivenUp", "0",
                        R"("result":{"idTagInfo":{"status":"Accepted"},"transactionId":7},"seq":"transactionId",)"
                        R"("delayMs":6000,"twice":true)",
                        std::chrono::milliseconds(500), NoDrop, {START, NEXT_READING, stop(7), extraStop(8)},
                        {"ended 1 dropped", "ended 1 7"},
                        {GIVEN_UP, DROPPED_READING, DROPPED_STOP, STOP_GOES,
                         "StartTransaction of connector 1 was answered again with transaction 8 (its transaction is "
                         "without id) : transaction 8 is stopped at once, it delivered nothing"}},
        // Its transaction runs on as the answer comes: the connector takes the id, its stop too
        StartAnswerCase{"AnsweredAfterItWasGivenUpWhileItsTransactionRuns", "0",
                        R"("result":{"idTagInfo":{"status":"Accepted"},"transactionId":7},"delayMs":6000)",
                        std::chrono::milliseconds(500), NoDrop, {START, NEXT_READING, stop(7)},
                        {"ended 1 dropped", "ended 1 7"},
                        {GIVEN_UP, DROPPED_READING,
                         "StartTransaction of connector 1, given up, was answered with transaction 7 : its "
                         "transaction takes it"},
                        true}),
    [](const auto& info) { return std::string(info.param.name); });

// A start waiting for its late answer is kept however many other calls give up meanwhile (each
// send here with attempts of its own, counted by the link and by the sender): the bound on the
// calls kept for a late answer forgets only those no caller waits for.
TEST(Ocpp16Replay, AWaitingStartOutlivesMoreTimeOutsThanTheBound) {
    Station station(100ms);
    station.ocpp_config.set("TransactionMessageAttempts", "0");
    station.startManager();
    station.offlineTransaction(1, START_TIME, 0);
    station.push(1, "StartTransaction", startJson(1));
    station.push(1, "StopTransaction", stopJson(-1));

    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    csms.command(reply("StartTransaction", R"("result":{"idTagInfo":{"status":"Accepted"},"transactionId":7},"hold":true)"));
    csms.command(reply("StopTransaction", R"("result":{})"));
    csms.command(reply("Heartbeat", R"("none":true)"));
    ASSERT_TRUE(csms.waitFor("replySet") && csms.waitFor("replySet") && csms.waitFor("replySet"));
    testfd::FdCapture out(1);
    ASSERT_TRUE(station.online(csms));
    ASSERT_EQ(calls(csms, 1), std::vector<std::string>{START});
    ASSERT_TRUE(peertest::waitUntil([&] { return out.sofar().find(WAITS) != std::string::npos; }));

    const size_t timeouts = ocpp::rpc::IRpc::LATE_RESULTS_MAX + 6u;
    for (size_t i = 0; i < timeouts; i++) {
        ocpp::messages::CallAttempts attempts;
        ocpp::messages::ocpp16::HeartbeatConf response;
        rapidjson::Document payload;
        payload.SetObject();
        ASSERT_EQ(station.sender.call("Heartbeat", payload, response, nullptr, &attempts),
                  ocpp::messages::CallResult::Failed);
    }
    csms.command(R"({"cmd":"release","method":"StartTransaction"})");
    auto stop_call = csms.waitFor("call", [](const rapidjson::Document& d) {
        return std::string(d["method"].GetString()) == "StopTransaction";
    });
    ASSERT_TRUE(stop_call) << out.sofar();
    EXPECT_EQ(frame("StopTransaction", msgtest::jsonText((*stop_call)["params"])), stop(7));
    ASSERT_TRUE(station.drained());
    EXPECT_EQ(station.listener.get(), (std::vector<std::string>{"ended 1 7"}));
    EXPECT_EQ(out.finish().find("answers no call"), std::string::npos);
}

// A connector's messages wait only for its own earlier ones: while connector 1's start waits for
// its late answer, connector 2's start, reading and stop go out; connector 1's follow with its id
// once its answer came, and a message without connector waits for every earlier one.
TEST(Ocpp16Replay, AWaitingStartHoldsOnlyItsConnectorsMessages) {
    Station station(300ms);
    station.ocpp_config.set("TransactionMessageAttempts", "0");
    station.startManager();
    station.offlineTransaction(1, START_TIME, 0);
    station.offlineTransaction(2, START_TIME, 0);
    station.push(1, "StartTransaction", startJson(1));
    station.push(1, "MeterValues", meterJson(1, "-1", 1));
    station.push(2, "StartTransaction", startJson(2));
    station.push(0, "MeterValues", meterJson(0, "", 3));
    station.push(2, "MeterValues", meterJson(2, "-1", 2));
    station.push(2, "StopTransaction", stopJson(-1));
    station.push(1, "StopTransaction", stopJson(-1));

    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    csms.command(reply("StartTransaction", R"("key":"connectorId","results":{"1":{"idTagInfo":{"status":"Accepted"},)"
                                           R"("transactionId":7},"2":{"idTagInfo":{"status":"Accepted"},)"
                                           R"("transactionId":8}},"hold":true)"));
    csms.command(reply("MeterValues", R"("result":{})"));
    csms.command(reply("StopTransaction", R"("result":{})"));
    ASSERT_TRUE(csms.waitFor("replySet") && csms.waitFor("replySet") && csms.waitFor("replySet"));
    ASSERT_TRUE(station.online(csms));
    ASSERT_EQ(calls(csms, 2), (std::vector<std::string>{START, frame("StartTransaction", startJson(2))}));
    csms.command(R"({"cmd":"release","method":"StartTransaction","key":"connectorId","value":2})");
    EXPECT_EQ(calls(csms, 2), (std::vector<std::string>{frame("MeterValues", meterJson(2, "8", 2)), stop(8)}));
    EXPECT_EQ(station.listener.get(), (std::vector<std::string>{"ended 2 8"}));

    csms.command(R"({"cmd":"release","method":"StartTransaction","key":"connectorId","value":1})");
    EXPECT_EQ(calls(csms, 3), (std::vector<std::string>{reading(7), frame("MeterValues", meterJson(0, "", 3)), stop(7)}));
    ASSERT_TRUE(station.drained());
    EXPECT_EQ(station.listener.get(), (std::vector<std::string>{"ended 2 8", "ended 1 7"}));
    EXPECT_EQ(station.ids(1), std::make_pair(-1, 7));
    EXPECT_EQ(station.ids(2), std::make_pair(-1, 8));
}

// Rows a damaged table may hold are dropped with an error line; the others flow in order. The
// table is of the layout before the starts' keys: it gets their column, its rows have none.
TEST(Ocpp16Replay, DropsDamagedRowsAndUnknownActions) {
    Station station;
    station.fifo.reset();
    sql(station.dbPath(), "DROP TABLE RequestFifo;");
    sql(station.dbPath(), "CREATE TABLE RequestFifo ([id] INT UNSIGNED PRIMARY KEY, [connector_id] INT UNSIGNED, "
                          "[action] VARCHAR(64), [request] VARCHAR(1024));");
    const std::string rows[] = {
        "(0, 1, 'StartTransaction', '" + startJson(1) + "')",
        "(1, 1, 'MeterValues', 'not json')",
        "(2, 1, 'FooBar', '{}')",
        "(3, 1, 'StopTransaction', NULL)",
        "(4, 1, 'StopTransaction', '{\"meterStop\":1,\"timestamp\":\"2026-01-02T04:00:00.000Z\",\"transactionId\":\"x\"}')",
        "(5, 1, 'StartTransaction', '{\"connectorId\":1}')",
        "(6, 1, 'MeterValues', '" + meterJson(1, "9", 3) + "')"};
    for (const auto& row : rows) {
        sql(station.dbPath(), "INSERT INTO RequestFifo VALUES " + row + ";");
    }
    auto out = std::make_unique<testfd::FdCapture>(1);
    station.fifo = std::make_unique<RequestFifo>(station.database);
    station.fifo->initDatabaseTable();
    const size_t loaded = station.fifo->size();
    std::string log = out->finish();
    EXPECT_EQ(loaded, 6u) << log;
    out = std::make_unique<testfd::FdCapture>(1);
    station.startManager();

    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    csms.command(startReply("Accepted", 3));
    csms.command(reply("MeterValues", R"("result":{})"));
    ASSERT_TRUE(csms.waitFor("replySet") && csms.waitFor("replySet"));
    ASSERT_TRUE(station.online(csms));
    EXPECT_EQ(calls(csms, 2), (std::vector<std::string>{frame("StartTransaction", startJson(1)),
                                                        frame("MeterValues", meterJson(1, "9", 3))}));
    ASSERT_TRUE(station.drained());
    log += out->finish();
    for (const char* line : {"dropping damaged row 3", "dropping damaged MeterValues of connector 1",
                             "dropping FooBar of connector 1 : unknown action",
                             "dropping damaged StopTransaction of connector 1 : transactionId is not an integer",
                             "dropping damaged StartTransaction of connector 1"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    RequestFifo reloaded(station.database);
    reloaded.initDatabaseTable();
    EXPECT_TRUE(reloaded.empty());
}

// Transaction messages wait for the registration; nothing leaves while it is Pending.
TEST(Ocpp16Replay, WaitsForTheRegistration) {
    Station station;
    station.status.registration = RegistrationStatus::Pending;
    station.startManager();
    station.push(1, "StopTransaction", stopJson(5));
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    csms.command(reply("StopTransaction", R"("result":{})"));
    ASSERT_TRUE(csms.waitFor("replySet"));
    ASSERT_TRUE(station.online(csms));
    station.push(1, "MeterValues", meterJson(1, "5", 1));
    csms.command(reply("MeterValues", R"("result":{})"));
    ASSERT_TRUE(csms.waitFor("replySet"));
    // A few registration checks pass before the acceptance
    const int checks = station.status.checks.load();
    ASSERT_TRUE(peertest::waitUntil([&] { return station.status.checks.load() >= checks + 3; }));
    const long long accepted_at =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    station.status.registration = RegistrationStatus::Accepted;
    auto first = csms.waitFor("call");
    ASSERT_TRUE(first);
    EXPECT_GE((*first)["t"].GetInt64(), accepted_at);
    EXPECT_STREQ((*first)["method"].GetString(), "StopTransaction");
    EXPECT_EQ(calls(csms, 1), (std::vector<std::string>{frame("MeterValues", meterJson(1, "5", 1))}));
    ASSERT_TRUE(station.drained());
}

// New samples keep coming while a backlog drains: a push never pauses the run, so the backlog goes
// out at the central system's pace, far within one retry interval.
TEST(Ocpp16Replay, DrainsABacklogWhileSamplesArrive) {
    Station station;
    station.ocpp_config.set("TransactionMessageRetryInterval", "60");
    station.startManager();
    const int backlog = 15;
    for (int i = 0; i < backlog; i++) {
        station.push(1, "MeterValues", meterJson(1, "5", i));
    }
    NodePeer csms;
    ASSERT_TRUE(csms.start("cs16.js"));
    csms.command(reply("MeterValues", R"("result":{},"delayMs":50)"));
    ASSERT_TRUE(csms.waitFor("replySet"));
    ASSERT_TRUE(station.online(csms));
    const int live = 10;
    std::thread sampler([&] {
        for (int i = 0; i < live; i++) {
            // One sample per answer seen, so each one lands while the run is busy
            peertest::waitUntil([&] { return csms.count("call") > i; });
            station.push(1, "MeterValues", meterJson(1, "5", backlog + i));
        }
    });
    std::vector<std::string> expected;
    for (int i = 0; i < backlog + live; i++) {
        expected.push_back(frame("MeterValues", meterJson(1, "5", i)));
    }
    EXPECT_EQ(calls(csms, backlog + live), expected);
    sampler.join();
    EXPECT_TRUE(station.drained());
}
